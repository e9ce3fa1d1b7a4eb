/*
 * av_stream_center.cpp - the A/V stream centre.
 *
 * Sections: the record; insertion (producers); distribution ("avcenter_raw");
 * readers; newest frame and parameter sets; open/close.
 *
 * Locking: a spin rwlock covers the two reader lists, their counts and the
 * packer table. Each slot has its own mutex, taken both for delivering into
 * it and for releasing its reader, so a reader can never vanish mid-copy.
 * The parameter-set cache has a mutex of its own; writers of that cache also
 * hold the settings store's setting lock.
 */
#include "component/media/av_stream_center.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common_functions/attached_table.h"
#include "common_functions/common_log.h"
#include "common_functions/spin_rwlock.h"

// Carries encoded frames from producers to the queues of readers, and keeps the newest frame and
// the parameter sets of each stream for single requests. avcenter_insert_frame copies a frame with
// a description behind it into the raw queue; the avcenter_raw thread then either stores it as the
// newest frame or packs and delivers it to matching readers. avrequire_create links a reader into
// the live or file list and then gives it a slot, and delivery works from a list snapshot that it
// checks again under each slot's mutex. The shared record exists from avcenter_init to
// avcenter_close, and its pointer has no lock, so other calls must have ended before closing.
struct avrequire {
	int32_t sensor;
	int32_t stream;
	char file_name[256];
	// Stays -1 from linking until a slot is found. Atomic because snapshots read it under the list
	// lock while avrequire_create stores it under a slot mutex.
	std::atomic<int32_t> slot{-1};
	int32_t video_type;
	int32_t audio_type;
	int32_t packing;
	bool shared; /* live RTP frames packed once for all shared readers */
	// While set, H.264 and H.265 frames other than key frames are withheld. It is set at creation
	// on request and again when a full queue loses a frame.
	std::atomic<int32_t> wait_key{0};
	/* Video frames lost to a full queue; skipping while it waits for the
	 * key frame that follows (written by the delivery thread only). */
	std::atomic<int32_t> skipped{0};
	// Kept apart from wait_key so that frames withheld during a new reader's first wait for a key
	// frame do not count as lost.
	bool skipping = false;
	// Handed to the pack functions when an element is made for this reader alone; shared elements
	// are packed with null instead.
	void *user_data;
	/* Delivery hook, read and written under the slot's mutex. */
	avrequire_notify_function notify = nullptr;
	void *notify_arg = nullptr;
	queue *frames;
	avrequire *next;
	// The head's prev points to the tail, while the tail's next is null. Both link_reader and
	// unlink_reader must keep this up.
	avrequire *prev;
};

