/*
 * soap_entry.cpp - request entry, authentication, dispatch and the element
 * functions.
 *
 * Sections: credentials; UsernameToken; dispatch; entry; element functions.
 */
#include "onvif/soap_entry.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "camd/ipcam_service.h"
#include "common_functions/base64.h"
#include "common_functions/common_log.h"
#include "common_functions/sha1.h"
#include "component/media/http_digest.h"
#include "component/media/protocol_http.h"
#include "onvif/onvif_service.h"
#include "onvif/soap_actions.h"
#include "onvif/soap_reply.h"

namespace {

const char *authorization(parser_data *request)
{
	return http_get_param(request, "Authorization", HTTP_SESSION_HEADER);
}

struct reboot_request {
	bool wanted = false;
	const char *caller = "";
	int32_t line = 0;
	const char *reason = "";
};
// One per thread, because the handler that fills it and the entry that reads it run on the same
// worker; requests on other workers have their own.
thread_local reboot_request t_reboot;

} // namespace

void soap_request_reboot(const char *caller, int32_t line, const char *reason)
{
	// Only the pointers are kept, so caller and reason must stay valid until the entry has sent
	// the reply and reads them; string literals do.
	t_reboot = {true, caller, line, reason};
}

/* ================================ credentials ================================ */

int32_t soap_digest_auth_check(connection_data *connection, parser_data *request, http_handler *handler)
{
	if (!connection || !request || !authorization(request))
		return SOAP_AUTH_NONE;
	/* The web server's login, read from the plain header only. */
	login_verdict v = http_login(connection, request, handler, http_get_client_ip(connection), authorization(request));
	if (v.result != LOGIN_OK)
		return SOAP_AUTH_WRONG;
	// Groups count down where levels count up: group 1 becomes level 3, 2 becomes 2 and 3 becomes
	// 1. Any other group is taken as 3, the lowest level.
	return 4 - (v.group > 0 && v.group <= 3 ? v.group : 3);
}

/* ================================ UsernameToken ================================ */

int32_t soap_parse_created(const char *text, time_t *seconds)
{
	if (!text || !seconds)
		return -1;
	// Zeroed first, since strptime sets only the fields its format names and timegm reads the
	// others too.
	struct tm t {};
	const char *p = strptime(text, "%Y-%m-%dT%H:%M:%S", &t);
	if (!p)
		return -1;
	// A fraction needs at least one digit and is then dropped: 12:00:00.999Z counts as 12:00:00,
	// while 12:00:00.Z is refused.
	if (*p == '.') {
		const char *digits = ++p;
		while (*p >= '0' && *p <= '9')
			p++;
		if (p == digits)
			return -1;
	}
	long offset = 0;
	if (*p == 'Z') {
		p++;
	} else if ((*p == '+' || *p == '-') && strlen(p) == 6 && p[3] == ':') {
		int h = 0, m = 0;
		if (sscanf(p + 1, "%2d:%2d", &h, &m) != 2 || h > 23 || m > 59)
			return -1;
		// The offset is what local time is ahead of UTC, so it is subtracted at the end:
		// 12:00:00+02:00 gives 7200 and ends as 10:00:00 UTC. A text without any zone is refused
		// below.
		offset = (*p == '+' ? 1 : -1) * (h * 3600L + m * 60L);
		p += 6;
	} else {
		return -1;
	}
	if (*p)
		return -1;
	// timegm reads the fields as UTC, so the camera's own time zone plays no part. Its error value
	// -1 is also the second before the epoch, which is therefore refused as well.
	time_t s = timegm(&t);
	if (s == static_cast<time_t>(-1))
		return -1;
	*seconds = s - offset;
	return 0;
}

