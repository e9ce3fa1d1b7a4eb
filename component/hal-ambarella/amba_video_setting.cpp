/*
 * amba_video_setting.cpp - the video settings store.
 *
 * Sections: stream-setting file reader (parse, merge, restrictions);
 * admission and Find; Update with rollback; day/night fan-out; getters;
 * printing; open/close and the lock shared with the stream centre.
 */
#include "component/hal-ambarella/amba_video_setting.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/spin_rwlock.h"
#include "component/media/av_stream_center.h"
#include "component/events/daynight_notify.h"

namespace {

/* A listener of setting updates (the day/night ones are daynight_notify's). */
struct changing_entry {
	setting_changing_callback callback;
	void *user_data;
};

// One instance serves the whole process, and nearly every entry point turns callers away while
// open is false. setting_lock covers applied and applied_configs, and the combination list changes
// only in avsetting_open and avsetting_close. An update takes updating_setting_flag first, then
// setting_lock, then callback_mutex; keep that order when adding a path that needs more than one
// of them.
struct video_setting_store {
	bool open = false;
	char sensor_name[64] = {};
	int32_t max_streams = 0;
	stream_limit limits[AVSETTING_MAX_STREAMS] = {};
	avail_config *configs = nullptr;
	int32_t max_gain = 0;
	int32_t min_shutter = 0;
	// Held as 1 over a whole update, including the moment when the update gives up the write lock
	// to take the read lock, so a second update cannot slip in between.
	std::atomic<int32_t> updating_setting_flag{0};
	spin_rwlock setting_lock = {};
	std::mutex callback_mutex; /* held while changing callbacks and applies run */
	std::mutex list_mutex;     /* guards `callbacks` only */
	video_setting applied = {};
	avsetting_apply_callback apply = nullptr;
	avsetting_finish_callback finish = nullptr;
	avsetting_force_idr_callback force_idr = nullptr;
	void *user_data = nullptr;
	std::vector<changing_entry> callbacks;
	// Copies of the combinations the applied setting matched, one per sensor. Being copies, they
	// do not depend on the list nodes.
	avail_config applied_configs[AVSETTING_MAX_SENSORS] = {};
};

video_setting_store g_store;

/* ===================== stream-setting file reader ===================== */

/* One accepted file line before it is merged. */
struct parsed_line {
	int32_t mode; /* 0 restriction, 1 available, 2 available and default */
	avail_config config;
	// Counted from 1 in the file, while vbuffer_id is one less. It stays 0 for a stream the line
	// gives no field for and is -1 when the field has no leading number, a difference the
	// restriction tests and the line checks rely on.
	int32_t file_buffer[AVSETTING_MAX_STREAMS]; /* the buffer number as written */
};

// Keeps empty fields, so positions stay fixed: "a//b" gives three parts and an empty text gives
// one empty part. Callers may therefore read parts[0] without a check. The parts point into the
// given text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator)
{
	std::vector<std::string_view> parts;
	size_t start = 0;
	for (;;) {
		size_t at = text.find(separator, start);
		parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
		if (at == std::string_view::npos)
			return parts;
		start = at + 1;
	}
}

/* "%d" of one field; `fallback` when the field gives no number. */
int32_t field_int(std::string_view field, int32_t fallback)
{
	// sscanf needs a terminated string and a view into the line has no terminator, so the field is
	// copied first. Anything past 63 characters is cut.
	char text[64];
	size_t n = std::min(field.size(), sizeof(text) - 1);
	std::memcpy(text, field.data(), n);
	text[n] = '\0';
	int value;
	return std::sscanf(text, "%d", &value) == 1 ? value : fallback;
}

// Starting values for a row, of which the file overrides only what it states validly. The negative
// sizes and rate mean "not given", which is different from a written 0 when restrictions are
// tested.
void default_row(avail_stream_config *row, int32_t index)
{
	*row = {};
	row->stream = index;
	row->vbuffer_id = -1;
	row->fps = -1;
	row->width = -1;
	row->height = -1;
	row->bcontrol = 1;
	row->bitrate = index == 0 ? 3072 : 1024;
	row->quality = 80;
}

/* Reads "buffer/resolution/fps/rest" into a row; returns the buffer number. */
int32_t parse_stream_field(std::string_view field, avail_stream_config *row)
{
	char text[1024];
	size_t n = std::min(field.size(), sizeof(text) - 1);
	std::memcpy(text, field.data(), n);
	text[n] = '\0';

	int buffer = -1, fps = -1;
	char resolution[33] = "";
	char rest[291] = "";
	// Conversion stops at the first part that does not fit, and the parts after it keep the values
	// set above. An empty resolution, as in "1//30", therefore also loses the rate, which stays
	// -1.
	std::sscanf(text, "%d/%32[^/]/%d/%290s", &buffer, resolution, &fps, rest);
	row->fps = fps;
	// A TV output row has no size of its own. Its 0x0 would look like a disabled stream, so tvout
	// is what tells the two apart later on.
	if (!strcasecmp(resolution, "tvout") || !strcasecmp(resolution, "tv480i") ||
	    !strcasecmp(resolution, "tv576i")) {
		row->tvout = 1;
		row->width = 0;
		row->height = 0;
		row->quality = 80;
	} else {
		int w = -1, h = -1;
		std::sscanf(resolution, "%dx%d", &w, &h);
		row->width = w;
		row->height = h;
	}

	std::vector<std::string_view> fields = split(rest, '/');
	/* fields[0] is not read */
	if (fields.size() > 1) {
		int32_t type = field_int(fields[1], -1);
		if (type >= 0 && type <= 2)
			row->encode_type = type;
	}
	// The same position holds quality for MJPEG and bitrate for the H.26x types, so the type has
	// to be read before it. Values outside 11 to 98, or a bitrate of 100 or less, leave the
	// starting value in place.
	if (fields.size() > 2 && !fields[2].empty()) {
		int32_t rate = field_int(fields[2], -1);
		if (row->encode_type == AVSETTING_ENC_MJPEG) {
			if (rate >= 11 && rate <= 98)
				row->quality = rate;
		} else if (rate > 100) {
			row->bitrate = rate;
		}
	}
	if (row->encode_type != AVSETTING_ENC_MJPEG) {
		if (fields.size() > 3) {
			int32_t bcontrol = field_int(fields[3], -1);
			// The file's sense is the reverse of the stored one: 0 becomes 1 and a positive number
			// becomes 0. A missing or negative number keeps the starting 1.
			if (bcontrol >= 0)
				row->bcontrol = bcontrol == 0 ? 1 : 0;
		}
		if (fields.size() > 4) {
			int32_t gop = field_int(fields[4], -1);
			if (gop > 0)
				row->gop = gop;
		}
	}
	row->vbuffer_id = buffer - 1;
	return buffer;
}

/* A combination line; false when the rules drop it. */
bool parse_combination_line(std::string_view line, parsed_line *out)
{
	std::vector<std::string_view> parts = split(line, ',');
	std::vector<std::string_view> header = split(parts[0], '/');
	auto header_int = [&](size_t i) { return i < header.size() ? field_int(header[i], -1) : -1; };

	*out = {};
	avail_config &c = out->config;
	out->mode = header_int(0);
	c.encode_mode = header_int(1);
	int32_t hdr = header_int(2);
	c.vin_width = -1;
	c.vin_height = -1;
	if (header.size() > 3) {
		char size[64];
		size_t n = std::min(header[3].size(), sizeof(size) - 1);
		std::memcpy(size, header[3].data(), n);
		size[n] = '\0';
		int w = -1, h = -1;
		std::sscanf(size, "%dx%d", &w, &h);
		c.vin_width = w;
		c.vin_height = h;
	}
	c.vin_fps = header_int(4);
	c.rotate_encode_mode = header_int(5);

	if (out->mode < 0 || out->mode > 2)
		return false;
	if (out->mode == 0 && c.vin_fps < 0)
		return false;
	if (out->mode != 0 && c.encode_mode < 0)
		return false;
	// HDR is written as 0 or 2 and stored as 0 or 1. A missing value reads as -1, so it drops the
	// line too.
	if (hdr != 0 && hdr != 2)
		return false;
	c.enhance_type = hdr == 2 ? 1 : 0;
	c.is_default = out->mode == 2;

	// The header is one of the parts, hence the minus one. Stream fields beyond the array size are
	// ignored.
	size_t specs = std::min<size_t>(parts.size() - 1, AVSETTING_MAX_STREAMS);
	if (out->mode != 0 && specs == 0)
		return false;
	// Every row is filled, even those without a field, because merging and admission compare all
	// rows and not just the ones written.
	for (int32_t i = 0; i < AVSETTING_MAX_STREAMS; ++i) {
		avail_stream_config &row = c.streams[i];
		default_row(&row, i);
		out->file_buffer[i] = 0;
		if (static_cast<size_t>(i) < specs) {
			out->file_buffer[i] = parse_stream_field(parts[i + 1], &row);
			// For a combination, a field that does not begin with a buffer number drops the whole
			// line. A restriction may leave the number out.
			if (out->mode != 0 && out->file_buffer[i] < 0)
				return false;
		}
		bool named = row.width >= 1 && row.height >= 1;
		row.off = !named && !row.tvout;
		// Gives every disabled row the same values, so that a written 0x0 and a missing field
		// compare equal in rows_merge. Restriction rows keep what was written, since row_blank
		// tells 0 from -1.
		if (out->mode != 0 && row.off) {
			row.width = -1;
			row.height = -1;
			row.fps = -1;
			row.tvout = 0;
		}
	}
	return true;
}

// The line must have exactly the sizes of the combination in every row, and no higher rate. A
// combination at 30 takes in a line at 25, but a line at 60 does not merge into it.
bool rows_merge(const avail_config &c, const avail_config &line)
{
	for (int32_t i = 0; i < AVSETTING_MAX_STREAMS; ++i) {
		const avail_stream_config &a = c.streams[i], &b = line.streams[i];
		if (a.tvout != b.tvout || a.width != b.width || a.height != b.height || b.fps > a.fps)
			return false;
	}
	return true;
}

// Looser than rows_merge: two disabled rows agree whatever their numbers, and two TV output rows
// agree regardless of rate. It only decides whether a default line may borrow sensor-input values.
bool rows_agree(const avail_config &c, const avail_config &line)
{
	for (int32_t i = 0; i < AVSETTING_MAX_STREAMS; ++i) {
		const avail_stream_config &a = c.streams[i], &b = line.streams[i];
		if (a.tvout && b.tvout)
			continue;
		if (a.width <= 0 && a.height <= 0 && b.width <= 0 && b.height <= 0)
			continue;
		if (a.width == b.width && a.height == b.height && b.fps <= a.fps)
			continue;
		return false;
	}
	return true;
}

// The head's prev points to the tail, which makes appending possible without a walk, while the
// tail's next is null. Walk the list by next only; following prev from the head never meets a
// null.
void list_append(avail_config **head, avail_config *node)
{
	node->next = nullptr;
	if (!*head) {
		node->prev = node;
		*head = node;
		return;
	}
	avail_config *tail = (*head)->prev;
	tail->next = node;
	node->prev = tail;
	(*head)->prev = node;
}

// Keeps the head's prev on the tail in each case. Removing the head hands its tail link to the new
// head; removing the tail moves the link back by one. The node is freed here, so a caller must
// read its next beforehand.
void list_remove(avail_config **head, avail_config *node)
{
	if (node == *head) {
		*head = node->next;
		if (*head)
			(*head)->prev = node->prev;
	} else {
		node->prev->next = node->next;
		if (node->next)
			node->next->prev = node->prev;
		else
			(*head)->prev = node->prev;
	}
	delete node;
}

/* The last default line of an HDR flag wins. */
void clear_other_defaults(avail_config *head, const avail_config *keep)
{
	for (avail_config *c = head; c; c = c->next)
		if (c != keep && c->is_default && (c->enhance_type != 0) == (keep->enhance_type != 0))
			c->is_default = 0;
}

/* Merges a line into the list or appends it; restriction lines that merge
 * nowhere go to `restrictions`. */
void merge_line(avail_config **head, parsed_line &line, std::vector<parsed_line> &restrictions)
{
	avail_config &l = line.config;
	bool is_default_line = line.mode == 2;
	avail_config borrowed = l; /* sensor-input values a default line may take */
	for (avail_config *c = *head; c; c = c->next) {
		if (c->encode_mode != l.encode_mode || c->enhance_type != l.enhance_type)
			continue;
		// Goes on looking until a combination has supplied a complete input size and rate. The
		// values sit in a separate copy so that the line itself stays as written for the
		// comparisons with later combinations.
		if (is_default_line && (borrowed.vin_width < 1 || borrowed.vin_height < 1 || borrowed.vin_fps < 1) &&
		    rows_agree(*c, l)) {
			borrowed.vin_width = c->vin_width;
			borrowed.vin_height = c->vin_height;
			borrowed.vin_fps = c->vin_fps;
			borrowed.rotate_encode_mode = c->rotate_encode_mode;
		}
		// A default line is exempt from the rotation check because it may take over the rotation
		// of the combination it agrees with.
		if (!is_default_line && c->rotate_encode_mode != l.rotate_encode_mode)
			continue;
		if (!rows_merge(*c, l))
			continue;
		// Also clears the mark when a line that is not a default one merges into a combination
		// that was the default.
		c->is_default = is_default_line;
		for (int32_t i = 0; i < AVSETTING_MAX_STREAMS; ++i) {
			avail_stream_config &r = c->streams[i];
			const avail_stream_config &s = l.streams[i];
			r.encode_type = s.encode_type;
			r.bcontrol = s.bcontrol;
			r.gop = s.gop;
			r.bitrate = s.bitrate;
			r.quality = s.quality;
			// The rate goes to default_fps and not to the row, whose fps is the upper bound that
			// admits checks requests against.
			c->default_fps[i] = s.fps;
		}
		if (c->is_default)
			clear_other_defaults(*head, c);
		return;
	}
	if (line.mode == 0) {
		restrictions.push_back(line);
		return;
	}
	// The list owns this copy; list_remove or avcenter_free_resolution_table deletes it.
	// default_fps is still 0 here, since only a merge fills it.
	avail_config *node = new avail_config(l);
	if (is_default_line) {
		node->vin_width = borrowed.vin_width;
		node->vin_height = borrowed.vin_height;
		node->vin_fps = borrowed.vin_fps;
		node->rotate_encode_mode = borrowed.rotate_encode_mode;
	}
	list_append(head, node);
	if (node->is_default)
		clear_other_defaults(*head, node);
}

bool row_names_nothing(const parsed_line &r, int32_t i)
{
	const avail_stream_config &s = r.config.streams[i];
	return r.file_buffer[i] < 1 && s.width < 1 && s.height < 1 && s.fps < 1;
}

// Blank means the size was not given at all (-1), whereas row_names_nothing also takes a written
// 0x0. A blank row never matches in row_test, so streams that a restriction line leaves out cannot
// remove anything.
bool row_blank(const parsed_line &r, int32_t i)
{
	const avail_stream_config &s = r.config.streams[i];
	return r.file_buffer[i] < 1 && s.width < 0 && s.height < 0 && s.fps < 1;
}

bool header_names_nothing(const avail_config &h)
{
	return h.encode_mode < 1 && h.enhance_type < 1 && h.vin_width < 1 && h.vin_height < 1 && h.vin_fps < 1;
}

// Whatever the row and header state must hold together. Example: "0/-1/0/-1x-1/30,1/1920x1080/30"
// matches combinations whose first stream uses vbuffer_id 0 at 1920x1080 and 30, with a sensor
// input rate of 30.
bool row_test(const parsed_line &r, int32_t i, const avail_config &c)
{
	if (row_blank(r, i))
		return false;
	const avail_stream_config &s = r.config.streams[i], &cs = c.streams[i];
	const avail_config &h = r.config;
	if (r.file_buffer[i] >= 1 && cs.vbuffer_id != r.file_buffer[i] - 1)
		return false;
	if (s.width >= 1 && cs.width != s.width)
		return false;
	if (s.height >= 1 && cs.height != s.height)
		return false;
	if (s.fps >= 1 && cs.fps != s.fps)
		return false;
	if (h.enhance_type >= 1 && c.enhance_type != h.enhance_type)
		return false;
	// Only a negative header number is a wildcard. A written 0 fits no combination, because the
	// combination's value has to be above 0 and equal to it.
	auto fits = [](int32_t want, int32_t have) { return want < 0 || (have > 0 && have == want); };
	return fits(h.vin_width, c.vin_width) && fits(h.vin_height, c.vin_height) && fits(h.vin_fps, c.vin_fps);
}

// One shared field is enough here, unlike row_test, where all stated values must hold. It is used
// only for restrictions whose rows name nothing.
bool header_shares(const avail_config &h, const avail_config &c)
{
	return (c.encode_mode >= 0 && c.encode_mode == h.encode_mode) ||
	       (c.enhance_type != 0 && c.enhance_type == h.enhance_type) ||
	       (c.vin_width >= 1 && c.vin_width == h.vin_width) ||
	       (c.vin_height >= 1 && c.vin_height == h.vin_height) ||
	       (c.vin_fps >= 1 && c.vin_fps == h.vin_fps);
}

// Runs after a file has been read to its end, so a restriction also hits combinations written
// below it. Each match deletes the combination for good.
void apply_restrictions(avail_config **head, const std::vector<parsed_line> &restrictions)
{
	for (const parsed_line &r : restrictions) {
		bool header_nothing = header_names_nothing(r.config);
		bool header_restriction = true;
		for (int32_t i = 0; i < AVSETTING_MAX_STREAMS; ++i)
			header_restriction = header_restriction && row_names_nothing(r, i);
		for (int32_t i = 0; i < AVSETTING_MAX_STREAMS; ++i) {
			// With neither header nor row stating anything there is no criterion to test, so the
			// row is passed over.
			if (header_nothing && row_names_nothing(r, i))
				continue;
			for (avail_config *c = *head, *next; c; c = next) {
				// list_remove frees c, so the link has to be read first. It may also replace the
				// head, which is why the head is passed by address.
				next = c->next;
				bool match = (header_restriction && header_shares(r.config, *c)) || row_test(r, i, *c);
				if (match)
					list_remove(head, c);
			}
		}
	}
}

// Example: "1/5/4096/0" addresses the first stream. Mask 5 is binary 101, so H264 and H265 are
// allowed and MJPEG is not; the bitrate limit becomes 4096 and the gop limit stays as it was.
// Streams count from 1, and numbers that are missing or not positive change nothing.
void parse_limit(const char *text, stream_limit *limits)
{
	int stream = -1, mask = -1, bitrate = -1, gop = -1;
	std::sscanf(text, "%d/%d/%d/%d", &stream, &mask, &bitrate, &gop);
	if (stream < 1 || stream > AVSETTING_MAX_STREAMS)
		return;
	stream_limit &l = limits[stream - 1];
	if (mask > 0) {
		l.h264_allowed = mask & 1;
		l.mjpeg_allowed = (mask >> 1) & 1;
		l.h265_allowed = (mask >> 2) & 1;
	}
	if (bitrate > 0)
		l.max_h264_bitrate = bitrate;
	if (gop > 0)
		l.max_h264_gop = gop;
}

/* ===================== admission and Find ===================== */

bool admits(video_stream_setting *s, const avail_stream_config &r)
{
	if (s->tvout != 0) {
		s->tvout = 1;
		s->width = 0;
		s->height = 0;
		return r.tvout == 1;
	}
	if (r.tvout != 0)
		return false;
	// A disabled row takes only a stream without a width. If both sides still carry a height, the
	// heights must agree.
	if (r.width < 1)
		return s->width < 1 && !(r.height >= 1 && s->height >= 1 && r.height != s->height);
	if (r.height < 1)
		return s->width < 1;
	// For a row of 1920x1080 at 30, a request at 25 passes and one at 60 fails. A request of 1920
	// without a height passes at any rate, because the rate is compared only when the heights are
	// equal.
	return s->width == r.width && (s->height < 1 || s->height == r.height) &&
	       !(s->height == r.height && r.fps >= 1 && s->fps > r.fps);
}

int32_t clamp_streams(int32_t count) { return std::clamp(count, 0, AVSETTING_MAX_STREAMS); }

// The first combination in list order with the same HDR flag that admits every requested stream
// wins, so the order of lines in the files decides between several that fit. With a stream count
// of 0, the first one with that flag wins. The write lock is taken on failure, so the caller must
// not hold setting_lock.
int32_t find_avail_config(video_setting *setting, avail_config *found)
{
	int32_t sensors = std::clamp(setting->sensor_count, 0, AVSETTING_MAX_SENSORS);
	for (int32_t n = 0; n < sensors; ++n) {
		video_sensor_setting &s = setting->sensors[n];
		CAMD_LOG(CLOG_DEBUG, "l_sensor_setting->video_enhance: %d\n", s.video_enhance);
		const avail_config *hit = nullptr;
		for (const avail_config *c = g_store.configs; c && !hit; c = c->next) {
			if (c->enhance_type != s.video_enhance)
				continue;
			bool all = true;
			for (int32_t i = 0; i < clamp_streams(s.stream_count) && all; ++i)
				all = admits(&s.streams[i], c->streams[i]);
			if (all)
				hit = c;
		}
		if (!hit) {
			avsetting_dump(__func__, __LINE__, CLOG_ERROR, setting,
				       "FindAvailConfig: Can't find any available config");
			avsetting_dump(__func__, __LINE__, CLOG_ERROR, setting,
				       "SetVideoSetting: Can't find any available config");
			spin_rwlock_write_lock(&g_store.setting_lock);
			video_stream_setting &a = g_store.applied.sensors[n].streams[0];
			// While the first stream has no size yet, the wanted HDR flag is remembered even
			// though the request fails. avsetting_get_default_setting picks its combination by
			// this flag, so it then offers a default for the HDR mode that was asked for.
			if (a.width <= 0 || a.height <= 0)
				g_store.applied.sensors[n].video_enhance = s.video_enhance;
			spin_rwlock_write_unlock(&g_store.setting_lock);
			return -1;
		}
		found[n] = *hit;
		// The links belong to the store's list; a copy that kept them could lead to nodes freed on
		// close.
		found[n].next = found[n].prev = nullptr;
	}
	return 0;
}

// Callers get a copy so that list_mutex is not held while callbacks run. A callback can thus
// register another one, which takes part from the next update on.
std::vector<changing_entry> callbacks_snapshot()
{
	std::lock_guard guard(g_store.list_mutex);
	return g_store.callbacks;
}

const char *encode_name(int32_t type)
{
	switch (type) {
	case 0: return "H264 ";
	case 1: return "MJPEG";
	case 2: return "H265 ";
	default: return "Unknow";
	}
}

bool valid_stream(int32_t sensor, int32_t stream)
{
	return sensor == 0 && stream >= 0 && stream < AVSETTING_MAX_STREAMS;
}

/* A field of the applied stream under the read lock, -1 when unset. */
template <typename Field>
int32_t applied_field(int32_t sensor, int32_t stream, Field field)
{
	if (!g_store.open || !valid_stream(sensor, stream))
		return -1;
	spin_rwlock_read_lock(&g_store.setting_lock);
	int32_t result = -1;
	const video_sensor_setting &s = g_store.applied.sensors[0];
	if (g_store.applied.sensor_count > 0 && stream < s.stream_count)
		result = field(s.streams[stream]);
	spin_rwlock_read_unlock(&g_store.setting_lock);
	return result;
}

} // namespace

