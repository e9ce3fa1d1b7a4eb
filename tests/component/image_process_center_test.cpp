/*
 * image_process_center_test.cpp - the image-process centre with sources
 * and analyses of the test's own: registration rules, data reaching every
 * analysis, the retry with a larger buffer, failed and empty fetches,
 * stopping all sources, a slow analysis that never holds up its source,
 * the periodic re-run, and commands. Waits are for events, bounded only
 * against hangs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "component/events/image_process_center.h"

namespace {

using namespace std::chrono_literals;

/* Polls cond every 5 ms for at most limit. */
template <typename F> bool eventually(F cond, std::chrono::milliseconds limit = 10s)
{
	const auto end = std::chrono::steady_clock::now() + limit;
	// The condition is tested before the clock, so one that comes true during the last sleep still
	// counts.
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(5ms);
	}
	return true;
}

/* One source's behaviour, by data id. */
struct source_state {
	std::atomic<int> fetches{0};
	std::atomic<int> mode{0}; /* 0 deliver, 1 nothing, 2 ask for more, 3 always too small */
	std::atomic<int32_t> last_capacity{0};
};
// Indexed by data id, so the tests may use only ids 0 to 9.
source_state g_src[10];

int32_t get_data(int32_t id, uint8_t *buf, int32_t capacity, int64_t *ts, int32_t *)
{
	source_state &s = g_src[id];
	// Counts calls, not deliveries, so a fetch that is retried adds two. The number also marks the
	// data: call 5 delivers 5 in its first bytes and the timestamp 1005, which lets a test check
	// that both came from one fetch.
	const int n = ++s.fetches;
	s.last_capacity = capacity;
	// The result is the length delivered, 0 for nothing, or the negated size needed. In mode 2 a
	// capacity of 16 answers -4096, and the retry with 4096 delivers. In mode 3 each call asks for
	// 100 more than it got, so no retry can succeed.
	switch (s.mode.load()) {
	case 1:
		return 0;
	case 2:
		if (capacity < 4096)
			return -4096;
		break;
	case 3:
		return -(capacity + 100);
	}
	memset(buf, id, 16);
	memcpy(buf, &n, sizeof(n));
	*ts = 1000 + n;
	return 16;
}

/* What an analysis saw. */
struct analysis_state {
	std::atomic<int> frames{0};
	std::atomic<int> events{0};
	std::atomic<int> last_fetch{0};
	std::atomic<int64_t> last_ts{0};
	std::atomic<int> sleep_ms{0};
	std::atomic<int> commands{0};
	std::atomic<int64_t> p1{0}, p2{0};
	std::atomic<int32_t> answer{0}; /* for commands */
};
// Indexed by the number hidden in the user pointer, which the tests keep equal to the analysis id.
analysis_state g_an[12];

int32_t analysis(int32_t cmd, int32_t, const uint8_t *data, int64_t len, int64_t p2, const int64_t *ts, void *user)
{
	analysis_state &a = g_an[reinterpret_cast<intptr_t>(user)];
	if (cmd == IMGP_CMD_NEW_DATA) {
		int n;
		memcpy(&n, data, sizeof(n));
		// The fetch number and timestamp are stored before the sleep and frames is raised last, so
		// a test that sees a new frame count also finds the values of that run.
		a.last_fetch = n;
		a.last_ts = *ts;
		EXPECT_EQ(len, 16);
		if (a.sleep_ms)
			std::this_thread::sleep_for(std::chrono::milliseconds(a.sleep_ms.load()));
		a.frames++;
		return 0;
	}
	a.commands++;
	// For a command, the length argument carries the first parameter and p2 the second.
	a.p1 = len;
	a.p2 = p2;
	return a.answer;
}

int32_t event(int32_t cmd, void *user)
{
	analysis_state &a = g_an[reinterpret_cast<intptr_t>(user)];
	a.events++;
	// 77 differs from the answers the analysis is set to give, so a test can tell which callback
	// replied to a command.
	return cmd == IMGP_CMD_NEW_DATA ? 0 : 77;
}

void *user(intptr_t i)
{
	// Carries a small index through the pointer argument; it is only converted back, never
	// followed.
	return reinterpret_cast<void *>(i);
}

