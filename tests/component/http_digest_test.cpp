// Credentials of both servers: reading an Authorization value (one scheme
// per value), the nonce counts, and one table of Authorization headers that
// must get the same verdict from the web server and from the RTSP server.
#include "component/media/http_digest.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common_functions/base64.h"
#include "common_functions/md5.h"
#include "component/media/login_verdict.h"
#include "component/media/protocol_http.h"
#include "component/media/protocol_rtsp.h"
#include "tests/component/tcp_server_test_util.h"

namespace {

using namespace test_net;

std::string md5hex(const std::string &s)
{
	// An MD5 digest is 32 hex digits, and the last byte holds the terminator.
	char hex[33];
	md5_string_to_hex(s.c_str(), hex);
	return hex;
}

std::string b64(const std::string &s)
{
	// Base64 turns each 3 bytes into 4 characters, so 512 bytes with the terminator hold the text
	// of at most 381 input bytes. The credentials encoded here are far shorter.
	char out[512];
	base64_encode(reinterpret_cast<const uint8_t *>(s.data()), static_cast<uint32_t>(s.size()), out, sizeof out);
	return out;
}

/* ---- reading a value ---- */

TEST(AuthParse, OneSchemePerValue)
{
	// The Digest rows also fix the quoting rules: the comma in uri="/a,b" does not end the item,
	// and an escaped quote inside a quoted name becomes part of the user name, while a backslash
	// outside quotes spoils the whole value.
	struct row {
		const char *value;
		int32_t scheme;
		const char *user;
	} rows[] = {
		{"Basic " "dmlld2VyOnB3", AUTH_SCHEME_BASIC, "viewer"},         // viewer:pw
		{"basic   dmlld2VyOnB3  ", AUTH_SCHEME_BASIC, "viewer"},
		// A second credential after the token names nobody.
		{"Basic dmlld2VyOnB3, username=\"admin\"", AUTH_SCHEME_INVALID, ""},
		{"Basic dmlld2VyOnB3 Digest username=\"admin\"", AUTH_SCHEME_INVALID, ""},
		{"Basic " "OnB3", AUTH_SCHEME_INVALID, ""},                       // ":pw", no user
		{"Basic " "bm9jb2xvbg==", AUTH_SCHEME_INVALID, ""},               // "nocolon"
		{"Basic", AUTH_SCHEME_INVALID, ""},
		{"Digest username=\"admin\", realm=\"R\", nonce=\"n\", uri=\"/a,b\", response=\"r\"", AUTH_SCHEME_DIGEST,
		 "admin"},
		{"DIGEST username=adm\\in,nc=00000001", AUTH_SCHEME_INVALID, ""}, // a stray backslash in a token
		{"Digest username=\"ad\\\"min\"", AUTH_SCHEME_DIGEST, "ad\"min"},
		// Repeated items cannot pick which one is checked and which logged.
		{"Digest username=\"viewer\", username=\"admin\"", AUTH_SCHEME_INVALID, ""},
		{"Digest username=\"admin\" realm=\"R\"", AUTH_SCHEME_INVALID, ""},
		{"Digest username=\"admin", AUTH_SCHEME_INVALID, ""},
		{"Digestusername=\"admin\"", AUTH_SCHEME_INVALID, ""},
		{"Bearer abc", AUTH_SCHEME_INVALID, ""},
		{"", AUTH_SCHEME_INVALID, ""},
	};
	for (const row &r : rows) {
		auth_credentials c;
		EXPECT_EQ(auth_parse(r.value, &c), r.scheme) << r.value;
		// A refused value must leave the user empty, even where a name could be read from it, so
		// no caller can log or look up a name that was not accepted.
		EXPECT_EQ(c.user, r.user) << r.value;
	}
	auth_credentials none;
	// No header at all is a scheme of its own, apart from the empty header in the table, which is
	// invalid. login_decide depends on the same difference: it answers LOGIN_NONE for the first
	// and LOGIN_REFUSED for the second.
	EXPECT_EQ(auth_parse(nullptr, &none), AUTH_SCHEME_NONE);
}

/* ---- the verifier ---- */

struct answer_maker {
	std::string realm = "R";
	std::string password = "pw";
	std::string method = "GET";
	std::string uri = "/a";

