/*
 * onvif_media2.cpp - the second media service's profiles and listings.
 *
 * Sections: request checks; kinds; creating and deleting; binding;
 * listings; rows.
 */
#include "onvif/onvif_media2.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "component/video_setting_store.h"
#include "onvif/onvif_config_xml.h"
#include "onvif/onvif_service.h"
#include "onvif/onvif_video_source.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"

namespace {

// Texts from the store or a client pass through here on their way into hand-built XML, so that a
// "&" or "<" in a name cannot break the reply.
std::string x(const std::string &text) { return soap_xml_escape(text); }

// The tag is pasted as it stands and must be a plain element name. The text is escaped, so nested
// markup cannot be passed through it.
std::string tt(const char *tag, const std::string &text)
{
	return std::string("<tt:") + tag + ">" + x(text) + "</tt:" + tag + ">";
}

/* Announces the change of profile token and answers the action's empty
 * response. */
int32_t profile_changed(soap_call &call, const std::string &token, const char *name)
{
	// 18 is the profile-changed trigger type. Callers come here only after their edit succeeded,
	// so a refused request announces nothing.
	media2_trigger(18, token + " 0");
	return soap_answer(call, std::string("<tr2:") + name + "Response></tr2:" + name + "Response>");
}

// The range check is part of the parse, so text that is no number and a number out of range fail
// alike.
bool number_in(const std::string &text, int64_t low, int64_t high)
{
	int64_t n = 0;
	return common_parse_int(text.c_str(), low, high, &n) == 0;
}

} // namespace

/* ================================ request checks ================================ */

int32_t media2_config_type_mask(std::string_view type)
{
	// Types match exactly, including case. "All" sets more bits than there are kinds and equals no
	// single one. The -1 for an unknown type has every bit set, so a bit test alone cannot tell it
	// from "All".
	static const struct {
		const char *text;
		int32_t mask;
	} k_types[] = {{"All", 0xFFFF},	  {"VideoSource", 0x001},  {"VideoEncoder", 0x002}, {"AudioSource", 0x004},
		       {"AudioEncoder", 0x008}, {"AudioOutput", 0x010}, {"AudioDecoder", 0x020}, {"Metadata", 0x040},
		       {"Analytics", 0x080},	  {"PTZ", 0x100}};
	for (const auto &t : k_types)
		if (type == t.text)
			return t.mask;
	return -1;
}

// Collects the Type and Token of the request's configuration children. The list is emptied first;
// after a fault it may still hold the entries read so far, so callers drop it.
int32_t media2_read_entries(const soap_node &action, std::vector<media2_config_entry> *entries)
{
	entries->clear();
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		// The name only has to contain "Configuration", which lets differently named children
		// through while ProfileToken and Name are skipped.
		if (c.local_name().find("Configuration") == std::string_view::npos)
			continue;
		// Tested before the append, so exactly MEDIA2_MAX_ENTRIES entries are accepted and the
		// next one refuses the request.
		if (entries->size() >= MEDIA2_MAX_ENTRIES)
			return ONVIF_FAULT_ConfigModify;
		media2_config_entry e{onvif_request_text(c, "Type"), onvif_request_text(c, "Token")};
		if (e.type.size() > MEDIA2_TYPE_MAX || e.token.size() > ONVIF_TOKEN_MAX)
			return ONVIF_FAULT_ConfigModify;
		entries->push_back(std::move(e));
	}
	return SOAP_OK;
}

bool media2_multicast_group_ok(const std::string &ipv4)
{
	// Empty means that no address was given and passes, as with the port and TTL checks.
	if (ipv4.empty())
		return true;
	in_addr a{};
	if (inet_pton(AF_INET, ipv4.c_str(), &a) != 1)
		return false;
	return (ntohl(a.s_addr) >> 28) == 0xE;
}

// Port 0 is refused; leaving the port out is how a client gives none.
bool media2_multicast_port_ok(const std::string &port) { return port.empty() || number_in(port, 1, 65535); }

bool media2_multicast_ttl_ok(const std::string &ttl) { return ttl.empty() || number_in(ttl, 1, 255); }

// Compares with the stored tokens as they are, so an empty token finds the first free slot, whose
// token is empty too.
int32_t media2_slot_of(const onvif_stream_profile &m, const std::string &token)
{
	for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++)
		if (m.profile[k].token == token)
			return k;
	return -1;
}

// Only the first matching child is returned, and an empty node when there is none, which
// media2_token_of accepts.
soap_node media2_config_child(const soap_node &action)
{
	for (soap_node c = action.first_child(); c; c = c.next_sibling())
		if (c.local_name().find("Configuration") != std::string_view::npos)
			return c;
	return soap_node();
}

