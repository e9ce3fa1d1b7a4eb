/*
 * cgi_image_set.cpp - the "image" CGI (see the header).
 */
#include "cgi_tavik/web/cgi_image_set.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "analysis/analysis.h"
#include "analysis/analysis_motion.h"
#include "camd/day_night.h"
#include "camd/ipcam_image_quality.h"
#include "camd/ipcam_video_center.h"
#include "camd/irled.h"
#include "camd/white_led.h"
#include "camd/zf_lens.h"
#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/image/hal_privacy_mask.h"
#include "component/img_function_registry/img_function_registry.h"
#include "component/media/protocol_http.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/events/smart_event.h"
#include "component/video_setting_store.h"
#include "nvramd/nvram_client.h"

namespace {

/* How a family's value is checked and turned into the stored text. */
enum class check {
	range,    /* digits within min..max */
	digits,   /* digits, any size an int holds */
	text,     /* stored as received */
	flag,     /* a number: non-zero is "1" */
	clamp,    /* a number: below 0 is "0", max or more is max - 1 */
	irled,    /* by the IR LED's hardware */
	white_led,/* by the white LED's hardware */
	ignored,  /* accepted, neither stored nor echoed */
};

// Which keys count in the current mode: normal ones with HDR off, hdr ones with HDR on, both in
// either mode.
enum class set { both, normal, hdr };

// One picture setting and how its day and night keys are treated. Adding a row here is enough for
// image_parse_keys to accept the new pair.
struct family {
	const char *name; /* the key without "image." and without day/night; "" for a single key */
	const char *single; /* a key without a day and night pair */
	check how;
	// check::range uses both limits, inclusive. check::clamp uses max alone and as an exclusive
	// limit, so a max of 12 allows 0 to 11. The other kinds ignore them.
	int32_t min, max;
	// The code pushed to the picture once the value is stored; 0 means there is nothing to push.
	uint32_t function;
	set which;
	// The call run_job makes for this key before it is stored.
	int32_t job;
};

constexpr int32_t k_int_max = 2147483647;

/* The picture keys in their lookup order: each family gives its day key then its night key. */
constexpr family k_families[] = {
	{"brightness", nullptr, check::range, 0, 100, IMG_FUNCTION_BRIGHTNESS, set::both, IMAGE_JOB_NONE},
	{"hdr.brightness", nullptr, check::range, 0, 100, IMG_FUNCTION_BRIGHTNESS, set::both, IMAGE_JOB_NONE},
	{"contrast", nullptr, check::range, 0, 100, IMG_FUNCTION_CONSTRAST, set::both, IMAGE_JOB_NONE},
	{"hdr.contrast", nullptr, check::range, 0, 100, IMG_FUNCTION_CONSTRAST, set::both, IMAGE_JOB_NONE},
	{nullptr, "image.contrastautoenable", check::ignored, 0, 0, 0, set::both, IMAGE_JOB_NONE},
	{nullptr, "image.contrastautostrength", check::text, 0, 0, IMG_FUNCTION_CONSTRAST_AUTO, set::both, IMAGE_JOB_NONE},
	{"hue", nullptr, check::range, 0, 100, IMG_FUNCTION_HUE, set::both, IMAGE_JOB_NONE},
	{"hdr.hue", nullptr, check::range, 0, 100, IMG_FUNCTION_HUE, set::both, IMAGE_JOB_NONE},
	{"saturation", nullptr, check::range, 0, 100, IMG_FUNCTION_SATURATION, set::both, IMAGE_JOB_NONE},
	{"hdr.saturation", nullptr, check::range, 0, 100, IMG_FUNCTION_SATURATION, set::both, IMAGE_JOB_NONE},
	{"sharpness", nullptr, check::digits, 0, 0, IMG_FUNCTION_SHARPNESS, set::normal, IMAGE_JOB_NONE},
	{"hdr.sharpness", nullptr, check::digits, 0, 0, IMG_FUNCTION_SHARPNESS, set::hdr, IMAGE_JOB_NONE},
	{"color.mode", nullptr, check::text, 0, 0, IMG_FUNCTION_COLORMODE, set::both, IMAGE_JOB_NONE},
	{"irled", nullptr, check::irled, 0, 0, IMG_FUNCTION_IRLED, set::both, IMAGE_JOB_NONE},
	{"irledfar", nullptr, check::clamp, 0, 12, IMG_FUNCTION_IRLEDFAR, set::both, IMAGE_JOB_IRLED_FAR},
	{"irlednear", nullptr, check::clamp, 0, 12, IMG_FUNCTION_IRLEDNEAR, set::both, IMAGE_JOB_IRLED_NEAR},
	{"ircut", nullptr, check::flag, 0, 0, IMG_FUNCTION_IRCUT, set::both, IMAGE_JOB_IRCUT},
	{"white.led", nullptr, check::white_led, 0, 0, IMG_FUNCTION_WHITE_LED, set::both, IMAGE_JOB_NONE},
	{"ev", nullptr, check::range, 1, 16, IMG_FUNCTION_EV, set::both, IMAGE_JOB_NONE},
	{"em", nullptr, check::clamp, 0, 4, IMG_FUNCTION_EXPOSUREMODE, set::both, IMAGE_JOB_AE},
	{"wdr", nullptr, check::text, 0, 0, IMG_FUNCTION_WDR, set::both, IMAGE_JOB_NONE},
	{"shutter.min", nullptr, check::digits, 0, 0, IMG_FUNCTION_SHUTTER, set::normal, IMAGE_JOB_NONE},
	{"shutter.max", nullptr, check::digits, 0, 0, IMG_FUNCTION_SHUTTER, set::normal, IMAGE_JOB_NONE},
	{"long.shutter.min", nullptr, check::digits, 0, 0, IMG_FUNCTION_SHUTTER, set::hdr, IMAGE_JOB_NONE},
	{"long.shutter.max", nullptr, check::digits, 0, 0, IMG_FUNCTION_SHUTTER, set::hdr, IMAGE_JOB_NONE},
	{"short.shutter.min", nullptr, check::digits, 0, 0, IMG_FUNCTION_SHUTTER, set::hdr, IMAGE_JOB_NONE},
	{"short.shutter.max", nullptr, check::digits, 0, 0, IMG_FUNCTION_SHUTTER, set::hdr, IMAGE_JOB_NONE},
	{"agc", nullptr, check::digits, 0, 0, IMG_FUNCTION_AGC, set::normal, IMAGE_JOB_NONE},
	{"hdr.agc", nullptr, check::digits, 0, 0, IMG_FUNCTION_AGC, set::hdr, IMAGE_JOB_NONE},
	{"blc", nullptr, check::digits, 0, 0, IMG_FUNCTION_BLC, set::normal, IMAGE_JOB_NONE},
	{"hdr.blc", nullptr, check::digits, 0, 0, IMG_FUNCTION_BLC, set::hdr, IMAGE_JOB_NONE},
	{"awb.mode", nullptr, check::text, 0, 0, IMG_FUNCTION_AWB_MODE, set::both, IMAGE_JOB_NONE},
	{"awb.rgain", nullptr, check::digits, 0, 0, IMG_FUNCTION_AWB_RGAIN, set::both, IMAGE_JOB_NONE},
	{"awb.bgain", nullptr, check::digits, 0, 0, IMG_FUNCTION_AWB_BGAIN, set::both, IMAGE_JOB_NONE},
	{"3dnr", nullptr, check::digits, 0, 0, IMG_FUNCTION_3DNR, set::both, IMAGE_JOB_NONE},
	{"senseup", nullptr, check::text, 0, 0, IMG_FUNCTION_SENSEUP, set::both, IMAGE_JOB_NONE},
	{"hdr.senseup", nullptr, check::text, 0, 0, IMG_FUNCTION_SENSEUP, set::both, IMAGE_JOB_NONE},
	{"piris", nullptr, check::text, 0, 0, IMG_FUNCTION_PIRIS_MODE, set::both, IMAGE_JOB_NONE},
	{"piris.min", nullptr, check::text, 0, 0, IMG_FUNCTION_PIRIS_MIN, set::both, IMAGE_JOB_NONE},
	{"piris.max", nullptr, check::text, 0, 0, IMG_FUNCTION_PIRIS_MAX, set::both, IMAGE_JOB_NONE},
	{"dciris", nullptr, check::text, 0, 0, IMG_FUNCTION_DCIRIS, set::both, IMAGE_JOB_NONE},
	{"flickerless", nullptr, check::flag, 0, 0, IMG_FUNCTION_FLICKERLESS, set::both, IMAGE_JOB_NONE},
	{"defog", nullptr, check::digits, 0, 0, IMG_FUNCTION_DEFOG, set::normal, IMAGE_JOB_NONE},
	{"hdr.defog", nullptr, check::digits, 0, 0, IMG_FUNCTION_DEFOG, set::hdr, IMAGE_JOB_NONE},
	{"iris", nullptr, check::clamp, 0, 15, IMG_FUNCTION_IRIS, set::both, IMAGE_JOB_NONE},
};

/* Values kept as text are short words; a longer one, or one with control
 * characters (a line break would split the stored line), is refused. */
constexpr size_t k_text_max = 64;

// Compares as unsigned char, so bytes from 0x80 up, as in UTF-8 text, pass; as signed values they
// would be negative and fall under 0x20. An empty text passes as well.
bool plain_text(std::string_view v)
{
	if (v.size() > k_text_max)
		return false;
	for (unsigned char c : v)
		if (c < 0x20 || c == 0x7f)
			return false;
	return true;
}

/* A whole decimal number (an optional minus sign) that an int holds. */
bool integer(const char *value, int64_t *number)
{
	// The LL makes the subtraction 64 bits wide; the lower limit is -2147483648, which can't be
	// reached by negating an int.
	return common_parse_int(value, -k_int_max - 1LL, k_int_max, number) == 0;
}

/* The stored text of one family's value, or false when refused. */
bool normalise(const family &f, const image_hw &hw, const char *value, std::string *store, int64_t *number)
{
	// Stays 0 for the text kinds, so their changes carry the number 0.
	int64_t v = 0;
	// Shared by both LED kinds. A dimmable LED takes a level held within 0 to 100, so 150 is
	// stored as "100"; one that only switches stores "1" for 150 and "0" for 0 or less.
	auto by_level = [&](bool dimmable) {
		if (!integer(value, &v))
			return false;
		if (dimmable)
			*store = v < 0 ? "0" : v > 100 ? "100" : std::to_string(v);
		else
			*store = v < 1 ? "0" : "1";
		return true;
	};
	switch (f.how) {
	case check::range:
		if (common_parse_int(value, f.min, f.max, &v) != 0)
			return false;
		*store = std::to_string(v);
		break;
	case check::digits:
		if (common_parse_int(value, 0, k_int_max, &v) != 0)
			return false;
		*store = std::to_string(v);
		break;
	case check::text:
	case check::ignored:
		if (!plain_text(value))
			return false;
		*store = value;
		break;
	case check::flag:
		if (!integer(value, &v))
			return false;
		*store = v != 0 ? "1" : "0";
		break;
	// With max 12, -3 is stored as "0", 5 as "5" and 12 as "11". Only the stored text is clamped;
	// *number keeps the value as received, and that is what run_job passes on.
	case check::clamp:
		if (!integer(value, &v))
			return false;
		*store = v < 0 ? "0" : v >= f.max ? std::to_string(f.max - 1) : std::to_string(v);
		break;
	// Hardware types 2 and 12 take a level; the others are switched on or off.
	case check::irled:
		if (!by_level(hw.irled_type == 2 || hw.irled_type == 12))
			return false;
		break;
	case check::white_led:
		if (!by_level(hw.white_led_type == 2))
			return false;
		break;
	}
	*number = v;
	return true;
}

const char *param(parser_data *request, const char *key) { return cgih_get_param(request, key); }

} // namespace

