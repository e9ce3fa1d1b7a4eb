/*
 * recording_db.h - the recording index: an SQLite database on the SD card
 * with one row per finished recording file (card or network share) and the
 * recording events kept for ONVIF searches.
 *
 * The database is <SD mount point>/recording_db.db. The storage code names
 * the mount point (recdb_set_mount_point) and closes the index before the
 * card goes away; while no card is mounted every write is dropped and every
 * query finds nothing, so the index never lands on the device's own flash.
 * Any operation opens the database when it is closed.
 *
 * Writes are queued and run in their order on the "recdb" thread pool, so
 * the recorder never waits for the card; queries run on the caller's thread.
 * One mutex serialises every statement; a query handed out is stepped by its
 * owner without it. Every function may be called from any thread.
 */
#ifndef COMPONENT_RECORDING_DB_H
#define COMPONENT_RECORDING_DB_H

#include <sqlite3.h>

#include <cstdint>

struct thread_pool;

/* The file's name below the SD card's mount point. */
#define RECDB_FILE_NAME "recording_db.db"
/* The write pool. */
#define RECDB_POOL_NAME "recdb"
#define RECDB_POOL_WORKERS 5
#define RECDB_POOL_CELLS 5
/* Writes waiting for the pool beyond this are dropped (logged). */
#define RECDB_MAX_PENDING_WRITES 10000

/* Recording modes (f_rec_from). */
enum {
	RECDB_FROM_EVENT = 1,
	RECDB_FROM_CONTINUOUS = 2,
};

/* A tb_record row. */
struct recdb_record_row {
	int64_t f_rec_time; /* start second, seconds since 1970 */
	char path[256];
	char file_name[128];
	int32_t type;
	int32_t from;
	char event_name[128];
	char cond_name[128];
	char reserve1[128];
	char reserve2[128];
};

/* A tb_event_log row. */
struct recdb_event_row {
	int64_t time;
	char record_token[128];
	char track_token[128];
	int32_t topic_id;
	int32_t state;
	int32_t from;
	char info[2048];
};

/* A query handed to its caller, who frees it with recdb_query_free. */
struct recdb_query {
	sqlite3_stmt *stmt;
	int32_t total;      /* matching rows without limit and offset; -1 unknown */
	int32_t empty_flag; /* 1 when there is no current row */
};

/* ---- open / close ---- */

/* Where the SD card is mounted (the database's folder), or none / "" while no
 * card is mounted. A database open elsewhere is closed first. */
void recdb_set_mount_point(const char *mount_point);
/* True while a card is mounted (the index has a folder). */
bool recdb_mounted();

/* Opens the database when it is closed, creating the file and its tables; a
 * file that cannot be opened or set up is deleted and created once more.
 * 0, or -1 (no card mounted, or the second attempt failed). */
int32_t recdb_init();

/* Runs the queued writes, then closes the database. Waits until every query
 * handed out has been freed: never call it while holding one. */
void recdb_close();

/* Waits until every write queued so far has run. */
void recdb_wait_writes();

/* ---- writes (queued; 0 queued, -1 dropped and logged) ---- */

/* Adds a tb_record row; texts are cut to their field, reserves may be none. */
int32_t recdb_recording_insert(int64_t start_time, const char *path, const char *file_name, int32_t type,
			       int32_t from, const char *event_name, const char *cond_name,
			       const char *reserve1, const char *reserve2);

/* Adds a tb_event_log row. */
int32_t recdb_event_insert(int64_t time, const char *record_token, const char *track_token, int32_t state,
			   int32_t topic_id, int32_t from, const char *info);

/* Deletes the event rows of that second and the recording row of that second
 * and path, compacting the file after each delete. */
int32_t recdb_remove_record(int64_t start_time, const char *path);

/* ---- queries (limit / offset 0: none) ---- */

/* Every recording, oldest first; none on failure or without a card. */
recdb_query *recdb_query_record(int32_t limit, int32_t offset);

/* Event rows by record token, track token (empty: any), from and state
 * (0: any) and time range: time1 and time2 both >= 1 give the range between
 * them, newest first when time2 < time1; time2 < 1 with time1 > 0 gives
 * f_time >= time1; time1 < 0 with time2 >= 0 gives f_time <= time2, newest
 * first. Rows of one second come in the order they were written (reversed
 * when newest first). The first argument is not used. */
recdb_query *recdb_query_event_by_sql_without_lock(void *unused, const char *record_token,
						   const char *track_token, int64_t time1, int64_t time2,
						   int32_t limit, int32_t offset, int32_t from, int32_t state);

/* Recordings with time1 <= f_rec_time <= time2 (a bound <= 0 is open), of
 * mode 1 or 2 (another mode: any), oldest first. */
recdb_query *recdb_query_record_by_time(int64_t time1, int64_t time2, int32_t limit, int32_t offset,
					int32_t mode);
/* The same by f_reserve2 (empty text: any). */
recdb_query *recdb_query_record_by_reserve2(int64_t time1, int64_t time2, int32_t limit, int32_t offset,
					    const char *text);

/* Earliest and latest start second and number of event recordings
 * (continuous_flag 0) or continuous ones (not 0); an empty table gives 0, 0
 * and 0. 0 or -1. */
int32_t recdb_query_recording_range(int64_t *earliest, int64_t *latest, int64_t *count,
				    int32_t continuous_flag);
/* The same over every tb_event_log row. */
int32_t recdb_query_eventinformation_range(int64_t *earliest, int64_t *latest, int64_t *count);

/* Advances the query: 0 with the next row current; -1 at the end or on an
 * error (the query then has no current row); -2 after 90 s of a locked
 * database. */
int32_t recdb_query_next(recdb_query *query);

/* Copy the current row: 0, or -1 without query or current row. */
int32_t recdb_get_record_row(recdb_query *query, recdb_record_row *row);
int32_t recdb_get_event_row(recdb_query *query, recdb_event_row *row);

/* The query's total, -1 without query. */
int32_t recdb_query_get_count(recdb_query *query);

/* Finalises and frees the query. Nothing for none. */
void recdb_query_free(recdb_query *query);

/* ---- maintenance ---- */

/* Deletes every event and recording row: 0 when the last compaction
 * succeeded, else -1. */
int32_t recdb_clear_all();

/* Sets f_reserve2 of the recordings of that start second: 0, or -1 when the
 * database cannot be opened. */
int32_t recdb_set_record_reserve2(int64_t start_time, const char *text);

#endif
