/*
 * onvif_metadata.h - the media actions on the camera's metadata
 * configuration: read it, bind it to a profile or unbind it, change its
 * name, session timeout, multicast group and event filter, and describe
 * its options. Requests to the second media service take its forms.
 */
#ifndef ONVIF_ONVIF_METADATA_H
#define ONVIF_ONVIF_METADATA_H

#include "onvif/onvif_profile.h"

ONVIF_MEDIA_HANDLER(Onvif_GetMetadataConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_GetMetadataConfigurations);
ONVIF_MEDIA_HANDLER(Onvif_AddMetadataConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_RemoveMetadataConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_SetMetadataConfiguration);
ONVIF_MEDIA_HANDLER(Onvif_GetCompatibleMetadataConfigurations);
ONVIF_MEDIA_HANDLER(Onvif_GetMetadataConfigurationOptions);

#endif
