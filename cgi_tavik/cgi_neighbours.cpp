/*
 * cgi_neighbours.cpp - the settings CGIs' calls into neighbouring services
 * (see cgi_neighbours.h).
 */
#include "cgi_tavik/cgi_neighbours.h"

#include "cgi_tavik/cgi_onvif_entry.h"
#include "cgi_tavik/cgi_service.h"
#include "component/events/smart_event.h"

/* The rule engine takes the stored holidays at once. */
void cgi_hook_sevent_reload_holiday() { sevent_reload_holiday(); }

void cgi_hook_onvif_update_timezone_label() { cgi_onvif_update_timezone_label(); }

void cgi_hook_device_push_reload() { cgi_service_push_reload(); }

int32_t cgi_hook_img_quality_get_shutter_list(std::string *json) { return cgi_service_shutter_list(json); }
