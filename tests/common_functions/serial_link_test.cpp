/*
 * serial_link_test.cpp - the frame gatherer against a table of byte streams,
 * the receive thread on a scripted line, the request slots' deadline,
 * resend and acknowledgement policy, and a port opened on a pseudo-terminal
 * whose every device call is made to fail once.
 */
#include "common_functions/serial_link.h"
#include "common_functions/common_function.h"
#include "platform/platform.h"
#include "tests/lib/running_test_clock.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

/* ---- frames ---- */

constexpr uint8_t k_counted_starts[] = {0xF2};
/* F2, n, n bytes, a checksum; n below 3 starts nothing. */
constexpr serial_frame_rule k_counted = {
	.starts = k_counted_starts,
	.max_length = 12,
	.header = 2,
	.frame_length = [](std::span<const uint8_t> h) -> size_t { return h[1] < 3 ? 0 : h[1] + 2u; },
	.end_byte = -1,
	.gap_us = 50000,
};
constexpr uint8_t k_ended_starts[] = {0x90, 0x88};
constexpr serial_frame_rule k_ended = {
	.starts = k_ended_starts, .max_length = 6, .header = 0, .frame_length = nullptr, .end_byte = 0xFF, .gap_us = 0};
/* As k_ended, but a frame that fills the longest length ends there. */
constexpr serial_frame_rule k_full = {.starts = k_ended_starts, .max_length = 6, .header = 0, .frame_length = nullptr,
				  .end_byte = 0xFF, .gap_us = 0, .ends_when_full = true};

struct timed_byte {
	uint8_t byte;
	int64_t at_us;
};

/* The frames `rule` gathers from the stream. */
std::vector<bytes> frames_of(const serial_frame_rule &rule, const std::vector<timed_byte> &stream)
{
	serial_framer f(rule);
	std::vector<bytes> out;
	for (const timed_byte &b : stream)
		if (f.feed(b.byte, b.at_us) == serial_framer::COMPLETE)
			out.emplace_back(f.frame().begin(), f.frame().end());
	return out;
}

std::vector<timed_byte> at_once(const bytes &b, int64_t from = 1000)
{
	std::vector<timed_byte> s;
	for (uint8_t x : b)
		s.push_back({x, from++});
	return s;
}

