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

} // namespace

namespace ptzfc_in {

// Zoom and focus markers are kept once for the centre, pan and tilt markers per stream. It takes
// no lock; ptzfc_regular_check_interval_ms calls it with the centre mutex held.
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

// Posts to the main queue, or returns -1 when there is no centre. param2 travels as a plain
// address, so with wait 0 the record must outlive the call.
int32_t ptzfc_post(int32_t priority, int32_t job, int64_t param1, const void *param2, int32_t wait, int32_t unique)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	return jobq_add_job(c->main_queue, priority, job, param1,
			    static_cast<int64_t>(reinterpret_cast<intptr_t>(param2)), wait, unique);
}


namespace {

/* Position jobs: without a record, one try and a retry later on failure.
 * A whole read lets the masks follow it (nothing is redrawn at the place
 * they were last drawn), so masks a failed start-up read left undrawn
 * appear once the head answers. */
int32_t position_job(ptzfc_center *c, int32_t job, int32_t stream, int64_t param2)
{
	// With a record the caller gets the result as it is: no retry is queued and the masks are not
	// updated.
	if (param2) {
		printf("[%s %d]ptzfc_job_get_ptzf_pos\n", PTZF_SRC, __LINE__);
		return ptzfc_job_get_ptzf_pos(job, stream, rec<void>(param2));
	}
	int32_t r = ptzfc_job_get_ptzf_pos(job, stream, nullptr);
	// The retry comes back through this same function, so reads that keep returning -1 keep
	// queueing another one.
	if (r == -1)
		jobq_add_delay_job(c->main_queue, 10, 2, job, 0, 0, 0);
	else if (r == 0 && job == PTZF_JOB_GET_PTZF_POS && stream == 0)
		ptzf_privacy_update_by_position(c->stream[0].pan, c->stream[0].tilt, c->stream[0].zoom);
	return r;
}

// Clears one preset, or all of them for index -1, in memory and in the store. No module is called.
int32_t clear_preset(ptzfc_center *c, int32_t stream, int64_t index)
{
	if (index > 255 || index < -1)
		return -1;
	char key[32];
	auto clear_one = [&](int32_t i) {
		ptzfc_preset &p = c->data[stream].preset[i];
		p.index = i;
		p.pan = p.tilt = PTZF_EMPTY;
		// Preset 0 gets -1 for zoom and focus, where the other presets get PTZF_EMPTY.
		p.zoom = p.focus = i == 0 ? -1 : PTZF_EMPTY;
		p.dwell = 5;
		p.speed = c->max_speed;
		p.title[0] = 0;
		// Built after the fields are set, so the store receives the same values as memory.
		const std::pair<const char *, int32_t> nums[] = {{"PresetX_%03d", p.pan},	   {"PresetY_%03d", p.tilt},
								 {"PresetZoom_%03d", p.zoom},  {"PresetFocus_%03d", p.focus},
								 {"PresetDwell_%03d", p.dwell}, {"PresetSpeed_%03d", p.speed}};
		for (auto &[fmt, v] : nums) {
			// Store keys count from 1 while the array counts from 0: index 9 is written as
			// PresetX_010.
			snprintf(key, sizeof key, fmt, i + 1);
			st_set_int(key, v);
		}
		snprintf(key, sizeof key, "PresetTitle_%03d", i + 1);
		st_set(key, p.title);
		// Commits after each preset, so clearing all of them commits PTZF_PRESET_MAX times.
		st_commit();
	};
	if (index == -1)
		for (int32_t i = 0; i < PTZF_PRESET_MAX; i++)
			clear_one(i);
	else
		clear_one(static_cast<int32_t>(index));
	return 0;
}

// Resets the drivers once and starts the chain of regular checks. Later calls return 0 at once,
// because initialised is set even when a reset failed.
int32_t reset_protocols(ptzfc_center *c, uint64_t cmd)
{
	if (c->initialised)
		return 0;
	// Jobs queued before the reset are dropped. This must come before the regular check is added
	// below, or that check would be removed too.
	jobq_remove_job(c->main_queue, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	int32_t last = every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		if (!h->ops.reset)
			return false;
		*r = ptzfc_call_slot(h, &ptzfc_protocol_ops::reset, cmd);
		return true;
	});
	c->initialised = 1;
	// param1 of 1 tells the check to post itself again, which keeps the chain running.
	jobq_add_job(c->main_queue, 2, PTZF_JOB_REGULAR_CHECK, 1, 0, 0, 0);
	return last != 0 ? -1 : 0;
}

// Fills five texts of 32 bytes in the order pan, tilt, zoom, focus and video AAA. The first module
// that fails to answer ends the walk with -1, leaving later texts unwritten.
int32_t get_fw_versions(ptzfc_center *c, uint64_t cmd, char (*out)[32])
{
	ptzfc_protocol_handler *const modules[5] = {c->pan_handler, c->tilt_handler, c->zoom_handler, c->focus_handler,
						     c->video_aaa_handler};
	for (ptzfc_interface *itf : c->interfaces)
		for (ptzfc_protocol_handler *h : itf->handlers) {
			// The version is kept in the handler, so a module that has answered is not asked
			// again.
			if (!h->fw_version[0]) {
				if (h->ops.get_fw_version) {
					// A length of 31 leaves the last byte of the 32 for the terminator written
					// next.
					if (ptzfc_call_slot(h, &ptzfc_protocol_ops::get_fw_version, cmd, h->fw_version, 31) != 0)
						return -1;
					h->fw_version[31] = 0;
				} else {
					snprintf(h->fw_version, sizeof h->fw_version, "%s",
						 h->protocol_type == PTZF_PROTOCOL_AMBA ? "Amba" : "Unknown");
				}
			}
			// A module that answered with an empty text leaves the caller's text alone and is
			// asked again next time.
			if (!h->fw_version[0])
				continue;
			// One handler can fill several roles: a module used for both zoom and focus writes
			// out[2] and out[3].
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
	// The modules come first: if one reports a failure, neither memory nor the store changes. When
	// no handler offers the operation the walk returns 0 and the values are still kept.
	if (every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *res) {
		    if (!h->ops.set_autoscan)
			    return false;
		    *res = ptzfc_call_slot(h, &ptzfc_protocol_ops::set_autoscan, r->cmd_no, path, dwell, speed);
		    return true;
	    }) != 0)
		return -1;
	c->data[stream].autoscan[path].speed = speed;
	c->data[stream].autoscan[path].dwell = dwell;
	char key[32];
	// Paths count from 0 here and from 1 in the store, so path 0 is AUTOSCAN_DWELL_1. The stream
	// is not part of the key.
	snprintf(key, sizeof key, "AUTOSCAN_DWELL_%d", path + 1);
	st_set_int(key, dwell);
	snprintf(key, sizeof key, "AUTOSCAN_SPEED_%d", path + 1);
	st_set_int(key, speed);
	st_commit();
	return 0;
}

