/*
 * cgi_encodeinfo.cpp - the encoder-information CGIs (see the header).
 *
 * Sections: helpers; parse and check; replies; handlers.
 */
#include "cgi_tavik/web/cgi_encodeinfo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camd/ipcam_service.h"
#include "camd/ipcam_video_center.h"
#include "cgi_tavik/cgi_service.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/video_setting_store.h"
#include "nvramd/nvram_client.h"

/* ================================ helpers ================================ */

namespace {

// Reads, checks, changes and reports the video encoder settings of sensor 0 over HTTP. A handler
// fetches the working setting, lets the parser write the request's values over it and then hold
// each stream to its limits, and either applies the result or just describes it in XML. The two
// handlers that change the encoder hold the encoder-change lock from reading the setting to
// applying it. The handlers return -1 even after a good reply; success or failure of a change is
// told by the result element.
constexpr int32_t k_resolution_entries = 256;
constexpr const char *k_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Parameters are looked up in the one session that matches the method, so a POST request is not
// searched for GET parameters.
const char *session_of(parser_data *request)
{
	return request->method == HTTP_METHOD_POST ? HTTP_SESSION_POST : HTTP_SESSION_GET;
}

// A null request yields null, the same as a missing key, which lets callers treat both as "not
// given".
const char *param(parser_data *request, const char *key)
{
	return request ? http_get_param(request, key, session_of(request)) : nullptr;
}

/* A whole decimal number within [minimum, maximum]. */
bool number(const char *text, int64_t minimum, int64_t maximum, int32_t *out)
{
	// Parses in 64 bits and narrows afterwards; the cast loses nothing as long as the caller's
	// bounds fit 32 bits. On failure *out keeps its old value, so a caller's preset default
	// survives.
	int64_t v = 0;
	if (!text || common_parse_int(text, minimum, maximum, &v) != 0)
		return false;
	*out = static_cast<int32_t>(v);
	return true;
}

/* The setting in force, else the default one: the result of taking it. */
int32_t working_setting(video_setting *setting)
{
	*setting = {};
	int32_t result = avsetting_get_video_setting(setting);
	// A setting whose first stream has no size counts as not in force, even when the call itself
	// succeeded. The structure is cleared again so that nothing of the rejected setting mixes with
	// the defaults.
	if (result != 0 || setting->sensors[0].streams[0].width < 1 || setting->sensors[0].streams[0].height < 1) {
		*setting = {};
		result = avsetting_get_default_setting(setting);
	}
	return result;
}

/* The request names sensor 0 (or none): the setting holds only that one. */
bool sensor_zero(parser_data *request)
{
	const char *sensor = param(request, "sensor_id");
	int32_t id = 0;
	// An empty value counts as no value. "0" passes; "1" or "abc" makes the answer false.
	return !sensor || !*sensor || (number(sensor, 0, 0, &id));
}

void send_text(connection_data *connection, int32_t keep_alive, const std::string &body)
{
	char header[1024];
	const int32_t n = http_make_response_header(header, sizeof header, 200, keep_alive, HTTP_CONTENT_XML, nullptr,
						    0, "", nullptr);
	if (n > 0)
		http_send(connection, header, n);
	// The XML declaration is put in front here, so bodies must come without one.
	std::string text = k_declaration + body;
	http_send(connection, text.data(), static_cast<int32_t>(text.size()));
}

/* ================================ parse and check ================================ */

int32_t refuse(const char *what, const char *key, const char *value)
{
	// Returns -1 so that a caller can log and fail in a single return statement.
	CAMD_LOG(CLOG_WARN, "SencodeInfo CGI: %s, %s=%s", what, key, value);
	return -1;
}

/* One stream%d_<what> parameter into stream s. */
int32_t parse_stream_key(video_stream_setting &s, const char *what, const char *key, const char *value)
{
	// The value must be a number before the name is looked at, so an unknown name with a number is
	// accepted and ignored, while the same name with text fails the request.
	int32_t v = 0;
	if (!number(value, -1000000, 1000000, &v))
		return refuse("invalid parameter", key, value);
	struct field {
		const char *name;
		int32_t video_stream_setting::*member;
	} static const k_fields[] = {
		{"width", &video_stream_setting::width},	{"height", &video_stream_setting::height},
		{"fps", &video_stream_setting::fps},		{"tvout", &video_stream_setting::tvout},
		{"hbrate", &video_stream_setting::bitrate}, {"hgop", &video_stream_setting::gop},
		{"jquality", &video_stream_setting::quality},
	};
	for (const field &f : k_fields)
		if (strcmp(what, f.name) == 0) {
			s.*f.member = v;
			return 0;
		}
	if (strcmp(what, "etype") == 0) {
		// The request counts codecs from 1 and the setting from 0: etype=3 is stored as 2. Zero or
		// a negative value leaves the codec as it was.
		if (v > 3)
			return refuse("unsupport codec", key, value);
		if (v > 0)
			s.encode_type = v - 1;
	} else if (strcmp(what, "hcbr") == 0) {
		// A negative hcbr leaves the rate control unchanged; 0 to 2 are stored as given.
		if (v > 2)
			return refuse("unsupport bitrate control", key, value);
		if (v >= 0)
			s.bcontrol = v;
	}
	return 0;
}

// Writes straight into ss while walking the parameters, so a refusal halfway leaves the earlier
// keys already changed. Keys it doesn't know are passed over, because the caller reads some of
// them by name later.
int32_t parse_params(parser_data *request, video_sensor_setting &ss, int32_t *stream, std::string *quality)
{
	const char *key = nullptr, *value = nullptr;
	for (int32_t i = 0; http_get_param_by_index(request->store, session_of(request), i, &key, &value) == 0; i++) {
		// An empty value means "leave as it is": "stream1_fps=" changes nothing.
		if (!key || !value || !*key || !*value)
			continue;
		int32_t v = 0;
		if (strcmp(key, "sensor_id") == 0) {
			if (!number(value, 0, 0, &v))
				return refuse("invalid parameter", key, value);
		} else if (!strcmp(key, "HDRMODE") || !strcmp(key, "hdrmode") || !strcmp(key, "hdr")) {
			if (!number(value, 0, 2, &v))
				return refuse("unsupport ehance mode", key, value);
			ss.video_enhance = v;
		} else if (!strncmp(key, "offsetx", 7) || !strncmp(key, "offsety", 7)) {
			// Both prefixes are seven characters long and differ in the last one, so key[6] tells
			// which offset is meant.
			if (!number(value, -100000, 100000, &v))
				return refuse("invalid parameter", key, value);
			(key[6] == 'x' ? ss.offset_x : ss.offset_y) = v;
		} else if (!strncmp(key, "stream", 6)) {
			int32_t n = 0, used = 0;
			// %n is reached only if the underscore matched, hence the test of used: "stream1fps"
			// converts a number but leaves used at 0. For "stream2_fps" n is 2 and used is 8, so
			// key + used points at "fps". The range check on n must come before streams[n - 1] is
			// touched.
			if (sscanf(key, "stream%d_%n", &n, &used) != 1 || used == 0 || n < 1 || n > AVSETTING_MAX_STREAMS)
				return refuse("invalid parameter", key, value);
			if (parse_stream_key(ss.streams[n - 1], key + used, key, value) != 0)
				return -1;
			*stream = n - 1;
			*quality = std::to_string(ss.streams[n - 1].quality);
		}
	}
	return 0;
}

/* The highest rate stream i may take at its size beside the other streams
 * of ss (a PAL sensor reads 30 as 25), or the sensor's when the size is
 * none the encoder lists. */
int32_t max_fps(const video_sensor_setting &ss, const video_setting &before, int32_t i)
{
	// The probe joins the changed sensor with the rest of the old setting, so the encoder is asked
	// about the streams as the request would leave them.
	video_setting probe = before;
	probe.sensors[0] = ss;
	const video_stream_setting &s = ss.streams[i];
	avsetting_resolution list[64] = {};
	const int32_t n = avsetting_get_avail_resolutions(0, i, &probe, list, static_cast<int32_t>(std::size(list)));
	int32_t best = -1;
	// A size may be listed more than once; the highest rate among the matches counts.
	for (int32_t k = 0; k < n; k++)
		if (list[k].width == s.width && list[k].height == s.height)
			best = std::max(best, list[k].max_fps);
	if (best < 1)
		best = avsetting_get_max_vin_fps(0, i, &probe);
	// Only multiples of 30 are scaled: 30 becomes 25 and 60 becomes 50, while 15 stays 15.
	if (best > 0 && ss.tv_system == 1 && best % 30 == 0)
		best = best / 30 * 25;
	return best;
}

/* A value the request changed that lies outside stream i's limits is
 * refused, not cut: the caller must learn that its value was not taken. */
bool outside_limits(const video_sensor_setting &ss, const video_setting &before, int32_t i, const stream_limit *row)
{
	// Compares with the setting before the request. A stored value that is out of range but
	// untouched passes here and is trimmed later by check_stream: a quality of 90 kept while
	// switching from JPEG to H.264 is not refused but ends as 80.
	const video_stream_setting &s = ss.streams[i], &was = before.sensors[0].streams[i];
	// A stream without a size is off or on TV-out, so its rates are not held to limits.
	if (s.width <= 0 || s.height <= 0)
		return false;
	const bool h26x = s.encode_type != AVSETTING_ENC_MJPEG;
	// A rate of zero or less means the limit is unknown; the table below then uses INT32_MAX,
	// which leaves fps open at the top.
	const int32_t top_fps = max_fps(ss, before, i);
	struct limit {
		const char *name;
		int32_t value, was, minimum, maximum;
		bool applies;
	} const limits[] = {
		{"fps", s.fps, was.fps, 1, top_fps > 0 ? top_fps : INT32_MAX, true},
		{"gop", s.gop, was.gop, 1, row && row->max_h264_gop > 0 ? row->max_h264_gop : INT32_MAX, h26x},
		{"bitrate", s.bitrate, was.bitrate, 128, row && row->max_h264_bitrate > 0 ? row->max_h264_bitrate : INT32_MAX,
		 h26x},
		{"quality", s.quality, was.quality, h26x ? 20 : 10, h26x ? 80 : 99, true},
	};
	for (const limit &l : limits)
		if (l.applies && l.value != l.was && (l.value < l.minimum || l.value > l.maximum)) {
			CAMD_LOG(CLOG_WARN, "SencodeInfo CGI: stream %d %s %d outside %d-%d", i + 1, l.name, l.value,
				 l.minimum, l.maximum);
			return true;
		}
	return false;
}

/* Holds stream i of the sensor within its limit row: 0 or -1. */
int32_t check_stream(video_sensor_setting &ss, const video_setting &before, int32_t i, const stream_limit *row,
		     int32_t base)
{
	video_stream_setting &s = ss.streams[i];
	// Must run before anything below adjusts the stream. After the clamping a bad value from the
	// request would look valid, and the caller would not learn that it was dropped.
	if (outside_limits(ss, before, i, row))
		return -1;
	s.tvout = s.tvout ? 1 : 0;
	if (s.width > 0 && s.height > 0) {
		if (s.fps < 1) {
			CAMD_LOG(CLOG_WARN, "SencodeInfo CGI: FPS invaild, sensor:%d, stream:%d, fps:%d", 0, i, s.fps);
			return -1;
		}
		// In enhance mode 1 neither the rate nor the GOP may exceed the TV system's base, so 60
		// fps becomes 30, or 25 with PAL.
		if (ss.video_enhance == 1) {
			s.fps = std::min(s.fps, base);
			s.gop = std::min(s.gop, base);
		}
		// A stream that has a size is encoded, which rules out TV-out; a size in the request
		// therefore overrides a tvout flag.
		s.tvout = 0;
	}
	if (s.encode_type < 0 || s.encode_type > 2) {
		CAMD_LOG(CLOG_WARN, "SencodeInfo CGI: unsupport encode type, sensor:%d, stream:%d, encode type:%d", 0, i,
			 s.encode_type);
		return -1;
	}
	// Indexed by encode_type, so the order must stay H.264, JPEG, H.265. A missing row allows all
	// three.
	const bool allowed[3] = {!row || row->h264_allowed != 0, !row || row->mjpeg_allowed != 0,
				 !row || row->h265_allowed != 0};
	if (!allowed[s.encode_type]) {
		CAMD_LOG(CLOG_WARN, "SencodeInfo CGI: Can't encode %s by stream's limitation, sensor:%d, stream:%d",
			 s.encode_type == AVSETTING_ENC_H264 ? "H.264" : s.encode_type == AVSETTING_ENC_H265 ? "H.265" : "JPEG",
			 0, i);
		// A refused codec is replaced rather than failing the request: H.265 falls back to JPEG
		// where that is allowed, and JPEG falls back to H.264. This comes before the
		// codec-specific part below, which must see the final codec.
		s.encode_type = s.encode_type != AVSETTING_ENC_MJPEG && allowed[AVSETTING_ENC_MJPEG] ? AVSETTING_ENC_MJPEG
												: AVSETTING_ENC_H264;
	}
	if (s.encode_type != AVSETTING_ENC_MJPEG) {
		if (s.bcontrol < 0 || s.bcontrol > 2)
			s.bcontrol = 0;
		// The frame rate serves as the default GOP, giving one key frame a second: at 25 fps the
		// GOP becomes 25.
		if (s.gop < 1)
			s.gop = s.fps;
		// Reached with a low value only if it was already stored, since a newly requested one
		// under 128 has been refused above.
		if (s.bitrate <= 127)
			s.bitrate = 512;
		s.quality = std::clamp(s.quality, 20, 80);
		if (row && row->max_h264_gop > 0 && s.gop > row->max_h264_gop) {
			CAMD_LOG(CLOG_WARN, "SencodeInfo CGI: GOP limitation, sensor:%d, stream:%d, gop:%d", 0, i, s.gop);
			s.gop = row->max_h264_gop;
		}
		if (row && row->max_h264_bitrate > 0 && s.bitrate > row->max_h264_bitrate) {
			CAMD_LOG(CLOG_WARN, "SencodeInfo CGI: Bitrate limitation, sensor:%d, stream:%d, gop:%d", 0, i, s.gop);
			s.bitrate = row->max_h264_bitrate;
		}
	} else {
		s.quality = std::clamp(s.quality, 10, 99);
		// JPEG has no GOP, bitrate or rate control, so old H.26x values are cleared instead of
		// lingering in the stored setting.
		s.gop = s.bitrate = s.bcontrol = 0;
		s.profile = -1;
	}
	if ((s.width <= 0 || s.height <= 0) && s.tvout)
		s.width = s.height = 0;
	if (!s.tvout) {
		CAMD_LOG(CLOG_DEBUG, "SencodeInfo CGI: enhance mode change (%d/%d)\n", before.sensors[0].video_enhance,
			 ss.video_enhance);
		// A changed enhance mode can lower the rate the sensor delivers. The limit is asked for
		// with the new mode, and rate and GOP are lowered to it; if it can't be had, both stay as
		// they are and the request goes on.
		if (ss.video_enhance != before.sensors[0].video_enhance) {
			video_setting probe = before;
			probe.sensors[0].video_enhance = ss.video_enhance;
			const int32_t vin = avsetting_get_max_vin_fps(0, i, &probe);
			if (vin < 1) {
				CAMD_LOG(CLOG_WARN, "SencodeInfo CGI: failed to get enhance mode %d sensor fps\n",
					 ss.video_enhance);
			} else {
				s.fps = std::min(s.fps, vin);
				s.gop = std::min(s.gop, vin);
			}
		}
	}
	return 0;
}

} // namespace

