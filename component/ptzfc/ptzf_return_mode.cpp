/*
 * Runs an idle timer for stream 0 and, when it expires, starts another PTZ mode in the stream's
 * name. ptzfc_self_return_check drives the timer, and ptzfc_switch_to_selfreturn_mode turns the
 * configured mode number into a sub-mode plus index and starts it. From then on ptzfc_return_mode
 * and ptzfc_return_mode_moving_completed pass jobs and completions on by s->ret.sub_mode. The
 * timer, the armed mark and the entry mode live in s->ret, so a change to any of these functions
 * has to keep that record consistent.
 */
#include "component/ptzfc/ptzf_return_mode.h"

#include "common_functions/common_function.h"
#include "component/image/hal_dptz.h"
#include "component/image/hal_osd.h"
#include "component/ptzfc/ptzf_auto_tracking_mode.h"
#include "component/ptzfc/ptzf_goto_mode.h"
#include "component/ptzfc/ptzf_patrol_mode.h"
#include "component/ptzfc/ptzf_protocol_visca.h"
#include "component/ptzfc/ptzf_scan_mode.h"
#include "component/ptzfc/ptzf_sequence_mode.h"
#include "component/ptzfc/ptzf_tour_mode.h"

#include <cstdio>
#include <mutex>

#define PTZF_SRC "ptzf_return_mode.c"
#define RET_LOGF(fmt, ...) printf("[%s %s %d]" fmt "\n", PTZF_SRC, __func__, __LINE__, ##__VA_ARGS__)

namespace {

ptzfc_center *centre() { return g_ptzf_global_data.load(); }

// Call with the centre lock held. A running focus command does not count as movement here, though
// it does arm the return in ptzfc_rearm_self_return.
bool moving(const ptzfc_center *c, const ptzfc_stream_state *s)
{
	return s->pan_moving_cmd_no || s->tilt_moving_cmd_no || c->zoom_moving_cmd_no;
}

} // namespace

// Both ends of the range are on: a wait of 0 with mode 50 gives 0, while mode 51 or -1 gives 1.
int32_t ptzfc_self_return_off(int32_t wait_s, int32_t mode) { return wait_s < 0 || mode < 0 || mode > 50 ? 1 : 0; }

// Takes no lock, since receive threads call it while already inside the centre mutex. Zero in
// last_activity_us means "not timing", so the next quiet check starts the wait afresh.
void ptzfc_rearm_self_return(ptzfc_stream_state *s)
{
	ptzfc_center *c = centre();
	if (!c || !s || s->stream_id != 0)
		return;
	s->ret.last_activity_us = 0;
	// In manual mode the return is armed only if a move is under way; a call with nothing moving
	// restarts the wait but leaves the armed mark alone.
	if (s->state_machine == PTZF_STATE_MANUAL) {
		if (s->pan_moving_cmd_no || s->tilt_moving_cmd_no || c->zoom_moving_cmd_no || c->focus_moving_cmd_no)
			s->ret.armed = 1;
		return;
	}
	if (s->state_machine != PTZF_STATE_RETURN)
		s->ret.armed = 1;
}