// Runs either the correction or the plain initialisation on each handler that offers it, until one
// fails. Returns -1 at once when there is no pan/tilt head.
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
		auto op = correction ? &ptzfc_protocol_ops::pan_tilt_correction : &ptzfc_protocol_ops::initialize_pan_tilt;
		if (!(h->ops.*op) || result)
			return;
		{
			// The markers are set before the command goes out, so that a quick completion is not
			// overwritten. The mutex is released before the call because the completion callback
			// takes it too.
			std::lock_guard l(c->lock);
			s.pan_moving_cmd_no = s.tilt_moving_cmd_no = correction ? r->cmd_no : 0;
			s.move_deadline_us = 0;
		}
		// Results of 0 and 1 both pass here; only a value above 1 is a failure.
		if (ptzfc_call_slot(h, op, r->cmd_no, r->value) > 1)
			result = -1;
	});
	return result;
}

/* Hands a job to the stream's current mode. */
int32_t mode_job(ptzfc_center *c, int32_t job, int64_t param1, int64_t param2, int32_t fallback)
{
	// param1 is the stream for these jobs. Outside 0..3 there is no mode to ask, so the four
	// states are logged and the caller's fallback is returned.
	if (param1 < 0 || param1 > 3) {
		PTZF_LOG_AT(CLOG_INFO, "PTZFC: Get job, State Machine:%d/%d/%d/%d, Job ID:%u, param1:%lu, param2:%lu",
			  c->stream[0].state_machine.load(), c->stream[1].state_machine.load(),
			  c->stream[2].state_machine.load(), c->stream[3].state_machine.load(), static_cast<uint32_t>(job), static_cast<unsigned long>(param1),
			  static_cast<unsigned long>(param2));
		return fallback;
	}
	ptzfc_stream_state &s = c->stream[param1];
	// State 6 and states outside 0..8 take no jobs, and the test keeps such values from reaching
	// mode_of.
	if (s.state_machine == 6 || s.state_machine < 0 || s.state_machine > 8)
		return fallback;
	ptzfc_mode_ops m = mode_of(s.state_machine);
	if (!m.job)
		return fallback;
	return m.job(&s, job, static_cast<int32_t>(param1), rec<void>(param2));
}

// True for jobs that go to the stream's mode instead of the table: 46 and 98 are mode jobs, while
// 57 and 97 are looked up in g_job_rows.
bool is_mode_job(int32_t job)
{
	return job < 1 || job > 97 || job == 13 || (job >= 45 && job <= 56) || (job >= 62 && job <= 64);
}

/* The move markers the regular check acts on, read under the centre mutex
 * (completions change them on the receive threads). */
struct move_snapshot {
	bool pan[PTZF_STREAMS], tilt[PTZF_STREAMS];
	// z_bak says that z_cmd_no_bak is set, which keeps refresh_positions reading even when pan and
	// tilt are still.
	bool zoom, focus, z_bak;
	bool autoscan_pan;
	int32_t pan0;
};

// Copies the markers in one locked step, so the rest of the check decides on a consistent state
// and can then call drivers without the mutex.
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
	// True when stream 0 pans in a known direction that differs from autoscan_dir. It uses pan[0],
	// so the loop above has to run first.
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
		// A tilt move counts only when one operation reads pan and tilt together; otherwise the
		// regular check reads tilt by itself. z_bak and the countdown hold for all streams, so
		// they can cause several reads in one call.
		if (m.pan[i] || (m.tilt[i] && pan_owner) || m.z_bak || c->position_refresh_countdown) {
			if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, 0, nullptr) == 0)
				ptzf_privacy_update_by_position(c->stream[0].pan, c->stream[0].tilt, c->stream[0].zoom);
			// With a countdown of 2 and nothing moving, streams 0 and 1 use it up in a single
			// call. The test keeps reads caused by a move from taking it below zero.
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
	// Holds the stop to send for each stream: 0 none, 1 pan with tilt, 2 tilt alone, 3 zoom.
	int32_t due[PTZF_STREAMS] = {};
	{
		std::lock_guard l(c->lock);
		for (int32_t i = 0; i < PTZF_STREAMS; i++) {
			ptzfc_stream_state &s = c->stream[i];
			// A deadline of 0 means none is set; one equal to now has already passed.
			if (!s.move_deadline_us || s.move_deadline_us > now)
				continue;
			if (s.pan_moving_cmd_no)
				due[i] = 1;
			else if (s.tilt_moving_cmd_no)
				due[i] = 2;
			else if (c->zoom_moving_cmd_no)
				due[i] = 3;
			// Cleared together with the decision to stop, so the next check does not send the same
			// stop again.
			if (due[i])
				s.move_deadline_us = 0;
		}
	}
	for (int32_t i = 0; i < PTZF_STREAMS; i++) {
		// Arguments three to five pick pan, tilt and zoom: 1, 1, 0 for code 1, then 0, 1, 0 and 0,
		// 0, 1 for codes 2 and 3.
		if (due[i] == 1)
			ptzfc_pure_stop_moving(i, 0, 1, 1, 0, 0, 0);
		else if (due[i] == 2)
			ptzfc_pure_stop_moving(i, 0, 0, 1, 0, 0, 0);
		else if (due[i] == 3)
			ptzfc_pure_stop_moving(i, 0, 0, 0, 1, 0, 0);
	}
}

} // namespace

