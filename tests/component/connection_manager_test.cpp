// The connection registry: admission limits (per registry and the
// process-wide stream limit), event notifications and the status text.
#include "component/media/connection_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common_functions/common_function.h"
#include "tests/lib/running_test_clock.h"

namespace {

class ConnectionManager : public ::testing::Test {
protected:
	void SetUp() override
	{
		http = connection_manager_init();
		rtsp = connection_manager_init();
	}
	void TearDown() override
	{
		for (int s = 1; s < 100; s++) {
			connection_manager_remove(http, s);
			connection_manager_remove(rtsp, s);
		}
		connection_manager_close(http);
		connection_manager_close(rtsp);
	}
	/* Admits and adds one entry: true when admitted and created. */
	bool admit(connection_manager *m, int type, int socket)
	{
		if (!connection_manager_check_limit(m, type))
			return false;
		connection_entry *e = connection_manager_create_connection(type, socket, "192.0.2.7", "admin");
		if (!e)
			return false;
		connection_manager_add(m, e);
		return true;
	}
	connection_manager *http = nullptr;
	connection_manager *rtsp = nullptr;
};

// Ten streams spread over two registries; the eleventh is refused on either
// until one ends.
TEST_F(ConnectionManager, TenStreamsPerProcess)
{
	for (int i = 0; i < 10; i++)
		ASSERT_TRUE(admit(i % 2 ? http : rtsp, CONNECTION_TYPE_STREAM, 10 + i)) << i;
	EXPECT_EQ(connection_manager_stream_count(), 10);
	testing::internal::CaptureStdout();
	EXPECT_EQ(connection_manager_check_limit(http, CONNECTION_TYPE_STREAM), 0);
	EXPECT_EQ(connection_manager_check_limit(rtsp, CONNECTION_TYPE_STREAM), 0);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find("CONNECTION_STREAM_MAX 10, can not add any more connection, type is 0\n"), std::string::npos);
	EXPECT_EQ(connection_manager_create_connection(CONNECTION_TYPE_STREAM, 50, "", ""), nullptr);
	connection_manager_remove(http, 11);
	EXPECT_EQ(connection_manager_stream_count(), 9);
	EXPECT_TRUE(admit(http, CONNECTION_TYPE_STREAM, 51));
}

TEST_F(ConnectionManager, PerRegistryLimits)
{
	ASSERT_TRUE(admit(http, CONNECTION_TYPE_AUDIO_IN, 5));
	EXPECT_FALSE(admit(http, CONNECTION_TYPE_AUDIO_IN, 6));
	EXPECT_TRUE(admit(rtsp, CONNECTION_TYPE_AUDIO_IN, 6)); // another registry
	for (int i = 0; i < 10; i++)
		ASSERT_TRUE(admit(http, CONNECTION_TYPE_WEBSOCKET, 20 + i));
	testing::internal::CaptureStdout();
	EXPECT_FALSE(admit(http, CONNECTION_TYPE_WEBSOCKET, 30));
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
		  "max connection 10, can not add any more connection, type is 5\n");
	EXPECT_EQ(connection_manager_create_connection(CONNECTION_TYPE_IO, 0, "", ""), nullptr);
}

TEST_F(ConnectionManager, NotificationsReachOnlyEventPushEntries)
{
	ASSERT_TRUE(admit(http, CONNECTION_TYPE_EVENT_PUSH, 7));
	ASSERT_TRUE(admit(http, CONNECTION_TYPE_EVENT_PUSH, 8));
	ASSERT_TRUE(admit(http, CONNECTION_TYPE_WEBSOCKET, 9));
	connection_notification n{3, "HTTP User Reject", 1700000000};
	connection_manager_notify(http, &n);
	n.type = 4;
	connection_manager_notify(http, &n);

	char text[256] = "";
	EXPECT_EQ(connection_manager_pop_notifications(http, 7, text, sizeof text), 2);
	EXPECT_STREQ(text, "type:3,date:1700000000,data:HTTP User Reject\r\n"
			   "type:4,date:1700000000,data:HTTP User Reject\r\n");
	EXPECT_EQ(connection_manager_pop_notifications(http, 7, text, sizeof text), 0);
	EXPECT_EQ(connection_manager_pop_notifications(http, 9, nullptr, 0), 0);
	// Draining without a buffer frees and counts; a line that does not fit counts too.
	EXPECT_EQ(connection_manager_pop_notifications(http, 8, nullptr, 0), 2);
	connection_manager_notify(http, &n);
	char tiny[8] = "";
	EXPECT_EQ(connection_manager_pop_notifications(http, 8, tiny, sizeof tiny), 1);
	EXPECT_LT(strlen(tiny), sizeof tiny);
	EXPECT_EQ(connection_manager_pop_notifications(nullptr, 8, nullptr, 0), 0);
}