// Appends the accepted values to *changes in table order and returns -1 at the first refused one,
// naming it in *refused_key and *refused_value. Changes found before it stay in the list. Nothing
// is stored or applied here.
int32_t image_parse_keys(parser_data *request, const image_hw &hw, std::vector<image_change> *changes,
			 std::string *refused_key, std::string *refused_value)
{
	// Built once and kept for the life of the program, because each image_change holds a plain
	// pointer to its key and is used after this function has returned.
	static const std::vector<std::string> keys = [] {
		std::vector<std::string> all;
		for (const family &f : k_families) {
			if (f.single) {
				all.emplace_back(f.single);
				continue;
			}
			// There is no dot before the suffix: brightness gives image.brightnessday and
			// image.brightnessnight.
			all.push_back(std::string("image.") + f.name + "day");
			all.push_back(std::string("image.") + f.name + "night");
		}
		return all;
	}();
	// Steps through keys in the order in which they were built. It advances in the loop header, so
	// the continue statements below can't put key and family out of step.
	size_t index = 0;
	for (const family &f : k_families) {
		const size_t count = f.single ? 1 : 2;
		for (size_t i = 0; i < count; i++, index++) {
			const char *key = keys[index].c_str();
			const char *value = param(request, key);
			if (!value || f.how == check::ignored)
				continue;
			// A key of the other mode is passed over without a check or an echo: with HDR on,
			// image.sharpnessday has no effect and image.hdr.sharpnessday counts.
			if ((f.which == set::hdr && !hw.hdr) || (f.which == set::normal && hw.hdr))
				continue;
			image_change change{.key = key, .value = {}, .function = f.function, .job = f.job, .number = 0};
			if (!normalise(f, hw, value, &change.value, &change.number)) {
				*refused_key = key;
				*refused_value = value;
				return -1;
			}
			changes->push_back(std::move(change));
		}
	}
	return 0;
}

