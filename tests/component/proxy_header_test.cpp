// The TLS proxy's client header: the forms taken and refused, reading a
// header that arrives in pieces without taking a byte of the request after
// it, and the TCP server's proxy listener that puts the named client in
// place of the proxy's 127.0.0.1 for its address cap and its protocol.
#include "component/media/proxy_header.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/media/tcp_server.h"
#include "platform/platform.h"
#include "tests/component/tcp_server_test_util.h"
#include "tests/lib/running_test_clock.h"

using namespace test_net;

namespace {

/* A binary (form 2) header: command byte, family byte, the address block
 * (source, destination, source port, destination port) and extra bytes. */
std::string v2(uint8_t command, uint8_t family, const std::vector<uint8_t> &block, size_t extra = 0,
	       int declared = -1)
{
	static const char signature[] = "\r\n\r\n\0\r\nQUIT\n";
	std::string h(signature, 12);
	size_t length = declared >= 0 ? static_cast<size_t>(declared) : block.size() + extra;
	h += static_cast<char>(command);
	h += static_cast<char>(family);
	h += static_cast<char>(length >> 8);
	h += static_cast<char>(length & 0xff);
	h.append(block.begin(), block.end());
	h.append(extra, '\x01');
	return h;
}

const std::vector<uint8_t> k_v4_block = {192, 0, 2, 7, 192, 0, 2, 10, 0x9c, 0x40, 0x01, 0xbb};
std::vector<uint8_t> v6_block(std::vector<uint8_t> source)
{
	std::vector<uint8_t> b = source;
	b.insert(b.end(), 15, 0);
	b.push_back(1);
	b.insert(b.end(), {0x00, 0x05, 0x01, 0xbb});
	return b;
}
const std::vector<uint8_t> k_v6_source = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
const std::vector<uint8_t> k_mapped_source = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 8};

struct taken_case {
	const char *name;
	std::string header;
	const char *address;
	uint16_t port;
};

const std::vector<taken_case> &taken_cases()
{
	static const std::vector<taken_case> cases = {
		{"text IPv4", "PROXY TCP4 192.0.2.7 192.0.2.10 40000 443\r\n", "192.0.2.7", 40000},
		{"text IPv6", "PROXY TCP6 2001:db8::5 2001:db8::1 5 443\r\n", "2001:db8::5", 5},
		{"text IPv4-mapped", "PROXY TCP6 ::ffff:192.0.2.8 ::ffff:192.0.2.10 65535 443\r\n", "192.0.2.8", 65535},
		{"text shortest", "PROXY TCP6 :: :: 0 0\r\n", "::", 0},
		{"binary IPv4", v2(0x21, 0x11, k_v4_block), "192.0.2.7", 40000},
		{"binary IPv6", v2(0x21, 0x21, v6_block(k_v6_source)), "2001:db8::5", 5},
		{"binary IPv4-mapped", v2(0x21, 0x21, v6_block(k_mapped_source)), "192.0.2.8", 5},
		{"binary with extensions", v2(0x21, 0x11, k_v4_block, 500), "192.0.2.7", 40000},
	};
	return cases;
}

TEST(ProxyHeader, TakenFormsNameTheClient)
{
	for (const taken_case &c : taken_cases()) {
		SCOPED_TRACE(c.name);
		// The request after the header is not part of it.
		std::string bytes = c.header + "GET / HTTP/1.0\r\n";
		proxy_client client{};
		size_t need = 0;
		int32_t rc = proxy_header_parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(),
						&client, &need);
		EXPECT_EQ(rc, static_cast<int32_t>(c.header.size()));
		EXPECT_STREQ(client.address, c.address);
		EXPECT_EQ(client.port, c.port);
	}
}

// Every shorter prefix asks for more, and never for a byte past the header:
// a reader that follows `need` leaves the request in the socket.
TEST(ProxyHeader, PrefixesAskForNoMoreThanTheHeader)
{
	for (const taken_case &c : taken_cases()) {
		SCOPED_TRACE(c.name);
		const auto *data = reinterpret_cast<const uint8_t *>(c.header.data());
		for (size_t n = 0; n < c.header.size(); n++) {
			proxy_client client{};
			size_t need = 0;
			ASSERT_EQ(proxy_header_parse(data, n, &client, &need), 0) << n;
			EXPECT_GT(need, n);
			EXPECT_LE(need, c.header.size()) << n;
		}
	}
}

