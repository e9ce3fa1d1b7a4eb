// The ONVIF front end's tables and texts without a board: which row an
// action element takes, the fault bodies and envelopes (parsed back), the
// UsernameToken's digest and time, the time-zone lookups and the helpers
// that read settings (through a store of the test's own).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common_functions/base64.h"
#include "common_functions/sha1.h"
#include "component/media/protocol_http.h"
#include "onvif/onvif_device.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_call.h"
#include "onvif/soap_actions.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"
#include "tests/onvif/soap_fixture.h"

namespace {

// The store behind the three callbacks below. They are plain functions with no context argument,
// so what they work on has to live at file level. Tests change it directly to put a device setting
// in place before calling the code that reads it.
std::map<std::string, std::string> g_settings;

// A missing key returns -1 and leaves the buffer as it was. A value longer than the buffer is cut,
// still ends in a terminator and still returns 0, so a caller is not told of the cut.
int32_t test_get(const char *key, char *buffer, int32_t size)
{
	auto it = g_settings.find(key);
	if (it == g_settings.end())
		return -1;
	snprintf(buffer, static_cast<size_t>(size), "%s", it->second.c_str());
	return 0;
}
int32_t test_set(const char *key, const char *value)
{
	g_settings[key] = value;
	return 0;
}
int32_t test_commit() { return 0; }
// The initialisers are positional: get, set, commit. The table has static storage, so the pointer
// handed over in SetUp stays valid for as long as it is installed.
const onvif_store_ops k_store = {test_get, test_set, test_commit};

class OnvifFront : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Assigning the whole map drops what an earlier test added or erased, so each test starts
		// from these five keys. The mixed case of the hardware address matters: the serial number
		// and the UUID are expected to keep it.
		g_settings = {{"ip.mode", "static"}, {"ip.address", "192.0.2.10"}, {"http.port", "80"},
			      {"ethaddr", "02:1A:2b:3c:4d:5e"}, {"time.ntp_timezone", "Asia/Calcutta"}};
		onvif_test_set_store(&k_store);
	}
	// Takes the store out again, so that k_store is not left installed for tests outside this
	// fixture.
	void TearDown() override { onvif_test_set_store(nullptr); }
};

// Counts overlapping matches, because the search resumes one character after the last hit: "aa" is
// found twice in "aaa". An empty part would match at each position and give the text's length plus
// one.
int count(const std::string &text, const std::string &part)
{
	int n = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		n++;
	return n;
}

// Gives only the parser's verdict; the document is gone when this returns. A test that needs the
// tree keeps a soap_document of its own.
bool parses(const std::string &text)
{
	soap_document doc;
	return doc.parse(text.data(), text.size());
}

/* A UsernameToken Header for the digest of nonce, created and password. */
/* A token with a nonce of its own, unless nonce_id names one (0..255). */
std::string token(const std::string &user, const std::string &password, const std::string &created,
		  const char *type = "#PasswordDigest", int nonce_id = -1)
{
	// Automatic ids start at 256 and count on through the whole run, so they do not meet the ids 0
	// to 255 that a test names itself. Without this a token could be taken for a repeat of one
	// from another test.
	static uint32_t next = 0;
	uint32_t id = nonce_id >= 0 ? static_cast<uint32_t>(nonce_id) : 256 + next++;
	// A leading 1 and then the low 24 bits of the id: id 7 gives 01 00 00 07 and id 256 gives 01
	// 00 01 00.
	const uint8_t nonce[4] = {1, static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
				  static_cast<uint8_t>(id)};
	sha1_context sha;
	sha1_init(&sha);
	// The order is fixed by the UsernameToken digest: the nonce's raw bytes, not their base64
	// text, then the created text exactly as sent, then the password. Any other order gives a
	// digest that the check refuses.
	sha1_update(&sha, nonce, sizeof nonce);
	sha1_update(&sha, created.data(), static_cast<uint32_t>(created.size()));
	sha1_update(&sha, password.data(), static_cast<uint32_t>(password.size()));
	sha1_final(&sha);
	uint8_t digest[20];
	sha1_to_bytes(&sha, digest);
	// Base64 turns the 20 digest bytes into 28 characters and the 4 nonce bytes into 8, so both
	// fit with their terminators.
	char digest_text[64], nonce_text[16];
	base64_encode(digest, sizeof digest, digest_text, sizeof digest_text);
	base64_encode(nonce, sizeof nonce, nonce_text, sizeof nonce_text);
	// A null type leaves the attribute out altogether, which is not the same as sending it empty.
	std::string type_attr = type ? std::string(" Type=\"") + type + "\"" : "";
	// User and created go in unescaped, so callers must pass text without markup characters. The
	// root element stands for the SOAP header itself, which is why tests hand doc.root() to the
	// check.
	return "<h><Security><UsernameToken><Username>" + user + "</Username><Password" + type_attr + ">" +
	       digest_text + "</Password><Nonce>" + nonce_text + "</Nonce><Created>" + created +
	       "</Created></UsernameToken></Security></h>";
}

