/*
 * Starts camera modes from a weekly table with one entry per hour, and runs the calibration that
 * can interrupt those modes and resume them. The table is decoded from stored text into the
 * centre, and ptzfc_schedule_regular_check looks up the current hour and switches stream 0
 * accordingly. Calibration is a chain driven by completion reports: stop, lens initialization,
 * pan-tilt correction, then the previous mode or position again. Centre fields are changed under
 * c->lock, which is released before calling functions that take it themselves.
 */
#include "component/ptzfc/ptzf_schedule_mode.h"

#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "component/image/hal_osd.h"
#include "component/ptzfc/ptzf_auto_tracking_mode.h"
#include "component/ptzfc/ptzf_goto_mode.h"
#include "component/ptzfc/ptzf_patrol_mode.h"
#include "component/ptzfc/ptzf_scan_mode.h"
#include "component/ptzfc/ptzf_sequence_mode.h"
#include "component/ptzfc/ptzf_tour_mode.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#define PTZF_SRC "ptzf_schedule_mode.c"
#define SCHED_LOGF(fmt, ...) printf("[%s %s %d] " fmt "\n", PTZF_SRC, __func__, __LINE__, ##__VA_ARGS__)

namespace {

ptzfc_center *centre() { return g_ptzf_global_data.load(); }

/* A symbol's value is its place here. */
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
				       "!\"#$()*,-.:<=>[]~@";
static_assert(kAlphabet.size() == 80);

// Values for last_kind in the schedule memory. The check below compares only the preset kind; the
// others are recorded.
enum : int32_t {
	kKindNone = -1,
	kKindStop = 0,
	kKindPreset = 1,
	kKindTour = 2,
	kKindSequence = 3,
	kKindAutoscan = 4,
	kKindPatrol = 5,
	kKindTracking = 8,
};

// Null selects the platform wall time. It is atomic so that ptzfc_set_schedule_clock can replace
// it while a check reads it.
std::atomic<time_t (*)()> g_clock{nullptr};

time_t clock_now()
{
	time_t (*clock)() = g_clock.load();
	return clock ? clock() : plat_wall_time();
}

// Uses the same numbers as the self-return mode: 1 and up for autoscan, 17 for the sequence, 18
// and up for tours, 34 and up for patrols, 50 for tracking.
void set_automode(int32_t automode)
{
	ptzfc_store_set("AUTO_MODE_STATUS", "1");
	ptzfc_store_set("AUTO_MODE", std::to_string(automode).c_str());
}

/* The previous automode again, as the calibration leaves it: its job
 * posted after `delay_ms`. The post's result. */
int32_t post_resume(ptzfc_center *c, ptzfc_stream_state *s, int32_t job, void *record, int32_t delay_ms)
{
	// The job carries the record's address as an integer, so the record must still exist when the
	// delay ends. That is why callers pass members of s->calibration and not locals.
	return jobq_add_delay_job(c->main_queue, delay_ms, 1, job, s->stream_id,
				  static_cast<int64_t>(reinterpret_cast<intptr_t>(record)), 0);
}

} // namespace

// Text of the wrong length gives an all-zero table and -1; a null table gives -1 with nothing
// written.
int32_t ptzfc_decode_schedule_table(const char *text, size_t length, int32_t table[7][24])
{
	if (!table)
		return -1;
	if (!text || length != PTZF_SCHEDULE_SLOTS) {
		memset(table, 0, sizeof(int32_t) * 7 * 24);
		return -1;
	}
	int32_t previous = 0;
	for (size_t i = 0; i < PTZF_SCHEDULE_SLOTS; i++) {
		const size_t at = text[i] ? kAlphabet.find(text[i]) : std::string_view::npos;
		// An unknown symbol repeats the slot before it, even across midnight, and counts as 0 in
		// the first slot. For example "0A?B" decodes to 0, 10, 10, 11.
		const int32_t v = at == std::string_view::npos ? previous : static_cast<int32_t>(at);
		table[i / 24][i % 24] = v;
		previous = v;
	}
	return 0;
}

int32_t ptzfc_load_schedule_table()
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	std::string text = ptzfc_store_get_text("PTZ_SCHEDULE_TABLE");
	int32_t table[7][24];
	if (ptzfc_decode_schedule_table(text.data(), text.size(), table) != 0) {
		// The symbol '0' has value 0, so the stored text now agrees with the zeroed table and the
		// next load succeeds.
		const std::string empty(PTZF_SCHEDULE_SLOTS, '0');
		ptzfc_store_set("PTZ_SCHEDULE_TABLE", empty.c_str());
		ptzfc_store_commit();
	}
	const int32_t on = ptzfc_store_get_int("PTZ_SCHEDULE");
	{
		// The table is decoded into a local first, so the schedule check sees either the old table
		// and switch or the new pair, not a mixture.
		std::lock_guard l(c->lock);
		memcpy(c->schedule_table, table, sizeof table);
		c->schedule_on = on;
	}
	return 0;
}

