/*
 * ptzf_center_jobs.cpp - the main queue's jobs: the table of job rows the
 * dispatcher walks, the regular check, and the completion and report
 * callbacks the drivers call.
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
#include "component/hal_dptz.h"
#include "component/hal_osd.h"
#include "component/img_function_registry.h"
#include "component/protocol_http.h"
#include "component/ptzfc/ptzf_privacy.h"
#include "component/ptzfc/ptzf_protocol_pelco_d.h"
#include "component/ptzfc/ptzf_protocol_pelco_p.h"
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"
#include "component/ptzfc/ptzf_protocol_tavik_transfer.h"
#include "component/ptzfc/ptzf_protocol_tavik_ztp2.h"
#include "component/ptzfc/ptzf_protocol_visca.h"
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

namespace {
/* ============================== job helpers ============================== */

/* Focus-module call: the focus handler alone; 0 or -1. */
template <typename Op> int32_t focus_call(ptzfc_center *c, Op op, uint64_t cmd, int32_t value)
{
	ptzfc_protocol_handler *h = c->focus_handler;
	if (!h || !(h->ops.*op))
		return -1;
	return (h->ops.*op)(h->object, cmd, value, 1) == 0 ? 0 : -1;
}

} // namespace

namespace ptzfc_in {

bool any_move(const ptzfc_center *c)
{
	if (c->zoom_moving_cmd_no || c->focus_moving_cmd_no)
		return true;
	for (const ptzfc_stream_state &s : c->stream)
		if (s.pan_moving_cmd_no || s.tilt_moving_cmd_no)
			return true;
	return false;
}

} // namespace

/* ================================== jobs ================================== */

uint64_t ptzfc_next_cmd_no(ptzfc_center *c) { return c->next_cmd_no.fetch_add(1); }

int32_t ptzfc_post(int32_t priority, int32_t job, int64_t param1, const void *param2, int32_t wait, int32_t unique)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	return jobq_add_job(c->main_queue, priority, job, param1,
			    static_cast<int64_t>(reinterpret_cast<intptr_t>(param2)), wait, unique);
}


namespace {

/* Position jobs: without a record, one try and a retry later on failure. */
int32_t position_job(ptzfc_center *c, int32_t job, int32_t stream, int64_t param2)
{
	if (param2) {
		printf("[%s %d]ptzfc_job_get_ptzf_pos\n", PTZF_SRC, __LINE__);
		return ptzfc_job_get_ptzf_pos(job, stream, rec<void>(param2));
	}
	int32_t r = ptzfc_job_get_ptzf_pos(job, stream, nullptr);
	if (r == -1)
		jobq_add_delay_job(c->main_queue, 10, 2, job, 0, 0, 0);
	return r;
}

int32_t clear_preset(ptzfc_center *c, int32_t stream, int64_t index)
{
	if (index > 255 || index < -1)
		return -1;
	char key[32];
	auto clear_one = [&](int32_t i) {
		ptzfc_preset &p = c->data[stream].preset[i];
		p.index = i;
		p.pan = p.tilt = PTZF_EMPTY;
		p.zoom = p.focus = i == 0 ? -1 : PTZF_EMPTY;
		p.dwell = 5;
		p.speed = c->max_speed;
		p.title[0] = 0;
		const std::pair<const char *, int32_t> nums[] = {{"PresetX_%03d", p.pan},	   {"PresetY_%03d", p.tilt},
								 {"PresetZoom_%03d", p.zoom},  {"PresetFocus_%03d", p.focus},
								 {"PresetDwell_%03d", p.dwell}, {"PresetSpeed_%03d", p.speed}};
		for (auto &[fmt, v] : nums) {
			snprintf(key, sizeof key, fmt, i + 1);
			st_set_int(key, v);
		}
		snprintf(key, sizeof key, "PresetTitle_%03d", i + 1);
		st_set(key, p.title);
		st_commit();
	};
	if (index == -1)
		for (int32_t i = 0; i < PTZF_PRESET_MAX; i++)
			clear_one(i);
	else
		clear_one(static_cast<int32_t>(index));
	return 0;
}

int32_t reset_protocols(ptzfc_center *c, uint64_t cmd)
{
	if (c->initialised)
		return 0;
	jobq_remove_job(c->main_queue, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	int32_t last = every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		if (!h->ops.reset)
			return false;
		*r = h->ops.reset(h->object, cmd);
		return true;
	});
	c->initialised = 1;
	jobq_add_job(c->main_queue, 2, PTZF_JOB_REGULAR_CHECK, 1, 0, 0, 0);
	return last != 0 ? -1 : 0;
}

