/* The lens microcontroller line: random bytes fed in random chunks at
 * random times, with gap ticks in between, while nobody waits; a frame
 * ends at most once per tick and the line never fails. */
#include "camd/tmpm342.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	tmpm342_line *line = tmpm342_line_create(nullptr);
	if (!line)
		return 0;
	int64_t now = 0;
	size_t at = 0;
	while (at < size) {
		/* Chunk header: low 6 bits length, top bit a tick after it, the
		 * next bit a pause of 40 ms before it. */
		const uint8_t h = data[at++];
		size_t n = h & 0x3F;
		if (n > size - at)
			n = size - at;
		now += (h & 0x40) ? 40000 : 1;
		const int32_t ended = tmpm342_line_feed(line, data + at, static_cast<int32_t>(n), now);
		at += n;
		if (ended != 0 && ended != 1)
			abort();
		if (h & 0x80) {
			now += 10000;
			if (tmpm342_line_tick(line, now) == 1 && tmpm342_line_tick(line, now + 100000) != 0)
				abort();
		}
	}
	tmpm342_line_destroy(line);
	return 0;
}