void ptzfc_reload_schedule_table() { (void)ptzfc_load_schedule_table(); }

void ptzfc_set_schedule_clock(time_t (*clock)()) { g_clock = clock; }

// Presets apply at any moment of their hour, once; other entries start only in the first second of
// the hour.
void ptzfc_schedule_regular_check(ptzfc_stream_state *s)
{
	const time_t now = clock_now();
	ptzfc_center *c = centre();
	if (!c || !s || s->stream_id != 0 || ptzfc_idle_flag.load() != 1 || !c->pan_tilt_present)
		return;
	ptzfc_schedule_memory &m = s->schedule;
	// Several checks can fall within one second; only the first of them acts.
	if (static_cast<int64_t>(now) == m.last_second)
		return;
	// A patrol running with patrol_mode 0 holds the schedule off until it ends.
	if (s->state_machine == PTZF_STATE_PATROL && s->patrol.patrol_mode == 0)
		return;
	int32_t v;
	{
		std::lock_guard l(c->lock);
		if (c->schedule_on == 0)
			return;
		m.last_second = static_cast<int64_t>(now);
		struct tm local {};
		localtime_r(&now, &local);
		// Rows start on Monday while tm_wday starts on Sunday: Sunday 0 becomes row 6, Monday 1
		// becomes row 0.
		const int32_t row = (local.tm_wday + 6) % 7;
		v = c->schedule_table[row][local.tm_hour];
		// Values 14 to 77 are presets 0 to 63, so 20 is preset 6. The memory is written before the
		// move, so a preset is sent once per hour and a failed one is not repeated at every check.
		if (v >= 14 && v <= 77) {
			const int32_t p = v - 14;
			if (m.last_kind == kKindPreset && m.last_index == p && m.last_extra == 0 &&
			    m.last_hour == local.tm_hour)
				return;
			m = {m.last_second, local.tm_hour, kKindPreset, p, 0};
		} else if (local.tm_min != 0 || local.tm_sec != 0) {
			return;
		} else {
			m.last_hour = local.tm_hour;
			m.last_extra = 0;
			m.last_index = 0;
		}
	}
	// The lock is released by now because the mode switches take it themselves.
	int32_t r = 0;
	if (v >= 14 && v <= 77) {
		r = ptzfc_switch_to_goto_mode(s, v - 14, 0);
	} else if (v >= 1 && v <= 4) {
		m.last_kind = kKindAutoscan, m.last_index = v - 1;
		set_automode(v);
		r = ptzfc_switch_to_scan_mode(s, v - 1, 0, 0);
	} else if (v == 5) {
		m.last_kind = kKindSequence;
		set_automode(17);
		r = ptzfc_switch_to_seq_mode(s, 0);
	} else if (v >= 6 && v <= 9) {
		m.last_kind = kKindTour, m.last_index = v - 6;
		// Value 7 is tour 1 and is stored as automode 19, the number from which self-return also
		// derives tour 1. Patrols work alike: value 10 is patrol 0, automode 34.
		set_automode(v + 12);
		r = ptzfc_switch_to_tour_mode(s, v - 6, 0);
	} else if (v >= 10 && v <= 13) {
		m.last_kind = kKindPatrol, m.last_index = v - 10;
		set_automode(v + 24);
		r = ptzfc_switch_to_patrol_mode(s, v - 10, 1, 0);
	} else if (v == 78) {
		m.last_kind = kKindStop;
		const int32_t st = s->state_machine;
		// Value 78 stops what is running. A stream in any state not named here is left as it is.
		if ((st >= PTZF_STATE_GOTO && st <= PTZF_STATE_PATROL) || st == PTZF_STATE_RETURN ||
		    st == PTZF_STATE_AUTO_TRACKING)
			ptzfc_init_manual_mode(s, 1);
	} else if (v == 79) {
		m.last_kind = kKindTracking;
		SCHED_LOGF("schedule mode PTZF_STATE_AUTO_TRACKING");
		if (ptzfc_store_get_int("MD_TYPE") != 0)
			return;
		set_automode(50);
		r = ptzfc_switch_to_auto_tracking_mode(s, 0);
	} else {
		// No action is scheduled for this hour, and a mode already running carries on.
		m.last_kind = kKindNone;
	}
	if (r != 0)
		ptzfc_init_manual_mode(s, 1);
}

// Only leaves a mark; the next ptzfc_calibration_regular_check that gets past its time limit test
// starts the work.
int32_t ptzfc_request_auto_calibration()
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	std::lock_guard l(c->lock);
	c->calibration_request = 1;
	return 0;
}