// The account source for the token tests: "oper" is the one user, and group 2 is what the checks
// expect back as ONVIF_LEVEL_OPERATOR. The password comes back in clear, since a digest can only
// be checked by computing it again. For another name it returns -1 and writes neither output.
int32_t lookup(const char *user, int32_t *group, char *password, int32_t size)
{
	if (std::string(user) != "oper")
		return -1;
	*group = 2;
	snprintf(password, static_cast<size_t>(size), "%s", "0per-pw");
	return 0;
}

} // namespace

TEST_F(OnvifFront, ActionRowsByNamespaceAndName)
{
	const char *tds = "http://www.onvif.org/ver10/device/wsdl";
	const char *trt = "http://www.onvif.org/ver10/media/wsdl";
	const char *timg = "http://www.onvif.org/ver20/imaging/wsdl";
	const char *tptz = "http://www.onvif.org/ver20/ptz/wsdl";
	// GetStatus is in both the imaging and the PTZ namespace, so the name alone cannot choose the
	// row. The rows that must not be found cover an unknown name, an empty name, an empty
	// namespace, a real action under the wrong service and a name still carrying its prefix.
	const struct {
		const char *ns;
		const char *name;
		bool found;
	} cases[] = {
		{trt, "GetProfiles", true},   {trt, "GetProfile", true},	{tptz, "GetStatus", true},
		{timg, "GetStatus", true},    {timg, "GetOptions", true},	{tds, "GetSystemDateAndTime", true},
		{tds, "SystemRebootX", false}, {tds, "", false},		{"", "GetSystemDateAndTime", false},
		{trt, "GetSystemDateAndTime", false}, {tds, "tds:GetSystemDateAndTime", false},
		{tptz, "GeoMove", false},
	};
	for (const auto &c : cases) {
		const soap_action_entry *row = soap_find_action(c.ns, c.name);
		if (!c.found) {
			EXPECT_EQ(row, nullptr) << c.ns << " " << c.name;
			continue;
		}
		// ASSERT rather than EXPECT, because the next lines read through the pointer.
		ASSERT_NE(row, nullptr) << c.ns << " " << c.name;
		EXPECT_STREQ(row->action, c.name);
		EXPECT_STREQ(row->ns, c.ns);
	}
	/* Each pair has one row. */
	for (const soap_action_entry *row = soap_action_table; row->action; row++)
		EXPECT_EQ(soap_find_action(row->ns, row->action), row) << row->ns << " " << row->action;
	/* The device's own actions, its network, time and accounts need an
	 * administrator as on the web; scope changes and multicast (a stored
	 * setting) an operator; reading the clock is anyone's. */
	const std::pair<const char *, int32_t> levels[] = {
		{"SystemReboot", ONVIF_LEVEL_ADMIN},
		{"SetSystemFactoryDefault", ONVIF_LEVEL_ADMIN},
		{"SetNetworkInterfaces", ONVIF_LEVEL_ADMIN},
		{"SetNetworkDefaultGateway", ONVIF_LEVEL_ADMIN},
		{"SetNetworkProtocols", ONVIF_LEVEL_ADMIN},
		{"SetHostname", ONVIF_LEVEL_ADMIN},
		{"SetDNS", ONVIF_LEVEL_ADMIN},
		{"SetDynamicDNS", ONVIF_LEVEL_ADMIN},
		{"SetNTP", ONVIF_LEVEL_ADMIN},
		{"SetSystemDateAndTime", ONVIF_LEVEL_ADMIN},
		{"GetUsers", ONVIF_LEVEL_ADMIN},
		{"CreateUsers", ONVIF_LEVEL_ADMIN},
		{"StartMulticastStreaming", ONVIF_LEVEL_OPERATOR},
		{"StopMulticastStreaming", ONVIF_LEVEL_OPERATOR},
		{"AddScopes", ONVIF_LEVEL_OPERATOR},
		{"GetSystemDateAndTime", ONVIF_LEVEL_ANONYMOUS},
	};
	for (const auto &[name, level] : levels) {
		/* Multicast is a media action; the rest are the device's. */
		const char *ns = strstr(name, "Multicast") ? trt : tds;
		// Stops the test before the level is read if a name has no row in the namespace chosen
		// above.
		ASSERT_NE(soap_find_action(ns, name), nullptr) << name;
		EXPECT_EQ(soap_find_action(ns, name)->min_level, level) << name;
	}
}

