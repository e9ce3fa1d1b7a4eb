/*
 * speeddom_data_analysis_test.cpp - the speed-dome tracker against a PTZ
 * centre double: what the head is asked for synthetic luma frames (a grey
 * scene, a bright box), the return home on a test clock, the states in
 * which frames are ignored, and the labelling's limits.
 */
#include "component/events/speeddom_data_analysis.h"

#include "component/ptzfc/ptzf_center.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

/* ---- the PTZ centre double ---- */

struct call {
	std::string op;
	std::vector<int32_t> args;
	bool operator==(const call &) const = default;
};

std::ostream &operator<<(std::ostream &o, const call &c)
{
	o << c.op;
	for (int32_t a : c.args)
		o << " " << a;
	return o;
}

struct centre {
	int32_t pan_tilt = 1, tracking = 1, home = 3, wait = 0;
	int32_t ask[4] = {}; /* the move words: pan, tilt, zoom, focus */
	std::vector<call> calls;
} g;

std::map<std::string, int32_t> g_settings;
int64_t g_now = 1000000;

const speeddom_ptz_ops ops = {
	.has_pan_tilt = [] { return g.pan_tilt; },
	.is_auto_tracking_mode =
		[](int32_t, int32_t *on) {
			*on = g.tracking;
			return 0;
		},
	.get_moving_info =
		[](ptzfc_moving_status *m) {
			std::copy(std::begin(g.ask), std::end(g.ask), m->ask);
			return 0;
		},
	.get_home_position = [] { return g.home; },
	.get_self_return_wait_time =
		[](int32_t *s) {
			*s = g.wait;
			return 0;
		},
	.set_automode_type =
		[](int32_t s, int32_t mode, int32_t on) {
			g.calls.push_back({"automode", {s, mode, on}});
			return 0;
		},
	.goto_preset_by_index =
		[](int32_t s, int32_t p, int32_t manual) {
			g.calls.push_back({"goto", {s, p, manual}});
			return 0;
		},
	.center_on_point =
		[](int32_t s, int32_t x, int32_t y, int32_t speed) {
			g.calls.push_back({"centre", {s, x, y, speed}});
			return 0;
		},
	.update_ptzf_osd =
		[] {
			g.calls.push_back({"osd", {}});
			return 0;
		},
};

/* ---- frames: 720 x 480, a grey scene and bright boxes ---- */

constexpr int W = 720, H = 480;

std::vector<uint8_t> scene()
{
	return std::vector<uint8_t>(static_cast<size_t>(W) * H, 50);
}

/* The scene with a bright box over [x0, x1) x [y0, y1) (full size). */
std::vector<uint8_t> with_box(int x0, int y0, int x1, int y1)
{
	std::vector<uint8_t> f = scene();
	for (int y = y0; y < y1; ++y)
		for (int x = x0; x < x1; ++x)
			f[static_cast<size_t>(y) * W + x] = 220;
	return f;
}

class Tracker : public testing::Test {
protected:
	void SetUp() override
	{
		g = centre{};
		g_settings = {{"ai.plugin", 0}, {"PresetX_004", 1}};
		g_now = 1000000;
		speeddom_attach_ptz(&ops);
		speeddom_test_set_setting_reader([](const char *key) {
			auto it = g_settings.find(key);
			return it == g_settings.end() ? -1 : it->second;
		});
		speeddom_test_set_clock([] { return g_now; }, [](int64_t us) { g_now += us; });
		ASSERT_EQ(Speeddom_Data_Analysis_Init(reinterpret_cast<nvram_client *>(&g_settings)), 0);
	}
	void TearDown() override
	{
		Speeddom_Data_Analysis_Stop();
		speeddom_attach_ptz(nullptr);
		speeddom_test_set_setting_reader(nullptr);
		speeddom_test_set_clock(nullptr, nullptr);
	}
	static int32_t feed(const std::vector<uint8_t> &f)
	{
		return Speeddom_Data_Analysis_Process(f.data(), W, H, 7);
	}
	static std::vector<call> centring()
	{
		std::vector<call> c;
		for (const call &x : g.calls)
			if (x.op == "centre")
				c.push_back(x);
		return c;
	}
};

