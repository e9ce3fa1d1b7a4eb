/*
 * ipv4_address.h - the two checks of a typed IPv4 address, one per face.
 *
 * The web pages and ONVIF both take IPv4 addresses, under different rules,
 * and both rules live here side by side so that a change to one is made
 * with the other in view:
 * - the web pages' network settings set the camera's own address and mask,
 *   where 0.0.0.0 and 255.255.255.255 can never work, so they are refused;
 * - ONVIF takes addresses of other hosts and filters too (NTP and DNS
 *   servers, gateways, IP filters), where such a value is a valid
 *   dotted quad and the caller judges its meaning.
 */
#ifndef COMMON_FUNCTIONS_IPV4_ADDRESS_H
#define COMMON_FUNCTIONS_IPV4_ADDRESS_H

#include <cstdint>
#include <string_view>

/* The web pages' rule: 0 when text is a dotted IPv4 address other than
 * 0.0.0.0 and 255.255.255.255; else a negative error (-1 no text, -2 not
 * a dotted quad, -3 all zeros, -4 all ones). */
int32_t network_check_ipv4(const char *text);

/* ONVIF's rule: 1 when text is four dot-separated groups of 1 to 3 digits
 * that inet_pton takes as an IPv4 address, else 0 (also for no text). */
int32_t onvif_is_ipv4_address(const char *text);

/* Exactly four dot-separated groups of 1 to 3 digits (no value check):
 * what ONVIF's rule asks of the text before inet_pton. */
bool ipv4_four_numbers(std::string_view text);

#endif
