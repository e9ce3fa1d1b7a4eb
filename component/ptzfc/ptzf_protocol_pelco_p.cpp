/*
 * Translates between 8-byte Pelco-P keyboard frames and receiver actions. parse checks the
 * address, fixed bytes, XOR and selected protocol, then decode turns the frame into a stop, reset,
 * preset or move. In the other direction send_move builds a frame and finish seals it. The table
 * row gives these functions and the constant frames to the entry points the macro makes.
 */
#include "component/ptzfc/ptzf_protocol_pelco_p.h"

#include "common_functions/common_function.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#define PELCOP_SRC "ptzf_protocol_pelco_p"
#define PELCOP_LOGF(fmt, ...) printf("[%s %s %d] " fmt "\n", PELCOP_SRC, __func__, __LINE__, ##__VA_ARGS__)

struct tavikpelcop_data : remote_receiver {};

/* ------------------------------- Pelco-P ------------------------------- */

namespace {

void decode(remote_receiver *r, const uint8_t *f)
{
	const uint8_t d1 = f[2], d2 = f[3], p = f[4], t = f[5];
	if (d1 == 0 && d2 == 0) {
		if (p == 0 && t == 0)
			remote_receiver_stop(r);
		return;
	}
	if (d1 == 0 && (d2 & 1)) {
		if (d2 == 0x0F && p == 0 && t == 0) {
			PELCOP_LOGF("case Pelco P REMOTE RESET");
			remote_receiver_reset("Reboot CGI");
		} else if (d2 == 7 && t == 94) {
			PELCOP_LOGF("case Pelco P REMOTE RESET");
			remote_receiver_reset("Reboot CGI");
		} else {
			remote_receiver_preset(r, d2, t);
		}
		return;
	}
	// Focus bit 1 means positive and bit 2 negative, as send_move writes them; both together count
	// as no focus.
	remote_receiver_move(r, (d1 & 3) == 1 ? 1 : (d1 & 3) == 2 ? -1 : 0, d2, p, t);
}

int32_t parse(remote_receiver *r, const uint8_t *f)
{
	if (!r->callback)
		return -1;
	PELCOP_LOGF("pelco p analysis:%02x %02x %02x %02x %02x %02x %02x %02x", f[0], f[1], f[2], f[3], f[4], f[5], f[6],
		    f[7]);
	// The address byte on the wire is one lower than the camera's: address 1 matches 0x00.
	const int32_t address = remote_receiver_centre_address(r);
	PELCOP_LOGF("pelcop cam id:%d rece_data[1]:%d", address, f[1]);
	uint8_t check = 0;
	for (int32_t i = 0; i < 7; i++)
		check ^= f[i];
	/* The check byte is verified: a corrupted frame must not move the
	 * camera (or, as preset 94, reboot it). */
	if (f[1] != static_cast<uint8_t>((address & 0xFF) - 1) || f[0] != 0xA0 || f[6] != 0xAF || f[7] != check ||
	    remote_receiver_centre_protocol() != 1) {
		PELCOP_LOGF("(1)PELCO P receive data error, ID or CS");
		return -1;
	}
	decode(r, f);
	return 1;
}

void finish(uint8_t *f)
{
	// Byte 6 must be in place before the XOR, which covers bytes 0 to 6.
	f[6] = 0xAF;
	f[7] = 0;
	for (int32_t i = 0; i < 7; i++)
		f[7] ^= f[i];
}

int32_t send_move(remote_receiver *r, ptzfc_move_request *m)
{
	uint8_t f[8] = {0xA0, 0x00, 0, 0, 0, 0, 0, 0};
	remote_receiver_move_bytes(m, &f[3], &f[4], &f[5]);
	if (!m->zoom.mode && m->focus.mode)
		f[2] = m->focus.value > 0 ? 0x01 : m->focus.value < 0 ? 0x02 : 0;
	finish(f);
	return remote_receiver_send(r, f, 8);
}

// With only the two fixed bytes set, the check is 0xA0 ^ 0xAF = 0x0F.
constexpr uint8_t k_stop[8] = {0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAF, 0x0F};
constexpr uint8_t k_one_push[8] = {0xA0, 0x00, 0x00, 0x2B, 0x00, 0x00, 0xAF, 0x24};
constexpr uint8_t k_second[8] = {0xA0, 0x00, 0x00, 0x07, 0x00, 0x22, 0xAF, 0x2A};
constexpr uint8_t k_starts[] = {0xA0};

} // namespace

const keyboard_row k_keyboard_pelco_p = {.starts = k_starts, .length = 8, .foreign = -1, .frame = parse,
	.send_move = send_move, .stop = k_stop, .one_push = k_one_push, .second = k_second};

KEYBOARD_ENTRY_POINTS(tavikpelcop_data, tavikPELCOP, k_keyboard_pelco_p)
