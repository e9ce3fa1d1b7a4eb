/*
 * amba_image_param.cpp - map of the source: conversions, the simple
 * scale handlers, colour and white balance, the AE-record handlers
 * (shutter, gain, sense-up), lens and PTZ-centre handlers.
 */
#include "camd/amba_image_param.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "camd/day_night.h"
#include "camd/ipcam_image_quality.h"
#include "camd/zf_lens.h"
#include "component/hal-ambarella/amba_video.h"
#include "component/hal-ambarella/tavik_awb.h"
#include "component/ptzfc/ptzf_center.h"
#include "platform/mw.h"

namespace {

/* The last hue of each video-input channel (only 0 is used). */
int32_t g_hue[4] = {};

// Blocks the calling thread, so a handler that uses it returns that much later: 200 ms in the
// contrast and gain setters, 500 ms in the colour mode setter.
void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Prints the reason to stdout and gives back -1, which lets a handler report and return in one
// statement.
int32_t fail(const char *text)
{
	printf("%s\n", text);
	return -1;
}

// Reads a setting as a decimal number. strtol's error reporting is not used, so text without a
// leading number counts as 0, and callers cannot tell that from a stored 0.
int32_t key_int(const char *key) { return static_cast<int32_t>(strtol(img_quality_read_key(key).c_str(), nullptr, 10)); }

// Picks the key for the current mode at the moment of the call. Only the answer 1 means day; any
// other value selects the night key.
const char *day_key(const char *day, const char *night) { return daynight_is_day_mode() == 1 ? day : night; }

/* AE record positions (32-bit words). */
enum {
	// Handlers that change the record read all eight words, alter their own and write the whole
	// back. Word 5 has no name here and is carried through unchanged that way.
	AE_FLICKER = 0,
	AE_MIN_TIME = 1,
	AE_MAX_TIME = 2,
	AE_MAX_GAIN = 3,
	AE_SLOW_SHUTTER = 4,
	AE_FRAME_TIME = 6,
	AE_RATE_CODE = 7
};

/* The middleware's code for a frame rate it knows; -1 for the others. */
int32_t rate_code(int32_t fps)
{
	// The -1 tells amba_set_shutter to leave the record's flicker and rate words as they were
	// read.
	switch (fps) {
	case 25: return 12;
	case 30: return 2;
	case 50: return 4;
	case 60: return 5;
	case 100: return 10;
	case 120: return 11;
	default: return -1;
	}
}

/* Ticks of one frame at 25 and at 30 fps. */
constexpr int32_t k_frame_25 = 20480000;
// 512000000 / 30 rounded to nearest, the same result amba_rate_to_ticks(30) gives.
// amba_get_senseup compares for equality, so the rounding must stay the same.
constexpr int32_t k_frame_30 = 17066667;

} // namespace

// Divides the ticks of a second by the argument, rounding to nearest. The same division works both
// ways: 25 fps gives 20480000 ticks, and 20480000 ticks give 25 again. The shutter and sense-up
// handlers use it in both directions. Zero and negative input give 0, which also keeps the
// division from trapping.
int32_t amba_rate_to_ticks(int32_t rate)
{
	return rate > 0 ? static_cast<int32_t>((AMBA_TICKS_PER_SECOND + rate / 2) / rate) : 0;
}

/* ================================ simple scales ================================ */

/* Orientation is the video centre's business: both directions refuse. */
int32_t amba_get_mirror(int32_t, uint32_t, uint32_t *, int32_t *) { return -1; }
int32_t amba_set_mirror(int32_t, uint32_t, uint32_t *, int32_t *) { return -1; }
int32_t amba_get_flip(int32_t, uint32_t, uint32_t *, int32_t *) { return -1; }
int32_t amba_set_flip(int32_t, uint32_t, uint32_t *, int32_t *) { return -1; }
int32_t amba_get_rotate(int32_t, uint32_t, uint32_t *, int32_t *) { return -1; }
int32_t amba_set_rotate(int32_t, uint32_t, uint32_t *, int32_t *) { return -1; }

