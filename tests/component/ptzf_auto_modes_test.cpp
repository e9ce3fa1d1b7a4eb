// The autoscan, self-return, schedule, calibration, patrol and tracking
// modes against the board's head model (ttyS1) and zoom model (ttyS2) on
// pseudo-terminals: which frames the head and the lens get and when, the
// status line, the stored keys, and how the modes end.
#include "common_functions/job_queue.h"
#include "component/ptzfc/ptzf_auto_tracking_mode.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_patrol_mode.h"
#include "component/ptzfc/ptzf_return_mode.h"
#include "component/ptzfc/ptzf_schedule_mode.h"
#include "tests/component/ptzf_test_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ptzf_test;

std::atomic<time_t> g_fake_now{0};
time_t fake_clock() { return g_fake_now.load(); }

/* Local time of 2024-01-01 (a Monday) plus `day` days, at h:m:s. */
time_t local_at(int day, int h, int m, int s)
{
	std::tm tm{};
	tm.tm_year = 124, tm.tm_mon = 0, tm.tm_mday = 1 + day, tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = s;
	tm.tm_isdst = -1;
	return mktime(&tm);
}

using keys = std::map<std::string, std::string>;

void put(keys &v, const char *fmt, int n, int value)
{
	char k[48];
	snprintf(k, sizeof k, fmt, n);
	v[k] = std::to_string(value);
}

/* Preset number n (1-based). */
void preset(keys &v, int n, int pan, int tilt, int dwell = 1, int speed = 255)
{
	put(v, "PresetX_%03d", n, pan);
	put(v, "PresetY_%03d", n, tilt);
	put(v, "PresetZoom_%03d", n, 600);
	put(v, "PresetFocus_%03d", n, 3000);
	put(v, "PresetDwell_%03d", n, dwell);
	put(v, "PresetSpeed_%03d", n, speed);
}

/* Autoscan path number n (1-based). */
void autoscan(keys &v, int n, int start, int end, int direction, int dwell, int speed)
{
	put(v, "AUTOSCAN_DWELL_%d", n, dwell);
	put(v, "AUTOSCAN_SPEED_%d", n, speed);
	put(v, "AUTOSCANPATH_%02d_Start_PanPos", n, start);
	put(v, "AUTOSCANPATH_%02d_Start_PanDir", n, direction);
	put(v, "AUTOSCANPATH_%02d_Start_TiltPos", n, 100);
	put(v, "AUTOSCANPATH_%02d_Start_ZoomPos", n, 0);
	put(v, "AUTOSCANPATH_%02d_Start_FocusPos", n, 0);
	put(v, "AUTOSCANPATH_%02d_End_PanPos", n, end);
	put(v, "AUTOSCANPATH_%02d_End_TiltPos", n, 100);
	put(v, "AUTOSCANPATH_%02d_End_ZoomPos", n, 0);
	put(v, "AUTOSCANPATH_%02d_End_FocusPos", n, 0);
}

