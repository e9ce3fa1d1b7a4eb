/*
 * my_sym_dec.h - AES-CBC decryption (PKCS#7 padding checked) for the secure
 * firmware container, one OpenSSL cipher context per prop.
 *
 * Cipher codes, key and IV sizes and the *out_len rule (capacity in,
 * produced length out) as in my_sym_enc.h.
 */
#ifndef SECURE_FW_MY_SYM_DEC_H
#define SECURE_FW_MY_SYM_DEC_H

#include <cstdint>

struct evp_cipher_ctx_st;

/* One decryption. Made by MySymDecCreate, freed by MySymDecDestroy. */
struct MySymDecProp {
	evp_cipher_ctx_st *ctx;
};

/* ---- create / destroy ---- */

/* A decryptor for cipher code 1..3 with key and iv; none otherwise. */
MySymDecProp *MySymDecCreate(uint16_t cipher, const uint8_t *key, const uint8_t *iv);
/* Frees the prop and its context (either may be gone already). */
void MySymDecDestroy(MySymDecProp *prop);

/* ---- work ---- */

/* One-shot: update plus final (padding check). 0, or -1 on a bad argument,
 * a capacity below in_len + 16, bad padding or another failure. */
int32_t MySymDecDecrypt(MySymDecProp *prop, const uint8_t *in, int32_t in_len, uint8_t *out,
			int32_t *out_len);
/* One update. 0, or -1 when the capacity is below in_len + 16 or on a
 * failure. */
int32_t MySymDecIncDecrypt(MySymDecProp *prop, const uint8_t *in, int32_t in_len, uint8_t *out,
			   int32_t *out_len);
/* The final block with the padding check; capacity at least 16. 0, or -1
 * (bad padding or a body that is not a whole number of blocks). */
int32_t MySymDecIncDecFinish(MySymDecProp *prop, uint8_t *out, int32_t *out_len);

#endif
