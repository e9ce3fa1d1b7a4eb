/*
 * onvif_config_xml.cpp - use counts and configuration elements.
 *
 * Sections: use counts; elements; PTZ writer.
 */
#include "onvif/onvif_config_xml.h"

#include <atomic>
#include <cstdio>

#include "common_functions/common_log.h"
#include "component/video_setting_store.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_reply.h"

namespace {

// Turns the profile model into the XML configuration elements that both media services put in
// their answers. An element writer picks its prefix and name from form, writes a use count
// computed at that moment and passes model text through x for escaping. Profile and configuration
// counts walk the profile slots and, for the second service, leave out those that
// onvif_media2_skips reports. An empty string stands for an element to be left out, so results can
// be appended without a test. The PTZ element comes from a writer that must be attached first and
// is held in an atomic pointer shared by all requests.
std::string x(const std::string &text) { return soap_xml_escape(text); }

// Only the pointer is kept, not a copy, so the struct behind it must stay alive for as long as it
// is attached.
std::atomic<const onvif_ptz_xml_ops *> g_ptz_ops{nullptr};

} // namespace

/* ================================ use counts ================================ */

bool onvif_media2_skips(const onvif_stream_profile &m, int32_t slot)
{
	if (m.media2_skip_vec.empty())
		return false;
	char token[32];
	// The comparison below takes whole strings, so the setting has to spell exactly one token: for
	// encoder number 2 that is "vec2", and "vec12" does not match it.
	snprintf(token, sizeof token, "vec%d", onvif_profile_number(m.profile[slot].vec_id, 0));
	return m.media2_skip_vec == token;
}

int32_t onvif_profile_use_count(const onvif_stream_profile &m, int32_t form)
{
	int32_t count = 0;
	for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++) {
		const onvif_profile_slot &p = m.profile[k];
		if (p.token.empty())
			continue;
		// A slot without an encoder id counts in both forms, because the skip test works on an
		// encoder number that such a slot does not have.
		if (form == ONVIF_FORM_MEDIA || p.vec_id.empty() || !onvif_media2_skips(m, k))
			count++;
	}
	return count;
}

int32_t onvif_config_use_count(const onvif_stream_profile &m, std::string onvif_profile_slot::*id, int32_t form)
{
	int32_t count = 0;
	for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++) {
		const onvif_profile_slot &p = m.profile[k];
		// id is a pointer to member, so one loop serves the video source, audio source, audio
		// encoder and metadata ids. The slot's id only has to be non-empty; its value is not
		// compared with a token.
		if (p.token.empty() || (p.*id).empty())
			continue;
		if (form == ONVIF_FORM_MEDIA || !onvif_media2_skips(m, k))
			count++;
	}
	return count;
}

int32_t onvif_vec_use_count(const onvif_stream_profile &m, int32_t n)
{
	// Ids are parsed below with -1 as the second argument; returning early keeps a negative n from
	// being compared with that value.
	if (n < 0)
		return 0;
	int32_t count = 0;
	// Each comparison adds 1 or 0. The loop walks encoding_id and not the profile slots, so
	// neither a profile token nor the form has an influence on this count.
	for (const std::string &id : m.encoding_id)
		count += onvif_profile_number(id, -1) == n;
	return count;
}

/* ================================ elements ================================ */

namespace {

// Both pointers refer to string literals, so the pair can be copied and passed by value without
// any ownership.
struct form_names {
	const char *prefix;
	const char *element;
};

// The token is escaped here but attrs is appended as it stands: it has to begin with a space and
// hold values that are already escaped.
std::string open_tag(form_names f, const std::string &token, const std::string &attrs = "")
{
	return std::string("<") + f.prefix + ":" + f.element + " token=\"" + x(token) + "\"" + attrs + ">";
}

std::string close_tag(form_names f) { return std::string("</") + f.prefix + ":" + f.element + ">"; }

// Only the text is escaped; tag must be a plain element name.
std::string tt(const char *tag, const std::string &text)
{
	return std::string("<tt:") + tag + ">" + x(text) + "</tt:" + tag + ">";
}

std::string multicast_xml(const onvif_multicast &c, bool with_ipv6)
{
	std::string s = "<tt:Multicast><tt:Address>" + tt("Type", c.type) + tt("IPv4Address", c.ipv4);
	if (with_ipv6)
		s += tt("IPv6Address", c.ipv6);
	return s + "</tt:Address>" + tt("Port", c.port) + tt("TTL", c.ttl) + tt("AutoStart", c.auto_start) +
	       "</tt:Multicast>";
}

bool has_audio() { return onvif_feature_audio_out() > 0 || onvif_feature_audio_in() > 0; }

/* A PAL camera shows GOP lengths counted in 30 frames as 25-frame ones. */
int32_t shown_gov_length(const onvif_vec &v)
{
	int32_t g = onvif_profile_number(v.gov_length, 0);
	video_setting setting{};
	// Only multiples of 30 are converted, and dividing first keeps the result exact: 60 becomes 60
	// / 30 * 25 = 50, while 45 stays 45. If the settings cannot be read, the stored length is
	// shown unchanged.
	if (avsetting_get_video_setting(&setting) == 0 && setting.sensors[0].tv_system == 1 && g % 30 == 0)
		g = g / 30 * 25;
	return g;
}

} // namespace

