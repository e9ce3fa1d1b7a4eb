/*
 * maintenance.cpp - the maintenance CGI (see maintenance.h).
 *
 * Sections: command runners; archives; upload preparation; server pause and
 * resume; firmware; actions; dispatcher.
 */
#include "cgi_tavik/maintenance.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_system.h"
#include "cgi_tavik/cgi_tavik.h"
#include "cgi_tavik/https.h"
#include "cgi_tavik/maintenance_config.h"
#include "cgi_tavik/upload.h"
#include "cgi_tavik/vpkg.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "component/media/protocol_rtsp.h"
#include "secure_fw/my_crypto.h"

// Serves maintenance requests: reboot, certificate upload and firmware upgrade, with the process
// and archive helpers they need. cgih_maintenance picks a handler from the query. An upgrade
// pauses the servers, receives the body into a file, opens it first if it is sealed, takes one
// script out of the archive and starts that script detached. That order matters, since each step
// works on the file the previous one left. Handlers send their own reply, and those defined here
// return -1 on success as well as on failure.
extern char **environ;

namespace {

/* Most output kept from a tar listing (a firmware archive lists a handful
 * of members; this bounds a hostile one). */
constexpr size_t k_listing_cap = 4u << 20;

// Null means the real memory figures; the test hook points it at a file in their place.
const char *g_meminfo_path = nullptr;

/* ================================ command runners ================================ */

/* Waits for pid: its exit status 0..255, or -1 (wait failed, signal). */
int32_t wait_child(pid_t pid)
{
	int status = 0;
	pid_t r;
	// A signal can interrupt the wait while the child still runs; giving up then would leave the
	// child unreaped.
	do
		r = waitpid(pid, &status, 0);
	while (r < 0 && errno == EINTR);
	if (r < 0) {
		CAMD_LOG(CLOG_ERROR, "my_system waitpid failed! error: %s\n", strerror(errno));
		return -1;
	}
	// A child ended by a signal has no exit status, so it is reported as -1 and cannot be mistaken
	// for a status of 0..255.
	if (!WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* Starts argv[0] (PATH lookup) with stdin from /dev/null, stdout to
 * out_fd (-1: /dev/null), stderr inherited, no other descriptor, default
 * signal dispositions; own_session puts it in a session of its own. The pid
 * or -1. */
pid_t spawn_argv(const char *const argv[], int out_fd, bool own_session)
{
	if (!argv || !argv[0] || !argv[0][0])
		return -1;
	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	posix_spawn_file_actions_init(&actions);
	posix_spawnattr_init(&attr);
	// The child carries out these actions in the order they are added. The output descriptor is
	// copied to 1 before everything from 3 upwards is closed; the other way round the copy would
	// find it closed.
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	if (out_fd >= 0)
		posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
	else
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	/* The HTTP connections must not live on in a child. */
	posix_spawn_file_actions_addclosefrom_np(&actions, 3);
	// A new program inherits the blocked and the ignored signals of the thread that starts it.
	// Both are reset, so that for instance a SIGPIPE ignored by the daemon still ends a child that
	// writes to a closed pipe.
	sigset_t none, all;
	sigemptyset(&none);
	sigfillset(&all);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &all);
	short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
	if (own_session)
		flags |= POSIX_SPAWN_SETSID;
	// The mask and the default set take effect only through these flags; without them posix_spawnp
	// ignores both attributes.
	posix_spawnattr_setflags(&attr, flags);
	pid_t pid = -1;
	int err = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
	posix_spawnattr_destroy(&attr);
	posix_spawn_file_actions_destroy(&actions);
	// posix_spawnp returns the error number itself, so errno is not consulted here.
	if (err != 0) {
		CAMD_LOG(CLOG_ERROR, "my_system cannot start %s: %s\n", argv[0], strerror(err));
		return -1;
	}
	return pid;
}

/* Runs argv and collects up to cap bytes of its output into out (the rest
 * is read and dropped, so the child never blocks on a full pipe). The exit
 * status 0..255 or -1. */
int32_t run_capture(const char *const argv[], std::string *out, size_t cap)
{
	int fds[2];
	// Close-on-exec keeps the write end out of children that other threads start at the same time;
	// one of them holding it would delay the end of file the loop below waits for.
	if (pipe2(fds, O_CLOEXEC) != 0) {
		CAMD_LOG(CLOG_ERROR, "my_system pipe failed! error: %s\n", strerror(errno));
		return -1;
	}
	pid_t pid = spawn_argv(argv, fds[1], false);
	// The parent must give up its own write end before reading, or the read would never report end
	// of file.
	close(fds[1]);
	if (pid < 0) {
		close(fds[0]);
		return -1;
	}
	char piece[4096];
	for (;;) {
		ssize_t n = read(fds[0], piece, sizeof piece);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		// Only what still fits is kept: with a cap of 10 and 8 bytes held, a piece of 4096 adds 2.
		// Callers that want no output pass a null out.
		if (out && out->size() < cap)
			out->append(piece, std::min(static_cast<size_t>(n), cap - out->size()));
	}
	close(fds[0]);
	return wait_child(pid);
}

/* ================================ archives ================================ */

struct archive_entry {
	char type; /* first character of tar's verbose mode column */
	// The name as tar prints it with escape quoting, so a line feed inside a name shows as a
	// backslash sequence and cannot split the line.
	std::string name;
};

/* Lines of text (the last one without its LF too). */
std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	// A closing LF adds no empty line: "a\nb\n" gives two lines. An empty line in the middle is
	// kept, which the pairing by index in list_archive relies on.
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		if (end == std::string::npos)
			end = text.size();
		lines.emplace_back(text, start, end - start);
		start = end + 1;
	}
	return lines;
}

