/*
 * cgi_ptz_preset.cpp - presets, automodes, home, self-return, the weekly
 * schedule, the camera page's zoom speed, click-to-centre and the raw
 * serial write.
 *
 * Sections: helpers; presets and automodes; schedule; camera and centre;
 * the control row; handlers.
 */
#include "cgi_tavik/cgi_ptz_preset.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_log.h"
#include "common_functions/uart_functions.h"
#include "component/image/hal_osd.h"
#include "component/media/protocol_http.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_schedule_mode.h"

/* ================================ helpers ================================ */

namespace {

// On failure *out keeps its old value, so callers can set a default first and ignore the result:
// an absent automode_mode stays 0, an absent returnmode_mode stays 1.
bool integer(const char *text, int32_t *out) { return ptz_cgi_integer(text, out); }

int32_t store_int(const char *key)
{
	// A missing key, a failed read and a text that is no number all read as 0, so a caller cannot
	// tell them from a stored 0.
	char value[32] = "";
	int32_t v = 0;
	return cgih_store_get(key, value, sizeof value) == 0 && integer(value, &v) ? v : 0;
}

void store_set(const char *key, const std::string &value)
{
	// A failed write is only logged; the caller is not told and carries on.
	if (cgih_store_set(key, value.c_str()) != 0)
		CAMD_LOG(CLOG_ERROR, "[%s] [%s] [%d], nvramc_set_data_by_key failed, %s=%s\n", __FILE__, __func__,
			 __LINE__, key, value.c_str());
}

/* The parameter, echoed when present. */
const char *echoed(parser_data *request, const char *name, char *output, int32_t size)
{
	const char *value = cgih_get_param(request, name);
	// The echo comes before any check, so a value that is refused later still appears in the
	// output.
	if (value)
		cgih_append_line(output, size, name, value);
	return value;
}

bool no_output(char *output, int32_t size)
{
	if (output && size > 0)
		return false;
	CAMD_LOG(CLOG_ERROR, "[%s] [%s] [%d], failed! parser_data or pout_buf or buf_len is 0.\n", __FILE__,
		 __func__, __LINE__);
	return true;
}

void status_line(const char *text)
{
	// The refresh call carries no text, so the new one has to be in the store before it.
	store_set("preset.name", text);
	hal_osd_refresh_osd_item(4, 1);
}

/* ================================ presets and automodes ================================ */

/* "set_preset" with its dwell, speed and title: 0, or -1 for a title too
 * long to store whole or a preset the centre refuses (number or dwell out
 * of its range). A request without a speed stores nothing and is no error. */
int32_t set_preset(parser_data *request, char *output, int32_t size, bool titled)
{
	const char *value = echoed(request, "set_preset", output, size);
	int32_t n = 0, dwell = 0, speed = 0;
	if (!value || !integer(value, &n))
		return 0;
	const char *title = titled ? cgih_get_param(request, "set_title") : nullptr;
	/* A title is stored whole or refused, never cut. */
	if (title && strlen(title) > 31)
		return -1;
	const char *d = cgih_get_param(request, "set_dwell");
	if (d && !integer(d, &dwell))
		return 0;
	// A missing speed ends here too, because integer() refuses a null text. Dropping numbers below
	// 1 keeps n - 1 from becoming a negative index.
	if (!integer(cgih_get_param(request, "set_speed"), &speed) || n <= 0 || dwell < 0 || speed <= 0)
		return 0;
	// The number is padded to three places, so 7 gives "PRESET POINT" with three spaces before the
	// 7. Even a ten-digit number makes only 23 characters, which fits.
	char fallback[32];
	snprintf(fallback, sizeof fallback, "PRESET POINT %3d", n);
	const char *stored_title = titled ? (title ? title : fallback) : "";
	// Requests count presets from 1, the centre from 0: set_preset=5 is stored at index 4.
	return ptzfc_set_preset_by_cur_pos(0, n - 1, dwell, speed, stored_title) == 0 ? 0 : -1;
}

/* "goto_preset" and "ai_goto_preset": 0, or -1 when the centre refused
 * one (a preset never stored, a number out of range, a value no number). */
int32_t goto_presets(parser_data *request, char *output, int32_t size)
{
	int32_t n, result = 0;
	if (const char *v = echoed(request, "goto_preset", output, size)) {
		if (!integer(v, &n))
			return -1;
		// A goto asked by the user first pauses the automode and puts back the last focus setting,
		// then moves. The AI goto below does neither, sets the flag to 1 and passes 0 as the last
		// argument.
		ptzfc_pause_automode();
		ptzfc_restore_last_focus_setting();
		ptzfc_ai_goto_flag = 0;
		if (ptzfc_goto_preset_by_index(0, n - 1, 1) != 0)
			result = -1;
	}
	// A refused goto_preset move does not keep this key from running; only a value that is no
	// number returns early.
	if (const char *v = echoed(request, "ai_goto_preset", output, size)) {
		if (!integer(v, &n))
			return -1;
		ptzfc_ai_goto_flag = 1;
		if (ptzfc_goto_preset_by_index(0, n - 1, 0) != 0)
			result = -1;
	}
	return result;
}

void keyboard_port(parser_data *request, char *output, int32_t size)
{
	struct row {
		const char *name, *key;
		int32_t (*apply)(int32_t);
	};
	// Each row ties a parameter to its store key and its live setter, so the loop below updates
	// both together. Another setting of this kind needs only a new row.
	static const row rows[] = {{"camid", "PTZ_CAM_ID", ptzfc_set_camera_id},
				   {"rs485_protocol", "RS485_PROTOCOL", ptzfc_set_rs485_protocol},
				   {"ptz_baud", "PTZ_BAUD", ptzfc_set_ext485_baud}};
	int32_t v;
	for (const row &r : rows)
		if (integer(echoed(request, r.name, output, size), &v)) {
			store_set(r.key, std::to_string(v));
			r.apply(v);
		}
}

/* The lens settings of AI tracking, and back to the user's. */
void tracking_lens(bool on)
{
	if (on) {
		char module[64] = "";
		cgih_store_get("PTZF_ZOOM_MODULE", module, sizeof module);
		ptzfc_set_focus_mode(3);
		ptzfc_set_focus_sensitivity(2);
		ptzfc_set_auto_focus_search(0);
		// A missing module name leaves the text empty, which does not match and so takes 2.
		ptzfc_set_focus_near_limit(strstr(module, "Tavik_Molvex_25X") ? 3 : 2);
		ptzfc_set_pt_move_focus_mode(0);
		return;
	}
	printf("============= Restore last user setting value ================\n");
	ptzfc_set_focus_mode(store_int("LAST.FOCUS"));
	ptzfc_set_focus_sensitivity(store_int("LAST.AFSEN"));
	ptzfc_set_auto_focus_search(store_int("LAST.AutoFocusSearch"));
	// The stored limit is one below the setter's argument: a stored 1 is applied as 2.
	ptzfc_set_focus_near_limit(store_int("LAST.NEARLIMIT") + 1);
	ptzfc_set_pt_move_focus_mode(store_int("LAST.PTMOVEFOCUSMODE"));
}

void autopan(int32_t v)
{
	if (v == 1 && ptzfc_automode_status() == 1)
		ptzfc_pause_automode();
	store_set("AUTO_MODE_STATUS", std::to_string(v));
	const int32_t mode = store_int("AUTO_MODE");
	// AI tracking needs both mode 50 and a nonzero ai.plugin; mode 50 without the plug-in goes to
	// the centre like the other modes.
	const bool ai = mode == 50 && store_int("ai.plugin") != 0;
	if (!ai) {
		ptzfc_set_automode_type(0, mode, v);
		return;
	}
	// Starting AI tracking makes no ptzfc_set_automode_type call: the status stored above, the
	// label and the lens settings are all that change here.
	if (v == 1) {
		status_line("AI AUTO TRACKING");
		tracking_lens(true);
		return;
	}
	// Here v is 0, as automodes() passes only 0 or 1. The centre is stopped and the status
	// committed before the user's own lens settings return.
	status_line("");
	ptzfc_set_automode_type(0, mode, 0);
	store_set("AUTO_MODE_STATUS", "0");
	cgih_store_commit();
	tracking_lens(false);
}

void automodes(parser_data *request, char *output, int32_t size)
{
	int32_t flag, mode = 0;
	integer(cgih_get_param(request, "automode_mode"), &mode);
	if (integer(echoed(request, "automode_flag", output, size), &flag)) {
		// Flag 0 stops the centre and clears both stored keys. Flag 1 only stores the mode;
		// nothing moves until autopan reads it back. So automode_flag=1, automode_mode=3 and
		// autopan=1 in one request store 3 and then start type 3, which is why autopan is handled
		// last.
		if (flag == 0) {
			store_set("AUTO_MODE_STATUS", "0");
			ptzfc_set_automode_type(0, 0, 0);
			store_set("AUTO_MODE", "0");
		} else if (flag == 1 && mode <= 50) {
			store_set("AUTO_MODE", std::to_string(mode));
		}
	}
	int32_t v;
	if (integer(echoed(request, "autopan", output, size), &v) && (v == 0 || v == 1))
		autopan(v);
}

void home_and_return(parser_data *request, char *output, int32_t size)
{
	int32_t flag, v;
	if (integer(echoed(request, "home_flag", output, size), &flag) && (flag == 0 || flag == 1)) {
		// The preset number becomes an index: home_preset=5 gives 4. An absent or non-numeric one
		// gives -2, a value distinct from the -1 that home_preset=0 gives.
		const int32_t preset = integer(cgih_get_param(request, "home_preset"), &v) ? v - 1 : -2;
		ptzfc_set_home_position(flag, preset);
	}
	if (integer(echoed(request, "returntime_flag", output, size), &flag)) {
		int32_t minutes = -1, seconds = -1;
		if (!integer(cgih_get_param(request, "returntime_min"), &minutes))
			minutes = -1;
		if (!integer(cgih_get_param(request, "returntime_sec"), &seconds))
			seconds = -1;
		// The centre takes one time in seconds: 2 minutes and 30 seconds are passed as 150.
		ptzfc_set_self_return_wait_time(flag, 60 * minutes + seconds);
	}
	if (integer(echoed(request, "returnmode_flag", output, size), &flag) && (flag == 0 || flag == 1)) {
		/* Without a mode the first one (0) is asked. */
		int32_t mode = 1;
		integer(cgih_get_param(request, "returnmode_mode"), &mode);
		ptzfc_set_self_return_mode(flag, mode - 1);
	}
}

/* 0, or -1 when the centre refused the preset number. */
int32_t removals(parser_data *request, char *output, int32_t size)
{
	int32_t n, result = 0;
	// The n > 0 test matters: index -1 means every preset to the centre, so rem_preset=0 would
	// otherwise clear them all.
	if (integer(echoed(request, "rem_preset", output, size), &n) && n > 0 && ptzfc_clear_preset(0, n - 1) != 0)
		result = -1;
	// The value is only a switch here; a positive number clears all presets, whatever its size.
	if (integer(echoed(request, "rem_allpreset", output, size), &n) && n > 0 && ptzfc_clear_preset(0, -1) != 0)
		result = -1;
	return result;
}

/* ================================ schedule ================================ */

const char k_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!\"#$()*,-.:<=>[]~@";
// A character's place in the alphabet plus one is the hour's value, from 1 to 80. The order is
// therefore part of the stored format, and moving a character would change the meaning of saved
// tables.
static_assert(sizeof k_alphabet - 1 == 80);

void schedule_value(parser_data *request, char *output, int32_t size)
{
	const char *value = echoed(request, "value", output, size);
	if (!value)
		return;
	// Only a whole week is accepted, one character for each hour. Another length stores nothing
	// and leaves the caller's result as it was.
	if (strlen(value) != PTZ_SCHEDULE_HOURS) {
		printf("[%s %s %d] schedule set value fail\n", __FILE__, __func__, __LINE__);
		return;
	}
	store_set("PTZ_SCHEDULE_TABLE", value);
	// The reload takes no table as argument, so it has to follow the store.
	ptzfc_reload_schedule_table();
}

} // namespace

