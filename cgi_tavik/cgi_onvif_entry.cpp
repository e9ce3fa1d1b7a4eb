/*
 * cgi_onvif_entry.cpp - the attached ONVIF entry (see the header).
 */
#include "cgi_tavik/cgi_onvif_entry.h"

#include "common_functions/attached_table.h"
#include "component/not_built.h"

namespace {
attached_table<cgi_onvif_ops> g_onvif;
}

void cgi_attach_onvif(const cgi_onvif_ops *ops) { g_onvif.attach(ops); }

int32_t cgih_onvif(CGI_HANDLER_ARGS)
{
	// The slot comes back null both without a table and for an unset member, so one test covers
	// both. The entry's result is returned unchanged, and the not-built answer is reached only
	// without an entry.
	if (auto entry = g_onvif.slot(&cgi_onvif_ops::request))
		return entry(connection, request, client_ip, path, keep_alive, level);
	NOT_BUILT_ONCE("CGI onvif");
	return cgih_not_built(connection, request, client_ip, path, keep_alive, level);
}

void cgi_onvif_update_timezone_label() { g_onvif.run(&cgi_onvif_ops::update_timezone_label); }
