/*
 * Drives a pan/tilt head over a serial line: commands go out as short frames, and frames that come
 * back are split into query replies and status reports. Plain commands are written without waiting
 * for an answer, queries wait until tavikpt_parse_received_data offers a matching frame, and moves
 * stay pending until a status query finds the head stopped, a newer move replaces them or a time
 * limit gives them up. The handler's mutex guards the request state and a second lock keeps frames
 * whole on the line; the parser does not take the mutex. tavikpt_fill_ops publishes the functions
 * as an operation table.
 */
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"

#include "common_functions/common_function.h"
#include "common_functions/serial_link.h"
#include "platform/platform.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#define PTPT_SRC "ptzf_protocol_tavik_pt"
#define PTPT_LOG(fmt, ...) printf("[%s][%d]" fmt "\n", PTPT_SRC, __LINE__, ##__VA_ARGS__)
#define PTPT_LOGF(fmt, ...) printf("[%s %s %d] " fmt "\n", PTPT_SRC, __func__, __LINE__, ##__VA_ARGS__)

// Filled by decode_values from a 0xF4 reply. It is global, so handlers in one process share it.
tavikpt_seesaw_record tavikpt_seesaw_calibration;
// The last pan reading within 0 to 35999; tavikpt_get_pan_tilt_position falls back to it when the
// head sends a larger number.
std::atomic<int32_t> tavikpt_last_pan_position{0};
// Set to 1 by a status report that carries a zoom direction. The next idle report swaps it back to
// 0 and sends one extra report of kind 5.
std::atomic<int32_t> tavikpt_zoom_report_pending{0};
// query_moving_status swaps a 1 here for 0 and raises ptzfc_idle_flag when the head's three status
// bytes are all 1.
std::atomic<int32_t> ptzfc_manual_move_marker{0};

namespace {

// Marks a result that is not known yet. It lies outside 0 to -3, the values
// tavikpt_wait_cmd_complete accepts as an end.
constexpr int32_t kPending = -999;
/* Queries waiting for their replies at once: the head's commands never
 * wait for a slot, so they always get through. */
constexpr size_t kQuerySlots = 2;
/* Outcomes of ended requests kept for a later wait on their id. */
constexpr size_t kEndedKept = 3;
// The move kinds are also the numbers handed to the completion callback, so changing them changes
// what the callback's receiver sees.
enum { KIND_PLAIN = 0, KIND_PAN = 1, KIND_TILT = 2, KIND_PAN_TILT = 6 };
constexpr int32_t kMoveKinds[] = {KIND_PAN, KIND_TILT, KIND_PAN_TILT};

/* What an axis was last told, for its moving status. */
struct move_record {
	// Platform clock in microseconds, read just before the frame is written.
	int64_t start = 0;
	// Mode is 1 for a continuous move, 2 for a move to a target and 3 for a pan step; all three
	// fields go back to 0 when the head reports a stop.
	int32_t mode = 0, value = 0, speed = 0;
};

/* A move sent whose end the head's status has not reported yet; one per
 * kind, as a newer move of a kind ends the older. */
struct pending_move {
	uint64_t cmd = 0;
	uint64_t order = 0; /* tells a move from the one that replaced it */
	bool pending = false;
	int32_t result = kPending;
};

struct ended_request {
	uint64_t cmd = 0;
	int32_t result = 0;
};

/* The reply a query waits for: its first byte and a code of its next one
 * to three bytes (-1: any). */
struct reply_want {
	uint8_t expect;
	// May hold one, two or three bytes as a number, for example 0xB4, 0x5D14 or 0x5D1901.
	int32_t match;
};

} // namespace

struct tavikpt_data {
	// Becomes 1 once the firmware version has been read from a type 3 head. Until then the type 3
	// commands are refused.
	int32_t feature = 0;
	int32_t feature2 = 0;
	int32_t head_type = 0;
	// Guards the firmware text, speeds, pan limits, flip angle, moves, ended requests and move
	// records. write_lock may be taken while this one is held, so taking them in the opposite
	// order could deadlock.
	std::mutex mutex;
	std::condition_variable cv;
	char fw_text[32] = {};
	int64_t fw_number = 0;
	ptzfc_moving_completed_fn completed = nullptr;
	ptzfc_pt_report_fn report = nullptr;
	int32_t pan_speed = 0, tilt_speed = 0;
	int32_t pan_max = 0, pan_min = 0, tilt_max = 0, tilt_min = 0;
	// Both sides start at the same value, and apply_pan_limits treats equal sides as no limits of
	// their own, so switching the flag on alone does not use them.
	int32_t pan_limit_flag = 0, pan_limit_pos = -9999, pan_limit_neg = -9999;
	// A negative value means no angle was set yet; tavikpt_pan_mechanical_flip then chooses 180
	// itself.
	int32_t flip_angle = -1;
	serial_requests queries{kQuerySlots};
	std::mutex write_lock; /* one frame on the line at a time */
	// Slot i belongs to kMoveKinds[i]; move_of and kind_at rely on the two arrays keeping the same
	// order.
	pending_move moves[std::size(kMoveKinds)];
	uint64_t moves_sent = 0;
	ended_request ended[kEndedKept];
	// Counts up without wrapping to the array size; the modulo is applied on use.
	size_t ended_next = 0;
	uart_handle *uart = nullptr;
	ptzfc_write_fn write = nullptr;
	move_record pan_move, tilt_move;
	// Atomic because tavikpt_set_wait_bound_ms changes it without the mutex, even while a wait is
	// running.
	std::atomic<int32_t> bound_ms{30000};
};

