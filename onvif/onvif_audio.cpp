/*
 * onvif_audio.cpp - audio sources and audio configurations.
 *
 * Sections: helpers; sources; source configurations; encoder
 * configurations; decoder configurations.
 */
#include "onvif/onvif_audio.h"

#include <string_view>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "onvif/onvif_config_xml.h"
#include "onvif/onvif_media2.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"

/* ================================ helpers ================================ */

namespace {

// Applied to texts placed in replies, because names can come from a client's set request and a
// bare "&" or "<" would break the XML.
std::string x(const std::string &text) { return soap_xml_escape(text); }

// Escapes text but not tag, so pass plain text only: ready-made elements would arrive as visible
// markup. tt("Port", "80") gives "<tt:Port>80</tt:Port>".
std::string tt(const char *tag, const std::string &text)
{
	return std::string("<tt:") + tag + ">" + x(text) + "</tt:" + tag + ">";
}

/* How a reply's prefix is chosen. */
enum prefix_rule { BY_SERVICE, BY_MEDIA2, FIXED_TRT };

/* One audio request: its action element, reply prefix and the model. */
struct audio_call {
	soap_node action;
	std::string p;
	bool media2 = false;
	std::shared_ptr<const onvif_stream_profile> m;
};

/* 0, or the fault that ends the request: no action element (when one is
 * needed), then no audio at all. */
int32_t begin(const soap_document *doc, prefix_rule rule, bool need_action, audio_call *ac)
{
	ac->action = soap_get_action_node(doc);
	if (need_action && !ac->action)
		return ONVIF_FAULT_MustUnderstand;
	// Either direction is enough: a camera with only an audio output still answers the source and
	// encoder requests.
	if (onvif_feature_audio_in() <= 0 && onvif_feature_audio_out() <= 0)
		return ONVIF_FAULT_AudioNotSupported;
	// Set whatever the rule, so with FIXED_TRT the prefix can be "trt" while media2 is true. Code
	// that depends on the form must therefore choose by the right one of the two.
	ac->media2 = onvif_is_service_request(doc, ONVIF_SERVICE_MEDIA2) == 1;
	if (rule == BY_SERVICE) {
		int32_t type = onvif_get_service_type(doc);
		ac->p = type == ONVIF_SERVICE_DEVICEIO ? "tmd" : type == ONVIF_SERVICE_MEDIA2 ? "tr2" : "trt";
	} else {
		ac->p = rule == BY_MEDIA2 && ac->media2 ? "tr2" : "trt";
	}
	ac->m = onvif_profile_current();
	return SOAP_OK;
}

std::string text_of(const audio_call &ac, const char *part)
{
	return ac.action ? onvif_request_text(ac.action, part) : "";
}

/* "<p:outer><p:inner token="...">body</p:inner></p:outer>". */
std::string wrap(const std::string &p, const char *outer, const char *inner, const std::string &token,
		 const std::string &body)
{
	return "<" + p + ":" + outer + "><" + p + ":" + inner + " token=\"" + x(token) + "\">" + body + "</" + p +
	       ":" + inner + "></" + p + ":" + outer + ">";
}

// The whole answer of a request that returns no data: with "trt" and "AddAudioSourceConfiguration"
// the element is trt:AddAudioSourceConfigurationResponse. Callers pass the name without
// "Response".
std::string empty(const std::string &p, const char *name)
{
	return "<" + p + ":" + name + "Response></" + p + ":" + name + "Response>";
}

int32_t form_of(const audio_call &ac) { return ac.media2 ? ONVIF_FORM_MEDIA2 : ONVIF_FORM_MEDIA; }

// The member pointer picks which configuration id of the profile slots is counted, so one helper
// serves source, encoder and decoder. The form goes along because the count is asked for the
// calling service.
std::string use_count(const audio_call &ac, std::string onvif_profile_slot::*id)
{
	return "<tt:UseCount>" + std::to_string(onvif_config_use_count(*ac.m, id, form_of(ac))) + "</tt:UseCount>";
}

std::string asc_body(const audio_call &ac, const onvif_asc &a)
{
	return tt("Name", a.name) + use_count(ac, &onvif_profile_slot::asc_id) + tt("SourceToken", a.source_token);
}

std::string multicast_xml(const onvif_multicast &c)
{
	return "<tt:Multicast><tt:Address>" + tt("Type", c.type) + tt("IPv4Address", c.ipv4) + "</tt:Address>" +
	       tt("Port", c.port) + tt("TTL", c.ttl) + tt("AutoStart", c.auto_start) + "</tt:Multicast>";
}

/* The encoder configuration's fields in the caller's form: the second
 * media service names the G.711 coding PCMU. */
std::string aec_body(const audio_call &ac, const onvif_aec &a, bool media2)
{
	std::string head = tt("Name", a.name) + use_count(ac, &onvif_profile_slot::aec_id);
	if (media2)
		return head + tt("Encoding", "PCMU") + multicast_xml(a.multicast) +
		       "<tt:Bitrate>16</tt:Bitrate><tt:SampleRate>8</tt:SampleRate>";
	return head + tt("Encoding", a.encoding) + "<tt:Bitrate>16</tt:Bitrate><tt:SampleRate>8</tt:SampleRate>" +
	       multicast_xml(a.multicast) + tt("SessionTimeout", a.multicast.session_timeout);
}

/* The media2 list checks: a given profile token must name a slot
 * (NoProfile), a given configuration token an entry of table (NoConfig). */
template <typename T> int32_t check_tokens(const audio_call &ac, const onvif_slots<T> &table)
{
	// An absent token is not an error and skips its check. The profile is tested first, so a
	// request with two wrong tokens gets NoProfile.
	std::string profile = text_of(ac, "ProfileToken");
	std::string config = text_of(ac, "ConfigurationToken");
	if (!profile.empty() && onvif_profile_find(*ac.m, profile) < 0)
		return ONVIF_FAULT_NoProfile;
	if (!config.empty() && media2_find_token(table, config) < 0)
		return ONVIF_FAULT_NoConfig;
	return SOAP_OK;
}

/* Binds (index >= 0) or unbinds a configuration of the slot the request
 * names, in the model only: a rebuild restores the stored ids. */
template <typename T>
int32_t bind_audio(soap_call &call, const char *name,
		   std::string onvif_profile_slot::*id, const onvif_slots<T> *table, prefix_rule rule)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, rule, true, &ac); r != SOAP_OK)
		return r;
	std::string profile = text_of(ac, "ProfileToken");
	std::string config = text_of(ac, "ConfigurationToken");
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		// The slot is looked up in the model being edited, not in the snapshot of ac, because its
		// index is used to write there.
		int32_t k = onvif_profile_find(m, profile);
		if (k < 0)
			return ONVIF_FAULT_NoProfile;
		if (!table) {
			(m.profile[k].*id).clear();
			return SOAP_OK;
		}
		int32_t i = media2_find_token(*table, config);
		if (i < 0)
			return ONVIF_FAULT_NoConfig;
		// The slot stores the position in the table as text, not the token: binding the entry at
		// position 1 stores "1". Onvif_GetCompatibleAudioEncoderConfigurations turns it back into
		// a number.
		m.profile[k].*id = std::to_string(i);
		return SOAP_OK;
	});
	return result != SOAP_OK ? result : soap_answer(call, empty(ac.p, name));
}

