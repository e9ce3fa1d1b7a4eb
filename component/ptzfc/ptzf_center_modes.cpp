/*
 * ptzf_center_modes.cpp - switching a stream between the manual and automatic
 * modes.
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

/* ============================= mode switching ============================= */

std::atomic<int32_t> ptzfc_ai_home_flag{0};
std::atomic<int32_t> ptzfc_ai_goto_flag{0};
std::atomic<int32_t> ptzfc_correction_text_flag{0};

// Forgets the moves in progress on the stream: both command numbers, the deadline, the direction
// and the repeat request's modes go to zero. A null stream is ignored.
void ptzfc_clear_move_words(ptzfc_stream_state *s)
{
	if (!s)
		return;
	s->pan_moving_cmd_no = s->tilt_moving_cmd_no = 0;
	s->move_deadline_us = 0;
	s->pan_direction = 0;
	// Mode 0 marks an axis as not moving. Only the mode is cleared, so the other words of each
	// axis entry keep their last values.
	for (int32_t i = 0; i < 4; i++)
		axis_at(s->repeat_request, i).mode = 0;
}

namespace {

/* The digital-PTZ home view of stream 0, as every preset or automode
 * request starts from the whole picture. */
void dptz_home()
{
	// The ratio is reset even when no digital PTZ service is there to move, so it must not depend
	// on the handle test below.
	ptzfc_digital_zoom_ratio = 1.0f;
	if (hal_dptz_prop *prop = hal_dptz_service_handle())
		hal_dptz_home_go(prop, 0);
}

// A missing setting counts as off, and so does text that does not start with a number, because
// strtol then gives 0.
bool ai_plugin_on()
{
	auto v = st_get("ai.plugin");
	return v && strtol(v->c_str(), nullptr, 10) != 0;
}

// Wraps a mode change in a request with a fresh command number and posts it. What the three values
// mean depends on the job, and ptzfc_switch_by_mode_job is the reader to keep in step with: the
// on/off flag sits in second for tour, scan and patrol, but in first for sequence and tracking.
int32_t post_mode_job(int32_t job, int32_t stream, int32_t first, int32_t second, int32_t third)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	ptzfc_mode_request q{ptzfc_next_cmd_no(c), first, second, third};
	return ptzfc_post(1, job, stream, &q, 1, 0);
}

} // namespace

// Does the whole reset without taking c->lock, so the caller must hold it already, as
// ptzfc_init_manual_mode does. Returns -1 only when the centre or the stream is missing.
int32_t ptzfc_init_manual_mode_locked(ptzfc_stream_state *s, int32_t clear_status)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	PTZF_LOG_AT(CLOG_INFO, "initial manual mode,state_machine=PTZF_STATE_MANUAL");
	/* The flip bookkeeping of the moves starts afresh in manual mode. */
	s->flip_hold = s->digtal_flip_tilt_convert_flag = s->tilt_flip_checked = 0;
	s->flip_request = {};
	ptzfc_rearm_self_return(s);
	ptzfc_reset_main_queue();
	ptzfc_clear_move_words(s);
	s->state_machine = PTZF_STATE_MANUAL;
	ptzfc_update_ptzf_osd();
	if (c->pan_tilt_present) {
		const int32_t flip = st_int("ptz_VFlipFunc");
		PTZF_LOG_AT(CLOG_INFO, "voperate_angle:%d vflip_flag:%d vdown_limit_flip:%d", st_int("ptz_VOperateAngle"), flip,
			  st_int("ptz_VDownLimitFlip"));
		// A flip job is posted only when the stored setting differs from the flip mode in force,
		// so entering manual mode repeatedly does not queue needless flips.
		if (flip != c->flip_mode) {
			// The job carries the address of this request, not its contents, so it is kept in the
			// stream state, which outlives this call. A local variable would be gone by the time
			// the job runs.
			s->flip_request = {ptzfc_next_cmd_no(c), flip, 1, 0};
			jobq_add_job(c->main_queue, 1, PTZF_JOB_SET_FLIP_MODE, s->stream_id,
				     static_cast<int64_t>(reinterpret_cast<intptr_t>(&s->flip_request)), 0, 0);
		}
	}
	// The exchange consumes the flag: a value of 1 becomes 0 and the function leaves
	// AUTO_MODE_STATUS untouched, even with clear_status 1. The next call then clears the status
	// as usual, unless the flag was set again.
	int32_t home = 1;
	if (ptzfc_ai_home_flag.compare_exchange_strong(home, 0))
		return 0;
	// With the status at 0, ptzfc_pause_automode sees nothing to pause, so callers that want the
	// automode remembered must pass something other than 1.
	if (clear_status == 1)
		st_set_int("AUTO_MODE_STATUS", 0);
	return 0;
}

