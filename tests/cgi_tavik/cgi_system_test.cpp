/* Tests of the "system" CGI: the device summary, the system log actions and
 * query (with a real log database in a temporary folder), and the setters'
 * checks, records and effects (time zone files in a temporary folder, the
 * clock through the platform's fault seam, init scripts recorded). */
#include "cgi_tavik/cgi_system.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "camd/ipcam_service.h"
#include "cgi_test_util.h"
#include "common_functions/common_log.h"
#include "component/core/system_logdb.h"
#include "platform/platform.h"

using namespace cgi_test;
namespace fs = std::filesystem;

namespace {

// Base of the system CGI tests: a store of seeded keys, two accounts and a private temporary
// folder. CgiSystemLog adds a log database in that folder and CgiSystemTime a small set of time
// zone files, so both must run this SetUp first and this TearDown last.
class CgiSystem : public ::testing::Test {
protected:
	fs::path dir;

	void SetUp() override
	{
		install_fakes();
		// mkdtemp writes the chosen name over the X characters, so this has to be a writable array
		// and not a pointer to a literal.
		char tmpl[] = "/tmp/cgi_system_test_XXXXXX";
		dir = mkdtemp(tmpl);
		for (const char *k : {"device.name", "device.telnet", "device.ipscan", "device.ipscan_bypass", "device.nameosd",
				      "device.timeosd", "device.osdposition", "CAM_OSD_SIZE_1", "CAM_OSD_SIZE_2",
				      "CAM_OSD_SIZE_3", "CAM_OSD_SIZE_4", "time.ntp_sync", "time.ntp_server",
				      "time.ntp_timezone", "time.manual", "time.holiday", "boot_time"})
			g_store.add(CGIH_FILE_SYSTEM, k, "0");
		// The loop above already added this key with "0"; the zone tests rely on it reading "UTC"
		// afterwards.
		g_store.add(CGIH_FILE_SYSTEM, "time.ntp_timezone", "UTC");
		// Holiday bounds are written MMDDhhmm without a year: 01010000 to 01012359 is the whole of
		// 1 January.
		for (int i = 0; i < 12; i++) {
			std::string n = std::to_string(i);
			g_store.add(CGIH_FILE_SYSTEM, "time.holiday" + n, "0");
			g_store.add(CGIH_FILE_SYSTEM, "time.holiday_name" + n, "");
			g_store.add(CGIH_FILE_SYSTEM, "time.holiday_start" + n, "01010000");
			g_store.add(CGIH_FILE_SYSTEM, "time.holiday_end" + n, "01012359");
		}
		// An empty account name marks a free slot. Passwords are kept under file number 3, apart
		// from the names and groups.
		for (int i = 0; i < 10; i++) {
			std::string n = std::to_string(i);
			g_store.add(CGIH_FILE_SYSTEM, "user.account" + n, "");
			g_store.add(3, "user.password" + n, "");
			g_store.add(CGIH_FILE_SYSTEM, "user.group" + n, "3");
		}
		// Slot 0 holds an administrator (group 1) and slot 1 an operator (group 2). With no
		// account at all the CGI narrows what even level 1 may do, so the ordinary tests need
		// these; FirstUseCreatesTheAdministratorAndNothingElse empties them again.
		g_store.keys["user.account0"].second = "admin";
		g_store.keys["user.password0"].second = "pw-admin";
		g_store.keys["user.group0"].second = "1";
		g_store.keys["user.account1"].second = "oper";
		g_store.keys["user.group1"].second = "2";
		for (const char *k : {"user.password_strength", "user.login_strength", "user.try_times", "user.block_time",
				      "user.try_within_time"})
			g_store.add(CGIH_FILE_SYSTEM, k, "0");
		for (const char *k : {"osd.font", "osd.font.startx", "osd.time", "osd.time.startx", "osd.time.foreground"})
			g_store.add(CGIH_FILE_SYSTEM, k, "0");
		g_store.add(12, "ethaddr", "02:00:c0:00:02:0a");
		g_store.add(12, "MODEL_TYPE", "100");
		g_store.add(12, "WEB_LOGO", "0");
		for (const char *k : {"CCDVERSION", "PTVERSION", "IOVERSION", "PanVERSION", "TiltVERSION"})
			g_store.add(12, k, "");
		g_store.keys["boot_time"].second = "2026/01/01 00:00:00 Thu UTC";
	}
	void TearDown() override
	{
		remove_fakes();
		// CgiSystemTime points these paths into the temporary folder, so they are given up before
		// the folder is removed.
		system_test_set_paths(nullptr, nullptr, nullptr, nullptr);
		fs::remove_all(dir);
	}

	// The handler has to return -1 for every request, granted or refused, so the outcome can be
	// read only from the reply.
	http_reply run(const std::vector<std::pair<std::string, std::string>> &params, int32_t level,
		       const char *path = "/system")
	{
		captured_connection c;
		snprintf(c.conn.account, sizeof c.conn.account, "tester");
		test_request r = get_request(params);
		EXPECT_EQ(cgih_system(&c.conn, r.get(), "192.0.2.1", path, 0, level), -1);
		return split_reply(c.reply());
	}
};

/* ---- device summary ---- */

TEST_F(CgiSystem, ServerSummaryLinesInOrder)
{
	g_store.keys["CCDVERSION"].second = "1.2";
	http_reply r = run({{"get", "server"}}, 3);
	EXPECT_EQ(r.status, 200);
	std::string b = r.body;
	// The clock line changes from run to run, so its value is replaced by T before the whole body
	// is compared. "boot_time=" contains "time=" as well, but find() stops at the first match,
	// which comes earlier in the reply.
	size_t t = b.find("time=");
	size_t te = b.find("\r\n", t);
	// replace() throws std::out_of_range when its position is npos, so the test stops here if the
	// line is absent.
	ASSERT_NE(t, std::string::npos);
	b.replace(t, te - t, "time=T");
	EXPECT_EQ(b, "status=success\r\nmac=02:00:c0:00:02:0a\r\ntime=T\r\nmodel=100\r\nlogo=0\r\n"
		     "software_version=12.1.001.4420\r\nccd_version=1.2\r\npt_version=\r\nio_version=\r\n"
		     "pan_version=\r\ntilt_version=\r\nboot_time=2026/01/01 00:00:00 Thu UTC\r\n");

	// A boot time that cannot be read only loses its own line; the summary still succeeds.
	g_store.fail_get.insert("boot_time");
	r = run({{"get", "server"}}, 3);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body.find("boot_time"), std::string::npos);