/* A value a request carries: its first character is neither the end nor
 * a blank. */
bool present(const std::string &text) { return !text.empty() && text[0] != ' ' && text[0] != '\t'; }

/* The stored name of configuration 0 of a kind, with its token, so that
 * the rebuild takes the name back after a restart. */
void store_name(const char *kind, int32_t index, const std::string &token, const std::string &name)
{
	// For kind "asc" the two settings end in asc.token and asc.name. Nothing is committed here:
	// callers do that once, after their last setting.
	onvif_setting_set(onvif_profile_key(index, (std::string(kind) + ".token").c_str()).c_str(), token.c_str());
	onvif_setting_set(onvif_profile_key(index, (std::string(kind) + ".name").c_str()).c_str(), name.c_str());
}

} // namespace

/* ================================ sources ================================ */

int32_t Onvif_GetAudioSources(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, BY_SERVICE, false, &ac); r != SOAP_OK)
		return r;
	const std::string source = x(ac.m->asc[0].source_token);
	const std::string &p = ac.p;
	// deviceIO lists bare tokens, while the media services return an AudioSources element with a
	// channel count.
	if (p == "tmd")
		return soap_answer(call, "<tmd:GetAudioSourcesResponse><tmd:Token>" + source +
				      "</tmd:Token></tmd:GetAudioSourcesResponse>");
	return soap_answer(call, "<" + p + ":GetAudioSourcesResponse><" + p + ":AudioSources token=\"" + source +
			      "\"><tt:Channels>1</tt:Channels></" + p + ":AudioSources></" + p +
			      ":GetAudioSourcesResponse>");
}

