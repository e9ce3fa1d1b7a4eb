/*
 * my_util.h - helpers of the secure firmware container library: the device's
 * hardware address, seeding of OpenSSL's generator, a read-readiness wait,
 * and the library's message format.
 *
 * Messages go to standard output as "<source>-<function>[<line>], <text>":
 * failures framed by blank lines, progress traces indented by two blanks.
 */
#ifndef SECURE_FW_MY_UTIL_H
#define SECURE_FW_MY_UTIL_H

#include <cstdint>
#include <openssl/types.h>

/* ---- utilities ---- */

/* Copies the first `length` bytes of the link-layer address of the first
 * interface that is not "lo", does not begin with "ppp" (any case) and whose
 * first `length` address bytes are not all zero, into buffer, and prints it
 * as "AA:BB:..". The buffer, or none when no interface qualifies (the buffer
 * is then left as it was) or an argument is missing. */
uint8_t *GetMACAddr(uint8_t *buffer, int32_t length);

/* Loads `count` bytes of seed from "/dev/random" into the generator:
 * 0 when exactly that many were loaded, -1 otherwise. */
int32_t seed_prng(int32_t count);

/* Tops up the random generator from the kernel's entropy (up to 8 polls)
 * until it says it is seeded. 0 once seeded, -1 if it never was; callers
 * just log a -1, since the random draw after it fails on its own. */
int32_t seed_prng2();

/* Blocks for at most `seconds` until fd has data. >0 when it is readable,
 * 0 when the time ran out, <0 on a select failure (already logged). */
int32_t my_readable_timeo(int32_t fd, int32_t seconds);

/* The AES-CBC cipher of a container's cipher code (1 AES-128, 2 AES-192,
 * 3 AES-256), or none for any other code. */
const EVP_CIPHER *my_cipher_of(uint16_t code);

/* ---- messages (for the library's own modules) ---- */

/* One message in the library's format; failure 1 frames it by blank lines,
 * 0 indents it as a trace. */
void sfw_print(int32_t failure, const char *source, const char *function, int32_t line,
	       const char *format, ...) __attribute__((format(printf, 5, 6)));
/* Prints and clears OpenSSL's error queue (after a failed OpenSSL call). */
void sfw_print_openssl_errors();

#define SFW_FAIL(source, format, ...) \
	sfw_print(1, (source), __func__, __LINE__, format __VA_OPT__(, ) __VA_ARGS__)
#define SFW_TRACE(source, format, ...) \
	sfw_print(0, (source), __func__, __LINE__, format __VA_OPT__(, ) __VA_ARGS__)

#endif