	// A version that cannot be read is treated differently: its line shows "?", the status becomes
	// 400 and the summary ends there, so pan_version never appears.
	g_store.fail_get.insert("IOVERSION");
	r = run({{"get", "server"}}, 3);
	EXPECT_EQ(r.status, 400);
	EXPECT_NE(r.body.find("pt_version=\r\nio_version=?\r\n"), std::string::npos);
	EXPECT_EQ(r.body.find("pan_version"), std::string::npos);
}

/* ---- system log ---- */

class CgiSystemLog : public CgiSystem {
protected:
	// The base SetUp comes first because it creates the folder the two database files are placed
	// in.
	void SetUp() override
	{
		CgiSystem::SetUp();
		ASSERT_EQ(sysdb_init_with_paths(0, (dir / "syslog.db").c_str(), (dir / "dump.db").c_str()), 0);
	}
	void TearDown() override
	{
		// The database is closed while its files still exist; the base TearDown then deletes the
		// folder.
		sysdb_close();
		CgiSystem::TearDown();
	}
	// Turns a local calendar time into seconds since 1970. struct tm counts years from 1900 and
	// months from 0, so January 2025 becomes 125 and 0, and tm_isdst = -1 leaves it to mktime to
	// find out whether summer time applies.
	static int64_t at(int y, int mo, int d, int h, int mi)
	{
		struct tm t {};
		t.tm_year = y - 1900;
		t.tm_mon = mo - 1;
		t.tm_mday = d;
		t.tm_hour = h;
		t.tm_min = mi;
		t.tm_isdst = -1;
		return mktime(&t);
	}
};

TEST_F(CgiSystemLog, QueryIsValidJsonAndHonoursItsBounds)
{
	/* 30 records, one a day in January 2025; record 7 carries hostile text. */
	for (int i = 1; i <= 30; i++) {
		// The text mixes what JSON must escape (quote, backslash, line break, control character)
		// with 0xff, a byte that cannot occur in UTF-8. The blank after \x01 also ends the escape;
		// without it the b of "bad" would be read as another hexadecimal digit.
		std::string text = i == 7 ? "quote\" back\\ line\r\nctl\x01 bad\xff utf" : "Rec " + std::to_string(i);
		ASSERT_EQ(sysdb_insert_log_with_time(at(2025, 1, i, 12, 0), 1, "192.0.2.1", i == 7 ? "u\"ser" : "admin",
						     text.c_str(), ""), 0);
	}
	// rows is what this page returns, total counts the records that match whatever the page size,
	// and max_records is the limit the CGI settled on after adjusting the requested one.
	struct query_case {
		const char *name;
		std::vector<std::pair<std::string, std::string>> params;
		int rows;
		int total;
		int max_records;
	};
	// An offset of 25 into 30 records leaves 5 rows even though the page could hold 10. The window
	// from 10 to 19 January matches ten daily records, and 250125000000 means 25 January 2025,
	// which leaves the six days up to the 30th. The time bounds lower the total; offset and limit
	// do not.
	const query_case cases[] = {
		{"default page", {{"log.type", "0"}}, 30, 30, 100},
		{"max 5 gives at least 10", {{"log.max_record", "5"}}, 10, 30, 10},
		{"max over 3000 gives 3000", {{"log.max_record", "50000"}}, 30, 30, 3000},
		{"negative max gives 3000", {{"log.max_record", "-4"}}, 30, 30, 3000},
		{"offset alone", {{"log.offset", "20"}}, 10, 30, 100},
		{"max and offset", {{"log.max_record", "10"}, {"log.offset", "25"}}, 5, 30, 10},
		{"time window", {{"log.time_start", "20250110000000"}, {"log.time_end", "20250119235959"}}, 10, 10, 100},
		{"short year form", {{"log.time_start", "250125000000"}}, 6, 6, 100},
		{"other type", {{"log.type", "4"}}, 0, 0, 100},
	};
	for (const auto &c : cases) {
		http_reply r = run(c.params, 2);
		EXPECT_EQ(r.status, 200) << c.name;
		EXPECT_NE(r.header.find("application/json"), std::string::npos) << c.name;
		nlohmann::json j;
		// The parser throws on malformed JSON and on invalid UTF-8, so this one step checks both
		// the escaping and the encoding of the whole reply.
		ASSERT_NO_THROW(j = nlohmann::json::parse(r.body)) << c.name << ": " << r.body;
		EXPECT_EQ(j["result"], 0) << c.name;
		EXPECT_EQ(j["recordsTotal"], c.total) << c.name;
		EXPECT_EQ(j["max_records"], c.max_records) << c.name;
		EXPECT_EQ(static_cast<int>(j["data"].size()), c.rows) << c.name;
	}
	/* The hostile record comes back as the same text (invalid UTF-8 replaced). */
	http_reply r = run({{"log.max_record", "3000"}}, 2);
	nlohmann::json j = nlohmann::json::parse(r.body);
	// Without this flag the test would pass if the loop met no matching row and so checked
	// nothing.
	bool found = false;
	for (const auto &row : j["data"])
		if (row[5] == "u\"ser") {
			found = true;
			// \xef\xbf\xbd is U+FFFD, the replacement character, in place of the single byte 0xff;
			// the rest of the text returns unchanged.
			EXPECT_EQ(row[6], "quote\" back\\ line\r\nctl\x01 bad\xef\xbf\xbd utf");
			EXPECT_EQ(row[3], "System");
		}
	EXPECT_TRUE(found);
}

