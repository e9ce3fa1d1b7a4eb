/*
 * serial_link.cpp - receive thread, frame gatherer and request slots of the
 * serial-line protocols.
 */
#include "common_functions/serial_link.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "common_functions/common_function.h"
#include "platform/platform.h"

/* ---- frames ---- */

void serial_framer::reset()
{
	// last_us_ can keep its old value, because feed looks at it only while bytes are held, and
	// keeping the first byte sets it anew.
	bytes_.clear();
	want_ = 0;
	complete_ = false;
}

// Gathers a frame byte by byte. With a header length in the rule, the total comes from
// frame_length once the header is in; without one, the end byte or the full length closes the
// frame.
serial_framer::result serial_framer::feed(uint8_t byte, int64_t now_us)
{
	// A finished frame stays in bytes_ until the next byte arrives, so the caller can read it
	// after COMPLETE.
	if (complete_)
		reset();
	// The late byte is discarded along with the partial frame; if fed again it would be tried as a
	// start byte.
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
			// With a header of 4 and a maximum of 64, lengths 0, 3 and 65 are dropped, while 4
			// completes the frame at once.
			if (want_ == 0 || want_ > rule_.max_length || want_ < rule_.header) {
				reset();
				return DROPPED;
			}
		}
		complete_ = want_ != 0 && bytes_.size() == want_;
	} else {
		// Requiring more than one byte keeps a start byte that equals the end byte from closing
		// the frame it opens.
		complete_ = (bytes_.size() > 1 && static_cast<int32_t>(byte) == rule_.end_byte) ||
			    (rule_.ends_when_full && bytes_.size() == rule_.max_length);
	}
	return complete_ ? COMPLETE : GATHERING;
}

serial_framer::result serial_framer::expire(int64_t now_us, int64_t quiet_us)
{
	// A frame already reported gives IDLE, so it is not reported a second time.
	if (complete_ || bytes_.empty())
		return IDLE;
	if (now_us - last_us_ <= quiet_us)
		return GATHERING;
	// Silence longer than quiet_us turns whatever was gathered into a finished frame.
	complete_ = true;
	return COMPLETE;
}

/* ---- the receive thread ---- */

bool serial_rx::start(uart_handle *uart, const serial_rx_rule &rule, const serial_rx_sink &sink)
{
	std::lock_guard lk(lock_);
	// The rule and the sink are read by the thread without the lock, so they may not be replaced
	// while a thread exists.
	if (thread_.joinable())
		return false;
	uart_ = uart;
	rule_ = rule;
	// The upper bound matches the 64-byte buffer in loop.
	rule_.chunk = std::clamp<size_t>(rule_.chunk, 1, 64);
	if (!rule_.read)
		rule_.read = uart_read_data;
	sink_ = sink;
	// A leftover STOP would end the new thread at its first look. A RUN asked for before the start
	// is kept and takes effect at once.
	if (state_.load() == STOP)
		state_ = PAUSED;
	try {
		thread_ = std::thread(&serial_rx::loop, this);
	} catch (...) {
		return false;
	}
	return true;
}

// The caller sets a request (ask) and the thread answers by setting the state reached (want). A
// sink callback must not call this with wait set, because the thread it runs on is the one that
// has to answer.
void serial_rx::drive(state ask, state want, bool wait)
{
	std::unique_lock lk(lock_);
	if (state_.load() == STOP)
		return;
	state_ = ask;
	plat_notify_all(changed_);
	/* The thread takes the state at its next look: after a read at most. */
	if (wait && thread_.joinable())
		plat_wait_until(changed_, lk, INT64_MAX, [&] { return state_.load() == want || state_.load() == STOP; });
}

