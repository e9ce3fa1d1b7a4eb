/*
 * recording.cpp - the recorder's core: the targets' life, the service and
 * settings jobs, the frame intake, the job dispatch and the public calls.
 * The files are the writer's (record_writer.cpp), the storage the upkeep's
 * (record_storage.cpp); record_target.h maps the parts.
 */
#include "camd/recording.h"

#include "camd/record_storage.h"
#include "camd/record_target.h"
#include "camd/record_writer.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/job_queue.h"
#include "common_functions/queue.h"
#include "component/media/av_stream_center.h"
#include "component/events/event_manager.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

using namespace recorder;

namespace {

constexpr int32_t kFrameQueueCapacity = 1760;
constexpr int32_t kJobQueueMax = 10;
/* The first frame of a full wall-clock minute marks it; frames of the same
 * minute's first second are not marks again. */
constexpr int64_t kMinuteMarkGap = 50 * kSecond - 1;

// Held through the whole of record_init and record_close, so that two callers can't build or tear
// down the recorder at the same time. The other public calls don't take it; they are held off by
// the count that record_close waits on.
std::mutex g_life;

/* Runs a job of the target: inline on its worker, else posted and waited. */
int32_t run_job(record_info *info, int32_t type, int64_t p1 = 0, int64_t p2 = 0, int32_t priority = 1);

/* "on for any value other than 0 and -1"; a missing key reads -1. */
int32_t read_flag(const char *key)
{
	int32_t v = nvramc_get_int_by_key(nvram(), key);
	return (v != 0 && v != -1) ? 1 : 0;
}

// A missing key, an empty text and a negative number give 0. atoi stops at the first character
// that is no digit, so "5s" reads 5 and "abc" reads 0.
int32_t read_number(const char *key)
{
	char text[32] = "";
	if (nvramc_get_data_by_key(nvram(), key, text, sizeof text, nullptr, nullptr) != 0 || !text[0])
		return 0;
	int32_t v = atoi(text);
	return v < 0 ? 0 : v;
}

/* ================================ frame intake ================================ */

void intake(record_context *ctx, int32_t stream, int32_t type, int32_t key, int64_t time_us, const uint8_t *data,
	    int32_t length)
{
	/* Time of the first frame of each full wall-clock minute. */
	if (plat_wall_time() % 60 == 0) {
		int64_t last = ctx->last_minute_frame_us.load(std::memory_order_relaxed);
		// The wall clock says that a minute has begun, but the mark stored is the frame's own
		// time, which writer_update_job compares with a file's planned end. With a mark at 100.0
		// s, a frame at 100.9 s is still in second 00 but too close to count; the next minute's
		// frame at 160.0 s is 60 s on and replaces it.
		if (last == 0 || time_us - last > kMinuteMarkGap)
			ctx->last_minute_frame_us.store(time_us, std::memory_order_relaxed);
	}
	// Decided before the copy is made, so a frame that neither target takes costs no allocation
	// and no lock.
	bool wants[2] = {false, false};
	for (int32_t t = 0; t < 2; ++t) {
		record_info *info = ctx->targets[t];
		if (!info)
			continue;
		// Audio goes to both targets whatever stream they record; video only to a target set to
		// this very stream.
		wants[t] = type == AV_MEDIA_AAC || (info->sensor_id.load(std::memory_order_relaxed) == 0 &&
					 info->stream_id.load(std::memory_order_relaxed) == stream);
	}
	if (!wants[0] && !wants[1])
		return;
	// The data is copied once, and both targets' queues then share that one element.
	queue_element *element = queue_element_new(length);
	memcpy(queue_element_get_data(element), data, static_cast<size_t>(length));
	int32_t attempts = 0;
	// The lock is tried rather than waited for, so the thread delivering frames is held up for a
	// limited time. Of 1000 tries the odd ones sleep 100 us, 500 sleeps or at least 50 ms, after
	// which this frame is dropped with an error logged.
	while (!ctx->insert_lock.try_lock()) {
		++attempts;
		if (attempts >= 1000) {
			CAMD_LOG(CLOG_ERROR,
				 "Record: xxx locking fail for insert frame data to recording buffer, sensor:%d stream ID:%d\n",
				 0, stream);
			queue_close_element(element);
			return;
		}
		if (attempts % 2 == 1)
			usleep(100);
	}
	bool first = true;
	for (int32_t t = 0; t < 2; ++t) {
		/* Re-read under the lock: job 8 may have switched the stream. */
		record_info *info = ctx->targets[t];
		if (!info || !wants[t])
			continue;
		// job_set_stream changes the stream and empties the queue under this same lock. Without
		// this second test a frame of the old stream, chosen before the switch, would land in the
		// queue just emptied for the new one.
		if (type != AV_MEDIA_AAC && info->stream_id.load(std::memory_order_relaxed) != stream)
			continue;
		/* The first push stamps the shared record's values, the others add
		 * a reference to it. */
		if (first)
			queue_push_element(info->frames, element, time_us, type, key, 1);
		else
			queue_push_element_ref(info->frames, element, 1);
		// Cleared only after a real push. When target 0 is skipped, target 1 still gets the full
		// push that stamps time, type and key.
		first = false;
	}
	ctx->insert_lock.unlock();
	// Lets go of the intake's own hold on the element. It is needed on the normal way out too,
	// also when the second look under the lock skipped both targets.
	queue_close_element(element);
}

/* ================================ jobs ================================ */

int32_t job_set_stream(record_info *info, int32_t stream, bool save)
{
	// The open file was created with the old stream's size, codec and parameter sets, so it has to
	// end before any of these change.
	writer_stop(info);
	record_context *ctx = g_record.load();
	// Keeps the intake out until the new stream is set and the queue is empty; the two must appear
	// to it as one step.
	if (ctx)
		ctx->insert_lock.lock();
	info->sensor_id = 0;
	info->stream_id = stream;
	info->encode_type = avsetting_get_encode_type(0, stream);
	// With this at 0 writer_minute_check opens the next continuous file without waiting for the
	// minute's end, named from the actual second and reaching back by the pre-record time.
	info->continuous_running = 0;
	queue_clean_all_element(info->frames);
	if (ctx)
		ctx->insert_lock.unlock();
	CAMD_LOG(CLOG_INFO, "Record: type:%d, update recording stream ID, Sensor ID:%d, Stream ID:%d, type: %d\n",
		 info->type, 0, stream, info->encode_type.load());
	if (save) {
		char key[32];
		snprintf(key, sizeof key, "%s.profile", prefix_of(info));
		if (nvramc_set_int_by_key(nvram(), key, stream) != 0)
			CAMD_LOG(CLOG_WARN, "Rec: job_set_stream_id %s=%d failed!\n", key, stream);
	}
	return 0;
}

// Reads the target's settings again and applies them. With keep at 0 (service start) the stream is
// set up anew in any case; otherwise the open file and the queue are left alone unless the profile
// or its codec changed, or continuous recording was switched off.
int32_t job_reload(record_info *info, int64_t keep)
{
	const int32_t old_sensor = info->sensor_id.load(), old_stream = info->stream_id.load();
	const int32_t old_type = info->encode_type.load(), old_continuous = info->continuous.load();
	const char *p = prefix_of(info);
	char key[32];
	snprintf(key, sizeof key, "%s.continuous", p);
	const int32_t continuous = read_flag(key);
	// The file is closed before the new value is stored, because writer_stop takes the recording's
	// kind from info->continuous. Stored first, a continuous file would be indexed and reported as
	// an event.
	if (old_continuous == 1 && continuous == 0)
		writer_stop(info);
	snprintf(key, sizeof key, "%s.record", p);
	int32_t enable = read_flag(key);
	snprintf(key, sizeof key, "%s.osd", p);
	info->osd = read_flag(key);
	info->continuous = continuous;
	snprintf(key, sizeof key, "%s.prerecode", p);
	info->prerecord = read_number(key);
	snprintf(key, sizeof key, "%s.profile", p);
	int32_t profile = read_number(key);
	if (info->type == RECORD_TARGET_SAMBA) {
		storage_reload_share_settings();
	}
	// Streams run from 0 to 3. A stored profile of 4, say, switches recording off in memory and
	// leaves 3 as a valid stream for the calls below; neither value is written back to nvram here.
	if (profile > 3) {
		enable = 0;
		profile = 3;
	}
	// Going to 0 doesn't close an open file by itself. If the stream setup below doesn't end it,
	// the next frame job does: it skips its loop and stops the file.
	info->enable = enable;
	const int32_t type = avsetting_get_encode_type(0, profile);
	if (continuous != old_continuous)
		info->continuous_running = 0;
	// The codec is compared as well as the profile: the same stream can change between H.264 and
	// H.265, and then neither the open file nor the queued frames fit any more.
	if (keep == 0 || profile != old_stream || type != old_type || old_sensor != 0) {
		info->continuous_running = 0;
		// On the worker the steps run directly and without saving, as the profile has just been
		// read from nvram. From another thread they have to be posted, since the file and the
		// writer's state belong to the worker.
		if (on_worker(info))
			job_set_stream(info, profile, false);
		else
			jobq_add_job(info->jobs, 2, JOB_SET_STREAM, profile, 0, 1, 0);
	}
	post_regular_check(info);
	CAMD_LOG(CLOG_DEBUG,
		 "Record: type:%d, reload NVRAM, enable:%d, prerecord:%d, continue:%d, osd:%d, sensor:%d, stream id:%d, "
		 "type:%d\n",
		 info->type, info->enable.load(), info->prerecord.load(), info->continuous.load(), info->osd.load(),
		 info->sensor_id.load(), info->stream_id.load(), info->encode_type.load());
	return 0;
}


/* Job 1's steps on one target (run on that target's own worker). */
int32_t service_steps(record_info *info, int64_t status)
{
	storage_check_mount(info);
	// A pending check is taken out first. When the service starts, job_reload posts a fresh one;
	// when it stops, none is left waiting.
	jobq_remove_job(info->jobs, JOB_REGULAR_CHECK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	if (status) {
		job_reload(info, 0);
		// With p1 set this job posts itself again after each run, so one post keeps the queue
		// trimmed from here on.
		jobq_add_delay_job(info->jobs, 100, 3, JOB_ERASE_OLD, 1, 1, 0);
	} else {
		writer_stop(info);
	}
	info->next_check_time_us = now_us() + 100000;
	return 0;
}

int32_t job_service_status(record_info *info, int64_t status)
{
	record_context *ctx = g_record.load();
	if (!ctx)
		return -1;
	// Set before the steps run, because job_regular_check returns without posting itself again
	// while this is 0. The intake reads it too, to decide whether frames are taken at all.
	ctx->service_status = status ? 1 : 0;
	CAMD_LOG(CLOG_INFO, "Recoed: enable_service=%d\n", ctx->service_status.load());
	for (record_info *t : ctx->targets) {
		if (!t)
			continue;
		// This job already runs on info's worker, so its own steps are called directly. The other
		// target's are posted to that target's worker and waited for, which keeps each target's
		// state on one thread.
		if (t == info)
			service_steps(t, status);
		else
			jobq_add_job(t->jobs, 1, JOB_SERVICE_STEPS, status, 0, 1, 0);
	}
	return 0;
}

/* Job 5: the storage's retries, then the continuous recording's files. */
int32_t job_regular_check(record_info *info, int64_t repost)
{
	record_context *ctx = g_record.load();
	// With the service off the check ends without a repost, which breaks the chain; the reload at
	// the next service start begins it again.
	if (!ctx || ctx->service_status.load() == 0)
		return 0;
	// Comes before the writer's part, which opens a file only while mounting_status is 1.
	storage_retry_due(info);
	const int64_t delay = writer_minute_check(info);
	// A p1 of 0 makes a single pass. Otherwise the writer picks the pace: 1000 ms as a rule, 100
	// ms while it waits for a minute to end.
	if (repost)
		jobq_add_delay_job(info->jobs, delay, 2, JOB_REGULAR_CHECK, 1, 1, 1);
	return 0;
}

// Trims the frame queue from its old end, so that it holds the pre-record time plus some slack for
// a file that may open later. It uses the same clock as the frames' timestamps.
int32_t job_erase_old(record_info *info, int64_t repost)
{
	const bool writing = info->enable.load() && info->mounting_status.load() == 1 &&
			     (has_file_open(info) || info->continuous.load());
	// With a pre-record of 5 s, frames older than 10 s go while writing and those older than 5.5 s
	// otherwise. The wider margin leaves the frame job time to fetch frames it hasn't written yet.
	const int64_t window = writing ? (info->prerecord.load() + 5) * kSecond
				       : info->prerecord.load() * kSecond + 500000;
	const int64_t limit = now_us() - window;
	// Shortly after boot the clock can be smaller than the window: at 3 s with a window of 10 s
	// the limit is negative, and no frame can be old enough.
	if (limit >= 1) {
		for (;;) {
			int64_t t = 0;
			if (queue_peeking_element(info->frames, nullptr, nullptr, &t, nullptr, nullptr, nullptr, 0) != 0)
				break;
			// The first frame that is recent enough ends the scan, as those behind it were queued
			// later. It stays in the queue, so the peek has to be released by hand.
			if (t < 1 || t >= limit) {
				queue_release_peek(info->frames);
				break;
			}
			/* A pop ends our own peek and removes the head. */
			queue_pop(info->frames, nullptr, 0, nullptr, nullptr, nullptr, 0);
		}
	}
	if (repost)
		jobq_add_delay_job(info->jobs, writing ? 500 : 100, 2, JOB_ERASE_OLD, 1, 1, 1);
	return 0;
}

// Runs on the target's worker, or directly when run_job is called there. For the mount point jobs
// and an event start p1 carries a pointer owned by the caller, which is valid only because the
// caller waits for the result.
int32_t record_job_handler(int32_t type, int64_t p1, int64_t p2, void *user)
{
	auto *info = static_cast<record_info *>(user);
	if (!info)
		return RECORD_JOB_NOT_SERVED;
	switch (type) {
	case JOB_SET_ENABLE:
		return writer_set_enable(info, p1);
	case JOB_SERVICE_STATUS:
		return job_service_status(info, p1);
	case JOB_SERVICE_STEPS:
		return service_steps(info, p1);
	case JOB_RELOAD:
		return job_reload(info, p1);
	case JOB_SET_MOUNT_POINT:
		if (!p1)
			return RECORD_JOB_NOT_SERVED;
		set_mount_point(info, reinterpret_cast<const char *>(p1));
		return 0;
	case JOB_GET_MOUNT_POINT:
		if (!p1 || p2 <= 0)
			return RECORD_JOB_NOT_SERVED;
		mount_point_of(info, reinterpret_cast<char *>(p1), static_cast<size_t>(p2));
		return 0;
	case JOB_REGULAR_CHECK:
		return job_regular_check(info, p1);
	case JOB_START_RECORDING:
		return writer_start_job(info, p1, p2);
	case JOB_STOP_RECORDING:
		return writer_stop(info);
	case JOB_UPDATE_FILE:
		return writer_update_job(info);
	case JOB_SET_STREAM:
		if (p1 < 0 || p1 > 3 || p2 != 0)
			return RECORD_JOB_NOT_SERVED;
		// Reached through the job the choice is also saved in nvram, so it survives a reload.
		return job_set_stream(info, static_cast<int32_t>(p1), true);
	case JOB_CHECK_MOUNT:
		storage_check_job(info);
		return 0;
	case JOB_CONNECT_SHARE:
		return storage_connect_share(info);
	case JOB_ERASE_OLD:
		return job_erase_old(info, p1);
	case JOB_SPACE_CHECK:
		/* A storage the check gave up takes the open file with it. */
		if (!storage_space_job(info))
			writer_storage_lost(info);
		return 0;
	default:
		return RECORD_JOB_NOT_SERVED;
	}
}

int32_t run_job(record_info *info, int32_t type, int64_t p1, int64_t p2, int32_t priority)
{
	// A job posted from the worker and waited for there would never start, since the only thread
	// that could run it is the one waiting.
	if (on_worker(info))
		return record_job_handler(type, p1, p2, info);
	return jobq_add_job(info->jobs, priority, type, p1, p2, 1, 0);
}

/* ================================ status text ================================ */

int32_t status_string(int32_t type, const char *who, char *buffer, int32_t size)
{
	if (!buffer || size < 1) {
		CAMD_LOG(CLOG_ERROR, "%s failed! pout_buf or buf_len < 1.\n", who);
		return 0;
	}
	uint64_t total = 0, free_kb = 0;
	int32_t result = 0;
	{
		// The reference lives only in this inner block, so the recorder isn't held while the text
		// is made. With no recorder the text is still written, with total and free at 0.
		record_ref ref;
		record_info *info = ref.target(type);
		if (info) {
			run_job(info, JOB_CHECK_MOUNT);
			const int32_t error = info->error_flag.load(), st = info->mounting_status.load();
			// In other states the storage isn't measured; both sizes stay 0 and so does the
			// result.
			if (error || st == 1 || st == 2) {
				char mp[128];
				mount_point_of(info, mp, sizeof mp);
				uint64_t used = 0;
				if (mp[0] && storage_figures(mp, &free_kb, &used, &total)) {
					// Sizes here are in kB. A total of at most 168 on the card or 88 on the share
					// is shown as 0, yet the result is still 1 when the status is 1.
					if (total <= (type == RECORD_TARGET_SD ? 168u : 88u)) {
						total = free_kb = 0;
						result = st == 1 ? 1 : 0;
					} else if (error) {
						total = free_kb = 0;
					} else {
						result = 1;
					}
				} else {
					total = free_kb = 0;
				}
			}
		}
	}
	// The card uses triggers 10 and 11, the share 12 and 13; the first of a pair gives "status",
	// the second "state".
	const int32_t rec = type == RECORD_TARGET_SD ? 10 : 12;
	// Both sizes go from kB to MB and are rounded down: 2048 prints as 2, 1023 as 0. A buffer that
	// is too small cuts the text short, which the result doesn't show.
	snprintf(buffer, static_cast<size_t>(size), "%s=%d\r\n%s=%d\r\n%s=%llu\r\n%s=%llu\r\n", "status",
		 emtrigger_get_status(rec, 0), "state", emtrigger_get_status(rec + 1, 0), "total",
		 static_cast<unsigned long long>(total / 1024), "free", static_cast<unsigned long long>(free_kb / 1024));
	return result;
}

} // namespace

/* ================================ open / close ================================ */

int32_t record_init()
{
	std::lock_guard life(g_life);
	if (g_record.load())
		return 0;
	auto *ctx = new record_context;
	for (int32_t t = 0; t < 2; ++t) {
		auto *info = new record_info;
		info->type = t;
		info->frames = queue_create(kFrameQueueCapacity);
		snprintf(info->root, sizeof info->root, "%s", storage_root(t).c_str());
		if (!common_is_dir_exist(info->root))
			common_mkdir_recursive(info->root, 0777);
		info->disk_limit = t == RECORD_TARGET_SD ? 80 : 90;
		info->next_check_time_us = now_us() + 3 * kSecond;
		// Comes after the queue and the root folder, because the worker's jobs use both through
		// info.
		info->jobs = jobq_create_with_name(kJobQueueMax, record_job_handler, info,
						   t == RECORD_TARGET_SD ? "record_sd" : "record_samba");
		ctx->targets[t] = info;
	}
	// Published once both targets are filled in, as from here on the public calls and the jobs
	// find them through it.
	g_record.store(ctx);
	// record_close writes to this to wake the hotplug thread, so it has to exist before that
	// thread starts.
	ctx->stop_bell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	try {
		ctx->hotplug = std::thread(storage_hotplug_thread, ctx);
	} catch (...) {
		// Not fatal: the recorder runs on without the hotplug thread, and record_close checks
		// joinable() before it joins.
		CAMD_LOG(CLOG_ERROR, "init: monitor inotify thread create failed!\n");
	}
	for (int32_t trigger = 10; trigger <= 13; ++trigger)
		emtrigger_register(trigger, 0, 0);
	/* The recording state event, raised here until the ONVIF services come. */
	emtrigger_register(29, 0, 0);
	report(10, 0);
	report(12, 0);
	CAMD_LOG(CLOG_INFO, "Record: Recording function is initialized, SD:%d, Samba:%d\n", 1, 1);
	return 0;
}

void record_close()
{
	std::lock_guard life(g_life);
	record_context *ctx = g_record.load();
	if (!ctx)
		return;
	CAMD_LOG(CLOG_INFO, "Record: Closing recording function, SD:%d, Samba:%d\n", ctx->targets[0] ? 1 : 0,
		 ctx->targets[1] ? 1 : 0);
	// Set before the stop jobs below, since writer_stop leaves out its trigger report once it sees
	// this flag.
	ctx->stop = 1;
	if (ctx->stop_bell >= 0) {
		const uint64_t one = 1;
		(void)!write(ctx->stop_bell, &one, sizeof one);
	}
	// The thread was given ctx and its bell, so it must have ended before the bell is closed and
	// ctx is deleted.
	if (ctx->hotplug.joinable())
		ctx->hotplug.join();
	if (ctx->stop_bell >= 0)
		close(ctx->stop_bell);
	ctx->stop_bell = -1;
	// Waited for on each target's worker, so that open files are closed and indexed before
	// anything is torn down.
	for (record_info *t : ctx->targets)
		if (t)
			jobq_add_job(t->jobs, 1, JOB_STOP_RECORDING, 0, 0, 1, 0);
	/* No new caller finds the recorder; those inside finish first. */
	g_record.store(nullptr);
	while (g_users.load() != 0)
		std::this_thread::yield();
	// Passes only when nobody holds the lock any more. A job on a worker reaches ctx without being
	// counted in g_users, so the wait above doesn't cover a job_set_stream that is still inside.
	ctx->insert_lock.lock();
	ctx->insert_lock.unlock();
	for (record_info *&t : ctx->targets) {
		if (!t)
			continue;
		// The worker goes first, because its jobs use the queue and the buffer freed after it.
		jobq_destroy(t->jobs);
		queue_destroy(t->frames);
		// The frame loop grows this buffer with realloc, hence free and not delete.
		free(t->pframe_buf);
		delete t;
		t = nullptr;
	}
	delete ctx;
	CAMD_LOG(CLOG_INFO, "Record: Closed recording function\n");
}

/* ================================ service and settings ================================ */

int32_t record_set_service_status(int32_t status, int32_t wait)
{
	// While this object lives record_close can't free the recorder, as it waits for the users to
	// leave. It therefore has to outlast the last use of info, here as in the calls below.
	record_ref ref;
	if (!ref.get())
		return -1;
	// One job serves both targets, and it enters through target 0 whenever that exists. With a
	// fixed entry the two workers can't end up waiting for each other.
	record_info *info = ref.target(0) ? ref.target(0) : ref.target(1);
	if (!info)
		return -999;
	if (wait)
		return run_job(info, JOB_SERVICE_STATUS, status);
	// Without wait the result only tells about the posting, not about how the job went.
	return jobq_add_job(info->jobs, 1, JOB_SERVICE_STATUS, status, 0, 0, 0);
}

int32_t record_set_recording_enable(int32_t target, int32_t enable)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? run_job(info, JOB_SET_ENABLE, enable) : -1;
}

