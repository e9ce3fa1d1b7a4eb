/*
 * record_writer.cpp - the recorder's writer.
 *
 * Map: durations; reports of opened and closed files; naming a request;
 * creating a file; start (job 6) and stop (job 7); the frame loop (job 9);
 * continuous minute files (the regular check's part); recording on/off;
 * the recording state events.
 *
 * Times are the queue's monotonic microseconds. A file has a planned end
 * ("stop"): it closes at the first key frame at or after the stop, or at
 * any frame more than two seconds after it. Once a file with video is past
 * its stop a key frame is asked for, so the next file can begin with it.
 */
#include "camd/record_writer.h"

#include "camd/ipcam_audio_center.h"
#include "camd/record_storage.h"
#include "common_functions/attached_table.h"
#include "common_functions/beneath.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/queue.h"
#include "component/media/av_stream_center.h"
#include "component/events/event_manager.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/mp4_ffmpeg/mp4_ffmpeg.h"
#include "component/recording_db/recording_db.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace recorder {

namespace {

/* ---- durations ---- */

/* Any frame more than this after the stop closes the file. */
constexpr int64_t kHardEndAfterStop = 2 * kSecond - 1;
/* A file planned to run longer than this is cut: an event file after
 * kEventFileSpan, a continuous one at the next full minute's first frame. */
constexpr int64_t kLongFilePlan = 65 * kSecond;
constexpr int64_t kEventFileSpan = 59500000;
/* A minute mark counts once it is this far after the file's creation. */
constexpr int64_t kMinuteMarkAfterCreate = kSecond - 1;
/* A minute file is planned to end this far after its minute's start. */
constexpr int64_t kMinuteFilePlan = 60200000;
/* Continuous files: in the last seconds of a minute (second 55 on) with a
 * minute file just closed, the next is waited for at this pace, else the
 * regular check runs every second. */
constexpr int32_t kMinuteEndSecond = 54;
constexpr int64_t kMinuteEndPollMs = 100;
constexpr int64_t kRegularCheckMs = 1000;
/* The page cache of the file is dropped this often while writing. */
constexpr int64_t kCacheDropEvery = 15 * kSecond;
constexpr int64_t kCacheDropEndMargin = 5 * kSecond;
/* A failed event start is tried again this much later, this many times. */
constexpr int64_t kStartRetryMs = 300;
constexpr uint8_t kStartRetries = 3;
/* Samples in one AAC frame. */
constexpr int32_t kAacFrameSamples = 1024;

/* The video the recorder writes into its files. */
constexpr bool is_recorded_video(int32_t media_type)
{
	return media_type == AV_MEDIA_H264 || media_type == AV_MEDIA_H265;
}

void post_update(record_info *info, int64_t delay_ms)
{
	jobq_add_delay_job(info->jobs, delay_ms, 2, JOB_UPDATE_FILE, 0, 0, 1);
}

void post_regular_check_soon(record_info *info)
{
	jobq_remove_job(info->jobs, JOB_REGULAR_CHECK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	jobq_add_delay_job(info->jobs, 30, 3, JOB_REGULAR_CHECK, 1, 1, 1);
}

/* The recording index's kind of a target's files: 2 continuous, 1 event. */
int32_t recording_kind(const record_info *info)
{
	return info->continuous.load() ? 2 : 1;
}

/* The ONVIF recording events above camd (record_attach_state_events). */
attached_table<record_state_ops> g_state_ops;

/* One file started (1) or closed (0): the recording's report, then its
 * tracks'. */
void report_state(int32_t started, const char *name, int64_t seconds, int32_t kind)
{
	g_state_ops.call(&record_state_ops::recording_state, -1, started, name, seconds, kind);
	g_state_ops.call(&record_state_ops::track_state, -1, started, name, seconds, kind);
}

} // namespace

static int32_t close_file(record_info *info)
{
	ffmpeg_record_file *writer = info->mp4_file_handle.load();
	if (!writer)
		return 0;
	CAMD_LOG(CLOG_DEBUG, "record_close_record_file, record_info->mp4_file_handle=%p->%p\n",
		 static_cast<void *>(writer), nullptr);
	ffmpeg_close_record_file(writer);
	info->mp4_file_handle = nullptr;
	common_drop_caches(3);
	return 0;
}

/* Closes and reports the current file; job 7 and every other close. */
int32_t writer_stop(record_info *info)
{
	CAMD_LOG(CLOG_DEBUG, "Record: job stop recording, type=%d.\n", info->type);
	close_file(info);
	char path[256], name[128];
	{
		std::lock_guard guard(info->name_lock);
		snprintf(path, sizeof path, "%s", info->path);
		snprintf(name, sizeof name, "%s", info->name);
	}
	if (path[0] && info->video_count == 0) {
		/* No key frame came before the file's end (a first file opened in the
		 * last seconds of a minute): an MP4 without frames plays nothing, so
		 * it is removed instead of being indexed as a recording. */
		unlink(path);
		CAMD_LOG(CLOG_INFO, "Record: type:%d, no video frame written, file removed:%s\n", info->type, path);
		int64_t t = 0;
		common_parse_time_string(name, &t);
		const int32_t kind = recording_kind(info);
		report_state(0, name, t, kind);
	} else if (path[0]) {
		CAMD_LOG(CLOG_INFO, "Record: type:%d, file closed, Queue size:%d, file:%s\n", info->type,
			 queue_get_count(info->frames), path);
		CAMD_LOG(CLOG_DEBUG, "Record: type:%d, video frames %d from %lld to %lld us, file:%s\n", info->type,
			 info->video_count, static_cast<long long>(info->first_video_us),
			 static_cast<long long>(info->last_video_us), path);
		int64_t t = 0;
		common_parse_time_string(name, &t);
		const int32_t kind = recording_kind(info);
		recdb_recording_insert(t, path, name, 1, kind, "", "", nullptr, nullptr);
		report_state(0, name, t, kind);
	}
	{
		std::lock_guard guard(info->name_lock);
		info->path[0] = '\0';
		info->name[0] = '\0';
	}
	info->idr_requested = 0;
	record_context *ctx = g_record.load();
	if (ctx && !ctx->stop.load())
		report(trigger_recording(info), 0);
	return 0;
}

/* A request named from the local time now; seconds 00 when asked. */
bool writer_make_request(record_info *info, file_info *request, int64_t start_us, int64_t end_us, bool minute)
{
	char mp[128];
	mount_point_of(info, mp, sizeof mp);
	time_t now = plat_wall_time();
	struct tm tm{};
	localtime_r(&now, &tm);
	if (minute)
		tm.tm_sec = 0;
	snprintf(request->name, sizeof request->name, "%04d%02d%02d%02d%02d%02d.%s", tm.tm_year + 1900, tm.tm_mon + 1,
		 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, "mp4");
	int n = snprintf(request->path, sizeof request->path, "%s/video/%04d%02d%02d/%02d/%s", mp, tm.tm_year + 1900,
			 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, request->name);
	request->start_frame_time_us = start_us;
	request->end_frame_time_us = end_us;
	return n > 0 && n < static_cast<int>(sizeof request->path);
}

static void schedule_retry(record_info *info)
{
	if (info->retry_count == 0)
		return;
	--info->retry_count;
	const int64_t now = now_us();
	writer_make_request(info, &info->retry_request, now - (info->prerecord.load() + 1) * kSecond,
		     now + info->event_seconds * kSecond, false);
	CAMD_LOG(CLOG_DEBUG,
		 "Record: create record file, l_file_info.start_frame_time_us: %f, l_file_info.end_frame_time_us: %f\n",
		 info->retry_request.start_frame_time_us / 1e6, info->retry_request.end_frame_time_us / 1e6);
	jobq_add_delay_job(info->jobs, kStartRetryMs, 2, JOB_START_RECORDING, 0, 0, 1);
}

/* Opens a new recording file at path (below the target's mount point) for
 * writing: its folders made 0750 and the file 0640, never through a link
 * on the storage. The descriptor, or -1 (logged). hour_fd gets the file's
 * folder (to remove the file again), or -1. */
static int open_recording_file(record_info *info, const char *path, int *hour_fd)
{
	*hour_fd = -1;
	char mp[128];
	mount_point_of(info, mp, sizeof mp);
	const size_t n = strlen(mp);
	const char *relative = path + n + 1;
	const char *slash = strrchr(path, '/');
	if (!n || strncmp(path, mp, n) != 0 || path[n] != '/' || !slash || slash < relative) {
		CAMD_LOG(CLOG_ERROR, "Record: type:%d, %s is not below the mount point %s\n", info->type, path, mp);
		return -1;
	}
	const std::string folder(relative, slash);
	int root = open(mp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	int dir = root >= 0 ? beneath_open_dir(root, folder.c_str(), 1, 0750) : -1;
	int err = errno;
	if (root >= 0)
		close(root);
	int fd = dir >= 0 ? beneath_open_regular(dir, slash + 1, O_WRONLY | O_CREAT | O_TRUNC, 0640) : -1;
	if (fd < 0) {
		err = dir >= 0 ? errno : err;
		CAMD_LOG(CLOG_ERROR, "Record: type:%d, refused to write %s: %s%s\n", info->type, path, strerror(err),
			 err == ELOOP || err == ENOTDIR || err == EPERM ? " (a link or no regular file on the storage)" : "");
		if (dir >= 0)
			close(dir);
		return -1;
	}
	*hour_fd = dir;
	return fd;
}

static int32_t create_record_file(record_info *info, const char *path)
{
	common_drop_caches(3);
	const int32_t stream = info->stream_id.load();
	int32_t width = avsetting_get_width(0, stream), height = avsetting_get_height(0, stream);
	const int32_t orientation = avsetting_get_orientation(0);
	if (orientation == 1 || orientation == 3 || orientation == 5 || orientation == 7)
		std::swap(width, height);
	const bool h265 = info->encode_type.load() == AVSETTING_ENC_H265;
	parameter_set_buffer sps{}, pps{}, vps{};
	if (avcenter_get_parameter_sets(0, stream, &sps, &pps, h265 ? &vps : nullptr) != 0) {
		CAMD_LOG(CLOG_WARN, "Record: XXX create record file get sps pps function failed!\n");
		schedule_retry(info);
		return -2;
	}
	int32_t rate = 0, frame_size = 0;
	if (ipacenter_has_audio_feature() == 1 && ipacenter_get_audio_enable(0) == 1) {
		rate = ipacenter_get_record_samplerate(0);
		frame_size = kAacFrameSamples;
	}
	int hour_dir = -1;
	const int fd = open_recording_file(info, path, &hour_dir);
	ffmpeg_record_file *writer =
		fd < 0 ? nullptr
		       : ffmpeg_create_record_file_fd(fd, path, width, height, avsetting_get_fps(0, stream),
						      h265 ? MP4_VIDEO_H265 : MP4_VIDEO_H264,
						      sps.raw, sps.length, pps.raw, pps.length, h265 ? vps.raw : nullptr,
						      h265 ? vps.length : 0, rate, MP4_AUDIO_AAC, frame_size);
	info->video_count = 0;
	info->audio_count = 0;
	info->first_video_us = 0;
	info->last_video_us = 0;
	if (!writer && hour_dir >= 0)
		unlinkat(hour_dir, strrchr(path, '/') + 1, 0);
	if (hour_dir >= 0)
		close(hour_dir);
	if (!writer) {
		CAMD_LOG(CLOG_ERROR, "Record: type:%d, Can't add video track to MP4 file, file:%s\n", info->type, path);
		schedule_retry(info);
		return -1;
	}
	info->mp4_file_handle = writer;
	info->retry_count = 0;
	info->event_seconds = 0;
	CAMD_LOG(CLOG_DEBUG, "record_create_record_file, record_info->mp4_file_handle=%p->%p\n", nullptr,
		 static_cast<void *>(writer));
	return 0;
}

int32_t writer_start(record_info *info, const file_info &request)
{
	if (info->mounting_status.load() != 1 || !info->enable.load()) {
		CAMD_LOG(CLOG_WARN, "Record: record job start, type=%d, mounting_status=%d,settings.enable=%d\n",
			 info->type, info->mounting_status.load(), info->enable.load());
		writer_stop(info);
		/* Only the card's own target switches its recording off: the share
		 * keeps its setting and is reconnected by the regular check. */
		if (info->mounting_status.load() != 1 && info->enable.load() && info->type == RECORD_TARGET_SD)
			writer_set_enable(info, 0);
		return -1;
	}
	const int64_t now = now_us();
	if (has_file_open(info)) {
		if (info->continuous.load())
			info->continuous_running = 1;
		else if (request.end_frame_time_us > info->end_frame_time_us)
			info->end_frame_time_us = request.end_frame_time_us;
	} else {
		storage_make_room(info);
		if (info->mounting_status.load() != 1)
			return -1;
		const int32_t ret = create_record_file(info, request.path);
		if (ret != 0) {
			CAMD_LOG(CLOG_ERROR, "Record: type:%d, Can't create recording file , file:%s\n", info->type,
				 request.path);
			info->error_flag = 1;
			char mp[128];
			mount_point_of(info, mp, sizeof mp);
			storage_remove_empty_video_dirs(mp);
			if (ret == -1)
				storage_give_up(info, 3);
			return ret;
		}
		info->error_flag = 0;
		{
			std::lock_guard guard(info->name_lock);
			snprintf(info->path, sizeof info->path, "%s", request.path);
			snprintf(info->name, sizeof info->name, "%s", request.name);
		}
		if (info->start_frame_time_us <= 0 || info->end_frame_time_us <= 0 ||
		    info->end_frame_time_us < request.start_frame_time_us)
			info->start_frame_time_us = request.start_frame_time_us;
		info->file_create_time_us = now;
		info->slow_write_count = 0;
		info->end_frame_time_us = request.end_frame_time_us;
		const int32_t kind = recording_kind(info);
		if (info->type == RECORD_TARGET_SD) {
			report(10, 1);
			report_state(1, request.name, plat_wall_time(), kind);
		} else {
			report(12, 1);
		}
		CAMD_LOG(CLOG_INFO,
			 "Record: type:%d, creating rcording file, Queue Size:%d, sensor:%d, stream id:%d, type:%d, "
			 "file:%s, file_create_time_us:%f, stream_end_time_us:%f\n",
			 info->type, queue_get_count(info->frames), 0, info->stream_id.load(), info->encode_type.load(),
			 request.path, info->file_create_time_us / 1e6, info->end_frame_time_us / 1e6);
		if (info->continuous.load())
			info->continuous_running = 1;
	}
	storage_watch_space(info);
	info->next_cache_drop_us = now + kCacheDropEvery;
	post_update(info, info->continuous.load() && info->continuous_running ? 30 : 10);
	return 0;
}

/* Job 6: p1 the request (borrowed from a waiting caller), or none for the
 * target's pending retry. */
int32_t writer_start_job(record_info *info, int64_t p1, int64_t p2)
{
	if (!p1) {
		const file_info request = info->retry_request;
		return writer_start(info, request);
	}
	const file_info &request = *reinterpret_cast<const file_info *>(p1);
	const int32_t result = writer_start(info, request);
	/* An event request (p2 its seconds + 1) is tried again three times. */
	if (p2 > 0 && !has_file_open(info)) {
		info->retry_count = kStartRetries;
		info->event_seconds = static_cast<int32_t>(p2 - 1);
		info->retry_request = request;
		jobq_add_delay_job(info->jobs, kStartRetryMs, 2, JOB_START_RECORDING, 0, 0, 1);
	}
	return result;
}

void writer_clear_times(record_info *info)
{
	info->start_frame_time_us = 0;
	info->end_frame_time_us = 0;
	info->file_create_time_us = 0;
}

/* Job 9: drains the frame queue into the open file, ending it where due. */
int32_t writer_update_job(record_info *info)
{
	if (!has_file_open(info) || info->mounting_status.load() != 1) {
		writer_stop(info);
		return -1;
	}
	record_context *ctx = g_record.load();
	const int32_t stream = info->stream_id.load();
	int64_t stop = info->end_frame_time_us;
	const int32_t fps = avsetting_get_fps(0, stream);
	int32_t fill_before = queue_get_count(info->frames);
	int32_t handled = 0;
	int64_t last_t = 0;
	bool closed = false;
	const bool continuous = info->continuous.load() != 0;
	while (info->enable.load()) {
		if (info->mounting_status.load() != 1)
			break;
		if (handled % 2 == 0 && handled != 0 && !jobq_is_idle(info->jobs))
			break;
		const int64_t now = now_us();
		if (info->next_cache_drop_us && now >= info->next_cache_drop_us) {
			common_drop_caches(1);
			info->next_cache_drop_us = now + kCacheDropEvery;
			if (info->next_cache_drop_us + kCacheDropEndMargin > stop)
				info->next_cache_drop_us = 0;
		}
		if (info->end_frame_time_us - info->file_create_time_us > kLongFilePlan) {
			if (!continuous) {
				stop = info->file_create_time_us + kEventFileSpan;
			} else if (ctx) {
				const int64_t minute = ctx->last_minute_frame_us.load();
				if (minute <= info->end_frame_time_us &&
				    minute > info->file_create_time_us + kMinuteMarkAfterCreate && minute != stop) {
					CAMD_LOG(CLOG_DEBUG, "file end clock, start:%lld, end:%lld, create:%lld, last minute:%lld\n",
						 static_cast<long long>(info->start_frame_time_us),
						 static_cast<long long>(info->end_frame_time_us),
						 static_cast<long long>(info->file_create_time_us),
						 static_cast<long long>(minute));
					stop = minute;
				}
			}
		}
		void *data = nullptr;
		int32_t size = 0, type = 0, key = 0;
		int64_t t = 0;
		if (queue_peeking_element(info->frames, &data, &size, &t, &type, &key, nullptr, 0) != 0)
			break;
		last_t = t;
		int32_t kind = -1;
		bool leave_after = false;
		if (t < info->start_frame_time_us) {
			/* dropped */
		} else if (is_recorded_video(type) && key == AV_SUB_KEY) {
			/* Any key frame past the stop ends the file and opens the next
			 * one: written here, a file would run on to the hard end and
			 * close on a frame the next file cannot begin with. */
			if (t >= stop) {
				queue_release_peek(info->frames);
				writer_stop(info);
				closed = true;
				break;
			}
			kind = MP4_FRAME_VIDEO_KEY;
		} else if (is_recorded_video(type) || type == AV_MEDIA_AAC) {
			if (t > stop + kHardEndAfterStop) {
				queue_release_peek(info->frames);
				writer_stop(info);
				closed = true;
				break;
			}
			if (info->video_count > 0) {
				if (t >= stop && !info->idr_requested) {
					avcenter_force_idr(0, stream);
					info->idr_requested = 1;
				}
				kind = type == AV_MEDIA_AAC ? MP4_FRAME_AUDIO : MP4_FRAME_VIDEO;
			}
		} else {
			leave_after = true;
		}
		bool write_failed = false;
		if (kind >= 0) {
			if (size > info->pframe_size) {
				auto *grown = static_cast<uint8_t *>(realloc(info->pframe_buf, static_cast<size_t>(size)));
				if (!grown) {
					CAMD_LOG(CLOG_ERROR, "Record: alloc frame_buf %d failed!\n", size);
					kind = -1;
				} else {
					info->pframe_buf = grown;
					info->pframe_size = size;
				}
			}
			if (kind >= 0)
				memcpy(info->pframe_buf, data, static_cast<size_t>(size));
		}
		queue_release_peek(info->frames);
		if (kind >= 0) {
			const int32_t ret =
				ffmpeg_update_record_file(info->mp4_file_handle.load(), kind, info->pframe_buf, size, t);
			if (ret == 0) {
				if (kind == MP4_FRAME_AUDIO) {
					++info->audio_count;
				} else {
					if (info->video_count++ == 0)
						info->first_video_us = t;
					info->last_video_us = t;
				}
			} else {
				char path[256];
				{
					std::lock_guard guard(info->name_lock);
					snprintf(path, sizeof path, "%s", info->path);
				}
				CAMD_LOG(CLOG_ERROR, "Record: type:%d, update data fail, ret:%d, file:%s\n", info->type, ret,
					 path);
				info->error_flag = 1;
				write_failed = true;
			}
		}
		queue_pop(info->frames, nullptr, 0, nullptr, nullptr, nullptr, 0);
		++handled;
		if (write_failed) {
			writer_stop(info);
			storage_give_up(info, 2);
			info->error_flag = 1;
			closed = true;
			break;
		}
		if (leave_after)
			break;
		const int32_t fill = queue_get_count(info->frames);
		if (fill - fill_before >= 6) {
			++info->slow_write_count;
			CAMD_LOG(CLOG_WARN,
				 "Record: type:%d, writing speed warning!! queue size:%d/%d, err count:%d, write count:%u/%u, "
				 "file:%s\n",
				 info->type, fill, fill_before, info->slow_write_count, info->video_count, info->audio_count,
				 info->name);
			fill_before = fill;
			if (fill < fps || handled > 2 * fps)
				break;
		} else {
			info->slow_write_count = 0;
		}
		fill_before = fill;
	}
	/* A continuous file is not closed here just because the queue ran dry
	 * past its end: the key frame asked for above is yet to come, and the
	 * next file, which must begin with a key frame, would drop every frame
	 * until it does. The loop closes it on that key frame or the hard end. */
	if (!closed && has_file_open(info)) {
		if (info->mounting_status.load() != 1 || !info->enable.load() || last_t > stop + kHardEndAfterStop ||
		    (!continuous && last_t >= info->end_frame_time_us)) {
			CAMD_LOG(CLOG_DEBUG,
				 "Record: mp4_file_handle != NULL, l_frame_time:%f, l_stop_recording_time_us+2sec:%f, "
				 "stream_end_time_us: %f\n",
				 last_t / 1e6, (stop + 2 * kSecond) / 1e6, info->end_frame_time_us / 1e6);
			writer_stop(info);
			closed = true;
		}
	}
	if (!closed) {
		const int32_t q = queue_get_count(info->frames);
		int64_t delay;
		if (fps <= 0)
			delay = 10;
		else if (info->slow_write_count == 0)
			delay = q >= fps ? 10 : 2000 / fps;
		else
			delay = q >= fps ? 50 : 4000 / fps;
		post_update(info, std::clamp<int64_t>(delay, 10, 500));
		return 0;
	}
	if (info->end_frame_time_us && info->start_frame_time_us && info->file_create_time_us &&
	    info->mounting_status.load() == 1 && !continuous && last_t < info->end_frame_time_us - kSecond) {
		/* A long event goes on in a new file. */
		file_info next;
		if (writer_make_request(info, &next, last_t, info->end_frame_time_us, false) &&
		    writer_start(info, next) == 0 && has_file_open(info))
			return 0;
	}
	writer_clear_times(info);
	post_regular_check_soon(info);
	return 0;
}

void writer_storage_lost(record_info *info)
{
	CAMD_LOG(CLOG_DEBUG,
		 "Record: mp4_file_handle != NULL, l_frame_time:%f, l_stop_recording_time_us+2sec:%f, "
		 "stream_end_time_us: %f\n",
		 info->last_video_us / 1e6, (info->end_frame_time_us + 2 * kSecond) / 1e6, info->end_frame_time_us / 1e6);
	writer_stop(info);
	writer_clear_times(info);
	post_regular_check_soon(info);
}

/* ================================ recording on / off ================================ */

int32_t writer_set_enable(record_info *info, int64_t enable)
{
	const int32_t on = enable != 0 ? 1 : 0;
	const int32_t was = info->enable.exchange(on);
	if (!on) {
		writer_stop(info);
	} else {
		if (info->mounting_status.load() != 1)
			info->next_check_time_us = now_us();
		if (!was) {
			if (has_file_open(info))
				writer_stop(info);
			info->continuous_running = 0;
			post_regular_check(info);
		}
	}
	char key[32];
	snprintf(key, sizeof key, "%s.record", prefix_of(info));
	if (nvramc_set_int_by_key(nvram(), key, on) != 0)
		CAMD_LOG(CLOG_WARN, "Rec: job_set_enable %s=%d failed!\n", key, on);
	return 0;
}

/* ================================ continuous minute files ================================ */

int64_t writer_minute_check(record_info *info)
{
	int64_t delay = kRegularCheckMs;
	/* Only onto a writable storage: a start without one would switch the
	 * card's recording off for good, and a card put back must resume. */
	if (!has_file_open(info) && info->enable.load() && info->continuous.load() &&
	    info->mounting_status.load() == 1) {
		const int64_t wall_us = plat_wall_us();
		const int64_t now = now_us();
		if (info->continuous_running && wall_us / kSecond % 60 > kMinuteEndSecond) {
			delay = kMinuteEndPollMs;
		} else {
			writer_clear_times(info);
			const bool minute = info->continuous_running != 0;
			const int64_t minute_start = now - wall_us % (60 * kSecond);
			const int64_t start =
				minute ? minute_start : (now / kSecond) * kSecond - info->prerecord.load() * kSecond;
			file_info request;
			if (writer_make_request(info, &request, start, minute_start + kMinuteFilePlan, minute))
				writer_start(info, request);
		}
	}
	return delay;
}

} // namespace recorder

/* ================================ recording state reports ================================ */

void record_attach_state_events(const record_state_ops *ops) { recorder::g_state_ops.attach(ops); }
