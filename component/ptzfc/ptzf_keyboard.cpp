/*
 * Translates between the bytes of the remote-control port and pan, tilt, zoom, focus and preset
 * commands, taking each protocol's details from a keyboard_row. keyboard_init ties a receiver to
 * its row and must run before keyboard_fill_ops, which puts the framer and senders into the
 * caller's table. Incoming bytes pass through parse and the gate to the row's frame function,
 * which can use the shared Pelco steps to report through r->callback. frame_time links the gate
 * and parse: 0 means that no frame is pending.
 */
#include "component/ptzfc/ptzf_keyboard.h"

#include "common_functions/common_function.h"
#include "platform/platform.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int32_t remote_receiver_frame_gate(remote_receiver *r, const uint8_t *data, int32_t length,
				   std::span<const uint8_t> syncs)
{
	const int64_t now = common_get_monotonic_us();
	// The first offer of a frame starts the clock, so its gap is 0. Later offers hold the frame
	// from its first byte again, which is why data[0] is tested each time. A gap of 49,999 us
	// still passes; 50,000 us drops the frame.
	if (r->frame_time == 0)
		r->frame_time = now;
	bool sync = false;
	if (length > 0 && data)
		for (uint8_t s : syncs)
			sync = sync || data[0] == s;
	if (length <= 0 || !data || now - r->frame_time > REMOTE_FRAME_GAP_US || !sync) {
		r->frame_time = 0;
		return -1;
	}
	r->frame_time = now;
	return 0;
}

int32_t remote_receiver_send(remote_receiver *r, const uint8_t *data, int32_t length, bool always)
{
	if (!r || (!always && r->output < 0))
		return 0;
	// The pause follows even when no write function is set, and the 0 does not tell whether bytes
	// went out.
	if (r->write)
		r->write(r->uart, data, length);
	plat_sleep_us(30000);
	return 0;
}

namespace {

void reset_sequence(const char *reason)
{
	ptzfc_initialize_pan_tilt(0, 0);
	plat_sleep_us(5000000);
	ptzfc_pan_tilt_correction(0, 1);
	ptzfc_store_reboot("remote_receiver_reset", __LINE__, reason);
}

} // namespace

void (*remote_receiver_reset)(const char *reason) = reset_sequence;

int32_t remote_receiver_centre_address(remote_receiver *r)
{
	// Refreshes the receiver's copy; without a centre the last known address stays in use.
	if (ptzfc_center *c = g_ptzf_global_data.load())
		r->camera_address = std::atomic_ref<int32_t>(c->camera_address).load();
	return r->camera_address;
}

int32_t remote_receiver_centre_protocol()
{
	ptzfc_center *c = g_ptzf_global_data.load();
	return c ? std::atomic_ref<int32_t>(c->keyboard_protocol).load() : -1;
}

/* ---- pieces both Pelco rows use ---- */

void remote_receiver_move(remote_receiver *r, int32_t focus, uint8_t d2, uint8_t pan_speed, uint8_t tilt_speed)
{
	ptzfc_move_request m{};
	// Direction 0 leaves the axis at mode 0, which means it takes no part in the move.
	auto axis = [](ptzfc_move_axis &a, int32_t direction) {
		if (direction)
			a = {1, static_cast<uint32_t>(-1), direction, 0};
	};
	axis(m.focus, focus);
	// When both bits of a pair are set, the one tested first wins: 0x40 over 0x20, 0x10 over 0x08,
	// 0x04 over 0x02.
	axis(m.zoom, d2 & 0x40 ? 1 : d2 & 0x20 ? -1 : 0);
	if (d2 & 0x1E) {
		// The speeds go ahead of the move. 0x3F becomes 0x3F >> 3 = 7, and the tilt speed travels
		// as a number in the pointer argument, so it must not be dereferenced.
		r->callback(PTZF_REMOTE_SET_PAN_TILT_SPEED, pan_speed >> 3,
			    reinterpret_cast<void *>(static_cast<intptr_t>(tilt_speed >> 3)));
		axis(m.tilt, d2 & 0x10 ? -1 : d2 & 0x08 ? 1 : 0);
		axis(m.pan, d2 & 0x04 ? -1 : d2 & 0x02 ? 1 : 0);
	}
	if (m.pan.mode || m.tilt.mode || m.zoom.mode || m.focus.mode)
		r->callback(PTZF_REMOTE_MOVE, 0, &m);
}

int32_t remote_receiver_send_special(remote_receiver *r, const void *record, const uint8_t *one_push,
				     const uint8_t *second, int32_t length)
{
	if (!r)
		return -3;
	// A null record counts as type 0: nothing is sent and the result is 0.
	const int32_t type = record ? *static_cast<const int32_t *>(record) : 0;
	if (type == 1)
		return remote_receiver_send(r, one_push, length);
	if (type == 2)
		return remote_receiver_send(r, second, length);
	return 0;
}

void remote_receiver_stop(remote_receiver *r)
{
	ptzfc_stop_request stop{0, 0, 1, 1, 1, 1};
	r->callback(PTZF_REMOTE_STOP, 0, &stop);
}

