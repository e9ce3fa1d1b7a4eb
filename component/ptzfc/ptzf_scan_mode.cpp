#include "component/ptzfc/ptzf_scan_mode.h"

#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "component/ptzfc/ptzf_auto_tracking_mode.h"
#include "component/ptzfc/ptzf_patrol_mode.h"
#include "component/ptzfc/ptzf_sequence_mode.h"
#include "component/ptzfc/ptzf_tour_mode.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>

#define PTZF_SRC "ptzf_scan_mode.c"
#define SCAN_LOGF(fmt, ...) printf("[%s %s %d]" fmt "\n", PTZF_SRC, __func__, __LINE__, ##__VA_ARGS__)

namespace {

ptzfc_center *centre() { return g_ptzf_global_data.load(); }

/* A single record for the relative legs of all streams; each leg is read
 * by its own poster's job before anyone writes the next. */
ptzfc_move_request g_relative_leg{};

int32_t delay_ms(int64_t ms) { return static_cast<int32_t>(std::clamp<int64_t>(ms, 0, INT32_MAX)); }

/* Fills the shared record with a relative pan of `delta` and posts it as
 * job 46 after `delay`; the fresh id becomes the pan id and the marker.
 * Centre mutex held. */
int32_t post_relative_leg(ptzfc_center *c, ptzfc_stream_state *s, int32_t delta, int64_t delay)
{
	ptzfc_scan_data &d = s->scan;
	const uint64_t id = ptzfc_next_cmd_no(c);
	d.pan_id = d.leg_marker = id;
	g_relative_leg = {};
	g_relative_leg.cmd_no = id;
	g_relative_leg.pan = {3, static_cast<uint32_t>(d.record->speed), delta, -1};
	g_relative_leg.tilt = g_relative_leg.zoom = g_relative_leg.focus = {0, 0, 0, -1};
	return jobq_add_delay_job(c->main_queue, delay_ms(delay), 1, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, s->stream_id,
				  static_cast<int64_t>(reinterpret_cast<intptr_t>(&g_relative_leg)), 0);
}

int32_t post_next_leg(ptzfc_center *c, ptzfc_stream_state *s, int64_t delay)
{
	return jobq_add_delay_job(c->main_queue, delay_ms(delay), 1, PTZF_JOB_SET_AUTOSCAN_STATUS, s->stream_id, 0, 0);
}

/* Job 51 without a record: the absolute pan to the far end. */
int32_t next_leg(ptzfc_center *c, ptzfc_stream_state *s)
{
	int32_t target[4], speed;
	{
		std::lock_guard l(c->lock);
		ptzfc_scan_data &d = s->scan;
		const int32_t *point = d.sub_state == 2 ? d.record->end : d.sub_state == 3 ? d.record->start : nullptr;
		if (!point) {
			ptzfc_init_manual_mode_locked(s, 1);
			return PTZF_NOT_HANDLED;
		}
		std::copy(point, point + 4, d.target);
		std::copy(d.target, d.target + 4, target);
		speed = d.record->speed;
	}
	const int32_t pan_only[4] = {1, 0, 0, 0};
	const int32_t r = ptzfc_move_to_position(s, target, speed, 0, pan_only, &s->scan.pan_id, nullptr, nullptr,
						 nullptr);
	/* A failing leg would leave the mode waiting for a completion that
	 * never comes, with nothing moving: end it as a failing relative
	 * leg does. */
	if (r != 0)
		ptzfc_init_manual_mode(s, 1);
	return r;
}

bool own_move(const ptzfc_scan_data &d, uint64_t cmd)
{
	return cmd && (cmd == d.pan_id || cmd == d.tilt_id || cmd == d.zoom_id || cmd == d.focus_id) &&
	       d.sub_state >= 1 && d.sub_state <= 3;
}

} // namespace

int32_t ptzfc_switch_to_scan_mode(ptzfc_stream_state *s, int32_t path, int32_t option, int32_t return_flag)
{
	ptzfc_center *c = centre();
	if (!c || !s || !c->data)
		return -1;
	if (!c->pan_tilt_present || path < 0 || path >= PTZF_AUTOSCAN_MAX ||
	    c->data[s->stream_id].autoscan[path].start[0] < c->pan_min ||
	    c->data[s->stream_id].autoscan[path].start[1] < c->tilt_min) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	c->preset_shown = 0;
	ptzfc_reset_main_queue();
	int32_t start[4];
	{
		std::lock_guard l(c->lock);
		ptzfc_clear_move_words(s);
		s->scan = {};
		s->state_machine = return_flag ? PTZF_STATE_RETURN : PTZF_STATE_AUTOSCAN;
		s->scan.option = option;
		s->scan.sub_state = -999;
		s->scan.path = path;
		s->scan.record = &c->data[s->stream_id].autoscan[path];
		std::copy(s->scan.record->start, s->scan.record->start + 4, s->scan.target);
		std::copy(s->scan.target, s->scan.target + 4, start);
	}
	ptzfc_pure_stop_moving(s->stream_id, ptzfc_next_cmd_no(c), 1, 1, 1, 1, 0);
	{
		std::lock_guard l(c->lock);
		s->scan.sub_state = 1;
	}
	ptzfc_update_ptzf_osd();
	if (option != 0) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	const int32_t ptz[4] = {1, 1, 1, 0};
	if (ptzfc_move_to_position(s, start, 255, 0, ptz, &s->scan.pan_id, &s->scan.tilt_id, &s->scan.zoom_id,
				   nullptr) != 0) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	return 0;
}

