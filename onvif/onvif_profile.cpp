/*
 * onvif_profile.cpp - the profile model: its rebuild from the keys and the
 * live stream settings, and the switch that keeps readers off half-made
 * records.
 *
 * Sections: record; rebuild; lookups; answering.
 */
#include "onvif/onvif_profile.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "camd/ipcam_service.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/video_setting_store.h"
#include "onvif/onvif_event_topic.h"
#include "onvif/onvif_recording.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"

/* ================================ record ================================ */

namespace {

/* Guards only the pointer; the records themselves never change once in. */
std::mutex g_current_lock;
// The pointer starts on an empty record, not on null, so a caller of onvif_profile_current() can
// dereference the result even before the first rebuild.
std::shared_ptr<const onvif_stream_profile> g_current = std::make_shared<onvif_stream_profile>();
/* One writer (handler change or rebuild) at a time. */
std::mutex g_writer_lock;

// The assignment gives up the holder's reference to the previous record, which lives on while a
// reader still has its own shared_ptr to it. Both callers already hold g_writer_lock, so the lock
// order is writer lock first, then g_current_lock.
void publish(std::shared_ptr<const onvif_stream_profile> model)
{
	std::lock_guard guard(g_current_lock);
	g_current = std::move(model);
}

// Just the pointer is kept, so a setting handed in by a test must stay alive until it is replaced
// or reset to nullptr.
std::atomic<const video_setting *> g_test_setting{nullptr};

} // namespace

// The shared_ptr is copied under the lock, so a switch cannot happen halfway through the copy. Two
// calls may return different records; code that needs a consistent view takes one pointer and uses
// it throughout.
std::shared_ptr<const onvif_stream_profile> onvif_profile_current()
{
	std::lock_guard guard(g_current_lock);
	return g_current;
}

// The change runs with g_writer_lock held, and that lock is not recursive: a change that called
// onvif_profile_edit or onvif_media_data_init would deadlock. Calling onvif_profile_current inside
// it works, but returns the old record, not the copy being changed.
int32_t onvif_profile_edit(const std::function<int32_t(onvif_stream_profile &)> &change)
{
	std::lock_guard writer(g_writer_lock);
	// The copy is made after the writer lock is taken. Made earlier, it could miss what another
	// writer switches in meanwhile, and publishing it would undo that change.
	auto copy = std::make_shared<onvif_stream_profile>(*onvif_profile_current());
	int32_t result = change(*copy);
	// On a non-zero result the copy is dropped and readers keep the old model. Keys the change has
	// already stored are not rolled back, so a change should do its checks before it stores.
	if (result == 0)
		publish(std::move(copy));
	return result;
}

void onvif_test_set_video_setting(const video_setting *setting) { g_test_setting = setting; }

/* ================================ rebuild ================================ */

namespace {

const char k_ipv6_zero[] = "0000:0000:0000:0000:0000:0000:0000:0000";

// The format must hold exactly one %d, which takes n: "onvif.p%d.vec.token" with 2 reads the key
// onvif.p2.vec.token. The size goes to onvif_setting unchanged; the key itself has room for 95
// characters.
std::string key_text(const char *format, int32_t n, int32_t size = 64)
{
	char key[96];
	snprintf(key, sizeof key, format, n);
	return onvif_setting(key, size);
}

std::string numbered(const char *format, int32_t n)
{
	char text[32];
	snprintf(text, sizeof text, format, n);
	return text;
}

void init_profiles(onvif_stream_profile &m)
{
	for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++) {
		onvif_profile_slot &p = m.profile[k];
		p = {};
		p.token = onvif_setting(onvif_profile_key(k, "token").c_str(), 64);
		p.name = onvif_setting(onvif_profile_key(k, "name").c_str(), 64);
		std::string encoder = onvif_setting(onvif_profile_key(k, "vec.encode.id").c_str(), 8);
		// The encoder binding is kept in two forms that must agree. A key of "2" gives "2" in both
		// encoding_id and vec_id; an empty key or "-1" gives "-1" in encoding_id and an empty
		// vec_id.
		m.encoding_id[k] = encoder.empty() ? "-1" : encoder;
		/* "-1" (as a deleted profile leaves it) binds no encoder, as in
		 * the model before the restart. */
		p.vec_id = encoder == "-1" ? "" : encoder;
		p.vsc_id = onvif_setting(onvif_profile_key(k, "vsc.id").c_str(), 8);
		p.asc_id = onvif_setting(onvif_profile_key(k, "asc.id").c_str(), 8);
		p.aec_id = onvif_setting(onvif_profile_key(k, "aec.id").c_str(), 8);
		p.mc_id = onvif_setting(onvif_profile_key(k, "mc.id").c_str(), 8);
		p.ptz_id = onvif_setting(onvif_profile_key(k, "ptz.id").c_str(), 8);
		p.adc_id = onvif_setting(onvif_profile_key(k, "adc.id").c_str(), 8);
		p.aoc_id = onvif_setting(onvif_profile_key(k, "aoc.id").c_str(), 8);
		p.fixed = k < ONVIF_FIXED_SLOTS ? "true" : "false";
		CAMD_LOG(CLOG_INFO, "ProfileToken:%s name:%s encode_id:%s vsc:%s vec:%s\n", p.token.c_str(), p.name.c_str(), m.encoding_id[k].c_str(),
			 p.vsc_id.c_str(), p.vec_id.c_str());
	}
}

