#include "component/aaa_stats.h"

#include "component/not_built.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t boost_table[15][4] = {
	{90, 100, 120, 160}, {90, 100, 120, 160}, {90, 100, 120, 160}, {80, 90, 100, 160}, {60, 70, 90, 150},
	{50, 60, 80, 140},   {30, 40, 70, 120},   {20, 40, 60, 100},   {20, 40, 60, 80},   {20, 40, 60, 80},
	{20, 40, 60, 80},    {10, 30, 50, 60},    {10, 20, 40, 50},    {10, 20, 30, 40},   {10, 20, 30, 40},
};

void put_u32(uint8_t *at, uint32_t v)
{
	std::memcpy(at, &v, sizeof(v));
}

} // namespace

void aaa_stats_init(int32_t)
{
	NOT_BUILT_ONCE("AAA statistics source");
}

void aaa_stats_close() {}

int32_t aaa_stats_copy_tiles(const uint8_t *record, int32_t length, uint8_t *out, int32_t size)
{
	if (!record || length != AAA_STATS_RECORD_SIZE)
		return -1;
	const uint32_t cols = record[AAA_STATS_AWB_COLUMNS_AT], rows = record[AAA_STATS_AWB_ROWS_AT];
	const int32_t n = static_cast<int32_t>(cols * rows * AAA_STATS_AWB_TILE_SIZE);
	/* The counts are bytes of the record: a grid they claim may lie past it. */
	if (AAA_STATS_AWB_TILES_AT + n > length)
		return -1;
	if (!out || size < 32)
		return -(n + 32);
	std::memset(out, 0, 32);
	put_u32(out, cols);
	put_u32(out + 16, rows);
	if (n == 0) {
		put_u32(out, 0);
		put_u32(out + 16, 0);
		return 32;
	}
	if (size < n + 32)
		return -(n + 32);
	std::memcpy(out + 32, record + AAA_STATS_AWB_TILES_AT, static_cast<size_t>(n));
	return n + 32;
}

uint32_t ce_boost_gain_db(uint32_t agc_step, uint32_t gain_index)
{
	return (agc_step * gain_index) >> 24;
}

void ce_boost_values(uint32_t gain_db, int32_t out[4])
{
	const uint32_t d = gain_db / 6, r = gain_db % 6;
	const uint32_t lo = std::min<uint32_t>(d + 2, 14), hi = std::min<uint32_t>(d + 3, 14);
	for (int i = 0; i < 4; ++i)
		out[i] = r == 0 ? boost_table[lo][i]
				: static_cast<int32_t>((r * boost_table[hi][i] + (6 - r) * boost_table[lo][i]) / 6);
}