class ImageProcessCenter : public testing::Test {
protected:
	void SetUp() override
	{
		for (auto &s : g_src)
			s.fetches = 0, s.mode = 0, s.last_capacity = 0;
		// The last fetch, the timestamp and the command parameters keep their old values, so a
		// test must see a new frame or command before it reads them.
		for (auto &a : g_an)
			a.frames = 0, a.events = 0, a.sleep_ms = 0, a.commands = 0, a.answer = 0;
		imgp_init();
	}
	void TearDown() override { imgp_close(); }
};

TEST_F(ImageProcessCenter, RegistrationRules)
{
	EXPECT_EQ(imgp_register_data(3, 1, 0, 10, nullptr, nullptr, 16), -1);
	EXPECT_EQ(imgp_register_data(3, 1, 0, 10, get_data, nullptr, 0), -1);
	ASSERT_EQ(imgp_register_data(3, 1, 0, 10, get_data, nullptr, 16), 0);
	// Repeating a source succeeds and repeating an analysis fails, so callers can register a
	// source without asking whether it is there.
	EXPECT_EQ(imgp_register_data(3, 1, 0, 10, get_data, nullptr, 99), 0) << "a second registration is a no-op";
	EXPECT_EQ(imgp_register_analysis(2, 4, 0, analysis, event, nullptr), -1) << "unknown source";
	EXPECT_EQ(imgp_register_analysis(2, 3, 0, nullptr, event, nullptr), -1);
	EXPECT_EQ(imgp_register_analysis(2, 3, 0, analysis, nullptr, nullptr), -1);
	ASSERT_EQ(imgp_register_analysis(2, 3, 0, analysis, event, nullptr), 0);
	EXPECT_EQ(imgp_register_analysis(2, 3, 0, analysis, event, nullptr), -1) << "analysis id taken";
	EXPECT_EQ(imgp_enable_data(9, 1), -1);
	EXPECT_EQ(imgp_enable_analysis(9, 1), -1);
	EXPECT_EQ(imgp_post_analysis_command(9, 1, 0, 0, 1), -1);
	// TearDown closes once more after this, so closing without a centre has to be harmless.
	imgp_close();
	/* Without a centre everything answers -1 (or "not running"). */
	EXPECT_EQ(imgp_register_data(3, 1, 0, 10, get_data, nullptr, 16), -1);
	EXPECT_EQ(imgp_enable_data(-1, 1), -1);
	EXPECT_EQ(imgp_post_analysis_command(2, 1, 0, 0, 0), -1);
	EXPECT_EQ(imgp_is_data_running(3), 0);
	uint8_t b[16];
	EXPECT_EQ(imgp_queue_get_data(3, 0, b, sizeof(b), nullptr), -1);
}

TEST_F(ImageProcessCenter, EveryDeliveryReachesEachAnalysisOfItsSource)
{
	ASSERT_EQ(imgp_register_data(3, 1, 1, 5, get_data, nullptr, 16), 0);
	ASSERT_EQ(imgp_register_analysis(2, 3, 0, analysis, event, user(2)), 0);
	ASSERT_EQ(imgp_register_analysis(6, 3, 0, analysis, event, user(6)), 0);
	EXPECT_EQ(g_src[3].fetches, 0) << "a registered source idles until enabled";
	ASSERT_EQ(imgp_enable_analysis(2, 1), 0);
	ASSERT_EQ(imgp_enable_analysis(6, 1), 0);
	// The source is enabled last, so both analyses are already running when its first data
	// arrives.
	ASSERT_EQ(imgp_enable_data(3, 1), 0);
	EXPECT_EQ(imgp_is_data_running(3), 1);
	EXPECT_EQ(imgp_is_analysis_running(2), 1);
	ASSERT_TRUE(eventually([] { return g_an[2].frames >= 5 && g_an[6].frames >= 5; }));
	/* The analysis callback answered 0, so the event callback ran too. */
	EXPECT_GE(g_an[2].events, 5);
	EXPECT_EQ(g_an[2].last_ts, 1000 + g_an[2].last_fetch);
	uint8_t b[16];
	int64_t ts = 0;
	ASSERT_EQ(imgp_queue_get_data(3, 0, b, sizeof(b), &ts), 16);
	int n;
	memcpy(&n, b, sizeof(n));
	EXPECT_EQ(ts, 1000 + n);
	// Data that does not fit is refused, not cut short.
	EXPECT_EQ(imgp_queue_get_data(3, 0, b, 8, &ts), -1) << "a buffer smaller than the data";
}