int32_t record_reload_setting_from_nvram(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	// p1 of 1 is job_reload's keep: a recording whose stream hasn't changed goes on undisturbed.
	return info ? run_job(info, JOB_RELOAD, 1) : -1;
}

/* ================================ frame intake ================================ */

void record_insert_frame_to_queue(int32_t sensor, int32_t stream, int32_t media_type, int32_t sub_type,
				  int64_t timestamp_us, const uint8_t *data, int32_t length)
{
	if (sensor != 0 || media_type < 1 || media_type > 8 || stream < 0 || stream > 3 || !data || length <= 0)
		return;
	record_ref ref;
	record_context *ctx = ref.get();
	if (!ctx || ctx->service_status.load(std::memory_order_relaxed) == 0)
		return;
	intake(ctx, stream, media_type, sub_type, timestamp_us, data, length);
}

/* ================================ queries ================================ */

int32_t record_get_stream_id(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? info->stream_id.load() : -1;
}

int32_t record_get_sensor_id(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? info->sensor_id.load() : -1;
}

int32_t record_get_enable(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? info->enable.load() : -1;
}

int32_t record_get_disk_limit(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? info->disk_limit.load() : -1;
}

int32_t record_set_disk_limit(int32_t target, int32_t percent)
{
	record_ref ref;
	record_info *info = ref.target(target);
	if (!info)
		return -1;
	// A value outside 2 to 99 is ignored without an error. The caller sees it from the result,
	// which is the limit in force: asking for 100 on a fresh card target returns 80.
	if (percent >= 2 && percent <= 99)
		info->disk_limit = percent;
	return info->disk_limit.load();
}

