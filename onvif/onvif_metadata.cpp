/*
 * onvif_metadata.cpp - metadata configurations.
 *
 * Sections: helpers; reading; binding; changing.
 */
#include "onvif/onvif_metadata.h"

#include <cstdio>
#include <string_view>

#include "common_functions/common_log.h"
#include "onvif/onvif_config_xml.h"
#include "onvif/onvif_media2.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"

/* ================================ helpers ================================ */

namespace {

// Reads, binds and changes the metadata configurations held in the model's mc table. Read requests
// take the current model and build their answer with answer_mc and mc_xml, or hand it to the
// second media service's form. Binding writes the number of an mc entry into a profile slot's
// mc_id. A change request is first gathered into a metadata_change, where an empty text means "not
// given", then checked by change_ok and applied inside onvif_profile_edit, which also stores the
// lasting values. Faults are returned as codes, and success is answered after the edit.
std::string x(const std::string &text) { return soap_xml_escape(text); }

// Only the text is escaped; the tag is pasted as it stands, so pass nothing from a request as tag.
std::string tt(const char *tag, const std::string &text)
{
	return std::string("<tt:") + tag + ">" + x(text) + "</tt:" + tag + ">";
}

bool is_media2(const soap_document *doc) { return onvif_is_service_request(doc, ONVIF_SERVICE_MEDIA2) == 1; }

/* The metadata configuration element of the first media service. */
std::string mc_xml(const onvif_stream_profile &m, const onvif_mc &c, const std::string &open, const char *close)
{
	// The caller's open and close texts wrap the body, so one builder serves differently named
	// responses. The use count is worked out from the model's mc_id bindings for each answer
	// instead of being kept in the configuration.
	return open + tt("Name", c.name) + "<tt:UseCount>" +
	       std::to_string(onvif_config_use_count(m, &onvif_profile_slot::mc_id, ONVIF_FORM_MEDIA)) +
	       "</tt:UseCount><tt:PTZStatus>" + tt("Status", c.status) + tt("Position", c.position) +
	       "</tt:PTZStatus>" + tt("Analytics", c.analytics) + "<tt:Multicast><tt:Address>" +
	       tt("Type", c.multicast.type) + tt("IPv4Address", c.multicast.ipv4) + tt("IPv6Address", c.multicast.ipv6) +
	       "</tt:Address>" + tt("Port", c.multicast.port) + tt("TTL", c.multicast.ttl) +
	       tt("AutoStart", c.multicast.auto_start) + "</tt:Multicast>" +
	       tt("SessionTimeout", c.multicast.session_timeout) + close;
}

/* Answers <trt:response> holding c as <trt:element token="..."> with the
 * attributes in extra. */
int32_t answer_mc(soap_call &call, const onvif_stream_profile &m, const onvif_mc &c,
		  const std::string &response, const std::string &element, const char *extra = "")
{
	// The extra text is pasted right after the token's closing quote, so it has to begin with a
	// space. The element must be closed before the response, in the reverse order of opening.
	return soap_answer(call, mc_xml(m, c, "<trt:" + response + "><trt:" + element + " token=\"" + x(c.token) + "\"" + extra + ">",
		       ("</trt:" + element + "></trt:" + response + ">").c_str()));
}

/* The first element named name (without prefix) depth levels below node. */
soap_node descendant(const soap_node &node, std::string_view name, int depth)
{
	for (soap_node c = node.first_child(); c; c = c.next_sibling()) {
		// A name matches only at exactly the asked depth; the same name on a higher level is
		// passed over.
		if (depth == 1 && c.local_name() == name)
			return c;
		// Walks depth first in document order. With depth 2, the children of the first child are
		// searched before those of the second, and the first hit ends the search.
		if (depth > 1)
			if (soap_node found = descendant(c, name, depth - 1))
				return found;
	}
	return soap_node();
}

std::string descendant_text(const soap_node &node, std::string_view name, int depth)
{
	soap_node n = descendant(node, name, depth);
	// A missing element gives an empty text, which the change code below treats as "not given".
	return n ? n.text() : "";
}

} // namespace

/* ================================ reading ================================ */

int32_t Onvif_GetMetadataConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	auto m = onvif_profile_current();
	// An empty ConfigurationToken never matches a table entry, so a request without one gets
	// NoConfig too.
	int32_t j = media2_find_token(m->mc, onvif_request_text(action, "ConfigurationToken"));
	if (j < 0)
		return ONVIF_FAULT_NoConfig;
	const onvif_mc &c = m->mc[j];
	return answer_mc(call, *m, c, "GetMetadataConfigurationResponse", "Configuration");
}

