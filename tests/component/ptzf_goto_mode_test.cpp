// The goto-preset mode against the board's head model (ttyS1) and zoom
// model (ttyS2) on pseudo-terminals: the start-up's home goto, the focus
// step that follows, and the ways a goto is refused, gives up or gives way;
// continuous zoom requests through the centre on the same models.
#include "common_functions/job_queue.h"
#include "component/ptzfc/ptzf_center.h"
#include "tests/component/ptzf_test_models.h"
#include "component/ptzfc/ptzf_goto_mode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ptzf_test;

class PtzGoto : public models_test {};

/* Preset number 3 (index 2) at pan 12.34, tilt 5.00, zoom 1200, focus
 * 3000, stored at speed 10. */
std::map<std::string, std::string> with_preset_3(std::map<std::string, std::string> v)
{
	v.insert({{"PresetX_003", "1234"},
		  {"PresetY_003", "500"},
		  {"PresetZoom_003", "1200"},
		  {"PresetFocus_003", "3000"},
		  {"PresetDwell_003", "5"},
		  {"PresetSpeed_003", "10"}});
	return v;
}

/* The start-up goes home: the head turns at the highest speed to the
 * preset, the module zooms, and only then the focus step follows, as a
 * one-push focus or as the stored focus; the stream ends in manual mode
 * with the preset named on the status line. */
TEST_F(PtzGoto, HomeAtStartUp)
{
	struct home_case {
		const char *name, *preset_position, *title;
		const char *focus_frame;
		const char *text;
	} cases[] = {
		{"one-push focus", "1", nullptr, "81 01 04 18 01 ff", "PRESET     3"},
		{"stored focus", "0", "gate", "81 01 04 48 00 0b 0b 08 ff", "gate"},
	};
	for (const home_case &k : cases) {
		SCOPED_TRACE(k.name);
		std::map<std::string, std::string> v = with_preset_3({{"HOME_STATUS", "1"},
								       {"HOME_POSITION", "2"},
								       {"AUTO_MODE_STATUS", "0"},
								       {"PRESETPOSITION", k.preset_position}});
		if (k.title)
			v["PresetTitle_003"] = k.title;
		start(v);
		/* Its result is the flip job's, which this goto does not need. */
		(void)ptzfc_start_service();

		/* The whole goto: head and zoom there, the focus step sent after
		 * the zoom move, the stream back in manual mode. */
		ASSERT_TRUE(wait_until([&] { return state() == PTZF_STATE_MANUAL && preset_shown() == 1; }))
			<< "state " << state();
		EXPECT_EQ(head.count("e1 84 04 d2 ff"), 1u);
		EXPECT_EQ(head.count("e1 85 01 f4 ff"), 1u);
		ASSERT_TRUE(wait_until([&] { return head_state().moving == 0; }));
		EXPECT_EQ(head_state().pan, 1234);
		EXPECT_EQ(head_state().tilt, 500);
		EXPECT_TRUE(wait_until([&] { return zoom_position() == 1200; })) << zoom_position();
		/* The focus step follows the zoom move. (When the zoom move
		 * counts as ended is the zoom driver's business: two equal
		 * position reads may end it early.) */
		const int zoom_sent = zoom.first_line({"rx 81 01 04 47 00 04 0b 00 ff"});
		ASSERT_GE(zoom_sent, 0);
		EXPECT_GT(zoom.first_line({std::string("rx ") + k.focus_frame}), zoom_sent);
		EXPECT_EQ(value("preset.name"), k.text);
		EXPECT_EQ(ptzfc_get_current_preset_number(), 3);
		EXPECT_EQ(value("AUTO_MODE_STATUS"), "0");
		stop();
	}
}

/* An unset preset is refused before any job; a second goto restarts the
 * mode; a stalled head ends the goto after its bound with the preset
 * shown; queued and delayed jobs do not outlive the switch; a user move
 * ends the goto and keeps the automode status. */
