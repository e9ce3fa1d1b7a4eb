/*
 * base64.cpp - RFC 4648 Base64 (see the header).
 */
#include "common_functions/base64.h"

#include <array>
#include <cstddef>

namespace {

// Converts between bytes and Base64 text, with both directions driven by this one alphabet: the
// encoder indexes it directly, the decoder uses the inverse table built from it at compile time.
// The encoder checks the full output size before it writes anything, while the decoder cuts its
// output at the capacity. Nothing is kept between calls.
constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Value of each character, -1 for characters outside the alphabet. */
constexpr std::array<int8_t, 256> decode_table()
{
	std::array<int8_t, 256> t{};
	for (auto &v : t)
		v = -1;
	for (int i = 0; i < 64; i++)
		t[static_cast<unsigned char>(BASE64_ALPHABET[i])] = static_cast<int8_t>(i);
	return t;
}

constexpr std::array<int8_t, 256> BASE64_VALUE = decode_table();

} // namespace

int base64_encode(const uint8_t *data, uint32_t length, char *output, int32_t output_size)
{
	if (!output || (!data && length > 0))
		return -1;
	// Worked out in 64 bits because the product could wrap in 32. For 4 bytes it gives 4 * 2 + 1 =
	// 9, terminator included.
	const uint64_t needed = 4 * ((static_cast<uint64_t>(length) + 2) / 3) + 1;
	if (output_size < 0 || static_cast<uint64_t>(output_size) < needed)
		return -1;

	char *w = output;
	uint32_t i = 0;
	for (; i + 3 <= length; i += 3) {
		uint32_t v = static_cast<uint32_t>(data[i]) << 16 | data[i + 1] << 8 | data[i + 2];
		*w++ = BASE64_ALPHABET[v >> 18];
		*w++ = BASE64_ALPHABET[(v >> 12) & 0x3F];
		*w++ = BASE64_ALPHABET[(v >> 6) & 0x3F];
		*w++ = BASE64_ALPHABET[v & 0x3F];
	}
	if (length - i == 1) {
		// A single byte 0x4D becomes 0x4D0000, whose top two groups are 19 and 16: "TQ==".
		uint32_t v = static_cast<uint32_t>(data[i]) << 16;
		*w++ = BASE64_ALPHABET[v >> 18];
		*w++ = BASE64_ALPHABET[(v >> 12) & 0x3F];
		*w++ = '=';
		*w++ = '=';
	} else if (length - i == 2) {
		uint32_t v = static_cast<uint32_t>(data[i]) << 16 | data[i + 1] << 8;
		*w++ = BASE64_ALPHABET[v >> 18];
		*w++ = BASE64_ALPHABET[(v >> 12) & 0x3F];
		*w++ = BASE64_ALPHABET[(v >> 6) & 0x3F];
		*w++ = '=';
	}
	*w = '\0';
	return 0;
}

int32_t base64_decode(const char *text, uint8_t *output, int32_t capacity)
{
	if (!text || !output || capacity < 1)
		return 0;
	int32_t stored = 0;
	auto put = [&](uint32_t byte) {
		if (stored < capacity)
			output[stored++] = static_cast<uint8_t>(byte);
	};
	uint32_t acc = 0;
	int have = 0;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
		int v = BASE64_VALUE[*p];
		// A "=" does not end the decoding; characters after it still join the open group.
		if (v < 0)
			continue;
		acc = acc << 6 | static_cast<uint32_t>(v);
		if (++have == 4) {
			put(acc >> 16);
			put((acc >> 8) & 0xFF);
			put(acc & 0xFF);
			acc = 0;
			have = 0;
		}
	}
	if (have == 3) { /* 18 bits: two bytes and 2 spare bits */
		put(acc >> 10);
		put((acc >> 2) & 0xFF);
	} else if (have == 2) { /* 12 bits: one byte and 4 spare bits */
		// "TQ" leaves 19 << 6 | 16 = 1232, and 1232 >> 4 is 0x4D again.
		put(acc >> 4);
	}
	return stored;
}