int32_t Onvif_GetMetadataConfigurations(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	if (is_media2(call.doc))
		return media2_GetMetadataConfigurations(call, action);
	auto m = onvif_profile_current();
	// The listing shows entry 0 alone, while Onvif_GetMetadataConfiguration searches the table by
	// token.
	const onvif_mc &c = m->mc[0];
	return answer_mc(call, *m, c, "GetMetadataConfigurationsResponse", "Configurations");
}

int32_t Onvif_GetCompatibleMetadataConfigurations(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	auto m = onvif_profile_current();
	// The profile is only looked up to refuse an unknown token; the answer is entry 0 whichever
	// profile is named.
	if (media2_slot_of(*m, onvif_request_text(action, "ProfileToken")) < 0)
		return ONVIF_FAULT_NoProfile;
	const onvif_mc &c = m->mc[0];
	return answer_mc(call, *m, c, "GetCompatibleMetadataConfigurationsResponse", "Configurations",
			 " CompressionType=\"\" GeoLocation=\"false\"");
}

int32_t Onvif_GetMetadataConfigurationOptions(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	auto m = onvif_profile_current();
	std::string profile = onvif_request_text(action, "ProfileToken");
	std::string config = onvif_request_text(action, "ConfigurationToken");
	// Both tokens are optional and checked only when given, the profile first. They do not alter
	// the answer, which states fixed options.
	if (!profile.empty() && onvif_profile_find(*m, profile) < 0)
		return ONVIF_FAULT_NoProfile;
	if (!config.empty() && media2_find_token(m->mc, config) < 0)
		return ONVIF_FAULT_NoConfig;
	// The service addressed picks the prefix. It is used for the response and Options elements,
	// while the inner elements stay in "tt" for both services.
	const std::string p = is_media2(call.doc) ? "tr2" : "trt";
	return soap_answer(call, "<" + p + ":GetMetadataConfigurationOptionsResponse><" + p +
					    ":Options><tt:PTZStatusFilterOptions><tt:PanTiltStatusSupported>false"
					    "</tt:PanTiltStatusSupported><tt:ZoomStatusSupported>false"
					    "</tt:ZoomStatusSupported></tt:PTZStatusFilterOptions></" +
					    p + ":Options></" + p + ":GetMetadataConfigurationOptionsResponse>");
}

/* ================================ binding ================================ */

namespace {

/* Binds (config true) or unbinds the metadata configuration of the slot the
 * request names, in the model only: a rebuild restores the stored ids. */
int32_t bind_slot(soap_call &call, bool add)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string profile = onvif_request_text(action, "ProfileToken");
	std::string config = onvif_request_text(action, "ConfigurationToken");
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		int32_t k = media2_slot_of(m, profile);
		if (k < 0)
			return ONVIF_FAULT_NoProfile;
		// Unbinding does not look at ConfigurationToken and also succeeds when nothing was bound.
		if (!add) {
			m.profile[k].mc_id.clear();
			return SOAP_OK;
		}
		int32_t j = media2_find_token(m.mc, config);
		if (j < 0)
			return ONVIF_FAULT_NoConfig;
		// The binding is the entry's position in the table, not its token: a token found at entry
		// 2 is kept as "2".
		m.profile[k].mc_id = std::to_string(j);
		return SOAP_OK;
	});
	if (result != SOAP_OK)
		return result;
	// The name has to follow the same flag as the edit, since it forms the response element the
	// client waits for.
	const char *name = add ? "AddMetadataConfiguration" : "RemoveMetadataConfiguration";
	return soap_answer(call, std::string("<trt:") + name + "Response></trt:" + name + "Response>");
}

} // namespace

int32_t Onvif_AddMetadataConfiguration(soap_call &call)
{
	return bind_slot(call, true);
}

int32_t Onvif_RemoveMetadataConfiguration(soap_call &call)
{
	return bind_slot(call, false);
}

/* ================================ changing ================================ */

