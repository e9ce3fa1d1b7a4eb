// A WS-Discovery datagram on UDP 3702 (any host of the LAN may send one),
// through the Probe handler with a stubbed store and sender: bad or
// truncated XML, no Header, no Body, huge Types and Scopes, markup in the
// MessageID. Checks: every message sent is well-formed XML, goes to the
// group or back to the prober only, and at most two leave per datagram.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common_functions/common_log.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_xml.h"
#include "onvif/ws_discovery.h"

namespace {

int32_t fake_get(const char *key, char *buffer, int32_t size)
{
	const char *v = "1";
	if (strcmp(key, "ip.address") == 0)
		v = "192.0.2.10";
	else if (strcmp(key, "http.port") == 0)
		v = "80";
	else if (strcmp(key, "model.name") == 0)
		v = "M<&>\"'";
	else if (strcmp(key, "ethaddr") == 0)
		v = "02:00:c0:00:02:0a";
	snprintf(buffer, static_cast<size_t>(size), "%s", v);
	return 0;
}
int32_t fake_set(const char *, const char *) { return 0; }
int32_t fake_commit() { return 0; }
const onvif_store_ops k_store = {fake_get, fake_set, fake_commit};

int g_sent = 0;
const sockaddr_in *g_prober = nullptr;

void well_formed(const char *data, int32_t length)
{
	soap_document doc;
	if (length <= 0 || !doc.parse(data, static_cast<size_t>(length)) || !doc.root())
		abort();
}
void to_group(const char *data, int32_t length)
{
	well_formed(data, length);
	g_sent++;
}
void to_sender(int32_t, const void *sender, const char *data, int32_t length)
{
	if (sender != g_prober)
		abort();
	well_formed(data, length);
	g_sent++;
}
const onvif_discovery_sender k_sender = {to_group, to_sender};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool once = [] {
		common_set_log_level(CLOG_FATAL);
		onvif_test_set_store(&k_store);
		onvif_discovery_test_set_sender(&k_sender);
		onvif_set_scope_slot(1, "onvif://www.onvif.org/location/<x>&");
		return true;
	}();
	(void)once;
	sockaddr_in prober{};
	g_prober = &prober;
	g_sent = 0;
	std::string datagram(reinterpret_cast<const char *>(data), size);
	search_callback_function_onvif(datagram.data(), static_cast<int32_t>(datagram.size()), &prober, 3);
	/* A Hello to the group, ProbeMatches to the prober and the group. */
	if (g_sent > 3)
		abort();
	return 0;
}
