/*
 * system_logdb.cpp - the system log database.
 *
 * Sections: execution helpers; creating a database file; init/close and
 * recovery; insertion with the bounded row count; queries; clear and copy.
 */
#include "component/core/system_logdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"

namespace {

// Entry i names type i + 1, so type 1 is "System" and type 10 is "SD Error". The 1..10 range
// checks and the loop in create_dbfile depend on this length; a new type has to be added to all of
// them.
const char *const k_type_names[10] = {
	"System",     "System Alarm",     "System Error",     "Connection", "Connection Alarm",
	"Connection Error", "Event Triggered", "SD Card", "SD Alarm",   "SD Error",
};

// Run in this order on each open, ahead of the table creation: SQLite fixes the encoding of a new
// database once its first table is made, so these cannot move below the CREATE statements.
const char *const k_settings[] = {
	"PRAGMA encoding=\"UTF-8\";", "PRAGMA journal_mode=MEMORY;", "PRAGMA temp_store=MEMORY;",
	"PRAGMA synchronous = FULL;", "PRAGMA page_size=2048;",      "PRAGMA cache_size=1024;",
};

const char k_create_ver[] =
	"CREATE TABLE IF NOT EXISTS log_ver_tb(log_ver_num INTEGER PRIMARY KEY NOT NULL,"
	"log_ver_comment CHAR(64));";
// AUTOINCREMENT gives a new row a higher number than any earlier one and does not reuse freed
// numbers, so order by log_tb_num is order of insertion. Queries and trimming rely on that and not
// on log_tb_date, which is whatever time the caller passed.
const char k_create_log[] =
	"CREATE TABLE IF NOT EXISTS log_tb(log_tb_num INTEGER PRIMARY KEY AUTOINCREMENT,"
	"log_tb_ip CHAR(256) NOT NULL,log_tb_username CHAR(64) NOT NULL,log_tb_date INTEGER NOT NULL,"
	"log_tb_type INT NOT NULL,log_tb_info CHAR(128) NOT NULL,sd_avi_link CHAR(32));";
const char k_create_type[] =
	"CREATE TABLE IF NOT EXISTS log_type_tb(type_id INTEGER PRIMARY KEY,type_info CHAR(256) NOT NULL);";
// The two %s take the WHERE clause and the ORDER BY. The LEFT JOIN keeps rows whose type has no
// stored name; their type_info is NULL and reads as "". sysdb_get_record reads columns 0 to 7 by
// position, so their order must not change.
const char k_select[] =
	"SELECT log_tb_num, log_tb_ip, log_tb_username, log_tb_date, log_tb.log_tb_type, "
	"log_type_tb.type_info, log_tb_info, sd_avi_link FROM log_tb LEFT JOIN log_type_tb ON "
	"log_tb.log_tb_type = log_type_tb.type_id %s %s";
const char k_insert[] =
	"INSERT INTO log_tb(log_tb_ip,log_tb_username,log_tb_date,log_tb_type,log_tb_info,sd_avi_link) "
	"VALUES(?,?,?,?,?,?);";

// The record handled last, compared field by field to drop an immediate repeat. Given A, A, B, A,
// the second A is dropped, but the last one is stored because B came between.
struct last_record {
	int64_t time = -1;
	int32_t type = 0;
	std::string ip, user, text, link;
};

struct sysdb_state {
	int32_t max_records = 0;
	// Paces trim_rows: raised by one per insertion and replaced by the real count when trim_rows
	// runs. It starts at 0 whatever the file already holds, so do not use it as the number of
	// rows.
	int32_t counter = 0;
	/* The share: an SQL condition picking its rows ("0" for none) and
	 * its row limit. */
	std::string share_condition = "0";
	// 0 means no share; share_condition is then "0", which matches no row.
	int32_t share_rows = 0;
	std::string path;
	sqlite3 *db = nullptr;
	std::mutex lock;
	sysdb_new_log_callback callback = nullptr;
	void *callback_user = nullptr;
	last_record last;
};

/* The module record; the pointer itself is guarded by g_open_lock so that
 * init/close never race with a user taking the state. */
sysdb_state *g_state = nullptr;
// Taken first, before the state's own lock; the opposite order could deadlock. It is not
// recursive, so a function holding it must not call another one that takes it.
std::mutex g_open_lock;

void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// SQLITE_CANTOPEN counts as passing too, so a file that cannot be opened for a moment is retried
// like a locked one.
bool busy(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_CANTOPEN; }

/* Runs one statement, retrying busy answers: 0 or -1. */
int32_t sysdb_exec_sql(sqlite3 *db, const char *sql)
{
	if (!db) {
		CAMD_LOG(CLOG_FATAL, "LogDB: Can't execute SQL, DB connection is empty!!\n");
		return -1;
	}
	int rc = SQLITE_OK;
	int attempt = 0;
	// The pauses grow from 1 ms to 100 ms and add up to 5050 ms, so a database that stays busy
	// costs the caller about five seconds before -1. An error that is not busy ends the loop at
	// once.
	for (; attempt < 100; attempt++) {
		rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
		if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE)
			return 0;
		if (!busy(rc))
			break;
		sleep_ms(attempt + 1);
	}
	CAMD_LOG(CLOG_ERROR, "LogDB: execute SQL fail, ret=%d , count=%d , SQL: %s\n", rc, attempt, sql);
	return -1;
}