int32_t record_is_recording(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info && has_file_open(info) ? 1 : 0;
}

int32_t record_get_mount_point(int32_t target, char *buffer, int32_t length)
{
	if (!buffer || length <= 0)
		return -1;
	buffer[0] = '\0';
	record_ref ref;
	record_info *info = ref.target(target);
	if (!info)
		return -1;
	// The worker writes straight into the caller's buffer, which works because run_job returns
	// only after the job is done.
	return run_job(info, JOB_GET_MOUNT_POINT, reinterpret_cast<int64_t>(buffer), length) == 0 ? 0 : -1;
}

int32_t record_get_current_file(int32_t target, int32_t full_path, char *buffer, int32_t size)
{
	if (!buffer || size <= 0)
		return -1;
	buffer[0] = '\0';
	record_ref ref;
	record_info *info = ref.target(target);
	if (!info)
		return -1;
	// The writer sets and clears path and name together under this lock, so a copy is never half
	// old and half new. After a file has closed the text is empty.
	std::lock_guard guard(info->name_lock);
	snprintf(buffer, static_cast<size_t>(size), "%s", full_path ? info->path : info->name);
	return 0;
}

int32_t record_get_queue_count(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? queue_get_count(info->frames) : -1;
}

int32_t record_trigger_recording(int32_t target, int32_t seconds)
{
	record_ref ref;
	record_info *info = ref.target(target);
	if (!info)
		return -1;
	const int64_t wall = plat_wall_time();
	int64_t last = info->last_request_s.load();
	do {
		// Requests less than 4 s after the last accepted one are turned away: after one at 100 s,
		// 103 s gets 1 and 104 s passes. A clock set back (wall below last) doesn't block. If two
		// threads race, the loser's exchange reloads last, and it then finds the winner's fresh
		// time.
		if (last && wall - last < 4 && wall >= last)
			return 1;
	} while (!info->last_request_s.compare_exchange_weak(last, wall));
	if (has_file_open(info)) {
		printf("[%s] record is recording\n", __func__);
		return 1;
	}
	/* A continuous target's own files hold the event (the regular check
	 * opens the next one within a second, with pre-record), so a request
	 * between two of them is left to them. A file opened here would end
	 * with the event; the minute file after it, named at second 00, would
	 * start there under an earlier name, or truncate the event's file when
	 * that opened at second 00 too. On storage that is not writable the
	 * start would also switch the card's recording off for good. */
	if (info->enable.load() && info->continuous.load()) {
		CAMD_LOG(CLOG_INFO, "Record: type:%d, event request left to the continuous files\n", info->type);
		return 1;
	}
	const int64_t now = now_us();
	file_info request;
	// With a pre-record of 5 s, a request at 100 s for 10 s covers 94 s to 110 s; the extra second
	// before gives room to find a key frame to begin with.
	writer_make_request(info, &request, now - (info->prerecord.load() + 1) * kSecond, now + int64_t{seconds} * kSecond,
		     false);
	CAMD_LOG(CLOG_DEBUG,
		 "Record: trigger record, l_file_info.start_frame_time_us: %f, l_file_info.end_frame_time_us: %f\n",
		 request.start_frame_time_us / 1e6, request.end_frame_time_us / 1e6);
	// The request lies on this stack, which the waited job allows. The seconds go over plus one,
	// so that an event of 0 s still gives a p2 above 0, the sign for writer_start_job to retry a
	// failed start.
	return run_job(info, JOB_START_RECORDING, reinterpret_cast<int64_t>(&request), std::max(seconds, 0) + 1);
}

