/*
 * vpkg.cpp - plug-in packages.
 *
 * Sections: paths and files; processes and commands; manifest text; the
 * status file; package operations; installing; the CGI actions.
 */
#include "cgi_tavik/vpkg.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_tavik.h"
#include "cgi_tavik/maintenance.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "platform/platform.h"
#include "secure_fw/my_crypto.h"

namespace fs = std::filesystem;

namespace {

/* ================================ paths and files ================================ */

/* Tests move every fixed path below a folder of their own. */
std::string g_root;
/* Serialises the rewrites of the status file (CGI worker and video centre). */
std::mutex g_status_lock;

/* Install script of a package, inside the archive and after extraction. */
constexpr const char *k_install_script = "update" MAINT_CHIP_TAG ".sh";
/* Manifest files read whole up to this size; larger ones are refused. */
constexpr size_t k_manifest_max = 1u << 20;
/* Reply body limits. */
constexpr size_t k_list_body_max = 4095;
// Applies to the manifest listing of maintenance_vpkg_all, counted in bytes; append_limited does
// the cutting.
constexpr size_t k_all_body_max = 12799;

// g_root is empty in normal running, which leaves the path as given. With a root of "/tmp/t",
// "/www/x" becomes "/tmp/t/www/x", so path must start with "/". g_root has no lock; set it before
// other threads use these helpers.
std::string at(const char *path) { return g_root + path; }
// The tail brings its own leading "/"; below_plugin adds one for values that lack it.
std::string plugin_path(const std::string &tail) { return at(VPKG_PLUGIN_DIR) + tail; }
// Expects the installed name, the one without blanks and tabs. Callers have it checked by
// vpkg_name_is_plain first, since it becomes a single file name here and in icon_path.
std::string json_path(const std::string &installed) { return at(VPKG_JSON_DIR) + "/" + installed + ".json"; }
std::string icon_path(const std::string &installed) { return at(VPKG_ICON_DIR) + "/" + installed + ".png"; }
std::string work_path(const char *name) { return at(VPKG_WORK_DIR) + "/" + name; }

bool read_file(const std::string &path, std::string *out, size_t max = k_manifest_max)
{
	return common_read_regular_file(path.c_str(), max, 0, out) == 0;
}

/* The regular files of dir whose names do not begin with ".", in ascending
 * byte order; false when dir cannot be opened. */
bool list_manifest_files(const std::string &dir, std::vector<std::string> *names)
{
	// Cleared before the folder is opened, so callers that ignore the result see an empty list
	// rather than old names.
	names->clear();
	DIR *d = opendir(dir.c_str());
	if (!d)
		return false;
	while (dirent *e = readdir(d)) {
		// This also hides the ".<name>.json.new" file that upgrade_plugin_begin stages in the
		// manifest folder, so a half-installed package is not listed.
		if (e->d_name[0] == '.')
			continue;
		struct stat st {};
		// lstat does not follow links, so a symbolic link is left out even when it points to a
		// regular file.
		if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
			names->emplace_back(e->d_name);
	}
	closedir(d);
	std::sort(names->begin(), names->end());
	return true;
}

bool parse_manifest_file(const std::string &path, vpkg_manifest *m)
{
	std::string text;
	return read_file(path, &text) && vpkg_manifest_parse(text.data(), text.size(), m) == 1;
}

/* A manifest path value ("root", "root_data", "shell", "url_icon") as a path
 * below the plug-in folder; false for a ".." component. */
bool has_dotdot(std::string_view value)
{
	// Compares whole components: "/a/../b" is found, "/a..b" is not. The "<=" lets the empty piece
	// after a trailing "/" be looked at as well; after the last piece start is size + 1 and the
	// loop ends.
	size_t start = 0;
	while (start <= value.size()) {
		size_t end = value.find('/', start);
		if (end == std::string_view::npos)
			end = value.size();
		if (value.substr(start, end - start) == "..")
			return true;
		start = end + 1;
	}
	return false;
}

/* The first path component of a "root" or "root_data" value: the entry of
 * the plug-in folder that holds it ("" when the value names no folder below
 * it). */
std::string first_component(std::string_view value)
{
	// Leading slashes are skipped as a run: "//app/bin" gives "app", and "/" or an empty value
	// gives "".
	size_t b = value.find_first_not_of('/');
	if (b == std::string_view::npos)
		return "";
	size_t e = value.find('/', b);
	return std::string(value.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
}

/* "/emmc/plugin" joined with a manifest value: a value without its leading
 * "/" still lands inside the folder. */
std::string below_plugin(const std::string &value)
{
	// "app/run.sh" and "/app/run.sh" give the same path. This does not look for "..", so callers
	// check the value with has_dotdot or removable beforehand.
	return value.empty() || value[0] != '/' ? plugin_path("/" + value) : plugin_path(value);
}

/* A folder value that removals may act on: no "..", and naming something
 * below the plug-in folder (not the folder itself). */
bool removable(const std::string &value) { return !has_dotdot(value) && !first_component(value).empty(); }

void remove_tree(const std::string &path)
{
	// The error_code form reports failures without throwing. A path that does not exist is no
	// error, so callers need not test for it, and a symbolic link is removed itself while its
	// target stays.
	std::error_code ec;
	fs::remove_all(path, ec);
	if (ec)
		CAMD_LOG(CLOG_ERROR, "vpkg: cannot remove %s: %s\n", path.c_str(), ec.message().c_str());
}

bool make_dirs(const std::string &path)
{
	// Folders that already exist count as success, so this can be called before each use.
	std::error_code ec;
	fs::create_directories(path, ec);
	if (ec) {
		CAMD_LOG(CLOG_ERROR, "vpkg: cannot create %s: %s\n", path.c_str(), ec.message().c_str());
		return false;
	}
	return true;
}

/* ================================ processes and commands ================================ */

/* The command (program as started, argv[0]) of every live process; false
 * when the process table cannot be read. */
bool process_commands(std::vector<std::string> *out)
{
	out->clear();
	DIR *d = opendir("/proc");
	if (!d)
		return false;
	while (dirent *e = readdir(d)) {
		// Process folders are named by their number, which does not start with 0; other entries of
		// /proc are passed over.
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		std::string base = std::string("/proc/") + e->d_name;
		std::string stat;
		// A process may end between readdir and this read, so a failed read just skips the entry.
		if (!read_file(base + "/stat", &stat, 4096))
			continue;
		/* A dead process waiting to be reaped runs nothing. */
		size_t paren = stat.rfind(')');
		// The name in parentheses can itself contain blanks and ")", so the last ")" ends it and
		// the state letter stands two characters later: in "12 (a) b) S 1" that is "S".
		if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z')
			continue;
		std::string cmd;
		read_file(base + "/cmdline", &cmd, 1u << 16);
		// cmdline separates the arguments by zero bytes. Cutting at the first one keeps the
		// program alone, so a keyword that appears just in a script's arguments does not match.
		cmd = cmd.substr(0, cmd.find('\0'));
		if (cmd.empty()) {
			/* Kernel threads: their name. */
			read_file(base + "/comm", &cmd, 256);
			while (!cmd.empty() && cmd.back() == '\n')
				cmd.pop_back();
		}
		if (!cmd.empty())
			out->push_back(std::move(cmd));
	}
	closedir(d);
	return true;
}

/* Running: every keyword is part of some process's command (no keywords:
 * running; a keyword that is no text matches nothing). */
bool package_running(const vpkg_manifest &m, const std::vector<std::string> &commands)
{
	if (m.other_keywords > 0)
		return false;
	for (const std::string &k : m.keywords) {
		// A keyword matches anywhere in the command: "cam" is found in "/x/camd". Two keywords may
		// be met by two different processes, but a keyword without a match makes the whole package
		// count as stopped.
		bool found = std::any_of(commands.begin(), commands.end(),
					 [&](const std::string &c) { return c.find(k) != std::string::npos; });
		if (!found)
			return false;
	}
	return true;
}

/* Runs argv[0] (a path) with the argument vector, no shell, standard input
 * from /dev/null and none of the daemon's descriptors beyond the first
 * three, from cwd when given. Waits and gives the exit status (-1 when it
 * could not run or died by a signal); with detach the program runs on in
 * its own session and 0 comes back at once. */
int32_t run_program(const std::vector<std::string> &args, const char *cwd, bool detach)
{
	// Built before fork, because the child must not allocate memory. The pointers refer to the
	// strings in args, which outlive the call. args must hold at least the program.
	std::vector<char *> argv;
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		CAMD_LOG(CLOG_ERROR, "vpkg: fork failed: %s\n", strerror(errno));
		return -1;
	}
	if (pid == 0) {
		/* Only async-signal-safe calls from here on. */
		sigset_t none;
		// A blocked signal mask and ignored signals survive exec. Without this reset the program
		// would start with the settings of the daemon thread that called fork.
		sigemptyset(&none);
		sigprocmask(SIG_SETMASK, &none, nullptr);
		struct sigaction dfl {};
		dfl.sa_handler = SIG_DFL;
		sigaction(SIGPIPE, &dfl, nullptr);
		sigaction(SIGHUP, &dfl, nullptr);
		int null_fd = open("/dev/null", O_RDONLY);
		// If descriptor 0 was closed, open already returns 0; closing it then would take standard
		// input away again.
		if (null_fd >= 0 && null_fd != 0) {
			dup2(null_fd, 0);
			close(null_fd);
		}
		// Closes everything from 3 upwards, so sockets and files of the daemon are not held open
		// by a program that may outlive it. It comes after the dup2, when null_fd is no longer
		// needed.
		syscall(SYS_close_range, 3u, ~0u, 0u);
		if (cwd && chdir(cwd) != 0)
			_exit(127);
		// The child leaves at once and is reaped by the waitpid below, while the grandchild loses
		// its parent and is not ours to reap. A failed second fork still shows as 127, but a
		// failed execv in the grandchild does not reach the caller.
		if (detach) {
			setsid();
			pid_t grandchild = fork();
			if (grandchild != 0)
				_exit(grandchild < 0 ? 127 : 0);
		}
		execv(argv[0], argv.data());
		_exit(127);
	}
	int status = 0;
	// A signal delivered to this thread can interrupt the wait; it is simply resumed, otherwise
	// the child would stay unreaped.
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR) {
			CAMD_LOG(CLOG_ERROR, "vpkg: waitpid failed: %s\n", strerror(errno));
			return -1;
		}
	}
	if (!WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* The package's control script with "start" or "stop", waited for. */
void run_control_script(const std::string &shell, const char *action)
{
	// There is no time limit: the caller is held until the script ends. Its status is only logged,
	// so callers carry on after a failing "stop" as after a good one.
	std::string program = below_plugin(shell);
	int32_t r = run_program({program, action}, nullptr, false);
	CAMD_LOG(CLOG_INFO, "vpkg: %s %s: %d\n", program.c_str(), action, r);
}

/* Kills, with signal 9, the tar processes this daemon started and left
 * behind (other programs' tar runs are none of ours). */
void kill_own_tar()
{
	DIR *d = opendir("/proc");
	if (!d)
		return;
	// Ownership is decided by the parent number alone, so just direct children count, not tars
	// started by a script.
	pid_t self = getpid();
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] < '1' || e->d_name[0] > '9')
			continue;
		std::string stat;
		if (!read_file(std::string("/proc/") + e->d_name + "/stat", &stat, 4096))
			continue;
		// For "57 (tar) S 1200 ..." the text between the first "(" and the last ")" is "tar", and
		// the scan after it gives state "S" and parent 1200, which must equal our own process
		// number.
		size_t open_paren = stat.find('('), close_paren = stat.rfind(')');
		if (open_paren == std::string::npos || close_paren == std::string::npos || close_paren < open_paren)
			continue;
		if (stat.compare(open_paren + 1, close_paren - open_paren - 1, "tar") != 0)
			continue;
		int ppid = 0;
		char state = 0;
		if (sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == self)
			kill(static_cast<pid_t>(atoi(e->d_name)), SIGKILL);
	}
	closedir(d);
}

