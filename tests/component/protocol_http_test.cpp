// The web server: reply headers, form parsing, the Digest value reader and
// response, the CGI registry, and a server on the loopback driven by curl
// and raw sockets (authentication, levels, lock groups, bodies, pauses).
// Static files under /www are covered by the board test.
#include "component/media/protocol_http.h"

#include <gtest/gtest.h>
#include <llhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common_functions/base64.h"
#include "common_functions/common_log.h"
#include "common_functions/ini_parser.h"
#include "common_functions/md5.h"
#include "tests/component/tcp_server_test_util.h"
#include "tests/lib/running_test_clock.h"

using namespace test_net;

namespace {

/* ---- reply header ---- */

TEST(HttpReplyHeader, StatusTableAndLayout)
{
	char buf[1024];
	std::memset(buf, 'Z', sizeof buf);
	EXPECT_EQ(http_make_response_header(buf, sizeof buf, 299, 0, 0, nullptr, 0, "", nullptr), -1);
	EXPECT_EQ(buf[0], 'Z');

	int32_t n = http_make_response_header(buf, sizeof buf, 100, 0, 0, nullptr, 0, nullptr, nullptr);
	ASSERT_GT(n, 0);
	std::string h(buf, static_cast<size_t>(n));
	EXPECT_EQ(h.rfind("HTTP/1.1 100 Continue\r\nServer: httpd\r\nDate: ", 0), 0u) << h;
	EXPECT_NE(h.find(" GMT\r\nConnection: close\r\nContent-type: application/octet-stream \r\n\r\n"),
		  std::string::npos) << h;
	EXPECT_EQ(h.substr(h.size() - 4), "\r\n\r\n");

	n = http_make_response_header(buf, sizeof buf, 404, 1, 4, "/www/x.png", 0, "X-A: 1\r\n", nullptr);
	h.assign(buf, static_cast<size_t>(n));
	EXPECT_NE(h.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
	EXPECT_NE(h.find("Connection: keep-alive\r\nContent-type: text/plain; charset=UTF-8 \r\nX-A: 1\r\n\r\n"),
		  std::string::npos) << h;

	n = http_make_response_header(buf, sizeof buf, 405, 0, 0, nullptr, 0, "", "Method Not Allowed");
	h.assign(buf, static_cast<size_t>(n));
	EXPECT_NE(h.find("Content-type: text/html \r\n\r\n<HTML><HEAD><TITLE>Method Not Allowed</TITLE></HEAD>\n"
			 "<BODY BGCOLOR=\"#ffffff\"><H4>Method Not Allowed</H4>\nMethod Not Allowed</BODY></HTML>\n"),
		  std::string::npos) << h;
	// Cut to the buffer, terminated.
	char small[16];
	EXPECT_EQ(http_make_response_header(small, sizeof small, 200, 0, 0, nullptr, 0, "", nullptr), 15);
	EXPECT_EQ(std::strlen(small), 15u);
}

TEST(HttpReplyHeader, ContentTypeByExtension)
{
	struct row {
		const char *path;
		const char *type;
	} rows[] = {
		{"/nonexistent/pack.tar.gz", "application/x-tgz"},
		{"/nonexistent/js/app.min.js", "application/octet-stream"},
		{"/nonexistent/X.PNG", "image/png"},
		{"/nonexistent/noext", "application/octet-stream"},
		{"/nonexistent/a.tar.bz2", "application/x-bzip-compressed-tar"},
		{"/nonexistent/m.wasm", "application/wasm"},
	};
	for (const row &r : rows) {
		char buf[1024];
		int32_t n = http_make_response_header(buf, sizeof buf, 200, 0, 0, r.path, 1, "", nullptr);
		std::string h(buf, static_cast<size_t>(n));
		EXPECT_NE(h.find(std::string("Content-type: ") + r.type + " \r\n"), std::string::npos) << r.path;
		// lstat fails: no size lines, the disposition names the last component.
		EXPECT_NE(h.find("Content-Transfer-Encoding: binary\r\nContent-Disposition: attachment; filename="),
			  std::string::npos) << h;
		EXPECT_EQ(h.find("Content-Length"), std::string::npos);
	}
	char buf[1024];
	int32_t n = http_make_response_header(buf, sizeof buf, 200, 0, 0, "/proc/self/exe", 0, "", nullptr);
	std::string h(buf, static_cast<size_t>(n));
	EXPECT_NE(h.find("Last-Modified: "), std::string::npos) << h;
	EXPECT_NE(h.find("Content-Length: "), std::string::npos) << h;
}

/* ---- form parsing ---- */

TEST(HttpParseForm, SplitsDecodesAndSkips)
{
	ini_parser *store = inip_init(nullptr);
	char text[] = "a=1&b=2;c=%41+x&noequals&=empty&d=&a=again";
	ASSERT_EQ(http_parse_form(text, "GET", store), 0);
	struct row {
		int idx;
		const char *key, *value;
	} rows[] = {{0, "a", "1"}, {1, "b", "2"}, {2, "c", "A x"}, {3, "d", ""}, {4, "a", "again"}};
	for (const row &r : rows) {
		const char *k = nullptr, *v = nullptr;
		ASSERT_EQ(http_get_param_by_index(store, "GET", r.idx, &k, &v), 0);
		EXPECT_STREQ(k, r.key);
		EXPECT_STREQ(v, r.value);
	}
	const char *k, *v;
	EXPECT_EQ(http_get_param_by_index(store, "GET", 5, &k, &v), -1);
	EXPECT_EQ(http_parse_form(nullptr, "GET", store), -1);
	EXPECT_EQ(http_get_param(store, nullptr, "GET"), nullptr);
	// A long value is decoded whole.
	std::string longv = "k=" + std::string(3000, 'x') + "%21";
	std::vector<char> lt(longv.begin(), longv.end());
	lt.push_back(0);
	http_parse_form(lt.data(), "POST", store);
	EXPECT_EQ(std::string(http_get_param(store, "k", "POST")), std::string(3000, 'x') + "!");
	inip_free(store);
}

TEST(HttpParseRequest, HeadersKeptAsSentAndQueryParsed)
{
	parser_data *r = http_parser_url_headers("/system?user.logout=2&x=%41", 100);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r->method, HTTP_METHOD_GET);
	EXPECT_STREQ(r->url, "/system");
	EXPECT_STREQ(r->target, "/system?user.logout=2&x=%41");
	EXPECT_STREQ(http_get_param(r, "x", "GET"), "A");
	EXPECT_STREQ(http_get_param(r, "Host", "HEADER"), "127.0.0.1");
	http_parser_data_free(r);

	ini_parser *store = inip_init(nullptr);
	parser_data req{};
	req.store = store;
	std::string text = "POST /a HTTP/1.1\r\ncontent-length: 3\r\n" + std::string(300, 'N') + ": v\r\nX: y\r\n\r\n";
	EXPECT_GT(http_parse_request(text.data(), static_cast<int32_t>(text.size()), &req), 0);
	EXPECT_EQ(req.method, HTTP_METHOD_POST);
	EXPECT_EQ(http_get_param(store, "Content-Length", "HEADER"), nullptr);
	EXPECT_STREQ(http_get_param(store, "content-length", "HEADER"), "3");
	EXPECT_STREQ(http_get_param(store, "X", "HEADER"), "y");
	const char *k, *v;
	EXPECT_EQ(http_get_param_by_index(store, "HEADER", 2, &k, &v), -1); // the long name was dropped
	std::string bad = "GARBAGE\r\n\r\n";
	EXPECT_LE(http_parse_request(bad.data(), static_cast<int32_t>(bad.size()), &req), 0);
	inip_free(store);
}

TEST(HttpMethods, ParserNumbersMapToDaemonCodes)
{
	EXPECT_EQ(http_method_code(HTTP_GET), HTTP_METHOD_GET);
	EXPECT_EQ(http_method_code(HTTP_POST), HTTP_METHOD_POST);
	EXPECT_EQ(http_method_code(HTTP_OPTIONS), HTTP_METHOD_OPTIONS);
	EXPECT_EQ(http_method_code(HTTP_DESCRIBE), RTSP_METHOD_DESCRIBE);
	EXPECT_EQ(http_method_code(HTTP_SETUP), RTSP_METHOD_SETUP);
	EXPECT_EQ(http_method_code(HTTP_PLAY), RTSP_METHOD_PLAY);
	EXPECT_EQ(http_method_code(HTTP_TEARDOWN), RTSP_METHOD_TEARDOWN);
	EXPECT_EQ(http_method_code(HTTP_SET_PARAMETER), RTSP_METHOD_SET_PARAMETER);
	EXPECT_EQ(http_method_code(HTTP_PAUSE), RTSP_METHOD_PAUSE);
	EXPECT_EQ(http_method_code(HTTP_GET_PARAMETER), RTSP_METHOD_GET_PARAMETER);
	EXPECT_EQ(http_method_code(HTTP_SOURCE), -1);
	EXPECT_EQ(http_method_code(HTTP_RECORD), -1);
}

/* ---- Digest pieces ---- */

TEST(HttpDigest, ValueReader)
{
	struct row {
		const char *header, *name;
		int size;
		int found;
		const char *value;
	} rows[] = {
		{"Digest username=\"admin\", nonce=\"abc\"", "username", 128, 1, "admin"},
		{"Digest cnonce=\"c1\", nonce=\"n1\"", "nonce", 128, 1, "n1"},
		{"Digest nonce=\"n1\", cnonce=\"c1\"", "nonce", 128, 1, "n1"},
		{"Digest cnonce=\"c1\",nonce=\"n1\"", "nonce", 128, 1, "n1"},
		{"Digest cnonce=\"c1\"", "nonce", 128, 0, ""},
		{"Digest nc=00000001, qop=auth", "nc", 16, 1, "00000001"},
		{"Digest uri=\"/a?b=c,d\"", "uri", 128, 1, "/a?b=c,d"},
		{"Digest response=\"0123456789\"", "response", 10, 0, ""},
		{"Digest response=\"012345678\"", "response", 10, 1, "012345678"},
		{"Digest realm=", "realm", 16, 1, ""},
	};
	for (const row &r : rows) {
		char out[130] = "";
		EXPECT_EQ(http_digest_get_value(r.header, r.name, out, r.size), r.found) << r.header;
		if (r.found) {
			EXPECT_STREQ(out, r.value) << r.header;
		}
	}
}

// RFC 2617's example answer.
TEST(HttpDigest, ResponseMatchesRfcExample)
{
	http_digest_answer a{};
	std::snprintf(a.realm, sizeof a.realm, "testrealm@host.com");
	std::snprintf(a.nonce, sizeof a.nonce, "dcd98b7102dd2f0e8b11d0f600bfb0c093");
	std::snprintf(a.uri, sizeof a.uri, "/dir/index.html");
	std::snprintf(a.cnonce, sizeof a.cnonce, "0a4f113b");
	std::snprintf(a.nc, sizeof a.nc, "00000001");
	std::snprintf(a.qop, sizeof a.qop, "auth");
	std::snprintf(a.response, sizeof a.response, "6629fae49393a05397450978507c4ef1");
	EXPECT_EQ(http_digest_check_response(&a, "GET", "Mufasa", "Circle Of Life"), 1);
	EXPECT_EQ(http_digest_check_response(&a, "GET", "Mufasa", "Circle of Life"), -1);
	EXPECT_EQ(http_digest_check_response(&a, "POST", "Mufasa", "Circle Of Life"), -1);
}

/* ---- registry (no server) ---- */

int32_t plain_handler(connection_data *, parser_data *, const char *, const char *, int32_t, int32_t level)
{
	return 200 + level; // 200..203: a status of the table for the test to read
}

int32_t other_handler(connection_data *, parser_data *, const char *, const char *, int32_t, int32_t)
{
	return 400;
}

class HttpRegistry : public ::testing::Test {
protected:
	void TearDown() override { http_cgi_registry_free(); }
};

TEST_F(HttpRegistry, LevelsRowsAndReplacement)
{
	http_cgi_register("system", plain_handler, plain_handler, 3, 2, 0, 0, 1);
	http_cgi_register("maintenance", plain_handler, plain_handler, 1, 6, 1, 0, 0);
	http_cgi_register("server", plain_handler, plain_handler, 0, 2, 0, 0, 1);
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "/maintenance", 0, 3), 403);
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "/maintenance", 0, 1), 201);
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "/system", 0, 3), 203);
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "/server", 0, 3), 203); // level 0: no check
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "/nothing", 0, 1), 404);
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "/", 0, 1), 404);
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "", 0, 1), 404);
	EXPECT_EQ(http_cgi_get_level("/maintenance"), 1);
	EXPECT_EQ(http_cgi_get_level("/nothing"), 0);

	/* A live name is never taken over by a second registration. */
	EXPECT_EQ(http_cgi_register("maintenance", other_handler, other_handler, 3, 2, 0, 0, 0), nullptr);
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "/maintenance", 0, 3), 403);
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "/maintenance", 0, 1), 201);

	http_cgi_disable_all();
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "/system", 0, 1), 404);
	cgi_handler_entry *row = http_cgi_register("system", other_handler, other_handler, 1, 3, 0, 0, 0);
	ASSERT_NE(row, nullptr);
	EXPECT_STREQ(row->name, "system");
	EXPECT_EQ(row->enabled, 1);
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "/system", 0, 1), 400);
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "/system", 0, 2), 403);
}

