/*
 * onvif_network.h - ONVIF's view and control of the camera's networking:
 * its name, eth0's address, the gateway, the web and RTSP ports, name
 * servers, DDNS, the time server and whether probes are answered.
 *
 * Stored values are applied by the network-restart job a second later (an
 * interface change is announced by a Hello three seconds later); the host
 * name, the protocols' enabled flags, the DNS search domain and the DDNS
 * type live in memory only, for the replies. Every value that reaches the
 * network scripts is checked first: addresses with inet_pton, prefix
 * lengths 0..32, ports 1..65535, server names as host names.
 */
#ifndef ONVIF_ONVIF_NETWORK_H
#define ONVIF_ONVIF_NETWORK_H

#include <cstdint>

#include "common_functions/ipv4_address.h"
#include "onvif/onvif_device.h"

ONVIF_DEVICE_HANDLER(Onvif_GetHostname);
ONVIF_DEVICE_HANDLER(Onvif_SetHostname);
ONVIF_DEVICE_HANDLER(Onvif_GetNetworkInterfaces);
ONVIF_DEVICE_HANDLER(Onvif_SetNetworkInterfaces);
ONVIF_DEVICE_HANDLER(Onvif_GetNetworkDefaultGateway);
ONVIF_DEVICE_HANDLER(Onvif_SetNetworkDefaultGateway);
ONVIF_DEVICE_HANDLER(Onvif_GetNetworkProtocols);
ONVIF_DEVICE_HANDLER(Onvif_SetNetworkProtocols);
ONVIF_DEVICE_HANDLER(Onvif_GetDNS);
ONVIF_DEVICE_HANDLER(Onvif_SetDNS);
ONVIF_DEVICE_HANDLER(Onvif_GetDynamicDNS);
ONVIF_DEVICE_HANDLER(Onvif_SetDynamicDNS);
ONVIF_DEVICE_HANDLER(Onvif_GetNTP);
ONVIF_DEVICE_HANDLER(Onvif_SetNTP);
ONVIF_DEVICE_HANDLER(Onvif_GetDiscoveryMode);
ONVIF_DEVICE_HANDLER(Onvif_SetDiscoveryMode);

/* onvif_is_ipv4_address: common_functions/ipv4_address.h. */
/* 1 when text is a host name: letters, digits, '-' and '.', 1..253. */
int32_t onvif_is_host_name(const char *text);

/* ---- test hooks ---- */

/* Empties the in-memory values as at load. */
void onvif_network_test_reset();

#endif
