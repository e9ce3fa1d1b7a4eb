/*
 * ptzf_center_moves.cpp - moves (continuous, absolute, relative, stop), the
 * manual mode and focus one-push.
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

/* ========================== moves and manual mode ========================== */

std::atomic<double> ptzfc_continuous_move_timeout{0};
// Set to 1 by a continuous API move that carries a focus direction. The next such move without one
// reads it and, when PTMOVEFOCUSMODE is 2, puts the focus module in working mode 1 and clears the
// flag.
std::atomic<int32_t> g_focus_manual{0};

namespace ptzfc_in {


// The index order 0 pan, 1 tilt, 2 zoom, 3 focus is shared by axis_at, axis_handler, status_op_of
// and the flag arrays of four; changing it in one place breaks the loops that pair them.
constexpr const char *kAxisNames[4] = {"Pan", "Tilt", "Zoom", "Focus"};

// Gives a reference, so the loops write modes and results straight into the request. An index
// outside 0..2 yields focus.
ptzfc_move_axis &axis_at(ptzfc_move_request &r, int32_t i)
{
	switch (i) {
	case 0: return r.pan;
	case 1: return r.tilt;
	case 2: return r.zoom;
	default: return r.focus;
	}
}

// The result can be null: call_axis answers that with -3, and stop_moving drops the axis from its
// wait.
ptzfc_protocol_handler *axis_handler(ptzfc_center *c, int32_t i)
{
	switch (i) {
	case 0: return c->pan_handler;
	case 1: return c->tilt_handler;
	case 2: return c->zoom_handler;
	default: return c->focus_handler;
	}
}

using status_op = int32_t (*ptzfc_protocol_ops::*)(void *, uint64_t, int32_t, void *);
// Gives a pointer to the operation's slot, not the operation itself, so one query loop can hand
// any axis to ptzfc_call_slot.
status_op status_op_of(int32_t i)
{
	switch (i) {
	case 0: return &ptzfc_protocol_ops::get_pan_moving_status;
	case 1: return &ptzfc_protocol_ops::get_tilt_moving_status;
	case 2: return &ptzfc_protocol_ops::get_zoom_moving_status;
	default: return &ptzfc_protocol_ops::get_focus_moving_status;
	}
}

// The result is on the monotonic clock in microseconds: a time-out of 2.5 gives now + 2500000.
int64_t continuous_deadline()
{
	/* No time-out, or one past the centre's own limit, runs the limit. */
	const double t = ptzfc_continuous_move_timeout.load();
	// Zero, negative and NaN values fail the first comparison and so take the limit as well.
	const double seconds = t > 0 && t < PTZF_CONTINUOUS_MOVE_MAX_S ? t : PTZF_CONTINUOUS_MOVE_MAX_S;
	return common_get_monotonic_us() + static_cast<int64_t>(seconds * 1000000.0);
}

// Takes the centre lock itself, so it is called with the lock free. dispatch_axes writes 0 here
// for absolute and relative moves, which carry no time-out.
void set_deadline(ptzfc_center *c, ptzfc_stream_state *s, int64_t when)
{
	std::lock_guard l(c->lock);
	s->move_deadline_us = when;
}

int32_t sign_of(int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

/* The flip rules for pan and tilt; false drops the axis. `refresh` is set
 * when a dropped continuous tilt should still push the deadline. */
bool flip_allows(ptzfc_center *c, ptzfc_stream_state *s, int32_t i, ptzfc_move_axis &a,
		 const ptzfc_axis_status &tilt_status, bool *refresh)
{
	// Continuous tilt is judged per flip mode below. A false return leaves the axis to
	// weigh_current_moves, which sets its mode to 0; a true return may have changed the sign of
	// a.value.
	const int32_t fm = c->flip_mode;
	// Pan, and tilt by absolute or relative moves, are refused only in flip mode 2 while flip_hold
	// is set.
	if (i == 0 || a.mode != 1)
		return !(fm == 2 && s->flip_hold);
	if (fm == 1) {
		// The tilt already runs in this direction at this speed: sending it again adds nothing, so
		// the request is dropped and only its deadline moves on.
		if (tilt_status.mode != 0 && sign_of(tilt_status.value) == sign_of(a.value) &&
		    static_cast<uint32_t>(tilt_status.speed) == a.speed) {
			*refresh = true;
			return false;
		}
		// With the flag set the tilt goes on until it is within 1 of either limit; a tilt equal to
		// tilt_max - 1 is dropped, one at tilt_max - 2 passes.
		if (s->digtal_flip_tilt_convert_flag) {
			if (s->tilt <= c->tilt_min + 1 || s->tilt >= c->tilt_max - 1) {
				*refresh = true;
				return false;
			}
			return true;
		}
		// The position is weighed on the first tilt after a stop only. tilt_flip_checked then
		// keeps the flag as it is, even when the tilt passes 8995 during the move, until
		// stop_moving clears both.
		if (s->tilt > 8995 && !s->tilt_flip_checked)
			s->digtal_flip_tilt_convert_flag = 1;
		s->tilt_flip_checked = 1;
		return true;
	}
	if (fm == 2) {
		if (s->flip_hold)
			return false;
		// With the picture turned over, up and down swap for the viewer, so the direction is
		// negated: 40 becomes -40.
		if (s->digital_flip)
			a.value = -a.value;
		return true;
	}
	// Here flip_hold does not refuse the tilt; in flip mode 3 with the down-limit flip enabled it
	// counts as a second reversal.
	const bool held = fm == 3 && s->flip_hold && st_int("ptz_VDownLimitFlip") == 1;
	// Two reversals cancel out: the sign changes when exactly one of digital_flip and held is
	// true. With both set, 40 stays 40.
	if ((s->digital_flip != 0) != held)
		a.value = -a.value;
	return true;
}

/* One axis operation by its mode; -3 when the module does not offer it. */
int32_t call_axis(ptzfc_center *c, int32_t i, const ptzfc_move_request &r, int32_t stream)
{
	// Runs on a request that the flip rules have already adjusted. The result codes are read later
	// by judge_results: 0 done at once, 1 accepted, 2 send again, negative values failed.
	ptzfc_protocol_handler *h = axis_handler(c, i);
	const ptzfc_move_axis &a = i == 0 ? r.pan : i == 1 ? r.tilt : i == 2 ? r.zoom : r.focus;
	if (!h)
		return -3;
	using ops = ptzfc_protocol_ops;
	const int32_t speed = static_cast<int32_t>(a.speed);
	using plain = int32_t (*ops::*)(void *, uint64_t, int32_t, int32_t, int32_t, int32_t);
	using zoomed = int32_t (*ops::*)(void *, uint64_t, int32_t, int32_t, int32_t, int32_t, int32_t);
	// One of the two pointers gets set. Absolute and relative zoom need their own type because
	// those operations take zoom_only as an extra argument.
	plain p = nullptr;
	zoomed z = nullptr;
	switch (a.mode) {
	case 1:
		p = i == 0 ? &ops::set_pan_continue : i == 1 ? &ops::set_tilt_continue : i == 2 ? &ops::set_zoom_continue
							       : &ops::set_focus_continue;
		break;
	case 2:
		if (i == 2)
			z = &ops::set_zoom_absolute;
		else
			p = i == 0 ? &ops::set_pan_absolute : i == 1 ? &ops::set_tilt_absolute : &ops::set_focus_absolute;
		break;
	case 3:
		if (i == 2)
			z = &ops::set_zoom_relative;
		else
			p = i == 0 ? &ops::set_pan_relative : i == 1 ? &ops::set_tilt_relative : &ops::set_focus_relative;
		break;
	default:
		return -3;
	}
	// Looks at the module's own slot: the member pointer is set by now, but the module may have
	// left that operation empty. Checking first also avoids five useless attempts with their
	// pauses.
	if (!(p ? h->ops.*p : nullptr) && !(z ? h->ops.*z : nullptr))
		return -3;
	int32_t result = -3;
	// The pause grows with each attempt, 10, 20, 30, 40 and 50 ms, so an axis that keeps failing
	// holds the caller for 150 ms on top of the calls.
	for (int32_t attempt = 1; attempt <= 5; attempt++) {
		result = p ? ptzfc_call_slot(h, p, r.cmd_no, stream, a.value, speed, r.wait)
			   : ptzfc_call_slot(h, z, r.cmd_no, stream, a.value, speed, r.zoom_only, r.wait);
		// 2 also ends the loop: it asks for a later repeat, which judge_results schedules with the
		// stream's own delay.
		if (result == 0 || result == 1 || result == 2)
			break;
		plat_sleep_us(10000 * attempt);
	}
	return result;
}

/* Queries the moving status of the flagged axes (module asked first) and
 * clears the flags of those that rest. True when none moves any more. */
bool poll_rest(int32_t stream, uint64_t cmd, int32_t *flags)
{
	// Starts zeroed, so an axis whose status nobody fills in reads as mode 0, at rest.
	ptzfc_moving_status q{};
	q.cmd_no = cmd;
	for (int32_t i = 0; i < 4; i++) {
		q.ask[i] = flags[i] != 0;
		q.axis[i].refresh = 1;
	}
	ptzfc_job_get_moving_status(stream, &q);
	bool any = false;
	for (int32_t i = 0; i < 4; i++) {
		// The caller's flag is cleared for good, so the next poll asks only about the axes that
		// still move.
		if (flags[i] && q.axis[i].mode == 0)
			flags[i] = 0;
		any = any || flags[i];
	}
	return !any;
}

// Shared body of both stop functions. Without `wait` it makes one pass; with it, a pass is a stop
// followed by up to 100 polls 10 ms apart, and up to 20 passes are made until the axes rest. The
// return value reflects the last stop call made, not whether the axes came to rest.
int32_t stop_moving(int32_t stream, uint64_t cmd, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus,
		    int32_t wait, bool with_tilt)
{
	ptzfc_center *c = centre();
	if (!c || stream < 0 || stream >= PTZF_STREAMS)
		return -1;
	ptzfc_stream_state &s = c->stream[stream];
	ptzfc_move_request &pending = s.repeat_request;
	// Forgets what flip_allows learnt during the tilt, so the next continuous tilt is weighed
	// afresh from its starting position.
	if (with_tilt && tilt)
		s.flip_hold = s.digtal_flip_tilt_convert_flag = s.tilt_flip_checked = 0;
	int32_t last = 0;
	for (int32_t pass = 0; pass < 20; pass++) {
		bool tilt_done = false;
		if (pan) {
			ptzfc_protocol_handler *h = c->pan_handler;
			if (h && h->ops.stop_pan) {
				last = ptzfc_call_slot(h, &ptzfc_protocol_ops::stop_pan, cmd, stream, 0);
				// A repeat job may already be queued with a pointer to this record. With the modes
				// at 0, ptzfc_pure_ptzf_moving finds nothing to do and returns, so the stopped
				// axis does not start again.
				pending.pan.mode = 0;
			} else {
				if (h && h->ops.stop_pan_tilt)
					last = ptzfc_call_slot(h, &ptzfc_protocol_ops::stop_pan_tilt, cmd, stream, 0);
				// The combined stop ends the tilt as well, so the tilt's repeat is cancelled along
				// with the pan's.
				pending.pan.mode = pending.tilt.mode = 0;
				// Keeps the tilt branch below from sending the same combined stop a second time in
				// this pass.
				tilt_done = true;
			}
		}
		if (with_tilt && tilt && !tilt_done) {
			ptzfc_protocol_handler *h = c->tilt_handler;
			if (h && h->ops.stop_tilt)
				last = ptzfc_call_slot(h, &ptzfc_protocol_ops::stop_tilt, cmd, stream, 0);
			else if (h && h->ops.stop_pan_tilt)
				last = ptzfc_call_slot(h, &ptzfc_protocol_ops::stop_pan_tilt, cmd, stream, 0);
			pending.tilt.mode = 0;
		}
		if (zoom) {
			ptzfc_protocol_handler *h = c->zoom_handler;
			if (h && h->ops.stop_zoom)
				last = ptzfc_call_slot(h, &ptzfc_protocol_ops::stop_zoom, cmd, stream, 0);
			pending.zoom.mode = 0;
			// Held to the end of the block, because the receive threads touch the centre's move
			// state too.
			std::lock_guard l(c->lock);
			c->focus_move_gate = 0;
			c->z_cmd_no_bak = 0;
			PTZF_LOG_AT(CLOG_INFO, "z_cmd_no_bak = 0");
		}
		if (focus) {
			ptzfc_protocol_handler *h = c->focus_handler;
			if (h && h->ops.stop_focus)
				last = ptzfc_call_slot(h, &ptzfc_protocol_ops::stop_focus, cmd, stream, 0);
			pending.focus.mode = 0;
			std::lock_guard l(c->lock);
			c->focus_move_detail = 0;
			c->focus_move_gate = 0;
		}
		// The caller does not want to wait: the countdown is set and the function leaves after
		// this single pass.
		if (!wait) {
			c->position_refresh_countdown = 5;
			break;
		}
		// Rebuilt on each pass, since poll_rest clears the entries. Axes without a handler are
		// taken out because nobody could report them at rest.
		int32_t flags[4] = {pan, with_tilt ? tilt : 0, zoom, focus};
		for (int32_t i = 0; i < 4; i++)
			if (!axis_handler(c, i))
				flags[i] = 0;
		bool rest = false;
		for (int32_t poll = 0; poll < 100 && !rest; poll++) {
			plat_sleep_us(10000);
			rest = poll_rest(stream, cmd, flags);
		}
		// When the polls run out with an axis still moving, the next pass sends the stops again.
		if (rest)
			break;
	}
	int32_t marked = ptzfc_manual_move_marker.load();
	// The exchange clears just the marker read above. If another thread has put a newer one there
	// in between, it stays and the idle flag is not raised.
	if (marked != 0 && ptzfc_manual_move_marker.compare_exchange_strong(marked, 0))
		ptzfc_idle_flag = 1;
	return last != 0 ? -1 : 0;
}

/* Posts a request record as job 46 or a stop record as job 45 and waits. */
int32_t post_and_wait(int32_t job, int32_t stream, const void *record)
{
	// Callers pass records from their own stack, so the wait is what keeps the record valid until
	// the job is done.
	return ptzfc_post(1, job, stream, record, 1, 0);
}

bool stream_ok(ptzfc_center *c, int32_t stream) { return c && stream >= 0 && stream < PTZF_STREAMS; }

} // namespace ptzfc_in

// Fills q->axis for the axes flagged in q->ask. The first failing query ends the call with -1, and
// the axes after it are not asked.
int32_t ptzfc_job_get_moving_status(int32_t stream, ptzfc_moving_status *q)
{
	ptzfc_center *c = centre();
	if (!c || !q)
		return -1;
	for (int32_t i = 0; i < 4; i++) {
		if (!q->ask[i])
			continue;
		ptzfc_protocol_handler *h = axis_handler(c, i);
		const int32_t r = ptzfc_call_slot(h, status_op_of(i), q->cmd_no, stream, &q->axis[i]);
		// No module took the question: the record stays as the caller prepared it and this is not
		// an error.
		if (r == PTZF_NOT_HANDLED)
			continue;
		if (r != 0) {
			PTZF_LOG_AT(CLOG_WARN, "PTZFC: Get %s moving status fail, result=%d", kAxisNames[i], r);
			return -1;
		}
	}
	return 0;
}

namespace {

/* Asks the modules how the requested axes move now: an axis the flip rule
 * refuses is dropped, a focus move is stopped first when others come, a
 * continuation in the same direction only extends its deadline. */
void weigh_current_moves(ptzfc_center *c, ptzfc_stream_state *s, ptzfc_move_request *r, int32_t (&stop_first)[4])
{
	// Only the axes the request wants to move are asked about; for the others the zeroed status
	// stays.
	ptzfc_moving_status q{};
	q.cmd_no = r->cmd_no;
	for (int32_t i = 0; i < 4; i++)
		q.ask[i] = axis_at(*r, i).mode != 0;
	ptzfc_job_get_moving_status(s->stream_id, &q);

	// Read before the loop, so a pan or tilt that the flip rule drops below still counts as a
	// reason to stop the focus.
	const bool others = r->pan.mode || r->tilt.mode || r->zoom.mode;
	for (int32_t i = 0; i < 4; i++) {
		ptzfc_move_axis &a = axis_at(*r, i);
		if (!a.mode)
			continue;
		// Repeats arrive with digital_flip_check 0: their tilt value has been through flip_allows
		// already, and a second pass would turn the sign back.
		if (r->digital_flip_check == 1 && i < 2) {
			bool refresh = false;
			if (!flip_allows(c, s, i, a, q.axis[1], &refresh)) {
				// Mode 0 takes the axis out of the rest of the move; if no axis is left,
				// ptzfc_pure_ptzf_moving returns 0 without sending anything.
				a.mode = 0;
				if (refresh)
					set_deadline(c, s, continuous_deadline());
				continue;
			}
		}
		if (a.mode == 1 && a.value == 0)
			continue;
		const ptzfc_axis_status &st = q.axis[i];
		if (!st.mode)
			continue;
		if (i == 3 && others) {
			PTZF_LOG_AT(CLOG_INFO, "PTZFC:Stop %s moving, cause PTZ is ready moving now, status: %d, direction: %d, speed: %d",
				  kAxisNames[i], st.mode, st.value, st.speed);
			// Only noted here; the stop itself is sent by stop_before_moving once all axes have
			// been weighed.
			stop_first[3] = 1;
		} else if (a.mode == 1 && st.mode == 1 && sign_of(st.value) == sign_of(a.value)) {
			// Focus has no share in the stream's deadline, so only pan, tilt and zoom push it on.
			if (i < 3)
				set_deadline(c, s, continuous_deadline());
		} else {
			PTZF_LOG_AT(CLOG_INFO, "PTZFC: %s is moving now, cur status: %d, direction: %d, speed: %d/%d", kAxisNames[i],
				  st.mode, st.value, st.speed, a.speed);
		}
	}
}

/* Stops the axes that must rest before the new move, and waits for them. */
void stop_before_moving(int32_t stream, uint64_t cmd, int32_t (&stop_first)[4])
{
	// The stop is sent without waiting and the polls here clear the entries of axes that rest, so
	// a later pass stops only what still moves. After ten passes of up to 100 polls the new move
	// goes ahead regardless.
	for (int32_t pass = 0; pass < 10 && (stop_first[0] || stop_first[1] || stop_first[2] || stop_first[3]); pass++) {
		ptzfc_pure_stop_moving(stream, cmd, stop_first[0], stop_first[1], stop_first[2], stop_first[3], 0);
		bool rest = false;
		for (int32_t poll = 0; poll < 100 && !rest; poll++) {
			plat_sleep_us(10000);
			rest = poll_rest(stream, cmd, stop_first);
		}
	}
}

// Runs before the axes are sent, so a completion that arrives during the send finds the number of
// its own move. Pan and tilt numbers belong to the stream, zoom and focus numbers to the centre.
void mark_moving(ptzfc_center *c, ptzfc_stream_state *s, const ptzfc_move_request *r)
{
	const bool pan = r->pan.mode, tilt = r->tilt.mode, zoom = r->zoom.mode, focus = r->focus.mode;
	/* The move numbers are written under the centre mutex: completions
	 * clear them on the receive threads. */
	{
		std::lock_guard l(c->lock);
		const bool dispatched[4] = {pan, tilt, zoom, focus};
		// Forgets ends reported for earlier moves; from here on an entry equal to this command
		// number means that this move has ended.
		for (int32_t i = 0; i < 4; i++)
			if (dispatched[i])
				s->ended_cmd_no[i] = 0;
		if (pan)
			s->pan_moving_cmd_no = r->cmd_no;
		if (tilt)
			s->tilt_moving_cmd_no = r->cmd_no;
		if (zoom) {
			c->zoom_moving_cmd_no = r->cmd_no;
			c->focus_move_gate = 0;
		}
		if (focus) {
			c->focus_moving_cmd_no = r->cmd_no;
			c->focus_move_detail = c->focus_move_gate = 0;
		}
	}
}

/* Hands the axes to the module that moves them together, or one by one. */
void dispatch_axes(ptzfc_center *c, ptzfc_stream_state *s, ptzfc_move_request *r)
{
	const int32_t stream = s->stream_id;
	const bool pan = r->pan.mode, tilt = r->tilt.mode;
	bool combined[4] = {};
	// A module that moves pan, tilt and zoom together goes first, then one for pan and tilt. The
	// request is passed whole, and the axes it covers are skipped below.
	if (c->owner_ptz_moving && c->owner_ptz_moving->ops.set_ptz_moving) {
		ptzfc_call_slot(c->owner_ptz_moving, &ptzfc_protocol_ops::set_ptz_moving, r->cmd_no, stream, r);
		// Without a pan or tilt in the request this branch is left out, and a zoom alone goes
		// through its own handler.
		combined[0] = combined[1] = combined[2] = true;
	} else if (c->owner_pan_tilt_moving && c->owner_pan_tilt_moving->ops.set_pan_tilt_moving && (pan || tilt)) {
		ptzfc_call_slot(c->owner_pan_tilt_moving, &ptzfc_protocol_ops::set_pan_tilt_moving, r->cmd_no, stream, r);
		combined[0] = combined[1] = true;
	}
	// Focus is not covered by either combined operation, so it is sent from here in all cases.
	for (int32_t i = 0; i < 4; i++) {
		ptzfc_move_axis &a = axis_at(*r, i);
		if (!a.mode || combined[i])
			continue;
		a.result = call_axis(c, i, *r, stream);
		// The deadline is one per stream and not per axis, so the last axis sent decides it.
		// Writing 0 removes what an earlier continuous move left behind.
		if (i < 3)
			set_deadline(c, s, a.mode == 1 ? continuous_deadline() : 0);
	}
}

void remark_dispatched(ptzfc_center *c, ptzfc_stream_state *s, const ptzfc_move_request *r)
{
	const bool pan = r->pan.mode, tilt = r->tilt.mode, zoom = r->zoom.mode, focus = r->focus.mode;
	/* Marks again what was dispatched: a replaced move's completion may
	 * have cleared the number meanwhile. A failed axis, or one whose own
	 * end was reported while it was being sent (a slow sender sees the
	 * module's ack and completion together), is not left marked as
	 * moving, or the regular check would poll it for good. */
	{
		std::lock_guard l(c->lock);
		auto ended = [&](int32_t i) { return s->ended_cmd_no[i] == r->cmd_no; };
		// Three outcomes for command 57: accepted and not ended writes 57; failed or already ended
		// clears a word that still holds 57; a word that meanwhile holds another number is left
		// alone.
		auto remark = [&](uint64_t &word, const ptzfc_move_axis &a, int32_t i) {
			if ((a.result >= 0 || a.result == PTZF_NOT_HANDLED) && !ended(i))
				word = r->cmd_no;
			else if (word == r->cmd_no)
				word = 0;
		};
		if (pan)
			remark(s->pan_moving_cmd_no, r->pan, 0);
		if (tilt)
			remark(s->tilt_moving_cmd_no, r->tilt, 1);
		if (zoom) {
			remark(c->zoom_moving_cmd_no, r->zoom, 2);
			// The backup number follows the same rule as the moving number: a zoom that has
			// already ended must not be recorded again.
			if (!ended(2))
				c->z_cmd_no_bak = r->cmd_no;
			PTZF_LOG_AT(CLOG_INFO, "g_ptzf_global_data->zoom_moving_cmd_no:%lu", static_cast<unsigned long>(c->zoom_moving_cmd_no));
			c->position_refresh_countdown = 5;
		}
		if (focus) {
			remark(c->focus_moving_cmd_no, r->focus, 3);
			c->focus_working_mode = 2;
		}
		// Only continuous pans set the direction. A mirrored picture reverses it, so that value 30
		// gives -1 with CAMERA_MIRROR on.
		if (r->pan.mode == 1) {
			int32_t dir = r->pan.value > 0 ? 1 : -1;
			if (st_int("CAMERA_MIRROR") != 0)
				dir = -dir;
			s->pan_direction = dir;
		}
		// The flag is set while an autoscan start point waits for its end point. The first
		// continuous pan in that time gives the scan its direction and later ones do not change
		// it; an absolute or relative pan has no such direction and ends the recording.
		if (c->autoscan_dir_flag) {
			if (r->pan.mode == 1 && c->autoscan_dir == 0)
				c->autoscan_dir = r->pan.value > 0 ? 1 : -1;
			else if (r->pan.mode == 2 || r->pan.mode == 3) {
				c->autoscan_dir_flag = 0;
				c->autoscan_dir = 0;
				c->autoscan_ref_pan = -999;
			}
		}
	}
}

/* Reads the axes' results: failures give -1, an axis done at once has its
 * position read, an axis the module asks for again is repeated. */
int32_t judge_results(ptzfc_center *c, ptzfc_stream_state *s, int32_t job, const ptzfc_move_request &request)
{
	const int32_t stream = s->stream_id;
	/* The repeat record and the move words are also cleared by the
	 * completions that the receive thread delivers: both under the lock. */
	std::unique_lock l(c->lock);
	/* The request may be the repeat record itself: judge on a copy. */
	ptzfc_move_request judged = request;
	ptzfc_move_request &pending = s->repeat_request;
	int32_t ret = 0, repeats = 0;
	bool done_at_once = false;
	for (int32_t i = 0; i < 4; i++) {
		const ptzfc_move_axis &a = axis_at(judged, i);
		ptzfc_move_axis &p = axis_at(pending, i);
		// An axis that is not part of this move must not be sent again from an older repeat.
		if (!a.mode) {
			p.mode = 0;
			continue;
		}
		switch (a.result) {
		case -1:
		case -2:
			PTZF_LOG_AT(CLOG_WARN, "PTZFC: move %s timeout or cancel, stream ID:%d, moving mode:%d, value:%d", kAxisNames[i],
				 stream, a.mode, a.value);
			ret = -1;
			p.mode = 0;
			break;
		case -3:
			PTZF_LOG_AT(CLOG_WARN, "PTZFC: move %s fail, stream ID:%d, moving mode:%d, value:%d", kAxisNames[i], stream, a.mode,
				 a.value);
			ret = -1;
			p.mode = 0;
			break;
		case 0:
		case 1:
			p.mode = 0;
			break;
		case 2:
			// Copies the axis as it was sent, with a tilt sign the flip rule may have changed.
			p = a;
			repeats++;
			break;
		default:
			break;
		}
		// The axis is already where it should be, so its moving number is dropped here and the
		// position is read below.
		if (a.result == 0) {
			uint64_t &word = i == 0 ? s->pan_moving_cmd_no : i == 1 ? s->tilt_moving_cmd_no
							  : i == 2 ? c->zoom_moving_cmd_no : c->focus_moving_cmd_no;
			word = 0;
			done_at_once = true;
		}
	}
	bool resend = false;
	// One failed axis cancels the repeats of the others as well; a move is repeated only if no
	// axis failed.
	if (ret == -1 || repeats == 0) {
		for (int32_t i = 0; i < 4; i++)
			axis_at(pending, i).mode = 0;
	} else if (pending.pan.mode || pending.tilt.mode || pending.zoom.mode || pending.focus.mode) {
		pending.cmd_no = judged.cmd_no;
		// The flip rule has been applied to the stored values; applying it again would reverse the
		// tilt.
		pending.digital_flip_check = 0;
		pending.wait = judged.wait;
		pending.zoom_only = judged.zoom_only;
		resend = true;
	}
	// Must come before the repeat: ptzfc_pure_ptzf_moving takes the same lock.
	l.unlock();
	if (done_at_once) {
		PTZF_LOG_AT(CLOG_INFO, "prepare GET PTZF position");
		// The read waits 100 ms before it runs on the main queue.
		jobq_add_delay_job(c->main_queue, 100, 3, PTZF_JOB_GET_PTZF_POS, stream, 0, 0);
	}
	if (resend) {
		// A waiting caller gets the repeat on this thread, after the delay. Its result is not
		// added to `ret`, which covers the first sending.
		if (judged.wait) {
			plat_sleep_us(s->repeat_delay_us);
			ptzfc_pure_ptzf_moving(s, job, &pending, nullptr);
		} else {
			// The job carries a pointer to the stream's own repeat record, which outlives this
			// call. A stop in the meantime zeroes its modes, and the job then does nothing. The
			// delay is turned into milliseconds: 50000 us gives 50.
			jobq_add_delay_job(c->main_queue, s->repeat_delay_us / 1000, 1, job, stream,
					   static_cast<int64_t>(reinterpret_cast<intptr_t>(&pending)), 0);
		}
	}
	return ret;
}

} // namespace

// Weighs the running moves, stops what must rest, marks the numbers, sends, marks again and judges
// the results. That order matters: completions arrive on other threads during the send and need
// the numbers in place. `job` is used only to post a repeat; `out`, when given, receives the
// command number before the send.
int32_t ptzfc_pure_ptzf_moving(ptzfc_stream_state *s, int32_t job, ptzfc_move_request *r, uint64_t *out)
{
	ptzfc_center *c = centre();
	if (!c || !s || !r)
		return PTZF_NOT_HANDLED;
	if (!r->pan.mode && !r->tilt.mode && !r->zoom.mode && !r->focus.mode)
		return 0;
	const int32_t stream = s->stream_id;
	// The centre's remote request is one shared record, so its mutex is held from the first
	// weighing until its modes are cleared after the send. An early return releases it through the
	// lock object.
	const bool remote = r == &c->remote_request;
	std::unique_lock<std::mutex> remote_lock;
	if (remote)
		remote_lock = std::unique_lock(c->remote_mutex);
	if (!c->pan_tilt_present) {
		c->flip_mode = st_int("FLIP");
		c->mirror = st_int("MIRROR");
	}

	int32_t stop_first[4] = {};
	weigh_current_moves(c, s, r, stop_first);

	// Read again after weighing, which may have dropped pan or tilt.
	const bool pan = r->pan.mode, tilt = r->tilt.mode, zoom = r->zoom.mode, focus = r->focus.mode;
	if (!pan && !tilt && !zoom && !focus)
		return 0;
	// flip_hold survives only a request with a continuous tilt in it; a pan alone, a zoom, a focus
	// or a tilt to a position ends it.
	if (((pan || tilt) && r->tilt.mode != 1) || (!pan && !tilt))
		s->flip_hold = 0;
	{
		std::lock_guard l(c->lock); /* the completion callback writes it too */
		s->moving_busy = 1;
	}

	stop_before_moving(stream, r->cmd_no, stop_first);
	mark_moving(c, s, r);
	// For head moves under focus mode 2 the focus module is switched once: the recorded mode
	// changes only if the module accepts, so a refused switch is tried again with the next move.
	if ((pan || tilt) && !r->keep_focus_mode && c->focus_working_mode != 2 && c->pt_move_focus_mode == 2) {
		ptzfc_protocol_handler *h = c->focus_handler;
		if (h && h->ops.set_focus_working_mode && ptzfc_call_slot(h, &ptzfc_protocol_ops::set_focus_working_mode, 0, 2, 1) == 0)
			c->focus_working_mode = 2;
	}
	if (out)
		*out = r->cmd_no;
	ptzfc_rearm_self_return(s);
	// The API functions fill the results with -1, which judge_results takes as a time-out.
	// Resetting them keeps axes sent by a combined operation from being judged on that old value.
	for (int32_t i = 0; i < 4; i++)
		axis_at(*r, i).result = PTZF_NOT_HANDLED;

	dispatch_axes(c, s, r);

	remark_dispatched(c, s, r);

	if (remote) {
		// Must follow remark_dispatched, which still needs the modes. Cleared before the mutex is
		// released, so the shared record does not start the same move again.
		for (int32_t i = 0; i < 4; i++)
			axis_at(*r, i).mode = 0;
		remote_lock.unlock();
	}
	{
		std::lock_guard l(c->lock);
		s->moving_busy = 0;
	}
	// Zoom and focus changes bring the regular check forward on the poll queue.
	if (zoom || focus)
		jobq_add_delay_job(c->poll_queue, 1, 2, PTZF_JOB_REGULAR_CHECK, 1, 0, 0);

	const int32_t ret = judge_results(c, s, job, *r);
	s->last_move_us = common_get_monotonic_us();
	return ret;
}

// The one of the two stop functions that handles tilt and, when tilt is asked for, resets its flip
// state.
int32_t ptzfc_pure_stop_moving(int32_t stream, uint64_t cmd, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus,
			       int32_t wait)
{
	return stop_moving(stream, cmd, pan, tilt, zoom, focus, wait, true);
}

// Does not act on a tilt request and leaves the flip state alone, so a one-push focus can stop
// zoom and focus without disturbing what a tilt has learnt.
int32_t ptzfc_pure_stop_moving_pzf(int32_t stream, uint64_t cmd, int32_t pan, int32_t zoom, int32_t focus,
				   int32_t wait)
{
	return stop_moving(stream, cmd, pan, 0, zoom, focus, wait, false);
}

int32_t ptzfc_pure_focus_one_push(int32_t stream, uint64_t cmd, int32_t option)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	{
		std::lock_guard l(c->lock);
		if (c->stream[0].pan_moving_cmd_no && c->stream[0].tilt_moving_cmd_no && c->zoom_moving_cmd_no)
			return 0;
	}
	ptzfc_moving_status q{};
	q.cmd_no = cmd;
	q.ask[3] = 1;
	ptzfc_job_get_moving_status(stream, &q);
	// A focus already in motion is stopped together with the zoom, then asked again up to ten
	// times before the one-push is sent.
	if (q.axis[3].mode != 0) {
		ptzfc_pure_stop_moving_pzf(stream, cmd, 0, 0, 1, 1);
		for (int32_t i = 0; i < 10; i++) {
			q.axis[3].refresh = 1;
			ptzfc_job_get_moving_status(stream, &q);
			if (q.axis[3].mode == 0)
				break;
			plat_sleep_us(20);
		}
	}
	ptzfc_protocol_handler *h = c->focus_handler;
	if (!h || !h->ops.set_focus_one_push)
		return -1;
	{
		// Written before the call, so a quick completion finds its number. The detail value 1
		// tells a one-push from an ordinary focus move, for which mark_moving writes 0.
		std::lock_guard l(c->lock);
		c->focus_moving_cmd_no = cmd;
		c->focus_move_detail = 1;
		c->focus_move_gate = 0;
	}
	jobq_add_job(c->poll_queue, 2, PTZF_JOB_REGULAR_CHECK, 1, 0, 0, 0);
	const int32_t r = ptzfc_call_slot(h, &ptzfc_protocol_ops::set_focus_one_push, cmd, option);
	// Done at once and accepted both count as success; the working mode is recorded only then.
	if (r == 0 || r == 1) {
		c->focus_working_mode = 1;
		return 0;
	}
	return -1;
}

