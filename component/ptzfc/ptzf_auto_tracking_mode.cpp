/*
 * Sends the head to the home preset and keeps the tracking state until a request or a failure
 * drops the stream back to manual mode. The switch function stops running motion, starts the move
 * home and keeps its command ids in s->tracking; move requests and completion reports are then
 * recognised by those ids. tracking.sub_state orders the steps: -999 while the stop is issued, 1
 * while moving home, 2 once there. With ai.plugin at 1 the switch only writes two store values and
 * moves nothing.
 */
#include "component/ptzfc/ptzf_auto_tracking_mode.h"

#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "component/image/hal_osd.h"
#include "component/ptzfc/ptzf_goto_mode.h"
#include "platform/platform.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <mutex>

#define PTZF_SRC "ptzf_auto_tracking_mode.c"
#define TRACK_LOGF(fmt, ...) printf("[%s %s %d]" fmt "\n", PTZF_SRC, __func__, __LINE__, ##__VA_ARGS__)

namespace {

ptzfc_center *centre() { return g_ptzf_global_data.load(); }

bool ai_plugin() { return ptzfc_store_get_int("ai.plugin") == 1; }

/* Posts the dwell-end step `ms` from now (never below 0). */
void post_dwell_end(ptzfc_center *c, ptzfc_stream_state *s, int64_t ms)
{
	// The clamp makes an overdue step immediate: 5000 ms of dwell less 7000 ms elapsed gives
	// -2000, posted as 0.
	jobq_add_delay_job(c->main_queue, static_cast<int32_t>(std::clamp<int64_t>(ms, 0, INT32_MAX)), 1,
			   PTZF_JOB_SET_AUTO_TRACKING_STATUS, s->stream_id, 0, 0);
}

} // namespace

// Blocks its caller for three seconds once the move home has been requested. Returns 0 when the
// plug-in takes over or the move was accepted, otherwise -1; without a pan/tilt head or after a
// refused move the stream is in manual mode by then.
int32_t ptzfc_switch_to_auto_tracking_mode(ptzfc_stream_state *s, int32_t return_flag)
{
	ptzfc_center *c = centre();
	if (!c || !s || !c->data)
		return -1;
	if (ai_plugin()) {
		ptzfc_store_set("AUTO_MODE", "50");
		ptzfc_store_set("AUTO_MODE_STATUS", "1");
		return 0;
	}
	if (!c->pan_tilt_present) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	c->preset_shown = 0;
	ptzfc_reset_main_queue();
	ptzfc_preset home;
	{
		std::lock_guard l(c->lock);
		ptzfc_clear_move_words(s);
		s->tracking = {};
		s->state_machine = return_flag ? PTZF_STATE_RETURN : PTZF_STATE_AUTO_TRACKING;
		// The completion handler ignores reports below -998, so nothing reported during the stop
		// can advance the mode.
		s->tracking.sub_state = -999;
		const int32_t index = c->home_preset;
		// A negative pan marks an unusable preset; home then stays zeroed with index -1.
		if (index >= 0 && index < PTZF_PRESET_MAX && c->data[s->stream_id].preset[index].pan >= 0) {
			s->tracking.home = c->data[s->stream_id].preset[index];
			s->tracking.home.index = index;
		} else {
			s->tracking.home = {};
			s->tracking.home.index = -1;
		}
	}
	ptzfc_pure_stop_moving(s->stream_id, ptzfc_next_cmd_no(c), 1, 1, 1, 1, 0);
	{
		std::lock_guard l(c->lock);
		// Set before the move is issued, so that its completion is taken as the arrival home. The
		// copy lets the move run without holding the lock.
		s->tracking.sub_state = 1;
		s->tracking.home.speed = 255;
		home = s->tracking.home;
	}
	ptzfc_update_ptzf_osd();
	printf("&stream_data->autotracking_mode_data.pan_moving_cmd_no:%" PRIu64 "\n", s->tracking.pan_id);
	const int32_t r = ptzfc_move_to_preset_position(s, &home, 255, &s->tracking.pan_id, &s->tracking.tilt_id,
							&s->tracking.zoom_id);
	ptzfc_store_set("preset.name", "");
	hal_osd_refresh_osd_item(4, 1);
	ptzfc_store_set("preset.name", "AUTO TRACKING MODE");
	hal_osd_refresh_osd_item(4, 1);
	/* The tracker starts only after this pause; the main queue waits. */
	plat_sleep_us(3000000);
	if (r != 0) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	return 0;
}