// Changes *setting in place, and a return of -1 can leave it partly changed, so it must not be
// applied then. reboot and quality_stream must not be null; quality may be. Since *reboot is set
// only once the keys have parsed, callers preset it.
int32_t sencodeinfo_parser_cgi_stream_info(parser_data *request, video_setting *setting, int32_t *reboot,
					   int32_t *quality_stream, char *quality, int32_t quality_size)
{
	if (!request || !setting)
		return -1;
	// The copy must be taken before parsing: the checks need the old values to tell what the
	// request changed.
	const video_setting before = *setting;
	video_sensor_setting &ss = setting->sensors[0];
	std::string quality_text;
	*quality_stream = -1;
	if (parse_params(request, ss, quality_stream, &quality_text) != 0)
		return -1;
	if (quality && quality_size > 0)
		snprintf(quality, static_cast<size_t>(quality_size), "%s", quality_text.c_str());
	*reboot = param(request, "reboot") ? 1 : 0;
	// -1 stands for "not in the request", and the loop below then leaves the streams' own values
	// alone.
	int32_t profile = -1, bitrate_mode = -1, v = 0;
	if (const char *cavlc = param(request, "cavlc")) {
		if (!number(cavlc, 0, 2, &profile)) {
			CAMD_LOG(CLOG_WARN, "SencodeInfo CGI: unsupport H26x profile, cavlc=%s", cavlc);
			return -1;
		}
	}
	if (const char *mode = param(request, "h26x_bitrate_mode")) {
		if (!number(mode, INT32_MIN, INT32_MAX, &v))
			return refuse("invalid parameter", "h26x_bitrate_mode", mode);
		bitrate_mode = v != 0 ? 1 : 0;
	}
	if (const char *ntsc = param(request, "ntsc")) {
		if (!number(ntsc, INT32_MIN, INT32_MAX, &v))
			return refuse("invalid parameter", "ntsc", ntsc);
		// tv_system is 0 for NTSC and 1 for PAL, the reverse of the parameter: ntsc=1 stores 0. It
		// has to be set before base and before the stream checks, which depend on it.
		ss.tv_system = v >= 1 ? 0 : 1;
	}
	const int32_t base = ss.tv_system == 1 ? 25 : 30;
	if (setting->sensor_count <= 0)
		return 0;
	const stream_limit *limits = avsetting_get_stream_limits(0);
	// The limit table is indexed by stream number and so needs a row for each stream counted here.
	for (int32_t i = 0; i < std::min(ss.stream_count, AVSETTING_MAX_STREAMS); i++) {
		if (profile >= 0)
			ss.streams[i].profile = profile;
		if (bitrate_mode >= 0)
			ss.streams[i].bitrate_mode = bitrate_mode;
		if (check_stream(ss, before, i, limits ? &limits[i] : nullptr, base) != 0)
			return -1;
	}
	return 0;
}

