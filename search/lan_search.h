/*
 * lan_search.h - the camera's own LAN device-search protocol on UDP 4000.
 *
 * A datagram is "KV274" and items of type (1 byte), length (1 byte) and
 * value; a type byte 0 ends a request's list (answers carry none). The
 * first item (type 16, length 6) addresses the request: all zeros is a
 * query to every camera, this camera's MAC a set request for it, any other
 * MAC is not for it. Every item is answered with its type, length and a
 * value of that length (the query value, or zeros for a set), to
 * 224.0.0.1:8864 and to the sender's port 8864.
 *
 * A set request changes settings only once authorised: from its start
 * when "device.ipscan_bypass" is 1, else from the item 39 (password) on
 * whose earlier item 38 (name) names an administrator. Item 39 goes
 * through the web server's login lock-out. Every change a set request
 * makes leaves a system-log row with the datagram's source address.
 *
 * Bounds: items are checked against the datagram (a length past its end
 * ends the walk), a text ends at its item's length or first zero byte, and
 * the answer holds the whole items that fit in 1024 bytes.
 *
 * Threads: only the port-4000 listener calls in, so requests never overlap.
 */
#ifndef SEARCH_LAN_SEARCH_H
#define SEARCH_LAN_SEARCH_H

#include <cstdint>

#define SEARCH_LAN_MAGIC "KV274"
#define SEARCH_LAN_ANSWER_PORT 8864
#define SEARCH_LAN_ANSWER_GROUP "224.0.0.1"
#define SEARCH_LAN_ANSWER_SIZE 1024
#define SEARCH_LAN_VERSION "12.1.001.4420"

/* The port-4000 listener's callback (sender is a sockaddr_in). Always 0. */
int32_t search_lan_callback(const char *data, int32_t length, const void *sender, int32_t socket);

/* Handles length bytes of items (the datagram after the magic) as a query
 * (mode 0) or set request (mode 1) from sender (IPv4, network order), sends
 * the answer and returns its length. */
int32_t search_kv274_command(const unsigned char *items, int32_t length, int32_t mode, uint32_t sender);

/* Start of a service run: the camera's MAC (6 bytes, as read from eth0)
 * and no reboot pending. */
void search_lan_reset(const unsigned char *mac);

/* ---- test hooks ---- */

/* What the protocol reaches outside itself; the default is the
 * configuration store, netcfg, the web's login check and lock-out, the UDP
 * senders and main_reboot. */
struct search_lan_ops {
	int32_t (*get)(const char *key, char *buffer, int32_t size); /* 0 read */
	int32_t (*set)(const char *key, const char *value);
	int32_t (*commit)();
	int32_t (*delete_files)(const int32_t *ids, int32_t count);
	void (*send)(uint32_t address, int32_t port, const void *data, int32_t length);
	/* 0 when user and password are an administrator's and the sender is
	 * not locked out; a failure counts toward the lock-out. */
	int32_t (*admin_login)(const char *user, const char *password, uint32_t sender);
	int32_t (*set_mac)(const char *mac); /* 1 changed, 0 equal, -1 refused */
	int32_t (*set_ip)(const char *address);
	int32_t (*set_netmask)(const char *netmask);
	int32_t (*set_gateway)(const char *gateway);
	/* The interface's address (what 0), netmask (1) or default gateway (2)
	 * as text into out (64 bytes): 0, else -1. */
	int32_t (*interface_value)(const char *interface_name, int32_t what, char *out);
	void (*run)(const char *command);
	void (*reboot)();
	/* One system-log row (nullptr: none). */
	void (*add_log)(const char *ip, const char *user, const char *text);
};
void search_lan_test_set_ops(const search_lan_ops *ops);

#endif
