/*
 * onvif_ptz_config.cpp - PTZ node, configurations and options.
 *
 * Sections: spaces; configuration element; node; configurations; media
 * profile binding; auxiliary command.
 */
#include "onvif/onvif_ptz_config.h"

#include <cstring>

#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "onvif/onvif_config_xml.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"

// These must stay string literals: the code below joins them to their suffixes by placing literals
// side by side, which does not work with a variable.
#define ONVIF_NS "http://www.onvif.org"
#define PTZ_SPACES ONVIF_NS "/ver10/tptz/PanTiltSpaces"
#define ZOOM_SPACES ONVIF_NS "/ver10/tptz/ZoomSpaces"

/* ================================ spaces ================================ */

namespace {

std::string x(const std::string &text) { return soap_xml_escape(text); }

// The inner text goes in as it stands, because it is often finished XML from a nested call. Text
// from the model or a request must therefore pass through x() first, or a "<" in a name would
// break the reply.
std::string tt(const char *tag, const std::string &inner)
{
	return std::string("<tt:") + tag + ">" + inner + "</tt:" + tag + ">";
}

// Both limits go in unescaped; callers pass either constants or text already run through x().
std::string range(const char *tag, const std::string &min, const std::string &max)
{
	return tt(tag, tt("Min", min) + tt("Max", max));
}

struct space_row {
	const char *element;
	const char *uri;
	const char *x_min, *x_max;
	bool has_y; /* pan/tilt spaces carry the same range for y */
};

// The elements are written in table order. PanTiltSpeedSpace is the one pan/tilt row without
// has_y, so it gets an XRange of 0.0 to 1.0 and no YRange.
const space_row k_spaces[] = {
	{"AbsolutePanTiltPositionSpace", PTZ_SPACES "/PositionGenericSpace", "-1.0", "1.0", true},
	{"AbsoluteZoomPositionSpace", ZOOM_SPACES "/PositionGenericSpace", "0.0", "1.0", false},
	{"RelativePanTiltTranslationSpace", PTZ_SPACES "/TranslationGenericSpace", "-1.0", "1.0", true},
	{"RelativeZoomTranslationSpace", ZOOM_SPACES "/TranslationGenericSpace", "-1.0", "1.0", false},
	{"ContinuousPanTiltVelocitySpace", PTZ_SPACES "/VelocityGenericSpace", "-1.0", "1.0", true},
	{"ContinuousZoomVelocitySpace", ZOOM_SPACES "/VelocityGenericSpace", "-1.0", "1.0", false},
	{"PanTiltSpeedSpace", PTZ_SPACES "/GenericSpeedSpace", "0.0", "1.0", false},
	{"ZoomSpeedSpace", ZOOM_SPACES "/ZoomGenericSpeedSpace", "0.0", "1.0", false},
};

// Shared by the node and by the configuration options, so a space added to the table appears in
// both answers.
std::string spaces_xml()
{
	std::string out;
	for (const space_row &s : k_spaces)
		out += tt(s.element, tt("URI", s.uri) + range("XRange", s.x_min, s.x_max) +
					     (s.has_y ? range("YRange", s.x_min, s.x_max) : ""));
	return out;
}

/* The node of GetNodes and GetNode (the latter lists auxiliary commands). */
std::string node_xml(bool with_aux)
{
	// The token "ptzt" also stands in Onvif_GetNode's test, in soap_get_ptzc_data and in the
	// model's node_token; a change here has to be made in all of them.
	return "<tptz:PTZNode token=\"ptzt\"><tt:Name></tt:Name>" + tt("SupportedPTZSpaces", spaces_xml()) +
	       "<tt:MaximumNumberOfPresets>20</tt:MaximumNumberOfPresets><tt:HomeSupported>true</tt:HomeSupported>" +
	       (with_aux ? "<tt:AuxiliaryCommands></tt:AuxiliaryCommands>" : "") + "</tptz:PTZNode>";
}

// The index is not checked and must lie in 0 to 20, the range of the PTZC_VALUES table.
const std::string &value(const onvif_ptzc &c, int32_t at) { return c.values[static_cast<size_t>(at)]; }

/* Slot 0's element wrapped in the reply element (the three listings all
 * answer slot 0 only: the model keeps no other). */
int32_t answer_slot0(soap_call &call, const char *response,
		     const char *element)
{
	if (!call.action)
		return ONVIF_FAULT_MustUnderstand;
	// Keeping the shared_ptr in m holds the record alive until the reply is built, even if a
	// writer switches in a new model meanwhile.
	auto m = onvif_profile_current();
	std::string inner = soap_get_ptzc_data(*m, m->ptzc[0], "tptz", 0);
	/* The element is written as PTZConfiguration: rename it for the reply. */
	const std::string from = "tptz:PTZConfiguration";
	// Both the opening and the closing tag are renamed. The search goes on from at + 1 because the
	// replacement may contain the searched text: for "PTZConfiguration" it is the same text, and
	// searching again from at would loop forever.
	for (size_t at = inner.find(from); at != std::string::npos; at = inner.find(from, at + 1))
		inner.replace(at, from.size(), std::string("tptz:") + element);
	return soap_answer(call, std::string("<tptz:") + response + ">" + inner + "</tptz:" + response + ">");
}

} // namespace

