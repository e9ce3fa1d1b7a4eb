/*
 * onvif_ptz_move.cpp - PTZ moves, status, presets and home; imaging focus
 * moves.
 *
 * Sections: mapping; request values; the two kinds of camera; moves; stop
 * and status; presets and home; focus moves.
 */
#include "onvif/onvif_ptz_move.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "camd/zf_lens.h"
#include "common_functions/common_log.h"
#include "component/ptzfc/ptzf_center.h"
#include "onvif/onvif_ptz_config.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"

// Turns SOAP requests for head, zoom and focus movement into calls on the PTZ centre or the zoom
// lens, and builds the XML replies. A handler walks the request's children, range-checks the
// numbers, converts the unit-space values with the mapping functions, then branches on
// ptz_camera(): a PTZ camera is driven through ptzfc calls, a lens-only camera through lens_send.
// Stop and GetStatus serve both the PTZ and the imaging service and choose by the request
// document. Presets live in the camera's settings and are found by title. An atomic flag links an
// absolute move to the far corner with the next home setting.
#define ONVIF_NS "http://www.onvif.org"

/* ================================ mapping ================================ */

int32_t onvif_ptz_absolute_pan(double x)
{
	// One half turn is 18000, so x = 0.5 gives 9000. Negative results are moved up by a full turn
	// because the centre counts 0 to 36000: x = -0.5 gives -9000, then 27000. Both x = 1 and x =
	// -1 end at 18000.
	float p = static_cast<float>(x * 180 * 100);
	if (p >= -18000 && p < 0)
		p += 36000;
	// The cast drops the fraction, so a tiny negative x ends just under 36000 instead of at 0.
	return static_cast<int32_t>(p);
}

int32_t onvif_ptz_absolute_tilt(double y, const onvif_ptz_tilt_limits &l)
{
	// With two_mount set the limits are not used: the expression equals y * 9000, so -1 to 1 spans
	// -9000 to 9000.
	if (l.two_mount)
		return static_cast<int32_t>((y - 1) * 9000 + 9000);
	// Anchored at the maximum: y = 1 gives l.max and y = -1 goes down by two halves to l.min. With
	// limits 0 and 9000, y = 0 gives 9000 - 4500 = 4500. The half is an integer division, so an
	// odd span ends one unit above l.min.
	return static_cast<int32_t>(l.max + (y - 1) * ((l.max - l.min) / 2));
}

// Maps 0..1 onto a ratio of 100 to 2500; 0.5 gives 1300. onvif_ptz_status_zoom is the way back.
int32_t onvif_ptz_absolute_zoom(double x) { return static_cast<int32_t>(x * 2400 + 100); }

// Truncates to whole percent before scaling to 0..255: 0.5 becomes 50, then 12750 / 100 = 127.
// Anything below 0.01 becomes 0.
int32_t onvif_ptz_pan_tilt_speed(double s) { return static_cast<int32_t>(s * 100) * 255 / 100; }

// Maps 0..1 onto steps 0 to 7, rounding down: 0.5 gives 3, and anything below one seventh gives 0.
int32_t onvif_ptz_zoom_speed(double s) { return static_cast<int32_t>(s * 7); }

// Whole percent of a half turn, with the sign kept: 0.25 gives 25 * 180 = 4500. The move therefore
// has a grain of 180 units, and a shift smaller than 0.01 becomes 0.
int32_t onvif_ptz_relative_pan(double x) { return static_cast<int32_t>(x * 100) * 180; }

// Same scheme with a quarter turn as the full range: 0.5 gives 50 * 90 = 4500.
int32_t onvif_ptz_relative_tilt(double y) { return static_cast<int32_t>(y * 100) * 90; }

// Unlike the absolute zoom this has no offset of 100, since it is a change and not a position:
// -1..1 becomes -100 to 100.
int32_t onvif_ptz_relative_zoom(double x) { return static_cast<int32_t>(x * 100); }

void onvif_ptz_velocity(double v, bool zoom, int32_t *direction, int32_t *speed)
{
	*speed = static_cast<int32_t>(std::fabs(v) * 8);
	*direction = v > 0 ? 1 : v < 0 ? -1 : 0;
	// The zoom direction runs opposite to the sign of the velocity: a positive zoom velocity is
	// sent as -1.
	if (zoom)
		*direction = -*direction;
}

// Undoes the wrap of onvif_ptz_absolute_pan: 27000 becomes -9000 and so -0.5, while 18000 itself
// stays 1.0.
double onvif_ptz_status_pan(int32_t pan) { return (pan > 18000 ? pan - 36000 : pan) / 18000.0; }

double onvif_ptz_status_tilt(int32_t tilt, const onvif_ptz_tilt_limits &l)
{
	// The same integer half as in onvif_ptz_absolute_tilt, so positions map back by the same
	// scale. With limits 0 and 9000, a tilt of 4500 gives -4500 / 4500 + 1 = 0.
	const int32_t half = (l.max - l.min) / 2;
	// tilt_limits returns equal limits when they cannot be read; the zero test then keeps this
	// from dividing by zero and reports the middle.
	return half == 0 ? 0.0 : static_cast<double>(tilt - l.max) / half + 1.0;
}

double onvif_ptz_status_zoom(int32_t ratio)
{
	const double z = (ratio - 100) / 2400.0;
	// A ratio below 100, such as the 0 of an unfilled variable, would give a negative zoom, so it
	// is raised to 0. There is no upper bound here.
	return z < 0 ? 0.0 : z;
}

/* ================================ request values ================================ */

