/*
 * http_setting.h - the `http` setter of the network CGI: HTTP port, login
 * bypass and forced HTTPS.
 */
#ifndef CGI_TAVIK_HTTP_SETTING_H
#define CGI_TAVIK_HTTP_SETTING_H

#include <cstdint>

struct netsvc_request;
struct connection_data;
struct parser_data;

/* Seconds the reply tells the page to wait for the restart of the servers. */
#define HTTP_SETTING_RESTART_WAIT 10

/* The `http` setter on a request view: 0, or -1 (a failed store, or forced
 * HTTPS asked for while the proxy is not running: nothing stored then). */
int32_t http_setting_apply_request(const netsvc_request *request, char *out, int32_t size);
/* The network CGI's setter row (netsvc_cgi.cpp). */
int32_t network_set_http(connection_data *connection, parser_data *request, const char *client_ip,
			 const char *path, int32_t keep_alive, char *out, int32_t size);

#endif
