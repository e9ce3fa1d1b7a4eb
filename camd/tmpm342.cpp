/*
 * tmpm342.cpp - lens microcontroller back end.
 *
 * Sections: the lens line; the object; I/O queue and receive
 * thread; transactions; video-input sync thread; frames of the command set;
 * worker (start-up, status poll, jobs 10-36); operation-table slots; the
 * update frame.
 */
#include "camd/tmpm342.h"

#include "camd/zf_lens.h"
#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "common_functions/serial_link.h"
#include "common_functions/uart_functions.h"
#include "component/events/ae_monitor.h"
#include "component/events/event_manager.h"
#include "component/events/eventm_digital_io.h"
#include "component/hal-ambarella/common/amba_common.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// Silence after the last byte that ends an unfinished frame. arm_gap schedules the check by it and
// tmpm342_line_tick tests it, so both must use the same value.
constexpr int64_t kGapUs = 50000;
constexpr int64_t kResendUs = 200000;
constexpr int32_t kMaxResends = 3;
constexpr int32_t kQueueJobs = 5;

/* I/O jobs. */
enum { IO_START = 1, IO_TICK = 2, IO_BYTES = 3 };
/* Worker jobs (10..36: the lens commands). */
enum {
	WK_START = 1,
	WK_POLL = 2,
	WK_SEND = 7,
	WK_INQUIRE = 8,
	WK_DONE = 9,
	// WK_RAW to WK_ONVIF must stay one unbroken range: worker_job reads p1 as job_args for each
	// number in it. WK_SNAPSHOT lies outside because its p1 is a tmpm342_status.
	WK_RAW = 10,
	WK_ZOOM_CONTINUE = 11,
	WK_GET_POS = 12,
	WK_STOP_ZOOM = 13,
	WK_STOP_FOCUS = 14,
	WK_FOCUS_CONTINUE = 15,
	WK_FOCUS_RELATIVE = 16,
	WK_ONE_PUSH_AF = 17,
	WK_ZOOM_ABSOLUTE = 19,
	WK_FOCUS_ABSOLUTE = 20,
	WK_INIT_LENS = 21,
	WK_CALIBRATE = 22,
	WK_FOCUS_MODE = 23,
	WK_AF_MODE = 24,
	WK_AF_SENSITIVITY = 25,
	WK_SELF_RETURN = 26,
	WK_IRLED_MODE = 27,
	WK_IRCUT = 28,
	WK_PWM_NEAR = 29,
	WK_PWM_FAR = 30,
	WK_IRIS_LEVEL = 31,
	WK_SELF_RETURN_TIME = 32,
	WK_SAVE_SELF_RETURN = 33,
	WK_ZOOM_TRIGGER = 34,
	WK_SAVE_TRIGGER = 35,
	WK_ONVIF = 36,
	WK_SNAPSHOT = 40, /* tmpm342_get_status */
};

/* The current lens settings, in the order they are re-sent at start-up. */
enum {
	// tmpm342_create copies the first S_COUNT integers of tmpm342_settings straight into an array
	// indexed by these names, so the order here and the order of the fields there have to change
	// together.
	S_FOCUS_MODE,
	S_NEAR_LIMIT,
	S_AF_SENSITIVITY,
	S_AF_MODE,
	S_OPTION_A,
	S_OPTION_B,
	S_IRLED_MODE,
	S_IRCUT,
	S_NEAR_LEVEL,
	S_FAR_LEVEL,
	S_IRIS_INDEX,
	S_IRIS_POSITION,
	S_COUNT
};

constexpr int64_t kPollMs = 100;
constexpr int32_t kHoldPolls = 6;
constexpr int32_t kVersionTries = 7;
std::atomic<int32_t> g_start_pause_ms{5000};

// Iris position for each level index: level 2 gives 918. The table for lens 11 has 16 entries
// instead of 15, with 100 at index 14 before the closing 0.
constexpr int32_t kIrisTable10[] = {0, 500, 918, 872, 859, 844, 810, 776, 714, 652, 516, 381, 290, 199, 0};
constexpr int32_t kIrisTable11[] = {0, 500, 918, 872, 859, 844, 810, 776, 714, 652, 516, 381, 290, 199, 100, 0};

/* ================================ the line ================================ */

constexpr uint8_t k_lens_starts[] = {0x88, 0x90};
/* The gap is the line's (tmpm342_line_tick), not the gatherer's: a byte
 * after a gap may start the next frame. */
constexpr serial_frame_rule k_lens_frames = {.starts = k_lens_starts,
					     .max_length = TMPM342_FRAME_MAX,
					     .header = 0,
					     .frame_length = nullptr,
					     .end_byte = 0xFF,
					     .gap_us = 0,
					     .ends_when_full = true};

/* Lost frames are sent again each 200 ms, three times at most; the fourth
 * silence of 200 ms ends the request. */
constexpr serial_request_policy k_lens_policy = {
	.reply_us = (kMaxResends + 1) * kResendUs, .resend_us = kResendUs, .resends = kMaxResends};

// A frame shorter than two bytes yields 0, a kind that none of the tests below look for, so they
// need no length check of their own before calling this.
uint8_t kind_of(std::span<const uint8_t> f)
{
	return f.size() > 1 ? f[1] : 0;
}

bool is_ack(std::span<const uint8_t> f)
{
	return f.size() == 3 && (kind_of(f) == 0x41 || kind_of(f) == 0x42);
}

/* A command's own frames: any but the completion of an earlier command. */
bool command_match(const void *, std::span<const uint8_t> f)
{
	// If a late 51 or 52 frame were taken here, it would fail is_ack and the new command would be
	// reported as refused before the lens had answered it.
	return !(f.size() == 3 && (kind_of(f) == 0x51 || kind_of(f) == 0x52));
}

/* A frame cut short by the gap or the length never ends in FF here. */
bool inquiry_match(const void *, std::span<const uint8_t> f)
{
	// The kind is tested first, which also keeps back() from being called on an empty frame:
	// kind_of gives 0 for that.
	return kind_of(f) == 0x50 && f.back() == 0xFF;
}

bool raw_match(const void *, std::span<const uint8_t>)
{
	return true;
}

// Indexed by the request kind in tmpm342_line_transact, so the order must follow the values of
// TMPM342_COMMAND, TMPM342_INQUIRY and TMPM342_RAW.
constexpr serial_match k_matches[] = {command_match, inquiry_match, raw_match};

/* A write that fails is a frame lost on the line: the resends cover it. */
int32_t write_frame(void *port, const uint8_t *b, int32_t n)
{
	uart_write_data(static_cast<uart_handle *>(port), b, n);
	return 0;
}

} // namespace

// Joins the two directions of the serial line. Received bytes are cut into frames by the framer on
// the I/O queue's thread, and each finished frame is offered to the request that waits in
// tmpm342_line_transact on another thread. The port is used for sending only and belongs to the
// caller.
struct tmpm342_line {
	uart_handle *uart;
	serial_framer framer{k_lens_frames};
	serial_requests requests{1};
	explicit tmpm342_line(uart_handle *u) : uart(u) {}
};

tmpm342_line *tmpm342_line_create(uart_handle *uart)
{
	return new (std::nothrow) tmpm342_line(uart);
}

void tmpm342_line_destroy(tmpm342_line *line)
{
	delete line;
}

int32_t tmpm342_line_feed(tmpm342_line *line, const uint8_t *bytes, int32_t count, int64_t now_us)
{
	if (!line || !bytes)
		return 0;
	int32_t ended = 0;
	for (int32_t i = 0; i < count; i++)
		if (line->framer.feed(bytes[i], now_us) == serial_framer::COMPLETE) {
			// Offered at once, before the next byte enters the framer, so one call with several
			// frames in it delivers each of them in turn. The return value only says whether at
			// least one frame ended.
			line->requests.offer_reply(line->framer.frame());
			ended = 1;
		}
	return ended;
}