/* ---- lock groups ---- */

std::mutex g_trace_lock;
std::condition_variable g_trace_moved;
std::vector<std::string> g_trace;
std::atomic<int> g_hold_ms{300};
/* When set, a handler holds its group until this many handlers are in (or
 * 10 s passed): shared groups then show both inside at once, whatever the
 * machine's load, and an exclusive lock shows as the time-out. */
std::atomic<int> g_hold_until_in{0};

int32_t traced_handler(connection_data *, parser_data *, const char *, const char *path, int32_t, int32_t)
{
	{
		std::unique_lock g(g_trace_lock);
		g_trace.push_back(std::string("in ") + path);
		g_trace_moved.notify_all();
		if (const int want = g_hold_until_in.load()) {
			g_trace_moved.wait_for(g, std::chrono::seconds(10), [want] {
				return std::count_if(g_trace.begin(), g_trace.end(),
						     [](const std::string &t) { return t.rfind("in ", 0) == 0; }) >= want;
			});
		}
	}
	if (!g_hold_until_in.load())
		plat_sleep_us(g_hold_ms.load() * 1000LL);
	{
		std::lock_guard g(g_trace_lock);
		g_trace.push_back(std::string("out ") + path);
	}
	return 200;
}

std::vector<std::string> trace()
{
	std::lock_guard g(g_trace_lock);
	return g_trace;
}

