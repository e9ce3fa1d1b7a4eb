// The system log database on a temporary folder: schema, repeats, bounds,
// queries, recovery of a damaged file, and the scratch file's link safety.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "component/core/system_logdb.h"

namespace {

// Exercises the system log database through its public calls, on files in a fresh temporary folder
// for each test. The module takes no handle, so its open database is state shared by the whole
// process, and teardown closes it before deleting the folder so that the next test starts closed.
// Tests that check stored rows first close the module, then read the file over a separate
// read-only SQLite connection. Timestamps are passed in explicitly, which makes repeats, trimming
// and row order predictable.
class SysdbTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// mkdtemp() replaces the X characters in place, so the template has to be a writable array
		// and not a string literal.
		char tmpl[] = "/tmp/sysdb_test.XXXXXX";
		dir = mkdtemp(tmpl);
		db = dir + "/syslog.db";
		dump = dir + "/dump.db";
	}
	void TearDown() override
	{
		sysdb_close();
		std::string cmd = "rm -rf '" + dir + "'";
		ASSERT_EQ(system(cmd.c_str()), 0);
	}
	// Returns the first column of the first row, or -1 when the statement does not prepare or
	// gives no row, so a missing table cannot pass for a count of 0.
	int64_t scalar(const std::string &sql)
	{
		sqlite3 *h = nullptr;
		sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
		sqlite3_stmt *s = nullptr;
		int64_t v = -1;
		if (sqlite3_prepare_v2(h, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
			v = sqlite3_column_int64(s, 0);
		// Finalizing comes before closing because sqlite3_close() refuses a connection with live
		// statements; after a failed prepare the pointer is null, which finalize accepts.
		sqlite3_finalize(s);
		sqlite3_close(h);
		return v;
	}
	std::string dir, db, dump;
};

TEST_F(SysdbTest, SchemaAndTypes)
{
	ASSERT_EQ(sysdb_init_with_paths(3500, db.c_str(), dump.c_str()), 0);
	EXPECT_EQ(sysdb_init_with_paths(3500, db.c_str(), dump.c_str()), 0); // already open
	sysdb_close();
	EXPECT_EQ(scalar("SELECT log_ver_num FROM log_ver_tb"), 1000);
	EXPECT_EQ(scalar("SELECT count(*) FROM log_type_tb"), 10);
	EXPECT_EQ(scalar("SELECT count(*) FROM log_type_tb WHERE type_id=7 AND type_info='Event Triggered'"), 1);
	// SQLite keeps the CREATE statement's text, so column order and spacing inside the parentheses
	// matter here as well as the names.
	EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE sql LIKE "
			 "'CREATE TABLE log_tb(log_tb_num INTEGER PRIMARY KEY AUTOINCREMENT,log_tb_ip CHAR(256) NOT NULL%'"),
		  1);
}

TEST_F(SysdbTest, InsertRepeatsTypesAndQuotes)
{
	ASSERT_EQ(sysdb_init_with_paths(3500, db.c_str(), dump.c_str()), 0);
	EXPECT_EQ(sysdb_insert_log_with_time(1700000000, 1, "1.2.3.4", "bob", "Power On", nullptr), 0);
	// Same second and same fields: the call still reports success but adds no row. One second
	// later the same text counts as a new record.
	EXPECT_EQ(sysdb_insert_log_with_time(1700000000, 1, "1.2.3.4", "bob", "Power On", nullptr), 0);
	EXPECT_EQ(sysdb_insert_log_with_time(1700000001, 1, "1.2.3.4", "bob", "Power On", nullptr), 0);
	// The ids just outside 1 to 10 are refused and leave no row behind.
	for (int bad : {0, 11})
		EXPECT_EQ(sysdb_insert_log_with_time(1700000002, bad, "", "", "x", ""), -1);
	EXPECT_EQ(sysdb_insert_log_with_time(1700000002, 4, "", "a\"b'; DROP TABLE log_tb;--", "q", ""), 0);
	sysdb_query_result *r = sysdb_query_all_log(0, 0);
	ASSERT_NE(r, nullptr);
	// One row for the repeated pair, one for the following second and one for type 4.
	EXPECT_EQ(sysdb_get_query_total_count(r), 3);
	sysdb_log_record rec{};
	// The first record is the one stamped 1700000002, the latest of the three.
	ASSERT_EQ(sysdb_get_record(r, &rec), 0);
	EXPECT_STREQ(rec.user, "a\"b'; DROP TABLE log_tb;--");
	EXPECT_STREQ(rec.type_name, "Connection");
	sysdb_free_query_result(r);

	// Type 0 selects every type here, although an insert refuses it. Two of the three rows match
	// only if the one stamped exactly 1700000001 is included, so the time bound is inclusive.
	r = sysdb_query_log_by_condition(0, 1700000001, 0, 0, 0);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(sysdb_get_query_total_count(r), 2);
	sysdb_free_query_result(r);
	EXPECT_EQ(sysdb_query_log_by_type(11, 0, 0), nullptr);
	EXPECT_EQ(sysdb_query_log_by_condition(11, 0, 0, 0, 0), nullptr);
	char buf[64];
	// SQLite accepts OFFSET only after a LIMIT, so a limit of 0 with an offset is written as -1,
	// meaning no upper bound.
	EXPECT_STREQ(sysdb_paging_text(0, 20, buf, sizeof buf), " LIMIT -1 OFFSET 20");
	EXPECT_STREQ(sysdb_paging_text(5, 0, buf, sizeof buf), " LIMIT 5");
	EXPECT_STREQ(sysdb_paging_text(5, 2, buf, sizeof buf), " LIMIT 5 OFFSET 2");
}

