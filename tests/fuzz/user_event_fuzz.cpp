// One user event's keys as the event pages may store them: line k of the
// input is the value of key k of the event (name, event, then per condition
// c_name, c_time, c_trigger, c_schedule, c_action); missing lines are absent
// keys. The event is loaded, written back, and the written text loaded
// again: it must give the same rule and the same text once more.
#include "common_functions/common_log.h"
#include "component/events/smart_event.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using key_map = std::map<std::string, std::string>;

std::vector<std::string> event_keys()
{
	std::vector<std::string> keys = {"event.name0000", "event.event0000"};
	const char *forms[] = {"event.c_name0000%04d", "event.c_time0000%04d", "event.c_trigger0000%04d",
			       "event.c_schedule0000%04d", "event.c_action0000%04d"};
	for (int c = 0; c < 5; c++)
		for (const char *f : forms) {
			char key[64];
			snprintf(key, sizeof key, f, c);
			keys.push_back(key);
		}
	return keys;
}

key_map write_back(event_setting *setting)
{
	key_map out;
	sevent_format_custom_event(setting, [&](const char *k, const char *v) { out[k] = v; });
	return out;
}

void load(const key_map &keys, event_setting *loaded, event_setting *configured)
{
	sevent_parse_custom_event(0, [&](const char *k) -> const char * {
		auto it = keys.find(k);
		return it == keys.end() ? nullptr : it->second.c_str();
	}, loaded, configured);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const std::vector<std::string> keys = [] {
		g_log_threshold = -2;
		return event_keys();
	}();
	if (size > 16384)
		return 0;
	key_map input;
	std::string text(reinterpret_cast<const char *>(data), size);
	size_t pos = 0;
	for (size_t k = 0; k < keys.size() && pos <= text.size(); k++) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		input[keys[k]] = text.substr(pos, end - pos);
		pos = end + 1;
	}
	auto a = std::make_unique<event_setting>(), a_cfg = std::make_unique<event_setting>();
	auto b = std::make_unique<event_setting>(), b_cfg = std::make_unique<event_setting>();
	load(input, a.get(), a_cfg.get());
	key_map first = write_back(a_cfg.get());
	load(first, b.get(), b_cfg.get());
	if (memcmp(a_cfg.get(), b_cfg.get(), sizeof *a_cfg) != 0)
		std::abort();
	if (write_back(b_cfg.get()) != first)
		std::abort();
	return 0;
}
