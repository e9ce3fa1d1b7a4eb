/*
 * search.cpp - discovery sockets, the plug-in event reader and the
 * interface helpers.
 *
 * Sections: plug-in events; discovery handler; state and interfaces;
 * life cycle.
 */
#include "search/search.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "camd/ipcam_service.h"
#include "common_functions/attached_table.h"
#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "component/media/udp_server.h"
#include "nvramd/nvram_client.h"
#include "search/lan_search.h"

/* ================================ plug-in events ================================ */

namespace {

// Null means no replacement is set, and the reader then falls back to TriggerH. The pointer is
// atomic because the setter and the socket's callback may run on different threads.
std::atomic<search_trigger_fn> g_trigger{nullptr};

// 4 + 1 + 4 + 4 bytes ahead of the text. A datagram of exactly 13 bytes is still valid and carries
// an empty text.
constexpr int32_t k_header_size = 13;

// Builds the value byte by byte, so the odd offsets 5 and 9 need no alignment. Each byte is
// widened to unsigned before its shift, which keeps a high top byte from overflowing a signed int;
// FF FF FF FF comes out as -1.
int32_t read_le32(const char *p)
{
	const auto *b = reinterpret_cast<const unsigned char *>(p);
	return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
				    static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

} // namespace

int32_t search_udp_unix_callback(const char *data, int32_t length, const void *, int32_t)
{
	if (!data || length < k_header_size || memcmp(data, "UMV0", 4) != 0 || data[4] != '1' ||
	    read_le32(data + 5) != 0)
		return 0;
	/* The text must lie inside the datagram. */
	int32_t text_length = read_le32(data + 9);
	// The length check above guarantees at least 13 bytes, so the subtraction cannot go negative:
	// a 20-byte datagram allows at most 7 bytes of text. Adding the header size to text_length
	// instead could overflow on a huge value.
	if (text_length < 0 || text_length > length - k_header_size) {
		CAMD_LOG(CLOG_WARN, "plug-in event: text length %d beyond the datagram (%d bytes)\n", text_length,
			 length);
		return 0;
	}
	// Loaded once, so the pointer tested is also the pointer called even if the setter runs in
	// between.
	search_trigger_fn trigger = g_trigger.load();
	int32_t r = (trigger ? trigger : TriggerH)(SEARCH_PLUGIN_TRIGGER_TYPE, 0, 3, 0, 0, 0, data + k_header_size,
						   text_length, 1, 1);
	CAMD_LOG(CLOG_INFO, "plug-in event: %d bytes of text, trigger %d: %d\n", text_length,
		 SEARCH_PLUGIN_TRIGGER_TYPE, r);
	return 0;
}

void search_test_set_trigger(search_trigger_fn fn) { g_trigger = fn; }

/* ================================ discovery handler ================================ */

namespace {

attached_table<search_discovery_ops> g_discovery;

// A plain function with the listener's callback signature. It goes through g_discovery on every
// datagram, so the socket does not depend on which handler is attached when it opens.
int32_t discovery_datagram(const char *data, int32_t length, const void *sender, int32_t socket)
{
	return g_discovery.call(&search_discovery_ops::datagram, -1, data, length, sender, socket);
}

} // namespace

void search_attach_discovery(const search_discovery_ops *ops) { g_discovery.attach(ops); }

/* ================================ state and interfaces ================================ */

namespace {

// search_device_mac and get_mac both return a pointer to this one array, so a later get_mac(1)
// also changes what earlier callers see.
unsigned char g_mac[6];
search_feature_values g_features;
std::atomic<const char *> g_route_file{"/proc/net/route"};

nvram_client *store()
{
	service_context *ctx = service_get_context();
	return ctx ? ctx->nvram : nullptr;
}

/* One ioctl of the SIOCGIF family on a fresh datagram socket. */
bool interface_request(const char *name, unsigned long request, ifreq *req)
{
	// At most 15 characters pass, which leaves room for the terminating zero in ifr_name.
	if (!name || strlen(name) >= IFNAMSIZ)
		return false;
	int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		perror("interface socket");
		return false;
	}
	*req = ifreq{};
	strncpy(req->ifr_name, name, IFNAMSIZ - 1);
	req->ifr_addr.sa_family = AF_INET;
	int r = ioctl(fd, request, req);
	close(fd);
	return r == 0;
}

void log_mac(const unsigned char *m)
{
	CAMD_LOG(CLOG_INFO, "MAC %2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X\n", m[0], m[1], m[2], m[3], m[4], m[5]);
}

} // namespace