/* ================================ source configurations ================================ */

int32_t Onvif_GetCompatibleAudioSourceConfigurations(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, BY_MEDIA2, false, &ac); r != SOAP_OK)
		return r;
	const onvif_asc &a = ac.m->asc[0];
	return soap_answer(call, wrap(ac.p, "GetCompatibleAudioSourceConfigurationsResponse", "Configurations", a.token,
			   asc_body(ac, a)));
}

int32_t Onvif_GetAudioSourceConfigurations(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, BY_MEDIA2, true, &ac); r != SOAP_OK)
		return r;
	// Only media2 requests are filtered by tokens; others get the first configuration whatever
	// they name.
	if (ac.media2)
		if (int32_t r = check_tokens(ac, ac.m->asc); r != SOAP_OK)
			return r;
	const onvif_asc &a = ac.m->asc[0];
	return soap_answer(call, wrap(ac.p, "GetAudioSourceConfigurationsResponse", "Configurations", a.token, asc_body(ac, a)));
}

int32_t Onvif_GetAudioSourceConfigurationOptions(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, BY_SERVICE, true, &ac); r != SOAP_OK)
		return r;
	std::string profile = text_of(ac, "ProfileToken");
	std::string config = text_of(ac, "ConfigurationToken");
	// Here an unknown profile also gives NoConfig, unlike check_tokens, so calling that helper
	// instead would change the fault clients see.
	if ((!profile.empty() && onvif_profile_find(*ac.m, profile) < 0) ||
	    (!config.empty() && media2_find_token(ac.m->asc, config) < 0))
		return ONVIF_FAULT_NoConfig;
	const std::string &p = ac.p;
	/* deviceIO names the options element after the source. */
	const std::string options = p + (p == "tmd" ? ":AudioSourceOptions" : ":Options");
	return soap_answer(call, "<" + p + ":GetAudioSourceConfigurationOptionsResponse><" + options + ">" +
					 tt("InputTokensAvailable", ac.m->asc[0].source_token) +
					 "<tt:Extension></tt:Extension></" + options + "></" + p +
					 ":GetAudioSourceConfigurationOptionsResponse>");
}

/* Without a configuration token the answer is the first configuration,
 * as in the lists. */
int32_t Onvif_GetAudioSourceConfiguration(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, BY_SERVICE, true, &ac); r != SOAP_OK)
		return r;
	std::string config = text_of(ac, "Configuration");
	// Without a token position 0 is taken and the lookup is skipped; a token that is given must
	// match.
	int32_t i = config.empty() ? 0 : media2_find_token(ac.m->asc, config);
	if (i < 0)
		return ONVIF_FAULT_NoConfig;
	const onvif_asc &a = ac.m->asc[i];
	// deviceIO also has its own name for the inner element, as in the options reply.
	return soap_answer(call, wrap(ac.p, "GetAudioSourceConfigurationResponse",
				      ac.p == "tmd" ? "AudioSourceConfiguration" : "Configuration", a.token, asc_body(ac, a)));
}

int32_t Onvif_SetAudioSourceConfiguration(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, BY_SERVICE, true, &ac); r != SOAP_OK)
		return r;
	soap_node config = media2_config_child(ac.action);
	std::string token = media2_token_of(config);
	CAMD_LOG(CLOG_DEBUG, "l_xml_level_one->name Configuration token=%s\n", token.c_str());
	std::string name = config ? onvif_request_exact(config, "Name") : "";
	std::string source = config ? onvif_request_exact(config, "SourceToken") : "";
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		int32_t i = media2_find_token(m.asc, token);
		if (i >= 0 && !source.empty()) {
			i = -1;
			for (int32_t j = 0; j < ONVIF_PROFILE_SLOTS && i < 0; j++)
				if (!m.asc[j].token.empty() && m.asc[j].source_token == source)
					i = j;
		}
		if (i < 0)
			return ONVIF_FAULT_NoConfig;
		// Refused before anything is written, so a name of 32 bytes leaves both model and settings
		// as they were, while 31 bytes still pass.
		if (name.size() > 31)
			return ONVIF_FAULT_ConfigModify;
		m.asc[i].name = name;
		store_name("asc", i, m.asc[i].token, name);
		onvif_setting_commit();
		return SOAP_OK;
	});
	if (result != SOAP_OK)
		return result;
	// Reached only after the edit succeeded, so a refused request triggers nothing. For a token
	// "A" the text is "A AudioSource".
	media2_trigger(19, token + " AudioSource");
	return soap_answer(call, empty(ac.p, "SetAudioSourceConfiguration"));
}