int32_t tmpm342_line_tick(tmpm342_line *line, int64_t now_us)
{
	// A frame ended by silence is offered like a complete one. A raw request accepts it as it is,
	// while an inquiry turns it down when the closing FF is missing.
	if (!line || line->framer.expire(now_us, kGapUs) != serial_framer::COMPLETE)
		return 0;
	line->requests.offer_reply(line->framer.frame());
	return 1;
}

int32_t tmpm342_line_transact(tmpm342_line *line, int32_t kind, tmpm342_request *req, int64_t limit_us)
{
	// A null port ends the request here, without waiting for the reply time. That is the state of
	// the line until IO_START has succeeded.
	if (!line || !req || !line->uart || kind < TMPM342_COMMAND || kind > TMPM342_RAW)
		return TMPM342_NO_ANSWER;
	// A raw exchange takes its time limit from the caller; commands and inquiries use the fixed
	// policy of 800 ms in total with resends.
	const serial_request_policy raw_policy = {.reply_us = limit_us};
	const int32_t n = std::clamp(req->frame_length, 0, TMPM342_FRAME_MAX);
	size_t got = 0;
	const int32_t r = line->requests.transact({req->frame, static_cast<size_t>(n)}, write_frame, line->uart,
						  kind == TMPM342_RAW ? raw_policy : k_lens_policy, k_matches[kind],
						  nullptr, req->reply, &got);
	// A failed request reports length 0, so a caller that goes by the length does not read
	// leftover bytes of the reply buffer.
	req->reply_length = r == 0 ? static_cast<int32_t>(std::min<size_t>(got, TMPM342_FRAME_MAX)) : 0;
	if (r != 0)
		return TMPM342_NO_ANSWER;
	// command_match lets through frames that are no acknowledgement, so the check is made here: 90
	// 41 FF counts as answered, a four-byte reply as refused. Inquiries were already checked by
	// their matcher.
	if (kind == TMPM342_COMMAND && !is_ack({req->reply, static_cast<size_t>(req->reply_length)}))
		return TMPM342_REFUSED;
	return TMPM342_ANSWERED;
}

// State of one lens. The plan, settings, cfg, status and poll memory carry no lock: the worker's
// jobs use them one after another, which is why the slots post jobs instead of writing here. The
// atomics are what other threads may read directly, and stop_lock guards stopping.
struct tmpm342_data {
	int32_t lens_id = 0;
	uart_handle *uart = nullptr;
	int32_t vin_sync_pin = -1;
	serial_rx receiver;
	job_queue *io = nullptr;
	job_queue *worker = nullptr;
	/* its port is set once the receive thread runs */
	tmpm342_line line{nullptr};
	std::mutex update_lock;
	uint32_t update_seq = 0; /* under update_lock */
	uint64_t own_ids = 0;
	tmpm342_status status{}; /* positions and raw bits of the last poll */
	int32_t zoom_min = 0;
	int32_t zoom_max = 0;
	/* flags the front end reads from its own threads */
	std::atomic<int32_t> af_flag{0}, focus_moving{0}, zoom_moving{0};
	// The move in progress. run_plan advances step by one poll at a time, and kind
	// TMPM342_PLAN_NONE means there is nothing to do, whatever the other fields hold.
	struct {
		int32_t kind = 0, step = 0, zoom = 0, focus = 0;
	} plan;
	// 0: no self-return pending; 1: counting from idle_stamp_us; 2: the return move was ordered
	// and is under way.
	int32_t idle_state = 0;
	int64_t idle_stamp_us = 0;
	int32_t settings[S_COUNT] = {};
	const int32_t *iris_table = nullptr;
	int32_t iris_count = 0;
	// The position last passed to the report callback. It starts from the saved settings, so a
	// lens found where it was left causes no report.
	int32_t reported_zoom = 0;
	int32_t reported_focus = 0;
	tmpm342_settings cfg{};
	tmpm342_done_callback done = nullptr;
	tmpm342_report_callback report = nullptr;
	/* what the poll remembers from one run to the next */
	int32_t zoom_hold = 0, focus_hold = 0;
	// The position at the previous successful poll; run_plan and zoom_trigger compare against it
	// to see arrival and standstill.
	int32_t prev_zoom = 0, prev_focus = 0;
	int32_t prev_trigger = 0;
	int32_t polls = 0;
	/* the sync thread, and the stop signal that cuts the waits short */
	std::thread sync;
	std::mutex stop_lock;
	std::condition_variable stop_cv;
	bool stopping = false;
};