/* ================================ the status file ================================ */

/* A status rewrite in progress: lines go to a file beside the status file,
 * which replaces it whole when done (readers never see it half-written). */
struct status_writer {
	// Lines gather in memory and nothing touches the disk before commit. Users hold g_status_lock
	// around the whole run, because the temporary file has one fixed name.
	std::string text;
	int32_t count = 0;
	void add(const std::string &name, bool running)
	{
		// The name goes in as written in the manifest, at full length. read_status cuts it to
		// VPKG_NAME_SIZE, and lookups have to cut the wanted name the same way.
		text += name + (running ? "=1\n" : "=0\n");
		count++;
	}
	void commit() const
	{
		std::string path = at(VPKG_STATUS_FILE);
		// Lies in the status file's own folder so that rename replaces the old file in one step.
		std::string tmp = at("/www/plugin/.status_info.new");
		make_dirs(fs::path(path).parent_path());
		FILE *f = fopen(tmp.c_str(), "we");
		if (!f) {
			CAMD_LOG(CLOG_ERROR, "vpkg: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
			return;
		}
		bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
		// fclose stands first so that it runs even after a failed write. Buffered text may reach
		// the disk only here, so its result counts too.
		ok = fclose(f) == 0 && ok;
		if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "vpkg: cannot replace %s\n", path.c_str());
			unlink(tmp.c_str());
		}
	}
};