namespace {

using lock_t = std::unique_lock<std::mutex>;
int64_t now_us() { return plat_mono_us(); }

/* Waits on the condition variable for at most `us` microseconds of the
 * platform clock (a test's clock moves it on). */
void wait_for_us(tavikpt_data *d, lock_t &lk, int64_t us)
{
	// A negative remainder is raised to 0, so a deadline already passed gives a wait that is due
	// at once.
	plat_wait_until(d->cv, lk, plat_mono_us() + std::max<int64_t>(us, 0));
}

uint8_t sum_of(const uint8_t *b, int32_t from, int32_t to)
{
	// Both ends are included, and only the low byte of the total is kept.
	uint32_t s = 0;
	for (int32_t i = from; i <= to; i++)
		s += b[i];
	return static_cast<uint8_t>(s);
}

struct frame6 {
	uint8_t b[6];
};

frame6 make_frame(uint8_t code, uint8_t d1, uint8_t d2, uint8_t d3)
{
	// The checksum leaves out the leading 0xE1. For code 0x5D with data E2 14 00 the sum is 0x153,
	// so the frame is E1 5D E2 14 00 53.
	frame6 f{{0xE1, code, d1, d2, d3, 0}};
	f.b[5] = sum_of(f.b, 1, 4);
	return f;
}

bool write_bytes(tavikpt_data *d, const uint8_t *b, int32_t n)
{
	// Held for the whole write so that frames from two threads cannot mix. The write function
	// reports success with 0; having no write function counts as a failed write.
	std::lock_guard l(d->write_lock);
	return d->write && d->write(d->uart, b, n) == 0;
}

int32_t send_query(void *obj, const uint8_t *b, int32_t n)
{
	// Adapts write_bytes to the callback form that transact takes, where 0 is success and -1
	// failure.
	return write_bytes(static_cast<tavikpt_data *>(obj), b, n) ? 0 : -1;
}

bool reply_matches(const void *w, std::span<const uint8_t> b)
{
	const auto *want = static_cast<const reply_want *>(w);
	// Four bytes are needed because the longest code below reads up to b[3].
	if (b.size() < 4 || b[0] != want->expect)
		return false;
	// The same bytes are read as a one-, two- and three-byte code. A reply E2 5D 14 01 gives 0x5D,
	// 0x5D14 and 0x5D1401, so a query for 0x5D14 and one for plain 0x5D would both accept it.
	const int32_t c1 = b[1], c2 = (b[1] << 8) | b[2], c3 = (b[1] << 16) | (b[2] << 8) | b[3];
	return want->match == -1 || want->match == c1 || want->match == c2 || want->match == c3;
}

/* Mutex held. */
void remember_end(tavikpt_data *d, uint64_t cmd, int32_t result)
{
	// The ring overwrites its oldest entry: with three slots, the fourth outcome replaces the
	// first.
	d->ended[d->ended_next++ % kEndedKept] = {cmd, result};
}

pending_move &move_of(tavikpt_data *d, int32_t kind)
{
	// The kind must be one of kMoveKinds. KIND_PLAIN is not in the list and would give an index
	// one past the end of moves.
	const auto *k = std::find(std::begin(kMoveKinds), std::end(kMoveKinds), kind);
	return d->moves[k - std::begin(kMoveKinds)];
}

int32_t kind_at(const tavikpt_data *d, const pending_move &m)
{
	// The kind follows from the slot's position, so m must be a reference into this handler's
	// moves array and not a copy.
	return kMoveKinds[&m - d->moves];
}

/* Ends a pending move; the centre hears of it. Mutex held. */
void end_move(tavikpt_data *d, pending_move &m, int32_t result)
{
	// The result is stored before the callback and the wake-up, so a woken waiter finds the move
	// finished. The callback runs with the mutex held and must not call back into a function here
	// that locks it, or the thread would block itself.
	m.pending = false;
	m.result = result;
	if (d->completed)
		d->completed(m.cmd, 0, static_cast<uint32_t>(kind_at(d, m)), static_cast<uint32_t>(result), d);
	remember_end(d, m.cmd, result);
	plat_notify_all(d->cv);
}

/* Every pending move, oldest first. Mutex held. */
void finish_moves(tavikpt_data *d, int32_t result)
{
	// The slots are searched again after each ended move. end_move clears pending, so the number
	// left shrinks and the loop ends.
	for (;;) {
		pending_move *oldest = nullptr;
		for (pending_move &m : d->moves)
			if (m.pending && (!oldest || m.order < oldest->order))
				oldest = &m;
		if (!oldest)
			return;
		end_move(d, *oldest, result);
	}
}

/* A frame nothing answers. Mutex not held. */
int32_t plain_command(tavikpt_data *d, uint64_t cmd, const uint8_t *b, int32_t n)
{
	// The write comes before the mutex is taken, so a slow line does not hold up other users of
	// the request state. Success means the bytes were written, not that the head obeyed.
	const int32_t r = write_bytes(d, b, n) ? 0 : -3;
	std::lock_guard l(d->mutex);
	remember_end(d, cmd, r);
	return r;
}

void decode_values(const uint8_t *b, tavikpt_reply *r);

/* A query: the reply's values land in `out` on success. Mutex held; it is
 * let go while the query waits for a slot and its reply. */
int32_t query_locked(tavikpt_data *d, lock_t &lk, uint64_t cmd, const frame6 &f, uint8_t expect, int32_t match,
		     int64_t timeout_us, int32_t write_fail, tavikpt_reply *out)
{
	// want lives on this stack frame, and the matcher gets a pointer to it for the length of the
	// transact call.
	const reply_want want{expect, match};
	// A timeout of 0 or less becomes a reply limit so large that it is in effect endless. The wait
	// for a free slot has its own limit, taken from bound_ms.
	const serial_request_policy policy = {.reply_us = timeout_us > 0 ? timeout_us : INT64_MAX / 4,
					      .slot_wait_us = int64_t(d->bound_ms.load()) * 1000};
	tavikpt_reply rep{};
	size_t n = 0;
	// The mutex must be free during the exchange, or other commands would stall for the full reply
	// time. Callers have to check again afterwards whatever they read before, since another thread
	// may have changed it.
	lk.unlock();
	const int32_t r = d->queries.transact(f.b, send_query, d, policy, reply_matches, &want, rep.raw, &n);
	lk.lock();
	// The request never got a slot, so no outcome is recorded for its id here, unlike the failures
	// below.
	if (r == -2) {
		PTPT_LOG("Tavik PT: no free requirement cell");
		return -1;
	}
	// The id's recorded outcome is -3 in any case, while the caller's own write_fail value is what
	// gets returned.
	if (r == -3) {
		PTPT_LOG("Tavik PT: write data fail");
		remember_end(d, cmd, -3);
		return write_fail;
	}
	if (r != 0) {
		remember_end(d, cmd, -1);
		return -1;
	}
	// Fills rep.value from rep.raw. The raw bytes stay available, and tavikpt_get_autoscan_info
	// reads two of them directly.
	decode_values(rep.raw, &rep);
	rep.cmd_no = cmd;
	rep.length = static_cast<int32_t>(n);
	rep.result = 0;
	remember_end(d, cmd, 0);
	if (out)
		*out = rep;
	return 0;
}

/* Asks the head whether it moves; a stop ends every pending move with 0.
 * Mutex held. */
int32_t query_moving_status(tavikpt_data *d, lock_t &lk, int32_t *pan_moving, int32_t *tilt_moving)
{
	static const frame6 f = make_frame(0x5D, 0xE2, 0x14, 0x00);
	tavikpt_reply rep{};
	// Uses id 0, as the query belongs to no caller's command, and allows 200 ms for the answer.
	const int32_t r = query_locked(d, lk, 0, f, 0xE2, 0x5D14, 200000, -1, &rep);
	const bool stopped = r == 0 && rep.value[0] != 0;
	// The exchange clears the marker in one step, so among threads that see this status at once
	// just one raises the idle flag.
	if (r == 0 && rep.value[0] == 1 && rep.value[1] == 1 && rep.value[2] == 1) {
		int32_t one = 1;
		if (ptzfc_manual_move_marker.compare_exchange_strong(one, 0))
			ptzfc_idle_flag = 1;
	}
	// A stop applies to the whole head, so pending moves of every kind end together and both axis
	// records are cleared.
	if (stopped) {
		finish_moves(d, 0);
		for (move_record *m : {&d->pan_move, &d->tilt_move})
			m->mode = m->value = m->speed = 0;
	}
	// A failed query also lands here as moving. A caller waiting for a stop therefore keeps
	// polling when the head is silent.
	if (pan_moving)
		*pan_moving = stopped ? 0 : 1;
	if (tilt_moving)
		*tilt_moving = stopped ? 0 : 1;
	return r;
}

/* ---- replies ---- */

struct frame_type {
	uint8_t first;
	// The full frame, first byte and trailer included.
	int32_t length;
	// When true the last byte is a fixed 0xFF; otherwise it is the sum of the bytes between the
	// first and the last.
	bool ff_end;
};

constexpr frame_type kTypes[] = {
	{.first = 0xE2, .length = 7, .ff_end = false},	 {.first = 0xE7, .length = 16, .ff_end = false},
	{.first = 0xEB, .length = 9, .ff_end = false},	 {.first = 0xF0, .length = 16, .ff_end = true},
	{.first = 0xF1, .length = 16, .ff_end = true},	 {.first = 0xF4, .length = 130, .ff_end = false},
	{.first = 0xFF, .length = 7, .ff_end = false},
};

// The result is unsigned, 0 to 65535. A field with a sign has to be converted by its reader, as
// the tilt and angle readers do.
int64_t be16(const uint8_t *b) { return (int64_t(b[0]) << 8) | b[1]; }

// Picks the fields by first byte and then by code. Codes not listed leave the values at the zeros
// the caller started with.
void decode_values(const uint8_t *b, tavikpt_reply *r)
{
	int64_t *v = r->value;
	switch (b[0]) {
	case 0xE2: {
		const uint32_t c1 = b[1], c2 = (b[1] << 8) | b[2], c3 = (b[1] << 16) | (b[2] << 8) | b[3];
		// These replies carry four single bytes, b[2] to b[5]. The mount mode is the last of them,
		// value[3].
		if (c1 == 0x01 || c1 == 0xB4 || c1 == 0x92) {
			for (int i = 0; i < 4; i++)
				v[i] = b[2 + i];
		} else if (c1 == 0x03) {
			// The position reply: bytes 2 and 3 hold pan, bytes 4 and 5 tilt.
			v[0] = be16(b + 2);
			v[1] = be16(b + 4);
		} else if (c2 == 0x5D14) {
			v[0] = b[3], v[1] = b[4], v[2] = b[5];
		} else if (c3 == 0x5D1901) {
			v[0] = b[4];
		} else if (c2 == 0xB512 || c2 == 0xB513 || c3 == 0x900101 || c3 == 0x900102) {
			v[0] = be16(b + 4);
		} else if (c2 == 0x5D87) {
			v[0] = b[3];
			v[1] = be16(b + 4);
		}
		break;
	}
	case 0xF0:
		v[0] = b[1], v[1] = be16(b + 2), v[2] = be16(b + 4), v[3] = b[6], v[4] = b[7];
		break;
	case 0xF1:
		v[0] = b[1], v[1] = be16(b + 2), v[2] = be16(b + 4), v[3] = be16(b + 6), v[4] = be16(b + 8);
		break;
	// The frame holds four arrays of eight 4-byte floats: 1 + 4 * 32 + 1 trailer = 130 bytes.
	case 0xF4: {
		float *arrays[4] = {tavikpt_seesaw_calibration.RxSeesawCaliPAngelDefAry,
				    tavikpt_seesaw_calibration.RxSeesawCaliPAnglePitchDefAry,
				    tavikpt_seesaw_calibration.RxSeesawCaliNAngleDefAry,
				    tavikpt_seesaw_calibration.RxSeesawCaliNAnglePitchDefAry};
		static const char *names[4] = {"RxSeesawCaliPAngelDefAry", "RxSeesawCaliPAnglePitchDefAry",
					       "RxSeesawCaliNAngleDefAry", "RxSeesawCaliNAnglePitchDefAry"};
		for (int a = 0; a < 4; a++) {
			for (int i = 0; i < 8; i++) {
				const uint8_t *p = b + 1 + a * 32 + i * 4;
				// The bytes arrive lowest first. Building the number by shifts and copying its
				// bits into the float gives the same value whatever the processor's byte order or
				// alignment rules.
				uint32_t u = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
				memcpy(&arrays[a][i], &u, sizeof u);
			}
			const float *f = arrays[a];
			printf("%s... %f, %f, %f, %f, %f, %f, %f, %f \n", names[a], f[0], f[1], f[2], f[3], f[4], f[5], f[6],
			       f[7]);
		}
		break;
	}
	default:
		break;
	}
}

/* One status report to the centre: the kind first, then the callback with
 * an 88-byte area the centre copies during the call. */
void send_report(tavikpt_data *d, int32_t kind, int64_t first, const void *data, size_t size)
{
	// The callback itself is not given the kind, so it must be stored in the centre before the
	// call.
	if (ptzfc_center *c = g_ptzf_global_data.load())
		c->report_kind = kind;
	if (!d->report)
		return;
	// Shorter data is padded with zeros to 88 bytes and longer data would be cut. The area is on
	// the stack and is gone after the call.
	uint8_t area[88] = {};
	if (data)
		memcpy(area, data, std::min(size, sizeof area));
	d->report(nullptr, first, data ? area : nullptr);
}

void status_report(tavikpt_data *d, const uint8_t *b)
{
	const uint8_t b2 = b[2], b3 = b[3], b4 = b[4], b5 = b[5];
	// Bit 0x40 marks pan or tilt activity and bit 0x80 zoom activity; either one also makes the
	// speeds below valid.
	const bool pt_bits = b3 & 0x40, zoom_bits = b3 & 0x80;
	if (pt_bits || zoom_bits) {
		// The speed byte has the layout used for sending, pan in the low and tilt in the high
		// half. With b3 = 0x41 and b4 = 0x23 the speeds are pan 3, tilt 2 and zoom 0.
		const int32_t speeds[3] = {pt_bits ? b4 & 0x0F : 0, pt_bits ? b4 >> 4 : 0, zoom_bits ? b5 >> 1 : 0};
		send_report(d, 13, 0, speeds, sizeof speeds);
	}
	// The idle pattern has to be tested before the other b2 == 0 cases. It reports kind 6 and,
	// when a zoom was under way, kind 5 once.
	if (b2 == 0 && b3 == 0 && b4 == 0 && b5 == 0xFF) {
		const int32_t idle[8] = {0, 0, 0, 1, 1, 1, 1, 0};
		send_report(d, 6, 0, idle, sizeof idle);
		int32_t one = 1;
		if (tavikpt_zoom_report_pending.compare_exchange_strong(one, 0))
			send_report(d, 5, 0, nullptr, 0);
		return;
	}
	// High b2 values are event codes, not moves, so the function returns here even for codes the
	// switch does not know.
	if (b2 > 0x0F) {
		const int32_t pair[2] = {b4, b5};
		const uint8_t zero[56] = {};
		switch (b2) {
		case 0x11: send_report(d, 8, b3, pair, sizeof pair); break;
		case 0x12: send_report(d, 11, b3, zero, sizeof zero); break;
		case 0x13: send_report(d, 9, -1, nullptr, 0); break; /* second argument -1: nothing to copy */
		case 0x14: send_report(d, 7, b3, zero, sizeof zero); break;
		// Kinds 14 to 17 carry their number in the callback's second argument: b3 = 0x01 and b4 =
		// 0x2C give 300.
		case 0x81: send_report(d, 15, b3 * 256 + b4, nullptr, 0); break;
		case 0x82: send_report(d, 17, b3 * 256 + b4, nullptr, 0); break;
		case 0x84: send_report(d, 14, b3 * 256 + b4, nullptr, 0); break;
		case 0x85: send_report(d, 16, b3 * 256 + b4, nullptr, 0); break;
		default: break;
		}
		return;
	}
	// Without activity bits b3 is a plain code. A b2 of 1 or 2 skips this block and reaches the
	// focus part below.
	if (b2 == 0 && !pt_bits && !zoom_bits) {
		if (b3 == 0x0B)
			send_report(d, 12, 0, nullptr, 0);
		else if ((b3 == 0x0D && b5 == 2) || b3 == 0x09)
			send_report(d, 3, 0, nullptr, 0);
		else if (b3 == 0x14)
			send_report(d, 5, 0, nullptr, 0);
		else if (b3 == 0x06) {
			const uint8_t zero[16] = {};
			send_report(d, 4, -1, zero, sizeof zero);
		}
		return;
	}
	ptzfc_move_request m{};
	// Reads the direction bits that tavikpt_set_pan_continue writes: 0x41 gives +1 and 0x42 gives
	// -1. Tilt uses 0x44 and 0x48 in the same way.
	if (pt_bits && (b3 & 0x03))
		m.pan = {.mode = 1, .speed = uint32_t(-1), .value = (b3 & 0x01) ? 1 : -1, .result = 0};
	if (pt_bits && (b3 & 0x0C))
		m.tilt = {.mode = 1, .speed = uint32_t(-1), .value = (b3 & 0x04) ? 1 : -1, .result = 0};
	if (zoom_bits) {
		// Zoom mode is set even without a direction bit; value then stays 0.
		m.zoom.mode = 1;
		if (b3 & 0x30) {
			m.zoom.value = (b3 & 0x10) ? -1 : 1;
			// A speed of 0 in the low three bits is replaced by 3.
			m.zoom.speed = (b5 & 7) ? (b5 & 7) : 3;
			tavikpt_zoom_report_pending = 1;
		}
	}
	if (b2 == 1 || b2 == 2)
		m.focus = {.mode = 1, .speed = 3, .value = b2 == 1 ? -1 : 1, .result = 0};
	send_report(d, 1, 0, &m, sizeof m);
}

int32_t send_move(tavikpt_data *d, uint64_t cmd, const frame6 &f, int32_t kind, int32_t mode, int32_t value,
		  int32_t speed, int32_t wait)
{
	lock_t lk(d->mutex);
	pending_move &m = move_of(d, kind);
	// The kind has a single slot, so the older move must be ended, with -2, before its entry is
	// overwritten. Moves of the other kinds stay pending.
	if (m.pending)
		end_move(d, m, -2);
	const uint64_t order = ++d->moves_sent;
	// The slot is filled before the write so that a failed write ends through end_move too, and
	// the callback hears of the -3.
	m = pending_move{.cmd = cmd, .order = order, .pending = true};
	const int64_t start = now_us();
	if (!write_bytes(d, f.b, 6)) {
		PTPT_LOG("Tavik PT: write data fail");
		end_move(d, m, -3);
		return -3;
	}
	const move_record rec{.start = start, .mode = mode, .value = value, .speed = speed};
	// A combined move counts for both axes, so each axis status reports it.
	if (kind == KIND_PAN_TILT)
		d->pan_move = d->tilt_move = rec;
	else if (kind == KIND_PAN)
		d->pan_move = rec;
	else
		d->tilt_move = rec;
	// Here 1 means sent and still pending. The end is noticed by a later status query, for example
	// from tavikpt_regular_check.
	if (!wait)
		return 1;
	/* A newer move of the kind ends this one with -2. */
	auto ours_pending = [&] { return m.order == order && m.pending; };
	// The wait is limited by bound_ms, 30 seconds unless changed.
	const int64_t limit = now_us() + int64_t(d->bound_ms.load()) * 1000;
	for (;;) {
		query_moving_status(d, lk, nullptr, nullptr);
		const int64_t asked = now_us();
		// Leaves about 50 ms between status queries. The loop is needed because a wake-up may
		// concern another move.
		while (ours_pending() && now_us() - asked < 50000)
			wait_for_us(d, lk, 50000 - (now_us() - asked));
		// The slot may hold a newer move by now. Its order then differs, and its result must not
		// be taken for ours.
		if (!ours_pending())
			return m.order == order ? m.result : -2;
		if (now_us() >= limit) {
			/* The head never reported the end. */
			PTPT_LOG("Tavik PT: move %llu not ended in time", static_cast<unsigned long long>(cmd));
			end_move(d, m, -1);
			return -1;
		}
	}
}

int32_t read_position_retrying(tavikpt_data *d, uint64_t cmd, int32_t attempts)
{
	ptzfc_position pos;
	pos.cmd_no = cmd;
	int32_t r = -1;
	// The pause grows by 10 ms per failure. Twenty failed attempts sleep 10 + 20 + ... + 200 ms,
	// 2.1 seconds in total, besides the query times.
	for (int32_t i = 1; i <= attempts; i++) {
		r = tavikpt_get_pan_tilt_position(d, cmd, &pos);
		if (r == 0)
			return 0;
		plat_sleep_us(10000 * int64_t(i));
	}
	return r;
}

/* Pan limits (clamping, the limit frames) need a real range. */
bool pan_range_valid(const tavikpt_data *d) { return d->pan_max >= 0 && d->pan_min >= 0 && d->pan_max != d->pan_min; }

bool pan_reversed()
{
	ptzfc_center *c = g_ptzf_global_data.load();
	if (!c)
		return false;
	// Takes the centre's lock. tavikpt_set_pan_continue calls this before locking its own mutex,
	// so the two are not held together there.
	std::lock_guard l(c->lock);
	return c->stream[0].digital_flip != 0;
}

} // namespace

