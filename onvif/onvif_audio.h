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

ONVIF_MEDIA_HANDLER(Onvif_GetAudioSources);
ONVIF_MEDIA_HANDLER(Onvif_GetCompatibleAudioSourceConfigurations);
ONVIF_MEDIA_HANDLER(Onvif_GetAudioSourceConfigurations);
ONVIF_MEDIA_HANDLER(Onvif_GetAudioSourceConfigurationOptions);
ONVIF_MEDIA_HANDLER(Onvif_SetAudioSourceConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_GetAudioSourceConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_AddAudioSourceConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_RemoveAudioSourceConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_GetCompatibleAudioEncoderConfigurations);
ONVIF_MEDIA_HANDLER(Onvif_GetAudioEncoderConfigurations);
ONVIF_MEDIA_HANDLER(Onvif_GetAudioEncoderConfigurationOptions);
ONVIF_MEDIA_HANDLER(Onvif_GetAudioEncoderConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_SetAudioEncoderConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_AddAudioEncoderConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_RemoveAudioEncoderConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_GetAudioDecoderConfigurationOptions);
ONVIF_MEDIA_HANDLER(Onvif_GetAudioDecoderConfigurations);
ONVIF_MEDIA_HANDLER(Onvif_GetAudioDecoderConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_RemoveAudioDecoderConfiguration);

#endif
