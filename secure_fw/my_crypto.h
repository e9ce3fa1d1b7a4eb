/*
 * my_crypto.h - sealed firmware files: write one, unpack one from disk or
 * straight from an upload, and make the key files the daemon relies on.
 *
 * On disk a sealed file is a fixed 48-byte little-endian header (see the
 * record below), then the IV, then the payload (AES-CBC with PKCS#7 padding,
 * or plain when the cipher code is CIPHER_NONE), then an HMAC tag. The tag
 * covers header, IV and body, so a reader checks what it actually got
 * (encrypt-then-MAC) and never trusts a byte the tag has not seen.
 *
 * Key files, kept together in one directory (MYCRYPTO_KEY_DIR for the daemon):
 *   "sfwkeys"        hex lines "base_key=" (32 bytes), "kek_salt=" and
 *                    "mac_salt=" (8 bytes each). Any step that needs the
 *                    master key reads it; only root may read the file.
 *   "sfwamk<ver>"    master key of version <ver>, wrapped: a 16-byte IV2 and
 *                    the 32-byte key under AES-256-CBC, keyed by
 *                    PBKDF2-HMAC-SHA-256(base key, kek_salt, 1000 rounds).
 *   "sfwk<ver>"      raw key made by MyCryptoGenKey; nothing reads it back.
 * The MAC key is PBKDF2-HMAC-SHA-256(master key, mac_salt, 1000, 32 bytes);
 * the payload cipher uses the leading 16, 24 or 32 bytes of the master key.
 *
 * A prop is single-use: each operation scrubs its keys when it ends, so the
 * sequence is always MyCryptoCreate, one operation, MyCryptoDestroy. There is
 * no global state, so threads are free to work in parallel as long as each
 * has its own prop. Diagnostics go to standard output in my_util.h's format,
 * and key bytes are never part of them.
 */
#ifndef SECURE_FW_MY_CRYPTO_H
#define SECURE_FW_MY_CRYPTO_H

#include <cstdint>
#include <cstdio>

/* The magic word (on file: 46 57 00 01). */
#define MYCRYPTO_MAGIC_WORD 0x01005746u
/* Size of the header on file. */
#define MYCRYPTO_HEADER_SIZE 48
/* The key directory of the daemon's callers. */
#define MYCRYPTO_KEY_DIR "/etc/pki/tls/certs"
/* Name of the base key and salts file inside the key directory. */
#define MYCRYPTO_BASE_KEY_FILE "sfwkeys"

/* m_usCipherFunc */
#define CIPHER_NONE 0
#define CIPHER_AES_128_CBC 1
#define CIPHER_AES_192_CBC 2
#define CIPHER_AES_256_CBC 3
/* m_bAuthenMode (0, 1 and 3 are HMAC-SHA-256, 2 is HMAC-SHA-1) */
#define AUTHEN_DEFAULT 0
#define AUTHEN_CMAC 1
#define AUTHEN_HMAC_SHA1 2
#define AUTHEN_HMAC_SHA256 3

/* Results of MyCryptoFWUnSecurePost (besides 0 and -1). */
#define MYCRYPTO_ERR_TIMEOUT -1001 /* no data for 17 waits of 300 ms */
#define MYCRYPTO_ERR_WRITE -1002   /* the output could not be written */
#define MYCRYPTO_ERR_HEADER -1003  /* invalid header, or sizes beyond the data */
#define MYCRYPTO_ERR_KEY -1004     /* master key not available */
#define MYCRYPTO_ERR_TAG -1005     /* tag mismatch */

/* The container header, fields in file order (host order here; the library
 * converts to and from little-endian on file). */
struct MyCryptoHeader {
	uint32_t m_uiMagicWord;
	uint32_t m_uiReserved;   /* written 0, not interpreted */
	uint8_t m_cMACAddr[6];   /* the writer's hardware address; ignored */
	int64_t m_llCreateTime;  /* seconds since 1970; ignored */
	uint32_t m_uiKeyVersion; /* master key "sfwamk%u"; 0 is invalid */
	uint16_t m_usCipherFunc; /* CIPHER_*; above 3 invalid */
	uint8_t m_bAuthenMode;   /* AUTHEN_*; above 3 invalid */
	uint8_t m_bIVSize;       /* 1..16 with a cipher, 0 without */
	uint32_t m_uiFWSize;     /* stored body length; 0 is invalid */
};

