/*
 * ptzf_zoom_board_test.cpp - zoom requests and click-to-centre through the
 * PTZ centre on a model 200 board whose camd has been stopped (the zoom
 * requests run by ptzf_center_board_test.sh at its end, the clicks by
 * ptzf_auto_modes_board_test.sh): the centre opens the module ports of the
 * board (the zoom module's ttyS2, for the clicks also the head's ttyS1),
 * the requests go through its API as the user's handlers make them, and
 * the board's device models show the result (`board/ctl zoom`,
 * `board/ctl head`, the board's journal).
 */
#include "component/ptzfc/ptzf_center.h"
#include "tests/component/ptzf_test_store.h"
#include "tests/lib/test_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

using clk = std::chrono::steady_clock;

bool wait_until(const std::function<bool()> &cond, int seconds)
{
	const auto end = clk::now() + std::chrono::seconds(seconds);
	while (clk::now() < end) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return cond();
}

struct zoom_at {
	int zoom = -1, focus = -1, moving = -1;
};

zoom_at zoom_state()
{
	zoom_at z;
	sscanf(test_board_ctl("zoom state").c_str(), "zoom %d focus %d moving %d", &z.zoom, &z.focus, &z.moving);
	return z;
}

/* Frames the device model (zoom, head) received after journal line
 * from_line; one read may hold several. */
size_t received(const std::string &model, const std::string &frame, size_t from_line)
{
	const std::string j = test_shell_stdout(std::string(SOURCE_DIR) + "/board/ctl journal | tail -n +" +
						std::to_string(from_line + 1) + " | grep -F ' " + model + " rx ' | grep -o -F '" +
						frame + "' | wc -l");
	return static_cast<size_t>(atoi(j.c_str()));
}

size_t journal_lines()
{
	return static_cast<size_t>(atoi(test_shell_stdout(std::string(SOURCE_DIR) + "/board/ctl journal | wc -l").c_str()));
}

class ZoomOnBoard : public testing::Test {
protected:
	std::mutex lock;
	std::map<std::string, std::string> values{{"AUTO_MODE_STATUS", "0"}};
	/* The model defaults: only the zoom module, the head's port stays
	 * with its model unless a test adds the head. */
	std::map<std::string, std::string> defaults{{"PTZF_ZOOM_MODULE", "Tavik_R8146_30X_2M,Uart-2"},
						    {"PTZF_FOCUS_MODULE", "Tavik_R8146_30X_2M,Uart-2"}};
	ptzfc_center *c = nullptr;

	void SetUp() override
	{
		ptzfc_store s;
		ptzf_test_store_on_map(&s, &values, &lock);
		s.commit = [] { return 0; };
		s.model_default = [this](const char *key) -> std::optional<std::string> {
			auto it = defaults.find(key);
			return it == defaults.end() ? std::nullopt : std::optional<std::string>(it->second);
		};
		s.reboot = [](const char *, int32_t, const char *) {};
		s.mount_marker = "/tmp/ptz_zoom_board_marker";
		ptzfc_set_store(std::move(s));
		ASSERT_EQ(ptzfc_init(), 0);
		c = g_ptzf_global_data.load();
		ASSERT_NE(c, nullptr);
		ASSERT_EQ(ptzfc_post(1, 3, 1, nullptr, 1, 0), 0); /* reset: the service is up, checks run */
	}
	void TearDown() override { ptzfc_close(); }

	uint64_t zoom_mark()
	{
		std::lock_guard l(c->lock);
		return c->zoom_moving_cmd_no;
	}
	bool ended_at(int position)
	{
		const zoom_at z = zoom_state();
		return zoom_mark() == 0 && z.moving == 0 && z.zoom == position;
	}
	void to_wide()
	{
		if (zoom_state().zoom == 0)
			return;
		ASSERT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0), 0);
		ASSERT_TRUE(wait_until([&] { return ended_at(0); }, 300)) << test_board_ctl("zoom state");
	}
};

/* Tele at speed 3 reaches the module as 81 01 04 07 22 FF, the position
 * polls follow and the move ends at the tele end; wide at speed 8 brings
 * the module back to the wide end. Generous limits: a loaded board's
 * serial line and polls are slow. */
