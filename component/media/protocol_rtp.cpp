/*
 * protocol_rtp.cpp - RTP packetisation.
 *
 * Sections: settings; element helpers; H.264/H.265 NAL units; H.264 and
 * H.265 access units; JPEG (RFC 2435); audio; the common entry; the stream
 * centre's packer entries.
 */
#include "component/media/protocol_rtp.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"

namespace {

/* ================================ settings ================================ */

struct rtp_settings {
	int32_t max_payload;
	int32_t parameter_set_switch;
	rtp_aac_chunk_callback aac_callback;
};

// Null until rtp_init installs a settings object. Readers take a plain load and no lock, so the
// object's fields are not changed after it is installed. While it is null, sizing and packing
// return 0 and rtp_session_stamp returns -1.
std::atomic<rtp_settings *> g_settings{nullptr};

// An element starts with an rtp_packed_element table holding the packet count and lengths. The
// packets follow back to back from this offset, so packet i is found by adding up the lengths
// before it.
constexpr int32_t HEADER = RTP_ELEMENT_HEADER_SIZE;
constexpr int32_t RTP_HEADER_SIZE = 12;
constexpr int32_t EXT_SIZE = 16;
constexpr int32_t PREFIX_SIZE = 4;
/* Seconds from 1900 (NTP) to 1970. */
constexpr uint64_t NTP_UNIX_OFFSET = 2208988800ULL;

/* ============================= element helpers ============================= */

void put16(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v >> 8);
	p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t *p, uint32_t v)
{
	p[0] = static_cast<uint8_t>(v >> 24);
	p[1] = static_cast<uint8_t>(v >> 16);
	p[2] = static_cast<uint8_t>(v >> 8);
	p[3] = static_cast<uint8_t>(v);
}

// The table is overlaid on the element's first bytes, so the buffer must be suitably aligned for
// rtp_packed_element and at least HEADER bytes long.
rtp_packed_element *table_of(uint8_t *element) { return reinterpret_cast<rtp_packed_element *>(element); }

/* Appends one packet length; false when the table is full. */
bool append_length(uint8_t *element, int32_t length)
{
	rtp_packed_element *t = table_of(element);
	if (t->count < 0 || t->count >= RTP_ELEMENT_MAX_PACKETS)
		return false;
	t->length[t->count++] = length;
	return true;
}

/* The replay extension that travels with a frame. */
struct replay_ext {
	// The extension is written only when flag is non-zero; the other fields are then copied into
	// it by write_headers.
	int32_t flag;
	int32_t seq;
	// Unix seconds; write_headers shifts them to the NTP epoch.
	int64_t wallclock;
	int32_t discontinuity;
};

/* Writes the interleave prefix (when packing is 2) and the RTP header (with
 * the replay extension when ext is set): the bytes written. */
int32_t write_headers(uint8_t *out, int32_t packing, int32_t channel, int32_t packet_length, bool marker,
		      int32_t payload_type, rtp_track &track, bool ext, const replay_ext &x, bool key)
{
	int32_t n = 0;
	// RTP over TCP puts '$', a channel byte and a 16-bit length before each packet. That length
	// leaves out these four bytes, while packet_length includes them: a packet_length of 1416 is
	// written as 1412.
	if (packing == AV_PACK_RTP_TCP) {
		out[0] = '$';
		out[1] = static_cast<uint8_t>(channel);
		put16(out + 2, static_cast<uint32_t>(packet_length - PREFIX_SIZE));
		n = PREFIX_SIZE;
	}
	uint8_t *h = out + n;
	// Version 2 in the top two bits; 0x10 is the X bit announcing a header extension.
	h[0] = ext ? 0x90 : 0x80;
	h[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7F));
	// The sequence number moves on with each header written, and put16 keeps its low 16 bits, so
	// it wraps from 65535 to 0 on the wire.
	put16(h + 2, track.sequence++);
	put32(h + 4, track.timestamp);
	put32(h + 8, track.ssrc);
	n += RTP_HEADER_SIZE;
	if (ext) {
		uint8_t *e = out + n;
		// Two bytes of profile identifier, then the length in 32-bit words after these first four
		// bytes. Three words are 12 bytes, which makes 16 in all and must stay equal to EXT_SIZE.
		e[0] = 0xAB;
		e[1] = 0xAC;
		e[2] = 0x00;
		e[3] = 0x03;
		put32(e + 4, static_cast<uint32_t>(static_cast<uint64_t>(x.wallclock) + NTP_UNIX_OFFSET));
		// The fraction half of the NTP time is zero, so the wall clock has whole-second precision.
		put32(e + 8, 0);
		e[12] = static_cast<uint8_t>((key ? 0x80 : 0) | (x.discontinuity ? 0x20 : 0));
		// Only the low byte of the sequence value fits the field.
		e[13] = static_cast<uint8_t>(x.seq & 0xFF);
		e[14] = 0;
		e[15] = 0;
		n += EXT_SIZE;
	}
	track.packets++;
	return n;
}

/* ====================== H.264/H.265 NAL units ====================== */

/* Offset of the next start code at or after `from`, its length through
 * sc_len; -1 when none. A 4-byte code's leading zero counts as its own. */
