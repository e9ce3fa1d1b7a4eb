/*
 * login_verdict.h - the one login sequence of every server that checks a
 * password: read the Authorization value (Basic or Digest), check it against
 * the accounts, ask the lock-out policy, report a refusal, mark the
 * connection. It decides and never replies: each server formats its own
 * challenge from the verdict.
 *
 * Ways in: an Authorization value (web pages, ONVIF over HTTP, RTSP and its
 * HTTP tunnel) through login_decide; a credential a server checked itself
 * (an ONVIF UsernameToken) through login_settle, which applies the same
 * lock-out and refusal report.
 *
 * Every function may be called from any thread.
 */
#ifndef COMPONENT_LOGIN_VERDICT_H
#define COMPONENT_LOGIN_VERDICT_H

#include <cstdint>
#include <string>

#include "component/media/http_digest.h"

struct connection_data;

/* Results of a login. */
enum login_result {
	LOGIN_NONE = 0,    /* no credentials offered */
	LOGIN_OK = 1,      /* the account's password was given */
	LOGIN_REFUSED = 2, /* wrong, unknown, malformed or stale credentials */
	LOGIN_LOCKED = 3,  /* the lock-out policy refused the account */
};

/* Password check results (login_check_header, login_attempt.check). */
#define LOGIN_CHECK_BAD (-1)   /* wrong password, unknown user, junk */
#define LOGIN_CHECK_STALE (-2) /* right Digest answer on an old nonce */

/* Lock-out policy size of its message buffer. */
#define LOGIN_MESSAGE_SIZE 512

struct login_verdict;

/* (user, out group, out password, size) -> 0 when the account exists. */
typedef int32_t (*login_password_lookup)(const char *user, int32_t *group, char *password, int32_t size);
/* (user, client IP, succeeded, out message, size, request target, credential
 * key) -> 0 refuse the request, other: go on. */
typedef int32_t (*login_lock_out_hook)(const char *user, const char *client_ip, int32_t succeeded,
				       char *message, int32_t size, const char *target, const char *credential);
/* (context, verdict): a login was refused by its credentials (not by the
 * lock-out). Each server keeps its own report. */
typedef void (*login_refused_hook)(void *context, const login_verdict &verdict);

/* What a server applies to a login. Missing hooks are skipped. */
struct login_rules {
	login_password_lookup lookup = nullptr;
	login_lock_out_hook lock_out = nullptr;
	login_refused_hook refused = nullptr;
	void *context = nullptr; /* handed to refused */
};

/* One login as read from a request. */
struct login_request {
	/* The Authorization value; nullptr when none was offered (LOGIN_NONE).
	 * A server for which a missing value is a failed login passes "". */
	const char *authorization = nullptr;
	digest_request digest{}; /* what a Digest answer is checked against */
	const char *client_ip = "";
	const char *target = ""; /* the request target the lock-out policy sees */
};

/* A credential already checked, on its way through the lock-out. */
struct login_attempt {
	std::string user;      /* as named (cut to 127 bytes) */
	int32_t check = LOGIN_CHECK_BAD; /* the group (0 and up), or LOGIN_CHECK_* */
	std::string key;       /* auth_credential_key or the like: tells repeats from guesses */
	const char *client_ip = "";
	const char *target = "";
};

/* The outcome. */
struct login_verdict {
	int32_t result = LOGIN_NONE;
	int32_t check = LOGIN_CHECK_BAD; /* as in login_attempt */
	int32_t group = 0;               /* the account's group when result is LOGIN_OK */
	std::string user;                /* the name offered ("" for none or junk) */
	std::string message;             /* the lock-out policy's message ("" for none) */
	bool stale() const { return check == LOGIN_CHECK_STALE; }
};

/* ---- the sequence ---- */

/* Decides the login of request. With a connection: on LOGIN_OK its account
 * becomes the user and it is marked authenticated; on a refusal its account
 * is cleared; on LOGIN_NONE it is left alone. Never sends anything. */
login_verdict login_decide(connection_data *connection, const login_request &request, const login_rules &rules);

/* The lock-out and refusal part alone, for a credential a server checked
 * itself: LOGIN_OK, LOGIN_REFUSED or LOGIN_LOCKED. The lock-out policy is
 * asked only for a named user. */
login_verdict login_settle(const login_attempt &attempt, const login_rules &rules);

/* ---- the password check ---- */

/* Checks credentials read by auth_parse (Basic or Digest) against lookup:
 * the group (0 and up) or LOGIN_CHECK_*. user receives the name offered,
 * cut to 127 bytes. */
int32_t login_check_credentials(const auth_credentials &credentials, const digest_request &digest,
				login_password_lookup lookup, std::string *user);

#endif