TEST_F(ZoomOnBoard, ContinuousZoomThroughTheCentre)
{
	ASSERT_NO_FATAL_FAILURE(to_wide());
	const size_t from = journal_lines();
	ASSERT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 0, 0, -1, 0, 0, 0, 3, 0, 0, 0), 0);
	ASSERT_TRUE(wait_until([&] { return received("zoom", "81 01 04 07 22 ff", from) == 1; }, 300));
	ASSERT_TRUE(wait_until([&] { return ended_at(3014); }, 300)) << test_board_ctl("zoom state");
	EXPECT_GT(received("zoom", "81 09 04 47 ff", from), 0u) << "no position polls";
	EXPECT_EQ(received("zoom", "81 01 04 07 00 ff", from), 0u) << "a move that ended by itself needs no stop";

	ASSERT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0), 0);
	ASSERT_TRUE(wait_until([&] { return received("zoom", "81 01 04 07 37 ff", from) == 1; }, 300));
	ASSERT_TRUE(wait_until([&] { return ended_at(0); }, 300)) << test_board_ctl("zoom state");
}

/* ---- click-to-centre ---- */

struct head_at {
	int pan = -1, tilt = -1, moving = -1;
};

head_at head_state()
{
	head_at h;
	sscanf(test_board_ctl("head state").c_str(), "pan %d tilt %d moving %d", &h.pan, &h.tilt, &h.moving);
	return h;
}

/* The whole speed dome: the head's pan and tilt on ttyS1 beside the zoom
 * module, whose wide end gives the field of view (58.1 x 33.8 degrees). */
class ClickOnBoard : public ZoomOnBoard {
protected:
	void SetUp() override
	{
		defaults["PTZF_PAN_MODULE"] = "Tavik_PT_VHN1857,Uart-1";
		defaults["PTZF_TILT_MODULE"] = "Tavik_PT_VHN1857,Uart-1";
		defaults["PTZF_MIN_TILT_POSITION"] = "-1000";
		defaults["PTZF_MAX_TILT_POSITION"] = "18000";
		ZoomOnBoard::SetUp();
	}
};

/* A point off the picture's centre turns the head towards it: by a fair
 * part of the view's half angle on that axis (a point 30 % of the picture
 * off the middle lies 14..25 degrees aside across a 58-degree view and
 * 8..15 degrees up or down in a 34-degree one), the other axis nearly
 * still; the centre itself leaves the head where it is. */
TEST_F(ClickOnBoard, APointOffCentreTurnsTheHeadTowardsIt)
{
	ASSERT_NO_FATAL_FAILURE(to_wide());
	constexpr int pan0 = 9000, tilt0 = 2000;
	const struct {
		const char *where;
		int x, y;
		int pan_lo, pan_hi, tilt_lo, tilt_hi; /* the turn, hundredths of a degree */
	} cases[] = {
		{"right", 80, 50, 1400, 2500, -300, 300},
		{"left", 20, 50, -2500, -1400, -300, 300},
		{"below", 50, 80, -50, 50, 800, 1500},
		{"above", 50, 20, -50, 50, -1500, -800},
		{"centre", 50, 50, -5, 5, -5, 5},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.where);
		ASSERT_EQ(test_board_ctl("head set " + std::to_string(pan0) + " " + std::to_string(tilt0)), "ok\n");
		const size_t from = journal_lines();
		ASSERT_EQ(ptzfc_center_on_point(0, k.x, k.y, 60), 0);
		/* Both axes get an absolute move, then the head stands still. */
		ASSERT_TRUE(wait_until(
			[&] { return received("head", "e1 84", from) > 0 && received("head", "e1 85", from) > 0; }, 300));
		ASSERT_TRUE(wait_until([&] { return head_state().moving == 0; }, 300)) << test_board_ctl("head state");
		const head_at h = head_state();
		const int turn = (h.pan - pan0 + 54000) % 36000 - 18000;
		EXPECT_GE(turn, k.pan_lo) << "pan " << h.pan;
		EXPECT_LE(turn, k.pan_hi) << "pan " << h.pan;
		EXPECT_GE(h.tilt - tilt0, k.tilt_lo) << "tilt " << h.tilt;
		EXPECT_LE(h.tilt - tilt0, k.tilt_hi) << "tilt " << h.tilt;
	}
}

} // namespace