/* ===================== loading ===================== */

avail_config *avsetting_load_resolution_stream(avail_config *head, stream_limit *limits,
					       FILE *file, int32_t *max_gain, int32_t *min_shutter)
{
	if (!file)
		return head;
	std::vector<parsed_line> restrictions;
	char line[1024];
	while (std::fgets(line, sizeof(line), file)) {
		// The length still includes the line ending, so empty lines and lone characters are
		// skipped.
		if (std::strlen(line) < 3 || line[0] == '#')
			continue;
		line[std::strcspn(line, "\r\n")] = '\0';
		common_remove_blanks(line);
		std::string_view text(line);
		// Ends the reading altogether; lines from this heading on are not combinations.
		if (text.starts_with("[shutter_range_info]"))
			break;
		if (text.starts_with("limit:")) {
			if (limits)
				parse_limit(line + 6, limits);
			continue;
		}
		if (text.starts_with("max_gain:") || text.starts_with("min_shutter:")) {
			// The second letter tells "max_gain:" from "min_shutter:", and 9 and 12 are the
			// lengths of those prefixes. A value that is not positive leaves the earlier one
			// standing.
			bool gain = text[1] == 'a';
			int value = 0;
			if (std::sscanf(line + (gain ? 9 : 12), "%d", &value) == 1 && value > 0) {
				if (gain && max_gain)
					*max_gain = value;
				else if (!gain && min_shutter)
					*min_shutter = value;
			}
			continue;
		}
		parsed_line parsed;
		if (parse_combination_line(text, &parsed))
			merge_line(&head, parsed, restrictions);
	}
	apply_restrictions(&head, restrictions);
	return head;
}

