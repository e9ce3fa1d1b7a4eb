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

remote_receiver *self(void *obj) { return static_cast<remote_receiver *>(obj); }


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
	remote_receiver_move(r, (d1 & 3) == 1 ? 1 : (d1 & 3) == 2 ? -1 : 0, d2, p, t);
}

int32_t parse(remote_receiver *r, const uint8_t *f)
{
	if (!r->callback)
		return -1;
	PELCOP_LOGF("pelco p analysis:%02x %02x %02x %02x %02x %02x %02x %02x", f[0], f[1], f[2], f[3], f[4], f[5], f[6],
		    f[7]);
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
	f[6] = 0xAF;
	f[7] = 0;
	for (int32_t i = 0; i < 7; i++)
		f[7] ^= f[i];
}

int32_t send_move(void *obj, void *record)
{
	remote_receiver *r = self(obj);
	if (!r)
		return -3;
	if (!record)
		return 0;
	const auto *m = static_cast<const ptzfc_move_request *>(record);
	uint8_t f[8] = {0xA0, 0x00, 0, 0, 0, 0, 0, 0};
	remote_receiver_move_bytes(m, &f[3], &f[4], &f[5]);
	if (!m->zoom.mode && m->focus.mode)
		f[2] = m->focus.value > 0 ? 0x01 : m->focus.value < 0 ? 0x02 : 0;
	finish(f);
	return remote_receiver_send(r, f, 8);
}

int32_t send_stop(void *obj, void *)
{
	static const uint8_t f[8] = {0xA0, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAF, 0x0F};
	return obj ? remote_receiver_send(self(obj), f, 8) : -3;
}

int32_t send_special(void *obj, void *record)
{
	static const uint8_t one_push[8] = {0xA0, 0x00, 0x00, 0x2B, 0x00, 0x00, 0xAF, 0x24};
	static const uint8_t preset34[8] = {0xA0, 0x00, 0x00, 0x07, 0x00, 0x22, 0xAF, 0x2A};
	return remote_receiver_send_special(self(obj), record, one_push, preset34, 8);
}

void senders(ptzfc_protocol_ops *ops)
{
	ops->send_move_command = send_move;
	ops->send_stop_command = send_stop;
	ops->send_special_command = send_special;
}

constexpr uint8_t k_starts[] = {0xA0};

} // namespace

const keyboard_row k_keyboard_pelco_p = {k_starts, 8, -1, parse, senders};

tavikpelcop_data *tavikPELCOP_create(uart_handle *u, ptzfc_write_fn w, ptzfc_remote_cmd_fn cb, int32_t address, int32_t output)
{ return keyboard_make<tavikpelcop_data>(k_keyboard_pelco_p, u, w, cb, address, output); }
void tavikPELCOP_free(tavikpelcop_data *data) { delete data; }
void tavikPELCOP_fill_ops(tavikpelcop_data *data, ptzfc_protocol_ops *ops) { keyboard_fill_ops(data, ops); }
