/*
 * onvif_media2.h - the second media service's profiles: create and delete
 * them, bind and unbind their configurations, and list profiles, video
 * source, video encoder and metadata configurations in the "tr2" form.
 * The media handlers hand requests addressed to this service here; the
 * rest are rows of the action table.
 *
 * Also the request checks the audio and metadata configurations share:
 * configuration entries, type masks and multicast settings.
 */
#ifndef ONVIF_ONVIF_MEDIA2_H
#define ONVIF_ONVIF_MEDIA2_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "onvif/onvif_profile.h"
#include "onvif/soap_call.h"

/* Configuration entries and Type elements one request may carry. */
#define MEDIA2_MAX_ENTRIES 10
/* Longest Type text. */
#define MEDIA2_TYPE_MAX 127

/* ---- request checks ---- */

/* The bit mask of a configuration Type text: "All" 0xFFFF, one bit per
 * kind, -1 for a text that names no kind. */
int32_t media2_config_type_mask(std::string_view type);

struct media2_config_entry {
	std::string type, token;
};
/* The Configuration entries (children named "...Configuration...") of
 * action with their Type and Token: 0, or ConfigModify for more than ten
 * entries or a text past its field. */
int32_t media2_read_entries(const soap_node &action, std::vector<media2_config_entry> *entries);

/* Multicast values a client may store: an IPv4 group (224.0.0.0/4) as a
 * dotted quad, a port of 1..65535, a TTL of 1..255. An empty text is
 * "not given" and passes. */
bool media2_multicast_group_ok(const std::string &ipv4);
bool media2_multicast_port_ok(const std::string &port);
bool media2_multicast_ttl_ok(const std::string &ttl);

/* The first entry of table whose token equals token (an empty token never
 * matches), -1 for none. */
template <typename T> int32_t media2_find_token(const onvif_slots<T> &table, const std::string &token)
{
	if (token.empty())
		return -1;
	for (int32_t i = 0; i < ONVIF_PROFILE_SLOTS; i++)
		if (table[i].token == token)
			return i;
	return -1;
}

/* The first slot whose token equals token, where an empty token is that
 * of a free slot; -1 for none. */
int32_t media2_slot_of(const onvif_stream_profile &m, const std::string &token);

/* The first child of action whose name holds "Configuration" (empty for
 * none), and its "token" attribute ("" for none). */
soap_node media2_config_child(const soap_node &action);
std::string media2_token_of(const soap_node &config);

/* Raises the configuration-changed (19) or profile-changed (18) trigger
 * with text. */
void media2_trigger(int32_t type, const std::string &text);

/* ---- handed over by the media handlers ---- */

int32_t media2_CreateProfile(soap_call &call, const soap_node &action);
int32_t media2_GetProfiles(soap_call &call, const soap_node &action);
int32_t media2_DeleteProfile(soap_call &call, const soap_node &action);
int32_t media2_GetVideoSourceConfigurations(soap_call &call, const soap_node &action);
int32_t media2_GetVideoEncoderConfigurations(soap_call &call, const soap_node &action);
int32_t media2_GetMetadataConfigurations(soap_call &call, const soap_node &action);

/* ---- rows of the action table ---- */

int32_t Onvif_AddConfiguration(soap_call &call);
int32_t Onvif_RemoveConfiguration(soap_call &call);
int32_t media2_GetVideoEncoderInstances(soap_call &call);
/* The media listings of video source and encoder configurations, handing a
 * request to the second media service to its form. */
int32_t media2_or_GetVideoSourceConfigurations(soap_call &call);
int32_t media2_or_GetVideoEncoderConfigurations(soap_call &call);

#endif