// Converts between multiples of 25 and 30: with PAL 120 becomes 100 and 60 becomes 50; with NTSC
// 100 becomes 120. Other values, and those above 120, come back unchanged. No number up to 120 is
// a multiple of both, so converting a second time changes nothing.
int32_t sencodeinfo_shutter_to_base(int32_t value, int32_t pal)
{
	const int32_t base = pal ? 25 : 30, other = pal ? 30 : 25;
	return value > 0 && value <= 120 && value % other == 0 ? value / other * base : value;
}

// Returns the length of the text, not the number of replacements; null gives 0.
int32_t sencodeinfo_replace_char(char *text, char from, char to)
{
	if (!text)
		return 0;
	int32_t n = 0;
	for (; text[n]; n++)
		if (text[n] == from)
			text[n] = to;
	return n;
}

/* ================================ replies ================================ */

namespace {

std::string line(const char *indent, const char *tag, int32_t value)
{
	return std::string(indent) + "<" + tag + ">" + std::to_string(value) + "</" + tag + ">\r\n";
}

// The order of the tests decides the state shown: TV-out first, then disabled for a missing size,
// then JPEG or H.26x. Fields that don't fit the state are sent as 0, so each stream has the same
// elements.
std::string stream_xml(const video_stream_setting &s)
{
	struct values {
		int32_t disable, tvout, width, height, fps, etype, mjpeg, bitrate, bcontrol, gop, quality;
	} v{};
	if (s.tvout) {
		v.tvout = 1;
	} else if (s.width <= 0 || s.height <= 0) {
		v.disable = 1;
	} else if (s.encode_type != AVSETTING_ENC_H264 && s.encode_type != AVSETTING_ENC_H265) {
		// The codec goes out in the request's numbering (1 H.264, 2 JPEG, 3 H.265), so a client
		// can send it back as etype.
		v = {0, 0, s.width, s.height, s.fps, 2, 1, 0, 0, 0, s.quality};
	} else {
		v = {0, 0, s.width, s.height, s.fps, s.encode_type == AVSETTING_ENC_H264 ? 1 : 3, 0, s.bitrate,
		     s.bcontrol == 1 || s.bcontrol == 2 ? s.bcontrol : 0, s.gop, 0};
	}
	const char *in = "    ";
	return "  <stream>\r\n" + line(in, "disable", v.disable) + line(in, "tvout", v.tvout) +
	       line(in, "width", v.width) + line(in, "height", v.height) + line(in, "fps", v.fps) +
	       line(in, "encode_etype", v.etype) + line(in, "encode_mjpeg", v.mjpeg) +
	       line(in, "bitrate_kbps", v.bitrate) + line(in, "h264_bcontrol", v.bcontrol) +
	       line(in, "h264_gop", v.gop) + line(in, "mpjpeg_quality", v.quality) + "  </stream>\r\n";
}

std::string sencodeinfo_send_stream_info(const char *element, const video_setting &setting, int32_t result)
{
	const video_sensor_setting &ss = setting.sensors[0];
	const int32_t count = std::min(ss.stream_count, AVSETTING_MAX_STREAMS);
	int32_t profile = 0, bitrate_mode = 0;
	// The reply has one profile and one bitrate mode for the whole sensor. They come from the
	// first H.26x stream, since check_stream gives JPEG streams a profile of -1. With no such
	// stream the profile is 0 and the mode is that of the last stream.
	for (int32_t i = 0; i < count; i++) {
		const video_stream_setting &s = ss.streams[i];
		bitrate_mode = s.bitrate_mode;
		if (s.encode_type == AVSETTING_ENC_H264 || s.encode_type == AVSETTING_ENC_H265) {
			profile = s.profile;
			break;
		}
	}
	std::string text = std::string(" <") + element + ">\r\n" + line("  ", "result", result) +
			   line("  ", "hdr", ss.video_enhance) + line("  ", "h264_cavlc", profile) +
			   "  <rotatable>1</rotatable>\r\n" + line("  ", "ntsc", ss.tv_system == 0 ? 1 : 0) +
			   line("  ", "h26x_bitrate_mode", bitrate_mode);
	for (int32_t i = 0; i < count; i++)
		text += stream_xml(ss.streams[i]);
	return text + " </" + element + ">\r\n";
}

// extra is inserted as it is and must already be finished XML lines.
std::string result_xml(const char *element, int32_t result, const char *extra = "")
{
	return std::string("<") + element + ">\r\n" + line("  ", "result", result) + extra + "</" + element + ">\r\n";
}

/* The side keys of a set: the ONVIF quality of the last stream named and
 * the shutter limits in frames of the new TV system. */
void store_side_keys(const video_setting &setting, int32_t quality_stream, const char *quality)
{
	nvram_client *nv = cgi_service_nvram();
	if (quality_stream >= 0) {
		char key[64];
		snprintf(key, sizeof key, "onvif.p%d.vec.quality", quality_stream);
		nvramc_set_data_by_key(nv, key, quality, static_cast<int32_t>(strlen(quality)), nullptr);
	}
	static const char *const k_hdr[] = {"image.long.shutter.minday",   "image.long.shutter.maxday",
					    "image.short.shutter.minday",  "image.short.shutter.maxday",
					    "image.long.shutter.minnight", "image.long.shutter.maxnight",
					    "image.short.shutter.minnight", "image.short.shutter.maxnight"};
	static const char *const k_linear[] = {"image.shutter.minday", "image.shutter.maxday", "image.shutter.minnight",
					       "image.shutter.maxnight"};
	const bool hdr = avsetting_get_hdr_mode(0) == 1;
	const int32_t pal = setting.sensors[0].tv_system == 1;
	for (size_t k = 0; k < (hdr ? std::size(k_hdr) : std::size(k_linear)); k++) {
		const char *key = hdr ? k_hdr[k] : k_linear[k];
		// A negative result is taken as no usable limit, and the key is left unwritten.
		const int32_t stored = nvramc_get_int_by_key(nv, key);
		if (stored < 0)
			continue;
		// The limits are stored as numbers tied to the TV system, so they must follow a change of
		// it. Without a change the conversion returns the same number, which makes it harmless to
		// run on each set.
		std::string text = std::to_string(sencodeinfo_shutter_to_base(stored, pal));
		if (nvramc_set_data_by_key(nv, key, text.c_str(), static_cast<int32_t>(text.size()), nullptr) != 0)
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s\n", key, text.c_str());
	}
	nvramc_commit(nv);
}

} // namespace

