/*
 * Moves a stream from one stored preset to the next in an endless round. Entering the mode wipes
 * the step block s->seq, stops the axes and sends the first move; completion reports then clear
 * the move ids in that block. Once pan, tilt and zoom are in, a delayed job is queued that comes
 * back through ptzfc_seq_mode with a null record and takes the next step. The receive thread
 * shares the block with the main queue thread, so it is touched under the centre mutex, which is
 * released before moves are sent or manual mode is entered from a job.
 */
#include "component/ptzfc/ptzf_sequence_mode.h"

#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "component/ptzfc/ptzf_goto_mode.h"
#include "component/ptzfc/ptzf_tour_mode.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <mutex>

#define PTZF_SRC "ptzf_sequence_mode.c"
#define SEQ_LOGF(fmt, ...) printf("[%s %s %d]" fmt "\n", PTZF_SRC, __func__, __LINE__, ##__VA_ARGS__)

namespace {

ptzfc_center *centre() { return g_ptzf_global_data.load(); }

const char *axis_word(uint32_t type)
{
	switch (type) {
	case 1:
		return "Pan";
	case 2:
		return "Tilt";
	case 6:
		return "Pan and Tilt";
	case 3:
		return "Zoom";
	case 4:
		return "Focus";
	default:
		return "";
	}
}

/* Leaves the mode from a job (takes the centre mutex). */
int32_t back_to_manual(ptzfc_stream_state *s, int32_t clear_status) { return ptzfc_init_manual_mode(s, clear_status); }

/* The next step: from the current preset to the next usable one. */
int32_t seq_step(ptzfc_center *c, ptzfc_stream_state *s)
{
	int32_t current;
	{
		std::lock_guard l(c->lock);
		// ptzfc_step_completed stamps the arrival only while this is 0; a value left from the last
		// preset would shorten the next rest or cut it to nothing.
		s->seq.dwell_start_us = 0;
		current = s->seq.current.index;
	}
	const int32_t next = ptzfc_seq_next_preset(s->stream_id, current);
	if (next < 0) {
		back_to_manual(s, 1);
		return PTZF_NOT_HANDLED;
	}
	int32_t speed;
	{
		std::lock_guard l(c->lock);
		s->seq.current = c->data[s->stream_id].preset[next];
		// Set after the copy, which overwrites the index too; the next search starts from this
		// number.
		s->seq.current.index = next;
		speed = s->seq.current.speed;
	}
	const int32_t r = ptzfc_step_move(s, &s->seq, speed);
	if (r != 0) {
		back_to_manual(s, 1);
		return r;
	}
	ptzfc_update_ptzf_osd();
	return r;
}

} // namespace

int32_t ptzfc_seq_next_preset(int32_t stream, int32_t current)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || stream < 0 || stream >= PTZF_STREAMS)
		return -1;
	const ptzfc_stream_data &d = c->data[stream];
	/* The index wraps from the last preset to the first. */
	uint8_t i = current >= 0 && current < PTZF_PRESET_MAX ? static_cast<uint8_t>(current + 1) : 0;
	// The search begins just after current and tests current last, so a lone usable preset is
	// visited again and again. The uint8_t index goes from 255 to 0 by itself, which fits the
	// table only while PTZF_PRESET_MAX is 256.
	for (int32_t n = 0; n < PTZF_PRESET_MAX; n++, i++) {
		const ptzfc_preset &p = d.preset[i];
		if (p.dwell > 0 && p.pan >= c->pan_min)
			return i;
	}
	return -1;
}

int32_t ptzfc_step_own_move(const ptzfc_step_data *d, uint64_t cmd)
{
	// Finished moves have id 0, so a cmd of 0 must be refused here or it would match them.
	if (!d || !cmd || (d->sub_state != 1 && d->sub_state != 2))
		return 0;
	return cmd == d->pan_id || cmd == d->tilt_id || cmd == d->zoom_id || cmd == d->focus_id ? 1 : 0;
}

int32_t ptzfc_step_move(ptzfc_stream_state *s, ptzfc_step_data *d, int32_t speed)
{
	ptzfc_center *c = centre();
	if (!c || !s || !d)
		return -1;
	ptzfc_preset target;
	{
		// Sub-state 1 is set before the move goes out, so that an early report finds the block
		// moving. The preset is copied because the move is sent without the mutex.
		std::lock_guard l(c->lock);
		d->sub_state = 1;
		target = d->current;
	}
	return ptzfc_move_to_preset_position(s, &target, speed, &d->pan_id, &d->tilt_id, &d->zoom_id);
}