TEST_F(CgiSystemLog, BadBoundAnswersTheFailureObject)
{
	// A bound that cannot be parsed still gets a JSON answer, with a result of -1 and an empty
	// data array, so a client can handle it like any other query reply.
	http_reply r = run({{"log.time_start", "2025/01/01"}}, 2);
	nlohmann::json j = nlohmann::json::parse(r.body);
	EXPECT_EQ(j["result"], -1);
	EXPECT_EQ(j["data"].size(), 0u);
}

TEST_F(CgiSystemLog, ClearFloodAndDownloadNeedAnOperator)
{
	// This record is the evidence: after the refused actions the count must still be 1, so nothing
	// was cleaned and no load test added anything.
	ASSERT_EQ(sysdb_insert_log_with_time(time(nullptr), 1, "", "", "keep me", ""), 0);
	/* The query shows what the download would: it needs the same level. */
	for (const char *action : {"log.clean", "log.download", "log.testing", "log.type", "log.max_record"}) {
		http_reply r = run({{action, "5"}}, 3);
		EXPECT_EQ(r.status, 400) << action;
		EXPECT_EQ(r.body, "status=fail\r\n") << action;
	}
	sysdb_query_result *q = sysdb_query_all_log(0, 0);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(sysdb_get_query_total_count(q), 1);
	// Each query result belongs to the caller and has to be freed before the pointer is used for
	// the next query.
	sysdb_free_query_result(q);

	http_reply r = run({{"log.testing", "20"}}, 2);
	EXPECT_EQ(r.status, 200);
	// The 34 characters are 16 for the status line, 10 for the count line and 8 for "use_time";
	// the measured time after them varies.
	EXPECT_EQ(r.body.compare(0, 34, "status=success\r\ncount=20\r\nuse_time"), 0) << r.body;
	/* The load test cannot flood the log: counts past the bound, and texts
	 * that are no count, add nothing. */
	for (const char *count : {"101", "4294967316", "-1", "1e9", "", " 5"}) {
		// 4294967316 is 2^32 + 20, so a parser that cut it to 32 bits would see the 20 that was
		// accepted above.
		r = run({{"log.testing", count}}, 1);
		EXPECT_EQ(r.status, 400) << count;
	}
	q = sysdb_query_all_log(0, 0);
	ASSERT_NE(q, nullptr);
	// 21 is the one record inserted at the start plus the 20 from the accepted load test.
	EXPECT_EQ(sysdb_get_query_total_count(q), 21);
	sysdb_free_query_result(q);

	r = run({{"log.download", "1"}}, 2);
	EXPECT_EQ(r.status, 200);
	EXPECT_NE(r.header.find("Content-Disposition: attachment; filename=LogDB\r\n"), std::string::npos) << r.header;
	// The header of an SQLite file ends in a zero byte. The length is given because a std::string
	// built from the literal alone would stop before that byte and hold only 15 characters.
	EXPECT_EQ(r.body.compare(0, 16, std::string("SQLite format 3\0", 16)), 0);

	r = run({{"log.clean", "1"}}, 1);
	EXPECT_EQ(r.body, "status=success\r\n");
	q = sysdb_query_all_log(0, 0);
	ASSERT_NE(q, nullptr);
	// The count must be exactly 0, so cleaning leaves no record of its own behind.
	EXPECT_EQ(sysdb_get_query_total_count(q), 0);
	sysdb_free_query_result(q);
}

/* ---- levels ---- */

TEST_F(CgiSystem, UserLevelCannotSetSystemValues)
{
	http_reply r = run({{"device.name", "hacked"}}, 3);
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body, "status=fail\r\n");
	EXPECT_EQ(g_store.value("device.name"), "0");
	EXPECT_EQ(g_store.commits, 0);
	/* The login notice is open to users and ends the run. */
	r = run({{"user.check", "1"}, {"device.name", "hacked"}}, 3);
	// The notice comes first in the request and still succeeds for a plain user, yet device.name
	// behind it is neither echoed nor stored.
	EXPECT_EQ(r.body, "status=success\r\nuser.check=1\r\n");
	EXPECT_EQ(g_store.value("device.name"), "0");
	/* A value that is not "0" or "1" is passed over and the next row runs. */
	r = run({{"user.check", "2"}, {"device.name", "cam"}}, 2);
	EXPECT_EQ(r.body, "status=success\r\ndevice.name=cam\r\n");
}

/* ---- device ---- */

