/*
 * protocol_rtsp.cpp - the RTSP server.
 *
 * Sections: module state; stream table; request parsing; message framing;
 * nonces and authentication; replies; methods (OPTIONS, DESCRIBE, PLAY,
 * PAUSE, TEARDOWN, GET/SET_PARAMETER); RTSP over HTTP; request entry;
 * server life.
 */
#include "component/media/protocol_rtsp.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common_functions/base64.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/ini_parser.h"
#include "common_functions/thread_pool.h"
#include "component/media/http_digest.h"
#include "component/media/connection_manager.h"
#include "component/media/http_message.h"
#include "component/media/login_verdict.h"
#include "component/media/protocol_http.h"
#include "component/media/rtsp_sdp.h"
#include "component/media/rtsp_transport.h"
#include "component/media/udp_server.h"
#include "platform/platform.h"

namespace {

/* ================================ module state ================================ */

const rtsp_stream_info k_initial_streams[4] = {
	{0, 0, "stream0", "239.0.0.0", 1234, 1236, 5},
	{0, 1, "stream1", "239.0.0.1", 1234, 1236, 5},
	{0, 2, "stream2", "239.0.0.2", 1234, 1236, 5},
	{0, 3, "stream3", "239.0.0.3", 1234, 1236, 5},
};

/* A tunnel POST half waiting for its GET half. */
struct pending_post {
	// A GET half is paired with this entry just when it arrives on the same handler, so tunnels of
	// two servers that use equal cookies stay apart.
	void *handler;
	std::string cookie;
	// Owned by the list while parked. Whoever erases the entry must either free the connection
	// with tcpserver_connection_free or, as take_post_locked does, hand it to a caller who will.
	connection_data *connection;
	int64_t since; /* monotonic ms */
};

// State shared by all RTSP servers of the process; g_rtsp is its one instance. The handler and the
// DSCP value are atomics, so request threads read them without a lock. The play counts have a
// mutex of their own, so counting a PLAY does not contend with tunnel halves waiting on the main
// lock.
struct rtsp_module {
	std::mutex lock; /* stream table writes, pool, pending POSTs */
	rtsp_stream_info streams[4];
	// -1 until rtsp_set_qos stores a value. do_play copies it into the task when a PLAY starts, so
	// a later change reaches the next PLAY and not one already running.
	std::atomic<int32_t> dscp{-1};
	thread_pool *rtcp_pool = nullptr;
	std::atomic<rtsp_handler *> handler{nullptr}; /* for the default callbacks */
	std::vector<pending_post> posts; /* oldest first */
	/* Rung when a POST half is parked (GET halves wait for theirs) and
	 * when the module goes (the sweeper ends). */
	std::condition_variable posts_changed;
	/* Closes parked halves that waited too long or were shut down by the
	 * connection cap, whether or not further tunnel requests come. */
	std::thread sweeper;
	// Written and read under lock. Nothing clears it again, so start_sweeper_locked refuses to
	// make a new thread once shutdown has begun.
	bool sweeper_stop = false;
	/* Sessions playing now, by client address (see play_share). */
	std::mutex plays_lock;
	std::unordered_map<std::string, int32_t> plays;
	rtsp_module() { std::memcpy(streams, k_initial_streams, sizeof streams); }
	// The flag is set under the lock so that the sweeper cannot miss it between testing it and
	// going to sleep. The lock has to be released before the join, because the sweeper needs it to
	// wake up and leave its loop.
	~rtsp_module()
	{
		{
			std::lock_guard guard(lock);
			sweeper_stop = true;
		}
		posts_changed.notify_all();
		if (sweeper.joinable())
			sweeper.join();
	}
	rtsp_module(const rtsp_module &) = delete;
	rtsp_module &operator=(const rtsp_module &) = delete;
};

rtsp_module g_rtsp;

// Serves two purposes: the longest time a POST half stays parked, and the longest time tunnel_get
// waits for its partner.
constexpr int32_t TUNNEL_WAIT_MS = 10000;
/* How often the sweeper looks at the parked POST halves. */
constexpr int32_t TUNNEL_SWEEP_MS = 500;
// Largest request body in bytes. A bigger Content-Length makes rtsp_message_length return -1: on
// the RTSP port this ends the connection, in a tunnel the decoded text is thrown away.
constexpr int32_t MAX_BODY = 2048;

// Copies at most max_chars characters and cuts them to fit, so dst ends with a terminator whatever
// the source length; a null src gives an empty string. With size 8, max_chars 14 and a source of
// 10 characters, n goes from 10 to 7 and the terminator lands in dst[7]. size must be at least 1,
// since size - 1 would wrap at 0.
void copy_text(char *dst, size_t size, const char *src, size_t max_chars)
{
	size_t n = src ? strnlen(src, max_chars) : 0;
	if (n >= size)
		n = size - 1;
	std::memcpy(dst, src ? src : "", n);
	dst[n] = '\0';
}

// Tells a tunnelled connection (HTTP owner) from one on the RTSP port. The answer also decides
// which type the untyped handler pointer has, see playback_of.
int32_t owner_of(connection_data *connection)
{
	return connection && connection->server ? connection->server->owner_protocol : TCPSERVER_OWNER_NONE;
}

/* ================================ request parsing ================================ */

/* Header names are kept in lower case: RTSP header names ignore case. */
void store_header(void *context, std::string_view name, std::string_view value)
{
	auto *r = static_cast<rtsp_request *>(context);
	std::string lower(name), text(value);
	// The cast to unsigned char matters: tolower is undefined for negative values, which a plain
	// char holding a byte above 127 can have.
	for (char &c : lower)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	inip_set_value(r->store, "HEADER", lower.c_str(), text.c_str(), 0);
}

/* The first line of a request, for the log (never headers: they may carry
 * credentials). */
std::string request_line(const char *data, int32_t length)
{
	int32_t n = 0;
	// Stops at the first line end or terminator, or after 300 characters. The loop after it turns
	// each unprintable byte into a dot, so a request cannot put control characters into the log.
	while (n < length && n < 300 && data[n] != '\r' && data[n] != '\n' && data[n] != '\0')
		++n;
	std::string line(data, static_cast<size_t>(n));
	for (char &c : line)
		if (!std::isprint(static_cast<unsigned char>(c)))
			c = '.';
	return line;
}

/* ================================ message framing ================================ */

/* Content-Length of a header block, 0 when absent or unreadable. */
int32_t content_length(const char *block, int32_t length)
{
	// The leading line feed ties the match to the start of a header line, so the same words inside
	// the request line or in another header's value are not taken for the header.
	static const char name[] = "\ncontent-length:";
	for (int32_t i = 0; i + static_cast<int32_t>(sizeof name) - 1 <= length; ++i) {
		if (strncasecmp(block + i, name, sizeof name - 1) != 0)
			continue;
		long v = 0;
		int32_t j = i + static_cast<int32_t>(sizeof name) - 1;
		while (j < length && (block[j] == ' ' || block[j] == '\t'))
			++j;
		// Digits are taken while v is below 1000000, so v ends at 9999999 at most and cannot
		// overflow. Such a value is still far above MAX_BODY, so rtsp_message_length refuses it.
		// "Content-Length: 12" gives 12; a value that does not start with a digit gives 0.
		while (j < length && block[j] >= '0' && block[j] <= '9' && v < 1000000)
			v = v * 10 + (block[j++] - '0');
		return static_cast<int32_t>(v);
	}
	return 0;
}

// Result is the offset just past the blank line that ends a header block, or -1 while it has not
// arrived. For a block whose text is 40 bytes before the final CR LF CR LF it is 44, which is also
// where a body starts.
int32_t find_block_end(const char *buf, int32_t length)
{
	for (int32_t i = 0; i + 4 <= length; ++i)
		if (buf[i] == '\r' && buf[i + 1] == '\n' && buf[i + 2] == '\r' && buf[i + 3] == '\n')
			return i + 4;
	return -1;
}

/* ============================ nonces and authentication ============================ */

const char *digest_method_name(int32_t method)
{
	// These names go into the digest computation as the request method, so they must match what
	// the client hashed, letter for letter.
	switch (method) {
	case HTTP_METHOD_GET: return "GET";
	case HTTP_METHOD_POST: return "POST";
	case HTTP_METHOD_OPTIONS: return "OPTIONS";
	case RTSP_METHOD_DESCRIBE: return "DESCRIBE";
	case RTSP_METHOD_SETUP: return "SETUP";
	case RTSP_METHOD_PLAY: return "PLAY";
	case RTSP_METHOD_TEARDOWN: return "TEARDOWN";
	case RTSP_METHOD_SET_PARAMETER: return "SET_PARAMETER";
	default: return "";
	}
}

/* ================================ replies ================================ */

/* The challenge; as an HTTP reply to the GET half of a tunnel. */
void send_unauthorized(connection_data *connection, rtsp_request *request, bool stale, bool http = false)
{
	char nonce[64];
	// Each challenge carries a newly made nonce. A stale mark of TRUE tells the client that the
	// credentials may be right and just the nonce was too old, so it can answer again without
	// asking the user.
	rtsp_make_nonce(nonce, sizeof nonce);
	const char *cseq = rtsp_get_header(request, "CSeq");
	char reply[RTSP_REPLY_SIZE];
	int n;
	// Three forms: the GET half of a tunnel is still plain HTTP and needs an HTTP answer that
	// closes; an RTSP request gets its CSeq echoed; without a CSeq the line is left out, since
	// there is no text to print.
	if (http)
		n = std::snprintf(reply, sizeof reply,
				  "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"" RTSP_AUTH_REALM
				  "\", nonce=\"%s\", stale=%s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
				  nonce, stale ? "TRUE" : "FALSE");
	else if (cseq)
		n = std::snprintf(reply, sizeof reply,
				  "RTSP/1.0 401 Unauthorized\r\nCSeq: %.64s\r\nWWW-Authenticate: Digest realm=\"RTSP\", "
				  "nonce=\"%s\", stale=%s\r\n\r\n",
				  cseq, nonce, stale ? "TRUE" : "FALSE");
	else
		n = std::snprintf(reply, sizeof reply,
				  "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"RTSP\", nonce=\"%s\", "
				  "stale=%s\r\n\r\n",
				  nonce, stale ? "TRUE" : "FALSE");
	rtsp_send_reply(connection, reply, n);
}

// The CSeq is echoed as text, cut to 64 characters, so a long header value cannot push the rest of
// the reply out of the buffer. cseq must not be null; the callers check it first.
int32_t reply_ok(connection_data *connection, const char *cseq)
{
	char reply[RTSP_REPLY_SIZE];
	int n = std::snprintf(reply, sizeof reply, "RTSP/1.0 200 OK\r\nCSeq: %.64s\r\n\r\n", cseq);
	return rtsp_send_reply(connection, reply, n);
}

/* ================================ methods ================================ */

rtsp_connection_info *session_of(connection_data *connection)
{
	return connection ? static_cast<rtsp_connection_info *>(connection->session) : nullptr;
}

int32_t do_options(connection_data *connection, rtsp_request *request)
{
	const char *cseq = rtsp_get_header(request, "CSeq");
	if (!cseq)
		return -1;
	char reply[RTSP_REPLY_SIZE];
	int n = std::snprintf(reply, sizeof reply,
			      "RTSP/1.0 200 OK\r\nCSeq: %.64s\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, "
			      "SET_PARAMETER\r\n\r\n",
			      cseq);
	rtsp_send_reply(connection, reply, n);
	// 1 means the request is dealt with and the connection goes on: rtsp_notify_received_data then
	// takes the next message from its buffer. -1 ends the connection there.
	return 1;
}

/* True when the request carries a Session header that is not this
 * connection's session (or the connection has none yet). */
bool names_other_session(connection_data *connection, rtsp_request *request)
{
	const char *named = rtsp_get_header(request, "Session");
	if (!named)
		return false;
	while (*named == ' ' || *named == '\t')
		++named;
	// Parameters after the identifier are cut off: for "AB12;timeout=60" the length is 4.
	// Comparing this length with that of the session's own identifier keeps a mere prefix such as
	// "AB1" from matching.
	size_t length = std::strcspn(named, "; \t\r\n");
	const rtsp_connection_info *session = session_of(connection);
	return !session || length != std::strlen(session->session_id) ||
	       std::strncmp(named, session->session_id, length) != 0;
}

/* 1 when text is a recording time that names a real moment. */
bool is_recording_time(const char *text)
{
	return common_parse_compact_time(text, strlen(text), nullptr) == 0;
}

// Creates the session of a connection from the URL and lets rtsp_do_describe answer. A connection
// has one session at a time, so a second DESCRIBE, or one during play, is refused with -1.
int32_t do_describe(connection_data *connection, rtsp_request *request, const char *client_ip, void *handler,
		    int32_t response_only)
{
	if (response_only || session_of(connection))
		return -1;
	const char *url = request->url;
	const char *last = std::strrchr(url, '/');
	if (!last || last == url)
		return -1;
	const char *before = last - 1;
	while (before >= url && *before != '/')
		--before;
	if (before < url)
		return -1;
	auto *info = new (std::nothrow) rtsp_connection_info();
	if (!info)
		return -1;
	// Over a tunnel the media must travel in the HTTP reply, so transport and send function are
	// fixed here, before any SETUP.
	if (owner_of(connection) == TCPSERVER_OWNER_HTTP) {
		info->transport = RTSP_TRANSPORT_HTTP;
		info->send = rtp_send_http_tunnel;
	}
	size_t host_len = static_cast<size_t>(last - before - 1);
	copy_text(info->host, sizeof info->host, before + 1, std::min<size_t>(host_len, sizeof info->host - 1));
	if (char *colon = std::strchr(info->host, ':'))
		*colon = '\0';
	copy_text(info->client_ip, sizeof info->client_ip, client_ip, sizeof info->client_ip - 1);
	// From here the connection owns the session through session_free. The error returns below
	// therefore do not delete info; doing so would leave the connection with a dangling pointer.
	connection->session = info;
	connection->session_free = rtsp_connection_info_delete;
	copy_text(info->stream_name, sizeof info->stream_name, last + 1, sizeof info->stream_name - 1);
	// 4 stands for "no row matched", one past the last table index. Rows with an empty name are
	// skipped, so a URL ending in a slash cannot select one.
	uint32_t index = 4;
	for (uint32_t i = 0; i < 4; ++i) {
		const rtsp_stream_info &row = g_rtsp.streams[i];
		if (row.url_name[0] && std::strcmp(row.url_name, info->stream_name) == 0) {
			info->sensor = row.sensor;
			info->stream = row.stream;
			index = i;
			break;
		}
	}
	CAMD_LOG(CLOG_INFO, "RTSP: parset connection info, url:%s, rtsp name:%s, inx:%u/%u\n", url, info->stream_name, index,
		 4u);
	// Not a live stream name, so the URL must be a recording: "playback/" followed by a time. The
	// offset 9 is the length of that word with its slash.
	if (index == 4) {
		const char *replay = std::strstr(url, "playback/");
		if (!replay)
			return -1;
		/* Only a recording time may reach the recorder; any other is an
		 * invalid range, answered without a description. */
		if (!is_recording_time(replay + 9)) {
			CAMD_LOG(CLOG_WARN, "RTSP: refused playback URL without a valid time\n");
			if (const char *cseq = rtsp_get_header(request, "CSeq")) {
				char reply[RTSP_REPLY_SIZE];
				int n = std::snprintf(reply, sizeof reply, "RTSP/1.0 457 Invalid Range\r\nCSeq: %.64s\r\n\r\n", cseq);
				rtsp_send_reply(connection, reply, n);
			}
			return -1;
		}
		// An overlong URL is refused and not shortened, since a cut one could name something other
		// than what the client asked for.
		if (strlen(url) >= sizeof info->replay_url)
			return -1;
		copy_text(info->replay_url, sizeof info->replay_url, url, sizeof info->replay_url - 1);
	}
	return rtsp_do_describe(connection, request, client_ip, handler);
}

// Shortens a time to whole seconds: more than 14 characters are cut to the first 15, and a final Z
// in either case is put back as "Z". A 20-character time ending in ".250Z" thus loses its fraction
// and comes out with 16 characters. Shorter pieces are copied unchanged.
void copy_piece(char *dst, size_t size, const std::string &piece)
{
	if (piece.size() > 14) {
		bool z = piece.back() == 'Z' || piece.back() == 'z';
		std::snprintf(dst, size, "%.15s%s", piece.c_str(), z ? "Z" : "");
	} else {
		std::snprintf(dst, size, "%s", piece.c_str());
	}
}

// Missing headers leave their fields zero or empty, and a CSeq that is not a number becomes 0.
// That number is for the play parameters; the replies echo the header's own text.
void collect_play_params(rtsp_request *request, rtsp_play_params *params)
{
	*params = {};
	if (const char *cseq = rtsp_get_header(request, "CSeq"))
		params->cseq = static_cast<int32_t>(std::strtol(cseq, nullptr, 10));
	if (const char *require = rtsp_get_header(request, "Require"))
		params->onvif_replay = std::strstr(require, "onvif-replay") ? 1 : 0;
	if (const char *range = rtsp_get_header(request, "Range")) {
		std::string value(range, strnlen(range, 127));
		size_t at = value.find("clock=");
		if (at != std::string::npos) {
			// Of "clock=A-B" start becomes A and end B. "clock=A-" gives an empty end, and without
			// a dash the whole text is the start. If more dashes follow, the end is what stands
			// after the last one, so "A-B-C" yields A and C.
			std::string clock = value.substr(at + 6);
			size_t dash = clock.find('-');
			copy_piece(params->range_start, sizeof params->range_start, clock.substr(0, dash));
			if (dash != std::string::npos) {
				std::string rest = clock.substr(dash + 1);
				size_t more = rest.rfind('-');
				copy_piece(params->range_end, sizeof params->range_end,
					   more == std::string::npos ? rest : rest.substr(more + 1));
			}
			printf("[%s] range start:%s end:%s\n", __func__, params->range_start, params->range_end);
		}
	}
	if (const char *rate = rtsp_get_header(request, "Rate-Control"))
		copy_text(params->rate_control, sizeof params->rate_control, rate, 14);
	if (const char *immediate = rtsp_get_header(request, "Immediate"))
		copy_text(params->immediate, sizeof params->immediate, immediate, 22);
}

// The handler pointer is untyped: an http_handler for a connection owned by the HTTP server,
// otherwise an rtsp_handler. The owner must be asked before the cast, as the two structures are
// unrelated.
playback_ops *playback_of(connection_data *connection, void *handler)
{
	if (!handler)
		return nullptr;
	if (owner_of(connection) == TCPSERVER_OWNER_HTTP)
		return static_cast<http_handler *>(handler)->playback;
	return static_cast<rtsp_handler *>(handler)->playback;
}

// Runs on a thread of the RTCP pool while do_play plays the same task. do_play waits for rtcp_done
// before it frees anything, which keeps the task valid until the check's last step.
void rtcp_task(void *arg)
{
	auto *task = static_cast<rtsp_play_task *>(arg);
	auto *handler = static_cast<rtsp_handler *>(task->handler);
	if (handler && handler->rtcp_callback) {
		/* The check's own last step sets rtcp_done; the session's worker
		 * may free the task and the session right after it, so nothing
		 * here may touch them again. */
		handler->rtcp_callback(task);
		return;
	}
	// Without a callback nobody else would set the flag, and do_play would wait for it forever.
	task->session->rtcp_done.store(1);
}

static_assert(RTSP_PLAYS_PER_ADDRESS * 2 == CONNECTION_STREAM_MAX,
	      "one address plays at most half of the stream slots");

/* One of an address's playing sessions, held while the session plays;
 * admitted() is false when the address already plays its share. */
class play_share {
public:
	explicit play_share(const char *address) : address_(address ? address : "")
	{
		std::lock_guard guard(g_rtsp.plays_lock);
		// The reference stays valid because the lock is held until the end of the constructor. A
		// new address starts at 0; the refused case changes nothing, so the destructor must not
		// count it down.
		int32_t &playing = g_rtsp.plays[address_];
		admitted_ = playing < RTSP_PLAYS_PER_ADDRESS;
		if (admitted_)
			++playing;
		else
			CAMD_LOG(CLOG_WARN, "RTSP: %s already plays %d sessions, PLAY refused\n", address_.c_str(),
				 playing);
	}
	~play_share()
	{
		if (!admitted_)
			return;
		std::lock_guard guard(g_rtsp.plays_lock);
		auto it = g_rtsp.plays.find(address_);
		// The entry is removed when its count reaches 0, so the table holds addresses that are
		// playing now and does not grow with each client ever seen.
		if (it != g_rtsp.plays.end() && --it->second <= 0)
			g_rtsp.plays.erase(it);
	}
	play_share(const play_share &) = delete;
	play_share &operator=(const play_share &) = delete;
	bool admitted() const { return admitted_; }

private:
	// A copy, because the destructor needs the key again after the play, independent of the text
	// the caller passed in.
	std::string address_;
	bool admitted_ = false;
};

// Answers a PLAY and, for a first one, plays on the calling thread: the play callback must not
// return before playing is over, since the session and task are freed right after it. With
// response_only the session is already playing, and the request just updates its parameters and
// resumes a replay. Results: 3 for that case, 1 when refused for the address's share, otherwise
// -1.
int32_t do_play(connection_data *connection, rtsp_request *request, void *handler, int32_t response_only,
		connection_data *post_connection)
{
	const char *cseq = rtsp_get_header(request, "CSeq");
	if (!cseq)
		return -1;
	rtsp_play_params params;
	collect_play_params(request, &params);
	rtsp_connection_info *session = session_of(connection);
	playback_ops *playback = playback_of(connection, handler);
	if (!session) {
		/* PLAY before DESCRIBE: nothing to play. */
		return -1;
	}
	char reply[RTSP_REPLY_SIZE];
	/* A PLAY of a session already playing (after PAUSE) takes no share. */
	std::optional<play_share> share;
	// The share lives in an optional declared at function level, so it is held through the whole
	// play and given back on every return. A refusal returns 1, which keeps the connection and
	// session, so the client may send PLAY again later.
	if (!response_only && !share.emplace(connection->remote_ip).admitted()) {
		int n = std::snprintf(reply, sizeof reply,
				      "RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: %.64s\r\nSession: %s\r\n\r\n", cseq,
				      session->session_id);
		rtsp_send_reply(connection, reply, n);
		return 1;
	}
	int n = std::snprintf(reply, sizeof reply, "RTSP/1.0 200 OK\r\nCSeq: %.64s\r\nSession: %s\r\n%s\r\n", cseq,
			      session->session_id,
			      "Range: npt=0.000-\r\nRTP-Info: url=track1;seq=0;rtptime=0, url=track2;seq=0;rtptime=0\r\n");
	rtsp_send_reply(connection, reply, n);
	if (response_only) {
		// The parameters are stored before replay_control is called, so that the call finds the
		// new range and rate. Control value 1 goes with PLAY, 2 with PAUSE.
		session->play_params = params;
		if (session->replay_handle && playback && playback->replay_control)
			playback->replay_control(session, 1);
		return 3;
	}
	bool tunnel = owner_of(connection) == TCPSERVER_OWNER_HTTP;
	auto *task = new (std::nothrow) rtsp_play_task{};
	if (!task)
		return -1;
	task->session = session;
	task->handler = handler;
	task->owner_protocol = tunnel ? TCPSERVER_OWNER_HTTP : TCPSERVER_OWNER_RTSP;
	// The two halves of a tunnel are separate connections, so the task gets both: the GET half for
	// what the server sends and the POST half for what the client sends. On the RTSP port one
	// connection does both.
	if (tunnel) {
		task->get_connection = connection;
		task->post_connection = post_connection;
	} else {
		task->rtsp_connection = connection;
	}
	session->play_params = params;
	if (playback && session->replay_handle && playback->replay_control)
		playback->replay_control(session, 1);
	task->dscp = g_rtsp.dscp.load();
	/* Cleared (with a ring left by an earlier PLAY of the session) before
	 * the RTCP check starts, so the check never wakes for an old stop. */
	session->stop_request.store(0);
	// One read resets an eventfd counter to 0 however often it was rung. The descriptor is
	// non-blocking, so with no old ring pending the read returns at once. A bell of -1 means none
	// could be made, and the flag alone has to do.
	if (session->stop_bell >= 0) {
		uint64_t rung = 0;
		ssize_t n = read(session->stop_bell, &rung, sizeof rung);
		(void)n;
	}

	if (!tunnel) {
		auto *h = static_cast<rtsp_handler *>(handler);
		// The check applies to live streams over UDP. It is not started for TCP, tunnels or
		// replays, nor when the server is disabled or has no callback.
		if (h->enable && h->rtcp_check && h->rtcp_callback && session->transport == RTSP_TRANSPORT_UDP &&
		    !session->replay_handle) {
			// Cleared before the task is queued: the other way round, a quick check could set it
			// to 1 first and the wait below would not end. If there is no pool or queueing fails,
			// it is set back to 1 for the same reason.
			session->rtcp_done.store(0);
			std::lock_guard guard(g_rtsp.lock);
			if (!g_rtsp.rtcp_pool || tpool_add_task(g_rtsp.rtcp_pool, rtcp_task, task, 0) != 0)
				session->rtcp_done.store(1);
		}
	}
	rtsp_play_callback play = nullptr;
	if (tunnel)
		play = static_cast<http_handler *>(handler)->rtsp_play_callback;
	else
		play = static_cast<rtsp_handler *>(handler)->play_callback;
	if (play)
		play(task);
	/* The check must be over before the task and the session go. */
	rtsp_session_stop(session);
	// rtsp_session_stop has asked the check to end; this polls its flag every 20 ms. Freeing the
	// session earlier would pull it away from a pool thread still using it.
	while (session->rtcp_done.load() == 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	rtsp_connection_info_free(connection);
	// tunnel_get ignores the result of the request handler, so the closing flag is what takes it
	// out of its loops and makes it free the POST half.
	if (tunnel)
		connection->closing.store(1);
	delete task;
	return -1;
}

// The reply is sent whether or not there is anything to pause. A replay is told to stop with
// control value 2; for a live stream the result 4 is all that reaches the caller.
int32_t do_pause(connection_data *connection, rtsp_request *request, void *handler)
{
	const char *cseq = rtsp_get_header(request, "CSeq");
	if (!cseq)
		return -1;
	reply_ok(connection, cseq);
	CAMD_LOG(CLOG_WARN, "connection_data : %p\n", static_cast<void *>(connection));
	rtsp_connection_info *session = session_of(connection);
	playback_ops *playback = playback_of(connection, handler);
	if (session && session->replay_handle && playback && playback->replay_control)
		playback->replay_control(session, 2);
	return 4;
}

// Both stages end with -1. During play the client gets a 200 first; before play the connection is
// dropped without a reply and the event is logged.
int32_t do_teardown(connection_data *connection, rtsp_request *request, const char *client_ip, int32_t response_only)
{
	if (response_only) {
		if (const char *cseq = rtsp_get_header(request, "CSeq"))
			reply_ok(connection, cseq);
		CAMD_LOG(CLOG_WARN, "connection_data : %p\n", static_cast<void *>(connection));
		return -1;
	}
	CAMD_LOG(CLOG_WARN,
		 "RTSP request: Drop connection by received TEARDOWN during creating connection stage, IP:%s, socket:%d, "
		 "url:%s\n",
		 client_ip, tcpserver_get_socket(connection), request->url);
	return -1;
}

// Parameters are not interpreted: the request is acknowledged and nothing else happens, which
// makes it usable as a keep-alive. rtsp_notify_received_data turns the 0 into 1, so the connection
// stays.
int32_t do_parameter(connection_data *connection, rtsp_request *request, bool get)
{
	const char *cseq = rtsp_get_header(request, "CSeq");
	if (!cseq)
		return -1;
	if (get)
		printf("[%s] response [%s]\n", __func__, cseq);
	reply_ok(connection, cseq);
	return 0;
}

/* ================================ RTSP over HTTP ================================ */

/* Closes POST halves nobody took within the wait and those the connection
 * cap shut down; lock held. */
void expire_posts_locked(int64_t now)
{
	auto &posts = g_rtsp.posts;
	for (auto it = posts.begin(); it != posts.end();) {
		// A half goes when it is older than the wait: at 10000 ms it stays, at 10001 ms it is
		// closed. A closing flag removes it at once, since its socket is of no use to a GET half.
		if (now - it->since > TUNNEL_WAIT_MS || it->connection->closing.load()) {
			tcpserver_connection_free(it->connection);
			it = posts.erase(it);
		} else {
			++it;
		}
	}
}

// Body of the sweeper thread. It holds the lock except while it sleeps, and looks at the list at
// least every 500 ms, or earlier when a newly parked POST rings posts_changed. The clock is in
// microseconds, the age of a half in milliseconds, hence the division by 1000.
void sweep_posts()
{
	pthread_setname_np(pthread_self(), "rtsp_tunnel");
	std::unique_lock guard(g_rtsp.lock);
	while (!g_rtsp.sweeper_stop) {
		const int64_t now_us = plat_mono_us();
		expire_posts_locked(now_us / 1000);
		plat_wait_until(g_rtsp.posts_changed, guard, now_us + TUNNEL_SWEEP_MS * 1000LL);
	}
}

/* Starts the sweeper once; lock held. Without it (no thread could be
 * made) halves still expire at the next tunnel request. */
void start_sweeper_locked()
{
	if (g_rtsp.sweeper.joinable() || g_rtsp.sweeper_stop)
		return;
	// std::thread throws when the system has no thread to give. Letting that escape would fail the
	// POST that happened to come first, although pairing works without the sweeper.
	try {
		g_rtsp.sweeper = std::thread(sweep_posts);
	} catch (...) {
		CAMD_LOG(CLOG_ERROR, "RTSP: no thread for the tunnel sweeper\n");
	}
}

// Parks the connection under its cookie for tunnel_get to find. With result 2 the list has taken
// the connection over and the caller must leave it alone; with -1, for a cookie that is missing,
// empty or longer than 128 characters, it stays with the caller.
int32_t tunnel_post(connection_data *connection, rtsp_request *request, void *handler)
{
	const char *cookie = rtsp_get_header(request, "x-sessioncookie");
	if (!cookie || !cookie[0] || strlen(cookie) > 128)
		return -1;
	{
		std::lock_guard guard(g_rtsp.lock);
		int64_t now = plat_mono_us() / 1000;
		// Expired halves go first, so that they do not count towards the cap below and push out
		// one that is still waiting.
		expire_posts_locked(now);
		auto &posts = g_rtsp.posts;
		for (auto it = posts.begin(); it != posts.end(); ++it) {
			if (it->handler == handler && it->cookie == cookie) {
				/* A second POST of the same tunnel replaces the first. */
				tcpserver_connection_free(it->connection);
				posts.erase(it);
				break;
			}
		}
		/* Nobody has logged in on a parked half: past the cap the oldest go. */
		while (posts.size() >= RTSP_TUNNEL_PARKED_MAX) {
			CAMD_LOG(CLOG_DEBUG, "RTSP: unpaired tunnel POST from %s dropped\n",
				 posts.front().connection->remote_ip);
			tcpserver_connection_free(posts.front().connection);
			posts.erase(posts.begin());
		}
		// Appending at the end keeps the list sorted by age. The cap above relies on this when it
		// drops the front entry as the oldest.
		posts.push_back({handler, cookie, connection, now});
		start_sweeper_locked();
	}
	plat_notify_all(g_rtsp.posts_changed);
	return 2;
}

/* The POST half of cookie, sent from the GET half's own address; lock held. */
connection_data *take_post_locked(void *handler, const std::string &cookie, const char *client_ip)
{
	expire_posts_locked(plat_mono_us() / 1000);
	for (auto it = g_rtsp.posts.begin(); it != g_rtsp.posts.end(); ++it) {
		if (it->handler == handler && it->cookie == cookie &&
		    std::strcmp(it->connection->remote_ip, client_ip) == 0) {
			// The entry is erased but its connection is not closed: it now belongs to the caller,
			// which has to free it.
			connection_data *c = it->connection;
			g_rtsp.posts.erase(it);
			return c;
		}
	}
	return nullptr;
}

// Runs a whole tunnel on the GET half's thread: answers the GET, waits for the POST half, then
// decodes the base64 text arriving there and passes each request on. Requests are handled with the
// GET half as their connection, so replies and the session belong to that half. It returns -1 in
// every case, after freeing any POST half it took.
int32_t tunnel_get(connection_data *connection, rtsp_request *request, const char *client_ip, void *handler,
		   int32_t response_only)
{
	static const char header[] = "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nCPragma: no-cache\r\nContent-Type: "
				     "application/x-rtsp-tunnelled\r\n\r\n";
	const char *cookie_value = rtsp_get_header(request, "x-sessioncookie");
	if (!cookie_value || !cookie_value[0] || strlen(cookie_value) > 128)
		return -1;
	std::string cookie(cookie_value);
	// Sent before the wait, so the client has its answer even if its POST half is still to come.
	rtsp_send_reply(connection, header, sizeof header - 1);
	connection_data *post = nullptr;
	int64_t deadline = plat_mono_us() / 1000 + TUNNEL_WAIT_MS;
	{
		std::unique_lock guard(g_rtsp.lock);
		// Looked up before the first wait, because the POST may have been parked already. The loop
		// ends without a partner after 10 seconds or when the GET half itself is closed.
		while (!(post = take_post_locked(handler, cookie, connection->remote_ip))) {
			if (plat_mono_us() / 1000 >= deadline || connection->closing.load())
				return -1;
			/* Woken by each parked POST; the short bound sees our own closing. */
			plat_wait_until(g_rtsp.posts_changed, guard, plat_mono_us() + 100000);
		}
	}
	/* The tunnel's halves are one client: a login on the GET half covers both. */
	if (connection->authenticated.load())
		tcpserver_set_authenticated(post);
	char raw[RTSP_TUNNEL_RAW_MAX];
	int32_t raw_length = 0;
	char text[RTSP_TUNNEL_TEXT_MAX + 1];
	int32_t text_length = 0;
	while (!connection->closing.load()) {
		int32_t n = tcpserver_read_by_connection(post, raw + raw_length, RTSP_TUNNEL_RAW_MAX - raw_length, 3, 0);
		if (n <= 0)
			break;
		raw_length += n;
		// raw keeps the symbols that do not yet form a group of four, text keeps the decoded bytes
		// that do not yet form a whole message. Both are carried over to the next read, since
		// neither boundary needs to fall on the end of a read.
		int32_t added = rtsp_tunnel_decode(raw, &raw_length, text + text_length, RTSP_TUNNEL_TEXT_MAX - text_length);
		text_length += added;
		text[text_length] = '\0';
		// One read may complete several requests, so messages are taken from the front until the
		// rest is incomplete. Text that cannot be framed, or that fills the buffer without a
		// complete message, is dropped; otherwise there would be no room for more.
		for (;;) {
			int32_t kind = 0;
			int32_t m = rtsp_message_length(text, text_length, &kind);
			if (m <= 0) {
				if (m < 0 || text_length >= RTSP_TUNNEL_TEXT_MAX)
					text_length = 0; /* unusable text */
				break;
			}
			// Interleaved frames and stray line ends are skipped here without being handled.
			if (kind == RTSP_MESSAGE_REQUEST) {
				// The handler works on a copy of exactly one message, so the bytes of the next
				// request in text are out of its reach.
				std::string one(text, static_cast<size_t>(m));
				CAMD_LOG(CLOG_DEBUG, "RTSP: tunnelled request=%s\n", request_line(one.data(), m).c_str());
				rtsp_request_handler(connection, client_ip, one.data(), m, handler, response_only, post);
			}
			std::memmove(text, text + m, static_cast<size_t>(text_length - m));
			text_length -= m;
			text[text_length] = '\0';
			if (connection->closing.load())
				break;
		}
	}
	tcpserver_connection_free(post);
	CAMD_LOG(CLOG_ERROR, "RTSP: read data error\n");
	return -1;
}

} // namespace

/* ================================ stream table ================================ */

void rtsp_set_stream_name(const char *current_name, const char *new_name)
{
	// Renames the first row whose name matches; unknown names change nothing. A row given an empty
	// new name can no longer be reached by DESCRIBE, nor be found here to be renamed again.
	if (!current_name || !current_name[0] || !new_name)
		return;
	std::lock_guard guard(g_rtsp.lock);
	for (rtsp_stream_info &row : g_rtsp.streams) {
		if (row.url_name[0] && std::strcmp(row.url_name, current_name) == 0) {
			copy_text(row.url_name, sizeof row.url_name, new_name, 255);
			return;
		}
	}
}

// stream is the row's index in the table, 0 to 3. The address is cut to 23 characters; a bad index
// or a null address is ignored.
void rtsp_set_multicast_address(int32_t stream, const char *address)
{
	if (stream < 0 || stream > 3 || !address)
		return;
	std::lock_guard guard(g_rtsp.lock);
	copy_text(g_rtsp.streams[stream].multicast_addr, sizeof g_rtsp.streams[stream].multicast_addr, address, 23);
}

// kind selects the field: 1 the video port, 2 the audio port, 3 the time to live. Other kinds
// change nothing.
void rtsp_set_multicast_param(int32_t stream, int32_t kind, int32_t value)
{
	if (stream < 0 || stream > 3)
		return;
	std::lock_guard guard(g_rtsp.lock);
	rtsp_stream_info &row = g_rtsp.streams[stream];
	if (kind == 1)
		row.video_port = value;
	else if (kind == 2)
		row.audio_port = value;
	else if (kind == 3)
		row.ttl = value;
}

void rtsp_set_qos(int32_t value) { g_rtsp.dscp.store(value); }
int32_t rtsp_get_qos(void) { return g_rtsp.dscp.load(); }

// Hands out a copy made under the lock, so a caller cannot see a row half changed by one of the
// setters.
int32_t rtsp_get_stream_info(int32_t index, rtsp_stream_info *out)
{
	if (index < 0 || index > 3 || !out)
		return -1;
	std::lock_guard guard(g_rtsp.lock);
	*out = g_rtsp.streams[index];
	return 0;
}

void rtsp_test_reset_streams(void)
{
	std::lock_guard guard(g_rtsp.lock);
	std::memcpy(g_rtsp.streams, k_initial_streams, sizeof g_rtsp.streams);
}

void rtsp_test_set_nonce_clock_offset(int64_t offset_seconds) { digest_test_set_clock_offset(offset_seconds); }

/* ================================ parsing helpers ================================ */

rtsp_request *rtsp_parser_url_headers(const char *data, int32_t length)
{
	if (!data || length <= 0)
		return nullptr;
	rtsp_request *request;
	// Waits for memory and tries again every millisecond, so a null result stands for unreadable
	// input or a missing header store, not for a failed allocation of the request itself.
	while (!(request = new (std::nothrow) rtsp_request{}))
		usleep(1000);
	request->method = -1;
	// The store must exist before parsing starts, because store_header writes each header into it
	// from within message_parse_head.
	request->store = inip_init(nullptr);
	if (!request->store) {
		delete request;
		return nullptr;
	}
	message_head head;
	if (!message_parse_head(data, static_cast<size_t>(length), request->url, sizeof request->url,
				store_header, request, &head)) {
		CAMD_LOG(CLOG_ERROR, "rtsp_parser_url_headers error\n");
		rtsp_request_free(request);
		return nullptr;
	}
	request->method = http_method_code(head.method);
	request->major = head.major;
	request->minor = head.minor;
	// target keeps the URI as the client sent it, before decoding and before the query is cut off.
	// The digest is computed over that text, so checking it against the decoded url would refuse
	// valid logins.
	request->target = request->url;
	common_url_decode(request->url);
	return request;
}

void rtsp_request_free(rtsp_request *request)
{
	if (!request)
		return;
	inip_free(request->store);
	delete request;
}

// The name is folded to lower case, as store_header did when saving, so callers may write it in
// any case. Names are cut to 255 characters; the result is null when the header is absent.
const char *rtsp_get_header(rtsp_request *request, const char *name)
{
	if (!request || !name)
		return nullptr;
	char lower[256];
	size_t n = strnlen(name, sizeof lower - 1);
	for (size_t i = 0; i < n; ++i)
		lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
	lower[n] = '\0';
	return inip_get_value(request->store, "HEADER", lower, nullptr);
}

int32_t rtsp_interleaved_frame_length(const char *buf, int32_t length)
{
	if (!buf || length <= 0 || buf[0] != '$')
		return -1;
	if (length < 4)
		return 0;
	// The two length bytes are big-endian and do not include the 4-byte prefix: 1 and 44 mean 300
	// bytes of data and a total of 304. The casts keep bytes above 127 from turning negative. 0
	// means the frame is not complete yet.
	int32_t total = 4 + ((static_cast<uint8_t>(buf[2]) << 8) | static_cast<uint8_t>(buf[3]));
	return length < total ? 0 : total;
}

// Measures the message at the front of buf without changing it: a positive count of bytes to take
// off, 0 when more must be read, -1 when it cannot be accepted. kind is meaningful together with a
// positive result.
int32_t rtsp_message_length(const char *buf, int32_t length, int32_t *kind)
{
	if (kind)
		*kind = RTSP_MESSAGE_SKIP;
	if (!buf || length <= 0)
		return 0;
	if (buf[0] == '$') {
		if (kind)
			*kind = RTSP_MESSAGE_FRAME;
		return rtsp_interleaved_frame_length(buf, length);
	}
	// Blank lines between requests are taken off one byte at a time, with kind left at SKIP.
	// Without this they would stand in front of the next request line and spoil its parsing.
	if (buf[0] == '\r' || buf[0] == '\n' || buf[0] == '\0')
		return 1;
	int32_t end = find_block_end(buf, length);
	if (end < 0)
		return 0;
	int32_t body = content_length(buf, end);
	if (body > MAX_BODY)
		return -1;
	// With a header block of 120 bytes and a Content-Length of 30, a buffer of 140 bytes gives 0
	// and one of 150 or more gives 150. Bytes beyond that belong to the next message.
	if (length < end + body)
		return 0;
	if (kind)
		*kind = RTSP_MESSAGE_REQUEST;
	return end + body;
}

int32_t rtsp_tunnel_decode(char *raw, int32_t *raw_length, char *out, int32_t out_size)
{
	if (!raw || !raw_length || *raw_length <= 0 || !out || out_size <= 0)
		return 0;
	/* Decode only whole groups of four; the rest waits for the next read. */
	int32_t symbols = 0;
	int32_t cut = 0;
	// cut is the end of the last whole group, moved on over line breaks that follow it. For
	// "QUJD", CR, LF, "RE" it becomes 4, then 6, and stays there as R and E are symbols 5 and 6.
	// The first 6 bytes are decoded and "RE" moves to the front of raw, so counting can start from
	// 0 again on the next call.
	for (int32_t i = 0; i < *raw_length; ++i) {
		char c = raw[i];
		if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') {
			if (++symbols % 4 == 0)
				cut = i + 1;
		} else if (symbols % 4 == 0) {
			cut = i + 1;
		}
	}
	std::string text(raw, static_cast<size_t>(cut));
	int32_t n = base64_decode(text.c_str(), reinterpret_cast<uint8_t *>(out), out_size);
	std::memmove(raw, raw + cut, static_cast<size_t>(*raw_length - cut));
	*raw_length -= cut;
	return n;
}

