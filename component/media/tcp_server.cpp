/*
 * tcp_server.cpp - the TCP server framework (see tcp_server.h).
 *
 * Sections: messages; socket helpers; connection close; accept thread;
 * connection task; create / free; I/O operations; queries.
 */
#include "component/media/tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "common_functions/thread_pool.h"
#include "component/media/proxy_header.h"
#include "platform/platform.h"

#define TCPS_PRINT(fmt, ...) std::printf("%s[%d], " fmt, __func__, __LINE__, ##__VA_ARGS__)

namespace {

/* ---- socket helpers ---- */

/* 0 when the socket has no pending error. */
int pending_error(int fd)
{
	int err = 0;
	socklen_t len = sizeof err;
	if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
		return -1;
	return err;
}

/* Waits for one direction, on the platform clock: >0 ready (or in error),
 * 0 time-out, <0 failure (errno). poll takes a descriptor of any number; a
 * client's may pass 1023. */
int wait_fd(int fd, bool for_write, int32_t seconds)
{
	pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
	return plat_poll_until(&p, 1, plat_mono_us() + std::max(seconds, 0) * 1000000LL);
}

/* A real pause before a retry (not a deadline, so not on the platform clock). */
void sleep_ms(int ms)
{
	usleep(static_cast<useconds_t>(ms) * 1000);
}

/* Numeric peer address; an IPv4-mapped IPv6 address becomes a dotted quad. */
void fill_remote_ip(connection_data *c, const sockaddr_storage &peer, socklen_t len)
{
	char host[NI_MAXHOST] = {};
	if (getnameinfo(reinterpret_cast<const sockaddr *>(&peer), len, host, sizeof host, nullptr,
			0, NI_NUMERICHOST) != 0)
		return;
	int a, b, cc, d;
	char tail;
	if (std::sscanf(host, "::ffff:%d.%d.%d.%d%c", &a, &b, &cc, &d, &tail) == 4)
		std::snprintf(c->remote_ip, sizeof c->remote_ip, "%d.%d.%d.%d", a, b, cc, d);
	else
		std::snprintf(c->remote_ip, sizeof c->remote_ip, "%.*s", static_cast<int>(sizeof c->remote_ip - 1), host);
}

bool server_stopping(const connection_data *c)
{
	return c->server && c->server->stop.load();
}

std::atomic<uint64_t> g_next_serial{1};

/* Connections per client address of each server. */
std::mutex g_address_lock;
std::map<const tcpserver *, std::map<std::string, int32_t>> g_per_address;

/* Takes a slot of the connection's address: false when the cap is reached. */
bool take_address_slot(connection_data *c)
{
	int32_t cap = c->server->max_per_address.load();
	if (cap <= 0)
		return true;
	std::lock_guard guard(g_address_lock);
	int32_t &count = g_per_address[c->server][c->remote_ip];
	if (count >= cap)
		return false;
	count++;
	c->counted = true;
	return true;
}

void release_address_slot(const tcpserver *owner, const std::string &ip)
{
	std::lock_guard guard(g_address_lock);
	auto server = g_per_address.find(owner);
	if (server == g_per_address.end())
		return;
	auto it = server->second.find(ip);
	if (it != server->second.end() && --it->second <= 0)
		server->second.erase(it);
	if (server->second.empty())
		g_per_address.erase(server);
}

/* Every open client connection of the process by serial, so the oldest
 * comes first. A listed connection's socket is still open: it leaves the
 * table before its descriptor is closed, so a shutdown made under the lock
 * never hits a reused descriptor. Lock order: g_open_lock, then
 * g_address_lock. */
std::mutex g_open_lock;
std::map<uint64_t, connection_data *> g_open;

/* Lists a new connection under the cap: false when it must be refused. At
 * the cap the oldest connection without a login is shut down for it (its
 * owner frees it soon); connections already shut down but not yet freed
 * still hold descriptors, so past a quarter more the newcomer is refused. */
bool list_connection(connection_data *c)
{
	const int32_t cap = tcpserver_connection_cap();
	std::lock_guard guard(g_open_lock);
	const auto open = static_cast<int32_t>(g_open.size());
	if (open >= cap) {
		if (open >= cap + cap / 4)
			return false;
		connection_data *victim = nullptr;
		for (auto &[serial, other] : g_open) {
			if (!other->authenticated.load() && !other->closing.load()) {
				victim = other;
				break;
			}
		}
		if (!victim)
			return false;
		TCPS_PRINT("Connection limit %d reached, closing the oldest connection without login (%s)\n", cap,
			   victim->remote_ip);
		victim->closing.store(1);
		if (victim->socket > 0)
			shutdown(victim->socket, SHUT_RDWR);
	}
	g_open.emplace(c->serial, c);
	c->listed = true;
	return true;
}

/* A proxy listener's peer is the local TLS proxy; the header it sends
 * first names the client, whose address then stands for the connection
 * (address cap, logins, logs). Only the loopback peer may send one. */
bool take_proxied_address(connection_data *c)
{
	proxy_client client{};
	if (std::strcmp(c->remote_ip, "127.0.0.1") != 0 ||
	    proxy_header_read(c->socket, PROXY_HEADER_DEADLINE_MS, &client) != 0) {
		TCPS_PRINT("No client header from the proxy at %s\n", c->remote_ip);
		return false;
	}
	{
		/* Others read the address under this lock (the cap's victim log). */
		std::lock_guard guard(g_open_lock);
		std::snprintf(c->remote_ip, sizeof c->remote_ip, "%s", client.address);
	}
	if (!take_address_slot(c)) {
		TCPS_PRINT("Too many connections from %s\n", c->remote_ip);
		return false;
	}
	return true;
}

/* ---- waiting connections ---- */

/* Body bytes that every connection of the process holds gathered. */
std::atomic<int64_t> g_body_bytes{0};

void drop_body(connection_data *c)
{
	g_body_bytes.fetch_sub(static_cast<int64_t>(c->body.size()));
	std::string().swap(c->body);
	c->body_ready = false;
}

/* The end of the request under way (request_start_ms >= 0). */
int64_t request_deadline(const connection_data *c)
{
	return c->request_start_ms + TCPSERVER_REQUEST_DEADLINE * 1000LL +
	       c->request_body_bytes * 1000 / TCPSERVER_BODY_MIN_RATE;
}

/* When a waiting connection must go back to a worker even without bytes:
 * its silence limit or its request's deadline. */
int64_t wake_time(const connection_data *c)
{
	int64_t t = c->last_byte_ms + TCPSERVER_IDLE_LIMIT * 1000LL;
	if (c->request_start_ms >= 0)
		t = std::min(t, request_deadline(c) + 1);
	return t;
}

/* Hands a connection that waits for bytes to the accept thread's watch.
 * False when the server is stopping: the caller frees it then. Not one
 * touch of the connection after true, another worker may have it. */
bool park(connection_data *c)
{
	tcpserver *server = c->server;
	{
		std::lock_guard guard(server->lock);
		if (server->stop.load())
			return false;
		server->waiting.push_back(c);
	}
	uint64_t one = 1;
	ssize_t n = write(server->wake_fd, &one, sizeof one);
	(void)n;
	return true;
}

/* ---- accept thread ---- */

void tcpserver_connection_task(void *arg);

/* A new client, listed under the caps; none when there is none or it was
 * refused. */
connection_data *accept_one(tcpserver *server)
{
	sockaddr_storage peer{};
	socklen_t len = sizeof peer;
	int fd = accept4(server->listen_socket, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
	if (server->stop.load()) {
		if (fd > 0)
			close(fd);
		return nullptr;
	}
	if (fd <= 0) {
		if (fd == 0)
			close(fd);
		return nullptr;
	}
	connection_data *c;
	while (!(c = new (std::nothrow) connection_data))
		sleep_ms(10);
	timeval tv{1, 0};
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
	fill_remote_ip(c, peer, len);
	c->open_mark = 1;
	c->socket = fd;
	c->server = server;
	c->user = server->user_data;
	c->serial = g_next_serial.fetch_add(1);
	c->last_byte_ms = plat_mono_us() / 1000;
	/* A proxied connection's slot waits for its client's address. */
	if (!server->proxy_header && !take_address_slot(c)) {
		TCPS_PRINT("Too many connections from %s\n", c->remote_ip);
		tcpserver_connection_free(c);
		return nullptr;
	}
	if (!list_connection(c)) {
		TCPS_PRINT("Too many connections, %s refused\n", c->remote_ip);
		tcpserver_connection_free(c);
		return nullptr;
	}
	return c;
}

/* Accepts clients and watches the connections that wait for bytes; those
 * with bytes, a hang-up, the closing flag or a passed deadline go to a
 * worker. It never blocks on a client, so a new one is accepted and served
 * whatever the others do. */
void tcpserver_listen_thread(tcpserver *server)
{
	pthread_setname_np(pthread_self(), "tcps_listen");
	std::printf("tcpserver_listen_thread[%d], Create thread, pid:%4lu\n", __LINE__,
		    static_cast<unsigned long>(gettid()));

	std::deque<connection_data *> ready; /* for a worker, when a task cell frees up */
	std::vector<pollfd> fds;
	std::vector<connection_data *> watched;
	while (!server->stop.load()) {
		const int64_t now_us = plat_mono_us();
		const int64_t now = now_us / 1000;
		int64_t next = now + 1000; /* closing flags are looked at every second */
		/* While the workers are behind with connections that have bytes,
		 * new clients wait in the listen queue: a flood cannot pile up
		 * open connections faster than they are worked off. */
		const bool accepting = static_cast<int32_t>(ready.size()) < std::max(server->worker_count, 1);
		fds.assign({{server->listen_socket, static_cast<short>(accepting ? POLLIN : 0), 0},
			    {server->wake_fd, POLLIN, 0}});
		watched.clear();
		{
			std::lock_guard guard(server->lock);
			for (connection_data *c : server->waiting) {
				fds.push_back({c->socket, POLLIN, 0});
				watched.push_back(c);
				next = std::min(next, wake_time(c));
			}
		}
		/* Connections for a worker are retried in 20 ms of real time: a
		 * task cell frees up without the clock moving. */
		int rc = ready.empty() ? plat_poll_until(fds.data(), fds.size(),
							 now_us + std::clamp<int64_t>(next - now, 0, 1000) * 1000)
				       : poll(fds.data(), fds.size(), 20);
		if (server->stop.load())
			break;
		if (rc < 0 && errno != EINTR) {
			TCPS_PRINT("Poll fail\n\n");
			sleep_ms(100);
			continue;
		}
		if (rc > 0 && (fds[1].revents & POLLIN)) {
			uint64_t count;
			ssize_t n = read(server->wake_fd, &count, sizeof count);
			(void)n;
		}
		const int64_t after = plat_mono_us() / 1000;
		{
			std::lock_guard guard(server->lock);
			for (size_t i = 0; i < watched.size(); i++) {
				connection_data *c = watched[i];
				if (fds[i + 2].revents == 0 && !c->closing.load() && after < wake_time(c))
					continue;
				auto &w = server->waiting;
				auto it = std::find(w.begin(), w.end(), c);
				if (it != w.end()) {
					*it = w.back();
					w.pop_back();
				}
				ready.push_back(c);
			}
		}
		/* A burst of clients is taken in one go, up to a bound. */
		if (rc > 0 && (fds[0].revents & POLLIN))
			for (int i = 0; i < 32; i++) {
				connection_data *c = accept_one(server);
				if (!c)
					break;
				ready.push_back(c);
			}
		while (!ready.empty()) {
			int32_t added = tpool_add_task(server->pool, tcpserver_connection_task, ready.front(), 0);
			if (added == -2)
				break; /* every cell in use: again in a moment */
			if (added != 0) {
				TCPS_PRINT("An error had occurred while adding a task.\n\n");
				tcpserver_connection_free(ready.front());
			}
			ready.pop_front();
		}
	}
	/* Stopping: no worker runs these again. */
	std::vector<connection_data *> left;
	{
		std::lock_guard guard(server->lock);
		left.swap(server->waiting);
	}
	left.insert(left.end(), ready.begin(), ready.end());
	for (connection_data *c : left)
		tcpserver_connection_free(c);
}

/* ---- connection task ---- */

/* Appends bytes (at most one read chunk) to recv_buf; on overflow the
 * oldest bytes go. */
void append_recv(connection_data *c, const char *data, int32_t n)
{
	static_assert(TCPSERVER_READ_CHUNK < TCPSERVER_RECV_BUF_SIZE);
	if (n <= 0)
		return;
	int32_t drop = c->recv_len + n - TCPSERVER_RECV_BUF_SIZE;
	if (drop > 0) {
		std::memmove(c->recv_buf, c->recv_buf + drop, c->recv_len - drop);
		c->recv_len -= drop;
	}
	std::memcpy(c->recv_buf + c->recv_len, data, n);
	c->recv_len += n;
	c->recv_buf[c->recv_len] = '\0';
}

/* gather: the peer has sent nothing more yet. */
constexpr int32_t GATHER_WAIT = -2;

/* Gathers what the read mode asks for, as far as the peer has sent it: the
 * count completed (a line or a count appended to recv_buf; a body's
 * length), GATHER_WAIT when the peer has nothing more yet, -1 to close. */
int32_t gather(connection_data *c)
{
	const bool body = c->read_mode == TCPSERVER_READ_BODY;
	const bool line = c->read_mode == TCPSERVER_READ_LINE;
	const int32_t want = line ? TCPSERVER_READ_CHUNK : std::min(c->wanted, TCPSERVER_READ_CHUNK);
	for (;;) {
		if (c->closing.load() || server_stopping(c) || pending_error(c->socket) != 0)
			return -1;
		const int64_t now = plat_mono_us() / 1000;
		/* A request under way has one deadline, however its bytes trickle. */
		if (c->request_start_ms < 0 && (c->gathered_len > 0 || c->recv_len > 0 || body))
			c->request_start_ms = now;
		if (c->request_start_ms >= 0 && now > request_deadline(c))
			return -1;
		char *into = c->gathered + c->gathered_len;
		int32_t room = line ? 1 : want - c->gathered_len;
		if (body) {
			int64_t left = c->wanted - static_cast<int64_t>(c->body.size());
			if (left <= 0) {
				c->body_ready = true;
				return static_cast<int32_t>(c->body.size());
			}
			into = c->gathered;
			room = static_cast<int32_t>(std::min<int64_t>(left, TCPSERVER_READ_CHUNK));
		}
		ssize_t n = recv(c->socket, into, static_cast<size_t>(room), MSG_DONTWAIT);
		if (n == 0)
			return -1;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN && errno != EWOULDBLOCK)
				return -1;
			return now - c->last_byte_ms >= TCPSERVER_IDLE_LIMIT * 1000LL ? -1 : GATHER_WAIT;
		}
		c->last_byte_ms = now;
		if (body) {
			if (g_body_bytes.fetch_add(n) + n > TCPSERVER_BODY_BUDGET) {
				g_body_bytes.fetch_sub(n);
				TCPS_PRINT("Body bytes over the budget, %s closed\n", c->remote_ip);
				return -1;
			}
			c->body.append(into, static_cast<size_t>(n));
			c->request_body_bytes += n;
			continue;
		}
		c->gathered_len += static_cast<int32_t>(n);
		char last = c->gathered[c->gathered_len - 1];
		if (c->gathered_len >= want || (line && (last == '\n' || last == '\0'))) {
			int32_t got = c->gathered_len;
			append_recv(c, c->gathered, got);
			c->gathered_len = 0;
			return got;
		}
	}
}