TEST_F(ImageProcessCenter, ASmallBufferIsRetriedOnceWithTheSizeAsked)
{
	g_src[3].mode = 2;
	ASSERT_EQ(imgp_register_data(3, 1, 1, 5, get_data, nullptr, 16), 0);
	ASSERT_EQ(imgp_register_analysis(2, 3, 0, analysis, event, user(2)), 0);
	ASSERT_EQ(imgp_enable_analysis(2, 1), 0);
	ASSERT_EQ(imgp_enable_data(3, 1), 0);
	ASSERT_TRUE(eventually([] { return g_an[2].frames >= 3; }));
	EXPECT_EQ(g_src[3].last_capacity, 4096);
	/* Two refusals in one fetch: a failed buffer, which no analysis sees. */
	ASSERT_EQ(imgp_enable_data(3, 0), 0);
	// The source is stopped before the mode changes, so no fetch is under way while the two
	// counters are read.
	g_src[3].mode = 3;
	const int frames = g_an[2].frames;
	const int fetches = g_src[3].fetches;
	ASSERT_EQ(imgp_enable_data(3, 1), 0);
	// Each failed fetch calls the source twice, so six more calls are three fetches that end in
	// failure.
	ASSERT_TRUE(eventually([&] { return g_src[3].fetches >= fetches + 6; }));
	ASSERT_EQ(imgp_enable_data(3, 0), 0);
	EXPECT_EQ(g_an[2].frames, frames);
}

TEST_F(ImageProcessCenter, AnEmptyFetchPostsNoJob)
{
	g_src[3].mode = 1;
	ASSERT_EQ(imgp_register_data(3, 1, 1, 2, get_data, nullptr, 16), 0);
	ASSERT_EQ(imgp_register_analysis(2, 3, 0, analysis, event, user(2)), 0);
	ASSERT_EQ(imgp_enable_analysis(2, 1), 0);
	ASSERT_EQ(imgp_enable_data(3, 1), 0);
	ASSERT_TRUE(eventually([] { return g_src[3].fetches >= 10; }));
	ASSERT_EQ(imgp_enable_data(3, 0), 0);
	// Ten empty fetches have gone by, so a job posted for any of them had time to show.
	EXPECT_EQ(g_an[2].frames, 0);
	EXPECT_EQ(g_an[2].events, 0);
}

TEST_F(ImageProcessCenter, StoppingAllSourcesStopsEveryOne)
{
	for (int id : {3, 4, 5, 6})
		ASSERT_EQ(imgp_register_data(id, 1, 1, 1, get_data, nullptr, 16), 0);
	// The id -1 stands for all sources.
	ASSERT_EQ(imgp_enable_data(-1, 1), 0);
	ASSERT_TRUE(eventually([] { return g_src[3].fetches > 3 && g_src[6].fetches > 3; }));
	const auto t0 = std::chrono::steady_clock::now();
	ASSERT_EQ(imgp_enable_data(-1, 0), 0);
	// Allows five seconds for each of the four sources; it guards against a hang and does not
	// measure speed.
	EXPECT_LT(std::chrono::steady_clock::now() - t0, 4 * 5s);
	int before[10];
	for (int id : {3, 4, 5, 6}) {
		EXPECT_EQ(imgp_is_data_running(id), 0) << id;
		before[id] = g_src[id].fetches;
	}
	/* Stopped means no fetch after the call returned: a source still
	 * running would fetch many times in this wait. */
	std::this_thread::sleep_for(100ms);
	for (int id : {3, 4, 5, 6})
		EXPECT_EQ(g_src[id].fetches, before[id]) << id;
}