TEST_F(PtzGoto, RefusedStalledAndInterrupted)
{
	std::map<std::string, std::string> v = with_preset_3({{"AUTO_MODE_STATUS", "1"}, {"PRESETPOSITION", "0"}});
	v.insert({{"PresetX_005", "20000"}, {"PresetY_005", "100"}, {"PresetZoom_005", "300"}, {"PresetFocus_005", "9"}});
	start(v);
	ASSERT_EQ(ptzfc_post(1, 3, 1, nullptr, 1, 0), 0); /* reset: the service is up, checks run */

	EXPECT_EQ(ptzfc_goto_preset_by_index(0, 7, 1), -1);
	EXPECT_EQ(ptzfc_goto_preset_by_index(0, 256, 1), -1);
	EXPECT_EQ(ptzfc_goto_preset_by_index(4, 2, 1), -1);
	EXPECT_EQ(head.count("e1 84"), 0u);
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);

	/* A move due in 300 ms is dropped by the switch to the goto. */
	ASSERT_EQ(head.ctl("stuck on"), "ok\n");
	ptzfc_move_request late{};
	late.cmd_no = ptzfc_next_cmd_no(c);
	late.tilt = {1, 2, 1, -1};
	ASSERT_EQ(jobq_add_delay_job(c->main_queue, 300, 1, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, 0,
				     static_cast<int64_t>(reinterpret_cast<intptr_t>(&late)), 0),
		  0);
	const auto started = clk::now();
	ASSERT_EQ(ptzfc_goto_preset_by_index(0, 4, 1), 0);
	EXPECT_TRUE(wait_until([&] { return head.count("e1 84 4e 20 ff") == 1; }));
	/* A second goto restarts the mode with its preset. */
	ASSERT_EQ(ptzfc_goto_preset_by_index(0, 2, 1), 0);
	EXPECT_TRUE(wait_until([&] { return head.count("e1 84 04 d2 ff") == 1; }));
	EXPECT_EQ(state(), PTZF_STATE_GOTO);

	/* Switching an automode off does not end a goto; bad automodes are
	 * refused. */
	EXPECT_EQ(ptzfc_set_automode_type(0, 17, 0), -1);
	EXPECT_EQ(ptzfc_set_automode_type(0, 51, 1), -1);
	EXPECT_EQ(ptzfc_set_automode_type(4, 17, 1), -1);
	int32_t on = -1;
	EXPECT_EQ(ptzfc_is_auto_tracking_mode(4, &on), -1);
	EXPECT_EQ(state(), PTZF_STATE_GOTO);

	/* The head never reports itself idle: no focus step, and after 20
	 * checks and 16 s without progress the stream is back in manual mode
	 * with the preset shown and the automode status kept. */
	ASSERT_TRUE(wait_until([&] { return state() == PTZF_STATE_MANUAL; }, 120));
	EXPECT_GE(clk::now() - started, 16s);
	EXPECT_EQ(preset_shown(), 1);
	EXPECT_EQ(value("AUTO_MODE_STATUS"), "1");
	EXPECT_EQ(value("preset.name"), "PRESET     3");
	EXPECT_EQ(zoom_frame_at("81 01 04 48 "), -1);
	EXPECT_EQ(zoom_frame_at("81 01 04 18 "), -1);
	EXPECT_EQ(head.count("e1 00 44"), 0u) << "the delayed tilt ran";

	/* A user move during a goto: the goto gives way, the move runs, the
	 * automode status stays. */
	ASSERT_EQ(ptzfc_goto_preset_by_index(0, 4, 1), 0);
	EXPECT_EQ(state(), PTZF_STATE_GOTO);
	EXPECT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 1, 0, 0, 0, 3, 0, 0, 0, 0, 0), 0);
	EXPECT_EQ(state(), PTZF_STATE_MANUAL);
	EXPECT_TRUE(wait_until([&] { return head.count("e1 00 41") >= 1; }));
	EXPECT_EQ(value("AUTO_MODE_STATUS"), "1");
	EXPECT_EQ(preset_shown(), 0);
	EXPECT_EQ(value("preset.name"), "");
	EXPECT_EQ(ptzfc_get_current_preset_number(), 0);
	ASSERT_EQ(head.ctl("stuck off"), "ok\n");
}