/* ================================ authentication ================================ */

int32_t rtsp_make_nonce(char *out, int32_t size)
{
	// The buffer must have at least 64 bytes, the size send_unauthorized provides; a smaller one
	// is refused before anything is written.
	if (!out || size < 64)
		return -1;
	return digest_make_nonce(out, size);
}

int32_t rtsp_check_nonce(const char *nonce)
{
	return digest_check_nonce(nonce, RTSP_NONCE_LIFETIME);
}

namespace {

/* What a Digest answer to this server is checked against: no qop needed. */
digest_request rtsp_digest(const rtsp_request *request, const char *method_name)
{
	return {
		.method = method_name ? method_name : "",
		.uri = request->target.c_str(),
		.realm = RTSP_AUTH_REALM,
		.require_qop = 0,
		.lifetime = RTSP_NONCE_LIFETIME,
		.connection = request->connection,
	};
}

/* The check of one scheme: 0, -1, or -2 for a stale nonce. */
int32_t check_scheme(rtsp_request *request, const char *method_name, rtsp_password_lookup lookup, int32_t scheme)
{
	const char *value = rtsp_get_header(request, "Authorization");
	if (!value || !lookup)
		return -1;
	auth_credentials credentials;
	// An Authorization header of another scheme fails here, so a Basic login cannot pass the
	// digest check or the reverse.
	if (auth_parse(value, &credentials) != scheme)
		return -1;
	std::string user;
	int32_t check = login_check_credentials(credentials, rtsp_digest(request, method_name), lookup, &user);
	// The name is recorded even when the check fails, so the caller can tell who tried to log in.
	// Positive results are folded into 0, negative ones go through unchanged.
	if (!user.empty())
		copy_text(request->user, sizeof request->user, user.c_str(), 127);
	return check >= 0 ? 0 : check;
}

struct rtsp_refusal {
	rtsp_auth_failure_hook failure;
	const char *client_ip;
};

void report_refusal(void *context, const login_verdict &verdict)
{
	// context is the rtsp_refusal on the stack of rtsp_request_handler, valid for the duration of
	// login_decide; it must not be kept. The hook may be null.
	auto *r = static_cast<rtsp_refusal *>(context);
	if (r->failure)
		r->failure(verdict.user.c_str(), r->client_ip);
}

} // namespace

