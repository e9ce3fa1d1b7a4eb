/*
 * hal_privacy_mask_test.cpp - the privacy-mask front end against a recording
 * back end and a configuration map: the orientation conversion checked
 * against the way the streams turn the sensor's picture, and what start,
 * reload, enable and clear send to the back end.
 */
#include "component/image/hal_privacy_mask.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

/* ---- conversion ---- */

struct rect {
	int x, y, w, h;
	bool operator==(const rect &) const = default;
};

/* Where a rectangle of the sensor's picture shows in a stream with
 * orientation code `code`: mirrored and flipped, then turned a quarter
 * clockwise (ten-thousandths of each side). */
rect shown(int code, rect s)
{
	// Odd codes add the quarter turn, 2 to 5 mirror, and 2, 3, 6 and 7 flip. Code 3 therefore does
	// all three, and code 0 leaves the picture as it is.
	const bool mirror = code == 2 || code == 3 || code == 4 || code == 5;
	const bool flip = code == 2 || code == 3 || code == 6 || code == 7;
	const bool rotate = code & 1;
	// A mirrored rectangle is measured from the opposite edge, so its width comes off too: x 7000
	// with width 2000 gives 10000 - 7000 - 2000 = 1000.
	if (mirror)
		s.x = 10000 - s.x - s.w;
	if (flip)
		s.y = 10000 - s.y - s.h;
	// The turn comes last, because a mirror applied after it would act on the other axis. {2000,
	// 6000, 4000, 3000} turns into {10000 - 6000 - 3000, 2000, 3000, 4000}, so the sides swap as
	// well.
	if (rotate) /* (x, y) -> (1 - y, x) */
		s = {10000 - s.y - s.h, s.x, s.h, s.w};
	return s;
}

// The conversion goes from what the viewer stored to the sensor's picture and shown() goes back,
// so the two together must give the stored area again. That tests the conversion as an inverse
// instead of repeating its formulas.
TEST(PrivacyMaskConversion, EveryOrientationPutsTheMaskWhereTheViewerStoredIt)
{
	// The last two areas sit at the limits: a side of 9999, and a start of 9999 whose width of 1
	// ends exactly on the far edge.
	const rect areas[] = {{1000, 1000, 2000, 2000}, {1000, 2000, 3000, 4000}, {0, 0, 9999, 1}, {9999, 9999, 1, 1}};
	for (int code = 0; code < 8; ++code)
		for (const rect &stored : areas) {
			rect r = stored;
			ASSERT_EQ(halpm_convert_area(code, &r.x, &r.y, &r.w, &r.h), 1);
			EXPECT_EQ(shown(code, r), stored) << "code " << code << " area " << stored.x << "," << stored.y;
		}
	/* A few by value: mirror only moves x; a quarter turn. */
	rect r{1000, 0, 2000, 500};
	halpm_convert_area(4, &r.x, &r.y, &r.w, &r.h);
	EXPECT_EQ(r.x, 7000);
	r = {1000, 2000, 3000, 4000};
	// The stored y of 2000 becomes the sensor's x, and the stored x becomes y counted from the far
	// side: 10000 - 1000 - 3000 = 6000.
	halpm_convert_area(1, &r.x, &r.y, &r.w, &r.h);
	EXPECT_EQ(r, (rect{2000, 6000, 4000, 3000}));
}

TEST(PrivacyMaskConversion, InvalidAreasAndCodesStayAsTheyAre)
{
	// Zero or negative sides, negative starts and a start or side of 10000 are refused. The last
	// two rows carry a valid rectangle, so only the code can be the reason there.
	const struct {
		int code;
		rect r;
	} cases[] = {
		{4, {1000, 1000, 0, 2000}},     {4, {1000, 1000, 2000, 0}},   {4, {10000, 0, 10, 10}},
		{4, {-1, 0, 10, 10}},           {4, {0, -5, 10, 10}},         {4, {0, 0, 10000, 10}},
		{4, {0, 0, -10, 10}},           {8, {1000, 1000, 100, 100}},  {-1, {1000, 1000, 100, 100}},
	};
	for (const auto &c : cases) {
		rect r = c.r;
		EXPECT_EQ(halpm_convert_area(c.code, &r.x, &r.y, &r.w, &r.h), 0) << c.code;
		EXPECT_EQ(r, c.r);
	}
}