/* ================================ handlers ================================ */

int32_t cgih_set_encode_info(CGI_HANDLER_ARGS)
{
	(void)path;
	(void)level;
	if (!connection || !request)
		return -1;
	int32_t result = -1, reboot = 0;
	{
		// Held from reading the setting until it has been applied, so that two changes can't both
		// start from the same old setting and lose one of them. The block ends before the ordinary
		// reply is sent, which keeps a slow client from holding the lock.
		auto lock = ipvcenter_lock_encoder_change();
		video_setting setting{};
		working_setting(&setting);
		avsetting_dump(__func__, __LINE__, CLOG_DEBUG, &setting, "SEncodeInfo CGI: Original setting");
		int32_t quality_stream = -1;
		char quality[32] = {};
		result = sencodeinfo_parser_cgi_stream_info(request, &setting, &reboot, &quality_stream, quality,
							    sizeof quality);
		if (result == 0)
			store_side_keys(setting, quality_stream, quality);
		if (result == 0 && reboot) {
			// With a reboot the setting is saved but not applied to the running encoder. The
			// commit and the reply must both come before main_reboot, or the change and the answer
			// could be lost.
			ipvcenter_save_video_setting_to_nvram(&setting);
			nvramc_commit(cgi_service_nvram());
			send_text(connection, keep_alive,
				  result_xml("set_stream_info", 0, "  <reboot>120</reboot>\r\n"));
			main_reboot(__func__, __LINE__, "Reboot CGI");
			return -1;
		}
		if (result != 0) {
			avsetting_dump(__func__, __LINE__, CLOG_WARN, &setting, "SEncodeInfo CGI: invalid parameter");
		} else {
			avsetting_dump(__func__, __LINE__, CLOG_DEBUG, &setting, "SEncodeInfo CGI: New setting");
			// From here on result is that of the apply, and it is what the client gets. The system
			// log entry is written just for a change that took effect.
			result = ipvcenter_apply_encoder_change(&setting);
			nvramc_commit(cgi_service_nvram());
			if (result == 0) {
				cgi_service_add_system_log(1, client_ip, http_get_login_user(connection),
							   "Updated Video Settings", "");
				avsetting_dump(__func__, __LINE__, CLOG_INFO, &setting,
					       "SEncodeInfo CGI: Video setting updated already");
			}
		}
	}
	send_text(connection, keep_alive, result_xml("set_stream_info", result));
	/* The video centre restarts the ONVIF services after every apply, so
	 * their profiles follow the new streams. */
	return -1;
}

