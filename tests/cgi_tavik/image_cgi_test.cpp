// The image CGI's value checks without a camera: which values each key
// family accepts, what is stored for them, which keys the HDR mode passes
// over, and the day/night and privacy-area ranges.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cgi_tavik/web/cgi_image_set.h"
#include "component/img_function_registry/img_function_registry.h"
#include "tests/cgi_tavik/cgi_test_util.h"

using namespace cgi_test;

namespace {

// One request with a single key. The three middle numbers describe the hardware and are copied
// into image_hw; stored is looked at only when result is 0, so refused rows carry nullptr there.
struct key_case {
	const char *key, *value;
	int32_t hdr, irled_type, white_led_type;
	int32_t result;       /* 0 accepted (or passed over), -1 refused */
	const char *stored;   /* nullptr: nothing to store */
};

// Has to stand before k_key_cases, because that table takes its c_str() pointer while it is being
// initialised, and objects in one source file are constructed in the order they are defined.
const std::string k_long(1000, 'a');

// Two kinds of range handling meet here. Some keys refuse a number outside their range (brightness
// 101), others pull it to the nearest limit (irledfarday 20 is stored as 11, irlednearnight -4 as
// 0). 1099511627776 is 2 to the power 40, whose low 32 bits are zero, so a parser that narrowed it
// to 32 bits would take it for an acceptable 0. For irledday the lamp type decides: 150 becomes
// 100 with type 2 but 1 with type 1.
const key_case k_key_cases[] = {
	{"image.brightnessday", "40", 0, 0, 0, 0, "40"},
	{"image.brightnessday", "101", 0, 0, 0, -1, nullptr},
	{"image.brightnessday", "5a", 0, 0, 0, -1, nullptr},
	{"image.brightnessday", "-0", 0, 0, 0, -1, nullptr},
	{"image.brightnessday", "", 0, 0, 0, -1, nullptr},
	{"image.hdr.brightnessnight", "0", 1, 0, 0, 0, "0"},
	{"image.contrastnight", "100", 0, 0, 0, 0, "100"},
	{"image.saturationday", "1099511627776", 0, 0, 0, -1, nullptr},
	{"image.sharpnessday", "1099511627776", 0, 0, 0, -1, nullptr},
	{"image.sharpnessday", "007", 0, 0, 0, 0, "7"},
	{"image.evday", "0", 0, 0, 0, -1, nullptr},
	{"image.evday", "17", 0, 0, 0, -1, nullptr},
	{"image.evday", "8", 0, 0, 0, 0, "8"},
	{"image.irledfarday", "20", 0, 0, 0, 0, "11"},
	{"image.irlednearnight", "-4", 0, 0, 0, 0, "0"},
	{"image.irledfarday", "x", 0, 0, 0, -1, nullptr},
	{"image.emday", "4", 0, 0, 0, 0, "3"},
	{"image.irisnight", "15", 0, 0, 0, 0, "14"},
	{"image.irisnight", "14", 0, 0, 0, 0, "14"},
	{"image.ircutday", "7", 0, 0, 0, 0, "1"},
	{"image.flickerlessnight", "0", 0, 0, 0, 0, "0"},
	{"image.irledday", "150", 0, 2, 0, 0, "100"},
	{"image.irledday", "-1", 0, 12, 0, 0, "0"},
	{"image.irledday", "150", 0, 1, 0, 0, "1"},
	{"image.irledday", "0", 0, 1, 0, 0, "0"},
	{"image.white.lednight", "55", 0, 0, 2, 0, "55"},
	{"image.white.lednight", "55", 0, 0, 0, 0, "1"},
	{"image.wdrday", "on", 0, 0, 0, 0, "on"},
	{"image.wdrday", "a\nimage.brightnessday=0", 0, 0, 0, -1, nullptr},
	{"image.awb.modeday", k_long.c_str(), 0, 0, 0, -1, nullptr},
	/* keys of the other HDR set are passed over, neither stored nor refused */
	{"image.hdr.agcday", "5", 0, 0, 0, 0, nullptr},
	{"image.agcday", "5", 1, 0, 0, 0, nullptr},
	{"image.agcday", "5", 0, 0, 0, 0, "5"},
	{"image.long.shutter.maxday", "50", 1, 0, 0, 0, "50"},
	{"image.contrastautoenable", "1", 0, 0, 0, 0, nullptr},
};

TEST(ImageCgi, KeyValuesAreCheckedAndNormalised)
{
	for (const key_case &c : k_key_cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + c.value);
		test_request req = get_request({{c.key, c.value}});
		image_hw hw;
		hw.hdr = c.hdr;
		hw.irled_type = c.irled_type;
		hw.white_led_type = c.white_led_type;
		std::vector<image_change> changes;
		std::string bad_key, bad_value;
		EXPECT_EQ(image_parse_keys(req.get(), hw, &changes, &bad_key, &bad_value), c.result);
		// A refusal has to name the key at fault; the content of changes is not checked after it.
		if (c.result != 0) {
			EXPECT_EQ(bad_key, c.key);
			continue;
		}
		// Passed over means result 0 with no change recorded, which differs from both acceptance
		// and refusal.
		if (!c.stored) {
			EXPECT_TRUE(changes.empty());
			continue;
		}
		// Fatal on purpose: the next two lines index changes[0], which would be invalid in an
		// empty vector.
		ASSERT_EQ(changes.size(), 1u);
		EXPECT_STREQ(changes[0].key, c.key);
		EXPECT_EQ(changes[0].value, c.stored);
	}
}

