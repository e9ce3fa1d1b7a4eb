/*
 * Binds each camera CGI slot to its handler in one constant table; designated initialisers tie
 * handlers to slots by name, in declaration order.
 */
#include "cgi_tavik/cgi_camera_set.h"

#include "cgi_tavik/cgi_alarm_push.h"
#include "cgi_tavik/cgi_control_status.h"
#include "cgi_tavik/cgi_factory.h"
#include "cgi_tavik/cgi_sdlist.h"
#include "cgi_tavik/cgi_stream.h"

const cgi_camera_ops cgi_camera_handlers = {
	.control = cgih_control,
	.motion = cgih_motion,
	.camera = cgih_camera,
	.snap = cgih_snap,
	.getimage = cgih_getimage,
	.getstream = cgih_getstream,
	.getalarmmotion = cgih_getalarmmotion,
	.factory = cgih_factory,
	.sdlist = cgih_sdlist,
};
