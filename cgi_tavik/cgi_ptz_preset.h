/*
 * cgi_ptz_preset.h - the PTZ configuration pages' CGIs: presets, automodes,
 * home and self-return, keyboard port settings and the weekly schedule
 * ("ptzpreset", "setptzschedule", "getptzschedule"), the camera page's zoom
 * speed ("ptzcamera"), click-to-centre ("ptzcenter"), and the control
 * CGI's preset row with its raw serial write (administrators only).
 */
#ifndef CGI_TAVIK_CGI_PTZ_PRESET_H
#define CGI_TAVIK_CGI_PTZ_PRESET_H

#include <cstdint>
#include <string>

struct connection_data;
struct parser_data;

#define PTZ_SCHEDULE_HOURS 168

/* Handlers of "ptzpreset" and "setptzschedule", "getptzschedule" and
 * "ptzcenter". */
int32_t cgih_ptzpreset(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		       int32_t keep_alive, int32_t level);
int32_t cgih_getptzschedule(connection_data *connection, parser_data *request, const char *client_ip,
			    const char *path, int32_t keep_alive, int32_t level);
int32_t cgih_clickoncenter(connection_data *connection, parser_data *request, const char *client_ip,
			   const char *path, int32_t keep_alive, int32_t level);

int32_t ptzpreset_set_ptz_preset(connection_data *connection, parser_data *request, const char *client_ip,
				 const char *path, int32_t keep_alive, char *output, int32_t size);
int32_t camera_set_ptz_camera(connection_data *connection, parser_data *request, const char *client_ip,
			      const char *path, int32_t keep_alive, char *output, int32_t size);
int32_t clickoncenter_set_ptz_center(connection_data *connection, parser_data *request, const char *client_ip,
				     const char *path, int32_t keep_alive, char *output, int32_t size);
int32_t control_set_ptz_preset(connection_data *connection, parser_data *request, const char *client_ip,
			       const char *path, int32_t keep_alive, char *output, int32_t size);
/* 1 when a control request carries "write" (an administrator's command). */
int32_t control_asks_ptz_write(parser_data *request);

/* A whole decimal integer in int32_t range (sign allowed): false for an
 * absent, empty or partly numeric text. */
bool ptz_cgi_integer(const char *text, int32_t *out);

/* The schedule's XML body for a stored table (a table that is not 168
 * characters long reads as all "0"). */
std::string ptz_schedule_xml(const std::string &table);
/* The bytes of a "write" text: up to 63 whole pairs of hex digits and
 * nothing else; false for an empty, odd, non-hex or longer text. */
bool ptz_write_bytes(const char *text, uint8_t *bytes, int32_t *count);

#endif