int32_t soap_auth_sha1_check(http_handler *handler, const char *user, const char *digest, const char *nonce,
			     const char *created)
{
	uint8_t raw_nonce[256];
	// The hash runs over the decoded nonce bytes, not over their Base64 text, followed by created
	// and the password in this order; another order gives another digest.
	int32_t nonce_length = base64_decode(nonce, raw_nonce, sizeof raw_nonce);
	char password[256] = {};
	int32_t group = -1;
	if (!handler || !handler->password_lookup ||
	    handler->password_lookup(user, &group, password, sizeof password) != 0) {
		CAMD_LOG(CLOG_WARN, "Invalid account!!\n");
		group = -1;
		password[0] = '\0';
	}
	/* An unknown account goes the same way with an empty password. */
	sha1_context sha;
	sha1_init(&sha);
	sha1_update(&sha, raw_nonce, static_cast<uint32_t>(nonce_length));
	sha1_update(&sha, created, static_cast<uint32_t>(strlen(created)));
	sha1_update(&sha, password, static_cast<uint32_t>(strlen(password)));
	// Wiped as soon as it is hashed, before any return below; unlike a plain memset, this call is
	// not dropped by the optimiser.
	OPENSSL_cleanse(password, sizeof password);
	uint8_t bytes[20];
	char expected[64];
	if (sha1_final(&sha) != 1 || sha1_to_bytes(&sha, bytes) != 0 ||
	    base64_encode(bytes, sizeof bytes, expected, sizeof expected) != 0)
		return -1;
	size_t n = strlen(expected);
	// The lengths must match before n bytes of digest are compared. A SHA-1 of 20 bytes makes 28
	// Base64 characters, and CRYPTO_memcmp takes the same time wherever the first difference lies.
	bool same = strlen(digest) == n && CRYPTO_memcmp(expected, digest, n) == 0;
	if (!same || group < 0)
		return -1;
	return group > 0 && group <= 3 ? group : 3;
}

namespace {

/* Nonces of the tokens accepted, each with the address that first used it
 * and the time after which its token is stale anyway: a token captured on
 * the way cannot be played from another machine meanwhile. (A client may
 * send one token with several requests, so its own address may repeat it.) */
struct nonce_use {
	time_t until;
	std::string address;
};
struct nonce_memory {
	std::mutex mu;
	std::map<std::string, nonce_use> seen;
};
// Shared by all workers; mu must be held for every look at seen, as first_use does from its
// clean-up to its insert, so two requests cannot both enter one nonce as new.
nonce_memory g_nonces;

/* False when the (decoded) nonce was used from another address within the
 * window, or too many are remembered to take a new one. */
bool first_use(const std::string &nonce_text, const char *address, time_t created, time_t now)
{
	uint8_t raw[256];
	int32_t n = base64_decode(nonce_text.c_str(), raw, sizeof raw);
	// The key is the decoded bytes, so different Base64 spellings of one nonce meet in the same
	// entry.
	std::string key(reinterpret_cast<const char *>(raw), n > 0 ? static_cast<size_t>(n) : 0);
	std::lock_guard<std::mutex> lk(g_nonces.mu);
	auto &seen = g_nonces.seen;
	// Expired entries go on every call, before the search and the size check, so they neither
	// match nor take up room. erase hands back the next iterator, as the erased one is no longer
	// valid.
	for (auto it = seen.begin(); it != seen.end();)
		it = it->second.until < now ? seen.erase(it) : std::next(it);
	if (auto it = seen.find(key); it != seen.end())
		return it->second.address == address;
	// Checked after the search, so a token already remembered keeps working from its address while
	// the memory is full; only new nonces are turned away.
	if (seen.size() >= SOAP_WSS_NONCES_MAX) {
		CAMD_LOG(CLOG_WARN, "ws-security: too many tokens within the window\n");
		return false;
	}
	// Counted from the later of the two times, since a token dated ahead stays fresh longer:
	// created at now + 30 is kept until now + 330, the last second at which it still passes the
	// window.
	seen.emplace(std::move(key), nonce_use{std::max(created, now) + SOAP_WSS_WINDOW, address});
	return true;
}

} // namespace