namespace {

/* The receive thread's bytes go to the parser on the I/O queue's thread. */
void received(void *user, const uint8_t *data, size_t count)
{
	auto *d = static_cast<tmpm342_data *>(user);
	jobq_remove_job(d->io, IO_BYTES, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	// The job is waited for, so the receive thread's buffer stays valid while the parser reads it
	// through the pointer in p1.
	jobq_add_job(d->io, 2, IO_BYTES, reinterpret_cast<int64_t>(data), static_cast<int64_t>(count), 1, 0);
}

/* One byte at a time, a second's wait; frame ends and gaps are the
 * line's (tmpm342_line_feed, tmpm342_line_tick). */
constexpr serial_rx_rule k_lens_line = {.thread_name = "m342_uart_rec", .chunk = 1, .wait_s = 1, .partial_us = 0};

/* While a frame is unfinished, a look one gap after its last byte. */
void arm_gap(tmpm342_data *d)
{
	// Replaces the earlier look, so at most one is queued however many bytes arrive.
	jobq_remove_job(d->io, IO_TICK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	if (d->line.framer.pending().empty())
		return;
	// With the last byte 20 ms ago, 30000 us are left and the job is set for 31 ms. The extra
	// millisecond makes up for the truncated division, so the look does not come before the gap is
	// over; an overdue one is set for 1 ms.
	const int64_t left_us = d->line.framer.last_us() + kGapUs - common_get_monotonic_us();
	jobq_add_delay_job(d->io, std::max<int64_t>(0, left_us / 1000) + 1, 1, IO_TICK, 0, 0, 0);
}

int32_t io_job(int32_t type, int64_t p1, int64_t p2, void *user)
{
	auto *d = static_cast<tmpm342_data *>(user);
	int32_t r = 0;
	switch (type) {
	case IO_START:
		// The line gets its port only after the receiver has started. Were it set earlier, a
		// request could go out with no thread there to read the answer.
		if (!d->uart || !d->receiver.start(d->uart, k_lens_line, {d, received, nullptr}))
			return JOBQ_CANCELLED;
		d->line.uart = d->uart;
		return 0;
	case IO_TICK:
		// If the look came too early the frame is still pending, and arm_gap then sets another
		// one.
		tmpm342_line_tick(&d->line, common_get_monotonic_us());
		arm_gap(d);
		return 0;
	case IO_BYTES:
		r = tmpm342_line_feed(&d->line, reinterpret_cast<const uint8_t *>(p1), static_cast<int32_t>(p2),
				      common_get_monotonic_us());
		arm_gap(d);
		return r;
	default:
		return JOBQ_CANCELLED;
	}
}

int32_t worker_job(int32_t type, int64_t p1, int64_t p2, void *user);
void sync_loop(tmpm342_data *d);

/* Sleeps ms unless the object is being destroyed; false then. */
bool pause_unless_stopping(tmpm342_data *d, int64_t ms)
{
	std::unique_lock lk(d->stop_lock);
	return !plat_wait_until(d->stop_cv, lk, plat_mono_us() + ms * 1000, [d] { return d->stopping; });
}

} // namespace

tmpm342_data *tmpm342_create(uart_handle *uart, int32_t vin_sync_pin, int32_t lens_id,
			     const tmpm342_settings *settings, tmpm342_done_callback done,
			     tmpm342_report_callback report)
{
	if (lens_id <= 0)
		return nullptr;
	tmpm342_data *d = nullptr;
	// Repeats until memory is available, so a null result of this function means only that lens_id
	// was not positive.
	while (!d)
		d = new (std::nothrow) tmpm342_data;
	d->lens_id = lens_id;
	d->uart = uart;
	d->vin_sync_pin = vin_sync_pin;
	ae_monitor_set_iris_limit(500);
	try {
		d->sync = std::thread(sync_loop, d);
	} catch (...) {
		/* no frame timing for the lens; it still works */
	}
	// Without a port the object has just the sync thread. Both queues stay null, and the slots
	// take their paths for a missing worker.
	if (!uart)
		return d;
	if (settings) {
		d->cfg = *settings;
		// Copies S_COUNT integers, 48 bytes, from the front of the structure; the fields there
		// must lie in the order of the S_ names.
		std::memcpy(d->settings, settings, sizeof d->settings);
	}
	d->reported_zoom = d->cfg.zoom_position;
	d->reported_focus = d->cfg.focus_position;
	d->done = done;
	d->report = report;
	d->io = jobq_create_with_name(kQueueJobs, io_job, d, "m342_io");
	// Other lens ids keep a zoom range of 0 to 0 and no iris table. send_iris_level then sends
	// only the mode frame, and the zoom conversions return an end of the range before they would
	// divide by zero.
	if (lens_id == 10) {
		d->zoom_max = 1527;
		d->iris_table = kIrisTable10;
		d->iris_count = static_cast<int32_t>(std::size(kIrisTable10));
	} else if (lens_id == 11) {
		d->zoom_max = 3014;
		d->iris_table = kIrisTable11;
		d->iris_count = static_cast<int32_t>(std::size(kIrisTable11));
	}
	/* The receive thread runs before the first request is sent. */
	jobq_add_job(d->io, 0, IO_START, 0, 0, 1, 0);
	d->worker = jobq_create_with_name(kQueueJobs, worker_job, d, "m342_work");
	// Not waited for: start-up can take seven tries with a pause of 5 seconds each, about 35
	// seconds, and the caller gets its object straight away.
	jobq_add_job(d->worker, 0, WK_START, 0, 0, 0, 0);
	return d;
}

int32_t tmpm342_start_receiving(tmpm342_data *d)
{
	if (!d)
		return -1;
	d->receiver.run(false);
	return 0;
}

int32_t tmpm342_stop_receiving(tmpm342_data *d)
{
	if (!d)
		return -1;
	d->receiver.pause(false);
	return 0;
}

void tmpm342_destroy(tmpm342_data *d)
{
	if (!d)
		return;
	{
		// Set under the lock the waiters hold while they test it, so a thread about to sleep
		// cannot miss the notification that follows.
		std::lock_guard lk(d->stop_lock);
		d->stopping = true;
	}
	plat_notify_all(d->stop_cv);
	if (d->sync.joinable())
		d->sync.join();
	/* A request still waiting ends now rather than at its deadline. */
	d->line.requests.close();
	// The order matters. The worker goes first because its jobs send over the line, then the
	// receiver because its thread posts to the I/O queue, and that queue last. Freeing the queue
	// earlier would leave the receive thread posting to a dead one.
	jobq_destroy(d->worker);
	d->receiver.stop();
	jobq_destroy(d->io);
	delete d;
}

int32_t tmpm342_send_command(tmpm342_data *d, uint64_t id, tmpm342_request *req)
{
	if (!d || !req || !d->io)
		return -1;
	const int32_t r = tmpm342_line_transact(&d->line, TMPM342_COMMAND, req, 0);
	// The done callback is due 100 ms later whatever the outcome, so a refused or unanswered
	// command is also reported as finished. Inquiries queue no such job.
	jobq_add_delay_job(d->worker, 100, 1, WK_DONE, 0, static_cast<int64_t>(id), 0);
	return r == TMPM342_ANSWERED ? 0 : -1;
}

int32_t tmpm342_inquire(tmpm342_data *d, uint64_t, tmpm342_request *req)
{
	if (!d || !req || !d->io)
		return -1;
	return tmpm342_line_transact(&d->line, TMPM342_INQUIRY, req, 0) == TMPM342_ANSWERED ? 0 : -1;
}

int32_t tmpm342_exchange_raw(tmpm342_data *d, uint64_t, const uint8_t *bytes, int32_t length, uint8_t *reply,
			     int64_t limit_us)
{
	if (!d || !bytes || !d->io || length < 0)
		return 0;
	tmpm342_request req{};
	req.frame_length = std::min(length, TMPM342_FRAME_MAX);
	std::memcpy(req.frame, bytes, static_cast<size_t>(req.frame_length));
	if (tmpm342_line_transact(&d->line, TMPM342_RAW, &req, limit_us) != TMPM342_ANSWERED)
		return 0;
	// No buffer size is passed in, so reply must have room for TMPM342_FRAME_MAX bytes. Input
	// longer than that was cut above.
	if (reply && req.reply_length > 0)
		std::memcpy(reply, req.reply, static_cast<size_t>(req.reply_length));
	return req.reply_length;
}

int32_t tmpm342_inquire_status(tmpm342_data *d, uint64_t id)
{
	if (!d)
		return -1;
	tmpm342_request req{};
	const uint8_t f[] = {0x81, 0x09, 0x7E, 0x7E, 0x00, 0xFF};
	std::memcpy(req.frame, f, sizeof f);
	req.frame_length = sizeof f;
	// Byte 14 is the last one read below, hence at least 15 bytes. On failure the status of the
	// previous poll stays untouched.
	if (tmpm342_inquire(d, id, &req) != 0 || req.reply_length < 15)
		return -1;
	const uint8_t *r = req.reply;
	auto word = [](const uint8_t *p) {
		// The lens sends a 16-bit value as four low nibbles: 00 05 0F 07 is 0x05F7, or 1527. The
		// cast to int16_t keeps the sign, so 0F 0F 0F 0F is -1.
		return static_cast<int32_t>(static_cast<int16_t>(((p[0] & 0xF) << 12) | ((p[1] & 0xF) << 8) |
								 ((p[2] & 0xF) << 4) | (p[3] & 0xF)));
	};
	d->status.zoom = word(r + 2);
	d->status.focus = word(r + 8);
	// The lens sets bit 0 for mode 0, the reverse of the stored number. The stored setting follows
	// the lens, so a mode it changed by itself is taken over at the next poll.
	d->status.focus_mode = (r[13] & 1) ? 0 : 1;
	d->settings[S_FOCUS_MODE] = d->status.focus_mode;
	// Bits 2, 1 and 0 of one byte: 0x05 means autofocus running, focus still, zoom moving.
	d->status.af_running = (r[14] >> 2) & 1;
	d->status.focus_executing = (r[14] >> 1) & 1;
	d->status.zoom_executing = r[14] & 1;
	return 0;
}

namespace {
void snapshot(tmpm342_data *d, tmpm342_status *out)
{
	*out = d->status;
	// Filled in after the copy, because these values are kept outside d->status and the copy would
	// overwrite them.
	out->af_flag = d->af_flag.load();
	out->focus_moving = d->focus_moving.load();
	out->zoom_moving = d->zoom_moving.load();
	out->plan_kind = d->plan.kind;
	out->plan_step = d->plan.step;
	out->plan_zoom = d->plan.zoom;
	out->plan_focus = d->plan.focus;
	out->idle_state = d->idle_state;
	out->polls = d->polls;
}
} // namespace

int32_t tmpm342_get_status(tmpm342_data *d, tmpm342_status *out)
{
	if (!d || !out)
		return -1;
	// Run as a job so the copy falls between two polls, never in the middle of one; the wait keeps
	// out valid. Any result but 0 leads to a direct copy, so WK_SNAPSHOT has to return 0.
	if (!d->worker || jobq_add_job(d->worker, 2, WK_SNAPSHOT, reinterpret_cast<int64_t>(out), 0, 1, 0) != 0)
		snapshot(d, out);
	return 0;
}

void tmpm342_set_start_pause_ms(int32_t ms)
{
	// Zero or a negative value restores the 5 seconds. job_start reads it anew at each try, so a
	// change takes effect from the next pause.
	g_start_pause_ms.store(ms > 0 ? ms : 5000);
}


/* ================================ video-input sync ================================ */

namespace {

/* One pulse on the sync pin per video-input frame: the lens times its
 * moves and the update frames by it. */
void sync_loop(tmpm342_data *d)
{
	pthread_setname_np(pthread_self(), "m342_vin_int");
	int fd = -1;
	// The file may not be there yet, so opening is tried once a second. Leaving here needs no
	// close, as no descriptor was obtained.
	while ((fd = dev_open("/proc/ambarella/vin0_idsp", O_RDONLY)) < 0)
		if (!pause_unless_stopping(d, 1000))
			return;
	for (;;) {
		{
			std::lock_guard lk(d->stop_lock);
			if (d->stopping)
				break;
		}
		/* Waits in slices, so destruction is not held up by a stopped
		 * video input. */
		pollfd p{fd, POLLIN, 0};
		const int ready = dev_poll(&p, 1, 100);
		if (ready == 0)
			continue;
		uint8_t b[8];
		const bool ok = ready > 0 && dev_read(fd, b, sizeof b) >= 0;
		if (!ok)
			std::printf("read error.\n");
		// A pin below 1 means no pulse is wanted; the loop goes on reading all the same. The pulse
		// is high for about 100 microseconds.
		if (d->vin_sync_pin >= 1) {
			ambac_gpio_set_status(d->vin_sync_pin, 1);
			std::this_thread::sleep_for(std::chrono::microseconds(100));
			ambac_gpio_set_status(d->vin_sync_pin, 0);
		}
		/* A broken file would otherwise spin this thread. */
		if (!ok && !pause_unless_stopping(d, 100))
			break;
	}
	dev_close(fd);
}

/* ================================ frames ================================ */

/* A frame's bytes, with room for a nibble-coded word. */
struct frame_bytes {
	// Nothing checks n against the array, so heads must stay short. The longest frame built from
	// this type has 9 bytes: four of head, four of word and the end byte.
	uint8_t b[TMPM342_FRAME_MAX] = {};
	int32_t n = 0;
	frame_bytes(std::initializer_list<uint8_t> head)
	{
		for (uint8_t v : head)
			b[n++] = v;
	}
	frame_bytes &word(int32_t v)
	{
		// The reverse of the decoding in tmpm342_inquire_status: 1527 becomes 00 05 0F 07. Using
		// one nibble per byte also means that no part of a value can be mistaken for the end byte
		// FF.
		const auto u = static_cast<uint16_t>(v);
		for (int shift = 12; shift >= 0; shift -= 4)
			b[n++] = static_cast<uint8_t>((u >> shift) & 0x0F);
		return *this;
	}
	frame_bytes &end()
	{
		b[n++] = 0xFF;
		return *this;
	}
};

uint64_t own_id(tmpm342_data *d)
{
	// Ids for commands the worker sends by itself run 1, 2, 3, 4, 0 and round again. They reach
	// the done callback like those of the front end.
	d->own_ids = (d->own_ids + 1) % 5;
	return d->own_ids;
}

/* Sends one command frame; 0 when acknowledged. */
int32_t send(tmpm342_data *d, uint64_t id, const frame_bytes &f)
{
	tmpm342_request req{};
	std::memcpy(req.frame, f.b, static_cast<size_t>(f.n));
	req.frame_length = f.n;
	return tmpm342_send_command(d, id, &req);
}

uint8_t nib(int32_t v)
{
	return static_cast<uint8_t>(v & 0x0F);
}

int32_t zoom_stop(tmpm342_data *d, uint64_t id)
{
	return send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x07, 0x00}.end());
}

/* Tele drives 2p, wide 3p. */
int32_t zoom_drive(tmpm342_data *d, uint64_t id, bool tele, int32_t p)
{
	// Speed 7 toward tele gives 0x27, speed 2 toward wide 0x32. The mask keeps a larger speed from
	// spilling into the direction bits.
	return send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x07, static_cast<uint8_t>((tele ? 0x20 : 0x30) | (p & 7))}.end());
}

