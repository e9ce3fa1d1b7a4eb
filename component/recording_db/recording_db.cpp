/*
 * recording_db.cpp - the recording index database.
 *
 * Sections: statements; execution helpers; opening a database file; the
 * module record with open / close; queued writes; queries; maintenance.
 */
#include "component/recording_db/recording_db.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <variant>
#include <vector>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/thread_pool.h"

namespace {

/* ---- statements ---- */

/* A journal on the card lets SQLite roll back a write cut short by a pulled
 * card or a killed process; kept in memory it would be lost with it. */
const char *const k_settings[] = {
	"PRAGMA encoding=\"UTF-8\";", "PRAGMA journal_mode=DELETE;", "PRAGMA temp_store=MEMORY;",
	"PRAGMA synchronous = FULL;", "PRAGMA page_size=2048;",      "PRAGMA cache_size=1024;",
};

/* The SD card's and the share's file of one second both have a row, so the
 * key is the start second with the path. */
const char *const k_tables[] = {
	"CREATE TABLE IF NOT EXISTS tb_rc_op_log(f_id INTEGER PRIMARY KEY AUTOINCREMENT,f_time datetime NOT NULL,"
	"f_ip char(128),f_user char(128),f_op INTEGER NOT NULL,f_info char(256),f_reserve1 char(128),"
	"f_reserve2 char(128));",
	"CREATE TABLE IF NOT EXISTS tb_record(f_rec_time datetime NOT NULL,f_rec_path char(256) NOT NULL,"
	"f_rec_filename char(128) NOT NULL,f_rec_type INTEGER,f_rec_from INTEGER,f_eventname char(128),"
	"f_condname char(128),f_reserve1 char(128),f_reserve2 char(128),PRIMARY KEY(f_rec_time,f_rec_path));",
	"CREATE TABLE IF NOT EXISTS tb_event_log(f_id INTEGER PRIMARY KEY AUTOINCREMENT,f_time datetime NOT NULL,"
	"f_record_token char(128) NOT NULL,f_tracktoken char(128),f_state INTEGER,f_topic_id INTEGER NOT NULL,"
	"f_rec_from INTEGER,f_info char(2048),f_reserve1 char(128),f_reserve2 char(128));",
};

// The placeholders are filled by position, so this column list and the value list in run_job must
// change together. A second row with the same start second and path breaks the primary key: the
// insert fails and is logged, and the first row stays.
const char k_insert_record[] =
	"INSERT INTO tb_record(f_rec_time,f_rec_path,f_rec_filename,f_rec_type,f_rec_from,f_eventname,f_condname,"
	"f_reserve1,f_reserve2) VALUES(?,?,?,?,?,?,?,?,?);";
// f_id is left to SQLite, which numbers the rows as they are written; the event query uses it to
// order rows of one second.
const char k_insert_event[] =
	"INSERT INTO tb_event_log(f_time,f_record_token,f_tracktoken,f_state,f_topic_id,f_rec_from,f_info) "
	"VALUES(?,?,?,?,?,?,?);";
// Matches on the second alone, so events of that time go whatever recording token they carry.
const char k_delete_events[] = "DELETE FROM tb_event_log WHERE f_time=?;";
const char k_delete_record[] = "DELETE FROM tb_record WHERE f_rec_time=? AND f_rec_path=?;";
// Deleting rows only frees pages inside the file; this rebuilds the file so that the space goes
// back to the card.
const char k_vacuum[] = "VACUUM;";
// The column order is the index order 0 to 8 that recdb_get_record_row reads. No semicolon ends
// the text, because filter, order and paging are appended to it.
const char k_select_records[] =
	"SELECT f_rec_time,f_rec_path,f_rec_filename,f_rec_type,f_rec_from,f_eventname,f_condname,f_reserve1,"
	"f_reserve2 FROM tb_record";
// Read by position as columns 0 to 6 in recdb_get_event_row.
const char k_select_events[] =
	"SELECT f_time,f_record_token,f_tracktoken,f_state,f_topic_id,f_rec_from,f_info FROM tb_event_log";

/* ---- execution helpers ---- */

/* One bound value: an integer or a text. */
struct sql_value {
	// Chooses which of the two members below is bound; the other is ignored.
	bool is_text;
	int64_t number;
	std::string text;
};
sql_value int_value(int64_t n) { return {false, n, {}}; }
// Null becomes an empty text and not an SQL NULL, so the NOT NULL text columns accept it.
sql_value text_value(const char *t) { return {true, 0, t ? t : ""}; }

void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// SQLITE_CANTOPEN is counted as a passing state too, so a file that cannot be opened for a moment
// leads to another try instead of a failure.
bool busy(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_CANTOPEN; }

// SQLITE_TRANSIENT makes SQLite copy each text. A query handed out lives longer than the vector it
// was bound from, so without the copy it would read freed memory.
void bind_all(sqlite3_stmt *stmt, const std::vector<sql_value> &values)
{
	for (size_t i = 0; i < values.size(); i++) {
		// SQLite numbers its parameters from 1, the vector from 0.
		int index = static_cast<int>(i) + 1;
		if (values[i].is_text)
			sqlite3_bind_text(stmt, index, values[i].text.c_str(), -1, SQLITE_TRANSIENT);
		else
			sqlite3_bind_int64(stmt, index, values[i].number);
	}
}

/* Runs one statement with its values, retrying a busy database 100 times
 * with pauses growing by 1 ms: 0 or -1 (logged). */
int32_t recdb_exec_sql(sqlite3 *db, const char *sql, const std::vector<sql_value> &values = {})
{
	if (!db) {
		CAMD_LOG(CLOG_ERROR, "LogDB: Can't execute SQL, DB connection is empty!!\n");
		return -1;
	}
	int rc = SQLITE_OK;
	int attempt = 0;
	for (; attempt < 100; attempt++) {
		sqlite3_stmt *stmt = nullptr;
		rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
		if (rc == SQLITE_OK) {
			bind_all(stmt, values);
			rc = sqlite3_step(stmt);
		}
		// Finalized before the pause, so that no half-run statement holds a lock while waiting.
		// After a failed prepare stmt is null, which SQLite accepts.
		sqlite3_finalize(stmt);
		if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE)
			return 0;
		if (!busy(rc))
			break;
		// The pauses run 1, 2, 3 up to 100 ms, so a database that stays busy is given up after
		// about 5 s of waiting.
		sleep_ms(attempt + 1);
	}
	CAMD_LOG(CLOG_ERROR, "LogDB: execute SQL fail, ret=%d , count=%d , errmsg=%s SQL: %s\n", rc, attempt,
		 sqlite3_errmsg(db), sql);
	return -1;
}

