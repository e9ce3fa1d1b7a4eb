/*
 * motion_sobel_algo_test.cpp - the block motion detector on synthetic
 * 720 x 480 luma frames: the block grid and its one-pixel overlap, block
 * lists of any kind, the reference frame, the noise margin of the black and
 * white step, the detection threshold, and the enable switch.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/events/motion_sobel_algo.h"

namespace {

constexpr int W = 720, H = 480, W2 = W / 2, H2 = H / 2;

std::string all_blocks()
{
	std::string s;
	for (int i = 0; i < MOTION_SOBEL_BLOCKS; i++)
		s += std::to_string(i) + "v";
	return s;
}

std::vector<int32_t> mask_of(const std::string &list, int rotate = 0)
{
	std::vector<int32_t> m(static_cast<size_t>(W2) * H2, -1);
	motion_sobel_build_mask(list, W2, H2, rotate, m);
	return m;
}

bool marked(const std::vector<int32_t> &m, int x, int y)
{
	return m[static_cast<size_t>(y) * W2 + x] == 128;
}

TEST(MotionSobelMask, BlocksSitOnTheGridShiftedByOnePixel)
{
	/* 360 x 240 reduced: columns start at 0, 17, 35, ..., 341 (18 wide),
	 * rows at 0, 19, 39, ..., 219 (20 high). */
	struct {
		const char *list;
		int x0, y0, x1, y1; /* the marked rectangle, inclusive */
	} cases[] = {
		{"0v", 0, 0, 17, 19},        /* clipped at the top left */
		{"1v", 17, 0, 34, 19},
		{"21v", 17, 19, 34, 38},
		{"239v", 341, 219, 358, 238}, /* the last row and column stay out */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.list);
		auto m = mask_of(c.list);
		int count = 0;
		for (int y = 0; y < H2; y++)
			for (int x = 0; x < W2; x++)
				if (marked(m, x, y)) {
					count++;
					EXPECT_TRUE(x >= c.x0 && x <= c.x1 && y >= c.y0 && y <= c.y1) << x << "," << y;
				}
		EXPECT_EQ(count, (c.x1 - c.x0 + 1) * (c.y1 - c.y0 + 1));
	}
	auto all = mask_of(all_blocks());
	EXPECT_FALSE(marked(all, W2 - 1, 10));
	EXPECT_FALSE(marked(all, 10, H2 - 1));
	EXPECT_TRUE(marked(all, W2 - 2, H2 - 2));
	/* Rotated: 12 columns of 30, 20 rows of 12; block 12 starts row 1. */
	auto rot = mask_of("12v", 1);
	EXPECT_TRUE(marked(rot, 0, 11));
	EXPECT_TRUE(marked(rot, 29, 22));
	EXPECT_FALSE(marked(rot, 30, 11));
	EXPECT_FALSE(marked(rot, 0, 23));
}

TEST(MotionSobelMask, AnyBlockTextStaysInsideTheMask)
{
	struct {
		std::string list;
		size_t count;       /* blocks counted */
		int32_t first;      /* first block, -1 none */
	} cases[] = {
		{"", 0, -1},
		{"vvvv", 0, -1},
		{"5", 1, 5},                    /* no v */
		{"-1v-300v", 0, -1},            /* negatives skipped */
		{"1000v240v239v", 1, 239},      /* beyond the grid skipped */
		{"1000v", 0, -1},
		{"abcv", 1, 0},                 /* not a number reads 0 */
		{"7x9v", 1, 7},
		{"99999999999999999999999v3v", 1, 3},
		{std::string(20000, '9'), 0, -1},
		{std::string(20000, 'v') + "4", 1, 4},
		{"3v3v", 2, 3},                 /* repeats count */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.list.substr(0, 40));
		int32_t out[8];
		size_t count = 99;
		size_t n = motion_sobel_parse_blocks(c.list, out, &count);
		EXPECT_EQ(count, c.count);
		if (c.first >= 0) {
			ASSERT_GE(n, 1u);
			EXPECT_EQ(out[0], c.first);
		}
		std::vector<int32_t> m(static_cast<size_t>(W2) * H2 + 16, -1);
		EXPECT_EQ(motion_sobel_build_mask(c.list, W2, H2, 0, std::span(m).first(static_cast<size_t>(W2) * H2)),
			  static_cast<int32_t>(c.count));
		for (size_t i = static_cast<size_t>(W2) * H2; i < m.size(); i++)
			ASSERT_EQ(m[i], -1) << "written past the mask";
	}
}

/* A frame of one grey level with a bright square at (x, y), side s. */
std::vector<uint8_t> frame(uint8_t grey, int x = -1, int y = 0, int s = 0, uint8_t bright = 230)
{
	std::vector<uint8_t> f(static_cast<size_t>(W) * H, grey);
	for (int r = y; r < y + s && x >= 0; r++)
		for (int c = x; c < x + s; c++)
			f[static_cast<size_t>(r) * W + c] = bright;
	return f;
}

struct detector {
	motion_sobel_algo_info *d = motion_sobel_algo_param_init(W, H);
	~detector() { motion_sobel_algo_free(d); }
	int32_t flag()
	{
		int32_t f = -1;
		motion_sobel_algo_get_detection(d, &f, nullptr);
		return f;
	}
};

