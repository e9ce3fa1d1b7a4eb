/*
 * Turns characters of a font file into cells of coverage bytes, one byte per pixel. freetype_init
 * must come first; freetype_open_session then loads a face, sets it to 16 pixels and links the
 * session into the library's list, where freetype_deinit finds whatever is still open. The size
 * and styling stored in a session steer its later renderings, and changing them drops the cached
 * base line, which the next rendered glyph works out again. The public functions take g_lock
 * themselves, while the helpers in the unnamed namespace rely on their caller for it.
 */
#include "camd/freetype/freetype_lib.h"

#include "common_functions/common_log.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BITMAP_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/stat.h>

struct freetype_session_s {
	FT_Face face = nullptr;
	// Used for log messages; a longer path is cut to 127 characters.
	char path[128] = {};
	freetype_font_attribute attr{16, 0, 0, 0, 0, 0};
	int32_t baseline = -1; /* descent in pixels at the current size; -1: not yet */
	freetype_session_s *next = nullptr;
	freetype_session_s *prev = nullptr;
};

namespace {

struct freetype_lib {
	FT_Library library = nullptr;
	freetype_session_s *sessions = nullptr;
};

std::mutex g_lock; /* every FreeType call, all sessions */
freetype_lib *g_lib = nullptr;

// A session without a predecessor is either the list head, which then moves on, or not linked at
// all. Clearing both links makes a second call do nothing.
void unlink_session(freetype_session_s *s)
{
	if (s->prev)
		s->prev->next = s->next;
	else if (g_lib && g_lib->sessions == s)
		g_lib->sessions = s->next;
	if (s->next)
		s->next->prev = s->prev;
	s->next = s->prev = nullptr;
}

void free_session(freetype_session_s *s)
{
	unlink_session(s);
	if (s->face)
		FT_Done_Face(s->face);
	delete s;
}

int32_t set_attribute_locked(freetype_session_s *s, const freetype_font_attribute &a)
{
	// The base line belongs to the old size, so the next rendered glyph has to compute it anew.
	s->baseline = -1;
	FT_Error err = FT_Set_Pixel_Sizes(s->face, 0, static_cast<FT_UInt>(std::max(a.size, 0)));
	if (a.size <= 0 || err) {
		CAMD_LOG(CLOG_INFO, "FreeType: set font size erro, size:%d, err:%d, font:%s\n", a.size,
			 a.size <= 0 ? -1 : err, s->path);
		// The call above has already gone to the face with size 0, so the stored size is put back
		// to keep face and session in step.
		if (a.size <= 0 && s->attr.size > 0)
			FT_Set_Pixel_Sizes(s->face, 0, static_cast<FT_UInt>(s->attr.size));
		return -1;
	}
	s->attr = a;
	return 0;
}

/* Copies the rendered glyph (grey or one-bit) into the cell, clipped to the
 * cell on every side. */
void copy_glyph(const FT_Bitmap &bm, int32_t left, int32_t top, uint8_t *cell, int32_t w, int32_t h)
{
	int32_t gw = static_cast<int32_t>(bm.width), gh = static_cast<int32_t>(bm.rows);
	int32_t pitch = std::abs(bm.pitch);
	for (int32_t r = 0; r < gh; r++) {
		int32_t y = top + r;
		if (y < 0 || y >= h)
			continue;
		const uint8_t *src = bm.buffer + static_cast<ptrdiff_t>(r) * pitch;
		for (int32_t c = 0; c < gw; c++) {
			int32_t x = left + c;
			if (x < 0 || x >= w)
				continue;
			// One-bit rows hold eight pixels a byte, the leftmost in the top bit: column 10 is
			// read from src[1] with mask 0x20.
			uint8_t v;
			if (bm.pixel_mode == FT_PIXEL_MODE_MONO)
				v = (src[c >> 3] & (0x80 >> (c & 7))) ? 255 : 0;
			else
				v = src[c];
			cell[static_cast<ptrdiff_t>(y) * w + x] = v;
		}
	}
}

} // namespace