int32_t get_fw_versions(ptzfc_center *c, uint64_t cmd, char (*out)[32])
{
	ptzfc_protocol_handler *const modules[5] = {c->pan_handler, c->tilt_handler, c->zoom_handler, c->focus_handler,
						     c->video_aaa_handler};
	for (ptzfc_interface *itf : c->interfaces)
		for (ptzfc_protocol_handler *h : itf->handlers) {
			if (!h->fw_version[0]) {
				if (h->ops.get_fw_version) {
					if (h->ops.get_fw_version(h->object, cmd, h->fw_version, 31) != 0)
						return -1;
					h->fw_version[31] = 0;
				} else {
					snprintf(h->fw_version, sizeof h->fw_version, "%s",
						 h->protocol_type == PTZF_PROTOCOL_AMBA ? "Amba" : "Unknown");
				}
			}
			if (!h->fw_version[0])
				continue;
			for (int32_t m = 0; m < 5; m++)
				if (modules[m] == h)
					snprintf(out[m], 32, "%s", h->fw_version);
		}
	return 0;
}

int32_t autoscan_speed_dwell(ptzfc_center *c, int32_t stream, const ptzfc_setting_record *r)
{
	const int32_t path = r->value, dwell = r->value2, speed = r->value3;
	if (path < 0 || path > 15)
		return -1;
	if (every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *res) {
		    if (!h->ops.set_autoscan)
			    return false;
		    *res = h->ops.set_autoscan(h->object, r->cmd_no, path, dwell, speed);
		    return true;
	    }) != 0)
		return -1;
	c->data[stream].autoscan[path].speed = speed;
	c->data[stream].autoscan[path].dwell = dwell;
	char key[32];
	snprintf(key, sizeof key, "AUTOSCAN_DWELL_%d", path + 1);
	st_set_int(key, dwell);
	snprintf(key, sizeof key, "AUTOSCAN_SPEED_%d", path + 1);
	st_set_int(key, speed);
	st_commit();
	return 0;
}

int32_t initialize_pan_tilt(ptzfc_center *c, int32_t stream, const ptzfc_setting_record *r, bool correction)
{
	if (!c->pan_tilt_present)
		return -1;
	ptzfc_stream_state &s = c->stream[stream];
	if (correction) {
		printf("....................ptzfc_pure_initialize_pan_tilt_step\n");
		st_set("preset.name", "Pan-Tilt Correction");
		hal_osd_refresh_osd_item(4, 1);
	} else {
		printf("....................ptzfc_pure_initialize_pan_tilt_module\n");
	}
	int32_t result = 0;
	for_each_handler(c, [&](ptzfc_protocol_handler *h) {
		auto op = correction ? h->ops.pan_tilt_correction : h->ops.initialize_pan_tilt;
		if (!op || result)
			return;
		{
			std::lock_guard l(c->lock);
			s.pan_moving_cmd_no = s.tilt_moving_cmd_no = correction ? r->cmd_no : 0;
			s.move_deadline_us = 0;
		}
		if (op(h->object, r->cmd_no, r->value) > 1)
			result = -1;
	});
	return result;
}

/* Hands a job to the stream's current mode. */
int32_t mode_job(ptzfc_center *c, int32_t job, int64_t param1, int64_t param2, int32_t fallback)
{
	if (param1 < 0 || param1 > 3) {
		PTZF_LOGF("PTZFC: Get job, State Machine:%d/%d/%d/%d, Job ID:%u, param1:%lu, param2:%lu",
			  c->stream[0].state_machine, c->stream[1].state_machine, c->stream[2].state_machine,
			  c->stream[3].state_machine, static_cast<uint32_t>(job), static_cast<unsigned long>(param1),
			  static_cast<unsigned long>(param2));
		return fallback;
	}
	ptzfc_stream_state &s = c->stream[param1];
	if (s.state_machine == 6 || s.state_machine < 0 || s.state_machine > 8)
		return fallback;
	ptzfc_mode_ops m = mode_of(s.state_machine);
	if (!m.job)
		return fallback;
	return m.job(&s, job, static_cast<int32_t>(param1), rec<void>(param2));
}

