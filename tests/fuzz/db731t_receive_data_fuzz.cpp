// Fuzzes the I/O board's reply parser with bytes from the serial line, cut
// into random pieces: each piece is either offered byte by byte (as the
// receive thread does) or appended at once, so the parser also meets
// buffers that run past the end of a frame.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "component/events/mcu_protocol_db731t.h"

namespace {

int32_t no_send(void *, const uint8_t *, int32_t) { return 0; }

void check_report(int32_t, const db731t_report *r, int32_t)
{
	if (r->length < 1 || r->length > 251)
		__builtin_trap();
	volatile uint8_t sink = 0;
	for (int32_t i = 0; i < r->length; ++i)
		sink = sink ^ r->data[i];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static int dummy;
	db731t_instance *in = db731t_create(&dummy, no_send, check_report, 1);
	std::vector<uint8_t> buf;
	size_t pos = 0;
	while (pos < size) {
		const uint8_t ctl = data[pos++];
		size_t len = (ctl & 0x3F) + 1;
		const bool bytewise = ctl & 0x80;
		len = std::min(len, size - pos);
		for (size_t i = 0; i < len; ++i) {
			buf.push_back(data[pos + i]);
			if (buf.size() >= 512)
				buf.clear();
			if (!bytewise && i + 1 < len)
				continue;
			/* An exact-size copy so that a read past the end is caught. */
			std::vector<uint8_t> view(buf);
			int32_t r = db731t_receive_data(in, view.data(), static_cast<int32_t>(view.size()));
			if (r < -1 || r > 1)
				__builtin_trap();
			if (r != 0)
				buf.clear();
		}
		pos += len;
	}
	db731t_free(in);
	return 0;
}
