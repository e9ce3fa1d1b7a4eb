/*
 * recording.cpp - the recorder and its storage.
 *
 * Map: records and globals; small helpers (paths, locks, triggers,
 * settings); frame intake; mount check and storage (SD scripts, share
 * mount, web links, free space, empty directories, format); the jobs and
 * their dispatch; hot-plug thread; public calls; status; test hooks.
 *
 * Threads: each target's worker owns the target's fields; the frame
 * producers only touch the queues under the frame-insert spin lock; the
 * hot-plug thread runs mount checks, which a per-target mutex serialises
 * with the worker's. A target's worker never waits on the other target's
 * worker, except the SD worker in job 1, so the share worker must never
 * wait on the SD worker.
 */
#include "camd/recording.h"

#include "camd/ipcam_service.h"
#include "cgi_tavik/maintenance.h"
#include "common_functions/beneath.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/job_queue.h"
#include "common_functions/queue.h"
#include "component/event_manager.h"
#include "camd/ipcam_audio_center.h"
#include "component/av_stream_center.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/mp4_ffmpeg.h"
#include "component/recording_db.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"
#include "platform/share_options.h"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

/* ================================ records ================================ */

namespace {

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
};

constexpr int32_t kFrameQueueCapacity = 1760;
constexpr int32_t kJobQueueMax = 10;
constexpr int64_t kSecond = 1000000;
constexpr uint64_t kMinFreeKb = 111000;
constexpr int32_t kListMax = 50;
constexpr int32_t kRemovePasses = 5;
constexpr int32_t kTreeDepthMax = 16;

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
	int64_t next_space_check_us = 0;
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
	record_info *targets[2] = {nullptr, nullptr};
	std::atomic<int64_t> last_minute_frame_us{0};
};

std::atomic<record_context *> g_record{nullptr};
/* Public calls in flight; record_close waits for them after unpublishing. */
std::atomic<int32_t> g_users{0};
std::mutex g_life;

/* The share's connection settings, one set for the process. */
struct share_settings {
	std::mutex lock;
	char server[128] = "";
	char account[128] = "";
	char password[128] = "";
	char directory[128] = "";
} g_share;

/* Paths and seams (tests replace them). */
struct record_paths {
	std::string mounts = "/proc/mounts";
	std::string dev_dir = "/dev";
	std::string www_dir = "/www";
	std::string sd_root = "/media";
	std::string samba_root = "/mnt/samba";
	std::string scripts = "/etc/udev/scripts";
	std::string samba_dir = RECORD_SAMBA_MOUNT_DIR;
} g_paths;

std::atomic<record_storage_info_fn> g_storage_fn{nullptr};
std::atomic<record_command_fn> g_command_fn{nullptr};
std::atomic<record_share_mount_fn> g_share_mount_fn{nullptr};

/* ================================ helpers ================================ */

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

int64_t now_us()
{
	return common_get_monotonic_us();
}

nvram_client *nvram()
{
	service_context *ctx = service_get_context();
	return ctx ? ctx->nvram : nullptr;
}

const char *prefix_of(const record_info *info)
{
	return info->type == RECORD_TARGET_SD ? "sd" : "samba";
}

int32_t trigger_mount(const record_info *info)
{
	return info->type == RECORD_TARGET_SD ? 11 : 13;
}

int32_t trigger_recording(const record_info *info)
{
	return info->type == RECORD_TARGET_SD ? 10 : 12;
}

void report(int32_t trigger, int32_t status)
{
	TriggerH(trigger, 0, 1, status, 0, 0, nullptr, 0, 0, 0);
}

bool on_worker(const record_info *info)
{
	return pthread_equal(jobq_get_thread_id(info->jobs), pthread_self()) != 0;
}

/* Runs a job of the target: inline on its worker, else posted and waited. */
int32_t run_job(record_info *info, int32_t type, int64_t p1 = 0, int64_t p2 = 0, int32_t priority = 1);

void mount_point_of(record_info *info, char *out, size_t size)
{
	std::lock_guard guard(info->name_lock);
	snprintf(out, size, "%s", info->mount_point);
}

void set_mount_point(record_info *info, const char *mp)
{
	std::lock_guard guard(info->name_lock);
	snprintf(info->mount_point, sizeof info->mount_point, "%s", mp);
}

bool has_file_open(const record_info *info)
{
	return info->mp4_file_handle != nullptr;
}

/* "on for any value other than 0 and -1"; a missing key reads -1. */
int32_t read_flag(const char *key)
{
	int32_t v = nvramc_get_int_by_key(nvram(), key);
	return (v != 0 && v != -1) ? 1 : 0;
}

int32_t read_number(const char *key)
{
	char text[32] = "";
	if (nvramc_get_data_by_key(nvram(), key, text, sizeof text, nullptr, nullptr) != 0 || !text[0])
		return 0;
	int32_t v = atoi(text);
	return v < 0 ? 0 : v;
}

int32_t run_command(const char *command)
{
	if (record_command_fn fn = g_command_fn.load())
		return fn(command);
	char out[128] = "";
	return my_system(command, out, sizeof out);
}

bool node_exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

std::string sd_node(int32_t n, int32_t p = 0)
{
	char text[64];
	if (p > 0)
		snprintf(text, sizeof text, "/mmcblk%dp%d", n, p);
	else
		snprintf(text, sizeof text, "/mmcblk%d", n);
	return g_paths.dev_dir + text;
}

bool any_sd_node()
{
	for (int32_t n = 1; n <= 9; ++n)
		if (node_exists(sd_node(n)))
			return true;
	return false;
}

/* ================================ frame intake ================================ */

void intake(record_context *ctx, int32_t stream, int32_t type, int32_t key, int64_t time_us, const uint8_t *data,
	    int32_t length)
{
	/* Time of the first frame of each full wall-clock minute. */
	if (time(nullptr) % 60 == 0) {
		int64_t last = ctx->last_minute_frame_us.load(std::memory_order_relaxed);
		if (last == 0 || time_us - last > 49999999)
			ctx->last_minute_frame_us.store(time_us, std::memory_order_relaxed);
	}
	bool wants[2] = {false, false};
	for (int32_t t = 0; t < 2; ++t) {
		record_info *info = ctx->targets[t];
		if (!info)
			continue;
		wants[t] = type == 7 || (info->sensor_id.load(std::memory_order_relaxed) == 0 &&
					 info->stream_id.load(std::memory_order_relaxed) == stream);
	}
	if (!wants[0] && !wants[1])
		return;
	queue_element *element = queue_element_new(length);
	memcpy(queue_element_get_data(element), data, static_cast<size_t>(length));
	int32_t attempts = 0;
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
		if (type != 7 && info->stream_id.load(std::memory_order_relaxed) != stream)
			continue;
		/* The first push stamps the shared record's values, the others add
		 * a reference to it. */
		if (first)
			queue_push_element(info->frames, element, time_us, type, key, 1);
		else
			queue_push_element_ref(info->frames, element, 1);
		first = false;
	}
	ctx->insert_lock.unlock();
	queue_close_element(element);
}

