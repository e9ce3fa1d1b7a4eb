/*
 * common_log.h - one logging path for all of camd and mcu_flasher.
 *
 * Every call carries the current threshold, its own level and, optionally,
 * a file plus a byte limit, so modules with different settings share it.
 * Lines are stamped with local time and level and always printed on stdout;
 * with a file they are also appended there. When the file passes its limit
 * the oldest tenth is cut off, keeping recent history in bounded space.
 */
#ifndef COMMON_FUNCTIONS_COMMON_LOG_H
#define COMMON_FUNCTIONS_COMMON_LOG_H

#include <atomic>
#include <cstdint>

/* Levels. Any negative level is FORCE: printed unless the threshold is below it. */
enum {
	CLOG_FORCE = -1,
	CLOG_FATAL = 1,
	CLOG_ERROR = 2,
	CLOG_WARN = 3,
	CLOG_INFO = 4,
	CLOG_DEBUG = 7,
};

/* The file camd logs to while file logging is on, and its cap in bytes. */
#define COMMON_LOG_FILE "/www/system_log.txt"
#define COMMON_LOG_FILE_CAP 102400u

/* Process-wide settings, read by every caller without a lock (atomics keep
 * the readers race-free). Threshold starts at 3; camd sets 4 first thing. */
extern std::atomic<int32_t> g_log_threshold;
extern std::atomic<int32_t> g_log_to_file;

/* ---- writing ---- */

/* Formats one line and writes it. Never fails for the caller: an unopenable
 * log file is skipped and the line still reaches standard output. Any thread. */
void common_log_write(int32_t threshold, int32_t level, const char *log_file,
		      uint32_t size_cap, const char *format, ...)
	__attribute__((format(printf, 5, 6)));

/* Appends text as one line to path, first cutting the file back when it has
 * reached size_cap (0: no cap). Returns 0 when the file cannot be opened,
 * otherwise the result of closing it. Serialised by one process-wide lock. */
int common_append_str_to_file(const char *path, const char *text, uint32_t size_cap);

/* ---- settings ---- */

void common_set_log_level(int32_t level);
void common_set_log_to_file(int32_t flag);

/* camd's call form: the current settings, then "[file] [function] [line], ". */
#define CAMD_LOG(level, format, ...)                                              \
	common_log_write(g_log_threshold.load(std::memory_order_relaxed), (level), \
			 g_log_to_file.load(std::memory_order_relaxed) ? COMMON_LOG_FILE : nullptr, \
			 COMMON_LOG_FILE_CAP, "[%s] [%s] [%d], " format, __FILE_NAME__,        \
			 __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#endif