TEST(ImageCgi, JobsGetTheNumberAsReceivedAndFunctionsFollowTableOrder)
{
	// The keys are sent in an order other than the expected one, so the checks below fail if
	// changes simply follow the request.
	test_request req = get_request({{"image.irledfarday", "20"}, {"image.ircutnight", "0"}, {"image.brightnessday", "40"}});
	std::vector<image_change> changes;
	std::string k, v;
	ASSERT_EQ(image_parse_keys(req.get(), image_hw{}, &changes, &k, &v), 0);
	ASSERT_EQ(changes.size(), 3u);
	EXPECT_STREQ(changes[0].key, "image.brightnessday");
	EXPECT_EQ(changes[0].function, static_cast<uint32_t>(IMG_FUNCTION_BRIGHTNESS));
	EXPECT_EQ(changes[1].job, IMAGE_JOB_IRLED_FAR);
	// The job keeps 20 as it was received while the value to store has been limited to 11, so the
	// two fields must not be swapped.
	EXPECT_EQ(changes[1].number, 20);
	EXPECT_EQ(changes[1].value, "11");
	EXPECT_EQ(changes[2].job, IMAGE_JOB_IRCUT);
	EXPECT_EQ(changes[2].function, static_cast<uint32_t>(IMG_FUNCTION_IRCUT));
}

TEST(ImageCgi, ARefusedKeyRefusesTheWholeRequest)
{
	// The first two keys are valid; evnight 17 alone makes the result -1, and it is the key and
	// value reported back.
	test_request req = get_request({{"image.brightnessday", "40"}, {"image.irledfarday", "5"}, {"image.evnight", "17"}});
	std::vector<image_change> changes;
	std::string k, v;
	EXPECT_EQ(image_parse_keys(req.get(), image_hw{}, &changes, &k, &v), -1);
	EXPECT_EQ(k, "image.evnight");
	EXPECT_EQ(v, "17");
}

// light_max is handed to the check as its upper limit for luminosity: 20 passes with 99 and is
// refused with -1.
struct dn_case {
	const char *key, *value;
	int32_t light_max, result;
};