// Variant for callers that do not hold c->lock.
int32_t ptzfc_init_manual_mode(ptzfc_stream_state *s, int32_t clear_status)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	std::lock_guard l(c->lock);
	return ptzfc_init_manual_mode_locked(s, clear_status);
}

// Runs a move or one-push job for an automode if the mode issued it, and otherwise drops to manual
// mode and runs the job there. param2 must be a ptzfc_move_request for the moving job and a
// ptzfc_one_push_record for anything else, as the cast goes by the job number alone.
int32_t ptzfc_mode_run_own(ptzfc_stream_state *s, int32_t job, int32_t stream, void *param2,
			   const std::function<bool(uint64_t)> &owned, int32_t give_way)
{
	ptzfc_center *c = centre();
	const bool move = job == PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING;
	const uint64_t cmd = move ? static_cast<ptzfc_move_request *>(param2)->cmd_no
				  : static_cast<const ptzfc_one_push_record *>(param2)->cmd_no;
	bool own;
	{
		// The owner test reads ids under the lock, but the lock is released before the calls
		// below, because the switch to manual mode takes it again.
		std::lock_guard l(c->lock);
		own = owned(cmd);
	}
	if (!own)
		return ptzfc_give_way_to_manual(s, job, stream, param2, give_way);
	int32_t result;
	if (move) {
		result = ptzfc_pure_ptzf_moving(s, job, static_cast<ptzfc_move_request *>(param2), nullptr);
	} else {
		const auto *r = static_cast<const ptzfc_one_push_record *>(param2);
		result = ptzfc_pure_focus_one_push(stream, r->cmd_no, r->option);
	}
	// A failed move ends the automode. The status is cleared here whatever give_way says, as that
	// value only applies to jobs the mode does not own.
	if (result != 0)
		ptzfc_init_manual_mode(s, 1);
	return result;
}

// Clears the ids that belong to a finished command and tells whether one matched. Types 1 to 4
// stand for pan, tilt, zoom and focus, 5 for zoom with focus, 6 for pan with tilt. With type 6,
// cmd 7, pan id 7 and tilt id 9, pan becomes 0, tilt stays 9 and the result is true.
bool ptzfc_clear_move_ids(uint64_t cmd, uint32_t type, uint64_t *pan, uint64_t *tilt, uint64_t *zoom,
			  uint64_t *focus)
{
	bool matched = false;
	auto clear = [&](uint64_t *id) {
		// An id of 0 means nothing is pending, so it is never a match, not even for cmd 0. Null
		// pointers are allowed for axes the caller does not track.
		if (id && *id && *id == cmd) {
			*id = 0;
			matched = true;
		}
	};
	if (type == 1 || type == 6)
		clear(pan);
	if (type == 2 || type == 6)
		clear(tilt);
	if (type == 3 || type == 5)
		clear(zoom);
	if (type == 4 || type == 5)
		clear(focus);
	return matched;
}

// The mode switch must come first, so that the job is handled by a stream already in manual state
// with its old move words cleared.
int32_t ptzfc_give_way_to_manual(ptzfc_stream_state *s, int32_t job, int32_t stream, void *param2,
				 int32_t clear_status)
{
	ptzfc_init_manual_mode(s, clear_status);
	return ptzfc_manual_mode(s, job, stream, param2);
}

