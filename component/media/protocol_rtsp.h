/*
 * protocol_rtsp.h - the RTSP 1.0 server: request parsing, authentication
 * (Digest realm "RTSP" with nonces of our own, and Basic), OPTIONS,
 * DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET/SET_PARAMETER, and RTSP over
 * HTTP (GET and POST halves paired by their x-sessioncookie).
 *
 * The server runs on the TCP server framework (tcp_server.h). It keeps no
 * session table: a client's session (rtsp_connection_info) lives in its
 * connection's session slot, made by DESCRIBE and freed with the connection.
 * PLAY hands the session to the play callback, which runs it on the
 * connection's worker until it ends. The SDP builder is rtsp_sdp.h, SETUP
 * and the media send functions are rtsp_transport.h.
 */
#ifndef COMPONENT_PROTOCOL_RTSP_H
#define COMPONENT_PROTOCOL_RTSP_H

#include <atomic>
#include <cstdint>
#include <string>

#include "component/media/nal_unit.h"
#include "component/media/tcp_server.h"

struct ini_parser;
struct udpclient;
struct connection_manager;
struct thread_pool;
struct rtsp_connection_info;
struct rtsp_play_task;

/* ---- constants ---- */

/* Stages of the server (stage_flag), shared with HTTP and multicast. */
#define RTSP_STAGE_STOPPED 0
#define RTSP_STAGE_RUNNING 1
#define RTSP_STAGE_PAUSED 2
#define RTSP_STAGE_INITIALISING 3

/* Transports of a session. */
#define RTSP_TRANSPORT_NONE 0
#define RTSP_TRANSPORT_UDP 1
#define RTSP_TRANSPORT_TCP 2
#define RTSP_TRANSPORT_MULTICAST 3
#define RTSP_TRANSPORT_HTTP 4

/* Tracks: 0 video ("track1"), 1 audio ("track2"), 2 metadata ("track3"). */
#define RTSP_TRACKS 3

/* Results of rtsp_request_handler. */
#define RTSP_RESULT_CLOSE (-1)
#define RTSP_RESULT_ANSWERED 0
#define RTSP_RESULT_HANDLED 1
#define RTSP_RESULT_TAKEN 2
#define RTSP_RESULT_PLAY 3
#define RTSP_RESULT_PAUSE 4

/* Workers of the RTSP port: requests being worked on and sessions playing
 * at once (a connection waiting for its next request holds none); twice the
 * connections one client address may hold, so that one address's sessions
 * cannot take them all. */
#define RTSP_SERVER_WORKERS 24
/* Connections one client address may hold: more than the sessions it may
 * play (RTSP_PLAYS_PER_ADDRESS), so that a further client of the address is
 * answered (453) instead of waiting unseen in the listen backlog. */
#define RTSP_MAX_PER_ADDRESS 12
/* Sessions one client address may play at once: half of the process's
 * stream slots (CONNECTION_STREAM_MAX), so that one address, whatever its
 * account, always leaves slots to the others. A PLAY past it is answered
 * 453 Not Enough Bandwidth and the connection stays usable. */
#define RTSP_PLAYS_PER_ADDRESS 5
/* Reply buffers (at most this less one character). */
#define RTSP_REPLY_SIZE 1024
/* Hexadecimal digits of a session identifier. Each session draws its
 * identifier and its tracks' SSRCs from the secure generator, so a
 * stranger can neither predict nor name another client's session. */
#define RTSP_SESSION_ID_DIGITS 30
/* Realm of the Digest challenge. */
#define RTSP_AUTH_REALM "RTSP"
/* Seconds an issued Digest nonce is accepted. */
#define RTSP_NONCE_LIFETIME 300
/* Seconds of silence after which a UDP session ends, announced in the
 * SETUP reply so that players send keep-alives well within it. */
#define RTSP_UDP_SESSION_TIMEOUT 9
/* Highest TTL a client may ask for on a multicast SETUP. */
#define RTSP_MULTICAST_TTL_MAX 16

/* ---- operation tables ---- */

/* The live-stream operations the service supplies; audio slots may be none. */
struct stream_info_ops {
	int32_t (*get_width)(int32_t sensor, int32_t stream);
	int32_t (*get_height)(int32_t sensor, int32_t stream);
	int32_t (*get_audio_samplerate)(int32_t channel);
	int32_t (*get_audio_encode_type)(int32_t channel); /* 0 G.711, 1 AAC */
	int32_t (*get_video_encode_type)(int32_t sensor, int32_t stream); /* 0 H.264, 1 MJPEG, 2 H.265 */
	int32_t (*get_parameter_sets)(int32_t sensor, int32_t stream, parameter_set_buffer *sps,
				      parameter_set_buffer *pps, parameter_set_buffer *vps); /* 0 cached */
};

