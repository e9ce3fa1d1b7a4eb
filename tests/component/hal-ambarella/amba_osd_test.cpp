/* The overlay back end's arithmetic: window conversion, colour-table
 * entries and the painting of glyph cells into an area. */
#include "component/hal-ambarella/amba_osd.h"
#include "component/image/hal_osd.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

struct conversion_case {
	int32_t W, H, rotate;
	std::array<int32_t, 4> rect;
	std::array<int32_t, 4> clamped; /* rect after the call */
	std::array<int32_t, 4> pixel;
};

TEST(AmbaOsdConvert, WindowsBecomePixelAreas)
{
	const conversion_case cases[] = {
		/* the front end's window on a 1920x1080 stream: 54 rows cut to 52 */
		{1920, 1080, 0, {0, 0, 5000, 500}, {0, 0, 5000, 500}, {0, 0, 960, 52}},
		/* past the right edge: width clamped to 2000 before conversion */
		{1920, 1080, 0, {8000, 0, 5000, 500}, {8000, 0, 2000, 500}, {1536, 0, 384, 52}},
		/* the camera-name window of the board test */
		{1920, 1080, 0, {0, 9000, 5000, 500}, {0, 9000, 5000, 500}, {0, 972, 960, 52}},
		/* mirrored: from the right edge / from the bottom edge */
		{1920, 1080, 2, {0, 0, 5000, 500}, {0, 0, 5000, 500}, {960, 0, 960, 52}},
		{1920, 1080, 6, {0, 0, 5000, 500}, {0, 0, 5000, 500}, {0, 1024, 960, 52}},
		/* turned by 90 degrees: the line runs along the height */
		{1920, 1080, 1, {0, 0, 5000, 500}, {0, 0, 5000, 500}, {0, 540, 96, 540}},
		{1920, 1080, 5, {0, 0, 5000, 500}, {0, 0, 5000, 500}, {0, 0, 96, 540}},
		/* a tiny window gets the least size */
		{640, 360, 0, {0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 32, 8}},
		/* bottom-right corner: pulled back inside the picture */
		{640, 360, 0, {9990, 9990, 10, 10}, {9990, 9990, 10, 10}, {608, 352, 32, 8}},
	};
	for (const conversion_case &c : cases) {
		std::array<int32_t, 4> rect = c.rect, pixel{};
		ASSERT_EQ(amba_convert_win_info_by_rotate_type(c.W, c.H, c.rotate, rect.data(), pixel.data()), 0);
		EXPECT_EQ(rect, c.clamped) << "rotate " << c.rotate << " x " << c.rect[0];
		EXPECT_EQ(pixel, c.pixel) << "rotate " << c.rotate << " x " << c.rect[0];
		EXPECT_LE(pixel[0] + pixel[2], c.W);
		EXPECT_LE(pixel[1] + pixel[3], c.H);
	}
	std::array<int32_t, 4> rect{0, 0, 5000, 500}, pixel{};
	EXPECT_EQ(amba_convert_win_info_by_rotate_type(0, 1080, 0, rect.data(), pixel.data()), -1);
}

TEST(AmbaOsdColour, PixelValuesAndTable)
{
	struct {
		int32_t colour, opacity;
		uint8_t value;
	} cases[] = {
		{5, 0, 253}, {5, 255, 5}, {5, 128, 133}, {0, 0, 248}, {1, 255, 1}, {7, 1, 255},
		/* no colour (a word outside the list) and out-of-range indices: transparent */
		{-1, 255, 255}, {-1, 0, 255}, {8, 0, 255}, {100, 128, 255},
	};
	for (const auto &c : cases)
		EXPECT_EQ(amba_osd_pixel_value(c.colour, c.opacity), c.value) << c.colour << "/" << c.opacity;

	std::vector<uint8_t> t(AMBA_OSD_CLUT_BYTES);
	amba_update_overlay_clut_data(t.data());
	auto entry = [&](int i) { return std::array<int, 4>{t[4 * i], t[4 * i + 1], t[4 * i + 2], t[4 * i + 3]}; };
	EXPECT_EQ(entry(0), (std::array<int, 4>{240, 90, 82, 255}));   /* red, opaque */
	EXPECT_EQ(entry(5), (std::array<int, 4>{128, 128, 0, 255}));   /* black */
	EXPECT_EQ(entry(133), (std::array<int, 4>{128, 128, 0, 128})); /* black at half */
	EXPECT_EQ(entry(253)[3], 0);
	EXPECT_EQ(entry(255)[3], 0);
	/* more opacity never gives less alpha, and the middle is visible */
	for (int o = 1; o <= 255; o++)
		EXPECT_GE(t[4 * amba_osd_pixel_value(1, o) + 3], t[4 * amba_osd_pixel_value(1, o - 1) + 3]) << o;
	EXPECT_GT(t[4 * amba_osd_pixel_value(1, 64) + 3], 0);
}