void ptzfc_self_return_check(ptzfc_stream_state *s)
{
	ptzfc_center *c = centre();
	if (!c || !s || s->stream_id != 0 || !c->pan_tilt_present)
		return;
	ptzfc_return_data &r = s->ret;
	const int32_t wait_s = c->self_return_time, mode = c->self_return_mode;
	if (ptzfc_self_return_off(wait_s, mode)) {
		// Self-return was switched off: a return in progress falls back to manual, while any other
		// automatic mode leaves the return armed for when it is switched on again.
		if (s->state_machine == PTZF_STATE_RETURN) {
			ptzfc_init_manual_mode(s, 0);
		} else if (s->state_machine != PTZF_STATE_MANUAL) {
			r.armed = 1;
			r.last_activity_us = 0;
		}
		return;
	}
	if (s->state_machine == PTZF_STATE_RETURN) {
		r.last_activity_us = 0;
		// The setting changed during a return, so the return starts over with the new mode.
		if (mode != r.entry_mode) {
			ptzfc_switch_to_selfreturn_mode(s);
			return;
		}
		// Goto and patrol are the sub-modes with periodic work. Manual, calibration and return
		// cannot be sub-modes, so finding one ends the return.
		switch (r.sub_mode) {
		case PTZF_STATE_GOTO:
			ptzfc_goto_mode_regular_check(s);
			break;
		case PTZF_STATE_PATROL:
			ptzfc_patrol_mode_regular_check(s);
			break;
		case PTZF_STATE_MANUAL:
		case PTZF_STATE_CALIBRATION:
		case PTZF_STATE_RETURN:
			ptzfc_init_manual_mode(s, 0);
			break;
		default:
			break;
		}
		return;
	}
	// Another mode is in charge. The wait is held at zero and begins only once the stream is back
	// in manual.
	if (s->state_machine != PTZF_STATE_MANUAL) {
		r.armed = 1;
		r.last_activity_us = 0;
		return;
	}
	const int64_t now = common_get_monotonic_us();
	bool is_moving;
	{
		std::lock_guard l(c->lock);
		is_moving = moving(c, s);
	}
	if (is_moving) {
		r.armed = 1;
		r.last_activity_us = now;
		return;
	}
	// The first quiet check only starts the wait; it cannot fire by itself unless the wait is 0.
	if (r.last_activity_us <= 0)
		r.last_activity_us = now;
	/* A camera already parked by the previous return, untouched since,
	 * needs no second trip. */
	const bool somewhere_to_go = r.armed == 1 || mode != 0 || r.entry_mode != 0 || s->go.preset != r.index;
	// Whole seconds are compared: with a wait of 30, 29.9 s idle divides down to 29 and stays put,
	// and 30.0 s starts the return.
	if (somewhere_to_go && (now - r.last_activity_us) / 1000000 >= wait_s)
		ptzfc_switch_to_selfreturn_mode(s);
}

int32_t ptzfc_switch_to_selfreturn_mode(ptzfc_stream_state *s)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	ptzfc_digital_zoom_ratio = 1.0f;
	if (hal_dptz_prop *prop = hal_dptz_service_handle())
		hal_dptz_home_go(prop, 0);
	// The mode number packs kind and index together: 16 is autoscan path 15, 17 the sequence, 20
	// tour 2 and 34 patrol 0.
	const int32_t mode = c->self_return_mode;
	int32_t sub_mode, index = 0;
	if (mode == 0) {
		if (c->home_preset > 255 || c->home_preset < 0)
			return -1;
		sub_mode = PTZF_STATE_GOTO;
		index = c->home_preset;
	} else if (mode == 17) {
		sub_mode = PTZF_STATE_SEQUENCE;
	} else if (mode >= 1 && mode <= 16) {
		sub_mode = PTZF_STATE_AUTOSCAN;
		index = mode - 1;
	} else if (mode >= 18 && mode <= 33) {
		sub_mode = PTZF_STATE_TOUR;
		index = mode - 18;
	} else if (mode >= 34 && mode <= 49) {
		sub_mode = PTZF_STATE_PATROL;
		index = mode - 34;
	} else if (mode == 50) {
		sub_mode = PTZF_STATE_AUTO_TRACKING;
		if (ptzfc_store_get_int("ai.plugin") == 1) {
			ptzfc_store_set("preset.name", "AI AUTO TRACKING");
			hal_osd_refresh_osd_item(4, 1);
		}
	} else {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	ptzfc_reset_main_queue();
	{
		// Completions arrive on receive threads under this lock, so the state and its sub-mode
		// change together. entry_mode is what the regular check later compares with the setting,
		// and clearing armed lets a parked camera stay parked.
		std::lock_guard l(c->lock);
		ptzfc_clear_move_words(s);
		s->state_machine = PTZF_STATE_RETURN;
		s->ret.sub_mode = sub_mode;
		s->ret.index = index;
		s->ret.option = 0;
		s->ret.armed = 0;
		s->ret.entry_mode = mode;
	}
	ptzfc_pure_stop_moving(s->stream_id, ptzfc_next_cmd_no(c), 1, 1, 1, 1, 0);
	int32_t r = -1;
	// The final 1 marks a start on behalf of the self-return. In ptzfc_switch_to_scan_mode it
	// keeps the stream in the return state; with 0 the stream would become a plain autoscan and
	// leave this dispatch.
	switch (sub_mode) {
	case PTZF_STATE_GOTO:
		r = ptzfc_switch_to_goto_mode(s, index, 1);
		break;
	case PTZF_STATE_TOUR:
		r = ptzfc_switch_to_tour_mode(s, index, 1);
		break;
	case PTZF_STATE_SEQUENCE:
		r = ptzfc_switch_to_seq_mode(s, 1);
		break;
	case PTZF_STATE_AUTOSCAN:
		r = ptzfc_switch_to_scan_mode(s, index, 0, 1);
		break;
	case PTZF_STATE_PATROL:
		r = ptzfc_switch_to_patrol_mode(s, index, 1, 1);
		break;
	// Only auto tracking can reach this branch, as sub_mode was set from the list above.
	default:
		RET_LOGF("return mode PTZF_STATE_AUTO_TRACKING:1");
		r = ptzfc_switch_to_auto_tracking_mode(s, 1);
		c->tracking_by_self_return = 1;
		break;
	}
	s->ret.last_activity_us = common_get_monotonic_us();
	if (r != 0) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	return 0;
}

