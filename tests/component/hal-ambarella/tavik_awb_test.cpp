/*
 * tavik_awb_test.cpp - the own white balance off the board: the white
 * locus (zones, projections, the mode-row file), the gain arithmetic, and
 * the calculation fed with made-up statistics records. Off the board the
 * middleware is absent: the gains in force read as none, so every update
 * starts from gains 0 (an eighth of the target), and the applied gains are
 * read back from the status dump.
 */
#include "component/hal-ambarella/tavik_awb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "component/events/aaa_stats.h"
#include "component/events/image_process_center.h"

namespace {

vawb_mode_row default_row(int day)
{
	vawb_mode_row t[VAWB_MODE_ROWS];
	vawb_default_mode_table(t, day);
	return t[0];
}

struct pt {
	double x, y;
};

/* The point at distance off from the middle of segment P-Q, on the side
 * the sign of off gives (positive: the side the zone test calls positive). */
pt off_segment(pt p, pt q, double off)
{
	const double dx = q.x - p.x, dy = q.y - p.y, len = std::hypot(dx, dy);
	/* offset s = dy (x - px) - dx (y - py): its normal is (dy, -dx). */
	return {(p.x + q.x) / 2 + off * dy / len, (p.y + q.y) / 2 - off * dx / len};
}

double distance_to_line(pt p, pt q, pt x)
{
	const double dx = q.x - p.x, dy = q.y - p.y;
	return std::fabs(dy * (x.x - p.x) - dx * (x.y - p.y)) / std::hypot(dx, dy);
}

const pt A{868, 4511}, C{1171, 3059}, D{1792, 1976}, E{2019, 1510}, F{2229, 1081};

TEST(TavikAwbLocus, ZonesOfTheDefaultRows)
{
	const vawb_mode_row day = default_row(1), night = default_row(0);
	struct row {
		const char *what;
		const vawb_mode_row *r;
		pt x;
		int32_t zone;
	} cases[] = {
		{"near the middle of A-C", &day, {1019, 3785}, 1},
		{"near the middle of C-E", &day, {1595, 2284}, 2},
		{"on the middle of E-F", &day, {2124, 1295.5}, 3},
		{"C itself", &day, C, 0},
		{"E itself", &day, E, 0},
		{"a grey tile", &day, {1024, 1024}, 0},
		{"before A", &day, {800, 4900}, 0},
		/* 400 to a thousandth: the exact border is at the mercy of rounding. */
		{"400 off A-C, positive side", &day, off_segment(A, C, 399.999), 1},
		{"400 off A-C, negative side", &day, off_segment(A, C, -399.999), 1},
		{"401 off A-C, positive side", &day, off_segment(A, C, 401), 0},
		{"401 off A-C, negative side", &day, off_segment(A, C, -401), 0},
		{"500 off A-C by night", &night, off_segment(A, C, 499.999), 1},
		{"501 off A-C by night", &night, off_segment(A, C, -501), 0},
		{"401 off C-E", &day, off_segment(C, E, 401), 0},
		{"399 off E-F", &day, off_segment(E, F, -399), 3},
	};
	for (const row &c : cases)
		EXPECT_EQ(vawb_get_white_zone(c.r, c.x.x, c.x.y), c.zone) << c.what;
}

TEST(TavikAwbLocus, ProjectionsLandOnTheRegionsBorder)
{
	const vawb_mode_row day = default_row(1);
	auto project = [&](pt x) {
		double out[2] = {x.x, x.y};
		vawb_project_to_white_zone(&day, out, x.x, x.y);
		return pt{out[0], out[1]};
	};
	/* Inside a band: unchanged. */
	const pt inside = project({1595, 2284});
	EXPECT_EQ(inside.x, 1595);
	EXPECT_EQ(inside.y, 2284);
	/* Far off E-F on either side: onto that band edge; a hair inside it
	 * is zone 3. */
	for (double off : {1500.0, -1500.0}) {
		const pt p = project(off_segment(E, F, off));
		EXPECT_NEAR(distance_to_line(E, F, p), 400, 1e-6) << off;
		const pt mid{(E.x + F.x) / 2, (E.y + F.y) / 2};
		const pt nudged{p.x + (mid.x - p.x) * 1e-3, p.y + (mid.y - p.y) * 1e-3};
		EXPECT_EQ(vawb_get_white_zone(&day, nudged.x, nudged.y), 3) << off;
	}
	/* Far off A-C: onto the band edge. */
	const pt ac = project(off_segment(A, C, -2000));
	EXPECT_NEAR(distance_to_line(A, C, ac), 400, 1e-6);
	/* Before A inside the band: along A-C onto the cap line through A. */
	const pt before = project({868 - 30, 4511 + 200});
	EXPECT_NEAR((C.x - A.x) * (before.x - A.x) + (C.y - A.y) * (before.y - A.y), 0, 1e-3);
	/* Before A and beyond the band: the corner, 400 from the line. */
	const pt corner = project({220, 4683});
	EXPECT_NEAR((C.x - A.x) * (corner.x - A.x) + (C.y - A.y) * (corner.y - A.y), 0, 1e-3);
	EXPECT_NEAR(distance_to_line(A, C, corner), 400, 1e-6);
	/* Beyond F: onto the cap line through F, square to D-F. */
	const pt beyond = project({2400, 700});
	EXPECT_NEAR((F.x - D.x) * (beyond.x - F.x) + (F.y - D.y) * (beyond.y - F.y), 0, 1e-3);
	/* A row whose points all coincide moves nothing and is zone 0. */
	vawb_mode_row flat{};
	double out[2] = {5000, 5000};
	vawb_project_to_white_zone(&flat, out, 5000, 5000);
	EXPECT_EQ(out[0], 5000);
	EXPECT_EQ(out[1], 5000);
	EXPECT_EQ(vawb_get_white_zone(&flat, 5000, 5000), 0);
}

class TavikAwbFile : public testing::Test {
protected:
	void SetUp() override
	{
		char dir[] = "/tmp/tavik_awb_XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		path = std::string(dir) + "/common.conf";
	}
	void TearDown() override
	{
		unlink(path.c_str());
		rmdir(path.substr(0, path.rfind('/')).c_str());
	}
	void write(const std::string &text)
	{
		std::ofstream(path) << text;
	}
	std::string path;
};

TEST_F(TavikAwbFile, RowsComeFromTheSectionUpToTheFirstEmptyKey)
{
	write("[other]\nawb_day_mode_1=1,2,3\n"
	      "[tavik_awb]\n"
	      "awb_day_mode_1 = 700, 14000 ,30,868,4511,2229,1081,975,3999,1171,3059,1792,1976,2019,1510,300,300,300,300,300,300,0\n"
	      "awb_day_mode_2=\t650,14500\n"
	      "awb_day_mode_3=600\n"
	      "awb_day_mode_5=1,1,1\n"
	      "awb_night_mode_1=9,9\n");
	vawb_mode_row t[VAWB_MODE_ROWS];
	vawb_default_mode_table(t, 1);
	const vawb_mode_row def = t[3];
	ASSERT_EQ(vawb_load_mode_table(path.c_str(), t, 1), 0);
	EXPECT_EQ(t[0].value[VAWB_GREEN_LOW], 700);
	EXPECT_EQ(t[0].value[VAWB_GREEN_HIGH], 14000);
	EXPECT_EQ(t[0].value[VAWB_AC_NEG], 300);
	/* Short rows keep their later values. */
	EXPECT_EQ(t[1].value[VAWB_GREEN_LOW], 650);
	EXPECT_EQ(t[1].value[VAWB_GREEN_HIGH], 14500);
	EXPECT_EQ(t[1].value[VAWB_MIN_TILES], 20);
	EXPECT_EQ(t[2].value[VAWB_GREEN_LOW], 600);
	EXPECT_EQ(t[2].value[VAWB_GREEN_HIGH], 14720);
	/* Rows 3..9 untouched (mode 4 is empty, so mode 5 is never read). */
	for (int i = 3; i < VAWB_MODE_ROWS; i++)
		EXPECT_EQ(std::memcmp(&t[i], &def, sizeof(def)), 0) << i;
}

TEST_F(TavikAwbFile, BadRowsKeepTheDefaults)
{
	struct row {
		const char *text;
		uint16_t green_low, green_high;
	} cases[] = {
		{"70000,14000", 640, 14720},
		{"65535,1", 65535, 1},
		{"abc,100", 640, 14720},
		{"700,x9,5", 700, 14720},
		{"-5,100", 640, 14720},
		{"700,,800", 700, 14720},
		{"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30", 1, 2},
	};
	for (const row &c : cases) {
		write(std::string("[tavik_awb]\nawb_night_mode_1=") + c.text + "\n");
		vawb_mode_row t[VAWB_MODE_ROWS];
		vawb_default_mode_table(t, 0);
		vawb_load_mode_table(path.c_str(), t, 0);
		EXPECT_EQ(t[0].value[VAWB_GREEN_LOW], c.green_low) << c.text;
		EXPECT_EQ(t[0].value[VAWB_GREEN_HIGH], c.green_high) << c.text;
		EXPECT_EQ(t[0].value[VAWB_EF_POS], std::string(c.text).size() > 40 ? 21 : 500) << c.text;
	}
	vawb_mode_row t[VAWB_MODE_ROWS];
	vawb_default_mode_table(t, 1);
	EXPECT_EQ(vawb_load_mode_table((path + ".missing").c_str(), t, 1), -1);
	EXPECT_EQ(t[0].value[VAWB_GREEN_LOW], 640);
}

TEST(TavikAwbArithmetic, StepGain)
{
	struct row {
		int32_t d, c, k, expect;
	} cases[] = {
		{1024, 1500, 8, 1500},                       /* the weighted value, equal to c */
		{1024, 777, 2, 777},
		{1200, 1000, 8, 1000 + 10 * 1200 / 1024},    /* 1100..1599: up by the step */
		{800, 1000, 8, 1000 - 10 * 800 / 1024},      /* 601..1000: down */
		{1050, 1000, 8, 1002},                        /* 1025..1099 */
		{1010, 1000, 8, 999},                         /* 1001..1023 */
		{2048, 1000, 8, (2048 + 7 * 1024) * 1000 / (8 * 1024)},
		{2048, 1000, 0, (2048 + 3072) * 1000 / 4096}, /* speed outside 1..16 */
		{8192, 8000, 1, 8192},                        /* capped */
	};
	for (const row &c : cases)
		EXPECT_EQ(vawb_step_gain(c.d, c.c, c.k), c.expect) << c.d << " " << c.c << " " << c.k;
}

TEST(TavikAwbArithmetic, SettingsAndGainsWithoutDivisionByZero)
{
	/* min 800, middle 1600, max 3000 */
	EXPECT_EQ(vawb_setting_to_gain(0, 800, 1600, 3000), 800);
	EXPECT_EQ(vawb_setting_to_gain(64, 800, 1600, 3000), 1200);
	EXPECT_EQ(vawb_setting_to_gain(128, 800, 1600, 3000), 1600);
	EXPECT_EQ(vawb_setting_to_gain(255, 800, 1600, 3000), 3000);
	for (int32_t s : {0, 10, 64, 127, 128, 200, 255})
		EXPECT_NEAR(vawb_gain_to_setting(vawb_setting_to_gain(s, 800, 1600, 3000), 800, 1600, 3000), s, 1) << s;
	EXPECT_EQ(vawb_gain_to_setting(100000, 800, 1600, 3000), 255);
	/* Equal or missing ends: the middle. */
	struct row {
		int32_t min, middle, max;
	} flat[] = {{1024, 1024, 1024}, {0, 0, 0}, {1000, 1000, 2000}, {500, 1000, 1000}};
	for (const row &r : flat)
		for (int32_t g : {0, 500, 1000, 1024, 5000}) {
			const int32_t s = vawb_gain_to_setting(g, r.min, r.middle, r.max);
			EXPECT_GE(s, 0);
			EXPECT_LE(s, 255);
			if ((g < r.middle && r.middle == r.min) || (g >= r.middle && r.max == r.middle)) {
				EXPECT_EQ(s, 128) << g;
			}
		}
	int32_t t[3];
	EXPECT_EQ(vawb_gain_from_sums(0, 100, 100, t), -1);
	EXPECT_EQ(vawb_gain_from_sums(100, 100, 0, t), -1);
	ASSERT_EQ(vawb_gain_from_sums(50, 100, 1, t), 0);
	EXPECT_EQ(t[0], 2048);
	EXPECT_EQ(t[1], 1024);
	EXPECT_EQ(t[2], 8192);
}

/* ---- the calculation ---- */

struct tile {
	uint32_t r, g, b, n;
};

std::vector<uint8_t> record_of(int cols, int rows, const std::vector<tile> &tiles)
{
	std::vector<uint8_t> rec(AAA_STATS_RECORD_SIZE, 0);
	rec[AAA_STATS_AWB_COLUMNS_AT] = static_cast<uint8_t>(cols);
	rec[AAA_STATS_AWB_ROWS_AT] = static_cast<uint8_t>(rows);
	for (size_t i = 0; i < tiles.size(); i++)
		std::memcpy(rec.data() + AAA_STATS_AWB_TILES_AT + 16 * i, &tiles[i], 16);
	return rec;
}

/* A tile whose point is (x, y) at green level g. */
tile tile_at(double x, double y, uint32_t g = 3200)
{
	return {static_cast<uint32_t>(g * 1024 / x), g, static_cast<uint32_t>(g * 1024 / y), 1};
}

int32_t status_value(const char *name)
{
	std::vector<char> buf(1 << 20);
	if (tavik_awb_get_status_xml(buf.data(), static_cast<int32_t>(buf.size())) < 0)
		return -99999;
	const std::string text(buf.data()), open = std::string("<") + name + ">";
	const size_t at = text.find(open);
	return at == std::string::npos ? -99999 : std::atoi(text.c_str() + at + open.size());
}

class TavikAwbCalc : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		imgp_init();
		tavik_awb_init(300, "/nonexistent/common.conf", "/nonexistent/model.conf", "/nonexistent/logo.conf");
	}
	static void TearDownTestSuite()
	{
		tavik_awb_close();
		aaa_stats_close();
		imgp_close();
	}
	/* Runs one calculation; its result. */
	static int32_t feed(const std::vector<uint8_t> &rec)
	{
		return vawb_analysis_callback(0, IMGP_DATA_AAA_STATS, rec.data(), static_cast<int64_t>(rec.size()), 0,
					      nullptr, nullptr);
	}
	static int32_t red()
	{
		return status_value("awbrg");
	}
	static int32_t blue()
	{
		return status_value("awbbg");
	}
};

