/*
 * cgi_onvif_entry.h - the ONVIF library's entry into the CGI registry. The
 * onvif/ paths are rows of the registry, but the ONVIF library links above
 * camd_service, so the registry never names it: the program attaches its
 * entry points before start-up. A slot left nullptr, or no table, counts as
 * not built (501).
 */
#ifndef CGI_TAVIK_CGI_ONVIF_ENTRY_H
#define CGI_TAVIK_CGI_ONVIF_ENTRY_H

#include "cgi_tavik/cgi_tavik.h"

struct cgi_onvif_ops {
	/* The handler of the onvif/ paths. */
	int32_t (*request)(CGI_HANDLER_ARGS);
	/* Refreshes the zone label ONVIF shows after a zone change. */
	void (*update_timezone_label)();
};
/* Attaches the program's table (nullptr detaches). Before start-up. */
void cgi_attach_onvif(const cgi_onvif_ops *ops);
/* The registered handler of the onvif/ paths: the attached entry, else 501. */
int32_t cgih_onvif(CGI_HANDLER_ARGS);
/* The attached label refresh; nothing without one. */
void cgi_onvif_update_timezone_label();

#endif