int32_t zoom_direct(tmpm342_data *d, uint64_t id, int32_t pos)
{
	return send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x47}.word(pos).end());
}

int32_t focus_stop(tmpm342_data *d, uint64_t id)
{
	return send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x08, 0x00}.end());
}

int32_t focus_direct(tmpm342_data *d, uint64_t id, int32_t pos)
{
	return send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x48}.word(pos).end());
}

int32_t send_focus_mode(tmpm342_data *d, uint64_t id, int32_t v)
{
	return send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x38, static_cast<uint8_t>(v == 0 ? 0x02 : 0x03)}.end());
}

int32_t send_near_limit(tmpm342_data *d, uint64_t id, int32_t v)
{
	return send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x28}.word(v).end());
}

int32_t send_af_sensitivity(tmpm342_data *d, uint64_t id, int32_t v)
{
	// The lens counts from 1 where the setting counts from 0, so a stored 0 is sent as 1.
	return send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x58, nib(v + 1)}.end());
}

int32_t send_af_mode(tmpm342_data *d, uint64_t id, int32_t v)
{
	return send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x57, nib(v)}.end());
}

int32_t send_option(tmpm342_data *d, uint64_t id, uint8_t which, int32_t v)
{
	return send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x57, which, nib(v)}.end());
}

int32_t send_irled_mode(tmpm342_data *d, uint64_t id, int32_t v)
{
	return send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x11, nib(v)}.end());
}

int32_t send_ircut(tmpm342_data *d, uint64_t id, int32_t v)
{
	// The setting is shifted by two on the line: 0 is sent as 2 and 1 as 3.
	return send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x01, nib(v + 2)}.end());
}

/* IR LED duty: 0 for 0 or below, else within 10..100. */
int32_t duty_of(int32_t v)
{
	// A small positive value is raised, not switched off: 5 becomes 10, and 150 becomes 100.
	return v <= 0 ? 0 : std::clamp(v, 10, 100);
}

/* The near (05, 07) or far (06, 08) pair with one id; 0 when both were
 * acknowledged. */
int32_t send_duty(tmpm342_data *d, uint64_t id, bool far, int32_t duty)
{
	// The duty travels as two nibbles: 100 is 0x64 and goes out as 06 04. The second frame is sent
	// even if the first was refused.
	const auto hh = static_cast<uint8_t>(duty >> 4), ll = nib(duty);
	const int32_t a = send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x11, far ? uint8_t{0x06} : uint8_t{0x05}, hh, ll}.end());
	const int32_t b = send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x11, far ? uint8_t{0x08} : uint8_t{0x07}, hh, ll}.end());
	return a == 0 && b == 0 ? 0 : -1;
}

/* The iris mode frame and, with a table, the iris direct frame of index i
 * (limited to the table). *index and *position get what was used. */
int32_t send_iris_level(tmpm342_data *d, uint64_t id, int32_t i, int32_t *index, int32_t *position)
{
	// With a table of 15 entries, 20 becomes 14. Without a table the count is 0 and the upper
	// limit -1, which the outer max turns back into 0.
	i = std::max(0, std::min(i, d->iris_count - 1));
	int32_t r = send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x0B, static_cast<uint8_t>(i == 1 ? 0x04 : 0x05)}.end());
	*index = i;
	// Without a table *position keeps its old value, while *index has already been set.
	if (d->iris_table && d->iris_count > 0) {
		*position = d->iris_table[i];
		if (send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x4B}.word(*position).end()) != 0)
			r = -1;
	}
	return r;
}

/* ================================ worker ================================ */

/* What a slot hands its job; lives on the slot's stack while it waits. */
struct job_args {
	// The meaning of a, b, p and q depends on the job. result starts at 0, which post_setting
	// reads as success, so a job that can fail has to write it.
	int32_t a = 0, b = 0;
	void *p = nullptr, *q = nullptr;
	int64_t limit_us = 0;
	int32_t result = 0;
};

void clear_plan(tmpm342_data *d)
{
	d->plan.kind = TMPM342_PLAN_NONE;
}

void arm_idle(tmpm342_data *d)
{
	d->idle_state = 1;
	d->idle_stamp_us = common_get_monotonic_us();
}

void set_plan(tmpm342_data *d, int32_t kind, int32_t zoom, int32_t focus)
{
	// Replaces any plan under way. Starting at step 0 makes the next poll stop both motors before
	// the new goal is sent.
	d->plan.kind = kind;
	d->plan.step = 0;
	d->plan.zoom = zoom;
	d->plan.focus = focus;
}

