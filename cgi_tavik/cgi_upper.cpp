/*
 * cgi_upper.cpp - forwarders to the handlers attached from above (see the
 * header).
 */
#include "cgi_tavik/cgi_upper.h"

#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/attached_table.h"
#include "component/not_built.h"

namespace {
attached_table<cgi_upper_ops> g_upper;
}

void cgi_attach_upper(const cgi_upper_ops *ops) { g_upper.attach(ops); }

#define UPPER_HANDLER(slot_name)                                                                  \
	int32_t cgih_##slot_name(CGI_HANDLER_ARGS)                                                \
	{                                                                                         \
		if (auto entry = g_upper.slot(&cgi_upper_ops::slot_name))                         \
			return entry(connection, request, client_ip, path, keep_alive, level);    \
		NOT_BUILT_ONCE("CGI cgih_" #slot_name);                                           \
		return cgih_not_built(connection, request, client_ip, path, keep_alive, level);   \
	}

UPPER_HANDLER(event)
UPPER_HANDLER(service)
UPPER_HANDLER(websocket)
UPPER_HANDLER(sendaudio)
UPPER_HANDLER(server)
UPPER_HANDLER(check_home_position)
UPPER_HANDLER(check_preset_position)
UPPER_HANDLER(getdetectsetting)
UPPER_HANDLER(setclock)
UPPER_HANDLER(develop)
UPPER_HANDLER(reboot)
UPPER_HANDLER(apply)
UPPER_HANDLER(clearlog)
UPPER_HANDLER(factorydefault)
UPPER_HANDLER(ieconfig)
