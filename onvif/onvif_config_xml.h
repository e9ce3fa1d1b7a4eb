/*
 * onvif_config_xml.h - the configuration elements of the profile model as
 * both media services write them (form 0: the first media service, "tt"
 * elements; any other form: the second, "tr2" elements), and the use counts
 * each element carries. Every text taken from the model is XML-escaped.
 *
 * The PTZ configuration element belongs to the PTZ service, which attaches
 * its writer here; until then profiles carry no PTZ element.
 */
#ifndef ONVIF_ONVIF_CONFIG_XML_H
#define ONVIF_ONVIF_CONFIG_XML_H

#include <cstdint>
#include <string>

#include "onvif/onvif_profile.h"

#define ONVIF_FORM_MEDIA 0
#define ONVIF_FORM_MEDIA2 1

/* ---- use counts ---- */

/* Slots in use (with form 1, those the second media service shows). */
int32_t onvif_profile_use_count(const onvif_stream_profile &m, int32_t form);
/* Slots in use that bind a configuration of the kind id names. */
int32_t onvif_config_use_count(const onvif_stream_profile &m, std::string onvif_profile_slot::*id, int32_t form);
/* Slots streaming encoder n (0 for a negative n). */
int32_t onvif_vec_use_count(const onvif_stream_profile &m, int32_t n);
/* 1 when the second media service leaves the slot out. */
bool onvif_media2_skips(const onvif_stream_profile &m, int32_t slot);

/* ---- elements ---- */

std::string onvif_vsc_xml(const onvif_stream_profile &m, const onvif_vsc &v, int32_t form);
/* Empty without an audio feature. */
std::string onvif_asc_xml(const onvif_stream_profile &m, const onvif_asc &a, int32_t form);
/* Empty without an audio feature or without a token. */
std::string onvif_aec_xml(const onvif_stream_profile &m, const onvif_aec &a, int32_t form);
/* Always the first metadata configuration. */
std::string onvif_mc_xml(const onvif_stream_profile &m, int32_t form);
/* False for an encoder the first media service cannot name (H.265). */
bool onvif_vec_in_media1(const onvif_vec &v);
/* Encoder v as slot's encoder (its use count is that of the slot's
 * encoder number); empty when v has no token; empty in the first media
 * service's form for an encoder it cannot name. */
std::string onvif_vec_xml(const onvif_stream_profile &m, const onvif_vec &v, int32_t slot, int32_t form);
/* The PTZ configuration element of a profile; empty without PTZ or writer. */
std::string onvif_profile_ptz_xml(const onvif_stream_profile &m, int32_t form);
/* The second media service's profile element around the configurations. */
std::string onvif_media2_profile_xml(const char *element, const onvif_profile_slot &p, const std::string &configs);

/* ---- the PTZ service's writer ---- */

struct onvif_ptz_xml_ops {
	/* The element of configuration c with prefix ("tt" or "tr2") and kind
	 * (0 media, 1 media2). */
	std::string (*ptzc_xml)(const onvif_stream_profile &m, const onvif_ptzc &c, const char *prefix,
				int32_t kind);
};
/* Attaches the writer (nullptr detaches). */
void onvif_attach_ptz_xml(const onvif_ptz_xml_ops *ops);

#endif
