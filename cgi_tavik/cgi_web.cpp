/*
 * cgi_web.cpp - the handlers of cgi_web, as one table.
 */
#include "cgi_tavik/cgi_web.h"

#include "cgi_tavik/cgi_event.h"
#include "cgi_tavik/cgi_legacy.h"
#include "cgi_tavik/cgi_notify.h"
#include "cgi_tavik/cgi_sendaudio.h"
#include "cgi_tavik/cgi_websocket.h"

const cgi_upper_ops cgi_web_handlers = {
	.event = cgi_web_event,
	.service = cgi_web_service,
	.websocket = cgi_web_websocket,
	.sendaudio = cgi_web_sendaudio,
	.server = cgi_web_server,
	.check_home_position = cgi_web_check_home_position,
	.check_preset_position = cgi_web_check_preset_position,
	.getdetectsetting = cgi_web_getdetectsetting,
	.setclock = cgi_web_setclock,
	.develop = cgi_web_develop,
	.reboot = cgi_web_reboot,
	.apply = cgi_web_apply,
	.clearlog = cgi_web_clearlog,
	.factorydefault = cgi_web_factorydefault,
	.ieconfig = cgi_web_ieconfig,
};
