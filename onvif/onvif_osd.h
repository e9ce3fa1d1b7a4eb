/*
 * onvif_osd.h - the second media service's on-screen display: the camera
 * offers one plain text, the device name, top right or bottom right
 * (window 1 of the OSD, switched and placed by the osd.font keys). Clients create, change, list and delete it here; each change is
 * stored and applied to the live overlay at once.
 */
#ifndef ONVIF_ONVIF_OSD_H
#define ONVIF_ONVIF_OSD_H

#include "onvif/onvif_profile.h"

/* Longest text the OSD takes (bytes). */
#define ONVIF_OSD_TEXT_MAX 29

ONVIF_MEDIA_HANDLER(media2_CreateOSD);
ONVIF_MEDIA_HANDLER(media2_DeleteOSD);
ONVIF_MEDIA_HANDLER(media2_GetOSDs);
ONVIF_MEDIA_HANDLER(media2_GetOSDOptions);
ONVIF_MEDIA_HANDLER(media2_SetOSD);

#endif
