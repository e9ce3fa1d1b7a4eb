/*
 * ptzf_center_masks.cpp - click-to-centre and the editing of PTZ privacy masks.
 */
#include "component/ptzfc/ptzf_center_internal.h"
#include "component/ptzfc/ptzf_auto_tracking_mode.h"
#include "component/ptzfc/ptzf_goto_mode.h"
#include "component/ptzfc/ptzf_patrol_mode.h"
#include "component/ptzfc/ptzf_return_mode.h"
#include "component/ptzfc/ptzf_scan_mode.h"
#include "component/ptzfc/ptzf_schedule_mode.h"
#include "component/ptzfc/ptzf_sequence_mode.h"
#include "component/ptzfc/ptzf_tour_mode.h"
#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "common_functions/uart_functions.h"
#include "component/image/hal_dptz.h"
#include "component/image/hal_osd.h"
#include "component/img_function_registry/img_function_registry.h"
#include "component/media/protocol_http.h"
#include "component/ptzfc/ptzf_privacy.h"
#include "component/ptzfc/ptzf_protocol_pelco_d.h"
#include "component/ptzfc/ptzf_protocol_pelco_p.h"
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"
#include "component/ptzfc/ptzf_protocol_tavik_transfer.h"
#include "component/ptzfc/ptzf_protocol_tavik_ztp2.h"
#include "component/ptzfc/ptzf_protocol_visca.h"
#include "platform/platform.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <pthread.h>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>
#include <unistd.h>

using namespace ptzfc_in;

/* ============================== click-to-centre ============================== */

namespace ptzfc_in {

// Multiplying by this turns degrees into radians; dividing by it turns the results of acos and
// atan back into degrees.
constexpr float kDeg = 3.14159265358979f / 180.0f;

// Brings an angle into 0 up to but not including 360 by whole turns: -45 becomes 315 and 360
// becomes 0.
float wrap360(float a)
{
	while (a < 0)
		a += 360;
	while (a >= 360)
		a -= 360;
	return a;
}

// Cuts toward zero at two decimals, the resolution of the head's positions: 12.349 gives 12.34 and
// -12.349 gives -12.34.
float trunc2(float v) { return std::trunc(v * 100) / 100; }

/* Job 57's record travels as values (nothing to free if the queue drops
 * it): x and y in 16 bits each, the speed above them. */
int64_t pack_point(int32_t x, int32_t y, int32_t speed)
{
	// The step through uint16_t keeps a negative value from spilling ones into the fields above
	// it; clamping first means a huge value ends at the limit instead of wrapping round to a
	// plausible point.
	auto u16 = [](int32_t v) { return static_cast<uint64_t>(static_cast<uint16_t>(std::clamp(v, -32768, 32767))); };
	return static_cast<int64_t>(u16(x) | u16(y) << 16 | static_cast<uint64_t>(static_cast<uint32_t>(speed)) << 32);
}

// Runs the queued click: reads the current position, picks the field of view for the current zoom,
// lets ptzfc_center_point_angles work out the target and starts a pan and tilt move. It returns -1
// without moving when there is no table or no position.
int32_t center_on_point_job(ptzfc_center *c, int32_t stream, int64_t packed)
{
	const int32_t speed = static_cast<int32_t>(static_cast<uint64_t>(packed) >> 32);
	// The casts to int16_t bring the sign back, so a packed 0xFFFF is read as -1 and not as 65535.
	int32_t x = static_cast<int16_t>(packed & 0xFFFF), y = static_cast<int16_t>((packed >> 16) & 0xFFFF);
	/* Without a field-of-view table there is no geometry (logged once). */
	if (!c->fov_table || c->fov_length <= 0) {
		static std::atomic<bool> told{false};
		// exchange returns the old value, so exactly one caller sees false and logs, even when
		// several arrive together.
		if (!told.exchange(true))
			PTZF_LOG_AT(CLOG_INFO, "no zoom field-of-view table: no centring");
		return -1;
	}
	ptzfc_stream_state &s = c->stream[stream];
	// This mounting replaces the stream's flip settings altogether: only y is mirrored, and the
	// flags in the other branch are not looked at. Mirroring is about the middle of a 0 to 100
	// scale, so 30 becomes 70 and 50 stays.
	if (c->molvex_25x && two_mount()) {
		y = 100 - y;
	} else {
		if (s.image_flip)
			x = 100 - x;
		if (s.digital_flip)
			y = 100 - y;
	}
	/* A silent head would hold the main queue for good: give up after 2 s. */
	const int64_t give_up = common_get_monotonic_us() + 2000000;
	ptzfc_position pos;
	for (;;) {
		// The record is cleared and given a new command number for each try, so nothing from a
		// failed attempt is carried into the next one.
		pos = {};
		pos.cmd_no = ptzfc_next_cmd_no(c);
		pos.preset_job = 1;
		pos.retries = 10;
		if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, stream, &pos) == 0)
			break;
		// The deadline is tested after a failed try, so at least one request is made however long
		// it takes.
		if (common_get_monotonic_us() >= give_up)
			return -1;
		plat_sleep_us(10000);
	}
	/* The zoom position indexes the table; outside it the nearest entry. */
	const ptzfc_fov &fov = c->fov_table[std::clamp(pos.zoom, 0, c->fov_length - 1)];
	int32_t pan = 0, tilt = 0;
	ptzfc_center_point_angles(pos.pan, pos.tilt, fov.h, fov.v, x, y, s.digital_flip, &pan, &tilt);
	printf("pan = %d, tilt = %d, speed = %d\n", pan, tilt, speed);
	// Marks an axis without a target. Such an axis gets mode 0, while an axis with a real target
	// gets mode 2; zoom and focus carry the marker here so that centring changes only the
	// direction.
	constexpr int32_t none = -999999999;
	ptzfc_move_request r{};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.pan = {pan <= none ? 0 : 2, static_cast<uint32_t>(speed), pan, -1};
	r.tilt = {tilt <= none ? 0 : 2, static_cast<uint32_t>(speed), tilt, -1};
	r.zoom = {0, 0, none, -1};
	r.focus = {0, 0, none, -1};
	return ptzfc_pure_ptzf_moving(&s, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, &r, nullptr);
}

} // namespace ptzfc_in