/* Prepares a query and steps to its first row, waiting out a busy database
 * for at most 90 s: 0 a row, 1 no row (or a failed step), -1 failure. *out
 * gets the statement on 0 and 1. */
int32_t recdb_query_sql_without_lock(sqlite3 *db, const char *sql, const std::vector<sql_value> &values,
				     sqlite3_stmt **out)
{
	*out = nullptr;
	if (!db)
		return -1;
	// One deadline covers both loops, so time spent on preparing is taken from the time left for
	// the first step.
	int64_t deadline = common_get_monotonic_sec() + 90;
	sqlite3_stmt *stmt = nullptr;
	int rc;
	while ((rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
		sqlite3_finalize(stmt);
		stmt = nullptr;
		// rc still holds the busy code here, so the check after the loop reports the failure.
		if (common_get_monotonic_sec() > deadline)
			break;
		sleep_ms(10);
	}
	if (rc != SQLITE_OK) {
		CAMD_LOG(CLOG_ERROR, "LogDB: Query SQL fail, ret:%d, sql:%s\n", rc, sql);
		sqlite3_finalize(stmt);
		return -1;
	}
	bind_all(stmt, values);
	for (;;) {
		rc = sqlite3_step(stmt);
		if (!busy(rc))
			break;
		if (common_get_monotonic_sec() > deadline) {
			CAMD_LOG(CLOG_ERROR, "LogDB: Can't move to first record of query result, ret:%d, sql:%s\n", -2, sql);
			sqlite3_finalize(stmt);
			return -1;
		}
		// A reset keeps the bound values, so the statement can be stepped again without binding.
		sqlite3_reset(stmt);
		sleep_ms(10);
	}
	*out = stmt;
	return rc == SQLITE_ROW ? 0 : 1;
}

/* Copies a text column into a field, whole characters only. */
void copy_text(char *field, size_t capacity, const char *text)
{
	if (!text)
		text = "";
	// The length must come back below capacity, since the terminator is written at field[n].
	int32_t n = common_utf8_truncate_length(text, static_cast<int32_t>(capacity));
	memcpy(field, text, static_cast<size_t>(n));
	field[n] = '\0';
}

void copy_column(char *field, size_t capacity, sqlite3_stmt *stmt, int column)
{
	// An SQL NULL gives a null pointer, which copy_text turns into an empty text. The column's
	// memory belongs to the statement and lasts only until its next step, hence the copy.
	copy_text(field, capacity, reinterpret_cast<const char *>(sqlite3_column_text(stmt, column)));
}

/* ---- opening a database file ---- */

std::string journal_of(const std::string &path) { return path + "-journal"; }

/* The database at path with its settings and tables, or none (logged). A
 * left-over journal stays: SQLite rolls the interrupted write back with it.
 * The card is untrusted: a link in the database's place is refused (SQLite
 * opens its journal without following one either). */
sqlite3 *recdb_create_dbfile(const std::string &path)
{
	sqlite3 *db = nullptr;
	// SQLITE_OPEN_FULLMUTEX is needed because recdb_query_next and recdb_query_free use the
	// connection without taking the context's lock.
	int rc = sqlite3_open_v2(path.c_str(), &db,
				 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
				 nullptr);
	if (rc != SQLITE_OK) {
		CAMD_LOG(CLOG_ERROR, "LogDB: Open DB file fail, ret: %d, file: %s\n", rc, path.c_str());
		// SQLite usually hands back a handle even when opening fails, and it has to be closed; a
		// null one is accepted.
		sqlite3_close(db);
		return nullptr;
	}
	for (const char *s : k_settings)
		recdb_exec_sql(db, s); /* a failing setting is logged and skipped */
	for (const char *s : k_tables) {
		if (recdb_exec_sql(db, s) != 0) {
			CAMD_LOG(CLOG_ERROR, "LogDB: Create table or index fail, sql: %s\n", s);
			sqlite3_close(db);
			return nullptr;
		}
	}
	return db;
}

/* ---- the module record ---- */

struct removal {
	// Removes the recording with this start second and path, and the events of the same second.
	int64_t time;
	char path[256];
};
using write_job = std::variant<recdb_record_row, recdb_event_row, removal>;

// One open database with its write queue. open_locked creates it under g_lock, and recdb_close
// deletes it once the last user has gone and the pool has ended.
struct recdb_context {
	thread_pool *pool = nullptr;
	char path[256] = {};
	sqlite3 *db = nullptr;
	// Do not wait for this lock while holding g_lock: the failure paths of run_rows_query take
	// g_lock through release with this one held.
	std::mutex lock; /* every statement runs under it */

	/* Writes waiting for the pool, run in their order by one task at a time. */
	std::mutex jobs_lock;
	std::condition_variable jobs_done;
	std::deque<std::unique_ptr<write_job>> jobs;
	int32_t pending = 0; /* queued or running */
	// True from the moment a drain task is handed to the pool until it finds the queue empty. It
	// changes only under jobs_lock and keeps a second task from running writes out of order.
	bool drainer_active = false;
};

/* g_lock guards the pointer, the mount point, the user count and the
 * closing flag. A user (an operation in progress or a query handed out)
 * keeps the context alive; recdb_close waits for the last one. */
std::mutex g_lock;
std::condition_variable g_users_gone;
recdb_context *g_ctx = nullptr;
std::string g_mount_point;
int32_t g_users = 0;
bool g_closing = false;

// Needs g_lock held. Opening happens on demand, and a failure is not remembered, so the next
// operation tries again, for instance once a card has been mounted.
int32_t open_locked()
{
	if (g_ctx)
		return 0;
	if (g_mount_point.empty()) {
		CAMD_LOG(CLOG_WARN, "RecordDB: no SD card mounted, the recording index is not available\n");
		return -1;
	}
	if (!common_is_dir_exist(g_mount_point.c_str())) {
		CAMD_LOG(CLOG_ERROR, "RecordDB: SD card mount point is missing, mount point:%s\n", g_mount_point.c_str());
		return -1;
	}
	std::string path = g_mount_point + "/" RECDB_FILE_NAME;
	// A path of 255 characters still fits with its terminator; 256 is refused, so the snprintf
	// below cannot cut the name.
	if (path.size() >= sizeof(recdb_context::path)) {
		CAMD_LOG(CLOG_ERROR, "RecordDB: Recreate DB file fail, file:%s\n", path.c_str());
		return -1;
	}
	sqlite3 *db = recdb_create_dbfile(path);
	if (!db) {
		CAMD_LOG(CLOG_ERROR, "RecordDB: Create DB fail, remove DB file and recreate again.\n");
		/* The journal belongs to the file deleted with it. */
		unlink(path.c_str());
		unlink(journal_of(path).c_str());
		// unlink removes a name and not what a link points to, so a link that was refused in the
		// database's place gives way to a new file. The new index starts empty, and there is no
		// third try.
		db = recdb_create_dbfile(path);
		if (!db) {
			CAMD_LOG(CLOG_ERROR, "RecordDB: Recreate DB file fail, file:%s\n", path.c_str());
			return -1;
		}
	}
	recdb_context *ctx;
	// Neither loop gives up, so past this point the function can only succeed.
	while (!(ctx = new (std::nothrow) recdb_context))
		sleep_ms(10);
	while (!(ctx->pool = tpool_create(RECDB_POOL_WORKERS, RECDB_POOL_CELLS, RECDB_POOL_NAME)))
		sleep_ms(10);
	snprintf(ctx->path, sizeof ctx->path, "%s", path.c_str());
	ctx->db = db;
	g_ctx = ctx;
	return 0;
}

/* The open context with one user counted, or none (logged). */
recdb_context *acquire()
{
	// Opening and counting happen under one hold of g_lock; if the count came later, recdb_close
	// could see no users and delete the context in between. Each success must be paired with one
	// release, which for a query is made by recdb_query_free.
	std::lock_guard guard(g_lock);
	if (g_closing) {
		CAMD_LOG(CLOG_WARN, "RecordDB: the recording index is closing\n");
		return nullptr;
	}
	if (open_locked() != 0)
		return nullptr;
	g_users++;
	return g_ctx;
}

void release()
{
	std::lock_guard guard(g_lock);
	// The last user wakes a waiting recdb_close, which may then delete the context, so callers
	// must be done with it before they release.
	if (--g_users == 0)
		g_users_gone.notify_all();
}

/* ---- queued writes ---- */

void run_job(sqlite3 *db, const write_job &job)
{
	if (const auto *r = std::get_if<recdb_record_row>(&job)) {
		// The result is dropped because the caller got its 0 when the write was queued; a failure
		// shows only in the log.
		recdb_exec_sql(db, k_insert_record,
			       {int_value(r->f_rec_time), text_value(r->path), text_value(r->file_name),
				int_value(r->type), int_value(r->from), text_value(r->event_name),
				text_value(r->cond_name), text_value(r->reserve1), text_value(r->reserve2)});
	} else if (const auto *e = std::get_if<recdb_event_row>(&job)) {
		recdb_exec_sql(db, k_insert_event,
			       {int_value(e->time), text_value(e->record_token), text_value(e->track_token),
				int_value(e->state), int_value(e->topic_id), int_value(e->from), text_value(e->info)});
	} else if (const auto *d = std::get_if<removal>(&job)) {
		// A DELETE that matches no row succeeds as well, so the file is rebuilt even when there
		// was nothing to remove.
		if (recdb_exec_sql(db, k_delete_events, {int_value(d->time)}) == 0)
			recdb_exec_sql(db, k_vacuum);
		if (recdb_exec_sql(db, k_delete_record, {int_value(d->time), text_value(d->path)}) == 0)
			recdb_exec_sql(db, k_vacuum);
	}
}

/* The pool task: runs queued writes until none is left. */
void recdb_write_task(void *arg)
{
	auto *ctx = static_cast<recdb_context *>(arg);
	for (;;) {
		std::unique_ptr<write_job> job;
		{
			std::lock_guard guard(ctx->jobs_lock);
			// The empty check and the clearing of the flag share one hold of jobs_lock. Were they
			// apart, a write queued between them would see an active task and start none, and
			// would stay in the queue until a later write.
			if (ctx->jobs.empty()) {
				ctx->drainer_active = false;
				return;
			}
			job = std::move(ctx->jobs.front());
			ctx->jobs.pop_front();
		}
		{
			// jobs_lock is free while the statement runs, so new writes can be queued during a
			// slow card access.
			std::lock_guard guard(ctx->lock);
			run_job(ctx->db, *job);
		}
		std::lock_guard guard(ctx->jobs_lock);
		// Counted down after the write has run, not when it is taken from the queue, so
		// recdb_wait_writes also waits for the one in progress.
		if (--ctx->pending == 0)
			ctx->jobs_done.notify_all();
	}
}

/* Queues a write: 0, or -1 (dropped and logged). */
int32_t queue_write(std::unique_ptr<write_job> job)
{
	if (!job)
		return -1;
	recdb_context *ctx = acquire();
	if (!ctx) {
		CAMD_LOG(CLOG_WARN, "RecordDB: recording index not open, write dropped\n");
		return -1;
	}
	int32_t result = 0;
	{
		std::lock_guard guard(ctx->jobs_lock);
		// pending includes the write now running, so the limit covers more than the length of the
		// queue.
		if (ctx->pending >= RECDB_MAX_PENDING_WRITES) {
			CAMD_LOG(CLOG_ERROR, "RecordDB: %d writes pending, write dropped\n", ctx->pending);
			result = -1;
		} else {
			ctx->jobs.push_back(std::move(job));
			ctx->pending++;
			if (!ctx->drainer_active) {
				ctx->drainer_active = true;
				if (tpool_add_task(ctx->pool, recdb_write_task, ctx, 0) != 0) {
					CAMD_LOG(CLOG_ERROR, "recDB: Failed to create DB thread pool\n");
					ctx->drainer_active = false;
					// jobs_lock has been held since the push, so the last entry is still this
					// call's own.
					ctx->jobs.pop_back();
					if (--ctx->pending == 0)
						ctx->jobs_done.notify_all();
					result = -1;
				}
			}
		}
	}
	// The queued write holds no user count. The context outlives it because recdb_close lets the
	// pool finish before deleting anything.
	release();
	return result;
}

/* ---- queries ---- */

/* The tail that pages a query; its values are appended to values. */
std::string limit_clause(int32_t limit, int32_t offset, std::vector<sql_value> *values)
{
	// A 0 means not given. Limit 20 with offset 40 binds 20 and then 40 and yields rows 41 to 60;
	// the order of the values must follow the order of the placeholders.
	if (limit && offset) {
		values->push_back(int_value(limit));
		values->push_back(int_value(offset));
		return " LIMIT ? OFFSET ?";
	}
	if (offset) {
		values->push_back(int_value(offset));
		// SQLite takes an OFFSET only after a LIMIT, and a negative limit means no bound.
		return " LIMIT -1 OFFSET ?";
	}
	if (limit) {
		values->push_back(int_value(limit));
		return " LIMIT ?";
	}
	return "";
}

/* Conditions joined by AND with their values. */
struct filter {
	// Text and values grow together: the nth placeholder in where belongs to the nth entry of
	// values.
	std::string where;
	std::vector<sql_value> values;
	void add(const char *condition, sql_value v)
	{
		where += where.empty() ? " WHERE " : " AND ";
		where += condition;
		values.push_back(std::move(v));
	}
	void add(const char *condition, sql_value a, sql_value b)
	{
		// For a condition with two placeholders, such as BETWEEN; b must follow a directly to land
		// on the second one.
		add(condition, std::move(a));
		values.push_back(std::move(b));
	}
};

/* Runs select + filter + order with paging; the query stands on its first
 * row. None on failure (logged). */
recdb_query *run_rows_query(const char *select, const filter &f, const char *order, int32_t limit,
			    int32_t offset)
{
	recdb_context *ctx = acquire();
	if (!ctx)
		return nullptr;
	std::string base = std::string(select) + f.where;
	// Copied because paging values are appended for the page query, while the count below has no
	// paging and binds f.values alone.
	std::vector<sql_value> values = f.values;
	std::string sql = base + order + limit_clause(limit, offset, &values) + ";";
	std::lock_guard guard(ctx->lock);
	CAMD_LOG(CLOG_DEBUG, "SQL:%s\n", sql.c_str());
	sqlite3_stmt *stmt = nullptr;
	int32_t r = recdb_query_sql_without_lock(ctx->db, sql.c_str(), values, &stmt);
	if (r < 0) {
		CAMD_LOG(CLOG_ERROR, "LogDB: Query LogDB fail, SQL:%s\n", sql.c_str());
		release();
		return nullptr;
	}
	// The total stays -1 if counting fails. The last value marks a result without rows; otherwise
	// the first row is already loaded and must be read before recdb_query_next is called.
	auto *q = new (std::nothrow) recdb_query{stmt, -1, r == 0 ? 0 : 1};
	if (!q) {
		sqlite3_finalize(stmt);
		release();
		return nullptr;
	}
	// Counts the matches without order or paging: with 130 matching rows and a limit of 20 the
	// total is 130. It runs under the same hold of the lock, so no queued write falls between page
	// and total.
	std::string count_sql = "SELECT count(*) FROM (" + base + ");";
	sqlite3_stmt *count = nullptr;
	if (recdb_query_sql_without_lock(ctx->db, count_sql.c_str(), f.values, &count) == 0)
		q->total = static_cast<int32_t>(sqlite3_column_int64(count, 0));
	else
		CAMD_LOG(CLOG_ERROR, "recDB: Query recDB fail, SQL:%s\n", count_sql.c_str());
	sqlite3_finalize(count);
	return q; /* keeps its user count until recdb_query_free */
}

/* The time filter of the record queries. */
void add_record_time(filter *f, int64_t time1, int64_t time2)
{
	// A time of 0 or below leaves that end open. BETWEEN includes both ends and matches nothing
	// when time1 is the later one; times are not swapped here as they are for events.
	if (time1 > 0 && time2 > 0)
		f->add("f_rec_time BETWEEN ? AND ?", int_value(time1), int_value(time2));
	else if (time1 > 0)
		f->add("f_rec_time >= ?", int_value(time1));
	else if (time2 > 0)
		f->add("f_rec_time <= ?", int_value(time2));
}

/* MIN, MAX and count of one range statement. */
int32_t query_range(const char *sql, const std::vector<sql_value> &values, int64_t *earliest, int64_t *latest,
		    int64_t *count)
{
	recdb_context *ctx = acquire();
	if (!ctx)
		return -1;
	int32_t result = -1;
	{
		std::lock_guard guard(ctx->lock);
		sqlite3_stmt *stmt = nullptr;
		// An aggregate without grouping yields a row even for an empty table: MIN and MAX are NULL
		// and read as 0, the count is 0, and the call succeeds.
		if (recdb_query_sql_without_lock(ctx->db, sql, values, &stmt) == 0) {
			// Each output may be null, and on failure none is written.
			if (earliest)
				*earliest = sqlite3_column_int64(stmt, 0);
			if (latest)
				*latest = sqlite3_column_int64(stmt, 1);
			if (count)
				*count = sqlite3_column_int64(stmt, 2);
			result = 0;
		} else {
			CAMD_LOG(CLOG_ERROR, "recDB: Query recDB fail, SQL:%s\n", sql);
		}
		sqlite3_finalize(stmt);
	}
	release();
	return result;
}

} // namespace

