/*
 * md5.h - MD5 message digest (RFC 1321 reference algorithm), for HTTP and RTSP
 * Digest authentication. A context belongs to one caller at a time; the
 * functions keep no other state and may be called from any thread.
 */
#ifndef COMMON_FUNCTIONS_MD5_H
#define COMMON_FUNCTIONS_MD5_H

#include <cstdint>

/* The RFC 1321 context. */
struct md5_context {
	uint32_t count[2];  /* number of input bits modulo 2^64, low word first */
	uint32_t state[4];  /* A, B, C, D */
	uint8_t buffer[64]; /* input block being filled */
};

/* ---- streaming ---- */

/* Starts a digest. */
void md5_init(md5_context *context);

/* Feeds length bytes of data (nothing for length 0). */
void md5_update(md5_context *context, const void *data, uint32_t length);

/* Pads, finishes and writes the 16-byte digest to digest; the context is then
 * wiped and must be started again with md5_init before reuse. */
void md5_final(md5_context *context, uint8_t digest[16]);

/* ---- one call ---- */

/* The 16-byte digest of length bytes of data. */
void md5_digest(const void *data, uint32_t length, uint8_t digest[16]);

/* Writes the MD5 of the bytes of text (terminator excluded) as 32 lower-case
 * hexadecimal characters and a terminator into hex (33 bytes or more). */
void md5_string_to_hex(const char *text, char *hex);

#endif