// A path that is missing or cannot be opened returns the list unchanged, so the caller can assign
// the result back without checking.
avail_config *avcenter_load_resolution_table(avail_config *head, stream_limit *limits,
					     const char *path, int32_t *max_gain,
					     int32_t *min_shutter)
{
	if (!path || !common_is_file_exist(path)) {
		CAMD_LOG(CLOG_WARN, "Resolution file: %s not exist\n", path ? path : "");
		return head;
	}
	FILE *file = std::fopen(path, "r");
	if (!file) {
		CAMD_LOG(CLOG_ERROR, "Can't open file %s for update stream resolution table!!", path);
		return head;
	}
	head = avsetting_load_resolution_stream(head, limits, file, max_gain, min_shutter);
	std::fclose(file);
	return head;
}

void avcenter_free_resolution_table(avail_config *head)
{
	while (head) {
		avail_config *next = head->next;
		delete head;
		head = next;
	}
}

/* ===================== printing ===================== */

void avsetting_print(const char *caller, int32_t line, const video_setting *setting,
		     const char *message)
{
	if (!setting)
		return;
	std::printf("%s[%d] : Display video setting ==> %s\n", caller ? caller : "", line,
		    message ? message : "");
	int32_t sensors = std::clamp(setting->sensor_count, 0, AVSETTING_MAX_SENSORS);
	for (int32_t n = 0; n < sensors; ++n) {
		const video_sensor_setting &s = setting->sensors[n];
		char block[512];
		int used = std::snprintf(block, sizeof(block),
					 "\t Sensor #%d / %d, HDR:%d, H26x Profile:%d, Rotate:%d, tol stream count:%d, tv_system:%d\n",
					 n, setting->sensor_count, s.video_enhance, s.streams[0].profile,
					 s.orientation, s.stream_count, s.tv_system);
		// snprintf returns the length it wanted to write, so used may pass the block size when the
		// text is cut. The loop test stops there, before the remaining size would wrap around to a
		// huge number.
		for (int32_t i = 0; i < clamp_streams(s.stream_count) && used < static_cast<int>(sizeof(block)); ++i) {
			const video_stream_setting &v = s.streams[i];
			used += std::snprintf(block + used, sizeof(block) - static_cast<size_t>(used),
					      "\t #%d stream, resolution:%4dx%4d, FPS:%3d, EType:%d/%s, tvout:%d, H26X Gop:%3d, BControl:%d, Bitrate:%d\n",
					      i, v.width, v.height, v.fps, v.encode_type, encode_name(v.encode_type),
					      v.tvout, v.gop, v.bcontrol, v.bitrate);
		}
		std::fputs(block, stdout);
	}
	std::fflush(stdout);
}