class PtzAutoModes : public models_test {
protected:
	void SetUp() override { ptzfc_set_schedule_clock(nullptr); }
	void TearDown() override
	{
		models_test::TearDown();
		ptzfc_set_schedule_clock(nullptr);
	}
	/* Starts the centre with its regular checks running. */
	void run(keys v)
	{
		start(std::move(v));
		ASSERT_EQ(ptzfc_post(1, PTZF_JOB_RESET_PROTOCOL, 1, nullptr, 1, 0), 0);
		ptzfc_idle_flag = 1;
		ptzfc_correction_text_flag = 0;
	}
	/* Pan frames (absolute "e1 84", relative "e1 81") with journal times. */
	struct pan_frame {
		double at;
		std::string frame; /* "84 hh ll ss" or "81 hh ll ss" */
	};
	std::vector<pan_frame> pan_frames()
	{
		if (pan_reads.first != head.generation)
			pan_seen.clear();
		head.scan_new_reads(pan_reads, [&](double t, const std::string &rx) {
			for (const char *kind : {"e1 84 ", "e1 81 "})
				for (size_t at = rx.find(kind); at != std::string::npos; at = rx.find(kind, at + 1))
					pan_seen.push_back({t, rx.substr(at + 3, 11)});
		});
		std::vector<pan_frame> v = pan_seen;
		std::stable_sort(v.begin(), v.end(), [](const pan_frame &a, const pan_frame &b) { return a.at < b.at; });
		return v;
	}
	std::pair<int, size_t> pan_reads{-1, 0};
	std::vector<pan_frame> pan_seen;
	bool wait_pan_frames(size_t n, int seconds = 240)
	{
		return wait_until([&] { return pan_frames().size() >= n; }, seconds);
	}
	static std::string abs_pan(int pan, int speed)
	{
		char b[16];
		snprintf(b, sizeof b, "84 %02x %02x %02x", (pan >> 8) & 0xff, pan & 0xff, speed);
		return b;
	}
	int64_t schedule_second()
	{
		std::lock_guard l(c->lock);
		return c->stream[0].schedule.last_second;
	}
	/* Moves the fake clock and waits until the schedule has looked at it. */
	void clock_to(time_t t)
	{
		g_fake_now = t;
		ASSERT_TRUE(wait_until([&] { return schedule_second() == static_cast<int64_t>(t); }));
	}
	/* Waits at least `seconds` and for at least `checks` regular checks. */
	void let_checks_run(int seconds, uint32_t checks = 100)
	{
		const uint32_t from = c->regular_check_count.load();
		const auto until = clk::now() + std::chrono::seconds(seconds);
		ASSERT_TRUE(wait_until([&] { return clk::now() >= until && c->regular_check_count - from >= checks; },
				       seconds + 300));
	}
};

/* A narrow path goes to its start at full speed, then swings between both
 * ends at the path's speed, resting its dwell at each; a wide one goes the
 * long way round with a relative leg of 170 degrees before each absolute
 * one. The status line names the path, a goto is refused, and switching
 * the automode off ends it. */
TEST_F(PtzAutoModes, AutoscanSwingsBetweenTheEnds)
{
	struct scan_case {
		const char *name;
		int start, end, direction;
		std::vector<std::string> legs; /* pan frames after the one to the start */
	} cases[] = {
		{"narrow", 1000, 5000, 1, {abs_pan(5000, 0x50), abs_pan(1000, 0x50), abs_pan(5000, 0x50)}},
		{"wide upwards", 1000, 900, 1, {"81 06 a4 50", abs_pan(900, 0x50), "81 f9 5c 50", abs_pan(1000, 0x50)}},
		{"wide downwards", 900, 1000, -1, {"81 f9 5c 50", abs_pan(1000, 0x50), "81 06 a4 50"}},
	};
	for (const scan_case &k : cases) {
		SCOPED_TRACE(k.name);
		keys v = {{"PRESETPOSITION", "0"}};
		autoscan(v, 1, k.start, k.end, k.direction, 2, 0x50);
		preset(v, 1, 20000, 100);
		run(v);
		ASSERT_EQ(ptzfc_set_automode_type(0, 1, 1), 0);
		EXPECT_EQ(state(), PTZF_STATE_AUTOSCAN);
		EXPECT_EQ(value("preset.name"), "AUTO  SCANNING   1");
		ASSERT_TRUE(wait_pan_frames(1 + k.legs.size())) << "the scan stopped";
		std::vector<pan_frame> f = pan_frames();
		EXPECT_EQ(f[0].frame, abs_pan(k.start, 0xff));
		for (size_t i = 0; i < k.legs.size(); i++)
			EXPECT_EQ(f[1 + i].frame, k.legs[i]) << "leg " << i;
		if (k.direction == 1 && k.end == 5000) {
			/* 40 degrees at 40 degrees/s, then the 2 s rest. */
			for (size_t i = 1; i + 1 < 4; i++)
				EXPECT_GE(f[i + 1].at - f[i].at, 1.0 + 1.95) << "rest after leg " << i;
		}
		EXPECT_EQ(ptzfc_goto_preset_by_index(0, 0, 0), PTZF_NOT_HANDLED);
		EXPECT_EQ(state(), PTZF_STATE_AUTOSCAN);
		(void)ptzfc_set_automode_type(0, 1, 0);
		EXPECT_EQ(state(), PTZF_STATE_MANUAL);
		stop();
	}
}