int32_t rtsp_check_digest(rtsp_request *request, const char *method_name, rtsp_password_lookup lookup)
{
	return check_scheme(request, method_name, lookup, AUTH_SCHEME_DIGEST);
}

int32_t rtsp_check_basic(rtsp_request *request, rtsp_password_lookup lookup)
{
	return check_scheme(request, nullptr, lookup, AUTH_SCHEME_BASIC);
}

/* ================================ replies ================================ */

int32_t rtsp_send_reply(connection_data *connection, const char *text, int32_t length)
{
	// Also catches a failed snprintf, whose negative result the callers pass on as the length.
	if (length <= 0)
		return -1;
	// snprintf returns the length it wanted, not what it stored. For a truncated RTSP reply this
	// would read past the caller's buffer, so the length is taken from the text itself, at most
	// RTSP_REPLY_SIZE - 1.
	if (length >= RTSP_REPLY_SIZE && std::strncmp(text, "HTTP/", 5) != 0)
		length = static_cast<int32_t>(strnlen(text, RTSP_REPLY_SIZE - 1));
	if (tcpserver_send_by_connection(connection, text, length) != 0) {
		CAMD_LOG(CLOG_WARN, "RTSP: send data error\n");
		return -1;
	}
	return 0;
}

/* ================================ request entry ================================ */

