/*
 * ptzf_protocol_visca.h - the VISCA zoom module driver.
 *
 * One visca_data per module: its requests wait in asynchronous serial
 * request slots (serial_link.h), one per request the module holds at once;
 * the interface's receive thread hands every frame to
 * visca_check_received_data, which settles the request by its socket and
 * wakes the sender.
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_VISCA_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_VISCA_H

#include "component/ptzfc/ptzf_center.h"

struct visca_data;

/* The reply record the parser copies to the receive thread's scratch area. */
struct visca_reply {
	uint64_t cmd;
	int64_t byte[4]; /* reply bytes 2..5, 0 where the reply is shorter */
	uint8_t raw[256];
	int32_t length;
	int32_t result;
};

extern int64_t visca_fw_version_number;
extern std::atomic<float> ptzfc_digital_zoom_ratio;

visca_data *visca_create(int32_t module_index, uart_handle *uart, ptzfc_write_fn write,
			 ptzfc_moving_completed_fn completed);
void visca_destroy(visca_data *data);
/* 1 when the module has the feature, else 0 (also without a handler). */
int32_t visca_is_privacy_mask_supported(visca_data *data);
int32_t visca_is_dzoom_supported(visca_data *data);
int32_t visca_is_auto_ircut_supported(visca_data *data);
int32_t visca_is_noise_reduction_supported(visca_data *data);
int32_t visca_is_aperture_supported(visca_data *data);
int32_t visca_is_bright_supported(visca_data *data);
int32_t visca_is_bright_level_supported(visca_data *data);
int32_t visca_is_white_balance_supported(visca_data *data);
int32_t visca_is_defog_supported(visca_data *data);
int32_t visca_is_stabilizer_supported(visca_data *data);
int32_t visca_is_gain_limit_supported(visca_data *data);
int32_t visca_is_exposure_supported(visca_data *data);
int32_t visca_is_ir_correction_supported(visca_data *data);
int32_t visca_is_bad_pixel_compensation_supported(visca_data *data);
/* Fills the operations the module offers (the optional groups by the flags
 * the centre works out from the model). */
void visca_fill_ops(visca_data *data, ptzfc_protocol_ops *ops, int32_t protocol_type, int32_t second_irled_groups);

/* 1 frame consumed, 0 incomplete, -1 not a reply for this module. The
 * scratch area receives a visca_reply. */
int32_t visca_check_received_data(void *obj, const uint8_t *data, int32_t len, void *scratch);
/* Waits for command `cmd`: 0 when it has ended (or is unknown), -1 while it
 * is still under way after the wait, -3 without a module. `result` (may be
 * null) takes the command's own result. */
int32_t visca_wait_cmd_complete(void *obj, uint64_t cmd, int32_t timeout_ms, int32_t *result);
int32_t visca_get_fw_version(void *obj, uint64_t cmd, char *text, int32_t size);
/* Sends a frame built by the caller and waits for its outcome (0, 1, -1,
 * -2, -3); the settling reply lands in *reply when given. */
int32_t visca_send_frame(visca_data *data, const uint8_t *frame, int32_t len, uint64_t cmd, int32_t timeout_ms,
			 int32_t expected_len, int32_t wait, visca_reply *reply);

/* A frame built by the caller and the room for its reply. */
struct visca_cmd_request {
	int32_t length;
	const uint8_t *frame;
	int32_t timeout_s;
	int32_t reply_size;
	uint8_t *reply;
};
/* Sends the request's frame and waits for its completion: the reply bytes
 * copied, or -1 (no frame or buffer, or not completed). */
int32_t visca_send_visca_cmd(visca_data *data, uint64_t cmd, visca_cmd_request *request);
int32_t visca_reset_power(visca_data *data, uint64_t cmd, int32_t wait);

/* ---- zoom and lens calls no slot leads to ---- */

/* Zoom position and magnification into the centre's position record
 * (focus left alone). */
int32_t visca_get_zoom_pos(visca_data *data, void *record);
int32_t visca_get_zoom_magnification_by_pos(visca_data *data, int32_t pos, int32_t *mag);
int32_t visca_execute_initialize_camera(visca_data *data, uint64_t cmd, int32_t wait);
int32_t visca_set_dzoom_enable_private(visca_data *data, uint64_t cmd, int32_t on, int32_t remember, int32_t take_lock);
int32_t visca_set_dzoom_operate_mode(visca_data *data, uint64_t cmd, int32_t separate, int32_t wait);
int32_t visca_set_auto_focus_score(visca_data *data, uint64_t cmd, uint32_t high, uint32_t low);
/* Stops both axes, then the module's start settings; 0. */
int32_t visca_initialize_module_settings(visca_data *data, uint64_t cmd);