namespace {

/* ---- the attached settings store ---- */

attached_table<avcenter_store_ops> g_store;

int32_t store_open(const char *dir, int32_t web_logo, int32_t model_type, const char *sensor_name,
		   int32_t max_streams, avsetting_apply_callback apply, avsetting_finish_callback finish,
		   avsetting_force_idr_callback force_idr, void *user_data)
{
	return g_store.call(&avcenter_store_ops::open, -1, dir, web_logo, model_type, sensor_name, max_streams, apply,
			    finish, force_idr, user_data);
}

void store_close() { g_store.run(&avcenter_store_ops::close); }
void store_read_lock() { g_store.run(&avcenter_store_ops::read_lock); }
void store_read_unlock() { g_store.run(&avcenter_store_ops::read_unlock); }
void store_write_lock() { g_store.run(&avcenter_store_ops::write_lock); }
void store_write_unlock() { g_store.run(&avcenter_store_ops::write_unlock); }
int32_t store_force_idr(int32_t sensor, int32_t stream)
{
	return g_store.call(&avcenter_store_ops::force_idr, -1, sensor, stream);
}
void store_request_idr(int32_t stream) { g_store.run(&avcenter_store_ops::request_idr, stream); }

// A snapshot may name a reader that has been deleted since. Comparing its address with owner under
// the mutex settles that before the reader is touched.
struct require_slot {
	std::mutex mutex;
	bool in_use = false;
	avrequire *owner = nullptr; /* a reader receives frames only through its own slot */
};

// Rows are indexed by packing format. Registration accepts 1 to 3, so row 0, the raw format, has
// no functions.
struct avcenter_packer {
	uint32_t format;
	avcenter_size_function size_function;
	avcenter_pack_function pack_function;
};

// Locks nest in a fixed order: a slot mutex before the list lock or the cache mutex, and the
// store's lock before the cache or newest mutex. Taking a slot mutex while holding the list lock
// could deadlock with avrequire_release.
struct stream_center_global {
	std::atomic<int32_t> closing{0};
	avcenter_sensor_info sensor = {};
	std::mutex cache_mutex;
	avcenter_parameter_sets parameter_sets[AVCENTER_MAX_STREAMS] = {};
	int32_t sensor_count = 1;
	int32_t read_file_limit = 0;
	queue *raw = nullptr;
	std::thread raw_thread;
	queue *newest[AVCENTER_MAX_STREAMS] = {};
	/* A snapshot copy holds this from peek to release: an overwrite that met
	 * a peeked head would keep the older frame ahead of the new one. */
	std::mutex newest_mutex;
	avcenter_packer packers[4] = {};
	int32_t live_count = 0;
	avrequire *live_head = nullptr;
	int32_t file_count = 0;
	avrequire *file_head = nullptr;
	spin_rwlock list_lock = {};
	int32_t total_count = 0;
	require_slot slots[AVCENTER_MAX_REQUIRES];
};

stream_center_global *g_stream_center_global = nullptr;
// Read when avcenter_init opens the store, so a change made later waits for the next init.
std::string g_setting_dir = AVSETTING_FILE_DIR;

/* A reader of a snapshot and the slot it held when the snapshot was taken. */
struct reader_ref {
	avrequire *reader;
	int32_t slot;
};

// Copies the list so that packing and delivery run without the list lock. Once it is released the
// reader pointers may go stale, so callers must check the slot's owner before following one. The
// packer table is copied under the same lock and thus holds no half-written row.
int32_t snapshot(stream_center_global *g, bool file_list, reader_ref *out, avcenter_packer *packers)
{
	int32_t n = 0;
	spin_rwlock_read_lock(&g->list_lock);
	for (avrequire *r = file_list ? g->file_head : g->live_head; r && n < AVCENTER_MAX_REQUIRES; r = r->next)
		out[n++] = {r, r->slot.load()};
	if (packers)
		std::memcpy(packers, g->packers, sizeof(g->packers));
	spin_rwlock_read_unlock(&g->list_lock);
	return n;
}

// Video must match both stream and type, audio the type alone: a reader of stream 1 with H.264 and
// an audio type gets H.264 from stream 1 but that audio from whichever stream number it was
// inserted under.
bool live_match(const avrequire *r, int32_t stream, int32_t media_type)
{
	return (r->sensor == 0 && r->stream == stream && r->video_type == media_type) ||
	       r->audio_type == media_type;
}

bool is_h26x(int32_t media_type) { return media_type == AV_MEDIA_H264 || media_type == AV_MEDIA_H265; }

/* Fills a parameter-set record from a key frame; true on success. */
bool extract_parameter_sets(int32_t media_type, const uint8_t *data, int32_t size, avcenter_parameter_sets *sets)
{
	if (media_type == AV_MEDIA_H264)
		return h264_get_sps_pps_data(data, size, &sets->sps, &sets->pps) == 0;
	return h265_get_vps_pps_sps(data, size, &sets->vps, &sets->pps, &sets->sps) == 0;
}

void fill_parameter_cache(stream_center_global *g, int32_t stream, int32_t media_type, int32_t sub_type,
			  const uint8_t *data, int32_t size)
{
	{
		// The first valid record stays until it is cleared, so later frames of the stream stop
		// here without being parsed.
		std::lock_guard guard(g->cache_mutex);
		if (g->parameter_sets[stream].valid)
			return;
	}
	bool key_h26x = is_h26x(media_type) && sub_type == AV_SUB_KEY;
	if (!key_h26x && media_type != AV_MEDIA_MJPEG)
		return;
	/* Extract outside the cache mutex; publish under both locks. */
	avcenter_parameter_sets sets = {};
	// MJPEG has no parameter sets: its record becomes valid with zero lengths, which ends further
	// attempts, and a request for one of its sets still returns -1.
	sets.valid = media_type == AV_MEDIA_MJPEG || extract_parameter_sets(media_type, data, size, &sets);
	if (!sets.valid)
		return;
	store_write_lock();
	{
		std::lock_guard guard(g->cache_mutex);
		// Checked again because another producer may have published while the extraction ran
		// without the mutex.
		if (!g->parameter_sets[stream].valid)
			g->parameter_sets[stream] = sets;
	}
	store_write_unlock();
}

/* ---- distribution ---- */

/* Packs one frame for packing format `packing` with the reader data given
 * (none for a shared element): the filled element, or none (logged). */
queue_element *pack_frame(const avcenter_packer &row, int32_t packing, void *reader_data, const frame_info &info,
			  const uint8_t *data, int32_t size, const avcenter_parameter_sets *sets)
{
	// The size function sets the room to allocate and the pack function reports what it used. The
	// element is cut to the used size, and the caller owns the returned reference.
	int32_t element_size = row.size_function(info.media_type, info.sub_type, packing, data, size, sets, reader_data);
	if (element_size <= 0)
		return nullptr;
	queue_element *element = queue_element_new(element_size);
	auto *bytes = static_cast<uint8_t *>(queue_element_get_data(element));
	int32_t used = row.pack_function(info.media_type, info.sub_type, packing, data, size, sets, info.timestamp, 0,
					 bytes, element_size, reader_data, &info.replay);
	if (used > 0 && used <= element_size) {
		queue_element_set_size(element, used);
		return element;
	}
	CAMD_LOG(CLOG_INFO,
		 "AVCenter-insert frame: Packaged size invalid, element size:%d, ret:%d, frame data size:%d, frame type:%d, sub type:%d",
		 element_size, 0, size, info.media_type, info.sub_type);
	queue_close_element(element);
	return nullptr;
}

/* The elements of one frame packed once for all shared readers, per packing
 * format; each queue that takes one holds a reference. */
struct shared_elements {
	queue_element *element[4] = {};
	// Remembers a failed attempt as well, so a frame that cannot be packed in a format is not
	// packed and logged again for the next shared reader.
	bool tried[4] = {};
	~shared_elements()
	{
		for (queue_element *e : element)
			if (e)
				queue_close_element(e);
	}
};

int32_t avcenter_insert_frame_into_quire(stream_center_global *g, const uint8_t *data, int32_t size)
{
	frame_info info;
	// The description lies directly behind the payload and outside the element's size. It is
	// copied out because a payload of odd length leaves it unaligned.
	std::memcpy(&info, data + size, sizeof(info));
	if (info.kind == AV_KIND_NEWEST) {
		if (info.stream >= 0 && info.stream < AVCENTER_MAX_STREAMS) {
			std::lock_guard guard(g->newest_mutex);
			queue_push_data(g->newest[info.stream], data, size, static_cast<int64_t>(info.timestamp),
					info.media_type, info.sub_type, 1);
		}
		return 0;
	}
	if (info.kind != AV_KIND_DISTRIBUTE)
		return 0;

	info.file_name[sizeof(info.file_name) - 1] = '\0';
	bool file_frame = info.file_name[0] != '\0';
	reader_ref readers[AVCENTER_MAX_REQUIRES];
	avcenter_packer packers[4];
	int32_t count = snapshot(g, file_frame, readers, packers);

	/* Parameter sets handed to the packer: a copy of the live cache entry,
	 * or a record local to this delivery for a file frame. Made once. */
	avcenter_parameter_sets sets;
	bool sets_ready = false;
	// Called when a reader needs a packed frame, so a frame that goes to raw readers alone costs
	// no parsing. Working on a copy lets the pack functions run without the cache mutex.
	auto parameter_sets = [&]() -> const avcenter_parameter_sets * {
		if (!sets_ready) {
			sets_ready = true;
			if (!file_frame) {
				std::lock_guard guard(g->cache_mutex);
				sets = g->parameter_sets[info.stream];
			} else {
				sets = {};
				if (is_h26x(info.media_type) && info.sub_type == AV_SUB_KEY) {
					sets.valid = extract_parameter_sets(info.media_type, data, size, &sets);
					if (!sets.valid && info.media_type == AV_MEDIA_H265)
						CAMD_LOG(CLOG_ERROR, "AVCenter: h265_get_vps_pps_sps play failed!\n");
					else if (!sets.valid)
						CAMD_LOG(CLOG_ERROR, "AVCenter: h264_get_sps_pps_data play failed!\n");
				}
			}
		}
		return &sets;
	};

	shared_elements shared;
	int32_t served = 0;
	// Marks who received this frame, for the notification pass after the loop.
	bool fed[AVCENTER_MAX_REQUIRES] = {};
	for (int32_t i = 0; i < count; ++i) {
		avrequire *r = readers[i].reader;
		int32_t slot = readers[i].slot;
		// A slot of -1 belongs to a reader that is linked but has no slot yet; it misses this
		// frame.
		if (slot < 0 || slot >= AVCENTER_MAX_REQUIRES)
			continue;
		require_slot &s = g->slots[slot];
		std::lock_guard guard(s.mutex);
		// Nothing may be read through r before this test, as the reader may have been released and
		// deleted since the snapshot.
		if (!s.in_use || s.owner != r)
			continue;
		if (file_frame) {
			if (std::strncmp(r->file_name, info.file_name, sizeof(r->file_name)) != 0)
				continue;
		} else if (!live_match(r, info.stream, info.media_type)) {
			continue;
		}
		// Losses are counted for live video alone, not for audio or for frames read from a file.
		bool video = !file_frame && r->video_type == info.media_type;
		// Audio and MJPEG pass during the wait because their frames do not depend on a key frame.
		if (is_h26x(info.media_type) && r->wait_key.load()) {
			if (info.sub_type != AV_SUB_KEY) {
				if (video && r->skipping)
					r->skipped.fetch_add(1);
				continue;
			}
			r->wait_key.store(0);
		}
		// After a loss, the following delta frames would refer to a picture the reader lacks, so
		// it waits for a key frame. If the queue is full at one delta frame and two more follow,
		// skipped rises by 3; a key frame that finds room then ends the count, and one that finds
		// the queue still full is counted and the wait starts again.
		if (queue_is_full(r->frames)) {
			CAMD_LOG(CLOG_WARN, "queue stream:%d is full, Skip insert frame, queue size:%d / %d\n", r->stream,
				 queue_get_count(r->frames), queue_get_capacity(r->frames));
			r->wait_key.store(1);
			if (video) {
				r->skipping = true;
				r->skipped.fetch_add(1);
			}
			continue;
		}
		if (video)
			r->skipping = false;
		if (r->packing == AV_PACK_RAW) {
			queue_push_data(r->frames, data, size, static_cast<int64_t>(info.timestamp), info.media_type,
					info.sub_type, 1);
		} else {
			const avcenter_packer &row = packers[r->packing];
			if (!row.size_function || !row.pack_function)
				continue;
			queue_element *element;
			// Without shared packing the reader's user_data goes into the packer, so the result
			// cannot serve anyone else. File frames take that path even for readers created as
			// shared.
			if (r->shared && !file_frame) {
				int32_t p = r->packing;
				if (!shared.tried[p]) {
					shared.tried[p] = true;
					shared.element[p] = pack_frame(row, p, nullptr, info, data, size, parameter_sets());
				}
				element = shared.element[p];
			} else {
				element = pack_frame(row, r->packing, r->user_data, info, data, size, parameter_sets());
			}
			if (!element)
				continue;
			queue_push_element(r->frames, element, static_cast<int64_t>(info.timestamp), info.media_type,
					   info.sub_type, 1);
			// The queue holds its own reference by now. An element made for one reader is let go
			// here, while a shared one stays with shared_elements until all readers have been
			// served.
			if (!r->shared || file_frame)
				queue_close_element(element);
		}
		fed[i] = true;
		++served;
	}
	/* Readers are told only once the frame sits in every queue: a sender
	 * woken by the first push would race the later ones and be woken
	 * again. The ring runs under the reader's slot lock, so its argument
	 * cannot go away meanwhile; a hook rung already for this frame is
	 * skipped. */
	std::pair<avrequire_notify_function, void *> rung[AVCENTER_MAX_REQUIRES];
	int32_t rung_count = 0;
	for (int32_t i = 0; i < count; ++i) {
		if (!fed[i])
			continue;
		avrequire *r = readers[i].reader;
		require_slot &s = g->slots[readers[i].slot];
		std::lock_guard guard(s.mutex);
		// The slot mutex was free between the two passes, so the reader may have gone or changed
		// its hook in the meantime.
		if (!s.in_use || s.owner != r || !r->notify)
			continue;
		// Function and argument together identify a hook: two readers that wake the same sender
		// cause one call per frame.
		std::pair hook{r->notify, r->notify_arg};
		if (std::find(rung, rung + rung_count, hook) != rung + rung_count)
			continue;
		rung[rung_count++] = hook;
		// The slot mutex is held during the call and is not recursive, so a hook must not release
		// its own reader or change that reader's hook.
		hook.first(hook.second);
	}
	return served;
}

void avcenter_handle_raw_thread(stream_center_global *g)
{
	CAMD_LOG(CLOG_DEBUG, "Create thread, pid:%4lu\n", static_cast<unsigned long>(syscall(SYS_gettid)));
	pthread_setname_np(pthread_self(), "avcenter_raw");
	while (!g->closing.load()) {
		void *data = nullptr;
		int32_t size = 0;
		// Peeking leaves the frame in the queue during delivery and avoids another copy; the pop
		// below removes it. A failed peek goes back to the closing test.
		if (queue_peeking_element(g->raw, &data, &size, nullptr, nullptr, nullptr, nullptr, 1) != 0)
			continue;
		// Tested again after the wait because the wake-up frame from avcenter_close is one byte
		// with no description behind it and must not be read as a frame.
		if (!g->closing.load())
			avcenter_insert_frame_into_quire(g, static_cast<const uint8_t *>(data), size);
		queue_pop(g->raw, nullptr, 0, nullptr, nullptr, nullptr, 0);
	}
}

// Needs the list write lock. From A, B, C, removing A makes B the head and gives it C as prev;
// removing C ends the list at B and points A's prev to B. Removing a lone reader leaves a null
// head.
void unlink_reader(stream_center_global *g, avrequire *r)
{
	bool file = r->file_name[0] != '\0';
	avrequire *&head = file ? g->file_head : g->live_head;
	if (r == head) {
		head = r->next;
		if (head)
			head->prev = r->prev;
	} else {
		r->prev->next = r->next;
		if (r->next)
			r->next->prev = r->prev;
		else
			head->prev = r->prev;
	}
	(file ? g->file_count : g->live_count)--;
	g->total_count--;
}

/* Inserts before the first reader of a larger packing format. */
void link_reader(stream_center_global *g, avrequire *r)
{
	bool file = r->file_name[0] != '\0';
	avrequire *&head = file ? g->file_head : g->live_head;
	// Readers of equal format stay in order of arrival: with formats 0, 1, 3 in the list, another
	// 1 goes between 1 and 3.
	avrequire *at = head;
	while (at && at->packing <= r->packing)
		at = at->next;
	if (!head) {
		head = r;
		r->prev = r;
		r->next = nullptr;
	} else if (!at) {
		avrequire *tail = head->prev;
		tail->next = r;
		r->prev = tail;
		r->next = nullptr;
		head->prev = r;
	} else {
		r->next = at;
		// If at is the head, its prev is the tail, which the new head takes over here.
		r->prev = at->prev;
		if (at == head)
			head = r;
		else
			at->prev->next = r;
		at->prev = r;
	}
	(file ? g->file_count : g->live_count)++;
	g->total_count++;
}

} // namespace

