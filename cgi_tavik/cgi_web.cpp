/*
 * cgi_web.cpp - the handlers of cgi_web, as one table.
 */
#include "cgi_tavik/cgi_web.h"

#include "cgi_tavik/cgi_alarm_push.h"
#include "cgi_tavik/cgi_control_status.h"
#include "cgi_tavik/cgi_encodeinfo.h"
#include "cgi_tavik/cgi_event.h"
#include "cgi_tavik/cgi_factory.h"
#include "cgi_tavik/cgi_image_set.h"
#include "cgi_tavik/cgi_legacy.h"
#include "cgi_tavik/cgi_notify.h"
#include "cgi_tavik/cgi_sdlist.h"
#include "cgi_tavik/cgi_sendaudio.h"
#include "cgi_tavik/cgi_stream.h"
#include "cgi_tavik/cgi_websocket.h"

// Binds each slot of cgi_upper_ops to the handler that serves it; once the table is attached,
// cgi_upper_call picks its target from here by member pointer. The designated initialisers must
// keep the order in which the struct declares its slots, or C++ rejects them. A slot left out here
// would be nullptr and its CGI would answer 501. The extern declaration in the header gives this
// const object the external linkage other sources need.
const cgi_upper_ops cgi_web_handlers = {
	.control = cgih_control,
	.motion = cgih_motion,
	.camera = cgih_camera,
	.snap = cgih_snap,
	.getimage = cgih_getimage,
	.getstream = cgih_getstream,
	.getalarmmotion = cgih_getalarmmotion,
	.factory = cgih_factory,
	.sdlist = cgih_sdlist,
	.event = cgih_event,
	.service = cgih_service,
	.websocket = cgih_websocket,
	.sendaudio = cgih_sendaudio,
	.server = cgih_server,
	.check_home_position = cgih_check_home_position,
	.check_preset_position = cgih_check_preset_position,
	.getdetectsetting = cgih_getdetectsetting,
	.setclock = cgih_setclock,
	.develop = cgih_develop,
	.reboot = cgih_reboot,
	.apply = cgih_apply,
	.clearlog = cgih_clearlog,
	.factorydefault = cgih_factorydefault,
	.ieconfig = cgih_ieconfig,
	.set_encode_info = cgih_set_encode_info,
	.get_encode_info = cgih_get_encode_info,
	.get_available_info = cgih_get_available_info,
	.load_default_encode_info = cgih_load_default_encode_info,
	.image = cgih_image,
};
