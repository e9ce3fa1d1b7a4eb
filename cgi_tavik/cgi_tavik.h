/*
 * cgi_tavik.h - what every settings CGI shares, so each handler is reduced
 * to a table of setters.
 *
 * Two registrations exist: the normal one, and a cut-down one used while the
 * camera has no account yet or its web interface is disabled, so an
 * unprovisioned camera exposes little. On top of that: the shared read side
 * ("get=" with keys, "all", "features" and some special names), the loop
 * that runs a setter table and commits, the standard reply, and the check
 * that lets long CGIs notice they should quit.
 *
 * Replies are plain text in UTF-8: a first line "status=success\r\n" (HTTP
 * 200) or "status=fail\r\n" (HTTP 400), followed by "key=value\r\n" lines.
 * Parameters are read from the "POST" section for POST requests and from
 * "GET" for the rest.
 *
 * Called only from HTTP server workers, with the dispatcher already holding
 * the registry and group locks. Nothing survives from one request to the
 * next except which of the two registrations is active.
 */
#ifndef CGI_TAVIK_CGI_TAVIK_H
#define CGI_TAVIK_CGI_TAVIK_H

#include <cstdint>

struct connection_data;
struct parser_data;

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

/* ---- setter tables ---- */

/* A setter handles its own group of keys: it validates what the request
 * brings, writes the good values to the store (the runner commits once at
 * the end) and echoes each handled key as "key=value\r\n" into output, which
 * it keeps NUL-terminated within output_size. Return 0 to let the next row
 * run; anything else stops the table, >0 as success and <0 as failure. */
typedef int32_t (*cgih_setter)(connection_data *connection, parser_data *request,
			       const char *client_ip, const char *path, int32_t keep_alive,
			       char *output, int32_t output_size);

/* 1 when this request asks the row for something only an administrator may
 * do (the row then needs level 1 whatever its maximum level says). */
typedef int32_t (*cgih_admin_check)(parser_data *request);

/* One row of a setter table; a table ends with a row whose enabled is 0. */
struct cgih_setter_entry {
	int32_t enabled;
	cgih_setter setter;             /* none: the row is passed over */
	int32_t max_level;              /* least privileged level allowed (1 = admin; higher numbers rank lower) */
	cgih_admin_check admin_check;   /* none: the row's level alone decides */
};

/* ---- name lists (HTTP server hooks) ---- */

/* Switches to the normal registration (mode 1): every existing entry is
 * disabled first, then the whole list is (re)registered and enabled, so
 * entries that only the cut-down list had stay off. */
void cgi_register_full();
/* Mode 0; registers the limited set (the registry was freed before). */
void cgi_register_limited();
/* Frees the CGI registry (the server's close hook). */
void cgi_unregister_all();
/* Which registration is active: 1 normal, 0 cut-down. */
int32_t cgi_is_full_mode();

/* ---- generic settings GET ---- */

/* First step of every settings CGI. If the request is a read ("get"), it is
 * answered here and 0 comes back - note that "features" on a file that has
 * none sends no reply at all. -1 means not a read (or no request): the CGI
 * goes on with its setter table. Only keys in the CGI's own file (file_id)
 * can be read; features_allowed unlocks "features" and "shutter_version2". */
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

/* ---- helpers for handlers and setters ---- */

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
