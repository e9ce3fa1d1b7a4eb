/*
 * amba_osd.h - the OSD's drawing layer on the chip's overlay partition:
 * colour tables, four areas per stream laid out back to back, glyph cells
 * painted into them, and the per-stream insert that makes the encoder blend
 * them. Reached through the front end's slot table (hal_osd).
 */
#ifndef COMPONENT_HAL_AMBARELLA_AMBA_OSD_H
#define COMPONENT_HAL_AMBARELLA_AMBA_OSD_H

#include <cstdint>

#include "component/image/hal_osd.h"

struct hal_osd_glyph_cell;

/* Bytes of one colour table and of the table region at the partition's start. */
#define AMBA_OSD_CLUT_BYTES 1024
#define AMBA_OSD_CLUT_REGION 16384

int32_t amba_osd_init();
int32_t amba_osd_deinit();
int32_t amba_osd_start_service(int32_t rotate);
int32_t amba_osd_stop_service();
int32_t amba_osd_close_all_win();
int32_t amba_osd_create_window(int32_t stream, int32_t area, int32_t enable, int32_t x, int32_t y, int32_t w,
			       int32_t h);
int32_t amba_osd_set_win_enable(int32_t stream, int32_t area, int32_t enable);
int32_t amba_osd_set_win_param(int32_t stream, int32_t area, int32_t enable, const int32_t *rect);
int32_t amba_osd_fill_win(int32_t stream, int32_t area, int32_t colour, int32_t opacity);
int32_t amba_osd_get_win_size(int32_t stream, int32_t area, int32_t *width, int32_t *height);
int32_t amba_osd_draw_font(int32_t stream, int32_t area, const hal_osd_glyph_cell *cells, int32_t n,
			   int32_t first, int32_t count, int32_t sync);

/* ---- pure helpers (no device; open for tests) ---- */

/* The colour-table index of colour 0..7 at opacity 0..255; a colour outside
 * 0..7 is transparent (255). */
uint8_t amba_osd_pixel_value(int32_t colour, int32_t opacity);
/* Writes one table of 256 {V, U, Y, alpha} entries. */
void amba_update_overlay_clut_data(uint8_t *table);
/* Converts rect (x, y, w, h in 1/10000, clamped in place to the picture)
 * into pixels for a W x H stream at rotation type rotate. -1 when W or H is
 * not positive. */
int32_t amba_convert_win_info_by_rotate_type(int32_t W, int32_t H, int32_t rotate, int32_t rect[4],
					     int32_t pixel[4]);
/* Paints cells[0..n-1] into a bitmap of B x A bytes at rotation type
 * rotate, from the cell first on (cells before it only move the line when
 * sync is 0); stops before a cell that would pass an edge. Never writes
 * outside the bitmap. */
void amba_osd_paint_cells(uint8_t *bitmap, int32_t B, int32_t A, int32_t rotate, const hal_osd_glyph_cell *cells,
			  int32_t n, int32_t first, int32_t sync);

/* ---- the table the OSD front end draws through ---- */

extern const hal_osd_backend_ops amba_osd_backend_ops;

#endif
