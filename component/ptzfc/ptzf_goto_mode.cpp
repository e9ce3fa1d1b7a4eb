/*
 * Runs a goto in two steps held in s->go.sub_state: 1 while pan, tilt and zoom travel, 2 while the
 * focus is set. Each move leaves its command number in s->go, completion reports clear the
 * matching one, and the step ends when its numbers are all 0. The regular check ends the goto by
 * time if reports stay away. The job handler decides whether a new job runs inside the goto,
 * replaces it or gives way to manual mode.
 */
#include "component/ptzfc/ptzf_goto_mode.h"

#include "common_functions/common_function.h"
#include "component/ptzfc/ptzf_sequence_mode.h"
#include "component/ptzfc/ptzf_tour_mode.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#define PTZF_SRC "ptzf_goto_mode.c"
#define GOTO_LOGF(fmt, ...) printf("[%s %s %d] " fmt "\n", PTZF_SRC, __func__, __LINE__, ##__VA_ARGS__)

namespace {

/* A goto that made no progress for this long after 20 checks with moves
 * outstanding gives up; with nothing outstanding it ends sooner. */
constexpr int64_t kStalledUs = 16000000;
constexpr int64_t kIdleUs = 11000000;
// Up to and including check 19 the progress time is pushed forward, so check 20 is the first that
// can find a stall.
constexpr int32_t kChecksBeforeStall = 19;

ptzfc_center *centre() { return g_ptzf_global_data.load(); }

bool outstanding(const ptzfc_goto_data &g) { return g.pan_id || g.tilt_id || g.zoom_id || g.focus_id; }

// A number of 0 means no move is pending, so it must not match an id that is already cleared.
// Outside steps 1 and 2 no command counts as the goto's own.
bool own_move(const ptzfc_goto_data &g, uint64_t cmd)
{
	return cmd && (cmd == g.pan_id || cmd == g.tilt_id || cmd == g.zoom_id || cmd == g.focus_id) &&
	       (g.sub_state == 1 || g.sub_state == 2);
}

} // namespace

int32_t ptzfc_switch_to_goto_mode(ptzfc_stream_state *s, int32_t preset, int32_t return_flag)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	// A refused preset still ends whatever mode was running, because the stream is put into manual
	// mode.
	if (!c->pan_tilt_present || preset < 0 || preset > 255) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	c->preset_shown = 0;
	ptzfc_reset_main_queue();
	ptzfc_preset target;
	{
		std::lock_guard l(c->lock);
		ptzfc_clear_move_words(s);
		s->go = {};
		// While the old movement is being stopped, -999 makes the completion handler ignore
		// reports, so a late one cannot push the new goto into its focus step.
		s->go.sub_state = -999;
		s->state_machine = return_flag ? PTZF_STATE_RETURN : PTZF_STATE_GOTO;
		s->go.return_flag = return_flag;
		s->go.target = c->data[s->stream_id].preset[preset];
		s->go.target.index = preset;
		s->go.preset = preset;
	}
	// Called with the mutex released, between the two locked sections that prepare and then open
	// step 1.
	ptzfc_pure_stop_moving(s->stream_id, ptzfc_next_cmd_no(c), 1, 1, 1, 1, 0);
	{
		std::lock_guard l(c->lock);
		s->go.sub_state = 1;
		/* Presets are reached at the highest speed, whatever they store. */
		s->go.target.speed = c->max_speed;
		// The move works on a copy taken under the lock, so a later change to s->go does not alter
		// it halfway.
		target = s->go.target;
	}
	ptzfc_update_ptzf_osd();
	// The numbers are written straight into s->go, where the completion handler compares them with
	// incoming reports.
	const int32_t r = ptzfc_move_to_preset_position(s, &target, target.speed, &s->go.pan_id, &s->go.tilt_id,
							&s->go.zoom_id);
	if (r != 0) {
		ptzfc_init_manual_mode(s, 1);
		return r;
	}
	return 0;
}