int32_t Onvif_AddAudioSourceConfiguration(soap_call &call)
{
	// The local m must live until bind_audio returns, because the table passed along is part of
	// that model.
	auto m = onvif_profile_current();
	return bind_audio(call, "AddAudioSourceConfiguration", &onvif_profile_slot::asc_id, &m->asc,
			  FIXED_TRT);
}

int32_t Onvif_RemoveAudioSourceConfiguration(soap_call &call)
{
	// With a null table the request's configuration token is not looked at: only the profile
	// decides which slot is cleared.
	return bind_audio<onvif_asc>(call, "RemoveAudioSourceConfiguration",
				     &onvif_profile_slot::asc_id, nullptr, FIXED_TRT);
}

/* ================================ encoder configurations ================================ */

int32_t Onvif_GetCompatibleAudioEncoderConfigurations(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, FIXED_TRT, true, &ac); r != SOAP_OK)
		return r;
	int32_t k = media2_slot_of(*ac.m, text_of(ac, "ProfileToken"));
	if (k < 0)
		return ONVIF_FAULT_NoProfile;
	// The slot's id is a position in text form. One outside 0 to ONVIF_PROFILE_SLOTS - 1 falls
	// back to the first configuration, so the index below stays inside the table.
	int32_t n = onvif_profile_number(ac.m->profile[k].aec_id, 0);
	const onvif_aec &a = ac.m->aec[n >= 0 && n < ONVIF_PROFILE_SLOTS ? n : 0];
	return soap_answer(call, wrap("trt", "GetCompatibleAudioEncoderConfigurationsResponse", "Configurations", a.token,
			   aec_body(ac, a, false)));
}

int32_t Onvif_GetAudioEncoderConfigurations(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, BY_MEDIA2, true, &ac); r != SOAP_OK)
		return r;
	if (ac.media2 && !text_of(ac, "ProfileToken").empty())
		if (int32_t r = check_tokens(ac, ac.m->aec); r != SOAP_OK)
			return r;
	const onvif_aec &a = ac.m->aec[0];
	return soap_answer(call, wrap(ac.p, "GetAudioEncoderConfigurationsResponse", "Configurations", a.token,
			   aec_body(ac, a, ac.media2)));
}

int32_t Onvif_GetAudioEncoderConfiguration(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, FIXED_TRT, false, &ac); r != SOAP_OK)
		return r;
	const onvif_aec &a = ac.m->aec[0];
	// The prefix is always "trt" here, so the body is asked for in the first media service's form
	// even if media2 is set.
	return soap_answer(call, wrap("trt", "GetAudioEncoderConfigurationResponse", "Configuration", a.token,
			   aec_body(ac, a, false)));
}

int32_t Onvif_GetAudioEncoderConfigurationOptions(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, BY_MEDIA2, false, &ac); r != SOAP_OK)
		return r;
	// The forms differ in more than the prefix: the first media service wraps its values in a
	// second Options element and names the coding G711, where media2 says PCMU.
	if (ac.media2)
		return soap_answer(call, "<tr2:GetAudioEncoderConfigurationOptionsResponse><tr2:Options><tt:Encoding>PCMU"
			      "</tt:Encoding><tt:BitrateList><tt:Items>16</tt:Items></tt:BitrateList><tt:SampleRateList>"
			      "<tt:Items>8</tt:Items></tt:SampleRateList></tr2:Options>"
			      "</tr2:GetAudioEncoderConfigurationOptionsResponse>");
	return soap_answer(call, "<trt:GetAudioEncoderConfigurationOptionsResponse><trt:Options><tt:Options><tt:Encoding>G711"
		      "</tt:Encoding><tt:BitrateList><tt:Items>16</tt:Items></tt:BitrateList><tt:SampleRateList>"
		      "<tt:Items>8</tt:Items></tt:SampleRateList></tt:Options></trt:Options>"
		      "</trt:GetAudioEncoderConfigurationOptionsResponse>");
}