// Starts or ends an automode by posting jobs; the mode itself changes later, when the job runs.
// The number selects the kind and the index: 1 to 16 are scan paths 0 to 15, 17 the sequence, 18
// to 33 tours 0 to 15, 34 to 49 patrols 0 to 15, and 50 tracking. So 20 starts tour 2. When enable
// is 0, the number is only logged and the running state decides what to end.
int32_t ptzfc_set_automode_type(int32_t stream, int32_t automode, int32_t enable)
{
	ptzfc_center *c = centre();
	if (!c || stream < 0 || stream > 3)
		return -1;
	ptzfc_idle_flag = enable == 1 ? 0 : 1;
	if (enable && automode != 0) {
		// Tracking is refused while the plugin setting is on or before the centre is initialised.
		// The range test also keeps the index arithmetic below from going negative or past 15.
		if (automode < 0 || automode > 50 || (automode == 50 && (ai_plugin_on() || !c->initialised)))
			return -1;
		dptz_home();
		c->tracking_by_self_return = 0;
		if (automode <= 16) {
			PTZF_LOG_AT(CLOG_INFO, "(1)prepare ptzfc_set_autoscan_status()");
			return post_mode_job(PTZF_JOB_SET_AUTOSCAN_STATUS, stream, automode - 1, 1, 0);
		}
		if (automode == 17)
			return post_mode_job(PTZF_JOB_SET_SEQUENCE_STATUS, stream, 1, 0, 0);
		if (automode <= 33)
			return post_mode_job(PTZF_JOB_SET_TOUR_STATUS, stream, automode - 18, 1, 0);
		if (automode <= 49)
			return post_mode_job(PTZF_JOB_SET_PATROL_STATUS, stream, automode - 34, 1, 1);
		return post_mode_job(PTZF_JOB_SET_AUTO_TRACKING_STATUS, stream, 1, 0, 0);
	}
	// Enabling number 0 arrives here too: it restores the home view and then ends the running mode
	// like a disable.
	if (enable)
		dptz_home();
	c->tracking_by_self_return = 0;
	ptzfc_stream_state &s = c->stream[stream];
	// The state is copied once, so the log, the early exit and the switch agree with each other
	// even if a job changes the state meanwhile. The return case reads the live value on purpose.
	const int32_t state = s.state_machine;
	PTZF_LOG_AT(CLOG_INFO, " PTZFC: Set automode #%d, state:%d, enable:0", automode, state);
	/* Manual mode has nothing to end; a goto and a calibration end by
	 * themselves. */
	if (state == PTZF_STATE_MANUAL || state == PTZF_STATE_GOTO || state == PTZF_STATE_CALIBRATION)
		return -1;
	// The stop requests are posted ahead of the job that ends the mode, each with its own command
	// number.
	ptzfc_stop_request stop{ptzfc_next_cmd_no(c), 1, 1, 1, 0, 0};
	ptzfc_post(1, PTZF_JOB_STOP_PTZF_MOVING, 0, &stop, 1, 0);
	ptzfc_stop_request zoom{ptzfc_next_cmd_no(c), 1, 0, 0, 1, 0};
	ptzfc_post(1, PTZF_JOB_STOP_PTZF_MOVING, 0, &zoom, 1, 0);
	switch (state) {
	case PTZF_STATE_TOUR: {
		const int32_t tour = s.tour.tour;
		if (tour < 0 || tour >= PTZF_TOUR_MAX)
			return -1;
		return post_mode_job(PTZF_JOB_SET_TOUR_STATUS, stream, tour, 0, 0);
	}
	case PTZF_STATE_SEQUENCE:
		return post_mode_job(PTZF_JOB_SET_SEQUENCE_STATUS, stream, 0, 0, 0);
	case PTZF_STATE_AUTO_TRACKING:
		return c->initialised ? post_mode_job(PTZF_JOB_SET_AUTO_TRACKING_STATUS, stream, 0, 0, 0) : -1;
	case PTZF_STATE_AUTOSCAN:
		return post_mode_job(PTZF_JOB_SET_AUTOSCAN_STATUS, stream, s.scan.path, 0, 0);
	case PTZF_STATE_PATROL:
		return post_mode_job(PTZF_JOB_SET_PATROL_STATUS, stream, 0, 0, s.patrol.patrol_mode);
	case PTZF_STATE_RETURN: {
		/* The sub-mode ends itself; a sub-mode that is still running
		 * afterwards (its own job restarted it) gets the job once more. */
		int32_t r = -1;
		// The first round always runs, the second only if the stream is still in the return state.
		// The result is that of the last job posted, and an unknown sub-mode gives -1 at once.
		for (int32_t round = 0; round < 2 && (round == 0 || s.state_machine == PTZF_STATE_RETURN); round++) {
			switch (s.ret.sub_mode) {
			case PTZF_STATE_TOUR:
				r = post_mode_job(PTZF_JOB_SET_TOUR_STATUS, stream, s.tour.tour, 0, 0);
				break;
			case PTZF_STATE_SEQUENCE:
				r = post_mode_job(PTZF_JOB_SET_SEQUENCE_STATUS, stream, 0, 0, 0);
				break;
			case PTZF_STATE_AUTOSCAN:
				r = post_mode_job(PTZF_JOB_SET_AUTOSCAN_STATUS, stream, s.scan.path, 0, 0);
				break;
			case PTZF_STATE_PATROL:
				r = post_mode_job(PTZF_JOB_SET_PATROL_STATUS, stream, 0, 0, s.patrol.patrol_mode);
				break;
			case PTZF_STATE_AUTO_TRACKING:
				r = c->initialised ? post_mode_job(PTZF_JOB_SET_AUTO_TRACKING_STATUS, stream, 0, 0, 0) : -1;
				break;
			default:
				return -1;
			}
		}
		return r;
	}
	default:
		return -1;
	}
}