bool ptz_cgi_integer(const char *text, int32_t *out)
{
	if (!text || !*text)
		return false;
	char *end = nullptr;
	// strtol sets errno on overflow but does not clear it, so a value left by an earlier call
	// would make a good number fail.
	errno = 0;
	const long v = strtol(text, &end, 10);
	// The end test refuses a tail, as in 12a, and errno catches overflow of long. The range test
	// is needed where long has 64 bits, since 2147483648 then converts without an error.
	if (*end || errno || v < INT32_MIN || v > INT32_MAX)
		return false;
	*out = static_cast<int32_t>(v);
	return true;
}

std::string ptz_schedule_xml(const std::string &stored)
{
	const std::string table = stored.size() == PTZ_SCHEDULE_HOURS ? stored : std::string(PTZ_SCHEDULE_HOURS, '0');
	std::string body = "<schedule>\n";
	// Declared outside both loops so that an unknown character can take the value of the hour
	// before, even across midnight; for the very first hour that value is 1.
	int32_t value = 1;
	for (int32_t d = 1; d <= 7; d++) {
		body += "\t<day" + std::to_string(d) + ">\n";
		for (int32_t h = 1; h <= 24; h++) {
			// Day 2, hour 1 reads index 24. A zero character must not reach strchr, which would
			// find the alphabet's terminator and give 81. As an example, A stands at place 10 and
			// gives 11.
			const char c = table[static_cast<size_t>((d - 1) * 24 + h - 1)];
			/* A character outside the alphabet keeps the hour before's. */
			if (const char *at = c ? strchr(k_alphabet, c) : nullptr)
				value = static_cast<int32_t>(at - k_alphabet) + 1;
			const std::string hr = std::to_string(h);
			body += "\t\t<hr" + hr + ">" + std::to_string(value) + "</hr" + hr + ">\n";
		}
		body += "\t</day" + std::to_string(d) + ">\n";
	}
	return body + "\t</schedule>\n";
}

