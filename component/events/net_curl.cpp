/*
 * Runs the camera's outgoing transfers over libcurl: FTP uploads, HTTP posts and gets, a streamed
 * GET and mail over SMTP. Each entry point creates its own easy handle, sets the options and
 * performs the transfer on the caller's thread, so it blocks until the transfer ends. Uploads draw
 * their bytes from a read_cursor; replies collect in a string, go to a callback or are dropped.
 * Handles and lists sit in unique_ptrs, so early returns free them. libcurl copies string options
 * but not lists, post bodies or callback data, so those must outlive curl_easy_perform.
 */
#include "component/events/net_curl.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "common_functions/base64.h"
#include "common_functions/common_function.h"

namespace {

struct curl_deleter {
	void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
using curl_handle = std::unique_ptr<CURL, curl_deleter>;

struct slist_deleter {
	void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};
using curl_list = std::unique_ptr<curl_slist, slist_deleter>;

// Lets unset job fields go into std::string and printf-style formatting, where a null pointer is
// not allowed.
const char *text_or_empty(const char *s) { return s ? s : ""; }

/* The socket for each address a name resolved to: none for the camera
 * itself, loopback, broadcast or multicast, so that a setting can never aim
 * the camera's requests at its own services (and their logins). */
curl_socket_t open_outside_socket(void *, curlsocktype, curl_sockaddr *address)
{
	// Runs at connect time on the resolved address, so a host name that points to a refused
	// address is caught as well. The bad socket makes the connection attempt fail.
	if (common_is_forbidden_peer(&address->addr)) {
		printf("net_curl: refused a request to the camera itself or a broadcast/multicast address\n");
		return CURL_SOCKET_BAD;
	}
	// Close-on-exec keeps the connection out of programs the process starts.
	return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

/* Requests made on behalf of settings (text sources, HTTP actions) go only
 * to outside peers. */
void outside_peers_only(CURL *c) { curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_outside_socket); }

/* Hands out a byte range from a cursor, at most `piece` bytes per call. */
struct read_cursor {
	const char *data;
	size_t length;
	size_t offset;
	size_t piece;
};

// offset stays at or below length, so the subtraction cannot wrap. With length 25 and piece 10 the
// calls return 10, 10, 5 and then 0, which libcurl takes as the end of the upload.
size_t read_cursor_callback(char *buffer, size_t size, size_t count, void *user)
{
	auto *c = static_cast<read_cursor *>(user);
	size_t n = std::min({size * count, c->length - c->offset, c->piece});
	if (n > 0)
		memcpy(buffer, c->data + c->offset, n);
	c->offset += n;
	return n;
}

size_t append_callback(char *data, size_t size, size_t count, void *user)
{
	// The exception must not pass through libcurl's C code. Returning 0 instead makes the transfer
	// fail with a write error.
	try {
		static_cast<std::string *>(user)->append(data, size * count);
	} catch (...) {
		printf("not enough memory (realloc returned NULL)\n");
		return 0;
	}
	return size * count;
}

size_t push_reply_callback(char *data, size_t size, size_t count, void *user)
{
	try {
		static_cast<std::string *>(user)->append(data, size * count);
	} catch (...) {
		printf("[%s] not enough memory (realloc returned NULL)\n", "read_push_callback");
		return 0;
	}
	return size * count;
}

// Claims every byte as handled. Without a write callback libcurl would print the reply to standard
// output.
size_t discard_callback(char *, size_t size, size_t count, void *) { return size * count; }

void write_status(const char *text)
{
	// Opening with "w+" discards the previous result, so the file holds the latest mail's outcome.
	// If it can't be opened, the result is dropped silently.
	if (FILE *f = fopen(NET_CURL_SMTP_STATUS_FILE, "w+")) {
		fputs(text, f);
		fclose(f);
	}
}

// Returns 0 for any completed exchange, whatever the HTTP status, so a caller that cares must pass
// status. On a failed transfer reply holds the error text and status stays 0.
int32_t get_into(const char *url, int32_t login, const char *user, const char *password, char *reply,
		 int32_t capacity, long timeout_sec, long *status)
{
	if (status)
		*status = 0;
	if (!url || !reply || capacity < 1)
		return -1;
	curl_handle curl(curl_easy_init());
	if (!curl)
		return -1;
	std::string body;
	char error[CURL_ERROR_SIZE] = "";
	CURL *c = curl.get();
	curl_easy_setopt(c, CURLOPT_URL, url);
	// Limits the schemes libcurl would otherwise accept in a URL, such as file.
	curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
	// Keeps libcurl from using signals for its time-outs, which does not work in a process with
	// several threads.
	curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
	outside_peers_only(c);
	if (login) {
		curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
		curl_easy_setopt(c, CURLOPT_USERNAME, text_or_empty(user));
		curl_easy_setopt(c, CURLOPT_PASSWORD, text_or_empty(password));
	}
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_callback);
	curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
	curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
	curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_sec);
	curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
	CURLcode res = curl_easy_perform(c);
	if (res != CURLE_OK) {
		// The error buffer describes this particular failure; the general text for the code stands
		// in when libcurl left the buffer empty.
		snprintf(reply, static_cast<size_t>(capacity), "%s", error[0] ? error : curl_easy_strerror(res));
		return -1;
	}
	if (status)
		curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
	// One byte is kept for the terminator, so a capacity of 512 takes 511 bytes and a longer body
	// is cut.
	size_t n = std::min(body.size(), static_cast<size_t>(capacity - 1));
	memcpy(reply, body.data(), n);
	reply[n] = '\0';
	return 0;
}