/* An unset path (start below the minimum) and a non-zero option do not
 * start: manual mode with AUTO_MODE_STATUS 0. */
TEST_F(PtzAutoModes, AutoscanRefusals)
{
	keys v = {{"AUTO_MODE_STATUS", "1"}};
	autoscan(v, 2, 1000, 2000, 1, 1, 10);
	put(v, "AUTOSCANPATH_%02d_Start_PanPos", 2, -9999);
	autoscan(v, 3, 1000, 2000, 1, 1, 10);
	run(v);
	EXPECT_EQ(ptzfc_set_automode_type(0, 2, 1), -1);
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
	EXPECT_EQ(value("AUTO_MODE_STATUS"), "0");
	ptzfc_mode_request q{ptzfc_next_cmd_no(c), 2, 1, 7};
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_SET_AUTOSCAN_STATUS, 0, &q, 1, 0), -1);
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
}

/* Self-return is off for a negative wait and for any mode outside 0..50
 * (the settings keep -1 for "off"). */
TEST(PtzSelfReturn, OffRule)
{
	struct off_case {
		int wait, mode, off;
	} cases[] = {{15, 0, 0}, {15, 50, 0}, {15, 17, 0}, {-1, 0, 1}, {15, -1, 1}, {15, 51, 1}, {0, 0, 0}};
	for (const off_case &k : cases)
		EXPECT_EQ(ptzfc_self_return_off(k.wait, k.mode), k.off) << k.wait << " " << k.mode;
}

/* Idle for the wait, the head goes back to the home preset once and the
 * status line says so; standing there nothing is sent again, and a move
 * starts the count again. */
TEST_F(PtzAutoModes, SelfReturnHome)
{
	keys v = {{"HOME_STATUS", "1"},   {"HOME_POSITION", "2"},   {"SELF_RT_STATUS", "1"}, {"SELF_RT", "0"},
		  {"SELF_RT_SEC", "2"},   {"SELF_RM_STATUS", "1"},  {"SELF_RM", "1"},        {"PRESETPOSITION", "0"}};
	preset(v, 3, 3000, 300);
	run(v);
	const std::string home = abs_pan(3000, 0xff);
	auto home_moves = [&] {
		const std::vector<pan_frame> f = pan_frames();
		return std::count_if(f.begin(), f.end(), [&](const pan_frame &p) { return p.frame == home; });
	};
	ASSERT_TRUE(wait_until([&] { return home_moves() >= 1; }, 300));
	ASSERT_TRUE(wait_until([&] { return state() == PTZF_STATE_MANUAL && head_state().pan == 3000; }, 300));
	EXPECT_EQ(value("preset.name"), "RECOVERY HOME P   3");
	let_checks_run(6);
	EXPECT_EQ(home_moves(), 1) << "sent home again while standing there";

	/* The head is moved away: after the wait it comes back. */
	ASSERT_EQ(ptzfc_absolute_move(0, 9000, 300, -999999999, -999999999, 100, 100, 0, 0, 0, 1), 0);
	ASSERT_TRUE(wait_until([&] { return home_moves() >= 2; }, 300));
	ASSERT_TRUE(wait_until([&] { return head_state().pan == 3000; }, 300));
}

/* With mode 17 the sequence runs as the return's sub-mode and counts as
 * the running automode. */
