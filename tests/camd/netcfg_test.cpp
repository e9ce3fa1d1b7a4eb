// Network address set-up on a board (no camd): the real ifconfig and route
// act on the board's eth0, settings go through the board's confd.
#include "camd/ipcam_service.h"
#include "camd/netcfg.h"
#include "nvramd/nvram_client.h"
#include "tests/common_functions/bus_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Runs the netcfg setters against a live eth0 and checks three places for their effect: the
// kernel's view through ip, the files under /etc, and the stored settings. The fixture opens one
// settings connection for the whole suite and puts it in the service context, where the helpers
// find it. The tests change real board state and do not restore it, so addresses, resolver lines
// and stored keys carry over from one test to the next.
std::string file_text(const char *path)
{
	std::ifstream in(path);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

nvram_client *nv() { return service_get_context()->nvram; }

// The buffer starts zeroed and the call's result is ignored, so a key for which nothing is written
// reads as an empty string.
std::string stored(const char *key)
{
	char buf[64] = {};
	nvramc_get_data_by_key(nv(), key, buf, sizeof(buf), nullptr, nullptr);
	return buf;
}

// The length includes the terminating zero, so "dhcp" goes out as 5 bytes. A failed ASSERT here
// leaves only this helper; the calling test carries on.
void store(const char *key, const char *value)
{
	ASSERT_GE(nvramc_set_data_by_key(nv(), key, value, (int32_t)strlen(value) + 1, nullptr), 0);
}

class netcfg : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		service_get_context()->nvram = nvramc_open();
		ASSERT_NE(service_get_context()->nvram, nullptr);
	}
	static void TearDownTestSuite()
	{
		nvramc_close(service_get_context()->nvram);
		service_get_context()->nvram = nullptr;
	}
};

TEST_F(netcfg, HostileOrMalformedValuesAreRefusedAndNothingRuns)
{
	// Snapshots to compare with at the end, since the board's starting address is not fixed.
	const std::string addr_before = run("ip -br addr show eth0");
	const std::string route_before = run("ip route");
	const std::string stored_before = stored("ip.address");
	static const char *const bad[] = {
		"1.2.3.4;reboot", "1.2.3.4;touch /tmp/pwned", "$(touch /tmp/pwned)", "1.2.3",
		"1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", " 1.2.3.4", "1..3.4", "0001.2.3.4", "a.b.c.d", "",
	};
	for (const char *v : bad) {
		SCOPED_TRACE(v);
		EXPECT_EQ(netcfg_set_ip_address(v, 1, 0), -1);
		EXPECT_EQ(netcfg_set_netmask(v, 1), -1);
		EXPECT_EQ(netcfg_set_gateway(v, 1, 0), -1);
		// Each two-argument setter gets the bad value in one position and a good one in the other,
		// so a refusal can only come from the argument under test.
		EXPECT_EQ(netcfg_set_ip_and_route(v, "198.51.100.0", 1, 0), -1);
		EXPECT_EQ(netcfg_set_ip_and_route("192.0.2.10", v, 1, 0), -1);
		EXPECT_EQ(netcfg_set_dns(v, nullptr, 1), -1);
		EXPECT_EQ(netcfg_set_dns("192.0.2.53", v, 1), -1);
	}
	for (const char *mac : {"02:00:00:00:00:01;reboot", "02:00:00:00:00", "02-00-00-00-00-01",
				"02:00:00:00:00:0g", "002:00:00:00:00:01"}) {
		SCOPED_TRACE(mac);
		EXPECT_EQ(netcfg_set_mac_address(mac), -1);
	}
	EXPECT_EQ(access("/tmp/pwned", F_OK), -1);
	// The MAC test leaves this file behind, so this check relies on running before it, as
	// declaration order gives.
	EXPECT_EQ(access("/etc/fw_env", F_OK), -1);
	EXPECT_EQ(run("ip -br addr show eth0"), addr_before);
	EXPECT_EQ(run("ip route"), route_before);
	EXPECT_EQ(stored("ip.address"), stored_before);
	// grep -c prints 0 but exits with 1 when nothing matches; "|| true" hides that status and
	// leaves the count to compare.
	EXPECT_EQ(run("grep -c ' reboot' /var/log/board/journal || true"), "0\n");
}