/* Boxes whose blobs (the moving pixels, their marks and the grown box)
 * come out centred at 75 % x 50 % and at 50 % x 50 % of the picture. */
const std::vector<uint8_t> &box_at_75()
{
	static const std::vector<uint8_t> f = with_box(522, 222, 564, 264);
	return f;
}
const std::vector<uint8_t> &box_at_50()
{
	static const std::vector<uint8_t> f = with_box(342, 222, 384, 264);
	return f;
}

TEST_F(Tracker, TheFirstBlobsOnlyTakeAReferenceThenTheHeadFollows)
{
	EXPECT_EQ(Speeddom_Data_Analysis_Init(reinterpret_cast<nvram_client *>(&g_settings)), -1) << "a second tracker";
	/* Against the empty start-up reference the whole scene moved: that
	 * is the first detection, and the head stays. */
	ASSERT_EQ(feed(scene()), 0);
	EXPECT_TRUE(g.calls.empty());
	EXPECT_EQ(speeddom_auto_tracking.load(), 1);
	/* A box at 75 % of the width: centre on it, then the OSD. */
	ASSERT_EQ(feed(box_at_75()), 0);
	ASSERT_EQ(g.calls.size(), 2u);
	EXPECT_EQ(g.calls[0].op, "centre");
	EXPECT_EQ(g.calls[0].args[0], 0);
	EXPECT_EQ(g.calls[0].args[1], 75);
	EXPECT_EQ(g.calls[0].args[2], 50);
	/* 90 of the 180 pixels to the centre: step 50. */
	EXPECT_EQ(g.calls[0].args[3], 50);
	EXPECT_EQ(g.calls[1], (call{"osd", {}}));
}

TEST_F(Tracker, ATargetAtTheCentreOnlyRefreshesTheOsd)
{
	ASSERT_EQ(feed(scene()), 0);
	ASSERT_EQ(feed(box_at_50()), 0);
	EXPECT_EQ(g.calls, (std::vector<call>{{"osd", {}}}));
}

