/*
 * cgi_sdlist.h - "sdlist": the recording browser of the web pages on the SD
 * card: "getrec" (start or end: the first or last recording time),
 * "dirlist", "filelist", "del" (a comma list of 14-digit recording names;
 * an operator's or the administrator's) and "download" (one recording).
 */
#ifndef CGI_TAVIK_CGI_SDLIST_H
#define CGI_TAVIK_CGI_SDLIST_H

#include <cstdint>

struct connection_data;
struct parser_data;

int32_t cgih_sdlist(connection_data *connection, parser_data *request, const char *client_ip, const char *path,
		    int32_t keep_alive, int32_t level);

#endif
