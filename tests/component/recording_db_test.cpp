// The recording index on a temporary folder standing for the SD card:
// schema (read by sqlite3), bound texts, the two-target key, recovery of a
// damaged file, no card, query filters and paging, ranges, removal, closing
// while queries are out, and kill -9 during writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common_functions/common_log.h"
#include "component/recording_db/recording_db.h"
#include "tests/lib/test_shell.h"

namespace {

// Any lstat failure counts as absent, and a dangling link counts as present because lstat does not
// follow it.
bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

// Each test works on a fresh folder, but the mount point is one setting for the whole process.
// SetUp only sets the path; the index file appears on the first call that needs it. Writes are
// queued, so a test calls recdb_wait_writes before it reads back, and mostly recdb_close before
// the sqlite3 program looks at the file.
class RecdbTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		/* tmpfs: the synchronous writes cost nothing there, and a killed
		 * process leaves the same file behind as on a card */
		char tmpl[] = "/dev/shm/recdb_test.XXXXXX";
		// mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array and not
		// a pointer to a literal.
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		card = tmpl;
		db = card + "/" RECDB_FILE_NAME;
		recdb_set_mount_point(card.c_str());
	}
	void TearDown() override
	{
		// The mount point is taken away before the folder is deleted, so nothing can open an index
		// on a path that is going away.
		recdb_set_mount_point(nullptr);
		test_shell("rm -rf '" + card + "'");
	}

	/* One value of the first row of sql, read by the sqlite3 program. */
	std::string cli(const std::string &sql)
	{
		std::string out;
		// The statement sits inside double quotes in the shell, so sql must not contain double
		// quotes, dollar signs or backticks. Errors are merged into the output, so a failing
		// statement shows up in the comparison instead of as a silent blank.
		test_shell("sqlite3 '" + db + "' \"" + sql + "\" 2>&1", &out);
		while (!out.empty() && out.back() == '\n')
			out.pop_back();
		return out;
	}

	// A result of 0 does not prove that the row was stored: a row refused for its duplicate key
	// also returns 0 here. The function returns void because the ASSERT macros can only leave a
	// void function.
	void insert(int64_t t, const std::string &path, int32_t from = RECDB_FROM_CONTINUOUS, const char *event = "")
	{
		// The name is what follows the last slash; without a slash, npos + 1 wraps to 0 and the
		// whole path is used.
		std::string name = path.substr(path.rfind('/') + 1);
		ASSERT_EQ(recdb_recording_insert(t, path.c_str(), name.c_str(), 1, from, event, "", nullptr, nullptr), 0);
	}

	/* Every row of a query, then freed. */
	static std::vector<recdb_record_row> records(recdb_query *q)
	{
		std::vector<recdb_record_row> rows;
		// A failed query also gives an empty list, so a size of 0 alone does not tell "no rows"
		// from "no query".
		if (!q)
			return rows;
		recdb_record_row row;
		// A new query already stands on its first row. It is read before the first step, otherwise
		// that row would be skipped.
		if (recdb_get_record_row(q, &row) == 0) {
			rows.push_back(row);
			while (recdb_query_next(q) == 0 && recdb_get_record_row(q, &row) == 0)
				rows.push_back(row);
		}
		// The query is used up here; the caller must not touch q afterwards.
		recdb_query_free(q);
		return rows;
	}
	static std::vector<int64_t> event_times(recdb_query *q, int32_t *total = nullptr)
	{
		std::vector<int64_t> times;
		if (!q)
			return times;
		// The count has to be taken while the query is still alive, since it is freed below. With
		// a null query, total keeps the caller's value.
		if (total)
			*total = recdb_query_get_count(q);
		recdb_event_row row;
		if (recdb_get_event_row(q, &row) == 0) {
			times.push_back(row.time);
			while (recdb_query_next(q) == 0 && recdb_get_event_row(q, &row) == 0)
				times.push_back(row.time);
		}
		recdb_query_free(q);
		return times;
	}

	std::string card, db;
};