int32_t next_start_code(const uint8_t *data, int32_t length, int32_t from, int32_t *sc_len)
{
	int32_t i = from;
	while (i + 3 <= length) {
		// A start code ends in 0x01, so memchr looks for that byte, beginning two past i because
		// two zeros must come before it. The loop condition keeps the search length at one or
		// more.
		const void *hit = std::memchr(data + i + 2, 0x01, static_cast<size_t>(length - i - 2));
		if (!hit)
			return -1;
		int32_t one = static_cast<int32_t>(static_cast<const uint8_t *>(hit) - data);
		if (data[one - 1] == 0 && data[one - 2] == 0) {
			// The check against from stops a zero before the search start from being counted. For
			// 00 00 00 01 65 searched from 0, the 0x01 is at 3, so the result is 0 with a length
			// of 4.
			if (one - 3 >= from && data[one - 3] == 0) {
				*sc_len = 4;
				return one - 3;
			}
			*sc_len = 3;
			return one - 2;
		}
		// This 0x01 did not end a start code; the next search begins at one + 1, directly after
		// it.
		i = one - 1;
	}
	return -1;
}

/* One NAL unit of an access unit (start code stripped). */
struct nal_ref {
	const uint8_t *data;
	int32_t size;
};

/* Walks the NAL units of an Annex-B access unit. */
class nal_walker {
public:
	// Leaves pos_ on the first byte after the first start code, so bytes ahead of that code are
	// skipped. Without any start code pos_ and first_offset_ are both -1, and next() returns false
	// at once.
	nal_walker(const uint8_t *data, int32_t length) : data_(data), length_(length)
	{
		int32_t sc = 0;
		int32_t at = next_start_code(data, length, 0, &sc);
		pos_ = at < 0 ? -1 : at + sc;
		first_offset_ = at;
	}
	int32_t first_offset() const { return first_offset_; }
	// The unit ends where the next start code begins, or at the end of the data for the last one.
	// Two adjacent start codes give a unit of size 0, so callers have to check the size. The
	// returned pointer refers to the caller's frame and is not a copy.
	bool next(nal_ref *out)
	{
		if (pos_ < 0 || pos_ >= length_)
			return false;
		int32_t sc = 0;
		int32_t end = next_start_code(data_, length_, pos_, &sc);
		int32_t stop = end < 0 ? length_ : end;
		out->data = data_ + pos_;
		out->size = stop - pos_;
		pos_ = end < 0 ? -1 : end + sc;
		return true;
	}

private:
	const uint8_t *data_;
	int32_t length_;
	int32_t pos_;
	int32_t first_offset_;
};

// Logs and returns 0, the failure value of rtp_h26x_packetize_nal, so that its callers can return
// the result directly. It reads the table, so element must not be null.
int32_t nal_error(uint8_t *element, int32_t room)
{
	CAMD_LOG(CLOG_ERROR, "RTP-h264: Package H26x NAL RTP error, buf:%p, buf size:%u, package:%u\n",
		 static_cast<void *>(element), static_cast<unsigned>(room), static_cast<unsigned>(table_of(element)->count));
	return 0;
}

/* ======================== H.264 and H.265 access units ======================== */

bool is_h264_slice(int32_t type) { return type >= 1 && type <= 5; }
// These ranges are the picture-carrying types of H.265. Types outside them are dropped by
// pack_h265, except parameter sets when the switch is on.
bool is_h265_slice(int32_t type) { return (type >= 0 && type <= 9) || (type >= 16 && type <= 21); }

// Carries one frame's packing from unit to unit. The element and session are borrowed from the
// caller; written is both the position of the next packet and the amount already used.
struct pack_state {
	uint8_t *element;
	int32_t element_size;
	int32_t packing;
	rtp_session *session;
	int32_t key;
	replay_ext ext;
	int32_t written = 0; /* packet bytes after the header */
};

// Appends one NAL unit behind what is already written, giving rtp_h26x_packetize_nal the space
// that is left. written moves only on success; a result of 0 from the packetizer makes the callers
// give up the whole frame.
bool pack_nal(pack_state &s, const uint8_t *nal, int32_t size, bool marker, bool ext, int32_t codec)
{
	int32_t room = s.element_size - HEADER - s.written;
	int32_t n = rtp_h26x_packetize_nal(s.element, s.session, nal, size, s.packing, s.key, marker ? 1 : 0,
					   s.written, room, codec, s.session->video.channel, ext ? 1 : 0, s.ext.seq,
					   s.ext.wallclock, s.ext.discontinuity);
	if (n <= 0)
		return false;
	s.written += n;
	return true;
}

