/*
 * onvif_ptz_config.h - what the PTZ service tells about itself: its single
 * node "ptzt", the PTZ configuration held in the profile model with its
 * options and its binding to profiles, and the echo of auxiliary
 * commands. onvif_ptz_move does the moving.
 */
#ifndef ONVIF_ONVIF_PTZ_CONFIG_H
#define ONVIF_ONVIF_PTZ_CONFIG_H

#include <cstdint>
#include <string>

#include "onvif/onvif_profile.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_call.h"

/* Presets the PTZ node offers (its MaximumNumberOfPresets): the centre's
 * first slots. */
#define ONVIF_PTZ_PRESETS 20
/* Characters of a preset name the centre keeps. */
#define ONVIF_PTZ_PRESET_NAME_MAX 23

/* Positions of the PTZ configuration's value texts (onvif_ptzc::values). */
enum onvif_ptzc_value : int32_t {
	PTZC_SPEED_PT_X = 0,
	PTZC_SPEED_PT_Y = 1,
	PTZC_SPEED_ZOOM_X = 4,
	PTZC_SPEED_ZOOM_DEFAULT = 5, /* the default zoom speed step of the lens */
	PTZC_TIMEOUT = 6,
	PTZC_PT_X_MIN = 7,
	PTZC_ZOOM_MIN = 11,
	PTZC_ZOOM_MAX = 12,
	PTZC_ZOOM_SPEED_MIN = 13,
	PTZC_ZOOM_SPEED_MAX = 14,
	PTZC_FOCUS_MIN = 17,
	PTZC_FOCUS_MAX = 18,
	PTZC_FOCUS_SPEED_MIN = 19,
	PTZC_FOCUS_SPEED_MAX = 20,
};

/* The PTZ configuration element of c: "<prefix:PTZ" for kind 1 (inside the
 * second media service's profiles), "<prefix:PTZConfiguration" otherwise. */
std::string soap_get_ptzc_data(const onvif_stream_profile &m, const onvif_ptzc &c, const char *prefix, int32_t kind);

/* Attaches soap_get_ptzc_data as the profile writers' PTZ element. */
void onvif_ptz_attach_writer();

int32_t Onvif_GetNodes(soap_call &call);
int32_t Onvif_GetNode(soap_call &call);
int32_t Onvif_GetConfigurations(soap_call &call);
int32_t Onvif_GetConfiguration(soap_call &call);
int32_t Onvif_GetCompatibleConfigurations(soap_call &call);
int32_t Onvif_GetConfigurationOptions(soap_call &call);
int32_t Onvif_SetConfiguration(soap_call &call);
int32_t Onvif_AddPTZConfiguration(soap_call &call);
int32_t Onvif_RemovePTZConfiguration(soap_call &call);
int32_t Onvif_SendAuxiliaryCommand(soap_call &call);

#endif
