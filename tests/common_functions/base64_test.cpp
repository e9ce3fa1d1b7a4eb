// Base64 against the base64 tool over boundary-sized and large inputs (both
// ways, with and without its line wrapping), output-size limits and the
// decoder's skipping and capacity rules.
#include "common_functions/base64.h"

#include "tests/common_functions/reference_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string strip_newline(std::string s)
{
	while (!s.empty() && s.back() == '\n')
		s.pop_back();
	return s;
}

std::string decoded(const std::string &text, int32_t capacity)
{
	std::vector<uint8_t> out(capacity > 0 ? capacity : 1);
	int32_t n = base64_decode(text.c_str(), out.data(), capacity);
	return std::string(out.begin(), out.begin() + n);
}

TEST(Base64, AgreesWithBase64Tool)
{
	for (const auto &in : reference::inputs()) {
		SCOPED_TRACE(in.name);
		const auto *data = reinterpret_cast<const uint8_t *>(in.bytes.data());
		const auto len = static_cast<uint32_t>(in.bytes.size());
		std::string expect = strip_newline(reference::run_on("base64 -w0", in.bytes));
		const size_t need = expect.size() + 1;

		std::vector<char> out(need + 8, '#');
		ASSERT_EQ(base64_encode(data, len, out.data(), static_cast<int32_t>(need)), 0);
		EXPECT_EQ(std::string(out.data()), expect);
		EXPECT_EQ(out[need], '#'); // nothing written past the terminator
		EXPECT_EQ(base64_encode(data, len, out.data(), static_cast<int32_t>(need) - 1), -1);

		// The tool's text, also wrapped at 76 columns, decodes to the input;
		// the tool decodes our text.
		EXPECT_EQ(decoded(expect, static_cast<int32_t>(len) + 1), in.bytes);
		std::string wrapped = reference::run_on("base64", in.bytes);
		EXPECT_EQ(decoded(wrapped, static_cast<int32_t>(len) + 1), in.bytes);
		EXPECT_EQ(reference::run_on("base64 -d", expect), in.bytes);
	}
}

TEST(Base64, EncodeEdges)
{
	char out[16];
	EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("abc"), 3, out, 4), -1);
	EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("abc"), 3, out, 5), 0);
	EXPECT_STREQ(out, "YWJj");
	EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("ab"), 2, out, 5), 0);
	EXPECT_STREQ(out, "YWI=");
	EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("a"), 1, out, 5), 0);
	EXPECT_STREQ(out, "YQ==");
	EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("a"), 1, out, 3), -1);
	EXPECT_EQ(base64_encode(nullptr, 0, out, 1), 0);
	EXPECT_STREQ(out, "");
	EXPECT_EQ(base64_encode(nullptr, 0, out, 0), -1);
	EXPECT_EQ(base64_encode(nullptr, 3, out, 16), -1);
	EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("a"), 1, nullptr, 16), -1);
	EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t *>("a"), 1, out, -1), -1);
}

TEST(Base64, DecodeSkipsAndLimits)
{
	struct row {
		const char *text;
		int32_t capacity;
		std::string bytes;
	} rows[] = {
		{"YWJj", 16, "abc"},
		{"YW\nJj", 16, "abc"},
		{" Y W J j \r\n", 16, "abc"},
		{"YQ==", 16, "a"},
		{"YWI=", 16, "ab"},
		{"YWJj", 2, "ab"},
		{"YWJj", 0, ""},
		{"YQ==YWJj", 16, "a\x06\x16&"}, // after "=" the data just goes on
		{"Y", 16, ""},                      // one leftover character: nothing
		{"YW", 16, "a"},
		{"YWJ", 16, "ab"},
		{"!!!@@@", 16, ""},
		{"", 16, ""},
		{"Zm9v-_YmFy", 16, "foobar"}, // URL-safe characters are not in the alphabet
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.text);
		EXPECT_EQ(decoded(r.text, r.capacity), r.bytes);
	}
	uint8_t out[4];
	EXPECT_EQ(base64_decode(nullptr, out, 4), 0);
	EXPECT_EQ(base64_decode("YWJj", nullptr, 4), 0);
}

} // namespace
