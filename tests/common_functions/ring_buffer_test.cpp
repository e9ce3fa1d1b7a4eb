// Ring buffer: wrap-around, all-or-nothing writes, exact and partial reads,
// and a random run against a plain model.
#include "common_functions/ring_buffer.h"

#include "containers_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <numeric>
#include <random>
#include <vector>

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Consecutive values make a lost, repeated or misplaced byte visible: bytes_from(101, 7) gives 101
// to 107.
std::vector<uint8_t> bytes_from(uint8_t first, int n)
{
	std::vector<uint8_t> v(n);
	std::iota(v.begin(), v.end(), first);
	return v;
}

TEST(RingBufferTest, WrapsAroundTheEndOfTheStorage)
{
	ring_buffer *ring = ringbuf_init(10);
	ASSERT_NE(ring, nullptr);
	auto old_bytes = bytes_from(1, 8);
	auto new_bytes = bytes_from(101, 7);
	uint8_t out[16];

	EXPECT_EQ(ringbuf_write(ring, old_bytes.data(), 8), 8);
	// Leaves 7 and 8 at offsets 6 and 7 with the next write at 8, so the following seven bytes
	// must split: two at the end and five at the start.
	EXPECT_EQ(ringbuf_read(ring, out, 6, 0), 6);
	EXPECT_EQ(ringbuf_write(ring, new_bytes.data(), 7), 7);
	// the new bytes sit at offsets 8, 9 and 0..4
	EXPECT_EQ(ring->buffer[8], 101);
	EXPECT_EQ(ring->buffer[9], 102);
	EXPECT_EQ(ring->buffer[0], 103);
	EXPECT_EQ(ring->buffer[4], 107);
	EXPECT_EQ(ringbuf_get_used(ring), 9);

	EXPECT_EQ(ringbuf_read(ring, out, 9, 0), 9);
	std::vector<uint8_t> got(out, out + 9);
	EXPECT_EQ(got, (std::vector<uint8_t>{7, 8, 101, 102, 103, 104, 105, 106, 107}));
	// Reading began at offset 6 and took 9 bytes: 15 wraps to 5 in a ring of 10. Emptying the ring
	// does not move the position back to 0.
	EXPECT_EQ(ring->read_pos, 5);
	EXPECT_EQ(ringbuf_is_empty(ring), 1);
	ringbuf_free(ring);
}

TEST(RingBufferTest, WritesAreAllOrNothing)
{
	ring_buffer *ring = ringbuf_init(10);
	auto b = bytes_from(0, 10);
	ringbuf_write(ring, b.data(), 7);
	// Three bytes are free, so four are refused with -1 and none of them is stored.
	EXPECT_EQ(ringbuf_write(ring, b.data(), 4), -1);
	EXPECT_EQ(ringbuf_get_used(ring), 7);
	EXPECT_EQ(ringbuf_write(ring, b.data(), 0), 0);
	EXPECT_EQ(ringbuf_write(ring, b.data(), -2), 0);
	EXPECT_EQ(ringbuf_write(ring, b.data(), 3), 3);
	EXPECT_EQ(ringbuf_is_full(ring), 1);
	// A full ring answers 0, not -1; -1 means there was some room but too little.
	EXPECT_EQ(ringbuf_write(ring, b.data(), 1), 0);
	EXPECT_EQ(ringbuf_get_used(ring), 10);
	ringbuf_free(ring);
}

TEST(RingBufferTest, ExactReadsTakeAllOrNothing)
{
	ring_buffer *ring = ringbuf_init(10);
	uint8_t out[8];
	EXPECT_EQ(ringbuf_read(ring, out, 5, 1), 0);
	EXPECT_EQ(ringbuf_read(ring, out, 5, 0), 0);
	auto b = bytes_from(1, 3);
	ringbuf_write(ring, b.data(), 3);
	// Three bytes cannot satisfy an exact read of five, so they stay; the same request without the
	// exact flag takes all three.
	EXPECT_EQ(ringbuf_read(ring, out, 5, 1), 0);
	EXPECT_EQ(ringbuf_get_used(ring), 3);
	EXPECT_EQ(ringbuf_read(ring, out, 5, 0), 3);
	EXPECT_EQ(out[2], 3);

	ringbuf_write(ring, b.data(), 3);
	ringbuf_reset(ring);
	EXPECT_EQ(ringbuf_is_empty(ring), 1);
	// The earlier read had moved the position to 3, so this shows that a reset rewinds the ring as
	// well as emptying it.
	EXPECT_EQ(ring->read_pos, 0);
	ringbuf_free(ring);
}

