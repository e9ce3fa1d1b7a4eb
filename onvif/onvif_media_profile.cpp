/*
 * onvif_media_profile.cpp - the media service's profile actions.
 *
 * Sections: helpers; reading; creating and deleting; binding.
 */
#include "onvif/onvif_media_profile.h"

#include <cstdio>
#include <cstring>
#include <functional>

#include "common_functions/common_log.h"
#include "onvif/onvif_config_xml.h"
#include "onvif/onvif_media2.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"

/* ================================ helpers ================================ */

namespace {

// Answers the media service requests that list, read, create, delete and bind profiles. A profile
// is a slot of the shared onvif_stream_profile model and refers to its configurations by ids kept
// as number texts. Readers take the current model and turn slots into XML with
// onvif_media_profile_xml. Writers change the model inside onvif_profile_edit, store the matching
// settings under the slot's keys, commit them, and answer success once the edit has returned
// SOAP_OK. Deleting and binding share change_slot for this; creating does it by itself because it
// has to pick a free slot first.
std::string x(const std::string &text) { return soap_xml_escape(text); }

bool is_media2(const soap_document *doc) { return onvif_is_service_request(doc, ONVIF_SERVICE_MEDIA2) == 1; }

/* The configuration number an id names, -1 when it names none. */
int32_t config_index(const std::string &id)
{
	if (!onvif_profile_bound(id))
		return -1;
	int32_t n = onvif_profile_number(id, -1);
	// The range check makes the result usable as an index into the model's tables, so callers need
	// to test only for a negative number.
	return n >= 0 && n < ONVIF_PROFILE_SLOTS ? n : -1;
}

// Sets one value under the key made from slot and what, without committing. The caller commits
// after its last store, so the settings of one request belong to one commit.
void store(int32_t slot, const char *what, const std::string &value)
{
	onvif_setting_set(onvif_profile_key(slot, what).c_str(), value.c_str());
}

/* A slot the first media service lists: its own encoder record streams a
 * picture that is not the TV output; a client's profile that has no
 * encoder yet is listed too, so that a client sees what it created. */
bool listed(const onvif_stream_profile &m, int32_t k)
{
	const onvif_vec &v = m.vec[k];
	// Both sizes have to be above 0: a record of 1920 by 0 fails here and the slot is left to the
	// test below.
	if (v.tvout != 1 && onvif_profile_number(v.width, 0) > 0 && onvif_profile_number(v.height, 0) > 0)
		return true;
	// This applies from ONVIF_FIXED_SLOTS up and only while vec_id is unbound. Once an encoder is
	// bound, the size and TV output test above decides alone.
	return k >= ONVIF_FIXED_SLOTS && !onvif_profile_bound(m.profile[k].vec_id);
}

} // namespace

std::string onvif_media_profile_xml(const onvif_stream_profile &m, int32_t slot, const char *element)
{
	const onvif_profile_slot &p = m.profile[slot];
	// Each part starts empty and is filled only when the profile binds it, so an unbound
	// configuration adds nothing to the joined text at the end.
	std::string vsc, asc, vec, aec, ptz, mc;
	// A bound id is not enough here: a record without a token is left out, as its element would
	// carry no token a client could refer to.
	if (int32_t i = config_index(p.vsc_id); i >= 0 && !m.vsc[i].token.empty())
		vsc = onvif_vsc_xml(m, m.vsc[i], ONVIF_FORM_MEDIA);
	if (int32_t i = config_index(p.vec_id); i >= 0)
		vec = onvif_vec_xml(m, m.vec[i], slot, ONVIF_FORM_MEDIA);
	// Without audio input both audio elements are left out, even when the profile still holds an
	// asc_id or aec_id.
	if (onvif_feature_audio_in() > 0) {
		if (int32_t i = config_index(p.asc_id); i >= 0 && !m.asc[i].token.empty())
			asc = onvif_asc_xml(m, m.asc[i], ONVIF_FORM_MEDIA);
		if (int32_t i = config_index(p.aec_id); i >= 0)
			aec = onvif_aec_xml(m, m.aec[i], ONVIF_FORM_MEDIA);
	}
	// The metadata and PTZ builders get the whole model and no index, so these two ids act as a
	// yes or no and their number is not used.
	if (onvif_profile_bound(p.mc_id))
		mc = onvif_mc_xml(m, ONVIF_FORM_MEDIA);
	if (onvif_profile_bound(p.ptz_id))
		ptz = onvif_profile_ptz_xml(m, ONVIF_FORM_MEDIA);
	// The parts are joined in the order the ONVIF schema gives for a profile: video source, audio
	// source, video encoder, audio encoder, PTZ, metadata. Keep it when adding a part, as strict
	// clients validate the sequence.
	return std::string("<trt:") + element + " token=\"" + x(p.token) + "\" fixed=\"" + x(p.fixed) +
	       "\">" + soap_element("tt:Name", p.name) + vsc + asc + vec + aec + ptz + mc + "</trt:" + element +
	       ">";
}