/* ================================ configuration element ================================ */

std::string soap_get_ptzc_data(const onvif_stream_profile &m, const onvif_ptzc &c, const char *prefix, int32_t kind)
{
	// A kind of 1 writes the second media service's form, an element named PTZ; other values give
	// PTZConfiguration. With prefix "tptz" and kind 0 the element is tptz:PTZConfiguration.
	const std::string el = std::string(prefix) + (kind == 1 ? ":PTZ" : ":PTZConfiguration");
	const int32_t form = kind == 1 ? ONVIF_FORM_MEDIA2 : ONVIF_FORM_MEDIA;
	// The count is worked out from the profiles' ptz_id fields each time and not stored, so
	// binding or unbinding a profile needs no counter kept in step. The form passed here must
	// match the element's.
	const int32_t uses = onvif_config_use_count(m, &onvif_profile_slot::ptz_id, form);
	std::string limits;
	// Relies on four neighbouring values from PTZC_PT_X_MIN on: x minimum, x maximum, y minimum, y
	// maximum. The first pass reads offsets 0 and 1, the second 2 and 3.
	for (int32_t i = 0; i < 2; i++)
		limits += range(i ? "YRange" : "XRange", x(value(c, PTZC_PT_X_MIN + 2 * i)),
				x(value(c, PTZC_PT_X_MIN + 2 * i + 1)));
	// The texts taken from the configuration go through x(), because Onvif_SetConfiguration can
	// fill name, speeds and timeout with whatever a client sent.
	return "<" + el + " token=\"" + x(c.token) + "\">" + tt("Name", x(c.name)) +
	       tt("UseCount", std::to_string(uses)) + tt("NodeToken", "ptzt") +
	       tt("DefaultAbsolutePantTiltPositionSpace", PTZ_SPACES "/PositionGenericSpace") +
	       tt("DefaultAbsoluteZoomPositionSpace", ZOOM_SPACES "/PositionGenericSpace") +
	       tt("DefaultRelativePanTiltTranslationSpace", PTZ_SPACES "/TranslationGenericSpace") +
	       tt("DefaultRelativeZoomTranslationSpace", ZOOM_SPACES "/TranslationGenericSpace") +
	       tt("DefaultContinuousPanTiltVelocitySpace", PTZ_SPACES "/VelocityGenericSpace") +
	       tt("DefaultContinuousZoomVelocitySpace", ZOOM_SPACES "/VelocityGenericSpace") +
	       tt("DefaultPTZSpeed", "<tt:PanTilt x=\"" + x(value(c, PTZC_SPEED_PT_X)) + "\" y=\"" +
					     x(value(c, PTZC_SPEED_PT_Y)) + "\" space=\"" PTZ_SPACES
					     "/GenericSpeedSpace\"></tt:PanTilt><tt:Zoom x=\"" +
					     x(value(c, PTZC_SPEED_ZOOM_X)) +
					     "\" space=\"" ZOOM_SPACES "/ZoomGenericSpeedSpace\"></tt:Zoom>") +
	       tt("DefaultPTZTimeout", x(value(c, PTZC_TIMEOUT))) +
	       tt("PanTiltLimits", tt("Range", tt("URI", PTZ_SPACES) + limits)) +
	       tt("ZoomLimits", tt("Range", tt("URI", ZOOM_SPACES) + range("XRange", x(value(c, PTZC_ZOOM_MIN)),
									    x(value(c, PTZC_ZOOM_MAX))))) +
	       "<tt:Extension></tt:Extension></" + el + ">";
}

