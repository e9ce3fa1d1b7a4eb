/*
 * cgi_web.h - the table of CGI handlers built above the registry (see
 * cgi_upper.h), for the program to attach before the service starts.
 */
#ifndef CGI_TAVIK_CGI_WEB_H
#define CGI_TAVIK_CGI_WEB_H

#include "cgi_tavik/cgi_upper.h"

extern const cgi_upper_ops cgi_web_handlers;

#endif