/* Steps a statement, retrying busy answers for at most 90 s. */
int step_retry(sqlite3_stmt *stmt)
{
	// Monotonic time, so setting the camera's clock neither shortens nor stretches the wait.
	int64_t deadline = common_get_monotonic_sec() + 90;
	for (;;) {
		int rc = sqlite3_step(stmt);
		if (!busy(rc))
			return rc;
		if (common_get_monotonic_sec() > deadline)
			return rc;
		sqlite3_reset(stmt);
		sleep_ms(10);
	}
}

/* Prepares sql and steps to its first row: 0 row, 1 no rows, -1 failure, -2
 * busy for 90 s. *out gets the statement on 0 and 1. */
int32_t sysdb_query_sql_without_lock(sqlite3 *db, const char *sql, sqlite3_stmt **out)
{
	*out = nullptr;
	if (!db)
		return -1;
	sqlite3_stmt *stmt = nullptr;
	int rc;
	// The 90 s limit belongs to step_retry; this wait for the prepare has none of its own.
	// SQLITE_CANTOPEN is not waited for here and ends in -1.
	while ((rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr)) == SQLITE_BUSY || rc == SQLITE_LOCKED) {
		sqlite3_finalize(stmt);
		stmt = nullptr;
		sleep_ms(10);
	}
	if (rc != SQLITE_OK) {
		CAMD_LOG(CLOG_WARN, "LogDB: Query SQL fail, ret:%d, sql:%s\n", rc, sql);
		sqlite3_finalize(stmt);
		return -1;
	}
	rc = step_retry(stmt);
	if (rc == SQLITE_ROW) {
		*out = stmt;
		return 0;
	}
	if (rc == SQLITE_DONE) {
		*out = stmt;
		return 1;
	}
	CAMD_LOG(CLOG_WARN, "LogDB: Can't move to first record of query result, ret:%d, sql:%s\n", rc, sql);
	sqlite3_finalize(stmt);
	return busy(rc) ? -2 : -1;
}

/* One integer from a one-row query; -1 on failure or no row. */
int64_t query_int(sqlite3 *db, const char *sql, bool *ok)
{
	sqlite3_stmt *stmt = nullptr;
	*ok = false;
	// An empty result (1) counts as failure too, and its statement is still live and needs the
	// finalize. After a negative answer stmt is null, which sqlite3_finalize accepts.
	if (sysdb_query_sql_without_lock(db, sql, &stmt) != 0) {
		sqlite3_finalize(stmt);
		return -1;
	}
	int64_t v = sqlite3_column_int64(stmt, 0);
	sqlite3_finalize(stmt);
	*ok = true;
	return v;
}

void unlink_journal(const char *path)
{
	std::string journal = std::string(path) + "-journal";
	unlink(journal.c_str());
}

/* Creates an empty file at path that is ours: an old entry (maybe a planted
 * link) is removed first and the new one made exclusively, never following a
 * link. 0 or -1. */
int32_t create_private_file(const char *path)
{
	unlink(path);
	int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd < 0)
		return -1;
	close(fd);
	return 0;
}

