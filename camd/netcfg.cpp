/*
 * netcfg.cpp - network address set-up of eth0 (see netcfg.h).
 */
#include "camd/netcfg.h"

#include "camd/ipcam_service.h"
#include "common_functions/common_log.h"
#include "nvramd/nvram_client.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <strings.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

// Applies eth0's settings by running ifconfig, route and fw_setenv as child processes, and saves
// them through the service's configuration client on request. A setter first checks its text, then
// runs the command through run_program and finally calls store_value. netcfg_apply_static_ip goes
// the other way: it reads the stored values and applies those that pass the same checks. The
// resolv.conf path is the one piece of state kept between calls.
extern char **environ;

namespace {

constexpr const char *IFCONFIG = "/sbin/ifconfig";
constexpr const char *ROUTE = "/sbin/route";
constexpr const char *FW_SETENV = "/usr/sbin/fw_setenv";
// Enough for the longest values checked here: a dotted address has up to 15 characters and a MAC
// 17, plus the terminator.
constexpr int VALUE_SIZE = 32; /* stored values are read into 32 bytes */

std::string g_resolv_conf = NETCFG_RESOLV_CONF;

/* Runs a program with an argument vector (no shell): its exit status, or -1
 * when it could not be started or did not exit normally. */
int32_t run_program(std::initializer_list<const char *> args)
{
	std::vector<char *> argv;
	for (const char *a : args)
		argv.push_back(const_cast<char *>(a));
	// posix_spawn finds the end of the arguments by this null entry.
	argv.push_back(nullptr);

	pid_t pid;
	// The error comes back as the return value and not in errno, which is why err is passed to
	// strerror.
	int err = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
	if (err != 0) {
		CAMD_LOG(CLOG_ERROR, "IPCam: cannot run %s: %s", argv[0], strerror(err));
		return -1;
	}
	int status;
	// A signal can interrupt the wait; without the retry the child would stay behind unreaped and
	// its status would be lost.
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	if (!WIFEXITED(status))
		return -1;
	// The message prints argv[1], so callers pass at least one argument after the program.
	if (WEXITSTATUS(status) != 0)
		CAMD_LOG(CLOG_WARN, "IPCam: %s %s exited with %d", argv[0], argv[1],
			 WEXITSTATUS(status));
	return WEXITSTATUS(status);
}

nvram_client *client()
{
	service_context *ctx = service_get_context();
	return ctx ? ctx->nvram : nullptr;
}

int32_t store_value(const char *key, const char *value)
{
	nvram_client *c = client();
	if (!c) {
		CAMD_LOG(CLOG_ERROR, "IPCam: no configuration client to store %s", key);
		return -1;
	}
	return nvramc_set_data_by_key(c, key, value, static_cast<int32_t>(strlen(value)) + 1,
				      nullptr);
}

/* The stored value, "" when it cannot be read. */
std::string stored_value(const char *key)
{
	char buf[VALUE_SIZE] = {};
	nvram_client *c = client();
	if (!c || nvramc_get_data_by_key(c, key, buf, sizeof(buf), nullptr, nullptr) < 0)
		return {};
	return buf;
}

// Returns true in every case so that it can sit inside a condition: "bad && refuse()" logs and
// takes the error path, "good || !refuse()" logs and skips the step. The value is cut to 64
// characters in the log.
bool refuse(const char *what, const char *value)
{
	CAMD_LOG(CLOG_ERROR, "IPCam: refused %s \"%.64s\"", what, value ? value : "(none)");
	return true;
}

/* A new address takes eth0's routes with the old one, the multicast route
 * among them: it is put back, so multicast streams and discovery leave
 * from the new address instead of finding no route. */
int32_t set_address(const char *address)
{
	const int32_t r = run_program({IFCONFIG, "eth0", address});
	if (r == 0)
		run_program({ROUTE, "add", "-net", "224.0.0.0", "netmask", "240.0.0.0", "dev", "eth0"});
	return r;
}

int32_t set_netmask(const char *netmask)
{
	return run_program({IFCONFIG, "eth0", "netmask", netmask, "up"});
}

int32_t add_default_route(const char *gateway)
{
	return run_program({ROUTE, "add", "default", "gw", gateway});
}

void write_resolv_conf(const char *primary, const char *secondary)
{
	// Opening truncates the file, so with neither server given it ends up empty.
	FILE *f = fopen(g_resolv_conf.c_str(), "w");
	if (!f) {
		CAMD_LOG(CLOG_WARN, "IPCam: cannot write %s: %s", g_resolv_conf.c_str(), strerror(errno));
		return;
	}
	for (const char *server : {primary, secondary})
		if (server && *server)
			fprintf(f, "nameserver %s\n", server);
	fclose(f);
}

} // namespace

int netcfg_is_ipv4_text(const char *text)
{
	if (!text)
		return 0;
	const char *p = text;
	for (int part = 0; part < 4; part++) {
		if (part > 0 && *p++ != '.')
			return 0;
		// Three digits at most keep value below 1000, so it can't overflow before the range check:
		// "256" and "1234" both fail, while "010" passes as 10.
		int digits = 0, value = 0;
		while (*p >= '0' && *p <= '9') {
			value = value * 10 + (*p++ - '0');
			if (++digits > 3)
				return 0;
		}
		if (digits == 0 || value > 255)
			return 0;
	}
	// Anything after the fourth number refuses the text, so nothing can be appended to an address.
	return *p == '\0';
}