// Switches the daily calibration at midnight on or off, in memory and in the settings store. Any
// non-zero flag counts as on.
int32_t ptzfc_set_auto_calibration(int32_t flag)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	{
		std::lock_guard l(c->lock);
		c->auto_calibration = flag != 0 ? 1 : 0;
	}
	ptzfc_store_set("AUTOCALIBRATION", flag != 0 ? "1" : "0");
	return 0;
}

void ptzfc_calibration_regular_check(ptzfc_stream_state *s)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return;
	/* A lens or head that never reports the end would leave the stream
	 * refusing every mode job for good. The start is read under the lock
	 * its writers hold. */
	int64_t started_us;
	{
		std::lock_guard l(c->lock);
		started_us = s->calibration.started_us;
	}
	if (s->state_machine == PTZF_STATE_CALIBRATION &&
	    common_get_monotonic_us() - started_us >= PTZF_CALIBRATION_LIMIT_US) {
		SCHED_LOGF("calibration did not finish, back to manual mode");
		ptzfc_init_manual_mode(s, 1);
		return;
	}
	bool daily = false;
	int32_t request;
	{
		// The daily run needs a focus handler and is limited to stream 0. Leaving out a stream
		// already calibrating stops a second check within 00:00:00 from starting it again.
		std::lock_guard l(c->lock);
		if (c->focus_handler && c->auto_calibration && s->stream_id == 0 &&
		    s->state_machine != PTZF_STATE_CALIBRATION) {
			const time_t now = clock_now();
			struct tm local {};
			localtime_r(&now, &local);
			daily = local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0;
		}
		request = c->calibration_request;
		if (!daily && request == 0)
			return;
		// The request is shared by the streams, so it is read and cleared under one lock and the
		// first stream to check takes it.
		c->calibration_request = 0;
	}
	ptzfc_start_calibration(s);
	if (request == 1) {
		ptzfc_store_set("preset.name", "Pan-Tilt Correction");
		hal_osd_refresh_osd_item(4, 1);
		ptzfc_correction_text_flag = 1;
	} else {
		ptzfc_store_set("preset.name", "Auto Calibration");
		hal_osd_refresh_osd_item(4, 1);
	}
}

int32_t ptzfc_initialize_lens_handlers(uint64_t cmd, int32_t option)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	int32_t last = 0;
	for (ptzfc_interface *itf : c->interfaces) {
		std::vector<ptzfc_protocol_handler *> handlers;
		{
			// The list is copied so that the handlers are called without holding the interface
			// lock.
			std::lock_guard l(itf->lock);
			handlers = itf->handlers;
		}
		for (ptzfc_protocol_handler *h : handlers) {
			if (!h->ops.initialize_lens)
				continue;
			{
				// The ids are in place before the command goes out, so a completion that arrives
				// early still finds them.
				std::lock_guard l(c->lock);
				c->zoom_moving_cmd_no = c->focus_moving_cmd_no = cmd;
				c->focus_move_detail = 0;
				c->focus_move_gate = 1;
			}
			last = h->ops.initialize_lens(h->object, cmd, option);
			// One handler per interface is enough. The function returns the result of the last
			// interface that had one, or 0 if none did.
			break;
		}
	}
	return last;
}

int32_t ptzfc_start_lens_initialization(uint64_t cmd, int32_t option)
{
	if (!centre())
		return -1;
	// Only a result above 1 is a failure: 1 gives 0, 2 gives -1.
	return ptzfc_initialize_lens_handlers(cmd, option) > 1 ? -1 : 0;
}

int32_t ptzfc_start_calibration(ptzfc_stream_state *s)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	if (!c->focus_handler) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	ptzfc_reset_main_queue();
	{
		std::lock_guard l(c->lock);
		ptzfc_clear_move_words(s);
		// Kept before the state is overwritten, since the completion handler picks the mode to
		// resume from it.
		const int32_t previous = s->state_machine;
		s->calibration = {};
		s->calibration.previous_state = previous;
		s->calibration.started_us = common_get_monotonic_us();
		s->state_machine = PTZF_STATE_CALIBRATION;
		// While this value stands, ptzfc_calibration_moving_completed ignores reports, so the stop
		// sent next cannot advance the calibration.
		s->calibration.sub_state = -999;
	}
	ptzfc_pure_stop_moving(s->stream_id, ptzfc_next_cmd_no(c), 1, 1, 1, 1, 0);
	int32_t pos[4];
	/* An unread position leaves nothing to move back to afterwards. */
	const bool read = ptzfc_read_position_bounded(s, pos) == 0;
	const uint64_t id = ptzfc_next_cmd_no(c);
	{
		std::lock_guard l(c->lock);
		ptzfc_calibration_data &d = s->calibration;
		if (read)
			std::copy(pos, pos + 4, d.stored);
		d.stored_valid = read ? 1 : 0;
		// Set before the lens command is sent. Zoom and focus share one id, and the step ends only
		// when both have been cleared.
		d.sub_state = 1;
		d.zoom_id = d.focus_id = id;
	}
	ptzfc_update_ptzf_osd();
	if (ptzfc_start_lens_initialization(id, 0) != 0) {
		ptzfc_init_manual_mode(s, 1);
		return -1;
	}
	return 0;
}

