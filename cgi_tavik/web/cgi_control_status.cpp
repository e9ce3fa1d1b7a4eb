/*
 * cgi_control_status.cpp - the control CGIs' handlers, status queries and
 * setter tables (see the header).
 */
#include "cgi_tavik/web/cgi_control_status.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "analysis/analysis_motion.h"
#include "cgi_tavik/web/cgi_ptz_control.h"
#include "cgi_tavik/cgi_ptz_preset.h"
#include "cgi_tavik/cgi_tavik.h"
#include "cgi_tavik/md_block.h"
#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "component/events/eventm_digital_io.h"
#include "component/media/protocol_http.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/events/timer.h"
#include "component/video_setting_store.h"
#include "platform/platform.h"

namespace {

/* ================================ status ================================ */

enum : int32_t {
	T_DIGITAL_IN = 1, T_VIRTUAL_IN = 2, T_COUNTER = 3, T_IR_RECEIVER = 6, T_META = 7, T_TIMER = 8,
	T_LIGHT = 9, T_SD_REC = 10, T_SD_MOUNT = 11, T_SMB_REC = 12, T_SMB_MOUNT = 13, T_DN_MANUAL = 14,
	T_DAY = 15, T_AF_BUTTON = 17,
};

/* Appends within the buffer, cutting at its end. */
struct status_text {
	// used counts the characters written without the terminator and stays at or below size - 1, so
	// text + used is a valid place to continue. size is the whole buffer and must be positive.
	char *text;
	int32_t size;
	int32_t used = 0;

