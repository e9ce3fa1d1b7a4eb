/*
 * ipcam_image_quality.cpp - map of the source: tables (handler pairs,
 * re-apply orders), the key reading of one function, synchronisation and
 * the re-apply callback, start and close, the shutter list.
 */
#include "camd/ipcam_image_quality.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "camd/amba_image_param.h"
#include "camd/day_night.h"
#include "camd/ircut.h"
#include "camd/irled.h"
#include "camd/white_led.h"
#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "component/events/eventm_digital_io.h"
#include "component/hal-ambarella/amba_video.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "nvramd/nvram_client.h"

namespace {

/* ================================ tables ================================ */

/* The image parameter handlers, in the order they are installed. */
constexpr img_quality_handler_row k_image_handlers[] = {
	{IMG_FUNCTION_MIRROR, amba_get_mirror, amba_set_mirror},
	{IMG_FUNCTION_FLIP, amba_get_flip, amba_set_flip},
	{IMG_FUNCTION_ROTATE, amba_get_rotate, amba_set_rotate},
	{IMG_FUNCTION_BRIGHTNESS, amba_get_brightness, amba_set_brightness},
	{IMG_FUNCTION_CONSTRAST, amba_get_contrast, amba_set_contrast},
	{IMG_FUNCTION_CONSTRAST_AUTO, amba_get_contrast_auto, amba_set_contrast_auto},
	{IMG_FUNCTION_HUE, amba_get_hue, amba_set_hue},
	{IMG_FUNCTION_SATURATION, amba_get_saturation, amba_set_saturation},
	{IMG_FUNCTION_SHARPNESS, amba_get_sharpness, amba_set_sharpness},
	{IMG_FUNCTION_COLORMODE, amba_get_colormode, amba_set_colormode},
	{IMG_FUNCTION_EV, amba_get_ev, amba_set_ev},
	{IMG_FUNCTION_WDR, amba_get_wdr, amba_set_wdr},
	{IMG_FUNCTION_SHUTTER, amba_get_shutter, amba_set_shutter},
	{IMG_FUNCTION_AGC, amba_get_agc, amba_set_agc},
	{IMG_FUNCTION_BLC, amba_get_blc, amba_set_blc},
	{IMG_FUNCTION_AWB_MODE, amba_get_awb_mode, amba_set_awb_mode},
	{IMG_FUNCTION_AWB_RGAIN, amba_get_awb_rgain, amba_set_awb_rgain},
	{IMG_FUNCTION_AWB_BGAIN, amba_get_awb_bgain, amba_set_awb_bgain},
	{IMG_FUNCTION_AWB_ONEPUSH, amba_get_awb_onepush, amba_set_awb_onepush},
	{IMG_FUNCTION_3DNR, amba_get_3dnr, amba_set_3dnr},
	{IMG_FUNCTION_SENSEUP, amba_get_senseup, amba_set_senseup},
	{IMG_FUNCTION_PIRIS_MODE, amba_get_piris_mode, amba_set_piris_mode},
	{IMG_FUNCTION_PIRIS_MIN, amba_get_piris_range, amba_set_piris_range},
	{IMG_FUNCTION_PIRIS_MAX, amba_get_piris_range, amba_set_piris_range},
	{IMG_FUNCTION_DEFOG, amba_get_defog, amba_set_defog},
	{IMG_FUNCTION_IRIS, amba_get_iris, amba_set_iris},
};

/* A light output: the function it serves when the engine has the output. */
struct light_output_row {
	uint32_t type;
	// This pair is what img_quality_init asks the digital-I/O engine about. It is not passed on to
	// the handlers.
	int32_t io_type;
	int32_t io_index;
	img_function_handler get;
	img_function_handler set;
};

// The three IR lamp rows share one handler pair, so the handlers tell the lamps apart by the
// function type they are registered under.
constexpr light_output_row k_light_outputs[] = {
	{IMG_FUNCTION_IRLED, EMDIO_IR_LED, 0, irled_img_get, irled_img_set},
	{IMG_FUNCTION_IRLEDFAR, EMDIO_IR_LED_FAR, 0, irled_img_get, irled_img_set},
	{IMG_FUNCTION_IRLEDNEAR, EMDIO_IR_LED_NEAR, 0, irled_img_get, irled_img_set},
	{IMG_FUNCTION_IRCUT, EMDIO_IR_CUT, 0, ircut_img_get, ircut_set_ircut_status},
	{IMG_FUNCTION_WHITE_LED, EMDIO_WHITE_LED, 1, white_led_img_get, white_led_img_set},
};

/* The two orders differ on purpose: daylight settings start with the lamps
 * and the filter, night settings switch to monochrome before touching them. */
constexpr uint32_t k_day_order[30] = {12, 13, 14, 15, 16, 17, 18, 1,  11, 19, 20, 22, 23, 5,  6,
				      7,  8,  9,  10, 21, 25, 26, 27, 29, 30, 31, 32, 33, 35, 36};
// Holds the same thirty numbers as the day order, only rearranged, so a function added to one list
// belongs in the other too. The fixed size rejects a longer list at compile time, but a shorter
// one would be filled up with zeros and sync type 0.
constexpr uint32_t k_night_order[30] = {11, 18, 1,  10, 20, 19, 22, 23, 21, 5,	6,  7,	8,  9,	12,
					13, 16, 25, 26, 27, 29, 30, 31, 32, 33, 17, 35, 14, 15, 36};

/* ================================ state ================================ */

std::mutex g_init_lock;
// Guarded by g_init_lock, hence a plain bool.
bool g_initialised = false;
// Borrowed from the caller of img_quality_init: closing only forgets the pointer. It is atomic
// because key reads on other threads load it without taking g_init_lock.
std::atomic<nvram_client *> g_client{nullptr};
// When set, it takes precedence over the client in read_text, and keys can then be read with no
// client at all.
std::atomic<img_quality_key_reader> g_reader{nullptr};

/* ================================ key reading ================================ */

constexpr int32_t k_value_size = 64;

/* The key's text, empty when missing or unreadable. */
std::string read_text(const std::string &key)
{
	char value[k_value_size + 1] = "";
	// Starts as a failure, so with neither a reader nor a client the key counts as missing.
	int32_t r = -1;
	if (img_quality_key_reader reader = g_reader.load())
		r = reader(key.c_str(), value, sizeof value);
	else if (nvram_client *c = g_client.load())
		r = nvramc_get_data_by_key(c, key.c_str(), value, sizeof value, nullptr, nullptr);
	if (r != 0)
		return {};
	// Ends the text at index 64 whatever the source wrote, so a value is at most 64 characters
	// long.
	value[k_value_size] = 0;
	return value;
}

// Takes the leading decimal number: "50" gives 50, and empty or non-numeric text gives 0. A
// missing key therefore becomes the value 0 in most functions below, not an error.
int32_t to_int(const std::string &text) { return static_cast<int32_t>(strtol(text.c_str(), nullptr, 10)); }

/* One day/night key family: "<base>day" / "<base>night", or the HDR base
 * in HDR mode 1 when the family has one. */
struct family {
	const char *base;
	// Null means the plain key is read in HDR mode as well.
	const char *hdr_base;
};

} // namespace