namespace {

/* Leaves an axis of an absolute move where it is. */
constexpr int32_t k_axis_left = -1000000000;
// Fills the two arguments after pan and tilt in absolute_ptz. It is one greater than k_axis_left,
// so the two constants must not be swapped.
constexpr int32_t k_speed_left = -999999999;

using number = std::optional<double>;

/* A number text: none when absent; NaN (which fails every range check)
 * when it is no finite number, so "nan", "1e308" and words are refused as
 * out of range rather than read as 0. */
number parse_number(const char *text)
{
	// An absent value stays distinct from a bad one: callers skip the first and refuse or ignore
	// the second.
	if (!text)
		return std::nullopt;
	char *end = nullptr;
	const double v = strtod(text, &end);
	// strtod skips leading blanks itself but stops at trailing ones, which are passed here so that
	// "0.5 " still counts as a number.
	while (end && (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r'))
		end++;
	// Empty text, trailing characters such as in "0.5x", and overflow to infinity all end as NaN.
	if (end == text || !end || *end || !std::isfinite(v))
		return std::nan("");
	return v;
}

// A missing element and a missing attribute both give none, so callers need not test the node
// first.
number attr(const soap_node &n, const char *name) { return n ? parse_number(n.attribute(name)) : std::nullopt; }

// Written as two positive comparisons so that NaN, for which both are false, is out of range.
// Negating them into "v < lo || v > hi" would let NaN through.
bool within(double v, double lo, double hi) { return v >= lo && v <= hi; }
// The bounds themselves are refused here, unlike in within.
bool open_within(double v, double lo, double hi) { return v > lo && v < hi; }

bool name_has(const soap_node &n, const char *part)
{
	// A substring match, so any namespace prefix is accepted, as in "tptz:Velocity". It also
	// matches longer names that contain the part, which matters when adding a new test to an if
	// chain.
	return std::string_view(n.name()).find(part) != std::string_view::npos;
}

// A null text becomes an empty string; max counts bytes, not characters.
std::string cut(const char *text, size_t max) { return std::string(text ? text : "").substr(0, max); }

/* The PanTilt and Zoom grandchildren of a request child. */
struct axes {
	// A node that was not found stays unset and tests false, which attr turns into an absent
	// number.
	soap_node pan_tilt, zoom;
};

axes axes_of(const soap_node &child)
{
	axes a;
	// If an axis is given twice, the last one wins.
	for (soap_node g = child.first_child(); g; g = g.next_sibling()) {
		if (name_has(g, "PanTilt"))
			a.pan_tilt = g;
		else if (name_has(g, "Zoom"))
			a.zoom = g;
	}
	return a;
}

/* ================================ the two kinds of camera ================================ */

bool ptz_camera() { return onvif_setting_int("FEATURE_SYS_PTZ") > 0; }

// Text that is no number reads as 0. The caller must keep the profile model in hand while c refers
// into it.
float value_of(const onvif_ptzc &c, int32_t at) { return strtof(c.values[static_cast<size_t>(at)].c_str(), nullptr); }

/* A lens request with the ranges of the PTZ configuration. */
zflens_onvif_request lens_request(int32_t mode)
{
	// m is held for the whole function because c refers into it; the request gets copies of the
	// numbers and does not depend on it afterwards.
	auto m = onvif_profile_current();
	const onvif_ptzc &c = m->ptzc[0];
	zflens_onvif_request r{};
	// The modes used here are 0 for zoom to a position, 2 for zoom by velocity, 3, 4 and 5 for
	// absolute, relative and continuous focus, 6 for stop and 7 for status.
	r.mode = mode;
	r.zoom_space_min = value_of(c, PTZC_ZOOM_MIN);
	r.zoom_space_max = value_of(c, PTZC_ZOOM_MAX);
	r.zoom_speed_min = value_of(c, PTZC_ZOOM_SPEED_MIN);
	r.zoom_speed_max = value_of(c, PTZC_ZOOM_SPEED_MAX);
	r.focus_space_min = value_of(c, PTZC_FOCUS_MIN);
	r.focus_space_max = value_of(c, PTZC_FOCUS_MAX);
	r.focus_speed_min = value_of(c, PTZC_FOCUS_SPEED_MIN);
	r.focus_speed_max = value_of(c, PTZC_FOCUS_SPEED_MAX);
	return r;
}

int32_t lens_send(zflens_onvif_request r, zflens_onvif_status *status = nullptr)
{
	// Callers that do not need the lens's answer pass no status, and it lands in this scratch
	// copy. The request is taken by value, so the caller's own one is not touched.
	zflens_onvif_status ignored{};
	return zflens_execute_onvif_request(0, &r, status ? status : &ignored);
}

/* The speed step that follows the default zoom speed. */
float default_zoom_step()
{
	auto m = onvif_profile_current();
	return value_of(m->ptzc[0], PTZC_SPEED_ZOOM_DEFAULT);
}

onvif_ptz_tilt_limits tilt_limits()
{
	onvif_ptz_tilt_limits l{0, 0, onvif_setting_int("FEATURE_SYS_TWO_MOUNT") == 1};
	int32_t pan = 0;
	// If either limit cannot be read, both are set to 0 instead of mixing a real limit with a
	// missing one. Tilt status then reads 0, and an absolute tilt without two_mount maps to 0.
	if (ptzfc_get_pan_tilt_maximum(&pan, &l.max) != 0 || ptzfc_get_pan_tilt_minimum(&pan, &l.min) != 0)
		l.max = l.min = 0;
	return l;
}

/* Set by an absolute move to the far corner (1, 1, 1): the next home
 * setting is refused once. */
std::atomic<int32_t> onvif_ptz_corner_flag{0};

} // namespace

/* ================================ moves ================================ */

namespace {

// Directions are -1, 0 or 1. An axis that the request leaves out keeps direction 0, and three zero
// directions together mean stop.
struct velocity {
	int32_t dir[3] = {0, 0, 0}, speed[3] = {0, 0, 0}; /* pan, tilt, zoom */
};

/* One Velocity child on a PTZ camera: 0, or the fault for a value out of
 * range. */
int32_t read_velocity(const soap_node &child, velocity *v)
{
	const axes a = axes_of(child);
	const number values[3] = {attr(a.pan_tilt, "x"), attr(a.pan_tilt, "y"), attr(a.zoom, "x")};
	// The loop index ties the three arrays together: 0 is pan, 1 is tilt, 2 is zoom, and only zoom
	// has its direction reversed.
	for (int32_t i = 0; i < 3; i++) {
		if (!values[i])
			continue;
		// NaN from unreadable text fails this too, so it is refused before it can reach the
		// integer conversion.
		if (!within(*values[i], -1, 1))
			return ONVIF_FAULT_InvalidPosition;
		onvif_ptz_velocity(*values[i], i == 2, &v->dir[i], &v->speed[i]);
	}
	return SOAP_OK;
}

/* A lens-only camera zooms at once on a bare Zoom velocity in range. */
void lens_velocity(const soap_node &child)
{
	const soap_node zoom = axes_of(child).zoom;
	const number x = attr(zoom, "x");
	// The order matters: x can only be present if a Zoom element was found, so its text is read on
	// a real node. A value out of range is passed over and the caller still answers normally.
	if (!x || !within(*x, -1, 1) || *zoom.text())
		return;
	zflens_onvif_request r = lens_request(2);
	r.zoom_value = static_cast<float>(*x);
	lens_send(r);
}

/* An xsd duration ("PT1.5S", "PT2M", "P1DT1H") in seconds; 0 for a text
 * that is none, which leaves the centre's own bound. */
double duration_seconds(std::string_view t)
{
	// A leading minus sign also fails here, so a negative duration counts as no duration.
	if (t.size() < 2 || t[0] != 'P')
		return 0;
	t.remove_prefix(1);
	double total = 0;
	bool in_time = false, any = false;
	while (!t.empty()) {
		if (t[0] == 'T') {
			// A second "T" makes the whole text invalid, even if earlier parts were already
			// summed.
			if (in_time)
				return 0;
			in_time = true;
			t.remove_prefix(1);
			continue;
		}
		size_t n = 0;
		while (n < t.size() && (isdigit(static_cast<unsigned char>(t[n])) || t[n] == '.'))
			n++;
		// Refuses a unit without a number and a number without a unit, such as "PT5".
		if (n == 0 || n == t.size())
			return 0;
		// The view is not terminated after the number, so it is copied into a string before strtod
		// reads it.
		const double v = strtod(std::string(t.substr(0, n)).c_str(), nullptr);
		const char unit = t[n];
		// Stays -1 for an unknown unit. "M" is minutes only after "T"; before it, years and months
		// have no fixed length and make the result 0.
		double scale = -1;
		if (in_time)
			scale = unit == 'H' ? 3600 : unit == 'M' ? 60 : unit == 'S' ? 1 : -1;
		else if (unit == 'D')
			scale = 86400;
		if (scale < 0)
			return 0;
		// For "P1DT1H" the sum is 86400 first, then 86400 + 3600 = 90000.
		total += v * scale;
		any = true;
		t.remove_prefix(n + 1);
	}
	// "P" followed by "T" alone has no part at all and gives 0.
	return any ? total : 0;
}

} // namespace

int32_t Onvif_ContinuousMove(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	const bool ptz = ptz_camera();
	velocity v;
	double timeout = 0;
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		if (name_has(c, "ProfileToken"))
			continue;
		if (name_has(c, "Velocity")) {
			// A lens-only camera is moved right here while the children are still being read; v
			// stays at zero for it.
			if (!ptz) {
				lens_velocity(c);
				continue;
			}
			// Returning from inside the loop means that a bad axis refuses the request before the
			// head has moved.
			if (int32_t fault = read_velocity(c, &v); fault != SOAP_OK)
				return fault;
		} else if (name_has(c, "Timeout")) {
			timeout = duration_seconds(cut(c.text(), 19));
		}
	}
	// Shared with the centre and written before the move starts. A request without a Timeout sets
	// it back to 0, so the bound of an earlier move does not carry over.
	ptzfc_continuous_move_timeout = timeout;
	// Directions are tested, not speeds, so a very slow velocity with speed 0 is still passed on
	// as a move.
	if (!v.dir[0] && !v.dir[1] && !v.dir[2]) {
		ptzfc_stop_ptzf_moving(0, 1, 1, 1, 1, 0);
	} else {
		// The focus setting is restored before the head or zoom starts. In the call below, four
		// directions for pan, tilt, zoom and focus are followed by their four speeds; focus stays
		// 0.
		ptzfc_restore_last_focus_setting();
		ptzfc_pan_tilt_zoom_focus_moving(0, v.dir[0], v.dir[1], v.dir[2], 0, v.speed[0], v.speed[1], v.speed[2],
						 0, 1, 0);
	}
	return soap_answer(call, "<tptz:ContinuousMoveResponse></tptz:ContinuousMoveResponse>");
}

namespace {

struct absolute_request {
	number pan, tilt, zoom;
	// Used when the request gives no usable speed: 255 is what a pan or tilt speed of 1 maps to,
	// and 3 is what a zoom speed of 0.5 maps to.
	int32_t pan_speed = 255, tilt_speed = 255, zoom_speed = 3;
	// Kept unscaled next to zoom_speed, because the lens takes the value in its own speed space
	// and not as a step.
	number lens_zoom_speed;
};

/* Reads and checks an absolute move: 0 or fault 59. */
int32_t read_absolute(const soap_node &action, bool ptz, absolute_request *r)
{
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		const axes a = axes_of(c);
		if (name_has(c, "Position")) {
			r->pan = attr(a.pan_tilt, "x");
			r->tilt = attr(a.pan_tilt, "y");
			r->zoom = attr(a.zoom, "x");
			// Zoom positions run from 0 to 1 while pan and tilt run from -1 to 1. Absent axes
			// pass.
			if ((r->pan && !within(*r->pan, -1, 1)) || (r->tilt && !within(*r->tilt, -1, 1)) ||
			    (r->zoom && !within(*r->zoom, 0, 1)))
				return ONVIF_FAULT_InvalidPosition;
		} else if (name_has(c, "Speed")) {
			const number sx = attr(a.pan_tilt, "x"), sy = attr(a.pan_tilt, "y"), sz = attr(a.zoom, "x");
			// A zoom speed out of range is passed over and the defaults stay.
			if (sz && within(*sz, 0, 1)) {
				r->zoom_speed = onvif_ptz_zoom_speed(*sz);
				r->lens_zoom_speed = sz;
			}
			if (!ptz || !a.pan_tilt)
				continue;
			// Once a PanTilt speed is given on a PTZ camera, its x must be present and a given y
			// must be in range.
			if (!sx || (sy && !within(*sy, 0, 1)))
				return ONVIF_FAULT_InvalidPosition;
			if (within(*sx, 0, 1))
				r->pan_speed = onvif_ptz_pan_tilt_speed(*sx);
			if (sy)
				r->tilt_speed = onvif_ptz_pan_tilt_speed(*sy);
		}
	}
	return SOAP_OK;
}

void absolute_ptz(const absolute_request &r)
{
	// Done once here, ahead of both the head move and the zoom move below.
	if (r.pan || r.tilt || r.zoom)
		ptzfc_restore_last_focus_setting();
	if (r.pan || r.tilt) {
		const onvif_ptz_tilt_limits l = tilt_limits();
		// Pan and tilt travel in one call, so an axis the request left out is filled with
		// k_axis_left to keep it from moving to 0.
		ptzfc_absolute_move(0, r.pan ? onvif_ptz_absolute_pan(*r.pan) : k_axis_left,
				    r.tilt ? onvif_ptz_absolute_tilt(*r.tilt, l) : k_axis_left, k_speed_left, k_speed_left,
				    static_cast<uint32_t>(r.pan_speed), static_cast<uint32_t>(r.tilt_speed), 0, 0, 0, 0);
	}
	if (r.zoom) {
		const int32_t target = onvif_ptz_absolute_zoom(*r.zoom);
		int32_t zoom = 0, ratio = 0;
		ptzfc_get_ptzf_position(0, nullptr, nullptr, &zoom, nullptr, &ratio, 0);
		// Differences under 24 are treated as already there: 0.5 maps to 1300, so a ratio of 1280
		// causes no move and 1276 does. If ratio is left at 0, the move is made, since the target
		// is at least 100.
		if (std::abs(target - ratio) < 24)
			CAMD_LOG(CLOG_DEBUG, "Zoom no need to move\n");
		else
			ptzfc_absolute_zoom_move(0, target, static_cast<uint32_t>(r.zoom_speed), 0, 1);
	}
}

} // namespace