int32_t rtsp_request_handler(connection_data *connection, const char *client_ip, char *data, int32_t length,
			     void *handler, int32_t response_only, connection_data *post_connection)
{
	rtsp_request *request = rtsp_parser_url_headers(data, length);
	if (!request)
		return -1;
	// Each return after this point goes through finish, which frees the request; a plain return
	// would leak it.
	auto finish = [&](int32_t code) {
		rtsp_request_free(request);
		return code;
	};
	// url loses its query so that DESCRIBE can match stream names; target still has it for the
	// digest.
	if (char *query = std::strchr(request->url, '?'))
		*query = '\0';
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "RTSP TCP server is NULL!!\n");
		return finish(-1);
	}
	if (!connection->server || !handler) {
		CAMD_LOG(CLOG_ERROR, "RTSP connection is empty!!\n");
		return finish(-1);
	}
	int32_t method = request->method;
	bool tunnel = connection->server->owner_protocol == TCPSERVER_OWNER_HTTP;
	bool authenticate = false;
	rtsp_password_lookup lookup = nullptr;
	rtsp_auth_failure_hook failure = nullptr;
	rtsp_login_control_hook login_control = nullptr;
	if (!tunnel) {
		auto *h = static_cast<rtsp_handler *>(handler);
		if (!h->enable) {
			CAMD_LOG(CLOG_WARN, "RTSP Connection Closed!! stage\n");
			return finish(1);
		}
		if (h->stage_flag.load() != RTSP_STAGE_RUNNING)
			CAMD_LOG(CLOG_WARN, "RTSP Stoping now!! stage:%d\n", h->stage_flag.load());
		CAMD_LOG(CLOG_INFO, "http_method=%d response_only=%d bypass_login=%d\n", method, response_only,
			 h->bypass_login.load());
		// Requests arriving during play come with response_only set and are not asked to log in
		// again.
		authenticate = !response_only && !h->bypass_login;
		lookup = h->password_lookup;
		failure = h->auth_failure_hook;
		login_control = h->login_control_hook;
	} else {
		auto *h = static_cast<http_handler *>(handler);
		/* The tunnel asks exactly what port 554 asks: its login setting, not
		 * the web server's, and its GET half too (that half receives the
		 * replies). The POST half is tied to the GET half's client instead. */
		rtsp_handler *port = g_rtsp.handler.load();
		authenticate = method != HTTP_METHOD_POST && !response_only && !(port && port->bypass_login);
		lookup = h->rtsp_password_lookup;
		failure = h->rtsp_auth_failure_hook;
		login_control = h->login_control == 1 ? h->login_control_hook : nullptr;
	}
	// Has to be set before the login, because rtsp_digest copies it into what the answer is
	// checked against.
	request->connection = connection->serial;
	if (authenticate) {
		rtsp_refusal report{failure, connection->remote_ip};
		login_rules rules{.lookup = lookup, .lock_out = login_control, .refused = report_refusal, .context = &report};
		/* Here a missing header is simply a failed login. */
		const char *authorization = rtsp_get_header(request, "Authorization");
		login_request asked{
			.authorization = authorization ? authorization : "",
			.digest = rtsp_digest(request, digest_method_name(method)),
			.client_ip = connection->remote_ip,
			.target = request->target.c_str(),
		};
		login_verdict v = login_decide(connection, asked, rules);
		copy_text(request->user, sizeof request->user, v.user.c_str(), 127);
		if (v.result != LOGIN_OK) {
			send_unauthorized(connection, request, v.stale(), tunnel && method == HTTP_METHOD_GET);
			/* A refused GET half ends like any refused HTTP request. */
			return finish(tunnel && method == HTTP_METHOD_GET ? -1 : 1);
		}
	}
	CAMD_LOG(CLOG_DEBUG, "RTSP: method %d %s on connection %p\n", method, digest_method_name(method),
		 static_cast<void *>(connection));
	// The HTTP halves are left out of this check: they are matched by cookie and address. A
	// request without a Session header passes; a wrong one is answered with 454 and the connection
	// goes on.
	if (method != HTTP_METHOD_GET && method != HTTP_METHOD_POST && names_other_session(connection, request)) {
		CAMD_LOG(CLOG_WARN, "RTSP: request names a session not of its connection, IP:%s\n", client_ip);
		if (const char *cseq = rtsp_get_header(request, "CSeq")) {
			char reply[RTSP_REPLY_SIZE];
			int n = std::snprintf(reply, sizeof reply, "RTSP/1.0 454 Session Not Found\r\nCSeq: %.64s\r\n\r\n",
					      cseq);
			rtsp_send_reply(connection, reply, n);
		}
		return finish(1);
	}
	switch (method) {
	case HTTP_METHOD_GET: return finish(tunnel ? tunnel_get(connection, request, client_ip, handler, response_only) : -1);
	case HTTP_METHOD_POST: return finish(tunnel ? tunnel_post(connection, request, handler) : -1);
	case HTTP_METHOD_OPTIONS: return finish(do_options(connection, request));
	case RTSP_METHOD_DESCRIBE: return finish(do_describe(connection, request, client_ip, handler, response_only));
	case RTSP_METHOD_SETUP: return finish(rtsp_do_setup(connection, request, handler, response_only));
	case RTSP_METHOD_PLAY: return finish(do_play(connection, request, handler, response_only, post_connection));
	case RTSP_METHOD_TEARDOWN: return finish(do_teardown(connection, request, client_ip, response_only));
	case RTSP_METHOD_SET_PARAMETER: return finish(do_parameter(connection, request, false));
	case RTSP_METHOD_PAUSE: return finish(do_pause(connection, request, handler));
	case RTSP_METHOD_GET_PARAMETER: return finish(do_parameter(connection, request, true));
	default:
		CAMD_LOG(CLOG_WARN, "RTSP request: unsupport rquest method, method:%d, IP:%s, url:%s\n", method, client_ip,
			 request->url);
		return finish(-1);
	}
}

