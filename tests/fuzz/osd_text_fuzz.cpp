// Outside text (camera name, PTZ text) on its way to the screen: UTF-8
// decoding, FreeType glyph cells at a chosen size, the layout into a
// window's 40 cells and the painting of those cells into an area of the
// overlay. Nothing may be written outside the cells' bitmaps or the area.
//   byte 0: font size, byte 1: window width, byte 2: area height,
//   byte 3: rotation type and first cell, the rest: the text.
#include "camd/freetype/freetype_lib.h"
#include "common_functions/common_log.h"
#include "component/hal-ambarella/amba_osd.h"
#include "component/image/hal_osd.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

freetype_session_s *session()
{
	static freetype_session_s *s = [] {
		common_set_log_level(1);
		freetype_init();
		return freetype_open_session("/usr/share/fonts/truetype/arphic/uming.ttc");
	}();
	return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4 || !session())
		return 0;
	const int32_t font_size = 6 + data[0] % 64;
	const int32_t width = 32 * (1 + data[1] % 32);
	const int32_t height = 4 * (1 + data[2] % 24);
	const int32_t rotate = data[3] % 8;
	const int32_t first = (data[3] / 8) % HAL_OSD_CELLS;
	std::string text(reinterpret_cast<const char *>(data + 4), size - 4);
	text = text.c_str();
	std::vector<char> heap(text.begin(), text.end()); // exact size for ASan
	heap.push_back('\0');

	if (freetype_set_font_size(session(), font_size) != 0)
		return 0;
	static hal_osd_glyph_cell cells[HAL_OSD_CELLS];
	const int32_t line = (rotate % 2) ? height : width;
	int32_t cut = -1;
	int32_t placed = hal_osd_layout_text(session(), heap.data(), cells, first, line, font_size, font_size + 4, 5, 1,
					     255, &cut);
	if (placed < 0 || placed > 39 || first + placed > HAL_OSD_CELLS)
		std::abort();
	for (int32_t i = first; i < first + placed; i++) {
		const hal_osd_glyph_cell &c = cells[i];
		if (static_cast<int64_t>(c.glyph_width) * c.glyph_height > c.capacity || c.line_x + c.advance >= line)
			std::abort();
	}
	std::vector<uint8_t> area(static_cast<size_t>(width) * height);
	amba_osd_paint_cells(area.data(), width, height, rotate, cells, HAL_OSD_CELLS, first, first == 0);
	return 0;
}