TEST_F(ImageProcessCenter, ASlowAnalysisNeverHoldsUpItsSource)
{
	g_an[2].sleep_ms = 100;
	ASSERT_EQ(imgp_register_data(3, 1, 1, 1, get_data, nullptr, 16), 0);
	ASSERT_EQ(imgp_register_analysis(2, 3, 0, analysis, event, user(2)), 0);
	ASSERT_EQ(imgp_enable_analysis(2, 1), 0);
	ASSERT_EQ(imgp_enable_data(3, 1), 0);
	ASSERT_TRUE(eventually([] { return g_an[2].frames >= 3; }));
	// Stopping the source first fixes its count for the comparison. Three analysis runs take at
	// least 300 ms, and the source must have made more than nine fetches by then.
	ASSERT_EQ(imgp_enable_data(3, 0), 0);
	/* New-data jobs were dropped while one was pending: far more fetches
	 * than analysis runs, and the analysis read recent data. */
	EXPECT_GT(g_src[3].fetches, 3 * g_an[2].frames.load());
}

TEST_F(ImageProcessCenter, APeriodicAnalysisReRunsOnTheLastBuffer)
{
	ASSERT_EQ(imgp_register_data(5, 1, 0, 0, get_data, nullptr, 16), 0);
	// The 20 in place of the usual 0 asks for the periodic re-run. Source 5 is never enabled, so
	// the data comes only from the single push below.
	ASSERT_EQ(imgp_register_analysis(3, 5, 20, analysis, event, user(3)), 0);
	ASSERT_EQ(imgp_enable_analysis(3, 1), 0);
	uint8_t data[16] = {};
	const int n = 42;
	memcpy(data, &n, sizeof(n));
	ASSERT_EQ(imgp_push_data(5, data, sizeof(data), 1042), 0);
	// One push accounts for one run, so four runs mean at least three repeats on the same buffer,
	// with its number 42 and timestamp 1042 unchanged.
	ASSERT_TRUE(eventually([] { return g_an[3].frames >= 4; })) << "no periodic re-run";
	EXPECT_EQ(g_an[3].last_fetch, 42);
	EXPECT_EQ(g_an[3].last_ts, 1042);
}

TEST_F(ImageProcessCenter, CommandsReachTheAnalysisAndItsEventCallback)
{
	ASSERT_EQ(imgp_register_data(3, 1, 0, 0, get_data, nullptr, 16), 0);
	ASSERT_EQ(imgp_register_analysis(2, 3, 0, analysis, event, user(2)), 0);
	/* Not running: jobs return 0 without calling anything. */
	EXPECT_EQ(imgp_post_analysis_command(2, 4, 1, 2, 1), 0);
	EXPECT_EQ(g_an[2].commands, 0);
	ASSERT_EQ(imgp_enable_analysis(2, 1), 0);
	g_an[2].answer = 0;
	// With 1 as the last argument the call waits and returns the answer.
	EXPECT_EQ(imgp_post_analysis_command(2, 4, 11, 22, 1), 77) << "0 from the analysis: the event answers";
	EXPECT_EQ(g_an[2].p1, 11);
	EXPECT_EQ(g_an[2].p2, 22);
	g_an[2].answer = 5;
	EXPECT_EQ(imgp_post_analysis_command(2, 1, 0, 0, 1), 5) << "non-zero answers at once";
	// The count is still the 1 from the command before: a non-zero answer from the analysis keeps
	// the event callback out.
	EXPECT_EQ(g_an[2].events, 1);
	EXPECT_EQ(imgp_post_analysis_command(2, 9, 0, 0, 1), 0);
	EXPECT_EQ(g_an[2].commands, 2) << "commands from 9 on stay with the centre";
	ASSERT_EQ(imgp_post_analysis_command_delay(2, 2, 30, 7, 8), 0);
	// Commands 4 and 1 made two, so the delayed command is the third to arrive.
	ASSERT_TRUE(eventually([] { return g_an[2].commands == 3; }));
	EXPECT_EQ(g_an[2].p1, 7);
	ASSERT_EQ(imgp_enable_analysis(2, 0), 0);
	EXPECT_EQ(imgp_is_analysis_running(2), 0);
}

} // namespace
