/*
 * cgi_notify.h - the "service" CGI: where fired rules send things (FTP
 * slots 0-4, HTTP POST slots 0-24, the mail server with a test message and
 * the last mail's status) and where recordings go (SD card and network
 * share, with mount, unmount, format and status). get= answers from the
 * service file; the passwords sit in a separate file that get= never reads.
 */
#ifndef CGI_TAVIK_CGI_NOTIFY_H
#define CGI_TAVIK_CGI_NOTIFY_H

#include <cstdint>

#include "cgi_tavik/cgi_tavik.h"

/* The handler (attached to the registry's "service" row). */
int32_t cgih_service(CGI_HANDLER_ARGS);

/* The setter rows, in the order the table runs them. */
int32_t service_set_ftp(connection_data *connection, parser_data *request, const char *client_ip,
			const char *path, int32_t keep_alive, char *output, int32_t output_size);
int32_t service_set_smtp(connection_data *connection, parser_data *request, const char *client_ip,
			 const char *path, int32_t keep_alive, char *output, int32_t output_size);
int32_t service_set_http_post(connection_data *connection, parser_data *request, const char *client_ip,
			      const char *path, int32_t keep_alive, char *output, int32_t output_size);
int32_t service_set_sdcard_param(connection_data *connection, parser_data *request, const char *client_ip,
				 const char *path, int32_t keep_alive, char *output, int32_t output_size);
int32_t service_set_samba_param(connection_data *connection, parser_data *request, const char *client_ip,
				const char *path, int32_t keep_alive, char *output, int32_t output_size);

/* A number of a setting: the whole text in C's automatic base (decimal,
 * 0x hexadecimal, leading 0 octal) within [minimum, maximum]; a text that
 * reads 0 must be exactly "0". 0 with *value, or -1. */
int32_t service_parse_number(const char *text, int64_t minimum, int64_t maximum, int64_t *value);

#endif