	// An empty nc selects the older form without qop, hashed as ha1:nonce:ha2. Otherwise the count
	// and the client nonce go into the hash too, as ha1:nonce:nc:c1:auth:ha2, so a count cannot be
	// changed without a new response.
	std::string make(const std::string &nonce, const std::string &nc, const std::string &answer_uri = "") const
	{
		std::string u = answer_uri.empty() ? uri : answer_uri;
		std::string ha1 = md5hex("admin:" + realm + ":" + password);
		std::string ha2 = md5hex(method + ":" + u);
		std::string items = "Digest username=\"admin\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" +
				    u + "\", ";
		if (nc.empty())
			return items + "response=\"" + md5hex(ha1 + ":" + nonce + ":" + ha2) + "\"";
		return items + "qop=auth, nc=" + nc + ", cnonce=\"c1\", response=\"" +
		       md5hex(ha1 + ":" + nonce + ":" + nc + ":c1:auth:" + ha2) + "\"";
	}
};

// Parses the header and checks it against a fixed request, GET /a in realm R with password pw. The
// parse result is not looked at here, so the verdict comes from digest_verify alone.
int32_t verify(const std::string &header, uint64_t connection = 1, int32_t require_qop = 0)
{
	auth_credentials c;
	auth_parse(header.c_str(), &c);
	digest_request r{.method = "GET", .uri = "/a", .realm = "R", .require_qop = require_qop, .lifetime = 300,
			 .connection = connection};
	return digest_verify(c, r, "pw");
}

std::string fresh_nonce()
{
	char nonce[64];
	EXPECT_EQ(digest_make_nonce(nonce, sizeof nonce), 0);
	return nonce;
}

// Counts: each accepted once, in any order within the window; count-less
// answers only on the connection that first used the nonce.
TEST(DigestVerify, CountsAndReplays)
{
	answer_maker a;
	std::string n = fresh_nonce();
	// Counts are hexadecimal. Once 50 (80) is accepted, 11 (17) lies 63 behind and still passes,
	// while 3 lies 77 behind and is treated as a replay although it was never used. A count of
	// zero or one with seven digits is malformed, not replayed.
	struct step {
		const char *nc;
		int32_t expect;
	} steps[] = {
		{"00000002", DIGEST_OK},   {"00000001", DIGEST_OK},    {"00000002", DIGEST_REPLAY},
		{"00000050", DIGEST_OK},   {"00000011", DIGEST_OK},    {"00000011", DIGEST_REPLAY},
		{"00000003", DIGEST_REPLAY}, // fell out of the window
		{"00000000", DIGEST_BAD},  {"0000001", DIGEST_BAD},
	};
	for (const step &s : steps)
		EXPECT_EQ(verify(a.make(n, s.nc)), s.expect) << s.nc;

	// Without a count the verifier cannot tell a repeat from a new request, so the nonce is tied
	// to connection 7: a second answer there passes, and the same answer on connection 8 is a
	// replay. With require_qop set, the form without a count is refused even on a fresh nonce.
	std::string m = fresh_nonce();
	EXPECT_EQ(verify(a.make(m, ""), 7), DIGEST_OK);
	EXPECT_EQ(verify(a.make(m, ""), 7), DIGEST_OK);
	EXPECT_EQ(verify(a.make(m, ""), 8), DIGEST_REPLAY);
	EXPECT_EQ(verify(a.make(fresh_nonce(), ""), 8, 1), DIGEST_BAD); // count required

	// Two nonces made at once differ.
	EXPECT_NE(fresh_nonce(), fresh_nonce());
	// Right answer, wrong algorithm or a nonce of another process.
	EXPECT_EQ(verify(a.make(fresh_nonce(), "00000001") + ", algorithm=SHA-256"), DIGEST_BAD);
	// The response is computed correctly over this made-up nonce, so only the check of the nonce
	// itself can refuse it.
	EXPECT_EQ(verify(a.make(std::string(48, 'a'), "00000001")), DIGEST_BAD);
}

/* ---- both servers ---- */

/* Reads one reply head (up to the blank line) or what came before a close. */
std::string read_head(int fd)
{
	// Gives up after 15 seconds of silence and returns what has arrived, so a hung server shows up
	// as a failed comparison and not as a stuck test. Bytes that came along after the blank line
	// stay in the result.
	std::string out;
	while (out.find("\r\n\r\n") == std::string::npos) {
		pollfd p{fd, POLLIN, 0};
		if (poll(&p, 1, 15000) <= 0)
			break;
		char buf[2048];
		ssize_t n = recv(fd, buf, sizeof buf, 0);
		if (n <= 0)
			break;
		out.append(buf, static_cast<size_t>(n));
	}
	return out;
}

// The account table both servers share. It hands out the clear password because a digest check has
// to compute the same hash as the client, and it answers -1 for an unknown user without touching
// the outputs.
int32_t lookup(const char *user, int32_t *level, char *password, int32_t size)
{
	static const struct {
		const char *user;
		const char *password;
		int32_t level;
	} accounts[] = {{"admin", "Adm1n-pw", 1}, {"viewer", "View-pw1", 3}};
	for (const auto &a : accounts) {
		if (std::strcmp(user, a.user) == 0) {
			*level = a.level;
			std::snprintf(password, static_cast<size_t>(size), "%s", a.password);
			return 0;
		}
	}
	return -1;
}

// Stands for any protected page: a request that gets this far has passed the login, so its 200 is
// what judge() reads as accepted. The zero Content-Length ends the reply without a body.
int32_t ok_handler(connection_data *c, parser_data *, const char *, const char *, int32_t keep_alive, int32_t)
{
	char header[512];
	int32_t n = http_make_response_header(header, sizeof header, 200, keep_alive, HTTP_CONTENT_PLAIN, nullptr, 0,
					      "Content-Length: 0\r\n", nullptr);
	http_send(c, header, n);
	return 0;
}

/* One server as the table sees it. */
struct server_view {
	const char *name;
	int port;
	const char *realm;
	std::string (*request)(const std::string &uri, const std::string &authorization);
	std::string uri;
	std::string other_uri;
	std::string method;
};

// An empty authorization leaves the header out altogether, which is how nonce_of() gets a
// challenge.
std::string http_request(const std::string &uri, const std::string &authorization)
{
	return "GET " + uri + " HTTP/1.1\r\nHost: x\r\n" +
	       (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + "\r\n";
}

std::string rtsp_request(const std::string &uri, const std::string &authorization)
{
	return "OPTIONS " + uri + " RTSP/1.0\r\nCSeq: 1\r\n" +
	       (authorization.empty() ? "" : "Authorization: " + authorization + "\r\n") + "\r\n";
}

enum verdict { ACCEPTED, REFUSED, STALE };

class BothServers : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The clock offset belongs to neither server object, so both ends of the fixture set it to
		// 0 and no test inherits another's shifted clock.
		digest_test_set_clock_offset(0);
		http = new http_handler;
		http->port = free_port();
		ASSERT_EQ(http_server_create(http, 0, 4, nullptr, nullptr, lookup, nullptr, nullptr, lookup, nullptr,
					     nullptr),
			  1);
		http_cgi_register("system", ok_handler, ok_handler, 3, 2, 0, 0, 0);
		http_resume(http);
		rtsp = new rtsp_handler;
		rtsp->port = free_port();
		ASSERT_EQ(rtsp_server_create(rtsp, nullptr, nullptr, lookup, nullptr, nullptr, nullptr), 1);
		rtsp_resume(rtsp);
		views = {
			{"http", http->port, HTTP_AUTH_REALM, http_request, "/system", "/system?x=1", "GET"},
			{"rtsp", rtsp->port, RTSP_AUTH_REALM, rtsp_request, "rtsp://127.0.0.1/stream1",
			 "rtsp://127.0.0.1/stream0", "OPTIONS"},
		};
	}
	void TearDown() override
	{
		digest_test_set_clock_offset(0);
		rtsp_server_destroy(rtsp, 1);
		http_server_destroy(http, 1);
		// The registry goes last, once the HTTP server that hands requests to its handlers has
		// been destroyed.
		http_cgi_registry_free();
	}
	/* One request on a new connection: its reply head. */
	std::string exchange(const server_view &v, const std::string &authorization)
	{
		int fd = connect_to(v.port);
		send_text(fd, v.request(v.uri, authorization));
		std::string reply = read_head(fd);
		/* Leave only once the server has closed its end: it frees the
		 * connection's per-address slot then, and a loaded machine would
		 * otherwise let the table's quick connections pile up past the
		 * cap of one client. */
		shutdown(fd, SHUT_WR);
		// Reads and drops the rest until recv reports the server's close, waiting at most 30
		// seconds for each piece.
		for (;;) {
			pollfd p{fd, POLLIN, 0};
			char buf[2048];
			if (poll(&p, 1, 30000) <= 0 || recv(fd, buf, sizeof buf, 0) <= 0)
				break;
		}
		close(fd);
		return reply;
	}
	std::string nonce_of(const server_view &v)
	{
		// Sends a request without credentials and cuts the nonce out of the refusal. The search
		// text is 7 characters long, so the value starts at a + 7 and runs to the next quote. A
		// reply without a nonce gives an empty string, which the caller's length check catches.
		std::string r = exchange(v, "");
		size_t a = r.find("nonce=\"");
		return a == std::string::npos ? "" : r.substr(a + 7, r.find('"', a + 7) - a - 7);
	}
	verdict judge(const std::string &reply)
	{
		// Anything but a 200 has to be a 401; another status fails the test here but still yields
		// a verdict. The stale mark is accepted with or without quotes, so both spellings count
		// the same.
		if (reply.find(" 200 OK\r\n") != std::string::npos)
			return ACCEPTED;
		EXPECT_NE(reply.find(" 401 Unauthorized\r\n"), std::string::npos) << reply;
		bool stale = reply.find("stale=TRUE") != std::string::npos ||
			     reply.find("stale=\"TRUE\"") != std::string::npos;
		return stale ? STALE : REFUSED;
	}
	http_handler *http = nullptr;
	rtsp_handler *rtsp = nullptr;
	std::vector<server_view> views;
};

