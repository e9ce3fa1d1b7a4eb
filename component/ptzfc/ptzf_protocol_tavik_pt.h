/*
 * ptzf_protocol_tavik_pt.h - the pan/tilt head driver.
 *
 * Commands are 6-byte frames E1 code d1 d2 d3 sum; replies are typed by
 * their first byte. Queries wait for their replies in two request slots
 * (serial_link.h), so the head's commands, which nothing answers, always
 * get through; a move is kept, one per kind, until the head's status
 * reports its end or a newer move of its kind replaces it. The receive
 * thread feeds the parser the bytes it has gathered so far after every
 * byte. Every wait the head could leave open is bounded
 * (tavikpt_set_wait_bound_ms, 30 s by default): a silent head ends the
 * wait with -1 instead of holding a job worker or a slot for good.
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_PT_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_PT_H

#include "component/ptzfc/ptzf_center.h"

#include <atomic>

struct tavikpt_data;

/* The reply record of a query; also the receive thread's scratch record
 * (only its result is set there: the reply goes to the query). */
struct tavikpt_reply {
	uint64_t cmd_no;
	int64_t value[5];
	uint8_t raw[256];
	int32_t length;
	int32_t result;
};

/* Stabilisation calibration data of the last F4 reply. */
struct tavikpt_seesaw_record {
	float RxSeesawCaliPAngelDefAry[8];
	float RxSeesawCaliPAnglePitchDefAry[8];
	float RxSeesawCaliNAngleDefAry[8];
	float RxSeesawCaliNAnglePitchDefAry[8];
};

extern tavikpt_seesaw_record tavikpt_seesaw_calibration;
extern std::atomic<int32_t> tavikpt_last_pan_position;
extern std::atomic<int32_t> tavikpt_zoom_report_pending;
/* 1 while a web or ONVIF absolute/relative move runs, 2 for an ONVIF
 * continuous move; cleared when the head reports it is idle. */
extern std::atomic<int32_t> ptzfc_manual_move_marker;

tavikpt_data *tavikpt_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_moving_completed_fn completed,
			     int32_t pan_max, int32_t pan_min, int32_t tilt_max, int32_t tilt_min, int32_t head_type,
			     ptzfc_pt_report_fn report);
void tavikpt_free(tavikpt_data *data);
/* Same as tavikpt_free. */
void tavikpt_destroy(tavikpt_data *data);
/* Fills the operations the head offers; the mount-mode pair only with two_mount. */
void tavikpt_fill_ops(tavikpt_data *data, ptzfc_protocol_ops *ops, int32_t two_mount);
/* The bound of waits the head may never end (query slot, waited move,
 * wait for a command's end). */
void tavikpt_set_wait_bound_ms(tavikpt_data *data, int32_t ms);

/* 1 frame consumed, 0 incomplete frame of this protocol, -1 not one or bad. */
int32_t tavikpt_parse_received_data(tavikpt_data *data, const uint8_t *bytes, int32_t length, tavikpt_reply *scratch);
int32_t tavikpt_regular_check(tavikpt_data *data);
int32_t tavikpt_wait_cmd_complete(tavikpt_data *data, uint64_t cmd, int32_t timeout_ms, int32_t *result);
int32_t tavikpt_get_head_word(tavikpt_data *data);

/* Moves, positions and lens information. */
int32_t tavikpt_get_fw_version(tavikpt_data *data, uint64_t cmd, char *text, int32_t size);
int32_t tavikpt_get_pan_tilt_position(tavikpt_data *data, uint64_t cmd, ptzfc_position *position);
int32_t tavikpt_stop_pan_tilt(tavikpt_data *data, uint64_t cmd, int32_t stream, int32_t wait);
int32_t tavikpt_get_pan_moving_status(tavikpt_data *data, uint64_t cmd, int32_t stream, ptzfc_axis_status *status);
int32_t tavikpt_get_tilt_moving_status(tavikpt_data *data, uint64_t cmd, int32_t stream, ptzfc_axis_status *status);
int32_t tavikpt_set_pan_continue(tavikpt_data *data, uint64_t cmd, int32_t stream, int32_t direction, int32_t speed,
				 int32_t wait);