void append_line(std::string &m, const char *format, const char *value)
{
	// A longer value is cut to fit, but the line end is added separately and so is kept.
	char line[1100];
	snprintf(line, sizeof line, format, value);
	m += line;
	m += "\r\n";
}

} // namespace

// Tries the upload first and creates the directory only when the server denies access to the path,
// which spares the extra command in the usual case.
int32_t net_curl_ftp_one_file(const net_curl_ftp_request *job)
{
	if (!job || !job->url)
		return -1;
	curl_handle curl(curl_easy_init());
	if (!curl)
		return -1;
	CURL *c = curl.get();
	// Without data the length is forced to 0, so the callback does not read from a null pointer
	// and an empty file is uploaded.
	read_cursor cursor{reinterpret_cast<const char *>(job->data), job->data ? job->length : 0, 0, SIZE_MAX};
	curl_easy_setopt(c, CURLOPT_URL, job->url);
	curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
	curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
	curl_easy_setopt(c, CURLOPT_READFUNCTION, read_cursor_callback);
	curl_easy_setopt(c, CURLOPT_READDATA, &cursor);
	curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(cursor.length));
	curl_easy_setopt(c, CURLOPT_USERNAME, text_or_empty(job->account));
	curl_easy_setopt(c, CURLOPT_PASSWORD, text_or_empty(job->password));
	curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
	curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
	CURLcode res = curl_easy_perform(c);
	curl_list commands;
	if (res == CURLE_REMOTE_ACCESS_DENIED && job->directory) {
		std::string mkd = std::string("MKD ") + job->directory;
		commands.reset(curl_slist_append(nullptr, mkd.c_str()));
		// Quote commands run after the login and before the transfer, so the directory exists when
		// the upload is repeated. A refused MKD fails the second attempt.
		curl_easy_setopt(c, CURLOPT_QUOTE, commands.get());
		// The first attempt may have consumed part of the data; without the rewind the second
		// would send just the rest.
		cursor.offset = 0;
		res = curl_easy_perform(c);
	}
	if (res != CURLE_OK) {
		printf("net_curl_ftp_one_file curl_easy_perform() failed[%d]: %s\n", static_cast<int>(res),
		       curl_easy_strerror(res));
		return -1;
	}
	return 0;
}