TEST_F(PtzAutoModes, SelfReturnRunsTheSequence)
{
	keys v = {{"SELF_RT_STATUS", "1"}, {"SELF_RT", "0"}, {"SELF_RT_SEC", "1"}, {"SELF_RM_STATUS", "1"},
		  {"SELF_RM", "18"},      {"AUTO_MODE_STATUS", "0"}, {"PRESETPOSITION", "0"}};
	preset(v, 1, 1000, 100, 1);
	preset(v, 2, 2000, 100, 1);
	run(v);
	ASSERT_TRUE(wait_until([&] { return state() == PTZF_STATE_RETURN; }, 300));
	EXPECT_TRUE(wait_until([&] { return value("AUTO_MODE_STATUS") == "1"; }, 300));
	EXPECT_TRUE(wait_until([&] { return value("preset.name").rfind("RECOVERY SEQ.", 0) == 0; }, 300))
		<< value("preset.name");
	ASSERT_TRUE(wait_pan_frames(3));
	EXPECT_EQ(state(), PTZF_STATE_RETURN);
	/* Switching self-return off ends it at the next check. */
	ASSERT_EQ(ptzfc_set_self_return_wait_time(0, 0), 0);
	EXPECT_TRUE(wait_until([&] { return state() == PTZF_STATE_MANUAL; }, 300));
}

/* The stored table: exactly 168 symbols of the 80-symbol alphabet, a byte
 * outside it repeating the slot before; any other length is replaced by
 * 168 "0" and committed. */
TEST(PtzSchedule, TableDecoding)
{
	int32_t t[7][24];
	std::string text(168, '0');
	text[0] = '?';
	text[1] = '6';
	text[2] = '?';
	text[24] = '~';
	text[25] = '@';
	text[26] = 'E';
	text[27] = ']';
	text[167] = 'z';
	ASSERT_EQ(ptzfc_decode_schedule_table(text.data(), text.size(), t), 0);
	EXPECT_EQ(t[0][0], 0);
	EXPECT_EQ(t[0][1], 6);
	EXPECT_EQ(t[0][2], 6);
	EXPECT_EQ(t[1][0], 78);
	EXPECT_EQ(t[1][1], 79);
	EXPECT_EQ(t[1][2], 14);
	EXPECT_EQ(t[1][3], 77);
	EXPECT_EQ(t[6][23], 61);
	for (size_t length : {0, 167, 169}) {
		const std::string bad(length, '6');
		EXPECT_EQ(ptzfc_decode_schedule_table(bad.data(), bad.size(), t), -1);
		EXPECT_EQ(t[0][1], 0);
	}
}

TEST_F(PtzAutoModes, ShortTableIsReplaced)
{
	run({{"PTZ_SCHEDULE", "1"}, {"PTZ_SCHEDULE_TABLE", std::string(167, '6')}});
	EXPECT_EQ(value("PTZ_SCHEDULE_TABLE"), std::string(168, '0'));
	std::lock_guard l(c->lock);
	EXPECT_EQ(c->schedule_table[0][1], 0);
}

/* Slots act at the full hour: a tour once (not again at half past), a
 * preset once in each of two hours, the stop symbol ends a sequence, and
 * tracking with MD_TYPE 1 does nothing. */