void onvif_ptz_attach_writer()
{
	// Static, so that the address handed over stays valid after this function returns.
	static const onvif_ptz_xml_ops ops = {soap_get_ptzc_data};
	onvif_attach_ptz_xml(&ops);
}

/* ================================ node ================================ */

int32_t Onvif_GetNodes(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	return soap_answer(call, "<tptz:GetNodesResponse>" + node_xml(false) + "</tptz:GetNodesResponse>");
}

// Each child whose name contains NodeToken must hold "ptzt" somewhere in its text: "ptzt" and
// "ptzt1" pass, "ptz" gives NoEntity. A request without such a child gets the node as well.
int32_t Onvif_GetNode(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	/* Any token holding the node's name is taken as the node. */
	for (soap_node c = action.first_child(); c; c = c.next_sibling())
		if (std::string_view(c.name()).find("NodeToken") != std::string_view::npos &&
		    !strstr(c.text(), "ptzt"))
			return ONVIF_FAULT_NoEntity;
	return soap_answer(call, "<tptz:GetNodeResponse>" + node_xml(true) + "</tptz:GetNodeResponse>");
}

/* ================================ configurations ================================ */

int32_t Onvif_GetConfigurations(soap_call &call)
{
	return answer_slot0(call, "GetConfigurationsResponse", "PTZConfiguration");
}

int32_t Onvif_GetConfiguration(soap_call &call)
{
	return answer_slot0(call, "GetConfigurationResponse", "PTZConfiguration");
}

int32_t Onvif_GetCompatibleConfigurations(soap_call &call)
{
	return answer_slot0(call, "GetCompatibleConfigurationsResponse", "PTZConfiguration");
}

// The answer does not depend on the model: the spaces come from k_spaces and the timeout range is
// fixed, so it is the same before and after a SetConfiguration.
int32_t Onvif_GetConfigurationOptions(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	return soap_answer(call, "<tptz:GetConfigurationOptionsResponse><tptz:PTZConfigurationOptions>" + tt("Spaces", spaces_xml()) +
			range("PTZTimeout", "PT1S", "PT10S") +
			"</tptz:PTZConfigurationOptions></tptz:GetConfigurationOptionsResponse>");
}