/* Getters with nothing to report: success leaves the caller's pair. */
int32_t amba_get_contrast_auto(int32_t, uint32_t, uint32_t *, int32_t *) { return 0; }
int32_t amba_get_piris_mode(int32_t, uint32_t, uint32_t *, int32_t *) { return 0; }
int32_t amba_get_iris(int32_t, uint32_t, uint32_t *, int32_t *) { return 0; }
int32_t amba_get_mw_dciris_mode(int32_t, uint32_t, uint32_t *, int32_t *) { return 0; }
int32_t amba_get_lens_iris(int32_t, uint32_t, uint32_t *, int32_t *) { return 0; }

/* Set-only functions. */
int32_t amba_get_colormode(int32_t, uint32_t, uint32_t *, int32_t *) { return -1; }
int32_t amba_get_blc(int32_t, uint32_t, uint32_t *, int32_t *) { return -1; }
int32_t amba_get_defog(int32_t, uint32_t, uint32_t *, int32_t *) { return -1; }

// Maps the middleware's -255..255 to 0..100: -255 gives 0, 0 gives 50, 255 gives 100. On a failed
// read the caller's value stays untouched.
int32_t amba_get_brightness(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	int b = 0;
	if (mw_get_brightness(&b) != 0)
		return fail("Read brightness erroe!");
	*nParam2 = (b + 255) * 100 / 510;
	return 0;
}

// The reverse of the getter's scale, with 50 giving 0 and 100 giving 255. Both divisions truncate,
// so a value can come back one lower: 33 is sent as -87, and -87 reads as 32.
int32_t amba_set_brightness(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	if (mw_set_brightness(*nParam2 * 510 / 100 - 255) != 0)
		return fail("Brightness set Fail!");
	return 0;
}

int32_t amba_get_contrast(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	int c = 0;
	if (mw_get_contrast(&c) != 0)
		return fail("Read contrast erroe!");
	*nParam2 = c;
	return 0;
}

// *nParam1 equal to 1 raises the contrast by 24 before it is sent, so 64 goes out as 88. The
// getter reports the middleware's number without taking the 24 off.
int32_t amba_set_contrast(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	if (mw_set_contrast(*nParam1 == 1 ? *nParam2 + 24 : *nParam2) != 0)
		return fail("Contrast set Fail!");
	return 0;
}

// *nParam1 selects the path. Nonzero turns automatic contrast on with *nParam2 as its strength;
// zero turns it off and uses *nParam2 as the manual contrast. The middleware's results are not
// looked at, so -1 comes only from the strength check.
int32_t amba_set_contrast_auto(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	const int32_t m = static_cast<int32_t>(*nParam1);
	const int32_t v = *nParam2;
	if (m != 0) {
		// Checked before the first middleware call, so a refused strength leaves the current mode
		// alone. The manual path below has no such range.
		if (v < 1 || v > 128)
			return fail("Contrast_auto set Fail!");
		printf("mw_set_auto_color_contrast = %d\n", m);
		mw_set_auto_color_contrast(m);
		printf("mw_set_auto_color_contrast_strength = %d\n", v);
		mw_set_auto_color_contrast_strength(v);
		return 0;
	}
	printf("mw_set_auto_color_contrast = %d\n", 0);
	// Automatic contrast goes off first, and the manual value follows after the pause.
	mw_set_auto_color_contrast(0);
	printf("mw_set_contrast = %d\n", v);
	pause_ms(200);
	mw_set_contrast(v);
	return 0;
}

// Reports the hue kept in g_hue and does not ask the middleware, so it reads 50 until a hue has
// been set.
int32_t amba_get_hue(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	*nParam2 = (g_hue[0] + 15) * 100 / 30;
	return 0;
}