namespace {

// The values one request asks to change. An empty text leaves the model's value alone, except for
// topic, which is used together with filter.
struct metadata_change {
	std::string token, name, timeout, port, ttl, auto_start, type, ipv4, topic;
	bool filter = false;
};

metadata_change read_change(const soap_node &action)
{
	metadata_change c;
	soap_node config = media2_config_child(action);
	// Without a configuration element the token stays empty, matches no entry, and the request
	// ends in NoConfig.
	if (!config)
		return c;
	c.token = media2_token_of(config);
	c.name = descendant_text(config, "Name", 1);
	c.timeout = descendant_text(config, "SessionTimeout", 1);
	// The depth counts levels below the configuration element: Port sits at 2, inside Multicast,
	// and IPv4Address at 3, inside Multicast and Address. A wrong depth would make a value look as
	// if it had not been given.
	c.port = descendant_text(config, "Port", 2);
	c.ttl = descendant_text(config, "TTL", 2);
	c.auto_start = descendant_text(config, "AutoStart", 2);
	// The presence of Filter is noted apart from its text, because a request without a filter
	// clears the stored topic.
	c.filter = static_cast<bool>(descendant(config, "Filter", 2));
	c.type = descendant_text(config, "Type", 3);
	c.ipv4 = descendant_text(config, "IPv4Address", 3);
	c.topic = descendant_text(config, "TopicExpression", 3);
	return c;
}

/* Texts past their fields and multicast values that are no group, port or
 * TTL are refused before anything changes. */
bool change_ok(const metadata_change &c)
{
	// A text may be as long as its limit but not longer: a topic of 127 characters passes and one
	// of 128 is refused.
	if (c.name.size() > ONVIF_TOKEN_MAX || c.timeout.size() > 31 || c.port.size() > 31 || c.ttl.size() > 31 ||
	    c.auto_start.size() > 31 || c.type.size() > 31 || c.ipv4.size() > 31 || c.topic.size() > 127)
		return false;
	// A timeout has to hold "PT" or "pt", as in the duration "PT60S"; "60" and "P1D" are refused.
	// An empty one is skipped, as it changes nothing.
	if (!c.timeout.empty() && (c.timeout == "invalid" || (c.timeout.find("PT") == std::string::npos &&
							       c.timeout.find("pt") == std::string::npos)))
		return false;
	// These three checks let an empty text pass, so a request that changes only the name is not
	// refused for lacking multicast values.
	return media2_multicast_group_ok(c.ipv4) && media2_multicast_port_ok(c.port) && media2_multicast_ttl_ok(c.ttl);
}

// Overwrites field only with a value that was given. A client therefore cannot empty a field by
// sending an empty element.
void take(const std::string &value, std::string *field)
{
	if (!value.empty())
		*field = value;
}

} // namespace

/* The name and the multicast group and port are stored and committed so
 * that a change survives a restart; the rest lasts until the next
 * rebuild. */
int32_t Onvif_SetMetadataConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	const metadata_change c = read_change(action);
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		int32_t j = -1;
		for (int32_t i = 0; i < ONVIF_PROFILE_SLOTS && j < 0; i++) {
			printf("[%s] id:%d mc.token:%s\n", "Onvif_SetMetadataConfiguration", i, m.mc[i].token.c_str());
			// The test for an empty token matters because unused entries may have an empty token
			// as well and would otherwise match.
			if (!c.token.empty() && m.mc[i].token == c.token)
				j = i;
		}
		if (j < 0)
			return ONVIF_FAULT_NoConfig;
		printf("[%s] token:%s index:%d\n", "Onvif_SetMetadataConfiguration", c.token.c_str(), j);
		// The values are checked once the entry is known and before the first assignment: an
		// unknown token gives NoConfig even with bad values, and a refused request leaves the
		// entry as it was.
		if (!change_ok(c))
			return ONVIF_FAULT_ConfigModify;
		onvif_mc &mc = m.mc[j];
		take(c.timeout, &mc.multicast.session_timeout);
		take(c.name, &mc.name);
		take(c.type, &mc.multicast.type);
		take(c.ipv4, &mc.multicast.ipv4);
		take(c.port, &mc.multicast.port);
		take(c.ttl, &mc.multicast.ttl);
		take(c.auto_start, &mc.multicast.auto_start);
		// Unlike the fields above, the topic is replaced each time: a request without Filter, or
		// with a Filter that has no TopicExpression, empties it.
		mc.topic_expression = c.filter ? c.topic : "";
		// The name is stored for entry 0 only, as these keys belong to that entry. A new name for
		// another entry stays in the model alone.
		if (!c.name.empty() && j == 0) {
			onvif_setting_set("onvif.p0.mc.token", mc.token.c_str());
			onvif_setting_set("onvif.p0.mc.name", mc.name.c_str());
		}
		// The group and port have one setting each, not one per entry, so the last change wins
		// whichever entry it was made to. Only values the request gave are written.
		if (!c.ipv4.empty())
			onvif_setting_set("rtsp.multicast.meta.ip", c.ipv4.c_str());
		if (!c.port.empty())
			onvif_setting_set("rtsp.multicast.meta.port", c.port.c_str());
		onvif_setting_commit();
		return SOAP_OK;
	});
	if (result != SOAP_OK)
		return result;
	const bool media2 = is_media2(call.doc);
	// Raised after the edit has succeeded, so a refused change triggers nothing. Requests to the
	// first media service raise no trigger here.
	if (media2)
		media2_trigger(19, c.token + " Metadata");
	const std::string p = media2 ? "tr2" : "trt";
	return soap_answer(call, "<" + p + ":SetMetadataConfigurationResponse></" + p +
					    ":SetMetadataConfigurationResponse>");
}