	void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
	{
		if (used >= size - 1)
			return;
		va_list ap;
		va_start(ap, format);
		const int n = vsnprintf(text + used, static_cast<size_t>(size - used), format, ap);
		va_end(ap);
		// vsnprintf returns the length it wanted, not what fitted. With size 10 and used 6, an
		// 8-character line gives min(9, 14) = 9, and later calls return at once because the buffer
		// is full.
		used = n < 0 ? used : std::min(size - 1, used + n);
	}
};

trigger_status_info latest(int32_t type, int32_t index)
{
	trigger_status_info info{};
	// Set before the query, so a trigger for which the call fills nothing in reads as
	// TRIGGER_STATUS_NONE with empty text.
	info.status = info.value = TRIGGER_STATUS_NONE;
	emtrigger_get_status_info(type, index, &info, 1, 0, nullptr);
	return info;
}

void inputs_block(status_text &t)
{
	// An input in working mode 1 shows its on/off status; in any other mode the line carries the
	// trigger's value instead.
	const int32_t inputs = control_store_int("FEATURE_MAX_DIGITAL_INPUT");
	for (int32_t i = 0; i < inputs; i++)
		t.add("alarm_input%d=%d\r\n", i,
		      emdio_get_working_mode(EMDIO_INPUT, T_DIGITAL_IN, i) == 1 ? emtrigger_get_status(T_DIGITAL_IN, i)
										: emtrigger_get_value(T_DIGITAL_IN, i));
	for (int32_t i = 0, n = control_store_int("FEATURE_MAX_VIRTUAL_INPUT"); i < n; i++)
		t.add("virtual_input%d=%d\r\n", i, emtrigger_get_status(T_VIRTUAL_IN, i));
	for (int32_t i = 0, n = control_store_int("FEATURE_MAX_VIRTUAL_COUNTER"); i < n; i++)
		t.add("virtual_counter%d=%d\r\n", i, emtrigger_get_value(T_COUNTER, i));
	// The text belongs to the temporary that latest() returns, which lives until the add() call is
	// finished. Keeping the pointer for later use would leave it dangling.
	for (int32_t i = 0, n = control_store_int("FEATURE_MAX_META"); i < n; i++)
		t.add("meta%d=%s\r\n", i, latest(T_META, i).text);
	const int32_t timers = control_store_int("FEATURE_MAX_TIMER");
	if (timers > 0) {
		timer_status list[16] = {};
		// The list holds 16 entries, so a larger feature count shows the first 16 timers and no
		// more.
		const int32_t count = std::min(timers, 16);
		timer_get_status_list(list, count);
		// Read once for the whole list, so all countdowns are measured from the same moment. The
		// deadlines are compared with this monotonic clock, and a change of the wall clock does
		// not move them.
		const int64_t now = plat_mono_us();
		for (int32_t i = 0; i < count; i++) {
			t.add("timer%d=%d\r\n", i, emtrigger_get_status(T_TIMER, i));
			long long left = 0;
			// Microseconds are cut down to whole milliseconds: 2500900 left shows as 2500. An idle
			// timer, a passed deadline or less than 1000 microseconds left shows as 0.
			if (list[i].duration > 0 && list[i].deadline > 0 && list[i].deadline - now >= 1000)
				left = (list[i].deadline - now) / 1000;
			t.add("timer.countdown%d=%lld\r\n", i, left);
		}
	}
	static constexpr struct {
		int32_t type;
		const char *format;
	} k_states[] = {
		{T_DAY, "day.mode=%u\r\n"},	     {T_LIGHT, "light.sensor=%u\r\n"},
		{T_AF_BUTTON, "auto.focus.button=%u\r\n"}, {T_DN_MANUAL, "daynight.manual=%u\r\n"},
		{T_SD_REC, "sd.recording=%u\r\n"},	     {T_SD_MOUNT, "sd.mount=%u\r\n"},
		{T_SMB_REC, "smaba.recording=%u\r\n"},    {T_SMB_MOUNT, "smaba.mount=%u\r\n"},
	};
	for (const auto &s : k_states) {
		// A trigger the camera lacks gets no line at all, so clients must not count on each key
		// being present.
		if (!emtrigger_is_exist(s.type, 0))
			continue;
		const trigger_status_info info = latest(s.type, 0);
		// The light sensor shows its measured value unless its trigger is of the on/off kind; the
		// other rows show the status. The formats print unsigned, so a status of -1 would appear
		// as 4294967295.
		const int32_t v = s.type == T_LIGHT && info.kind != TRIGGER_KIND_ONOFF ? info.value : info.status;
		t.add(s.format, static_cast<unsigned>(v));
	}
}

void ir_line(status_text &t)
{
	if (emtrigger_is_exist(T_IR_RECEIVER, 0))
		t.add("ir.receiver=%u\r\n", static_cast<unsigned>(emtrigger_get_value(T_IR_RECEIVER, 0)));
}

void outputs_block(status_text &t)
{
	// 200 is the same output type that drive_output() in cgi_control_io.cpp writes to.
	for (int32_t i = 0, n = control_store_int("FEATURE_MAX_DIGITAL_OUTPUT"); i < n; i++)
		t.add("alarm_output%d=%d\r\n", i, emdio_get_io_status(EMDIO_OUTPUT, 200, i));
}

void ptz_block(status_text &t)
{
	int32_t pan = 0, tilt = 0, zoom = 0, focus = 0, ratio = 0;
	ptzfc_get_ptzf_position(0, &pan, &tilt, &zoom, &focus, &ratio, 0);
	const int32_t auto_status = ptzfc_automode_status();
	// Mirror and flip are fixed text here, not read from the settings.
	t.add("image.mirror=0\r\nimage.flip=0\r\n");
	t.add("ptz.athomepos=%d\r\n", ptzfc_is_at_home_position());
	t.add("ptz.inpreset=%d\r\n", ptzfc_get_current_preset_number());
	t.add("ptz.inautopan=%d\r\n", auto_status);
	t.add("ptz.isautotracking=%d\r\n", control_store_int("AUTO_MODE") == 50 && auto_status == 1 ? 1 : 0);
	// Shown counting from 1, which leaves 0 free for no home preset: HOME_POSITION 0 appears as 1
	// when HOME_STATUS is 1, and as 0 otherwise.
	t.add("ptz.homepreset=%d\r\n",
	      control_store_int("HOME_STATUS") == 1 ? control_store_int("HOME_POSITION") + 1 : 0);
}

void vinfps_line(status_text &t)
{
	const int32_t fps = avsetting_get_vin_fps();
	// With sensor0.ntsc at 0 or absent, the rate is mapped to its 50 Hz counterpart: 60 becomes 50
	// and 30 becomes 25. Otherwise the rate is shown as it is.
	t.add("vin.fps=%d\r\n", control_store_int("sensor0.ntsc") != 0 ? fps : fps == 60 ? 50 : 25);
}

/* ================================ tables ================================ */

const cgih_setter_entry k_motion_table[] = {
	{.enabled = 1, .setter = control_set_alarm_motion_compatible, .max_level = CGIH_LEVEL_OPERATOR},
	{},
};

// The table is handed on as a bare pointer without a count, so the empty row has to stay last.
const cgih_setter_entry k_camera_table[] = {
	{.enabled = 1, .setter = camera_set_ptz_camera, .max_level = CGIH_LEVEL_OPERATOR},
	{},
};

/* Whether the request carries any of the names. */
int32_t asks(parser_data *request, std::initializer_list<const char *> names)
{
	// Presence is enough: the value is not looked at, so a request with a bad value still counts
	// as asking.
	for (const char *name : names)
		if (cgih_get_param(request, name))
			return 1;
	return 0;
}

int32_t asks_alarm_network(parser_data *request) { return asks(request, {"alarm.network"}); }
int32_t asks_motion_state(parser_data *request) { return asks(request, {"motion.enable"}); }
// Names the current and the older parameters of the sound alarm. A row added to k_audio_rows needs
// its names here too, or a request carrying just that name would not be marked as an
// administrator's.
int32_t asks_alarm_audio(parser_data *request)
{
	return asks(request, {"alarm.audio", "alarm.audio.trigger_level", "alarm.audio.sensitivity", "AD_FLAG",
			      "AD_THRE", "AD_SEN"});
}
int32_t asks_gpio(parser_data *request) { return asks(request, {"alarm.gpio"}); }

bool connection_missing(connection_data *connection, const char *handler)
{
	if (connection)
		return false;
	CAMD_LOG(CLOG_ERROR, "%s failed! connection_data is NULL!\n", handler);
	return true;
}

} // namespace

