/*
 * image_process_center.cpp - data sources, analyses and their buffers.
 *
 * Sections: records; buffers and pools; the data thread; the analysis job
 * handler; registration; state requests; commands and data; rectangles.
 *
 * Locks: the centre mutex serialises registration, state requests and
 * close (a state request holds it while it waits for the worker). The map
 * lock guards the two maps only; posts and data calls hold it shared while
 * they use a record, so close (exclusive) cannot free one under them. Each
 * pool has a spin flag held only for list work and short copies.
 */
#include "component/events/image_process_center.h"

#include "common_functions/common_log.h"
#include "common_functions/job_queue.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

/* ---- records ---- */

/* Header and data in one allocation. A negative length marks a failed
 * fetch, which the analyses report and skip. */
struct imgp_data_buffer {
	// Payload bytes behind the header, not counting the header itself.
	uint32_t capacity;
	int32_t length;
	// Analyses now working on this buffer. It changes only under the pool's spin flag once the
	// buffer is queued, and pool_queue never retires a buffer while it is above 0.
	std::atomic<int32_t> readers;
	int64_t timestamp;

	// The payload starts directly behind the header, so this holds only for memory laid out by
	// buffer_alloc.
	uint8_t *data() { return reinterpret_cast<uint8_t *>(this + 1); }
};

// Reading does not consume: the front buffer stays queued until pool_queue pushes it out, so
// several analyses can work on the same data. With max_queued 1 the front is normally also the
// newest.
struct imgp_buffer_pool {
	std::atomic_flag spin = ATOMIC_FLAG_INIT;
	std::deque<imgp_data_buffer *> queue; /* oldest first */
	imgp_data_buffer *spare = nullptr;    /* at most one kept for reuse */
	int32_t max_queued = 1;
};

struct imgp_analysis;

// One source per data id. Its buffers come either from its own thread calling get_data or from
// imgp_push_data, and both ways end in pool_queue and post_new_data.
struct imgp_data_source {
	std::atomic<int32_t> state{IMGP_STATE_STOPPED};
	int32_t data_id = 0;
	// Default pause between two fetches; get_data receives a copy and may change it for that
	// round.
	std::atomic<int32_t> interval_us{0};
	int32_t fixed_size = 0;
	// Stays set until the next source_pause consumes it, so a wake that arrives during a fetch is
	// not lost.
	bool wake = false; /* under mutex */
	std::mutex mutex;
	std::condition_variable cond; /* steady clock: the timed pause */
	imgp_data_size_cb get_size = nullptr;
	imgp_get_data_cb get_data = nullptr;
	imgp_buffer_pool pool;
	std::vector<imgp_analysis *> analyses; /* registration order; appended under the centre mutex */
	std::mutex analyses_lock;              /* the thread reads the list while registration appends */
	std::thread thread;
};

// Each analysis has its own job queue, and its callbacks for data and commands run from that
// queue's handler.
struct imgp_analysis {
	std::atomic<int32_t> state{IMGP_STATE_STOPPED};
	int32_t analysis_id = 0;
	imgp_data_source *source = nullptr;
	// Delay after which the last data is analysed again; 0 switches the repeat off.
	int32_t period_ms = 0;
	imgp_analysis_cb analysis = nullptr;
	imgp_event_cb event = nullptr;
	void *user = nullptr;
	job_queue *queue = nullptr;
};

struct imgp_centre {
	std::mutex mutex; /* registration, state requests, close */
	std::shared_mutex map_lock;
	bool exists = false;
	std::map<int32_t, imgp_data_source *> sources;
	std::map<int32_t, imgp_analysis *> analyses;
};

imgp_centre g_centre;

constexpr auto poll_step = std::chrono::milliseconds(10);
constexpr int state_wait_polls = 500; /* 5 s */
constexpr int size_error_reports = 5;

// Never returns null: it sleeps 10 ms and tries again until memory is available, so callers need
// no failure path.
template <typename T> T *alloc_retry()
{
	for (;;) {
		if (T *p = new (std::nothrow) T())
			return p;
		usleep(10 * 1000);
	}
}

/* ---- buffers and pools ---- */