// Returns 0 when the value is accepted and non-zero when it is refused; an unknown key is refused.
// It looks at one value alone, and image_set_daynight compares the two luminosity limits with each
// other.
int32_t image_check_daynight(const char *key, const char *value, int32_t light_max)
{
	const std::string_view k = key;
	int64_t v = 0;
	if (k == "image.dn.switch")
		return common_parse_int(value, 0, 3, &v);
	// The limit comes from the caller, as sevent_get_light_level_max gives it. With a maximum of 0
	// or less there is no valid range, so each threshold is refused.
	if (k == "image.dn.luminosity.dtn" || k == "image.dn.luminosity.ntd")
		return light_max > 0 ? common_parse_int(value, 0, light_max, &v) : -1;
	if (k == "image.dn.switch.dwell")
		return common_parse_int(value, 1, 179, &v);
	// A time as four digits, hours then minutes. "0730" parses to 730, which splits into 7 and 30
	// and passes; "0760" fails on its minutes. The length test refuses "730", which would
	// otherwise give the same number.
	if (k == "image.dn.schedule.day" || k == "image.dn.schedule.night") {
		if (strlen(value) != 4 || common_parse_int(value, 0, 9999, &v) != 0)
			return -1;
		return v / 100 <= 24 && v % 100 <= 59 ? 0 : -1;
	}
	return -1;
}

int32_t image_privacy_number(const char *key, const char *value, int64_t *number)
{
	const std::string_view k = key;
	int64_t minimum = 0, maximum = 9999;
	// Tested by prefix because these keys end in the area number, as in image.privacy.width2.
	if (k.starts_with("image.privacy.width") || k.starts_with("image.privacy.height"))
		minimum = 1;
	else if (k == "image.privacy.clean")
		maximum = 4;
	return common_parse_int(value, minimum, maximum, number);
}

// Gives "0v1v2v" and so on up to "239v", the form in which alarm.motion.block is stored with each
// of the 240 blocks selected.
std::string image_all_motion_blocks()
{
	std::string list;
	for (int32_t i = 0; i < 240; i++)
		list += std::to_string(i) + "v";
	return list;
}

/* ---- the setters ---- */