namespace {

// The fields of a set request as plain text, unchecked. An empty field means the request did not
// carry it, and the stored value then stays.
struct encoder_change {
	std::string token, name, encoding, bitrate, sample_rate, ipv4, port, ttl;
};

encoder_change read_encoder_change(const soap_node &action)
{
	encoder_change c;
	soap_node config = media2_config_child(action);
	// Without a Configuration element all fields stay empty, the token included.
	if (!config)
		return c;
	c.token = media2_token_of(config);
	CAMD_LOG(CLOG_DEBUG, "l_xml_level_one->name Configuration token=%s\n", c.token.c_str());
	c.name = onvif_request_exact(config, "Name");
	c.encoding = onvif_request_exact(config, "Encoding");
	c.bitrate = onvif_request_exact(config, "Bitrate");
	c.sample_rate = onvif_request_exact(config, "SampleRate");
	// The address lies one level deeper than port and TTL, the same layout that multicast_xml
	// writes.
	soap_node group = config.child("Multicast");
	c.ipv4 = onvif_request_exact(group.child("Address"), "IPv4Address");
	c.port = onvif_request_exact(group, "Port");
	c.ttl = onvif_request_exact(group, "TTL");
	return c;
}

// Passes value as both ends of the range, so no other number is accepted: with value 16 the text
// "16" passes and "17" is out of range.
bool reads(const std::string &text, int64_t value)
{
	int64_t n = 0;
	return common_parse_int(text.c_str(), value, value, &n) == 0;
}

/* The camera encodes one way only; a value that is not it, a text past its
 * field or a multicast value that is no group, port or TTL is refused. */
bool encoder_change_ok(const encoder_change &c, bool media2)
{
	// The length checks cover a value that starts with a blank too, although it is otherwise
	// treated as absent.
	if (c.name.size() > ONVIF_TOKEN_MAX)
		return false;
	for (const std::string *t : {&c.encoding, &c.bitrate, &c.sample_rate, &c.ipv4, &c.port, &c.ttl})
		if (t->size() > 31)
			return false;
	// PCMU is the media2 name of the G.711 coding, so it is accepted only from that service.
	if (present(c.encoding) && c.encoding != "G711" && c.encoding != "AAC" && !(media2 && c.encoding == "PCMU"))
		return false;
	if ((present(c.bitrate) && !reads(c.bitrate, 16)) || (present(c.sample_rate) && !reads(c.sample_rate, 8)))
		return false;
	// Each multicast field is judged alone and only when present, so a request may change the port
	// without repeating the address.
	return (!present(c.ipv4) || media2_multicast_group_ok(c.ipv4)) &&
	       (!present(c.port) || media2_multicast_port_ok(c.port)) &&
	       (!present(c.ttl) || media2_multicast_ttl_ok(c.ttl));
}

} // namespace

int32_t Onvif_SetAudioEncoderConfiguration(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, BY_MEDIA2, true, &ac); r != SOAP_OK)
		return r;
	const encoder_change c = read_encoder_change(ac.action);
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		// The token is looked up first: a request with an unknown token and a bad value gets
		// NoConfig, not ConfigModify.
		int32_t i = media2_find_token(m.aec, c.token);
		if (i < 0)
			return ONVIF_FAULT_NoConfig;
		// All fields are checked before the first one is written, so a refused request never
		// leaves half of its changes behind.
		if (!encoder_change_ok(c, ac.media2))
			return ONVIF_FAULT_ConfigModify;
		onvif_aec &a = m.aec[i];
		// From here each present field replaces its old value and the absent ones are left alone.
		// Bitrate and sample rate are not stored, because the replies carry them as fixed numbers.
		if (present(c.name)) {
			a.name = c.name;
			store_name("aec", i, a.token, a.name);
		}
		if (present(c.ipv4)) {
			a.multicast.ipv4 = c.ipv4;
			onvif_setting_set("rtsp.multicast.audio.ip", c.ipv4.c_str());
		}
		if (present(c.port)) {
			a.multicast.port = c.port;
			onvif_setting_set("rtsp.multicast.audio0", c.port.c_str());
		}
		if (present(c.ttl))
			a.multicast.ttl = c.ttl;
		// One commit after all settings, so a request that changes name, address and port together
		// is made persistent in a single step.
		onvif_setting_commit();
		return SOAP_OK;
	});
	if (result != SOAP_OK)
		return result;
	if (ac.media2)
		media2_trigger(19, c.token + " AudioEncoder");
	return soap_answer(call, empty(ac.p, "SetAudioEncoderConfiguration"));
}