int netcfg_is_mac_text(const char *text)
{
	if (!text || strlen(text) != 17)
		return 0;
	for (int i = 0; i < 17; i++) {
		// Colons belong at positions 2, 5, 8, 11 and 14; the other twelve characters are hex
		// digits.
		bool colon = i % 3 == 2;
		if (colon ? text[i] != ':' : !isxdigit(static_cast<unsigned char>(text[i])))
			return 0;
	}
	return 1;
}

int32_t netcfg_set_mac_address(const char *mac)
{
	if (!netcfg_is_mac_text(mac) && refuse("MAC address", mac))
		return -1;
	// An equal address returns before the boot environment is written.
	if (strcasecmp(stored_value("ethaddr").c_str(), mac) == 0)
		return 0;
	// The boot environment is written before the stored copy. If it fails, the stored value stays
	// old, so the next call sees a difference and tries again.
	if (run_program({FW_SETENV, "ethaddr", mac}) != 0)
		return -1;
	if (store_value("ethaddr", mac) < 0)
		return -1;
	return 1;
}

int32_t netcfg_set_ip_address(const char *address, int32_t store, int32_t keep)
{
	if (!netcfg_is_ipv4_text(address) && refuse("address", address))
		return -1;
	int32_t r = set_address(address);
	if (store && !keep)
		r = store_value("ip.address", address);
	return r;
}

int32_t netcfg_set_netmask(const char *netmask, int32_t store)
{
	if (!netcfg_is_ipv4_text(netmask) && refuse("netmask", netmask))
		return -1;
	int32_t r = set_netmask(netmask);
	if (store)
		r = store_value("ip.submask", netmask);
	return r;
}

int32_t netcfg_set_gateway(const char *gateway, int32_t store, int32_t keep)
{
	if (!netcfg_is_ipv4_text(gateway) && refuse("gateway", gateway))
		return -1;
	int32_t r = add_default_route(gateway);
	if (store && !keep)
		r = store_value("ip.gateway", gateway);
	return r;
}

int32_t netcfg_set_ip_and_route(const char *address, const char *network, int32_t store,
				int32_t keep)
{
	// The mask is not a parameter, so this call needs a valid "ip.submask" stored earlier and is
	// refused without one.
	std::string mask = stored_value("ip.submask");
	if (!netcfg_is_ipv4_text(address) && refuse("address", address))
		return -1;
	if (!netcfg_is_ipv4_text(network) && refuse("network", network))
		return -1;
	if (!netcfg_is_ipv4_text(mask.c_str()) && refuse("stored netmask", mask.c_str()))
		return -1;
	int32_t r = set_address(address);
	int32_t rr = run_program({ROUTE, "add", "-net", network, "netmask", mask.c_str(), "dev", "eth0"});
	if (r == 0)
		r = rr;
	if (store && !keep)
		r = store_value("ip.address", address);
	return r;
}

int32_t netcfg_set_dns(const char *primary, const char *secondary, int32_t store)
{
	// Both servers are checked before anything is written, so a bad secondary leaves the file as
	// it was. Null means "not given", whereas empty text is refused.
	for (const char *server : {primary, secondary})
		if (server && !netcfg_is_ipv4_text(server) && refuse("DNS server", server))
			return -1;
	write_resolv_conf(primary, secondary);
	if (!store)
		return 0;
	int32_t r = 0;
	// A server that is not given leaves its stored key alone, and a failure on the first key does
	// not keep the second from being stored.
	if (primary && store_value("ip.primarydns", primary) < 0)
		r = -1;
	if (secondary && store_value("ip.secondarydns", secondary) < 0)
		r = -1;
	return r;
}

void netcfg_apply_static_ip(void)
{
	if (stored_value("ip.mode") != "static")
		return;
	// Unreadable keys come back as empty text, which fails the address check, so each missing
	// value skips just its own step.
	std::string address = stored_value("ip.address"), mask = stored_value("ip.submask");
	std::string gateway = stored_value("ip.gateway");
	std::string dns1 = stored_value("ip.primarydns"), dns2 = stored_value("ip.secondarydns");

	if (netcfg_is_ipv4_text(address.c_str()) || !refuse("stored address", address.c_str()))
		set_address(address.c_str());
	// The mask follows the address because setting an address gives the interface a default mask.
	// The gateway comes after both, since a route can only be added to a gateway that is
	// reachable.
	if (netcfg_is_ipv4_text(mask.c_str()) || !refuse("stored netmask", mask.c_str()))
		set_netmask(mask.c_str());
	if (netcfg_is_ipv4_text(gateway.c_str()) || !refuse("stored gateway", gateway.c_str()))
		add_default_route(gateway.c_str());
	/* An unset or bad server gives no line; the good one is still written. */
	write_resolv_conf(netcfg_is_ipv4_text(dns1.c_str()) ? dns1.c_str() : nullptr,
			  netcfg_is_ipv4_text(dns2.c_str()) ? dns2.c_str() : nullptr);
}

void netcfg_test_set_resolv_conf(const char *path)
{
	g_resolv_conf = path ? path : NETCFG_RESOLV_CONF;
}