/* ===================== producers ===================== */

int32_t avcenter_insert_frame(int32_t sensor, int32_t stream, const char *file_name,
			      int32_t media_type, int32_t sub_type, uint64_t timestamp, int32_t kind,
			      const uint8_t *data, int32_t size, const avcenter_replay_info *replay)
{
	stream_center_global *g = g_stream_center_global;
	if (!g || g->closing.load() || !data || size <= 0 || media_type < 1 || media_type > 8 || sensor != 0 ||
	    stream < 0 || stream >= AVCENTER_MAX_STREAMS)
		return -1;
	bool live = !file_name || !file_name[0];
	if (live && kind == AV_KIND_DISTRIBUTE) {
		// Done before looking for readers, so the parameter sets are known even while nobody reads
		// the stream.
		fill_parameter_cache(g, stream, media_type, sub_type, data, size);
		reader_ref readers[AVCENTER_MAX_REQUIRES];
		int32_t count = snapshot(g, false, readers, nullptr);
		// Saves the copy when no live reader wants the frame. File frames and newest-frame updates
		// skip this test.
		bool wanted = false;
		for (int32_t i = 0; i < count && !wanted; ++i) {
			int32_t slot = readers[i].slot;
			if (slot < 0 || slot >= AVCENTER_MAX_REQUIRES)
				continue;
			require_slot &s = g->slots[slot];
			std::lock_guard guard(s.mutex);
			// The slot mutex keeps the reader alive while its stream and types are compared.
			wanted = s.in_use && s.owner == readers[i].reader && live_match(readers[i].reader, stream, media_type);
		}
		if (!wanted)
			return 0;
	}

	queue_element *element = queue_element_new(size + static_cast<int32_t>(sizeof(frame_info)));
	auto *bytes = static_cast<uint8_t *>(queue_element_get_data(element));
	std::memcpy(bytes, data, static_cast<size_t>(size));
	// Zeroed first, since an empty file name is what marks a live frame for the delivery thread.
	frame_info info = {};
	info.kind = kind;
	info.sensor = 0;
	info.stream = stream;
	if (!live)
		std::snprintf(info.file_name, sizeof(info.file_name), "%s", file_name);
	info.media_type = media_type;
	info.sub_type = sub_type;
	info.timestamp = timestamp;
	if (replay)
		info.replay = *replay;
	std::memcpy(bytes + size, &info, sizeof(info));
	// Hides the description from the reported size: a 1000-byte frame is queued as 1000 bytes
	// although the element also holds the frame_info, which the delivery thread finds at data +
	// size.
	queue_element_set_size(element, size);
	int32_t ret = queue_push_element(g->raw, element, static_cast<int64_t>(timestamp), media_type, sub_type, 0);
	if (ret != 0)
		CAMD_LOG(CLOG_ERROR, "avcenter_insert_frame failed, queue_push_by_refer2 return %d\n", ret);
	// Drops the reference from creation; a queued element lives on through the raw queue's own.
	queue_close_element(element);
	return 1;
}

