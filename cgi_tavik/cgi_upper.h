/*
 * cgi_upper.h - CGI handlers built above the registry. The camera, event,
 * service, WebSocket, audio-upload and legacy CGIs call into the service
 * core (playback and card listing, I/O, notification actions, recording,
 * day/night, the audio centre), which sits above this library; so the
 * registry names forwarders to the slots of one table, which the program
 * attaches at start-up (library cgi_web, cgi_web.h).
 *
 * Until a table is attached (and for a slot left nullptr) a forwarder
 * answers 501, as every CGI that is not built.
 */
#ifndef CGI_TAVIK_CGI_UPPER_H
#define CGI_TAVIK_CGI_UPPER_H

#include <cstdint>

#include "component/protocol_http.h"

struct cgi_upper_ops {
	cgi_handler control; /* control, serial, setio, camera, mdmotion */
	cgi_handler motion;
	cgi_handler camera; /* ptzcamera */
	cgi_handler snap;
	cgi_handler getimage;
	cgi_handler getstream;
	cgi_handler getalarmmotion;
	cgi_handler factory;
	cgi_handler sdlist;
	cgi_handler event;
	cgi_handler service;
	cgi_handler websocket;
	cgi_handler sendaudio;
	cgi_handler server;
	cgi_handler check_home_position;
	cgi_handler check_preset_position;
	cgi_handler getdetectsetting;
	cgi_handler setclock;
	cgi_handler develop;
	cgi_handler reboot;
	cgi_handler apply; /* apply.cgi */
	cgi_handler clearlog;
	cgi_handler factorydefault;
	cgi_handler ieconfig;
	/* the encoder-information CGIs */
	cgi_handler set_encode_info;
	cgi_handler get_encode_info;
	cgi_handler get_available_info;
	cgi_handler load_default_encode_info;
	cgi_handler image; /* the picture settings */
};

/* Attaches the program's table (nullptr detaches). Before start-up. */
void cgi_attach_upper(const cgi_upper_ops *ops);

/* Runs the attached handler of the slot (else answers 501). */
int32_t cgi_upper_call(cgi_handler cgi_upper_ops::*slot, connection_data *connection, parser_data *request,
		       const char *client_ip, const char *path, int32_t keep_alive, int32_t level);

/* The registered handler of a name served through the slot. */
template <cgi_handler cgi_upper_ops::*slot>
int32_t cgi_upper_forward(connection_data *connection, parser_data *request, const char *client_ip,
			  const char *path, int32_t keep_alive, int32_t level)
{
	return cgi_upper_call(slot, connection, request, client_ip, path, keep_alive, level);
}

#endif