/* Zoom requests through the centre's move API, as the user's handlers make
 * them, on the zoom module model: the model's state (what `board/ctl zoom`
 * prints) and the frames it got. */
class PtzZoom : public PtzGoto {
protected:
	struct zoom_at {
		int zoom = -1, focus = -1, moving = -1;
	};
	zoom_at zoom_state()
	{
		zoom_at z;
		sscanf(zoom.ctl("state").c_str(), "zoom %d focus %d moving %d", &z.zoom, &z.focus, &z.moving);
		return z;
	}
	uint64_t zoom_mark()
	{
		std::lock_guard l(c->lock);
		return c->zoom_moving_cmd_no;
	}
	/* The centre's move ended (the driver's completion cleared its mark)
	 * and the model rests at `position`. */
	bool ended_at(int position)
	{
		const zoom_at z = zoom_state();
		return zoom_mark() == 0 && z.moving == 0 && z.zoom == position;
	}
	int32_t zoom_request(int32_t direction, int32_t speed)
	{
		return ptzfc_pan_tilt_zoom_focus_moving(0, 0, 0, direction, 0, 0, 0, speed, 0, 0, 0);
	}
};

/* Tele (-1) at speed 3 goes as 2 in the low nibble; the move stays marked
 * as running while the module turns (the centre's position polls read the
 * zoom twice in a row, and close equal readings of a moving module must
 * not end it) and ends at the tele end. A wide request while wide runs
 * goes on without a stop; the other direction, while the module still
 * turns, stops it first. */
TEST_F(PtzZoom, ContinuousRequestsReachTheModule)
{
	const std::string stop = "81 01 04 07 00 ff", inquiry = "rx 81 09 04 47 ff";
	start({{"AUTO_MODE_STATUS", "0"}});
	ASSERT_EQ(ptzfc_post(1, 3, 1, nullptr, 1, 0), 0); /* reset: the service is up, checks run */
	ASSERT_TRUE(wait_until([&] { return zoom_state().moving == 0; }));

	/* Tele at speed 3 to the end. */
	ASSERT_EQ(zoom_request(-1, 3), 0);
	ASSERT_TRUE(wait_until([&] { return zoom.count("81 01 04 07 22 ff") == 1; }));
	/* The mark is read before the model: a cleared mark with the model
	 * still turning afterwards is a move declared over too early. */
	ASSERT_TRUE(wait_until([&] { return zoom_mark() == 0; }, 120)) << zoom.ctl("state");
	const zoom_at at_end = zoom_state();
	EXPECT_EQ(at_end.moving, 0) << "the move was over for the centre while the module still zoomed";
	ASSERT_TRUE(wait_until([&] { return ended_at(3014); }, 120)) << zoom.ctl("state") << " mark " << zoom_mark();
	const int tele_sent = zoom.first_line({"rx 81 01 04 07 22 ff"});
	EXPECT_GE(zoom.first_line({inquiry}, tele_sent), 0) << "no position polls after the move";
	EXPECT_EQ(zoom.count(stop), 0u) << "a move that ended by itself needs no stop";

	/* Wide at the lowest speed (8 s for the range), and wide again while
	 * it runs: no stop in between, the move goes on to the wide end. */
	ASSERT_EQ(zoom_request(1, 1), 0);
	ASSERT_TRUE(wait_until([&] { return zoom.count("81 01 04 07 30 ff") == 1; }));
	ASSERT_TRUE(wait_until([&] {
		const zoom_at z = zoom_state();
		return z.moving == 1 && z.zoom < 3014;
	}));
	ASSERT_EQ(zoom_request(1, 1), 0);
	ASSERT_TRUE(wait_until([&] { return ended_at(0); }, 120)) << zoom.ctl("state") << " mark " << zoom_mark();
	EXPECT_EQ(zoom.count(stop), 0u) << "the same direction again stopped the module";

	/* Tele at the lowest speed, then wide at speed 3 while the module
	 * still turns: a stop goes first, then the new move, which ends at the
	 * wide end. Only when the module reached the tele end by itself (its
	 * completion went out before the stop or the new frame came in) may
	 * the stop be left out. */
	ASSERT_EQ(zoom_request(-1, 1), 0);
	ASSERT_TRUE(wait_until([&] {
		const zoom_at z = zoom_state();
		return z.moving == 1 && z.zoom > 0;
	}));
	const int tele_again = zoom.first_line({"rx 81 01 04 07 20 ff"});
	ASSERT_GE(tele_again, 0);
	ASSERT_EQ(zoom_request(1, 3), 0);
	ASSERT_TRUE(wait_until([&] { return ended_at(0); }, 120)) << zoom.ctl("state") << " mark " << zoom_mark();
	const int wide_sent = zoom.first_line({"rx 81 01 04 07 32 ff"}, tele_again);
	ASSERT_GE(wide_sent, 0);
	const int stopped = zoom.first_line({"rx " + stop}, tele_again);
	const int turned = stopped >= 0 ? std::min(stopped, wide_sent) : wide_sent;
	const int self_end = zoom.first_line({"tx 90 51 ff", "tx 90 52 ff"}, tele_again);
	if (self_end < 0 || self_end > turned) {
		EXPECT_GE(stopped, 0) << "no stop before the other direction";
	}
	if (stopped >= 0) {
		EXPECT_LT(stopped, wide_sent) << "the stop came after the new move";
	}
}

