/*
 * ptzf_goto_mode.h - the goto-preset mode of a PTZ stream: pan, tilt and
 * zoom to a stored preset at the highest speed, then the focus step, then
 * back to manual mode with the preset shown on the status line.
 *
 * All entry points run as the centre's mode entries (see ptzfc_mode_ops):
 * the enter function, the job handler and the regular check on the main
 * queue's thread, the completion handler on a receive thread with the
 * centre mutex held.
 */
#ifndef COMPONENT_PTZFC_PTZF_GOTO_MODE_H
#define COMPONENT_PTZFC_PTZF_GOTO_MODE_H

#include "component/ptzfc/ptzf_center.h"

#include <cstdint>

/* Enters the mode for preset 0..255 (return_flag 1: run for a self-return).
 * 0 once the first move is under way, else its failure or -1; a failure
 * leaves the stream in manual mode with AUTO_MODE_STATUS 0. */
int32_t ptzfc_switch_to_goto_mode(ptzfc_stream_state *state, int32_t preset, int32_t return_flag);
int32_t ptzfc_goto_mode(ptzfc_stream_state *state, int32_t job, int32_t stream, void *param2);
void ptzfc_goto_mode_moving_completed(ptzfc_stream_state *state, uint64_t cmd, uint32_t type, uint32_t value);
void ptzfc_goto_mode_regular_check(ptzfc_stream_state *state);

#endif