// A missing node and a missing attribute both give the empty text, so callers need a single test.
std::string media2_token_of(const soap_node &config)
{
	const char *t = config ? config.attribute("token") : nullptr;
	return t ? t : "";
}

// The length passed on counts the characters without the closing zero.
void media2_trigger(int32_t type, const std::string &text)
{
	TriggerH(type, 0, 3, 0, 0, 0, text.c_str(), static_cast<int32_t>(text.size()), 0, 1);
}

/* ================================ kinds ================================ */

namespace {

/* The configuration kinds a profile binds: mask bit, slot field, key and
 * the text of the configuration-changed event. */
struct config_kind {
	int32_t bit;
	// A pointer to the slot's member, which lets bind and Onvif_RemoveConfiguration handle all
	// kinds with one piece of code.
	std::string onvif_profile_slot::*id;
	const char *key;
	const char *changed;
	// Gives the row that holds the token in this kind's table, or a negative number.
	int32_t (*find)(const onvif_stream_profile &m, const std::string &token);
	// Returns a reference into the model, so it must be used or copied while the model is still
	// held.
	const std::string &(*token_at)(const onvif_stream_profile &m, int32_t i);
};

// The tables hold different element types, so each kind gets its own pair of lambdas. They must
// capture nothing, or they would not convert to the plain function pointers of config_kind.
#define MEDIA2_KIND(bit, field, key, changed, table)                                                                   \
	{                                                                                                              \
		bit, &onvif_profile_slot::field, key, changed,                                                         \
			[](const onvif_stream_profile &m, const std::string &t) { return media2_find_token(m.table, t); }, \
			[](const onvif_stream_profile &m, int32_t i) -> const std::string & { return m.table[i].token; } \
	}

// The order counts: plan_entry walks it and lets later kinds fall back on earlier ones, so
// VideoSource has to stay first. The event texts begin with a blank because they are appended to a
// token, as in "vsc0 VideoSource". AudioOutput, AudioDecoder and Analytics have masks but no row
// here, so they are neither bound nor removed.
const config_kind k_kinds[] = {
	MEDIA2_KIND(0x001, vsc_id, "vsc.id", " VideoSource", vsc),
	MEDIA2_KIND(0x002, vec_id, "vec.encode.id", " VideoEncoder", vec),
	MEDIA2_KIND(0x004, asc_id, "asc.id", " AudioSource", asc),
	MEDIA2_KIND(0x008, aec_id, "aec.id", " AudioEncoder", aec),
	MEDIA2_KIND(0x040, mc_id, "mc.id", " Metadata", mc),
	MEDIA2_KIND(0x100, ptz_id, "ptz.id", " PTZ", ptzc),
};

// These two kinds need extra work when bound. The values must stay equal to the masks in
// media2_config_type_mask and k_kinds.
constexpr int32_t k_video_encoder = 0x002;
constexpr int32_t k_ptz = 0x100;

// Writes without committing; callers commit once after their last write.
void store(int32_t slot, const char *what, const std::string &value)
{
	onvif_setting_set(onvif_profile_key(slot, what).c_str(), value.c_str());
}

/* Binds configuration i of kind k to slot, in the model and the store. */
void bind(onvif_stream_profile &m, int32_t slot, const config_kind &k, int32_t i)
{
	// The model and the store both hold the row number as decimal text. Call this only inside
	// onvif_profile_edit, with i a valid row of the kind, and commit afterwards.
	const std::string n = std::to_string(i);
	m.profile[slot].*k.id = n;
	store(slot, k.key, n);
	if (k.bit == k_video_encoder) {
		// encoding_id repeats the encoder's number outside the slot, and the encoder listing reads
		// it from there, so both have to change together.
		m.encoding_id[slot] = n;
		/* A client's slot carries a copy of its encoder for the first
		 * media service's answers; slots 0-3 are the encoders. */
		if (slot >= ONVIF_FIXED_SLOTS)
			m.vec[slot] = m.vec[i];
	}
	// The PTZ row is copied to the slot's own position as well, whichever slot it is.
	if (k.bit == k_ptz)
		m.ptzc[slot] = m.ptzc[i];
}

/* The live encoder a video encoder token names: "vec<n>" for a live
 * stream, else the first. */
int32_t encoder_number(const std::string &token)
{
	// "vec2" gives 2. A token without the "vec" prefix, a negative number or one past the live
	// streams gives 0, so the result can always index a live encoder.
	int n = 0;
	if (sscanf(token.c_str(), "vec%d", &n) != 1 || n < 0 || n >= ONVIF_LIVE_STREAMS)
		n = 0;
	return n;
}

// -1 when no live stream feeds the TV output; it equals no slot number, so media2_CreateProfile
// then leaves no slot out.
int32_t tvout_index(const onvif_stream_profile &m)
{
	for (int32_t i = 0; i < ONVIF_LIVE_STREAMS; i++)
		if (m.vec[i].tvout == 1) {
			CAMD_LOG(CLOG_WARN, "find tvout_index=%d\n", i);
			return i;
		}
	return -1;
}

} // namespace