// Checks chosen codes by hand first and then walks the table. The walk starts at index 1, so row 0
// takes no part in it.
TEST_F(OnvifFront, FaultHttpStatusFollowsTheFaultCode)
{
	const std::pair<int32_t, int32_t> cases[] = {
		{ONVIF_FAULT_ActionNotSupported, 500}, {ONVIF_FAULT_NoContent, 500}, {ONVIF_FAULT_MaxOSDs, 500},
		{ONVIF_FAULT_MustUnderstand, 500},     {ONVIF_FAULT_NoProfile, 400}, {ONVIF_FAULT_InvalidTimeZone, 400},
		{ONVIF_FAULT_NotAuthorized, 400},      {ONVIF_FAULT_AudioNotSupported, 400},
	};
	for (const auto &[code, status] : cases)
		EXPECT_EQ(soap_fault_http_status(code), status) << code;
	/* Every row: Sender is 400, the rest 500, and the header says which. */
	for (int32_t i = 1; i < soap_fault_count; i++)
		EXPECT_EQ(soap_fault_http_status(soap_fault_table[i].code),
			  std::string(soap_fault_table[i].value) == "Sender" ? 400 : 500);
	// rfind with position 0 can only match at the very start, so a result of 0 means the header
	// begins with this status line.
	EXPECT_EQ(soap_http_reply_header(10, 500).rfind("HTTP/1.0 500 Internal Server Error\r\n", 0), 0u);
	EXPECT_EQ(soap_http_reply_header(10, 400).rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u);
}

TEST_F(OnvifFront, FaultBodiesAndEnvelopes)
{
	char body[4096];
	// This fault has no subcode, so the Code element closes straight after its Value.
	soap_write_fault_body(61, body, sizeof body);
	EXPECT_EQ(std::string(body).find("Subcode"), std::string::npos);
	EXPECT_NE(std::string(body).find("<SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value></SOAP-ENV:Code>"),
		  std::string::npos);
	// Here the subcode has the same local name as the code; only the prefix, SOAP-ENV or ter,
	// tells the two apart.
	soap_write_fault_body(55, body, sizeof body);
	EXPECT_NE(std::string(body).find("SOAP-ENV:MustUnderstand</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>"
					 "ter:MustUnderstand"),
		  std::string::npos);
	soap_write_fault_body(38, body, sizeof body);
	EXPECT_NE(std::string(body).find(">No Conetnt<"), std::string::npos);
	/* Every fault, wrapped in its envelope, is well-formed. */
	for (int32_t i = 1; i < soap_fault_count; i++) {
		char head[4096];
		soap_write_envelope_head(head, sizeof head, SOAP_KIND_FAULT);
		soap_write_fault_body(soap_fault_table[i].code, body, sizeof body);
		// The head leaves the Envelope element open, so the Body and the closing tag are added by
		// hand. A body with an unclosed or mismatched element then fails the parse.
		std::string whole = std::string(head) + "<SOAP-ENV:Body>" + body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
		EXPECT_TRUE(parses(whole)) << soap_fault_table[i].code;
	}
	char head[4096];
	// Kinds 3 and 4 both carry an Action header; only kind 4 marks it mustUnderstand.
	soap_write_envelope_head(head, sizeof head, 3);
	EXPECT_NE(std::string(head).find("<wsa5:Action>"), std::string::npos);
	soap_write_envelope_head(head, sizeof head, 4);
	EXPECT_NE(std::string(head).find("<wsa5:Action SOAP-ENV:mustUnderstand=\"true\">"), std::string::npos);
}

TEST_F(OnvifFront, EscapedTexts)
{
	// The five markup characters become entities. The control character 0x01 is dropped, as XML
	// 1.0 has no way to carry it, even as a reference.
	EXPECT_EQ(soap_xml_escape("a<b>&\"c'\x01"), "a&lt;b&gt;&amp;&quot;c&apos;");
	// A model name with markup in it shows that the handler escapes a setting on its way into the
	// reply.
	g_settings["model.name"] = "M<&>";
	g_settings["WEB_LOGO"] = "47";
	soap_document doc;
	const std::string request = "<E><B><tds:GetDeviceInformation/></B></E>";
	ASSERT_TRUE(doc.parse(request.data(), request.size()));
	auto [result, r] = soap_fixture::run_handler(Onvif_GetDeviceInformation, doc);
	ASSERT_EQ(result, SOAP_OK);
	EXPECT_NE(r.find("<tds:Manufacturer>KOLVE</tds:Manufacturer><tds:Model>M&lt;&amp;&gt;</tds:Model>"),
		  std::string::npos)
		<< r;
	// The serial number is the ethaddr setting with its colons taken out and its letter case kept.
	EXPECT_NE(r.find("<tds:SerialNumber>021A2b3c4d5e</tds:SerialNumber>"), std::string::npos) << r;
	// With the address gone the handler still answers, with a fixed serial number instead of an
	// empty element.
	g_settings.erase("ethaddr");
	EXPECT_NE(soap_fixture::run_handler(Onvif_GetDeviceInformation, doc).text.find("<tds:SerialNumber>0a5e71123456</tds:SerialNumber>"), std::string::npos);
}

