/*
 * cgi_network.h - the "network" CGI: status reads for DDNS and push, reads
 * of configuration file 4, and the setters for everything networked - IPv4
 * and IPv6, DDNS, HTTP/HTTPS, RTSP with multicast, IP filtering, UPnP,
 * Bonjour, SNMP, push, plug-in WAN data and password rules.
 *
 * Rows for services that have their own controller (DDNS, HTTP, HTTPS, IP
 * filter, UPnP, Bonjour, SNMP) call it through a single hook each, gathered
 * in cgi_network.cpp under "hooks of the network-service controllers". If a
 * request names a key of a controller whose hook is still unset, the whole
 * request is answered 501 up front, so nothing is half applied.
 *
 * Rights beyond the table's levels (every row needs at least an operator):
 * rtsp.bypass_login, http.bypass_login and any HTTPS, SNMP or IP-filter key
 * need an administrator.
 *
 * Runs on the HTTP workers under lock group 1; no state of its own.
 */
#ifndef CGI_TAVIK_CGI_NETWORK_H
#define CGI_TAVIK_CGI_NETWORK_H

#include <cstdint>

#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/ipv4_address.h"

#define NETWORK_PUSH_STATUS_FILE "/tmp/pushstatus.txt"
#define NETWORK_PUSH_LIST_FILE "/tmp/pushlist.txt"
/* Longest push refresh period ("push.time", minutes): a week. */
#define NETWORK_PUSH_TIME_MAX 10080

/* ---- handler ---- */

/* The "network" CGI handler (cgi_handler contract); always answers itself
 * (-1), or 501 for a request of a controller that is not connected yet. */
int32_t cgih_network(connection_data *connection, parser_data *request, const char *client_ip,
		     const char *path, int32_t keep_alive, int32_t level);

/* ---- setters of this module (cgih_setter contract) ---- */

/* IPv4, DNS, QoS, secondary addresses, PPPoE: 0 (after storing, a network
 * restart in 1 s and "time=3"), -1 for a refused value (nothing stored). */
int32_t network_set_ip(connection_data *connection, parser_data *request, const char *client_ip,
		       const char *path, int32_t keep_alive, char *output, int32_t output_size);
/* IPv6: 0, or -1 for a refused value (nothing stored). */
int32_t network_set_ipv6(connection_data *connection, parser_data *request, const char *client_ip,
			 const char *path, int32_t keep_alive, char *output, int32_t output_size);
/* RTSP port, login bypass, stream names, multicast, RTCP check, enable: 0,
 * or -1 for a refused multicast value. */
int32_t network_set_rtsp(connection_data *connection, parser_data *request, const char *client_ip,
			 const char *path, int32_t keep_alive, char *output, int32_t output_size);
/* Push service: 0, or -1. */
int32_t network_set_push(connection_data *connection, parser_data *request, const char *client_ip,
			 const char *path, int32_t keep_alive, char *output, int32_t output_size);
/* Plug-in package WAN data: 0, or -1. */
int32_t network_set_vpkg(connection_data *connection, parser_data *request, const char *client_ip,
			 const char *path, int32_t keep_alive, char *output, int32_t output_size);
/* Password security switch: 0, or -1. */
int32_t network_set_passwordsecurity(connection_data *connection, parser_data *request,
				     const char *client_ip, const char *path, int32_t keep_alive,
				     char *output, int32_t output_size);

/* ---- checks ---- */

/* 1 numeric IPv4 address, 2 numeric IPv6 address, 0 anything else, -1 for
 * a missing text. */
int32_t is_valid_ip_address_num(const char *text);
/* network_check_ipv4: common_functions/ipv4_address.h. */

#endif