void avsetting_dump(const char *caller, int32_t line, int32_t level, const video_setting *setting,
		    const char *message)
{
	// Level 0 prints nothing at any threshold; otherwise the threshold must be at least the level.
	if (level != 0 && g_log_threshold.load(std::memory_order_relaxed) >= level)
		avsetting_print(caller, line, setting, message);
}

void avcenter_print_resolution_table(void)
{
	uint32_t sensors = g_store.open ? 1 : 0;
	std::printf("Total VIN sensor:%u\n", sensors);
	uint32_t count = 0;
	if (sensors) {
		std::printf("  #%u VIN sensor, name:%s, Max stream:%d\n\nIndex, encode mode, HDR, vin, rotatable, default",
			    0u, g_store.sensor_name, g_store.max_streams);
		for (int32_t i = 0; i < AVSETTING_MAX_STREAMS; ++i)
			std::printf(", ID, VID, resolution, FPS, tvout");
		std::printf("\n");
		for (const avail_config *c = g_store.configs; c; c = c->next) {
			std::printf("%4u,%d,%d,%4dx%-4d/%3d,%2d,%d", ++count, c->encode_mode, c->enhance_type,
				    c->vin_width, c->vin_height, c->vin_fps, c->rotate_encode_mode, c->is_default);
			for (const avail_stream_config &r : c->streams)
				std::printf(",   %2d,%2d,%4dx%-4d,%4d,%d", r.stream, r.vbuffer_id, r.width, r.height,
					    r.fps, r.tvout);
			std::printf("\n");
		}
	}
	std::printf("Total %u stream combination data\n\n", count);
	std::fflush(stdout);
}

