/*
 * onvif_imaging.cpp - the imaging service.
 *
 * Sections: helpers; reading; changing.
 */
#include "onvif/onvif_imaging.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "camd/day_night.h"
#include "camd/ipcam_image_quality.h"
#include "camd/ipcam_video_center.h"
#include "common_functions/common_log.h"
#include "component/img_function_registry/img_function_registry.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/video_setting_store.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"

/* ================================ helpers ================================ */

namespace {

// A 39th item in one request refuses the whole request, because imaging_change::add tests the
// count before it appends.
constexpr int32_t k_max_items = 38;
// Bounds the stored keys and values in add() and also the raw number text that whole() accepts.
constexpr size_t k_item_text_max = 64;
// Items with this function are pulled out of the normal store-and-sync loop and go through
// apply_ir_cut instead.
constexpr uint32_t k_ircut_function = IMG_FUNCTION_IRCUT;

/* The keys of the phase the camera is in. */
struct phase {
	// Both flags are read once, when the object is built, so all keys taken from one phase agree
	// even if the camera changes over during the request. Any answer other than 1 counts as night,
	// or as linear.
	bool day = onvif_is_day_mode() == 1;
	bool hdr = avsetting_get_hdr_mode(0) == 1;
	/* "image.<what>day" (with "hdr." first when hdr_key and HDR runs). */
	std::string key(const char *what, bool hdr_key = false) const
	{
		// No separator stands before the phase: by day with HDR running, key("brightness", true)
		// gives "image.hdr.brightnessday", while key("wdr") gives "image.wdrday".
		return std::string("image.") + (hdr_key && hdr ? "hdr." : "") + what + (day ? "day" : "night");
	}
};

std::string setting(const std::string &key) { return onvif_setting(key.c_str(), 64); }

/* The sharpness range: features.sharpness, else the stored 0..100 scale the
 * web pages write. GetImagingSettings answers the stored value, so GetOptions
 * and SetImagingSettings must use this same range for it to be written back. */
void sharpness_range(int32_t *minimum, int32_t *maximum)
{
	// Any result but 1 replaces both bounds, so a half-read pair is never used.
	if (onvif_get_nvram_range("features.sharpness", minimum, maximum) != 1) {
		*minimum = 0;
		*maximum = 100;
	}
}

bool ptz_model() { return onvif_setting_int("FEATURE_SYS_PTZ") > 0; }

/* The WDR levels: a PTZ model's switch is the HDR sensor mode with level 0;
 * otherwise the stored image.wdr level of the pipeline (1..5, "auto" 2). */
constexpr int32_t k_wdr_level_min = 1, k_wdr_level_max = 5, k_wdr_level_auto = 2;

/* The video source token of a Get request: 0, or the fault. */
int32_t check_token(const soap_node &action, const char *operation)
{
	// The token is accepted in three places: below an element named after the operation, as the
	// text of a direct VideoSourceToken child, or in a second VideoSourceToken nested inside that
	// child. The first form wins when both are there.
	const char *token = nullptr;
	if (soap_node inner = action.child(operation))
		token = get_xml_sub_child(inner, "VideoSourceToken", 0);
	else if (soap_node t = action.child("VideoSourceToken"))
		token = *t.text() ? t.text() : get_xml_sub_child(t, "VideoSourceToken", 0);
	else {
		CAMD_LOG(CLOG_WARN, "[%s] Failed to get l_xml_getoption tag\n", operation);
		return ONVIF_FAULT_NoConfig;
	}
	// A missing token and an empty one get the same fault, and this test must come before strcmp,
	// which cannot take null.
	if (!token || !*token) {
		CAMD_LOG(CLOG_WARN, "[%s] Invalid VideoSourceToken tag (vsc0 / NULL)\n", operation);
		return ONVIF_FAULT_NoConfig;
	}
	if (strcmp(token, "vsc0") != 0) {
		CAMD_LOG(CLOG_WARN, "[%s] Invalid VideoSourceToken tag (vsc0 / %s)\n", operation, token);
		return ONVIF_FAULT_NoConfig;
	}
	return 0;
}

const char *ir_cut_text(const std::string &stored)
{
	// The reverse of the mapping in change_setting, which writes 0, 1 or 2; a stored 3 also reads
	// as AUTO. Null for other values lets the caller answer the stored text itself.
	return stored == "0" || stored == "3" ? "AUTO" : stored == "1" ? "ON" : stored == "2" ? "OFF" : nullptr;
}

} // namespace