// One parsed line: the name cut to VPKG_NAME_SIZE, and state 1 for running or 0 for anything else.
struct status_line {
	std::string name;
	int32_t state;
};

/* The status file's lines that hold a name; false without the file. */
bool read_status(std::vector<status_line> *lines)
{
	lines->clear();
	std::string text;
	if (!read_file(at(VPKG_STATUS_FILE), &text))
		return false;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		size_t eq = line.find('=');
		// Without "=" the search gives npos, so the whole line becomes the name and the state
		// stays 0.
		std::string name = line.substr(0, eq);
		if (name.empty())
			continue;
		int32_t state = 0;
		if (eq != std::string::npos) {
			std::string value = line.substr(eq + 1);
			// Just the number 1 means running: "1" and "1x" give 1, while "12", "0" and an empty
			// value give 0.
			state = !value.empty() && strtol(value.c_str(), nullptr, 10) == 1 ? 1 : 0;
		}
		lines->push_back({name.substr(0, VPKG_NAME_SIZE), state});
	}
	return true;
}

/* ================================ installing: helpers ================================ */

/* Port scan; stop_same stops a package of the same name as written. */
int32_t port_scan(const std::string &path, const std::string &name, int32_t port, bool stop_same)
{
	// Gives -1 for a port conflict and 1 otherwise; folders are walked recursively. A manifest
	// that cannot be read or parsed counts as no conflict. With stop_same the caller must not hold
	// g_status_lock, because vpkg_active takes it through update_status_info.
	struct stat st {};
	if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
		DIR *d = opendir(path.c_str());
		if (!d)
			return 1;
		// Names are collected and the folder closed before descending, so one folder is open at a
		// time, and stop scripts run while no listing is in progress.
		std::vector<std::string> entries;
		while (dirent *e = readdir(d))
			if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
				entries.emplace_back(e->d_name);
		closedir(d);
		std::sort(entries.begin(), entries.end());
		for (const std::string &e : entries)
			if (port_scan(path + "/" + e, name, port, stop_same) == -1)
				return -1;
		return 1;
	}
	vpkg_manifest m;
	if (!parse_manifest_file(path, &m))
		return 1;
	// Names are compared as written, blanks included. The port matters only between packages of
	// different names; a package's own earlier version would otherwise block its update.
	if (m.name != name) {
		if (m.has_port && m.port == port)
			return -1;
	} else if (stop_same) {
		vpkg_active(m.installed_name.c_str(), 0);
	}
	return 1;
}

/* Makes dst a copy of src (written beside it and renamed). */
bool copy_file(const std::string &src, const std::string &dst)
{
	// read_file's default limit applies, so a source above 1 MiB is refused. dst stays untouched
	// until the rename.
	std::string text;
	if (!read_file(src, &text))
		return false;
	// For "/j/.cam.json.new" the temporary is "/j/..cam.json.new.new"; its leading dot keeps it
	// out of list_manifest_files.
	std::string tmp = fs::path(dst).parent_path().string() + "/." + fs::path(dst).filename().string() + ".new";
	FILE *f = fopen(tmp.c_str(), "we");
	if (!f)
		return false;
	bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
	ok = fclose(f) == 0 && ok;
	if (ok && rename(tmp.c_str(), dst.c_str()) == 0)
		return true;
	unlink(tmp.c_str());
	return false;
}

/* Owner 0:0 and mode 0755 for an extracted member that must exist. */
bool take_member(const std::string &path)
{
	struct stat st {};
	// Links are refused because chown and chmod would follow them and change a file elsewhere.
	// Mode 0755 is what lets run_program execute the install script later.
	if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
		CAMD_LOG(CLOG_ERROR, "upgrade_plugin_begin failed, the %s does not exist!\n", path.c_str());
		return false;
	}
	if (chown(path.c_str(), 0, 0) != 0) {
		CAMD_LOG(CLOG_ERROR, "chown failed! errno: %d\n", errno);
		return false;
	}
	if (chmod(path.c_str(), 0755) != 0) {
		CAMD_LOG(CLOG_ERROR, "chmod failed! errno: %d\n", errno);
		return false;
	}
	return true;
}

/* The install check's refusal of a manifest field. */
int32_t refuse(const char *field)
{
	// Returns the failure value of vpkg_manifest_check, so each test can log and leave in one
	// statement.
	CAMD_LOG(CLOG_ERROR, "json_correct failed, \"%s\" is missing or not valid!\n", field);
	return 0;
}

/* ================================ CGI helpers ================================ */

void send_reply(connection_data *connection, int32_t keep_alive, int32_t status, const std::string &body,
		bool with_body = true)
{
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, status, keep_alive, HTTP_CONTENT_PLAIN, nullptr,
					      0, "", nullptr);
	if (n > 0)
		http_send(connection, header, n);
	// An empty body sends the header alone, as when no package is installed.
	if (with_body && !body.empty())
		http_send(connection, body.data(), static_cast<int32_t>(body.size()));
}

void system_log(connection_data *connection, int32_t type, const std::string &text)
{
	cgi_service_add_system_log(type, http_get_client_ip(connection), http_get_login_user(connection), text.c_str(),
			       "");
}

/* ai.plugin follows whether a package named Plug-in runs (set without
 * commit). */
void update_ai_plugin(const std::string &body)
{
	// A missing setting is left missing. The setting is written just when it disagrees with the
	// listing: "0" turns to "1" when "Plug-in=1" is found, "1" to "0" when it is not, and a number
	// such as 2 stays.
	char value[32] = "";
	if (cgih_store_get("ai.plugin", value, sizeof value) != 0)
		return;
	int32_t current = atoi(value);
	bool running = body.find("Plug-in=1") != std::string::npos;
	if (running && current == 0)
		cgih_store_set("ai.plugin", "1");
	else if (!running && current == 1)
		cgih_store_set("ai.plugin", "0");
}

void append_limited(std::string *body, const std::string &text, size_t max)
{
	// The size test also keeps the subtraction from wrapping below zero. With max 4095 and 4090
	// bytes present, 5 more are taken; after that the body is full and further calls add nothing.
	if (body->size() < max)
		body->append(text, 0, max - body->size());
}

