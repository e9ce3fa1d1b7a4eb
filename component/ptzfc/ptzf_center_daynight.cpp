/*
 * ptzf_center_daynight.cpp - day/night switching, the IR-cut filter, the IR LEDs
 * that follow the zoom ratio, exposure and iris.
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

/* ================== day/night, IR-cut, IR LEDs and iris ================== */

std::atomic<int32_t> g_zoom_magnification{0};

namespace ptzfc_in {

/* IR LED duty (percent) by the integer zoom ratio: the far group brightens
 * as the camera zooms in, the near group dims. */
constexpr int32_t FarIRLEDDutyCycleAccordingZoomRatioTbl3[32] = {
	0, 16, 32, 48, 64, 80, 88, 90, 92, 94, 96, 98, 100, 100, 100, 100,
	100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 0};
// The entries not listed are zero-initialised, so the near group is dark from ratio 10 upwards as
// well as at 0. Ratio 1 gives the full 100, ratio 5 gives 48 and ratio 9 gives 8.
constexpr int32_t NearIRLEDDutyCycleAccordingZoomRatioTbl3[32] = {0, 100, 96, 80, 64, 48, 32, 24, 16, 8, 0};

/* Iris positions by index; the 25X module's table lacks the 100 step. */
constexpr int32_t kIris25x[] = {1000, 918, 872, 859, 844, 810, 776, 714, 652, 516, 381, 290, 199, 0};
// One entry longer than kIris25x, so the two differ from index 13 on: here 13 gives 100 and 14
// gives 0, while the 25X table already ends with 0 at 13.
constexpr int32_t kIrisOther[] = {1000, 918, 872, 859, 844, 810, 776, 714, 652, 516, 381, 290, 199, 100, 0};

// The clamp keeps the index inside the 32-entry duty tables whatever value the atomic holds: -1
// reads entry 0, 40 reads entry 31.
int32_t zoom_ratio_index() { return std::clamp(g_zoom_magnification.load(), 0, 31); }

/* Level 0 off, 1 (or below 0) by the zoom ratio, n above 1 (n - 1) x 10;
 * levels above 11 would pass 100 %, so they stay at 100. */
int32_t irled_duty(int32_t level, const int32_t *table)
{
	// Must stay ahead of the next test, which would otherwise send level 0 to the table as well.
	if (level == 0)
		return 0;
	if (level <= 1)
		return table[zoom_ratio_index()];
	// Level 2 gives 10, level 6 gives 50 and level 11 gives 100; level 12 would give 110 and is
	// capped.
	return std::min((level - 1) * 10, 100);
}

using irled_op = int32_t (*ptzfc_protocol_ops::*)(void *, uint64_t, int32_t, int32_t);

/* One group's duty to every handler offering it, and to the second pair
 * where the model has one: the last pass decides (0 or -1). */
int32_t drive_irled(ptzfc_center *c, uint64_t cmd, int32_t duty, int32_t wait, irled_op first, irled_op second)
{
	auto pass = [&](irled_op op) { return every_last_decides(c, op, cmd, duty, wait); };
	int32_t r = pass(first);
	// The second result replaces the first, so -1 from the first pair and 0 from the second comes
	// back as 0.
	if (second_irled_pair())
		r = pass(second);
	return r;
}

/* The groups set to follow the zoom take the duty of the new ratio. */
void irled_follow_zoom(ptzfc_center *c)
{
	// DAYORNIGHT is the flag daynight_job stores, 1 for day and 0 for night; it selects which pair
	// of level settings applies here.
	const bool day = st_int("DAYORNIGHT") != 0;
	// Only a stored level of exactly 1 follows the zoom; off and the fixed levels keep their duty.
	// The results are dropped, so a failure here does not reach the caller.
	if (st_int(day ? "image.irlednearday" : "image.irlednearnight") == 1)
		drive_irled(c, 0, NearIRLEDDutyCycleAccordingZoomRatioTbl3[zoom_ratio_index()], 1,
			    &ptzfc_protocol_ops::set_irled_pwm_wide, &ptzfc_protocol_ops::set_irled_pwm_wide_2);
	if (st_int(day ? "image.irledfarday" : "image.irledfarnight") == 1)
		drive_irled(c, 0, FarIRLEDDutyCycleAccordingZoomRatioTbl3[zoom_ratio_index()], 1,
			    &ptzfc_protocol_ops::set_irled_pwm_narrow, &ptzfc_protocol_ops::set_irled_pwm_narrow_2);
}

/* Job 31's step: the IR-cut owner's filter; 0 or -1. */
int32_t ircut_step(ptzfc_center *c, uint64_t cmd, int32_t enable, int32_t wait)
{
	PTZF_LOG_AT(CLOG_INFO, "(1)");
	ptzfc_protocol_handler *h = c->owner_ircut;
	// Without an owner this is a failure, which also makes daynight_job stop before it stores
	// DAYORNIGHT.
	if (!h)
		return -1;
	printf("(2)PTZFC: Set IRCut enable:%d .......\n", enable);
	const int32_t r = ptzfc_call_slot(h, &ptzfc_protocol_ops::set_ircut_filter_status, cmd, enable, wait);
	// Both 0 and 1 from the slot count as success; every other value is folded into -1.
	return r == 0 || r == 1 ? 0 : -1;
}

// Runs the switch as a chain that stops at the first failure without undoing earlier steps. If the
// far LEDs fail, for instance, the filter has been set and DAYORNIGHT updated, but day_night and
// DAYNIGHTMODE keep their previous values.
int32_t daynight_job(ptzfc_center *c, const ptzfc_daynight_record *r)
{
	PTZF_LOG_AT(CLOG_INFO, "ptzfc_job_set_daynight_mode func, mode:%d", r->mode);
	// Checked before any handler is called, so an unknown mode changes nothing.
	if (r->mode != 1 && r->mode != 2)
		return -1;
	const bool day = r->mode == 1;
	PTZF_LOG_AT(CLOG_INFO, "case %s", day ? "PTZF_DAYNIGHT_DAY_MODE" : "PTZF_DAYNIGHT_NIGHT_MODE");
	const uint64_t cmd = r->cmd_no;
	// Goes out before the filter is set, with wait fixed at 1 whatever the record asks for.
	if (every_last_decides(c, &ptzfc_protocol_ops::set_auto_ircut_mode, cmd, 0, 1) != 0)
		return -1;
	if (ircut_step(c, cmd, st_int(day ? "image.ircutday" : "image.ircutnight") != 0, r->wait) != 0)
		return -1;
	// Stored before the LED steps: from here on irled_follow_zoom reads the level settings of the
	// new mode.
	st_set_int("DAYORNIGHT", day ? 1 : 0);
	if (every_last_decides(c, &ptzfc_protocol_ops::set_irled_mode, cmd, 4, r->wait) != 0)
		return -1;
	const int32_t far = irled_duty(st_int(day ? "image.irledfarday" : "image.irledfarnight"),
				       FarIRLEDDutyCycleAccordingZoomRatioTbl3);
	if (drive_irled(c, cmd, far, r->wait, &ptzfc_protocol_ops::set_irled_pwm_narrow,
			&ptzfc_protocol_ops::set_irled_pwm_narrow_2) != 0)
		return -1;
	const int32_t near = irled_duty(st_int(day ? "image.irlednearday" : "image.irlednearnight"),
					NearIRLEDDutyCycleAccordingZoomRatioTbl3);
	if (drive_irled(c, cmd, near, r->wait, &ptzfc_protocol_ops::set_irled_pwm_wide,
			&ptzfc_protocol_ops::set_irled_pwm_wide_2) != 0)
		return -1;
	// Reached only when every step above succeeded. The two settings use different codes: night is
	// 0 in DAYORNIGHT but 2 in DAYNIGHTMODE.
	c->day_night = r->mode;
	st_set_int("DAYNIGHTMODE", r->mode);
	return 0;
}

// The far flag picks both the duty table and the handler operations, narrow for far and wide for
// near, so the two choices must stay paired. In the record, value is the level and value2 the
// wait.
int32_t irled_level_job(ptzfc_center *c, const ptzfc_setting_record *r, bool far)
{
	// Negative levels are turned away here, although irled_duty itself would treat them like level
	// 1.
	if (!r || r->value < 0)
		return PTZF_NOT_HANDLED;
	const int32_t *table = far ? FarIRLEDDutyCycleAccordingZoomRatioTbl3 : NearIRLEDDutyCycleAccordingZoomRatioTbl3;
	const int32_t duty = irled_duty(r->value, table);
	if (r->value == 1)
		printf("g_zoom_magnification = %d,%sIRLEDDutyCycleAccordingZoomRatioTbl3[g_zoom_magnification] = %d\n",
		       g_zoom_magnification.load(), far ? "Far" : "Near", duty);
	if (far)
		return drive_irled(c, r->cmd_no, duty, r->value2, &ptzfc_protocol_ops::set_irled_pwm_narrow,
				   &ptzfc_protocol_ops::set_irled_pwm_narrow_2);
	return drive_irled(c, r->cmd_no, duty, r->value2, &ptzfc_protocol_ops::set_irled_pwm_wide,
			   &ptzfc_protocol_ops::set_irled_pwm_wide_2);
}

/* Posts one of these jobs with a {number, value, wait} record and waits. */
int32_t post_value_job(int32_t job, int32_t value, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	// The field order matters: value and then wait land where irled_level_job reads value and
	// value2.
	ptzfc_setting_record r{ptzfc_next_cmd_no(c), value, wait, 0};
	return ptzfc_post(1, job, 0, &r, 1, 0);
}

} // namespace ptzfc_in