TEST(RingBufferTest, NoneIsHandled)
{
	uint8_t b[1] = {0};
	// Transfers on a null ring return -1, while the state queries return 0, so it is neither full
	// nor empty.
	EXPECT_EQ(ringbuf_write(nullptr, b, 1), -1);
	EXPECT_EQ(ringbuf_read(nullptr, b, 1, 0), -1);
	EXPECT_EQ(ringbuf_is_full(nullptr), 0);
	EXPECT_EQ(ringbuf_is_empty(nullptr), 0);
	EXPECT_EQ(ringbuf_get_used(nullptr), 0);
	ringbuf_reset(nullptr);
	ringbuf_free(nullptr);
}

TEST(RingBufferTest, ShortMemoryIsReported)
{
	fault::scope guard;
	// Skipping none fails the ring itself; skipping one fails its storage, which has a message of
	// its own.
	struct {
		int skip;
		const char *message;
	} cases[] = {
		{0, "], Can't allocate memory for ring buffer\n"},
		{1, "], Can't allocate ring buffer, size:10\n"},
	};
	for (const auto &c : cases) {
		CaptureStdout();
		// Armed after the capture starts and lifted before its text is fetched, so the fault is
		// aimed at ringbuf_init alone.
		fault::fail_allocations(c.skip, 1);
		EXPECT_EQ(ringbuf_init(10), nullptr);
		fault::reset();
		std::string out = GetCapturedStdout();
		EXPECT_THAT(out, HasSubstr("../common_functions/ring_buffer-ringbuf_init["));
		EXPECT_THAT(out, HasSubstr(c.message));
	}
}

TEST(RingBufferTest, RandomRunMatchesAPlainQueueOfBytes)
{
	std::mt19937 rng(7);
	for (int32_t size : {1, 7, 64}) {
		ring_buffer *ring = ringbuf_init(size);
		std::deque<uint8_t> model;
		uint8_t next = 0;
		for (int step = 0; step < 5000; step++) {
			// Ranges from 0 to size + 1, so empty requests and ones larger than the whole ring
			// both occur.
			int32_t n = int32_t(rng() % (size + 2));
			if (rng() % 2) {
				std::vector<uint8_t> in(n);
				for (auto &x : in)
					x = next++;
				// The full ring is checked first, as it gives 0 for any n. With size 7 and 5 held,
				// n = 3 gives -1 and n = 2 gives 2.
				int32_t expect = int32_t(model.size()) == size || n <= 0 ? 0
						 : size - int32_t(model.size()) < n ? -1
										     : n;
				ASSERT_EQ(ringbuf_write(ring, in.data(), n), expect);
				// When nothing was stored, the values used up are taken back, so the accepted
				// bytes keep counting up without a gap.
				if (expect > 0)
					model.insert(model.end(), in.begin(), in.end());
				else
					next -= uint8_t(n);
			} else {
				int32_t exact = int32_t(rng() % 2);
				// The extra byte keeps the vector from being empty when n is 0.
				std::vector<uint8_t> out(n + 1);
				int32_t held = int32_t(model.size());
				// With 3 held and 5 wanted, an exact read gives 0 and any other gives 3.
				int32_t expect = held == 0 || n <= 0 || (exact && held < n) ? 0 : std::min(n, held);
				ASSERT_EQ(ringbuf_read(ring, out.data(), n, exact), expect);
				for (int32_t i = 0; i < expect; i++) {
					ASSERT_EQ(out[i], model.front());
					model.pop_front();
				}
			}
			ASSERT_EQ(ringbuf_get_used(ring), int32_t(model.size()));
		}
		ringbuf_free(ring);
	}
}

} // namespace