/* ================================ reading ================================ */

int32_t Onvif_GetProfile(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	auto m = onvif_profile_current();
	// The filter of listed is not applied here, so a slot that Onvif_GetProfiles leaves out can
	// still be read by its token.
	int32_t slot = onvif_profile_find(*m, onvif_request_text(action, "ProfileToken"));
	if (slot < 0)
		return ONVIF_FAULT_NoProfile;
	return soap_answer(call, "<trt:GetProfileResponse>" + onvif_media_profile_xml(*m, slot, "Profile") +
					    "</trt:GetProfileResponse>");
}

/* The answer grows with the profiles: eight full ones with long escaped
 * names are sent whole like any other. */
int32_t Onvif_GetProfiles(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	if (is_media2(call.doc))
		return media2_GetProfiles(call, action);
	auto m = onvif_profile_current();
	std::string text = "<trt:GetProfilesResponse>";
	for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++) {
		const onvif_profile_slot &p = m->profile[k];
		// A slot with an empty token is free, so it is passed over before its encoder record is
		// looked at.
		if (p.token.empty() || !listed(*m, k))
			continue;
		text += onvif_media_profile_xml(*m, k, "Profiles");
	}
	return soap_answer(call, text + "</trt:GetProfilesResponse>");
}

/* ================================ creating and deleting ================================ */

int32_t Onvif_CreateProfile(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	if (is_media2(call.doc))
		return media2_CreateProfile(call, action);
	std::string name = onvif_request_text(action, "Name");
	std::string token = onvif_request_text(action, "oken");
	// Name and token stand in for each other: a request with only the name "Door" gets the token
	// "Door", and one with only a token gets it as its name too. If both are missing, both stay
	// empty and the edit below answers NullProfile.
	if (token.empty())
		token = name;
	if (name.empty())
		name = token;
	// Checked after the two fallbacks and before the edit, so a text that is too long never
	// reaches the model or the settings.
	if (token.size() > ONVIF_TOKEN_MAX || name.size() > ONVIF_TOKEN_MAX)
		return ONVIF_FAULT_SettingsInvalid;
	int32_t slot = -1;
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		// The tests run in a fixed order: a full table is reported before a missing token, and a
		// missing token before a duplicate one. Each returns before the model or a setting is
		// changed.
		if (onvif_profile_use_count(m, ONVIF_FORM_MEDIA) >= ONVIF_PROFILE_SLOTS)
			return ONVIF_FAULT_MaxNVTProfiles;
		if (token.empty())
			return ONVIF_FAULT_NullProfile;
		if (onvif_profile_find(m, token) >= 0)
			return ONVIF_FAULT_ProfileExists;
		// Finds the first live encoder that feeds the TV output. Its slot number is kept out of
		// the search below; with no such encoder tvout stays -1, which equals no slot.
		int32_t tvout = -1;
		for (int32_t i = 0; i < ONVIF_LIVE_STREAMS && tvout < 0; i++)
			if (m.vec[i].tvout == 1)
				tvout = i;
		// Takes the lowest free slot. With slots 0 to 3 in use, slot 4 free and no TV output
		// there, the new profile gets slot 4.
		for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS && slot < 0; k++)
			if (m.profile[k].token.empty() && k != tvout)
				slot = k;
		// Still needed after the count above: the one remaining free slot may be the TV output's,
		// which is not given to a client.
		if (slot < 0)
			return ONVIF_FAULT_MaxNVTProfiles;
		onvif_profile_slot &p = m.profile[slot];
		// Clears what an earlier profile left in the slot, so the new one starts with no
		// configuration bound. The encoding id and encoder record below are reset for the same
		// reason.
		p = {};
		p.token = token;
		p.name = name;
		p.fixed = "false";
		m.encoding_id[slot] = "-1";
		m.vec[slot] = {};
		store(slot, "token", token);
		store(slot, "name", name);
		onvif_setting_commit();
		CAMD_LOG(CLOG_WARN, "SetProfileInfo index=%d\n", slot);
		return SOAP_OK;
	});
	if (result != SOAP_OK)
		return result;
	return soap_answer(call, "<trt:CreateProfileResponse><trt:Profile token=\"" + x(token) + "\">" +
					    soap_element("tt:Name", name) + "</trt:Profile></trt:CreateProfileResponse>");
}

