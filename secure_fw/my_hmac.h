/*
 * my_hmac.h - HMAC for the secure firmware container, through OpenSSL's
 * EVP_MAC interface.
 *
 * Modes are the container's authentication codes as this layer knows them:
 * 2 HMAC-SHA-1 (20-byte tag), 3 HMAC-SHA-256 (32-byte tag); the container
 * maps its codes 0 and 1 to 3 before calling. *digest_len carries the
 * digest buffer's capacity in and the tag length out.
 */
#ifndef SECURE_FW_MY_HMAC_H
#define SECURE_FW_MY_HMAC_H

#include <cstdint>

struct evp_mac_ctx_st;

#define MYHMAC_MODE_SHA1 2
#define MYHMAC_MODE_SHA256 3
/* Longest tag (SHA-256). */
#define MYHMAC_MAX_DIGEST 32

/* One HMAC computation. Made by MyHMACCreate, freed by MyHMACDestroy. */
struct MyHMACProp {
	evp_mac_ctx_st *ctx;
};

/* ---- create / destroy ---- */

/* An HMAC of mode 2 or 3 keyed with key[0..key_len); none for any other
 * mode, a missing key or a failure. */
MyHMACProp *MyHMACCreate(uint8_t mode, const uint8_t *key, int32_t key_len);
/* Frees the prop and its context (either may be gone already). */
void MyHMACDestroy(MyHMACProp *prop);

/* ---- work ---- */

/* Feeds input[0..length). 0 or -1. */
int32_t MyHMACIncrement(MyHMACProp *prop, const uint8_t *input, int32_t length);
/* Writes the tag. 0, or -1 when the capacity is too small or on a failure. */
int32_t MyHMACIncFinish(MyHMACProp *prop, uint8_t *digest, int32_t *digest_len);
/* One-shot HMAC of input. 0 or -1. */
int32_t MyHMAC(uint8_t mode, const uint8_t *key, int32_t key_len, const uint8_t *input,
	       int32_t input_len, uint8_t *digest, int32_t *digest_len);

#endif