// Handles the jobs that belong to manual operation and passes the rest to
// ptzfc_switch_by_mode_job, which may leave this mode. A null param2 is refused up front because
// the cases below read their record through it.
int32_t ptzfc_manual_mode(ptzfc_stream_state *s, int32_t job, int32_t param1, void *param2)
{
	ptzfc_center *c = centre();
	if (!c || !s || !param2)
		return PTZF_NOT_HANDLED;
	switch (job) {
	case PTZF_JOB_STOP_PTZF_MOVING: {
		PTZF_LOG_AT(CLOG_INFO, "case PTZF_JOB_STOP_PTZF_MOVING");
		const auto *r = static_cast<const ptzfc_stop_request *>(param2);
		const int32_t result =
			ptzfc_pure_stop_moving(s->stream_id, r->cmd_no, r->pan, r->tilt, r->zoom, r->focus, r->wait);
		// The focus mode is sent again only after a stop that included pan or tilt, and only if
		// the setting is not 2; a zoom or focus stop leaves it as it is.
		if (!r->pan && !r->tilt) {
			PTZF_LOG_AT(CLOG_WARN, "back to manual mode, don't re-send PT-focus mode, ex:focus");
		} else if (const int32_t mode = st_int("PTMOVEFOCUSMODE"); mode != 2) {
			PTZF_LOG_AT(CLOG_INFO, "back to manual mode, then re-send PT-focus mode");
			ptzfc_set_pt_move_focus_mode(mode);
		}
		jobq_add_delay_job(c->main_queue, 100, 3, PTZF_JOB_GET_PTZF_POS, s->stream_id, 0, 0);
		return result;
	}
	case PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING:
		PTZF_LOG_AT(CLOG_INFO, "case PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING");
		c->preset_shown = 0;
		if (!c->autoscan_dir_flag)
			ptzfc_update_ptzf_osd();
		return ptzfc_pure_ptzf_moving(s, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, static_cast<ptzfc_move_request *>(param2),
					      nullptr);
	case PTZF_JOB_SET_FOCUS_ONE_PUSH: {
		c->preset_shown = 0;
		ptzfc_update_ptzf_osd();
		const auto *r = static_cast<const ptzfc_one_push_record *>(param2);
		// For this job the stream number comes from param1 and not from the stream state.
		return ptzfc_pure_focus_one_push(param1, r->cmd_no, r->option);
	}
	case PTZF_JOB_INITIALIZE_LENS: {
		const auto *r = static_cast<const ptzfc_setting_record *>(param2);
		ptzfc_digital_zoom_ratio = 1.0f;
		const int32_t last = ptzfc_initialize_lens_handlers(r->cmd_no, r->value);
		return last == 0 || last == 1 ? 0 : -1;
	}
	case PTZF_JOB_GOTO_PRESET_BY_INDEX:
		return ptzfc_switch_to_goto_mode(s, static_cast<const ptzfc_goto_request *>(param2)->index, 0);
	default:
		return ptzfc_switch_by_mode_job(s, job, param2);
	}
}