TEST_F(CgiSystem, DeviceSettings)
{
	// The log threshold is shared by the whole process. It is saved here and put back at the end
	// so that later tests do not run at level 5.
	int32_t threshold = g_log_threshold;
	http_reply r = run({{"device.name", "Front door"}, {"device.telnet", "7"}, {"device.debug_level", "5"}}, 2);
	EXPECT_EQ(r.body, "status=success\r\ndevice.name=Front door\r\ndevice.telnet=7\r\ndevice.debug_level=5\r\n");
	EXPECT_EQ(g_store.value("device.name"), "Front door");
	// The reply echoes the 7 that was sent, while the store gets the switch value 1.
	EXPECT_EQ(g_store.value("device.telnet"), "1");
	EXPECT_EQ(g_log_threshold, 5);
	// The fakes record the command instead of running it; the comparison also shows that no second
	// script was started.
	EXPECT_EQ(g_commands, std::vector<std::string>{"/etc/init.d/S23telnetd start"});
	common_set_log_level(threshold);
}

/* Numbers out of their range and names with control characters are refused
 * whole: the error reply, nothing stored, nothing committed. */
TEST_F(CgiSystem, DeviceRefusesBadNumbersAndControlCharacters)
{
	// No expected value is listed because every watched key is seeded with "0". In the last two
	// rows the watched key is the one that was sent a good value, which shows that all values are
	// checked before the first is stored. 4294967297 is 2^32 + 1 and would become a valid 1 if cut
	// to 32 bits, and \xc2\x85 is the control character U+0085 in UTF-8.
	struct refusal {
		const char *name;
		std::vector<std::pair<std::string, std::string>> params;
		const char *unchanged_key;
	} cases[] = {
		{"name switch 2", {{"device.nameosd", "2"}}, "device.nameosd"},
		{"time switch negative", {{"device.timeosd", "-1"}}, "device.timeosd"},
		{"position 4", {{"device.osdposition", "4"}}, "device.osdposition"},
		{"position with blank", {{"device.osdposition", " 1"}}, "device.osdposition"},
		{"size 4", {{"CAM_OSD_SIZE_1", "4"}}, "CAM_OSD_SIZE_1"},
		{"size past 32 bits", {{"CAM_OSD_SIZE_4", "4294967297"}}, "CAM_OSD_SIZE_4"},
		{"size hexadecimal", {{"CAM_OSD_SIZE_2", "0x1"}}, "CAM_OSD_SIZE_2"},
		{"size empty", {{"CAM_OSD_SIZE_3", ""}}, "CAM_OSD_SIZE_3"},
		{"name with line break", {{"device.name", "Cam\r\nX"}}, "device.name"},
		{"name with tab", {{"device.name", "Cam\tX"}}, "device.name"},
		{"name with escape", {{"device.name", "Cam\x1b[2J"}}, "device.name"},
		{"name with DEL", {{"device.name", "Cam\x7f"}}, "device.name"},
		{"name with C1 control", {{"device.name", "Cam\xc2\x85X"}}, "device.name"},
		/* A good value before a refused one is not stored either. */
		{"good name, bad size", {{"device.name", "Yard"}, {"CAM_OSD_SIZE_2", "9"}}, "device.name"},
		{"good switch, bad name", {{"device.telnet", "1"}, {"device.name", "a\x01"}}, "device.telnet"},
	};
	for (const auto &c : cases) {
		g_store.commits = 0;
		http_reply r = run(c.params, 2);
		EXPECT_EQ(r.status, 400) << c.name;
		EXPECT_EQ(r.body.compare(0, 13, "status=fail\r\n"), 0) << c.name << ": " << r.body;
		EXPECT_EQ(g_store.value(c.unchanged_key), "0") << c.name;
		EXPECT_EQ(g_store.commits, 0) << c.name;
	}
	// One of the refused requests asked for telnet to be switched on, so an empty list shows that
	// refusals start no script either.
	EXPECT_TRUE(g_commands.empty());
	/* In range: stored as the number it is; UTF-8 letters are no controls. */
	http_reply r = run({{"device.osdposition", "03"}, {"CAM_OSD_SIZE_1", "3"}, {"device.name", "Caf\xc3\xa9 \xe2\x80\x93 1"}}, 2);
	// The dash is the bytes e2 80 93, two of which lie in the range 80 to 9f. It passes only if
	// the control check looks at decoded characters and not at single bytes.
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(g_store.value("device.osdposition"), "3");
	EXPECT_EQ(g_store.value("CAM_OSD_SIZE_1"), "3");
	EXPECT_EQ(g_store.value("device.name"), "Caf\xc3\xa9 \xe2\x80\x93 1");
}

/* ---- time ---- */

class CgiSystemTime : public CgiSystem {
protected:
	// Builds a zone folder, a zone table and an etc folder under the temporary directory and
	// points the CGI at them, so a zone change leaves the machine's own files alone.
	void SetUp() override
	{
		CgiSystem::SetUp();
		fs::create_directories(dir / "zoneinfo/Asia");
		// Each stream is a temporary that closes at the end of its statement, so the files are
		// complete before the CGI reads them. They hold only the four-byte mark of a compiled zone
		// file.
		std::ofstream(dir / "zoneinfo/Asia/Taipei") << "TZif";
		std::ofstream(dir / "zoneinfo/UTC") << "TZif";
		// In this table Z lines define zones and L lines give another name to one. UTC is listed
		// only as a link to Etc/UTC, so accepting it depends on the L lines being read too.
		// Asia/Gone is listed without a file in the folder.
		std::ofstream(dir / "tzdata.zi") << "# version\nZ Asia/Taipei 8:6 - LMT 1896\nZ Asia/Gone 1 - X\n"
						    "Z Etc/UTC 0 - UTC\nL Etc/UTC UTC\n";
		fs::create_directories(dir / "etc");
		system_test_set_paths((dir / "zoneinfo").c_str(), (dir / "tzdata.zi").c_str(), (dir / "etc/localtime").c_str(),
				      (dir / "etc/TZ").c_str());
		const char *tz = getenv("TZ");
		// The text is copied because the tests change TZ, after which the pointer from getenv may
		// no longer be valid. had_tz keeps an unset variable apart from an empty one.
		saved_tz = tz ? tz : "";
		had_tz = tz != nullptr;
	}
	void TearDown() override
	{
		if (had_tz)
			setenv("TZ", saved_tz.c_str(), 1);
		else
			unsetenv("TZ");
		// Changing the variable does not by itself refresh the C library's zone data; tzset makes
		// it read TZ again.
		tzset();
		// Done here and not in the test body, so the replaced clock is given up even when a test
		// ends early on a failed assertion.
		plat_test_set_ops(nullptr);
		CgiSystem::TearDown();
	}
	std::string saved_tz;
	bool had_tz = false;
};

