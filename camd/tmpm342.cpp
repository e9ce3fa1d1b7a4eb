/*
 * tmpm342.cpp - lens microcontroller back end: request channel, parser,
 * I/O queue and receive thread.
 */
#include "camd/tmpm342.h"

#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "common_functions/uart_functions.h"
#include "component/ae_monitor.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr int64_t kGapUs = 50000;
constexpr int64_t kResendUs = 200000;
constexpr int32_t kMaxResends = 3;
constexpr int32_t kQueueJobs = 5;

/* I/O jobs. */
enum { IO_START = 1, IO_TICK = 2, IO_BYTES = 3, IO_SUBMIT = 4, IO_SYNC = 5, IO_RELEASE = 6 };
/* Worker jobs built so far. */
enum { WK_SEND = 7, WK_INQUIRE = 8, WK_DONE = 9 };

/* Receiver states. */
enum { RX_IDLE = 0, RX_STOP = 1, RX_PAUSE = 2, RX_PAUSED = 3, RX_START = 4, RX_RUNNING = 5, RX_EXIT = 6 };

constexpr int32_t kIrisTable10[] = {0, 500, 918, 872, 859, 844, 810, 776, 714, 652, 516, 381, 290, 199, 0};
constexpr int32_t kIrisTable11[] = {0, 500, 918, 872, 859, 844, 810, 776, 714, 652, 516, 381, 290, 199, 100, 0};

bool slot_free(const tmpm342_request &r)
{
	return r.state == TMPM342_REQ_EMPTY || r.state == TMPM342_REQ_FINISHED;
}

void send_frame(tmpm342_channel *ch, tmpm342_request *req)
{
	uart_write_data(ch->uart, req->frame, req->frame_length);
	req->last_sent_us = common_get_monotonic_us();
}

void take_reply(tmpm342_request *req, const tmpm342_channel *ch, int32_t end_code)
{
	std::memcpy(req->reply, ch->buffer, static_cast<size_t>(ch->length));
	req->reply_length = ch->length;
	req->end_code = end_code;
}

void run_handler(tmpm342_channel *ch, tmpm342_request *req)
{
	if (req->handler)
		req->handler(ch, req);
}

/* Hands an ended frame to the slot waiting for it; frames nobody waits for
 * are dropped. */
void dispatch(tmpm342_channel *ch, int32_t end_code)
{
	tmpm342_request &s0 = ch->slots[0];
	const int32_t n = ch->length;
	const uint8_t kind = n > 1 ? ch->buffer[1] : 0;
	switch (s0.state) {
	case TMPM342_REQ_RAW_SENT:
		take_reply(&s0, ch, end_code);
		s0.state = TMPM342_REQ_ERROR;
		run_handler(ch, &s0);
		return;
	case TMPM342_REQ_INQ_SENT:
		take_reply(&s0, ch, end_code);
		/* A frame closed by the gap never answers an inquiry. */
		if (kind == 0x50 && ch->buffer[n - 1] == 0xFF && end_code == TMPM342_END_BYTE) {
			s0.state = TMPM342_REQ_INQ_ANSWERED;
			run_handler(ch, &s0);
		}
		return;
	case TMPM342_REQ_CMD_SENT:
		take_reply(&s0, ch, end_code);
		if (n == 3 && (kind == 0x41 || kind == 0x42)) {
			tmpm342_request &sock = ch->slots[kind & 0x0F];
			s0.state = TMPM342_REQ_ACKED;
			sock = s0;
			s0 = tmpm342_request{};
			run_handler(ch, &sock);
		} else if (n == 3 && (kind == 0x51 || kind == 0x52)) {
			/* completion of an earlier command: not ours */
		} else {
			s0.state = TMPM342_REQ_ERROR;
			run_handler(ch, &s0);
		}
		return;
	default:
		if (n == 3 && (kind == 0x51 || kind == 0x52)) {
			tmpm342_request &sock = ch->slots[kind & 0x0F];
			if (sock.state == TMPM342_REQ_WAIT_DONE) {
				take_reply(&sock, ch, end_code);
				sock.state = TMPM342_REQ_DONE;
				run_handler(ch, &sock);
			}
		}
		return;
	}
}

} // namespace

struct tmpm342_data {
	int32_t lens_id = 0;
	uart_handle *uart = nullptr;
	int32_t vin_sync_pin = -1;
	std::thread receiver;
	std::atomic<int32_t> receiver_state{RX_IDLE};
	int32_t tick_ms = 1;
	job_queue *io = nullptr;
	job_queue *worker = nullptr;
	tmpm342_channel channel{};
	std::mutex update_lock;
	uint64_t own_ids = 0;
	tmpm342_status status{};
	int32_t zoom_min = 0;
	int32_t zoom_max = 0;
	int32_t settings[12] = {};
	const int32_t *iris_table = nullptr;
	int32_t iris_count = 0;
	int32_t reported_zoom = 0;
	int32_t reported_focus = 0;
	tmpm342_settings cfg{};
	tmpm342_done_callback done = nullptr;
	tmpm342_report_callback report = nullptr;
};