/* Runs a connection until it waits for bytes (then it goes back to the
 * accept thread's watch), is taken over, or ends. */
void tcpserver_connection_task(void *arg)
{
	auto *c = static_cast<connection_data *>(arg);
	tcpserver *server = c->server;

	if (!c->connected) {
		if (server->proxy_header && !take_proxied_address(c)) {
			tcpserver_connection_free(c);
			return;
		}
		c->connected = true;
		if (server->on_connect)
			server->on_connect(c, c->remote_ip, &c->user);
		c->last_byte_ms = plat_mono_us() / 1000;
	}

	while (!c->closing.load()) {
		if (!(c->read_mode == 0 && c->wanted <= 0)) {
			int32_t got = gather(c);
			if (got == GATHER_WAIT) {
				if (park(c))
					return;
				break;
			}
			if (got < 0)
				break;
		}
		int32_t before = c->recv_len;
		int32_t rc = server->on_data(c, c->remote_ip, c->recv_buf, c->recv_len, c->user,
					     &c->read_mode, &c->wanted);
		/* A connection taken over keeps its address slot and its place
		 * under the cap until its new owner frees it, which may already
		 * have happened: not one more touch of it here. */
		if (rc == TCPSERVER_DATA_TAKEN)
			return;
		/* Time spent in on_data is not the peer's silence. */
		c->last_byte_ms = plat_mono_us() / 1000;
		/* A message was taken off the buffer: the next one starts its own clock. */
		if (rc == TCPSERVER_DATA_CONSUMED || c->recv_len < before) {
			c->request_start_ms = -1;
			c->request_body_bytes = 0;
		}
		if (c->read_mode < TCPSERVER_READ_COUNTED || c->read_mode > TCPSERVER_READ_BODY)
			c->read_mode = TCPSERVER_READ_COUNTED;
		if (c->wanted <= 0)
			c->wanted = 1;
		if (rc == TCPSERVER_DATA_KEEP)
			continue;
		if (rc == TCPSERVER_DATA_CONSUMED) {
			c->recv_len = 0;
			std::memset(c->recv_buf, 0, sizeof c->recv_buf);
			continue;
		}
		break;
	}
	tcpserver_connection_free(c);
}