TEST_F(CgiSystemTime, ZonesOnlyFromTheZoneTable)
{
	// A name must be in the table and also have its file. "Asia/../UTC" would lead to an existing
	// file but is refused because the table has no such name, and a trailing line break is not
	// trimmed away.
	const std::pair<const char *, int32_t> names[] = {
		{"Asia/Taipei", 1}, {"UTC", 1},		 {"Asia/Gone", 0} /* listed, no file */,
		{"Asia/Tokyo", 0} /* not listed */, {"../../etc/passwd", 0}, {"/etc/passwd", 0},
		{"Asia/../UTC", 0}, {"", 0},		 {"Asia/Taipei\n", 0},
	};
	for (const auto &[name, ok] : names)
		EXPECT_EQ(system_is_valid_timezone(name), ok) << name;

	http_reply r = run({{"time.ntp_timezone", "../../../etc/shadow"}}, 2);
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(g_store.value("time.ntp_timezone"), "UTC");
	// symlink_status looks at the link itself. Plain exists() would follow it and report a link to
	// a nonexistent target as absent, hiding that one had been made.
	EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "etc/localtime")));
}

// A zone change has four results that must agree: the stored key, the localtime link, the TZ file
// and the TZ variable of the running process. The file has a leading colon and a line break, which
// the variable does not.
TEST_F(CgiSystemTime, ZoneMovesLocaltimeAndTz)
{
	http_reply r = run({{"time.ntp_timezone", "Asia/Taipei"}}, 2);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "status=success\r\ntime.ntp_timezone=Asia/Taipei\r\n");
	EXPECT_EQ(g_store.value("time.ntp_timezone"), "Asia/Taipei");
	EXPECT_EQ(fs::read_symlink(dir / "etc/localtime"), dir / "zoneinfo/Asia/Taipei");
	std::ifstream tz(dir / "etc/TZ");
	std::string text((std::istreambuf_iterator<char>(tz)), {});
	EXPECT_EQ(text, ":Asia/Taipei\n");
	EXPECT_STREQ(getenv("TZ"), "Asia/Taipei");
	EXPECT_GE(g_store.commits, 1);
}

// The clock hook is a plain function pointer with no argument for test data, so the fake reports
// through these two globals. A test has to reset the counter itself before each request it wants
// to judge.
struct timespec g_set_time{};
int g_set_calls = 0;
int fake_set_time(const struct timespec *ts)
{
	g_set_time = *ts;
	g_set_calls++;
	return 0;
}

TEST_F(CgiSystemTime, ManualTimeGoesThroughThePlatformClock)
{
	// The call hands back a table of operations, which is copied so that only the clock entry
	// differs and the other platform calls keep working.
	plat_ops ops = *plat_test_set_ops(nullptr);
	ops.set_time_of_day = fake_set_time;
	plat_test_set_ops(&ops);
	g_set_calls = 0;
	// The text is read as local time, so the zone is fixed first. In UTC, 20300102030405 is 2
	// January 2030, 03:04:05: 1893456000 for the start of the year, plus 86400 for one day, plus
	// 11045 for the hours, minutes and seconds, which gives 1893553445.
	setenv("TZ", "UTC", 1);
	tzset();
	http_reply r = run({{"time.manual", "20300102030405"}}, 2);
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(g_set_calls, 1);
	EXPECT_EQ(g_set_time.tv_sec, 1893553445);
	EXPECT_EQ(g_commands, std::vector<std::string>{"/etc/init.d/K92setclock stop"});

	// In order: a year before 1970, month 13, day 32, hour 24, minute 60, a text one digit short,
	// one with separators and one with a sign. The last two are 14 characters long like a good
	// value, so checking the length alone would let them through.
	for (const char *bad : {"19691231235959", "20301302030405", "20300132030405", "20300102240405", "20300102036005",
				"2030010203040", "2030-1-2 3:4:5", "+0300102030405"}) {
		g_set_calls = 0;
		r = run({{"time.manual", bad}}, 2);
		EXPECT_EQ(r.status, 400) << bad;
		// The status alone would not show a clock that was moved before the refusal, so the call
		// count is checked as well.
		EXPECT_EQ(g_set_calls, 0) << bad;
	}
}