TEST_F(PtzAutoModes, ScheduleActsAtTheFullHour)
{
	std::string table(168, '0');
	table[0 * 24 + 8] = '6';  /* Monday 08: tour 1 */
	table[1 * 24 + 9] = 'E';  /* Tuesday 09 and 10: preset 1 */
	table[1 * 24 + 10] = 'E';
	table[2 * 24 + 11] = '5'; /* Wednesday 11: sequence */
	table[2 * 24 + 12] = '~'; /* Wednesday 12: stop */
	table[3 * 24 + 12] = '@'; /* Thursday 12: tracking */
	keys v = {{"PTZ_SCHEDULE", "1"}, {"PTZ_SCHEDULE_TABLE", table}, {"MD_TYPE", "1"}, {"PRESETPOSITION", "0"},
		  {"TOURSPEED_1", "255"}, {"TOURDWELL_1", "2"}, {"TOURPATH_1_Preset_01", "1"},
		  {"TOURPATH_1_Preset_02", "2"}, {"AUTO_MODE", "0"}};
	preset(v, 1, 1000, 100, 1);
	preset(v, 2, 2000, 100, 1);
	g_fake_now = local_at(0, 7, 59, 59);
	ptzfc_set_schedule_clock(fake_clock);
	run(v);
	clock_to(local_at(0, 7, 59, 59));
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
	clock_to(local_at(0, 8, 0, 0));
	EXPECT_TRUE(wait_until([&] { return state() == PTZF_STATE_TOUR; }));
	EXPECT_EQ(value("AUTO_MODE"), "18");
	EXPECT_EQ(value("AUTO_MODE_STATUS"), "1");
	(void)ptzfc_set_automode_type(0, 18, 0);
	ASSERT_EQ(state(), PTZF_STATE_MANUAL);
	clock_to(local_at(0, 8, 30, 0));
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);

	const std::string to_preset1 = abs_pan(1000, 0xff);
	auto preset1_moves = [&] {
		const std::vector<pan_frame> f = pan_frames();
		return std::count_if(f.begin(), f.end(), [&](const pan_frame &p) { return p.frame == to_preset1; });
	};
	const long before = preset1_moves();
	clock_to(local_at(1, 9, 0, 5));
	ASSERT_TRUE(wait_until([&] { return preset1_moves() == before + 1; }));
	ASSERT_TRUE(wait_until([&] { return state() == PTZF_STATE_MANUAL; }, 300));
	clock_to(local_at(1, 9, 10, 0));
	clock_to(local_at(1, 10, 0, 7));
	ASSERT_TRUE(wait_until([&] { return preset1_moves() == before + 2; }));
	ASSERT_TRUE(wait_until([&] { return state() == PTZF_STATE_MANUAL; }, 300));
	EXPECT_EQ(preset1_moves(), before + 2);

	clock_to(local_at(2, 11, 0, 0));
	EXPECT_TRUE(wait_until([&] { return state() == PTZF_STATE_SEQUENCE; }));
	EXPECT_EQ(value("AUTO_MODE"), "17");
	clock_to(local_at(2, 12, 0, 0));
	EXPECT_TRUE(wait_until([&] { return state() == PTZF_STATE_MANUAL; }));
	EXPECT_EQ(value("AUTO_MODE_STATUS"), "0");

	clock_to(local_at(3, 12, 0, 0));
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
	EXPECT_EQ(value("AUTO_MODE"), "17");
}

/* A requested correction while a tour runs: the text, the lens
 * initialisation, 2 s after its end the pan/tilt correction, the tour
 * again 10 s after that; mode jobs are refused meanwhile. */
