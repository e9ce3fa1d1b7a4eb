// The TLS proxy's client header, as the web server's proxy listener reads
// it: any bytes give a complete header, a request for more or a refusal;
// a complete one names a real numeric address and is found again, with
// the same length, whatever follows it; no prefix of it asks for a byte
// past its end (the reader would take the request's first bytes).
#include "component/media/proxy_header.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// An exact-size copy so a read past the end is caught.
	std::vector<uint8_t> bytes(data, data + size);
	proxy_client client{};
	size_t need = 0;
	int32_t rc = proxy_header_parse(bytes.data(), bytes.size(), &client, &need);
	if (rc == 0) {
		if (need <= size || need > PROXY_HEADER_MAX)
			std::abort();
		return 0;
	}
	if (rc < 0)
		return 0;
	const size_t length = static_cast<size_t>(rc);
	if (length > size || length > PROXY_HEADER_MAX)
		std::abort();
	if (std::memchr(client.address, '\0', sizeof client.address) == nullptr)
		std::abort();
	uint8_t binary[16];
	if (inet_pton(AF_INET, client.address, binary) != 1 && inet_pton(AF_INET6, client.address, binary) != 1)
		std::abort();
	const proxy_client named = client;

	// The header alone gives the same answer.
	std::vector<uint8_t> alone(data, data + length);
	proxy_client again{};
	if (proxy_header_parse(alone.data(), alone.size(), &again, &need) != rc ||
	    std::strcmp(again.address, named.address) != 0 || again.port != named.port)
		std::abort();
	// Every prefix asks for more, within the header.
	for (size_t n = 0; n < length; n++) {
		std::vector<uint8_t> prefix(data, data + n);
		proxy_client part{};
		need = 0;
		if (proxy_header_parse(prefix.data(), n, &part, &need) != 0 || need <= n || need > length)
			std::abort();
	}
	return 0;
}