// Opens or creates the database and brings it to the current layout: settings, version row,
// tables, type names. An existing file keeps its rows, as the tables are created only if missing;
// with exclusive_new, whatever stood at path is dropped first. The caller owns the returned
// handle; on nullptr it has already been closed.
sqlite3 *create_dbfile(const char *path, bool exclusive_new)
{
	unlink_journal(path);
	if (exclusive_new && create_private_file(path) != 0) {
		CAMD_LOG(CLOG_ERROR, "LogDB: Open DB file fail, ret: %d, file: %s\n", SQLITE_CANTOPEN, path);
		return nullptr;
	}
	sqlite3 *db = nullptr;
	int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
	if (exclusive_new)
		flags |= SQLITE_OPEN_NOFOLLOW;
	int rc = sqlite3_open_v2(path, &db, flags, nullptr);
	if (rc != SQLITE_OK) {
		CAMD_LOG(CLOG_ERROR, "LogDB: Open DB file fail, ret: %d, file: %s\n", rc, path);
		// SQLite usually hands out a handle even when the open fails, and it has to be closed all
		// the same.
		sqlite3_close(db);
		return nullptr;
	}
	for (const char *s : k_settings) {
		if (sysdb_exec_sql(db, s) != 0) {
			sqlite3_close(db);
			return nullptr;
		}
	}
	if (sysdb_exec_sql(db, k_create_ver) != 0) {
		CAMD_LOG(CLOG_ERROR, "LogDB: Create table or index fail, sql: %s\n", k_create_ver);
		sqlite3_close(db);
		return nullptr;
	}
	bool ok;
	int64_t ver = query_int(db, "SELECT log_ver_num FROM log_ver_tb LIMIT 1;", &ok);
	// A new file lands here, because its empty version table yields no row.
	if (!ok) {
		char sql[128];
		snprintf(sql, sizeof sql, "INSERT INTO log_ver_tb(log_ver_num,log_ver_comment) VALUES(%d,'');",
			 SYSDB_VERSION);
		sysdb_exec_sql(db, sql);
	} else if (ver <= 999) {
		// Only the version row is rewritten here; no table is altered. Numbers from 1000 up are
		// left as they are.
		CAMD_LOG(CLOG_INFO, "LogDB: Found previous DB verion (%d), current is %d, upgrading DB ....\n",
			 static_cast<int>(ver), SYSDB_VERSION);
		char sql[128];
		snprintf(sql, sizeof sql, "UPDATE log_ver_tb SET log_ver_num=%d,log_ver_comment='';", SYSDB_VERSION);
		sysdb_exec_sql(db, sql);
	}
	for (const char *s : {k_create_log, k_create_type}) {
		if (sysdb_exec_sql(db, s) != 0) {
			CAMD_LOG(CLOG_ERROR, "LogDB: Create table or index fail, sql: %s\n", s);
			sqlite3_close(db);
			return nullptr;
		}
	}
	// Brings the stored names in line with k_type_names: a missing row (r is 1) is inserted, a
	// differing one updated, and a failed lookup skipped until the next open. The names enter the
	// SQL unescaped, so an entry must not contain a single quote.
	for (int i = 0; i < 10; i++) {
		char sql[160];
		snprintf(sql, sizeof sql, "SELECT type_info FROM log_type_tb WHERE type_id=%d;", i + 1);
		sqlite3_stmt *stmt = nullptr;
		int r = sysdb_query_sql_without_lock(db, sql, &stmt);
		std::string stored;
		if (r == 0) {
			const unsigned char *t = sqlite3_column_text(stmt, 0);
			stored = t ? reinterpret_cast<const char *>(t) : "";
		}
		sqlite3_finalize(stmt);
		if (r == 1)
			snprintf(sql, sizeof sql, "INSERT INTO log_type_tb(type_id,type_info) VALUES(%d,'%s');", i + 1,
				 k_type_names[i]);
		else if (r == 0 && stored != k_type_names[i])
			snprintf(sql, sizeof sql, "UPDATE log_type_tb SET type_info='%s' WHERE type_id=%d;",
				 k_type_names[i], i + 1);
		else
			continue;
		sysdb_exec_sql(db, sql);
	}
	return db;
}

/* Paging clause of a query. */
std::string paging(int32_t limit, int32_t offset)
{
	char buf[64];
	sysdb_paging_text(limit, offset, buf, sizeof buf);
	return buf;
}

