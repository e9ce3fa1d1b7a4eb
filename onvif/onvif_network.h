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
#include "onvif/soap_call.h"

int32_t Onvif_GetHostname(soap_call &call);
int32_t Onvif_SetHostname(soap_call &call);
int32_t Onvif_GetNetworkInterfaces(soap_call &call);
int32_t Onvif_SetNetworkInterfaces(soap_call &call);
int32_t Onvif_GetNetworkDefaultGateway(soap_call &call);
int32_t Onvif_SetNetworkDefaultGateway(soap_call &call);
int32_t Onvif_GetNetworkProtocols(soap_call &call);
int32_t Onvif_SetNetworkProtocols(soap_call &call);
int32_t Onvif_GetDNS(soap_call &call);
int32_t Onvif_SetDNS(soap_call &call);
int32_t Onvif_GetDynamicDNS(soap_call &call);
int32_t Onvif_SetDynamicDNS(soap_call &call);
int32_t Onvif_GetNTP(soap_call &call);
int32_t Onvif_SetNTP(soap_call &call);
int32_t Onvif_GetDiscoveryMode(soap_call &call);
int32_t Onvif_SetDiscoveryMode(soap_call &call);

/* onvif_is_ipv4_address: common_functions/ipv4_address.h. */
/* 1 when text is a host name: letters, digits, '-' and '.', 1..253. */
int32_t onvif_is_host_name(const char *text);

/* ---- test hooks ---- */

/* Empties the in-memory values as at load. */
void onvif_network_test_reset();

#endif