/* ================================ storage ================================ */

/* A mount directory taken from the table as it stands: no escaped
 * characters (blank, tab, line break, backslash) and not cut short. */
bool plain_mount_dir(const char *dir)
{
	return strpbrk(dir, " \t\n\\") == nullptr && strlen(dir) < 128;
}

int32_t check_mount(record_info *info)
{
	std::lock_guard guard(info->check_lock);
	const int32_t previous = info->mounting_status.load();
	const char *pattern = info->type == RECORD_TARGET_SD ? "mmcb" : "samba";
	bool found = false;
	char dir[128] = "";
	char options[256] = "";
	bool rw = false, ro = false;
	if (FILE *f = setmntent(g_paths.mounts.c_str(), "r")) {
		struct mntent entry;
		char buffer[4096];
		while (getmntent_r(f, &entry, buffer, sizeof buffer)) {
			if (!strstr(entry.mnt_dir, pattern) || !plain_mount_dir(entry.mnt_dir))
				continue;
			snprintf(dir, sizeof dir, "%s", entry.mnt_dir);
			snprintf(options, sizeof options, "%s", entry.mnt_opts);
			rw = hasmntopt(&entry, "rw") != nullptr;
			ro = hasmntopt(&entry, "ro") != nullptr;
			found = true;
			break;
		}
		endmntent(f);
	}
	int32_t status;
	if (found) {
		set_mount_point(info, dir);
		info->next_check_time_us = 0;
		if (rw) {
			report(trigger_mount(info), 1);
			report(trigger_recording(info), (info->enable.load() && has_file_open(info)) ? 1 : 0);
			if (previous != 1)
				info->error_flag = 0;
			status = 1;
		} else {
			if (ro)
				CAMD_LOG(CLOG_WARN, "Record: type:%d, storage (Read Only mode) mounted on %s\n", info->type,
					 dir);
			else
				CAMD_LOG(CLOG_ERROR, "Record: type:%d, storage mounted on %s by unknow mode(%s)\n",
					 info->type, dir, options);
			report(trigger_mount(info), 2);
			CAMD_LOG(CLOG_DEBUG, "SD: ============ STORAGE_MOUNTED_READ_ONLY ===============\n");
			info->error_flag = 0;
			status = 2;
		}
	} else {
		char old[128];
		mount_point_of(info, old, sizeof old);
		CAMD_LOG(CLOG_DEBUG, "Record: type:%d, storage not exit, root:%s, mount point:%s\n", info->type,
			 pattern, old);
		if (info->type == RECORD_TARGET_SD) {
			if (any_sd_node()) {
				status = 3;
				report(11, 3);
			} else {
				info->error_flag = 0;
				status = 0;
				report(11, 0);
			}
		} else {
			info->error_flag = 0;
			status = 0;
			report(13, 0);
			if (info->next_check_time_us.load() == 0)
				info->next_check_time_us = now_us() + 10 * kSecond;
		}
	}
	info->mounting_status = status;
	char mp[128];
	mount_point_of(info, mp, sizeof mp);
	if (info->type == RECORD_TARGET_SD)
		recdb_set_mount_point(status == 1 ? mp : "");
	CAMD_LOG(CLOG_DEBUG, "Record: type:%d, storage mounted, root:%s, mount point:%s, status:%d\n", info->type,
		 info->root, mp, status);
	if (status == 1 && previous != 1)
		jobq_add_delay_job(info->jobs, 1000, 3, JOB_REGULAR_CHECK, 0, 0, 1);
	return status;
}

int32_t storage_info(const char *mp, uint64_t *free_kb, uint64_t *used_kb, uint64_t *total_kb)
{
	if (record_storage_info_fn fn = g_storage_fn.load())
		return fn(mp, free_kb, used_kb, total_kb);
	return GetStorageInfo(mp, free_kb, used_kb, total_kb);
}

/* The web server reaches a target's recordings through its link. */
void update_web_link(record_info *info, const char *mp)
{
	std::string link = g_paths.www_dir + (info->type == RECORD_TARGET_SD ? "/sdfile" : "/sambafile");
	char target[256];
	ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
	if (n >= 0) {
		target[n] = '\0';
		if (strcmp(target, mp) == 0)
			return;
	}
	if (unlink(link.c_str()) != 0 && errno != ENOENT) {
		CAMD_LOG(CLOG_WARN, "Record: type:%d, can't replace the web link %s: %s\n", info->type, link.c_str(),
			 strerror(errno));
		return;
	}
	sync();
	if (symlink(mp, link.c_str()) != 0)
		CAMD_LOG(CLOG_WARN, "Record: type:%d, can't link %s to %s: %s\n", info->type, link.c_str(), mp,
			 strerror(errno));
}

/* A directory of the storage, not opened through a link in its place: the
 * media is untrusted and a link there would lead the walks off it. */
DIR *open_storage_dir(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	DIR *d = fdopendir(fd);
	if (!d)
		close(fd);
	return d;
}

/* Removes empty directories below path; 1 when path itself was removed. */
int32_t remove_empty_dirs(const std::string &path, int32_t depth)
{
	DIR *d = open_storage_dir(path);
	if (!d)
		return 0;
	int32_t kept = 0;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::string child = path + "/" + e->d_name;
		struct stat st;
		if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && depth < kTreeDepthMax) {
			if (!remove_empty_dirs(child, depth + 1))
				++kept;
		} else {
			++kept;
		}
	}
	closedir(d);
	if (kept == 0 && path != "/" && rmdir(path.c_str()) == 0)
		return 1;
	return 0;
}

struct record_file {
	std::string path;
	uint64_t key;
	std::string name;
};

/* 14 digits, then ".mp4" or ".avi" in any case. */
bool recording_name(const char *name, uint64_t *key)
{
	if (strlen(name) != 18)
		return false;
	uint64_t k = 0;
	for (int32_t i = 0; i < 14; ++i) {
		if (name[i] < '0' || name[i] > '9')
			return false;
		k = k * 10 + static_cast<uint64_t>(name[i] - '0');
	}
	if (strcasecmp(name + 14, ".mp4") != 0 && strcasecmp(name + 14, ".avi") != 0)
		return false;
	*key = k;
	return true;
}