/* ================================ reading ================================ */

int32_t Onvif_GetImagingSettings(soap_call &call)
{
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	// check_token has already logged the reason, so its fault is passed on unchanged.
	if (int32_t fault = check_token(action, "GetImagingSettings"))
		return fault;
	// One phase serves the whole answer, so day and night values cannot be mixed in it.
	const phase ph;
	const std::string dn = setting("image.dn.switch"), hdr = ptz_model() ? setting("sensor0.hdr") : "";
	const char *ir_cut = ir_cut_text(dn);
	std::string wdr;
	if (ptz_model()) {
		// On a PTZ model any stored value but "0" reads as ON. The level is fixed at 0.0, the
		// single value that GetOptions offers and change_wdr accepts there.
		wdr = std::string("<tt:Mode>") + (hdr == "0" ? "OFF" : "ON") + "</tt:Mode><tt:Level>0.0</tt:Level>";
	} else {
		/* What SetImagingSettings stores and the pipeline applies. */
		const std::string level = setting(ph.key("wdr"));
		// "off" and "auto" both answer level 2, since neither holds a number. Other text is
		// clamped: "9" answers 5, and text that is no number becomes 0 in atoi and answers 1.
		int32_t n = k_wdr_level_auto;
		if (level != "off" && level != "auto")
			n = std::clamp(atoi(level.c_str()), k_wdr_level_min, k_wdr_level_max);
		wdr = std::string("<tt:Mode>") + (level == "off" ? "OFF" : "ON") + "</tt:Mode><tt:Level>" +
		      std::to_string(n) + ".0</tt:Level>";
	}
	// ".0" is pasted behind the stored text without parsing it, so "50" becomes "50.0". This
	// relies on whole numbers in the store, which is why the setters drop fractions.
	auto number = [](const std::string &key) { return soap_xml_escape(setting(key)) + ".0"; };
	// Only the presence of "auto" somewhere in the stored mode counts; everything else is answered
	// as MANUAL.
	const std::string awb = setting(ph.key("awb.mode"));
	// The escaped IR-cut fallback is a temporary whose c_str() is used here. It lives until the
	// full expression ends, so it must stay inside this one statement. Stabilisation and defogging
	// read as ON for any stored text but "0".
	const std::string text =
		"<timg:GetImagingSettingsResponse><timg:ImagingSettings><tt:Brightness>" +
		number(ph.key("brightness", true)) + "</tt:Brightness><tt:ColorSaturation>" +
		number(ph.key("saturation", true)) + "</tt:ColorSaturation><tt:Contrast>" +
		number(ph.key("contrast", true)) + "</tt:Contrast><tt:IrCutFilter>" +
		(ir_cut ? ir_cut : soap_xml_escape(dn).c_str()) + "</tt:IrCutFilter><tt:Sharpness>" +
		number(ph.key("sharpness", true)) + "</tt:Sharpness><tt:WideDynamicRange>" + wdr +
		"</tt:WideDynamicRange><tt:WhiteBalance><tt:Mode>" +
		(awb.find("auto") != std::string::npos ? "AUTO" : "MANUAL") + "</tt:Mode><tt:CrGain>" +
		number(ph.key("awb.rgain")) + "</tt:CrGain><tt:CbGain>" + number(ph.key("awb.bgain")) +
		"</tt:CbGain></tt:WhiteBalance><tt:Extension><tt:ImageStabilization><tt:Mode>" +
		(setting("EIS") != "0" ? "ON" : "OFF") +
		"</tt:Mode></tt:ImageStabilization><tt:Extension><tt:Extension><tt:Defogging><tt:Mode>" +
		(setting(ph.key("defog", true)) != "0" ? "ON" : "OFF") +
		"</tt:Mode></tt:Defogging></tt:Extension></tt:Extension></tt:Extension></timg:ImagingSettings>"
		"</timg:GetImagingSettingsResponse>";
	return soap_answer(call, text);
}