// For a repeat job that is already queued: it still runs, but finds no mode set and returns at
// once.
void ptzfc_clear_pending_moves(ptzfc_stream_state *s)
{
	if (!s)
		return;
	for (int32_t i = 0; i < 4; i++) {
		axis_at(s->repeat_request, i).mode = 0;
		axis_at(s->repeat_request, i).value = 0;
	}
}

void ptzfc_reset_main_queue()
{
	ptzfc_center *c = centre();
	if (!c)
		return;
	c->queue_resets++;
	jobq_remove_job(c->main_queue, INT_MAX, INT_MAX, INT_MAX);
	// Queued after the removal, which could otherwise take the check out with the rest.
	jobq_add_job(c->main_queue, 2, PTZF_JOB_REGULAR_CHECK, 1, 0, 0, 0);
}

int32_t ptzfc_get_moving_info(ptzfc_moving_status *record)
{
	ptzfc_center *c = centre();
	if (!c || !record)
		return -1;
	// Keeps the numbers together: completions change them under the same lock, so the caller gets
	// one consistent picture.
	std::lock_guard l(c->lock);
	// The `ask` fields serve as output here: each gets the low 32 bits of a move number, 0 for an
	// axis with no move recorded. Pan and tilt are those of stream 0.
	record->ask[0] = static_cast<int32_t>(c->stream[0].pan_moving_cmd_no & 0xFFFFFFFFu);
	record->ask[1] = static_cast<int32_t>(c->stream[0].tilt_moving_cmd_no & 0xFFFFFFFFu);
	record->ask[2] = static_cast<int32_t>(c->zoom_moving_cmd_no & 0xFFFFFFFFu);
	record->ask[3] = static_cast<int32_t>(c->focus_moving_cmd_no & 0xFFFFFFFFu);
	return 0;
}

