/*
 * protocol_http.h - the web server built into the daemon.
 *
 * Covers parsing, serving static files from /www, Basic/Digest login under
 * realm "IP DEVICE", the CGI registry (per-row user levels and lock groups)
 * and the small request/reply API that CGI handlers are written against.
 *
 * It is a tcp_server.h client whose data callback is http_request_handler.
 * There is no keep-alive: one request per connection, then
 * "Connection: close", which keeps per-connection state trivial.
 *
 * User levels count downward in power: 1 Administrator, 2 Operator, 3 User,
 * and 0 for an anonymous caller (open rows such as ONVIF).
 */
#ifndef COMPONENT_PROTOCOL_HTTP_H
#define COMPONENT_PROTOCOL_HTTP_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common_functions/spin_rwlock.h"
#include "component/media/login_verdict.h"
#include "component/media/tcp_server.h"

struct ini_parser;
struct connection_manager;
struct stream_info_ops;
struct playback_ops;
struct rtsp_play_task;

/* ---- constants ---- */

/* Stages of a server (stage_flag); only HTTP_STAGE_RUNING serves. */
#define HTTP_STAGE_STOPPED 0
#define HTTP_STAGE_RUNING 1
#define HTTP_STAGE_PAUSED 2
#define HTTP_STAGE_INITIALISING 3

/* Workers of the daemon's server: requests worked on (and streams sent) at
 * once; a connection waiting for bytes holds none. */
#define HTTP_SERVER_WORKERS 37
/* Connections one client address may hold open (a browser's six, a
 * tunnel, room to spare); the rest stay free for other clients. */
#define HTTP_MAX_PER_ADDRESS 16
/* The loopback port where the local TLS proxy (the HTTPS init script's
 * stunnel) hands over connections, each opened by a header that names the
 * client (proxy_header.h). Fixed, so a proxy left running across a restart
 * of the server still finds it; below 1024, so no unprivileged program can
 * hold it first; and outside what the web (80-65000) and HTTPS (443-65535)
 * port settings accept. */
#define HTTP_PROXY_PORT 79
/* Web root. */
#define HTTP_WWW_ROOT "/www"
/* Realm of the Basic and Digest challenges. */
#define HTTP_AUTH_REALM "IP DEVICE"
/* Seconds a Digest nonce stays fresh. */
#define HTTP_NONCE_LIFETIME 300
/* Largest form body the CGI registry reads for a read-body row. */
#define HTTP_MAX_POST_BODY 1048575
/* What a row does with a POST body (cgi_handler_entry.read_body). Either
 * way the body is gathered while the connection waits off a worker. */
#define HTTP_BODY_NONE 0 /* the handler reads it itself, if at all */
#define HTTP_BODY_FORM 1 /* parsed into "POST" before the handler runs */
#define HTTP_BODY_RAW 2  /* kept whole for the handler (http_take_body) */
/* Seconds the CGI registry tries its locks before answering 408. */
#define HTTP_CGI_LOCK_DEADLINE 20

/* Request method codes of the daemon (the request parser's numbers are
 * mapped to these by http_method_code). */
enum {
	HTTP_METHOD_DELETE = 0,
	HTTP_METHOD_GET = 1,
	HTTP_METHOD_HEAD = 2,
	HTTP_METHOD_POST = 3,
	HTTP_METHOD_PUT = 4,
	HTTP_METHOD_CONNECT = 5,
	HTTP_METHOD_OPTIONS = 6,
	HTTP_METHOD_TRACE = 7,
	/* 8..32: the remaining standard methods, in the usual order */
	RTSP_METHOD_DESCRIBE = 33,
	RTSP_METHOD_SETUP = 34,
	RTSP_METHOD_PLAY = 35,
	RTSP_METHOD_TEARDOWN = 36,
	RTSP_METHOD_SET_PARAMETER = 37,
	RTSP_METHOD_PAUSE = 38,
	RTSP_METHOD_GET_PARAMETER = 39,
};

/* Content-type indexes of http_make_response_header (any other: by the
 * file's extension). */