namespace {

nvram_client *nv() { return cgi_service_nvram(); }

// Returns 0 for a key that can't be read and for text that doesn't start with a number, so a
// caller can't tell these from a stored 0.
int32_t stored_int(const char *key)
{
	char text[32] = "";
	return cgih_store_get(key, text, sizeof text) == 0 ? atoi(text) : 0;
}

// Hands over the function code without a value. Callers store and commit the new values before
// they push.
void push(uint32_t function) { sync_to_img_quality(function, nullptr, nullptr); }

void push_all(std::initializer_list<uint32_t> functions)
{
	for (uint32_t f : functions)
		push(f);
}

/* Runs the PTZ centre's job of an accepted key with the number as received. */
void run_job(const image_change &c)
{
	const int32_t v = static_cast<int32_t>(c.number);
	switch (c.job) {
	case IMAGE_JOB_IRLED_FAR:
		ptzfc_set_irled_far_level(v, 1);
		break;
	case IMAGE_JOB_IRLED_NEAR:
		ptzfc_set_irled_near_level(v, 1);
		break;
	case IMAGE_JOB_IRCUT:
		ptzfc_set_ircut_status(v, 1);
		break;
	case IMAGE_JOB_AE:
		// Modes 0 and 1 are passed on as 1, the other modes as 0.
		ptzfc_set_ae_mode(v == 0 || v == 1 ? 1 : 0, 1);
		break;
	default:
		break;
	}
}

/* Mirror, flip and rotation: a rotation change reselects every motion block,
 * and the orientation reaches the video setting and the privacy areas.
 * -1, with nothing done, when image_check_orientation refuses a value. */
int32_t apply_orientation(parser_data *request, char *output, int32_t output_size)
{
	// The order is fixed: wanted[0], wanted[1] and wanted[2] are used below as mirror, flip and
	// rotation.
	static const char *const keys[] = {"image.mirror", "image.flip", "image.rotate"};
	const bool ptz = stored_int("FEATURE_SYS_PTZ") > 0;
	int32_t stored[3], wanted[3];
	bool any = false, refused = false;
	for (int32_t i = 0; i < 3; i++) {
		// Starting from the stored values lets a request name just one of the three; the
		// orientation code is still worked out from all of them.
		stored[i] = wanted[i] = stored_int(keys[i]);
		if (const char *v = param(request, keys[i])) {
			cgih_append_line(output, output_size, keys[i], v);
			if (image_check_orientation(keys[i], v, ptz) != 0)
				refused = true;
			// Gives 0 or 1 for an accepted value. What it gives for a refused one is never used,
			// since the function returns before wanted is read.
			wanted[i] = v[0] - '0';
			any = true;
		}
	}
	if (refused) {
		CAMD_LOG(CLOG_ERROR, "image_set_image failed, orientation refused\n");
		return -1;
	}
	if (!any)
		return 0;
	if (wanted[2] != stored[2]) {
		// A turned picture no longer matches the old choice of blocks, so all 240 are selected.
		// The service is stopped, updated and then started again only when alarm.motion is 1.
		const std::string blocks = image_all_motion_blocks();
		cgih_store_set("alarm.motion.block", blocks.c_str());
		cgih_store_commit();
		analysis_motion_service_stop();
		analysis_motion_update();
		if (stored_int("alarm.motion") == 1)
			analysis_motion_service_start();
	}
	video_setting setting{};
	if (ipvcenter_load_video_setting_from_nvram(&setting) != 0)
		return 0;
	// The three keys aren't written here. Their combined code goes into the first sensor's setting
	// and reaches the video centre with the whole setting, and only when it differs from the code
	// in force.
	const int32_t code = ipvcenter_get_orientation_code(wanted[0], wanted[1], wanted[2]);
	if (setting.sensors[0].orientation != code) {
		setting.sensors[0].orientation = code;
		ipvcenter_update_video_setting_and_nvram(&setting);
	}
	// Comes after the orientation update, because the areas have to be placed on the picture as it
	// now stands.
	halpm_set_all_pm_area_from_nvram(1);
	return 0;
}

/* The lens, shutter, gain and white-balance state ("image.current=info"). */
void append_current(char *output, int32_t output_size)
{
	char text[64], line[96];
	// Formats one line, cut at 95 characters, and adds it to the text already in output. output
	// must hold a terminated string; the size passed to strncat leaves a place for the final NUL.
	auto add = [&](const char *fmt, auto... args) {
		snprintf(line, sizeof line, fmt, args...);
		strncat(output, line, static_cast<size_t>(output_size) - strlen(output) - 1);
	};
	cgih_store_get("lens.position.focus", text, sizeof text);
	add("lens.position.focus=%s\r\n", text);
	zflens_position pos{};
	const bool lens = zflens_get_zoom_focus_pos(0, &pos) == 0;
	// An eighth of the calibration value is added to the lens's own position. With a calibration
	// of 800 and a focus of 500 the line reads 600(500+100).
	const int32_t eighth = stored_int("lens.calibration.widefocus") / 8;
	if (lens)
		add("lens.position.focus=%d(%d+%d)\r\n", pos.focus + eighth, pos.focus, eighth);
	// Cleared so that a zoom that can't be read doesn't show the focus text left in the buffer.
	text[0] = 0;
	cgih_store_get("lens.position.zoom", text, sizeof text);
	add("lens.position.zoom=%s\r\n", text);
	if (lens)
		add("lens.position.zoom=%d\r\n", pos.zoom);
	uint32_t p1 = 0;
	int32_t p2 = 0;
	if (img_function_get(0, IMG_FUNCTION_SHUTTER, &p1, &p2) == 0) {
		// A non-zero p1 is the divisor of a fraction: p2 = 1 and p1 = 50 print as "1 / 50". With
		// p1 at 0, p2 is printed alone.
		if (p1)
			add("image.current.shutter=%d / %d \r\n", p2, static_cast<int32_t>(p1));
		else
			add("image.current.shutter=%d\r\n", p2);
	}
	if (img_function_get(0, IMG_FUNCTION_AGC, &p1, &p2) == 0) {
		if (p1)
			add("image.current.gain=%d/%d \r\n", p2, static_cast<int32_t>(p1));
		else
			add("image.current.gain=%d\r\n", p2);
	}
	// Only the red gain is read; the green gain beside it is printed as the fixed 1024. The blue
	// gain below is treated the same way.
	if (img_function_get(0, IMG_FUNCTION_AWB_RGAIN, &p1, &p2) == 0)
		add("image.awb.Rgain=%d\r\nimage.awb.Grgain=%d\r\n", p2, 1024);
	if (img_function_get(0, IMG_FUNCTION_AWB_BGAIN, &p1, &p2) == 0)
		add("image.awb.Bgain=%d\r\nimage.awb.Gbgain=%d\r\n", p2, 1024);
}

// Puts one key back to its default. A failure is logged and not returned, so the callers go on
// with the remaining keys.
void reset_key(const std::string &key)
{
	char buffer[256];
	if (nvramc_reset_data_by_key(nv(), key.c_str(), buffer, sizeof buffer, nullptr) != 0)
		CAMD_LOG(CLOG_ERROR, "nvramc_reset_data_by_key failed, %s\n", key.c_str());
}

// Resets the day and night keys, commits, and only then pushes, so that the picture is set from
// the new values.
void default_basic()
{
	static const char *const names[] = {"3dnr", "brightness", "hdr.brightness", "contrast", "hdr.contrast", "hue",
					    "hdr.hue", "saturation", "hdr.saturation", "sharpness", "hdr.sharpness"};
	for (const char *when : {"day", "night"})
		for (const char *n : names) {
			reset_key(std::string("image.") + n + when);
		}
	cgih_store_commit();
	push_all({IMG_FUNCTION_3DNR, IMG_FUNCTION_BRIGHTNESS, IMG_FUNCTION_CONSTRAST, IMG_FUNCTION_HUE,
		  IMG_FUNCTION_SATURATION, IMG_FUNCTION_SHARPNESS, IMG_FUNCTION_SHARPNESS});
}

void default_advance()
{
	static const char *const names[] = {
		"blc", "hdr.blc", "awb.mode", "awb.rgain", "awb.bgain", "ev", "em", "wdr", "shutter.min", "shutter.max",
		"long.shutter.min", "long.shutter.max", "short.shutter.min", "short.shutter.max", "agc", "hdr.agc",
		"senseup", "hdr.senseup", "color.mode", "irled", "irledfar", "irlednear", "ircut", "white.led", "piris",
		"piris.min", "piris.max", "dciris", "defog", "hdr.defog", "iris"};
	for (const char *n : names)
		for (const char *when : {"day", "night"}) {
			reset_key(std::string("image.") + n + when);
		}
	// Runs after the resets, which would otherwise overwrite these values. With sensor0.ntsc at 0
	// the longest shutters get values that suit 25 frames a second.
	if (stored_int("sensor0.ntsc") == 0) {
		// HDR has separate limits for the long and the short exposure, stored as 50 and 100;
		// without HDR there is one limit, stored as 25.
		if (avsetting_get_hdr_mode(0) == 1) {
			for (const char *k : {"image.long.shutter.maxday", "image.long.shutter.maxnight"})
				cgih_store_set(k, "50");
			for (const char *k : {"image.short.shutter.maxday", "image.short.shutter.maxnight"})
				cgih_store_set(k, "100");
		} else {
			for (const char *k : {"image.shutter.maxday", "image.shutter.maxnight"})
				cgih_store_set(k, "25");
		}
	}
	// Switches both IR LED groups to level 0 and sets the IR cut status to 1 through the PTZ
	// centre, in addition to the stored defaults.
	if (stored_int("DAYNIGHTMODE") == 1) {
		ptzfc_set_irled_near_level(0, 1);
		ptzfc_set_irled_far_level(0, 1);
		ptzfc_set_ircut_status(1, 1);
	}
	// One commit covers both the resets and the shutter values written after them.
	cgih_store_commit();
	push_all({IMG_FUNCTION_BLC, IMG_FUNCTION_AWB_MODE, IMG_FUNCTION_AWB_RGAIN, IMG_FUNCTION_AWB_BGAIN,
		  IMG_FUNCTION_EV, IMG_FUNCTION_EXPOSUREMODE, IMG_FUNCTION_WDR, IMG_FUNCTION_SHUTTER, IMG_FUNCTION_AGC,
		  IMG_FUNCTION_SENSEUP, IMG_FUNCTION_IRLED, IMG_FUNCTION_IRLEDFAR, IMG_FUNCTION_IRLEDNEAR,
		  IMG_FUNCTION_FLICKERLESS, IMG_FUNCTION_IRCUT, IMG_FUNCTION_WHITE_LED, IMG_FUNCTION_COLORMODE,
		  IMG_FUNCTION_PIRIS_MODE, IMG_FUNCTION_PIRIS_MIN, IMG_FUNCTION_PIRIS_MAX, IMG_FUNCTION_IRIS,
		  IMG_FUNCTION_DEFOG});
}

// Read anew for each request, since the HDR mode decides which keys image_parse_keys takes and the
// LED types decide how levels are stored.
image_hw camera_hw()
{
	image_hw hw;
	hw.irled_type = irled_get_hw_type(0);
	hw.white_led_type = white_led_get_hw_type();
	hw.hdr = avsetting_get_hdr_mode(0) == 1;
	hw.light_max = sevent_get_light_level_max();
	return hw;
}

} // namespace