TEST_F(OnvifFront, ReplyWriterEscapesValuesAndNeverCuts)
{
	soap_reply_writer w;
	// element() and text() escape what they are given while raw() passes it through, so raw() must
	// only get markup that is already well formed.
	w.open("tds:R").element("tt:Name", "a<b>&\"c'\x01").raw("<tt:X/>").text("&").close("tds:R");
	EXPECT_EQ(w.str(), "<tds:R><tt:Name>a&lt;b&gt;&amp;&quot;c&apos;</tt:Name><tt:X/>&amp;</tds:R>");
	EXPECT_EQ(soap_element("tt:T", "<"), "<tt:T>&lt;</tt:T>");
	EXPECT_EQ(soap_wrap("tt:T", "<tt:I/>"), "<tt:T><tt:I/></tt:T>");

	/* Past the old 32 KiB buffer, by each way in, and still one element. */
	const std::string big(40000, 'v');
	soap_reply_writer long_one;
	long_one.open("tt:L").format("%s", big.c_str()).element("tt:E", big).text(std::string(20000, '<')).close("tt:L");
	// The sum is the opening tag 6, the formatted text 40000, the inner element 6 + 40000 + 7,
	// then 20000 characters that each grow to the four of "&lt;", and the closing tag 7: 160026 in
	// all. One lost character anywhere breaks it.
	EXPECT_EQ(long_one.size(), 6u + 40000 + 6 + 40000 + 7 + 20000 * 4 + 7);
	EXPECT_EQ(long_one.str().substr(long_one.size() - 7), "</tt:L>");
	soap_document doc;
	EXPECT_TRUE(doc.parse(long_one.str().data(), long_one.size()));
	// The child is found by its local name, without the tt prefix it was written with.
	EXPECT_EQ(doc.root().child("E").text(), big);
}

// One token per way of being right, stale, wrong or absent. The clock is passed in, so the results
// do not depend on when the test runs.
TEST_F(OnvifFront, UsernameTokens)
{
	http_handler handler;
	handler.password_lookup = lookup;
	const time_t now = 1709208000; /* 2024-02-29T12:00:00Z */
	auto check = [&](const std::string &header) {
		soap_document doc;
		EXPECT_TRUE(doc.parse(header.data(), header.size()));
		// These checks run without a connection, so there is no client address to go with a token.
		return soap_wss_auth_check(nullptr, doc.root(), &handler, now);
	};
	EXPECT_EQ(check(token("oper", "0per-pw", "2024-02-29T12:00:00Z")), ONVIF_LEVEL_OPERATOR);
	// Five minutes old is still inside the window, and a fraction of a second in the time is
	// accepted.
	EXPECT_EQ(check(token("oper", "0per-pw", "2024-02-29T11:55:00.123Z")), ONVIF_LEVEL_OPERATOR);
	// 20:00 at +08:00 is 12:00 UTC, so the offset has to be applied before the age is worked out;
	// read as UTC the token would lie eight hours ahead.
	EXPECT_EQ(check(token("oper", "0per-pw", "2024-02-29T20:00:00+08:00")), ONVIF_LEVEL_OPERATOR);
	EXPECT_EQ(check(token("oper", "0per-pw", "2024-02-29T11:00:00Z")), SOAP_AUTH_STALE);
	// A created text that is no time counts as stale, not wrong, although its digest matches.
	EXPECT_EQ(check(token("oper", "0per-pw", "yesterday")), SOAP_AUTH_STALE);
	EXPECT_EQ(check(token("oper", "wrong", "2024-02-29T12:00:00Z")), SOAP_AUTH_WRONG);
	// The lookup fails for this user. The digest is that of an empty password, so a failed lookup
	// must not be treated as a password of "".
	EXPECT_EQ(check(token("nobody", "", "2024-02-29T12:00:00Z")), SOAP_AUTH_WRONG);
	// The digest is right, but without a Type the password is not taken as one.
	EXPECT_EQ(check(token("oper", "0per-pw", "2024-02-29T12:00:00Z", nullptr)), SOAP_AUTH_WRONG);
	EXPECT_EQ(check(token(std::string(32, 'u'), "0per-pw", "2024-02-29T12:00:00Z")), SOAP_AUTH_WRONG);
	// Other header elements without a Security element count as no token at all, while the
	// incomplete token below counts as a wrong one.
	EXPECT_EQ(check("<h><To>x</To><Action>y</Action></h>"), SOAP_AUTH_NONE);
	EXPECT_EQ(check("<h><Security><UsernameToken><Username>oper</Username></UsernameToken></Security></h>"),
		  SOAP_AUTH_WRONG);
}

/* A right token is good from one client address within its window (a
 * client may repeat its own), and only a small skew ahead of the clock. */