bool is_mode_job(int32_t job)
{
	return job < 1 || job > 97 || job == 13 || (job >= 45 && job <= 56) || (job >= 62 && job <= 64);
}

/* The move markers the regular check acts on, read under the centre mutex
 * (completions change them on the receive threads). */
struct move_snapshot {
	bool pan[PTZF_STREAMS], tilt[PTZF_STREAMS];
	bool zoom, focus, z_bak;
	bool autoscan_pan;
	int32_t pan0;
};

move_snapshot take_snapshot(ptzfc_center *c)
{
	std::lock_guard l(c->lock);
	move_snapshot m{};
	for (int32_t i = 0; i < PTZF_STREAMS; i++) {
		m.pan[i] = c->stream[i].pan_moving_cmd_no != 0;
		m.tilt[i] = c->stream[i].tilt_moving_cmd_no != 0;
	}
	m.zoom = c->zoom_moving_cmd_no != 0;
	m.focus = c->focus_moving_cmd_no != 0;
	m.z_bak = c->z_cmd_no_bak != 0;
	m.pan0 = c->stream[0].pan;
	m.autoscan_pan = m.pan[0] && c->stream[0].pan_direction != 0 && c->stream[0].pan_direction != c->autoscan_dir;
	return m;
}

/* Reads pan, tilt, zoom and focus of stream 0 and lets the masks follow,
 * once for each stream with something to follow. */
void refresh_positions(ptzfc_center *c, const move_snapshot &m, bool pan_owner)
{
	if (!c->pan_handler && !c->owner_pan_tilt_position)
		return;
	for (int32_t i = 0; i < PTZF_STREAMS; i++) {
		if (m.pan[i] || (m.tilt[i] && pan_owner) || m.z_bak || c->position_refresh_countdown) {
			if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, 0, nullptr) == 0)
				ptzf_privacy_update_by_position(c->stream[0].pan, c->stream[0].tilt, c->stream[0].zoom);
			if (c->position_refresh_countdown > 0)
				c->position_refresh_countdown--;
		}
	}
}

/* Stops the moves whose deadline passed: pan (with tilt), else tilt, else
 * the zoom. The deadlines are taken under the centre mutex; the stops are
 * sent without it, since the drivers report completions while holding
 * their own locks. */
void stop_timed_moves(ptzfc_center *c, int64_t now)
{
	int32_t due[PTZF_STREAMS] = {};
	{
		std::lock_guard l(c->lock);
		for (int32_t i = 0; i < PTZF_STREAMS; i++) {
			ptzfc_stream_state &s = c->stream[i];
			if (!s.move_deadline_us || s.move_deadline_us > now)
				continue;
			if (s.pan_moving_cmd_no)
				due[i] = 1;
			else if (s.tilt_moving_cmd_no)
				due[i] = 2;
			else if (c->zoom_moving_cmd_no)
				due[i] = 3;
			if (due[i])
				s.move_deadline_us = 0;
		}
	}
	for (int32_t i = 0; i < PTZF_STREAMS; i++) {
		if (due[i] == 1)
			ptzfc_pure_stop_moving(i, 0, 1, 1, 0, 0, 0);
		else if (due[i] == 2)
			ptzfc_pure_stop_moving(i, 0, 0, 1, 0, 0, 0);
		else if (due[i] == 3)
			ptzfc_pure_stop_moving(i, 0, 0, 0, 1, 0, 0);
	}
}

} // namespace

int32_t ptzfc_regular_check_interval_ms(const ptzfc_center *c)
{
	std::lock_guard l(const_cast<ptzfc_center *>(c)->lock);
	return any_move(c) ? 5 : 50;
}