/* The stored token and name of slot 0's configuration of a kind, or the
 * kind's default token for both. */
void token_and_name(const char *kind, const char *fallback, std::string *token, std::string *name)
{
	char key[64];
	snprintf(key, sizeof key, "onvif.p0.%s.token", kind);
	*token = onvif_setting(key, 64);
	// Without a stored token the stored name is not read at all: for kind "mc" both become "mc0",
	// whatever onvif.p0.mc.name holds. With a stored token the name is taken as it is, even when
	// empty.
	if (token->empty()) {
		*token = *name = fallback;
		return;
	}
	snprintf(key, sizeof key, "onvif.p0.%s.name", kind);
	*name = onvif_setting(key, 64);
}

void init_vsc_osd(onvif_stream_profile &m)
{
	onvif_vsc &v = m.vsc[0];
	v = {};
	m.osd[0] = {};
	v.token = onvif_setting("onvif.p0.vsc.token", 64);
	if (v.token.empty())
		v.token = "vsc0";
	// The source token is the configuration token cut to 31 characters, so the two are equal until
	// the token grows longer than that.
	v.source_token = v.token.substr(0, 31);
	v.name = onvif_setting("onvif.p0.vsc.name", 64);
	if (v.name.empty())
		v.name = v.token;
	v.bounds_height = "2160";
	v.bounds_width = "3840";
	v.bounds_x = v.bounds_y = "0";
	// With the display switched off, osd[0] stays the empty record set above, and its empty token
	// shows that there is no text to list.
	if (onvif_setting_int("osd.enable") == 0)
		return;
	onvif_osd &o = m.osd[0];
	o.token = o.name = "osd1";
	o.vsc_token = v.token;
	o.type = "Text";
	// Exactly 4000 still counts as the upper position; 4001 is the first value that gives
	// "LowerRight".
	o.position = onvif_setting_int("osd.font.starty") > 4000 ? "LowerRight" : "UpperRight";
	o.persistent = "false";
	o.text_type = "Plain";
	o.plain_text = onvif_setting("device.name", 128);
}

// Runs only when the device reports an audio input; otherwise both audio tables keep the empty
// records of the fresh model.
void init_audio(onvif_stream_profile &m)
{
	m.asc = {};
	onvif_asc &s = m.asc[0];
	token_and_name("asc", "asc0", &s.token, &s.name);
	s.source_token = s.token.substr(0, 31);

	m.aec = {};
	onvif_aec &e = m.aec[0];
	token_and_name("aec", "aec0", &e.token, &e.name);
	e.encoding = "G711";
	e.bitrate = "16";
	e.sample_rate = "8";
	// The values are matched to onvif_multicast by position: type, ipv4, ipv6, port, ttl,
	// auto_start, session_timeout. Reordering that struct's members would silently mix them up
	// here and in the other two such lists.
	e.multicast = {"IPv4", onvif_setting("rtsp.multicast.audio.ip", 32), k_ipv6_zero,
		       onvif_setting("rtsp.multicast.audio0", 32), onvif_setting("rtsp.multicast.ttl0", 32), "false",
		       "PT60S"};
}

void init_mc(onvif_stream_profile &m)
{
	m.mc = {};
	onvif_mc &c = m.mc[0];
	token_and_name("mc", "mc0", &c.token, &c.name);
	c.spare = "0";
	c.status = c.position = c.analytics = "false";
	c.multicast = {"IPv4", onvif_setting("rtsp.multicast.meta.ip", 32), k_ipv6_zero,
		       onvif_setting("rtsp.multicast.meta.port", 32), "32", "false", "PT60S"};
	c.metadata_queue_index = -1;
}