// Runs the filter, newest row first, and returns with the first row already current. condition
// goes into the SQL as it stands, so callers build it from numbers and fixed text. The caller owns
// the result and releases it with sysdb_free_query_result; nullptr means the log is closed, the
// query failed or memory ran out.
sysdb_query_result *run_query(const std::string &condition, int32_t limit, int32_t offset)
{
	std::lock_guard open(g_open_lock);
	sysdb_state *st = g_state;
	if (!st)
		return nullptr;
	std::lock_guard guard(st->lock);
	char base[1024];
	snprintf(base, sizeof base, k_select, condition.c_str(), "ORDER BY log_tb.log_tb_num DESC");
	std::string sql = std::string(base) + paging(limit, offset);
	sqlite3_stmt *stmt = nullptr;
	int r = sysdb_query_sql_without_lock(st->db, sql.c_str(), &stmt);
	if (r < 0) {
		CAMD_LOG(CLOG_ERROR, "LogDB: Query LogDB fail, SQL:%s\n", sql.c_str());
		return nullptr;
	}
	// total_count is -1 until counted; first_step is 0 when a row is waiting and 1 when nothing
	// matched.
	auto *res = new (std::nothrow) sysdb_query_result{stmt, -1, r == 0 ? 0 : 1};
	if (!res) {
		sqlite3_finalize(stmt);
		return nullptr;
	}
	// Counts without the paging clause: 45 matches read with a limit of 20 give a total of 45. If
	// the count fails, the rows are still returned, with a total of -1.
	std::string count_sql = "SELECT count(*) as rcount FROM ( " + std::string(base) + " )";
	bool ok;
	int64_t n = query_int(st->db, count_sql.c_str(), &ok);
	if (!ok)
		CAMD_LOG(CLOG_ERROR, "LogDB: Query LogDB fail, SQL:%s\n", count_sql.c_str());
	res->total_count = ok ? static_cast<int32_t>(n) : -1;
	return res;
}

// Turns SQL NULL into "". The pointer belongs to the statement and ends with its next step, reset
// or finalize, so copy the text if it must live longer.
const char *col_text(sqlite3_stmt *stmt, int col)
{
	const unsigned char *t = sqlite3_column_text(stmt, col);
	return t ? reinterpret_cast<const char *>(t) : "";
}

/* Deletes the n oldest rows that meet condition: 0 or -1. */
int32_t delete_oldest(sqlite3 *db, const std::string &condition, int64_t n)
{
	const std::string sql = "DELETE FROM log_tb WHERE log_tb_num IN (SELECT log_tb_num FROM log_tb WHERE " +
				condition + " ORDER BY log_tb_num ASC LIMIT " + std::to_string(n) + ");";
	if (sysdb_exec_sql(db, sql.c_str()) == 0)
		return 0;
	CAMD_LOG(CLOG_WARN, "LogDB: Delete Log fail, count:%lld, ret:%d, SQL:%s\n", static_cast<long long>(n), -1,
		 sql.c_str());
	return -1;
}

/* Keeps the share's rows within its limit (the oldest of them go) and the
 * other rows within the rest of the log, so that neither kind can push the
 * other out. Each kind is let run over its limit a little before a trim
 * (300 rows for the others, a tenth of the share for the share), so trims
 * and the VACUUM after them stay rare. Mutex held. */
void trim_rows(sysdb_state *st)
{
	sqlite3_stmt *stmt = nullptr;
	// The condition is 1 or 0 for each row, so its sum is the number of share rows. On an empty
	// table sum gives NULL, which coalesce turns into 0.
	std::string sql = "SELECT count(*), coalesce(sum(" + st->share_condition + "), 0) FROM log_tb;";
	if (sysdb_query_sql_without_lock(st->db, sql.c_str(), &stmt) != 0) {
		sqlite3_finalize(stmt);
		st->counter = 0;
		return;
	}
	const int64_t total = sqlite3_column_int64(stmt, 0);
	const int64_t shared = sqlite3_column_int64(stmt, 1);
	sqlite3_finalize(stmt);
	st->counter = static_cast<int32_t>(total);
	// With a share of 100 rows the trim starts at 100 + 10 + 1 = 111 and deletes the 11 oldest,
	// back to 100. It comes before the max_records test, so a share is held to its limit even in
	// an otherwise unlimited log.
	if (st->share_rows > 0 && shared >= st->share_rows + st->share_rows / 10 + 1)
		delete_oldest(st->db, st->share_condition, shared - st->share_rows);
	if (st->max_records == 0)
		return;
	// With max_records 1000 and a share of 100 the others get 900; at 1200 of them the 300 oldest
	// go. A share as large as the whole log still leaves the others a budget of 1.
	const int64_t budget = st->max_records > st->share_rows ? st->max_records - st->share_rows : 1;
	const int64_t others = total - shared;
	if (others < budget + 300)
		return;
	// The condition is either "0" or wrapped in parentheses, so NOT negates all of it. Its columns
	// are NOT NULL, so each row is either a share row or one of the others.
	if (delete_oldest(st->db, "NOT " + st->share_condition, others - budget) == 0 &&
	    sysdb_exec_sql(st->db, "VACUUM;") != 0)
		CAMD_LOG(CLOG_WARN, "LogDB: Vacuum LogDB fail!! Record count:%lld\n", static_cast<long long>(total));
}

} // namespace