/* ---- open / close ---- */

void recdb_set_mount_point(const char *mount_point)
{
	{
		std::lock_guard guard(g_lock);
		std::string next = mount_point ? mount_point : "";
		// Makes "/mnt/sd/" and "/mnt/sd" compare as equal, so naming the same card again does not
		// close its database; a lone "/" is kept.
		while (next.size() > 1 && next.back() == '/')
			next.pop_back();
		if (next == g_mount_point)
			return;
		g_mount_point = next;
	}
	// Called after g_lock is given back, because recdb_close takes it itself. The next operation
	// opens the database at the new place.
	recdb_close();
}

bool recdb_mounted()
{
	// Tells only that a mount point is set; whether the directory exists is checked when the
	// database is opened.
	std::lock_guard guard(g_lock);
	return !g_mount_point.empty();
}

int32_t recdb_init()
{
	// Opens the database ahead of its first use; operations would otherwise open it themselves
	// through acquire.
	std::lock_guard guard(g_lock);
	if (g_closing)
		return -1;
	return open_locked();
}

void recdb_close()
{
	std::unique_lock lk(g_lock);
	// A second caller waits for the close in progress and then finds either nothing to do or a
	// context opened since.
	g_users_gone.wait(lk, [] { return !g_closing; });
	if (!g_ctx)
		return;
	g_closing = true;
	// Waits for queries handed out as well, so a thread that calls this while holding an unfreed
	// query of its own would wait for ever.
	g_users_gone.wait(lk, [] { return g_users == 0; });
	recdb_context *ctx = g_ctx;
	g_ctx = nullptr;
	/* Others are refused meanwhile (closing) rather than kept waiting. */
	lk.unlock();
	/* The pool runs what is queued before its workers end. */
	tpool_destroy(ctx->pool, 1);
	{
		std::lock_guard guard(ctx->lock);
		// sqlite3_close refuses while statements are open; none is left, since each query was
		// finalized before its user count was given back.
		sqlite3_close(ctx->db);
		ctx->db = nullptr;
	}
	delete ctx;
	lk.lock();
	g_closing = false;
	// Closers waiting for the flag share this condition with those waiting for the user count, so
	// all are woken and test their own condition.
	g_users_gone.notify_all();
}

