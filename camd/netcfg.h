/*
 * netcfg.h - network address set-up of the wired interface eth0: applies an
 * address, netmask, default gateway, network route, DNS servers or MAC
 * address to the running system directly (bypassing the network init
 * script) and, on request, stores them through the service context's
 * configuration client.
 *
 * Every value is checked before anything runs or is written: addresses are
 * dotted IPv4 texts (four decimal numbers 0..255), a MAC address is six pairs
 * of hexadecimal digits separated by colons. A value that fails is refused
 * with -1 and nothing is run or stored. Programs are started with argument
 * vectors by their full paths, never through a shell.
 *
 * No lock: the callers (LAN search handler, factory CGI) call these one after
 * another on their own threads.
 */
#ifndef CAMD_NETCFG_H
#define CAMD_NETCFG_H

#include <cstdint>

#define NETCFG_RESOLV_CONF "/etc/resolv.conf"

/* ---- checks ---- */

/* 1 when text is a dotted IPv4 address (four numbers 0..255), else 0. */
int netcfg_is_ipv4_text(const char *text);
/* 1 when text is six pairs of hexadecimal digits separated by colons, else 0. */
int netcfg_is_mac_text(const char *text);

/* ---- operations ---- */

/* Writes the MAC into the boot environment ("ethaddr", fw_setenv) and stores
 * it when it differs (ignoring case) from the stored "ethaddr": 1 changed, 0
 * equal (nothing run), -1 refused or failed. Takes effect at the next boot. */
int32_t netcfg_set_mac_address(const char *mac);

/* Sets eth0's address; stores "ip.address" when store is non-zero and keep is
 * 0. The command's exit status (0 success), else the store's result; -1 for a
 * refused value. */
int32_t netcfg_set_ip_address(const char *address, int32_t store, int32_t keep);

/* Sets eth0's netmask and brings it up; stores "ip.submask" when store is set. */
int32_t netcfg_set_netmask(const char *netmask, int32_t store);

/* Adds the default route through gateway; stores "ip.gateway" when store is
 * set and keep is 0. */
int32_t netcfg_set_gateway(const char *gateway, int32_t store, int32_t keep);

/* Sets eth0's address, then a route to network with the stored "ip.submask"
 * on eth0; stores "ip.address" when store is set and keep is 0. */
int32_t netcfg_set_ip_and_route(const char *address, const char *network, int32_t store,
				int32_t keep);

/* Rewrites /etc/resolv.conf with a "nameserver" line for each server given
 * (primary first; either may be null); stores the given servers under
 * "ip.primarydns" and "ip.secondarydns" when store is set. A resolv.conf
 * that cannot be opened is skipped. 0, or -1 for a refused value or a failed
 * store. */
int32_t netcfg_set_dns(const char *primary, const char *secondary, int32_t store);

/* When "ip.mode" is "static": applies the stored address, netmask (with up),
 * default gateway and both DNS servers, in this order. */
void netcfg_apply_static_ip(void);

/* ---- test hooks ---- */

/* Where the DNS servers are written (default /etc/resolv.conf). */
void netcfg_test_set_resolv_conf(const char *path);

#endif
