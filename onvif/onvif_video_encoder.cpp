/*
 * onvif_video_encoder.cpp - encoder options and encoder changes.
 *
 * Sections: helpers; the request; the check; options; the change.
 */
#include "onvif/onvif_video_encoder.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "camd/ipcam_service.h"
#include "camd/ipcam_video_center.h"
#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "component/media/protocol_http.h"
#include "component/media/rtsp_transport.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/video_setting_store.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"

/* ================================ helpers ================================ */

namespace {

/* Request texts are kept to this many characters (tokens to 63). */
constexpr size_t k_text_max = 31;
// Serves both as the length of the list and as the capacity told to
// avsetting_get_avail_resolutions; the two must stay equal or the call could write past the list.
constexpr int32_t k_resolution_entries = 256;

bool is_media2(const soap_document *doc) { return onvif_is_service_request(doc, ONVIF_SERVICE_MEDIA2) == 1; }

// Since this is a substring test, a name may fit several parts; callers rely on the order of their
// tests to settle which one wins.
bool has(std::string_view name, const char *part) { return name.find(part) != std::string_view::npos; }

// Counts bytes, not characters, and cuts silently; a null text becomes "". A caller that must
// notice an overlong text asks for one byte more than it allows, as read_configuration does for
// the name.
std::string cut(const char *text, size_t size = k_text_max)
{
	std::string s = text ? text : "";
	if (s.size() > size)
		s.resize(size);
	return s;
}

/* A decimal number ("15", "20.000000", "-3", "1e30"): false for anything
 * else (hexadecimal, nan, inf, empty). The value is cut to an integer and
 * held within [minimum, maximum]; *inside tells whether it already was. */
bool read_number(const std::string &text, int64_t minimum, int64_t maximum, int32_t *out, bool *inside = nullptr)
{
	size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
	if (b == std::string::npos)
		return false;
	std::string t = text.substr(b, e - b + 1);
	// This filter keeps out forms strtod would accept, such as "0x10", "nan" and "inf". A text
	// like "1e400" passes it but overflows to infinity, which the isfinite test below catches.
	if (t.find_first_not_of("0123456789.+-eE") != std::string::npos)
		return false;
	char *end = nullptr;
	double v = strtod(t.c_str(), &end);
	if (!end || *end != '\0' || end == t.c_str() || !std::isfinite(v))
		return false;
	// The fraction goes before the range test, so with a range of 1 to 240 "240.9" counts as
	// inside (240) and "0.9" as outside (0).
	v = std::trunc(v);
	if (inside)
		*inside = v >= static_cast<double>(minimum) && v <= static_cast<double>(maximum);
	// Clamping has to precede the cast: converting a double such as 1e30 to int32_t directly is
	// undefined behaviour.
	v = std::clamp(v, static_cast<double>(minimum), static_cast<double>(maximum));
	*out = static_cast<int32_t>(v);
	return true;
}

// Comparing the lengths first keeps a mere prefix from matching: "H26" is not "H264".
bool equal_nocase(const std::string &a, const std::string &b)
{
	return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

/* The sizes stream may take beside the other streams of setting; under PAL
 * a rate of 30 (or a multiple) reads as 25 per 30. */
std::vector<avsetting_resolution> resolutions(int32_t stream, video_setting setting)
{
	// setting is taken by value because the query gets a pointer to it, which keeps the caller's
	// copy untouched. A negative or zero count leaves an empty list, and check_candidate then
	// finds no acceptable size.
	std::vector<avsetting_resolution> list(k_resolution_entries);
	int32_t n = avsetting_get_avail_resolutions(0, stream, &setting, list.data(), k_resolution_entries);
	list.resize(n > 0 ? static_cast<size_t>(n) : 0);
	const bool pal = setting.sensors[0].tv_system == 1;
	for (avsetting_resolution &r : list) {
		CAMD_LOG(CLOG_DEBUG, "<res>%dx%d,%d,%d</res>\n", r.width, r.height, r.max_fps, r.tvout);
		// 30 becomes 25 and 60 becomes 50, while a rate such as 15 stays as it is.
		if (pal && r.max_fps > 0 && r.max_fps % 30 == 0)
			r.max_fps = r.max_fps / 30 * 25;
	}
	return list;
}

// Null when there is no limit table or the stream is negative, so callers test the row before use.
// The modulo keeps the index within the ONVIF_LIVE_STREAMS rows.
const stream_limit *limit_row(int32_t stream)
{
	const stream_limit *limits = avsetting_get_stream_limits(0);
	return limits && stream >= 0 ? &limits[stream % ONVIF_LIVE_STREAMS] : nullptr;
}

/* The longest GOP stream may take: its limit row's when the row sets one,
 * else the stream's frame rate. A GOP of two seconds is the encoders'
 * usual, so binding it to one second's frames would refuse the streams'
 * own defaults. */
int32_t max_gop(int32_t stream, int32_t max_fps)
{
	const stream_limit *row = limit_row(stream);
	return row && row->max_h264_gop > 0 ? row->max_h264_gop : max_fps;
}

/* ================================ the request ================================ */

/* What a SetVideoEncoderConfiguration asks for; an empty text was not
 * given. */
struct vec_candidate {
	// The values stay text until read_numbers has run, so that a field left out ("") can be told
	// from one given as 0.
	std::string profile, token, name, encoding, quality, width, height, fps, bitrate, gov, h264_profile;
	std::string ipv4, port, ttl;
};

/* The third level of a configuration: element names (by substring) and
 * the candidate's text each fills. */
struct vec_field {
	const char *part;
	// A pointer to member, so that one loop in read_rate_and_codec can fill whichever text the
	// table row names.
	std::string vec_candidate::*text;
};
constexpr vec_field k_rate_and_codec[] = {
	{"Width", &vec_candidate::width},	    {"Height", &vec_candidate::height},
	{"FrameRateLimit", &vec_candidate::fps},    {"BitrateLimit", &vec_candidate::bitrate},
	{"GovLength", &vec_candidate::gov},	    {"H264Profile", &vec_candidate::h264_profile},
	{"Port", &vec_candidate::port},		    {"TTL", &vec_candidate::ttl},
};

// Runs for each configuration child that is not a name, encoding or quality, whatever that child
// is called, and looks only at its children. The first table row that fits wins. The multicast
// address sits one level deeper and needs its own loop.
void read_rate_and_codec(const soap_node &element, vec_candidate &c)
{
	for (soap_node f = element.first_child(); f; f = f.next_sibling()) {
		std::string_view n = f.local_name();
		const vec_field *field = nullptr;
		for (const vec_field &k : k_rate_and_codec)
			if (!field && has(n, k.part))
				field = &k;
		if (field)
			c.*field->text = cut(f.text());
		else if (has(n, "Address"))
			for (soap_node a = f.first_child(); a; a = a.next_sibling())
				if (has(a.local_name(), "IPv4Address"))
					c.ipv4 = cut(a.text());
	}
}

void read_configuration(const soap_node &config, vec_candidate &c)
{
	// Attributes are read before the child elements, because Media2 carries GovLength as an
	// attribute where the older service uses an element. If a request has both, the element is
	// read later and wins.
	if (const char *t = config.attribute("token"))
		c.token = cut(t, ONVIF_TOKEN_MAX);
	if (const char *g = config.attribute("GovLength"))
		c.gov = cut(g);
	if (const char *p = config.attribute("Profile"))
		c.profile = cut(p);
	for (soap_node e = config.first_child(); e; e = e.next_sibling()) {
		std::string_view n = e.local_name();
		if (has(n, "Name"))
			c.name = cut(e.text(), k_text_max + 1); /* one past the limit: refused */
		else if (has(n, "Encoding"))
			c.encoding = cut(e.text());
		else if (has(n, "Quality"))
			c.quality = cut(e.text());
		else
			read_rate_and_codec(e, c);
	}
}

// The tests are case-sensitive and their order matters: an element whose name contains
// "Configuration" is read as a whole configuration before "Profile" or "token" is tried.
vec_candidate read_candidate(const soap_node &action)
{
	vec_candidate c;
	for (soap_node e = action.first_child(); e; e = e.next_sibling()) {
		std::string_view n = e.local_name();
		if (has(n, "Configuration"))
			read_configuration(e, c);
		else if (has(n, "Profile"))
			c.profile = cut(e.text());
		else if (has(n, "token"))
			c.token = cut(e.text(), ONVIF_TOKEN_MAX);
	}
	return c;
}

/* The candidate's numbers, each checked: 0, or the fault to answer. */
struct vec_numbers {
	int32_t encode_type = -1; /* -1: keep the stream's */
	int32_t profile = -1;     /* H.264 profile (0 Baseline, 1 Main, 2 High), -1 keep */
	int32_t quality = -1;     /* the given number, -1 none */
	// Here 0 can mean "not given" because the accepted ranges start at 1. Profile and quality need
	// -1 instead, since 0 is a valid value for both (Baseline, and quality 0). The bitrate has its
	// own flag because 0 is accepted and later raised to the minimum.
	int32_t width = 0, height = 0, fps = 0, gov = 0, bitrate = 0;
	bool bitrate_given = false;
};

// Checks what can be judged without knowing the stream; check_candidate and change_encoder test
// the result against the stream's limits. It also rewrites the port and TTL texts in c, so it has
// to run before they are compared or stored.
int32_t read_numbers(vec_candidate &c, vec_numbers *n)
{
	if (!c.encoding.empty()) {
		n->encode_type = equal_nocase(c.encoding, "H264")   ? AVSETTING_ENC_H264
				 : equal_nocase(c.encoding, "H265") ? AVSETTING_ENC_H265
				 : equal_nocase(c.encoding, "JPEG") ? AVSETTING_ENC_MJPEG
								    : -1;
		// An unknown codec yields -1, the same value as "keep the stream's", so it has to be
		// refused here, where an encoding is known to have been given.
		if (n->encode_type < 0) {
			CAMD_LOG(CLOG_WARN, "Invalid Encoding=%s\n", c.encoding.c_str());
			return ONVIF_FAULT_ConfigurationConflict;
		}
	}
	if (!c.h264_profile.empty() && !equal_nocase(c.h264_profile, "Main") &&
	    !equal_nocase(c.h264_profile, "Baseline") && !equal_nocase(c.h264_profile, "High")) {
		CAMD_LOG(CLOG_WARN, "Invalid H264 profile = %s\n", c.h264_profile.c_str());
		return ONVIF_FAULT_ConfigModify;
	}
	if (!c.h264_profile.empty())
		n->profile = equal_nocase(c.h264_profile, "High") ? 2 : equal_nocase(c.h264_profile, "Main") ? 1 : 0;
	/* Sizes, rates and GOP lengths outside what any encoder runs, and a
	 * quality outside 0-100, are refused rather than cut. */
	struct field {
		const std::string &text;
		int64_t minimum, maximum;
		int32_t *out;
	} fields[] = {{c.width, 1, 16384, &n->width},
		      {c.height, 1, 16384, &n->height},
		      {c.fps, 1, 240, &n->fps},
		      {c.gov, 1, 1000, &n->gov},
		      {c.quality, 0, 100, &n->quality}};
	// An empty text is skipped and leaves the field's initial value. A frame rate of "15.7" is
	// taken as 15, while "0" or "500" lies outside 1 to 240 and is refused.
	for (const field &f : fields) {
		bool inside = false;
		if (!f.text.empty() && (!read_number(f.text, f.minimum, f.maximum, f.out, &inside) || !inside))
			return ONVIF_FAULT_ConfigModify;
	}
	// Unlike the fields above, a bitrate out of range is held and not refused: "1e30" becomes
	// 16777216 here, and check_candidate then narrows it to the stream's own bounds.
	if (!c.bitrate.empty()) {
		if (!read_number(c.bitrate, 0, 1 << 24, &n->bitrate))
			return ONVIF_FAULT_ConfigModify;
		n->bitrate_given = true;
	}
	// read_configuration keeps at most 32 characters of the name, so a size of 32 stands for any
	// longer name too.
	if (c.name.size() > k_text_max)
		return ONVIF_FAULT_ConfigModify;
	/* A multicast group (as RTSP SETUP takes it), a port a receiver can
	 * bind and a TTL that lets a packet leave the camera. */
	int32_t port = 0, ttl = 0;
	bool port_inside = true, ttl_inside = true;
	if ((!c.ipv4.empty() && rtsp_is_multicast_address(c.ipv4.c_str()) != 1) ||
	    (!c.port.empty() && (!read_number(c.port, 1, 65535, &port, &port_inside) || !port_inside)) ||
	    (!c.ttl.empty() && (!read_number(c.ttl, 1, 255, &ttl, &ttl_inside) || !ttl_inside)))
		return ONVIF_FAULT_ConfigModify;
	// Puts the number back as plain decimal text, so "5004.0" becomes "5004". change_encoder
	// compares this text with the stored setting, and another spelling of the same number would
	// look like a change.
	if (!c.port.empty())
		c.port = std::to_string(port);
	if (!c.ttl.empty())
		c.ttl = std::to_string(ttl);
	return 0;
}

} // namespace

/* ================================ the check ================================ */

void onvif_vec_bitrate_bounds(int32_t height, int32_t *minimum, int32_t *maximum)
{
	*minimum = height >= 577 ? (height >= 720 ? 1024 : 384) : 128;
	*maximum = height >= 577 ? 12288 : height >= 241 ? 5120 : 2048;
}

namespace {

/* Whether stream i may run the candidate beside the other streams of
 * setting; holds a given bitrate within the stream's bounds (none given,
 * the stream keeps its own). */
bool check_candidate(const onvif_vec &v, int32_t i, vec_numbers *n, const video_setting &setting)
{
	// Fields the request leaves out are filled from the stream's published configuration, so the
	// combination that would result is tested and not just the changed values.
	const int32_t width = n->width ? n->width : onvif_profile_number(v.width, 0);
	const int32_t height = n->height ? n->height : onvif_profile_number(v.height, 0);
	const int32_t fps = n->fps ? n->fps : onvif_profile_number(v.frame_rate_limit, 0);
	const int32_t gov = n->gov ? n->gov : onvif_profile_number(v.gov_length, 0);
	int32_t minimum = 0, maximum = 0;
	onvif_vec_bitrate_bounds(height, &minimum, &maximum);
	// The limit row, when it sets a bitrate, replaces the maximum derived from the height. For a
	// height of 1080 the bounds start as 1024 to 12288, for 480 as 128 to 5120.
	if (const stream_limit *row = limit_row(i); row && row->max_h264_bitrate > 0)
		maximum = row->max_h264_bitrate;
	// std::clamp needs its lower bound not above the upper one. With a row maximum of 512 and a
	// minimum of 1024, the inner max lifts the upper bound, and the bitrate becomes 1024.
	if (n->bitrate_given)
		n->bitrate = std::clamp(n->bitrate, minimum, std::max(minimum, maximum));
	else
		n->bitrate = setting.sensors[0].streams[i].bitrate;
	CAMD_LOG(CLOG_DEBUG, "[%dx%d]fps %d, gop %d, bps %d\n", width, height, fps, gov, n->bitrate);
	bool acceptable = false;
	// The size must match a listed one exactly, while rate and GOP may lie below its limits. Under
	// PAL a size listed at 30 frames counts as 25, so asking for 30 there is refused. The codec is
	// not looked at here; change_encoder does that.
	for (const avsetting_resolution &r : resolutions(i, setting))
		if (r.width == width && r.height == height && r.max_fps >= fps && gov <= max_gop(i, r.max_fps))
			acceptable = true;
	CAMD_LOG(CLOG_DEBUG, "check_result=%d\n", acceptable ? 1 : 0);
	return acceptable;
}

/* ================================ options ================================ */

std::string resolution_list(const std::vector<avsetting_resolution> &list, int32_t *max_fps, bool pal)
{
	std::string text;
	// On a rotated picture width and height trade places in the reply: 1920x1080 is offered as
	// 1080x1920.
	const bool rotated = onvif_is_video_rotated() != 0;
	int32_t m = 0;
	for (const avsetting_resolution &r : list) {
		if (r.width <= 0 || r.height <= 0)
			continue;
		const int32_t w = rotated ? r.height : r.width, h = rotated ? r.width : r.height;
		std::string entry = "<tt:ResolutionsAvailable><tt:Width>" + std::to_string(w) + "</tt:Width><tt:Height>" +
				    std::to_string(h) + "</tt:Height></tt:ResolutionsAvailable>";
		// Keeps the text below 1024 bytes. An entry that does not fit is left out, but its frame
		// rate still counts below.
		if (text.size() + entry.size() < 1024)
			text += entry;
		// Outside PAL the lowest rate wins, with 0 meaning none seen yet: 30, 25 and 20 give 20.
		// Under PAL the last size's rate is taken.
		m = pal ? r.max_fps : (m == 0 ? r.max_fps : std::min(m, r.max_fps));
	}
	*max_fps = m > 0 ? m : 30;
	return text;
}

std::string range(const char *tag, int32_t minimum, int32_t maximum)
{
	return std::string("<tt:") + tag + "><tt:Min>" + std::to_string(minimum) + "</tt:Min><tt:Max>" +
	       std::to_string(maximum) + "</tt:Max></tt:" + tag + ">";
}

// sizes is finished XML and goes in unescaped. A null profiles leaves the ProfilesSupported
// attribute out, as for JPEG.
std::string media2_options(const char *encoding, const char *profiles, int32_t gop, const std::string &rates,
			   const std::string &sizes, int32_t minimum, int32_t maximum)
{
	std::string profile_attr = profiles ? std::string(" ProfilesSupported=\"") + profiles + "\"" : "";
	return "<tr2:Options GovLengthRange=\"1 " + std::to_string(gop) + "\" FrameRatesSupported=\"" + rates + "\"" +
	       profile_attr + " ConstantBitRateSupported=\"true\"><tt:Encoding>" + encoding + "</tt:Encoding>" +
	       range("QualityRange", 20, 80) + sizes + range("BitrateRange", minimum, maximum) + "</tr2:Options>";
}

// The profile token is tried first; the configuration token decides when that profile is unknown
// or has no live encoder. -1 means that neither named one.
int32_t options_encoder(const onvif_stream_profile &model, const soap_node &action)
{
	std::string profile = cut(onvif_request_exact(action, "ProfileToken").c_str());
	std::string config = cut(onvif_request_exact(action, "ConfigurationToken").c_str());
	CAMD_LOG(CLOG_DEBUG, "l_val_ProfileToken=%s\n", profile.c_str());
	CAMD_LOG(CLOG_DEBUG, "l_val_ConfigurationToken=%s\n", config.c_str());
	if (int32_t k = onvif_profile_find(model, profile); k >= 0) {
		int32_t e = onvif_profile_number(model.encoding_id[k], -1);
		if (e >= 0 && e < ONVIF_LIVE_STREAMS)
			return e;
	}
	// The test for an empty token sits in the loop condition, so a request without a configuration
	// token cannot match an entry whose own token is empty.
	for (int32_t j = 0; j < ONVIF_LIVE_STREAMS && !config.empty(); j++)
		if (model.vec[j].token == config)
			return j;
	return -1;
}

} // namespace

std::string CreateVideoEncoderConfigurationOptions(const onvif_stream_profile &model, const soap_node &action,
						   bool media2)
{
	int32_t found = options_encoder(model, action);
	CAMD_LOG(CLOG_DEBUG, "l_encoder_index %d\n", found);
	// Stream 0 stands in when the request names no encoder. found is kept beside e because the
	// Media2 JPEG options depend on whether a stream was really named.
	const int32_t e = found < 0 ? 0 : found;
	video_setting setting{};
	int32_t minimum = 128, maximum = 12288;
	bool pal = false;
	if (avsetting_get_video_setting(&setting) == 0) {
		onvif_vec_bitrate_bounds(setting.sensors[0].streams[e].height, &minimum, &maximum);
		pal = setting.sensors[0].tv_system == 1;
	} else {
		// When the current setting cannot be read, the profiles' setting supplies the sizes and
		// the bitrate range keeps its wide default of 128 to 12288, unless the limit row changes
		// its maximum.
		setting = onvif_profile_video_setting();
	}
	int32_t m = 30;
	std::string sizes = resolution_list(resolutions(e, setting), &m, pal);
	const stream_limit *row = limit_row(e);
	if (row && row->max_h264_bitrate > 0)
		maximum = row->max_h264_bitrate;
	// A row maximum below the minimum would otherwise be announced as a reversed range.
	maximum = std::max(minimum, maximum);
	const int32_t gop = max_gop(e, m);
	CAMD_LOG(CLOG_DEBUG, "find_max_bitrate=%d find_max_fps=%d find_max_gop=%d\n", maximum, m, gop);
	if (media2) {
		std::string rates;
		// Media2 takes the rates as one blank-separated list: with m at 25 it reads "25 24 ... 1".
		// m is at least 1 because resolution_list falls back to 30.
		for (int32_t f = m; f >= 1; f--)
			rates += std::to_string(f) + (f > 1 ? " " : "");
		std::string text = media2_options("H265", "Main", gop, rates, sizes, minimum, maximum) +
				   media2_options("H264", "Main", gop, rates, sizes, minimum, maximum);
		// JPEG is offered only for a named stream other than 0, and only when its limit row allows
		// it.
		if (row && row->mjpeg_allowed && found > 0)
			text += media2_options("JPEG", nullptr, gop, rates, sizes, minimum, maximum);
		return text;
	}
	// The older media service describes each codec twice: the base form has no bitrate, so the
	// Extension repeats it with a BitrateRange. Without a limit row neither codec is listed.
	std::string jpeg, jpeg_ext, h264, h264_ext;
	const std::string rate = range("FrameRateRange", 1, m), interval = range("EncodingIntervalRange", 1, m),
			  bitrate = range("BitrateRange", minimum, maximum);
	if (row && row->mjpeg_allowed) {
		jpeg = "<tt:JPEG>" + sizes + rate + interval + "</tt:JPEG>";
		jpeg_ext = "<tt:JPEG>" + sizes + rate + interval + bitrate + "</tt:JPEG>";
	}
	if (row && row->h264_allowed) {
		std::string body = sizes + range("GovLengthRange", 1, gop) + rate + range("EncodingIntervalRange", 1, 1) +
				   "<tt:H264ProfilesSupported>Main</tt:H264ProfilesSupported>";
		h264 = "<tt:H264>" + body + "</tt:H264>";
		h264_ext = "<tt:H264>" + body + bitrate + "</tt:H264>";
	}
	return "<trt:Options>" + range("QualityRange", 20, 80) + jpeg + h264 + "<tt:Extension>" + jpeg_ext +
	       h264_ext + "</tt:Extension></trt:Options>";
}

int32_t Onvif_GetVideoEncoderConfigurationOptions(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	const bool media2 = is_media2(call.doc);
	const std::string p = media2 ? "tr2" : "trt";
	auto m = onvif_profile_current();
	return soap_answer(call, "<" + p + ":GetVideoEncoderConfigurationOptionsResponse>" +
					    CreateVideoEncoderConfigurationOptions(*m, action, media2) + "</" + p +
					    ":GetVideoEncoderConfigurationOptionsResponse>");
}

/* ================================ the change ================================ */

namespace {

// The order has to match the array in change_encoder that holds address, port and TTL, since both
// are walked with the same index.
const char *const k_multicast_keys[] = {"rtsp.multicast.ip%d", "rtsp.multicast.video%d", "rtsp.multicast.ttl%d"};

// format must take exactly one int; stream 1 turns "rtsp.multicast.ip%d" into
// "rtsp.multicast.ip1". A key longer than 63 characters would be cut.
std::string stream_key(const char *format, int32_t i)
{
	char key[64];
	snprintf(key, sizeof key, format, i);
	return key;
}

/* The stream i of setting as the candidate changes it: a field the
 * request leaves out keeps its value. */
void change_stream(video_stream_setting &st, const vec_numbers &n)
{
	if (n.encode_type >= 0)
		st.encode_type = n.encode_type;
	if (n.fps)
		st.fps = n.fps;
	if (n.gov)
		st.gop = n.gov;
	// Assigned without a test because check_candidate has already put either the bounded request
	// or the stream's own bitrate there. Calling this before that check would set the bitrate to 0
	// when none was given.
	st.bitrate = n.bitrate;
	if (n.width)
		st.width = n.width;
	if (n.height)
		st.height = n.height;
	// Rounds up to a multiple of ten: 45 gives 54 / 10 * 10 = 50, while 50, 0 and 100 stay as they
	// are.
	if (n.quality >= 0)
		st.quality = (n.quality + 9) / 10 * 10;
}

// Compares the fields change_stream may set. The codec profile is not among them, so
// change_encoder tracks it separately.
bool same_stream(const video_stream_setting &a, const video_stream_setting &b)
{
	return a.width == b.width && a.height == b.height && a.fps == b.fps && a.encode_type == b.encode_type &&
	       a.gop == b.gop && a.bitrate == b.bitrate && a.quality == b.quality;
}

/* Stores what the profile slots streaming encoder i keep of the change. */
void store_slot_keys(const onvif_stream_profile &m, const vec_candidate &c, const vec_numbers &n)
{
	for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++) {
		// Several profile slots may use the same encoder configuration, so the loop goes on after
		// a match and updates each slot in use that carries the token.
		if (m.profile[k].token.empty() || m.vec[k].token != c.token)
			continue;
		/* The rebuild reads a stored name only beside a stored token. */
		if (!c.name.empty()) {
			onvif_setting_set(onvif_profile_key(k, "vec.token").c_str(), c.token.c_str());
			onvif_setting_set(onvif_profile_key(k, "vec.name").c_str(), c.name.c_str());
		}
		// Written even when the request gave no bitrate, since n then holds the stream's current
		// one. Quality is stored as asked, not rounded: 45 is kept as 45 while the stream itself
		// is set to 50.
		onvif_setting_set(onvif_profile_key(k, "vec.bps").c_str(), std::to_string(n.bitrate).c_str());
		if (n.quality >= 0)
			onvif_setting_set(onvif_profile_key(k, "vec.quality").c_str(),
					  std::to_string(n.quality).c_str());
	}
}

/* Applies setting through the video centre: whether stream i now runs as
 * asked (the video centre falls back to the default streams when the
 * encoder refuses the setting). */
bool apply(video_setting *setting, int32_t i)
{
	// The wanted stream is copied first because the video centre gets a pointer to setting and may
	// rewrite it. A result of 0 alone is not enough: the stream must also still equal this copy
	// afterwards.
	const video_stream_setting wanted = setting->sensors[0].streams[i];
	const bool applied = ipvcenter_apply_encoder_change(setting) == 0 &&
			     same_stream(setting->sensors[0].streams[i], wanted);
	onvif_setting_commit();
	return applied;
}

/* The change of encoder i under the encoder-change lock: 0 or the fault. */
int32_t change_encoder(connection_data *connection, const onvif_stream_profile &m, int32_t i, vec_candidate &c,
		       vec_numbers &n)
{
	const onvif_vec &v = m.vec[i];
	// Works on a local copy, so the returns before apply leave the running streams unchanged. The
	// caller must hold the encoder-change lock, or another change could slip in between this read
	// and apply.
	video_setting setting = onvif_profile_video_setting();
	// The count is tested first because check_candidate reads streams[i]; it also settles
	// n.bitrate, which change_stream needs.
	if (i >= setting.sensors[0].stream_count || !check_candidate(v, i, &n, setting)) {
		CAMD_LOG(CLOG_WARN, "Check_SetVideoEncoderConfiguration error\n");
		return ONVIF_FAULT_ConfigModify;
	}
	video_stream_setting &st = setting.sensors[0].streams[i];
	const video_stream_setting before = st;
	change_stream(st, n);
	/* The H.264/H.265 profile is one for the sensor's streams. */
	const bool same_profile = n.profile < 0 || n.profile == st.profile;
	// same_profile has to be worked out before this loop, which overwrites st.profile too; taken
	// afterwards, the comparison would hold for every request.
	if (n.profile >= 0)
		for (video_stream_setting &each : setting.sensors[0].streams)
			each.profile = n.profile;
	// Tests the codec after the change, so a codec the request left out is checked as well.
	// Without a limit row no codec is refused here.
	if (const stream_limit *row = limit_row(i);
	    row && ((st.encode_type == AVSETTING_ENC_H264 && !row->h264_allowed) ||
		    (st.encode_type == AVSETTING_ENC_H265 && !row->h265_allowed) ||
		    (st.encode_type == AVSETTING_ENC_MJPEG && !row->mjpeg_allowed)))
		return ONVIF_FAULT_ConfigModify;
	std::string multicast[3] = {c.ipv4, c.port, c.ttl};
	bool same_multicast = true;
	for (int32_t j = 0; j < 3; j++) {
		// A part the request leaves out takes its stored value. That makes it count as unchanged
		// and lets all three be written back later without losing one.
		std::string stored = onvif_setting(stream_key(k_multicast_keys[j], i).c_str(), 32);
		if (multicast[j].empty())
			multicast[j] = stored;
		same_multicast = same_multicast && multicast[j] == stored;
	}
	const bool same_quality = n.quality < 0 || std::to_string(n.quality) == v.quality;
	// A request that changes nothing succeeds here, without going through the video centre,
	// writing settings or adding a system log entry.
	if (same_multicast && same_stream(st, before) && same_quality && same_profile &&
	    (c.name.empty() || c.name == v.name))
		return 0;
	if (!apply(&setting, i)) {
		CAMD_LOG(CLOG_WARN, "encoder %d: the video centre refused the change\n", i);
		// Needed on refusal too, because the fallback to the default streams may have changed what
		// runs, and the ONVIF data has to follow.
		onvif_media_data_init();
		return ONVIF_FAULT_ConfigModify;
	}
	// The keys are stored only once the encoder runs as asked, so a refused change leaves the
	// slots' names, bitrates and multicast settings as they were.
	store_slot_keys(m, c, n);
	for (int32_t j = 0; j < 3; j++)
		onvif_setting_set(stream_key(k_multicast_keys[j], i).c_str(), multicast[j].c_str());
	onvif_setting_commit();
	service_add_system_log(1, http_get_client_ip(connection), http_get_login_user(connection),
			       "Updated Video Settings", "");
	avsetting_dump("Onvif_SetVideoEncoderConfiguration", __LINE__, 4, &setting,
		       "SEncodeInfo CGI: Video setting updated already");
	// Has to come after the keys are stored and committed, because the rebuild reads the names
	// from them.
	onvif_media_data_init();
	return 0;
}

} // namespace

