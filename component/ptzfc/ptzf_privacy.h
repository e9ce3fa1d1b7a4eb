/*
 * ptzf_privacy.h - PTZ privacy masks drawn by the video pipeline: each mask
 * of the centre's table is projected from the direction where it was
 * placed onto the current view (a sphere around the head), widened a
 * little off the centre, and drawn into their own layer of the driver's
 * mask memory, which the image masks share (the chip's, attached below). A
 * draw asks the driver each time for the channels, their turn and window,
 * the encode mode and whether the lens is de-warped, and puts the
 * rectangles onto the input's mask grid. The edit frame and the mask
 * colour go through the vendor's test_privacymask.
 *
 * Every entry runs on the centre's main-queue thread or during start-up.
 */
#ifndef COMPONENT_PTZFC_PTZF_PRIVACY_H
#define COMPONENT_PTZFC_PTZF_PRIVACY_H

#include <cstdint>
#include <span>

struct ptzfc_fov;

/* ---- the chip's side (attached by the chip's back ends) ---- */

/* The shared mask memory and the main buffer's size, from the chip.
 * publish_layer replaces the PTZ layer and its wish for the mask item
 * (the contract of ambamask_publish for the PTZ owner); main_buffer_conf
 * is dptz_get_main_buffer_conf. Without a table both answer -1.
 * exclusive runs fn(arg) while no owner publishes (ambamask_exclusive). */
struct ptzf_privacy_chip_ops {
	int32_t (*publish_layer)(int32_t iav_fd, std::span<const uint8_t> layer, bool on, std::span<uint8_t> memory,
				 const char **failed);
	int32_t (*main_buffer_conf)(int32_t *vin_w, int32_t *vin_h, int32_t *w, int32_t *h);
	int32_t (*exclusive)(int32_t (*fn)(void *), void *arg);
};
/* Attaches the chip's table (nullptr detaches). Start-up thread. */
void ptzf_privacy_attach_chip(const ptzf_privacy_chip_ops *ops);

/* Keeps the video driver's descriptor and maps the mask memory: 0, or 1
 * (every later draw then refuses). */
int32_t ptzf_privacy_init(int32_t iav_fd);
/* Orderly close: takes the PTZ masks off the picture (the image masks
 * stay) and forgets the driver. */
void ptzf_privacy_deinit();
/* Masks follow a new position (hundredths of a degree, zoom index);
 * -999999 pan and tilt: nothing read yet. 0, or -1 when drawing failed. */
int32_t ptzf_privacy_update_by_position(int32_t pan, int32_t tilt, int32_t zoom);
/* Forgets the last drawn position, so the next update redraws. */
void ptzf_privacy_forget_position();
/* Runs fn(arg) while no mask layer is being published and gives its
 * result (at once without a chip table). A tool that sets the mask item's
 * colour runs through here: a publish reads the item and writes it back
 * whole, so a colour set in between would be undone. */
int32_t ptzf_privacy_exclusive(int32_t (*fn)(void *), void *arg);
/* Mask colour (index 0..13, others 0) and the edit frame (4-pixel units)
 * through test_privacymask: the tool's status. */
int32_t ptzf_privacy_set_mask_color(int32_t index);
int32_t ptzf_privacy_draw_edit_frame(int32_t width, int32_t height);
/* Channel 0's rectangle drawn, or cleared (`clear` or all with
 * `clear_all`); `defer` holds the apply for a later call. The rectangle is
 * in main-buffer pixels of the picture as the channel puts it out (turned
 * where the channel turns it). 0, or -1 (also while the channel de-warps
 * the lens). */
int32_t draw_mask_main(int32_t x, int32_t y, int32_t width, int32_t height, int32_t defer, int32_t clear,
		       int32_t clear_all);
/* The video input's and the main buffer's sizes: 0, or -1 when the video
 * driver cannot tell. */
int32_t ptzf_privacy_main_buffer_size(int32_t *vin_w, int32_t *vin_h, int32_t *w, int32_t *h);

/* ---- the geometry, apart for tests ---- */

/* How the picture lies: main buffer width and height minus one, the 25X
 * module and two-mount flags, the mount mode and the sensor mirror (0/3). */
struct ptzf_privacy_view {
	int32_t width, height1;
	int32_t molvex_25x, two_mount, mount_mode, mirror;
};

struct ptzf_privacy_rect {
	int32_t x1, y1, x2, y2;
};

/* Projects a mask placed at pan/tilt pm/tm (degrees) with fields of view
 * hm x vm and size w x h (4-pixel units) onto the view at pc/tc with hc x
 * vc: 1 with the clipped rectangle when any of it is in the picture, else
 * 0 (also for fields of view that are not positive and finite). */
int32_t ptzf_privacy_project_mask(const ptzf_privacy_view &view, float pc, float tc, float hc, float vc, float pm,
				  float tm, float hm, float vm, float w, float h, ptzf_privacy_rect *out);

/* ---- the driver side, apart for tests ---- */

/* One channel as the driver describes it: the encode mode, its turn
 * (IAV_CHAN_* of platform/iav_capture.h), its input's size, the main
 * buffer's window of the input and output size (turned when the channel
 * rotates), and the mask grid (cell edge in pixels, cells, bytes a row). */
struct ptzf_privacy_channel {
	int32_t encode_mode;
	int32_t flags;
	int32_t vin_w, vin_h;
	int32_t in_x, in_y, in_w, in_h;
	int32_t out_w, out_h;
	int32_t unit, grid_w, grid_h, pitch;
};

/* A rectangle of grid cells. */
struct ptzf_privacy_cells {
	int32_t x, y, w, h;
};

/* The grid cells a main-buffer rectangle touches, the channel's turn undone
 * in the mode that turns in the channel: 0, or -1 when none (empty, off the
 * grid, or a channel without sizes). */
int32_t ptzf_privacy_to_vin_domain(const ptzf_privacy_channel &ch, int32_t x, int32_t y, int32_t width,
				   int32_t height, ptzf_privacy_cells *out);
/* Sets (or clears) the cells in a channel's bitmap: 0, or -1 when they do
 * not fit in `bits` and the pitch (nothing past them is touched). */
int32_t ptzf_privacy_fill_cells(std::span<uint8_t> bits, const ptzf_privacy_channel &ch,
				const ptzf_privacy_cells &cells, bool set);
/* Sets the cells of a disc (centre and radius in cells), clipped to the
 * grid: 0, or -1. */
int32_t ptzf_privacy_fill_circle(std::span<uint8_t> bits, const ptzf_privacy_channel &ch, int32_t cx, int32_t cy,
				 int32_t radius);
/* The de-warping mode's blocks (encode mode 5 only, else nothing): whole
 * bytes at every fourth byte column on every fourth row of the rectangle
 * (aligned down to fours) and on the rows next to it. */
void ptzf_privacy_fill_coarse(std::span<uint8_t> bits, const ptzf_privacy_channel &ch, int32_t x, int32_t y,
			      int32_t width, int32_t height);

/* Test hooks: the shell of the tool commands (null: system()) and a main
 * buffer size to use instead of asking the driver (0 x 0: ask). */
typedef int (*ptzf_privacy_system_fn)(const char *command);
void ptzf_privacy_test_set_system(ptzf_privacy_system_fn fn);
void ptzf_privacy_test_set_buffer_size(int32_t width, int32_t height);

#endif
