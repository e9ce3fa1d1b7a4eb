/*
 * cgi_upper.h - CGI handlers built above the registry. The event, service,
 * WebSocket, audio-upload and legacy CGIs call into the service core
 * (notification actions, recording, day/night, the audio centre), which
 * sits above this library; so the registry names thin forwarders here and
 * the program attaches the real handlers as one table at start-up.
 *
 * Until a table is attached (and for a slot left nullptr) a forwarder
 * answers 501, as every CGI that is not built.
 */
#ifndef CGI_TAVIK_CGI_UPPER_H
#define CGI_TAVIK_CGI_UPPER_H

#include <cstdint>

#include "cgi_tavik/cgi_unbuilt.h"

struct cgi_upper_ops {
	int32_t (*event)(CGI_HANDLER_ARGS);
	int32_t (*service)(CGI_HANDLER_ARGS);
	int32_t (*websocket)(CGI_HANDLER_ARGS);
	int32_t (*sendaudio)(CGI_HANDLER_ARGS);
	int32_t (*server)(CGI_HANDLER_ARGS);
	int32_t (*check_home_position)(CGI_HANDLER_ARGS);
	int32_t (*check_preset_position)(CGI_HANDLER_ARGS);
	int32_t (*getdetectsetting)(CGI_HANDLER_ARGS);
	int32_t (*setclock)(CGI_HANDLER_ARGS);
	int32_t (*develop)(CGI_HANDLER_ARGS);
	int32_t (*reboot)(CGI_HANDLER_ARGS);
	int32_t (*apply)(CGI_HANDLER_ARGS);
	int32_t (*clearlog)(CGI_HANDLER_ARGS);
	int32_t (*factorydefault)(CGI_HANDLER_ARGS);
	int32_t (*ieconfig)(CGI_HANDLER_ARGS);
};

/* Attaches the program's table (nullptr detaches). Before start-up. */
void cgi_attach_upper(const cgi_upper_ops *ops);

/* The registered handlers: the attached entry, else 501. */
int32_t cgih_event(CGI_HANDLER_ARGS);
int32_t cgih_service(CGI_HANDLER_ARGS);
int32_t cgih_websocket(CGI_HANDLER_ARGS);
int32_t cgih_sendaudio(CGI_HANDLER_ARGS);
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

#endif