void serial_rx::stop()
{
	std::thread ending;
	{
		std::lock_guard lk(lock_);
		if (!thread_.joinable())
			return;
		state_ = STOP;
		plat_notify_all(changed_);
		// The handle is moved out so that the join happens without lock_, which the thread needs
		// in order to see STOP. A sink callback cannot make this call, since a thread cannot join
		// itself.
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
				// Requests become answers here, which wakes a waiting drive call.
				if (s == RUN || s == PAUSE) {
					state_ = s == RUN ? RUNNING : PAUSED;
					plat_notify_all(changed_);
				}
				if (state_.load() == RUNNING)
					break;
				plat_wait_until(changed_, lk, INT64_MAX);
			}
		}
		// Taken before the read, so that the pause after a failed read counts the time already
		// spent in it.
		const int64_t started = plat_mono_us();
		const int32_t n = rule_.read(uart_, chunk, static_cast<int32_t>(rule_.chunk), rule_.wait_s);
		if (n <= 0) {
			const int64_t now = plat_mono_us();
			// A deadline of 0 means no bytes came since the last quiet call, so quiet runs once
			// per burst and not on every idle read.
			if (deadline && now > deadline) {
				deadline = 0;
				if (sink_.quiet)
					sink_.quiet(sink_.user);
			}
			/* A port that fails at once (hung up) is not read again
			 * before the read time-out would have passed. */
			std::unique_lock lk(lock_);
			// With wait_s at 1, a read that fails after 0.1 s is followed by a 0.9 s pause, and
			// one that used the full second by none. A state change ends the pause early.
			plat_wait_until(changed_, lk, started + rule_.wait_s * 1000000LL,
					[&] { return state_.load() != RUNNING; });
			continue;
		}
		if (sink_.bytes)
			sink_.bytes(sink_.user, chunk, static_cast<size_t>(n));
		deadline = plat_mono_us() + rule_.partial_us;
	}
}

/* ---- request slots ---- */

int32_t serial_requests::transact(std::span<const uint8_t> frame, int32_t (*send)(void *, const uint8_t *, int32_t),
				  void *port, const serial_request_policy &policy, serial_match match,
				  const void *want, std::span<uint8_t> reply, size_t *reply_n)
{
	std::unique_lock lk(lock_);
	// Closing counts as ready so that callers queued for a slot return instead of waiting on.
	const auto slot_ready = [&] { return closing_ || free_slot(); };
	const int64_t slot_end = policy.slot_wait_us <= 0 ? INT64_MAX : plat_mono_us() + policy.slot_wait_us;
	if (!plat_wait_until(cond_, lk, slot_end, slot_ready))
		return -2;
	if (closing_)
		return -3;
	slot &s = *free_slot();
	// The slot only borrows want and reply, and offer_reply uses them from another thread, so both
	// must stay valid until transact returns.
	s = slot{.busy = true, .done = false, .acked = false, .wants_ack = policy.acknowledged, .order = ++sent_,
		 .match = match, .want = want, .reply = reply, .reply_n = 0, .kept = {}};
	auto release = [&](int32_t result) {
		if (reply_n)
			*reply_n = s.reply_n;
		s.busy = false;
		s.freed = ++freed_;
		plat_notify_all(cond_);
		return result;
	};
	auto send_once = [&] {
		// The lock is dropped while sending, so a reply may arrive before send returns; the loop
		// below therefore tests done before it waits.
		lk.unlock();
		const int32_t r = send(port, frame.data(), static_cast<int32_t>(frame.size()));
		lk.lock();
		return r == 0;
	};
	if (!send_once())
		return release(-3);
	// The reply time runs from the end of the first send and does not include the wait for a slot.
	const int64_t first = plat_mono_us();
	int64_t last = first;
	int32_t resends = 0;
	for (;;) {
		if (s.done)
			return release(0);
		if (closing_)
			return release(-1);
		const int64_t now = plat_mono_us();
		if (now - first >= policy.reply_us)
			return release(-1);
		int64_t until = first + policy.reply_us;
		// An acknowledgement stops the resending but does not extend the reply time. With reply_us
		// 1,000,000, resend_us 300,000 and 2 resends, the frame goes out at about 0, 0.3 and 0.6
		// s, and the call gives up at 1 s.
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
		plat_wait_until(cond_, lk, std::max<int64_t>(until, now + 1));
	}
}

