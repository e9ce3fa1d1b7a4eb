/*
 * base64.h - Base64 with the alphabet and "=" padding of RFC 4648, for Basic
 * credentials, RTSP authorisation, SDP parameter sets and WebSocket keys.
 * Stateless; any thread.
 */
#ifndef COMMON_FUNCTIONS_BASE64_H
#define COMMON_FUNCTIONS_BASE64_H

#include <cstdint>

/* Writes the Base64 text of length bytes of data (4 characters per 3 bytes,
 * the last group padded with "=") and a terminator into output. 0 when it
 * all fitted into output_size bytes, i.e. output_size > 4 * ceil(length / 3);
 * -1 when it did not or output is null (or data is null with length > 0);
 * output is then left untouched. An empty input gives "" and 0. */
int base64_encode(const uint8_t *data, uint32_t length, char *output, int32_t output_size);

/* Decodes a C string and returns how many bytes went into output (binary
 * result, not terminated). Lenient on purpose, since peers wrap lines and
 * pad differently: anything not in the alphabet - padding, spaces, CR/LF -
 * is ignored. A trailing group of 3 or 2 characters yields 2 or 1 bytes; a
 * lone last character yields none. Output is cut at `capacity`. Null
 * arguments give 0. */
int32_t base64_decode(const char *text, uint8_t *output, int32_t capacity);

#endif
