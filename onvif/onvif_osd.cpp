/*
 * onvif_osd.cpp - the on-screen display of the second media service.
 *
 * Sections: request; overlay; actions.
 */
#include "onvif/onvif_osd.h"

#include <cstdio>
#include <string_view>

#include "common_functions/common_log.h"
#include "component/image/hal_osd.h"
#include "onvif/onvif_media2.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"

/* ================================ request ================================ */

namespace {

std::string x(const std::string &text) { return soap_xml_escape(text); }

/* The token the model gives the one OSD. */
const char k_osd_token[] = "osd1";

/* Placement on the OSD's 0..10000 scale. */
constexpr int32_t k_osd_x = 5000;
constexpr int32_t k_lower_y = 9400;

// The request's texts as they were sent. An element that is missing leaves its field empty, and
// check() decides whether that is allowed.
struct osd_request {
	std::string token, vsc_token, type, position, persistent, text_type, text;
};

bool has(std::string_view name, const char *part) { return name.find(part) != std::string_view::npos; }

// Collects the fields without judging them. persistent_default stands in when the text carries no
// IsPersistentText attribute.
osd_request read_osd(const soap_node &action, const char *persistent_default)
{
	osd_request r;
	r.persistent = persistent_default;
	for (soap_node osd = action.first_child(); osd; osd = osd.next_sibling()) {
		if (!has(osd.local_name(), "OSD"))
			continue;
		const char *token = osd.attribute("token");
		// A missing attribute is a null pointer, from which a std::string must not be built.
		r.token = token ? token : "";
		for (soap_node c = osd.first_child(); c; c = c.next_sibling()) {
			std::string_view n = c.local_name();
			if (has(n, "VideoSourceConfigurationToken")) {
				r.vsc_token = c.text();
			} else if (has(n, "Type")) {
				// This is the OSD's own type. Position and TextString each have a Type child of
				// their own, read from inside those elements below.
				r.type = c.text();
			} else if (has(n, "Position")) {
				r.position = onvif_request_exact(c, "Type");
				// PlainText is taken below Position as well as below TextString; if both have it,
				// the later element wins.
				if (soap_node t = c.child("PlainText"))
					r.text = t.text();
			} else if (has(n, "TextString")) {
				if (const char *p = c.attribute("IsPersistentText"))
					r.persistent = p;
				r.text_type = onvif_request_exact(c, "Type");
				if (soap_node t = c.child("PlainText"))
					r.text = t.text();
			}
		}
	}
	return r;
}

/* The text becomes the device name that other interfaces print: control
 * characters and the quote, backslash and backquote are refused, as the
 * LAN search refuses them in a name. */
bool text_ok(const std::string &text)
{
	if (text.size() > ONVIF_OSD_TEXT_MAX)
		return false;
	// Read as unsigned so that the bytes of UTF-8 text, 0x80 and above, do not turn negative and
	// fail the test for control characters.
	for (unsigned char ch : text)
		if (ch < 0x20 || ch == 0x7f || ch == '\'' || ch == '\\' || ch == '`')
			return false;
	return true;
}

/* The checks after the first (which differs between create and set). */
int32_t check(const onvif_stream_profile &m, const osd_request &r)
{
	// The first failing test decides the fault: an unknown video source is NoConfig, the other
	// refusals are ConfigModify.
	if (r.vsc_token != m.vsc[0].token)
		return ONVIF_FAULT_NoConfig;
	if (r.token.size() > ONVIF_TOKEN_MAX || r.type != "Text" || r.persistent.size() > 31)
		return ONVIF_FAULT_ConfigModify;
	if (r.text_type != "Plain" || !text_ok(r.text))
		return ONVIF_FAULT_ConfigModify;
	// y_of() takes any other word for the top of the picture, so the position has to be one of
	// these two before it is used.
	if (r.position != "UpperRight" && r.position != "LowerRight")
		return ONVIF_FAULT_ConfigModify;
	return SOAP_OK;
}

int32_t y_of(const std::string &position) { return position == "LowerRight" ? k_lower_y : 0; }

/* ================================ overlay ================================ */

/* Switches and places the name window of stream 0; the window keeps its
 * colours and font. */
void reset_osd_font_win_param(int32_t x_pos, int32_t y_pos, int32_t enable)
{
	hal_osd_win_param param{};
	param.stream = 0;
	// Only this entry is filled in; the rest of the structure stays zero.
	hal_osd_window_param &w = param.windows[1];
	// The values are given by position, so they must follow the member order of
	// hal_osd_window_param.
	w = {1, enable, x_pos, y_pos, -1, -1, -1, 1, -1, 1, 0};
	printf("[%s] x=%d y=%d enable=%d\n", "Reset_osd_font_win_param", x_pos, y_pos, enable);
	hal_osd_set_param(&param);
}

void store_int(const char *key, int32_t value) { onvif_setting_set(key, std::to_string(value).c_str()); }

/* Stores the window on at the position with the text (osd.enable keeps
 * the OSD in the model after a restart). */
void store_shown(const osd_request &r)
{
	// The five values are set first and share the one commit at the end.
	store_int("osd.font", 1);
	store_int("osd.enable", 1);
	store_int("osd.font.startx", k_osd_x);
	store_int("osd.font.starty", y_of(r.position));
	onvif_setting_set("device.name", r.text.c_str());
	onvif_setting_commit();
}

} // namespace

/* ================================ actions ================================ */

/* A client that leaves the token empty gets the model's own token, so the
 * OSD it made exists for the following requests. */