class spin_guard {
public:
	explicit spin_guard(std::atomic_flag &f) : f_(f)
	{
		while (f_.test_and_set(std::memory_order_acquire))
			std::this_thread::yield();
	}
	~spin_guard() { f_.clear(std::memory_order_release); }
	spin_guard(const spin_guard &) = delete;
	spin_guard &operator=(const spin_guard &) = delete;

private:
	std::atomic_flag &f_;
};

// Reserves header and payload together and constructs only the header; the payload stays
// uninitialised. Like alloc_retry it waits for memory, so it must not be called with a spin flag
// held.
imgp_data_buffer *buffer_alloc(uint32_t size)
{
	void *mem;
	while (!(mem = ::operator new(sizeof(imgp_data_buffer) + size, std::nothrow)))
		usleep(10 * 1000);
	auto *b = new (mem) imgp_data_buffer{};
	b->capacity = size;
	return b;
}

// The memory came from a plain operator new with placement construction, so the destructor and the
// release are separate steps. Null is accepted because a pool may have no spare.
void buffer_free(imgp_data_buffer *b)
{
	if (!b)
		return;
	b->~imgp_data_buffer();
	::operator delete(b);
}

/* The spare when it is large enough, else a new buffer. */
imgp_data_buffer *buffer_take(imgp_buffer_pool &pool, uint32_t size)
{
	imgp_data_buffer *b = nullptr;
	{
		spin_guard g(pool.spin);
		// Taking the spare out under the flag makes this caller its sole owner; freeing and
		// allocating then happen without the flag.
		std::swap(b, pool.spare);
	}
	// A spare of 1000 bytes cannot serve a request for 1500, so it is freed and a buffer of 1500
	// takes its place.
	if (b && b->capacity < size) {
		buffer_free(b);
		b = nullptr;
	}
	if (!b)
		b = buffer_alloc(size);
	// A reused spare still carries the values of its last use.
	b->length = 0;
	b->readers.store(0);
	b->timestamp = 0;
	return b;
}

/* Hands a buffer back: it becomes the spare, or is freed. */
void buffer_give_back(imgp_buffer_pool &pool, imgp_data_buffer *b)
{
	{
		spin_guard g(pool.spin);
		if (!pool.spare) {
			pool.spare = b;
			return;
		}
	}
	buffer_free(b);
}

/* Appends, then drops the oldest unread buffers beyond the limit. */
void pool_queue(imgp_buffer_pool &pool, imgp_data_buffer *b)
{
	// Collected here and freed after the flag is released, to keep the spinning time short.
	std::vector<imgp_data_buffer *> drop;
	{
		spin_guard g(pool.spin);
		pool.queue.push_back(b);
		// With a limit of 1 and A queued, adding B retires A. If A is being read, both stay, and
		// adding C later retires A and B together once they are unread.
		while (static_cast<int32_t>(pool.queue.size()) > pool.max_queued) {
			imgp_data_buffer *old = pool.queue.front();
			// An analysis holds a bare pointer to this buffer. Stopping here instead of skipping
			// it keeps the queue in order, at the price of exceeding the limit for a while.
			if (old->readers.load() != 0)
				break;
			pool.queue.pop_front();
			if (!pool.spare)
				pool.spare = old;
			else
				drop.push_back(old);
		}
	}
	for (imgp_data_buffer *d : drop)
		buffer_free(d);
}

// Takes no flag, so the source's thread and all analysis queues must have ended before the call.
void pool_free(imgp_buffer_pool &pool)
{
	for (imgp_data_buffer *b : pool.queue)
		buffer_free(b);
	pool.queue.clear();
	buffer_free(pool.spare);
	pool.spare = nullptr;
}

void post_new_data(imgp_data_source *src, int32_t result)
{
	// Works on a copy so that analyses_lock is not held while jobs are added.
	std::vector<imgp_analysis *> list;
	{
		std::lock_guard lk(src->analyses_lock);
		list = src->analyses;
	}
	for (imgp_analysis *a : list)
		jobq_add_job(a->queue, 3, IMGP_CMD_NEW_DATA, result, result, 0, 1);
}

/* ---- the data thread ---- */

