/* Tests of the RTSP server's request handling without a listening server:
 * each case feeds requests into rtsp_request_handler on one end of a socket
 * pair and reads the exact reply from the other. Also the SDP builder, the
 * Transport parser, the message framing and the tunnel's POST halves. */
#include "component/media/protocol_rtsp.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "common_functions/base64.h"
#include "common_functions/md5.h"
#include "component/media/av_stream_center.h"
#include "component/media/protocol_http.h"
#include "component/media/protocol_rtp.h"
#include "component/media/rtsp_sdp.h"
#include "component/media/rtsp_transport.h"
#include "component/media/udp_server.h"
#include "tests/component/tcp_server_test_util.h"
#include "tests/lib/running_test_clock.h"

namespace {

/* ---- fake service ---- */

int32_t lookup(const char *user, int32_t *level, char *password, int32_t size)
{
	if (std::strcmp(user, "admin") != 0)
		return -1;
	*level = 1;
	std::snprintf(password, static_cast<size_t>(size), "%s", "Secret9");
	return 0;
}

std::string g_rejected;
void reject(const char *user, const char *ip) { g_rejected = std::string(user) + "@" + ip; }

rtsp_play_params g_played;
int g_plays = 0;
int32_t play(rtsp_play_task *task)
{
	g_played = task->session->play_params;
	++g_plays;
	return 0;
}

parameter_set_buffer make_ps(std::initializer_list<uint8_t> raw, const char *b64)
{
	parameter_set_buffer p{};
	for (uint8_t v : raw)
		p.raw[p.length++] = v;
	std::snprintf(p.base64, sizeof p.base64, "%s", b64);
	return p;
}

int32_t g_encode = 0;
int32_t g_width = 1920, g_height = 1080;
int32_t width(int32_t, int32_t) { return g_width; }
int32_t height(int32_t, int32_t) { return g_height; }
int32_t rate(int32_t) { return 8000; }
int32_t g711(int32_t) { return 0; }
int32_t aac(int32_t) { return 1; }
int32_t encode(int32_t, int32_t) { return g_encode; }
int32_t sets(int32_t, int32_t, parameter_set_buffer *sps, parameter_set_buffer *pps, parameter_set_buffer *vps)
{
	/* Like the stream centre's lookup, each out may be none. */
	if (sps)
		*sps = make_ps({0x67, 0x4D, 0x40, 0x1F}, "Z01AHw==");
	if (pps)
		*pps = make_ps({0x68, 0xEE}, "aO4=");
	/* VPS: header, 4 bytes, PTL: space 0 tier 0 profile 1, compat, constraints, level 120. */
	if (vps)
		*vps = make_ps({0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0xB0, 0x00, 0x00, 0x03,
			0x00, 0x00, 0x03, 0x00, 0x78},
		       "QAEM");
	return 0;
}

int g_aac_calls = 0;
int32_t aac_never(int32_t, uint32_t *) { return ++g_aac_calls, -1; }
int32_t pb_encode(rtsp_connection_info *, const char *) { return 2; }
int32_t pb_sets(rtsp_connection_info *, const char *, parameter_set_buffer *sps, parameter_set_buffer *pps,
		parameter_set_buffer *vps, int32_t)
{
	return sets(0, 0, sps, pps, vps);
}

stream_info_ops g_live = {width, height, rate, g711, encode, sets};
stream_info_ops g_live_aac = {width, height, rate, aac, encode, sets};
playback_ops g_playback = {nullptr, nullptr, rate, g711, aac_never, pb_encode, pb_sets, nullptr};

/* ---- a connection on a socket pair ---- */

class RtspRequests : public ::testing::Test {
protected:
	void SetUp() override
	{
		rtsp_test_reset_streams();
		rtsp_test_set_nonce_clock_offset(0);
		int fds[2];
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
		peer = fds[1];
		server.owner_protocol = TCPSERVER_OWNER_RTSP;
		connection.socket = fds[0];
		connection.server = &server;
		std::snprintf(connection.remote_ip, sizeof connection.remote_ip, "%s", "192.0.2.1");
		handler.stage_flag.store(RTSP_STAGE_RUNNING);
		handler.password_lookup = lookup;
		handler.auth_failure_hook = reject;
		handler.play_callback = play;
		handler.stream_info = &g_live;
		g_rejected.clear();
		g_plays = 0;
		g_encode = 0;
	}
	void TearDown() override
	{
		rtsp_connection_info_free(&connection);
		close(connection.socket);
		connection.socket = 0;
		close(peer);
	}

	/* Sends one request, returns the handler's result; the reply goes to `reply`. */
	int32_t request(const std::string &text, int32_t response_only = 0)
	{
		std::string copy = text;
		int32_t r = rtsp_request_handler(&connection, "192.0.2.1", copy.data(), static_cast<int32_t>(copy.size()),
						 &handler, response_only, nullptr);
		reply.clear();
		char buf[4096];
		for (;;) {
			ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
			if (n <= 0)
				break;
			reply.append(buf, static_cast<size_t>(n));
		}
		return r;
	}

	std::string digest(const char *method, const char *uri, const char *nonce, const char *password = "Secret9")
	{
		char ha1[33], ha2[33], response[33];
		md5_string_to_hex((std::string("admin:RTSP:") + password).c_str(), ha1);
		md5_string_to_hex((std::string(method) + ":" + uri).c_str(), ha2);
		md5_string_to_hex((std::string(ha1) + ":" + nonce + ":" + ha2).c_str(), response);
		return std::string("Authorization: Digest username=\"admin\", realm=\"RTSP\", nonce=\"") + nonce +
		       "\", uri=\"" + uri + "\", response=\"" + response + "\"\r\n";
	}

	std::string nonce_of(const std::string &text)
	{
		size_t at = text.find("nonce=\"");
		return at == std::string::npos ? "" : text.substr(at + 7, text.find('"', at + 7) - at - 7);
	}

	rtsp_connection_info *session() { return static_cast<rtsp_connection_info *>(connection.session); }