/* ---- the front end's calls ---- */

std::map<std::string, int32_t> g_config;
// The recorder's operations and the orientation source are lambdas without captures, so what they
// share with the tests lives in globals that SetUp resets.
int32_t g_orientation = 0;
std::vector<std::string> g_calls;
int32_t g_refuse_area = -1; /* index whose set_area fails */
bool g_refuse_enable = false;

int32_t config_int(const char *key)
{
	// A missing key reads as -1, which keeps it apart from a stored 0 such as masks switched off.
	auto it = g_config.find(key);
	return it == g_config.end() ? -1 : it->second;
}

std::string text(const halpm_area &a)
{
	// A plus sign means in use and a minus sign unused, as in 2+(3000,1000,500,500).
	return std::to_string(a.index) + (a.in_use ? "+" : "-") + "(" + std::to_string(a.startx) + "," +
	       std::to_string(a.starty) + "," + std::to_string(a.width) + "," + std::to_string(a.height) + ")";
}

// Operations that can refuse log before they answer, so a refused call appears in g_calls too. The
// null stop operation is what makes halpm_stop_service answer -1 in the last fixture test.
const halpm_backend recorder = {
	.start = nullptr,
	.stop = nullptr,
	.clear_area = [](int32_t index) {
		g_calls.push_back("clear " + std::to_string(index));
		return 0;
	},
	.clear_all_area = [] {
		g_calls.push_back("clear all");
		return 0;
	},
	.set_enable = [](int32_t flag) {
		g_calls.push_back("enable " + std::to_string(flag));
		return g_refuse_enable ? -1 : 0;
	},
	.set_area = [](const halpm_area *a, int32_t count, int32_t) {
		EXPECT_EQ(count, 1);
		g_calls.push_back("area " + text(*a));
		return a->index == g_refuse_area ? -1 : 0;
	},
	.orientation_capability = 0,
};

class PrivacyMask : public testing::Test {
protected:
	void SetUp() override
	{
		g_config = {{"image.privacy.mask", 1}};
		for (int n = 0; n < 4; ++n)
			store(n, 1000 + 1000 * n, 1000, 500, 500);
		g_orientation = 0;
		g_calls.clear();
		g_refuse_area = -1;
		g_refuse_enable = false;
		// The recorder and both sources are in place before halpm_init, so whatever it reads or
		// sends stays within the test.
		halpm_test_set_backend(&recorder);
		halpm_set_sources(config_int, [] { return g_orientation; });
		ASSERT_EQ(halpm_init(), 0);
	}
	void TearDown() override
	{
		halpm_close();
		halpm_test_set_backend(nullptr);
		halpm_set_sources(nullptr, nullptr);
	}
	static void store(int n, int x, int y, int w, int h)
	{
		g_config["image.privacy.startx" + std::to_string(n)] = x;
		g_config["image.privacy.starty" + std::to_string(n)] = y;
		g_config["image.privacy.width" + std::to_string(n)] = w;
		g_config["image.privacy.height" + std::to_string(n)] = h;
	}
	static halpm_area area(int n)
	{
		halpm_area a{};
		EXPECT_EQ(halpm_test_get_area(n, &a, nullptr), 0);
		return a;
	}
};

TEST_F(PrivacyMask, StartSendsTheConvertedAreasThenTheEnableFlag)
{
	// The orientation and area 2 change after halpm_init has run, so the expected strings hold
	// only if the start reads them itself.
	g_orientation = 4; /* mirror */
	store(2, 3000, 1000, 0, 500); /* no width: passed on unconverted */
	EXPECT_EQ(halpm_start_service(), 0);
	// Mirrored x values: 10000 - 1000 - 500 = 8500, then 7500 for area 1 and 5500 for area 3. Area
	// 2 keeps its 3000.
	const std::vector<std::string> expect = {"area 0-(8500,1000,500,500)", "area 1-(7500,1000,500,500)",
						 "area 2-(3000,1000,0,500)", "area 3-(5500,1000,500,500)", "enable 1"};
	EXPECT_EQ(g_calls, expect);
	EXPECT_EQ(area(3).changed, 0);

	/* A refused area stops the start before the enable flag. */
	g_calls.clear();
	g_refuse_area = 1;
	EXPECT_EQ(halpm_start_service(), -1);
	// Area 0 and the refused area 1 are the two calls; areas 2 and 3 are not tried.
	EXPECT_EQ(g_calls.size(), 2u);
}