/* Worker side of a state request: 3 -> 4, 1 -> 2. */
int32_t take_state(std::atomic<int32_t> &state)
{
	// The exchange matters: a plain store could overwrite a newer request, or the removed state
	// set by imgp_close, and the data thread would then never end.
	int32_t s = state.load();
	if (s == IMGP_STATE_START_REQ && state.compare_exchange_strong(s, IMGP_STATE_RUNNING))
		return IMGP_STATE_RUNNING;
	if (s == IMGP_STATE_STOP_REQ && state.compare_exchange_strong(s, IMGP_STATE_STOPPED))
		return IMGP_STATE_STOPPED;
	return state.load();
}

void source_pause(imgp_data_source *src, int32_t pause_us)
{
	std::unique_lock lk(src->mutex);
	// The predicate covers both early ends: a wake, and removal by imgp_close. A pause of 0 or
	// less does not wait at all but still consumes a pending wake.
	if (pause_us > 0 && !src->wake)
		src->cond.wait_for(lk, std::chrono::microseconds(pause_us),
				   [src] { return src->wake || src->state.load() == IMGP_STATE_REMOVED; });
	src->wake = false;
}

void imgp_get_data_thread(imgp_data_source *src)
{
	pthread_setname_np(pthread_self(), "imgp_get_data");
	CAMD_LOG(CLOG_DEBUG, "IMGCenter: Create thread, pid:%4lu", static_cast<unsigned long>(gettid()));
	int32_t size_errors = 0;
	// Only removal ends the thread; a stopped source keeps it idling in 10 ms steps until the next
	// start request.
	while (src->state.load() != IMGP_STATE_REMOVED) {
		if (take_state(src->state) != IMGP_STATE_RUNNING) {
			std::this_thread::sleep_for(poll_step);
			continue;
		}
		// Asked anew every round, so the data size may change while running; without the callback
		// the fixed size applies.
		int32_t size = src->get_size ? src->get_size(src->data_id) : src->fixed_size;
		if (size <= 0) {
			if (size_errors++ < size_error_reports)
				CAMD_LOG(CLOG_ERROR, "IMGCenter: get data size invalid, data type:%d", src->data_id);
			std::this_thread::sleep_for(poll_step);
			continue;
		}
		imgp_data_buffer *b = buffer_take(src->pool, static_cast<uint32_t>(size));
		// Reloaded each round, so a pause changed by get_data lasts for one round while
		// imgp_set_data_interval has a lasting effect.
		int32_t pause_us = src->interval_us.load();
		int64_t ts = 0;
		// A positive result is the number of bytes, 0 means nothing to deliver, and a negative one
		// names the size needed: -5000 asks for a buffer of 5000 bytes.
		int32_t r = src->get_data(src->data_id, b->data(), static_cast<int32_t>(b->capacity), &ts, &pause_us);
		if (r < 0) {
			// Widened before negating, because the smallest int32_t has no positive counterpart in
			// 32 bits.
			const uint32_t need = static_cast<uint32_t>(-static_cast<int64_t>(r));
			if (b->capacity >= need) {
				buffer_give_back(src->pool, b);
				continue;
			}
			buffer_give_back(src->pool, b);
			b = buffer_take(src->pool, need);
			// Only one retry with the larger buffer; the result may again be negative.
			r = src->get_data(src->data_id, b->data(), static_cast<int32_t>(b->capacity), &ts, &pause_us);
		}
		if (r == 0) {
			buffer_give_back(src->pool, b);
		} else {
			// A result still negative after the retry is queued as well; that is how a failed
			// fetch reaches run_new_data.
			b->length = r;
			b->timestamp = ts;
			pool_queue(src->pool, b);
			post_new_data(src, r);
			// Data was queued, so a later run of invalid sizes is logged again, up to the limit.
			size_errors = 0;
		}
		source_pause(src, pause_us);
	}
}

/* ---- the analysis job handler ---- */