void init_ptzc(onvif_stream_profile &m)
{
	// The position of a text is its index in onvif_ptzc::values, so inserting or moving one
	// changes the meaning of those after it. All 21 must be present: a missing one would be a null
	// pointer, and assigning that to a std::string is undefined.
	static const std::array<const char *, ONVIF_PTZC_VALUES> k_values = {
		"0.375", "0.375", "1.0", "1.0", "1.0", "1.0", "PT1S", "0.0", "1.0", "0.0", "1.0",
		"0.0",	 "1.0",	  "0.0", "1.0", "1.0", "1.0", "0.0",  "1.0", "0.0", "1.0"};
	m.ptzc = {};
	onvif_ptzc &p = m.ptzc[0];
	token_and_name("ptz", "ptzc0", &p.token, &p.name);
	p.spare = "0";
	p.node_token = "ptzt";
	for (size_t i = 0; i < k_values.size(); i++)
		p.values[i] = k_values[i];
}

/* The H.26x profile every encoder shows: that of the first H.26x stream. */
const char *h26x_profile(const video_sensor_setting &s)
{
	// The loop is bounded by the array size as well as by stream_count, which comes from outside.
	// JPEG streams are passed over: with stream 0 JPEG and stream 1 H.265 at profile 2, all
	// encoders show "High".
	for (int32_t i = 0; i < s.stream_count && i < AVSETTING_MAX_STREAMS; i++) {
		const video_stream_setting &st = s.streams[i];
		if (st.encode_type == AVSETTING_ENC_H264 || st.encode_type == AVSETTING_ENC_H265)
			return st.profile == 1 ? "Main" : st.profile == 2 ? "High" : "Baseline";
	}
	return "Baseline";
}

// A configured bitrate wins; otherwise the picture height picks the value. A height of 1080 gives
// 12288, 576 gives 5120, and 240 gives 2048 for H.265 or 1024 for H.264.
int32_t default_bitrate(const video_stream_setting &st)
{
	if (st.bitrate > 0)
		return st.bitrate;
	if (st.height > 576)
		return 12288;
	if (st.height > 240)
		return 5120;
	return st.encode_type == AVSETTING_ENC_H265 ? 2048 : 1024;
}

// Looks for the resolution that matches the stream in both width and height, and returns its
// max_fps as text. No match, or a count of zero or less, gives an empty text.
std::string max_fps_of(int32_t stream, video_setting *setting, const video_stream_setting &st)
{
	std::vector<avsetting_resolution> list(256);
	int32_t n = avsetting_get_avail_resolutions(0, stream, setting, list.data(), static_cast<int32_t>(list.size()));
	for (int32_t i = 0; i < n; i++)
		if (list[i].width == st.width && list[i].height == st.height)
			return std::to_string(list[i].max_fps);
	return "";
}

