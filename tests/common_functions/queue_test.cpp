// Bounded queue: append and overwrite rules, peeks, pops, time-outs and
// records shared between queues.
#include "common_functions/queue.h"

#include "containers_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Lets queue_ptr free its queue through queue_destroy, so a test that leaves early at a failed
// ASSERT still releases it.
struct queue_deleter {
	void operator()(queue *q) const { queue_destroy(q); }
};
using queue_ptr = std::unique_ptr<queue, queue_deleter>;

queue_ptr make_queue(int32_t capacity)
{
	return queue_ptr(queue_create(capacity));
}

// Stores the text without a terminator and always sends 1 and 2 as the two small values; the pop
// test reads those back.
int32_t push_text(queue *q, const std::string &text, int32_t overwrite = 0, int64_t value = 0)
{
	return queue_push_data(q, text.data(), int32_t(text.size()), value, 1, 2, overwrite);
}

/* Pops the head into a string; "<empty>" when the queue stays empty. */
std::string pop_text(queue *q, uint32_t timeout = 0)
{
	char buf[256];
	// On success the result is the byte count, which sets the string's length, as no terminator is
	// stored. A text longer than 256 bytes would come back as an empty string, because queue_pop
	// then copies nothing, returns 0 and still removes the element.
	int32_t n = queue_pop(q, buf, sizeof buf, nullptr, nullptr, nullptr, timeout);
	return n < 0 ? "<empty>" : std::string(buf, n);
}

std::string drain(queue *q)
{
	std::string all;
	// Ends only because each pop brings the queue closer to empty. A head with two peeks survives
	// its first pop, so its text would be listed twice.
	while (!queue_is_empty(q))
		all += pop_text(q) + ",";
	return all;
}

TEST(QueueTest, CreateRefusesCapacityBelowOne)
{
	for (int32_t capacity : {0, -3}) {
		// The refusal is reported on standard output, so the capture has to start before the call.
		CaptureStdout();
		EXPECT_EQ(queue_create(capacity), nullptr);
		std::string out = GetCapturedStdout();
		EXPECT_THAT(out, HasSubstr("../common_functions/queue-queue_create["));
		EXPECT_THAT(out, HasSubstr("], Queue: queue capacity should be larget 0, capacity:" +
					   std::to_string(capacity) + "\n"));
	}
}

TEST(QueueTest, FullQueueRefusesWithoutOverwriteAndDropsOldestWithIt)
{
	auto q = make_queue(2);
	ASSERT_EQ(push_text(q.get(), "a"), 0);
	ASSERT_EQ(push_text(q.get(), "b"), 0);
	EXPECT_EQ(queue_is_full(q.get()), 1);
	// A refused push leaves both elements in place; the count below would show a lost or an added
	// one.
	EXPECT_EQ(push_text(q.get(), "c"), -1);
	EXPECT_EQ(queue_get_count(q.get()), 2);

	// From a,b the push of c drops a, leaving b,c; the push of d drops b, leaving c,d. The count
	// stays at 2 throughout.
	EXPECT_EQ(push_text(q.get(), "c", 1), 0);
	EXPECT_EQ(push_text(q.get(), "d", 1), 0);
	EXPECT_EQ(queue_get_count(q.get()), 2);
	EXPECT_EQ(drain(q.get()), "c,d,");
}

