/*
 * onvif_video_source.cpp - video source, video source configuration and
 * video encoder configuration queries.
 *
 * Sections: helpers; video sources; video source configurations; video
 * encoder configurations.
 */
#include "onvif/onvif_video_source.h"

#include <cstring>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "onvif/onvif_config_xml.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"

/* ================================ helpers ================================ */

namespace {

// Names and tokens in the model can come from a client through Onvif_SetVideoSourceConfiguration,
// so text from the model goes through this escape before it is put into an answer.
std::string x(const std::string &text) { return soap_xml_escape(text); }

// Only text is escaped; tag goes out as it stands and has to be a plain literal. Nested elements
// cannot be passed as text, because their brackets would be escaped too, so callers join them
// outside. An empty text still gives an element, with nothing in it.
std::string tt(const char *tag, const std::string &text)
{
	return std::string("<tt:") + tag + ">" + x(text) + "</tt:" + tag + ">";
}

// A result other than 1 counts as not media2, so such a request is answered in the first service's
// form with the trt prefix.
bool is_media2(const soap_document *doc) { return onvif_is_service_request(doc, ONVIF_SERVICE_MEDIA2) == 1; }

/* The VideoSourceConfiguration element of the first media service's
 * answers, named element ("Configuration" or "Configurations"). */
std::string vsc_answer_xml(const onvif_stream_profile &m, const char *element, bool zero_origin)
{
	// The model is used with one video source configuration, in slot 0; the getters, the options
	// and the setter below all work on that same entry.
	const onvif_vsc &v = m.vsc[0];
	// zero_origin replaces just x and y: a stored crop at 100,50 with width 1280 is reported at
	// 0,0 with width 1280 still. The use count is worked out from the model for each answer, so it
	// follows profile changes.
	return std::string("<trt:") + element + " token=\"" + x(v.token) + "\">" + tt("Name", v.name) +
	       "<tt:UseCount>" +
	       std::to_string(onvif_config_use_count(m, &onvif_profile_slot::vsc_id, ONVIF_FORM_MEDIA)) +
	       "</tt:UseCount>" + tt("SourceToken", v.source_token) + "<tt:Bounds height=\"" + x(v.bounds_height) +
	       "\" width=\"" + x(v.bounds_width) + "\" y=\"" + (zero_origin ? "0" : x(v.bounds_y)) + "\" x=\"" +
	       (zero_origin ? "0" : x(v.bounds_x)) + "\"></tt:Bounds></trt:" + element + ">";
}

/* The listing element of encoder i ("trt:Configurations"). */
std::string vec_listing_xml(const onvif_stream_profile &m, int32_t i, const char *element)
{
	// There is no range check on i; callers pass an index from their own loops over the encoder
	// slots or the live streams.
	const onvif_vec &v = m.vec[i];
	// Stays empty for an encoding without H264 in its name, so that listing has no codec section,
	// while the Encoding element still names the codec.
	std::string codec;
	if (v.encoding.find("H264") != std::string::npos)
		codec = "<tt:H264>" + tt("GovLength", v.gov_length) + tt("H264Profile", v.h264_profile) + "</tt:H264>";
	// Quality is the one field with a fallback, 20 when the model holds none. The others go out as
	// stored. The prefix is fixed to trt, which is why callers leave out encoders that
	// onvif_vec_in_media1 turns down.
	return std::string("<trt:") + element + " token=\"" + x(v.token) + "\">" + tt("Name", v.name) +
	       "<tt:UseCount>" + std::to_string(onvif_vec_use_count(m, i)) + "</tt:UseCount>" +
	       tt("Encoding", v.encoding) + "<tt:Resolution>" + tt("Width", v.width) + tt("Height", v.height) +
	       "</tt:Resolution>" + tt("Quality", v.quality.empty() ? "20" : v.quality) + "<tt:RateControl>" +
	       tt("FrameRateLimit", v.frame_rate_limit) + tt("EncodingInterval", v.encoding_interval) +
	       tt("BitrateLimit", v.bitrate_limit) + "</tt:RateControl>" + codec + "<tt:Multicast><tt:Address>" +
	       tt("Type", v.multicast.type) + tt("IPv4Address", v.multicast.ipv4) + "</tt:Address>" +
	       tt("Port", v.multicast.port) + tt("TTL", v.multicast.ttl) + tt("AutoStart", v.multicast.auto_start) +
	       "</tt:Multicast>" + tt("SessionTimeout", v.multicast.session_timeout) + "</trt:" + element + ">";
}

/* The IR-cut filter as the imaging service reports it: 1 forces day
 * (filter on), 2 forces night (filter off). */
const char *ir_cut_text(int32_t dn_switch)
{
	// A value other than 1 or 2, 0 included, reads as AUTO.
	return dn_switch == 1 ? "ON" : dn_switch == 2 ? "OFF" : "AUTO";
}

} // namespace

