/*
 * cgi_ptz_control.cpp - the control CGI's PTZ command set.
 *
 * Sections: state and helpers; continuous commands; settings; the move;
 * positions and paths; the setter.
 */
#include "cgi_tavik/web/cgi_ptz_control.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "camd/ipcam_video_center.h"
#include "cgi_tavik/web/cgi_control_io.h"
#include "cgi_tavik/cgi_ptz_preset.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_log.h"
#include "component/image/hal_dptz.h"
#include "component/image/hal_osd.h"
#include "component/media/protocol_http.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"
#include "component/ptzfc/ptzf_protocol_visca.h"
#include "component/ptzfc/ptzf_schedule_mode.h"

/* ================================ state and helpers ================================ */

std::atomic<int32_t> gv_i_ptz_busy{0}, gv_i_focus_flag{0}, gv_i_pt_flag{0}, gv_i_zoom_flag{0};

// Stands for "do not move this axis" in ptzfc_absolute_move. It lies far outside the hundredths of
// a degree sent here, which reach at most 36000 either way.
#define LEAVE_AXIS (-999999999)

// Maps a signed command value to speed 0-7: 1 gives 0, -5 gives 4, and 8 or more gives 7. The sign
// is lost here, so the callers take the direction from it separately.
int32_t control_pan_tilt_speed(int32_t v) { return v == 0 ? 0 : std::min(std::abs(v), 8) - 1; }

// Maps to 1-8, so even 0 yields the lowest speed: -3 gives 3 and 12 gives 8.
int32_t control_zoom_focus_speed(int32_t v) { return v == 0 ? 1 : std::min(std::abs(v), 8); }