int32_t amba_set_hue(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	// Percent to -15..15: 0 gives -15, 50 gives 0, 100 gives 15. There are fewer steps than
	// percent values, so 51 also becomes 0 and reads back as 50.
	g_hue[0] = *nParam2 * 30 / 100 - 15;
	if (img_set_color_hue(g_hue, 1) != 0)
		return fail("Hue set Fail!");
	return 0;
}

int32_t amba_get_saturation(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	int s = 0;
	if (mw_get_saturation(&s) != 0)
		return fail("Read saturation erroe!");
	*nParam2 = s * 100 / 510;
	return 0;
}

int32_t amba_set_saturation(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	const int32_t v = *nParam2;
	// Two slopes, the upper one steeper: 50 gives 63, 51 gives 65 + 2 = 67, and 100 gives 127 +
	// 100 = 227. The divisions truncate.
	const int32_t s = v <= 50 ? v * 255 / 200 : v * 510 / 400 + 2 * (v - 50);
	if (mw_set_saturation(s) != 0)
		return fail("Saturation set Fail!");
	return 0;
}

int32_t amba_get_sharpness(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	int s = 0;
	if (mw_get_sharpness(&s) != 0)
		return fail("Read sharpness erroe!");
	*nParam2 = s * 32 / 10;
	return 0;
}

// Scales by 10/32 where the getter scales by 32/10, both truncating: 64 is sent as 20 and reads
// back as 64, while 100 is sent as 31 and reads back as 99.
int32_t amba_set_sharpness(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	if (mw_set_sharpness(*nParam2 * 10 / 32) != 0)
		return fail("Sharpness set Fail!");
	return 0;
}

int32_t amba_get_ev(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	int32_t level[4] = {};
	if (mw_get_exposure_level(level) != 0)
		return fail("Read ev erroe!");
	*nParam2 = level[0];
	return 0;
}

int32_t amba_set_ev(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	// All four levels are read first because the setter takes the whole array; the three that are
	// not changed here go back as they were.
	int32_t level[4] = {};
	if (mw_get_exposure_level(level) != 0)
		return fail("Ev set Fail! Read ev erroe!");
	if (*nParam2 < 1 || *nParam2 > 16)
		return fail("Ev set Fail!");
	// The accepted 1..16 become 25..400 in steps of 25, so 4 is sent as 100.
	level[0] = *nParam2 * 25;
	if (mw_set_exposure_level(level) != 0)
		return fail("Ev set Fail!");
	return 0;
}

int32_t amba_get_wdr(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	int mode = 0;
	if (mw_get_auto_local_exposure_mode(&mode) != 0)
		return fail("Read wdr erroe!");
	*nParam2 = mode;
	return 0;
}

int32_t amba_set_wdr(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	static constexpr int k_levels[6] = {0, 1, 64, 128, 192, 255};
	// Index 0 together with *nParam1 0 is moved to index 1, so level 1 is sent. Level 0 is reached
	// only with a nonzero *nParam1.
	const int32_t i = *nParam1 == 0 && *nParam2 == 0 ? 1 : *nParam2;
	/* The table has six levels; anything else is refused, not read past. */
	if (i < 0 || i > 5 || mw_set_auto_local_exposure_mode(k_levels[i]) != 0)
		return fail("Wdr set Fail!");
	return 0;
}

int32_t amba_set_blc(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	if (*nParam2 != 0 && *nParam2 != 1)
		return fail("Blc set Fail!");
	// Switching compensation on lowers the knee from 140 to 80. The call takes an array and its
	// length, here a single entry.
	const uint8_t knee = *nParam2 == 0 ? 140 : 80;
	return img_set_ae_auto_knee(&knee, 1) == 0 ? 0 : -1;
}

int32_t amba_get_3dnr(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	int s = 0;
	if (mw_get_mctf_strength(&s) != 0)
		return fail("Read 3dnr erroe!");
	*nParam2 = s;
	return 0;
}

