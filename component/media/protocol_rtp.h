/*
 * protocol_rtp.h - turns encoded frames into ready-to-send RTP packets.
 *
 * Each call takes a single encoded unit (video access unit, JPEG picture,
 * or one G.711/AAC audio frame) and lays out all of one reader's packets
 * for it inside a packed element (rtp_packed_element, av_stream_center.h):
 * a count, a length table, then the packets themselves contiguous from
 * byte 12368, so the sender needs no further copying. Packing format 2 is
 * for TCP interleaving and HTTP tunnelling and puts the 4-byte "$" /
 * channel / big-endian length prefix in front of each packet. Payload
 * formats: RFC 6184 (single NAL and FU-A) for H.264, RFC 7798 for H.265,
 * RFC 2435 for JPEG and RFC 3640 AAC-hbr for AAC.
 *
 * Only the stream centre's distribution thread packs. After its reader has
 * been registered, nothing but that thread touches an rtp_session, which is
 * why the session carries no lock of its own. A shared reader's session is
 * the other way round: the centre packs without it and only the session's
 * sender touches it, through rtp_session_stamp.
 */
#ifndef COMPONENT_PROTOCOL_RTP_H
#define COMPONENT_PROTOCOL_RTP_H

#include <cstdint>

#include "component/media/av_stream_center.h"
#include "component/media/nal_unit.h"

/* Payload types. */
#define RTP_PT_H264 99
#define RTP_PT_H265 96
#define RTP_PT_JPEG 26
#define RTP_PT_PCMU 0
#define RTP_PT_AAC 97
/* Video clock. */
#define RTP_VIDEO_CLOCK 90000
/* Most RTP payload bytes of one JPEG packet. */
#define RTP_JPEG_MAX_PAYLOAD 1400

/* Per-track RTP state of one reader. */
struct rtp_track {
	uint16_t sequence;
	uint32_t timestamp;
	uint32_t ssrc;
	int32_t channel;   /* interleave channel (format 2) */
	int64_t base_time; /* microseconds of the first frame */
	int32_t started;   /* 1 once the first frame set base_time */
	uint32_t packets;  /* sender counters */
	uint64_t octets;
};

/* One reader's RTP state: video, audio, metadata. */
struct rtp_session {
	rtp_track video;
	rtp_track audio;
	rtp_track metadata;
};

/* () -> how many PCM bytes the audio encoder consumes per AAC frame. */
typedef int32_t (*rtp_aac_chunk_callback)(void);

/* ---- settings ---- */

/* Creates the process-wide settings once: maximum payload (1458), the
 * parameter-set switch (non-zero: cached SPS/PPS before each H.264 key
 * frame, in-frame VPS/SPS/PPS of H.265 sent) and the AAC callback (may be
 * none: AAC timestamps then do not advance). Always 0; later calls change
 * nothing. Also registers the packer with the stream centre when it exists
 * (see rtp_register_packer). */
int32_t rtp_init(int32_t max_payload, int32_t parameter_set_switch, rtp_aac_chunk_callback aac_callback);

/* Registers rtp_avcenter_size / rtp_avcenter_pack for packing formats 1..3
 * with the A/V stream centre: 0, or -1 without centre. Any thread. */
int32_t rtp_register_packer(void);

/* The stream centre's packer table entries (avcenter_size_function and
 * avcenter_pack_function): wrap rtp_get_packet_buffer_size (plus room for
 * the per-NAL-unit headers of multi-slice frames) and
 * rtp_get_h264_general_rtp_packet; reader_data is the reader's rtp_session. */
int32_t rtp_avcenter_size(int32_t media_type, int32_t sub_type, int32_t packing, const uint8_t *frame,
			  int32_t frame_size, const avcenter_parameter_sets *sets, void *reader_data);
int32_t rtp_avcenter_pack(int32_t media_type, int32_t sub_type, int32_t packing, const uint8_t *frame,
			  int32_t frame_size, const avcenter_parameter_sets *sets, uint64_t timestamp,
			  int32_t reserved, uint8_t *element, int32_t element_size, void *reader_data,
			  const avcenter_replay_info *replay);

