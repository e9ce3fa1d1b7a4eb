/*
 * netcfg.h - changes eth0's IPv4 set-up on the live system (address, mask,
 * default gateway, a network route, DNS, MAC) without going through the
 * network init script, and optionally saves the new values via the service
 * context's configuration client so they survive a reboot.
 *
 * The values arrive from the network (LAN search, factory CGI), so each one
 * is validated first - dotted-quad IPv4 with parts 0..255, MAC written as
 * xx:xx:xx:xx:xx:xx in hex - and a bad one makes the call return -1 before
 * any command runs or any key is saved. Tools are exec'ed by absolute path
 * with an argv array; no shell ever sees the input.
 *
 * Unlocked: each caller runs these calls in sequence on its own thread.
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

/* Re-applies the saved static set-up (address, then mask with the link
 * brought up, gateway, DNS) - does nothing unless "ip.mode" is "static". */
void netcfg_apply_static_ip(void);

/* ---- test hooks ---- */

/* Where the DNS servers are written (default /etc/resolv.conf). */
void netcfg_test_set_resolv_conf(const char *path);

#endif