int32_t amba_set_3dnr(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	// Brings 0..32 down to 0..11, truncating: 2 gives 0, 3 gives 1, 32 gives 11. 34 still gives
	// 11, but 35 gives 12 and is refused.
	const int32_t strength = *nParam2 * 11 / 32;
	if (strength < 0 || strength > 11 || mw_set_mctf_strength(strength) != 0)
		return fail("3dnr set Fail!");
	return 0;
}

// Works through the same middleware contrast as amba_set_contrast, so whichever handler runs last
// decides it. The parameters trade places here: *nParam1 is the base contrast and *nParam2 equal
// to 1 adds the 24.
int32_t amba_set_defog(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	const int32_t m = static_cast<int32_t>(*nParam1);
	if (mw_set_contrast(*nParam2 == 1 ? m + 24 : m) != 0)
		return fail("set defog Fail!");
	return 0;
}

/* ================================ colour and white balance ================================ */

int32_t amba_set_colormode(int32_t, uint32_t, uint32_t *nParam1, int32_t *)
{
	amvideo_get_iav_fd();
	int r;
	if (*nParam1 != 0) {
		// The hold is in place for half a second before the mode changes. The way back releases it
		// and enables white balance before mode 0 is set.
		vawb_hold();
		pause_ms(500);
		r = mw_enable_day_night_mode(static_cast<int>(*nParam1));
	} else {
		vawb_release();
		mw_enable_awb(1);
		r = mw_enable_day_night_mode(0);
	}
	if (r != 0)
		return fail("Colormode set Fail!");
	printf("Colormode set OK! Colormode: %d\n", static_cast<int32_t>(*nParam1));
	return 0;
}

// The method is stored before the mode is read, so when the second read fails *nParam1 has already
// changed although the result is -1.
int32_t amba_get_awb_mode(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	int method = 0, mode = 0;
	if (mw_get_awb_method(&method) != 0)
		return fail("Get AWB method fail! ");
	*nParam1 = static_cast<uint32_t>(method);
	if (mw_get_white_balance_mode(&mode) != 0)
		return fail("Get AWB mode fail! ");
	*nParam2 = mode;
	return 0;
}

int32_t amba_set_awb_mode(int32_t, uint32_t, uint32_t *nParam1, int32_t *)
{
	// Starting at -1 makes a failed read look like a mismatch, so method 0 and mode 10 are then
	// written anyway. Failures in this preparation are printed and do not stop the mode change
	// below.
	int method = -1, mode = -1;
	if (mw_get_awb_method(&method) != 0)
		printf("mw_get_awb_method get fail!\n");
	if (mw_get_white_balance_mode(&mode) != 0)
		printf("mw_get_white_balance_mode get fail!\n");
	if (method != 0 || mode != 10) {
		if (mw_set_awb_method(0) != 0)
			printf("mw_set_awb_method set fail!\n");
		if (mw_set_white_balance_mode(10) != 0)
			printf("mw_set_white_balance_mode set fail!\n");
	}
	const int32_t m = static_cast<int32_t>(*nParam1);
	printf("Param1=%d, ", m);
	switch (m) {
	case 0:
		vawb_set_wb_mode(0);
		printf("Set AWB ATW-Full ! \n");
		return 0;
	case 1:
		vawb_set_wb_mode(1);
		printf("Set AWB Manual ! \n");
		return 0;
	case 2:
		vawb_set_wb_mode(2);
		printf("Set AWB Onepush ! \n");
		return -1;
	default:
		printf("Set AWB Fail! \n");
		return -1;
	}
}