int32_t media2_CreateOSD(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	osd_request r = read_osd(action, "false");
	// An empty token in the model means that there is no OSD, so the new one must not be stored
	// without a token.
	if (r.token.empty())
		r.token = k_osd_token;
	// The test for a free slot, the checks and the write share one edit; a fault returned inside
	// comes out as result.
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		if (!m.osd[0].token.empty())
			return ONVIF_FAULT_MaxOSDs;
		if (int32_t c = check(m, r); c != SOAP_OK)
			return c;
		// The token also serves as the name. The list follows the member order of onvif_osd.
		m.osd[0] = {r.token, r.token, r.vsc_token, r.type, r.position, r.persistent, r.text_type, r.text};
		store_shown(r);
		return SOAP_OK;
	});
	if (result != SOAP_OK)
		return result;
	// The picture is touched only after the edit has succeeded, so a refused request leaves the
	// display as it was.
	reset_osd_font_win_param(k_osd_x, y_of(r.position), 1);
	return soap_answer(call, "<tr2:CreateOSDResponse>" + soap_element("tr2:OSDToken", r.token) +
					    "</tr2:CreateOSDResponse>");
}

/* Setting an OSD while there is none is NoConfig. */
int32_t media2_SetOSD(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	const osd_request r = read_osd(action, "");
	bool unchanged = false;
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		onvif_osd &o = m.osd[0];
		// Tested before the tokens are compared, as an empty token in the request would otherwise
		// match the empty slot.
		if (o.token.empty())
			return ONVIF_FAULT_NoConfig;
		if (r.token != o.token)
			return ONVIF_FAULT_MaxOSDs;
		if (int32_t c = check(m, r); c != SOAP_OK)
			return c;
		// Has to be worked out before the fields are overwritten, or it would always be true.
		// Position and text are the values that the settings and the window depend on; when
		// neither changes, both are left alone.
		unchanged = r.position == o.position && r.text == o.plain_text;
		o.token = o.name = r.token;
		o.vsc_token = r.vsc_token;
		o.type = r.type;
		o.position = r.position;
		o.persistent = r.persistent;
		o.text_type = r.text_type;
		o.plain_text = r.text;
		if (!unchanged)
			store_shown(r);
		return SOAP_OK;
	});
	if (result != SOAP_OK)
		return result;
	if (!unchanged)
		reset_osd_font_win_param(k_osd_x, y_of(r.position), 1);
	return soap_answer(call, "<tr2:SetOSDResponse></tr2:SetOSDResponse>");
}

int32_t media2_DeleteOSD(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string token = onvif_request_text(action, "OSDToken");
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		// The test for an empty slot keeps a request without a token from matching an OSD that
		// does not exist.
		if (m.osd[0].token.empty() || token != m.osd[0].token)
			return ONVIF_FAULT_NoConfig;
		m.osd[0] = {};
		// Only the switches are cleared. The stored position and device name stay.
		store_int("osd.font", 0);
		store_int("osd.enable", 0);
		onvif_setting_commit();
		return SOAP_OK;
	});
	if (result != SOAP_OK)
		return result;
	// The position left in the settings is passed again, so the window is switched off where it
	// stands.
	reset_osd_font_win_param(onvif_setting_int("osd.font.startx"), onvif_setting_int("osd.font.starty"), 0);
	return soap_answer(call, "<tr2:DeleteOSDResponse></tr2:DeleteOSDResponse>");
}

int32_t media2_GetOSDs(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	std::string token = onvif_request_text(action, "OSDToken");
	auto m = onvif_profile_current();
	// Refers into the profile that m holds, so m must outlive the building of the reply.
	const onvif_osd &o = m->osd[0];
	// A request without a token lists what there is; one with a token must name the existing OSD.
	if (!token.empty() && token != o.token)
		return ONVIF_FAULT_NoConfig;
	std::string item;
	// With no OSD the item stays empty and the client gets an empty list, not a fault.
	if (!o.token.empty())
		item = "<tr2:OSDs token=\"" + x(o.token) + "\">" + soap_element("tt:VideoSourceConfigurationToken", o.vsc_token) +
		       soap_element("tt:Type", o.type) + "<tt:Position>" +
		       soap_element("tt:Type", o.position) + "</tt:Position><tt:TextString IsPersistentText=\"" + x(o.persistent) +
		       "\">" + soap_element("tt:Type", o.text_type) + soap_element("tt:PlainText", o.plain_text) +
		       "</tt:TextString></tr2:OSDs>";
	return soap_answer(call, "<tr2:GetOSDsResponse>" + item + "</tr2:GetOSDsResponse>");
}

int32_t media2_GetOSDOptions(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	auto m = onvif_profile_current();
	if (media2_find_token(m->vsc, onvif_request_text(action, "ConfigurationToken")) < 0)
		return ONVIF_FAULT_NoConfig;
	// These fixed options state what check() accepts and the single slot that CreateOSD fills, so
	// a change there has to be made here too.
	return soap_answer(call, "<tr2:GetOSDOptionsResponse><tr2:OSDOptions><tt:MaximumNumberOfOSDs Total=\"1\" PlainText=\"1\" "
		"Date=\"0\" Time=\"0\" DateAndTime=\"0\" /><tt:Type>Text</tt:Type><tt:PositionOption>UpperRight"
		"</tt:PositionOption><tt:PositionOption>LowerRight</tt:PositionOption><tt:TextOption><tt:Type>Plain"
		"</tt:Type></tt:TextOption></tr2:OSDOptions></tr2:GetOSDOptionsResponse>");
}