TEST_F(RecdbTest, SchemaAsTheSqliteProgramSeesIt)
{
	EXPECT_FALSE(exists(db));
	// 1700000000 is 2023-11-14 22:13:20 UTC, the moment spelled out in the path.
	insert(1700000000, card + "/video/20231114/22/20231114221320.mp4");
	recdb_wait_writes();
	EXPECT_TRUE(exists(db));
	recdb_close();
	std::string schema;
	ASSERT_EQ(test_shell("sqlite3 '" + db + "' .schema", &schema), 0);
	// SQLite keeps the text of a CREATE statement as it was given, so spacing and column order
	// count here. A substring search is used because .schema also prints the table SQLite adds for
	// AUTOINCREMENT.
	for (const char *table : {
		     "CREATE TABLE tb_rc_op_log(f_id INTEGER PRIMARY KEY AUTOINCREMENT,f_time datetime NOT NULL,"
		     "f_ip char(128),f_user char(128),f_op INTEGER NOT NULL,f_info char(256),f_reserve1 char(128),"
		     "f_reserve2 char(128));",
		     "CREATE TABLE tb_record(f_rec_time datetime NOT NULL,f_rec_path char(256) NOT NULL,"
		     "f_rec_filename char(128) NOT NULL,f_rec_type INTEGER,f_rec_from INTEGER,f_eventname char(128),"
		     "f_condname char(128),f_reserve1 char(128),f_reserve2 char(128),PRIMARY KEY(f_rec_time,f_rec_path));",
		     "CREATE TABLE tb_event_log(f_id INTEGER PRIMARY KEY AUTOINCREMENT,f_time datetime NOT NULL,"
		     "f_record_token char(128) NOT NULL,f_tracktoken char(128),f_state INTEGER,f_topic_id INTEGER NOT NULL,"
		     "f_rec_from INTEGER,f_info char(2048),f_reserve1 char(128),f_reserve2 char(128));",
	     })
		EXPECT_NE(schema.find(table), std::string::npos) << table << "\nin\n" << schema;
	// WAL mode is recorded in the file and would be seen by this separate connection; "delete"
	// shows the index does not use it.
	EXPECT_EQ(cli("PRAGMA journal_mode;"), "delete");
	// sqlite3 separates columns with a bar; the last two are type 1 and RECDB_FROM_CONTINUOUS,
	// which is 2.
	EXPECT_EQ(cli("SELECT f_rec_time,f_rec_filename,f_rec_type,f_rec_from FROM tb_record;"),
		  "1700000000|20231114221320.mp4|1|2");
}

TEST_F(RecdbTest, TextsRoundTripAndCutToTheirFields)
{
	// Both kinds of quotes, a semicolon and a comment mark: pasted into a statement instead of
	// bound, this text would end the literal early.
	const std::string tricky = "it's \"front door\"; DROP TABLE tb_record; --";
	const std::string utf8 = "門口"; /* two 3-byte characters */
	std::string long_name(200, 'e');
	std::string cut_utf8 = std::string(124, 'x') + utf8; /* 130 bytes: cut to 124 + one character */
	ASSERT_EQ(recdb_recording_insert(100, "/m/a.mp4", "a.mp4", 1, 1, tricky.c_str(), utf8.c_str(), "r1", "r2"), 0);
	ASSERT_EQ(recdb_recording_insert(101, "/m/b.mp4", "b.mp4", 1, 1, long_name.c_str(), cut_utf8.c_str(), nullptr,
					 nullptr),
		  0);
	ASSERT_EQ(recdb_event_insert(100, tricky.c_str(), "track'1", 1, 7, 1, tricky.c_str()), 0);
	recdb_wait_writes();
	auto rows = records(recdb_query_record(0, 0));
	ASSERT_EQ(rows.size(), 2u);
	EXPECT_EQ(rows[0].event_name, tricky);
	EXPECT_EQ(rows[0].cond_name, utf8);
	EXPECT_STREQ(rows[0].reserve1, "r1");
	EXPECT_STREQ(rows[0].reserve2, "r2");
	EXPECT_EQ(rows[1].event_name, std::string(127, 'e'));
	// 124 + 3 = 127 bytes just reaches the limit seen on the line above; the second character
	// would end at byte 130 and is dropped whole.
	EXPECT_EQ(rows[1].cond_name, std::string(124, 'x') + "門"); /* whole characters only */
	EXPECT_STREQ(rows[1].reserve1, "");
	// The same text now serves as a filter, so binding is checked in the WHERE clause as well as
	// in the insert.
	recdb_query *q = recdb_query_event_by_sql_without_lock(nullptr, tricky.c_str(), "track'1", 0, 0, 0, 0, 0, 0);
	ASSERT_NE(q, nullptr);
	recdb_event_row e;
	ASSERT_EQ(recdb_get_event_row(q, &e), 0);
	EXPECT_EQ(e.record_token, tricky);
	EXPECT_EQ(e.info, tricky);
	EXPECT_EQ(e.state, 1);
	EXPECT_EQ(e.topic_id, 7);
	recdb_query_free(q);
	recdb_close();
	EXPECT_EQ(cli("SELECT f_eventname FROM tb_record WHERE f_rec_time=100;"), tricky);
	// Two rows left also means that the DROP TABLE inside the text stayed plain text.
	EXPECT_EQ(cli("SELECT count(*) FROM tb_record;"), "2");
}