int32_t rtsp_notify_received_data(connection_data *connection, const char *remote_ip, char *recv_buf,
				  int32_t recv_len, void *user, int32_t *read_mode, int32_t *wanted)
{
	// The per-connection user pointer is preferred; the module's handler steps in for connections
	// without one. Data is refused until the stage is RUNNING and again after a pause or stop.
	auto *handler = static_cast<rtsp_handler *>(user ? user : g_rtsp.handler.load());
	if (!handler || handler->stage_flag.load() != RTSP_STAGE_RUNNING)
		return -1;
	*read_mode = TCPSERVER_READ_LINE;
	*wanted = 1;
	for (;;) {
		int32_t kind = 0;
		int32_t m = rtsp_message_length(recv_buf, recv_len, &kind);
		if (m < 0)
			return -1;
		if (m == 0) {
			// The buffer is full and still holds no complete message, so no further read could
			// finish it.
			if (recv_len >= TCPSERVER_RECV_BUF_SIZE - 1)
				return -1; /* a request that can never complete */
			if (recv_len > 0 && recv_buf[0] == '$') {
				/* Interleaved data (RTCP over TCP) is binary: read it by count. */
				*read_mode = TCPSERVER_READ_COUNTED;
				*wanted = recv_len < 4 ? 4 - recv_len : rtsp_interleaved_frame_length(recv_buf, 4) - recv_len;
				// With the 4-byte prefix present the need is exact: length bytes 1 and 44 with 100
				// bytes received ask for 4 + 300 - 100 = 204 more.
				if (recv_len >= 4)
					*wanted = 4 + ((static_cast<uint8_t>(recv_buf[2]) << 8) | static_cast<uint8_t>(recv_buf[3])) -
						  recv_len;
			} else {
				// With a header block of 200 bytes, a body of 50 and 210 bytes received, 40 more
				// are wanted. While the block is still open, reading goes on line by line as set
				// at the top.
				int32_t end = find_block_end(recv_buf, recv_len);
				if (end > 0) {
					/* Header block complete, body still coming. */
					*read_mode = TCPSERVER_READ_COUNTED;
					*wanted = end + content_length(recv_buf, end) - recv_len;
				}
			}
			return TCPSERVER_DATA_KEEP;
		}
		int32_t code = 1;
		if (kind == RTSP_MESSAGE_REQUEST) {
			CAMD_LOG(CLOG_DEBUG, "RTSP: received data, IP:%s, request:%s\n", remote_ip,
				 request_line(recv_buf, m).c_str());
			std::string one(recv_buf, static_cast<size_t>(m));
			code = rtsp_request_handler(connection, remote_ip, one.data(), m, handler, 0, nullptr);
			if (code == 0)
				code = 1;
			// Codes other than 1 end the loop and go to the TCP server as they are, for instance
			// -1 once do_play is over and the session has been freed.
			if (code != 1)
				return code;
		}
		// The handled message is removed and the rest moved to the front, with recv_len of the
		// connection kept in step. The loop then looks at the rest, so requests sent back to back
		// are handled without waiting for another read.
		std::memmove(recv_buf, recv_buf + m, static_cast<size_t>(recv_len - m));
		recv_len -= m;
		recv_buf[recv_len] = '\0';
		connection->recv_len = recv_len;
		if (recv_len == 0)
			return TCPSERVER_DATA_CONSUMED;
	}
}

