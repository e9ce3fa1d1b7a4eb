/*
 * amba_image_param.h - the chip's getter and setter for each image
 * function (registry numbers 2..36): the system's 0..100 scales turned
 * into the image middleware's values and back, plus the few that drive
 * the own white balance, the PTZ centre or the P-iris lens.
 *
 * All take (channel 0, type, &nParam1, &nParam2) and return 0 or -1; they
 * print their diagnostics to standard output. They run under the
 * registry's lock, so they never call back into the registry.
 */
#ifndef CAMD_AMBA_IMAGE_PARAM_H
#define CAMD_AMBA_IMAGE_PARAM_H

#include <cstdint>

/* Middleware ticks per second, and conversions between a rate 1/x s and
 * ticks (both ways the same rounding; 0 gives 0). */
#define AMBA_TICKS_PER_SECOND 512000000
int32_t amba_rate_to_ticks(int32_t rate);

#define AMBA_HANDLER(name) int32_t name(int32_t channel, uint32_t type, uint32_t *nParam1, int32_t *nParam2)

AMBA_HANDLER(amba_get_mirror);
AMBA_HANDLER(amba_set_mirror);
AMBA_HANDLER(amba_get_flip);
AMBA_HANDLER(amba_set_flip);
AMBA_HANDLER(amba_get_rotate);
AMBA_HANDLER(amba_set_rotate);
AMBA_HANDLER(amba_get_brightness);
AMBA_HANDLER(amba_set_brightness);
AMBA_HANDLER(amba_get_contrast);
AMBA_HANDLER(amba_set_contrast);
AMBA_HANDLER(amba_get_contrast_auto);
AMBA_HANDLER(amba_set_contrast_auto);
AMBA_HANDLER(amba_get_hue);
AMBA_HANDLER(amba_set_hue);
AMBA_HANDLER(amba_get_saturation);
AMBA_HANDLER(amba_set_saturation);
AMBA_HANDLER(amba_get_sharpness);
AMBA_HANDLER(amba_set_sharpness);
AMBA_HANDLER(amba_get_colormode);
AMBA_HANDLER(amba_set_colormode);
AMBA_HANDLER(amba_get_ev);
AMBA_HANDLER(amba_set_ev);
AMBA_HANDLER(amba_get_wdr);
AMBA_HANDLER(amba_set_wdr);
AMBA_HANDLER(amba_get_shutter);
AMBA_HANDLER(amba_set_shutter);
AMBA_HANDLER(amba_get_agc);
AMBA_HANDLER(amba_set_agc);
AMBA_HANDLER(amba_get_blc);
AMBA_HANDLER(amba_set_blc);
AMBA_HANDLER(amba_get_awb_mode);
AMBA_HANDLER(amba_set_awb_mode);
AMBA_HANDLER(amba_get_awb_rgain);
AMBA_HANDLER(amba_set_awb_rgain);
AMBA_HANDLER(amba_get_awb_bgain);
AMBA_HANDLER(amba_set_awb_bgain);
AMBA_HANDLER(amba_get_awb_onepush);
AMBA_HANDLER(amba_set_awb_onepush);
AMBA_HANDLER(amba_get_3dnr);
AMBA_HANDLER(amba_set_3dnr);
AMBA_HANDLER(amba_get_senseup);
AMBA_HANDLER(amba_set_senseup);
AMBA_HANDLER(amba_get_piris_mode);
AMBA_HANDLER(amba_set_piris_mode);
AMBA_HANDLER(amba_get_piris_range);
AMBA_HANDLER(amba_set_piris_range);
AMBA_HANDLER(amba_get_defog);
AMBA_HANDLER(amba_set_defog);
AMBA_HANDLER(amba_get_iris);
AMBA_HANDLER(amba_set_iris);
/* Not registered (DCIRIS has no handler). */
AMBA_HANDLER(amba_get_mw_dciris_mode);
AMBA_HANDLER(amba_set_mw_dciris_mode);
AMBA_HANDLER(amba_get_lens_iris);
AMBA_HANDLER(amba_set_lens_iris);

#endif