int32_t Onvif_GetOptions(soap_call &call)
{
	// The ranges sent here have to match what the setters check: 0 to 100 for brightness,
	// saturation and contrast, and the shared sharpness range.
	int32_t minimum = 0, maximum = 100;
	sharpness_range(&minimum, &maximum);
	// A PTZ model offers 0 to 0 because its WDR is a plain switch; the others offer the levels 1
	// to 5 that change_wdr stores.
	const int32_t wdr_min = ptz_model() ? 0 : k_wdr_level_min, wdr_max = ptz_model() ? 0 : k_wdr_level_max;
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	if (int32_t fault = check_token(action, "GetOptions"))
		return fault;
	const std::string text =
		"<timg:GetOptionsResponse><timg:ImagingOptions><tt:Brightness><tt:Min>0.0</tt:Min><tt:Max>100.0</tt:Max>"
		"</tt:Brightness><tt:ColorSaturation><tt:Min>0.0</tt:Min><tt:Max>100.0</tt:Max></tt:ColorSaturation>"
		"<tt:Contrast><tt:Min>0.0</tt:Min><tt:Max>100.0</tt:Max></tt:Contrast>"
		"<tt:IrCutFilterModes>ON</tt:IrCutFilterModes><tt:IrCutFilterModes>OFF</tt:IrCutFilterModes>"
		"<tt:IrCutFilterModes>AUTO</tt:IrCutFilterModes><tt:Sharpness><tt:Min>" +
		std::to_string(minimum) + ".0</tt:Min><tt:Max>" + std::to_string(maximum) +
		".0</tt:Max></tt:Sharpness><tt:WideDynamicRange><tt:Mode>ON</tt:Mode><tt:Mode>OFF</tt:Mode><tt:Level>"
		"<tt:Min>" + std::to_string(wdr_min) + ".0</tt:Min><tt:Max>" + std::to_string(wdr_max) +
		".0</tt:Max></tt:Level></tt:WideDynamicRange><tt:WhiteBalance><tt:Mode>AUTO"
		"</tt:Mode><tt:Mode>MANUAL</tt:Mode><tt:YrGain><tt:Min>1.0</tt:Min><tt:Max>255.0</tt:Max></tt:YrGain>"
		"<tt:YbGain><tt:Min>1.0</tt:Min><tt:Max>255.0</tt:Max></tt:YbGain></tt:WhiteBalance><tt:Extension>"
		"<tt:ImageStabilization><tt:Mode>ON</tt:Mode><tt:Mode>OFF</tt:Mode></tt:ImageStabilization><tt:Extension>"
		"<tt:Extension><tt:DefoggingOptions><tt:Mode>ON</tt:Mode><tt:Mode>OFF</tt:Mode><tt:Level>false</tt:Level>"
		"</tt:DefoggingOptions></tt:Extension></tt:Extension></tt:Extension></timg:ImagingOptions>"
		"</timg:GetOptionsResponse>";
	return soap_answer(call, text);
}

/* ================================ changing ================================ */

namespace {

// One setting waiting to be stored. After the commit, function tells the image pipeline which
// quality to take up again.
struct image_item {
	std::string key, value;
	uint32_t function;
};

/* A change being collected; any refusal is SettingsInvalid. Nothing is
 * stored or switched until every part has been validated. */
struct imaging_change {
	// Fixed when the request starts, so all keys of one change belong to the same phase.
	phase ph;
	int32_t sharp_min = 0, sharp_max = 100;
	std::vector<image_item> items;
	// Once set it is never cleared; the loops in Onvif_SetImagingSettings2 stop on it and nothing
	// collected so far gets stored.
	bool refused = false;
	// Null leaves the switch alone. It only points at the literals "0" and "1", so nobody has to
	// free it.
	const char *hdr = nullptr; /* the HDR switch to store, when it changes */
	// -1 leaves stabilisation alone; 0 and 1 are the new states.
	int32_t eis = -1;          /* the stabilisation to switch to, when it changes */