TEST_F(TavikAwbCalc, ZoneUpdatesFallbackHoldAndClippedTables)
{
	EXPECT_EQ(vawb_analysis_callback(9, 5, nullptr, 0, 0, nullptr, nullptr), -999);
	EXPECT_EQ(vawb_is_enabled(), 1);
	EXPECT_EQ(feed(std::vector<uint8_t>(32)), -1) << "32 bytes or less";
	EXPECT_EQ(vawb_analysis_callback(0, 5, nullptr, 100, 0, nullptr, nullptr), -1);

	/* Everything grey and neutral: zone 0 only, fallback to the average
	 * (1024, 1024) projected into the region; the first step from gains 0
	 * is an eighth. */
	const vawb_mode_row day = default_row(1);
	std::vector<tile> grey(40, tile{3200, 3200, 3200, 1});
	ASSERT_EQ(feed(record_of(8, 5, grey)), 0);
	double p[2] = {1024, 1024};
	vawb_project_to_white_zone(&day, p, 1024, 1024);
	EXPECT_EQ(red(), static_cast<int32_t>(p[0]) / 8);
	EXPECT_EQ(blue(), static_cast<int32_t>(p[1]) / 8);
	EXPECT_EQ(status_value("cnt_0"), 40);

	/* Fewer white tiles than the row's minimum (20) also fall back. */
	std::vector<tile> few(40, tile{3200, 3200, 3200, 1});
	for (int i = 0; i < 19; i++)
		few[static_cast<size_t>(i)] = tile_at(1595, 2284);
	ASSERT_EQ(feed(record_of(8, 5, few)), 0);
	EXPECT_EQ(status_value("cnt_2"), 19);
	int32_t t[3];
	ASSERT_EQ(vawb_gain_from_sums(3200 / 16 * 21 + 3200 * 1024 / 1595 / 16 * 19, 3200 / 16 * 40,
				      3200 / 16 * 21 + 3200 * 1024 / 2284 / 16 * 19, t),
		  0);
	ASSERT_EQ(vawb_get_white_zone(&day, t[0], t[2]), 0) << "the average lies outside the bands";
	vawb_project_to_white_zone(&day, p, t[0], t[2]);
	EXPECT_EQ(red(), std::min(static_cast<int32_t>(p[0]) / 8, 6000));
	EXPECT_EQ(blue(), std::min(static_cast<int32_t>(p[1]) / 8, 6000));

	/* Three zones with equal counts: zone 1 wins. */
	std::vector<tile> three;
	for (int i = 0; i < 25; i++) {
		three.push_back(tile_at(1019, 3785));
		three.push_back(tile_at(1595, 2284));
		three.push_back(tile_at(2124, 1295));
	}
	ASSERT_EQ(feed(record_of(15, 5, three)), 0);
	EXPECT_EQ(status_value("maxArea"), 1);
	EXPECT_EQ(status_value("cnt_1"), 25);
	vawb_gain_from_sums(3200 * 1024 / 1019 / 16 * 25, 3200 / 16 * 25, 3200 * 1024 / 3785 / 16 * 25, t);
	EXPECT_EQ(red(), t[0] / 8);
	EXPECT_EQ(blue(), t[2] / 8);

	/* Held: nothing moves. Released: the next zone update adds 100. */
	std::vector<tile> white(40, tile_at(1595, 2284));
	vawb_hold();
	int32_t r0 = red();
	const int32_t b0 = blue();
	EXPECT_EQ(feed(record_of(8, 5, white)), 0);
	EXPECT_EQ(red(), r0);
	EXPECT_EQ(blue(), b0);
	vawb_release();
	ASSERT_EQ(feed(record_of(8, 5, white)), 0);
	vawb_gain_from_sums(3200 * 1024 / 1595 / 16 * 40, 3200 / 16 * 40, 3200 * 1024 / 2284 / 16 * 40, t);
	EXPECT_EQ(red(), t[0] / 8 + 100);
	EXPECT_EQ(blue(), t[2] / 8 + 100);
	ASSERT_EQ(feed(record_of(8, 5, white)), 0);
	EXPECT_EQ(red(), t[0] / 8) << "the extra 100 comes once";

	/* A 40 x 40 grid: the tables keep 32 x 30, the rest still counts. */
	std::vector<tile> big(1600, tile_at(1595, 2284));
	ASSERT_EQ(feed(record_of(40, 40, big)), 0);
	EXPECT_EQ(status_value("cnt_2"), 1600);
	std::vector<char> buf(1 << 20);
	const int32_t n = tavik_awb_get_status_xml(buf.data(), static_cast<int32_t>(buf.size()));
	ASSERT_GT(n, 0);
	const std::string xml(buf.data(), static_cast<size_t>(n));
	EXPECT_NE(xml.find("[31][29] 1595 2285 (2) "), std::string::npos);
	EXPECT_EQ(xml.find("[32]"), std::string::npos);
	EXPECT_EQ(xml.compare(0, 17, "<get_tavik_awb>\r\n"), 0);
	/* A small buffer: cut, terminated. */
	char small[20];
	EXPECT_EQ(tavik_awb_get_status_xml(small, sizeof(small)), 19);
	EXPECT_EQ(std::strlen(small), 19u);

	/* A grid with no rows changes nothing. */
	r0 = red();
	EXPECT_EQ(feed(record_of(8, 0, {})), 0);
	EXPECT_EQ(red(), r0);
}

} // namespace