int32_t Onvif_AbsoluteMove(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	const bool ptz = ptz_camera();
	absolute_request r;
	// The whole request is read and checked before anything moves, so a refused request leaves the
	// camera where it was.
	if (int32_t fault = read_absolute(action, ptz, &r); fault != SOAP_OK)
		return fault;
	if (ptz) {
		absolute_ptz(r);
	} else if (r.zoom) {
		zflens_onvif_request lens = lens_request(0);
		lens.zoom_value = static_cast<float>(*r.zoom);
		lens.zoom_speed = r.lens_zoom_speed ? static_cast<float>(*r.lens_zoom_speed) : default_zoom_step();
		lens_send(lens);
	}
	// An absent axis compares unequal, so all three must be given as exactly 1. The flag stays set
	// until a status request, a move to home or a home setting clears it.
	if (r.pan == 1.0 && r.tilt == 1.0 && r.zoom == 1.0)
		onvif_ptz_corner_flag = 1;
	return soap_answer(call, "<tptz:AbsoluteMoveResponse></tptz:AbsoluteMoveResponse>");
}

int32_t Onvif_RelativeMove(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	// A lens-only camera answers without moving.
	if (!ptz_camera())
		return soap_answer(call, "<tptz:RelativeMoveResponse></tptz:RelativeMoveResponse>");
	// Translations and speeds, indexed pan, tilt, zoom. They are collected first because a Speed
	// child applies to the moves whichever order the children come in.
	number t[3], s[3];
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		const axes a = axes_of(c);
		const number v[3] = {attr(a.pan_tilt, "x"), attr(a.pan_tilt, "y"), attr(a.zoom, "x")};
		const bool translation = name_has(c, "Translation");
		if (!translation && !name_has(c, "Speed"))
			continue;
		/* Values out of range are passed over, not refused. */
		for (int32_t i = 0; i < 3; i++)
			if (v[i] && within(*v[i], translation ? -1 : 0, 1))
				(translation ? t : s)[i] = v[i];
	}
	if (t[0] || t[1] || t[2]) {
		const auto pt_speed = [](const number &n) {
			// An axis without a usable speed moves at 120, not at the 255 an absolute move uses.
			return static_cast<uint32_t>(n ? onvif_ptz_pan_tilt_speed(*n) : 120);
		};
		ptzfc_restore_last_focus_setting();
		// Each axis goes out as its own call with the others at 0. A pan translation of 0.25
		// without a speed becomes a shift of 4500 at speed 120.
		if (t[0])
			ptzfc_relative_move(0, onvif_ptz_relative_pan(*t[0]), 0, 0, 0, pt_speed(s[0]), 0, 0, 0, 0, 0);
		if (t[1])
			ptzfc_relative_move(0, 0, onvif_ptz_relative_tilt(*t[1]), 0, 0, 0, pt_speed(s[1]), 0, 0, 0, 0);
		if (t[2])
			ptzfc_relative_zoom_move(0, onvif_ptz_relative_zoom(*t[2]),
						 static_cast<uint32_t>(s[2] ? onvif_ptz_zoom_speed(*s[2])
									    : static_cast<int32_t>(default_zoom_step())),
						 0, 0);
	}
	return soap_answer(call, "<tptz:RelativeMoveResponse></tptz:RelativeMoveResponse>");
}

