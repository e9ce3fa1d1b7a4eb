/*
 * The plug-in event datagram: which datagrams raise the plug-in trigger, and
 * with what; and the socket end to end on a private path.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "component/media/udp_server.h"
#include "search/search.h"

namespace {

// Feeds hand-built datagrams straight to search_udp_unix_callback and looks at what reaches the
// plug-in trigger. The fixture puts record_trigger in the trigger's place, and that appends its
// arguments to g_calls. The tests have to read the outcome from this shared list, because the
// callback is expected to return 0 for raised and refused datagrams alike. The list is therefore
// emptied before each datagram, and the hook goes back to nullptr after each test.
struct trigger_call {
	int32_t type, index, kind, status, value, add, text_mode, force;
	std::string text;
};
std::vector<trigger_call> g_calls;

int32_t record_trigger(int32_t type, int32_t index, int32_t kind, int32_t status, int32_t value, int32_t add,
		       const char *text, int32_t text_length, int32_t text_mode, int32_t force)
{
	g_calls.push_back({type, index, kind, status, value, add, text_mode, force, std::string(text, text_length)});
	return 0;
}

std::string datagram(const std::string &magic, char version, int32_t word, int32_t length, const std::string &text)
{
	std::string d = magic;
	d.push_back(version);
	// Both integers go out lowest byte first, and the unsigned cast turns -1 into four 0xff bytes.
	// With a four-character magic the header is 4 + 1 + 4 + 4 = 13 bytes, so the row cut to 12
	// lacks the last byte of its length.
	for (int32_t v : {word, length})
		for (int i = 0; i < 4; i++)
			d.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xff));
	return d + text;
}

class VpkgEvent : public ::testing::Test {
protected:
	void SetUp() override
	{
		g_calls.clear();
		search_test_set_trigger(record_trigger);
	}
	void TearDown() override { search_test_set_trigger(nullptr); }
};

} // namespace

TEST_F(VpkgEvent, WhichDatagramsRaiseTheTrigger)
{
	struct row {
		const char *what;
		std::string data;
		bool raised;
		std::string text;
	};
	const row rows[] = {
		{"valid", datagram("UMV0", '1', 0, 5, "hello"), true, "hello"},
		{"shorter text than the datagram", datagram("UMV0", '1', 0, 2, "hello"), true, "he"},
		{"empty text", datagram("UMV0", '1', 0, 0, ""), true, ""},
		{"non-zero word", datagram("UMV0", '1', 1, 5, "hello"), false, ""},
		{"other version", datagram("UMV0", '2', 0, 5, "hello"), false, ""},
		{"other magic", datagram("UMV1", '1', 0, 5, "hello"), false, ""},
		{"length beyond the datagram", datagram("UMV0", '1', 0, 6, "hello"), false, ""},
		{"negative length", datagram("UMV0", '1', 0, -1, "hello"), false, ""},
		{"header cut short", datagram("UMV0", '1', 0, 0, "").substr(0, 12), false, ""},
	};
	for (const row &r : rows) {
		g_calls.clear();
		EXPECT_EQ(search_udp_unix_callback(r.data.data(), static_cast<int32_t>(r.data.size()), nullptr, -1), 0)
			<< r.what;
		// This has to be an ASSERT: the code below reads g_calls[0], which does not exist if a row
		// expected to raise the trigger did not.
		ASSERT_EQ(g_calls.size(), r.raised ? 1u : 0u) << r.what;
		if (!r.raised)
			continue;
		const trigger_call &c = g_calls[0];
		EXPECT_EQ(c.type, 22);
		EXPECT_EQ(c.index, 0);
		EXPECT_EQ(c.kind, 3);
		EXPECT_EQ(c.status, 0);
		EXPECT_EQ(c.value, 0);
		EXPECT_EQ(c.add, 0);
		EXPECT_EQ(c.text_mode, 1);
		EXPECT_EQ(c.force, 1);
		EXPECT_EQ(c.text, r.text) << r.what;
	}
	EXPECT_EQ(search_udp_unix_callback(nullptr, 20, nullptr, -1), 0);
	EXPECT_TRUE(g_calls.empty());
}
