/*
 * tcp_server_test_util.h - loopback helpers of the socket server tests:
 * free ports, raw clients, polling, running real command-line peers, and
 * a server's engine looked at on the platform's test clock.
 */
#ifndef TESTS_COMPONENT_TCP_SERVER_TEST_UTIL_H
#define TESTS_COMPONENT_TCP_SERVER_TEST_UTIL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <mutex>
#include <thread>

#include "component/media/tcp_server.h"
#include "platform/platform.h"
#include "tests/lib/test_shell.h"

namespace test_net {

/* A port that was free on the loopback a moment ago. */
inline int free_port(int type = SOCK_STREAM)
{
	int fd = socket(AF_INET, type, 0);
	sockaddr_in a{};
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
	socklen_t len = sizeof a;
	getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
	close(fd);
	return ntohs(a.sin_port);
}

/* A TCP client connected to host:port (IPv4 or IPv6 text), or -1. */
inline int connect_to(int port, const char *host = "127.0.0.1")
{
	sockaddr_storage s{};
	socklen_t len;
	int family;
	if (std::string(host).find(':') != std::string::npos) {
		auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
		a->sin6_family = family = AF_INET6;
		a->sin6_port = htons(static_cast<uint16_t>(port));
		inet_pton(AF_INET6, host, &a->sin6_addr);
		len = sizeof *a;
	} else {
		auto *a = reinterpret_cast<sockaddr_in *>(&s);
		a->sin_family = family = AF_INET;
		a->sin_port = htons(static_cast<uint16_t>(port));
		inet_pton(AF_INET, host, &a->sin_addr);
		len = sizeof *a;
	}
	int fd = socket(family, SOCK_STREAM, 0);
	if (connect(fd, reinterpret_cast<sockaddr *>(&s), len) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

inline void send_text(int fd, const std::string &text)
{
	size_t off = 0;
	while (off < text.size()) {
		ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
		if (n <= 0)
			return;
		off += static_cast<size_t>(n);
	}
}

/* Reads until the peer closes or nothing comes for `seconds`; *closed tells which. */
inline std::string read_all(int fd, double seconds, bool *closed = nullptr)
{
	std::string out;
	if (closed)
		*closed = false;
	for (;;) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0)
			return out;
		char buf[4096];
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n <= 0) {
			if (closed)
				*closed = true;
			return out;
		}
		out.append(buf, static_cast<size_t>(n));
	}
}

/* Reads until what came ends with `end`, the peer closes or nothing comes
 * for `seconds`. */
inline std::string read_until(int fd, const std::string &end, double seconds)
{
	std::string out;
	while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0)
			return out;
		char buf[4096];
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n <= 0)
			return out;
		out.append(buf, static_cast<size_t>(n));
	}
	return out;
}

/* Polls pred every 10 ms for at most `seconds`. */
inline bool wait_until(const std::function<bool()> &pred, double seconds)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
	while (std::chrono::steady_clock::now() < end) {
		if (pred())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return pred();
}

/* Standard output of a shell command. */
inline std::string run(const std::string &command) { return test_shell_stdout(command); }

inline double seconds_since(std::chrono::steady_clock::time_point t)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

/* ---- on the platform's test clock ---- */

/* Where a test installs the test clock (monotonic µs; engines take 0 as
 * "never"). */
constexpr int64_t kClockStart = 1000000000000LL;
constexpr int64_t kWallStart = 1700000000000000LL;

/* Seconds of the platform clock since `us`. */
inline double clock_seconds_since(int64_t us)
{
	return static_cast<double>(plat_mono_us() - us) / 1e6;
}

/* True while every thread of the server waits on the test clock: its
 * accept thread and its workers (idle, or waiting in a send or a read). */
inline bool server_waits_on_clock(const tcpserver *server)
{
	return plat_test_clock_waiters() >= std::max(server->worker_count, 1) + 1;
}

/* True once the server has dealt with everything up to the time the test
 * clock shows: at least `parked` connections wait for bytes in the accept
 * thread's watch, and its threads all wait on the clock (so its last sweep
 * handed on what was due, and no worker is busy with a connection). */
inline bool server_settled(tcpserver *server, size_t parked)
{
	{
		std::lock_guard g(server->lock);
		if (server->waiting.size() < parked)
			return false;
	}
	return server_waits_on_clock(server);
}

} // namespace test_net

#endif