int32_t freetype_init()
{
	std::lock_guard lk(g_lock);
	if (g_lib)
		return 0;
	FT_Library lib = nullptr;
	FT_Error err = FT_Init_FreeType(&lib);
	if (err) {
		CAMD_LOG(CLOG_ERROR, "FreeType: init freetype library fail, err:%d\n", err);
		return -1;
	}
	freetype_lib *l;
	while (!(l = new (std::nothrow) freetype_lib))
		;
	l->library = lib;
	g_lib = l;
	CAMD_LOG(CLOG_INFO, "FreeType: init freetype library success %d\n", 0);
	return 0;
}

void freetype_deinit()
{
	std::lock_guard lk(g_lock);
	if (!g_lib)
		return;
	// free_session moves the list head on, which ends this loop. The faces have to go before their
	// library, and session pointers still held by callers are dead afterwards.
	while (g_lib->sessions)
		free_session(g_lib->sessions);
	FT_Done_FreeType(g_lib->library);
	delete g_lib;
	g_lib = nullptr;
}

freetype_session_s *freetype_open_session(const char *path)
{
	std::lock_guard lk(g_lock);
	if (!g_lib || !path)
		return nullptr;
	struct stat st{};
	if (stat(path, &st) != 0 || S_ISDIR(st.st_mode)) {
		CAMD_LOG(CLOG_INFO, "FreeType: font file not exist, file: %s\n", path);
		return nullptr;
	}
	CAMD_LOG(CLOG_INFO, "FreeType: freetype_session_s size %d\n", static_cast<int>(sizeof(freetype_session_s)));
	freetype_session_s *s;
	while (!(s = new (std::nothrow) freetype_session_s))
		;
	FT_Error err = FT_New_Face(g_lib->library, path, 0, &s->face);
	if (err) {
		if (err == FT_Err_Unknown_File_Format)
			CAMD_LOG(CLOG_ERROR, "FreeType: open font file error, unknown format,file: %s\n", path);
		else
			CAMD_LOG(CLOG_ERROR, "FreeType: open font file error, err:%d, file: %s\n", err, path);
		// This session was not linked yet, so a plain delete is enough.
		s->face = nullptr;
		delete s;
		return nullptr;
	}
	snprintf(s->path, sizeof s->path, "%s", path);
	set_attribute_locked(s, s->attr);
	s->next = g_lib->sessions;
	if (s->next)
		s->next->prev = s;
	g_lib->sessions = s;
	return s;
}

void freetype_close_session(freetype_session_s **session)
{
	std::lock_guard lk(g_lock);
	if (!session || !*session)
		return;
	free_session(*session);
	*session = nullptr;
}

int32_t freetype_set_font_attribute(freetype_session_s *session, const freetype_font_attribute *attr)
{
	std::lock_guard lk(g_lock);
	if (!g_lib || !session || !session->face || !attr)
		return -1;
	return set_attribute_locked(session, *attr);
}

int32_t freetype_set_font_size(freetype_session_s *session, int32_t size)
{
	std::lock_guard lk(g_lock);
	if (!g_lib || !session || !session->face)
		return -1;
	// Works on a copy: the styling is kept, and the session's record changes only when the new
	// size is accepted.
	freetype_font_attribute a = session->attr;
	a.size = size;
	return set_attribute_locked(session, a);
}

int32_t freetype_get_font_attribute(freetype_session_s *session, freetype_font_attribute *out)
{
	std::lock_guard lk(g_lock);
	if (!g_lib || !session || !out)
		return -1;
	*out = session->attr;
	return 0;
}

int32_t freetype_get_font_size(freetype_session_s *session)
{
	std::lock_guard lk(g_lock);
	if (!g_lib || !session)
		return -1;
	return session->attr.size;
}

