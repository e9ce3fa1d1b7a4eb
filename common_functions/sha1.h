/*
 * sha1.h - SHA-1 (RFC 3174 reference algorithm), for the WebSocket accept key
 * and ONVIF UsernameToken digests. A context belongs to one caller at a time;
 * the functions keep no other state and may be called from any thread.
 *
 * The digest is the five hash words H0..H4 of the finished context. Print it
 * with sha1_to_hex ("%08X" per word, 40 upper-case characters) or take its
 * 20 bytes, each word most significant byte first, with sha1_to_bytes.
 */
#ifndef COMMON_FUNCTIONS_SHA1_H
#define COMMON_FUNCTIONS_SHA1_H

#include <cstdint>

/* The RFC 3174 context. */
struct sha1_context {
	uint32_t intermediate_hash[5]; /* H0 .. H4; the digest once computed */
	uint32_t length_low;           /* message length in bits, low word */
	uint32_t length_high;          /* message length in bits, high word */
	uint8_t message_block[64];     /* 512-bit block being filled */
	int32_t message_block_index;   /* next free byte of message_block */
	int32_t computed;              /* 1 once sha1_final has produced the digest */
	int32_t corrupted;             /* non-zero after misuse or a length overflow */
};

/* ---- streaming ---- */

/* Makes the context ready for a new message. */
void sha1_init(sha1_context *context);

/* Appends `length` message bytes. Feeding a finished or already broken
 * context, or running past the 64-bit bit counter, flags it corrupted so
 * that sha1_final refuses it later; no error is returned here. */
void sha1_update(sha1_context *context, const void *data, uint32_t length);

/* Applies the standard padding and length trailer and produces the digest.
 * Idempotent: 1 when the digest is there (now or from an earlier call);
 * 0 for a corrupted context. */
int sha1_final(sha1_context *context);

/* ---- output forms of a finished context ---- */

/* Writes the hash words as "%08X" each: 40 upper-case hexadecimal characters
 * and a terminator into hex (41 bytes or more). 0, or -1 (hex untouched) when
 * the context holds no digest (not computed, or corrupted). */
int sha1_to_hex(const sha1_context *context, char *hex);

/* Writes the 20 digest bytes, each hash word most significant byte first.
 * 0, or -1 as above. */
int sha1_to_bytes(const sha1_context *context, uint8_t digest[20]);

/* ---- steps of the algorithm ---- */

/* Processes the full 64-byte message block and empties it. */
void sha1_process_block(sha1_context *context);

/* Appends the padding and length to the message block and processes the
 * final block(s). */
void sha1_pad(sha1_context *context);

#endif