int32_t run_new_data(imgp_analysis *a)
{
	imgp_data_source *src = a->source;
	imgp_data_buffer *b = nullptr;
	{
		spin_guard g(src->pool.spin);
		if (!src->pool.queue.empty()) {
			// The front is only borrowed. Raising the reader count in the same locked step as the
			// lookup leaves no gap in which pool_queue could retire it.
			b = src->pool.queue.front();
			b->readers.fetch_add(1);
		}
	}
	int32_t result;
	// The queue can be empty, for example when nothing has been queued yet; this counts as a
	// failed fetch.
	if (!b || b->length <= 0) {
		CAMD_LOG(CLOG_ERROR, "IMGCenter: Get data fail, data type:%d, ret:%d", src->data_id, b ? b->length : 0);
		result = -1;
	} else {
		const int64_t ts = b->timestamp;
		result = a->analysis(IMGP_CMD_NEW_DATA, src->data_id, b->data(), b->length, 0, &ts, a->user);
		// The event callback runs only after an analysis that returned 0, and its result then
		// becomes the job's result.
		if (result == 0)
			result = a->event(IMGP_CMD_NEW_DATA, a->user);
	}
	// Dropping the count frees nothing; the buffer goes when a later pool_queue finds it unread
	// and over the limit.
	if (b) {
		spin_guard g(src->pool.spin);
		b->readers.fetch_sub(1);
	}
	return result;
}

int32_t imgp_analysis_job_handler(int32_t command, int64_t param1, int64_t param2, void *user)
{
	auto *a = static_cast<imgp_analysis *>(user);
	// The state is taken before the command is looked at, so any job moves a pending start or stop
	// request on. While not running, jobs end here without reaching a callback.
	if (take_state(a->state) != IMGP_STATE_RUNNING || command > IMGP_CMD_LAST_PASSED)
		return 0;
	if (command == IMGP_CMD_NEW_DATA) {
		int32_t r = run_new_data(a);
		/* Keeps the analysis running on the newest buffer when the
		 * source goes quiet; replaced as long as data arrives. */
		if (a->period_ms != 0) {
			// The repeat is the job added with 0, 0, whereas post_new_data passes a non-zero
			// result in both parameters. Removing the old repeat first leaves at most one pending
			// and restarts its delay with each run.
			jobq_remove_job(a->queue, IMGP_CMD_NEW_DATA, 0, 0);
			jobq_add_delay_job(a->queue, a->period_ms, 3, IMGP_CMD_NEW_DATA, 0, 0, 1);
		}
		return r;
	}
	// Commands carry no buffer: param1 and param2 take the places that hold length and 0 for new
	// data.
	int32_t r = a->analysis(command, a->source->data_id, nullptr, param1, param2, nullptr, a->user);
	if (r != 0)
		return r;
	return a->event(command, a->user);
}

/* ---- lookups (map lock held by the caller) ---- */

imgp_data_source *find_source(int32_t id)
{
	// The pointer stays valid only while the map lock or the centre mutex is held, since
	// imgp_close frees the records.
	auto it = g_centre.sources.find(id);
	return it == g_centre.sources.end() ? nullptr : it->second;
}

imgp_analysis *find_analysis(int32_t id)
{
	auto it = g_centre.analyses.find(id);
	return it == g_centre.analyses.end() ? nullptr : it->second;
}

/* Writes a request and polls until the worker took it or 5 s passed. */
void request_state(std::atomic<int32_t> &state, int32_t enable)
{
	// The caller holds the centre mutex, so requests cannot overlap. After a timeout the request
	// stays in place and the worker may still take it later; the caller is not told.
	const int32_t want = enable ? IMGP_STATE_RUNNING : IMGP_STATE_STOPPED;
	if (state.load() == want)
		return;
	state.store(enable ? IMGP_STATE_START_REQ : IMGP_STATE_STOP_REQ);
	for (int i = 0; i < state_wait_polls && state.load() != want; i++)
		std::this_thread::sleep_for(poll_step);
}

void wake_source(imgp_data_source *src)
{
	{
		std::lock_guard lk(src->mutex);
		// Set under the mutex so that the change cannot fall between the thread's check of the
		// predicate and its going to sleep.
		src->wake = true;
	}
	src->cond.notify_all();
}

} // namespace

/* ================================ create / close ================================ */

