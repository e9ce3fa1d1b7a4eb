/*
 * cgi_tavik.cpp - CGI name lists, generic settings GET, setter-table runner,
 * settings reply and busy check.
 *
 * Sections: store and command seams; name lists; replies; generic GET; key
 * lists; setter tables; busy check; helpers.
 */
#include "cgi_tavik/cgi_tavik.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cgi_tavik/cgi_audio.h"
#include "cgi_tavik/cgi_image.h"
#include "cgi_tavik/cgi_network.h"
#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_system.h"
#include "cgi_tavik/cgi_ptz_preset.h"
#include "cgi_tavik/cgi_neighbours.h"
#include "cgi_tavik/cgi_onvif_entry.h"
#include "cgi_tavik/maintenance.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/ini_parser.h"
#include "component/media/connection_manager.h"
#include "component/media/protocol_http.h"
#include "component/video_setting_store.h"
#include "nvramd/nvram_client.h"

namespace {

/* ================================ seams ================================ */

nvram_client *nvram() { return cgi_service_nvram(); }

// The nv_ wrappers give the client calls the plain signatures that cgih_store_ops needs. The
// client handle is fetched anew on each call instead of being kept, so no wrapper holds on to one.
int32_t nv_get(const char *key, char *buffer, int32_t size)
{
	return nvramc_get_data_by_key(nvram(), key, buffer, size, nullptr, nullptr);
}

int32_t nv_set(const char *key, const char *value)
{
	// The length counts the terminating zero, so the value "1" is written as 2 bytes and an empty
	// value as 1.
	return nvramc_set_data_by_key(nvram(), key, value, static_cast<int32_t>(strlen(value) + 1), nullptr);
}

int32_t nv_commit() { return nvramc_commit(nvram()); }
int32_t nv_file_of_key(const char *key, int32_t *id) { return nvramc_get_file_id_by_key(nvram(), key, id); }
int32_t nv_copy_file(int32_t id, char *buffer, int32_t size) { return nvramc_copy_file(nvram(), id, buffer, size); }
int32_t nv_empty_request() { return nvramc_send_empty_request(nvram()); }

const cgih_store_ops g_nvram_store = {
	.get = nv_get,
	.set = nv_set,
	.commit = nv_commit,
	.file_of_key = nv_file_of_key,
	.copy_file = nv_copy_file,
	.empty_request = nv_empty_request,
};

// Every cgih_store_ function loads this pointer once per call, so a swap exchanges the whole table
// at once. Only the pointer is held, so the table must outlive its use.
std::atomic<const cgih_store_ops *> g_store{&g_nvram_store};

// The string is interpreted by a shell, so any metacharacter in it takes effect. The result is the
// wait status of system(), not the plain exit code: on Linux an exit code of 1 comes back as 256.
int32_t shell_runner(const char *command) { return system(command); }

std::atomic<int32_t (*)(const char *)> g_runner{shell_runner};

std::atomic<int32_t> g_full_mode{0};

/* ================================ name lists ================================ */

/* /monitor.html, which the HTTP server sends only through its CGI row. */
int32_t send_monitor_page(connection_data *connection, parser_data *, const char *, const char *, int32_t keep_alive,
			  int32_t)
{
	// A returned status such as 404 leaves the answer to the caller; -1 at the end says that this
	// handler has dealt with the reply itself.
	if (!common_is_file_exist(SERVICE_MONITOR_FILE))
		return 404;
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, 200, keep_alive, 0, SERVICE_MONITOR_FILE, 0, "",
					      nullptr);
	// The page follows only when its header was built and sent, so a body never goes out without
	// one.
	if (n > 0 && http_send(connection, header, n) == 0)
		http_send_file(connection, SERVICE_MONITOR_FILE, 0, 0);
	return -1;
}

