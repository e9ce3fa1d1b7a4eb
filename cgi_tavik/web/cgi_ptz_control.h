/*
 * cgi_ptz_control.h - the control CGI's PTZ command set (row 8 of its
 * setter table): continuous pan/tilt/zoom/focus moves and stops, lens and
 * head settings, absolute positions, autoscan paths, tours, patrols, the
 * flip settings and the schedule switch, all for PTZ stream 0.
 */
#ifndef CGI_TAVIK_CGI_PTZ_CONTROL_H
#define CGI_TAVIK_CGI_PTZ_CONTROL_H

#include <atomic>
#include <cstdint>

struct connection_data;
struct parser_data;

/* What this setter started and has not stopped yet, and the busy word of
 * a stop in progress (other requests end at once while it is set). */
extern std::atomic<int32_t> gv_i_ptz_busy, gv_i_focus_flag, gv_i_pt_flag, gv_i_zoom_flag;

/* 1 ends the setter table (a move, a stop outside an automode, a zoom or
 * focus command, a dwell), 0 lets it go on; -1 without an output buffer. */
int32_t control_set_ptz_control(connection_data *connection, parser_data *request, const char *client_ip,
				const char *path, int32_t keep_alive, char *output, int32_t size);

/* Continuous-command speeds: pan/tilt 0..7 from the page's 1..8, zoom and
 * focus 1..8 (0 asks the slowest). */
int32_t control_pan_tilt_speed(int32_t v);
int32_t control_zoom_focus_speed(int32_t v);

#endif