int32_t soap_wss_auth_check(connection_data *connection, soap_node header, http_handler *handler, time_t now)
{
	std::string user, password, nonce, created;
	bool too_long = false;
	// too_long stays set once any value was over its limit, even if a later element of the same
	// kind replaces that value. Otherwise the last element of a kind wins.
	auto take = [&too_long](std::string *to, const char *text, size_t limit) {
		*to = text;
		if (to->size() > limit)
			too_long = true;
	};
	/* Header / Security / UsernameToken / the token's values. */
	for (soap_node block = header.first_child(); block; block = block.next_sibling()) {
		for (soap_node tok = block.first_child(); tok; tok = tok.next_sibling()) {
			for (soap_node e = tok.first_child(); e; e = e.next_sibling()) {
				// Names are matched by a part of them, so the prefix a client chose does not
				// matter. The UsernameToken element itself is one level up and is not taken for a
				// Username. A Password without a Type attribute is passed over, which leaves the
				// token incomplete.
				std::string_view name(e.name());
				if (name.find("Username") != std::string_view::npos)
					take(&user, e.text(), 31);
				else if (name.find("Password") != std::string_view::npos && e.attribute("Type"))
					take(&password, e.text(), 31);
				else if (name.find("Nonce") != std::string_view::npos)
					take(&nonce, e.text(), 63);
				else if (name.find("Created") != std::string_view::npos)
					take(&created, e.text(), 31);
			}
		}
	}
	// No value at all means the client sent no token, which level 0 actions accept; a token with
	// values but no user is a failed login.
	if (user.empty())
		return password.empty() && nonce.empty() && created.empty() ? SOAP_AUTH_NONE : SOAP_AUTH_WRONG;
	if (too_long || password.empty() || nonce.empty() || created.empty())
		return SOAP_AUTH_WRONG;
	int32_t group = soap_auth_sha1_check(handler, user.c_str(), password.c_str(), nonce.c_str(), created.c_str());
	if (connection)
		snprintf(connection->account, sizeof connection->account, "%.127s", user.c_str());
	/* A token is only good near the camera's clock; one made long ago (or
	 * whose time is no time) could be a captured one played again. */
	time_t when = 0;
	// With now at 1000, Created from 700 to 1030 passes; 699 and 1031 do not.
	bool fresh = soap_parse_created(created.c_str(), &when) == 0 &&
		     (when > now ? when - now <= SOAP_WSS_FUTURE_SKEW : now - when <= SOAP_WSS_WINDOW);
	// The order matters: only a token with the right digest and a fresh time reaches first_use, so
	// wrong or old ones cannot fill the nonce memory. A stale return also skips the lock-out
	// below.
	if (group >= 0 && (!fresh || !first_use(nonce, http_get_client_ip(connection), when, now)))
		return SOAP_AUTH_STALE;
	/* The token goes through the web server's lock-out like a header does. */
	if (connection) {
		// Right and wrong tokens are both reported, the group or LOGIN_CHECK_BAD telling which.
		// Only LOGIN_LOCKED changes the outcome here: it refuses even a right token.
		login_attempt attempt{
			.user = user.substr(0, 127),
			.check = group >= 0 ? group : LOGIN_CHECK_BAD,
			.key = user + ":" + password,
			.client_ip = http_get_client_ip(connection),
			.target = "",
		};
		if (http_login_settle(handler, attempt).result == LOGIN_LOCKED)
			return SOAP_AUTH_WRONG;
	}
	return group >= 0 ? 4 - group : SOAP_AUTH_WRONG;
}

/* ================================ dispatch ================================ */