int32_t freetype_get_char_bitmap(freetype_session_s *session, int32_t code_point, uint8_t *buffer,
				 int32_t buffer_size, int32_t *width, int32_t *height)
{
	if (!session || !session->face || !width || !height)
		return -1;
	*width = 0;
	*height = 0;
	std::lock_guard lk(g_lock);
	if (!g_lib || code_point < 0)
		return -1;
	FT_Face face = session->face;
	FT_UInt index = FT_Get_Char_Index(face, static_cast<FT_ULong>(code_point));
	// Index 0 is the font's entry for missing characters; giving up here keeps its placeholder box
	// off the screen.
	if (index == 0)
		return -1;
	const freetype_font_attribute &a = session->attr;
	// The face keeps its transform between calls, so the upright case has to clear it. The factors
	// are 16.16 fixed point: a slant of 20 gives 20 * 65536 / 100 = 13107, which moves a point
	// right by about a fifth of its height.
	if (a.slant != 0) {
		FT_Matrix shear{0x10000, static_cast<FT_Fixed>(a.slant) * 0x10000 / 100, 0, 0x10000};
		FT_Set_Transform(face, &shear, nullptr);
	} else {
		FT_Set_Transform(face, nullptr, nullptr);
	}
	FT_Error err = FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | FT_LOAD_FORCE_AUTOHINT);
	if (err) {
		CAMD_LOG(CLOG_INFO, "FreeType: load glyph error, unicode:0x%4X, err:%d, file:%s\n", code_point, err,
			 session->path);
		return -1;
	}
	FT_GlyphSlot slot = face->glyph;
	if (a.bold_x != 0 || a.bold_y != 0) {
		// Strengths are in 1/64 pixel: size 16 with bold_x 10 gives 16 * 10 * 64 / 100 = 102,
		// about 1.6 pixels.
		FT_Pos sx = static_cast<FT_Pos>(a.size) * a.bold_x * 64 / 100;
		FT_Pos sy = static_cast<FT_Pos>(a.size) * a.bold_y * 64 / 100;
		if (slot->format == FT_GLYPH_FORMAT_OUTLINE)
			FT_Outline_EmboldenXY(&slot->outline, sx, sy);
		// Emboldening changes the outline alone, so the metrics are enlarged by hand; the cell
		// size below comes from the advances.
		slot->metrics.width += sx;
		slot->metrics.height += sy;
		slot->metrics.horiAdvance += sx;
		slot->metrics.vertAdvance += sy;
	}
	// A glyph whose advance reaches ten times the size is not rendered: the call succeeds with
	// width and height still 0.
	int64_t limit = 10LL * a.size;
	if ((slot->metrics.horiAdvance >> 6) >= limit || (slot->metrics.vertAdvance >> 6) >= limit)
		return 0;
	err = FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL);
	if (err) {
		CAMD_LOG(CLOG_INFO, "FreeType: render glyph error, unicode:0x%4X, err:%d, file:%s\n", code_point, err,
			 session->path);
		return -1;
	}
	int32_t vadv = static_cast<int32_t>(slot->metrics.vertAdvance >> 6);
	int32_t hadv = static_cast<int32_t>(slot->metrics.horiAdvance >> 6);
	// Taken from the first glyph rendered at this size and then kept, so that later characters
	// share one base line. Size 16 with a descender of -492 in 2048 units gives d = 3; a line
	// advance of 19 gives p15 = 2, which is smaller and wins.
	if (session->baseline < 0) {
		int32_t d = face->units_per_EM ? a.size * std::abs(face->descender) / face->units_per_EM : 0;
		int32_t p15 = vadv * 15 / 100;
		session->baseline = (p15 >= 1 && p15 < d) ? p15 : d;
	}
	const FT_Bitmap &bm = slot->bitmap;
	int32_t gw = static_cast<int32_t>(bm.width), gh = static_cast<int32_t>(bm.rows);
	// The advance gives a blank such as the space its cell, and ink wider or taller than the
	// advance enlarges it.
	int32_t w = std::max(gw, hadv), h = std::max(gh, vadv);
	*width = w;
	*height = h;
	if (!buffer)
		return 0;
	if (static_cast<int64_t>(w) * h > buffer_size) {
		CAMD_LOG(CLOG_ERROR, "FreeType: buffer not enough, unicode:0x%04X, width:%d, height:%d, buf size:%d\n",
			 code_point, w, h, buffer_size);
		return -1;
	}
	memset(buffer, 0, static_cast<size_t>(w) * h);
	int32_t left = slot->bitmap_left >= 0 ? slot->bitmap_left : 0;
	int32_t top = std::min(vadv - session->baseline - slot->bitmap_top + 1, vadv - gh);
	top = std::max(top, 0);
	if (bm.buffer && (bm.pixel_mode == FT_PIXEL_MODE_GRAY || bm.pixel_mode == FT_PIXEL_MODE_MONO))
		copy_glyph(bm, left, top, buffer, w, h);
	return 0;
}