int32_t avcenter_register_packer(int32_t format, avcenter_size_function size_function,
				 avcenter_pack_function pack_function)
{
	stream_center_global *g = g_stream_center_global;
	if (!g || !size_function || !pack_function || format < 1 || format > 3)
		return -1;
	// The write lock keeps a snapshot from pairing an old size function with a new pack function.
	// A replacement takes effect from the next snapshot.
	spin_rwlock_write_lock(&g->list_lock);
	g->packers[format] = {static_cast<uint32_t>(format), size_function, pack_function};
	spin_rwlock_write_unlock(&g->list_lock);
	return 0;
}

/* ===================== readers ===================== */

avrequire *avrequire_create(int32_t sensor, int32_t stream, const char *file_name,
			    int32_t video_type, int32_t audio_type, int32_t packing,
			    int32_t request_idr, int32_t capacity, void *user_data)
{
	stream_center_global *g = g_stream_center_global;
	// The shared flag travels in the packing argument and is removed before the range test. Raw
	// readers cannot ask for it, as nothing is packed for them.
	bool shared = (packing & AV_PACK_SHARED) != 0;
	packing &= ~AV_PACK_SHARED;
	if (!g || packing < 0 || packing > 3 || (shared && packing == AV_PACK_RAW))
		return nullptr;
	bool file = file_name && file_name[0];

	// Held from the limit tests to the linking, so two callers cannot both take the last free
	// place. For the same reason each early exit goes through refuse, which unlocks.
	spin_rwlock_write_lock(&g->list_lock);
	auto refuse = [&]() -> avrequire * {
		spin_rwlock_write_unlock(&g->list_lock);
		return nullptr;
	};
	if (packing != AV_PACK_RAW && (!g->packers[packing].size_function || !g->packers[packing].pack_function))
		return refuse();
	if (file) {
		// A limit of 0 means that file readers are bounded by the total count alone.
		if (g->read_file_limit != 0 && g->file_count >= g->read_file_limit) {
			CAMD_LOG(CLOG_ERROR, "AVCenter: out of read file limitation(%u), current read count:%u",
				 static_cast<unsigned>(g->read_file_limit), static_cast<unsigned>(g->file_count));
			return refuse();
		}
	} else {
		if ((video_type < 1 || video_type > 8) && audio_type > 8) {
			CAMD_LOG(CLOG_ERROR, "AVCenter: file type incorrectly, video:%d, audio:%d", video_type, audio_type);
			return refuse();
		}
		if (sensor < 0 || sensor >= g->sensor_count) {
			CAMD_LOG(CLOG_ERROR, "AVCenter: out of VIN sensor limitation(%u), sensor index:%u",
				 static_cast<unsigned>(g->sensor_count), static_cast<unsigned>(sensor));
			return refuse();
		}
		if (stream < 0 || stream >= g->sensor.max_streams) {
			CAMD_LOG(CLOG_ERROR, "AVCenter: out of sensor #%u's max stream limitation(%u), stream index:%u",
				 static_cast<unsigned>(sensor), static_cast<unsigned>(g->sensor.max_streams),
				 static_cast<unsigned>(stream));
			return refuse();
		}
	}
	if (g->total_count >= AVCENTER_MAX_REQUIRES) {
		CAMD_LOG(CLOG_ERROR, "AVCenter: out of avrequire limitation(%u), current require count: %u",
			 static_cast<unsigned>(AVCENTER_MAX_REQUIRES), static_cast<unsigned>(g->total_count));
		return refuse();
	}
	/* A reader without a queue could never receive anything. */
	queue *frames = capacity > 0 ? queue_create(capacity) : nullptr;
	if (!frames) {
		CAMD_LOG(CLOG_ERROR, "AVCenter: invalid queue capacity:%d", capacity);
		return refuse();
	}
	auto *r = new avrequire();
	if (file) {
		std::snprintf(r->file_name, sizeof(r->file_name), "%s", file_name);
	} else {
		r->sensor = sensor;
		r->stream = stream;
		r->video_type = video_type;
		r->audio_type = audio_type;
	}
	r->packing = packing;
	r->shared = shared;
	// Set before the reader is linked, so that no delta frame can slip in ahead of the first key
	// frame.
	r->wait_key.store(request_idr ? 1 : 0);
	r->user_data = user_data;
	r->frames = frames;
	link_reader(g, r);
	spin_rwlock_write_unlock(&g->list_lock);

	// Runs after the list lock is released, to respect the lock order. A reader being released
	// leaves the count before its slot is freed, but it holds the slot mutex throughout, so this
	// loop waits there and then finds the slot free.
	for (int32_t i = 0; i < AVCENTER_MAX_REQUIRES && r->slot.load() < 0; ++i) {
		require_slot &s = g->slots[i];
		std::lock_guard guard(s.mutex);
		if (!s.in_use) {
			s.in_use = true;
			s.owner = r;
			r->slot.store(i);
		}
	}
	if (r->slot.load() < 0) { /* cannot happen while the count is kept under 18 */
		CAMD_LOG(CLOG_ERROR, "AVCenter: no free reader slot");
		avrequire_release(r);
		return nullptr;
	}
	// Requested after the slot is in place; otherwise the key frame could arrive while delivery
	// still passes this reader over.
	if (!file && request_idr)
		store_request_idr(stream);
	return r;
}