bool serial_requests::offer_reply(std::span<const uint8_t> frame)
{
	std::lock_guard lk(lock_);
	slot *best = nullptr;
	// Among the requests that match, the one sent first gets the frame, so one reply answers one
	// request.
	for (slot &s : slots_)
		if (s.busy && !s.async && !s.done && s.match && s.match(s.want, frame) && (!best || s.order < best->order))
			best = &s;
	if (!best)
		return false;
	const size_t n = std::min(best->reply.size(), frame.size());
	if (n)
		std::memcpy(best->reply.data(), frame.data(), n);
	// The full length is reported even when the copy was cut: a 12-byte frame in an 8-byte buffer
	// copies 8 and reports 12.
	best->reply_n = frame.size();
	best->done = true;
	plat_notify_all(cond_);
	return true;
}

bool serial_requests::offer_ack()
{
	std::lock_guard lk(lock_);
	slot *best = nullptr;
	// An acknowledgement names no request, so it goes to the oldest one still expecting it; that
	// request stays open for its reply.
	for (slot &s : slots_)
		if (s.busy && !s.async && !s.done && s.wants_ack && !s.acked && (!best || s.order < best->order))
			best = &s;
	if (!best)
		return false;
	best->acked = true;
	plat_notify_all(cond_);
	return true;
}

void serial_requests::close()
{
	std::lock_guard lk(lock_);
	// Requests waiting for a reply in transact end with -1, those still waiting for a slot with
	// -3.
	closing_ = true;
	plat_notify_all(cond_);
}

serial_requests::slot *serial_requests::free_slot()
{
	// Taking the slot that has been free longest keeps recent results readable for async_wait as
	// long as possible.
	slot *best = nullptr;
	for (slot &s : slots_)
		if (!s.busy && (!best || s.freed < best->freed))
			best = &s;
	return best;
}

/* ---- asynchronous requests ---- */

bool serial_requests::awaiting_ack() const
{
	// Key 0 marks a request that was sent but not yet acknowledged.
	return std::any_of(slots_.begin(), slots_.end(), [&](const slot &s) { return pending(s) && s.key == 0; });
}

void serial_requests::settle(slot &s, int32_t result)
{
	s.done = true;
	s.result = result;
	if (s.req.tracked) {
		// The table wraps round, so the newest outcome overwrites the oldest.
		ended_[ended_next_++ % ended_.size()] = {s.req.id, s.req.kind, result};
		// The hook runs with the slots' lock held, so it must not call anything that takes that
		// lock.
		if (hooks_.settled)
			hooks_.settled(hooks_.user, s.req, result);
	}
	// A held slot stays busy because async_send has yet to read its outcome; release frees it
	// afterwards.
	if (!s.held && s.busy) {
		s.busy = false;
		s.freed = ++freed_;
	}
	plat_notify_all(cond_);
}

/* The sender has read its outcome: the slot may be reused from now on. */
void serial_requests::release(slot &s)
{
	s.held = false;
	if (s.done && s.busy) {
		s.busy = false;
		s.freed = ++freed_;
		plat_notify_all(cond_);
	}
}

void serial_requests::expire()
{
	const int64_t now = plat_mono_us();
	// Overdue requests are settled one at a time, oldest first, with a fresh scan after each
	// because settling changes the slots.
	for (;;) {
		slot *due = nullptr;
		for (slot &s : slots_)
			if (pending(s) && s.deadline && now > s.deadline && (!due || s.order < due->order))
				due = &s;
		if (!due)
			return;
		due->kept.clear();
		settle(*due, -1);
	}
}

void serial_requests::wait_us(guard_lock &lk, int64_t us)
{
	if (us > 0)
		plat_wait_until(cond_, lk, plat_mono_us() + us);
}

