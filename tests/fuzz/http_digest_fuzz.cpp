// Authorization header values (Basic and Digest) as both servers read
// them: one scheme per value (a Basic value is its token alone), the Digest
// value reader never copies more than asked and always terminates; the
// shared verifier and the Basic and Digest checks never accept a login
// without the right password, and a forged or altered nonce is never taken.
#include "component/media/http_digest.h"
#include "component/media/protocol_http.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common_functions/base64.h"
#include "common_functions/ini_parser.h"

namespace {

int32_t lookup(const char *user, int32_t *level, char *password, int32_t size)
{
	if (std::strcmp(user, "admin") != 0)
		return -1;
	*level = 1;
	std::snprintf(password, static_cast<size_t>(size), "%s", "secret-pw");
	return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string header(reinterpret_cast<const char *>(data), size);
	header = header.c_str();

	static const char *const names[] = {"username", "realm", "nonce", "uri", "cnonce", "nc", "response", "qop"};
	for (const char *name : names) {
		for (int32_t out_size : {1, 2, 16, 128}) {
			char out[130];
			std::memset(out, 'Z', sizeof out);
			int32_t found = http_digest_get_value(header.c_str(), name, out, out_size);
			if (found == 1 && strnlen(out, static_cast<size_t>(out_size)) >= static_cast<size_t>(out_size))
				std::abort();
			if (out[out_size] != 'Z' && found != 1)
				std::abort();
		}
	}

	auth_credentials credentials;
	int32_t scheme = auth_parse(header.c_str(), &credentials);
	if (scheme == AUTH_SCHEME_BASIC) {
		// Nothing may follow the token: no second scheme and no items.
		if (credentials.user.empty() || header.find(',') != std::string::npos ||
		    header.find('"') != std::string::npos)
			std::abort();
	} else if (scheme != AUTH_SCHEME_DIGEST && (!credentials.user.empty() || !credentials.password.empty())) {
		std::abort();
	}
	if ((scheme == AUTH_SCHEME_BASIC || scheme == AUTH_SCHEME_DIGEST) && auth_credential_key(credentials).size() != 64)
		std::abort();
	digest_request expected{.method = "GET", .uri = credentials.uri.c_str(), .realm = credentials.realm.c_str(),
				.require_qop = 0, .lifetime = 300, .connection = 1};
	int32_t verdict = digest_verify(credentials, expected, "secret-pw");
	if (verdict == DIGEST_OK || verdict == DIGEST_REPLAY)
		std::abort();
	if (digest_check_nonce(credentials.nonce.c_str(), 300) != -1)
		std::abort();

	static http_handler handler;
	handler.password_lookup = lookup;
	handler.nonce_epoch = 1;
	auto request = std::make_unique<parser_data>();
	request->store = inip_init(nullptr);
	if (!request->store)
		return 0;
	request->method = HTTP_METHOD_GET;
	std::snprintf(request->target, sizeof request->target, "/system");
	inip_add_value(request->store, HTTP_SESSION_HEADER, "Authorization", header.c_str(), 0);
	connection_data connection;
	// The fuzzer cannot know the password's Digest answer for a nonce made by
	// this process, nor the password: nothing may pass.
	if (http_auth_digest(&connection, request.get(), &handler) >= 0)
		std::abort();
	// Basic passes only when the credentials decode to exactly admin:secret-pw.
	if (http_auth_basic(&connection, request.get(), &handler) >= 0) {
		uint8_t decoded[513] = {};
		int32_t n = base64_decode(header.c_str() + 6, decoded, 512);
		decoded[n > 0 ? n : 0] = 0;
		if (header.compare(0, 6, "Basic ") != 0 ||
		    std::strcmp(reinterpret_cast<char *>(decoded), "admin:secret-pw") != 0)
			std::abort();
	}
	if (strnlen(connection.account, sizeof connection.account) == sizeof connection.account)
		std::abort();
	inip_free(request->store);
	return 0;
}
