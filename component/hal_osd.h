/*
 * hal_osd.h - on-screen display front end: the date and time, the camera
 * name, the status letters and the PTZ text in four windows of every
 * encoded stream, drawn through the overlay back end (amba_osd).
 *
 * All state lives on the "hal_osd_job" thread; the calls below post jobs to
 * it and wait for their results.
 */
#ifndef COMPONENT_HAL_OSD_H
#define COMPONENT_HAL_OSD_H

#include <cstdint>

/* One OSD window of a window-parameter record; -1 keeps a current value. */
struct hal_osd_window_param {
	int32_t id; /* 0 time, 1 name text, 2 status, 3 PTZ */
	int32_t enable;
	int32_t x;
	int32_t y;
	int32_t fg_color;
	int32_t bg_color;
	int32_t reserved;
	int32_t item_kind;   /* 0 time, 1 text, 2 status, 4 PTZ (informative) */
	int32_t date_format; /* 0..3, osd.time.type */
	int32_t valid;       /* 1: apply this window's values */
	int32_t apply_all;   /* 1: push the window as stored to the overlay again */
};

/* The window-parameter record of hal_osd_set_param. */
struct hal_osd_win_param {
	int32_t stream;
	hal_osd_window_param windows[4];
};
static_assert(sizeof(hal_osd_win_param) == 180);

/* Characters a window holds (39 of text and one spare). */
#define HAL_OSD_CELLS 40

/* One character position of a window: the glyph's coverage bitmap (row
 * after row, glyph_width x glyph_height, non-zero = ink) and where and how
 * the back end paints it. */
struct hal_osd_glyph_cell {
	int32_t bg_color;
	int32_t fg_color;
	uint8_t opacity;
	int32_t code_point;
	uint8_t *bitmap;
	int32_t pixel_count; /* bytes of the current glyph */
	int32_t capacity;    /* bytes allocated behind bitmap (grown, never shrunk) */
	int32_t x, y;        /* glyph offset inside the cell (0, 0) */
	int32_t line_x;      /* where the cell stood on the line at its last layout */
	int32_t advance;     /* cell width in pixels */
	int32_t cell_height;
	int32_t glyph_width, glyph_height;
	int32_t draw;
};

struct nvram_client;
struct freetype_session_s;

/* The source of the recording letters ("SD", "SMB"), attached by the
 * recorder's owner at start-up (nullptr detaches): the letters' code of the
 * target that target points at (an int32_t, 0 the card, 1 the share); 0
 * hides them, as they stay while nothing is attached. Any thread. */
typedef int32_t (*hal_osd_record_status_fn)(void *target);
void hal_osd_attach_record_status(hal_osd_record_status_fn fn);

/* 0 on success and when already initialised, -1 on failure. */
int32_t hal_osd_init(nvram_client *client);
/* Marks the windows of an item kind for redrawing (kind 3: the motion flag
 * becomes value) and runs a pass for it; -1 before init or for kind < 0. */
int32_t hal_osd_refresh_osd_item(int32_t item_kind, int32_t value);
/* Passes the window layout to the OSD service as its job 4 and returns that
 * job's result; -1 if the OSD was never initialised or param is null. */
int32_t hal_osd_set_param(const hal_osd_win_param *param);
/* Start / stop jobs of the OSD service (orientation code of sensor 0). */
int32_t hal_osd_start_service(int32_t orientation);
int32_t hal_osd_stop_service();
void hal_osd_close();

/* ---- text layout (used by the refresh pass; open for tests) ---- */

/* Lays the first 39 code points of a UTF-8 text (a newline takes no cell)
 * into cells[first..] at the session's current size, x from 0; a glyph that
 * cannot be rendered becomes a transparent blank of glyph_limit x
 * line_height. Stops before the character whose cell would reach
 * window_width (its x goes to *cut when given). Every cell from first on
 * gets opacity 0 first. Returns the characters placed. */
int32_t hal_osd_layout_text(freetype_session_s *session, const char *text, hal_osd_glyph_cell *cells,
			    int32_t first, int32_t window_width, int32_t glyph_limit, int32_t line_height, int32_t bg,
			    int32_t fg, uint8_t opacity, int32_t *cut);
/* Frees the bitmaps of cells[0..n-1]. */
void hal_osd_free_cells(hal_osd_glyph_cell *cells, int32_t n);

#endif