// nParam1 and nParam2 must be valid pointers, while lparam2 may be null. On -1 none of the three
// is written, so the caller must check the result before using them.
int32_t img_quality_read_function(uint32_t type, int32_t is_day, int32_t hdr_mode, int32_t tv_system,
				  uint32_t *nParam1, int32_t *nParam2, std::string *lparam2)
{
	const bool hdr = hdr_mode == 1;
	// With HDR mode 1 at night, the contrast family gives "image.hdr.contrastnight", while
	// image.ev, which has no HDR base, gives "image.evnight".
	auto key = [&](family f) {
		return std::string(hdr && f.hdr_base ? f.hdr_base : f.base) + (is_day ? "day" : "night");
	};
	// Keeps the raw text of the second value for lparam2. Each case must fill it before calling
	// set, and it stays empty where no second key is read.
	std::string second;
	// A negative first value wraps in the unsigned output, so -1 is stored as 4294967295. Casting
	// back to int32_t, as the log line in sync_to_img_quality does, recovers it.
	auto set = [&](int32_t p1, int32_t p2) {
		*nParam1 = static_cast<uint32_t>(p1);
		*nParam2 = p2;
		if (lparam2)
			*lparam2 = second;
		return 0;
	};
	/* The first value fixed, the second from one family. */
	auto level = [&](int32_t p1, family f) {
		second = read_text(key(f));
		return set(p1, to_int(second));
	};
	constexpr family contrast{"image.contrast", "image.hdr.contrast"};
	constexpr family defog{"image.defog", "image.hdr.defog"};
	switch (type) {
	// Reads no key: the phase comes first, then the TV system, where a negative (unknown) one
	// falls back to 1.
	case IMG_FUNCTION_LOADIQ: return set(is_day ? 1 : 0, tv_system < 0 ? 1 : tv_system);
	case IMG_FUNCTION_MIRROR:
	// Either type yields the full pair, mirror first and flip second, so setting one sends the
	// stored state of the other with it.
	case IMG_FUNCTION_FLIP: {
		const int32_t mirror = to_int(read_text("image.mirror"));
		second = read_text("image.flip");
		return set(mirror, to_int(second));
	}
	case IMG_FUNCTION_ROTATE: return set(to_int(read_text("image.rotate")), 0);
	case IMG_FUNCTION_BRIGHTNESS: return level(1, {"image.brightness", "image.hdr.brightness"});
	// Contrast and defog travel together, and the function being set is always the second value.
	// With contrast 50 and defog 3, this case gives (3, 50) and the defog case gives (50, 3).
	case IMG_FUNCTION_CONSTRAST: {
		const int32_t d = to_int(read_text(key(defog)));
		second = read_text(key(contrast));
		return set(d, to_int(second));
	}
	case IMG_FUNCTION_DEFOG: {
		const int32_t c = to_int(read_text(key(contrast)));
		second = read_text(key(defog));
		return set(c, to_int(second));
	}
	case IMG_FUNCTION_CONSTRAST_AUTO: {
		const std::string strength = read_text("image.contrastautostrength");
		// Only the exact text "0" selects the manual contrast of the current phase, with first
		// value 0. A missing key is empty text, not "0", so it ends as automatic with strength 0:
		// (1, 0).
		if (strength == "0")
			return level(0, {"image.contrast", nullptr});
		second = strength;
		return set(1, to_int(strength));
	}
	case IMG_FUNCTION_HUE: return level(0, {"image.hue", "image.hdr.hue"});
	case IMG_FUNCTION_SATURATION: return level(1, {"image.saturation", "image.hdr.saturation"});
	case IMG_FUNCTION_SHARPNESS: return level(1, {"image.sharpness", "image.hdr.sharpness"});
	// Only the text "night" gives 1. Any other value, a missing key included, gives 0.
	case IMG_FUNCTION_COLORMODE: return set(read_text(key({"image.color.mode", nullptr})) == "night" ? 1 : 0, 0);
	case IMG_FUNCTION_IRLED: return level(0, {"image.irled", nullptr});
	case IMG_FUNCTION_IRLED2: return level(0, {"image.irled2", nullptr});
	case IMG_FUNCTION_IRLEDFAR: return level(0, {"image.irledfar", nullptr});
	case IMG_FUNCTION_IRLEDNEAR: return level(0, {"image.irlednear", nullptr});
	case IMG_FUNCTION_WHITE_LED: return level(0, {"image.white.led", nullptr});
	case IMG_FUNCTION_IRCUT: return level(0, {"image.ircut", nullptr});
	case IMG_FUNCTION_FLICKERLESS: return level(0, {"image.flickerless", nullptr});
	case IMG_FUNCTION_EV: return level(0, {"image.ev", nullptr});
	case IMG_FUNCTION_EXPOSUREMODE: return level(0, {"image.em", nullptr});
	// Three states share the first value: "off" gives (-1, 0), "auto" gives (0, 0) and a level
	// such as "3" gives (1, 3). A missing key falls into the last form as (1, 0).
	case IMG_FUNCTION_WDR: {
		second = read_text(key({"image.wdr", nullptr}));
		if (second == "off")
			return set(-1, 0);
		if (second == "auto")
			return set(0, 0);
		return set(1, to_int(second));
	}
	case IMG_FUNCTION_SHUTTER: {
		const int32_t min = to_int(read_text(key({"image.shutter.min", "image.long.shutter.min"})));
		second = read_text(key({"image.shutter.max", "image.long.shutter.max"}));
		return set(min, to_int(second));
	}
	case IMG_FUNCTION_AGC: return level(1, {"image.agc", "image.hdr.agc"});
	case IMG_FUNCTION_BLC: return level(2, {"image.blc", "image.hdr.blc"});
	case IMG_FUNCTION_AWB_MODE:
		// In automatic mode the second value is the IR-cut setting of the phase, not a
		// white-balance key. In manual mode the pair is (1, 0) and the gains are set by their own
		// two types.
		if (read_text(key({"image.awb.mode", nullptr})) == "auto")
			return level(0, {"image.ircut", nullptr});
		return set(1, 0);
	case IMG_FUNCTION_AWB_RGAIN:
	case IMG_FUNCTION_AWB_BGAIN:
		// In automatic mode the stored gains must not be pushed, so the -1 makes the sync skip
		// them.
		if (read_text(key({"image.awb.mode", nullptr})) == "auto")
			return -1;
		return level(1, {type == IMG_FUNCTION_AWB_RGAIN ? "image.awb.rgain" : "image.awb.bgain", nullptr});
	case IMG_FUNCTION_3DNR: return level(1, {"image.3dnr", nullptr});
	case IMG_FUNCTION_SENSEUP:
		second = read_text(key({"image.senseup", "image.hdr.senseup"}));
		// "off" becomes -1, which keeps it distinct from a stored 0 or a missing key.
		return set(1, second == "off" ? -1 : to_int(second));
	case IMG_FUNCTION_PIRIS_MODE: return level(0, {"image.piris", nullptr});
	case IMG_FUNCTION_PIRIS_MIN:
	case IMG_FUNCTION_PIRIS_MAX: {
		// HDR mode 1 ignores the stored range and sends zeros for both ends. Otherwise both types
		// send the whole range, minimum first.
		if (hdr)
			return set(0, 0);
		const int32_t min = to_int(read_text(key({"image.piris.min", nullptr})));
		second = read_text(key({"image.piris.max", nullptr}));
		return set(min, to_int(second));
	}
	case IMG_FUNCTION_DCIRIS: return level(0, {"image.dciris", nullptr});
	case IMG_FUNCTION_IRIS: return level(0, {"image.iris", nullptr});
	default: return -1; /* AWB_ONEPUSH, EIS and numbers outside 1..36 */
	}
}