	void add(const std::string &key, const std::string &value, uint32_t function)
	{
		// This refusal writes no log line, unlike refuse().
		if (items.size() >= k_max_items || key.size() > k_item_text_max || value.size() > k_item_text_max)
			refused = true;
		else
			items.push_back({key, value, function});
	}
	/* format takes the operation's name and the refused text. */
	void refuse(const char *format, const char *value)
	{
		// A long client text is cut to fit the buffer. The finished line is then logged through
		// "%s", so percent signs sent by the client are not read as formats.
		char line[256];
		snprintf(line, sizeof line, format, "SetImagingSettings", value ? value : "");
		CAMD_LOG(CLOG_WARN, "%s", line);
		refused = true;
	}
};

/* The whole part of a decimal number within [minimum, maximum]. */
bool whole(const char *text, int32_t minimum, int32_t maximum, int32_t *out)
{
	// The length is limited before strtod sees the text, and null or empty text fails instead of
	// reading as 0.
	if (!text || !*text || strlen(text) > k_item_text_max)
		return false;
	char *end = nullptr;
	const double v = strtod(text, &end);
	// The end test refuses trailing text such as "50abc". The letters x and n rule out
	// hexadecimal, "nan" and "inf", and isfinite catches an overflow such as "1e999".
	if (!end || *end || !std::isfinite(v) || strpbrk(text, "xXnN"))
		return false;
	// The fraction is dropped before the range test: within 0 to 100, "100.9" passes as 100 and
	// "101" fails. Testing the range before the cast matters, since converting a double that does
	// not fit an int32_t is undefined.
	const double t = std::trunc(v);
	if (t < minimum || t > maximum)
		return false;
	*out = static_cast<int32_t>(t);
	return true;
}

// Only validates: the parsed number is dropped, and a bad text marks the change as refused. The
// caller has to look at c.refused itself.
void read_level(imaging_change &c, const char *format, const char *text, int32_t low, int32_t high)
{
	int32_t v = 0;
	if (!whole(text, low, high, &v))
		c.refuse(format, text);
}

void change_wdr(imaging_change &c, const soap_node &wdr)
{
	// A missing Mode becomes an empty text and ends in the invalid mode refusal below.
	const std::string mode = get_xml_sub_child(wdr, "Mode", 0) ? get_xml_sub_child(wdr, "Mode", 0) : "";
	const char *level = get_xml_sub_child(wdr, "Level", 0);
	const bool ptz = ptz_model();
	std::string value;
	if (mode == "OFF") {
		// The level key is set to "off" on every model; a PTZ model also turns its sensor switch
		// off, but only when it is not off already, which spares a restart.
		value = "off";
		if (ptz && onvif_setting("sensor0.hdr", 16) != "0")
			c.hdr = "0";
	} else if (mode == "ON") {
		// An empty Level element is refused on every model. An absent one passes on a PTZ model
		// but fails on the others, where whole() rejects the empty text.
		if (level && !*level)
			return c.refuse("[%s] WDR: Invalid level value (mode:%s)\n", "ON");
		// Stays 0 on a PTZ model, whose level is checked but not read. Elsewhere it takes the
		// whole level, so "3.7" is stored as "3".
		int32_t n = 0;
		if (ptz && level)
			read_level(c, "[%s] WDR: Invalid level value (level:%s)\n", level, 0, 0);
		else if (!ptz && !whole(level ? level : "", k_wdr_level_min, k_wdr_level_max, &n))
			c.refuse("[%s] WDR: Invalid level value (level:%s)\n", level ? level : "");
		// The checks above record a refusal without leaving the function, so it has to be caught
		// here before the HDR switch is planned.
		if (c.refused)
			return;
		// Only a stored "0" counts as a change; with HDR already on, no restart is planned.
		if (ptz && onvif_setting("sensor0.hdr", 16) == "0")
			c.hdr = "1";
		/* The pipeline reads a whole level. */
		value = ptz ? (level ? level : "") : std::to_string(n);
	} else {
		return c.refuse("[%s] WDR: Invalid mode (mode:%s)\n", mode.c_str());
	}
	// This key ignores HDR, unlike brightness or sharpness, and has to stay the one
	// GetImagingSettings reads back.
	c.add(c.ph.key("wdr"), value, IMG_FUNCTION_WDR);
}

void change_white_balance(imaging_change &c, const soap_node &wb)
{
	// Mode and both gains are optional; what the request leaves out keeps its stored value.
	if (const char *mode = get_xml_sub_child(wb, "Mode", 0)) {
		if (strcmp(mode, "AUTO") != 0 && strcmp(mode, "MANUAL") != 0)
			return c.refuse("[%s] WhiteBalance mode =%s (ONVIF_FAULT_ConfigModify)\n", mode);
		// Stored in lower case because GetImagingSettings searches the stored text for "auto".
		c.add(c.ph.key("awb.mode"), strcmp(mode, "AUTO") == 0 ? "auto" : "manual", IMG_FUNCTION_AWB_MODE);
	}
	const struct {
		const char *element, *key, *format;
		uint32_t function;
	} gains[] = {{"CrGain", "awb.rgain", "[%s] WhiteBalance CrGain =%s (ONVIF_FAULT_ConfigModify)\n",
		      IMG_FUNCTION_AWB_RGAIN},
		     {"CbGain", "awb.bgain", "[%s] WhiteBalance CbGain =%s (ONVIF_FAULT_ConfigModify)\n",
		      IMG_FUNCTION_AWB_BGAIN}};
	for (const auto &g : gains) {
		const char *text = get_xml_sub_child(wb, g.element, 0);
		int32_t v = 0;
		if (!text)
			continue;
		// A mode collected just before a bad gain does no harm: the refusal keeps the whole list
		// from being stored.
		if (!whole(text, 0, 255, &v))
			return c.refuse(g.format, text);
		c.add(c.ph.key(g.key), std::to_string(v), g.function);
	}
}

/* Stabilisation acts at once through the PTZ centre, which owns the warp. */
void change_extension(imaging_change &c, const soap_node &extension)
{
	if (soap_node eis = extension.child("ImageStabilization")) {
		const char *mode = get_xml_sub_child(eis, "Mode", 0);
		const int32_t on = mode && strcmp(mode, "ON") == 0 ? 1 : 0;
		// Only a real difference is recorded, so repeating the current state does not run the PTZ
		// centre again.
		if (onvif_setting_int("EIS") != on)
			c.eis = on;
	}
	// Defogging sits three Extension levels deep, the same path GetImagingSettings writes.
	soap_node inner = extension.child("Extension");
	soap_node defog = inner ? inner.child("Extension").child("Defogging") : soap_node();
	if (defog) {
		const char *mode = get_xml_sub_child(defog, "Mode", 0);
		// A defogging mode that is neither ON nor OFF is passed over and does not refuse the
		// request.
		if (mode && (!strcmp(mode, "ON") || !strcmp(mode, "OFF")))
			c.add(c.ph.key("defog", true), !strcmp(mode, "ON") ? "1" : "0", IMG_FUNCTION_DEFOG);
	}
}

// Sends one child of ImagingSettings to its check and queues the result. Elements it does not know
// are ignored without a refusal.
void change_setting(imaging_change &c, const soap_node &e)
{
	const std::string_view name = e.local_name();
	const char *text = e.text();
	int32_t v = 0;
	struct plain {
		const char *element, *key;
		uint32_t function;
	} static const k_plain[] = {{"Brightness", "brightness", IMG_FUNCTION_BRIGHTNESS},
				    {"ColorSaturation", "saturation", IMG_FUNCTION_SATURATION},
				    {"Contrast", "contrast", IMG_FUNCTION_CONSTRAST}};
	for (const plain &p : k_plain)
		if (name == p.element) {
			if (!whole(text, 0, 100, &v))
				return c.refuse("[%s] value=%s (ONVIF_FAULT_ConfigModify)\n", text);
			// Storing the parsed number turns "50.0" into "50", the form to which the reading side
			// appends ".0".
			return c.add(c.ph.key(p.key, true), std::to_string(v), p.function);
		}
	if (name == "IrCutFilter") {
		const int32_t mode = !strcmp(text, "ON") ? 1 : !strcmp(text, "OFF") ? 2 : !strcmp(text, "AUTO") ? 0 : -1;
		if (mode < 0)
			return c.refuse("[%s] IrCutFilter=%s (ONVIF_FAULT_ConfigModify)\n", text);
		// This key has no day or night part: the IR-cut mode itself governs the change between
		// them.
		c.add("image.dn.switch", std::to_string(mode), k_ircut_function);
	} else if (name == "Sharpness") {
		if (!whole(text, c.sharp_min, c.sharp_max, &v))
			return c.refuse("[%s] Sharpness=%s (ONVIF_FAULT_ConfigModify)\n", text);
		c.add(c.ph.key("sharpness", true), std::to_string(v), IMG_FUNCTION_SHARPNESS);
	} else if (name == "WideDynamicRange") {
		change_wdr(c, e);
	} else if (name == "WhiteBalance") {
		change_white_balance(c, e);
	} else if (name == "Extension") {
		change_extension(c, e);
	}
}

void apply_eis(int32_t on)
{
	// ptzfc_execute_eis is not told the new state, so the setting is stored and committed before
	// the call.
	onvif_setting_set("EIS", on ? "1" : "0");
	onvif_setting_commit();
	ptzfc_execute_eis();
	CAMD_LOG(CLOG_INFO, "========================EIS %s===============================\n", on ? "ON" : "OFF");
}

/* The day/night machinery and the IR LEDs follow a forced IR-cut mode. */
void apply_ir_cut(int32_t mode)
{
	// mode is 0, 1 or 2 as mapped by change_setting. The reload comes last, once the new mode is
	// in the store.
	daynight_apply_switch(mode);
	onvif_setting_set("image.dn.switch", std::to_string(mode).c_str());
	onvif_setting_commit();
	daynight_reload_day_night_setting(0);
}

/* A changed HDR switch needs the video settings applied again; a restart
 * within a second of the previous one is skipped. */
void restart_for_hdr()
{
	// Static, so that requests on different threads share them; the steady clock keeps the
	// interval right when the wall clock is set.
	static std::atomic<bool> running{false};
	static std::atomic<int64_t> last_us{0};
	const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
				    std::chrono::steady_clock::now().time_since_epoch())
				    .count();
	bool idle = false;
	// The time test comes first, so running is only taken by a caller that goes on to release it.
	// A caller that finds a restart in progress returns without waiting. After a restart at 10.0
	// s, a call at 10.6 s is skipped and one at 11.2 s may run.
	if (now - last_us.load() <= 1000000 || !running.compare_exchange_strong(idle, true))
		return;
	last_us = now;
	{
		// The inner block releases this lock before running is cleared.
		auto lock = ipvcenter_lock_encoder_change();
		video_setting setting{};
		// If the settings cannot be loaded, the encoders are left as they are. The local variable
		// hides the helper setting() in this block.
		if (ipvcenter_load_video_setting_from_nvram(&setting) == 0)
			ipvcenter_apply_encoder_change(&setting);
		onvif_setting_commit();
	}
	running = false;
}

} // namespace

