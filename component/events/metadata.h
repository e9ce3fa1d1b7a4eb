/*
 * metadata.h - metadata trigger sources: outside HTTP servers whose text
 * sets the text of metadata triggers (type 7).
 *
 * Each enabled source runs on one worker of the pool "metadata": either one
 * streaming GET kept open, or a GET once a second. Every received piece is
 * matched against the source's patterns (`meta.parser%d`): "prefix
 * %TriggerN% suffix" pieces joined by "%Split%"; the text between prefix
 * and suffix becomes trigger (7, N - 1). "%CR%", "%LF%" and "%CRLF%" stand
 * for line-end characters in prefix and suffix.
 */
#ifndef COMPONENT_METADATA_H
#define COMPONENT_METADATA_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct nvram_client;

/* One compiled pattern. */
struct matadata_pattern {
	int32_t trigger_type; /* 7 */
	int32_t trigger_index;
	std::string prefix;
	std::string suffix;
};

void matadata_init(nvram_client *client);
void matadata_close();
/* Restarts one source with its settings read again (-1: all). 0; -1 without
 * module or for a number out of range. */
int32_t matadata_reload(int32_t source);
void matadata_restart();
int32_t matadata_start(int32_t source);
int32_t matadata_stop(int32_t source);
/* Matches text against the running patterns of source: 0, -1 without it. */
int32_t matadata_feed(int32_t source, const char *text, int32_t length);

/* ---- the pattern language (no module needed) ---- */

/* Compiles a pattern text: 0 with at least one pattern, else -1. */
int32_t matadata_compile(std::string_view text, std::vector<matadata_pattern> *out);
/* Calls report(index, value) for every pattern found in the piece. */
void matadata_match(const std::vector<matadata_pattern> &patterns, std::string_view piece,
		    const std::function<void(int32_t index, std::string_view value)> &report);

#endif
