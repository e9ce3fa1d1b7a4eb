/*
 * record_storage.cpp - the recorder's storage upkeep.
 *
 * Map: paths and seams; nodes and commands; mount check; web link, folders
 * and the free-space removal; SD scripts and format; share; the upkeep
 * jobs (space check while writing, retries of a missing storage, giving a
 * failed storage up); hot-plug thread; test seams.
 */
#include "camd/record_storage.h"

#include "cgi_tavik/maintenance.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/recording_db/recording_db.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"
#include "platform/share_options.h"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace recorder {

namespace {

// Finds out whether the SD card or the Samba share is mounted, mounts and unmounts them, and
// deletes the oldest recordings when space runs short. storage_check_mount is the centre: it reads
// the mount table and sets mounting_status to 0 (none), 1 (writable), 2 (mounted but not writable)
// or 3 (card node present, not mounted), and the other functions act on that value. Timed jobs,
// retries through next_check_time_us and the hot-plug thread all lead back to it. Paths and
// outside calls go through replaceable globals, so tests can run without real storage.
constexpr uint64_t kMinFreeKb = 111000;
// One pass handles at most 50 files, so a call of storage_make_room with its 5 passes removes at
// most 250.
constexpr int32_t kListMax = 50;
constexpr int32_t kRemovePasses = 5;
// Limits the recursion of the directory walks, so a damaged or very deep tree can't exhaust the
// stack.
constexpr int32_t kTreeDepthMax = 16;
/* While a file is written its storage's space is checked this often; no
 * check is started within the last 5 s before the file's planned end. */
constexpr int64_t kSpaceCheckEvery = 30 * kSecond;
constexpr int64_t kSpaceCheckEndMargin = 5 * kSecond;
/* A storage given up after a failed file is tried again after this. */
constexpr int64_t kRetryAfterFailure = 15 * kSecond;
/* A missing share is looked for again after 10 s, a refused mount after
 * 60 s; a card just mounted is checked again after 30 s. */
constexpr int64_t kShareLookAgain = 10 * kSecond;
constexpr int64_t kShareMountAgain = 60 * kSecond;
constexpr int64_t kCardCheckAgain = 30 * kSecond;

/* The share's connection settings, one set for the process. */
struct share_settings {
	// Guards the four texts below. It is not recursive: a function that holds it must not call
	// read_share_key.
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

// Null in any of these three means that the real function is used.
std::atomic<record_storage_info_fn> g_storage_fn{nullptr};
std::atomic<record_command_fn> g_command_fn{nullptr};
std::atomic<record_share_mount_fn> g_share_mount_fn{nullptr};

/* ================================ nodes and commands ================================ */

int32_t run_command(const char *command)
{
	// The result counts as success when it is 0; the command's output is dropped.
	if (record_command_fn fn = g_command_fn.load())
		return fn(command);
	char out[128] = "";
	return my_system(command, out, sizeof out);
}

bool node_exists(const std::string &path)
{
	struct stat st;
	// lstat looks at the entry itself, so a link counts even when its target is gone.
	return lstat(path.c_str(), &st) == 0;
}

// With the default directory, sd_node(1) is /dev/mmcblk1 and sd_node(1, 2) is /dev/mmcblk1p2;
// partition 0 means the whole device.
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

/* ================================ mount check ================================ */

/* A mount directory taken from the table as it stands: no escaped
 * characters (blank, tab, line break, backslash) and not cut short. */
bool plain_mount_dir(const char *dir)
{
	// The length limit matches the 128-byte buffers that hold mount points, so a path that passes
	// is never truncated when copied.
	return strpbrk(dir, " \t\n\\") == nullptr && strlen(dir) < 128;
}

} // namespace

// Takes the first fitting entry of the mount table, derives the status from its options, reports
// it and returns it. It also maintains the retry time, the error flag and the recording database's
// mount point, so callers use it to refresh everything after a mount or unmount.
int32_t storage_check_mount(record_info *info)
{
	// Checks come from jobs and from the hot-plug thread. One at a time, so that the previous and
	// the new status belong to the same change.
	std::lock_guard guard(info->check_lock);
	const int32_t previous = info->mounting_status.load();
	// Compared with the mount directory, not with the device, so a card has to be mounted
	// somewhere like /media/mmcblk1p1.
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
			// The entry's texts live in the buffer that the next read reuses, so directory and
			// options are copied out.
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
		// A mounted storage needs no retry, so a planned one is dropped.
		info->next_check_time_us = 0;
		if (rw) {
			report(trigger_mount(info), 1);
			report(trigger_recording(info), (info->enable.load() && has_file_open(info)) ? 1 : 0);
			// Cleared only when the storage becomes writable. While it stays writable an error
			// remains set and keeps storage_check_job from making room.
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
			// A device node without a mount means that a card is in but could not be used, which
			// is kept apart from an empty slot. The error flag is left as it is in this case.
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
			// An already planned retry is kept; otherwise frequent checks would keep pushing it
			// further away.
			if (info->next_check_time_us.load() == 0)
				info->next_check_time_us = now_us() + kShareLookAgain;
		}
	}
	info->mounting_status = status;
	char mp[128];
	mount_point_of(info, mp, sizeof mp);
	// The recording database follows the card only, and gets its path only while the card can be
	// written.
	if (info->type == RECORD_TARGET_SD)
		recdb_set_mount_point(status == 1 ? mp : "");
	CAMD_LOG(CLOG_DEBUG, "Record: type:%d, storage mounted, root:%s, mount point:%s, status:%d\n", info->type,
		 info->root, mp, status);
	// Queued one second after the change to writable. Without the test of the previous status,
	// each check of a mounted storage would queue another job.
	if (status == 1 && previous != 1)
		jobq_add_delay_job(info->jobs, 1000, 3, JOB_REGULAR_CHECK, 0, 0, 1);
	return status;
}

