/*
 * rtsp_sdp.cpp - SDP of the DESCRIBE reply.
 */
#include "component/media/rtsp_sdp.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"

namespace {

/* A bounded text being appended to; `ok` drops to false once anything did
 * not fit, so a cut description is never sent. */
struct text_out {
	char *buf;
	int32_t size;
	int32_t len = 0;
	bool ok = true;

	// The text starts as an empty string, so a section that is never written adds nothing when
	// rtsp_sdp_build joins the three. The size must be at least 1.
	text_out(char *b, int32_t s) : buf(b), size(s) { buf[0] = '\0'; }
	__attribute__((format(printf, 2, 3))) void add(const char *format, ...)
	{
		// After one piece failed, later and shorter ones are ignored too, or they would follow a
		// gap.
		if (!ok)
			return;
		va_list ap;
		va_start(ap, format);
		int n = std::vsnprintf(buf + len, static_cast<size_t>(size - len), format, ap);
		va_end(ap);
		// vsnprintf returns the length the whole piece needs, without its terminator. With size 10
		// and len 4, a piece of 5 characters fits and one of 6 does not.
		if (n < 0 || n >= size - len) {
			ok = false;
			buf[len] = '\0';
			return;
		}
		len += n;
	}
};

struct work_area {
	parameter_set_buffer sps, pps, vps;
	char video[2048];
	char audio[512];
	char metadata[512];
};

// Tries up to ten times, 100 microseconds apart, and gives 0 when no try succeeds or the table
// lacks the call.
uint32_t aac_config(const playback_ops *playback)
{
	uint32_t config = 0;
	if (!playback || !playback->get_aac_config)
		return 0;
	for (int i = 0; i < 10; ++i) {
		uint32_t v = 0;
		if (playback->get_aac_config(0, &v) == 0) {
			config = v;
			break;
		}
		usleep(100);
	}
	return config;
}

// Type 0 is PCMU and type 1 AAC; any other type writes nothing, so the description then has no
// track2.
void audio_section(text_out &out, int32_t type, int32_t rate, const playback_ops *playback, bool replay)
{
	if (type == 0) {
		// Port 0 leaves the port to SETUP. The control name must stay "track2", because
		// rtsp_do_setup finds the track by looking for "/track2" in the URL.
		out.add("m=audio %d RTP/AVP 0\r\nc=IN IP4 %s\r\na=rtpmap:0 PCMU/%d\r\na=control:track2\r\n", 0, "0.0.0.0", rate);
		if (replay)
			out.add("a=x-onvif-track:track2\r\n");
	} else if (type == 1) {
		uint32_t config = aac_config(playback);
		out.add("m=audio %d RTP/AVP 97\r\nc=IN IP4 %s\r\na=rtpmap:97 mpeg4-generic/%d\r\na=control:track2\r\n", 0,
			"0.0.0.0", rate);
		if (replay)
			out.add("a=x-onvif-track:track2\r\n");
		// SizeLength 13 and IndexLength 3 make each access unit header 16 bits. The config goes
		// out as plain hex: 0x1408 (AAC-LC, 16 kHz, mono) becomes 1408.
		out.add("a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=%x; SizeLength=13; "
			"IndexLength=3; IndexDeltaLength=3; CTSDeltaLength=0; DTSDeltaLength=0;\r\n",
			config);
	}
}

void h264_section(text_out &out, const work_area &w, bool replay)
{
	// Bytes 1 to 3 of the SPS, after its NAL header, are profile, constraint flags and level: 67
	// 42 00 1F gives 42001F. A byte the set is too short for prints as 00.
	out.add("m=video %d RTP/AVP 99\r\nc=IN IP4 %s\r\na=rtpmap:99 H264/90000\r\na=fmtp:99 packetization-mode=1; "
		"profile-level-id=%02X%02X%02X; sprop-parameter-sets=%s,%s\r\na=control:track1\r\n",
		0, "0.0.0.0", w.sps.length > 1 ? w.sps.raw[1] : 0, w.sps.length > 2 ? w.sps.raw[2] : 0,
		w.sps.length > 3 ? w.sps.raw[3] : 0, w.sps.base64, w.pps.base64);
	if (replay)
		out.add("a=x-onvif-track:track1\r\n");
}

void h265_section(text_out &out, const work_area &w, bool replay)
{
	// These zeros are what gets printed when the VPS is too short, since rtsp_sdp_h265_ptl then
	// leaves its outputs untouched.
	int32_t space = 0, tier = 0, profile = 0, level = 0;
	uint8_t c[6] = {};
	rtsp_sdp_h265_ptl(&w.vps, &space, &tier, &profile, &level, c);
	out.add("m=video %d RTP/AVP 96\r\nc=IN IP4 %s\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 profile-space=%d;"
		"profile-id=%d;tier-flag=%d;level-id=%d;interop-constraints=%02X%02X%02X%02X%02X%02X;sprop-vps=%s;"
		"sprop-sps=%s;sprop-pps=%s\r\na=control:track1\r\n",
		0, "0.0.0.0", space, profile, tier, level, c[0], c[1], c[2], c[3], c[4], c[5], w.vps.base64, w.sps.base64,
		w.pps.base64);
	if (replay)
		out.add("a=x-onvif-track:track1\r\n");
}

void mjpeg_section(text_out &out, int32_t width, int32_t height)
{
	out.add("m=video %d RTP/AVP 26\r\nv=0\r\no=QuarvDSP 6308077816167606222 6308077816167606222 IN IP4 %s\r\n"
		"s=Quarv DSP Audio/Video\r\na=rtpmap:26 JPEG/90000\r\nc=IN IP4 %s\r\na=control:track1\r\n",
		0, "0.0.0.0", "0.0.0.0");
	// The RTP JPEG header has one byte per dimension, in units of 8 pixels. A width of 2560 would
	// be 320 units, so large pictures state their size here.
	if (width > 2039 || height > 2039)
		out.add("a=x-bufferdelay:0.55000\r\na=x-dimensions:%d,%d\r\n", width, height);
}

/* The live stream's sets into w: SPS and PPS, and the VPS for H.265 only
 * (H.264 has none, and asking for it would make the lookup refuse all).
 * The cache is empty between a settings change and the next key frame;
 * a GOP lasts a second or two, so the lookup is tried for up to 3 s. */
void live_parameter_sets(const stream_info_ops *live, const rtsp_connection_info *session, int32_t type,
			 work_area &w)
{
	// The wait blocks the calling thread, so a DESCRIBE may be answered 3 s late.
	for (int i = 0; i < 60; ++i) {
		if (live->get_parameter_sets(session->sensor, session->stream, &w.sps, &w.pps,
					     type == 2 ? &w.vps : nullptr) == 0)
			return;
		usleep(50 * 1000);
	}
	// Giving up is not an error for the caller: the video section is still written, from whatever
	// w holds.
	CAMD_LOG(CLOG_WARN, "RTSP: no parameter sets of stream %d for the SDP\n", session->stream);
}

void *owner_live_ops(connection_data *connection, void *handler, playback_ops **playback)
{
	if (!handler || !connection || !connection->server) {
		*playback = nullptr;
		return nullptr;
	}
	// The handler pointer carries no type, so the owner protocol alone decides the cast; every
	// owner other than HTTP is taken as an rtsp_handler.
	if (connection->server->owner_protocol == TCPSERVER_OWNER_HTTP) {
		auto *h = static_cast<http_handler *>(handler);
		*playback = h->playback;
		return h->stream_info;
	}
	auto *h = static_cast<rtsp_handler *>(handler);
	*playback = h->playback;
	return h->stream_info;
}

} // namespace