TEST_F(Tracker, FramesAreIgnoredWithoutHeadTrackingOrWithThePlugIn)
{
	struct {
		const char *why;
		int32_t pan_tilt, tracking, plugin;
		int32_t flag; /* speeddom_auto_tracking afterwards */
	} cases[] = {
		{"no pan/tilt head", 0, 1, 0, 0},
		{"not tracking", 1, 0, 0, 0},
		{"AI plug-in", 1, 1, 1, 1},
		{"plug-in setting missing", 1, 1, -1, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		Speeddom_Data_Analysis_Stop();
		ASSERT_EQ(Speeddom_Data_Analysis_Init(reinterpret_cast<nvram_client *>(&g_settings)), 0);
		g = centre{};
		g.pan_tilt = c.pan_tilt;
		g.tracking = c.tracking;
		g_settings["ai.plugin"] = c.plugin;
		if (c.plugin < 0)
			g_settings.erase("ai.plugin");
		const std::vector<uint8_t> grey = scene();
		for (const std::vector<uint8_t> *f : {&grey, &box_at_75(), &grey, &box_at_50()})
			EXPECT_EQ(feed(*f), 0);
		EXPECT_TRUE(g.calls.empty());
		EXPECT_EQ(speeddom_auto_tracking.load(), c.flag);
	}
	/* Until the centre attaches its table the tracker sees no head (and
	 * calls no empty slot). */
	Speeddom_Data_Analysis_Stop();
	ASSERT_EQ(Speeddom_Data_Analysis_Init(reinterpret_cast<nvram_client *>(&g_settings)), 0);
	speeddom_attach_ptz(nullptr);
	g = centre{};
	g_settings["ai.plugin"] = 0;
	for (const std::vector<uint8_t> *f : {&box_at_50(), &box_at_75(), &box_at_50()})
		EXPECT_EQ(feed(*f), 0);
	EXPECT_EQ(speeddom_auto_tracking.load(), 0);
	speeddom_attach_ptz(&ops);
	/* Without data, or with a picture too large for the work planes. */
	EXPECT_EQ(Speeddom_Data_Analysis_Process(nullptr, W, H, 0), -1);
	std::vector<uint8_t> big(2050u * 1540u, 0);
	EXPECT_EQ(Speeddom_Data_Analysis_Process(big.data(), 2050, 1540, 0), -1);
	EXPECT_EQ(Speeddom_Data_Analysis_Process(big.data(), 10, 10, 0), -1);
	Speeddom_Data_Analysis_Stop();
	EXPECT_EQ(Speeddom_Data_Analysis_Process(big.data(), W, H, 0), -1) << "no tracker";
}

/* While the head moves (a pan, tilt or zoom move number is out), the
 * frames after it stops only refresh the reference: a box seen then moves
 * nothing. A focus move alone does not count. */
TEST_F(Tracker, FramesWhileAndJustAfterMovingAreSkipped)
{
	for (int word = 0; word < 4; ++word) {
		SCOPED_TRACE(testing::Message() << "move word " << word);
		Speeddom_Data_Analysis_Stop();
		ASSERT_EQ(Speeddom_Data_Analysis_Init(reinterpret_cast<nvram_client *>(&g_settings)), 0);
		g = centre{};
		ASSERT_EQ(feed(scene()), 0);
		g.ask[word] = 7;
		ASSERT_EQ(feed(box_at_75()), 0);
		g.ask[word] = 0;
		if (word == 3) {
			EXPECT_EQ(centring().size(), 1u) << "a focus move held the head";
			continue;
		}
		/* The moving frame was the first of five to skip: four still ones follow. */
		for (int i = 0; i < 4; ++i)
			ASSERT_EQ(feed(i % 2 ? scene() : box_at_75()), 0);
		EXPECT_TRUE(centring().empty()) << "a skipped frame moved the head";
		/* The fifth still frame is compared again. */
		ASSERT_EQ(feed(box_at_75()), 0);
		EXPECT_EQ(centring().size(), 1u);
	}
}

TEST_F(Tracker, TheHeadReturnsHomeAfterTheWaitUnlessTheWaitIsZero)
{
	struct {
		const char *why;
		int32_t wait, home, stored;
		int64_t after_s; /* still time before the return */
		std::vector<call> expect;
	} cases[] = {
		{"wait 0: never", 0, 3, 1, 1000, {}},
		{"home preset stored", 2, 3, 1, 2, {{"automode", {0, 50, 0}}, {"goto", {0, 3, 0}}, {"automode", {0, 50, 1}}}},
		{"negative wait counts 10 s", -1, 3, 1, 10,
		 {{"automode", {0, 50, 0}}, {"goto", {0, 3, 0}}, {"automode", {0, 50, 1}}}},
		{"home preset not stored", 2, 3, -1, 2, {{"automode", {0, 50, 0}}, {"automode", {0, 50, 1}}}},
		{"no home preset", 2, -1, 1, 2, {{"automode", {0, 50, 0}}, {"automode", {0, 50, 1}}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.why);
		g = centre{};
		g.wait = c.wait;
		g.home = c.home;
		g_settings["PresetX_004"] = c.stored;
		/* The first still frame starts the timer. */
		ASSERT_EQ(feed(scene()), 0);
		g_now += c.after_s * 1000000 - 1;
		ASSERT_EQ(feed(scene()), 0);
		EXPECT_TRUE(g.calls.empty()) << "returned before the wait";
		g_now += 1;
		ASSERT_EQ(feed(scene()), 0);
		EXPECT_EQ(g.calls, c.expect);
		/* A move clears the timer: the wait starts again. */
		g.calls.clear();
		g.ask[1] = 1; /* a tilt move */
		ASSERT_EQ(feed(scene()), 0);
		g.ask[1] = 0;
		g_now += 1000000000;
		ASSERT_EQ(feed(scene()), 0);
		EXPECT_TRUE(g.calls.empty()) << "the timer survived a move";
	}
}

/* ---- building blocks ---- */

TEST(TrackerLabelling, NeverIndexesPastTheTableOrThePlanes)
{
	/* Isolated pixels on every other row and column of a full-size plane:
	 * far more blobs than the table has entries. */
	const int32_t w2 = SPEEDDOM_MAX_W2, h2 = SPEEDDOM_MAX_H2;
	std::vector<uint8_t> image(static_cast<size_t>(w2) * h2, 0);
	for (int32_t y = 0; y < h2; y += 2)
		for (int32_t x = 0; x < w2; x += 2)
			image[static_cast<size_t>(y) * w2 + x] = 255;
	std::vector<uint32_t> labels(static_cast<size_t>(SPEEDDOM_LABEL_STRIDE) * h2, 0);
	const int32_t count = speeddom_label_blobs(image, w2, h2, labels, {0, 0, w2, h2});
	EXPECT_EQ(count, SPEEDDOM_MAX_LABELS);
	for (uint32_t l : labels)
		ASSERT_LT(l, static_cast<uint32_t>(SPEEDDOM_MAX_LABELS));

	/* A blob on the corner grows past the picture: the box is cut. */
	const int32_t sw = 40, sh = 30;
	std::vector<uint8_t> small(static_cast<size_t>(sw) * sh + 64, 0);
	for (int32_t y = 1; y < 8; ++y)
		for (int32_t x = 1; x < 8; ++x)
			small[static_cast<size_t>(y) * sw + x] = 255;
	std::vector<uint32_t> l1(static_cast<size_t>(SPEEDDOM_LABEL_STRIDE) * sh, 0);
	const int32_t n = speeddom_label_blobs(std::span(small).first(sw * sh), sw, sh, l1, {0, 0, sw, sh});
	EXPECT_EQ(n, 2);
	std::vector<uint8_t> grown(static_cast<size_t>(sw) * sh + 64, 7);
	std::fill_n(grown.begin(), sw * sh, 0);
	speeddom_area area{};
	speeddom_grow_blobs(std::span(grown).first(sw * sh), sw, sh, l1, n, 3, {0, 0, sw, sh}, &area);
	for (size_t i = static_cast<size_t>(sw) * sh; i < grown.size(); ++i)
		ASSERT_EQ(grown[i], 7) << "written past the plane";
	EXPECT_EQ(grown[0], 255) << "the grown box reaches the corner";
	std::vector<speeddom_blob> blobs(SPEEDDOM_MAX_LABELS + 1);
	EXPECT_EQ(speeddom_collect_blobs(l1, sw, sh, n, blobs, {0, 0, sw, sh}, 0), 2);
	EXPECT_EQ(blobs[1].pixels, 49);
	EXPECT_EQ(blobs[1].cx, 4);
	EXPECT_EQ(blobs[1].cy, 4);
}

TEST(TrackerChoice, SearchWindowAndTargetSelection)
{
	/* The window grows with the lost count around the frame's centre. */
	speeddom_blob target{};
	target.cx = 100;
	target.cy = 100;
	target.min_x = 90;
	target.max_x = 110;
	target.min_y = 95;
	target.max_y = 105;
	speeddom_blob blob = target;
	blob.cx = 80;
	blob.cy = 110;
	const speeddom_area a = speeddom_search_window(target, blob, 2);
	EXPECT_EQ(a.x0, 512 - 20 - 40);
	EXPECT_EQ(a.x1, 512 + 40);
	EXPECT_EQ(a.y0, 384 - 20);
	EXPECT_EQ(a.y1, 384 + 20 + 10);
	const speeddom_area far = speeddom_search_window(target, blob, 1000000);
	EXPECT_EQ(far.x0, 5);
	EXPECT_EQ(far.x1, 1019);
	EXPECT_EQ(far.y0, 5);
	EXPECT_EQ(far.y1, 763);

	/* Pairs compared in turn, so the last pair wins; speed: the bigger step. */
	std::vector<speeddom_blob> c(4);
	c[1].cx = 180, c[1].cy = 120; /* at the centre of 360 x 240 */
	c[2].cx = 300, c[2].cy = 120;
	c[3].cx = 200, c[3].cy = 200;
	int32_t speed = -1;
	EXPECT_EQ(speeddom_select_target(c, 0, 360, 240, &speed), 0);
	EXPECT_EQ(speeddom_select_target(c, 1, 360, 240, &speed), 1);
	EXPECT_EQ(speed, 0);
	EXPECT_EQ(speeddom_select_target(c, 3, 360, 240, &speed), 3);
	/* dx 20 of 180: step 12; dy 80 of 120: step 67. */
	EXPECT_EQ(speed, 67);
	EXPECT_EQ(speeddom_select_target(c, 2, 360, 240, &speed), 1);
}

} // namespace