int32_t ptzfc_has_pan_tilt()
{
	ptzfc_center *c = centre();
	return c ? c->pan_tilt_present.load() : 0;
}

// Length of the way from `from` to `to` in the given direction, across the end of the range if
// needed. Direction 0 gives -1.
int32_t ptzc_calculate_pan_moving_distance(int32_t direction, int32_t maximum, int32_t minimum, int32_t from, int32_t to)
{
	PTZF_LOG_AT(CLOG_INFO, "ptzc calculate pan moving distance, dir:%d", direction);
	if (direction == 0)
		return -1;
	// With a range of 0..36000, going up from 35000 to 1000 takes (1000 - 0) + (36000 - 35000) =
	// 2000.
	if (direction > 0)
		return to >= from ? to - from : (to - minimum) + (maximum - from);
	// The same the other way: going down from 1000 to 35000 takes (1000 - 0) + (36000 - 35000) =
	// 2000.
	return to <= from ? from - to : (from - minimum) + (maximum - to);
}

/* ---- the API moves ---- */

int32_t ptzfc_pan_tilt_zoom_focus_moving(int32_t stream, int32_t pan_dir, int32_t tilt_dir, int32_t zoom_dir,
					 int32_t focus_dir, int32_t pan_speed, int32_t tilt_speed, int32_t zoom_speed,
					 int32_t focus_speed, int32_t digital_flip_check, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!stream_ok(c, stream))
		return -1;
	if (!pan_dir && !tilt_dir && !zoom_dir && !focus_dir) {
		PTZF_LOG_AT(CLOG_WARN, "PTZFC: : All parameter is invalid");
		return -1;
	}
	const int32_t dirs[4] = {pan_dir, tilt_dir, zoom_dir, focus_dir};
	// The conversion to unsigned turns a negative speed into a huge one, so the single test
	// against 100 catches both ends.
	const uint32_t speeds[4] = {static_cast<uint32_t>(pan_speed), static_cast<uint32_t>(tilt_speed),
				    static_cast<uint32_t>(zoom_speed), static_cast<uint32_t>(focus_speed)};
	for (int32_t i = 0; i < 4; i++) {
		// The speed of an axis without a direction is ignored, whatever it holds.
		if (dirs[i] && speeds[i] > 100) {
			PTZF_LOG_AT(CLOG_WARN, "PTZFC: All parameter is invalid, P:%d/%d, T:%d/%d, Z:%d/%d, F:%d/%d,", pan_dir, pan_speed,
				 tilt_dir, tilt_speed, zoom_dir, zoom_speed, focus_dir, focus_speed);
			return -1;
		}
	}
	if (focus_dir) {
		g_focus_manual = 1;
		printf("g_focus_manual = %d\n", 1);
	} else if (g_focus_manual.load() == 1 && st_int("PTMOVEFOCUSMODE") == 2) {
		ptzfc_protocol_handler *h = c->focus_handler;
		if (h && h->ops.set_focus_working_mode && ptzfc_call_slot(h, &ptzfc_protocol_ops::set_focus_working_mode, 0, 1, 1) == 0)
			c->focus_working_mode = 1;
		g_focus_manual = 0;
	}
	ptzfc_move_request r{};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.digital_flip_check = digital_flip_check;
	r.wait = wait;
	// The direction doubles as the continuous move's value: its sign gives the way, and an axis
	// with 0 is left out with mode 0.
	for (int32_t i = 0; i < 4; i++)
		axis_at(r, i) = {.mode = dirs[i] ? 1 : 0, .speed = speeds[i], .value = dirs[i], .result = -1};
	return post_and_wait(PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, stream, &r);
}