TEST_F(RecdbTest, OneSecondKeepsTheCardAndTheShareFile)
{
	// The key is time plus path, so two files of the same second can stand side by side as long as
	// their paths differ.
	insert(500, "/media/mmcblk1p1/video/a.mp4");
	insert(500, "/mnt/samba/tavik/video/a.mp4");
	insert(500, "/media/mmcblk1p1/video/a.mp4", RECDB_FROM_EVENT); /* same file again: refused */
	recdb_wait_writes();
	auto rows = records(recdb_query_record(0, 0));
	ASSERT_EQ(rows.size(), 2u);
	std::set<std::string> paths = {rows[0].path, rows[1].path};
	EXPECT_EQ(paths, (std::set<std::string>{"/media/mmcblk1p1/video/a.mp4", "/mnt/samba/tavik/video/a.mp4"}));
	// The third insert differed only in its origin; RECDB_FROM_EVENT here would mean it had
	// replaced the first row.
	for (const auto &r : rows)
		EXPECT_EQ(r.from, RECDB_FROM_CONTINUOUS);

	/* removal takes the one file and the events of its second */
	ASSERT_EQ(recdb_event_insert(500, "rec", "track", 1, 1, 1, "start"), 0);
	ASSERT_EQ(recdb_event_insert(501, "rec", "track", 1, 1, 1, "later"), 0);
	ASSERT_EQ(recdb_remove_record(500, "/media/mmcblk1p1/video/a.mp4"), 0);
	recdb_wait_writes();
	rows = records(recdb_query_record(0, 0));
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_STREQ(rows[0].path, "/mnt/samba/tavik/video/a.mp4");
	// Events are removed by second, not by file: the event at 500 is gone although the share's
	// recording of that second remains. The one at 501 shows that the removal goes no further.
	EXPECT_EQ(event_times(recdb_query_event_by_sql_without_lock(nullptr, "", "", 0, 0, 0, 0, 0, 0)),
		  (std::vector<int64_t>{501}));
}

TEST_F(RecdbTest, DamagedFilesAreRecreatedAndAJournalIsRolledBack)
{
	/* no database at all: recreated with empty tables */
	{
		// The temporary stream closes at the end of the statement, so all 4096 bytes are in the
		// file before recdb_init looks at it.
		std::ofstream(db) << std::string(4096, 'x');
	}
	ASSERT_EQ(recdb_init(), 0);
	EXPECT_EQ(records(recdb_query_record(0, 0)).size(), 0u);
	insert(10, "/m/10.mp4");
	recdb_wait_writes();
	recdb_close();
	EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok");
	EXPECT_EQ(cli("SELECT count(*) FROM tb_record;"), "1");

	/* a write cut short leaves a hot journal; the next open rolls it back and
	 * keeps the committed row. The journal is made by a process killed in
	 * the middle of a transaction. */
	pid_t child = fork();
	ASSERT_GE(child, 0);
	// The child uses SQLite directly, to be able to leave a transaction open. The index was closed
	// before the fork, because a SQLite connection must not be carried into a child process.
	if (child == 0) {
		sqlite3 *h = nullptr;
		sqlite3_open(db.c_str(), &h);
		// With a cache of one page, changed pages spill into the database file before any commit.
		// That is what makes the journal needed for recovery; with a large cache the changes could
		// stay in memory.
		sqlite3_exec(h, "PRAGMA journal_mode=DELETE; PRAGMA cache_size=1; BEGIN;", nullptr, nullptr, nullptr);
		// 2000 rows of more than 200 bytes make over 400 KB, far more than the cache holds.
		for (int i = 0; i < 2000; i++) {
			std::string sql = "INSERT INTO tb_record VALUES(" + std::to_string(1000 + i) + ",'/m/" +
					  std::string(200, 'p') + std::to_string(i) + "','f',1,2,'','','','');";
			sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr);
		}
		// SIGKILL leaves no chance to roll back or to delete the journal on the way out.
		kill(getpid(), SIGKILL);
	}
	int status;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(exists(db + "-journal"));
	// This query reopens the index and so triggers the rollback: rows 1000 to 2999 vanish and only
	// the committed row 10 is left.
	auto rows = records(recdb_query_record(0, 0));
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0].f_rec_time, 10);
	recdb_close();
	EXPECT_FALSE(exists(db + "-journal"));
	EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok");
}

