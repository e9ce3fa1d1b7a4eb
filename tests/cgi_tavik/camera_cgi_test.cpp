// The camera CGIs' own logic on an in-memory store: block lists between
// the viewer's and the sensor's numbering, the recorded stream's frame
// records, the factory value checks, the alarm setters checking a whole
// request before storing, and the control table's rights.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cgi_tavik/web/cgi_control_status.h"
#include "cgi_tavik/web/cgi_factory.h"
#include "cgi_tavik/web/cgi_sdlist.h"
#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_tavik.h"
#include "cgi_tavik/web/cgi_stream.h"
#include "cgi_tavik/md_block.h"
#include "component/media/av_stream_center.h"
#include "tests/cgi_tavik/cgi_test_util.h"

using namespace cgi_test;

namespace {

// Runs one conversion and returns the text left behind. md_block_convert rewrites its buffer in
// place, so the input is first copied into a zero-filled buffer of the given size; that size
// limits both the input and the result. Direction 1 turns the viewer's numbers into stored ones, 0
// goes back.
std::string convert(md_orientation o, int32_t direction, std::string text, size_t size = 1024)
{
	std::vector<char> buffer(size, '\0');
	snprintf(buffer.data(), size, "%s", text.c_str());
	md_block_convert(o, direction, buffer.data(), size);
	return buffer.data();
}

// The rows fit a grid of 240 blocks, 20 to a viewer's row and 12 rows. Mirror turns column c into
// 19 - c: block 25 is row 1, column 5, so it becomes 20 + 14 = 34. Flip turns row r into 11 - r:
// block 0 becomes 11 * 20 = 220. Under rotation the stored rows are 12 wide: viewer row r, column
// c lands on (19 - c) * 12 + r, so block 0 gives 228, and stored block 0 comes back as 19.
TEST(MdBlock, ConvertsBetweenViewerAndSensorForEachOrientation)
{
	struct row {
		const char *name;
		md_orientation o;
		int32_t direction;
		const char *in, *out;
	} rows[] = {
		{"mirror, viewer to stored", {1, 0, 0}, 1, "3,25", "16v34v"},
		{"mirror, stored to viewer", {1, 0, 0}, 0, "16v34v", "3v25v"},
		{"flip", {0, 1, 0}, 1, "0", "220v"},
		{"mirror and flip", {1, 1, 0}, 1, "0v1v", "238v239v"},
		{"rotate, viewer to stored", {0, 0, 1}, 1, "0", "228v"},
		{"rotate, stored to viewer", {0, 0, 1}, 0, "0", "19v"},
		{"rotate and mirror", {1, 0, 1}, 1, "0", "0v"},
		{"no turn leaves the text", {0, 0, 0}, 1, "3,25", "3,25"},
		{"a letter first is an empty list", {1, 0, 0}, 1, "a3,25", ""},
		{"a block past the grid ends the list", {1, 0, 0}, 1, "4,300,5", "15v"},
		{"240 is past the grid", {1, 0, 0}, 1, "240,1", ""},
		{"a separator without digits ends it", {1, 0, 0}, 1, "1,,2", "18v"},
		{"duplicates once, ascending", {0, 1, 0}, 1, "5v5v0v", "220v225v"},
		{"a very long number", {1, 0, 0}, 1, "99999999999999999999,1", ""},
	};
	// Input may separate blocks with commas or with v, while converted output ends each entry with
	// v. A bad entry drops itself and what follows but keeps the blocks before it: in "4,300,5"
	// only 4 survives, mirrored to 15.
	for (const row &r : rows)
		EXPECT_EQ(convert(r.o, r.direction, r.in), r.out) << r.name;
}

TEST(MdBlock, EveryBlockComesBackInEveryOrientation)
{
	for (int m = 0; m < 2; m++)
		for (int f = 0; f < 2; f++)
			for (int r = 0; r < 2; r++) {
				// With no turn the text is left as it is, so there is no mapping to test.
				if (!m && !f && !r)
					continue;
				md_orientation o{m, f, r};
				std::string all;
				// The full list is 10 * 2 + 90 * 3 + 140 * 4 = 850 characters, which fits the
				// default buffer of 1024, so no entry is lost to the size limit.
				for (int n = 0; n < 240; n++)
					all += std::to_string(n) + "v";
				const std::string stored = convert(o, 1, all);
				// Output is ascending and without duplicates, so getting the same list back means
				// that no two blocks landed on one place and none left the grid.
				EXPECT_EQ(stored, all) << "the grid maps onto itself: " << m << f << r;
				for (int n = 0; n < 240; n++) {
					const std::string one = std::to_string(n) + "v";
					// The full list can't show a wrong pairing, since each permutation of the grid
					// yields the same sorted text. Going there and back one block at a time proves
					// that direction 0 undoes direction 1.
					EXPECT_EQ(convert(o, 0, convert(o, 1, one)), one) << n << " in " << m << f << r;
				}
			}
}

TEST(MdBlock, KeepsWholeEntriesWithinTheBuffer)
{
	/* "220v225v" does not fit 8 bytes with its terminator: one entry. */
	EXPECT_EQ(convert({0, 1, 0}, 1, "0,5", 8), "220v");
	// Eight characters and the terminator need exactly 9 bytes, so this is the smallest size that
	// holds both entries.
	EXPECT_EQ(convert({0, 1, 0}, 1, "0,5", 9), "220v225v");
}

// Checks the header byte for byte. Stamps come in as microseconds and are stored as whole
// milliseconds, rounded down: 1999 becomes 1. The last row is 2^32 + 5 milliseconds, of which the
// 32-bit field keeps 5.
TEST(StreamRecord, HeaderFields)
{
	struct row {
		int32_t media, sub;
		uint64_t stamp_us;
		int32_t length;
		uint32_t stamp_ms;
		uint8_t klass, codec;
	} rows[] = {
		{AV_MEDIA_H264, AV_SUB_NON_KEY, 5000123456ull, 100, 5000123, 2, 0},
		{AV_MEDIA_H264, AV_SUB_KEY, 1999, 7, 1, 1, 0},
		{AV_MEDIA_H265, AV_SUB_NON_KEY, 0, 1, 0, 2, 4},
		{AV_MEDIA_MJPEG, AV_SUB_OTHER, 0, 1, 0, 1, 2},
		{AV_MEDIA_G711, AV_SUB_OTHER, 0, 1, 0, 1, 1},
		{AV_MEDIA_AAC, AV_SUB_OTHER, 0, 1, 0, 1, 5},
		/* Only the low 32 bits of the milliseconds. */
		{AV_MEDIA_AAC, AV_SUB_OTHER, (1ull << 32) * 1000 + 5000, 1, 5, 1, 5},
	};
	for (const row &r : rows) {
		uint8_t h[GETSTREAM_RECORD_HEADER_SIZE];
		// Filling with 0xAA first makes a byte that the function fails to write show up in the
		// comparison, where the unused bytes must be zero.
		memset(h, 0xAA, sizeof h);
		ASSERT_TRUE(getstream_record_header(h, r.media, r.sub, r.stamp_us, r.length));
		uint8_t want[GETSTREAM_RECORD_HEADER_SIZE] = {'W', 'W'};
		// The length field counts 24 bytes on top of the payload: a frame of 100 is stored as 124,
		// low byte first.
		const uint32_t total = static_cast<uint32_t>(24 + r.length);
		for (int i = 0; i < 4; i++) {
			want[4 + i] = static_cast<uint8_t>(total >> (8 * i));
			// The stamp starts at offset 9, not 8, so it isn't aligned and is compared byte by
			// byte.
			want[9 + i] = static_cast<uint8_t>(r.stamp_ms >> (8 * i));
		}
		want[20] = r.klass;
		want[22] = r.codec;
		EXPECT_EQ(0, memcmp(h, want, sizeof h)) << "media " << r.media << " sub " << r.sub;
	}
	uint8_t h[GETSTREAM_RECORD_HEADER_SIZE];
	// Media numbers without a record form return false, so a caller has to check the result before
	// sending the header.
	EXPECT_FALSE(getstream_record_header(h, 4, 0, 0, 1));
	EXPECT_FALSE(getstream_record_header(h, 8, 0, 0, 1));
}

TEST(StreamRecord, ContentTypeOfLiveFrames)
{
	// Numbers outside the known video and AAC kinds fall back to audio/pcmu, even 0 and 99; there
	// is no error result.
	const std::vector<std::pair<int32_t, const char *>> rows = {
		{1, "video/h264"}, {2, "video/h265"}, {3, "video/jpeg"}, {7, "audio/aac"},
		{6, "audio/pcmu"}, {4, "audio/pcmu"}, {0, "audio/pcmu"}, {99, "audio/pcmu"},
	};
	for (const auto &[media, type] : rows)
		EXPECT_STREQ(getstream_content_type(media), type) << media;
}

TEST(FactoryChecks, AddressesMasksAndMac)
{
	for (const char *ok : {"10.0.0.1", "192.0.2.10", "1.1.1.1"})
		EXPECT_TRUE(factory_is_ipv4_address(ok)) << ok;
	for (const char *bad : {"0.0.0.0", "255.255.255.255", "10.0.0", "10.0.0.1 ", "10.0.0.256", "", "a.b.c.d"})
		EXPECT_FALSE(factory_is_ipv4_address(bad)) << bad;
	for (const char *ok : {"255.255.255.0", "255.255.0.0", "255.255.255.252"})
		EXPECT_TRUE(factory_is_netmask(ok)) << ok;
	for (const char *bad : {"255.0.255.0", "0.0.0.0", "255.255.255.255", "255.255.255.1"})
		EXPECT_FALSE(factory_is_netmask(bad)) << bad;
	for (const char *ok : {"00:11:22:33:44:55", "aa:BB:cc:DD:ee:FF"})
		EXPECT_TRUE(factory_is_mac(ok)) << ok;
	for (const char *bad : {"00-11-22-33-44-55", "00:11:22:33:44:5G", "00:11:22:33:44:555", "0:11:22:33:44:55", ""})
		EXPECT_FALSE(factory_is_mac(bad)) << bad;
}

// Gives each test a freshly seeded fake store. The setters read and write the global g_store,
// where sets records what was stored and commits counts the commits.
class CameraStore : public ::testing::Test {
protected:
	void SetUp() override
	{
		install_fakes();
		for (const char *k : {"alarm.motion", "alarm.motion_sensitivity", "alarm.motion_dwell_time",
				      "alarm.motion.block", "alarm.tampering", "alarm.tampering_dec_time",
				      "alarm.tampering_dwell_time", "alarm.tampering_sensitivity", "alarm.network",
				      "image.mirror", "image.flip", "image.rotate"})
			g_store.add(CGIH_FILE_CONTROL, k, "0");
		// Adding a key again replaces its value, here the 0 from the loop; the mirror test below
		// relies on the same thing.
		g_store.add(CGIH_FILE_CONTROL, "alarm.motion_sensitivity", "10");
		g_store.add(CGIH_FILE_CONTROL, "alarm.motion.block", "0v");
		for (const char *k : {"factory.ip.address", "factory.device.name", "factory.user.password0", "MODEL_TYPE"})
			g_store.add(CGIH_FILE_FACTORY, k, "");
	}
	void TearDown() override { remove_fakes(); }