TEST_F(HttpRegistry, GroupLocksExcludeOrShare)
{
	http_cgi_register("excl_a", traced_handler, traced_handler, 0, 40, 1, 0, 0);
	http_cgi_register("excl_b", traced_handler, traced_handler, 0, 40, 1, 0, 0);
	http_cgi_register("shared_a", traced_handler, traced_handler, 0, 41, 0, 0, 0);
	http_cgi_register("shared_b", traced_handler, traced_handler, 0, 41, 0, 0, 0);
	auto run_pair = [](const char *a, const char *b) {
		g_trace.clear();
		std::thread t1([a] { http_cgi_dispatch(nullptr, nullptr, "", a, 0, 1); });
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
		std::thread t2([b] { http_cgi_dispatch(nullptr, nullptr, "", b, 0, 1); });
		t1.join();
		t2.join();
		return trace();
	};
	/* Exclusive: one handler wholly after the other, whichever the
	 * scheduler let in first. */
	const std::vector<std::string> excl = run_pair("/excl_a", "/excl_b");
	const std::vector<std::string> a_first{"in /excl_a", "out /excl_a", "in /excl_b", "out /excl_b"};
	const std::vector<std::string> b_first{"in /excl_b", "out /excl_b", "in /excl_a", "out /excl_a"};
	EXPECT_TRUE(excl == a_first || excl == b_first) << testing::PrintToString(excl);
	g_hold_until_in = 2;
	const std::vector<std::string> shared = run_pair("/shared_a", "/shared_b");
	g_hold_until_in = 0;
	ASSERT_EQ(shared.size(), 4u);
	/* Shared: both are in before either is out, in whichever order the
	 * scheduler let them in. */
	const std::vector<std::string> ins(shared.begin(), shared.begin() + 2);
	EXPECT_TRUE(ins == (std::vector<std::string>{"in /shared_a", "in /shared_b"}) ||
		    ins == (std::vector<std::string>{"in /shared_b", "in /shared_a"}))
		<< testing::PrintToString(shared);
	EXPECT_EQ(std::count(shared.begin() + 2, shared.end(), std::string("out /shared_a")), 1);
	EXPECT_EQ(std::count(shared.begin() + 2, shared.end(), std::string("out /shared_b")), 1);
}

