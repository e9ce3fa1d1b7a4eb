/* Tests of the "network" CGI: the setters' checks (nothing stored after a
 * refusal), their reply lines, and the administrator-only keys. */
#include "cgi_tavik/cgi_network.h"

#include <gtest/gtest.h>

#include "cgi_test_util.h"
#include "component/media/protocol_rtsp.h"

using namespace cgi_test;

namespace {

// Each test starts from fake services and the seeded keys below. A test sends one or more requests
// through run() and then compares two things: the reply the caller saw and what g_store holds
// afterwards. Both are needed, because some replies echo a value that was stored differently or
// not at all.
class CgiNetwork : public ::testing::Test {
protected:
	void SetUp() override
	{
		install_fakes();
		const std::pair<const char *, const char *> keys[] = {
			{"ip.mode", "static"},
			{"ip.address", "192.0.2.10"},
			{"ip.submask", "255.255.255.0"},
			{"ip.gateway", "192.0.2.1"},
			{"ip.dns", "0"},
			{"ip.primarydns", "192.0.2.1"},
			{"ip.secondarydns", "192.0.2.1"},
			{"ip.qos", "0"},
			{"ip.secondary1", "0"},
			{"pppoe.account", ""},
			{"ipv6.enable", "0"},
			{"ipv6.address", ""},
			{"ipv6.perfixlen", "64"},
			{"ipv6.gateway", "2001:db8::1"},
			{"ipv6.primarydns", "2001:db8::53"},
			{"rtsp.port", "554"},
			{"rtsp.bypass_login", "0"},
			{"rtsp.url0", "stream0"},
			{"rtsp.multicast.ip1", "239.0.0.1"},
			{"rtsp.multicast.ttl1", "5"},
			{"rtsp.multicast.enable1", "0"},
			{"rtsp.rtcp.check", "1"},
			{"rtsp.enable", "1"},
			{"push", "0"},
			{"push.server", ""},
			{"push.time", "60"},
			{"vpkg.wan3.info", "0,0,0"},
			{"device.password.security", "0"},
			{"snmp.enable", "0"},
			{"http.bypass_login", "0"},
		};
		for (const auto &[k, v] : keys)
			g_store.add(CGIH_FILE_NETWORK, k, v);
		// The password sits under file number 5, not CGIH_FILE_NETWORK like the keys above.
		// GetServesNetworkKeysOnly asks for it by name and expects no line for it.
		g_store.add(5, "pppoe.password", "");
	}
	void TearDown() override { remove_fakes(); }

