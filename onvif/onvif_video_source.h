/*
 * onvif_video_source.h - what the camera's picture source is, which source
 * and encoder settings it offers, and the rename or crop of the source
 * setting. Each is a soap_action_handler.
 */
#ifndef ONVIF_ONVIF_VIDEO_SOURCE_H
#define ONVIF_ONVIF_VIDEO_SOURCE_H

#include "onvif/onvif_profile.h"
#include "onvif/soap_call.h"

int32_t Onvif_GetVideoSources(soap_call &call);
int32_t Onvif_GetVideoSourceConfiguration(soap_call &call);
int32_t Onvif_GetVideoSourceConfigurations(soap_call &call);
int32_t Onvif_GetCompatibleVideoSourceConfigurations(soap_call &call);
int32_t Onvif_GetVideoSourceConfigurationOptions(soap_call &call);
int32_t Onvif_SetVideoSourceConfiguration(soap_call &call);
int32_t Onvif_GetVideoEncoderConfiguration(soap_call &call);
int32_t Onvif_GetVideoEncoderConfigurations(soap_call &call);
int32_t Onvif_GetCompatibleVideoEncoderConfigurations(soap_call &call);
int32_t Onvif_GetGuaranteedNumberOfVideoEncoderInstances(soap_call &call);

#endif