/* ================================ camera and centre ================================ */

int32_t ptzpreset_set_ptz_preset(connection_data *, parser_data *request, const char *, const char *, int32_t,
				 char *output, int32_t size)
{
	if (no_output(output, size))
		return -1;
	// A refused preset ends the request before anything else is applied. Later refusals are only
	// remembered in result, so the remaining keys still take effect although the answer is -1.
	if (set_preset(request, output, size, true) != 0)
		return -1;
	int32_t result = goto_presets(request, output, size);
	keyboard_port(request, output, size);
	automodes(request, output, size);
	home_and_return(request, output, size);
	if (removals(request, output, size) != 0)
		result = -1;
	schedule_value(request, output, size);
	return result;
}

int32_t camera_set_ptz_camera(connection_data *, parser_data *request, const char *, const char *, int32_t,
			      char *output, int32_t size)
{
	if (no_output(output, size))
		return -1;
	int32_t v;
	// The echo shows the number as sent while the store gets it limited to 1..4: zoom_speed=9 is
	// echoed as 9 and stored as 4.
	if (integer(echoed(request, "zoom_speed", output, size), &v))
		store_set("zoom_speed", std::to_string(v < 1 ? 1 : v > 4 ? 4 : v));
	return 0;
}

int32_t clickoncenter_set_ptz_center(connection_data *, parser_data *request, const char *, const char *, int32_t,
				     char *output, int32_t size)
{
	if (no_output(output, size))
		return -1;
	int32_t stream, x, y, speed = 120;
	const char *s = echoed(request, "stream", output, size), *sx = echoed(request, "startx", output, size);
	const char *sy = echoed(request, "starty", output, size), *sp = echoed(request, "speed", output, size);
	// A missing, non-numeric or out-of-range speed falls back to 120 and does not fail the
	// request.
	if (!integer(sp, &speed) || speed < 1 || speed > 255)
		speed = 120;
	// Missing or non-numeric coordinates are ignored with 0, whereas numbers outside the picture
	// are refused below with -1.
	if (!integer(s, &stream) || !integer(sx, &x) || !integer(sy, &y))
		return 0;
	/* The point is a percentage of the picture; outside it the head would
	 * turn away from what the viewer clicked. */
	if (x < 0 || x > 100 || y < 0 || y > 100)
		return -1;
	// With ai.plugin at 1 a click moves the head even while an automode is active, and the label
	// is then set again from the automode status. Otherwise an active automode makes the click a
	// no-op that returns 0.
	if (store_int("ai.plugin") == 1) {
		const int32_t r = ptzfc_center_on_point(0, x, y, speed);
		status_line(ptzfc_automode_status() == 1 ? "AI AUTO TRACKING" : "");
		return r == 0 ? 0 : -1;
	}
	if (ptzfc_automode_status() != 0)
		return 0;
	return ptzfc_center_on_point(0, x, y, speed) == 0 ? 0 : -1;
}

