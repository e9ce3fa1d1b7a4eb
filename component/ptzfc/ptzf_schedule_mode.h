/*
 * ptzf_schedule_mode.h - the two clock-driven services of the PTZ centre.
 * The weekly schedule (PTZ_SCHEDULE_TABLE: one symbol per hour, Monday 00
 * to Sunday 23) tells what the camera does when each hour begins: run an
 * automode, visit a preset, or stop.
 * The calibration puts a stream into the calibration state at midnight
 * (AUTOCALIBRATION) or when asked: lens initialisation, then the pan/tilt
 * correction, then the previous automode again or the previous position.
 *
 * The regular checks and the calibration's jobs run on the main queue
 * thread; the completion handler on a receive thread inside the centre
 * mutex. The request and flag setters may be called from any thread.
 */
#ifndef COMPONENT_PTZFC_PTZF_SCHEDULE_MODE_H
#define COMPONENT_PTZFC_PTZF_SCHEDULE_MODE_H

#include "component/ptzfc/ptzf_center.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

#define PTZF_SCHEDULE_SLOTS 168
/* A calibration that has not finished after this long gives up. */
#define PTZF_CALIBRATION_LIMIT_US 120000000LL

/* Decodes a stored table of `length` bytes into rows Monday..Sunday by
 * hour: 0, or -1 (every slot 0) when the length is not 168. A byte that is
 * no symbol repeats the slot before it. */
int32_t ptzfc_decode_schedule_table(const char *text, size_t length, int32_t table[7][24]);
/* The clock the schedule and the daily calibration read (null: the
 * system's); tests hand their own. */
void ptzfc_set_schedule_clock(time_t (*clock)());
/* Rereads the table and PTZ_SCHEDULE (after a change by the web pages). */
void ptzfc_reload_schedule_table();

/* Asks for a pan/tilt correction at the next regular check: 0, or -1
 * without a centre. */
int32_t ptzfc_request_auto_calibration();
/* The daily calibration on (non-zero) or off; writes AUTOCALIBRATION
 * without a commit. 0, or -1 without a centre. */
int32_t ptzfc_set_auto_calibration(int32_t flag);
/* Enters the calibration state: 0 once the lens initialises, -1 without a
 * focus module or when it is refused (manual mode). */
int32_t ptzfc_start_calibration(ptzfc_stream_state *state);
void ptzfc_calibration_moving_completed(ptzfc_stream_state *state, uint64_t cmd, uint32_t type, uint32_t value);
/* Initialises the lens through the first handler of each interface that
 * offers it, marking zoom and focus as moving under cmd; the last handler's
 * answer (0 when none offers it, -1 without a centre). */
int32_t ptzfc_initialize_lens_handlers(uint64_t cmd, int32_t option);
/* The same: -1 when the last answer was a failure above 1, else 0. */
int32_t ptzfc_start_lens_initialization(uint64_t cmd, int32_t option);

#endif
