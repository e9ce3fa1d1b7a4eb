/*
 * ptzf_tour_mode.h - the tour mode of a PTZ stream: it visits the presets
 * one of the 16 stored tours lists, in the tour's order and for ever, at the
 * tour's speed, resting the tour's dwell after pan, tilt and zoom arrive.
 * Listed presets that are not set are passed over.
 *
 * The completion handler runs on the receive thread that got the report,
 * inside the centre mutex; everything else runs on the main queue thread.
 */
#ifndef COMPONENT_PTZFC_PTZF_TOUR_MODE_H
#define COMPONENT_PTZFC_PTZF_TOUR_MODE_H

#include "component/ptzfc/ptzf_center.h"

#include <cstdint>

/* Enters the mode for tour 0..15 (return_flag 1: run for a self-return).
 * 0 once the move to the first preset is under way; -1 without a pan/tilt
 * module, for a bad tour, a tour without a set preset, or when that move
 * fails (manual mode, AUTO_MODE_STATUS 0). */
int32_t ptzfc_switch_to_tour_mode(ptzfc_stream_state *state, int32_t tour, int32_t return_flag);
int32_t ptzfc_tour_mode(ptzfc_stream_state *state, int32_t job, int32_t stream, void *param2);
void ptzfc_tour_mode_moving_completed(ptzfc_stream_state *state, uint64_t cmd, uint32_t type, uint32_t value);

/* The step of `tour` the tour visits after `step` (-1 or out of range:
 * from the first), or -1 when none lists a set preset. */
int32_t ptzfc_tour_next_step(int32_t stream, const ptzfc_tour *tour, int32_t step);

#endif