/* ================================ the control row ================================ */

namespace {

/* The last raw command sent (a repeat is dropped). */
std::mutex g_write_mutex;
// Guarded by g_write_mutex. Only the latest text is kept, so A, B, A sends three commands, while
// A, A sends one.
std::string control_last_write_cmd;

// Commands that may be sent twice in a row. raw_write() compares them without regard to case and
// forgets the last command when one matches.
const char *const k_repeatable[] = {"E10051000051", "E10052000052", "E10064000064",
				    "E10068000068", "E120E2200022", "E120E2210023"};

/* Reads an answer after a write: until more than limit bytes, a quiet
 * second, an 0xFF chunk or 3 s. */
int32_t read_answer(uart_handle *port, uint8_t *answer, int32_t limit)
{
	int32_t got = 0;
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
	while (got <= limit && std::chrono::steady_clock::now() < end) {
		uint8_t chunk[32];
		const int32_t n = uart_read_data(port, chunk, sizeof chunk, 1);
		if (n <= 0)
			break;
		// The answer buffer holds 32 bytes. With 20 already read and a chunk of 32, only 12 are
		// kept, and keep < n then ends the loop.
		const int32_t keep = std::min<int32_t>(n, 32 - got);
		memcpy(answer + got, chunk, static_cast<size_t>(keep));
		got += keep;
		if (chunk[0] == 0xFF || keep < n)
			break;
	}
	return got;
}

int32_t serial_exchange(const char *device, int32_t baud, const uint8_t *bytes, int32_t n, int32_t limit,
			uint8_t *answer)
{
	uart_handle *port = uart_open(device, baud, 0, 8, 0, 0);
	if (!port)
		return 0;
	int32_t got = 0;
	// A limit of 0 means write only. A result of 0 can also come from a port that did not open, a
	// failed write or silence.
	if (uart_write_data(port, bytes, n) == 0 && limit > 0)
		got = read_answer(port, answer, limit);
	uart_close(port);
	return got;
}

// Returns 1 after handing the command on and appending the answer, 0 for a dropped repeat and -1
// for a text that is not whole hex pairs. An exchange without an answer is still 1, reported with
// size=0.
int32_t raw_write(const char *text, char *output, int32_t size)
{
	uint8_t bytes[64];
	int32_t n = 0;
	if (!ptz_write_bytes(text, bytes, &n))
		return -1;
	n = std::min<int32_t>(n, 30); /* the ports take 30 bytes a command */
	{
		// The lock covers only the comparison and the update, so a request does not hold it while
		// waiting up to 3 s for a serial answer.
		std::lock_guard<std::mutex> lock(g_write_mutex);
		for (const char *r : k_repeatable)
			if (strcasecmp(text, r) == 0)
				control_last_write_cmd.clear();
		// This comparison is exact, so the same bytes written in another letter case count as a
		// new command.
		if (control_last_write_cmd == text)
			return 0;
		control_last_write_cmd = text;
	}
	uint8_t answer[32];
	int32_t got = 0;
	// The first byte chooses the way out: 0xE0 goes to the keyboard command code, 0x80 to 0x8F to
	// ttyS4, and the rest to ttyS1 or ttyS2 by model.
	if (bytes[0] == 0xE0) {
		ptzfc_execute_keyboard_command_data(3, bytes, n, 0, 0);
	} else if (bytes[0] >= 0x80 && bytes[0] <= 0x8F) {
		// An answer is awaited only if the second byte is 9; others in this range are written
		// without reading. The n > 1 test keeps a one-byte command from reading an unset bytes[1].
		got = serial_exchange("/dev/ttyS4", 115200, bytes, n, n > 1 && bytes[1] == 9 ? 30 : 0, answer);
	} else {
		const int32_t model = store_int("MODEL_TYPE");
		got = serial_exchange(model == 291 || model == 292 ? "/dev/ttyS2" : "/dev/ttyS1", 19200, bytes, n, 6,
				      answer);
	}
	// The length is measured again before each append because snprintf returns the length it
	// wanted, not what fitted. This way size - used cannot drop below 1 once the output is full.
	size_t used = strlen(output);
	snprintf(output + used, static_cast<size_t>(size) - used, "<br>Receive: size=%d, data=", got);
	for (int32_t i = 0; i < got; i++) {
		used = strlen(output);
		snprintf(output + used, static_cast<size_t>(size) - used, "%02X ", answer[i]);
	}
	return 1;
}

} // namespace

