/*
 * cgi_tavik.h - what the web CGIs share. Two lists of CGI names for the HTTP
 * server's registry: the full one for a camera in use, and a short one for a
 * camera without accounts or with its web pages switched off. Besides: the
 * "get=" reader of settings (key lists, "all", "features" and some special
 * keys), the runner of setter tables, the status reply and the check that
 * tells long-running CGIs to stop.
 *
 * A settings reply is "text/plain; charset=UTF-8": 200 and
 * "status=success\r\n", or 400 and "status=fail\r\n", followed by
 * "key=value\r\n" lines. Parameters are read from the "POST" session for a
 * POST and from the "GET" session for anything else.
 *
 * All of it is called from HTTP worker threads, with the dispatcher holding
 * the registry lock and the CGI's group lock; apart from the mode flag
 * nothing survives from one request to the next.
 */
#ifndef CGI_TAVIK_CGI_TAVIK_H
#define CGI_TAVIK_CGI_TAVIK_H

#include <cstdint>
#include <span>

#include "component/media/protocol_http.h"

/* The parameters of a CGI handler (cgi_handler), for declaring handlers. */
#define CGI_HANDLER_ARGS                                                                     \
	connection_data *connection, parser_data *request, const char *client_ip, const char *path, \
		int32_t keep_alive, int32_t level

/* ---- constants ---- */

/* Size of a setter table's output text. */
#define CGIH_OUTPUT_SIZE 1024
/* Size of the text a key list is answered in. */
#define CGIH_KEY_LIST_TEXT_SIZE 4096
/* Longest item of a key list and longest value read for it. */
#define CGIH_KEY_ITEM_MAX 511

/* Configuration file ids of the CGIs' own files (the generic GET serves only
 * keys of the CGI's file; the "_pw" files are never one of them). */
#define CGIH_FILE_SYSTEM 2
#define CGIH_FILE_NETWORK 4
#define CGIH_FILE_CONTROL 6
#define CGIH_FILE_EVENT 8
#define CGIH_FILE_SERVICE 9
#define CGIH_FILE_FACTORY 12
#define CGIH_FILE_IMAGE 13
#define CGIH_FILE_PTZ 17

/* ---- user levels and lock groups ---- */

/* Levels of the accounts: a smaller number may do more. A CGI row or setter
 * row names the largest level it admits; CGIH_LEVEL_ANYONE rows need no
 * login at all. */
enum cgih_level : int32_t {
	CGIH_LEVEL_ANYONE = 0,
	CGIH_LEVEL_ADMIN = 1,
	CGIH_LEVEL_OPERATOR = 2,
	CGIH_LEVEL_VIEWER = 3,
};

/* Lock groups of the CGI registry: CGIs of one group share a lock. */
enum cgih_lock_group : int32_t {
	CGIH_GROUP_NETWORK = 1,
	CGIH_GROUP_SYSTEM = 2,
	CGIH_GROUP_CONTROL = 3,
	CGIH_GROUP_EVENT = 4,
	CGIH_GROUP_SERVICE = 5,
	CGIH_GROUP_MAINTENANCE = 6,
	CGIH_GROUP_WEBSOCKET = 7,
	CGIH_GROUP_ONVIF = 8,
	CGIH_GROUP_FACTORY = 10,
	CGIH_GROUP_MEDIA = 11,
	CGIH_GROUP_SDCARD = 12,
	CGIH_GROUP_ENCODE = 13,
	CGIH_GROUP_PTZ_PRESET = 14,
	CGIH_GROUP_PTZ_CAMERA = 15,
};

/* ---- setter tables ---- */

/* A setter takes its own keys out of the request, writes those it accepts
 * to the store (the runner commits) and echoes each key it handled as
 * "key=value\r\n" into output, which holds output_size bytes and stays
 * terminated. Result 0 lets the next row run; any other value stops the
 * table, a positive one as success and a negative one as failure. */
typedef int32_t (*cgih_setter)(connection_data *connection, parser_data *request,
			       const char *client_ip, const char *path, int32_t keep_alive,
			       char *output, int32_t output_size);

/* 1 when this request asks the row for something only an administrator may
 * do (the row then needs level 1 whatever its maximum level says). */
typedef int32_t (*cgih_admin_check)(parser_data *request);

/* One row of a setter table; a table ends with a row whose enabled is 0. */
struct cgih_setter_entry {
	int32_t enabled = 0;
	cgih_setter setter = nullptr;             /* none: the row is passed over */
	int32_t max_level = 0;                    /* callers above this level number get "fail" */
	cgih_admin_check admin_check = nullptr;   /* none: the row's level alone decides */
};

/* ---- name lists (HTTP server hooks) ---- */

/* One CGI name of a list, as the HTTP server's registry takes it. */
struct cgi_row {
	const char *name;
	cgi_handler handler;
	cgih_level level;
	cgih_lock_group group;
	int32_t group_exclusive = 0;
	uint8_t read_body = 0;
};

/* A library's rows for the full and the limited list. */
struct cgi_row_set {
	std::span<const cgi_row> full;
	std::span<const cgi_row> limited;
};

/* Hands the lists a library's rows: each registration below puts them in
 * beside the registry's own. Libraries above this one (their handlers call
 * into the service core) hand theirs in at start-up, before the lists are
 * first registered. A set handed twice counts once; nullptr is ignored. */
void cgi_add_rows(const cgi_row_set *rows);
/* Takes a handed set back out of the lists (tests). */
void cgi_remove_rows(const cgi_row_set *rows);