// Checks follow each other after 5 ms while something moves and after 50 ms at rest. The
// const_cast is needed because locking changes the mutex.
int32_t ptzfc_regular_check_interval_ms(const ptzfc_center *c)
{
	std::lock_guard l(const_cast<ptzfc_center *>(c)->lock);
	return any_move(c) ? 5 : 50;
}

// One round of polling: driver checks, timed stops, position reads, then the modes. With repost 1
// it queues the next round; other values run a single round.
int32_t ptzfc_job_regular_check(int32_t repost)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	// The drivers run first, so a completion they report here has already cleared its marker when
	// the snapshot is taken.
	int32_t last = every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		if (!h->ops.regular_check)
			return false;
		*r = ptzfc_call_slot(h, &ptzfc_protocol_ops::regular_check, 0);
		return true;
	});
	// A driver failure only sets the return value; the rest of the round still runs.
	const int32_t result = last != 0 ? -1 : 0;
	const int64_t now = common_get_monotonic_us();

	// Must come before the interval and the snapshot, so that both see the markers as the stops
	// leave them.
	stop_timed_moves(c, now);
	const int32_t interval = ptzfc_regular_check_interval_ms(c);
	const move_snapshot m = take_snapshot(c);

	bool refresh_e = false;
	if (c->focus_working_mode == 1 || c->owner_video_aaa_sync)
		refresh_e = c->zf_refresh_until_us <= now;

	// With a reference of 1000 and a positive direction, pan 500 or pan 20000 (19000 above) turns
	// it to -1, while pan 5000 leaves it. A negative direction turns to 1 as soon as pan differs
	// from the reference.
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
	// The work is split over alternate rounds: odd counts serve the I/O board and the positions,
	// even counts zoom and focus first.
	if (c->regular_check_count & 1) {
		// The toggle moves only in odd rounds, so the status request and the query each come once
		// in four rounds.
		const bool query = (c->io_board_toggle++ & 1) != 0;
		// The word is a member of the centre because the query is posted without waiting, and its
		// job uses the address after this function has returned.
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
		// With a combined zoom and focus operation, a focus move is also served by the zoom read.
		// Without one, only a moving zoom leads here.
		if ((c->zoom_handler && m.zoom) || (zf_owner && (m.zoom || m.focus || refresh_e))) {
			// The last argument asks for a unique job, so reads do not pile up while an earlier
			// one is still waiting.
			jobq_add_job(c->main_queue, 2, PTZF_JOB_GET_ZOOM_POS, 0, 0, 0, 1);
		} else {
			if (!zf_owner && c->focus_handler && (m.focus || refresh_e))
				jobq_add_job(c->main_queue, 2, PTZF_JOB_GET_FOCUS_POS, 0, 0, 0, 1);
			// Reached only when no zoom read was queued, so in even rounds a zoom read takes the
			// place of the position refresh.
			refresh_positions(c, m, pan_owner);
		}
	}

	// The modes run before the repost below, because one of them may reset the queue and start its
	// own chain of checks.
	for (ptzfc_stream_state &s : c->stream) {
		ptzfc_mode_ops mode = mode_of(s.state_machine);
		if (mode.regular_check)
			mode.regular_check(&s);
		ptzfc_schedule_regular_check(&s);
		ptzfc_calibration_regular_check(&s);
		ptzfc_self_return_check(&s);
	}
	// The interval was chosen before the modes ran, so a move that a mode has just started is
	// first followed up at the older, possibly 50 ms, pace.
	if (repost == 1 && c->queue_resets.load() == resets)
		jobq_add_delay_job(c->main_queue, interval, 3, PTZF_JOB_REGULAR_CHECK, 1, 0, 0);
	// keep_queue_alive watches this time and restarts the chain when it grows older than five
	// seconds.
	c->last_regular_check_us = common_get_monotonic_us();
	c->regular_check_count++;
	return result;
}

namespace {

/* ---- the job table ---- */

/* One job as the queue hands it over: param1 and param2 carry a command
 * number, a stream, a value or a record's address, as the job's row says. */
struct job_call {
	int32_t job;
	// Both stay 64 bits wide so that they can hold an address or a packed pair; the readers below
	// narrow them.
	int64_t param1, param2;

