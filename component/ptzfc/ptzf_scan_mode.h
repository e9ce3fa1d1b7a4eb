/*
 * ptzf_scan_mode.h - the autoscan mode of a PTZ stream: after reaching the
 * start point of one of the stream's 16 autoscan paths at full speed it
 * swings the pan axis alone between the path's start and end pans at the
 * path's speed, resting the path's dwell at each end. A path wider than
 * 170 degrees in its start direction is covered by a relative leg of 170
 * degrees followed by an absolute one, so the head takes the long way.
 *
 * The completion handler runs on the receive thread that got the report,
 * inside the centre mutex; everything else runs on the main queue thread.
 */
#ifndef COMPONENT_PTZFC_PTZF_SCAN_MODE_H
#define COMPONENT_PTZFC_PTZF_SCAN_MODE_H

#include "component/ptzfc/ptzf_center.h"

#include <cstdint>

/* Enters the mode for path 0..15 (option 0: a normal autoscan; return_flag
 * 1: run for a self-return). 0 once the move to the start is under way;
 * -1 for a missing module, a path out of range or unset, a non-zero
 * option or a failing move (manual mode, AUTO_MODE_STATUS 0). */
int32_t ptzfc_switch_to_scan_mode(ptzfc_stream_state *state, int32_t path, int32_t option, int32_t return_flag);
int32_t ptzfc_scan_mode(ptzfc_stream_state *state, int32_t job, int32_t stream, void *param2);
void ptzfc_scan_mode_moving_completed(ptzfc_stream_state *state, uint64_t cmd, uint32_t type, uint32_t value);

/* Pan distance of a relative leg, in hundredths of a degree. */
#define PTZF_SCAN_LONG_LEG 17000

#endif
