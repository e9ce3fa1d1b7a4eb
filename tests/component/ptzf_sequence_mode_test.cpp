// The sequence and tour modes against the board's head model (ttyS1) and
// zoom model (ttyS2) on pseudo-terminals: which presets they visit and in
// what order, how long the head rests at each, the focus step, the status
// line, and how a running mode gives way or ends.
#include "common_functions/job_queue.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_sequence_mode.h"
#include "component/ptzfc/ptzf_tour_mode.h"
#include "tests/component/ptzf_test_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace ptzf_test;

/* A pan/tilt move at the head's speed s turns s/2 degrees a second. */
double travel_s(int from_pan, int from_tilt, int to_pan, int to_tilt, int speed)
{
	const double rate = std::max(0.5, speed / 2.0) * 100.0;
	return std::max(std::abs(to_pan - from_pan), std::abs(to_tilt - from_tilt)) / rate;
}

class PtzSteps : public models_test {
protected:
	/* Preset number n (1-based) at pan/tilt with dwell and speed. */
	static void preset(std::map<std::string, std::string> &v, int n, int pan, int tilt, int dwell, int speed = 255)
	{
		char k[32];
		auto put = [&](const char *fmt, int value) {
			snprintf(k, sizeof k, fmt, n);
			v[k] = std::to_string(value);
		};
		put("PresetX_%03d", pan);
		put("PresetY_%03d", tilt);
		put("PresetZoom_%03d", 600 + n);
		put("PresetFocus_%03d", 3000);
		put("PresetDwell_%03d", dwell);
		put("PresetSpeed_%03d", speed);
	}
	/* The absolute pan moves the head got: (journal time, target, speed). */
	struct pan_move {
		double at;
		int target, speed;
	};
	std::vector<pan_move> pan_moves()
	{
		if (move_reads.first != head.generation)
			moves_seen.clear();
		head.scan_new_reads(move_reads, [&](double t, const std::string &frame) {
			for (size_t at = frame.find("e1 84 "); at != std::string::npos; at = frame.find("e1 84 ", at + 1)) {
				unsigned hi, lo, sp;
				if (sscanf(frame.c_str() + at, "e1 84 %x %x %x", &hi, &lo, &sp) == 3)
					moves_seen.push_back({t, static_cast<int>(hi << 8 | lo), static_cast<int>(sp)});
			}
		});
		return moves_seen;
	}
	std::pair<int, size_t> move_reads{-1, 0};
	std::vector<pan_move> moves_seen;
	std::vector<int> pan_targets()
	{
		std::vector<int> v;
		for (const pan_move &m : pan_moves())
			v.push_back(m.target);
		return v;
	}
	/* Waits for the n-th absolute pan move; false when it never came. */
	bool wait_moves(size_t n, int seconds = 240)
	{
		return wait_until([&] { return pan_moves().size() >= n; }, seconds);
	}
	void reset_service() { ASSERT_EQ(ptzfc_post(1, PTZF_JOB_RESET_PROTOCOL, 1, nullptr, 1, 0), 0); }
};

/* Resumed at start-up, the sequence alternates between presets 1 and 3 and
 * rests at each for at least its dwell (3 s) after the head got there; the
 * focus step follows each arrival when there is a focus module, and the
 * sequence goes on without one. */
