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

/* Resets to the initial hash words, zero length, empty block, flags cleared. */
void sha1_init(sha1_context *context);

/* Feeds length bytes of data (nothing for length 0). On a context already
 * computed or corrupted it only marks it corrupted; a message of more than
 * 2^64 - 1 bits marks it corrupted too. */
void sha1_update(sha1_context *context, const void *data, uint32_t length);

/* Finishes the digest: pads (0x80, zeros, the 64-bit big-endian bit length)
 * and processes the last block(s) once. 1 when the digest is ready (a second
 * call returns 1 and changes nothing); 0 when the context is corrupted. */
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
