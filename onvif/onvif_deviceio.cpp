/*
 * onvif_deviceio.cpp - digital inputs and relay outputs.
 *
 * Sections: helpers; inputs; relays.
 */
#include "onvif/onvif_deviceio.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "common_functions/common_log.h"
#include "component/events/eventm_digital_io.h"
#include "component/events/smart_event.h"
#include "onvif/onvif_profile.h"
#include "onvif/onvif_service.h"
#include "onvif/onvif_subscription.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"

namespace {

/* ================================ helpers ================================ */

const char *prefix_of(const soap_document *doc)
{
	// Both answers share this choice: a request that came in through the device I/O service is
	// answered with tmd, a request to another service with tds.
	return onvif_get_service_type(doc) == ONVIF_SERVICE_DEVICEIO ? "tmd" : "tds";
}

// A null text becomes an empty string, so callers can pass the text of a missing child or
// attribute straight in. The limit counts bytes.
std::string cut(const char *text, size_t max) { return std::string(text ? text : "").substr(0, max); }

/* An empty answer element with the request's service prefix. */
int32_t empty_answer(soap_call &call, const char *name)
{
	// The same prefix opens and closes the element, so name must be passed without one.
	const std::string p = prefix_of(call.doc);
	return soap_answer(call, "<" + p + ":" + name + "></" + p + ":" + name + ">");
}

/* The action element and the relay token it names (empty node: none). */
soap_node relay_request(const soap_document *doc, std::string *token)
{
	soap_node action = soap_get_action_node(doc);
	// The token is written only when there is an action element, so callers must check the
	// returned node first. A token that comes back empty means the request named no relay.
	if (action)
		*token = cut(action.child_text_containing("RelayOutputToken"), ONVIF_TOKEN_MAX);
	return action;
}

/* The relay record with that token, -1 for none. */
int32_t listed_relay(const onvif_stream_profile &m, const std::string &token)
{
	// The token test for empty matters because unused slots hold an empty token, and a request
	// without one would otherwise match the first of them. The index returned is the slot in the
	// profile, which the setter then edits.
	for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++)
		if (!token.empty() && m.relay_output[k].token == token)
			return k;
	return -1;
}

/* The input record with that token, -1 for none. */
int32_t listed_input(const onvif_stream_profile &m, const std::string &token)
{
	// Same rule as for relays: an empty token matches nothing. The index also serves as the input
	// number handed to the event engine, so slot order and engine order must stay the same.
	for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++)
		if (!token.empty() && m.digital_input[k].token == token)
			return k;
	return -1;
}

} // namespace

/* ================================ inputs ================================ */

int32_t Onvif_GetDigitalInputs(soap_call &call)
{
	const char *p = prefix_of(call.doc);
	auto m = onvif_profile_current();
	std::string s = std::string("<") + p + ":GetDigitalInputsResponse>";
	for (const onvif_digital_input &in : m->digital_input)
		if (!in.token.empty()) /* the model's own inputs only */
			s += "<tmd:DigitalInputs token=\"" + soap_xml_escape(in.token) + "\" IdleState=\"" +
			     soap_xml_escape(in.idle_state) + "\"></tmd:DigitalInputs>";
	return soap_answer(call, s + "</" + p + ":GetDigitalInputsResponse>");
}

// The two states offered here are exactly those that the configuration setter accepts; change both
// together.
int32_t Onvif_GetDigitalInputConfigurationOptions(soap_call &call)
{
	const char *p = prefix_of(call.doc);
	return soap_answer(call, std::string("<") + p +
				  ":GetDigitalInputConfigurationOptionsResponse><tmd:DigitalInputOptions>"
				  "<tmd:IdleState>closed</tmd:IdleState><tmd:IdleState>open</tmd:IdleState>"
				  "</tmd:DigitalInputOptions></" + p + ":GetDigitalInputConfigurationOptionsResponse>");
}

