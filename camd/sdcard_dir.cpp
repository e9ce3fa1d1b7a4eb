/*
 * sdcard_dir.cpp - the SD card's recording tree for the web pages.
 *
 * Runs on the web server's request threads; the tree is read while the
 * recorder writes into it, so every step tolerates entries that vanish.
 */
#include "camd/sdcard_dir.h"

#include "camd/recording.h"
#include "common_functions/beneath.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "component/recording_db/recording_db.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Held over the whole check, unlink and symlink sequence in ensure_link, not just the string read.
// Without it, two request threads could remove each other's new link halfway.
std::mutex g_link_lock;
std::string g_link = "/www/sdfile";

// True for an empty string too, so callers test the length before they rely on it.
bool all_digits(std::string_view s)
{
	return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/* Entries of the directory relative below the mount point mp without "."
 * and "..", sorted by name; -1 when it cannot be read. The card is
 * untrusted: a link on the way is not followed (-1). */
int32_t read_dir(const std::string &mp, const std::string &relative, std::vector<std::string> *names)
{
	// Emptied before anything can fail, so a caller that gets -1 also sees an empty list.
	names->clear();
	int root = open(mp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (root < 0)
		return -1;
	// The root descriptor is only needed for this lookup and is closed whether or not it succeeds.
	// From fdopendir on, the stream owns fd and closedir releases it; only when fdopendir fails
	// must fd be closed by hand.
	int fd = beneath_open_dir(root, relative.c_str(), 0, 0);
	close(root);
	DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
	if (!d) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	while (dirent *e = readdir(d)) {
		if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
			names->emplace_back(e->d_name);
	}
	closedir(d);
	// Folder and file names are fixed-width digits, so byte order is also time order.
	// SDGetDirStartEnd depends on this when it takes the front as the oldest and the back as the
	// newest.
	std::sort(names->begin(), names->end());
	return static_cast<int32_t>(names->size());
}

// Needs both a 0 result and a non-empty path, because an empty mount point would turn the paths
// built from it into paths below the root directory.
bool mount_point(char *mp, size_t size)
{
	return record_get_mount_point(RECORD_TARGET_SD, mp, static_cast<int32_t>(size)) == 0 && mp[0];
}

/* Points the web link at the mount point; no shell, the path is the
 * mount table's. */
bool ensure_link(const char *who, std::string *mp_out)
{
	char mp[128] = "";
	if (!mount_point(mp, sizeof mp)) {
		CAMD_LOG(CLOG_ERROR, "%s, record_get_mount_point failed!\n", who);
		return false;
	}
	*mp_out = mp;
	std::lock_guard guard(g_link_lock);
	char target[256];
	// readlink does not terminate its result, so one byte is kept back for the '\0' written at
	// target[n].
	ssize_t n = readlink(g_link.c_str(), target, sizeof target - 1);
	if (n >= 0) {
		target[n] = '\0';
		if (strcmp(target, mp) == 0)
			return true;
	} else if (errno != ENOENT) {
		CAMD_LOG(CLOG_ERROR, "SDGetDirList, readlink failed!\n");
	}
	// symlink fails when the name already exists, so an outdated link has to go first. Failure
	// here is ignored because the name may simply not exist yet.
	unlink(g_link.c_str());
	if (symlink(mp, g_link.c_str()) != 0)
		CAMD_LOG(CLOG_WARN, "sdcard: cannot link %s to %s\n", g_link.c_str(), mp);
	else
		CAMD_LOG(CLOG_DEBUG, "Created Link==> ln -sf %s %s\n", mp, g_link.c_str());
	// A link that could not be made is only logged: the listings read through the mount point in
	// mp_out and work without it.
	return true;
}

// Returns -1 when no header could be built, otherwise whatever http_send returns.
int32_t send_header(connection_data *c, int32_t keep_alive, int32_t status)
{
	char header[512];
	int32_t n = http_make_response_header(header, sizeof header, status, keep_alive, 4, nullptr, 0, nullptr,
					      nullptr);
	return n > 0 ? http_send(c, header, n) : -1;
}

// Empty text sends nothing and counts as success, so an empty listing is a header without a body.
int32_t send_text(connection_data *c, const std::string &text)
{
	return text.empty() ? 0 : http_send(c, text.data(), static_cast<int32_t>(text.size()));
}

/* The recordings of one hour directory (below mp) joined by ",". */
int32_t hour_files(const std::string &mp, const std::string &dir, std::string *out)
{
	std::vector<std::string> names;
	if (read_dir(mp, dir, &names) < 0) {
		CAMD_LOG(CLOG_ERROR, "GetFileList, scandir %s/%s return %d failed!\n", mp.c_str(), dir.c_str(), -1);
		return -1;
	}
	char current[128] = "";
	// The result is not checked: on failure or when no file is open, current stays empty and no
	// entry gets marked.
	record_get_current_file(RECORD_TARGET_SD, 0, current, sizeof current);
	out->clear();
	for (size_t i = 0; i < names.size(); ++i) {
		if (i)
			*out += ',';
		*out += names[i];
		// Marks the file still being written. If the recorder's current name is
		// 20240131120000.mp4, that entry is listed as 20240131120000.mp4_ing.
		if (current[0] && strstr(current, names[i].c_str()))
			*out += "_ing";
	}
	return 0;
}

/* The hour directory of a recording's name below the mount point. */
std::string hour_dir_of(const std::string &name)
{
	// Expects a name already checked as 14 digits; substr would throw for one shorter than 8.
	// Example: 20240131120000 gives video/20240131/12.
	return "video/" + name.substr(0, 8) + "/" + name.substr(8, 2);
}

// Full path for log lines and the index row. Opening and removing the file go through the path
// relative to the mount point instead.
std::string recording_path(const std::string &mp, const std::string &name)
{
	return mp + "/" + hour_dir_of(name) + "/" + name + ".mp4";
}

/* Removes a recording's name (a file or a link, never what a link
 * points at) from its hour folder on the card. 0, or -1 with errno. */
int32_t remove_recording(const std::string &mp, const std::string &name)
{
	int root = open(mp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (root < 0)
		return -1;
	int dir = beneath_open_dir(root, hour_dir_of(name).c_str(), 0, 0);
	// close may overwrite errno, and SDDelFile decides by errno whether a failed removal means the
	// file was already gone, so it is saved around each close.
	int saved = errno;
	close(root);
	if (dir < 0) {
		/* A link where a folder belongs holds no recording of the card. */
		errno = saved == ELOOP || saved == ENOTDIR ? ENOENT : saved;
		return -1;
	}
	int result = unlinkat(dir, (name + ".mp4").c_str(), 0);
	saved = errno;
	close(dir);
	errno = saved;
	return result;
}

} // namespace

// Requests turn these names into paths, so allowing digits only also keeps slashes and dots out.
// The digits need not form a real date: 99999999999999 passes.
bool sdcard_is_recording_name(std::string_view name)
{
	return name.size() == 14 && all_digits(name);
}

// All or nothing: one bad name empties the result and returns -1, so a caller never acts on part
// of a list.
int32_t sdcard_parse_name_list(std::string_view list, std::vector<std::string> *names)
{
	names->clear();
	// Drops a single trailing comma, so "20240131120000," is one name. A lone "," becomes empty
	// and is refused, and so is a doubled comma, as the name between is empty.
	if (!list.empty() && list.back() == ',')
		list.remove_suffix(1);
	if (list.empty())
		return -1;
	for (;;) {
		const size_t comma = list.find(',');
		std::string_view name = list.substr(0, comma);
		if (!sdcard_is_recording_name(name)) {
			names->clear();
			return -1;
		}
		names->emplace_back(name);
		if (comma == std::string_view::npos)
			return 0;
		list.remove_prefix(comma + 1);
	}
}

// Walks down day, hour and file, taking the first entry at each level when which is 0 and the last
// otherwise. Only that one branch is tried: an empty folder on the way ends in -1.
int32_t SDGetDirStartEnd(int32_t which, char *text, int32_t capacity)
{
	if (!text || capacity <= 0)
		return -1;
	text[0] = '\0';
	std::string mp;
	if (!ensure_link("SDGetDirStartEnd", &mp))
		return -1;
	std::string path = "video", last;
	for (int32_t level = 0; level < 3; ++level) {
		std::vector<std::string> names;
		if (read_dir(mp, path, &names) <= 0) {
			CAMD_LOG(CLOG_ERROR, "GetDirStartEnd, scandir %s return %d failed!\n", path.c_str(),
				 static_cast<int32_t>(names.size()));
			break;
		}
		last = which ? names.back() : names.front();
		path += "/" + last;
		CAMD_LOG(CLOG_DEBUG, "SDGetDirStartEnd, GetDirStartEnd: %s\n", path.c_str());
	}
	// A walk that stopped early leaves last empty or holding a day or hour name, all shorter than
	// the 14 digits of a recording.
	if (last.size() < 14) {
		CAMD_LOG(CLOG_ERROR, "SDGetDirStartEnd, GetDirStartEnd file=%s failed!\n", last.c_str());
		return -1;
	}
	int y, mo, d, h, mi, s;
	// The field widths split the first 14 characters and ignore the rest, so 20240131120000.mp4
	// becomes 2024/01/31 12:00:00. That text needs 20 bytes with its terminator; a smaller buffer
	// gets it cut short.
	if (sscanf(last.c_str(), "%4d%2d%2d%2d%2d%2d", &y, &mo, &d, &h, &mi, &s) != 6) {
		CAMD_LOG(CLOG_ERROR, "SDGetDirStartEnd, GetDirStartEnd scanf %s(%d) failed!\n", last.c_str(),
			 static_cast<int32_t>(last.size()));
		return -1;
	}
	snprintf(text, static_cast<size_t>(capacity), "%04d/%02d/%02d %02d:%02d:%02d", y, mo, d, h, mi, s);
	return 0;
}

// Failures also answer with status 200, but without a body; only the return value tells them apart
// from an empty card.
int32_t SDGetDirList(connection_data *connection, int32_t keep_alive, const char *)
{
	std::string mp;
	if (!ensure_link("SDGetDirList", &mp)) {
		send_header(connection, keep_alive, 200);
		return -1;
	}
	const std::string video = "video";
	std::vector<std::string> days;
	if (read_dir(mp, video, &days) < 0) {
		CAMD_LOG(CLOG_ERROR, "GetDirList, scandir %s return %d failed!\n", video.c_str(), -1);
		send_header(connection, keep_alive, 200);
		return -1;
	}
	send_header(connection, keep_alive, 200);
	std::string out;
	for (size_t i = 0; i < days.size(); ++i) {
		if (days[i].size() != 8)
			continue;
		std::vector<std::string> hours;
		if (read_dir(mp, video + "/" + days[i], &hours) < 0) {
			CAMD_LOG(CLOG_ERROR, "GetDirList, scandir %s return %d failed!\n", (video + "/" + days[i]).c_str(),
				 -1);
			// A day folder may vanish between the two scans, so it is skipped and the listing goes
			// on.
			continue;
		}
		for (size_t j = 0; j < hours.size(); ++j) {
			if (hours[j].size() != 2)
				continue;
			out += days[i] + hours[j];
			// Commas join the hours of a day and a colon ends the day. Day 20240131 with hours 12
			// and 13, followed by 20240201 with hour 00, gives 2024013112,2024013113:2024020100.
			if (j + 1 < hours.size())
				out += ',';
			else if (i + 1 < days.size())
				out += ':';
		}
	}
	send_text(connection, out);
	return 0;
}

// Eight digits list a whole day, ten digits a single hour. An unreadable hour is passed over in a
// day listing but fails a request for that hour alone.
int32_t SDGetFileList(connection_data *connection, int32_t keep_alive, const char *name)
{
	const std::string_view n = name ? name : "";
	if ((n.size() != 8 && n.size() != 10) || !all_digits(n)) {
		CAMD_LOG(CLOG_ERROR, "SDGetFileList failed, params is NULL or stelen!=8 or 10!\n");
		send_header(connection, keep_alive, 200);
		return -1;
	}
	char mpc[128] = "";
	if (!mount_point(mpc, sizeof mpc)) {
		CAMD_LOG(CLOG_ERROR, "SDGetFileList, record_get_mount_point failed!\n");
		send_header(connection, keep_alive, 200);
		return -1;
	}
	const std::string mp = mpc;
	const std::string day_dir = "video/" + std::string(n.substr(0, 8));
	std::string out;
	if (n.size() == 8) {
		std::vector<std::string> hours;
		if (read_dir(mp, day_dir, &hours) < 0) {
			CAMD_LOG(CLOG_ERROR, "GetHourPathAllFiles, scandir %s return %d failed!\n", day_dir.c_str(), -1);
			send_header(connection, keep_alive, 200);
			return -1;
		}
		CAMD_LOG(CLOG_DEBUG, "SDGetFileList, GetFileList(%s) begin ===\n", day_dir.c_str());
		send_header(connection, keep_alive, 200);
		for (const std::string &h : hours) {
			std::string list;
			// Hours that are unreadable or empty add nothing, not even a separator, so no doubled
			// commas arise.
			if (hour_files(mp, day_dir + "/" + h, &list) == 0 && !list.empty()) {
				if (!out.empty())
					out += ',';
				out += list;
			}
		}
	} else {
		const std::string dir = day_dir + "/" + std::string(n.substr(8, 2));
		CAMD_LOG(CLOG_DEBUG, "SDGetFileList, GetFileList(%s) begin ===\n", dir.c_str());
		if (hour_files(mp, dir, &out) != 0) {
			send_header(connection, keep_alive, 200);
			return -1;
		}
		send_header(connection, keep_alive, 200);
	}
	send_text(connection, out);
	return 0;
}

int32_t SDDownloadFile(connection_data *connection, int32_t keep_alive, const char *name, const char *user_agent)
{
	static const char fail_text[] = "status=fail\r\n";
	char mp[128] = "";
	// Checked before the mount point is asked for and before any path is built, since hour_dir_of
	// relies on the length.
	const bool good = name && sdcard_is_recording_name(name);
	if (!good || !mount_point(mp, sizeof mp)) {
		if (good)
			CAMD_LOG(CLOG_ERROR, "SDDownloadFile, record_get_mount_point failed!\n");
		else
			CAMD_LOG(CLOG_ERROR, "SDDownloadFile failed, params is NULL or stelen!=14!\n");
		send_header(connection, keep_alive, 400);
		http_send(connection, fail_text, static_cast<int32_t>(sizeof fail_text - 1));
		return -1;
	}
	const std::string path = recording_path(mp, name);
	/* Only a regular file of the card's own tree, never through a link. */
	const std::string relative = hour_dir_of(name) + "/" + name + ".mp4";
	const int fd = beneath_open_regular_at(mp, relative.c_str(), O_RDONLY, 0);
	if (fd < 0) {
		CAMD_LOG(CLOG_WARN, "SDDownloadFile, no recording file %s: %s\n", path.c_str(), strerror(errno));
		send_header(connection, keep_alive, 404);
		http_send(connection, fail_text, static_cast<int32_t>(sizeof fail_text - 1));
		return -1;
	}
	// Clients whose user agent contains either of these strings get the file's bytes with no
	// response header before them.
	const bool bare = user_agent && (strstr(user_agent, "Movri") || strstr(user_agent, "Nx Witness"));
	if (!bare && send_header(connection, keep_alive, 200) != 0)
		CAMD_LOG(CLOG_ERROR, "SDDownloadFile, http write data: %s failed!\n", path.c_str());
	if (http_send_fd(connection, fd, 0, 0) != 0)
		CAMD_LOG(CLOG_ERROR, "SDDownloadFile, http write file: %s failed!\n", path.c_str());
	close(fd);
	// Once the file was opened the result is 0, even if sending failed; that is only logged.
	return 0;
}

int32_t SDDelFile(const char *list)
{
	if (!list || strlen(list) < 14) {
		CAMD_LOG(CLOG_ERROR, "SDDelFile failed, params is NULL or strlen<14!\n");
		return -1;
	}
	char mp[128] = "";
	if (!mount_point(mp, sizeof mp)) {
		CAMD_LOG(CLOG_ERROR, "SDDelFile, record_get_mount_point failed!\n");
		return -1;
	}
	std::vector<std::string> names;
	// The whole list is parsed before the first removal, so a malformed list deletes nothing.
	if (sdcard_parse_name_list(list, &names) != 0) {
		CAMD_LOG(CLOG_ERROR, "SDDelFile, scanf %s failed!\n", list);
		return -1;
	}
	char current[128] = "";
	record_get_current_file(RECORD_TARGET_SD, 0, current, sizeof current);
	int32_t result = 0;
	for (size_t i = 0; i < names.size(); ++i) {
		const std::string &name = names[i];
		CAMD_LOG(CLOG_DEBUG, "SDDelFile, flist[%d]: %s(%d)\n", static_cast<int32_t>(i), name.c_str(), 14);
		const std::string path = recording_path(mp, name);
		// The file being recorded is kept and turns the result into -1, but the remaining names
		// are still processed. A -1 therefore does not mean that nothing was deleted.
		if (current[0] && strstr(current, name.c_str())) {
			CAMD_LOG(CLOG_ERROR, "SDDelFile, %s is being recorded, kept\n", path.c_str());
			result = -1;
			continue;
		}
		/* The index row goes with its file (or when the file is gone).
		 * The name is removed from its own folder on the card: a link on
		 * the way would lead the removal off the card. */
		if (remove_recording(mp, name) != 0 && errno != ENOENT) {
			CAMD_LOG(CLOG_ERROR, "SDDelFile, remove %s failed!\n", path.c_str());
			result = -1;
			continue;
		}
		int64_t t = 0;
		// The index row is looked up by time and path, so a name that does not parse as a time has
		// no row removed.
		if (common_parse_time_string(name.c_str(), &t))
			recdb_remove_record(t, path.c_str());
	}
	// Runs even after failures, because the removals that did succeed may have left hour or day
	// folders empty.
	record_remove_empty_video_dirs_by_index(RECORD_TARGET_SD);
	return result;
}

void sdcard_test_set_link(const char *path)
{
	std::lock_guard guard(g_link_lock);
	g_link = path ? path : "/www/sdfile";
}
