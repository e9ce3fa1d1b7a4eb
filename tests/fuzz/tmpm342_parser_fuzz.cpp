/* The lens microcontroller reply parser: random bytes fed in random chunks
 * over a channel whose three slots start in any request state, with gap
 * ticks in between; the frame never outgrows its buffer and every slot stays
 * in a known state. */
#include "camd/tmpm342.h"
#include "common_functions/common_function.h"
#include "common_functions/uart_functions.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;
	/* A port that swallows every write. */
	static const int sink = open("/dev/null", O_WRONLY);
	uart_handle port{};
	port.fd = sink;
	tmpm342_channel ch{};
	ch.uart = (data[0] & 0x80) ? &port : nullptr;
	for (int i = 0; i < 3; i++) {
		tmpm342_request &s = ch.slots[i];
		s.state = data[1 + i] % 15;
		s.handler = (data[1 + i] & 0x80) ? tmpm342_raw_handler : tmpm342_command_handler;
		s.command_id = static_cast<uint64_t>(i + 5);
		s.frame_length = 3;
	}
	size_t at = 4;
	while (at < size) {
		/* Chunk header: low 6 bits length, top bit a gap tick after it. */
		const uint8_t h = data[at++];
		size_t n = h & 0x3F;
		if (n > size - at)
			n = size - at;
		tmpm342_parse_bytes(&ch, data + at, static_cast<int32_t>(n));
		at += n;
		if (h & 0x80)
			tmpm342_channel_tick(&ch, common_get_monotonic_us() + 60000);
		if (ch.length < 0 || ch.length > TMPM342_FRAME_MAX)
			abort();
		for (const auto &s : ch.slots)
			if (s.state < 0 || s.state > 14 || s.reply_length < 0 || s.reply_length > TMPM342_FRAME_MAX)
				abort();
	}
	return 0;
}