int32_t ptzfc_job_regular_check(int32_t repost)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	int32_t last = every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		if (!h->ops.regular_check)
			return false;
		*r = h->ops.regular_check(h->object, 0);
		return true;
	});
	const int32_t result = last != 0 ? -1 : 0;
	const int64_t now = common_get_monotonic_us();

	stop_timed_moves(c, now);
	const int32_t interval = ptzfc_regular_check_interval_ms(c);
	const move_snapshot m = take_snapshot(c);

	bool refresh_e = false;
	if (c->focus_working_mode == 1 || c->owner_video_aaa_sync)
		refresh_e = c->zf_refresh_until_us <= now;

	if (c->autoscan_dir_flag && c->autoscan_dir && m.autoscan_pan) {
		const int32_t p = m.pan0, r = c->autoscan_ref_pan;
		if (c->autoscan_dir > 0 && (p < r || (p > r && p - r > 18000)))
			c->autoscan_dir = -1;
		else if (c->autoscan_dir < 0 && p != r)
			c->autoscan_dir = 1;
	}

	/* A mode that resets the queue during this check posts a fresh check
	 * itself; reposting this one too would run two chains of checks. */
	const uint32_t resets = c->queue_resets.load();
	const bool pan_owner = c->owner_pan_tilt_position != nullptr;
	if (c->regular_check_count & 1) {
		const bool query = (c->io_board_toggle++ & 1) != 0;
		c->io_board_word = 0;
		if (!query)
			ptzfc_post(1, PTZF_JOB_REQUEST_INPUT_STATUS, static_cast<int64_t>(ptzfc_next_cmd_no(c)),
				   &c->io_board_word, 1, 0);
		else
			ptzfc_post(1, PTZF_JOB_SEND_IO_QUERY, static_cast<int64_t>(ptzfc_next_cmd_no(c)), &c->io_board_word,
				   0, 0);
		refresh_positions(c, m, pan_owner);
		if (!pan_owner && c->tilt_handler)
			for (bool tilt : m.tilt)
				if (tilt)
					ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_TILT_POS, 0, nullptr);
	} else {
		const bool zf_owner = c->owner_zoom_focus_position != nullptr;
		if ((c->zoom_handler && m.zoom) || (zf_owner && (m.zoom || m.focus || refresh_e))) {
			jobq_add_job(c->main_queue, 2, PTZF_JOB_GET_ZOOM_POS, 0, 0, 0, 1);
		} else {
			if (!zf_owner && c->focus_handler && (m.focus || refresh_e))
				jobq_add_job(c->main_queue, 2, PTZF_JOB_GET_FOCUS_POS, 0, 0, 0, 1);
			refresh_positions(c, m, pan_owner);
		}
	}

	for (ptzfc_stream_state &s : c->stream) {
		ptzfc_mode_ops mode = mode_of(s.state_machine);
		if (mode.regular_check)
			mode.regular_check(&s);
		ptzfc_schedule_regular_check(&s);
		ptzfc_calibration_regular_check(&s);
		ptzfc_self_return_check(&s);
	}
	if (repost == 1 && c->queue_resets.load() == resets)
		jobq_add_delay_job(c->main_queue, interval, 3, PTZF_JOB_REGULAR_CHECK, 1, 0, 0);
	c->last_regular_check_us = common_get_monotonic_us();
	c->regular_check_count++;
	return result;
}