void job_start(tmpm342_data *d)
{
	char version[16] = "0.0";
	for (int32_t i = 0; i < kVersionTries; i++) {
		tmpm342_request req{};
		const uint8_t f[] = {0x81, 0x09, 0x00, 0x02, 0xFF};
		std::memcpy(req.frame, f, sizeof f);
		req.frame_length = sizeof f;
		// Bytes 6 and 7 carry the version, so fewer than 8 count as no answer: 1 and 4 give "1.4".
		// If all tries fail, "0.0" is reported.
		const bool ok = tmpm342_inquire(d, own_id(d), &req) == 0 && req.reply_length >= 8;
		if (ok)
			std::snprintf(version, sizeof version, "%d.%d", req.reply[6], req.reply[7]);
		// The pause also follows a successful answer, before the settings go out. When destruction
		// cuts it short, start-up ends here and no poll is queued.
		if (!pause_unless_stopping(d, g_start_pause_ms.load()))
			return;
		if (ok)
			break;
	}
	if (d->report)
		d->report(5, version);

	/* The lens forgets its settings when it loses power: send them all. */
	const int32_t *s = d->settings;
	send_focus_mode(d, own_id(d), s[S_FOCUS_MODE]);
	send_near_limit(d, own_id(d), s[S_NEAR_LIMIT]);
	send_af_sensitivity(d, own_id(d), s[S_AF_SENSITIVITY]);
	send_af_mode(d, own_id(d), s[S_AF_MODE]);
	send_option(d, own_id(d), 0x17, s[S_OPTION_A]);
	send_option(d, own_id(d), 0x18, s[S_OPTION_B]);
	send_irled_mode(d, own_id(d), s[S_IRLED_MODE]);
	send_ircut(d, own_id(d), s[S_IRCUT]);
	send(d, own_id(d), frame_bytes{0x81, 0x01, 0x04, 0x11, 0x04}.end());
	send_duty(d, own_id(d), false, duty_of(s[S_NEAR_LEVEL]));
	send_duty(d, own_id(d), true, duty_of(s[S_FAR_LEVEL]));
	// Local outputs, so the stored iris index and position stay as they were loaded.
	int32_t index = 0, position = 0;
	send_iris_level(d, own_id(d), s[S_IRIS_INDEX], &index, &position);

	// Takes the lens back to its saved position. In focus mode 0 only the zoom is driven, since
	// the lens then focuses by itself; otherwise the focus follows once the zoom has arrived.
	set_plan(d, s[S_FOCUS_MODE] == 0 ? TMPM342_PLAN_ZOOM : TMPM342_PLAN_ZOOM_FOCUS, d->reported_zoom,
		 d->reported_focus);
	arm_idle(d);
	// The removal keeps a single chain of polls; job_poll does the same when it queues its
	// successor.
	jobq_remove_job(d->worker, WK_POLL, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	jobq_add_delay_job(d->worker, 1, 1, WK_POLL, 0, 0, 0);
}

/* One step of the move plan. */
void run_plan(tmpm342_data *d)
{
	// Called once per successful poll. A zoom and focus plan runs: stop both, drive zoom, wait for
	// arrival, stop zoom and wait a poll, drive focus, wait for arrival. Each step returns, so the
	// next one works with a freshly read position.
	auto &p = d->plan;
	if (p.kind == TMPM342_PLAN_NONE)
		return;
	if (p.kind > TMPM342_PLAN_ZOOM_FOCUS || p.step > 4 || (p.kind != TMPM342_PLAN_ZOOM_FOCUS && p.step > 1)) {
		p.kind = TMPM342_PLAN_NONE;
		return;
	}
	const int32_t zoom = d->status.zoom;
	switch (p.step) {
	case 0:
		zoom_stop(d, own_id(d));
		focus_stop(d, own_id(d));
		p.step = 1;
		return;
	case 1:
		// A plan with one goal ends as soon as its move is sent; only the combined plan waits for
		// arrival, because focus must follow zoom.
		if (p.kind == TMPM342_PLAN_FOCUS) {
			focus_direct(d, own_id(d), p.focus);
			p.kind = TMPM342_PLAN_NONE;
			return;
		}
		zoom_direct(d, own_id(d), p.zoom);
		if (p.kind == TMPM342_PLAN_ZOOM)
			p.kind = TMPM342_PLAN_NONE;
		else
			p.step = 2;
		return;
	case 2:
		// Compares with the previous poll, so arrival is noticed one poll after the lens got
		// there. Two equal readings away from the goal mean it stands still, and step 1 sends the
		// goal again.
		if (p.zoom == d->prev_zoom) {
			zoom_stop(d, own_id(d));
			p.step = 3;
		} else if (d->prev_zoom == zoom) {
			p.step = 1; /* it stopped short: drive again */
		}
		return;
	case 3:
		focus_direct(d, own_id(d), p.focus);
		p.step = 4;
		return;
	case 4:
		if (p.focus == d->prev_focus)
			p.kind = TMPM342_PLAN_NONE;
		return;
	default:
		p.kind = TMPM342_PLAN_NONE;
		return;
	}
}

/* A moving flag that stays up for six polls after its bit fell. */
void hold_flag(std::atomic<int32_t> &flag, int32_t &hold, bool moving)
{
	// Six quiet polls raise hold from 0 to 6 with the flag still up, and the seventh clears it.
	// One moving poll in between starts the count again, so short breaks between moves do not
	// show.
	if (moving) {
		flag.store(1);
		hold = 0;
	} else if (hold < kHoldPolls) {
		hold++;
	} else {
		flag.store(0);
	}
}

void self_return(tmpm342_data *d)
{
	if (!d->cfg.self_return_enable)
		return;
	// Movement restarts the idle time unless it is the return move itself. After that move state 2
	// falls to 0, so the lens does not return again until a move or a command arms the timer. The
	// poll must update zoom_moving before calling this, or state 2 would end before the move
	// began.
	const bool moving = d->zoom_moving.load() == 1;
	if (moving) {
		if (d->idle_state != 2)
			arm_idle(d);
	} else if (d->idle_state == 1) {
		// Whole seconds, truncated: with a setting of 60, 59.9 seconds still count as 59 and the
		// lens waits.
		const int64_t idle_s = (common_get_monotonic_us() - d->idle_stamp_us) / 1000000;
		if (idle_s >= d->cfg.self_return_time) {
			set_plan(d, TMPM342_PLAN_ZOOM_FOCUS, d->cfg.self_return_zoom, d->cfg.self_return_focus);
			d->idle_state = 2;
		}
	} else if (d->idle_state == 2) {
		d->idle_state = 0;
	}
}

void zoom_trigger(tmpm342_data *d)
{
	if (!d->cfg.trigger_enable || d->cfg.digital_inputs <= 0)
		return;
	int32_t t = 0;
	for (int32_t i = 0; i < d->cfg.digital_inputs; i++) {
		// Inputs in working mode 1 give their status, the others their value. The results are
		// joined by OR, so one active input is enough.
		const int32_t v = emdio_get_working_mode(1, 1, i) == 1 ? emtrigger_get_status(1, i)
								      : emtrigger_get_value(1, i);
		/* An input that never reported holds no say. */
		if (v != TRIGGER_STATUS_NONE)
			t |= v;
	}
	if (t != 0) {
		const int32_t tz = d->cfg.trigger_zoom, tf = d->cfg.trigger_focus;
		const bool heading = d->plan.kind == TMPM342_PLAN_ZOOM_FOCUS;
		// While an input is active the lens is kept at the trigger position. A new plan is set
		// when the inputs change, when a combined plan heads elsewhere, or when there is no such
		// plan and the lens is not there. An unchanged plan is left alone, since setting it again
		// would restart it at step 0.
		if (t != d->prev_trigger || (heading && (d->plan.zoom != tz || d->plan.focus != tf)) ||
		    (!heading && (d->prev_zoom != tz || d->prev_focus != tf)))
			set_plan(d, TMPM342_PLAN_ZOOM_FOCUS, tz, tf);
		// Restarted at each poll with an active input, so the self-return time runs from the
		// moment the inputs go quiet.
		arm_idle(d);
	}
	d->prev_trigger = t;
}

void job_poll(tmpm342_data *d)
{
	// When the lens does not answer, the plan, the flags and the previous position stay as they
	// are, and the next poll is queued regardless.
	if (tmpm342_inquire_status(d, own_id(d)) == 0) {
		d->polls++;
		run_plan(d);
		// A plan counts as movement even between its steps, when the lens itself reports none.
		// Otherwise the flag could fall halfway through a combined move.
		const bool planned = d->plan.kind != TMPM342_PLAN_NONE;
		hold_flag(d->zoom_moving, d->zoom_hold, d->status.zoom_executing || planned);
		hold_flag(d->focus_moving, d->focus_hold, d->status.focus_executing != 0);
		d->af_flag.store(d->status.af_running);
		self_return(d);
		// Comes after self_return so that an active input overrides a return plan set in the same
		// poll.
		zoom_trigger(d);
		const int32_t zoom = d->status.zoom, focus = d->status.focus;
		const bool manual = d->settings[S_FOCUS_MODE] != 0;
		// Positions are reported only after the zoom has come to rest. A change of focus alone
		// counts just in manual mode, as autofocus moves it by itself.
		if (d->zoom_moving.load() == 0 &&
		    (zoom != d->reported_zoom || (manual && focus != d->reported_focus))) {
			d->reported_zoom = zoom;
			d->reported_focus = focus;
			const int32_t rec[3] = {zoom, focus, 0};
			if (d->report)
				d->report(3, rec);
		}
		// Must come last: the plan and the trigger above still need the position of the poll
		// before.
		d->prev_zoom = zoom;
		d->prev_focus = focus;
	}
	jobq_remove_job(d->worker, WK_POLL, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	jobq_add_delay_job(d->worker, kPollMs, 1, WK_POLL, 0, 0, 0);
}

int32_t speed_of_index(int32_t index)
{
	switch (index) {
	case 0:
		return 0;
	case 1:
		return 2;
	case 2:
		return 4;
	default:
		return 7;
	}
}

/* x times 100, truncated; values no int can hold (or NaN) are pulled into
 * a range where the arithmetic below stays defined. */
int32_t times100(float x)
{
	// NaN is the one value that differs from itself. It has to go first, because clamp would hand
	// it on to the integer cast.
	if (!(x == x))
		return 0;
	const float v = std::clamp(x * 100.0f, -1.0e9f, 1.0e9f);
	return static_cast<int32_t>(v);
}

/* The zoom position as a value of the space [L, H] (both x 100). */
float space_of(const tmpm342_data *d, int32_t pos, int32_t lo, int32_t hi, float lo_f, float hi_f)
{
	// The ends return the caller's own floats, free of rounding. They also catch an empty zoom
	// range, which would otherwise divide by zero below.
	if (pos <= d->zoom_min)
		return lo_f;
	if (pos >= d->zoom_max)
		return hi_f;
	// With a range of 0 to 1527 and a space of 0 to 100, position 763 gives 49.97, rounded to 50
	// and returned as 0.5.
	const double v = (static_cast<double>(hi) - lo) * (pos - d->zoom_min) / (d->zoom_max - d->zoom_min) + lo;
	return static_cast<float>(std::round(v) / 100.0);
}

int32_t position_of(const tmpm342_data *d, float x, int32_t lo, int32_t hi)
{
	// The way back from space_of: 0.5 in a space of 0 to 1 is 50 of 100, and half of 1527,
	// truncated, is 763. Past the two tests the value lies strictly between lo and hi, so the
	// divisor is not zero.
	const int32_t x100 = times100(x);
	if (x100 <= lo)
		return d->zoom_min;
	if (x100 >= hi)
		return d->zoom_max;
	const float f = (static_cast<float>(x100) - static_cast<float>(lo)) /
			(static_cast<float>(hi) - static_cast<float>(lo));
	return d->zoom_min + static_cast<int32_t>(f * static_cast<float>(d->zoom_max - d->zoom_min));
}

void job_onvif(tmpm342_data *d, zflens_onvif_request *req, zflens_onvif_status *st)
{
	if (!req)
		return;
	const int32_t lo = times100(req->zoom_space_min);
	const int32_t hi = times100(req->zoom_space_max);
	const float now = space_of(d, d->status.zoom, lo, hi, req->zoom_space_min, req->zoom_space_max);
	switch (req->mode) {
	case 0:
	case 1: {
		// Mode 0 gives the goal itself, mode 1 an offset from the last polled position: at 0.5, a
		// value of 0.25 aims at 0.75. Goals outside the space end at the zoom limits.
		const float x = req->mode == 0 ? req->zoom_value : now + req->zoom_value;
		set_plan(d, TMPM342_PLAN_ZOOM, position_of(d, x, lo, hi), 0);
		break;
	}
	case 2: {
		// Mode 2 drives at a speed: the size is scaled to 0..7 and the sign picks the direction.
		// In a space of 0 to 1, -0.5 gives 3.5, truncated to 3, toward wide; 0 stops the zoom.
		const int32_t a = times100(std::fabs(req->zoom_value));
		int32_t p = 0;
		if (a >= hi)
			p = 7;
		else if (a > lo)
			p = std::clamp(static_cast<int32_t>((static_cast<float>(a) - static_cast<float>(lo)) /
							    (static_cast<float>(hi) - static_cast<float>(lo)) * 7.0f),
				       0, 7);
		if (req->zoom_value > 0)
			zoom_drive(d, own_id(d), true, p);
		else if (req->zoom_value < 0)
			zoom_drive(d, own_id(d), false, p);
		else
			zoom_stop(d, own_id(d));
		break;
	}
	case 6:
		// Zoom has priority. With the zoom at rest the focus is stopped, but not during an
		// autofocus run.
		if (d->zoom_moving.load() == 1)
			zoom_stop(d, own_id(d));
		else if (d->af_flag.load() == 0)
			focus_stop(d, own_id(d));
		break;
	case 7:
		if (st)
			*st = zflens_onvif_status{now, d->zoom_moving.load() != 0 ? 1 : 0, 0.0f, 0};
		break;
	default:
		break;
	}
}

/* Jobs 10..36; a returns the front end's id. */
void lens_job(tmpm342_data *d, int32_t type, job_args *a, uint64_t id)
{
	int32_t *s = d->settings;
	switch (type) {
	case WK_RAW:
		a->result = tmpm342_exchange_raw(d, id, static_cast<const uint8_t *>(a->p), a->a,
						 static_cast<uint8_t *>(a->q), a->limit_us);
		return;
	case WK_ZOOM_CONTINUE:
		/* direction 1 is toward wide */
		zoom_drive(d, id, a->a <= 0, speed_of_index(a->b));
		break;
	case WK_GET_POS:
		if (auto *pos = static_cast<zflens_position *>(a->p)) {
			pos->zoom = d->status.zoom;
			pos->focus = d->status.focus;
		}
		return;
	case WK_STOP_ZOOM:
	case WK_STOP_FOCUS: {
		const bool zoom = type == WK_STOP_ZOOM;
		// Nothing is sent when the axis is already at rest, and a waiting plan is then kept. The
		// zoom flag is also up during a plan, so stopping the zoom cancels that plan below.
		if ((zoom ? d->zoom_moving : d->focus_moving).load() != 1)
			return;
		if (zoom)
			zoom_stop(d, id);
		else
			focus_stop(d, id);
		break;
	}
	case WK_FOCUS_CONTINUE: {
		const int32_t p = std::clamp(a->b, 0, 7);
		send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x08, static_cast<uint8_t>((a->a >= 0 ? 0x20 : 0x30) | p)}.end());
		break;
	}
	case WK_FOCUS_RELATIVE: {
		const int32_t p = std::clamp(a->b, 0, 7);
		send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x08, static_cast<uint8_t>((a->a > 0 ? 0x50 : 0x40) | p)}.end());
		break;
	}
	case WK_ONE_PUSH_AF:
		send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x18, 0x01}.end());
		break;
	case WK_ZOOM_ABSOLUTE:
		// The goal becomes a plan for the next poll to carry out. Returning here is essential: the
		// clear_plan at the end would throw it away.
		set_plan(d, TMPM342_PLAN_ZOOM, a->a, d->status.focus);
		arm_idle(d);
		return;
	case WK_FOCUS_ABSOLUTE:
		set_plan(d, TMPM342_PLAN_FOCUS, d->status.zoom, a->a);
		arm_idle(d);
		return;
	case WK_INIT_LENS:
		send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x19, 0x01}.end());
		break;
	case WK_CALIBRATE:
		send(d, id, frame_bytes{0x81, 0x01, 0x04, 0x19, 0x05}.end());
		break;
	case WK_FOCUS_MODE:
		a->result = send_focus_mode(d, id, a->a);
		// Stored whether or not the lens accepted it; the next poll replaces it with the mode the
		// lens reports.
		s[S_FOCUS_MODE] = a->a;
		break;
	case WK_AF_MODE:
		a->result = send_af_mode(d, id, a->a);
		s[S_AF_MODE] = a->a;
		break;
	case WK_AF_SENSITIVITY:
		a->result = send_af_sensitivity(d, id, a->a);
		s[S_AF_SENSITIVITY] = a->a;
		break;
	case WK_IRLED_MODE:
		// Sent under the worker's own id, so the done callback does not receive the front end's
		// id. The return leaves a running plan alone.
		a->result = send_irled_mode(d, own_id(d), a->a);
		s[S_IRLED_MODE] = a->a;
		return;
	case WK_IRCUT:
		a->result = send_ircut(d, own_id(d), a->a);
		s[S_IRCUT] = a->a;
		return;
	case WK_PWM_NEAR:
	case WK_PWM_FAR: {
		const bool far = type == WK_PWM_FAR;
		const int32_t duty = duty_of(a->a);
		a->result = send_duty(d, own_id(d), far, duty);
		// The limited value is stored, so a request for 5 is kept as 10.
		s[far ? S_FAR_LEVEL : S_NEAR_LEVEL] = duty;
		return;
	}
	case WK_IRIS_LEVEL:
		// The index and position actually used go straight into the settings, after the limit to
		// the table.
		a->result = send_iris_level(d, own_id(d), a->a, &s[S_IRIS_INDEX], &s[S_IRIS_POSITION]);
		return;
	case WK_SELF_RETURN:
		d->cfg.self_return_enable = a->a;
		break;
	case WK_SELF_RETURN_TIME:
		d->cfg.self_return_time = a->a;
		break;
	case WK_SAVE_SELF_RETURN:
	case WK_SAVE_TRIGGER: {
		const bool trigger = type == WK_SAVE_TRIGGER;
		(trigger ? d->cfg.trigger_zoom : d->cfg.self_return_zoom) = d->status.zoom;
		(trigger ? d->cfg.trigger_focus : d->cfg.self_return_focus) = d->status.focus;
		// The saved position is that of the last poll. The caller's structure is optional and gets
		// the same values.
		if (auto *pos = static_cast<zflens_position *>(a->p)) {
			pos->zoom = d->status.zoom;
			pos->focus = d->status.focus;
		}
		break;
	}
	case WK_ZOOM_TRIGGER:
		d->cfg.trigger_enable = a->a;
		break;
	case WK_ONVIF: {
		auto *req = static_cast<zflens_onvif_request *>(a->p);
		job_onvif(d, req, static_cast<zflens_onvif_status *>(a->q));
		/* the moves of modes 0..2 leave the idle timer alone */
		return;
	}
	default:
		return;
	}
	// Reached by the jobs that break: they count as the user taking over, so a running plan is
	// dropped and the idle time starts again. Jobs that return leave both alone or have set them
	// themselves.
	clear_plan(d);
	arm_idle(d);
}