// Used by cgih_control() for requests without a "get". Each row admits operators, and admin_check
// narrows that for a single request; a new setter goes above the empty row.
const cgih_setter_entry control_setter_table[] = {
	{.enabled = 1, .setter = control_set_counter, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = control_set_io_param, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = control_set_meta_data, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = control_set_timer, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = control_set_ir_sender, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = control_set_alarm_motion, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = control_set_alarm_tampering, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = control_set_ptz_control, .max_level = CGIH_LEVEL_OPERATOR},
	/* The raw serial write goes straight to a port: an administrator's. */
	{.enabled = 1, .setter = control_set_ptz_preset, .max_level = CGIH_LEVEL_OPERATOR,
	 .admin_check = control_asks_ptz_write},
	/* The administrator's rows refuse an operator only when the request
	 * asks them for something: an operator's request of the rows above
	 * is answered (and committed) as a success. */
	{.enabled = 1, .setter = control_set_alarm_network, .max_level = CGIH_LEVEL_OPERATOR,
	 .admin_check = asks_alarm_network},
	{.enabled = 1, .setter = control_set_montion_state, .max_level = CGIH_LEVEL_OPERATOR,
	 .admin_check = asks_motion_state},
	{.enabled = 1, .setter = control_set_alarm_audio, .max_level = CGIH_LEVEL_OPERATOR,
	 .admin_check = asks_alarm_audio},
	{.enabled = 1, .setter = control_get_alarm_gpio, .max_level = CGIH_LEVEL_OPERATOR,
	 .admin_check = asks_gpio},
	{},
};

bool control_status_text(const char *kind, char *text, int32_t size)
{
	if (!kind || !text || size <= 0)
		return false;
	const bool in = std::strcmp(kind, "input") == 0, out = std::strcmp(kind, "output") == 0,
		   io = std::strcmp(kind, "io") == 0, ptz = std::strcmp(kind, "aiptz") == 0,
		   fps = std::strcmp(kind, "vinfps") == 0;
	// An unknown kind is turned down before text is touched. cgih_control() relies on the false to
	// try the name as a settings query instead.
	if (!in && !out && !io && !ptz && !fps)
		return false;
	text[0] = '\0';
	status_text t{text, size};
	t.add("status=success\r\n");
	if (in || io)
		inputs_block(t);
	// Part of the reply for each kind, so "vinfps" also yields the IR receiver line where that
	// trigger exists. It stands between the two blocks of "io".
	ir_line(t);
	if (out || io)
		outputs_block(t);
	if (ptz)
		ptz_block(t);
	if (fps)
		vinfps_line(t);
	return true;
}

int32_t cgih_control(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		     int32_t keep_alive, int32_t level)
{
	if (connection_missing(connection, __func__))
		return -1;
	// Splits the request three ways: without "get" the setters run, a known status kind is
	// answered below, and any other "get" goes to the settings reader. A request with "get"
	// therefore changes nothing through the table.
	const char *get = cgih_get_param(request, "get");
	if (!get)
		return cgih_run_setter_table(control_setter_table, connection, request, client_ip, path, keep_alive,
					     level);
	char text[CGIH_KEY_LIST_TEXT_SIZE];
	if (!control_status_text(get, text, sizeof text)) {
		cgih_is_get_nvram_data(connection, request, client_ip, path, keep_alive, CGIH_FILE_CONTROL, 0);
		return -1;
	}
	char header[1024];
	const int32_t n =
		http_make_response_header(header, sizeof header, 200, keep_alive, HTTP_CONTENT_PLAIN, nullptr, 0, "", nullptr);
	// The body is sent only after the header went out whole, so a client does not receive status
	// lines without a header.
	if (n > 0 && http_send(connection, header, n) == 0)
		http_send(connection, text, static_cast<int32_t>(std::strlen(text)));
	return -1;
}

