/*
 * ptzf_protocol_pelco_p.h - the Pelco-P keyboard receiver on the
 * remote-control port, and the receiver object the keyboard and I/O-board
 * receivers share (frame timing, output, the remote-control callback).
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_PELCO_P_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_PELCO_P_H

#include "component/ptzfc/ptzf_center.h"

#include <initializer_list>

/* The object of every receiver on the remote-control port. Touched only by
 * the thread that feeds its parser (senders: the main-queue thread). */
struct remote_receiver {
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
				   std::initializer_list<uint8_t> syncs);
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

struct tavikpelcop_data;

/* The receiver, or none. */
tavikpelcop_data *tavikPELCOP_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_remote_cmd_fn callback,
			       int32_t camera_address, int32_t output);
void tavikPELCOP_free(tavikpelcop_data *data);
/* Fills the operations the receiver offers (framer, reset, address, senders). */
void tavikPELCOP_fill_ops(tavikpelcop_data *data, ptzfc_protocol_ops *ops);

#endif