void tmpm342_command_handler(tmpm342_channel *ch, tmpm342_request *req)
{
	if (!ch->uart) {
		req->state = TMPM342_REQ_FINISHED;
		return;
	}
	switch (req->state) {
	case TMPM342_REQ_CMD_NEW:
		send_frame(ch, req);
		req->state = req->result = TMPM342_REQ_CMD_SENT;
		break;
	case TMPM342_REQ_INQ_NEW:
		send_frame(ch, req);
		req->state = req->result = TMPM342_REQ_INQ_SENT;
		break;
	case TMPM342_REQ_CMD_SENT:
	case TMPM342_REQ_INQ_SENT:
		if (common_get_monotonic_us() - req->last_sent_us > kResendUs) {
			if (req->retransmissions++ < kMaxResends) {
				send_frame(ch, req);
			} else {
				req->state = TMPM342_REQ_FINISHED;
				req->result = TMPM342_REQ_TIMEOUT;
			}
		}
		break;
	case TMPM342_REQ_ACKED:
		req->state = TMPM342_REQ_WAIT_DONE;
		req->result = TMPM342_REQ_ACKED;
		break;
	case TMPM342_REQ_ERROR:
	case TMPM342_REQ_INQ_ANSWERED:
		req->result = req->state;
		req->state = TMPM342_REQ_FINISHED;
		break;
	case TMPM342_REQ_DONE:
		req->state = TMPM342_REQ_FINISHED;
		break;
	default:
		break;
	}
}

void tmpm342_raw_handler(tmpm342_channel *ch, tmpm342_request *req)
{
	if (!ch->uart) {
		req->state = TMPM342_REQ_FINISHED;
		return;
	}
	if (req->state == TMPM342_REQ_RAW_NEW) {
		send_frame(ch, req);
		req->state = TMPM342_REQ_RAW_SENT;
	} else if (req->state == TMPM342_REQ_ERROR) {
		req->result = TMPM342_REQ_ERROR;
		req->state = TMPM342_REQ_FINISHED;
	}
}

int32_t tmpm342_parse_bytes(tmpm342_channel *ch, const uint8_t *bytes, int32_t count)
{
	if (!ch || !bytes)
		return 0;
	int32_t ended = 0;
	for (int32_t i = 0; i < count; i++) {
		const uint8_t c = bytes[i];
		if (ch->parser_state == TMPM342_PARSE_IDLE || ch->parser_state == TMPM342_PARSE_HANDLED)
			ch->length = 0;
		if (ch->length == 0) {
			if (c == 0x88 || c == 0x90) {
				ch->buffer[0] = c;
				ch->length = 1;
				ch->parser_state = TMPM342_PARSE_RECEIVING;
				ch->last_byte_us = common_get_monotonic_us();
			}
			continue;
		}
		if (ch->length >= TMPM342_FRAME_MAX)
			continue;
		ch->buffer[ch->length++] = c;
		ch->last_byte_us = common_get_monotonic_us();
		int32_t end = 0;
		if (c == 0xFF)
			end = TMPM342_END_BYTE;
		else if (ch->length >= TMPM342_FRAME_MAX)
			end = TMPM342_END_FULL;
		if (end) {
			ch->parser_state = end;
			dispatch(ch, end);
			ch->parser_state = TMPM342_PARSE_HANDLED;
			ended = 1;
		}
	}
	return ended;
}

void tmpm342_channel_tick(tmpm342_channel *ch, int64_t now_us)
{
	if (ch->parser_state == TMPM342_PARSE_RECEIVING && now_us - ch->last_byte_us > kGapUs) {
		ch->parser_state = TMPM342_END_GAP;
		dispatch(ch, TMPM342_END_GAP);
		ch->parser_state = TMPM342_PARSE_HANDLED;
	}
	for (auto &slot : ch->slots)
		if (!slot_free(slot))
			run_handler(ch, &slot);
}

