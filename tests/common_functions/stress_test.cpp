// Stress runs for the thread sanitizer and the leak checker: one producer
// fanning records out by reference to 18 overwriting reader queues, pools
// and job queues under concurrent posts, waits and cancels.
#include "common_functions/job_queue.h"
#include "common_functions/queue.h"
#include "common_functions/thread_pool.h"

#include "containers_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int SCALE = 1;
#else
constexpr int SCALE = 4;
#endif

/* Frame bytes are a function of the sequence number, so a reader can tell
 * a frame that was freed or overwritten under its peek. */
uint8_t frame_byte(int64_t seq, int32_t i)
{
	return uint8_t(seq * 31 + i);
}

TEST(StressTest, OneProducerEighteenOverwritingReaders)
{
	constexpr int READERS = 18;
	const int frames = 3000 * SCALE;
	std::vector<queue *> queues;
	for (int i = 0; i < READERS; i++)
		queues.push_back(queue_create(4 + i % 5));

	std::atomic<bool> producing{true};
	std::atomic<long> bad{0}, seen{0};
	std::vector<std::thread> readers;
	for (int r = 0; r < READERS; r++)
		readers.emplace_back([&, r] {
			queue *q = queues[r];
			std::mt19937 rng(r);
			int64_t last = -1;
			std::vector<uint8_t> copy(5000);
			for (;;) {
				void *data = nullptr;
				int32_t size = 0, v1 = 0;
				int64_t seq = 0;
				if (queue_peeking_element(q, &data, &size, &seq, &v1, nullptr, nullptr, 1) != 0) {
					if (!producing && queue_is_empty(q))
						break;
					continue;
				}
				// Work on the data in place; nobody may remove it meanwhile.
				auto *bytes = static_cast<const uint8_t *>(data);
				if (seq <= last || v1 != size)
					bad++;
				for (int32_t i = 0; i < size; i += 7)
					if (bytes[i] != frame_byte(seq, i))
						bad++;
				last = seq;
				seen++;
				if (rng() % 4 == 0) {
					// Leave it at the head for a moment, then pop a copy (an
					// overwrite may have dropped it meanwhile: then a newer one).
					queue_release_peek(q);
					int64_t popped = 0;
					int32_t n = queue_pop(q, copy.data(), int32_t(copy.size()), &popped, nullptr,
							      nullptr, 0);
					if (n > 0 && (popped < seq || copy[n - 1] != frame_byte(popped, n - 1)))
						bad++;
				} else {
					queue_pop(q, nullptr, 0, nullptr, nullptr, nullptr, 0);
				}
			}
		});

	// Another thread trims and cleans queues now and then: peeked heads stay.
	std::thread janitor([&] {
		std::mt19937 rng(99);
		while (producing) {
			queue *q = queues[rng() % READERS];
			if (rng() % 2)
				queue_set_capacity(q, 3 + int32_t(rng() % 6));
			else
				queue_clean_all_element(q);
			std::this_thread::sleep_for(std::chrono::microseconds(200));
		}
	});

	std::mt19937 rng(1);
	for (int64_t seq = 0; seq < frames; seq++) {
		int32_t size = 16 + int32_t(rng() % 4000);
		queue_element *e = queue_element_new(size + 64);
		auto *bytes = static_cast<uint8_t *>(queue_element_get_data(e));
		for (int32_t i = 0; i < size; i++)
			bytes[i] = frame_byte(seq, i);
		queue_element_set_size(e, size);
		queue_push_element(queues[0], e, seq, size, 0, 1);
		for (int r = 1; r < READERS; r++)
			queue_push_element_ref(queues[r], e, 1);
		ASSERT_EQ(queue_close_element(e), 0);
		if (seq % 64 == 0)
			std::this_thread::yield();
	}
	producing = false;
	janitor.join();
	for (auto &t : readers)
		t.join();
	EXPECT_EQ(bad.load(), 0);
	EXPECT_GT(seen.load(), frames / 10);
	for (queue *q : queues)
		queue_destroy(q);
}

void count_task(void *arg)
{
	++*static_cast<std::atomic<long> *>(arg);
}

