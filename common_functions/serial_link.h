/*
 * serial_link.h - what every device protocol on a serial line shares: the
 * port's receive thread, a resumable frame gatherer driven by a row of
 * facts per protocol, and request slots whose deadline, acknowledgement and
 * resend policy are data.
 *
 * The port itself is a uart_handle (uart_functions.h), opened through the
 * platform's device calls. The receive thread and the request slots read
 * and wait on the platform clock (plat_mono_us, which a test may replace
 * with its own); the frame gatherer takes the times its caller gives. No
 * exception leaves these functions.
 */
#ifndef COMMON_FUNCTIONS_SERIAL_LINK_H
#define COMMON_FUNCTIONS_SERIAL_LINK_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common_functions/uart_functions.h"

/* ---- frames ---- */

/* One protocol's framing. A frame starts with one of `starts`; its length
 * is known from its first `header` bytes (frame_length), or it ends with
 * `end_byte`. Bytes of a frame that come more than gap_us after the
 * previous one start nothing (the frame is dropped); 0: no gap rule. */
struct serial_frame_rule {
	std::span<const uint8_t> starts;
	size_t max_length;
	size_t header; /* bytes frame_length needs; 0: delimited by end_byte */
	/* The whole frame's length from its header; 0 for a header that
	 * cannot begin a frame (the frame is dropped). */
	size_t (*frame_length)(std::span<const uint8_t> head);
	int32_t end_byte; /* -1: none */
	int64_t gap_us;
	/* A delimited frame that reaches max_length ends there (COMPLETE)
	 * instead of being dropped. */
	bool ends_when_full = false;
};

/* Gathers frames one byte at a time: each byte is looked at once, the
 * length is checked before a byte is kept, and nothing is re-scanned. */
class serial_framer {
public:
	enum result { IDLE, GATHERING, COMPLETE, DROPPED };

	explicit serial_framer(const serial_frame_rule &rule) : rule_(rule) { bytes_.reserve(rule.max_length); }

	/* Offers one byte received at now_us. COMPLETE: frame() holds the
	 * frame until the next call. DROPPED: the pending bytes (and this one)
	 * were thrown away. IDLE: the byte starts nothing. */
	result feed(uint8_t byte, int64_t now_us);
	std::span<const uint8_t> frame() const { return bytes_; }
	/* Bytes of an unfinished frame (empty when none). */
	std::span<const uint8_t> pending() const { return complete_ ? std::span<const uint8_t>() : bytes_; }
	/* For a line whose silence ends a frame: an unfinished frame whose
	 * last byte came more than quiet_us before now_us ends as it stands
	 * (COMPLETE, frame() holds it); else GATHERING or IDLE and nothing
	 * changes. */
	result expire(int64_t now_us, int64_t quiet_us);
	/* When the last byte was fed. */
	int64_t last_us() const { return last_us_; }
	void reset();

private:
	const serial_frame_rule &rule_;
	std::vector<uint8_t> bytes_;
	size_t want_ = 0; /* whole length once the header is known */
	int64_t last_us_ = 0;
	bool complete_ = false;
};

/* ---- the receive thread ---- */

/* What the receive thread hands its owner (called on that thread). */
struct serial_rx_sink {
	void *user = nullptr;
	/* One read's bytes. */
	void (*bytes)(void *user, const uint8_t *data, size_t count) = nullptr;
	/* The line has been quiet for partial_us since the last bytes: a
	 * frame still pending is given up. */
	void (*quiet)(void *user) = nullptr;
};

/* How a line is read. */
struct serial_rx_rule {
	const char *thread_name;
	size_t chunk;        /* bytes asked for in one read (at most 64) */
	int32_t wait_s;      /* read time-out */
	int64_t partial_us;  /* quiet time after which `quiet` is called */
	/* The read; nullptr: uart_read_data. Tests put a scripted line here. */
	int32_t (*read)(uart_handle *, void *, int32_t, int32_t) = nullptr;
};

/* One line's receive thread. Starts paused unless run() came first;
 * run() and pause() return once the thread has taken the state (wait false:
 * at once); stop() ends and joins it. Any thread. */
class serial_rx {
public:
	serial_rx() = default;
	~serial_rx() { stop(); }
	serial_rx(const serial_rx &) = delete;
	serial_rx &operator=(const serial_rx &) = delete;

