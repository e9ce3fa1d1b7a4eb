/* Tests of the CGI core: key lists, the generic GET's replies byte for byte,
 * the setter-table runner and the CGI name lists. */
#include "cgi_tavik/cgi_tavik.h"

#include <gtest/gtest.h>

#include "cgi_test_util.h"

using namespace cgi_test;

namespace {

// Each test starts from a freshly filled in-memory store, so CGI code that reads, sets or commits
// keys works on known values and the tests can compare replies byte for byte. Requests are built
// from parameter lists, replies come back through a socket pair and are split into status, header
// and body, and commits are counted in the shared g_store. The fixture resets only the store and
// the command runner, so a test that registers CGI names has to unregister them itself.
class CgiCore : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Has to come before the add calls, because it replaces g_store with an empty one.
		install_fakes();
		g_store.add(CGIH_FILE_NETWORK, "http.port", "80");
		g_store.add(CGIH_FILE_NETWORK, "rtsp.port", "554");
		g_store.add(CGIH_FILE_NETWORK, "ip.qos", "0");
		// Keys under other file ids are there to be left out: their values contain "secret", which
		// the get-all test searches for in the reply.
		g_store.add(5, "pppoe.password", "secret-dial-up");
		g_store.add(CGIH_FILE_SYSTEM, "device.name", "IPCAM");
		g_store.add(3, "user.password0", "secret-admin");
		g_store.add(17, "ptz.gyro", "0,1,2");
	}
	void TearDown() override { remove_fakes(); }
};

/* ---- key lists ---- */

struct key_list_case {
	const char *name;
	const char *list;
	const char *output;
	int32_t result;
};

TEST_F(CgiCore, KeyListsKeepOnlyKeysOfTheFile)
{
	// A key that is unknown or belongs to another file is dropped without an error, so the result
	// stays 0 even with no output. An empty item before the end or a CR LF makes the whole list
	// fail with -1, and the raw list is echoed after "get=". One trailing comma is accepted.
	const key_list_case cases[] = {
		{"two keys", "http.port,rtsp.port", "http.port=80\r\nrtsp.port=554\r\n", 0},
		{"other file left out", "device.name,http.port", "http.port=80\r\n", 0},
		{"password file never served", "pppoe.password,http.port", "http.port=80\r\n", 0},
		{"unknown key left out", "no.such.key", "", 0},
		{"trailing comma", "http.port,", "http.port=80\r\n", 0},
		{"doubled comma", "a,,b", "get=a,,b\r\n", -1},
		{"leading comma", ",http.port", "get=,http.port\r\n", -1},
		{"CR LF pair", "http.port\r\nrtsp.port", "get=http.port\r\nrtsp.port\r\n", -1},
		{"empty list", "", "", 0},
	};
	for (const auto &c : cases) {
		char out[CGIH_KEY_LIST_TEXT_SIZE] = "";
		EXPECT_EQ(cgih_parser_parameter(c.list, out, sizeof out, CGIH_FILE_NETWORK), c.result) << c.name;
		EXPECT_STREQ(out, c.output) << c.name;
	}
}

TEST_F(CgiCore, UnreadableValueEndsTheListWithAQuestionMark)
{
	// The key still has a file id, so it passes the file check and fails only when its value is
	// read. ip.qos comes after it and must not appear, since the list ends at the first failed
	// read.
	g_store.fail_get.insert("rtsp.port");
	char out[256] = "";
	EXPECT_EQ(cgih_parser_parameter("http.port,rtsp.port,ip.qos", out, sizeof out, CGIH_FILE_NETWORK), -1);
	EXPECT_STREQ(out, "http.port=80\r\nrtsp.port=?\r\n");
}