// The form decides the outer element and the use count alone; the children stay in the tt
// namespace. The bounds start at 0,0 and take just their size from the model.
std::string onvif_vsc_xml(const onvif_stream_profile &m, const onvif_vsc &v, int32_t form)
{
	form_names f = form == ONVIF_FORM_MEDIA ? form_names{"tt", "VideoSourceConfiguration"}
						: form_names{"tr2", "VideoSource"};
	return open_tag(f, v.token) + tt("Name", v.name) + "<tt:UseCount>" +
	       std::to_string(onvif_config_use_count(m, &onvif_profile_slot::vsc_id, form)) + "</tt:UseCount>" +
	       tt("SourceToken", v.source_token) + "<tt:Bounds height=\"" + x(v.bounds_height) + "\" width=\"" +
	       x(v.bounds_width) + "\" y=\"0\" x=\"0\"></tt:Bounds>" + close_tag(f);
}

std::string onvif_asc_xml(const onvif_stream_profile &m, const onvif_asc &a, int32_t form)
{
	if (!has_audio())
		return "";
	form_names f = form == ONVIF_FORM_MEDIA ? form_names{"tt", "AudioSourceConfiguration"}
						: form_names{"tr2", "AudioSource"};
	return open_tag(f, a.token) + tt("Name", a.name) + "<tt:UseCount>" +
	       std::to_string(onvif_config_use_count(m, &onvif_profile_slot::asc_id, form)) + "</tt:UseCount>" +
	       tt("SourceToken", a.source_token) + close_tag(f);
}

std::string onvif_aec_xml(const onvif_stream_profile &m, const onvif_aec &a, int32_t form)
{
	if (!has_audio() || a.token.empty())
		return "";
	form_names f = form == ONVIF_FORM_MEDIA ? form_names{"tt", "AudioEncoderConfiguration"}
						: form_names{"tr2", "AudioEncoder"};
	// The session timeout is held with the multicast group in the model but is written after the
	// Multicast element, as its sibling.
	return open_tag(f, a.token) + tt("Name", a.name) + "<tt:UseCount>" +
	       std::to_string(onvif_config_use_count(m, &onvif_profile_slot::aec_id, form)) + "</tt:UseCount>" +
	       tt("Encoding", a.encoding) + tt("Bitrate", a.bitrate) + tt("SampleRate", a.sample_rate) +
	       multicast_xml(a.multicast, false) + tt("SessionTimeout", a.multicast.session_timeout) + close_tag(f);
}

std::string onvif_mc_xml(const onvif_stream_profile &m, int32_t form)
{
	const onvif_mc &c = m.mc[0];
	form_names f = form == ONVIF_FORM_MEDIA ? form_names{"tt", "MetadataConfiguration"}
						: form_names{"tr2", "Metadata"};
	// Address, port and TTL come from the model, the rest is constant. The last member stays empty
	// because multicast_xml does not read it and the element writes its own PT60S.
	onvif_multicast group = {"IPv4", c.multicast.ipv4, "0000:0000:0000:0000:0000:0000:0000:0000",
				 c.multicast.port, c.multicast.ttl, "false", ""};
	return open_tag(f, c.token) + tt("Name", c.name) + "<tt:UseCount>" +
	       std::to_string(onvif_config_use_count(m, &onvif_profile_slot::mc_id, form)) +
	       "</tt:UseCount><tt:PTZStatus><tt:Status>false</tt:Status><tt:Position>false</tt:Position>"
	       "</tt:PTZStatus><tt:Analytics>false</tt:Analytics>" +
	       multicast_xml(group, true) + "<tt:SessionTimeout>PT60S</tt:SessionTimeout>" + close_tag(f);
}

/* The first media service's encodings are JPEG, MPEG4 and H264 only: an
 * H.265 encoder is left out of its answers (the second media service shows
 * it), rather than named by a value its clients refuse or by a wrong one. */
bool onvif_vec_in_media1(const onvif_vec &v) { return v.encoding.find("H265") == std::string::npos; }

