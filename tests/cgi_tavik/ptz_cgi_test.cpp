// The PTZ CGIs without a board or a PTZ centre: the continuous speed
// steps, the schedule's XML (stored, damaged, characters outside the
// alphabet), the raw write's hex text, the camera page's zoom speed, the
// preset form's refusals and the control table's administrator row.
#include <gtest/gtest.h>

#include <string>

#include "cgi_tavik/web/cgi_control_status.h"
#include "cgi_tavik/web/cgi_ptz_control.h"
#include "cgi_tavik/cgi_ptz_preset.h"
#include "cgi_test_util.h"

using namespace cgi_test;

namespace {

// Tests of handlers that read or write settings use this fixture; the pure conversions are tested
// without it, as plain TESTs.
class PtzCgi : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The fakes go in before g_store is filled. Each key starts at "0", so a "0" found after a
		// call means the handler stored nothing new.
		install_fakes();
		for (const char *key : {"zoom_speed", "PTZ_SCHEDULE_TABLE", "AUTO_MODE_STATUS", "AUTO_MODE",
					"LAST.NEARLIMIT", "ZOOMSPEED", "FOCUSSPEED", "PTZ_SCHEDULE"})
			g_store.add(0, key, "0");
	}
	void TearDown() override { remove_fakes(); }
	// Tests that compare the reply set output[0] to 0 before the call, so the text they see
	// belongs to that call alone.
	char output[1024] = "";
};

/* The hour values of a schedule body, in order. */
std::vector<int> hour_values(const std::string &xml)
{
	// A closing tag begins with "</", so "<hr" hits each hour element once. atoi starts behind the
	// '>' and stops at the next '<': "<hr1>37</hr1>" gives 37, not the 1 of the tag name.
	std::vector<int> out;
	for (size_t at = xml.find("<hr"); at != std::string::npos; at = xml.find("<hr", at + 1))
		out.push_back(atoi(xml.c_str() + xml.find('>', at) + 1));
	return out;
}

} // namespace

TEST(PtzCgiSpeeds, ContinuousSpeedSteps)
{
	struct row {
		int32_t v, pan_tilt, zoom_focus;
	};
	// The sign is ignored and the size is held to 1..8. Zoom and focus use that number, pan and
	// tilt one less: -9 becomes 8 and 7, and 0 becomes 1 and 0.
	const row rows[] = {{-3, 2, 3}, {3, 2, 3}, {20, 7, 8}, {0, 0, 1}, {1, 0, 1}, {8, 7, 8}, {-9, 7, 8}};
	for (const row &r : rows) {
		EXPECT_EQ(control_pan_tilt_speed(r.v), r.pan_tilt) << r.v;
		EXPECT_EQ(control_zoom_focus_speed(r.v), r.zoom_focus) << r.v;
	}
}

TEST(PtzCgiSchedule, HourValuesFromTheAlphabet)
{
	struct row {
		std::string table;
		int first, second, last;
	};
	// A table has 168 characters, one for each hour of seven days. By these rows '0' reads as 1,
	// '1' as 2, 'Z' as 36, 'a' as 37 and '@' as 80. A '?' takes the value of the hour before it,
	// 36 after 'Z', or 1 when it comes first.
	const row rows[] = {
		{std::string(168, '1'), 2, 2, 2},
		{std::string(168, '0'), 1, 1, 1},
		{"?" + std::string(167, 'a'), 1, 37, 37},
		{"Z" + std::string(166, '?') + "@", 36, 36, 80},
		{std::string(167, '1'), 1, 1, 1}, /* damaged: read as all "0" */
		{"", 1, 1, 1},
	};
	for (const row &r : rows) {
		const std::string xml = ptz_schedule_xml(r.table);
		const std::vector<int> v = hour_values(xml);
		// The size must hold before the indexing below, so a mismatch ends the test here.
		ASSERT_EQ(v.size(), 168u) << r.table;
		EXPECT_EQ(v[0], r.first) << r.table;
		EXPECT_EQ(v[1], r.second) << r.table;
		EXPECT_EQ(v[167], r.last) << r.table;
		EXPECT_EQ(xml.rfind("<schedule>\n\t<day1>\n\t\t<hr1>", 0), 0u);
		EXPECT_NE(xml.find("\t</day7>\n\t</schedule>\n"), std::string::npos);
	}
}

