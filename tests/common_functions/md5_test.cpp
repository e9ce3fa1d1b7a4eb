// MD5 against md5sum over boundary-sized and large inputs, in one call and
// fed in uneven pieces, plus the RFC 1321 test suite through md5_string_to_hex.
#include "common_functions/md5.h"

#include "tests/common_functions/reference_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// The high nibble goes first, as md5sum prints it: a byte 0xd4 becomes "d4". The digits are lower
// case because the results are compared as plain text.
std::string hex(const uint8_t d[16])
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (int i = 0; i < 16; i++) {
		s += digits[d[i] >> 4];
		s += digits[d[i] & 15];
	}
	return s;
}

TEST(Md5, AgreesWithMd5sum)
{
	for (const auto &in : reference::inputs()) {
		SCOPED_TRACE(in.name);
		// md5sum prints the 32 digits followed by a file label, so the rest is cut off. Shorter
		// output, as from a tool that did not run, stops the test at the size check.
		std::string expect = reference::run_on("md5sum", in.bytes).substr(0, 32);
		ASSERT_EQ(expect.size(), 32u);

		uint8_t one[16];
		md5_digest(in.bytes.data(), static_cast<uint32_t>(in.bytes.size()), one);
		EXPECT_EQ(hex(one), expect);

		// Uneven pieces cross the 64-byte block edges everywhere.
		md5_context ctx;
		md5_init(&ctx);
		// Running totals are 1, 64, 128, 193, 193, 200, 4297, 4352 and 4408. So 63 fills a block
		// begun by 1 byte, 64 is a whole block, 65 leaves one byte over, 0 must change nothing,
		// and 55 completes a block that holds 9 bytes.
		static const size_t pieces[] = {1, 63, 64, 65, 0, 7, 4097, 55, 56};
		size_t at = 0;
		// An empty input skips the loop, so md5_final then follows md5_init directly.
		for (size_t i = 0; at < in.bytes.size(); i++) {
			size_t n = std::min(pieces[i % 9], in.bytes.size() - at);
			md5_update(&ctx, in.bytes.data() + at, static_cast<uint32_t>(n));
			at += n;
		}
		uint8_t streamed[16];
		md5_final(&ctx, streamed);
		EXPECT_EQ(hex(streamed), expect);

		// The string form takes no length and would stop at a zero byte, giving the digest of a
		// shorter input.
		if (in.bytes.find('\0') == std::string::npos) {
			char text[40];
			std::memset(text, '#', sizeof(text));
			md5_string_to_hex(in.bytes.c_str(), text);
			EXPECT_EQ(std::string(text), expect);
			EXPECT_EQ(text[33], '#'); // 33 bytes written, no more
		}
	}
}

TEST(Md5, Rfc1321TestSuite)
{
	struct row {
		const char *text, *hex;
	} rows[] = {
		{"", "d41d8cd98f00b204e9800998ecf8427e"},
		{"a", "0cc175b9c0f1b6a831c399e269772661"},
		{"abc", "900150983cd24fb0d6963f7d28e17f72"},
		{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
		{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
		{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
		 "d174ab98d277d9f5a5611c2c9f419d9f"},
		{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
		 "57edf4a22be3c955ac49da2e2107b67a"},
	};
	for (const row &r : rows) {
		char out[33];
		md5_string_to_hex(r.text, out);
		EXPECT_STREQ(out, r.hex) << r.text;
	}
}

} // namespace
