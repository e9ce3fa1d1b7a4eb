/*
 * common_function.h - the grab bag of little utilities both programs lean on
 * (files, clocks, string surgery in C buffers, UTF-8, meminfo, percent
 * coding, hex, timestamps), kept in one place so no module grows its own.
 *
 * Nothing here keeps state or takes a lock; every function may be called from
 * any thread (common_random_range reseeds the C library's shared generator).
 * "Blanks" are the two bytes 0x20 and 0x09 throughout.
 */
#ifndef COMMON_FUNCTIONS_COMMON_FUNCTION_H
#define COMMON_FUNCTIONS_COMMON_FUNCTION_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

/* Memory statistics in kB, filled by ProcessMem_Scan. */
struct process_mem_info {
	uint64_t total;      /* "MemTotal:" */
	uint64_t used;       /* total - free */
	uint64_t free;       /* "MemFree:" */
	uint64_t shared;     /* "MemShared:" */
	uint64_t buffers;    /* "Buffers:" */
	uint64_t cached;     /* "Cached:" */
	uint64_t swap_total; /* "SwapTotal:" */
	uint64_t swap_used;  /* swap_total - swap_free */
	uint64_t swap_free;  /* "SwapFree:" */
};

/* ---- files and directories ---- */

/* 1 when path exists and is not a directory (a final symbolic link is not
 * followed, so a link to a directory counts as a file); 0 otherwise or null. */
int common_is_file_exist(const char *path);

/* 1 when path exists and is a directory (a final link is not followed). */
int common_is_dir_exist(const char *path);

/* Size in bytes of the file (links followed); -1 when it cannot be examined. */
int64_t common_get_file_size(const char *path);

/* Creates or truncates path. 0, or -1 when it cannot be opened (or is null). */
int common_create_file(const char *path);

/* Creates or truncates path and writes length bytes of data, repeating partial
 * writes, then prints the byte count. 0 after the whole block was written.
 * -1 when an argument is missing, length < 1 or the file cannot be created;
 * -1 too when a write fails or makes no progress: the partly written file is
 * then removed, so no short file is left that looks complete. */
int common_save_binary_to_file(const char *path, const void *data, int32_t length);

/* Creates the directory and every missing parent with mode. Returns the result
 * of creating path itself: 0, or -1 (also when it exists already), or the
 * failure of a parent. -1 for a null path and for a path of 512 characters or
 * more (ENAMETOOLONG), which is refused rather than cut to a different path. */
int common_mkdir_recursive(const char *path, mode_t mode);

/* Copies the bytes of source into a new file target (the kernel's
 * file-to-file copy; a plain read/write copy where the kernel cannot copy
 * between the two file systems). The target must not exist: it is created
 * exclusively with the source's permission bits (rwx of user, group, other,
 * masked by the umask, as cp does). 0 when all bytes the source held at the
 * start were copied; -1 when a path is null, a file cannot be opened, or the
 * transfer fails or ends early (the source shrank): the partial target is
 * then removed, since it was created by this call. */
int common_copy_file(const char *source, const char *target);

/* Reads the whole of a regular file of at most max bytes into text, without
 * following a final symbolic link; with single_link set, a file with more
 * than one hard link is refused too (so a name planted in a shared folder
 * cannot point at another file). 0, or -1 when the file is not such a file,
 * is larger, or cannot be read. */
int common_read_regular_file(const char *path, size_t max, int single_link, std::string *text);

/* ---- monotonic clock ---- */

int64_t common_get_monotonic_us(void);
int64_t common_get_monotonic_sec(void);

/* ---- strings and buffers ---- */

/* Removes every blank in place, keeping the order of the rest. */
void common_remove_blanks(char *text);

/* Removes trailing blanks in place but never the first character. */
void common_trim_right(char *text);

/* Removes leading blanks in place, moving the rest to the front. */
void common_trim_left(char *text);

