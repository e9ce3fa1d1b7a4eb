/*
 * bonjour.h - Bonjour (mDNS) announcement of the camera. camd does not speak
 * mDNS itself; it writes the config file of an external responder program
 * and starts or stops that program. Also the network CGI's `bonjour` setter.
 */
#ifndef CGI_TAVIK_BONJOUR_H
#define CGI_TAVIK_BONJOUR_H

#include <cstdint>

struct netsvc_request;
struct connection_data;
struct parser_data;

#define BONJOUR_CONF_FILE "/usr/prod/mDNSResponderPosix.conf"
#define BONJOUR_RESPONDER "/usr/prod/mDNSResponderPosix"

/* Caches `bonjour.enable` and applies the service. Start-up thread. */
void bonjour_init();
/* Frees the node cache. */
void bonjour_close();
/* Brings the responder in line with the setting: any running instance is
 * ended first; if Bonjour is enabled, a fresh config is written and a new
 * one launched. */
void SetBonjourService();

/* The `bonjour` setter on a request view: 0, or -1. */
int32_t bonjour_apply_request(const netsvc_request *request, char *out, int32_t size);
int32_t network_set_bonjour(connection_data *connection, parser_data *request, const char *client_ip,
			    const char *path, int32_t keep_alive, char *out, int32_t size);

/* MAC12 of an `ethaddr` text: its hexadecimal digits without the colons
 * (read with room for 19 characters). Shared with the UPnP description. */
void netsvc_mac12(const char *ethaddr, char *mac12, int32_t size);

#endif
