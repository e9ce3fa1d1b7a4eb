/*
 * onvif_imaging.h - the imaging service of the one video source "vsc0":
 * the image settings of the phase the camera is in (day or night, linear
 * or HDR), their ranges, and their change, which reaches the image
 * pipeline, the day/night switch, the IR LEDs and the stabilisation. Each
 * handler is a soap_action_handler.
 */
#ifndef ONVIF_ONVIF_IMAGING_H
#define ONVIF_ONVIF_IMAGING_H

#include "onvif/onvif_profile.h"
#include "onvif/soap_call.h"

int32_t Onvif_GetImagingSettings(soap_call &call);
int32_t Onvif_SetImagingSettings2(soap_call &call);
int32_t Onvif_GetOptions(soap_call &call);

#endif
