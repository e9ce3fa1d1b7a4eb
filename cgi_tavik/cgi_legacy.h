/*
 * cgi_legacy.h - single-purpose CGIs kept for older clients and tools: the
 * device summary anybody may read (server), the two PTZ position checks,
 * the motion and alarm-input summary, manual clock setting, the factory's
 * engineering actions (develop), reboot, the combined apply of the alarm
 * and OSD settings, clearing the system log, factory default with reboot,
 * and the factory's browser and RTSP permissions.
 *
 * Replies are plain text behind a text/html header, except apply.cgi's
 * status reply. Stateless; HTTP workers.
 */
#ifndef CGI_TAVIK_CGI_LEGACY_H
#define CGI_TAVIK_CGI_LEGACY_H

#include <cstdint>

#include "cgi_tavik/cgi_unbuilt.h"

int32_t cgi_web_server(CGI_HANDLER_ARGS);
int32_t cgi_web_check_home_position(CGI_HANDLER_ARGS);
int32_t cgi_web_check_preset_position(CGI_HANDLER_ARGS);
int32_t cgi_web_getdetectsetting(CGI_HANDLER_ARGS);
int32_t cgi_web_setclock(CGI_HANDLER_ARGS);
int32_t cgi_web_develop(CGI_HANDLER_ARGS);
int32_t cgi_web_reboot(CGI_HANDLER_ARGS);
int32_t cgi_web_apply(CGI_HANDLER_ARGS);
int32_t cgi_web_clearlog(CGI_HANDLER_ARGS);
int32_t cgi_web_factorydefault(CGI_HANDLER_ARGS);
int32_t cgi_web_ieconfig(CGI_HANDLER_ARGS);

/* The summary's feature word from the feature keys of the store and
 * whether a zoom/focus lens is fitted (exposed for the tests). */
uint32_t cgi_legacy_sys_feature(int32_t lens_fitted);

#endif
