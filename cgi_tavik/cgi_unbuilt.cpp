/*
 * cgi_unbuilt.cpp - handlers and neighbour calls of modules not built yet
 * (see cgi_unbuilt.h). Each logs once per process that it is left out.
 */
#include "cgi_tavik/cgi_unbuilt.h"

#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/attached_table.h"
#include "component/not_built.h"
#include "component/smart_event.h"

/* ---- ONVIF: attached by the program ---- */

namespace {
attached_table<cgi_onvif_ops> g_onvif;
}

void cgi_attach_onvif(const cgi_onvif_ops *ops) { g_onvif.attach(ops); }

int32_t cgih_onvif(CGI_HANDLER_ARGS)
{
	if (auto entry = g_onvif.slot(&cgi_onvif_ops::request))
		return entry(connection, request, client_ip, path, keep_alive, level);
	NOT_BUILT_ONCE("CGI onvif");
	return cgih_not_built(connection, request, client_ip, path, keep_alive, level);
}

/* ---- neighbour calls: left out until their service exists ---- */

/* Built: the rule engine takes the stored holidays at once. */
void cgi_hook_sevent_reload_holiday() { sevent_reload_holiday(); }

void cgi_hook_onvif_update_timezone_label() { g_onvif.run(&cgi_onvif_ops::update_timezone_label); }

void cgi_hook_device_push_reload() { cgi_service_push_reload(); }

int32_t cgi_hook_img_quality_get_shutter_list(std::string *json) { return cgi_service_shutter_list(json); }
