/*
 * onvif_video_source.h - what the camera's picture source is, which source
 * and encoder settings it offers, and the rename or crop of the source
 * setting. Each is a soap_action_handler.
 */
#ifndef ONVIF_ONVIF_VIDEO_SOURCE_H
#define ONVIF_ONVIF_VIDEO_SOURCE_H

#include "onvif/onvif_profile.h"

ONVIF_MEDIA_HANDLER(Onvif_GetVideoSources);
ONVIF_MEDIA_HANDLER(Onvif_GetVideoSourceConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_GetVideoSourceConfigurations);
ONVIF_MEDIA_HANDLER(Onvif_GetCompatibleVideoSourceConfigurations);
ONVIF_MEDIA_HANDLER(Onvif_GetVideoSourceConfigurationOptions);
ONVIF_MEDIA_HANDLER(Onvif_SetVideoSourceConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_GetVideoEncoderConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_GetVideoEncoderConfigurations);
ONVIF_MEDIA_HANDLER(Onvif_GetCompatibleVideoEncoderConfigurations);
ONVIF_MEDIA_HANDLER(Onvif_GetGuaranteedNumberOfVideoEncoderInstances);

#endif
