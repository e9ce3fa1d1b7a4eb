// The TCP server framework on the loopback: how reads reach the protocol,
// the receive buffer's limit, peer addresses, send/read failures, stopping,
// the connection limit of the worker pool, the idle close, descriptors above
// 1023, taken-over connections under the address cap and the process-wide
// connection cap.
#include "component/media/tcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/component/tcp_server_test_util.h"

using namespace test_net;

namespace {

/* What the protocol callbacks of one test saw. */
struct recorder {
	std::mutex lock;
	std::vector<std::string> data_calls; /* recv_buf at each on_data */
	std::vector<std::string> remote_ips;
	std::atomic<int> connects{0};
	std::atomic<int> closes{0};
	int32_t read_mode = TCPSERVER_READ_LINE;
	int32_t wanted = 1;
	int32_t result = TCPSERVER_DATA_KEEP;
};

recorder *g_rec = nullptr;

int32_t rec_connect(connection_data *, const char *ip, void **)
{
	std::lock_guard g(g_rec->lock);
	g_rec->remote_ips.push_back(ip);
	g_rec->connects++;
	return 0;
}

int32_t rec_close(connection_data *, const char *, void **)
{
	g_rec->closes++;
	return 0;
}

int32_t rec_data(connection_data *, const char *, char *buf, int32_t len, void *, int32_t *mode,
		 int32_t *wanted)
{
	{
		std::lock_guard g(g_rec->lock);
		g_rec->data_calls.emplace_back(buf, static_cast<size_t>(len));
	}
	*mode = g_rec->read_mode;
	*wanted = g_rec->wanted;
	return g_rec->result;
}

class TcpServer : public ::testing::Test {
protected:
	void SetUp() override { g_rec = &rec; }
	void TearDown() override
	{
		/* After a failure a worker may still wait on the test clock for a
		 * time the test never reached: back to the real one first. */
		if (on_test_clock && HasFailure())
			plat_test_clock_remove();
		tcpserver_free(server);
		g_rec = nullptr;
		if (on_test_clock)
			plat_test_clock_remove();
	}
	/* The server's deadlines then run on the test clock, moved by the test. */
	void start_on_test_clock(int workers = 4, bool v6 = true, int any = 0,
				 tcpserver_data_callback data = rec_data)
	{
		plat_test_clock_install(kClockStart, kWallStart);
		on_test_clock = true;
		start(workers, v6, any, data);
	}
	void start(int workers = 4, bool v6 = true, int any = 0,
		   tcpserver_data_callback data = rec_data)
	{
		port = free_port();
		server = v6 ? tcpserver_init6(port, workers, any, rec_connect, rec_close, data)
			    : tcpserver_init(port, workers, any, rec_connect, rec_close, data);
		ASSERT_NE(server, nullptr);
	}
	size_t calls()
	{
		std::lock_guard g(rec.lock);
		return rec.data_calls.size();
	}
	std::string call(size_t i)
	{
		std::lock_guard g(rec.lock);
		return rec.data_calls.at(i);
	}
	recorder rec;
	tcpserver *server = nullptr;
	int port = 0;
	bool on_test_clock = false;
};

TEST_F(TcpServer, RefusesBadArguments)
{
	EXPECT_EQ(tcpserver_init6(0, 1, 0, nullptr, nullptr, rec_data), nullptr);
	EXPECT_EQ(tcpserver_init6(free_port(), -1, 0, nullptr, nullptr, rec_data), nullptr);
	EXPECT_EQ(tcpserver_init6(free_port(), 1, 0, nullptr, nullptr, nullptr), nullptr);
	EXPECT_EQ(tcpserver_send_by_connection(nullptr, "x", 1), -1);
	EXPECT_EQ(tcpserver_get_remote_ip(nullptr, nullptr, 0), -1);
}

// The first call asks how to read; a line sent in one packet arrives once,
// whole, appended to what the buffer held.
TEST_F(TcpServer, LineModeDeliversWholeLinesAppended)
{
	start();
	int fd = connect_to(port);
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(wait_until([&] { return calls() == 1; }, 10));
	EXPECT_EQ(call(0), "");
	send_text(fd, "GET / HTTP/1.1\r\n");
	ASSERT_TRUE(wait_until([&] { return calls() == 2; }, 10));
	EXPECT_EQ(call(1), "GET / HTTP/1.1\r\n");
	send_text(fd, "Host: x\r\n\r\n");
	ASSERT_TRUE(wait_until([&] { return calls() == 4; }, 10));
	EXPECT_EQ(call(2), "GET / HTTP/1.1\r\nHost: x\r\n");
	EXPECT_EQ(call(3), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
	close(fd);
	EXPECT_TRUE(wait_until([&] { return rec.closes == 1; }, 10));
}

// Unconsumed bytes beyond 4096 push the oldest ones out.
TEST_F(TcpServer, ReceiveBufferKeepsNewest4096Bytes)
{
	rec.read_mode = TCPSERVER_READ_COUNTED;
	rec.wanted = 1024;
	start();
	int fd = connect_to(port);
	std::string sent;
	// Five counted reads of 1024 bytes each.
	for (int i = 0; i < 5120; i++)
		sent += static_cast<char>('a' + i % 23);
	send_text(fd, sent);
	ASSERT_TRUE(wait_until([&] { return calls() == 6; }, 10));
	EXPECT_EQ(call(4), sent.substr(0, 4096));
	EXPECT_EQ(call(5), sent.substr(5120 - 4096));
	close(fd);
}

// An IPv4 peer of the IPv6 server is shown as a dotted quad; an IPv6 one as is.
TEST_F(TcpServer, RemoteAddressText)
{
	start(4, true, 1);
	int a = connect_to(port, "127.0.0.1");
	ASSERT_TRUE(wait_until([&] { return rec.connects == 1; }, 10));
	int b = connect_to(port, "::1");
	ASSERT_GE(b, 0);
	ASSERT_TRUE(wait_until([&] { return rec.connects == 2; }, 10));
	std::lock_guard g(rec.lock);
	EXPECT_EQ(rec.remote_ips[0], "127.0.0.1");
	EXPECT_EQ(rec.remote_ips[1], "::1");
	close(a);
	close(b);
}

TEST_F(TcpServer, Ipv4ServerAndLoopbackOnly)
{
	start(2, false, 0);
	int a = connect_to(port, "127.0.0.1");
	ASSERT_GE(a, 0);
	ASSERT_TRUE(wait_until([&] { return rec.connects == 1; }, 10));
	EXPECT_EQ(rec.remote_ips[0], "127.0.0.1");
	close(a);
}

/* ---- operations inside on_data ---- */

std::atomic<int> g_send_result{0};
std::atomic<double> g_last_send_seconds{0};
std::atomic<int> g_qos_tos{-1};

int32_t flood_data(connection_data *c, const char *, char *, int32_t, void *, int32_t *, int32_t *)
{
	std::string chunk(256 * 1024, 'x');
	for (int i = 0; i < 4096; i++) {
		const int64_t t = plat_mono_us();
		int32_t r = tcpserver_send_by_connection(c, chunk.data(), static_cast<int32_t>(chunk.size()));
		g_last_send_seconds = clock_seconds_since(t);
		if (r != 0) {
			g_send_result = r;
			break;
		}
	}
	return -1;
}

// A peer that stops reading makes a send fail after about three seconds.
TEST_F(TcpServer, SendToStalledPeerFailsAfterThreeSeconds)
{
	g_send_result = 0;
	start_on_test_clock(2, true, 0, flood_data);
	int fd = connect_to(port);
	int small = 4096;
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
	/* A second passes each time the sender waits for room (every thread
	 * of the server then waits on the clock). */
	for (int i = 0; i < 30 && g_send_result.load() != -1; i++) {
		ASSERT_TRUE(
			wait_until([&] { return g_send_result.load() == -1 || server_waits_on_clock(server); }, 60));
		if (g_send_result.load() != -1)
			plat_test_clock_advance_us(1000000);
	}
	ASSERT_TRUE(wait_until([&] { return g_send_result.load() == -1; }, 60));
	EXPECT_GE(g_last_send_seconds.load(), 2.5);
	EXPECT_LT(g_last_send_seconds.load(), 10.0);
	close(fd);
}

std::atomic<int> g_after_stop_send{0}, g_after_stop_read{0}, g_after_stop_file{0};
std::atomic<tcpserver *> g_stopping_server{nullptr};

int32_t wait_stop_data(connection_data *c, const char *, char *, int32_t, void *, int32_t *, int32_t *)
{
	tcpserver *s = c->server;
	wait_until([s] { return s->stop.load() == 1; }, 30);
	char buf[8];
	g_after_stop_send = tcpserver_send_by_connection(c, "x", 1);
	g_after_stop_read = tcpserver_read_by_connection(c, buf, sizeof buf, 5, 0);
	g_after_stop_file = tcpserver_sendfile_by_connection(c, "/proc/self/status", 0, 0);
	return -1;
}

// Once the stop has begun, every send and read fails at once and the stop
// waits for the connection task.
TEST_F(TcpServer, FreeStopsOperationsAndWaitsForTasks)
{
	start(2, true, 0, wait_stop_data);
	int fd = connect_to(port);
	ASSERT_TRUE(wait_until([&] { return rec.connects == 1; }, 10));
	auto t = std::chrono::steady_clock::now();
	tcpserver_free(server);
	server = nullptr;
	EXPECT_LT(seconds_since(t), 5.0);
	EXPECT_EQ(g_after_stop_send.load(), -1);
	EXPECT_EQ(g_after_stop_read.load(), -1);
	EXPECT_EQ(g_after_stop_file.load(), -1);
	EXPECT_EQ(rec.closes.load(), 1);
	close(fd);
}

int32_t qos_data(connection_data *c, const char *, char *, int32_t, void *, int32_t *, int32_t *)
{
	if (tcpserver_set_qos(c, 46) == 1) {
		int tos = 0;
		socklen_t len = sizeof tos;
		getsockopt(c->socket, IPPROTO_IP, IP_TOS, &tos, &len);
		g_qos_tos = tos;
	}
	return -1;
}

TEST_F(TcpServer, QosSetsTypeOfService)
{
	start(2, true, 0, qos_data);
	int fd = connect_to(port);
	ASSERT_TRUE(wait_until([&] { return g_qos_tos.load() != -1; }, 10));
	EXPECT_EQ(g_qos_tos.load(), 184);
	close(fd);
}

// The send-file loop ends at the file's end even when asked for more.
std::atomic<int> g_file_result{-2};
std::string g_file_path;

int32_t file_data(connection_data *c, const char *, char *, int32_t, void *, int32_t *, int32_t *)
{
	g_file_result = tcpserver_sendfile_by_connection(c, g_file_path.c_str(), 2, 1000000);
	return -1;
}

TEST_F(TcpServer, SendFileEndsAtEndOfShorterFile)
{
	char path[] = "/tmp/tcp_server_test_XXXXXX";
	int f = mkstemp(path);
	ASSERT_GE(f, 0);
	ASSERT_EQ(write(f, "0123456789", 10), 10);
	close(f);
	g_file_path = path;
	start(2, true, 0, file_data);
	int fd = connect_to(port);
	bool closed = false;
	std::string got = read_all(fd, 10, &closed);
	EXPECT_TRUE(closed);
	EXPECT_EQ(got, "23456789");
	EXPECT_EQ(g_file_result.load(), 0);
	close(fd);
	unlink(path);
}

// Connections waiting for bytes hold no worker: with 4 workers, 40 silent
// clients and 40 with a line under way, a new client's line is served.
TEST_F(TcpServer, WaitingConnectionsHoldNoWorker)
{
	const int workers = 4;
	start(workers);
	std::vector<int> clients;
	for (int i = 0; i < 80; i++) {
		clients.push_back(connect_to(port));
		ASSERT_GE(clients.back(), 0);
		if (i % 2)
			send_text(clients.back(), "GET / HTTP/1.1");
	}
	ASSERT_TRUE(wait_until([&] { return rec.connects == 80; }, 20));
	int fresh = connect_to(port);
	ASSERT_GE(fresh, 0);
	send_text(fresh, "fresh\n");
	EXPECT_TRUE(wait_until(
		[&] {
			std::lock_guard g(rec.lock);
			return std::find(rec.data_calls.begin(), rec.data_calls.end(), "fresh\n") !=
			       rec.data_calls.end();
		},
		10));
	for (int fd : clients)
		close(fd);
	close(fresh);
	EXPECT_TRUE(wait_until([&] { return rec.closes == 81; }, 20));
}

// A silent client is closed after ten seconds of silence, not before.
TEST_F(TcpServer, SilentConnectionClosedAfterTenSeconds)
{
	start_on_test_clock();
	int fd = connect_to(port);
	ASSERT_TRUE(wait_until([&] { return server_settled(server, 1); }, 30));
	const int64_t t = plat_mono_us();
	plat_test_clock_advance_us(TCPSERVER_IDLE_LIMIT * 1000000LL - 1000);
	ASSERT_TRUE(wait_until([&] { return server_settled(server, 1); }, 30));
	pollfd early{fd, POLLIN, 0};
	EXPECT_EQ(poll(&early, 1, 0), 0) << "closed before the limit";
	plat_test_clock_advance_us(2000);
	bool closed = false;
	read_all(fd, 30, &closed);
	double s = clock_seconds_since(t);
	EXPECT_TRUE(closed);
	EXPECT_GE(s, 9.0);
	EXPECT_LT(s, 25.0);
	EXPECT_TRUE(wait_until([&] { return rec.closes == 1; }, 5));
	close(fd);
}

} // namespace

/* ---- descriptors, taken-over connections and the connection cap ---- */

namespace {

/* Sets the soft descriptor limit for one test and puts it back after. */
struct descriptor_limit {
	rlimit saved{};
	explicit descriptor_limit(rlim_t soft)
	{
		getrlimit(RLIMIT_NOFILE, &saved);
		rlimit l = saved;
		l.rlim_cur = soft;
		setrlimit(RLIMIT_NOFILE, &l);
	}
	~descriptor_limit() { setrlimit(RLIMIT_NOFILE, &saved); }
};

/* True when the server closed fd (EOF or reset) within `seconds`. */
bool closed_by_server(int fd, double seconds)
{
	bool closed = false;
	read_all(fd, seconds, &closed);
	return closed;
}

std::mutex g_taken_lock;
std::vector<connection_data *> g_taken;

int32_t take_data(connection_data *c, const char *, char *, int32_t, void *, int32_t *, int32_t *)
{
	std::lock_guard g(g_taken_lock);
	g_taken.push_back(c);
	return TCPSERVER_DATA_TAKEN;
}

/* "login" on a line marks the connection authenticated. */
int32_t login_data(connection_data *c, const char *, char *buf, int32_t len, void *, int32_t *mode,
		   int32_t *wanted)
{
	if (std::string(buf, static_cast<size_t>(len)).find("login\n") != std::string::npos)
		tcpserver_set_authenticated(c);
	{
		std::lock_guard g(g_rec->lock);
		g_rec->data_calls.emplace_back(buf, static_cast<size_t>(len));
	}
	*mode = TCPSERVER_READ_LINE;
	*wanted = 1;
	return TCPSERVER_DATA_CONSUMED;
}

} // namespace

// A connection whose descriptor is above 1023 is served like any other
// (waits use poll; a fixed-size descriptor set would be written past its end).
TEST_F(TcpServer, DescriptorAbove1023IsServed)
{
	descriptor_limit limit(4096);
	std::vector<int> fillers;
	while (fillers.empty() || fillers.back() < 1100) {
		int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
		ASSERT_GE(fd, 0) << "cannot open descriptors up to 1100";
		fillers.push_back(fd);
	}
	start();
	int fd = connect_to(port);
	ASSERT_GE(fd, 1024);
	ASSERT_TRUE(wait_until([&] { return calls() == 1; }, 10));
	send_text(fd, "GET / HTTP/1.1\r\n");
	ASSERT_TRUE(wait_until([&] { return calls() == 2; }, 10));
	EXPECT_EQ(call(1), "GET / HTTP/1.1\r\n");
	close(fd);
	EXPECT_TRUE(wait_until([&] { return rec.closes == 1; }, 10));
	for (int f : fillers)
		close(f);
}

// A connection the protocol took over keeps its address's slot until the
// protocol frees it, and its place under the connection cap.
TEST_F(TcpServer, TakenConnectionKeepsItsAddressSlot)
{
	g_taken.clear();
	port = free_port();
	server = tcpserver_init6_owned(port, 4, 0, rec_connect, rec_close, take_data,
				       tcpserver_owner{.max_per_address = 2});
	ASSERT_NE(server, nullptr);
	const int before = tcpserver_open_connections();
	int a = connect_to(port), b = connect_to(port);
	send_text(a, "x\n");
	send_text(b, "x\n");
	ASSERT_TRUE(wait_until([&] { std::lock_guard g(g_taken_lock); return g_taken.size() == 2; }, 10));
	EXPECT_EQ(tcpserver_open_connections(), before + 2);
	// Both slots are held by taken connections: a third is closed at once.
	int c = connect_to(port);
	EXPECT_TRUE(closed_by_server(c, 10));
	close(c);
	tcpserver_connection_free(g_taken[0]);
	EXPECT_EQ(tcpserver_open_connections(), before + 1);
	int d = connect_to(port);
	send_text(d, "x\n");
	EXPECT_TRUE(wait_until([&] { std::lock_guard g(g_taken_lock); return g_taken.size() == 3; }, 10));
	for (size_t i = 1; i < g_taken.size(); i++)
		tcpserver_connection_free(g_taken[i]);
	EXPECT_EQ(tcpserver_open_connections(), before);
	for (int fd : {a, b, d})
		close(fd);
}

// At the cap (a quarter of the descriptor limit) a newcomer closes the oldest
// connection without login; when every connection has logged in, the
// newcomer is refused and the others stay.
TEST_F(TcpServer, ConnectionCapClosesOldestWithoutLoginFirst)
{
	descriptor_limit limit(64);
	const int cap = tcpserver_connection_cap();
	ASSERT_EQ(cap, 16);
	ASSERT_EQ(tcpserver_open_connections(), 0);
	start(cap + 4, true, 0, login_data);
	std::vector<int> clients;
	for (int i = 0; i < cap; i++) {
		clients.push_back(connect_to(port));
		ASSERT_GE(clients.back(), 0);
		// All but the second and the fifth log in.
		if (i != 1 && i != 4)
			send_text(clients.back(), "login\n");
	}
	ASSERT_TRUE(wait_until([&] { return rec.connects == cap; }, 10));
	// Let the logins arrive before the newcomer.
	ASSERT_TRUE(wait_until([&] { return calls() >= static_cast<size_t>(2 * cap - 2); }, 10));
	int first = connect_to(port);
	EXPECT_TRUE(closed_by_server(clients[1], 10));
	EXPECT_TRUE(wait_until([&] { return rec.closes == 1; }, 10));
	int second = connect_to(port);
	EXPECT_TRUE(closed_by_server(clients[4], 10));
	EXPECT_TRUE(wait_until([&] { return rec.closes == 2; }, 10));
	send_text(first, "login\n");
	send_text(second, "login\n");
	ASSERT_TRUE(wait_until([&] { return calls() >= static_cast<size_t>(2 * cap + 2); }, 10));
	// Everyone has logged in: the newcomer goes, the rest stay.
	int refused = connect_to(port);
	EXPECT_TRUE(closed_by_server(refused, 10));
	for (int i : {0, 2, 3, 5})
		EXPECT_FALSE(closed_by_server(clients[i], 0.2)) << "client " << i;
	EXPECT_EQ(tcpserver_open_connections(), cap);
	for (int fd : clients)
		close(fd);
	for (int fd : {first, second, refused})
		close(fd);
	EXPECT_TRUE(wait_until([&] { return tcpserver_open_connections() == 0; }, 20));
}

// Freeing the server ends the connections its protocol still holds and cuts
// them loose: the protocol's later free touches no freed server.
TEST_F(TcpServer, FreeEndsTakenConnectionsAndDetachesThem)
{
	g_taken.clear();
	start(2, true, 0, take_data);
	int fd = connect_to(port);
	send_text(fd, "x\n");
	ASSERT_TRUE(wait_until([&] { std::lock_guard g(g_taken_lock); return g_taken.size() == 1; }, 10));
	tcpserver_free(server);
	server = nullptr;
	EXPECT_TRUE(closed_by_server(fd, 10));
	EXPECT_EQ(g_taken[0]->server, nullptr);
	EXPECT_EQ(g_taken[0]->closing.load(), 1);
	tcpserver_connection_free(g_taken[0]);
	EXPECT_EQ(rec.closes.load(), 0); /* its server's on_close went with the server */
	EXPECT_EQ(tcpserver_open_connections(), 0);
	close(fd);
}

/* ---- bodies and the request deadline ---- */

namespace {

/* "body N" on a line asks for an N-byte body; once gathered it is recorded
 * (with the buffer it came with) and the request ends. */
std::mutex g_body_lock;
std::vector<std::string> g_bodies;

int32_t body_data(connection_data *c, const char *, char *buf, int32_t len, void *, int32_t *mode,
		  int32_t *wanted)
{
	std::string body;
	if (tcpserver_take_body(c, &body)) {
		std::lock_guard g(g_body_lock);
		g_bodies.push_back(std::string(buf, static_cast<size_t>(len)) + "|" + body);
		tcpserver_send_by_connection(c, "done\n", 5);
		return -1;
	}
	*mode = TCPSERVER_READ_LINE;
	*wanted = 1;
	int n = 0;
	if (len > 0 && buf[len - 1] == '\n' && std::sscanf(buf, "body %d", &n) == 1) {
		*mode = TCPSERVER_READ_BODY;
		*wanted = n;
	}
	return TCPSERVER_DATA_KEEP;
}

} // namespace

// A body is gathered whole into the connection's body, the receive buffer
// left as it was, however it is cut up on the way.
TEST_F(TcpServer, BodyGatheredWholeOffTheBuffer)
{
	g_bodies.clear();
	start(2, true, 0, body_data);
	std::string body(70000, 'b');
	for (size_t i = 0; i < body.size(); i += 977)
		body[i] = static_cast<char>('a' + i % 26);
	int fd = connect_to(port);
	ASSERT_GE(fd, 0);
	send_text(fd, "body 70000\n" + body.substr(0, 5));
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	send_text(fd, body.substr(5));
	EXPECT_EQ(read_all(fd, 10), "done\n");
	std::lock_guard g(g_body_lock);
	ASSERT_EQ(g_bodies.size(), 1u);
	EXPECT_EQ(g_bodies[0], "body 70000\n|" + body);
	close(fd);
}

// A request whose head or body trickles in (a byte every half second, never
// silent for long) is closed at the request deadline, both at once on one
// worker; a client that keeps pace is not.
TEST_F(TcpServer, TrickledRequestClosedAtTheDeadline)
{
	g_bodies.clear();
	start_on_test_clock(1, true, 0, body_data);
	struct trickle {
		const char *name;
		std::string opening; /* sent at once */
		int fd = -1;
		bool closed = false;
		double after = 0;
	};
	trickle cases[] = {{"head", "GET / HTTP/1.1"}, {"body", "body 1000\n"}};
	const int64_t t = plat_mono_us();
	for (trickle &c : cases) {
		c.fd = connect_to(port);
		ASSERT_GE(c.fd, 0);
		send_text(c.fd, c.opening);
	}
	/* The cases still open, a close seen being noted at the clock's time. */
	auto open_cases = [&] {
		size_t open = 0;
		for (trickle &c : cases) {
			if (c.closed)
				continue;
			pollfd p{c.fd, POLLIN, 0};
			if (poll(&p, 1, 0) > 0) {
				c.closed = true;
				c.after = clock_seconds_since(t);
				continue;
			}
			open++;
		}
		return open;
	};
	/* Half a second per round: the server deals with the bytes and the
	 * time, then each open case sends a byte. */
	while (clock_seconds_since(t) < 40) {
		ASSERT_TRUE(wait_until([&] { return server_settled(server, open_cases()); }, 30));
		if (open_cases() == 0)
			break;
		for (trickle &c : cases)
			if (!c.closed)
				send_text(c.fd, "x");
		plat_test_clock_advance_us(500000);
	}
	for (trickle &c : cases) {
		EXPECT_TRUE(c.closed) << c.name;
		EXPECT_GE(c.after, TCPSERVER_REQUEST_DEADLINE - 1.0) << c.name;
		close(c.fd);
	}
	std::lock_guard g(g_body_lock);
	EXPECT_TRUE(g_bodies.empty());
}