TEST_F(BothServers, SameVerdictsForOneTableOfHeaders)
{
	struct row {
		const char *name;
		verdict expect;
		/* The header for a server, given a fresh nonce of it. */
		std::string (*header)(const server_view &v, const std::string &nonce);
	};
	// Static, because the row lambdas must capture nothing to convert to plain function pointers,
	// and a static local can be used without a capture.
	static auto digest = [](const server_view &v, const std::string &nonce, const std::string &user,
				const std::string &pw, const std::string &realm, const std::string &uri,
				const std::string &nc) {
		std::string ha1 = md5hex(user + ":" + realm + ":" + pw);
		// The method comes from the server's view, GET or OPTIONS. The realm and uri passed in go
		// into both the header text and the hash, so a wrong one still gives an answer that agrees
		// with itself and must be caught by comparing it with the request.
		std::string ha2 = md5hex(v.method + ":" + uri);
		return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" +
		       uri + "\", qop=auth, nc=" + nc + ", cnonce=\"0a4f113b\", response=\"" +
		       md5hex(ha1 + ":" + nonce + ":" + nc + ":0a4f113b:auth:" + ha2) + "\"";
	};
	const row rows[] = {
		{"good", ACCEPTED,
		 [](const server_view &v, const std::string &n) {
			 return digest(v, n, "admin", "Adm1n-pw", v.realm, v.uri, "00000001");
		 }},
		{"wrong password", REFUSED,
		 [](const server_view &v, const std::string &n) {
			 return digest(v, n, "admin", "guess", v.realm, v.uri, "00000001");
		 }},
		{"unknown user", REFUSED,
		 [](const server_view &v, const std::string &n) {
			 return digest(v, n, "ghost", "Adm1n-pw", v.realm, v.uri, "00000001");
		 }},
		{"forged nonce", REFUSED,
		 [](const server_view &v, const std::string &n) {
			 std::string forged = n;
			 // Always changes the character, whatever it was: a '0' becomes '1' and anything else
			 // becomes '0'. The answer is then computed over the changed nonce, so the hash is
			 // right and the nonce alone is wrong.
			 forged[15] = forged[15] == '0' ? '1' : '0';
			 return digest(v, forged, "admin", "Adm1n-pw", v.realm, v.uri, "00000001");
		 }},
		{"altered uri", REFUSED,
		 [](const server_view &v, const std::string &n) {
			 return digest(v, n, "admin", "Adm1n-pw", v.realm, v.other_uri, "00000001");
		 }},
		{"other realm", REFUSED,
		 [](const server_view &v, const std::string &n) {
			 return digest(v, n, "admin", "Adm1n-pw", "Elsewhere", v.uri, "00000001");
		 }},
		{"basic", ACCEPTED,
		 [](const server_view &, const std::string &) { return "Basic " + b64("viewer:View-pw1"); }},
		{"basic then digest items", REFUSED,
		 [](const server_view &, const std::string &) {
			 // The Basic part would pass by itself, as the row "basic" shows. The added item makes
			 // the whole value invalid, so the request counts neither as viewer nor as admin.
			 return "Basic " + b64("viewer:View-pw1") + ", username=\"admin\"";
		 }},
		{"basic wrong password", REFUSED,
		 [](const server_view &, const std::string &) { return "Basic " + b64("admin:guess"); }},
	};
	for (const server_view &v : views) {
		for (const row &r : rows) {
			// Each row gets its own nonce, because count 1 can be used only once on each. The
			// nonce comes from one connection and is answered on another, which an answer with a
			// count may do.
			std::string nonce = nonce_of(v);
			ASSERT_EQ(nonce.size(), static_cast<size_t>(DIGEST_NONCE_LENGTH)) << v.name;
			EXPECT_EQ(judge(exchange(v, r.header(v, nonce))), r.expect) << v.name << ": " << r.name;
		}
		// The same answer again, and an older count of the same nonce.
		std::string nonce = nonce_of(v);
		// Starts at count 2 so that count 1 is still unused. The repeat of 2 is then refused
		// without the stale mark, while the late 1 lies within the window and is accepted.
		std::string second = digest(v, nonce, "admin", "Adm1n-pw", v.realm, v.uri, "00000002");
		EXPECT_EQ(judge(exchange(v, second)), ACCEPTED) << v.name;
		EXPECT_EQ(judge(exchange(v, second)), REFUSED) << v.name << ": replayed count";
		EXPECT_EQ(judge(exchange(v, digest(v, nonce, "admin", "Adm1n-pw", v.realm, v.uri, "00000001"))),
			  ACCEPTED)
			<< v.name << ": an earlier count used late";
		// A right answer on a nonce past its lifetime is stale.
		std::string old = nonce_of(v);
		// The nonce is fetched before the clock moves, so it is one second past its lifetime when
		// the answer arrives. The answer is right in every other way, which is why it is stale and
		// not plainly refused.
		digest_test_set_clock_offset(HTTP_NONCE_LIFETIME + 1);
		EXPECT_EQ(judge(exchange(v, digest(v, old, "admin", "Adm1n-pw", v.realm, v.uri, "00000001"))), STALE)
			<< v.name;
		// The next server's turn has to start on the normal clock again.
		digest_test_set_clock_offset(0);
	}
}