int32_t ptzfc_job_handle_call_back_function(int32_t job, int64_t param1, int64_t param2, void *)
{
	ptzfc_center *c = centre();
	if (!c || !c->main_queue)
		return PTZF_NOT_HANDLED;
	uint64_t n = c->next_cmd_no.load();
	while (n > PTZF_CMD_NO_WRAP && !c->next_cmd_no.compare_exchange_weak(n, n - PTZF_CMD_NO_WRAP))
		;
	const int64_t last = c->last_regular_check_us.load();
	if (last && common_get_monotonic_us() - last > 5000000) {
		jobq_remove_job(c->main_queue, PTZF_JOB_REGULAR_CHECK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
		c->last_regular_check_us = common_get_monotonic_us();
		jobq_add_job(c->main_queue, 2, PTZF_JOB_REGULAR_CHECK, 1, 0, 0, 0);
	}

	if (is_mode_job(job))
		return mode_job(c, job, param1, param2, job >= 62 && job <= 64 ? 0 : PTZF_NOT_HANDLED);

	const uint64_t cmd = static_cast<uint64_t>(param1);
	const int32_t value = static_cast<int32_t>(param2);
	const bool stream_ok = param1 >= 0 && param1 <= 3;
	const int32_t stream = static_cast<int32_t>(param1);
	auto needs_stream_record = [&] { return stream_ok && param2 != 0; };

	switch (job) {
	case PTZF_JOB_REGULAR_CHECK:
		return ptzfc_job_regular_check(static_cast<int32_t>(param1));
	case PTZF_JOB_RESET_PROTOCOL:
		return reset_protocols(c, cmd);
	case PTZF_JOB_GET_FW_VERSION:
		return param2 ? get_fw_versions(c, cmd, rec<char[32]>(param2)) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_FOCUS_SENSITIVITY:
		if (focus_call(c, &ptzfc_protocol_ops::set_focus_sensitivity, cmd, value) != 0)
			return -1;
		c->af_sensitivity = value;
		st_set_int("AFSEN", value);
		return 0;
	case PTZF_JOB_SET_AUTO_FOCUS_MODE:
		if (focus_call(c, &ptzfc_protocol_ops::set_auto_focus_mode, cmd, value) != 0)
			return -1;
		c->af_mode = value;
		st_set_int("FOCUS", value);
		return 0;
	case PTZF_JOB_GET_PTZF_POS:
	case PTZF_JOB_GET_PAN_POS:
	case PTZF_JOB_GET_TILT_POS:
	case PTZF_JOB_GET_ZOOM_POS:
	case PTZF_JOB_GET_FOCUS_POS:
		if (!stream_ok)
			return PTZF_NOT_HANDLED;
		return position_job(c, job, stream, param2);
	case PTZF_JOB_CLEAR_PRESET:
		return stream_ok ? clear_preset(c, stream, param2) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_AUTOSCAN_SPEED_DWELL:
		if (!needs_stream_record())
			return PTZF_NOT_HANDLED;
		return autoscan_speed_dwell(c, stream, rec<ptzfc_setting_record>(param2));
	case PTZF_JOB_SET_TURBO_SPEED:
		if (every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			    return h->ops.set_turbo_speed && ((*r = h->ops.set_turbo_speed(h->object, cmd, value)), true);
		    }) != 0)
			return -1;
		c->turbo_speed = value;
		st_set_int("PTZ_TurboSpeed", value);
		st_commit();
		return 0;
	case PTZF_JOB_INITIALIZE_PAN_TILT:
	case PTZF_JOB_PAN_TILT_CORRECTION:
		if (!needs_stream_record())
			return PTZF_NOT_HANDLED;
		return initialize_pan_tilt(c, stream, rec<ptzfc_setting_record>(param2), job == PTZF_JOB_PAN_TILT_CORRECTION);
	case PTZF_JOB_SET_IRIS:
		return focus_call(c, &ptzfc_protocol_ops::set_iris_to, cmd, value);
	case PTZF_JOB_SET_IRCUT_FILTER_STATUS: {
		if (!param2)
			return PTZF_NOT_HANDLED;
		auto *r = rec<ptzfc_setting_record>(param2);
		return ircut_step(c, r->cmd_no, r->value, r->value2);
	}
	case PTZF_JOB_SET_DAYNIGHT_MODE:
		return param2 ? daynight_job(c, rec<ptzfc_daynight_record>(param2)) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_IRLED_FAR_LEVEL:
	case PTZF_JOB_SET_IRLED_NEAR_LEVEL:
		return irled_level_job(c, rec<ptzfc_setting_record>(param2), job == PTZF_JOB_SET_IRLED_FAR_LEVEL);
	case PTZF_JOB_SET_MOTOR_POWER_SAVING:
		if (!c->pan_tilt_present)
			return -1;
		if (every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			    return h->ops.set_motor_power_saving &&
				   ((*r = h->ops.set_motor_power_saving(h->object, cmd, value)), true);
		    }) != 0)
			return -1;
		st_set_int("MotoPowerSaving", value);
		return 0;
	case PTZF_JOB_SET_IR_CORRECTION_MODE: {
		if (!param2)
			return PTZF_NOT_HANDLED;
		if (!c->pan_tilt_present)
			return -1;
		auto *r = rec<ptzfc_setting_record>(param2);
		int32_t last_r = -1;
		for_each_handler(c, [&](ptzfc_protocol_handler *h) {
			if (h->ops.set_ir_correction_mode)
				last_r = h->ops.set_ir_correction_mode(h->object, r->cmd_no, r->value, r->value2);
		});
		return last_r == 0 ? 0 : -1;
	}
	case PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS: {
		const int32_t r = mask_job(c, job, cmd, param2);
		c->z_cmd_no_bak = 0;
		return r;
	}
	case PTZF_JOB_SET_PRIVACY_MASK_EDIT_MODE:
	case PTZF_JOB_CLEAN_PRIVACY_MASK_INFO:
		return mask_job(c, job, cmd, param2);
	case PTZF_JOB_REQUEST_INPUT_STATUS:
		every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.request_input_status &&
			       ((*r = h->ops.request_input_status(h->object, cmd, rec<void>(param2))), true);
		});
		return 0;
	case PTZF_JOB_SET_DIGIT_OUTPUT_STATUS:
		every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.set_digit_output_status &&
			       ((*r = h->ops.set_digit_output_status(h->object, cmd, value)), true);
		});
		return 0;
	case PTZF_JOB_SEND_IO_QUERY:
		if (!param2)
			return PTZF_NOT_HANDLED;
		every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.send_io_query && ((*r = h->ops.send_io_query(h->object, cmd, rec<void>(param2), 4)), true);
		});
		return 0;
	case PTZF_JOB_REMOTE_POSITION:
		return remote_position_job(c, static_cast<int32_t>(param1 & 0xFFFFFFFF), static_cast<int32_t>(param1 >> 32),
					   static_cast<int32_t>(param2));
	case PTZF_JOB_SET_VERTICAL_LIMIT:
		if (every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			    return h->ops.set_tilt_limit && ((*r = h->ops.set_tilt_limit(h->object, cmd, value)), true);
		    }) != 0)
			return -1;
		c->vertical_limit = value;
		st_set_int("VerticalLimit", value);
		st_commit();
		return 0;
	case PTZF_JOB_SET_LENS_INFO:
		return every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.set_lens_info && ((*r = h->ops.set_lens_info(h->object, cmd, 0, rec<void>(param2))), true);
		});
	case PTZF_JOB_SET_AUTO_FOCUS_SEARCH:
		if (focus_call(c, &ptzfc_protocol_ops::set_auto_focus_search, cmd, value) != 0)
			return -1;
		c->auto_focus_search = value;
		st_set_int("AutoFocusSearch", value);
		return 0;
	case PTZF_JOB_SET_FOCUS_NEAR_LIMIT:
		if (focus_call(c, &ptzfc_protocol_ops::set_focus_near_limit, cmd, value) != 0)
			return -1;
		c->near_limit = value;
		st_set_int("NEARLIMIT", value - 1);
		return 0;
	case PTZF_JOB_SET_PTZ_MOUNT_MODE:
		if (!c->pan_tilt_present)
			return -1;
		if (every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			    return h->ops.set_ptz_mount_mode && ((*r = h->ops.set_ptz_mount_mode(h->object, cmd, value)), true);
		    }) != 0)
			return -1;
		st_set_int("PTZMOUNT", value);
		return 0;
	case PTZF_JOB_GET_PTZ_MOUNT_MODE:
		if (!c->pan_tilt_present)
			return -1;
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.get_ptz_mount_mode &&
			       ((*r = h->ops.get_ptz_mount_mode(h->object, cmd, rec<int32_t>(param2))), true);
		});
	case PTZF_JOB_SET_AE_MODE:
		return focus_call(c, &ptzfc_protocol_ops::set_ae_mode, cmd, value);
	case PTZF_JOB_SET_AF_VALUE:
		if (focus_call(c, &ptzfc_protocol_ops::set_af_value, cmd, value) != 0)
			return -1;
		c->af_value = value;
		return 0;
	case PTZF_JOB_SET_DOMECOVER:
		if (focus_call(c, &ptzfc_protocol_ops::set_domecover, cmd, value) != 0)
			return -1;
		c->domecover = value;
		return 0;
	case PTZF_JOB_SET_GYRO_TILT:
	case PTZF_JOB_SET_GYRO_PAN: {
		const bool tilt = job == PTZF_JOB_SET_GYRO_TILT;
		if (every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			    auto op = tilt ? h->ops.set_gyro_tilt : h->ops.set_gyro_pan;
			    return op && ((*r = op(h->object, cmd, value)), true);
		    }) != 0)
			return -1;
		(tilt ? c->gyro_tilt : c->gyro_pan) = value;
		return 0;
	}
	case PTZF_JOB_SET_SERIES_MODE:
		if (!c->pan_tilt_present)
			return -1;
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.set_series_mode && ((*r = h->ops.set_series_mode(h->object, cmd, value)), true);
		});
	case PTZF_JOB_SET_CALIBRATION: {
		if (!c->pan_tilt_present)
			return -1;
		if (!param2)
			return PTZF_NOT_HANDLED;
		auto *r = rec<ptzfc_setting_record>(param2);
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *res) {
			return h->ops.set_calibration &&
			       ((*res = h->ops.set_calibration(h->object, cmd, r->value, r->value2, r->value3)), true);
		});
	}
	case PTZF_JOB_SET_STABILIZATION_CALIBRATION:
		if (!c->pan_tilt_present)
			return -1;
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.set_stabilization_calibration &&
			       ((*r = h->ops.set_stabilization_calibration(h->object, cmd, value)), true);
		});
	case PTZF_JOB_SET_STABILIZATION_CORRECTION:
		return every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.set_stabilization_correction &&
			       ((*r = h->ops.set_stabilization_correction(h->object, cmd, value)), true);
		});
	case PTZF_JOB_GET_STABILIZATION_CALIBRATION:
		if (!c->pan_tilt_present)
			return -1;
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.get_stabilization_calibration &&
			       ((*r = h->ops.get_stabilization_calibration(h->object, cmd, 0)), true);
		});
	case PTZF_JOB_READ_PITCH_ANGLE:
	case PTZF_JOB_READ_YAW_ANGLE: {
		if (!c->pan_tilt_present)
			return -1;
		const bool pitch = job == PTZF_JOB_READ_PITCH_ANGLE;
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			auto op = pitch ? h->ops.read_pitch_angle : h->ops.read_yaw_angle;
			return op && ((*r = op(h->object, cmd, rec<int32_t>(param2))), true);
		});
	}
		case PTZF_JOB_SET_PRESET_BY_CUR_POS:
		if (!needs_stream_record())
			return PTZF_NOT_HANDLED;
		return ptzfc_job_set_preset_info_by_cur_pos(&c->stream[stream], rec<ptzfc_preset_request>(param2));
	case PTZF_JOB_SET_AUTOSCAN_INFO_BY_CUR_POSITION:
		if (!needs_stream_record())
			return PTZF_NOT_HANDLED;
		return ptzfc_job_set_autoscan_info_by_cur_position(&c->stream[stream],
								    rec<ptzfc_autoscan_point_request>(param2));
	case PTZF_JOB_CLEAR_PATROL:
		return ptzfc_job_clear_patrol(&c->stream[stream], static_cast<int32_t>(param2));
	case PTZF_JOB_SET_MECHANICAL_FLIP_INFO:
	case PTZF_JOB_PAN_MECHANICAL_FLIP:
	case PTZF_JOB_SET_DIGITAL_FLIP_STATUS:
	case PTZF_JOB_SET_FLIP_MODE:
		return needs_stream_record() ? flip_job(c, job, stream, rec<ptzfc_setting_record>(param2)) : PTZF_NOT_HANDLED;
	case PTZF_JOB_CENTER_ON_POINT:
		return stream_ok ? center_on_point_job(c, stream, param2) : -1;
	default:
		return PTZF_NOT_HANDLED;
	}
}