/* One container operation's state. */
struct MyCryptoProp {
	MyCryptoHeader header;
	uint8_t m_cBaseKey[64]; /* first 32: the base key, once read */
	uint8_t m_cMKey[64];    /* first 32: the master key, once unwrapped */
	uint8_t m_cIV[16];      /* the payload IV */
	uint8_t m_cMACKey[64];  /* first 32: the MAC key */
	uint8_t m_cKEKSalt[8];  /* read with the base key */
	uint8_t m_cMACSalt[8];
};

/* ---- header on file ---- */

/* Writes the 48 header bytes (bytes 34..47 zero). */
void MyCryptoHeaderEncode(const MyCryptoHeader *header, uint8_t out[MYCRYPTO_HEADER_SIZE]);
/* Reads the 48 header bytes. */
void MyCryptoHeaderDecode(const uint8_t in[MYCRYPTO_HEADER_SIZE], MyCryptoHeader *header);

/* ---- create / destroy ---- */

/* A zeroed prop holding a copy of the caller's header (sealing: magic,
 * reserved, MAC address, time, key version, cipher, authentication mode;
 * opening: all zero). None when the header is missing or memory is short. */
MyCryptoProp *MyCryptoCreate(const MyCryptoHeader *header);
/* Wipes and frees the prop. None is ignored. */
void MyCryptoDestroy(MyCryptoProp *prop);

/* ---- sealing and opening ---- */

/* Seals in_path into a new container at out_path with the header's key
 * version, cipher (any code but 1..3 seals in clear) and authentication
 * mode; a fresh random IV per container. key_dir must be given but is not
 * used; the keys come from mkey_dir. 0, or -1 (an input whose body would not
 * fit the 32-bit size field is refused; an output left after a failure is
 * not a valid container). */
int32_t MyCryptoFWSecure(MyCryptoProp *prop, const char *key_dir, const char *mkey_dir,
			 const char *in_path, const char *out_path);
/* Opens the container file in_path into out_path. 0 only when the tag
 * verified; on -1 no output file is left (it is removed). A header whose
 * sizes exceed the file is refused before any key file is opened. */
int32_t MyCryptoFWUnSecureFile(MyCryptoProp *prop, const char *key_dir, const char *mkey_dir,
			       const char *in_path, const char *out_path);
/* Opens a container from an open stream of which *content_len bytes remain
 * (decremented by every byte read; the stream is read in non-blocking mode
 * and its descriptor flags are restored at the end). Results: 0 verified;
 * MYCRYPTO_ERR_TIMEOUT, _WRITE, _HEADER (checked before any key file is
 * opened), _KEY, _TAG; -1 anything else. On any result but 0 no output file
 * is left (it is removed). */
int32_t MyCryptoFWUnSecurePost(MyCryptoProp *prop, const char *mkey_dir, FILE *stream,
			       int32_t *content_len, const char *out_path);

/* ---- keys ---- */

/* Reads the base key and salts of mkey_dir and unwraps "sfwamk<version>"
 * into m_cMKey. 0, or -1 (missing or short files; m_cMKey wiped). */
int32_t MyCryptoGetMKey(MyCryptoProp *prop, const char *mkey_dir);
/* Writes a random key of the cipher's length (cipher 1..3) to
 * "<key_dir>/sfwk<version>" (mode 0600). 0 or -1. */
int32_t MyCryptoGenKey(MyCryptoProp *prop, const char *key_dir);
/* Makes a random master key of the cipher's length, wraps it under a KEK
 * derived from the base key of mkey_dir and writes "<mkey_dir>/sfwamk<version>"
 * (mode 0600). Only files made with cipher 3 can be unwrapped by
 * MyCryptoGetMKey. key_dir must be given but is not used. 0 or -1. */
int32_t MyCryptoGenMKey(MyCryptoProp *prop, const char *key_dir, const char *mkey_dir);

#endif