void recdb_wait_writes()
{
	recdb_context *ctx;
	{
		std::lock_guard guard(g_lock);
		// Does not go through acquire, which would open a database just to wait on an empty queue.
		if (!g_ctx || g_closing)
			return;
		ctx = g_ctx;
		g_users++;
	}
	{
		std::unique_lock lk(ctx->jobs_lock);
		// Writes queued during the wait count too, so it ends only when nothing at all is pending.
		ctx->jobs_done.wait(lk, [ctx] { return ctx->pending == 0; });
	}
	release();
}

/* ---- writes ---- */

int32_t recdb_recording_insert(int64_t start_time, const char *path, const char *file_name, int32_t type,
			       int32_t from, const char *event_name, const char *cond_name, const char *reserve1,
			       const char *reserve2)
{
	// The texts are copied into the job, so the caller's buffers are free after the call. A result
	// of 0 means queued; the row becomes visible to queries once the pool has run the write.
	std::unique_ptr<write_job> job(new (std::nothrow) write_job(std::in_place_type<recdb_record_row>));
	if (!job) {
		CAMD_LOG(CLOG_ERROR, "recDB-recording: Faield to alloc record_db_tb_info memory.\n");
		return -1;
	}
	auto &r = std::get<recdb_record_row>(*job);
	r.f_rec_time = start_time;
	copy_text(r.path, sizeof r.path, path);
	copy_text(r.file_name, sizeof r.file_name, file_name);
	r.type = type;
	r.from = from;
	copy_text(r.event_name, sizeof r.event_name, event_name);
	copy_text(r.cond_name, sizeof r.cond_name, cond_name);
	copy_text(r.reserve1, sizeof r.reserve1, reserve1);
	copy_text(r.reserve2, sizeof r.reserve2, reserve2);
	int32_t result = queue_write(std::move(job));
	if (result == 0)
		CAMD_LOG(CLOG_DEBUG, "TAVIK recDB POOL_OK \n");
	return result;
}

