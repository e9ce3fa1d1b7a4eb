// Thread pool: cells, blocking and non-blocking adds, shutdown that runs
// every queued task, thread names, and failures while building the pool.
#include "common_functions/thread_pool.h"

#include "containers_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

/* Tasks that wait until the test opens the gate. */
struct gate {
	std::mutex m;
	std::condition_variable cv;
	bool open = false;
	std::atomic<int> entered{0};
	std::atomic<int> done{0};

	void release()
	{
		std::lock_guard l(m);
		open = true;
		cv.notify_all();
	}
	static void task(void *arg)
	{
		auto *g = static_cast<gate *>(arg);
		g->entered++;
		{
			std::unique_lock l(g->m);
			g->cv.wait(l, [g] { return g->open; });
		}
		g->done++; // the task's last touch of the gate
	}
};

void count_task(void *arg)
{
	++*static_cast<std::atomic<int> *>(arg);
}

std::string current_thread_name()
{
	char name[16] = "";
	pthread_getname_np(pthread_self(), name, sizeof name);
	return name;
}

TEST(ThreadPoolTest, CellCountIsCutTo1000)
{
	struct {
		int32_t cells;
		bool message;
	} cases[] = {{999, false}, {1000, true}, {5000, true}};
	for (const auto &c : cases) {
		CaptureStderr();
		thread_pool *pool = tpool_create(1, c.cells, "cells");
		std::string err = GetCapturedStderr();
		ASSERT_NE(pool, nullptr);
		if (c.message)
			EXPECT_THAT(err, HasSubstr(" - l_max_of_cells error, the max value is 1000\n"));
		else
			EXPECT_EQ(err, "");

		gate g;
		int32_t accepted = 0;
		while (tpool_add_task(pool, gate::task, &g, 0) == 0)
			accepted++;
		EXPECT_EQ(accepted, std::min(c.cells, 1000));
		g.release();
		EXPECT_EQ(tpool_destroy(pool, 1), 0);
		EXPECT_EQ(g.done.load(), accepted);
	}
}

TEST(ThreadPoolTest, FullPoolRefusesOrMakesTheWriterWait)
{
	thread_pool *pool = tpool_create(2, 2, "full");
	gate g;
	ASSERT_EQ(tpool_add_task(pool, gate::task, &g, 0), 0);
	ASSERT_EQ(tpool_add_task(pool, gate::task, &g, 1), 0);
	ASSERT_TRUE(eventually([&] { return g.entered == 2; }));
	std::atomic<int> counted{0};
	EXPECT_EQ(tpool_add_task(pool, count_task, &counted, 0), -2);

	std::atomic<int> result{99};
	std::thread writer([&] { result = tpool_add_task(pool, count_task, &counted, 1); });
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(result.load(), 99); // still waiting for a cell
	g.release();
	writer.join();
	EXPECT_EQ(result.load(), 0);
	EXPECT_EQ(tpool_destroy(pool, 1), 0);
	EXPECT_EQ(counted.load(), 1);
}

TEST(ThreadPoolTest, ZeroCellsRefuseEveryNonBlockingAdd)
{
	thread_pool *pool = tpool_create(1, 0, nullptr);
	ASSERT_NE(pool, nullptr);
	std::atomic<int> counted{0};
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(tpool_add_task(pool, count_task, &counted, 0), -2);
	EXPECT_EQ(tpool_destroy(pool, 1), 0);
}