int32_t pack_h264(pack_state &s, const uint8_t *frame, int32_t size, const parameter_set_buffer *sps,
		  const parameter_set_buffer *pps, int32_t parameter_set_switch)
{
	// The replay extension belongs to the first NAL unit sent for the frame, whether that is the
	// cached SPS or a unit from the frame itself. The flag is cleared after that unit.
	bool ext_pending = s.ext.flag != 0;
	/* Cached sets go before a key frame; without a cache the frame's own
	 * SPS and PPS are sent instead, so a decoder can always start. */
	bool cached = s.key && parameter_set_switch && sps && pps && sps->length > 0 && pps->length > 0;
	if (cached) {
		if (!pack_nal(s, sps->raw, sps->length, true, ext_pending, 0) ||
		    !pack_nal(s, pps->raw, pps->length, true, false, 0)) {
			CAMD_LOG(CLOG_ERROR, "RTP-h264: generate RTP error, buf:%p, buf size:%u\n", static_cast<void *>(s.element),
				 static_cast<unsigned>(s.element_size));
			return 0;
		}
		ext_pending = false;
	}
	nal_walker walker(frame, size);
	if (walker.first_offset() < 0) {
		CAMD_LOG(CLOG_ERROR, "RTP-h264: H264 offset error, buf:%p, buf size:%u, offset:%d\n",
			 static_cast<const void *>(frame), static_cast<unsigned>(size), -1);
		return 0;
	}
	/* Each slice is its own NAL unit; the last one sent carries the marker,
	 * so a slice is held back until the next one (or the end) is known. */
	nal_ref pending{nullptr, 0};
	nal_ref nal;
	// Sends the held unit, if there is one, and empties the slot. Having nothing to send counts as
	// success, so a frame without a usable unit still returns HEADER plus whatever the cached sets
	// took up.
	auto flush = [&](bool marker) {
		if (!pending.data)
			return true;
		bool ok = pack_nal(s, pending.data, pending.size, marker, ext_pending, 0);
		ext_pending = false;
		pending = {nullptr, 0};
		return ok;
	};
	while (walker.next(&nal)) {
		// A unit with only its header byte makes rtp_h26x_packetize_nal return 0, which would fail
		// the whole frame, so it is passed over here.
		if (nal.size < 2)
			continue;
		// The low five bits hold the type: 0x65 gives 5, an IDR slice, and 0x67 gives 7, an SPS.
		// Other types, such as SEI (6) or access unit delimiters (9), are not sent.
		int32_t type = nal.data[0] & 0x1F;
		bool send = is_h264_slice(type) || (!cached && s.key && (type == H264_NAL_SPS || type == H264_NAL_PPS));
		if (!send)
			continue;
		if (!flush(false))
			goto fail;
		pending = nal;
	}
	if (!flush(true))
		goto fail;
	return HEADER + s.written;
fail:
	CAMD_LOG(CLOG_ERROR, "RTP-h264: generate RTP error, buf:%p, buf size:%u, package:%u\n", static_cast<void *>(s.element),
		 static_cast<unsigned>(s.element_size), static_cast<unsigned>(table_of(s.element)->count));
	return 0;
}

// Works like pack_h264 with one unit held back for the marker, but takes no cached sets: VPS, SPS
// and PPS come from the frame itself and are sent only when the switch is on, for key and other
// frames alike.
int32_t pack_h265(pack_state &s, const uint8_t *frame, int32_t size, int32_t parameter_set_switch)
{
	nal_walker walker(frame, size);
	if (walker.first_offset() < 0)
		return 0;
	nal_ref nal;
	nal_ref pending{nullptr, 0};
	auto flush = [&](bool marker) {
		if (!pending.data)
			return true;
		bool ok = pack_nal(s, pending.data, pending.size, marker, s.ext.flag != 0, 1);
		pending = {nullptr, 0};
		return ok;
	};
	while (walker.next(&nal)) {
		// The H.265 NAL header is two bytes, so a unit needs at least three to have a payload.
		if (nal.size < 3)
			continue;
		// The type sits in bits 1 to 6 of the first byte: 0x40 gives 32, the VPS, and 0x26 gives
		// 19, an IDR slice.
		int32_t type = (nal.data[0] >> 1) & 0x3F;
		bool send = is_h265_slice(type) ||
			    (parameter_set_switch && (type == H265_NAL_VPS || type == H265_NAL_SPS || type == H265_NAL_PPS));
		if (!send)
			continue;
		if (!flush(false))
			return 0;
		pending = nal;
	}
	if (!flush(true))
		return 0;
	return HEADER + s.written;
}

/* ================================ JPEG ================================ */

struct jpeg_info {
	uint8_t tables[16][64];
	// Tells tables read by parse_DQT from empty slots. parse_SOF refuses a component whose table
	// is not yet marked, so the DQT segment has to come before the SOF in the data.
	bool defined[16] = {};
	int32_t type = -1;
	int32_t width8 = 0;
	int32_t height8 = 0;
	int32_t luma_table = 0;
	int32_t chroma_table = 0;
	int32_t scan_offset = -1;
	int32_t scan_length = 0;
};

// One segment may hold several tables, each an id byte followed by 64 values, so two tables take
// 130 bytes. 16-bit tables are refused because the RTP header written later announces 8-bit ones.
// A repeated id overwrites the earlier table.
bool parse_DQT(const uint8_t *p, int32_t length, jpeg_info &info)
{
	int32_t i = 0;
	while (i < length) {
		int32_t precision = p[i] >> 4;
		int32_t id = p[i] & 0x0F;
		if (precision != 0) {
			CAMD_LOG(CLOG_ERROR, "Unsupported quant table precision 0x%X!\r\n", precision);
			return false;
		}
		if (i + 65 > length)
			return false;
		std::memcpy(info.tables[id], p + i + 1, 64);
		info.defined[id] = true;
		i += 65;
	}
	return true;
}