int32_t recdb_event_insert(int64_t time, const char *record_token, const char *track_token, int32_t state,
			   int32_t topic_id, int32_t from, const char *info)
{
	std::unique_ptr<write_job> job(new (std::nothrow) write_job(std::in_place_type<recdb_event_row>));
	if (!job)
		return -1;
	auto &e = std::get<recdb_event_row>(*job);
	e.time = time;
	// Null tokens are stored as empty texts, and long ones are cut to the field.
	copy_text(e.record_token, sizeof e.record_token, record_token);
	copy_text(e.track_token, sizeof e.track_token, track_token);
	e.state = state;
	e.topic_id = topic_id;
	e.from = from;
	copy_text(e.info, sizeof e.info, info);
	return queue_write(std::move(job));
}

int32_t recdb_remove_record(int64_t start_time, const char *path)
{
	// Goes through the same queue as the inserts, so a removal asked for after an insert also runs
	// after it. The path must equal the stored one for the recording's row to be found.
	std::unique_ptr<write_job> job(new (std::nothrow) write_job(std::in_place_type<removal>));
	if (!job)
		return -1;
	auto &d = std::get<removal>(*job);
	d.time = start_time;
	copy_text(d.path, sizeof d.path, path);
	return queue_write(std::move(job));
}

/* ---- queries ---- */