TEST(MotionSobelDetect, TheFirstFrameOnlyBecomesTheReference)
{
	detector t;
	ASSERT_NE(t.d, nullptr);
	ASSERT_EQ(motion_sobel_algo_update_setting(t.d, 1, 0, all_blocks().c_str(), 0), 0);
	auto a = frame(40), b = frame(40, 100, 100, 80);
	ASSERT_EQ(motion_sobel_algo_process(t.d, b.data(), W, H), 0);
	EXPECT_EQ(t.flag(), 0);
	ASSERT_EQ(motion_sobel_algo_process(t.d, a.data(), W, H), 0);
	EXPECT_EQ(t.flag(), 1) << "the square's edges vanished";
	/* A settings update restarts the reference. */
	motion_sobel_algo_clear_detection(t.d);
	ASSERT_EQ(motion_sobel_algo_update_setting(t.d, 1, 0, all_blocks().c_str(), 0), 0);
	ASSERT_EQ(motion_sobel_algo_process(t.d, b.data(), W, H), 0);
	EXPECT_EQ(t.flag(), 0);
}

TEST(MotionSobelDetect, SmallChangesAreNoise)
{
	/* A square brightening from the background's 110 by 39 keeps the
	 * previous pixels (no change at all); by 40 it is taken over, crosses
	 * the black-and-white threshold and its edges appear. */
	struct {
		uint8_t to;
		int32_t detect;
	} cases[] = {{149, 0}, {150, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(static_cast<int>(c.to));
		detector t;
		ASSERT_EQ(motion_sobel_algo_update_setting(t.d, 1, 0, all_blocks().c_str(), 0), 0);
		auto before = frame(110, 200, 200, 60, 110), after = frame(110, 200, 200, 60, c.to);
		ASSERT_EQ(motion_sobel_algo_process(t.d, before.data(), W, H), 0);
		ASSERT_EQ(motion_sobel_algo_process(t.d, after.data(), W, H), 0);
		EXPECT_EQ(t.flag(), c.detect);
	}
}

TEST(MotionSobelDetect, TheSensitivityIsChangedEdgePixelsPer5000)
{
	/* A 20 x 20 reduced square appearing changes the edge state of its
	 * outline and of the ring just outside it: 22 * 22 - 18 * 18 = 160
	 * pixels. With all blocks (86400 pixels) the threshold is sensitivity
	 * * 17.28, so 160 changes detect below 9.26. */
	struct {
		int32_t sensitivity;
		int32_t detect;
	} cases[] = {{0, 1}, {9, 1}, {10, 0}, {50, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.sensitivity);
		detector t;
		ASSERT_EQ(motion_sobel_algo_update_setting(t.d, 1, c.sensitivity, all_blocks().c_str(), 0), 0);
		auto before = frame(40), after = frame(40, 300, 200, 40);
		ASSERT_EQ(motion_sobel_algo_process(t.d, before.data(), W, H), 0);
		ASSERT_EQ(motion_sobel_algo_process(t.d, after.data(), W, H), 0);
		EXPECT_EQ(t.flag(), c.detect);
	}
}

TEST(MotionSobelDetect, OnlySelectedBlocksCount)
{
	auto before = frame(40), after = frame(40, 300, 200, 40); /* reduced 150..169 x 100..119 */
	struct {
		std::string list;
		int32_t detect;
	} cases[] = {
		{"", 0},           /* nothing selected never detects */
		{"0v1v2v", 0},     /* far away */
		{"108v", 1},       /* row 5, column 8: holds the square */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.list);
		detector t;
		ASSERT_EQ(motion_sobel_algo_update_setting(t.d, 1, 10, c.list.c_str(), 0), 0);
		ASSERT_EQ(motion_sobel_algo_process(t.d, before.data(), W, H), 0);
		ASSERT_EQ(motion_sobel_algo_process(t.d, after.data(), W, H), 0);
		EXPECT_EQ(t.flag(), c.detect);
	}
}

TEST(MotionSobelDetect, DisabledClearsAndBadInputFails)
{
	detector t;
	ASSERT_EQ(motion_sobel_algo_update_setting(t.d, 1, 0, all_blocks().c_str(), 0), 0);
	auto a = frame(40), b = frame(40, 100, 100, 80);
	motion_sobel_algo_process(t.d, a.data(), W, H);
	motion_sobel_algo_process(t.d, b.data(), W, H);
	ASSERT_EQ(t.flag(), 1);
	ASSERT_EQ(motion_sobel_algo_update_setting(t.d, 0, 0, all_blocks().c_str(), 0), 0);
	EXPECT_EQ(motion_sobel_algo_process(t.d, nullptr, 0, 0), 0);
	EXPECT_EQ(t.flag(), 0);
	ASSERT_EQ(motion_sobel_algo_update_setting(t.d, 1, 0, all_blocks().c_str(), 0), 0);
	EXPECT_EQ(motion_sobel_algo_process(t.d, nullptr, W, H), -1);
	EXPECT_EQ(motion_sobel_algo_process(t.d, a.data(), W / 2, H), -1) << "a frame of another size";
	EXPECT_EQ(motion_sobel_algo_process(nullptr, a.data(), W, H), -1);
	EXPECT_EQ(motion_sobel_algo_update_setting(nullptr, 1, 0, "", 0), -1);
	/* Sizes whose reduced picture exceeds the work area get no detector. */
	EXPECT_EQ(motion_sobel_algo_param_init(1920, 1080), nullptr);
	EXPECT_EQ(motion_sobel_algo_param_init(2, 2), nullptr);
	motion_sobel_algo_info *ok = motion_sobel_algo_param_init(1280, 1080);
	EXPECT_NE(ok, nullptr);
	motion_sobel_algo_free(ok);
}

} // namespace