	tcpserver server;
	connection_data connection;
	rtsp_handler handler;
	int peer = -1;
	std::string reply;
};

const char *k_url = "rtsp://192.0.2.10/stream0";

std::string hex8(uint32_t v)
{
	char text[9];
	std::snprintf(text, sizeof text, "%08x", v);
	return text;
}

TEST_F(RtspRequests, DigestUsesIssuedNoncesOnly)
{
	EXPECT_EQ(request("OPTIONS rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"), 1);
	ASSERT_NE(reply.find("RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm=\"RTSP\", nonce=\""),
		  std::string::npos);
	EXPECT_NE(reply.find("stale=FALSE"), std::string::npos);
	std::string nonce = nonce_of(reply);
	ASSERT_EQ(nonce.size(), 48u);

	/* A right answer on a nonce the client made up is refused. */
	const char *chosen = "0123456789abcdef0123456789abcdef0123456789abcdef";
	EXPECT_EQ(request(std::string("OPTIONS rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 2\r\n") +
			  digest("OPTIONS", k_url, chosen) + "\r\n"),
		  1);
	EXPECT_NE(reply.find("401"), std::string::npos);
	EXPECT_NE(nonce_of(reply), chosen);
	EXPECT_EQ(g_rejected, "admin@192.0.2.1");

	EXPECT_EQ(request(std::string("OPTIONS rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 3\r\n") +
			  digest("OPTIONS", k_url, nonce.c_str()) + "\r\n"),
		  1);
	EXPECT_EQ(reply, "RTSP/1.0 200 OK\r\nCSeq: 3\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, SET_PARAMETER\r\n\r\n");
	EXPECT_STREQ(connection.account, "admin");

	/* Upper-case hexadecimal passes; a wrong password does not. */
	std::string upper = digest("OPTIONS", k_url, nonce.c_str());
	size_t r = upper.find("response=\"") + 10;
	for (size_t i = r; i < r + 32; ++i)
		upper[i] = static_cast<char>(std::toupper(upper[i]));
	EXPECT_EQ(request("OPTIONS rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 4\r\n" + upper + "\r\n"), 1);
	EXPECT_NE(reply.find("200 OK"), std::string::npos);
	EXPECT_EQ(request(std::string("OPTIONS rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 5\r\n") +
			  digest("OPTIONS", k_url, nonce.c_str(), "wrong") + "\r\n"),
		  1);
	EXPECT_NE(reply.find("401"), std::string::npos);

	/* A nonce past its lifetime asks for a new one with stale=TRUE. */
	rtsp_test_set_nonce_clock_offset(RTSP_NONCE_LIFETIME + 1);
	EXPECT_EQ(request(std::string("OPTIONS rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 6\r\n") +
			  digest("OPTIONS", k_url, nonce.c_str()) + "\r\n"),
		  1);
	EXPECT_NE(reply.find("401"), std::string::npos);
	EXPECT_NE(reply.find("stale=TRUE"), std::string::npos);
}

TEST_F(RtspRequests, BasicAndBypass)
{
	/* admin:Secret9 and admin:nope */
	EXPECT_EQ(request("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Basic YWRtaW46U2VjcmV0OQ==\r\n\r\n"), 1);
	EXPECT_NE(reply.find("200 OK"), std::string::npos);
	EXPECT_EQ(request("OPTIONS * RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic YWRtaW46bm9wZQ==\r\n\r\n"), 1);
	EXPECT_NE(reply.find("401 Unauthorized"), std::string::npos);
	EXPECT_EQ(g_rejected, "admin@192.0.2.1");
	handler.bypass_login = 1;
	EXPECT_EQ(request("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n"), 1);
	EXPECT_NE(reply.find("200 OK"), std::string::npos);
	handler.enable = 0;
	EXPECT_EQ(request("OPTIONS * RTSP/1.0\r\nCSeq: 4\r\n\r\n"), 1);
	EXPECT_EQ(reply, "");
}

TEST_F(RtspRequests, DescribeSelectsStreamAndAnswersWholeSdp)
{
	handler.bypass_login = 1;
	EXPECT_EQ(request("TEARDOWN rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"), -1);
	EXPECT_EQ(reply, "");
	EXPECT_EQ(request("SETUP rtsp://192.0.2.10/stream0/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast\r\n\r\n"), 1);
	EXPECT_EQ(reply, "");

	EXPECT_EQ(request("DESCRIBE rtsp://192.0.2.10:554/stream1?trans=multicast RTSP/1.0\r\nCSeq: 2\r\n\r\n"), 1);
	ASSERT_NE(session(), nullptr);
	EXPECT_EQ(session()->stream, 1);
	EXPECT_STREQ(session()->host, "192.0.2.10");
	size_t body = reply.find("\r\n\r\n");
	ASSERT_NE(body, std::string::npos);
	size_t length = std::stoul(reply.substr(reply.find("Content-Length: ") + 16));
	EXPECT_EQ(length, reply.size() - body - 4);
	EXPECT_NE(reply.find("Content-Base: rtsp://192.0.2.10:554/stream1\r\n"), std::string::npos);
	EXPECT_NE(reply.find("profile-level-id=4D401F; sprop-parameter-sets=Z01AHw==,aO4="), std::string::npos);
	size_t v = reply.find("a=control:track1"), a = reply.find("a=rtpmap:0 PCMU/8000"), m = reply.find("a=control:track3");
	EXPECT_TRUE(v < a && a < m && m != std::string::npos);
	EXPECT_EQ(reply.find("x-onvif-track"), std::string::npos);

	/* A second DESCRIBE on the connection closes it. */
	EXPECT_EQ(request("DESCRIBE rtsp://192.0.2.10/stream1 RTSP/1.0\r\nCSeq: 3\r\n\r\n"), -1);
}

TEST_F(RtspRequests, DescribeRefusals)
{
	handler.bypass_login = 1;
	rtsp_set_stream_name("stream0", "live");
	/* status: the reply's status line, or nullptr for none. */
	struct row {
		const char *url;
		int32_t result;
		const char *status;
	} rows[] = {
		{"rtsp://192.0.2.10/stream0", -1, nullptr},
		{"rtsp://192.0.2.10/nothing", -1, nullptr},
		{"rtsp://192.0.2.10/live", 1, "RTSP/1.0 200 OK\r\n"},
		{"rtsp://192.0.2.10/playback/20240101101010", 1, "RTSP/1.0 200 OK\r\n"},
		{"rtsp://192.0.2.10/playback/20240101_101010", 1, "RTSP/1.0 200 OK\r\n"},
		{"rtsp://192.0.2.10/playback/20240229101010", 1, "RTSP/1.0 200 OK\r\n"},
		/* Playback times that are no moment: an invalid range, no description. */
		{"rtsp://192.0.2.10/playback/2024", -1, "RTSP/1.0 457 Invalid Range\r\n"},
		{"rtsp://192.0.2.10/playback/../../etc/passwd", -1, "RTSP/1.0 457 Invalid Range\r\n"},
		{"rtsp://192.0.2.10/playback/20240101x01010", -1, "RTSP/1.0 457 Invalid Range\r\n"},
		{"rtsp://192.0.2.10/playback/99999999999999", -1, "RTSP/1.0 457 Invalid Range\r\n"},
		{"rtsp://192.0.2.10/playback/20230229101010", -1, "RTSP/1.0 457 Invalid Range\r\n"},
		{"rtsp://192.0.2.10/playback/20240431101010", -1, "RTSP/1.0 457 Invalid Range\r\n"},
		{"rtsp://192.0.2.10/playback/20240101_246000", -1, "RTSP/1.0 457 Invalid Range\r\n"},
		{"rtsp://192.0.2.10/playback/19691231235959", -1, "RTSP/1.0 457 Invalid Range\r\n"},
	};
	for (const row &r : rows) {
		rtsp_connection_info_free(&connection);
		EXPECT_EQ(request(std::string("DESCRIBE ") + r.url + " RTSP/1.0\r\nCSeq: 9\r\n\r\n"), r.result) << r.url;
		if (!r.status) {
			EXPECT_EQ(reply, "") << r.url;
			continue;
		}
		EXPECT_EQ(reply.rfind(std::string(r.status) + "CSeq: 9\r\n", 0), 0u) << r.url << ": " << reply;
		EXPECT_EQ(reply.find("v=0") != std::string::npos, r.result == 1) << r.url;
	}
}

TEST_F(RtspRequests, SetupTransports)
{
	handler.bypass_login = 1;
	ASSERT_EQ(request("DESCRIBE rtsp://192.0.2.10/stream2 RTSP/1.0\r\nCSeq: 1\r\n\r\n"), 1);
	EXPECT_EQ(request("SETUP rtsp://192.0.2.10/stream2/track2 RTSP/1.0\r\nCSeq: 2\r\nTransport: "
			  "RTP/AVP/TCP;unicast;interleaved=6-7\r\n\r\n"),
		  1);
	EXPECT_NE(reply.find("Transport: RTP/AVP/TCP;unicast;interleaved=6-7;ssrc=" + hex8(session()->ssrc[1]) +
			     ";mode=\"PLAY\""),
		  std::string::npos);
	EXPECT_NE(reply.find(std::string("Session: ") + session()->session_id + "; timeout=600"), std::string::npos);
	EXPECT_EQ(request("SETUP rtsp://192.0.2.10/stream2/track3 RTSP/1.0\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP\r\n\r\n"), 1);
	EXPECT_NE(reply.find("interleaved=4-5;ssrc=" + hex8(session()->ssrc[2])), std::string::npos);
	EXPECT_EQ(session()->transport, RTSP_TRANSPORT_TCP);
	EXPECT_EQ(session()->send, rtp_send_tcp);

	/* No known transport, no track: no reply, connection stays. */
	EXPECT_EQ(request("SETUP rtsp://192.0.2.10/stream2/track1 RTSP/1.0\r\nCSeq: 4\r\nTransport: RAW/RAW/UDP\r\n\r\n"), 1);
	EXPECT_EQ(reply, "");
	EXPECT_EQ(request("SETUP rtsp://192.0.2.10/stream2 RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP/TCP\r\n\r\n"), 1);
	EXPECT_EQ(reply, "");
	EXPECT_EQ(request("SETUP rtsp://192.0.2.10/stream2/track1 RTSP/1.0\r\nCSeq: 6\r\n\r\n"), -1);

	/* Multicast only to a group, with a bounded TTL. */
	for (const char *t : {"RTP/AVP;multicast;destination=192.0.2.1;port=5000-5001",
			      "RTP/AVP;multicast;destination=239.1.2.3;port=5000-5001;ttl=200"}) {
		EXPECT_EQ(request(std::string("SETUP rtsp://192.0.2.10/stream2/track1 RTSP/1.0\r\nCSeq: 7\r\nTransport: ") + t +
				  "\r\n\r\n"),
			  1);
		EXPECT_NE(reply.find("461"), std::string::npos) << t;
	}
	EXPECT_EQ(session()->tracks[0].rtp, nullptr);

	/* UDP: each port gets a socket bound to that number; a second SETUP
	 * replaces them. */
	int base = 40000 + static_cast<int>(getpid() % 10000) * 2;
	for (int round = 0; round < 2; ++round) {
		int p = base + round * 2;
		std::string t = "RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" + std::to_string(p + 1);
		EXPECT_EQ(request("SETUP rtsp://192.0.2.10/stream2/track1 RTSP/1.0\r\nCSeq: 8\r\nTransport: " + t + "\r\n\r\n"), 1);
		EXPECT_NE(reply.find("client_port=" + std::to_string(p) + "-" + std::to_string(p + 1) +
				     ";server_port=" + std::to_string(p) + "-" + std::to_string(p + 1) +
				     ";ssrc=" + hex8(session()->ssrc[0])),
			  std::string::npos);
		/* The silence a UDP session survives, so that players keep it alive. */
		EXPECT_NE(reply.find(std::string("Session: ") + session()->session_id + ";timeout=" +
				     std::to_string(RTSP_UDP_SESSION_TIMEOUT) + "\r\n"),
			  std::string::npos);
		ASSERT_NE(session()->tracks[0].rtp, nullptr);
		EXPECT_EQ(session()->tracks[0].rtp->port, p);
	}
	EXPECT_EQ(session()->send, rtp_send_udp);
	/* A port already taken by another socket: 500, not 200. */
	udpclient *taken = udpclient_create(base + 10);
	ASSERT_NE(taken, nullptr);
	int one = 0;
	setsockopt(taken->socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	std::string t = "RTP/AVP;unicast;client_port=" + std::to_string(base + 10) + "-" + std::to_string(base + 11);
	request("SETUP rtsp://192.0.2.10/stream2/track2 RTSP/1.0\r\nCSeq: 9\r\nTransport: " + t + "\r\n\r\n");
	udpclient_free(taken);
	if (reply.find("500") == std::string::npos)
		GTEST_SKIP() << "the system let two sockets share the port";
	EXPECT_EQ(session()->setup[1], 0);
}

TEST_F(RtspRequests, PlayPauseAndParameters)
{
	handler.bypass_login = 1;
	EXPECT_EQ(request("PAUSE rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"), 4);
	EXPECT_EQ(reply, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
	EXPECT_EQ(request("GET_PARAMETER rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 2\r\n\r\n"), 0);
	EXPECT_EQ(request("PLAY rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 3\r\n\r\n"), -1);
	EXPECT_EQ(g_plays, 0);
	ASSERT_EQ(request("DESCRIBE rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 4\r\n\r\n"), 1);
	EXPECT_EQ(request("PLAY rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 300\r\nRequire: onvif-replay\r\n"
			  "Range: clock=20240101T101010.250Z-20240101T111010Z\r\nImmediate: yes\r\n\r\n"),
		  -1);
	EXPECT_EQ(g_plays, 1);
	EXPECT_EQ(g_played.cseq, 300);
	EXPECT_EQ(g_played.onvif_replay, 1);
	EXPECT_STREQ(g_played.range_start, "20240101T101010Z");
	EXPECT_STREQ(g_played.range_end, "20240101T111010Z");
	EXPECT_STREQ(g_played.immediate, "yes");
	EXPECT_NE(reply.find("RTP-Info: url=track1;seq=0;rtptime=0"), std::string::npos);
	EXPECT_EQ(session(), nullptr) << "PLAY frees the session when the sender returns";
}

/* Every session draws its own identifier and SSRCs; a request naming any
 * session but its connection's own is answered 454 and changes nothing. */
TEST_F(RtspRequests, SessionsAreRandomAndOnlyTheirOwnConnectionNamesThem)
{
	handler.bypass_login = 1;
	std::vector<std::string> ids;
	std::vector<uint32_t> ssrcs;
	for (int i = 0; i < 8; i++) {
		rtsp_connection_info_free(&connection);
		ASSERT_EQ(request("DESCRIBE rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 1\r\n\r\n"), 1);
		ASSERT_EQ(std::strlen(session()->session_id), static_cast<size_t>(RTSP_SESSION_ID_DIGITS));
		EXPECT_EQ(std::string(session()->session_id).find_first_not_of("0123456789ABCDEF"), std::string::npos);
		ids.push_back(session()->session_id);
		for (uint32_t s : session()->ssrc) {
			EXPECT_NE(s, 0u);
			ssrcs.push_back(s);
		}
	}
	std::sort(ids.begin(), ids.end());
	EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "a session identifier came twice";
	std::sort(ssrcs.begin(), ssrcs.end());
	EXPECT_EQ(std::unique(ssrcs.begin(), ssrcs.end()), ssrcs.end()) << "an SSRC came twice";

	const std::string own = session()->session_id;
	const std::string setup = "SETUP rtsp://192.0.2.10/stream0/track1 RTSP/1.0\r\nCSeq: 5\r\nTransport: RTP/AVP/TCP\r\n";
	struct row {
		const char *name;
		std::string request;
		const char *status;
	} rows[] = {
		{"SETUP naming another session", setup + "Session: 051695EA0384B7D3C3AE399712FF65\r\n\r\n",
		 "RTSP/1.0 454 Session Not Found\r\nCSeq: 5\r\n"},
		{"SETUP naming a prefix of its own", setup + "Session: " + own.substr(0, 10) + "\r\n\r\n",
		 "RTSP/1.0 454 Session Not Found\r\nCSeq: 5\r\n"},
		{"PAUSE naming another", "PAUSE rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 5\r\nSession: x\r\n\r\n",
		 "RTSP/1.0 454 Session Not Found\r\nCSeq: 5\r\n"},
		{"PLAY naming another", "PLAY rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 5\r\nSession: " + ids[0] +
		 (ids[0] == own ? "0" : "") + "\r\n\r\n", "RTSP/1.0 454 Session Not Found\r\nCSeq: 5\r\n"},
		{"SETUP naming its own", setup + "Session: " + own + ";timeout=60\r\n\r\n", "RTSP/1.0 200 OK\r\nCSeq: 5\r\n"},
		{"SETUP naming none", setup + "\r\n", "RTSP/1.0 200 OK\r\nCSeq: 5\r\n"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(request(r.request), 1);
		EXPECT_EQ(reply.rfind(r.status, 0), 0u) << reply;
		ASSERT_NE(session(), nullptr);
		EXPECT_EQ(session()->session_id, own);
	}
	EXPECT_EQ(g_plays, 0);
	/* Without a session of its own, any named session is unknown. */
	rtsp_connection_info_free(&connection);
	EXPECT_EQ(request(setup + "Session: " + own + "\r\n\r\n"), 1);
	EXPECT_EQ(reply.rfind("RTSP/1.0 454 Session Not Found\r\n", 0), 0u) << reply;
}

/* One client address plays at most RTSP_PLAYS_PER_ADDRESS sessions at
 * once; past that PLAY is answered 453 and nothing plays, while another
 * address still gets its turn. The play callback does not return while a
 * session plays, so each admitted viewer's callback plays the next rows:
 * every session of the table is playing when a later row asks. */
struct share_row {
	const char *address;
	const char *status; /* the PLAY reply's status line */
};
struct share_viewer {
	const char *address = nullptr;
	int fds[2] = {-1, -1};
	connection_data connection;
	std::string reply;
};
std::vector<std::unique_ptr<share_viewer>> *g_viewers = nullptr;
size_t g_next_viewer = 0;
rtsp_handler *g_share_handler = nullptr;

std::string share_ask(share_viewer &v, std::string text)
{
	rtsp_request_handler(&v.connection, v.address, text.data(), static_cast<int32_t>(text.size()), g_share_handler,
			     0, nullptr);
	std::string got;
	char buf[4096];
	for (ssize_t n; (n = recv(v.fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;)
		got.append(buf, static_cast<size_t>(n));
	return got;
}

int32_t play_next_viewers(rtsp_play_task *)
{
	++g_plays;
	while (g_viewers && g_next_viewer < g_viewers->size()) {
		share_viewer &v = *(*g_viewers)[g_next_viewer++];
		share_ask(v, "DESCRIBE rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 1\r\n\r\n");
		v.reply = share_ask(v, "PLAY rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 2\r\n\r\n");
	}
	return 0;
}

TEST_F(RtspRequests, OneAddressPlaysAtMostHalfTheStreamSlots)
{
	handler.bypass_login = 1;
	handler.play_callback = play_next_viewers;
	static_assert(RTSP_PLAYS_PER_ADDRESS == 5);
	const char *ok = "RTSP/1.0 200 OK\r\n", *refused = "RTSP/1.0 453 Not Enough Bandwidth\r\n";
	const share_row rows[] = {
		{"192.0.2.1", ok},      {"192.0.2.1", ok},      {"192.0.2.1", ok}, {"192.0.2.1", ok},
		{"192.0.2.1", ok},      {"192.0.2.1", refused}, /* the sixth of one address */
		{"192.0.2.2", ok},      {"192.0.2.1", refused}, /* still refused while the others play */
		{"192.0.2.2", ok},      {"192.0.2.2", ok},      {"192.0.2.2", ok}, {"192.0.2.2", ok},
		{"192.0.2.2", refused}, {"192.0.2.3", ok},
	};
	std::vector<std::unique_ptr<share_viewer>> viewers;
	for (const share_row &row : rows) {
		auto &v = *viewers.emplace_back(std::make_unique<share_viewer>());
		v.address = row.address;
		ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, v.fds), 0);
		v.connection.socket = v.fds[0];
		v.connection.server = &server;
		std::snprintf(v.connection.remote_ip, sizeof v.connection.remote_ip, "%s", v.address);
	}
	g_viewers = &viewers;
	g_next_viewer = 0;
	g_share_handler = &handler;
	play_next_viewers(nullptr);
	for (size_t i = 0; i < viewers.size(); i++) {
		SCOPED_TRACE("viewer " + std::to_string(i) + " from " + rows[i].address);
		EXPECT_EQ(viewers[i]->reply.rfind(rows[i].status, 0), 0u) << viewers[i]->reply;
	}
	/* A refused viewer keeps its session and may ask again once its
	 * address's sessions have ended. */
	ASSERT_NE(viewers[5]->connection.session, nullptr);
	g_viewers = nullptr;
	EXPECT_EQ(share_ask(*viewers[5], "PLAY rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 3\r\n\r\n").rfind(ok, 0), 0u);
	EXPECT_EQ(g_plays, 1 + 11 + 1);
	for (auto &owned : viewers) {
		share_viewer &v = *owned;
		rtsp_connection_info_free(&v.connection);
		close(v.fds[0]);
		close(v.fds[1]);
		v.connection.socket = 0;
	}
}

/* The RTCP check of a UDP session runs on the server's "rtcp" pool; once it
 * says it is over, the session's worker frees the task and the session, so
 * the pool's wrapper must not touch them afterwards (AddressSanitizer sees
 * it when it does). */
std::atomic<int> g_checks{0};
void quick_check(rtsp_play_task *task)
{
	task->session->rtcp_done.store(1);
	/* The pool thread goes on while the worker frees. */
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	g_checks.fetch_add(1);
}

TEST_F(RtspRequests, RtcpCheckIsOverBeforeTheSessionGoes)
{
	rtsp_handler live;
	live.port = test_net::free_port();
	live.bypass_login = 1;
	live.stream_info = &g_live;
	live.rtcp_check = 1;
	ASSERT_EQ(rtsp_server_create(&live, nullptr, nullptr, nullptr, nullptr, play, quick_check), 1);
	rtsp_resume(&live);
	int client_port = test_net::free_port(SOCK_DGRAM);
	std::string text = "DESCRIBE rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 1\r\n\r\n";
	auto ask = [&](std::string t) {
		return rtsp_request_handler(&connection, "192.0.2.1", t.data(), static_cast<int32_t>(t.size()), &live, 0,
					    nullptr);
	};
	ASSERT_EQ(ask(text), 1);
	ASSERT_EQ(ask("SETUP rtsp://192.0.2.10/stream0/track1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP;unicast;client_port=" +
		      std::to_string(client_port) + "-" + std::to_string(client_port + 1) + "\r\n\r\n"),
		  1);
	int before = g_checks.load();
	EXPECT_EQ(ask("PLAY rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 3\r\n\r\n"), -1);
	EXPECT_EQ(session(), nullptr);
	while (g_checks.load() == before)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	rtsp_server_destroy(&live, 0);
}

TEST(RtspSdp, Sections)
{
	rtsp_connection_info s;
	s.sensor = 0;
	s.stream = 0;
	char body[1024];
	g_encode = 2;
	ASSERT_GT(rtsp_sdp_build(&s, &g_live, nullptr, "192.0.2.1", 1, body, sizeof body), 0);
	EXPECT_NE(std::strstr(body, "profile-space=0;profile-id=1;tier-flag=0;level-id=120;interop-constraints=B00000000000"),
		  nullptr);
	g_encode = 1;
	g_width = 2592;
	g_height = 1944;
	ASSERT_GT(rtsp_sdp_build(&s, &g_live, nullptr, "192.0.2.1", 1, body, sizeof body), 0);
	EXPECT_NE(std::strstr(body, "a=x-bufferdelay:0.55000\r\na=x-dimensions:2592,1944\r\n"), nullptr);
	g_width = 1920;
	g_height = 1080;
	ASSERT_GT(rtsp_sdp_build(&s, &g_live, nullptr, "192.0.2.1", 1, body, sizeof body), 0);
	EXPECT_EQ(std::strstr(body, "x-dimensions"), nullptr);

	/* AAC whose configuration never comes: config=0 after ten tries. */
	g_aac_calls = 0;
	g_encode = 0;
	ASSERT_GT(rtsp_sdp_build(&s, &g_live_aac, &g_playback, "192.0.2.1", 1, body, sizeof body), 0);
	EXPECT_NE(std::strstr(body, "mode=AAC-hbr; config=0;"), nullptr);
	EXPECT_EQ(g_aac_calls, 10);

	/* A replay of an H.265 recording. */
	std::snprintf(s.replay_url, sizeof s.replay_url, "%s", "rtsp://x/playback/20240101101010");
	ASSERT_GT(rtsp_sdp_build(&s, &g_live, &g_playback, "192.0.2.1", 1, body, sizeof body), 0);
	EXPECT_NE(std::strstr(body, "a=control:track1\r\na=x-onvif-track:track1\r\n"), nullptr);
	EXPECT_EQ(std::strstr(body, "track3"), nullptr);

	/* Too small for the description: refused, never cut. */
	EXPECT_EQ(rtsp_sdp_build(&s, &g_live, &g_playback, "192.0.2.1", 1, body, 200), -1);
}

TEST(RtspParsing, TransportAndFraming)
{
	rtsp_transport_params t;
	rtsp_parse_transport("RTP/AVP/TCP;unicast;interleaved=123456789-1", &t);
	EXPECT_EQ(t.kind, RTSP_TRANSPORT_TCP);
	EXPECT_EQ(t.interleaved, 12345678);
	rtsp_parse_transport("RTP/AVP;unicast;client_port=70000-70001", &t);
	EXPECT_EQ(t.kind, RTSP_TRANSPORT_UDP);
	EXPECT_EQ(t.port_rtp, -1);
	rtsp_parse_transport("RTP/AVP;multicast;destination=239.0.0.7;port=1300-1301;ttl=3", &t);
	EXPECT_EQ(t.kind, RTSP_TRANSPORT_MULTICAST);
	EXPECT_STREQ(t.destination, "239.0.0.7");
	EXPECT_EQ(t.ttl, 3);
	EXPECT_EQ(rtsp_is_multicast_address("224.0.0.1"), 1);
	EXPECT_EQ(rtsp_is_multicast_address("240.0.0.1"), 0);
	EXPECT_EQ(rtsp_is_multicast_address("10.0.0.1"), 0);

	int32_t kind = 0;
	const char frame[] = "$\x01\x00\x03" "abcOPTIONS";
	EXPECT_EQ(rtsp_message_length(frame, 7, &kind), 7);
	EXPECT_EQ(kind, RTSP_MESSAGE_FRAME);
	EXPECT_EQ(rtsp_message_length(frame, 5, &kind), 0);
	std::string body = "SET_PARAMETER * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 5\r\n\r\nhello";
	EXPECT_EQ(rtsp_message_length(body.data(), static_cast<int32_t>(body.size()), &kind), static_cast<int32_t>(body.size()));
	EXPECT_EQ(kind, RTSP_MESSAGE_REQUEST);
	EXPECT_EQ(rtsp_message_length(body.data(), static_cast<int32_t>(body.size()) - 1, &kind), 0);

	/* Base64 split across reads decodes whole. */
	char raw[64] = "T1BUSU9OUyAq";
	int32_t raw_length = 5;
	char out[64];
	int32_t n = rtsp_tunnel_decode(raw, &raw_length, out, sizeof out);
	EXPECT_EQ(n, 3);
	EXPECT_EQ(raw_length, 1);
	std::memcpy(raw + raw_length, "U9OUyAq", 7);
	raw_length += 7;
	n += rtsp_tunnel_decode(raw, &raw_length, out + n, sizeof out - 3);
	EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "OPTIONS *");
}

} // namespace

namespace {

/* The wire packets of a packed element, one per entry of its table. */
std::vector<std::vector<uint8_t>> element_packets(const std::vector<uint8_t> &element)
{
	std::vector<std::vector<uint8_t>> out;
	const auto *table = reinterpret_cast<const rtp_packed_element *>(element.data());
	size_t at = RTP_ELEMENT_HEADER_SIZE;
	for (int32_t i = 0; i < table->count; ++i) {
		auto length = static_cast<size_t>(table->length[i]);
		out.emplace_back(element.begin() + static_cast<long>(at), element.begin() + static_cast<long>(at + length));
		at += length;
	}
	return out;
}

std::vector<uint8_t> annexb_nal(uint8_t type, size_t size)
{
	std::vector<uint8_t> n = {0, 0, 0, 1, type};
	for (size_t i = 1; i < size; ++i)
		n.push_back(static_cast<uint8_t>(i * 7 + 1));
	return n;
}

} // namespace

/* A UDP viewer of an element packed once for all sessions receives, datagram
 * for datagram, what packing the frame for that viewer alone would send: a
 * key frame of many full packets and a short last one behind small ones
 * (parameter sets), a frame of one packet, and one of exactly full packets. */
TEST(RtspSharedSend, UdpViewerReceivesItsOwnDatagrams)
{
	rtp_test_reset();
	rtp_init(1458, 1, nullptr);
	int receiver = socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_GE(receiver, 0);
	sockaddr_in at{};
	at.sin_family = AF_INET;
	at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
	socklen_t at_len = sizeof at;
	ASSERT_EQ(getsockname(receiver, reinterpret_cast<sockaddr *>(&at), &at_len), 0);
	int room = 8 << 20;
	setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
	timeval wait{30, 0};
	setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

	auto *session = new rtsp_connection_info();
	std::snprintf(session->client_ip, sizeof session->client_ip, "%s", "127.0.0.1");
	session->transport = RTSP_TRANSPORT_UDP;
	session->send = rtp_send_udp;
	session->setup[0] = 1;
	auto *sender = new udpclient();
	sender->socket = socket(AF_INET, SOCK_DGRAM, 0);
	session->tracks[0].rtp = sender;
	session->tracks[0].rtp_port = ntohs(at.sin_port);
	rtsp_play_task task{};
	task.session = session;

	parameter_set_buffer sps{}, pps{};
	const uint8_t sps_bytes[] = {0x67, 0x42, 0x00, 0x1F}, pps_bytes[] = {0x68, 0xCE, 0x3C, 0x80};
	std::memcpy(sps.raw, sps_bytes, sizeof sps_bytes);
	sps.length = sizeof sps_bytes;
	std::memcpy(pps.raw, pps_bytes, sizeof pps_bytes);
	pps.length = sizeof pps_bytes;
	avcenter_parameter_sets sets{};
	sets.valid = 1;
	sets.sps = sps;
	sets.pps = pps;
	struct frame {
		int32_t sub;
		std::vector<uint8_t> data;
	};
	std::vector<frame> frames = {{AV_SUB_KEY, annexb_nal(0x65, 93000)}, {AV_SUB_NON_KEY, annexb_nal(0x41, 600)},
				     {AV_SUB_NON_KEY, annexb_nal(0x41, 14000)}};
	/* A frame of whole packets only: as long as two fragments' payload. */
	{
		std::vector<uint8_t> probe = annexb_nal(0x41, 4000);
		int32_t size = rtp_avcenter_size(AV_MEDIA_H264, AV_SUB_NON_KEY, AV_PACK_RTP_UDP, probe.data(),
						 static_cast<int32_t>(probe.size()), &sets, nullptr);
		std::vector<uint8_t> e(static_cast<size_t>(size));
		int32_t used = rtp_avcenter_pack(AV_MEDIA_H264, AV_SUB_NON_KEY, AV_PACK_RTP_UDP, probe.data(),
						 static_cast<int32_t>(probe.size()), &sets, 0, 0, e.data(), size, nullptr, nullptr);
		e.resize(static_cast<size_t>(used));
		auto packets = element_packets(e);
		ASSERT_GE(packets.size(), 2u);
		size_t payload = packets[0].size() - 12 - 2; /* RTP header, fragment unit header */
		frames.push_back({AV_SUB_NON_KEY, annexb_nal(0x41, 1 + 2 * payload)});
	}

	rtp_session *own = rtp_session_create(), *stamped = rtp_session_create();
	/* The same viewer: the same SSRC (each session draws its own). */
	EXPECT_NE(own->video.ssrc, stamped->video.ssrc);
	stamped->video.ssrc = own->video.ssrc;
	for (size_t k = 0; k < frames.size(); ++k) {
		SCOPED_TRACE(k);
		const frame &f = frames[k];
		uint64_t time = 9000000 + k * 33333;
		auto length = static_cast<int32_t>(f.data.size());
		int32_t size = rtp_avcenter_size(AV_MEDIA_H264, f.sub, AV_PACK_RTP_UDP, f.data.data(), length, &sets, nullptr);
		std::vector<uint8_t> shared(static_cast<size_t>(size)), alone(static_cast<size_t>(size));
		int32_t used = rtp_avcenter_pack(AV_MEDIA_H264, f.sub, AV_PACK_RTP_UDP, f.data.data(), length, &sets, time, 0,
						 shared.data(), size, nullptr, nullptr);
		shared.resize(static_cast<size_t>(used));
		int32_t alone_used = rtp_avcenter_pack(AV_MEDIA_H264, f.sub, AV_PACK_RTP_UDP, f.data.data(), length, &sets,
						       time, 0, alone.data(), size, own, nullptr);
		alone.resize(static_cast<size_t>(alone_used));
		std::vector<rtp_packet_header> headers(RTP_ELEMENT_MAX_PACKETS);
		int32_t n = rtp_session_stamp(stamped, AV_MEDIA_H264, AV_PACK_RTP_UDP, shared.data(), used, time,
					      headers.data(), static_cast<int32_t>(headers.size()));
		auto want = element_packets(alone);
		ASSERT_EQ(n, static_cast<int32_t>(want.size()));
		EXPECT_EQ(rtsp_send_shared(&task, shared.data(), used, AV_MEDIA_H264, headers.data(), n),
			  used - RTP_ELEMENT_HEADER_SIZE);
		std::vector<std::vector<uint8_t>> got;
		std::vector<uint8_t> buffer(65536);
		while (got.size() < want.size()) {
			ssize_t r = recv(receiver, buffer.data(), buffer.size(), 0);
			ASSERT_GT(r, 0) << "after " << got.size() << " of " << want.size() << " datagrams";
			got.emplace_back(buffer.begin(), buffer.begin() + r);
		}
		EXPECT_EQ(got, want);
	}
	rtp_session_free(own);
	rtp_session_free(stamped);
	close(sender->socket);
	delete sender;
	session->tracks[0].rtp = nullptr;
	delete session;
	close(receiver);
	rtp_test_reset();
}

/* ---- RTSP over HTTP: the POST halves waiting for their GET halves ---- */

namespace {

/* Tunnel halves as the web server hands them over: connections of an
 * HTTP-owned server on socket pairs, freed by the module (or by the test
 * when the module gave them back). */
class RtspTunnel : public ::testing::Test {
protected:
	void SetUp() override
	{
		server.owner_protocol = TCPSERVER_OWNER_HTTP;
		web.rtsp_password_lookup = lookup;
		web.stage_flag.store(HTTP_STAGE_RUNING);
	}
	/* A new half; its client's end goes to peers. */
	connection_data *half()
	{
		int fds[2];
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
			return nullptr;
		auto *c = new connection_data;
		c->socket = fds[0];
		c->server = &server;
		std::snprintf(c->remote_ip, sizeof c->remote_ip, "%s", "192.0.2.1");
		peers.push_back(fds[1]);
		return c;
	}
	int32_t send_request(connection_data *c, const std::string &text)
	{
		std::string copy = text;
		return rtsp_request_handler(c, c->remote_ip, copy.data(), static_cast<int32_t>(copy.size()), &web, 0,
					    nullptr);
	}
	static std::string post(const std::string &cookie)
	{
		return "POST /stream0 HTTP/1.0\r\nx-sessioncookie: " + cookie +
		       "\r\nContent-Type: application/x-rtsp-tunnelled\r\nContent-Length: 32767\r\n\r\n";
	}
	void TearDown() override
	{
		for (int fd : peers)
			close(fd);
	}

	tcpserver server;
	http_handler web;
	std::vector<int> peers;
};

// Past the cap the oldest parked halves are closed at once; the rest are
// closed by their own timer after the tunnel's 10 s wait, with no further
// tunnel request to trigger it.
TEST_F(RtspTunnel, ParkedPostHalvesAreCappedAndExpireOnTheirOwn)
{
	/* The sweeper's time is the test's; removed at the end, when no half
	 * is left for it. */
	held_test_clock clock(test_net::kClockStart, test_net::kWallStart);
	const int extra = 3;
	for (int i = 0; i < RTSP_TUNNEL_PARKED_MAX + extra; i++) {
		connection_data *c = half();
		ASSERT_NE(c, nullptr);
		ASSERT_EQ(send_request(c, post("capped" + std::to_string(i))), RTSP_RESULT_TAKEN);
	}
	const int64_t parked = plat_mono_us();
	for (int i = 0; i < extra; i++) {
		bool closed = false;
		test_net::read_all(peers[i], 5, &closed);
		EXPECT_TRUE(closed) << "half " << i << " left open past the cap";
	}
	/* Just short of the wait, the sweeper has looked (it waits on the
	 * clock again) and closed none. */
	plat_test_clock_advance_us(10000000 - 1000);
	ASSERT_TRUE(plat_test_clock_await_waiters(1, 30000));
	for (int i = extra; i < RTSP_TUNNEL_PARKED_MAX + extra; i++) {
		pollfd p{peers[i], POLLIN, 0};
		EXPECT_EQ(poll(&p, 1, 0), 0) << "half " << i << " closed before the wait";
	}
	/* Its next look, past the wait, closes them all. */
	ASSERT_EQ(plat_test_clock_step(1), 1);
	for (int i = extra; i < RTSP_TUNNEL_PARKED_MAX + extra; i++) {
		bool closed = false;
		test_net::read_all(peers[i], 30, &closed);
		EXPECT_TRUE(closed) << "half " << i << " never expired";
	}
	double waited = test_net::clock_seconds_since(parked);
	EXPECT_GE(waited, 9.0);
	EXPECT_LT(waited, 30.0);
	/* Takes the module's lock, which the sweeper holds while it frees the
	 * halves: its last touch of our server is over before the fixture goes. */
	rtsp_stream_info row{};
	rtsp_get_stream_info(0, &row);
}

// An honest client: the GET half (logged in) is answered, waits for its POST
// half, and the requests sent Base64-coded on the POST half are answered on
// the GET half; the pair ends when the POST half closes.
TEST_F(RtspTunnel, HalvesPairAndCarryRequests)
{
	connection_data *get = half();
	connection_data *post_half = half();
	ASSERT_NE(get, nullptr);
	ASSERT_NE(post_half, nullptr);
	const std::string basic = "Authorization: Basic YWRtaW46U2VjcmV0OQ==\r\n"; /* admin:Secret9 */
	std::atomic<int32_t> get_result{99};
	std::thread get_worker([&] {
		get_result = send_request(get, "GET /stream0 HTTP/1.0\r\nx-sessioncookie: honest1\r\n" + basic +
						       "Accept: application/x-rtsp-tunnelled\r\n\r\n");
	});
	/* On any failed assertion too: the pair ends, the GET half's worker is joined. */
	struct ender {
		std::thread &worker;
		int post_peer;
		~ender()
		{
			shutdown(post_peer, SHUT_RDWR);
			if (worker.joinable())
				worker.join();
		}
	} end{get_worker, peers[1]};
	std::string head = test_net::read_until(peers[0], "\r\n\r\n", 30);
	EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
	EXPECT_NE(head.find("application/x-rtsp-tunnelled"), std::string::npos);
	ASSERT_EQ(send_request(post_half, post("honest1")), RTSP_RESULT_TAKEN);
	std::string options = "OPTIONS rtsp://192.0.2.10/stream0 RTSP/1.0\r\nCSeq: 7\r\n" + basic + "\r\n";
	char coded[512];
	ASSERT_EQ(base64_encode(reinterpret_cast<const uint8_t *>(options.data()), static_cast<uint32_t>(options.size()),
				coded, sizeof coded),
		  0);
	test_net::send_text(peers[1], coded);
	std::string answer = test_net::read_until(peers[0], "\r\n\r\n", 30);
	EXPECT_EQ(answer.rfind("RTSP/1.0 200 OK\r\n", 0), 0u) << answer;
	EXPECT_NE(answer.find("CSeq: 7\r\n"), std::string::npos) << answer;
	shutdown(peers[1], SHUT_RDWR);
	get_worker.join();
	EXPECT_EQ(get_result.load(), RTSP_RESULT_CLOSE);
	tcpserver_connection_free(get);
}

} // namespace