int32_t worker_job(int32_t type, int64_t p1, int64_t p2, void *user)
{
	auto *d = static_cast<tmpm342_data *>(user);
	switch (type) {
	case WK_START:
		job_start(d);
		return 0;
	case WK_POLL:
		job_poll(d);
		return 0;
	case WK_SEND:
		tmpm342_send_command(d, static_cast<uint64_t>(p2), reinterpret_cast<tmpm342_request *>(p1));
		return JOBQ_CANCELLED;
	case WK_INQUIRE:
		tmpm342_inquire(d, static_cast<uint64_t>(p2), reinterpret_cast<tmpm342_request *>(p1));
		return JOBQ_CANCELLED;
	case WK_DONE:
		if (d->done)
			d->done(static_cast<uint64_t>(p2));
		return JOBQ_CANCELLED;
	case WK_SNAPSHOT:
		snapshot(d, reinterpret_cast<tmpm342_status *>(p1));
		return 0;
	default:
		if (type >= WK_RAW && type <= WK_ONVIF) {
			lens_job(d, type, reinterpret_cast<job_args *>(p1), static_cast<uint64_t>(p2));
			return type == WK_ONVIF ? 0 : JOBQ_CANCELLED;
		}
		return JOBQ_CANCELLED;
	}
}

/* ================================ slots ================================ */

