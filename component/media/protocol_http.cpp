/*
 * protocol_http.cpp - the embedded web server (see protocol_http.h).
 *
 * Sections: tables (status, content types, methods); request parsing; reply
 * header; request and reply operations; authentication (nonce, Basic,
 * Digest, challenge); CGI registry; request handling; server life.
 */
#include "component/media/protocol_http.h"

#include <fcntl.h>
#include <llhttp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common_functions/base64.h"
#include "common_functions/beneath.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/ini_parser.h"
#include "common_functions/md5.h"
#include "component/media/http_digest.h"
#include "component/media/http_message.h"
#include "component/media/login_verdict.h"
#include "platform/platform.h"

namespace {

/* ---- tables ---- */

struct status_row {
	int32_t code;
	const char *reason;
};

const status_row k_status[] = {
	{100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
	{200, "OK"}, {201, "Created"}, {202, "Accepted"},
	{203, "Non-Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
	{206, "Partial Content"}, {207, "Multi-status"}, {300, "Multiple Choices"},
	{301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
	{305, "Use Proxy"}, {306, "(Unused)"}, {307, "Temporary Redirect"},
	{400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
	{403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
	{406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
	{408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
	{412, "Precondition Failed"}, {413, "Request Entity Too Large"},
	{414, "Request-URI Too Long"}, {415, "Unsupported Media Type"},
	{416, "Requested Range Not Satisfiable"}, {417, "Expectation Failed"},
	{422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
	{426, "Upgrade Required"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
	{502, "Bad Gateway"}, {503, "Service Not Available"}, {504, "Gateway Timeout"},
	{505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"},
	{-1, nullptr},
};

const char *status_reason(int32_t code)
{
	for (const status_row *r = k_status; r->code != -1; r++)
		if (r->code == code)
			return r->reason;
	return nullptr;
}

const char *const k_indexed_types[] = {
	nullptr,
	"text/xml; charset=UTF-8",
	"application/json; charset=UTF-8",
	"text/html; charset=UTF-8",
	"text/plain; charset=UTF-8",
	"application/octetstream; charset=UTF-8",
};

struct extension_row {
	const char *extension;
	const char *type;
};

const extension_row k_extensions[] = {
	{".pdf", "application/pdf"}, {".gz", "application/x-gzip"},
	{".tar.gz", "application/x-tgz"}, {".tgz", "application/x-tgz"},
	{".tar", "application/x-tar"}, {".zip", "application/zip"}, {".gif", "image/gif"},
	{".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
	{".css", "text/css"}, {".html", "text/html"}, {".htm", "text/html"},
	{".js", "text/javascript"}, {".log", "text/plain"}, {".conf", "text/plain"},
	{".text", "text/plain"}, {".txt", "text/plain"}, {".xml", "text/xml"},
	{".mpeg", "video/mpeg"}, {".mpg", "video/mpeg"}, {".mov", "video/quicktime"},
	{".avi", "video/x-msvideo"}, {".tar.bz2", "application/x-bzip-compressed-tar"},
	{".rpm", "application/x-rpm"}, {".wasm", "application/wasm"},
};

const char k_default_type[] = "application/octet-stream";

/* The extension is everything from the path's first '.'. */
const char *type_by_extension(const char *path)
{
	const char *dot = std::strchr(path, '.');
	if (!dot)
		return k_default_type;
	for (const extension_row &row : k_extensions)
		if (strcasecmp(dot, row.extension) == 0)
			return row.type;
	return k_default_type;
}

/* llhttp's method numbers -> the daemon's codes. The standard methods share
 * their numbers; the RTSP methods follow the standard ones in the daemon. */
struct method_row {
	int32_t parser;
	int32_t daemon;
};

const method_row k_rtsp_methods[] = {
	{HTTP_DESCRIBE, RTSP_METHOD_DESCRIBE},
	{HTTP_SETUP, RTSP_METHOD_SETUP},
	{HTTP_PLAY, RTSP_METHOD_PLAY},
	{HTTP_TEARDOWN, RTSP_METHOD_TEARDOWN},
	{HTTP_SET_PARAMETER, RTSP_METHOD_SET_PARAMETER},
	{HTTP_PAUSE, RTSP_METHOD_PAUSE},
	{HTTP_GET_PARAMETER, RTSP_METHOD_GET_PARAMETER},
};

std::atomic<http_rtsp_tunnel_handler> g_tunnel_handler{nullptr};

/* ---- request parsing ---- */

/* Header names are kept exactly as sent. */
void store_header(void *context, std::string_view name, std::string_view value)
{
	auto *request = static_cast<parser_data *>(context);
	std::string n(name), v(value);
	inip_add_value(request->store, HTTP_SESSION_HEADER, n.c_str(), v.c_str(), 0);
}

/* A real pause before an allocation is tried again. */
void sleep_ms(int ms)
{
	usleep(static_cast<useconds_t>(ms) * 1000);
}

/* ---- reply helpers ---- */

void gmt_date(char *out, size_t size)
{
	time_t now = time(nullptr);
	struct tm tm{};
	gmtime_r(&now, &tm);
	strftime(out, size, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

void send_text(connection_data *connection, const char *text, int32_t length)
{
	if (length > 0)
		tcpserver_send_by_connection(connection, text, length);
}

void send_bare_status(connection_data *connection, int32_t status, const char *message)
{
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, status, 0, 0, nullptr, 0, "",
					      message);
	send_text(connection, header, n);
}

/* http_make_response_header with the file's figures from known when given
 * (an open file), else from the path. */
int32_t make_header(char *buffer, int32_t size, int32_t status, int32_t keep_alive, int32_t content_type_index,
		    const char *path, int32_t attachment, const char *extra_headers, const char *message,
		    const struct stat *known)
{
	const char *reason = status_reason(status);
	if (!reason || !buffer || size <= 0)
		return -1;

	const char *type = k_default_type;
	std::string file_lines;
	if (content_type_index >= 1 && content_type_index <= 5) {
		type = k_indexed_types[content_type_index];
	} else if (path && path[0]) {
		type = type_by_extension(path);
		char disposition[512] = {};
		if (attachment) {
			const char *slash = std::strrchr(path, '/');
			std::snprintf(disposition, sizeof disposition,
				      "Content-Disposition: attachment; filename=%.255s\r\n",
				      slash ? slash + 1 : path);
		}
		struct stat st{};
		char lines[1024];
		if (!known && lstat(path, &st) != 0) {
			std::snprintf(lines, sizeof lines, "Content-Transfer-Encoding: binary\r\n%s",
				      disposition);
		} else {
			struct stat target{};
			if (known)
				st = *known;
			else if (S_ISLNK(st.st_mode) && stat(path, &target) == 0)
				st = target;
			char modified[64];
			struct tm tm{};
			localtime_r(&st.st_mtime, &tm);
			strftime(modified, sizeof modified, "%a, %d %b %Y %H:%M:%S %Z", &tm);
			std::snprintf(lines, sizeof lines,
				      "Last-Modified: %s\r\nContent-Length: %lld\r\n"
				      "Content-Transfer-Encoding: binary\r\n%s",
				      modified, static_cast<long long>(st.st_size), disposition);
		}
		file_lines = lines;
	}

	std::string page;
	if (message) {
		char text[1024];
		std::snprintf(text, sizeof text,
			      "<HTML><HEAD><TITLE>%s</TITLE></HEAD>\n<BODY BGCOLOR=\"#ffffff\"><H4>%s</H4>\n%.511s</BODY></HTML>\n",
			      reason, reason, message);
		page = text;
		type = "text/html";
	}
	char date[64];
	gmt_date(date, sizeof date);
	int n = std::snprintf(buffer, static_cast<size_t>(size),
			      "HTTP/1.1 %d %s\r\nServer: %s\r\nDate: %s\r\nConnection: %s\r\nContent-type: %s \r\n%s%s\r\n%s",
			      status, reason, "httpd", date, keep_alive ? "keep-alive" : "close",
			      type, file_lines.c_str(), extra_headers ? extra_headers : "",
			      page.c_str());
	if (n < 0)
		return -1;
	return n < size ? n : size - 1;
}

/* ---- authentication ---- */

/* The credentials header: "Authorizationng" when present, else "Authorization". */
const char *auth_header(parser_data *request)
{
	const char *v = http_get_param(request->store, "Authorizationng", HTTP_SESSION_HEADER);
	return v ? v : http_get_param(request->store, "Authorization", HTTP_SESSION_HEADER);
}

void set_account(connection_data *connection, const char *user)
{
	std::snprintf(connection->account, sizeof connection->account, "%.127s", user);
}

/* ---- CGI registry ---- */

struct cgi_registry {
	spin_rwlock lock{};                /* registry reader/writer lock */
	std::mutex tables;                 /* guards the two maps' structure */
	std::map<std::string, cgi_handler_entry> rows;
	std::map<int32_t, std::unique_ptr<spin_rwlock>> group_locks;
};

/* One registry per process, never freed: "freeing" empties it under the
 * write lock, so a dispatcher never holds a pointer into a freed record. */
cgi_registry &registry()
{
	static cgi_registry r;
	return r;
}

std::atomic<int32_t> g_destroying{0};

/* Set while the CGI set is rebuilt. Requests wait for the end on the
 * condition, up to their deadline, instead of polling the flag. */
struct registry_update {
	std::mutex lock;
	std::condition_variable done;
	bool running = false;
};

registry_update &update_state()
{
	static registry_update u;
	return u;
}

/* False when the rebuild is still under way at deadline (monotonic s). */
bool wait_update_end(int64_t deadline)
{
	registry_update &u = update_state();
	std::unique_lock guard(u.lock);
	return plat_wait_until(u.done, guard, deadline * 1000000, [&] { return !u.running; });
}

bool update_running()
{
	registry_update &u = update_state();
	std::lock_guard guard(u.lock);
	return u.running;
}

/* Copies the row of name; false when there is none. */
bool find_row(const char *name, cgi_handler_entry *out)
{
	cgi_registry &r = registry();
	std::lock_guard guard(r.tables);
	auto it = r.rows.find(name);
	if (it == r.rows.end())
		return false;
	*out = it->second;
	return true;
}

bool same_row(const cgi_handler_entry &a, const cgi_handler_entry &b)
{
	return a.enabled == b.enabled && a.get_handler == b.get_handler &&
	       a.post_handler == b.post_handler && a.max_level == b.max_level &&
	       a.group_exclusive == b.group_exclusive &&
	       a.registry_exclusive == b.registry_exclusive && a.group_lock == b.group_lock &&
	       a.read_body == b.read_body;
}

/* Tries lock every 10 ms until the deadline (monotonic seconds). */
template <class Try>
bool try_until(int64_t deadline, Try attempt)
{
	for (;;) {
		if (attempt())
			return true;
		if (common_get_monotonic_sec() >= deadline)
			return false;
		plat_sleep_us(10000);
	}
}

/* The declared length of a POST form body: 0 when there is none, or it is
 * out of range (such a body is not read). */
unsigned long form_length(parser_data *request)
{
	const char *text = http_get_param(request->store, "Content-Length", HTTP_SESSION_HEADER);
	if (!text)
		return 0;
	errno = 0;
	char *end = nullptr;
	unsigned long length = std::strtoul(text, &end, 0);
	if (errno == ERANGE || end == text || length < 1 || length > HTTP_MAX_POST_BODY)
		return 0;
	return length;
}

/* The length of the body that the request's row takes (a POST to an
 * enabled row that parses or keeps its body), else 0: the server gathers
 * such a body while the connection waits off a worker, so a slow sender
 * holds no thread. */
int64_t gathered_body_length(const char *head, int32_t length)
{
	auto request = std::make_unique<parser_data>();
	request->store = inip_init(nullptr);
	if (!request->store)
		return 0;
	std::unique_ptr<ini_parser, void (*)(ini_parser *)> store_guard(request->store, inip_free);
	if (http_parse_request(head, length, request.get()) <= 0 || request->method != HTTP_METHOD_POST ||
	    !request->url[0])
		return 0;
	cgi_handler_entry row{};
	if (!find_row(request->url + 1, &row) || !row.enabled || !row.read_body)
		return 0;
	return static_cast<int64_t>(form_length(request.get()));
}

/* The announced body of length bytes: the one the server gathered with the
 * head, else read here, bounded by the request's deadline. False when it
 * did not arrive whole. */
bool whole_body(connection_data *connection, unsigned long length, std::string *body)
{
	if (!tcpserver_take_body(connection, body)) {
		body->assign(length, '\0');
		int32_t got = http_read(connection, body->data(), static_cast<int32_t>(length), 1);
		body->resize(got > 0 ? static_cast<size_t>(got) : 0);
	}
	return body->size() == length;
}

/* Reads and parses a POST form body into "POST" (read whole, up to the
 * limit), before any lock of the registry is taken: a slow sender must
 * never hold the registry. False when a body was announced and did not
 * arrive whole. */
bool read_form_body(connection_data *connection, parser_data *request)
{
	unsigned long length = form_length(request);
	if (length == 0)
		return true;
	std::string body;
	if (!whole_body(connection, length, &body))
		return false;
	http_parse_form(body.data(), HTTP_SESSION_POST, request->store);
	return true;
}

/* ---- request handling ---- */

void send_challenge_and(connection_data *connection, http_handler *handler)
{
	http_send_auth_challenge(connection, handler);
}

int32_t run_cgi(connection_data *connection, parser_data *request, const char *client_ip,
		const char *path, int32_t level)
{
	return http_cgi_dispatch(connection, request, client_ip, path, 0, level);
}

int32_t login_check(connection_data *connection, parser_data *request, const char *client_ip,
		    http_handler *handler, bool open);

/* Decides how a CGI request runs (or challenges it): the handler's result,
 * or 0 when a challenge was sent. */
int32_t cgi_request(connection_data *connection, parser_data *request, const char *client_ip,
		    http_handler *handler)
{
	const char *path = request->url;
	const char *logout = http_get_param(request->store, "user.logout", HTTP_SESSION_GET);
	if (std::strcmp(path, "/system") == 0 && logout && std::strcmp(logout, "2") == 0) {
		send_challenge_and(connection, handler);
		return 0;
	}
	std::string www = std::string(HTTP_WWW_ROOT) + path;
	if (www.find("/onvif") != std::string::npos)
		return run_cgi(connection, request, client_ip, path, 0);
	if (handler->bypass_login)
		return run_cgi(connection, request, client_ip, path, 1);
	int32_t level = login_check(connection, request, client_ip, handler, http_cgi_get_level(path) == 0);
	if (level < 0)
		return 0;
	return run_cgi(connection, request, client_ip, path, level);
}

/* The login of a request: its user level (1 and up; 0 for no credentials
 * when open is set), or -1 once a challenge was sent. */
int32_t login_check(connection_data *connection, parser_data *request, const char *client_ip,
		    http_handler *handler, bool open)
{
	const bool offered = http_get_param(request->store, "Authorization", HTTP_SESSION_HEADER) != nullptr;
	login_verdict v = http_login(connection, request, handler, client_ip, offered ? auth_header(request) : nullptr);
	if (v.result == LOGIN_OK)
		return v.group > 0 ? v.group : 1;
	if (v.result == LOGIN_NONE && open)
		return 0;
	send_challenge_and(connection, handler);
	return -1;
}

/* Pages under /www that are never served as plain files: a CGI row of the
 * same name (without the '/') serves them after the login and level check. */
bool is_login_page(const char *path)
{
	static const char *const pages[] = {"/monitor.html"};
	for (const char *page : pages)
		if (std::strcmp(path, page) == 0)
			return true;
	return false;
}

/* The length of the link a path below the SD card's or the network share's
 * link starts with ("/sdfile", "/sambafile"), else 0. */
size_t recording_link_length(const char *path)
{
	static const char *const links[] = {"/sdfile", "/sambafile"};
	for (const char *link : links) {
		size_t n = std::strlen(link);
		if (std::strncmp(path, link, n) == 0 && (path[n] == '\0' || path[n] == '/'))
			return n;
	}
	return 0;
}

/* A recording below a storage link: the storage is removable media whose
 * contents anyone may have written, so only a regular file of its video
 * tree is served, reached without following any link on it; anything else
 * is 404. */
void serve_recording(connection_data *connection, const char *path, size_t link_length)
{
	static const char k_tree[] = "video/";
	const std::string root = std::string(HTTP_WWW_ROOT) + std::string(path, link_length);
	const char *relative = path[link_length] == '/' ? path + link_length + 1 : "";
	int fd = -1;
	if (std::strncmp(relative, k_tree, sizeof k_tree - 1) == 0)
		fd = beneath_open_regular_at(root.c_str(), relative, O_RDONLY, 0);
	struct stat st{};
	if (fd < 0 || fstat(fd, &st) != 0) {
		if (fd >= 0)
			close(fd);
		send_bare_status(connection, 404, nullptr);
		return;
	}
	char header[1024];
	int32_t n = make_header(header, sizeof header, 200, 0, 0, path, 0, "", nullptr, &st);
	if (n > 0 && tcpserver_send_by_connection(connection, header, n) == 0)
		tcpserver_sendfd_by_connection(connection, fd, 0, st.st_size);
	close(fd);
}

/* The file the path names under /www ("" for an index page that is missing). */
std::string file_path_of(const char *path, const http_handler *handler)
{
	if (path[0] == '\0' || std::strcmp(path, "/") == 0) {
		const char *first = handler->create_page ? "/create.htm" : "/index.htm";
		const char *second = handler->create_page ? "/create.html" : "/index.html";
		std::string p = std::string(HTTP_WWW_ROOT) + first;
		if (common_is_file_exist(p.c_str()))
			return p;
		return std::string(HTTP_WWW_ROOT) + second;
	}
	/* At most 511 characters, like every file path of the server. */
	return (std::string(HTTP_WWW_ROOT) + path).substr(0, 511);
}

int32_t serve_request(connection_data *connection, const char *client_ip, const char *buffer,
		      int32_t length, http_handler *handler)
{
	auto request = std::make_unique<parser_data>();
	request->store = inip_init(nullptr);
	while (!request->store) {
		sleep_ms(10);
		request->store = inip_init(nullptr);
	}
	std::unique_ptr<ini_parser, void (*)(ini_parser *)> store_guard(request->store, inip_free);

	int32_t parsed = http_parse_request(buffer, length, request.get());
	if (parsed <= 0 ||
	    (request->method != HTTP_METHOD_GET && request->method != HTTP_METHOD_POST))
		return -1;

	/* The path alone: the query may carry passwords. */
	CAMD_LOG(CLOG_DEBUG, "http request %s\n", request->url);

	std::string file = file_path_of(request->url, handler);
	if (file.find("./") != std::string::npos) {
		send_bare_status(connection, 405, "Method Not Allowed");
		return -1;
	}
	if (size_t link = recording_link_length(request->url)) {
		/* Recordings: logged-in users only, unless the administrator
		 * opened the server. The open state of first use (no account
		 * yet) does not count: nobody can log in then, so they stay shut. */
		const bool opened = handler->bypass_login && !handler->create_page;
		if (!opened && login_check(connection, request.get(), client_ip, handler, false) < 0)
			return -1;
		serve_recording(connection, request->url, link);
		return -1;
	}
	if (common_is_file_exist(file.c_str()) && !is_login_page(request->url)) {
		char header[1024];
		const char *extra = file == "/www/login.htm"
					    ? "Access-Control-Allow-Headers: content-typr\r\n"
					      "Access-Control-Allow-Methods: POST,GET\r\n"
					      "Access-Control-Allow-Origin: *\r\n"
					    : "";
		int32_t n = http_make_response_header(header, sizeof header, 200, 0, 0,
						      file.c_str(), 0, extra, nullptr);
		if (n > 0 && tcpserver_send_by_connection(connection, header, n) == 0)
			http_send_file(connection, file.c_str(), 0, 0);
		return -1;
	}

	int32_t result = cgi_request(connection, request.get(), client_ip, handler);
	if (status_reason(result))
		send_bare_status(connection, result, nullptr);
	return -1;
}

} // namespace

/* ---- methods ---- */

int32_t http_method_code(int32_t parser_method)
{
	if (parser_method >= HTTP_METHOD_DELETE && parser_method <= HTTP_UNLINK)
		return parser_method;
	for (const method_row &row : k_rtsp_methods)
		if (row.parser == parser_method)
			return row.daemon;
	return -1;
}

void http_set_rtsp_tunnel_handler(http_rtsp_tunnel_handler handler)
{
	g_tunnel_handler.store(handler);
}

/* ---- request parsing ---- */

int32_t http_parse_request(const char *text, int32_t length, parser_data *request)
{
	if (!text || length <= 0 || !request || !request->store)
		return -1;
	request->url[0] = '\0';
	request->method = -1;
	request->http_major = -1;
	request->http_minor = -1;
	request->header_name[0] = '\0';
	request->target[0] = '\0';

	message_head head;
	if (!message_parse_head(text, static_cast<size_t>(length), request->url, sizeof request->url,
				store_header, request, &head))
		return 0;
	int32_t consumed = static_cast<int32_t>(head.consumed);
	request->method = http_method_code(head.method);
	request->http_major = head.major;
	request->http_minor = head.minor;

	std::snprintf(request->target, sizeof request->target, "%s", request->url);
	if (char *q = std::strchr(request->url, '?')) {
		*q = '\0';
		if (request->method == HTTP_METHOD_GET || request->method == HTTP_METHOD_POST) {
			std::string query(q + 1);
			http_parse_form(query.data(), HTTP_SESSION_GET, request->store);
		}
	}
	return consumed > 0 ? consumed : length;
}

int32_t http_parse_form(char *text, const char *session, ini_parser *store)
{
	if (!text || !session || !store)
		return -1;
	char *save = nullptr;
	for (char *piece = strtok_r(text, "&;", &save); piece; piece = strtok_r(nullptr, "&;", &save)) {
		char *eq = std::strchr(piece, '=');
		if (!eq || eq == piece)
			continue;
		*eq = '\0';
		char *value = eq + 1;
		/* Decoding shortens the text, so it can be done in place. */
		common_url_decode(value);
		inip_add_value(store, session, piece, value, 0);
	}
	return 0;
}

parser_data *http_parser_url_headers(const char *url, int32_t extra_size)
{
	if (!url)
		return nullptr;
	size_t size = static_cast<size_t>(extra_size > 0 ? extra_size : 0) + 512;
	std::vector<char> text(size);
	int n = std::snprintf(text.data(), size,
			      "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n",
			      url);
	if (n < 0 || static_cast<size_t>(n) >= size)
		n = static_cast<int>(std::strlen(text.data()));
	auto *request = new parser_data{};
	while (!(request->store = inip_init(nullptr)))
		sleep_ms(10);
	if (http_parse_request(text.data(), n, request) <= 0)
		std::printf("http_parser_url_headers data %s\n", text.data());
	return request;
}

void http_parser_data_free(parser_data *request)
{
	if (!request)
		return;
	inip_free(request->store);
	delete request;
}

/* ---- reply header ---- */

int32_t http_make_response_header(char *buffer, int32_t size, int32_t status, int32_t keep_alive,
				  int32_t content_type_index, const char *path, int32_t attachment,
				  const char *extra_headers, const char *message)
{
	return make_header(buffer, size, status, keep_alive, content_type_index, path, attachment, extra_headers,
			   message, nullptr);
}

int32_t http_send_fd(connection_data *connection, int fd, int64_t offset, int64_t length)
{
	return tcpserver_sendfd_by_connection(connection, fd, offset, length);
}

/* ---- request and reply operations ---- */

const char *http_get_param(ini_parser *store, const char *key, const char *session)
{
	if (!store || !key || !session)
		return nullptr;
	return inip_get_value(store, session, key, nullptr);
}

const char *http_get_param(parser_data *request, const char *key, const char *session)
{
	return request ? http_get_param(request->store, key, session) : nullptr;
}

int32_t http_get_param_by_index(ini_parser *store, const char *session, int32_t index,
				const char **key, const char **value)
{
	if (!store || !session || !key || !value)
		return -1;
	return inip_get_key_value_by_index(store, session, index, key, value);
}

int32_t http_send(connection_data *connection, const void *data, int32_t length)
{
	return tcpserver_send_by_connection(connection, data, length);
}

int32_t http_read(connection_data *connection, void *buffer, int32_t length, int32_t read_fully)
{
	return http_read_timeout(connection, buffer, length, read_fully, 1);
}

int32_t http_read_timeout(connection_data *connection, void *buffer, int32_t length,
			  int32_t read_fully, int32_t timeout_seconds)
{
	if (!connection || !buffer || length <= 0 || connection->socket <= 0 ||
	    (connection->server && connection->server->stop.load()))
		return -1;
	char *p = static_cast<char *>(buffer);
	int32_t got = 0;
	while (got < length) {
		int32_t n = tcpserver_read_request(connection, p + got, length - got, timeout_seconds);
		if (n <= 0) /* silent wait, closed peer or error: what came is the answer */
			break;
		got += n;
		if (!read_fully)
			break;
	}
	return got;
}

bool http_take_body(connection_data *connection, parser_data *request, std::string *out)
{
	out->clear();
	if (!connection || !request || !request->store)
		return false;
	unsigned long length = form_length(request);
	return length > 0 && whole_body(connection, length, out);
}

int32_t http_send_file(connection_data *connection, const char *path, int64_t offset,
		       int64_t length)
{
	return tcpserver_sendfile_by_connection(connection, path, offset, length);
}

const char *http_get_client_ip(connection_data *connection)
{
	return connection ? connection->remote_ip : "";
}

const char *http_get_login_user(connection_data *connection)
{
	return connection ? connection->account : "";
}

/* ---- authentication ---- */

int32_t http_make_nonce(http_handler *handler, char *out, int32_t size)
{
	(void)handler;
	return digest_make_nonce(out, size);
}

namespace {

/* What a Digest answer to this server is checked against. */
digest_request web_digest(connection_data *connection, parser_data *request, http_handler *handler)
{
	return {
		.method = request->method == HTTP_METHOD_GET ? "GET" : "POST",
		.uri = request->target,
		.realm = HTTP_AUTH_REALM,
		.require_qop = 1,
		.lifetime = handler && handler->nonce_lifetime > 0 ? handler->nonce_lifetime : HTTP_NONCE_LIFETIME,
		.connection = connection->serial,
	};
}

/* The password check of one scheme, as the old single-scheme calls read it. */
int32_t check_scheme(connection_data *connection, parser_data *request, http_handler *handler, int32_t scheme)
{
	auth_credentials credentials;
	if (auth_parse(auth_header(request), &credentials) != scheme)
		return -1;
	std::string user;
	int32_t check = login_check_credentials(credentials, web_digest(connection, request, handler),
						handler ? handler->password_lookup : nullptr, &user);
	set_account(connection, user.c_str());
	if (check == LOGIN_CHECK_STALE && handler) {
		std::lock_guard guard(handler->shared_lock);
		handler->stale_flag = 1;
	}
	return check;
}

struct refusal_report {
	http_handler *handler;
	const char *client_ip;
	const char *path;
};

/* A refused login goes to the service's failure hook; a stale nonce names
 * no user (the client only has to answer the new one). */
void report_refusal(void *context, const login_verdict &verdict)
{
	auto *r = static_cast<refusal_report *>(context);
	if (r->handler->auth_failure_hook)
		r->handler->auth_failure_hook(verdict.stale() ? nullptr : verdict.user.c_str(), r->client_ip, r->path);
}

/* The lock-out policy's last message stays with the server (never shown). */
void keep_login_message(http_handler *handler, const login_verdict &verdict)
{
	if (verdict.message.empty())
		return;
	std::lock_guard guard(handler->shared_lock);
	std::snprintf(handler->login_message, sizeof handler->login_message, "%s", verdict.message.c_str());
}

} // namespace

int32_t http_auth_basic(connection_data *connection, parser_data *request, http_handler *handler)
{
	if (!connection || !request)
		return -1;
	int32_t check = check_scheme(connection, request, handler, AUTH_SCHEME_BASIC);
	return check >= 0 ? check : -1;
}

int32_t http_auth_digest(connection_data *connection, parser_data *request, http_handler *handler)
{
	if (!connection || !request || !handler)
		return -1;
	return check_scheme(connection, request, handler, AUTH_SCHEME_DIGEST);
}

login_verdict http_login(connection_data *connection, parser_data *request, http_handler *handler,
			 const char *client_ip, const char *authorization)
{
	if (!connection || !request || !handler)
		return {};
	{
		std::lock_guard guard(handler->shared_lock);
		handler->login_message[0] = '\0';
	}
	refusal_report report{handler, client_ip ? client_ip : "", request->url};
	login_rules rules{
		.lookup = handler->password_lookup,
		.lock_out = handler->login_control == 1 ? handler->login_control_hook : nullptr,
		.refused = report_refusal,
		.context = &report,
	};
	login_request asked{
		.authorization = authorization,
		.digest = web_digest(connection, request, handler),
		.client_ip = report.client_ip,
		.target = request->target,
	};
	login_verdict v = login_decide(connection, asked, rules);
	if (v.stale()) {
		std::lock_guard guard(handler->shared_lock);
		handler->stale_flag = 1;
	}
	keep_login_message(handler, v);
	return v;
}

login_verdict http_login_settle(http_handler *handler, const login_attempt &attempt)
{
	if (!handler)
		return login_settle(attempt, {});
	login_verdict v =
		login_settle(attempt, {.lock_out = handler->login_control == 1 ? handler->login_control_hook : nullptr});
	keep_login_message(handler, v);
	return v;
}

void http_send_auth_challenge(connection_data *connection, http_handler *handler)
{
	if (!connection || !handler)
		return;
	char nonce[256] = {};
	http_make_nonce(handler, nonce, sizeof nonce);
	char message[512];
	bool stale;
	{
		std::lock_guard guard(handler->shared_lock);
		stale = handler->stale_flag != 0;
		handler->stale_flag = 0;
		/* One page for every refusal: it must not tell a locked or
		 * existing account from an unknown one. */
		std::snprintf(message, sizeof message, "%s", "Authorization required.");
	}
	char extra[512];
	std::snprintf(extra, sizeof extra,
		      "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", stale=\"%s\", qop=\"%s\"\r\n",
		      HTTP_AUTH_REALM, nonce, stale ? "TRUE" : "FALSE", "auth");
	char reply[4096];
	int32_t n = http_make_response_header(reply, sizeof reply, 401, 0, HTTP_CONTENT_HTML, nullptr,
					      0, extra, message);
	send_text(connection, reply, n);
}

int32_t http_digest_get_value(const char *header, const char *name, char *out, int32_t size)
{
	if (!header || !name || !out || size <= 0)
		return 0;
	auth_credentials items;
	if (auth_parse(header, &items) != AUTH_SCHEME_DIGEST)
		return 0;
	const std::string *value = auth_digest_item(items, name);
	if (!value || value->size() >= static_cast<size_t>(size))
		return 0;
	std::memcpy(out, value->c_str(), value->size() + 1);
	return 1;
}

int32_t http_digest_check_response(const http_digest_answer *answer, const char *method,
				   const char *user, const char *password)
{
	if (!answer || !method || !user || !password)
		return -1;
	char ha1[33], ha2[33], expected[33];
	std::string work = std::string(user) + ":" + answer->realm + ":" + password;
	md5_string_to_hex(work.c_str(), ha1);
	OPENSSL_cleanse(work.data(), work.size());
	work = std::string(method) + ":" + answer->uri;
	md5_string_to_hex(work.c_str(), ha2);
	work = std::string(ha1) + ":" + answer->nonce + ":" + answer->nc + ":" + answer->cnonce +
	       ":" + answer->qop + ":" + ha2;
	md5_string_to_hex(work.c_str(), expected);
	OPENSSL_cleanse(work.data(), work.size());
	if (std::strlen(answer->response) != 32)
		return -1;
	return CRYPTO_memcmp(expected, answer->response, 32) == 0 ? 1 : -1;
}

/* ---- CGI registry ---- */

cgi_handler_entry *http_cgi_register(const char *name, cgi_handler get_handler,
				     cgi_handler post_handler, int32_t max_level,
				     int32_t lock_group, int32_t group_exclusive,
				     int32_t registry_exclusive, uint8_t read_body)
{
	if (!name)
		return nullptr;
	cgi_registry &r = registry();
	std::lock_guard guard(r.tables);
	spin_rwlock *group = nullptr;
	if (!registry_exclusive) {
		auto &slot = r.group_locks[lock_group];
		if (!slot) {
			slot = std::make_unique<spin_rwlock>();
			spin_rwlock_init(slot.get());
		}
		group = slot.get();
	}
	auto [it, added] = r.rows.try_emplace(name);
	/* A second live row of one name would silently replace the first
	 * one's handler and rights; only a disabled row is taken over. */
	if (!added && it->second.enabled) {
		CAMD_LOG(CLOG_ERROR, "http_cgi_register: \"%s\" is registered already\n", name);
		return nullptr;
	}
	cgi_handler_entry &row = it->second;
	row.name = it->first.c_str();
	row.enabled = 1;
	row.get_handler = get_handler;
	row.post_handler = post_handler;
	row.max_level = max_level;
	row.lock_group = lock_group;
	row.group_exclusive = group_exclusive;
	row.registry_exclusive = registry_exclusive;
	row.group_lock = group;
	row.read_body = read_body;
	return &row;
}

void http_cgi_disable_all()
{
	cgi_registry &r = registry();
	std::lock_guard guard(r.tables);
	for (auto &[name, row] : r.rows)
		row.enabled = 0;
}

void http_cgi_registry_free()
{
	cgi_registry &r = registry();
	g_destroying.store(1);
	spin_rwlock_write_lock(&r.lock);
	{
		std::lock_guard guard(r.tables);
		r.rows.clear();
		r.group_locks.clear();
	}
	spin_rwlock_write_unlock(&r.lock);
	g_destroying.store(0);
}

void http_cgi_set_updating(int32_t flag)
{
	registry_update &u = update_state();
	{
		std::lock_guard guard(u.lock);
		u.running = flag != 0;
	}
	if (!flag)
		plat_notify_all(u.done);
}

int32_t http_cgi_is_destroying()
{
	return g_destroying.load();
}

int32_t http_cgi_get_level(const char *path)
{
	if (!path || !path[0])
		return 0;
	/* Mid-rebuild the rows are missing, which would read as an open row:
	 * wait for the new set, and ask for a login if it does not come. */
	if (!wait_update_end(common_get_monotonic_sec() + HTTP_CGI_LOCK_DEADLINE))
		return 1;
	cgi_handler_entry row{};
	return find_row(path + 1, &row) ? row.max_level : 0;
}

int32_t http_cgi_dispatch(connection_data *connection, parser_data *request,
			  const char *client_ip, const char *path, int32_t keep_alive,
			  int32_t level)
{
	if (!path || !path[0] || std::strcmp(path, "/") == 0)
		return 404;
	cgi_registry &r = registry();
	int64_t deadline = common_get_monotonic_sec() + HTTP_CGI_LOCK_DEADLINE;
	cgi_handler_entry row{};
	bool write_locked = false;
	const bool post = request && request->method == HTTP_METHOD_POST;
	bool body_read = false;
	/* Under the registry lock (taken first) the row and its group lock
	 * cannot be freed while this request uses them. */
	for (;;) {
		if (!wait_update_end(deadline))
			return 503;
		if (!find_row(path + 1, &row) || !row.enabled)
			return 404;
		if (row.max_level != 0 && row.max_level < level)
			return 403;
		if (post && row.read_body == HTTP_BODY_FORM && !body_read) {
			if (!read_form_body(connection, request))
				return 408;
			body_read = true;
		}
		write_locked = row.registry_exclusive != 0;
		bool got = try_until(deadline, [&] {
			return write_locked ? spin_rwlock_try_write_lock(&r.lock) == 1
					    : spin_rwlock_try_read_lock(&r.lock) == 1;
		});
		if (!got)
			return 408;
		/* A rebuild may have slipped in before the lock: look again. */
		cgi_handler_entry again{};
		if (!update_running() && find_row(path + 1, &again) && same_row(again, row))
			break;
		if (write_locked)
			spin_rwlock_write_unlock(&r.lock);
		else
			spin_rwlock_read_unlock(&r.lock);
	}
	spin_rwlock *group = row.registry_exclusive ? nullptr : row.group_lock;
	if (group) {
		bool got = try_until(deadline, [&] {
			return row.group_exclusive ? spin_rwlock_try_write_lock(group) == 1
						   : spin_rwlock_try_read_lock(group) == 1;
		});
		if (!got) {
			if (write_locked)
				spin_rwlock_write_unlock(&r.lock);
			else
				spin_rwlock_read_unlock(&r.lock);
			return 408;
		}
	}

	int32_t result;
	if (post) {
		result = row.post_handler ? row.post_handler(connection, request, client_ip, path,
							     keep_alive, level)
					  : 404;
	} else {
		result = row.get_handler ? row.get_handler(connection, request, client_ip, path,
							   keep_alive, level)
					 : 404;
	}

	if (group) {
		if (row.group_exclusive)
			spin_rwlock_write_unlock(group);
		else
			spin_rwlock_read_unlock(group);
	}
	if (write_locked)
		spin_rwlock_write_unlock(&r.lock);
	else
		spin_rwlock_read_unlock(&r.lock);
	return result;
}

/* ---- request handling ---- */

int32_t http_request_handler(connection_data *connection, const char *client_ip, char *buffer,
			     int32_t length, void *user, int32_t *line_mode, int32_t *wanted)
{
	auto *handler = static_cast<http_handler *>(user);
	/* Judged once, on the first call (nothing read yet): a stage change
	 * leaves requests already being read alone. */
	if (handler && length == 0 && handler->stage_flag.load() != HTTP_STAGE_RUNING) {
		char date[64];
		gmt_date(date, sizeof date);
		char reply[512];
		int n = std::snprintf(reply, sizeof reply,
				      "%s %d %s\r\nServer: %s\r\nDate: %s\r\nContent-Type: %s\r\n%s\r\nContent-Length: %d\r\n\r\n",
				      "HTTP/1.0", 503, "Service Unavailable", "httpd", date, "text/html",
				      "Retry-After: 20", 0);
		send_text(connection, reply, n);
		return -1;
	}
	if (line_mode)
		*line_mode = TCPSERVER_READ_LINE;
	if (wanted)
		*wanted = 1;
	if (!buffer || length < 4 || std::memcmp(buffer + length - 4, "\r\n\r\n", 4) != 0)
		return 0;

	static const char tunnel_mark[] = "x-rtsp-tunnelled";
	if (common_memmem(buffer, length, tunnel_mark, sizeof tunnel_mark - 1)) {
		http_rtsp_tunnel_handler tunnel = g_tunnel_handler.load();
		if (!tunnel)
			return -1;
		return tunnel(connection, client_ip, buffer, length, handler, 0, nullptr);
	}
	if (!handler) {
		CAMD_LOG(CLOG_ERROR,
			 "http_request_handler failed, l_rtsp_handler ptr is NULL or stage_flag is not HTTP_STAGE_RUNING! RECEIVED_DISCONNECT\n");
		return -1;
	}
	if (connection && !connection->body_ready) {
		if (int64_t body = gathered_body_length(buffer, length); body > 0 && line_mode && wanted) {
			*line_mode = TCPSERVER_READ_BODY;
			*wanted = static_cast<int32_t>(body);
			return TCPSERVER_DATA_KEEP;
		}
	}
	return serve_request(connection, client_ip, buffer, length, handler);
}

/* ---- server life ---- */

namespace {

int32_t default_connect(connection_data *, const char *, void **)
{
	return 0;
}

int32_t default_close(connection_data *, const char *, void **)
{
	return 0;
}

} // namespace

int32_t http_server_create(http_handler *handler, int32_t any_address, int32_t worker_count,
			   tcpserver_connect_callback on_connect, tcpserver_close_callback on_close,
			   http_password_lookup password_lookup,
			   http_auth_failure_hook auth_failure_hook,
			   http_login_control_hook login_control_hook,
			   http_password_lookup rtsp_password_lookup,
			   http_rtsp_auth_failure_hook rtsp_auth_failure_hook,
			   http_rtsp_play_callback rtsp_play_callback)
{
	if (!handler)
		return 0;
	handler->stage_flag.store(HTTP_STAGE_INITIALISING);
	bool both = on_connect && on_close;
	tcpserver *server = tcpserver_init6_owned(handler->port, worker_count, any_address ? 1 : 0,
						  both ? on_connect : default_connect,
						  both ? on_close : default_close, http_request_handler,
						  {.user_data = handler,
						   .protocol = TCPSERVER_OWNER_HTTP,
						   .max_per_address = HTTP_MAX_PER_ADDRESS});
	handler->password_lookup = password_lookup;
	handler->auth_failure_hook = auth_failure_hook;
	handler->login_control_hook = login_control_hook;
	handler->rtsp_password_lookup = rtsp_password_lookup;
	handler->rtsp_auth_failure_hook = rtsp_auth_failure_hook;
	handler->rtsp_play_callback = rtsp_play_callback;
	if (!server)
		return 0;
	handler->server = server;
	if (handler->proxy_port > 0) {
		handler->proxy_server = tcpserver_init6_owned(
			handler->proxy_port, worker_count, 0, both ? on_connect : default_connect,
			both ? on_close : default_close, http_request_handler,
			{.user_data = handler,
			 .protocol = TCPSERVER_OWNER_HTTP,
			 .max_per_address = HTTP_MAX_PER_ADDRESS,
			 .proxy_header = 1});
		if (!handler->proxy_server)
			CAMD_LOG(CLOG_ERROR, "HTTP: no listener for the TLS proxy on 127.0.0.1:%d\n",
				 handler->proxy_port);
	}
	if (handler->register_hook)
		handler->register_hook();
	handler->nonce_epoch = common_get_monotonic_us();
	handler->nonce_lifetime = HTTP_NONCE_LIFETIME;
	{
		std::lock_guard guard(handler->shared_lock);
		handler->stale_flag = 0;
	}
	return 1;
}

void http_server_destroy(http_handler *handler, int32_t free_it)
{
	if (!handler)
		return;
	handler->stage_flag.store(HTTP_STAGE_STOPPED);
	tcpserver_free(handler->proxy_server);
	handler->proxy_server = nullptr;
	tcpserver_free(handler->server);
	handler->server = nullptr;
	if (handler->close_hook)
		handler->close_hook();
	if (free_it == 1)
		delete handler;
}

void http_stop(http_handler *handler)
{
	if (handler)
		handler->stage_flag.store(HTTP_STAGE_STOPPED);
}

void http_pause(http_handler *handler)
{
	if (handler)
		handler->stage_flag.store(HTTP_STAGE_PAUSED);
}

void http_resume(http_handler *handler)
{
	if (handler)
		handler->stage_flag.store(HTTP_STAGE_RUNING);
}