const search_feature_values &search_features() { return g_features; }
const unsigned char *search_device_mac() { return g_mac; }

void search_device_uuid(char *buffer, size_t size)
{
	if (!buffer || size == 0)
		return;
	memset(buffer, 0, size);
	char mac[64] = {};
	nvram_client *nv = store();
	if (nv)
		nvramc_get_data_by_key(nv, "ethaddr", mac, sizeof mac, nullptr, nullptr);
	// "00:1A:2B:3C:4D:5E" is read at 0, 3, 6, 9, 12 and 15 and gives "001A2B3C4D5E". Without a
	// store mac stays empty, and the result is the fixed prefix alone.
	std::string digits;
	/* Two digits a group at their fixed places of "xx:xx:xx:xx:xx:xx". */
	for (size_t at = 0; at + 1 < strlen(mac) && digits.size() < 12; at += 3)
		digits.append(mac + at, 2);
	// The full text takes 24 + 12 characters and a zero, so a buffer under 37 bytes gets a
	// shortened one.
	snprintf(buffer, size, "00000000-0000-0000-0000-%s", digits.c_str());
}

int32_t get_mask_by_interface(const char *interface_name, char *output)
{
	ifreq req;
	if (!output || !interface_request(interface_name, SIOCGIFNETMASK, &req))
		return -1;
	char text[INET_ADDRSTRLEN];
	if (!inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&req.ifr_netmask)->sin_addr, text, sizeof text))
		return -1;
	strcpy(output, text);
	return 0;
}

int32_t get_mac_by_interface(const char *interface_name, unsigned char *output)
{
	ifreq req;
	if (!output || !interface_request(interface_name, SIOCGIFHWADDR, &req))
		return -1;
	memcpy(output, req.ifr_hwaddr.sa_data, 6);
	return 0;
}

const unsigned char *get_mac(int32_t which)
{
	// A failed read leaves g_mac as it was, so the previous address is logged and returned;
	// search_init clears the array first for that reason.
	get_mac_by_interface(which == 1 ? "wlan0" : "eth0", g_mac);
	log_mac(g_mac);
	return g_mac;
}

namespace {

/* The gateway of the first default route with the up and gateway flags,
 * of interface_name or (nullptr) of any interface. */
int32_t route_gateway(const char *interface_name, char *output, size_t size)
{
	FILE *f = fopen(g_route_file.load(), "re");
	if (!f)
		return -1;
	char line[512];
	int32_t r = -1;
	// The first line holds the column headings and is dropped.
	if (fgets(line, sizeof line, f)) {
		while (r != 0 && fgets(line, sizeof line, f)) {
			char name[64];
			unsigned long destination = 0, gateway = 0, flags = 0, rest[7];
			// All eleven columns must parse; a line that falls short ends the search.
			if (sscanf(line, "%63s %lx %lx %lx %lu %lu %lu %lx %lu %lu %lu", name, &destination, &gateway,
				   &flags, &rest[0], &rest[1], &rest[2], &rest[3], &rest[4], &rest[5], &rest[6]) != 11)
				break;
			// Bit 1 is "up" and bit 2 "gateway": flags 0003 pass, 0001 do not. Destination 0 marks
			// a default route.
			if ((interface_name && strcmp(name, interface_name) != 0) || (flags & 3) != 3 ||
			    gateway == 0 || destination != 0)
				continue;
			in_addr a{};
			// The kernel prints the address word as it lies in memory, so no byte swap is needed:
			// on a little-endian machine 0101A8C0 is 192.168.1.1.
			a.s_addr = static_cast<in_addr_t>(gateway);
			char text[INET_ADDRSTRLEN];
			if (inet_ntop(AF_INET, &a, text, sizeof text)) {
				snprintf(output, size, "%s", text);
				// Also ends the loop, so the first matching route wins.
				r = 0;
			}
		}
	}
	fclose(f);
	return r;
}

} // namespace