int32_t ptzfc_automode_status()
{
	/* Not stored: no automode has run. */
	const int32_t status = st_int("AUTO_MODE_STATUS");
	return status < 0 ? 0 : status;
}

// Returns 1 if an automode was recorded as running, otherwise 0. Hand this value to
// ptzfc_resume_automode later. It does not report whether the stop succeeded, and AUTO_MODE is
// left alone so that the resume knows what to start.
int32_t ptzfc_pause_automode()
{
	if (ptzfc_automode_status() != 1)
		return 0;
	ptzfc_set_automode_type(0, st_int("AUTO_MODE"), 0);
	return 1;
}

// A token of 0 does nothing, so callers can pair pause and resume without checking whether an
// automode was running.
void ptzfc_resume_automode(int32_t paused)
{
	if (paused == 1)
		ptzfc_set_automode_type(0, st_int("AUTO_MODE"), 1);
}

// Translates a mode job into the matching switch call. Requests to turn a mode off, null arguments
// and other jobs give PTZF_NOT_HANDLED, leaving them to the caller. For example, automode 20
// arrives as first 2 and second 1, and becomes a switch to tour 2.
int32_t ptzfc_switch_by_mode_job(ptzfc_stream_state *s, int32_t job, const void *param2)
{
	if (!s || !param2)
		return PTZF_NOT_HANDLED;
	const auto *q = static_cast<const ptzfc_mode_request *>(param2);
	switch (job) {
	case PTZF_JOB_SET_TOUR_STATUS:
		return q->second ? ptzfc_switch_to_tour_mode(s, q->first, 0) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_SEQUENCE_STATUS:
		return q->first ? ptzfc_switch_to_seq_mode(s, 0) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_AUTOSCAN_STATUS:
		return q->second ? ptzfc_switch_to_scan_mode(s, q->first, q->third, 0) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_PATROL_STATUS:
		return q->second ? ptzfc_switch_to_patrol_mode(s, q->first, q->third, 0) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_AUTO_TRACKING_STATUS:
		return q->first ? ptzfc_switch_to_auto_tracking_mode(s, 0) : PTZF_NOT_HANDLED;
	default:
		return PTZF_NOT_HANDLED;
	}
}

