/*
 * capture_yuv_test.cpp - the planar form of a captured canvas's chroma: U
 * then V for 4:2:0 (each a quarter of the luma), V then U for 4:2:2 (each
 * half the luma). Captures themselves run on a board (camd.motion).
 */
#include <gtest/gtest.h>

#include <vector>

#include "component/events/capture_yuv.h"

namespace {

TEST(CaptureYuv, ChromaPairsSplitIntoPlanes)
{
	/* 4 x 4 picture: pairs (U, V) numbered by position. */
	struct {
		int32_t format;
		uint32_t rows;                /* of pairs in the source */
		std::vector<uint8_t> planes;  /* what follows the luma */
	} cases[] = {
		{1, 2, {10, 12, 20, 22, 11, 13, 21, 23}},
		{0, 4, {11, 13, 21, 23, 31, 33, 41, 43, 10, 12, 20, 22, 30, 32, 40, 42}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.format);
		std::vector<uint8_t> src;
		for (uint32_t r = 0; r < c.rows; r++)
			for (uint8_t x = 0; x < 4; x++)
				src.push_back(static_cast<uint8_t>((r + 1) * 10 + x));
		std::vector<uint8_t> dst(c.planes.size() + 4, 0xEE);
		capture_yuv_split_chroma(src.data(), 4, 4, c.format, dst.data());
		EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + static_cast<long>(c.planes.size())), c.planes);
		EXPECT_EQ(dst[c.planes.size()], 0xEE) << "written past the planes";
	}
}

} // namespace