queue *avrequire_frame_queue(avrequire *reader)
{
	if (!g_stream_center_global || !reader)
		return nullptr;
	return reader->frames;
}

int32_t avrequire_skipped_frames(avrequire *reader)
{
	if (!g_stream_center_global || !reader)
		return 0;
	return reader->skipped.load();
}

int32_t avrequire_set_notify(avrequire *reader, avrequire_notify_function function, void *arg)
{
	stream_center_global *g = g_stream_center_global;
	if (!g || !reader)
		return -1;
	// Taking the slot mutex waits for a delivery to this reader that is under way. Once the call
	// returns, the old hook no longer runs for this reader and its argument may go if no other
	// reader uses it.
	int32_t slot = reader->slot.load();
	std::unique_lock<std::mutex> slot_guard;
	if (slot >= 0 && slot < AVCENTER_MAX_REQUIRES)
		slot_guard = std::unique_lock(g->slots[slot].mutex);
	reader->notify = function;
	reader->notify_arg = function ? arg : nullptr;
	return 0;
}

void avrequire_release(avrequire *reader)
{
	stream_center_global *g = g_stream_center_global;
	if (!g || !reader)
		return;
	// The slot mutex comes first and waits until a delivery into this reader has finished; only
	// then may queue and record be destroyed. A queue pointer obtained from avrequire_frame_queue
	// ends here too.
	int32_t slot = reader->slot.load();
	std::unique_lock<std::mutex> slot_guard;
	if (slot >= 0 && slot < AVCENTER_MAX_REQUIRES)
		slot_guard = std::unique_lock(g->slots[slot].mutex);
	spin_rwlock_write_lock(&g->list_lock);
	queue_destroy(reader->frames);
	unlink_reader(g, reader);
	spin_rwlock_write_unlock(&g->list_lock);
	delete reader;
	// The record is gone, so its address is merely compared. Clearing owner makes a delivery with
	// an older snapshot pass this reader over.
	if (slot_guard.owns_lock() && g->slots[slot].owner == reader) {
		g->slots[slot].in_use = false;
		g->slots[slot].owner = nullptr;
	}
}