/* The upload and install shared by the plain and the sealed action. */
int32_t update_plugin(connection_data *connection, parser_data *request, int32_t keep_alive, bool sealed)
{
	const std::string fail_line = sealed ? "update.encrypt=plugin\r\n" : "update=plugin\r\n";
	// Checked before the upload is read, when the package name is still unknown, so at the limit a
	// replacement is turned away like a new package. The reply carries retCode=-3.
	if (vpkg_get_count() > VPKG_MAX_PACKAGES - 1) {
		CAMD_LOG(CLOG_ERROR, "maintenance_update_plugin failed! The number of VPKG is FULL.\n");
		cgih_reply_status(connection, keep_alive, -1, "retCode=-3\r\n");
		return -1;
	}
	const std::string plain = at(VPKG_UPLOAD_FILE);
	// A sealed upload lands in a file of its own and is unsealed into plain. From there both
	// actions take the same path.
	const std::string target = sealed ? at(VPKG_UPLOAD_ENCRYPT_FILE) : plain;
	if (!make_dirs(at(VPKG_WORK_DIR)) ||
	    maintenance_prepare_upload(connection, request, target.c_str(), target.c_str(), MAINT_UPLOAD_MULTIPART) !=
		    0) {
		cgih_reply_status(connection, keep_alive, -1, fail_line.c_str());
		return -1;
	}
	if (sealed) {
		int32_t result = -1;
		FILE *f = fopen(target.c_str(), "rbe");
		struct stat st {};
		// The unsealing call takes the length as int32_t, so an empty file or one above INT32_MAX
		// leaves result at -1 and is refused.
		if (f && fstat(fileno(f), &st) == 0 && st.st_size > 0 && st.st_size <= INT32_MAX) {
			MyCryptoHeader header{};
			if (MyCryptoProp *prop = MyCryptoCreate(&header)) {
				int32_t length = static_cast<int32_t>(st.st_size);
				// Removes the archive of an earlier upload, so it cannot be taken for the output
				// of this unsealing.
				unlink(plain.c_str());
				result = MyCryptoFWUnSecurePost(prop, at(MAINT_KEY_DIR).c_str(), f, &length,
								plain.c_str());
				MyCryptoDestroy(prop);
			}
		}
		if (f)
			fclose(f);
		// The sealed file is dropped whatever the outcome; only the unsealed one is needed from
		// here on.
		unlink(target.c_str());
		if (result != 0) {
			CAMD_LOG(CLOG_ERROR, "maintenance_update_plugin_encrypt: container refused (%d)\n", result);
			cgih_reply_status(connection, keep_alive, -1, fail_line.c_str());
			return -1;
		}
	}
	// The time told to the client grows with the archive: up to 100000000 bytes give 7, 150000000
	// give 30 and 250000000 give 60.
	int32_t time_value = 7;
	struct stat st {};
	if (stat(plain.c_str(), &st) == 0) {
		if (st.st_size > 200000000)
			time_value = 60;
		else if (st.st_size > 100000000)
			time_value = 30;
	}
	int32_t r = upgrade_plugin_begin(plain.c_str());
	if (r > 0) {
		char line[64];
		snprintf(line, sizeof line, "time=%d\r\n", time_value);
		// The reply leaves before upgrade_plugin starts the script, so the client has its waiting
		// time while the install goes on by itself.
		cgih_reply_status(connection, keep_alive, 0, line);
		system_log(connection, 1, sealed ? "Update Encrypt Plugin" : "Update Plugin");
		upgrade_plugin();
		update_status_info();
	} else if (r == -2) {
		// A port conflict has its own code, so the client can tell it from a bad archive, which
		// gets fail_line.
		cgih_reply_status(connection, keep_alive, -1, "retCode=-2\r\n");
	} else {
		cgih_reply_status(connection, keep_alive, -1, fail_line.c_str());
	}
	// Returned after success as well; the outcome travels in the reply, not in this value.
	return -1;
}

/* One entry vpkg.wanN.info: enabled, port, wan port. */
struct wan_entry {
	int32_t enabled = 0, port = 0, wan_port = 0;
};

wan_entry parse_wan_entry(const char *text)
{
	// Fields are read in order and missing ones stay 0: "1,8080,18080" gives enabled 1, port 8080
	// and wan port 18080, while "1" gives 1, 0, 0. strtol stops at the comma, and an empty field
	// reads as 0.
	wan_entry e;
	int32_t *fields[] = {&e.enabled, &e.port, &e.wan_port};
	const char *p = text;
	for (int32_t *field : fields) {
		*field = static_cast<int32_t>(strtol(p, nullptr, 10));
		p = strchr(p, ',');
		if (!p)
			break;
		p++;
	}
	return e;
}

} // namespace

/* ================================ manifest text ================================ */

int32_t vpkg_manifest_parse(const char *text, size_t length, vpkg_manifest *out)
{
	// Returns 1 for any JSON object, even one without a single known field; callers look at the
	// has_ flags. out is reset before parsing, so after a failure it holds an empty manifest, not
	// old values.
	if (!out)
		return 0;
	*out = vpkg_manifest{};
	if (!text)
		return 0;
	// The last argument turns exceptions off; a syntax error comes back as a discarded value. The
	// text need not be terminated, since the end is given.
	nlohmann::json j = nlohmann::json::parse(text, text + length, nullptr, false);
	if (j.is_discarded() || !j.is_object())
		return 0;
	vpkg_manifest &m = *out;
	// A value of another type counts as missing: "port": 8080 as a number leaves has_port false,
	// while "port": "8080" sets it.
	auto text_field = [&](const char *key, bool *has, std::string *value) {
		auto it = j.find(key);
		if (it != j.end() && it->is_string()) {
			*has = true;
			*value = it->get<std::string>();
		}
	};
	// Tests the key alone, so a value of any type passes, null included.
	auto present = [&](const char *key) { return j.contains(key); };
	text_field("name", &m.has_name, &m.name);
	// The installed name drops blanks and tabs: "My Cam" becomes "MyCam" and its manifest is
	// stored as MyCam.json. The name as written is kept for the status file.
	for (char c : m.name)
		if (c != ' ' && c != '\t')
			m.installed_name += c;
	m.has_description = present("description");
	auto kw = j.find("keywords");
	if (kw != j.end()) {
		m.has_keywords = true;
		if (kw->is_array()) {
			// A list such as ["camd", 5] gives one keyword and other_keywords 1. That is enough
			// for package_running to say stopped and for the install check to refuse the package.
			for (const auto &item : *kw) {
				if (item.is_string())
					m.keywords.push_back(item.get<std::string>());
				else
					m.other_keywords++;
			}
		} else {
			/* Not a list: it names no process either. */
			m.other_keywords++;
		}
	}
	m.has_homepage = present("homepage");
	m.has_author = present("author");
	text_field("root", &m.has_root, &m.root);
	text_field("root_data", &m.has_root_data, &m.root_data);
	text_field("shell", &m.has_shell, &m.shell);
	text_field("port", &m.has_port, &m.port_text);
	// Missing or empty text gives 0, and "80a" gives 80; vpkg_manifest_check looks at port_text
	// itself to refuse both.
	m.port = static_cast<int32_t>(strtol(m.port_text.c_str(), nullptr, 10));
	m.has_md5 = present("md5");
	m.has_url_index = present("url_index");
	text_field("url_icon", &m.has_url_icon, &m.url_icon);
	// icon stays empty unless the value starts with "/", and the second part of the check then
	// refuses it. "/app/my icon.png" becomes "/app/myicon.png".
	if (!m.url_icon.empty() && m.url_icon[0] == '/') {
		m.icon = "/";
		for (size_t i = 1; i < m.url_icon.size(); i++)
			if (m.url_icon[i] != ' ' && m.url_icon[i] != '\t')
				m.icon += m.url_icon[i];
	}
	m.has_version = present("version");
	return 1;
}

