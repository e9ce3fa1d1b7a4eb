/*
 * udp_server.h - datagram facilities beside the TCP framework: the UDP
 * listener (thread "udps_listen", optionally joined to an IPv4 multicast
 * group), the UNIX datagram listener (thread "udpunix_listen"), one-shot
 * senders, and the UDP client used to send RTP/RTCP and read RTCP.
 *
 * A listener hands every datagram of 2 bytes or more to its callback, on its
 * own thread, in arrival order; after its free call no callback runs.
 * Messages go to standard output with the prefix "function[line], ".
 */
#ifndef COMPONENT_UDP_SERVER_H
#define COMPONENT_UDP_SERVER_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

/* (datagram, length, sender's address (sockaddr_in or sockaddr_un), listener
 * socket); the result is not used. */
typedef int32_t (*udpserver_callback)(const char *data, int32_t length, const void *sender,
				      int32_t socket);

/* One UDP or UNIX datagram listener. */
struct udpserver {
	std::atomic<int32_t> stop{0};
	int32_t socket = -1;
	char address[20] = {}; /* multicast group (UDP) */
	int32_t port = 0;
	udpserver_callback callback = nullptr;
	std::thread thread;
	std::mutex lock;
	char path[108] = {};   /* bound path (UNIX) */
};

/* Sending/receiving endpoint on a fixed local port. */
struct udpclient {
	int32_t socket = -1;
	int32_t port = 0;
};

/* ---- listeners ---- */

/* A running listener on port (> 0) on every interface, joined to the group
 * address when join is 1; none on failure (printed; none silently for a bad
 * port or no callback). */
udpserver *udpserver_init(const char *address, int32_t port, int32_t join,
			  udpserver_callback callback);
/* Stops and frees it; the callback never runs afterwards. None is ignored. */
void udpserver_free(udpserver *server);
/* A running UNIX datagram listener on path (a stale file there is removed
 * first); none on failure. */
udpserver *udp_unix_init(const char *path, udpserver_callback callback);
/* Stops the listener and frees it; its socket file is left behind. */
void udp_unix_free(udpserver *server);

/* ---- one-shot senders (failures are only printed) ---- */

/* One datagram to address (none: 0.0.0.0) and port over a new socket. */
void udpserver_send_data(const char *address, int32_t port, const void *data, int32_t length);
/* The same to an IPv4 address in network order. */
void udpserver_send_data_int_ip(uint32_t address, int32_t port, const void *data,
				int32_t length);
/* Replies from the listener's socket to the address and port stored in it. */
void udpserver_send_data_by_handler(udpserver *server, const void *data, int32_t length);
/* One datagram to a UNIX datagram path: the length, or -1. */
int32_t udp_unix_send_data(const char *path, const void *data, int32_t length);

/* ---- client ---- */

/* A client bound to the local port on every interface; none on failure. */
udpclient *udpclient_create(int32_t port);
void udpclient_free(udpclient *client);
/* Sends one datagram marked with TOS = dscp * 4. Returns length even when
 * sendto fails (that is only logged: datagrams may be lost anyway); -1 only
 * for a missing client or data, or a non-positive length. */
int32_t udpclient_send_data(udpclient *client, const char *address, int32_t port,
			    const void *data, int32_t length, int32_t dscp);
/* Returns the bytes received. 0 means nothing came within timeout_seconds,
 * or the buffer, size or client was unusable; -1 means the socket is invalid
 * or a zero-length datagram arrived. */
int32_t udpclient_read_data(udpclient *client, void *buffer, int32_t size,
			    int32_t timeout_seconds, int32_t read_fully);

#endif
