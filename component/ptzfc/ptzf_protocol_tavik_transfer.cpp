/*
 * Exchanges 7-byte frames with a board on the remote-control port: those sent by send_board open
 * with EC, those received with ED. An operation call builds its frame and hands it to
 * remote_receiver_send. In the other direction parse puts the version text into the settings store
 * or the input word into the shared centre, then runs the debounce. k_keyboard_transfer ties
 * framing, parse and senders together for the shared receiver code.
 */
#include "component/ptzfc/ptzf_protocol_tavik_transfer.h"
#include "component/ptzfc/ptzf_protocol_pelco_p.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#define TRANSFER_SRC "ptzf_protocol_tavik_transfer"
#define TRANSFER_LOGF(fmt, ...) printf("[%s %s %d] " fmt "\n", TRANSFER_SRC, __func__, __LINE__, ##__VA_ARGS__)

struct taviktransfer_data : remote_receiver {};

namespace {

remote_receiver *self(void *obj) { return static_cast<remote_receiver *>(obj); }

/* A board frame: EC b1 b2 b3 b4 b5 and the sum of bytes 1 to 5. */
int32_t send_board(remote_receiver *r, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint8_t b5)
{
	uint8_t f[7] = {0xEC, b1, b2, b3, b4, b5, 0};
	f[6] = static_cast<uint8_t>(b1 + b2 + b3 + b4 + b5);
	return remote_receiver_send(r, f, 7, true);
}

/* A new value becomes stable on the third frame in a row that finds it;
 * every accepted frame counts. */
void debounce(ptzfc_center *c)
{
	// With the candidate at 0, three frames carrying 5 first set the candidate to 5 with count 0,
	// then raise the count to 1, then to 2, which makes 5 stable. Another value in between starts
	// the count again.
	if (c->extio_raw == c->extio_candidate) {
		if (++c->extio_count >= 2) {
			c->extio_stable = c->extio_raw;
			c->extio_count = 0;
		}
	} else {
		c->extio_candidate = c->extio_raw;
		c->extio_count = 0;
	}
}

int32_t parse(remote_receiver *, const uint8_t *f)
{
	// The pointer is read once, so the tests and writes below work on the same centre. Without a
	// centre a version frame is still stored, while an input frame is dropped.
	ptzfc_center *c = g_ptzf_global_data.load();
	if (f[1] == 0 && f[2] == 0) {
		TRANSFER_LOGF("prepare get I/O version");
		TRANSFER_LOGF("version:%d.%d.%d", f[3], f[4], f[5]);
		char text[32];
		snprintf(text, sizeof text, "%u.%u.%u", f[3], f[4], f[5]);
		TRANSFER_LOGF("I/O version:%s", text);
		ptzfc_store_set("IOVERSION", text);
	} else if (f[1] == 1 && f[2] == 1 && c) {
		c->extio_raw = f[4] * 256 + f[5];
	}
	if (c)
		debounce(c);
	return 1;
}

int32_t get_fw_version(void *obj, uint64_t, char *, int32_t)
{
	return obj ? send_board(self(obj), 0x80, 0x00, 0x00, 0x00, 0x00) : -3;
}

int32_t request_input(void *obj, uint64_t, void *)
{
	return obj ? send_board(self(obj), 0x80, 0x01, 0x01, 0x00, 0x00) : -3;
}

int32_t set_output(void *obj, uint64_t, int32_t status)
{
	if (!obj)
		return -3;
	TRANSFER_LOGF("write set DO status:%d", status);
	return send_board(self(obj), 0x01, 0x02, 0x00, 0x00, static_cast<uint8_t>(status));
}

int32_t io_query(void *obj, uint64_t, void *, int32_t)
{
	// This frame is one byte shorter and has its own start byte, so it bypasses send_board. Its
	// last byte is still the sum of those after the first: 5D + 92 = EF.
	static const uint8_t f[6] = {0xE1, 0x5D, 0x92, 0x00, 0x00, 0xEF};
	return obj ? remote_receiver_send(self(obj), f, 6, true) : -3;
}

int32_t set_baud(void *obj, int32_t, int32_t code)
{
	if (!obj)
		return -3;
	const uint8_t b = static_cast<uint8_t>(code);
	TRANSFER_LOGF("transfer set RS485 baud rate, %02x %02x %02x %02x %02x %02x %02x", 0xEC, 0x02, 0x03, 0x00, 0x00, b,
		      static_cast<uint8_t>(b + 5));
	return send_board(self(obj), 0x02, 0x03, 0x00, 0x00, b);
}

void senders(ptzfc_protocol_ops *ops)
{
	ops->get_fw_version = get_fw_version;
	ops->request_input_status = request_input;
	ops->set_digit_output_status = set_output;
	ops->send_io_query = io_query;
	ops->set_ext485_baud = set_baud;
}

constexpr uint8_t k_starts[] = {0xED};

} // namespace

const keyboard_row k_keyboard_transfer = {
	.starts = k_starts, .length = 7, .foreign = 0xE2, .frame = parse, .senders = senders};

KEYBOARD_ENTRY_POINTS(taviktransfer_data, tavikTRANSFER, k_keyboard_transfer)
