/* The OSD's text path without a board: FreeType glyph cells from the
 * Debian font the board's mingliu.ttc links to, and the layout of texts
 * into a window's 40 cells. */
#include "camd/freetype/freetype_lib.h"
#include "component/image/hal_osd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const char *const k_font = "/usr/share/fonts/truetype/arphic/uming.ttc";

class OsdText : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(freetype_init(), 0);
		ASSERT_EQ(freetype_init(), 0); /* a second init keeps the library */
		session = freetype_open_session(k_font);
		ASSERT_NE(session, nullptr);
	}
	static void TearDownTestSuite() { freetype_deinit(); }
	void SetUp() override { ASSERT_EQ(freetype_set_font_size(session, 24), 0); }
	void TearDown() override { hal_osd_free_cells(cells, HAL_OSD_CELLS); }

	int32_t layout(const std::string &text, int32_t window_width = 100000, int32_t *cut = nullptr)
	{
		return hal_osd_layout_text(session, text.c_str(), cells, 0, window_width, 24, 30, 5, 1, 255, cut);
	}

	static inline freetype_session_s *session = nullptr;
	hal_osd_glyph_cell cells[HAL_OSD_CELLS] = {};
};

TEST_F(OsdText, SessionsRefuseWhatIsNotAFont)
{
	EXPECT_EQ(freetype_open_session("/usr/share/fonts"), nullptr);
	EXPECT_EQ(freetype_open_session("/nonexistent/font.ttc"), nullptr);
	EXPECT_EQ(freetype_open_session("/etc/hostname"), nullptr);
	EXPECT_EQ(freetype_set_font_size(session, 0), -1);
	EXPECT_EQ(freetype_get_font_size(session), 24); /* a refused size keeps the old one */
}

TEST_F(OsdText, SizeQueryThenExactBuffer)
{
	for (int32_t cp : {int32_t{'A'}, int32_t{'j'}, int32_t{'f'}, int32_t{'W'}, int32_t{'@'}, 0x4E2D /* CJK */}) {
		int32_t w = 0, h = 0;
		ASSERT_EQ(freetype_get_char_bitmap(session, cp, nullptr, 0, &w, &h), 0) << cp;
		ASSERT_GT(w, 0);
		ASSERT_GT(h, 0);
		/* guard bytes behind the cell catch a glyph copied past its cell */
		std::vector<uint8_t> buf(static_cast<size_t>(w) * h + 64, 0xAA);
		int32_t w2 = 0, h2 = 0;
		EXPECT_EQ(freetype_get_char_bitmap(session, cp, buf.data(), w * h - 1, &w2, &h2), -1) << cp;
		EXPECT_EQ(w2, w);
		EXPECT_EQ(freetype_get_char_bitmap(session, cp, buf.data(), w * h, &w2, &h2), 0) << cp;
		int ink = 0;
		for (int32_t i = 0; i < w * h; i++)
			ink += buf[i] != 0;
		EXPECT_GT(ink, 0) << cp;
		for (size_t i = static_cast<size_t>(w) * h; i < buf.size(); i++)
			ASSERT_EQ(buf[i], 0xAA) << "glyph " << cp << " written past its cell";
	}
	int32_t w = 0, h = 0;
	EXPECT_EQ(freetype_get_char_bitmap(session, 0x10FFFF, nullptr, 0, &w, &h), -1); /* no glyph */
	ASSERT_EQ(freetype_set_font_size(session, 20), 0);
	ASSERT_EQ(freetype_get_char_bitmap(session, ' ', nullptr, 0, &w, &h), 0);
	std::vector<uint8_t> space(static_cast<size_t>(w) * h, 0xAA);
	ASSERT_EQ(freetype_get_char_bitmap(session, ' ', space.data(), w * h, &w, &h), 0);
	EXPECT_GT(w, 0);
	EXPECT_EQ(std::count(space.begin(), space.end(), 0), w * h);
}

TEST_F(OsdText, TextsBecomeCells)
{
	EXPECT_EQ(layout(std::string(45, 'K')), 39); /* cut to 39 code points */
	EXPECT_EQ(layout("AB\nC"), 3);                /* a newline takes no cell */
	EXPECT_EQ(cells[2].code_point, 'C');
	EXPECT_EQ(cells[1].line_x, cells[0].advance);
	EXPECT_EQ(cells[0].advance, cells[0].glyph_width + 2);
	EXPECT_EQ(cells[0].opacity, 255);
	EXPECT_EQ(cells[3].opacity, 0); /* cells after the text are painted transparent */
	EXPECT_EQ(layout(""), 0);
}

TEST_F(OsdText, NarrowWindowCutsAtTheLastWholeCharacter)
{
	int32_t cut = -1;
	int32_t placed = layout("KESTREL27 KESTREL27", 120, &cut);
	ASSERT_GT(placed, 0);
	ASSERT_LT(placed, 19);
	EXPECT_EQ(cut, cells[placed - 1].line_x + cells[placed - 1].advance);
	EXPECT_LT(cut, 120);
	EXPECT_EQ(cells[placed].opacity, 0);
}

TEST_F(OsdText, BadTextsStayInsideTheCells)
{
	const std::string texts[] = {
		"\xff\xfe\xc3",                       /* invalid UTF-8, truncated sequence */
		"\xfc\x80\x80\x80\x80\x80" "A",       /* an old 6-byte form */
		"\x01\x02\x1b[31m\x7f",               /* control characters */
		std::string(10240, 'W'),              /* 10 KB */
		std::string(10240, '\n'),
	};
	for (const std::string &t : texts) {
		int32_t placed = layout(t, 960);
		EXPECT_GE(placed, 0);
		EXPECT_LE(placed, 39);
		for (int32_t i = 0; i < placed; i++) {
			EXPECT_LE(static_cast<int64_t>(cells[i].glyph_width) * cells[i].glyph_height, cells[i].capacity);
			EXPECT_LT(cells[i].line_x + cells[i].advance, 960);
		}
	}
}

} // namespace