int32_t ptzfc_auto_tracking_mode(ptzfc_stream_state *s, int32_t job, int32_t stream, void *param2)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return PTZF_NOT_HANDLED;
	// The dwell-end step passes zeros for its last arguments; such a request only puts the state
	// back to tracking at sub_state 2.
	if (!param2) {
		if (job != PTZF_JOB_SET_AUTO_TRACKING_STATUS)
			return PTZF_NOT_HANDLED;
		std::lock_guard l(c->lock);
		s->state_machine = PTZF_STATE_AUTO_TRACKING;
		s->tracking.sub_state = 2;
		s->tracking.dwell_start_us = 0;
		return PTZF_NOT_HANDLED;
	}
	switch (job) {
	case PTZF_JOB_SET_AUTO_TRACKING_STATUS:
		TRACK_LOGF("auto tracking mode PTZF_JOB_SET_AUTO_TRACKING_STATUS -1");
		if (!static_cast<const ptzfc_mode_request *>(param2)->first)
			ptzfc_init_manual_mode(s, 1);
		return 0;
	case PTZF_JOB_GOTO_PRESET_BY_INDEX: {
		TRACK_LOGF("auto tracking - PTZF_JOB_GOTO_PRESET_BY_INDEX");
		const auto *g = static_cast<const ptzfc_goto_request *>(param2);
		const int32_t r = ptzfc_switch_to_goto_mode(s, g->index, 0);
		// The goto switch has changed the mode, so tracking is restored here, whatever the switch
		// returned.
		if (g->return_to_manual == 0) {
			std::lock_guard l(c->lock);
			s->state_machine = PTZF_STATE_AUTO_TRACKING;
			s->tracking.sub_state = 2;
			s->tracking.dwell_start_us = 0;
		}
		return r;
	}
	case PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING: {
		auto *r = static_cast<ptzfc_move_request *>(param2);
		bool own;
		{
			std::lock_guard l(c->lock);
			const ptzfc_tracking_data &d = s->tracking;
			// An id of 0 means no command is outstanding, so a request numbered 0 must not match a
			// cleared field.
			own = r->cmd_no && (d.sub_state == 1 || d.sub_state == 2) &&
			      (r->cmd_no == d.pan_id || r->cmd_no == d.tilt_id || r->cmd_no == d.zoom_id ||
			       r->cmd_no == d.focus_id);
		}
		if (own) {
			const int32_t result = ptzfc_pure_ptzf_moving(s, job, r, nullptr);
			if (result != 0)
				ptzfc_init_manual_mode(s, 1);
			return result;
		}
		/* The plug-in owns the head while it tracks. */
		if (ai_plugin())
			return PTZF_NOT_HANDLED;
		return ptzfc_give_way_to_manual(s, job, stream, param2, 1);
	}
	case PTZF_JOB_SET_FOCUS_ONE_PUSH: {
		return ptzfc_mode_run_own(s, job, stream, param2,
					  [&](uint64_t cmd) { return cmd && cmd == s->tracking.focus_id; }, 1);
	}
	case PTZF_JOB_STOP_PTZF_MOVING:
	case PTZF_JOB_INITIALIZE_LENS:
		return ptzfc_give_way_to_manual(s, job, stream, param2, 0);
	default:
		return ptzfc_switch_by_mode_job(s, job, param2);
	}
}

// Takes no lock itself and falls back through the _locked variant, unlike the request handler
// above.
void ptzfc_auto_tracking_mode_moving_completed(ptzfc_stream_state *s, uint64_t cmd, uint32_t type, uint32_t)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return;
	ptzfc_tracking_data &d = s->tracking;
	if (d.sub_state < -998)
		return;
	const bool matched = ptzfc_clear_move_ids(cmd, type, &d.pan_id, &d.tilt_id, &d.zoom_id, &d.focus_id);
	// Dwell is in seconds and a negative one counts as 0: 5 gives 5000 ms, widened first so that
	// large values cannot overflow.
	const int64_t dwell_ms = static_cast<int64_t>(std::max(d.home.dwell, 0)) * 1000;
	if (d.sub_state == 1) {
		/* The stop on entry may report before the move home has ids. */
		if (!matched || d.pan_id || d.tilt_id || d.zoom_id)
			return;
		// Arrival needs the pan, tilt and zoom ids all cleared; the dwell timer starts before
		// focusing and does not wait for it.
		d.sub_state = 2;
		post_dwell_end(c, s, dwell_ms);
		/* Tracking needs only the head: without a focus module there is
		 * nothing to focus and the mode stays. A focus step that fails
		 * is a module fault and ends it. */
		if (!c->focus_handler)
			return;
		const int32_t position[4] = {d.home.pan, d.home.tilt, d.home.zoom, d.home.focus};
		if (ptzfc_focus_at_preset(&d.focus_move, &d.one_push, s, position, 255, 0, &d.focus_id) == 0)
			return;
		if (!ai_plugin())
			ptzfc_init_manual_mode_locked(s, 1);
		return;
	}
	if (d.sub_state == 2) {
		// A focus command is still running; its own completion comes back here with the id
		// cleared.
		if (d.focus_id)
			return;
		const int64_t now = common_get_monotonic_us();
		// A start time of 0 means none was recorded, so the full dwell is posted.
		const int64_t elapsed_ms = d.dwell_start_us ? (now - d.dwell_start_us) / 1000 : 0;
		post_dwell_end(c, s, dwell_ms - elapsed_ms);
		d.dwell_start_us = 0;
		return;
	}
	TRACK_LOGF("ptzfc_auto_tracking_mode_moving_completed -6");
	if (!ai_plugin())
		ptzfc_init_manual_mode_locked(s, 1);
}