int32_t vpkg_manifest_check(const vpkg_manifest *manifest, int32_t part)
{
	if (!manifest)
		return 0;
	const vpkg_manifest &m = *manifest;
	// The check has two parts so that json_correct can scan for a port conflict in between. The
	// length limit matches the copy made there, so an accepted name is not cut. A "=" in the name
	// would split its status line early: "a=b=1" would read back as "a".
	if (part == 1) {
		/* The installed name makes file names, the name as written a line
		 * of the status file. */
		if (!m.has_name || m.installed_name.size() > VPKG_NAME_SIZE - 2 ||
		    !vpkg_name_is_plain(m.installed_name.c_str()) ||
		    m.name.find_first_of("=\r\n", 0) != std::string::npos ||
		    std::any_of(m.name.begin(), m.name.end(), [](char c) { return c == '\0'; }))
			return refuse("name");
		if (!m.has_description)
			return refuse("description");
		if (!m.has_keywords || m.other_keywords > 0)
			return refuse("keywords");
		if (!m.has_homepage)
			return refuse("homepage");
		if (!m.has_author)
			return refuse("author");
		if (!m.has_root || m.root.empty() || m.root[0] != '/' || !removable(m.root))
			return refuse("root");
		// The key must be there but may be empty, for a package without a data folder. A non-empty
		// value obeys the same rules as "root", because vpkg_deleteall removes that folder.
		if (!m.has_root_data || (!m.root_data.empty() && (m.root_data[0] != '/' || !removable(m.root_data))))
			return refuse("root_data");
		if (!m.has_shell || m.shell.empty() || has_dotdot(m.shell) || first_component(m.shell).empty())
			return refuse("shell");
		// Nine digits at most keep the number within int32_t: 999999999 is below 2147483647.
		if (!m.has_port || m.port_text.empty() || m.port_text.size() > 9 ||
		    m.port_text.find_first_not_of("0123456789") != std::string::npos)
			return refuse("port");
		return 1;
	}
	if (!m.has_md5)
		return refuse("md5");
	if (!m.has_url_index)
		return refuse("url_index");
	// Tests the cleaned icon path, not the raw value: at least one character after "/", and short
	// enough for the buffer that json_correct fills.
	if (!m.has_url_icon || m.icon.size() < 2 || has_dotdot(m.icon) || m.icon.size() > VPKG_NAME_SIZE - 2)
		return refuse("url_icon");
	if (!m.has_version)
		return refuse("version");
	return 1;
}

void vpkg_manifest_add_wan_port(const char *text, size_t length, int32_t wan_port, std::string *out)
{
	if (!text || !out)
		return;
	// Works on lines of text and does not parse, so the manifest's own layout reaches the client
	// unchanged. The text is appended to out, which may already hold something.
	std::string_view rest(text, length);
	char extra[64];
	snprintf(extra, sizeof extra, "  \"wan_port\" : \"%d\",\n", wan_port);
	while (!rest.empty()) {
		size_t lf = rest.find('\n');
		// The line keeps its "\n", and rest is not empty here, so line has at least one byte and
		// back() below is valid.
		std::string_view line = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf + 1);
		rest.remove_prefix(line.size());
		out->append(line);
		// A closing line without a line end gets one, so whatever is appended next starts on a new
		// line.
		if (line.back() != '\n' && line.find('}') != std::string_view::npos)
			out->push_back('\n');
		// The field goes in after a line holding "{": with 18080, "{" is followed by "wan_port" :
		// "18080" and a comma. A negative wan_port copies the text without the field.
		if (wan_port >= 0 && line.find('{') != std::string_view::npos)
			out->append(extra);
	}
}