std::string onvif_vec_xml(const onvif_stream_profile &m, const onvif_vec &v, int32_t slot, int32_t form)
{
	if (v.token.empty()) {
		CAMD_LOG(CLOG_ERROR, "can not find VEC.token\n");
		return "";
	}
	const bool h264 = v.encoding.find("H264") != std::string::npos;
	const bool h265 = v.encoding.find("H265") != std::string::npos;
	// These stay empty for an encoding that is neither H.264 nor H.265, so the templates at the
	// end can insert them without a test.
	std::string attrs, rate_attrs, codec, quality = v.quality, encoding = v.encoding;
	if (h264 || h265) {
		int32_t g = shown_gov_length(v);
		// The default of 20 applies to H.264 and H.265 only; an empty quality of another encoding
		// is written as an empty element.
		if (quality.empty())
			quality = "20";
		// The second service carries GOP length and profile as attributes of the encoder element,
		// the first as children of a tt:H264 element.
		if (form != ONVIF_FORM_MEDIA) {
			attrs = " GovLength=\"" + std::to_string(g) + "\" Profile=\"" + x(v.h264_profile) + "\"";
			rate_attrs = " ConstantBitRate=\"true\"";
		} else {
			if (!onvif_vec_in_media1(v))
				return "";
			codec = "<tt:H264><tt:GovLength>" + std::to_string(g) + "</tt:GovLength>" +
				tt("H264Profile", v.h264_profile) + "</tt:H264>";
		}
	}
	// The count follows the encoder number stored for slot and not v's token, so v and slot must
	// belong together and slot must be a valid index.
	const int32_t uses = onvif_vec_use_count(m, onvif_profile_number(m.encoding_id[slot], -1));
	const std::string head = tt("Name", v.name) + "<tt:UseCount>" + std::to_string(uses) + "</tt:UseCount>" +
				 tt("Encoding", encoding);
	if (form != ONVIF_FORM_MEDIA)
		return "<tr2:VideoEncoder token=\"" + x(v.token) + "\"" + attrs + ">" + head + "<tt:Resolution>" +
		       tt("Width", v.width) + tt("Height", v.height) + "</tt:Resolution><tt:RateControl" + rate_attrs +
		       ">" + tt("FrameRateLimit", v.frame_rate_limit) + tt("BitrateLimit", v.bitrate_limit) +
		       "</tt:RateControl>" + multicast_xml(v.multicast, false) + tt("Quality", quality) +
		       "<tt:SessionTimeout>PT0S</tt:SessionTimeout></tr2:VideoEncoder>";
	// This form puts Quality before RateControl and adds EncodingInterval and the codec element.
	// Width and height pass through a number here, while the other form writes their text as
	// stored.
	return "<tt:VideoEncoderConfiguration token=\"" + x(v.token) + "\"" + attrs + ">" + head +
	       "<tt:Resolution><tt:Width>" + std::to_string(onvif_profile_number(v.width, 0)) +
	       "</tt:Width><tt:Height>" + std::to_string(onvif_profile_number(v.height, 0)) +
	       "</tt:Height></tt:Resolution>" + tt("Quality", quality) + "<tt:RateControl>" +
	       tt("FrameRateLimit", v.frame_rate_limit) + tt("EncodingInterval", v.encoding_interval) +
	       tt("BitrateLimit", v.bitrate_limit) + "</tt:RateControl>" + codec + multicast_xml(v.multicast, false) +
	       "<tt:SessionTimeout>PT0S</tt:SessionTimeout></tt:VideoEncoderConfiguration>";
}

// configs is inserted as finished markup, so its texts must have been escaped by the element
// writers before.
std::string onvif_media2_profile_xml(const char *element, const onvif_profile_slot &p, const std::string &configs)
{
	return std::string("<tr2:") + element + " token=\"" + x(p.token) + "\" fixed=\"" + x(p.fixed) +
	       "\">" + soap_element("tr2:Name", p.name) + "<tr2:Configurations>" + configs +
	       "</tr2:Configurations></tr2:" + element + ">";
}

/* ================================ PTZ writer ================================ */

void onvif_attach_ptz_xml(const onvif_ptz_xml_ops *ops) { g_ptz_ops = ops; }

std::string onvif_profile_ptz_xml(const onvif_stream_profile &m, int32_t form)
{
	// Loaded once, so that the null test and the call use the same writer even if another thread
	// detaches it in between.
	const onvif_ptz_xml_ops *ops = g_ptz_ops.load();
	if (onvif_feature_ptz() <= 0 || !ops || !ops->ptzc_xml)
		return "";
	return form == ONVIF_FORM_MEDIA ? ops->ptzc_xml(m, m.ptzc[0], "tt", 0) : ops->ptzc_xml(m, m.ptzc[0], "tr2", 1);
}