// Runs with the centre mutex held, hence the locked helpers. Each step advances only on a report
// that matches one of its own ids and leaves none pending.
void ptzfc_calibration_moving_completed(ptzfc_stream_state *s, uint64_t cmd, uint32_t type, uint32_t)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return;
	ptzfc_calibration_data &d = s->calibration;
	if (d.sub_state < -998)
		return;
	const bool matched = ptzfc_clear_move_ids(cmd, type, &d.pan_id, &d.tilt_id, &d.zoom_id, &d.focus_id);
	const bool all_clear = !d.pan_id && !d.tilt_id && !d.zoom_id && !d.focus_id;
	if (d.sub_state == 1) {
		if (!matched || !all_clear)
			return;
		d.sub_state = 2;
		const uint64_t id = ptzfc_next_cmd_no(c);
		d.correction = {id, 0, 0, 0};
		/* The correction moves pan and tilt: its report ends this step. */
		d.pan_id = d.tilt_id = id;
		// The correction goes out 2 seconds after the lens has finished.
		post_resume(c, s, PTZF_JOB_PAN_TILT_CORRECTION, &d.correction, 2000);
		return;
	}
	if (d.sub_state == 2) {
		if (!matched || !all_clear)
			return;
		// Calibration has to be left first, because a stream in that state refuses mode jobs,
		// including the one posted below.
		ptzfc_init_manual_mode_locked(s, 0);
		constexpr int32_t kResumeMs = 10000;
		int32_t posted = -1;
		switch (d.previous_state) {
		case PTZF_STATE_GOTO:
			d.resume_goto = {ptzfc_next_cmd_no(c), s->go.preset, 0};
			posted = post_resume(c, s, PTZF_JOB_GOTO_PRESET_BY_INDEX, &d.resume_goto, kResumeMs);
			break;
		case PTZF_STATE_TOUR:
			d.resume_tour = {ptzfc_next_cmd_no(c), s->tour.tour, 1, 0};
			post_resume(c, s, PTZF_JOB_SET_TOUR_STATUS, &d.resume_tour, kResumeMs);
			posted = 0;
			break;
		case PTZF_STATE_SEQUENCE:
			d.resume_seq = {ptzfc_next_cmd_no(c), 1, 0, 0};
			posted = post_resume(c, s, PTZF_JOB_SET_SEQUENCE_STATUS, &d.resume_seq, kResumeMs);
			break;
		case PTZF_STATE_AUTOSCAN:
			d.resume_scan = {ptzfc_next_cmd_no(c), s->scan.path, 1, s->scan.option};
			posted = post_resume(c, s, PTZF_JOB_SET_AUTOSCAN_STATUS, &d.resume_scan, kResumeMs);
			break;
		case PTZF_STATE_PATROL:
			d.resume_patrol = {ptzfc_next_cmd_no(c), s->patrol.path, 1, s->patrol.patrol_mode};
			posted = post_resume(c, s, PTZF_JOB_SET_PATROL_STATUS, &d.resume_patrol, kResumeMs);
			break;
		case PTZF_STATE_AUTO_TRACKING:
			d.resume_tracking = {ptzfc_next_cmd_no(c), 1, 0, 0};
			posted = post_resume(c, s, PTZF_JOB_SET_AUTO_TRACKING_STATUS, &d.resume_tracking, kResumeMs);
			break;
		case PTZF_STATE_RETURN:
			/* The self-return starts again from its normal wait. */
			ptzfc_init_manual_mode_locked(s, 1);
			posted = 0;
			break;
		default:
			break;
		}
		// Still -1 when the stream was in manual mode before, or when a post failed. The head then
		// goes back to the position read at the start, after the same 10 seconds; without a valid
		// position the stream just stays manual.
		if (posted != 0) {
			if (!d.stored_valid ||
			    ptzfc_post_absolute_move(&d.move_back, s, d.stored, 255, kResumeMs, 0, &d.pan_id, &d.tilt_id,
						     &d.zoom_id) != 0)
				ptzfc_init_manual_mode_locked(s, 1);
		}
		d.sub_state = 3;
		return;
	}
	// Sub-state 3 has no step of its own, so a later report handled here ends in manual mode.
	ptzfc_init_manual_mode_locked(s, 1);
}