int32_t rtsp_sdp_h265_ptl(const parameter_set_buffer *vps, int32_t *profile_space, int32_t *tier,
			  int32_t *profile_id, int32_t *level_id, uint8_t constraints[6])
{
	uint8_t rbsp[512] = {};
	int32_t n = 0;
	int32_t zeros = 0;
	int32_t length = vps ? vps->length : 0;
	if (length > PARAMETER_SET_RAW_MAX)
		length = PARAMETER_SET_RAW_MAX;
	/* Emulation prevention: 00 00 03 becomes 00 00. */
	for (int32_t i = 0; i < length && n < static_cast<int32_t>(sizeof rbsp); ++i) {
		uint8_t b = vps->raw[i];
		// The zero count restarts after a dropped 03, so 00 00 03 00 00 03 loses both. Left in,
		// these bytes would shift the fixed offsets read below.
		if (zeros >= 2 && b == 3) {
			zeros = 0;
			continue;
		}
		zeros = b == 0 ? zeros + 1 : 0;
		rbsp[n++] = b;
	}
	// Two NAL header bytes and four of VPS fields put the profile byte at 6; compatibility flags
	// fill 7 to 10, constraints 11 to 16, and the level is byte 17. A profile byte of 0x01 means
	// space 0, tier 0, profile 1.
	if (n < 18)
		return -1;
	*profile_space = rbsp[6] >> 6;
	*tier = (rbsp[6] >> 5) & 1;
	*profile_id = rbsp[6] & 0x1F;
	std::memcpy(constraints, rbsp + 11, 6);
	*level_id = rbsp[17];
	return 0;
}