TEST_F(OnvifFront, UsernameTokensAreNotReplayedAndNotFromTheFuture)
{
	http_handler handler;
	handler.password_lookup = lookup;
	// One day after the clock of UsernameTokens.
	const time_t now = 1709294400; /* 2024-03-01T12:00:00Z */
	auto check = [&](const std::string &header, time_t at, const char *from) {
		soap_document doc;
		EXPECT_TRUE(doc.parse(header.data(), header.size()));
		// The connection is built anew for each call, so a nonce that is remembered has to be kept
		// somewhere other than in it.
		connection_data c{};
		snprintf(c.remote_ip, sizeof c.remote_ip, "%s", from);
		return soap_wss_auth_check(&c, doc.root(), &handler, at);
	};
	const char *client = "192.0.2.7", *other = "192.0.2.66";
	// The rows run in order and build on each other: the first spends nonce 7 for one client, and
	// the next three depend on that. At the skew's edge, 30 seconds ahead passes and 31 does not.
	// The last row's token is fresh at its own clock, 600 seconds on, when nonce 7 may be used
	// again from another address.
	struct row {
		const char *name;
		const char *created;
		int nonce;
		time_t at;
		const char *from;
		int32_t result;
	} rows[] = {
		{"a new token", "2024-03-01T12:00:00Z", 7, now, client, ONVIF_LEVEL_OPERATOR},
		{"the same token from its client", "2024-03-01T12:00:00Z", 7, now + 1, client, ONVIF_LEVEL_OPERATOR},
		{"the same token from another address", "2024-03-01T12:00:00Z", 7, now + 1, other, SOAP_AUTH_STALE},
		{"its nonce with another time, elsewhere", "2024-03-01T12:00:01Z", 7, now + 2, other, SOAP_AUTH_STALE},
		{"another nonce there", "2024-03-01T12:00:00Z", 8, now + 3, other, ONVIF_LEVEL_OPERATOR},
		{"a wrong password does not spend a nonce", "2024-03-01T12:00:00Z", 9, now, other, ONVIF_LEVEL_OPERATOR},
		{"dated the skew ahead", "2024-03-01T12:00:30Z", 10, now, client, ONVIF_LEVEL_OPERATOR},
		{"dated past the skew", "2024-03-01T12:00:31Z", 11, now, client, SOAP_AUTH_STALE},
		{"dated four minutes ahead", "2024-03-01T12:04:00Z", 12, now, client, SOAP_AUTH_STALE},
		{"a forgotten nonce, new token", "2024-03-01T12:10:00Z", 7, now + 600, other, ONVIF_LEVEL_OPERATOR},
	};
	// Must come before the loop. Nonce 9 is tried here from one address with a wrong password and
	// later from the other with the right one; had the failure been remembered, that later row
	// would come back stale.
	EXPECT_EQ(check(token("oper", "wrong", "2024-03-01T12:00:00Z", "#PasswordDigest", 9), now, client),
		  SOAP_AUTH_WRONG);
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(check(token("oper", "0per-pw", r.created, "#PasswordDigest", r.nonce), r.at, r.from), r.result);
	}
}

/* A token meets the web server's lock-out like a header does: the policy
 * counts its successes and failures under the token's user, and a locked
 * account is refused even with the right token. */
