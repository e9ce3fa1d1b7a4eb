/*
 * search.h - discovery: LAN device search and WS-Discovery (not built yet),
 * and the plug-in event socket "/tmp/udp_unix" that runs beside them.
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
 */
#ifndef SEARCH_SEARCH_H
#define SEARCH_SEARCH_H

#include <cstdint>

/* Path of the plug-in event socket. */
#define SEARCH_UDP_UNIX_PATH "/tmp/udp_unix"
/* Trigger raised by a plug-in event datagram. */
#define SEARCH_PLUGIN_TRIGGER_TYPE 22

/* Opens the discovery sockets; when FEATURE_SYS_VPKG is set, also the
 * plug-in event socket (its listener thread runs until search_close). */
void search_init();
/* Closes what search_init opened; the callback runs no more afterwards. */
void search_close();

/* The plug-in event reader (the socket's receive callback): a valid
 * datagram (see above, with the text inside the datagram) raises trigger 22
 * index 0 with kind 3 (text), a heap copy of the text and force 1. Always 0. */
int32_t search_udp_unix_callback(const char *data, int32_t length, const void *sender, int32_t socket);

/* ---- test hooks ---- */

/* Replaces TriggerH for the reader (nullptr: TriggerH). */
typedef int32_t (*search_trigger_fn)(int32_t trigger_type, int32_t index, int32_t kind, int32_t status,
				     int32_t value, int32_t add_value, const char *text, int32_t text_length,
				     int32_t text_mode, int32_t force);
void search_test_set_trigger(search_trigger_fn fn);

#endif