TEST_F(PtzAutoModes, CalibrationResumesTheTour)
{
	keys v = {{"PRESETPOSITION", "0"}, {"TOURSPEED_1", "255"}, {"TOURDWELL_1", "2"},
		  {"TOURPATH_1_Preset_01", "1"}, {"TOURPATH_1_Preset_02", "2"}};
	preset(v, 1, 1000, 100, 1);
	preset(v, 2, 2000, 100, 1);
	run(v);
	ASSERT_EQ(ptzfc_set_automode_type(0, 18, 1), 0);
	ASSERT_TRUE(wait_pan_frames(2));
	ASSERT_EQ(ptzfc_request_auto_calibration(), 0);
	ASSERT_TRUE(wait_until([&] { return zoom.count("81 01 04 19 01 ff") >= 1; }, 300));
	EXPECT_TRUE(wait_until([&] { return value("preset.name") == "Pan-Tilt Correction"; }));
	EXPECT_EQ(state(), PTZF_STATE_CALIBRATION);
	EXPECT_EQ(ptzfc_set_automode_type(0, 17, 1), PTZF_NOT_HANDLED);
	ASSERT_TRUE(wait_until([&] { return head.count("e1 20 e2 01 ff") >= 1; }, 300));
	const size_t tour_frames = pan_frames().size();
	ASSERT_TRUE(wait_until([&] { return state() == PTZF_STATE_TOUR && pan_frames().size() > tour_frames; }, 300));
	double init_at = 0, correction_at = 0;
	for (const auto &[t, rx] : zoom.received_at())
		if (!init_at && rx.find("81 01 04 19 01 ff") != std::string::npos)
			init_at = t;
	for (const auto &[t, rx] : head.received_at())
		if (!correction_at && rx.find("e1 20 e2 01 ff") != std::string::npos)
			correction_at = t;
	EXPECT_GE(correction_at - init_at, 1.95);
	EXPECT_GE(pan_frames()[tour_frames].at - correction_at, 3.0 + 9.95) << "the correction takes 3 s";

	/* A head that never reports the correction's end: the calibration
	 * gives up after its limit (the start is moved back rather than
	 * waited for), in manual mode with the automode cleared. */
	head.ctl("stuck on");
	ptzfc_store_set("AUTO_MODE_STATUS", "1");
	ASSERT_EQ(ptzfc_request_auto_calibration(), 0);
	ASSERT_TRUE(wait_until([&] { return head.count("e1 20 e2 01 ff") >= 2; }, 300));
	EXPECT_EQ(state(), PTZF_STATE_CALIBRATION);
	{
		std::lock_guard l(c->lock);
		c->stream[0].calibration.started_us -= PTZF_CALIBRATION_LIMIT_US;
	}
	ASSERT_TRUE(wait_until([&] { return state() == PTZF_STATE_MANUAL; }, 300));
	EXPECT_EQ(value("AUTO_MODE_STATUS"), "0");
	head.ctl("stuck off");
}

/* Learning: three moves give node 0 at the start and a node per move;
 * ending saves 300 records that read back as the same nodes. Playback
 * starts each move at its recorded time from node 0; clearing the path
 * that plays ends it and saves the cleared path. */