/* ================================ stop and status ================================ */

namespace {

// The two services share the Stop and GetStatus handlers, and this decides which action is done
// and which reply is sent.
bool imaging_request(const soap_document *doc) { return onvif_get_service_type(doc) == ONVIF_SERVICE_IMAGING; }

/* A video source token the imaging forms accept: equal to one of the
 * eight slots' tokens (an empty one matches an unused slot). */
bool known_video_source(const std::string &token)
{
	auto m = onvif_profile_current();
	for (const onvif_vsc &v : m->vsc)
		if (v.token == token)
			return true;
	return false;
}

const char *move_status_text(int32_t moving)
{
	static const char *const texts[] = {"IDLE", "MOVING", "UNKNOWN"};
	// The range is checked before indexing, so an unexpected state from the lens reads as
	// "UNKNOWN".
	return moving >= 0 && moving <= 2 ? texts[moving] : "UNKNOWN";
}

void stop_ptz(bool pan_tilt, bool zoom)
{
	if (pan_tilt)
		ptzfc_stop_pan_tilt(0);
	// The four arguments after the first select pan, tilt, zoom and focus; here only zoom is
	// ended.
	if (zoom)
		ptzfc_stop_ptzf_moving(0, 0, 0, 1, 0, 0);
}

} // namespace

