/*
 * ptzf_keyboard.h - the one receiver of the remote-control port: keyboards
 * (ZTP2, Pelco-P, Pelco-D) and the I/O extension board. Each protocol is a
 * row (its frame's start bytes and length, its decoding and its senders);
 * the object, the framing and the pieces the protocols share live here.
 */
#ifndef COMPONENT_PTZFC_PTZF_KEYBOARD_H
#define COMPONENT_PTZFC_PTZF_KEYBOARD_H

#include "component/ptzfc/ptzf_center.h"

#include <new>
#include <span>

/* The object of every receiver on the remote-control port. Touched only by
 * the thread that feeds its parser (senders: the main-queue thread). */
struct keyboard_row;
struct remote_receiver {
	const keyboard_row *row = nullptr;
	int64_t frame_time = 0; /* monotonic us of the last offer; 0: idle */
	int32_t output = -1;	/* replies are written only when >= 0 */
	int32_t last_preset = 0;
	int32_t camera_address = 0;
	int32_t alarm[6] = {};
	uart_handle *uart = nullptr;
	ptzfc_write_fn write = nullptr;
	ptzfc_remote_cmd_fn callback = nullptr;
};

/* Bytes of a pending frame that arrive 50 ms or more after the previous
 * offer start nothing: the frame is dropped. */
#define REMOTE_FRAME_GAP_US 49999

/* The framing rule the receivers share: -1 (frame time cleared) for an
 * empty offer, a gap over REMOTE_FRAME_GAP_US or a first byte that is none
 * of `syncs`; else the frame time becomes now and 0. */
int32_t remote_receiver_frame_gate(remote_receiver *r, const uint8_t *data, int32_t length,
				   std::span<const uint8_t> syncs);
/* Writes a frame when the output handle allows (or `always`), then pauses
 * 30 ms; 0. */
int32_t remote_receiver_send(remote_receiver *r, const uint8_t *data, int32_t length, bool always = false);
/* The keyboard's reset: the head is initialised, corrected 5 s later and the
 * device reboots with `reason`. Tests replace it. */
extern void (*remote_receiver_reset)(const char *reason);
/* The centre's keyboard address and protocol selector (-1 without a centre). */
int32_t remote_receiver_centre_address(remote_receiver *r);
int32_t remote_receiver_centre_protocol();
/* Decoding steps both Pelco receivers share: the stop command; the preset
 * commands 3 (set), 5 (clear) and 7 (call; 33 flips, 96 and 99 toggle the
 * automode) with the keyboard's 1-based number `t`. */
void remote_receiver_stop(remote_receiver *r);
/* The sender half's special commands: type 1 (one-push focus) and type 2,
 * read from `record`, send the protocol's frame of `length` bytes. */
int32_t remote_receiver_send_special(remote_receiver *r, const void *record, const uint8_t *one_push,
				     const uint8_t *second, int32_t length);
/* A move from the Pelco direction bits of `command2` (zoom, tilt, pan) and
 * the focus direction each protocol codes its own way. */
void remote_receiver_move(remote_receiver *r, int32_t focus, uint8_t command2, uint8_t pan_speed, uint8_t tilt_speed);
void remote_receiver_preset(remote_receiver *r, uint8_t command, uint8_t t);
/* The Pelco direction bits and speed bytes of a move request. */
void remote_receiver_move_bytes(const ptzfc_move_request *m, uint8_t *command2, uint8_t *pan_speed,
				uint8_t *tilt_speed);
/* Slots every keyboard receiver offers: reset (clears the alarm states),
 * the no-op and the address store; -3 for a null object. */
int32_t remote_receiver_reset_slot(void *obj, uint64_t cmd);
int32_t remote_receiver_noop(void *obj);
int32_t remote_receiver_set_address(void *obj, int32_t address);

/* One protocol on the port. */
struct keyboard_row {
	std::span<const uint8_t> starts; /* a frame's first byte */
	int32_t length;                  /* the whole frame */
	int32_t foreign;                 /* a first byte left alone (no gate); -1 none */
	/* A whole frame: 1 taken, -1 refused. */
	int32_t (*frame)(remote_receiver *r, const uint8_t *frame);
	/* The keyboard senders: a move, and the stop and special frames
	 * (`length` bytes each; nullptr: the protocol sends none). */
	int32_t (*send_move)(remote_receiver *r, ptzfc_move_request *m) = nullptr;
	const uint8_t *stop = nullptr;
	const uint8_t *one_push = nullptr; /* special type 1 */
	const uint8_t *second = nullptr;   /* special type 2 */
	/* Other senders into the table; nullptr none. */
	void (*senders)(ptzfc_protocol_ops *ops) = nullptr;
};

/* The check byte of the 7-byte frames: the sum of bytes 1 to 5. */
inline uint8_t keyboard_sum(const uint8_t *f)
{
	return static_cast<uint8_t>(f[1] + f[2] + f[3] + f[4] + f[5]);
}

/* Sets up a new receiver of `row`. */
void keyboard_init(remote_receiver *r, const keyboard_row &row, uart_handle *uart, ptzfc_write_fn write,
		   ptzfc_remote_cmd_fn callback, int32_t camera_address, int32_t output);
void keyboard_wait_for_memory();
/* A receiver of `row` as the type T the protocol's entry names use; waits
 * for memory, since the centre cannot go on without it. */
template <class T>
T *keyboard_make(const keyboard_row &row, uart_handle *uart, ptzfc_write_fn write, ptzfc_remote_cmd_fn callback,
		 int32_t camera_address, int32_t output)
{
	T *d = nullptr;
	while (!(d = new (std::nothrow) T))
		keyboard_wait_for_memory();
	keyboard_init(d, row, uart, write, callback, camera_address, output);
	return d;
}
/* Fills the table: the framer, reset, address and the row's senders. */
void keyboard_fill_ops(remote_receiver *r, ptzfc_protocol_ops *ops);

/* The entry names a protocol's header declares: create, free, fill. */
#define KEYBOARD_ENTRY_POINTS(type, prefix, row)                                                         \
	type *prefix##_create(uart_handle *u, ptzfc_write_fn w, ptzfc_remote_cmd_fn cb, int32_t address, \
			      int32_t output)                                                              \
	{                                                                                                \
		return keyboard_make<type>(row, u, w, cb, address, output);                             \
	}                                                                                                \
	void prefix##_free(type *data) { delete data; }                                                  \
	void prefix##_fill_ops(type *data, ptzfc_protocol_ops *ops) { keyboard_fill_ops(data, ops); }

#endif
