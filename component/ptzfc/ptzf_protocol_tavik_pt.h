/*
 * ptzf_protocol_tavik_pt.h - the pan/tilt head driver.
 *
 * Commands are 6-byte frames E1 code d1 d2 d3 sum; replies are typed by
 * their first byte. Three requirement cells match replies to the commands
 * waiting for them; the receive thread feeds the parser the bytes it has
 * gathered so far after every byte. Every wait the head could leave open is
 * bounded (tavikpt_set_wait_bound_ms, 30 s by default): a silent head ends
 * the wait with -1 instead of holding a job worker or a cell for good.
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_PT_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_PT_H

#include "component/ptzfc/ptzf_center.h"

#include <atomic>

struct tavikpt_data;

/* The reply record of a cell; also the receive thread's scratch record. */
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
/* The bound of waits the head may never end (cell, waited move, wait slot). */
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

/* Zoom motor position to zoom ratio x 100. */
int32_t tavikpt_zoom_pos_to_ratio_25x(int32_t position);
int32_t tavikpt_zoom_pos_to_ratio_30x(int32_t position);

#endif