// The setting is taken by value because max_fps_of needs a non-const pointer to it; whatever is
// done through that pointer stays in this local copy.
void init_vec(onvif_stream_profile &m, video_setting setting)
{
	const video_sensor_setting &s = setting.sensors[0];
	const char *profile = h26x_profile(s);
	const stream_limit *limits = avsetting_get_stream_limits(0);
	for (int32_t i = 0; i < s.stream_count && i < ONVIF_LIVE_STREAMS; i++) {
		const video_stream_setting st = s.streams[i];
		onvif_vec &v = m.vec[i];
		v = {};
		v.tvout = st.tvout;
		CAMD_LOG(CLOG_INFO, "l_stream_id=%d tvout=%d\n", i,
			 st.tvout);
		// Two kinds of stream are left without a token: one without a picture size, which gets "0"
		// for width and height, and one with a non-zero tvout, which keeps nothing but that field.
		if (st.width <= 0 || st.height <= 0) {
			v.width = v.height = "0";
			continue;
		}
		if (st.tvout != 0)
			continue;
		v.token = key_text("onvif.p%d.vec.token", i);
		if (!v.token.empty()) {
			v.name = key_text("onvif.p%d.vec.name", i);
		} else {
			v.token = numbered("vec%d", i);
			v.name = v.token;
		}
		v.width = std::to_string(st.width);
		v.height = std::to_string(st.height);
		const bool h26x = st.encode_type == AVSETTING_ENC_H264 || st.encode_type == AVSETTING_ENC_H265;
		v.encoding = st.encode_type == AVSETTING_ENC_H264   ? "H264"
			     : st.encode_type == AVSETTING_ENC_H265 ? "H265"
								    : "JPEG";
		if (h26x) {
			v.bitrate_limit = std::to_string(default_bitrate(st));
		} else {
			// The JPEG limit is the stream's cap, but at most 1024: a cap of 512 gives "512", 4096
			// gives "1024". A missing limits table counts as -1, and a negative cap also gives
			// "1024".
			int32_t cap = limits ? limits[i].max_h264_bitrate : -1;
			v.bitrate_limit = std::to_string(cap >= 0 && cap < 1024 ? cap : 1024);
		}
		// The longest GOP is the highest frame rate of the stream's resolution, so a resolution
		// listed with max_fps 30 gives "30".
		v.gov_length_max = max_fps_of(i, &setting, st);
		v.h264_profile = profile;
		v.multicast = {"IPv4",
			       key_text("rtsp.multicast.ip%d", i, 32),
			       k_ipv6_zero,
			       key_text("rtsp.multicast.video%d", i, 32),
			       key_text("rtsp.multicast.ttl%d", i, 32),
			       "false",
			       "PT0S"};
		/* A stored quality of 20-80 is the one a client asked for;
		 * anything else gives way to the stream's own value. */
		int64_t q = 0;
		std::string stored = key_text("onvif.p%d.vec.quality", i, 32);
		if (!stored.empty() && common_parse_int(stored.c_str(), 20, 80, &q) == 0)
			v.quality = stored;
		else
			v.quality = std::to_string(st.quality);
		v.frame_rate_limit = std::to_string(st.fps);
		v.encoding_interval = "1";
		// JPEG has no GOP, so the frame rate stands in: H.264 with a gop of 50 gives "50", JPEG at
		// 15 fps gives "15".
		v.gov_length = std::to_string(h26x ? st.gop : st.fps);
		CAMD_LOG(CLOG_INFO, "g_StreamProfile.VEC[%d].Encoding=%s BitrateLimit=%s Quality=%s\n", i,
			 v.encoding.c_str(), v.bitrate_limit.c_str(), v.quality.c_str());
	}
}

/* Client slots (4-7) bound to a live encoder get that encoder's record, so
 * that a stored client profile comes back whole after a restart. */
void init_client_vec(onvif_stream_profile &m)
{
	// Needs encoding_id from init_profiles and the live records from init_vec, so it must run
	// after both. An encoding_id[5] of "1" copies vec[1] into vec[5]; "-1" or a text that is no
	// number leaves the slot empty. The result is a copy: a later change to vec[1] does not reach
	// vec[5].
	for (int32_t k = ONVIF_FIXED_SLOTS; k < ONVIF_PROFILE_SLOTS; k++) {
		int32_t n = onvif_profile_number(m.encoding_id[k], -1);
		if (!m.profile[k].token.empty() && n >= 0 && n < ONVIF_LIVE_STREAMS)
			m.vec[k] = m.vec[n];
	}
}

void init_relays_and_inputs(onvif_stream_profile &m)
{
	m.relay_output = {};
	// The device's count is capped at the size of the table. Relay tokens count from 1 and input
	// tokens from 0: two of each give RelayOutput1, RelayOutput2, IO_Input0 and IO_Input1.
	int32_t outputs = std::min(onvif_feature_max_digital_output(), ONVIF_PROFILE_SLOTS);
	for (int32_t j = 0; j < outputs; j++)
		m.relay_output[j] = {numbered("RelayOutput%d", j + 1), "Bistable", "PT10S", "open"};
	m.digital_input = {};
	int32_t inputs = std::min(onvif_feature_max_digital_input(), ONVIF_PROFILE_SLOTS);
	for (int32_t j = 0; j < inputs; j++) {
		std::string level = key_text("alarm.input%d", j, 32);
		// A missing key means "open". A stored "1" is open too; "0", a negative number or a text
		// without a leading number (atoi gives 0) is "closed".
		bool closed = !level.empty() && atoi(level.c_str()) <= 0;
		m.digital_input[j] = {numbered("IO_Input%d", j), closed ? "closed" : "open"};
	}
}

void init_media2_skip(onvif_stream_profile &m)
{
	m.media2_skip_vec.clear();
	const stream_limit *limits = avsetting_get_stream_limits(0);
	if (!limits)
		return;
	// The search ends at the first stream that has a stored token and allows neither H.264 nor
	// H.265, because the model has room for one token: if streams 2 and 3 both qualify, stream 2's
	// is kept.
	for (int32_t i = 0; i < ONVIF_LIVE_STREAMS; i++) {
		std::string token = key_text("onvif.p%d.vec.token", i);
		if (!token.empty() && !limits[i].h264_allowed && !limits[i].h265_allowed) {
			m.media2_skip_vec = token;
			CAMD_LOG(CLOG_INFO, "onvif media2 skip video encoder %s\n", token.c_str());
			return;
		}
	}
}