void sync_to_img_quality(uint32_t type, const video_setting *old_setting, const video_setting *new_setting)
{
	// Anything other than 1 counts as night, so an undetermined phase reads the night keys.
	const int32_t is_day = daynight_is_day_mode() == 1;
	const int32_t hdr = avsetting_get_hdr_mode(0);
	const char *name = img_function_name(type);
	CAMD_LOG(CLOG_DEBUG, "img_function_type=%s\n", name);
	uint32_t p1 = 0;
	int32_t p2 = 0;
	std::string lparam2;
	const int32_t tv = new_setting ? new_setting->sensors[0].tv_system : -1;
	if (img_quality_read_function(type, is_day, hdr, tv, &p1, &p2, &lparam2) != 0)
		return;
	// The two branches differ only in what they log. The day/night switch is read for the log line
	// alone, straight from the client and not through a replaced key reader, and the set below is
	// the same for both.
	if (type == IMG_FUNCTION_WHITE_LED) {
		char dn[k_value_size + 1] = "";
		int32_t dn_switch = 0;
		if (nvram_client *c = g_client.load(); c && nvramc_get_data_by_key(c, "image.dn.switch", dn, sizeof dn,
										      nullptr, nullptr) == 0)
			dn_switch = static_cast<int32_t>(strtol(dn, nullptr, 10));
		CAMD_LOG(CLOG_INFO,
			 "Sync_Quality: @@@@@@@@@@@@@@@@@@ img_type=%s/%u, cgi_update:%d, trigger_status:%d, dn_switch:%d\n",
			 name, type, !old_setting && !new_setting, emtrigger_get_status(14, 0), dn_switch);
	} else {
		CAMD_LOG(CLOG_INFO, "daymode=%d img_type=%s nParam1:%d nParam2:%d (lParam2:%s)\n", is_day, name,
			 static_cast<int32_t>(p1), p2, lparam2.c_str());
	}
	// The result is dropped, so a type without a registered handler does not stop the rest of a
	// re-apply run.
	img_function_set(0, type, p1, p2, 1);
}

