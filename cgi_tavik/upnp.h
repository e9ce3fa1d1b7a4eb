/*
 * upnp.h - the UPnP controller: writes the device description served from
 * /www and runs the outside UPnP responder; the `upnp` setter of the
 * network CGI.
 */
#ifndef CGI_TAVIK_UPNP_H
#define CGI_TAVIK_UPNP_H

#include <cstdint>
#include <string>

struct netsvc_request;
struct connection_data;
struct parser_data;

#define UPNP_DESCRIPTION_NAME "tavik_upnp.xml"
#define UPNP_RESPONDER "/www/tavik_upnp"
/* The maker's web address of the branded description. */
#define UPNP_MAKER_URL "https://www.tavik.example/"

/* Caches `upnp.enable` and applies the service. Start-up thread. */
void upnp_init();
/* Frees the node cache. */
void upnp_close();
/* Applies `upnp.enable`: writes the description and (re)starts the
 * responder, or removes the description and stops it. */
void SetUpnpService();
/* Writes the description as /www/<file_name> (a plain name): 0, or -1 when
 * UPnP is disabled or the file cannot be made. */
int32_t upnp_write_device_description(const char *file_name);
/* The description text for the given values (exposed for tests). */
std::string upnp_description_text(int32_t web_logo, const char *device_name, const char *mac12,
				   const char *address, int32_t http_port);

/* The `upnp` setter on a request view: 0, or -1. */
int32_t upnp_apply_request(const netsvc_request *request, char *out, int32_t size);
int32_t network_set_upnp(connection_data *connection, parser_data *request, const char *client_ip,
			 const char *path, int32_t keep_alive, char *out, int32_t size);

#endif