void imgp_init()
{
	// Lock order is the centre mutex first, then the map lock, as in the other functions that take
	// both.
	std::lock_guard lk(g_centre.mutex);
	std::unique_lock ml(g_centre.map_lock);
	g_centre.exists = true;
}

void imgp_close()
{
	std::lock_guard lk(g_centre.mutex);
	std::map<int32_t, imgp_data_source *> sources;
	std::map<int32_t, imgp_analysis *> analyses;
	{
		// The exclusive lock waits for posts and data calls in progress; with the maps emptied,
		// later calls find no record.
		std::unique_lock ml(g_centre.map_lock);
		if (!g_centre.exists)
			return;
		g_centre.exists = false;
		sources.swap(g_centre.sources);
		analyses.swap(g_centre.analyses);
	}
	// Data threads go first, because they post into the analysis queues that are destroyed next.
	// The state is set before the wake so that the pause sees it.
	for (auto &[id, src] : sources) {
		src->state.store(IMGP_STATE_REMOVED);
		wake_source(src);
		if (src->thread.joinable())
			src->thread.join();
	}
	// The job handlers read their source's pool, so the queues must be gone before the sources are
	// freed below.
	for (auto &[id, a] : analyses) {
		a->state.store(IMGP_STATE_REMOVED);
		jobq_destroy(a->queue);
		delete a;
	}
	for (auto &[id, src] : sources) {
		pool_free(src->pool);
		delete src;
	}
}

/* ================================ registration ================================ */

int32_t imgp_register_data(int32_t data_id, int32_t max_queued, int32_t thread, int32_t interval_ms,
			   imgp_get_data_cb get_data, imgp_data_size_cb get_size, int32_t fixed_size)
{
	std::lock_guard lk(g_centre.mutex);
	if (!g_centre.exists)
		return -1;
	// A positive fixed size is required even when get_size is given.
	if (!get_data || fixed_size <= 0) {
		CAMD_LOG(CLOG_ERROR, "IMGCenter: input parameter invalid, data type:%d", data_id);
		return -1;
	}
	{
		std::shared_lock ml(g_centre.map_lock);
		// Registering a known id again succeeds but changes nothing: the first callbacks and sizes
		// stay in force.
		if (find_source(data_id))
			return 0;
	}
	auto *src = alloc_retry<imgp_data_source>();
	src->data_id = data_id;
	src->interval_us.store(interval_ms * 1000);
	src->fixed_size = fixed_size;
	src->get_size = get_size;
	src->get_data = get_data;
	src->pool.max_queued = std::max(1, max_queued);
	{
		std::unique_lock ml(g_centre.map_lock);
		// The source starts out stopped, so its thread only idles until imgp_enable_data.
		g_centre.sources[data_id] = src;
	}
	// Without a thread nothing calls get_data, and data arrives through imgp_push_data alone.
	if (thread) {
		for (;;) {
			// std::thread throws when the system cannot start another thread; the registration
			// waits until it can.
			try {
				src->thread = std::thread(imgp_get_data_thread, src);
				break;
			} catch (const std::system_error &) {
				usleep(10 * 1000);
			}
		}
	}
	return 0;
}

int32_t imgp_register_analysis(int32_t analysis_id, int32_t data_id, int32_t period_ms, imgp_analysis_cb analysis,
			       imgp_event_cb event, void *user)
{
	std::lock_guard lk(g_centre.mutex);
	if (!g_centre.exists)
		return -1;
	imgp_data_source *src;
	{
		std::shared_lock ml(g_centre.map_lock);
		src = find_source(data_id);
		if (!analysis || !event || !src) {
			CAMD_LOG(CLOG_ERROR, "IMGCenter: input parameter invalid, data type:%d, analysis type: %d",
				 data_id, analysis_id);
			return -1;
		}
		// Unlike a source, an analysis registered twice is an error, and the first one stays as it
		// was.
		if (find_analysis(analysis_id)) {
			CAMD_LOG(CLOG_ERROR, "IMGCenter: registered already, data type:%d, analysis type: %d", data_id,
				 analysis_id);
			return -1;
		}
	}
	auto *a = alloc_retry<imgp_analysis>();
	a->analysis_id = analysis_id;
	a->source = src;
	a->period_ms = period_ms;
	a->analysis = analysis;
	a->event = event;
	a->user = user;
	// The queue exists before the record enters the map or the source's list, so whoever finds the
	// analysis can post to it at once.
	while (!(a->queue = jobq_create_with_name(3, imgp_analysis_job_handler, a, "imgp_analysis")))
		usleep(10 * 1000);
	{
		std::unique_lock ml(g_centre.map_lock);
		g_centre.analyses[analysis_id] = a;
	}
	std::lock_guard al(src->analyses_lock);
	src->analyses.push_back(a);
	return 0;
}