int32_t ptzfc_stop_ptzf_moving(int32_t stream, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!stream_ok(c, stream))
		return -1;
	// Nothing to stop is a success and posts no job, unlike a move without axes, which gives -1.
	if (!pan && !tilt && !zoom && !focus)
		return 0;
	ptzfc_stop_request r{.cmd_no = ptzfc_next_cmd_no(c), .wait = wait, .pan = pan, .tilt = tilt, .zoom = zoom, .focus = focus};
	return post_and_wait(PTZF_JOB_STOP_PTZF_MOVING, stream, &r);
}

int32_t ptzfc_stop_pan_tilt(int32_t stream)
{
	const int32_t result = ptzfc_stop_ptzf_moving(stream, 1, 1, 0, 0, 0);
	/* The module drops to manual focus while the head moves; the user's
	 * choice of focusing after a move is put back. */
	int32_t mode = -1;
	ptzfc_get_focus_working_mode(0, &mode);
	if (mode == 0 && st_int("PTMOVEFOCUSMODE") == 2)
		ptzfc_set_pt_move_focus_mode(2);
	return result;
}

namespace {

/* Relative (mode 3, `given` = value not 0) and absolute (mode 2, `given` =
 * a target) moves of the four axes. */
int32_t axes_move(int32_t stream, int32_t mode, const int32_t (&values)[4], const uint32_t (&speeds)[4],
		  int32_t digital_flip_check, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!stream_ok(c, stream) || !c->initialised.load())
		return -1;
	// The whole request is checked before a command number is taken; one bad speed rejects the
	// other axes too.
	bool any = false;
	for (int32_t i = 0; i < 4; i++) {
		// 0 is a real absolute target but no relative move. For absolute moves anything below
		// -999999998, such as -999999999, means that the axis is not given.
		const bool given = mode == 3 ? values[i] != 0 : values[i] >= -999999998;
		if (!given)
			continue;
		any = true;
		// Pan and tilt take speeds up to 255, zoom and focus up to 7; the speed of an axis not
		// given is not checked.
		if (speeds[i] > (i < 2 ? 255u : 7u))
			return -1;
	}
	if (!any)
		return -1;
	ptzfc_move_request r{};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.digital_flip_check = digital_flip_check;
	r.wait = wait;
	for (int32_t i = 0; i < 4; i++) {
		const bool given = mode == 3 ? values[i] != 0 : values[i] >= -999999998;
		axis_at(r, i) = {.mode = given ? mode : 0, .speed = speeds[i], .value = values[i], .result = -1};
	}
	return post_and_wait(PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, stream, &r);
}