	uint64_t cmd() const { return static_cast<uint64_t>(param1); }
	int32_t value() const { return static_cast<int32_t>(param2); }
	// Cuts param1 to 32 bits. Rows with NEEDS_STREAM have had the full value compared with 0..3
	// before this is used.
	int32_t stream() const { return static_cast<int32_t>(param1); }
};

using job_fn = int32_t (*)(ptzfc_center *c, const job_call &j);

/* The one place a record's address is read back: the row names its type
 * and the job's function takes that type. */
template <typename T, int32_t (*F)(ptzfc_center *, const job_call &, T *)>
int32_t with(ptzfc_center *c, const job_call &j)
{
	// The address is cast without any check, so the poster must pass the type the row names.
	// Without NEEDS_RECORD, a param2 of 0 reaches F as a null pointer.
	return F(c, j, rec<T>(j.param2));
}

/* How a setting row reaches the modules. */
enum class reach : uint8_t {
	focus,         /* the focus handler alone, waited for */
	first_failure, /* every handler offering it; the first failure ends */
	last_decides,  /* every handler offering it; the last result decides */
};

using value_slot = int32_t (*ptzfc_protocol_ops::*)(void *, uint64_t, int32_t);
using waited_slot = int32_t (*ptzfc_protocol_ops::*)(void *, uint64_t, int32_t, int32_t);

/* A job that hands one value (param2) to one slot; on success the value is
 * kept in `field` and stored under `key` (plus key_offset), when named. */
struct setting_row {
	reach how;
	// Used by first_failure and last_decides rows, while focus rows use focus_slot. A row must
	// fill the one that matches its reach.
	value_slot slot = nullptr;
	waited_slot focus_slot = nullptr;
	int32_t ptzfc_center::*field = nullptr;
	const char *key = nullptr;
	// Changes only the stored number: a near limit of 5 goes to the module and the field as 5 and
	// to the store as 4.
	int32_t key_offset = 0;
	bool commit = false;
};

// Sends the value to the modules first and records it afterwards, so a refused value leaves the
// field and the store as they were.
int32_t run_setting(ptzfc_center *c, const setting_row &s, uint64_t cmd, int32_t value)
{
	int32_t r;
	if (s.how == reach::focus)
		r = focus_call(c, s.focus_slot, cmd, value);
	else if (s.how == reach::first_failure)
		r = every_first_failure(c, s.slot, cmd, value);
	else
		r = every_last_decides(c, s.slot, cmd, value);
	if (r != 0)
		return -1;
	// A first_failure row gets here even when no handler offers the slot, since that walk then
	// returns 0; a last_decides row fails in that case.
	if (s.field)
		c->*s.field = value;
	if (s.key)
		st_set_int(s.key, value + s.key_offset);
	if (s.commit)
		st_commit();
	return 0;
}

/* Checks a row asks for before its function runs, in this order. */
enum : uint8_t {
	// Values are single bits, so a row can ask for several checks with |.
	NEEDS_PAN_TILT = 1, /* a pan/tilt head, else -1 */
	NEEDS_STREAM = 2,   /* param1 a stream 0..3, else not handled */
	NEEDS_RECORD = 4,   /* a record in param2, else not handled */
};

struct job_row {
	int32_t job;
	const char *name;
	uint8_t needs = 0;
	// When set, run handles the job and setting is ignored; a row without run must therefore
	// describe a complete setting.
	job_fn run = nullptr;
	setting_row setting = {reach::focus};
};

using ops = ptzfc_protocol_ops;

// For this job param1 is the repost flag and not a stream, although it is read through stream().
int32_t job_regular_check(ptzfc_center *, const job_call &j) { return ptzfc_job_regular_check(j.stream()); }
int32_t job_reset(ptzfc_center *c, const job_call &j) { return reset_protocols(c, j.cmd()); }
int32_t job_fw_version(ptzfc_center *c, const job_call &j, char (*out)[32]) { return get_fw_versions(c, j.cmd(), out); }
int32_t job_position(ptzfc_center *c, const job_call &j) { return position_job(c, j.job, j.stream(), j.param2); }
int32_t job_clear_preset(ptzfc_center *c, const job_call &j) { return clear_preset(c, j.stream(), j.param2); }

int32_t job_autoscan_speed_dwell(ptzfc_center *c, const job_call &j, ptzfc_setting_record *r)
{
	return autoscan_speed_dwell(c, j.stream(), r);
}

int32_t job_initialize_pan_tilt(ptzfc_center *c, const job_call &j, ptzfc_setting_record *r)
{
	// One function serves both jobs; the job number chooses between correction and initialisation.
	return initialize_pan_tilt(c, j.stream(), r, j.job == PTZF_JOB_PAN_TILT_CORRECTION);
}

int32_t job_ircut(ptzfc_center *c, const job_call &, ptzfc_setting_record *r)
{
	// value switches the filter and value2 says whether to wait for the module.
	return ircut_step(c, r->cmd_no, r->value, r->value2);
}

int32_t job_daynight(ptzfc_center *c, const job_call &, ptzfc_daynight_record *r) { return daynight_job(c, r); }

int32_t job_irled_level(ptzfc_center *c, const job_call &j, ptzfc_setting_record *r)
{
	// The IR LED rows ask for no record, so a job posted with param2 0 hands irled_level_job a
	// null pointer.
	return irled_level_job(c, r, j.job == PTZF_JOB_SET_IRLED_FAR_LEVEL);
}

/* The record's absence is answered before the head's. */
int32_t job_ir_correction(ptzfc_center *c, const job_call &, ptzfc_setting_record *r)
{
	if (!c->pan_tilt_present)
		return -1;
	// Starts at -1, so the job fails when no handler offers the operation; otherwise the last
	// handler's result decides.
	int32_t last_r = -1;
	for_each_handler(c, [&](ptzfc_protocol_handler *h) {
		if (h->ops.set_ir_correction_mode)
			last_r = ptzfc_call_slot(h, &ops::set_ir_correction_mode, r->cmd_no, r->value, r->value2);
	});
	return last_r == 0 ? 0 : -1;
}

int32_t job_mask_by_position(ptzfc_center *c, const job_call &j)
{
	const int32_t r = mask_job(c, j.job, j.cmd(), j.param2);
	// Cleared whatever the result, so this marker stops causing position reads in
	// refresh_positions.
	c->z_cmd_no_bak = 0;
	return r;
}

int32_t job_mask(ptzfc_center *c, const job_call &j) { return mask_job(c, j.job, j.cmd(), j.param2); }

int32_t job_input_status(ptzfc_center *c, const job_call &j, void *out)
{
	// The modules' results are dropped and the job answers 0, so a caller cannot learn of a
	// failure from the return value.
	every_per_interface(c, &ops::request_input_status, j.cmd(), out);
	return 0;
}

int32_t job_digit_output(ptzfc_center *c, const job_call &j)
{
	every_per_interface(c, &ops::set_digit_output_status, j.cmd(), j.value());
	return 0;
}

int32_t job_io_query(ptzfc_center *c, const job_call &j, void *record)
{
	every_per_interface(c, &ops::send_io_query, j.cmd(), record, 4);
	return 0;
}

/* param1 packs the code (low word) and the speed (high word). */
int32_t job_remote_position(ptzfc_center *c, const job_call &j)
{
	// Code 14 at speed 20 arrives as 20 * 2^32 + 14, or 85899345934; the mask gives back 14 and
	// the shift gives 20.
	return remote_position_job(c, static_cast<int32_t>(j.param1 & 0xFFFFFFFF), static_cast<int32_t>(j.param1 >> 32),
				   j.value());
}

int32_t job_lens_info(ptzfc_center *c, const job_call &j, void *record)
{
	return every_first_failure(c, &ops::set_lens_info, j.cmd(), 0, record);
}

int32_t job_get_mount_mode(ptzfc_center *c, const job_call &j, int32_t *out)
{
	// A result of 0 or 1 from the last handler becomes 0. Anything else, or no handler offering
	// the read, becomes -1.
	return every_last_decides(c, &ops::get_ptz_mount_mode, j.cmd(), out);
}

int32_t job_calibration(ptzfc_center *c, const job_call &j, ptzfc_setting_record *r)
{
	return every_last_decides(c, &ops::set_calibration, j.cmd(), r->value, r->value2, r->value3);
}

int32_t job_get_stabilization_calibration(ptzfc_center *c, const job_call &j)
{
	return every_last_decides(c, &ops::get_stabilization_calibration, j.cmd(), 0);
}

int32_t job_read_angle(ptzfc_center *c, const job_call &j, int32_t *out)
{
	return every_last_decides(c, j.job == PTZF_JOB_READ_PITCH_ANGLE ? &ops::read_pitch_angle : &ops::read_yaw_angle,
				  j.cmd(), out);
}

int32_t job_preset_here(ptzfc_center *c, const job_call &j, ptzfc_preset_request *q)
{
	// The row's NEEDS_STREAM check has already limited the index to 0..3.
	return ptzfc_job_set_preset_info_by_cur_pos(&c->stream[j.stream()], q);
}

int32_t job_autoscan_point_here(ptzfc_center *c, const job_call &j, ptzfc_autoscan_point_request *q)
{
	return ptzfc_job_set_autoscan_info_by_cur_position(&c->stream[j.stream()], q);
}

/* Like the other bad-stream rows, a path outside 0..15 is not handled. */
int32_t job_clear_patrol(ptzfc_center *c, const job_call &j)
{
	// Tested on the full 64-bit param2, before value() cuts it to 32 bits and could turn a large
	// number into a valid path.
	if (j.param2 < 0 || j.param2 >= PTZF_PATROL_MAX)
		return PTZF_NOT_HANDLED;
	return ptzfc_job_clear_patrol(&c->stream[j.stream()], j.value());
}

int32_t job_flip(ptzfc_center *c, const job_call &j, ptzfc_setting_record *r)
{
	return flip_job(c, j.job, j.stream(), r);
}

/* A click outside the streams is a failure, not a job for someone else. */
int32_t job_center_on_point(ptzfc_center *c, const job_call &j)
{
	// The row leaves out NEEDS_STREAM, because that check would answer "not handled" where this
	// job has to answer -1.
	return j.param1 >= 0 && j.param1 <= 3 ? center_on_point_job(c, j.stream(), j.param2) : -1;
}

using pc = ptzfc_center;

/* The jobs the centre runs itself; the mode jobs go to the stream's mode
 * first (is_mode_job). */
const job_row g_job_rows[] = {
	{.job = PTZF_JOB_REGULAR_CHECK, .name = "regular check", .run = job_regular_check},
	{.job = PTZF_JOB_RESET_PROTOCOL, .name = "reset protocols", .run = job_reset},
	{.job = PTZF_JOB_GET_FW_VERSION, .name = "firmware versions", .needs = NEEDS_RECORD,
	 .run = with<char[32], job_fw_version>},
	{.job = PTZF_JOB_SET_FOCUS_SENSITIVITY, .name = "focus sensitivity",
	 .setting = {.how = reach::focus, .focus_slot = &ops::set_focus_sensitivity, .field = &pc::af_sensitivity,
		     .key = "AFSEN"}},
	{.job = PTZF_JOB_SET_AUTO_FOCUS_MODE, .name = "auto focus mode",
	 .setting = {.how = reach::focus, .focus_slot = &ops::set_auto_focus_mode, .field = &pc::af_mode, .key = "FOCUS"}},
	{.job = PTZF_JOB_GET_PTZF_POS, .name = "read positions", .needs = NEEDS_STREAM, .run = job_position},
	{.job = PTZF_JOB_GET_PAN_POS, .name = "read pan", .needs = NEEDS_STREAM, .run = job_position},
	{.job = PTZF_JOB_GET_TILT_POS, .name = "read tilt", .needs = NEEDS_STREAM, .run = job_position},
	{.job = PTZF_JOB_GET_ZOOM_POS, .name = "read zoom", .needs = NEEDS_STREAM, .run = job_position},
	{.job = PTZF_JOB_GET_FOCUS_POS, .name = "read focus", .needs = NEEDS_STREAM, .run = job_position},
	{.job = PTZF_JOB_CLEAR_PRESET, .name = "clear preset", .needs = NEEDS_STREAM, .run = job_clear_preset},
	{.job = PTZF_JOB_SET_AUTOSCAN_SPEED_DWELL, .name = "autoscan speed and dwell", .needs = NEEDS_STREAM | NEEDS_RECORD,
	 .run = with<ptzfc_setting_record, job_autoscan_speed_dwell>},
	{.job = PTZF_JOB_SET_TURBO_SPEED, .name = "turbo speed",
	 .setting = {.how = reach::first_failure, .slot = &ops::set_turbo_speed, .field = &pc::turbo_speed,
		     .key = "PTZ_TurboSpeed", .commit = true}},
	{.job = PTZF_JOB_INITIALIZE_PAN_TILT, .name = "initialise pan/tilt", .needs = NEEDS_STREAM | NEEDS_RECORD,
	 .run = with<ptzfc_setting_record, job_initialize_pan_tilt>},
	{.job = PTZF_JOB_PAN_TILT_CORRECTION, .name = "pan/tilt correction", .needs = NEEDS_STREAM | NEEDS_RECORD,
	 .run = with<ptzfc_setting_record, job_initialize_pan_tilt>},
	{.job = PTZF_JOB_SET_IRIS, .name = "iris", .setting = {.how = reach::focus, .focus_slot = &ops::set_iris_to}},
	{.job = PTZF_JOB_SET_IRCUT_FILTER_STATUS, .name = "IR-cut filter", .needs = NEEDS_RECORD,
	 .run = with<ptzfc_setting_record, job_ircut>},
	{.job = PTZF_JOB_SET_DAYNIGHT_MODE, .name = "day/night", .needs = NEEDS_RECORD,
	 .run = with<ptzfc_daynight_record, job_daynight>},
	{.job = PTZF_JOB_SET_IRLED_FAR_LEVEL, .name = "far IR LEDs", .run = with<ptzfc_setting_record, job_irled_level>},
	{.job = PTZF_JOB_SET_IRLED_NEAR_LEVEL, .name = "near IR LEDs", .run = with<ptzfc_setting_record, job_irled_level>},
	{.job = PTZF_JOB_SET_MOTOR_POWER_SAVING, .name = "motor power saving", .needs = NEEDS_PAN_TILT,
	 .setting = {.how = reach::last_decides, .slot = &ops::set_motor_power_saving, .key = "MotoPowerSaving"}},
	{.job = PTZF_JOB_SET_IR_CORRECTION_MODE, .name = "IR correction", .needs = NEEDS_RECORD,
	 .run = with<ptzfc_setting_record, job_ir_correction>},
	{.job = PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS, .name = "mask here", .run = job_mask_by_position},
	{.job = PTZF_JOB_SET_PRIVACY_MASK_EDIT_MODE, .name = "mask edit mode", .run = job_mask},
	{.job = PTZF_JOB_CLEAN_PRIVACY_MASK_INFO, .name = "clean mask", .run = job_mask},
	{.job = PTZF_JOB_REQUEST_INPUT_STATUS, .name = "input status", .run = with<void, job_input_status>},
	{.job = PTZF_JOB_SET_DIGIT_OUTPUT_STATUS, .name = "digital outputs", .run = job_digit_output},
	{.job = PTZF_JOB_SEND_IO_QUERY, .name = "I/O query", .needs = NEEDS_RECORD, .run = with<void, job_io_query>},
	{.job = PTZF_JOB_REMOTE_POSITION, .name = "remote position", .run = job_remote_position},
	{.job = PTZF_JOB_SET_VERTICAL_LIMIT, .name = "vertical limit",
	 .setting = {.how = reach::first_failure, .slot = &ops::set_tilt_limit, .field = &pc::vertical_limit,
		     .key = "VerticalLimit", .commit = true}},
	{.job = PTZF_JOB_SET_LENS_INFO, .name = "lens info", .run = with<void, job_lens_info>},
	{.job = PTZF_JOB_SET_AUTO_FOCUS_SEARCH, .name = "auto focus search",
	 .setting = {.how = reach::focus, .focus_slot = &ops::set_auto_focus_search, .field = &pc::auto_focus_search,
		     .key = "AutoFocusSearch"}},
	/* The store keeps the near limit one lower than the module's value. */
	{.job = PTZF_JOB_SET_FOCUS_NEAR_LIMIT, .name = "focus near limit",
	 .setting = {.how = reach::focus, .focus_slot = &ops::set_focus_near_limit, .field = &pc::near_limit,
		     .key = "NEARLIMIT", .key_offset = -1}},
	{.job = PTZF_JOB_SET_PTZ_MOUNT_MODE, .name = "mount mode", .needs = NEEDS_PAN_TILT,
	 .setting = {.how = reach::last_decides, .slot = &ops::set_ptz_mount_mode, .key = "PTZMOUNT"}},
	{.job = PTZF_JOB_GET_PTZ_MOUNT_MODE, .name = "read mount mode", .needs = NEEDS_PAN_TILT,
	 .run = with<int32_t, job_get_mount_mode>},
	{.job = PTZF_JOB_SET_AE_MODE, .name = "exposure mode", .setting = {.how = reach::focus, .focus_slot = &ops::set_ae_mode}},
	{.job = PTZF_JOB_SET_AF_VALUE, .name = "AF value",
	 .setting = {.how = reach::focus, .focus_slot = &ops::set_af_value, .field = &pc::af_value}},
	{.job = PTZF_JOB_SET_DOMECOVER, .name = "dome cover",
	 .setting = {.how = reach::focus, .focus_slot = &ops::set_domecover, .field = &pc::domecover}},
	{.job = PTZF_JOB_SET_GYRO_TILT, .name = "gyro tilt",
	 .setting = {.how = reach::first_failure, .slot = &ops::set_gyro_tilt, .field = &pc::gyro_tilt}},
	{.job = PTZF_JOB_SET_GYRO_PAN, .name = "gyro pan",
	 .setting = {.how = reach::first_failure, .slot = &ops::set_gyro_pan, .field = &pc::gyro_pan}},
	{.job = PTZF_JOB_SET_SERIES_MODE, .name = "series mode", .needs = NEEDS_PAN_TILT,
	 .setting = {.how = reach::last_decides, .slot = &ops::set_series_mode}},
	{.job = PTZF_JOB_SET_CALIBRATION, .name = "calibration", .needs = NEEDS_PAN_TILT | NEEDS_RECORD,
	 .run = with<ptzfc_setting_record, job_calibration>},
	{.job = PTZF_JOB_SET_STABILIZATION_CALIBRATION, .name = "stabilisation calibration", .needs = NEEDS_PAN_TILT,
	 .setting = {.how = reach::last_decides, .slot = &ops::set_stabilization_calibration}},
	{.job = PTZF_JOB_SET_STABILIZATION_CORRECTION, .name = "stabilisation correction",
	 .setting = {.how = reach::first_failure, .slot = &ops::set_stabilization_correction}},
	{.job = PTZF_JOB_GET_STABILIZATION_CALIBRATION, .name = "read stabilisation calibration", .needs = NEEDS_PAN_TILT,
	 .run = job_get_stabilization_calibration},
	{.job = PTZF_JOB_READ_PITCH_ANGLE, .name = "pitch angle", .needs = NEEDS_PAN_TILT, .run = with<int32_t, job_read_angle>},
	{.job = PTZF_JOB_READ_YAW_ANGLE, .name = "yaw angle", .needs = NEEDS_PAN_TILT, .run = with<int32_t, job_read_angle>},
	{.job = PTZF_JOB_SET_PRESET_BY_CUR_POS, .name = "preset here", .needs = NEEDS_STREAM | NEEDS_RECORD,
	 .run = with<ptzfc_preset_request, job_preset_here>},
	{.job = PTZF_JOB_SET_AUTOSCAN_INFO_BY_CUR_POSITION, .name = "autoscan point here",
	 .needs = NEEDS_STREAM | NEEDS_RECORD, .run = with<ptzfc_autoscan_point_request, job_autoscan_point_here>},
	{.job = PTZF_JOB_CLEAR_PATROL, .name = "clear patrol", .needs = NEEDS_STREAM, .run = job_clear_patrol},
	{.job = PTZF_JOB_SET_MECHANICAL_FLIP_INFO, .name = "mechanical flip info", .needs = NEEDS_STREAM | NEEDS_RECORD,
	 .run = with<ptzfc_setting_record, job_flip>},
	{.job = PTZF_JOB_PAN_MECHANICAL_FLIP, .name = "pan mechanical flip", .needs = NEEDS_STREAM | NEEDS_RECORD,
	 .run = with<ptzfc_setting_record, job_flip>},
	{.job = PTZF_JOB_SET_DIGITAL_FLIP_STATUS, .name = "digital flip", .needs = NEEDS_STREAM | NEEDS_RECORD,
	 .run = with<ptzfc_setting_record, job_flip>},
	{.job = PTZF_JOB_SET_FLIP_MODE, .name = "flip mode", .needs = NEEDS_STREAM | NEEDS_RECORD,
	 .run = with<ptzfc_setting_record, job_flip>},
	{.job = PTZF_JOB_CENTER_ON_POINT, .name = "centre on point", .run = job_center_on_point},
};

// Applies the row's checks and then runs it. Functions behind a row rely on these checks and do
// not repeat them.
int32_t run_row(ptzfc_center *c, const job_row &row, const job_call &j)
{
	// Comes first, so without a head the answer is -1 even when the record is missing as well.
	if ((row.needs & NEEDS_PAN_TILT) && !c->pan_tilt_present)
		return -1;
	if ((row.needs & NEEDS_STREAM) && (j.param1 < 0 || j.param1 > 3))
		return PTZF_NOT_HANDLED;
	if ((row.needs & NEEDS_RECORD) && !j.param2)
		return PTZF_NOT_HANDLED;
	if (row.run)
		return row.run(c, j);
	return run_setting(c, row.setting, j.cmd(), j.value());
}

/* Folds a command number past the wrap back and restarts a regular check
 * that has not run for five seconds. */
void keep_queue_alive(ptzfc_center *c, int32_t job, int64_t param1)
{
	// Other threads may take numbers at the same time, so the subtraction is a compare-and-swap; a
	// failed try reloads n and tests it again. PTZF_CMD_NO_WRAP + 5 becomes 5.
	uint64_t n = c->next_cmd_no.load();
	while (n > PTZF_CMD_NO_WRAP && !c->next_cmd_no.compare_exchange_weak(n, n - PTZF_CMD_NO_WRAP))
		;
	const int64_t last = c->last_regular_check_us.load();
	// A last time of 0 means no check has run yet, so there is no chain to restart. The limit is
	// in microseconds.
	if (last && common_get_monotonic_us() - last > 5000000) {
		// Removes a check that is still queued, so that the one added below does not run beside
		// it.
		jobq_remove_job(c->main_queue, PTZF_JOB_REGULAR_CHECK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
		// Moves the time forward at once, otherwise each job handled before the new check runs
		// would restart it again.
		c->last_regular_check_us = common_get_monotonic_us();
		/* A check of the chain that runs late re-posts itself: a fresh
		 * one beside it would start a second chain at each long stall. */
		if (job != PTZF_JOB_REGULAR_CHECK || param1 != 1)
			jobq_add_job(c->main_queue, 2, PTZF_JOB_REGULAR_CHECK, 1, 0, 0, 0);
	}
}

} // namespace

// Entry point for main-queue jobs. Each one first gives the watchdog a chance to revive the
// regular check, then goes to the stream's mode or to its row in g_job_rows.
int32_t ptzfc_job_handle_call_back_function(int32_t job, int64_t param1, int64_t param2, void *)
{
	ptzfc_center *c = centre();
	if (!c || !c->main_queue)
		return PTZF_NOT_HANDLED;
	keep_queue_alive(c, job, param1);
	// Jobs 62 to 64 count as done when the mode does not take them; the other mode jobs are
	// reported as not handled.
	if (is_mode_job(job))
		return mode_job(c, job, param1, param2, job >= 62 && job <= 64 ? 0 : PTZF_NOT_HANDLED);
	for (const job_row &row : g_job_rows)
		if (row.job == job)
			return run_row(c, row, {job, param1, param2});
	return PTZF_NOT_HANDLED;
}

// Drivers call this when a move ends. Types are 1 pan, 2 tilt, 3 zoom, 4 focus, 5 zoom with focus
// and 6 pan with tilt. It clears the markers, queues fresh position reads and informs the mode.
void ptzfc_moving_completed_callback(uint64_t cmd, int32_t stream, uint32_t type, uint32_t value, void *obj)
{
	ptzfc_center *c = centre();
	if (!c || !c->main_queue || type < 1 || type > 6 || stream < 0 || stream >= PTZF_STREAMS)
		return;
	// A pan completion counts only when it comes from the object that serves pan, so another
	// driver cannot end the move. Type 6 is not tested this way.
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
	// Must be read before the blocks below clear the markers, or the one-push focus at the end
	// would never start.
	const bool was_moving = s.pan_moving_cmd_no || s.tilt_moving_cmd_no;
	// Queues three reads, after 1, 101 and 201 ms, so positions that still change just after the
	// completion are picked up too.
	auto reread = [&](int32_t job, int32_t priority) {
		for (int32_t delay : {1, 101, 201})
			jobq_add_delay_job(c->main_queue, delay, priority, job, stream, 0, 0);
	};
	if (type == 1 || type == 6) {
		reread(PTZF_JOB_GET_PAN_POS, 1);
		s.ended_cmd_no[0] = cmd;
		s.pan_moving_cmd_no = 0;
		s.pan_direction = 0;
		s.move_deadline_us = 0;
	}
	if (type == 2 || type == 6) {
		reread(PTZF_JOB_GET_TILT_POS, 1);
		s.ended_cmd_no[1] = cmd;
		s.move_deadline_us = 0;
		s.tilt_moving_cmd_no = 0;
	}
	if (type == 3 || type == 5) {
		reread(PTZF_JOB_GET_ZOOM_POS, 3);
		s.ended_cmd_no[2] = cmd;
		c->zoom_moving_cmd_no = 0;
		c->z_cmd_no_bak = 0;
		PTZF_LOG_AT(CLOG_INFO, "z_cmd_no_bak = 0");
		ptzfc_idle_flag = 1;
		s.move_deadline_us = 0;
	}
	if (type == 4 || type == 5) {
		reread(PTZF_JOB_GET_FOCUS_POS, 3);
		s.ended_cmd_no[3] = cmd;
		c->focus_moving_cmd_no = 0;
		c->focus_move_detail = 0;
		// For type 5 the zoom marker was cleared in the block above, so the gate opens here; that
		// order matters. While the gate is set, ptzfc_poll_job_handler does not take its job.
		if (!c->zoom_moving_cmd_no)
			c->focus_move_gate = 0;
	} else if (!c->focus_moving_cmd_no && !c->zoom_moving_cmd_no) {
		c->focus_move_gate = 0;
	}
	// An active mode gets the completion and the one-push focus below is skipped. completed runs
	// with the centre mutex held.
	if (s.state_machine != 0) {
		ptzfc_mode_ops m = mode_of(s.state_machine);
		if (m.completed)
			m.completed(&s, cmd, type, value);
		return;
	}
	// Starts a one-push focus when the last pan or tilt move ends and the zoom is still. If pan
	// ends while tilt runs, nothing starts until the tilt completes.
	if (was_moving && c->pt_move_focus_mode == 3 && !s.pan_moving_cmd_no && !s.tilt_moving_cmd_no &&
	    !c->zoom_moving_cmd_no) {
		// Keeps a second one-push from being posted until a completion that does not meet the
		// conditions clears the flag.
		if (!s.moving_busy) {
			s.moving_busy = 1;
			PTZF_LOG_AT(CLOG_INFO, "PTZC: one_push_af will be excuted .....");
			// The record lives in the stream state because the job is posted without waiting and
			// reads it later.
			s.one_push.cmd_no = ptzfc_next_cmd_no(c);
			s.one_push.option = 0;
			jobq_add_job(c->main_queue, 2, PTZF_JOB_SET_FOCUS_ONE_PUSH, stream,
				     static_cast<int64_t>(reinterpret_cast<intptr_t>(&s.one_push)), 0, 0);
		}
	} else {
		s.moving_busy = 0;
	}
}

// Takes a report from a head, keeps its data for some kinds and hands most kinds on to the poll
// queue. It returns 0 in all cases.
int32_t ptzfc_pt_report_callback(void *, int64_t value, void *data)
{
	ptzfc_center *c = centre();
	if (!c)
		return 0;
	// Loaded once, so that both tests below act on the same kind even if another thread changes
	// it.
	const int32_t kind = c->report_kind.load();
	if (kind == 1 || kind == 4 || kind == 6 || kind == 7 || kind == 8 || kind == 11 || kind == 13) {
		std::lock_guard l(c->lock);
		// data must point to at least sizeof report_area bytes. Without it only the 8 bytes of
		// value are copied and the rest of the area keeps its old content.
		if (data)
			memcpy(c->report_area, data, sizeof c->report_area);
		else
			memcpy(c->report_area, &value, sizeof value);
	}
	// Kind 4 is copied but not posted, kind 12 is posted but not copied, and kind 10 does neither.
	// A value of 0 is replaced by a new command number.
	if ((kind >= 1 && kind <= 3) || (kind >= 5 && kind <= 9) || (kind >= 11 && kind <= 17))
		jobq_add_job(c->poll_queue, 1, kind, value ? value : static_cast<int64_t>(ptzfc_next_cmd_no(c)), 0, 0, 0);
	return 0;
}

