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

ONVIF_MEDIA_HANDLER(Onvif_GetProfile);
ONVIF_MEDIA_HANDLER(Onvif_GetProfiles);
ONVIF_MEDIA_HANDLER(Onvif_CreateProfile);
ONVIF_MEDIA_HANDLER(Onvif_DeleteProfile);
ONVIF_MEDIA_HANDLER(Onvif_AddVideoSourceConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_AddVideoEncoderConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_RemoveVideoSourceConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_RemoveVideoEncoderConfiguration);

/* The media element of slot's profile, named element ("Profile" or
 * "Profiles"). */
std::string onvif_media_profile_xml(const onvif_stream_profile &m, int32_t slot, const char *element);

#endif
