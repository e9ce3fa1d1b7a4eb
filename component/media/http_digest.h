/*
 * http_digest.h - credentials of the web and RTSP servers: one reader of an
 * Authorization value (exactly one scheme, Basic or Digest), one nonce
 * construction keyed by a random per-process key, and one Digest verifier
 * (constant-time compares, stale nonces, nonce counts tracked per nonce).
 *
 * Nonces are 48 hexadecimal digits: 16 of a strictly increasing microsecond
 * clock (so no two are alike) and 32 of an HMAC-SHA-256 of them under the
 * process key. They are stateless until first used; from then on the
 * verifier remembers, per nonce, the counts it accepted (answers with
 * qop=auth) or the connection it was first used on (answers without qop,
 * which carry no count), so that a captured answer cannot be sent again.
 *
 * Every function may be called from any thread.
 */
#ifndef COMPONENT_HTTP_DIGEST_H
#define COMPONENT_HTTP_DIGEST_H

#include <cstdint>
#include <string>

/* Digits of a nonce. */
#define DIGEST_NONCE_LENGTH 48
/* Nonces remembered after first use (the oldest go first). */
#define DIGEST_NONCE_TABLE_SIZE 4096

/* Schemes of an Authorization value. */
enum auth_scheme {
	AUTH_SCHEME_NONE = 0,    /* no value */
	AUTH_SCHEME_INVALID = 1, /* unknown scheme, junk, repeated or missing items */
	AUTH_SCHEME_BASIC = 2,
	AUTH_SCHEME_DIGEST = 3,
};

/* One Authorization value as read. For Basic, user and password; for
 * Digest, the items (absent ones empty). */
struct auth_credentials {
	int32_t scheme = AUTH_SCHEME_NONE;
	std::string user;
	std::string password;
	std::string realm;
	std::string nonce;
	std::string uri;
	std::string qop;
	std::string nc;
	std::string cnonce;
	std::string response;
	std::string algorithm;
	uint32_t items = 0; /* Digest items present (in auth_digest_item's order) */
	~auth_credentials();
};

/* Reads value into out; the scheme (also in out->scheme). A Basic value is
 * the scheme and one base64 token and nothing more; a Digest value is a
 * list of name=value items, each name at most once. */
int32_t auth_parse(const char *value, auth_credentials *out);

/* The value of Digest item name ("username", "nonce", ...) of credentials
 * read by auth_parse, or none when the item was absent. */
const std::string *auth_digest_item(const auth_credentials &credentials, const char *name);

/* What the verifier compares an answer with. */
struct digest_request {
	const char *method;      /* "GET", "DESCRIBE", ... */
	const char *uri;         /* the request's target as sent */
	const char *realm;       /* the realm of our challenge */
	int32_t require_qop;     /* 1: only qop=auth answers */
	int32_t lifetime;        /* seconds a nonce stays fresh */
	uint64_t connection;     /* the connection's serial */
};

/* Verdicts of digest_verify. */
#define DIGEST_OK 0
#define DIGEST_BAD (-1)   /* wrong password, realm, uri or form; forged nonce */
#define DIGEST_STALE (-2) /* right answer on a nonce past its lifetime */
#define DIGEST_REPLAY (-3) /* right answer, but its count (or nonce) was used */

/* Checks a Digest answer against the account's password. */
int32_t digest_verify(const auth_credentials &answer, const digest_request &request,
		      const char *password);

/* A fresh nonce (DIGEST_NONCE_LENGTH digits and a NUL) into out: 0, or -1
 * when size is too small. */
int32_t digest_make_nonce(char *out, int32_t size);
/* 0 when nonce is one of ours younger than lifetime seconds, -2 when it is
 * ours but older, -1 when it is not ours. */
int32_t digest_check_nonce(const char *nonce, int32_t lifetime);

/* A digest of the credentials' secret part (Basic: user and password;
 * Digest: the whole answer), as hexadecimal digits, for telling a repeat
 * of the very same credentials from a new guess. "" for none. */
std::string auth_credential_key(const auth_credentials &credentials);

/* MD5 hexadecimal digest of text (lower case) into out[33]. */
void digest_md5_hex(const std::string &text, char out[33]);

/* ---- test hooks ---- */

/* Moves the nonce clock forward by seconds (ages every issued nonce). */
void digest_test_set_clock_offset(int64_t seconds);
/* Forgets every remembered nonce. */
void digest_test_reset();

#endif
