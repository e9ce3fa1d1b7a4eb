/*
 * md_block.cpp - motion block lists between the viewer's and the sensor's
 * numbering (see the header).
 */
#include "cgi_tavik/md_block.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_log.h"

namespace {

// Renumbers motion block lists by way of a set of marks: the text is parsed into one flag per
// block of the 20 x 12 grid, each number passing through one of two inverse mappings, and the list
// is then written back from the flags. The marks are what make the result ascending and free of
// duplicates, and they let input and output share one buffer.
constexpr int32_t k_cols = 20, k_rows = 12, k_blocks = k_cols * k_rows;

int32_t stored_of_view(const md_orientation &o, int32_t n)
{
	int32_t x = n % k_cols, y = n / k_cols;
	if (o.mirror)
		x = k_cols - 1 - x;
	if (o.flip)
		y = k_rows - 1 - y;
	// Turned numbering runs down columns of 12, starting at the right: block 25 is x 5, y 1,
	// stored as 1 + 12 * 14 = 169.
	return o.rotate ? y + k_rows * (k_cols - 1 - x) : x + k_cols * y;
}

int32_t view_of_stored(const md_orientation &o, int32_t s)
{
	int32_t x = s % k_cols, y = s / k_cols;
	// Undone in reverse order, the turn before mirror and flip: 169 gives x 19 - 14 = 5 and y 1,
	// so 25 again.
	if (o.rotate) {
		x = k_cols - 1 - s / k_rows;
		y = s % k_rows;
	}
	if (o.mirror)
		x = k_cols - 1 - x;
	if (o.flip)
		y = k_rows - 1 - y;
	return x + k_cols * y;
}

int32_t store_int(const char *key)
{
	char value[32] = "";
	return cgih_store_get(key, value, sizeof value) == 0 ? static_cast<int32_t>(strtol(value, nullptr, 10)) : 0;
}

} // namespace

void md_block_convert(const md_orientation &o, int32_t direction, char *text, size_t size)
{
	if (!text || size == 0)
		return;
	if (!o.mirror && !o.flip && !o.rotate) {
		CAMD_LOG(CLOG_DEBUG, "###### Not Convert MD_CONF\n");
		return;
	}
	bool marked[k_blocks] = {};
	const size_t length = strnlen(text, size);
	for (size_t i = 0; i < length && isdigit(static_cast<unsigned char>(text[i]));) {
		int32_t n = 0;
		// Digits stop counting once n reaches 240, so a long number cannot overflow, yet all of it
		// is consumed.
		for (; i < length && isdigit(static_cast<unsigned char>(text[i])); i++)
			if (n < k_blocks)
				n = n * 10 + (text[i] - '0');
		if (n >= k_blocks)
			break;
		marked[direction ? stored_of_view(o, n) : view_of_stored(o, n)] = true;
		i++; /* the separator */
	}
	size_t used = 0;
	for (int32_t n = 0; n < k_blocks; n++) {
		if (!marked[n])
			continue;
		char entry[8];
		const int len = snprintf(entry, sizeof entry, "%dv", n);
		// Equality stops too, keeping a byte for the terminator.
		if (used + static_cast<size_t>(len) >= size)
			break;
		memcpy(text + used, entry, static_cast<size_t>(len));
		used += static_cast<size_t>(len);
	}
	text[used] = '\0';
}

void md_block_convert_to_reverse_mode(int32_t direction, char *text, size_t size)
{
	md_orientation o;
	o.mirror = store_int("image.mirror");
	o.flip = store_int("image.flip");
	o.rotate = store_int("image.rotate");
	md_block_convert(o, direction, text, size);
}