TEST(StressTest, PoolsUnderConcurrentPostsAndStops)
{
	baseline_threads();
	std::atomic<long> ran{0}, accepted{0};
	thread_pool *pool = tpool_create(4, 8, "stress_pool");
	std::vector<std::thread> writers;
	for (int w = 0; w < 6; w++)
		writers.emplace_back([&, w] {
			for (int i = 0; i < 1000 * SCALE; i++) {
				int32_t rc = tpool_add_task(pool, count_task, &ran, (i + w) % 2);
				if (rc == 0)
					accepted++;
				else
					ASSERT_EQ(rc, -2);
			}
		});
	for (auto &t : writers)
		t.join();
	EXPECT_EQ(tpool_destroy(pool, 1), 0);
	EXPECT_EQ(ran.load(), accepted.load());

	// Pools made and stopped in a loop, half of them on their own threads.
	for (int round = 0; round < 20; round++) {
		thread_pool *p = tpool_create(3, 5, "stress_loop");
		for (int i = 0; i < 5; i++)
			tpool_add_task(p, count_task, &ran, 1);
		ASSERT_EQ(tpool_destroy(p, round % 2), 0);
	}
	EXPECT_TRUE(eventually(only_baseline_threads_left));
	EXPECT_EQ(ran.load(), accepted.load() + 100);
}

struct job_log {
	std::mutex m;
	std::set<int64_t> handled;
	long twice = 0;
	std::atomic<long> periodic{0};
	job_queue *q = nullptr;
};

enum { WORK = 1, PERIODIC = 2 };

int32_t stress_handler(int32_t type, int64_t p1, int64_t, void *user)
{
	auto *log = static_cast<job_log *>(user);
	if (type == PERIODIC) {
		log->periodic++;
		jobq_add_delay_job(log->q, 5, 3, PERIODIC, 0, 0, 1);
		return 0;
	}
	std::lock_guard l(log->m);
	if (!log->handled.insert(p1).second)
		log->twice++;
	return int32_t(p1 % 1000);
}

TEST(StressTest, JobQueueUnderConcurrentPostsWaitsAndCancels)
{
	job_log log;
	log.q = jobq_create_with_name(8, stress_handler, &log, "stress_jobq");
	jobq_add_delay_job(log.q, 5, 3, PERIODIC, 0, 0, 1);

	std::atomic<int64_t> next_id{0};
	std::mutex results_m;
	std::set<int64_t> answered, cancelled;
	std::atomic<bool> running{true};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++) // posters that wait for the result
		threads.emplace_back([&, t] {
			std::mt19937 rng(t);
			for (int i = 0; i < 150 * SCALE; i++) {
				int64_t id = next_id++;
				int32_t rc = jobq_add_job(log.q, int32_t(rng() % 7) - 1, WORK, id, t, 1, 0);
				std::lock_guard l(results_m);
				if (rc == JOBQ_CANCELLED) {
					cancelled.insert(id);
				} else if (rc >= 0) {
					answered.insert(id);
					EXPECT_EQ(rc, id % 1000);
				}
			}
		});
	for (int t = 0; t < 2; t++) // posters that do not wait, now or later
		threads.emplace_back([&, t] {
			std::mt19937 rng(10 + t);
			for (int i = 0; i < 300 * SCALE; i++) {
				int64_t id = next_id++;
				if (rng() % 2)
					jobq_add_job(log.q, int32_t(rng() % 5), WORK, id, 100, 0, 0);
				else
					jobq_add_delay_job(log.q, rng() % 20, int32_t(rng() % 5), WORK, id, 100, 0);
			}
		});
	std::thread canceller([&] {
		std::mt19937 rng(77);
		while (running) {
			int64_t p2 = rng() % 3 == 0 ? JOBQ_MATCH_ANY : int64_t(rng() % 4);
			jobq_remove_job(log.q, WORK, JOBQ_MATCH_ANY, p2);
			jobq_is_idle(log.q);
			std::this_thread::sleep_for(std::chrono::milliseconds(1 + rng() % 3));
		}
	});
	for (auto &t : threads)
		t.join();
	running = false;
	canceller.join();

	long periodic = log.periodic;
	EXPECT_TRUE(eventually([&] { return log.periodic > periodic + 2; })); // still alive

	jobq_destroy(log.q); // with delayed jobs still pending: freed, not run
	EXPECT_EQ(log.twice, 0);
	for (int64_t id : answered)
		EXPECT_EQ(log.handled.count(id), 1u) << id;
	for (int64_t id : cancelled)
		EXPECT_EQ(log.handled.count(id), 0u) << id;
	EXPECT_GT(answered.size(), 0u);
}

} // namespace
