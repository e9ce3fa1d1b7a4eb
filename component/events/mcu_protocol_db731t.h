/*
 * mcu_protocol_db731t.h - the camera's side of the I/O MCU board's framed
 * serial protocol (board code 731T): digital inputs with counter and
 * frequency modes, outputs with PWM, the IR sender.
 *
 * Frames: start byte (0xF1 to the board, 0xF2 from it), N, command (2 bytes,
 * big-endian), N - 3 data bytes, checksum = sum of bytes 1..N mod 256.
 * One instance per serial line; at most two requests are in flight, a third
 * caller waits for a free slot. Commands block up to about 2 s for a reply.
 * Results: 0 success, -3 invalid argument / failed send / closing instance,
 * -1 time-out or closed while waiting.
 */
#ifndef COMPONENT_MCU_PROTOCOL_DB731T_H
#define COMPONENT_MCU_PROTOCOL_DB731T_H

#include <cstddef>
#include <cstdint>

struct db731t_instance;

/* Writes a whole frame to the line; 0 on success. */
using db731t_send_fn = int32_t (*)(void *handle, const uint8_t *data, int32_t length);
/* An unsolicited board report (command 0x000F). */
struct db731t_report {
	int32_t length;
	const uint8_t *data;
};
using db731t_report_fn = void (*)(int32_t kind, const db731t_report *report, int32_t zero);

enum {
	DB731T_START_REQUEST = 0xF1,
	DB731T_START_REPLY = 0xF2,
	DB731T_CMD_REPORT = 0x000F,
	DB731T_REPLY_DEADLINE_MS = 2000,
	DB731T_RESYNC_GAP_MS = 50,
	DB731T_FRAME_MAX = 257, /* N = 255 plus start byte and checksum */
};

/* Only board variant 1 is accepted; nullptr on a missing argument. */
db731t_instance *db731t_create(void *handle, db731t_send_fn send, db731t_report_fn report,
			       int32_t variant);
/* No command may be running and the parser must no longer be fed. */
void db731t_free(db731t_instance *instance);

/* Offered everything buffered since the last frame after each received
 * byte: 1 a frame was taken (clear the buffer), 0 keep the bytes and call
 * again, -1 not a frame of this protocol (drop the bytes). */
int32_t db731t_receive_data(db731t_instance *instance, const uint8_t *data, int32_t count);

int32_t db731t_get_fw_version(db731t_instance *instance, int32_t tag, char *text, int32_t size);
int32_t db731t_get_digital_input_status(db731t_instance *instance, int32_t tag, uint8_t *status,
					int32_t length);
int32_t db731t_get_digital_output_status(db731t_instance *instance, int32_t tag, uint8_t *status,
					 int32_t length);
int32_t db731t_set_digital_output_status(db731t_instance *instance, int32_t tag,
					 const uint8_t *status, int32_t length);
int32_t db731t_get_digital_output_mode(db731t_instance *instance, int32_t tag, int32_t output,
				       int32_t *mode);
int32_t db731t_set_digital_output_mode(db731t_instance *instance, int32_t tag, int32_t output,
				       int32_t mode);
int32_t db731t_set_pwm_duty(db731t_instance *instance, int32_t tag, int32_t pwm, int32_t duty);
int32_t db731t_get_digital_input_mode(db731t_instance *instance, int32_t tag, int32_t input,
				      int32_t *mode);
int32_t db731t_set_digital_input_mode(db731t_instance *instance, int32_t tag, int32_t input,
				      int32_t mode);
int32_t db731t_get_digital_input_counter(db731t_instance *instance, int32_t tag, int32_t input,
					 int32_t *counter);
int32_t db731t_clear_digital_input_counter(db731t_instance *instance, int32_t tag, int32_t input);
int32_t db731t_get_digital_input_frequency(db731t_instance *instance, int32_t tag, int32_t input,
					   int32_t *frequency);
int32_t db731t_set_rs485_setting(db731t_instance *instance, int32_t tag, int32_t baud,
				 int32_t data_bits, int32_t parity, int32_t stop_bits,
				 int32_t parameter);
int32_t db731t_get_send_ir_status(db731t_instance *instance, int32_t tag, int32_t *status);
int32_t db731t_send_ir_data(db731t_instance *instance, int32_t tag, int32_t sender,
			    int32_t protocol, uint32_t code, int32_t parameter);

#endif