// Turns a clicked point into the pan and tilt that bring it to the middle of the picture. Angles
// go in and out as hundredths of a degree, h and v are the view in degrees, and x and y run from 0
// to 100 with 50 in the middle. The click becomes a point on a sphere round the head, is rotated
// by the current tilt, and is read back as two angles.
void ptzfc_center_point_angles(int32_t pan, int32_t tilt, float h, float v, int32_t x, int32_t y,
			       int32_t digital_flip, int32_t *new_pan, int32_t *new_tilt)
{
	const float p = static_cast<float>(pan) / 100, t = static_cast<float>(tilt) / 100;
	const float dx = std::trunc(static_cast<float>(x) - 50), dy = std::trunc(static_cast<float>(y) - 50);
	float a = p, e = t;
	// A click on the exact middle keeps the present direction, and a view height of zero or less
	// would make the divisions below meaningless.
	if ((dx != 0 || dy != 0) && v > 0) {
		// The radius is chosen so that 50 units, half the picture height, span half of v. With v =
		// 60 it is 50 / sin 30 = 100, so at tilt 0 a click at x = 50, y = 100 gives a tilt of
		// about 30.
		const float r = 50 / std::sin(v / 2 * kDeg);
		// Brings the horizontal offset to the same units as dy, as x also runs to 100 across a
		// picture that is usually wider than high.
		const float u = dx * h / v;
		/* Outside the view's circle there is no root: the plane at 0. */
		const float rest = r * r - (u * u + dy * dy);
		const float d = rest > 0 ? std::sqrt(rest) : 0;
		const float ct = std::cos((90 - t) * kDeg), st = std::sin((90 - t) * kDeg);
		const float a1 = dy * ct - d * st;
		const float z = dy * st + d * ct;
		const float k = -4.371139e-08f;
		const float xx = u * k - a1, yy = u + a1 * k;
		const float n = std::sqrt(yy * yy + xx * xx + z * z);
		if (n > 0) {
			// Rounding can push z / n slightly past 1, where acos gives NaN; the clamp prevents
			// that. w is the angle from the vertical axis, which is why the tilt is 90 minus w.
			const float w = std::fmod(std::acos(std::clamp(z / n, -1.0f, 1.0f)) / kDeg, 360.0f);
			const float sw = std::sin(w * kDeg);
			const float b = std::clamp(sw != 0 ? (xx / n) / sw : 1.0f, -1.0f, 1.0f);
			const float g = trunc2(std::acos(b) / kDeg);
			e = 90 - trunc2(w);
			// On an axis the quotient yy / xx is either undefined or zero, so the offset comes
			// from the arc cosine alone.
			if (xx == 0 || yy == 0) {
				a = p + g;
			} else {
				// atan gives a value between -90 and 90, so a point to the left wraps: -30 becomes
				// 330, and adding it to the pan turns 30 degrees back once the sum is wrapped.
				const float f = trunc2(wrap360(std::atan(yy / xx) / kDeg));
				a = p + f;
				// atan cannot tell opposite directions apart. A negative b means the point lies
				// behind the present pan, as happens when the click passes the vertical, and half
				// a turn puts it on the right side.
				if (f != g && b < 0)
					a += 180;
			}
			a = wrap360(a);
		}
	}
	if (!digital_flip) {
		*new_pan = static_cast<int32_t>(std::trunc(a * 100));
		*new_tilt = static_cast<int32_t>(std::trunc(e * 100));
		return;
	}
	// A flipped picture is described by the other pose for the same direction: pan half a turn on
	// and tilt counted past the vertical. A middle click at pan 9000, tilt 3000 thus gives 27000
	// and 15000.
	if (pan < 18000 || a > 180)
		a -= 180;
	else
		a += 180;
	// This is twice the pan minus the shifted angle, which also mirrors the horizontal offset. For
	// a pan of 0 to 35999 the result lies from -18000 to below 72000, so a single correction by
	// 36000 is enough.
	int32_t np = static_cast<int32_t>(std::trunc((static_cast<float>(pan) - a * 100) + static_cast<float>(pan)));
	if (np < 0)
		np += 36000;
	else if (np >= 36000)
		np -= 36000;
	*new_pan = np;
	*new_tilt = static_cast<int32_t>(std::trunc((180 - e) * 100));
}