TEST_F(CgiSystemTime, NtpScriptFollowsTheSyncSwitch)
{
	http_reply r = run({{"time.ntp_sync", "1"}, {"time.ntp_server", "192.0.2.1"}}, 2);
	EXPECT_EQ(r.status, 200);
	// Commands pile up over the whole test, so only the last one belongs to the request just made.
	EXPECT_EQ(g_commands.back(), "/etc/init.d/S47ntpclient restart");
	/* A server change alone keeps NTP as the stored switch says. */
	r = run({{"time.ntp_server", "192.0.2.2"}}, 2);
	EXPECT_EQ(g_commands.back(), "/etc/init.d/S47ntpclient restart");
	r = run({{"time.ntp_sync", "0"}}, 2);
	EXPECT_EQ(g_commands.back(), "/etc/init.d/S47ntpclient stop");
	// The stored switch is "0" from the request before, so a bad text wrongly taken as on would
	// show; 4294967297, for example, is 2^32 + 1 and would wrap to 1.
	for (const char *bad : {"", "x", "1x", "00x", "2", "-1", "0x1", "4294967297", " 1"}) {
		r = run({{"time.ntp_sync", bad}}, 2);
		EXPECT_EQ(r.status, 400) << bad;
		EXPECT_EQ(r.body.compare(0, 13, "status=fail\r\n"), 0) << bad;
		EXPECT_EQ(g_store.value("time.ntp_sync"), "0") << bad;
	}
	r = run({{"time.ntp_sync", "01"}}, 2);
	EXPECT_EQ(r.status, 200);
	// A leading zero is accepted and dropped: "01" is stored as "1", while "00x" above is refused
	// for its letter.
	EXPECT_EQ(g_store.value("time.ntp_sync"), "1");
	r = run({{"time.ntp_sync", "0"}}, 2);
	/* Time and holiday keys together: only the time changes. */
	r = run({{"time.ntp_sync", "0"}, {"time.holiday", "1"}}, 2);
	EXPECT_EQ(r.body, "status=success\r\ntime.ntp_sync=0\r\n");
	EXPECT_EQ(g_store.value("time.holiday"), "0");
}

/* ---- holidays ---- */

TEST_F(CgiSystem, Holidays)
{
	// Start and end are both 1 May 08:00. An empty span is refused while the holiday is enabled,
	// and the same span is accepted next when it is disabled, so the order of the two times
	// matters only for an enabled one.
	http_reply r = run({{"time.holiday3", "1"}, {"time.holiday_start3", "05010800"}, {"time.holiday_end3", "05010800"}}, 2);
	EXPECT_EQ(r.status, 400) << "an enabled holiday must start before it ends";
	EXPECT_EQ(g_store.value("time.holiday3"), "0");

	r = run({{"time.holiday3", "0"}, {"time.holiday_start3", "05010800"}, {"time.holiday_end3", "05010800"}}, 2);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(g_store.value("time.holiday_start3"), "05010800");

	r = run({{"time.holiday_start4", "13010000"}, {"time.holiday", "1"}}, 2);
	EXPECT_EQ(r.status, 400);
	// Month 13 refuses the request, and the failure reply echoes each key that was sent, the valid
	// time.holiday included.
	EXPECT_EQ(r.body, "status=fail\r\ntime.holiday_start4=13010000\r\ntime.holiday=1\r\n");

	for (const char *bad : {"Eve\nX", "Eve\x1b", "Eve\xc2\x9b"}) {
		r = run({{"time.holiday_name6", bad}}, 2);
		EXPECT_EQ(r.status, 400) << bad;
		// The refused name is echoed byte for byte, control characters included. \xc2\x9b is
		// U+009B, a control character that takes two bytes in UTF-8.
		EXPECT_EQ(r.body, std::string("status=fail\r\ntime.holiday_name6=") + bad + "\r\n");
		EXPECT_EQ(g_store.value("time.holiday_name6"), "");
	}

	// A span inside one day is enough: 31 December from 20:00 to 23:59. Quotes are ordinary
	// characters in a name and are stored unescaped.
	r = run({{"time.holiday5", "1"}, {"time.holiday_name5", "New \"Year\""}, {"time.holiday_start5", "12312000"},
		 {"time.holiday_end5", "12312359"}, {"time.holiday", "1"}},
		2);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(g_store.value("time.holiday5"), "1");
	EXPECT_EQ(g_store.value("time.holiday_name5"), "New \"Year\"");
	EXPECT_EQ(g_store.value("time.holiday"), "1");
}

/* ---- OSD ---- */

TEST_F(CgiSystem, OsdChecksAndKeepsTheStoreWhenTheOsdRefuses)
{
	http_reply r = run({{"osd.time.startx", "5001"}}, 2);
	EXPECT_EQ(r.status, 400);
	// Many number parsers would accept these, skipping the blank or the plus sign or reading
	// hexadecimal or an exponent. Only plain decimal digits may pass, and 4294967297 must not wrap
	// to 1.
	for (const char *bad : {"+100", " 100", "100 ", "0x10", "-0", "4294967297", "1e3"}) {
		r = run({{"osd.time.startx", bad}}, 2);
		EXPECT_EQ(r.status, 400) << bad;
		EXPECT_EQ(r.body, std::string("status=fail\r\nosd.time.startx=") + bad + "\r\n") << bad;
		EXPECT_EQ(g_store.value("osd.time.startx"), "0") << bad;
	}
	// These keys are not in the fixture's store, so only the status is checked for them.
	for (auto [key, bad] : {std::pair{"osd.font.starty", "9501"}, std::pair{"osd.time.type", "4"},
				std::pair{"osd.ptz.type", "-1"}}) {
		r = run({{key, bad}}, 2);
		EXPECT_EQ(r.status, 400) << key << "=" << bad;
	}
	r = run({{"osd.time.foreground", "purple"}}, 2);
	EXPECT_EQ(r.status, 400);
	/* Valid values, but no OSD runs in this process: refused and undone. */
	r = run({{"osd.time", "1"}, {"osd.time.startx", "100"}}, 2);
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body, "status=fail\r\nosd.time=1\r\nosd.time.startx=100\r\n");
	EXPECT_EQ(g_store.value("osd.time"), "0");
	EXPECT_EQ(g_store.value("osd.time.startx"), "0");
	// The counter is not reset anywhere in this test, so it covers every request above, including
	// the one whose values were fine and were then undone.
	EXPECT_EQ(g_store.commits, 0);
}