bool ptz_write_bytes(const char *text, uint8_t *bytes, int32_t *count)
{
	const size_t length = text ? strlen(text) : 0;
	// The longest even length below this bound is 126, which makes 63 bytes and fits the caller's
	// 64.
	if (length == 0 || length % 2 || length > 127)
		return false;
	for (size_t i = 0; i < length; i += 2) {
		char pair[3] = {text[i], text[i + 1], 0};
		// Both digits are checked first because strtoul alone would also take a space or a sign,
		// as in "+5". The casts keep negative char values out of isxdigit.
		if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
			return false;
		bytes[i / 2] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
	}
	*count = static_cast<int32_t>(length / 2);
	return true;
}

int32_t control_asks_ptz_write(parser_data *request) { return cgih_get_param(request, "write") ? 1 : 0; }

int32_t control_set_ptz_preset(connection_data *, parser_data *request, const char *, const char *, int32_t,
			       char *output, int32_t size)
{
	if (no_output(output, size))
		return -1;
	// Without titles a set_title parameter is ignored and the preset is stored with an empty
	// title.
	int32_t result = set_preset(request, output, size, false);
	int32_t n;
	// Unlike goto_presets(), this move neither pauses an automode nor restores the focus setting.
	if (const char *v = echoed(request, "goto_preset", output, size))
		if (!integer(v, &n) || ptzfc_goto_preset_by_index(0, n - 1, 1) != 0)
			result = -1;
	const char *text = echoed(request, "write", output, size);
	// A failed preset step keeps the raw command from being sent, although its text has already
	// been echoed.
	if (result != 0)
		return result;
	return text ? raw_write(text, output, size) : 0;
}