/* ---- creating ---- */

sqlite3 *sysdb_create_dbfile(const char *path)
{
	if (!path)
		return nullptr;
	return create_dbfile(path, false);
}

/* ---- init / close ---- */

int32_t sysdb_init_with_paths(int32_t max_records, const char *db_path, const char *dump_path)
{
	std::lock_guard open(g_open_lock);
	// A second init while the log is open succeeds and ignores its arguments; close first to
	// change the limit or the path.
	if (g_state)
		return 0;
	sqlite3 *db = create_dbfile(db_path, false);
	if (!db) {
		CAMD_LOG(CLOG_WARN, "LogDB: Create DB file fail, remove DB file and recreate again , exist:%d, file:%s\n",
			 common_is_file_exist(db_path) ? 1 : 0, db_path);
		unlink(db_path);
		db = create_dbfile(db_path, false);
		if (!db) {
			CAMD_LOG(CLOG_ERROR, "LogDB: Recreate DB file fail, file:%s\n", db_path);
			return -1;
		}
	}
	bool healthy = false;
	sqlite3_stmt *stmt = nullptr;
	// quick_check(1) answers with one row, "ok" or the first problem found. A check that cannot
	// run leaves healthy false and so leads to the rebuild as well.
	if (sysdb_query_sql_without_lock(db, "PRAGMA quick_check(1);", &stmt) == 0) {
		const char *answer = col_text(stmt, 0);
		healthy = strcasecmp(answer, "ok") == 0;
		if (!healthy)
			CAMD_LOG(CLOG_ERROR, "LogDB: DB fail is damaged,%s\n", answer);
	}
	sqlite3_finalize(stmt);
	if (!healthy) {
		// If the dump file cannot be made, the handle already open stays in use.
		sqlite3 *dump = create_dbfile(dump_path, true);
		if (!dump) {
			CAMD_LOG(CLOG_ERROR, "LogDB: rebuild DB file fail!!!\n");
		} else {
			int32_t r = sysdb_dump_to_dest_db(db, dump);
			// Both handles are closed before the files are renamed or removed. The create_dbfile
			// below then opens whatever is left at db_path: the rebuilt copy, or a new empty log
			// when the dump or the rename failed.
			sqlite3_close(db);
			sqlite3_close(dump);
			db = nullptr;
			if (r != 0) {
				CAMD_LOG(CLOG_ERROR, "LogDB: Dump DB file fail!!!\n");
				unlink(dump_path);
				unlink(db_path);
			} else if (rename(dump_path, db_path) == 0) {
				CAMD_LOG(CLOG_INFO, "LogDB: dump DB to %s and recover to %s success!!\n", dump_path, db_path);
			} else {
				unlink(dump_path);
				unlink(db_path);
			}
			db = create_dbfile(db_path, false);
			if (!db) {
				CAMD_LOG(CLOG_ERROR, "LogDB: Recreate DB file fail, file:%s\n", db_path);
				return -1;
			}
		}
	}
	sysdb_state *st;
	while (!(st = new (std::nothrow) sysdb_state))
		sleep_ms(10);
	st->max_records = max_records;
	st->path = db_path;
	st->db = db;
	// Published last, when the database is ready: from here on the other functions can use it.
	g_state = st;
	if (!healthy) {
		// The insertion takes g_open_lock itself and would deadlock if it were still held. It is
		// locked again afterwards because the guard's destructor unlocks it on return.
		g_open_lock.unlock();
		sysdb_insert_log_with_time(time(nullptr), SYSDB_TYPE_SYSTEM_ERROR, "", "", "LogDB damaged Recovered", "");
		g_open_lock.lock();
	}
	return 0;
}

int32_t sysdb_init(int32_t max_records)
{
	return sysdb_init_with_paths(max_records, SYSDB_FILE, SYSDB_DUMP_FILE);
}