/* Mode 1: switches off whatever is registered, then puts in the full list;
 * a name that was there comes back with the full list's row. */
void cgi_register_full();
/* Mode 0; registers the limited set (the registry was freed before). */
void cgi_register_limited();
/* Frees the CGI registry (the server's close hook). */
void cgi_unregister_all();
/* The mode: 1 after cgi_register_full, 0 after cgi_register_limited. */
int32_t cgi_is_full_mode();

/* ---- generic settings GET ---- */

/* Handles the "get" parameter. 0: there was one and it is answered (for
 * "features" of a file that has none, by silence). -1: no "get" or no
 * request, so the caller goes on to its setters. file_id names the CGI's
 * own configuration file; features_allowed lets "features" and
 * "shutter_version2" through. */
int32_t cgih_is_get_nvram_data(connection_data *connection, parser_data *request,
			       const char *client_ip, const char *path, int32_t keep_alive,
			       int32_t file_id, int32_t features_allowed);

/* Appends "key=value\r\n" to output (output_size bytes) for each key of the
 * comma list that belongs to file_id; keys of other files and unknown keys
 * are skipped. 0; -1 when a value could not be read (its line is "key=?" and
 * the list ends there) or an item is empty (the output is then replaced by
 * the single line "get=<the whole list>\r\n"). Items end at ',', CR or LF. */
int32_t cgih_parser_parameter(const char *key_list, char *output, int32_t output_size,
			      int32_t file_id);

/* ---- replies ---- */

/* Sends the settings reply: 400 and "status=fail\r\n" for a negative
 * result, else 200 and "status=success\r\n"; then text (may be none). */
void cgih_reply_status(connection_data *connection, int32_t keep_alive, int32_t result,
		       const char *text);

/* Sends 200 text/plain with text and no status line (a read-out). */
void cgih_reply_text(connection_data *connection, int32_t keep_alive, const char *text);

/* Runs the setter table for a caller of user_level and answers the request:
 * a row whose level the caller lacks stops with "status=fail" (400) and no
 * commit; a non-zero setter result ends the run (its output, if any, is sent
 * as success or failure by the sign of the result); after the last row the
 * store is committed and "status=success" sent when some setter wrote
 * output, else "status=fail" (400). A caller level below 1 (no user) counts
 * as the least privileged. Always -1 (the reply is sent). */
int32_t cgih_run_setter_table(const cgih_setter_entry *table, connection_data *connection,
			      parser_data *request, const char *client_ip, const char *path,
			      int32_t keep_alive, int32_t user_level);

/* 1 when a long-running CGI must end its loop: no HTTP server, its
 * connection registry closing, the service exiting, (with the flag set) the
 * video settings being changed, or the CGI registry being destroyed; else 0. */
int32_t cgi_is_busy(int32_t check_video_update);

/* The handler of a registered CGI whose module is not built yet: 501. */
int32_t cgih_not_built(connection_data *connection, parser_data *request,
		       const char *client_ip, const char *path, int32_t keep_alive,
		       int32_t level);

/* 403 (logged) while no account exists, else 0. */
int32_t cgih_refuse_without_account(const char *path);

/* A device action of the limited list: it needs a logged-in administrator,
 * so before the first account exists (nobody logged in) it is refused. */
template <cgi_handler handler>
int32_t cgih_account_required(CGI_HANDLER_ARGS)
{
	if (int32_t refused = cgih_refuse_without_account(path))
		return refused;
	return handler(connection, request, client_ip, path, keep_alive, level);
}

/* ---- helpers for handlers and setters ---- */

/* 1 when at least one user account is named in the store, else 0 (the
 * camera is then in its first use: nobody has logged in). */
int32_t cgih_any_account();

/* The request parameter: "POST" session for a POST request, else "GET";
 * none when absent or no request. */
const char *cgih_get_param(parser_data *request, const char *key);
/* 1 when the request carries a parameter whose key starts with prefix (an
 * exact key when exact is 1). */
int32_t cgih_has_param_prefix(parser_data *request, const char *prefix, int32_t exact);
/* Appends "key=value\r\n" to output (output_size bytes), cutting at the end
 * and keeping the text terminated. */
void cgih_append_line(char *output, int32_t output_size, const char *key, const char *value);

/* Configuration store of the CGIs (the service context's client). Results
 * as the client's calls (0 success). */
int32_t cgih_store_get(const char *key, char *buffer, int32_t size);
int32_t cgih_store_set(const char *key, const char *value);
int32_t cgih_store_commit();
int32_t cgih_store_file_of_key(const char *key, int32_t *file_id);
int32_t cgih_store_copy_file(int32_t file_id, char *buffer, int32_t size);
int32_t cgih_store_send_empty_request();

/* Runs a fixed command text (init scripts) through the shell; never text
 * taken from a request. The shell's status. */
int32_t cgih_run_fixed_command(const char *command);

/* ---- test hooks ---- */

/* The store behind cgih_store_* (nullptr: the service's configuration
 * client). */
struct cgih_store_ops {
	int32_t (*get)(const char *key, char *buffer, int32_t size);
	int32_t (*set)(const char *key, const char *value);
	int32_t (*commit)();
	int32_t (*file_of_key)(const char *key, int32_t *file_id);
	int32_t (*copy_file)(int32_t file_id, char *buffer, int32_t size);
	int32_t (*empty_request)();
};
void cgih_test_set_store(const cgih_store_ops *ops);
/* Replaces the command runner (nullptr: the shell). */
void cgih_test_set_command_runner(int32_t (*runner)(const char *command));

#endif
