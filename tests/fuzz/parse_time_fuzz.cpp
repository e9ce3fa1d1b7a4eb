// Time texts from requests and settings: any bytes parse or are refused
// without reading past the terminator.
#include "common_functions/common_function.h"

#include <cstdint>
#include <cstdlib>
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
	return 0;
}