namespace {

/* What a SetConfiguration request asks to change (empty: keep). */
struct ptzc_change {
	// A field sent empty looks the same as one not sent, and put() keeps the old value in both
	// cases, so a request can replace a value but not blank it. An empty token is different: it
	// matches no configuration.
	std::string token, force, name, timeout, pt_x, pt_y, zoom_x;
};

// The text must not be null, since a std::string cannot be built from a null pointer; callers with
// an optional attribute test it first.
std::string cut(const char *text, size_t max) { return std::string(text).substr(0, max); }

void read_speed(const soap_node &speed, ptzc_change *ch)
{
	for (soap_node s = speed.first_child(); s; s = s.next_sibling()) {
		std::string_view n = s.name();
		const char *ax = s.attribute("x"), *ay = s.attribute("y");
		if (n.find("PanTilt") != std::string_view::npos) {
			// A missing attribute becomes an empty text, which means keep: a PanTilt with just
			// x="0.5" changes the x speed and leaves y as it was.
			ch->pt_x = ax ? cut(ax, 31) : "";
			ch->pt_y = ay ? cut(ay, 31) : "";
		} else if (n.find("Zoom") != std::string_view::npos)
			ch->zoom_x = ax ? cut(ax, 31) : "";
	}
}

void read_change(const soap_node &action, ptzc_change *ch)
{
	// The request is read on two levels: the configuration's token and ForcePersistence are
	// children of the action, the settings are grandchildren. Names are matched by containing the
	// word, so the namespace prefix does not matter.
	for (soap_node c = action.first_child(); c; c = c.next_sibling()) {
		std::string_view n = c.name();
		if (n.find("PTZConfiguration") != std::string_view::npos) {
			const char *token = c.attribute("token");
			ch->token = token ? cut(token, ONVIF_TOKEN_MAX) : "";
		}
		if (n.find("ForcePersistence") != std::string_view::npos)
			ch->force = cut(c.text(), 31);
		// A NodeToken is read past, so a request cannot move the configuration to another node.
		// Where an element is repeated, the last one that is not skipped decides.
		for (soap_node g = c.first_child(); g; g = g.next_sibling()) {
			std::string_view gn = g.name();
			if (gn.find("DefaultPTZTimeout") != std::string_view::npos)
				ch->timeout = cut(g.text(), 31);
			else if (gn.find("DefaultPTZSpeed") != std::string_view::npos)
				read_speed(g, ch);
			else if (gn.find("NodeToken") != std::string_view::npos)
				continue;
			else if (gn.find("Name") != std::string_view::npos)
				ch->name = cut(g.text(), ONVIF_TOKEN_MAX);
		}
	}
}

void put(std::string *field, const std::string &text)
{
	if (!text.empty())
		*field = text;
}

void raise_ptz_change(const std::string &token)
{
	// The token "ptzc0" gives the text "ptzc0 PTZ". The whole text is limited to 63 bytes, so a
	// long token loses part of the suffix. Onvif_SetConfiguration passes a configuration's token,
	// Onvif_RemovePTZConfiguration a profile's.
	std::string text = (token + " PTZ").substr(0, ONVIF_TOKEN_MAX);
	TriggerH(19, 0, 3, 0, 0, 0, text.c_str(), static_cast<int32_t>(text.size()), 0, 1);
}

} // namespace

int32_t Onvif_SetConfiguration(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	ptzc_change ch;
	// The request is read in full before the edit starts, so the writer lock is held just for
	// applying it.
	read_change(action, &ch);
	std::string token;
	/* In memory only: the next rebuild of the model brings back the keys. */
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		for (onvif_ptzc &c : m.ptzc) {
			// An empty token is skipped because unused slots have empty tokens too and would
			// otherwise match.
			if (ch.token.empty() || c.token != ch.token)
				continue;
			put(&c.name, ch.name);
			put(&c.values[PTZC_SPEED_PT_X], ch.pt_x);
			put(&c.values[PTZC_SPEED_PT_Y], ch.pt_y);
			put(&c.values[PTZC_SPEED_ZOOM_X], ch.zoom_x);
			put(&c.values[PTZC_TIMEOUT], ch.timeout);
			put(&c.force_persistence, ch.force);
			// Copied out for the event, because the reference m is valid only while the change
			// runs.
			token = c.token;
			return SOAP_OK;
		}
		return ONVIF_FAULT_NoConfig;
	});
	if (result != SOAP_OK)
		return result;
	// Raised after the edit has returned: the new model is then in place, a refused request raises
	// nothing, and the event call runs without the writer lock.
	raise_ptz_change(token);
	return soap_answer(call, "<tptz:SetConfigurationResponse></tptz:SetConfigurationResponse>");
}

/* ================================ media profile binding ================================ */

