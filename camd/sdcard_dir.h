/*
 * sdcard_dir.h - what the web pages show of the card's recordings: first
 * and last recording times, days with their hours, one day's or one hour's
 * files, fetching a file, and removing several at once.
 *
 * The tree is <mount point>/video/YYYYMMDD/HH/YYYYMMDDhhmmss.mp4; requests
 * name a recording by its 14 digits. The list and download calls write
 * their answer straight to the request's connection (text/plain replies
 * without a length).
 */
#ifndef CAMD_SDCARD_DIR_H
#define CAMD_SDCARD_DIR_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct connection_data;

/* which 0: the oldest recording, 1: the newest; "YYYY/MM/DD hh:mm:ss" into
 * text. 0, or -1 (no card, no recording). */
int32_t SDGetDirStartEnd(int32_t which, char *text, int32_t capacity);
/* The day and hour list "D1H1,D1H2:D2H1,...". 0 / -1; a header either way. */
int32_t SDGetDirList(connection_data *connection, int32_t keep_alive, const char *parameter);
/* The recordings of a day (8 digits) or an hour (10 digits), the one being
 * written marked "_ing". 0 / -1; a header either way. */
int32_t SDGetFileList(connection_data *connection, int32_t keep_alive, const char *name);
/* One recording: a 200 header and the bytes, or the bytes alone for the
 * two clients that want them bare. 400 "status=fail" and -1 for a bad name. */
int32_t SDDownloadFile(connection_data *connection, int32_t keep_alive, const char *name, const char *user_agent);
/* Deletes the recordings of a comma-separated list and their index rows.
 * Nothing is deleted when any name is not 14 digits; the file being
 * recorded is kept. 0 when every file went, else -1. */
int32_t SDDelFile(const char *list);

/* ---- pure helpers (also for the fuzz target) ---- */

/* Exactly 14 decimal digits. */
bool sdcard_is_recording_name(std::string_view name);
/* Splits a delete list into recording names: one trailing comma allowed;
 * an empty or malformed name anywhere makes the whole list -1. */
int32_t sdcard_parse_name_list(std::string_view list, std::vector<std::string> *names);

/* ---- test hook ---- */

/* Where the web link goes (default "/www/sdfile"). */
void sdcard_test_set_link(const char *path);

#endif
