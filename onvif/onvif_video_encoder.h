/*
 * onvif_video_encoder.h - the encoder options a client may choose from and
 * the change of one live stream's encoder from an encoder configuration
 * (both media services). Each handler is a soap_action_handler.
 */
#ifndef ONVIF_ONVIF_VIDEO_ENCODER_H
#define ONVIF_ONVIF_VIDEO_ENCODER_H

#include <string>

#include "onvif/onvif_profile.h"
#include "onvif/soap_call.h"

int32_t Onvif_GetVideoEncoderConfigurationOptions(soap_call &call);
int32_t Onvif_SetVideoEncoderConfiguration(soap_call &call);

/* The options of the encoder a request names by ProfileToken or
 * ConfigurationToken (stream 0 when it names none), in the first media
 * service's form or, with media2, the second's. */
std::string CreateVideoEncoderConfigurationOptions(const onvif_stream_profile &model, const soap_node &action,
						   bool media2);

/* Bitrate bounds (kbit/s) of a stream of that height. */
void onvif_vec_bitrate_bounds(int32_t height, int32_t *minimum, int32_t *maximum);

#endif
