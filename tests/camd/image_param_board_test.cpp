/*
 * image_param_board_test.cpp - the image parameter handlers against the
 * board's image middleware (boardd keeps and journals every value): the
 * scale mappings as a table, the refusals, the sense-up round trip through
 * the AE record, the record's other fields and reads of it that fail
 * (boardd's mw-get-fail fault). Handlers are reached through the registry,
 * so the registration is checked on the way.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>

#include "camd/amba_image_param.h"
#include "camd/ipcam_image_quality.h"
#include "component/img_function_registry/img_function_registry.h"
#include "platform/mw.h"
#include "tests/lib/test_paths.h"

namespace {

std::map<std::string, std::string> g_keys;

int32_t fake_keys(const char *key, char *buffer, int32_t size)
{
	auto it = g_keys.find(key);
	if (it == g_keys.end())
		return -1;
	snprintf(buffer, static_cast<size_t>(size), "%s", it->second.c_str());
	return 0;
}

class ImageParam : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		img_quality_set_key_reader(fake_keys);
		img_quality_init(nullptr);
	}
	static void TearDownTestSuite() { img_quality_close(); }
};

int32_t set(uint32_t type, uint32_t p1, int32_t p2) { return img_function_set(0, type, p1, p2, 1); }

using ae_record = std::array<int32_t, 8>;

ae_record ae_now()
{
	ae_record ae{};
	EXPECT_EQ(mw_get_ae_param(ae.data()), 0);
	return ae;
}

/* board/ctl with its output; empty when it succeeded quietly. */
std::string ctl(const std::string &args)
{
	std::string out;
	FILE *p = popen((std::string(test_source_dir) + "/board/ctl " + args + " 2>&1").c_str(), "r");
	if (!p)
		return "popen failed";
	char buf[512];
	for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
		out.append(buf, n);
	pclose(p);
	return out;
}

/* What the middleware holds after each setting. */
TEST_F(ImageParam, ScalesReachTheMiddleware)
{
	struct row {
		uint32_t type;
		uint32_t p1;
		int32_t p2;
		int (*read)(int *);
		int expected;
	};
	const row rows[] = {
		{IMG_FUNCTION_BRIGHTNESS, 0, 0, mw_get_brightness, -255},
		{IMG_FUNCTION_BRIGHTNESS, 0, 50, mw_get_brightness, 0},
		{IMG_FUNCTION_BRIGHTNESS, 0, 100, mw_get_brightness, 255},
		{IMG_FUNCTION_SATURATION, 0, 50, mw_get_saturation, 63},
		{IMG_FUNCTION_SATURATION, 0, 51, mw_get_saturation, 67},
		{IMG_FUNCTION_SATURATION, 0, 100, mw_get_saturation, 227},
		{IMG_FUNCTION_SHARPNESS, 0, 3, mw_get_sharpness, 0},
		{IMG_FUNCTION_SHARPNESS, 0, 4, mw_get_sharpness, 1},
		{IMG_FUNCTION_CONSTRAST, 1, 40, mw_get_contrast, 64},
		{IMG_FUNCTION_DEFOG, 40, 0, mw_get_contrast, 40},
		{IMG_FUNCTION_3DNR, 0, 34, mw_get_mctf_strength, 11},
		{IMG_FUNCTION_WDR, 1, 3, mw_get_auto_local_exposure_mode, 128},
		{IMG_FUNCTION_WDR, static_cast<uint32_t>(-1), 0, mw_get_auto_local_exposure_mode, 0},
		{IMG_FUNCTION_WDR, 0, 0, mw_get_auto_local_exposure_mode, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(img_function_name(r.type)) + " " + std::to_string(r.p2));
		ASSERT_EQ(set(r.type, r.p1, r.p2), 0);
		int got = -9999;
		ASSERT_EQ(r.read(&got), 0);
		EXPECT_EQ(got, r.expected);
	}
	/* Read back through the getters. */
	uint32_t p1 = 0;
	int32_t p2 = -1;
	ASSERT_EQ(set(IMG_FUNCTION_BRIGHTNESS, 0, 50), 0);
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_BRIGHTNESS, &p1, &p2), 0);
	EXPECT_EQ(p2, 50);
	ASSERT_EQ(set(IMG_FUNCTION_3DNR, 0, 34), 0);
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_3DNR, &p1, &p2), 0);
	EXPECT_EQ(p2, 11);
	ASSERT_EQ(set(IMG_FUNCTION_EV, 0, 4), 0);
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_EV, &p1, &p2), 0);
	EXPECT_EQ(p2, 100);
}