// Sends the zoom alone with zoom_only set, which call_axis hands to the module's absolute or
// relative zoom operation. The callers check speed and value first.
int32_t zoom_only_move(int32_t stream, int32_t mode, int32_t value, uint32_t speed, int32_t digital_flip_check,
		       int32_t wait)
{
	ptzfc_center *c = centre();
	if (!stream_ok(c, stream) || !c->initialised.load())
		return -1;
	ptzfc_move_request r{};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.digital_flip_check = digital_flip_check;
	r.wait = wait;
	r.zoom_only = 1;
	const int32_t idle_value = mode == 2 ? kNoTarget : 0;
	// The other axes are inactive through mode 0; their values are also set to what means "no
	// move" for this mode.
	for (int32_t i = 0; i < 4; i++)
		axis_at(r, i) = {.mode = 0, .speed = 0xFFFFFFFFu, .value = idle_value, .result = -1};
	r.zoom = {.mode = mode, .speed = speed, .value = value, .result = -1};
	return post_and_wait(PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, stream, &r);
}

} // namespace

int32_t ptzfc_relative_move(int32_t stream, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus, uint32_t pan_speed,
			    uint32_t tilt_speed, uint32_t zoom_speed, uint32_t focus_speed, int32_t digital_flip_check,
			    int32_t wait)
{
	// Mode 3: the values are distances, and an axis with 0 stays out of the move.
	return axes_move(stream, 3, {pan, tilt, zoom, focus}, {pan_speed, tilt_speed, zoom_speed, focus_speed},
			 digital_flip_check, wait);
}