/* ===================== newest frame, parameter sets ===================== */

int32_t avcenter_get_latest_frame(int32_t sensor, int32_t stream, uint8_t **buffer, uint64_t *timestamp)
{
	// Cleared up front so that each return of 0 leaves a null buffer. On success the caller owns
	// the copy and releases it with free.
	if (buffer)
		*buffer = nullptr;
	stream_center_global *g = g_stream_center_global;
	if (!g || sensor != 0 || stream < 0 || stream >= AVCENTER_MAX_STREAMS || !buffer)
		return 0;
	int32_t result = 0;
	store_read_lock();
	void *data = nullptr;
	int32_t size = 0;
	int64_t value = 0;
	std::unique_lock newest_guard(g->newest_mutex);
	if (queue_peeking_element(g->newest[stream], &data, &size, &value, nullptr, nullptr, nullptr, 0) == 0) {
		if (size > 0) {
			void *copy;
			// Tries again every millisecond until memory is available, so 0 does not stand for a
			// failed allocation. The newest mutex stays held, and updates of the newest frames
			// wait meanwhile.
			while (!(copy = std::malloc(static_cast<size_t>(size))))
				usleep(1000);
			std::memcpy(copy, data, static_cast<size_t>(size));
			*buffer = static_cast<uint8_t *>(copy);
			if (timestamp)
				*timestamp = static_cast<uint64_t>(value);
			result = size;
		}
		// Ends the peek without removing the frame, so later requests can get the same one until a
		// newer one replaces it.
		queue_release_peek(g->newest[stream]);
	}
	newest_guard.unlock();
	store_read_unlock();
	return result;
}