int32_t ptzfc_goto_mode(ptzfc_stream_state *s, int32_t job, int32_t stream, void *param2)
{
	ptzfc_center *c = centre();
	if (!c || !s || !param2)
		return PTZF_NOT_HANDLED;
	switch (job) {
	case PTZF_JOB_STOP_PTZF_MOVING:
	case PTZF_JOB_INITIALIZE_LENS:
		return ptzfc_give_way_to_manual(s, job, stream, param2, 0);
	case PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING: {
		GOTO_LOGF("goto - PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING");
		return ptzfc_mode_run_own(s, job, stream, param2, [&](uint64_t cmd) { return own_move(s->go, cmd); }, 0);
	}
	case PTZF_JOB_SET_FOCUS_ONE_PUSH: {
		GOTO_LOGF("goto - PTZF_JOB_SET_FOCUS_ONE_PUSH");
		// Only the focus command of this goto counts here, unlike above, where pan, tilt and zoom
		// numbers are accepted too.
		return ptzfc_mode_run_own(s, job, stream, param2, [&](uint64_t cmd) { return cmd && cmd == s->go.focus_id; },
					  1);
	}
	case PTZF_JOB_GOTO_PRESET_BY_INDEX:
		return ptzfc_switch_to_goto_mode(s, static_cast<const ptzfc_goto_request *>(param2)->index, 0);
	case PTZF_JOB_SET_AUTO_TRACKING_STATUS:
		GOTO_LOGF("goto mode PTZF_JOB_SET_AUTO_TRACKING_STATUS");
		[[fallthrough]];
	case PTZF_JOB_SET_AUTOSCAN_STATUS:
	case PTZF_JOB_SET_PATROL_STATUS:
	case PTZF_JOB_SET_TOUR_STATUS:
	case PTZF_JOB_SET_SEQUENCE_STATUS:
		return ptzfc_switch_by_mode_job(s, job, param2);
	default:
		return PTZF_NOT_HANDLED;
	}
}

// The caller already holds the centre mutex, hence the _locked calls. Types 1 to 4 stand for pan,
// tilt, zoom and focus, and 6 reports pan and tilt together.
void ptzfc_goto_mode_moving_completed(ptzfc_stream_state *s, uint64_t cmd, uint32_t type, uint32_t)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return;
	ptzfc_goto_data &g = s->go;
	if (g.sub_state < -998)
		return;
	if ((type == 1 || type == 6) && cmd == g.pan_id)
		g.pan_id = 0;
	if ((type == 2 || type == 6) && cmd == g.tilt_id)
		g.tilt_id = 0;
	if (type == 3 && cmd == g.zoom_id)
		g.zoom_id = 0;
	if (type == 4 && cmd == g.focus_id)
		g.focus_id = 0;

	if (g.sub_state == 1) {
		if (g.pan_id || g.tilt_id || g.zoom_id)
			return;
		g.sub_state = 2;
		// Without a focus module there is no second step, so the goto ends as soon as the head and
		// zoom have arrived.
		if (!c->focus_handler) {
			ptzfc_init_manual_mode_locked(s, 1);
			return;
		}
		const int32_t position[4] = {g.target.pan, g.target.tilt, g.target.zoom, g.target.focus};
		const int32_t r = ptzfc_focus_at_preset(&g.focus_move, &g.one_push, s, position, g.target.speed, 0,
							&g.focus_id);
		/* Marks a focus command as under way until the real one runs. */
		c->focus_moving_cmd_no = 1;
		if (r != 0)
			ptzfc_init_manual_mode_locked(s, 1);
	} else if (g.sub_state == 2) {
		if (g.focus_id)
			return;
		// Set before the change to manual mode, since the status text names the preset there only
		// if this is 1.
		c->preset_shown = 1;
		ptzfc_init_manual_mode_locked(s, 0);
		c->focus_moving_cmd_no = 0;
		c->position_refresh_countdown = 5;
	} else {
		ptzfc_init_manual_mode_locked(s, 1);
	}
}

void ptzfc_goto_mode_regular_check(ptzfc_stream_state *s)
{
	ptzfc_center *c = centre();
	if (!c || !s || s->last_move_us <= 0)
		return;
	std::lock_guard l(c->lock);
	ptzfc_goto_data &g = s->go;
	// Progress never runs backwards: a newer movement time moves it on, an older one is ignored.
	g.progress_us = std::max(g.progress_us, s->last_move_us);
	const int64_t now = common_get_monotonic_us();
	const int64_t elapsed = now - g.progress_us;
	if (outstanding(g)) {
		g.checks++;
		if (g.checks <= kChecksBeforeStall) {
			g.progress_us = now;
		} else if (elapsed >= kStalledUs) {
			GOTO_LOGF("goto made no progress, back to manual mode");
			c->preset_shown = 1;
			ptzfc_init_manual_mode_locked(s, 0);
		}
		return;
	}
	g.checks = 0;
	// With no move pending, 11 seconds without progress end the goto, and preset_shown is left as
	// it is.
	if (elapsed >= kIdleUs)
		ptzfc_init_manual_mode_locked(s, 0);
}