/* ---- module settings no slot leads to: the sender's result, -3 without
 * handler, capability or a valid argument ---- */

int32_t visca_set_day_night_mode(visca_data *data, uint64_t cmd, int32_t night, int32_t wait);
int32_t visca_set_auto_ircut_threshold_value(visca_data *data, uint64_t cmd, int32_t value, int32_t wait);
int32_t visca_resend_privacy_mask_color(visca_data *data, uint64_t cmd, int32_t first, int32_t second);
int32_t visca_set_white_balance_mode(visca_data *data, uint64_t cmd, int32_t mode, int32_t wait);
int32_t visca_white_balance_one_push(visca_data *data, uint64_t cmd, int32_t wait);
/* Always waits; the B gain goes only after the R gain completed. */
int32_t visca_set_manual_white_blance_rb_gain(visca_data *data, uint64_t cmd, int32_t r_gain, int32_t b_gain);
int32_t visca_set_defog_status(visca_data *data, uint64_t cmd, int32_t on, int32_t wait);
int32_t visca_set_stabilizer_status(visca_data *data, uint64_t cmd, int32_t on, int32_t wait);
int32_t visca_set_gain_limit(visca_data *data, uint64_t cmd, int32_t value, int32_t wait);
int32_t visca_set_auto_exprosure_mode(visca_data *data, uint64_t cmd, int32_t type, int32_t wait);
int32_t visca_set_slow_shutter_status(visca_data *data, uint64_t cmd, int32_t on, int32_t wait);
int32_t visca_set_backlight_compensation_status(visca_data *data, uint64_t cmd, int32_t on, int32_t wait);
int32_t visca_set_shutter_speed(visca_data *data, uint64_t cmd, int32_t code, int32_t wait);
int32_t visca_set_iris_fno(visca_data *data, uint64_t cmd, int32_t code, int32_t wait);
int32_t visca_set_noise_redution_level(visca_data *data, uint64_t cmd, int32_t level, int32_t wait);
int32_t visca_reset_aperture(visca_data *data, uint64_t cmd, int32_t wait);
int32_t visca_set_aperture_setp(visca_data *data, uint64_t cmd, int32_t up, int32_t wait);
int32_t visca_set_aperture_to(visca_data *data, uint64_t cmd, int32_t value, int32_t wait);
int32_t visca_set_digital_mirror_status(visca_data *data, uint64_t cmd, int32_t on);
int32_t visca_reset_bright(visca_data *data, uint64_t cmd, int32_t wait);
int32_t visca_set_bright_step(visca_data *data, uint64_t cmd, int32_t up, int32_t wait);
int32_t visca_set_bright_to(visca_data *data, uint64_t cmd, int32_t level, int32_t wait);
int32_t visca_execute_bad_pixel_compensation(visca_data *data, uint64_t cmd, int32_t wait);
int32_t visca_set_digital_flip_status(visca_data *data, uint64_t cmd, int32_t on);
/* out 1 when the module reports the flip on, 0 off, -1 when asking failed. */
int32_t visca_get_digital_flip_status(visca_data *data, uint64_t cmd, int32_t *out);
int32_t visca_set_register_value_without_lock(visca_data *data, uint64_t cmd, int32_t reg, int32_t value);
/* Records n and sends the divisor register (256 - 256/n for n 1..32, else 0). */
int32_t visca_set_register_divisor(visca_data *data, uint64_t cmd, int32_t n);
/* Code tables: a shutter speed (1/s) or F-number (x100) to the module's code
 * (the first row at or above the value) and back; -1 when none fits. */
int32_t visca_shutter_code_from_speed(visca_data *data, int32_t speed);
int32_t visca_shutter_speed_from_code(visca_data *data, int32_t code);
int32_t visca_iris_code_from_fno(visca_data *data, int32_t fno);
int32_t visca_iris_fno_from_code(visca_data *data, int32_t code);

/* Runs the DSP preview command lines of the mask operations (system() when
 * none is given; tests hand their own). */
typedef int (*visca_system_fn)(const char *command);
void visca_set_system_function(visca_system_fn fn);

#endif
