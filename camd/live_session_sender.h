/*
 * live_session_sender.h - where the protocol servers meet the media: the two
 * hooks camd hands the RTSP server (the HTTP server too, for RTSP tunnelled
 * over HTTP).
 *
 * Playing happens inside the PLAY handler on the connection's own worker,
 * so a session needs no thread of its own: the hook subscribes to the A/V
 * stream centre for RTP-packed frames, enters the stream in the connection
 * registry, and loops - each frame goes out in one piece through the
 * session's send function, and control requests (e.g. TEARDOWN) are served
 * in the gaps. The RTCP hook, run on the RTSP server's "rtcp" pool, ends a
 * UDP session once its client stops reporting or sends BYE.
 */
#ifndef CAMD_LIVE_SESSION_SENDER_H
#define CAMD_LIVE_SESSION_SENDER_H

#include <cstdint>

struct rtsp_play_task;
struct rtp_session;

/* Seconds a live session waits for a frame before it ends. */
#define SENDER_LIVE_PEEK_SECONDS 2
/* Silent RTCP reads in a row that end a UDP session. */
#define SENDER_RTCP_SILENT_LIMIT 5
/* Longest sleep of the RTCP check before it looks at the server's stage. */
#define SENDER_RTCP_STAGE_POLL_MS 500
/* Queue capacity of a reader when the settings give no input frame rate. */
#define SENDER_DEFAULT_QUEUE 30

/* Streams until something ends it: TEARDOWN, the connection dropping, a
 * send error, a stop from the RTCP hook or the registry, the server leaving
 * its running stage, or no frame for 2 s. Returns 0 when the session is
 * over; -1 at once for a null task or a stream encoding it cannot send.
 * Call only on the connection's worker. */
int32_t service_rtsp_play_callback(rtsp_play_task *task);

/* Watches the RTCP socket of the task's UDP session: more than 5 silent
 * reads in a row (0.5 s pause and up to 1 s wait each), or a BYE from the
 * session's own client address, set the session's stop_request. Always sets
 * rtcp_done before it returns. "rtcp" pool thread. */
void service_rtcp_check_callback(rtsp_play_task *task);

/* The event service's metadata track (payload 107), attached by the
 * program: the ONVIF library sits above this one. open gives a queue of
 * events for one session (-1: none), packet writes its next RTP packet
 * (with the interleaved prefix when tcp) and gives its length (0: nothing
 * pending), close ends the queue. */
struct sender_metadata_ops {
	int32_t (*open)(void);
	int32_t (*packet)(int32_t queue, int32_t tcp, rtp_session *rtp, uint8_t *out, int32_t size);
	int32_t (*close)(int32_t queue);
};
/* nullptr detaches; sessions that play the metadata track then send
 * nothing on it. */
void sender_attach_metadata(const sender_metadata_ops *ops);

/* Parses an RTCP compound packet from the client: 1 when it holds a BYE,
 * 0 when it is RTCP without BYE, -1 when it is no RTCP. (Fuzzed.) */
int32_t sender_rtcp_has_bye(const uint8_t *data, int32_t length);

#endif