int32_t ptzfc_set_day_night_mode(int32_t mode, int32_t b, int32_t ir_correction, int32_t d, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	// With a video_aaa_handler present the switch is posted with wait 1 regardless of the
	// argument; the IR correction below still gets the caller's own wait. Of this record
	// daynight_job uses the command number, mode and wait.
	ptzfc_daynight_record r{ptzfc_next_cmd_no(c), mode, b, d, c->video_aaa_handler ? 1 : wait};
	const int32_t day_night = ptzfc_post(1, PTZF_JOB_SET_DAYNIGHT_MODE, 0, &r, 1, 0);
	// Posted even when the switch has failed, so the correction is still attempted.
	const int32_t correction = ptzfc_set_ir_correction_mode(ir_correction, wait);
	/* A failed switch is reported as such, whatever the IR correction gave. */
	return day_night != 0 ? -1 : correction;
}

int32_t ptzfc_set_ir_correction_mode(int32_t mode, int32_t wait)
{
	return post_value_job(PTZF_JOB_SET_IR_CORRECTION_MODE, mode, wait);
}

int32_t ptzfc_set_ircut_status(int32_t enable, int32_t wait)
{
	ptzfc_center *c = centre();
	// Stricter than the LED setters, which need only a centre: here it must be initialised too.
	if (!c || !c->initialised)
		return -1;
	PTZF_LOG_AT(CLOG_INFO, "ptzfc_set_ircut_status");
	return post_value_job(PTZF_JOB_SET_IRCUT_FILTER_STATUS, enable, wait);
}