/* ============================== public ============================== */

tavikpt_data *tavikpt_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_moving_completed_fn completed,
			     int32_t pan_max, int32_t pan_min, int32_t tilt_max, int32_t tilt_min, int32_t head_type,
			     ptzfc_pt_report_fn report)
{
	PTPT_LOG(" ### Prepare(3) ### tavikpt_create");
	// The handler keeps the uart pointer for every write, so the uart must outlive it.
	auto *d = new tavikpt_data;
	d->uart = uart;
	d->write = write;
	d->completed = completed;
	d->report = report;
	d->pan_max = pan_max, d->pan_min = pan_min, d->tilt_max = tilt_max, d->tilt_min = tilt_min;
	d->head_type = head_type;
	PTPT_LOG("Tavik PT: Created Tavik pan and tilt handler, type:%d, Pan limit:%d~%d, tilt limit:%d~%d", head_type,
		 pan_max, pan_min, tilt_max, tilt_min);
	return d;
}

// Both names do the same delete. No thread may still be inside a call on the handler, as its mutex
// and condition variable go with it.
void tavikpt_free(tavikpt_data *data) { delete data; }
void tavikpt_destroy(tavikpt_data *data) { delete data; }

// Values below 1 become 1 ms, so the bound is never zero or negative.
void tavikpt_set_wait_bound_ms(tavikpt_data *data, int32_t ms)
{
	if (data)
		data->bound_ms = std::max(ms, 1);
}

// Returns 1 for a complete valid frame, 0 when more bytes are needed and -1 when the bytes cannot
// be a frame. The values are not decoded into scratch; the waiting query does that for itself.
int32_t tavikpt_parse_received_data(tavikpt_data *d, const uint8_t *b, int32_t n, tavikpt_reply *scratch)
{
	if (!d || !b || !scratch || n <= 0)
		return -1;
	*scratch = {};
	scratch->result = kPending;
	const frame_type *t = nullptr;
	for (const frame_type &ft : kTypes)
		if (ft.first == b[0])
			t = &ft;
	if (!t)
		return -1;
	// Too few bytes is not an error: a caller can collect more and try again. More bytes than the
	// frame's length are refused, so frames have to be passed one at a time.
	if (n < t->length)
		return 0;
	if (n != t->length || n <= 2)
		return -1;
	// For a 7-byte E2 frame this sums b[1] to b[5] and compares the result with b[6].
	const bool good = t->ff_end ? b[n - 1] == 0xFF : b[n - 1] == sum_of(b, 1, n - 2);
	if (!good)
		return -1;
	/* Status reports only from frames whose checksum held. */
	if (b[0] == 0xE2 && b[1] == 0x92)
		status_report(d, b);
	/* The oldest query this frame answers takes it. */
	d->queries.offer_reply({b, static_cast<size_t>(n)});
	scratch->result = 0;
	return 1;
}

int32_t tavikpt_regular_check(tavikpt_data *d)
{
	if (!d)
		return -3;
	// Gives up at once if another thread holds the mutex, so the periodic caller is not blocked by
	// a command in progress.
	lock_t lk(d->mutex, std::try_to_lock);
	if (!lk.owns_lock())
		return 0;
	// The head is asked only while a move is pending, which keeps the line quiet otherwise.
	if (std::any_of(std::begin(d->moves), std::end(d->moves), [](const pending_move &m) { return m.pending; }))
		query_moving_status(d, lk, nullptr, nullptr);
	return 0;
}