	// The level stands for the caller's rights: 1 passes the administrator-only keys, 2 is an
	// operator, 3 a plain user. The handler's return code goes out only when result is not null;
	// the test that also accepts 501 needs it.
	http_reply run(const std::vector<std::pair<std::string, std::string>> &params, int32_t level, int32_t *result = nullptr)
	{
		captured_connection c;
		test_request r = get_request(params);
		int32_t rc = cgih_network(&c.conn, r.get(), "192.0.2.1", "/network", 0, level);
		if (result)
			*result = rc;
		return split_reply(c.reply());
	}
};

struct refusal {
	const char *name;
	std::vector<std::pair<std::string, std::string>> params;
	const char *unchanged_key;
	const char *unchanged_value;
};

TEST_F(CgiNetwork, RefusedValuesStoreNothing)
{
	// The push times probe several limits. 10081 is one more than the 7 * 24 * 60 = 10080 minutes
	// of a week, and 35791395 * 60 = 2147483700 is past the largest signed 32-bit number,
	// 2147483647.
	const refusal cases[] = {
		{"unknown mode", {{"ip.mode", "manual"}}, "ip.mode", "static"},
		{"zero address", {{"ip.mode", "dhcp"}, {"ip.address", "0.0.0.0"}}, "ip.mode", "static"},
		{"broadcast address", {{"ip.gateway", "255.255.255.255"}}, "ip.gateway", "192.0.2.1"},
		{"not a dotted quad", {{"ip.address", "192.0.2"}}, "ip.address", "192.0.2.10"},
		{"zero mask", {{"ip.submask", "0.0.0.0"}}, "ip.submask", "255.255.255.0"},
		{"qos above 63", {{"ip.qos", "64"}}, "ip.qos", "0"},
		{"qos not digits", {{"ip.qos", "-1"}}, "ip.qos", "0"},
		{"qos overflow", {{"ip.qos", "99999999999999999999"}}, "ip.qos", "0"},
		{"dns switch", {{"ip.dns", "yes"}}, "ip.dns", "0"},
		{"long pppoe password", {{"pppoe.password", std::string(33, 'x')}}, "pppoe.password", ""},
		{"ipv6 address", {{"ipv6.address", "not-an-address"}}, "ipv6.address", ""},
		{"ipv6 prefix", {{"ipv6.enable", "1"}, {"ipv6.perfixlen", "129"}}, "ipv6.enable", "0"},
		{"ipv6 negative prefix", {{"ipv6.perfixlen", "-1"}}, "ipv6.perfixlen", "64"},
		{"multicast address", {{"rtsp.multicast.ip1", "0.0.0.0"}}, "rtsp.multicast.ip1", "239.0.0.1"},
		{"multicast ttl", {{"rtsp.multicast.ttl1", "5s"}}, "rtsp.multicast.ttl1", "5"},
		{"push time", {{"push.time", "10s"}}, "push.time", "60"},
		{"push time over a week", {{"push.time", "10081"}}, "push.time", "60"},
		{"push time overflowing the period", {{"push.time", "35791395"}}, "push.time", "60"},
		{"push time past 64 bits", {{"push.time", "99999999999999999999"}}, "push.time", "60"},
		{"push time negative", {{"push.time", "-1"}}, "push.time", "60"},
		{"push time with push", {{"push", "1"}, {"push.time", "1.5"}}, "push", "0"},
		{"password security", {{"device.password.security", "2"}}, "device.password.security", "0"},
	};
	for (const auto &c : cases) {
		// The counter is cleared for each case so that a commit is blamed on the right row. Level
		// 1 is used so that the refusal comes from the value and not from missing rights.
		g_store.commits = 0;
		http_reply r = run(c.params, 1);
		EXPECT_EQ(r.status, 400) << c.name;
		// Thirteen characters are the 11 of "status=fail" plus CR LF; whatever follows them is
		// left unchecked.
		EXPECT_EQ(r.body.compare(0, 13, "status=fail\r\n"), 0) << c.name;
		EXPECT_EQ(g_store.value(c.unchanged_key), c.unchanged_value) << c.name;
		EXPECT_EQ(g_store.commits, 0) << c.name;
	}
}

TEST_F(CgiNetwork, Ipv4LinesThenTimeThenLaterSetters)
{
	// The reply does not follow the order of the request: ip.dns comes before ip.qos, and push
	// comes after the time line. "063" is kept as text but read as decimal 63, where octal would
	// give 51. A push of 5 is echoed as 5 and stored as 1.
	http_reply r = run({{"ip.qos", "063"}, {"ip.dns", "1"}, {"push", "5"}}, 2);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "status=success\r\nip.dns=1\r\nip.qos=063\r\ntime=3\r\npush=5\r\n");
	EXPECT_EQ(g_store.value("ip.qos"), "063");
	EXPECT_EQ(g_store.value("push"), "1");
	EXPECT_EQ(rtsp_get_qos(), 63);
}

TEST_F(CgiNetwork, PushTimeIsStoredAsTheNumberItIs)
{
	// 10080 is the last accepted value and 0 is accepted too. Leading zeros are dropped here,
	// unlike ip.qos, which keeps its text.
	for (auto [sent, stored] : {std::pair{"10080", "10080"}, std::pair{"0", "0"}, std::pair{"0007", "7"}}) {
		http_reply r = run({{"push.time", sent}}, 2);
		EXPECT_EQ(r.status, 200) << sent;
		EXPECT_EQ(g_store.value("push.time"), stored) << sent;
	}
}

TEST_F(CgiNetwork, UserLevelCannotSetNetworkValues)
{
	// 10 is within the range for ip.qos, so only the level can refuse it. The reply is then the
	// bare status line, without an echo of the key.
	http_reply r = run({{"ip.qos", "10"}}, 3);
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(r.body, "status=fail\r\n");
	EXPECT_EQ(g_store.value("ip.qos"), "0");
}

