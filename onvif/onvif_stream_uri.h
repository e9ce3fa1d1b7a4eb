/*
 * onvif_stream_uri.h - where a client fetches a profile's live stream, and
 * the start and stop of a profile's multicast sender. Each is a
 * soap_action_handler serving both media services.
 */
#ifndef ONVIF_ONVIF_STREAM_URI_H
#define ONVIF_ONVIF_STREAM_URI_H

#include "onvif/onvif_profile.h"

ONVIF_MEDIA_HANDLER(Onvif_GetStreamUri);
ONVIF_MEDIA_HANDLER(Onvif_StartMulticastStreaming);
ONVIF_MEDIA_HANDLER(Onvif_StopMulticastStreaming);

#endif