recdb_query *recdb_query_record(int32_t limit, int32_t offset)
{
	return run_rows_query(k_select_records, filter{}, " ORDER BY f_rec_time ASC", limit, offset);
}

recdb_query *recdb_query_event_by_sql_without_lock(void *unused, const char *record_token,
						   const char *track_token, int64_t time1, int64_t time2,
						   int32_t limit, int32_t offset, int32_t from, int32_t state)
{
	(void)unused;
	// Null or empty tokens add no condition. The lock is taken in run_rows_query, so nothing has
	// to be held here.
	filter f;
	if (record_token && *record_token)
		f.add("f_record_token=?", text_value(record_token));
	if (track_token && *track_token)
		f.add("f_tracktoken=?", text_value(track_token));
	if (from > 0)
		f.add("f_rec_from=?", int_value(from));
	// A state of 0 or below is no filter, so it returns rows of each state.
	if (state > 0)
		f.add("f_state=?", int_value(state));
	/* Rows of one second keep the order they were written in (backwards
	 * in reverse), so that pages read with an offset neither repeat nor
	 * skip a row. */
	const char *order = " ORDER BY f_time ASC,f_id ASC";
	const char *reverse = " ORDER BY f_time DESC,f_id DESC";
	if (time1 >= 1 && time2 >= 1) {
		// The order of the two times gives the direction: 100 and 200 read forwards, 200 and 100
		// cover the same span from the newest back. BETWEEN itself needs the smaller value first.
		f.add("f_time BETWEEN ? AND ?", int_value(std::min(time1, time2)), int_value(std::max(time1, time2)));
		if (time2 < time1)
			order = reverse;
	} else if (time2 < 1 && time1 > 0) {
		f.add("f_time >= ?", int_value(time1));
	} else if (time1 < 0 && time2 >= 0) {
		// A negative time1 asks for the rows up to time2, newest first.
		f.add("f_time <= ?", int_value(time2));
		order = reverse;
	}
	return run_rows_query(k_select_events, f, order, limit, offset);
}