/* Posts job type with args and waits; false when there is no worker. */
bool run_job(void *o, int32_t type, uint64_t id, job_args *a)
{
	auto *d = static_cast<tmpm342_data *>(o);
	if (!d->worker)
		return false;
	// The wait keeps a, which lives on the caller's stack, valid until the job is done with it.
	jobq_add_job(d->worker, 2, type, reinterpret_cast<int64_t>(a), static_cast<int64_t>(id), 1, 0);
	return true;
}

int32_t post(void *o, int32_t type, uint64_t id, int32_t v = 0, int32_t w = 0)
{
	// 0 means the request was handed over. It is also returned without a worker or when the lens
	// refuses, so callers that need the outcome use post_setting.
	if (!o)
		return -1;
	job_args a;
	a.a = v;
	a.b = w;
	run_job(o, type, id, &a);
	return 0;
}

/* A setting: -1 unless its frames were acknowledged. */
int32_t post_setting(void *o, int32_t type, uint64_t id, const int32_t *v)
{
	if (!o || !v)
		return -1;
	job_args a;
	a.a = *v;
	if (!run_job(o, type, id, &a))
		return -1;
	return a.result == 0 ? 0 : -1;
}

int32_t slot_get_pos(void *o, uint64_t id, zflens_position *pos)
{
	if (!o)
		return -1;
	job_args a;
	a.p = pos;
	if (!run_job(o, WK_GET_POS, id, &a) && pos) {
		pos->zoom = 0;
		pos->focus = 0;
	}
	return 0;
}

int32_t slot_stop_zoom(void *o, uint64_t id, int32_t)
{
	return post(o, WK_STOP_ZOOM, id);
}

int32_t slot_zoom_continue(void *o, uint64_t id, int32_t direction, int32_t speed, int32_t)
{
	return post(o, WK_ZOOM_CONTINUE, id, direction, speed);
}

int32_t slot_zoom_absolute(void *o, uint64_t id, int32_t position, int32_t, int32_t, int32_t)
{
	return post(o, WK_ZOOM_ABSOLUTE, id, position);
}

int32_t slot_stop_focus(void *o, uint64_t id, int32_t)
{
	return post(o, WK_STOP_FOCUS, id);
}

int32_t slot_focus_continue(void *o, uint64_t id, int32_t direction, int32_t speed, int32_t)
{
	return post(o, WK_FOCUS_CONTINUE, id, direction, speed);
}

int32_t slot_focus_absolute(void *o, uint64_t id, int32_t position, int32_t, int32_t, int32_t)
{
	return post(o, WK_FOCUS_ABSOLUTE, id, position);
}

int32_t slot_focus_relative(void *o, uint64_t id, int32_t direction, int32_t speed, int32_t, int32_t)
{
	return post(o, WK_FOCUS_RELATIVE, id, direction, speed);
}

int32_t slot_af(void *o, uint64_t id, int32_t)
{
	return post(o, WK_ONE_PUSH_AF, id);
}