TEST_F(CgiCore, LongListsAndItemsStayInsideTheBuffers)
{
	std::string long_key(2000, 'k');
	std::string list = long_key + ",http.port";
	char small[8];
	// Only the first byte is a NUL, so the terminator after the seven characters must come from
	// the parser. "http.port=80" is cut to "http.po" in the 8-byte buffer, and the cut does not
	// count as a failure.
	memset(small, 'x', sizeof small);
	small[0] = 0;
	EXPECT_EQ(cgih_parser_parameter(list.c_str(), small, sizeof small, CGIH_FILE_NETWORK), 0);
	EXPECT_STREQ(small, "http.po");
}

/* ---- generic GET replies ---- */

http_reply get_reply(int32_t file_id, int32_t features, const std::string &get, int32_t *result = nullptr)
{
	captured_connection c;
	test_request r = get_request({{"get", get}});
	int32_t rc = cgih_is_get_nvram_data(&c.conn, r.get(), "192.0.2.1", "/network", 0, file_id, features);
	if (result)
		*result = rc;
	// reply() closes the sending end before it reads, so it comes after the CGI call.
	return split_reply(c.reply());
}

TEST_F(CgiCore, GetAnswersTheExactSettingsBytes)
{
	http_reply r = get_reply(CGIH_FILE_NETWORK, 0, "http.port,rtsp.port");
	EXPECT_EQ(r.status, 200);
	EXPECT_NE(r.header.find("Content-type: text/plain; charset=UTF-8"), std::string::npos) << r.header;
	EXPECT_EQ(r.body, "status=success\r\nhttp.port=80\r\nrtsp.port=554\r\n");

	r = get_reply(CGIH_FILE_NETWORK, 0, "a,,b");
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body, "status=fail\r\nget=a,,b\r\n");
}

TEST_F(CgiCore, GetAllSendsTheCgisOwnFileOnly)
{
	http_reply r = get_reply(CGIH_FILE_NETWORK, 0, "all");
	EXPECT_EQ(r.status, 200);
	// The whole file is sent without a status line and with LF endings. The order is that of the
	// store's sorted map, and device.name is missing because it has another file id.
	EXPECT_EQ(r.body, "http.port=80\nip.qos=0\nrtsp.port=554\n");
	EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

TEST_F(CgiCore, FeaturesOnlyWhereAllowedAndMapped)
{
	// A start value that is neither 0 nor -1 shows that the result really came from the call. The
	// 0 means the request was handled although nothing was sent.
	int32_t rc = -5;
	http_reply r = get_reply(CGIH_FILE_NETWORK, 1, "features", &rc);
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(r.header, "") << "a file without features sends nothing";
	g_store.add(0, "FEATURE_SYS_PTZ", "0");
	r = get_reply(CGIH_FILE_SYSTEM, 1, "features");
	EXPECT_EQ(r.body, "FEATURE_SYS_PTZ=0\n");
	/* Not allowed: "features" is an ordinary (unknown) key. */
	r = get_reply(CGIH_FILE_SYSTEM, 0, "features");
	EXPECT_EQ(r.body, "status=success\r\n");
}

TEST_F(CgiCore, PtzGyroIsJsonTypedWithALineEndingInLf)
{
	// The key is stored under file id 17, yet the network file's GET serves it, unlike other keys
	// of foreign files.
	http_reply r = get_reply(CGIH_FILE_NETWORK, 0, "ptz.gyro");
	EXPECT_EQ(r.status, 200);
	EXPECT_NE(r.header.find("application/json; charset=UTF-8"), std::string::npos);
	EXPECT_EQ(r.body, "status=success\r\nptz.gyro=0,1,2\n");
	g_store.fail_get.insert("ptz.gyro");
	r = get_reply(CGIH_FILE_NETWORK, 0, "ptz.gyro");
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body, "status=fail\r\nptz.gyro=?\n");
}

TEST_F(CgiCore, NoGetParameterLeavesTheRequestToTheSetters)
{
	captured_connection c;
	test_request r = get_request({{"http.port", "81"}});
	// -1 together with an empty reply tells the caller that the request is still unanswered.
	EXPECT_EQ(cgih_is_get_nvram_data(&c.conn, r.get(), "", "/network", 0, CGIH_FILE_NETWORK, 0), -1);
	EXPECT_EQ(c.reply(), "");
	EXPECT_EQ(cgih_is_get_nvram_data(&c.conn, nullptr, "", "/network", 0, CGIH_FILE_NETWORK, 0), -1);
}

