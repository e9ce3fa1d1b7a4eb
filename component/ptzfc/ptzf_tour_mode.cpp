/*
 * Takes a stream round the steps of one stored tour, using the sequence mode's arrival, dwell and
 * focus handling on its own block s->tour.run. Entering the mode selects the record, stops the
 * axes and sends the first move; each finished arrival queues a job with a null record, which
 * leads to tour_step and the next move. Speed and dwell come from the tour record, not from the
 * presets, so a preset without a dwell of its own is visited too.
 */
#include "component/ptzfc/ptzf_tour_mode.h"

#include "component/ptzfc/ptzf_goto_mode.h"
#include "component/ptzfc/ptzf_sequence_mode.h"

#include <cstdio>
#include <mutex>

#define PTZF_SRC "ptzf_tour_mode.c"
#define TOUR_LOGF(fmt, ...) printf("[%s %s %d]" fmt "\n", PTZF_SRC, __func__, __LINE__, ##__VA_ARGS__)

namespace {

ptzfc_center *centre() { return g_ptzf_global_data.load(); }

/* Makes `step` of the running tour the current one; its preset becomes
 * the block's current preset. The tour's speed, for the move. */
int32_t take_step(ptzfc_center *c, ptzfc_stream_state *s, int32_t step)
{
	std::lock_guard l(c->lock);
	ptzfc_tour_data &t = s->tour;
	// Used as an index without a check, so step must come from ptzfc_tour_next_step, which passes
	// only steps whose preset number is in range.
	const int32_t preset = t.record->preset[step];
	t.step = step;
	t.run.current = c->data[s->stream_id].preset[preset];
	t.run.current.index = preset;
	return t.record->speed;
}

int32_t tour_step(ptzfc_center *c, ptzfc_stream_state *s)
{
	int32_t step;
	{
		std::lock_guard l(c->lock);
		// Cleared so that the coming arrival gets a new time stamp and the full dwell.
		s->tour.run.dwell_start_us = 0;
		step = s->tour.step;
	}
	const int32_t next = ptzfc_tour_next_step(s->stream_id, s->tour.record, step);
	if (next < 0) {
		ptzfc_init_manual_mode(s, 1);
		return PTZF_NOT_HANDLED;
	}
	const int32_t speed = take_step(c, s, next);
	const int32_t r = ptzfc_step_move(s, &s->tour.run, speed);
	if (r != 0) {
		ptzfc_init_manual_mode(s, 1);
		return r;
	}
	ptzfc_update_ptzf_osd();
	return r;
}

} // namespace

int32_t ptzfc_tour_next_step(int32_t stream, const ptzfc_tour *tour, int32_t step)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || !tour || stream < 0 || stream >= PTZF_STREAMS)
		return -1;
	// After step 3 the search starts at 4, after the last step at 0, and for -1 also at 0. The
	// given step is tested last, so a tour with one set preset keeps returning to it.
	const int32_t first = step >= 0 && step < PTZF_TOUR_STEPS ? (step + 1) % PTZF_TOUR_STEPS : 0;
	for (int32_t n = 0; n < PTZF_TOUR_STEPS; n++) {
		const int32_t i = (first + n) % PTZF_TOUR_STEPS;
		const int32_t p = tour->preset[i];
		// The number is range-checked before it indexes the preset table; a pan below the module's
		// minimum marks a preset that is not set.
		if (p >= 0 && p < PTZF_PRESET_MAX && c->data[stream].preset[p].pan >= c->pan_min)
			return i;
	}
	return -1;
}

