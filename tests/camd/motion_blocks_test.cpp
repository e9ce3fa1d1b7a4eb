/* Motion block lists rewritten for a mirrored, flipped or turned picture:
 * known blocks, the way back, the list's form and its limits. */
#include "analysis/analysis_motion.h"
#include "analysis/motion_block_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/* Converts `text` in a buffer of `size` bytes; the result and the text. */
std::pair<int32_t, std::string> convert(motion_block_orientation o, int32_t to_view, const std::string &text,
					size_t size = 1200)
{
	std::vector<char> buf(std::max(size, text.size() + 1), '\0');
	std::copy(text.begin(), text.end(), buf.begin());
	const int32_t r = motion_block_convert(o, to_view, buf.data(), size);
	return {r, std::string(buf.data())};
}

std::string every_block()
{
	std::string s;
	for (int32_t n = 0; n < MOTION_BLOCKS; n++)
		s += std::to_string(n) + "v";
	return s;
}

/* The corners and one inner block in each orientation that moves blocks. */
TEST(MotionBlocks, KnownBlocksMove)
{
	struct {
		const char *name;
		motion_block_orientation o;
		const char *view;
	} const cases[] = {
		/* 0 (0,0), 21 (1,1), 239 (19,11) */
		{"mirror", {1, 0, 0}, "19v38v220v"},
		{"flip", {0, 1, 0}, "19v201v220v"},
		{"mirror, quarter turn", {1, 0, 1}, "0v226v239v"},
		{"flip, quarter turn", {0, 1, 1}, "0v226v239v"},
		{"mirror, rotate 2", {1, 0, 2}, "0v13v239v"},
		{"flip, rotate 3", {0, 1, 3}, "0v226v239v"},
		{"mirror and flip, rotate 2", {1, 1, 2}, "11v22v228v"},
		{"turn only", {0, 0, 2}, "11v217v228v"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(convert(c.o, 1, "0v21v239v"), std::make_pair(0, std::string(c.view)));
	}
}

/* Converting to the view and back gives every block its own place again. */
TEST(MotionBlocks, WayBackRestoresEveryBlock)
{
	const std::string all = every_block();
	for (int32_t mirror : {0, 1})
		for (int32_t flip : {0, 1})
			for (int32_t rotate : {0, 1, 2, 3}) {
				SCOPED_TRACE(testing::Message() << "mirror " << mirror << " flip " << flip << " rotate "
								<< rotate);
				const motion_block_orientation o{mirror, flip, rotate};
				const auto [r, view] = convert(o, 1, all);
				if (r == 1) {
					EXPECT_EQ(view, all) << "left alone but changed";
					continue;
				}
				ASSERT_EQ(r, 0);
				EXPECT_EQ(view, all) << "a block lost or doubled";
				for (int32_t n : {0, 21, 139, 239}) {
					const std::string one = std::to_string(n) + "v";
					const auto there = convert(o, 1, one);
					EXPECT_EQ(convert(o, 0, there.second).second, one);
				}
			}
}

/* A picture as the sensor sees it needs no rewrite. */
TEST(MotionBlocks, UnturnedPicturesStayAsTheyAre)
{
	for (motion_block_orientation o : {motion_block_orientation{0, 0, 0}, {1, 1, 0}, {0, 0, 1}, {1, 1, 1}})
		EXPECT_EQ(convert(o, 1, "3v9v1v"), std::make_pair(1, std::string("3v9v1v")));
}

/* The list is read up to a number past the grid or an empty entry, and
 * written back ascending, each block once. */
TEST(MotionBlocks, ListForm)
{
	const motion_block_orientation mirror{1, 0, 0};
	struct {
		const char *in, *out;
	} const cases[] = {
		{"239v0v0v", "19v220v"}, {"5v300v7v", "14v"},	  {"5vv7v", "14v"},
		{"5v99999999999999v7v", "14v"}, {"", ""},	  {"v5v", ""},
		{"5,7", "12v14v"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(convert(mirror, 1, c.in).second, c.out) << "in '" << c.in << "'";
}

/* Only whole entries that fit the buffer with its terminating zero. */
TEST(MotionBlocks, BufferLimits)
{
	const motion_block_orientation mirror{1, 0, 0};
	/* 100 -> 119, 200 -> 219 */
	EXPECT_EQ(convert(mirror, 1, "100v200v", 9).second, "119v219v");
	EXPECT_EQ(convert(mirror, 1, "100v200v", 8).second, "119v");
	EXPECT_EQ(convert(mirror, 1, "100v200v", 4).second, "");
	/* Not terminated within the size: read no further. */
	std::string text = "1v2v3v";
	EXPECT_EQ(motion_block_convert(mirror, 1, text.data(), 4), 0);
	EXPECT_EQ(std::string(text.c_str()), "17v");
	char one = 'x';
	EXPECT_EQ(motion_block_convert(mirror, 1, &one, 0), -1);
	EXPECT_EQ(motion_block_convert(mirror, 1, nullptr, 10), -1);
	EXPECT_EQ(md_block_convert_to_reverse_mode_for_novatek(nullptr, 1, text.data(), text.size()), -1);
}

} // namespace
