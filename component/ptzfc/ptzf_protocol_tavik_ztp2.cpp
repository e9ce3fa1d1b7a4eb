/*
 * Turns 7-byte keyboard frames into calls of the receiver's callback, answers the keyboard, and
 * encodes moves the other way for sending. Received frames go through analysis, which serves the
 * alarm poll, checks address, checksum and protocol, handles speed and stop, and passes E0 frames
 * to command and from there to basic_command. The receiver keeps the last preset number and the
 * alarm states between frames. The centre supplies the stream state and preset data and may be
 * absent.
 */
#include "component/ptzfc/ptzf_protocol_tavik_ztp2.h"
#include "component/ptzfc/ptzf_protocol_pelco_p.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <thread>

#define ZTP2_SRC "ptzf_protocol_tavik_ztp2"
#define ZTP2_LOGF(fmt, ...) printf("[%s %s %d] " fmt "\n", ZTP2_SRC, __func__, __LINE__, ##__VA_ARGS__)

struct tavikztp2_data : remote_receiver {};

namespace {

void reply(remote_receiver *r, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5)
{
	uint8_t f[7] = {b0, b1, b2, b3, b4, b5, 0};
	f[6] = keyboard_sum(f);
	remote_receiver_send(r, f, 7);
}

int32_t first_state()
{
	ptzfc_center *c = g_ptzf_global_data.load();
	if (!c)
		return PTZF_STATE_MANUAL;
	std::lock_guard l(c->lock);
	return c->stream[0].state_machine;
}

/* True while an automatic mode (tour, scan, patrol, tracking...) drives stream 0. */
bool mode_running()
{
	const int32_t s = first_state();
	return s != PTZF_STATE_MANUAL && s != PTZF_STATE_GOTO && s != PTZF_STATE_CALIBRATION && s != PTZF_STATE_RETURN;
}

void status_reply(remote_receiver *r, uint8_t address, bool bit0, bool bit2)
{
	ptzfc_center *c = g_ptzf_global_data.load();
	const bool focus = c && c->focus_working_mode != 0;
	reply(r, 0xE0, address, 0, 0, 0,
	      static_cast<uint8_t>(0xC4 | (bit0 ? 1 : 0) | (focus ? 2 : 0) | (bit2 ? 4 : 0)));
}

void set_axis(ptzfc_move_axis &a, int32_t direction, int32_t speed)
{
	// A speed of -1 becomes FFFFFFFFh. fill_move passes it for pan and tilt because analysis has
	// already handed the speeds in byte 4 to the callback.
	a = {1, static_cast<uint32_t>(speed), direction, 0};
}

/* Byte 3's pan/tilt (bit 6) and zoom (bit 7) into the record. */
void fill_move(remote_receiver *r, const uint8_t *f, ptzfc_move_request &m)
{
	const uint8_t b = f[3];
	if (b & 0x40) {
		if (ptzfc_automode_status() != 0) {
			r->callback(PTZF_REMOTE_SET_AUTOMODE, 0, nullptr);
			ptzfc_store_set("AUTO_MODE_STATUS", "0");
		}
		if (b & 0x01)
			set_axis(m.pan, 1, -1);
		else if (b & 0x02)
			set_axis(m.pan, -1, -1);
		if (b & 0x04)
			set_axis(m.tilt, 1, -1);
		else if (b & 0x08)
			set_axis(m.tilt, -1, -1);
	}
	// With bit 7 set and neither direction bit, zoom still enters the record, with direction 0 and
	// speed 0.
	if (b & 0x80) {
		if (b & 0x10)
			set_axis(m.zoom, -1, f[5]);
		else if (b & 0x20)
			set_axis(m.zoom, 1, f[5]);
		else
			set_axis(m.zoom, 0, 0);
	}
}

void position(remote_receiver *r, int32_t code, const uint8_t *f, int32_t speed)
{
	// The speed travels as the value of the pointer itself, so the callback must not dereference
	// it. Bytes 12 34 give position 1234h, 4660.
	r->callback(code, f[4] << 8 | f[5], reinterpret_cast<void *>(static_cast<intptr_t>(speed)));
}

void basic_command(remote_receiver *r, const uint8_t *f, uint8_t address)
{
	const uint8_t b = f[3];
	if (b & 0xC0) {
		ptzfc_move_request m{};
		fill_move(r, f, m);
		r->callback(PTZF_REMOTE_MOVE, 0, &m);
		return;
	}
	switch (b) {
	case 2:
		reply(r, 0xE0, address, 0x00, 0x02, 0x00, static_cast<uint8_t>(r->last_preset));
		r->last_preset = f[5];
		r->callback(PTZF_REMOTE_CLEAR_PRESET, f[5], nullptr);
		break;
	case 3:
		if (f[4] == 0xFF && f[5] == 0xF5) {
			reply(r, 0xE0, address, 0x00, 0x05, 0xFF, 0xF5);
			r->callback(PTZF_REMOTE_CLEAR_PRESET, -1, nullptr);
		}
		break;
	case 4: {
		const int32_t n = f[5];
		r->last_preset = n;
		uint8_t dwell = 0, speed = 0;
		ptzfc_center *c = g_ptzf_global_data.load();
		if (c && c->data) {
			const ptzfc_preset &p = c->data[c->stream[0].stream_id].preset[n];
			dwell = static_cast<uint8_t>(p.dwell);
			speed = static_cast<uint8_t>(p.speed);
		}
		reply(r, 0xE0, address, 0x81, static_cast<uint8_t>(n), dwell, speed);
		ZTP2_LOGF("RS485:Preset goto point:%d", n);
		uint8_t scratch[PTZF_REMOTE_RECORD_SIZE] = {};
		r->callback(PTZF_REMOTE_GOTO_PRESET, n, scratch);
		break;
	}
	case 6: {
		int32_t idle[3] = {};
		r->callback(PTZF_REMOTE_SET_AUTOMODE, -1, idle);
		status_reply(r, address, idle[0] != 0, false);
		break;
	}
	case 7: {
		// The state is taken before the mode is switched off, so the reply tells whether one was
		// running.
		const bool before = mode_running();
		status_reply(r, address, before, before);
		r->callback(PTZF_REMOTE_SET_AUTOMODE, 0, nullptr);
		ptzfc_store_set("AUTO_MODE_STATUS", "0");
		break;
	}
	case 9:
		r->callback(PTZF_REMOTE_PAN_FLIP, 0, nullptr);
		break;
	case 15:
		ZTP2_LOGF("case ZTP2 REMOTE RESET");
		remote_receiver_reset("Reboot CGI");
		break;
	case 20:
		r->callback(PTZF_REMOTE_FOCUS_ONE_PUSH, 0, nullptr);
		break;
	case 21:
		status_reply(r, address, mode_running(), true);
		break;
	case 24:
		ZTP2_LOGF("case ZTP2_ICR_SWAP");
		r->callback(PTZF_REMOTE_TOGGLE_DAY_NIGHT, 0, nullptr);
		break;
	default:
		break;
	}
}

void command(remote_receiver *r, const uint8_t *frame, uint8_t address)
{
	uint8_t f[7];
	// The copy is needed because case 0x80 overwrites bytes 4 and 5, while the caller's frame is
	// const.
	std::copy(frame, frame + 7, f);
	switch (f[2]) {
	case 0: case 4: case 8:
		basic_command(r, f, address);
		break;
	case 1: case 2: {
		ptzfc_move_request m{};
		set_axis(m.focus, f[2] == 1 ? -1 : 1, ptzfc_store_get_int("FOCUSSPEED"));
		fill_move(r, f, m);
		r->callback(PTZF_REMOTE_MOVE, 0, &m);
		break;
	}
	case 3: case 5: case 6: case 7: case 9: case 10: case 11: case 12: case 13: case 14: case 15: {
		ptzfc_move_request m{};
		fill_move(r, f, m);
		r->callback(PTZF_REMOTE_MOVE, 0, &m);
		break;
	}
	case 0x41:
		if (f[3] == 0x31)
			position(r, PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION, f, 0);
		else if (f[3] == 0x32)
			position(r, PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION, f, 0);
		break;
	case 0x42: position(r, PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION, f, f[3]); break;
	case 0x43: position(r, PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION, f, f[3]); break;
	case 0x44: position(r, PTZF_REMOTE_SET_PAN_RELATIVE_POSITION, f, f[3]); break;
	case 0x45: position(r, PTZF_REMOTE_SET_TILT_RELATIVE_POSITION, f, f[3]); break;
	case 0x80: {
		const int32_t p = f[3];
		// A dwell and a speed that are both 0 become 5 and 255; a single 0 is kept. The reply and
		// the record carry the same values.
		if (f[4] == 0 && f[5] == 0) {
			f[4] = 5;
			f[5] = 255;
		}
		r->last_preset = p;
		reply(r, 0xE0, address, 0x80, static_cast<uint8_t>(p), f[4], f[5]);
		ptzfc_remote_preset_record rec{};
		rec.dwell = f[4];
		rec.speed = f[5];
		r->callback(PTZF_REMOTE_SET_PRESET, p, &rec);
		break;
	}
	default:
		break;
	}
}

int32_t analysis(remote_receiver *r, const uint8_t *f)
{
	if (!r->callback)
		return -1;
	ZTP2_LOGF("entry ztp2 analysis:%02x %02x %02x %02x %02x %02x %02x", f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
	const uint8_t address = static_cast<uint8_t>((r->camera_address & 0xFF) - 1);
	if (f[0] == 0xCA) {
		/* Unaddressed, as the keyboards send it. */
		int32_t states[PTZF_REMOTE_RECORD_SIZE / 4] = {};
		r->callback(PTZF_REMOTE_GET_ALARM_INPUTS, 0, states);
		for (int32_t i = 0; i < 6; i++) {
			// A poll reports one new alarm and returns. If inputs 2 and 5 become active together,
			// the first poll answers 2, the next finds that entry at 2, passes over it and answers
			// 5, and the third sends nothing. An input found inactive goes back to 0 and can be
			// reported again.
			if (!states[i]) {
				r->alarm[i] = 0;
				continue;
			}
			const int32_t before = r->alarm[i];
			r->alarm[i] = 2;
			if (before == 0) {
				reply(r, 0xCA, 0, 0, 0, address, static_cast<uint8_t>(i + 1));
				return 0;
			}
		}
		return 0;
	}
	const int32_t id = remote_receiver_centre_address(r);
	// The address on the wire is the camera address minus one in 8 bits, so camera 1 answers to
	// 00. A centre protocol other than 0 refuses the frame too, with the same log lines.
	if (f[1] != static_cast<uint8_t>((id & 0xFF) - 1) || f[6] != keyboard_sum(f) || remote_receiver_centre_protocol() != 0) {
		ZTP2_LOGF("rec_id:%d ptzf_cam_id:%d", f[1], id);
		ZTP2_LOGF("checksum incorrect");
		return -1;
	}
	const uint8_t own = f[1];
	// The low nibble is pan and the high nibble tilt, so 35h gives pan 5 and tilt 3. This has to
	// come before the command, since the move record carries no pan or tilt speed from the frame.
	if ((f[2] || f[3]) && (f[3] & 0x40))
		r->callback(PTZF_REMOTE_SET_PAN_TILT_SPEED, f[4] & 0x0F, reinterpret_cast<void *>(static_cast<intptr_t>(f[4] >> 4)));
	if (f[2] == 0 && f[3] == 0 && f[4] == 0 && f[5] == 0xFF) {
		ZTP2_LOGF("(1)ztp2 analysis, receive stop code");
		ptzfc_stop_request stop{0, 0, 1, 1, 1, 1};
		if (r->callback(PTZF_REMOTE_STOP, 0, &stop) == 0)
			status_reply(r, own, mode_running(), false);
		return 0;
	}
	// Frames with another start byte can set the speed or stop the movement above, but their
	// command bytes are ignored.
	if (f[0] == 0xE0)
		command(r, f, own);
	return 0;
}

int32_t parse(remote_receiver *r, const uint8_t *f) { return analysis(r, f) == 0 ? 1 : -1; }

int32_t send_move(remote_receiver *r, ptzfc_move_request *m)
{
	uint8_t f[7] = {0xE0, 0x01, 0, 0, 0, 0, 0};
	if (m->pan.mode || m->tilt.mode) {
		f[3] |= 0x40;
		if (m->pan.mode)
			f[3] |= m->pan.value > 0 ? 0x01 : m->pan.value < 0 ? 0x02 : 0;
		if (m->tilt.mode)
			f[3] |= m->tilt.value > 0 ? 0x04 : m->tilt.value < 0 ? 0x08 : 0;
		// Speeds go out one higher because 0 stands for an axis that is not part of the move. Pan
		// speed 4 and tilt speed 2 give 5 | 3 << 4 = 35h. Speeds must stay at 14 or below to fit
		// their nibbles.
		const uint32_t pan = m->pan.mode ? m->pan.speed + 1 : 0;
		const uint32_t tilt = m->tilt.mode ? m->tilt.speed + 1 : 0;
		f[4] = static_cast<uint8_t>(pan | tilt << 4);
	}
	if (m->zoom.mode) {
		f[3] |= 0x80;
		f[3] |= m->zoom.value > 0 ? 0x20 : m->zoom.value < 0 ? 0x10 : 0;
		// The default is written into the caller's record as well as into the frame.
		if (m->zoom.speed == 0)
			m->zoom.speed = 3;
		f[5] = static_cast<uint8_t>(m->zoom.speed);
	} else if (m->focus.mode) {
		f[2] = m->focus.value > 0 ? 2 : m->focus.value < 0 ? 1 : 0;
	}
	f[6] = keyboard_sum(f);
	return remote_receiver_send(r, f, 7);
}

// The last byte is the sum of bytes 1 to 5 modulo 256: 01 + FF = 100h, kept as 00. analysis
// recognises the same 00 00 00 FF pattern as the stop code.
constexpr uint8_t k_stop[7] = {0xE0, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x00};
constexpr uint8_t k_one_push[7] = {0xE0, 0x01, 0x00, 0x14, 0x00, 0x00, 0x15};
constexpr uint8_t k_second[7] = {0xE0, 0x01, 0xC0, 0x01, 0x00, 0x00, 0xC2};
constexpr uint8_t k_starts[] = {0xE0, 0xCA, 0xEC};

} // namespace

int32_t tavikztp2_analysis_received_data(tavikztp2_data *data, const uint8_t *frame)
{
	return data && frame ? analysis(data, frame) : -1;
}

const keyboard_row k_keyboard_ztp2 = {.starts = k_starts, .length = 7, .foreign = -1, .frame = parse,
	.send_move = send_move, .stop = k_stop, .one_push = k_one_push, .second = k_second};

KEYBOARD_ENTRY_POINTS(tavikztp2_data, tavikztp2, k_keyboard_ztp2)
