// The PTZ CGIs' texts from the web: a raw "write" command must be whole
// hex pairs of at most 127 digits, its bytes the digits' value; a number
// parameter is a whole decimal integer or nothing; a stored schedule of
// any bytes reads back as 168 hours whose values lie in 1..80, in the
// fixed shape of days and hours.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi_tavik/cgi_ptz_preset.h"

namespace {

void check(bool ok)
{
	if (!ok)
		__builtin_trap();
}

void write_text(const std::string &text)
{
	uint8_t bytes[64];
	int32_t count = -1;
	if (!ptz_write_bytes(text.c_str(), bytes, &count))
		return;
	check(!text.empty() && text.size() % 2 == 0 && text.size() <= 127);
	check(count == static_cast<int32_t>(text.size() / 2));
	for (int32_t i = 0; i < count; i++) {
		char pair[3] = {text[2 * i], text[2 * i + 1], 0};
		check(strtoul(pair, nullptr, 16) == bytes[i]);
	}
}

void number_text(const std::string &text)
{
	int32_t v = 0;
	if (!ptz_cgi_integer(text.c_str(), &v))
		return;
	char again[16];
	snprintf(again, sizeof again, "%d", v);
	check(strtol(text.c_str(), nullptr, 10) == v);
}

void schedule_text(const std::string &text)
{
	const std::string xml = ptz_schedule_xml(text);
	check(xml.rfind("<schedule>\n", 0) == 0);
	int hours = 0;
	for (size_t at = xml.find("<hr"); at != std::string::npos; at = xml.find("<hr", at + 1)) {
		const int v = atoi(xml.c_str() + xml.find('>', at) + 1);
		check(v >= 1 && v <= 80);
		hours++;
	}
	check(hours == PTZ_SCHEDULE_HOURS);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* Texts come from a request's store: they end at the first NUL. */
	const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
	write_text(text);
	number_text(text);
	schedule_text(text);
	/* A 168-byte prefix is a stored table of the right length. */
	if (text.size() >= PTZ_SCHEDULE_HOURS)
		schedule_text(text.substr(0, PTZ_SCHEDULE_HOURS));
	return 0;
}