// Only queues the move; center_on_point_job reads the position and computes the target later. The
// return value therefore says nothing about whether the head reached the point.
int32_t ptzfc_center_on_point(int32_t stream, int32_t x, int32_t y, int32_t speed)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	ptzfc_osd_preset_number = 0;
	return jobq_add_job(c->main_queue, 1, PTZF_JOB_CENTER_ON_POINT, stream, pack_point(x, y, speed), 0, 1);
}

/* ========================== privacy-mask editing ========================== */

namespace ptzfc_in {

/* Flags of the form: a new mask is being placed, a clear is forced, and a
 * new mask was cleared (masks are then stored unset; nothing resets it). */
std::atomic<int32_t> g_mask_new{0}, g_mask_force_clear{0}, g_mask_cleared_new{0};
/* Job 58's record, handed to the job 59 it posts. */
ptzfc_privacy_mask_request g_edit_request{};

/* The handler of the in-module masks: per interface the first offering the
 * enable, the last such interface winning; none without a head. */
ptzfc_protocol_handler *mask_handler(ptzfc_center *c)
{
	if (!c->pan_tilt_present)
		return nullptr;
	ptzfc_protocol_handler *found = nullptr;
	for (ptzfc_interface *itf : c->interfaces) {
		// The lock covers only the walk through this interface's handlers. The pointer found is
		// used after it is released, so a handler has to outlive the job that uses it.
		std::lock_guard l(itf->lock);
		for (ptzfc_protocol_handler *h : itf->handlers)
			if (h->ops.set_privacy_mask_enable) {
				found = h;
				// Leaves only the inner loop; the outer one goes on, which lets a later interface
				// replace the handler found so far.
				break;
			}
	}
	return found;
}

/* Stream 0's position for the masks; a silent head is given 2 s. */
bool mask_position(ptzfc_center *c, ptzfc_position *pos)
{
	const int64_t give_up = common_get_monotonic_us() + 2000000;
	for (;;) {
		*pos = {};
		pos->cmd_no = ptzfc_next_cmd_no(c);
		pos->retries = 10;
		if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, 0, pos) == 0)
			return true;
		if (common_get_monotonic_us() >= give_up)
			return false;
		plat_sleep_us(10000);
	}
}

// May block for about 2 s through mask_position. If no position arrives, the remembered one is
// still forgotten but no update follows.
void redraw_masks(ptzfc_center *c)
{
	ptzf_privacy_forget_position();
	ptzfc_position pos;
	if (mask_position(c, &pos))
		ptzf_privacy_update_by_position(pos.pan, pos.tilt, pos.zoom);
}

// Key names count from 1 while the table counts from 0: index 0 with "MaskHsize_%02d" writes
// MaskHsize_01. Nothing is committed here; the callers do that once after their last key.
void mask_key(const char *fmt, int32_t index, const std::string &value)
{
	char key[32];
	snprintf(key, sizeof key, fmt, index + 1);
	st_set(key, value.c_str());
}