// Accepts only what the RTP JPEG header can describe: 8-bit samples, three components, 4:2:2 or
// 4:2:0 sampling, and one quantization table shared by Cb and Cr.
bool parse_SOF(const uint8_t *p, int32_t length, jpeg_info &info)
{
	if (length < 6)
		return false;
	if (p[0] != 8) {
		CAMD_LOG(CLOG_ERROR, "Invalid precision %d in SOF0\r\n", p[0]);
		return false;
	}
	int32_t height = (p[1] << 8) | p[2];
	int32_t width = (p[3] << 8) | p[4];
	if (width % 8 || height % 8) {
		CAMD_LOG(CLOG_ERROR, "Width/height not divisible by 8!\r\n");
		return false;
	}
	// The RTP field is one byte counting blocks of 8 pixels, so 2040 (255 blocks) is the largest
	// size it can express, and anything larger is sent as 0. For example, 1920 becomes 240 and
	// 1080 becomes 135.
	info.width8 = width >= 2041 ? 0 : width / 8;
	info.height8 = height >= 2041 ? 0 : height / 8;
	int32_t components = p[5];
	if (components != 3) {
		CAMD_LOG(CLOG_ERROR, "Number of components is %d, not 3!\r\n", components);
		return false;
	}
	if (length < 6 + 3 * components)
		return false;
	int32_t cb_table = -1;
	for (int32_t c = 0; c < components; ++c) {
		const uint8_t *comp = p + 6 + 3 * c;
		int32_t id = comp[0];
		int32_t sampling = comp[1];
		int32_t table = comp[2];
		if (table > 15 || !info.defined[table]) {
			CAMD_LOG(CLOG_ERROR, "Component %d specified undefined quant table %d!\r\n", id, table);
			return false;
		}
		if (id == 1) {
			/* RFC 2435: type 0 is 4:2:2 (Y 2x1), type 1 is 4:2:0 (Y 2x2). */
			if (sampling == 0x21)
				info.type = 0;
			else if (sampling == 0x22)
				info.type = 1;
			else {
				CAMD_LOG(CLOG_ERROR, "Invalid sampling factor 0x%02X in Y component!\r\n", sampling);
				return false;
			}
			info.luma_table = table;
		} else if (id == 2 || id == 3) {
			if (sampling != 0x11) {
				CAMD_LOG(CLOG_ERROR, "Invalid sampling factor 0x%02X in %s component!\r\n", sampling,
					 id == 2 ? "Cb" : "Cr");
				return false;
			}
			if (cb_table >= 0 && cb_table != table) {
				CAMD_LOG(CLOG_ERROR, "Cb and Cr components do not share a quantization table!\r\n");
				return false;
			}
			cb_table = table;
		} else {
			CAMD_LOG(CLOG_ERROR, "Invalid component %d in SOF!\r\n", id);
			return false;
		}
	}
	info.chroma_table = cb_table < 0 ? 0 : cb_table;
	// Both the Y component and a chroma component must have been seen, since type and cb_table
	// start at -1.
	return info.type >= 0 && cb_table >= 0;
}

/* Fills info from the markers; false when there is no usable scan. */
bool parse_jpeg(const uint8_t *data, int32_t size, jpeg_info &info)
{
	bool have_sof = false;
	int32_t pos = 0;
	while (pos + 2 <= size) {
		if (data[pos] != 0xFF) {
			printf("Found %02X at %d, expecting FF\r\n", data[pos], pos);
			return false;
		}
		uint8_t marker = data[pos + 1];
		// The start-of-image marker has no length field, so it is stepped over before the length
		// is read.
		if (marker == 0xD8) {
			pos += 2;
			continue;
		}
		if (pos + 4 > size)
			break;
		// The segment length includes its own two bytes but not the marker. The body is therefore
		// length - 2 bytes long, and the next marker is at pos + 2 + length.
		int32_t length = (data[pos + 2] << 8) | data[pos + 3];
		if (length < 2 || pos + 2 + length > size)
			break;
		const uint8_t *body = data + pos + 4;
		int32_t body_length = length - 2;
		if (marker == 0xDB) {
			if (!parse_DQT(body, body_length, info))
				return false;
		} else if (marker == 0xC0) {
			if (!parse_SOF(body, body_length, info))
				return false;
			have_sof = true;
		} else if (marker == 0xDA) {
			if (!have_sof)
				return false;
			// Entropy-coded data begins right after the scan header. It is taken to run to the end
			// of the buffer, so an end-of-image marker at the end is sent with it.
			info.scan_offset = pos + 2 + length;
			info.scan_length = size - info.scan_offset;
			return info.scan_length > 0;
		}
		pos += 2 + length;
	}
	printf("Found no scan data!\n");
	return false;
}

/* ================================ audio ================================ */

int32_t pack_audio(pack_state &s, int32_t media_type, const uint8_t *frame, int32_t size)
{
	bool aac = media_type == AV_MEDIA_AAC;
	int32_t prefix = s.packing == AV_PACK_RTP_TCP ? PREFIX_SIZE : 0;
	int32_t length = prefix + RTP_HEADER_SIZE + (aac ? 4 : 0) + size;
	// One frame makes one packet, with no fragmentation. It has to fit the element, the 16-bit
	// interleave length when there is a prefix, and for AAC the 13-bit size field, which allows up
	// to 8191 bytes.
	if (length > s.element_size - HEADER || (prefix && length - prefix > 0xFFFF) || (aac && size >= (1 << 13)))
		return 0;
	uint8_t *out = s.element + HEADER;
	rtp_track &track = s.session->audio;
	int32_t n = write_headers(out, s.packing, track.channel, length, aac, aac ? RTP_PT_AAC : RTP_PT_PCMU, track, false,
				  s.ext, false);
	if (aac) {
		// RFC 3640 AU header section: 0x0010 says 16 bits of headers follow, made of a 13-bit size
		// and a 3-bit index of 0. A frame of 300 bytes gives 0x09 0x60.
		out[n++] = 0x00;
		out[n++] = 0x10;
		out[n++] = static_cast<uint8_t>(size >> 5);
		out[n++] = static_cast<uint8_t>((size << 3) & 0xFF);
	}
	std::memcpy(out + n, frame, static_cast<size_t>(size));
	track.octets += static_cast<uint64_t>(size);
	append_length(s.element, length);
	return HEADER + length;
}