// Non-zero means that the figures are valid, unlike most functions here, where 0 is success.
int32_t storage_figures(const char *mp, uint64_t *free_kb, uint64_t *used_kb, uint64_t *total_kb)
{
	if (record_storage_info_fn fn = g_storage_fn.load())
		return fn(mp, free_kb, used_kb, total_kb);
	return storage_statfs(mp, free_kb, used_kb, total_kb);
}

/* The web server reaches a target's recordings through its link. */
static void update_web_link(record_info *info, const char *mp)
{
	std::string link = g_paths.www_dir + (info->type == RECORD_TARGET_SD ? "/sdfile" : "/sambafile");
	char target[256];
	// readlink doesn't terminate its result, so one byte is kept free for that.
	ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
	if (n >= 0) {
		target[n] = '\0';
		// A link that is already right is left in place, which saves a write and a sync on every
		// call.
		if (strcmp(target, mp) == 0)
			return;
	}
	// A link that doesn't exist yet is the normal first case and not an error.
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
	// O_NOFOLLOW makes the open fail on a link, and O_CLOEXEC keeps the descriptor out of the
	// commands started elsewhere, where it would hold the storage busy.
	int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	DIR *d = fdopendir(fd);
	// On success the stream owns the descriptor and closedir closes it; only after a failure must
	// it be closed by hand.
	if (!d)
		close(fd);
	return d;
}