void store_mask_keys(const ptzfc_privacy_mask &m, int32_t i)
{
	mask_key("MaskEnable_%02d", i, std::to_string(m.enable));
	mask_key("MaskHsize_%02d", i, std::to_string(m.width));
	// The stored height is one more than the height in memory, so 23 is saved as 24. The form and
	// the restore step in mask_clean_job subtract the one again; all three must change together.
	mask_key("MaskVsize_%02d", i, std::to_string(m.height + 1));
	mask_key("PTZF_MaskPos_%02d", i,
		 std::to_string(m.pan) + "," + std::to_string(m.tilt) + "," + std::to_string(m.zoom));
	mask_key("MaskSet_%02d", i, std::to_string(m.set));
}

// The slot is optional, so a handler without it is simply passed over.
void cancel_edit(ptzfc_protocol_handler *h, uint64_t cmd)
{
	if (h->ops.cancel_privacy_mask_edit_mode)
		ptzfc_call_slot(h, &ptzfc_protocol_ops::cancel_privacy_mask_edit_mode, cmd, 1);
}

/* Job 58: edit mask n. */
int32_t mask_edit_mode_job(ptzfc_center *c, int32_t n)
{
	ptzfc_protocol_handler *h = mask_handler(c);
	if (!h || n < 0 || n >= c->mask_max)
		return -1;
	PTZF_LOG_AT(CLOG_INFO, "[0]pre privacy_edit_mode_cmd, edit_index:%d", c->mask_edit_index);
	// An edit already under way is left as it is and reported as success. The Mask_Edit branch of
	// the form sets the index to -1 before posting, so that its job gets past this test.
	if (c->mask_edit_index >= 0)
		return 0;
	PTZF_LOG_AT(CLOG_INFO, "[1] cur_edix_index<0 (no current edit inx)");
	c->mask_edit_index = n;
	// Job 59 receives a pointer to this record after the present function has returned, so a local
	// variable would no longer exist by then. There is one such record, and a later edit
	// overwrites it.
	ptzfc_privacy_mask_request &r = g_edit_request;
	r = {};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.is_new_edit = 1;
	r.mask = r.edit = n;
	// Bit 1 stands for the enable state, 2 for the colours and 4 for the size; mask_info_job reads
	// the matching fields by these bits.
	r.bits = 1;
	r.enable = 1;
	r.current = st_int("MaskColorCurrent");
	r.primary = st_int("MaskColorPrimary");
	const ptzfc_privacy_mask &m = c->masks[n];
	// A mask that has a stored place is shown again for editing: the head travels there and the
	// frame is drawn. An unset mask has no place to go to, so its edit starts at the current view.
	if (m.set) {
		r.bits |= 2 | 4;
		r.width = m.width;
		r.height = m.height;
		ptzfc_move_request mv{};
		mv.cmd_no = ptzfc_next_cmd_no(c);
		mv.pan = {2, 90, m.pan, -1};
		mv.tilt = {2, 90, m.tilt, -1};
		mv.zoom = {2, 7, m.zoom, -1};
		mv.focus = {0, 0, -999999999, -1};
		ptzfc_pure_ptzf_moving(&c->stream[0], PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, &mv, nullptr);
		// One side above the limit is enough to use the mask's own size: 40 by 10 is drawn as it
		// is, while 31 by 23 becomes 32 by 24.
		const bool own = m.width > 31 || m.height > 23;
		ptzf_privacy_draw_edit_frame(own ? m.width : 32, own ? m.height : 24);
		c->mask_editing = 1;
	}
	PTZF_LOG_AT(CLOG_INFO, "l_pm_job_id = PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS");
	jobq_add_delay_job(c->main_queue, 10, 1, PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS,
			   static_cast<int64_t>(ptzfc_next_cmd_no(c)), static_cast<int64_t>(reinterpret_cast<intptr_t>(&r)), 0);
	return 0;
}