/* ================================ clocks ================================ */

/* Moves the track clock of media_type to the frame about to be packed: video
 * counts 90 kHz from the track's first frame, G.711 by its bytes (a sample
 * each), AAC by the encoder's chunk. */
void advance_clock(const rtp_settings &s, rtp_session &session, int32_t media_type, uint64_t frame_time,
		   int32_t frame_size)
{
	bool video = avcenter_is_video(media_type);
	if (!video && !(media_type >= 4 && media_type <= 7))
		return;
	rtp_track &t = video ? session.video : session.audio;
	// The first frame only sets the base: its time stamp is 0 whatever frame_time is.
	if (!t.started) {
		t.started = 1;
		t.base_time = static_cast<int64_t>(frame_time);
		t.timestamp = 0;
	} else if (video) {
		// Computed from the base each time, so rounding does not add up from frame to frame. Times
		// are in microseconds: 40000 after the base gives 3600 ticks. The cast lets the stamp wrap
		// at 32 bits, as RTP expects.
		uint64_t delta = frame_time - static_cast<uint64_t>(t.base_time);
		t.timestamp = static_cast<uint32_t>(delta * RTP_VIDEO_CLOCK / 1000000ULL);
	} else if (media_type == AV_MEDIA_AAC) {
		// Without a callback the AAC time stamp stays where it is.
		t.timestamp += static_cast<uint32_t>(s.aac_callback ? s.aac_callback() / 2 : 0);
	} else {
		t.timestamp += static_cast<uint32_t>(frame_size);
	}
}

} // namespace

/* ================================ settings ================================ */

int32_t rtp_init(int32_t max_payload, int32_t parameter_set_switch, rtp_aac_chunk_callback aac_callback)
{
	// The first call decides the settings; later calls leave them as they are and only register
	// the packers again.
	if (!g_settings.load()) {
		rtp_settings *s;
		while (!(s = new (std::nothrow) rtp_settings{}))
			usleep(1000);
		/* Below ~100 bytes no packet could carry a fragment. */
		s->max_payload = std::clamp(max_payload, 128, 65000);
		// The packers test this value only for zero or non-zero; zero keeps parameter sets from
		// being added to the output by the switch.
		s->parameter_set_switch = parameter_set_switch ? std::clamp(parameter_set_switch, 1024, 8912) : 0;
		s->aac_callback = aac_callback;
		rtp_settings *expected = nullptr;
		// If two threads get here together, the exchange lets one object in and the loser frees
		// its own.
		if (!g_settings.compare_exchange_strong(expected, s))
			delete s;
	}
	rtp_register_packer();
	return 0;
}

// The same size and pack pair serves each format in the range, since the packing value is passed
// on to the pack call. One failed registration makes the result -1, but the remaining formats are
// still tried.
int32_t rtp_register_packer(void)
{
	int32_t r = 0;
	for (int32_t format = AV_PACK_RTP_UDP; format <= AV_PACK_RTP_MULTICAST; ++format)
		if (avcenter_register_packer(format, rtp_avcenter_size, rtp_avcenter_pack) != 0)
			r = -1;
	return r;
}

// Frees the settings that packing calls read without a lock, so no other thread may be packing or
// stamping meanwhile. Afterwards rtp_init can install new values.
void rtp_test_reset(void) { delete g_settings.exchange(nullptr); }

/* ================================ sessions ================================ */

rtp_session *rtp_session_create(void)
{
	rtp_session *s;
	// Retries until memory is available, so the caller does not get a null session. The session is
	// released with rtp_session_free.
	while (!(s = new (std::nothrow) rtp_session{}))
		usleep(1000);
	/* Unpredictable and never 0, as an RTSP session's own are. */
	for (rtp_track *t : {&s->video, &s->audio, &s->metadata})
		do
			common_random_bytes(&t->ssrc, sizeof t->ssrc);
		while (t->ssrc == 0);
	// Even interleave channels for RTP; by RTSP custom the odd number after each is left for its
	// RTCP.
	s->video.channel = 0;
	s->audio.channel = 2;
	s->metadata.channel = 4;
	return s;
}

void rtp_session_free(rtp_session *session) { delete session; }

/* ================================ packing ================================ */