	/* false when the thread cannot be made. */
	bool start(uart_handle *uart, const serial_rx_rule &rule, const serial_rx_sink &sink);
	void run(bool wait = true) { drive(RUN, RUNNING, wait); }
	void pause(bool wait = true) { drive(PAUSE, PAUSED, wait); }
	void stop();
	bool running() const { return state_.load() == RUNNING; }

private:
	enum state { PAUSE, PAUSED, RUN, RUNNING, STOP };
	void loop();
	void drive(state ask, state want, bool wait);

	uart_handle *uart_ = nullptr;
	serial_rx_rule rule_{};
	serial_rx_sink sink_{};
	std::atomic<int32_t> state_{PAUSED};
	std::mutex lock_;
	std::condition_variable changed_;
	std::thread thread_; /* under lock_ */
};

/* ---- request slots ---- */

/* The policy of one kind of request: it fails (-1) when reply_us pass
 * after the first sending without its reply. It is sent again each
 * resend_us (0: never) while neither its reply nor, for a request that is
 * acknowledged, its acknowledgement has come, at most `resends` times. It
 * waits at most slot_wait_us for a free slot (0: as long as it takes). */
struct serial_request_policy {
	int64_t reply_us;
	int64_t resend_us = 0;
	int32_t resends = 0;
	bool acknowledged = false;
	int64_t slot_wait_us = 0;
};

/* A frame's match for a waiting request: true when it answers it. */
using serial_match = bool (*)(const void *want, std::span<const uint8_t> frame);

/* ---- asynchronous requests ----
 *
 * For a device that acknowledges a command at once with a key (a socket
 * number) and completes it later: the completion names the key, or (a reply
 * that came without acknowledgement) goes to the oldest request still
 * unacknowledged. A newer acknowledgement with the same key orphans the
 * older request. The sender may leave once acknowledged; the request stays
 * in its slot until completed, ended by its kind, or past its deadline, and
 * its outcome can be waited for later by its id. */

/* How an asynchronous request is sent. */
struct serial_async_policy {
	int64_t flow_us;    /* longest wait for a free slot with no acknowledgement outstanding */
	int64_t ack_us;     /* how long one sending waits for its acknowledgement */
	int32_t attempts;   /* sendings in all while nothing acknowledges or answers */
	int64_t backoff_us; /* pause before sending again: attempts so far times this */
	int64_t orphan_us;  /* bound for an untracked request whose key a newer one took */
	int32_t bad_length; /* result of a completion of the wrong length */
};

/* One asynchronous request as its owner describes it. */
struct serial_async_request {
	uint64_t id = 0;
	int32_t kind = 0;
	/* Its end is reported to the settled hook and remembered for a later
	 * wait on its id; it is ended by kind rather than orphaned. */
	bool tracked = false;
	bool wait = false;       /* wait for the completion, not just the acknowledgement */
	int64_t timeout_us = 0;  /* deadline after the sending; 0: none */
	size_t expected_len = 0; /* completion length; 0: any */
	int32_t facts[4] = {};   /* the owner's, read back from pending requests */
};

/* Called under the guard. */
struct serial_async_hooks {
	void *user = nullptr;
	void (*settled)(void *user, const serial_async_request &req, int32_t result) = nullptr;
	/* A sending nothing acknowledged or answered is given up before the next attempt. */
	void (*abandoned)(void *user) = nullptr;
};

/* What a received completion did. */
struct serial_async_outcome {
	bool taken = false;
	uint64_t id = 0;
	int32_t result = 0;
};

/* A fixed number of slots; senders wait for a free one. Any thread. */
class serial_requests {
public:
	/* Results of async_send besides the completion's own. */
	static constexpr int32_t ACKNOWLEDGED = 1, PENDING = -999, NO_SLOT = -1000, SEND_FAILED = -1001;

	/* guard: the owner's lock, held around every async_* call (their
	 * waits release it); nullptr: the slots' own. */
	explicit serial_requests(size_t slots, std::mutex *guard = nullptr, const serial_async_hooks &hooks = {})
		: lock_(guard ? *guard : own_), hooks_(hooks), slots_(slots)
	{
	}
	~serial_requests() { close(); }
	serial_requests(const serial_requests &) = delete;
	serial_requests &operator=(const serial_requests &) = delete;

	using guard_lock = std::unique_lock<std::mutex>;