/* ---- create ---- */

tcpserver *server_create(bool v6, int32_t port, int32_t worker_count, int32_t any_address,
			 tcpserver_connect_callback on_connect, tcpserver_close_callback on_close,
			 tcpserver_data_callback on_data, const tcpserver_owner *owner = nullptr)
{
	const char *kind = v6 ? "TCP6 server" : "TCP server";
	if (worker_count < 0 || !on_data || port <= 0)
		return nullptr;
	auto *server = new (std::nothrow) tcpserver;
	if (!server) {
		TCPS_PRINT("Can't allocate memory for %s\n\n", kind);
		return nullptr;
	}
	server->ipv6 = v6 ? 1 : 0;
	server->pool = tpool_create(worker_count, worker_count, v6 ? "tcp_s_ipv6" : "tcp_s_ipv4");
	server->port = port;
	server->worker_count = worker_count;
	server->on_data = on_data;
	server->on_connect = on_connect;
	server->on_close = on_close;
	/* Filled before the accept thread exists, so no early client sees them unset. */
	if (owner) {
		server->user_data = owner->user_data;
		server->owner_protocol = owner->protocol;
		server->max_per_address.store(owner->max_per_address);
		server->proxy_header = owner->proxy_header;
	}

	auto fail = [&](const char *what) -> tcpserver * {
		if (what)
			TCPS_PRINT("%s %s\n\n", what, kind);
		if (server->pool)
			tpool_destroy(server->pool, 1);
		if (server->listen_socket >= 0) {
			shutdown(server->listen_socket, SHUT_RDWR);
			close(server->listen_socket);
		}
		if (server->wake_fd >= 0)
			close(server->wake_fd);
		delete server;
		return nullptr;
	};
	if (!server->pool)
		return fail("Can't allocate memory for");
	server->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (server->wake_fd < 0)
		return fail("Can't create the wake-up descriptor for");

	/* Non-blocking: the accept thread takes a burst until the queue is empty. */
	server->listen_socket = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (server->listen_socket < 0)
		return fail("Can't create socket for");
	int one = 1, zero = 0;
	setsockopt(server->listen_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	int rc;
	if (v6) {
		setsockopt(server->listen_socket, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
		sockaddr_in6 addr{};
		addr.sin6_family = AF_INET6;
		addr.sin6_port = htons(static_cast<uint16_t>(port));
		if (any_address)
			addr.sin6_addr = in6addr_any;
		else
			inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
		rc = bind(server->listen_socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
	} else {
		sockaddr_in addr{};
		addr.sin_family = AF_INET;
		addr.sin_port = htons(static_cast<uint16_t>(port));
		addr.sin_addr.s_addr = any_address ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
		rc = bind(server->listen_socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
	}
	if (rc != 0)
		return fail("Can't bind any interface for");
	/* Room for a burst of clients between two turns of the accept thread. */
	if (listen(server->listen_socket, 128) != 0)
		return fail("Can't listen socket for");
	try {
		server->accept_thread = std::thread(tcpserver_listen_thread, server);
	} catch (...) {
		return fail("Can't bind any interface for");
	}
	return server;
}

} // namespace

/* ---- create / free ---- */

tcpserver *tcpserver_init6(int32_t port, int32_t worker_count, int32_t any_address,
			   tcpserver_connect_callback on_connect, tcpserver_close_callback on_close,
			   tcpserver_data_callback on_data)
{
	return server_create(true, port, worker_count, any_address, on_connect, on_close, on_data);
}

tcpserver *tcpserver_init6_owned(int32_t port, int32_t worker_count, int32_t any_address,
				 tcpserver_connect_callback on_connect, tcpserver_close_callback on_close,
				 tcpserver_data_callback on_data, const tcpserver_owner &owner)
{
	return server_create(true, port, worker_count, any_address, on_connect, on_close, on_data, &owner);
}

tcpserver *tcpserver_init(int32_t port, int32_t worker_count, int32_t any_address,
			  tcpserver_connect_callback on_connect, tcpserver_close_callback on_close,
			  tcpserver_data_callback on_data)
{
	return server_create(false, port, worker_count, any_address, on_connect, on_close, on_data);
}

void tcpserver_free(tcpserver *server)
{
	if (!server)
		return;
	server->stop.store(1);
	/* The accept thread first, woken at once: it frees the connections
	 * that wait for bytes, and joining it before the pool goes keeps it
	 * from adding to a freed pool. Tasks still running free their own. */
	uint64_t one = 1;
	ssize_t woken = write(server->wake_fd, &one, sizeof one);
	(void)woken;
	if (server->accept_thread.joinable())
		server->accept_thread.join();
	tpool_destroy(server->pool, 1);
	server->pool = nullptr;
	{ std::lock_guard barrier(server->lock); }
	/* What is left of this server's connections was taken over by its
	 * protocol: end them and cut them loose from the server that goes. */
	{
		std::lock_guard guard(g_open_lock);
		for (auto &[serial, c] : g_open) {
			if (c->server != server)
				continue;
			c->closing.store(1);
			if (c->socket > 0)
				shutdown(c->socket, SHUT_RDWR);
			c->server = nullptr;
			c->counted = false;
		}
		std::lock_guard slots(g_address_lock);
		g_per_address.erase(server);
	}
	if (server->listen_socket >= 0) {
		shutdown(server->listen_socket, SHUT_RDWR);
		close(server->listen_socket);
		server->listen_socket = -1;
	}
	close(server->wake_fd);
	delete server;
}

void tcpserver_connection_free(connection_data *connection)
{
	if (!connection)
		return;
	{
		std::lock_guard guard(g_open_lock);
		if (connection->listed) {
			g_open.erase(connection->serial);
			connection->listed = false;
		}
		if (connection->counted && connection->server)
			release_address_slot(connection->server, connection->remote_ip);
		connection->counted = false;
	}
	drop_body(connection);
	if (connection->socket != 0) {
		if (connection->socket > 0) {
			shutdown(connection->socket, SHUT_RDWR);
			close(connection->socket);
		}
		connection->open_mark = 1;
		connection->closing.store(1);
		connection->socket = 0;
		connection->recv_len = 0;
		if (connection->server && connection->server->on_close)
			connection->server->on_close(connection, connection->remote_ip, &connection->user);
		if (connection->session) {
			if (connection->session_free)
				connection->session_free(connection->session);
			else
				std::free(connection->session);
			connection->session = nullptr;
		}
	}
	delete connection;
}

/* ---- I/O operations ---- */

int32_t tcpserver_send_by_connection(connection_data *connection, const void *data, int32_t length)
{
	if (!data || length <= 0 || !connection || server_stopping(connection) ||
	    connection->socket <= 0)
		return -1;
	const char *p = static_cast<const char *>(data);
	int32_t sent = 0;
	while (sent < length) {
		if (pending_error(connection->socket) != 0)
			return -1;
		int rc = wait_fd(connection->socket, true, 3);
		if (rc == 0) {
			sleep_ms(10);
			return -1;
		}
		if (rc < 0)
			return -1;
		ssize_t n = send(connection->socket, p + sent, length - sent, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EINTR) {
				std::printf("interrupt fd=%d\n", connection->socket);
				continue;
			}
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				std::printf("busy fd=%d\n", connection->socket);
				sleep_ms(10);
				continue;
			}
			return -1;
		}
		sent += static_cast<int32_t>(n);
	}
	return 0;
}

int32_t tcpserver_sendfile_by_connection(connection_data *connection, const char *path,
					 int64_t offset, int64_t length)
{
	if (!connection || !path || server_stopping(connection) || connection->socket <= 0)
		return -1;
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		TCPS_PRINT("file not found, %s\n", path);
		return -1;
	}
	int32_t result = tcpserver_sendfd_by_connection(connection, fd, offset, length);
	if (result != 0)
		TCPS_PRINT("send file error, file:%s\n", path);
	close(fd);
	return result;
}

