// HTTP request header blocks as the web server parses them: the parser must
// never read or write past the block, keep url, target and header names
// terminated within their fields, and leave only GET/POST methods with a
// query in the "GET" session. Form bodies go through the same splitter.
#include "component/media/protocol_http.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common_functions/ini_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The server hands over at most 4096 bytes ending with an empty line.
	if (size > 4096)
		return 0;
	std::vector<char> block(data, data + size);

	auto request = std::make_unique<parser_data>();
	request->store = inip_init(nullptr);
	if (!request->store)
		return 0;
	int32_t n = http_parse_request(block.data(), static_cast<int32_t>(block.size()), request.get());
	if (n > static_cast<int32_t>(size))
		std::abort();
	if (strnlen(request->url, sizeof request->url) == sizeof request->url ||
	    strnlen(request->target, sizeof request->target) == sizeof request->target ||
	    strnlen(request->header_name, sizeof request->header_name) == sizeof request->header_name)
		std::abort();
	if (n > 0) {
		if (std::strchr(request->url, '?'))
			std::abort();
		const char *key = nullptr, *value = nullptr;
		for (int32_t i = 0; http_get_param_by_index(request->store, HTTP_SESSION_HEADER, i, &key, &value) == 0; i++)
			if (!key || !value)
				std::abort();
		for (int32_t i = 0; http_get_param_by_index(request->store, HTTP_SESSION_GET, i, &key, &value) == 0; i++)
			if (!key || !key[0] || !value)
				std::abort();
	}

	// The same bytes as a form body.
	std::string body(reinterpret_cast<const char *>(data), size);
	body = body.c_str();
	std::vector<char> text(body.begin(), body.end());
	text.push_back('\0');
	if (http_parse_form(text.data(), HTTP_SESSION_POST, request->store) != 0)
		std::abort();
	inip_free(request->store);
	return 0;
}