int32_t Onvif_SetImagingSettings2(soap_call &call)
{
	// Building the change reads the phase, so keys are settled before any element is looked at.
	imaging_change c;
	sharpness_range(&c.sharp_min, &c.sharp_max);
	CAMD_LOG(CLOG_DEBUG, "features.sharpness %d, %d\n", c.sharp_min, c.sharp_max);
	soap_node action = call.action;
	if (!action)
		return ONVIF_FAULT_MustUnderstand;
	const std::string empty = "<timg:SetImagingSettingsResponse></timg:SetImagingSettingsResponse>";
	soap_node settings = action.child("ImagingSettings");
	if (!settings) {
		CAMD_LOG(CLOG_WARN, "[%s] Failed to get ImagingSettings tag\n", "SetImagingSettings");
		// A request without ImagingSettings changes nothing and is still answered as a success.
		return soap_answer(call, empty);
	}
	// Nothing is stored during this walk, so leaving it halfway needs no undoing. A wrong token is
	// refused at once, while an absent one is accepted.
	for (soap_node e = action.first_child(); e && !c.refused; e = e.next_sibling()) {
		if (e.local_name() == "VideoSourceToken" && strcmp(e.text(), "vsc0") != 0)
			return ONVIF_FAULT_SettingsInvalid;
		if (e.local_name() == "ImagingSettings")
			for (soap_node s = e.first_child(); s && !c.refused; s = s.next_sibling())
				change_setting(c, s);
	}
	if (c.refused)
		return ONVIF_FAULT_SettingsInvalid;
	// ir_cut stays -1 unless an IR-cut item turns up; with several, the last one counts.
	int32_t result = SOAP_OK, ir_cut = -1;
	bool stored = true;
	for (const image_item &item : c.items) {
		if (item.function == k_ircut_function) {
			ir_cut = atoi(item.value.c_str());
			continue;
		}
		// A failed write ends the request before the commit, the pipeline update and the three
		// switches below.
		if (onvif_setting_set(item.key.c_str(), item.value.c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s", item.key.c_str(), item.value.c_str());
			result = ONVIF_FAULT_SettingsInvalid;
			stored = false;
			break;
		}
	}
	// One commit covers all items, and the pipeline is only told afterwards, when the new values
	// are in place.
	if (stored && !c.items.empty()) {
		onvif_setting_commit();
		for (const image_item &item : c.items)
			if (item.function != k_ircut_function)
				sync_to_img_quality(item.function, nullptr, nullptr);
	}
	if (result != SOAP_OK)
		return result;
	if (c.eis >= 0)
		apply_eis(c.eis);
	if (ir_cut >= 0)
		apply_ir_cut(ir_cut);
	// Comes last, after the image values were stored under the keys of the phase the request began
	// in.
	if (c.hdr) {
		onvif_setting_set("sensor0.hdr", c.hdr);
		onvif_setting_commit();
		restart_for_hdr();
	}
	CAMD_LOG(CLOG_DEBUG, "response:%d [%s]\n", result, empty.c_str());
	if (result != SOAP_OK)
		return result;
	return soap_answer(call, empty);
}