/* Keeps the kListMax oldest recordings (regular files only) below dir. */
int32_t collect_files(const std::string &dir, std::vector<record_file> &list, int32_t depth)
{
	DIR *d = open_storage_dir(dir);
	if (!d) {
		CAMD_LOG(CLOG_WARN, "Record: Can't open folder, path:%s\n", dir.c_str());
		return -1;
	}
	int32_t result = 0;
	while (struct dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::string child = dir + "/" + e->d_name;
		struct stat st;
		if (lstat(child.c_str(), &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			if (depth >= kTreeDepthMax)
				continue;
			if (collect_files(child, list, depth + 1) < 0) {
				CAMD_LOG(CLOG_WARN, "Record: Can't get record files from sub-folder, path:%s\n",
					 child.c_str());
				result = -1;
				break;
			}
			continue;
		}
		uint64_t key;
		if (!S_ISREG(st.st_mode) || !recording_name(e->d_name, &key))
			continue;
		if (static_cast<int32_t>(list.size()) >= kListMax && key >= list.back().key)
			continue;
		record_file f{child, key, e->d_name};
		/* After the last equal key: equal keys keep their order of discovery. */
		auto at = std::upper_bound(list.begin(), list.end(), key,
					   [](uint64_t k, const record_file &r) { return k < r.key; });
		list.insert(at, std::move(f));
		if (static_cast<int32_t>(list.size()) > kListMax)
			list.pop_back();
	}
	closedir(d);
	return result;
}

std::string video_dir_of(const char *mp)
{
	return std::string(mp) + "/video";
}

int32_t local_time_of_name(const std::string &name, int64_t *seconds)
{
	struct tm tm{};
	if (sscanf(name.c_str(), "%4d%2d%2d%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
		   &tm.tm_sec) != 6)
		return -1;
	tm.tm_year -= 1900;
	tm.tm_mon -= 1;
	tm.tm_isdst = -1;
	*seconds = mktime(&tm);
	return 0;
}

void samba_umount_dir()
{
	const char *dir = g_paths.samba_dir.c_str();
	int ret = umount2(dir, MNT_FORCE);
	int err = errno;
	if (ret != 0)
		perror("umount2 samba");
	usleep(50000);
	printf("%s...system call:umount %s %s\n", __func__, dir, ret == 0 ? "Sucess" : "Failed");
	printf("MountRet: %d, error number: %d\n", ret, ret == 0 ? 0 : err);
}

int32_t sd_mount_all(const char *script)
{
	std::string path = g_paths.scripts + "/" + script;
	if (!common_is_file_exist(path.c_str())) {
		if (strcmp(script, "mount.sh") == 0)
			CAMD_LOG(CLOG_ERROR, "Record: do sd mount failed. File: %s/mount.sh does not exist!\n",
				 g_paths.scripts.c_str());
		else
			CAMD_LOG(CLOG_ERROR, "Record: do sd umount failed. File: %s/umount.sh does not exist!\n",
				 g_paths.scripts.c_str());
		return -1;
	}
	for (int32_t n = 1; n <= 9; ++n) {
		std::string dev = sd_node(n);
		if (!node_exists(dev))
			continue;
		/* Node names are ours, never outside input. */
		run_command((path + " " + dev).c_str());
		for (int32_t p = 1; p <= 9; ++p) {
			std::string part = sd_node(n, p);
			if (!node_exists(part))
				break;
			run_command((path + " " + part).c_str());
		}
	}
	return 0;
}

int32_t free_space(record_info *info)
{
	if (check_mount(info) != 1)
		return 0;
	char mp[128];
	mount_point_of(info, mp, sizeof mp);
	if (!mp[0])
		return 0;
	update_web_link(info, mp);
	uint64_t free_kb = 0, used_kb = 0, total_kb = 0;
	if (!storage_info(mp, &free_kb, &used_kb, &total_kb) || total_kb == 0) {
		CAMD_LOG(CLOG_ERROR,
			 "Record: type:%d, Get storage's usage info fail, umount storage, total:%llu KB, mount point:%s\n",
			 info->type, static_cast<unsigned long long>(total_kb), mp);
		if (info->type == RECORD_TARGET_SD)
			do_sd_umount();
		else
			samba_umount_dir();
		umount2(mp, MNT_DETACH);
		rmdir(mp);
		check_mount(info);
		return -1;
	}
	const int32_t limit = info->disk_limit.load();
	auto usage = [&] { return static_cast<int32_t>(used_kb * 100 / total_kb); };
	const std::string video = video_dir_of(mp);
	if (usage() < limit && free_kb > kMinFreeKb - 1) {
		remove_empty_dirs(video, 0);
		sync();
		return 0;
	}
	char current[128];
	{
		std::lock_guard guard(info->name_lock);
		snprintf(current, sizeof current, "%s", info->name);
	}
	int32_t errors = 0;
	bool enough = false, one_more = false;
	for (int32_t pass = 0; pass < kRemovePasses && !enough; ++pass) {
		std::vector<record_file> list;
		collect_files(video, list, 0);
		if (list.empty())
			return -1;
		bool pass_error = false;
		for (const record_file &f : list) {
			struct stat st;
			if ((current[0] && f.name == current) || lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
				continue;
			CAMD_LOG(CLOG_DEBUG, "Record: type:%d, Removed file, path: %s\n", info->type, f.path.c_str());
			if (unlink(f.path.c_str()) != 0) {
				CAMD_LOG(CLOG_WARN, "Record: type:%d, Removed file fail, path: %s\n", info->type,
					 f.path.c_str());
				continue;
			}
			std::string dir = f.path.substr(0, f.path.rfind('/'));
			if (!dir.empty() && dir != "/")
				rmdir(dir.c_str());
			if (info->type == RECORD_TARGET_SD) {
				int64_t t;
				if (local_time_of_name(f.name, &t) == 0)
					recdb_remove_record(t, f.path.c_str());
			}
			if (one_more) {
				enough = true;
				break;
			}
			if (!storage_info(mp, &free_kb, &used_kb, &total_kb) || total_kb == 0) {
				++errors;
				CAMD_LOG(CLOG_WARN, "Record: type:%d, Can't get storage(%s) information, err cnt:%d\n",
					 info->type, mp, errors);
				pass_error = true;
				break;
			}
			if (usage() < limit && free_kb >= kMinFreeKb) {
				CAMD_LOG(CLOG_DEBUG, "Record: type:%d, usage %llu of %llu KB, %llu KB free, one more to remove\n",
					 info->type, static_cast<unsigned long long>(used_kb),
					 static_cast<unsigned long long>(total_kb), static_cast<unsigned long long>(free_kb));
				one_more = true;
			}
		}
		if (one_more)
			enough = true;
		(void)pass_error;
	}
	if (errors >= kRemovePasses)
		return -1;
	remove_empty_dirs(video, 0);
	if (errors)
		check_mount(info);
	sync();
	return enough ? 0 : -1;
}

/* The steps of mkfs.vfat on one node; 0 or its failure. */
int32_t format_node(const std::string &node)
{
	std::string command = "mkfs.vfat -v " + node;
	int32_t st = run_command(command.c_str());
	if (st != 0) {
		printf("format %s Failed\n", node.c_str());
		CAMD_LOG(CLOG_ERROR, "Record: format %s failed, status %d\n", node.c_str(), st);
		return -1;
	}
	CAMD_LOG(CLOG_INFO, "Record: formatted %s\n", node.c_str());
	return 0;
}

/* ================================ share ================================ */

bool has_control(const char *text)
{
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
		if (*p < 0x20 || *p == 0x7f)
			return true;
	return false;
}

int32_t share_mount(const char *source, const char *target, const char *options)
{
	if (record_share_mount_fn fn = g_share_mount_fn.load())
		return fn(source, target, options);
	return plat_mount_share(source, target, options);
}

int32_t connect_share(record_info *info)
{
	char server[128], account[128], password[128], directory[128];
	{
		std::lock_guard guard(g_share.lock);
		memcpy(server, g_share.server, sizeof server);
		memcpy(account, g_share.account, sizeof account);
		memcpy(password, g_share.password, sizeof password);
		memcpy(directory, g_share.directory, sizeof directory);
	}
	std::string source = std::string("//") + server + directory;
	std::string first, fallback;
	const bool usable = server[0] && directory[0] && !has_control(server) && !has_control(directory) &&
			    !strpbrk(server, "/\\ ") && directory[0] == '/' &&
			    plat_make_share_options(account, password, "nounix,noserverino", &first) == 0 &&
			    plat_make_share_options(account, password, nullptr, &fallback) == 0;
	char shown[300];
	snprintf(shown, sizeof shown, "username=%s,password=***", account);
	if (usable) {
		common_mkdir_recursive(g_paths.samba_dir.c_str(), 0777);
		int ret = share_mount(source.c_str(), g_paths.samba_dir.c_str(), first.c_str());
		if (ret != 0)
			ret = share_mount(source.c_str(), g_paths.samba_dir.c_str(), fallback.c_str());
		CAMD_LOG(CLOG_DEBUG, "Record: type:%d, Connect to samba server %s, ret:%d, server path:%s, option:%s\n",
			 info->type, ret == 0 ? "Success" : "Fail", ret, source.c_str(), shown);
		if (ret != 0)
			CAMD_LOG(CLOG_WARN, "Record: type:%d, share %s not mounted: %s\n", info->type, source.c_str(),
				 strerror(errno));
	} else {
		CAMD_LOG(CLOG_WARN, "Record: type:%d, Connect to samba server fail,server path:%s, option:%s\n",
			 info->type, source.c_str(), shown);
	}
	check_mount(info);
	return info->mounting_status.load() == 1 ? 0 : -1;
}

/* ================================ jobs ================================ */

int32_t stop_recording(record_info *info);
int32_t job_set_enable(record_info *info, int64_t enable);

void post_regular_check(record_info *info)
{
	jobq_remove_job(info->jobs, JOB_REGULAR_CHECK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	jobq_add_delay_job(info->jobs, 100, 3, JOB_REGULAR_CHECK, 1, 1, 1);
}

int32_t job_set_enable(record_info *info, int64_t enable)
{
	const int32_t on = enable != 0 ? 1 : 0;
	const int32_t was = info->enable.exchange(on);
	if (!on) {
		stop_recording(info);
	} else {
		if (info->mounting_status.load() != 1)
			info->next_check_time_us = now_us();
		if (!was) {
			if (has_file_open(info))
				stop_recording(info);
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

int32_t job_set_stream(record_info *info, int32_t stream, bool save)
{
	stop_recording(info);
	record_context *ctx = g_record.load();
	if (ctx)
		ctx->insert_lock.lock();
	info->sensor_id = 0;
	info->stream_id = stream;
	info->encode_type = avsetting_get_encode_type(0, stream);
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

/* ---- reports of opened and closed files ---- */

constexpr const char *kRecordingToken = "RecordingToken000";
constexpr const char *kTrackTokens[3] = {"VideoTrackToken000", "AudioTrackToken000", "MetadataTrackToken000"};

/* The event time: the name's local time when started, else the given one. */
int64_t state_event_time(int32_t started, const char *file_name, int64_t seconds)
{
	int64_t t = 0;
	if (started && file_name && local_time_of_name(file_name, &t) == 0)
		return t;
	return seconds;
}

int32_t close_file(record_info *info)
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
int32_t stop_recording(record_info *info)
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
		const int32_t kind = info->continuous.load() ? 2 : 1;
		onvif_recording_state_event(0, name, t, kind);
		onvif_track_state_event(0, name, t, kind);
	} else if (path[0]) {
		CAMD_LOG(CLOG_INFO, "Record: type:%d, file closed, Queue size:%d, file:%s\n", info->type,
			 queue_get_count(info->frames), path);
		CAMD_LOG(CLOG_DEBUG, "Record: type:%d, video frames %d from %lld to %lld us, file:%s\n", info->type,
			 info->video_count, static_cast<long long>(info->first_video_us),
			 static_cast<long long>(info->last_video_us), path);
		int64_t t = 0;
		common_parse_time_string(name, &t);
		const int32_t kind = info->continuous.load() ? 2 : 1;
		recdb_recording_insert(t, path, name, 1, kind, "", "", nullptr, nullptr);
		onvif_recording_state_event(0, name, t, kind);
		onvif_track_state_event(0, name, t, kind);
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
bool make_request(record_info *info, file_info *request, int64_t start_us, int64_t end_us, bool minute)
{
	char mp[128];
	mount_point_of(info, mp, sizeof mp);
	time_t now = time(nullptr);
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

/* Unmounts the target's storage after a failed create (3) or write (2). */
void storage_failure(record_info *info, int32_t value)
{
	char mp[128];
	mount_point_of(info, mp, sizeof mp);
	if (info->type == RECORD_TARGET_SD) {
		do_sd_umount();
	} else {
		do_samba_umount();
	}
	if (mp[0]) {
		umount2(mp, MNT_DETACH);
		rmdir(mp);
	}
	check_mount(info);
	info->next_check_time_us = now_us() + 15 * kSecond;
	report(trigger_recording(info), value);
}

void schedule_retry(record_info *info)
{
	if (info->retry_count == 0)
		return;
	--info->retry_count;
	const int64_t now = now_us();
	make_request(info, &info->retry_request, now - (info->prerecord.load() + 1) * kSecond,
		     now + info->event_seconds * kSecond, false);
	CAMD_LOG(CLOG_DEBUG,
		 "Record: create record file, l_file_info.start_frame_time_us: %f, l_file_info.end_frame_time_us: %f\n",
		 info->retry_request.start_frame_time_us / 1e6, info->retry_request.end_frame_time_us / 1e6);
	jobq_add_delay_job(info->jobs, 300, 2, JOB_START_RECORDING, 0, 0, 1);
}

/* Opens a new recording file at path (below the target's mount point) for
 * writing: its folders made 0750 and the file 0640, never through a link
 * on the storage. The descriptor, or -1 (logged). hour_fd gets the file's
 * folder (to remove the file again), or -1. */
int open_recording_file(record_info *info, const char *path, int *hour_fd)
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

int32_t create_record_file(record_info *info, const char *path)
{
	common_drop_caches(3);
	const int32_t stream = info->stream_id.load();
	int32_t width = avsetting_get_width(0, stream), height = avsetting_get_height(0, stream);
	const int32_t orientation = avsetting_get_orientation(0);
	if (orientation == 1 || orientation == 3 || orientation == 5 || orientation == 7)
		std::swap(width, height);
	const bool h265 = info->encode_type.load() == 2;
	parameter_set_buffer sps{}, pps{}, vps{};
	if (avcenter_get_parameter_sets(0, stream, &sps, &pps, h265 ? &vps : nullptr) != 0) {
		CAMD_LOG(CLOG_WARN, "Record: XXX create record file get sps pps function failed!\n");
		schedule_retry(info);
		return -2;
	}
	int32_t rate = 0, frame_size = 0;
	if (ipacenter_has_audio_feature() == 1 && ipacenter_get_audio_enable(0) == 1) {
		rate = ipacenter_get_record_samplerate(0);
		frame_size = 1024; /* samples in one AAC frame */
	}
	int hour_dir = -1;
	const int fd = open_recording_file(info, path, &hour_dir);
	ffmpeg_record_file *writer =
		fd < 0 ? nullptr
		       : ffmpeg_create_record_file_fd(fd, path, width, height, avsetting_get_fps(0, stream), h265 ? 2 : 0,
						      sps.raw, sps.length, pps.raw, pps.length, h265 ? vps.raw : nullptr,
						      h265 ? vps.length : 0, rate, 1, frame_size);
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

void post_update(record_info *info, int64_t delay_ms)
{
	jobq_add_delay_job(info->jobs, delay_ms, 2, JOB_UPDATE_FILE, 0, 0, 1);
}

int32_t start_recording(record_info *info, const file_info &request)
{
	if (info->mounting_status.load() != 1 || !info->enable.load()) {
		CAMD_LOG(CLOG_WARN, "Record: record job start, type=%d, mounting_status=%d,settings.enable=%d\n",
			 info->type, info->mounting_status.load(), info->enable.load());
		stop_recording(info);
		/* Only the card's own target switches its recording off: the share
		 * keeps its setting and is reconnected by the regular check. */
		if (info->mounting_status.load() != 1 && info->enable.load() && info->type == RECORD_TARGET_SD)
			job_set_enable(info, 0);
		return -1;
	}
	const int64_t now = now_us();
	if (has_file_open(info)) {
		if (info->continuous.load())
			info->continuous_running = 1;
		else if (request.end_frame_time_us > info->end_frame_time_us)
			info->end_frame_time_us = request.end_frame_time_us;
	} else {
		free_space(info);
		if (info->mounting_status.load() != 1)
			return -1;
		const int32_t ret = create_record_file(info, request.path);
		if (ret != 0) {
			CAMD_LOG(CLOG_ERROR, "Record: type:%d, Can't create recording file , file:%s\n", info->type,
				 request.path);
			info->error_flag = 1;
			char mp[128];
			mount_point_of(info, mp, sizeof mp);
			remove_empty_dirs(video_dir_of(mp), 0);
			if (ret == -1)
				storage_failure(info, 3);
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
		const int32_t kind = info->continuous.load() ? 2 : 1;
		if (info->type == RECORD_TARGET_SD) {
			report(10, 1);
			onvif_recording_state_event(1, request.name, time(nullptr), kind);
			onvif_track_state_event(1, request.name, time(nullptr), kind);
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
	info->next_space_check_us = now + 30 * kSecond;
	info->next_cache_drop_us = now + 15 * kSecond;
	post_update(info, info->continuous.load() && info->continuous_running ? 30 : 10);
	return 0;
}

/* Job 6: p1 the request (borrowed from a waiting caller), or none for the
 * target's pending retry. */
int32_t job_start_recording(record_info *info, int64_t p1, int64_t p2)
{
	if (!p1) {
		const file_info request = info->retry_request;
		return start_recording(info, request);
	}
	const file_info &request = *reinterpret_cast<const file_info *>(p1);
	const int32_t result = start_recording(info, request);
	/* An event request (p2 its seconds + 1) is tried again three times. */
	if (p2 > 0 && !has_file_open(info)) {
		info->retry_count = 3;
		info->event_seconds = static_cast<int32_t>(p2 - 1);
		info->retry_request = request;
		jobq_add_delay_job(info->jobs, 300, 2, JOB_START_RECORDING, 0, 0, 1);
	}
	return result;
}

void clear_times(record_info *info)
{
	info->start_frame_time_us = 0;
	info->end_frame_time_us = 0;
	info->file_create_time_us = 0;
}

void post_regular_check_soon(record_info *info)
{
	jobq_remove_job(info->jobs, JOB_REGULAR_CHECK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	jobq_add_delay_job(info->jobs, 30, 3, JOB_REGULAR_CHECK, 1, 1, 1);
}

/* Job 9: drains the frame queue into the open file, ending it where due. */
int32_t job_update_file(record_info *info)
{
	if (!has_file_open(info) || info->mounting_status.load() != 1) {
		stop_recording(info);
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
			info->next_cache_drop_us = now + 15 * kSecond;
			if (info->next_cache_drop_us + 5 * kSecond > stop)
				info->next_cache_drop_us = 0;
		}
		if (info->next_space_check_us && now > info->next_space_check_us) {
			free_space(info);
			info->next_space_check_us = now + 30 * kSecond;
			if (info->next_space_check_us + 5 * kSecond > stop)
				info->next_space_check_us = 0;
			continue;
		}
		if (info->end_frame_time_us - info->file_create_time_us > 65 * kSecond) {
			if (!continuous) {
				stop = info->file_create_time_us + 59500000;
			} else if (ctx) {
				const int64_t minute = ctx->last_minute_frame_us.load();
				if (minute <= info->end_frame_time_us && minute > info->file_create_time_us + 999999 &&
				    minute != stop) {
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
		} else if ((type == 1 || type == 2) && key == 1) {
			if ((t >= stop && t <= stop + 999999) || t > stop + 1999999) {
				queue_release_peek(info->frames);
				stop_recording(info);
				closed = true;
				break;
			}
			kind = MP4_FRAME_VIDEO_KEY;
		} else if (type == 1 || type == 2 || type == 7) {
			if (t > stop + 1999999) {
				queue_release_peek(info->frames);
				stop_recording(info);
				closed = true;
				break;
			}
			if (info->video_count > 0) {
				if (t >= stop && t <= stop + 999999 && !info->idr_requested) {
					avcenter_force_idr(0, stream);
					info->idr_requested = 1;
				}
				kind = type == 7 ? MP4_FRAME_AUDIO : MP4_FRAME_VIDEO;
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
			stop_recording(info);
			storage_failure(info, 2);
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
	if (!closed && has_file_open(info)) {
		if (info->mounting_status.load() != 1 || !info->enable.load() || last_t > stop + 1999999 ||
		    last_t >= info->end_frame_time_us) {
			CAMD_LOG(CLOG_DEBUG,
				 "Record: mp4_file_handle != NULL, l_frame_time:%f, l_stop_recording_time_us+2sec:%f, "
				 "stream_end_time_us: %f\n",
				 last_t / 1e6, (stop + 2 * kSecond) / 1e6, info->end_frame_time_us / 1e6);
			stop_recording(info);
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
		if (make_request(info, &next, last_t, info->end_frame_time_us, false) &&
		    start_recording(info, next) == 0 && has_file_open(info))
			return 0;
	}
	clear_times(info);
	post_regular_check_soon(info);
	return 0;
}

void read_share_key(const char *key, char *field, size_t size)
{
	char text[128] = "";
	if (nvramc_get_data_by_key(nvram(), key, text, sizeof text, nullptr, nullptr) != 0) {
		CAMD_LOG(CLOG_WARN, "RecordL: _reload_nvram_setting, nvramc_get_data_by_key(%s) failed!\n", key);
		return;
	}
	std::lock_guard guard(g_share.lock);
	snprintf(field, size, "%s", text);
}

int32_t job_reload(record_info *info, int64_t keep)
{
	const int32_t old_sensor = info->sensor_id.load(), old_stream = info->stream_id.load();
	const int32_t old_type = info->encode_type.load(), old_continuous = info->continuous.load();
	const char *p = prefix_of(info);
	char key[32];
	snprintf(key, sizeof key, "%s.continuous", p);
	const int32_t continuous = read_flag(key);
	if (old_continuous == 1 && continuous == 0)
		stop_recording(info);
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
		read_share_key("samba.server", g_share.server, sizeof g_share.server);
		read_share_key("samba.account", g_share.account, sizeof g_share.account);
		read_share_key("samba.password", g_share.password, sizeof g_share.password);
		read_share_key("samba.directory", g_share.directory, sizeof g_share.directory);
		std::lock_guard guard(g_share.lock);
		CAMD_LOG(CLOG_DEBUG, "Record: samba server:%s, account:%s, directory:%s\n", g_share.server,
			 g_share.account, g_share.directory);
	}
	if (profile > 3) {
		enable = 0;
		profile = 3;
	}
	info->enable = enable;
	const int32_t type = avsetting_get_encode_type(0, profile);
	if (continuous != old_continuous)
		info->continuous_running = 0;
	if (keep == 0 || profile != old_stream || type != old_type || old_sensor != 0) {
		info->continuous_running = 0;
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
	check_mount(info);
	jobq_remove_job(info->jobs, JOB_REGULAR_CHECK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	if (status) {
		job_reload(info, 0);
		jobq_add_delay_job(info->jobs, 100, 3, JOB_ERASE_OLD, 1, 1, 0);
	} else {
		stop_recording(info);
	}
	info->next_check_time_us = now_us() + 100000;
	return 0;
}

int32_t job_service_status(record_info *info, int64_t status)
{
	record_context *ctx = g_record.load();
	if (!ctx)
		return -1;
	ctx->service_status = status ? 1 : 0;
	CAMD_LOG(CLOG_INFO, "Recoed: enable_service=%d\n", ctx->service_status.load());
	for (record_info *t : ctx->targets) {
		if (!t)
			continue;
		if (t == info)
			service_steps(t, status);
		else
			jobq_add_job(t->jobs, 1, JOB_SERVICE_STEPS, status, 0, 1, 0);
	}
	return 0;
}

/* The storage retry of the regular check; the file starts of continuous
 * recording join it with the recording files. */
int32_t job_regular_check(record_info *info, int64_t repost)
{
	record_context *ctx = g_record.load();
	if (!ctx || ctx->service_status.load() == 0)
		return 0;
	const int64_t due = info->next_check_time_us.load();
	if (due && now_us() >= due) {
		if (info->type == RECORD_TARGET_SD) {
			CAMD_LOG(CLOG_DEBUG, "Record: regular check SD, mounting_status=%d\n", info->mounting_status.load());
			int64_t next = 0;
			if (info->mounting_status.load() == 0 && any_sd_node()) {
				sd_mount_all("mount.sh");
				run_job(info, JOB_CHECK_MOUNT);
				if (check_mount(info) == 1)
					next = now_us() + 30 * kSecond;
			}
			info->next_check_time_us = next;
		} else {
			const int32_t st = info->mounting_status.load();
			int64_t next = 0;
			if ((st == 0 || st == 3) && info->enable.load() && connect_share(info) != 0)
				next = now_us() + 60 * kSecond;
			info->next_check_time_us = next;
		}
	}
	int64_t delay = 1000;
	/* Only onto a writable storage: a start without one would switch the
	 * card's recording off for good, and a card put back must resume. */
	if (!has_file_open(info) && info->enable.load() && info->continuous.load() &&
	    info->mounting_status.load() == 1) {
		struct timespec wall;
		clock_gettime(CLOCK_REALTIME, &wall);
		const int64_t wall_us = static_cast<int64_t>(wall.tv_sec) * kSecond + wall.tv_nsec / 1000;
		const int64_t now = now_us();
		if (info->continuous_running && wall.tv_sec % 60 > 54) {
			delay = 100;
		} else {
			clear_times(info);
			const bool minute = info->continuous_running != 0;
			const int64_t minute_start = now - wall_us % (60 * kSecond);
			const int64_t start =
				minute ? minute_start : (now / kSecond) * kSecond - info->prerecord.load() * kSecond;
			file_info request;
			if (make_request(info, &request, start, minute_start + 60200000, minute))
				start_recording(info, request);
		}
	}
	if (repost)
		jobq_add_delay_job(info->jobs, delay, 2, JOB_REGULAR_CHECK, 1, 1, 1);
	return 0;
}

int32_t job_erase_old(record_info *info, int64_t repost)
{
	const bool writing = info->enable.load() && info->mounting_status.load() == 1 &&
			     (has_file_open(info) || info->continuous.load());
	const int64_t window = writing ? (info->prerecord.load() + 5) * kSecond
				       : info->prerecord.load() * kSecond + 500000;
	const int64_t limit = now_us() - window;
	if (limit >= 1) {
		for (;;) {
			int64_t t = 0;
			if (queue_peeking_element(info->frames, nullptr, nullptr, &t, nullptr, nullptr, nullptr, 0) != 0)
				break;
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

int32_t record_job_handler(int32_t type, int64_t p1, int64_t p2, void *user)
{
	auto *info = static_cast<record_info *>(user);
	if (!info)
		return RECORD_JOB_NOT_SERVED;
	switch (type) {
	case JOB_SET_ENABLE:
		return job_set_enable(info, p1);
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
		return job_start_recording(info, p1, p2);
	case JOB_STOP_RECORDING:
		return stop_recording(info);
	case JOB_UPDATE_FILE:
		return job_update_file(info);
	case JOB_SET_STREAM:
		if (p1 < 0 || p1 > 3 || p2 != 0)
			return RECORD_JOB_NOT_SERVED;
		return job_set_stream(info, static_cast<int32_t>(p1), true);
	case JOB_CHECK_MOUNT:
		if (check_mount(info) == 1 && info->error_flag.load() == 0)
			free_space(info);
		return 0;
	case JOB_CONNECT_SHARE:
		return connect_share(info);
	case JOB_ERASE_OLD:
		return job_erase_old(info, p1);
	default:
		return RECORD_JOB_NOT_SERVED;
	}
}

int32_t run_job(record_info *info, int32_t type, int64_t p1, int64_t p2, int32_t priority)
{
	if (on_worker(info))
		return record_job_handler(type, p1, p2, info);
	return jobq_add_job(info->jobs, priority, type, p1, p2, 1, 0);
}

/* ================================ hot-plug ================================ */

void run_checks(record_context *ctx, int32_t *last_status, int32_t *last_error)
{
	for (record_info *t : ctx->targets) {
		if (!t)
			continue;
		*last_status = check_mount(t);
		*last_error = t->error_flag.load();
	}
}

void hotplug_thread(record_context *ctx)
{
	pthread_setname_np(pthread_self(), "record_inotify");
	CAMD_LOG(CLOG_INFO, "Create thread, pid:%4lu\n", static_cast<unsigned long>(gettid()));
	auto stopped = [ctx] { return ctx->stop.load() != 0; };
	auto sleep_s = [&](int32_t s) {
		for (int32_t i = 0; i < s * 10 && !stopped(); ++i)
			usleep(100000);
	};
	int fd = -1;
	for (int32_t i = 1; i <= 10 && !stopped(); ++i) {
		fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
		if (fd >= 0)
			break;
		CAMD_LOG(CLOG_WARN, "Record: Can't initialize inotify functions, count:%d\n", i);
		sleep_s(1);
	}
	std::vector<int> watches;
	bool watched = fd >= 0;
	if (watched) {
		std::vector<std::string> dirs;
		for (record_info *t : ctx->targets)
			if (t)
				dirs.emplace_back(t->root);
		dirs.push_back(g_paths.dev_dir);
		for (const std::string &dir : dirs) {
			int wd = -1;
			for (int32_t i = 1; i <= 10 && !stopped(); ++i) {
				mkdir(dir.c_str(), 0755);
				wd = inotify_add_watch(fd, dir.c_str(),
						       IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
							       IN_UNMOUNT);
				if (wd >= 0)
					break;
				CAMD_LOG(CLOG_WARN, "Record: Can't add inotify watch, count=%d, dir:%s\n", i, dir.c_str());
				sleep_s(1);
			}
			if (wd < 0)
				watched = false;
			else
				watches.push_back(wd);
		}
	}
	int32_t last_status = 0, last_error = 0;
	if (!watched) {
		int64_t due = 0;
		while (!stopped()) {
			if (common_get_monotonic_sec() >= due) {
				run_checks(ctx, &last_status, &last_error);
				due = common_get_monotonic_sec() +
				      ((last_status == 1 || last_status == 2 || last_error) ? 120 : 60);
			}
			sleep_s(1);
		}
	} else {
		int64_t due = common_get_monotonic_sec();
		int32_t follow_ups = 3;
		/* The kernel flags changes of the mount table on its file. */
		int table = open(g_paths.mounts.c_str(), O_RDONLY | O_CLOEXEC);
		char buffer[4096 + sizeof(struct inotify_event) + 256];
		size_t kept = 0;
		while (!stopped()) {
			if (due >= 0 && common_get_monotonic_sec() >= due) {
				run_checks(ctx, &last_status, &last_error);
				if (follow_ups > 0) {
					--follow_ups;
					due = common_get_monotonic_sec() + 3;
				} else {
					due = -1;
				}
			}
			struct pollfd p[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
					      {.fd = table, .events = POLLPRI, .revents = 0}};
			if (poll(p, table >= 0 ? 2 : 1, 1000) <= 0)
				continue;
			/* A changed mount table (a card remounted read-only, a share
			 * taken away) makes no file event: check as for one. */
			if (p[1].revents & (POLLPRI | POLLERR)) {
				CAMD_LOG(CLOG_DEBUG, "Record: Detected modified, content:%s, mask:0x%04X\n", "mount table", 0);
				usleep(500000);
				due = common_get_monotonic_sec();
				follow_ups = 5;
			}
			if (!(p[0].revents & POLLIN))
				continue;
			ssize_t n;
			do
				n = read(fd, buffer + kept, 4096);
			while (n < 0 && errno == EINTR);
			if (n <= 0)
				continue;
			size_t total = kept + static_cast<size_t>(n), at = 0;
			while (total - at >= sizeof(struct inotify_event)) {
				struct inotify_event ev;
				memcpy(&ev, buffer + at, sizeof ev);
				if (total - at < sizeof ev + ev.len)
					break;
				CAMD_LOG(CLOG_DEBUG, "Record: Detected modified, content:%s, mask:0x%04X\n",
					 ev.len ? buffer + at + sizeof ev : "", ev.mask);
				at += sizeof ev + ev.len;
			}
			kept = total - at;
			memmove(buffer, buffer + at, kept);
			usleep(500000);
			due = common_get_monotonic_sec();
			follow_ups = 5;
		}
		if (table >= 0)
			close(table);
	}
	for (int wd : watches)
		inotify_rm_watch(fd, wd);
	if (fd >= 0)
		close(fd);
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
		record_ref ref;
		record_info *info = ref.target(type);
		if (info) {
			run_job(info, JOB_CHECK_MOUNT);
			const int32_t error = info->error_flag.load(), st = info->mounting_status.load();
			if (error || st == 1 || st == 2) {
				char mp[128];
				mount_point_of(info, mp, sizeof mp);
				uint64_t used = 0;
				if (mp[0] && storage_info(mp, &free_kb, &used, &total)) {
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
	const int32_t rec = type == RECORD_TARGET_SD ? 10 : 12;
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
		snprintf(info->root, sizeof info->root, "%s",
			 (t == RECORD_TARGET_SD ? g_paths.sd_root : g_paths.samba_root).c_str());
		if (!common_is_dir_exist(info->root))
			common_mkdir_recursive(info->root, 0777);
		info->disk_limit = t == RECORD_TARGET_SD ? 80 : 90;
		info->next_check_time_us = now_us() + 3 * kSecond;
		info->jobs = jobq_create_with_name(kJobQueueMax, record_job_handler, info,
						   t == RECORD_TARGET_SD ? "record_sd" : "record_samba");
		ctx->targets[t] = info;
	}
	g_record.store(ctx);
	try {
		ctx->hotplug = std::thread(hotplug_thread, ctx);
	} catch (...) {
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
	ctx->stop = 1;
	if (ctx->hotplug.joinable())
		ctx->hotplug.join();
	for (record_info *t : ctx->targets)
		if (t)
			jobq_add_job(t->jobs, 1, JOB_STOP_RECORDING, 0, 0, 1, 0);
	/* No new caller finds the recorder; those inside finish first. */
	g_record.store(nullptr);
	while (g_users.load() != 0)
		std::this_thread::yield();
	ctx->insert_lock.lock();
	ctx->insert_lock.unlock();
	for (record_info *&t : ctx->targets) {
		if (!t)
			continue;
		jobq_destroy(t->jobs);
		queue_destroy(t->frames);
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
	record_ref ref;
	if (!ref.get())
		return -1;
	record_info *info = ref.target(0) ? ref.target(0) : ref.target(1);
	if (!info)
		return -999;
	if (wait)
		return run_job(info, JOB_SERVICE_STATUS, status);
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
	const int64_t wall = time(nullptr);
	int64_t last = info->last_request_s.load();
	do {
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
	make_request(info, &request, now - (info->prerecord.load() + 1) * kSecond, now + int64_t{seconds} * kSecond,
		     false);
	CAMD_LOG(CLOG_DEBUG,
		 "Record: trigger record, l_file_info.start_frame_time_us: %f, l_file_info.end_frame_time_us: %f\n",
		 request.start_frame_time_us / 1e6, request.end_frame_time_us / 1e6);
	return run_job(info, JOB_START_RECORDING, reinterpret_cast<int64_t>(&request), std::max(seconds, 0) + 1);
}

/* ================================ storage ================================ */

int32_t record_check_storage_mount_status(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? check_mount(info) : -1;
}

int32_t do_sd_mount()
{
	CAMD_LOG(CLOG_DEBUG, "do_sd_mount, root_disk_id=%d \n", 0);
	sd_mount_all("mount.sh");
	record_ref ref;
	if (record_info *info = ref.target(RECORD_TARGET_SD))
		run_job(info, JOB_CHECK_MOUNT);
	return 0;
}

int32_t do_sd_umount()
{
	CAMD_LOG(CLOG_DEBUG, "SD_Umount: ======= Umount Start mmcblk, root_disk_id=%d=======\n", 0);
	recdb_close();
	if (sd_mount_all("umount.sh") == 0)
		CAMD_LOG(CLOG_DEBUG, "SD_Umount: ======= Umount End =======\n");
	return 0;
}

int32_t do_samba_umount()
{
	samba_umount_dir();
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
	if (!mount_point || !mount_point[0] || !free_kb || !used_kb || !total_kb) {
		CAMD_LOG(CLOG_ERROR,
			 "GetStorageInfo failed! MountPoint or _free_kb or _used_kb or _total_kb is NULL.\n");
		return 0;
	}
	struct statfs st;
	if (statfs(mount_point, &st) != 0) {
		CAMD_LOG(CLOG_ERROR, "statfs failed for path->[%s]\n", mount_point);
		usleep(200000);
		return 0;
	}
	const uint64_t unit = static_cast<uint64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
	*free_kb = st.f_bfree * unit / 1024;
	*used_kb = (st.f_blocks - st.f_bfree) * unit / 1024;
	*total_kb = st.f_blocks * unit / 1024;
	return 1;
}

int32_t record_check_free_space_and_remove_files(int32_t target)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? free_space(info) : -1;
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
	remove_empty_dirs(video_dir_of(mp), 0);
	return 0;
}

int32_t record_release_sd_card()
{
	record_set_recording_enable(RECORD_TARGET_SD, 0);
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
	int32_t failures = 0;
	for (int32_t n = 1; n <= 9; ++n) {
		std::string dev = sd_node(n);
		if (!node_exists(dev))
			break;
		/* The partitions carry the file systems; the whole device only when
		 * it has none, so a partition table is never overwritten. */
		int32_t parts = 0;
		for (int32_t p = 1; p <= 9; ++p) {
			std::string part = sd_node(n, p);
			if (!node_exists(part))
				break;
			++parts;
			if (format_node(part) != 0)
				++failures;
		}
		if (parts == 0 && format_node(dev) != 0)
			++failures;
	}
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
	record_info *info = ref.target(*static_cast<int32_t *>(target));
	if (!info || !info->osd.load())
		return 0;
	const int32_t st = info->mounting_status.load(), error = info->error_flag.load();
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
	record_paths d;
	if (paths) {
		auto take = [](std::string &field, const char *value) {
			if (value)
				field = value;
		};
		take(d.mounts, paths->mounts);
		take(d.dev_dir, paths->dev_dir);
		take(d.www_dir, paths->www_dir);
		take(d.sd_root, paths->sd_root);
		take(d.samba_root, paths->samba_root);
		take(d.scripts, paths->scripts);
		take(d.samba_dir, paths->samba_dir);
	}
	g_paths = d;
}

void record_test_set_storage_info(record_storage_info_fn fn)
{
	g_storage_fn.store(fn);
}

void record_test_set_command_runner(record_command_fn fn)
{
	g_command_fn.store(fn);
}

void record_test_set_share_mount(record_share_mount_fn fn)
{
	g_share_mount_fn.store(fn);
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
	return info ? run_job(info, JOB_ERASE_OLD, 0) : -1;
}

void record_test_set_share(const char *server, const char *account, const char *password, const char *directory)
{
	std::lock_guard guard(g_share.lock);
	auto set = [](char *field, size_t size, const char *value) {
		if (value)
			snprintf(field, size, "%s", value);
	};
	set(g_share.server, sizeof g_share.server, server);
	set(g_share.account, sizeof g_share.account, account);
	set(g_share.password, sizeof g_share.password, password);
	set(g_share.directory, sizeof g_share.directory, directory);
}

int32_t record_test_set_stream(int32_t target, int32_t stream)
{
	record_ref ref;
	record_info *info = ref.target(target);
	return info ? run_job(info, JOB_SET_STREAM, stream, 0) : -1;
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
		frames->push_back({type, size > 0 ? static_cast<const uint8_t *>(data)[0] : -1, t});
		queue_pop(info->frames, nullptr, 0, nullptr, nullptr, nullptr, 0);
	}
	return 0;
}

/* ================================ recording state events ================================ */

int32_t onvif_recording_state_event(int32_t started, const char *file_name, int64_t seconds, int32_t kind)
{
	const int64_t t = state_event_time(started, file_name, seconds);
	char text[64];
	snprintf(text, sizeof text, "%s %s", kRecordingToken, started ? "true" : "false");
	TriggerH(29, 0, 3, 0, 0, 0, text, static_cast<int32_t>(strlen(text)), 0, 1);
	char xml[512];
	snprintf(xml, sizeof xml,
		 "<tt:Message><tt:Source><tt:SimpleItem Name=\"RecordingToken\" Value=\"%s\"/></tt:Source>"
		 "<tt:Data><tt:SimpleItem Name=\"State\" Value=\"%s\"/></tt:Data></tt:Message>",
		 kRecordingToken, started ? "true" : "false");
	return recdb_event_insert(t, kRecordingToken, "", started ? 1 : 2, 8, kind, xml);
}

int32_t onvif_track_state_event(int32_t started, const char *file_name, int64_t seconds, int32_t kind)
{
	const int64_t t = state_event_time(started, file_name, seconds);
	int32_t result = -1;
	for (const char *track : kTrackTokens) {
		char xml[512];
		snprintf(xml, sizeof xml,
			 "<tt:Message><tt:Source><tt:SimpleItem Name=\"Track\" Value=\"%s\"/></tt:Source>"
			 "<tt:Data><tt:SimpleItem Name=\"IsDataPresent\" Value=\"%s\"/></tt:Data></tt:Message>",
			 track, started ? "true" : "false");
		result = recdb_event_insert(t, kRecordingToken, track, started ? 1 : 2, 16, kind, xml);
	}
	return result;
}