int32_t Onvif_Stop(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	// Both are stopped unless the request says otherwise, so an empty Stop ends all pan, tilt and
	// zoom movement.
	bool pan_tilt = true, zoom = true, source_known = false;
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		if (name_has(c, "ProfileToken"))
			continue;
		if (name_has(c, "PanTilt") && strstr(c.text(), "false"))
			pan_tilt = false;
		else if (name_has(c, "Zoom") && strstr(c.text(), "false"))
			zoom = false;
		else if (name_has(c, "VideoSource") && known_video_source(c.text()))
			source_known = true;
	}
	// An imaging Stop for a known source ends only the focus and leaves the head and zoom moving.
	if (ptz_camera() && imaging_request(call.doc) && source_known)
		ptzfc_stop_ptzf_moving(0, 0, 0, 0, 1, 0);
	else if (ptz_camera())
		stop_ptz(pan_tilt, zoom);
	else if (zoom)
		lens_send(lens_request(6));
	if (!imaging_request(call.doc))
		return soap_answer(call, "<tptz:StopResponse></tptz:StopResponse>");
	if (!source_known)
		return ONVIF_FAULT_ActionNotSupported;
	return soap_answer(call, "<timg:StopResponse></timg:StopResponse>");
}

namespace {

std::string ptz_status_xml(const zflens_onvif_status &lens)
{
	int32_t pan = 0, tilt = 0, ratio = 0;
	// This success flag decides whether the numbers below are meaningful; pan, tilt and ratio must
	// not be mapped without it.
	const bool centre = ptzfc_get_ptzf_position(0, &pan, &tilt, nullptr, nullptr, &ratio, 0) == 0;
	/* A pan or tilt move is under way until its module reports its end. */
	ptzfc_moving_status moves{};
	// The moving information is asked for only when the position could be read, so without a
	// centre the head is told as idle.
	const bool pan_tilt_moving = centre && ptzfc_get_moving_info(&moves) == 0 && (moves.ask[0] || moves.ask[1]);
	const onvif_ptz_tilt_limits l = tilt_limits();
	/* Without a centre there is no head to report: the origin. A lens
	 * camera's zoom is its lens's, told in the zoom space already. */
	const double x = centre ? onvif_ptz_status_pan(pan) : 0.0;
	const double y = centre ? onvif_ptz_status_tilt(tilt, l) : 0.0;
	const double z = !ptz_camera() ? static_cast<double>(lens.zoom_position)
			 : centre      ? onvif_ptz_status_zoom(ratio)
				       : 0.0;
	// The time text in the call below is a temporary that lives until snprintf returns, so its
	// pointer must not be kept beyond that call.
	char text[1024];
	/* The time is UTC, as its element's name says. */
	snprintf(text, sizeof text,
		 "<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position><tt:PanTilt x=\"%1.4f\" y=\"%1.4f\" "
		 "space=\"" ONVIF_NS "/ver10/tptz/PanTiltSpaces/PositionGenericSpace\"></tt:PanTilt><tt:Zoom x=\"%1.2f\" "
		 "space=\"" ONVIF_NS "/ver10/tptz/ZoomSpaces/PositionGenericSpace\"></tt:Zoom></tt:Position>"
		 "<tt:MoveStatus><tt:PanTilt>%s</tt:PanTilt><tt:Zoom>%s</tt:Zoom></tt:MoveStatus><tt:Error></tt:Error>"
		 "<tt:UtcTime>%s</tt:UtcTime></tptz:PTZStatus></tptz:GetStatusResponse>",
		 x, y, z, move_status_text(pan_tilt_moving ? 1 : 0), move_status_text(lens.zoom_moving),
		 onvif_utc_text(time(nullptr)).c_str());
	return text;
}

} // namespace

