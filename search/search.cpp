#include "search/search.h"

#include <atomic>
#include <cstring>

#include "camd/ipcam_service.h"
#include "common_functions/common_log.h"
#include "component/event_manager.h"
#include "component/not_built.h"
#include "component/udp_server.h"
#include "nvramd/nvram_client.h"

namespace {

udpserver *g_plugin_socket = nullptr;
std::atomic<search_trigger_fn> g_trigger{nullptr};

constexpr int32_t k_header_size = 13;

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
	if (text_length < 0 || text_length > length - k_header_size) {
		CAMD_LOG(CLOG_WARN, "plug-in event: text length %d beyond the datagram (%d bytes)\n", text_length,
			 length);
		return 0;
	}
	search_trigger_fn trigger = g_trigger.load();
	int32_t r = (trigger ? trigger : TriggerH)(SEARCH_PLUGIN_TRIGGER_TYPE, 0, 3, 0, 0, 0, data + k_header_size,
						   text_length, 1, 1);
	CAMD_LOG(CLOG_INFO, "plug-in event: %d bytes of text, trigger %d: %d\n", text_length,
		 SEARCH_PLUGIN_TRIGGER_TYPE, r);
	return 0;
}

void search_init()
{
	NOT_BUILT_ONCE("Search");
	service_context *ctx = service_get_context();
	if (!g_plugin_socket && ctx && ctx->nvram && nvramc_get_int_by_key(ctx->nvram, "FEATURE_SYS_VPKG") == 1)
		g_plugin_socket = udp_unix_init(SEARCH_UDP_UNIX_PATH, search_udp_unix_callback);
}

void search_close()
{
	udp_unix_free(g_plugin_socket);
	g_plugin_socket = nullptr;
}

void search_test_set_trigger(search_trigger_fn fn) { g_trigger = fn; }