int32_t tavikpt_set_tilt_continue(tavikpt_data *data, uint64_t cmd, int32_t stream, int32_t direction, int32_t speed,
				  int32_t wait);
int32_t tavikpt_set_pan_relative(tavikpt_data *data, uint64_t cmd, int32_t stream, int32_t delta, int32_t speed,
				 int32_t wait);
int32_t tavikpt_set_tilt_relative(tavikpt_data *data, uint64_t cmd, int32_t stream, int32_t delta, int32_t speed,
				  int32_t wait);
int32_t tavikpt_set_pan_absolute(tavikpt_data *data, uint64_t cmd, int32_t stream, int32_t position, int32_t speed,
				 int32_t wait);
int32_t tavikpt_set_tilt_absolute(tavikpt_data *data, uint64_t cmd, int32_t stream, int32_t position, int32_t speed,
				  int32_t wait);
int32_t tavikpt_set_tilt_limit(tavikpt_data *data, uint64_t cmd, int32_t position);
int32_t tavikpt_set_lens_info(tavikpt_data *data, uint64_t cmd, int32_t unused, const int32_t *values);
int32_t tavikpt_set_lens_zoom_ratio_info(tavikpt_data *data, uint64_t cmd, int32_t ratio);

/* Head settings; the mechanical flip mode reads the flip status back and
 * tries up to 10 times. */
int32_t tavikpt_set_flip_angle(tavikpt_data *data, uint64_t cmd, int32_t angle);
int32_t tavikpt_set_mechanical_flip_mode(tavikpt_data *data, uint64_t cmd, uint32_t mode);
int32_t tavikpt_set_flip_down_limit(tavikpt_data *data, uint64_t cmd, int32_t on);
int32_t tavikpt_pan_mechanical_flip(tavikpt_data *data, uint64_t cmd, int32_t wait);
int32_t tavikpt_set_autoscan_point(tavikpt_data *data, uint64_t cmd, uint32_t path, int32_t start);
int32_t tavikpt_set_autoscan(tavikpt_data *data, uint64_t cmd, uint32_t path, uint32_t dwell, uint32_t speed);
int32_t tavikpt_pan_tilt_correction(tavikpt_data *data, uint64_t cmd, int32_t wait);
int32_t tavikpt_initialize_pan_tilt(tavikpt_data *data, uint64_t cmd, int32_t value);
int32_t tavikpt_set_motor_power_saving(tavikpt_data *data, uint64_t cmd, int32_t on);
int32_t tavikpt_set_calibration(tavikpt_data *data, uint64_t cmd, int32_t sign, int32_t index, int32_t value);
int32_t tavikpt_set_stabilization_calibration(tavikpt_data *data, uint64_t cmd, int32_t value);
int32_t tavikpt_get_stabilization_calibration(tavikpt_data *data, uint64_t cmd, int32_t unused);
int32_t tavikpt_read_pitch_angle(tavikpt_data *data, uint64_t cmd, int32_t *angle);
int32_t tavikpt_read_yaw_angle(tavikpt_data *data, uint64_t cmd, int32_t *angle);
int32_t tavikpt_set_turbo_speed(tavikpt_data *data, uint64_t cmd, int32_t on);
int32_t tavikpt_set_gyro_tilt(tavikpt_data *data, uint64_t cmd, int32_t on);
int32_t tavikpt_set_gyro_pan(tavikpt_data *data, uint64_t cmd, int32_t on);
int32_t tavikpt_set_stabilization_correction(tavikpt_data *data, uint64_t cmd, int32_t on);
int32_t tavikpt_set_ptz_mount_mode(tavikpt_data *data, uint64_t cmd, int32_t mode);
int32_t tavikpt_get_ptz_mount_mode(tavikpt_data *data, uint64_t cmd, int32_t *mode);
int32_t tavikpt_set_series_mode(tavikpt_data *data, uint64_t cmd, int32_t mode);

/* ---- operations the centre does not call; the ones a PTZ service may want
 * are in the handler's table too (tavikpt_fill_ops). Plain commands give 0,
 * or -3 when the frame cannot be written. ---- */

/* Firmware query, E1 17, turbo off, both gyros off, the pan limits (type-1
 * head with valid, differing pan maximum and minimum) and the tilt limit
 * (tilt minimum -9998 or more); 0. */