int32_t ptzfc_step_completed(ptzfc_stream_state *s, ptzfc_step_data *d, uint64_t cmd, uint32_t type, int32_t dwell_s,
			     int32_t speed, int32_t step_job)
{
	ptzfc_center *c = centre();
	if (!c || !s || !d)
		return 0;
	bool matched = false;
	// An id is cleared only by the report carrying its number; a late report of an older move
	// leaves matched false.
	auto clear = [&](uint64_t &id) {
		if (id && id == cmd) {
			id = 0;
			matched = true;
		}
	};
	if (type == 1 || type == 6)
		clear(d->pan_id);
	if (type == 2 || type == 6)
		clear(d->tilt_id);
	if (type == 3)
		clear(d->zoom_id);
	if (type == 4)
		clear(d->focus_id);
	// While dwelling, a report can only clear its id, usually that of the focus step. The timer is
	// already queued, and a second one would skip through a preset.
	if (d->sub_state == 2)
		return 0;
	if (d->sub_state != 1)
		return -1;
	/* Only the report of one of its own moves can complete an arrival: a
	 * stop's report may come in before the first move has its ids. */
	if (!matched || d->pan_id || d->tilt_id || d->zoom_id)
		return 0;
	d->sub_state = 2;
	// With a dwell of 5 s and a fresh stamp the delay is 5000 ms; a stamp 2 s old leaves 3000 ms.
	// A dwell of 3000000 s is cut to INT32_MAX ms.
	const int64_t now = common_get_monotonic_us();
	if (!d->dwell_start_us)
		d->dwell_start_us = now;
	/* Stored dwells are not bounded: keep the delay within the queue's
	 * range. */
	const int64_t delay_ms = std::clamp<int64_t>(
		static_cast<int64_t>(dwell_s) * 1000 - (now - d->dwell_start_us) / 1000, 0, INT32_MAX);
	// Posted without a record: a null param2 is how the mode handlers tell this timer from a
	// request with the same job number.
	jobq_add_delay_job(c->main_queue, static_cast<int32_t>(delay_ms), 1, step_job, s->stream_id, 0, 0);
	/* Without a focus module there is no focus step; the step job already
	 * posted carries the mode on to the next preset. */
	if (!c->focus_handler)
		return 0;
	const int32_t position[4] = {d->current.pan, d->current.tilt, d->current.zoom, d->current.focus};
	return ptzfc_focus_at_preset(&d->focus_move, &d->one_push, s, position, speed, 0, &d->focus_id) == 0 ? 0 : -1;
}

int32_t ptzfc_switch_to_seq_mode(ptzfc_stream_state *s, int32_t return_flag)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	if (!c->pan_tilt_present) {
		back_to_manual(s, 1);
		return -1;
	}
	c->preset_shown = 0;
	ptzfc_reset_main_queue();
	{
		std::lock_guard l(c->lock);
		ptzfc_clear_move_words(s);
		s->seq = {};
		s->state_machine = return_flag ? PTZF_STATE_RETURN : PTZF_STATE_SEQUENCE;
		SEQ_LOGF("state_machine:%d", s->state_machine.load());
		s->seq.current.index = -1;
		// Below -998 the completion handler ignores reports, so the stop sent next can neither
		// count as an arrival nor end the mode.
		s->seq.sub_state = -999;
	}
	ptzfc_pure_stop_moving(s->stream_id, ptzfc_next_cmd_no(c), 1, 1, 1, 1, 0);
	const int32_t first = ptzfc_seq_next_preset(s->stream_id, -1);
	if (first < 0) {
		printf("[%s %d] PTZFC seq: can't find any available preset, back to manual\n", PTZF_SRC, __LINE__);
		back_to_manual(s, 1);
		return -1;
	}
	int32_t speed;
	{
		std::lock_guard l(c->lock);
		s->seq.sub_state = 1;
		s->seq.current = c->data[s->stream_id].preset[first];
		s->seq.current.index = first;
		speed = s->seq.current.speed;
	}
	ptzfc_update_ptzf_osd();
	if (ptzfc_step_move(s, &s->seq, speed) != 0) {
		SEQ_LOGF("PTZFC seq: moving PTZ of %d preset fail, back to manual", first);
		back_to_manual(s, 1);
		return -1;
	}
	return 0;
}