/* ================================ creating and deleting ================================ */

/* Entries of other kinds, of "All" or with tokens that name nothing are
 * passed over: the profile is made all the same. */
int32_t media2_CreateProfile(soap_call &call, const soap_node &action)
{
	std::string name = onvif_request_text(action, "Name");
	std::vector<media2_config_entry> entries;
	if (int32_t r = media2_read_entries(action, &entries); r != SOAP_OK)
		return r;
	CAMD_LOG(CLOG_DEBUG, "ProfileToken:%s\n", name.c_str());
	for (const media2_config_entry &e : entries)
		CAMD_LOG(CLOG_DEBUG, "Configuration Type:%s\nConfiguration Token:%s\n", e.type.c_str(), e.token.c_str());
	// The lengths are checked before the edit starts, so an oversized request never reaches the
	// model.
	if (name.size() > ONVIF_TOKEN_MAX)
		return ONVIF_FAULT_ConfigModify;
	std::string token;
	// The edit's result decides what follows: on a fault neither the event nor the token is sent.
	// token is filled inside the edit and used after it.
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		if (onvif_profile_find(m, name) >= 0)
			return ONVIF_FAULT_ConfigurationConflict;
		if (onvif_profile_use_count(m, ONVIF_FORM_MEDIA2) > ONVIF_PROFILE_SLOTS - 1)
			return ONVIF_FAULT_MaxNVTProfiles;
		// Tested after the conflict and the limit, so a full table is reported before a missing
		// name.
		if (name.empty())
			return ONVIF_FAULT_NullProfile;
		// The slot with the TV output's number is never given to a client, even when its token is
		// empty.
		int32_t tvout = tvout_index(m);
		CAMD_LOG(CLOG_WARN, "tvout_index=%d\n", tvout);
		int32_t slot = -1;
		// Stops at the first free slot, since the loop also ends once slot is set.
		for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS && slot < 0; k++) {
			CAMD_LOG(CLOG_DEBUG, "l_stream_profile->Profile[index=%d].token=%s\n", k,
				 m.profile[k].token.c_str());
			if (m.profile[k].token.empty() && k != tvout)
				slot = k;
		}
		// Can still happen after the count above passed, when the only slot left is the one of the
		// TV output.
		if (slot < 0)
			return ONVIF_FAULT_MaxNVTProfiles;
		onvif_profile_slot &p = m.profile[slot];
		// Clears what an earlier profile left behind. It also empties the slot's token, so the
		// search for a free token below does not meet this slot itself.
		p = {};
		/* The slot's own name, unless a media client already gave that
		 * token to another slot: then the first "profileN" free. */
		token = "profile" + std::to_string(slot);
		// For slot 5 "profile5" is tried first; if taken, "profile0", "profile1" and so on. There
		// are finitely many slots, so a free token always turns up.
		for (int32_t n = 0; onvif_profile_find(m, token) >= 0; n++)
			token = "profile" + std::to_string(n);
		p.token = token;
		p.name = name;
		p.fixed = "false";
		// "-1" means no encoder; bind replaces it when the request names one.
		m.encoding_id[slot] = "-1";
		// The rows below ONVIF_FIXED_SLOTS are the encoders themselves and must not be wiped with
		// a profile.
		if (slot >= ONVIF_FIXED_SLOTS)
			m.vec[slot] = {};
		// The name and token are committed before any binding; the second commit below covers the
		// bindings.
		store(slot, "token", token);
		store(slot, "name", name);
		onvif_setting_commit();
		CAMD_LOG(CLOG_WARN, "SetProfileInfo index=%d\n", slot);
		for (const media2_config_entry &e : entries) {
			// The mask must equal one kind's bit, not merely contain it, which is why "All" binds
			// nothing here. If a kind is named twice, the later entry wins.
			int32_t mask = media2_config_type_mask(e.type);
			for (const config_kind &k : k_kinds)
				if (mask == k.bit)
					if (int32_t i = k.find(m, e.token); i >= 0)
						bind(m, slot, k, i);
		}
		onvif_setting_commit();
		return SOAP_OK;
	});
	if (result != SOAP_OK)
		return result;
	// Sent after the edit has returned, with the token that was really given, which may differ
	// from the slot's own name.
	media2_trigger(18, token + " 0");
	return soap_answer(call, "<tr2:CreateProfileResponse>" + soap_element("tr2:Token", token) +
					    "</tr2:CreateProfileResponse>");
}