#define HTTP_CONTENT_XML 1   /* "text/xml; charset=UTF-8" */
#define HTTP_CONTENT_JSON 2  /* "application/json; charset=UTF-8" */
#define HTTP_CONTENT_HTML 3  /* "text/html; charset=UTF-8" */
#define HTTP_CONTENT_PLAIN 4 /* "text/plain; charset=UTF-8" */
#define HTTP_CONTENT_OCTET 5 /* "application/octetstream; charset=UTF-8" */

/* Sessions of a request's parameter store. */
#define HTTP_SESSION_HEADER "HEADER"
#define HTTP_SESSION_GET "GET"
#define HTTP_SESSION_POST "POST"

/* ---- records ---- */

/* One parsed request, built on the worker's stack and dropped after the
 * reply. Header names are kept exactly as sent; lookups compare exactly. */
struct parser_data {
	char url[8192];        /* request target; the path only once parsed */
	int32_t method;        /* HTTP_METHOD_*; -1 before parsing */
	int32_t http_major;    /* -1 before parsing */
	int32_t http_minor;
	ini_parser *store;     /* sessions "HEADER", "GET", "POST" */
	char header_name[256]; /* scratch while parsing */
	char target[8192];     /* path and query as sent (Digest uri check, login policy) */
};

/* A CGI handler gets the connection, the parsed request, the client IP, the
 * path (leading '/' kept), a keep-alive flag that is always 0 and only to be
 * handed on to http_make_response_header, and the caller's user level.
 * Returning a known HTTP status lets the server send a header-only reply for
 * it; 0 or -1 means the handler already answered on its own. */
typedef int32_t (*cgi_handler)(connection_data *connection, parser_data *request,
			       const char *client_ip, const char *path, int32_t keep_alive,
			       int32_t level);

/* A CGI registration; registering copies it, name string too. */
struct cgi_handler_entry {
	const char *name;            /* without the leading '/', e.g. "system" */
	int32_t enabled;             /* 1 when dispatchable */
	cgi_handler get_handler;     /* GET and every method but POST */
	cgi_handler post_handler;    /* POST */
	int32_t max_level;           /* 0: no check; else a larger caller level gets 403 */
	int32_t lock_group;          /* rows of a group share one reader/writer lock */
	int32_t group_exclusive;     /* 1: group lock taken for writing */
	int32_t registry_exclusive;  /* 1: whole registry locked for writing, no group lock */
	spin_rwlock *group_lock;     /* none for registry-exclusive rows */
	uint8_t read_body;           /* HTTP_BODY_* */
};

/* Hooks the service gives the server. */
/* (user, out level 1..3, out password, size) -> 0 found, other: not found. */
typedef int32_t (*http_password_lookup)(const char *user, int32_t *level, char *password,
					int32_t size);
/* (user or none, client IP, request path): a login was rejected. */
typedef void (*http_auth_failure_hook)(const char *user, const char *client_ip, const char *path);
/* (user, client IP, credentials accepted, message buffer, size, request
 * target, key of the credentials (auth_credential_key: equal only for the
 * very same credentials)) -> 0 refuse the request, other: go on. Every entry
 * that checks a password calls it (web, RTSP, RTSP over HTTP). */
typedef int32_t (*http_login_control_hook)(const char *user, const char *client_ip,
					   int32_t accepted, char *message, int32_t size,
					   const char *request, const char *credential);
/* RTSP over HTTP: (user, client IP) rejected; the play callback runs a session. */
typedef void (*http_rtsp_auth_failure_hook)(const char *user, const char *client_ip);
typedef int32_t (*http_rtsp_play_callback)(rtsp_play_task *task);
/* Registration and close hooks of the CGI set. */
typedef void (*http_cgi_set_hook)();

/* The RTSP server's request entry for tunnelled requests: (connection,
 * client IP, data, length, handler (this http_handler), response_only, POST
 * connection) -> the RTSP result code (see the RTSP server). */
typedef int32_t (*http_rtsp_tunnel_handler)(connection_data *connection, const char *client_ip,
					    char *data, int32_t length, void *handler,
					    int32_t response_only, connection_data *post_connection);