/* ================================ storage ================================ */

int32_t record_check_storage_mount_status(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? storage_check_mount(info) : -1;
}

int32_t do_sd_mount()
{
	CAMD_LOG(CLOG_DEBUG, "do_sd_mount, root_disk_id=%d \n", 0);
	storage_sd_scripts("mount.sh");
	record_ref ref;
	// The script has run by now with or without a recorder; the check only brings the target's
	// mount status up to date.
	if (record_info *info = ref.target(RECORD_TARGET_SD))
		run_job(info, JOB_CHECK_MOUNT);
	return 0;
}

int32_t do_sd_umount()
{
	storage_sd_umount();
	return 0;
}

int32_t do_samba_umount()
{
	storage_share_umount();
	return 0;
}

int32_t record_connect_to_samba_server()
{
	record_ref ref;
	record_info *info = ref.target(RECORD_TARGET_SAMBA);
	if (!info)
		return -1;
	return run_job(info, JOB_CONNECT_SHARE) == 0 ? 0 : -1;
}

int32_t GetStorageInfo(const char *mount_point, uint64_t *free_kb, uint64_t *used_kb, uint64_t *total_kb)
{
	return storage_statfs(mount_point, free_kb, used_kb, total_kb);
}

int32_t record_check_free_space_and_remove_files(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? storage_make_room(info) : -1;
}