TEST_F(CgiCore, PostRequestsReadThePostSession)
{
	captured_connection c;
	test_request r(HTTP_METHOD_POST, {{"get", "http.port"}});
	// Both sessions now hold a "get" parameter with different keys, so the body shows which one
	// was read.
	inip_add_value(r.get()->store, HTTP_SESSION_GET, "get", "rtsp.port", 0);
	EXPECT_EQ(cgih_is_get_nvram_data(&c.conn, r.get(), "", "/network", 0, CGIH_FILE_NETWORK, 0), 0);
	EXPECT_EQ(split_reply(c.reply()).body, "status=success\r\nhttp.port=80\r\n");
}

/* ---- setter tables ---- */

int32_t setter_a(connection_data *, parser_data *r, const char *, const char *, int32_t, char *out, int32_t size)
{
	if (const char *v = cgih_get_param(r, "a")) {
		cgih_store_set("http.port", v);
		cgih_append_line(out, size, "a", v);
	}
	return 0;
}

int32_t setter_b(connection_data *, parser_data *r, const char *, const char *, int32_t, char *out, int32_t size)
{
	const char *v = cgih_get_param(r, "b");
	if (!v)
		return 0;
	cgih_append_line(out, size, "b", v);
	// The line is appended before the result is chosen, so "b=fail" still shows up in the failure
	// reply.
	return strcmp(v, "fail") == 0 ? -1 : strcmp(v, "done") == 0 ? 1 : 0;
}

/* c=1: fails without text; c=own: has answered the client itself (a
 * download) and ends the run with a positive result. */
int32_t setter_silent_fail(connection_data *, parser_data *r, const char *, const char *, int32_t, char *, int32_t)
{
	const char *v = cgih_get_param(r, "c");
	return !v ? 0 : strcmp(v, "own") == 0 ? 1 : -1;
}

int32_t wants_admin(parser_data *r) { return cgih_get_param(r, "admin") != nullptr; }

// max_level is the highest level number a row admits, and lower numbers have more rights. The row
// without a setter is skipped, a non-zero admin_check narrows its row to administrators, and the
// empty entry ends the table.
const cgih_setter_entry k_table[] = {
	{.enabled = 1, .setter = setter_a, .max_level = CGIH_LEVEL_VIEWER},
	{.enabled = 1, .setter = nullptr, .max_level = CGIH_LEVEL_VIEWER},
	{.enabled = 1, .setter = setter_b, .max_level = CGIH_LEVEL_OPERATOR},
	{.enabled = 1, .setter = setter_silent_fail, .max_level = CGIH_LEVEL_OPERATOR, .admin_check = wants_admin},
	{},
};

struct run_case {
	const char *name;
	std::vector<std::pair<std::string, std::string>> params;
	int32_t level;
	int status;      /* 0: nothing sent */
	const char *body;
	int commits;
};