namespace {

/* The image kernel's gains in the middleware's unit; false in HDR mode 2
 * (no gains read). */
bool kernel_gains(mw_wb_gain *gain)
{
	*gain = mw_wb_gain{};
	// The HDR mode decides both the source of the gains and their scale. Mode 1 drops 6 bits and
	// the others 2, so raw values of 65536 and 4096 both end as 1024, the unity used in set_gain.
	// A failed read also gives false.
	const int32_t hdr = amvideo_get_hdr_mode();
	if (hdr == 2)
		return false;
	const int shift = hdr == 1 ? 6 : 2;
	if ((hdr == 1 ? ik_get_exp0_frontend_wb_gain(gain) : ik_get_before_ce_wb_gain(0, gain)) != 0)
		return false;
	gain->r_gain >>= shift;
	gain->g_gain >>= shift;
	gain->b_gain >>= shift;
	return true;
}

// When no gains can be read the caller's value stays as it was, and the result is still 0.
int32_t get_gain(bool red, int32_t *nParam2)
{
	mw_wb_gain g;
	if (kernel_gains(&g))
		*nParam2 = static_cast<int32_t>(red ? g.r_gain : g.b_gain);
	return 0;
}

// Sets one colour's gain from a 0..256 position and keeps the others as read, since the middleware
// takes all of them together. With m equal to 0 the request is only printed.
int32_t set_gain(bool red, const char *name, uint32_t m, int32_t v)
{
	printf(red ? "Set Rgain=%d, " : "Set Bgain=%d, ", v);
	if (m == 0)
		return 0;
	mw_wb_gain g;
	if (!kernel_gains(&g))
		g.r_gain = g.g_gain = g.b_gain = 1024; /* HDR mode 2: unity where nothing is read */
	g.d_gain = 1024;
	const char *suffix = red ? "cr" : "cb";
	// Minimum, middle and maximum come from the settings, with keys ending in "cr" for red and
	// "cb" for blue. 128 gives the middle, and each side has its own slope. With 512, 1024 and
	// 2048, v = 192 gives 1024 + 1024 * 64 / 128 = 1536, and v = 64 gives 768. The 64-bit type
	// keeps the products from overflowing.
	const int64_t min = key_int(("image.awb.min" + std::string(suffix)).c_str());
	const int64_t max = key_int(("image.awb.max" + std::string(suffix)).c_str());
	const int64_t mid = key_int(("image.awb.middle" + std::string(suffix)).c_str());
	int64_t gain = mid;
	if (v > 128)
		gain = mid + (max - mid) * (v - 128) / 128;
	else if (v < 128)
		gain = min + (mid - min) * v / 128;
	(red ? g.r_gain : g.b_gain) = static_cast<uint32_t>(gain);
	printf("[%s] \nRgain=%d Ggain=%d, Bgain=%d, \n", name, static_cast<int32_t>(g.r_gain),
	       static_cast<int32_t>(g.g_gain), static_cast<int32_t>(g.b_gain));
	const int r = mw_set_awb_custom_gain(&g);
	pause_ms(200);
	if (r != 0) {
		printf(red ? "AWB Gain: invalid parameters, CR:%d \n" : "AWB Gain: invalid parameters, CB:%d \n", v);
		return -1;
	}
	return 0;
}

} // namespace

int32_t amba_get_awb_rgain(int32_t, uint32_t, uint32_t *, int32_t *nParam2) { return get_gain(true, nParam2); }
int32_t amba_get_awb_bgain(int32_t, uint32_t, uint32_t *, int32_t *nParam2) { return get_gain(false, nParam2); }

int32_t amba_set_awb_rgain(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	return set_gain(true, "amba_set_awb_rgain", *nParam1, *nParam2);
}

int32_t amba_set_awb_bgain(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	return set_gain(false, "amba_set_awb_bgain", *nParam1, *nParam2);
}

int32_t amba_get_awb_onepush(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	printf("Param1=%d, Param2=%d\n", static_cast<int32_t>(*nParam1), *nParam2);
	return 0;
}

int32_t amba_set_awb_onepush(int32_t, uint32_t, uint32_t *, int32_t *)
{
	vawb_set_wb_mode(2);
	return 0;
}

/* ================================ AE record ================================ */

