// DDNS client on a board (no camd) against a small HTTPS DDNS service in the
// LAN (netsvc_ddns_server.py), trusted through the board's CA bundle.
#include "cgi_tavik/ddns.h"
#include "tests/cgi_tavik/netsvc_test_util.h"
#include "tests/lib/test_paths.h"

#include <algorithm>
#include <sstream>
#include <vector>

using namespace netsvc_test;

namespace {

// Runs the DDNS client against a real TLS server and judges it from two sides: the requests the
// server logged and the status file the client wrote. A test puts the server's next answer in
// place with set_reply, triggers an update through ddns_set or ddns_update, then reads both files.
// The suite shares one server, one log and the stored settings, so each test sets the values it
// depends on and clears the log before counting requests.
const char *const log_file = "/tmp/ddns-requests.log";
const char *const reply_file = "/tmp/ddns-reply.txt";

int32_t ddns_set(std::map<std::string, std::string> p, std::string *reply = nullptr)
{
	return apply(ddns_apply_request, std::move(p), reply);
}

/* The logged requests that carried credentials. */
std::vector<std::string> authed_requests()
{
	std::vector<std::string> lines;
	std::istringstream in(file_text(log_file));
	// The match is on the log's exact text, including the space after the colon; another JSON
	// layout would let requests without credentials be counted.
	for (std::string line; std::getline(in, line);)
		if (line.find("\"user\": null") == std::string::npos)
			lines.push_back(line);
	return lines;
}

void set_reply(const std::string &text)
{
	// The temporary stream closes at the end of this statement, so the whole text is on disk
	// before the next request can ask for it.
	std::ofstream(reply_file) << text;
	sh(std::string("rm -f ") + log_file);
}

class ddns : public board_suite {
protected:
	static void SetUpTestSuite()
	{
		// This static function hides the base class's one, so the base set-up runs only because it
		// is called here.
		board_suite::SetUpTestSuite();
		// A test CA in the board's bundle and a server certificate for
		// 192.0.2.1 signed by it; made here so no key is kept anywhere.
		int st = -1;
		// With set -e the first failing command ends the script and shows up in st. The address
		// goes into an IP subjectAltName because TLS clients match addresses there.
		sh("set -e; cd /tmp; "
		   "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
		   "  -subj '/CN=Board Test CA (test only)' 2>/dev/null; "
		   "openssl req -newkey rsa:2048 -nodes -keyout ddns.key -out ddns.csr -subj '/CN=192.0.2.1' 2>/dev/null; "
		   "printf 'subjectAltName=IP:192.0.2.1\\n' >ddns.ext; "
		   "openssl x509 -req -in ddns.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
		   "  -extfile ddns.ext -out ddns.crt 2>/dev/null; "
		   "mkdir -p /etc/pki/tls/certs; cat ca.crt >>/etc/pki/tls/certs/ca-bundle.crt",
		   &st);
		ASSERT_EQ(st, 0);
		set_reply("good 192.0.2.10 {n}");
		// The last two arguments repeat the paths in log_file and reply_file and must change
		// together with them.
		lan("(setsid /usr/bin/python3 " + std::string(test_source_dir) + "/tests/cgi_tavik/netsvc_ddns_server.py "
		    "/tmp/ddns.crt /tmp/ddns.key /tmp/ddns-requests.log /tmp/ddns-reply.txt >/tmp/ddns-server.out 2>&1 &)");
		// The client starts only once the server has reported ready, so an early update cannot
		// fail for want of a listener.
		ASSERT_TRUE(wait_for([] { return file_text("/tmp/ddns-server.out").find("ready") != std::string::npos; }));
		ddns_init();
	}
	static void TearDownTestSuite()
	{
		ddns_close();
		board_suite::TearDownTestSuite();
	}
};

TEST_F(ddns, ServerHostPart)
{
	struct {
		const char *server;
		const char *host; // nullptr: refused
	} cases[] = {
		{"https://ddns.example.com", "ddns.example.com"},
		{"ddns.example.com", "ddns.example.com"},
		{"http://ddns.example.com/base", "ddns.example.com/base"},
		{"https://192.0.2.1:8443", "192.0.2.1"},
		{"https://user@evil.example", "user"},
		{"ddns.example.com:443", nullptr},
		{"evil.example?x=", nullptr},
		{"", nullptr},
		{"https://", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.server);
		char host[256];
		int32_t r = ddns_server_host(c.server, host, sizeof host);
		if (c.host) {
			// host has no initial value, so the test must stop here on failure instead of
			// comparing it.
			ASSERT_EQ(r, 0);
			EXPECT_STREQ(host, c.host);
		} else {
			EXPECT_EQ(r, -1);
		}
	}
}

TEST_F(ddns, UpdateCarriesHostNameAndCredentials)
{
	set_reply("good 192.0.2.10 {n}");
	std::string reply;
	ASSERT_EQ(ddns_set({{"ddns", "1"},
			    {"ddns.server", "https://192.0.2.1"},
			    {"ddns.account", "cam user"},
			    {"ddns.password", "p&ss:w0rd"},
			    {"ddns.hostname", "cam&x=1.example"},
			    {"ddns.wanip", ""}},
			   &reply),
		  0);
	EXPECT_NE(reply.find("ddns=1\r\nddns.server=https://192.0.2.1\r\n"), std::string::npos);
	// No ddns_update call is needed: applying the settings sends the one request expected here.
	auto requests = authed_requests();
	ASSERT_EQ(requests.size(), 1u) << file_text(log_file);
	// Escaping & as %26 and = as %3D keeps the host name from adding a query parameter of its own.
	EXPECT_NE(requests[0].find("\"path\": \"/nic/update?hostname=cam%26x%3D1.example&videoLossCount=0\""),
		  std::string::npos) << requests[0];
	EXPECT_NE(requests[0].find("\"user\": \"cam user\", \"password\": \"p&ss:w0rd\""), std::string::npos);
	std::string status = file_text(DDNS_STATUS_FILE);
	// rfind with position 0 tests only the start of the text, so 0 means "begins with".
	EXPECT_EQ(status.rfind("good 192.0.2.10 #", 0), 0u) << status;
	EXPECT_NE(status.find("\n(DDNS)IP update success. \n"), std::string::npos) << status;

	// With a reported address.
	set_reply("good {n}");
	ASSERT_EQ(ddns_set({{"ddns.wanip", "198.51.100.7"}}), 0);
	requests = authed_requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_NE(requests[0].find("hostname=cam%26x%3D1.example&extip=198.51.100.7&videoLossCount=0"),
		  std::string::npos) << requests[0];
	EXPECT_NE(file_text(DDNS_STATUS_FILE).find("(DDNS)IP update success. (IP:198.51.100.7).\n"), std::string::npos);
	// An empty address is stored as empty, which takes back the one reported before.
	ASSERT_EQ(ddns_set({{"ddns.wanip", ""}}), 0);
	EXPECT_EQ(stored("ddns.wanip"), "");
}

TEST_F(ddns, RegisteredReplyMakesExactlyTwoRequests)
{
	ASSERT_EQ(ddns_set({{"ddns", "1"}, {"ddns.server", "192.0.2.1"}, {"ddns.account", "acc"},
			    {"ddns.password", "pw"}, {"ddns.hostname", "cam.example"}}),
		  0);
	// This comes after ddns_set, whose own update would otherwise be counted in the log.
	set_reply("Username registrated {n}");
	ddns_update();
	// The server gives the same answer to the second request, so a client that repeated on every
	// such answer would log more than two.
	EXPECT_EQ(authed_requests().size(), 2u) << file_text(log_file);
	// The second reply is the one shown.
	EXPECT_EQ(file_text(DDNS_STATUS_FILE).rfind("Username registrated #2\n", 0), 0u) << file_text(DDNS_STATUS_FILE);
	set_reply("good {n}");
	ddns_update();
	EXPECT_EQ(authed_requests().size(), 1u);
	EXPECT_EQ(file_text(DDNS_STATUS_FILE).rfind("good #1\n", 0), 0u);
}

TEST_F(ddns, FailuresAndDisabledStatus)
{
	ASSERT_EQ(ddns_set({{"ddns", "1"}, {"ddns.server", "https://192.0.2.1"}, {"ddns.hostname", "cam.example"}}), 0);
	// An untrusted certificate is a failed update.
	sh("cp /etc/pki/tls/certs/ca-bundle.crt /tmp/bundle.keep && : >/etc/pki/tls/certs/ca-bundle.crt");
	set_reply("good {n}");
	ddns_update();
	sh("cp /tmp/bundle.keep /etc/pki/tls/certs/ca-bundle.crt");
	// With the bundle emptied, the connection must fail before any credentials are sent.
	EXPECT_TRUE(authed_requests().empty());
	std::string status = file_text(DDNS_STATUS_FILE);
	EXPECT_NE(status.find("\nDDNS server connection failed.\n"), std::string::npos) << status;
	// Nobody listening.
	ASSERT_EQ(ddns_set({{"ddns.server", "https://192.0.2.99"}}), 0);
	EXPECT_NE(file_text(DDNS_STATUS_FILE).find("DDNS server connection failed."), std::string::npos);

	ASSERT_EQ(ddns_set({{"ddns", "0"}}), 0);
	status = file_text(DDNS_STATUS_FILE);
	EXPECT_EQ(status.rfind("(DDNS)Function is disabled.\n", 0), 0u) << status;
	EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 2);
	// The tick does nothing while disabled.
	sh(std::string("rm -f ") + DDNS_STATUS_FILE);
	ddns_check_update(1);
	// The status file was deleted just before the tick, so its absence shows that nothing was
	// written.
	EXPECT_NE(access(DDNS_STATUS_FILE, F_OK), 0);
}