/* One server. Allocated by the service with new (value-initialised), filled
 * by http_server_create. stage_flag stays the first field: the RTSP server
 * reads it through a generic handler pointer. */
struct http_handler {
	std::atomic<int32_t> stage_flag{HTTP_STAGE_STOPPED};
	int32_t port = 0;
	tcpserver *server = nullptr;
	/* The local TLS proxy's listener on 127.0.0.1:proxy_port (0: none; the
	 * service uses HTTP_PROXY_PORT), made and freed with the server. */
	int32_t proxy_port = 0;
	tcpserver *proxy_server = nullptr;
	http_cgi_set_hook register_hook = nullptr; /* run once at creation */
	http_cgi_set_hook close_hook = nullptr;    /* run at destruction */
	char nonce_secret[64] = {};                /* set at creation; see http_auth_digest */
	char login_message[512] = {};              /* the policy's last message (never shown) */
	int64_t nonce_epoch = 0;                   /* monotonic µs at creation */
	int32_t nonce_lifetime = HTTP_NONCE_LIFETIME;
	int32_t stale_flag = 0;
	std::atomic<int32_t> bypass_login{0}; /* changed by the settings while workers read it */
	int32_t create_page = 0;
	int32_t login_control = 0;
	int32_t try_times = 0;
	int32_t block_time = 0;      /* minutes */
	int32_t try_within_time = 0; /* minutes */
	http_password_lookup password_lookup = nullptr;
	http_auth_failure_hook auth_failure_hook = nullptr;
	http_login_control_hook login_control_hook = nullptr;
	connection_data *rtsp_post_connection = nullptr; /* POST half of a tunnel */
	stream_info_ops *stream_info = nullptr;
	playback_ops *playback = nullptr;
	http_password_lookup rtsp_password_lookup = nullptr;
	http_rtsp_auth_failure_hook rtsp_auth_failure_hook = nullptr;
	http_rtsp_play_callback rtsp_play_callback = nullptr;
	connection_manager *connections = nullptr;
	/* stale_flag and login_message travel from one request to the 401
	 * answer of a later one on another worker, hence this lock. */
	std::mutex shared_lock;
};

/* ---- server life (service core) ---- */

/* Brings the server up on handler->port; the caller fills in the port and
 * hooks beforehand. With any_address 0 it binds only "::ffff:127.0.0.1".
 * With a proxy_port it also listens there on loopback for the TLS proxy
 * (a failure there is logged; the server runs without HTTPS clients).
 * on_connect and on_close are installed only as a pair. On return the stage
 * is 3 and the registration hook has run. Note the inverted result: 1 means
 * started, 0 means the TCP server could not be created. */
int32_t http_server_create(http_handler *handler, int32_t any_address, int32_t worker_count,
			   tcpserver_connect_callback on_connect, tcpserver_close_callback on_close,
			   http_password_lookup password_lookup,
			   http_auth_failure_hook auth_failure_hook,
			   http_login_control_hook login_control_hook,
			   http_password_lookup rtsp_password_lookup,
			   http_rtsp_auth_failure_hook rtsp_auth_failure_hook,
			   http_rtsp_play_callback rtsp_play_callback);
/* Stage 0, stops the TCP server (waits for every connection), runs the close
 * hook, and deletes the handler when free_it is 1. None is ignored. */
void http_server_destroy(http_handler *handler, int32_t free_it);
/* Stage 0 / 2 / 1. None is ignored. */
void http_stop(http_handler *handler);
void http_pause(http_handler *handler);
void http_resume(http_handler *handler);

/* The TCP server's data callback (tcp_server.h contract); returns 0 while
 * the header block is incomplete, the RTSP result for tunnelled requests,
 * else -1 (close) after answering. */
int32_t http_request_handler(connection_data *connection, const char *client_ip, char *buffer,
			     int32_t length, void *handler, int32_t *line_mode, int32_t *wanted);

/* Sets the process-wide entry for requests carrying "x-rtsp-tunnelled"
 * (the RTSP server's rtsp_request_handler). Without one, such requests are
 * closed without a reply. Call before the server starts. */
