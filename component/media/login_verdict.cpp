/*
 * login_verdict.cpp - the login sequence shared by the web, ONVIF and RTSP
 * servers.
 *
 * Sections: password check; lock-out and refusal; the whole login.
 */
#include "component/media/login_verdict.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "common_functions/common_log.h"
#include "component/media/tcp_server.h"

/* ================================ password check ================================ */

int32_t login_check_credentials(const auth_credentials &credentials, const digest_request &digest,
				login_password_lookup lookup, std::string *user)
{
	// The name is set before any check can fail, so that the lock-out policy and the refusal
	// report also have it for a failed login.
	user->clear();
	if (credentials.scheme == AUTH_SCHEME_BASIC || credentials.scheme == AUTH_SCHEME_DIGEST)
		*user = credentials.user.substr(0, 127);
	if (!lookup)
		return LOGIN_CHECK_BAD;
	int32_t group = 0;
	char stored[256] = {};
	int32_t result = LOGIN_CHECK_BAD;
	if (credentials.scheme == AUTH_SCHEME_BASIC) {
		if (lookup(user->c_str(), &group, stored, sizeof stored) == 0) {
			const std::string &given = credentials.password;
			size_t n = std::strlen(stored);
			// Equal lengths are required first, which keeps the constant-time compare inside both
			// strings.
			if (n == given.size() && CRYPTO_memcmp(stored, given.data(), n) == 0)
				result = group;
		}
	} else if (credentials.scheme == AUTH_SCHEME_DIGEST && !credentials.user.empty()) {
		bool known = lookup(credentials.user.c_str(), &group, stored, sizeof stored) == 0;
		/* An unknown user is checked against an empty password, so that
		 * both take the same path. */
		int32_t verdict = digest_verify(credentials, digest, known ? stored : "");
		// known is tested again because an answer computed with an empty password verifies for an
		// unknown user, and would otherwise be let in as group 0. A replayed answer stays
		// LOGIN_CHECK_BAD.
		if (known && verdict == DIGEST_STALE)
			result = LOGIN_CHECK_STALE;
		else if (known && verdict == DIGEST_OK)
			result = group;
	}
	OPENSSL_cleanse(stored, sizeof stored);
	return result;
}

/* ================================ lock-out and refusal ================================ */

login_verdict login_settle(const login_attempt &attempt, const login_rules &rules)
{
	// The policy is asked before the check result is acted on, so a locked account is refused even
	// with the right password. Group 0 is a success; only negative checks are failures.
	login_verdict v;
	v.user = attempt.user;
	v.check = attempt.check;
	if (rules.lock_out && !attempt.user.empty()) {
		char message[LOGIN_MESSAGE_SIZE] = {};
		char target[LOGIN_MESSAGE_SIZE];
		// At most 511 bytes and the NUL, which exactly fills the buffer.
		std::snprintf(target, sizeof target, "%.511s", attempt.target ? attempt.target : "");
		int32_t go_on = rules.lock_out(attempt.user.c_str(), attempt.client_ip ? attempt.client_ip : "",
					       attempt.check >= 0 ? 1 : 0, message, sizeof message, target,
					       attempt.key.c_str());
		// Kept for every outcome, so a server can show the policy's message on an ordinary refusal
		// too.
		v.message = message;
		if (go_on == 0) {
			CAMD_LOG(CLOG_INFO, "%s login is locked!!!\n", attempt.user.c_str());
			v.result = LOGIN_LOCKED;
			return v;
		}
	}
	if (attempt.check < 0) {
		v.result = LOGIN_REFUSED;
		// The hook gets the verdict with user, check and message filled in, so stale() already
		// works there.
		if (rules.refused)
			rules.refused(rules.context, v);
		return v;
	}
	v.result = LOGIN_OK;
	v.group = attempt.check;
	return v;
}

/* ================================ the whole login ================================ */

login_verdict login_decide(connection_data *connection, const login_request &request, const login_rules &rules)
{
	if (!request.authorization)
		return {};
	/* One scheme per value: the account named there is the one checked
	 * and counted. */
	auth_credentials credentials;
	// The result can be ignored because the scheme is also in credentials. A malformed value runs
	// on with an empty user: the check fails, the lock-out policy is not asked, and the refusal is
	// still reported.
	auth_parse(request.authorization, &credentials);
	login_attempt attempt;
	attempt.check = login_check_credentials(credentials, request.digest, rules.lookup, &attempt.user);
	attempt.key = auth_credential_key(credentials);
	attempt.client_ip = request.client_ip;
	attempt.target = request.target;
	login_verdict v = login_settle(attempt, rules);
	// The connection is touched only after login_settle, so a right password on a locked account
	// clears the account name like any other refusal.
	if (connection) {
		if (v.result == LOGIN_OK) {
			std::snprintf(connection->account, sizeof connection->account, "%.127s", v.user.c_str());
			tcpserver_set_authenticated(connection);
		} else {
			connection->account[0] = '\0';
		}
	}
	return v;
}