int32_t Onvif_SetVideoEncoderConfiguration(soap_call &call)
{
	if (int32_t fault = onvif_media_refusal(call, false))
		return fault;
	const soap_node &action = call.action;
	const bool media2 = is_media2(call.doc);
	vec_candidate c = read_candidate(action);
	vec_numbers n;
	// Malformed values are refused before the lock is taken, so such a request does not hold up
	// other encoder changes.
	if (int32_t refused = read_numbers(c, &n))
		return refused;
	CAMD_LOG(CLOG_WARN, "VEC.token=%s\n", c.token.c_str());
	{
		// The lock covers the token lookup as well as the change, so the index found still fits
		// the model in use. It is released at the end of this block, before the event and the
		// reply.
		auto lock = ipvcenter_lock_encoder_change();
		auto m = onvif_profile_current();
		int32_t i = -1;
		// The first live stream with the token wins. An empty token matches nothing and ends in
		// the NoConfig fault.
		for (int32_t k = 0; k < ONVIF_LIVE_STREAMS && i < 0; k++)
			if (!c.token.empty() && m->vec[k].token == c.token)
				i = k;
		if (i < 0)
			return ONVIF_FAULT_NoConfig;
		if (int32_t refused = change_encoder(call.connection, *m, i, c, n))
			return refused;
	}
	if (media2) {
		// Only a Media2 request raises this event. It is also raised when change_encoder found
		// nothing to change, since that returns 0 too. For a token "enc1" the text is "enc1
		// VideoEncoder".
		std::string text = c.token + " VideoEncoder";
		TriggerH(19, 0, 3, 0, 0, 0, text.c_str(), static_cast<int32_t>(text.size()), 0, 1);
	}
	const std::string p = media2 ? "tr2" : "trt";
	return soap_answer(call, "<" + p + ":SetVideoEncoderConfigurationResponse></" + p +
					    ":SetVideoEncoderConfigurationResponse>");
}