namespace {

/* A "get" reads the settings file, anything else runs the table. */
int32_t settings_or_table(const cgih_setter_entry *table, int32_t file, const char *handler,
			  connection_data *connection, parser_data *request, const char *client_ip, const char *path,
			  int32_t keep_alive, int32_t level)
{
	if (connection_missing(connection, handler))
		return -1;
	// A 0 means the request was a "get" and has been answered, so the setters must not run on it
	// as well.
	if (cgih_is_get_nvram_data(connection, request, client_ip, path, keep_alive, file, 0) == 0)
		return -1;
	return cgih_run_setter_table(table, connection, request, client_ip, path, keep_alive, level);
}

} // namespace

int32_t cgih_motion(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		    int32_t keep_alive, int32_t level)
{
	return settings_or_table(k_motion_table, CGIH_FILE_CONTROL, __func__, connection, request, client_ip, path,
				 keep_alive, level);
}

int32_t cgih_camera(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		    int32_t keep_alive, int32_t level)
{
	return settings_or_table(k_camera_table, CGIH_FILE_PTZ, __func__, connection, request, client_ip, path,
				 keep_alive, level);
}

/* ================================ older motion form ================================ */

int32_t control_set_alarm_motion_compatible(connection_data *, parser_data *request, const char *, const char *,
					    int32_t, char *output, int32_t size)
{
	if (!output || size <= 0) {
		CAMD_LOG(CLOG_ERROR,
			 "control_set_alarm_motion_compatible failed! parser_data or pout_buf or buf_len is 0.\n");
		return -1;
	}
	// The order matters: index 1 is treated as the block list below, and the storing loop starts
	// at 1 because "cmd" has no key. "cmd" is there to carry "get".
	static constexpr struct {
		const char *name, *key;
	} k_names[] = {{"cmd", nullptr},
		       {"mdBlock", "alarm.motion.block"},
		       {"mdEv", "alarm.motion"},
		       {"mdSen", "alarm.motion_sensitivity"}};
	// Values wait here until all four names are checked, so a refused one leaves the store as it
	// was.
	std::string taken[4];
	bool given[4] = {};
	for (size_t i = 0; i < 4; i++) {
		const char *value = cgih_get_param(request, k_names[i].name);
		if (!value)
			continue;
		// "get" under any of the four names answers with all three settings and returns 1. Values
		// collected before it are dropped unstored.
		if (std::strcmp(value, "get") == 0) {
			char ev[16] = "", sen[16] = "", block[960] = "";
			cgih_store_get("alarm.motion", ev, sizeof ev);
			cgih_store_get("alarm.motion_sensitivity", sen, sizeof sen);
			cgih_store_get("alarm.motion.block", block, sizeof block);
			// Mode 0 converts the stored list for the older form and mode 1, used below, converts
			// the form's list for storing. Both work in place on the buffer.
			md_block_convert_to_reverse_mode(0, block, sizeof block);
			char line[1100];
			snprintf(line, sizeof line, "mdEv=%s\nmdSen=%s\nmdBlock=%s\n", ev, sen, block);
			// strncat adds its terminator on top of the count, hence the - 1: with size 1000 and
			// 400 characters used, at most 599 are added. output must already hold terminated
			// text.
			strncat(output, line, static_cast<size_t>(size) - std::strlen(output) - 1);
			return 1;
		}
		char line[1100];
		snprintf(line, sizeof line, "%s=%s\n", k_names[i].name, value);
		strncat(output, line, static_cast<size_t>(size) - std::strlen(output) - 1);
		if (!k_names[i].key)
			continue;
		if (i == 1) {
			/* A list past the buffer is refused, not cut short. */
			if (std::strlen(value) > 1023)
				return -1;
			char block[1024];
			snprintf(block, sizeof block, "%s", value);
			md_block_convert_to_reverse_mode(1, block, sizeof block);
			// Copies the converted list, since block ends with this scope.
			taken[i] = block;
		} else {
			/* The same values the current motion form takes, no other. */
			if (!control_motion_value_valid(k_names[i].key, value)) {
				CAMD_LOG(CLOG_ERROR, "Invalid number %s=%s\n", k_names[i].name, value);
				return -1;
			}
			taken[i] = value;
		}
		given[i] = true;
	}
	bool stored = false;
	for (size_t i = 1; i < 4; i++) {
		if (!given[i])
			continue;
		if (cgih_store_set(k_names[i].key, taken[i].c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", k_names[i].key, taken[i].c_str());
			return -1;
		}
		stored = true;
	}
	if (stored) {
		cgih_store_commit();
		analysis_motion_service_stop();
		analysis_motion_update();
		// Asks the store rather than the request, so a form that sends just mdSen gets the service
		// running again when motion detection is on. The stop and update come first so that it
		// starts with the new settings.
		if (control_store_int("alarm.motion") == 1)
			analysis_motion_service_start();
	}
	return 0;
}