int32_t media2_DeleteProfile(soap_call &call, const soap_node &action)
{
	std::string token = onvif_request_text(action, "Token");
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		int32_t slot = onvif_profile_find(m, token);
		if (slot < 0)
			return ONVIF_FAULT_NoProfile;
		// Only the exact text "true" protects a profile; those made by media2_CreateProfile carry
		// "false".
		if (m.profile[slot].fixed == "true")
			return ONVIF_FAULT_DeletionOfFixedProfile;
		// The slot is emptied in place and the others do not move up, so the numbers in stored
		// keys stay valid.
		m.profile[slot] = {};
		m.profile[slot].fixed = "false";
		m.encoding_id[slot] = "-1";
		if (slot >= ONVIF_FIXED_SLOTS)
			m.vec[slot] = {};
		// The list goes beyond the kinds in k_kinds, to quality, bit rate, audio output and
		// decoder, so that a later profile in this slot inherits none of them.
		for (const char *what : {"token", "name", "vsc.id", "vec.encode.id", "vec.quality", "vec.bps", "asc.id",
					 "aec.id", "adc.id", "aoc.id", "mc.id", "ptz.id"})
			store(slot, what, "");
		onvif_setting_commit();
		return SOAP_OK;
	});
	// token is the request's own copy, so it still holds the name after the slot was cleared.
	return result != SOAP_OK ? result : profile_changed(call, token, "DeleteProfile");
}

/* ================================ binding ================================ */

namespace {

// kind points into the static k_kinds table and stays valid. index is a row of that kind's table,
// or a live encoder number for the video encoder.
struct binding {
	const config_kind *kind;
	int32_t index;
};

/* What one entry binds, kind after kind: a token that names nothing of a
 * kind falls back on the configuration an earlier kind of the entry found
 * (the video encoder takes the number its token carries). */
int32_t plan_entry(const onvif_stream_profile &m, const media2_config_entry &e, std::vector<binding> *plan)
{
	int32_t mask = media2_config_type_mask(e.type);
	// The row found last, handed on to later kinds. With type "All" and a token naming video
	// source row 0, the encoder takes number 0 from encoder_number and the remaining kinds fall
	// back on row 0.
	int32_t found = -1;
	for (const config_kind &k : k_kinds) {
		if (!(mask & k.bit))
			continue;
		if (k.bit == 0x001)
			printf("[%s] VidesoSource add token:%s\n", "Onvif_AddConfiguration", e.token.c_str());
		int32_t i = k.find(m, e.token);
		// A video source that is not found always refuses the entry; another kind is refused only
		// when no earlier one found a row. "All" with a token that names only an encoder therefore
		// fails at the first kind.
		if (i < 0 && (k.bit == 0x001 || found < 0))
			return ONVIF_FAULT_NoConfig;
		if (i < 0)
			i = found;
		// Saved before the encoder's number replaces i, so later kinds inherit the table row and
		// not the stream number.
		found = i;
		// An encoder is bound by the number in its token, which always names a live stream,
		// whichever row held the token.
		if (k.bit == k_video_encoder)
			i = encoder_number(e.token);
		plan->push_back({&k, i});
	}
	return SOAP_OK;
}

} // namespace

/* Every entry is checked before anything is bound, so a refused request
 * leaves the profile and the store as they were. */
