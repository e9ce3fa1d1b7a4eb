// Time texts from requests and settings: any bytes parse or are refused
// without reading past the terminator (or past the length given). A compact
// time that is taken prints back as the same digits, and its day exists.
#include "common_functions/common_function.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<char> text(data, data + size);
	text.push_back('\0');
	int64_t seconds = 0;
	int r = common_parse_time_string(text.data(), &seconds);
	if (r != 0 && r != 1)
		std::abort();

	/* The exact bytes, no terminator: a read past them is caught by ASan. */
	std::vector<char> exact(data, data + size);
	struct tm fields {};
	if (common_parse_compact_time(exact.data(), exact.size(), &fields) == 0) {
		char back[32];
		std::snprintf(back, sizeof back, "%04d%02d%02d%s%02d%02d%02d", fields.tm_year + 1900, fields.tm_mon + 1,
			      fields.tm_mday, size == 15 ? "_" : "", fields.tm_hour, fields.tm_min, fields.tm_sec);
		if (std::string(back) != std::string(exact.begin(), exact.end()))
			std::abort();
		struct tm normal = fields;
		if (timegm(&normal) == static_cast<time_t>(-1) || normal.tm_mday != fields.tm_mday ||
		    normal.tm_mon != fields.tm_mon)
			std::abort();
	}
	return 0;
}
