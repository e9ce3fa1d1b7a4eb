// The texts an event subscriber sends: duration texts (timeouts, terms),
// topic expressions, message content filters, push consumer addresses and
// the subscription address parameters. The first byte picks which; the
// rest is the text. Checks: durations give a decimal number and claim a
// designator only when the text has one; filters select only offered
// topics; an accepted consumer address is a dotted host, a port of
// 1..65535 and a path without blanks or control characters.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "onvif/onvif_event_topic.h"
#include "onvif/onvif_service.h"
#include "onvif/onvif_subscription.h"

namespace {

int32_t get(const char *key, char *buffer, int32_t size)
{
	if (strncmp(key, "FEATURE_MAX_DIGITAL_", 20) != 0)
		return -1;
	snprintf(buffer, static_cast<size_t>(size), "%s", "4");
	return 0;
}
int32_t set(const char *, const char *) { return 0; }
int32_t commit() { return 0; }
const onvif_store_ops k_store = {get, set, commit};

void check_selection(const onvif_topic_set &t)
{
	for (const onvif_topic_entry &e : t) {
		if (e.root.empty())
			break;
		if (e.selected && e.enabled != 1)
			abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static bool ready = [] {
		onvif_test_set_store(&k_store);
		onvif_event_topic_table_init();
		return true;
	}();
	(void)ready;
	if (size < 1)
		return 0;
	const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	switch (data[0] % 5) {
	case 0: {
		std::string out;
		int32_t r = onvif_event_parse_duration(&out, text);
		if (out.empty() || out.find_first_not_of("-0123456789") != std::string::npos)
			abort();
		if (r && text.size() > 2 && text.find_first_of("HMS", 2) == std::string::npos)
			abort();
		if (!r && out != "0")
			abort();
		onvif_relay_parse_duration(text);
		break;
	}
	case 1: {
		onvif_topic_set t = onvif_topic_table_copy();
		AddFilter(text, t);
		check_selection(t);
		break;
	}
	case 2: {
		std::string name, value;
		int32_t r = FindMessageContent(&name, &value, text);
		if (name.size() > 127 || value.size() > 127 || (!r && (!name.empty() || !value.empty())))
			abort();
		onvif_topic_set t = onvif_topic_table_copy();
		onvif_topic_apply_content(t, name, value);
		check_selection(t);
		break;
	}
	case 3: {
		onvif_consumer_address c;
		if (!onvif_parse_consumer_address(text, &c))
			break;
		in_addr a{};
		if (inet_pton(AF_INET, c.host.c_str(), &a) != 1 || c.port < 1 || c.port > 65535 || c.path.size() > 95)
			abort();
		for (char ch : c.path)
			if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f)
				abort();
		if (!c.path.empty() && c.path[0] != '/')
			abort();
		break;
	}
	default: {
		onvif_subscription_ref ref = onvif_subscription_ref_parse(text.c_str());
		if (ref.key.size() > ONVIF_SUBSCRIPTION_KEY_DIGITS + 1)
			abort();
		subscribe_ref_exists(ref);
	}
	}
	return 0;
}
