/*
 * cgi_control.h - the camera-control CGIs' side of digital PTZ: loading and
 * saving the digital-PTZ record's mode and presets in the configuration
 * store, and the patrol status the OSD shows.
 *
 * Keys: "roi.mode" (0 or 1), "image.rotate" (not 0 disables the service);
 * presets 0..15 of stream 0 in "eptz.name%d", "eptz.dwell%d",
 * "eptz.startx%d", "eptz.starty%d", "eptz.width%d", "eptz.height%d", of
 * stream 1 in the same names below "roi.2.", of stream 2 below "roi.3.".
 */
#ifndef CGI_TAVIK_CGI_CONTROL_H
#define CGI_TAVIK_CGI_CONTROL_H

#include <cstdint>

struct hal_dptz_prop;

/* Reads the stored mode, the rotation (a turned picture disables digital
 * PTZ) and the presets of streams 0..2 into prop: 0, or -1 when there is no
 * record or no configuration client. */
int32_t control_load_dptz_data(hal_dptz_prop *prop);
/* Writes the preset's (modulo 16) dwell and window where they differ and
 * commits: 0, or -1 without record or when a write fails. */
int32_t control_save_preset_data(hal_dptz_prop *prop, int32_t stream, int32_t preset);
/* Writes "roi.mode" (mode & 1) when it differs and commits: 0 or -1. */
int32_t control_save_dptz_mode(hal_dptz_prop *prop);
/* status[0..3] per stream, status[4] the count of streams: -1 without array
 * or record, else 0 (see the source for the per-mode rules). */
int32_t control_get_dptz_patrol_status(hal_dptz_prop *prop, int32_t *status);

#endif