int32_t amba_get_shutter(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	const int32_t fd = amvideo_get_iav_fd();
	if (fd == -1)
		return fail("Read fd error! ");
	int32_t pair[2] = {};
	// The first word is a time in ticks and is reported as its reciprocal, so 5120000 ticks read
	// as 100, for 1/100 s. Zero or negative values pass unchanged, and the second word is handed
	// over as it is.
	if (const int r = mw_get_shutter_time(fd, pair); r != 0) {
		printf("ret=%d, Read error!! \n", r);
		return -1;
	}
	*nParam2 = pair[0] > 0 ? amba_rate_to_ticks(pair[0]) : pair[0];
	*nParam1 = static_cast<uint32_t>(pair[1]);
	return 0;
}

int32_t amba_set_shutter(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	int32_t ae[8] = {};
	if (mw_get_ae_param(ae) != 0)
		return fail("Shutter set Fail!");
	// Both limits are reciprocals of a second, so 8000 becomes 64000 ticks. In HDR mode 1 the
	// caller's pair is ignored and the day or night settings are used.
	int32_t low = static_cast<int32_t>(*nParam1), high = *nParam2;
	if (amvideo_get_hdr_mode() == 1) {
		low = key_int(day_key("image.long.shutter.minday", "image.long.shutter.minnight"));
		high = key_int(day_key("image.long.shutter.maxday", "image.long.shutter.maxnight"));
	}
	ae[AE_MIN_TIME] = amba_rate_to_ticks(low);
	ae[AE_MAX_TIME] = amba_rate_to_ticks(high);
	// Turns the record's frame time back into fps, 20480000 ticks giving 25.
	const int32_t vin = amba_rate_to_ticks(ae[AE_FRAME_TIME]);
	printf("\n\nVin=%d, \n", vin);
	if (const int32_t code = rate_code(vin); code >= 0) {
		// Of the rates rate_code knows, 25, 50 and 100 give 0, and 30, 60 and 120 give 1.
		ae[AE_FLICKER] = vin % 25 == 0 ? 0 : 1;
		ae[AE_RATE_CODE] = code;
		printf("\n\n\n\nset shutter: Vin= %d, \n", vin);
	}
	if (mw_set_ae_param(ae) != 0)
		return fail("Shutter set Fail!");
	return 0;
}

int32_t amba_get_agc(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	const int32_t fd = amvideo_get_iav_fd();
	if (fd == -1)
		return fail("Read fd error! ");
	uint32_t pair[2] = {};
	if (mw_get_sensor_gain(fd, pair) != 0)
		return fail("Read agc erroe!");
	// Keeps the top byte of a gain that is positive as a signed number: 0x1E000000 gives 30. Zero
	// and negative values pass through whole.
	const auto top = [](uint32_t g) { return static_cast<int32_t>(g) > 0 ? static_cast<int32_t>(g >> 24) : static_cast<int32_t>(g); };
	*nParam2 = top(pair[0]);
	*nParam1 = static_cast<uint32_t>(top(pair[1]));
	return 0;
}

int32_t amba_set_agc(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	mw_enable_ae(1);
	int32_t ae[8] = {};
	/* Written back only after a good read (a failed one left garbage). */
	if (mw_get_ae_param(ae) != 0)
		return fail("Agc set Fail!");
	ae[AE_MAX_GAIN] = *nParam2;
	if (mw_set_ae_param(ae) != 0)
		return fail("Agc set Fail!");
	return 0;
}

