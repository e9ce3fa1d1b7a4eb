/*
 * sha1.cpp - SHA-1 after the RFC 3174 reference implementation.
 */
#include "common_functions/sha1.h"

#include <cstdio>
#include <cstring>

namespace {

// Computes a SHA-1 digest over a message that may arrive in pieces. sha1_init sets the starting
// hash words, sha1_update gathers bytes and has sha1_process_block fold each full 64-byte block
// into them, and sha1_final pads the remainder and marks the context computed. The hash words hold
// the digest only from then on, so both output functions first ask has_digest. The corrupted flag
// sticks until the next sha1_init.
inline uint32_t circular_shift(int bits, uint32_t word)
{
	// bits must be 1 to 31: with 0, the right shift would be by 32, which is undefined for a
	// 32-bit word.
	return (word << bits) | (word >> (32 - bits));
}

bool has_digest(const sha1_context *context)
{
	return context && context->computed && !context->corrupted;
}

} // namespace

// Must run before the first sha1_update. It clears both flags as well, so a finished or corrupted
// context can be reused for a new message.
void sha1_init(sha1_context *context)
{
	context->length_low = 0;
	context->length_high = 0;
	context->message_block_index = 0;
	std::memset(context->message_block, 0, sizeof(context->message_block));
	context->intermediate_hash[0] = 0x67452301;
	context->intermediate_hash[1] = 0xEFCDAB89;
	context->intermediate_hash[2] = 0x98BADCFE;
	context->intermediate_hash[3] = 0x10325476;
	context->intermediate_hash[4] = 0xC3D2E1F0;
	context->computed = 0;
	context->corrupted = 0;
}

void sha1_update(sha1_context *context, const void *data, uint32_t length)
{
	// Tested before the flags, so an empty update on a finished context leaves its digest valid.
	if (length == 0)
		return;
	if (context->computed || context->corrupted) {
		context->corrupted = 1;
		return;
	}
	const uint8_t *bytes = static_cast<const uint8_t *>(data);
	while (length-- && !context->corrupted) {
		context->message_block[context->message_block_index++] = *bytes++;
		context->length_low += 8;
		// The count is in bits, so the low word wraps to 0 after 2^29 bytes and carries one into
		// the high word.
		if (context->length_low == 0) {
			context->length_high++;
			if (context->length_high == 0)
				context->corrupted = 1; /* message too long */
		}
		// The block is processed as soon as it fills, so the index is below 64 between calls and
		// sha1_pad finds room for its 0x80 byte.
		if (context->message_block_index == 64)
			sha1_process_block(context);
	}
}

void sha1_process_block(sha1_context *context)
{
	static constexpr uint32_t K[] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
	uint32_t W[80];

	// Words are assembled most significant byte first, whatever the host's byte order: bytes 61 62
	// 63 80 give 0x61626380.
	for (int t = 0; t < 16; t++)
		W[t] = static_cast<uint32_t>(context->message_block[t * 4]) << 24 |
		       static_cast<uint32_t>(context->message_block[t * 4 + 1]) << 16 |
		       static_cast<uint32_t>(context->message_block[t * 4 + 2]) << 8 |
		       static_cast<uint32_t>(context->message_block[t * 4 + 3]);
	for (int t = 16; t < 80; t++)
		W[t] = circular_shift(1, W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16]);

	uint32_t A = context->intermediate_hash[0];
	uint32_t B = context->intermediate_hash[1];
	uint32_t C = context->intermediate_hash[2];
	uint32_t D = context->intermediate_hash[3];
	uint32_t E = context->intermediate_hash[4];
	uint32_t temp;

	// Four runs of 20 rounds differ only in their mixing function and constant. Here each bit of B
	// selects the bit from C or D; sums wrap modulo 2^32.
	for (int t = 0; t < 20; t++) {
		temp = circular_shift(5, A) + ((B & C) | (~B & D)) + E + W[t] + K[0];
		E = D;
		D = C;
		C = circular_shift(30, B);
		B = A;
		A = temp;
	}
	for (int t = 20; t < 40; t++) {
		temp = circular_shift(5, A) + (B ^ C ^ D) + E + W[t] + K[1];
		E = D;
		D = C;
		C = circular_shift(30, B);
		B = A;
		A = temp;
	}
	// Majority function: a result bit is set when at least two of B, C and D have it set.
	for (int t = 40; t < 60; t++) {
		temp = circular_shift(5, A) + ((B & C) | (B & D) | (C & D)) + E + W[t] + K[2];
		E = D;
		D = C;
		C = circular_shift(30, B);
		B = A;
		A = temp;
	}
	for (int t = 60; t < 80; t++) {
		temp = circular_shift(5, A) + (B ^ C ^ D) + E + W[t] + K[3];
		E = D;
		D = C;
		C = circular_shift(30, B);
		B = A;
		A = temp;
	}

	// Adding to the previous hash words, not replacing them, chains each block to those before it.
	context->intermediate_hash[0] += A;
	context->intermediate_hash[1] += B;
	context->intermediate_hash[2] += C;
	context->intermediate_hash[3] += D;
	context->intermediate_hash[4] += E;
	context->message_block_index = 0;
}

