// Base64 decoding of outside text (Basic credentials, RTSP authorisation,
// SDP parameter sets): any bytes must decode within capacity, and the
// decoded bytes must survive an encode/decode round trip.
#include "common_functions/base64.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	// First byte picks a capacity so short outputs are exercised too.
	const int32_t capacity = data[0];
	std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
	text = text.c_str(); // stop at an embedded terminator, as a C caller would

	size_t alphabet = 0;
	for (unsigned char c : text)
		if (std::isalnum(c) || c == '+' || c == '/')
			alphabet++;
	const size_t full = alphabet / 4 * 3 + (alphabet % 4 == 3 ? 2 : alphabet % 4 == 2 ? 1 : 0);

	// Exact-size heap buffers so a write past capacity is caught.
	std::vector<uint8_t> small(capacity > 0 ? capacity : 1);
	int32_t n = base64_decode(text.c_str(), small.data(), capacity);
	if (n < 0 || n > capacity || static_cast<size_t>(n) != std::min<size_t>(full, capacity > 0 ? capacity : 0))
		std::abort();

	std::vector<uint8_t> all(full + 1);
	int32_t m = base64_decode(text.c_str(), all.data(), static_cast<int32_t>(all.size()));
	if (static_cast<size_t>(m) != full || std::memcmp(all.data(), small.data(), n) != 0)
		std::abort();

	std::vector<char> encoded(4 * ((full + 2) / 3) + 1);
	if (base64_encode(all.data(), m, encoded.data(), static_cast<int32_t>(encoded.size())) != 0)
		std::abort();
	std::vector<uint8_t> again(full + 1);
	if (base64_decode(encoded.data(), again.data(), static_cast<int32_t>(again.size())) != m ||
	    std::memcmp(again.data(), all.data(), m) != 0)
		std::abort();
	return 0;
}