int32_t slot_init(void *o, uint64_t id, int32_t, int32_t)
{
	return post(o, WK_INIT_LENS, id);
}

int32_t slot_calibrate(void *o, uint64_t id, int32_t)
{
	return post(o, WK_CALIBRATE, id);
}

int32_t slot_af_running(void *o, uint64_t, int32_t *out)
{
	if (!o)
		return -1;
	// Read straight from the atomic rather than through a job, so the answer does not wait behind
	// a slow job such as start-up.
	if (out)
		*out = static_cast<tmpm342_data *>(o)->af_flag.load() == 1 ? 1 : 0;
	return 0;
}

int32_t slot_zoom_moving(void *o, uint64_t, int32_t *out)
{
	if (!o)
		return -1;
	if (out)
		*out = static_cast<tmpm342_data *>(o)->zoom_moving.load() == 1 ? 1 : 0;
	return 0;
}

void slot_update_aaa(void *o, const void *record, uint64_t)
{
	auto *d = static_cast<tmpm342_data *>(o);
	/* Without the lens's own port there is nobody to tell. */
	if (!d || !record || !d->uart)
		return;
	ae_monitor_info info;
	std::memcpy(&info, record, sizeof info);
	int32_t words[sizeof info / sizeof(int32_t)];
	std::memcpy(words, &info, sizeof words);
	// Held across the counter and the write, so frames leave in the order of their numbers. The
	// frame bypasses the request queue because no answer to it is awaited.
	std::lock_guard lk(d->update_lock);
	uint8_t frame[TMPM342_FRAME_MAX];
	tmpm342_build_update_frame(d->update_seq++, words, frame);
	uart_write_data(d->uart, frame, TMPM342_FRAME_MAX);
}

int32_t slot_onvif(void *o, uint64_t id, zflens_onvif_request *req, zflens_onvif_status *st)
{
	if (!o)
		return -1;
	if (req)
		req->cmd_id = id;
	job_args a;
	a.p = req;
	a.q = st;
	run_job(o, WK_ONVIF, id, &a);
	return 0;
}

int32_t slot_raw(void *o, uint64_t id, const uint8_t *bytes, int32_t length, uint8_t *reply, int64_t limit_us)
{
	if (!o || !bytes || length < 0)
		return -1;
	job_args a;
	// The cast only fits the pointer into job_args; the worker turns it back to const and does not
	// write through it.
	a.p = const_cast<uint8_t *>(bytes);
	a.a = std::min(length, TMPM342_FRAME_MAX);
	a.q = reply;
	a.limit_us = limit_us;
	// 0 stands for no reply, -1 for unusable arguments.
	if (!run_job(o, WK_RAW, id, &a))
		return 0;
	return a.result;
}

/* The setting slots differ only in their worker job. */
template <int32_t Job> int32_t slot_setting(void *o, uint64_t id, int32_t *v, int32_t *)
{
	return post_setting(o, Job, id, v);
}

int32_t slot_self_return(void *o, uint64_t id, int32_t *v, int32_t *)
{
	return v ? post(o, WK_SELF_RETURN, id, *v) : -1;
}

int32_t slot_self_return_time(void *o, uint64_t id, int32_t *v, int32_t *)
{
	return v ? post(o, WK_SELF_RETURN_TIME, id, *v) : -1;
}

int32_t slot_zoom_trigger(void *o, uint64_t id, int32_t *v, int32_t *)
{
	return v ? post(o, WK_ZOOM_TRIGGER, id, *v) : -1;
}

int32_t save_position(void *o, int32_t type, uint64_t id, zflens_position *pos)
{
	if (!o)
		return -1;
	job_args a;
	a.p = pos;
	if (!run_job(o, type, id, &a) && pos) {
		pos->zoom = 0;
		pos->focus = 0;
	}
	return 0;
}

int32_t slot_save_self_return(void *o, uint64_t id, zflens_position *pos, zflens_position *)
{
	return save_position(o, WK_SAVE_SELF_RETURN, id, pos);
}

int32_t slot_save_trigger(void *o, uint64_t id, zflens_position *pos, zflens_position *)
{
	return save_position(o, WK_SAVE_TRIGGER, id, pos);
}

} // namespace

// Each slot casts its first argument back to tmpm342_data, so the table may only be used together
// with an object from tmpm342_create.
void tmpm342_fill_ops(zflens_protocol_ops *ops)
{
	if (!ops)
		return;
	ops->get_zoom_focus_pos = slot_get_pos;
	ops->stop_zoom = slot_stop_zoom;
	ops->set_zoom_continue = slot_zoom_continue;
	ops->set_zoom_absolute = slot_zoom_absolute;
	ops->stop_focus = slot_stop_focus;
	ops->set_focus_continue = slot_focus_continue;
	ops->set_focus_absolute = slot_focus_absolute;
	ops->set_focus_relative = slot_focus_relative;
	ops->focus_one_push_af = slot_af;
	ops->execute_initialize_lens = slot_init;
	ops->execute_calibration = slot_calibrate;
	ops->get_af_running_status = slot_af_running;
	ops->get_zoom_moving_status = slot_zoom_moving;
	ops->update_aaa_info = slot_update_aaa;
	ops->execute_onvif_request = slot_onvif;
	ops->send_raw_command = slot_raw;
	ops->set_focus_mode = slot_setting<WK_FOCUS_MODE>;
	ops->set_af_mode = slot_setting<WK_AF_MODE>;
	ops->set_af_sensitivity = slot_setting<WK_AF_SENSITIVITY>;
	ops->set_irled_mode = slot_setting<WK_IRLED_MODE>;
	ops->set_ircut = slot_setting<WK_IRCUT>;
	ops->set_irled_pwm_near = slot_setting<WK_PWM_NEAR>;
	ops->set_irled_pwm_far = slot_setting<WK_PWM_FAR>;
	ops->set_iris_level = slot_setting<WK_IRIS_LEVEL>;
	ops->set_self_return = slot_self_return;
	ops->set_self_return_time = slot_self_return_time;
	ops->save_self_return_position = slot_save_self_return;
	ops->set_zoom_trigger = slot_zoom_trigger;
	ops->save_trigger_position = slot_save_trigger;
}

// Packs words 3 to 13 and word 16 of the record, so w must hold at least 17 integers. Eleven words
// of five bytes fill bytes 5 to 59, and the iris takes 60 and 61.
void tmpm342_build_update_frame(uint32_t seq, const int32_t *w, uint8_t out[TMPM342_FRAME_MAX])
{
	std::memset(out, 0, TMPM342_FRAME_MAX);
	out[0] = 0x81;
	out[1] = 0x01;
	out[2] = 0x04;
	out[3] = 0xA8;
	// The counter wraps from 127 to 0, keeping the byte below 0x80.
	out[4] = static_cast<uint8_t>(seq & 0x7F);
	int32_t at = 5;
	for (int32_t i = 3; i <= 13; i++) {
		const auto u = static_cast<uint32_t>(w[i]);
		// Each word is cut into groups of seven bits, highest first: 300 becomes 0, 0, 0, 2, 44.
		// No payload byte can therefore equal the closing FF.
		out[at++] = static_cast<uint8_t>(u >> 28);
		out[at++] = static_cast<uint8_t>((u >> 21) & 0x7F);
		out[at++] = static_cast<uint8_t>((u >> 14) & 0x7F);
		out[at++] = static_cast<uint8_t>((u >> 7) & 0x7F);
		out[at++] = static_cast<uint8_t>(u & 0x7F);
	}
	const auto iris = static_cast<uint32_t>(w[16]);
	// Only the low 14 bits are sent: 918 becomes 7 and 22.
	out[60] = static_cast<uint8_t>((iris >> 7) & 0x7F);
	out[61] = static_cast<uint8_t>(iris & 0x7F);
	uint32_t sum = 0;
	// The checksum runs from the counter to the iris and leaves out the four fixed head bytes. It
	// too is cut to seven bits.
	for (int32_t i = 4; i <= 61; i++)
		sum += out[i];
	out[62] = static_cast<uint8_t>(sum & 0x7F);
	out[63] = 0xFF;
}