void img_quality_update_service_callback(const video_setting *old_setting, const video_setting *new_setting,
					 int32_t phase, void *)
{
	const bool day = daynight_is_day_mode() == 1;
	// A null new setting has to be refused here because the sensor count below is read from it.
	if (phase == 0 || !new_setting)
		return;
	const std::span<const uint32_t> order = day ? img_quality_day_order() : img_quality_night_order();
	for (int32_t sensor = 0; sensor < new_setting->sensor_count; sensor++)
		for (uint32_t type : order)
			sync_to_img_quality(type, old_setting, new_setting);
}

/* ================================ start / close ================================ */

int32_t img_quality_init(nvram_client *client)
{
	// Held for the whole start, so a close or a second start on another thread waits until the
	// registry is filled.
	std::lock_guard guard(g_init_lock);
	if (g_initialised)
		return 0;
	g_initialised = true;
	// Set before any handler is registered: a sync arriving in between would otherwise read every
	// key as missing and push zeros to the hardware.
	g_client = client;
	// The registry must be open before the first registration, and the light drivers are
	// initialised before their handlers become reachable.
	img_function_registry_init();
	irled_init();
	ircut_init();
	white_led_init();
	for (const img_quality_handler_row &row : img_quality_image_handlers())
		img_function_register(0, row.type, row.get, row.set);
	// An output the engine does not know gets no handler at all.
	for (const light_output_row &row : k_light_outputs)
		if (emdio_is_io_exist(row.io_type, row.io_index))
			img_function_register(0, row.type, row.get, row.set);
	return 0;
}

