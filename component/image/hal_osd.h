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
struct video_setting;
struct hal_dptz_prop;

/* ---- the chip's back end (attached by the chip's back ends) ---- */

/* The windows and glyph drawing of the chip, and the video settings the
 * OSD lays its windows out by (the contracts of the chip's amba_osd_* and
 * avsetting_get_video_setting / avsetting_get_orientation). The OSD has no
 * optional operation: hal_osd_init fails without a table or with a slot
 * left nullptr. */
struct hal_osd_backend_ops {
	int32_t (*init)();
	int32_t (*deinit)();
	int32_t (*start_service)(int32_t rotate);
	int32_t (*stop_service)();
	int32_t (*close_all_win)();
	int32_t (*create_window)(int32_t stream, int32_t win, int32_t enable, int32_t x, int32_t y, int32_t width,
				 int32_t height);
	int32_t (*set_win_enable)(int32_t stream, int32_t win, int32_t enable);
	int32_t (*set_win_param)(int32_t stream, int32_t win, int32_t enable, const int32_t *rect);
	int32_t (*fill_win)(int32_t stream, int32_t win, int32_t colour, int32_t opacity);
	int32_t (*get_win_size)(int32_t stream, int32_t win, int32_t *width, int32_t *height);
	int32_t (*draw_font)(int32_t stream, int32_t win, const hal_osd_glyph_cell *cells, int32_t n,
			     int32_t first, int32_t count, int32_t sync);
	int32_t (*get_video_setting)(video_setting *out);
	int32_t (*get_orientation)(int32_t sensor);
};

/* Attaches the back end (nullptr detaches). Before hal_osd_init. */
void hal_osd_attach_backend(const hal_osd_backend_ops *ops);

/* ---- status sources above (attached by the service core) ---- */

/* What the status letters read from the layers above the OSD. Each slot
 * left nullptr, or no table at all, shows that letter's least form: no
 * patrol, no recording, no lens motion, no "EIS". */
struct hal_osd_status_ops {
	/* Digital PTZ patrol state of the service's record (the one
	 * hal_dptz_service_handle gives; asked only while there is one) of
	 * stream i in status[i], for status[4] streams: 0, or -1. */
	int32_t (*dptz_patrol_status)(hal_dptz_prop *prop, int32_t *status);
	/* The recording letters' code ("SD", "SMB") of target
	 * *(int32_t *)target (0 the card, 1 the share); 0 hides them. */
	int32_t (*record_status)(void *target);
	/* 1 while the PTZ centre asks for its OSD trigger letter. */
	int32_t (*ptz_osd_trigger)();
	/* The lens of sensor: its id (below 1: none). */
	int32_t (*lens_id)(int32_t sensor);
	/* 0 with *moving set while the zoom moves; -1. */
	int32_t (*zoom_moving)(int32_t sensor, int32_t *moving);
	/* *running 1 while auto focus runs (the result is not read). */
	int32_t (*af_running)(int32_t sensor, int32_t *running);
};

/* Attaches the status sources (nullptr detaches). Any thread. */
void hal_osd_attach_status(const hal_osd_status_ops *ops);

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
