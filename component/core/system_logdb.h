/*
 * system_logdb.h - the system log: events users should see, kept as rows of
 * the SQLite database /etc/ipcam/nvram/syslog.db.
 *
 * One module state per process, created by sysdb_init and freed by
 * sysdb_close. One mutex serialises inserts, queries (prepare and first
 * step), clearing and copying; a query result is then stepped by its owner
 * without the mutex. Every function may be called from any thread.
 */
#ifndef COMPONENT_SYSTEM_LOGDB_H
#define COMPONENT_SYSTEM_LOGDB_H

#include <sqlite3.h>

#include <cstdint>

/* The database, the scratch copy used to rebuild a damaged one, its version. */
#define SYSDB_FILE "/etc/ipcam/nvram/syslog.db"
#define SYSDB_DUMP_FILE "/tmp/syslog_dump.db"
#define SYSDB_VERSION 1000

/* Record types 1..10 (names in log_type_tb). */
enum {
	SYSDB_TYPE_SYSTEM = 1,
	SYSDB_TYPE_SYSTEM_ALARM = 2,
	SYSDB_TYPE_SYSTEM_ERROR = 3,
	SYSDB_TYPE_CONNECTION = 4,
	SYSDB_TYPE_CONNECTION_ALARM = 5,
	SYSDB_TYPE_CONNECTION_ERROR = 6,
	SYSDB_TYPE_EVENT_TRIGGERED = 7,
	SYSDB_TYPE_SD_CARD = 8,
	SYSDB_TYPE_SD_ALARM = 9,
	SYSDB_TYPE_SD_ERROR = 10,
};

/* One open query: the statement, the matching row count without paging (-1
 * when it could not be counted), 0 when the first step produced a row. */
struct sysdb_query_result {
	sqlite3_stmt *stmt;
	int32_t total_count;
	int32_t first_step;
};

/* A fetched row. The text fields borrow SQLite's buffers: copy them before
 * stepping again or freeing the result. NULL columns come back as "". */
struct sysdb_log_record {
	int64_t number;
	int64_t date;
	int32_t type;
	const char *type_name;
	const char *ip;
	const char *user;
	const char *text;
	const char *link;
};

/* What the new-record callback receives. */
struct sysdb_new_log {
	int64_t time;
	int32_t type;
	const char *text;
};
typedef void (*sysdb_new_log_callback)(void *user, const sysdb_new_log *record);

/* ---- open / close ---- */

/* Brings the database up, creating or upgrading it as needed and starting
 * afresh if the file is corrupt (the new file then opens with a "LogDB
 * damaged Recovered" System Error row, so the loss shows). max_records
 * caps the row count, 0 for unlimited. Returns 0 when ready, including a
 * second call on an open database, and -1 if no database could be made. */
int32_t sysdb_init(int32_t max_records);

/* Closes the handle and frees the module state. Safe when not open. */
void sysdb_close();

/* 1 while the module state exists, else 0. */
int32_t sysdb_is_open();

/* An open database at path with its settings, tables and type names in
 * place, or nullptr. The caller closes it with sqlite3_close. */
sqlite3 *sysdb_create_dbfile(const char *path);

/* ---- writing ---- */

/* Inserts one row (address, user and link may be nullptr). 0 inserted or
 * dropped as an exact repeat of the previous record in the same second; -1
 * for a bad argument (no text, type outside 1..10), a closed database or a
 * failed insertion. Keeps the row count bounded (see sysdb_init and
 * sysdb_set_share). */
int32_t sysdb_insert_log_with_time(int64_t time, int32_t type, const char *ip, const char *user,
				   const char *text, const char *link);

/* Gives the rows of `type` whose text matches the SQL LIKE pattern their own
 * share of the log: at most max_rows of them are kept (the oldest go first),
 * and the other rows keep the rest of the row limit of sysdb_init to
 * themselves, so a flood of one kind never pushes the other out. max_rows 0
 * ends the share. 0, or -1 for a bad argument or a closed database. */
int32_t sysdb_set_share(int32_t type, const char *pattern, int32_t max_rows);

/* Registers the hook fired after each non-duplicate insert attempt. It runs
 * on the thread that logged, with the mutex released, so it may call back
 * into this module.
 * Ignored while the database is closed. */
void sysdb_set_new_log_callback(void *user, sysdb_new_log_callback callback);

/* Empties log_tb and VACUUMs so the file shrinks too: 0 or -1. */
int32_t sysdb_clear_all_log();

/* Copies the database file to dest under the mutex: 0, or -1 (also when closed). */
int32_t sysdb_copy_db_file(const char *dest);

/* Copies every row of log_tb from source into dest (new numbers): 0 or -1. */
int32_t sysdb_dump_to_dest_db(sqlite3 *source, sqlite3 *dest);

/* ---- queries (newest first; limit/offset 0 = none) ---- */

sysdb_query_result *sysdb_query_all_log(int32_t limit, int32_t offset);
/* Rows of one type 1..10; nullptr for another type. */
sysdb_query_result *sysdb_query_log_by_type(int32_t type, int32_t limit, int32_t offset);
/* type <= 0: any (above 10: nullptr); from/to in seconds, <= 0: open. */
sysdb_query_result *sysdb_query_log_by_condition(int32_t type, int64_t from, int64_t to,
						 int32_t limit, int32_t offset);
/* Steps the query: 0 on a new row, -1 at the end or on error, -2 if the
 * database stayed locked for 90 s. */
int32_t sysdb_query_next_record(sysdb_query_result *result);
/* Fills record from the current row: 0, or -1 (no result, or no first row). */
int32_t sysdb_get_record(sysdb_query_result *result, sysdb_log_record *record);
/* The total count, -1 for nullptr. */
int32_t sysdb_get_query_total_count(sysdb_query_result *result);
void sysdb_free_query_result(sysdb_query_result *result);

/* ---- test hooks ---- */

/* sysdb_init on other paths (unit tests on temporary folders). */
int32_t sysdb_init_with_paths(int32_t max_records, const char *db_path, const char *dump_path);
/* The text of the paging clause for limit/offset (for tests). */
const char *sysdb_paging_text(int32_t limit, int32_t offset, char *buffer, int32_t size);

#endif