TEST_F(PtzAutoModes, PatrolLearnsAndPlays)
{
	std::string recorded;
	for (int i = 0; i < 300; i++)
		recorded += i == 0 ? "0,5,5,7,5,0,1000,100,0,0|"
			    : i == 1 ? "4000,5,5,5,5,0,1500,100,0,0|"
			    : i == 2 ? "9000,5,5,5,100,1,1000,100,0,0|"
				     : "-1,0,0,0,0,0,-999,-999,-999,-999|";
	run({{"PRESETPOSITION", "0"}, {"PATROL_POS_INFO_02", recorded}});
	ASSERT_EQ(ptzfc_set_patrol_status(0, 0, 0, 1), 0);
	EXPECT_EQ(state(), PTZF_STATE_PATROL);
	EXPECT_EQ(value("preset.name").rfind("RECORD REMAIN  ", 0), 0u) << value("preset.name");
	/* Pan alone: learning moves the pan at speed 4 (2 degrees a second). */
	for (int pan : {1000, 2000, 3000})
		ASSERT_EQ(ptzfc_absolute_move(0, pan, -999999999, -999999999, -999999999, 60, 60, 0, 0, 0, 1), 0);
	ASSERT_TRUE(wait_until([&] { return head_state().moving == 0 && head_state().pan == 3000; }, 300));
	ASSERT_EQ(ptzfc_set_patrol_status(0, 0, 0, 0), 0);
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
	const std::string text = value("PATROL_POS_INFO_01");
	EXPECT_EQ(std::count(text.begin(), text.end(), '|'), 300);
	EXPECT_EQ(text.rfind("0,5,5,7,5,0,", 0), 0u) << text.substr(0, 40);
	std::vector<ptzfc_patrol_node> again(PTZF_PATROL_NODES);
	ptzfc_load_patrol_text(text.c_str(), again.data());
	const ptzfc_patrol_node *kept = c->data[0].patrol[0];
	for (int i = 0; i < 5; i++)
		for (int f = 0; f < 10; f++)
			EXPECT_EQ(again[i].v[f], kept[i].v[f]) << "node " << i << " field " << f;
	EXPECT_EQ(kept[1].v[PTZF_NODE_P], 1000);
	EXPECT_EQ(kept[3].v[PTZF_NODE_P], 3000);

	/* Playback of path 2. */
	const size_t from = pan_frames().size();
	ASSERT_EQ(ptzfc_set_automode_type(0, 35, 1), 0);
	EXPECT_EQ(value("preset.name"), "AUTO  PATROL     2");
	ASSERT_TRUE(wait_pan_frames(from + 3));
	const std::vector<pan_frame> f = pan_frames();
	EXPECT_EQ(f[from].frame, abs_pan(1000, 0xff));
	EXPECT_EQ(f[from + 1].frame, abs_pan(1500, 5));
	EXPECT_EQ(f[from + 2].frame, abs_pan(1000, 5));
	EXPECT_GE(f[from + 1].at - f[from].at, 3.95);
	EXPECT_GE(f[from + 2].at - f[from].at, 8.95);
	/* Node 2 was recorded with a one-push focus: it gets one again. */
	EXPECT_TRUE(wait_until([&] { return zoom.count("81 01 04 18 01 ff") >= 1; }, 300));

	ASSERT_EQ(ptzfc_clear_patrol(0, 1), 0);
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
	EXPECT_EQ(value("PATROL_POS_INFO_02").rfind("-1,0,0,0,0,0,-999,-999,-999,-999|", 0), 0u);

	/* Learning ends by itself 600 s after it began (the start is moved
	 * back rather than waited for), saving what it has; asking for the
	 * same learning while it runs changes nothing. */
	ASSERT_EQ(ptzfc_set_patrol_status(0, 2, 0, 1), 0);
	ptzfc_mode_request again_learn{ptzfc_next_cmd_no(c), 2, 1, 0};
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_SET_PATROL_STATUS, 0, &again_learn, 1, 0), 0) << "the running path";
	EXPECT_EQ(state(), PTZF_STATE_PATROL);
	{
		std::lock_guard l(c->lock);
		c->stream[0].patrol.cycle_start_us -= PTZF_PATROL_LEARN_US;
	}
	ASSERT_TRUE(wait_until([&] { return state() == PTZF_STATE_MANUAL; }, 300));
	const std::string third = value("PATROL_POS_INFO_03");
	EXPECT_EQ(third.rfind("0,5,5,7,5,0,", 0), 0u) << third.substr(0, 40);
	EXPECT_EQ(std::count(third.begin(), third.end(), '|'), 300);
}

/* Tracking goes to the home preset at full speed (0/0 without one), shows
 * its text and stays, also on a head without a focus module; with the AI
 * plug-in the automode is refused and the enabling job only writes the two
 * keys. */
TEST_F(PtzAutoModes, TrackingHome)
{
	struct home_case {
		const char *name;
		bool home;
		int pan;
		bool focus;
	} cases[] = {{"home preset 2", true, 1000, true}, {"no home", false, 0, true},
		     {"no focus module", true, 1000, false}};
	for (const home_case &k : cases) {
		SCOPED_TRACE(k.name);
		if (!k.focus)
			defaults.erase("PTZF_FOCUS_MODULE");
		keys v = {{"PRESETPOSITION", "0"}};
		if (k.home) {
			v["HOME_STATUS"] = "1";
			v["HOME_POSITION"] = "1";
		}
		preset(v, 2, 1000, 500, 5);
		run(v);
		ASSERT_EQ(ptzfc_set_automode_type(0, 50, 1), 0);
		EXPECT_EQ(value("preset.name"), "AUTO TRACKING MODE");
		ASSERT_TRUE(wait_pan_frames(1));
		EXPECT_EQ(pan_frames()[0].frame, abs_pan(k.pan, 0xff));
		/* Home reached: the mode has taken its arrival (or ended). */
		ASSERT_TRUE(wait_until([&] {
			std::lock_guard l(c->lock);
			const ptzfc_stream_state &s = c->stream[0];
			return s.tracking.sub_state == 2 || s.state_machine != PTZF_STATE_AUTO_TRACKING;
		}));
		int32_t on = 0;
		ASSERT_EQ(ptzfc_is_auto_tracking_mode(0, &on), 0);
		EXPECT_EQ(on, 1);
		stop();
	}
	defaults["PTZF_FOCUS_MODULE"] = "Tavik_R8146_30X_2M,Uart-2";
	keys v = {{"ai.plugin", "1"}, {"AUTO_MODE", "0"}, {"AUTO_MODE_STATUS", "0"}};
	run(v);
	EXPECT_EQ(ptzfc_set_automode_type(0, 50, 1), -1);
	ptzfc_mode_request q{ptzfc_next_cmd_no(c), 1, 0, 0};
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_SET_AUTO_TRACKING_STATUS, 0, &q, 1, 0), 0);
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
	EXPECT_EQ(value("AUTO_MODE"), "50");
	EXPECT_EQ(value("AUTO_MODE_STATUS"), "1");
}

