/*
 * rtsp_sdp.h - SDP text for DESCRIBE.
 *
 * The body is assembled only through the connection's handler tables
 * (stream_info_ops when live, playback_ops when replaying), so one builder
 * serves both without knowing where frames come from. Tracks: "track1" is
 * video (H.264, H.265 or JPEG), "track2" audio (G.711 or AAC), and live
 * streams add the ONVIF metadata track "track3".
 */
#ifndef COMPONENT_RTSP_SDP_H
#define COMPONENT_RTSP_SDP_H

#include <cstdint>

#include "component/media/protocol_rtsp.h"

/* Most characters of a description and of a whole DESCRIBE reply. */
#define RTSP_SDP_MAX 1023

/* Writes the description of the session into body (size bytes, <= 1024
 * used): its length, or -1 when it does not fit. live/playback may be none
 * (their sections are then left out). now_seconds goes into the o= line. */
int32_t rtsp_sdp_build(rtsp_connection_info *session, const stream_info_ops *live,
		       const playback_ops *playback, const char *client_ip, int64_t now_seconds,
		       char *body, int32_t size);

/* Answers a DESCRIBE whose session was just made: 1 after the reply (also
 * when it had to be an error because the description does not fit), -1
 * without "CSeq" (no reply). handler is the rtsp_handler or the
 * http_handler, told apart by the connection's owner protocol. */
int32_t rtsp_do_describe(connection_data *connection, rtsp_request *request, const char *client_ip,
			 void *handler);

/* The H.265 profile-tier-level fields of a VPS (raw NAL unit with its
 * 2-byte header): 0, or -1 when it is too short. */
int32_t rtsp_sdp_h265_ptl(const parameter_set_buffer *vps, int32_t *profile_space, int32_t *tier,
			  int32_t *profile_id, int32_t *level_id, uint8_t constraints[6]);

#endif
