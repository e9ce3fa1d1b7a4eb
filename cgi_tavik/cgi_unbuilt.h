/*
 * cgi_unbuilt.h - what the CGI core needs from modules that are not built
 * yet, in one place:
 *
 * - the ONVIF entry points, attached by the program (501 until then).
 * - the calls into neighbouring services that the settings CGIs make after
 *   storing a value (holiday reload, ONVIF time-zone label, push reload,
 *   shutter list). Each hook logs once that the
 *   service is left out and reports it as not done; connecting a service is
 *   a one-line change of the hook's body in cgi_unbuilt.cpp.
 */
#ifndef CGI_TAVIK_CGI_UNBUILT_H
#define CGI_TAVIK_CGI_UNBUILT_H

#include <cstdint>
#include <string>

struct connection_data;
struct parser_data;

#define CGI_HANDLER_ARGS                                                                     \
	connection_data *connection, parser_data *request, const char *client_ip, const char *path, \
		int32_t keep_alive, int32_t level

/* ---- ONVIF: above the CGIs, attached by the program ---- */

/* The ONVIF library's entry points (onvif/ links above camd_service, so the
 * CGI registry never names it). A slot left nullptr, or no table, counts as
 * not built. */
struct cgi_onvif_ops {
	/* The handler of the onvif/ paths. */
	int32_t (*request)(CGI_HANDLER_ARGS);
	/* Refreshes the zone label ONVIF shows after a zone change. */
	void (*update_timezone_label)();
};
/* Attaches the program's table (nullptr detaches). Before start-up. */
void cgi_attach_onvif(const cgi_onvif_ops *ops);
/* The registered handler of the onvif/ paths: the attached entry, else 501. */
int32_t cgih_onvif(CGI_HANDLER_ARGS);

/* ---- calls into neighbouring services ---- */

/* Event rules: reload the holiday table. */
void cgi_hook_sevent_reload_holiday();
/* ONVIF: refresh the time-zone label after a zone change (the attached
 * table's; nothing without one). */
void cgi_hook_onvif_update_timezone_label();
/* Push service: reload its settings. */
void cgi_hook_device_push_reload();
/* Image quality: the shutter list as JSON: 0, -1 not available. */
int32_t cgi_hook_img_quality_get_shutter_list(std::string *json);

#endif