void sysdb_close()
{
	std::lock_guard open(g_open_lock);
	sysdb_state *st = g_state;
	if (!st)
		return;
	// Cleared under g_open_lock, which the other functions hold while they use the state, so none
	// is inside it when it is deleted.
	g_state = nullptr;
	{
		std::lock_guard guard(st->lock);
		sqlite3_close(st->db);
		st->db = nullptr;
	}
	delete st;
}

int32_t sysdb_is_open()
{
	std::lock_guard open(g_open_lock);
	return g_state ? 1 : 0;
}

/* ---- writing ---- */

int32_t sysdb_insert_log_with_time(int64_t time, int32_t type, const char *ip, const char *user,
				   const char *text, const char *link)
{
	if (!text || type < 1 || type > 10)
		return -1;
	// ip and user are NOT NULL columns, and the comparison with the last record needs real
	// strings, so null becomes "".
	ip = ip ? ip : "";
	user = user ? user : "";
	link = link ? link : "";
	std::unique_lock open(g_open_lock);
	sysdb_state *st = g_state;
	if (!st || !st->db)
		return -1;
	sysdb_new_log_callback callback;
	void *callback_user;
	int32_t result = -1;
	{
		/* The repeat check and the update of the last record happen under the
		 * same lock as the insertion, so two pool threads never both insert
		 * (or both drop) one record. */
		std::lock_guard guard(st->lock);
		last_record &l = st->last;
		// A repeat reports success but adds no row and calls no callback.
		if (l.time == time && l.type == type && l.ip == ip && l.user == user && l.text == text &&
		    l.link == link)
			return 0;
		sqlite3_stmt *stmt = nullptr;
		int rc = SQLITE_ERROR;
		// Each attempt prepares and binds afresh, since the statement is finalized whatever the
		// outcome. The pauses grow as in sysdb_exec_sql, about five seconds in all.
		for (int attempt = 0; attempt < 100; attempt++) {
			rc = sqlite3_prepare_v2(st->db, k_insert, -1, &stmt, nullptr);
			if (rc == SQLITE_OK) {
				sqlite3_bind_text(stmt, 1, ip, -1, SQLITE_TRANSIENT);
				sqlite3_bind_text(stmt, 2, user, -1, SQLITE_TRANSIENT);
				sqlite3_bind_int64(stmt, 3, time);
				sqlite3_bind_int(stmt, 4, type);
				sqlite3_bind_text(stmt, 5, text, -1, SQLITE_TRANSIENT);
				sqlite3_bind_text(stmt, 6, link, -1, SQLITE_TRANSIENT);
				rc = sqlite3_step(stmt);
			}
			sqlite3_finalize(stmt);
			stmt = nullptr;
			if (!busy(rc))
				break;
			sleep_ms(attempt + 1);
		}
		if (rc == SQLITE_DONE || rc == SQLITE_OK || rc == SQLITE_ROW)
			result = 0;
		else
			CAMD_LOG(CLOG_ERROR, "LogDB: execute SQL fail, ret=%d , count=%d , SQL: %s\n", rc, 1, k_insert);
		// Limits are looked at on multiples of 5 only, so the count over the table does not run
		// for each record.
		st->counter++;
		if (result == 0 && st->counter % 5 == 0 && (st->max_records != 0 || st->share_rows != 0))
			trim_rows(st);
		l.time = time;
		l.type = type;
		l.ip = ip;
		l.user = user;
		l.text = text;
		l.link = link;
		callback = st->callback;
		callback_user = st->callback_user;
	}
	// Both locks are released before the callback runs, so the callback may itself use the log
	// without deadlocking.
	open.unlock();
	if (callback) {
		sysdb_new_log rec{time, type, text};
		callback(callback_user, &rec);
	}
	return result;
}

void sysdb_set_new_log_callback(void *user, sysdb_new_log_callback callback)
{
	std::lock_guard open(g_open_lock);
	if (!g_state)
		return;
	std::lock_guard guard(g_state->lock);
	g_state->callback = callback;
	g_state->callback_user = user;
}