/* ===================== changing ===================== */

int32_t avsetting_get_default_setting(video_setting *setting)
{
	if (!g_store.open || !setting)
		return -1;
	setting->sensor_count = AVSETTING_MAX_SENSORS;
	for (int32_t n = 0; n < AVSETTING_MAX_SENSORS; ++n) {
		video_sensor_setting &s = setting->sensors[n];
		s.stream_count = g_store.max_streams;
		const avail_config *def = nullptr;
		for (const avail_config *c = g_store.configs; c && !def; c = c->next)
			if (c->is_default && c->enhance_type == g_store.applied.sensors[n].video_enhance)
				def = c;
		// Without a default for this HDR flag, the sensor's streams keep the caller's values.
		if (!def)
			continue;
		for (int32_t i = 0; i < AVSETTING_MAX_STREAMS; ++i) {
			const avail_stream_config &r = def->streams[i];
			video_stream_setting &v = s.streams[i];
			v.width = r.width;
			v.height = r.height;
			v.tvout = r.tvout;
			/* A default combination that was never merged with a line of
			 * frame rates (or one made default at start-up) has rate 0:
			 * use the row's maximum instead, as a loaded rate is bounded by it. */
			int32_t fps = def->default_fps[i];
			if (fps < 1 || (r.fps >= 1 && fps > r.fps))
				fps = r.fps;
			// A disabled row has a rate of -1, which becomes 0 here. With a row maximum of 30, a
			// default rate of 25 stays 25 and one of 0 becomes 30.
			v.fps = std::max(fps, 0);
			v.encode_type = r.encode_type;
			v.bcontrol = r.bcontrol;
			v.gop = r.gop;
			v.bitrate = r.bitrate;
			v.quality = r.quality;
		}
		std::printf(">>>>> [%s] tv_system:%d\n", "avsetting_get_default_setting", s.tv_system);
	}
	return 0;
}