int32_t search_get_gateway_by_route(const char *interface_name, char *output)
{
	if (!interface_name || !output)
		return -1;
	return route_gateway(interface_name, output, INET_ADDRSTRLEN);
}

int32_t search_get_default_gateway(char *output, int32_t size)
{
	if (!output || size <= 0)
		return -1;
	return route_gateway(nullptr, output, static_cast<size_t>(size));
}

// Only the pointer is kept, so path must stay valid for as long as it is in use.
void search_test_set_route_file(const char *path) { g_route_file = path ? path : "/proc/net/route"; }

/* ================================ life cycle ================================ */

namespace {

udpserver *g_lan_socket = nullptr;
udpserver *g_wsd_socket = nullptr;
udpserver *g_plugin_socket = nullptr;

// Without a store every feature reads as 0, which also keeps the plug-in socket closed.
int32_t feature(nvram_client *nv, const char *key) { return nv ? nvramc_get_int_by_key(nv, key) : 0; }

} // namespace

void search_init()
{
	CAMD_LOG(CLOG_INFO, "[%s] [%s] [%d], search_init\n", __FILE__, __func__, __LINE__);
	// A repeated start closes the old sockets first; otherwise their pointers would be overwritten
	// and could no longer be freed.
	if (g_lan_socket || g_wsd_socket || g_plugin_socket)
		search_close();
	nvram_client *nv = store();
	memset(g_mac, 0, sizeof g_mac);
	get_mac(0);
	// The values are positional and must follow the field order of search_feature_values.
	g_features = {feature(nv, "FEATURE_AUDIO_OUT"),	      feature(nv, "FEATURE_AUDIO_IN"),
		      feature(nv, "FEATURE_MAX_DIGITAL_OUTPUT"), feature(nv, "FEATURE_MAX_DIGITAL_INPUT"),
		      feature(nv, "FEATURE_SYS_AUTO_FOCUS"),	      feature(nv, "audio0.enable"),
		      feature(nv, "FEATURE_SYS_SD_CARD")};
	// Must come before the listener opens, since search_lan_callback can run on the socket's
	// thread from then on.
	search_lan_reset(g_mac);
	g_lan_socket = udpserver_init(nullptr, SEARCH_LAN_PORT, 0, search_lan_callback);
	g_wsd_socket = udpserver_init(SEARCH_WSD_GROUP, SEARCH_WSD_PORT, 1, discovery_datagram);
	if (feature(nv, "FEATURE_SYS_VPKG") != 0) {
		g_plugin_socket = udp_unix_init(SEARCH_UDP_UNIX_PATH, search_udp_unix_callback);
		emtrigger_register(SEARCH_PLUGIN_TRIGGER_TYPE, 0, 0);
	}
}

void search_close()
{
	CAMD_LOG(CLOG_INFO, "[%s] [%s] [%d], search_close start\n", __FILE__, __func__, __LINE__);
	udpserver_free(g_lan_socket);
	udpserver_free(g_wsd_socket);
	udp_unix_free(g_plugin_socket);
	// Cleared so that the next search_init does not take freed sockets for open ones.
	g_lan_socket = g_wsd_socket = g_plugin_socket = nullptr;
	CAMD_LOG(CLOG_INFO, "[%s] [%s] [%d], search_close end\n", __FILE__, __func__, __LINE__);
}
