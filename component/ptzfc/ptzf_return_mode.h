/*
 * ptzf_return_mode.h - self-return of stream 0: a camera left alone in
 * manual mode for the configured time heads back by itself, either to its
 * home preset or into the automode set up for that purpose. While it does,
 * the stream is in the return state and every job, completion and regular
 * check goes to the mode it runs (its sub-mode).
 *
 * ptzfc_rearm_self_return is also called from the receive threads (inside
 * the centre mutex); everything else runs on the main queue thread.
 */
#ifndef COMPONENT_PTZFC_PTZF_RETURN_MODE_H
#define COMPONENT_PTZFC_PTZF_RETURN_MODE_H

#include "component/ptzfc/ptzf_center.h"

#include <cstdint>

/* 1 when self-return is off: a negative wait, or a mode outside 0..50
 * (the settings store -1 for "off"). */
int32_t ptzfc_self_return_off(int32_t wait_s, int32_t mode);
/* Enters the return state with the centre's self-return mode: 0 once the
 * sub-mode started; -1 when it could not (manual mode), or, changing
 * nothing, for a home preset out of range. */
int32_t ptzfc_switch_to_selfreturn_mode(ptzfc_stream_state *state);
int32_t ptzfc_return_mode(ptzfc_stream_state *state, int32_t job, int32_t stream, void *param2);
void ptzfc_return_mode_moving_completed(ptzfc_stream_state *state, uint64_t cmd, uint32_t type, uint32_t value);

#endif