	/* Sends `frame` once a slot is free and no acknowledgement is
	 * outstanding (NO_SLOT after policy.flow_us), and waits policy.ack_us
	 * for its acknowledgement. Nothing acknowledged or answered: given up
	 * (-3 to a tracked request's hook) and sent again after a back-off,
	 * policy.attempts times in all, then -3. Answered: the completion's
	 * result. Acknowledged: ACKNOWLEDGED, or with req.wait the result of a
	 * completion within req.timeout_us (1 s when 0), else PENDING. The
	 * reply's bytes go to `reply` (*reply_n its length). SEND_FAILED: the
	 * sending failed (the request ends with -3). */
	int32_t async_send(guard_lock &lk, std::span<const uint8_t> frame,
			   int32_t (*send)(void *, const uint8_t *, int32_t), void *port,
			   const serial_async_policy &policy, const serial_async_request &req, std::span<uint8_t> reply,
			   size_t *reply_n);
	/* An acknowledgement carrying `key`. */
	void async_ack(guard_lock &lk, int32_t key);
	/* A completion carrying `key`: `error` with error_result, else 0 (or
	 * the policy's bad_length). */
	serial_async_outcome async_complete(guard_lock &lk, int32_t key, std::span<const uint8_t> frame, bool error,
					    int32_t error_result);
	/* The oldest pending request `pick` accepts; nullptr when none. The
	 * pointer is good until the guard is released. */
	using async_pick = bool (*)(const serial_async_request &req, const void *arg);
	const serial_async_request *async_find(guard_lock &lk, async_pick pick, const void *arg) const;
	/* Ends a pending request async_find gave with `result`. */
	void async_end(guard_lock &lk, const serial_async_request *req, int32_t result);
	/* Waits for the request `id` (pending, or the last settled one still in
	 * its slot) up to timeout_us (0: until its deadline). false when there
	 * is none; else *result holds its result (PENDING when unsettled,
	 * ACKNOWLEDGED when its sender left before the completion). */
	bool async_wait(guard_lock &lk, uint64_t id, int64_t timeout_us, int32_t *result);
	/* The result of the tracked request `id` of `kind` among the last that
	 * ended; false when none is remembered. */
	bool async_ended(guard_lock &lk, uint64_t id, int32_t kind, int32_t *result) const;
	/* Waits up to `us` for any change of the requests, then ends those past
	 * their deadline. */
	void async_settle_wait(guard_lock &lk, int64_t us);

	/* Sends `frame` with `send` and waits by `policy` for a frame that
	 * `match` accepts against `want`, which is copied into `reply` (its
	 * first reply.size() bytes; *reply_n its length). 0 answered; -1 no
	 * answer in time; -2 no slot came free in time (nothing was sent); -3
	 * closed or the sending failed. */
	int32_t transact(std::span<const uint8_t> frame, int32_t (*send)(void *, const uint8_t *, int32_t),
			 void *port, const serial_request_policy &policy, serial_match match, const void *want,
			 std::span<uint8_t> reply, size_t *reply_n);

	/* A received frame: true when a waiting request took it. */
	bool offer_reply(std::span<const uint8_t> frame);
	/* A received acknowledgement: it goes to the oldest waiting request
	 * that expects one and has none yet (acknowledgements come in order).
	 * true when one took it. */
	bool offer_ack();
	/* Wakes every waiter with -1 and refuses new requests (-3). */
	void close();

private:
	enum async_state { SENT, ACKED, COMPLETED, FAILED };
	/* An unacknowledged request has key 0; one that can take no
	 * acknowledgement (orphaned, or answered without one) NO_KEY. */
	static constexpr int32_t NO_KEY = -1;
	struct slot {
		bool busy = false, done = false, acked = false, wants_ack = false;
		uint64_t order = 0;
		uint64_t freed = 0; /* free slots are taken oldest freed first */
		serial_match match = nullptr;
		const void *want = nullptr;
		std::span<uint8_t> reply;
		size_t reply_n = 0;
		/* asynchronous */
		bool async = false, held = false; /* held: its sender still reads the outcome */
		async_state state = SENT;
		int32_t key = 0, result = PENDING;
		int64_t deadline = 0;
		const serial_async_policy *policy = nullptr;
		serial_async_request req{};
		std::vector<uint8_t> kept;
	};
	struct ended_request {
		uint64_t id;
		int32_t kind, result;
	};
	slot *free_slot();
	bool pending(const slot &s) const { return s.async && s.busy && !s.done; }
	bool awaiting_ack() const;
	void settle(slot &s, int32_t result);
	void release(slot &s);
	void expire();
	slot *slot_of(const serial_async_request *req);
	void wait_us(guard_lock &lk, int64_t us);

	std::mutex own_;
	std::mutex &lock_;
	serial_async_hooks hooks_;
	std::condition_variable cond_;
	std::vector<slot> slots_;
	uint64_t sent_ = 0, freed_ = 0;
	bool closing_ = false;
	std::array<ended_request, 8> ended_{};
	size_t ended_next_ = 0;
};

#endif