int32_t amba_set_senseup(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	if (amvideo_get_hdr_mode() == 1)
		return 0;
	int32_t ae[8] = {};
	if (mw_get_ae_param(ae) != 0)
		return fail("Senseup set Fail!");
	// The frame rate in fps; sense-up by 2^k shifts it right by k to get the slower rate whose
	// frame time becomes the longest exposure.
	const int32_t rate = amba_rate_to_ticks(ae[AE_FRAME_TIME]);
	int32_t k = 0;
	switch (*nParam2) {
	case 2: k = 1; break;
	case 4: k = 2; break;
	case 8: k = 3; break;
	case 16: k = 4; break;
	default: break;
	}
	if (k > 0) {
		/* A rate below 2^k fps would shift to 0: refused. */
		if ((rate >> k) == 0)
			return fail("Senseup set Fail!");
		// Rounded division, the added term being half the divisor. At 25 fps and factor 4 the rate
		// is 25 >> 2 = 6, which gives 512000003 / 6 = 85333333 ticks.
		ae[AE_MAX_TIME] = (AMBA_TICKS_PER_SECOND + (rate >> (k + 1))) / (rate >> k);
		ae[AE_SLOW_SHUTTER] = 1;
	} else {
		// Any factor other than 2, 4, 8 or 16 ends here. The longest exposure goes back to the day
		// or night setting, since the record no longer holds the earlier limit.
		ae[AE_SLOW_SHUTTER] = 0;
		ae[AE_MAX_TIME] = amba_rate_to_ticks(key_int(day_key("image.shutter.maxday", "image.shutter.maxnight")));
	}
	if (mw_set_ae_param(ae) != 0)
		return fail("Senseup set Fail!");
	return 0;
}

int32_t amba_get_senseup(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	int32_t ae[8] = {};
	if (mw_get_ae_param(ae) != 0)
		return fail("Read senseup erroe!");
	// With sense-up off the caller's value is not written, yet the result is 0.
	if (ae[AE_SLOW_SHUTTER] == 0) {
		printf("Current senseup is off\n");
		return 0;
	}
	const int32_t frame = ae[AE_FRAME_TIME], longest = ae[AE_MAX_TIME];
	// The factor is recognised by exact tick counts, which are known for 25 and 30 fps. Factors 8
	// and 16 need no frame check, as both rates shift to 3 and to 1. An unlisted exposure gives 0;
	// at other frame rates the caller's value stays.
	if (frame == k_frame_25 || frame == k_frame_30) {
		int32_t factor = 0;
		if ((frame == k_frame_25 && longest == 40960000) || (frame == k_frame_30 && longest == 34133333))
			factor = 2;
		else if ((frame == k_frame_25 && longest == 85333333) || (frame == k_frame_30 && longest == 68266667))
			factor = 4;
		else if (longest == 170666667)
			factor = 8;
		else if (longest == AMBA_TICKS_PER_SECOND)
			factor = 16;
		*nParam2 = factor;
	}
	printf("Current senseup is %d\n", *nParam2);
	return 0;
}

/* ================================ lens and PTZ centre ================================ */

int32_t amba_set_piris_mode(int32_t, uint32_t, uint32_t *, int32_t *)
{
	zflens_set_piris_mode(0, 1);
	return 0;
}

int32_t amba_get_piris_range(int32_t, uint32_t, uint32_t *, int32_t *) { return 0; }

int32_t amba_set_piris_range(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	zflens_set_piris_range(0, static_cast<int32_t>(*nParam1), *nParam2);
	return 0;
}

int32_t amba_set_iris(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	// Modes 0 and 1 leave the iris to automatic exposure and ignore *nParam2. In other modes
	// automatic exposure is switched off before the requested index is set.
	const int32_t em = key_int(day_key("image.emday", "image.emnight"));
	if (em == 0 || em == 1) {
		ptzfc_set_ae_mode(1, 1);
	} else {
		ptzfc_set_ae_mode(0, 1);
		ptzfc_set_iris_by_index(*nParam2, 1);
	}
	return 0;
}

int32_t amba_set_mw_dciris_mode(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	printf("amba_set_mw_dciris_mode ==============%d\n", *nParam2);
	for (int i = 0; i < 3; i++)
		printf("amba_set_mw_dciris_mode ==============\n");
	mw_enable_dc_iris_control(*nParam2);
	return 0;
}

int32_t amba_set_lens_iris(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	zflens_set_iris_level(0, *nParam2);
	return 0;
}
