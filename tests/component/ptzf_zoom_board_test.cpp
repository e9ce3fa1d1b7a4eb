/*
 * ptzf_zoom_board_test.cpp - zoom requests and click-to-centre through the
 * PTZ centre on a model 200 board whose camd has been stopped (the zoom
 * requests run by ptzf_center_board_test.sh at its end, the clicks by
 * ptzf_auto_modes_board_test.sh): the centre opens the module ports of the
 * board (the zoom module's ttyS2, for the clicks also the head's ttyS1),
 * the requests go through its API as the user's handlers make them, and
 * the board's device models show the result (`board/ctl zoom`,
 * `board/ctl head`, the board's journal). Its own board suite (camd never
 * started) runs the head's own operations: the start-up sequence, the
 * head's presets, autoscan paths, pan limits and status register.
 */
#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"
#include "tests/component/ptzf_test_store.h"
#include "tests/lib/test_paths.h"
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
#include <vector>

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
	const std::string j = test_shell_stdout(std::string(test_source_dir) + "/board/ctl journal | tail -n +" +
						std::to_string(from_line + 1) + " | grep -F ' " + model + " rx ' | grep -o -F '" +
						frame + "' | wc -l");
	return static_cast<size_t>(atoi(j.c_str()));
}

size_t journal_lines()
{
	return static_cast<size_t>(atoi(test_shell_stdout(std::string(test_source_dir) + "/board/ctl journal | wc -l").c_str()));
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

/* ---- the head's own operations ---- */

/* What the board journaled after line from_line, one string. */
std::string journal_since(size_t from_line)
{
	return test_shell_stdout(std::string(test_source_dir) + "/board/ctl journal | tail -n +" + std::to_string(from_line + 1));
}

/* The frames the head received after from_line, in order, one string. */
std::string head_rx_since(size_t from_line)
{
	std::string out;
	const std::string j = journal_since(from_line), key = " head rx ";
	for (size_t at = j.find(key); at != std::string::npos; at = j.find(key, at + 1))
		out += j.substr(at + key.size(), j.find('\n', at) - at - key.size()) + " ";
	return out;
}

/* Only the head, on ttyS1; the tests reach it through its handler's
 * table, the Pelco-D frames through the driver itself. */
class HeadOpsOnBoard : public ZoomOnBoard {
protected:
	const ptzfc_protocol_ops *ops = nullptr;
	void *head = nullptr;

	void SetUp() override
	{
		defaults = {{"PTZF_PAN_MODULE", "Tavik_PT_VHN1857,Uart-1"},
			    {"PTZF_TILT_MODULE", "Tavik_PT_VHN1857,Uart-1"},
			    {"PTZF_MIN_TILT_POSITION", "-1000"},
			    {"PTZF_MAX_TILT_POSITION", "9000"}};
		ZoomOnBoard::SetUp();
		ASSERT_NE(c->pan_handler, nullptr);
		ops = &c->pan_handler->ops;
		head = c->pan_handler->object;
	}
	uint64_t cmd() { return ptzfc_next_cmd_no(c); }
	bool journaled(const std::string &text, size_t from)
	{
		return wait_until([&] { return journal_since(from).find(text) != std::string::npos; }, 60);
	}
	bool rests_at(int pan, int tilt)
	{
		const head_at h = head_state();
		return h.moving == 0 && h.pan == pan && h.tilt == tilt;
	}
};

/* The start-up frames reach the head in their order: E1 17, turbo off,
 * both gyros off, the tilt limit at the stored minimum (-1000). */
TEST_F(HeadOpsOnBoard, StartUpSequenceReachesTheHeadInOrder)
{
	ASSERT_NE(ops->start_up, nullptr);
	const size_t from = journal_lines();
	ASSERT_EQ(ops->start_up(head, cmd()), 0);
	const char *order[] = {"e1 17 00 00 00 17", "e1 1f 00 00 00 1f", "e1 b5 02 00 00 b7", "e1 b5 03 00 00 b8",
			       "e1 88 fc 18 00 9c"};
	ASSERT_TRUE(wait_until([&] { return head_rx_since(from).find(order[4]) != std::string::npos; }, 60))
		<< head_rx_since(from);
	const std::string rx = head_rx_since(from);
	size_t at = 0;
	for (const char *frame : order) {
		const size_t next = rx.find(frame, at);
		ASSERT_NE(next, std::string::npos) << frame << " not after the frames before it in: " << rx;
		at = next;
	}
}

/* A Pelco-D "set preset 52" stores where the head stands; the goto of the
 * head's preset 52 (waited) and the Pelco-D call bring it back there; the
 * preset's information comes from the head; an unknown preset leaves the
 * head where it is. */
TEST_F(HeadOpsOnBoard, HeadPresetsStoredReachedAndReported)
{
	auto *driver = static_cast<tavikpt_data *>(head);
	ASSERT_EQ(test_board_ctl("head set 5000 1000"), "ok\n");
	size_t from = journal_lines();
	ASSERT_EQ(tavikpt_pelcod_preset_52(driver, cmd(), 0), 0);
	ASSERT_TRUE(journaled("head preset 52 stored 5000 1000", from)) << journal_since(from);
	EXPECT_EQ(test_board_ctl("head preset 52"), "preset 52 5000 1000\n");

	ASSERT_EQ(test_board_ctl("head set 20000 3000"), "ok\n");
	from = journal_lines();
	ASSERT_EQ(ops->goto_head_preset(head, cmd(), 52, 0, 1), 0);
	EXPECT_NE(head_rx_since(from).find("e1 14 34 00 00 48"), std::string::npos) << head_rx_since(from);
	EXPECT_TRUE(journaled("head goto preset 52", from));
	/* Waited: the head rests at the preset when the goto returns. */
	EXPECT_TRUE(rests_at(5000, 1000)) << test_board_ctl("head state");

	ptzfc_head_preset p{};
	ASSERT_EQ(ops->get_head_preset(head, cmd(), 52, &p), 0);
	EXPECT_EQ(p.pan, 5000);
	EXPECT_EQ(p.tilt, 1000);
	EXPECT_EQ(p.byte6, 1);
	ASSERT_EQ(ops->get_head_preset(head, cmd(), 9, &p), 0);
	EXPECT_EQ(p.byte6, 0);

	ASSERT_EQ(test_board_ctl("head set 30000 0"), "ok\n");
	from = journal_lines();
	ASSERT_EQ(tavikpt_pelcod_preset_52(driver, cmd(), 1), 0);
	EXPECT_TRUE(journaled("head call preset 52", from)) << journal_since(from);
	EXPECT_TRUE(wait_until([&] { return rests_at(5000, 1000); }, 120)) << test_board_ctl("head state");

	from = journal_lines();
	ASSERT_EQ(ops->goto_head_preset(head, cmd(), 9, 0, 1), 0);
	EXPECT_TRUE(journaled("head goto preset 9 unknown", from)) << journal_since(from);
	EXPECT_TRUE(rests_at(5000, 1000)) << test_board_ctl("head state");

	from = journal_lines();
	ASSERT_EQ(tavikpt_pelcod_aux_1(driver, cmd(), 1), 0);
	EXPECT_TRUE(journaled("head aux 1 on", from)) << journal_since(from);
}

/* An autoscan path taught at two places, a pan limit taken where the head
 * stands, and the status register of a resting head, as the head reports
 * them back. */
TEST_F(HeadOpsOnBoard, HeadReportsPathsLimitsAndStatus)
{
	ASSERT_EQ(test_board_ctl("head set 1000 200"), "ok\n");
	ASSERT_EQ(ops->set_autoscan_point(head, cmd(), 2, 1), 0);
	ASSERT_EQ(test_board_ctl("head set 8000 300"), "ok\n");
	ASSERT_EQ(ops->set_autoscan_point(head, cmd(), 2, 0), 0);
	ASSERT_EQ(ops->set_autoscan(head, cmd(), 2, 15, 20), 0);
	ptzfc_autoscan_info scan{};
	ASSERT_EQ(ops->get_autoscan_info(head, cmd(), 2, &scan), 0);
	EXPECT_EQ(scan.start_pan, 1000);
	EXPECT_EQ(scan.start_tilt, 200);
	EXPECT_EQ(scan.end_pan, 8000);
	EXPECT_EQ(scan.end_tilt, 300);
	EXPECT_EQ(scan.dwell, 15);
	EXPECT_EQ(scan.speed, 20);

	ASSERT_EQ(test_board_ctl("head set 7000 0"), "ok\n");
	int32_t set = -1, position = -1;
	ASSERT_EQ(ops->get_pan_limit_status(head, cmd(), 1, &set, &position), 0);
	EXPECT_EQ(set, 0);
	ASSERT_EQ(ops->set_pan_limit_here(head, cmd(), 1), 0);
	ASSERT_EQ(ops->get_pan_limit_status(head, cmd(), 1, &set, &position), 0);
	EXPECT_EQ(set, 1);
	EXPECT_EQ(position, 7000);
	ASSERT_EQ(ops->get_pan_limit_status(head, cmd(), -1, &set, &position), 0);
	EXPECT_EQ(set, 0);

	/* The 50 ms answer of a resting head; the query is tried a few times,
	 * a loaded board may miss that deadline once. */
	uint8_t status[4] = {9, 9, 9, 9};
	ASSERT_TRUE(wait_until([&] { return ops->get_status_register(head, cmd(), status) == 0; }, 60));
	EXPECT_EQ(std::vector<int>(status, status + 4), (std::vector<int>{0, 0, 0, 0xFF}));
}

} // namespace