/* The replay operations of the recorder; audio slots may be none. */
struct playback_ops {
	int32_t (*get_width)(rtsp_connection_info *session, const char *url);
	int32_t (*get_height)(rtsp_connection_info *session, const char *url);
	int32_t (*get_audio_samplerate)(int32_t channel);
	int32_t (*get_audio_encode_type)(int32_t channel);
	int32_t (*get_aac_config)(int32_t channel, uint32_t *config); /* 0 when available */
	int32_t (*get_video_encode_type)(rtsp_connection_info *session, const char *url);
	int32_t (*get_parameter_sets)(rtsp_connection_info *session, const char *url,
				      parameter_set_buffer *sps, parameter_set_buffer *pps,
				      parameter_set_buffer *vps, int32_t encode_type);
	int32_t (*replay_control)(rtsp_connection_info *session, int32_t code); /* 1 play, 2 pause */
};

/* Service hooks. */
/* (user, out level, out password, size) -> 0 when the user exists. */
typedef int32_t (*rtsp_password_lookup)(const char *user, int32_t *level, char *password,
					int32_t size);
/* (user or "", client IP): a login was refused. */
typedef void (*rtsp_auth_failure_hook)(const char *user, const char *client_ip);
/* (user, client IP, credentials accepted, message, size, request target,
 * credential key) -> 0 refuse the request, other: go on. The login policy
 * (lock-out) of every entry that checks a password; the web server's hook
 * has the same form. */
typedef int32_t (*rtsp_login_control_hook)(const char *user, const char *client_ip,
					   int32_t accepted, char *message, int32_t size,
					   const char *request, const char *credential);
/* Runs one playing session until it ends. */
typedef int32_t (*rtsp_play_callback)(rtsp_play_task *task);
/* Watches a UDP session's RTCP; runs on the "rtcp" pool. Its last touch of
 * the task must be setting session->rtcp_done to 1 (the session's worker
 * waits for that, then frees both). */
typedef void (*rtsp_rtcp_check_callback)(rtsp_play_task *task);
/* Sends one packed RTP element of media type 1..8: > 0 go on, else end. */
typedef int32_t (*rtsp_send_function)(rtsp_play_task *task, const uint8_t *element, int32_t size,
				      int32_t media_type);

/* ---- records ---- */

/* One server. Allocated by the service (value-initialised), filled by it and
 * by rtsp_server_create. stage_flag stays the first field. */
struct rtsp_handler {
	std::atomic<int32_t> stage_flag{RTSP_STAGE_STOPPED};
	int32_t port = 554;
	std::atomic<int32_t> bypass_login{0}; /* changed by the settings while workers read it */
	int32_t rtcp_check = 0;
	int32_t enable = 1;
	tcpserver *server = nullptr;
	stream_info_ops *stream_info = nullptr;
	playback_ops *playback = nullptr;
	rtsp_password_lookup password_lookup = nullptr;
	rtsp_auth_failure_hook auth_failure_hook = nullptr;
	rtsp_login_control_hook login_control_hook = nullptr; /* none: no lock-out */
	connection_manager *connections = nullptr; /* set by the service after creation */
	rtsp_play_callback play_callback = nullptr;
	rtsp_rtcp_check_callback rtcp_callback = nullptr;
};

/* The parameters of the last PLAY (read by the replay control). */
struct rtsp_play_params {
	int32_t cseq;
	char range_start[64];
	char range_end[64];
	char rate_control[16];
	char immediate[28];
	int32_t onvif_replay;
};

/* Transport of one track. */
struct rtsp_track_transport {
	int32_t rtp_port = -1;
	int32_t rtcp_port = -1;
	udpclient *rtp = nullptr;
	udpclient *rtcp = nullptr;
	/* Unicast RTP socket connected to the client (1), left unconnected
	 * because that failed (-1), or not tried yet (0): a connected socket
	 * keeps its route instead of looking it up for every send. */
	int32_t rtp_connected = 0;
};