namespace {

/* One request's collected move and what it did. */
struct ptz_request {
	connection_data *connection;
	parser_data *request;
	int32_t keep_alive;
	char *output;
	int32_t size;
	// What the setter returns when nothing was refused. It also decides, together with answered,
	// whether the setter commits by itself.
	int32_t result = 0;
	bool stored = false;  /* a key was written: commit at the end */
	bool answered = false; /* getcurpos sent the reply itself */
	bool refused = false;  /* a value no move can take: the table fails */
	// Pan and tilt directions are reduced to -1, 0 or 1, whereas zoom and focus below keep the
	// signed number from the request.
	int32_t pan_dir = 0, pan_speed = 0, tilt_dir = 0, tilt_speed = 0;
	int32_t zoom = 0, zoom_speed = 0, focus = 0, focus_speed = 0;
	bool ai_zoom = false;
	// Both stay -1 unless the same request names them; do_calibration passes them on as they are.
	int32_t calisign = -1, caliindex = -1;
};

// Many callers hand in the result of cgih_get_param directly, which is null for an absent
// parameter, so the parser has to refuse null.
bool integer(const char *text, int32_t *out) { return ptz_cgi_integer(text, out); }

// On failure *out may already hold the out-of-range number, so callers must not use it unless this
// returned true.
bool in_range(const char *text, int32_t lo, int32_t hi, int32_t *out) { return integer(text, out) && *out >= lo && *out <= hi; }

void store(ptz_request &r, const char *key, int32_t value)
{
	if (cgih_store_set(key, std::to_string(value).c_str()) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: storing %s=%d failed\n", key, value);
	// Marks the request for a commit; the write itself is not committed here.
	r.stored = true;
}

void store_text(const char *key, const char *value)
{
	// Does not mark the request for a commit, unlike store(). A caller that needs the text to be
	// committed does so itself, as do_eis does.
	if (cgih_store_set(key, value) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: storing %s failed\n", key);
}

void refresh_status_line(const char *text)
{
	// The text is stored first because the refresh call carries no text of its own.
	store_text("preset.name", text);
	hal_osd_refresh_osd_item(4, 1);
}

void reset_dptz_window()
{
	if (hal_dptz_prop *prop = hal_dptz_service_handle())
		hal_dptz_home_go(prop, 0);
}

void stop_pan_tilt()
{
	if (ptzfc_stop_pan_tilt(0) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: PTZF stop pan/tilt moving fail\n");
	// Cleared even when the stop failed, so a following stop command does not try pan/tilt again
	// until a new move raises the flag.
	gv_i_pt_flag = 0;
}

void stop_zoom()
{
	// Judging by the callers here, the fourth argument selects zoom and the fifth focus.
	if (ptzfc_stop_ptzf_moving(0, 0, 0, 1, 0, 0) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: PTZF stop zoom moving fail\n");
	gv_i_zoom_flag = 0;
	// Holds up the calling request for a full second after the zoom is told to stop.
	std::this_thread::sleep_for(std::chrono::seconds(1));
}

/* ================================ continuous commands ================================ */

void do_stop(ptz_request &r, const char *)
{
	// While auto mode runs, only the pan/tilt or zoom movement that was flagged is stopped. Focus
	// is left alone, the busy flag is not raised and the result stays 0.
	if (ptzfc_automode_status() == 1) {
		if (gv_i_pt_flag)
			stop_pan_tilt();
		if (gv_i_zoom_flag)
			stop_zoom();
		return;
	}
	// Turns other requests away at the top of the setter while this one stops the motors, which
	// can take over a second. The setter lowers it again at its end.
	gv_i_ptz_busy = 1;
	// A flagged focus movement is stopped alone. Pan/tilt and zoom keep their flags in that case,
	// so another stop command can still reach them.
	if (gv_i_focus_flag) {
		if (ptzfc_stop_ptzf_moving(0, 0, 0, 0, 1, 0) != 0)
			CAMD_LOG(CLOG_ERROR, "PTZ: PTZF stop focus moving fail\n");
		gv_i_focus_flag = 0;
	} else {
		if (gv_i_pt_flag)
			stop_pan_tilt();
		if (gv_i_zoom_flag)
			stop_zoom();
	}
	r.result = 1;
}

void do_pan(ptz_request &r, const char *value)
{
	int32_t v;
	// Set before the value is parsed, so an unreadable number counts as handled too; it just
	// starts no move.
	r.result = 1;
	if (!integer(value, &v))
		return;
	// pan=-3 becomes direction -1 with speed 2. Nothing moves yet: send_move issues the collected
	// axes together.
	r.pan_dir = v > 0 ? 1 : v < 0 ? -1 : 0;
	r.pan_speed = control_pan_tilt_speed(v);
	if (r.pan_dir)
		gv_i_pt_flag = 1;
}

void do_tilt(ptz_request &r, const char *value)
{
	int32_t v;
	if (!integer(value, &v))
		return;
	r.tilt_dir = v > 0 ? 1 : v < 0 ? -1 : 0;
	r.tilt_speed = control_pan_tilt_speed(v);
	// The flag tells a later stop command that there is pan/tilt movement to halt. A tilt of 0
	// leaves it as it was.
	if (r.tilt_dir)
		gv_i_pt_flag = 1;
}

/* "zoom" and "zoom.continue" keep the speed of a later parameter;
 * "rzoom" and "airzoom" carry their own. */
void zoom_command(ptz_request &r, const char *value, bool own_speed)
{
	int32_t v;
	r.result = 1;
	if (!integer(value, &v))
		return;
	// The signed value is kept whole. rzoom=-5 gives zoom -5 with speed 5, while zoom=-5 leaves
	// the speed at 0 unless zoomspeed is in the same request.
	r.zoom = v;
	if (own_speed)
		r.zoom_speed = control_zoom_focus_speed(v);
	if (v)
		gv_i_zoom_flag = 1;
}

void do_zoom(ptz_request &r, const char *value) { zoom_command(r, value, false); }
void do_rzoom(ptz_request &r, const char *value)
{
	zoom_command(r, value, true);
	ptzfc_pause_automode();
}
void do_airzoom(ptz_request &r, const char *value)
{
	zoom_command(r, value, true);
	// Makes send_move keep auto mode running and end the zoom after half a second.
	r.ai_zoom = true;
}

// Only makes the request count as handled; the value is echoed and not used here.
void do_dwell(ptz_request &r, const char *) { r.result = 1; }

void do_rotate(ptz_request &, const char *)
{
	if (ptzfc_set_pan_mechanical_flip(0, 0) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: rotate 180 fail\n");
}

void do_zoom_stop(ptz_request &, const char *)
{
	if (ptzfc_stop_ptzf_moving(0, 0, 0, 1, 0, 0) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: PTZF stop zoom moving fail\n");
}

void do_focus_stop(ptz_request &, const char *)
{
	if (ptzfc_stop_ptzf_moving(0, 0, 0, 0, 1, 0) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: PTZF stop focus moving fail\n");
	gv_i_focus_flag = 0;
}

void do_focus(ptz_request &r, const char *value)
{
	int32_t v;
	r.result = 1;
	if (!integer(value, &v))
		return;
	r.focus = v;
	// A focusspeed parameter in the same request overrides this, because its row comes later in
	// the table.
	r.focus_speed = control_zoom_focus_speed(v);
	gv_i_focus_flag = 1;
	ptzfc_pause_automode();
}

/* ================================ settings ================================ */

void do_autofocus(ptz_request &, const char *value)
{
	int32_t v;
	// Auto mode is paused even when the value is 0 or unreadable; the one-push focus needs a
	// nonzero number.
	ptzfc_pause_automode();
	if (integer(value, &v) && v)
		ptzfc_focus_one_push_af(0);
}

void do_gyro(ptz_request &r, const char *value)
{
	int32_t v;
	if (!in_range(value, 0, 2, &v))
		return;
	// 0 switches both axes off, 1 stabilises tilt alone, 2 stabilises tilt and pan.
	ptzfc_set_gyro_tilt(v >= 1);
	ptzfc_set_gyro_pan(v == 2);
	store(r, "ptz.gyro", v);
}

void do_eis(ptz_request &, const char *value)
{
	int32_t v;
	if (!in_range(value, 0, 1, &v))
		return;
	// ptzfc_execute_eis takes no argument, so the new value is stored and committed before it is
	// called.
	store_text("EIS", v ? "1" : "0");
	cgih_store_commit();
	ptzfc_execute_eis();
}

void do_nearlimit(ptz_request &r, const char *value)
{
	int32_t v;
	if (!in_range(value, 0, 15, &v))
		return;
	store(r, "LAST.NEARLIMIT", v);
	// The store counts from 0 and the centre from 1: nearlimit=4 is stored as 4 and applied as 5.
	ptzfc_set_focus_near_limit(v + 1);
}

void do_digizoom(ptz_request &r, const char *value)
{
	int32_t v;
	if (!in_range(value, 0, 1, &v))
		return;
	store(r, "DIGITALZOOM", v);
	// Switching off also brings the picture back to ratio 1.0 and the home window. Switching on
	// just stores the setting.
	if (v == 0) {
		ptzfc_digital_zoom_ratio = 1.0f;
		reset_dptz_window();
	}
}

void do_presetposition(ptz_request &, const char *value)
{
	int32_t v;
	if (integer(value, &v))
		ptzfc_set_preset_position_mode(v == 1 ? 1 : 2);
}

void do_lenscheck(ptz_request &, const char *)
{
	refresh_status_line("Lens Initialize");
	reset_dptz_window();
	ptzfc_initialize_lens(0);
}

void do_test(ptz_request &, const char *) { ipvcenter_force_reader_recovery(); }

// Fills in the request for do_calibration, whose row must therefore stay after these two in the
// table.
void do_calisign(ptz_request &r, const char *value) { integer(value, &r.calisign); }
void do_caliindex(ptz_request &r, const char *value) { integer(value, &r.caliindex); }
void do_calibration(ptz_request &r, const char *value)
{
	int32_t v;
	if (integer(value, &v))
		ptzfc_set_pt_calibration(r.calisign, r.caliindex, v);
}

void do_pitchyaw(ptz_request &r, const char *)
{
	int32_t pitch = 0, yaw = 0;
	ptzfc_read_pitch_angle(&pitch);
	ptzfc_read_yaw_angle(&yaw);
	// Appends behind the text already in the reply, so output must be zero-terminated within size.
	// Text that does not fit is cut. The angles are in hundredths: 1234 prints as 12.34.
	const size_t used = strlen(r.output);
	snprintf(r.output + used, static_cast<size_t>(r.size) - used, "PitchAngle=%.2f\r\nYawAngle=%.2f\r\n",
		 pitch / 100.0, yaw / 100.0);
}

/* The stabilised head's calibration: the head is asked for it, then the
 * four arrays its last reply left in the driver's record are listed. */
void do_read_calibration(ptz_request &r, const char *)
{
	ptzfc_get_stabilization_calibration();
	const tavikpt_seesaw_record &cal = tavikpt_seesaw_calibration;
	const struct {
		const char *name;
		const float *values;
	} arrays[] = {{"Inclinometer", cal.RxSeesawCaliPAngelDefAry},
		      {"Pitch", cal.RxSeesawCaliPAnglePitchDefAry},
		      {"NeInclinometer", cal.RxSeesawCaliNAngleDefAry},
		      {"NePitch", cal.RxSeesawCaliNAnglePitchDefAry}};
	// Gives 32 lines, from Inclinometer_0 to NePitch_7.
	for (const auto &a : arrays)
		for (int32_t i = 0; i < 8; i++) {
			// Measured anew for each line: snprintf returns the wanted length even when it cut the
			// text, and adding that up could run past the buffer.
			const size_t used = strlen(r.output);
			snprintf(r.output + used, static_cast<size_t>(r.size) - used, "%s_%d=%.2f\r\n", a.name, i,
				 static_cast<double>(a.values[i]));
		}
}

void do_ircurve(ptz_request &r, const char *value)
{
	int32_t v;
	if (!in_range(value, 0, INT32_MAX, &v))
		return;
	ptzfc_set_ir_correction_mode(v, 1);
	store(r, "IRCurve", v);
}

void do_ptspeed(ptz_request &r, const char *value)
{
	int32_t v;
	if (integer(value, &v))
		store(r, "PTSPEED", v);
}

void do_zoomspeed(ptz_request &r, const char *value)
{
	int32_t v;
	if (!integer(value, &v))
		return;
	store(r, "ZOOMSPEED", v);
	// Also sets the speed of a move in this same request: rzoom=3 with zoomspeed=6 moves at 6. The
	// stored copy serves later absolute zoom moves.
	r.zoom_speed = v;
}

void do_focusspeed(ptz_request &r, const char *value)
{
	int32_t v;
	if (!integer(value, &v))
		return;
	store(r, "FOCUSSPEED", v);
	r.focus_speed = v;
}

/* A setting that is only range-checked, optionally stored and optionally
 * handed to the centre. */
struct plain_setting {
	const char *name;
	int32_t lo, hi;
	const char *key;		   /* stored under this key, or none */
	int32_t (*apply)(int32_t value); /* the centre's setter, or none */
	const char *fail_text;		   /* logged when apply fails */
};

int32_t request_calibration(int32_t) { return ptzfc_request_auto_calibration(); }

// INT32_MIN to INT32_MAX accepts any integer. Each name here also needs a row with a null handler
// in k_before_move, otherwise it is never looked up.
const plain_setting k_plain[] = {
	{"lensfocus", 1, 3, "LAST.FOCUS", ptzfc_set_focus_mode, nullptr},
	{"focussen", 0, 2, "LAST.AFSEN", ptzfc_set_focus_sensitivity, nullptr},
	{"autofocussearch", 0, 1, "LAST.AutoFocusSearch", ptzfc_set_auto_focus_search, nullptr},
	{"ptmovefocusmode", INT32_MIN, INT32_MAX, "LAST.PTMOVEFOCUSMODE", ptzfc_set_pt_move_focus_mode, nullptr},
	{"autocalibration", INT32_MIN, INT32_MAX, nullptr, ptzfc_set_auto_calibration, nullptr},
	{"ptz_MoveCenterFunc", 0, 1, "PTZ_MoveCenterFunc", nullptr, nullptr},
	{"mouseptzcontrol", 0, 1, "MousePTZControl", nullptr, nullptr},
	{"motopowersaving", 0, INT32_MAX, nullptr, ptzfc_set_motor_power_saving, nullptr},
	{"stabilization_calibration", INT32_MIN, INT32_MAX, nullptr, ptzfc_set_stabilization_calibration, nullptr},
	{"stablization_correction", INT32_MIN, INT32_MAX, nullptr, ptzfc_set_stabilization_correction, nullptr},
	{"ptzmount", 0, 1, nullptr, ptzfc_set_mount_mode, nullptr},
	{"ptz_TurboSpeed", 0, 1, nullptr, ptzfc_set_turbo_speed, "PTZ: Set turbo moving status fail"},
	{"VerticalLimit", INT32_MIN, INT32_MAX, nullptr, ptzfc_set_vertical_limit, "PTZ: Set vertical limit fail"},
};

const plain_setting *plain_row(const char *name)
{
	for (const plain_setting &p : k_plain)
		if (strcmp(p.name, name) == 0)
			return &p;
	return nullptr;
}

void do_plain(ptz_request &r, const char *name, const char *value)
{
	const plain_setting *p = plain_row(name);
	int32_t v;
	// Names without a row here, such as goto and upreset, end at this test: they have been echoed
	// and do nothing more in this setter.
	if (!p || !in_range(value, p->lo, p->hi, &v))
		return;
	// Stored before it is applied, so the setting is kept even if the centre's setter fails.
	if (p->key)
		store(r, p->key, v);
	if (p->apply && p->apply(v) != 0 && p->fail_text)
		CAMD_LOG(CLOG_ERROR, "%s\n", p->fail_text);
}

/* ================================ the move ================================ */

void send_move(ptz_request &r)
{
	// Without a direction, zoom or focus there is nothing to send. This also keeps a request with
	// only settings from ending auto mode below.
	if (!r.pan_dir && !r.tilt_dir && !r.zoom && !r.focus)
		return;
	// A manual move ends auto mode: the earlier focus setting is brought back and the status is
	// stored as 0. The airzoom command is exempt.
	if (!r.ai_zoom && ptzfc_automode_status() == 1) {
		ptzfc_restore_last_focus_setting();
		store(r, "AUTO_MODE_STATUS", 0);
	}
	/* A continuous move from the page lasts the centre's default time. */
	ptzfc_continuous_move_timeout = 0;
	if (ptzfc_pan_tilt_zoom_focus_moving(0, r.pan_dir, r.tilt_dir, r.zoom, r.focus, r.pan_speed, r.tilt_speed,
					     r.zoom_speed, r.focus_speed, 1, 0) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: PTZF moving fail, pan:%d, tilt:%d, zoom:%d, focus:%d\n", r.pan_dir,
			 r.tilt_dir, r.zoom, r.focus);
	if (r.ai_zoom) {
		refresh_status_line("AI AUTO TRACKING");
		// The airzoom step is a timed pulse: the zoom runs for 500 ms and is stopped without
		// waiting for a stop command.
		std::this_thread::sleep_for(std::chrono::milliseconds(500));
		ptzfc_stop_ptzf_moving(0, 0, 0, 1, 0, 0);
	}
}

/* A continuous command's row: its name and handler, and whether it is echoed. */
struct command_row {
	const char *name;
	void (*handle)(ptz_request &r, const char *value);
};

// Rows run in this order, whatever the order in the request. So stop comes before new moves,
// zoomspeed and focusspeed override the speeds derived from rzoom and focus, and calisign and
// caliindex precede calibration. A null handler sends the row to do_plain.
const command_row k_before_move[] = {
	{"stop", do_stop},
	{"rpan", do_pan},
	{"pan", do_pan},
	{"rtilt", do_tilt},
	{"tilt", do_tilt},
	{"zoom", do_zoom},
	{"zoom.continue", do_zoom},
	{"rzoom", do_rzoom},
	{"airzoom", do_airzoom},
	{"upreset", nullptr},
	{"goto", nullptr},
	{"save.preset.dwell", do_dwell},
	{"save.preset.id", nullptr},
	{"save.preset.auto", nullptr},
	{"save.preset.clear", nullptr},
	{"rotate", do_rotate},
	{"zoom_stop", do_zoom_stop},
	{"focus_stop", do_focus_stop},
	{"focus", do_focus},
	{"autofocus", do_autofocus},
	{"lensfocus", nullptr},
	{"ptz.gyro", do_gyro},
	{"eis", do_eis},
	{"focussen", nullptr},
	{"autofocussearch", nullptr},
	{"nearlimit", do_nearlimit},
	{"digizoom", do_digizoom},
	{"presetposition", do_presetposition},
	{"ptmovefocusmode", nullptr},
	{"lenscheck", do_lenscheck},
	{"execcalibration", [](ptz_request &, const char *) { request_calibration(0); }},
	{"autocalibration", nullptr},
	{"ptz_MoveCenterFunc", nullptr},
	{"mouseptzcontrol", nullptr},
	{"motopowersaving", nullptr},
	{"test", do_test},
	{"calisign", do_calisign},
	{"caliindex", do_caliindex},
	{"calibration", do_calibration},
	{"stabilization_calibration", nullptr},
	{"read_pitchyaw_angle", do_pitchyaw},
	{"read_calibration", do_read_calibration},
	{"stablization_correction", nullptr},
	{"ptzmount", nullptr},
	{"IRCurve", do_ircurve},
	{"PTSPEED", do_ptspeed},
	{"zoomspeed", do_zoomspeed},
	{"focusspeed", do_focusspeed},
	{"ptz_TurboSpeed", nullptr},
	{"VerticalLimit", nullptr},
};

} // namespace

/* ================================ positions and paths ================================ */

namespace {

void append(ptz_request &r, const char *text)
{
	// output always holds a terminated string shorter than size, so at least one byte remains for
	// snprintf.
	const size_t used = strlen(r.output);
	snprintf(r.output + used, static_cast<size_t>(r.size) - used, "%s", text);
}

/* A position in whole degrees, taken only within a full turn either way so
 * that it scales to hundredths without overflow. */
constexpr int32_t k_max_position_degrees = 360;

void absolute_move(ptz_request &r)
{
	int32_t pan = LEAVE_AXIS, tilt = LEAVE_AXIS;
	const char *p = cgih_get_param(r.request, "panposdegree"), *t = cgih_get_param(r.request, "tiltposdegree");
	const char *z = cgih_get_param(r.request, "zoomposdegree");
	const int32_t lo = -k_max_position_degrees, hi = k_max_position_degrees;
	// A pan or tilt that is given but unreadable or beyond 360 degrees refuses everything in this
	// function: panposdegree=400 with a good tilt moves neither axis, and the setter returns -1.
	if ((p && !in_range(p, lo, hi, &pan)) || (t && !in_range(t, lo, hi, &tilt))) {
		r.refused = true;
		return;
	}
	const bool has_pan = p != nullptr, has_tilt = t != nullptr;
	char *end = nullptr;
	const double zoom = z ? strtod(z, &end) : 0;
	// A bad zoom is ignored and does not refuse the request. The whole text must be a number, NaN
	// fails the comparisons, and the upper limit times 100 still fits an int32_t.
	const bool has_zoom = z && end != z && !*end && zoom >= 0 && zoom <= 100000;
	if (!has_pan && !has_tilt && !has_zoom)
		return;
	// A move to zoom 0 passes speed 0; other targets use the stored ZOOMSPEED.
	const int32_t zoom_speed = has_zoom && zoom == 0 ? 0 : control_store_int("ZOOMSPEED");
	const int32_t focus_speed = control_store_int("FOCUSSPEED");
	int32_t result = 0;
	// Degrees become hundredths, so -45 is sent as -4500. An axis that was not named gets
	// LEAVE_AXIS and stays where it is.
	if (has_pan || has_tilt)
		result = ptzfc_absolute_move(0, has_pan ? pan * 100 : LEAVE_AXIS, has_tilt ? tilt * 100 : LEAVE_AXIS,
					     LEAVE_AXIS, LEAVE_AXIS, 120, 120, 0, static_cast<uint32_t>(focus_speed), 0, 0);
	if (has_zoom)
		result = ptzfc_absolute_zoom_move(0, static_cast<int32_t>(zoom * 100), static_cast<uint32_t>(zoom_speed),
						  0, 1);
	if (result != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: PTZF moving fail, pan:%d, tilt:%d\n", pan, tilt);
	char line[64];
	snprintf(line, sizeof line, "PTZF result=%d\r\n", result);
	append(r, line);
}

void autoscan_path(ptz_request &r)
{
	int32_t n, v;
	if (!in_range(cgih_get_param(r.request, "autoscanpath"), 1, 16, &n))
		return;
	// Paths are 1-16 for the client and in the store but 0-15 for the centre: autoscanpath=3 works
	// on index 2.
	const int32_t path = n - 1;
	store(r, "AUTOSCANPATH", n);
	// The number is only a trigger: any value from 1 up saves the head's present position as the
	// start. The last argument is 1 for the start and 0 for the end.
	if (in_range(cgih_get_param(r.request, "startposition"), 1, INT32_MAX, &v)) {
		if (ptzfc_set_autoscan_info_by_cur_position(0, path, 1) != 0)
			CAMD_LOG(CLOG_ERROR, "PTZ: Set scan-start fail, index:%d\n", path);
		char text[32];
		snprintf(text, sizeof text, "SAVE  SCAN  PATH %3d", n);
		refresh_status_line("");
		refresh_status_line(text);
	}
	if (in_range(cgih_get_param(r.request, "endposition"), 1, INT32_MAX, &v)) {
		if (ptzfc_set_autoscan_info_by_cur_position(0, path, 0) != 0)
			CAMD_LOG(CLOG_ERROR, "PTZ: Set scan-end fail, index:%d\n", path);
		refresh_status_line("");
	}
	int32_t dwell = 0, speed = 0, start = 0, end = 0;
	// Dwell and speed are written together, so the current pair is read first and a request with
	// one of them keeps the other. start and end are not used afterwards.
	ptzfc_get_autoscan_info(0, path, &dwell, &speed, &start, &end);
	bool given = false;
	if (in_range(cgih_get_param(r.request, "autoscandwell"), 1, INT32_MAX, &v))
		dwell = v, given = true;
	if (in_range(cgih_get_param(r.request, "autoscanspeed"), 1, INT32_MAX, &v))
		speed = v, given = true;
	if (given && ptzfc_set_autoscan_speed_dwell(0, path, dwell, speed) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: Set scan dwell speed fail, index:%d\n", path);
}

void tour(ptz_request &r)
{
	int32_t n, v;
	if (!in_range(cgih_get_param(r.request, "savetourtable"), 1, 16, &n))
		return;
	store(r, "TOURPATH", n);
	ptzfc_tour t{};
	// The whole record is read, changed and written back, so steps and values the request does not
	// name survive. If the read fails nothing is written, since a zeroed record would wipe the
	// tour.
	if (ptzfc_get_tour_data(0, n - 1, &t) != 0)
		return;
	bool given = false;
	if (in_range(cgih_get_param(r.request, "tourspeed"), 1, ptzfc_get_max_speed(), &v))
		t.speed = v, given = true;
	if (in_range(cgih_get_param(r.request, "tourdwell"), 1, 255, &v))
		t.dwell = v, given = true;
	for (int32_t i = 1; i <= 32 && i <= PTZF_TOUR_STEPS; i++) {
		// tp1 to tp32 hold preset numbers from 1, stored from 0: tp1=5 puts 4 in the first step,
		// and 0 becomes -1. The loop also stops at the record's own number of steps.
		const std::string key = "tp" + std::to_string(i);
		if (in_range(cgih_get_param(r.request, key.c_str()), 0, 256, &v))
			t.preset[i - 1] = v - 1, given = true;
	}
	if (given && ptzfc_set_tour_data(0, n - 1, &t) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: Set tour fail, index:%d\n", n - 1);
}

/* The current position as a reply of its own; the setter table ends with
 * it, so the connection carries exactly one answer. */
void current_position(ptz_request &r)
{
	if (!cgih_get_param(r.request, "getcurpos"))
		return;
	int32_t pan = 0, tilt = 0, zoom = 0, ratio = 0;
	ptzfc_get_ptzf_position(0, &pan, &tilt, &zoom, nullptr, &ratio, 0);
	char body[64];
	// Values are in hundredths: pan 12345 prints as 123.45 and a ratio of 250 as 2.5. Three
	// int32_t values at their longest still fit the 64 bytes, so n is the true body length for
	// Content-Length.
	const int n = snprintf(body, sizeof body, "%.2f,%.2f,%.1f", pan / 100.0, tilt / 100.0, ratio / 100.0);
	char extra[64];
	snprintf(extra, sizeof extra, "Content-Length: %u\r\n", static_cast<unsigned>(n));
	char header[1024];
	const int32_t h = http_make_response_header(header, sizeof header, 200, r.keep_alive, HTTP_CONTENT_HTML,
						    nullptr, 0, extra, nullptr);
	if (h > 0 && http_send(r.connection, header, h) == 0)
		http_send(r.connection, body, n);
	// Set even when sending failed, so that no second reply follows on the connection.
	r.answered = true;
}

void patrols(ptz_request &r)
{
	int32_t n, ret;
	// Patrol numbers 1-300 become indexes 0-299. The && order matters: ret is assigned, and the
	// centre called, only after the number was accepted.
	if (in_range(cgih_get_param(r.request, "patrol_start"), 1, 300, &n) &&
	    (ret = ptzfc_set_patrol_status(0, n - 1, 0, 1)) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: start patrol learning fail, index:%d, ret:%d\n", n - 1, ret);
	// Any number from 1 up stops the learning; it appears in the log but does not pick a patrol.
	if (in_range(cgih_get_param(r.request, "patrol_stop"), 1, INT32_MAX, &n) &&
	    (ret = ptzfc_set_patrol_status(0, 0, 0, 0)) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: Stop  patrol learning fail, index:%d, ret:%d\n", n, ret);
	if (in_range(cgih_get_param(r.request, "patrol_clean"), 1, 300, &n) &&
	    (ret = ptzfc_clear_patrol(0, n - 1)) != 0)
		CAMD_LOG(CLOG_ERROR, "PTZ: Clean patrol data fail, index:%d, ret:%d\n", n - 1, ret);
}

void flip_settings(ptz_request &r)
{
	struct row {
		const char *name;
		int32_t hi;
	};
	// The preset 9000 allows angles up to 90 degrees if the call below leaves the maximum unset.
	int32_t pan_max = 0, tilt_max = 9000;
	ptzfc_get_pan_tilt_maximum(&pan_max, &tilt_max);
	const row rows[] = {{"ptz_VOperateAngle", tilt_max / 100}, {"ptz_VFlipFunc", 3}, {"ptz_VDownLimitFlip", 1}};
	bool stored = false;
	int32_t v;
	for (const row &w : rows)
		if (in_range(cgih_get_param(r.request, w.name), 0, w.hi, &v)) {
			store(r, w.name, v);
			stored = true;
		}
	// The head must not be moved or its flip restored unless one of the three settings was given.
	if (!stored)
		return;
	int32_t tilt = 0;
	ptzfc_get_ptzf_position(0, nullptr, &tilt, nullptr, nullptr, nullptr, 1);
	// Unless ptz_VFlipFunc is 1, a head tilted to 90 degrees or more is first brought to 89.92,
	// with 1.5 seconds to get there, before the flip state is restored.
	if (control_store_int("ptz_VFlipFunc") != 1 && tilt >= 9000) {
		ptzfc_absolute_move(0, LEAVE_AXIS, 8992, LEAVE_AXIS, LEAVE_AXIS, 0, 200, 0, 0, 0, 0);
		std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	}
	ptzfc_restore_flip();
}

void schedule_switch(ptz_request &r)
{
	int32_t v;
	if (!in_range(cgih_get_param(r.request, "ptzschedule"), 0, 1, &v))
		return;
	// Stored before the reload, which is not given the new value.
	store(r, "PTZ_SCHEDULE", v);
	ptzfc_reload_schedule_table();
}

/* Parameters of the last part echoed as they are (the positions, path and
 * tour sub-parameters and getcurpos are not). */
const char *const k_after_move_echoed[] = {"autoscanpath", "savetourtable", "patrol_start", "patrol_stop",
					   "patrol_clean", "ptz_VOperateAngle", "ptz_VFlipFunc", "ptz_VDownLimitFlip",
					   "ptzschedule"};

} // namespace

/* ================================ the setter ================================ */

int32_t control_set_ptz_control(connection_data *connection, parser_data *request, const char *, const char *,
				int32_t keep_alive, char *output, int32_t size)
{
	if (!output || size <= 0) {
		CAMD_LOG(CLOG_ERROR, "[%s][%d]failed! parser_data or pout_buf or buf_len is 0.\n", __func__, __LINE__);
		return -1;
	}
	// Another request is in the middle of a stop. This one is dropped with 1, without an echo and
	// without running any command.
	if (gv_i_ptz_busy)
		return 1;
	ptz_request r{connection, request, keep_alive, output, size};
	for (const command_row &row : k_before_move) {
		const char *value = cgih_get_param(request, row.name);
		if (!value)
			continue;
		cgih_append_line(output, size, row.name, value);
		if (row.handle)
			row.handle(r, value);
		else
			do_plain(r, row.name, value);
	}
	// Sent once, after the whole table has run, so that pan, tilt, zoom and focus go out in a
	// single call with their final speeds.
	send_move(r);
	for (const char *name : k_after_move_echoed)
		if (const char *value = cgih_get_param(request, name))
			cgih_append_line(output, size, name, value);
	absolute_move(r);
	autoscan_path(r);
	tour(r);
	current_position(r);
	patrols(r);
	flip_settings(r);
	schedule_switch(r);
	// Lowers the flag do_stop may have raised. Every path past the busy check has to reach this
	// line, so an early return added above it could leave the control refusing all later requests.
	gv_i_ptz_busy = 0;
	/* Ending the table skips the runner's commit: commit here. */
	if (r.stored && (r.result || r.answered))
		cgih_store_commit();
	if (r.answered) {
		// current_position has already sent the reply, so the echoed lines are discarded.
		output[0] = '\0';
		return 1;
	}
	// A refused position outranks the result of the other commands, although those have already
	// been carried out.
	return r.refused ? -1 : r.result;
}