// Succeeds when the transfer completes and the status is below 400. The reply body is not kept.
int32_t net_curl_http_post_data(const net_curl_post_request *job)
{
	if (!job || !job->url)
		return -1;
	curl_handle curl(curl_easy_init());
	if (!curl)
		return -1;
	CURL *c = curl.get();
	curl_list headers;
	curl_easy_setopt(c, CURLOPT_URL, job->url);
	curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
	outside_peers_only(c);
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_callback);
	curl_easy_setopt(c, CURLOPT_POST, 1L);
	curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "POST");
	const char *account = text_or_empty(job->account);
	// With two methods allowed, libcurl waits for the server's offer before it sends a login. The
	// ready-made header carries the Basic login in the first request; if the encoding fails,
	// libcurl's own login remains.
	if (account[0]) {
		std::string pair = std::string(account) + ":" + text_or_empty(job->password);
		char encoded[256];
		if (base64_encode(reinterpret_cast<const uint8_t *>(pair.data()), static_cast<uint32_t>(pair.size()),
				  encoded, sizeof encoded) == 0) {
			std::string h = std::string("Authorization: Basic ") + encoded;
			headers.reset(curl_slist_append(nullptr, h.c_str()));
			curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
		}
		curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
		curl_easy_setopt(c, CURLOPT_USERNAME, account);
		curl_easy_setopt(c, CURLOPT_PASSWORD, text_or_empty(job->password));
	}
	printf("net_curl_http_post_data: data%.*s, size:%lu\n", static_cast<int>(std::min<uint64_t>(job->length, 256)),
	       job->data ? reinterpret_cast<const char *>(job->data) : "", static_cast<unsigned long>(job->length));
	if (job->data && job->length > 0) {
		// The body is not copied, so job->data must stay valid until the transfer ends. The
		// explicit size lets it contain zero bytes.
		curl_easy_setopt(c, CURLOPT_POSTFIELDS, job->data);
		curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job->length));
	} else {
		// States an empty body, as libcurl would otherwise try to obtain one from its read
		// callback.
		curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
	}
	curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
	curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
	CURLcode res = curl_easy_perform(c);
	if (res != CURLE_OK) {
		printf("net_curl_http_post_data curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
		return -1;
	}
	long status = 0;
	curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
	if (status >= 400) {
		printf("net_curl_http_post_data: server answered %ld\n", status);
		return -1;
	}
	return 0;
}

// Puts the message together in memory: headers, an empty line, the text part, the attachment if
// there is one, and the closing boundary. In MIME a boundary line starts with two hyphens, and the
// last one also ends with two.
std::string net_curl_build_mail(const net_curl_mail_request &job)
{
	std::string m;
	char date[64];
	time_t now = time(nullptr);
	tm t{};
	localtime_r(&now, &t);
	strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %z", &t);
	append_line(m, "Date: %s", date);
	append_line(m, "From:<%s>", text_or_empty(job.from));
	for (const char *r : job.receiver)
		if (r && r[0])
			append_line(m, "To:<%s>", r);
	append_line(m, "Subject:%s", text_or_empty(job.subject));
	m += "MIME-Version: 1.0\r\n";
	append_line(m, "Content-Type: multipart/mixed; boundary=\"%s\"", NET_CURL_MAIL_BOUNDARY);
	m += "\r\n";
	append_line(m, "--%s", NET_CURL_MAIL_BOUNDARY);
	m += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\n\r\n";
	if (job.text)
		m.append(job.text, job.length);
	m += "\r\n";
	if (job.attachment && job.attachment_size > 0) {
		const char *name = text_or_empty(job.attachment_name);
		append_line(m, "--%s", NET_CURL_MAIL_BOUNDARY);
		bool jpeg = job.extension && strcmp(job.extension, ".jpg") == 0;
		append_line(m, jpeg ? "Content-Type: image/jpeg; name=%s" : "Content-Type: application/x-msdownload; name=%s",
			    name);
		m += "Content-Transfer-Encoding: base64\r\n";
		append_line(m, "Content-Disposition: attachment; filename=\"%s\"", name);
		m += "\r\n";
		char line[80];
		// 54 bytes give 72 base64 characters, which fit the line buffer with the terminator. As 54
		// is a multiple of 3, padding can appear on the last line alone: 100 bytes become lines
		// for 54 and 46 bytes.
		for (int32_t off = 0; off < job.attachment_size; off += 54) {
			uint32_t n = static_cast<uint32_t>(std::min(54, job.attachment_size - off));
			base64_encode(job.attachment + off, n, line, sizeof line);
			m += line;
			m += "\r\n";
		}
	}
	m += "\r\n";
	append_line(m, "--%s--", NET_CURL_MAIL_BOUNDARY);
	return m;
}