int32_t ptzfc_absolute_move(int32_t stream, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus, uint32_t pan_speed,
			    uint32_t tilt_speed, uint32_t zoom_speed, uint32_t focus_speed, int32_t digital_flip_check,
			    int32_t wait)
{
	// Mode 2: the values are targets, so a caller must mark an unused axis with a value below
	// -999999998 and not with 0.
	return axes_move(stream, 2, {pan, tilt, zoom, focus}, {pan_speed, tilt_speed, zoom_speed, focus_speed},
			 digital_flip_check, wait);
}

int32_t ptzfc_relative_zoom_move(int32_t stream, int32_t distance, uint32_t speed, int32_t digital_flip_check,
				 int32_t wait)
{
	ptzfc_center *c = centre();
	if (!stream_ok(c, stream) || !c->initialised.load() || distance == 0 || speed > 7)
		return -1;
	return zoom_only_move(stream, 3, distance, speed, digital_flip_check, wait);
}

int32_t ptzfc_absolute_zoom_move(int32_t stream, int32_t target, uint32_t speed, int32_t digital_flip_check,
				 int32_t wait)
{
	ptzfc_center *c = centre();
	if (!stream_ok(c, stream) || !c->initialised.load())
		return -1;
	// No target is a success with nothing sent. It is tested before the speed, so a bad speed does
	// not matter in that case.
	if (target < -999999998)
		return 0;
	if (speed > 7)
		return -1;
	return zoom_only_move(stream, 2, target, speed, digital_flip_check, wait);
}