/* One client session (in the connection's session slot). */
struct rtsp_connection_info {
	/* Drawn when the session is made (see RTSP_SESSION_ID_DIGITS); a
	 * request naming any other session is answered 454. */
	char session_id[RTSP_SESSION_ID_DIGITS + 1] = {};
	uint32_t ssrc[RTSP_TRACKS] = {};
	char stream_name[64] = {};
	char replay_url[256] = {};
	void *replay_handle = nullptr;
	/* Frees replay_handle when the session goes (set with it). */
	void (*replay_free)(void *replay_handle) = nullptr;
	int32_t sensor = -1;
	int32_t stream = -1;
	char host[20] = {};
	char client_ip[48] = {};
	int32_t transport = RTSP_TRANSPORT_NONE;
	rtsp_track_transport tracks[RTSP_TRACKS];
	int32_t channel[RTSP_TRACKS] = {0, 2, 4};
	int32_t setup[RTSP_TRACKS] = {};
	char multicast_destination[20] = {};
	int32_t multicast_ttl = 0;
	std::atomic<int32_t> stop_request{0};
	/* An eventfd rung by rtsp_session_stop: the RTCP check sleeps on it
	 * instead of waking often to look at stop_request. */
	int32_t stop_bell = -1;
	std::atomic<int32_t> rtcp_done{1};
	/* RTSP requests the sender has served while playing: a sign of life
	 * the RTCP check counts as well as RTCP. */
	std::atomic<int32_t> requests_served{0};
	rtsp_send_function send = nullptr;
	rtsp_play_params play_params = {};

	rtsp_connection_info();
	~rtsp_connection_info();
	rtsp_connection_info(const rtsp_connection_info &) = delete;
	rtsp_connection_info &operator=(const rtsp_connection_info &) = delete;
};

/* Sets the session's stop_request and rings its stop_bell. */
void rtsp_session_stop(rtsp_connection_info *session);

/* Everything the play callback and the RTCP watchdog need about one PLAY. */
struct rtsp_play_task {
	rtsp_connection_info *session;
	connection_data *rtsp_connection; /* none in a tunnel */
	connection_data *get_connection;  /* tunnel GET half, else none */
	connection_data *post_connection; /* tunnel POST half, else none */
	void *handler;                    /* rtsp_handler or http_handler (stage_flag first) */
	int32_t dscp;
	int32_t owner_protocol;           /* TCPSERVER_OWNER_RTSP or _HTTP */
};

/* One parsed request (per call). */
struct rtsp_request {
	char url[8192];
	char user[128];
	int32_t method;
	int32_t major;
	int32_t minor;
	ini_parser *store; /* section "HEADER" (names in lower case) */
	char header_name[256];
	std::string target;     /* the request-line target as sent (Digest uri) */
	uint64_t connection;    /* serial of the connection it came on */
};

/* ---- server life ---- */

/* Starts listening on handler->port on all addresses with 10 workers and
 * rtsp_notify_received_data as the data callback; keeps the hooks, sets up
 * the "rtcp" pool and tags the server as RTSP-owned. on_connect/on_close
 * take effect only as a pair. Leaves stage 3. Returns 1 when up, 0 when not. */
int32_t rtsp_server_create(rtsp_handler *handler, tcpserver_connect_callback on_connect,
			   tcpserver_close_callback on_close, rtsp_password_lookup password_lookup,
			   rtsp_auth_failure_hook auth_failure_hook, rtsp_play_callback play_callback,
			   rtsp_rtcp_check_callback rtcp_callback);
/* Stage 0, destroys the "rtcp" pool (waiting for its checks) and the TCP
 * server (waiting for its connections); deletes the handler when free_it. */
void rtsp_server_destroy(rtsp_handler *handler, int32_t free_it);
/* Stage 0 / 2 / 1. None is ignored. */
void rtsp_stop(rtsp_handler *handler);
void rtsp_pause(rtsp_handler *handler);
void rtsp_resume(rtsp_handler *handler);

/* ---- settings (set while no request is served) ---- */

/* The row named current_name (not empty) takes new_name (<= 255 chars). */
void rtsp_set_stream_name(const char *current_name, const char *new_name);
/* The row of stream index 0..3 takes the multicast group text (<= 23 chars). */
void rtsp_set_multicast_address(int32_t stream, const char *address);
/* Sets one multicast value of stream 0..3: kind 1 is the video port, 2 the
 * audio port, 3 the TTL. */
void rtsp_set_multicast_param(int32_t stream, int32_t kind, int32_t value);
/* DSCP of later sessions. */
void rtsp_set_qos(int32_t value);
int32_t rtsp_get_qos(void);

/* One live stream row. */
struct rtsp_stream_info {
	int32_t sensor;
	int32_t stream;
	char url_name[256];
	char multicast_addr[24];
	int32_t video_port;
	int32_t audio_port;
	int32_t ttl;
};
/* A copy of row 0..3: 0, or -1 out of range. */
int32_t rtsp_get_stream_info(int32_t index, rtsp_stream_info *out);