void http_set_rtsp_tunnel_handler(http_rtsp_tunnel_handler handler);

/* The daemon's method code (HTTP_METHOD_*, RTSP_METHOD_*) of a method number
 * of the llhttp parser; -1 for a method the daemon has no code for. */
int32_t http_method_code(int32_t parser_method);

/* ---- request and reply operations for CGI handlers ---- */

/* Looks key up in the "GET", "POST" or "HEADER" section. nullptr if it is
 * absent or an argument is null. The text is owned by the request and lives
 * exactly as long as it does. */
const char *http_get_param(ini_parser *store, const char *key, const char *session);
const char *http_get_param(parser_data *request, const char *key, const char *session);
/* The index-th parameter (0 first) of a session in arrival order: 0, or -1
 * past the last one or when an argument is missing. */
int32_t http_get_param_by_index(ini_parser *store, const char *session, int32_t index,
				const char **key, const char **value);
/* Writes a reply header (and, with a message, a small HTML page) into
 * buffer (cut to size): the length of the text, or -1 (nothing written) when
 * status is not in the status table. content_type_index 1..5 picks a type,
 * else the path's extension does; a path also adds Last-Modified and
 * Content-Length of the file; attachment adds Content-Disposition;
 * extra_headers (may be none) are lines ending "\r\n". */
int32_t http_make_response_header(char *buffer, int32_t size, int32_t status, int32_t keep_alive,
				  int32_t content_type_index, const char *path, int32_t attachment,
				  const char *extra_headers, const char *message);
/* 0 when all was sent, -1 on failure or a stopping server. */
int32_t http_send(connection_data *connection, const void *data, int32_t length);
/* Reads request bytes with 1 s waits, never past the request's deadline
 * (tcp_server.h, TCPSERVER_REQUEST_DEADLINE). Returns the count; 0 if the
 * peer was silent or gone or the deadline passed, -1 for an invalid socket
 * or a server shutting down. With read_fully it loops until length bytes
 * are in or a wait expires. */
int32_t http_read(connection_data *connection, void *buffer, int32_t length, int32_t read_fully);
/* The POST body of a HTTP_BODY_RAW row's request, exactly as announced by
 * its Content-Length (0..HTTP_MAX_POST_BODY): true with it in *out, false
 * when it did not arrive whole (or none was announced). Gathered before the
 * handler ran; read here, within the request's deadline, only if not. */
bool http_take_body(connection_data *connection, parser_data *request, std::string *out);
/* The same with waits of timeout_seconds. */
int32_t http_read_timeout(connection_data *connection, void *buffer, int32_t length,
			  int32_t read_fully, int32_t timeout_seconds);
/* Sends the file from offset for length bytes (<= 0: to its end) with
 * sendfile: 0, or -1 when it cannot be opened or a send fails. */
int32_t http_send_file(connection_data *connection, const char *path, int64_t offset,
		       int64_t length);
/* The same from an open file (left open). */
int32_t http_send_fd(connection_data *connection, int fd, int64_t offset, int64_t length);
/* The client's address text ("" for none). */
const char *http_get_client_ip(connection_data *connection);
/* The user that authenticated on this connection, "" when none. */
const char *http_get_login_user(connection_data *connection);

/* ---- request parsing helpers ---- */

/* Adds the pairs of a query string or form body (split in place at '&' and
 * ';', values URL-decoded, keys not) to session of store: 0, -1 when an
 * argument is missing. */
int32_t http_parse_form(char *text, const char *session, ini_parser *store);
/* Parses the header block text[0..length) into request (whose store must
 * exist): the number of bytes parsed, 0 or less when it is no valid request.
 * Fills url (path only), method, version, "HEADER", target and "GET". */
int32_t http_parse_request(const char *text, int32_t length, parser_data *request);
/* A heap request made from "GET <url> HTTP/1.1" with a fixed Host header;
 * free with http_parser_data_free. */
parser_data *http_parser_url_headers(const char *url, int32_t extra_size);
void http_parser_data_free(parser_data *request);

/* ---- authentication ---- */