/* ================================ handlers ================================ */

namespace {

// The table is passed without a length; the empty last entry marks its end and must stay.
const cgih_setter_entry ptzpreset_setter_table[] = {
	{.enabled = 1, .setter = ptzpreset_set_ptz_preset, .max_level = CGIH_LEVEL_OPERATOR},
	{},
};

const cgih_setter_entry clickoncenter_setter_table[] = {
	{.enabled = 1, .setter = clickoncenter_set_ptz_center, .max_level = CGIH_LEVEL_OPERATOR},
	{},
};

} // namespace

int32_t cgih_ptzpreset(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		       int32_t keep_alive, int32_t level)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "[%s] [%s] [%d], cgih_ptzpreset failed! connection_data is NULL!\n", __FILE__,
			 __func__, __LINE__);
		return -1;
	}
	return cgih_run_setter_table(ptzpreset_setter_table, connection, request, client_ip, path, keep_alive, level);
}

int32_t cgih_clickoncenter(connection_data *connection, parser_data *request, const char *client_ip,
			   const char *path, int32_t keep_alive, int32_t level)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "[%s] [%s] [%d], cgih_clickoncenter failed! connection_data is NULL!\n", __FILE__,
			 __func__, __LINE__);
		return -1;
	}
	return cgih_run_setter_table(clickoncenter_setter_table, connection, request, client_ip, path, keep_alive,
				     level);
}

int32_t cgih_getptzschedule(connection_data *connection, parser_data *, const char *, const char *,
			    int32_t keep_alive, int32_t)
{
	if (!connection)
		return -1;
	// The spare bytes leave room for the terminator and for a text somewhat too long, which then
	// shows up as a wrong length.
	char stored[PTZ_SCHEDULE_HOURS + 8] = "";
	if (cgih_store_get("PTZ_SCHEDULE_TABLE", stored, sizeof stored) != 0 || strlen(stored) != PTZ_SCHEDULE_HOURS) {
		/* A missing or damaged table is replaced by the empty one. */
		cgih_store_set("PTZ_SCHEDULE_TABLE", std::string(PTZ_SCHEDULE_HOURS, '0').c_str());
		cgih_store_commit();
		ptzfc_reload_schedule_table();
	}
	// After a repair, stored may still hold the damaged text, but its wrong length makes
	// ptz_schedule_xml() use zeros, matching the table just saved.
	const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + ptz_schedule_xml(stored);
	char header[1024];
	const int32_t h = http_make_response_header(header, sizeof header, 200, keep_alive, HTTP_CONTENT_XML, nullptr,
						    0, nullptr, nullptr);
	// The body follows only a header that was built and sent completely.
	if (h > 0 && http_send(connection, header, h) == 0)
		http_send(connection, body.data(), static_cast<int32_t>(body.size()));
	return -1;
}