// Schedule times are exactly four digits of hours and minutes. 2400 is taken, 2460 and 2500 are
// not, and -930 shows that a length of four is not enough by itself. For the dwell time 179 is the
// last accepted number, with 0 and 180 refused.
const dn_case k_dn_cases[] = {
	{"image.dn.switch", "0", -1, 0},
	{"image.dn.switch", "3", -1, 0},
	{"image.dn.switch", "4", -1, -1},
	{"image.dn.switch", "", -1, -1},
	{"image.dn.luminosity.dtn", "20", 99, 0},
	{"image.dn.luminosity.dtn", "20", -1, -1},
	{"image.dn.luminosity.ntd", "100", 99, -1},
	{"image.dn.luminosity.ntd", "-0", 99, -1},
	{"image.dn.switch.dwell", "0", -1, -1},
	{"image.dn.switch.dwell", "179", -1, 0},
	{"image.dn.switch.dwell", "180", -1, -1},
	{"image.dn.schedule.day", "2400", -1, 0},
	{"image.dn.schedule.day", "0000", -1, 0},
	{"image.dn.schedule.day", "2460", -1, -1},
	{"image.dn.schedule.night", "2500", -1, -1},
	{"image.dn.schedule.night", "930", -1, -1},
	{"image.dn.schedule.night", "-930", -1, -1},
	{"image.dn.schedule.night", "09300", -1, -1},
};

TEST(ImageCgi, DayNightValues)
{
	for (const dn_case &c : k_dn_cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + c.value);
		EXPECT_EQ(image_check_daynight(c.key, c.value, c.light_max), c.result);
	}
}

struct pm_case {
	const char *key, *value;
	int32_t result;
};

// Zero is refused as a width but accepted as a start position, and 9999 is the largest coordinate
// or size that passes.
const pm_case k_pm_cases[] = {
	{"image.privacy.width0", "10000", -1}, {"image.privacy.width0", "0", -1}, {"image.privacy.height3", "9999", 0},
	{"image.privacy.startx1", "0", 0},     {"image.privacy.starty2", "10000", -1}, {"image.privacy.clean", "4", 0},
	{"image.privacy.clean", "5", -1},      {"image.privacy.startx0", "", -1},
};

TEST(ImageCgi, PrivacyAreaNumbers)
{
	for (const pm_case &c : k_pm_cases) {
		SCOPED_TRACE(std::string(c.key) + "=" + c.value);
		int64_t n = -1;
		EXPECT_EQ(image_privacy_number(c.key, c.value, &n), c.result);
	}
}

TEST(ImageCgi, RotationSelectsAllMotionBlocks)
{
	const std::string blocks = image_all_motion_blocks();
	// rfind with position 0 can match at the very start alone, which makes this a prefix test.
	EXPECT_EQ(blocks.rfind("0v1v2v", 0), 0u);
	EXPECT_TRUE(blocks.ends_with("238v239v"));
	// Blocks 0 to 239 each end in one v, so counting that letter counts the blocks.
	EXPECT_EQ(std::count(blocks.begin(), blocks.end(), 'v'), 240);
}

} // namespace

// On a PTZ model mirror and flip may not be switched on, but flip 0 and rotate 1 still pass. The
// value must match in full: "1 " with a trailing blank is refused.
TEST(ImageCgi, OrientationValuesAndPtzModels)
{
	struct row {
		const char *key, *value;
		bool ptz;
		int32_t result;
	} rows[] = {
		{"image.mirror", "1", false, 0},   {"image.flip", "0", true, 0},	{"image.rotate", "1", true, 0},
		{"image.mirror", "abc", false, -1}, {"image.flip", "7", false, -1},	{"image.rotate", "2", false, -1},
		{"image.mirror", "", false, -1},    {"image.flip", "1 ", false, -1}, {"image.mirror", "1", true, -1},
		{"image.flip", "1", true, -1},
	};
	for (const row &r : rows)
		EXPECT_EQ(image_check_orientation(r.key, r.value, r.ptz), r.result)
			<< r.key << "=" << r.value << (r.ptz ? " on a PTZ model" : "");
}