/* Out-of-range settings are refused and leave the middleware as it was. */
TEST_F(ImageParam, RefusalsChangeNothing)
{
	ASSERT_EQ(set(IMG_FUNCTION_3DNR, 0, 32), 0);
	ASSERT_EQ(set(IMG_FUNCTION_WDR, 1, 2), 0);
	struct row {
		uint32_t type;
		uint32_t p1;
		int32_t p2;
	};
	const row rows[] = {
		{IMG_FUNCTION_3DNR, 0, 35}, {IMG_FUNCTION_WDR, 1, 6},  {IMG_FUNCTION_WDR, 1, -1},
		{IMG_FUNCTION_EV, 0, 0},    {IMG_FUNCTION_EV, 0, 17},  {IMG_FUNCTION_BLC, 0, 2},
		{IMG_FUNCTION_AWB_MODE, 3, 0}, {IMG_FUNCTION_MIRROR, 0, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(std::string(img_function_name(r.type)) + " " + std::to_string(r.p2));
		EXPECT_EQ(set(r.type, r.p1, r.p2), -1);
	}
	int v = -1;
	ASSERT_EQ(mw_get_mctf_strength(&v), 0);
	EXPECT_EQ(v, 11);
	ASSERT_EQ(mw_get_auto_local_exposure_mode(&v), 0);
	EXPECT_EQ(v, 64);
}

/* Sense-up through the AE record at the board's 30 fps, and back off. */
TEST_F(ImageParam, SenseUpRoundTrip)
{
	g_keys["image.shutter.maxday"] = "30";
	g_keys["image.shutter.maxnight"] = "30";
	ASSERT_EQ(set(IMG_FUNCTION_SENSEUP, 0, 2), 0);
	int32_t ae[8] = {};
	ASSERT_EQ(mw_get_ae_param(ae), 0);
	EXPECT_EQ(ae[2], 34133333);
	EXPECT_EQ(ae[4], 1);
	uint32_t p1 = 0;
	int32_t p2 = -1;
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_SENSEUP, &p1, &p2), 0);
	EXPECT_EQ(p2, 2);
	/* x4 at 30 fps shifts the rate to 7: not one of the known times. */
	ASSERT_EQ(set(IMG_FUNCTION_SENSEUP, 0, 4), 0);
	ASSERT_EQ(mw_get_ae_param(ae), 0);
	EXPECT_EQ(ae[2], 73142857);
	ASSERT_EQ(img_function_get(0, IMG_FUNCTION_SENSEUP, &p1, &p2), 0);
	EXPECT_EQ(p2, 0);
	/* x16 needs at least 16 fps: fine at 30; off restores the longest time. */
	ASSERT_EQ(set(IMG_FUNCTION_SENSEUP, 0, 16), 0);
	ASSERT_EQ(set(IMG_FUNCTION_SENSEUP, 0, 0), 0);
	ASSERT_EQ(mw_get_ae_param(ae), 0);
	EXPECT_EQ(ae[4], 0);
	EXPECT_EQ(ae[2], amba_rate_to_ticks(30));
}

/* Shutter and gain land in their fields of the AE record and leave the
 * rest; a read of the record that fails writes nothing back. */
TEST_F(ImageParam, AeRecordFieldsAndFailedReads)
{
	/* 1/10000 .. 1/30 s at the board's 30 fps: mains flag 1, rate code 2. */
	ASSERT_EQ(set(IMG_FUNCTION_SHUTTER, 10000, 30), 0);
	ae_record ae = ae_now();
	EXPECT_EQ(ae[1], 51200);
	EXPECT_EQ(ae[2], 17066667);
	EXPECT_EQ(ae[0], 1);
	EXPECT_EQ(ae[7], 2);
	EXPECT_EQ(ae[6], 17066667);
	ASSERT_EQ(set(IMG_FUNCTION_AGC, 1, 24), 0);
	const ae_record with_gain = ae_now();
	ae[3] = 24;
	EXPECT_EQ(with_gain, ae);

	struct row {
		uint32_t type;
		uint32_t p1;
		int32_t p2;
	};
	const row rows[] = {{IMG_FUNCTION_AGC, 1, 30}, {IMG_FUNCTION_SHUTTER, 8000, 15}, {IMG_FUNCTION_SENSEUP, 1, 2}};
	for (const row &r : rows) {
		SCOPED_TRACE(img_function_name(r.type));
		ASSERT_EQ(ctl("fault mw-get-fail 1"), "");
		EXPECT_EQ(set(r.type, r.p1, r.p2), -1);
		EXPECT_EQ(ae_now(), with_gain) << "a record written back after a failed read";
	}
	ASSERT_EQ(ctl("fault clear"), "");
}

/* At 15 fps sense-up x16 would shift the rate to 0: refused; x8 gives the
 * longest time of one second. */
TEST_F(ImageParam, SenseUpBeyondTheFrameRateIsRefused)
{
	const ae_record saved = ae_now();
	ae_record slow = saved;
	slow[6] = amba_rate_to_ticks(15);
	ASSERT_EQ(mw_set_ae_param(slow.data()), 0);
	EXPECT_EQ(set(IMG_FUNCTION_SENSEUP, 1, 16), -1);
	EXPECT_EQ(ae_now(), slow);
	ASSERT_EQ(set(IMG_FUNCTION_SENSEUP, 1, 8), 0);
	EXPECT_EQ(ae_now()[2], 512000000);
	EXPECT_EQ(ae_now()[4], 1);
	ASSERT_EQ(mw_set_ae_param(saved.data()), 0);
}

} // namespace