/* A cell holding a K x L glyph whose left column is ink. */
struct test_cell {
	std::vector<uint8_t> bitmap;
	hal_osd_glyph_cell cell{};
	test_cell(int32_t K, int32_t L, int32_t height, uint8_t opacity = 255)
	{
		bitmap.assign(static_cast<size_t>(K) * L, 0);
		for (int32_t r = 0; r < L; r++)
			bitmap[static_cast<size_t>(r) * K] = 200;
		cell.bitmap = bitmap.data();
		cell.pixel_count = cell.capacity = K * L;
		cell.glyph_width = K;
		cell.glyph_height = L;
		cell.advance = K + 2;
		cell.cell_height = height;
		cell.fg_color = 1;
		cell.bg_color = 5;
		cell.opacity = opacity;
	}
};

TEST(AmbaOsdPaint, CellsStandSideBySideAndStopAtTheEdge)
{
	constexpr int32_t B = 32, A = 8, guard = 64;
	std::vector<uint8_t> mem(B * A + guard, 0xAA);
	uint8_t *area = mem.data();
	std::vector<test_cell> cells;
	cells.emplace_back(4, 6, 8);
	cells.emplace_back(4, 6, 8, 0);   /* invisible: the whole block transparent */
	cells.emplace_back(20, 30, 8);    /* glyph taller than its cell and too wide for the rest */
	hal_osd_glyph_cell raw[3] = {cells[0].cell, cells[1].cell, cells[2].cell};
	amba_osd_paint_cells(area, B, A, 0, raw, 3, 0, 1);
	EXPECT_EQ(area[0], 1);          /* ink: white */
	EXPECT_EQ(area[1], 5);          /* paper: black */
	EXPECT_EQ(area[6 * B], 5);      /* below the glyph, inside the cell */
	EXPECT_EQ(area[6], 253);        /* second cell at x 6: transparent black */
	EXPECT_EQ(area[7 * B + 11], 253);
	EXPECT_EQ(area[12], 0xAA);      /* the third cell did not fit: untouched */
	for (int i = 0; i < guard; i++)
		ASSERT_EQ(mem[B * A + i], 0xAA) << "written past the area at " << i;
}

TEST(AmbaOsdPaint, MirroredLineStartsAtTheRightAndTallGlyphsAreClipped)
{
	constexpr int32_t B = 32, A = 8, guard = 64;
	std::vector<uint8_t> mem(B * A + guard, 0xAA);
	test_cell tall(4, 40, 8); /* claims 40 rows in a cell of 8 */
	tall.cell.pixel_count = tall.cell.capacity = 4 * 40;
	amba_osd_paint_cells(mem.data(), B, A, 4, &tall.cell, 1, 0, 1);
	EXPECT_EQ(mem[B - 1], 1);     /* the first glyph column at the right edge */
	EXPECT_EQ(mem[B - 6], 5);
	EXPECT_EQ(mem[B - 7], 0xAA);
	for (int i = 0; i < guard; i++)
		ASSERT_EQ(mem[B * A + i], 0xAA);
	/* a bitmap smaller than its glyph claims is painted as paper only */
	test_cell lying(4, 6, 8);
	lying.cell.pixel_count = 3;
	std::vector<uint8_t> small(B * A, 0xAA);
	amba_osd_paint_cells(small.data(), B, A, 0, &lying.cell, 1, 0, 1);
	EXPECT_EQ(small[0], 5);
}

} // namespace