// The argument is both input and output: after a failed apply it holds the setting that was tried
// last. The result is 0 only when the requested setting runs or was already applied. A request
// without a fitting combination ends before the flag is taken, so neither the listeners nor the
// finish callback run.
int32_t avsetting_update_video_setting(video_setting *setting)
{
	if (!g_store.open || !setting)
		return -1;
	avail_config found[AVSETTING_MAX_SENSORS] = {};
	if (find_avail_config(setting, found) < 0)
		return -1;

	CAMD_LOG(CLOG_INFO, "AVCenter-set video setting - 1: start updateing video setting");
	avsetting_dump(__func__, __LINE__, CLOG_DEBUG, setting, "AVCenter-set video setting: update video setting");

	// A failed exchange overwrites expected with the current flag value, so the loop step sets it
	// back to 0; otherwise the next attempt would swap 1 for 1 and let two updates run together.
	for (int32_t expected = 0; !g_store.updating_setting_flag.compare_exchange_weak(expected, 1); expected = 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	CAMD_LOG(CLOG_DEBUG, "AVCenter-set video setting - 1.5: before wlock");
	spin_rwlock_write_lock(&g_store.setting_lock);

	int32_t result;
	// Compares raw bytes, so a difference in entries beyond the sensor or stream counts is a
	// change as well. Equal settings skip the listeners and apply, but the finish callback still
	// runs.
	if (std::memcmp(setting, &g_store.applied, sizeof(video_setting)) == 0) {
		CAMD_LOG(CLOG_INFO, "AVCenter-set video setting: same with current settings, skip");
		spin_rwlock_write_unlock(&g_store.setting_lock);
		result = 0;
	} else {
		std::vector<changing_entry> callbacks = callbacks_snapshot();
		CAMD_LOG(CLOG_DEBUG, "AVCenter-set video setting - 2: execution callback functions before updating");
		// Taken while setting_lock is held for writing. Code that holds this mutex must not wait
		// for setting_lock, or both sides would wait for each other.
		g_store.callback_mutex.lock();
		for (const changing_entry &e : callbacks) {
			CAMD_LOG(CLOG_DEBUG, "AVCenter-set video setting - 2-1: %p", reinterpret_cast<void *>(e.callback));
			// Phase 0 passes the old and the new setting before anything is applied. The write
			// lock is held here, so a listener should work from its arguments and not from getters
			// that take the lock.
			e.callback(&g_store.applied, setting, 0, e.user_data);
		}

		CAMD_LOG(CLOG_DEBUG, "AVCenter-set video setting - 3: updating setting...");
		avcenter_clear_parameter_sets();
		int32_t ret = g_store.apply(setting, found, g_store.user_data);
		CAMD_LOG(CLOG_DEBUG, "AVCenter-set video setting - 4: updated setting, ret=%d", ret);
		/* A rollback runs the streams again, but the asked setting failed. */
		const bool rolled_back = ret == -1;
		// Only -1 starts the rollback to the previous setting and, if that fails too, to the
		// default. Any other result apart from 0 and 1 goes straight to the failure branch below.
		if (ret == -1) {
			avsetting_dump(__func__, __LINE__, CLOG_ERROR, setting,
				       "AVCenter-set video setting - 4a: update video setting fail, rollback original setting");
			*setting = g_store.applied;
			ret = g_store.apply(setting, found, g_store.user_data);
			if (ret == -1) {
				avsetting_dump(__func__, __LINE__, CLOG_FATAL, setting,
					       "AVCenter-set video setting - 4b: rollback original setting fail, load default setting");
				avsetting_get_default_setting(setting);
				ret = g_store.apply(setting, found, g_store.user_data);
			}
		}

		if (ret == 0 || ret == 1) {
			g_store.applied = *setting;
			std::copy(std::begin(found), std::end(found), g_store.applied_configs);
			g_store.callback_mutex.unlock();
			spin_rwlock_write_unlock(&g_store.setting_lock);
			// The remaining steps only read, so they run under the read lock and let the getters
			// proceed. The updating flag is still set and keeps other updates out during the
			// switch.
			spin_rwlock_read_lock(&g_store.setting_lock);
			CAMD_LOG(CLOG_DEBUG, "AVCenter-set video setting - 5: update video setting success, execution callback functions");
			for (const changing_entry &e : callbacks)
				e.callback(setting, setting, 1, e.user_data);
			CAMD_LOG(CLOG_DEBUG, "AVCenter-set video setting - 6: Force generate H26X IDR");
			const video_sensor_setting &s = setting->sensors[0];
			for (int32_t i = 0; i < clamp_streams(s.stream_count); ++i) {
				const video_stream_setting &v = s.streams[i];
				if (v.width > 0 && v.height > 0 &&
				    (v.encode_type == AVSETTING_ENC_H264 || v.encode_type == AVSETTING_ENC_H265) &&
				    g_store.force_idr)
					g_store.force_idr(0, i, g_store.user_data);
			}
			avcenter_clear_latest_frames();
			spin_rwlock_read_unlock(&g_store.setting_lock);
			result = rolled_back ? -1 : 0;
		} else {
			// No combination is in force after a total failure, so avsetting_get_vin_fps gives 0
			// until an update succeeds. The applied setting keeps its last accepted value.
			std::fill(std::begin(g_store.applied_configs), std::end(g_store.applied_configs), avail_config{});
			avsetting_dump(__func__, __LINE__, CLOG_FATAL, setting,
				       "AVCenter-set video setting - 7: update video setting fail!!");
			g_store.callback_mutex.unlock();
			spin_rwlock_write_unlock(&g_store.setting_lock);
			result = -1;
		}
	}
	if (result == 0)
		avsetting_dump(__func__, __LINE__, CLOG_INFO, setting,
			       "AVCenter-set video setting - 7: video setting updated already.");
	// Cleared before the finish callback, so a waiting update may already start while that
	// callback runs.
	g_store.updating_setting_flag.store(0);
	if (g_store.finish)
		g_store.finish();
	return result;
}

// Works only on an open store, and opening or closing clears both lists, so listeners must
// register again after each open. A callback may join both lists, and registering twice means
// being called twice.
int32_t avsetting_register_changing_callback(setting_changing_callback callback, void *user_data,
					     int32_t on_video_setting, int32_t on_daynight)
{
	if (!callback || !g_store.open)
		return -1;
	if (on_daynight)
		daynight_add_listener(callback, user_data);
	if (!on_video_setting)
		return 0;
	std::lock_guard guard(g_store.list_mutex);
	g_store.callbacks.push_back({callback, user_data});
	return 0;
}

void avsetting_execute_daynight_calllback(int32_t is_day, int32_t force, int32_t execute_callbacks)
{
	daynight_notify_switch(is_day, force, execute_callbacks);
}

/* ===================== reading ===================== */

int32_t avsetting_get_video_setting(video_setting *out)
{
	if (!g_store.open || !out)
		return -1;
	spin_rwlock_read_lock(&g_store.setting_lock);
	*out = g_store.applied;
	spin_rwlock_read_unlock(&g_store.setting_lock);
	return 0;
}

int32_t avsetting_get_width(int32_t sensor, int32_t stream)
{
	return applied_field(sensor, stream, [](const video_stream_setting &s) { return s.width; });
}

int32_t avsetting_get_height(int32_t sensor, int32_t stream)
{
	return applied_field(sensor, stream, [](const video_stream_setting &s) { return s.height; });
}

int32_t avsetting_get_fps(int32_t sensor, int32_t stream)
{
	return applied_field(sensor, stream, [](const video_stream_setting &s) { return s.fps; });
}

int32_t avsetting_get_encode_type(int32_t sensor, int32_t stream)
{
	return applied_field(sensor, stream, [](const video_stream_setting &s) { return s.encode_type; });
}

// Looks at the size alone, so a TV output stream, which is stored as 0x0, counts as not enabled.
int32_t avsetting_is_stream_enabled(int32_t sensor, int32_t stream)
{
	if (!g_store.open || !valid_stream(sensor, stream))
		return -1;
	spin_rwlock_read_lock(&g_store.setting_lock);
	const video_stream_setting &s = g_store.applied.sensors[0].streams[stream];
	int32_t enabled = s.width > 0 && s.height > 0;
	spin_rwlock_read_unlock(&g_store.setting_lock);
	return enabled;
}

int32_t avsetting_get_orientation(int32_t sensor)
{
	if (!g_store.open || sensor != 0)
		return -1;
	spin_rwlock_read_lock(&g_store.setting_lock);
	int32_t orientation = g_store.applied.sensors[0].orientation;
	spin_rwlock_read_unlock(&g_store.setting_lock);
	return orientation;
}

int32_t avsetting_get_hdr_mode(int32_t sensor)
{
	if (!g_store.open || sensor != 0)
		return -1;
	return __atomic_load_n(&g_store.applied.sensors[0].video_enhance, __ATOMIC_RELAXED);
}

int32_t avsetting_get_vin_fps(void)
{
	if (!g_store.open)
		return 0;
	spin_rwlock_read_lock(&g_store.setting_lock);
	int32_t fps = g_store.applied_configs[0].vin_fps;
	spin_rwlock_read_unlock(&g_store.setting_lock);
	return fps;
}

// Searches all combinations with the setting's HDR flag, whatever their streams. The stream number
// is only checked for range. The result is 0 when no combination has that flag.
int32_t avsetting_get_max_vin_fps(int32_t sensor, int32_t stream, const video_setting *setting)
{
	if (!g_store.open || !setting || !valid_stream(sensor, stream))
		return -1;
	int32_t best = 0;
	for (const avail_config *c = g_store.configs; c; c = c->next)
		if (c->enhance_type == setting->sensors[0].video_enhance)
			best = std::max(best, c->vin_fps);
	return best;
}

// Lists what one stream could be set to while the others stay as requested. The setting is not
// const because admits may normalise its TV output streams. The result is the number of entries
// written, and 0 if the stream lies beyond the setting's stream count.
int32_t avsetting_get_avail_resolutions(int32_t sensor, int32_t stream, video_setting *setting,
					avsetting_resolution *out, int32_t capacity)
{
	if (!g_store.open || !setting || !out || capacity < 1 || !valid_stream(sensor, stream))
		return -1;
	std::fill(out, out + capacity, avsetting_resolution{});
	video_sensor_setting &s = setting->sensors[0];
	int32_t streams = clamp_streams(s.stream_count);
	int32_t written = 0;
	for (const avail_config *c = g_store.configs; c && written < capacity; c = c->next) {
		if (c->enhance_type != s.video_enhance)
			continue;
		bool all = true;
		for (int32_t i = 0; i < streams && all; ++i)
			if (i != stream)
				all = admits(&s.streams[i], c->streams[i]);
		if (!all || stream >= streams)
			continue;
		const avail_stream_config &r = c->streams[stream];
		avsetting_resolution entry = {r.width, r.height, r.fps, r.tvout};
		// A disabled stream is a valid choice too and is listed as 0x0.
		if (r.off || r.tvout)
			entry = {0, 0, 0, r.tvout};
		// Entries are unique by size and TV output and carry the highest rate seen. Combinations
		// with 1280x720 at 15 and at 30 give a single entry at 30.
		avsetting_resolution *same = std::find_if(out, out + written, [&](const avsetting_resolution &e) {
			return e.width == entry.width && e.height == entry.height && e.tvout == entry.tvout;
		});
		if (same != out + written)
			same->max_fps = std::max(same->max_fps, entry.max_fps);
		else
			out[written++] = entry;
	}
	return written;
}

// Returns the store's own array, indexed by stream, and null until an update has set a sensor
// count.
const stream_limit *avsetting_get_stream_limits(int32_t sensor)
{
	if (!g_store.open || sensor != 0 || g_store.applied.sensor_count == 0)
		return nullptr;
	return g_store.limits;
}

int32_t avsetting_get_sensor_count(void) { return g_store.open ? 1 : 0; }

int32_t avsetting_get_max_streams(int32_t sensor)
{
	if (!g_store.open || sensor != 0)
		return 0;
	return g_store.max_streams;
}

// Counts any writer on setting_lock as an update, including one that came through
// avsetting_write_lock.
int32_t avsetting_is_updating(void)
{
	if (!g_store.open)
		return 0;
	return spin_rwlock_get_writers(&g_store.setting_lock) > 0 || g_store.updating_setting_flag.load() ? 1 : 0;
}

// Neither this nor the shutter getter checks open, so the last loaded values remain readable after
// a close, until the next open resets them.
int32_t avsetting_get_max_gain(void) { return g_store.max_gain; }
int32_t avsetting_get_min_shutter(void) { return g_store.min_shutter; }

// The list still belongs to the store, and avsetting_close frees it, so a caller must not keep the
// pointer beyond that.
const avail_config *avsetting_get_config_list(void) { return g_store.open ? g_store.configs : nullptr; }

/* ===================== open / close, shared lock ===================== */

int32_t avsetting_open(const char *dir, int32_t web_logo, int32_t model_type,
		       const char *sensor_name, int32_t max_streams,
		       avsetting_apply_callback apply, avsetting_finish_callback finish,
		       avsetting_force_idr_callback force_idr, void *user_data)
{
	if (g_store.open)
		return -1;
	std::snprintf(g_store.sensor_name, sizeof(g_store.sensor_name), "%s", sensor_name ? sensor_name : "");
	g_store.max_streams = max_streams;
	for (stream_limit &l : g_store.limits)
		l = {1, 1, 1, -1, -1};
	g_store.configs = nullptr;
	g_store.max_gain = 0;
	g_store.min_shutter = 0;
	g_store.updating_setting_flag.store(0);
	spin_rwlock_init(&g_store.setting_lock);
	g_store.applied = {};
	std::fill(std::begin(g_store.applied_configs), std::end(g_store.applied_configs), avail_config{});
	g_store.apply = apply;
	g_store.finish = finish;
	g_store.force_idr = force_idr;
	g_store.user_data = user_data;
	g_store.callbacks.clear();
	daynight_clear_listeners();

	char path[512];
	// Prefers the file for this web_logo and falls back to the general one: with name "abc" and
	// web_logo 2, "abc-2.conf" comes before "abc.conf". The model file below follows the same
	// scheme.
	std::snprintf(path, sizeof(path), "%s/%s-%d.conf", dir, g_store.sensor_name, web_logo);
	if (!common_is_file_exist(path))
		std::snprintf(path, sizeof(path), "%s/%s.conf", dir, g_store.sensor_name);
	CAMD_LOG(CLOG_INFO, "AVCenter-set video setting: loading VIN sensor config:%s", path);
	g_store.configs = avcenter_load_resolution_table(g_store.configs, g_store.limits, path,
							 &g_store.max_gain, &g_store.min_shutter);
	std::snprintf(path, sizeof(path), "%s/model_%d-%d-%d.conf", dir, model_type, 1, web_logo);
	if (!common_is_file_exist(path))
		std::snprintf(path, sizeof(path), "%s/model_%d-%d.conf", dir, model_type, 1);
	CAMD_LOG(CLOG_INFO, "AVCenter-set video setting: loading model config:%s", path);
	// Loaded second on purpose of order: its lines can merge into the sensor's combinations and
	// its restrictions can remove them, while its limits overwrite those of the sensor file.
	g_store.configs = avcenter_load_resolution_table(g_store.configs, g_store.limits, path,
							 &g_store.max_gain, &g_store.min_shutter);

	// Gives each HDR flag that has combinations a default, the first in the list if the files
	// marked none. Without it, avsetting_get_default_setting would have nothing to offer for that
	// flag.
	for (int32_t flag = 0; flag <= 2; ++flag) {
		avail_config *first = nullptr;
		bool has_default = false;
		for (avail_config *c = g_store.configs; c; c = c->next) {
			if (c->enhance_type != flag)
				continue;
			if (!first)
				first = c;
			has_default = has_default || c->is_default;
		}
		if (first && !has_default)
			first->is_default = 1;
	}
	// Set last, because the other entry points take it to mean that the list and the callbacks are
	// in place.
	g_store.open = true;
	return 0;
}

void avsetting_close(void)
{
	if (!g_store.open)
		return;
	g_store.open = false;
	avcenter_free_resolution_table(g_store.configs);
	g_store.configs = nullptr;
	std::lock_guard guard(g_store.list_mutex);
	g_store.callbacks.clear();
	g_store.callbacks.shrink_to_fit();
	daynight_clear_listeners();
}

void avsetting_read_lock(void) { spin_rwlock_read_lock(&g_store.setting_lock); }
void avsetting_read_unlock(void) { spin_rwlock_read_unlock(&g_store.setting_lock); }
void avsetting_write_lock(void) { spin_rwlock_write_lock(&g_store.setting_lock); }
void avsetting_write_unlock(void) { spin_rwlock_write_unlock(&g_store.setting_lock); }

// The read lock keeps the request from running while an update applies new streams under the write
// lock. Sensor and stream are passed on unchecked, so the callback has to deal with their range.
int32_t avsetting_force_idr(int32_t sensor, int32_t stream)
{
	if (!g_store.open || !g_store.force_idr)
		return -1;
	spin_rwlock_read_lock(&g_store.setting_lock);
	int32_t result = g_store.force_idr(sensor, stream, g_store.user_data);
	spin_rwlock_read_unlock(&g_store.setting_lock);
	return result;
}

// Unlike avsetting_force_idr, it checks the stream itself and ignores MJPEG streams and those
// beyond the applied count. The range check comes first because the type is read before the count
// is compared.
void avsetting_request_idr(int32_t stream)
{
	if (!g_store.open || !g_store.force_idr || stream < 0 || stream >= AVSETTING_MAX_STREAMS)
		return;
	spin_rwlock_read_lock(&g_store.setting_lock);
	const video_sensor_setting &s = g_store.applied.sensors[0];
	int32_t type = s.streams[stream].encode_type;
	if (stream < s.stream_count && (type == AVSETTING_ENC_H264 || type == AVSETTING_ENC_H265))
		g_store.force_idr(0, stream, g_store.user_data);
	spin_rwlock_read_unlock(&g_store.setting_lock);
}

const avcenter_store_ops amba_video_setting_store_ops = {
	.open = avsetting_open,
	.close = avsetting_close,
	.read_lock = avsetting_read_lock,
	.read_unlock = avsetting_read_unlock,
	.write_lock = avsetting_write_lock,
	.write_unlock = avsetting_write_unlock,
	.force_idr = avsetting_force_idr,
	.request_idr = avsetting_request_idr,
};

/* ---- the day/night switch's view of the store ---- */

namespace {

int32_t daynight_store_is_open() { return g_store.open ? 1 : 0; }
int32_t daynight_store_is_updating() { return g_store.updating_setting_flag.load(); }

void daynight_store_lock_applied(video_setting *copy)
{
	*copy = g_store.applied;
	g_store.callback_mutex.lock();
}

// Must run on the thread that took the lock, as std::mutex requires, and once for each
// lock_applied call. Until then, an update waits before its phase 0 callbacks.
void daynight_store_unlock() { g_store.callback_mutex.unlock(); }

} // namespace

const daynight_store_ops amba_video_setting_daynight_ops = {
	.is_open = daynight_store_is_open,
	.is_updating = daynight_store_is_updating,
	.lock_applied = daynight_store_lock_applied,
	.unlock_listeners = daynight_store_unlock,
};