/* One Digest answer (from one Authorization header). */
struct http_digest_answer {
	char username[128];
	char realm[128];
	char nonce[128];
	char uri[4096];
	char cnonce[64];
	char nc[16];
	char qop[16]; /* always "auth" */
	char response[128];
};

/* Basic credentials: the user level (1..3) or -1. Stores the user name on
 * the connection whatever the outcome. */
int32_t http_auth_basic(connection_data *connection, parser_data *request, http_handler *handler);
/* Digest credentials: the user level, -1 (wrong, missing, forged nonce, uri
 * not the request's, a nonce count used before), -2 (right answer on a nonce 300 s old or more: the
 * handler's stale flag is set). */
int32_t http_auth_digest(connection_data *connection, parser_data *request,
			 http_handler *handler);
/* The web server's login of a request (login_decide with this server's
 * realm, nonce lifetime, lookup, lock-out when login_control is 1, and its
 * failure hook; a stale Digest answer sets the stale flag, the policy's
 * message goes to login_message). authorization is the value to check, or
 * nullptr when the request offered none. Sends nothing. */
login_verdict http_login(connection_data *connection, parser_data *request, http_handler *handler,
			 const char *client_ip, const char *authorization);
/* A credential checked elsewhere (an ONVIF UsernameToken) through the web
 * server's lock-out (when login_control is 1): login_settle's verdict; no
 * failure hook. */
login_verdict http_login_settle(http_handler *handler, const login_attempt &attempt);
/* Sends the 401 challenge (Digest, qop "auth", a fresh nonce, stale from the
 * handler's flag, which it clears); the page is the same for every refusal. */
void http_send_auth_challenge(connection_data *connection, http_handler *handler);
/* Copies the value of name in a Digest header: 1 found and copied (shorter
 * than size), 0 otherwise. */
int32_t http_digest_get_value(const char *header, const char *name, char *out, int32_t size);
/* 1 when answer->response is the expected Digest response for method, user
 * and password (qop "auth"), -1 otherwise. */
int32_t http_digest_check_response(const http_digest_answer *answer, const char *method,
				   const char *user, const char *password);
/* A fresh nonce of handler (its secret's MAC over the time) into out (size
 * >= 128): 0, -1 when it does not fit. */
int32_t http_make_nonce(http_handler *handler, char *out, int32_t size);

/* ---- CGI registry (process-wide) ---- */

/* Registers the row of name, or replaces (and re-enables) a disabled row of
 * that name. The name is copied. The registry's row (valid until the
 * registry is freed); nullptr when an enabled row of name exists already. */
cgi_handler_entry *http_cgi_register(const char *name, cgi_handler get_handler,
				     cgi_handler post_handler, int32_t max_level,
				     int32_t lock_group, int32_t group_exclusive,
				     int32_t registry_exclusive, uint8_t read_body);
/* Clears the enabled flag of every row. */
void http_cgi_disable_all();
/* Destroys the registry after every running handler has returned (streaming
 * handlers must poll http_cgi_is_destroying). */
void http_cgi_registry_free();
/* Set (1) while the CGI set is rebuilt; dispatch and http_cgi_get_level
 * wait meanwhile (woken at the end, at most HTTP_CGI_LOCK_DEADLINE). */
void http_cgi_set_updating(int32_t flag);
/* 1 while http_cgi_registry_free runs. */
int32_t http_cgi_is_destroying();
/* Level limit of the CGI row for path (its first character is skipped), or
 * 0 if no such row exists; 1 when a rebuild of the set does not end in time. */
int32_t http_cgi_get_level(const char *path);
/* Runs the row of path under its locks: the handler's result, or 404 (no or
 * disabled row), 403 (level too low), 408 (locks not had in 20 s, or the
 * form body did not arrive whole), 503 (a rebuild of the set did not end in
 * 20 s). For read-body rows it parses the POST form body (up to
 * HTTP_MAX_POST_BODY bytes, read whole) first, before any lock is taken. */
int32_t http_cgi_dispatch(connection_data *connection, parser_data *request,
			  const char *client_ip, const char *path, int32_t keep_alive,
			  int32_t level);

#endif
