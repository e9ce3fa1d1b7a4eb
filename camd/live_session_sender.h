/*
 * live_session_sender.h - the live session sender and the RTCP check: the
 * two callbacks the service installs in the RTSP server (and, for RTSP over
 * HTTP, in the HTTP server).
 *
 * The sender runs one playing session inside its PLAY request, on the
 * connection's worker: it attaches an RTP reader to the A/V stream centre,
 * registers the stream with the connection registry, then wakes once per
 * packed frame, sends it whole with the session's send function, and
 * between frames answers the client's further requests. The RTCP check runs
 * on the RTSP server's "rtcp" pool and stops a UDP session whose client has
 * fallen silent or said BYE.
 */
#ifndef CAMD_LIVE_SESSION_SENDER_H
#define CAMD_LIVE_SESSION_SENDER_H

#include <cstdint>

struct rtsp_play_task;

/* Seconds a live session waits for a frame before it ends. */
#define SENDER_LIVE_PEEK_SECONDS 2
/* Silent RTCP reads in a row that end a UDP session. */
#define SENDER_RTCP_SILENT_LIMIT 5
/* Queue capacity of a reader when the settings give no input frame rate. */
#define SENDER_DEFAULT_QUEUE 30

/* Runs the session of task until TEARDOWN, a broken connection, a failed
 * send, the RTCP check, the registry closing, the server leaving the running
 * stage or 2 s without a frame. 0 after the session; -1 when the task is
 * missing or the stream's encoding is refused. Connection worker thread. */
int32_t service_rtsp_play_callback(rtsp_play_task *task);

/* Watches the RTCP socket of the task's UDP session: more than 5 silent
 * reads in a row (0.5 s pause and up to 1 s wait each), or a BYE from the
 * session's own client address, set the session's stop_request. Always sets
 * rtcp_done before it returns. "rtcp" pool thread. */
void service_rtcp_check_callback(rtsp_play_task *task);

/* Parses an RTCP compound packet from the client: 1 when it holds a BYE,
 * 0 when it is RTCP without BYE, -1 when it is no RTCP. (Fuzzed.) */
int32_t sender_rtcp_has_bye(const uint8_t *data, int32_t length);

#endif
