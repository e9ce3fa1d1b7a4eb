/*
 * onvif_media_profile.h - the media service's profile actions: list and
 * read profiles, create and delete the clients' profiles, bind and unbind
 * their video source and encoder configurations. Each is a
 * soap_action_handler; requests addressed to the second media service are
 * handed to its forms (onvif_media2).
 */
#ifndef ONVIF_ONVIF_MEDIA_PROFILE_H
#define ONVIF_ONVIF_MEDIA_PROFILE_H

#include <string>

#include "onvif/onvif_profile.h"
#include "onvif/soap_call.h"

int32_t Onvif_GetProfile(soap_call &call);
int32_t Onvif_GetProfiles(soap_call &call);
int32_t Onvif_CreateProfile(soap_call &call);
int32_t Onvif_DeleteProfile(soap_call &call);
int32_t Onvif_AddVideoSourceConfiguration(soap_call &call);
int32_t Onvif_AddVideoEncoderConfiguration(soap_call &call);
int32_t Onvif_RemoveVideoSourceConfiguration(soap_call &call);
int32_t Onvif_RemoveVideoEncoderConfiguration(soap_call &call);

/* The media element of slot's profile, named element ("Profile" or
 * "Profiles"). */
std::string onvif_media_profile_xml(const onvif_stream_profile &m, int32_t slot, const char *element);

#endif