/* ---- requests ---- */

/* The TCP framework's data callback: gathers a header block and hands it
 * (and any further complete blocks in the buffer) to rtsp_request_handler;
 * splits off interleaved "$" frames (RTCP over TCP) first. */
int32_t rtsp_notify_received_data(connection_data *connection, const char *remote_ip, char *recv_buf,
				  int32_t recv_len, void *user, int32_t *read_mode, int32_t *wanted);

/* Handles one request. handler: the rtsp_handler for the RTSP port, the
 * http_handler for a tunnelled request (told apart by the connection's
 * server's owner protocol). response_only 1 from a playing session (no
 * authentication; DESCRIBE and SETUP refused). Result RTSP_RESULT_*. */
int32_t rtsp_request_handler(connection_data *connection, const char *client_ip, char *data,
			     int32_t length, void *handler, int32_t response_only,
			     connection_data *post_connection);

/* Frees the session of the connection (its UDP clients too) and clears the
 * slot; nothing without session. */
void rtsp_connection_info_free(connection_data *connection);
/* The session record's own free (the connection's session_free). */
void rtsp_connection_info_delete(void *session);

/* ---- parsing helpers (also fuzzed) ---- */

/* Parses one request block into a new request: none when the parser cannot
 * start on it. Free with rtsp_request_free. */
rtsp_request *rtsp_parser_url_headers(const char *data, int32_t length);
void rtsp_request_free(rtsp_request *request);
/* A header value of the request, none when absent. */
const char *rtsp_get_header(rtsp_request *request, const char *name);
/* Kinds of message at the head of a client's byte stream. */
#define RTSP_MESSAGE_SKIP 0    /* a stray line break */
#define RTSP_MESSAGE_REQUEST 1 /* a request (header block and its body) */
#define RTSP_MESSAGE_FRAME 2   /* an interleaved "$" frame (RTCP over TCP) */
/* Length of the first whole message of buf and its kind: > 0, 0 while it is
 * incomplete, -1 for a body too large to take. */
int32_t rtsp_message_length(const char *buf, int32_t length, int32_t *kind);

/* Tunnel POST halves the process keeps waiting for their GET halves at
 * once; past it the oldest is closed. Each waits at most 10 s. */
#define RTSP_TUNNEL_PARKED_MAX 32

/* Most Base64 text and decoded text the tunnel keeps between reads. */
#define RTSP_TUNNEL_RAW_MAX 2048
#define RTSP_TUNNEL_TEXT_MAX 4096
/* Decodes the whole 4-character groups of the Base64 text raw[0..*raw_length)
 * into out (at most out_size bytes) and keeps the rest in raw: the bytes
 * written. A request split across reads of the POST half thus decodes whole. */
int32_t rtsp_tunnel_decode(char *raw, int32_t *raw_length, char *out, int32_t out_size);

/* Length of the leading interleaved frame ("$", channel, 16-bit length,
 * payload) of buf: its total size, 0 when incomplete, -1 when buf does not
 * start with "$". */
int32_t rtsp_interleaved_frame_length(const char *buf, int32_t length);

/* ---- authentication ---- */

/* Digest check of the request's Authorization value: 0 accepted, -1
 * refused (also an answer for another uri, or one used before), -2 right
 * answer on an expired nonce of ours. */
int32_t rtsp_check_digest(rtsp_request *request, const char *method_name,
			  rtsp_password_lookup lookup);
/* Basic check: 0 accepted, -1 refused. */
int32_t rtsp_check_basic(rtsp_request *request, rtsp_password_lookup lookup);
/* A fresh nonce of this process into out (size >= 64): 0, or -1. */
int32_t rtsp_make_nonce(char *out, int32_t size);
/* 0 when nonce is one of ours and younger than RTSP_NONCE_LIFETIME, -2 when
 * ours but expired, -1 otherwise. */
int32_t rtsp_check_nonce(const char *nonce);

/* ---- shared with rtsp_sdp and rtsp_transport ---- */

/* Sends a reply text: 0, or -1 (logged). */
int32_t rtsp_send_reply(connection_data *connection, const char *text, int32_t length);
/* The send functions' view of a task's connection for media. */
connection_data *rtsp_task_media_connection(rtsp_play_task *task);

/* ---- test hooks ---- */

/* Clears the stream table to its initial rows. */
void rtsp_test_reset_streams(void);
/* Makes nonces as if the clock were `offset_seconds` later (expiry tests). */
void rtsp_test_set_nonce_clock_offset(int64_t offset_seconds);

#endif
