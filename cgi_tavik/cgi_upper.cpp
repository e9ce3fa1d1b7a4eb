/*
 * cgi_upper.cpp - the attached table of the CGIs built above the registry
 * (see the header).
 */
#include "cgi_tavik/cgi_upper.h"

#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/attached_table.h"
#include "component/not_built.h"

namespace {
// Routes a forwarded CGI request through the attached table: cgi_upper_call asks it for the
// handler in the given slot and passes the request on unchanged, or logs once and answers through
// cgih_not_built when the slot yields none.
attached_table<cgi_upper_ops> g_upper;
}

void cgi_attach_upper(const cgi_upper_ops *ops) { g_upper.attach(ops); }

int32_t cgi_upper_call(cgi_handler cgi_upper_ops::*slot, connection_data *connection, parser_data *request,
		       const char *client_ip, const char *path, int32_t keep_alive, int32_t level)
{
	if (cgi_handler entry = g_upper.slot(slot))
		return entry(connection, request, client_ip, path, keep_alive, level);
	NOT_BUILT_ONCE("CGIs above the registry");
	return cgih_not_built(connection, request, client_ip, path, keep_alive, level);
}
