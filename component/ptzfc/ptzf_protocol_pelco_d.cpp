/*
 * Decodes 7-byte Pelco-D keyboard frames into receiver actions and builds the same kind of frame
 * to send moves. The k_keyboard_pelco_d row hands parse, send_move and the ready-made frames to
 * the entry points the macro makes. parse checks a frame and passes it to decode, which picks a
 * stop, preset, reset, focus, position, automode or move action.
 */
#include "component/ptzfc/ptzf_protocol_pelco_d.h"
#include "component/ptzfc/ptzf_protocol_pelco_p.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#define PELCOD_SRC "ptzf_protocol_pelco_d"
#define PELCOD_LOGF(fmt, ...) printf("[%s %s %d] " fmt "\n", PELCOD_SRC, __func__, __LINE__, ##__VA_ARGS__)

struct tavikpelcod_data : remote_receiver {};

namespace {

void decode(remote_receiver *r, const uint8_t *f)
{
	const uint8_t c1 = f[2], c2 = f[3], p = f[4], t = f[5];
	if (c1 == 0 && c2 == 0) {
		if (p == 0 && t == 0)
			remote_receiver_stop(r);
		return;
	}
	if (c1 <= 1 && (c2 & 1)) {
		const intptr_t no_speed = 0;
		switch (c2) {
		case 3: case 5: case 7:
			remote_receiver_preset(r, c2, t);
			break;
		case 0x0F:
			PELCOD_LOGF("case Pelco D REMOTE RESET");
			remote_receiver_reset("Reboot CGI");
			break;
		case 0x2B:
			r->callback(PTZF_REMOTE_FOCUS_ONE_PUSH, 0, nullptr);
			break;
		case 0x4B:
			// The two data bytes form one big-endian number: 0x46 and 0x50 give 18000.
			r->callback(PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION, p * 256 + t, reinterpret_cast<void *>(no_speed));
			break;
		case 0x4D:
			r->callback(PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION, p * 256 + t, reinterpret_cast<void *>(no_speed));
			break;
		default:
			break;
		}
		return;
	}
	// 0x90 also has bit 0x10 set, so it must be caught before the test below that drops such
	// frames.
	if (c1 == 0x90) {
		r->callback(PTZF_REMOTE_SET_AUTOMODE, -1, nullptr);
		return;
	}
	if (c1 == 0x10) {
		r->callback(PTZF_REMOTE_SET_AUTOMODE, 0, nullptr);
		return;
	}
	if (c1 >= 2 && (c1 & 0x10))
		return;
	remote_receiver_move(r, c1 & 0x01 ? -1 : c2 & 0x80 ? 1 : 0, c2, p, t);
}

int32_t parse(remote_receiver *r, const uint8_t *f)
{
	if (!r->callback)
		return -1;
	PELCOD_LOGF("pelco d analysis:%02x %02x %02x %02x %02x %02x %02x", f[0], f[1], f[2], f[3], f[4], f[5], f[6]);
	const int32_t address = remote_receiver_centre_address(r);
	PELCOD_LOGF("pelcod cam id:%d rece_data[1]:%d", address, f[1]);
	// Address, sum and selected protocol must agree before decode may act.
	if (f[1] != static_cast<uint8_t>(address & 0xFF) || f[6] != keyboard_sum(f) || remote_receiver_centre_protocol() != 2) {
		PELCOD_LOGF("(1)PELCO D receive data error, ID or CS");
		return -1;
	}
	decode(r, f);
	return 1;
}

int32_t send_move(remote_receiver *r, ptzfc_move_request *m)
{
	uint8_t f[7] = {0xFF, 0x01, 0, 0, 0, 0, 0};
	remote_receiver_move_bytes(m, &f[3], &f[4], &f[5]);
	// Focus is sent only when no zoom is asked for; its bits are the ones decode reads back.
	if (!m->zoom.mode && m->focus.mode) {
		if (m->focus.value > 0)
			f[3] |= 0x80;
		else if (m->focus.value < 0)
			f[2] |= 0x01;
	}
	f[6] = keyboard_sum(f);
	return remote_receiver_send(r, f, 7);
}

constexpr uint8_t k_stop[7] = {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr uint8_t k_one_push[7] = {0xFF, 0x01, 0x00, 0x2B, 0x00, 0x00, 0x2C};
// The last byte sums bytes 1 to 5: 0x01 + 0x07 + 0x22 = 0x2A.
constexpr uint8_t k_second[7] = {0xFF, 0x01, 0x00, 0x07, 0x00, 0x22, 0x2A};
constexpr uint8_t k_starts[] = {0xFF};

} // namespace

const keyboard_row k_keyboard_pelco_d = {.starts = k_starts, .length = 7, .foreign = -1, .frame = parse,
	.send_move = send_move, .stop = k_stop, .one_push = k_one_push, .second = k_second};

KEYBOARD_ENTRY_POINTS(tavikpelcod_data, tavikPELCOD, k_keyboard_pelco_d)