void ptzfc_moving_completed_callback(uint64_t cmd, int32_t stream, uint32_t type, uint32_t value, void *obj)
{
	ptzfc_center *c = centre();
	if (!c || !c->main_queue || type < 1 || type > 6 || stream < 0 || stream >= PTZF_STREAMS)
		return;
	if (type == 1 && c->pan_handler && c->pan_handler->object != obj)
		return;
	if (type == 2 && c->tilt_handler && c->tilt_handler->object != obj)
		return;
	/* The lens-initialisation text goes with the zoom's completion; the
	 * OSD is redrawn before the centre mutex is taken. */
	if ((type == 3 || type == 5) && ptzfc_lens_init_osd_flag.exchange(0) == 1) {
		st_set("preset.name", "");
		hal_osd_refresh_osd_item(4, 1);
	}
	std::lock_guard l(c->lock);
	ptzfc_stream_state &s = c->stream[stream];
	ptzfc_rearm_self_return(&s);
	const bool was_moving = s.pan_moving_cmd_no || s.tilt_moving_cmd_no;
	auto reread = [&](int32_t job, int32_t priority) {
		for (int32_t delay : {1, 101, 201})
			jobq_add_delay_job(c->main_queue, delay, priority, job, stream, 0, 0);
	};
	if (type == 1 || type == 6) {
		reread(PTZF_JOB_GET_PAN_POS, 1);
		s.pan_moving_cmd_no = 0;
		s.pan_direction = 0;
		s.move_deadline_us = 0;
	}
	if (type == 2 || type == 6) {
		reread(PTZF_JOB_GET_TILT_POS, 1);
		s.move_deadline_us = 0;
		s.tilt_moving_cmd_no = 0;
	}
	if (type == 3 || type == 5) {
		reread(PTZF_JOB_GET_ZOOM_POS, 3);
		c->zoom_moving_cmd_no = 0;
		c->z_cmd_no_bak = 0;
		PTZF_LOGF("z_cmd_no_bak = 0");
		ptzfc_idle_flag = 1;
		s.move_deadline_us = 0;
	}
	if (type == 4 || type == 5) {
		reread(PTZF_JOB_GET_FOCUS_POS, 3);
		c->focus_moving_cmd_no = 0;
		c->focus_move_detail = 0;
		if (!c->zoom_moving_cmd_no)
			c->focus_move_gate = 0;
	} else if (!c->focus_moving_cmd_no && !c->zoom_moving_cmd_no) {
		c->focus_move_gate = 0;
	}
	if (s.state_machine != 0) {
		ptzfc_mode_ops m = mode_of(s.state_machine);
		if (m.completed)
			m.completed(&s, cmd, type, value);
		return;
	}
	if (was_moving && c->pt_move_focus_mode == 3 && !s.pan_moving_cmd_no && !s.tilt_moving_cmd_no &&
	    !c->zoom_moving_cmd_no) {
		if (!s.moving_busy) {
			s.moving_busy = 1;
			PTZF_LOGF("PTZC: one_push_af will be excuted .....");
			s.one_push.cmd_no = ptzfc_next_cmd_no(c);
			s.one_push.option = 0;
			jobq_add_job(c->main_queue, 2, PTZF_JOB_SET_FOCUS_ONE_PUSH, stream,
				     static_cast<int64_t>(reinterpret_cast<intptr_t>(&s.one_push)), 0, 0);
		}
	} else {
		s.moving_busy = 0;
	}
}

int32_t ptzfc_pt_report_callback(void *, int64_t value, void *data)
{
	ptzfc_center *c = centre();
	if (!c)
		return 0;
	const int32_t kind = c->report_kind.load();
	if (kind == 1 || kind == 4 || kind == 6 || kind == 7 || kind == 8 || kind == 11 || kind == 13) {
		std::lock_guard l(c->lock);
		if (data)
			memcpy(c->report_area, data, sizeof c->report_area);
		else
			memcpy(c->report_area, &value, sizeof value);
	}
	if ((kind >= 1 && kind <= 3) || (kind >= 5 && kind <= 9) || (kind >= 11 && kind <= 17))
		jobq_add_job(c->poll_queue, 1, kind, value ? value : static_cast<int64_t>(ptzfc_next_cmd_no(c)), 0, 0, 0);
	return 0;
}