int32_t record_remove_empty_video_dirs_by_index(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	if (!info)
		return -1;
	char mp[128];
	mount_point_of(info, mp, sizeof mp);
	if (!mp[0])
		return -1;
	storage_remove_empty_video_dirs(mp);
	return 0;
}

int32_t record_release_sd_card()
{
	// Also stored in nvram, so recording stays off after the card is released until it is switched
	// on again.
	record_set_recording_enable(RECORD_TARGET_SD, 0);
	// writer_stop clears the name once the file is closed. The wait is at most five times 0.5 s,
	// so 2.5 s, and then the unmount is tried whatever the name says.
	for (int32_t i = 0; i < 5; ++i) {
		char name[128] = "";
		record_get_current_file(RECORD_TARGET_SD, 0, name, sizeof name);
		if (!name[0])
			break;
		usleep(500000);
	}
	return do_sd_umount();
}

int32_t record_format_sd_card()
{
	record_release_sd_card();
	const int32_t failures = storage_format_nodes();
	// The card is mounted again before the failures are looked at, so it comes back after a failed
	// format too.
	do_sd_mount();
	if (failures) {
		CAMD_LOG(CLOG_ERROR, "Record: format of the SD card failed (%d)\n", failures);
		return -1;
	}
	printf("format ok\n");
	CAMD_LOG(CLOG_INFO, "Record: SD card formatted\n");
	return 0;
}