TEST(QueueTest, OverwriteKeepsAPeekedHeadAndGrowsPastCapacity)
{
	auto q = make_queue(2);
	push_text(q.get(), "a");
	push_text(q.get(), "b");
	void *data = nullptr;
	// This peek stays open until the pop near the end, and data points at the queue's own bytes
	// rather than at a copy.
	ASSERT_EQ(queue_peeking_element(q.get(), &data, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);

	CaptureStdout();
	// The head cannot be dropped, yet the push still succeeds. The message gives a total of 2
	// because it is printed before c is counted; afterwards the queue holds 3 with a capacity of
	// 2.
	EXPECT_EQ(push_text(q.get(), "c", 1), 0);
	EXPECT_THAT(GetCapturedStdout(),
		    HasSubstr("Queue: Data in peeking, peek count:1, capacity:2, tol size:2\n"));
	EXPECT_EQ(queue_get_count(q.get()), 3);
	EXPECT_EQ(std::memcmp(data, "a", 1), 0); // still valid under the peek

	// The next overwrite still cannot pass the peeked head.
	CaptureStdout();
	// Although b and c are not peeked, neither is dropped: room is made from the head only, so one
	// peeked head protects everything behind it.
	EXPECT_EQ(push_text(q.get(), "d", 1), 0);
	GetCapturedStdout();
	EXPECT_EQ(queue_get_count(q.get()), 4);

	EXPECT_EQ(pop_text(q.get()), "a"); // the pop ends the peek and removes it
	// Elements beyond the capacity are not trimmed by the pop; they come out in the order they
	// were pushed.
	EXPECT_EQ(drain(q.get()), "b,c,d,");
}

TEST(QueueTest, PopCopiesOnlyIntoABufferThatHoldsTheDataButAlwaysRemoves)
{
	auto q = make_queue(4);
	for (const char *t : {"hello", "world", "xyz"})
		push_text(q.get(), t, 0, 42);

	char small[3];
	// Five bytes do not fit in three: nothing is copied, the result is 0 and "hello" is gone. A
	// null buffer has the same effect on "world", whatever size is claimed for it, so one of three
	// elements remains.
	EXPECT_EQ(queue_pop(q.get(), small, sizeof small, nullptr, nullptr, nullptr, 0), 0);
	EXPECT_EQ(queue_pop(q.get(), nullptr, 100, nullptr, nullptr, nullptr, 0), 0);
	EXPECT_EQ(queue_get_count(q.get()), 1);

	char exact[3];
	int64_t v = 0;
	int32_t v1 = 0, v2 = 0;
	// A buffer of exactly the data's size is enough, as no terminator is added.
	EXPECT_EQ(queue_pop(q.get(), exact, sizeof exact, &v, &v1, &v2, 0), 3);
	EXPECT_EQ(std::string(exact, 3), "xyz");
	EXPECT_EQ(v, 42);
	EXPECT_EQ(v1, 1);
	EXPECT_EQ(v2, 2);
	EXPECT_EQ(queue_is_empty(q.get()), 1);
}

TEST(QueueTest, PeekTwiceThenPopLeavesTheElementForTheSecondPop)
{
	auto q = make_queue(2);
	push_text(q.get(), "a");
	queue_element *e1 = nullptr, *e2 = nullptr;
	// Both peeks return the same head: a second peek does not move on to the next element, it only
	// raises the peek count to 2.
	queue_peeking_element(q.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &e1, 0);
	queue_peeking_element(q.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &e2, 0);
	EXPECT_EQ(e1, e2);

	CaptureStdout();
	// This pop ends one of the two peeks and leaves the element, since one is still open. It
	// reports success even so, so a result of 0 or more does not prove that the element has left
	// the queue.
	EXPECT_EQ(queue_pop(q.get(), nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
	EXPECT_THAT(GetCapturedStdout(), HasSubstr("Queue: Data in peeking, peek count:1"));
	EXPECT_EQ(queue_get_count(q.get()), 1);
	EXPECT_EQ(pop_text(q.get()), "a");
	EXPECT_EQ(queue_get_count(q.get()), 0);
}

TEST(QueueTest, ReleasePeekLeavesTheHeadForLater)
{
	auto q = make_queue(2);
	push_text(q.get(), "a");
	push_text(q.get(), "b");
	queue_peeking_element(q.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
	// One peek is followed by two releases. The count has to stop at 0, so that the overwrite
	// below sees an unpeeked head and drops a.
	queue_release_peek(q.get());
	queue_release_peek(q.get()); // not below 0
	// No peek left: an overwrite may drop the head again.
	push_text(q.get(), "c", 1);
	EXPECT_EQ(drain(q.get()), "b,c,");
	queue_release_peek(q.get()); // empty queue: nothing
}

TEST(QueueTest, EmptyQueueReadsWaitUpToTheirTimeOut)
{
	auto q = make_queue(2);
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(queue_pop(q.get(), nullptr, 0, nullptr, nullptr, nullptr, 0), -1);
	// The outputs start with values that are not zero or null, so the checks below can tell that a
	// failed peek clears them. The pointer in e is only compared, not followed.
	void *data = &data;
	int32_t size = 7;
	int64_t v = 7;
	int32_t v1 = 7, v2 = 7;
	queue_element *e = reinterpret_cast<queue_element *>(&data);
	EXPECT_EQ(queue_peeking_element(q.get(), &data, &size, &v, &v1, &v2, &e, 0), -1);
	// Two reads with a time-out of 0 together take less than a second, so neither waits for even
	// one unit of the time-out.
	EXPECT_LT(seconds_since(start), 0.9);
	EXPECT_EQ(data, nullptr);
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(size + v + v1 + v2, 0);

	start = std::chrono::steady_clock::now();
	EXPECT_EQ(queue_peeking_element(q.get(), &data, &size, nullptr, nullptr, nullptr, nullptr, 2), -1);
	double waited = seconds_since(start);
	// The time-out counts in seconds: 2 means about two seconds. The upper bound is wide so that a
	// busy machine does not fail the test.
	EXPECT_GE(waited, 1.99);
	EXPECT_LT(waited, 15.0);
}

TEST(QueueTest, WaitingReaderGetsAnElementPushedByAnotherThread)
{
	auto q = make_queue(2);
	// The delay normally lets the reader start waiting before the push. If the reader is late, it
	// finds the element at once and the test still holds.
	std::thread writer([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		push_text(q.get(), "late");
	});
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(pop_text(q.get(), 30), "late");
	// The limit is below the 30-second time-out, so a reader that slept through the push and found
	// the element only at the end would fail here.
	EXPECT_LT(seconds_since(start), 20.0);
	// The thread uses q, so it has to finish before q is destroyed; destroying a std::thread that
	// was not joined would also end the program.
	writer.join();
}

TEST(QueueTest, SetCapacityKeepsOneElementFewerThanTheNewCapacity)
{
	struct tcase {
		int held;
		int32_t capacity;
		int expected_count;
		int32_t expected_capacity;
	} cases[] = {
		{3, 3, 2, 3}, // holds the new capacity: cut to one below it
		{2, 3, 2, 3}, // below it: unchanged
		{5, 2, 1, 2},
		{4, 0, 4, 8},  // ignored
		{4, -1, 4, 8}, // ignored
	};
	for (const auto &c : cases) {
		auto q = make_queue(8);
		for (int i = 0; i < c.held; i++)
			push_text(q.get(), std::to_string(i));
		// The result is 0 even for a capacity that is ignored, so only queue_get_capacity shows
		// whether it was applied.
		EXPECT_EQ(queue_set_capacity(q.get(), c.capacity), 0);
		EXPECT_EQ(queue_get_count(q.get()), c.expected_count) << c.held << " " << c.capacity;
		EXPECT_EQ(queue_get_capacity(q.get()), c.expected_capacity);
		// the newest elements stay
		if (c.expected_count < c.held) {
			// The texts are numbered from the oldest, so the head's number equals the number
			// dropped: with 5 held and 1 kept, the head is "4".
			EXPECT_EQ(pop_text(q.get()), std::to_string(c.held - c.expected_count));
		}
	}
}

TEST(QueueTest, HousekeepingStopsAtAPeekedHead)
{
	auto q = make_queue(4);
	for (const char *t : {"a", "b", "c"})
		push_text(q.get(), t);
	queue_element *head = nullptr;
	queue_peeking_element(q.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &head, 0);

	CaptureStdout();
	// Cleaning is all or nothing here: with the head peeked it returns -1, and b and c stay as
	// well.
	EXPECT_EQ(queue_clean_all_element(q.get()), -1);
	// The new capacity is applied although nothing can be trimmed, which leaves 3 elements in a
	// queue of capacity 2.
	EXPECT_EQ(queue_set_capacity(q.get(), 2), 0);
	EXPECT_EQ(queue_close_element(head), -1);
	std::string out = GetCapturedStdout();
	EXPECT_THAT(out, HasSubstr("Queue: can't clean all element, there is element under peeking!!"));
	EXPECT_THAT(out, HasSubstr("Queue: Data in peeking, peek count:1, capacity:2, tol size:3"));
	EXPECT_THAT(out, HasSubstr("queue_close_element["));
	EXPECT_EQ(queue_get_count(q.get()), 3);
	EXPECT_EQ(queue_get_capacity(q.get()), 2);

	queue_release_peek(q.get());
	EXPECT_EQ(queue_clean_all_element(q.get()), 0);
	EXPECT_EQ(queue_is_empty(q.get()), 1);
}

TEST(QueueTest, ARecordPushedByReferenceLivesUntilTheLastQueueLetsItGo)
{
	auto q1 = make_queue(2), q2 = make_queue(2), q3 = make_queue(2);
	// A new record reports its full capacity of 64 as its size, so a producer has to set the real
	// length, or readers would get the unused bytes too.
	queue_element *e = queue_element_new(64);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(queue_element_get_size(e), 64);
	std::memcpy(queue_element_get_data(e), "frame", 5);
	queue_element_set_size(e, 5);
	queue_element_set_size(e, 65); // beyond the capacity: ignored
	EXPECT_EQ(queue_element_get_size(e), 5);

	// Each queue takes its own reference, and the producer keeps the one it got from
	// queue_element_new.
	EXPECT_EQ(queue_push_element_ref(q1.get(), e, 0), 0);
	EXPECT_EQ(queue_push_element_ref(q2.get(), e, 0), 0);
	// Writes the values into the shared record: q1 and q2 see them too.
	EXPECT_EQ(queue_push_element(q3.get(), e, 99, 3, 4, 0), 0);
	// Gives up the producer's reference; from here only the three queues keep the record alive.
	EXPECT_EQ(queue_close_element(e), 0);

	int64_t v = 0;
	int32_t v1 = 0;
	void *d1 = nullptr, *d3 = nullptr;
	queue_peeking_element(q1.get(), &d1, nullptr, &v, &v1, nullptr, nullptr, 0);
	queue_peeking_element(q3.get(), &d3, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
	EXPECT_EQ(d1, d3); // one record, no copy
	EXPECT_EQ(v, 99);
	EXPECT_EQ(v1, 3);
	// Only q3 needs this release, as the pop from q1 ends the peek taken there.
	queue_release_peek(q3.get());

	EXPECT_EQ(pop_text(q1.get()), "frame");
	EXPECT_EQ(pop_text(q2.get()), "frame");
	// Under AddressSanitizer a record freed too early fails right here.
	EXPECT_EQ(pop_text(q3.get()), "frame");
}

TEST(QueueTest, DestroyReleasesEveryElementWhateverItsPeeks)
{
	queue *q = queue_create(3);
	queue_element *e = queue_element_new(8);
	// The same record is queued twice and holds one reference for each place, so destroying the
	// queue has to drop both.
	queue_push_element_ref(q, e, 0);
	queue_push_element_ref(q, e, 0);
	push_text(q, "copy");
	queue_peeking_element(q, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
	queue_destroy(q);
	// The producer's reference is the last one; LeakSanitizer checks the rest.
	EXPECT_EQ(queue_close_element(e), 0);
}

TEST(QueueTest, NoneAndBadArguments)
{
	auto q = make_queue(2);
	queue_element *e = queue_element_new(4);
	EXPECT_EQ(queue_push_data(nullptr, "a", 1, 0, 0, 0, 0), -1);
	EXPECT_EQ(queue_push_data(q.get(), nullptr, 1, 0, 0, 0, 0), -1);
	// Empty data is refused like a null pointer.
	EXPECT_EQ(queue_push_data(q.get(), "a", 0, 0, 0, 0, 0), -1);
	EXPECT_EQ(queue_push_element(nullptr, e, 0, 0, 0, 0), -1);
	EXPECT_EQ(queue_push_element(q.get(), nullptr, 0, 0, 0, 0), -1);
	EXPECT_EQ(queue_push_element_ref(nullptr, e, 0), -1);
	EXPECT_EQ(queue_push_element_ref(q.get(), nullptr, 0), -1);
	EXPECT_EQ(queue_pop(nullptr, nullptr, 0, nullptr, nullptr, nullptr, 1), -1);
	EXPECT_EQ(queue_peeking_element(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1), -1);
	EXPECT_EQ(queue_clean_all_element(nullptr), 0);
	EXPECT_EQ(queue_is_full(nullptr), 0);
	// A null queue is neither full nor empty, so a loop such as the one in drain would never end
	// on it.
	EXPECT_EQ(queue_is_empty(nullptr), 0);
	EXPECT_EQ(queue_get_capacity(nullptr), 0);
	EXPECT_EQ(queue_get_count(nullptr), 0);
	EXPECT_EQ(queue_set_capacity(nullptr, 3), 0);
	EXPECT_EQ(queue_close_element(nullptr), -1);
	EXPECT_EQ(queue_element_get_data(nullptr), nullptr);
	// A missing element gives -1, while the counts of a missing queue give 0.
	EXPECT_EQ(queue_element_get_size(nullptr), -1);
	queue_element_set_size(nullptr, 1);
	queue_release_peek(nullptr);
	queue_destroy(nullptr);
	EXPECT_EQ(queue_get_count(q.get()), 0);
	queue_close_element(e);
}

TEST(QueueTest, AllocationsAreRetriedUntilMemoryIsThere)
{
	fault::scope guard;
	queue *q = nullptr;
	// The first argument is how many allocations to let through, the second how many to fail after
	// them. The failure count starts again with each call, hence 3, 2 and 2 below.
	fault::fail_allocations(0, 3);
	q = queue_create(2);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(fault::failures(), 3);

	fault::fail_allocations(0, 2); // the element, then the copied record
	EXPECT_EQ(push_text(q, "abc"), 0);
	EXPECT_EQ(fault::failures(), 2);

	// Lets the first allocation of queue_element_new pass and fails the next two, so the retry is
	// tested on a later allocation as well.
	fault::fail_allocations(1, 2);
	queue_element *e = queue_element_new(16);
	EXPECT_EQ(fault::failures(), 2);
	EXPECT_EQ(queue_element_get_size(e), 16);
	fault::reset();

	EXPECT_EQ(pop_text(q), "abc");
	queue_close_element(e);
	queue_destroy(q);
}

} // namespace