/* ================================ state ================================ */

int32_t imgp_enable_data(int32_t data_id, int32_t enable)
{
	std::lock_guard lk(g_centre.mutex);
	std::vector<imgp_data_source *> list;
	{
		std::shared_lock ml(g_centre.map_lock);
		if (!g_centre.exists)
			return -1;
		// An id of -1 addresses every registered source.
		if (data_id == -1) {
			for (auto &[id, src] : g_centre.sources)
				list.push_back(src);
		} else if (imgp_data_source *src = find_source(data_id)) {
			list.push_back(src);
		} else {
			return -1;
		}
	}
	/* Records live until close, which this mutex keeps out. */
	for (imgp_data_source *src : list)
		request_state(src->state, enable);
	// 0 says that the source was found, not that its worker took the request in time.
	return 0;
}

int32_t imgp_enable_analysis(int32_t analysis_id, int32_t enable)
{
	std::lock_guard lk(g_centre.mutex);
	std::vector<imgp_analysis *> list;
	{
		std::shared_lock ml(g_centre.map_lock);
		if (!g_centre.exists)
			return -1;
		if (analysis_id == -1) {
			for (auto &[id, a] : g_centre.analyses)
				list.push_back(a);
		} else if (imgp_analysis *a = find_analysis(analysis_id)) {
			list.push_back(a);
		} else {
			return -1;
		}
	}
	for (imgp_analysis *a : list) {
		const int32_t want = enable ? IMGP_STATE_RUNNING : IMGP_STATE_STOPPED;
		if (a->state.load() == want)
			continue;
		// Stored before the wake job is added, so that the handler finds the request when that job
		// runs.
		a->state.store(enable ? IMGP_STATE_START_REQ : IMGP_STATE_STOP_REQ);
		if (analysis_id != -1) {
			// Drops waiting data jobs and the pending repeat, then adds a job whose purpose is to
			// make the handler call take_state; an idle queue would otherwise not notice the
			// request.
			jobq_remove_job(a->queue, IMGP_CMD_NEW_DATA, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
			jobq_add_job(a->queue, 1, IMGP_CMD_WAKE, 0, 0, 0, 0);
		}
		request_state(a->state, enable);
	}
	return 0;
}

int32_t imgp_is_data_running(int32_t data_id)
{
	std::shared_lock ml(g_centre.map_lock);
	imgp_data_source *src = g_centre.exists ? find_source(data_id) : nullptr;
	// A pending start or stop request counts as not running, as does an unknown id.
	return src && src->state.load() == IMGP_STATE_RUNNING ? 1 : 0;
}

int32_t imgp_is_analysis_running(int32_t analysis_id)
{
	std::shared_lock ml(g_centre.map_lock);
	imgp_analysis *a = g_centre.exists ? find_analysis(analysis_id) : nullptr;
	return a && a->state.load() == IMGP_STATE_RUNNING ? 1 : 0;
}

/* ================================ commands and data ================================ */

int32_t imgp_post_analysis_command(int32_t analysis_id, int32_t command, int64_t param1, int64_t param2,
				   int32_t wait)
{
	// Held until the job is added, so imgp_close cannot destroy the queue in between.
	std::shared_lock ml(g_centre.map_lock);
	imgp_analysis *a = g_centre.exists ? find_analysis(analysis_id) : nullptr;
	if (!a)
		return -1;
	return jobq_add_job(a->queue, 2, command, param1, param2, wait, 0);
}

int32_t imgp_post_analysis_command_delay(int32_t analysis_id, int32_t command, int64_t delay_ms, int64_t param1,
					 int64_t param2)
{
	std::shared_lock ml(g_centre.map_lock);
	imgp_analysis *a = g_centre.exists ? find_analysis(analysis_id) : nullptr;
	if (!a)
		return -1;
	return jobq_add_delay_job(a->queue, delay_ms, 2, command, param1, param2, 0);
}

int32_t imgp_queue_get_data(int32_t data_id, int32_t, uint8_t *buf, int32_t size, int64_t *timestamp)
{
	std::shared_lock ml(g_centre.map_lock);
	imgp_data_source *src = g_centre.exists ? find_source(data_id) : nullptr;
	if (!src || !buf)
		return -1;
	// The copy is made under the flag, so the buffer cannot be retired meanwhile and needs no
	// reader count. It stays queued: a second call may return the same data.
	spin_guard g(src->pool.spin);
	if (src->pool.queue.empty())
		return -1;
	imgp_data_buffer *b = src->pool.queue.front();
	// A failed fetch or a buffer too small gives -1 and copies nothing: 4000 bytes of room for
	// 5000 bytes of data is refused, not cut short.
	if (b->length < 0 || size < b->length) {
		CAMD_LOG(CLOG_ERROR, "Can't get data, data size:%d, buf size:%d/%u", b->length, size, b->capacity);
		return -1;
	}
	memcpy(buf, b->data(), static_cast<size_t>(b->length));
	if (timestamp)
		*timestamp = b->timestamp;
	return b->length;
}

int32_t imgp_push_data(int32_t data_id, const uint8_t *data, int32_t length, int64_t timestamp)
{
	std::shared_lock ml(g_centre.map_lock);
	imgp_data_source *src = g_centre.exists ? find_source(data_id) : nullptr;
	if (!src || !data || length <= 0)
		return -1;
	// Filled while only this call knows the buffer; pool_queue makes it visible. The data is
	// copied, so the caller keeps its own memory.
	imgp_data_buffer *b = buffer_take(src->pool, static_cast<uint32_t>(length));
	memcpy(b->data(), data, static_cast<size_t>(length));
	b->length = length;
	b->timestamp = timestamp;
	pool_queue(src->pool, b);
	post_new_data(src, length);
	return 0;
}

int32_t imgp_wake_data(int32_t data_id)
{
	std::shared_lock ml(g_centre.map_lock);
	imgp_data_source *src = g_centre.exists ? find_source(data_id) : nullptr;
	if (!src)
		return -1;
	// Ends a pause in progress, or makes the next one end at once.
	wake_source(src);
	return 0;
}

int32_t imgp_set_data_interval(int32_t data_id, int32_t interval_ms)
{
	std::shared_lock ml(g_centre.map_lock);
	imgp_data_source *src = g_centre.exists ? find_source(data_id) : nullptr;
	if (!src)
		return -1;
	// A pause already running keeps its old length; the new interval counts from the next fetch.
	src->interval_us.store(interval_ms * 1000);
	return 0;
}

/* ================================ rectangles ================================ */

void rect_convert_by_mirror_flip(int32_t frame_width, int32_t frame_height, imgp_rect *rect, int32_t orientation)
{
	// Orientations outside 2 to 7 leave the rectangle unchanged.
	if (!rect || orientation < 2 || orientation > 7)
		return;
	// Clears the lowest bit, which only selects the axis swap: 2 and 3 mirror both axes, 4 and 5
	// only x, 6 and 7 only y.
	const int32_t base = orientation & ~1;
	// The right edge becomes the new left edge: in a frame 1920 wide, x 100 with width 200 gives
	// 1920 - 100 - 200 = 1620.
	if (base == 2 || base == 4)
		rect->x = frame_width - rect->x - rect->width;
	if (base == 2 || base == 6)
		rect->y = frame_height - rect->y - rect->height;
	// The swap comes after mirroring, so the frame size is that of the unswapped picture.
	// Orientation 5 turns x 100, y 50, 200 by 100 in that frame into x 50, y 1620, 100 by 200.
	if (orientation & 1) {
		imgp_rect r = *rect;
		*rect = {r.y, r.x, r.height, r.width};
	}
}