// With 55 bytes pending, 0x80 takes index 55 and the length fits at 56 to 63. With 56 pending, the
// length needs a second block.
void sha1_pad(sha1_context *context)
{
	/* No room for the 8 length bytes after the 0x80: pad this block out and
	 * put the length into one more. */
	if (context->message_block_index > 55) {
		context->message_block[context->message_block_index++] = 0x80;
		while (context->message_block_index < 64)
			context->message_block[context->message_block_index++] = 0;
		// Processing resets the index to 0, so the next loop fills bytes 0 to 55 of the extra
		// block.
		sha1_process_block(context);
		while (context->message_block_index < 56)
			context->message_block[context->message_block_index++] = 0;
	} else {
		context->message_block[context->message_block_index++] = 0x80;
		while (context->message_block_index < 56)
			context->message_block[context->message_block_index++] = 0;
	}

	// The bit count goes in most significant byte first: a 3-byte message has length 24, so byte
	// 63 is 0x18 and the other seven are 0.
	context->message_block[56] = static_cast<uint8_t>(context->length_high >> 24);
	context->message_block[57] = static_cast<uint8_t>(context->length_high >> 16);
	context->message_block[58] = static_cast<uint8_t>(context->length_high >> 8);
	context->message_block[59] = static_cast<uint8_t>(context->length_high);
	context->message_block[60] = static_cast<uint8_t>(context->length_low >> 24);
	context->message_block[61] = static_cast<uint8_t>(context->length_low >> 16);
	context->message_block[62] = static_cast<uint8_t>(context->length_low >> 8);
	context->message_block[63] = static_cast<uint8_t>(context->length_low);
	sha1_process_block(context);
}

int sha1_final(sha1_context *context)
{
	if (context->corrupted)
		return 0;
	// Padding runs once only; a second pass would hash another block into the finished digest.
	if (!context->computed) {
		sha1_pad(context);
		/* The message may be sensitive: clear it. */
		std::memset(context->message_block, 0, sizeof(context->message_block));
		context->length_low = 0;
		context->length_high = 0;
		context->computed = 1;
	}
	return 1;
}

int sha1_to_hex(const sha1_context *context, char *hex)
{
	if (!has_digest(context) || !hex)
		return -1;
	// Each call writes 8 digits and a terminator, which the next word overwrites; the last one
	// stays at hex[40].
	for (int i = 0; i < 5; i++)
		std::snprintf(hex + 8 * i, 9, "%08X", context->intermediate_hash[i]);
	return 0;
}

int sha1_to_bytes(const sha1_context *context, uint8_t digest[20])
{
	if (!has_digest(context) || !digest)
		return -1;
	// i / 4 picks the word and i % 4 the byte in it: i = 5 takes word 1 shifted right by 16, its
	// second highest byte.
	for (int i = 0; i < 20; i++)
		digest[i] = static_cast<uint8_t>(context->intermediate_hash[i / 4] >> (8 * (3 - i % 4)));
	return 0;
}