int32_t cgih_get_encode_info(CGI_HANDLER_ARGS)
{
	(void)client_ip;
	(void)path;
	(void)level;
	// The request may be null here: sensor_zero then finds no sensor_id and takes sensor 0.
	if (!connection)
		return -1;
	/* Another sensor is none: its answer shows no stream. */
	video_setting setting{};
	const int32_t result = sensor_zero(request) ? working_setting(&setting) : -1;
	send_text(connection, keep_alive, sencodeinfo_send_stream_info("stream_info", setting, result));
	return -1;
}

int32_t cgih_get_available_info(CGI_HANDLER_ARGS)
{
	(void)client_ip;
	(void)path;
	(void)level;
	if (!connection || !request)
		return -1;
	std::string text = "<get_resolution>\r\n";
	if (!sensor_zero(request)) {
		send_text(connection, keep_alive, text + "</get_resolution>\r\n");
		return -1;
	}
	video_setting setting{};
	working_setting(&setting);
	int32_t reboot = 0, quality_stream = -1;
	// The request's values go into a local copy that is not applied, so a client can ask which
	// sizes would remain with other settings. A refused value is merely logged, and the list is
	// built from the setting as parsing left it.
	if (sencodeinfo_parser_cgi_stream_info(request, &setting, &reboot, &quality_stream, nullptr, 0) != 0)
		avsetting_dump(__func__, __LINE__, CLOG_WARN, &setting, "SEncodeInfo CGI: invalid parameter");
	int32_t wanted = -1;
	if (const char *id = param(request, "stream_id"); id && !number(id, INT32_MIN, INT32_MAX, &wanted))
		wanted = -1;
	const stream_limit *limits = avsetting_get_stream_limits(0);
	std::vector<avsetting_resolution> list(k_resolution_entries);
	for (int32_t i = 0; i < std::min(setting.sensors[0].stream_count, AVSETTING_MAX_STREAMS); i++) {
		// Zero, a negative or an unreadable id lists all streams; an id above the stream count
		// lists none.
		if (wanted > 0 && wanted != i + 1)
			continue;
		// Without a limit table the same fixed row is reported for each stream.
		const stream_limit row = limits ? limits[i] : stream_limit{1, 1, 1, -1, -1};
		text += "  <stream>\r\n" + line("    ", "sid", i + 1) + line("    ", "limit_h265", row.h265_allowed) +
			line("    ", "limit_h264", row.h264_allowed) + line("    ", "limit_jpeg", row.mjpeg_allowed) +
			line("    ", "limit_h264bitrate", row.max_h264_bitrate) +
			line("    ", "limit_h264gop", row.max_h264_gop);
		// Each round passes a fresh copy, so whatever the call does to it can't affect the next
		// stream's list.
		video_setting others = setting;
		int32_t n = avsetting_get_avail_resolutions(0, i, &others, list.data(), k_resolution_entries);
		// A negative count becomes an empty list; used directly it would give an invalid iterator
		// range.
		std::vector<avsetting_resolution> entries(list.begin(), list.begin() + std::max(n, 0));
		// Largest first, by width and then height: 1920x1080, 1280x960, 1280x720. Entries of equal
		// size keep the order in which they were delivered.
		std::stable_sort(entries.begin(), entries.end(), [](const avsetting_resolution &a, const avsetting_resolution &b) {
			return a.width != b.width ? a.width > b.width : a.height > b.height;
		});
		for (const avsetting_resolution &r : entries) {
			char res[96];
			snprintf(res, sizeof res, "    <res>%dx%d,%d,%d</res>\r\n", r.width, r.height, r.max_fps, r.tvout);
			text += res;
		}
		text += "  </stream>\r\n";
	}
	send_text(connection, keep_alive, text + "</get_resolution>\r\n");
	return -1;
}