namespace {

/* Whether the action may run, from the HTTP result h, the token's w and
 * the row's level m: 0 run, else the answer (41 challenge, 39 fault). */
int32_t admission(int32_t h, int32_t w, int32_t m)
{
	// A valid HTTP login decides alone and the token is not looked at: level 1 on a row of level 2
	// gets the challenge, even beside a token of level 3.
	if (h >= 1)
		return h >= m ? 0 : SOAP_CHALLENGE_LEVEL;
	// Wrong HTTP credentials are challenged even for a row of level 0, which a caller without any
	// credentials may run.
	if (h == SOAP_AUTH_WRONG)
		return SOAP_CHALLENGE_LEVEL;
	// A stale token counts as none on a level 0 row, so a client whose clock is off can still run
	// those actions; on other rows it is refused like a wrong one.
	if (w == SOAP_AUTH_STALE)
		w = m == 0 ? SOAP_AUTH_NONE : SOAP_AUTH_WRONG;
	if (w == SOAP_AUTH_NONE)
		return m == 0 ? 0 : SOAP_CHALLENGE_LEVEL;
	if (w == SOAP_AUTH_WRONG)
		return ONVIF_FAULT_NotAuthorized;
	return w >= m ? 0 : ONVIF_FAULT_NotAuthorized;
}

http_handler *current_http()
{
	service_context *ctx = service_get_context();
	return ctx ? ctx->http.get().get() : nullptr;
}

int32_t process(connection_data *connection, parser_data *request, const char *body, size_t size,
		std::string *reply, int32_t http_level, http_handler *handler)
{
	soap_document doc;
	// The entry's size includes the NUL it appended; strnlen stops there, or at an earlier NUL
	// within the body, and stays within size when there is none.
	if (!doc.parse(body, strnlen(body, size)))
		return ONVIF_FAULT_ActionNotSupported;
	soap_node first = doc.root().first_child();
	if (!first)
		return ONVIF_FAULT_ActionNotSupported;
	int32_t wss = SOAP_AUTH_NONE;
	soap_node body_node = first;
	// A first child not named Body is taken for the Header, and the Body is then its next sibling.
	// With the Body first there is no token, and wss stays SOAP_AUTH_NONE.
	if (std::string_view(first.name()).find("Body") == std::string_view::npos) {
		wss = soap_wss_auth_check(connection, first, handler, time(nullptr));
		body_node = first.next_sibling();
	}
	soap_node action = body_node.first_child();
	if (!action)
		return ONVIF_FAULT_ActionNotSupported;
	CAMD_LOG(CLOG_INFO, "read soap command : %s\n", action.name());
	const char *ns = action.namespace_uri();
	const soap_action_entry *row = soap_find_action(ns ? ns : "", action.local_name());
	if (!row)
		return ONVIF_FAULT_ActionNotSupported;
	// Comes after the lookup, because the level needed is the row's, and before the handler, so a
	// refused request has no effect.
	if (int32_t refusal = admission(http_level, wss, row->min_level))
		return refusal;
	soap_call call;
	call.connection = connection;
	call.request = request;
	// doc lives on this stack frame and action points into it, so a handler must not keep either
	// beyond its return.
	call.doc = &doc;
	call.action = action;
	call.level = http_level >= ONVIF_LEVEL_USER ? http_level : wss >= ONVIF_LEVEL_USER ? wss : ONVIF_LEVEL_ANONYMOUS;
	int32_t result = row->handler(call);
	// Only plain SOAP_OK needs a text; the other results pass with an empty reply.
	if (result == SOAP_OK && call.reply.empty())
		return ONVIF_FAULT_ActionNotSupported;
	if (!call.reply.empty())
		CAMD_LOG(CLOG_DEBUG, "write %s :%s\n", action.name(), call.reply.str().c_str());
	*reply = call.reply.str();
	return result;
}

} // namespace

int32_t soap_process(connection_data *connection, parser_data *request, const char *body, size_t size,
		     std::string *reply, int32_t http_level)
{
	if (!body || !reply)
		return 0;
	reply->clear();
	return process(connection, request, body, size, reply, http_level, current_http());
}

/* ================================ entry ================================ */

namespace {

/* The announced body length: 0..HTTP_MAX_POST_BODY, or -1 for anything
 * else (negative, too large, not a number), which is never read. */
long body_length(const char *text)
{
	if (!text || !*text)
		return -1;
	// strtol sets errno on overflow but does not clear it, so an old value would make a good
	// length look bad. Text after the digits is refused too: 12abc gives -1.
	errno = 0;
	char *end = nullptr;
	long n = strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || n < 0 || n > HTTP_MAX_POST_BODY)
		return -1;
	return n;
}

} // namespace