int32_t Onvif_AddConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string profile = onvif_request_text(action, "ProfileToken");
	std::vector<media2_config_entry> entries;
	if (int32_t r = media2_read_entries(action, &entries); r != SOAP_OK)
		return r;
	CAMD_LOG(CLOG_DEBUG, "ProfileToken:%s\n", profile.c_str());
	// The texts are gathered inside the edit, where the model can be read, and sent after it.
	std::vector<std::string> changed;
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		int32_t slot = onvif_profile_find(m, profile);
		if (slot < 0)
			return ONVIF_FAULT_NoProfile;
		CAMD_LOG(CLOG_DEBUG, "profile:%s(%d)\n", profile.c_str(), slot);
		// The first pass only plans, and a fault from plan_entry returns before the first bind.
		// Merging the two loops would leave a refused request half applied.
		std::vector<binding> plan;
		for (const media2_config_entry &e : entries)
			if (int32_t r = plan_entry(m, e, &plan); r != SOAP_OK)
				return r;
		for (const binding &b : plan) {
			if (b.kind->bit == k_video_encoder)
				CAMD_LOG(CLOG_INFO, "profile_token_idx:%d, find_encoder_number:%d\n", slot, b.index);
			bind(m, slot, *b.kind, b.index);
			// token_at gives a reference into the model, but the concatenation makes a new string
			// that outlives the edit.
			changed.push_back(b.kind->token_at(m, b.index) + b.kind->changed);
		}
		onvif_setting_commit();
		return SOAP_OK;
	});
	if (result != SOAP_OK)
		return result;
	// Each binding gets its own configuration event of type 19; a single profile event follows
	// from profile_changed.
	for (const std::string &text : changed)
		media2_trigger(19, text);
	return profile_changed(call, profile, "AddConfiguration");
}

/* Every entry's Type is removed (not only the last one's). */
int32_t Onvif_RemoveConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string profile = onvif_request_text(action, "ProfileToken");
	std::vector<media2_config_entry> entries;
	if (int32_t r = media2_read_entries(action, &entries); r != SOAP_OK)
		return r;
	// All entries are merged into one mask before the edit. Their tokens are only logged: removal
	// goes by kind, whatever configuration is bound.
	int32_t mask = 0;
	for (const media2_config_entry &e : entries) {
		CAMD_LOG(CLOG_DEBUG, "Configuration Type:%s\nConfiguration Token:%s\n", e.type.c_str(), e.token.c_str());
		// An entry without a Type adds nothing. If no entry has one, the mask stays 0 and the
		// request succeeds without removing anything.
		if (e.type.empty())
			continue;
		int32_t m = media2_config_type_mask(e.type);
		// One unknown type spoils the whole request: -1 is kept, and later valid types cannot
		// replace it.
		if (m == -1)
			mask = -1;
		else if (mask != -1)
			mask |= m;
	}
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		int32_t slot = onvif_profile_find(m, profile);
		if (slot < 0)
			return ONVIF_FAULT_NoProfile;
		// Checked after the profile, so an unknown profile is reported first, and before the loop,
		// since -1 would match every kind.
		if (mask == -1)
			return ONVIF_FAULT_NoConfig;
		for (const config_kind &k : k_kinds) {
			if (!(mask & k.bit))
				continue;
			(m.profile[slot].*k.id).clear();
			store(slot, k.key, "");
			// Kept in step with the slot's encoder id, just as bind sets both.
			if (k.bit == k_video_encoder)
				m.encoding_id[slot] = "-1";
		}
		onvif_setting_commit();
		return SOAP_OK;
	});
	return result != SOAP_OK ? result : profile_changed(call, profile, "RemoveConfiguration");
}

/* ================================ listings ================================ */

