// UTF-8 decoding and truncation of outside text (names, OSD text): never read
// past the terminator, never store more than count code points, never report
// a length beyond the text or the budget.
#include "common_functions/common_function.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const int32_t count = static_cast<int8_t>(data[0]);
	const int32_t budget = static_cast<int8_t>(data[1]);
	std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
	text = text.c_str();
	std::vector<char> heap(text.begin(), text.end()); // exact size for ASan
	heap.push_back('\0');

	std::vector<int32_t> points(count > 0 ? count : 1);
	int32_t n = common_utf8_to_unicode(heap.data(), points.data(), count);
	if (n < 0 || n > (count > 0 ? count : 0) || static_cast<size_t>(n) > text.size())
		std::abort();

	int32_t len = common_utf8_truncate_length(heap.data(), budget);
	if (len < 0 || static_cast<size_t>(len) > text.size() || (len > 0 && len >= budget))
		std::abort();
	return 0;
}