/* ---- sessions ---- */

/* A zero-filled session with SSRCs video 0, audio 10, metadata 11 and
 * channels 0, 2, 4; allocation retried until it succeeds. */
rtp_session *rtp_session_create(void);
/* None is ignored. */
void rtp_session_free(rtp_session *session);

/* ---- packing ---- */

/* Bytes to allocate for one element of a frame of frame_size bytes (see the
 * formulas in the source); 0 for unknown media types or without settings. */
int32_t rtp_get_packet_buffer_size(int32_t media_type, int32_t key_flag, int32_t reserved1,
				   int32_t reserved2, int32_t frame_size);

/* Packs one frame of media type 1 (H.264), 2 (H.265), 3 (JPEG) or 5..7
 * (audio) for packing format 1, 2 or 3 into `element`. sps/pps are the
 * stream's cached H.264 parameter sets (may be none or empty). The extension
 * values come from a replay frame (zeros for live). Result: the element's
 * used size (12368 + packet bytes; 12368 when the frame yields no packet),
 * or 0 on failure (logged at level 2; nothing but used sequence numbers
 * changes). avcenter_raw thread. */
int32_t rtp_get_h264_general_rtp_packet(int32_t media_type, int32_t key_flag, int32_t packing,
					const uint8_t *frame, int32_t frame_size,
					const parameter_set_buffer *sps, const parameter_set_buffer *pps,
					uint64_t frame_time, uint8_t *element, int32_t element_size,
					rtp_session *session, int32_t ext_flag, int32_t ext_seq,
					int64_t ext_wallclock, int32_t ext_discontinuity);

/* Packs one NAL unit (leading start code allowed) at element + position,
 * with `room` bytes left: the bytes written (all its packets, prefixes
 * included) and each packet's length appended to the element's table; 0 on
 * error. codec 0 H.264, 1 H.265. */
int32_t rtp_h26x_packetize_nal(uint8_t *element, rtp_session *session, const uint8_t *nal,
			       int32_t nal_size, int32_t packing, int32_t key_flag, int32_t marker,
			       int32_t position, int32_t room, int32_t codec, int32_t channel,
			       int32_t ext_flag, int32_t ext_seq, int64_t ext_wallclock,
			       int32_t ext_discontinuity);

/* Packs one JPEG picture (RFC 2435, types 0 4:2:2 and 1 4:2:0, Q 255 with
 * the picture's own tables): used size (12368 when it has no usable scan),
 * or 0 when the element is too small. */
int32_t rtp_jpeg_packetize(rtp_session *session, int32_t packing, const uint8_t *jpeg, int32_t size,
			   uint8_t *element, int32_t element_size);

/* ---- one element for many sessions ---- */

/* The part of a packet that differs between sessions: the interleave prefix
 * (format 2) and the RTP header. */
struct rtp_packet_header {
	uint8_t bytes[16];
	int32_t length; /* 12, or 16 with the prefix */
};

/* For an element packed without a reader's session (a shared reader of the
 * stream centre, see AV_PACK_SHARED): writes each packet's header as this
 * session would have had it packed alone - its channel, sequence numbers,
 * time stamp and SSRC - and moves the session's clock and sequence on.
 * Packet i goes out as headers[i] followed by its element bytes after the
 * first headers[i].length. Returns the packet count (0: nothing to send), or
 * -1 for a malformed element, an unknown media type or too few headers. The
 * session's own sender thread. */
int32_t rtp_session_stamp(rtp_session *session, int32_t media_type, int32_t packing, const uint8_t *element,
			  int32_t size, uint64_t frame_time, rtp_packet_header *headers, int32_t max_headers);

/* ---- test hooks ---- */

/* Drops the settings so that rtp_init takes new values. Not while packing. */
void rtp_test_reset(void);

#endif