namespace {

// Turns a slot's stored id into a table row. Unbound ids, text that is no number and numbers
// outside the slots all give -1, so a result of 0 or more can be used as an index directly.
int32_t config_index(const std::string &id)
{
	if (!onvif_profile_bound(id))
		return -1;
	int32_t n = onvif_profile_number(id, -1);
	return n >= 0 && n < ONVIF_PROFILE_SLOTS ? n : -1;
}

std::string profile_xml(const onvif_stream_profile &m, int32_t slot, int32_t wanted)
{
	const onvif_profile_slot &p = m.profile[slot];
	std::string configs;
	// True when the caller asked for the kind and the slot's id is a usable row; the lines below
	// index their tables only after it held.
	auto want = [&](int32_t bit, const std::string &id) { return (wanted & bit) && config_index(id) >= 0; };
	// Video and audio sources must also have a token; an emptied row is left out. Audio and PTZ
	// parts further depend on the camera's features.
	if (want(0x001, p.vsc_id) && !m.vsc[config_index(p.vsc_id)].token.empty())
		configs += onvif_vsc_xml(m, m.vsc[config_index(p.vsc_id)], ONVIF_FORM_MEDIA2);
	if (want(0x004, p.asc_id) && onvif_feature_audio_in() > 0 && !m.asc[config_index(p.asc_id)].token.empty())
		configs += onvif_asc_xml(m, m.asc[config_index(p.asc_id)], ONVIF_FORM_MEDIA2);
	// The encoder is written after the audio source, which differs from the order of k_kinds: the
	// parts follow the element order of ONVIF's ConfigurationSet.
	if (want(0x002, p.vec_id))
		configs += onvif_vec_xml(m, m.vec[config_index(p.vec_id)], slot, ONVIF_FORM_MEDIA2);
	if (want(0x008, p.aec_id) && onvif_feature_audio_in() > 0)
		configs += onvif_aec_xml(m, m.aec[config_index(p.aec_id)], ONVIF_FORM_MEDIA2);
	if (want(0x100, p.ptz_id) && onvif_feature_ptz() > 0)
		configs += onvif_profile_ptz_xml(m, ONVIF_FORM_MEDIA2);
	if (want(0x040, p.mc_id))
		configs += onvif_mc_xml(m, ONVIF_FORM_MEDIA2);
	return onvif_media2_profile_xml("Profiles", p, configs);
}

/* The GOP length a client sees: a PAL camera counts 30-frame lengths in
 * 25 frames. */
int32_t shown_gov_length(const onvif_vec &v)
{
	int32_t g = onvif_profile_number(v.gov_length, 0);
	// Only H264 lengths are converted; for other encodings the stored number is answered as it is.
	if (v.encoding.find("H264") == std::string::npos)
		return g;
	video_setting setting{};
	// If the settings cannot be read, the camera counts as not PAL and the length stays unchanged.
	const bool pal = avsetting_get_video_setting(&setting) == 0 && setting.sensors[0].tv_system == 1;
	// 60 is shown as 60 / 30 * 25 = 50, while 45 is no multiple of 30 and stays 45. Dividing first
	// loses nothing, since the remainder is 0.
	if (pal && g % 30 == 0)
		g = g / 30 * 25;
	return g;
}

std::string vec_listing_xml(const onvif_stream_profile &m, int32_t i)
{
	const onvif_vec &v = m.vec[i];
	// For JPEG the Profile attribute is left out and only this blank remains before the closing
	// bracket, which XML allows.
	std::string profile_attr = " ";
	if (v.encoding.find("JPEG") == std::string::npos)
		profile_attr = " Profile=\"" + x(v.h264_profile) + "\"";
	// Uses are counted for the encoder number this row carries, which need not be the row's own
	// position.
	const int32_t uses = onvif_vec_use_count(m, onvif_profile_number(m.encoding_id[i], -1));
	return "<tr2:Configurations token=\"" + x(v.token) + "\" GovLength=\"" + std::to_string(shown_gov_length(v)) +
	       "\"" + profile_attr + ">" + tt("Name", v.name) + "<tt:UseCount>" + std::to_string(uses) +
	       "</tt:UseCount>" + tt("Encoding", v.encoding) + "<tt:Resolution>" + tt("Width", v.width) +
	       tt("Height", v.height) + "</tt:Resolution><tt:RateControl>" + tt("FrameRateLimit", v.frame_rate_limit) +
	       tt("BitrateLimit", v.bitrate_limit) + "</tt:RateControl><tt:Multicast><tt:Address>" +
	       tt("Type", v.multicast.type) + tt("IPv4Address", v.multicast.ipv4) + "</tt:Address>" +
	       tt("Port", v.multicast.port) + tt("TTL", v.multicast.ttl) + tt("AutoStart", v.multicast.auto_start) +
	       "</tt:Multicast>" + tt("Quality", v.quality) + "</tr2:Configurations>";
}

const char k_topic_dialect[] = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
const char k_content_dialect[] = "http://www.onvif.org/ver10/tev/messageContentFilter/ItemFilter";

} // namespace

/* A long list is sent whole rather than cut to the reply buffer. */
int32_t media2_GetProfiles(soap_call &call, const soap_node &action)
{
	std::string token = onvif_request_text(action, "Token");
	// Without a Type in the request wanted stays 0, and the profiles are listed without their
	// configurations.
	int32_t wanted = 0, types = 0;
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		if (c.local_name().find("Type") == std::string_view::npos)
			continue;
		std::string type = c.text();
		// Unknown types count towards the limit too, though they select nothing below.
		if (++types > MEDIA2_MAX_ENTRIES || type.size() > MEDIA2_TYPE_MAX)
			return ONVIF_FAULT_ConfigModify;
		CAMD_LOG(CLOG_DEBUG, "Type:%s\n", type.c_str());
		// An unknown type is passed over; adding its -1 would select every kind.
		if (int32_t mask = media2_config_type_mask(type); mask != -1)
			wanted |= mask;
	}
	CAMD_LOG(CLOG_DEBUG, "Token:%s\n", token.c_str());
	auto m = onvif_profile_current();
	int32_t only = -1;
	// The search runs only for a token that was given, and only then can it raise the fault;
	// without one, only stays -1 and all slots are listed.
	if (!token.empty() && (only = onvif_profile_find(*m, token)) < 0)
		return ONVIF_FAULT_NoProfile;
	std::string list;
	for (int32_t i = 0; i < ONVIF_PROFILE_SLOTS; i++) {
		const onvif_profile_slot &p = m->profile[i];
		// A slot lacking a name or a token is free and is not shown.
		if ((only >= 0 && i != only) || p.name.empty() || p.token.empty())
			continue;
		printf("[%s] l_index=%d tvout=%d vec_id=%s\n", "media2_GetProfiles", i, m->vec[i].tvout, p.vec_id.c_str());
		// Leaves out the TV output's slot and bound profiles that onvif_media2_skips names. Asking
		// for such a profile by token gives an empty list, not a fault.
		if (m->vec[i].tvout == 1 || (onvif_profile_bound(p.vec_id) && onvif_media2_skips(*m, i)))
			continue;
		list += profile_xml(*m, i, wanted);
	}
	return soap_answer(call, "<tr2:GetProfilesResponse>" + list + "</tr2:GetProfilesResponse>");
}