/* Job 59: enable, colour, size or place of one mask. */
int32_t mask_info_job(ptzfc_center *c, uint64_t cmd, const ptzfc_privacy_mask_request *r)
{
	ptzfc_protocol_handler *h = mask_handler(c);
	// Every slot called without a test further down is checked here, before any state changes.
	if (!h || !r || !h->ops.set_privacy_mask_color || !h->ops.set_privacy_mask_width_height ||
	    !h->ops.set_privacy_mask_pos_info || r->mask < 0 || r->mask >= c->mask_max)
		return -1;
	const int32_t m = r->mask;
	ptzfc_privacy_mask &t = c->masks[m];
	int32_t e = c->mask_edit_index;
	const int32_t u = c->mask_color_current, tp = c->mask_color_primary;
	// Sends the colours, remembers them in the centre and then repeats the current position to the
	// handler. If the position cannot be read, the colours still count as set.
	auto colour_step = [&](int32_t index, int32_t current, int32_t primary) {
		ptzfc_call_slot(h, &ptzfc_protocol_ops::set_privacy_mask_color, cmd, index, current, primary, 0);
		c->mask_color_current = current;
		c->mask_color_primary = primary;
		ptzfc_position pos;
		if (mask_position(c, &pos) && h->ops.update_pan_tilt_pos_for_privacy_mask)
			ptzfc_call_slot(h, &ptzfc_protocol_ops::update_pan_tilt_pos_for_privacy_mask, cmd, pos.pan, pos.tilt, 1);
	};
	// The request's edit index is taken only when no edit is open. An open edit keeps its own
	// index, so e can differ from the mask m that the request names.
	if (r->edit >= 0 && e < 0)
		c->mask_edit_index = e = r->edit;
	if (r->is_new_edit) {
		// A new edit takes just the current colour from the request. The primary one stays as the
		// centre holds it, where the form has already put any value it was given.
		colour_step(e, r->edit >= 0 || e >= 0 ? r->current : u, tp);
	} else if (r->enable_change || (r->bits & 2)) {
		// Without an open edit a colour request has no target and is dropped, while an enable
		// change repeats the present colours with index -1.
		if (e < 0) {
			if (r->enable_change)
				colour_step(-1, u, tp);
		} else if ((r->bits & 2) && r->current >= 0 && r->primary >= 0 && (r->current != u || r->primary != tp)) {
			colour_step(e, r->current, r->primary);
		} else if (r->enable_change && !(r->bits & 2)) {
			colour_step(-1, u, tp);
		}
	}
	// A new edit sends the enable state even when it equals the remembered one; other requests
	// send it only on a change.
	if (r->is_new_edit || ((r->bits & 1) && r->enable != t.enable)) {
		ptzfc_call_slot(h, &ptzfc_protocol_ops::set_privacy_mask_enable, cmd, m, r->enable, 1);
		PTZF_LOG_AT(CLOG_INFO, "pm enable");
		shell("/usr/local/bin/test_privacymask --disable");
		redraw_masks(c);
		t.enable = r->enable;
	}
	if (r->is_new_edit || ((r->bits & 4) && (r->width != t.width || r->height != t.height))) {
		ptzfc_call_slot(h, &ptzfc_protocol_ops::set_privacy_mask_width_height, cmd, m, r->is_new, r->width, r->height, 0);
		// The size is kept in memory only. It reaches the settings when an enable change is stored
		// at the end of this job.
		t.width = c->mask_edit_width = r->width;
		t.height = c->mask_edit_height = r->height;
		PTZF_LOG_AT(CLOG_INFO, "after set mask size, redraw other mask");
		redraw_masks(c);
		// Set by the form when colours and size arrive together: the edit frame is drawn, with 32
		// by 24 if either side is zero.
		if (r->is_new == 1) {
			PTZF_LOG_AT(CLOG_INFO, "privacy is_new = 1");
			redraw_masks(c);
			const bool sized = c->mask_edit_width && c->mask_edit_height;
			ptzf_privacy_draw_edit_frame(sized ? c->mask_edit_width : 32, sized ? c->mask_edit_height : 24);
			c->mask_editing = 1;
			ptzfc_position pos;
			// The handler learns the present position for the new mask, but the table entry keeps
			// its old one until a request with set_position arrives.
			if (mask_position(c, &pos))
				ptzfc_call_slot(h, &ptzfc_protocol_ops::set_privacy_mask_pos_info, cmd, m, pos.pan, pos.tilt, pos.zoom, 0);
		}
	}
	// Fixing the place ends the edit: the position goes to the handler and the table, the edit
	// index returns to -1 and edit mode is cancelled. Without set_position an open edit stays
	// open.
	if ((r->is_new_edit || r->enable_change) && r->set_position) {
		ptzfc_position pos;
		if (!mask_position(c, &pos))
			return -1; /* nothing stored without a place */
		if (h->ops.update_pan_tilt_pos_for_privacy_mask)
			ptzfc_call_slot(h, &ptzfc_protocol_ops::update_pan_tilt_pos_for_privacy_mask, cmd, pos.pan, pos.tilt, 1);
		ptzfc_call_slot(h, &ptzfc_protocol_ops::set_privacy_mask_pos_info, cmd, m, pos.pan, pos.tilt, pos.zoom, 0);
		t.pan = pos.pan, t.tilt = pos.tilt, t.zoom = pos.zoom;
		c->mask_edit_index = -1;
		cancel_edit(h, cmd);
	} else if (c->mask_edit_index < 0) {
		cancel_edit(h, cmd);
	}
	// Enable changes are the only requests that write the settings, and they save the whole mask
	// with both colours. Failing to get a position above returns before this point.
	if (r->enable_change) {
		t.set = g_mask_cleared_new.load() ? 0 : 1;
		store_mask_keys(t, m);
		st_set_int("MaskColorCurrent", c->mask_color_current);
		st_set_int("MaskColorPrimary", c->mask_color_primary);
		st_commit();
		c->mask_editing = 0;
	}
	return 0;
}

