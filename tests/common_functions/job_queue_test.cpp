// Job queue: priorities and the overdue rule, uniqueness, the job limit,
// waiting posts, delayed jobs, cancelling, thread names, and jobs that
// re-post themselves while the queue is full.
#include "common_functions/job_queue.h"

#include "containers_support.h"
#include "tests/lib/running_test_clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

/* A handler that records the jobs it runs. Type GATE blocks until opened;
 * type SLOW sleeps param1 ms; type ECHO returns param1. */
enum { GATE = 100, SLOW = 101, ECHO = 102, NESTED = 103, REPOST = 104, DESTROY_SELF = 105 };

struct recorder {
	std::mutex m;
	std::condition_variable cv;
	bool gate_open = false;
	int gates_entered = 0;
	std::vector<int32_t> types;
	std::vector<int64_t> params;
	int32_t nested_result = 0;
	job_queue *q = nullptr;
	pthread_t handler_thread{};
	std::atomic<int> reposts{0};

	void open_gate()
	{
		std::lock_guard l(m);
		gate_open = true;
		plat_notify_all(cv);
	}
	bool wait_gate_entered(int n)
	{
		return eventually([&] {
			std::lock_guard l(m);
			return gates_entered >= n;
		});
	}
	std::vector<int64_t> ran()
	{
		std::lock_guard l(m);
		return params;
	}
	size_t ran_count()
	{
		std::lock_guard l(m);
		return params.size();
	}
};

int32_t handler(int32_t type, int64_t p1, int64_t p2, void *user)
{
	auto *r = static_cast<recorder *>(user);
	/* Read before the run is recorded: once a test has seen the record
	 * it may let r go while a queue that destroys itself still ends. */
	job_queue *const q = r->q;
	{
		std::lock_guard l(r->m);
		r->types.push_back(type);
		r->params.push_back(p1);
		r->handler_thread = pthread_self();
	}
	switch (type) {
	case GATE: {
		std::unique_lock l(r->m);
		r->gates_entered++;
		/* On the platform clock: a gated handler is idle for a test clock. */
		plat_wait_until(r->cv, l, INT64_MAX, [r] { return r->gate_open; });
		return 0;
	}
	case SLOW:
		std::this_thread::sleep_for(std::chrono::milliseconds(p1));
		return 0;
	case ECHO:
		return int32_t(p1 + p2);
	case NESTED: {
		int32_t res = jobq_add_job(q, 0, ECHO, 40, 2, 1, 0);
		std::lock_guard l(r->m);
		r->nested_result = res;
		return res;
	}
	case REPOST:
		r->reposts++;
		jobq_add_delay_job(q, 30, 3, REPOST, -1, 0, 0);
		return 0;
	case DESTROY_SELF:
		jobq_destroy(q);
		return 0;
	}
	return -9999;
}

struct fixture_queue {
	recorder rec;
	job_queue *q;
	explicit fixture_queue(int32_t max_jobs, const char *name = nullptr)
	{
		q = name ? jobq_create_with_name(max_jobs, handler, &rec, name)
			 : jobq_create(max_jobs, handler, &rec);
		rec.q = q;
	}
	~fixture_queue()
	{
		rec.open_gate();
		jobq_destroy(q);
	}
	/* Blocks the handler thread on a gate job. */
	void block()
	{
		ASSERT_EQ(jobq_add_job(q, 0, GATE, -100, 0, 0, 0), 0);
		ASSERT_TRUE(rec.wait_gate_entered(1));
	}
};

TEST(JobQueueTest, PrioritiesAreClampedAndTheHighestRunsFirst)
{
	fixture_queue f(0);
	f.block();
	jobq_add_job(f.q, 9, ECHO, 4, 0, 0, 0);  // list 4
	jobq_add_job(f.q, 3, ECHO, 3, 0, 0, 0);  // list 3
	jobq_add_job(f.q, -2, ECHO, 0, 0, 0, 0); // list 0
	jobq_add_job(f.q, 0, ECHO, 1, 0, 0, 0);  // list 0, after the first
	f.rec.open_gate();
	ASSERT_TRUE(eventually([&] { return f.rec.ran_count() == 5; }));
	EXPECT_EQ(f.rec.ran(), (std::vector<int64_t>{-100, 0, 1, 3, 4}));
}

