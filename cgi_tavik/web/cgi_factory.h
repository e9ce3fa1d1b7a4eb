/*
 * cgi_factory.h - "factory": the device's factory values (network, web,
 * accounts, lens calibration, model, logo and MAC address), the
 * administrator's. "get" reads the factory file; otherwise every value is
 * checked first and nothing is stored unless all pass. The MAC address goes
 * to the boot environment; account passwords are kept in the system's
 * password file and never logged or shown.
 */
#ifndef CGI_TAVIK_CGI_FACTORY_H
#define CGI_TAVIK_CGI_FACTORY_H

#include <cstdint>

struct connection_data;
struct parser_data;

int32_t cgih_factory(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		     int32_t keep_alive, int32_t level);

int32_t factory_set_param(connection_data *connection, parser_data *request, const char *client_ip,
			  const char *path, int32_t keep_alive, char *output, int32_t output_size);

/* The value checks (pure): 1 when accepted. */
int32_t factory_is_ipv4_address(const char *text);
int32_t factory_is_netmask(const char *text);
int32_t factory_is_mac(const char *text);

#endif