TEST(ProxyHeader, RefusedForms)
{
	std::string long_line = "PROXY TCP6 " + std::string(120, 'a');
	struct {
		const char *name;
		std::string bytes;
	} cases[] = {
		// No client named: the connection would look like the camera itself.
		{"text UNKNOWN", "PROXY UNKNOWN\r\n"},
		{"text UNKNOWN with addresses", "PROXY UNKNOWN 192.0.2.7 192.0.2.10 1 443\r\n"},
		{"binary LOCAL", v2(0x20, 0x11, k_v4_block)},
		{"binary UDP", v2(0x21, 0x12, k_v4_block)},
		{"binary UNIX", v2(0x21, 0x31, std::vector<uint8_t>(216, 'a'))},
		{"binary unspecified", v2(0x21, 0x00, {})},
		// Malformed text.
		{"not a header", "GET / HTTP/1.0\r\n\r\n"},
		{"lower case", "proxy TCP4 192.0.2.7 192.0.2.10 1 443\r\n"},
		{"bare LF", "PROXY TCP4 192.0.2.7 192.0.2.10 1 443\n"},
		{"CR without LF", "PROXY TCP4 192.0.2.7 192.0.2.10 1 443\rX"},
		{"two blanks", "PROXY TCP4  192.0.2.7 192.0.2.10 1 443\r\n"},
		{"trailing blank", "PROXY TCP4 192.0.2.7 192.0.2.10 1 443 \r\n"},
		{"seventh word", "PROXY TCP4 192.0.2.7 192.0.2.10 1 443 x\r\n"},
		{"five words", "PROXY TCP4 192.0.2.7 192.0.2.10 1\r\n"},
		{"IPv6 address as TCP4", "PROXY TCP4 2001:db8::5 192.0.2.10 1 443\r\n"},
		{"IPv4 address as TCP6", "PROXY TCP6 192.0.2.7 2001:db8::1 1 443\r\n"},
		{"bad destination", "PROXY TCP4 192.0.2.7 192.0.2.300 1 443\r\n"},
		{"port above 65535", "PROXY TCP4 192.0.2.7 192.0.2.10 65536 443\r\n"},
		{"six-digit port", "PROXY TCP4 192.0.2.7 192.0.2.10 000001 443\r\n"},
		{"signed port", "PROXY TCP4 192.0.2.7 192.0.2.10 -1 443\r\n"},
		{"port with letters", "PROXY TCP4 192.0.2.7 192.0.2.10 1 44a\r\n"},
		{"NUL in address", std::string("PROXY TCP4 192.0.2.7\0 192.0.2.10 1 443\r\n", 40)},
		{"line too long", long_line},
		{"line end past 107", "PROXY TCP6 " + std::string(95, 'a') + "\r\n"},
		// Malformed binary.
		{"binary version 1", v2(0x11, 0x11, k_v4_block)},
		{"binary addresses cut", v2(0x21, 0x11, k_v4_block, 0, 11)},
		{"binary too long", v2(0x21, 0x11, k_v4_block, PROXY_HEADER_V2_MAX - 16 - 12 + 1)},
		{"binary signature", std::string("\r\n\r\n\0\r\nQUIT\r", 12)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		proxy_client client{};
		size_t need = 0;
		EXPECT_EQ(proxy_header_parse(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(),
					     &client, &need),
			  -1);
	}
	proxy_client client{};
	size_t need = 0;
	EXPECT_EQ(proxy_header_parse(nullptr, 3, &client, &need), -1);
	EXPECT_EQ(proxy_header_parse(reinterpret_cast<const uint8_t *>("P"), 1, nullptr, &need), -1);
}

/* ---- reading from a socket ---- */

struct socket_pair {
	int fds[2] = {-1, -1};
	socket_pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
	~socket_pair()
	{
		for (int fd : fds)
			if (fd >= 0)
				close(fd);
	}
};

TEST(ProxyHeaderRead, HeaderInPiecesLeavesTheRequestInTheSocket)
{
	for (const taken_case &c : taken_cases()) {
		SCOPED_TRACE(c.name);
		socket_pair s;
		const std::string request = "GET / HTTP/1.0\r\n\r\n";
		const std::string bytes = c.header + request;
		// Written in three pieces, the second one cut inside the header.
		std::thread writer([&] {
			size_t cut = c.header.size() / 2;
			send_text(s.fds[1], bytes.substr(0, 3));
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			send_text(s.fds[1], bytes.substr(3, cut - 3));
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			send_text(s.fds[1], bytes.substr(cut));
		});
		proxy_client client{};
		EXPECT_EQ(proxy_header_read(s.fds[0], 10000, &client), 0);
		writer.join();
		EXPECT_STREQ(client.address, c.address);
		/* The writer is done: what is left is in the socket now. */
		EXPECT_EQ(read_all(s.fds[0], 0), request);
	}
}

TEST(ProxyHeaderRead, LateCutOrRefusedHeadersFail)
{
	proxy_client client{};
	{
		// Nothing comes: the deadline ends the wait, in test time.
		socket_pair s;
		running_test_clock clock(0);
		const int64_t start = plat_mono_us();
		EXPECT_EQ(proxy_header_read(s.fds[0], 300, &client), -1);
		EXPECT_GE(clock_seconds_since(start), 0.29);
		EXPECT_LT(clock_seconds_since(start), 10);
	}
	{
		// Half a header, then the proxy hangs up.
		socket_pair s;
		send_text(s.fds[1], "PROXY TCP4 192.0.2.7 ");
		shutdown(s.fds[1], SHUT_WR);
		EXPECT_EQ(proxy_header_read(s.fds[0], 10000, &client), -1);
	}
	{
		// A plain request is refused at once, not after the deadline.
		socket_pair s;
		send_text(s.fds[1], "GET / HTTP/1.0\r\n\r\n");
		auto start = std::chrono::steady_clock::now();
		EXPECT_EQ(proxy_header_read(s.fds[0], 10000, &client), -1);
		EXPECT_LT(seconds_since(start), 5);
	}
	EXPECT_EQ(proxy_header_read(-1, 100, &client), -1);
}

/* ---- the TCP server's proxy listener ---- */

/* True when the server closed fd within `seconds`. */
bool closed_by(int fd, double seconds)
{
	bool closed = false;
	read_all(fd, seconds, &closed);
	return closed;
}

struct seen {
	std::mutex lock;
	std::vector<std::string> connects; /* remote_ip at on_connect */
	std::vector<std::string> data;     /* (remote_ip) recv_buf at each on_data */
};
seen *g_seen = nullptr;

int32_t seen_connect(connection_data *, const char *ip, void **)
{
	std::lock_guard g(g_seen->lock);
	g_seen->connects.push_back(ip);
	return 0;
}

int32_t seen_data(connection_data *, const char *ip, char *buf, int32_t len, void *, int32_t *mode,
		  int32_t *wanted)
{
	std::lock_guard g(g_seen->lock);
	g_seen->data.push_back("(" + std::string(ip) + ") " + std::string(buf, static_cast<size_t>(len)));
	*mode = TCPSERVER_READ_LINE;
	*wanted = 1;
	return TCPSERVER_DATA_CONSUMED;
}

class ProxyListener : public ::testing::Test {
protected:
	void SetUp() override
	{
		g_seen = &record;
		port = free_port();
		start_server();
	}
	void start_server()
	{
		server = tcpserver_init6_owned(port, 8, 0, seen_connect, nullptr, seen_data,
					       tcpserver_owner{.max_per_address = 2, .proxy_header = 1});
		ASSERT_NE(server, nullptr);
	}
	void TearDown() override
	{
		for (int fd : clients)
			close(fd);
		/* After a failure a worker may still wait for a time the test
		 * never reached: back to the real clock first. */
		if (on_test_clock && HasFailure())
			plat_test_clock_remove();
		tcpserver_free(server);
		g_seen = nullptr;
		if (on_test_clock)
			plat_test_clock_remove();
	}
	/* The server again, its deadlines on the test clock moved by the test. */
	void restart_on_test_clock()
	{
		tcpserver_free(server);
		plat_test_clock_install(kClockStart, kWallStart);
		on_test_clock = true;
		start_server();
	}
	bool on_test_clock = false;
	/* A connection from the "proxy" that sends text first. */
	int client(const std::string &text)
	{
		int fd = connect_to(port);
		EXPECT_GE(fd, 0);
		send_text(fd, text);
		clients.push_back(fd);
		return fd;
	}
	size_t connects()
	{
		std::lock_guard g(record.lock);
		return record.connects.size();
	}
	bool saw_data(const std::string &line)
	{
		std::lock_guard g(record.lock);
		for (const std::string &d : record.data)
			if (d == line)
				return true;
		return false;
	}
	seen record;
	tcpserver *server = nullptr;
	int port = 0;
	std::vector<int> clients;
};

// The protocol sees the named client from on_connect on, and the bytes
// after the header as the connection's first.
TEST_F(ProxyListener, ProtocolSeesTheNamedClient)
{
	client("PROXY TCP6 ::ffff:192.0.2.8 ::ffff:192.0.2.10 4000 443\r\nGET / HTTP/1.0\r\n");
	ASSERT_TRUE(wait_until([&] { return saw_data("(192.0.2.8) GET / HTTP/1.0\r\n"); }, 10));
	client(v2(0x21, 0x21, v6_block(k_v6_source)) + "hello\n");
	ASSERT_TRUE(wait_until([&] { return saw_data("(2001:db8::5) hello\n"); }, 10));
	std::lock_guard g(record.lock);
	EXPECT_EQ(record.connects, (std::vector<std::string>{"192.0.2.8", "2001:db8::5"}));
}

// Without a header naming a client the connection ends before the protocol
// sees it: a plain request, UNKNOWN, and silence past the deadline.
TEST_F(ProxyListener, NoClientNamedNoConnection)
{
	restart_on_test_clock();
	const int64_t start = plat_mono_us();
	int plain = client("GET / HTTP/1.0\r\n\r\n");
	int unknown = client("PROXY UNKNOWN\r\n");
	int silent = client("");
	EXPECT_TRUE(closed_by(plain, 10));
	EXPECT_TRUE(closed_by(unknown, 10));
	/* The silent one lasts until the deadline, in test time. */
	ASSERT_TRUE(wait_until([&] { return server_waits_on_clock(server); }, 30));
	plat_test_clock_advance_us(PROXY_HEADER_DEADLINE_MS * 1000LL - 1000);
	ASSERT_TRUE(wait_until([&] { return server_waits_on_clock(server); }, 30));
	pollfd early{silent, POLLIN, 0};
	EXPECT_EQ(poll(&early, 1, 0), 0) << "closed before the deadline";
	plat_test_clock_advance_us(2000);
	EXPECT_TRUE(closed_by(silent, 30));
	EXPECT_GE(clock_seconds_since(start), PROXY_HEADER_DEADLINE_MS / 1000.0 - 1);
	EXPECT_EQ(connects(), 0u);
}

// The address cap counts the clients the proxy names, not the proxy: one
// client at its cap does not shut out another.
TEST_F(ProxyListener, AddressCapPerNamedClient)
{
	const std::string a = "PROXY TCP4 192.0.2.7 192.0.2.10 1000 443\r\n";
	client(a);
	client(a);
	ASSERT_TRUE(wait_until([&] { return connects() == 2; }, 10));
	int third = client(a);
	EXPECT_TRUE(closed_by(third, 10));
	client("PROXY TCP4 192.0.2.9 192.0.2.10 1000 443\r\nhello\n");
	EXPECT_TRUE(wait_until([&] { return saw_data("(192.0.2.9) hello\n"); }, 10));
	EXPECT_EQ(connects(), 3u);
}

} // namespace