/* Replaces pattern by replacement in text, in place, inside a buffer of
 * buffer_size bytes. Each search restarts at the beginning, so text inserted
 * by a replacement is searched again. 0 when no occurrence is left (or the
 * text became empty); -1 for null arguments, buffer_size < 1, or when the next
 * replacement would not fit (the replacements made so far stay). An empty
 * pattern gives 0 at once; so does a replacement equal to the pattern (which
 * would otherwise never end). */
int common_str_replace_in_buffer(char *text, int32_t buffer_size, const char *pattern,
				 const char *replacement);

/* As above with the number printed by format (default "%d") into 64 bytes. */
int common_str_replace_int(char *text, int32_t buffer_size, const char *pattern,
			   const char *format, int32_t number);

/* As above with the default format "%f". */
int common_str_replace_double(char *text, int32_t buffer_size, const char *pattern,
			      const char *format, double number);

/* Returns a malloc'ed copy of text with all non-overlapping matches of
 * pattern substituted in one forward pass; the caller frees it. Unlike the
 * in-buffer variant, inserted text is never rescanned. Null on a null
 * argument, an empty pattern or out of memory. */
char *common_str_replace_all(const char *text, const char *pattern, const char *replacement);

/* Byte search for binary data (strstr stops at NUL). Returns the first
 * match or null: also for non-positive lengths and a needle that cannot fit. */
void *common_memmem(const void *buffer, int32_t length, const void *needle, int32_t needle_length);

/* 1 when value < minimum or value > maximum, else 0. */
int common_is_out_of_range(int64_t value, int64_t minimum, int64_t maximum);

/* Reads a request value as a whole decimal number within [minimum, maximum]:
 * ASCII digits only, with a leading '-' only when minimum is negative; no
 * blanks, no '+', no empty text and never a value that wrapped. 0 with the
 * number in *value, or -1 (value untouched). */
int32_t common_parse_int(const char *text, int64_t minimum, int64_t maximum, int64_t *value);

/* ---- UTF-8 ---- */

/* Unpacks UTF-8 into code points, filling at most `count` slots with no
 * trailing 0. Permissive rather than validating: the sequence length comes
 * from the lead byte alone (old 5- and 6-byte forms included); any byte that
 * does not open a longer sequence stands for itself minus its top bit, and
 * follow-on bytes are not checked, each just supplying 6 bits. Decoding
 * stops at a truncated last sequence. Result: code points written (0 for
 * null/empty input or count < 1). */
int32_t common_utf8_to_unicode(const char *text, int32_t *code_points, int32_t count);

/* Number of elements before the first 0; 0 for null. */
int32_t common_unicode_strlen(const int32_t *code_points);

/* How many leading bytes of text can be copied into a `budget`-byte buffer
 * (room for the NUL included) without splitting a multi-byte character.
 * A truncated character at the very end counts as the bytes actually
 * present, so the answer is at most strlen(text). Null text: 0. */
int32_t common_utf8_truncate_length(const char *text, int32_t budget);

/* 1 when text (UTF-8) holds a control character that `allowed` does not
 * list: a byte below 0x20, DEL, or a C1 control (U+0080..U+009F, bytes
 * C2 80..C2 9F); else 0. allowed may be null (none allowed); null text: 0. */
int32_t common_has_control_char(const char *text, const char *allowed);

/* ---- peers of the camera's own requests ---- */

/* 1 when addr (AF_INET or AF_INET6, IPv4-mapped included) is no peer for a
 * request the camera makes on its settings' behalf: loopback, unspecified
 * ("this network" 0.0.0.0/8, ::), the limited broadcast or a directed
 * broadcast of one of the camera's subnets, multicast, or one of the
 * camera's own interface addresses; else 0. Null or another family: 1.
 * Any thread (reads the interfaces each call). */
int32_t common_is_forbidden_peer(const struct sockaddr *addr);

/* ---- secure random ---- */

/* Fills size bytes of out from the kernel's secure generator (getrandom),
 * waiting while it has not been seeded yet. Never a fixed or guessable
 * value: identifiers that a stranger must not predict come from here. */
void common_random_bytes(void *out, size_t size);

/* ---- memory statistics ---- */

/* Reads /proc/meminfo into info; a field whose line the kernel does not
 * print is left as it was. -1 if info is null or meminfo cannot be read. */
