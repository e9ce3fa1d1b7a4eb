/*
 * io_board_start_board_test.cpp - the smart-event start on a model 100
 * board without camd (its I/O board on /dev/ttyS2), with the first device
 * call of each kind the start makes failing once: a start the fault broke
 * fails cleanly, one that got over it (the I/O board's port among them)
 * runs; either way the stop leaves nothing behind and the next start reads
 * the I/O board's inputs again.
 */
#include <malloc.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "camd/ipcam_service.h"
#include "component/events/event_manager.h"
#include "component/events/eventm_digital_io.h"
#include "component/events/smart_event.h"
#include "platform/platform.h"
#include "tests/camd/start_failure_points.h"
#include "tests/camd/service_store.h"

namespace {

using start_failure_points::back_to;
using start_failure_points::footprint;

int32_t start(nvram_client *client) { return sevent_init(client, "hw_config.conf", nullptr, nullptr, nullptr); }

/* Input 5 is the I/O board's first input: it has a state once the board
 * answered. */
bool board_input_read()
{
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (std::chrono::steady_clock::now() < end) {
		if (emtrigger_get_status(EMDIO_DI, 4) != TRIGGER_STATUS_NONE)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return false;
}

TEST(IoBoardStart, EveryFailurePointLeavesNothingBehind)
{
	/* One heap for every thread: the threads of later starts would
	 * otherwise map arenas of their own that outlive them. */
	mallopt(M_ARENA_MAX, 1);
	nvram_client *client = open_store();
	ASSERT_NE(client, nullptr);
	ASSERT_EQ(start(client), 0);
	ASSERT_TRUE(board_input_read());
	sevent_close();
	int32_t clean = -1;
	const std::vector<unsigned> points =
		start_failure_points::first_calls_of_each_kind([&] { clean = start(client); }, [] { sevent_close(); });
	ASSERT_EQ(clean, 0);
	const footprint before = footprint::now();
	unsigned ran = 0, missed = 0;
	for (unsigned n : points) {
		SCOPED_TRACE("fault at device call " + std::to_string(n));
		plat_test_fail_nth(n, EIO);
		const int32_t r = start(client);
		const bool fired = plat_test_fault_fired();
		plat_test_fail_nth(0, 0);
		/* The board's receive thread makes device calls of its own while
		 * the start runs, so on a loaded machine the start may be over
		 * before the nth call: that run is a clean one. */
		if (!fired) {
			++missed;
			EXPECT_EQ(r, 0);
			if (r == 0)
				sevent_close();
			EXPECT_TRUE(back_to(before)) << "after the stop";
			continue;
		}
		if (r == 0) {
			++ran;
			EXPECT_GT(sevent_get_max_event(), 0);
			sevent_close();
		} else {
			EXPECT_EQ(r, -1);
			EXPECT_EQ(sevent_get_max_event(), 0) << "a failed start left the system up";
		}
		EXPECT_TRUE(back_to(before)) << "after the stop";
	}
	printf("%zu kinds of device call in the start, %u of them survived, %u missed\n", points.size(), ran, missed);
	EXPECT_LT(missed * 2, points.size()) << "most faults must land in the start";
	/* The I/O board's port, settings and reads are among those survived. */
	EXPECT_GE(ran, 3u);
	ASSERT_EQ(start(client), 0);
	EXPECT_TRUE(board_input_read());
	sevent_close();
}

} // namespace
