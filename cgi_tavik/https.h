/*
 * https.h - the HTTPS controller. TLS is terminated by an outside proxy
 * (stunnel, run by its init script) that forwards to the web server's
 * loopback listener for it (HTTP_PROXY_PORT), naming each client in a PROXY
 * header; this module keeps the proxy's RSA key, certificate request and
 * certificate, starts and stops the proxy, and offers the `https` setter of
 * the network CGI.
 *
 * Files: the private key lies outside /www (HTTPS_KEY_FILE, mode 0600); the
 * request and the certificate lie in /www; the proxy reads the links under
 * HTTPS_LINK_DIR.
 */
#ifndef CGI_TAVIK_HTTPS_H
#define CGI_TAVIK_HTTPS_H

#include <cstdint>

struct netsvc_request;
struct connection_data;
struct parser_data;

/* ---- files and programs ---- */

#define HTTPS_KEY_DIR "/etc/pki/tls/private"
#define HTTPS_KEY_FILE "/etc/pki/tls/private/httpskey.key"
#define HTTPS_CSR_FILE "/www/httpskey.csr"
#define HTTPS_CRT_FILE "/www/httpskey.crt"
#define HTTPS_UPLOAD_FILE "/tmp/upload.crt"
#define HTTPS_LINK_DIR "/etc/pki/tls/certs/https"
#define HTTPS_KEY_LINK "/etc/pki/tls/certs/https/httpskey.key"
#define HTTPS_CSR_LINK "/etc/pki/tls/certs/https/httpskey.csr"
#define HTTPS_CRT_LINK "/etc/pki/tls/certs/https/httpskey.crt"
#define HTTPS_PID_FILE "/var/run/stunnel/stunnel.pid"
#define HTTPS_INIT_SCRIPT "/etc/init.d/S91zariz_https"

/* Default subject and validity of the start-up certificate. */
#define HTTPS_DEFAULT_SUBJECT "C=TW,ST=Taiwan,L=Taipei,O=IPCAM,OU=IPCAM,CN=ipcam.local"
#define HTTPS_DEFAULT_DAYS 365

/* Certificate states (https_verify_server_cert). */
enum {
	HTTPS_CERT_NOT_INSTALLED = 0,
	HTTPS_CERT_WAITING = 1,
	HTTPS_CERT_ACTIVE = 2,
	HTTPS_CERT_EXPIRED = 3,
};

/* Action ids of https_action_entry. */
enum {
	HTTPS_ACTION_SELF_SIGNED = 1,
	HTTPS_ACTION_CREATE_CSR = 2,
	HTTPS_ACTION_DOWNLOAD_CSR = 3,
	HTTPS_ACTION_REMOVE_CSR = 4,
	HTTPS_ACTION_UPLOAD_CERT = 5,
	HTTPS_ACTION_REMOVE_CERT = 6,
	HTTPS_ACTION_START_HTTPS = 7,
	HTTPS_ACTION_CERT_STATUS = 8,
	HTTPS_ACTION_CHECK_RUNNING = 9,
};

/* One request to an action. */
struct https_action_info {
	const netsvc_request *connection; /* the request (downloads, uploads) */
	const char *store;                /* "GET" or "POST" */
	const char *content_type;
	int32_t content_length;
	int32_t enable;
	int32_t port;
	int32_t method;
	char subject[256];
	int32_t duration;
	int32_t result;
};

/* One action row; the table ends with id 0. */
struct https_action_entry {
	uint64_t id;
	int32_t (*handler)(https_action_info *info);
};

/* ---- proxy ---- */

/* 0 stop, 1 start, 2 restart through the init script; others only log.
 * Returns 0. */
int32_t https_exec_proxy_daemon(int32_t command);
/* 1 when the proxy runs: mode 0 by its pid file, other modes by pidof. */
int32_t network_check_https_is_running(int32_t mode);

/* ---- certificates ---- */

/* State 0..3 of the certificate at path against HTTPS_KEY_FILE; -1 without
 * a path. */
int32_t https_verify_server_cert(const char *path);
/* Method 0: state of HTTPS_CRT_FILE (0 when missing); method 1: 1 when the
 * request file exists; others 0. */
int32_t https_get_cert_state(int32_t method);
/* 1 when text has the subject shape "C=..,ST=..,L=..,O=..,OU=..,CN=..". */
int32_t valid_cert_subject(const char *text);
/* Installs the uploaded certificate at path as HTTPS_CRT_FILE (and its
 * link) when it matches the key and is valid now (state 2): 0; otherwise -1
 * and the upload is removed. Used by the `https.cert` upload and by the
 * maintenance CGI's certificate upload. */
int32_t https_install_uploaded_cert(const char *path);
/* Makes a new key and a request for subject: 1 when the request file exists
 * afterwards, else 0. for_download also links the request for the proxy's
 * directory. */
int32_t https_create_certificate_request(int32_t for_download, const char *subject);
/* Key, request and a self-signed certificate for info->subject valid
 * info->duration days, made on a joinable thread; info->result 0 or -1. */
void https_self_signed_certificate(https_action_info *info);

/* ---- actions ---- */

/* The row of id, or nullptr. */
const https_action_entry *https_find_action(uint64_t id);
/* Runs the action of id: its result, or -1 for an unknown id. */
int32_t https_run_action(uint64_t id, https_action_info *info);

/* ---- setter and service hooks ---- */

/* The `https` setter (network CGI): 0 or the last action's result; non-zero
 * fails the request. Appends the reply lines to out (size bytes). */
int32_t https_apply_request(const netsvc_request *request, char *out, int32_t size);
/* The network CGI's setter row (netsvc_cgi.cpp). */
int32_t network_set_https(connection_data *connection, parser_data *request, const char *client_ip,
			  const char *path, int32_t keep_alive, char *out, int32_t size);
/* Start-up: makes the default certificate when needed and starts the proxy
 * when enabled; stops it when disabled. Service start-up thread. */
void service_https_init();
/* Restarts a running, enabled proxy. Service job thread. */
void service_https_restart();

#endif