int32_t tavikpt_wait_cmd_complete(tavikpt_data *d, uint64_t cmd, int32_t timeout_ms, int32_t *result)
{
	if (!d)
		return -1;
	// The outcome goes to result, while the return value tells whether there was one: 0 for 0 to
	// -3, and -1 for the pending mark.
	auto final = [&](int32_t r) {
		if (result)
			*result = r;
		return (r == 0 || r == -1 || r == -2 || r == -3) ? 0 : -1;
	};
	lock_t lk(d->mutex);
	// A fresh status first, so a move that has already stopped is ended before the search below.
	query_moving_status(d, lk, nullptr, nullptr);
	pending_move *m = nullptr;
	for (pending_move &p : d->moves)
		if (p.pending && p.cmd == cmd && (!m || p.order > m->order))
			m = &p;
	if (!m) {
		/* Ended already: the latest outcome under that id, else 0. */
		for (size_t i = 1; i <= kEndedKept; i++) {
			// Walks back from the newest entry. With ended_next at 4 the steps give slots 0, 2 and
			// 1, and slot 0 holds the fourth, newest outcome.
			const ended_request &e = d->ended[(d->ended_next + kEndedKept - i) % kEndedKept];
			if (e.cmd == cmd)
				return final(e.result);
		}
		return final(0);
	}
	// Remembers which move is meant, since the slot can be reused while the wait has the mutex
	// released.
	const uint64_t order = m->order;
	auto ours_pending = [&] { return m->order == order && m->pending; };
	const int64_t started = now_us();
	const int64_t limit_us = int64_t(timeout_ms > 0 ? timeout_ms : d->bound_ms.load()) * 1000;
	while (ours_pending()) {
		const int64_t elapsed = now_us() - started;
		if (elapsed >= limit_us)
			break;
		// This loop does not ask the head again, so the move has to be ended from another thread.
		// A single wait lasts at most the clamped slice or the time left: a limit of 5000 ms waits
		// in slices of 1 second, one of 50 ms in a single 50 ms wait.
		wait_for_us(d, lk, std::min(std::clamp<int64_t>(limit_us, 100000, 1000000), limit_us - elapsed));
	}
	if (ours_pending()) {
		// With the caller's own timeout the move stays pending and can be waited for again.
		// Without one it is ended below with -1.
		if (timeout_ms > 0)
			return final(kPending);
		/* A silent head: the move is given up. */
		end_move(d, *m, -1);
	}
	return final(m->order == order ? m->result : -2);
}

int32_t tavikpt_get_head_word(tavikpt_data *d) { return d ? d->feature2 : 0; }

int32_t tavikpt_get_fw_version(tavikpt_data *d, uint64_t cmd, char *text, int32_t size)
{
	if (!d)
		return -3;
	lock_t lk(d->mutex);
	// The version is asked for once and then served from the text kept here. A failed query leaves
	// the text empty, so the next call tries again.
	if (!d->fw_text[0]) {
		tavikpt_reply rep{};
		const int32_t r = query_locked(d, lk, cmd, make_frame(0x5C, 0xE2, 0x01, 0x00), 0xE2, 0x01, 3000000, -3, &rep);
		if (r != 0) {
			PTPT_LOG("Tavik PT: Inquery FW version info fail!!");
			return r;
		}
		snprintf(d->fw_text, sizeof d->fw_text, "%lu.%lu.%lu", static_cast<unsigned long>(rep.value[0]),
			 static_cast<unsigned long>(rep.value[1]), static_cast<unsigned long>(rep.value[2]));
		// Version bytes 1, 2, 3 and 4 give 1020304; the text shows just the first three.
		d->fw_number = rep.value[0] * 1000000 + rep.value[1] * 10000 + rep.value[2] * 100 + rep.value[3];
		d->feature = d->head_type == 3 ? 1 : 0;
		d->feature2 = 0;
		PTPT_LOG("Tavik PT: Inquery FW version info, protocol type:%d, FW version: %s/%lld, feature:%d,%d",
			 d->head_type, d->fw_text, static_cast<long long>(d->fw_number), d->feature, d->feature);
	}
	if (text && size > 0) {
		// strncpy does not end the text when it fills the buffer, so the last byte is set by hand.
		strncpy(text, d->fw_text, size);
		text[size - 1] = 0;
	}
	return 0;
}

int32_t tavikpt_get_pan_tilt_position(tavikpt_data *d, uint64_t, ptzfc_position *position)
{
	if (!d)
		return -3;
	const int64_t t0 = now_us();
	lock_t lk(d->mutex);
	tavikpt_reply rep{};
	// The id comes from the position structure, not from the unnamed parameter, so callers must
	// fill cmd_no before the call.
	const uint64_t cmd = position ? position->cmd_no : 0;
	const int32_t r = query_locked(d, lk, cmd, make_frame(0x5E, 0x34, 0x00, 0x00), 0xE2, 0x03, 50000, -3, &rep);
	if (r == 0) {
		int32_t pan = static_cast<int32_t>(rep.value[0]);
		// Readings above 35999 are out of range and are replaced by the last good one. The caller
		// still gets 0 as the result.
		if (pan > 35999)
			pan = tavikpt_last_pan_position.load();
		else
			tavikpt_last_pan_position = pan;
		// Tilt is signed on the wire: 0xFF9C is read as 65436 and becomes -100.
		const int32_t tilt = static_cast<int16_t>(rep.value[1]);
		if (position) {
			position->pan = pan;
			position->tilt = tilt;
			position->pan_status = position->tilt_status = 0;
		}
		return 0;
	}
	lk.unlock();
	// On failure the position structure is left as it was; the numbers printed here are fixed and
	// not stored.
	PTPT_LOGF("Tavik PT: Get PT position fail!!, Result:%d, Pan:%d, Tilt:%d, use time:%lld ms", r, -9999999, -999999,
		  static_cast<long long>((now_us() - t0) / 1000));
	return r;
}

int32_t tavikpt_stop_pan_tilt(tavikpt_data *d, uint64_t cmd, int32_t, int32_t wait)
{
	if (!d)
		return -3;
	static const frame6 stop = make_frame(0x10, 0xFF, 0x00, 0x00);
	lock_t lk(d->mutex);
	// Written with the mutex held, so no new move can be registered between the stop frame and its
	// recorded outcome.
	const bool sent = write_bytes(d, stop.b, 6);
	remember_end(d, cmd, sent ? 0 : -3);
	if (!sent)
		return -3;
	// Without waiting, pending moves stay pending here and are ended by a later status query.
	if (!wait)
		return 0;
	for (int32_t poll = 1; poll <= 1000; poll++) {
		int32_t pan = 1, tilt = 1;
		query_moving_status(d, lk, &pan, &tilt);
		if (!pan && !tilt)
			break;
		// From poll 100 on, the stop is sent again at every tenth poll in case the head missed it.
		if (poll >= 100 && poll % 10 == 0)
			write_bytes(d, stop.b, 6);
		// The mutex is let go during the 10 ms sleep so that other callers can get in.
		lk.unlock();
		plat_sleep_us(10000);
		lk.lock();
	}
	// Moves the head reported as stopped have already ended with 0. Whatever is still pending gets
	// -2, and the call returns 0 even if no stop was confirmed in 1000 polls.
	finish_moves(d, -2);
	return 0;
}

static int32_t moving_status(tavikpt_data *d, ptzfc_axis_status *st, bool pan)
{
	if (!d)
		return -3;
	lock_t lk(d->mutex);
	// refresh is a request from the caller: non-zero asks the head first, and it is cleared once
	// the status has been filled in.
	if (st && st->refresh)
		query_moving_status(d, lk, nullptr, nullptr);
	if (st) {
		const move_record &m = pan ? d->pan_move : d->tilt_move;
		st->start = m.start, st->mode = m.mode, st->value = m.value, st->speed = m.speed;
		st->refresh = 0;
	}
	return 0;
}

int32_t tavikpt_get_pan_moving_status(tavikpt_data *d, uint64_t, int32_t, ptzfc_axis_status *status)
{
	return moving_status(d, status, true);
}

int32_t tavikpt_get_tilt_moving_status(tavikpt_data *d, uint64_t, int32_t, ptzfc_axis_status *status)
{
	return moving_status(d, status, false);
}

int32_t tavikpt_set_pan_continue(tavikpt_data *d, uint64_t cmd, int32_t, int32_t direction, int32_t speed, int32_t wait)
{
	if (!d)
		return -3;
	/* Pan runs the other way while stream 0 shows the picture flipped. */
	const bool reverse = pan_reversed();
	uint8_t speeds, dir;
	{
		std::lock_guard l(d->mutex);
		d->pan_speed = std::clamp(speed, 0, 7);
		// One frame carries both axis speeds, so the last tilt speed goes along: tilt 2 and pan 5
		// give 0x25.
		speeds = static_cast<uint8_t>(d->tilt_speed * 16 + d->pan_speed);
		// An unset angle of -1 also passes this test. Beyond 90 degrees the picture flip no longer
		// swaps the direction.
		const bool swap = d->flip_angle <= 90 && reverse;
		// The comparison works as an exclusive or: a positive direction gives 0x41, or 0x42 when
		// swapped. A direction of 0 is treated like a negative one.
		dir = (direction > 0) != swap ? 0x41 : 0x42;
	}
	return send_move(d, cmd, make_frame(0x00, dir, speeds, 0x00), KIND_PAN, 1, direction, speed, wait);
}

int32_t tavikpt_set_tilt_continue(tavikpt_data *d, uint64_t cmd, int32_t, int32_t direction, int32_t speed, int32_t wait)
{
	if (!d)
		return -3;
	uint8_t speeds, dir;
	{
		std::lock_guard l(d->mutex);
		// Kept for later pan frames as well, which repeat it in their high half. Unlike pan, a
		// direction of 0 counts as positive here.
		d->tilt_speed = std::clamp(speed, 0, 7);
		speeds = static_cast<uint8_t>(d->tilt_speed * 16 + d->pan_speed);
		/* No tilt reversal here: the move executor already turns tilt
		 * round for a flipped picture. */
		dir = direction >= 0 ? 0x44 : 0x48;
	}
	PTPT_LOG("Tavik PT: Set Tilt Continue Moving, cmd_id: %lu, dir: %d, speed: %d", static_cast<unsigned long>(cmd),
		 direction, speed);
	return send_move(d, cmd, make_frame(0x00, dir, speeds, 0x00), KIND_TILT, 1, direction, speed, wait);
}

int32_t tavikpt_set_pan_absolute(tavikpt_data *d, uint64_t cmd, int32_t, int32_t position, int32_t speed, int32_t wait)
{
	if (!d)
		return -3;
	// The position is cut to 16 bits before the limits are applied. 12345 is sent as the bytes
	// 0x30 and 0x39.
	int32_t p = position & 0xFFFF;
	if (pan_range_valid(d)) {
		if (p < d->pan_min)
			p = d->pan_min;
		else if (p > d->pan_max)
			p = d->pan_max;
	}
	// The move record keeps the position that was asked for, even when the frame carries a limited
	// one.
	return send_move(d, cmd, make_frame(0x84, uint8_t(p >> 8), uint8_t(p), uint8_t(speed)), KIND_PAN, 2, position,
			 speed, wait);
}

int32_t tavikpt_set_tilt_absolute(tavikpt_data *d, uint64_t cmd, int32_t, int32_t position, int32_t speed,
				  int32_t wait)
{
	if (!d)
		return -3;
	// A negative tilt goes out as a 16-bit two's complement number: -100 is sent as 0xFF 0x9C.
	const uint16_t p = static_cast<uint16_t>(position);
	return send_move(d, cmd, make_frame(0x85, uint8_t(p >> 8), uint8_t(p), uint8_t(speed)), KIND_TILT, 2, position,
			 speed, wait);
}

