/*
 * onvif_ptz_move.h - PTZ moves, stop, status, presets and home, and the
 * imaging service's focus moves, over the PTZ centre (cameras with a
 * pan/tilt head) or the zoom/focus lens (lens-only cameras).
 *
 * Clients send normalised numbers (-1..1, 0..1); the centre wants
 * centidegrees, a zoom ratio where 100 is 1x, and driver speed steps. The
 * conversions both ways are public so a table test can pin them.
 */
#ifndef ONVIF_ONVIF_PTZ_MOVE_H
#define ONVIF_ONVIF_PTZ_MOVE_H

#include <cstdint>

#include "onvif/onvif_profile.h"
#include "onvif/soap_call.h"

/* ---- the mapping ---- */

/* Tilt limits of the head, needed by the tilt mapping of ordinary mounts. */
struct onvif_ptz_tilt_limits {
	int32_t max, min;
	bool two_mount; /* FEATURE_SYS_TWO_MOUNT: a fixed -90..90 degree scale */
};

int32_t onvif_ptz_absolute_pan(double x);
int32_t onvif_ptz_absolute_tilt(double y, const onvif_ptz_tilt_limits &limits);
int32_t onvif_ptz_absolute_zoom(double x);
/* Pan/tilt speed of absolute and relative moves (0..255). */
int32_t onvif_ptz_pan_tilt_speed(double s);
/* Zoom speed step of absolute and relative moves (0..7). */
int32_t onvif_ptz_zoom_speed(double s);
int32_t onvif_ptz_relative_pan(double x);
int32_t onvif_ptz_relative_tilt(double y);
int32_t onvif_ptz_relative_zoom(double x);
/* Continuous velocity: the speed step (0..8) and the direction (+1, -1 or
 * 0); zoom directions run the other way. */
void onvif_ptz_velocity(double v, bool zoom, int32_t *direction, int32_t *speed);
/* Centre positions back to the generic space (status). A tilt scale of
 * zero width gives 0. */
double onvif_ptz_status_pan(int32_t pan);
double onvif_ptz_status_tilt(int32_t tilt, const onvif_ptz_tilt_limits &limits);
double onvif_ptz_status_zoom(int32_t ratio);

/* ---- handlers ---- */

int32_t Onvif_ContinuousMove(soap_call &call);
int32_t Onvif_AbsoluteMove(soap_call &call);
int32_t Onvif_RelativeMove(soap_call &call);
/* Stop, StopRequest and the imaging Stop. */
int32_t Onvif_Stop(soap_call &call);
/* The PTZ and the imaging GetStatus. */
int32_t Onvif_GetStatus(soap_call &call);
int32_t Onvif_GetPresets(soap_call &call);
int32_t Onvif_SetPreset(soap_call &call);
int32_t Onvif_GotoPreset(soap_call &call);
int32_t Onvif_RemovePreset(soap_call &call);
int32_t Onvif_GotoHomePosition(soap_call &call);
int32_t Onvif_SetHomePosition(soap_call &call);
int32_t Onvif_GetMoveOptions(soap_call &call);
int32_t Onvif_Move(soap_call &call);

#endif
