// Motion block lists from the web pages ("mdBlock", read as the viewer
// numbers the grid): any text, orientation, direction and buffer room give
// either the text untouched (no turn) or a list of whole, distinct,
// ascending "<n>v" blocks of the 240-block grid within the room, and
// nothing is written past the room. A list of the result's blocks comes
// back to the same count the other way.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cgi_tavik/md_block.h"

/* md_block.cpp's store read is not what this target looks at. */
int32_t cgih_store_get(const char *, char *, int32_t) { return -1; }

namespace {

/* The count of blocks of a well-formed list, or -1. */
int count_blocks(const char *text)
{
	int count = 0, last = -1;
	for (const char *p = text; *p;) {
		if (*p < '0' || *p > '9')
			return -1;
		char *end = nullptr;
		const long n = strtol(p, &end, 10);
		if (*end != 'v' || n >= 240 || n <= last)
			return -1;
		last = static_cast<int>(n);
		count++;
		p = end + 1;
	}
	return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	const md_orientation o{data[0] & 1, (data[0] >> 1) & 1, (data[0] >> 2) & 1};
	const int32_t direction = (data[0] >> 3) & 1;
	const size_t room = 1 + data[1] * 4u;
	const size_t n = size - 2;
	std::vector<char> buf(std::max(room, n + 1) + 16, 'x');
	std::copy(data + 2, data + size, buf.begin());
	buf[std::min(n, room - 1)] = '\0';
	const std::vector<char> before = buf;

	md_block_convert(o, direction, buf.data(), room);
	for (size_t i = room; i < buf.size(); i++)
		if (buf[i] != before[i])
			abort();
	if (!o.mirror && !o.flip && !o.rotate) {
		if (buf != before)
			abort();
		return 0;
	}
	const int blocks = count_blocks(buf.data());
	if (blocks < 0 || strnlen(buf.data(), room) >= room)
		abort();
	std::vector<char> again(buf.data(), buf.data() + strlen(buf.data()));
	again.resize(1024, '\0');
	md_block_convert(o, !direction, again.data(), again.size());
	if (count_blocks(again.data()) != blocks)
		abort();
	return 0;
}