int32_t tavikpt_set_pan_relative(tavikpt_data *d, uint64_t cmd, int32_t, int32_t delta, int32_t speed, int32_t wait)
{
	if (!d)
		return -3;
	// The reading itself is not used; the step is sent only once the head has answered a position
	// query.
	if (int32_t r = read_position_retrying(d, cmd, 20); r != 0)
		return r;
	speed = speed < 0 ? 1 : std::min(speed, 255);
	// The head gets a tenth of delta, with the fraction dropped towards zero: 125 becomes 12 and
	// -125 becomes -12, sent as 0xFFF4.
	const uint16_t step = static_cast<uint16_t>(static_cast<int16_t>(delta / 10));
	PTPT_LOGF("");
	return send_move(d, cmd, make_frame(0x81, uint8_t(step >> 8), uint8_t(step), uint8_t(speed)), KIND_PAN, 3, delta,
			 speed, wait);
}

int32_t tavikpt_set_tilt_relative(tavikpt_data *d, uint64_t cmd, int32_t, int32_t delta, int32_t speed, int32_t wait)
{
	if (!d)
		return -3;
	ptzfc_position pos;
	pos.cmd_no = cmd;
	int32_t r = -1;
	for (int32_t i = 1; i <= 10; i++) {
		r = tavikpt_get_pan_tilt_position(d, cmd, &pos);
		if (r == 0)
			break;
		plat_sleep_us(10000 * int64_t(i));
	}
	if (r != 0)
		return r;
	// The step is turned into a target here and sent as an absolute move: a tilt of 1500 and a
	// delta of -300 give 1200. The move record therefore shows mode 2 and the target, not the
	// delta.
	const int32_t target = pos.tilt + delta;
	const uint16_t t = static_cast<uint16_t>(target);
	return send_move(d, cmd, make_frame(0x85, uint8_t(t >> 8), uint8_t(t), uint8_t(speed)), KIND_TILT, 2, target,
			 speed, wait);
}

int32_t tavikpt_set_tilt_limit(tavikpt_data *d, uint64_t cmd, int32_t position)
{
	if (!d)
		return -3;
	const frame6 f = make_frame(0x88, uint8_t(position >> 8), uint8_t(position), 0x00);
	PTPT_LOG("Tavik PT: Set Tilt Limit Pos, cmd: %02X %02X %02X %02X %02X %02X", f.b[0], f.b[1], f.b[2], f.b[3], f.b[4],
		 f.b[5]);
	return plain_command(d, cmd, f.b, 6);
}

int32_t tavikpt_set_lens_info(tavikpt_data *d, uint64_t cmd, int32_t, const int32_t *values)
{
	if (!d)
		return -3;
	// Missing values are sent as zeros instead of being refused.
	const frame6 f = make_frame(0x78, uint8_t(values ? values[0] : 0), uint8_t(values ? values[1] : 0), 0x00);
	PTPT_LOGF("Tavik PT: Set Lens info, cmd: %02X %02X %02X %02X %02X %02X", f.b[0], f.b[1], f.b[2], f.b[3], f.b[4],
		  f.b[5]);
	return plain_command(d, cmd, f.b, 6);
}

int32_t tavikpt_set_lens_zoom_ratio_info(tavikpt_data *d, uint64_t cmd, int32_t ratio)
{
	if (!d || ratio < 0)
		return -3;
	// The scale changes at 3100: a ratio of 2500 gives code 25 and one of 6000 gives 30 + 2 = 32.
	const int32_t code = ratio < 3100 ? ratio / 100 : 30 + ratio / 3000;
	lock_t lk(d->mutex);
	// Waits up to 3 seconds for an E2 reply whose code starts with 0x5D. The values in it are not
	// used, just the fact that it came.
	const int32_t r =
		query_locked(d, lk, cmd, make_frame(0x78, 0x00, uint8_t(code >> 8), uint8_t(code)), 0xE2, 0x5D, 3000000, -1, nullptr);
	if (r != 0)
		PTPT_LOGF("(check) Tavik PT: get zoom ration info  fail");
	return r;
}

int32_t tavikpt_zoom_pos_to_ratio_25x(int32_t p)
{
	// The rows must stay in falling order, as the first one below p wins. A position of 1500 is
	// not above 1502 but is above 1495, so it gives 1800.
	static constexpr int32_t steps[][2] = {
		{1522, 2300}, {1519, 2200}, {1514, 2100}, {1509, 2000}, {1502, 1900}, {1495, 1800}, {1485, 1700},
		{1474, 1600}, {1460, 1500}, {1442, 1400}, {1422, 1300}, {1368, 1100}, {1334, 1000}, {1296, 900},
		{1251, 800},  {1200, 700},  {1138, 600},  {1062, 500},  {962, 400},   {817, 300},   {574, 200},
	};
	if (p > 1526)
		return 2500;
	if (p == 1526)
		return 2400;
	for (const auto &s : steps)
		if (p > s[0])
			return s[1];
	return 100;
}

int32_t tavikpt_zoom_pos_to_ratio_30x(int32_t p)
{
	static constexpr int32_t steps[][2] = {
		{3008, 2800}, {2996, 2700}, {2988, 2600}, {2977, 2500}, {2967, 2400}, {2957, 2300}, {2947, 2200},
		{2936, 2100}, {2926, 2000}, {2916, 1900}, {2905, 1800}, {2885, 1700}, {2853, 1600}, {2821, 1500},
		{2782, 1400}, {2732, 1300}, {2678, 1200}, {2614, 1100}, {2542, 1000}, {2463, 900},  {2375, 800},
		{2275, 700},  {2158, 600},  {2015, 500},  {1825, 400},  {1550, 300},  {1086, 200},
	};
	if (p > 3011)
		return 3000;
	if (p == 3011)
		return 2900;
	// A position equal to a row's bound falls to the next row: 2885 itself gives 1600 and 2886
	// gives 1700. At 1086 and below the result is 100.
	for (const auto &s : steps)
		if (p > s[0])
			return s[1];
	return 100;
}


/* ---- head settings ---- */

namespace {

int32_t plain6(tavikpt_data *d, uint64_t cmd, uint8_t code, uint8_t d1, uint8_t d2, uint8_t d3)
{
	const frame6 f = make_frame(code, d1, d2, d3);
	return plain_command(d, cmd, f.b, 6);
}

/* A query whose reply values are wanted; -1 when the frame cannot be written. */
int32_t ask(tavikpt_data *d, uint64_t cmd, const frame6 &f, uint8_t expect, int32_t match, int64_t timeout_us,
	    int32_t write_fail, tavikpt_reply *out)
{
	// A failed write returns the caller's write_fail, which some callers set to -3.
	lock_t lk(d->mutex);
	return query_locked(d, lk, cmd, f, expect, match, timeout_us, write_fail, out);
}

/* An E2 query whose one wanted value lands in *out on success; -1 when the
 * frame cannot be written. */
int32_t ask_value(tavikpt_data *d, uint64_t cmd, const frame6 &f, int32_t match, int64_t timeout_us, int which,
		  int32_t *out)
{
	tavikpt_reply rep{};
	const int32_t r = ask(d, cmd, f, 0xE2, match, timeout_us, -1, &rep);
	// out is left alone on failure, so callers cannot take it as valid without checking the
	// result.
	if (r == 0 && out)
		*out = int32_t(rep.value[which]);
	return r;
}

} // namespace

int32_t tavikpt_set_flip_angle(tavikpt_data *d, uint64_t cmd, int32_t angle)
{
	if (!d)
		return -3;
	{
		std::lock_guard l(d->mutex);
		// The angle is kept as given, while the frame carries it limited to 90 to 180.
		// tavikpt_set_pan_continue tests the kept value.
		d->flip_angle = angle;
	}
	return plain6(d, cmd, 0x16, uint8_t(std::clamp(angle, 90, 180)), 0, 0);
}

int32_t tavikpt_set_mechanical_flip_mode(tavikpt_data *d, uint64_t cmd, uint32_t mode)
{
	if (!d)
		return -3;
	const bool named = mode >= 1 && mode <= 3;
	// Modes other than 1 to 3 are sent as the frame with both data bytes 0.
	const frame6 f = named ? make_frame(0x19, 0x01, 0x01, uint8_t(mode)) : make_frame(0x19, 0x01, 0x00, 0x00);
	PTPT_LOGF("Tavik PT: Set ME flip mode, mode: %d, CMD:%02X %02X %02X %02X %02X %02X", int32_t(mode), f.b[0], f.b[1],
		  f.b[2], f.b[3], f.b[4], f.b[5]);
	int32_t r = -1;
	for (int32_t attempt = 1; attempt <= 10; attempt++) {
		int32_t status = -1;
		// The set command gets no answer, so the mode is read back with a query after every
		// successful write.
		r = plain_command(d, cmd, f.b, 6);
		if (r == 0) {
			tavikpt_reply rep{};
			r = ask(d, cmd, make_frame(0x5D, 0xE2, 0x19, 0x01), 0xE2, 0x5D1901, 1000000, -3, &rep);
			if (r == 0)
				status = int32_t(rep.value[0]);
		}
		const int32_t wanted = static_cast<int32_t>(mode);
		if (r == 0 && ((status == 0 && wanted <= 3) || (status > 0 && wanted > 0)))
			return 0;
		PTPT_LOGF("Tavik PT: Set horizontal flip status, result:%d, status:%d", r, status);
		if (r == 0)
			r = -1; /* answered, but not in the mode asked for */
		// The pause grows by 100 ms per attempt; ten failures sleep 5.5 seconds altogether.
		plat_sleep_us(100000 * int64_t(attempt));
	}
	return r;
}

int32_t tavikpt_set_flip_down_limit(tavikpt_data *d, uint64_t cmd, int32_t on)
{
	return d ? plain6(d, cmd, 0x19, 0x02, on > 0 ? 1 : 0, 0) : -3;
}

int32_t tavikpt_pan_mechanical_flip(tavikpt_data *d, uint64_t cmd, int32_t wait)
{
	if (!d)
		return -3;
	bool unset;
	{
		std::lock_guard l(d->mutex);
		// Decided under the mutex, but the frame is sent after it is released, because plain6
		// locks it again.
		unset = d->flip_angle < 0;
		if (unset)
			d->flip_angle = 180;
	}
	// 0xB4 is 180, the angle just stored. From then on the angle is above 90, so continuous pan no
	// longer swaps for a flipped picture.
	if (unset)
		plain6(d, cmd, 0x16, 0xB4, 0, 0);
	PTPT_LOGF("");
	return send_move(d, cmd, make_frame(0x19, 0, 0, 0), KIND_PAN, 2, 0, 0, wait);
}