/* ================================ status ================================ */

int32_t record_get_mount_status(int32_t target, int32_t *error, int32_t check_first)
{
	record_ref ref;
	record_info *info = ref.target(target);
	if (!info)
		return -1;
	if (check_first)
		run_job(info, JOB_CHECK_MOUNT);
	if (error)
		*error = info->error_flag.load();
	return info->mounting_status.load();
}

int32_t record_get_osd_status(void *target)
{
	if (!target)
		return 0;
	record_ref ref;
	// The argument is a pointer to the target's number, not to a target.
	record_info *info = ref.target(*static_cast<int32_t *>(target));
	if (!info || !info->osd.load())
		return 0;
	const int32_t st = info->mounting_status.load(), error = info->error_flag.load();
	// Results: 0 no target or display off, 1 a file is being written, 2 status 1 or 3 without
	// error and no such file, 3 status 0 even with an error, 4 the rest, such as status 2 or an
	// error on a mounted storage.
	if (st == 1 && !error && has_file_open(info))
		return 1;
	if ((st == 1 && !error) || (st == 3 && !error))
		return 2;
	if (st == 0)
		return 3;
	return 4;
}

int32_t sd_get_status_string(char *buffer, int32_t size)
{
	return status_string(RECORD_TARGET_SD, "sd_get_status_string", buffer, size);
}

