/*
 * freetype_lib.h - glyph bitmaps for on-screen text, over FreeType.
 *
 * A single FreeType library serves all font sessions, each holding one
 * face. Every call takes one process-wide lock: FreeType faces must not be
 * used from two threads at once.
 */
#ifndef CAMD_FREETYPE_LIB_H
#define CAMD_FREETYPE_LIB_H

#include <cstdint>

/* Size and styling of a session. Only the size is used by this system; the
 * styling fields are kept for the record's shape and left without effect,
 * except the slant and the emboldening, which are honoured when set. */
struct freetype_font_attribute {
	int32_t size;     /* pixels */
	int32_t flag;
	int32_t bold_x;   /* percent of the size */
	int32_t bold_y;
	int32_t slant;    /* percent */
	int32_t flag2;
};
static_assert(sizeof(freetype_font_attribute) == 24);

struct freetype_session_s;

/* 0 also when the library exists; -1 when FreeType cannot start. */
int32_t freetype_init();
/* Closes every session and ends the library; a second call does nothing. */
void freetype_deinit();

/* A session on face 0 of the font file, or nullptr. */
freetype_session_s *freetype_open_session(const char *path);
/* Frees the session and clears *session. */
void freetype_close_session(freetype_session_s **session);

int32_t freetype_set_font_attribute(freetype_session_s *session, const freetype_font_attribute *attr);
int32_t freetype_set_font_size(freetype_session_s *session, int32_t size);
int32_t freetype_get_font_attribute(freetype_session_s *session, freetype_font_attribute *out);
int32_t freetype_get_font_size(freetype_session_s *session);

/* The glyph of a code point as a cell of *width x *height coverage bytes
 * (row after row, 0 = no ink), laid on the size's base line. Without a
 * buffer only the sizes are given (0). With a buffer of at least
 * width x height bytes the cell is written (0); a smaller buffer gives -1
 * with the sizes set. A code point without glyph gives -1. */
int32_t freetype_get_char_bitmap(freetype_session_s *session, int32_t code_point, uint8_t *buffer,
				 int32_t buffer_size, int32_t *width, int32_t *height);

#endif