int32_t tavikpt_startup_sequence(tavikpt_data *data, uint64_t cmd);
/* The head's own preset 0..255 reached one of eight ways (type 0..7), as a
 * pan/tilt move: 1 sent, or with wait the move's end; -3 out of range. */
int32_t tavikpt_goto_preset_by_index(tavikpt_data *data, uint64_t cmd, int32_t index, int32_t type, int32_t wait);
/* A preset as the head keeps it; -3 when the head answers for another
 * index, -1 when it is silent or the frame cannot be written. */
int32_t tavikpt_get_preset_info(tavikpt_data *data, uint64_t cmd, int32_t index, ptzfc_head_preset *out);
/* An autoscan path (0..15) as the head keeps it; failures as above. */
int32_t tavikpt_get_autoscan_info(tavikpt_data *data, uint64_t cmd, int32_t path, ptzfc_autoscan_info *out);
/* The head's four status bytes (50 ms); the answer is also taken as a
 * status report. -1 silent, -3 not written. */
int32_t tavikpt_get_status_register(tavikpt_data *data, uint64_t cmd, uint8_t out[4]);

/* Pan limits. A side of 0 or more is the positive one. */
int32_t tavikpt_set_pan_limit(tavikpt_data *data, uint64_t cmd, int32_t side, int32_t position);
int32_t tavikpt_set_pan_limit_enable(tavikpt_data *data, uint64_t cmd, int32_t on);
/* The head takes its current pan as the side's limit; the driver reads it
 * back (up to 10 tries) and keeps it. */
int32_t tavikpt_set_pan_limit_here(tavikpt_data *data, uint64_t cmd, int32_t side);
/* set: 1 when the head holds a limit on that side; -3 without outputs. */
int32_t tavikpt_get_pan_limit_status(tavikpt_data *data, uint64_t cmd, int32_t side, int32_t *set, int32_t *position);

/* Head type 3 only (known after the firmware query), else -3. */
int32_t tavikpt_get_type3_value(tavikpt_data *data, uint64_t cmd, int32_t *value);
int32_t tavikpt_set_type3_value(tavikpt_data *data, uint64_t cmd, int32_t value);

/* Raw settings whose meaning is the head's: E1 11 a b c, E1 12 a, E1 17,
 * E1 91 item (1: a 16-bit value, 2 and 3: a byte; other items -3), and
 * the side percentage E1 8C/8D (side 0 or 1, percent 0..100, else -3). */
int32_t tavikpt_send_setting_11(tavikpt_data *data, uint64_t cmd, int32_t a, int32_t b, int32_t c);
int32_t tavikpt_send_setting_12(tavikpt_data *data, uint64_t cmd, int32_t a);
int32_t tavikpt_send_setting_17(tavikpt_data *data, uint64_t cmd);
int32_t tavikpt_send_setting_91(tavikpt_data *data, uint64_t cmd, int32_t item, int32_t value);
int32_t tavikpt_set_side_percentage(tavikpt_data *data, uint64_t cmd, int32_t side, int32_t percent);

/* Pelco-D frames for address 1 on the head's line: preset 52 set (call 0)
 * or called, auxiliary 1 set or cleared, preset 159 (flag set) or 160 set. */
int32_t tavikpt_pelcod_preset_52(tavikpt_data *data, uint64_t cmd, int32_t call);
int32_t tavikpt_pelcod_aux_1(tavikpt_data *data, uint64_t cmd, int32_t on);
int32_t tavikpt_pelcod_flag_preset(tavikpt_data *data, uint64_t cmd, int32_t flag);

/* Zoom speed by zoom motor position: the group 1..9, and a continuous
 * speed index (taken as 0..7) capped for the position. */
int32_t tavikpt_zoom_speed_group(int32_t zoom_position);
int32_t tavikpt_zoom_speed_cap(int32_t zoom_position, int32_t speed_index);

/* Zoom motor position to zoom ratio x 100. */
int32_t tavikpt_zoom_pos_to_ratio_25x(int32_t position);
int32_t tavikpt_zoom_pos_to_ratio_30x(int32_t position);

#endif
