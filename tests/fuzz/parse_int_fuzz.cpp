// Request values read as numbers: any bytes give either the exact number
// the text spells within the range, or a refusal (never a wrapped value).
#include "common_functions/common_function.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

/* The value the text spells, computed wide; false for no whole number or
 * one beyond 128 bits' comfort. */
bool spelled(const char *text, __int128 *out)
{
	bool negative = *text == '-';
	if (negative)
		text++;
	if (!*text)
		return false;
	__int128 v = 0;
	for (; *text; text++) {
		if (*text < '0' || *text > '9')
			return false;
		if (v > (static_cast<__int128>(1) << 100))
			v = static_cast<__int128>(1) << 100; /* far outside any range */
		else
			v = v * 10 + (*text - '0');
	}
	*out = negative ? -v : v;
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<char> text(data, data + size);
	text.push_back('\0');
	static const int64_t ranges[][2] = {
		{1, 3}, {0, INT32_MAX}, {INT32_MIN, INT32_MAX}, {0, INT64_MAX}, {INT64_MIN, INT64_MAX}, {-5, 10},
	};
	__int128 want = 0;
	bool number = spelled(text.data(), &want);
	for (const auto &r : ranges) {
		int64_t got = 0;
		int32_t result = common_parse_int(text.data(), r[0], r[1], &got);
		/* A '-' is taken only where the range has negative numbers. */
		bool ok = number && want >= r[0] && want <= r[1] && (text[0] != '-' || r[0] < 0);
		if (result != (ok ? 0 : -1) || (ok && got != want))
			std::abort();
	}
	return 0;
}