TEST_F(PrivacyMask, MasksOffMarksEveryAreaUnusedAndKeepsTheRectangles)
{
	// Area 0 is brought into use first, so the 0 found later is a real change and not the initial
	// value.
	ASSERT_EQ(halpm_set_pm_area_from_nvram(0, 0), 0);
	EXPECT_EQ(area(0).in_use, 1);
	g_config["image.privacy.mask"] = 0;
	ASSERT_EQ(halpm_load_all_pm_area(1), 0);
	for (int n = 0; n < 4; ++n)
		EXPECT_EQ(area(n).in_use, 0) << n;
	EXPECT_EQ(area(0).startx, 1000);
	/* With masks off a changed area is not sent. */
	g_calls.clear();
	store(1, 4000, 4000, 100, 100);
	EXPECT_EQ(halpm_set_pm_area_from_nvram(1, 0), 0);
	EXPECT_TRUE(g_calls.empty());
}

TEST_F(PrivacyMask, ReloadSendsOnlyAChangedAreaAndARefusalLeavesItUnused)
{
	ASSERT_EQ(halpm_set_pm_area_from_nvram(2, 0), 0);
	ASSERT_EQ(g_calls, std::vector<std::string>{"area 2+(3000,1000,500,500)"});
	g_calls.clear();
	EXPECT_EQ(halpm_set_pm_area_from_nvram(2, 0), 0);
	EXPECT_TRUE(g_calls.empty()) << "unchanged: nothing sent";
	// Only starty differs from what was sent before, which is enough to count as a change and
	// reach the back end.
	store(2, 3000, 2000, 500, 500);
	g_refuse_area = 2;
	EXPECT_EQ(halpm_set_pm_area_from_nvram(2, 0), -1);
	EXPECT_EQ(area(2).in_use, 0);
	// -1 and 4 lie just outside the valid indexes 0 to 3.
	for (int bad : {-1, 4})
		EXPECT_EQ(halpm_set_pm_area_from_nvram(bad, 0), -1);
}

TEST_F(PrivacyMask, EnableClearAndStop)
{
	int32_t enable = -1;
	halpm_area a{};
	ASSERT_EQ(halpm_load_all_pm_area(1), 0);
	g_refuse_enable = true;
	EXPECT_EQ(halpm_set_pm_enable(0), -1);
	halpm_test_get_area(0, &a, &enable);
	EXPECT_EQ(enable, 1) << "a refused switch keeps the flag";
	g_refuse_enable = false;
	ASSERT_EQ(halpm_set_pm_area_from_nvram(1, 0), 0);
	EXPECT_EQ(halpm_set_pm_enable(0), 0);
	halpm_test_get_area(0, &a, &enable);
	EXPECT_EQ(enable, 0);

	EXPECT_EQ(halpm_clear_pm_area(1), 0);
	a = area(1);
	EXPECT_EQ(a.in_use, 0);
	// Clearing zeroes the rectangle and also marks the area as changed.
	EXPECT_EQ(a.changed, 1);
	EXPECT_EQ(a.width, 0);
	EXPECT_EQ(halpm_clear_pm_area(4), -1);
	EXPECT_EQ(halpm_clear_pm_all_area(), 0);
	EXPECT_EQ(area(0).startx, 0);
	EXPECT_EQ(halpm_stop_service(), -1) << "no stop operation";
	// The refused index 4 must not reach the back end: a "clear 4" would stand between these two
	// entries.
	const std::vector<std::string> tail = {"clear 1", "clear all"};
	EXPECT_EQ(std::vector<std::string>(g_calls.end() - 2, g_calls.end()), tail);
}

// This is a plain TEST without the fixture, so halpm_init has not run and there is no record to
// work on. The closing halpm_close must cope with that as well.
TEST(PrivacyMaskWithoutRecord, EveryCallAnswersMinusOne)
{
	EXPECT_EQ(halpm_start_service(), -1);
	EXPECT_EQ(halpm_load_all_pm_area(1), -1);
	EXPECT_EQ(halpm_set_pm_enable(1), -1);
	EXPECT_EQ(halpm_set_all_pm_area_from_nvram(0), -1);
	EXPECT_EQ(halpm_clear_pm_all_area(), -1);
	halpm_close();
}

} // namespace
