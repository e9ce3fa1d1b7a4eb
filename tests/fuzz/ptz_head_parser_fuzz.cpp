/* The pan/tilt head's reply parser fed as the receive thread feeds it: one
 * byte more per call, the gathered bytes dropped once a call returns 1 or -1.
 * Results stay within 1/0/-1 and a consumed frame has its type's length. */
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"

#include <cstdlib>
#include <cstring>

namespace {

int32_t report(void *, int64_t, void *) { return 0; }
int32_t write_ok(uart_handle *, const void *, int32_t) { return 0; }

tavikpt_data *head()
{
	static tavikpt_data *d = tavikpt_create(nullptr, write_ok, nullptr, 0, 0, 9000, -1000, 1, report);
	return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	uint8_t frame[512];
	int32_t fill = 0;
	tavikpt_reply scratch;
	for (size_t i = 0; i < size; i++) {
		if (fill >= static_cast<int32_t>(sizeof frame))
			fill = 0;
		frame[fill++] = data[i];
		const int32_t r = tavikpt_parse_received_data(head(), frame, fill, &scratch);
		if (r < -1 || r > 1)
			abort();
		if (r == 1 && fill != 7 && fill != 9 && fill != 16 && fill != 130)
			abort();
		if (r != 0)
			fill = 0;
	}
	return 0;
}
