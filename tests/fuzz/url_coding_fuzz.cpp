// URL decoding of request text in place, and encoding of arbitrary bytes:
// decoding never grows the text, encoding never writes past its length, and
// encode followed by decode gives the original bytes back.
#include "common_functions/common_function.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string text(reinterpret_cast<const char *>(data), size);
	text = text.c_str();

	// Decode in place in an exact-size heap copy.
	std::vector<char> decoded(text.begin(), text.end());
	decoded.push_back('\0');
	if (common_url_decode(decoded.data()) != 0 || std::strlen(decoded.data()) > text.size())
		std::abort();

	// Encode into every too-small length near the edge and the exact one.
	size_t need = 0;
	for (unsigned char c : text)
		need += (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ' ') ? 1 : 3;
	if (text.empty())
		return 0;
	for (size_t len = need > 3 ? need - 3 : 1; len <= need; len++) {
		std::vector<char> out(len); // no terminator is written
		int r = common_url_encode(text.c_str(), out.data(), static_cast<int32_t>(len));
		if ((len == need) != (r == 0))
			std::abort();
	}
	std::vector<char> encoded(need + 1, '\0');
	common_url_encode(text.c_str(), encoded.data(), static_cast<int32_t>(need));
	common_url_decode(encoded.data());
	if (text != encoded.data())
		std::abort();
	return 0;
}