/* ---- users ---- */

TEST_F(CgiSystem, AccountsAndTheirRights)
{
	using params = std::vector<std::pair<std::string, std::string>>;
	/* Accounts and the login policy are the administrator's alone. */
	for (const params &p : std::vector<params>{
		     {{"user.account2", "viewer"}, {"user.password2", "pw2"}, {"user.group2", "3"}},
		     {{"user.account3", "boss"}, {"user.password3", "x"}, {"user.group3", "1"}},
		     {{"user.group1", "4294967297"}},
		     {{"user.password0", "taken-over"}},
		     {{"user.group0", "3"}},
		     {{"user.account0", ""}},
		     {{"user.login_strength", "0"}}}) {
		// Both lower levels are tried with every request, since an operator may set other system
		// keys and must still be stopped here.
		for (int32_t level : {2, 3}) {
			http_reply r = run(p, level);
			EXPECT_EQ(r.status, 400) << p[0].first << " at level " << level;
		}
	}
	EXPECT_EQ(g_store.value("user.account2"), "");
	EXPECT_EQ(g_store.value("user.account3"), "");
	EXPECT_EQ(g_store.value("user.group1"), "2");
	EXPECT_EQ(g_store.value("user.password0"), "pw-admin");
	EXPECT_EQ(g_store.value("user.group0"), "1");
	EXPECT_EQ(g_store.value("user.account0"), "admin");
	// The request sent the same "0" that was already stored, so for this key the refused status is
	// the real evidence.
	EXPECT_EQ(g_store.value("user.login_strength"), "0");
	// Covers all 14 requests, seven at each of two levels.
	EXPECT_EQ(g_store.commits, 0);

	/* Even the administrator stores only a group that is 1, 2 or 3 as
	 * written (no wrap to 1), and no account without a password. */
	for (const params &p : std::vector<params>{
		     {{"user.group1", "4294967297"}},
		     {{"user.group1", "18446744073709551617"}},
		     {{"user.group1", "-4294967295"}},
		     {{"user.group1", "1 "}},
		     {{"user.group1", "+1"}},
		     {{"user.group1", "0"}},
		     {{"user.group1", ""}},
		     {{"user.try_times", "4294967301"}},
		     {{"user.account2", "nopw"}},
		     {{"user.account2", "nopw"}, {"user.password2", ""}},
		     {{"user.password0", ""}}}) {
		// 4294967297 is 2^32 + 1, 18446744073709551617 is 2^64 + 1 and -4294967295 is 1 - 2^32, so
		// each would wrap to 1 and turn the operator in slot 1 into an administrator. 4294967301
		// would wrap to 5 in the same way.
		http_reply r = run(p, 1);
		EXPECT_EQ(r.status, 400) << p[0].first << "=" << p[0].second;
	}
	EXPECT_EQ(g_store.value("user.group1"), "2");
	EXPECT_EQ(g_store.value("user.account2"), "");
	EXPECT_EQ(g_store.value("user.password0"), "pw-admin");
	EXPECT_EQ(g_store.value("user.try_times"), "0");

	/* The administrator makes users and administrators. */
	http_reply r = run({{"user.account2", "viewer"}, {"user.password2", "pw2"}, {"user.group2", "03"}}, 1);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(g_store.value("user.account2"), "viewer");
	// The group is stored as the number it means, so "03" becomes "3".
	EXPECT_EQ(g_store.value("user.group2"), "3");
	r = run({{"user.account3", "boss"}, {"user.password3", "x"}, {"user.group3", "1"}}, 1);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(g_store.value("user.group3"), "1");
	/* An account is deleted with its password. */
	r = run({{"user.account3", ""}, {"user.password3", ""}}, 1);
	// Emptying the name and the password together is how a slot is freed. An empty password sent
	// alone for an existing account was refused above.
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(g_store.value("user.account3"), "");
	// An existing account may be given a password without repeating its name or group.
	r = run({{"user.password2", "pw2"}}, 1);
	EXPECT_EQ(r.status, 200);

	/* A password that does not fit is refused, never cut. */
	r = run({{"user.password2", std::string(35, 'p')}}, 1);
	// 35 characters are one too many and the old password stays in force; 34 is the longest that
	// is stored, and it is stored whole.
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(g_store.value("user.password2"), "pw2");
	r = run({{"user.password2", std::string(34, 'p')}}, 1);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(g_store.value("user.password2"), std::string(34, 'p'));
}

/* Before the first account the caller is anonymous: the summary for the
 * set-up page and the creation of an administrator are all it gets. */
TEST_F(CgiSystem, AccountNamesRefuseControlCharacters)
{
	// Slot 4 is free and the password and group are acceptable, so only the name can cause the
	// refusal. The password is checked too, since a stored one would be left in a slot with no
	// account.
	for (const char *bad : {"eve\r\nadmin", "eve\x7f", "\x1b[1meve", "eve\x01"}) {
		http_reply r = run({{"user.account4", bad}, {"user.password4", "pw-eve"}, {"user.group4", "3"}}, 1);
		EXPECT_EQ(r.status, 400) << bad;
		EXPECT_EQ(r.body.compare(0, 13, "status=fail\r\n"), 0) << bad;
		EXPECT_EQ(g_store.value("user.account4"), "") << bad;
		EXPECT_EQ(g_store.value("user.password4"), "") << bad;
	}
	// The first letter is a two-byte UTF-8 character, so bytes above 7f are not refused as such.
	http_reply r = run({{"user.account4", "\xc3\xa8ve"}, {"user.password4", "pw-eve"}, {"user.group4", "3"}}, 1);
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(g_store.value("user.account4"), "\xc3\xa8ve");
}

