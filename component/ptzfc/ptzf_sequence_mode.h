/*
 * ptzf_sequence_mode.h - the sequence mode of a PTZ stream: it visits every
 * stored preset that has a dwell time, in index order and for ever, each at
 * its own speed, resting its own dwell after pan, tilt and zoom arrive.
 *
 * The stepping both this mode and the tour mode use (arrival, dwell timer,
 * focus step) is offered here too; ptzf_tour_mode calls it.
 *
 * The completion handlers run on the receive thread that got the report,
 * inside the centre mutex; everything else runs on the main queue thread.
 */
#ifndef COMPONENT_PTZFC_PTZF_SEQUENCE_MODE_H
#define COMPONENT_PTZFC_PTZF_SEQUENCE_MODE_H

#include "component/ptzfc/ptzf_center.h"

#include <cstdint>

/* Enters the mode (return_flag 1: run for a self-return). 0 once the move
 * to the first preset is under way; -1 without a pan/tilt module, without
 * a usable preset or when that move fails (manual mode, AUTO_MODE_STATUS 0). */
int32_t ptzfc_switch_to_seq_mode(ptzfc_stream_state *state, int32_t return_flag);
int32_t ptzfc_seq_mode(ptzfc_stream_state *state, int32_t job, int32_t stream, void *param2);
void ptzfc_seq_mode_moving_completed(ptzfc_stream_state *state, uint64_t cmd, uint32_t type, uint32_t value);

/* ---- shared with the tour mode ---- */

/* The index of the next preset the sequence visits after `current`
 * (-1 or out of range: from the first), or -1 when none is usable. */
int32_t ptzfc_seq_next_preset(int32_t stream, int32_t current);
/* 1 when `cmd` is one of the block's own moves while it moves or dwells. */
int32_t ptzfc_step_own_move(const ptzfc_step_data *step, uint64_t cmd);
/* Sub-state 1 and the move of pan, tilt and zoom to the block's current
 * preset at `speed`. The executor's result. Main queue thread. */
int32_t ptzfc_step_move(ptzfc_stream_state *state, ptzfc_step_data *step, int32_t speed);
/* A completion for a stepping mode (centre mutex held): clears the
 * matching id; when pan, tilt and zoom have all arrived, posts `step_job`
 * (no record) after `dwell_s` seconds counted from the arrival and takes
 * the focus step at `speed`. Returns 0, or -1 when the mode must end with
 * AUTO_MODE_STATUS 0 (the caller does that). */
int32_t ptzfc_step_completed(ptzfc_stream_state *state, ptzfc_step_data *step, uint64_t cmd, uint32_t type,
			     int32_t dwell_s, int32_t speed, int32_t step_job);
/* A move (`PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING`) or one-push job met by a
 * stepping mode: the mode's own runs, and its failure ends the mode with
 * AUTO_MODE_STATUS 0; anyone else's hands the stream to manual moves,
 * keeping the status for a user's move when `keep_status`. */
int32_t ptzfc_step_mode_job(ptzfc_stream_state *state, ptzfc_step_data *step, int32_t job, int32_t stream,
			    void *param2, int32_t keep_status);

#endif