int32_t tcpserver_sendfd_by_connection(connection_data *connection, int fd, int64_t offset, int64_t length)
{
	if (!connection || fd < 0 || server_stopping(connection) || connection->socket <= 0)
		return -1;
	int64_t count = length;
	if (count <= 0) {
		struct stat st{};
		count = fstat(fd, &st) == 0 ? st.st_size : 0;
	}
	off_t off = static_cast<off_t>(offset);
	int32_t result = 0;
	while (count > 0) {
		ssize_t n = sendfile(connection->socket, fd, &off, static_cast<size_t>(count));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			result = -1;
			break;
		}
		/* 0: the file ended (it may have shrunk since its size was taken). */
		if (n == 0)
			break;
		count -= n;
	}
	return result;
}

int32_t tcpserver_read_by_connection(connection_data *connection, void *buffer, int32_t size,
				     int32_t timeout_seconds, int32_t read_fully)
{
	if (!buffer || size <= 0 || !connection || server_stopping(connection) ||
	    connection->socket <= 0)
		return -1;
	char *p = static_cast<char *>(buffer);
	int32_t got = 0;
	while (got < size) {
		if (pending_error(connection->socket) != 0)
			return -1;
		int rc = wait_fd(connection->socket, false, timeout_seconds);
		if (rc <= 0)
			return got;
		ssize_t n = recv(connection->socket, p + got, size - got, 0);
		if (n == 0)
			return -1;
		if (n < 0)
			return got;
		got += static_cast<int32_t>(n);
		if (!read_fully)
			break;
	}
	return got;
}

