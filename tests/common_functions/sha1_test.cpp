// SHA-1 against sha1sum over boundary-sized and large inputs, the hash words
// and their printed and byte forms, and the state rules of the context.
#include "common_functions/sha1.h"

#include "tests/common_functions/reference_tool.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>

namespace {

std::string upper(std::string s)
{
	for (char &c : s)
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	return s;
}

TEST(Sha1, AgreesWithSha1sum)
{
	for (const auto &in : reference::inputs()) {
		SCOPED_TRACE(in.name);
		std::string expect = upper(reference::run_on("sha1sum", in.bytes).substr(0, 40));
		ASSERT_EQ(expect.size(), 40u);

		// Whole buffer in one update, and in uneven pieces.
		for (size_t piece : {in.bytes.size(), size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{4097}}) {
			SCOPED_TRACE(piece);
			if (piece == 1 && in.bytes.size() > 100000)
				continue; // byte by byte adds nothing on the large input
			sha1_context ctx;
			sha1_init(&ctx);
			for (size_t at = 0; at < in.bytes.size(); at += piece)
				sha1_update(&ctx, in.bytes.data() + at,
					    static_cast<uint32_t>(std::min(piece, in.bytes.size() - at)));
			ASSERT_EQ(sha1_final(&ctx), 1);

			// The hash words printed "%08X" each, as callers print them.
			std::string words;
			for (uint32_t w : ctx.intermediate_hash) {
				char buf[9];
				std::snprintf(buf, sizeof(buf), "%08X", w);
				words += buf;
			}
			EXPECT_EQ(words, expect);

			char hex[42];
			hex[41] = '#';
			ASSERT_EQ(sha1_to_hex(&ctx, hex), 0);
			EXPECT_EQ(std::string(hex), expect);
			EXPECT_EQ(hex[41], '#');

			uint8_t bytes[20];
			ASSERT_EQ(sha1_to_bytes(&ctx, bytes), 0);
			std::string from_bytes;
			for (uint8_t b : bytes) {
				char buf[3];
				std::snprintf(buf, sizeof(buf), "%02X", b);
				from_bytes += buf;
			}
			EXPECT_EQ(from_bytes, expect); // most significant byte of each word first
		}
	}
}

TEST(Sha1, Rfc3174Vectors)
{
	struct row {
		std::string text;
		uint32_t words[5];
	} rows[] = {
		{"abc", {0xA9993E36, 0x4706816A, 0xBA3E2571, 0x7850C26C, 0x9CD0D89D}},
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		 {0x84983E44, 0x1C3BD26E, 0xBAAE4AA1, 0xF95129E5, 0xE54670F1}},
		{std::string(1000000, 'a'), {0x34AA973C, 0xD4C4DAA4, 0xF61EEB2B, 0xDBAD2731, 0x6534016F}},
	};
	for (const row &r : rows) {
		sha1_context ctx;
		sha1_init(&ctx);
		sha1_update(&ctx, r.text.data(), static_cast<uint32_t>(r.text.size()));
		ASSERT_EQ(sha1_final(&ctx), 1);
		for (int i = 0; i < 5; i++)
			EXPECT_EQ(ctx.intermediate_hash[i], r.words[i]) << r.text.substr(0, 20) << " word " << i;
	}
}

TEST(Sha1, ContextStateRules)
{
	sha1_context ctx;
	sha1_init(&ctx);
	EXPECT_EQ(ctx.computed, 0);
	EXPECT_EQ(ctx.corrupted, 0);
	char hex[41];
	EXPECT_EQ(sha1_to_hex(&ctx, hex), -1); // no digest yet

	sha1_update(&ctx, "abc", 3);
	ASSERT_EQ(sha1_final(&ctx), 1);
	sha1_context done = ctx;
	ASSERT_EQ(sha1_final(&ctx), 1); // a second final changes nothing
	EXPECT_EQ(std::memcmp(&done, &ctx, sizeof(ctx)), 0);

	sha1_update(&ctx, "x", 0); // nothing for length 0
	EXPECT_EQ(ctx.corrupted, 0);
	sha1_update(&ctx, "more", 4); // after final: corrupted
	EXPECT_NE(ctx.corrupted, 0);
	EXPECT_EQ(sha1_final(&ctx), 0);
	EXPECT_EQ(sha1_to_hex(&ctx, hex), -1);
	uint8_t bytes[20];
	EXPECT_EQ(sha1_to_bytes(&ctx, bytes), -1);

	// The 64-bit bit count overflows: corrupted.
	sha1_init(&ctx);
	ctx.length_low = 0xFFFFFFF8;
	ctx.length_high = 0xFFFFFFFF;
	sha1_update(&ctx, "a", 1);
	EXPECT_NE(ctx.corrupted, 0);
	EXPECT_EQ(sha1_final(&ctx), 0);

	// sha1_init clears everything again.
	sha1_init(&ctx);
	sha1_update(&ctx, "abc", 3);
	EXPECT_EQ(sha1_final(&ctx), 1);
	ASSERT_EQ(sha1_to_hex(&ctx, hex), 0);
	EXPECT_STREQ(hex, "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

} // namespace