TEST_F(CgiCore, SetterTableRunner)
{
	// Rows run in order until one refuses or returns non-zero. With a=82 and b=x at level 3,
	// setter_a adds its line, then the operator row refuses, giving status=fail plus a=82 and no
	// commit. A positive result also ends the run without a commit: b=done left text and gets a
	// success reply, while c=own left none and gets no reply.
	const run_case cases[] = {
		{"all rows run, one commit", {{"a", "81"}, {"b", "x"}}, 2, 200, "status=success\r\na=81\r\nb=x\r\n", 1},
		{"user stops at the operator row", {{"a", "82"}, {"b", "x"}}, 3, 400, "status=fail\r\na=82\r\n", 0},
		{"no user counts as the least privileged", {{"b", "x"}}, 0, 400, "status=fail\r\n", 0},
		{"nothing taken", {{"z", "1"}}, 1, 400, "status=fail\r\n", 0},
		{"positive result ends with success", {{"b", "done"}}, 2, 200, "status=success\r\nb=done\r\n", 0},
		{"negative result ends with failure", {{"a", "83"}, {"b", "fail"}}, 2, 400, "status=fail\r\na=83\r\nb=fail\r\n", 0},
		{"failure without text still answers", {{"c", "1"}}, 1, 400, "status=fail\r\n", 0},
		{"a setter that answered itself gets no second reply", {{"c", "own"}}, 1, 0, "", 0},
		{"admin row refuses an operator", {{"b", "x"}, {"admin", "1"}}, 2, 400, "status=fail\r\nb=x\r\n", 0},
		{"admin row passes an operator otherwise", {{"b", "x"}}, 2, 200, "status=success\r\nb=x\r\n", 1},
	};
	for (const auto &c : cases) {
		// The store lives across the loop, so the counter is cleared to count each case's commits
		// alone.
		g_store.commits = 0;
		captured_connection conn;
		test_request r = get_request(c.params);
		// The runner returns -1 on success as well, so only the reply and the commit count tell
		// the cases apart.
		EXPECT_EQ(cgih_run_setter_table(k_table, &conn.conn, r.get(), "192.0.2.1", "/x", 0, c.level), -1) << c.name;
		http_reply rep = split_reply(conn.reply());
		EXPECT_EQ(rep.status, c.status) << c.name;
		EXPECT_EQ(rep.body, c.body) << c.name;
		EXPECT_EQ(g_store.commits, c.commits) << c.name;
	}
}

TEST_F(CgiCore, EmptyTableFails)
{
	const cgih_setter_entry empty[] = {{}};
	captured_connection conn;
	test_request r = get_request({{"a", "1"}});
	cgih_run_setter_table(empty, &conn.conn, r.get(), "", "/x", 0, 1);
	http_reply rep = split_reply(conn.reply());
	EXPECT_EQ(rep.status, 400);
	EXPECT_EQ(rep.body, "status=fail\r\n");
}

/* ---- name lists ---- */

TEST_F(CgiCore, FullAndLimitedSets)
{
	cgi_register_full();
	EXPECT_EQ(cgi_is_full_mode(), 1);
	const std::pair<const char *, int32_t> levels[] = {
		{"/network", 3},     {"/system", 3},	    {"/maintenance", 1},
		{"/upgrade.cgi", 1}, {"/onvif/device_service", 0}, {"/monitor.html", 1},
	};
	for (const auto &[path, level] : levels)
		EXPECT_EQ(http_cgi_get_level(path), level) << path;

	/* A name whose module is not built answers 501, never a success. */
	captured_connection conn;
	test_request r = get_request({});
	/* The CGIs above the registry join only when handed in (web_cgis_test). */
	EXPECT_EQ(http_cgi_dispatch(&conn.conn, r.get(), "192.0.2.1", "/control", 0, 1), 404);
	EXPECT_EQ(http_cgi_dispatch(&conn.conn, r.get(), "192.0.2.1", "/onvif/media", 0, 0), 501);
	EXPECT_EQ(http_cgi_dispatch(&conn.conn, r.get(), "192.0.2.1", "/nosuchcgi", 0, 1), 404);

	// The full set has to go before the limited one is registered, so that /network and
	// /maintenance become unknown and /system drops from level 3 to 1.
	cgi_unregister_all();
	cgi_register_limited();
	EXPECT_EQ(cgi_is_full_mode(), 0);
	EXPECT_EQ(http_cgi_get_level("/system"), 1);
	EXPECT_EQ(http_cgi_dispatch(&conn.conn, r.get(), "192.0.2.1", "/network", 0, 1), 404);
	EXPECT_EQ(http_cgi_dispatch(&conn.conn, r.get(), "192.0.2.1", "/maintenance", 0, 1), 404);
	EXPECT_EQ(g_store.commits, 0);
	cgi_unregister_all();
}

TEST_F(CgiCore, BusyWithoutAnHttpServer) { EXPECT_EQ(cgi_is_busy(0), 1); }

} // namespace