int32_t vpkg_name_is_plain(const char *name)
{
	// For names that become one file name in the manifest and icon folders. Null and empty names
	// are refused; blanks are accepted.
	if (!name || !name[0] || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
		return 0;
	return 1;
}

/* ================================ package operations ================================ */

int32_t update_status_info()
{
	// The mutex is not recursive, so this must not be called by code that already holds it;
	// maintenance_vpkg therefore writes the status by itself.
	std::lock_guard<std::mutex> lock(g_status_lock);
	status_writer status;
	int32_t result = 1;
	std::vector<std::string> files, commands;
	list_manifest_files(at(VPKG_JSON_DIR), &files);
	for (const std::string &f : files) {
		vpkg_manifest m;
		if (!parse_manifest_file(at(VPKG_JSON_DIR) + "/" + f, &m) || !m.has_name || !m.has_keywords) {
			CAMD_LOG(CLOG_ERROR, "update_status_info: manifest %s is broken\n", f.c_str());
			result = 0;
			break;
		}
		// The process table is read once, at the first manifest, and then serves for the whole
		// run, so the lines describe one moment.
		if (commands.empty() && !process_commands(&commands)) {
			CAMD_LOG(CLOG_ERROR, "update_status_info: get process status failed!\n");
			result = 0;
			break;
		}
		status.add(m.name, package_running(m, commands));
	}
	status.commit();
	return result;
}

int32_t vpkg_get_status(const char *name)
{
	// Looks up the name as written in the manifest, not the installed name. -1 stands for a null
	// name, no status file or no such line; if a name occurs twice, the later line decides.
	if (!name)
		return -1;
	std::vector<status_line> lines;
	if (!read_status(&lines))
		return -1;
	int32_t state = -1;
	std::string wanted = std::string(name).substr(0, VPKG_NAME_SIZE);
	for (const status_line &l : lines)
		if (l.name == wanted)
			state = l.state;
	return state;
}

int32_t vpkg_get_count()
{
	// read_status empties the list first, so a missing status file counts as no packages.
	std::vector<status_line> lines;
	read_status(&lines);
	return static_cast<int32_t>(lines.size());
}

int32_t vpkg_folder_tidy()
{
	std::vector<std::string> files;
	// A manifest folder that cannot be opened stops the tidying. One that opens but is empty
	// claims nothing, and then everything in the plug-in folder is removed.
	if (!list_manifest_files(at(VPKG_JSON_DIR), &files))
		return 0;
	std::vector<std::string> claimed;
	for (const std::string &f : files) {
		vpkg_manifest m;
		/* A manifest that cannot be read may claim anything: remove nothing. */
		if (!parse_manifest_file(at(VPKG_JSON_DIR) + "/" + f, &m)) {
			CAMD_LOG(CLOG_ERROR, "vpkg_folder_tidy: manifest %s is broken, nothing removed\n", f.c_str());
			return 0;
		}
		// A package claims whole entries of the plug-in folder: root "/cam/bin" keeps "cam" with
		// all it contains. Values without a leading "/" claim nothing.
		for (const std::string *v : {&m.root, &m.root_data})
			if (!v->empty() && (*v)[0] == '/' && !first_component(*v).empty())
				claimed.push_back(first_component(*v));
	}
	const std::string dir = at(VPKG_PLUGIN_DIR);
	DIR *d = opendir(dir.c_str());
	if (!d)
		return 0;
	std::vector<std::string> unclaimed;
	while (dirent *e = readdir(d)) {
		if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
			continue;
		// Names are only noted during the walk and removed after closedir, so the folder does not
		// change while it is being read.
		if (std::find(claimed.begin(), claimed.end(), e->d_name) == claimed.end())
			unclaimed.emplace_back(e->d_name);
	}
	closedir(d);
	for (const std::string &name : unclaimed) {
		CAMD_LOG(CLOG_INFO, "vpkg_folder_tidy: removing %s/%s\n", dir.c_str(), name.c_str());
		remove_tree(dir + "/" + name);
	}
	return 1;
}

int32_t vpkg_active(const char *name, int32_t start)
{
	// Takes the installed name. The result 1 says that the script was run, not that it succeeded;
	// the status file then shows what the process table holds.
	if (!vpkg_name_is_plain(name)) {
		CAMD_LOG(CLOG_ERROR, "vpkg_active: refused name\n");
		return 0;
	}
	vpkg_manifest m;
	if (!parse_manifest_file(json_path(name), &m)) {
		CAMD_LOG(CLOG_ERROR, "vpkg_active: cannot read the manifest of %s\n", name);
		return 0;
	}
	if (!m.has_shell || has_dotdot(m.shell)) {
		CAMD_LOG(CLOG_ERROR, "vpkg_active: %s has no usable \"shell\"\n", name);
		return 0;
	}
	// 1 starts and any other value stops. Tidying belongs to the start alone; stopping leaves the
	// folders as they are.
	if (start == 1) {
		vpkg_folder_tidy();
		run_control_script(m.shell, "start");
	} else {
		run_control_script(m.shell, "stop");
	}
	update_status_info();
	return 1;
}

namespace {

int32_t delete_package(const char *name, bool with_data)
{
	if (!vpkg_name_is_plain(name)) {
		CAMD_LOG(CLOG_ERROR, "vpkg_delete: refused name\n");
		return 0;
	}
	vpkg_manifest m;
	if (!parse_manifest_file(json_path(name), &m)) {
		CAMD_LOG(CLOG_ERROR, "vpkg_delete: cannot read the manifest of %s\n", name);
		return 0;
	}
	if (!m.has_shell || has_dotdot(m.shell)) {
		CAMD_LOG(CLOG_ERROR, "vpkg_delete: %s has no usable \"shell\"\n", name);
		return 0;
	}
	// The stop script runs first, while the folders it belongs to are still there.
	run_control_script(m.shell, "stop");
	// Without a usable root nothing is removed and the manifest stays, so the package remains
	// listed and 0 comes back.
	if (!m.has_root || !removable(m.root)) {
		CAMD_LOG(CLOG_ERROR, "vpkg_delete: %s has no usable \"root\"\n", name);
		return 0;
	}
	remove_tree(below_plugin(m.root));
	if (with_data && m.has_root_data && !m.root_data.empty()) {
		if (removable(m.root_data))
			remove_tree(below_plugin(m.root_data));
		else
			CAMD_LOG(CLOG_ERROR, "vpkg_deleteall: \"root_data\" of %s left alone\n", name);
	}
	unlink(icon_path(name).c_str());
	// The manifest goes after the folders, because their paths come from it. Its absence is also
	// how upgrade_plugin_begin sees that the old package is gone.
	unlink(json_path(name).c_str());
	update_status_info();
	return 1;
}

} // namespace

int32_t vpkg_delete(const char *name) { return delete_package(name, false); }
int32_t vpkg_deleteall(const char *name) { return delete_package(name, true); }

int32_t vpkg_control_all(int32_t mode)
{
	std::vector<status_line> lines;
	// Read once, before any script runs, so the choice of packages rests on the recorded state and
	// not on what earlier scripts in the loop changed.
	if (!read_status(&lines)) {
		/* The manifests are the list of installed packages: rebuild the
		 * status from them rather than forget the packages. */
		CAMD_LOG(CLOG_WARN, "vpkg_control_all: no status file, rebuilding it\n");
		update_status_info();
		read_status(&lines);
	}
	std::vector<std::string> files;
	list_manifest_files(at(VPKG_JSON_DIR), &files);
	for (const std::string &f : files) {
		vpkg_manifest m;
		if (!parse_manifest_file(at(VPKG_JSON_DIR) + "/" + f, &m) || !m.has_name || !m.has_shell ||
		    has_dotdot(m.shell))
			continue;
		bool running = false;
		std::string wanted = m.name.substr(0, VPKG_NAME_SIZE);
		for (const status_line &l : lines)
			if (l.name == wanted)
				running = l.state == 1;
		// Both modes act just on packages recorded as running; one without a status line counts as
		// stopped. The file is not rewritten afterwards, so unless something else rewrites it, a
		// later call with mode 1 starts the packages that an earlier call stopped.
		if (!running)
			continue;
		if (mode == 1) {
			run_control_script(m.shell, "start");
		} else {
			run_control_script(m.shell, "stop");
			plat_sleep_us(3000000);
		}
	}
	return 1;
}

/* ================================ installing ================================ */

int32_t json_port_conflict_scan(const char *path, const char *name, int32_t port)
{
	if (!path || !name)
		return 1;
	// Unlike the scan in json_correct, this one runs the stop script of an installed package with
	// the same name. Missing arguments count as no conflict.
	return port_scan(path, name, port, true);
}

int32_t json_correct(const char *manifest_path, char *name, size_t name_size, char *icon, size_t icon_size)
{
	// Gives 1 for an acceptable manifest, -2 for a port conflict and 0 for everything else. name
	// is already filled when -2 or a failure of the second part comes back; icon is filled only
	// with 1.
	if (!manifest_path || !name || !icon || name_size < 2 || icon_size < 2)
		return 0;
	vpkg_manifest m;
	std::string text;
	if (!read_file(manifest_path, &text) || vpkg_manifest_parse(text.data(), text.size(), &m) != 1) {
		CAMD_LOG(CLOG_ERROR, "json_correct failed, cannot read or parse %s\n", manifest_path);
		return 0;
	}
	if (vpkg_manifest_check(&m, 1) != 1)
		return 0;
	// The precision leaves at least one spare byte besides the terminator. With a buffer of
	// VPKG_NAME_SIZE it fits the longest name the check accepts.
	snprintf(name, name_size, "%.*s", static_cast<int>(name_size - 2), m.installed_name.c_str());
	/* A package of the same name is replaced later; it does not conflict. */
	if (port_scan(at(VPKG_JSON_DIR), m.name, m.port, false) == -1) {
		CAMD_LOG(CLOG_ERROR, "json_correct failed, port %d conflicts with an installed package\n", m.port);
		return -2;
	}
	if (vpkg_manifest_check(&m, 2) != 1)
		return 0;
	snprintf(icon, icon_size, "%.*s", static_cast<int>(icon_size - 2), m.icon.c_str());
	return 1;
}

int32_t upgrade_plugin_begin(const char *archive)
{
	CAMD_LOG(CLOG_INFO, "System UPGRADING PLUGIN Begin.....\n");
	const std::string manifest = work_path(VPKG_MANIFEST_NAME);
	const std::string payload = work_path(VPKG_PAYLOAD_NAME);
	const std::string script = work_path(k_install_script);
	// Leftovers of an earlier install go first; otherwise an archive lacking one of these members
	// would pass with the old file.
	for (const std::string *p : {&manifest, &payload, &script})
		remove_tree(*p);
	int32_t result = -1;
	char name[VPKG_NAME_SIZE] = "", icon[VPKG_NAME_SIZE] = "";
	/* Only regular files and folders, all below the work folder; tar runs
	 * to its end before anything is looked at. */
	if (!archive || maintenance_archive_extract(archive, at(VPKG_WORK_DIR).c_str(), nullptr) != 0) {
		CAMD_LOG(CLOG_ERROR, "upgrade_plugin_begin failed, the archive %s was refused\n",
			 archive ? archive : "");
	} else if (take_member(payload) && take_member(script)) {
		struct stat st {};
		int32_t r = 0;
		// When the manifest is missing r stays 0, so neither branch below applies and the result
		// remains -1.
		if (lstat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
			CAMD_LOG(CLOG_ERROR, "upgrade_plugin_begin failed, the %s does not exist!\n",
				 manifest.c_str());
		else if ((r = json_correct(manifest.c_str(), name, sizeof name, icon, sizeof icon)) <= 0)
			CAMD_LOG(CLOG_ERROR, "upgrade_plugin_begin failed, the content of %s does not correct!\n",
				 manifest.c_str());
		if (r == -2)
			result = -2;
		else if (r == 1 && make_dirs(at(VPKG_JSON_DIR)) && make_dirs(at(VPKG_ICON_DIR))) {
			/* The new manifest is put beside the old one first; the old
			 * package goes only when the new one is ready to go in. */
			const std::string json = json_path(name);
			// Staged in the manifest folder itself, so that the final rename is a single step on
			// one file system.
			const std::string staged = at(VPKG_JSON_DIR) + "/." + name + ".json.new";
			if (!copy_file(manifest, staged)) {
				CAMD_LOG(CLOG_ERROR, "upgrade_plugin_begin failed, cannot copy %s\n", manifest.c_str());
			} else {
				// An update replaces the program but keeps the data: vpkg_delete leaves root_data
				// in place.
				if (access(json.c_str(), F_OK) == 0)
					vpkg_delete(name);
				// The old manifest is still there when vpkg_delete gave up, for example over an
				// unusable root. The install then stops rather than put a new manifest over an old
				// package.
				if (access(json.c_str(), F_OK) == 0) {
					CAMD_LOG(CLOG_ERROR, "upgrade_plugin_begin failed, the JSON file is exist!\n");
				} else if (rename(staged.c_str(), json.c_str()) != 0) {
					CAMD_LOG(CLOG_ERROR, "upgrade_plugin_begin failed, cannot install %s\n",
						 json.c_str());
				} else {
					unlink(icon_path(name).c_str());
					// The link text is the fixed path without the test root. icon starts with "/",
					// as the check requires, so the two parts join cleanly. A failed link is
					// logged and the install still counts.
					std::string target = std::string(VPKG_PLUGIN_DIR) + icon;
					if (symlink(target.c_str(), icon_path(name).c_str()) != 0)
						CAMD_LOG(CLOG_ERROR, "upgrade_plugin_begin: icon link failed: %s\n",
							 strerror(errno));
					result = 1;
				}
				// After a successful rename the staged name no longer exists and this does
				// nothing; on the other paths it clears the copy away.
				unlink(staged.c_str());
			}
		}
	}
	// Only the manifest is cleared here, on success and failure alike. Payload and script stay in
	// the work folder, where upgrade_plugin runs the script.
	unlink(manifest.c_str());
	return result;
}

int32_t upgrade_plugin()
{
	CAMD_LOG(CLOG_INFO, "System UPGRADING PLUGIN..........\n");
	kill_own_tar();
	const std::string dir = at(VPKG_WORK_DIR);
	// Detached, with the work folder as current folder, so the call returns while the script is
	// still busy. The 1 below therefore says nothing about its outcome.
	run_program({dir + "/" + k_install_script}, dir.c_str(), true);
	return 1;
}

/* ================================ CGI actions ================================ */

int32_t maintenance_update_plugin(connection_data *connection, parser_data *request, const char *, const char *,
				  int32_t keep_alive, int32_t)
{
	return update_plugin(connection, request, keep_alive, false);
}

int32_t maintenance_update_plugin_encrypt(connection_data *connection, parser_data *request, const char *,
					  const char *, int32_t keep_alive, int32_t)
{
	return update_plugin(connection, request, keep_alive, true);
}

int32_t maintenance_vpkg(connection_data *connection, parser_data *, const char *, const char *, int32_t keep_alive,
			 int32_t)
{
	std::string body;
	bool failed = false;
	{
		// The lock covers the scan and the commit but ends with this block, so a slow client does
		// not hold up other status updates while the reply is sent.
		std::lock_guard<std::mutex> lock(g_status_lock);
		status_writer status;
		std::vector<std::string> files, commands;
		list_manifest_files(at(VPKG_JSON_DIR), &files);
		for (const std::string &f : files) {
			const std::string path = at(VPKG_JSON_DIR) + "/" + f;
			std::string text;
			vpkg_manifest m;
			if (!read_file(path, &text)) {
				CAMD_LOG(CLOG_ERROR, "maintenance_vpkg, fopen %s failed!\n", path.c_str());
				failed = true;
			} else if (vpkg_manifest_parse(text.data(), text.size(), &m) != 1) {
				CAMD_LOG(CLOG_ERROR, "maintenance_vpkg, json parse failed!\n");
				failed = true;
			} else if (!m.has_name || !m.has_keywords) {
				CAMD_LOG(CLOG_ERROR, "maintenance_vpkg, %s lacks \"name\" or \"keywords\"\n", path.c_str());
				failed = true;
			} else if (commands.empty() && !process_commands(&commands)) {
				CAMD_LOG(CLOG_ERROR, "maintenance_vpkg, get process status failed!\n");
				failed = true;
			}
			if (failed)
				break;
			bool running = package_running(m, commands);
			status.add(m.name, running);
			std::string png = f;
			// Turns "Cam.json" into "Cam.png". The result is a heap string that has to be freed
			// here; when there is none, the manifest's own file name is used.
			if (char *replaced = common_str_replace_all(f.c_str(), ".json", ".png")) {
				png = replaced;
				free(replaced);
			}
			// A line reads "Cam=1,json=/plugin/json/Cam.json,icon=/plugin/icon/Cam.png". Only this
			// body is limited; the status file receives its line regardless.
			append_limited(&body,
				       m.name + (running ? "=1" : "=0") + ",json=/plugin/json/" + f +
					       ",icon=/plugin/icon/" + png + "\r\n",
				       k_list_body_max);
		}
		status.commit();
	}
	if (failed) {
		send_reply(connection, keep_alive, 400, "status=fail\r\n");
		return -1;
	}
	send_reply(connection, keep_alive, 200, body);
	update_ai_plugin(body);
	return -1;
}

int32_t maintenance_vpkg_all(connection_data *connection, parser_data *, const char *, const char *,
			     int32_t keep_alive, int32_t)
{
	wan_entry wan[10];
	for (int i = 0; i < 10; i++) {
		char key[32], value[255] = "";
		snprintf(key, sizeof key, "vpkg.wan%d.info", i);
		// All ten entries must be readable before any manifest is looked at. One failure ends the
		// request with status 400 and no body.
		if (cgih_store_get(key, value, sizeof value) != 0) {
			CAMD_LOG(CLOG_ERROR, "maintenance_vpkg_all, nvram get %s failed!\n", key);
			send_reply(connection, keep_alive, 400, "", false);
			return -1;
		}
		wan[i] = parse_wan_entry(value);
	}
	std::string body;
	std::vector<std::string> files;
	list_manifest_files(at(VPKG_JSON_DIR), &files);
	for (const std::string &f : files) {
		std::string text;
		vpkg_manifest m;
		if (!read_file(at(VPKG_JSON_DIR) + "/" + f, &text) ||
		    vpkg_manifest_parse(text.data(), text.size(), &m) != 1 || !m.has_port) {
			CAMD_LOG(CLOG_ERROR, "maintenance_vpkg_all, cannot read \"port\" of %s\n", f.c_str());
			send_reply(connection, keep_alive, 400, "status=fail\r\n");
			return -1;
		}
		int32_t wan_port = -1;
		// The first enabled entry with the package's port wins. Without a match wan_port stays -1
		// and the manifest is sent without the extra field.
		for (const wan_entry &e : wan) {
			if (e.enabled == 1 && e.port == m.port) {
				wan_port = e.wan_port;
				break;
			}
		}
		std::string piece = "\r\n";
		vpkg_manifest_add_wan_port(text.data(), text.size(), wan_port, &piece);
		append_limited(&body, piece, k_all_body_max);
	}
	send_reply(connection, keep_alive, 200, body);
	update_ai_plugin(body);
	return -1;
}

int32_t maintenance_vpkg_option(connection_data *connection, parser_data *request, const char *, const char *,
				int32_t keep_alive, int32_t)
{
	// The order is the priority: if a request carries several of these parameters, the first in
	// this list is carried out and the others are ignored.
	static const char *const keys[] = {"vpkg_start", "vpkg_stop", "vpkg_delete", "vpkg_deleteall", "vpkg_status"};
	const char *key = nullptr, *name = nullptr;
	for (const char *k : keys) {
		if ((name = cgih_get_param(request, k))) {
			key = k;
			break;
		}
	}
	if (!key)
		return -1;
	const std::string k = key;
	std::string body;
	bool ok = false;
	// The status is looked up by the name as written, "My Cam", whereas the other actions open the
	// manifest by its installed name, "MyCam".
	if (k == "vpkg_status") {
		int32_t state = vpkg_get_status(name);
		ok = state >= 0;
		if (ok)
			body = std::string(name) + "=" + std::to_string(state) + "\r\nstatus=success\r\n";
	} else {
		int32_t r = k == "vpkg_start"  ? vpkg_active(name, 1)
			    : k == "vpkg_stop" ? vpkg_active(name, 0)
			    : k == "vpkg_delete" ? vpkg_delete(name)
						 : vpkg_deleteall(name);
		ok = r == 1;
		if (ok) {
			body = k + "=" + name + "\r\nstatus=success\r\n";
			if (k == "vpkg_start" || k == "vpkg_stop")
				body += std::string("time=") + (k == "vpkg_start" ? "2" : "5") + "\r\n";
			if (k == "vpkg_start")
				system_log(connection, 1, std::string("VPKG ") + name + " start");
			else if (k == "vpkg_stop")
				system_log(connection, 1, std::string("VPKG ") + name + " stop");
			else if (k == "vpkg_delete")
				system_log(connection, 1, std::string("VPKG ") + name + " delete");
		}
	}
	if (!ok) {
		// A refused or failed option is still sent with status 200 below; the client has to read
		// the "status=" line to tell the outcome.
		body = k + "=" + name + "\r\nstatus=fail\r\n";
		system_log(connection, 3, "VPKG option fail");
	}
	send_reply(connection, keep_alive, 200, body);
	return -1;
}

/* ================================ test hooks ================================ */

void vpkg_test_set_root(const char *root) { g_root = root ? root : ""; }