int32_t ptzfc_set_irled_far_level(int32_t level, int32_t wait)
{
	return post_value_job(PTZF_JOB_SET_IRLED_FAR_LEVEL, level, wait);
}

int32_t ptzfc_set_irled_near_level(int32_t level, int32_t wait)
{
	return post_value_job(PTZF_JOB_SET_IRLED_NEAR_LEVEL, level, wait);
}

// The second argument is ignored. The mode travels as a plain job argument on the main queue
// rather than in a record, and the result is that of jobq_add_job.
int32_t ptzfc_set_ae_mode(int32_t mode, int32_t)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	return jobq_add_job(c->main_queue, 1, PTZF_JOB_SET_AE_MODE, static_cast<int64_t>(ptzfc_next_cmd_no(c)), mode, 1,
			    0);
}

// Turns an index into an iris position before queueing, so the job carries the position and not
// the index. The second argument is ignored.
int32_t ptzfc_set_iris_by_index(int32_t index, int32_t)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	const int32_t *table = c->molvex_25x ? kIris25x : kIrisOther;
	const int32_t n = c->molvex_25x ? static_cast<int32_t>(std::size(kIris25x)) : static_cast<int32_t>(std::size(kIrisOther));
	// Out-of-range indexes settle on the ends: -3 gives 1000, and 20 gives 0 with either table.
	// Index 13 gives 0 on the 25X module and 100 on the others.
	const int32_t position = table[std::clamp(index, 0, n - 1)];
	return jobq_add_job(c->main_queue, 1, PTZF_JOB_SET_IRIS, static_cast<int64_t>(ptzfc_next_cmd_no(c)), position, 1,
			    0);
}

