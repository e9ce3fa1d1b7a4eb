/*
 * cgi_camera_entry.h - the CGI names whose handlers live above the service
 * core (camera control, media over HTTP, alarm push, factory values, card
 * listing: library cgi_camera, which links camd_service). The registry
 * below them cannot name those handlers, so the program attaches them as
 * one table before the service starts, and the registry registers the
 * forwarders below. A slot left nullptr, or no table, answers 501.
 */
#ifndef CGI_TAVIK_CGI_CAMERA_ENTRY_H
#define CGI_TAVIK_CGI_CAMERA_ENTRY_H

#include <cstdint>

#include "component/protocol_http.h"

struct cgi_camera_ops {
	cgi_handler control;        /* control, serial, setio, camera, mdmotion */
	cgi_handler motion;         /* motion */
	cgi_handler camera;         /* ptzcamera */
	cgi_handler snap;
	cgi_handler getimage;
	cgi_handler getstream;
	cgi_handler getalarmmotion;
	cgi_handler factory;
	cgi_handler sdlist;
};

/* Attaches the program's table (nullptr detaches). Before start-up. */
void cgi_attach_camera(const cgi_camera_ops *ops);

/* Runs the attached handler of the slot (else answers 501). */
int32_t cgi_camera_call(cgi_handler cgi_camera_ops::*slot, connection_data *connection, parser_data *request,
			const char *client_ip, const char *path, int32_t keep_alive, int32_t level);

/* The registered handler of a name served through the slot. */
template <cgi_handler cgi_camera_ops::*slot>
int32_t cgi_camera_forward(connection_data *connection, parser_data *request, const char *client_ip,
			   const char *path, int32_t keep_alive, int32_t level)
{
	return cgi_camera_call(slot, connection, request, client_ip, path, keep_alive, level);
}

#endif