// Repeats the position query until it succeeds or about two seconds have passed, blocking the
// calling thread. out is written only on success, in the order pan, tilt, zoom, focus.
int32_t ptzfc_read_position_bounded(ptzfc_stream_state *s, int32_t out[4])
{
	ptzfc_center *c = centre();
	if (!c || !s || !out)
		return -1;
	const int64_t give_up = common_get_monotonic_us() + 2000000;
	for (;;) {
		// Each attempt uses an empty record and a new command number, so nothing from a failed
		// query carries over.
		ptzfc_position r{};
		r.cmd_no = ptzfc_next_cmd_no(c);
		if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, s->stream_id, &r) == 0) {
			out[0] = r.pan, out[1] = r.tilt, out[2] = r.zoom, out[3] = r.focus;
			return 0;
		}
		// The time is checked after the attempt, so at least one query is made however late the
		// thread runs.
		if (common_get_monotonic_us() >= give_up)
			return -1;
		plat_sleep_us(10000);
	}
}

int32_t ptzfc_is_auto_tracking_mode(int32_t stream, int32_t *on)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised || !on || stream < 0 || stream > 3)
		return -1;
	*on = c->stream[stream].state_machine == PTZF_STATE_AUTO_TRACKING ? 1 : 0;
	return 0;
}

// Reports stream 0 only. Before initialisation it returns -1 and leaves the output as it was.
int32_t ptzfc_get_state_machine(uint32_t *state)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised || !state)
		return -1;
	*state = static_cast<uint32_t>(c->stream[0].state_machine);
	return 0;
}

// Moves the selected axes to given positions, all under one command number, and runs the move
// directly instead of queueing it. Arrays are in the order pan, tilt, zoom, focus. Axes that are
// not selected keep mode 0 from the empty request, and their ids are not touched.
int32_t ptzfc_move_to_position(ptzfc_stream_state *s, const int32_t position[4], int32_t speed, int32_t option,
			       const int32_t select[4], uint64_t *pan_id, uint64_t *tilt_id, uint64_t *zoom_id,
			       uint64_t *focus_id)
{
	ptzfc_center *c = centre();
	if (!c || !s || !position || !select)
		return -1;
	ptzfc_move_request r{};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.digital_flip_check = c->pan_tilt_present ? 0 : 1;
	r.wait = option;
	r.keep_focus_mode = 1;
	uint64_t *const out[4] = {pan_id, tilt_id, zoom_id, focus_id};
	{
		// The ids are stored under the lock and before the move is issued, so the mode can
		// recognise the command as its own from the start. An axis without a handler keeps its old
		// id.
		std::lock_guard l(c->lock);
		for (int32_t i = 0; i < 4; i++) {
			if (!select[i])
				continue;
			axis_at(r, i) = {2, static_cast<uint32_t>(speed), position[i], -999};
			if (out[i] && axis_handler(c, i))
				*out[i] = r.cmd_no;
		}
	}
	return ptzfc_pure_ptzf_moving(s, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, &r, nullptr);
}

// Prefers a preset stored in the device: the first handler with a goto_preset slot is asked to
// recall it. Focus is left out on both paths; ptzfc_focus_at_preset deals with it.
int32_t ptzfc_move_to_preset_position(ptzfc_stream_state *s, const ptzfc_preset *p, int32_t speed, uint64_t *pan_id,
				      uint64_t *tilt_id, uint64_t *zoom_id)
{
	ptzfc_center *c = centre();
	if (!c || !s || !p)
		return -1;
	const int32_t position[4] = {p->pan, p->tilt, p->zoom, p->focus};
	ptzfc_protocol_handler *stored = nullptr;
	for_each_handler(c, [&](ptzfc_protocol_handler *h) {
		if (!stored && h->ops.goto_preset)
			stored = h;
	});
	if (stored) {
		const uint64_t id = ptzfc_next_cmd_no(c);
		{
			std::lock_guard l(c->lock);
			if (pan_id)
				*pan_id = id;
			if (tilt_id)
				*tilt_id = id;
		}
		const int32_t r = ptzfc_call_slot(stored, &ptzfc_protocol_ops::goto_preset, id, s->stream_id, p->index);
		// Once the recall is accepted, only zoom is still driven from here. Any other result falls
		// through to a move by the saved numbers, which gives the pan and tilt ids a new command
		// number where those axes have handlers.
		if (r == 0 || r == 1) {
			const int32_t zoom_only[4] = {0, 0, 1, 0};
			return ptzfc_move_to_position(s, position, speed, 0, zoom_only, nullptr, nullptr, zoom_id, nullptr);
		}
	}
	const int32_t ptz[4] = {1, 1, 1, 0};
	return ptzfc_move_to_position(s, position, speed, 0, ptz, pan_id, tilt_id, zoom_id, nullptr);
}