TEST(SerialFramer, GathersEachProtocolsFramesFromTheStream)
{
	struct row {
		const char *what;
		const serial_frame_rule &rule;
		std::vector<timed_byte> stream;
		std::vector<bytes> want;
	};
	std::vector<timed_byte> gapped = at_once({0xF2, 0x03, 0x00});
	gapped.push_back({0x01, gapped.back().at_us + 50001}); /* dropped with the partial frame */
	for (timed_byte b : at_once({0xF2, 0x03, 0x00, 0x01, 0x04}, gapped.back().at_us + 1))
		gapped.push_back(b);
	const row rows[] = {
		{"noise before, two frames back to back", k_counted,
		 at_once({0x00, 0x13, 0xF2, 0x03, 0x00, 0x0B, 0x0E, 0xF2, 0x04, 0x00, 0x0C, 0x07, 0x17}),
		 {{0xF2, 0x03, 0x00, 0x0B, 0x0E}, {0xF2, 0x04, 0x00, 0x0C, 0x07, 0x17}}},
		{"a count below 3 is no frame; the next start is", k_counted, at_once({0xF2, 0x02, 0xF2, 0x03, 1, 2, 3}),
		 {{0xF2, 0x03, 1, 2, 3}}},
		{"a count longer than the longest frame is dropped at once", k_counted,
		 at_once({0xF2, 0x0B, 0xF2, 0x03, 1, 2, 3}), {{0xF2, 0x03, 1, 2, 3}}},
		{"a late byte drops the partial frame", k_counted, gapped, {{0xF2, 0x03, 0x00, 0x01, 0x04}}},
		{"frames end with their end byte", k_ended, at_once({0xFF, 0x90, 0x41, 0xFF, 0x88, 0x01, 0x02, 0xFF}),
		 {{0x90, 0x41, 0xFF}, {0x88, 0x01, 0x02, 0xFF}}},
		{"an end byte past the longest frame is not kept", k_ended,
		 at_once({0x90, 1, 2, 3, 4, 5, 0xFF, 0x90, 0x51, 0xFF}), {{0x90, 0x51, 0xFF}}},
		{"a full frame ends there when the rule says so; the rest waits for a start", k_full,
		 at_once({0x90, 1, 2, 3, 4, 5, 0xFF, 0x90, 0x51, 0xFF}), {{0x90, 1, 2, 3, 4, 5}, {0x90, 0x51, 0xFF}}},
		{"an end byte still ends a short frame", k_full, at_once({0x88, 0xFF}), {{0x88, 0xFF}}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		EXPECT_EQ(frames_of(r.rule, r.stream), r.want);
	}
}

TEST(SerialFramer, PendingShowsOnlyAnUnfinishedFrame)
{
	serial_framer f(k_counted);
	EXPECT_EQ(f.feed(0xF2, 1), serial_framer::GATHERING);
	EXPECT_EQ(f.feed(0x03, 2), serial_framer::GATHERING);
	EXPECT_EQ(f.pending().size(), 2u);
	for (uint8_t b : {0, 1})
		f.feed(b, 3);
	EXPECT_EQ(f.feed(0x04, 4), serial_framer::COMPLETE);
	EXPECT_TRUE(f.pending().empty());
	EXPECT_EQ(f.feed(0x00, 5), serial_framer::IDLE);
}

TEST(SerialFramer, ExpireEndsOnlyAnUnfinishedFrameThatWentQuiet)
{
	serial_framer f(k_ended);
	EXPECT_EQ(f.expire(1000000, 10), serial_framer::IDLE); /* nothing pending */
	f.feed(0x90, 100);
	f.feed(0x50, 200);
	EXPECT_EQ(f.last_us(), 200);
	EXPECT_EQ(f.expire(210, 10), serial_framer::GATHERING);
	EXPECT_EQ(f.pending().size(), 2u);
	EXPECT_EQ(f.expire(211, 10), serial_framer::COMPLETE);
	EXPECT_EQ(bytes(f.frame().begin(), f.frame().end()), (bytes{0x90, 0x50}));
	/* Ended once: the next look finds nothing, the next byte starts anew. */
	EXPECT_EQ(f.expire(500, 10), serial_framer::IDLE);
	EXPECT_EQ(f.feed(0x41, 600), serial_framer::IDLE);
	EXPECT_EQ(f.feed(0x88, 700), serial_framer::GATHERING);
	EXPECT_EQ(f.feed(0xFF, 800), serial_framer::COMPLETE);
	EXPECT_EQ(f.expire(10000, 10), serial_framer::IDLE); /* a complete frame is not ended twice */
}

/* ---- the receive thread on a scripted line ---- */

struct line {
	std::mutex lock;
	std::condition_variable cv;
	std::deque<bytes> chunks;
	std::atomic<int> reads{0};
};
line g_line;

/* Blocks up to 20 ms for a chunk, as a port with a short read time-out. */
int32_t scripted_read(uart_handle *, void *buffer, int32_t size, int32_t)
{
	std::unique_lock lk(g_line.lock);
	g_line.reads++;
	if (!g_line.cv.wait_for(lk, 20ms, [] { return !g_line.chunks.empty(); }))
		return 0;
	bytes c = std::move(g_line.chunks.front());
	g_line.chunks.pop_front();
	const size_t n = std::min(c.size(), static_cast<size_t>(size));
	std::copy_n(c.begin(), n, static_cast<uint8_t *>(buffer));
	return static_cast<int32_t>(n);
}

void put(const bytes &b)
{
	std::lock_guard lk(g_line.lock);
	g_line.chunks.push_back(b);
	g_line.cv.notify_all();
}

struct received {
	std::mutex lock;
	std::condition_variable cv;
	bytes got;
	int quiet = 0;

	template <class P> bool wait(P pred)
	{
		std::unique_lock lk(lock);
		return cv.wait_for(lk, 60s, pred);
	}
};

const serial_rx_sink sink_of(received &r)
{
	return {&r,
		[](void *u, const uint8_t *d, size_t n) {
			auto *r = static_cast<received *>(u);
			std::lock_guard lk(r->lock);
			r->got.insert(r->got.end(), d, d + n);
			r->cv.notify_all();
		},
		[](void *u) {
			auto *r = static_cast<received *>(u);
			std::lock_guard lk(r->lock);
			r->quiet++;
			r->cv.notify_all();
		}};
}

TEST(SerialRx, DeliversOnlyWhileRunningAndReportsAQuietLineOnce)
{
	received r;
	const serial_rx_rule rule = {.thread_name = "rx_test", .chunk = 16, .wait_s = 0, .partial_us = 30000,
				     .read = scripted_read};
	serial_rx rx;
	ASSERT_TRUE(rx.start(nullptr, rule, sink_of(r)));
	put({1, 2, 3});
	/* Paused: nothing is read. */
	const int reads = g_line.reads.load();
	std::this_thread::sleep_for(100ms);
	EXPECT_EQ(g_line.reads.load(), reads);
	rx.run();
	EXPECT_TRUE(rx.running());
	put({4, 5});
	ASSERT_TRUE(r.wait([&] { return r.got.size() == 5 && r.quiet == 1; }));
	EXPECT_EQ(r.got, (bytes{1, 2, 3, 4, 5}));
	rx.pause();
	EXPECT_FALSE(rx.running());
	rx.run();
	EXPECT_TRUE(rx.running());
	/* More quiet reads do not report again until new bytes came. */
	const int more = g_line.reads.load() + 5;
	for (auto end = std::chrono::steady_clock::now() + 60s;
	     g_line.reads.load() <= more && std::chrono::steady_clock::now() < end;)
		std::this_thread::sleep_for(5ms);
	ASSERT_GT(g_line.reads.load(), more);
	{
		std::lock_guard lk(r.lock);
		EXPECT_EQ(r.quiet, 1);
	}
	rx.stop();
	rx.stop();
}

/* ---- request slots ---- */

struct port {
	std::mutex lock;
	std::vector<bytes> sent;
	std::vector<int64_t> sent_at; /* plat_mono_us of each sending */
	serial_requests *requests = nullptr;
	bytes answer; /* offered as the reply at the sending given by answer_at */
	size_t answer_at = 0;
	bool ack = false; /* acknowledge every sending */
	bool fail = false;
};

int32_t port_send(void *p, const uint8_t *d, int32_t n)
{
	auto *pt = static_cast<port *>(p);
	size_t count;
	{
		std::lock_guard lk(pt->lock);
		if (pt->fail)
			return -1;
		pt->sent.emplace_back(d, d + n);
		pt->sent_at.push_back(plat_mono_us());
		count = pt->sent.size();
	}
	if (pt->ack)
		pt->requests->offer_ack();
	if (!pt->answer.empty() && count == pt->answer_at)
		pt->requests->offer_reply(pt->answer);
	return 0;
}

bool first_byte_is(const void *want, std::span<const uint8_t> f)
{
	return !f.empty() && f[0] == *static_cast<const uint8_t *>(want);
}

size_t sent_count(port &p)
{
	std::lock_guard lk(p.lock);
	return p.sent.size();
}

/* Waits (generously) until n frames have gone out; the count then. */
size_t wait_sent(port &p, size_t n)
{
	for (auto end = std::chrono::steady_clock::now() + 60s;
	     sent_count(p) < n && std::chrono::steady_clock::now() < end;)
		std::this_thread::sleep_for(5ms);
	return sent_count(p);
}

TEST(SerialRequests, PolicyDecidesResendsAndTheOutcome)
{
	struct row {
		const char *what;
		serial_request_policy policy;
		size_t answer_at; /* 0: never answered */
		bool ack;
		int32_t result;
		size_t sent;
	};
	const row rows[] = {
		{"answered at once", {.reply_us = 5000000}, 1, false, 0, 1},
		{"no answer: one sending, then -1", {.reply_us = 100000}, 0, false, -1, 1},
		{"sent again until answered", {.reply_us = 60000000, .resend_us = 20000, .resends = 5}, 3, false, 0, 3},
		{"sent again at most resends times", {.reply_us = 3000000, .resend_us = 20000, .resends = 2}, 0, false,
		 -1, 3},
		{"an acknowledgement stops the resending",
		 {.reply_us = 300000, .resend_us = 20000, .resends = 5, .acknowledged = true}, 0, true, -1, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		/* The waits for a reply pass in test time. */
		running_test_clock clock(0);
		serial_requests q(1);
		port p;
		p.requests = &q;
		p.ack = r.ack;
		if (r.answer_at)
			p.answer = {0x90, 0x50, 0x07, 0xFF};
		p.answer_at = r.answer_at;
		const uint8_t want = 0x90;
		uint8_t reply[3] = {};
		size_t n = 0;
		const bytes frame = {0x81, 0x09, 0xFF};
		EXPECT_EQ(q.transact(frame, port_send, &p, r.policy, first_byte_is, &want, reply, &n), r.result);
		EXPECT_EQ(p.sent.size(), r.sent);
		for (const bytes &s : p.sent)
			EXPECT_EQ(s, frame);
		if (r.result == 0) {
			EXPECT_EQ(n, 4u); /* the whole reply's length, its first bytes copied */
			EXPECT_EQ(bytes(reply, reply + 3), (bytes{0x90, 0x50, 0x07}));
		}
	}
}

/* The reply deadline and the resends are times of the platform clock: on
 * the test clock a minute's wait takes milliseconds, and each sending and
 * the outcome come exactly when the policy says. */
TEST(SerialRequests, DeadlinesAndResendsAreTimesOfThePlatformClock)
{
	struct row {
		const char *what;
		serial_request_policy policy;
		bool ack;
		std::vector<int64_t> sent_s; /* seconds after the first sending */
		int64_t ends_s;
	};
	const row rows[] = {
		{"silent: sent again every 10 s, 3 times, given up at 60 s",
		 {.reply_us = 60000000, .resend_us = 10000000, .resends = 3}, false, {0, 10, 20, 30}, 60},
		{"acknowledged: not sent again, given up at 5 s",
		 {.reply_us = 5000000, .resend_us = 1000000, .resends = 5, .acknowledged = true}, true, {0}, 5},
		{"resends outlast the reply wait: the wait decides",
		 {.reply_us = 2500000, .resend_us = 1000000, .resends = 9}, false, {0, 1, 2}, 2},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		running_test_clock clock(0);
		serial_requests q(1);
		port p;
		p.requests = &q;
		p.ack = r.ack;
		const uint8_t want = 0x90;
		const int64_t start = plat_mono_us();
		EXPECT_EQ(q.transact(bytes{0x81, 0x09, 0xFF}, port_send, &p, r.policy, first_byte_is, &want, {}, nullptr), -1);
		const int64_t took = plat_mono_us() - start;
		EXPECT_GE(took, r.ends_s * 1000000);
		EXPECT_LT(took, (r.ends_s + 1) * 1000000);
		std::vector<int64_t> sent_s;
		for (int64_t at : p.sent_at)
			sent_s.push_back((at - start) / 1000000);
		EXPECT_EQ(sent_s, r.sent_s);
	}
}

TEST(SerialRequests, SlotsAreSharedAndClosingEndsEveryWait)
{
	serial_requests q(2);
	port p;
	p.requests = &q;
	const serial_request_policy forever = {.reply_us = 600000000};
	std::atomic<int> results[3] = {99, 99, 99};
	const uint8_t wants[3] = {1, 2, 3};
	std::vector<std::thread> waiters;
	for (int i = 0; i < 3; i++)
		waiters.emplace_back([&, i] {
			const bytes frame = {wants[i]};
			results[i] = q.transact(frame, port_send, &p, forever, first_byte_is, &wants[i], {}, nullptr);
		});
	/* Two take the slots; the third waits for one. */
	ASSERT_EQ(wait_sent(p, 2), 2u);
	/* A reply nobody waits for is not taken; one for a waiter frees its
	 * slot for the third. */
	EXPECT_FALSE(q.offer_reply(bytes{7}));
	const uint8_t first = p.sent[0][0];
	EXPECT_TRUE(q.offer_reply(bytes{first}));
	ASSERT_EQ(wait_sent(p, 3), 3u);
	q.close();
	for (std::thread &t : waiters)
		t.join();
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(results[i].load(), wants[i] == first ? 0 : -1) << i;
	EXPECT_EQ(q.transact(bytes{1}, port_send, &p, forever, first_byte_is, &wants[0], {}, nullptr), -3);
}

TEST(SerialRequests, AFailedSendingEndsTheRequestAndFreesItsSlot)
{
	serial_requests q(1);
	port p;
	p.requests = &q;
	p.fail = true;
	const uint8_t want = 1;
	const serial_request_policy policy = {.reply_us = 60000000};
	EXPECT_EQ(q.transact(bytes{1}, port_send, &p, policy, first_byte_is, &want, {}, nullptr), -3);
	p.fail = false;
	p.answer = {1};
	p.answer_at = 1;
	EXPECT_EQ(q.transact(bytes{1}, port_send, &p, policy, first_byte_is, &want, {}, nullptr), 0);
}

/* A request that may wait only so long for a slot gives up unsent (-2)
 * while the slot stays taken, and goes through once it is free. */
TEST(SerialRequests, ABoundedWaitForASlotEndsUnsent)
{
	serial_requests q(1);
	port p;
	p.requests = &q;
	const uint8_t holder_want = 1, want = 2;
	std::atomic<int> holder{99};
	std::thread t([&] {
		holder = q.transact(bytes{1}, port_send, &p, {.reply_us = 600000000}, first_byte_is, &holder_want, {},
				    nullptr);
	});
	ASSERT_EQ(wait_sent(p, 1), 1u);
	const serial_request_policy bounded = {.reply_us = 60000000, .slot_wait_us = 30000};
	const auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(q.transact(bytes{2}, port_send, &p, bounded, first_byte_is, &want, {}, nullptr), -2);
	EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
	EXPECT_EQ(sent_count(p), 1u);
	EXPECT_TRUE(q.offer_reply(bytes{1}));
	t.join();
	EXPECT_EQ(holder.load(), 0);
	p.answer = {2};
	p.answer_at = 2;
	EXPECT_EQ(q.transact(bytes{2}, port_send, &p, bounded, first_byte_is, &want, {}, nullptr), 0);
}

/* ---- asynchronous requests ---- */

/* What the scripted device does with its n-th received frame. */
struct device_step {
	int32_t ack_key = 0; /* 0: no acknowledgement */
	bool answer = false; /* then a completion (on ack_key, or none) */
	bool error = false;
	bytes reply = {0x90, 0x50, 0xFF};
};

/* A device on its own thread answering each frame by a script, under the
 * owner's guard as a receive thread would. */
struct async_device {
	std::mutex guard;
	std::vector<std::pair<uint64_t, int32_t>> settled; /* id, result */
	int32_t abandoned = 0;
	serial_requests q{2, &guard, {.user = this, .settled = on_settled, .abandoned = on_abandoned}};
	std::vector<device_step> script;
	std::vector<bytes> sent; /* under guard */
	std::vector<int64_t> sent_us;
	std::condition_variable more;
	size_t handled = 0;
	bool ending = false;
	std::thread thread{[this] { run(); }};

	~async_device()
	{
		{
			std::lock_guard lk(guard);
			ending = true;
		}
		more.notify_all();
		thread.join();
	}
	static void on_settled(void *u, const serial_async_request &req, int32_t result)
	{
		static_cast<async_device *>(u)->settled.emplace_back(req.id, result);
	}
	static void on_abandoned(void *u) { static_cast<async_device *>(u)->abandoned++; }
	static int32_t send(void *u, const uint8_t *d, int32_t n)
	{
		auto *dev = static_cast<async_device *>(u);
		dev->sent.emplace_back(d, d + n);
		dev->sent_us.push_back(common_get_monotonic_us());
		dev->more.notify_all();
		return 0;
	}
	void run()
	{
		serial_requests::guard_lock lk(guard);
		for (;;) {
			more.wait(lk, [&] { return ending || handled < sent.size(); });
			if (ending)
				return;
			const size_t i = handled++;
			if (i >= script.size())
				continue;
			const device_step &st = script[i];
			if (st.ack_key)
				q.async_ack(lk, st.ack_key);
			if (st.answer)
				q.async_complete(lk, st.ack_key, st.reply, st.error, -2);
		}
	}
};

constexpr serial_async_policy kAsync = {.flow_us = 10'000'000,
					.ack_us = 1'000'000,
					.attempts = 5,
					.backoff_us = 20'000,
					.orphan_us = 50'000,
					.bad_length = -3};

/* One sending's outcome by what the device does with it: the result, how
 * many times the frame went out and what the sender read back. */
TEST(SerialAsync, TheDeviceAnswerDecidesTheOutcomeAndTheResending)
{
	struct row {
		const char *what;
		std::vector<device_step> script;
		serial_async_request req;
		int32_t result;
		size_t sent;
		bytes reply;
		int64_t ack_us = kAsync.ack_us; /* short only where nothing ever answers */
	};
	const device_step ack1 = {.ack_key = 1}, answer = {.answer = true}, error = {.answer = true, .error = true},
			  done1 = {.ack_key = 1, .answer = true};
	const row rows[] = {
		{"an inquiry answered without acknowledgement", {answer}, {.id = 7}, 0, 1, {0x90, 0x50, 0xFF}},
		{"acknowledged, the sender leaves", {ack1}, {.id = 7}, serial_requests::ACKNOWLEDGED, 1, {}},
		{"acknowledged and completed, the sender waits", {done1}, {.id = 7, .wait = true}, 0, 1,
		 {0x90, 0x50, 0xFF}},
		{"acknowledged, its deadline passes without completion",
		 {ack1},
		 {.id = 7, .wait = true, .timeout_us = 40'000},
		 -1,
		 1,
		 {}},
		{"acknowledged, no deadline and no completion in a second",
		 {ack1},
		 {.id = 7, .wait = true},
		 serial_requests::PENDING,
		 1,
		 {}},
		{"an error after the acknowledgement is the outcome",
		 {{.ack_key = 1, .answer = true, .error = true}},
		 {.id = 7},
		 -2,
		 1,
		 {0x90, 0x50, 0xFF}},
		{"an error without acknowledgement is sent again", {error, answer}, {.id = 7}, 0, 2, {0x90, 0x50, 0xFF}},
		{"a reply of the wrong length is sent again",
		 {answer, {.answer = true, .reply = {0x90, 0x50, 0x01, 0xFF}}},
		 {.id = 7, .expected_len = 4},
		 0,
		 2,
		 {0x90, 0x50, 0x01, 0xFF}},
		{"nothing answers before its deadline: every attempt, then -3",
		 {},
		 {.id = 7, .timeout_us = 30'000},
		 -3,
		 5,
		 {},
		 30'000},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		async_device dev;
		dev.script = r.script;
		const bytes frame = {0x81, 0x09, 0xFF};
		uint8_t reply[8] = {};
		size_t n = 0;
		serial_async_policy policy = kAsync;
		policy.ack_us = r.ack_us;
		serial_requests::guard_lock lk(dev.guard);
		EXPECT_EQ(dev.q.async_send(lk, frame, async_device::send, &dev, policy, r.req, reply, &n), r.result);
		EXPECT_EQ(dev.sent.size(), r.sent);
		for (const bytes &s : dev.sent)
			EXPECT_EQ(s, frame);
		EXPECT_EQ(bytes(reply, reply + std::min(n, sizeof reply)), r.reply);
		EXPECT_EQ(dev.abandoned, 0) << "each sending ended by an answer or its deadline";
	}
}

/* Nothing answers: the n-th sending again comes at least n back-offs after
 * the one before, and each attempt waited its whole acknowledgement time. */
TEST(SerialAsync, SendingAgainBacksOffLongerEachTime)
{
	async_device dev;
	serial_async_policy quick = kAsync;
	quick.ack_us = 10'000;
	serial_requests::guard_lock lk(dev.guard);
	EXPECT_EQ(dev.q.async_send(lk, bytes{1}, async_device::send, &dev, quick, {.id = 1}, {}, nullptr), -3);
	ASSERT_EQ(dev.sent_us.size(), 5u);
	for (size_t i = 1; i < dev.sent_us.size(); i++)
		EXPECT_GE(dev.sent_us[i] - dev.sent_us[i - 1], quick.ack_us + quick.backoff_us * int64_t(i)) << i;
	EXPECT_EQ(dev.abandoned, 5);
}

bool is_kind(const serial_async_request &r, const void *kind) { return r.kind == *static_cast<const int32_t *>(kind); }

/* An acknowledged request outlives its sender: the completion on its key
 * ends it, a later wait on its id reads the outcome, a tracked one is
 * reported and remembered, and ending by kind ends only that kind. */
TEST(SerialAsync, AcknowledgedRequestsEndLaterByKeyOrByKind)
{
	async_device dev;
	dev.script = {{.ack_key = 1}, {.ack_key = 2}};
	serial_requests::guard_lock lk(dev.guard);
	const serial_async_request move = {.id = 11, .kind = 3, .tracked = true, .facts = {2, 1, 5, 0}};
	const serial_async_request setting = {.id = 12, .kind = 0};
	ASSERT_EQ(dev.q.async_send(lk, bytes{1}, async_device::send, &dev, kAsync, move, {}, nullptr),
		  serial_requests::ACKNOWLEDGED);
	ASSERT_EQ(dev.q.async_send(lk, bytes{2}, async_device::send, &dev, kAsync, setting, {}, nullptr),
		  serial_requests::ACKNOWLEDGED);
	/* Both slots are taken now: a third request finds none in its time. */
	serial_async_policy short_flow = kAsync;
	short_flow.flow_us = 20'000;
	EXPECT_EQ(dev.q.async_send(lk, bytes{3}, async_device::send, &dev, short_flow, {.id = 13}, {}, nullptr),
		  serial_requests::NO_SLOT);
	EXPECT_EQ(dev.sent.size(), 2u);

	const int32_t kind3 = 3, kind0 = 0;
	const serial_async_request *found = dev.q.async_find(lk, is_kind, &kind3);
	ASSERT_NE(found, nullptr);
	EXPECT_EQ(found->id, 11u);
	EXPECT_EQ(found->facts[2], 5);

	const bytes done = {0x90, 0x52, 0xFF};
	const serial_async_outcome out = dev.q.async_complete(lk, 2, done, false, 0);
	EXPECT_TRUE(out.taken);
	EXPECT_EQ(out.id, 12u);
	EXPECT_EQ(dev.q.async_find(lk, is_kind, &kind0), nullptr);
	int32_t result = 99;
	EXPECT_TRUE(dev.q.async_wait(lk, 12, 1000, &result));
	EXPECT_EQ(result, 0);
	EXPECT_FALSE(dev.q.async_complete(lk, 2, done, false, 0).taken) << "nothing waits on key 2 any more";

	EXPECT_TRUE(dev.settled.empty()) << "untracked requests are not reported";
	dev.q.async_end(lk, found, -2);
	ASSERT_EQ(dev.settled.size(), 1u);
	EXPECT_EQ(dev.settled[0], (std::pair<uint64_t, int32_t>{11, -2}));
	EXPECT_EQ(dev.q.async_find(lk, is_kind, &kind3), nullptr);
	EXPECT_TRUE(dev.q.async_ended(lk, 11, 3, &result));
	EXPECT_EQ(result, -2);
	EXPECT_FALSE(dev.q.async_ended(lk, 11, 4, &result));
	EXPECT_FALSE(dev.q.async_wait(lk, 99, 1000, &result));
}

/* A newer acknowledgement on the same key orphans the older request: the
 * completion goes to the newer one, and the orphan ends at its bound
 * unless it is tracked (those end by kind). */
TEST(SerialAsync, AReusedKeyOrphansTheOlderRequest)
{
	async_device dev;
	dev.script = {{.ack_key = 1}, {.ack_key = 1}};
	serial_requests::guard_lock lk(dev.guard);
	ASSERT_EQ(dev.q.async_send(lk, bytes{1}, async_device::send, &dev, kAsync, {.id = 21}, {}, nullptr),
		  serial_requests::ACKNOWLEDGED);
	ASSERT_EQ(dev.q.async_send(lk, bytes{2}, async_device::send, &dev, kAsync, {.id = 22}, {}, nullptr),
		  serial_requests::ACKNOWLEDGED);
	const serial_async_outcome out = dev.q.async_complete(lk, 1, bytes{0x90, 0x51, 0xFF}, false, 0);
	EXPECT_EQ(out.id, 22u);
	int32_t result = 99;
	/* The orphan has no deadline of its own: it ends at the policy's bound. */
	EXPECT_TRUE(dev.q.async_wait(lk, 21, 0, &result));
	EXPECT_EQ(result, -1);
}

/* ---- the port through the device seam ---- */

size_t descriptors()
{
	size_t n = 0;
	if (DIR *d = opendir("/proc/self/fd")) {
		while (readdir(d))
			++n;
		closedir(d);
	}
	return n;
}

/* Each device call of opening a port fails once: the open gives no handle
 * and keeps no descriptor, except that a failing flush of the fresh port
 * is passed over. */
TEST(UartOpen, EveryFailingDeviceCallLeavesNoDescriptor)
{
	const int master = posix_openpt(O_RDWR | O_NOCTTY);
	ASSERT_GE(master, 0);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	const std::string slave = ptsname(master);
	const size_t before = descriptors();
	int opened = 0, refused = 0;
	for (unsigned n = 1;; n++) {
		SCOPED_TRACE("fault at device call " + std::to_string(n));
		plat_test_fail_nth(n, EIO);
		uart_handle *h = uart_open(slave.c_str(), 115200, UART_PARITY_NONE, 8, 0, 1000);
		const bool fired = plat_test_fault_fired();
		plat_test_fail_nth(0, 0);
		if (!fired) {
			ASSERT_NE(h, nullptr);
			uart_close(h);
			break;
		}
		if (h) {
			opened++;
			uart_close(h);
		} else {
			refused++;
		}
		EXPECT_EQ(descriptors(), before);
	}
	EXPECT_EQ(refused, 3); /* open, reading and applying the settings */
	EXPECT_EQ(opened, 1);  /* the flush */
	EXPECT_EQ(descriptors(), before);
	close(master);
}

} // namespace