// Works in three steps: collect the requested changes from the XML, check and apply them inside
// one profile edit, then commit the settings. A fault in either of the first two leaves every
// input as it was.
int32_t Onvif_SetDigitalInputConfgurations(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	struct change {
		std::string token, idle;
	};
	std::vector<change> changes;
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		// Matched as a substring because element names can carry a namespace prefix, as in
		// tmd:DigitalInputs.
		if (std::string_view(c.name()).find("DigitalInputs") == std::string_view::npos)
			continue;
		// Tested before the push, so the list holds at most ONVIF_PROFILE_SLOTS entries and one
		// more rejects the whole request.
		if (changes.size() == ONVIF_PROFILE_SLOTS)
			return ONVIF_FAULT_SettingsInvalid;
		// Cutting the state to 31 bytes can't turn a bad value into a good one, as the accepted
		// words are far shorter.
		changes.push_back({cut(c.attribute("token"), ONVIF_TOKEN_MAX), cut(c.attribute("IdleState"), 31)});
		CAMD_LOG(CLOG_INFO, "find token=%s IdleState=%s\n", changes.back().token.c_str(),
			 changes.back().idle.c_str());
	}
	// A request that names no input succeeds without touching the profile or committing settings.
	if (changes.empty())
		return soap_answer(call, "<tmd:SetDigitalInputConfigurationsResponse></tmd:SetDigitalInputConfigurationsResponse>");
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) {
		/* Every input named and every state checked before any is changed. */
		for (const change &c : changes)
			if (listed_input(m, c.token) < 0 || (c.idle != "open" && c.idle != "closed"))
				return static_cast<int32_t>(ONVIF_FAULT_SettingsInvalid);
		// Applied in request order, so when a token appears twice the later entry decides the
		// final state.
		for (const change &c : changes) {
			const int32_t k = listed_input(m, c.token);
			// An input already in the wanted state is skipped, which spares the engine a needless
			// mode change.
			if (m.digital_input[k].idle_state == c.idle)
				continue;
			m.digital_input[k].idle_state = c.idle;
			// The engine takes 1 for open and 0 for closed.
			sevent_set_digital_input_working_mode(k, c.idle == "open" ? 1 : 0);
		}
		return 0;
	});
	// A refused edit returns its fault here, before the commit.
	if (result != 0)
		return result;
	/* The engine stored the new modes; they outlive a restart. */
	onvif_setting_commit();
	return soap_answer(call, "<tmd:SetDigitalInputConfigurationsResponse></tmd:SetDigitalInputConfigurationsResponse>");
}

/* ================================ relays ================================ */

int32_t Onvif_GetRelayOutputs(soap_call &call)
{
	const std::string p = prefix_of(call.doc);
	auto m = onvif_profile_current();
	std::string s = "<" + p + ":GetRelayOutputsResponse>";
	for (const onvif_relay_output &r : m->relay_output) {
		if (r.token.empty()) /* the model's own relays only */
			continue;
		s += "<" + p + ":RelayOutputs token=\"" + soap_xml_escape(r.token) + "\"><tt:Properties>" +
		     soap_element("tt:Mode", r.mode) + soap_element("tt:DelayTime", r.delay_time) +
		     soap_element("tt:IdleState", r.idle_state) + "</tt:Properties></" +
		     p + ":RelayOutputs>";
	}
	return soap_answer(call, s + "</" + p + ":GetRelayOutputsResponse>");
}

namespace {

// Text as read from the request; a field stays empty when its element is absent.
struct relay_settings {
	std::string token, mode, delay, idle;
};

/* Mode, DelayTime and IdleState among the children of node. */
void read_properties(soap_node node, relay_settings *s, int depth)
{
	// Depth 2 means the children of an element directly under the action, depth 3 the children of
	// a Properties element found there. For RelayOutput > Properties > Mode, Properties is met at
	// depth 2 and Mode at depth 3.
	for (soap_node c = node.first_child(); c; c = c.next_sibling()) {
		std::string_view name = c.name();
		CAMD_LOG(CLOG_DEBUG, "level %d -> %s=%s\n", depth, c.name(), c.text());
		if (name.find("Mode") != std::string_view::npos)
			s->mode = cut(c.text(), 31);
		if (name.find("DelayTime") != std::string_view::npos)
			s->delay = cut(c.text(), 31);
		if (name.find("IdleState") != std::string_view::npos)
			s->idle = cut(c.text(), 31);
		// The depth test limits the recursion to one further level, however deeply the request is
		// nested.
		if (depth == 2 && name.find("Properties") != std::string_view::npos)
			read_properties(c, s, 3);
	}
}

} // namespace