// Queues the focus step of a preset, either a one-push focus or a move to the saved focus
// position, depending on preset_position_mode. Both records belong to the caller and must stay
// valid until the job has run, since the queue receives only their address.
int32_t ptzfc_focus_at_preset(ptzfc_move_request *move, ptzfc_one_push_record *one_push, ptzfc_stream_state *s,
			      const int32_t position[4], int32_t speed, int32_t option, uint64_t *focus_id)
{
	ptzfc_center *c = centre();
	if (!c || !s || !c->focus_handler || !move || !one_push || !position)
		return -1;
	const int32_t st = s->state_machine;
	// Outside these four modes there is no preset to focus for, so the call succeeds without
	// queueing anything or changing focus_id.
	if (st != PTZF_STATE_GOTO && st != PTZF_STATE_TOUR && st != PTZF_STATE_SEQUENCE && st != PTZF_STATE_AUTO_TRACKING)
		return 0;
	const uint64_t id = ptzfc_next_cmd_no(c);
	if (focus_id)
		*focus_id = id;
	if (c->preset_position_mode == 1) {
		*one_push = {id, option};
		c->focus_working_mode = 1;
		return jobq_add_delay_job(c->main_queue, 10, 1, PTZF_JOB_SET_FOCUS_ONE_PUSH, s->stream_id,
					  static_cast<int64_t>(reinterpret_cast<intptr_t>(one_push)), 0);
	}
	*move = {};
	move->cmd_no = id;
	move->digital_flip_check = c->pan_tilt_present ? 0 : 1;
	move->wait = option;
	move->keep_focus_mode = 1;
	// Mode 0 keeps the other three axes out of this move, so it only drives focus.
	move->pan = move->tilt = move->zoom = {0, 0, 0, -999};
	move->focus = {2, static_cast<uint32_t>(speed), position[3], -999};
	return jobq_add_delay_job(c->main_queue, 10, 1, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, s->stream_id,
				  static_cast<int64_t>(reinterpret_cast<intptr_t>(move)), 0);
}

// Fills the caller's request with a pan, tilt and zoom move and queues it after delay_ms. The
// request must not be reused or freed before the job has run, because the job holds its address.
// Without a zoom handler nothing is queued and the result is -1.
int32_t ptzfc_post_absolute_move(ptzfc_move_request *move, ptzfc_stream_state *s, const int32_t position[4],
				 int32_t zoom_speed, int32_t delay_ms, int32_t option, uint64_t *pan_id,
				 uint64_t *tilt_id, uint64_t *zoom_id)
{
	ptzfc_center *c = centre();
	if (!c || !s || !move || !position || !c->zoom_handler)
		return -1;
	*move = {};
	move->cmd_no = ptzfc_next_cmd_no(c);
	move->digital_flip_check = c->pan_tilt_present ? 0 : 1;
	move->wait = option;
	move->keep_focus_mode = 1;
	move->pan = {2, 0, position[0], -999};
	move->tilt = {2, 0, position[1], -999};
	move->zoom = {2, static_cast<uint32_t>(zoom_speed), position[2], -999};
	// One command number covers all three axes, and it is written before the job is queued so that
	// the ids are ready when the job runs.
	for (uint64_t *id : {pan_id, tilt_id, zoom_id})
		if (id)
			*id = move->cmd_no;
	return jobq_add_delay_job(c->main_queue, delay_ms, 1, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, s->stream_id,
				  static_cast<int64_t>(reinterpret_cast<intptr_t>(move)), 0);
}