int32_t avcenter_get_parameter_sets(int32_t sensor, int32_t stream, parameter_set_buffer *sps,
				    parameter_set_buffer *pps, parameter_set_buffer *vps)
{
	stream_center_global *g = g_stream_center_global;
	if (!g || sensor != 0 || stream < 0 || stream >= AVCENTER_MAX_STREAMS)
		return -1;
	store_read_lock();
	int32_t result = 0;
	{
		std::lock_guard guard(g->cache_mutex);
		const avcenter_parameter_sets &e = g->parameter_sets[stream];
		// All or nothing: if one requested set is missing, no output is written. Asking for a VPS
		// on an H.264 stream gives -1 even when its SPS and PPS are known.
		if ((sps && e.sps.length < 1) || (pps && e.pps.length < 1) || (vps && e.vps.length < 1)) {
			result = -1;
		} else {
			if (sps)
				*sps = e.sps;
			if (pps)
				*pps = e.pps;
			if (vps)
				*vps = e.vps;
		}
	}
	store_read_unlock();
	return result;
}

int32_t avcenter_force_idr(int32_t sensor, int32_t stream)
{
	if (!g_stream_center_global)
		return -1;
	return store_force_idr(sensor, stream);
}

void avcenter_clear_parameter_sets(void)
{
	stream_center_global *g = g_stream_center_global;
	if (!g)
		return;
	// With valid reset, the next live key frame of each stream fills its record again.
	std::lock_guard guard(g->cache_mutex);
	for (avcenter_parameter_sets &e : g->parameter_sets)
		e = {};
}

