/*
 * onvif_stream_uri.h - where a client fetches a profile's live stream, and
 * the start and stop of a profile's multicast sender. Each is a
 * soap_action_handler serving both media services.
 */
#ifndef ONVIF_ONVIF_STREAM_URI_H
#define ONVIF_ONVIF_STREAM_URI_H

#include "onvif/onvif_profile.h"
#include "onvif/soap_call.h"

int32_t Onvif_GetStreamUri(soap_call &call);
int32_t Onvif_StartMulticastStreaming(soap_call &call);
int32_t Onvif_StopMulticastStreaming(soap_call &call);

#endif