int32_t media2_GetVideoSourceConfigurations(soap_call &call, const soap_node &action)
{
	std::string config = onvif_request_text(action, "ConfigurationToken");
	std::string profile = onvif_request_text(action, "ProfileToken");
	CAMD_LOG(CLOG_DEBUG, "ProfileToken:%s\nConfiguration Token:%s\n", profile.c_str(), config.c_str());
	auto m = onvif_profile_current();
	// Both tokens are only checked for existence, and an unknown profile gives the same fault as
	// an unknown configuration.
	if ((!config.empty() && media2_find_token(m->vsc, config) < 0) ||
	    (!profile.empty() && onvif_profile_find(*m, profile) < 0))
		return ONVIF_FAULT_NoConfig;
	// There is a single video source, so row 0 is the answer whichever valid tokens were sent.
	const onvif_vsc &v = m->vsc[0];
	return soap_answer(call, "<tr2:GetVideoSourceConfigurationsResponse><tr2:Configurations token=\"" + x(v.token) + "\">" +
			tt("Name", v.name) + "<tt:UseCount>" +
			std::to_string(onvif_config_use_count(*m, &onvif_profile_slot::vsc_id, ONVIF_FORM_MEDIA2)) +
			"</tt:UseCount>" + tt("SourceToken", v.source_token) + "<tt:Bounds height=\"" +
			x(v.bounds_height) + "\" width=\"" + x(v.bounds_width) + "\" y=\"" + x(v.bounds_y) + "\" x=\"" +
			x(v.bounds_x) +
			"\"></tt:Bounds></tr2:Configurations></tr2:GetVideoSourceConfigurationsResponse>");
}

/* Lists the live encoders (0-3), each once. */
int32_t media2_GetVideoEncoderConfigurations(soap_call &call, const soap_node &action)
{
	std::string config = onvif_request_text(action, "ConfigurationToken");
	std::string profile = onvif_request_text(action, "ProfileToken");
	CAMD_LOG(CLOG_DEBUG, "ProfileToken:%s\nConfiguration Token:%s\n", profile.c_str(), config.c_str());
	auto m = onvif_profile_current();
	// -1 lists all live encoders; 0 or more lists only that one.
	int32_t filter = -1;
	if (!profile.empty()) {
		int32_t e = onvif_profile_find(*m, profile);
		if (e < 0)
			return ONVIF_FAULT_NoProfile;
		filter = onvif_profile_number(m->encoding_id[e], -1);
		// 999 is treated as no particular encoder, so the listing is not narrowed; a profile
		// without an encoder gives -1 and has the same effect.
		if (filter == 999)
			filter = -1;
	}
	CAMD_LOG(CLOG_DEBUG, "encord_index=%d\n", filter);
	// A configuration token overrides what the profile selected, so with both given the
	// configuration decides.
	if (!config.empty()) {
		int32_t f = media2_find_token(m->vec, config);
		if (f < 0)
			return ONVIF_FAULT_NoConfig;
		// The row found may be a client slot's copy: row 6 carrying encoder number 2 lists stream
		// 2. Without a usable number the row itself is the filter.
		filter = onvif_profile_number(m->encoding_id[f], -1);
		if (filter == 999 || filter < 0)
			filter = f;
	}
	CAMD_LOG(CLOG_DEBUG, "new encord_index=%d\n", filter);
	std::string list;
	for (int32_t i = 0; i < ONVIF_LIVE_STREAMS; i++) {
		const onvif_vec &v = m->vec[i];
		// Also hides rows without a token, the encoder this service is told to skip and the one
		// that feeds the TV output, even when the filter names them.
		if ((filter >= 0 && filter != i) || v.token.empty() || v.token == m->media2_skip_vec || v.tvout == 1)
			continue;
		CAMD_LOG(CLOG_DEBUG, "index:%d token:%s\n", i, v.token.c_str());
		list += vec_listing_xml(*m, i);
	}
	return soap_answer(call, "<tr2:GetVideoEncoderConfigurationsResponse>" + list +
					    "</tr2:GetVideoEncoderConfigurationsResponse>");
}