TEST_F(OnvifFront, UsernameTokensMeetTheLockOut)
{
	// Static because the hook is a plain function pointer and a local class cannot reach the
	// test's automatic variables.
	static std::vector<std::string> asked;
	static bool locking = false;
	struct policy {
		// Notes the user and the outcome it is told of, as "oper|1". The return value decides: 0
		// has the login refused, -1 lets the digest's own result stand.
		static int32_t hook(const char *user, const char *, int32_t succeeded, char *, int32_t, const char *,
				    const char *)
		{
			asked.push_back(std::string(user) + "|" + std::to_string(succeeded));
			return locking ? 0 : -1;
		}
	};
	http_handler handler;
	handler.password_lookup = lookup;
	handler.login_control_hook = policy::hook;
	const time_t now = 1709380800; /* 2024-03-02T12:00:00Z */
	// Each check takes the next nonce, so a refusal here cannot come from the replay rule.
	int nonce = 20;
	auto check = [&](const char *password) {
		std::string header = token("oper", password, "2024-03-02T12:00:00Z", "#PasswordDigest", nonce++);
		soap_document doc;
		EXPECT_TRUE(doc.parse(header.data(), header.size()));
		connection_data c{};
		snprintf(c.remote_ip, sizeof c.remote_ip, "%s", "192.0.2.9");
		return soap_wss_auth_check(&c, doc.root(), &handler, now);
	};
	struct row {
		const char *name;
		// At 0 the hook is not called, which the first row shows by passing although locking is
		// on.
		int32_t login_control;
		bool locking;
		const char *password;
		int32_t result;
		const char *asked; /* "" when the policy is not asked */
	} rows[] = {
		{"policy off", 0, true, "0per-pw", ONVIF_LEVEL_OPERATOR, ""},
		{"right token", 1, false, "0per-pw", ONVIF_LEVEL_OPERATOR, "oper|1"},
		{"wrong token", 1, false, "wrong", SOAP_AUTH_WRONG, "oper|0"},
		{"right token, locked", 1, true, "0per-pw", SOAP_AUTH_WRONG, "oper|1"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// The list is static and would otherwise still hold the previous row's entry, and only its
		// first entry is compared below.
		asked.clear();
		locking = r.locking;
		handler.login_control = r.login_control;
		// In the locked row the hook is told of a success and the result is still SOAP_AUTH_WRONG,
		// so the policy has the last word over a matching digest.
		EXPECT_EQ(check(r.password), r.result);
		EXPECT_EQ(asked.empty() ? "" : asked[0], r.asked);
	}
}

TEST_F(OnvifFront, AnonymousDispatch)
{
	/* No account exists here: a token is refused, its age alone counts as
	 * no token on the clock. */
	auto run = [](const std::string &header, const char *action) {
		// The header text goes in ahead of the Body and may be empty. The namespaces are declared
		// here because an action is looked up by its namespace and name, not by its prefix.
		std::string body = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
				   "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
				   "xmlns:tet=\"http://www.onvif.org/ver10/events/wsdl\" "
				   "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
				   "xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\">" + header +
				   "<s:Body><" + action + "/></s:Body></s:Envelope>";
		std::string reply;
		// The length counts the terminator, as in the literal calls at the end: "<a><b>" is 6
		// characters and is passed as 7.
		return soap_process(nullptr, nullptr, body.c_str(), body.size() + 1, &reply, SOAP_AUTH_NONE);
	};
	EXPECT_EQ(run("", "tds:GetSystemDateAndTime"), SOAP_OK);
	// A known action above the caller's level asks for a login, whereas an unknown one is a fault
	// whoever sends it.
	EXPECT_EQ(run("", "tds:GetDeviceInformation"), SOAP_CHALLENGE_LEVEL);
	EXPECT_EQ(run("", "tds:GetHostname"), SOAP_OK);
	/* The snapshot's address is the media service's: it needs a login. */
	EXPECT_EQ(run("", "trt:GetSnapshotUri"), SOAP_CHALLENGE_LEVEL);
	// The same name under the second media namespace is a row of its own and needs the same level.
	EXPECT_EQ(run("", "tr2:GetSnapshotUri"), SOAP_CHALLENGE_LEVEL);
	/* No service has an action of that name. */
	EXPECT_EQ(run("", "tet:Subscription"), ONVIF_FAULT_ActionNotSupported);
	EXPECT_EQ(run("", "tds:NoSuchAction"), ONVIF_FAULT_ActionNotSupported);
	// A token that was sent but is incomplete is refused even on an action that needs no login at
	// all.
	EXPECT_EQ(run("<s:Header><Security><UsernameToken><Username>x</Username></UsernameToken></Security></s:Header>",
		      "tds:GetSystemDateAndTime"),
		  ONVIF_FAULT_NotAuthorized);
	std::string reply;
	// Broken XML and an envelope without a Body end in the same fault as an unknown action.
	EXPECT_EQ(soap_process(nullptr, nullptr, "<a><b>", 7, &reply, SOAP_AUTH_NONE), ONVIF_FAULT_ActionNotSupported);
	EXPECT_EQ(soap_process(nullptr, nullptr, "<E/>", 5, &reply, SOAP_AUTH_NONE), ONVIF_FAULT_ActionNotSupported);
}

TEST_F(OnvifFront, AnsweredTimeZonesAreOnesTheCameraTakesBack)
{
	// The input is seconds east of UTC, while POSIX text counts west, so the sign turns round:
	// 19800 is 5 h 30 min east and gives UTC-5:30, and -12600 gives UTC3:30. Minutes appear only
	// when they are not zero.
	const std::pair<int32_t, const char *> cases[] = {
		{0, "UTC0"},		 {8 * 3600, "UTC-8"},	     {19800, "UTC-5:30"},
		{-3 * 3600, "UTC3"},	 {-12600, "UTC3:30"},	     {34200, "UTC-9:30"},
		{20700, "UTC-5:45"},	 {-8 * 3600, "UTC8"},
	};
	for (const auto &[east, text] : cases) {
		EXPECT_EQ(onvif_posix_tz_of_offset(east), text) << east;
		/* The lookup a SetSystemDateAndTime makes finds a zone for it. */
		std::string offset = onvif_tz_extract_offset(text);
		EXPECT_NE(onvif_tz_olson_by_offset(offset.c_str()), nullptr) << text;
	}
	/* No text was set: the zone answered is the one the local time is in. */
	onvif_set_timezone_label("");
	// The label is shared state that other tests may have set, so it is emptied here to make the
	// handler work out the zone from the local time.
	const std::string get = "<E><Body><tds:GetSystemDateAndTime/></Body></E>";
	soap_document doc;
	ASSERT_TRUE(doc.parse(get.data(), get.size()));
	auto [result, reply] = soap_fixture::run_handler(Onvif_GetSystemDateAndTime, doc);
	ASSERT_EQ(result, SOAP_OK);
	time_t now = time(nullptr);
	struct tm local {};
	localtime_r(&now, &local);
	// tm_gmtoff is in seconds east, the same sense that onvif_posix_tz_of_offset takes, so it goes
	// in unchanged.
	const std::string tz = "<tt:TZ>" + onvif_posix_tz_of_offset(static_cast<int32_t>(local.tm_gmtoff)) + "</tt:TZ>";
	EXPECT_NE(std::string(reply).find(tz), std::string::npos) << reply;
	// This is the label used for a zone that is not in the table, and it must not turn up in an
	// answer worked out from the local time.
	EXPECT_EQ(std::string(reply).find("GMT 08:00"), std::string::npos) << reply;
}

TEST_F(OnvifFront, TimeZonesAndTexts)
{
	EXPECT_EQ(onvif_tz_extract_offset("CST-8"), "-8");
	// The digits inside the angle brackets belong to the zone's name, so the offset is read from
	// after them.
	EXPECT_EQ(onvif_tz_extract_offset("<+08>-8"), "-8");
	EXPECT_EQ(onvif_tz_extract_offset("GMT+08:00"), "+08:00");
	// A text without an offset gives an empty string, not "0".
	EXPECT_EQ(onvif_tz_extract_offset("UTC"), "");
	EXPECT_STREQ(onvif_tz_olson_by_offset("-8"), "Asia/Hong_Kong");
	// The lookup compares against the table's own spelling with the POSIX sign, so an ISO style
	// offset finds no row and returns null.
	EXPECT_EQ(onvif_tz_olson_by_offset("+08:00"), nullptr);
	EXPECT_STREQ(onvif_tz_label_by_olson("Asia/Calcutta"), "UTC+05:30");
	// Takes the zone from the time.ntp_timezone setting, which SetUp puts at Asia/Calcutta. The
	// label does not follow the setting by itself, hence the second call after the change below.
	onvif_update_timezone_label();
	EXPECT_EQ(onvif_timezone_label(), "UTC+05:30");
	g_settings["time.ntp_timezone"] = "Mars/Olympus";
	onvif_update_timezone_label();
	EXPECT_EQ(onvif_timezone_label(), "GMT 08:00");

	char uuid[64];
	onvif_device_uuid(uuid, sizeof uuid);
	// The last twelve digits are the hardware address without its colons, so the UUID stays the
	// same for as long as that setting does.
	EXPECT_STREQ(uuid, "00000000-0000-0000-0000-021A2b3c4d5e");
	// Port 80 is left out of the address; another port is written, as the next case shows.
	EXPECT_EQ(onvif_make_http_url("onvif"), "http://192.0.2.10/onvif");
	g_settings["http.port"] = "8080";
	EXPECT_EQ(onvif_make_http_url("snap"), "http://192.0.2.10:8080/snap");
	g_settings["range"] = "<0,100,50>";
	g_settings["plain"] = "50";
	// Started at -1 so that a limit which was not written cannot pass for the expected 0.
	int32_t lo = -1, hi = -1;
	// Returns 1 when the value has the bracketed form. The first two numbers are the limits; the
	// third is not handed back here.
	EXPECT_EQ(onvif_get_nvram_range("range", &lo, &hi), 1);
	EXPECT_EQ(lo, 0);
	EXPECT_EQ(hi, 100);
	EXPECT_EQ(onvif_get_nvram_range("plain", &lo, &hi), 0);
	EXPECT_EQ(onvif_netmask_to_prefix("255.255.255.0"), 24);
	// A mask with a gap in its ones has no prefix length and gives 0, the same answer as the
	// all-zero mask, so a caller cannot tell the two apart.
	EXPECT_EQ(onvif_netmask_to_prefix("255.255.0.255"), 0);
	EXPECT_EQ(onvif_netmask_to_prefix("0.0.0.0"), 0);
	// 19 bits are two full bytes and three more, and 11100000 is 224.
	EXPECT_EQ(onvif_prefix_to_netmask(19), "255.255.224.0");
}

TEST_F(OnvifFront, ScopeSlots)
{
	// The slots outlive a test, so each scope test clears them before it adds anything.
	onvif_clear_scope_slots();
	std::string items;
	// Nine items for seven usable slots, 1 to 7. Slot 0 stays empty, and the last two are dropped
	// while the call still returns SOAP_OK.
	for (int i = 1; i <= 9; i++)
		items += "<tds:ScopeItem>onvif://www.onvif.org/extra/" + std::to_string(i) + "</tds:ScopeItem>";
	const std::string add = "<E><Body><tds:AddScopes>" + items + "</tds:AddScopes></Body></E>";
	soap_document doc;
	ASSERT_TRUE(doc.parse(add.data(), add.size()));
	EXPECT_EQ(soap_fixture::run_handler(Onvif_AddScopes, doc).result, SOAP_OK);
	EXPECT_EQ(onvif_scope_slot(0), "");
	EXPECT_EQ(onvif_scope_slot(1), "onvif://www.onvif.org/extra/1");
	EXPECT_EQ(onvif_scope_slot(7), "onvif://www.onvif.org/extra/7");
	EXPECT_EQ(onvif_extra_scopes_text().find("extra/8"), std::string::npos);
	// The first item differs from the stored scope only in case and still matches. The second
	// matches nothing, which is no fault.
	const std::string remove = "<E><Body><tds:RemoveScopes><tds:ScopeItem>ONVIF://www.onvif.org/EXTRA/3</tds:ScopeItem>"
				   "<tds:ScopeItem>nothing</tds:ScopeItem></tds:RemoveScopes></Body></E>";
	soap_document doc2;
	ASSERT_TRUE(doc2.parse(remove.data(), remove.size()));
	auto [result, reply] = soap_fixture::run_handler(Onvif_RemoveScopes, doc2);
	EXPECT_EQ(result, SOAP_OK);
	EXPECT_EQ(onvif_scope_slot(3), "");
	// Removing a scope leaves a gap: the later ones keep their slot numbers.
	EXPECT_EQ(onvif_scope_slot(4), "onvif://www.onvif.org/extra/4");
	/* Only what was removed is echoed, as the request wrote it. */
	EXPECT_EQ(reply, "<tds:RemoveScopesResponse><tds:ScopeItem>ONVIF://www.onvif.org/EXTRA/3</tds:ScopeItem>"
			 "</tds:RemoveScopesResponse>");
}

TEST_F(OnvifFront, ScopesListedAddedOnceAndFixedOnesKept)
{
	onvif_clear_scope_slots();
	// Builds the request around the items, runs the handler and returns its result and reply as a
	// pair, so nothing outlives the call but those two.
	auto call = [](soap_action_handler handler, const std::string &name, const std::string &items) {
		const std::string text = "<E><Body><tds:" + name + ">" + items + "</tds:" + name + "></Body></E>";
		soap_document doc;
		EXPECT_TRUE(doc.parse(text.data(), text.size()));
		auto [r, reply] = soap_fixture::run_handler(handler, doc);
		return std::pair{r, reply};
	};
	auto item = [](const std::string &text) { return "<tds:ScopeItem>" + text + "</tds:ScopeItem>"; };
	const std::string hall = "onvif://www.onvif.org/location/hall";
	const std::string fixed = "onvif://www.onvif.org/type/video_encoder";
	/* Twice the same (case aside), a fixed one and an empty one: one slot. */
	EXPECT_EQ(call(Onvif_AddScopes, "AddScopes",
		       item(hall) + item("ONVIF://www.onvif.org/location/HALL") + item(fixed) + item("")).first,
		  SOAP_OK);
	// The same scope in a request of its own: the check for duplicates looks at the stored slots
	// too, not only at the current list.
	EXPECT_EQ(call(Onvif_AddScopes, "AddScopes", item(hall)).first, SOAP_OK);
	EXPECT_EQ(onvif_scope_slot(1), hall);
	EXPECT_EQ(onvif_scope_slot(2), "");

	auto [r, list] = call(Onvif_GetScopes, "GetScopes", "");
	EXPECT_EQ(r, SOAP_OK);
	EXPECT_EQ(count(list, "<tt:ScopeItem>" + hall + "</tt:ScopeItem>"), 1) << list;
	EXPECT_EQ(count(list, "<tt:ScopeDef>Configurable</tt:ScopeDef><tt:ScopeItem>" + hall), 1) << list;
	// The closing "<" ends the match, so a longer scope that merely begins with this text is not
	// counted.
	EXPECT_EQ(count(list, "<tt:ScopeDef>Fixed</tt:ScopeDef><tt:ScopeItem>" + fixed + "<"), 1) << list;
	/* No scope without a value after its category. */
	EXPECT_EQ(list.find("/</tt:ScopeItem>"), std::string::npos) << list;

	/* A fixed scope in the list refuses it all: the added one stays. */
	EXPECT_EQ(call(Onvif_RemoveScopes, "RemoveScopes", item(hall) + item(fixed)).first, ONVIF_FAULT_FixedScope);
	// The hall scope stood before the fixed one in the list, so the whole list has to be checked
	// before anything is removed.
	EXPECT_EQ(onvif_scope_slot(1), hall);
	EXPECT_EQ(soap_fault_http_status(ONVIF_FAULT_FixedScope), 400);
	// Leaves no added scope behind for tests that run later in the same process.
	onvif_clear_scope_slots();
}