/* The status line by state, with a centre whose head has no port. */
TEST(PtzStatusText, Table)
{
	static std::mutex lock;
	static std::map<std::string, std::string> values;
	values.clear();
	ptzfc_store st;
	st.get = [](const char *key) -> std::optional<std::string> {
		std::lock_guard l(lock);
		auto it = values.find(key);
		return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
	};
	st.set = [](const char *key, const char *value) {
		std::lock_guard l(lock);
		values[key] = value;
		return 0;
	};
	st.commit = [] { return 0; };
	st.model_default = [](const char *key) -> std::optional<std::string> {
		if (std::string(key) == "PTZF_PAN_MODULE")
			return "Tavik_PT_VHN1857";
		return std::nullopt;
	};
	st.reboot = [](const char *, int32_t, const char *) {};
	st.mount_marker = testing::TempDir() + "ptz_text_mount_marker";
	ptzfc_set_store(std::move(st));
	ASSERT_EQ(ptzfc_init(), 0);
	ptzfc_center *c = g_ptzf_global_data.load();
	ASSERT_NE(c, nullptr);
	auto text = [] {
		std::lock_guard l(lock);
		return values["preset.name"];
	};

	struct text_case {
		const char *name;
		int32_t state, shown, preset, return_flag, no_text, ai_home, tracking_return, correction;
		const char *title; /* PresetTitle of the preset's number; null: none */
		const char *want;
		int32_t number; /* -1: unchanged from the row before */
	} cases[] = {
		{"manual", 0, 0, 6, 0, 0, 0, 0, 0, nullptr, "", 0},
		{"manual, preset shown", 0, 1, 6, 0, 0, 0, 0, 0, nullptr, "PRESET     7", 7},
		{"goto, title", 1, 0, 2, 0, 0, 0, 0, 0, "gate", "gate", 3},
		{"goto", 1, 0, 2, 0, 0, 0, 0, 0, nullptr, "PRESET     3", 3},
		{"goto for a return", 1, 0, 2, 1, 0, 0, 0, 0, nullptr, "RECOVERY HOME P   3", 3},
		{"goto for a return, title", 1, 0, 2, 1, 0, 0, 0, 0, "gate", "RECOVERY HOME gate", 3},
		{"self-return running the goto", 7, 0, 4, 1, 0, 0, 0, 0, nullptr, "RECOVERY HOME P   5", 5},
		{"goto to the tracker's home", 1, 0, 2, 0, 0, 1, 0, 0, nullptr, "AI HOME PRESET     3", 3},
		{"goto without text", 1, 0, 8, 0, 1, 0, 0, 0, nullptr, "", -1},
		{"tour 2", 2, 0, 2, 0, 0, 0, 0, 0, nullptr, "AUTO TOUR 2  P   3", 3},
		{"tour 2, title", 2, 0, 2, 0, 0, 0, 0, 0, "gate", "AUTO TOUR 2  gate", 3},
		{"sequence", 3, 0, 6, 0, 0, 0, 0, 0, nullptr, "AUTO SEQ.    P   7", 7},
		{"sequence, title", 3, 0, 6, 0, 0, 0, 0, 0, "gate", "AUTO SEQ.    gate", 7},
		{"sequence, correction", 3, 0, 6, 0, 0, 0, 0, 1, "gate", "Pan-Tilt Correction", 7},
		{"tracking", 8, 0, 8, 0, 0, 0, 0, 0, nullptr, "AUTO TRACKING MODE", -1},
		{"tracking for a return", 8, 0, 8, 0, 0, 0, 1, 0, nullptr, "RECOVERY TRACKING MODE", -1},
		{"calibration", 6, 0, 8, 0, 0, 0, 0, 0, nullptr, "", -1},
		{"correction over the manual text", 0, 0, 8, 0, 0, 0, 0, 1, nullptr, "Pan-Tilt Correction", 0},
		{"correction over the goto text", 1, 0, 2, 0, 0, 0, 0, 1, "gate", "Pan-Tilt Correction", 3},
		{"unknown state", 12, 0, 2, 0, 0, 0, 0, 0, nullptr, "", 0},
	};
	int32_t number = 0;
	for (const text_case &k : cases) {
		SCOPED_TRACE(k.name);
		{
			char key[32];
			snprintf(key, sizeof key, "PresetTitle_%03d", k.preset + 1);
			std::lock_guard l(lock);
			if (k.title)
				values[key] = k.title;
			else
				values.erase(key);
		}
		ptzfc_stream_state &s = c->stream[0];
		s.state_machine = k.state;
		c->preset_shown = k.shown;
		s.go.preset = k.preset;
		/* The stepping modes show the preset they visit; the tour is
		 * tour 2 throughout. */
		s.tour.tour = 1;
		s.tour.run.current.index = k.preset;
		s.seq.current.index = k.preset;
		s.go.return_flag = k.return_flag;
		s.go.no_text = k.no_text;
		ptzfc_ai_home_flag = k.ai_home;
		c->tracking_by_self_return = k.tracking_return;
		ptzfc_correction_text_flag = k.correction;
		ptzfc_update_ptzf_osd();
		EXPECT_EQ(text(), k.want);
		if (k.number >= 0)
			number = k.number;
		EXPECT_EQ(ptzfc_get_current_preset_number(), number);
	}
	ptzfc_ai_home_flag = 0;
	ptzfc_correction_text_flag = 0;

	/* The state getters and the OSD's trigger word need an initialised
	 * centre. */
	uint32_t state = 99;
	int32_t on = -1;
	c->eis[1] = 1;
	EXPECT_EQ(ptzfc_get_state_machine(&state), -1);
	EXPECT_EQ(ptzfc_get_osd_trigger_status(), 0);
	c->initialised = 1;
	EXPECT_EQ(ptzfc_get_osd_trigger_status(), 1);
	c->stream[0].state_machine = PTZF_STATE_AUTO_TRACKING;
	c->stream[3].state_machine = PTZF_STATE_GOTO;
	EXPECT_EQ(ptzfc_get_state_machine(&state), 0);
	EXPECT_EQ(state, 8u);
	EXPECT_EQ(ptzfc_is_auto_tracking_mode(0, &on), 0);
	EXPECT_EQ(on, 1);
	EXPECT_EQ(ptzfc_is_auto_tracking_mode(3, &on), 0);
	EXPECT_EQ(on, 0);
	EXPECT_EQ(ptzfc_is_auto_tracking_mode(4, &on), -1);
	EXPECT_EQ(ptzfc_is_auto_tracking_mode(0, nullptr), -1);
	EXPECT_EQ(ptzfc_get_state_machine(nullptr), -1);
	c->stream[0].state_machine = c->stream[3].state_machine = 0;
	ptzfc_close();
}

} // namespace
