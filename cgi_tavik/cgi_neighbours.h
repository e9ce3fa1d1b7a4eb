/*
 * cgi_neighbours.h - the calls into neighbouring services that the settings
 * CGIs make after storing a value (holiday reload, ONVIF time-zone label,
 * push reload, shutter list), in one place.
 */
#ifndef CGI_TAVIK_CGI_NEIGHBOURS_H
#define CGI_TAVIK_CGI_NEIGHBOURS_H

#include <cstdint>
#include <string>

/* Event rules: reload the holiday table. */
void cgi_hook_sevent_reload_holiday();
/* ONVIF: refresh the time-zone label after a zone change (the attached
 * entry's, cgi_onvif_entry.h; nothing without one). */
void cgi_hook_onvif_update_timezone_label();
/* Push service: reload its settings. */
void cgi_hook_device_push_reload();
/* Image quality: the shutter list as JSON: 0, -1 not available. */
int32_t cgi_hook_img_quality_get_shutter_list(std::string *json);

#endif