// Takes an untyped pointer so that it can serve as a connection's session_free. Null is ignored.
// The replay is freed through the function stored with its handle, and without that function it is
// left alone.
void rtsp_connection_info_delete(void *session)
{
	auto *info = static_cast<rtsp_connection_info *>(session);
	if (!info)
		return;
	if (info->replay_handle && info->replay_free)
		info->replay_free(info->replay_handle);
	for (rtsp_track_transport &t : info->tracks) {
		udpclient_free(t.rtp);
		udpclient_free(t.rtcp);
	}
	delete info;
}

rtsp_connection_info::rtsp_connection_info() : stop_bell(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
	unsigned char raw[RTSP_SESSION_ID_DIGITS / 2];
	common_random_bytes(raw, sizeof raw);
	static const char hex[] = "0123456789ABCDEF";
	// Each random byte gives two hex digits, high half first: 0xA7 becomes "A7". That is why raw
	// is half as long as RTSP_SESSION_ID_DIGITS.
	for (size_t i = 0; i < sizeof raw; i++) {
		session_id[2 * i] = hex[raw[i] >> 4];
		session_id[2 * i + 1] = hex[raw[i] & 15];
	}
	// Draws again until the value is not 0, so each track has a non-zero SSRC.
	for (uint32_t &s : ssrc)
		do
			common_random_bytes(&s, sizeof s);
		while (s == 0);
}

