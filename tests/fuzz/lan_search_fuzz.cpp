// The LAN device-search datagram on UDP 4000 (any host of the LAN may send
// one), through the listener's callback with a stubbed store and sender.
// The first byte picks the set-up (bit 0: the search bypass is on, bit 1:
// the bytes are a set request addressed to this camera); the rest is the
// datagram after the magic. Checks: no read outside the datagram; every
// answer is the magic and whole items within 1024 bytes; what a set request
// stores is a text the store and the network scripts can take.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common_functions/common_log.h"
#include "search/lan_search.h"

namespace {

const unsigned char k_mac[6] = {0x02, 0x00, 0xc0, 0x00, 0x02, 0x0a};
std::map<std::string, std::string> g_store;

int32_t get(const char *key, char *buffer, int32_t size)
{
	auto it = g_store.find(key);
	if (it == g_store.end())
		return -1;
	snprintf(buffer, static_cast<size_t>(size), "%s", it->second.c_str());
	return 0;
}
int32_t set(const char *key, const char *value)
{
	g_store[key] = value;
	return 0;
}
int32_t commit() { return 0; }
int32_t delete_files(const int32_t *, int32_t) { return 0; }

void send(uint32_t, int32_t port, const void *data, int32_t length)
{
	const auto *d = static_cast<const unsigned char *>(data);
	if (port != SEARCH_LAN_ANSWER_PORT || length < 5 || length > SEARCH_LAN_ANSWER_SIZE || memcmp(d, "KV274", 5) != 0)
		abort();
	int32_t at = 5;
	while (at < length) {
		if (at + 2 > length || at + 2 + d[at + 1] > length)
			abort();
		at += 2 + d[at + 1];
	}
}

int32_t admin_login(const char *user, const char *password, uint32_t)
{
	return strcmp(user, "admin") == 0 && strcmp(password, "pw") == 0 ? 0 : -1;
}
int32_t set_mac(const char *mac) { return strlen(mac) == 17 ? 1 : -1; }
int32_t set_address(const char *text)
{
	unsigned a, b, c, d;
	char end;
	if (sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
		abort();
	return 0;
}
int32_t interface_value(const char *, int32_t, char *out)
{
	strcpy(out, "192.0.2.10");
	return 0;
}
void run(const char *) {}
void reboot() {}
void add_log(const char *, const char *, const char *) {}

const search_lan_ops k_ops = {get,	    set,	 commit,      delete_files, send, admin_login, set_mac,
			      set_address, set_address, set_address, interface_value, run, reboot, add_log};

bool printable_name(const std::string &name)
{
	for (unsigned char c : name)
		if (c < 32 || c == 127 || c == '\'' || c == '\\' || c == '`')
			return false;
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool quiet = (common_set_log_level(CLOG_FATAL), true);
	(void)quiet;
	if (size < 1)
		return 0;
	search_lan_test_set_ops(&k_ops);
	search_lan_reset(k_mac);
	g_store = {{"ip.mode", "static"},	   {"ip.address", "192.0.2.10"}, {"ip.submask", "255.255.255.0"},
		   {"ip.gateway", "192.0.2.1"},	   {"http.port", "80"},		 {"device.name", "cam\xC3\xA9"},
		   {"device.ipscan_bypass", (data[0] & 1) ? "1" : "0"}, {"MODEL_TYPE", "100"},
		   {"pppoe.account", "a"},	   {"ethaddr", "02:00:c0:00:02:0a"}};
	/* The datagram in a buffer of its own size, so that a read past its end
	 * is caught. */
	std::vector<char> datagram(5 + (data[0] & 2 ? 8 : 0) + (size - 1));
	memcpy(datagram.data(), "KV274", 5);
	size_t at = 5;
	if (data[0] & 2) {
		datagram[at++] = 16;
		datagram[at++] = 6;
		memcpy(datagram.data() + at, k_mac, 6);
		at += 6;
	}
	memcpy(datagram.data() + at, data + 1, size - 1);
	search_lan_callback(datagram.data(), static_cast<int32_t>(datagram.size()), nullptr, -1);
	const std::string &port = g_store["http.port"];
	if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
	    atoi(port.c_str()) < 1 || atoi(port.c_str()) > 65535)
		abort();
	if (!printable_name(g_store["device.name"]) ||
	    g_store["MODEL_TYPE"].find_first_not_of("0123456789") != std::string::npos)
		abort();
	return 0;
}