/* ================================ video sources ================================ */

int32_t Onvif_GetVideoSources(soap_call &call)
{
	if (!call.action)
		return ONVIF_FAULT_ActionNotSupported;
	// v refers into the model behind m, so m has to stay in scope until the answer text is built.
	auto m = onvif_profile_current();
	const onvif_vsc &v = m->vsc[0];
	// The device IO service has its own short form with just a token, so this branch returns
	// before any image setting is read.
	if (onvif_get_service_type(call.doc) == ONVIF_SERVICE_DEVICEIO)
		return soap_answer(call, "<tmd:GetVideoSourcesResponse><tmd:Token>vsc0</tmd:Token>"
					    "</tmd:GetVideoSourcesResponse>");
	// Picture settings are kept apart for day and night; the mode at the time of the request
	// decides which set is reported.
	const char *when = onvif_is_day_mode() ? "day" : "night";
	auto image = [when](const char *what) {
		// The key is joined without a separator before the suffix: brightness by day reads
		// image.brightnessday, and the white balance mode by night reads image.awb.modenight.
		return onvif_setting((std::string("image.") + what + when).c_str(), 16);
	};
	std::string brightness = image("brightness"), saturation = image("saturation"), contrast = image("contrast"),
		    sharpness = image("sharpness"), awb = image("awb.mode");
	// A substring test, so a longer mode name that contains auto also counts as AUTO; everything
	// else is reported as MANUAL.
	const char *white_balance = awb.find("auto") != std::string::npos ? "AUTO" : "MANUAL";
	// Brightness, saturation, contrast and sharpness are stored without a fraction and get .0
	// appended, so 50 goes out as 50.0. The resolution is taken from the configuration's bounds
	// and therefore follows a crop. Frame rate, exposure, focus, backlight and wide dynamic range
	// are constants, not readings.
	std::string text =
		"<trt:GetVideoSourcesResponse><trt:VideoSources token=\"" + x(v.source_token) +
		"\"><tt:Framerate>20</tt:Framerate><tt:Resolution>" + tt("Width", v.bounds_width) +
		tt("Height", v.bounds_height) +
		"</tt:Resolution><tt:Imaging><tt:BacklightCompensation><tt:Mode>OFF</tt:Mode><tt:Level>0.0</tt:Level>"
		"</tt:BacklightCompensation>" +
		tt("Brightness", brightness + ".0") + tt("ColorSaturation", saturation + ".0") +
		tt("Contrast", contrast + ".0") +
		"<tt:Exposure><tt:Mode>MANUAL</tt:Mode><tt:Priority>LowNoise</tt:Priority><tt:Window bottom=\"0\" "
		"top=\"0\" right=\"0\" left=\"0\"></tt:Window><tt:MinExposureTime>0.0</tt:MinExposureTime>"
		"<tt:MaxExposureTime>0.0</tt:MaxExposureTime><tt:MinGain>0.0</tt:MinGain><tt:MaxGain>42.0</tt:MaxGain>"
		"<tt:MinIris>0.0</tt:MinIris><tt:MaxIris>0.0</tt:MaxIris><tt:ExposureTime>0.0</tt:ExposureTime>"
		"<tt:Gain>0.0</tt:Gain><tt:Iris>0.0</tt:Iris></tt:Exposure><tt:Focus><tt:AutoFocusMode>AUTO"
		"</tt:AutoFocusMode><tt:DefaultSpeed>0.0</tt:DefaultSpeed><tt:NearLimit>0.0</tt:NearLimit>"
		"<tt:FarLimit>0.0</tt:FarLimit></tt:Focus><tt:IrCutFilter>" +
		ir_cut_text(onvif_setting_int("image.dn.switch")) + "</tt:IrCutFilter>" +
		tt("Sharpness", sharpness + ".0") +
		"<tt:WideDynamicRange><tt:Mode>OFF</tt:Mode><tt:Level>0.0</tt:Level></tt:WideDynamicRange>"
		"<tt:WhiteBalance><tt:Mode>" +
		white_balance +
		"</tt:Mode><tt:CrGain>0.0</tt:CrGain><tt:CbGain>0.0</tt:CbGain></tt:WhiteBalance><tt:Extension>"
		"</tt:Extension></tt:Imaging><tt:Extension></tt:Extension></trt:VideoSources>"
		"</trt:GetVideoSourcesResponse>";
	return soap_answer(call, text);
}