int32_t send_mail(const net_curl_mail_request *job)
{
	if (!job)
		return 0;
	curl_handle curl(curl_easy_init());
	if (!curl)
		return -1;
	CURL *c = curl.get();
	// Mode "1" speaks TLS from the first byte, "2" starts in plain text and switches with
	// STARTTLS, and other values or none stay unencrypted.
	const bool smtps = job->auth_mode && strcmp(job->auth_mode, "1") == 0;
	const bool starttls = job->auth_mode && strcmp(job->auth_mode, "2") == 0;
	const bool login = job->auth && strcmp(job->auth, "1") == 0;
	char url[256];
	// For SMTP, libcurl uses the path of the URL as the host name in its greeting to the server.
	snprintf(url, sizeof url, "%s://%s:%s/localhost", smtps ? "smtps" : "smtp", text_or_empty(job->server),
		 text_or_empty(job->port));
	curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
	curl_easy_setopt(c, CURLOPT_URL, url);
	curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
	std::string from = std::string("<") + text_or_empty(job->from) + ">";
	curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
	curl_list rcpt;
	for (const char *r : job->receiver)
		if (r && r[0])
			rcpt.reset(curl_slist_append(rcpt.release(), (std::string("<") + r + ">").c_str()));
	curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
	if (login) {
		curl_easy_setopt(c, CURLOPT_USERNAME, text_or_empty(job->account));
		curl_easy_setopt(c, CURLOPT_PASSWORD, text_or_empty(job->password));
	}
	if (smtps || starttls) {
		// CURLUSESSL_ALL makes the mail fail when the server can't switch to TLS, instead of
		// sending login and text unencrypted.
		if (starttls)
			curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
		curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
		curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
		curl_easy_setopt(c, CURLOPT_CAINFO, job->ca_file && job->ca_file[0] ? job->ca_file : NET_CURL_CA_BUNDLE);
	}
	printf("[smtp] server:%s, auth:%d, from:%s, to:%s, user:%s\n", url, login ? 1 : 0, text_or_empty(job->from),
	       text_or_empty(job->receiver[0]), login ? text_or_empty(job->account) : "");
	std::string message;
	if (job->text && job->length >= 1 && job->length <= NET_CURL_MAIL_TEXT_MAX) {
		try {
			message = net_curl_build_mail(*job);
		} catch (...) {
			message.clear();
		}
	}
	// The callback hands out at most 10 bytes at a time.
	read_cursor cursor{message.data(), message.size(), 0, 10};
	curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
	curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
	curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
	curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
	curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
	curl_easy_setopt(c, CURLOPT_READFUNCTION, read_cursor_callback);
	curl_easy_setopt(c, CURLOPT_READDATA, &cursor);
	time_t start = time(nullptr);
	CURLcode res = curl_easy_perform(c);
	printf("send_mail: res:%d, send mail time: %d\n", static_cast<int>(res), static_cast<int>(time(nullptr) - start));
	if (res != CURLE_OK) {
		char status[300];
		// The text is capped at 254 characters, which with the 18 in front stays within the
		// buffer.
		snprintf(status, sizeof status, "Send Mail Failed: %.254s", curl_easy_strerror(res));
		write_status(status);
		printf("net_curl_smtp_data curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
		return -1;
	}
	write_status("Send Mail: Success");
	return 0;
}

// Returns 0 on a completed transfer, -1 when it fails and -2 when the reply does not fit.
int32_t net_curl_https_post_push_info(const char *url, const char *body, char *reply, int32_t body_len,
				      int32_t reply_capacity)
{
	if (!url)
		return -1;
	printf("[%s] url: [%s]\n", "net_curl_https_post_push_info", url);
	curl_handle curl(curl_easy_init());
	if (!curl)
		return -1;
	CURL *c = curl.get();
	std::string received;
	curl_easy_setopt(c, CURLOPT_URL, url);
	curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
	if (body && body_len > 0) {
		curl_easy_setopt(c, CURLOPT_POSTFIELDS, body);
		curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_len));
	}
	curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, push_reply_callback);
	curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
	curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
	curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
	curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
	curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
	curl_easy_setopt(c, CURLOPT_CAINFO, NET_CURL_CA_BUNDLE);
	CURLcode res = curl_easy_perform(c);
	if (res != CURLE_OK) {
		printf("curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
		return -1;
	}
	if (received.empty())
		return 0;
	// A reply is delivered whole or not at all and must be shorter than the capacity: 100 bytes
	// need at least 101. A negative capacity counts as 0, so the conversion to size_t can't turn
	// it into a huge one.
	if (!reply || received.size() >= static_cast<size_t>(std::max(reply_capacity, 0))) {
		printf("[%s] buffer_len %d less than http chunk %d\n", "net_curl_https_post_push_info", reply_capacity,
		       static_cast<int>(received.size()));
		return -2;
	}
	memcpy(reply, received.data(), received.size());
	return 0;
}

