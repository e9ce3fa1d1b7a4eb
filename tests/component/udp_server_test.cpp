// The datagram facilities on the loopback and in a private folder: short
// datagrams, stale UNIX socket files, stopping, the client's type of service
// and its read time-out.
#include "component/media/udp_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/component/tcp_server_test_util.h"

using namespace test_net;

namespace {

std::mutex g_lock;
std::vector<std::string> g_got;
std::atomic<int> g_count{0};

int32_t collect(const char *data, int32_t length, const void *, int32_t)
{
	std::lock_guard g(g_lock);
	g_got.emplace_back(data, static_cast<size_t>(length));
	g_count++;
	return 0;
}

class UdpServer : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::lock_guard g(g_lock);
		g_got.clear();
		g_count = 0;
	}
};

TEST_F(UdpServer, RefusesBadArguments)
{
	testing::internal::CaptureStdout();
	EXPECT_EQ(udpserver_init(nullptr, 0, 0, collect), nullptr);
	EXPECT_EQ(udpserver_init(nullptr, free_port(SOCK_DGRAM), 0, nullptr), nullptr);
	EXPECT_EQ(udp_unix_init(nullptr, collect), nullptr);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
	EXPECT_EQ(udpclient_send_data(nullptr, "127.0.0.1", 9, "x", 1, 0), -1);
}

// A 1-byte datagram never reaches the callback; a 2-byte one does.
TEST_F(UdpServer, OneByteDatagramsAreIgnored)
{
	int port = free_port(SOCK_DGRAM);
	udpserver *s = udpserver_init(nullptr, port, 0, collect);
	ASSERT_NE(s, nullptr);
	udpserver_send_data("127.0.0.1", port, "a", 1);
	udpserver_send_data("127.0.0.1", port, "bc", 2);
	ASSERT_TRUE(wait_until([] { return g_count == 1; }, 10));
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	udpserver_free(s);
	std::lock_guard g(g_lock);
	ASSERT_EQ(g_got.size(), 1u);
	EXPECT_EQ(g_got[0], "bc");
}

// No callback runs once the free call has returned, however much arrives.
TEST_F(UdpServer, NoCallbackAfterFree)
{
	int port = free_port(SOCK_DGRAM);
	udpserver *s = udpserver_init(nullptr, port, 0, collect);
	ASSERT_NE(s, nullptr);
	std::atomic<bool> stop{false};
	std::thread sender([&] {
		while (!stop)
			udpserver_send_data("127.0.0.1", port, "hello", 5);
	});
	ASSERT_TRUE(wait_until([] { return g_count > 10; }, 10));
	udpserver_free(s);
	int after = g_count;
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	stop = true;
	sender.join();
	EXPECT_EQ(g_count.load(), after);
}

// A socket file left by an earlier run is replaced, and datagrams arrive.
TEST_F(UdpServer, UnixListenerReplacesStaleSocketFile)
{
	char dir[] = "/tmp/udp_unix_test_XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	std::string path = std::string(dir) + "/udp_unix";
	{
		int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
		sockaddr_un a{};
		a.sun_family = AF_UNIX;
		snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
		ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
		close(fd); // the file stays: stale
	}
	udpserver *s = udp_unix_init(path.c_str(), collect);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(udp_unix_send_data(path.c_str(), "event", 5), 5);
	ASSERT_TRUE(wait_until([] { return g_count == 1; }, 10));
	udp_unix_free(s);
	EXPECT_EQ(access(path.c_str(), F_OK), 0); // the path stays
	EXPECT_EQ(udp_unix_send_data(path.c_str(), "event", 5), -1);
	unlink(path.c_str());
	rmdir(dir);
	std::lock_guard g(g_lock);
	EXPECT_EQ(g_got[0], "event");
}

TEST_F(UdpServer, ClientSendsWithTypeOfServiceAndTimesOutReads)
{
	int port = free_port(SOCK_DGRAM);
	udpclient *c = udpclient_create(port);
	ASSERT_NE(c, nullptr);
	// Nobody listens there: the length comes back all the same.
	EXPECT_EQ(udpclient_send_data(c, "127.0.0.1", free_port(SOCK_DGRAM), "rtp!", 4, 46), 4);
	int tos = 0;
	socklen_t len = sizeof tos;
	getsockopt(c->socket, IPPROTO_IP, IP_TOS, &tos, &len);
	EXPECT_EQ(tos, 184);

	char buf[64];
	auto t = std::chrono::steady_clock::now();
	EXPECT_EQ(udpclient_read_data(c, buf, sizeof buf, 1, 0), 0);
	double s = seconds_since(t);
	EXPECT_GE(s, 0.9);
	EXPECT_LT(s, 5.0);

	EXPECT_EQ(udpclient_send_data(c, "127.0.0.1", port, "self", 4, 0), 4);
	EXPECT_EQ(udpclient_read_data(c, buf, sizeof buf, 5, 0), 4);
	EXPECT_EQ(udpclient_read_data(c, nullptr, 4, 1, 0), 0);
	udpclient_free(c);
}

} // namespace