/* Removes empty directories below path; 1 when path itself was removed. */
static int32_t remove_empty_dirs(const std::string &path, int32_t depth)
{
	DIR *d = open_storage_dir(path);
	if (!d)
		return 0;
	// Counts entries that must stay. A subdirectory that was removed by the recursion is not
	// counted, so a chain of empty directories disappears from the bottom up.
	int32_t kept = 0;
	while (struct dirent *e = readdir(d)) {
		// Skips "." and ".." but also hidden files. Those are not counted, yet rmdir refuses a
		// directory that still holds one.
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
	// rmdir only removes an empty directory, so a file created since the listing is not lost. The
	// starting directory goes too when nothing is left in it.
	if (kept == 0 && path != "/" && rmdir(path.c_str()) == 0)
		return 1;
	return 0;
}

namespace {

struct record_file {
	std::string path;
	// The 14 digits of the name as a number, by which the files are sorted; smaller counts as
	// older.
	uint64_t key;
	std::string name;
};

} // namespace

/* 14 digits, then ".mp4" or ".avi" in any case. */
static bool recording_name(const char *name, uint64_t *key)
{
	// 14 digits plus a four-character extension. "20240131235959.mp4" gives the key
	// 20240131235959, which fits easily into 64 bits; key is left unset when the name is refused.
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
static int32_t collect_files(const std::string &dir, std::vector<record_file> &list, int32_t depth)
{
	// The list stays sorted by key across the whole recursion, so the caller can delete from the
	// front.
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
		// An entry can vanish between listing and lstat; it is simply passed over.
		if (lstat(child.c_str(), &st) != 0)
			continue;
		if (S_ISDIR(st.st_mode)) {
			if (depth >= kTreeDepthMax)
				continue;
			// A folder that can't be read ends the walk on every level above it, but what was
			// collected so far stays in the list.
			if (collect_files(child, list, depth + 1) < 0) {
				CAMD_LOG(CLOG_WARN, "Record: Can't get record files from sub-folder, path:%s\n",
					 child.c_str());
				result = -1;
				break;
			}
			continue;
		}
		uint64_t key;
		// lstat reports a link as a link, so links never count as recordings.
		if (!S_ISREG(st.st_mode) || !recording_name(e->d_name, &key))
			continue;
		// With 50 entries held, a key not below the largest can't be among the 50 oldest. A
		// smaller one is inserted, making 51, and the last entry is dropped again.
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

static std::string video_dir_of(const char *mp)
{
	return std::string(mp) + "/video";
}


void storage_share_umount()
{
	const char *dir = g_paths.samba_dir.c_str();
	int ret = umount2(dir, MNT_FORCE);
	// Saved at once, because perror, the pause and printf may all change errno before it is
	// printed.
	int err = errno;
	if (ret != 0)
		perror("umount2 samba");
	plat_sleep_us(50000);
	printf("%s...system call:umount %s %s\n", __func__, dir, ret == 0 ? "Sucess" : "Failed");
	printf("MountRet: %d, error number: %d\n", ret, ret == 0 ? 0 : err);
}

// Runs the named script once for each card device and then for each of its partitions, for example
// "/etc/udev/scripts/mount.sh /dev/mmcblk1p1". The result tells only whether the script exists;
// whether a mount worked is seen from storage_check_mount.
int32_t storage_sd_scripts(const char *script)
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
		// Device numbers may have gaps, so the search goes on, while the partition loop below
		// stops at the first missing number.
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

// Returns 0 when the storage isn't writable, has enough room or was given enough, and -1 when the
// figures can't be read or too little could be removed. Enough means both a usage below disk_limit
// and at least 111000 KB free.
int32_t storage_make_room(record_info *info)
{
	if (storage_check_mount(info) != 1)
		return 0;
	char mp[128];
	mount_point_of(info, mp, sizeof mp);
	if (!mp[0])
		return 0;
	update_web_link(info, mp);
	uint64_t free_kb = 0, used_kb = 0, total_kb = 0;
	// A total of 0 is treated as a failure too, as it would be the divisor in usage().
	if (!storage_figures(mp, &free_kb, &used_kb, &total_kb) || total_kb == 0) {
		CAMD_LOG(CLOG_ERROR,
			 "Record: type:%d, Get storage's usage info fail, umount storage, total:%llu KB, mount point:%s\n",
			 info->type, static_cast<unsigned long long>(total_kb), mp);
		if (info->type == RECORD_TARGET_SD)
			storage_sd_umount();
		else
			storage_share_umount();
		// Detaches the directory found in the mount table even if it is still in use. The rmdir
		// then only takes the leftover empty directory, and the check records the new status.
		umount2(mp, MNT_DETACH);
		rmdir(mp);
		storage_check_mount(info);
		return -1;
	}
	const int32_t limit = info->disk_limit.load();
	// Whole per cent, rounded down: 899 of 1000 KB counts as 89, so a limit of 90 is not reached
	// yet.
	auto usage = [&] { return static_cast<int32_t>(used_kb * 100 / total_kb); };
	const std::string video = video_dir_of(mp);
	// On a 10,000,000 KB card with 9,500,000 used and a limit of 90, usage is 95, so files are
	// removed although 500,000 KB are free.
	if (usage() < limit && free_kb > kMinFreeKb - 1) {
		remove_empty_dirs(video, 0);
		sync();
		return 0;
	}
	char current[128];
	{
		// The name of the file being written is copied, so the lock is not held during the
		// deletions and that file can still be left out.
		std::lock_guard guard(info->name_lock);
		snprintf(current, sizeof current, "%s", info->name);
	}
	int32_t errors = 0;
	bool enough = false, one_more = false;
	for (int32_t pass = 0; pass < kRemovePasses && !enough; ++pass) {
		// Collected anew in each pass, because one list covers just the 50 oldest files and may
		// have been used up.
		std::vector<record_file> list;
		collect_files(video, list, 0);
		if (list.empty())
			return -1;
		bool pass_error = false;
		for (const record_file &f : list) {
			struct stat st;
			// The file is looked at again right before its removal, as it may have gone or been
			// replaced since the list was made.
			if ((current[0] && f.name == current) || lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
				continue;
			CAMD_LOG(CLOG_DEBUG, "Record: type:%d, Removed file, path: %s\n", info->type, f.path.c_str());
			if (unlink(f.path.c_str()) != 0) {
				CAMD_LOG(CLOG_WARN, "Record: type:%d, Removed file fail, path: %s\n", info->type,
					 f.path.c_str());
				continue;
			}
			std::string dir = f.path.substr(0, f.path.rfind('/'));
			// Succeeds only when this was the last file in its directory.
			if (!dir.empty() && dir != "/")
				rmdir(dir.c_str());
			if (info->type == RECORD_TARGET_SD) {
				int64_t t;
				// Card recordings are also listed in the database, so the entry is removed with
				// the file; its time comes from the file name.
				if (local_time_of_name(f.name.c_str(), &t) == 0)
					recdb_remove_record(t, f.path.c_str());
			}
			// Once the figures are good, one further file is removed as a margin. If they fit
			// after the third file, the fourth is deleted too and the loop ends.
			if (one_more) {
				enough = true;
				break;
			}
			if (!storage_figures(mp, &free_kb, &used_kb, &total_kb) || total_kb == 0) {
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
		// The list can end right after the figures became good; that is enough even without the
		// extra file.
		if (one_more)
			enough = true;
		(void)pass_error;
	}
	// Each pass adds at most one error, so this is reached only when the figures failed in all
	// five passes.
	if (errors >= kRemovePasses)
		return -1;
	remove_empty_dirs(video, 0);
	// Unreadable figures can mean that the storage has gone, so its status is refreshed.
	if (errors)
		storage_check_mount(info);
	sync();
	return enough ? 0 : -1;
}

/* The steps of mkfs.vfat on one node; 0 or its failure. */
static int32_t format_node(const std::string &node)
{
	// Erases the node. The name comes from sd_node, so nothing in the command line needs quoting.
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

static bool has_control(const char *text)
{
	// Read as unsigned, otherwise bytes from 0x80 up, as in UTF-8 text, would be negative and
	// count as control characters.
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
		if (*p < 0x20 || *p == 0x7f)
			return true;
	return false;
}

static int32_t share_mount(const char *source, const char *target, const char *options)
{
	if (record_share_mount_fn fn = g_share_mount_fn.load())
		return fn(source, target, options);
	return plat_mount_share(source, target, options);
}

// Mounts the share from a copy of the settings and returns 0 only if the mount table then shows it
// as writable.
int32_t storage_connect_share(record_info *info)
{
	char server[128], account[128], password[128], directory[128];
	{
		// Copied so that the lock isn't held while mounting, which can wait a long time for the
		// network.
		std::lock_guard guard(g_share.lock);
		memcpy(server, g_share.server, sizeof server);
		memcpy(account, g_share.account, sizeof account);
		memcpy(password, g_share.password, sizeof password);
		memcpy(directory, g_share.directory, sizeof directory);
	}
	// Server "nas" and directory "/rec" give "//nas/rec", which is why the directory must begin
	// with a slash and the server must not contain one.
	std::string source = std::string("//") + server + directory;
	std::string first, fallback;
	const bool usable = server[0] && directory[0] && !has_control(server) && !has_control(directory) &&
			    !strpbrk(server, "/\\ ") && directory[0] == '/' &&
			    plat_make_share_options(account, password, "nounix,noserverino", &first) == 0 &&
			    plat_make_share_options(account, password, nullptr, &fallback) == 0;
	// The log gets this text, with the password masked, instead of the real options.
	char shown[300];
	snprintf(shown, sizeof shown, "username=%s,password=***", account);
	if (usable) {
		common_mkdir_recursive(g_paths.samba_dir.c_str(), 0777);
		int ret = share_mount(source.c_str(), g_paths.samba_dir.c_str(), first.c_str());
		// The first attempt adds "nounix,noserverino"; a server that refuses it gets a second try
		// without these options.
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
	storage_check_mount(info);
	// The mount table decides, not the mount call, so a share that was already mounted counts as
	// connected.
	return info->mounting_status.load() == 1 ? 0 : -1;
}

/* ================================ upkeep jobs ================================ */

void storage_check_job(record_info *info)
{
	// A storage with a recorded error is checked but nothing is deleted from it.
	if (storage_check_mount(info) == 1 && info->error_flag.load() == 0)
		storage_make_room(info);
}

void storage_remove_empty_video_dirs(const char *mp)
{
	remove_empty_dirs(video_dir_of(mp), 0);
}

void storage_sd_umount()
{
	CAMD_LOG(CLOG_DEBUG, "SD_Umount: ======= Umount Start mmcblk, root_disk_id=%d=======\n", 0);
	// Closed before the scripts run, because a file still open on the card would make the unmount
	// fail as busy.
	recdb_close();
	if (storage_sd_scripts("umount.sh") == 0)
		CAMD_LOG(CLOG_DEBUG, "SD_Umount: ======= Umount End =======\n");
}

// Returns the number of nodes that could not be formatted, which is also 0 when there is no card.
// Nothing here unmounts, so that is up to the caller.
int32_t storage_format_nodes()
{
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
	return failures;
}

void storage_give_up(record_info *info, int32_t value)
{
	char mp[128];
	// The mount point is read first, as the directory is still needed after the regular unmount to
	// detach and remove it.
	mount_point_of(info, mp, sizeof mp);
	if (info->type == RECORD_TARGET_SD) {
		storage_sd_umount();
	} else {
		storage_share_umount();
	}
	if (mp[0]) {
		umount2(mp, MNT_DETACH);
		rmdir(mp);
	}
	storage_check_mount(info);
	// Set after the check, which may itself plan or clear a retry; in the other order the 15
	// seconds would not be certain to last.
	info->next_check_time_us = now_us() + kRetryAfterFailure;
	report(trigger_recording(info), value);
}

static void read_share_key(const char *key, char *field, size_t size)
{
	// Read into a local buffer so that the lock covers only the copy. When the key can't be read
	// the field keeps its former value.
	char text[128] = "";
	if (nvramc_get_data_by_key(nvram(), key, text, sizeof text, nullptr, nullptr) != 0) {
		CAMD_LOG(CLOG_WARN, "RecordL: _reload_nvram_setting, nvramc_get_data_by_key(%s) failed!\n", key);
		return;
	}
	std::lock_guard guard(g_share.lock);
	snprintf(field, size, "%s", text);
}

void storage_reload_share_settings()
{
	read_share_key("samba.server", g_share.server, sizeof g_share.server);
	read_share_key("samba.account", g_share.account, sizeof g_share.account);
	read_share_key("samba.password", g_share.password, sizeof g_share.password);
	read_share_key("samba.directory", g_share.directory, sizeof g_share.directory);
	// Taken only after the four reads, since read_share_key locks the same mutex and would
	// otherwise block for good.
	std::lock_guard guard(g_share.lock);
	CAMD_LOG(CLOG_DEBUG, "Record: samba server:%s, account:%s, directory:%s\n", g_share.server, g_share.account,
		 g_share.directory);
}

void storage_retry_due(record_info *info)
{
	const int64_t due = info->next_check_time_us.load();
	// A due time of 0 means that no retry is planned.
	if (!due || now_us() < due)
		return;
	int64_t next = 0;
	if (info->type == RECORD_TARGET_SD) {
		CAMD_LOG(CLOG_DEBUG, "Record: regular check SD, mounting_status=%d\n", info->mounting_status.load());
		// Acts on a card that was absent at the last check and whose node has appeared since: the
		// script mounts it, and a second look follows 30 seconds later if that worked.
		if (info->mounting_status.load() == 0 && any_sd_node()) {
			storage_sd_scripts("mount.sh");
			storage_check_job(info);
			if (storage_check_mount(info) == 1)
				next = now_us() + kCardCheckAgain;
		}
	} else {
		const int32_t st = info->mounting_status.load();
		// A share that is switched off is not tried, and with next still 0 no further retry is
		// planned for it.
		if ((st == 0 || st == 3) && info->enable.load() && storage_connect_share(info) != 0)
			next = now_us() + kShareMountAgain;
	}
	// Replaces the due time that has passed; if it stayed, every later call would try again at
	// once.
	info->next_check_time_us = next;
}

void storage_watch_space(record_info *info)
{
	// Removes a waiting check first, so that a new file doesn't start a second chain beside the
	// first. The interval is in microseconds and the job's delay in milliseconds, hence the
	// division.
	jobq_remove_job(info->jobs, JOB_SPACE_CHECK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	jobq_add_delay_job(info->jobs, kSpaceCheckEvery / 1000, 2, JOB_SPACE_CHECK, 0, 0, 1);
}

// Returns false only when making room left the storage no longer writable, so the caller can tell
// that from a check that wasn't needed.
bool storage_space_job(record_info *info)
{
	/* Only while the writer writes onto this storage. */
	if (!has_file_open(info) || info->mounting_status.load() != 1 || !info->enable.load())
		return true;
	storage_make_room(info);
	if (info->mounting_status.load() != 1)
		return false;
	// The next check must lie at least 5 s before the planned end: with 40 s left 35 fits and it
	// is queued, with 20 s left the chain ends.
	if (now_us() + kSpaceCheckEvery + kSpaceCheckEndMargin <= info->end_frame_time_us)
		jobq_add_delay_job(info->jobs, kSpaceCheckEvery / 1000, 2, JOB_SPACE_CHECK, 0, 0, 1);
	return true;
}

const std::string &storage_root(int32_t type)
{
	return type == RECORD_TARGET_SD ? g_paths.sd_root : g_paths.samba_root;
}

/* ================================ hot-plug ================================ */

static void run_checks(record_context *ctx, int32_t *last_status, int32_t *last_error)
{
	for (record_info *t : ctx->targets) {
		if (!t)
			continue;
		*last_status = storage_check_mount(t);
		*last_error = t->error_flag.load();
	}
}

/* Its pauses stay in real time: they let the kernel's mounts settle, and a
 * thread that mostly waits on descriptors has no place on a test clock. */
void storage_hotplug_thread(record_context *ctx)
{
	pthread_setname_np(pthread_self(), "record_inotify");
	CAMD_LOG(CLOG_INFO, "Create thread, pid:%4lu\n", static_cast<unsigned long>(gettid()));
	auto stopped = [ctx] { return ctx->stop.load() != 0; };
	// Sleeps in steps of a tenth of a second so that a stop is noticed quickly.
	auto sleep_s = [&](int32_t s) {
		for (int32_t i = 0; i < s * 10 && !stopped(); ++i)
			usleep(100000);
	};
	int fd = -1;
	for (int32_t i = 1; i <= 10 && !stopped(); ++i) {
		// Non-blocking, so a read can't hang the thread if poll reported data that is no longer
		// there.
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
				// Only an existing directory can be watched. When it is already there, mkdir fails
				// without effect.
				mkdir(dir.c_str(), 0755);
				wd = inotify_add_watch(fd, dir.c_str(),
						       IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
							       IN_UNMOUNT);
				if (wd >= 0)
					break;
				CAMD_LOG(CLOG_WARN, "Record: Can't add inotify watch, count=%d, dir:%s\n", i, dir.c_str());
				sleep_s(1);
			}
			// One directory that can't be watched switches the whole thread to timed checks, as
			// its events would be missed.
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
				// Without events the table is checked every 120 s when a storage is mounted or has
				// an error, and every 60 s otherwise.
				due = common_get_monotonic_sec() +
				      ((last_status == 1 || last_status == 2 || last_error) ? 120 : 60);
			}
			sleep_s(1);
		}
	} else {
		int64_t due = common_get_monotonic_sec();
		// Follow-up checks catch mounts that finish late. Starting at 3 gives checks at about 0,
		// 3, 6 and 9 s, after which due becomes -1 and the thread waits for events.
		int32_t follow_ups = 3;
		/* The kernel flags changes of the mount table on its file. */
		int table = open(g_paths.mounts.c_str(), O_RDONLY | O_CLOEXEC);
		// Room for one read of 4096 bytes behind an incomplete event, which is at most a header
		// and a name of 256 bytes.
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
			/* A negative fd (no mount table, no bell) is left out. */
			struct pollfd p[3] = {{.fd = fd, .events = POLLIN, .revents = 0},
					      {.fd = table, .events = POLLPRI, .revents = 0},
					      {.fd = ctx->stop_bell, .events = POLLIN, .revents = 0}};
			// The timeout of one second lets the loop reach due checks without any event; the stop
			// bell ends the wait early.
			if (poll(p, 3, 1000) <= 0 || stopped())
				continue;
			/* A changed mount table (a card remounted read-only, a share
			 * taken away) makes no file event: check as for one. */
			if (p[1].revents & (POLLPRI | POLLERR)) {
				CAMD_LOG(CLOG_DEBUG, "Record: Detected modified, content:%s, mask:0x%04X\n", "mount table", 0);
				// Gives the mount half a second to settle before it is looked at, then starts a
				// new round of six checks.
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
				// Copied because an event may start at an address that isn't aligned for the
				// structure.
				memcpy(&ev, buffer + at, sizeof ev);
				// The name hasn't arrived completely, so the event waits for the next read.
				if (total - at < sizeof ev + ev.len)
					break;
				CAMD_LOG(CLOG_DEBUG, "Record: Detected modified, content:%s, mask:0x%04X\n",
					 ev.len ? buffer + at + sizeof ev : "", ev.mask);
				at += sizeof ev + ev.len;
			}
			kept = total - at;
			// Moves the unfinished rest to the front, where the next read continues it; the ranges
			// may overlap, so memcpy would not do.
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

int32_t storage_statfs(const char *mount_point, uint64_t *free_kb, uint64_t *used_kb, uint64_t *total_kb)
{
	if (!mount_point || !mount_point[0] || !free_kb || !used_kb || !total_kb) {
		CAMD_LOG(CLOG_ERROR,
			 "GetStorageInfo failed! MountPoint or _free_kb or _used_kb or _total_kb is NULL.\n");
		return 0;
	}
	struct statfs st;
	if (statfs(mount_point, &st) != 0) {
		CAMD_LOG(CLOG_ERROR, "statfs failed for path->[%s]\n", mount_point);
		plat_sleep_us(200000);
		return 0;
	}
	// Block counts are in units of f_frsize, with f_bsize used when that is 0. At 4096 bytes,
	// 262144 blocks make 1048576 KB.
	const uint64_t unit = static_cast<uint64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
	*free_kb = st.f_bfree * unit / 1024;
	*used_kb = (st.f_blocks - st.f_bfree) * unit / 1024;
	*total_kb = st.f_blocks * unit / 1024;
	return 1;
}

/* ================================ test seams ================================ */

void storage_test_set_paths(const record_test_paths *paths)
{
	// Starts from the built-in paths, so a null field gets its default back, and a null argument
	// resets all of them.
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
	// The paths have no lock, so they must be set before another thread uses them.
	g_paths = d;
}

void storage_test_set_figures(record_storage_info_fn fn)
{
	g_storage_fn.store(fn);
}

void storage_test_set_command_runner(record_command_fn fn)
{
	g_command_fn.store(fn);
}

void storage_test_set_share_mount(record_share_mount_fn fn)
{
	g_share_mount_fn.store(fn);
}

void storage_test_set_share(const char *server, const char *account, const char *password, const char *directory)
{
	std::lock_guard guard(g_share.lock);
	// A null value leaves that setting unchanged.
	auto set = [](char *field, size_t size, const char *value) {
		if (value)
			snprintf(field, size, "%s", value);
	};
	set(g_share.server, sizeof g_share.server, server);
	set(g_share.account, sizeof g_share.account, account);
	set(g_share.password, sizeof g_share.password, password);
	set(g_share.directory, sizeof g_share.directory, directory);
}

} // namespace recorder