rtsp_connection_info::~rtsp_connection_info()
{
	if (stop_bell >= 0)
		close(stop_bell);
}

void rtsp_session_stop(rtsp_connection_info *session)
{
	if (!session)
		return;
	// The flag is set before the bell rings, so that whoever the bell wakes finds it set. In the
	// other order a waiter could wake, see 0 and go back to sleep.
	session->stop_request.store(1);
	if (session->stop_bell >= 0) {
		uint64_t one = 1;
		ssize_t n = write(session->stop_bell, &one, sizeof one);
		(void)n;
	}
}

void rtsp_connection_info_free(connection_data *connection)
{
	if (!connection || !connection->session)
		return;
	// The pointers are cleared before the session is deleted, so the connection's own cleanup
	// cannot free it a second time.
	void *session = connection->session;
	connection->session = nullptr;
	connection->session_free = nullptr;
	rtsp_connection_info_delete(session);
}

/* ================================ server life ================================ */

namespace {

int32_t default_connect(connection_data *, const char *, void **user)
{
	*user = g_rtsp.handler.load();
	return 1;
}

int32_t default_close(connection_data *, const char *, void **) { return 0; }

} // namespace

// Returns 1 once the server listens, 0 on failure; the handler stays the caller's in both cases.
// The stage is left at INITIALISING, and data is refused until rtsp_resume sets it to RUNNING.
int32_t rtsp_server_create(rtsp_handler *handler, tcpserver_connect_callback on_connect,
			   tcpserver_close_callback on_close, rtsp_password_lookup password_lookup,
			   rtsp_auth_failure_hook auth_failure_hook, rtsp_play_callback play_callback,
			   rtsp_rtcp_check_callback rtcp_callback)
{
	if (!handler)
		return 0;
	handler->stage_flag.store(RTSP_STAGE_INITIALISING);
	handler->password_lookup = password_lookup;
	handler->auth_failure_hook = auth_failure_hook;
	handler->play_callback = play_callback;
	handler->rtcp_callback = rtcp_callback;
	// Published before the TCP server starts, because default_connect reads it for the very first
	// connection.
	g_rtsp.handler.store(handler);
	// The caller's callbacks are used as a pair. If one of them is missing, both defaults apply.
	bool both = on_connect && on_close;
	handler->server = tcpserver_init6_owned(handler->port, RTSP_SERVER_WORKERS, 1,
						both ? on_connect : default_connect,
						both ? on_close : default_close, rtsp_notify_received_data,
						{.protocol = TCPSERVER_OWNER_RTSP,
						 .max_per_address = RTSP_MAX_PER_ADDRESS});
	if (!handler->server) {
		CAMD_LOG(CLOG_ERROR, "RTSP: can't start the TCP server on port %d\n", handler->port);
		rtsp_handler *expected = handler;
		// Withdrawn just if it is still this handler, so a server created in the meantime keeps
		// its entry.
		g_rtsp.handler.compare_exchange_strong(expected, nullptr);
		return 0;
	}
	std::lock_guard guard(g_rtsp.lock);
	// One pool serves all servers, so a second create finds it and leaves it as it is.
	if (!g_rtsp.rtcp_pool)
		g_rtsp.rtcp_pool = tpool_create(10, 10, "rtcp");
	return 1;
}