int32_t Onvif_GetStatus(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	const bool imaging = imaging_request(call.doc);
	if (imaging) {
		// An imaging request without a token is accepted; only a token that matches no source is
		// refused.
		const std::string token = cut(onvif_request_text(action, "VideoSourceToken").c_str(), ONVIF_TOKEN_MAX);
		if (!token.empty() && !known_video_source(token))
			return ONVIF_FAULT_NoProfile;
	}
	zflens_onvif_status lens{};
	/* A lens that does not answer has no known moving state. */
	if (lens_send(lens_request(7), &lens) != 0)
		lens.zoom_moving = lens.focus_moving = 2;
	std::string text;
	if (imaging) {
		char buffer[512];
		snprintf(buffer, sizeof buffer,
			 "<timg:GetStatusResponse><timg:Status><tt:FocusStatus20><tt:Position>%1.1f</tt:Position>"
			 "<tt:MoveStatus>%s</tt:MoveStatus></tt:FocusStatus20></timg:Status></timg:GetStatusResponse>",
			 static_cast<double>(lens.focus_position), move_status_text(lens.focus_moving));
		text = buffer;
	} else {
		text = ptz_status_xml(lens);
	}
	// Reading the status after a move to the far corner lifts the pending refusal, so a home
	// setting that follows is accepted.
	onvif_ptz_corner_flag = 0;
	return soap_answer(call, text);
}

/* ================================ presets and home ================================ */

namespace {

#define ONVIF_PRESETS ONVIF_PTZ_PRESETS

struct preset_entry {
	std::string name, token;
};

/* The presets of the last listing (the centre's indexes 0..19). */
std::mutex g_preset_mutex;
// Guarded by g_preset_mutex. Lookups go through find_title, which reads the settings and not this
// table.
std::array<preset_entry, ONVIF_PRESETS> g_preset_table;

std::string preset_key(const char *what, int32_t index)
{
	char key[32];
	// Indexes count from 0 but the setting names from 1: index 0 with "PresetX" gives
	// "PresetX_001".
	snprintf(key, sizeof key, "%s_%03d", what, index + 1);
	return key;
}

std::string preset_title(int32_t index) { return onvif_setting(preset_key("PresetTitle", index).c_str(), 28); }

bool preset_stored(int32_t index)
{
	const std::string x = onvif_setting(preset_key("PresetX", index).c_str(), 28);
	// A slot is free when its pan setting is empty or holds the marker "-9999"; the title is not
	// consulted.
	return !x.empty() && x != "-9999";
}

/* The first of the node's presets whose title is text, -1 for none. */
int32_t find_title(const std::string &text)
{
	// The comparison covers the whole title and does not ask whether the slot is stored. An empty
	// text therefore matches the first slot without a title, which Onvif_RemovePreset has to rule
	// out itself.
	for (int32_t i = 0; i < ONVIF_PRESETS; i++)
		if (preset_title(i) == text)
			return i;
	return -1;
}

int32_t first_unset()
{
	// The lowest free slot is taken, so slots freed by a removal are used again first.
	for (int32_t i = 0; i < ONVIF_PRESETS; i++)
		if (!preset_stored(i))
			return i;
	return -1;
}

/* A preset's pan and tilt as stored; the zoom is kept as a lens position,
 * which the listing does not map. */
std::string preset_position(int32_t index)
{
	// The stored numbers use the same units as the centre's live position, so the status mappings
	// apply to them. An empty setting reads as 0.
	const int32_t pan = atoi(onvif_setting(preset_key("PresetX", index).c_str(), 28).c_str());
	const int32_t tilt = atoi(onvif_setting(preset_key("PresetY", index).c_str(), 28).c_str());
	char text[256];
	snprintf(text, sizeof text,
		 "<tt:PTZPosition><tt:PanTilt x=\"%1.4f\" y=\"%1.4f\" space=\"" ONVIF_NS
		 "/ver10/tptz/PanTiltSpaces/PositionGenericSpace\"></tt:PanTilt></tt:PTZPosition>",
		 onvif_ptz_status_pan(pan), onvif_ptz_status_tilt(tilt, tilt_limits()));
	return text;
}

} // namespace

int32_t Onvif_GetPresets(soap_call &call)
{
	if (!call.action)
		return ONVIF_FAULT_MustUnderstand;
	std::string text = "<tptz:GetPresetsResponse>";
	// Held until the listing is complete, so two listings cannot mix their entries in the table.
	std::lock_guard<std::mutex> lock(g_preset_mutex);
	/* The presets that exist: a stored slot with a title (the title is the
	 * token GotoPreset and RemovePreset find it by). */
	for (int32_t i = 0; i < ONVIF_PRESETS; i++) {
		preset_entry &e = g_preset_table[static_cast<size_t>(i)];
		// The entry is overwritten for free slots too, which clears what an earlier listing left
		// there.
		e.name = e.token = preset_stored(i) ? preset_title(i) : "";
		if (e.token.empty())
			continue;
		// The token stands inside an attribute, so a title with quotes or ampersands must be
		// escaped to keep the reply well formed.
		text += "<tptz:Preset token=\"" + soap_xml_escape(e.token) + "\">" + soap_element("tt:Name", e.name) +
			preset_position(i) + "</tptz:Preset>";
	}
	return soap_answer(call, text + "</tptz:GetPresetsResponse>");
}