TEST_F(ConnectionManager, StatusShowsMeanBitRate)
{
	// Held still: the rate is bytes over the time since the start, exactly.
	held_test_clock clock;
	connection_entry *e = connection_manager_create_connection(CONNECTION_TYPE_WEBSOCKET, 4, "192.0.2.7", "admin");
	ASSERT_NE(e, nullptr);
	e->start_time = common_get_monotonic_us() - 8000000;
	e->bytes_sent = 1000000;
	connection_manager_add(http, e);
	char text[256] = "prefix\r\n";
	connection_manager_get_status(http, text, sizeof text);
	float bps = 0;
	ASSERT_EQ(sscanf(text, "prefix\r\nip:192.0.2.7,account:admin,bps:%f,type:5\r\n", &bps), 1) << text;
	EXPECT_FLOAT_EQ(bps, 1000000.0f);
	connection_manager_remove(http, 99); // not registered: nothing changes
	char again[256] = "";
	connection_manager_get_status(http, again, sizeof again);
	EXPECT_NE(std::string(again).find("type:5"), std::string::npos);
	EXPECT_EQ(connection_manager_is_closing(http), 0);
	connection_manager_stop(http);
	EXPECT_EQ(connection_manager_is_closing(http), 1);
}

// Worker holds: each cap in turn is the one that refuses, a refusal takes
// nothing, and what is given back can be taken again.
TEST(ConnectionHold, CapsByKindAccountAddressAndTotal)
{
	ASSERT_EQ(connection_hold_count(-1), 0);
	std::vector<std::unique_ptr<connection_hold>> held;
	auto take = [&](int32_t kind, const char *account, const char *address) {
		held.push_back(std::make_unique<connection_hold>(kind, account, address));
		return held.back()->admitted();
	};
	// Raw-frame clients: a few, whoever they are.
	for (int i = 0; i < CONNECTION_HOLD_FRAMES_MAX; i++)
		ASSERT_TRUE(take(CONNECTION_HOLD_FRAMES, ("f" + std::to_string(i)).c_str(), ("f" + std::to_string(i)).c_str()));
	EXPECT_FALSE(take(CONNECTION_HOLD_FRAMES, "admin", "192.0.2.50"));
	// One account: its cap, whichever addresses.
	for (int i = 0; i < CONNECTION_HOLD_PER_ACCOUNT; i++)
		ASSERT_TRUE(take(CONNECTION_HOLD_CHANNEL, "viewer", i % 2 ? "192.0.2.1" : "192.0.2.2")) << i;
	EXPECT_FALSE(take(CONNECTION_HOLD_WAIT, "viewer", "192.0.2.3"));
	// One address, other accounts: the address cap.
	for (int i = 0; i < CONNECTION_HOLD_PER_ADDRESS; i++)
		ASSERT_TRUE(take(CONNECTION_HOLD_WAIT, ("user" + std::to_string(i)).c_str(), "192.0.2.9")) << i;
	EXPECT_FALSE(take(CONNECTION_HOLD_WAIT, "another", "192.0.2.9"));
	// A kind's cap: the waits are full whoever asks.
	EXPECT_FALSE(take(CONNECTION_HOLD_WAIT, "admin", "192.0.2.50"));
	// All together at the total: the channels' own cap is not reached.
	EXPECT_EQ(connection_hold_count(-1), CONNECTION_HOLD_TOTAL);
	EXPECT_FALSE(take(CONNECTION_HOLD_CHANNEL, "admin", "192.0.2.50"));
	EXPECT_EQ(connection_hold_count(CONNECTION_HOLD_CHANNEL), CONNECTION_HOLD_PER_ACCOUNT);
	EXPECT_EQ(connection_hold_count(CONNECTION_HOLD_WAIT), CONNECTION_HOLD_PER_ADDRESS);
	EXPECT_EQ(connection_hold_take(CONNECTION_HOLD_KINDS, "admin", ""), -1);
	// One given back: the administrator gets it; then all go.
	held.erase(held.begin() + CONNECTION_HOLD_FRAMES_MAX + 1);
	EXPECT_TRUE(take(CONNECTION_HOLD_CHANNEL, "admin", "192.0.2.50"));
	held.clear();
	EXPECT_EQ(connection_hold_count(-1), 0);
	for (int i = 0; i < CONNECTION_HOLD_PER_ACCOUNT; i++)
		EXPECT_TRUE(take(CONNECTION_HOLD_CHANNEL, "viewer", "192.0.2.1")) << i;
	held.clear();
}

} // namespace