recdb_query *recdb_query_record_by_time(int64_t time1, int64_t time2, int32_t limit, int32_t offset,
					int32_t mode)
{
	filter f;
	add_record_time(&f, time1, time2);
	// Other values of mode add no condition and give recordings of both kinds.
	if (mode == RECDB_FROM_EVENT || mode == RECDB_FROM_CONTINUOUS)
		f.add("f_rec_from=?", int_value(mode));
	return run_rows_query(k_select_records, f, " ORDER BY f_rec_time ASC", limit, offset);
}

recdb_query *recdb_query_record_by_reserve2(int64_t time1, int64_t time2, int32_t limit, int32_t offset,
					    const char *text)
{
	filter f;
	add_record_time(&f, time1, time2);
	// Without a text the time range alone selects the rows.
	if (text && *text)
		f.add("f_reserve2=?", text_value(text));
	return run_rows_query(k_select_records, f, " ORDER BY f_rec_time ASC", limit, offset);
}

int32_t recdb_query_recording_range(int64_t *earliest, int64_t *latest, int64_t *count, int32_t continuous_flag)
{
	// f_rec_from is compared with one of two kinds, so a range covers either continuous or event
	// recordings, not both together.
	return query_range("SELECT MIN(f_rec_time),MAX(f_rec_time),count(*) FROM tb_record WHERE f_rec_from=?;",
			   {int_value(continuous_flag ? RECDB_FROM_CONTINUOUS : RECDB_FROM_EVENT)}, earliest, latest,
			   count);
}