int32_t serial_requests::async_send(guard_lock &lk, std::span<const uint8_t> frame,
				    int32_t (*send)(void *, const uint8_t *, int32_t), void *port,
				    const serial_async_policy &policy, const serial_async_request &req,
				    std::span<uint8_t> reply, size_t *reply_n)
{
	const auto now = plat_mono_us;
	for (int32_t attempt = 0;;) {
		expire();
		const int64_t flow_end = now() + policy.flow_us;
		// Only one request may be unacknowledged at a time, since an acknowledgement is matched by
		// age and not by content.
		while (!free_slot() || awaiting_ack()) {
			const int64_t left = flow_end - now();
			if (left <= 0 || closing_)
				return NO_SLOT;
			wait_us(lk, std::min<int64_t>(left, 1'000'000));
			expire();
		}
		slot &s = *free_slot();
		// held keeps the slot from being reused while the waits below let other threads in.
		s.busy = s.async = s.held = true;
		s.done = s.acked = false;
		s.order = ++sent_;
		s.state = SENT;
		s.key = 0;
		s.result = PENDING;
		// The slot keeps only the address, and async_ack and async_complete may read it after this
		// call has returned, so the policy must outlive its requests.
		s.policy = &policy;
		s.req = req;
		s.kept.clear();
		s.deadline = req.timeout_us ? now() + req.timeout_us : 0;
		// Unlike in transact, the lock stays held during send, so send must not call back into
		// this object.
		if (send(port, frame.data(), static_cast<int32_t>(frame.size())) != 0) {
			settle(s, -3);
			release(s);
			return SEND_FAILED;
		}
		const auto past_deadline = [&] { return s.deadline && now() > s.deadline; };
		const int64_t ack_end = now() + policy.ack_us;
		while (s.state == SENT && !s.done && !past_deadline()) {
			const int64_t left = ack_end - now();
			if (left <= 0)
				break;
			wait_us(lk, left);
		}
		expire();
		int32_t result = -3;
		// The completion may come without an acknowledgement before it; async_complete then
		// settles the request directly.
		if (s.state == COMPLETED && s.done) {
			result = s.result;
		} else if (s.state == ACKED && !s.done) {
			if (!req.wait) {
				// The request stays open after this return: release leaves an unfinished slot busy
				// until it is completed, ended or expired.
				s.result = result = ACKNOWLEDGED;
			} else {
				const int64_t end = now() + (req.timeout_us ? req.timeout_us : 1'000'000);
				while (!s.done && !past_deadline()) {
					const int64_t left = end - now();
					if (left <= 0)
						break;
					wait_us(lk, left);
				}
				expire();
				// PENDING means the wait ran out first; the request keeps its slot and can still
				// be completed.
				result = s.done ? s.result : PENDING;
			}
		} else if (s.done && s.acked) {
			result = s.result; /* settled after its acknowledgement: not sent again */
		} else {
			if (!s.done) {
				if (hooks_.abandoned)
					hooks_.abandoned(hooks_.user);
				settle(s, -3);
			}
			release(s);
			if (++attempt >= policy.attempts)
				return -3;
			lk.unlock();
			// The pause grows with each failure: with backoff_us 100,000 and 3 attempts it is 0.1
			// s, then 0.2 s, and the third failure returns -3.
			plat_sleep_us(policy.backoff_us * attempt);
			lk.lock();
			continue;
		}
		const size_t n = std::min(reply.size(), s.kept.size());
		if (n)
			std::memcpy(reply.data(), s.kept.data(), n);
		if (reply_n)
			*reply_n = s.kept.size();
		release(s);
		return result;
	}
}

void serial_requests::async_ack(guard_lock &, int32_t key)
{
	const int64_t now = plat_mono_us();
	// A key seen again now belongs to a newer request, so the older holder loses it and cannot
	// take the newer one's completion. Without a deadline or tracking it gets one here, or it
	// could keep its slot forever.
	for (slot &s : slots_)
		if (pending(s) && s.state == ACKED && s.key == key) {
			s.key = NO_KEY;
			if (!s.deadline && !s.req.tracked)
				s.deadline = now + s.policy->orphan_us;
		}
	slot *oldest = nullptr;
	for (slot &s : slots_)
		if (pending(s) && s.key == 0 && (!oldest || s.order < oldest->order))
			oldest = &s;
	if (oldest) {
		oldest->state = ACKED;
		oldest->key = key;
		oldest->acked = true;
	}
	plat_notify_all(cond_);
}

