// IP filter on a board (no camd): the real iptables and ip6tables act on the
// board's own network namespace; a web server on the board (port 80, IPv4
// and IPv6) is what the LAN's curl tries to reach.
#include "cgi_tavik/ip_filter.h"
#include "tests/cgi_tavik/netsvc_test_util.h"

#include <algorithm>
#include <vector>

using namespace netsvc_test;

namespace {

int32_t filter_set(std::map<std::string, std::string> p, std::string *reply = nullptr)
{
	return apply(ipfilter_apply_request, std::move(p), reply);
}

/* 1 when the LAN's curl reaches the board's web server within 3 s. */
bool lan_gets_in(const std::string &url = "http://192.0.2.10/")
{
	return lan("curl -s -g --max-time 3 " + url) == "board\n";
}

std::string rules(const char *program) { return sh(std::string(program) + " -S INPUT"); }

/* The MAC of the LAN's interface toward the board (ip reads it from the LAN
 * namespace itself; /sys is the board's). */
std::string lan_mac()
{
	return lan("ip -o link show | awk '$2 != \"lo:\" && /link\\/ether/ {for (i = 1; i < NF; i++) "
		   "if ($i == \"link/ether\") {print $(i + 1); exit}}'").substr(0, 17);
}

std::string board_link_local()
{
	std::string a = sh("ip -6 -o addr show dev eth0 scope link | awk '{print $4}' | cut -d/ -f1");
	return a.substr(0, a.find('\n'));
}

class ipfilter : public board_suite {
protected:
	static void SetUpTestSuite()
	{
		board_suite::SetUpTestSuite();
		sh("mkdir -p /tmp/site && echo board >/tmp/site/index.html && "
		   "(setsid /usr/bin/python3 -m http.server 80 --bind :: --directory /tmp/site >/tmp/site.log 2>&1 &)");
		ASSERT_TRUE(wait_for([] { return lan_gets_in(); }));
		ipfilter_init();
	}
	void TearDown() override { filter_set({{"ip.filter.enable", "0"}, {"mac.filter.enable", "0"}}); }
};

TEST_F(ipfilter, AllowListLetsTheListedInAndDisableRestores)
{
	std::string reply;
	ASSERT_EQ(filter_set({{"ip.filter.enable", "1"}, {"ip.filter.allow", "192.0.2.1"}}, &reply), 0);
	EXPECT_EQ(reply, "ip.filter.enable=1\r\nip.filter.allow=192.0.2.1\r\n");
	EXPECT_TRUE(lan_gets_in());
	std::string v4 = rules("iptables");
	for (const char *line : {"-P INPUT DROP\n", "-A INPUT -i lo -j ACCEPT\n",
				 "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n",
				 "-A INPUT -s 192.0.2.1/32 -j ACCEPT\n"})
		EXPECT_NE(v4.find(line), std::string::npos) << line << v4;
	// IPv6 is closed but for loopback, established traffic and neighbour
	// discovery: the IPv4 list names no IPv6 client.
	std::string v6 = rules("ip6tables");
	EXPECT_NE(v6.find("-P INPUT DROP\n"), std::string::npos) << v6;
	EXPECT_NE(v6.find("-A INPUT -i lo -j ACCEPT\n"), std::string::npos) << v6;
	const std::string ll = board_link_local();
	ASSERT_FALSE(ll.empty());
	EXPECT_FALSE(lan_gets_in("http://[" + ll + "%eth0]/"));

	// Another address: the LAN's curl times out.
	ASSERT_EQ(filter_set({{"ip.filter.enable", "1"}, {"ip.filter.allow", "192.0.2.77"}}), 0);
	int st = 0;
	lan("curl -s --max-time 3 http://192.0.2.10/", &st);
	EXPECT_EQ(st, 28) << "curl's time-out";
	EXPECT_NE(rules("iptables").find("-A INPUT -s 192.0.2.77/32 -j ACCEPT\n"), std::string::npos);
	EXPECT_EQ(rules("iptables").find("192.0.2.1/32"), std::string::npos);

	// Wildcard octets become an address with a mask.
	ASSERT_EQ(filter_set({{"ip.filter.enable", "1"}, {"ip.filter.allow", "192.0.*.*"}}), 0);
	EXPECT_NE(rules("iptables").find("-A INPUT -s 192.0.0.0/16 -j ACCEPT\n"), std::string::npos);
	EXPECT_TRUE(lan_gets_in());

	// Disabling restores access over IPv4 and IPv6.
	ASSERT_EQ(filter_set({{"ip.filter.enable", "0"}}), 0);
	EXPECT_NE(rules("iptables").find("-P INPUT ACCEPT\n"), std::string::npos);
	EXPECT_NE(rules("ip6tables").find("-P INPUT ACCEPT\n"), std::string::npos);
	EXPECT_EQ(rules("iptables"), "-P INPUT ACCEPT\n");
	EXPECT_TRUE(lan_gets_in());
	EXPECT_TRUE(lan_gets_in("http://[" + ll + "%eth0]/"));
	// The five keys the request did not name are stored empty.
	EXPECT_EQ(stored("ip.filter.enable"), "0");
	EXPECT_EQ(stored("ip.filter.allow"), "");
	EXPECT_EQ(stored("mac.filter.allow"), "");
}

TEST_F(ipfilter, DenyListAndListRules)
{
	ASSERT_EQ(filter_set({{"ip.filter.enable", "1"}, {"ip.filter.deny", "192.0.2.1,10.0.0.1,10.0.0.1"}}), 0);
	std::string v4 = rules("iptables");
	EXPECT_NE(v4.find("-P INPUT ACCEPT\n"), std::string::npos) << v4;
	EXPECT_NE(v4.find("-A INPUT -s 192.0.2.1/32 -j DROP\n"), std::string::npos) << v4;
	EXPECT_EQ(std::count(v4.begin(), v4.end(), '\n'), 3) << "one rule per distinct entry:\n" << v4;
	int st = 0;
	lan("curl -s --max-time 3 http://192.0.2.10/", &st);
	EXPECT_EQ(st, 28);
	// IPv6 stays open in deny mode.
	EXPECT_TRUE(lan_gets_in("http://[" + board_link_local() + "%eth0]/"));
	EXPECT_EQ(stored("ip.filter.deny"), "192.0.2.1,10.0.0.1,10.0.0.1");

	// More than 20 distinct entries keep the first 20; a list of 129
	// characters is refused and nothing is stored.
	std::string many;
	for (int i = 1; i <= 25; i++)
		many += (i > 1 ? "," : "") + std::string("10.1.0.") + std::to_string(i);
	many.resize(std::min<size_t>(many.size(), 128));
	ASSERT_EQ(filter_set({{"ip.filter.enable", "1"}, {"ip.filter.deny", many}}), 0);
	auto state = ipfilter_get_state();
	int used = 0;
	for (const auto &e : state.ip_list)
		used += e[0] != 0;
	EXPECT_EQ(used, std::min(20, (int)std::count(many.begin(), many.end(), ',') + 1));
	EXPECT_EQ(filter_set({{"ip.filter.enable", "1"}, {"ip.filter.deny", std::string(129, '1')}}), -1);
	EXPECT_EQ(stored("ip.filter.deny"), many);
	EXPECT_EQ(filter_set({{"ip.filter.enable", "2"}}), -1);
	EXPECT_EQ(filter_set({}), 0);
}

TEST_F(ipfilter, MacAllowListWithTheIpFilterOff)
{
	const std::string mac = lan_mac();
	ASSERT_EQ(mac.size(), 17u);
	ASSERT_EQ(filter_set({{"ip.filter.enable", "0"}, {"mac.filter.enable", "1"}, {"mac.filter.allow", mac}}), 0);
	EXPECT_TRUE(lan_gets_in());
	EXPECT_TRUE(lan_gets_in("http://[" + board_link_local() + "%eth0]/")) << rules("ip6tables");
	std::string v4 = rules("iptables");
	EXPECT_NE(v4.find("-P INPUT DROP\n"), std::string::npos) << v4;
	std::string upper = mac;
	std::transform(upper.begin(), upper.end(), upper.begin(), ::tolower);
	EXPECT_NE(v4.find("-A INPUT -m mac --mac-source " + upper + " -j ACCEPT\n"), std::string::npos) << v4;
	ASSERT_EQ(filter_set({{"mac.filter.enable", "1"}, {"mac.filter.allow", "02:00:00:00:00:99"}}), 0);
	EXPECT_FALSE(lan_gets_in());
}

TEST_F(ipfilter, ConcurrentRequestsNeverMixTheirRules)
{
	// Two clients change the list at once, many times; the rules left must
	// be exactly the rules of the state left (no rule of the other request,
	// no duplicate).
	auto worker = [](const char *address) {
		for (int i = 0; i < 15; i++)
			filter_set({{"ip.filter.enable", "1"}, {"ip.filter.allow", address}});
	};
	std::thread a(worker, "192.0.2.1"), b(worker, "192.0.2.2");
	a.join();
	b.join();
	auto state = ipfilter_get_state();
	std::string expect = "-P INPUT DROP\n-A INPUT -i lo -j ACCEPT\n"
			     "-A INPUT -m state --state RELATED,ESTABLISHED -j ACCEPT\n"
			     "-A INPUT -s " + std::string(state.ip_list[0]) + "/32 -j ACCEPT\n";
	EXPECT_EQ(rules("iptables"), expect);
	EXPECT_EQ(state.ip_list[1][0], 0);
}

} // namespace
