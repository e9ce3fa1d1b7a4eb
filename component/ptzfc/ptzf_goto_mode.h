/*
 * ptzf_goto_mode.h - the goto-preset mode of a PTZ stream: it drives the
 * head and the zoom to a stored preset as fast as they go, sets the focus
 * afterwards and hands the stream to manual mode, whose status text then
 * names the preset.
 *
 * The four functions are the mode's entries in the centre's mode table.
 * Only the completion handler runs off the main queue: on the receive
 * thread that got the report, inside the centre mutex.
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
