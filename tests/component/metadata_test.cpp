// The metadata pattern language: compiling parser texts and matching
// received pieces, as a table of parser, piece and the trigger texts set.
#include "component/metadata.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

std::map<int32_t, std::string> run(const std::string &parser, const std::string &piece)
{
	std::vector<matadata_pattern> patterns;
	matadata_compile(parser, &patterns);
	std::map<int32_t, std::string> set;
	matadata_match(patterns, piece, [&](int32_t i, std::string_view v) { set[i] = std::string(v); });
	return set;
}

TEST(Metadata, PatternsSetTheirTriggers)
{
	struct {
		const char *parser;
		std::string piece;
		std::map<int32_t, std::string> expected;
	} cases[] = {
		{"count=%Trigger1%%CRLF%", "count=12\r\n", {{0, "12"}}},
		{"a=%Trigger1%,%Split%b=%Trigger2%", "a=5,b=7", {{0, "5"}, {1, "7"}}},
		{"%Trigger3%", "whole piece", {{2, "whole piece"}}},
		{"x%Trigger12%y", "x42y", {{11, "42"}}},
		{"x%Trigger0%y", "x42y", {}},                        // number 0 is no trigger
		{"x%TriggerA%y", "xAy", {}},                         // not a number
		{"x%Trigger123%y", "x42y", {}},                      // three digits
		{"count=%Trigger1%;", "total=3;", {}},               // prefix missing
		{"count=%Trigger1%;", "count=;", {}},                // empty value
		{"count=%Trigger1%;", "count=3", {}},                // suffix missing
		{"%CR%%LF%v=%Trigger1%%CR%", "\r\nv=9\r", {{0, "9"}}},
		{"no placeholder%Split%", "anything", {}},
		{"v=%Trigger1%", std::string("v=a\0b", 5), {{0, std::string("a\0b", 3)}}}, // bytes, not C text
	};
	for (const auto &c : cases)
		EXPECT_EQ(run(c.parser, c.piece), c.expected) << c.parser << " on " << c.piece;
}

TEST(Metadata, CompileFailsWithoutAnyPattern)
{
	std::vector<matadata_pattern> patterns;
	EXPECT_EQ(matadata_compile("", &patterns), -1);
	EXPECT_EQ(matadata_compile("plain%Split%%Trigger0%", &patterns), -1);
	ASSERT_EQ(matadata_compile("%Split%%Trigger2%%Split%", &patterns), 0);
	ASSERT_EQ(patterns.size(), 1u);
	EXPECT_EQ(patterns[0].trigger_type, 7);
	EXPECT_EQ(patterns[0].trigger_index, 1);
}

TEST(Metadata, ValueIsTakenAfterThePrefixOnly)
{
	// The suffix is searched after the prefix, not before it.
	EXPECT_EQ(run("<v>%Trigger1%</v>", "</v><v>8</v>"), (std::map<int32_t, std::string>{{0, "8"}}));
}

} // namespace