int32_t rtp_get_packet_buffer_size(int32_t media_type, int32_t key_flag, int32_t, int32_t, int32_t frame_size)
{
	const rtp_settings *s = g_settings.load();
	if (!s || frame_size < 0)
		return 0;
	// Packets needed at max_payload bytes each, rounded up. With max_payload 1400, an H.264 key
	// frame of 100000 bytes gives n = 72 and a size of (10 + 72) * 19 + 100000 + 12384 = 113942.
	// The constants keep the result above the frame_size + 12380 that the packing entry demands.
	int64_t n = (static_cast<int64_t>(frame_size) + s->max_payload - 1) / s->max_payload;
	int64_t c = key_flag ? 10 : 5;
	int64_t size = 0;
	switch (media_type) {
	case AV_MEDIA_H264: size = (c + n) * 19 + frame_size + 12384; break;
	case AV_MEDIA_H265: size = (c + n) * 20 + frame_size + 12384; break;
	case AV_MEDIA_MJPEG: size = n * 19 + (n + 16) * 8 + frame_size + 12368; break;
	case 5:
	case AV_MEDIA_G711:
	case AV_MEDIA_AAC: size = n * 19 + frame_size + 12388; break;
	default: return 0;
	}
	// A size near the int32_t limit is reported as 0, the same value as for an unknown media type
	// or missing settings.
	return size > 0x7FFFFFF0 ? 0 : static_cast<int32_t>(size);
}

int32_t rtp_h26x_packetize_nal(uint8_t *element, rtp_session *session, const uint8_t *nal, int32_t nal_size,
			       int32_t packing, int32_t key_flag, int32_t marker, int32_t position, int32_t room,
			       int32_t codec, int32_t channel, int32_t ext_flag, int32_t ext_seq,
			       int64_t ext_wallclock, int32_t ext_discontinuity)
{
	const rtp_settings *s = g_settings.load();
	if (!element || !session || !nal || !s || position < 0)
		return 0;
	if (room < 32)
		return nal_error(element, room);
	// Accepts a unit with or without its start code; the code itself does not go into RTP.
	if (nal_size >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1) {
		nal += 4;
		nal_size -= 4;
	} else if (nal_size >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1) {
		nal += 3;
		nal_size -= 3;
	}
	int32_t header_size = codec ? 2 : 1;
	if (nal_size <= header_size)
		return 0;
	const replay_ext x{ext_flag, ext_seq, ext_wallclock, ext_discontinuity};
	int32_t payload_type = codec ? RTP_PT_H265 : RTP_PT_H264;
	int32_t prefix = packing == AV_PACK_RTP_TCP ? PREFIX_SIZE : 0;
	uint8_t *out = element + HEADER + position;
	rtp_track &track = session->video;
	int32_t written = 0;

	// 28 is the RTP header plus the extension (12 + 16), so a unit sent whole stays below
	// max_payload even with the extension. The four-byte TCP prefix is not counted. With
	// max_payload 1400, units up to 1371 bytes go whole.
	if (nal_size < s->max_payload - 28) {
		int32_t length = prefix + RTP_HEADER_SIZE + (ext_flag ? EXT_SIZE : 0) + nal_size;
		if (length > room || table_of(element)->count >= RTP_ELEMENT_MAX_PACKETS)
			return nal_error(element, room);
		int32_t n = write_headers(out, packing, channel, length, marker != 0, payload_type, track, ext_flag != 0, x,
					  key_flag != 0);
		std::memcpy(out + n, nal, static_cast<size_t>(nal_size));
		track.octets += static_cast<uint64_t>(nal_size);
		append_length(element, length);
		return length;
	}

	/* Fragmentation units: FU-A (RFC 6184) or H.265 FU (RFC 7798). */
	int32_t fragment_max = s->max_payload - (codec ? 31 : 30);
	int32_t type = codec ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
	// The NAL header is not sent as such; the receiver rebuilds it from the FU bytes, so the
	// payload starts after it.
	const uint8_t *payload = nal + header_size;
	int32_t remaining = nal_size - header_size;
	bool first = true;
	while (remaining > 0) {
		int32_t fragment = std::min(remaining, fragment_max);
		bool last = fragment == remaining;
		// Only the first fragment carries the extension.
		bool ext = first && ext_flag;
		int32_t fu_size = codec ? 3 : 2;
		int32_t length = prefix + RTP_HEADER_SIZE + (ext ? EXT_SIZE : 0) + fu_size + fragment;
		int32_t left = room - written;
		// The minimum is prefix, RTP header and two FU bytes, 18, or 34 with the extension.
		// Running out of space or table entries part way returns 0, and the caller drops the whole
		// element.
		if (left < (ext ? 34 : 18) || length > left || table_of(element)->count >= RTP_ELEMENT_MAX_PACKETS) {
			CAMD_LOG(CLOG_ERROR,
				 "RTP-h264: Package H26x NAL RTP error, buf:%p, buf size:%u, package:%u, package:%d, data:%d\n",
				 static_cast<void *>(element), static_cast<unsigned>(room),
				 static_cast<unsigned>(table_of(element)->count), length, remaining);
			return 0;
		}
		uint8_t *p = out + written;
		// The marker ends the access unit, so it goes on the last fragment alone, and only when
		// the caller marked this unit as the final one.
		int32_t n = write_headers(p, packing, channel, length, last && marker, payload_type, track, ext, x,
					  key_flag != 0);
		if (codec) {
			p[n++] = 49 << 1; /* 0x62: type 49, layer 0 */
			p[n++] = 0x01;    /* TID 1 */
		} else {
			p[n++] = 0x7C; /* NRI 3, type 28 */
		}
		// Start bit, end bit and original type. An IDR slice (type 5) in three H.264 fragments
		// gives 0x85, 0x05 and 0x45.
		p[n++] = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
		std::memcpy(p + n, payload, static_cast<size_t>(fragment));
		track.octets += static_cast<uint64_t>(fragment);
		append_length(element, length);
		written += length;
		payload += fragment;
		remaining -= fragment;
		first = false;
	}
	return written;
}