TEST_F(CgiNetwork, Ipv6EmptyAddressesAndClearedGateway)
{
	// A hexadecimal prefix length (0x40 is 64) passes and is stored as written. The gateway and
	// primary DNS were not sent, yet their seeded values end up empty.
	http_reply r = run({{"ipv6.enable", "1"}, {"ipv6.address", ""}, {"ipv6.perfixlen", "0x40"}}, 2);
	EXPECT_EQ(r.status, 200) << r.body;
	EXPECT_EQ(g_store.value("ipv6.enable"), "1");
	EXPECT_EQ(g_store.value("ipv6.perfixlen"), "0x40");
	EXPECT_EQ(g_store.value("ipv6.gateway"), "");
	EXPECT_EQ(g_store.value("ipv6.primarydns"), "");
	r = run({{"ipv6.address", "2001:db8::10"}, {"ipv6.gateway", "192.0.2.1"}}, 2);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(g_store.value("ipv6.address"), "2001:db8::10");
	EXPECT_EQ(is_valid_ip_address_num("::1"), 2);
	EXPECT_EQ(is_valid_ip_address_num("192.0.2.1"), 1);
	EXPECT_EQ(is_valid_ip_address_num("example.org"), 0);
	EXPECT_EQ(is_valid_ip_address_num(nullptr), -1);
}

TEST_F(CgiNetwork, RtspPortOutOfRangeIsOnlyLogged)
{
	// The reply reports success and echoes 65535 although the store keeps 554, so a caller cannot
	// tell from it that the port was passed over. The other two keys still take effect.
	http_reply r = run({{"rtsp.port", "65535"}, {"rtsp.url0", "live"}, {"rtsp.rtcp.check", "0"}}, 2);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "status=success\r\nrtsp.port=65535\r\nrtsp.url0=live\r\nrtsp.rtcp.check=0\r\ntime=10\r\n");
	EXPECT_EQ(g_store.value("rtsp.port"), "554");
	EXPECT_EQ(g_store.value("rtsp.url0"), "live");
	EXPECT_EQ(g_store.value("rtsp.rtcp.check"), "0");
}

TEST_F(CgiNetwork, AnonymousAccessAndServiceKeysNeedAnAdministrator)
{
	http_reply r = run({{"rtsp.bypass_login", "1"}}, 2);
	EXPECT_EQ(r.status, 400);
	EXPECT_EQ(g_store.value("rtsp.bypass_login"), "0");
	r = run({{"rtsp.bypass_login", "1"}}, 1);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(g_store.value("rtsp.bypass_login"), "1");

	/* Whether or not their controllers are connected, an operator never
	 * gets these through. */
	for (const char *key : {"http.bypass_login", "snmp.enable", "https.enable", "ip.filter.enable"}) {
		int32_t rc = 0;
		r = run({{key, "1"}}, 2, &rc);
		EXPECT_TRUE(rc == 501 || r.status == 400) << key << " rc " << rc << " status " << r.status;
		// The test compares with the sent value instead of a seeded one because https.enable and
		// ip.filter.enable are not in the fixture's store.
		EXPECT_NE(g_store.value(key), "1") << key;
	}
	/* An operator still sets the rows after an administrator-only row. */
	r = run({{"rtsp.url0", "cam"}, {"push", "1"}}, 2);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(g_store.value("push"), "1");
}

TEST_F(CgiNetwork, PasswordSecuritySendsTheStoresRequest)
{
	http_reply r = run({{"device.password.security", "1"}}, 2);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(g_store.value("device.password.security"), "1");
	// Storing the value is not enough: the fake store must also have counted exactly one empty
	// request.
	EXPECT_EQ(g_store.empty_requests, 1);
}

TEST_F(CgiNetwork, GetServesNetworkKeysOnly)
{
	// A key that is not served is left out without turning the reply into a failure. A plain user
	// may read http.bypass_login, though setting it takes an administrator.
	http_reply r = run({{"get", "http.bypass_login,pppoe.password,ip.qos"}}, 3);
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "status=success\r\nhttp.bypass_login=0\r\nip.qos=0\r\n");
	r = run({{"get", "features"}}, 3);
	EXPECT_EQ(r.body, "status=success\r\n") << "features are not the network CGI's";
}

} // namespace
