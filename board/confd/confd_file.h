/*
 * confd_file.h - reading and writing the configuration daemon's text files.
 *
 * Two syntaxes, both line based:
 *   - settings files (defaults, stored files, copies, imports): "key=value"
 *     lines; the key is trimmed of blanks and tabs, the value is everything
 *     after the first "=" up to the line end, verbatim (a final CR is
 *     dropped). Blank lines, lines starting with "#" and "[section]" headers
 *     are allowed; lines without "=", with an empty key or holding a zero byte
 *     are skipped.
 *   - INI files (the model defaults, also read by camd's INI parser):
 *     sections by "[name]", "key = value" with both sides trimmed and one
 *     pair of surrounding double quotes removed from the value; lines
 *     starting with "#" or "/" are comments.
 * Values never hold a line break: the store refuses such values, so every
 * value it writes reads back the same.
 */
#ifndef BOARD_CONFD_CONFD_FILE_H
#define BOARD_CONFD_CONFD_FILE_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

struct confd_entry {
	std::string section; /* "" before the first header */
	std::string key;
	std::string value;
};

enum confd_syntax {
	CONFD_SYNTAX_SETTINGS = 0,
	CONFD_SYNTAX_INI = 1,
};

/* Largest file the daemon reads (defaults, stored files, imports). */
#define CONFD_FILE_MAX (4u << 20)

/* ---- parsing ---- */

/* Appends the entries of text to out, in file order. Returns the number of
 * lines skipped as malformed. Never fails. */
int confd_parse(std::string_view text, confd_syntax syntax, std::vector<confd_entry> &out);

/* Reads and parses a regular file of at most CONFD_FILE_MAX bytes. With
 * no_follow a symbolic link is refused. Returns 0, -1 when the file is
 * missing (errno ENOENT), cannot be read, is not a regular file or is too
 * large. */
int confd_read_file(const char *path, confd_syntax syntax, bool no_follow,
		    std::vector<confd_entry> &out);

/* ---- writing ---- */

/* "key=value\n". */
std::string confd_format_line(std::string_view key, std::string_view value);

/* Replaces path atomically: writes path.tmp (mode), fsyncs it, renames it
 * over path and fsyncs the folder. 0, or -1 with errno (path untouched). */
int confd_write_atomic(const std::string &path, std::string_view content, mode_t mode);

/* Removes path and fsyncs its folder; a missing file is fine. 0 or -1. */
int confd_remove_durable(const std::string &path);

#endif