int32_t ptzfc_scan_mode(ptzfc_stream_state *s, int32_t job, int32_t stream, void *param2)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return PTZF_NOT_HANDLED;
	SCAN_LOGF("ptzfc_scan_mode");
	if (!s->scan.record || s->scan.path < 0 || s->scan.path >= PTZF_AUTOSCAN_MAX) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	if (!param2)
		return job == PTZF_JOB_SET_AUTOSCAN_STATUS ? next_leg(c, s) : PTZF_NOT_HANDLED;
	switch (job) {
	case PTZF_JOB_SET_AUTOSCAN_STATUS: {
		const auto *q = static_cast<const ptzfc_mode_request *>(param2);
		if (!q->second) {
			ptzfc_init_manual_mode(s, 1);
			return 0;
		}
		if (q->first == s->scan.path && q->third == s->scan.option)
			return 0; /* already running */
		return ptzfc_switch_to_scan_mode(s, q->first, q->third, 0);
	}
	case PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING: {
		SCAN_LOGF("scan PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING");
		return ptzfc_mode_run_own(s, job, stream, param2, [&](uint64_t cmd) { return own_move(s->scan, cmd); }, 1);
	}
	case PTZF_JOB_SET_FOCUS_ONE_PUSH: {
		return ptzfc_mode_run_own(s, job, stream, param2, [&](uint64_t cmd) { return cmd && cmd == s->scan.focus_id; },
					  1);
	}
	case PTZF_JOB_STOP_PTZF_MOVING:
	case PTZF_JOB_INITIALIZE_LENS:
		return ptzfc_give_way_to_manual(s, job, stream, param2, 0);
	case PTZF_JOB_GOTO_PRESET_BY_INDEX:
		return PTZF_NOT_HANDLED; /* a goto does not interrupt an autoscan */
	case PTZF_JOB_SET_AUTO_TRACKING_STATUS:
		SCAN_LOGF("scan mode PTZF_JOB_SET_AUTO_TRACKING_STATUS");
		return ptzfc_switch_by_mode_job(s, job, param2);
	default:
		return ptzfc_switch_by_mode_job(s, job, param2);
	}
}

void ptzfc_scan_mode_moving_completed(ptzfc_stream_state *s, uint64_t cmd, uint32_t type, uint32_t)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return;
	ptzfc_scan_data &d = s->scan;
	if (d.sub_state < -998)
		return;
	const bool matched = ptzfc_clear_move_ids(cmd, type, &d.pan_id, &d.tilt_id, &d.zoom_id, nullptr);
	/* Only a report of one of its own moves moves the scan on: the stop
	 * on entry may report before the first move has its ids. */
	if (d.option != 0 || !d.record || !matched)
		return;
	const int64_t dwell_ms = static_cast<int64_t>(d.record->dwell) * 1000;
	const int32_t direction = d.record->start_pan_direction;
	if (d.sub_state == 1) {
		if (d.pan_id || d.tilt_id || d.zoom_id)
			return;
		d.sub_state = 2;
		d.arrival_us = common_get_monotonic_us();
		const int32_t distance = ptzc_calculate_pan_moving_distance(direction, 36000, 0, d.record->start[0],
									    d.record->end[0]);
		/* The first dwell counts from the arrival. */
		const int64_t delay = dwell_ms - (common_get_monotonic_us() - d.arrival_us) / 1000;
		if (distance > PTZF_SCAN_LONG_LEG) {
			d.long_leg = 1;
			post_relative_leg(c, s, direction * PTZF_SCAN_LONG_LEG, delay);
		} else {
			post_next_leg(c, s, delay);
			d.arrival_us = 0;
		}
		return;
	}
	if (d.sub_state == 2 || d.sub_state == 3) {
		if (d.pan_id)
			return;
		if (d.long_leg && d.leg_marker) {
			/* The relative leg ended: the absolute one follows at once. */
			d.arrival_us = 0;
			d.leg_marker = 0;
			post_next_leg(c, s, 0);
		} else if (d.long_leg) {
			const bool leaving_end = d.sub_state == 2;
			d.sub_state = leaving_end ? 3 : 2;
			post_relative_leg(c, s, (leaving_end ? -direction : direction) * PTZF_SCAN_LONG_LEG, dwell_ms);
		} else {
			d.sub_state = d.sub_state == 2 ? 3 : 2;
			d.arrival_us = 0;
			post_next_leg(c, s, dwell_ms);
		}
		return;
	}
	ptzfc_init_manual_mode_locked(s, 1);
}