	/* Runs a setter on a GET request: its result and output. */
	template <typename F>
	std::pair<int32_t, std::string> run(F setter, const std::vector<std::pair<std::string, std::string>> &params,
					    const char *path = "/control")
	{
		// The connection is null, so setters run this way have to answer through out alone. Tests
		// of a whole reply use a captured_connection instead.
		auto r = get_request(params);
		char out[CGIH_OUTPUT_SIZE] = "";
		const int32_t rc = setter(nullptr, r.get(), "192.0.2.1", path, 0, out, sizeof out);
		return {rc, out};
	}
};

TEST_F(CameraStore, AlarmSettersCheckTheWholeRequestBeforeStoring)
{
	// Several rows pair a good value with a bad one. In the first, sensitivity 50 is acceptable,
	// but dwell time 0 must keep it from being stored as well.
	struct row {
		const char *name;
		std::vector<std::pair<std::string, std::string>> params;
		int32_t rc;
	} rows[] = {
		{"dwell 0", {{"alarm.motion_sensitivity", "50"}, {"alarm.motion_dwell_time", "0"}}, -1},
		{"sensitivity 100", {{"alarm.motion_sensitivity", "100"}}, -1},
		{"not digits only", {{"alarm.motion_sensitivity", "5x"}}, -1},
		{"switch 2", {{"alarm.motion", "2"}, {"alarm.motion_sensitivity", "20"}}, -1},
		{"block list of 1,024 characters", {{"alarm.motion.block", std::string(1024, '1')}}, -1},
	};
	for (const row &r : rows) {
		auto [rc, out] = run(control_set_alarm_motion, r.params);
		EXPECT_EQ(rc, r.rc) << r.name;
		// The streamed text is evaluated only when the check fails, that is when sets has an
		// entry, so front() is never called on an empty list. sets isn't cleared between rows, so
		// a value stored by one row also fails the rows after it.
		EXPECT_TRUE(g_store.sets.empty()) << r.name << " stored " << g_store.sets.front();
		/* A refused value is shown too. */
		EXPECT_NE(out.find(r.params.front().first + "="), std::string::npos) << r.name;
	}
	// The largest accepted values: 99 where 100 was refused, and 1023 characters where 1024 was.
	auto [rc, out] = run(control_set_alarm_motion, {{"alarm.motion_sensitivity", "99"},
							{"alarm.motion.block", std::string(1023, '1')}});
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(g_store.value("alarm.motion_sensitivity"), "99");
	EXPECT_EQ(g_store.value("alarm.motion.block"), std::string(1023, '1'));
	// One commit covers both values, and the five refused requests before it added none.
	EXPECT_EQ(g_store.commits, 1);
}

TEST_F(CameraStore, OlderTamperPageUsesItsOwnNames)
{
	// The path chooses the set of names. Under /apply.cgi TD_FLAG and TD_TIMER count, and
	// alarm.tampering=0 in the same request doesn't override TD_FLAG=1.
	auto [rc, out] = run(control_set_alarm_tampering,
			     {{"TD_FLAG", "1"}, {"TD_TIMER", "30"}, {"alarm.tampering", "0"},
			      {"alarm.tampering_sensitivity", "70"}},
			     "/apply.cgi");
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(g_store.value("alarm.tampering"), "1");
	EXPECT_EQ(g_store.value("alarm.tampering_dec_time"), "30");
	EXPECT_EQ(g_store.value("alarm.tampering_sensitivity"), "0") << "the old page cannot set the sensitivity";
	EXPECT_NE(out.find("alarm.tampering=0\r\n"), std::string::npos);
	// Without a path argument run uses /control, so the current names apply. The switch keeps the
	// 1 stored by the first call.
	std::tie(rc, out) = run(control_set_alarm_tampering, {{"TD_FLAG", "0"}, {"alarm.tampering_sensitivity", "70"}});
	EXPECT_EQ(g_store.value("alarm.tampering"), "1") << "the current page ignores the old name";
	EXPECT_EQ(g_store.value("alarm.tampering_sensitivity"), "70");
}

TEST_F(CameraStore, OlderMotionFormConvertsAndAnswersGet)
{
	// Mirroring must be on before the setter runs, because it decides how the list is converted: 3
	// becomes 16 and 25 becomes 34.
	g_store.add(CGIH_FILE_CONTROL, "image.mirror", "1");
	auto [rc, out] = run(control_set_alarm_motion_compatible, {{"mdBlock", "3,25"}, {"mdSen", "40"}});
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(g_store.value("alarm.motion.block"), "16v34v");
	EXPECT_EQ(g_store.value("alarm.motion_sensitivity"), "40");
	// The reply repeats the list as the viewer sent it, not in the stored numbering, and its lines
	// end in a bare newline.
	EXPECT_EQ(out, "mdBlock=3,25\nmdSen=40\n");
	std::tie(rc, out) = run(control_set_alarm_motion_compatible, {{"mdEv", "get"}});
	// A query returns 1, which sets it apart from 0 for a stored change and -1 for a refusal. The
	// stored 16v34v is turned back to 3v25v for the viewer.
	EXPECT_EQ(rc, 1);
	EXPECT_EQ(out, "mdEv=0\nmdSen=40\nmdBlock=3v25v\n");
	// The accepted request above left entries here, which would hide whether the refused one
	// stores anything.
	g_store.sets.clear();
	std::tie(rc, out) = run(control_set_alarm_motion_compatible, {{"mdBlock", std::string(1200, '1')}});
	EXPECT_EQ(rc, -1);
	EXPECT_TRUE(g_store.sets.empty()) << "an over-long list is refused, not cut";
}

TEST_F(CameraStore, OlderMotionFormChecksAsTheCurrentFormDoes)
{
	// One bad value refuses the whole form. The row with a good list and switch fails on
	// sensitivity 100 alone, one above the limit that passes after the loop.
	struct row {
		const char *name;
		std::vector<std::pair<std::string, std::string>> params;
	} rows[] = {
		{"switch abc", {{"mdEv", "abc"}}},
		{"switch 2", {{"mdEv", "2"}}},
		{"sensitivity 999", {{"mdSen", "999"}}},
		{"sensitivity 5x", {{"mdSen", "5x"}}},
		{"sensitivity -1", {{"mdSen", "-1"}}},
		{"good list, bad sensitivity", {{"mdBlock", "3,25"}, {"mdEv", "1"}, {"mdSen", "100"}}},
		{"the issue's pair", {{"mdEv", "abc"}, {"mdSen", "999"}}},
	};
	for (const row &r : rows) {
		g_store.sets.clear();
		auto [rc, out] = run(control_set_alarm_motion_compatible, r.params);
		EXPECT_EQ(rc, -1) << r.name;
		EXPECT_TRUE(g_store.sets.empty()) << r.name << " stored " << g_store.sets.front();
	}
	auto [rc, out] = run(control_set_alarm_motion_compatible, {{"mdEv", "0"}, {"mdSen", "99"}});
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(g_store.value("alarm.motion_sensitivity"), "99");
}

TEST_F(CameraStore, NumbersThatAreNotNumbersAreRefused)
{
	for (const char *k : {"FEATURE_MAX_TIMER", "FEATURE_MAX_DIGITAL_OUTPUT", "FEATURE_MAX_VIRTUAL_INPUT",
			      "FEATURE_MAX_VIRTUAL_COUNTER"})
		g_store.add(CGIH_FILE_CONTROL, k, "1");
	using setter = int32_t (*)(connection_data *, parser_data *, const char *, const char *, int32_t, char *,
				   int32_t);
	// The rows cover text without digits, digits with a tail, a sign without digits, an empty
	// value and a number beyond 32 bits: 99999999999 is more than 2147483647.
	struct row {
		const char *name, *value;
		setter run;
	} rows[] = {
		{"timer.countdown0", "abc", control_set_timer},	{"timer.countdown0", "5s", control_set_timer},
		{"timer.countdown0", "", control_set_timer},	{"relay1", "abc", control_set_io_param},
		{"alarm.output0", "1x", control_set_io_param}, {"virtual.input0", "on", control_set_io_param},
		{"counter.add0", "+x", control_set_counter},	{"counter.value0", "12abc", control_set_counter},
		{"relay1", "99999999999", control_set_io_param},
	};
	for (const row &r : rows) {
		// run is the fixture's helper, while r.run is the setter the row names.
		auto [rc, out] = run(r.run, {{r.name, r.value}});
		EXPECT_EQ(rc, -1) << r.name << "=" << r.value;
		EXPECT_NE(out.find(std::string(r.name) + "="), std::string::npos) << r.name << ": shown too";
	}
}

TEST_F(CameraStore, ControlTableStopsAtTheAdministratorsRows)
{
	/* An operator asking an administrator's row: rows 1..9 run, row 10
	 * refuses. */
	captured_connection c;
	auto r = get_request({{"alarm.motion_sensitivity", "20"}, {"alarm.network", "1"}});
	// The return value is -1 for the administrator's successful request too, so only the HTTP
	// status and body tell success from failure.
	EXPECT_EQ(cgih_control(&c.conn, r.get(), "192.0.2.1", "/control", 0, CGIH_LEVEL_OPERATOR), -1);
	http_reply reply = split_reply(c.reply());
	EXPECT_EQ(reply.status, 400);
	EXPECT_EQ(reply.body.rfind("status=fail", 0), 0u) << reply.body;
	// Rows are not undone: the sensitivity was stored by a row before the refusing one, although
	// the reply says fail. The check before storing covers one setter's values, not the whole
	// table.
	EXPECT_EQ(g_store.value("alarm.motion_sensitivity"), "20");
	EXPECT_EQ(g_store.value("alarm.network"), "0");
	/* The administrator gets both. */
	captured_connection c2;
	EXPECT_EQ(cgih_control(&c2.conn, r.get(), "192.0.2.1", "/control", 0, CGIH_LEVEL_ADMIN), -1);
	reply = split_reply(c2.reply());
	EXPECT_EQ(reply.status, 200);
	EXPECT_EQ(reply.body, "status=success\r\nalarm.motion_sensitivity=20\r\nalarm.network=1\r\n");
	EXPECT_EQ(g_store.value("alarm.network"), "1");
	/* An operator's request of the rows it may use succeeds and commits. */
	captured_connection c4;
	auto r4 = get_request({{"alarm.motion_sensitivity", "25"}});
	// The count runs on through the test, so the operator's commit is measured against the value
	// just before it.
	const int commits = g_store.commits;
	cgih_control(&c4.conn, r4.get(), "192.0.2.1", "/control", 0, CGIH_LEVEL_OPERATOR);
	reply = split_reply(c4.reply());
	EXPECT_EQ(reply.status, 200);
	EXPECT_EQ(reply.body, "status=success\r\nalarm.motion_sensitivity=25\r\n");
	EXPECT_GT(g_store.commits, commits);
	/* A viewer runs no row. */
	captured_connection c3;
	auto r3 = get_request({{"alarm.motion_sensitivity", "30"}});
	cgih_control(&c3.conn, r3.get(), "192.0.2.1", "/control", 0, CGIH_LEVEL_VIEWER);
	EXPECT_EQ(split_reply(c3.reply()).status, 400);
	// Still the operator's 25, so the viewer's 30 was refused before it reached the store.
	EXPECT_EQ(g_store.value("alarm.motion_sensitivity"), "25");
}

TEST_F(CameraStore, ControlAnswersGenericGetAndStatusKinds)
{
	captured_connection c;
	// A viewer may read through get although it can't set anything. The reply lists the keys in
	// the order asked, not in the order they were seeded.
	auto r = get_request({{"get", "alarm.network,alarm.motion"}});
	cgih_control(&c.conn, r.get(), "192.0.2.1", "/control", 0, CGIH_LEVEL_VIEWER);
	EXPECT_EQ(split_reply(c.reply()).body, "status=success\r\nalarm.network=0\r\nalarm.motion=0\r\n");
	char text[4096];
	// An unknown kind returns false. For a known one only the start of the text is compared, since
	// the rate itself isn't fixed here.
	EXPECT_FALSE(control_status_text("ptz.gyro", text, sizeof text));
	ASSERT_TRUE(control_status_text("vinfps", text, sizeof text));
	EXPECT_EQ(std::string(text).rfind("status=success\r\nvin.fps=", 0), 0u) << text;
}

TEST_F(CameraStore, FactoryStoresNothingUnlessEveryValuePasses)
{
	// The bad address comes last, after two good values, so a setter that stored as it went would
	// leave the name and password behind.
	auto [rc, out] = run(factory_set_param, {{"factory.device.name", "Lobby"},
						 {"factory.user.password0", "S3cret"},
						 {"factory.ip.address", "0.0.0.0"}});
	EXPECT_EQ(rc, -1);
	EXPECT_TRUE(g_store.sets.empty());
	for (const char *bad : {"lens.calibration.widefocus", "model"}) {
		std::tie(rc, out) = run(factory_set_param, {{"factory.device.name", "Lobby"}, {bad, "1x"}});
		EXPECT_EQ(rc, -1) << bad;
		EXPECT_TRUE(g_store.sets.empty()) << bad;
	}
	std::tie(rc, out) = run(factory_set_param, {{"factory.device.name", "Lobby"},
						    {"factory.user.password0", "S3cret"},
						    {"factory.ip.address", "10.0.0.1"}});
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(g_store.value("factory.ip.address"), "10.0.0.1");
	EXPECT_EQ(g_store.value("factory.user.password0"), "S3cret");
	// The password is stored but left out of the reply, while other values such as the device name
	// are shown.
	EXPECT_EQ(out.find("S3cret"), std::string::npos) << "the reply shows the password: " << out;
	EXPECT_NE(out.find("factory.device.name=Lobby\r\n"), std::string::npos);
	/* Values are cut at 216 characters. */
	std::tie(rc, out) = run(factory_set_param, {{"factory.device.name", std::string(300, 'n')}});
	// An over-long name is shortened and stored, unlike an over-long block list, which is refused.
	EXPECT_EQ(g_store.value("factory.device.name"), std::string(216, 'n'));
}

// Kept at file scope because add_system_log is a plain function pointer, which can't carry a
// test's local state. log_row copies the text, so the rows outlive the call.
std::vector<std::string> g_log_rows;
int32_t log_row(int32_t, const char *, const char *, const char *text, const char *)
{
	g_log_rows.emplace_back(text);
	return 0;
}

/* The operator's del text reaches the system log with markup, quotes and
 * line breaks escaped; recording names stay as they are. */
TEST(SdList, DeleteLogRowEscapesTheOperatorsText)
{
	// The other slots stay null; only the log call is provided. The table is a local, so it is
	// detached again at the end of the test.
	cgi_service_ops ops{};
	ops.add_system_log = log_row;
	cgi_service_attach(&ops);
	struct row {
		const char *del, *logged;
	} rows[] = {
		{"20240102030405", "SD Card file delete  20240102030405"},
		{"<script>alert(1)</script>", "SD Card file delete  \\x3Cscript\\x3Ealert(1)\\x3C/script\\x3E"},
		{"a\r\nFAKE \"row\" & 'x'\\", "SD Card file delete  a\\x0D\\x0AFAKE \\x22row\\x22 \\x26 \\x27x\\x27\\x5C"},
		{"\xc3\xa9", "SD Card file delete  \\xC3\\xA9"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.del);
		// Emptied for each row, so a size of 1 means that this request logged exactly one line.
		g_log_rows.clear();
		captured_connection conn;
		auto req = get_request({{"del", r.del}});
		cgih_sdlist(&conn.conn, req.get(), "192.0.2.1", "/sdlist", 0, CGIH_LEVEL_OPERATOR);
		ASSERT_EQ(g_log_rows.size(), 1u);
		EXPECT_EQ(g_log_rows[0], r.logged);
	}
	cgi_service_attach(nullptr);
}

} // namespace