// Max 10: after 310 inserts the next count trims to the newest 10.
TEST_F(SysdbTest, RowCountIsBounded)
{
	ASSERT_EQ(sysdb_init_with_paths(10, db.c_str(), dump.c_str()), 0);
	for (int i = 0; i < 310; i++)
		ASSERT_EQ(sysdb_insert_log_with_time(1700000000 + i, 1, "", "", "r", ""), 0);
	sysdb_close();
	EXPECT_EQ(scalar("SELECT count(*) FROM log_tb"), 10);
	// Stamps run from 1700000000 to 1700000309, so the newest ten begin at 1700000300.
	EXPECT_EQ(scalar("SELECT min(log_tb_date) FROM log_tb"), 1700000300);
}

TEST_F(SysdbTest, FourThousandInsertsStayWithinBounds)
{
	ASSERT_EQ(sysdb_init_with_paths(3500, db.c_str(), dump.c_str()), 0);
	for (int i = 0; i < 4000; i++)
		ASSERT_EQ(sysdb_insert_log_with_time(1700000000 + i, 1, "", "", "r", ""), 0);
	sysdb_close();
	int64_t n = scalar("SELECT count(*) FROM log_tb");
	EXPECT_GE(n, 3500);
	EXPECT_LE(n, 3800 + 5);
}

// Failed logins have a share of 10 rows in a log of 100: a flood of them
// turns over only its own rows (the oldest first), and a flood of other rows
// never takes the share's rows either.
TEST_F(SysdbTest, FailedLoginFloodStaysInItsShare)
{
	// The flood below picks its text with kinds[i % 2], so the two shared entries must stay first.
	struct kind {
		int32_t type;
		const char *text;
		bool shared;
	} kinds[] = {
		{3, "HTTP User Reject", true},
		{3, "RTSP User Reject: 17 more in 60 s", true},
		{1, "HTTP User Reject", false}, // another type
		{3, "LogDB damaged Recovered", false},
		{1, "User Login", false},
		{4, "Update Network Settings", false},
	};
	// Must select the same rows as the type and pattern given to sysdb_set_share(), since the
	// counts below rely on it.
	const std::string share = "log_tb_type=3 AND log_tb_info LIKE '% User Reject%'";
	ASSERT_EQ(sysdb_init_with_paths(100, db.c_str(), dump.c_str()), 0);
	EXPECT_EQ(sysdb_set_share(0, "%", 10), -1);
	EXPECT_EQ(sysdb_set_share(3, nullptr, 10), -1);
	ASSERT_EQ(sysdb_set_share(3, "% User Reject%", 10), 0);
	int64_t t = 1700000000;
	for (int round = 0; round < 5; round++) {
		for (const kind &k : kinds) {
			if (!k.shared) {
				// Five rounds of four kinds make 20 rows, well under the 90 left outside the
				// share, so none of them may be trimmed.
				ASSERT_EQ(sysdb_insert_log_with_time(t++, k.type, "192.0.2.5", "admin", k.text, ""), 0);
			}
		}
	}
	const int64_t flood_start = t;
	for (int i = 0; i < 1000; i++)
		ASSERT_EQ(sysdb_insert_log_with_time(t++, 3, "192.0.2.66", "admin", kinds[i % 2].text, ""), 0);
	const int64_t flood_end = t;
	sysdb_close();
	for (const kind &k : kinds) {
		if (k.shared)
			continue;
		EXPECT_EQ(scalar("SELECT count(*) FROM log_tb WHERE log_tb_type=" + std::to_string(k.type) +
				 " AND log_tb_info='" + k.text + "'"),
			  5)
			<< k.text;
	}
	int64_t shared = scalar("SELECT count(*) FROM log_tb WHERE " + share);
	EXPECT_GE(shared, 10);
	EXPECT_LE(shared, 10 + 2 + 5);
	EXPECT_EQ(scalar("SELECT max(log_tb_date) FROM log_tb WHERE " + share), flood_end - 1);
	// Flood stamps are one second apart, so if 12 rows survive and they are the newest, the oldest
	// is at flood_end - 12. An earlier stamp would mean that a newer row was dropped in its place.
	EXPECT_GE(scalar("SELECT min(log_tb_date) FROM log_tb WHERE " + share), flood_end - shared);
	EXPECT_LT(flood_start, flood_end - shared);

	// Other rows keep to the other 90 (and their margin of 300).
	ASSERT_EQ(sysdb_init_with_paths(100, db.c_str(), dump.c_str()), 0);
	ASSERT_EQ(sysdb_set_share(3, "% User Reject%", 10), 0);
	for (int i = 0; i < 1000; i++)
		ASSERT_EQ(sysdb_insert_log_with_time(t++, 1, "", "", "r", ""), 0);
	sysdb_close();
	EXPECT_EQ(scalar("SELECT count(*) FROM log_tb WHERE " + share), shared);
	int64_t others = scalar("SELECT count(*) FROM log_tb WHERE NOT (" + share + ")");
	EXPECT_GE(others, 90);
	EXPECT_LE(others, 90 + 300 + 5);
	EXPECT_EQ(scalar("SELECT max(log_tb_date) FROM log_tb"), t - 1);
}