int32_t tavikpt_set_autoscan_point(tavikpt_data *d, uint64_t cmd, uint32_t path, int32_t start)
{
	// The path is added to a base number: path 1 gives 0x50. The next byte tells the start point
	// (1) from the end point (2).
	return d ? plain6(d, cmd, 0x15, uint8_t(0x4F + path), start ? 1 : 2, 0) : -3;
}

int32_t tavikpt_set_autoscan(tavikpt_data *d, uint64_t cmd, uint32_t path, uint32_t dwell, uint32_t speed)
{
	return d ? plain6(d, cmd, 0x15, uint8_t(0x93 + path), uint8_t(dwell), uint8_t(speed)) : -3;
}

int32_t tavikpt_pan_tilt_correction(tavikpt_data *d, uint64_t cmd, int32_t wait)
{
	return d ? send_move(d, cmd, make_frame(0x20, 0xE2, 0x01, 0xFF), KIND_PAN_TILT, 2, 0, 0, wait) : -3;
}

int32_t tavikpt_initialize_pan_tilt(tavikpt_data *d, uint64_t cmd, int32_t)
{
	if (!d)
		return -3;
	// Seven bytes, so make_frame cannot build it. The closing 0x00 is the sum: 0x20 + 0xE2 + 0xFF
	// + 0xFF + 0x00 = 0x300, low byte 0.
	const uint8_t f[7] = {0xE1, 0x20, 0xE2, 0xFF, 0xFF, 0x00, 0x00};
	return plain_command(d, cmd, f, 7);
}

int32_t tavikpt_set_motor_power_saving(tavikpt_data *d, uint64_t cmd, int32_t on)
{
	return d ? plain6(d, cmd, 0xB2, 0xE2, on ? 1 : 0, 0) : -3;
}

