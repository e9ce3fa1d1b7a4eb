/*
 * The RTCP check of a UDP session, with real sockets on the loopback: what
 * keeps a session alive, and what ends it. The check's seconds pass on the
 * platform's test clock, moved whenever the check and the test both wait.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include "camd/live_session_sender.h"
#include "component/media/protocol_rtsp.h"
#include "component/media/udp_server.h"
#include "platform/platform.h"
#include "tests/lib/running_test_clock.h"

namespace {

using namespace std::chrono;

/* One session with video and audio set up over UDP, its check running on a
 * thread of its own, and a client socket that plays the player's part. */
struct CheckedSession {
	/* First in, last out: the clock outlives the check's thread. */
	running_test_clock clock{running_test_clock::live_threads};
	rtsp_handler handler;
	rtsp_connection_info session;
	rtsp_play_task task{};
	int client = socket(AF_INET, SOCK_DGRAM, 0);
	std::thread check;

	explicit CheckedSession(const char *client_ip = "127.0.0.1")
	{
		handler.stage_flag.store(RTSP_STAGE_RUNNING);
		std::strcpy(session.client_ip, client_ip);
		for (int32_t i = 0; i < 2; ++i) {
			session.setup[i] = 1;
			session.tracks[i].rtcp = udpclient_create(0);
		}
		task.session = &session;
		task.handler = &handler;
		task.owner_protocol = TCPSERVER_OWNER_RTSP;
		session.rtcp_done.store(0);
		check = std::thread(service_rtcp_check_callback, &task);
	}
	~CheckedSession()
	{
		session.stop_request.store(1);
		/* The check sees the stop once its sleep ends. */
		clock.set_test_thread_takes_part(false);
		check.join();
		close(client);
		for (rtsp_track_transport &t : session.tracks)
			udpclient_free(t.rtcp);
	}
	/* A packet to the RTCP port of the track, from the client's address. */
	void report(int32_t track, const uint8_t *data, size_t size)
	{
		sockaddr_in to{};
		socklen_t len = sizeof to;
		getsockname(session.tracks[track].rtcp->socket, reinterpret_cast<sockaddr *>(&to), &len);
		to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		sendto(client, data, size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
	}
	bool ended() const { return session.rtcp_done.load() == 1; }
	static double seconds_since(int64_t start_us) { return (plat_mono_us() - start_us) / 1e6; }
	/* Seconds until the check ends by itself (at most limit). */
	double seconds_to_end(double limit)
	{
		const int64_t start = plat_mono_us();
		while (!ended() && seconds_since(start) < limit)
			plat_sleep_us(duration_cast<microseconds>(milliseconds(50)).count());
		return seconds_since(start);
	}
	/* Keeps the session alive for seconds with sign, then tells whether the
	 * check is still running. */
	template <typename Sign> bool alive_for(double seconds, Sign sign)
	{
		const int64_t start = plat_mono_us();
		while (seconds_since(start) < seconds && !ended()) {
			sign();
			plat_sleep_us(duration_cast<microseconds>(seconds_to_sign).count());
		}
		return !ended();
	}
	milliseconds seconds_to_sign{2000};
};

const uint8_t k_rr[8] = {0x80, 201, 0, 1, 0, 0, 0x12, 0x34};
const uint8_t k_rr_bye[16] = {0x80, 201, 0, 1, 0, 0, 0x12, 0x34, 0x81, 203, 0, 1, 0, 0, 0x12, 0x34};

/* The check's silent limit passes, at 1.5 s each, take about 9 s: a player's
 * signs every 2 s keep the session for longer than that, whichever way they
 * come; once they stop it ends within the limit. */
TEST(RtcpCheck, SignsOfLifeKeepTheSessionAndSilenceEndsIt)
{
	struct Case {
		const char *what;
		void (*sign)(CheckedSession &);
	} cases[] = {
		{"reports on the video port", [](CheckedSession &c) { c.report(0, k_rr, sizeof k_rr); }},
		{"reports on the audio port only", [](CheckedSession &c) { c.report(1, k_rr, sizeof k_rr); }},
		{"keep-alive requests on the control connection",
		 [](CheckedSession &c) { c.session.requests_served.fetch_add(1); }},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.what);
		CheckedSession c;
		EXPECT_TRUE(c.alive_for(14, [&] { k.sign(c); }));
		EXPECT_EQ(c.session.stop_request.load(), 0);
		double took = c.seconds_to_end(60);
		EXPECT_TRUE(c.ended());
		EXPECT_GE(took, 3.0) << "six silent passes take at least 3 s";
		EXPECT_EQ(c.session.stop_request.load(), 1) << "the sender is asked to stop";
	}
}

TEST(RtcpCheck, ByeEndsItAndStrangersDoNotKeepIt)
{
	{
		CheckedSession c;
		c.report(1, k_rr_bye, sizeof k_rr_bye);
		/* Well before silence would have ended it. */
		EXPECT_LT(c.seconds_to_end(30), 8.0);
		EXPECT_EQ(c.session.stop_request.load(), 1);
	}
	{
		/* Reports from another address than the client's do not count. */
		CheckedSession c("192.0.2.77");
		EXPECT_FALSE(c.alive_for(30, [&] { c.report(0, k_rr, sizeof k_rr); }));
	}
}

} // namespace