TEST_F(RecdbTest, WithoutACardNothingIsWrittenAnywhere)
{
	// This folder is not created, like the path of a card that is not mounted.
	std::string gone = card + "/unmounted";
	for (const char *mount : {static_cast<const char *>(nullptr), "", gone.c_str()}) {
		SCOPED_TRACE(mount ? mount : "none");
		recdb_set_mount_point(mount);
		EXPECT_EQ(recdb_init(), -1);
		EXPECT_EQ(recdb_recording_insert(1, "/m/1.mp4", "1.mp4", 1, 2, "", "", nullptr, nullptr), -1);
		EXPECT_EQ(recdb_event_insert(1, "r", "t", 1, 1, 1, "i"), -1);
		EXPECT_EQ(recdb_remove_record(1, "/m/1.mp4"), -1);
		EXPECT_EQ(recdb_query_record(0, 0), nullptr);
		EXPECT_EQ(recdb_query_event_by_sql_without_lock(nullptr, "", "", 0, 0, 0, 0, 0, 0), nullptr);
		int64_t a = -1, b = -1, n = -1;
		EXPECT_EQ(recdb_query_recording_range(&a, &b, &n, 1), -1);
		EXPECT_EQ(recdb_clear_all(), -1);
		EXPECT_EQ(recdb_set_record_reserve2(1, "x"), -1);
		recdb_wait_writes();
	}
	// The folder must not be created on demand, or recordings would be indexed on whatever file
	// system lies beneath the mount point.
	EXPECT_FALSE(exists(gone));
	EXPECT_FALSE(exists(db));
	/* the card comes back: the next write opens the index on it */
	recdb_set_mount_point((card + "/").c_str());
	// The mount point now ends in a slash, which has to work too, and no recdb_init comes first:
	// the insert opens the index itself.
	insert(2, "/m/2.mp4");
	recdb_wait_writes();
	EXPECT_EQ(records(recdb_query_record(0, 0)).size(), 1u);
}

