/*
 * net_curl.h - libcurl clients for what the camera sends out: FTP uploads,
 * HTTP POSTs and GETs, mails with a picture, the push server's requests and
 * long-lived streaming GETs.
 *
 * Calls block, use a fresh easy handle each and share no state, so they
 * may run on many threads at once. The service core owns libcurl's global
 * set-up. Progress and failures are printed on standard output.
 */
#ifndef COMPONENT_NET_CURL_H
#define COMPONENT_NET_CURL_H

#include <cstddef>
#include <cstdint>
#include <string>

#define NET_CURL_SMTP_STATUS_FILE "/tmp/smtpstatus.txt"
#define NET_CURL_CA_BUNDLE "/etc/pki/tls/certs/ca-bundle.crt"
#define NET_CURL_MAIL_BOUNDARY "__MESSAGE__ID__54yg6f6h6y456345"
/* Longest message text a mail carries (10 MiB). */
#define NET_CURL_MAIL_TEXT_MAX 10485760

/* One file for an FTP server: the URL names the file, directory (with its
 * trailing slash, already escaped) is made with "MKD" when the server will
 * not change into it. */
struct net_curl_ftp_request {
	const uint8_t *data;
	uint64_t length;
	const char *url;
	const char *directory;
	const char *account;
	const char *password;
};

/* An HTTP POST; data none or length 0 posts no body. Basic credentials go
 * out only when account is not empty. */
struct net_curl_post_request {
	const uint8_t *data;
	uint64_t length;
	const char *url;
	const char *account;
	const char *password;
};

/* A mail: auth_mode "1" SMTPS, "2" STARTTLS required, else plain; auth "1"
 * logs in. extension ".jpg" marks the attachment as a JPEG picture. */
struct net_curl_mail_request {
	const char *text;
	uint64_t length;
	const char *receiver[5];
	const char *from;
	const char *server;
	const char *auth_mode;
	const char *port;
	const char *auth;
	const char *account;
	const char *password;
	const char *subject;
	const char *ca_file;
	const char *extension;
	const char *attachment_name;
	const uint8_t *attachment;
	int32_t attachment_size;
};

/* Uploads the file, retrying once with "MKD" when the server refuses the
 * directory: 0, or -1. */
int32_t net_curl_ftp_one_file(const net_curl_ftp_request *job);
/* 0 for a reply below status 400; -1 for no reply or an error status. */
int32_t net_curl_http_post_data(const net_curl_post_request *job);
/* Sends the mail and writes the outcome to NET_CURL_SMTP_STATUS_FILE: 0, or
 * -1. No job gives 0. */
int32_t send_mail(const net_curl_mail_request *job);
/* The message send_mail uploads (headers, text part, Base64 attachment). */
std::string net_curl_build_mail(const net_curl_mail_request &job);

/* POSTs body (body_len bytes, none when 0) to url with TLS verification.
 * 0 with the reply copied (unterminated) when it is shorter than capacity
 * (an empty reply leaves reply untouched); -2 when it does not fit; -1 when
 * the transfer failed. */
int32_t net_curl_https_post_push_info(const char *url, const char *body, char *reply, int32_t body_len,
				      int32_t reply_capacity);

/* Requests made on behalf of settings (the GETs and POSTs below, not the
 * FTP, mail and push-server ones) never connect to the camera itself,
 * loopback, broadcast or multicast (common_is_forbidden_peer): such an
 * address fails as an unreachable peer. */

/* GETs url into reply (cut to capacity - 1 and terminated) whatever the
 * status: 0. On failure the library's error text goes into reply: -1.
 * status (optional) receives the HTTP status, 0 without a reply. */
int32_t net_curl_http_get(const char *url, int32_t login, const char *user, const char *password, char *reply,
			  int32_t capacity, int32_t timeout_sec, long *status = nullptr);
/* The same with a 60 s limit. */
int32_t net_curl_https_get(const char *url, int32_t login, const char *user, const char *password, char *reply,
			   int32_t capacity);

/* Chunk receiver of the streaming GET: returning less than size aborts. */
typedef size_t (*net_curl_stream_callback)(char *data, size_t size, size_t count, void *user);
/* Keeps a GET open, handing each chunk of a 2xx reply to callback (an
 * error reply's body is dropped), until the server ends it, it stays below
 * 16 bytes/s for a second, or keep_going (optional) returns 0: 0 for a
 * clean end of a 2xx reply, -1 otherwise. */
int32_t net_curl_http_get_stream(const char *url, int32_t login, const char *user, const char *password,
				 net_curl_stream_callback callback, void *user_data,
				 int32_t (*keep_going)(void *user) = nullptr);

#endif