int32_t net_curl_http_get(const char *url, int32_t login, const char *user, const char *password, char *reply,
			  int32_t capacity, int32_t timeout_sec, long *status)
{
	return get_into(url, login, user, password, reply, capacity, timeout_sec, status);
}

int32_t net_curl_https_get(const char *url, int32_t login, const char *user, const char *password, char *reply,
			   int32_t capacity)
{
	// Accepts plain http addresses as well, like net_curl_http_get, but with a fixed limit of 60 s
	// and no way to see the HTTP status.
	return get_into(url, login, user, password, reply, capacity, 60, nullptr);
}

namespace {

// Passes the caller's stop check to stream_progress, which gets a single pointer from libcurl.
struct stream_abort {
	int32_t (*keep_going)(void *);
	void *user;
};

/* Only a success's body reaches the receiver: an error page (a refused
 * login among them) is read and dropped. */
struct stream_gate {
	net_curl_stream_callback callback;
	void *user;
	CURL *curl;
};

size_t gated_chunk(char *data, size_t size, size_t count, void *p)
{
	auto *g = static_cast<stream_gate *>(p);
	long status = 0;
	curl_easy_getinfo(g->curl, CURLINFO_RESPONSE_CODE, &status);
	if (status < 200 || status > 299)
		return size * count;
	return g->callback(data, size, count, g->user);
}

// A result other than 0 makes libcurl abort. It also calls this about once a second while no data
// flows, so a stop is noticed on a silent connection too.
int stream_progress(void *p, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
	auto *a = static_cast<stream_abort *>(p);
	return a->keep_going(a->user) ? 0 : 1;
}

} // namespace

// Runs until the server ends the stream, the callback refuses a chunk, the speed check fails or
// keep_going returns 0. A stop therefore comes back as -1, like a failure, and the caller has to
// tell them apart.
int32_t net_curl_http_get_stream(const char *url, int32_t login, const char *user, const char *password,
				 net_curl_stream_callback callback, void *user_data, int32_t (*keep_going)(void *))
{
	if (!url || !callback)
		return -1;
	curl_handle curl(curl_easy_init());
	if (!curl)
		return -1;
	CURL *c = curl.get();
	curl_easy_setopt(c, CURLOPT_URL, url);
	curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
	curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
	outside_peers_only(c);
	if (login) {
		curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
		curl_easy_setopt(c, CURLOPT_USERNAME, text_or_empty(user));
		curl_easy_setopt(c, CURLOPT_PASSWORD, text_or_empty(password));
	}
	stream_gate gate{callback, user_data, c};
	curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, gated_chunk);
	curl_easy_setopt(c, CURLOPT_WRITEDATA, &gate);
	// There is no limit on the total time, since a stream may stay open indefinitely. Instead, a
	// transfer below 16 bytes a second for 1 s is ended.
	curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 16L);
	curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 1L);
	curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
	stream_abort abort{keep_going, user_data};
	if (keep_going) {
		curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stream_progress);
		curl_easy_setopt(c, CURLOPT_XFERINFODATA, &abort);
		// libcurl calls the progress function only while this option is 0, and its default is 1.
		curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
	}
	if (curl_easy_perform(c) != CURLE_OK)
		return -1;
	long status = 0;
	curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
	return status >= 200 && status <= 299 ? 0 : -1;
}