// Appends to the element's table without resetting it, so the count must be 0 on entry, as
// rtp_get_h264_general_rtp_packet leaves it. Only the scan is sent; size, sampling and tables
// travel in the RTP JPEG header.
int32_t rtp_jpeg_packetize(rtp_session *session, int32_t packing, const uint8_t *jpeg, int32_t size, uint8_t *element,
			   int32_t element_size)
{
	if (!session || !jpeg || !element || size <= 0 || size >= element_size || element_size < size + 12380)
		return 0;
	auto *info = new (std::nothrow) jpeg_info{};
	if (!info)
		return 0;
	// A picture that cannot be parsed yields HEADER, an element with no packets, whereas lack of
	// space yields 0.
	int32_t result = HEADER;
	// The fragment offset field has 24 bits, which limits the scan length.
	if (parse_jpeg(jpeg, size, *info) && info->scan_length < (1 << 24)) {
		rtp_track &track = session->video;
		int32_t prefix = packing == AV_PACK_RTP_TCP ? PREFIX_SIZE : 0;
		int32_t sent = 0;
		int32_t written = 0;
		const replay_ext none{};
		while (sent < info->scan_length) {
			bool first = sent == 0;
			// The first packet also carries 4 + 128 bytes of quantization tables, so its share is
			// smaller: 1260 + 132 = 1392. These sizes are fixed and do not follow max_payload.
			int32_t chunk = std::min(info->scan_length - sent, first ? 1260 : 1392);
			bool last = sent + chunk == info->scan_length;
			int32_t length = prefix + RTP_HEADER_SIZE + 8 + (first ? 4 + 128 : 0) + chunk;
			if (length > element_size - HEADER - written || table_of(element)->count >= RTP_ELEMENT_MAX_PACKETS) {
				result = 0;
				break;
			}
			uint8_t *p = element + HEADER + written;
			int32_t n = write_headers(p, packing, track.channel, length, last, RTP_PT_JPEG, track, false, none, false);
			p[n++] = 0; /* type-specific */
			// Offset of this chunk within the scan, high byte first; the second packet starts at
			// 1260, written as 00 04 EC.
			p[n++] = static_cast<uint8_t>(sent >> 16);
			p[n++] = static_cast<uint8_t>(sent >> 8);
			p[n++] = static_cast<uint8_t>(sent);
			p[n++] = static_cast<uint8_t>(info->type);
			p[n++] = 255; /* Q: tables in-band */
			p[n++] = static_cast<uint8_t>(info->width8);
			p[n++] = static_cast<uint8_t>(info->height8);
			if (first) {
				p[n++] = 0; /* MBZ */
				p[n++] = 0; /* precision: 8-bit tables */
				put16(p + n, 128);
				n += 2;
				// Luma first, then chroma: 64 bytes each, matching the 128 announced above.
				std::memcpy(p + n, info->tables[info->luma_table], 64);
				std::memcpy(p + n + 64, info->tables[info->chroma_table], 64);
				n += 128;
			}
			std::memcpy(p + n, jpeg + info->scan_offset + sent, static_cast<size_t>(chunk));
			track.octets += static_cast<uint64_t>(chunk);
			append_length(element, length);
			written += length;
			sent += chunk;
		}
		if (result)
			result = HEADER + written;
	}
	delete info;
	return result;
}

int32_t rtp_get_h264_general_rtp_packet(int32_t media_type, int32_t key_flag, int32_t packing, const uint8_t *frame,
					int32_t frame_size, const parameter_set_buffer *sps,
					const parameter_set_buffer *pps, uint64_t frame_time, uint8_t *element,
					int32_t element_size, rtp_session *session, int32_t ext_flag, int32_t ext_seq,
					int64_t ext_wallclock, int32_t ext_discontinuity)
{
	const rtp_settings *s = g_settings.load();
	if (!element || element_size <= 0 || !session || !s)
		return 0;
	// The clock moves before the frame is checked, so a frame refused below has still advanced the
	// track.
	advance_clock(*s, *session, media_type, frame_time, frame_size);
	if (!frame || frame_size <= 0 || frame_size >= element_size || element_size < frame_size + 12380) {
		if (media_type == AV_MEDIA_H264)
			CAMD_LOG(CLOG_ERROR, "RTP-h264: generate RTP error, buf:%p, buf size:%u\n", static_cast<void *>(element),
				 static_cast<unsigned>(element_size));
		return 0;
	}
	rtp_packed_element *table = table_of(element);
	// The packers append to this table, so it has to be emptied before any of them runs; a reused
	// buffer would otherwise keep old entries.
	table->count = 0;
	std::memset(table->length, 0, sizeof(table->length));
	pack_state state{element, element_size, packing, session, key_flag, {ext_flag, ext_seq, ext_wallclock, ext_discontinuity}};
	switch (media_type) {
	case AV_MEDIA_H264: return pack_h264(state, frame, frame_size, sps, pps, s->parameter_set_switch);
	case AV_MEDIA_H265: return pack_h265(state, frame, frame_size, s->parameter_set_switch);
	case AV_MEDIA_MJPEG: return rtp_jpeg_packetize(session, packing, frame, frame_size, element, element_size);
	case 5:
	case AV_MEDIA_G711:
	case AV_MEDIA_AAC: return pack_audio(state, media_type, frame, frame_size);
	default: return 0;
	}
}