int32_t Onvif_SetPreset(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	ptzfc_get_home_position();
	std::string profile, name, token, title;
	int32_t index = -1;
	bool matched = false, named = false;
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		const bool is_name = name_has(c, "PresetName"), is_token = name_has(c, "PresetToken");
		if (name_has(c, "ProfileToken"))
			profile = cut(c.text(), 31);
		if (!is_name && !is_token)
			continue;
		/* A name the centre cannot keep whole is refused, not cut. */
		if (strlen(c.text()) > ONVIF_PTZ_PRESET_NAME_MAX)
			return ONVIF_FAULT_InvalidPresetName;
		const std::string text = c.text();
		(is_name ? name : token) = text;
		// Tells a request without name or token, which is answered without storing anything, from
		// one that found no slot.
		named = true;
		// An existing title wins over a free slot in either order of the children. With "Gate"
		// stored in slot 4, a new name first picks a free slot and then the token "Gate" moves the
		// choice to 4; if the token comes first, the unknown name no longer changes it.
		int32_t found = find_title(text);
		if (found >= 0)
			matched = true;
		else if (!matched)
			found = first_unset();
		if (found >= 0) {
			index = found;
			// An empty text never replaces a title taken from the other child.
			if (!text.empty())
				title = text;
		}
	}
	// The only way to get here is a text that matches no title while no slot is free.
	if (named && index < 0)
		return ONVIF_FAULT_TooManyPresets;
	if (index >= 0) {
		if (index < ONVIF_PRESETS) {
			std::lock_guard<std::mutex> lock(g_preset_mutex);
			g_preset_table[static_cast<size_t>(index)] = {name, token.empty() ? profile : token};
		}
		ptzfc_set_preset_by_cur_pos(0, index, 10, 255, title.c_str());
	}
	/* The token is what GotoPreset and RemovePreset find the preset by:
	 * its stored title (none stored: the request's profile token). */
	std::string answer_token = index >= 0 ? preset_title(index) : "";
	if (answer_token.empty())
		answer_token = profile;
	return soap_answer(call, "<tptz:SetPresetResponse>" + soap_element("tptz:PresetToken", answer_token) +
			      "</tptz:SetPresetResponse>");
}

int32_t Onvif_GotoPreset(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	// If both a name and a token match, the later child decides. The 31 bytes kept are more than
	// the longest name Onvif_SetPreset accepts, so such titles are compared whole.
	int32_t index = -1;
	for (soap_node c = action.first_child(); c; c = c.next_sibling())
		if (name_has(c, "PresetName") || name_has(c, "PresetToken"))
			if (int32_t found = find_title(cut(c.text(), 31)); found >= 0)
				index = found;
	ptzfc_restore_last_focus_setting();
	/* The centre refuses -1 and unset presets; the reply does not tell. */
	ptzfc_goto_preset_by_index(0, index, 1);
	return soap_answer(call, "<tptz:GotoPresetResponse></tptz:GotoPresetResponse>");
}

int32_t Onvif_RemovePreset(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	const std::string token = cut(onvif_request_text(action, "PresetToken").c_str(), 31);
	/* Found by its whole title like GotoPreset: an empty or partial token
	 * must not clear some other preset. */
	const int32_t index = token.empty() ? -1 : find_title(token);
	// An unknown token clears nothing and still gets the normal reply.
	if (index >= 0) {
		ptzfc_clear_preset(0, index);
		if (index < ONVIF_PRESETS) {
			std::lock_guard<std::mutex> lock(g_preset_mutex);
			g_preset_table[static_cast<size_t>(index)] = {std::to_string(index), std::to_string(index)};
		}
	}
	return soap_answer(call, "<tptz:RemovePresetResponse></tptz:RemovePresetResponse>");
}

int32_t Onvif_GotoHomePosition(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	int32_t home = ptzfc_get_home_position();
	// Without a known home position the first preset slot serves as home.
	if (home < 0)
		home = 0;
	// The move depends on a ProfileToken child being present; its text is not compared with
	// anything.
	for (soap_node c = action.first_child(); c; c = c.next_sibling())
		if (name_has(c, "ProfileToken"))
			ptzfc_goto_preset_by_index(0, home, 1);
	onvif_ptz_corner_flag = 0;
	return soap_answer(call, "<tptz:GotoHomePositionResponse></tptz:GotoHomePositionResponse>");
}

int32_t Onvif_SetHomePosition(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	// Reads and clears the flag in one step, so two requests at once cannot both be refused for
	// the same move. After a move to (1, 1, 1) the first call gets the fault and a repeated one
	// sets home.
	if (onvif_ptz_corner_flag.exchange(0))
		return ONVIF_FAULT_PTZNotSupported;
	ptzfc_set_home_by_cur_pos(0);
	return soap_answer(call, "<tptz:SetHomePositionResponse></tptz:SetHomePositionResponse>");
}

/* ================================ focus moves ================================ */