int32_t sysdb_set_share(int32_t type, const char *pattern, int32_t max_rows)
{
	if (type < 1 || type > 10 || !pattern || max_rows < 0)
		return -1;
	std::lock_guard open(g_open_lock);
	if (!g_state)
		return -1;
	// %q doubles single quotes, so a pattern containing one stays inside its literal; % and _ keep
	// their LIKE meaning. Type 2 with "Motion%" gives (log_tb_type=2 AND log_tb_info LIKE
	// 'Motion%').
	char *condition = sqlite3_mprintf("(log_tb_type=%d AND log_tb_info LIKE '%q')", type, pattern);
	if (!condition)
		return -1;
	std::lock_guard guard(g_state->lock);
	// max_rows 0 switches the share off. Nothing is deleted here; a new limit takes effect at the
	// next trim. The share lives in the state, so it has to be set again after a close and init.
	g_state->share_condition = max_rows > 0 ? condition : "0";
	g_state->share_rows = max_rows;
	sqlite3_free(condition);
	return 0;
}

int32_t sysdb_clear_all_log()
{
	std::lock_guard open(g_open_lock);
	if (!g_state)
		return -1;
	std::lock_guard guard(g_state->lock);
	if (sysdb_exec_sql(g_state->db, "DELETE FROM log_tb") != 0)
		return -1;
	// DELETE alone keeps the file at its size; VACUUM gives the space back. If it fails the answer
	// is -1 although the rows are gone. Numbering goes on from the old highest log_tb_num.
	return sysdb_exec_sql(g_state->db, "VACUUM;");
}

int32_t sysdb_copy_db_file(const char *dest)
{
	std::lock_guard open(g_open_lock);
	if (!g_state || !dest)
		return -1;
	// Held during the whole copy, so no insertion changes the file halfway through.
	std::lock_guard guard(g_state->lock);
	return common_copy_file(g_state->path.c_str(), dest) == 0 ? 0 : -1;
}

int32_t sysdb_dump_to_dest_db(sqlite3 *source, sqlite3 *dest)
{
	if (!source || !dest)
		return -1;
	sqlite3_stmt *rows = nullptr;
	// The '' fills the place of the type name, so text and link keep positions 6 and 7 as in
	// k_select. Row numbers are not carried over: the destination assigns its own, in the same
	// ascending order.
	int r = sysdb_query_sql_without_lock(source,
		"SELECT log_tb_num, log_tb_ip, log_tb_username, log_tb_date, log_tb_type, '', log_tb_info, "
		"sd_avi_link FROM log_tb ORDER BY log_tb_num ASC", &rows);
	if (r < 0) {
		CAMD_LOG(CLOG_WARN, "LogDB: dump DB fail fail, source DB is empty\n");
		return -1;
	}
	CAMD_LOG(CLOG_WARN, "LogDB: dump DB to another file ...\n");
	sqlite3_stmt *ins = nullptr;
	if (sqlite3_prepare_v2(dest, k_insert, -1, &ins, nullptr) != SQLITE_OK) {
		sqlite3_finalize(rows);
		return -1;
	}
	unsigned i = 0;
	int32_t result = 0;
	int rc = r == 0 ? SQLITE_ROW : SQLITE_DONE;
	while (rc == SQLITE_ROW) {
		// Rows are committed by the thousand, because a commit per row would mean a disk sync per
		// row. 2500 rows give commits at 1000 and 2000 and a last one, after the loop, for the
		// remaining 500.
		if (i % 1000 == 0) {
			if (i)
				sysdb_exec_sql(dest, "COMMIT");
			sysdb_exec_sql(dest, "BEGIN");
		}
		// A statement that has been stepped must be reset before SQLite accepts new bindings.
		sqlite3_reset(ins);
		sqlite3_bind_text(ins, 1, col_text(rows, 1), -1, SQLITE_TRANSIENT);
		sqlite3_bind_text(ins, 2, col_text(rows, 2), -1, SQLITE_TRANSIENT);
		sqlite3_bind_int64(ins, 3, sqlite3_column_int64(rows, 3));
		sqlite3_bind_int(ins, 4, sqlite3_column_int(rows, 4));
		sqlite3_bind_text(ins, 5, col_text(rows, 6), -1, SQLITE_TRANSIENT);
		sqlite3_bind_text(ins, 6, col_text(rows, 7), -1, SQLITE_TRANSIENT);
		if (sqlite3_step(ins) != SQLITE_DONE) {
			result = -1;
			break;
		}
		i++;
		if (i % 1000 == 0)
			CAMD_LOG(CLOG_WARN, "LogDB: dump DB, dump %u records\n", i);
		rc = step_retry(rows);
	}
	/* A damaged table ends the walk with an error: what was read is kept. */
	if (i)
		sysdb_exec_sql(dest, "COMMIT");
	sqlite3_finalize(ins);
	sqlite3_finalize(rows);
	if (result != 0)
		return -1;
	CAMD_LOG(CLOG_WARN, "LogDB: dump DB success, total %u record(s)\n", i);
	return 0;
}