/* The full set, in registration order. */
const cgi_row g_full_set[] = {
	{.name = "network", .handler = cgih_network, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_NETWORK, .read_body = 1},
	{.name = "system", .handler = cgih_system, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_SYSTEM, .read_body = 1},
	{.name = "setptzschedule", .handler = cgih_ptzpreset, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_PTZ_PRESET, .read_body = 1},
	{.name = "getptzschedule", .handler = cgih_getptzschedule, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_PTZ_PRESET, .read_body = 1},
	{.name = "ptzpreset", .handler = cgih_ptzpreset, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_PTZ_PRESET, .read_body = 1},
	{.name = "ptzcenter", .handler = cgih_clickoncenter, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_PTZ_CAMERA, .read_body = 1},
	{.name = "maintenance", .handler = cgih_maintenance, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_MAINTENANCE, .group_exclusive = 1},
	{.name = "audio", .handler = cgih_audio, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_MEDIA},
	{.name = "getawb", .handler = cgih_getawb, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_MEDIA},
	{.name = "getyuv", .handler = cgih_getyuv, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_MEDIA},
	{.name = "upgrade.cgi", .handler = cgih_maintenance, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_MAINTENANCE, .group_exclusive = 1},
	{.name = "onvif/analytics", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	{.name = "onvif/device_service", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	{.name = "onvif/event", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	{.name = "onvif/imaging", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	{.name = "onvif/media", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	{.name = "onvif/media2", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	{.name = "onvif/PTZ", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	{.name = "onvif/deviceIO", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	{.name = "onvif/search", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	{.name = "onvif/subscription", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	{.name = "onvif/recording", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	{.name = "onvif/replay", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	{.name = "onvif/device", .handler = cgih_onvif, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_ONVIF, .read_body = HTTP_BODY_RAW},
	/* Reboot reasons and the kernel log: the administrator's. */
	{.name = "monitor.html", .handler = send_monitor_page, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
};
// Adding or dropping a row breaks the build until this count is changed too, which catches a row
// lost by accident.
static_assert(std::size(g_full_set) == 25);

/* The limited set: creating the first account (cgih_system then offers
 * nothing else); the administrator's device actions, for once accounts
 * exist but the web interface is switched off, come with cgi_web's rows. */
const cgi_row g_limited_set[] = {
	{.name = "system", .handler = cgih_system, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM, .read_body = 1},
};

const cgi_row_set g_own_rows = {g_full_set, g_limited_set};

/* The sets handed in by the libraries above, after the registry's own. */
std::mutex g_sets_lock;
// The vector holds pointers, not copies, so a set handed to cgi_add_rows must stay alive until
// cgi_remove_rows takes it out. The registry's own set is there from the start and stays first.
std::vector<const cgi_row_set *> g_sets{&g_own_rows};

// The member pointer picks which span of each set is walked, so one loop serves both the full and
// the limited registration.
void register_rows(std::span<const cgi_row> cgi_row_set::*list)
{
	// The lock is held throughout the registration so that the vector cannot change under the
	// loop. It is not recursive: nothing called from here may add or remove a row set.
	std::lock_guard guard(g_sets_lock);
	for (const cgi_row_set *set : g_sets)
		for (const cgi_row &r : set->*list)
			http_cgi_register(r.name, r.handler, r.handler, r.level, r.group, r.group_exclusive, 0,
					  r.read_body);
}

/* ================================ replies ================================ */

int32_t send_text(connection_data *connection, const char *text)
{
	// A null or empty text counts as sent, which lets the reply functions pass an optional text on
	// without checking it.
	size_t len = text ? strlen(text) : 0;
	return len ? http_send(connection, text, static_cast<int32_t>(len)) : 0;
}

/* A header (no path, no page) of content type index into a 1024-byte buffer. */
void send_header(connection_data *connection, int32_t status, int32_t keep_alive, int32_t content_type)
{
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, status, keep_alive, content_type, nullptr, 0, "",
					      nullptr);
	if (n > 0)
		http_send(connection, header, n);
}

/* "all" and "features": the configuration file as text, removed afterwards. */
void send_config_file(connection_data *connection, int32_t keep_alive, int32_t file_id)
{
	char path[256] = "";
	// The store makes the copy and puts its path into the buffer. A success with an empty path is
	// treated like a failure and ends in the 404 below.
	if (cgih_store_copy_file(file_id, path, sizeof path) == 0 && path[0]) {
		send_header(connection, 200, keep_alive, HTTP_CONTENT_PLAIN);
		http_send_file(connection, path, 0, 0);
		// The copy is removed only after http_send_file, which opens it by this path.
		unlink(path);
		return;
	}
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, 404, keep_alive, HTTP_CONTENT_PLAIN, nullptr, 0,
					      "", "file not found");
	if (n > 0)
		http_send(connection, header, n);
}

} // namespace

/* ================================ store and commands ================================ */

int32_t cgih_store_get(const char *key, char *buffer, int32_t size)
{
	if (!key || !buffer || size <= 0)
		return -1;
	// Emptied before the store is asked, so a store that fails without writing leaves an empty
	// string and not stale bytes.
	buffer[0] = 0;
	return g_store.load()->get(key, buffer, size);
}

// Null is refused here because the wrapper below measures the value with strlen. An empty string
// is a legal value and is passed on.
int32_t cgih_store_set(const char *key, const char *value)
{
	return key && value ? g_store.load()->set(key, value) : -1;
}

int32_t cgih_store_commit() { return g_store.load()->commit(); }

int32_t cgih_store_file_of_key(const char *key, int32_t *file_id)
{
	return key && file_id ? g_store.load()->file_of_key(key, file_id) : -1;
}

int32_t cgih_store_copy_file(int32_t file_id, char *buffer, int32_t size)
{
	return buffer && size > 0 ? g_store.load()->copy_file(file_id, buffer, size) : -1;
}

int32_t cgih_store_send_empty_request() { return g_store.load()->empty_request(); }

int32_t cgih_run_fixed_command(const char *command) { return command ? g_runner.load()(command) : -1; }

// A null argument puts the nvram table back. The given table is not copied and must stay valid
// until it is replaced.
void cgih_test_set_store(const cgih_store_ops *ops) { g_store = ops ? ops : &g_nvram_store; }

void cgih_test_set_command_runner(int32_t (*runner)(const char *command))
{
	g_runner = runner ? runner : shell_runner;
}

/* ================================ name lists ================================ */

void cgi_add_rows(const cgi_row_set *rows)
{
	std::lock_guard guard(g_sets_lock);
	// Duplicates are recognised by address, so adding the same set twice has no effect, while two
	// sets with equal rows would both be kept. The rows reach the HTTP server only at the next
	// cgi_register_full or cgi_register_limited.
	if (rows && std::find(g_sets.begin(), g_sets.end(), rows) == g_sets.end())
		g_sets.push_back(rows);
}

void cgi_remove_rows(const cgi_row_set *rows)
{
	std::lock_guard guard(g_sets_lock);
	// The registry's own set cannot be taken out; a set that was never added is ignored. Rows
	// already registered with the HTTP server are not touched here.
	if (rows != &g_own_rows)
		std::erase(g_sets, rows);
}

// "system" stands in both lists, at administrator level in the limited one and viewer level in the
// full one. Existing rows are therefore disabled before the full set is registered.
void cgi_register_full()
{
	g_full_mode = 1;
	http_cgi_disable_all();
	register_rows(&cgi_row_set::full);
}

void cgi_register_limited()
{
	g_full_mode = 0;
	register_rows(&cgi_row_set::limited);
}

// Only the HTTP server's registry is freed. The collected row sets remain, so a later registration
// call still finds them.
void cgi_unregister_all() { http_cgi_registry_free(); }

int32_t cgi_is_full_mode() { return g_full_mode.load(); }

/* ================================ replies ================================ */

void cgih_reply_status(connection_data *connection, int32_t keep_alive, int32_t result, const char *text)
{
	// Only the sign of the result counts: 0 and positive values give 200 and "status=success",
	// negative ones 400 and "status=fail". The optional text follows the status line in both
	// cases.
	send_header(connection, result < 0 ? 400 : 200, keep_alive, HTTP_CONTENT_PLAIN);
	send_text(connection, result < 0 ? "status=fail\r\n" : "status=success\r\n");
	send_text(connection, text);
}

void cgih_reply_text(connection_data *connection, int32_t keep_alive, const char *text)
{
	send_header(connection, 200, keep_alive, HTTP_CONTENT_PLAIN);
	send_text(connection, text);
}

int32_t cgih_not_built(connection_data *, parser_data *, const char *, const char *, int32_t, int32_t) { return 501; }

int32_t cgih_refuse_without_account(const char *path)
{
	// Returns 0 to let the caller go on, or 403 for the caller to hand back as the HTTP status;
	// nothing is sent from here.
	if (cgih_any_account())
		return 0;
	CAMD_LOG(CLOG_WARN, "%s refused: no account exists yet\n", path ? path : "");
	return 403;
}

/* ================================ generic GET ================================ */

int32_t cgih_is_get_nvram_data(connection_data *connection, parser_data *request, const char *, const char *,
			       int32_t keep_alive, int32_t file_id, int32_t features_allowed)
{
	if (!request) {
		CAMD_LOG(CLOG_ERROR, "network_get failed! parser_data or get_data or get_data_size is 0.\n");
		return -1;
	}
	const char *get = cgih_get_param(request, "get");
	// Here -1 means that the request holds no generic GET and nothing has been sent, so the caller
	// still has to deal with it.
	if (!get)
		return -1;
	if (strcmp(get, "all") == 0) {
		send_config_file(connection, keep_alive, file_id);
		return 0;
	}
	// When features are not allowed, this word is not special and falls through to the key list,
	// where it is looked up like any other key.
	if (features_allowed && strcmp(get, "features") == 0) {
		// The feature text of the system and image files comes from separate files, 0 and 14; the
		// factory file keeps its own id.
		int32_t id = file_id == CGIH_FILE_SYSTEM ? 0 : file_id == CGIH_FILE_IMAGE ? 14 : file_id;
		if (file_id == CGIH_FILE_SYSTEM || file_id == CGIH_FILE_IMAGE || file_id == CGIH_FILE_FACTORY)
			send_config_file(connection, keep_alive, id);
		return 0;
	}
	if (features_allowed && strcmp(get, "shutter_version2") == 0) {
		std::string json;
		if (cgi_hook_img_quality_get_shutter_list(&json) != 0) {
			send_header(connection, 501, keep_alive, HTTP_CONTENT_PLAIN);
			return 0;
		}
		send_header(connection, 200, keep_alive, HTTP_CONTENT_JSON);
		send_text(connection, json.c_str());
		return 0;
	}
	// Matches only when this key is asked for alone, and then without comparing its file with
	// file_id. In a list such as "ptz.gyro,x" it goes through cgih_parser_parameter and is subject
	// to that check.
	if (strcmp(get, "ptz.gyro") == 0) {
		char value[1200] = "";
		/* A value that cannot be read is a failure, not an empty success. */
		bool ok = cgih_store_get("ptz.gyro", value, sizeof value) == 0;
		std::string line = std::string("ptz.gyro=") + (ok ? value : "?") + "\n";
		send_header(connection, ok ? 200 : 400, keep_alive, HTTP_CONTENT_JSON);
		send_text(connection, ok ? "status=success\r\n" : "status=fail\r\n");
		send_text(connection, line.c_str());
		return 0;
	}
	// The non-throwing form turns a lack of memory into a failure reply instead of an exception
	// leaving the handler.
	char *text = new (std::nothrow) char[CGIH_KEY_LIST_TEXT_SIZE];
	if (!text) {
		CAMD_LOG(CLOG_ERROR, "malloc failed!\n");
		cgih_reply_status(connection, keep_alive, -1, nullptr);
		return 0;
	}
	text[0] = 0;
	int32_t r = cgih_parser_parameter(get, text, CGIH_KEY_LIST_TEXT_SIZE, file_id);
	// On failure the text still goes out after "status=fail", so the client sees which key or list
	// caused it.
	cgih_reply_status(connection, keep_alive, r, text);
	delete[] text;
	return 0;
}

/* ================================ key lists ================================ */

int32_t cgih_parser_parameter(const char *key_list, char *output, int32_t output_size, int32_t file_id)
{
	if (!key_list || !output || output_size <= 0)
		return -1;
	// One buffer serves all keys of the list. Its size includes the terminator, and cgih_store_get
	// empties it before each read, so no value carries over to the next key.
	std::string value(CGIH_KEY_ITEM_MAX + 1, '\0');
	size_t total = strlen(key_list);
	size_t pos = 0;
	while (pos < total) {
		size_t len = strcspn(key_list + pos, ",\r\n");
		// Each separator is a single character, so "a,,b" and "a\r\nb" both contain an empty item.
		// Lines gathered so far are dropped and the output becomes "get=" with the whole list. A
		// trailing comma is accepted: in "a,b," the position reaches 4, the length, and the loop
		// ends.
		if (len == 0) {
			CAMD_LOG(CLOG_ERROR, "sscanf %s failed!\n", key_list + pos);
			output[0] = 0;
			cgih_append_line(output, output_size, "get", key_list);
			return -1;
		}
		if (len > CGIH_KEY_ITEM_MAX)
			len = CGIH_KEY_ITEM_MAX;
		std::string key(key_list + pos, len);
		pos += len + 1;
		int32_t id = -1;
		// Keys that are unknown or belong to another file are left out silently, so a list naming
		// only such keys succeeds with no lines.
		if (cgih_store_file_of_key(key.c_str(), &id) != 0 || id != file_id)
			continue;
		// An unreadable key ends the run with "key=?" as the last line; lines of earlier keys stay
		// in the output.
		if (cgih_store_get(key.c_str(), value.data(), static_cast<int32_t>(value.size())) != 0) {
			cgih_append_line(output, output_size, key.c_str(), "?");
			return -1;
		}
		cgih_append_line(output, output_size, key.c_str(), value.c_str());
	}
	return 0;
}

/* ================================ setter tables ================================ */

int32_t cgih_run_setter_table(const cgih_setter_entry *table, connection_data *connection, parser_data *request,
			      const char *client_ip, const char *path, int32_t keep_alive, int32_t user_level)
{
	/* No user is the least privileged caller, never the most. */
	if (user_level < 1)
		user_level = 3;
	char *output;
	// Never gives up: it retries every millisecond until the buffer is available, so the code
	// below needs no failure path. All setters of the run append to this one buffer.
	while (!(output = new (std::nothrow) char[CGIH_OUTPUT_SIZE]))
		usleep(1000);
	output[0] = 0;
	int32_t result = -1;
	bool replied = false;
	// A missing table, or one whose first row is disabled, leaves the result at -1 and is answered
	// as a failure. A row with enabled 0 ends the table.
	if (table && table[0].enabled) {
		result = 0;
		for (const cgih_setter_entry *row = table; row->enabled; row++) {
			if (!row->setter)
				continue;
			int32_t level = row->max_level;
			// A lower level number means more rights. The check can tighten a row for this
			// request: with max_level 3 a level 2 user passes, but once admin_check reports true
			// the limit is 1, and 1 < 2 refuses.
			if (row->admin_check && row->admin_check(request))
				level = 1;
			if (level < user_level) {
				// A refusal stops the whole run: later setters are not called and the commit below
				// is skipped.
				result = -1;
				break;
			}
			// Zero passes the request on to the next row; any other result ends the run, so the
			// order of rows matters. The commit below is not reached after a nonzero result.
			int32_t r = row->setter(connection, request, client_ip, path, keep_alive, output, CGIH_OUTPUT_SIZE);
			if (r != 0) {
				/* A positive result without text means the setter has
				 * answered the client itself (a download); a failure
				 * without text must still be answered, or the client
				 * waits for nothing. */
				if (output[0] || r < 0)
					cgih_reply_status(connection, keep_alive, r, output);
				replied = true;
				break;
			}
		}
		if (!replied && result == 0) {
			// Every setter returned 0, so text in the output is the only sign that one of them
			// handled something. With text the store is committed once for all of them; without it
			// no setter took the request and it fails.
			if (output[0])
				cgih_store_commit();
			else
				result = -1;
		}
	}
	if (!replied)
		cgih_reply_status(connection, keep_alive, result, output);
	delete[] output;
	return -1;
}

/* ================================ busy check ================================ */

int32_t cgi_is_busy(int32_t check_video_update)
{
	// The shared pointer keeps the handler alive while its connection manager is examined. Without
	// a handler the answer is busy.
	std::shared_ptr<http_handler> http = cgi_service_http();
	if (!http)
		return 1;
	if (http->connections && connection_manager_is_closing(http->connections))
		return 1;
	if (cgi_service_exit_requested())
		return 1;
	// A running video update counts only for callers that ask for it.
	if (check_video_update && avsetting_is_updating())
		return 1;
	return http_cgi_is_destroying() ? 1 : 0;
}

/* ================================ helpers ================================ */

int32_t cgih_any_account()
{
	// Accounts occupy the ten keys user.account0 to user.account9. A slot counts as used when its
	// name can be read and is not empty, and the first such slot ends the search.
	for (int i = 0; i < 10; i++) {
		char key[32], name[64] = "";
		snprintf(key, sizeof key, "user.account%d", i);
		if (cgih_store_get(key, name, sizeof name) == 0 && name[0])
			return 1;
	}
	return 0;
}

const char *cgih_get_param(parser_data *request, const char *key)
{
	if (!request || !key)
		return nullptr;
	// A POST is looked up in the POST session alone and every other method in the GET session, so
	// the request's method decides which parameters are seen.
	return http_get_param(request, key, request->method == HTTP_METHOD_POST ? HTTP_SESSION_POST : HTTP_SESSION_GET);
}

int32_t cgih_has_param_prefix(parser_data *request, const char *prefix, int32_t exact)
{
	if (!request || !prefix)
		return 0;
	const char *session = request->method == HTTP_METHOD_POST ? HTTP_SESSION_POST : HTTP_SESSION_GET;
	size_t n = strlen(prefix);
	const char *key = nullptr;
	const char *value = nullptr;
	// Walks the parameters by index until the lookup reports no further entry; entries without a
	// name are skipped.
	for (int32_t i = 0; http_get_param_by_index(request->store, session, i, &key, &value) == 0; i++) {
		if (!key)
			continue;
		// With exact set, "user.account" does not match the key "user.account0"; without it, it
		// does. An empty prefix then matches every named key.
		if (exact ? strcmp(key, prefix) == 0 : strncmp(key, prefix, n) == 0)
			return 1;
	}
	return 0;
}

void cgih_append_line(char *output, int32_t output_size, const char *key, const char *value)
{
	if (!output || output_size <= 0)
		return;
	// The output must already be a terminated string, which is why callers set its first byte to
	// zero. Searching at most output_size - 1 bytes leaves room for at least the terminator.
	size_t used = strnlen(output, static_cast<size_t>(output_size) - 1);
	size_t room = static_cast<size_t>(output_size) - used;
	// A line that does not fit is cut, and the text stays terminated. With a size of 10 and
	// "a=1\r\n" already there, 5 bytes remain, so "b=2\r\n" is stored as "b=2\r". Further lines
	// then add nothing.
	int n = snprintf(output + used, room, "%s=%s\r\n", key ? key : "", value ? value : "");
	(void)n;
}
