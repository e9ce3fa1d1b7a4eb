/*
 * onvif_osd.h - the second media service's on-screen display: the camera
 * offers one plain text, the device name, top right or bottom right
 * (window 1 of the OSD, switched and placed by the osd.font keys). Clients create, change, list and delete it here; each change is
 * stored and applied to the live overlay at once.
 */
#ifndef ONVIF_ONVIF_OSD_H
#define ONVIF_ONVIF_OSD_H

#include "onvif/onvif_profile.h"
#include "onvif/soap_call.h"

/* Longest text the OSD takes (bytes). */
#define ONVIF_OSD_TEXT_MAX 29

int32_t media2_CreateOSD(soap_call &call);
int32_t media2_DeleteOSD(soap_call &call);
int32_t media2_GetOSDs(soap_call &call);
int32_t media2_GetOSDOptions(soap_call &call);
int32_t media2_SetOSD(soap_call &call);

#endif