int32_t onvif_request_handler(connection_data *connection, parser_data *request, const char *, const char *,
			      int32_t, int32_t)
{
	if (!connection || !request) {
		CAMD_LOG(CLOG_ERROR, "onvif_device_service failed! connection_data is NULL!\n");
		return -1;
	}
	if (!onvif_service_is_enabled())
		return -1;
	// Held for the whole request, so the handler object stays alive until the last reply even if
	// the service swaps in another meanwhile.
	std::shared_ptr<http_handler> http = service_get_context()->http.get();
	const char *length_text = http_get_param(request, "Content-Length", HTTP_SESSION_HEADER);
	int32_t http_level = soap_digest_auth_check(connection, request, http.get());
	if (!length_text) {
		soap_send_reply(connection, SOAP_KIND_PLAIN, "", 200);
		return -1;
	}
	long length = body_length(length_text);
	if (length < 0) {
		CAMD_LOG(CLOG_INFO, "[%s] Content-Length:%s refused (ONVIF_FAULT_NoContent)\n", __func__, length_text);
		soap_send_fault(connection, ONVIF_FAULT_NoContent);
		return -1;
	}
	/* An empty body without credentials is a client's probe for the login
	 * (curl --digest sends one before its real request): the challenge. */
	if (length == 0 && http_level < ONVIF_LEVEL_USER) {
		soap_send_auth_challenge(connection, http.get());
		return -1;
	}
	/* The server gathered the body off a worker (the rows keep it raw), so
	 * a slow sender held no thread meanwhile. */
	std::string body;
	if (length > 0 && !http_take_body(connection, request, &body)) {
		CAMD_LOG(CLOG_INFO, "[%s] l_get_length:%zu (ONVIF_FAULT_NoContent)\n", __func__, body.size());
		soap_send_fault(connection, ONVIF_FAULT_NoContent);
		return -1;
	}
	body.push_back('\0');
	std::string reply;
	// Cleared for each request, as the worker may still hold a reboot named by an earlier one.
	t_reboot = {};
	int32_t result = process(connection, request, body.data(), body.size(), &reply, http_level, http.get());
	switch (result) {
	case SOAP_OK:
	case SOAP_OK_THEN_REBOOT:
		soap_send_reply(connection, SOAP_KIND_PLAIN, reply, 200);
		break;
	case SOAP_OK_EVENT_PROPERTIES:
	case SOAP_OK_RENEW:
	case SOAP_OK_SYNC_POINT:
	case SOAP_OK_CREATE_PULL_POINT:
	case SOAP_OK_PULL_MESSAGES:
	case SOAP_OK_UNSUBSCRIBE:
		// The sum is the reply kind that action_of_kind turns into the Action header, so these
		// results and the kinds 3 to 8 must stay two apart and in the same order.
		soap_send_reply(connection, result + 2, reply, 200);
		break;
	case SOAP_CHALLENGE:
	case SOAP_CHALLENGE_LEVEL:
		soap_send_auth_challenge(connection, http.get());
		break;
	default:
		soap_send_fault(connection, result);
		break;
	}
	/* The reply is out before the reboot starts. */
	if (result == SOAP_OK_THEN_REBOOT) {
		// A handler may return the reboot result without having called soap_request_reboot; the
		// entry then names itself as the caller.
		reboot_request r = t_reboot.wanted ? t_reboot
						   : reboot_request{true, __func__, __LINE__,
								    "Call system reboot from onvif."};
		main_reboot(r.caller, r.line, r.reason);
	}
	return -1;
}

/* ================================ element functions ================================ */