TEST_F(ddns, SetterChecks)
{
	struct {
		std::map<std::string, std::string> params;
		int32_t result;
	} refused[] = {
		{{{"ddns", "2"}}, -1},
		{{{"ddns.wanip", "0.0.0.0"}}, -1},
		{{{"ddns.wanip", "255.255.255.255"}}, -1},
		{{{"ddns.wanip", "1.2.3"}}, -1},
		{{{"ddns.hostname", "fine.example"}, {"ddns.wanip", "x"}}, -1},
	};
	ASSERT_EQ(ddns_set({{"ddns", "0"}, {"ddns.hostname", "before.example"}}), 0);
	for (auto &c : refused)
		EXPECT_EQ(ddns_set(c.params), c.result);
	// The last refused case paired a valid host name with a bad address; the old name must
	// survive, so one bad value stores nothing.
	EXPECT_EQ(stored("ddns.hostname"), "before.example");
	EXPECT_EQ(ddns_set({}), 0);
	// Values are cut to 30 characters; an empty value keeps the stored one.
	ASSERT_EQ(ddns_set({{"ddns.hostname", std::string(40, 'h')}, {"ddns.account", ""}}), 0);
	EXPECT_EQ(stored("ddns.hostname"), std::string(30, 'h'));
}

} // namespace
