/*
 * amba_dptz.h - digital PTZ back end on the encoder's source buffers: moves
 * and resizes the input window a buffer scales into its streams. Buffer 0
 * (the main buffer) takes its window from the video input, the sub-buffers
 * (1..4) from the main buffer's picture. The driver holds the windows;
 * this module keeps nothing between calls.
 *
 * Steps are eightieths of the free range (pan, tilt) or of the largest
 * window (zoom), never below a few pixels; windows keep the alignment the
 * encoder needs (x and width multiples of 4, y and height of 2). A step
 * past an edge is cut at the edge, applied, and answered with -1; a window
 * set outright must fit its source or nothing changes. The descriptor is
 * the encoder set-up's (amvideo_get_iav_fd).
 */
#ifndef COMPONENT_HAL_AMBARELLA_AMBA_DPTZ_H
#define COMPONENT_HAL_AMBARELLA_AMBA_DPTZ_H

#include <cstdint>

#include "component/image/hal_dptz.h"

/* pan +1 moves the window right, tilt +1 up: 0, or -1 for a buffer above
 * 6, a failing driver, or a clamped move (applied clamped). */
int32_t dptz_pan_tilt_move_rel(int32_t buffer, int32_t pan, int32_t tilt);
/* zoom +1 enlarges the window (zooms out): 0, or -1 as above. */
int32_t dptz_zoom_move_rel(int32_t buffer, int32_t zoom);
/* Both of the above: -1 when either fails. */
int32_t dptz_ptz_move_rel(int32_t buffer, int32_t pan, int32_t tilt, int32_t zoom);
/* The buffer's input window: 0, or -1 without outputs or on failure. */
int32_t dptz_get_area(int32_t buffer, int32_t *x, int32_t *y, int32_t *width, int32_t *height);
/* Sets the window (aligned: size up, offset down) of buffer modulo 5: 0, or
 * -1 for a negative buffer or a window outside its source. */
int32_t dptz_move_abs(int32_t buffer, int32_t x, int32_t y, int32_t width, int32_t height);
/* The whole source as the window of buffer modulo 5: 0 or -1. */
int32_t dptz_rest_default(int32_t buffer);
/* Video-input size and the main buffer's output size: 0 or -1. */
int32_t dptz_get_main_buffer_conf(int32_t *vin_width, int32_t *vin_height, int32_t *vout_width, int32_t *vout_height);
/* The largest sizes of the first count buffers (0 x 0 when the driver does
 * not tell): 0, or -1 without array. */
int32_t dptz_get_buffer_conf(dptz_buffer_conf *conf, int32_t count);

/* ---- test hooks ---- */

/* Uses fd in place of the encoder set-up's descriptor (-2: back to it). */
void dptz_test_set_iav_fd(int32_t fd);

/* ---- the table the digital PTZ front end moves windows through ---- */

extern const hal_dptz_backend amba_dptz_backend;

#endif