void remote_receiver_preset(remote_receiver *r, uint8_t command, uint8_t t)
{
	const int32_t index = static_cast<int32_t>(t) - 1;
	if (command == 3) {
		r->last_preset = index;
		ptzfc_remote_preset_record rec{};
		rec.dwell = 5;
		rec.speed = 255;
		r->callback(PTZF_REMOTE_SET_PRESET, index, &rec);
	} else if (command == 5) {
		r->last_preset = index;
		r->callback(PTZF_REMOTE_CLEAR_PRESET, index, nullptr);
	} else if (command == 7) {
		// 33, 96 and 99 select functions instead of positions, so last_preset keeps the preset
		// used before.
		if (t == 33) {
			r->callback(PTZF_REMOTE_PAN_FLIP, 0, nullptr);
		} else if (t == 96 || t == 99) {
			int32_t reply[3] = {};
			r->callback(PTZF_REMOTE_SET_AUTOMODE, -1, reply);
		} else {
			r->last_preset = index;
			uint8_t scratch[PTZF_REMOTE_RECORD_SIZE] = {};
			r->callback(PTZF_REMOTE_GOTO_PRESET, index, scratch);
		}
	}
}

// Direction bits are ORed in and the speed byte of an unselected axis stays untouched, so the
// caller must preset all three outputs. Speed 7 gives ((7 + 1) % 32) * 8 = 64, while 31 wraps to
// 0.
void remote_receiver_move_bytes(const ptzfc_move_request *m, uint8_t *command2, uint8_t *pan_speed,
				uint8_t *tilt_speed)
{
	if (m->pan.mode) {
		*pan_speed = static_cast<uint8_t>(((m->pan.speed + 1) % 32) * 8);
		*command2 |= m->pan.value > 0 ? 0x02 : m->pan.value < 0 ? 0x04 : 0;
	}
	if (m->tilt.mode) {
		*tilt_speed = static_cast<uint8_t>(((m->tilt.speed + 1) % 32) * 8);
		*command2 |= m->tilt.value > 0 ? 0x08 : m->tilt.value < 0 ? 0x10 : 0;
	}
	if (m->zoom.mode)
		*command2 |= m->zoom.value > 0 ? 0x40 : m->zoom.value < 0 ? 0x20 : 0;
}

/* ---- the receiver ---- */

namespace {

/* The framing every row shares: the frame's first byte and its timing are
 * checked as it grows, and a whole frame goes to the row. */
int32_t parse(void *obj, const uint8_t *data, int32_t length, void *)
{
	auto *r = static_cast<remote_receiver *>(obj);
	if (!r)
		return -1;
	const keyboard_row &row = *r->row;
	/* Another module's reply on the shared line: not ours, and no
	 * disturbance of a frame being gathered. */
	if (row.foreign >= 0 && length > 0 && data && data[0] == row.foreign)
		return -1;
	if (remote_receiver_frame_gate(r, data, length, row.starts) != 0)
		return -1;
	if (length < row.length)
		return 0;
	const int32_t result = row.frame(r, data);
	// Without this the next frame would be timed against the finished one and dropped if it began
	// 50 ms or more later.
	r->frame_time = 0;
	return result;
}

int32_t send_move(void *obj, void *record)
{
	auto *r = static_cast<remote_receiver *>(obj);
	if (!r)
		return -3;
	// row->send_move is not tested here because keyboard_fill_ops installs this slot only for a
	// row that has one.
	return record ? r->row->send_move(r, static_cast<ptzfc_move_request *>(record)) : 0;
}

int32_t send_stop(void *obj, void *)
{
	auto *r = static_cast<remote_receiver *>(obj);
	return r ? remote_receiver_send(r, r->row->stop, r->row->length) : -3;
}

int32_t send_special(void *obj, void *record)
{
	auto *r = static_cast<remote_receiver *>(obj);
	return r ? remote_receiver_send_special(r, record, r->row->one_push, r->row->second, r->row->length) : -3;
}

} // namespace

int32_t remote_receiver_reset_slot(void *obj, uint64_t)
{
	if (!obj)
		return -3;
	memset(static_cast<remote_receiver *>(obj)->alarm, 0, sizeof static_cast<remote_receiver *>(obj)->alarm);
	return 0;
}

int32_t remote_receiver_noop(void *) { return 0; }

int32_t remote_receiver_set_address(void *obj, int32_t address)
{
	if (!obj)
		return -3;
	static_cast<remote_receiver *>(obj)->camera_address = address & 0xFF;
	return 0;
}

void keyboard_wait_for_memory() { plat_sleep_us(10000); }

void keyboard_init(remote_receiver *r, const keyboard_row &row, uart_handle *uart, ptzfc_write_fn write,
		   ptzfc_remote_cmd_fn callback, int32_t camera_address, int32_t output)
{
	// The row is kept by address, so it must outlive the receiver.
	r->row = &row;
	r->uart = uart;
	r->write = write;
	r->callback = callback;
	r->camera_address = camera_address;
	r->output = output;
}

void keyboard_fill_ops(remote_receiver *r, ptzfc_protocol_ops *ops)
{
	if (!r || !ops)
		return;
	ops->parse_received_data = parse;
	ops->reset = remote_receiver_reset_slot;
	ops->receiver_noop = remote_receiver_noop;
	ops->set_camera_address = remote_receiver_set_address;
	const keyboard_row &row = *r->row;
	// Slots the row has no sender for keep what the table held before. The stop frame decides for
	// the special slot as well.
	if (row.send_move)
		ops->send_move_command = send_move;
	if (row.stop) {
		ops->send_stop_command = send_stop;
		ops->send_special_command = send_special;
	}
	if (row.senders)
		row.senders(ops);
}
