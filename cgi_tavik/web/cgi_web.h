/*
 * cgi_web.h - the CGIs that call into the service core (camera control and
 * I/O, media over HTTP, alarm push, factory values, the card's recordings,
 * events, notification services, WebSocket, audio upload, encoder
 * information, picture settings, legacy CGIs). They sit above camd_service,
 * so the registry below cannot name them: the program hands their rows to
 * the registry's name lists (cgi_add_rows) before the service starts.
 */
#ifndef CGI_TAVIK_CGI_WEB_H
#define CGI_TAVIK_CGI_WEB_H

#include "cgi_tavik/cgi_tavik.h"

extern const cgi_row_set cgi_web_rows;

#endif