void rtsp_server_destroy(rtsp_handler *handler, int32_t free_it)
{
	if (!handler)
		return;
	handler->stage_flag.store(RTSP_STAGE_STOPPED);
	thread_pool *pool = nullptr;
	{
		std::lock_guard guard(g_rtsp.lock);
		// Taken out under the lock that do_play holds while queueing. A PLAY that comes later
		// finds no pool and marks its check as done. The pool is destroyed after the lock is
		// released, so other users of the lock need not wait for it.
		pool = std::exchange(g_rtsp.rtcp_pool, nullptr);
	}
	if (pool)
		tpool_destroy(pool, 1);
	tcpserver_free(handler->server);
	handler->server = nullptr;
	rtsp_handler *expected = handler;
	g_rtsp.handler.compare_exchange_strong(expected, nullptr);
	if (free_it)
		delete handler;
}

// Changes the stage and nothing more: connections are refused at their next data, while the TCP
// server itself goes on until rtsp_server_destroy.
void rtsp_stop(rtsp_handler *handler)
{
	if (handler)
		handler->stage_flag.store(RTSP_STAGE_STOPPED);
}

void rtsp_pause(rtsp_handler *handler)
{
	if (handler)
		handler->stage_flag.store(RTSP_STAGE_PAUSED);
}

// Also the first start after rtsp_server_create, since it sets RUNNING whatever the stage was
// before.
void rtsp_resume(rtsp_handler *handler)
{
	if (handler)
		handler->stage_flag.store(RTSP_STAGE_RUNNING);
}
