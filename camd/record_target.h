/*
 * record_target.h - the recorder's inner records and the small helpers its
 * parts share; nothing outside the recorder includes it.
 *
 * Map of the recorder:
 *   recording.h/.cpp       the public calls, the targets' life, settings,
 *                          frame intake and the job dispatch;
 *   record_writer.h/.cpp   the files: when one opens, which frames go in,
 *                          when it closes (event and minute files);
 *   record_storage.h/.cpp  the storage upkeep: mount checks, SD scripts,
 *                          share, web links, free space, format, hot plug;
 *   record_target.h/.cpp   this: the records all three work on.
 * Calls go core -> writer -> storage -> here, never back up; the core's job
 * dispatch is the only place that hands one part's result to another.
 *
 * Threads: each target's worker owns the target's fields; the frame
 * producers only touch the queues under the frame-insert spin lock; the
 * hot-plug thread runs mount checks, which a per-target mutex serialises
 * with the worker's. A target's worker never waits on the other target's
 * worker, except the SD worker in job 1, so the share worker must never
 * wait on the SD worker.
 */
#ifndef CAMD_RECORD_TARGET_H
#define CAMD_RECORD_TARGET_H

#include "camd/recording.h"
#include "common_functions/job_queue.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

struct ffmpeg_record_file;
struct nvram_client;
struct queue;

namespace recorder {

enum record_job : int32_t {
	JOB_SET_ENABLE = 0,
	JOB_SERVICE_STATUS = 1,
	JOB_RELOAD = 2,
	JOB_SET_MOUNT_POINT = 3,
	JOB_GET_MOUNT_POINT = 4,
	JOB_REGULAR_CHECK = 5,
	JOB_START_RECORDING = 6,
	JOB_STOP_RECORDING = 7,
	JOB_SET_STREAM = 8,
	JOB_UPDATE_FILE = 9,
	JOB_CHECK_MOUNT = 10,
	JOB_CONNECT_SHARE = 11,
	JOB_ERASE_OLD = 12,
	/* Job 1's steps for the other target, handed to that target's worker. */
	JOB_SERVICE_STEPS = 100,
	/* The storage's space check while a file is being written. */
	JOB_SPACE_CHECK = 101,
};

constexpr int64_t kSecond = 1000000;

/* A 64-bit word taken by atomic exchange, released with a store-release. */
struct spin_lock {
	std::atomic<uint64_t> word{0};
	bool try_lock() { return word.exchange(1, std::memory_order_acq_rel) == 0; }
	void lock()
	{
		while (!try_lock())
			std::this_thread::yield();
	}
	void unlock() { word.store(0, std::memory_order_release); }
};

/* A request to open a recording file. */
struct file_info {
	char path[256] = "";
	char name[128] = "";
	int64_t start_frame_time_us = 0;
	int64_t end_frame_time_us = 0;
};

struct record_info {
	int32_t type = 0;
	spin_lock name_lock; /* path, name and mount_point */
	char root[128] = "";
	char mount_point[128] = "";
	/* Written on the worker only; atomic so that status calls may test it. */
	std::atomic<ffmpeg_record_file *> mp4_file_handle{nullptr};
	int32_t video_count = 0;
	int32_t audio_count = 0;
	/* Queue times of the open file's first and last video frame; logged at
	 * the close so that consecutive files can be checked for gaps. */
	int64_t first_video_us = 0;
	int64_t last_video_us = 0;
	std::atomic<int32_t> error_flag{0};
	std::atomic<int32_t> mounting_status{0};
	int32_t continuous_running = 0;
	int32_t slow_write_count = 0;
	std::atomic<int32_t> sensor_id{-1};
	std::atomic<int32_t> stream_id{-1};
	std::atomic<int32_t> encode_type{-1};
	std::atomic<int32_t> enable{0};
	std::atomic<int32_t> prerecord{5};
	std::atomic<int32_t> continuous{0};
	std::atomic<int32_t> osd{0};
	std::atomic<int32_t> disk_limit{80};
	std::atomic<int64_t> next_check_time_us{0};
	uint8_t *pframe_buf = nullptr;
	int32_t pframe_size = 0;
	queue *frames = nullptr;
	job_queue *jobs = nullptr;
	char path[256] = "";
	char name[128] = "";
	int64_t start_frame_time_us = 0;
	int64_t end_frame_time_us = 0;
	int64_t file_create_time_us = 0;
	int64_t next_cache_drop_us = 0;
	uint8_t retry_count = 0;
	int32_t event_seconds = 0;
	uint8_t idr_requested = 0;
	/* The request a delayed job 6 retries (job 6 with no request given). */
	file_info retry_request;
	/* Wall-clock second of the last event request. */
	std::atomic<int64_t> last_request_s{0};
	std::mutex check_lock; /* one mount check at a time */
};

struct record_context {
	std::atomic<int32_t> stop{0};
	std::atomic<int32_t> service_status{0};
	spin_lock insert_lock;
	std::thread hotplug;
	int stop_bell = -1; /* an eventfd: rung by record_close, ends hotplug's poll */
	record_info *targets[2] = {nullptr, nullptr};
	std::atomic<int64_t> last_minute_frame_us{0};
};

/* The recorder while it exists; public calls hold it with record_ref. */
extern std::atomic<record_context *> g_record;
extern std::atomic<int32_t> g_users;

/* Holds the recorder alive for one public call. */
class record_ref {
public:
	record_ref()
	{
		g_users.fetch_add(1);
		ctx_ = g_record.load();
	}
	~record_ref() { g_users.fetch_sub(1); }
	record_ref(const record_ref &) = delete;
	record_ref &operator=(const record_ref &) = delete;
	record_context *get() const { return ctx_; }
	record_info *target(int32_t t) const
	{
		if (!ctx_ || t < 0 || t > 1)
			return nullptr;
		return ctx_->targets[t];
	}

private:
	record_context *ctx_;
};

int64_t now_us();
nvram_client *nvram();

/* "sd" or "samba": the settings' key prefix. */
inline const char *prefix_of(const record_info *info)
{
	return info->type == RECORD_TARGET_SD ? "sd" : "samba";
}

/* The target's storage trigger (11 / 13) and recording trigger (10 / 12). */
inline int32_t trigger_mount(const record_info *info)
{
	return info->type == RECORD_TARGET_SD ? 11 : 13;
}

inline int32_t trigger_recording(const record_info *info)
{
	return info->type == RECORD_TARGET_SD ? 10 : 12;
}

void report(int32_t trigger, int32_t status);

inline bool on_worker(const record_info *info)
{
	return pthread_equal(jobq_get_thread_id(info->jobs), pthread_self()) != 0;
}

inline bool has_file_open(const record_info *info)
{
	return info->mp4_file_handle != nullptr;
}

void mount_point_of(record_info *info, char *out, size_t size);
void set_mount_point(record_info *info, const char *mp);

/* The regular check again in 100 ms, replacing any pending one. */
void post_regular_check(record_info *info);

/* The local time a recording's name (YYYYMMDDhhmmss...) stands for. 0 / -1. */
int32_t local_time_of_name(const char *name, int64_t *seconds);

} // namespace recorder

#endif