// A group lock held past the 20-second deadline answers 408.
TEST_F(HttpRegistry, LockNotHadWithinDeadlineGives408)
{
	http_cgi_register("slow", traced_handler, traced_handler, 0, 42, 1, 0, 0);
	http_cgi_register("waiting", traced_handler, traced_handler, 0, 42, 1, 0, 0);
	g_hold_ms = 23000;
	{
		std::lock_guard g(g_trace_lock);
		g_trace.clear();
	}
	/* The holder and this thread: the clock moves while both wait on it. */
	running_test_clock clock(1, kClockStart, kWallStart);
	std::thread holder([] { http_cgi_dispatch(nullptr, nullptr, "", "/slow", 0, 1); });
	ASSERT_TRUE(wait_until([] { return trace() == std::vector<std::string>{"in /slow"}; }, 30));
	const int64_t t = plat_mono_us();
	EXPECT_EQ(http_cgi_dispatch(nullptr, nullptr, "", "/waiting", 0, 1), 408);
	EXPECT_GE(clock_seconds_since(t), 19.0);
	clock.set_engine_threads(0); /* this thread only joins now */
	holder.join();
	g_hold_ms = 300;
}

/* ---- a server on the loopback ---- */

struct hook_log {
	std::mutex lock;
	std::vector<std::string> failures; /* "user|ip|path", user "(none)" for none */
};
hook_log g_hooks;
std::atomic<int> g_refuse_logins{0};

int32_t test_lookup(const char *user, int32_t *level, char *password, int32_t size)
{
	struct account {
		const char *name, *pw;
		int level;
	} accounts[] = {{"admin", "Adm1n-pw", 1}, {"viewer", "View-pw1", 3}};
	for (const account &a : accounts)
		if (std::strcmp(user, a.name) == 0) {
			*level = a.level;
			std::snprintf(password, static_cast<size_t>(size), "%s", a.pw);
			return 0;
		}
	return -1;
}

void test_failure_hook(const char *user, const char *ip, const char *path)
{
	std::lock_guard g(g_hooks.lock);
	g_hooks.failures.push_back(std::string(user ? user : "(none)") + "|" + ip + "|" + path);
}

int32_t test_login_control(const char *, const char *, int32_t, char *message, int32_t size, const char *,
			   const char *)
{
	if (!g_refuse_logins)
		return -1;
	std::snprintf(message, static_cast<size_t>(size), "Login_Fail:1/0/10");
	return 0;
}

/* A 200 reply of text/plain. */
void send_plain(connection_data *c, int32_t keep_alive, const std::string &body)
{
	char header[1024];
	int32_t n = http_make_response_header(header, sizeof header, 200, keep_alive, HTTP_CONTENT_PLAIN, nullptr, 0,
					      "", nullptr);
	http_send(c, header, n);
	http_send(c, body.data(), static_cast<int32_t>(body.size()));
}

