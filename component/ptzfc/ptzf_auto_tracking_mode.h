/*
 * ptzf_auto_tracking_mode.h - the auto-tracking mode of a PTZ stream: the
 * camera parks at the home preset (pan, tilt and zoom 0 if none is set),
 * focuses there and then stays in the tracking state, where
 * the tracker of the events subsystem steers the head with centre-on-point
 * requests. With the AI plug-in tracking (ai.plugin 1) entering the mode
 * only records it in the settings.
 *
 * The completion handler runs on the receive thread that got the report,
 * inside the centre mutex; everything else runs on the main queue thread.
 */
#ifndef COMPONENT_PTZFC_PTZF_AUTO_TRACKING_MODE_H
#define COMPONENT_PTZFC_PTZF_AUTO_TRACKING_MODE_H

#include "component/ptzfc/ptzf_center.h"

#include <cstdint>

/* Enters the mode (return_flag 1: run for a self-return). 0 once the move
 * home is under way (after a 3 s pause of the main queue), or with the AI
 * plug-in tracking after writing AUTO_MODE 50 and AUTO_MODE_STATUS 1; -1
 * without a pan/tilt module or when the move fails (manual mode,
 * AUTO_MODE_STATUS 0). */
int32_t ptzfc_switch_to_auto_tracking_mode(ptzfc_stream_state *state, int32_t return_flag);
int32_t ptzfc_auto_tracking_mode(ptzfc_stream_state *state, int32_t job, int32_t stream, void *param2);
void ptzfc_auto_tracking_mode_moving_completed(ptzfc_stream_state *state, uint64_t cmd, uint32_t type,
					       uint32_t value);

#endif