video_setting current_setting()
{
	video_setting setting{};
	// The test setting is returned as it stands, without the size check made below.
	if (const video_setting *test = g_test_setting.load())
		return *test;
	// A reading whose first stream has no picture size counts as a failure, just like an error
	// code. The setting is emptied before each further step so that nothing of a failed reading is
	// left in it.
	if (avsetting_get_video_setting(&setting) != 0 || setting.sensors[0].streams[0].width <= 0 ||
	    setting.sensors[0].streams[0].height <= 0) {
		setting = {};
		if (avsetting_get_default_setting(&setting) != 0)
			setting = {};
	}
	return setting;
}

} // namespace

void onvif_media_data_init()
{
	// Held for the whole rebuild, so no edit can slip in between reading the keys and switching
	// the model in. Nothing called from here may enter onvif_profile_edit, which would wait for
	// this same lock.
	std::lock_guard writer(g_writer_lock);
	auto m = std::make_shared<onvif_stream_profile>();
	m->discoverable = onvif_setting_int("onvif.DiscoveryMode") == 1 ? 1 : 0;
	init_profiles(*m);
	init_vsc_osd(*m);
	if (onvif_feature_audio_in() > 0)
		init_audio(*m);
	init_mc(*m);
	if (onvif_feature_ptz() > 0)
		init_ptzc(*m);
	init_vec(*m, current_setting());
	init_client_vec(*m);
	init_relays_and_inputs(*m);
	onvif_event_topic_table_init();
	onvif_clear_scope_slots();
	/* The recording model is reset with every rebuild (its jobs go). */
	onvif_recording_data_init();
	init_media2_skip(*m);
	// Logged before publish, since the move leaves m null. Until the switch,
	// onvif_profile_current() still returns the previous model, also to the event, scope and
	// recording calls above.
	CAMD_LOG(CLOG_INFO, "stream_profile->Profile[0].token:%s\n",
		 m->profile[0].token.c_str());
	publish(std::move(m));
	/* Readers of the context's slot find the holder; the record behind it
	 * is what onvif_profile_current() hands out. */
	if (service_context *ctx = service_get_context())
		ctx->stream_profile = &g_current;
}

/* ================================ lookups ================================ */

int32_t onvif_profile_find(const onvif_stream_profile &model, const std::string &token)
{
	// Free slots have an empty token, so without this test an empty search text would find the
	// first free slot.
	if (token.empty())
		return -1;
	for (int32_t k = 0; k < ONVIF_PROFILE_SLOTS; k++)
		if (model.profile[k].token == token)
			return k;
	return -1;
}

int32_t onvif_profile_number(const std::string &text, int32_t fallback)
{
	int64_t n = 0;
	// The parse is limited to the int32_t range, so the cast below loses nothing. Choose a
	// fallback that cannot be a real value, as init_client_vec does with -1.
	if (text.empty() || common_parse_int(text.c_str(), INT32_MIN, INT32_MAX, &n) != 0)
		return fallback;
	return static_cast<int32_t>(n);
}

bool onvif_profile_bound(const std::string &id) { return !id.empty() && id != " "; }

std::string onvif_profile_key(int32_t slot, const char *what)
{
	char key[96];
	snprintf(key, sizeof key, "onvif.p%d.%s", slot, what);
	return key;
}

/* ================================ requests and answers ================================ */

int32_t onvif_media_refusal(const soap_call &call, bool refuse_media2)
{
	if (!call.action)
		return ONVIF_FAULT_MustUnderstand;
	if (refuse_media2 && onvif_is_service_request(call.doc, ONVIF_SERVICE_MEDIA2) == 1)
		return ONVIF_FAULT_ActionNotSupported;
	return 0;
}

// The part is matched anywhere in the name: "Token" would also hit ProfileToken and
// ConfigurationToken. Where one name contains another, onvif_request_exact tells them apart.
std::string onvif_request_text(const soap_node &element, const char *part)
{
	return element.child_text_containing(part);
}

std::string onvif_request_exact(const soap_node &element, const char *name)
{
	for (soap_node c = element.first_child(); c; c = c.next_sibling())
		if (c.local_name() == name)
			return c.text();
	return "";
}

// The settings are fetched anew on each call, so they can be newer than those the current model
// was built from.
video_setting onvif_profile_video_setting() { return current_setting(); }