// Takes exactly "0" or "1", so "01" is refused. On a PTZ model, mirror and flip may be set to "0"
// but not to "1"; rotation takes either. Returns 0 when accepted.
int32_t image_check_orientation(const char *key, const char *value, bool ptz_model)
{
	if (!key || !value || (strcmp(value, "0") != 0 && strcmp(value, "1") != 0))
		return -1;
	const bool turns_picture = strcmp(key, "image.mirror") == 0 || strcmp(key, "image.flip") == 0;
	return value[0] == '1' && ptz_model && turns_picture ? -1 : 0;
}

namespace {

// Handles orientation first, then checks the picture keys, runs their jobs, stores them and pushes
// them. Returns 0 when done, -1 on a refusal or a failed write, and 1 when the reply carries the
// current state.
int32_t image_set_image(connection_data *, parser_data *request, const char *, const char *, int32_t, char *output,
			int32_t output_size)
{
	if (apply_orientation(request, output, output_size) != 0)
		return -1;
	std::vector<image_change> changes;
	std::string bad_key, bad_value;
	// The result is kept until the accepted keys have been echoed, so a refused request shows
	// those first and the refused key last.
	const int32_t parsed = image_parse_keys(request, camera_hw(), &changes, &bad_key, &bad_value);
	/* Every key is checked before any job runs, so a refused request
	 * leaves the lights and the exposure as they were. */
	for (const image_change &c : changes)
		cgih_append_line(output, output_size, c.key, param(request, c.key));
	if (parsed != 0) {
		cgih_append_line(output, output_size, bad_key.c_str(), bad_value.c_str());
		CAMD_LOG(CLOG_ERROR, "image_set_image failed, Invalid number %s=%s\n", bad_key.c_str(), bad_value.c_str());
		return -1;
	}
	for (const image_change &c : changes)
		run_job(c);
	int32_t result = 0;
	// Counts the values written before a failure. Since they are written in list order, the
	// entries below this index are the ones in the store, and only those are pushed.
	size_t stored = 0;
	for (const image_change &c : changes) {
		if (cgih_store_set(c.key, c.value.c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", c.key, c.value.c_str());
			result = -1;
			break;
		}
		stored++;
	}
	if (stored > 0) {
		cgih_store_commit();
		for (size_t i = 0; i < stored; i++) {
			// Moving the IR cut filter changes the colour of the light that reaches the sensor, so
			// the white balance is pushed first.
			if (changes[i].function == IMG_FUNCTION_IRCUT)
				push(IMG_FUNCTION_AWB_MODE);
			if (changes[i].function)
				push(changes[i].function);
		}
		// A request that stored its values ends here. image.current and image.action are looked at
		// only when nothing was stored or a write failed.
		if (result == 0)
			return 0;
	}
	const char *current = param(request, "image.current");
	if (current && strcmp(current, "info") == 0) {
		append_current(output, output_size);
		result = 1;
	}
	if (const char *action = param(request, "image.action")) {
		if (strcmp(action, "default_basic") == 0) {
			default_basic();
			// Writes from the start of output, so this line replaces what was there, unlike
			// cgih_append_line.
			snprintf(output, static_cast<size_t>(output_size), "load_basic_default=success\r\n");
		} else if (strcmp(action, "default_advance") == 0) {
			default_advance();
			snprintf(output, static_cast<size_t>(output_size), "load_advance_default=success\r\n");
		} else if (strcmp(action, "awb_onepush") == 0) {
			img_function_set(0, IMG_FUNCTION_AWB_ONEPUSH, 0, 2, 1);
			cgih_append_line(output, output_size, "time", "10");
		}
	}
	return result;
}

const char *const k_daynight_keys[] = {"image.dn.switch",       "image.dn.luminosity.dtn", "image.dn.luminosity.ntd",
				       "image.dn.switch.dwell", "image.dn.schedule.day",   "image.dn.schedule.night"};

// Checks each value alone, then the two luminosity limits against each other, and only then
// switches and stores. A refusal returns before the mode or the store has been touched.
int32_t image_set_daynight(connection_data *, parser_data *request, const char *, const char *, int32_t, char *output,
			   int32_t output_size)
{
	const int32_t light_max = sevent_get_light_level_max();
	std::vector<std::pair<const char *, const char *>> accepted;
	for (const char *key : k_daynight_keys) {
		const char *value = param(request, key);
		if (!value)
			continue;
		cgih_append_line(output, output_size, key, value);
		if (image_check_daynight(key, value, light_max) != 0) {
			if (strcmp(key, "image.dn.luminosity.dtn") == 0)
				CAMD_LOG(CLOG_ERROR, "image_set_daynight luminosity failed, Invalid number %s=%s\n", key, value);
			else
				CAMD_LOG(CLOG_ERROR, "image_set_daynight failed, Invalid number %s=%s\n", key, value);
			return -1;
		}
		accepted.emplace_back(key, value);
	}
	const char *dtn = param(request, "image.dn.luminosity.dtn"), *ntd = param(request, "image.dn.luminosity.ntd");
	// The day-to-night limit has to stay below the night-to-day one. With both in the request, dtn
	// = 30 and ntd = 20 is refused when both are above 0. A limit sent alone is compared with the
	// stored other one: dtn = 30 against a stored ntd of 20 is refused too.
	if (dtn && ntd) {
		if (atoi(dtn) > 0 && atoi(ntd) > 0 && atoi(ntd) < atoi(dtn)) {
			CAMD_LOG(CLOG_ERROR, "image_set_daynight luminosity failed\n");
			return -1;
		}
	} else if (dtn && atoi(dtn) >= stored_int("image.dn.luminosity.ntd")) {
		CAMD_LOG(CLOG_ERROR, "image_set_daynight luminosity.dtn %d failed\n", atoi(dtn));
		return -1;
	} else if (ntd && stored_int("image.dn.luminosity.dtn") >= atoi(ntd)) {
		CAMD_LOG(CLOG_ERROR, "image_set_daynight luminosity.ntd %d failed\n", atoi(ntd));
		return -1;
	}
	/* The forced mode acts only once the whole request is known good. */
	if (const char *sw = param(request, "image.dn.switch"))
		daynight_apply_switch(atoi(sw));
	for (const auto &[key, value] : accepted)
		if (cgih_store_set(key, value) != 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", key, value);
			// Reloads before giving up, so the day and night control follows the values that were
			// written before the failure.
			daynight_reload_day_night_setting(0);
			return -1;
		}
	if (!accepted.empty())
		cgih_store_commit();
	// Runs even when the request had none of these keys; only the commit depends on a stored
	// value.
	daynight_reload_day_night_setting(0);
	return 0;
}

/* A present privacy key: echoed; empty refused. */
const char *privacy_param(parser_data *request, const char *key, char *output, int32_t output_size, bool *empty)
{
	// A null result means the key wasn't sent. For a key sent without a value the result is a
	// pointer to "" and *empty is true, so callers have to test both.
	const char *value = param(request, key);
	*empty = false;
	if (!value)
		return nullptr;
	cgih_append_line(output, output_size, key, value);
	if (!*value) {
		CAMD_LOG(CLOG_ERROR, "Image_CGI: %s=value[%d] strlen is 0 failed!\n", key, 0);
		*empty = true;
	}
	return value;
}

int32_t store_number(const char *key, int64_t value) { return cgih_store_set(key, std::to_string(value).c_str()); }

// Areas are numbered from 0 in the keys, so the first width is image.privacy.width0, while
// image.privacy.clean counts from 1.
std::string area_key(const char *name, int32_t n) { return std::string("image.privacy.") + name + std::to_string(n); }

// Writes zeros but doesn't commit; image_set_privacy_mask does that later.
void clear_area_keys(int32_t n)
{
	for (const char *name : {"startx", "starty", "width", "height"})
		store_number(area_key(name, n).c_str(), 0);
}

/* One area's size and place (1/10000 of the picture), mirrored, flipped and
 * turned as the picture is: -1 refused, 1 changed, 0 unchanged. */
int32_t privacy_area(parser_data *request, int32_t n, const int32_t orient[3], char *output, int32_t output_size)
{
	bool changed = false, empty = false;
	const std::string wk = area_key("width", n), hk = area_key("height", n);
	const std::string xk = area_key("startx", n), yk = area_key("starty", n);
	// -1 means not given. A value read from the request is 0 or more, so the tests for >= 0
	// further down tell which were sent.
	int64_t size[2] = {-1, -1};
	const std::string *size_keys[2] = {&wk, &hk};
	// Sizes are stored before the positions are read, because mirroring a position needs the
	// area's new size.
	for (int32_t i = 0; i < 2; i++) {
		const char *v = privacy_param(request, size_keys[i]->c_str(), output, output_size, &empty);
		if (!v)
			continue;
		if (empty || image_privacy_number(size_keys[i]->c_str(), v, &size[i]) != 0) {
			CAMD_LOG(CLOG_ERROR, "Image_CGI: set privacy mask area width/height error, %s=%s\n",
				 size_keys[i]->c_str(), v);
			return -1;
		}
		if (stored_int(size_keys[i]->c_str()) != size[i]) {
			store_number(size_keys[i]->c_str(), size[i]);
			changed = true;
		}
	}
	int64_t start[2] = {-1, -1};
	const std::string *start_keys[2] = {&xk, &yk};
	for (int32_t i = 0; i < 2; i++) {
		const char *v = privacy_param(request, start_keys[i]->c_str(), output, output_size, &empty);
		if (!v)
			continue;
		if (empty || image_privacy_number(start_keys[i]->c_str(), v, &start[i]) != 0) {
			CAMD_LOG(CLOG_ERROR, "Image_CGI: set privacy mask area axis error, value=%s\n", empty ? "null" : v);
			return -1;
		}
		/* Mirror turns x, flip turns y, around the area's stored size. */
		if (orient[i] == 1) {
			// A mirrored area starts where its far edge was: with x = 1000 and width = 2000 it is
			// stored at 10000 - 1000 - 2000 = 7000. An area reaching past the edge, such as x =
			// 9000 with that width, would give -1000 and is put at 0.
			start[i] = 10000 - start[i] - stored_int(size_keys[i]->c_str());
			if (start[i] < 0)
				start[i] = 0;
		}
		if (stored_int(start_keys[i]->c_str()) != start[i]) {
			store_number(start_keys[i]->c_str(), start[i]);
			changed = true;
		}
	}
	if (!changed)
		return 0;
	if (orient[2] && (start[0] >= 0 || start[1] >= 0)) {
		// Old x, width and height are read before any of them is overwritten, and y is read before
		// its own key is. For x 1000, y 2000, width 3000 and height 500, the turned area has x
		// 2000, y 10000 - 4000 = 6000, width 500 and height 3000.
		const int32_t x0 = stored_int(xk.c_str()), width = stored_int(wk.c_str()), height = stored_int(hk.c_str());
		if (start[0] >= 0)
			store_number(xk.c_str(), stored_int(yk.c_str()));
		if (start[1] >= 0)
			store_number(yk.c_str(), 10000 - (x0 + width));
		if (size[0] >= 0)
			store_number(hk.c_str(), width);
		if (size[1] >= 0)
			store_number(wk.c_str(), height);
	}
	return 1;
}

// Handles the on and off switch, then the start and stop words, then clearing, then the four
// areas. Switching a mask off ends the request at once, as does a request with
// image.privacy.status.
int32_t image_set_privacy_mask(connection_data *, parser_data *request, const char *, const char *, int32_t,
			       char *output, int32_t output_size)
{
	// Read before anything is changed, so the tests below compare the request with the earlier
	// state and calls are made only on a real switch.
	const int32_t mask = stored_int("image.privacy.mask");
	bool empty = false;
	if (const char *v = privacy_param(request, "image.privacy.mask", output, output_size, &empty)) {
		if (empty)
			return -1;
		const bool on = atoi(v) != 0;
		if (on && mask != 1) {
			halpm_set_pm_enable(1);
			store_number("image.privacy.mask", 1);
		} else if (!on && mask != 0) {
			halpm_set_pm_enable(0);
			const int32_t r = store_number("image.privacy.mask", 0);
			cgih_store_commit();
			return r;
		}
	}
	if (const char *v = privacy_param(request, "image.privacy.status", output, output_size, &empty)) {
		if (empty)
			return -1;
		if (strcasecmp(v, "start") == 0) {
			store_number("image.privacy.mask", 1);
			cgih_store_commit();
			return halpm_start_service();
		}
		if (strcasecmp(v, "stop") == 0) {
			store_number("image.privacy.mask", 0);
			cgih_store_commit();
			return halpm_stop_service();
		}
		// A word other than start and stop, in any letter case, changes nothing and counts as
		// success.
		return 0;
	}
	int32_t result = 0;
	const char *mask_param = param(request, "image.privacy.mask");
	// Areas are cleared or changed only when the mask was already on or this request turns it on.
	if (mask != 0 || (mask_param && atoi(mask_param) != 0)) {
		if (const char *v = privacy_param(request, "image.privacy.clean", output, output_size, &empty)) {
			int64_t area = 0;
			if (empty || image_privacy_number("image.privacy.clean", v, &area) != 0) {
				CAMD_LOG(CLOG_ERROR, "Image_CGI: clean privacy mask area range error, %s=%s\n",
					 "image.privacy.clean", v);
				return -1;
			}
			// The request counts areas from 1 and the mask layer from 0: clean = 3 clears area 2,
			// and 0 clears them all.
			const int32_t r = area == 0 ? halpm_clear_pm_all_area() : halpm_clear_pm_area(static_cast<int32_t>(area - 1));
			if (r != 0) {
				CAMD_LOG(CLOG_ERROR, "Image_CGI: clean privacy mask area error , %s=%s\n", "image.privacy.clean", v);
				return -1;
			}
			// The stored keys are zeroed only after the mask layer has cleared the area, so a
			// failure there leaves them as they were.
			for (int32_t n = 0; n < 4; n++)
				if (area == 0 || area - 1 == n)
					clear_area_keys(n);
		}
		const int32_t orient[3] = {stored_int("image.mirror"), stored_int("image.flip"), stored_int("image.rotate")};
		for (int32_t n = 0; n < 4; n++) {
			const int32_t changed = privacy_area(request, n, orient, output, output_size);
			if (changed < 0)
				return -1;
			if (changed == 0)
				continue;
			// Committed first, because the next call takes the area from the store and not from an
			// argument. A failure is logged and the remaining areas are still handled.
			cgih_store_commit();
			result = halpm_set_pm_area_from_nvram(n, 1);
			if (result != 0)
				CAMD_LOG(CLOG_ERROR, "Image_CGI: set privacy mask area%d fail ......\n", n);
		}
	}
	cgih_store_commit();
	// Adds to the reply: the pointer is moved past the text already in output and the size is
	// reduced by the same length.
	ptzfc_cgi_set_privacy_mask(request, output + strlen(output), output_size - static_cast<int32_t>(strlen(output)));
	return result;
}

const char *const k_smart_ir_keys[] = {"image.smartir.modeday",         "image.smartir.modenight",
				       "image.smartir.filiteringday",   "image.smartir.filiteringnight",
				       "image.smartir.sensitivityday",  "image.smartir.sensitivitynight"};

// The values are kept as text and checked for length and control characters only. After a store
// the analysis takes the new settings, and the IR LED may be set again.
int32_t image_set_smart_ir(connection_data *, parser_data *request, const char *, const char *, int32_t, char *output,
			   int32_t output_size)
{
	bool stored = false;
	for (const char *key : k_smart_ir_keys) {
		const char *value = param(request, key);
		if (!value)
			continue;
		cgih_append_line(output, output_size, key, value);
		if (!plain_text(value)) {
			CAMD_LOG(CLOG_ERROR, "image_set_smart_ir failed, Invalid value %s\n", key);
			return -1;
		}
		if (cgih_store_set(key, value) != 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", key, value);
			return 0;
		}
		stored = true;
	}
	if (!stored)
		return 0;
	cgih_store_commit();
	analysis_update_setting(2);
	char mode[32] = "";
	// Only the mode for the present half of the day matters here; a change to the other one is
	// stored without touching the LED.
	cgih_store_get(daynight_is_day_mode() ? "image.smartir.modeday" : "image.smartir.modenight", mode, sizeof mode);
	// In any mode but auto, the IR LED's own setting is pushed again so that it takes effect.
	if (strcmp(mode, "auto") != 0)
		push(IMG_FUNCTION_IRLED);
	return 0;
}

// The setters' rows, each open up to operator level; the empty row at the end closes the table.
const cgih_setter_entry k_table[] = {
	{.enabled = 1, .setter = image_set_image, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = image_set_daynight, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = image_set_privacy_mask, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = image_set_smart_ir, .max_level = CGIH_LEVEL_OPERATOR},
	{},
};

} // namespace

int32_t cgih_image(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		   int32_t keep_alive, int32_t level)
{
	// The present light level is a live reading and not a stored setting, so it is answered here,
	// ahead of the general read of the image settings.
	const char *get = cgih_get_param(request, "get");
	if (get && strcmp(get, "image.dn.luminosity") == 0) {
		char text[64];
		snprintf(text, sizeof text, "image.dn.luminosity=%d\r\n", sevent_get_light_level());
		cgih_reply_text(connection, keep_alive, text);
		return -1;
	}
	// A result of 0 means a read was answered; other requests go on to the setters.
	if (cgih_is_get_nvram_data(connection, request, client_ip, path, keep_alive, CGIH_FILE_IMAGE, 1) == 0)
		return -1;
	return cgih_run_setter_table(k_table, connection, request, client_ip, path, keep_alive, level);
}
