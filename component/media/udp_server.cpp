/*
 * udp_server.cpp - UDP and UNIX datagram listeners, one-shot senders and the
 * UDP client (see udp_server.h).
 */
#include "component/media/udp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// The format has to be a string literal, because it is pasted onto the prefix; ##__VA_ARGS__ drops
// the comma when a message has no arguments.
#define UDPS_PRINT(fmt, ...) std::printf("%s[%d], " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

// A longer datagram is cut to this size by recvfrom and its tail is lost; the callback gets no
// sign of that.
constexpr int32_t k_datagram_max = 8192;

void sleep_ms(int ms)
{
	usleep(static_cast<useconds_t>(ms) * 1000);
}

/* >0 readable, 0 time-out, <0 failure (errno); poll works for any descriptor. */
int wait_readable(int fd, int32_t seconds)
{
	pollfd p{fd, POLLIN, 0};
	// Negative seconds become 0, so the call polls once instead of blocking for good; 2 becomes
	// 2000 ms. A pending socket error also wakes poll, and the receive call that follows then
	// reports it.
	return poll(&p, 1, seconds < 0 ? 0 : seconds * 1000);
}

/* The listen loop shared by both listener kinds. */
void listen_loop(udpserver *server, const char *thread_name, const char *function)
{
	// Linux limits thread names to 15 characters plus the terminator; "udpunix_listen" has 14.
	pthread_setname_np(pthread_self(), thread_name);
	std::printf("%s[%d], Create thread, pid:%4lu\n", function, __LINE__,
		    static_cast<unsigned long>(gettid()));
	// One buffer serves every datagram, so a callback must copy whatever it wants to keep after it
	// returns.
	std::vector<char> buffer(k_datagram_max);
	while (!server->stop.load()) {
		// The one-second limit bounds how long a stop request can go unnoticed if nothing else
		// wakes the poll.
		int rc = wait_readable(server->socket, 1);
		if (rc == 0)
			continue;
		if (rc < 0) {
			if (errno == EINTR)
				continue;
			if (server->stop.load())
				break;
			std::printf("%s[%d], Select fail\n\n", function, __LINE__);
			// The pause keeps a lasting poll failure from spinning the loop and flooding the
			// output.
			sleep(1);
			continue;
		}
		// stop_listener shuts the socket down to wake the poll, so being readable may mean "stop"
		// and not "data".
		if (server->stop.load())
			break;
		// Clearing the whole buffer leaves zeros after the datagram and no remains of a longer one
		// before it. A datagram that fills all 8192 bytes has no zero behind it.
		std::fill(buffer.begin(), buffer.end(), 0);
		sockaddr_storage sender{};
		// recvfrom overwrites len with the real address size, so it has to be set again on each
		// pass.
		socklen_t len = sizeof sender;
		ssize_t n = recvfrom(server->socket, buffer.data(), buffer.size(), 0,
				     reinterpret_cast<sockaddr *>(&sender), &len);
		if (server->stop.load())
			break;
		/* A datagram shorter than 2 bytes carries nothing a peer would send. */
		if (n < 2)
			continue;
		// The callback runs on this thread: a slow one delays later datagrams and makes
		// stop_listener wait. It must not free its own listener, since that would have the thread
		// join itself.
		server->callback(buffer.data(), static_cast<int32_t>(n), &sender, server->socket);
	}
	std::printf("%s[%d], Closed listen thread\n", function, __LINE__);
}

void udpserver_listen_thread(udpserver *server)
{
	listen_loop(server, "udps_listen", "udpserver_listen_thread");
}

void udp_unix_listen_thread(udpserver *server)
{
	listen_loop(server, "udpunix_listen", "udp_unix_listen_thread");
}

// Ends the thread first and releases what it uses afterwards. The server is deleted here, so the
// pointer is dead for the caller on return.
void stop_listener(udpserver *server)
{
	// The flag is set before the shutdown, so that the thread finds it set when the shutdown wakes
	// it.
	server->stop.store(1);
	if (server->socket >= 0)
		shutdown(server->socket, SHUT_RDWR);
	{ std::lock_guard barrier(server->lock); }
	if (server->thread.joinable())
		server->thread.join();
	// Closing waits until after the join. Otherwise the descriptor number could be reused
	// elsewhere in the process while the loop still polls it.
	if (server->socket >= 0) {
		close(server->socket);
		server->socket = -1;
	}
	delete server;
}

// A null address stands for 0.0.0.0. Only dotted IPv4 text is accepted, so host names return
// false.
bool parse_ipv4(const char *address, in_addr *out)
{
	return inet_pton(AF_INET, address ? address : "0.0.0.0", out) == 1;
}

} // namespace

/* ---- listeners ---- */