/* ---- queries ---- */

const char *sysdb_paging_text(int32_t limit, int32_t offset, char *buffer, int32_t size)
{
	// 0 means no limit or no offset. SQLite allows OFFSET only after a LIMIT, hence LIMIT -1 for
	// "no limit": (20, 40) gives " LIMIT 20 OFFSET 40" and (0, 40) gives " LIMIT -1 OFFSET 40".
	auto lim = static_cast<unsigned>(limit), off = static_cast<unsigned>(offset);
	if (limit && offset)
		snprintf(buffer, size, " LIMIT %u OFFSET %u", lim, off);
	else if (offset)
		snprintf(buffer, size, " LIMIT -1 OFFSET %u", off);
	else if (limit)
		snprintf(buffer, size, " LIMIT %u", lim);
	else if (size > 0)
		buffer[0] = 0;
	return buffer;
}

sysdb_query_result *sysdb_query_all_log(int32_t limit, int32_t offset)
{
	return run_query("", limit, offset);
}

sysdb_query_result *sysdb_query_log_by_type(int32_t type, int32_t limit, int32_t offset)
{
	if (type < 1 || type > 10)
		return nullptr;
	return run_query("WHERE log_tb.log_tb_type=" + std::to_string(type), limit, offset);
}

sysdb_query_result *sysdb_query_log_by_condition(int32_t type, int64_t from, int64_t to, int32_t limit,
						 int32_t offset)
{
	if (type > 10)
		return nullptr;
	// A type of 0 or less means all types, and a time of 0 or less leaves that end open. Both ends
	// are inclusive: type 2 from 100 to 200 gives "WHERE log_tb.log_tb_type=2 AND
	// log_tb.log_tb_date BETWEEN 100 AND 200".
	char t[64] = "", d[128] = "", cond[256] = "";
	if (type > 0)
		snprintf(t, sizeof t, "log_tb.log_tb_type=%d", type);
	auto f = static_cast<unsigned long>(from), e = static_cast<unsigned long>(to);
	if (from > 0 && to > 0)
		snprintf(d, sizeof d, "log_tb.log_tb_date BETWEEN %lu AND %lu", f, e);
	else if (from > 0)
		snprintf(d, sizeof d, "log_tb.log_tb_date >= %lu", f);
	else if (to > 0)
		snprintf(d, sizeof d, "log_tb.log_tb_date <= %lu", e);
	if (*t && *d)
		snprintf(cond, sizeof cond, "WHERE %s AND %s", t, d);
	else if (*t || *d)
		snprintf(cond, sizeof cond, "WHERE %s", *t ? t : d);
	return run_query(cond, limit, offset);
}

// The query already stands on its first row, so read that with sysdb_get_record before calling
// this; calling it first skips a row. -1 means the end as well as an error, -2 that the database
// stayed busy.
int32_t sysdb_query_next_record(sysdb_query_result *result)
{
	if (!result || !result->stmt || result->first_step != 0)
		return -1;
	int rc = step_retry(result->stmt);
	if (rc == SQLITE_ROW)
		return 0;
	return busy(rc) ? -2 : -1;
}

int32_t sysdb_get_record(sysdb_query_result *result, sysdb_log_record *record)
{
	if (!result || !record || !result->stmt || result->first_step != 0)
		return -1;
	sqlite3_stmt *s = result->stmt;
	record->number = sqlite3_column_int64(s, 0);
	record->ip = col_text(s, 1);
	record->user = col_text(s, 2);
	record->date = sqlite3_column_int64(s, 3);
	record->type = sqlite3_column_int(s, 4);
	record->type_name = col_text(s, 5);
	record->text = col_text(s, 6);
	record->link = col_text(s, 7);
	return 0;
}

int32_t sysdb_get_query_total_count(sysdb_query_result *result)
{
	return result ? result->total_count : -1;
}

void sysdb_free_query_result(sysdb_query_result *result)
{
	if (!result)
		return;
	// The statement goes first, as the result holds the only pointer to it.
	sqlite3_finalize(result->stmt);
	delete result;
}