int32_t rtsp_sdp_build(rtsp_connection_info *session, const stream_info_ops *live, const playback_ops *playback,
		       const char *client_ip, int64_t now_seconds, char *body, int32_t size)
{
	if (!session || !body || size <= 0)
		return -1;
	// Several kilobytes of scratch space are kept off the stack and freed on every return.
	auto w = std::unique_ptr<work_area>(new (std::nothrow) work_area{});
	if (!w)
		return -1;
	text_out video(w->video, sizeof w->video);
	text_out audio(w->audio, sizeof w->audio);
	text_out metadata(w->metadata, sizeof w->metadata);
	// A replay URL rules out the live table: without a playback table the description has no
	// tracks at all.
	bool replay = session->replay_url[0] != '\0';

	if (replay) {
		if (playback) {
			if (playback->get_audio_encode_type && playback->get_audio_samplerate)
				audio_section(audio, playback->get_audio_encode_type(0), playback->get_audio_samplerate(0),
					      playback, true);
			if (playback->get_video_encode_type && playback->get_parameter_sets) {
				int32_t type = playback->get_video_encode_type(session, session->replay_url);
				// Replay asks for the sets just once, while the live path retries.
				playback->get_parameter_sets(session, session->replay_url, &w->sps, &w->pps,
							     type == 2 ? &w->vps : nullptr, type);
				if (type == 0)
					h264_section(video, *w, true);
				else if (type == 2)
					h265_section(video, *w, true);
			}
		}
	} else if (live) {
		if (live->get_audio_encode_type && live->get_audio_samplerate) {
			printf("[%s] av_stream audio track2\n", __func__);
			// The live path passes the playback table too, because aac_config reads the AAC config
			// from there.
			audio_section(audio, live->get_audio_encode_type(0), live->get_audio_samplerate(0), playback, false);
		}
		if (live->get_video_encode_type && live->get_parameter_sets) {
			int32_t type = live->get_video_encode_type(session->sensor, session->stream);
			// JPEG has no parameter sets, and asking for them could cost the full wait.
			if (type == 0 || type == 2)
				live_parameter_sets(live, session, type, *w);
			if (type == 0) {
				h264_section(video, *w, false);
			} else if (type == 2) {
				h265_section(video, *w, false);
			} else if (type == 1) {
				int32_t width = live->get_width ? live->get_width(session->sensor, session->stream) : 0;
				int32_t height = live->get_height ? live->get_height(session->sensor, session->stream) : 0;
				mjpeg_section(video, width, height);
			}
		}
		metadata.add("m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\na=control:track3\r\n");
	}
	// A section that overflowed holds only its first pieces, so the whole description is refused.
	if (!video.ok || !audio.ok || !metadata.ok)
		return -1;
	// The limit is 1023 characters and the terminator, even if the caller's buffer is larger.
	text_out out(body, size > RTSP_SDP_MAX + 1 ? RTSP_SDP_MAX + 1 : size);
	out.add("v=0\r\no=- %ld %ld IN IP4 %s\r\ns=RTSP/RTP stream from network\r\nt=0 0\r\na=type:broadcast\r\n"
		"a=range:npt=0-\r\n%s%s%s\r\n",
		static_cast<long>(now_seconds), static_cast<long>(now_seconds), client_ip ? client_ip : "", w->video,
		w->audio, w->metadata);
	return out.ok ? out.len : -1;
}

int32_t rtsp_do_describe(connection_data *connection, rtsp_request *request, const char *client_ip, void *handler)
{
	const char *cseq = rtsp_get_header(request, "CSeq");
	if (!cseq)
		return -1;
	// With no session, rtsp_sdp_build returns -1 and the client gets the 500 reply.
	auto *session = connection ? static_cast<rtsp_connection_info *>(connection->session) : nullptr;
	playback_ops *playback = nullptr;
	auto *live = static_cast<stream_info_ops *>(owner_live_ops(connection, handler, &playback));
	char body[RTSP_SDP_MAX + 1];
	// Headers and body share these 1023 characters: a body of 900 with 150 of headers fits its own
	// buffer but not the reply.
	char reply[RTSP_SDP_MAX + 1];
	int32_t body_length = rtsp_sdp_build(session, live, playback, client_ip, static_cast<int64_t>(time(nullptr)), body,
					     sizeof body);
	// Staying at -1 sends a failed build down the same path as a reply that is too long.
	int n = -1;
	if (body_length >= 0)
		n = std::snprintf(reply, sizeof reply,
				  "RTSP/1.0 200 OK\r\nCSeq: %s\r\nContent-Base: %s\r\nContent-Type: application/sdp\r\n"
				  "Content-Length: %u\r\n\r\n%s",
				  cseq, request->url, static_cast<unsigned>(body_length), body);
	if (n < 0 || n >= static_cast<int>(sizeof reply)) {
		/* A description that cannot be sent whole is refused, not cut. */
		CAMD_LOG(CLOG_ERROR, "RTSP: session description does not fit, url length:%u\n",
			 static_cast<unsigned>(strlen(request->url)));
		// CSeq comes from the client, so it is cut to 64 characters to make this reply fit.
		n = std::snprintf(reply, sizeof reply, "RTSP/1.0 500 Internal Server Error\r\nCSeq: %.64s\r\n\r\n", cseq);
	}
	rtsp_send_reply(connection, reply, n);
	return 1;
}