int32_t cgih_load_default_encode_info(CGI_HANDLER_ARGS)
{
	(void)path;
	(void)level;
	if (!connection)
		return -1;
	int32_t result = -1;
	if (sensor_zero(request)) {
		auto lock = ipvcenter_lock_encoder_change();
		nvram_client *nv = cgi_service_nvram();
		char text[32] = {};
		// A missing default counts as 0, both here and for the bitrate mode.
		const int32_t profile =
			nvramc_get_default_by_key(nv, "sensor0.h26x.profile", text, sizeof text) == 0 ? atoi(text) : 0;
		// Cleared so that the second lookup doesn't start with the first one's text.
		memset(text, 0, sizeof text);
		const int32_t mode =
			nvramc_get_default_by_key(nv, "sensor0.h26x.bitratemode", text, sizeof text) == 0 ? atoi(text) : 0;
		video_setting defaults{}, stored{};
		result = avsetting_get_default_setting(&defaults);
		if (result == 0)
			result = ipvcenter_load_video_setting_from_nvram(&stored);
		// The stored setting is the base, and only the streams and their count are replaced. The
		// TV system, enhance mode and offsets therefore survive a reset. If either load failed,
		// nothing is applied.
		if (result == 0) {
			// Goes over all slots, not just the default count, so no old stream stays behind in an
			// unused one.
			for (int32_t i = 0; i < AVSETTING_MAX_STREAMS; i++) {
				stored.sensors[0].streams[i] = defaults.sensors[0].streams[i];
				stored.sensors[0].streams[i].profile = profile;
				stored.sensors[0].streams[i].bitrate_mode = mode != 0 ? 1 : 0;
			}
			stored.sensors[0].stream_count = defaults.sensors[0].stream_count;
			result = ipvcenter_apply_encoder_change(&stored);
			nvramc_commit(nv);
			if (result == 0) {
				cgi_service_add_system_log(1, client_ip, http_get_login_user(connection),
							   "Load Default Video Settings", "");
				avsetting_dump(__func__, __LINE__, CLOG_INFO, &stored, "SEncodeInfo CGI: Load default setting");
			}
		}
	}
	// Also reached for another sensor, where result is still -1 and nothing has been changed.
	send_text(connection, keep_alive, result_xml("reset_default", result));
	return -1;
}
