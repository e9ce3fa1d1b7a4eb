/*
 * cgi_sdlist.cpp - the SD-card recording browser (see the header).
 */
#include "cgi_tavik/web/cgi_sdlist.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "camd/sdcard_dir.h"
#include "camd/sdcard_play.h"
#include "cgi_tavik/cgi_service.h"
#include "cgi_tavik/cgi_tavik.h"
#include "common_functions/common_log.h"
#include "component/media/protocol_http.h"

namespace {

/* Where the card's recordings are seen (the web link to the card). */
constexpr const char *k_card_root = "/www/sdfile";

/* 1 when every name of the list is a recording on the card. The removal
 * takes a missing file as gone, so an unknown name is caught here. */
bool all_recorded(const char *list)
{
	std::vector<std::string> names;
	if (sdcard_parse_name_list(list, &names) != 0)
		return false;
	for (const std::string &name : names) {
		int64_t t = 0;
		char path[512] = "";
		if (playback_parse_time(name, &t) != 0 || playback_find_file(k_card_root, t, path, sizeof path) != 0)
			return false;
		const char *base = std::strrchr(path, '/');
		if (std::strncmp(base ? base + 1 : path, name.c_str(), name.size()) != 0)
			return false;
	}
	return true;
}

/* The list as the system log keeps it: recording names pass as they are;
 * control bytes, bytes above ASCII and markup or quoting characters become
 * \xHH, so no view of the log (a page, a download, a mail) meets live
 * markup or a forged line. */
std::string log_text(const char *list)
{
	std::string out;
	for (const char *p = list; *p; p++) {
		const auto c = static_cast<unsigned char>(*p);
		if (c < 0x20 || c >= 0x7f || std::strchr("<>&\"'\\", c)) {
			char hex[5];
			snprintf(hex, sizeof hex, "\\x%02X", c);
			out += hex;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

} // namespace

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
		const int32_t end = std::strcmp(which, "end") == 0 ? 1 : std::strcmp(which, "start") == 0 ? 0 : -1;
		if (end >= 0) {
			char text[64] = "";
			reply = SDGetDirStartEnd(end, text, sizeof text) < 0 ? "SD Card No File" : text;
			answer = true;
		}
	}
	if (const char *dir = cgih_get_param(request, "dirlist"))
		SDGetDirList(connection, keep_alive, dir);
	if (const char *name = cgih_get_param(request, "filelist"))
		SDGetFileList(connection, keep_alive, name);
	if (del) {
		const bool known = all_recorded(del);
		reply = SDDelFile(del) == 0 && known ? "del OK" : "del NG";
		answer = true;
		std::string text = "SD Card file delete  " + log_text(del);
		cgi_service_add_system_log(1, http_get_client_ip(connection), http_get_login_user(connection),
					   text.c_str(), "");
	}
	if (const char *name = cgih_get_param(request, "download"))
		SDDownloadFile(connection, keep_alive, name, http_get_param(request, "User-Agent", HTTP_SESSION_HEADER));
	if (answer)
		cgih_reply_status(connection, keep_alive, 0, reply.c_str());
	return -1;
}