/* The members of the archive with their types, from two listings of tar
 * (names alone, escaped so that each takes one line; and the verbose one
 * for the type). 0 or -1. */
int32_t list_archive(const char *archive, std::vector<archive_entry> *entries)
{
	std::string names, verbose;
	// The names come from a listing of their own because a verbose line also carries owner, size
	// and link target, from which a name with spaces could not be cut out reliably.
	const char *const names_argv[] = {"tar", "--quoting-style=escape", "-t", "-f", archive, nullptr};
	const char *const verbose_argv[] = {"tar", "--quoting-style=escape", "-t", "-v", "-f", archive, nullptr};
	// A listing that reaches the cap may have been cut short, so it counts as a failure; otherwise
	// members beyond the cut would go unchecked.
	if (run_capture(names_argv, &names, k_listing_cap) != 0 ||
	    run_capture(verbose_argv, &verbose, k_listing_cap) != 0 || names.size() >= k_listing_cap ||
	    verbose.size() >= k_listing_cap) {
		CAMD_LOG(CLOG_ERROR, "archive %s cannot be listed\n", archive);
		return -1;
	}
	std::vector<std::string> n = split_lines(names), v = split_lines(verbose);
	// Line i of one listing must describe the same member as line i of the other, which different
	// counts rule out.
	if (n.size() != v.size()) {
		CAMD_LOG(CLOG_ERROR, "archive %s: listings differ\n", archive);
		return -1;
	}
	// An empty verbose line gives the type '?', which maintenance_archive_check refuses, as it is
	// neither a file nor a directory.
	for (size_t i = 0; i < n.size(); i++)
		entries->push_back({v[i].empty() ? '?' : v[i][0], n[i]});
	return 0;
}

/* 1 when name stays below the extraction directory: relative, no ".."
 * component, not empty. */
bool name_stays_inside(std::string_view name)
{
	if (name.empty() || name.front() == '/')
		return false;
	// Whole components are compared: "a/../b" is refused for its middle part, while "a..b" passes.
	// The closing slash of a directory such as "etc/" yields an empty last part, which is
	// harmless.
	size_t start = 0;
	while (start <= name.size()) {
		size_t end = name.find('/', start);
		if (end == std::string_view::npos)
			end = name.size();
		if (name.substr(start, end - start) == "..")
			return false;
		start = end + 1;
	}
	return true;
}

/* ================================ upload preparation ================================ */

void log_memory(const process_mem_info &m)
{
	CAMD_LOG(CLOG_DEBUG,
		 "Memory: total %" PRIu64 " kB, free %" PRIu64 " kB, buffers %" PRIu64 " kB, cached %" PRIu64 " kB\n",
		 m.total, m.free, m.buffers, m.cached);
}

/* ================================ server pause and resume ================================ */

/* What the pause job found running, so that a failed upgrade resumes only
 * what the pause stopped (a server paused for another reason stays so). */
struct pause_state {
	bool http_running = false;
	bool rtsp_running = false;
};

