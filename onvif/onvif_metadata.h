/*
 * onvif_metadata.h - the media actions on the camera's metadata
 * configuration: read it, bind it to a profile or unbind it, change its
 * name, session timeout, multicast group and event filter, and describe
 * its options. Requests to the second media service take its forms.
 */
#ifndef ONVIF_ONVIF_METADATA_H
#define ONVIF_ONVIF_METADATA_H

#include "onvif/onvif_profile.h"
#include "onvif/soap_call.h"

int32_t Onvif_GetMetadataConfiguration(soap_call &call);
int32_t Onvif_GetMetadataConfigurations(soap_call &call);
int32_t Onvif_AddMetadataConfiguration(soap_call &call);
int32_t Onvif_RemoveMetadataConfiguration(soap_call &call);
int32_t Onvif_SetMetadataConfiguration(soap_call &call);
int32_t Onvif_GetCompatibleMetadataConfigurations(soap_call &call);
int32_t Onvif_GetMetadataConfigurationOptions(soap_call &call);

#endif