namespace {

/* Changes the slot the request's ProfileToken names (fault NoProfile for
 * none), storing and committing what change stores, and answers the
 * action's empty response. Without an action element: MustUnderstand. */
int32_t change_slot(soap_call &call, const char *action_name,
		    const std::function<int32_t(onvif_stream_profile &, int32_t, const soap_node &)> &change)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string token = onvif_request_text(action, "ProfileToken");
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		int32_t slot = onvif_profile_find(m, token);
		if (slot < 0)
			return ONVIF_FAULT_NoProfile;
		// A change has to return its fault before it stores anything: the commit below is skipped
		// on a fault, but a value already set is not taken back here.
		int32_t r = change(m, slot, action);
		if (r == SOAP_OK)
			onvif_setting_commit();
		return r;
	});
	if (result != SOAP_OK)
		return result;
	return soap_answer(call, std::string("<trt:") + action_name + "Response></trt:" + action_name + "Response>");
}

/* The live encoder a configuration token names: an encoder's own token,
 * else "vec<n>" (a number past the live encoders names the first); -1 for
 * none. */
int32_t encoder_of(const onvif_stream_profile &m, const std::string &config)
{
	for (int32_t i = 0; i < ONVIF_LIVE_STREAMS; i++)
		if (!config.empty() && m.vec[i].token == config)
			return i;
	// The text "vec" may stand anywhere in the token, so "main_vec2" is read from its "vec2" part.
	size_t at = config.find("vec");
	if (at == std::string::npos)
		return -1;
	int n = 0;
	// A missing, negative or too large number falls back to encoder 0: "vec", "vec-1" and "vec99"
	// end up there, and "vec1" gives 1.
	if (sscanf(config.c_str() + at, "vec%d", &n) != 1 || n < 0 || n >= ONVIF_LIVE_STREAMS)
		n = 0;
	// The fallback must still name an encoder that exists; a record without a token counts as
	// none.
	return m.vec[n].token.empty() ? -1 : n;
}

} // namespace

int32_t Onvif_DeleteProfile(soap_call &call)
{
	// Only the branch for the second media service asks for the refusal here, because change_slot
	// makes that check itself.
	if (is_media2(call.doc)) {
		if (int32_t fault = onvif_media_refusal(call, false))
			return fault;
		return media2_DeleteProfile(call, call.action);
	}
	return change_slot(call, "DeleteProfile",
			   [](onvif_stream_profile &m, int32_t slot, const soap_node &) -> int32_t {
				   if (m.profile[slot].fixed == "true")
					   return ONVIF_FAULT_DeletionOfFixedProfile;
				   m.profile[slot] = {};
				   // The reset above emptied the flag, so it is set again from the slot's
				   // position: "true" below ONVIF_FIXED_SLOTS, "false" from there on.
				   m.profile[slot].fixed = slot < ONVIF_FIXED_SLOTS ? "true" : "false";
				   m.encoding_id[slot] = "-1";
				   store(slot, "token", "");
				   store(slot, "name", "");
				   store(slot, "vsc.id", "");
				   store(slot, "vec.encode.id", "-1");
				   for (const char *what : {"vec.quality", "vec.bps", "asc.id", "aec.id", "mc.id", "ptz.id"})
					   store(slot, what, "");
				   return SOAP_OK;
			   });
}

/* ================================ binding ================================ */