TEST(JobQueueTest, AJobThatWaitedASecondRunsBeforeFresherHigherPriorities)
{
	fixture_queue f(0);
	f.block();
	jobq_add_job(f.q, 4, ECHO, 4, 0, 0, 0);
	jobq_add_job(f.q, 1, ECHO, 1, 0, 0, 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	for (int i = 0; i < 3; i++)
		jobq_add_job(f.q, 0, ECHO, 10 + i, 0, 0, 0);
	f.rec.open_gate();
	ASSERT_TRUE(eventually([&] { return f.rec.ran_count() == 6; }));
	// Lists 1 and 4 are overdue: the lowest priority first, then list 1,
	// then the fresh list-0 jobs.
	EXPECT_EQ(f.rec.ran(), (std::vector<int64_t>{-100, 4, 1, 10, 11, 12}));
}

TEST(JobQueueTest, UniquePostsAreRefusedWhileTheTypeIsQueuedOrRunning)
{
	fixture_queue f(0);
	ASSERT_EQ(jobq_add_job(f.q, 0, GATE, -100, 0, 0, 1), 0);
	ASSERT_TRUE(f.rec.wait_gate_entered(1));
	EXPECT_EQ(jobq_add_job(f.q, 0, GATE, 5, 6, 0, 1), -1); // running; parameters do not matter
	EXPECT_EQ(jobq_add_job(f.q, 0, ECHO, 1, 0, 0, 1), 0);
	EXPECT_EQ(jobq_add_job(f.q, 2, ECHO, 2, 0, 0, 1), -1); // queued
	EXPECT_EQ(jobq_add_job(f.q, 2, ECHO, 3, 0, 0, 0), 0);  // not unique: taken
	f.rec.open_gate();
	ASSERT_TRUE(eventually([&] { return jobq_is_idle(f.q) && f.rec.ran_count() == 3; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(jobq_add_job(f.q, 0, GATE, 7, 0, 0, 1), 0);
}

TEST(JobQueueTest, FullQueueMakesThePosterWaitThenRefusesAfterFiveSeconds)
{
	running_test_clock clock(1); /* the handler thread */
	fixture_queue f(2);
	f.block();
	ASSERT_EQ(jobq_add_job(f.q, 0, ECHO, 1, 0, 0, 0), 0); // running + queued = 2

	const int64_t start = plat_mono_us();
	EXPECT_EQ(jobq_add_job(f.q, 0, ECHO, 2, 0, 0, 0), -1);
	double waited = static_cast<double>(plat_mono_us() - start) / 1e6;
	EXPECT_GE(waited, 4.9);
	EXPECT_LT(waited, 30.0);

	std::atomic<int> result{99};
	clock.set_engine_threads(2); /* and the poster */
	std::thread poster([&] { result = jobq_add_job(f.q, 0, ECHO, 3, 0, 1, 0); });
	plat_sleep_us(300000);
	EXPECT_EQ(result.load(), 99);
	f.rec.open_gate(); // a slot frees up: the poster gets in and its job runs
	poster.join();
	EXPECT_EQ(result.load(), 3);
	EXPECT_EQ(f.rec.ran(), (std::vector<int64_t>{-100, 1, 3}));
}

TEST(JobQueueTest, WaitingPostsReturnTheResultAndRunInlineFromTheHandler)
{
	fixture_queue f(1);
	EXPECT_EQ(jobq_add_job(f.q, 2, ECHO, 20, 22, 1, 0), 42);
	// The handler posts ECHO with wait to its own full queue: run at once.
	EXPECT_EQ(jobq_add_job(f.q, 0, NESTED, 0, 0, 1, 0), 42);
	EXPECT_EQ(f.rec.ran(), (std::vector<int64_t>{20, 0, 40}));
	EXPECT_EQ(jobq_get_thread_id(f.q), f.rec.handler_thread);
}

/* A queue destroyed with a waited job still queued behind a running one:
 * the poster gets a failure instead of waiting for good on a freed queue,
 * and nothing is posted once the stop has come. */
TEST(JobQueueTest, DestroyEndsTheWaitOfAJobItWillNotRun)
{
	recorder rec;
	job_queue *q = jobq_create(4, handler, &rec);
	rec.q = q;
	ASSERT_EQ(jobq_add_job(q, 0, GATE, -100, 0, 0, 0), 0);
	ASSERT_TRUE(rec.wait_gate_entered(1));
	std::atomic<int32_t> waited{1};
	std::atomic<bool> returned{false};
	std::thread poster([&] {
		waited = jobq_add_job(q, 0, ECHO, 1, 2, 1, 0);
		returned = true;
	});
	/* The poster's job is queued behind the gate. */
	ASSERT_TRUE(eventually([&] { return jobq_is_idle(q) == 0; }));
	std::thread destroyer([&] { jobq_destroy(q); });
	/* The stop is set before the gate opens: the queued job never runs. */
	ASSERT_TRUE(eventually([&] { return returned.load(); }));
	EXPECT_EQ(waited.load(), -1);
	rec.open_gate();
	destroyer.join();
	poster.join();
	EXPECT_EQ(rec.ran(), (std::vector<int64_t>{-100}));
}

TEST(JobQueueTest, DelayedJobsRunByDueTimeThenPostingOrder)
{
	fixture_queue f(0);
	ASSERT_EQ(jobq_add_delay_job(f.q, 300, 0, ECHO, 1, 0, 0), 0);
	ASSERT_EQ(jobq_add_delay_job(f.q, 100, 0, ECHO, 2, 0, 0), 0);
	ASSERT_EQ(jobq_add_delay_job(f.q, 100, 0, ECHO, 3, 0, 0), 0);
	EXPECT_EQ(jobq_is_idle(f.q), 1); // nothing due yet
	ASSERT_TRUE(eventually([&] { return f.rec.ran_count() == 3; }));
	EXPECT_EQ(f.rec.ran(), (std::vector<int64_t>{2, 3, 1}));

	// No delay: posted at once.
	f.block();
	EXPECT_EQ(jobq_add_delay_job(f.q, 0, 0, ECHO, 4, 0, 0), 0);
	EXPECT_EQ(jobq_is_idle(f.q), 0);
}

TEST(JobQueueTest, ADueUniqueJobIsDroppedWhenItsTypeIsQueued)
{
	fixture_queue f(0);
	f.block();
	jobq_add_job(f.q, 0, ECHO, 1, 0, 0, 0);
	jobq_add_delay_job(f.q, 20, 0, ECHO, 2, 0, 1);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	jobq_add_delay_job(f.q, 20, 0, ECHO, 3, 0, 1);
	f.rec.open_gate();
	ASSERT_TRUE(eventually([&] { return f.rec.ran_count() >= 3; }));
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(f.rec.ran(), (std::vector<int64_t>{-100, 1, 3}));
}

TEST(JobQueueTest, CancellingMatchesTypeAndParametersWithAWildcard)
{
	fixture_queue f(0);
	f.block();
	jobq_add_job(f.q, 0, ECHO, 1, 1, 0, 0);
	jobq_add_job(f.q, 1, ECHO, 1, 2, 0, 0);
	jobq_add_job(f.q, 2, ECHO, 2, 1, 0, 0);
	jobq_add_delay_job(f.q, 50, 0, ECHO, 1, 9, 0);
	EXPECT_EQ(jobq_remove_job(f.q, ECHO, 1, JOBQ_MATCH_ANY), 0);

	jobq_add_delay_job(f.q, 50, 0, ECHO, 7, 0, 0);
	std::atomic<int> waited_result{99};
	std::thread poster([&] { waited_result = jobq_add_job(f.q, 3, SLOW, 1, 0, 1, 0); });
	// Cancel everything until the waiting poster has been answered.
	EXPECT_TRUE(eventually([&] {
		EXPECT_EQ(jobq_remove_job(f.q, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY), 0);
		return waited_result != 99;
	}));
	poster.join();
	EXPECT_EQ(waited_result.load(), JOBQ_CANCELLED);

	f.rec.open_gate();
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	EXPECT_EQ(f.rec.ran(), (std::vector<int64_t>{-100})); // the running job was not touched
	EXPECT_EQ(jobq_is_idle(f.q), 1);
}

TEST(JobQueueTest, HandlerThreadTakesTheQueueName)
{
	{
		CaptureStdout();
		fixture_queue plain(5);
		fixture_queue named(5, "my_queue_name_long");
		EXPECT_TRUE(eventually([] { return count_threads_named("my_queue_name_") == 1; }));
		EXPECT_TRUE(eventually([] { return count_threads_named("jobq_job") >= 1; }));
		std::string out = GetCapturedStdout();
		EXPECT_THAT(out, HasSubstr("../common_functions/job_queue-jobq_thread["));
		EXPECT_THAT(out, HasSubstr("],INFO,Create thread, pid:"));
	}
	EXPECT_EQ(count_threads_named("my_queue_name_"), 0);
}

TEST(JobQueueTest, SelfRepostingJobSurvivesAFullQueue)
{
	// Limit 2; a job re-posts itself every 30 ms while other posters keep
	// the queue full of slow jobs. It must keep running, and the handler
	// must never stall waiting for room that only it can make.
	fixture_queue f(2);
	ASSERT_EQ(jobq_add_delay_job(f.q, 30, 3, REPOST, -1, 0, 0), 0);
	ASSERT_TRUE(eventually([&] { return f.rec.reposts >= 2; }));

	std::atomic<bool> flooding{true};
	std::atomic<int> refused{0};
	std::vector<std::thread> posters;
	for (int i = 0; i < 3; i++)
		posters.emplace_back([&] {
			while (flooding)
				if (jobq_add_job(f.q, 0, SLOW, 20, 0, 0, 0) != 0)
					refused++;
		});
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	flooding = false;
	for (auto &t : posters)
		t.join();
	EXPECT_EQ(refused.load(), 0); // the handler kept making room

	int before = f.rec.reposts;
	EXPECT_TRUE(eventually([&] { return f.rec.reposts >= before + 3; }));
}

TEST(JobQueueTest, DestroyDropsQueuedJobsAndWorksFromTheHandler)
{
	baseline_threads();
	{
		fixture_queue f(0);
		f.block();
		for (int i = 0; i < 5; i++)
			jobq_add_job(f.q, i % 5, ECHO, i, 0, 0, 0);
		jobq_add_delay_job(f.q, 10000, 0, ECHO, 9, 0, 0);
		std::thread opener([&] {
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			f.rec.open_gate();
		});
		jobq_destroy(f.q); // waits for the running job only
		opener.join();
		EXPECT_EQ(f.rec.ran(), (std::vector<int64_t>{-100}));
		f.q = nullptr; // already gone
	}
	recorder rec;
	rec.q = jobq_create_with_name(0, handler, &rec, "self_destroy");
	ASSERT_EQ(jobq_add_job(rec.q, 0, DESTROY_SELF, 0, 0, 0, 0), 0);
	// The job has run (through rec's mutex: the handler is done with rec),
	// then the thread, named by now, ends by itself.
	EXPECT_TRUE(eventually([&] { return rec.ran_count() == 1; }));
	EXPECT_TRUE(eventually(only_baseline_threads_left));
}

TEST(JobQueueTest, NoneIsRefused)
{
	EXPECT_EQ(jobq_create(5, nullptr, nullptr), nullptr);
	EXPECT_EQ(jobq_add_job(nullptr, 0, 1, 0, 0, 1, 0), -1);
	EXPECT_EQ(jobq_add_delay_job(nullptr, 10, 0, 1, 0, 0, 0), -1);
	EXPECT_EQ(jobq_remove_job(nullptr, 1, 0, 0), -1);
	EXPECT_EQ(jobq_get_thread_id(nullptr), static_cast<pthread_t>(-1));
	EXPECT_EQ(jobq_is_idle(nullptr), 1);
	jobq_destroy(nullptr);
}

} // namespace