// The stages are read before the pause is posted, because afterwards they could already show the
// paused state and resume_servers would have nothing to go by.
pause_state pause_servers()
{
	pause_state s;
	if (auto http = cgi_service_http())
		s.http_running = http->stage_flag.load() == HTTP_STAGE_RUNING;
	if (auto rtsp = cgi_service_rtsp())
		s.rtsp_running = rtsp->stage_flag.load() == RTSP_STAGE_RUNNING;
	cgi_service_post_pause_services(1);
	return s;
}

void resume_servers(const pause_state &s)
{
	// Two conditions have to meet: the server ran before the pause, and it is paused now. A server
	// in any other stage is left alone.
	if (auto http = cgi_service_http(); http && s.http_running && http->stage_flag.load() == HTTP_STAGE_PAUSED)
		http_resume(http.get());
	if (auto rtsp = cgi_service_rtsp(); rtsp && s.rtsp_running && rtsp->stage_flag.load() == RTSP_STAGE_PAUSED)
		rtsp_resume(rtsp.get());
	CAMD_LOG(CLOG_INFO, "maintenance: upgrade not started, servers resumed\n");
}

/* ================================ replies ================================ */

void send_header(connection_data *connection, int32_t status, int32_t keep_alive, int32_t content_type)
{
	if (!connection)
		return;
	char header[1024];
	// The header is built for an empty body text and sent only when its length is positive;
	// callers with a body send it separately through send_text.
	int32_t n = http_make_response_header(header, sizeof header, status, keep_alive, content_type, nullptr, 0, "",
					      nullptr);
	if (n > 0)
		http_send(connection, header, n);
}

void send_text(connection_data *connection, const std::string &text)
{
	if (connection && !text.empty())
		http_send(connection, text.data(), static_cast<int32_t>(text.size()));
}

void system_log(connection_data *connection, const char *text)
{
	const char *ip = connection ? http_get_client_ip(connection) : "";
	const char *user = connection ? http_get_login_user(connection) : "";
	cgi_service_add_system_log(1, ip ? ip : "", user ? user : "", text, "");
}

std::string line(const char *key, const char *value) { return std::string(key) + "=" + value + "\r\n"; }

/* Firmware that is not a sealed container proves nothing about its maker:
 * it is installed only while the administrator allows it. */
bool plain_upgrade_allowed()
{
	// A missing key, a read error and any text other than "1" all refuse.
	char value[8] = "";
	if (cgih_store_get(SYSTEM_PLAIN_UPGRADE_KEY, value, sizeof value) == 0 && strcmp(value, "1") == 0)
		return true;
	CAMD_LOG(CLOG_WARN, "maintenance: unsealed firmware refused (%s is not 1)\n", SYSTEM_PLAIN_UPGRADE_KEY);
	return false;
}

/* A refused or broken upload leaves nothing behind in /tmp. */
void remove_uploads()
{
	unlink(MAINT_UPLOAD_FILE);
	unlink(MAINT_UPLOAD_ENCRYPT_FILE);
}

std::string time_line() { return "time=" + std::to_string(MAINT_UPGRADE_TIME) + "\r\n"; }

/* The failure text of the sealed upgrade, chosen by the query. */
std::string encrypt_failure_text(parser_data *request)
{
	// update.encrypt is looked at before update, and a value that does not belong to this action
	// gives an empty text, which the caller passes on as null. A request with update=encrypt is
	// answered with "update=encrypt"; one with neither key gets the update.encrypt line.
	const char *encrypt = request ? http_get_param(request, "update.encrypt", HTTP_SESSION_GET) : nullptr;
	if (encrypt)
		return strcmp(encrypt, "application") == 0 ? line("update.encrypt", "application") : "";
	const char *update = request ? http_get_param(request, "update", HTTP_SESSION_GET) : nullptr;
	if (update)
		return strcmp(update, "encrypt") == 0 ? line("update", "encrypt") : "";
	return line("update.encrypt", "application");
}

/* Opens the sealed upload into MAINT_UPLOAD_FILE and removes it. 0 only
 * when the tag verified. */