int32_t recdb_query_eventinformation_range(int64_t *earliest, int64_t *latest, int64_t *count)
{
	return query_range("SELECT MIN(f_time),MAX(f_time),count(*) FROM tb_event_log;", {}, earliest, latest, count);
}

int32_t recdb_query_next(recdb_query *q)
{
	if (!q || !q->stmt || q->empty_flag)
		return -1; /* stepping past the end would start the query over */
	int64_t deadline = common_get_monotonic_sec() + 90;
	for (;;) {
		// Runs without the context's lock and relies on the connection's own mutex. The query's
		// user count keeps the connection open meanwhile.
		int rc = sqlite3_step(q->stmt);
		if (rc == SQLITE_ROW)
			return 0;
		// The end of the rows and a failed step are treated alike: the flag makes this and the row
		// readers refuse from now on.
		if (!busy(rc)) {
			q->empty_flag = 1;
			return -1;
		}
		// The flag stays clear, so -2 differs from the end of the rows and a later call steps
		// again.
		if (common_get_monotonic_sec() > deadline)
			return -2;
		sleep_ms(10);
	}
}

int32_t recdb_get_record_row(recdb_query *q, recdb_record_row *row)
{
	if (!q || !q->stmt || q->empty_flag || !row)
		return -1;
	// Reads the row the query stands on without moving it, so the same row can be read twice;
	// recdb_query_next moves on.
	sqlite3_stmt *s = q->stmt;
	row->f_rec_time = sqlite3_column_int64(s, 0);
	copy_column(row->path, sizeof row->path, s, 1);
	copy_column(row->file_name, sizeof row->file_name, s, 2);
	row->type = sqlite3_column_int(s, 3);
	row->from = sqlite3_column_int(s, 4);
	copy_column(row->event_name, sizeof row->event_name, s, 5);
	copy_column(row->cond_name, sizeof row->cond_name, s, 6);
	copy_column(row->reserve1, sizeof row->reserve1, s, 7);
	copy_column(row->reserve2, sizeof row->reserve2, s, 8);
	return 0;
}

int32_t recdb_get_event_row(recdb_query *q, recdb_event_row *row)
{
	if (!q || !q->stmt || q->empty_flag || !row)
		return -1;
	// The indexes follow the column order of k_select_events.
	sqlite3_stmt *s = q->stmt;
	row->time = sqlite3_column_int64(s, 0);
	copy_column(row->record_token, sizeof row->record_token, s, 1);
	copy_column(row->track_token, sizeof row->track_token, s, 2);
	row->state = sqlite3_column_int(s, 3);
	row->topic_id = sqlite3_column_int(s, 4);
	row->from = sqlite3_column_int(s, 5);
	copy_column(row->info, sizeof row->info, s, 6);
	return 0;
}

int32_t recdb_query_get_count(recdb_query *q)
{
	// -1 stands for no query as well as for a count that failed; the rows themselves can still be
	// read in the second case.
	return q ? q->total : -1;
}

void recdb_query_free(recdb_query *q)
{
	if (!q)
		return;
	// The statement must be finalized before release, which may let recdb_close go on to close the
	// connection under it.
	sqlite3_finalize(q->stmt);
	delete q;
	release();
}

/* ---- maintenance ---- */

int32_t recdb_clear_all()
{
	recdb_context *ctx = acquire();
	if (!ctx)
		return -1;
	int32_t result;
	{
		// Writes still in the queue wait for this lock and run afterwards, so their rows appear in
		// the emptied tables.
		std::lock_guard guard(ctx->lock);
		recdb_exec_sql(ctx->db, "DELETE FROM tb_event_log;");
		recdb_exec_sql(ctx->db, k_vacuum);
		recdb_exec_sql(ctx->db, "DELETE FROM tb_record;");
		result = recdb_exec_sql(ctx->db, k_vacuum);
	}
	release();
	return result;
}

int32_t recdb_set_record_reserve2(int64_t start_time, const char *text)
{
	recdb_context *ctx = acquire();
	if (!ctx)
		return -1;
	{
		std::lock_guard guard(ctx->lock);
		// Runs at once instead of through the queue, so a row whose insert is still pending is not
		// reached unless recdb_wait_writes comes first. The second alone selects, so the card's
		// and the share's row of that time both get the text.
		recdb_exec_sql(ctx->db, "UPDATE tb_record SET f_reserve2=? WHERE f_rec_time=?;",
			       {text_value(text), int_value(start_time)});
	}
	release();
	return 0;
}