int32_t media2_GetMetadataConfigurations(soap_call &call, const soap_node &action)
{
	std::string profile = onvif_request_text(action, "ProfileToken");
	std::string config = onvif_request_text(action, "ConfigurationToken");
	auto m = onvif_profile_current();
	if (!profile.empty() && onvif_profile_find(*m, profile) < 0)
		return ONVIF_FAULT_NoProfile;
	// Without a configuration token the first metadata configuration is answered; a profile token
	// is checked but does not change the choice.
	int32_t j = 0;
	if (!config.empty() && (j = media2_find_token(m->mc, config)) < 0)
		return ONVIF_FAULT_NoConfig;
	const onvif_mc &c = m->mc[j];
	std::string events;
	// The Events element is left out when both filters are empty. With only one set, the other is
	// written as an empty element.
	if (!c.topic_expression.empty() || !c.message_content.empty())
		events = std::string("<tt:Events><tt:Filter><wsnt:TopicExpression Dialect=\"") + k_topic_dialect +
			 "\">" + x(c.topic_expression) + "</wsnt:TopicExpression><wsnt:MessageContent Dialect=\"" +
			 k_content_dialect + "\">" + x(c.message_content) +
			 "</wsnt:MessageContent></tt:Filter></tt:Events>";
	return soap_answer(call, "<tr2:GetMetadataConfigurationsResponse><tr2:Configurations token=\"" + x(c.token) + "\">" +
			tt("Name", c.name) + "<tt:UseCount>" +
			std::to_string(onvif_config_use_count(*m, &onvif_profile_slot::mc_id, ONVIF_FORM_MEDIA2)) +
			"</tt:UseCount><tt:PTZStatus>" + tt("Status", c.status) + tt("Position", c.position) +
			"</tt:PTZStatus>" + events + tt("Analytics", c.analytics) + "<tt:Multicast><tt:Address>" +
			tt("Type", c.multicast.type) + tt("IPv4Address", c.multicast.ipv4) +
			tt("IPv6Address", c.multicast.ipv6) + "</tt:Address>" + tt("Port", c.multicast.port) +
			tt("TTL", c.multicast.ttl) + tt("AutoStart", c.multicast.auto_start) + "</tt:Multicast>" +
			tt("SessionTimeout", c.multicast.session_timeout) +
			"</tr2:Configurations></tr2:GetMetadataConfigurationsResponse>");
}

/* ================================ rows ================================ */

int32_t media2_GetVideoEncoderInstances(soap_call &call)
{
	// The total is a constant, so apart from the presence of the action neither the request nor
	// the profile model is consulted.
	if (!call.action)
		return ONVIF_FAULT_MustUnderstand;
	call.reply.format("%s",
		 "<tr2:GetVideoEncoderInstancesResponse><tr2:Info><tr2:Total>2</tr2:Total></tr2:Info>"
		 "</tr2:GetVideoEncoderInstancesResponse>");
	return SOAP_OK;
}

namespace {

// Both services use the same action names, so the request's service decides which handler answers.
// The refusal check runs first and covers both; the media2 handlers passed in do not repeat it.
int32_t media2_or(soap_call &call, int32_t (*media2)(soap_call &, const soap_node &), soap_action_handler media)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	// Only an exact 1 selects the second service; any other result goes to the first service's
	// handler.
	if (onvif_is_service_request(call.doc, ONVIF_SERVICE_MEDIA2) == 1)
		return media2(call, action);
	return media(call);
}

} // namespace

int32_t media2_or_GetVideoSourceConfigurations(soap_call &call)
{
	// The two handlers take different arguments, since the media2 one is also given the action
	// node; media2_or bridges that.
	return media2_or(call, media2_GetVideoSourceConfigurations, Onvif_GetVideoSourceConfigurations);
}

int32_t media2_or_GetVideoEncoderConfigurations(soap_call &call)
{
	return media2_or(call, media2_GetVideoEncoderConfigurations, Onvif_GetVideoEncoderConfigurations);
}
