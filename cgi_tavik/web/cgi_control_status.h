/*
 * cgi_control_status.h - the control CGIs: "control" (also named "serial",
 * "setio", "camera", "mdmotion"), "motion" and "ptzcamera".
 *
 * "control?get=" one of input, output, io, aiptz or vinfps reports what is
 * happening now, one "key=value\r\n" line per item (see
 * control_status_text); any other "get" is the settings reader of the
 * control file; without "get" the setter table runs.
 * "motion" keeps the older pages' motion form (cmd, mdBlock, mdEv, mdSen,
 * with block lists numbered as the viewer sees the picture).
 */
#ifndef CGI_TAVIK_CGI_CONTROL_STATUS_H
#define CGI_TAVIK_CGI_CONTROL_STATUS_H

#include <cstdint>

#include "cgi_tavik/web/cgi_control_io.h"

struct cgih_setter_entry;

int32_t cgih_control(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		     int32_t keep_alive, int32_t level);
int32_t cgih_motion(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		    int32_t keep_alive, int32_t level);
int32_t cgih_camera(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		    int32_t keep_alive, int32_t level);

/* The older pages' motion setter. */
int32_t control_set_alarm_motion_compatible(CONTROL_SETTER_ARGS);

/* The control table: thirteen rows; the last four take an operator's
 * request unless it carries their own parameters. */
extern const cgih_setter_entry control_setter_table[];

/* The text of a status query ("input", "output", "io", "aiptz", "vinfps"),
 * at most 4,095 characters; false for another kind. */
bool control_status_text(const char *kind, char *text, int32_t size);

#endif