/* Job 61: clear mask index, all from 16 on, or (negative) only redraw. */
int32_t mask_clean_job(ptzfc_center *c, uint64_t cmd, int32_t index)
{
	ptzfc_protocol_handler *h = mask_handler(c);
	if (!h || !h->ops.set_privacy_mask_all_disable || !h->ops.set_privacy_mask_color ||
	    !h->ops.set_privacy_mask_width_height || !h->ops.set_privacy_mask_pos_info)
		return -1;
	PTZF_LOG_AT(CLOG_INFO, "(1)prepare entry:%s", "ptzfc_clean_privacy_mask_info_cmd");
	PTZF_LOG_AT(CLOG_INFO, "(2)prepare entry:%s", "ptzfc_clean_privacy_mask_info_cmd");
	cancel_edit(h, cmd);
	auto clear_one = [&](int32_t i) {
		// Resets the entry and writes its keys but leaves the commit to the caller, so clearing
		// all masks needs just one.
		c->masks[i] = {0, 32, 23, 0, 0, PTZF_EMPTY, PTZF_EMPTY, PTZF_EMPTY};
		store_mask_keys(c->masks[i], i);
	};
	/* Leaving the edit of an existing mask puts it back as stored. */
	auto restore = [&](int32_t i) {
		// Size comes back from the settings, since an edit may have changed it in memory. The
		// position needs no reading, because an unfinished edit does not touch it in the table.
		c->mask_editing = 0;
		ptzfc_privacy_mask &m = c->masks[i];
		m.set = m.enable = 1;
		char key[32];
		snprintf(key, sizeof key, "MaskHsize_%02d", i + 1);
		m.width = st_int(key);
		snprintf(key, sizeof key, "MaskVsize_%02d", i + 1);
		m.height = st_int(key) - 1;
		redraw_masks(c);
		return 0;
	};
	int32_t result = 0;
	if (index >= 0 && index < c->mask_max) {
		// Four cases follow. A new mask is disabled and cleared; an existing one being edited is
		// restored; one not being edited is cleared if forced and otherwise restored.
		const bool fresh = g_mask_new.load() != 0, forced = g_mask_force_clear.load() != 0;
		if ((!c->mask_editing || fresh) && (forced || fresh))
			result = ptzfc_call_slot(h, &ptzfc_protocol_ops::set_privacy_mask_enable, cmd, index, 0, 1);
		if (c->mask_editing && !fresh)
			return restore(index);
		if (!forced && !fresh) {
			g_mask_new = 0;
			return restore(index);
		}
		clear_one(index);
		st_commit();
		g_mask_force_clear = 0;
		if (fresh)
			g_mask_cleared_new = 1;
		g_mask_new = 0;
	} else if (index >= c->mask_max) {
		c->mask_color_current = c->mask_color_primary = 0;
		g_mask_force_clear = 0;
		result = ptzfc_call_slot(h, &ptzfc_protocol_ops::set_privacy_mask_all_disable, cmd, 1);
		for (int32_t i = 0; i < PTZF_MASK_ROOM; i++)
			clear_one(i);
		st_commit();
	}
	// A negative index falls through to here, so it only redraws and returns 0.
	shell("/usr/local/bin/test_privacymask --disable");
	if (c->mask_editing == 1)
		c->mask_editing = 0;
	redraw_masks(c);
	return result;
}

/* A form value: the whole decimal number, or `absent` when missing or not
 * a number (so no text can reach a table as an index). */
int32_t form_int(ptzfc_form_param_fn param, void *source, const char *name, int32_t absent)
{
	const char *text = param(source, name);
	if (!text)
		return absent;
	char *end = nullptr;
	// strtol sets errno on overflow but does not clear it on success, so an old value would make a
	// good number look bad.
	errno = 0;
	const long v = strtol(text, &end, 10);
	// The end pointer rejects empty text and trailing characters: "12" is accepted, "12a" is not.
	if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
		return absent;
	return static_cast<int32_t>(v);
}

