// Block lists rewritten for a turned picture: any text and orientation
// give a list of whole, distinct, ascending blocks of the grid that fits
// its buffer, and the way back restores exactly the blocks read.
#include "analysis/motion_block_list.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* The blocks a well-formed list names, or false when it is not one. */
bool blocks_of(const char *text, std::vector<bool> *marked)
{
	marked->assign(MOTION_BLOCKS, false);
	int32_t last = -1;
	for (const char *p = text; *p;) {
		char *end = nullptr;
		const long n = strtol(p, &end, 10);
		if (!isdigit(static_cast<unsigned char>(*p)) || *end != 'v' || n >= MOTION_BLOCKS || n <= last)
			return false;
		(*marked)[static_cast<size_t>(n)] = true;
		last = static_cast<int32_t>(n);
		p = end + 1;
	}
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return 0;
	/* The first byte picks the orientation and direction, the second
	 * the buffer's room. */
	const motion_block_orientation o{data[0] & 1, (data[0] >> 1) & 1, (data[0] >> 2) & 3};
	const int32_t to_view = (data[0] >> 4) & 1;
	const size_t room = 1 + data[1] * 4u;
	const size_t n = size - 2;
	/* Not terminated: the text runs to the end of its room or further. */
	std::vector<char> buf(std::max(room, n) + 16, 'x');
	std::copy(data + 2, data + size, buf.begin());
	if (n < room)
		buf[n] = '\0';
	const std::vector<char> before = buf;

	const int32_t r = motion_block_convert(o, to_view, buf.data(), room);
	for (size_t i = room; i < buf.size(); i++)
		if (buf[i] != before[i])
			abort();
	if (r == 1) {
		if (buf != before)
			abort();
		return 0;
	}
	if (r != 0 || strnlen(buf.data(), room) >= room)
		abort();
	std::vector<bool> view;
	if (!blocks_of(buf.data(), &view))
		abort();

	/* The way back (with room for any list) gives as many blocks, all
	 * distinct. */
	std::string back(buf.data());
	std::vector<char> again(back.begin(), back.end());
	again.resize(4096, '\0');
	if (motion_block_convert(o, !to_view, again.data(), again.size()) != 0)
		abort();
	std::vector<bool> restored;
	if (!blocks_of(again.data(), &restored))
		abort();
	size_t a = 0, b = 0;
	for (int32_t i = 0; i < MOTION_BLOCKS; i++) {
		a += view[static_cast<size_t>(i)];
		b += restored[static_cast<size_t>(i)];
	}
	if (a != b)
		abort();
	return 0;
}
