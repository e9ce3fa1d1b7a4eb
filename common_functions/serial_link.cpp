/*
 * serial_link.cpp - receive thread, frame gatherer and request slots of the
 * serial-line protocols.
 */
#include "common_functions/serial_link.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common_functions/common_function.h"

/* ---- frames ---- */

void serial_framer::reset()
{
	bytes_.clear();
	want_ = 0;
	complete_ = false;
}

serial_framer::result serial_framer::feed(uint8_t byte, int64_t now_us)
{
	if (complete_)
		reset();
	if (!bytes_.empty() && rule_.gap_us > 0 && now_us - last_us_ > rule_.gap_us) {
		reset();
		return DROPPED;
	}
	last_us_ = now_us;
	if (bytes_.empty()) {
		if (std::find(rule_.starts.begin(), rule_.starts.end(), byte) == rule_.starts.end())
			return IDLE;
		bytes_.push_back(byte);
	} else {
		/* The length is checked before the byte is kept. */
		if (bytes_.size() >= rule_.max_length) {
			reset();
			return DROPPED;
		}
		bytes_.push_back(byte);
	}
	if (rule_.header > 0) {
		if (want_ == 0 && bytes_.size() == rule_.header) {
			want_ = rule_.frame_length(bytes_);
			if (want_ == 0 || want_ > rule_.max_length || want_ < rule_.header) {
				reset();
				return DROPPED;
			}
		}
		complete_ = want_ != 0 && bytes_.size() == want_;
	} else {
		complete_ = (bytes_.size() > 1 && static_cast<int32_t>(byte) == rule_.end_byte) ||
			    (rule_.ends_when_full && bytes_.size() == rule_.max_length);
	}
	return complete_ ? COMPLETE : GATHERING;
}

serial_framer::result serial_framer::expire(int64_t now_us, int64_t quiet_us)
{
	if (complete_ || bytes_.empty())
		return IDLE;
	if (now_us - last_us_ <= quiet_us)
		return GATHERING;
	complete_ = true;
	return COMPLETE;
}

/* ---- the receive thread ---- */

bool serial_rx::start(uart_handle *uart, const serial_rx_rule &rule, const serial_rx_sink &sink)
{
	std::lock_guard lk(lock_);
	if (thread_.joinable())
		return false;
	uart_ = uart;
	rule_ = rule;
	rule_.chunk = std::clamp<size_t>(rule_.chunk, 1, 64);
	if (!rule_.read)
		rule_.read = uart_read_data;
	sink_ = sink;
	if (state_.load() == STOP)
		state_ = PAUSED;
	try {
		thread_ = std::thread(&serial_rx::loop, this);
	} catch (...) {
		return false;
	}
	return true;
}

void serial_rx::drive(state ask, state want, bool wait)
{
	std::unique_lock lk(lock_);
	if (state_.load() == STOP)
		return;
	state_ = ask;
	changed_.notify_all();
	/* The thread takes the state at its next look: after a read at most. */
	if (wait && thread_.joinable())
		changed_.wait(lk, [&] { return state_.load() == want || state_.load() == STOP; });
}

void serial_rx::stop()
{
	std::thread ending;
	{
		std::lock_guard lk(lock_);
		if (!thread_.joinable())
			return;
		state_ = STOP;
		changed_.notify_all();
		ending = std::move(thread_);
	}
	ending.join();
}

