/*
 * cgi_audio.cpp - the "audio" CGI (see the header).
 */
#include "cgi_tavik/cgi_audio.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi_tavik/cgi_service.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"

namespace {

enum class kind { flag, range, rate };

// min and max are read for range keys only; flag and rate keys leave them 0 because accepted()
// holds their rules itself.
struct audio_key {
	const char *key;
	kind k;
	int32_t min, max;
};

constexpr audio_key k_keys[] = {
	{"audio0.enable", kind::flag, 0, 0},      {"audio0.input.volume", kind::range, 0, 100},
	{"audio0.input.type", kind::flag, 0, 0},  {"audio0.input.gain", kind::range, 0, 33},
	{"audio0.output.volume", kind::range, 0, 100}, {"audio0.type", kind::flag, 0, 0},
	{"audio0.samplerate", kind::rate, 0, 0},
};

/* The value to store, or none when refused. */
bool accepted(const audio_key &k, const char *value, std::string *store)
{
	int64_t v = 0;
	switch (k.k) {
	// Never refuses: text without a leading number, such as "on", reads as 0 and is stored as "0",
	// while "2" is stored as "1".
	case kind::flag:
		/* Any text: a number other than 0 is on. */
		store->assign(1, std::strtol(value, nullptr, 10) != 0 ? '1' : '0');
		return true;
	case kind::range:
		if (common_parse_int(value, k.min, k.max, &v) != 0)
			return false;
		*store = std::to_string(v);
		return true;
	case kind::rate:
		// The parse bounds alone are not enough: 22050 lies between them but is refused, since
		// only the four listed rates pass.
		if (common_parse_int(value, 8000, 44100, &v) != 0 || (v != 8000 && v != 16000 && v != 32000 && v != 44100))
			return false;
		*store = std::to_string(v);
		return true;
	}
	return false;
}

const cgih_setter_entry k_table[] = {
	{.enabled = 1, .setter = audio_set_audio, .max_level = CGIH_LEVEL_OPERATOR},
	{},
};

} // namespace

int32_t audio_set_audio(connection_data *, parser_data *request, const char *, const char *, int32_t, char *output,
			int32_t output_size)
{
	// Values are collected first and stored in a second loop, so one bad value returns -1 before
	// any key has been written. The key pointers stay valid because they point at the string
	// literals in k_keys.
	std::vector<std::pair<const char *, std::string>> stores;
	for (const audio_key &k : k_keys) {
		const char *value = cgih_get_param(request, k.key);
		if (!value)
			continue;
		// Echoed before the check, so the output also shows a value that is then refused.
		cgih_append_line(output, output_size, k.key, value);
		std::string store;
		if (!accepted(k, value, &store)) {
			CAMD_LOG(CLOG_ERROR, "audio_set_audio: bad value %s=%s", k.key, value);
			return -1;
		}
		stores.emplace_back(k.key, store);
	}
	int32_t result = 0;
	for (const auto &[key, value] : stores)
		if (cgih_store_set(key, value.c_str()) != 0) {
			CAMD_LOG(CLOG_ERROR, "nvramc_set_data_by_key failed, %s=%s", key, value.c_str());
			result = -1;
			break;
		}
	// The commit and the "time" line need at least one stored key and no failed store; a request
	// without audio keys returns 0 without either.
	if (result == 0 && !stores.empty()) {
		cgih_store_commit();
		cgih_append_line(output, output_size, "time", "3");
	}
	// Reached after a failed store and for an empty request too; only a refused value returns
	// before it.
	cgi_service_update_audio();
	return result;
}

// Tries the level query first, then the generic GET, and runs the setter table only if neither
// took the request. The level branch returns -1 after its reply has been sent, so -1 here does not
// by itself mean failure.
int32_t cgih_audio(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		   int32_t keep_alive, int32_t level)
{
	const char *current = cgih_get_param(request, "audio0.current");
	if (current && std::strcmp(current, "info") == 0) {
		char text[64];
		snprintf(text, sizeof text, "audio0.current.db=%d\r\n", cgi_service_audio_level());
		cgih_reply_text(connection, keep_alive, text);
		return -1;
	}
	if (cgih_is_get_nvram_data(connection, request, client_ip, path, keep_alive, CGIH_FILE_IMAGE, 1) == 0)
		return -1;
	return cgih_run_setter_table(k_table, connection, request, client_ip, path, keep_alive, level);
}
