/*
 * cgi_camera_entry.cpp - the attached table of the camera CGIs (see the
 * header).
 */
#include "cgi_tavik/cgi_camera_entry.h"

#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/attached_table.h"
#include "component/not_built.h"

namespace {
attached_table<cgi_camera_ops> g_camera;
}

void cgi_attach_camera(const cgi_camera_ops *ops) { g_camera.attach(ops); }

// The member pointer picks the slot, so one function serves all the forwarders. The handler's own
// result is passed back; without a handler the result is that of cgih_not_built, and the same
// arguments go to either.
int32_t cgi_camera_call(cgi_handler cgi_camera_ops::*slot, connection_data *connection, parser_data *request,
			const char *client_ip, const char *path, int32_t keep_alive, int32_t level)
{
	if (cgi_handler entry = g_camera.slot(slot))
		return entry(connection, request, client_ip, path, keep_alive, level);
	NOT_BUILT_ONCE("camera CGIs");
	return cgih_not_built(connection, request, client_ip, path, keep_alive, level);
}
