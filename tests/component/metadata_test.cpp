// The metadata pattern language: compiling parser texts and matching
// received pieces, as a table of parser, piece and the trigger texts set.
#include "component/events/metadata.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

#include "component/events/net_curl.h"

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

/* A text source or HTTP action aimed at the camera itself (loopback, the
 * unspecified address) never connects: a listener there sees no one, and
 * the request fails as an unreachable peer. */
TEST(OutgoingRequests, NeverReachTheCameraItself)
{
	int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
	ASSERT_GE(listener, 0);
	sockaddr_in at{};
	at.sin_family = AF_INET;
	at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
	ASSERT_EQ(listen(listener, 8), 0);
	socklen_t len = sizeof at;
	ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&at), &len), 0);
	const std::string port = std::to_string(ntohs(at.sin_port));
	for (const std::string host : {"127.0.0.1", "0.0.0.0", "localhost", "[::ffff:127.0.0.1]"}) {
		SCOPED_TRACE(host);
		const std::string url = "http://" + host + ":" + port + "/system";
		char reply[256] = "";
		long status = -1;
		EXPECT_EQ(net_curl_http_get(url.c_str(), 1, "admin", "guess", reply, sizeof reply, 5, &status), -1);
		EXPECT_EQ(status, 0);
		net_curl_post_request post{nullptr, 0, url.c_str(), "admin", "guess"};
		EXPECT_EQ(net_curl_http_post_data(&post), -1);
		int chunks = 0;
		auto count = [](char *, size_t size, size_t n, void *user) -> size_t {
			++*static_cast<int *>(user);
			return size * n;
		};
		EXPECT_EQ(net_curl_http_get_stream(url.c_str(), 1, "admin", "guess", count, &chunks), -1);
		EXPECT_EQ(chunks, 0);
	}
	EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "a request reached the camera's own listener";
	close(listener);
}

} // namespace
