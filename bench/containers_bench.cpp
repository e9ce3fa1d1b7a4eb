// Costs the frame path relies on: fanning one frame out to many reader
// queues by reference (one small allocation per queue, no copy) against
// copying it into each, the reader's peek-and-pop cycle, and a job queue's
// round trip for a poster that waits for the result.
#include "common_functions/job_queue.h"
#include "common_functions/queue.h"
#include "common_functions/spin_rwlock.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int READERS = 18;

std::vector<queue *> make_queues()
{
	std::vector<queue *> qs;
	for (int i = 0; i < READERS; i++)
		qs.push_back(queue_create(8));
	return qs;
}

void BM_FanOutByReference(benchmark::State &state)
{
	auto qs = make_queues();
	const int32_t size = int32_t(state.range(0));
	for (auto _ : state) {
		queue_element *e = queue_element_new(size);
		for (queue *q : qs)
			queue_push_element_ref(q, e, 1);
		queue_close_element(e);
	}
	for (queue *q : qs)
		queue_destroy(q);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FanOutByReference)->Arg(4096)->Arg(262144);

void BM_FanOutByCopy(benchmark::State &state)
{
	auto qs = make_queues();
	std::vector<char> frame(state.range(0), 'f');
	for (auto _ : state)
		for (queue *q : qs)
			queue_push_data(q, frame.data(), int32_t(frame.size()), 0, 0, 0, 1);
	for (queue *q : qs)
		queue_destroy(q);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FanOutByCopy)->Arg(4096)->Arg(262144);

void BM_PeekAndPop(benchmark::State &state)
{
	queue *q = queue_create(8);
	queue_element *e = queue_element_new(4096);
	for (auto _ : state) {
		queue_push_element_ref(q, e, 1);
		void *data = nullptr;
		queue_peeking_element(q, &data, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
		benchmark::DoNotOptimize(data);
		queue_pop(q, nullptr, 0, nullptr, nullptr, nullptr, 0);
	}
	queue_close_element(e);
	queue_destroy(q);
}
BENCHMARK(BM_PeekAndPop);

int32_t echo(int32_t, int64_t p1, int64_t, void *)
{
	return int32_t(p1);
}

void BM_JobQueueWaitingPost(benchmark::State &state)
{
	job_queue *jq = jobq_create(5, echo, nullptr);
	for (auto _ : state)
		benchmark::DoNotOptimize(jobq_add_job(jq, 0, 1, 7, 0, 1, 0));
	jobq_destroy(jq);
}
BENCHMARK(BM_JobQueueWaitingPost)->UseRealTime();

void BM_SpinReadLock(benchmark::State &state)
{
	static spin_rwlock lock;
	for (auto _ : state) {
		spin_rwlock_read_lock(&lock);
		spin_rwlock_read_unlock(&lock);
	}
}
BENCHMARK(BM_SpinReadLock)->Threads(1)->Threads(4);

} // namespace

BENCHMARK_MAIN();