int32_t open_sealed_upload()
{
	// Starts as a failure, so each branch that refuses the file only has to log.
	int32_t result = -1;
	FILE *f = fopen(MAINT_UPLOAD_ENCRYPT_FILE, "rb");
	struct stat st {};
	if (!f || fstat(fileno(f), &st) != 0) {
		CAMD_LOG(CLOG_ERROR, "maintenance_update_encrypt: cannot open %s\n", MAINT_UPLOAD_ENCRYPT_FILE);
	} else if (st.st_size <= 0 || st.st_size > INT32_MAX) {
		CAMD_LOG(CLOG_ERROR, "maintenance_update_encrypt: size %lld refused\n", static_cast<long long>(st.st_size));
	} else {
		MyCryptoHeader header{};
		MyCryptoProp *prop = MyCryptoCreate(&header);
		if (!prop) {
			CAMD_LOG(CLOG_ERROR, "maintenance_update_encrypt: MyCryptoCreate failed\n");
		} else {
			// The cast loses nothing, since sizes above INT32_MAX were refused before.
			int32_t length = static_cast<int32_t>(st.st_size);
			result = MyCryptoFWUnSecurePost(prop, MAINT_KEY_DIR, f, &length, MAINT_UPLOAD_FILE);
			MyCryptoDestroy(prop);
			if (result != 0)
				CAMD_LOG(CLOG_ERROR, "maintenance_update_encrypt: container refused (%d)\n", result);
		}
	}
	if (f)
		fclose(f);
	// Runs on every path, so the sealed file is gone whether or not it opened.
	unlink(MAINT_UPLOAD_ENCRYPT_FILE);
	return result == 0 ? 0 : -1;
}

/* ================================ dispatcher table ================================ */

struct maintenance_action {
	const char *key;
	const char *value; /* nullptr: any value */
	cgi_handler handler;
	// Non-zero skips the row unless the method is POST. The key itself is looked up in the query
	// in either case.
	int32_t post_only;
};

} // namespace

/* ================================ command runners ================================ */

