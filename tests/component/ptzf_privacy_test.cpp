/*
 * ptzf_privacy_test.cpp - the PTZ masks' side of the video driver: a
 * main-buffer rectangle turned back by the channel and put onto the input's
 * mask grid, the bitmap fills, and draws against the driver double (the
 * turned channel, lens de-warping refused, a driver without the warp
 * partition).
 */
#include "component/ptzfc/ptzf_privacy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/iav_capture.h"
#include "tests/component/hal-ambarella/fake_iav.h"

namespace {

/* A 1920x1080 input on a 1920x1080 main buffer, 16-pixel cells, the grid
 * 120 x 67 centred (4 pixels left over at the top and the bottom). */
ptzf_privacy_channel channel(int32_t mode, int32_t flags)
{
	ptzf_privacy_channel c{};
	c.encode_mode = mode;
	c.flags = flags;
	c.vin_w = 1920;
	c.vin_h = 1080;
	c.in_w = 1920;
	c.in_h = 1080;
	const bool rotated = flags & IAV_CHAN_ROTATE;
	c.out_w = rotated ? 1080 : 1920;
	c.out_h = rotated ? 1920 : 1080;
	c.unit = 16;
	c.grid_w = 120;
	c.grid_h = 67;
	c.pitch = 16;
	return c;
}

bool same(const ptzf_privacy_cells &a, const ptzf_privacy_cells &b)
{
	return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

std::string text(const ptzf_privacy_cells &c)
{
	return std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w) + "x" + std::to_string(c.h);
}

TEST(PtzMaskVinDomain, TurnsAndScalesOntoTheGrid)
{
	constexpr int32_t R = IAV_CHAN_ROTATE, H = IAV_CHAN_HFLIP, V = IAV_CHAN_VFLIP;
	/* The same rectangle 100,200 160x64 in every case but the last rows;
	 * in the rotated cases it lies in the turned (1080 x 1920) picture. */
	const struct {
		const char *what;
		ptzf_privacy_channel ch;
		int32_t x, y, w, h;
		ptzf_privacy_cells cells;
	} cases[] = {
		{"plain", channel(0, 0), 100, 200, 160, 64, {6, 12, 11, 5}},
		{"turn bits outside the turning mode", channel(0, H | V), 100, 200, 160, 64, {6, 12, 11, 5}},
		{"streams rotate, the channel does not", channel(4, 0), 100, 200, 160, 64, {6, 12, 11, 5}},
		{"de-warping mode leaves it", channel(5, H), 100, 200, 160, 64, {6, 12, 11, 5}},
		{"mirrored", channel(3, H), 100, 200, 160, 64, {103, 12, 11, 5}},
		{"flipped", channel(3, V), 100, 200, 160, 64, {6, 50, 11, 5}},
		{"mirrored and flipped", channel(3, H | V), 100, 200, 160, 64, {103, 50, 11, 5}},
		{"rotated", channel(3, R), 100, 200, 160, 64, {12, 51, 5, 10}},
		{"rotated, mirrored", channel(3, R | H), 100, 200, 160, 64, {12, 6, 5, 10}},
		{"rotated, flipped", channel(3, R | V), 100, 200, 160, 64, {103, 51, 5, 10}},
		{"rotated, mirrored and flipped", channel(3, R | H | V), 100, 200, 160, 64, {103, 6, 5, 10}},
		{"clipped at the corner", channel(0, 0), 1900, 1070, 100, 100, {118, 66, 2, 1}},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		ptzf_privacy_cells got{-1, -1, -1, -1};
		ASSERT_EQ(ptzf_privacy_to_vin_domain(k.ch, k.x, k.y, k.w, k.h, &got), 0);
		EXPECT_TRUE(same(got, k.cells)) << text(got) << " instead of " << text(k.cells);
	}

	/* The main buffer shows the middle quarter of the input: its whole
	 * picture is the middle of the grid. A 4K input on the same buffer
	 * lands where the 1080p one does. */
	ptzf_privacy_channel window = channel(0, 0);
	window.in_x = 480;
	window.in_y = 270;
	window.in_w = 960;
	window.in_h = 540;
	ptzf_privacy_cells got{};
	ASSERT_EQ(ptzf_privacy_to_vin_domain(window, 0, 0, 1920, 1080, &got), 0);
	EXPECT_TRUE(same(got, {30, 16, 60, 35})) << text(got);
	ptzf_privacy_channel uhd = channel(0, 0);
	uhd.vin_w = uhd.in_w = 3840;
	uhd.vin_h = uhd.in_h = 2160;
	ASSERT_EQ(ptzf_privacy_to_vin_domain(uhd, 100, 200, 160, 64, &got), 0);
	EXPECT_TRUE(same(got, {6, 12, 11, 5})) << text(got);

	/* Nothing to draw: off the picture, empty, or a channel without sizes. */
	EXPECT_EQ(ptzf_privacy_to_vin_domain(channel(0, 0), -500, 0, 100, 10, &got), -1);
	EXPECT_EQ(ptzf_privacy_to_vin_domain(channel(0, 0), 0, 0, 0, 10, &got), -1);
	EXPECT_EQ(ptzf_privacy_to_vin_domain(ptzf_privacy_channel{}, 0, 0, 100, 10, &got), -1);
}

/* The bits set in one row of a bitmap, as column numbers. */
std::vector<int32_t> row_bits(const std::vector<uint8_t> &bits, int32_t pitch, int32_t row)
{
	std::vector<int32_t> cols;
	for (int32_t c = 0; c < pitch * 8; c++)
		if (bits[static_cast<size_t>(row * pitch + c / 8)] >> (c % 8) & 1)
			cols.push_back(c);
	return cols;
}

std::vector<int32_t> span_of(int32_t first, int32_t past)
{
	std::vector<int32_t> v;
	for (int32_t c = first; c < past; c++)
		v.push_back(c);
	return v;
}

TEST(PtzMaskFills, CellsCirclesAndBlocks)
{
	const ptzf_privacy_channel ch = channel(0, 0);
	const struct {
		const char *what;
		ptzf_privacy_cells cells;
	} rects[] = {
		{"inside one byte", {3, 0, 2, 1}},
		{"partial bytes at both ends", {6, 1, 12, 2}},
		{"whole bytes", {8, 2, 16, 1}},
		{"up to the pitch", {120, 3, 8, 1}},
	};
	for (const auto &k : rects) {
		SCOPED_TRACE(k.what);
		std::vector<uint8_t> bits(16 * 8);
		ASSERT_EQ(ptzf_privacy_fill_cells(bits, ch, k.cells, true), 0);
		for (int32_t r = 0; r < 8; r++) {
			const bool in = r >= k.cells.y && r < k.cells.y + k.cells.h;
			EXPECT_EQ(row_bits(bits, 16, r), in ? span_of(k.cells.x, k.cells.x + k.cells.w) : std::vector<int32_t>{})
				<< "row " << r;
		}
	}

	/* Clearing takes only its own bits, partial bytes too. */
	std::vector<uint8_t> bits(16 * 8, 0xFF);
	ASSERT_EQ(ptzf_privacy_fill_cells(bits, ch, {4, 0, 8, 1}, false), 0);
	EXPECT_EQ(bits[0], 0x0F);
	EXPECT_EQ(bits[1], 0xF0);
	EXPECT_EQ(bits[16], 0xFF);

	/* Past the pitch or the memory: refused, nothing written. */
	std::vector<uint8_t> small(16 * 2);
	EXPECT_EQ(ptzf_privacy_fill_cells(small, ch, {120, 0, 9, 1}, true), -1);
	EXPECT_EQ(ptzf_privacy_fill_cells(small, ch, {0, 1, 8, 2}, true), -1);
	EXPECT_EQ(std::count(small.begin(), small.end(), 0), 32);

	/* A disc of radius 2 around cell 5,5 (clipped at the grid's top). */
	std::vector<uint8_t> disc(16 * 12);
	ASSERT_EQ(ptzf_privacy_fill_circle(disc, ch, 5, 5, 2), 0);
	const std::vector<std::vector<int32_t>> disc_rows = {{}, {}, {}, {5}, {4, 5, 6}, span_of(3, 8), {4, 5, 6}, {5}, {}};
	for (int32_t r = 0; r < static_cast<int32_t>(disc_rows.size()); r++)
		EXPECT_EQ(row_bits(disc, 16, r), disc_rows[r]) << "row " << r;
	std::vector<uint8_t> edge(16 * 12);
	ASSERT_EQ(ptzf_privacy_fill_circle(edge, ch, 0, 0, 1), 0);
	EXPECT_EQ(row_bits(edge, 16, 0), (std::vector<int32_t>{0, 1}));
	EXPECT_EQ(row_bits(edge, 16, 1), (std::vector<int32_t>{0}));

	/* De-warping blocks: bytes 4 and 8 of rows 3-5 and 7-9 for 5,6 6x4;
	 * nothing in any other mode. */
	std::vector<uint8_t> coarse(16 * 12);
	ptzf_privacy_fill_coarse(coarse, channel(5, 0), 5, 6, 6, 4);
	for (int32_t r = 0; r < 12; r++)
		for (int32_t b = 0; b < 16; b++) {
			const bool want = (r >= 3 && r <= 5) || (r >= 7 && r <= 9) ? b == 4 || b == 8 : false;
			EXPECT_EQ(coarse[static_cast<size_t>(r * 16 + b)], want ? 0xFF : 0x00) << "row " << r << " byte " << b;
		}
	std::vector<uint8_t> untouched(16 * 12);
	ptzf_privacy_fill_coarse(untouched, channel(3, 0), 5, 6, 6, 4);
	EXPECT_EQ(std::count(untouched.begin(), untouched.end(), 0), 16 * 12);
}

/* Draws against the driver double: each case sets the driver up, starts
 * the module and draws one rectangle. */
class PtzMaskDriver : public testing::Test {
protected:
	fake_iav iav;
	void SetUp() override
	{
		iav.modes = {{0, 0, 0, 0, 1920, 1080, 17066667, 0, 0, {}}};
		iav.install();
	}
	void TearDown() override
	{
		ptzf_privacy_deinit();
		iav.uninstall();
	}
	std::vector<int32_t> row(int32_t r)
	{
		std::lock_guard g(iav.m);
		return row_bits(iav.pm, iav.grid.pitch, r);
	}
	int enable()
	{
		std::lock_guard g(iav.m);
		return iav.pm_item.data[IAV_PM_DATA_ENABLE];
	}
	bool blank()
	{
		std::lock_guard g(iav.m);
		return std::count(iav.pm.begin(), iav.pm.end(), 0) == static_cast<long>(iav.pm.size());
	}
};

TEST_F(PtzMaskDriver, TurnedChannelLandsMirrored)
{
	iav.encode_mode = 3;
	iav.channel_flags = IAV_CHAN_HFLIP;
	ASSERT_EQ(ptzf_privacy_init(fake_iav::FD), 0);
	ASSERT_EQ(draw_mask_main(100, 200, 160, 64, 0, 0, 0), 0);
	for (int32_t r : {12, 16})
		EXPECT_EQ(row(r), span_of(103, 114)) << "row " << r;
	EXPECT_EQ(row(11), std::vector<int32_t>{});
	EXPECT_EQ(row(17), std::vector<int32_t>{});
	EXPECT_EQ(enable(), 1);

	/* The channel turns again (the driver is asked at every draw). */
	iav.channel_flags = 0;
	ASSERT_EQ(draw_mask_main(0, 0, 0, 0, 1, 0, 1), 0);
	ASSERT_EQ(draw_mask_main(100, 200, 160, 64, 0, 0, 0), 0);
	EXPECT_EQ(row(12), span_of(6, 17));

	/* A clear takes the cells and the item off. */
	ASSERT_EQ(draw_mask_main(0, 0, 0, 0, 0, 1, 0), 0);
	EXPECT_TRUE(blank());
	EXPECT_EQ(enable(), 0);
}

TEST_F(PtzMaskDriver, DewarpedLensRefusesMasks)
{
	iav.encode_mode = 5;
	iav.dewarp = 1;
	ASSERT_EQ(ptzf_privacy_init(fake_iav::FD), 0);
	testing::internal::CaptureStdout();
	EXPECT_EQ(draw_mask_main(100, 200, 160, 64, 0, 0, 0), -1);
	const std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find("Privacy mask with dewarp enabled is not supported now."), std::string::npos) << out;
	EXPECT_TRUE(blank());
	EXPECT_EQ(enable(), 0);
	/* Clearing is no mask: it goes through. */
	EXPECT_EQ(draw_mask_main(0, 0, 0, 0, 0, 1, 0), 0);
	/* The same mode without the de-warping draws. */
	iav.dewarp = 0;
	ASSERT_EQ(draw_mask_main(100, 200, 160, 64, 0, 0, 0), 0);
	EXPECT_EQ(row(12), span_of(6, 17));
}

TEST_F(PtzMaskDriver, NoWarpPartitionFailsTheStart)
{
	iav.has_warp = false;
	testing::internal::CaptureStdout();
	EXPECT_EQ(ptzf_privacy_init(fake_iav::FD), 1);
	EXPECT_EQ(draw_mask_main(100, 200, 160, 64, 0, 0, 0), -1);
	const std::string out = testing::internal::GetCapturedStdout();
	for (const char *line : {"IAV_PART_WARP is not allocated.", "ptzfc_privacy_init error", "draw_mask_main init error"})
		EXPECT_NE(out.find(line), std::string::npos) << line << " in " << out;
	EXPECT_TRUE(blank());
}

} // namespace
