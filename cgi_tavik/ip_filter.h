/*
 * ip_filter.h - the IP filter: allow or deny lists of IPv4 addresses (with
 * "*" octets) and MAC addresses, kept in memory and turned into netfilter
 * rules of the INPUT chain by iptables, and mirrored for IPv6 by ip6tables
 * (the servers listen on IPv6 too: in allow mode IPv6 is dropped but for
 * loopback, established traffic, neighbour discovery and allowed MACs).
 *
 * Every change of the state and its rebuild run under one module lock, so
 * concurrent settings requests never interleave their rules.
 */
#ifndef CGI_TAVIK_IP_FILTER_H
#define CGI_TAVIK_IP_FILTER_H

#include <cstdint>
#include <string>
#include <vector>

struct netsvc_request;
struct connection_data;
struct parser_data;

#define IPFILTER_MAX_ENTRIES 20
#define IPFILTER_IP_ENTRY_SIZE 128
#define IPFILTER_MAC_ENTRY_SIZE 18
#define IPFILTER_LIST_MAX 128
#define IPFILTER_IPTABLES "/usr/sbin/iptables"
#define IPFILTER_IP6TABLES "/usr/sbin/ip6tables"

/* The filter state. */
struct ipfilter_state {
	int32_t ip_enabled;
	char ip_list[IPFILTER_MAX_ENTRIES][IPFILTER_IP_ENTRY_SIZE];
	int32_t allow_mode;
	int32_t deny_mode;
	char mac_list[IPFILTER_MAX_ENTRIES][IPFILTER_MAC_ENTRY_SIZE];
	int32_t mac_enabled;
};

/* Start-up: flushes INPUT, reads the stored keys, rebuilds the rules. */
void ipfilter_init();
/* Rebuilds the whole rule set from the state. */
void ipfilter_apply_rules();
/* Adds the entry rules alone (steps 3 and 4). */
void ipfilter_apply_entries();
/* Empty one list and rebuild. */
void ipfilter_clear_ip_list();
void ipfilter_clear_mac_list();

/* The `ipfilter` setter on a request view: 0, or -1 (nothing stored; the
 * state changed by earlier keys stays and is applied). */
int32_t ipfilter_apply_request(const netsvc_request *request, char *out, int32_t size);
int32_t network_set_ipfilter(connection_data *connection, parser_data *request, const char *client_ip,
			     const char *path, int32_t keep_alive, char *out, int32_t size);

/* ---- test hooks ---- */

/* Replaces the state by one made from the texts (as the setter adds lists;
 * allow 1 allow mode, 0 deny mode) without running any rule. */
void ipfilter_test_load(int32_t ip_enabled, int32_t mac_enabled, int32_t allow, const char *ip_list,
			const char *mac_list);
/* A copy of the state. */
ipfilter_state ipfilter_get_state();
/* The argument vectors (without the program) of one rebuild for iptables
 * (ipv6 0) or ip6tables (ipv6 1), from the current state. */
std::vector<std::vector<std::string>> ipfilter_rule_commands(int32_t ipv6);

#endif