TEST_F(netcfg, StaticAddressMaskGatewayAndDnsReachTheSystemAndTheStore)
{
	ASSERT_EQ(netcfg_set_ip_address("192.0.2.20", 1, 0), 0);
	ASSERT_EQ(netcfg_set_netmask("255.255.255.0", 1), 0);
	ASSERT_EQ(netcfg_set_gateway("192.0.2.1", 1, 0), 0);
	ASSERT_EQ(netcfg_set_dns("192.0.2.53", "192.0.2.54", 1), 0);

	EXPECT_NE(run("ip -br addr show eth0").find("192.0.2.20/24"), std::string::npos);
	EXPECT_NE(run("ip route").find("default via 192.0.2.1 dev eth0"), std::string::npos);
	/* The multicast route came back with the address: streams and
	 * discovery leave from the new one. */
	EXPECT_NE(run("ip route get 239.0.0.1").find("dev eth0 src 192.0.2.20"), std::string::npos)
		<< run("ip route");
	EXPECT_EQ(file_text("/etc/resolv.conf"), "nameserver 192.0.2.53\nnameserver 192.0.2.54\n");
	EXPECT_EQ(stored("ip.address"), "192.0.2.20");
	EXPECT_EQ(stored("ip.submask"), "255.255.255.0");
	EXPECT_EQ(stored("ip.gateway"), "192.0.2.1");
	EXPECT_EQ(stored("ip.primarydns"), "192.0.2.53");
	EXPECT_EQ(stored("ip.secondarydns"), "192.0.2.54");

	/* keep: applied, not stored */
	ASSERT_EQ(netcfg_set_ip_address("192.0.2.21", 1, 1), 0);
	EXPECT_NE(run("ip -br addr show eth0").find("192.0.2.21/"), std::string::npos);
	EXPECT_EQ(stored("ip.address"), "192.0.2.20");
	EXPECT_NE(run("ip route get 239.255.255.250").find("dev eth0 src 192.0.2.21"), std::string::npos)
		<< run("ip route");

	/* only a primary server: one line, only the primary stored */
	ASSERT_EQ(netcfg_set_dns("192.0.2.55", nullptr, 1), 0);
	EXPECT_EQ(file_text("/etc/resolv.conf"), "nameserver 192.0.2.55\n");
	EXPECT_EQ(stored("ip.primarydns"), "192.0.2.55");
	// Still the value from the earlier two-server call: a null secondary leaves the stored key
	// alone.
	EXPECT_EQ(stored("ip.secondarydns"), "192.0.2.54");

	/* a network route with the stored netmask */
	ASSERT_EQ(netcfg_set_ip_and_route("192.0.2.22", "198.51.100.0", 0, 0), 0);
	EXPECT_NE(run("ip route").find("198.51.100.0/24 dev eth0"), std::string::npos);
}

TEST_F(netcfg, ApplyStaticIpOnlyInStaticMode)
{
	store("ip.address", "192.0.2.30");
	store("ip.submask", "255.255.255.0");
	store("ip.gateway", "192.0.2.1");
	store("ip.primarydns", "192.0.2.61");
	store("ip.secondarydns", "192.0.2.62");

	store("ip.mode", "dhcp");
	// A complete static configuration is already stored here, so only the mode can keep the
	// address unchanged.
	const std::string before = run("ip -br addr show eth0");
	netcfg_apply_static_ip();
	EXPECT_EQ(run("ip -br addr show eth0"), before);

	store("ip.mode", "static");
	netcfg_apply_static_ip();
	EXPECT_NE(run("ip -br addr show eth0").find("192.0.2.30/24"), std::string::npos);
	EXPECT_EQ(file_text("/etc/resolv.conf"), "nameserver 192.0.2.61\nnameserver 192.0.2.62\n");
}

TEST_F(netcfg, MacAddressGoesToTheBootEnvironmentOnlyWhenItChanges)
{
	store("ethaddr", "02:00:c0:00:02:0a");
	unlink("/etc/fw_env");
	// Same address as the stored one except for letter case: it counts as unchanged, giving 0 and
	// no file.
	EXPECT_EQ(netcfg_set_mac_address("02:00:C0:00:02:0A"), 0);
	EXPECT_EQ(access("/etc/fw_env", F_OK), -1);

	// The last byte differs (0a to 0b), so the result is 1 and both the file and the store take
	// the new address.
	EXPECT_EQ(netcfg_set_mac_address("02:00:c0:00:02:0b"), 1);
	EXPECT_EQ(file_text("/etc/fw_env"), "ethaddr=02:00:c0:00:02:0b\n");
	EXPECT_EQ(stored("ethaddr"), "02:00:c0:00:02:0b");
}

} // namespace
