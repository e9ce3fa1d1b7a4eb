// The WebSocket frame reader on client bytes: the messages do not depend on
// how the bytes are split across reads, no payload passes the limit, a
// refusal is final, frames built from the input (masked, every length form,
// split into fragments with control frames between them) come back whole,
// and the same frames unmasked are refused.
#include "cgi_tavik/websocket_frame.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct outcome {
	std::vector<websocket_message> messages;
	int32_t last = 0;
};

outcome read_all(const uint8_t *data, size_t size, size_t step, size_t limit)
{
	websocket_reader reader(limit);
	outcome o;
	size_t at = 0;
	for (;;) {
		websocket_message m;
		int32_t r = reader.next(&m);
		if (r == 1) {
			if (m.payload.size() > limit)
				std::abort();
			o.messages.push_back(std::move(m));
			continue;
		}
		o.last = r;
		if (r < 0) {
			websocket_message again;
			if (reader.next(&again) != -1)
				std::abort();
			return o;
		}
		if (at >= size)
			return o;
		size_t n = std::min(step, size - at);
		reader.feed(std::span<const uint8_t>(data + at, n));
		at += n;
	}
}

bool same(const outcome &a, const outcome &b)
{
	if (a.last != b.last || a.messages.size() != b.messages.size())
		return false;
	for (size_t k = 0; k < a.messages.size(); k++)
		if (a.messages[k].opcode != b.messages[k].opcode || a.messages[k].payload != b.messages[k].payload)
			return false;
	return true;
}

void append_frame(std::vector<uint8_t> *out, uint8_t opcode, bool fin, const uint8_t *payload, size_t length,
		  const uint8_t *mask)
{
	std::vector<uint8_t> h = websocket_frame_header(opcode, length);
	if (!fin)
		h[0] &= 0x7f;
	if (mask)
		h[1] |= 0x80;
	out->insert(out->end(), h.begin(), h.end());
	if (mask)
		out->insert(out->end(), mask, mask + 4);
	for (size_t k = 0; k < length; k++)
		out->push_back(static_cast<uint8_t>(payload[k] ^ (mask ? mask[k & 3] : 0)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// Raw bytes: whole, byte by byte and in 7-byte pieces agree.
	const size_t limit = size > 0 ? 16 + data[0] % 200 : 64;
	outcome whole = read_all(data, size, size ? size : 1, limit);
	if (!same(whole, read_all(data, size, 1, limit)) || !same(whole, read_all(data, size, 7, limit)))
		std::abort();

	// A message of the input's bytes in fragments, a ping in between. Every
	// client frame is masked; the same stream unmasked is refused.
	if (size < 6)
		return 0;
	const uint8_t *mask = data + 2;
	const uint8_t *payload = data + 6;
	const size_t length = size - 6;
	const size_t cut = length ? data[0] % (length + 1) : 0;
	std::vector<uint8_t> stream;
	append_frame(&stream, WEBSOCKET_BINARY, false, payload, cut, mask);
	append_frame(&stream, WEBSOCKET_PING, true, payload, std::min<size_t>(length, 125), mask);
	append_frame(&stream, WEBSOCKET_CONTINUATION, true, payload + cut, length - cut, mask);
	outcome o = read_all(stream.data(), stream.size(), 1 + data[1] % 13, 70000);
	if (o.last != 0 || o.messages.size() != 2 || o.messages[0].opcode != WEBSOCKET_PING ||
	    o.messages[1].opcode != WEBSOCKET_BINARY ||
	    o.messages[1].payload != std::vector<uint8_t>(payload, payload + length))
		std::abort();
	std::vector<uint8_t> bare;
	append_frame(&bare, WEBSOCKET_BINARY, true, payload, length, nullptr);
	outcome refused = read_all(bare.data(), bare.size(), 1 + data[1] % 13, 70000);
	if (refused.last >= 0 || !refused.messages.empty())
		std::abort();
	return 0;
}