int32_t Onvif_GetMoveOptions(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	bool known = false;
	for (soap_node c = action.first_child(); c; c = c.next_sibling())
		if (name_has(c, "VideoSourceToken") && known_video_source(c.text()))
			known = true;
	// A request without a token is refused in the same way as one with an unknown token.
	if (!known)
		return ONVIF_FAULT_ActionNotSupported;
	/* The zoom module of a PTZ camera moves its focus only continuously
	 * (see Onvif_Move). */
	if (ptz_camera())
		return soap_answer(call, "<timg:GetMoveOptionsResponse><timg:MoveOptions><tt:Continuous><tt:Speed><tt:Min>-1.0"
					 "</tt:Min><tt:Max>1.0</tt:Max></tt:Speed></tt:Continuous></timg:MoveOptions>"
					 "</timg:GetMoveOptionsResponse>");
	// The three kinds offered to a lens camera are the ones read_focus_kind turns into modes 3, 4
	// and 5.
	return soap_answer(call, "<timg:GetMoveOptionsResponse><timg:MoveOptions><tt:Absolute><tt:Position><tt:Min>0.0</tt:Min>"
		      "<tt:Max>1.0</tt:Max></tt:Position><tt:Speed><tt:Min>0.0</tt:Min><tt:Max>1.0</tt:Max></tt:Speed>"
		      "</tt:Absolute><tt:Relative><tt:Distance><tt:Min>-1.0</tt:Min><tt:Max>1.0</tt:Max></tt:Distance>"
		      "<tt:Speed><tt:Min>0.0</tt:Min><tt:Max>1.0</tt:Max></tt:Speed></tt:Relative><tt:Continuous>"
		      "<tt:Speed><tt:Min>-1.0</tt:Min><tt:Max>1.0</tt:Max></tt:Speed></tt:Continuous></timg:MoveOptions>"
		      "</timg:GetMoveOptionsResponse>");
}

namespace {

struct focus_move {
	// Stays -1 until a usable child is read. The number is also the lens request's mode and is
	// passed on unchanged, so it must match the lens's numbering.
	int32_t mode = -1; /* 3 absolute, 4 relative, 5 continuous */
	// value is set together with mode, so it may be read whenever mode is not -1; speed is
	// optional and needs its own test.
	number value, speed;
	bool valid = true;
};

/* One of Absolute, Relative, Continuous under Focus. */
void read_focus_kind(const soap_node &kind, focus_move *f)
{
	const bool absolute = name_has(kind, "Absolute"), relative = name_has(kind, "Relative");
	const bool continuous = name_has(kind, "Continuous");
	for (soap_node v = kind.first_child(); v; v = v.next_sibling()) {
		// Text that is no number comes back as NaN and fails open_within below, which marks the
		// request invalid.
		const number n = parse_number(v.text());
		if (!n)
			continue;
		// Under Continuous the Speed is the movement itself and selects the mode; under Absolute
		// or Relative it only goes along with a Position or Distance.
		if (name_has(v, "Speed") && continuous) {
			f->mode = 5;
			f->value = n;
			// Combined with the earlier result, so one bad value keeps the request invalid even
			// when later ones are good.
			f->valid = f->valid && open_within(*n, -1, 1);
		} else if (name_has(v, "Speed") && (absolute || relative)) {
			f->speed = n;
			f->valid = f->valid && open_within(*n, 0, 1);
		} else if (name_has(v, "Position") && absolute) {
			f->mode = 3;
			f->value = n;
			f->valid = f->valid && open_within(*n, 0, 1);
		} else if (name_has(v, "Distance") && relative) {
			f->mode = 4;
			f->value = n;
			f->valid = f->valid && open_within(*n, -1, 1);
		}
	}
}

} // namespace

int32_t Onvif_Move(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	focus_move f;
	bool known = false;
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		if (name_has(c, "VideoSourceToken"))
			known = known || known_video_source(c.text());
		else if (name_has(c, "Focus"))
			for (soap_node k = c.first_child(); k; k = k.next_sibling())
				read_focus_kind(k, &f);
	}
	// Worked out once for both kinds of camera, since they look at it at different points.
	const int32_t result = f.valid ? SOAP_OK : static_cast<int32_t>(ONVIF_FAULT_SettingsInvalid);
	if (ptz_camera()) {
		/* The focus of a PTZ camera is its zoom module's, moved by the PTZ
		 * centre: continuously only, as the web's focus buttons do; its
		 * raw positions have no mapping onto the 0..1 space. */
		if (!known)
			return ONVIF_FAULT_ActionNotSupported;
		if (result != SOAP_OK)
			return result;
		if (f.mode == 3 || f.mode == 4)
			return ONVIF_FAULT_ActionNotSupported;
		if (f.mode == 5) {
			const double v = *f.value;
			// Rounds to the nearest of 8 steps and keeps at least 1, so a small velocity still
			// moves: 0.05 gives 0.9, cut to 0 and raised to 1, while 0.5 gives 4.
			const int32_t speed = std::clamp(static_cast<int32_t>(std::fabs(v) * 8 + 0.5), 1, 8);
			// Zero needs its own branch, because the clamp above would otherwise turn it into a
			// slow move.
			if (v == 0)
				ptzfc_stop_ptzf_moving(0, 0, 0, 0, 1, 0);
			else
				ptzfc_pan_tilt_zoom_focus_moving(0, 0, 0, 0, v > 0 ? 1 : -1, 0, 0, 0, speed, 0, 0);
		}
		return soap_answer(call, "<timg:MoveResponse></timg:MoveResponse>");
	}
	if (f.mode > 0 && f.valid) {
		zflens_onvif_request r = lens_request(f.mode);
		r.focus_value = static_cast<float>(*f.value);
		// A continuous move carries its speed in focus_value, so this field is 0 for it, as it is
		// when the request gives no speed.
		r.focus_speed = f.mode == 5 || !f.speed ? 0.0f : static_cast<float>(*f.speed);
		lens_send(r);
	}
	// An unknown source is reported ahead of values out of range when both apply.
	if (!known)
		return ONVIF_FAULT_ActionNotSupported;
	if (result != SOAP_OK)
		return result;
	return soap_answer(call, "<timg:MoveResponse></timg:MoveResponse>");
}