namespace {

tmpm342_request *find_slot(tmpm342_channel *ch, const tmpm342_request *req, bool same_handler)
{
	for (auto &slot : ch->slots)
		if (slot.command_id == req->command_id && (!same_handler || slot.handler == req->handler) &&
		    slot.state != TMPM342_REQ_EMPTY)
			return &slot;
	return nullptr;
}

void receive_loop(tmpm342_data *d)
{
	pthread_setname_np(pthread_self(), "m342_uart_rec");
	for (;;) {
		int32_t st = d->receiver_state.load();
		if (st == RX_EXIT)
			return;
		if (st == RX_START) {
			d->receiver_state.compare_exchange_strong(st, RX_RUNNING);
			st = RX_RUNNING;
		}
		if (st != RX_RUNNING) {
			if (st == RX_STOP)
				d->receiver_state.compare_exchange_strong(st, RX_IDLE);
			else if (st == RX_PAUSE)
				d->receiver_state.compare_exchange_strong(st, RX_PAUSED);
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			continue;
		}
		uint8_t byte = 0;
		if (uart_read_data(d->uart, &byte, 1, 1) == 1) {
			jobq_remove_job(d->io, IO_BYTES, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
			jobq_add_job(d->io, 2, IO_BYTES, reinterpret_cast<int64_t>(&byte), 1, 1, 0);
		}
	}
}

int32_t io_job(int32_t type, int64_t p1, int64_t p2, void *user)
{
	auto *d = static_cast<tmpm342_data *>(user);
	tmpm342_channel *ch = &d->channel;
	auto *req = reinterpret_cast<tmpm342_request *>(p1);
	switch (type) {
	case IO_START:
		if (!d->uart || d->receiver.joinable())
			return JOBQ_CANCELLED;
		try {
			d->receiver = std::thread(receive_loop, d);
		} catch (...) {
			return JOBQ_CANCELLED;
		}
		ch->uart = d->uart;
		jobq_remove_job(d->io, IO_TICK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
		jobq_add_delay_job(d->io, d->tick_ms, 1, IO_TICK, 0, 0, 0);
		return 0;
	case IO_TICK:
		jobq_remove_job(d->io, IO_TICK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
		jobq_add_delay_job(d->io, d->tick_ms, 1, IO_TICK, 0, 0, 0);
		tmpm342_channel_tick(ch, common_get_monotonic_us());
		return 0;
	case IO_BYTES:
		return tmpm342_parse_bytes(ch, reinterpret_cast<const uint8_t *>(p1), static_cast<int32_t>(p2));
	case IO_SUBMIT:
		if (slot_free(ch->slots[0])) {
			ch->slots[0] = *req;
			run_handler(ch, &ch->slots[0]);
		}
		return 0;
	case IO_SYNC:
		if (tmpm342_request *s = find_slot(ch, req, true))
			*req = *s;
		else
			req->state = TMPM342_REQ_GONE;
		return 0;
	case IO_RELEASE:
		if (tmpm342_request *s = find_slot(ch, req, false))
			*s = tmpm342_request{};
		return 0;
	default:
		return JOBQ_CANCELLED;
	}
}

int32_t post_io(tmpm342_data *d, int32_t type, tmpm342_request *req)
{
	return jobq_add_job(d->io, 2, type, reinterpret_cast<int64_t>(req), 0, 1, 0);
}

int32_t worker_job(int32_t type, int64_t p1, int64_t p2, void *user)
{
	auto *d = static_cast<tmpm342_data *>(user);
	switch (type) {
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
	default:
		return JOBQ_CANCELLED;
	}
}

void pause_500us()
{
	std::this_thread::sleep_for(std::chrono::microseconds(500));
}

} // namespace

tmpm342_data *tmpm342_create(uart_handle *uart, int32_t vin_sync_pin, int32_t lens_id,
			     const tmpm342_settings *settings, tmpm342_done_callback done,
			     tmpm342_report_callback report)
{
	if (lens_id <= 0)
		return nullptr;
	tmpm342_data *d = nullptr;
	while (!d)
		d = new (std::nothrow) tmpm342_data;
	d->lens_id = lens_id;
	d->uart = uart;
	d->vin_sync_pin = vin_sync_pin;
	ae_monitor_set_iris_limit(500);
	if (!uart)
		return d;
	if (settings) {
		d->cfg = *settings;
		std::memcpy(d->settings, settings, sizeof d->settings);
	}
	d->reported_zoom = d->cfg.zoom_position;
	d->reported_focus = d->cfg.focus_position;
	d->done = done;
	d->report = report;
	d->io = jobq_create_with_name(kQueueJobs, io_job, d, "m342_io");
	d->tick_ms = 1;
	if (lens_id == 10) {
		d->zoom_max = 1527;
		d->iris_table = kIrisTable10;
		d->iris_count = static_cast<int32_t>(std::size(kIrisTable10));
	} else if (lens_id == 11) {
		d->zoom_max = 3014;
		d->iris_table = kIrisTable11;
		d->iris_count = static_cast<int32_t>(std::size(kIrisTable11));
	}
	jobq_add_job(d->io, 0, IO_START, 0, 0, 0, 0);
	d->worker = jobq_create_with_name(kQueueJobs, worker_job, d, "m342_work");
	return d;
}

int32_t tmpm342_start_receiving(tmpm342_data *d)
{
	if (!d)
		return -1;
	d->receiver_state = RX_START;
	return 0;
}

int32_t tmpm342_stop_receiving(tmpm342_data *d)
{
	if (!d)
		return -1;
	d->receiver_state = RX_STOP;
	return 0;
}

void tmpm342_destroy(tmpm342_data *d)
{
	if (!d)
		return;
	jobq_destroy(d->worker);
	d->receiver_state = RX_EXIT;
	if (d->receiver.joinable())
		d->receiver.join();
	jobq_destroy(d->io);
	delete d;
}

int32_t tmpm342_send_command(tmpm342_data *d, uint64_t id, tmpm342_request *req)
{
	if (!d || !req || !d->io)
		return -1;
	req->command_id = id;
	req->state = TMPM342_REQ_CMD_NEW;
	req->handler = tmpm342_command_handler;
	req->result = 0;
	req->retransmissions = 0;
	do {
		if (req->state == TMPM342_REQ_CMD_NEW)
			post_io(d, IO_SUBMIT, req);
		pause_500us();
		post_io(d, IO_SYNC, req);
	} while (req->state == TMPM342_REQ_CMD_NEW || req->state == TMPM342_REQ_CMD_SENT);
	post_io(d, IO_RELEASE, req);
	jobq_add_delay_job(d->worker, 100, 1, WK_DONE, 0, static_cast<int64_t>(id), 0);
	return req->result == TMPM342_REQ_ACKED ? 0 : -1;
}

int32_t tmpm342_inquire(tmpm342_data *d, uint64_t id, tmpm342_request *req)
{
	if (!d || !req || !d->io)
		return -1;
	req->command_id = id;
	req->state = TMPM342_REQ_INQ_NEW;
	req->handler = tmpm342_command_handler;
	req->result = 0;
	req->retransmissions = 0;
	do {
		if (req->state == TMPM342_REQ_INQ_NEW)
			post_io(d, IO_SUBMIT, req);
		pause_500us();
		post_io(d, IO_SYNC, req);
	} while (req->state != TMPM342_REQ_GONE && req->state != TMPM342_REQ_FINISHED);
	return req->result == TMPM342_REQ_INQ_ANSWERED ? 0 : -1;
}

int32_t tmpm342_exchange_raw(tmpm342_data *d, uint64_t id, const uint8_t *bytes, int32_t length,
			     uint8_t *reply, int64_t limit_us)
{
	if (!d || !bytes || !d->io || length < 0)
		return 0;
	tmpm342_request req{};
	req.command_id = id;
	req.state = TMPM342_REQ_RAW_NEW;
	req.handler = tmpm342_raw_handler;
	req.frame_length = length < TMPM342_FRAME_MAX ? length : TMPM342_FRAME_MAX;
	std::memcpy(req.frame, bytes, static_cast<size_t>(req.frame_length));
	const int64_t start = common_get_monotonic_us();
	int32_t got = 0;
	for (;;) {
		if (req.state == TMPM342_REQ_RAW_NEW)
			post_io(d, IO_SUBMIT, &req);
		pause_500us();
		post_io(d, IO_SYNC, &req);
		if (req.state == TMPM342_REQ_FINISHED) {
			got = req.reply_length;
			if (reply && got > 0)
				std::memcpy(reply, req.reply, static_cast<size_t>(got));
			break;
		}
		/* A request the channel dropped cannot finish any more. */
		if (req.state == TMPM342_REQ_GONE || common_get_monotonic_us() - start > limit_us)
			break;
	}
	post_io(d, IO_RELEASE, &req);
	return got;
}

int32_t tmpm342_inquire_status(tmpm342_data *d, uint64_t id)
{
	if (!d)
		return -1;
	tmpm342_request req{};
	const uint8_t f[] = {0x81, 0x09, 0x7E, 0x7E, 0x00, 0xFF};
	std::memcpy(req.frame, f, sizeof f);
	req.frame_length = sizeof f;
	if (tmpm342_inquire(d, id, &req) != 0 || req.reply_length < 15)
		return -1;
	const uint8_t *r = req.reply;
	auto word = [](const uint8_t *p) {
		return static_cast<int32_t>(static_cast<int16_t>(((p[0] & 0xF) << 12) | ((p[1] & 0xF) << 8) |
								 ((p[2] & 0xF) << 4) | (p[3] & 0xF)));
	};
	d->status.zoom = word(r + 2);
	d->status.focus = word(r + 8);
	d->status.focus_mode = (r[13] & 1) ? 0 : 1;
	d->settings[0] = d->status.focus_mode;
	d->status.af_running = (r[14] >> 2) & 1;
	d->status.focus_executing = (r[14] >> 1) & 1;
	d->status.zoom_executing = r[14] & 1;
	return 0;
}

int32_t tmpm342_get_status(tmpm342_data *d, tmpm342_status *out)
{
	if (!d || !out)
		return -1;
	*out = d->status;
	return 0;
}