TEST_F(PtzSteps, SequenceAtStartUpAlternatesAndRests)
{
	struct focus_case {
		const char *name;
		bool focus_module;
	} cases[] = {{"stored focus", true}, {"no focus module", false}};
	for (const focus_case &k : cases) {
		SCOPED_TRACE(k.name);
		std::map<std::string, std::string> v = {
			{"AUTO_MODE_STATUS", "1"}, {"AUTO_MODE", "17"}, {"PRESETPOSITION", "0"}};
		preset(v, 1, 1000, 100, 3);
		preset(v, 3, 4000, 400, 3);
		if (!k.focus_module)
			defaults.erase("PTZF_FOCUS_MODULE");
		start(v);
		(void)ptzfc_start_service();
		EXPECT_EQ(ptzfc_execute_tavik_nvram_action(), 0);
		EXPECT_TRUE(wait_until([&] { return value("preset.name").rfind("AUTO SEQ.    P ", 0) == 0; }))
			<< value("preset.name");

		ASSERT_TRUE(wait_moves(4)) << "the sequence stopped stepping";
		const std::vector<pan_move> m = pan_moves();
		const int pans[2] = {1000, 4000}, tilts[2] = {100, 400};
		for (size_t i = 0; i < 4; i++) {
			EXPECT_EQ(m[i].target, pans[i % 2]) << "move " << i;
			EXPECT_EQ(m[i].speed, 255) << "move " << i;
		}
		/* From one preset to the other the head travels, then rests
		 * until the next move is sent. */
		for (size_t i = 1; i + 1 < 4; i++) {
			const size_t from = (i + 1) % 2, to = i % 2;
			const double rest =
				m[i + 1].at - m[i].at - travel_s(pans[from], tilts[from], pans[to], tilts[to], 255);
			EXPECT_GE(rest, 2.95) << "rest after move " << i;
		}
		EXPECT_EQ(state(), PTZF_STATE_SEQUENCE);
		if (k.focus_module)
			EXPECT_TRUE(wait_until([&] { return zoom.count("81 01 04 48 00 0b 0b 08 ff") >= 2; }));
		else
			EXPECT_EQ(zoom.count("81 01 04 48 "), 0u);
		EXPECT_EQ(zoom.count("81 01 04 18 01 ff"), 0u);
		EXPECT_EQ(value("AUTO_MODE_STATUS"), "1");
		stop();
		defaults["PTZF_FOCUS_MODULE"] = "Tavik_R8146_30X_2M,Uart-2";
	}
}

/* Presets 3, 10 and 200 in index order, over and over; a set preset with
 * dwell 0 is never visited. A user's move ends the sequence and keeps its
 * automode, a goto takes over, and switching it off ends it for good. */
TEST_F(PtzSteps, SequenceOrderAndEnds)
{
	std::map<std::string, std::string> v = {{"AUTO_MODE_STATUS", "1"}, {"PRESETPOSITION", "0"}};
	preset(v, 3, 3000, 100, 1);
	preset(v, 5, 5000, 100, 0);
	preset(v, 10, 10000, 200, 1);
	preset(v, 200, 20000, 300, 1);
	start(v);
	reset_service();

	/* A tilt due in 300 ms is dropped when the sequence starts. */
	ptzfc_move_request late{};
	late.cmd_no = ptzfc_next_cmd_no(c);
	late.tilt = {1, 2, 1, -1};
	ASSERT_EQ(jobq_add_delay_job(c->main_queue, 300, 1, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, 0,
				     static_cast<int64_t>(reinterpret_cast<intptr_t>(&late)), 0),
		  0);
	ASSERT_EQ(ptzfc_set_automode_type(0, 17, 1), 0);
	ASSERT_TRUE(wait_moves(5));
	EXPECT_EQ(head.count("e1 00 44"), 0u) << "the delayed tilt ran";
	const std::vector<int> order = pan_targets();
	EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 5), (std::vector<int>{3000, 10000, 20000, 3000, 10000}));

	/* A user's move: manual mode runs it, the automode stays stored. */
	EXPECT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0), 0);
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
	EXPECT_EQ(value("AUTO_MODE_STATUS"), "1");
	EXPECT_EQ(value("preset.name"), "");
	EXPECT_EQ(ptzfc_stop_ptzf_moving(0, 1, 1, 0, 0, 1), 0);

	/* A goto during a sequence takes over and ends in manual mode with
	 * the preset shown. */
	ASSERT_EQ(ptzfc_set_automode_type(0, 17, 1), 0);
	EXPECT_EQ(state(), PTZF_STATE_SEQUENCE);
	ASSERT_EQ(ptzfc_goto_preset_by_index(0, 9, 0), 0);
	ASSERT_TRUE(wait_until([&] { return state() == PTZF_STATE_MANUAL; }));
	EXPECT_EQ(value("preset.name"), "PRESET    10");
	EXPECT_EQ(value("AUTO_MODE_STATUS"), "1");

	/* Switched off: the head stops and the stream is in manual mode,
	 * where there is nothing left to switch off. */
	ASSERT_EQ(ptzfc_set_automode_type(0, 17, 1), 0);
	(void)ptzfc_set_automode_type(0, 17, 0);
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
	EXPECT_EQ(ptzfc_set_automode_type(0, 17, 0), -1);
	EXPECT_EQ(std::count(order.begin(), order.end(), 5000), 0);
	const std::vector<int> all = pan_targets();
	EXPECT_EQ(std::count(all.begin(), all.end(), 5000), 0);

	/* Without a usable preset the sequence does not start. */
	ASSERT_EQ(ptzfc_clear_preset(0, -1), 0);
	EXPECT_EQ(ptzfc_set_automode_type(0, 17, 1), -1);
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
}

