/*
 * cgi_legacy.h - small CGIs that older tools still call: a summary of the
 * device that needs no login (server), whether the PTZ head sits at home
 * or at a preset, the alarm-input and motion settings in one text, the
 * clock set by hand, factory test actions (develop), reboot, one entry that
 * applies the alarm or OSD settings (apply.cgi), emptying the system log,
 * resetting the settings and rebooting, and the factory switches for
 * browser and RTSP access.
 *
 * Plain-text replies behind a text/html header, apply.cgi's status reply
 * aside. No state; HTTP workers.
 */
#ifndef CGI_TAVIK_CGI_LEGACY_H
#define CGI_TAVIK_CGI_LEGACY_H

#include <cstdint>

#include "cgi_tavik/cgi_tavik.h"

int32_t cgih_server(CGI_HANDLER_ARGS);
int32_t cgih_check_home_position(CGI_HANDLER_ARGS);
int32_t cgih_check_preset_position(CGI_HANDLER_ARGS);
int32_t cgih_getdetectsetting(CGI_HANDLER_ARGS);
int32_t cgih_setclock(CGI_HANDLER_ARGS);
int32_t cgih_develop(CGI_HANDLER_ARGS);
int32_t cgih_reboot(CGI_HANDLER_ARGS);
int32_t cgih_apply(CGI_HANDLER_ARGS);
int32_t cgih_clearlog(CGI_HANDLER_ARGS);
int32_t cgih_factorydefault(CGI_HANDLER_ARGS);
int32_t cgih_ieconfig(CGI_HANDLER_ARGS);

/* The summary's feature word from the feature keys of the store and
 * whether a zoom/focus lens is fitted (exposed for the tests). */
uint32_t cgi_legacy_sys_feature(int32_t lens_fitted);

#endif
