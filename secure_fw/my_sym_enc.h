/*
 * my_sym_enc.h - AES-CBC encryption (PKCS#7 padding) for the secure firmware
 * container, one OpenSSL cipher context per prop.
 *
 * Cipher codes are the container's: 1 AES-128-CBC, 2 AES-192-CBC,
 * 3 AES-256-CBC; the key is 16, 24 or 32 bytes, the IV 16 bytes.
 * Lengths are signed 32-bit; every *out_len carries the output's capacity in
 * and the produced length out.
 */
#ifndef SECURE_FW_MY_SYM_ENC_H
#define SECURE_FW_MY_SYM_ENC_H

#include <cstdint>

struct evp_cipher_ctx_st;

/* One encryption. Made by MySymEncCreate, freed by MySymEncDestroy. */
struct MySymEncProp {
	evp_cipher_ctx_st *ctx;
};

/* ---- create / destroy ---- */

/* An encryptor for cipher code 1..3 with key and iv; none for any other code
 * ("usCipherFunc is CIPHER_NONE!"), a missing key or iv, or an OpenSSL
 * failure. */
MySymEncProp *MySymEncCreate(uint16_t cipher, const uint8_t *key, const uint8_t *iv);
/* Frees the prop and its context (either may be gone already). */
void MySymEncDestroy(MySymEncProp *prop);

/* ---- work ---- */

/* One-shot: update plus final. 0, or -1 on a bad argument, too small an
 * output (capacity < in_len + 16) or an OpenSSL failure. */
int32_t MySymEncEncrypt(MySymEncProp *prop, const uint8_t *in, int32_t in_len, uint8_t *out,
			int32_t *out_len);
/* One update. 0, or -1 when the capacity could be exceeded (it must be at
 * least in_len + 15) or on a failure. */
int32_t MySymEncIncEncrypt(MySymEncProp *prop, const uint8_t *in, int32_t in_len, uint8_t *out,
			   int32_t *out_len);
/* The final (padding) block; capacity at least 16. 0 or -1. */
int32_t MySymEncIncEncFinish(MySymEncProp *prop, uint8_t *out, int32_t *out_len);

#endif