TEST(PtzCgiWrite, HexPairsOnly)
{
	struct row {
		std::string text;
		bool ok;
		int32_t count;
	};
	// Two digits of either case make one byte. An odd digit, a space, a letter past f and an empty
	// text are refused. The longest text accepted here is 126 digits, 63 bytes; 128 digits are
	// refused although their 64 bytes would just fill the buffer.
	const row rows[] = {
		{"8101040702FF", true, 6},  {"e10051000051", true, 6},	 {"8101040702F", false, 0},
		{"81010407zz", false, 0},   {"", false, 0},		 {std::string(126, 'a'), true, 63},
		{std::string(128, 'a'), false, 0}, {std::string(300, '8'), false, 0}, {"81 01", false, 0},
	};
	for (const row &r : rows) {
		uint8_t bytes[64] = {};
		int32_t count = 0;
		EXPECT_EQ(ptz_write_bytes(r.text.c_str(), bytes, &count), r.ok) << r.text;
		// The count is compared only for accepted text; the test makes no promise about it after a
		// refusal.
		if (r.ok) {
			EXPECT_EQ(count, r.count) << r.text;
		}
	}
	// The rows above check lengths only, so one command is converted again to compare its first
	// and last byte.
	uint8_t bytes[64];
	int32_t count = 0;
	ASSERT_TRUE(ptz_write_bytes("8101040702FF", bytes, &count));
	EXPECT_EQ(bytes[0], 0x81);
	EXPECT_EQ(bytes[5], 0xFF);
}

TEST_F(PtzCgi, CameraZoomSpeedClamped)
{
	// The stored speed is held to 1..4, while the reply repeats the number as it was given: "9"
	// stores "4" and answers zoom_speed=9.
	const std::pair<const char *, const char *> rows[] = {{"9", "4"}, {"0", "1"}, {"3", "3"}, {"-5", "1"}};
	for (const auto &[given, stored] : rows) {
		output[0] = 0;
		auto req = get_request({{"zoom_speed", given}});
		EXPECT_EQ(camera_set_ptz_camera(nullptr, req.get(), "", "", 0, output, sizeof output), 0);
		EXPECT_EQ(g_store.value("zoom_speed"), stored) << given;
		EXPECT_EQ(std::string(output), std::string("zoom_speed=") + given + "\r\n");
	}
}

TEST_F(PtzCgi, PresetFormRefusalsAndSchedule)
{
	/* A title that does not fit is refused whole. */
	auto long_title = get_request({{"set_preset", "5"}, {"set_speed", "10"}, {"set_title", std::string(32, 't')}});
	EXPECT_EQ(ptzpreset_set_ptz_preset(nullptr, long_title.get(), "", "", 0, output, sizeof output), -1);
	/* 167 characters are echoed and not stored; 168 are stored. */
	output[0] = 0;
	// One character short still answers 0, so a caller can't tell from the result that the table
	// was dropped; the store keeps the "0" from SetUp.
	auto short_table = get_request({{"value", std::string(167, '1')}});
	EXPECT_EQ(ptzpreset_set_ptz_preset(nullptr, short_table.get(), "", "", 0, output, sizeof output), 0);
	EXPECT_EQ(g_store.value("PTZ_SCHEDULE_TABLE"), "0");
	EXPECT_EQ(std::string(output), "value=" + std::string(167, '1') + "\r\n");
	auto table = get_request({{"value", std::string(168, '6')}});
	EXPECT_EQ(ptzpreset_set_ptz_preset(nullptr, table.get(), "", "", 0, output, sizeof output), 0);
	EXPECT_EQ(g_store.value("PTZ_SCHEDULE_TABLE"), std::string(168, '6'));
}