/* A tour listing presets 7 and 12 between empty steps visits them in turn
 * at the tour's speed, naming them on the status line; enabling it again
 * changes nothing, a cleared preset is passed over, a user's move ends the
 * tour and its automode, and a tour of unset presets does not start. */
TEST_F(PtzSteps, TourVisitsListedPresets)
{
	std::map<std::string, std::string> v = {{"AUTO_MODE_STATUS", "1"},
						{"PRESETPOSITION", "1"},
						{"TOURSPEED_2", "40"},
						{"TOURDWELL_2", "1"},
						{"TOURPATH_2_Preset_01", "0"},
						{"TOURPATH_2_Preset_02", "7"},
						{"TOURPATH_2_Preset_03", "0"},
						{"TOURPATH_2_Preset_04", "12"},
						/* Stored steps that are no preset number. */
						{"TOURPATH_2_Preset_05", "abc"},
						{"TOURPATH_2_Preset_06", "99999999999"},
						{"TOURPATH_2_Preset_07", "-3"},
						{"TOURSPEED_3", "40"},
						{"TOURDWELL_3", "2"},
						{"TOURPATH_3_Preset_01", "50"},
						{"PresetTitle_012", "dock"}};
	preset(v, 7, 7000, 100, 5, 10);
	preset(v, 12, 12000, 200, 5, 10);
	start(v);
	reset_service();
	ASSERT_EQ(c->data[0].tour[1].dwell, 2) << "a stored dwell of 1 counts as 2";

	ASSERT_EQ(ptzfc_set_automode_type(0, 19, 1), 0);
	EXPECT_EQ(state(), PTZF_STATE_TOUR);
	ASSERT_TRUE(wait_moves(1));
	EXPECT_TRUE(wait_until([&] { return value("preset.name") == "AUTO TOUR 2  P   7"; })) << value("preset.name");
	ASSERT_TRUE(wait_moves(2));
	EXPECT_TRUE(wait_until([&] { return value("preset.name") == "AUTO TOUR 2  dock"; })) << value("preset.name");
	EXPECT_EQ(ptzfc_get_current_preset_number(), 12);
	ASSERT_TRUE(wait_moves(3));
	std::vector<pan_move> m = pan_moves();
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(m[i].target, i % 2 ? 12000 : 7000) << "move " << i;
		EXPECT_EQ(m[i].speed, 40) << "move " << i;
	}
	/* The one-push focus at each preset reached. */
	EXPECT_TRUE(wait_until([&] { return zoom.count("81 01 04 18 01 ff") >= 2; }));

	/* Enabling the running tour: no restart (a restart resets the queue
	 * and stops the head). */
	const size_t stops = head.count("e1 10 ff 00 00 0f");
	const uint32_t resets = c->queue_resets.load();
	EXPECT_EQ(ptzfc_set_automode_type(0, 19, 1), 0);
	EXPECT_EQ(c->queue_resets.load(), resets) << "the tour was entered again";
	EXPECT_EQ(head.count("e1 10 ff 00 00 0f"), stops);
	EXPECT_EQ(state(), PTZF_STATE_TOUR);

	/* Preset 7 cleared: the tour keeps to preset 12. */
	ASSERT_EQ(ptzfc_clear_preset(0, 6), 0);
	const size_t seen = pan_moves().size();
	ASSERT_TRUE(wait_moves(seen + 2));
	m = pan_moves();
	EXPECT_EQ(m[seen].target, 12000);
	EXPECT_EQ(m[seen + 1].target, 12000);

	/* A user's move ends the tour and clears its automode. */
	EXPECT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0), 0);
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
	EXPECT_EQ(value("AUTO_MODE_STATUS"), "0");
	EXPECT_EQ(ptzfc_stop_ptzf_moving(0, 1, 1, 0, 0, 1), 0);

	/* Tour 3 lists only an unset preset. */
	{
		std::lock_guard l(store_lock);
		values["AUTO_MODE_STATUS"] = "1";
	}
	EXPECT_EQ(ptzfc_set_automode_type(0, 20, 1), -1);
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
	EXPECT_EQ(value("AUTO_MODE_STATUS"), "0");
}

} // namespace