int32_t ptzfc_switch_to_tour_mode(ptzfc_stream_state *s, int32_t tour, int32_t return_flag)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	if (!c->pan_tilt_present || tour < 0 || tour >= PTZF_TOUR_MAX) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	c->preset_shown = 0;
	ptzfc_reset_main_queue();
	{
		std::lock_guard l(c->lock);
		ptzfc_clear_move_words(s);
		s->tour = {};
		s->state_machine = return_flag ? PTZF_STATE_RETURN : PTZF_STATE_TOUR;
		// Keeps the completion handler out until the stop below has been sent; only then does
		// sub-state 1 let reports count.
		s->tour.run.sub_state = -999;
		s->tour.run.current.index = -1;
		s->tour.tour = tour;
		s->tour.step = -1;
		// Points into the centre's table instead of copying, so a change made there to the tour's
		// steps, speed or dwell applies from the next use.
		s->tour.record = &c->data[s->stream_id].tour[tour];
	}
	ptzfc_pure_stop_moving(s->stream_id, ptzfc_next_cmd_no(c), 1, 1, 1, 1, 0);
	{
		std::lock_guard l(c->lock);
		s->tour.run.sub_state = 1;
	}
	const int32_t first = ptzfc_tour_next_step(s->stream_id, s->tour.record, -1);
	if (first < 0) {
		TOUR_LOGF("PTZFC tour: tour %d has no available preset, back to manual", tour + 1);
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	const int32_t speed = take_step(c, s, first);
	ptzfc_update_ptzf_osd();
	if (ptzfc_step_move(s, &s->tour.run, speed) != 0) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	return 0;
}

int32_t ptzfc_tour_mode(ptzfc_stream_state *s, int32_t job, int32_t stream, void *param2)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return PTZF_NOT_HANDLED;
	// A null record is the dwell timer posted by ptzfc_step_completed.
	if (!param2)
		return job == PTZF_JOB_SET_TOUR_STATUS ? tour_step(c, s) : PTZF_NOT_HANDLED;
	switch (job) {
	case PTZF_JOB_STOP_PTZF_MOVING:
	case PTZF_JOB_INITIALIZE_LENS:
		return ptzfc_give_way_to_manual(s, job, stream, param2, 0);
	case PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING:
	case PTZF_JOB_SET_FOCUS_ONE_PUSH:
		/* A user's move ends the tour and its automode. */
		return ptzfc_step_mode_job(s, &s->tour.run, job, stream, param2, 0);
	case PTZF_JOB_GOTO_PRESET_BY_INDEX:
		return ptzfc_switch_to_goto_mode(s, static_cast<const ptzfc_goto_request *>(param2)->index, 0);
	case PTZF_JOB_SET_TOUR_STATUS: {
		const auto *q = static_cast<const ptzfc_mode_request *>(param2);
		if (!q->second) {
			ptzfc_init_manual_mode(s, 1);
			return 0;
		}
		// Refused here so that the running tour goes on; ptzfc_switch_to_tour_mode would drop to
		// manual mode for a bad number.
		if (q->first < 0 || q->first >= PTZF_TOUR_MAX)
			return PTZF_NOT_HANDLED;
		// Entering again would wipe the block and begin at the first step.
		if (q->first == s->tour.tour)
			return 0; /* already running */
		return ptzfc_switch_to_tour_mode(s, q->first, 0);
	}
	case PTZF_JOB_SET_SEQUENCE_STATUS:
		return static_cast<const ptzfc_mode_request *>(param2)->first ? ptzfc_switch_to_seq_mode(s, 0)
									      : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_AUTO_TRACKING_STATUS:
		TOUR_LOGF("tour mode PTZF_JOB_SET_AUTO_TRACKING_STATUS");
		[[fallthrough]];
	case PTZF_JOB_SET_AUTOSCAN_STATUS:
	case PTZF_JOB_SET_PATROL_STATUS:
		/* Switching to the autoscan, patrol and tracking modes comes with
		 * those modes. */
		return PTZF_NOT_HANDLED;
	default:
		return PTZF_NOT_HANDLED;
	}
}

void ptzfc_tour_mode_moving_completed(ptzfc_stream_state *s, uint64_t cmd, uint32_t type, uint32_t)
{
	// The record is needed below for dwell and speed, so a block without one is passed over.
	if (!s || s->tour.run.sub_state < -998 || !s->tour.record)
		return;
	const ptzfc_tour &t = *s->tour.record;
	if (ptzfc_step_completed(s, &s->tour.run, cmd, type, t.dwell, t.speed, PTZF_JOB_SET_TOUR_STATUS) != 0)
		ptzfc_init_manual_mode_locked(s, 1);
}