int32_t tavikpt_set_calibration(tavikpt_data *d, uint64_t cmd, int32_t sign, int32_t index, int32_t value)
{
	if (!d)
		return -3;
	// The value is sent high byte first: -2 becomes 0xFF 0xFE. The sign is a separate byte, 0xFF
	// or 0x01.
	uint8_t f[7] = {0xE9, 0x08, uint8_t(sign ? 0xFF : 0x01), uint8_t(index), uint8_t(value >> 8), uint8_t(value), 0};
	f[6] = sum_of(f, 1, 5);
	PTPT_LOG("Tavik PT: Set calibration, Cmd_id:%lu, cali_sign:%d, cali_index:%d, cali_value:%d, cmd: %02X %02X %02X "
		 "%02X %02X %02X %02X",
		 static_cast<unsigned long>(cmd), sign, index, value, f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
	return plain_command(d, cmd, f, 7);
}

int32_t tavikpt_set_stabilization_calibration(tavikpt_data *d, uint64_t cmd, int32_t value)
{
	if (!d)
		return -3;
	const frame6 f = value ? make_frame(0xB5, 0x0A, 0x43, 0x43) : make_frame(0xB5, 0x0A, 0x57, 0x57);
	PTPT_LOG("Tavik PT: stabilization_calibration, Cmd_id:%lu, value:%d, cmd: %02X %02X %02X %02X %02X %02X",
		 static_cast<unsigned long>(cmd), value, f.b[0], f.b[1], f.b[2], f.b[3], f.b[4], f.b[5]);
	return plain_command(d, cmd, f.b, 6);
}

int32_t tavikpt_get_stabilization_calibration(tavikpt_data *d, uint64_t cmd, int32_t)
{
	// No reply structure is passed because decode_values stores the arrays in
	// tavikpt_seesaw_calibration.
	return d ? ask(d, cmd, make_frame(0xB5, 0x0A, 0x52, 0x52), 0xF4, -1, 3000000, -1, nullptr) : -3;
}

static int32_t read_angle(tavikpt_data *d, uint64_t cmd, uint8_t which, int32_t limit, int32_t *angle)
{
	if (!d)
		return -3;
	tavikpt_reply rep{};
	const int32_t r = ask(d, cmd, make_frame(0xB5, which, 0x52, 0x00), 0xE2, 0xB5, 3000000, -1, &rep);
	if (r == 0) {
		const int32_t v = int32_t(rep.value[0]);
		PTPT_LOG("Tavik PT: %s completed, Result: %lu", which == 0x12 ? "read_pitch_angle" : "read_yaw_angle",
			 static_cast<unsigned long>(v));
		if (angle)
			*angle = v <= limit ? v : v - 65536;
	}
	return r;
}

int32_t tavikpt_read_pitch_angle(tavikpt_data *d, uint64_t cmd, int32_t *angle) { return read_angle(d, cmd, 0x12, 9000, angle); }
int32_t tavikpt_read_yaw_angle(tavikpt_data *d, uint64_t cmd, int32_t *angle) { return read_angle(d, cmd, 0x13, 18000, angle); }

static int32_t logged_switch(tavikpt_data *d, uint64_t cmd, const char *what, uint8_t code, uint8_t d1, int32_t on)
{
	if (!d)
		return -3;
	const frame6 f = make_frame(code, d1, on ? 1 : 0, 0);
	PTPT_LOG("Tavik PT: %s, Cmd_id:%lu, enable:%d, cmd: %02X %02X %02X %02X %02X %02X", what,
		 static_cast<unsigned long>(cmd), on, f.b[0], f.b[1], f.b[2], f.b[3], f.b[4], f.b[5]);
	return plain_command(d, cmd, f.b, 6);
}

int32_t tavikpt_set_turbo_speed(tavikpt_data *d, uint64_t cmd, int32_t on)
{
	return d ? plain6(d, cmd, 0x1F, 0x00, on ? 1 : 0, 0) : -3;
}
int32_t tavikpt_set_gyro_tilt(tavikpt_data *d, uint64_t cmd, int32_t on)
{
	return logged_switch(d, cmd, "Set gyro tilt", 0xB5, 0x02, on);
}
int32_t tavikpt_set_gyro_pan(tavikpt_data *d, uint64_t cmd, int32_t on)
{
	return logged_switch(d, cmd, "Set gyro pan", 0xB5, 0x03, on);
}
int32_t tavikpt_set_stabilization_correction(tavikpt_data *d, uint64_t cmd, int32_t on)
{
	return logged_switch(d, cmd, "Set stablization correction", 0xB5, 0x09, on);
}

int32_t tavikpt_set_ptz_mount_mode(tavikpt_data *d, uint64_t cmd, int32_t mode)
{
	if (!d)
		return -3;
	const frame6 f = make_frame(0xB4, 0, 0, mode ? 2 : 1);
	PTPT_LOG("Tavik PT: Set ptz mount mode, Cmd_id:%lu, mode:%d, cmd: %02X %02X %02X %02X %02X %02X",
		 static_cast<unsigned long>(cmd), mode, f.b[0], f.b[1], f.b[2], f.b[3], f.b[4], f.b[5]);
	return plain_command(d, cmd, f.b, 6);
}

int32_t tavikpt_get_ptz_mount_mode(tavikpt_data *d, uint64_t cmd, int32_t *mode)
{
	// The mount mode is the reply's sixth byte, which decode_values puts in value[3]. It is handed
	// on as the head sends it.
	return d ? ask_value(d, cmd, make_frame(0x5D, 0xE2, 0xB4, 0x00), 0xB4, 3000000, 3, mode) : -3;
}

int32_t tavikpt_set_series_mode(tavikpt_data *d, uint64_t cmd, int32_t mode)
{
	if (!d)
		return -3;
	const char *code = mode ? "V33" : "V31";
	// The three letters themselves are the data bytes, so the strings must stay exactly three
	// characters long.
	const frame6 f = make_frame(0xB6, uint8_t(code[0]), uint8_t(code[1]), uint8_t(code[2]));
	PTPT_LOG("Tavik PT: Set KxV31 or KxV33 mode, Cmd_id:%lu, mode:%d, cmd: %02X %02X %02X %02X %02X %02X",
		 static_cast<unsigned long>(cmd), mode, f.b[0], f.b[1], f.b[2], f.b[3], f.b[4], f.b[5]);
	return plain_command(d, cmd, f.b, 6);
}

/* ---- operations no job of the centre runs ---- */

namespace {

int32_t pan_limit_frame(tavikpt_data *d, uint64_t cmd, bool positive, int32_t position)
{
	return plain6(d, cmd, 0x87, positive ? 0x05 : 0x04, uint8_t(position >> 8), uint8_t(position));
}

/* The limit switch as the kept flag asks. A type-1 head with a pan range
 * gets both side values first (its own ones while the flag holds two
 * different ones, else the range) and is then switched on. */
int32_t apply_pan_limits(tavikpt_data *d, uint64_t cmd)
{
	bool own;
	int32_t positive, negative;
	{
		// Copied under the mutex and used after it is released, because the frames sent below lock
		// it themselves.
		std::lock_guard l(d->mutex);
		own = d->pan_limit_flag && d->pan_limit_pos != d->pan_limit_neg;
		positive = own ? d->pan_limit_pos : d->pan_min;
		negative = own ? d->pan_limit_neg : d->pan_max;
	}
	if (d->head_type == 1 && pan_range_valid(d)) {
		// The switch frame is sent only when both side values were written, so a failed write does
		// not switch on a half-set pair.
		int32_t r = pan_limit_frame(d, cmd, true, positive);
		if (r == 0)
			r = pan_limit_frame(d, cmd, false, negative);
		return r == 0 ? plain6(d, cmd, 0x87, 0x01, 0, 0) : r;
	}
	// Other heads get no side values here: 0x01 switches the limits on when there are two
	// different ones, 0x00 switches them off.
	return plain6(d, cmd, 0x87, own ? 0x01 : 0x00, 0, 0);
}

bool has_type3_commands(tavikpt_data *d)
{
	std::lock_guard l(d->mutex);
	// feature is set while reading the firmware version, so this is false before the first
	// successful read.
	return d->feature == 1;
}

/* A Pelco-D frame for address 1: sync, address, two command bytes, two
 * data bytes, the sum of the five between. */
int32_t pelcod(tavikpt_data *d, uint64_t cmd, uint8_t command, uint8_t data2)
{
	if (!d)
		return -3;
	uint8_t f[7] = {0xFF, 0x01, 0x00, command, 0x00, data2, 0};
	f[6] = sum_of(f, 1, 5);
	return plain_command(d, cmd, f, 7);
}

} // namespace

int32_t tavikpt_startup_sequence(tavikpt_data *d, uint64_t cmd)
{
	if (!d)
		return -3;
	/* The firmware answer tells whether the type-3 commands exist. */
	tavikpt_get_fw_version(d, cmd, nullptr, 0);
	// The results of these steps are ignored, so one failure does not stop the rest, and the
	// function returns 0 for any handler.
	tavikpt_send_setting_17(d, cmd);
	tavikpt_set_turbo_speed(d, cmd, 0);
	tavikpt_set_gyro_tilt(d, cmd, 0);
	tavikpt_set_gyro_pan(d, cmd, 0);
	if (d->head_type == 1 && pan_range_valid(d))
		apply_pan_limits(d, cmd);
	// A tilt_min below -9998, such as -9999, means there is no limit to send.
	if (d->tilt_min >= -9998)
		tavikpt_set_tilt_limit(d, cmd, d->tilt_min);
	return 0;
}

int32_t tavikpt_goto_preset_by_index(tavikpt_data *d, uint64_t cmd, int32_t index, int32_t type, int32_t wait)
{
	// Turns the type into the frame's last two bytes: type 4 gives 2 and 0. The range check below
	// keeps the index inside the table.
	static constexpr uint8_t ways[8][2] = {{0, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 0}, {2, 1}, {2, 2}, {2, 3}};
	if (!d || index < 0 || index > 255 || type < 0 || type > 7)
		return -3;
	PTPT_LOGF("");
	return send_move(d, cmd, make_frame(0x14, uint8_t(index), ways[type][0], ways[type][1]), KIND_PAN_TILT, 2, 0, 0,
			 wait);
}

int32_t tavikpt_get_preset_info(tavikpt_data *d, uint64_t cmd, int32_t index, ptzfc_head_preset *out)
{
	if (!d)
		return -3;
	tavikpt_reply rep{};
	const int32_t r = ask(d, cmd, make_frame(0x5D, 0xE2, 0x11, uint8_t(index)), 0xF0, -1, 3000000, -1, &rep);
	if (r != 0)
		return r;
	// The query accepts any F0 frame, so the index in the reply is compared to refuse an answer
	// about another preset.
	if (rep.value[0] != index)
		return -3;
	if (out)
		*out = {.pan = int32_t(rep.value[1]), .tilt = int32_t(rep.value[2]), .byte6 = int32_t(rep.value[3]),
			.byte7 = int32_t(rep.value[4])};
	return 0;
}

int32_t tavikpt_get_autoscan_info(tavikpt_data *d, uint64_t cmd, int32_t path, ptzfc_autoscan_info *out)
{
	if (!d)
		return -3;
	tavikpt_reply rep{};
	// The head counts paths from 1: path 0 asks for number 1, and the reply must name the same
	// number.
	int32_t r = ask(d, cmd, make_frame(0x5D, 0xE2, 0x15, uint8_t(path + 1)), 0xF1, -1, 3000000, -1, &rep);
	if (r == 0 && rep.value[0] != path + 1)
		r = -3;
	if (r != 0) {
		PTPT_LOG("Tavik PT: Get Auto Scan info fail, scan index:%d", path);
		return r;
	}
	/* The end point's tilt is the reply's fifth value (bytes 8..9). */
	const ptzfc_autoscan_info info = {.start_pan = int32_t(rep.value[1]), .start_tilt = int32_t(rep.value[2]),
					  .end_pan = int32_t(rep.value[3]), .end_tilt = int32_t(rep.value[4]),
					  .dwell = rep.raw[13], .speed = int8_t(rep.raw[14])};
	PTPT_LOG("Tavik PT: Get Get AutoScan #%d, Start:%d/%d, End:%d/%d, dwell:%d, speed:%d", path, info.start_pan,
		 info.start_tilt, info.end_pan, info.end_tilt, info.dwell, info.speed);
	if (out)
		*out = info;
	return 0;
}

int32_t tavikpt_get_status_register(tavikpt_data *d, uint64_t cmd, uint8_t out[4])
{
	if (!d)
		return -3;
	tavikpt_reply rep{};
	const int32_t r = ask(d, cmd, make_frame(0x5D, 0x92, 0x00, 0x00), 0xE2, 0x92, 50000, -3, &rep);
	// The four bytes are copied only on success; on failure out keeps its old contents.
	if (r == 0 && out)
		for (int i = 0; i < 4; i++)
			out[i] = uint8_t(rep.value[i]);
	return r;
}

int32_t tavikpt_set_pan_limit(tavikpt_data *d, uint64_t cmd, int32_t side, int32_t position)
{
	if (!d)
		return -3;
	{
		std::lock_guard l(d->mutex);
		(side >= 0 ? d->pan_limit_pos : d->pan_limit_neg) = position;
	}
	// Sent at once whatever the limit flag says. The kept copy is what apply_pan_limits sends
	// again later.
	return pan_limit_frame(d, cmd, side >= 0, position);
}

int32_t tavikpt_set_pan_limit_enable(tavikpt_data *d, uint64_t cmd, int32_t on)
{
	if (!d)
		return -3;
	{
		std::lock_guard l(d->mutex);
		d->pan_limit_flag = on ? 1 : 0;
	}
	return apply_pan_limits(d, cmd);
}

int32_t tavikpt_set_pan_limit_here(tavikpt_data *d, uint64_t cmd, int32_t side)
{
	if (!d)
		return -3;
	const bool positive = side >= 0;
	// The head takes its present position as the limit, so the position is not known here until it
	// is read back below.
	if (int32_t r = plain6(d, cmd, 0x87, 0x02, positive ? 2 : 1, 0); r != 0)
		return r;
	int32_t r = -1, set = 0, position = 0;
	for (int32_t attempt = 1; attempt <= 10; attempt++) {
		r = tavikpt_get_pan_limit_status(d, cmd, side, &set, &position);
		if (r == 0)
			break;
		if (attempt < 10)
			plat_sleep_us(10000 * int64_t(attempt));
	}
	if (r != 0)
		return r;
	bool resend;
	{
		std::lock_guard l(d->mutex);
		(positive ? d->pan_limit_pos : d->pan_limit_neg) = position;
		// The head now has this limit set although the flag is off, so the kept state is applied
		// again. On a type 1 head with a valid range that puts the full range back.
		resend = set && !d->pan_limit_flag;
	}
	return resend ? apply_pan_limits(d, cmd) : 0;
}

int32_t tavikpt_get_pan_limit_status(tavikpt_data *d, uint64_t cmd, int32_t side, int32_t *set, int32_t *position)
{
	if (!d || !set || !position)
		return -3;
	tavikpt_reply rep{};
	// The last byte chooses the side, 0x22 for positive and 0x21 for negative. The reply's first
	// value is 0x70 when the limit is set.
	const int32_t r =
		ask(d, cmd, make_frame(0x5D, 0xE2, 0x87, side >= 0 ? 0x22 : 0x21), 0xE2, 0x5D87, 3000000, -3, &rep);
	if (r == 0) {
		*set = rep.value[0] == 0x70 ? 1 : 0;
		*position = int32_t(rep.value[1]);
	}
	return r;
}

int32_t tavikpt_get_type3_value(tavikpt_data *d, uint64_t cmd, int32_t *value)
{
	if (!d || !has_type3_commands(d))
		return -3;
	// The reply is matched by its first two code bytes, 0x90 and 0x01, within 50 ms.
	return ask_value(d, cmd, make_frame(0x5D, 0x90, 0x01, 0x00), 0x9001, 50000, 0, value);
}

int32_t tavikpt_set_type3_value(tavikpt_data *d, uint64_t cmd, int32_t value)
{
	if (!d || !has_type3_commands(d))
		return -3;
	return plain6(d, cmd, 0x90, 0x02, uint8_t(value >> 8), uint8_t(value));
}

int32_t tavikpt_send_setting_11(tavikpt_data *d, uint64_t cmd, int32_t a, int32_t b, int32_t c)
{
	return d ? plain6(d, cmd, 0x11, uint8_t(a), uint8_t(b), uint8_t(c)) : -3;
}

int32_t tavikpt_send_setting_12(tavikpt_data *d, uint64_t cmd, int32_t a)
{
	return d ? plain6(d, cmd, 0x12, uint8_t(a), 0, 0) : -3;
}

int32_t tavikpt_send_setting_17(tavikpt_data *d, uint64_t cmd) { return d ? plain6(d, cmd, 0x17, 0, 0, 0) : -3; }

int32_t tavikpt_send_setting_91(tavikpt_data *d, uint64_t cmd, int32_t item, int32_t value)
{
	if (!d || item < 1 || item > 3)
		return -3;
	// Item 1 takes a 16-bit value in two bytes; items 2 and 3 take one byte, so higher bits of the
	// value are dropped.
	if (item == 1)
		return plain6(d, cmd, 0x91, 0x01, uint8_t(value >> 8), uint8_t(value));
	return plain6(d, cmd, 0x91, uint8_t(item), uint8_t(value), 0);
}

int32_t tavikpt_set_side_percentage(tavikpt_data *d, uint64_t cmd, int32_t side, int32_t percent)
{
	if (!d || side < 0 || side > 1 || percent < 0 || percent > 100)
		return -3;
	return plain6(d, cmd, side ? 0x8D : 0x8C, uint8_t(percent), 0, 0);
}

int32_t tavikpt_pelcod_preset_52(tavikpt_data *d, uint64_t cmd, int32_t call)
{
	// 0x34 is preset 52; command 0x07 calls it and 0x03 stores it.
	return pelcod(d, cmd, call ? 0x07 : 0x03, 0x34);
}

int32_t tavikpt_pelcod_aux_1(tavikpt_data *d, uint64_t cmd, int32_t on) { return pelcod(d, cmd, on ? 0x09 : 0x0B, 0x01); }

int32_t tavikpt_pelcod_flag_preset(tavikpt_data *d, uint64_t cmd, int32_t flag)
{
	return pelcod(d, cmd, 0x03, flag ? 0x9F : 0xA0);
}

int32_t tavikpt_zoom_speed_group(int32_t p)
{
	static constexpr int32_t rows[][2] = {{2636, 1}, {2556, 2}, {2400, 3}, {2145, 4}, {1996, 5}, {1785, 6}, {1434, 7}};
	// The first bound below p wins, so the rows must fall: 2000 is above 1996 and gives 5. Below
	// the last bound, 700 to 1434 gives 8 and anything lower 9.
	for (const auto &row : rows)
		if (p > row[0])
			return row[1];
	return p < 700 ? 9 : 8;
}

int32_t tavikpt_zoom_speed_cap(int32_t p, int32_t speed_index)
{
	static constexpr struct {
		int32_t above;
		uint8_t cap[8];
	} rows[] = {
		{2556, {0, 0, 0, 0, 1, 1, 1, 1}}, {2400, {0, 1, 1, 1, 2, 2, 2, 2}}, {2145, {0, 1, 2, 3, 3, 3, 3, 3}},
		{1996, {0, 1, 2, 3, 4, 4, 4, 4}}, {1785, {0, 1, 2, 3, 4, 5, 5, 5}}, {1434, {0, 1, 2, 3, 4, 5, 6, 6}},
	};
	// The index is limited first, as it also picks the column of the table.
	const int32_t i = std::clamp(speed_index, 0, 7);
	for (const auto &row : rows)
		if (p > row.above)
			return row.cap[i];
	// No cap at 1434 or below. Above it the table applies: p = 2200 with index 6 uses the 2145 row
	// and gives 3.
	return i;
}

// The operations receive the handler as a void pointer, so they must be called with the handler
// they were filled for.
#define PT(o) static_cast<tavikpt_data *>(o)

void tavikpt_fill_ops(tavikpt_data *, ptzfc_protocol_ops *ops, int32_t two_mount)
{
	if (!ops)
		return;
	// These lambdas capture nothing, which lets them be stored as plain function pointers. A null
	// handler is passed on and refused by the functions themselves.
	ops->set_flip_angle = [](void *o, uint64_t c, int32_t a) { return tavikpt_set_flip_angle(PT(o), c, a); };
	ops->set_mechanical_flip_mode = [](void *o, uint64_t c, int32_t m) {
		return tavikpt_set_mechanical_flip_mode(PT(o), c, uint32_t(m));
	};
	ops->set_flip_down_limit = [](void *o, uint64_t c, int32_t v) { return tavikpt_set_flip_down_limit(PT(o), c, v); };
	ops->pan_mechanical_flip = [](void *o, uint64_t c, int32_t w) { return tavikpt_pan_mechanical_flip(PT(o), c, w); };
	ops->set_autoscan_point = [](void *o, uint64_t c, int32_t p, int32_t s) {
		return tavikpt_set_autoscan_point(PT(o), c, uint32_t(p), s);
	};
	ops->set_autoscan = [](void *o, uint64_t c, int32_t p, int32_t dw, int32_t sp) {
		return tavikpt_set_autoscan(PT(o), c, uint32_t(p), uint32_t(dw), uint32_t(sp));
	};
	ops->pan_tilt_correction = [](void *o, uint64_t c, int32_t w) { return tavikpt_pan_tilt_correction(PT(o), c, w); };
	ops->initialize_pan_tilt = [](void *o, uint64_t c, int32_t v) { return tavikpt_initialize_pan_tilt(PT(o), c, v); };
	ops->set_motor_power_saving = [](void *o, uint64_t c, int32_t v) { return tavikpt_set_motor_power_saving(PT(o), c, v); };
	ops->set_calibration = [](void *o, uint64_t c, int32_t s, int32_t i, int32_t v) {
		return tavikpt_set_calibration(PT(o), c, s, i, v);
	};
	ops->set_stabilization_calibration = [](void *o, uint64_t c, int32_t v) {
		return tavikpt_set_stabilization_calibration(PT(o), c, v);
	};
	ops->get_stabilization_calibration = [](void *o, uint64_t c, int32_t v) {
		return tavikpt_get_stabilization_calibration(PT(o), c, v);
	};
	ops->read_pitch_angle = [](void *o, uint64_t c, int32_t *a) { return tavikpt_read_pitch_angle(PT(o), c, a); };
	ops->read_yaw_angle = [](void *o, uint64_t c, int32_t *a) { return tavikpt_read_yaw_angle(PT(o), c, a); };
	ops->set_turbo_speed = [](void *o, uint64_t c, int32_t v) { return tavikpt_set_turbo_speed(PT(o), c, v); };
	ops->set_gyro_tilt = [](void *o, uint64_t c, int32_t v) { return tavikpt_set_gyro_tilt(PT(o), c, v); };
	ops->set_gyro_pan = [](void *o, uint64_t c, int32_t v) { return tavikpt_set_gyro_pan(PT(o), c, v); };
	ops->set_stabilization_correction = [](void *o, uint64_t c, int32_t v) {
		return tavikpt_set_stabilization_correction(PT(o), c, v);
	};
	// Without two mounts these entries are not touched and keep what the table held before.
	if (two_mount) {
		ops->set_ptz_mount_mode = [](void *o, uint64_t c, int32_t m) { return tavikpt_set_ptz_mount_mode(PT(o), c, m); };
		ops->get_ptz_mount_mode = [](void *o, uint64_t c, int32_t *m) { return tavikpt_get_ptz_mount_mode(PT(o), c, m); };
	}
	ops->set_series_mode = [](void *o, uint64_t c, int32_t m) { return tavikpt_set_series_mode(PT(o), c, m); };
	ops->start_up = [](void *o, uint64_t c) { return tavikpt_startup_sequence(PT(o), c); };
	ops->goto_head_preset = [](void *o, uint64_t c, int32_t i, int32_t t, int32_t w) {
		return tavikpt_goto_preset_by_index(PT(o), c, i, t, w);
	};
	ops->get_head_preset = [](void *o, uint64_t c, int32_t i, ptzfc_head_preset *out) {
		return tavikpt_get_preset_info(PT(o), c, i, out);
	};
	ops->get_autoscan_info = [](void *o, uint64_t c, int32_t p, ptzfc_autoscan_info *out) {
		return tavikpt_get_autoscan_info(PT(o), c, p, out);
	};
	ops->get_status_register = [](void *o, uint64_t c, uint8_t out[4]) {
		return tavikpt_get_status_register(PT(o), c, out);
	};
	ops->set_pan_limit = [](void *o, uint64_t c, int32_t s, int32_t p) { return tavikpt_set_pan_limit(PT(o), c, s, p); };
	ops->set_pan_limit_enable = [](void *o, uint64_t c, int32_t on) {
		return tavikpt_set_pan_limit_enable(PT(o), c, on);
	};
	ops->set_pan_limit_here = [](void *o, uint64_t c, int32_t s) { return tavikpt_set_pan_limit_here(PT(o), c, s); };
	ops->get_pan_limit_status = [](void *o, uint64_t c, int32_t s, int32_t *set, int32_t *p) {
		return tavikpt_get_pan_limit_status(PT(o), c, s, set, p);
	};
	ops->parse_received_data = [](void *o, const uint8_t *b, int32_t n, void *s) {
		// The scratch area must be a tavikpt_reply, since the parser clears it as one.
		return tavikpt_parse_received_data(PT(o), b, n, static_cast<tavikpt_reply *>(s));
	};
	ops->regular_check = [](void *o, int32_t) { return tavikpt_regular_check(PT(o)); };
	ops->get_fw_version = [](void *o, uint64_t c, char *t, int32_t n) { return tavikpt_get_fw_version(PT(o), c, t, n); };
	ops->wait_cmd_complete = [](void *o, uint64_t c, int32_t t, int32_t *r) {
		return tavikpt_wait_cmd_complete(PT(o), c, t, r);
	};
	ops->get_head_word = [](void *o) { return tavikpt_get_head_word(PT(o)); };
	auto position = [](void *o, uint64_t c, void *out) {
		return tavikpt_get_pan_tilt_position(PT(o), c, static_cast<ptzfc_position *>(out));
	};
	// One query reads both axes, so the three entries share a function, and out must point to a
	// whole ptzfc_position even for a single axis.
	ops->get_pan_tilt_position = ops->get_pan_position = ops->get_tilt_position = position;
	auto stop = [](void *o, uint64_t c, int32_t s, int32_t w) { return tavikpt_stop_pan_tilt(PT(o), c, s, w); };
	// The stop frame halts both axes, so stopping pan alone or tilt alone stops the other one too.
	ops->stop_pan_tilt = ops->stop_pan = ops->stop_tilt = stop;
	ops->get_pan_moving_status = [](void *o, uint64_t c, int32_t s, void *st) {
		return tavikpt_get_pan_moving_status(PT(o), c, s, static_cast<ptzfc_axis_status *>(st));
	};
	ops->get_tilt_moving_status = [](void *o, uint64_t c, int32_t s, void *st) {
		return tavikpt_get_tilt_moving_status(PT(o), c, s, static_cast<ptzfc_axis_status *>(st));
	};
	ops->set_pan_continue = [](void *o, uint64_t c, int32_t s, int32_t d, int32_t v, int32_t w) {
		return tavikpt_set_pan_continue(PT(o), c, s, d, v, w);
	};
	ops->set_tilt_continue = [](void *o, uint64_t c, int32_t s, int32_t d, int32_t v, int32_t w) {
		return tavikpt_set_tilt_continue(PT(o), c, s, d, v, w);
	};
	ops->set_pan_relative = [](void *o, uint64_t c, int32_t s, int32_t d, int32_t v, int32_t w) {
		return tavikpt_set_pan_relative(PT(o), c, s, d, v, w);
	};
	ops->set_tilt_relative = [](void *o, uint64_t c, int32_t s, int32_t d, int32_t v, int32_t w) {
		return tavikpt_set_tilt_relative(PT(o), c, s, d, v, w);
	};
	ops->set_pan_absolute = [](void *o, uint64_t c, int32_t s, int32_t p, int32_t v, int32_t w) {
		return tavikpt_set_pan_absolute(PT(o), c, s, p, v, w);
	};
	ops->set_tilt_absolute = [](void *o, uint64_t c, int32_t s, int32_t p, int32_t v, int32_t w) {
		return tavikpt_set_tilt_absolute(PT(o), c, s, p, v, w);
	};
	ops->set_tilt_limit = [](void *o, uint64_t c, int32_t p) { return tavikpt_set_tilt_limit(PT(o), c, p); };
	ops->set_lens_info = [](void *o, uint64_t c, int32_t a, void *r) {
		return tavikpt_set_lens_info(PT(o), c, a, static_cast<const int32_t *>(r));
	};
	ops->set_lens_zoom_ratio_info = [](void *o, uint64_t c, int32_t r) {
		return tavikpt_set_lens_zoom_ratio_info(PT(o), c, r);
	};
}