void img_quality_close()
{
	std::lock_guard guard(g_init_lock);
	// A close without a start, or a second close, leaves the drivers and the registry alone.
	if (!g_initialised)
		return;
	irled_close();
	ircut_close();
	white_led_close();
	img_function_registry_close();
	// From here on key reads return empty text unless a key reader is set. Clearing the flag next
	// allows a new start with another client.
	g_client = nullptr;
	g_initialised = false;
}

std::span<const img_quality_handler_row> img_quality_image_handlers() { return k_image_handlers; }
std::span<const uint32_t> img_quality_day_order() { return k_day_order; }
std::span<const uint32_t> img_quality_night_order() { return k_night_order; }

void img_quality_set_key_reader(img_quality_key_reader reader) { g_reader = reader; }

std::string img_quality_read_key(const char *key) { return key ? read_text(key) : std::string(); }

/* ================================ shutter list ================================ */

namespace {

/* Length of the valid UTF-8 sequence at s (at most `left` bytes), 0 when
 * the bytes there do not form one. */
size_t utf8_sequence(const unsigned char *s, size_t left)
{
	// Reads the first byte without checking, so `left` must be at least 1.
	const unsigned char c = s[0];
	size_t n;
	uint32_t cp;
	if (c < 0x80)
		return 1;
	// C0 and C1 are left out because they could only begin overlong forms, which is why the range
	// check at the end needs no two-byte case. For C3 A9, the lead leaves 3 and the loop makes it
	// 0xE9.
	if (c >= 0xC2 && c <= 0xDF) {
		n = 2;
		cp = c & 0x1F;
	} else if (c >= 0xE0 && c <= 0xEF) {
		n = 3;
		cp = c & 0x0F;
	} else if (c >= 0xF0 && c <= 0xF4) {
		n = 4;
		cp = c & 0x07;
	} else {
		// A stray continuation byte (80 to BF) or a lead that no valid sequence uses.
		return 0;
	}
	// Stops a sequence cut off by the end of the text from being read past its terminator.
	if (left < n)
		return 0;
	for (size_t i = 1; i < n; i++) {
		if ((s[i] & 0xC0) != 0x80)
			return 0;
		// Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
		cp = cp << 6 | (s[i] & 0x3F);
	}
	/* Overlong forms, surrogates and code points past U+10FFFF. */
	if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
		return 0;
	return n;
}

/* A label as the inside of a JSON string: quotes, backslashes and control
 * characters escaped, bytes that are not UTF-8 replaced by U+FFFD. */
void append_json_text(std::string &out, const char *text)
{
	// Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass the
	// control-character test below.
	const auto *s = reinterpret_cast<const unsigned char *>(text);
	size_t left = strlen(text);
	while (left > 0) {
		const unsigned char c = *s;
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c < 0x20 || c == 0x7F) {
			char esc[8];
			snprintf(esc, sizeof esc, "\\u%04x", c);
			out += esc;
		} else if (const size_t n = utf8_sequence(s, left); n > 0) {
			out.append(reinterpret_cast<const char *>(s), n);
			s += n;
			left -= n;
			// The whole sequence has been consumed, so the single-byte step at the bottom must be
			// skipped.
			continue;
		} else {
			// Only one byte is consumed per replacement, so a sequence cut after E2 82 gives two
			// of them, and reading resumes at the next byte.
			out += "\\ufffd";
		}
		s++;
		left--;
	}
}

} // namespace