int32_t Onvif_AddAudioEncoderConfiguration(soap_call &call)
{
	// Keeps the model that owns the encoder table alive during the call, as in the source handler.
	auto m = onvif_profile_current();
	return bind_audio(call, "AddAudioEncoderConfiguration", &onvif_profile_slot::aec_id,
			  &m->aec, FIXED_TRT);
}

int32_t Onvif_RemoveAudioEncoderConfiguration(soap_call &call)
{
	return bind_audio<onvif_aec>(call, "RemoveAudioEncoderConfiguration",
				     &onvif_profile_slot::aec_id, nullptr, FIXED_TRT);
}

/* ================================ decoder configurations ================================ */

int32_t Onvif_GetAudioDecoderConfigurationOptions(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, BY_MEDIA2, true, &ac); r != SOAP_OK)
		return r;
	// Runs for both media services, unlike in the decoder list below, so here a first-service
	// request with an unknown token fails as well.
	if (int32_t r = check_tokens(ac, ac.m->adc); r != SOAP_OK)
		return r;
	if (ac.media2)
		return soap_answer(call, "<tr2:GetAudioDecoderConfigurationOptionsResponse><tr2:Options><tt:Encoding>PCMU"
			      "</tt:Encoding><tt:BitrateList><tt:Items>16</tt:Items></tt:BitrateList><tt:SampleRateList>"
			      "<tt:Items>8</tt:Items></tt:SampleRateList></tr2:Options>"
			      "</tr2:GetAudioDecoderConfigurationOptionsResponse>");
	return soap_answer(call, "<trt:GetAudioDecoderConfigurationOptionsResponse><trt:Options><tt:G711DecOptions><tt:Bitrate>"
		      "<tt:Items>16</tt:Items></tt:Bitrate><tt:SampleRateRange><tt:Items>8</tt:Items><tt:Items>44"
		      "</tt:Items><tt:Items>16</tt:Items><tt:Items>32</tt:Items></tt:SampleRateRange>"
		      "</tt:G711DecOptions></trt:Options></trt:GetAudioDecoderConfigurationOptionsResponse>");
}

int32_t Onvif_GetAudioDecoderConfigurations(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, BY_MEDIA2, true, &ac); r != SOAP_OK)
		return r;
	if (ac.media2)
		if (int32_t r = check_tokens(ac, ac.m->adc); r != SOAP_OK)
			return r;
	const onvif_adc &a = ac.m->adc[0];
	// A decoder configuration has no more than a name and a use count in the reply, so the body is
	// built here without a helper of its own.
	return soap_answer(call, wrap(ac.p, "GetAudioDecoderConfigurationsResponse", "Configurations", a.token,
			   tt("Name", a.name) + use_count(ac, &onvif_profile_slot::adc_id)));
}

/* The token is compared also when empty: the decoder configurations the
 * model leaves empty match an empty token. */
int32_t Onvif_GetAudioDecoderConfiguration(soap_call &call)
{
	audio_call ac;
	if (int32_t r = begin(call.doc, BY_MEDIA2, true, &ac); r != SOAP_OK)
		return r;
	std::string config = text_of(ac, "ConfigurationToken");
	int32_t i = -1;
	// The loop stops at the first match, so an empty token selects the first empty entry.
	// media2_find_token is not used, so that this comparison stays a plain one.
	for (int32_t j = 0; j < ONVIF_PROFILE_SLOTS && i < 0; j++)
		if (ac.m->adc[j].token == config)
			i = j;
	if (i < 0)
		return ONVIF_FAULT_NoConfig;
	const onvif_adc &a = ac.m->adc[i];
	return soap_answer(call, wrap(ac.p, "GetAudioDecoderConfigurationResponse", "Configuration", a.token,
			   tt("Name", a.name) + use_count(ac, &onvif_profile_slot::adc_id)));
}

int32_t Onvif_RemoveAudioDecoderConfiguration(soap_call &call)
{
	// The one remove request here that takes its prefix from the caller, so a media2 client gets
	// "tr2" in the answer.
	return bind_audio<onvif_adc>(call, "RemoveAudioDecoderConfiguration",
				     &onvif_profile_slot::adc_id, nullptr, BY_MEDIA2);
}
