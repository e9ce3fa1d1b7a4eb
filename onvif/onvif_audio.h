/*
 * onvif_audio.h - the audio source and the audio source, encoder and
 * decoder configurations in the media, second media and device I/O forms.
 * The camera's audio is fixed for clients (one channel, G.711 at 16 kbit/s
 * and 8 kHz): only configuration names and the audio multicast group, port
 * and TTL change, in the model and the store; the audio centre is never
 * touched. A camera without audio input and output answers every action
 * with AudioNotSupported.
 */
#ifndef ONVIF_ONVIF_AUDIO_H
#define ONVIF_ONVIF_AUDIO_H

#include "onvif/onvif_profile.h"
#include "onvif/soap_call.h"

int32_t Onvif_GetAudioSources(soap_call &call);
int32_t Onvif_GetCompatibleAudioSourceConfigurations(soap_call &call);
int32_t Onvif_GetAudioSourceConfigurations(soap_call &call);
int32_t Onvif_GetAudioSourceConfigurationOptions(soap_call &call);
int32_t Onvif_SetAudioSourceConfiguration(soap_call &call);
int32_t Onvif_GetAudioSourceConfiguration(soap_call &call);
int32_t Onvif_AddAudioSourceConfiguration(soap_call &call);
int32_t Onvif_RemoveAudioSourceConfiguration(soap_call &call);
int32_t Onvif_GetCompatibleAudioEncoderConfigurations(soap_call &call);
int32_t Onvif_GetAudioEncoderConfigurations(soap_call &call);
int32_t Onvif_GetAudioEncoderConfigurationOptions(soap_call &call);
int32_t Onvif_GetAudioEncoderConfiguration(soap_call &call);
int32_t Onvif_SetAudioEncoderConfiguration(soap_call &call);
int32_t Onvif_AddAudioEncoderConfiguration(soap_call &call);
int32_t Onvif_RemoveAudioEncoderConfiguration(soap_call &call);
int32_t Onvif_GetAudioDecoderConfigurationOptions(soap_call &call);
int32_t Onvif_GetAudioDecoderConfigurations(soap_call &call);
int32_t Onvif_GetAudioDecoderConfiguration(soap_call &call);
int32_t Onvif_RemoveAudioDecoderConfiguration(soap_call &call);

#endif
