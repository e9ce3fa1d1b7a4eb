/*
 * ptzf_zoom_board_test.cpp - zoom requests through the PTZ centre on a
 * model 200 board whose camd has been stopped (run by
 * ptzf_center_board_test.sh at its end): the centre opens the zoom module's
 * port ttyS2 of the board, the requests go through its move API as the
 * user's handlers make them, and the board's zoom module model shows the
 * result (`board/ctl zoom`, the board's journal).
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

/* Frames the zoom module model received since the test began. */
size_t received(const std::string &frame, size_t from_line)
{
	const std::string j = test_shell_stdout(std::string(SOURCE_DIR) + "/board/ctl journal | tail -n +" +
						std::to_string(from_line + 1) + " | grep -c -F 'zoom rx " + frame + "'");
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
	ptzfc_center *c = nullptr;

	void SetUp() override
	{
		ptzfc_store s;
		ptzf_test_store_on_map(&s, &values, &lock);
		s.commit = [] { return 0; };
		/* Only the zoom module: the head's port stays with its model. */
		s.model_default = [](const char *key) -> std::optional<std::string> {
			static const std::map<std::string, std::string> d = {
				{"PTZF_ZOOM_MODULE", "Tavik_R8146_30X_2M,Uart-2"},
				{"PTZF_FOCUS_MODULE", "Tavik_R8146_30X_2M,Uart-2"}};
			auto it = d.find(key);
			return it == d.end() ? std::nullopt : std::optional<std::string>(it->second);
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
};

/* Tele at speed 3 reaches the module as 81 01 04 07 22 FF, the position
 * polls follow and the move ends at the tele end; wide at speed 8 brings
 * the module back to the wide end. Generous limits: a loaded board's
 * serial line and polls are slow. */
TEST_F(ZoomOnBoard, ContinuousZoomThroughTheCentre)
{
	/* From the wide end. */
	if (zoom_state().zoom != 0) {
		ASSERT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0), 0);
		ASSERT_TRUE(wait_until([&] { return ended_at(0); }, 300)) << test_board_ctl("zoom state");
	}
	const size_t from = journal_lines();
	ASSERT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 0, 0, -1, 0, 0, 0, 3, 0, 0, 0), 0);
	ASSERT_TRUE(wait_until([&] { return received("81 01 04 07 22 ff", from) == 1; }, 300));
	ASSERT_TRUE(wait_until([&] { return ended_at(3014); }, 300)) << test_board_ctl("zoom state");
	EXPECT_GT(received("81 09 04 47 ff", from), 0u) << "no position polls";
	EXPECT_EQ(received("81 01 04 07 00 ff", from), 0u) << "a move that ended by itself needs no stop";

	ASSERT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0), 0);
	ASSERT_TRUE(wait_until([&] { return received("81 01 04 07 37 ff", from) == 1; }, 300));
	ASSERT_TRUE(wait_until([&] { return ended_at(0); }, 300)) << test_board_ctl("zoom state");
}

} // namespace