int32_t my_system(const char *command, char *buffer, int32_t size)
{
	// popen hands the command to the shell, which splits and expands it; my_system_argv passes its
	// arguments on unchanged. Here a buffer is required, there it is optional.
	if (!command || !command[0]) {
		CAMD_LOG(CLOG_ERROR, "my_system failed! command is NULL or strlen==0!\n");
		return -1;
	}
	if (!buffer || size <= 0) {
		CAMD_LOG(CLOG_ERROR, "my_system failed! pszBuf is NULL or iBufLen==0!\n");
		return -1;
	}
	buffer[0] = 0;
	FILE *pipe = popen(command, "re");
	if (!pipe) {
		CAMD_LOG(CLOG_ERROR, "popen failed: %s\n", strerror(errno));
		return -1;
	}
	size_t used = 0;
	char drain[1024];
	for (;;) {
		// One byte stays reserved for the terminating zero: with size 16 the room is 15 at first
		// and 0 once 15 bytes are held, and from then on the output goes to drain.
		size_t room = static_cast<size_t>(size) - 1 - used;
		/* A full buffer still drains the pipe, or the command would block
		 * on it and the wait below never end. */
		char *at = room > 0 ? buffer + used : drain;
		size_t n = fread(at, 1, room > 0 ? room : sizeof drain, pipe);
		if (n == 0)
			break;
		if (room > 0) {
			used += n;
			buffer[used] = 0;
			CAMD_LOG(CLOG_DEBUG, "Reading:-%s\n", at);
		}
	}
	// pclose also waits for the command, so it has to run even when the output is of no interest.
	int status = pclose(pipe);
	if (status == -1) {
		CAMD_LOG(CLOG_ERROR, "my_system pclose failed! error: %s\n", strerror(errno));
		return -1;
	}
	if (!WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

int32_t my_system_argv(const char *const argv[], char *buffer, int32_t size)
{
	if (!argv || !argv[0] || !argv[0][0]) {
		CAMD_LOG(CLOG_ERROR, "my_system failed! command is NULL or strlen==0!\n");
		return -1;
	}
	// With size 1 the cap is 0: the output is dropped and the buffer becomes an empty string. The
	// cap of size - 1 is also what makes the copy below fit with its zero.
	bool keep = buffer && size > 0;
	std::string out;
	int32_t status = run_capture(argv, keep ? &out : nullptr, keep ? static_cast<size_t>(size) - 1 : 0);
	if (keep) {
		memcpy(buffer, out.data(), out.size());
		buffer[out.size()] = 0;
	}
	return status;
}

/* ================================ archives ================================ */

int32_t maintenance_archive_check(const char *archive, const char *member)
{
	if (!archive || !archive[0])
		return -1;
	std::vector<archive_entry> entries;
	if (list_archive(archive, &entries) != 0)
		return -1;
	bool found = false;
	for (const archive_entry &e : entries) {
		/* With a member only its own entries matter: the others are not
		 * extracted. */
		if (member && e.name != member)
			continue;
		// Links, devices and other special types are refused, and one bad member refuses the whole
		// archive. Directories pass only when everything is extracted; a named member must be a
		// regular file. If its name occurs twice, both entries have to pass.
		bool regular = e.type == '-';
		if (!(regular || (!member && e.type == 'd')) || !name_stays_inside(e.name)) {
			CAMD_LOG(CLOG_ERROR, "archive %s: member \"%s\" (type %c) refused\n", archive, e.name.c_str(),
				 e.type);
			return -1;
		}
		found = true;
	}
	// The comparison is exact, so "./x" does not satisfy a request for "x". Without a member an
	// archive with no entries passes.
	if (member && !found) {
		CAMD_LOG(CLOG_ERROR, "archive %s: no member %s\n", archive, member);
		return -1;
	}
	return 0;
}

int32_t maintenance_archive_extract(const char *archive, const char *directory, const char *member)
{
	// The check and the extraction are separate runs of tar on the same path, so the archive must
	// not change between them.
	if (!directory || !directory[0] || maintenance_archive_check(archive, member) != 0)
		return -1;
	// The extracted files belong to the user running tar, not to the owner recorded in the
	// archive, their modes go through the umask, and directories that already exist keep their own
	// metadata.
	std::vector<const char *> argv = {"tar",
					  "-x",
					  "-f",
					  archive,
					  "-C",
					  directory,
					  "--no-same-owner",
					  "--no-same-permissions",
					  "--no-overwrite-dir"};
	if (member) {
		// Ends the options, so a member name that begins with a dash is still taken as a name.
		argv.push_back("--");
		argv.push_back(member);
	}
	argv.push_back(nullptr);
	return run_capture(argv.data(), nullptr, 0) == 0 ? 0 : -1;
}

/* ================================ upload preparation ================================ */

void maintenance_test_set_meminfo(const char *path) { g_meminfo_path = path; }

uint64_t maintenance_upload_free_memory(int32_t with_margin)
{
	process_mem_info m{};
	int r = g_meminfo_path ? process_mem_scan_file(g_meminfo_path, &m) : ProcessMem_Scan(&m);
	// Unreadable figures count as no free memory, so the size check of the upload then works
	// against a limit of 0.
	if (r != 0)
		return 0;
	if (with_margin)
		log_memory(m);
	// The figures are in kB: 20000 free and 5000 in buffers give 25000 * 1024 = 25600000 bytes.
	// Cached memory is not counted.
	uint64_t bytes = (m.free + m.buffers) * 1024u;
	if (!with_margin)
		return bytes;
	// The values are unsigned, so subtracting a larger margin would wrap to a huge number; the
	// comparison turns that case into 0.
	return bytes < MAINT_UPLOAD_MEMORY_MARGIN ? 0 : bytes - MAINT_UPLOAD_MEMORY_MARGIN;
}

int32_t maintenance_get_boundary(const char *content_type, char *out, size_t size)
{
	if (!content_type || !out || size == 0)
		return -1;
	const char *word = strstr(content_type, "boundary");
	const char *eq = word ? strchr(word, '=') : nullptr;
	if (!eq)
		return -1;
	const char *value = eq + 1;
	size_t length = strcspn(value, "\r\n");
	// The 3 extra bytes are the two leading dashes and the terminating zero: a boundary of 40
	// characters needs 43. A longer one is refused, not cut, since a cut boundary would no longer
	// be the one the client sent.
	if (length == 0 || length > MAINT_BOUNDARY_MAX || length + 3 > size)
		return -1;
	snprintf(out, size, "--%.*s", static_cast<int>(length), value);
	return 0;
}

uint64_t maintenance_parse_content_length(const char *text)
{
	if (!text)
		return 0;
	// strtoull sets errno only on error, so an old value has to be cleared first. No digits,
	// overflow and the largest value all give 0; text after the digits is ignored.
	errno = 0;
	char *end = nullptr;
	unsigned long long v = strtoull(text, &end, 0);
	if (errno != 0 || end == text || v == ULLONG_MAX)
		return 0;
	return v;
}

int32_t maintenance_prepare_upload(connection_data *connection, parser_data *request, const char *target,
				   const char *remove_path, int32_t kind)
{
	if (!connection || !request || !target)
		return -1;
	const char *type = http_get_param(request, "Content-Type", HTTP_SESSION_HEADER);
	const char *length_text = http_get_param(request, "Content-Length", HTTP_SESSION_HEADER);
	if (!type || !length_text) {
		CAMD_LOG(CLOG_ERROR, "maintenance: no Content-Type or Content-Length\n");
		return -1;
	}
	// Room for the longest boundary that maintenance_get_boundary accepts, with its dashes and
	// zero. A raw upload leaves it empty and is received without one.
	char boundary[MAINT_BOUNDARY_MAX + 3] = "";
	if (kind != MAINT_UPLOAD_RAW && maintenance_get_boundary(type, boundary, sizeof boundary) != 0) {
		CAMD_LOG(CLOG_ERROR, "maintenance: no boundary in \"%s\"\n", type);
		return -1;
	}
	uint64_t length = kind == MAINT_UPLOAD_CERT ? strtoull(length_text, nullptr, 0)
						    : maintenance_parse_content_length(length_text);
	// Comes after the header checks, so a request without usable headers deletes nothing, and
	// before the memory is measured. For a sealed upgrade this path is the plain archive, not the
	// target, so an older one cannot pass for the result of the new upload.
	if (remove_path)
		unlink(remove_path);
	/* upload_file refuses a length above the free memory before it writes. */
	uint64_t free_memory = maintenance_upload_free_memory(kind == MAINT_UPLOAD_CERT ? 0 : 1);
	int32_t r = kind == MAINT_UPLOAD_RAW ? onvif_upload_file(connection, length, target, free_memory)
					     : upload_file(connection, boundary, length, target, free_memory);
	if (r != 0) {
		CAMD_LOG(CLOG_ERROR, "maintenance: upload to %s failed (length %" PRIu64 ", free %" PRIu64 ")\n",
			 target, length, free_memory);
		return -1;
	}
	return 0;
}

/* ================================ firmware ================================ */

int32_t upgrade_firmware_begin(const char *archive)
{
	CAMD_LOG(CLOG_INFO, "System UPGRADING FIRMWARE Begin.....\n");
	/* A script left by an earlier upload must not pass for this one's. */
	unlink(MAINT_UPDATE_SCRIPT);
	maintenance_archive_extract(archive, MAINT_UPDATE_SCRIPT_DIR, MAINT_UPDATE_SCRIPT_NAME);
	// O_NOFOLLOW makes a symbolic link fail to open. The checks and the changes of owner and mode
	// then go through this descriptor, so they apply to the very file that was opened, whatever
	// happens to the path meanwhile.
	int fd = open(MAINT_UPDATE_SCRIPT, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	struct stat st {};
	if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		if (fd >= 0)
			close(fd);
		CAMD_LOG(CLOG_ERROR, "upgrade_firmware_begin failed, the %s does not exist!\n", MAINT_UPDATE_SCRIPT);
		return -1;
	}
	int32_t result = 0;
	if (fchown(fd, 0, 0) != 0) {
		CAMD_LOG(CLOG_ERROR, "upgrade_firmware_begin, chown failed! errno: %d\n", errno);
		// Either failure stops the upgrade: the script is started only when it belongs to root and
		// is executable.
		result = -1;
	} else if (fchmod(fd, 0755) != 0) {
		CAMD_LOG(CLOG_ERROR, "upgrade_firmware_begin, chmod failed! errno: %d\n", errno);
		result = -1;
	}
	close(fd);
	return result;
}

void upgrade_firmware()
{
	// This ends every process named tar, not just those of this module, so it must come after the
	// script has been extracted.
	const char *const kill_tar[] = {"killall", "-9", "tar", nullptr};
	run_capture(kill_tar, nullptr, 0);
	/* The script runs in a session of its own and outlives this request;
	 * a detached waiter reaps it. */
	const char *const script[] = {MAINT_UPDATE_SCRIPT, nullptr};
	pid_t pid = spawn_argv(script, STDOUT_FILENO, true);
	// Nothing is returned to the caller, which has already reported success to the client by now;
	// a start failure shows only in the log.
	if (pid < 0)
		return;
	// Creating a thread can throw, and that must not reach the request. The pid is captured by
	// value because the waiter outlives this function.
	try {
		std::thread([pid] { wait_child(pid); }).detach();
	} catch (...) {
		/* Without a waiter it stays a zombie until the daemon ends. */
	}
}

/* ================================ actions ================================ */

int32_t maintenance_reboot(connection_data *connection, parser_data *request, const char *, const char *,
			   int32_t keep_alive, int32_t)
{
	// The value echoed in the reply comes from the body of a POST and from the query otherwise;
	// when it is missing the reply carries an empty one.
	const char *session = request && request->method == HTTP_METHOD_POST ? HTTP_SESSION_POST : HTTP_SESSION_GET;
	const char *value = request ? http_get_param(request, "reboot", session) : nullptr;
	std::string body = std::string("reboot=") + (value ? value : "") + "\r\nstatus=success\r\n";
	system_log(connection, "Reboot Device");
	// The reply goes out before the reboot is requested, as the connection may not survive it.
	send_header(connection, 200, keep_alive, HTTP_CONTENT_PLAIN);
	send_text(connection, body);
	cgi_service_reboot("maintenance_reboot", __LINE__, "Reboot CGI");
	return -1;
}

int32_t maintenance_upload_https_cert(connection_data *connection, parser_data *request, const char *,
				      const char *, int32_t keep_alive, int32_t)
{
	/* Only a certificate of our own key that is valid now goes in
	 * (https_install_uploaded_cert checks it and replaces the file whole). */
	bool ok = maintenance_prepare_upload(connection, request, MAINT_UPLOAD_CERT_FILE, nullptr, MAINT_UPLOAD_CERT) ==
			  0 &&
		  https_install_uploaded_cert(MAINT_UPLOAD_CERT_FILE) == 0;
	// Only an installed certificate is entered in the system log. When the upload itself fails,
	// the installation is not tried, and both failures are answered with 400.
	if (ok)
		system_log(connection, "Update HTTPS Cert");
	send_header(connection, ok ? 200 : 400, keep_alive, HTTP_CONTENT_PLAIN);
	send_text(connection, line("status", ok ? "success" : "fail") + line("configure.import", "https_cert"));
	return -1;
}

int32_t maintenance_update(connection_data *connection, parser_data *request, const char *, const char *,
			   int32_t keep_alive, int32_t)
{
	// Checked before anything is paused or received, so a refused request does not disturb the
	// servers.
	if (!plain_upgrade_allowed()) {
		send_header(connection, 403, keep_alive, HTTP_CONTENT_PLAIN);
		send_text(connection, "status=fail\r\n" + line("update", "application"));
		return -1;
	}
	pause_state paused = pause_servers();
	// Target and removed file are the same here, so the old archive goes before the new one is
	// written. The second step runs only when the first succeeded.
	if (maintenance_prepare_upload(connection, request, MAINT_UPLOAD_FILE, MAINT_UPLOAD_FILE,
				       MAINT_UPLOAD_MULTIPART) != 0 ||
	    upgrade_firmware_begin(MAINT_UPLOAD_FILE) != 0) {
		remove_uploads();
		resume_servers(paused);
		cgih_reply_status(connection, keep_alive, -1, line("update", "application").c_str());
		return -1;
	}
	// Reply and log entry come before the script starts, because from then on it runs
	// independently of this request. The reply gives the client the expected time.
	cgih_reply_status(connection, keep_alive, 0, time_line().c_str());
	system_log(connection, "Update FW");
	upgrade_firmware();
	return -1;
}

int32_t maintenance_update_encrypt(connection_data *connection, parser_data *request, const char *,
				   const char *, int32_t keep_alive, int32_t)
{
	// Unlike maintenance_update, this path does not ask plain_upgrade_allowed: a sealed container
	// has to pass the tag check in open_sealed_upload instead.
	pause_state paused = pause_servers();
	if (maintenance_prepare_upload(connection, request, MAINT_UPLOAD_ENCRYPT_FILE, MAINT_UPLOAD_FILE,
				       MAINT_UPLOAD_MULTIPART) != 0 ||
	    open_sealed_upload() != 0 || upgrade_firmware_begin(MAINT_UPLOAD_FILE) != 0) {
		// Any of the three steps may have failed, so both the sealed and the plain file are
		// removed, whichever exist.
		remove_uploads();
		resume_servers(paused);
		std::string text = encrypt_failure_text(request);
		cgih_reply_status(connection, keep_alive, -1, text.empty() ? nullptr : text.c_str());
		return -1;
	}
	cgih_reply_status(connection, keep_alive, 0, time_line().c_str());
	system_log(connection, "Update Encrypt FW");
	upgrade_firmware();
	return -1;
}

int32_t maintenance_onvif_update(connection_data *connection, parser_data *request, const char *,
				 const char *, int32_t keep_alive, int32_t)
{
	if (!plain_upgrade_allowed()) {
		send_header(connection, 403, keep_alive, HTTP_CONTENT_OCTET);
		return -1;
	}
	// The returned state is dropped on purpose: a failure on this path ends in a reboot, not in
	// resume_servers.
	pause_servers();
	int32_t status = 200;
	if (maintenance_prepare_upload(connection, request, MAINT_UPLOAD_FILE, MAINT_UPLOAD_FILE, MAINT_UPLOAD_RAW) !=
	    0)
		status = 500;
	else if (upgrade_firmware_begin(MAINT_UPLOAD_FILE) != 0)
		status = 415;
	send_header(connection, status, keep_alive, HTTP_CONTENT_OCTET);
	if (status != 200) {
		remove_uploads();
		cgi_service_reboot("maintenance_onvif_update", __LINE__, "Reboot by firmware upgrade fail.");
		return -1;
	}
	system_log(connection, "Update FW");
	upgrade_firmware();
	return -1;
}

/* ================================ dispatcher ================================ */

int32_t cgih_maintenance(connection_data *connection, parser_data *request, const char *client_ip,
			 const char *path, int32_t keep_alive, int32_t level)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_maintenance failed! no connection.\n");
		return -1;
	}
	/* Rebuilt per request; the order is the search order. */
	const maintenance_action table[] = {
		{"reboot", nullptr, maintenance_reboot, 0},
		{"update", "application", maintenance_update, 1},
		{"update", "plugin", maintenance_update_plugin, 1},
		{"update", "StartFirmwareUpgrade", maintenance_onvif_update, 1},
		{"update", "encrypt", maintenance_update_encrypt, 1},
		{"update.encrypt", "application", maintenance_update_encrypt, 1},
		{"update.encrypt", "plugin", maintenance_update_plugin_encrypt, 1},
		{"type", "upfs", maintenance_update, 1},
		{"default", nullptr, maintenance_default, 0},
		{"configure.export", nullptr, maintenance_config_export, 0},
		{"configure.import", "file", maintenance_config_import, 1},
		{"configure.import", "https_cert", maintenance_upload_https_cert, 1},
		{"configure.ssl.export", nullptr, maintenance_config_ssl_export, 0},
		{"configure.ssl.import", "file", maintenance_config_ssl_import, 1},
		{"vpkg", "list", maintenance_vpkg, 0},
		{"vpkg", "all", maintenance_vpkg_all, 0},
		{"vpkg_start", nullptr, maintenance_vpkg_option, 0},
		{"vpkg_stop", nullptr, maintenance_vpkg_option, 0},
		{"vpkg_delete", nullptr, maintenance_vpkg_option, 0},
		{"vpkg_deleteall", nullptr, maintenance_vpkg_option, 0},
		{"vpkg_status", nullptr, maintenance_vpkg_option, 0},
	};
	if (request) {
		// The first matching row wins, not the first key in the query: with both reboot and
		// update=application present, the reboot row is met first and runs.
		for (const maintenance_action &row : table) {
			const char *value = http_get_param(request, row.key, HTTP_SESSION_GET);
			if (!value)
				continue;
			// The search goes on after a refused method, so a GET with update=application logs
			// once for each of the four update rows and, if no other key matches, ends in the 400
			// below.
			if (row.post_only && request->method != HTTP_METHOD_POST) {
				CAMD_LOG(CLOG_ERROR, "cgih_maintenance %s only support POST method!.\n", row.key);
				continue;
			}
			if (!row.value || strcmp(row.value, value) == 0)
				return row.handler(connection, request, client_ip, path, keep_alive, level);
		}
	}
	// Reached without a request, without a known key, with a value no row accepts, or with the
	// wrong method. Without a request only the header is sent.
	send_header(connection, 400, keep_alive, HTTP_CONTENT_PLAIN);
	if (request)
		send_text(connection, "status=fail\r\n");
	return -1;
}