TEST(ThreadPoolTest, BlockingDestroyRunsEveryQueuedTaskAndRenamesTheCaller)
{
	thread_pool *pool = tpool_create(1, 10, "drain");
	gate g;
	std::atomic<int> counted{0};
	tpool_add_task(pool, gate::task, &g, 0);
	for (int i = 0; i < 9; i++)
		ASSERT_EQ(tpool_add_task(pool, count_task, &counted, 0), 0);

	std::atomic<bool> returned{false};
	std::string stopper_name;
	std::thread stopper([&] {
		EXPECT_EQ(tpool_destroy(pool, 1), 0);
		returned = true;
		stopper_name = current_thread_name();
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_FALSE(returned.load()); // the blocked task holds it up
	g.release();
	stopper.join();
	EXPECT_EQ(counted.load(), 9);
	EXPECT_EQ(stopper_name, "tpool_sworker");
	EXPECT_EQ(count_threads_named("drain"), 0); // every worker joined
}

TEST(ThreadPoolTest, NonBlockingDestroyStopsOnAThreadOfItsOwn)
{
	baseline_threads();
	thread_pool *pool = tpool_create(2, 8, "bg_stop");
	gate g;
	std::atomic<int> counted{0};
	tpool_add_task(pool, gate::task, &g, 0);
	for (int i = 0; i < 5; i++)
		tpool_add_task(pool, count_task, &counted, 0);
	// A blocking destroy earlier on may have renamed this very thread (and
	// new threads start with their creator's name).
	ASSERT_TRUE(eventually([] { return count_threads_named("bg_stop") == 2; }));
	const int stoppers = count_threads_named("tpool_sworker");
	std::string before = current_thread_name();
	EXPECT_EQ(tpool_destroy(pool, 0), 0);
	EXPECT_EQ(current_thread_name(), before);
	EXPECT_TRUE(eventually([&] { return count_threads_named("tpool_sworker") == stoppers + 1; }));
	g.release();
	EXPECT_TRUE(eventually([&] { return g.done == 1 && only_baseline_threads_left(); }));
	EXPECT_EQ(counted.load(), 5);
}

TEST(ThreadPoolTest, WorkersTakeThePoolNameCutTo14Characters)
{
	thread_pool *named = tpool_create(3, 3, "abcdefghijklmnopqrst");
	thread_pool *plain = tpool_create(2);
	EXPECT_TRUE(eventually([] { return count_threads_named("abcdefghijklmn") == 3; }));
	EXPECT_TRUE(eventually([] { return count_threads_named("tpool_worker") == 2; }));
	tpool_destroy(named, 1);
	tpool_destroy(plain, 1);
	EXPECT_EQ(count_threads_named("abcdefghijklmn"), 0);
}

TEST(ThreadPoolTest, BadArguments)
{
	std::atomic<int> counted{0};
	CaptureStderr();
	EXPECT_EQ(tpool_add_task(nullptr, count_task, &counted, 0), -1);
	EXPECT_THAT(GetCapturedStderr(), HasSubstr(" - The threadpool received as argument is NULL.\n"));
	EXPECT_EQ(tpool_create(0, 4, "none"), nullptr);
	EXPECT_EQ(tpool_destroy(nullptr, 1), -1);
	thread_pool *pool = tpool_create(1);
	EXPECT_EQ(tpool_add_task(pool, nullptr, nullptr, 0), -1);
	tpool_destroy(pool, 1);
}

TEST(ThreadPoolTest, FailuresWhileBuildingGiveNone)
{
	baseline_threads();
	fault::scope guard;
	CaptureStderr();
	fault::fail_allocations(0, 1); // the pool
	EXPECT_EQ(tpool_create(2, 2, "nomem"), nullptr);
	fault::fail_allocations(1, 1); // the thread handles
	EXPECT_EQ(tpool_create(2, 2, "nomem"), nullptr);
	fault::reset();
	std::string err = GetCapturedStderr();
	EXPECT_THAT(err, HasSubstr("malloc: Cannot allocate memory\n"));

	// The second worker cannot start: the first is stopped and joined on a
	// thread of its own, and nothing is left behind.
	CaptureStderr();
	fault::fail_thread_starts(1, 1);
	EXPECT_EQ(tpool_create(2, 2, "halfbuilt"), nullptr);
	fault::reset();
	EXPECT_THAT(GetCapturedStderr(), HasSubstr("pthread_create: Resource temporarily unavailable\n"));
	EXPECT_TRUE(eventually(only_baseline_threads_left));

#if !defined(__SANITIZE_THREAD__) // its workers are never joined: a thread leak by design
	// Not even the stopping thread can start: the workers end by themselves
	// and the pool is lost, as the message says.
	CaptureStderr();
#if defined(__SANITIZE_ADDRESS__)
	__lsan_disable(); // the lost pool is this case's expected outcome
#endif
	fault::fail_thread_starts(1, 2);
	EXPECT_EQ(tpool_create(2, 2, "leaky"), nullptr);
	fault::reset();
#if defined(__SANITIZE_ADDRESS__)
	__lsan_enable();
#endif
	EXPECT_THAT(GetCapturedStderr(),
		    HasSubstr("Warning! will not be able to free memory allocation. This will cause a memory leak.\n"));
	EXPECT_TRUE(eventually(only_baseline_threads_left));
#endif
}

} // namespace