TEST_F(CgiSystemLog, FirstUseCreatesTheAdministratorAndNothingElse)
{
	// The fixture's two named accounts are emptied, which leaves none. The same level 1 that
	// passes as administrator in other tests then gets almost nothing.
	g_store.keys["user.account0"].second = "";
	g_store.keys["user.password0"].second = "";
	g_store.keys["user.account1"].second = "";
	ASSERT_EQ(sysdb_insert_log_with_time(time(nullptr), 1, "", "", "keep me", ""), 0);
	using params = std::vector<std::pair<std::string, std::string>>;
	// The refused creations each miss one condition: the group is 2, the group is absent, the
	// password is empty, or a further key comes along. The rest are reads, settings and log
	// actions that level 1 may otherwise use.
	for (const params &p : std::vector<params>{
		     {{"device.telnet", "1"}},
		     {{"device.name", "owned"}},
		     {{"time.ntp_server", "evil.example"}},
		     {{"get", "all"}},
		     {{"get", "device.name"}},
		     {{"log.download", "1"}},
		     {{"log.clean", "1"}},
		     {{"log.testing", "5"}},
		     {{"log.type", "0"}},
		     {{"user.account0", "op"}, {"user.password0", "pw"}, {"user.group0", "2"}},
		     {{"user.account0", "op"}, {"user.password0", "pw"}},
		     {{"user.account0", "admin"}, {"user.password0", ""}, {"user.group0", "1"}},
		     {{"user.account0", "admin"}, {"user.password0", "pw"}, {"user.group0", "1"}, {"user.try_times", "0"}},
	     }) {
		http_reply r = run(p, 1);
		EXPECT_EQ(r.status, 400) << p[0].first << "=" << p[0].second;
		// A refusal must not carry data either: "SQLite" would show up in a downloaded database,
		// and device.name=0 is the seeded value.
		EXPECT_EQ(r.body.find("SQLite"), std::string::npos);
		EXPECT_EQ(r.body.find("device.name=0"), std::string::npos);
	}
	EXPECT_EQ(g_store.value("device.telnet"), "0");
	EXPECT_EQ(g_store.value("device.name"), "0");
	EXPECT_EQ(g_store.value("time.ntp_server"), "0");
	EXPECT_EQ(g_store.value("user.account0"), "");
	EXPECT_EQ(g_store.commits, 0);
	EXPECT_TRUE(g_commands.empty());
	sysdb_query_result *q = sysdb_query_all_log(0, 0);
	ASSERT_NE(q, nullptr);
	// Still the one record inserted above, so the log was neither emptied nor filled by the load
	// test.
	EXPECT_EQ(sysdb_get_query_total_count(q), 1);
	sysdb_free_query_result(q);

	EXPECT_EQ(run({{"get", "server"}}, 1).status, 200);
	// Name, password and group 1 together, with nothing else, is the one form of creation that
	// passes.
	http_reply r = run({{"user.account0", "admin"}, {"user.password0", "Adm1n"}, {"user.group0", "1"}}, 1);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(g_store.value("user.account0"), "admin");
	EXPECT_EQ(g_store.value("user.password0"), "Adm1n");
	EXPECT_EQ(g_store.value("user.group0"), "1");
}

TEST_F(CgiSystem, PlainUpgradeSwitchIsTheAdministrators)
{
	// The common SetUp does not seed this key, so the test adds it before it can check that a
	// refusal leaves it alone.
	g_store.add(CGIH_FILE_SYSTEM, SYSTEM_PLAIN_UPGRADE_KEY, "0");
	// The first request has a good value but too low a level, the second the right level but a bad
	// value; either is enough for a refusal.
	EXPECT_EQ(run({{SYSTEM_PLAIN_UPGRADE_KEY, "1"}}, 2).status, 400);
	EXPECT_EQ(run({{SYSTEM_PLAIN_UPGRADE_KEY, "2"}}, 1).status, 400);
	EXPECT_EQ(g_store.value(SYSTEM_PLAIN_UPGRADE_KEY), "0");
	EXPECT_EQ(run({{SYSTEM_PLAIN_UPGRADE_KEY, "1"}}, 1).status, 200);
	EXPECT_EQ(g_store.value(SYSTEM_PLAIN_UPGRADE_KEY), "1");
}

/* ---- time texts ---- */

TEST(CgiSystemParse, LogTimeBounds)
{
	// This test has no fixture to prepare the zone, and the expected seconds are right only when
	// the texts are read as UTC.
	setenv("TZ", "UTC", 1);
	tzset();
	// Fourteen digits are YYYYMMDDhhmmss, and twelve are the same with a two-digit year, so 25
	// means 2025. Both good texts are midnight on 1 January 2025. Eight or fifteen digits, a
	// letter or month 13 are refused.
	const std::pair<const char *, int64_t> cases[] = {
		{"20250101000000", 1735689600}, {"250101000000", 1735689600}, {"20250101", -1},
		{"2025010100000a", -1},		{"20251301000000", -1},	      {"", -1},
		{"202501010000000", -1},
	};
	for (const auto &[text, want] : cases) {
		int64_t s = 0;
		int32_t r = system_parse_log_time(text, &s);
		// A refusal is mapped to -1 so that one comparison covers both the return code and the
		// parsed time.
		EXPECT_EQ(r == 0 ? s : -1, want) << text;
	}
	unsetenv("TZ");
	tzset();
}

} // namespace
