/*
 * search.h - the discovery side of camd: the LAN device-search socket (UDP
 * 4000, lan_search.h), the WS-Discovery socket (UDP 3702 joined to
 * 239.255.255.250, whose datagrams go to the handler the ONVIF library
 * attaches), the plug-in event socket "/tmp/udp_unix", and small helpers on
 * network interfaces and the default route.
 *
 * A running plug-in package reports an event with one datagram on
 * "/tmp/udp_unix" (little-endian integers):
 *   offset 0  "UMV0"
 *   offset 4  "1"
 *   offset 5  int32, must be 0
 *   offset 9  int32 text length
 *   offset 13 the event text
 * Each valid datagram raises the plug-in event trigger (type 22, index 0)
 * as a text status; anything else is ignored.
 *
 * Floors: search/ is a library above camd_service, which opens and closes
 * it through service_search_ops (attached by the program). The WS-Discovery
 * handler lives in the ONVIF library beside it; it reaches this module's
 * socket only through search_discovery_ops, which the program attaches
 * before start-up.
 *
 * Threads: the service core opens and closes; every socket has a thread of
 * its own for its callback. The MAC and the features are filled in before
 * any socket opens and only read afterwards.
 */
#ifndef SEARCH_SEARCH_H
#define SEARCH_SEARCH_H

#include <cstddef>
#include <cstdint>

/* Path of the plug-in event socket. */
#define SEARCH_UDP_UNIX_PATH "/tmp/udp_unix"
/* Trigger raised by a plug-in event datagram. */
#define SEARCH_PLUGIN_TRIGGER_TYPE 22
/* The LAN device-search port and the WS-Discovery group and port. */
#define SEARCH_LAN_PORT 4000
#define SEARCH_WSD_GROUP "239.255.255.250"
#define SEARCH_WSD_PORT 3702

/* Opens the LAN search and WS-Discovery listeners and, when FEATURE_SYS_VPKG
 * is set, the plug-in event socket (registering its trigger); reads eth0's
 * MAC and the feature values first. A listener that cannot open stays
 * closed. */
void search_init();
/* Closes what search_init opened; no callback runs afterwards. */
void search_close();

/* The plug-in event reader (the socket's receive callback): a valid
 * datagram (see above, with the text inside the datagram) raises trigger 22
 * index 0 with kind 3 (text), a heap copy of the text and force 1. Always 0. */
int32_t search_udp_unix_callback(const char *data, int32_t length, const void *sender, int32_t socket);

/* ---- the WS-Discovery handler above ---- */

struct search_discovery_ops {
	/* One datagram of the 3702 socket: (datagram, length, the sender's
	 * sockaddr_in, the listener's socket, to answer from). */
	int32_t (*datagram)(const char *data, int32_t length, const void *sender, int32_t socket);
};
/* Attaches the handler (nullptr detaches: datagrams are dropped). */
void search_attach_discovery(const search_discovery_ops *ops);

/* ---- state read at start ---- */

/* Feature values read once by search_init. */
struct search_feature_values {
	int32_t audio_out;
	int32_t audio_in;
	int32_t max_digital_output;
	int32_t max_digital_input;
	int32_t auto_focus;
	int32_t audio_enable;
	int32_t sd_card;
};
const search_feature_values &search_features();
/* eth0's hardware address as read at start (zeros when unread). */
const unsigned char *search_device_mac();
/* "00000000-0000-0000-0000-" and the twelve hex digits of ethaddr (case as
 * stored) into buffer, cut to size (cleared first). */
void search_device_uuid(char *buffer, size_t size);

/* ---- interface helpers (get_ip_by_interface is in common_function.h) ---- */

/* The interface's IPv4 netmask as dotted text into output (16 bytes or
 * more): 0, or -1 (output untouched). */
int32_t get_mask_by_interface(const char *interface_name, char *output);
/* The interface's 6-byte hardware address: 0, or -1 (output untouched). */
int32_t get_mac_by_interface(const char *interface_name, unsigned char *output);
/* Reads wlan0's (which 1) or eth0's (else) address into the module's MAC,
 * logs it and returns the module's MAC. */
const unsigned char *get_mac(int32_t which);
/* The gateway of the interface's default route from the kernel's route
 * table as dotted text (16 bytes or more): 0, or -1 when there is none. */
int32_t search_get_gateway_by_route(const char *interface_name, char *output);
/* The gateway of the system's default route (any interface), cut to size:
 * 0, or -1 when there is none. */
int32_t search_get_default_gateway(char *output, int32_t size);

/* ---- test hooks ---- */

/* Replaces TriggerH for the reader (nullptr: TriggerH). */
typedef int32_t (*search_trigger_fn)(int32_t trigger_type, int32_t index, int32_t kind, int32_t status,
				     int32_t value, int32_t add_value, const char *text, int32_t text_length,
				     int32_t text_mode, int32_t force);
void search_test_set_trigger(search_trigger_fn fn);
/* Reads the route table from path (nullptr: /proc/net/route). */
void search_test_set_route_file(const char *path);

#endif