void serial_rx::loop()
{
	if (rule_.thread_name)
		pthread_setname_np(pthread_self(), rule_.thread_name);
	uint8_t chunk[64];
	int64_t deadline = 0;
	for (;;) {
		{
			std::unique_lock lk(lock_);
			for (;;) {
				const int32_t s = state_.load();
				if (s == STOP)
					return;
				if (s == RUN || s == PAUSE) {
					state_ = s == RUN ? RUNNING : PAUSED;
					changed_.notify_all();
				}
				if (state_.load() == RUNNING)
					break;
				changed_.wait(lk);
			}
		}
		const int64_t started = common_get_monotonic_us();
		const int32_t n = rule_.read(uart_, chunk, static_cast<int32_t>(rule_.chunk), rule_.wait_s);
		if (n <= 0) {
			const int64_t now = common_get_monotonic_us();
			if (deadline && now > deadline) {
				deadline = 0;
				if (sink_.quiet)
					sink_.quiet(sink_.user);
			}
			/* A port that fails at once (hung up) is not read again
			 * before the read time-out would have passed. */
			std::unique_lock lk(lock_);
			changed_.wait_for(lk, std::chrono::microseconds(std::max<int64_t>(
						      0, started + rule_.wait_s * 1000000LL - now)),
					  [&] { return state_.load() != RUNNING; });
			continue;
		}
		if (sink_.bytes)
			sink_.bytes(sink_.user, chunk, static_cast<size_t>(n));
		deadline = common_get_monotonic_us() + rule_.partial_us;
	}
}

/* ---- request slots ---- */

int32_t serial_requests::transact(std::span<const uint8_t> frame, int32_t (*send)(void *, const uint8_t *, int32_t),
				  void *port, const serial_request_policy &policy, serial_match match,
				  const void *want, std::span<uint8_t> reply, size_t *reply_n)
{
	using namespace std::chrono;
	std::unique_lock lk(lock_);
	auto free_slot = [&] {
		return std::find_if(slots_.begin(), slots_.end(), [](const slot &s) { return !s.busy; });
	};
	const auto slot_ready = [&] { return closing_ || free_slot() != slots_.end(); };
	if (policy.slot_wait_us <= 0)
		cond_.wait(lk, slot_ready);
	else if (!cond_.wait_for(lk, microseconds(policy.slot_wait_us), slot_ready))
		return -2;
	if (closing_)
		return -3;
	slot &s = *free_slot();
	s = slot{.busy = true, .done = false, .acked = false, .wants_ack = policy.acknowledged, .order = ++sent_,
		 .match = match, .want = want, .reply = reply, .reply_n = 0};
	auto release = [&](int32_t result) {
		if (reply_n)
			*reply_n = s.reply_n;
		s.busy = false;
		cond_.notify_all();
		return result;
	};
	auto send_once = [&] {
		lk.unlock();
		const int32_t r = send(port, frame.data(), static_cast<int32_t>(frame.size()));
		lk.lock();
		return r == 0;
	};
	if (!send_once())
		return release(-3);
	const int64_t first = common_get_monotonic_us();
	int64_t last = first;
	int32_t resends = 0;
	for (;;) {
		if (s.done)
			return release(0);
		if (closing_)
			return release(-1);
		const int64_t now = common_get_monotonic_us();
		if (now - first >= policy.reply_us)
			return release(-1);
		int64_t until = first + policy.reply_us;
		const bool may_resend = policy.resend_us > 0 && resends < policy.resends && !s.acked;
		if (may_resend) {
			if (now - last >= policy.resend_us) {
				++resends;
				last = now;
				if (!send_once())
					return release(-3);
				continue;
			}
			until = std::min(until, last + policy.resend_us);
		}
		cond_.wait_for(lk, microseconds(std::max<int64_t>(1, until - now)));
	}
}

bool serial_requests::offer_reply(std::span<const uint8_t> frame)
{
	std::lock_guard lk(lock_);
	slot *best = nullptr;
	for (slot &s : slots_)
		if (s.busy && !s.done && s.match && s.match(s.want, frame) && (!best || s.order < best->order))
			best = &s;
	if (!best)
		return false;
	const size_t n = std::min(best->reply.size(), frame.size());
	if (n)
		std::memcpy(best->reply.data(), frame.data(), n);
	best->reply_n = frame.size();
	best->done = true;
	cond_.notify_all();
	return true;
}

bool serial_requests::offer_ack()
{
	std::lock_guard lk(lock_);
	slot *best = nullptr;
	for (slot &s : slots_)
		if (s.busy && !s.done && s.wants_ack && !s.acked && (!best || s.order < best->order))
			best = &s;
	if (!best)
		return false;
	best->acked = true;
	cond_.notify_all();
	return true;
}

void serial_requests::close()
{
	std::lock_guard lk(lock_);
	closing_ = true;
	cond_.notify_all();
}
