/*
 * cgi_camera_set.h - the handlers of library cgi_camera as the table the
 * program attaches to the CGI registry (cgi_attach_camera).
 */
#ifndef CGI_TAVIK_CGI_CAMERA_SET_H
#define CGI_TAVIK_CGI_CAMERA_SET_H

#include "cgi_tavik/cgi_camera_entry.h"

extern const cgi_camera_ops cgi_camera_handlers;

#endif