void avcenter_clear_latest_frames(void)
{
	stream_center_global *g = g_stream_center_global;
	if (!g)
		return;
	// Keeps the queues from being emptied while avcenter_get_latest_frame is copying out of one.
	std::lock_guard guard(g->newest_mutex);
	for (queue *q : g->newest)
		queue_clean_all_element(q);
}

/* ===================== open / close ===================== */

void avcenter_attach_store(const avcenter_store_ops *ops) { g_store.attach(ops); }

int32_t avcenter_init(int32_t web_logo, int32_t model_type, const avcenter_sensor_info *sensor_info,
		      int32_t count, int32_t read_file_limit, avsetting_apply_callback apply,
		      avsetting_finish_callback finish, avsetting_force_idr_callback force_idr,
		      void *user_data)
{
	// A second init keeps the running centre and ignores its arguments, yet reports success.
	if (g_stream_center_global) {
		CAMD_LOG(CLOG_ERROR, "avcenter_init return 0, g_stream_center_global is not a NULL!\n");
		return 0;
	}
	if (!sensor_info || count != 1 || !apply) {
		CAMD_LOG(CLOG_ERROR, "avcenter_init failed! array_size=%d\n", count);
		return -1;
	}
	auto *g = new stream_center_global();
	for (queue *&q : g->newest)
		q = queue_create(1);
	g->raw = queue_create(AVCENTER_RAW_QUEUE_SIZE);
	g->read_file_limit = read_file_limit;
	g->sensor = *sensor_info;
	g->sensor.name[sizeof(g->sensor.name) - 1] = '\0';
	spin_rwlock_init(&g->list_lock);
	for (int32_t i = 0; i < 4; ++i)
		g->packers[i].format = static_cast<uint32_t>(i);

	// The global pointer is still null here, so a store callback that called back into the centre
	// during the open would be turned away.
	if (store_open(g_setting_dir.c_str(), web_logo, model_type, g->sensor.name, g->sensor.max_streams,
			   apply, finish, force_idr, user_data) != 0) {
		CAMD_LOG(CLOG_ERROR, "avcenter_init failed! array_size=%d\n", count);
		for (queue *q : g->newest)
			queue_destroy(q);
		queue_destroy(g->raw);
		delete g;
		return -1;
	}
	g_stream_center_global = g;
	try {
		g->raw_thread = std::thread(avcenter_handle_raw_thread, g);
	} catch (...) {
		// Undoes the steps above: the pointer is withdrawn first, so new calls are refused before
		// the store and the queues go.
		CAMD_LOG(CLOG_ERROR, "avcenter_init, can't start avcenter_raw\n");
		g_stream_center_global = nullptr;
		store_close();
		for (queue *q : g->newest)
			queue_destroy(q);
		queue_destroy(g->raw);
		delete g;
		return -1;
	}
	return 0;
}

void avcenter_close(void)
{
	stream_center_global *g = g_stream_center_global;
	if (!g)
		return;
	CAMD_LOG(CLOG_INFO, "avcenter_close start\n");
	// Must precede the wake-up frame, so that the thread finds closing set when its peek returns.
	g->closing.store(1);
	/* A frame of one byte ends the raw thread's wait for frames at once;
	 * closing, it hands none on. */
	const uint8_t wake = 0;
	queue_push_data(g->raw, &wake, 1, 0, 0, 0, 1);
	// Readers, slots and queues may be destroyed only after the join, as a delivery in progress
	// still uses them.
	if (g->raw_thread.joinable())
		g->raw_thread.join();
	spin_rwlock_write_lock(&g->list_lock);
	for (avrequire **head : {&g->live_head, &g->file_head}) {
		// Readers not yet released are freed here with their queues, so pointers to them that
		// callers still hold are invalid afterwards.
		while (avrequire *r = *head) {
			*head = r->next;
			queue_destroy(r->frames);
			delete r;
		}
	}
	g->live_count = g->file_count = g->total_count = 0;
	for (require_slot &s : g->slots) {
		s.in_use = false;
		s.owner = nullptr;
	}
	spin_rwlock_write_unlock(&g->list_lock);
	store_close();
	for (queue *q : g->newest)
		queue_destroy(q);
	queue_destroy(g->raw);
	g_stream_center_global = nullptr;
	delete g;
	CAMD_LOG(CLOG_INFO, "avcenter_close end\n");
}

/* ===================== test hooks ===================== */

void avcenter_set_setting_dir(const char *dir) { g_setting_dir = dir ? dir : AVSETTING_FILE_DIR; }

int32_t avcenter_get_raw_queue_count(void)
{
	return g_stream_center_global ? queue_get_count(g_stream_center_global->raw) : 0;
}

int32_t avrequire_get_slot(const avrequire *reader) { return reader ? reader->slot.load() : -1; }