/* ---- the login sequence ---- */

struct login_log {
	std::vector<std::string> lock_out; // user|succeeded|target|key given
	std::vector<std::string> refused;  // user|stale
	bool locking = false;
};
login_log g_login;

int32_t verdict_lookup(const char *user, int32_t *group, char *password, int32_t size)
{
	if (std::strcmp(user, "admin") != 0)
		return -1;
	*group = 1;
	std::snprintf(password, static_cast<size_t>(size), "%s", "Adm1n-pw");
	return 0;
}

int32_t verdict_lock_out(const char *user, const char *, int32_t succeeded, char *message, int32_t size,
			 const char *target, const char *key)
{
	// Notes only whether a key was given, not its text. A right password for a free account gives
	// "admin|1|/t|key".
	g_login.lock_out.push_back(std::string(user) + "|" + std::to_string(succeeded) + "|" + target + "|" +
				   (key[0] ? "key" : ""));
	// The message is written whether or not the account is locked, so the test can see it carried
	// into the verdict after a success too. The return value decides: 0 means locked, -1 lets the
	// login go on.
	std::snprintf(message, static_cast<size_t>(size), "%s", "Login_Fail:0/2/10");
	return g_login.locking ? 0 : -1;
}

void verdict_refused(void *context, const login_verdict &v)
{
	// The context set in the rules must come back unchanged.
	EXPECT_EQ(context, &g_login);
	g_login.refused.push_back(v.user + "|" + (v.stale() ? "stale" : "bad"));
}