// Adapts an HTTP request to the form's lookup function: POST requests are searched in their POST
// values, all others in the GET values.
const char *request_param(void *source, const char *name)
{
	auto *r = static_cast<parser_data *>(source);
	return http_get_param(r, name, r->method == HTTP_METHOD_POST ? HTTP_SESSION_POST : HTTP_SESSION_GET);
}

} // namespace ptzfc_in

// Applies one submitted form. Flags and colours take effect at once, then a single action is
// chosen: MaskEnableNo comes first, a missing MaskNo leads to the edit fields, MaskNo 1 to 16
// changes that mask, and 0 with MaskClr clears. The mask work itself is posted as jobs, and the
// result is 0 even if posting fails.
int32_t ptzfc_privacy_mask_form(ptzfc_form_param_fn param, void *source, char *reply, int32_t size)
{
	if (!param)
		return 0;
	static const char *const names[] = {"MaskEnableNo",     "MaskEnable_State", "MaskSet_Flag",	 "MaskNo",
					    "Mask_Edit",	"MaskEdit_Mode",    "Mask_Edit_Check", "Get_Mask_Edit",
					    "MaskClr",		"MaskColorCurrent", "MaskColorPrimary", "MaskWidth",
					    "MaskHeight",	"DispMaxGroup",	    "Mask_New",	       "MaskForceClr"};
	// Text already in the reply is kept and the echoed fields are added after it, so the caller
	// must pass an initialised buffer. strnlen stops at size if no terminator is found.
	std::string out = reply && size > 0 ? std::string(reply, strnlen(reply, static_cast<size_t>(size))) : "";
	for (const char *n : names)
		if (const char *v = param(source, n))
			out += std::string(n) + "=" + v + "\r\n";

	/* Indexes outside the table count as not given. */
	auto within = [](int32_t v, int32_t lo, int32_t hi, int32_t absent) { return v >= lo && v <= hi ? v : absent; };
	// The numbering differs by field: MaskEnableNo counts from 0, whereas MaskNo and Mask_Edit
	// count from 1, and MaskNo 0 is reserved for clearing.
	const int32_t enable_no = within(form_int(param, source, "MaskEnableNo", -1), 0, 15, -1);
	const int32_t enable_state = form_int(param, source, "MaskEnable_State", -1);
	const int32_t set_flag = form_int(param, source, "MaskSet_Flag", 0);
	const int32_t mask_no = within(form_int(param, source, "MaskNo", -1), 0, 16, -1);
	const int32_t edit = within(form_int(param, source, "Mask_Edit", -1), 1, 16, -1);
	const int32_t edit_check = form_int(param, source, "Mask_Edit_Check", -1);
	const int32_t get_edit = form_int(param, source, "Get_Mask_Edit", 0);
	const int32_t clear = form_int(param, source, "MaskClr", -1);
	const int32_t width = form_int(param, source, "MaskWidth", -1);
	const int32_t height_in = form_int(param, source, "MaskHeight", -1);
	// Memory holds the height less one. The test avoids overflow at the smallest integer; a
	// missing height becomes -2 and still fails the size check.
	const int32_t height = height_in > INT32_MIN ? height_in - 1 : height_in;
	const int32_t group = form_int(param, source, "DispMaxGroup", -1);
	/* Colours: negative ones count as 0; the module takes 127 for 14. */
	auto colour = [&](const char *n) {
		// INT32_MIN marks a missing field, so that a submitted -5 can be told apart and becomes 0,
		// while a missing one gives -1.
		const int32_t v = form_int(param, source, n, INT32_MIN);
		return v == INT32_MIN ? -1 : v < 0 ? 0 : v == 14 ? 127 : v;
	};
	const int32_t current = colour("MaskColorCurrent"), primary = colour("MaskColorPrimary");
	// Mere presence sets the flag, whatever the value. It stays set until mask_clean_job uses and
	// resets it.
	if (param(source, "Mask_New"))
		g_mask_new = 1;
	if (param(source, "MaskForceClr"))
		g_mask_force_clear = 1;

	ptzfc_center *c = centre();
	auto post = [&](int32_t job, const void *record) {
		return c ? ptzfc_post(1, job, static_cast<int64_t>(ptzfc_next_cmd_no(c)), record, 1, 0) : -1;
	};
	if (c && current >= 0) {
		ptzf_privacy_set_mask_color(current);
		st_set_int("MaskColorCurrent", current);
		c->mask_color_current = current;
	}
	if (c && primary >= 0) {
		st_set_int("MaskColorPrimary", primary);
		c->mask_color_primary = primary;
		st_commit();
	}
	if (enable_no >= 0) {
		st_set_int("Mask", enable_no);
		if (enable_state >= 0 && c) {
			ptzfc_privacy_mask_request r{};
			r.cmd_no = ptzfc_next_cmd_no(c);
			r.mask = enable_no;
			// With -1 the job does not open an edit for a mask that is only being switched.
			r.edit = -1;
			r.enable_change = 1;
			r.bits = 1;
			r.enable = enable_state;
			r.set_position = set_flag > 0 && group != 1 ? 1 : 0;
			r.current = r.primary = -1;
			post(PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS, &r);
		}
	} else if (mask_no < 0) {
		if (edit > 0) {
			if (c) {
				c->mask_edit_index = -1;
				shell("/usr/local/bin/test_privacymask --disable");
				if (c->initialised)
					post(PTZF_JOB_SET_PRIVACY_MASK_EDIT_MODE,
					     reinterpret_cast<const void *>(static_cast<intptr_t>(edit - 1)));
				c->masks[edit - 1].set = 0;
			}
		} else if (edit_check > 0) {
			if (c && c->initialised && c->mask_edit_index >= 0)
				post(PTZF_JOB_SET_PRIVACY_MASK_EDIT_MODE,
				     reinterpret_cast<const void *>(static_cast<intptr_t>(c->mask_edit_index)));
		} else if (get_edit != 0) {
			// The number counts from 0 and is -1 when no edit is open.
			out += "Mask_Edit_Index=" + std::to_string(c ? c->mask_edit_index : 0) + "\n";
		}
	} else if (mask_no > 0 && c) {
		const int32_t index = mask_no - 1;
		ptzfc_privacy_mask_request r{};
		r.cmd_no = ptzfc_next_cmd_no(c);
		r.mask = r.edit = index;
		r.current = current;
		r.primary = primary;
		const bool colours = current >= 0 && primary >= 0, size_ok = width > 0 && height > 0;
		// Colours and size together start a new edit; one of them alone only adjusts an edit
		// already open. MaskNo 3 with width 40 and height 20 becomes index 2 and 40 by 19.
		if (colours && size_ok) {
			r.is_new_edit = 1;
			r.bits = 1 | 2 | 4;
			r.is_new = 1;
			r.enable = 1;
			r.width = width;
			r.height = height;
			post(PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS, &r);
		} else if (c->mask_edit_index >= 0 && (colours || size_ok)) {
			r.bits = static_cast<uint8_t>((colours ? 2 : 0) | (size_ok ? 4 : 0));
			r.width = width;
			r.height = height;
			post(PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS, &r);
		}
	} else if (mask_no == 0 && clear > 0 && c) {
		// The index travels in the pointer argument itself and must not be dereferenced. MaskClr 3
		// gives index 2, and 17 or more gives 16.
		post(PTZF_JOB_CLEAN_PRIVACY_MASK_INFO, reinterpret_cast<const void *>(static_cast<intptr_t>(std::min(clear, 17) - 1)));
	}
	if (reply && size > 0) {
		// One byte is kept for the terminator, so a long reply is cut short.
		const size_t n = std::min(out.size(), static_cast<size_t>(size) - 1);
		memcpy(reply, out.data(), n);
		reply[n] = '\0';
	}
	return 0;
}

int32_t ptzfc_cgi_set_privacy_mask(parser_data *request, char *reply, int32_t size)
{
	if (!request)
		return 0;
	return ptzfc_privacy_mask_form(request_param, request, reply, size);
}

namespace ptzfc_in {

// The meaning of param2 depends on the job: an index for editing and clearing, a record pointer
// for job 59. Any other job number is handled as a clear.
int32_t mask_job(ptzfc_center *c, int32_t job, uint64_t cmd, int64_t param2)
{
	switch (job) {
	case PTZF_JOB_SET_PRIVACY_MASK_EDIT_MODE:
		return mask_edit_mode_job(c, static_cast<int32_t>(param2));
	case PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS:
		return mask_info_job(c, cmd, rec<const ptzfc_privacy_mask_request>(param2));
	default:
		// A value too wide for 32 bits becomes -1 and only redraws; plain truncation could turn it
		// into a valid index and clear that mask.
		return mask_clean_job(c, cmd, param2 < INT32_MIN || param2 > INT32_MAX ? -1 : static_cast<int32_t>(param2));
	}
}

} // namespace ptzfc_in

