// One read of the IR receiver, of any bytes and length (the receiver hands
// at most 63 bytes a read; longer inputs check that nothing past that is
// touched): parsed, and parsed again as the same bytes: same answer.
#include "component/events/smart_event.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* An exact-size copy, so reading past the given length is caught. */
	std::vector<char> text(data, data + size);
	const int32_t length = static_cast<int32_t>(size > 4096 ? 4096 : size);
	int32_t a = 0, b = 0;
	const int32_t ra = sevent_parse_ir_text(text.data(), length, &a);
	const int32_t rb = sevent_parse_ir_text(text.data(), length, &b);
	if (ra != rb || (ra == 0 && a != b))
		abort();
	if (ra != (length >= 5 ? 0 : -1))
		abort();
	return 0;
}