/* ================================ video source configurations ================================ */

int32_t Onvif_GetVideoSourceConfiguration(soap_call &call)
{
	// A fault code is nonzero, so the test both catches the refusal and hands it on; 0 means the
	// request may proceed. The other handlers that call onvif_media_refusal rely on the same
	// convention.
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	auto m = onvif_profile_current();
	std::string config = onvif_request_text(action, "ConfigurationToken");
	// The token is mandatory here, unlike in the options query, where a missing one is accepted.
	if (config.empty() || config != m->vsc[0].token)
		return ONVIF_FAULT_NoVideoSourceConfig;
	return soap_answer(call, "<trt:GetVideoSourceConfigurationResponse>" +
					    vsc_answer_xml(*m, "Configuration", false) +
					    "</trt:GetVideoSourceConfigurationResponse>");
}

namespace {

/* The one video source configuration as a list of the action's response. */
int32_t vsc_list(soap_call &call, const char *action_name,
		 bool zero_origin)
{
	// action_name is used for both the opening and the closing response tag, so it must be the
	// exact operation name without the Response ending.
	if (!call.action)
		return ONVIF_FAULT_MustUnderstand;
	auto m = onvif_profile_current();
	return soap_answer(call, std::string("<trt:") + action_name + "Response>" +
					    vsc_answer_xml(*m, "Configurations", zero_origin) + "</trt:" + action_name +
					    "Response>");
}

} // namespace

int32_t Onvif_GetVideoSourceConfigurations(soap_call &call)
{
	// vsc_list writes trt elements only, so a second media service request is turned away here.
	// The action table sends this operation to media2_or_GetVideoSourceConfigurations instead of
	// straight to this handler.
	if (is_media2(call.doc))
		return ONVIF_FAULT_ActionNotSupported;
	return vsc_list(call, "GetVideoSourceConfigurations", false);
}

int32_t Onvif_GetCompatibleVideoSourceConfigurations(soap_call &call)
{
	// Lists the same configuration as the plain query, but with the crop origin shown as 0,0.
	return vsc_list(call, "GetCompatibleVideoSourceConfigurations", true);
}

int32_t Onvif_GetVideoSourceConfigurationOptions(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	// The answer must be in the namespace of the service that was asked, so the prefix is chosen
	// once and used for all the outer elements; the inner tt elements are the same in both forms.
	const std::string p = is_media2(call.doc) ? "tr2" : "trt";
	auto m = onvif_profile_current();
	const onvif_vsc &v = m->vsc[0];
	std::string config = onvif_request_text(action, "ConfigurationToken");
	std::string profile = onvif_request_text(action, "ProfileToken");
	// Both tokens are optional, but one that is given has to match. With both wrong, the
	// configuration fault wins because it is tested first.
	if (!config.empty() && config != v.token)
		return ONVIF_FAULT_NoConfig;
	if (!profile.empty() && onvif_profile_find(*m, profile) < 0)
		return ONVIF_FAULT_NoProfile;
	// min is written unescaped and must be a literal; max comes from the model and is escaped by
	// tt.
	auto range = [](const char *tag, const char *min, const std::string &max) {
		return std::string("<tt:") + tag + "><tt:Min>" + min + "</tt:Min>" + tt("Max", max) + "</tt:" + tag + ">";
	};
	// The upper limits are the configuration's present bounds: at 1920 by 1080, x may run from 0
	// to 1920 and the width from 1 to 1920. Positions start at 0, sizes at 1.
	return soap_answer(call, "<" + p + ":GetVideoSourceConfigurationOptionsResponse><" + p + ":Options><tt:BoundsRange>" +
			range("XRange", "0", v.bounds_width) + range("YRange", "0", v.bounds_height) +
			range("WidthRange", "1", v.bounds_width) + range("HeightRange", "1", v.bounds_height) +
			"</tt:BoundsRange>" + tt("VideoSourceTokensAvailable", v.source_token) + "</" + p +
			":Options></" + p + ":GetVideoSourceConfigurationOptionsResponse>");
}