// Every way in meets the lock-out before the refusal report, a locked
// account is not reported as a wrong password, and only a success marks the
// connection.
TEST(LoginVerdict, SequenceForEachWayIn)
{
	digest_test_reset();
	struct row {
		const char *name;
		const char *authorization; // nullptr: none offered
		bool locking;
		int32_t result;
		const char *lock_out; // "" when the policy must not be asked
		const char *refused;  // "" when nothing is reported
		const char *account;  // the connection's account afterwards
	};
	// The rows keep pointers into these strings, so they have to live as long as the table.
	const std::string good = "Basic " + b64("admin:Adm1n-pw"), wrong = "Basic " + b64("admin:guess"),
			  stranger = "Basic " + b64("eve:Adm1n-pw");
	// The policy is asked only when the header names a user. It hears whether the password was
	// right before it decides, so a locked account with the right password is logged with 1 and
	// still ends as LOGIN_LOCKED.
	const row rows[] = {
		{"nothing offered", nullptr, false, LOGIN_NONE, "", "", "before"},
		{"empty value", "", false, LOGIN_REFUSED, "", "|bad", ""},
		{"junk scheme", "Bearer x", false, LOGIN_REFUSED, "", "|bad", ""},
		{"right password", good.c_str(), false, LOGIN_OK, "admin|1|/t|key", "", "admin"},
		{"wrong password", wrong.c_str(), false, LOGIN_REFUSED, "admin|0|/t|key", "admin|bad", ""},
		{"unknown user", stranger.c_str(), false, LOGIN_REFUSED, "eve|0|/t|key", "eve|bad", ""},
		{"locked, right password", good.c_str(), true, LOGIN_LOCKED, "admin|1|/t|key", "", ""},
		{"locked, wrong password", wrong.c_str(), true, LOGIN_LOCKED, "admin|0|/t|key", "", ""},
	};
	login_rules rules{.lookup = verdict_lookup, .lock_out = verdict_lock_out, .refused = verdict_refused,
			  .context = &g_login};
	for (const row &r : rows) {
		g_login = {};
		g_login.locking = r.locking;
		connection_data connection;
		// A name already in place tells an untouched account from an emptied one: offering nothing
		// leaves "before", while a refused or locked login clears it.
		std::snprintf(connection.account, sizeof connection.account, "%s", "before");
		login_request request{.authorization = r.authorization,
				      .digest = {.method = "GET", .uri = "/t", .realm = "r", .require_qop = 1,
						 .lifetime = 300, .connection = 1},
				      .client_ip = "192.0.2.7",
				      .target = "/t"};
		login_verdict v = login_decide(&connection, request, rules);
		EXPECT_EQ(v.result, r.result) << r.name;
		EXPECT_EQ(g_login.lock_out.empty() ? "" : g_login.lock_out[0], r.lock_out) << r.name;
		EXPECT_LE(g_login.lock_out.size(), 1u) << r.name;
		EXPECT_EQ(g_login.refused.empty() ? "" : g_login.refused[0], r.refused) << r.name;
		EXPECT_STREQ(connection.account, r.account) << r.name;
		EXPECT_EQ(connection.authenticated.load(), r.result == LOGIN_OK) << r.name;
		EXPECT_EQ(v.message, g_login.lock_out.empty() ? "" : "Login_Fail:0/2/10") << r.name;
		// The group comes from the lookup and is passed on only after a success; a locked account
		// with the right password gets 0.
		EXPECT_EQ(v.group, r.result == LOGIN_OK ? 1 : 0) << r.name;
	}

	// A credential a server checked itself (a UsernameToken) meets the same
	// policy: a stale one is reported as stale, a locked one not at all.
	struct settle_row {
		const char *name;
		// A check of 0 or more is a success, reported to the policy as 1; the bad and stale codes
		// are reported as 0.
		int32_t check;
		bool locking;
		int32_t result;
		const char *refused;
	};
	const settle_row settles[] = {
		{"token right", 2, false, LOGIN_OK, ""},
		{"token wrong", LOGIN_CHECK_BAD, false, LOGIN_REFUSED, "admin|bad"},
		{"token stale", LOGIN_CHECK_STALE, false, LOGIN_REFUSED, "admin|stale"},
		{"token locked", 2, true, LOGIN_LOCKED, ""},
	};
	for (const settle_row &r : settles) {
		g_login = {};
		g_login.locking = r.locking;
		// No connection is passed here, so only the verdict and the two callbacks can be checked.
		login_verdict v = login_settle({.user = "admin", .check = r.check, .key = "k", .target = "/s"}, rules);
		EXPECT_EQ(v.result, r.result) << r.name;
		ASSERT_EQ(g_login.lock_out.size(), 1u) << r.name;
		EXPECT_EQ(g_login.lock_out[0], std::string("admin|") + (r.check >= 0 ? "1" : "0") + "|/s|key") << r.name;
		EXPECT_EQ(g_login.refused.empty() ? "" : g_login.refused[0], r.refused) << r.name;
	}
}

} // namespace
