/*
 * soap_entry.h - the web server's entry for the 13 "onvif/" paths: reads the
 * SOAP body, authenticates the caller (HTTP Basic or Digest with the web
 * server's lock-out, or a WS-Security UsernameToken), lets the action's
 * handler run for callers of a high enough level, and sends what it wrote,
 * a fault or the 401 challenge. Also the element functions every
 * handler reads its request with.
 *
 * Runs on the HTTP workers, any number at once, without locks of its own.
 */
#ifndef ONVIF_SOAP_ENTRY_H
#define ONVIF_SOAP_ENTRY_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "onvif/soap_xml.h"

struct connection_data;
struct parser_data;
struct http_handler;

/* Results of the credential checks besides the levels 1..3. */
#define SOAP_AUTH_NONE (-2)  /* no credentials of that kind */
#define SOAP_AUTH_WRONG (-1) /* wrong, incomplete or locked out */
#define SOAP_AUTH_STALE (-3) /* a right UsernameToken, but Created is not now */

/* Seconds a UsernameToken's Created may lie behind the camera's clock, and
 * ahead of it (a small skew only: a token dated ahead would stay good for
 * longer than the window). */
#define SOAP_WSS_WINDOW 300
#define SOAP_WSS_FUTURE_SKEW 30
/* Nonces of accepted tokens remembered (each until its token is stale):
 * a token is good from the address that first used it only, and while
 * this many are remembered, no new one. */
#define SOAP_WSS_NONCES_MAX 4096

/* The cgi_handler of the onvif/ paths; always -1 (it answers itself). */
int32_t onvif_request_handler(connection_data *connection, parser_data *request, const char *client_ip,
			      const char *path, int32_t keep_alive, int32_t level);

/* The HTTP credentials of request: the ONVIF level, SOAP_AUTH_NONE or
 * SOAP_AUTH_WRONG (the account examined is left on the connection). */
int32_t soap_digest_auth_check(connection_data *connection, parser_data *request, http_handler *handler);

/* The UsernameToken in the SOAP Header: the ONVIF level, or one of the
 * SOAP_AUTH_ results; now is the camera's clock. A right token whose
 * Created is out of the window, or whose nonce an accepted token already
 * used from another client address, is SOAP_AUTH_STALE. Any thread. */
int32_t soap_wss_auth_check(connection_data *connection, soap_node header, http_handler *handler, time_t now);

/* The account's group (1..3) when digest is the Base64 SHA-1 of the decoded
 * nonce, created and the password, else -1. */
int32_t soap_auth_sha1_check(http_handler *handler, const char *user, const char *digest, const char *nonce,
			     const char *created);

/* Seconds since the epoch of a UsernameToken's Created text
 * ("YYYY-MM-DDThh:mm:ss", an optional fraction, "Z" or "+hh:mm"): 0, -1
 * when it is not that. */
int32_t soap_parse_created(const char *text, time_t *seconds);

/* Parses body (size bytes), authenticates a token and runs the action:
 * the handler's result, or a fault code, or 40/41 for the challenge.
 * http_level is soap_digest_auth_check's result. reply gets the handler's
 * whole answer (the Body's inner text), whatever its length. */
int32_t soap_process(connection_data *connection, parser_data *request, const char *body, size_t size,
		     std::string *reply, int32_t http_level);

/* A handler that answers SOAP_OK_THEN_REBOOT names its reboot here; the
 * entry reboots with it once the reply is sent. */
void soap_request_reboot(const char *caller, int32_t line, const char *reason);

/* ---- element functions ---- */

/* Service types of requests. */
enum onvif_service_type : int32_t {
	ONVIF_SERVICE_DEVICE = 0,
	ONVIF_SERVICE_MEDIA = 1,
	ONVIF_SERVICE_MEDIA2 = 2,
	ONVIF_SERVICE_EVENTS = 3,
	ONVIF_SERVICE_PTZ = 4,
	ONVIF_SERVICE_IMAGING = 5,
	ONVIF_SERVICE_ANALYTICS = 6,
	ONVIF_SERVICE_RECORDING = 7,
	ONVIF_SERVICE_SEARCH = 8,
	ONVIF_SERVICE_REPLAY = 9,
	ONVIF_SERVICE_RECEIVER = 10,
	ONVIF_SERVICE_DEVICEIO = 11,
	ONVIF_SERVICE_MISSING = 55,
};

/* The action element (the Body's first child), empty when missing. */
soap_node soap_get_action_node(const soap_document *doc);
/* The service of the action element by its namespace: a type, -1 when no
 * service's namespace matches, 55 when the action element is missing. */
int32_t onvif_get_service_type(const soap_document *doc);
/* 1 when the action element belongs to the service (3 events, 11 deviceIO,
 * anything else media2), by its namespace or its prefix. */
int32_t onvif_is_service_request(const soap_document *doc, int32_t type);
/* Which service the action's last child with text in its name is
 * written for (its prefix, else its namespace); -1 none, 55 no action. */
int32_t onvif_check_name_type(const soap_document *doc, const char *text);
/* buffer (cut to size) gets the text of element's last child with text in
 * its name; untouched when there is none. */
void parser_ezxml_token(soap_node element, const char *text, char *buffer, size_t size);

#endif