namespace {

/* A bound given in the request: absent keeps the field; a number from 0 to
 * limit replaces it; anything else is refused. */
bool take_bound(const soap_node &bounds, const char *attr, int64_t limit, std::string *field)
{
	// A request without a Bounds element arrives here as an empty node and is treated like a
	// missing attribute.
	const char *text = bounds ? bounds.attribute(attr) : nullptr;
	if (!text)
		return true;
	int64_t n = 0;
	// Success is 0. On a refusal the field is left alone: with a limit of 3840, a width of 4000
	// returns false and the old width stays.
	if (common_parse_int(text, 0, limit, &n) != 0)
		return false;
	*field = std::to_string(n);
	return true;
}

} // namespace

/* Changes the model only (a rebuild restores the stored name and the full
 * bounds); a refused request changes nothing. */
int32_t Onvif_SetVideoSourceConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	const bool media2 = is_media2(call.doc);
	soap_node config;
	// Matches a child whose local name merely contains Configuration, whatever its prefix; if
	// several match, the last one is taken.
	for (soap_node c = action.first_child(); c; c = c.next_sibling())
		if (c.local_name().find("Configuration") != std::string_view::npos)
			config = c;
	// Building a std::string from a null pointer is undefined, so a missing attribute becomes an
	// empty token, which the edit below takes as no token given.
	const char *token_attr = config ? config.attribute("token") : nullptr;
	std::string token = token_attr ? token_attr : "";
	int32_t result = onvif_profile_edit([&](onvif_stream_profile &m) -> int32_t {
		// All changes are made on this copy. The early returns drop it, so a request with a good x
		// and a bad height does not leave x changed in the model.
		onvif_vsc v = m.vsc[0];
		if (!token.empty() && token != v.token)
			return ONVIF_FAULT_NoVideoSourceConfig;
		std::string name = config ? onvif_request_text(config, "Name") : "";
		std::string source = config ? onvif_request_text(config, "SourceToken") : "";
		// Overlong texts are refused rather than cut, since a shortened token would no longer
		// match what the client sent.
		if (name.size() > ONVIF_TOKEN_MAX || source.size() > 31)
			return ONVIF_FAULT_ConfigModify;
		soap_node bounds = config ? config.child("Bounds") : soap_node();
		if (!take_bound(bounds, "x", 3840, &v.bounds_x) || !take_bound(bounds, "width", 3840, &v.bounds_width) ||
		    !take_bound(bounds, "y", 2160, &v.bounds_y) || !take_bound(bounds, "height", 2160, &v.bounds_height))
			return ONVIF_FAULT_ConfigModify;
		// An absent or empty name keeps the present one; the source token below follows the same
		// rule. These fields can therefore not be cleared by a request.
		if (!name.empty())
			v.name = name;
		if (!source.empty())
			v.source_token = source;
		// The one write to the model, reached after all checks have passed.
		m.vsc[0] = v;
		return SOAP_OK;
	});
	if (result != SOAP_OK)
		return result;
	// The event goes out for the second media service only, and after the edit succeeded, so a
	// refused request announces nothing. text must outlive the call, which gets its pointer and
	// length.
	if (media2) {
		std::string text = token + " VideoSource";
		TriggerH(19, 0, 3, 0, 0, 0, text.c_str(), static_cast<int32_t>(text.size()), 0, 1);
	}
	const std::string p = media2 ? "tr2" : "trt";
	return soap_answer(call, "<" + p + ":SetVideoSourceConfigurationResponse></" + p +
					    ":SetVideoSourceConfigurationResponse>");
}

/* ================================ video encoder configurations ================================ */

