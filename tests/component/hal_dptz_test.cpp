/*
 * hal_dptz_test.cpp - the digital PTZ front end on its job thread, against
 * a recording back end and configuration callbacks that keep the presets in
 * memory: the mode's stream rule, presets saved and recalled, patrols (one
 * and two at a time), the restart rules, and a disabled service.
 */
#include "component/image/hal_dptz.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "component/hal-ambarella/amba_dptz.h"
#include "tests/lib/running_test_clock.h"

namespace {

struct call {
	std::string what;
	int buffer, a, b, c, d;
	int64_t at_us; /* on the test clock */
};

struct fake {
	std::mutex lock;
	std::vector<call> calls;
	int window[5][4]{};
	int vout_w = 1920, vout_h = 1080;
	int buffer_w[4] = {1920, 1280, 1280, 1920};
	int mode = 0, rotate = 0;
	std::vector<std::pair<int, int>> saved; /* (stream, preset) */
	int saved_mode = -1;
	void note(const char *what, int buffer, int a = 0, int b = 0, int c = 0, int d = 0)
	{
		std::lock_guard g(lock);
		calls.push_back({what, buffer, a, b, c, d, plat_mono_us()});
	}
	std::vector<call> taken()
	{
		std::lock_guard g(lock);
		return calls;
	}
} g;

const hal_dptz_backend backend = {
	.pan_tilt_move_rel = [](int32_t b, int32_t pan, int32_t tilt) {
		g.note("pan_tilt", b, pan, tilt);
		return 0;
	},
	.zoom_move_rel = [](int32_t b, int32_t z) {
		g.note("zoom", b, z);
		return 0;
	},
	.get_ptz_area = [](int32_t b, int32_t *x, int32_t *y, int32_t *w, int32_t *h) {
		std::lock_guard l(g.lock);
		*x = g.window[b][0];
		*y = g.window[b][1];
		*w = g.window[b][2];
		*h = g.window[b][3];
		return 0;
	},
	.move_abs = [](int32_t b, int32_t x, int32_t y, int32_t w, int32_t h) {
		g.note("move_abs", b, x, y, w, h);
		std::lock_guard l(g.lock);
		g.window[b][0] = x;
		g.window[b][1] = y;
		g.window[b][2] = w;
		g.window[b][3] = h;
		return 0;
	},
	.rest_default = [](int32_t b) {
		g.note("rest_default", b);
		return 0;
	},
	.ptz_get_main_buffer_conf = [](int32_t *vw, int32_t *vh, int32_t *ow, int32_t *oh) {
		std::lock_guard l(g.lock);
		*vw = 1920;
		*vh = 1080;
		*ow = g.vout_w;
		*oh = g.vout_h;
		return 0;
	},
	.ptz_get_buffer_conf = [](dptz_buffer_conf *c, int32_t n) {
		std::lock_guard l(g.lock);
		for (int i = 0; i < n && i < 4; ++i)
			c[i] = {g.buffer_w[i], 720};
		return 0;
	},
};

const hal_dptz_config config = {
	.load_data = [](hal_dptz_prop *p) {
		std::lock_guard l(g.lock);
		p->mode = static_cast<int8_t>(g.mode);
		p->service_disable = g.rotate != 0 ? 1 : 0;
		return 0;
	},
	.save_preset_data = [](hal_dptz_prop *, int32_t s, int32_t i) {
		std::lock_guard l(g.lock);
		g.saved.emplace_back(s, i);
		return 0;
	},
	.save_dptz_mode = [](hal_dptz_prop *p) {
		std::lock_guard l(g.lock);
		g.saved_mode = p->mode;
		return 0;
	},
};

/* Looks every 5 ms of the test clock, for up to `seconds` of it. */
template <class Pred>
bool wait_for(Pred pred, int seconds = 20)
{
	const int64_t end = plat_mono_us() + seconds * int64_t{1000000};
	while (!pred()) {
		if (plat_mono_us() > end)
			return false;
		plat_sleep_us(5000);
	}
	return true;
}

class Dptz : public testing::Test {
protected:
	/* The service's job queue runs on the test clock, with one thread. */
	running_test_clock clock{1};
	void SetUp() override
	{
		{
			std::lock_guard l(g.lock);
			g.calls.clear();
			g.saved.clear();
			g.saved_mode = -1;
			g.mode = mode;
			g.rotate = 0;
			g.vout_w = 1920;
		}
		hal_dptz_test_set_backend(&backend);
		hal_dptz_set_config(&config);
		p = hal_dptz_init();
		ASSERT_NE(p, nullptr);
	}
	void TearDown() override
	{
		hal_dptz_close(p);
		hal_dptz_test_set_backend(nullptr);
		hal_dptz_set_config(nullptr);
	}
	/* The move_abs calls on buffer b. */
	static std::vector<call> moves(int b)
	{
		std::vector<call> out;
		for (const call &c : g.taken())
			if (c.what == "move_abs" && c.buffer == b)
				out.push_back(c);
		return out;
	}
	hal_dptz_prop *p = nullptr;
	int mode = 0;
};

class DptzMode1 : public Dptz {
protected:
	DptzMode1() { mode = 1; }
};

TEST_F(Dptz, ModeZeroSteersStreamZeroWhateverStreamIsNamed)
{
	EXPECT_EQ(hal_dptz_pan(p, 2, 1), 0);
	EXPECT_EQ(hal_dptz_tilt(p, 3, -2), 0);
	EXPECT_EQ(hal_dptz_zoom(p, 1, 1), 0);
	const std::vector<call> c = g.taken();
	ASSERT_EQ(c.size(), 3u);
	EXPECT_EQ(c[0].what + std::to_string(c[0].buffer) + " " + std::to_string(c[0].a), "pan_tilt0 1");
	EXPECT_EQ(c[1].b, -2);
	EXPECT_EQ(c[2].buffer, 0);
	/* Presets belong to stream 0 only. */
	EXPECT_EQ(hal_dptz_preset_add(p, 1, 0, 5), 0); /* posted; the job refuses it */
	EXPECT_EQ(hal_dptz_get_status(p, 0), 0);
	EXPECT_TRUE(g.saved.empty());
}

TEST_F(DptzMode1, ModeOneRefusesStreamZeroAndMapsStreamsToBuffers)
{
	EXPECT_EQ(hal_dptz_pan(p, 0, 1), -1);
	EXPECT_EQ(hal_dptz_home_go(p, 0), -1);
	for (int s : {1, 2, 3}) {
		EXPECT_EQ(hal_dptz_pan(p, s, 1), 0);
		EXPECT_EQ(g.taken().back().buffer, dptz_stream_buffer_map(s));
	}
	EXPECT_EQ(dptz_stream_buffer_map(1), 3);
	EXPECT_EQ(dptz_stream_buffer_map(2), 2);
	EXPECT_EQ(dptz_stream_buffer_map(3), 1);
}

TEST_F(DptzMode1, APresetStoredAndRecalledRestoresTheWindow)
{
	{
		std::lock_guard l(g.lock);
		g.window[3][0] = 64;
		g.window[3][1] = 32;
		g.window[3][2] = 640;
		g.window[3][3] = 360;
	}
	ASSERT_EQ(hal_dptz_preset_add(p, 1, 3, 5), 0);
	ASSERT_EQ(hal_dptz_get_status(p, 1), 0); /* the add has run */
	EXPECT_EQ(g.saved, (std::vector<std::pair<int, int>>{{1, 3}}));
	EXPECT_EQ(p->presets[1][3].dwell, 5);
	EXPECT_EQ(hal_dptz_home_go(p, 1), 0);
	EXPECT_EQ(hal_dptz_preset_goto(p, 1, 3 + 16), 0); /* preset index modulo 16 */
	const std::vector<call> m = moves(3);
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ((std::vector<int>{m[0].a, m[0].b, m[0].c, m[0].d}), (std::vector<int>{64, 32, 640, 360}));
	/* Deleting keeps nothing of the window and saves it. */
	ASSERT_EQ(hal_dptz_preset_del(p, 1, 3), 0);
	ASSERT_EQ(hal_dptz_get_status(p, 1), 0);
	EXPECT_EQ(p->presets[1][3].width, 0);
	EXPECT_EQ(g.saved.size(), 2u);
}

TEST_F(Dptz, APatrolShowsEachPresetForItsDwellAndPassesOverEmptyOnes)
{
	/* Preset 0 with a dwell of 1 s, the 15 others empty. */
	{
		std::lock_guard l(g.lock);
		g.window[0][2] = 1280;
		g.window[0][3] = 720;
	}
	ASSERT_EQ(hal_dptz_preset_add(p, 0, 0, 1), 0);
	ASSERT_EQ(hal_dptz_patrol_start(p, 0, 0), 0);
	ASSERT_TRUE(wait_for([] { return moves(0).size() >= 3; }));
	EXPECT_EQ(hal_dptz_get_status(p, 2), HAL_DPTZ_PATROLLING) << "mode 0: stream 0's patrol";
	EXPECT_EQ(hal_dptz_patrol_stop(p, 0), 0);
	EXPECT_EQ(hal_dptz_get_status(p, 0), 0);
	const std::vector<call> m = moves(0);
	for (size_t i = 1; i < 3; ++i) {
		auto gap = (m[i].at_us - m[i - 1].at_us) / 1000;
		/* one second shown, fifteen empty presets passed at 10 ms each */
		EXPECT_GE(gap, 1150) << i;
		EXPECT_EQ(m[i].c, 1280);
	}
	/* Stopped: no further step comes (the next would be due within 1.2 s). */
	const size_t n = moves(0).size();
	plat_sleep_us(1500000);
	EXPECT_EQ(moves(0).size(), n);
}

TEST_F(DptzMode1, TwoStreamsPatrolAtOnce)
{
	for (int s : {1, 2}) {
		ASSERT_EQ(hal_dptz_preset_add(p, s, 0, 1), 0);
		ASSERT_EQ(hal_dptz_preset_add(p, s, 8, 1), 0);
	}
	ASSERT_EQ(hal_dptz_patrol_start(p, 1, 0), 0);
	/* A second start right away: the first may still be queued (unique). */
	ASSERT_TRUE(wait_for([&] { return hal_dptz_patrol_start(p, 2, 0) == 0; }));
	ASSERT_TRUE(wait_for([] { return moves(3).size() >= 4 && moves(2).size() >= 4; }, 30));
	EXPECT_EQ(hal_dptz_get_status(p, 1), HAL_DPTZ_PATROLLING);
	EXPECT_EQ(hal_dptz_get_status(p, 2), HAL_DPTZ_PATROLLING);
	/* A manual move ends that stream's patrol only. */
	EXPECT_EQ(hal_dptz_pan(p, 1, 1), 0);
	EXPECT_EQ(hal_dptz_get_status(p, 1), 0);
	EXPECT_EQ(hal_dptz_get_status(p, 2), HAL_DPTZ_PATROLLING);
}

TEST_F(DptzMode1, ARestartAfterANewMainSizeDropsTheSubStreamPresets)
{
	for (int s : {1, 2})
		ASSERT_EQ(hal_dptz_preset_add(p, s, 1, 3), 0);
	ASSERT_EQ(hal_dptz_get_status(p, 1), 0);
	ASSERT_EQ(hal_dptz_stop_service(p, 1, 1), 0);
	EXPECT_EQ(hal_dptz_pan(p, 1, 1), 0) << "stopped: answered 0";
	{
		std::lock_guard l(g.lock);
		g.vout_w = 1280;
	}
	ASSERT_EQ(hal_dptz_start_service(p, 1, 0, 1), 0);
	EXPECT_EQ(p->presets[1][1].dwell, 0);
	EXPECT_EQ(p->presets[2][1].dwell, 0);
	EXPECT_EQ(p->vout_width, 1280);
}

TEST_F(Dptz, AModeChangeSendsTheLeavingStreamsHomeAndSavesIt)
{
	ASSERT_EQ(hal_dptz_ptz_mode(p, 3, 1), 0); /* 3 is mode 1 */
	ASSERT_EQ(hal_dptz_get_status(p, 1), 0);
	EXPECT_EQ(g.saved_mode, 1);
	EXPECT_EQ(g.taken().back().what, "rest_default");
	EXPECT_EQ(g.taken().back().buffer, 0);
}

TEST_F(Dptz, ARotatedPictureDisablesEveryJob)
{
	{
		std::lock_guard l(g.lock);
		g.rotate = 1;
	}
	ASSERT_EQ(hal_dptz_start_service(p, 1, 0, 1), 0);
	EXPECT_EQ(hal_dptz_pan(p, 0, 1), 0);
	EXPECT_EQ(hal_dptz_zoom(p, 0, 1), 0);
	EXPECT_EQ(hal_dptz_home_go(p, 0), 0);
	EXPECT_EQ(hal_dptz_patrol_stop(p, 0), 0);
	for (const call &c : g.taken())
		EXPECT_EQ(c.what, "") << "nothing reaches the back end";
}

TEST(DptzWithoutRecord, CallsAnswerMinusOne)
{
	EXPECT_EQ(hal_dptz_pan(nullptr, 0, 1), -1);
	EXPECT_EQ(hal_dptz_start_service(nullptr, 1, 0, 1), -1);
	EXPECT_EQ(hal_dptz_get_status(nullptr, 0), -1);
	hal_dptz_close(nullptr);
}

} // namespace