int32_t ptzfc_step_mode_job(ptzfc_stream_state *s, ptzfc_step_data *d, int32_t job, int32_t stream, void *param2,
			    int32_t keep_status)
{
	// Both pointers and param2 are used unchecked; the two mode handlers test them before calling.
	ptzfc_center *c = centre();
	bool own;
	int32_t result;
	if (job == PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING) {
		auto *r = static_cast<ptzfc_move_request *>(param2);
		{
			std::lock_guard l(c->lock);
			// Compared under the mutex, since the receive thread clears these ids.
			own = ptzfc_step_own_move(d, r->cmd_no);
		}
		if (!own)
			return ptzfc_give_way_to_manual(s, job, stream, param2, keep_status ? 0 : 1);
		result = ptzfc_pure_ptzf_moving(s, job, r, nullptr);
	} else {
		const auto *r = static_cast<const ptzfc_one_push_record *>(param2);
		{
			std::lock_guard l(c->lock);
			// An idle focus_id is 0, so a request without a number must not count as the mode's
			// own.
			own = r->cmd_no && r->cmd_no == d->focus_id;
		}
		if (!own)
			return ptzfc_give_way_to_manual(s, job, stream, param2, 1);
		result = ptzfc_pure_focus_one_push(stream, r->cmd_no, r->option);
	}
	if (result != 0)
		ptzfc_init_manual_mode(s, 1);
	return result;
}

int32_t ptzfc_seq_mode(ptzfc_stream_state *s, int32_t job, int32_t stream, void *param2)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return PTZF_NOT_HANDLED;
	if (!param2)
		return job == PTZF_JOB_SET_SEQUENCE_STATUS ? seq_step(c, s) : PTZF_NOT_HANDLED;
	switch (job) {
	case PTZF_JOB_STOP_PTZF_MOVING:
	case PTZF_JOB_INITIALIZE_LENS:
		return ptzfc_give_way_to_manual(s, job, stream, param2, 0);
	case PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING:
	case PTZF_JOB_SET_FOCUS_ONE_PUSH:
		/* A user's move ends the sequence but keeps it as the automode. */
		return ptzfc_step_mode_job(s, &s->seq, job, stream, param2, 1);
	case PTZF_JOB_GOTO_PRESET_BY_INDEX:
		return ptzfc_switch_to_goto_mode(s, static_cast<const ptzfc_goto_request *>(param2)->index, 0);
	case PTZF_JOB_SET_TOUR_STATUS: {
		const auto *q = static_cast<const ptzfc_mode_request *>(param2);
		// A second of 0 asks to stop a tour, and none runs in this mode.
		return q->second ? ptzfc_switch_to_tour_mode(s, q->first, 0) : PTZF_NOT_HANDLED;
	}
	case PTZF_JOB_SET_SEQUENCE_STATUS:
		if (static_cast<const ptzfc_mode_request *>(param2)->first)
			return 0; /* already running */
		back_to_manual(s, 1);
		return 0;
	case PTZF_JOB_SET_AUTO_TRACKING_STATUS:
		SEQ_LOGF("sequence mode PTZF_JOB_SET_AUTO_TRACKING_STATUS");
		[[fallthrough]];
	case PTZF_JOB_SET_AUTOSCAN_STATUS:
	case PTZF_JOB_SET_PATROL_STATUS:
		return ptzfc_switch_by_mode_job(s, job, param2);
	default:
		return PTZF_NOT_HANDLED;
	}
}

void ptzfc_seq_mode_moving_completed(ptzfc_stream_state *s, uint64_t cmd, uint32_t type, uint32_t value)
{
	// The caller holds the centre mutex, hence the locked variant of the way back to manual mode
	// below.
	if (!s || s->seq.sub_state < -998)
		return;
	ptzfc_step_data &d = s->seq;
	const int32_t r = ptzfc_step_completed(s, &d, cmd, type, d.current.dwell, d.current.speed,
					       PTZF_JOB_SET_SEQUENCE_STATUS);
	printf("[%s %s %d]PTZFC seq: %s moving completed, COMID:%" PRIu64 ", type:%u, result:%u, stream ID:%d, "
	       "PTZF:%" PRIu64 "/%" PRIu64 "/%" PRIu64 "/%" PRIu64 "\n",
	       PTZF_SRC, __func__, __LINE__, axis_word(type), cmd, type, value, s->stream_id, d.pan_id, d.tilt_id,
	       d.zoom_id, d.focus_id);
	if (r != 0)
		ptzfc_init_manual_mode_locked(s, 1);
}