int32_t Onvif_AddVideoSourceConfiguration(soap_call &call)
{
	return change_slot(call, "AddVideoSourceConfiguration",
			   [](onvif_stream_profile &m, int32_t slot, const soap_node &action) -> int32_t {
				   /* There is one video source configuration, whatever
				    * number the client's token carries. */
				   std::string config = onvif_request_text(action, "ConfigurationToken");
				   // A token passes when it equals the token of entry 0 or merely contains "vsc";
				   // "vsc3" therefore binds source 0 as well.
				   if (config != m.vsc[0].token && config.find("vsc") == std::string::npos)
					   return ONVIF_FAULT_NoVideoSourceConfig;
				   m.profile[slot].vsc_id = "0";
				   // The slot gets its own copy of entry 0, and the same token and name go to its
				   // settings, so model and settings agree.
				   m.vsc[slot] = m.vsc[0];
				   store(slot, "vsc.id", "0");
				   store(slot, "vsc.token", m.vsc[0].token);
				   store(slot, "vsc.name", m.vsc[0].name);
				   return SOAP_OK;
			   });
}

/* The per-encoder keys of slots 0-3 describe those slots' own live
 * encoders, so a fixed slot bound to another encoder keeps them. */
int32_t Onvif_AddVideoEncoderConfiguration(soap_call &call)
{
	return change_slot(call, "AddVideoEncoderConfiguration",
			   [](onvif_stream_profile &m, int32_t slot, const soap_node &action) -> int32_t {
				   int32_t n = encoder_of(m, onvif_request_text(action, "ConfigurationToken"));
				   if (n < 0)
					   return ONVIF_FAULT_NoConfig;
				   const onvif_vec source = m.vec[n];
				   m.vec[slot] = source;
				   // The encoder number is kept twice, in encoding_id and in vec_id, and both must
				   // change together. The stored vec.encode.id is the same number.
				   m.encoding_id[slot] = m.profile[slot].vec_id = std::to_string(n);
				   CAMD_LOG(CLOG_INFO, "index_token:%d,  find_encoder_number:%d\n", slot, n);
				   store(slot, "vec.encode.id", std::to_string(n));
				   // With four fixed slots, slot 5 bound to encoder 1 stores these four keys and
				   // so does slot 2 bound to encoder 2, while slot 1 bound to encoder 0 stores
				   // only vec.encode.id.
				   if (slot >= ONVIF_FIXED_SLOTS || slot == n) {
					   store(slot, "vec.token", source.token);
					   store(slot, "vec.name", source.name);
					   store(slot, "vec.quality", source.quality);
					   store(slot, "vec.bps", source.bitrate_limit);
				   }
				   return SOAP_OK;
			   });
}

/* Removing the source of a profile that is not there leaves what the
 * client wants: success. */
int32_t Onvif_RemoveVideoSourceConfiguration(soap_call &call)
{
	int32_t result = change_slot(call, "RemoveVideoSourceConfiguration",
				     [](onvif_stream_profile &m, int32_t slot, const soap_node &) -> int32_t {
					     m.profile[slot].vsc_id.clear();
					     for (const char *what : {"vsc.id", "vsc.token", "vsc.name"})
						     store(slot, what, "");
					     return SOAP_OK;
				     });
	// On NoProfile change_slot has not answered yet, so the response below is the only one sent.
	// Other faults are passed on.
	if (result != ONVIF_FAULT_NoProfile)
		return result;
	return soap_answer(call, "<trt:RemoveVideoSourceConfigurationResponse></trt:RemoveVideoSourceConfigurationResponse>");
}

int32_t Onvif_RemoveVideoEncoderConfiguration(soap_call &call)
{
	return change_slot(call, "RemoveVideoEncoderConfiguration",
			   [](onvif_stream_profile &m, int32_t slot, const soap_node &) -> int32_t {
				   m.profile[slot].vec_id.clear();
				   m.encoding_id[slot] = "-1";
				   store(slot, "vec.encode.id", "");
				   // The same split as in adding: a fixed slot's keys describe its own live
				   // encoder and must outlive the unbinding, while a client slot's keys are
				   // emptied.
				   if (slot >= ONVIF_FIXED_SLOTS)
					   for (const char *what : {"vec.token", "vec.name", "vec.quality", "vec.bps"})
						   store(slot, what, "");
				   return SOAP_OK;
			   });
}
