/*
 * netsvc_common.h - what the network-service controllers (https, ddns,
 * http_setting, upnp, bonjour, snmp, ip_filter) share: the view of one
 * settings request, running outside programs by argument vector, and small
 * configuration-store helpers.
 *
 * A controller's setter works on a netsvc_request, so the same code serves
 * the network CGI (netsvc_cgi.cpp fills the view from the HTTP request) and
 * the tests (which fill it from a table).
 */
#ifndef CGI_TAVIK_NETSVC_COMMON_H
#define CGI_TAVIK_NETSVC_COMMON_H

#include <cstdint>
#include <string>
#include <sys/types.h>

struct nvram_client;

/* One settings request as a setter sees it. */
struct netsvc_request {
	/* The value of key in the request's parameter store ("POST" for POST
	 * requests, else "GET"), or nullptr when absent. */
	const char *(*get_param)(const netsvc_request *request, const char *key) = nullptr;
	void *context = nullptr;      /* the store behind get_param */
	int32_t is_post = 0;          /* 1: the request's method is POST */
	const char *client_ip = "";   /* for the system log */
	const char *user = "";        /* for the system log */
	/* Sends raw reply bytes (downloads): 0, or -1. None: nothing can be sent. */
	int32_t (*send)(const netsvc_request *request, const void *data, int32_t length) = nullptr;
	void *connection = nullptr;   /* the connection behind send */
	/* Content-Type and Content-Length of the request (uploads). */
	const char *content_type = nullptr;
	int64_t content_length = 0;
};

/* The parameter, or nullptr (request or getter missing). */
const char *netsvc_param(const netsvc_request *request, const char *key);

/* Appends "key=value\r\n" to out (size bytes, always terminated, cut). */
void netsvc_echo(char *out, int32_t size, const char *key, const char *value);

/* ---- outside programs ---- */

/* Runs argv[0] (an absolute path) with argv, no shell, standard input from
 * /dev/null. extra_env entries ("NAME=value", nullptr-ended, may be none) are
 * added to the environment. Waits for it and returns its exit status (128 +
 * signal when killed), or -1 when it cannot be started. */
int32_t netsvc_run(const char *const argv[], const char *const extra_env[] = nullptr);
/* Starts argv in the background in a session of its own and returns once
 * it runs (a detached thread reaps it when it ends): 0, or -1 when it cannot
 * be started. */
int32_t netsvc_start(const char *const argv[]);
/* Starts argv in the background in a session of its own, as a child the
 * caller ends with netsvc_end_child: its pid, or -1. */
pid_t netsvc_start_child(const char *const argv[]);
/* Ends a child of netsvc_start_child: SIGTERM, SIGKILL if it still runs
 * after grace_ms, and reaps it. 0 once it is gone; -1 for a pid that is
 * not a child of ours, which is left alone. */
int32_t netsvc_end_child(pid_t pid, int32_t grace_ms);
/* A fixed command text through /bin/sh -c (init scripts, killall): the
 * status as netsvc_run. Never pass text taken from a request or a setting. */
int32_t netsvc_shell(const char *fixed_command);

/* ---- configuration store ---- */

/* The configuration client of the service context (none before start-up). */
nvram_client *netsvc_nvram();
/* The stored text of key ("" when it cannot be read), cut to max_length. */
std::string netsvc_get(const char *key, int32_t max_length = 255);
/* The stored value as a number (0 for non-numbers, -1 on failure). */
int32_t netsvc_get_int(const char *key);
/* Stores value when it differs from the stored one: 1 changed, 0 equal, -1
 * the store failed. */
int32_t netsvc_set_if_changed(const char *key, const char *value);
/* Commits the configuration: 0 or the client's failure. */
int32_t netsvc_commit();
/* Queues a system-log record of type 1 (System) for the request. */
void netsvc_log_settings_change(const netsvc_request *request, const char *text);

/* ---- checks ---- */

/* 1 when text is "0" or "1". */
int32_t netsvc_is_bool_text(const char *text);
/* 1 when text is a decimal number within [minimum, maximum] (no sign, no
 * blanks, at most 10 digits). */
int32_t netsvc_is_number_in(const char *text, int64_t minimum, int64_t maximum);
/* 1 when text holds no control character, blank or '#': safe as one token of
 * a configuration line. The empty text is not a token (0). */
int32_t netsvc_is_config_token(const char *text);
/* 1 when text is a dotted IPv4 address (four decimal numbers 0..255). */
int32_t netsvc_is_ipv4(const char *text);

#endif
