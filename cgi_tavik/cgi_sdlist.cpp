/*
 * cgi_sdlist.cpp - the SD-card recording browser (see the header).
 */
#include "cgi_tavik/cgi_sdlist.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "camd/ipcam_service.h"
#include "camd/sdcard_dir.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_log.h"
#include "component/protocol_http.h"

int32_t cgih_sdlist(connection_data *connection, parser_data *request, const char *, const char *, int32_t keep_alive,
		    int32_t level)
{
	if (!connection) {
		CAMD_LOG(CLOG_ERROR, "cgih_sdlist failed! connection_data is NULL!\n");
		return -1;
	}
	const char *del = cgih_get_param(request, "del");
	/* Viewers may browse and download, not delete recordings. */
	if (del && (level < CGIH_LEVEL_ADMIN || level > CGIH_LEVEL_OPERATOR)) {
		cgih_reply_status(connection, keep_alive, -1, "");
		return -1;
	}
	std::string reply;
	bool answer = false;
	if (const char *which = cgih_get_param(request, "getrec")) {
		// Only the exact words count: end gives 1, start gives 0, and another text gives -1, which
		// skips the lookup.
		const int32_t end = std::strcmp(which, "end") == 0 ? 1 : std::strcmp(which, "start") == 0 ? 0 : -1;
		if (end >= 0) {
			char text[64] = "";
			reply = SDGetDirStartEnd(end, text, sizeof text) < 0 ? "SD Card No File" : text;
			answer = true;
		}
	}
	// The directory, file and download calls are handed the connection for their own reply, so
	// they do not set answer; that flag is for the short status texts.
	if (const char *dir = cgih_get_param(request, "dirlist"))
		SDGetDirList(connection, keep_alive, dir);
	if (const char *name = cgih_get_param(request, "filelist"))
		SDGetFileList(connection, keep_alive, name);
	if (del) {
		reply = SDDelFile(del) == 0 ? "del OK" : "del NG";
		answer = true;
		// The entry is logged whether the deletion worked or not; snprintf cuts a name too long
		// for the buffer.
		char text[512];
		snprintf(text, sizeof text, "SD Card file delete  %s", del);
		service_add_system_log(1, http_get_client_ip(connection), http_get_login_user(connection), text, "");
	}
	if (const char *name = cgih_get_param(request, "download"))
		SDDownloadFile(connection, keep_alive, name, http_get_param(request, "User-Agent", HTTP_SESSION_HEADER));
	// If getrec and del come together, one status goes out, with the text of del, which replaced
	// the earlier reply.
	if (answer)
		cgih_reply_status(connection, keep_alive, 0, reply.c_str());
	return -1;
}
