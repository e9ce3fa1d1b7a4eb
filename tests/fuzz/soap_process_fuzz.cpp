// The SOAP entry's dispatch on outside bytes, as an anonymous caller with
// whatever WS-Security Header the bytes carry (no account exists, so a
// token is never good): bad or truncated XML, no Body, deep nesting, long
// tokens. The answer is a result the entry knows how to send, and every
// reply text it lets out is well-formed XML, settings with markup in them
// included.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common_functions/common_log.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_entry.h"
#include "onvif/soap_reply.h"
#include "onvif/soap_xml.h"

namespace {

/* Settings that need escaping wherever a reply shows them. */
int32_t fake_get(const char *key, char *buffer, int32_t size)
{
	const char *v = "1";
	if (strcmp(key, "ip.address") == 0)
		v = "192.0.2.10&<x>";
	else if (strcmp(key, "http.port") == 0)
		v = "8080\"'";
	else if (strcmp(key, "time.ntp_timezone") == 0)
		v = "Asia/<Taipei>";
	else if (strcmp(key, "model.name") == 0)
		v = "M<&>\"'";
	snprintf(buffer, static_cast<size_t>(size), "%s", v);
	return 0;
}
int32_t fake_set(const char *, const char *) { return 0; }
int32_t fake_commit() { return 0; }
const onvif_store_ops k_store = {fake_get, fake_set, fake_commit};

bool known_result(int32_t r)
{
	if ((r >= SOAP_OK && r <= SOAP_OK_THEN_REBOOT) || r == SOAP_CHALLENGE || r == SOAP_CHALLENGE_LEVEL)
		return true;
	for (int32_t i = 1; i < soap_fault_count; i++)
		if (soap_fault_table[i].code == r)
			return true;
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const bool quiet = (common_set_log_level(CLOG_FATAL), true);
	(void)quiet;
	onvif_test_set_store(&k_store);
	std::string body(reinterpret_cast<const char *>(data), size);
	body.push_back('\0');
	auto reply = std::make_unique<char[]>(SOAP_REPLY_SIZE);
	memset(reply.get(), 0, SOAP_REPLY_SIZE);
	int32_t r = soap_process(nullptr, nullptr, body.data(), body.size(), reply.get(), SOAP_AUTH_NONE);
	if (!known_result(r))
		abort();
	/* Anonymous callers never reach a reboot or a setter. */
	if (r == SOAP_OK_THEN_REBOOT)
		abort();
	if (r >= SOAP_OK && r <= SOAP_OK_UNSUBSCRIBE) {
		if (!reply[0] || strnlen(reply.get(), SOAP_REPLY_SIZE) == SOAP_REPLY_SIZE)
			abort();
		std::string wrapped = std::string("<r>") + reply.get() + "</r>";
		soap_document doc;
		if (!doc.parse(wrapped.data(), wrapped.size()))
			abort();
	}
	return 0;
}