/* ======================== the stream centre's packer entries ======================== */

int32_t rtp_avcenter_size(int32_t media_type, int32_t sub_type, int32_t, const uint8_t *frame, int32_t frame_size,
			  const avcenter_parameter_sets *, void *)
{
	int32_t size = rtp_get_packet_buffer_size(media_type, sub_type == AV_SUB_KEY, 0, 0, frame_size);
	if (size <= 0 || !frame || (media_type != AV_MEDIA_H264 && media_type != AV_MEDIA_H265))
		return size;
	/* The formula counts packets by frame size; a frame of many slices
	 * needs the headers of at least one more packet per NAL unit. */
	int64_t units = 0;
	int32_t sc = 0;
	for (int32_t at = next_start_code(frame, frame_size, 0, &sc); at >= 0;
	     at = next_start_code(frame, frame_size, at + sc, &sc))
		++units;
	// Each start code adds 35 bytes: prefix, RTP header, extension and the larger FU header. Eight
	// slices add 280.
	int64_t total = size + units * (PREFIX_SIZE + RTP_HEADER_SIZE + EXT_SIZE + 3);
	return total > 0x7FFFFFF0 ? 0 : static_cast<int32_t>(total);
}

int32_t rtp_avcenter_pack(int32_t media_type, int32_t sub_type, int32_t packing, const uint8_t *frame,
			  int32_t frame_size, const avcenter_parameter_sets *sets, uint64_t timestamp, int32_t,
			  uint8_t *element, int32_t element_size, void *reader_data, const avcenter_replay_info *replay)
{
	bool valid = sets && sets->valid;
	/* Without a reader's session the element is packed once for many
	 * sessions: its sequence numbers and time stamps are placeholders that
	 * rtp_session_stamp replaces for each of them. */
	rtp_session scratch = {};
	auto *session = reader_data ? static_cast<rtp_session *>(reader_data) : &scratch;
	return rtp_get_h264_general_rtp_packet(media_type, sub_type == AV_SUB_KEY, packing, frame, frame_size,
					       valid ? &sets->sps : nullptr, valid ? &sets->pps : nullptr, timestamp,
					       element, element_size, session,
					       replay ? replay->flag : 0, replay ? replay->seq : 0,
					       replay ? replay->wallclock : 0, replay ? replay->discontinuity : 0);
}

/* ======================== one element, many sessions ======================== */

int32_t rtp_session_stamp(rtp_session *session, int32_t media_type, int32_t packing, const uint8_t *element,
			  int32_t size, uint64_t frame_time, rtp_packet_header *headers, int32_t max_headers)
{
	const rtp_settings *s = g_settings.load();
	bool video = avcenter_is_video(media_type);
	if (!s || !session || !element || !headers || (!video && !(media_type >= 4 && media_type <= 7)))
		return -1;
	if (size <= HEADER)
		return 0;
	const auto &table = *reinterpret_cast<const rtp_packed_element *>(element);
	int32_t prefix = packing == AV_PACK_RTP_TCP ? PREFIX_SIZE : 0;
	int32_t own = prefix + RTP_HEADER_SIZE;
	if (table.count < 0 || table.count > RTP_ELEMENT_MAX_PACKETS || table.count > max_headers)
		return -1;
	int32_t offset = HEADER;
	// All lengths are checked before the session is touched, so a refused element leaves its clock
	// and sequence numbers unchanged. Each packet must hold at least its own headers and stay
	// within size.
	for (int32_t i = 0; i < table.count; ++i) {
		if (table.length[i] < own || table.length[i] > size - offset)
			return -1;
		offset += table.length[i];
	}
	if (table.count == 0)
		return 0;
	/* G.711 advances by its sample count: the payload of its one packet. */
	int32_t audio_bytes = table.length[0] - own - (media_type == AV_MEDIA_AAC ? 4 : 0);
	advance_clock(*s, *session, media_type, frame_time, audio_bytes);
	rtp_track &track = video ? session->video : session->audio;
	offset = HEADER;
	for (int32_t i = 0; i < table.count; ++i) {
		rtp_packet_header &h = headers[i];
		/* The shared header keeps what is the same for all: version,
		 * extension bit, marker and payload type. */
		std::memcpy(h.bytes, element + offset, static_cast<size_t>(own));
		// The element may have been packed with a scratch session whose channels are all 0, so the
		// real channel is filled in here.
		if (prefix)
			h.bytes[1] = static_cast<uint8_t>(track.channel);
		uint8_t *rtp = h.bytes + prefix;
		put16(rtp + 2, track.sequence++);
		put32(rtp + 4, track.timestamp);
		put32(rtp + 8, track.ssrc);
		// The caller's header covers only the prefix and RTP header. The rest of the packet,
		// including any extension, stays in the shared element, which is const here and can serve
		// several sessions.
		h.length = own;
		track.packets++;
		track.octets += static_cast<uint64_t>(table.length[i] - own);
		offset += table.length[i];
	}
	return table.count;
}
