/*
 * cgi_web.cpp - the rows of cgi_web's CGIs in the registry's name lists.
 */
#include "cgi_tavik/web/cgi_web.h"

#include <iterator>

#include "cgi_tavik/web/cgi_alarm_push.h"
#include "cgi_tavik/web/cgi_control_status.h"
#include "cgi_tavik/web/cgi_encodeinfo.h"
#include "cgi_tavik/web/cgi_event.h"
#include "cgi_tavik/web/cgi_factory.h"
#include "cgi_tavik/web/cgi_image_set.h"
#include "cgi_tavik/web/cgi_legacy.h"
#include "cgi_tavik/web/cgi_notify.h"
#include "cgi_tavik/web/cgi_sdlist.h"
#include "cgi_tavik/web/cgi_sendaudio.h"
#include "cgi_tavik/web/cgi_stream.h"
#include "cgi_tavik/web/cgi_websocket.h"

namespace {

/* Rows of the full list. */
const cgi_row g_full_set[] = {
	{.name = "control", .handler = cgih_control, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_CONTROL, .read_body = 1},
	{.name = "serial", .handler = cgih_control, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_CONTROL, .read_body = 1},
	{.name = "ptzcamera", .handler = cgih_camera, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_PTZ_CAMERA, .read_body = 1},
	{.name = "check_home_position", .handler = cgih_check_home_position, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_PTZ_CAMERA, .read_body = 1},
	{.name = "check_preset_position", .handler = cgih_check_preset_position, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_PTZ_CAMERA, .read_body = 1},
	{.name = "setio", .handler = cgih_control, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_CONTROL, .read_body = 1},
	{.name = "camera", .handler = cgih_control, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_CONTROL, .read_body = 1},
	{.name = "mdmotion", .handler = cgih_control, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_CONTROL, .read_body = 1},
	{.name = "event", .handler = cgih_event, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_EVENT, .read_body = 1},
	{.name = "service", .handler = cgih_service, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_SERVICE, .read_body = 1},
	{.name = "websocket", .handler = cgih_websocket, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_WEBSOCKET},
	{.name = "factory", .handler = cgih_factory, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_FACTORY},
	{.name = "image", .handler = cgih_image, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_MEDIA},
	{.name = "sendaudio", .handler = cgih_sendaudio, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_MEDIA},
	{.name = "sdlist", .handler = cgih_sdlist, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_SDCARD},
	{.name = "server", .handler = cgih_server, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_SYSTEM, .read_body = 1},
	{.name = "getdetectsetting", .handler = cgih_getdetectsetting, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_CONTROL},
	{.name = "setclock", .handler = cgih_setclock, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
	{.name = "develop", .handler = cgih_develop, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
	{.name = "reboot", .handler = cgih_reboot, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
	{.name = "apply.cgi", .handler = cgih_apply, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
	{.name = "clearlog", .handler = cgih_clearlog, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
	{.name = "factorydefault", .handler = cgih_factorydefault, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
	{.name = "ieconfig", .handler = cgih_ieconfig, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
	{.name = "motion", .handler = cgih_motion, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_CONTROL},
	{.name = "getimage", .handler = cgih_getimage, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_SYSTEM},
	{.name = "getstream", .handler = cgih_getstream, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_SYSTEM},
	{.name = "snap", .handler = cgih_snap, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_SYSTEM},
	{.name = "getalarmmotion", .handler = cgih_getalarmmotion, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
	{.name = "set_sencode_info", .handler = cgih_set_encode_info, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_ENCODE, .group_exclusive = 1, .read_body = 1},
	{.name = "setsencodeinfo", .handler = cgih_set_encode_info, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_ENCODE, .group_exclusive = 1, .read_body = 1},
	{.name = "get_sencode_info", .handler = cgih_get_encode_info, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_ENCODE, .read_body = 1},
	{.name = "getsencodeinfo", .handler = cgih_get_encode_info, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_ENCODE, .read_body = 1},
	{.name = "get_sresolution_list", .handler = cgih_get_available_info, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_ENCODE, .read_body = 1},
	{.name = "getsresolutionlist", .handler = cgih_get_available_info, .level = CGIH_LEVEL_VIEWER, .group = CGIH_GROUP_ENCODE, .read_body = 1},
	{.name = "reset_sdefault", .handler = cgih_load_default_encode_info, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_ENCODE, .group_exclusive = 1, .read_body = 1},
	{.name = "resetsdefault", .handler = cgih_load_default_encode_info, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_ENCODE, .group_exclusive = 1, .read_body = 1},
};
// Adding or removing a row stops the build until this number changes with it. It counts names, not
// handlers: control, serial, setio, camera and mdmotion all lead to cgih_control, and each encoder
// call has two spellings, such as set_sencode_info and setsencodeinfo. The two rows of such a pair
// carry the same level, group and flags, so the spelling does not change who may call; edit them
// together. Only the rows that set or reset encoder values have group_exclusive. A field that a
// row leaves out, such as read_body for websocket, takes the struct's default.
static_assert(std::size(g_full_set) == 37);

/* Rows of the limited list: the administrator's device actions, for when
 * accounts exist but the web interface is switched off. */
const cgi_row g_limited_set[] = {
	{.name = "server", .handler = cgih_server, .level = CGIH_LEVEL_ANYONE, .group = CGIH_GROUP_SYSTEM, .read_body = 1},
	{.name = "reboot", .handler = cgih_account_required<cgih_reboot>, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
	{.name = "clearlog", .handler = cgih_account_required<cgih_clearlog>, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
	{.name = "factorydefault", .handler = cgih_account_required<cgih_factorydefault>, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
	{.name = "ieconfig", .handler = cgih_account_required<cgih_ieconfig>, .level = CGIH_LEVEL_ADMIN, .group = CGIH_GROUP_SYSTEM},
};

} // namespace

// The position decides the role: the full list comes first, the limited one second. The arrays are
// static, so the rows stay valid for the whole run of the program. A const object at namespace
// scope would be private to its source file; the extern declaration in the included header is what
// lets the program link to it. In the limited list reboot, clearlog, factorydefault and ieconfig
// go through cgih_account_required, while server stands there exactly as in the full list, open to
// anyone. A row changed in one list does not change in the other.
const cgi_row_set cgi_web_rows = {g_full_set, g_limited_set};