namespace {

/* Stores the profile slot's three PTZ keys; a failed write is logged (the
 * model already holds the change, the reply does not depend on it). */
void store_ptz_keys(int32_t slot, const std::string &id, const std::string &token, const std::string &name)
{
	const std::pair<const char *, const std::string *> keys[] = {
		{"ptz.id", &id}, {"ptz.token", &token}, {"ptz.name", &name}};
	// Each key is written on its own, so one failure does not keep the others from being tried.
	// Empty texts, as Onvif_RemovePTZConfiguration passes them, overwrite the stored binding.
	for (const auto &[what, text] : keys)
		if (onvif_setting_set(onvif_profile_key(slot, what).c_str(), text->c_str()) != 0)
			CAMD_LOG(CLOG_ERROR, "PTZ configuration of profile %d: %s not stored\n", slot, what);
}

} // namespace

int32_t Onvif_AddPTZConfiguration(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	const std::string profile = cut(onvif_request_text(action, "ProfileToken").c_str(), 31);
	const std::string config = cut(onvif_request_text(action, "ConfigurationToken").c_str(), 31);
	const int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		const int32_t p = onvif_profile_find(m, profile);
		if (p < 0)
			return ONVIF_FAULT_NoProfile;
		onvif_ptzc &own = m.ptzc[static_cast<size_t>(p)];
		int32_t id = p;
		// A slot that already has a configuration accepts just that one's token and is bound under
		// its own number. An empty slot takes over a copy from the slot that holds the requested
		// token: profile slot 5 asking for "ptzc0" from slot 0 gets the record in ptzc[5] and a
		// ptz_id of "0".
		if (!own.token.empty()) {
			if (own.token != config)
				return ONVIF_FAULT_NoConfig;
		} else {
			id = -1;
			// The test for an empty config matters here: the profile's own slot has an empty token
			// at this point and would match a request that names none.
			for (int32_t c = 0; c < ONVIF_PROFILE_SLOTS && id < 0; c++)
				if (!config.empty() && m.ptzc[static_cast<size_t>(c)].token == config)
					id = c;
			if (id < 0)
				return ONVIF_FAULT_NoConfig;
			own = m.ptzc[static_cast<size_t>(id)];
		}
		m.profile[static_cast<size_t>(p)].ptz_id = std::to_string(id);
		// Stored inside the change, under the writer lock, so two requests for one profile cannot
		// leave the keys of one and the model of the other.
		store_ptz_keys(p, std::to_string(id), own.token, own.name);
		return SOAP_OK;
	});
	if (result != SOAP_OK)
		return result;
	return soap_answer(call, "<trt:AddPTZConfigurationResponse></trt:AddPTZConfigurationResponse>");
}

int32_t Onvif_RemovePTZConfiguration(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	const std::string profile = cut(onvif_request_text(action, "ProfileToken").c_str(), 31);
	// The result is not used: for an unknown profile the copy is discarded, and the event and the
	// normal reply follow all the same.
	onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		const int32_t p = onvif_profile_find(m, profile);
		if (p < 0)
			return ONVIF_FAULT_NoProfile; /* nothing to change */
		// Only the binding is cleared. The record in ptzc[p] stays, so a later
		// Onvif_AddPTZConfiguration finds the slot filled and compares the requested token with
		// it.
		m.profile[static_cast<size_t>(p)].ptz_id.clear();
		store_ptz_keys(p, "", "", "");
		return SOAP_OK;
	});
	/* An unknown profile is no fault: the profile holds no PTZ either way. */
	raise_ptz_change(profile);
	return soap_answer(call, "<trt:RemovePTZConfigurationResponse></trt:RemovePTZConfigurationResponse>");
}

/* ================================ auxiliary command ================================ */

int32_t Onvif_SendAuxiliaryCommand(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	/* No auxiliary device is driven: the data comes back as it was sent
	 * (none: an empty answer). */
	const std::string data = cut(onvif_request_text(action, "AuxiliaryData").c_str(), 199);
	// The echo is limited to 199 bytes: a text of 250 bytes comes back as its first 199.
	return soap_answer(call, "<tptz:SendAuxiliaryCommandResponse>" + soap_element("tptz:AuxiliaryResponse", data) +
					    "</tptz:SendAuxiliaryCommandResponse>");
}