int32_t tcpserver_read_request(connection_data *connection, void *buffer, int32_t size,
			       int32_t timeout_seconds)
{
	if (!buffer || size <= 0 || !connection || server_stopping(connection) ||
	    connection->socket <= 0 || pending_error(connection->socket) != 0)
		return -1;
	const bool timed = connection->request_start_ms >= 0;
	const int64_t now_us = plat_mono_us();
	int64_t wait_ms = std::max(timeout_seconds, 0) * 1000LL;
	if (timed) {
		int64_t left = request_deadline(connection) - now_us / 1000;
		if (left <= 0)
			return -1;
		wait_ms = std::min(wait_ms, left);
	}
	pollfd p{connection->socket, POLLIN, 0};
	int rc = plat_poll_until(&p, 1, now_us + wait_ms * 1000);
	if (rc <= 0)
		return timed && plat_mono_us() / 1000 >= request_deadline(connection) ? -1 : 0;
	ssize_t n = recv(connection->socket, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
	if (n == 0)
		return -1;
	if (n < 0)
		return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
	connection->request_body_bytes += n;
	return static_cast<int32_t>(n);
}

bool tcpserver_take_body(connection_data *connection, std::string *out)
{
	if (!connection || !out || !connection->body_ready)
		return false;
	g_body_bytes.fetch_sub(static_cast<int64_t>(connection->body.size()));
	*out = std::move(connection->body);
	connection->body.clear();
	connection->body_ready = false;
	return true;
}

/* ---- queries ---- */

int32_t tcpserver_get_socket(connection_data *connection)
{
	if (!connection || connection->socket <= 0)
		return -1;
	return connection->socket;
}

int32_t tcpserver_get_remote_ip(connection_data *connection, char *buffer, int32_t size)
{
	if (!connection || !buffer || size <= 0 || !connection->remote_ip[0])
		return -1;
	std::snprintf(buffer, static_cast<size_t>(size), "%s", connection->remote_ip);
	return 1;
}

int32_t tcpserver_get_account(connection_data *connection, char *buffer, int32_t size)
{
	if (!connection || !buffer || size <= 0 || !connection->account[0])
		return -1;
	std::snprintf(buffer, static_cast<size_t>(size), "%s", connection->account);
	return 1;
}

int32_t tcpserver_set_qos(connection_data *connection, int32_t dscp)
{
	if (!connection || connection->socket <= 0 || dscp < 0)
		return -1;
	unsigned char tos = static_cast<unsigned char>((dscp * 4) & 0xff);
	/* IPv6 sockets carry IPv4-mapped peers too: set both classes. */
	int rc = setsockopt(connection->socket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
	if (connection->server && connection->server->ipv6) {
		int tclass = tos;
		int rc6 = setsockopt(connection->socket, IPPROTO_IPV6, IPV6_TCLASS, &tclass, sizeof tclass);
		if (rc != 0)
			rc = rc6;
	}
	return rc == 0 ? 1 : -1;
}

void tcpserver_set_authenticated(connection_data *connection)
{
	if (connection)
		connection->authenticated.store(1);
}

int32_t tcpserver_connection_cap(void)
{
	rlimit limit{};
	rlim_t descriptors = 1024;
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
		descriptors = limit.rlim_cur;
	rlim_t cap = descriptors / TCPSERVER_CONNECTION_SHARE;
	if (cap < TCPSERVER_CONNECTIONS_MIN)
		cap = TCPSERVER_CONNECTIONS_MIN;
	if (cap > TCPSERVER_CONNECTIONS_MAX)
		cap = TCPSERVER_CONNECTIONS_MAX;
	return static_cast<int32_t>(cap);
}

int32_t tcpserver_open_connections(void)
{
	std::lock_guard guard(g_open_lock);
	return static_cast<int32_t>(g_open.size());
}
