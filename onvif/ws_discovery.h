/*
 * ws_discovery.h - WS-Discovery (the 2005/04 draft ONVIF uses) on
 * 239.255.255.250:3702: the Hello at ONVIF start and from the Hello job,
 * the Bye before a reboot, and the answers to Probes that arrive on the
 * search module's 3702 socket (attached as its discovery handler).
 *
 * A Probe for the device's types gets a Hello (to the group only: a Hello
 * unicast to the prober makes clients list the camera twice) and
 * ProbeMatches to the prober and the group; a Probe by scopes gets
 * ProbeMatches when a scope matches; a Probe of neither gets ProbeMatches.
 * Nothing is sent while the device is not discoverable
 * ("onvif.DiscoveryMode" 0). Answered Probes are rationed per second of
 * the platform's monotonic clock (below), so that forged Probes gain an
 * attacker nothing.
 *
 * Threads: Probes on the listener's thread, Hello and Bye on their callers';
 * they share the discoverable flag (atomic) and read-only settings.
 */
#ifndef ONVIF_WS_DISCOVERY_H
#define ONVIF_WS_DISCOVERY_H

#include <cstdint>
#include <string>

#include "search/search.h"

/* Probes answered a second, in all and from one source address; the rest
 * of the second's Probes go unanswered. */
#define WSD_ANSWERS_PER_SECOND 16
#define WSD_ANSWERS_PER_SOURCE 4

/* The 3702 datagram handler: -1 for no datagram or while not discoverable,
 * else 0. sender is the prober's sockaddr_in, socket the listener's. */
int32_t search_callback_function_onvif(const char *data, int32_t length, const void *sender, int32_t socket);
/* The handler as the program attaches it to the search module. */
extern const search_discovery_ops onvif_discovery_ops;

/* The discoverable flag: loaded from "onvif.DiscoveryMode" (not 0:
 * discoverable) at ONVIF start, set by SetDiscoveryMode. */
void onvif_discovery_load_mode();
void onvif_discovery_set_discoverable(int32_t flag);
int32_t onvif_discovery_is_discoverable();

/* The messages (exposed for tests): the service Hello, the Bye, the Hello
 * answering a Probe and ProbeMatches for the Probe's MessageID. */
std::string onvif_discovery_hello_text();
std::string onvif_discovery_bye_text();
std::string onvif_discovery_probe_hello_text();
std::string onvif_discovery_probe_matches_text(const std::string &relates_to);
/* The scopes a Probe reply lists before the configurable ones. */
std::string search_onvif_scopes();

/* ---- test hooks ---- */

struct onvif_discovery_sender {
	void (*to_group)(const char *data, int32_t length);
	/* From the listener's socket back to the prober. */
	void (*to_sender)(int32_t socket, const void *sender, const char *data, int32_t length);
};
/* nullptr: the real sockets. */
void onvif_discovery_test_set_sender(const onvif_discovery_sender *sender);

#endif