/* Answers 200 with what it saw: level, user, POST parameters. */
int32_t echo_handler(connection_data *c, parser_data *r, const char *, const char *path, int32_t keep_alive,
		     int32_t level)
{
	std::string body = "path=" + std::string(path) + "\r\nlevel=" + std::to_string(level) + "\r\nuser=" +
			   http_get_login_user(c) + "\r\nip=" + http_get_client_ip(c) + "\r\n";
	const char *k, *v;
	for (int i = 0; http_get_param_by_index(r->store, "POST", i, &k, &v) == 0; i++)
		body += std::string("post.") + k + "=" + std::to_string(std::strlen(v)) + "\r\n";
	send_plain(c, keep_alive, body);
	return 0;
}

/* Answers 200 with the raw body a HTTP_BODY_RAW row kept for it. */
int32_t raw_body_handler(connection_data *c, parser_data *r, const char *, const char *, int32_t keep_alive,
			 int32_t)
{
	std::string body;
	send_plain(c, keep_alive, http_take_body(c, r, &body) ? "raw=" + body : "no body");
	return 0;
}

class HttpServer : public ::testing::Test {
protected:
	void SetUp() override
	{
		{
			std::lock_guard g(g_hooks.lock);
			g_hooks.failures.clear();
		}
		g_refuse_logins = 0;
		handler = new http_handler;
		handler->port = port = free_port();
		ASSERT_EQ(http_server_create(handler, 0, 8, nullptr, nullptr, test_lookup, test_failure_hook,
					     test_login_control, test_lookup, nullptr, nullptr),
			  1);
		handler->login_control = 1;
		http_cgi_register("system", echo_handler, echo_handler, 3, 2, 0, 0, 1);
		http_cgi_register("maintenance", echo_handler, echo_handler, 1, 6, 1, 0, 0);
		http_cgi_register("server", echo_handler, echo_handler, 0, 2, 0, 0, 1);
		http_cgi_register("onvif/device_service", echo_handler, echo_handler, 0, 8, 0, 0, 0);
		http_cgi_register("onvif/media", raw_body_handler, raw_body_handler, 0, 8, 0, 0, HTTP_BODY_RAW);
		http_cgi_register("empty_reply", other_handler, other_handler, 3, 2, 0, 0, 0);
		http_resume(handler);
	}
	void TearDown() override
	{
		/* After a failure a worker may still wait on the test clock for a
		 * time the test never reached: back to the real one first. */
		if (on_test_clock && HasFailure())
			plat_test_clock_remove();
		http_server_destroy(handler, 1);
		http_cgi_registry_free();
		if (on_test_clock)
			plat_test_clock_remove();
		on_test_clock = false;
	}
	/* The server again, its deadlines on the test clock, moved by the test. */
	void restart_on_test_clock()
	{
		TearDown();
		plat_test_clock_install(kClockStart, kWallStart);
		on_test_clock = true;
		SetUp();
	}
	std::string url(const std::string &path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
	std::string curl(const std::string &args, const std::string &path)
	{
		return run("curl -s -i --max-time 20 " + args + " '" + url(path) + "' 2>&1");
	}
	/* One raw request; the whole reply up to the close. */
	std::string raw(const std::string &request, bool *closed = nullptr)
	{
		int fd = connect_to(port);
		send_text(fd, request);
		std::string out = read_all(fd, 15, closed);
		close(fd);
		return out;
	}
	/* A nonce from a fresh challenge. */
	std::string challenge_nonce()
	{
		std::string r = raw("GET /system HTTP/1.1\r\nHost: x\r\n\r\n");
		size_t a = r.find("nonce=\"");
		size_t b = r.find('"', a + 7);
		return a == std::string::npos ? "" : r.substr(a + 7, b - a - 7);
	}
	std::vector<std::string> failures()
	{
		std::lock_guard g(g_hooks.lock);
		return g_hooks.failures;
	}
	http_handler *handler = nullptr;
	int port = 0;
	bool on_test_clock = false;
};

std::string md5hex(const std::string &s)
{
	char hex[33];
	md5_string_to_hex(s.c_str(), hex);
	return hex;
}

/* A Digest Authorization header computed by hand. */
std::string digest_header(const std::string &user, const std::string &pw, const std::string &nonce,
			  const std::string &uri, const std::string &method = "GET", const std::string &nc = "00000001")
{
	std::string ha1 = md5hex(user + ":IP DEVICE:" + pw);
	std::string ha2 = md5hex(method + ":" + uri);
	std::string resp = md5hex(ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth:" + ha2);
	return "Digest username=\"" + user + "\", realm=\"IP DEVICE\", nonce=\"" + nonce + "\", uri=\"" + uri +
	       "\", cnonce=\"c0ffee\", nc=" + nc + ", qop=auth, response=\"" + resp + "\"";
}

std::string b64(const std::string &s)
{
	char out[512];
	base64_encode(reinterpret_cast<const uint8_t *>(s.data()), static_cast<uint32_t>(s.size()), out, sizeof out);
	return out;
}

TEST_F(HttpServer, ChallengeWithoutCredentials)
{
	std::string r = curl("", "/system");
	EXPECT_EQ(r.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << r;
	EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
	EXPECT_NE(r.find("\r\nWWW-Authenticate: Digest realm=\"IP DEVICE\", nonce=\""), std::string::npos) << r;
	EXPECT_NE(r.find("\", stale=\"FALSE\", qop=\"auth\"\r\n"), std::string::npos) << r;
	EXPECT_NE(r.find("<H4>Unauthorized</H4>\nAuthorization required.</BODY>"), std::string::npos) << r;
	EXPECT_TRUE(failures().empty());
}

TEST_F(HttpServer, DigestAndBasicLoginsWithLevels)
{
	struct row {
		const char *args;
		const char *path;
		const char *status;
		const char *body;
	} rows[] = {
		{"--digest -u admin:Adm1n-pw", "/system?a=1", "HTTP/1.1 200 OK", "level=1\r\nuser=admin\r\nip=127.0.0.1"},
		{"--basic -u admin:Adm1n-pw", "/system", "HTTP/1.1 200 OK", "level=1\r\nuser=admin"},
		{"--digest -u viewer:View-pw1", "/system", "HTTP/1.1 200 OK", "level=3\r\nuser=viewer"},
		{"--digest -u viewer:View-pw1", "/maintenance", "HTTP/1.1 403 Forbidden", ""},
		{"--basic -u viewer:View-pw1", "/maintenance", "HTTP/1.1 403 Forbidden", ""},
		{"--digest -u admin:Adm1n-pw", "/maintenance", "HTTP/1.1 200 OK", "level=1"},
		{"--digest -u admin:wrong", "/system", "HTTP/1.1 401 Unauthorized", ""},
		{"--basic -u nobody:x", "/system", "HTTP/1.1 401 Unauthorized", ""},
		{"", "/server", "HTTP/1.1 200 OK", "level=0\r\nuser=\r\n"},
		{"", "/onvif/device_service", "HTTP/1.1 200 OK", "level=0"},
		{"--digest -u admin:Adm1n-pw", "/unknown", "HTTP/1.1 404 Not Found", ""},
		{"--digest -u admin:Adm1n-pw", "/empty_reply", "HTTP/1.1 400 Bad Request", ""},
		{"--digest -u admin:Adm1n-pw", "/system?user.logout=2", "HTTP/1.1 401 Unauthorized", ""},
	};
	for (const row &r : rows) {
		std::string out = curl(r.args, r.path);
		// curl --digest shows the 401 of its first try before the answer.
		size_t last = out.rfind("HTTP/1.");
		ASSERT_NE(last, std::string::npos) << r.args << " " << r.path;
		std::string reply = out.substr(last);
		EXPECT_EQ(reply.rfind(r.status, 0), 0u) << r.args << " " << r.path << "\n" << out;
		EXPECT_NE(reply.find(r.body), std::string::npos) << r.args << " " << r.path << "\n" << out;
	}
	// The wrong logins reached the failure hook with their user names.
	std::vector<std::string> f = failures();
	ASSERT_EQ(f.size(), 2u);
	EXPECT_EQ(f[0], "admin|127.0.0.1|/system");
	EXPECT_EQ(f[1], "nobody|127.0.0.1|/system");
}

TEST_F(HttpServer, BypassServesEveryCgiAtLevelOne)
{
	handler->bypass_login = 1;
	std::string r = curl("", "/maintenance");
	EXPECT_EQ(r.rfind("HTTP/1.1 200 OK", 0), 0u) << r;
	EXPECT_NE(r.find("level=1"), std::string::npos);
}

// A hand-made Digest answer passes; the same with a forged or altered
// nonce, or for another uri than the request's, does not.
TEST_F(HttpServer, NonceMustBeOursAndUriTheRequests)
{
	std::string nonce = challenge_nonce();
	ASSERT_FALSE(nonce.empty());
	auto with = [&](const std::string &auth, const std::string &path = "/system") {
		return raw("GET " + path + " HTTP/1.1\r\nAuthorization: " + auth + "\r\n\r\n");
	};
	EXPECT_EQ(with(digest_header("admin", "Adm1n-pw", nonce, "/system")).rfind("HTTP/1.1 200", 0), 0u);

	std::string altered = nonce;
	altered[0] = altered[0] == '1' ? '2' : '1';
	std::string forged = std::string(16, '0') + nonce.substr(16);
	for (const std::string &bad : {altered, forged, std::string(48, '0'), std::string("no nonce"), std::string("")}) {
		std::string r = with(digest_header("admin", "Adm1n-pw", bad, "/system"));
		EXPECT_EQ(r.rfind("HTTP/1.1 401", 0), 0u) << bad;
	}
	// An answer made for another uri, sent for /system.
	std::string r = with(digest_header("admin", "Adm1n-pw", nonce, "/server"));
	EXPECT_EQ(r.rfind("HTTP/1.1 401", 0), 0u);
	// The query is part of the uri.
	r = with(digest_header("admin", "Adm1n-pw", nonce, "/system?a=1", "GET", "00000002"), "/system?a=1");
	EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
	r = with(digest_header("admin", "Adm1n-pw", nonce, "/system?a=1", "GET", "00000003"), "/system?a=2");
	EXPECT_EQ(r.rfind("HTTP/1.1 401", 0), 0u) << r;
}

// A right answer on an old nonce: 401 with stale="TRUE" (once), and the
// failure hook without a user name.
TEST_F(HttpServer, StaleNonce)
{
	handler->nonce_lifetime = 1;
	std::string nonce = challenge_nonce();
	std::this_thread::sleep_for(std::chrono::milliseconds(1300));
	std::string r = raw("GET /system HTTP/1.1\r\nAuthorization: " +
			    digest_header("admin", "Adm1n-pw", nonce, "/system") + "\r\n\r\n");
	EXPECT_EQ(r.rfind("HTTP/1.1 401", 0), 0u) << r;
	EXPECT_NE(r.find("stale=\"TRUE\""), std::string::npos) << r;
	ASSERT_EQ(failures().size(), 1u);
	EXPECT_EQ(failures()[0], "(none)|127.0.0.1|/system");
	r = raw("GET /system HTTP/1.1\r\n\r\n");
	EXPECT_NE(r.find("stale=\"FALSE\""), std::string::npos) << r;
}

TEST_F(HttpServer, AuthorizationngWins)
{
	std::string good = "Basic " + b64("admin:Adm1n-pw"), bad = "Basic " + b64("admin:nope");
	std::string r = raw("GET /system HTTP/1.1\r\nAuthorization: " + bad + "\r\nAuthorizationng: " + good + "\r\n\r\n");
	EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
	r = raw("GET /system HTTP/1.1\r\nAuthorizationng: " + good + "\r\n\r\n");
	EXPECT_EQ(r.rfind("HTTP/1.1 401", 0), 0u) << r;
	// Header names are exact: "authorization" is no credentials.
	r = raw("GET /system HTTP/1.1\r\nauthorization: " + good + "\r\n\r\n");
	EXPECT_EQ(r.rfind("HTTP/1.1 401", 0), 0u) << r;
}

// A refusal by the login policy looks like any other 401: the page does not
// tell a locked or existing account from an unknown one.
TEST_F(HttpServer, LoginControlRefusalLooksLikeEveryRefusal)
{
	g_refuse_logins = 1;
	std::string r = curl("--basic -u admin:Adm1n-pw", "/system");
	EXPECT_EQ(r.rfind("HTTP/1.1 401", 0), 0u) << r;
	EXPECT_NE(r.find("<H4>Unauthorized</H4>\nAuthorization required.</BODY>"), std::string::npos) << r;
	EXPECT_EQ(r.find("Login_Fail"), std::string::npos) << r;
}

// A body sent in pieces is read whole; one over the limit is not read.
TEST_F(HttpServer, PostBodyReadWhole)
{
	std::string value(3000, 'v');
	std::string body = "a=" + value + "&b=2";
	int fd = connect_to(port);
	send_text(fd, "POST /server HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
	send_text(fd, body.substr(0, 1000));
	std::this_thread::sleep_for(std::chrono::milliseconds(400));
	send_text(fd, body.substr(1000));
	std::string r = read_all(fd, 15);
	close(fd);
	EXPECT_NE(r.find("post.a=3000\r\npost.b=1\r\n"), std::string::npos) << r;

	r = raw("POST /server HTTP/1.1\r\nContent-Length: 1048576\r\n\r\nx=1");
	EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
	EXPECT_EQ(r.find("post."), std::string::npos) << r;
}

// A body that trickles in (a byte every half second) holds no lock of the
// registry: a rebuild of the CGI set goes through at once meanwhile and other
// requests are answered; the body is closed at the request deadline and its
// handler never sees a part of it.
TEST_F(HttpServer, SlowBodyHoldsNoLockAndIsClosedAtTheDeadline)
{
	restart_on_test_clock();
	int fd = connect_to(port);
	ASSERT_GE(fd, 0);
	send_text(fd, "POST /server HTTP/1.1\r\nContent-Length: 100\r\n\r\na=");
	const int64_t t = plat_mono_us();
	std::atomic<bool> closed{false};
	std::string reply;
	/* Takes what the server sent; true once it has closed. */
	auto gone = [&] {
		char buf[4096];
		ssize_t n;
		while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
			reply.append(buf, static_cast<size_t>(n));
		return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
	};
	/* Half a second of the clock: the server deals with what came and
	 * with the time (or closes), then the client sends a byte. */
	auto trickle_round = [&] {
		ASSERT_TRUE(wait_until([&] { return gone() || server_settled(handler->server, 1); }, 30));
		if (gone()) {
			closed = true;
			return;
		}
		send_text(fd, "x");
		plat_test_clock_advance_us(500000);
	};
	for (int i = 0; i < 3; i++)
		trickle_round();
	auto r0 = std::chrono::steady_clock::now();
	http_cgi_set_updating(1);
	http_cgi_registry_free();
	http_cgi_register("system", echo_handler, echo_handler, 3, 2, 0, 0, 1);
	http_cgi_register("server", echo_handler, echo_handler, 0, 2, 0, 0, 1);
	http_cgi_set_updating(0);
	double rebuild = seconds_since(r0);
	EXPECT_LT(rebuild, 5.0);
	EXPECT_FALSE(closed.load());
	std::string other = curl("--digest -u admin:Adm1n-pw", "/system?x=1");
	EXPECT_NE(other.find("HTTP/1.1 200 OK"), std::string::npos) << other;
	while (!closed.load() && clock_seconds_since(t) < 40)
		trickle_round();
	double after = clock_seconds_since(t);
	close(fd);
	EXPECT_GE(after, TCPSERVER_REQUEST_DEADLINE - 1.0);
	EXPECT_LT(after, 35.0);
	EXPECT_EQ(reply.find("post."), std::string::npos) << reply;
}

// Raw bodies (the ONVIF rows) are gathered as form bodies are: more slow
// senders than workers, their clock standing still so that no deadline ends
// them, and another client is still answered at once; a slow body that
// completes reaches its handler whole.
TEST_F(HttpServer, SlowRawBodiesHoldNoWorker)
{
	restart_on_test_clock();
	std::vector<int> slow;
	for (int i = 0; i < 12; i++) {
		int fd = connect_to(port);
		ASSERT_GE(fd, 0);
		send_text(fd, "POST /onvif/media HTTP/1.1\r\nContent-Length: 10\r\n\r\n<abc");
		slow.push_back(fd);
	}
	ASSERT_TRUE(wait_until([&] { return server_settled(handler->server, slow.size()); }, 30));
	std::string other = curl("--basic -u admin:Adm1n-pw", "/system?x=1");
	EXPECT_EQ(other.rfind("HTTP/1.1 200 OK", 0), 0u) << other;
	send_text(slow[0], "/>\n\n\n\n");
	bool closed = false;
	std::string r = read_all(slow[0], 15, &closed);
	EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
	EXPECT_NE(r.find("raw=<abc/>\n\n\n\n"), std::string::npos) << r;
	for (int fd : slow)
		close(fd);
}

TEST_F(HttpServer, OtherMethodsAndBadPathsGetNoCgi)
{
	bool closed = false;
	EXPECT_EQ(raw("HEAD /server HTTP/1.1\r\n\r\n", &closed), "");
	EXPECT_TRUE(closed);
	EXPECT_EQ(raw("OPTIONS /server HTTP/1.1\r\n\r\n", &closed), "");
	EXPECT_TRUE(closed);
	EXPECT_EQ(raw("NOT A REQUEST\r\n\r\n", &closed), "");
	EXPECT_TRUE(closed);
	std::string r = curl("--path-as-is", "/a/../b");
	EXPECT_EQ(r.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << r;
	EXPECT_NE(r.find("<H4>Method Not Allowed</H4>\nMethod Not Allowed</BODY>"), std::string::npos) << r;
	// A tunnelled request without an RTSP server is closed unanswered.
	EXPECT_EQ(raw("GET /stream0 HTTP/1.1\r\nAccept: application/x-rtsp-tunnelled\r\n\r\n", &closed), "");
	EXPECT_TRUE(closed);
}

TEST_F(HttpServer, PausedServerAnswers503AtOnce)
{
	http_pause(handler);
	int fd = connect_to(port);
	bool closed = false;
	std::string r = read_all(fd, 10, &closed); // nothing sent
	close(fd);
	EXPECT_TRUE(closed);
	EXPECT_EQ(r.rfind("HTTP/1.0 503 Service Unavailable\r\nServer: httpd\r\nDate: ", 0), 0u) << r;
	EXPECT_NE(r.find("\r\nContent-Type: text/html\r\nRetry-After: 20\r\nContent-Length: 0\r\n\r\n"),
		  std::string::npos) << r;
	std::string c = curl("", "/server");
	EXPECT_EQ(c.rfind("HTTP/1.0 503", 0), 0u) << c;
	http_resume(handler);
	c = curl("", "/server");
	EXPECT_EQ(c.rfind("HTTP/1.1 200", 0), 0u) << c;
}

// Neither the query nor the credentials reach the log, even at DEBUG.
TEST_F(HttpServer, QueryAndCredentialsAreNotLogged)
{
	int32_t saved = g_log_threshold.load();
	g_log_threshold = CLOG_DEBUG;
	testing::internal::CaptureStdout();
	curl("--basic -u admin:Adm1n-pw", "/system?user.password0=S3cretValue");
	curl("--digest -u admin:Adm1n-pw", "/system?user.password0=S3cretValue");
	std::string out = testing::internal::GetCapturedStdout();
	g_log_threshold = saved;
	EXPECT_NE(out.find("/system"), std::string::npos) << out;
	EXPECT_EQ(out.find("S3cretValue"), std::string::npos) << out;
	EXPECT_EQ(out.find("Adm1n-pw"), std::string::npos) << out;
	EXPECT_EQ(out.find(b64("admin:Adm1n-pw")), std::string::npos) << out;
}

} // namespace