serial_async_outcome serial_requests::async_complete(guard_lock &, int32_t key, std::span<const uint8_t> frame,
						      bool error, int32_t error_result)
{
	const auto oldest_with = [&](int32_t k) {
		slot *best = nullptr;
		for (slot &s : slots_)
			if (pending(s) && s.key == k && (!best || s.order < best->order))
				best = &s;
		return best;
	};
	// The key decides first; failing that, the oldest unacknowledged request takes the frame,
	// which covers a completion that overtakes its acknowledgement.
	slot *s = oldest_with(key);
	if (!s)
		s = oldest_with(0);
	if (!s)
		return {};
	s->kept.assign(frame.begin(), frame.end());
	int32_t result = error_result;
	if (error) {
		s->state = FAILED;
	} else {
		// An expected length of 0 accepts any frame size.
		const bool bad = s->req.expected_len && s->req.expected_len != frame.size();
		s->state = bad ? FAILED : COMPLETED;
		result = bad ? s->policy->bad_length : 0;
		if (s->key == 0)
			s->key = NO_KEY;
	}
	// Copied out before settle, which may free the slot.
	const serial_async_outcome out{.taken = true, .id = s->req.id, .result = result};
	settle(*s, result);
	return out;
}

const serial_async_request *serial_requests::async_find(guard_lock &, async_pick pick, const void *arg) const
{
	const slot *best = nullptr;
	for (const slot &s : slots_)
		if (pending(s) && pick(s.req, arg) && (!best || s.order < best->order))
			best = &s;
	// The pointer leads into a slot, so it is good only while the caller keeps the lock.
	return best ? &best->req : nullptr;
}

serial_requests::slot *serial_requests::slot_of(const serial_async_request *req)
{
	// The match is by address, so a copy of the request would not be found.
	for (slot &s : slots_)
		if (&s.req == req)
			return &s;
	return nullptr;
}

void serial_requests::async_end(guard_lock &, const serial_async_request *req, int32_t result)
{
	slot *s = slot_of(req);
	if (s && pending(*s))
		settle(*s, result);
}

// Looks for an open request first, then for a finished one whose slot has not been reused. True
// means the id was found, not that it ended: after a time-out the result may still be PENDING or
// ACKNOWLEDGED.
bool serial_requests::async_wait(guard_lock &lk, uint64_t id, int64_t timeout_us, int32_t *result)
{
	slot *s = nullptr;
	for (slot &p : slots_)
		if (pending(p) && p.req.id == id && (!s || p.order < s->order))
			s = &p;
	const bool was_pending = s != nullptr;
	if (!s)
		for (slot &p : slots_)
			if (p.async && p.done && p.req.id == id) {
				s = &p;
				break;
			}
	if (!s)
		return false;
	if (was_pending) {
		// A time-out of 0 sets no limit here; the wait then ends when the request is done or its
		// own deadline passes.
		const int64_t end = timeout_us ? plat_mono_us() + timeout_us : 0;
		while (!s->done && !(s->deadline && plat_mono_us() > s->deadline)) {
			const int64_t left = end ? end - plat_mono_us() : 1'000'000;
			if (left <= 0)
				break;
			wait_us(lk, std::min<int64_t>(left, 1'000'000));
		}
		expire();
	}
	*result = s->result;
	return true;
}

bool serial_requests::async_ended(guard_lock &, uint64_t id, int32_t kind, int32_t *result) const
{
	// Searched from the newest entry back, so an id used twice gives its latest outcome.
	for (size_t k = 1; k <= ended_.size(); k++) {
		const ended_request &e = ended_[(ended_next_ - k) % ended_.size()];
		if (e.id == id && e.kind == kind) {
			*result = e.result;
			return true;
		}
	}
	return false;
}

void serial_requests::async_settle_wait(guard_lock &lk, int64_t us)
{
	wait_us(lk, us);
	expire();
}