int32_t samba_get_status_string(char *buffer, int32_t size)
{
	return status_string(RECORD_TARGET_SAMBA, "samba_get_status_string", buffer, size);
}

/* ================================ test hooks ================================ */

void record_test_set_paths(const record_test_paths *paths)
{
	storage_test_set_paths(paths);
}

void record_test_set_storage_info(record_storage_info_fn fn)
{
	storage_test_set_figures(fn);
}

void record_test_set_command_runner(record_command_fn fn)
{
	storage_test_set_command_runner(fn);
}

void record_test_set_share_mount(record_share_mount_fn fn)
{
	storage_test_set_share_mount(fn);
}

void record_test_set_current_file(int32_t target, const char *path, const char *name)
{
	record_ref ref;
	record_info *info = ref.target(target);
	if (!info)
		return;
	std::lock_guard guard(info->name_lock);
	snprintf(info->path, sizeof info->path, "%s", path ? path : "");
	snprintf(info->name, sizeof info->name, "%s", name ? name : "");
}

int32_t record_test_erase_old_data(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	// p1 of 0 trims once and leaves no repeating job behind.
	return info ? run_job(info, JOB_ERASE_OLD, 0) : -1;
}

void record_test_set_share(const char *server, const char *account, const char *password, const char *directory)
{
	storage_test_set_share(server, account, password, directory);
}

