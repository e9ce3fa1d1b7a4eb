#include "analysis/motion_block_list.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common_functions/common_log.h"

namespace {

/* Which axes of the grid a conversion reverses and whether it turns it. */
struct block_mapping {
	bool columns = false, rows = false, turned = false;
};

/* The mapping for `o`, or none when the grid stays as it is. */
bool block_mapping_of(const motion_block_orientation &o, block_mapping *map)
{
	const bool mirror = o.mirror == 1, flip = o.flip == 1;
	if (o.rotate < 2 && mirror && flip) {
		printf("###### Not Convert MD_CONF (mirror on and flip on)\n");
		return false;
	}
	if (o.rotate < 2 && !mirror && !flip) {
		printf("###### Not Convert MD_CONF\n");
		return false;
	}
	map->turned = o.rotate != 0;
	if (mirror && flip) {
		map->columns = map->rows = true;
	} else if (mirror != flip && o.rotate == 1) {
		/* A quarter turn swaps the axes, so either reversal is a row's. */
		map->rows = true;
	} else {
		map->columns = mirror;
		map->rows = flip;
	}
	return true;
}

int32_t map_block(const block_mapping &map, int32_t to_view, int32_t n)
{
	constexpr int32_t cols = MOTION_BLOCK_COLUMNS, rows = MOTION_BLOCK_ROWS;
	int32_t c, r;
	if (to_view) {
		c = n % cols;
		r = n / cols;
	} else if (map.turned) {
		c = cols - 1 - n / rows;
		r = n % rows;
	} else {
		c = n % cols;
		r = n / cols;
	}
	const int32_t c2 = map.columns ? cols - 1 - c : c;
	const int32_t r2 = map.rows ? rows - 1 - r : r;
	CAMD_LOG(CLOG_DEBUG, "old: md_no:%d (%d, %d) => (%d, %d)", n, c, r, c2, r2);
	const int32_t out = to_view && map.turned ? r2 + (cols - 1 - c2) * rows : c2 + r2 * cols;
	CAMD_LOG(CLOG_DEBUG, "new: %d (%d, %d)", out, c2, r2);
	return out;
}

} // namespace

int32_t motion_block_convert(const motion_block_orientation &o, int32_t to_view, char *text, size_t size)
{
	if (!text || size == 0)
		return -1;
	block_mapping map;
	if (!block_mapping_of(o, &map))
		return 1;
	CAMD_LOG(CLOG_DEBUG, "MD_CONF = %.*s", static_cast<int>(strnlen(text, size)), text);

	/* Numbers separated by one character each; a number past the grid or
	 * a separator without digits after it ends the list. */
	bool marked[MOTION_BLOCKS] = {};
	for (size_t i = 0; i < size && isdigit(static_cast<unsigned char>(text[i]));) {
		int32_t n = 0;
		for (; i < size && isdigit(static_cast<unsigned char>(text[i])); i++)
			if (n < MOTION_BLOCKS)
				n = n * 10 + (text[i] - '0');
		if (n >= MOTION_BLOCKS)
			break;
		marked[map_block(map, to_view, n)] = true;
		if (i >= size || text[i] == '\0')
			break;
		i++;
	}

	printf("[%s] l_block_size:%d\n", __func__, MOTION_BLOCKS);
	/* Whole entries only: a cut number would name another block. */
	size_t used = 0;
	for (int32_t n = 0; n < MOTION_BLOCKS; n++) {
		if (!marked[n])
			continue;
		char entry[8];
		const int len = snprintf(entry, sizeof entry, "%dv", n);
		if (used + static_cast<size_t>(len) >= size)
			break;
		memcpy(text + used, entry, static_cast<size_t>(len));
		used += static_cast<size_t>(len);
	}
	text[used] = '\0';
	CAMD_LOG(CLOG_DEBUG, "NEW_MD_BLOCK:[%d] %s", to_view, text);
	return 0;
}