std::string img_quality_build_shutter_list(const char *path, int32_t tv_system)
{
	std::string out = "{\r\n  \"list\":\r\n\t[\r\n";
	// For any TV system other than 0 or 1 the file is not opened and the list stays null, which
	// leaves an empty but complete JSON array.
	shutter_mode_entry *list =
		tv_system == 0 || tv_system == 1 ? amvideo_load_shutter_range_info(path, tv_system == 0, 1) : nullptr;
	char numbers[256];
	for (const shutter_mode_entry *e = list; e; e = e->next) {
		// The comma goes before every entry but the first, so none trails after the last one.
		if (e != list)
			out += ",\r\n";
		out += "\t\t{\r\n\t\t \"describe\" : \"";
		// The label goes straight into the string because its length is open. The buffer holds
		// only the fixed text, the mode name and four numbers.
		append_json_text(out, e->describe);
		snprintf(numbers, sizeof numbers,
			 "\",\r\n \t   \"mode\" : \"%s\",\r\n\t\t \"long_shutter_max\" : %d,\r\n \t   \"long_shutter_min\" : "
			 "%d,\r\n\t\t \"short_shutter_max\" : %d,\r\n\t\t\"short_shutter_min\" : %d\r\n\t\t}",
			 amvideo_get_shutter_mode_name(e->mode), e->long_shutter_max, e->long_shutter_min,
			 e->short_shutter_max, e->short_shutter_min);
		out += numbers;
	}
	// The list is owned here and can be freed now, since its labels have been copied into the
	// output. It may be null at this point.
	amvideo_free_shutter_range_info(list);
	out += "\r\n    ]\r\n}\r\n";
	return out;
}

std::string img_quality_get_shutter_list()
{
	video_setting setting{};
	// The first sensor decides. If the setting cannot be read, -1 leads to the empty list.
	const int32_t tv = avsetting_get_video_setting(&setting) == 0 ? setting.sensors[0].tv_system : -1;
	return img_quality_build_shutter_list(IMG_QUALITY_SHUTTER_FILE, tv);
}