TEST_F(PtzCgi, RawWriteIsAnAdministratorsAndChecked)
{
	auto plain = get_request({{"goto_preset", "3"}});
	auto write = get_request({{"write", "8101040702FF"}});
	// The question looks at which parameter the request carries: "write" answers 1, a preset move
	// 0.
	EXPECT_EQ(control_asks_ptz_write(plain.get()), 0);
	EXPECT_EQ(control_asks_ptz_write(write.get()), 1);
	// Eleven digits, a letter that is not hexadecimal and a space inside the text: each makes the
	// whole write fail.
	for (const char *bad : {"8101040702F", "81010407020G", "8101 04"}) {
		output[0] = 0;
		auto req = get_request({{"write", bad}});
		EXPECT_EQ(control_set_ptz_preset(nullptr, req.get(), "", "", 0, output, sizeof output), -1) << bad;
	}
}

TEST_F(PtzCgi, ControlCommandsEndTheTableAsTheyShould)
{
	/* No centre here: the moves fail, which never changes the result. */
	struct row {
		std::vector<std::pair<std::string, std::string>> params;
		int32_t result;
		std::string echo;
	};
	// The result depends on the command, not on whether the camera moved: tilt answers 0, while
	// pan and zoom answer 1. The echo is there either way.
	const std::vector<row> rows = {
		{{{"tilt", "2"}}, 0, "tilt=2\r\n"},
		{{{"pan", "2"}}, 1, "pan=2\r\n"},
		{{{"pan", "0"}}, 1, "pan=0\r\n"},
		{{{"zoom", "1"}}, 1, "zoom=1\r\n"},
		{{{"save.preset.dwell", "3"}}, 1, "save.preset.dwell=3\r\n"},
		{{{"nearlimit", "15"}}, 0, "nearlimit=15\r\n"},
		{{{"ptzschedule", "2"}}, 0, "ptzschedule=2\r\n"},
	};
	for (const row &r : rows) {
		output[0] = 0;
		auto req = get_request(r.params);
		EXPECT_EQ(control_set_ptz_control(nullptr, req.get(), "", "", 0, output, sizeof output), r.result)
			<< r.echo;
		EXPECT_EQ(std::string(output), r.echo);
	}
	// The accepted near limit was stored under its own key. The schedule value 2 was echoed with
	// result 0 but left PTZ_SCHEDULE at "0".
	EXPECT_EQ(g_store.value("LAST.NEARLIMIT"), "15");
	EXPECT_EQ(g_store.value("PTZ_SCHEDULE"), "0");
	/* A zoom position answers the centre's result. */
	output[0] = 0;
	// Here the return value is 0 and the failure shows only in the text, so a caller has to read
	// the line.
	auto zoom = get_request({{"zoomposdegree", "12.5"}});
	EXPECT_EQ(control_set_ptz_control(nullptr, zoom.get(), "", "", 0, output, sizeof output), 0);
	EXPECT_EQ(std::string(output), "PTZF result=-1\r\n");
}

TEST_F(PtzCgi, PositionsPastATurnAreRefusedBeforeScaling)
{
	/* No centre here: a position that is asked for answers its failure in
	 * the line; one refused before scaling asks nothing and fails the table. */
	struct row {
		const char *name, *value;
		int32_t result;
		const char *line;
	} rows[] = {
		{"panposdegree", "360", 0, "PTZF result=-1\r\n"},  {"tiltposdegree", "-360", 0, "PTZF result=-1\r\n"},
		{"panposdegree", "30000000", -1, ""},		    {"panposdegree", "21474837", -1, ""},
		{"tiltposdegree", "-30000000", -1, ""},	    {"panposdegree", "361", -1, ""},
		{"panposdegree", "abc", -1, ""},		    {"tiltposdegree", "12x", -1, ""},
	};
	for (const row &r : rows) {
		output[0] = 0;
		auto req = get_request({{r.name, r.value}});
		EXPECT_EQ(control_set_ptz_control(nullptr, req.get(), "", "", 0, output, sizeof output), r.result)
			<< r.name << "=" << r.value;
		EXPECT_EQ(std::string(output), r.line) << r.name << "=" << r.value;
	}
	/* A preset number that is no number is refused by both forms. */
	for (auto setter : {ptzpreset_set_ptz_preset, control_set_ptz_preset}) {
		output[0] = 0;
		auto req = get_request({{"goto_preset", "abc"}});
		EXPECT_EQ(setter(nullptr, req.get(), "", "", 0, output, sizeof output), -1);
		EXPECT_EQ(std::string(output), "goto_preset=abc\r\n");
	}
}