// Concurrent identical records in the same second: exactly one row.
TEST_F(SysdbTest, RepeatCheckIsRaceFree)
{
	ASSERT_EQ(sysdb_init_with_paths(3500, db.c_str(), dump.c_str()), 0);
	for (int round = 0; round < 20; round++) {
		std::vector<std::thread> threads;
		// Seven threads race with one record, and each round has its own second: 140 calls must
		// leave 20 rows. More would mean a missed repeat, fewer a lost record.
		for (int t = 0; t < 7; t++)
			threads.emplace_back([round] { sysdb_insert_log_with_time(1700000000 + round, 1, "", "", "same", ""); });
		for (auto &t : threads)
			t.join();
	}
	sysdb_close();
	EXPECT_EQ(scalar("SELECT count(*) FROM log_tb"), 20);
}

TEST_F(SysdbTest, DamagedFileIsRecoveredWithoutFollowingPlantedLink)
{
	ASSERT_EQ(sysdb_init_with_paths(3500, db.c_str(), dump.c_str()), 0);
	for (int i = 0; i < 2000; i++)
		sysdb_insert_log_with_time(1700000000 + i, 1, "", "", "row with some text to fill pages", "");
	sysdb_close();
	// Garbage over a page in the middle of the table (the header stays).
	{
		// Opening for both reading and writing keeps the existing contents; output mode alone
		// would truncate the database.
		std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
		f.seekp(2048 * 20);
		std::string junk(2048 * 3, '\xA5');
		f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
	}
	std::string victim = dir + "/victim";
	{
		std::ofstream(victim) << "keep";
	}
	// The link has to be in place before the reopen, because recovery runs inside
	// sysdb_init_with_paths() and uses the dump path.
	ASSERT_EQ(symlink(victim.c_str(), dump.c_str()), 0);
	ASSERT_EQ(sysdb_init_with_paths(3500, db.c_str(), dump.c_str()), 0);
	sysdb_close();
	std::ifstream v(victim);
	std::string content;
	v >> content;
	EXPECT_EQ(content, "keep");
	EXPECT_EQ(scalar("SELECT count(*) FROM log_tb WHERE log_tb_type=3 AND log_tb_info='LogDB damaged Recovered'"), 1);
	EXPECT_EQ(scalar("PRAGMA quick_check(1)"), 0); // "ok" reads as 0
}

// Never opens the database: inserting, querying, clearing and copying must each report failure
// instead of opening it on demand.
TEST_F(SysdbTest, ClosedModuleRefuses)
{
	EXPECT_EQ(sysdb_insert_log_with_time(1, 1, "", "", "x", ""), -1);
	EXPECT_EQ(sysdb_query_all_log(0, 0), nullptr);
	EXPECT_EQ(sysdb_clear_all_log(), -1);
	EXPECT_EQ(sysdb_copy_db_file("/tmp/x"), -1);
}

} // namespace