TEST_F(RecdbTest, EventQueriesFilterOrderAndPage)
{
	/* f_time 50, 60, ... 250; odd tens from continuous recording, state 2 every third */
	for (int64_t t = 50; t <= 250; t += 10)
		ASSERT_EQ(recdb_event_insert(t, t < 150 ? "rec0" : "rec1", "track0", (t / 10) % 3 == 0 ? 2 : 1, 3,
					     (t / 10) % 2 ? 2 : 1, "info"),
			  0);
	recdb_wait_writes();
	// Both ends are included and the sign of step gives the direction: span(200, 100, -10) yields
	// 11 values. A step of 0 must not be passed.
	auto span = [](int64_t from, int64_t to, int64_t step) {
		std::vector<int64_t> v;
		for (int64_t t = from; step > 0 ? t <= to : t >= to; t += step)
			v.push_back(t);
		return v;
	};
	struct {
		const char *name, *record;
		// A first time later than the second asks for newest first; 0 leaves that side open. The
		// pair -1 and 80 therefore means everything up to 80, in descending order.
		int64_t t1, t2;
		int32_t limit, offset, from, state;
		std::vector<int64_t> rows;
		// The total counts all matches before paging: limit 2 with offset 3 on 200 down to 100
		// skips 200, 190 and 180 and returns 170 and 160, yet the total stays 11.
		int32_t total;
	} cases[] = {
		{"reversed range: newest first", "", 200, 100, 0, 0, 0, 0, span(200, 100, -10), 11},
		{"range: oldest first", "", 100, 200, 0, 0, 0, 0, span(100, 200, 10), 11},
		{"from time 1 on", "", 200, 0, 0, 0, 0, 0, span(200, 250, 10), 6},
		{"up to time 2, newest first", "", -1, 80, 0, 0, 0, 0, span(80, 50, -10), 4},
		{"no time", "", 0, 0, 0, 0, 0, 0, span(50, 250, 10), 21},
		{"offset alone skips", "", 0, 0, 0, 10, 0, 0, span(150, 250, 10), 21},
		{"limit alone", "", 0, 0, 3, 0, 0, 0, span(50, 70, 10), 21},
		{"limit and offset", "", 200, 100, 2, 3, 0, 0, {170, 160}, 11},
		{"record token", "rec1", 0, 0, 0, 0, 0, 0, span(150, 250, 10), 11},
		{"from", "", 0, 0, 0, 0, 2, 0, span(50, 250, 20), 11},
		{"state", "", 0, 0, 0, 0, 0, 2, {60, 90, 120, 150, 180, 210, 240}, 7},
		{"nothing matches", "nobody", 0, 0, 0, 0, 0, 0, {}, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int32_t total = -5;
		recdb_query *q = recdb_query_event_by_sql_without_lock(nullptr, c.record, "", c.t1, c.t2, c.limit, c.offset,
									c.from, c.state);
		ASSERT_NE(q, nullptr);
		// The flag is read first because event_times frees the query.
		EXPECT_EQ(q->empty_flag, c.rows.empty() ? 1 : 0);
		EXPECT_EQ(event_times(q, &total), c.rows);
		EXPECT_EQ(total, c.total);
	}
	/* an empty query has no row to copy, and stays at its end */
	recdb_query *q = recdb_query_event_by_sql_without_lock(nullptr, "nobody", "", 0, 0, 0, 0, 0, 0);
	ASSERT_NE(q, nullptr);
	recdb_event_row row;
	EXPECT_EQ(recdb_get_event_row(q, &row), -1);
	EXPECT_EQ(recdb_query_next(q), -1);
	EXPECT_EQ(recdb_query_next(q), -1);
	recdb_query_free(q);
	EXPECT_EQ(recdb_query_next(nullptr), -1);
	EXPECT_EQ(recdb_get_event_row(nullptr, &row), -1);
	EXPECT_EQ(recdb_query_get_count(nullptr), -1);
	recdb_query_free(nullptr);

	int64_t a = -1, b = -1, n = -1;
	EXPECT_EQ(recdb_query_eventinformation_range(&a, &b, &n), 0);
	EXPECT_EQ(std::vector<int64_t>({a, b, n}), std::vector<int64_t>({50, 250, 21}));
}

TEST_F(RecdbTest, RecordQueriesRangesAndMaintenance)
{
	int64_t a = -1, b = -1, n = -1;
	// A card with an empty index gives success and zeros, unlike a missing card, which gives -1.
	// The starting values of -1 show that all three results are really written.
	EXPECT_EQ(recdb_query_recording_range(&a, &b, &n, 0), 0);
	EXPECT_EQ(std::vector<int64_t>({a, b, n}), std::vector<int64_t>({0, 0, 0}));
	for (int64_t t = 1000; t < 1010; t++)
		insert(t, "/m/" + std::to_string(t) + ".mp4", t % 2 ? RECDB_FROM_EVENT : RECDB_FROM_CONTINUOUS);
	recdb_wait_writes();
	auto times = [](std::vector<recdb_record_row> rows) {
		std::vector<int64_t> v;
		for (const auto &r : rows)
			v.push_back(r.f_rec_time);
		return v;
	};
	EXPECT_EQ(times(records(recdb_query_record_by_time(1002, 1005, 0, 0, 0))),
		  (std::vector<int64_t>{1002, 1003, 1004, 1005}));
	// Unlike the event queries, a reversed range of recordings matches nothing instead of turning
	// the order round.
	EXPECT_EQ(times(records(recdb_query_record_by_time(1005, 1002, 0, 0, 0))), std::vector<int64_t>{});
	EXPECT_EQ(times(records(recdb_query_record_by_time(1007, 0, 0, 0, 0))),
		  (std::vector<int64_t>{1007, 1008, 1009}));
	EXPECT_EQ(times(records(recdb_query_record_by_time(0, 1001, 0, 0, 0))), (std::vector<int64_t>{1000, 1001}));
	// The event recordings are the odd seconds; offset 1 skips 1001 and limit 2 keeps 1003 and
	// 1005.
	EXPECT_EQ(times(records(recdb_query_record_by_time(0, 0, 2, 1, RECDB_FROM_EVENT))),
		  (std::vector<int64_t>{1003, 1005}));
	EXPECT_EQ(times(records(recdb_query_record(3, 8))), (std::vector<int64_t>{1008, 1009}));

	// A last argument of 0 selects the event recordings, the five odd seconds; 1 selects the
	// continuous ones, the five even seconds.
	EXPECT_EQ(recdb_query_recording_range(&a, &b, &n, 0), 0);
	EXPECT_EQ(std::vector<int64_t>({a, b, n}), std::vector<int64_t>({1001, 1009, 5}));
	EXPECT_EQ(recdb_query_recording_range(&a, &b, &n, 1), 0);
	EXPECT_EQ(std::vector<int64_t>({a, b, n}), std::vector<int64_t>({1000, 1008, 5}));

	EXPECT_EQ(recdb_set_record_reserve2(1004, "kept"), 0);
	// There is no wait between the two calls, so the query must already see the update.
	auto rows = records(recdb_query_record_by_reserve2(0, 0, 0, 0, "kept"));
	ASSERT_EQ(rows.size(), 1u);
	EXPECT_EQ(rows[0].f_rec_time, 1004);

	// An event is added so that the clearing is checked on both tables, and it is waited for so
	// that it is stored before the clearing starts.
	ASSERT_EQ(recdb_event_insert(1004, "r", "t", 1, 1, 1, "i"), 0);
	recdb_wait_writes();
	EXPECT_EQ(recdb_clear_all(), 0);
	EXPECT_EQ(records(recdb_query_record(0, 0)).size(), 0u);
	EXPECT_EQ(recdb_query_eventinformation_range(&a, &b, &n), 0);
	EXPECT_EQ(n, 0);
}

TEST_F(RecdbTest, CloseWaitsForQueriesHandedOutThenReopensOnUse)
{
	for (int64_t t = 1; t <= 3; t++)
		insert(t, "/m/" + std::to_string(t) + ".mp4");
	recdb_wait_writes();
	// As long as this query is not freed, recdb_close has to wait.
	recdb_query *held = recdb_query_record(0, 0);
	ASSERT_NE(held, nullptr);
	auto closing = std::async(std::launch::async, [] { recdb_close(); });
	/* while close waits, new users are turned away */
	for (;;) {
		// A null query is the sign that the other thread has begun to close. Queries still
		// obtained before that must be freed, or the close would wait for them as well.
		recdb_query *q = recdb_query_record(0, 0);
		if (!q)
			break;
		recdb_query_free(q);
		std::this_thread::yield();
	}
	// A wait of zero seconds only polls: timeout means that recdb_close has not returned.
	EXPECT_EQ(closing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
	/* the held query still steps over a live connection */
	EXPECT_EQ(records(held).size(), 3u);
	// Reading the held query also freed it, which lets the close finish. Waiting here before that
	// would hang the test.
	closing.get();
	/* the next use opens the database again */
	insert(4, "/m/4.mp4");
	recdb_wait_writes();
	EXPECT_EQ(records(recdb_query_record(0, 0)).size(), 4u);
}

TEST_F(RecdbTest, WritersAndReadersOnManyThreads)
{
	std::vector<std::thread> threads;
	for (int w = 0; w < 4; w++)
		threads.emplace_back([w] {
			for (int i = 0; i < 50; i++) {
				std::string path = "/m/" + std::to_string(w) + "_" + std::to_string(i) + ".mp4";
				// The four writers share the seconds 10000 to 10049 and differ only in path, so
				// all 4 x 50 = 200 rows must be kept.
				recdb_recording_insert(10000 + i, path.c_str(), "f.mp4", 1, 2, "", "", nullptr, nullptr);
				recdb_event_insert(10000 + i, "rec", "track", 1, 1, 1, "i");
			}
		});
	for (int r = 0; r < 2; r++)
		threads.emplace_back([] {
			for (int i = 0; i < 30; i++) {
				records(recdb_query_record(10, 0));
				event_times(recdb_query_event_by_sql_without_lock(nullptr, "rec", "", 10020, 10000, 0, 0, 0, 0));
			}
		});
	for (auto &t : threads)
		t.join();
	recdb_wait_writes();
	recdb_query *q = recdb_query_record(1, 0);
	ASSERT_NE(q, nullptr);
	// The limit of 1 does not reduce the count.
	EXPECT_EQ(recdb_query_get_count(q), 200);
	recdb_query_free(q);
}

/* A writer process is killed at random points of its inserts and removals
 * (each reported once it has run); afterwards the file is sound and holds
 * exactly what was reported. */
TEST_F(RecdbTest, KillNineDuringWritesLosesNoCommittedRow)
{
	// Closed before the forks, so that no child inherits an open connection.
	recdb_close();
	g_log_threshold.store(1); /* the children's open/close chatter */
	// The fixed seed repeats the same report counts in each run; the exact moment of each kill
	// still varies.
	std::mt19937 random(12345);
	std::set<int64_t> committed, removing, removed;
	// C marks a finished insert, r an announced removal and R a finished one.
	auto note = [&](char kind, long long t) {
		(kind == 'C' ? committed : kind == 'r' ? removing : removed).insert(t);
	};
	for (int round = 0; round < 200; round++) {
		int fds[2];
		ASSERT_EQ(pipe(fds), 0);
		pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			close(fds[0]);
			recdb_set_mount_point(card.c_str());
			for (int i = 0;; i++) {
				// Each round has its own block of 1000 seconds, so rows of different rounds do not
				// collide while a child makes fewer than 1000 steps.
				int64_t t = round * 1000 + i;
				std::string path = "/m/" + std::to_string(t) + ".mp4";
				char line[64];
				// Every fourth step removes the row from two steps earlier: step 3 removes row 1,
				// step 7 row 5. That row was already reported as committed, and no row is chosen
				// twice.
				if (i % 4 == 3) {
					/* announced first: killed before its report, it may or may not have run */
					int64_t victim = t - 2;
					snprintf(line, sizeof line, "r %lld\n", static_cast<long long>(victim));
					if (write(fds[1], line, strlen(line)) < 0)
						_exit(1);
					recdb_remove_record(victim, ("/m/" + std::to_string(victim) + ".mp4").c_str());
					// The report may go out only once the write is done; without this wait it
					// would claim a row that is merely queued.
					recdb_wait_writes();
					snprintf(line, sizeof line, "R %lld\n", static_cast<long long>(victim));
				} else {
					recdb_recording_insert(t, path.c_str(), "f.mp4", 1, 2, "event", "cond", nullptr, nullptr);
					recdb_wait_writes();
					snprintf(line, sizeof line, "C %lld\n", static_cast<long long>(t));
				}
				// A plain write hands the line to the kernel at once; text in a stdio buffer would
				// be lost with the killed process.
				if (write(fds[1], line, strlen(line)) < 0)
					_exit(1);
			}
		}
		// If the parent kept its write end open, the reading loop after the kill would never see
		// the end of the pipe.
		close(fds[1]);
		FILE *reports = fdopen(fds[0], "r");
		int wanted = std::uniform_int_distribution<int>(1, 6)(random);
		char kind;
		long long t;
		for (int got = 0; got < wanted && fscanf(reports, " %c %lld", &kind, &t) == 2; got++)
			note(kind, t);
		// The child goes on working after its last counted report, so the kill can land anywhere
		// in a later insert or removal.
		kill(child, SIGKILL);
		while (fscanf(reports, " %c %lld", &kind, &t) == 2) /* what it reported before dying */
			note(kind, t);
		fclose(reports);
		int status;
		// Waiting makes sure the killed writer is gone before the next round or the final check
		// opens the file.
		ASSERT_EQ(waitpid(child, &status, 0), child);
	}
	g_log_threshold.store(3);
	EXPECT_EQ(cli("PRAGMA integrity_check;"), "ok");
	std::string out;
	ASSERT_EQ(test_shell("sqlite3 '" + db + "' 'SELECT f_rec_time FROM tb_record;'", &out), 0);
	std::set<int64_t> present;
	for (size_t pos = 0; pos < out.size();) {
		// Each row ends in a newline, so end is a valid position and the scan moves on past it.
		size_t end = out.find('\n', pos);
		present.insert(std::stoll(out.substr(pos, end - pos)));
		pos = end + 1;
	}
	for (int64_t c : committed) {
		// Once a removal is announced the row may be there or not, so only rows without an
		// announcement must be present. Unreported extra rows are not counted as errors, since a
		// child can die between its commit and its report.
		if (!removing.count(c)) {
			EXPECT_TRUE(present.count(c)) << "lost row " << c;
		}
	}
	for (int64_t r : removed) {
		EXPECT_FALSE(present.count(r)) << "removed row back " << r;
	}
	// Guards against an empty pass: had the children written hardly anything, the loops above
	// would have had little to check.
	EXPECT_GT(committed.size(), 200u);
}

} // namespace