/* The motion-analysis thread asks whether tracking is on (and for the
 * self-return wait and the head's presence) while the centre starts up,
 * switches to tracking and takes a new wait: the sanitizer run catches a
 * query that reads the centre's state unguarded. */
TEST_F(PtzAutoModes, TrackingQueriesFromAnotherThread)
{
	std::atomic<bool> done{false}, saw_tracking{false};
	/* Started before the test clock, so the clock does not wait for it. */
	std::thread poller([&] {
		while (!done.load()) {
			int32_t on = 0, wait = 0;
			if (ptzfc_is_auto_tracking_mode(0, &on) == 0 && on == 1)
				saw_tracking = true;
			(void)ptzfc_get_self_return_wait_time(&wait);
			(void)ptzfc_has_pan_tilt();
			std::this_thread::yield();
		}
	});
	run({{"PRESETPOSITION", "0"}});
	EXPECT_EQ(ptzfc_set_automode_type(0, 50, 1), 0);
	EXPECT_EQ(ptzfc_set_self_return_wait_time(1, 30), 0);
	EXPECT_TRUE(wait_until([&] { return saw_tracking.load(); }));
	done = true;
	poller.join();
	stop();
}

/* Once a one-push focus has ended, the regular check keeps zoom and focus
 * fresh by asking the module about once a second, not on every other
 * check. */
TEST_F(PtzAutoModes, ZoomPolledOnceASecondAfterOnePush)
{
	run({{"PRESETPOSITION", "0"}});
	ptzfc_one_push_record one{.cmd_no = 91, .option = 0};
	ASSERT_EQ(ptzfc_post(1, PTZF_JOB_SET_FOCUS_ONE_PUSH, 0, &one, 1, 0), 0);
	ASSERT_TRUE(wait_until([&] {
		std::lock_guard l(c->lock);
		return c->focus_moving_cmd_no == 0 && c->zoom_moving_cmd_no == 0;
	}, 120)) << "the one-push focus did not end";
	ASSERT_EQ(c->focus_working_mode, 1);
	/* One refresh reads the zoom (twice) and the focus once. */
	const char *query = "81 09 04 48 ff";
	/* The end of the one-push reads the lens quickly for a little while;
	 * count from the first pair of reads a settled refresh apart. */
	ASSERT_TRUE(wait_until([&] {
		std::vector<double> at;
		for (const auto &[t, rx] : zoom.received_at())
			if (rx.find(query) != std::string::npos)
				at.push_back(t);
		return at.size() >= 2 && at.back() - at[at.size() - 2] >= 0.5;
	}, 120)) << "the focus is still read more than twice a second";
	const size_t before = zoom.count(query);
	const auto from = clk::now();
	let_checks_run(5);
	const size_t polls = zoom.count(query) - before;
	const double seconds = std::chrono::duration<double>(clk::now() - from).count();
	EXPECT_LE(static_cast<double>(polls), seconds + 2) << "over " << seconds << " s";
	EXPECT_GE(polls, 2u) << "over " << seconds << " s";
}

} // namespace