int ProcessMem_Scan(process_mem_info *info);

/* ---- URL coding and hexadecimal ---- */

/* Undoes form/query escaping in place ("+" to space, %hh to its byte, hex
 * digits in any case). A malformed escape is kept literally rather than
 * rejected. Returns 0 always. */
int common_url_decode(char *text);

/* Form-style escaping: unreserved characters (alnum and "-._~") pass,
 * space turns into "+", the rest into "%XX" in capitals. Gives 0 if the
 * whole result fits in `length` bytes (trivially so for ""), else -1 with
 * whatever part fitted left in buffer; -1 as well for null arguments or
 * length < 1. The function never terminates the string itself, so hand it
 * a zeroed buffer of length + 1 bytes. */
int common_url_encode(const char *text, char *buffer, int32_t length);

/* 0-9 for "0"-"9", 10-15 for "A"-"F" and "a"-"f", 0 for anything else. */
int common_hex_char_value(char c);

/* Converts 40 hexadecimal characters into 20 bytes, high digit first. A text
 * that ends early is read as if padded with "0" (nothing beyond its
 * terminator is read). Nothing for null arguments. */
void common_hex40_to_bytes(const char *text, uint8_t *bytes);

/* Prints each byte as "0x%x ", a line break after every eighth and at the end. */
void common_print_hex(const uint8_t *bytes, int32_t count);

/* ---- random numbers ---- */

/* minimum + rand() % (maximum - minimum + 1), after seeding the C library
 * generator with the current second: every call within one second returns the
 * same number. Predictable by design: NEVER use it for nonces, salts, session
 * ids, keys or anything else an attacker must not guess (use a cryptographic
 * source). Returns minimum when maximum < minimum. */
int common_random_range(int minimum, int maximum);

/* ---- time ---- */

/* The current time through strftime (null format means "%c") in a malloc'ed
 * 128-byte buffer that the caller frees. `utc` non-zero gives UTC; otherwise
 * local time, calling tzset first so a changed zone setting shows at once.
 * Null if allocation fails or the formatted text is empty or over-long. */
char *common_get_time_string(const char *format, int utc);

/* Accepts several timestamp spellings:
 * "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M:%SZ", "%Y%m%d%H%M%S", "%Y%m%d_%H%M%S"
 * and "%Y%m%dT%H%M%S", tried in that order against the start of text
 * (trailing characters are allowed). The fields are taken as local time
 * with DST forced off and converted to epoch seconds in *seconds.
 * Returns 1 when a form matched, 0 when none did or on null arguments. */
int common_parse_time_string(const char *text, int64_t *seconds);

/* Reads a compact time, "YYYYMMDDhhmmss" or "YYYYMMDD_hhmmss", as the whole
 * of the length bytes at text, when it names a moment that exists: year
 * 1970..9999, month 1..12, a day that month has (29 February only in leap
 * years), hour 0..23, minute and second 0..59. 0 with the calendar fields in
 * *fields (tm_isdst 0, the others zero; fields may be null), -1 otherwise. */
int32_t common_parse_compact_time(const char *text, size_t length, struct tm *fields);

/* ---- system ---- */

/* Writes "1" (mode 1), "2" (mode 2) or "3" (any other) to
 * /proc/sys/vm/drop_caches; nothing when it cannot be opened. */
void common_drop_caches(int mode);

/* Prints how a child ended, from a wait status. */
void common_print_child_exit_status(int status);

/* ---- network interfaces ---- */

/* Writes the IPv4 address of the interface, dotted, into output (at least 16
 * bytes): 0, or negative (output untouched) when it has none. */
int32_t get_ip_by_interface(const char *interface_name, char *output);

/* ---- test hooks ---- */

/* ProcessMem_Scan and common_drop_caches on another file than the kernel's. */
int process_mem_scan_file(const char *path, process_mem_info *info);
void common_drop_caches_file(const char *path, int mode);
/* common_drop_caches on (1, the default) or a no-op (0): test programs run
 * as root on a shared machine, where the cache is the host's. */
void common_test_set_drop_caches(int enabled);

#endif
