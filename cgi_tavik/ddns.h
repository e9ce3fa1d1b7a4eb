/*
 * ddns.h - dynamic DNS, so a camera behind a changing public address stays
 * reachable by name. Two providers are spoken: the maker's own service
 * (HTTPS via libcurl) and No-IP (via wget). The outcome of each update is
 * left in a status file for the web page. The network CGI's `ddns` setter
 * and its "ddns.status" read live here too, as does the writer of the web
 * pages' feature flags in /www/system_info.
 *
 * Updates can be started from the service job queue, from service pool
 * tasks and from HTTP connection threads; a single lock in the module
 * makes sure only one talks to a provider at a time.
 */
#ifndef CGI_TAVIK_DDNS_H
#define CGI_TAVIK_DDNS_H

#include <cstdint>
#include <cstdio>

struct netsvc_request;
struct connection_data;
struct parser_data;

/* ---- files and hosts ---- */

#define DDNS_STATUS_FILE "/tmp/ddnsstatus.txt"
#define DDNS_SYSTEM_INFO_FILE "/www/system_info"
/* The server host part that selects No-IP, and No-IP's update host. */
#define DDNS_NOIP_WEB_HOST "www.noip.com"
#define DDNS_NOIP_UPDATE_HOST "dynupdate.no-ip.com"
/* Trusted CAs of the maker's service (when present; else the system's). */
#define DDNS_CA_BUNDLE "/etc/pki/tls/certs/ca-bundle.crt"
/* Seconds between periodic updates. */
#define DDNS_PERIOD_SECONDS 3600
/* Bytes kept of a reply. */
#define DDNS_REPLY_SIZE 4096

/* ---- life ---- */

/* Reads `ddns`, makes the node caches, schedules the next update an hour
 * ahead and runs one update now. Service start-up thread. */
void ddns_init();
/* Periodic poll: does nothing while DDNS is off; otherwise updates if
 * `force` is set or the scheduled time is reached. Callable from any thread. */
void ddns_check_update(int32_t force);
/* One update (re-reads `ddns`). Any thread; serialised. */
void ddns_update();
/* Frees the node caches. */
void ddns_close();

/* ---- network CGI ---- */

/* The `ddns` setter on a request view: 0, or -1 (nothing stored). */
int32_t ddns_apply_request(const netsvc_request *request, char *out, int32_t size);
/* The network CGI's setter row (netsvc_cgi.cpp). */
int32_t network_set_ddns(connection_data *connection, parser_data *request, const char *client_ip,
			 const char *path, int32_t keep_alive, char *out, int32_t size);
/* GET handler for "get=ddns.status": -1 without a request or "get", 1 when
 * "get" names something else, 0 after an update and the status file sent
 * (netsvc_cgi.cpp). */
int32_t cgih_is_get_ddns_status(connection_data *connection, parser_data *request, const char *client_ip,
				const char *path, int32_t keep_alive);

/* Writes /www/system_info (the web pages' feature flags), retrying the open
 * until it succeeds. */
void system_info_file_write();
/* /www/system_info emptied for writing, mode 0644 (the web pages read it,
 * nobody else writes it); none when it cannot be opened. */
FILE *system_info_file_open();

/* ---- helpers (exposed for tests and the fuzz target) ---- */

/* The server's host part: what follows "scheme://" (letters, digits and
 * "._/-"), or the whole setting without a scheme. 0, or -1 when it is empty
 * or holds other characters. */
int32_t ddns_server_host(const char *server, char *host, int32_t size);
/* 1 when the reply asks for the request to be made once more. */
int32_t ddns_reply_wants_repeat(const char *reply);

#endif