namespace {

/* Namespace paths of the services, in type order. */
const char *const k_service_paths[] = {
	"/ver10/device/wsdl",  "/ver10/media/wsdl",  "/ver20/media/wsdl",	"/ver10/events/wsdl",
	"/ver20/ptz/wsdl",     "/ver20/imaging/wsdl", "/ver20/analytics/wsdl", "/ver10/recording/wsdl",
	"/ver10/search/wsdl",  "/ver10/replay/wsdl",  "/ver10/receiver/wsdl",  "/ver10/deviceIO/wsdl",
};

int32_t type_of_namespace(std::string_view uri)
{
	if (uri.empty())
		return -1;
	// The index found is the service type, so the rows of k_service_paths must keep the order of
	// onvif_service_type. The version is part of the path and tells media (1) from media2 (2).
	for (int32_t i = 0; i < static_cast<int32_t>(sizeof k_service_paths / sizeof k_service_paths[0]); i++)
		if (uri.find(k_service_paths[i]) != std::string_view::npos)
			return i;
	return -1;
}

} // namespace

soap_node soap_get_action_node(const soap_document *doc)
{
	if (!doc)
		return {};
	soap_node first = doc->root().first_child();
	if (!first)
		return {};
	soap_node body = std::string_view(first.name()).find("Body") != std::string_view::npos ? first
												 : first.next_sibling();
	return body.first_child();
}

int32_t onvif_get_service_type(const soap_document *doc)
{
	soap_node action = soap_get_action_node(doc);
	if (!action)
		return ONVIF_SERVICE_MISSING;
	return type_of_namespace(action.namespace_uri());
}

int32_t onvif_is_service_request(const soap_document *doc, int32_t type)
{
	soap_node action = soap_get_action_node(doc);
	if (!action)
		return 0;
	const int32_t wanted = type == ONVIF_SERVICE_EVENTS || type == ONVIF_SERVICE_DEVICEIO ? type
											       : ONVIF_SERVICE_MEDIA2;
	if (type_of_namespace(action.namespace_uri()) == wanted)
		return 1;
	// The prefix is the second chance when the namespace did not match: tr2:GetProfiles counts as
	// media2 whatever URI the client bound to tr2.
	const char *prefix = wanted == ONVIF_SERVICE_EVENTS ? "tet:" : wanted == ONVIF_SERVICE_DEVICEIO ? "tmd:" : "tr2:";
	return strncmp(action.name(), prefix, strlen(prefix)) == 0 ? 1 : 0;
}

int32_t onvif_check_name_type(const soap_document *doc, const char *text)
{
	soap_node action = soap_get_action_node(doc);
	if (!action)
		return ONVIF_SERVICE_MISSING;
	soap_node match;
	// No break, so the last matching child wins; a null text matches nothing and gives -1.
	for (soap_node c = action.first_child(); c; c = c.next_sibling())
		if (text && std::string_view(c.name()).find(text) != std::string_view::npos)
			match = c;
	if (!match)
		return -1;
	// A known prefix wins over the namespace. Types 6 and 7 have no row here and are found through
	// the namespace below.
	static const std::pair<const char *, int32_t> prefixes[] = {
		{"tds:", 0}, {"trt:", 1}, {"tr2:", 2}, {"tet:", 3}, {"tptz:", 4},
		{"timg:", 5}, {"tse:", 8}, {"trp:", 9}, {"trv:", 10}, {"tmd:", 11},
	};
	for (const auto &[prefix, type] : prefixes)
		if (strncmp(match.name(), prefix, strlen(prefix)) == 0)
			return type;
	return type_of_namespace(match.namespace_uri());
}

void parser_ezxml_token(soap_node element, const char *text, char *buffer, size_t size)
{
	if (!element || !text || !buffer || size == 0)
		return;
	bool found = false;
	const char *value = "";
	for (soap_node c = element.first_child(); c; c = c.next_sibling())
		if (std::string_view(c.name()).find(text) != std::string_view::npos) {
			value = c.text();
			found = true;
		}
	// An element that is there but empty writes an empty string; one that is missing leaves the
	// caller's default in buffer.
	if (found)
		snprintf(buffer, size, "%s", value);
}