int32_t record_test_set_stream(int32_t target, int32_t stream)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? run_job(info, JOB_SET_STREAM, stream, 0) : -1;
}

void record_test_set_continuous(int32_t target, int32_t on)
{
	record_ref ref;
	// Sets the flag alone, with no reload, no closing of a file and no saving, unlike the same
	// change through job_reload.
	if (record_info *info = ref.target(target))
		info->continuous = on ? 1 : 0;
}

int32_t record_test_regular_check(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? run_job(info, JOB_REGULAR_CHECK, 0) : -1;
}

int32_t record_test_update_file(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? run_job(info, JOB_UPDATE_FILE) : -1;
}

int32_t record_test_drain(int32_t target, std::vector<record_test_frame> *frames)
{
	record_ref ref;
	record_info *info = ref.target(target);
	if (!info || !frames)
		return -1;
	for (;;) {
		void *data = nullptr;
		int32_t size = 0, type = 0;
		int64_t t = 0;
		if (queue_peeking_element(info->frames, &data, &size, &t, &type, nullptr, nullptr, 0) != 0)
			break;
		// The first byte is read before the pop, since the data belongs to the queue's element. A
		// frame without data is entered as -1.
		frames->push_back({type, size > 0 ? static_cast<const uint8_t *>(data)[0] : -1, t});
		queue_pop(info->frames, nullptr, 0, nullptr, nullptr, nullptr, 0);
	}
	return 0;
}