// Accepts the relay named either by the text of a RelayOutputToken element or by the token
// attribute of a RelayOutput element.
int32_t Onvif_SetRelayOutputSettings(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	relay_settings s;
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		std::string_view name = c.name();
		CAMD_LOG(CLOG_DEBUG, "level one -> %s=%s\n", c.name(), c.text());
		// The longer name has to be tested first, since RelayOutputToken also contains RelayOutput
		// and would otherwise be searched for an attribute instead of its text.
		if (name.find("RelayOutputToken") != std::string_view::npos)
			s.token = cut(c.text(), ONVIF_TOKEN_MAX);
		else if (name.find("RelayOutput") != std::string_view::npos)
			s.token = cut(c.attribute("token"), ONVIF_TOKEN_MAX);
		// Run on each child of the action, so a Properties element placed directly under the
		// action is read too, its Mode then being met at depth 2.
		read_properties(c, &s, 2);
	}
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) {
		int32_t k = listed_relay(m, s.token);
		// Covers an unknown token and a request that gave none.
		if (k < 0)
			return static_cast<int32_t>(ONVIF_FAULT_SettingsInvalid);
		m.relay_output[k].mode = s.mode;
		m.relay_output[k].delay_time = s.delay;
		m.relay_output[k].idle_state = s.idle;
		return 0;
	});
	return result != 0 ? result : empty_answer(call, "SetRelayOutputSettingsResponse");
}

int32_t Onvif_SetRelayOutputState(soap_call &call)
{
	std::string token;
	soap_node action = relay_request(call.doc, &token);
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	std::string state = cut(action.child_text_containing("LogicalState"), 31);
	auto m = onvif_profile_current();
	bool found = false;
	for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++) {
		const onvif_relay_output &r = m->relay_output[k];
		if (token.empty() || r.token != token)
			continue;
		// Set before the working mode is looked at, so a listed relay whose mode is not 1 is still
		// answered with success, though no output operation is issued for it.
		found = true;
		if (emdio_get_working_mode(0, ONVIF_RELAY_TRIGGER, k) != 1)
			continue;
		// Zeroed, so duration stays 0 unless the relay is Monostable.
		emdio_output_operation op{};
		if (state == "active")
			op.io_op_type = IO_ACTION_ACTIVE;
		else if (state == "inactive")
			op.io_op_type = IO_ACTION_INACTIVE;
		else
			return ONVIF_FAULT_SettingsInvalid;
		// The parsed delay is multiplied by 1000, so 5 becomes 5000, and capped at INT32_MAX to
		// fit the 32-bit field.
		if (r.mode == "Monostable")
			op.duration = static_cast<int32_t>(std::min<int64_t>(onvif_relay_parse_duration(r.delay_time) * 1000,
									     INT32_MAX));
		emdio_set_io_output_operation_info(ONVIF_RELAY_TRIGGER, k, op, 0);
	}
	return found ? empty_answer(call, "SetRelayOutputStateResponse") : ONVIF_FAULT_SettingsInvalid;
}

int32_t Onvif_GetRelayOutputOptions(soap_call &call)
{
	std::string token;
	if (!relay_request(call.doc, &token))
		return ONVIF_FAULT_MustUnderstand;
	auto m = onvif_profile_current();
	// Without a token this is -1 and the loop lists every relay in use; with a listed token it
	// narrows the answer to that slot.
	int32_t only = listed_relay(*m, token);
	std::string s = "<tmd:GetRelayOutputOptionsResponse>";
	for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++)
		if (!m->relay_output[k].token.empty() && (only < 0 || only == k))
			s += "<tmd:RelayOutputOptions token=\"" + soap_xml_escape(m->relay_output[k].token) +
			     "\"><tmd:Mode>Monostable</tmd:Mode><tmd:DelayTimes>1 2</tmd:DelayTimes></tmd:RelayOutputOptions>";
	return soap_answer(call, s + "</tmd:GetRelayOutputOptionsResponse>");
}