int32_t Onvif_GetVideoEncoderConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	auto m = onvif_profile_current();
	std::string config = onvif_request_text(action, "ConfigurationToken");
	int32_t found = -1;
	// The loop ends at the first match. An empty token is kept from matching, as it would
	// otherwise hit a slot whose own token is empty.
	for (int32_t i = 0; i < ONVIF_PROFILE_SLOTS && found < 0; i++)
		if (!config.empty() && m->vec[i].token == config)
			found = i;
	// The found test has to come first: it keeps -1 from being used as an index. An encoder the
	// first media service cannot describe gets the same fault as an unknown token.
	if (found < 0 || !onvif_vec_in_media1(m->vec[found]))
		return ONVIF_FAULT_NoConfig;
	return soap_answer(call, "<trt:GetVideoEncoderConfigurationResponse>" +
					    vec_listing_xml(*m, found, "Configuration") +
					    "</trt:GetVideoEncoderConfigurationResponse>");
}

int32_t Onvif_GetVideoEncoderConfigurations(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, true))
		return fault;
	const soap_node &action = call.action;
	auto m = onvif_profile_current();
	/* A configuration token narrows the list to the encoder that the
	 * profile slot of that encoder streams. */
	std::string config = onvif_request_exact(action, "ConfigurationToken");
	// -1 means no filter. A token that matches no encoder, or one whose profile slot is unused,
	// leaves it at -1 and the whole list is returned instead of a fault.
	int32_t wanted = -1;
	// encoding_id holds the stream number as text: if the token matches slot 1 and encoding_id
	// there is 1, only stream 1 is listed. Text that is no number gives -1, and the search goes
	// on.
	for (int32_t i = 0; i < ONVIF_PROFILE_SLOTS && wanted < 0 && !config.empty(); i++)
		if (m->vec[i].token == config && !m->profile[i].token.empty())
			wanted = onvif_profile_number(m->encoding_id[i], -1);
	std::string text = "<trt:GetVideoEncoderConfigurationsResponse>";
	// Runs over the live streams only, so a wanted number beyond them produces an empty list.
	// Streams with tvout set to 1, without a token or outside the first service's codecs are
	// passed over.
	for (int32_t i = 0; i < ONVIF_LIVE_STREAMS; i++) {
		if ((wanted >= 0 && i != wanted) || m->vec[i].tvout == 1 || m->vec[i].token.empty() ||
		    !onvif_vec_in_media1(m->vec[i]))
			continue;
		text += vec_listing_xml(*m, i, "Configurations");
	}
	return soap_answer(call, text + "</trt:GetVideoEncoderConfigurationsResponse>");
}

int32_t Onvif_GetCompatibleVideoEncoderConfigurations(soap_call &call)
{
	if (!call.action)
		return ONVIF_FAULT_MustUnderstand;
	auto m = onvif_profile_current();
	std::string text = "<trt:GetCompatibleVideoEncoderConfigurationsResponse>";
	for (int32_t i = 0; i < ONVIF_LIVE_STREAMS; i++) {
		// Room to spare: even an eleven-character number gives a key of 33 characters, such as
		// sensor0.profile1.enable with a longer number.
		char key[64];
		snprintf(key, sizeof key, "sensor0.profile%d.enable", i);
		// Unlike the plain list, this one asks the settings whether the stream is enabled and
		// requires a positive width. A width that does not read as a number counts as 0 and drops
		// the stream.
		if (onvif_setting_int(key) != 1 || onvif_profile_number(m->vec[i].width, 0) <= 0 ||
		    m->vec[i].token.empty() || !onvif_vec_in_media1(m->vec[i]))
			continue;
		text += vec_listing_xml(*m, i, "Configurations");
	}
	return soap_answer(call, text + "</trt:GetCompatibleVideoEncoderConfigurationsResponse>");
}

int32_t Onvif_GetGuaranteedNumberOfVideoEncoderInstances(soap_call &call)
{
	if (!call.action)
		return ONVIF_FAULT_MustUnderstand;
	// One total over the enabled profiles, counted at the time of the request and not split by
	// codec.
	return soap_answer(call, "<trt:GetGuaranteedNumberOfVideoEncoderInstancesResponse><trt:TotalNumber>" +
					    std::to_string(onvif_count_enabled_profiles()) +
					    "</trt:TotalNumber></trt:GetGuaranteedNumberOfVideoEncoderInstancesResponse>");
}