// Hands a job to the running sub-mode and gives back its result. A sub-mode that is not a runnable
// mode yields PTZF_NOT_HANDLED.
int32_t ptzfc_return_mode(ptzfc_stream_state *s, int32_t job, int32_t stream, void *param2)
{
	if (!s)
		return PTZF_NOT_HANDLED;
	const int32_t sub_mode = s->ret.sub_mode;
	int32_t r;
	switch (sub_mode) {
	case PTZF_STATE_GOTO:
		r = ptzfc_goto_mode(s, job, stream, param2);
		break;
	case PTZF_STATE_TOUR:
		r = ptzfc_tour_mode(s, job, stream, param2);
		break;
	case PTZF_STATE_SEQUENCE:
		r = ptzfc_seq_mode(s, job, stream, param2);
		break;
	case PTZF_STATE_AUTOSCAN:
		r = ptzfc_scan_mode(s, job, stream, param2);
		break;
	case PTZF_STATE_PATROL:
		r = ptzfc_patrol_mode(s, job, stream, param2);
		break;
	case PTZF_STATE_AUTO_TRACKING:
		r = ptzfc_auto_tracking_mode(s, job, stream, param2);
		break;
	case PTZF_STATE_MANUAL:
	case PTZF_STATE_CALIBRATION:
	case PTZF_STATE_RETURN:
		ptzfc_init_manual_mode(s, 0);
		return PTZF_NOT_HANDLED;
	default:
		return PTZF_NOT_HANDLED;
	}
	/* An automode run as sub-mode counts as the running automode; one the
	 * job ended (a user's move, a failure) must not be marked running. */
	if (sub_mode != PTZF_STATE_GOTO && s->state_machine == PTZF_STATE_RETURN)
		ptzfc_store_set("AUTO_MODE_STATUS", "1");
	return r;
}

void ptzfc_return_mode_moving_completed(ptzfc_stream_state *s, uint64_t cmd, uint32_t type, uint32_t value)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return;
	switch (s->ret.sub_mode) {
	case PTZF_STATE_GOTO:
		c->preset_shown = 1;
		ptzfc_goto_mode_moving_completed(s, cmd, type, value);
		break;
	case PTZF_STATE_TOUR:
		ptzfc_tour_mode_moving_completed(s, cmd, type, value);
		break;
	case PTZF_STATE_SEQUENCE:
		ptzfc_seq_mode_moving_completed(s, cmd, type, value);
		break;
	case PTZF_STATE_AUTOSCAN:
		ptzfc_scan_mode_moving_completed(s, cmd, type, value);
		break;
	case PTZF_STATE_PATROL:
		ptzfc_patrol_mode_moving_completed(s, cmd, type, value);
		break;
	case PTZF_STATE_AUTO_TRACKING:
		RET_LOGF("selfreturn - ptzfc_auto_tracking_mode_moving_completed");
		ptzfc_auto_tracking_mode_moving_completed(s, cmd, type, value);
		break;
	default:
		// The locked variant is needed because completions are delivered inside the centre mutex.
		ptzfc_init_manual_mode_locked(s, 0);
		break;
	}
}