udpserver *udpserver_init(const char *address, int32_t port, int32_t join,
			  udpserver_callback callback)
{
	if (port <= 0 || !callback)
		return nullptr;
	auto *server = new (std::nothrow) udpserver;
	if (!server) {
		UDPS_PRINT("Can't allocate memory for UDP server\n\n");
		return nullptr;
	}
	// The cut at 19 characters leaves room for the terminator; dotted IPv4 needs at most 15. The
	// stored text is the group to join and also the target of udpserver_send_data_by_handler.
	if (address)
		std::snprintf(server->address, sizeof server->address, "%.19s", address);
	server->port = port;
	server->callback = callback;

	// Usable only while no thread runs on the server, because it deletes the server directly. The
	// port printed last comes from the parameter, as the object is gone by then.
	auto fail = [&](const char *what) -> udpserver * {
		UDPS_PRINT("%s\n\n", what);
		if (server->socket >= 0)
			close(server->socket);
		delete server;
		UDPS_PRINT("Created UDP server error, port:%d\n\n", port);
		return nullptr;
	};
	server->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (server->socket < 0)
		return fail("Can't create socket for UDP server");
	int one = 1;
	// Has to come before bind to have an effect on it.
	setsockopt(server->socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(static_cast<uint16_t>(port));
	addr.sin_addr.s_addr = htonl(INADDR_ANY);
	if (bind(server->socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
		return fail("Can't bind any interface for UDP server");
	// Any non-zero join counts. The interface in mreq stays zero, which lets the kernel choose it.
	// Without an address the stored text does not parse and the whole creation fails.
	if (join) {
		ip_mreq mreq{};
		if (!parse_ipv4(server->address, &mreq.imr_multiaddr) ||
		    setsockopt(server->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
			return fail("Can't bind IP_ADD_MEMBERSHIP for UDP server");
	}
	try {
		// Started last, because the thread reads socket and callback without taking a lock; both
		// must be final by now.
		server->thread = std::thread(udpserver_listen_thread, server);
	} catch (...) {
		return fail("Can't pthread_create any interface for UDP server");
	}
	UDPS_PRINT("Created UDP server, port:%d, data:%p\n\n", port, static_cast<void *>(server));
	return server;
}

void udpserver_free(udpserver *server)
{
	if (server)
		stop_listener(server);
}

udpserver *udp_unix_init(const char *path, udpserver_callback callback)
{
	if (!path || !callback)
		return nullptr;
	sockaddr_un addr{};
	// The path and its terminator must fit sun_path, which is 108 bytes on Linux, so 107
	// characters is the longest path accepted.
	if (std::strlen(path) >= sizeof addr.sun_path) {
		UDPS_PRINT("Created UDP server error, path:%s\n\n", path);
		return nullptr;
	}
	/* A file left by an earlier run would make bind fail. */
	unlink(path);
	auto *server = new (std::nothrow) udpserver;
	if (!server) {
		UDPS_PRINT("Can't allocate memory for UDP server\n\n");
		return nullptr;
	}
	server->callback = callback;
	std::snprintf(server->path, sizeof server->path, "%s", path);

	auto fail = [&](const char *what) -> udpserver * {
		UDPS_PRINT("%s\n\n", what);
		if (server->socket >= 0)
			close(server->socket);
		delete server;
		UDPS_PRINT("Created UDP server error, path:%s\n\n", path);
		return nullptr;
	};
	server->socket = socket(AF_UNIX, SOCK_DGRAM, 0);
	if (server->socket < 0)
		return fail("Can't create socket for UDP server");
	addr.sun_family = AF_UNIX;
	std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
	if (bind(server->socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
		return fail("Can't bind any interface for UDP server");
	try {
		// As in udpserver_init, the thread starts only once the socket is bound and the callback
		// is stored.
		server->thread = std::thread(udp_unix_listen_thread, server);
	} catch (...) {
		return fail("Can't pthread_create any interface for UDP server");
	}
	UDPS_PRINT("Created UDP server, path:%s, data:%p\n\n", path, static_cast<void *>(server));
	return server;
}

void udp_unix_free(udpserver *server)
{
	if (server)
		stop_listener(server);
}

/* ---- one-shot senders ---- */

void udpserver_send_data(const char *address, int32_t port, const void *data, int32_t length)
{
	in_addr ip{};
	// Arguments are checked before a socket exists, so these early returns have nothing to close.
	if (!parse_ipv4(address, &ip) || !data || length <= 0)
		return;
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		UDPS_PRINT("udpserver_send_data Can't create socket for UDP server\n");
		return;
	}
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(static_cast<uint16_t>(port));
	to.sin_addr = ip;
	if (sendto(fd, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr *>(&to),
		   sizeof to) < 0)
		UDPS_PRINT("udpserver_send_data sendto fail\n");
	close(fd);
}

void udpserver_send_data_int_ip(uint32_t address, int32_t port, const void *data, int32_t length)
{
	if (!data || length <= 0)
		return;
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		UDPS_PRINT("udpserver_send_data_int_ip Can't create socket for UDP server\n");
		return;
	}
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(static_cast<uint16_t>(port));
	// The address is already in network order, so unlike the port it is not converted.
	to.sin_addr.s_addr = address;
	sendto(fd, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
	close(fd);
}

void udpserver_send_data_by_handler(udpserver *server, const void *data, int32_t length)
{
	if (!server || !data || length <= 0)
		return;
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(static_cast<uint16_t>(server->port));
	if (!parse_ipv4(server->address[0] ? server->address : nullptr, &to.sin_addr))
		return;
	if (sendto(server->socket, data, static_cast<size_t>(length), 0,
		   reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
		UDPS_PRINT("sendto fail\n");
}

int32_t udp_unix_send_data(const char *path, const void *data, int32_t length)
{
	sockaddr_un to{};
	if (!path || std::strlen(path) >= sizeof to.sun_path || !data || length <= 0)
		return -1;
	// This socket is never bound to a path, so the receiver gets no sender path it could answer
	// to.
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	to.sun_family = AF_UNIX;
	std::snprintf(to.sun_path, sizeof to.sun_path, "%s", path);
	ssize_t n = sendto(fd, data, static_cast<size_t>(length), 0,
			   reinterpret_cast<sockaddr *>(&to), sizeof to);
	close(fd);
	return n < 0 ? -1 : static_cast<int32_t>(n);
}

/* ---- client ---- */

udpclient *udpclient_create(int32_t port)
{
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		UDPS_PRINT("UDPClient: can't create socket\n");
		return nullptr;
	}
	auto fail = [fd](const char *what) -> udpclient * {
		UDPS_PRINT("%s\n", what);
		close(fd);
		return nullptr;
	};
	int one = 1, size = 65536;
	if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
		return fail("UDPClient: can't set reuse attribute");
	if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
		return fail("UDPClient: Set setsockopt SO_RCVBUF fail\r\n");
	if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
		return fail("UDPClient: Set setsockopt SO_SNDBUF fail\r\n");
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	// Port 0 lets the kernel pick a free port; client->port then still holds 0.
	addr.sin_port = htons(static_cast<uint16_t>(port));
	addr.sin_addr.s_addr = htonl(INADDR_ANY);
	if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
		return fail("UDPClient: Can't bind any interface for UDP client");
	udpclient *client;
	// Retries every 10 ms until memory is available, so a null result always means a socket
	// failure.
	while (!(client = new (std::nothrow) udpclient))
		sleep_ms(10);
	client->socket = fd;
	client->port = port;
	return client;
}

void udpclient_free(udpclient *client)
{
	if (!client)
		return;
	if (client->socket >= 0)
		close(client->socket);
	delete client;
}

int32_t udpclient_send_data(udpclient *client, const char *address, int32_t port,
			    const void *data, int32_t length, int32_t dscp)
{
	if (!client || !data || length <= 0)
		return -1;
	// DSCP fills the upper six bits of the TOS byte: 46 * 4 = 184 (0xb8). The mask drops anything
	// above, so 64 gives 0. The option is set again for each send, so packets with different marks
	// can share the socket.
	unsigned char tos = static_cast<unsigned char>((dscp * 4) & 0xff);
	setsockopt(client->socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(static_cast<uint16_t>(port));
	// Starting at -1 sends an address that does not parse through the same log message as a failed
	// sendto.
	ssize_t rc = -1;
	if (parse_ipv4(address, &to.sin_addr))
		rc = sendto(client->socket, data, static_cast<size_t>(length), 0,
			    reinterpret_cast<sockaddr *>(&to), sizeof to);
	if (rc < 0)
		UDPS_PRINT("UDP: sendto fail, ret:%d, ip:%s, port:%d, size:%d, socket:%d\n",
			   static_cast<int>(rc), address ? address : "0.0.0.0", port, length,
			   client->socket);
	return length;
}

int32_t udpclient_read_data(udpclient *client, void *buffer, int32_t size,
			    int32_t timeout_seconds, int32_t read_fully)
{
	if (!client || !buffer || size <= 0)
		return 0;
	if (client->socket <= 0)
		return -1;
	char *p = static_cast<char *>(buffer);
	int32_t got = 0;
	// With read_fully set, datagrams are joined until size is reached, and the timeout starts anew
	// for each one. With size 100 and two datagrams of 60 bytes, the second has room for 40 and
	// its last 20 are lost.
	while (got < size) {
		if (wait_readable(client->socket, timeout_seconds) <= 0)
			return got;
		ssize_t n = recv(client->socket, p + got, static_cast<size_t>(size - got), 0);
		// An empty datagram returns -1 even if earlier datagrams have already been stored in the
		// buffer.
		if (n == 0)
			return -1;
		// A receive error hands back what was gathered so far, which is 0 if it hits the first
		// datagram.
		if (n < 0)
			return got;
		got += static_cast<int32_t>(n);
		if (!read_fully)
			break;
	}
	return got;
}
