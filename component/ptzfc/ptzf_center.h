/*
 * ptzf_center.h - the PTZ control centre: module settings, serial interfaces
 * with their receive threads, protocol handlers with their operation tables,
 * the main and poll job queues, the job dispatcher, the regular check and
 * the callbacks the drivers report through.
 *
 * Every action that reaches a module runs as a job on the main queue's one
 * thread. Drivers reach the centre only through the callbacks they get at
 * creation; the centre reaches a driver only through its handler's table.
 * A driver fills its table with its own fill function (see the driver
 * registry in ptzf_center.cpp); an empty entry means "not offered".
 */
#ifndef COMPONENT_PTZFC_PTZF_CENTER_H
#define COMPONENT_PTZFC_PTZF_CENTER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common_functions/serial_link.h"

struct job_queue;

/* ---- results ---- */

#define PTZF_NOT_HANDLED (-9999)
#define PTZF_UNSET_POSITION (-999999)
#define PTZF_EMPTY (-9999)
#define PTZF_CMD_NO_WRAP 0x7F000000ull

/* ---- protocols and module settings ---- */

enum ptzfc_protocol_type : int32_t {
	PTZF_PROTOCOL_AMBA = 0,
	PTZF_PROTOCOL_PT_VHN1857 = 1,
	PTZF_PROTOCOL_PT_VKN7391 = 2,
	PTZF_PROTOCOL_PT_VKB3068 = 3,
	PTZF_PROTOCOL_ZF_3X = 4,
	PTZF_PROTOCOL_MOLVEX_25X = 9,
	PTZF_PROTOCOL_MOLVEX_30X = 10,
	PTZF_PROTOCOL_KP3716M_28X = 11,
	PTZF_PROTOCOL_WONWOO_MM308 = 12,
	PTZF_PROTOCOL_R8146_30X_2M = 13,
	PTZF_PROTOCOL_R8146_30X_5M = 14,
	PTZF_PROTOCOL_R8146_30X_8M = 15,
	PTZF_PROTOCOL_ZTP1 = 16,
	PTZF_PROTOCOL_ZTP2 = 17,
	PTZF_PROTOCOL_PELCO_P = 18,
	PTZF_PROTOCOL_PELCO_D = 19,
	PTZF_PROTOCOL_TRANSFER = 20,
	PTZF_PROTOCOL_MAX = 20,
};

enum ptzfc_interface_type : int32_t {
	PTZF_INTERFACE_DUMMY = 0,
	PTZF_INTERFACE_UART = 1,
	PTZF_INTERFACE_RS485 = 2,
};

struct ptzfc_module_info {
	int32_t protocol_type = 0;
	int32_t interface_type = 0;
	int32_t interface_id = 0;
	int32_t gpio = -1;
	int32_t gpio_active_high = 0;
};

/* The protocol's name as settings write it ("" for types without one). */
const char *ptzfc_protocol_name(int32_t type);
/* "Dummy", "Uart", "RS485", or "" for other kinds. */
const char *ptzfc_interface_name(int32_t kind);
/* The baud rate the protocol's port is opened at. */
int32_t ptzfc_protocol_baud(int32_t type);

/* Parses one module setting ("<protocol>[,<kind>-<port>[,gpio-<n>[,<level>]]]",
 * blanks ignored, names in any case). 0, or -1 for an invalid setting (an
 * unknown protocol, an interface without a valid kind and port number).
 * A null or empty text gives Amba on a Dummy port -1 with gpio -1. */
int32_t ptzfc_parse_module_setting(const char *text, ptzfc_module_info *info);

/* ---- the PTZ memory ---- */

#define PTZF_PRESET_MAX 256
#define PTZF_TOUR_MAX 16
#define PTZF_TOUR_STEPS 32
#define PTZF_AUTOSCAN_MAX 16
#define PTZF_PATROL_MAX 16
#define PTZF_PATROL_NODES 300
#define PTZF_PATROL_TEXT_MAX 21000
#define PTZF_STREAMS 4
#define PTZF_MASK_ROOM 24

/* One PTZ privacy mask: shown, size in 4-pixel units (height one less
 * than stored; 269 the full height), a position stored, and where. */
struct ptzfc_privacy_mask {
	int32_t enable;
	int32_t width;
	int32_t height;
	int32_t unused;
	int32_t set;
	int32_t pan, tilt, zoom;
};

struct ptzfc_preset {
	int32_t index;
	int32_t pan, tilt, zoom, focus;
	int32_t dwell, speed;
	char title[28];
};

struct ptzfc_tour {
	int32_t speed, dwell;
	int32_t preset[PTZF_TOUR_STEPS];
};

struct ptzfc_autoscan {
	int32_t index, speed, dwell, start_pan_direction;
	int32_t start[4]; /* pan, tilt, zoom, focus */
	int32_t end[4];
};

/* One patrol node: ten integers, numbered 1..10 in the stored text's order
 * of use (see ptzfc_load_patrol_text). */
struct ptzfc_patrol_node {
	int32_t v[10];
};

struct ptzfc_stream_data {
	ptzfc_preset preset[PTZF_PRESET_MAX];
	ptzfc_tour tour[PTZF_TOUR_MAX];
	ptzfc_autoscan autoscan[PTZF_AUTOSCAN_MAX];
	ptzfc_patrol_node patrol[PTZF_PATROL_MAX][PTZF_PATROL_NODES];
};

/* Fills 300 nodes from one stored patrol text (null or empty: no node in
 * use). Nodes after the first one not in use get integers 3..6 zeroed. */
void ptzfc_load_patrol_text(const char *text, ptzfc_patrol_node *nodes);

/* ---- what the centre uses of the service core ---- */

/* Settings reads and writes and the reboot, handed over by the service core
 * (tests hand a fixture). get: the stored text, nothing for a missing key. */
struct ptzfc_store {
	std::function<std::optional<std::string>(const char *key)> get;
	std::function<int32_t(const char *key, const char *value)> set;
	std::function<int32_t()> commit;
	std::function<std::optional<std::string>(const char *key)> model_default;
	std::function<void(const char *caller, int32_t line, const char *reason)> reboot;
	/* The file that remembers a mount-mode reboot across the restart. */
	std::string mount_marker = "/etc/ipcam/nvram/ptz_mount_reboot";
	/* Serial port N is this prefix followed by N. */
	std::string port_prefix = "/dev/ttyS";
};

/* Hands the centre its store; before ptzfc_init. */
void ptzfc_set_store(ptzfc_store store);
/* The centre's store as the drivers use it: a key as an integer (-1 when
 * missing), and a write (0 or -1). */
int32_t ptzfc_store_get_int(const char *key);
int32_t ptzfc_store_set(const char *key, const char *value);
/* The store's commit; a key's text ("" when missing). */
int32_t ptzfc_store_commit();
std::string ptzfc_store_get_text(const char *key);

/* ---- operations of a protocol handler ---- */

/* Every operation takes the driver's object first; "cmd" is the calling
 * job's command number. Records defined by later drivers are passed as
 * pointers to their own types.
 *
 * What the slots return, group by group (a driver never returns -9999,
 * which ptzfc_call_slot below gives for an empty slot: "not handled"):
 * - receiving (parse_received_data): 1 the frame is taken, 0 more bytes
 *   are wanted, -1 the bytes are not this driver's.
 * - upkeep (regular_check, reset, receiver_noop, start_up, wait_cmd_complete,
 *   set_camera_address, set_ext485_baud, get_head_word): 0, or -1.
 *   wait_cmd_complete's result pointer may be null (only the end is wanted).
 * - queries (get_*, read_*, request_input_status, send_io_query): 0 with the
 *   out record filled; -1 refused or no reply in time; -3 the command could
 *   not be written to the port.
 * - moves and stops (set_*_continue, set_*_relative, set_*_absolute,
 *   set_*_moving, stop_*, goto_*preset, pan_mechanical_flip): 0 done (the
 *   centre clears the axis's move marker at once), 1 under way, 2 the
 *   module asks for the command again; -1 refused, timed out or cancelled;
 *   -3 not written.
 * - settings (every other set_* slot, initialize_*, pan_tilt_correction,
 *   video_aaa_sync, the mask slots): 0 accepted (1 counts as accepted where
 *   the centre asks every handler); -1 refused or no reply; -3 not written.
 * - remote senders (send_move_command, send_stop_command,
 *   send_special_command): 0 written, -3 not written or no object. */
struct ptzfc_head_preset;
struct ptzfc_autoscan_info;

struct ptzfc_protocol_ops {
	int32_t (*parse_received_data)(void *obj, const uint8_t *data, int32_t len, void *scratch);
	int32_t (*regular_check)(void *obj, int32_t arg);
	int32_t (*reset)(void *obj, uint64_t cmd);
	int32_t (*receiver_noop)(void *obj);
	int32_t (*get_fw_version)(void *obj, uint64_t cmd, char *text, int32_t size);
	int32_t (*set_camera_address)(void *obj, int32_t address);
	int32_t (*wait_cmd_complete)(void *obj, uint64_t cmd, int32_t timeout, int32_t *result);
	int32_t (*get_head_word)(void *obj);
	int32_t (*get_ptzf_position)(void *obj, uint64_t cmd, int32_t stream, void *out);
	int32_t (*get_pan_tilt_position)(void *obj, uint64_t cmd, void *out);
	int32_t (*get_pan_position)(void *obj, uint64_t cmd, void *out);
	int32_t (*get_tilt_position)(void *obj, uint64_t cmd, void *out);
	int32_t (*get_zoom_position)(void *obj, uint64_t cmd, void *out);
	int32_t (*get_focus_position)(void *obj, uint64_t cmd, void *out);
	int32_t (*get_zoom_focus_position)(void *obj, uint64_t cmd, void *out);
	int32_t (*stop_pan_tilt)(void *obj, uint64_t cmd, int32_t stream, int32_t wait);
	int32_t (*stop_pan)(void *obj, uint64_t cmd, int32_t stream, int32_t wait);
	int32_t (*stop_tilt)(void *obj, uint64_t cmd, int32_t stream, int32_t wait);
	int32_t (*stop_zoom)(void *obj, uint64_t cmd, int32_t stream, int32_t wait);
	int32_t (*stop_focus)(void *obj, uint64_t cmd, int32_t stream, int32_t wait);
	int32_t (*get_pan_moving_status)(void *obj, uint64_t cmd, int32_t stream, void *status);
	int32_t (*get_tilt_moving_status)(void *obj, uint64_t cmd, int32_t stream, void *status);
	int32_t (*get_zoom_moving_status)(void *obj, uint64_t cmd, int32_t stream, void *status);
	int32_t (*get_focus_moving_status)(void *obj, uint64_t cmd, int32_t stream, void *status);
	int32_t (*set_ptz_moving)(void *obj, uint64_t cmd, int32_t stream, void *request);
	int32_t (*set_pan_tilt_moving)(void *obj, uint64_t cmd, int32_t stream, void *request);
	int32_t (*set_pan_continue)(void *obj, uint64_t cmd, int32_t stream, int32_t direction, int32_t speed, int32_t wait);
	int32_t (*set_tilt_continue)(void *obj, uint64_t cmd, int32_t stream, int32_t direction, int32_t speed, int32_t wait);
	int32_t (*set_zoom_continue)(void *obj, uint64_t cmd, int32_t stream, int32_t direction, int32_t speed, int32_t wait);
	int32_t (*set_focus_continue)(void *obj, uint64_t cmd, int32_t stream, int32_t direction, int32_t speed, int32_t wait);
	int32_t (*set_pan_relative)(void *obj, uint64_t cmd, int32_t stream, int32_t delta, int32_t speed, int32_t wait);
	int32_t (*set_tilt_relative)(void *obj, uint64_t cmd, int32_t stream, int32_t delta, int32_t speed, int32_t wait);
	int32_t (*set_zoom_relative)(void *obj, uint64_t cmd, int32_t stream, int32_t delta, int32_t speed, int32_t magnification, int32_t wait);
	int32_t (*set_focus_relative)(void *obj, uint64_t cmd, int32_t stream, int32_t delta, int32_t speed, int32_t wait);
	int32_t (*set_pan_absolute)(void *obj, uint64_t cmd, int32_t stream, int32_t position, int32_t speed, int32_t wait);
	int32_t (*set_tilt_absolute)(void *obj, uint64_t cmd, int32_t stream, int32_t position, int32_t speed, int32_t wait);
	int32_t (*set_zoom_absolute)(void *obj, uint64_t cmd, int32_t stream, int32_t position, int32_t speed, int32_t magnification, int32_t wait);
	int32_t (*set_focus_absolute)(void *obj, uint64_t cmd, int32_t stream, int32_t position, int32_t speed, int32_t wait);
	int32_t (*get_focus_working_mode)(void *obj, uint64_t cmd, int32_t *mode);
	int32_t (*set_focus_working_mode)(void *obj, uint64_t cmd, int32_t mode, int32_t wait);
	int32_t (*set_focus_sensitivity)(void *obj, uint64_t cmd, int32_t value, int32_t wait);
	int32_t (*set_auto_focus_search)(void *obj, uint64_t cmd, int32_t value, int32_t wait);
	int32_t (*set_af_value)(void *obj, uint64_t cmd, int32_t value, int32_t wait);
	int32_t (*set_domecover)(void *obj, uint64_t cmd, int32_t value, int32_t wait);
	int32_t (*set_auto_focus_mode)(void *obj, uint64_t cmd, int32_t value, int32_t wait);
	int32_t (*set_focus_one_push)(void *obj, uint64_t cmd, int32_t wait);
	int32_t (*video_aaa_sync)(void *obj, uint64_t cmd);
	int32_t (*set_focus_near_limit)(void *obj, uint64_t cmd, int32_t position, int32_t wait);
	int32_t (*goto_preset)(void *obj, uint64_t cmd, int32_t stream, int32_t preset);
	int32_t (*set_flip_angle)(void *obj, uint64_t cmd, int32_t degrees);
	int32_t (*set_mechanical_flip_mode)(void *obj, uint64_t cmd, int32_t mode);
	int32_t (*set_flip_down_limit)(void *obj, uint64_t cmd, int32_t on);
	int32_t (*pan_mechanical_flip)(void *obj, uint64_t cmd, int32_t value);
	int32_t (*set_autoscan_point)(void *obj, uint64_t cmd, int32_t path, int32_t start_or_end);
	int32_t (*set_autoscan)(void *obj, uint64_t cmd, int32_t path, int32_t dwell, int32_t speed);
	int32_t (*initialize_lens)(void *obj, uint64_t cmd, int32_t value);
	int32_t (*pan_tilt_correction)(void *obj, uint64_t cmd, int32_t value);
	int32_t (*initialize_pan_tilt)(void *obj, uint64_t cmd, int32_t value);
	int32_t (*set_motor_power_saving)(void *obj, uint64_t cmd, int32_t value);
	int32_t (*set_calibration)(void *obj, uint64_t cmd, int32_t sign, int32_t index, int32_t value);
	int32_t (*set_stabilization_calibration)(void *obj, uint64_t cmd, int32_t value);
	int32_t (*get_stabilization_calibration)(void *obj, uint64_t cmd, int32_t arg);
	int32_t (*read_pitch_angle)(void *obj, uint64_t cmd, int32_t *out);
	int32_t (*read_yaw_angle)(void *obj, uint64_t cmd, int32_t *out);
	int32_t (*set_turbo_speed)(void *obj, uint64_t cmd, int32_t value);
	int32_t (*set_gyro_tilt)(void *obj, uint64_t cmd, int32_t on);
	int32_t (*set_gyro_pan)(void *obj, uint64_t cmd, int32_t on);
	int32_t (*set_stabilization_correction)(void *obj, uint64_t cmd, int32_t on);
	int32_t (*set_tilt_limit)(void *obj, uint64_t cmd, int32_t position);
	int32_t (*set_lens_info)(void *obj, uint64_t cmd, int32_t arg, void *record);
	int32_t (*set_digital_flip)(void *obj, uint64_t cmd, int32_t value);
	int32_t (*set_lens_zoom_ratio_info)(void *obj, uint64_t cmd, int32_t ratio);
	int32_t (*set_ae_mode)(void *obj, uint64_t cmd, int32_t mode, int32_t wait);
	int32_t (*set_iris_to)(void *obj, uint64_t cmd, int32_t position, int32_t wait);
	int32_t (*set_iris_continue)(void *obj, uint64_t cmd, int32_t direction, int32_t wait);
	int32_t (*set_iris_reset)(void *obj, uint64_t cmd, int32_t wait);
	int32_t (*set_ircut_filter_status)(void *obj, uint64_t cmd, int32_t status, int32_t wait);
	int32_t (*get_ircut_filter_status)(void *obj, uint64_t cmd, int32_t *out);
	int32_t (*set_auto_ircut_mode)(void *obj, uint64_t cmd, int32_t on, int32_t wait);
	int32_t (*set_irled_mode)(void *obj, uint64_t cmd, int32_t mode, int32_t wait);
	int32_t (*set_irled_pwm_narrow)(void *obj, uint64_t cmd, int32_t duty, int32_t wait);
	int32_t (*set_irled_pwm_wide)(void *obj, uint64_t cmd, int32_t duty, int32_t wait);
	int32_t (*set_irled_pwm_narrow_2)(void *obj, uint64_t cmd, int32_t duty, int32_t wait);
	int32_t (*set_irled_pwm_wide_2)(void *obj, uint64_t cmd, int32_t duty, int32_t wait);
	int32_t (*set_privacy_mask_enable)(void *obj, uint64_t cmd, int32_t mask, int32_t enable, int32_t wait);
	int32_t (*set_privacy_mask_all_disable)(void *obj, uint64_t cmd, int32_t wait);
	int32_t (*set_privacy_mask_color)(void *obj, uint64_t cmd, int32_t mask, int32_t current, int32_t primary, int32_t wait);
	int32_t (*update_pan_tilt_pos_for_privacy_mask)(void *obj, uint64_t cmd, int32_t pan, int32_t tilt, int32_t wait);
	int32_t (*set_privacy_mask_width_height)(void *obj, uint64_t cmd, int32_t mask, int32_t is_new, int32_t width, int32_t height, int32_t wait);
	int32_t (*set_privacy_mask_pos_info)(void *obj, uint64_t cmd, int32_t mask, int32_t pan, int32_t tilt, int32_t zoom, int32_t wait);
	int32_t (*cancel_privacy_mask_edit_mode)(void *obj, uint64_t cmd, int32_t wait);
	int32_t (*set_image_flip)(void *obj, uint64_t cmd, int32_t value);
	int32_t (*set_ir_correction_mode)(void *obj, uint64_t cmd, int32_t on, int32_t wait);
	int32_t (*send_move_command)(void *obj, void *record);
	int32_t (*send_stop_command)(void *obj, void *record);
	int32_t (*send_special_command)(void *obj, void *record);
	int32_t (*request_input_status)(void *obj, uint64_t cmd, void *out);
	int32_t (*set_digit_output_status)(void *obj, uint64_t cmd, int32_t outputs);
	int32_t (*send_io_query)(void *obj, uint64_t cmd, void *record, int32_t size);
	int32_t (*set_ext485_baud)(void *obj, int32_t code, int32_t code2);
	int32_t (*set_ptz_mount_mode)(void *obj, uint64_t cmd, int32_t mode);
	int32_t (*get_ptz_mount_mode)(void *obj, uint64_t cmd, int32_t *out);
	int32_t (*set_series_mode)(void *obj, uint64_t cmd, int32_t mode);
	/* Operations of a head that keeps its own presets, autoscan paths and
	 * pan limits; the centre itself calls none of them (they are there
	 * for the PTZ services above it). */
	int32_t (*start_up)(void *obj, uint64_t cmd);
	int32_t (*goto_head_preset)(void *obj, uint64_t cmd, int32_t index, int32_t type, int32_t wait);
	int32_t (*get_head_preset)(void *obj, uint64_t cmd, int32_t index, ptzfc_head_preset *out);
	int32_t (*get_autoscan_info)(void *obj, uint64_t cmd, int32_t path, ptzfc_autoscan_info *out);
	int32_t (*get_status_register)(void *obj, uint64_t cmd, uint8_t out[4]);
	int32_t (*set_pan_limit)(void *obj, uint64_t cmd, int32_t side, int32_t position);
	int32_t (*set_pan_limit_enable)(void *obj, uint64_t cmd, int32_t on);
	int32_t (*set_pan_limit_here)(void *obj, uint64_t cmd, int32_t side);
	int32_t (*get_pan_limit_status)(void *obj, uint64_t cmd, int32_t side, int32_t *set, int32_t *position);
};

/* Write and read functions of an interface (uart_write_data, uart_read_data). */
typedef int32_t (*ptzfc_write_fn)(uart_handle *handle, const void *data, int32_t length);
typedef int32_t (*ptzfc_read_fn)(uart_handle *handle, void *buffer, int32_t size, int32_t timeout_s);

/* Callbacks handed to the drivers. */
typedef void (*ptzfc_moving_completed_fn)(uint64_t cmd, int32_t stream, uint32_t type, uint32_t value, void *obj);
typedef int32_t (*ptzfc_pt_report_fn)(void *context, int64_t value, void *data);
typedef int32_t (*ptzfc_remote_cmd_fn)(int32_t code, int32_t argument, void *record);

struct ptzfc_interface;

struct ptzfc_protocol_handler {
	uint32_t protocol_type = 0;
	char fw_version[32] = {};
	void *object = nullptr;
	ptzfc_interface *interface = nullptr;
	ptzfc_protocol_ops ops = {};
};

/* Calls one slot of a handler's table: the slot's own result, or
 * PTZF_NOT_HANDLED when there is no handler or it leaves the slot empty. */
template <typename... Slot, typename... Args>
int32_t ptzfc_call_slot(ptzfc_protocol_handler *h, int32_t (*ptzfc_protocol_ops::*slot)(void *, Slot...),
			Args &&...args)
{
	if (!h || !(h->ops.*slot))
		return PTZF_NOT_HANDLED;
	return (h->ops.*slot)(h->object, static_cast<Slot>(args)...);
}

struct ptzfc_interface {
	uart_handle *uart = nullptr;
	int32_t interface_id = 0;
	int32_t gpio = -1;
	int32_t remote_controller = 0;
	int32_t interface_type = 0;
	int32_t baud = 0;
	std::mutex lock; /* guards handlers while they are appended */
	std::vector<ptzfc_protocol_handler *> handlers;
	ptzfc_write_fn write = nullptr;
	ptzfc_read_fn read = nullptr;
	/* The frame being gathered; only the receive thread touches these. */
	uint8_t frame[512] = {};
	int32_t fill = 0;
	alignas(std::max_align_t) uint8_t scratch[312] = {}; /* holds a driver's reply record */
	/* Last, so it is stopped before anything it reads is destroyed. */
	serial_rx rx;
};

/* ---- records the drivers read and fill ---- */

/* A position request: drivers read cmd_no and fill the values they serve,
 * clearing the matching status word. */
struct ptzfc_position {
	uint64_t cmd_no = 0;
	int32_t preset_job = 0;
	int32_t retries = 0;
	int32_t pan = 0, tilt = 0, zoom = 0, zoom_magnification = 0, focus = 0;
	int32_t reserved[3] = {};
	int32_t pan_status = -999, tilt_status = -999, zoom_status = -999, focus_status = -999;
};

/* A preset as the head stores it: the 16-bit pan and tilt words as sent
 * (tilt not sign-extended) and the two bytes that follow them. */
struct ptzfc_head_preset {
	int32_t pan, tilt, byte6, byte7;
};

/* An autoscan path as the head stores it. */
struct ptzfc_autoscan_info {
	int32_t start_pan, start_tilt, end_pan, end_tilt;
	int32_t dwell, speed;
};

/* One axis of a move request. */
struct ptzfc_move_axis {
	int32_t mode; /* 0 none, 1 continuous, 2 absolute, 3 relative */
	uint32_t speed;
	int32_t value;
	int32_t result;
};

struct ptzfc_move_request {
	uint64_t cmd_no;
	int32_t digital_flip_check;
	int32_t wait;
	int32_t zoom_only;
	int32_t keep_focus_mode;
	ptzfc_move_axis pan, tilt, zoom, focus;
};

/* One axis of a moving-status query: the driver fills start/mode/value/speed
 * and clears refresh (set by the caller to have the module asked first). */
struct ptzfc_axis_status {
	int64_t start;
	int32_t mode, value, speed;
	int32_t refresh;
};

/* The stop record of job 45: non-zero flags name the axes to stop. */
struct ptzfc_stop_request {
	uint64_t cmd_no;
	int32_t wait;
	int32_t pan, tilt, zoom, focus;
};

/* A moving-status query: ask flags and status blocks, pan, tilt, zoom, focus. */
struct ptzfc_moving_status {
	uint64_t cmd_no;
	int32_t ask[4];
	ptzfc_axis_status axis[4];
};

/* The generic setting record of several jobs. */
struct ptzfc_setting_record {
	uint64_t cmd_no;
	int32_t value, value2, value3;
};

/* The record of job 47. */
struct ptzfc_one_push_record {
	uint64_t cmd_no;
	int32_t option;
};

/* The goto-preset mode's block of a stream state (cleared on entry). The
 * move ids change under the centre mutex: completions clear them. */
struct ptzfc_goto_data {
	int32_t sub_state;   /* -999 not started, 1 moving, 2 focusing */
	int32_t return_flag; /* 1 when run for a self-return */
	int32_t no_text;     /* 1 keeps the status text empty */
	ptzfc_move_request focus_move;
	ptzfc_one_push_record one_push;
	uint64_t pan_id, tilt_id, zoom_id, focus_id;
	int64_t progress_us;
	int32_t checks;
	int32_t preset; /* the index being reached */
	ptzfc_preset target;
};

/* What the sequence and the tour modes keep while they step from preset
 * to preset (cleared on entry). The move ids change under the centre
 * mutex: completions clear them. */
struct ptzfc_step_data {
	int32_t sub_state;      /* -999 not started, 1 moving, 2 dwelling */
	int64_t dwell_start_us; /* arrival at the current preset, 0 before */
	ptzfc_move_request focus_move;
	ptzfc_one_push_record one_push;
	uint64_t pan_id, tilt_id, zoom_id, focus_id;
	ptzfc_preset current; /* index -1 before the first step */
};

/* The tour mode's block: which tour, which of its steps, and the stepping. */
struct ptzfc_tour_data {
	int32_t tour; /* 0..15 */
	int32_t step; /* 0..31, -1 before the first step */
	const ptzfc_tour *record;
	ptzfc_step_data run;
};

/* The record of the mode jobs 49..55 (job 48 carries a ptzfc_goto_request):
 * first is the tour, path or enable word, second the enable word of jobs
 * 49, 51 and 54, third the autoscan option or the patrol mode. */
struct ptzfc_mode_request {
	uint64_t cmd_no;
	int32_t first, second, third;
};

/* The record of job 48. */
struct ptzfc_goto_request {
	uint64_t cmd_no;
	int32_t index;
	int32_t return_to_manual;
};

/* The autoscan mode's block (cleared on entry). Move ids change under the
 * centre mutex: completions clear them. */
struct ptzfc_scan_data {
	int32_t option;
	int32_t sub_state; /* -999 not started, 1 to the start, 2 towards the end, 3 towards the start */
	int32_t long_leg;  /* 1 when the path is wider than 170 degrees */
	int64_t arrival_us;
	int32_t path;
	const ptzfc_autoscan *record;
	uint64_t leg_marker; /* id of the relative leg in progress, 0 none */
	uint64_t pan_id, tilt_id, zoom_id, focus_id;
	int32_t target[4];
};

/* The self-return block of stream 0. */
struct ptzfc_return_data {
	int32_t entry_mode = 0; /* the self-return mode when the return began */
	int32_t sub_mode = 0;   /* 1 goto, 2 tour, 3 sequence, 4 autoscan, 5 patrol, 8 tracking */
	int32_t index = -1;     /* -1 before the first return */
	int32_t option = 0;
	/* Rearmed by moves from any thread, read by the job thread's check. */
	std::atomic<int32_t> armed{0};
	std::atomic<int64_t> last_activity_us{0}; /* start of the idle time, 0 not running */

	ptzfc_return_data() = default;
	ptzfc_return_data(const ptzfc_return_data &o) { *this = o; }
	ptzfc_return_data &operator=(const ptzfc_return_data &o)
	{
		entry_mode = o.entry_mode, sub_mode = o.sub_mode, index = o.index, option = o.option;
		armed = o.armed.load(), last_activity_us = o.last_activity_us.load();
		return *this;
	}
};

/* What the schedule acted on last. */
struct ptzfc_schedule_memory {
	int64_t last_second = -1;
	int32_t last_hour = -1;
	int32_t last_kind = -1;
	int32_t last_index = 0;
	int32_t last_extra = 0;
};

/* The calibration block (cleared on entry). */
struct ptzfc_calibration_data {
	int32_t sub_state; /* -999 not started, 1 lens, 2 pan/tilt correction, 3 finished */
	int32_t previous_state;
	int32_t stored[4];
	int32_t stored_valid;
	int64_t started_us;
	ptzfc_goto_request resume_goto;
	ptzfc_mode_request resume_tour, resume_seq, resume_scan, resume_patrol, resume_tracking;
	ptzfc_move_request move_back;
	ptzfc_setting_record correction;
	uint64_t pan_id, tilt_id, zoom_id, focus_id;
};

/* The patrol mode's block (cleared on entry). */
struct ptzfc_patrol_data {
	int32_t patrol_mode; /* 0 learning, 1 playback */
	int32_t sub_state;   /* -999 not started; playback 1 moving, 2 focus step, 3 node done */
	int64_t cycle_start_us, next_deadline_us, last_move_us;
	int64_t last_osd_us;
	int32_t path;
	int32_t node_index;
	ptzfc_patrol_node *nodes;
	ptzfc_patrol_node *recording[4]; /* learning: node taking each axis's end position */
	uint64_t pan_id, tilt_id, zoom_id, focus_id;
	ptzfc_patrol_node current;
	ptzfc_one_push_record one_push;
};

/* The auto-tracking block (cleared on entry). */
struct ptzfc_tracking_data {
	int32_t sub_state; /* -999 not started, 1 going home, 2 at home */
	int64_t dwell_start_us;
	ptzfc_move_request focus_move;
	ptzfc_one_push_record one_push;
	uint64_t pan_id, tilt_id, zoom_id, focus_id;
	ptzfc_preset home;
};

/* ---- the centre ---- */

struct ptzfc_stream_state {
	int32_t stream_id;
	/* Cached positions, PTZF_UNSET_POSITION until first read. */
	int32_t pan, tilt, zoom_magnification, zoom;
	int32_t pan_direction;
	int32_t digital_flip, image_flip, saved_digital_flip;
	int32_t mechanical_flip_done, flip_hold, digtal_flip_tilt_convert_flag, tilt_flip_checked;
	int64_t move_deadline_us;
	uint64_t pan_moving_cmd_no, tilt_moving_cmd_no;
	/* The number of the last move whose end each axis (pan, tilt, zoom,
	 * focus) reported: a move may end before the executor has finished
	 * sending it, and must then not be marked as moving again. */
	uint64_t ended_cmd_no[4];
	int32_t repeat_delay_us;
	int64_t last_move_us;
	/* Written by the job thread; atomic because the motion-analysis thread
	 * asks whether tracking is on without taking the centre mutex. */
	std::atomic<int32_t> state_machine{0};
	ptzfc_one_push_record one_push;
	int32_t moving_busy;
	/* The axes a module asked to have sent again (mode 0: none pending). */
	ptzfc_move_request repeat_request;
	/* The flip job a return to manual mode posts. */
	ptzfc_setting_record flip_request;
	ptzfc_goto_data go;
	ptzfc_tour_data tour;
	ptzfc_step_data seq;
	ptzfc_scan_data scan;
	ptzfc_return_data ret;
	ptzfc_schedule_memory schedule;
	ptzfc_calibration_data calibration;
	ptzfc_patrol_data patrol;
	ptzfc_tracking_data tracking;
};

/* A field-of-view entry in degrees. */
struct ptzfc_fov {
	float h, v;
};

/* The one centre: its queues, modules, stream states and settings. Stream
 * move markers change under `lock` (completions arrive on receive threads). */
struct ptzfc_center {
	std::atomic<int32_t> initialised{0};
	job_queue *main_queue = nullptr;
	job_queue *poll_queue = nullptr;
	std::atomic<uint64_t> next_cmd_no{1};
	std::mutex lock; /* the centre mutex */
	int32_t turbo_speed = 0;
	int32_t gyro_tilt = 0, gyro_pan = 0;
	int32_t vertical_limit = 0;
	int32_t preset_shown = 0;
	std::atomic<int32_t> pan_tilt_present{0}; /* set after the centre is published */
	int32_t global_focus = 0;
	int32_t image_flip_supported = 0;
	int32_t auto_ircut_supported = 0;
	std::atomic<uint32_t> regular_check_count{0};
	std::atomic<int64_t> last_regular_check_us{0};
	uint32_t io_board_toggle = 0;
	int32_t io_board_word = 0; /* the record jobs 66 and 68 carry */
	/* The I/O board's inputs: the debounced word (read without a lock),
	 * the last reported value, the one being confirmed and its count. */
	std::atomic<int32_t> extio_stable{0};
	int32_t extio_raw = 0, extio_candidate = 0, extio_count = 0;
	/* Remote-control state: the flag of a posted remote move and the
	 * keyboards' default pan, tilt and zoom speeds (-1: none). */
	std::atomic<int32_t> remote_moving{0};
	std::atomic<int32_t> remote_speed[3] = {-1, -1, -1};
	int32_t camera_address = 0;
	int32_t home_preset = -1;
	std::atomic<int32_t> self_return_time{-1}; /* read by other threads' queries */
	int32_t self_return_mode = -1;
	int32_t auto_calibration = 0;
	/* The weekly schedule: rows Monday..Sunday, columns the local hour. */
	int32_t schedule_table[7][24] = {};
	int32_t schedule_on = 0;
	int32_t calibration_request = 0;
	int32_t focus_working_mode = 0;
	int32_t af_mode = 0, af_sensitivity = 0, near_limit = 0, auto_focus_search = 0, af_value = 0, domecover = 0;
	int32_t preset_position_mode = 0;
	int32_t pt_move_focus_mode = 0;
	int64_t zf_refresh_until_us = 0;
	int32_t focus_position = 0; /* the last focus read */
	int32_t flip_mode = 0;
	int32_t day_night = -1;
	int32_t mask_max = 16;
	int32_t mask_color_current = 0, mask_color_primary = 0;
	int32_t autoscan_dir_flag = 0, autoscan_dir = 0, autoscan_ref_pan = -999;
	ptzfc_stream_data *data = nullptr; /* PTZF_STREAMS records */
	int32_t pan_max = 0, pan_min = 0;
	int32_t tilt_max = 0, tilt_min = 0;
	int32_t max_speed = 255;
	ptzfc_stream_state stream[PTZF_STREAMS] = {};
	uint64_t zoom_moving_cmd_no = 0, focus_moving_cmd_no = 0;
	int32_t focus_move_detail = 0, focus_move_gate = 0;
	const ptzfc_fov *fov_table = nullptr;
	int32_t fov_length = 0;
	std::vector<ptzfc_interface *> interfaces;
	ptzfc_protocol_handler *pan_handler = nullptr, *tilt_handler = nullptr, *zoom_handler = nullptr,
			       *focus_handler = nullptr, *video_aaa_handler = nullptr, *remote_handler = nullptr;
	/* Owners of seven operations (the last handler offering each). */
	ptzfc_protocol_handler *owner_ptzf_position = nullptr, *owner_pan_tilt_position = nullptr,
			       *owner_zoom_focus_position = nullptr, *owner_ptz_moving = nullptr,
			       *owner_pan_tilt_moving = nullptr, *owner_video_aaa_sync = nullptr, *owner_ircut = nullptr;
	std::mutex remote_mutex;
	ptzfc_move_request remote_request{}; /* filled under remote_mutex */
	int32_t mirror = 0;
	std::atomic<int32_t> report_kind{0};
	uint8_t report_area[88] = {};
	int32_t keyboard_protocol = 0;
	uint64_t z_cmd_no_bak = 0;
	int32_t molvex_25x = 0;
	int32_t position_refresh_countdown = 0;
	std::atomic<uint32_t> queue_resets{0}; /* counts resets of the main queue */
	int32_t mount_mode = 0;
	int32_t tracking_by_self_return = 0;
	std::atomic<int32_t> eis[2] = {0, 0};
	/* PTZ privacy masks: the table (16 of 24 used), the mask being edited
	 * (-1 none), the edit frame shown and its size in 4-pixel units. */
	ptzfc_privacy_mask masks[PTZF_MASK_ROOM] = {};
	int32_t mask_edit_index = -1;
	int32_t mask_editing = 0;
	int32_t mask_edit_width = 0, mask_edit_height = 0;
};

/* The centre, or null until ptzfc_init has built it. */
extern std::atomic<ptzfc_center *> g_ptzf_global_data;
/* 1 while the centre is idle (no zoom in progress). */
extern std::atomic<int32_t> ptzfc_idle_flag;

/* ---- start-up ---- */

/* 0 (also when called again), or -1: no PTZ module declared, no store, or
 * the job queues cannot be made. */
int32_t ptzfc_init();
/* -1 without a centre or a module handler, else the last flip job's result. */
int32_t ptzfc_start_service();
/* -1 without a centre, else the automode's result or 0. */
int32_t ptzfc_execute_tavik_nvram_action();
/* Stops the receive threads and queues and frees the centre. The device
 * never tears the centre down; tests do between cases. */
void ptzfc_close();

/* ---- interfaces and handlers ---- */

ptzfc_protocol_handler *ptzfc_create_interface_and_protocol(ptzfc_center *centre, const ptzfc_module_info &info,
							    int32_t remote_controller);
/* Starts the interface's receive thread, paused: false when it cannot be
 * made. Stopping it joins it and logs the thread's exit. */
bool ptzfc_start_receive(ptzfc_interface *itf);
void ptzfc_stop_receive(ptzfc_interface *itf);
int32_t ptzfc_poll_job_handler(int32_t job, int64_t param1, int64_t param2, void *user);

/* ---- jobs ---- */

enum ptzfc_job_id : int32_t {
	PTZF_JOB_REGULAR_CHECK = 1,
	PTZF_JOB_RESET_PROTOCOL = 3,
	PTZF_JOB_GET_FW_VERSION = 5,
	PTZF_JOB_SET_FOCUS_SENSITIVITY = 7,
	PTZF_JOB_SET_AUTO_FOCUS_MODE = 8,
	PTZF_JOB_GET_PTZF_POS = 10,
	PTZF_JOB_GET_PAN_POS = 11,
	PTZF_JOB_GET_TILT_POS = 12,
	PTZF_JOB_GET_ZOOM_POS = 14,
	PTZF_JOB_GET_FOCUS_POS = 15,
	PTZF_JOB_SET_PRESET_BY_CUR_POS = 17,
	PTZF_JOB_CLEAR_PRESET = 18,
	PTZF_JOB_SET_MECHANICAL_FLIP_INFO = 19,
	PTZF_JOB_PAN_MECHANICAL_FLIP = 20,
	PTZF_JOB_SET_DIGITAL_FLIP_STATUS = 21,
	PTZF_JOB_SET_FLIP_MODE = 22,
	PTZF_JOB_SET_AUTOSCAN_INFO_BY_CUR_POSITION = 23,
	PTZF_JOB_SET_AUTOSCAN_SPEED_DWELL = 24,
	PTZF_JOB_CLEAR_PATROL = 25,
	PTZF_JOB_SET_TURBO_SPEED = 26,
	PTZF_JOB_INITIALIZE_PAN_TILT = 28,
	PTZF_JOB_PAN_TILT_CORRECTION = 29,
	PTZF_JOB_SET_IRIS = 30,
	PTZF_JOB_SET_IRCUT_FILTER_STATUS = 31,
	PTZF_JOB_SET_DAYNIGHT_MODE = 32,
	PTZF_JOB_SET_MOTOR_POWER_SAVING = 40,
	PTZF_JOB_SET_IR_CORRECTION_MODE = 43,
	PTZF_JOB_STOP_PTZF_MOVING = 45,
	PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING = 46,
	PTZF_JOB_SET_FOCUS_ONE_PUSH = 47,
	PTZF_JOB_GOTO_PRESET_BY_INDEX = 48,
	PTZF_JOB_SET_TOUR_STATUS = 49,
	PTZF_JOB_SET_SEQUENCE_STATUS = 50,
	PTZF_JOB_SET_AUTOSCAN_STATUS = 51,
	PTZF_JOB_INITIALIZE_LENS = 52,
	PTZF_JOB_SET_PATROL_STATUS = 54,
	PTZF_JOB_SET_AUTO_TRACKING_STATUS = 55,
	PTZF_JOB_PATROL_MOVING_COMPLETE = 56,
	PTZF_JOB_CENTER_ON_POINT = 57,
	PTZF_JOB_SET_PRIVACY_MASK_EDIT_MODE = 58,
	PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS = 59,
	PTZF_JOB_CLEAN_PRIVACY_MASK_INFO = 61,
	PTZF_JOB_REQUEST_INPUT_STATUS = 66,
	PTZF_JOB_SET_DIGIT_OUTPUT_STATUS = 67,
	PTZF_JOB_SEND_IO_QUERY = 68,
	PTZF_JOB_SET_VERTICAL_LIMIT = 78,
	PTZF_JOB_SET_LENS_INFO = 79,
	PTZF_JOB_SET_AUTO_FOCUS_SEARCH = 80,
	PTZF_JOB_SET_IRLED_FAR_LEVEL = 81,
	PTZF_JOB_SET_IRLED_NEAR_LEVEL = 82,
	PTZF_JOB_SET_FOCUS_NEAR_LIMIT = 83,
	PTZF_JOB_SET_PTZ_MOUNT_MODE = 84,
	PTZF_JOB_GET_PTZ_MOUNT_MODE = 85,
	PTZF_JOB_SET_AE_MODE = 86,
	PTZF_JOB_SET_AF_VALUE = 87,
	PTZF_JOB_SET_DOMECOVER = 88,
	PTZF_JOB_SET_GYRO_TILT = 89,
	PTZF_JOB_SET_GYRO_PAN = 90,
	PTZF_JOB_SET_SERIES_MODE = 91,
	PTZF_JOB_SET_CALIBRATION = 92,
	PTZF_JOB_SET_STABILIZATION_CALIBRATION = 93,
	PTZF_JOB_SET_STABILIZATION_CORRECTION = 94,
	PTZF_JOB_GET_STABILIZATION_CALIBRATION = 95,
	PTZF_JOB_READ_PITCH_ANGLE = 96,
	PTZF_JOB_READ_YAW_ANGLE = 97,
};


/* ---- what the zoom module does for the image: day or night, filter, lights, iris ---- */

/* The day/night job's record (b and d are carried along unused). */
struct ptzfc_daynight_record {
	uint64_t cmd_no;
	int32_t mode, b, d, wait;
};

/* The integer zoom ratio (magnification / 100) the position reads keep; it
 * picks the IR LED duty of level 1. */
extern std::atomic<int32_t> g_zoom_magnification;

/* Each posts its job and returns its result; -1 without a centre. mode 1
 * day, 2 night: automatic IR-cut off, IR-cut, IR LED mode and both groups'
 * duties by the image.* keys, then IR correction; -1 when either failed. */
int32_t ptzfc_set_day_night_mode(int32_t mode, int32_t b, int32_t ir_correction, int32_t d, int32_t wait);
int32_t ptzfc_set_ir_correction_mode(int32_t mode, int32_t wait);
/* -1 also while the centre has not started its service. */
int32_t ptzfc_set_ircut_status(int32_t enable, int32_t wait);
/* Level 0 off, 1 by the zoom ratio, n > 1 (n - 1) x 10 % (at most 100). */
int32_t ptzfc_set_irled_far_level(int32_t level, int32_t wait);
int32_t ptzfc_set_irled_near_level(int32_t level, int32_t wait);
/* The zoom module's exposure: 1 automatic, 0 manual. */
int32_t ptzfc_set_ae_mode(int32_t mode, int32_t wait = 1);
/* The iris position of this index in the zoom module's iris table. */
int32_t ptzfc_set_iris_by_index(int32_t index, int32_t wait = 1);

/* A fresh command number. */
uint64_t ptzfc_next_cmd_no(ptzfc_center *centre);
/* Posts one job on the main queue (job_queue semantics); -1 without a centre. */
int32_t ptzfc_post(int32_t priority, int32_t job, int64_t param1, const void *param2, int32_t wait, int32_t unique);

int32_t ptzfc_job_handle_call_back_function(int32_t job, int64_t param1, int64_t param2, void *user);
int32_t ptzfc_job_regular_check(int32_t repost);
/* Milliseconds until the next regular check: 5 while something moves, else 50. */
int32_t ptzfc_regular_check_interval_ms(const ptzfc_center *centre);
void ptzfc_moving_completed_callback(uint64_t cmd, int32_t stream, uint32_t type, uint32_t value, void *obj);
/* The head reports a status: kind first in report_kind, then this call; data,
 * when given, points at a whole report area (88 bytes). Always 0. */
int32_t ptzfc_pt_report_callback(void *context, int64_t value, void *data);

/* ---- remote control (keyboards and the I/O extension board) ---- */

enum ptzfc_remote_control_code : int32_t {
	PTZF_REMOTE_MOVE = 1,
	PTZF_REMOTE_SET_PAN_TILT_SPEED = 2,
	PTZF_REMOTE_PAN_FLIP = 3,
	PTZF_REMOTE_SET_AUTOMODE = 4,
	PTZF_REMOTE_FOCUS_ONE_PUSH = 5,
	PTZF_REMOTE_STOP = 6,
	PTZF_REMOTE_GOTO_PRESET = 7,
	PTZF_REMOTE_SET_PRESET = 8,
	PTZF_REMOTE_CLEAR_PRESET = 9,
	PTZF_REMOTE_GET_ALARM_INPUTS = 10,
	PTZF_REMOTE_TOGGLE_DAY_NIGHT = 12,
	PTZF_REMOTE_SET_DEFAULT_SPEEDS = 13,
	PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION = 14,
	PTZF_REMOTE_SET_PAN_RELATIVE_POSITION = 15,
	PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION = 16,
	PTZF_REMOTE_SET_TILT_RELATIVE_POSITION = 17,
};

/* The receivers' parameter buffer: a ptzfc_move_request (code 1), a
 * ptzfc_stop_request (6), a ptzfc_preset (7), a ptzfc_remote_preset_record
 * (8), three int32 (4: idle flag; 13: pan, tilt, zoom speeds) or six alarm
 * states (10). Receivers clear it before use. */
#define PTZF_REMOTE_RECORD_SIZE 88
struct ptzfc_remote_preset_record {
	int32_t dwell, speed;
	char title[PTZF_REMOTE_RECORD_SIZE - 8];
};

/* Runs one remote-control command (code, argument, record) for stream 0's
 * stream; always 0. Position codes 14-17 are posted to the main queue
 * without waiting. */
int32_t ptzfc_received_remote_control_cmd_callback(int32_t code, int32_t argument, void *record);
/* Keyboard address, keyboard protocol (0 ZTP2, 1 Pelco-P, 2 Pelco-D): 0, or
 * -1 without a centre. */
int32_t ptzfc_set_camera_id(int32_t id);
int32_t ptzfc_set_rs485_protocol(int32_t protocol);
/* PTZ_BAUD index 0..2 to every handler's external-baud slot (code 2 - index);
 * -1 without a centre or for another index. */
int32_t ptzfc_set_ext485_baud(int32_t index);
/* One ZTP2 frame handed in by a web page (kind 3): the framer's result
 * (1, 0, -1), -1 for other kinds or no data. The caller must have checked
 * that the user is an administrator: the frame has a keyboard's full power,
 * a reset included. */
int32_t ptzfc_execute_keyboard_command_data(int32_t kind, const uint8_t *data, int32_t length, int32_t, int32_t);
/* Jobs 28 and 29 for the stream (waiting); -1 without a centre or head. */
int32_t ptzfc_initialize_pan_tilt(int32_t stream, int32_t value);
int32_t ptzfc_pan_tilt_correction(int32_t stream, int32_t value);
/* The store's reboot, or nothing without one. */
void ptzfc_store_reboot(const char *caller, int32_t line, const char *reason);
/* The job that runs codes 14-17: param1 the code in its low 32 bits and the
 * speed in its high ones, param2 the position (values, so nothing to free
 * when the queue is dropped). */
#define PTZF_JOB_REMOTE_POSITION 75

/* ---- modes ---- */

/* One mode of a stream's state machine; an empty entry is not served. */
struct ptzfc_mode_ops {
	int32_t (*job)(ptzfc_stream_state *state, int32_t job, int32_t stream, void *param2);
	void (*completed)(ptzfc_stream_state *state, uint64_t cmd, uint32_t type, uint32_t value);
	void (*regular_check)(ptzfc_stream_state *state);
};
#define PTZF_MODE_COUNT 9
/* Registers the mode that serves state machine value `state` (0..8). */
void ptzfc_register_mode(int32_t state, const ptzfc_mode_ops &ops);

/* Values of a stream's state machine. */
enum : int32_t {
	PTZF_STATE_MANUAL = 0,
	PTZF_STATE_GOTO = 1,
	PTZF_STATE_TOUR = 2,
	PTZF_STATE_SEQUENCE = 3,
	PTZF_STATE_AUTOSCAN = 4,
	PTZF_STATE_PATROL = 5,
	PTZF_STATE_CALIBRATION = 6,
	PTZF_STATE_RETURN = 7,
	PTZF_STATE_AUTO_TRACKING = 8,
};


/* Set by the web pages while the tracker's home preset is shown; the
 * return to manual mode clears it instead of clearing AUTO_MODE_STATUS. */
extern std::atomic<int32_t> ptzfc_ai_home_flag;
/* 1 while the preset being reached was asked for by the AI tracker (the
 * web's own preset calls clear it). */
extern std::atomic<int32_t> ptzfc_ai_goto_flag;
/* 1 while the status text shows the pan/tilt correction. */
extern std::atomic<int32_t> ptzfc_correction_text_flag;

/* Returns a stream to manual mode; clear_status 1 also writes
 * AUTO_MODE_STATUS 0. Takes the centre mutex; the _locked form is for the
 * completion handlers, which run with it held. Always 0 (-1 without a
 * state). */
int32_t ptzfc_init_manual_mode(ptzfc_stream_state *state, int32_t clear_status);
int32_t ptzfc_init_manual_mode_locked(ptzfc_stream_state *state, int32_t clear_status);
/* Forgets the stream's moves in flight (centre mutex held). */
void ptzfc_clear_move_words(ptzfc_stream_state *state);
/* The common rule of the automatic modes for a job they give way to: back
 * to manual mode, then manual mode runs the job. */
/* A move or one-push job reaching a mode: when owned(cmd), checked under the
 * centre lock, says it is one of the mode's own, it runs (a failure ends
 * the mode in manual); else the mode gives way with give_way's flag. */
int32_t ptzfc_mode_run_own(ptzfc_stream_state *state, int32_t job, int32_t stream, void *param2,
			   const std::function<bool(uint64_t)> &owned, int32_t give_way);
/* For a mode's completion handler: clears whichever of its move ids the
 * report of kind type (1 pan, 2 tilt, 6 both, 3 zoom, 4 focus, 5 zoom and
 * focus of a lens initialisation) for command cmd answers; a null pointer
 * is an axis the mode does not follow. True when one of them was cleared. */
bool ptzfc_clear_move_ids(uint64_t cmd, uint32_t type, uint64_t *pan, uint64_t *tilt, uint64_t *zoom,
			  uint64_t *focus);
int32_t ptzfc_give_way_to_manual(ptzfc_stream_state *state, int32_t job, int32_t stream, void *param2,
				 int32_t clear_status);
/* *on = 1 when the stream auto-tracks; -1 without an initialised centre,
 * a null pointer or a stream above 3. */
int32_t ptzfc_is_auto_tracking_mode(int32_t stream, int32_t *on);
/* Stream 0's state; -1 without an initialised centre or a null pointer. */
int32_t ptzfc_get_state_machine(uint32_t *state);

/* The moves the modes share (main queue thread). */
/* Absolute moves of the selected axes (pan, tilt, zoom, focus) to
 * `position`, run at once; the command id goes to the out ids of the
 * selected axes that have a module. The executor's result. */
int32_t ptzfc_move_to_position(ptzfc_stream_state *state, const int32_t position[4], int32_t speed, int32_t option,
			       const int32_t select[4], uint64_t *pan_id, uint64_t *tilt_id, uint64_t *zoom_id,
			       uint64_t *focus_id);
/* Pan, tilt and zoom to the preset (a module's stored preset when one is
 * offered, then the zoom alone); focus is left. */
int32_t ptzfc_move_to_preset_position(ptzfc_stream_state *state, const ptzfc_preset *preset, int32_t speed,
				      uint64_t *pan_id, uint64_t *tilt_id, uint64_t *zoom_id);
/* The focus step at a reached preset: a one-push focus or the preset's
 * focus, posted 10 ms later. The post's result; 0 without doing anything
 * outside the goto, tour, sequence and tracking states; -1 without a
 * focus module or record. */
int32_t ptzfc_focus_at_preset(ptzfc_move_request *move, ptzfc_one_push_record *one_push, ptzfc_stream_state *state,
			      const int32_t position[4], int32_t speed, int32_t option, uint64_t *focus_id);
/* Posts absolute pan/tilt (speed 0) and zoom moves as job 46 after
 * `delay_ms`; -1 without a zoom module. */
int32_t ptzfc_post_absolute_move(ptzfc_move_request *move, ptzfc_stream_state *state, const int32_t position[4],
				 int32_t zoom_speed, int32_t delay_ms, int32_t option, uint64_t *pan_id,
				 uint64_t *tilt_id, uint64_t *zoom_id);

/* The status text of stream 0 into "preset.name" and OSD item 4; the
 * second refresh's result. */
int32_t ptzfc_update_ptzf_osd();
/* The 1-based preset number the status text shows, 0 for none. */
extern std::atomic<int32_t> ptzfc_osd_preset_number;
int32_t ptzfc_get_current_preset_number();
/* The OSD's PTZ trigger status: the second EIS word of an initialised
 * centre, else 0. */
int32_t ptzfc_get_osd_trigger_status();

/* ---- positions and presets ---- */

/* The record of job 17 (pan to focus are filled by the job). */
struct ptzfc_preset_request {
	uint64_t cmd_no;
	int32_t index;
	int32_t reserved;
	int32_t pan, tilt, zoom, focus;
	int32_t dwell, speed;
	char title[28];
};

/* The record of job 48: ptzfc_goto_request, defined with the stream state. */

/* Reads positions (job 10/11/12/14/15 for the stream) into `position` (a
 * ptzfc_position) and the caches, then offers the zoom ratio to the head,
 * sets the IR LED duties by it and follows the tilt with the flip. 0 or -1. */
int32_t ptzfc_job_get_ptzf_pos(int32_t job, int32_t stream, void *position);
/* Positions of a stream: fresh through a job with `query` (its result),
 * else the cached ones (0). Any out pointer may be null; -1 when all four
 * position pointers are. */
int32_t ptzfc_get_ptzf_position(int32_t stream, int32_t *pan, int32_t *tilt, int32_t *zoom, int32_t *focus,
				int32_t *ratio, int32_t query);
/* Stores the current position as preset `index` (job 17). */
int32_t ptzfc_set_preset_by_cur_pos(int32_t stream, int32_t index, int32_t dwell, int32_t speed, const char *title);
/* Job 17's body: 0, or -1 when the position could not be read within its
 * bound (nothing stored then). */
int32_t ptzfc_job_set_preset_info_by_cur_pos(ptzfc_stream_state *state, ptzfc_preset_request *request);
/* Writes the preset's keys under `number` (1..256) and commits. */
int32_t ptzfc_save_preset(int32_t number, const ptzfc_preset *preset);
/* Clears one preset (index 0..255) or all (-1) through job 18. */
int32_t ptzfc_clear_preset(int32_t stream, int32_t index);
int32_t ptzfc_get_max_speed();
/* The home preset index, or -1. */
int32_t ptzfc_get_home_position();
/* Stores the current position as the home preset of stream. Without a
 * home preset yet, the highest free preset slot becomes it (and the home
 * setting is switched on), never a client's preset. 0, or -1 without a
 * centre or a free slot (the store itself runs as a job). */
int32_t ptzfc_set_home_by_cur_pos(int32_t stream);
/* 1 at the home preset (each of pan, tilt, zoom within 9), 0 elsewhere or
 * without a home preset, -1 without a centre. */
int32_t ptzfc_is_at_home_position();

/* ---- tours, autoscans, home and self-return settings ---- */

/* Copies tour 0..15 of the stream. -1 for a bad stream, tour or null. */
int32_t ptzfc_get_tour_data(int32_t stream, int32_t tour, ptzfc_tour *out);
/* Stores and commits a tour: dwell 1..255 (1 kept as 2), speed 0..255;
 * steps outside 0..255 become -1 (in `record` too). 0, or -1 refused. */
int32_t ptzfc_set_tour_data(int32_t stream, int32_t tour, ptzfc_tour *record);
/* Copies path 0..15's dwell, speed and both points; -1 for a bad stream
 * or path or any null out pointer. */
int32_t ptzfc_get_autoscan_info(int32_t stream, int32_t path, int32_t *dwell, int32_t *speed, int32_t *start,
				int32_t *end);
/* Teaches the current position as the start (start 1) or end (0) point
 * of path 0..15 (job 23). */
int32_t ptzfc_set_autoscan_info_by_cur_position(int32_t stream, int32_t path, int32_t start);
/* Path 0..15's dwell 0..255 and speed 1..255 (job 24). */
int32_t ptzfc_set_autoscan_speed_dwell(int32_t stream, int32_t path, int32_t dwell, int32_t speed);
/* The home and self-return setters write their keys without a commit
 * (the caller commits) and return 0, or -1 refused. */
int32_t ptzfc_set_home_position(int32_t enable, int32_t preset);
int32_t ptzfc_set_self_return_wait_time(int32_t enable, int32_t seconds);
int32_t ptzfc_set_self_return_mode(int32_t enable, int32_t mode);
/* The self-return wait time in seconds (-1 off); -1 before start-up. */
int32_t ptzfc_get_self_return_wait_time(int32_t *seconds);
/* Starts or ends learning (mode 0) or playing (mode 1) patrol path 0..15
 * (job 54), and clears a path (job 25). */
int32_t ptzfc_set_patrol_status(int32_t stream, int32_t path, int32_t mode, int32_t enable);
int32_t ptzfc_clear_patrol(int32_t stream, int32_t path);

/* The record of job 23; the job fills `point` with the stored one. */
struct ptzfc_autoscan_point_request {
	uint64_t cmd_no;
	int32_t path;
	int32_t start;
	int32_t point[4];
};
/* Job 23's body: 0, or -1 when the head refused the point or the
 * position could not be read within its bound (nothing stored then). */
int32_t ptzfc_job_set_autoscan_info_by_cur_position(ptzfc_stream_state *state, ptzfc_autoscan_point_request *request);

/* ---- routines of later parts the centre calls ---- */

/* Served by ptzf_return_mode and ptzf_schedule_mode. */
void ptzfc_rearm_self_return(ptzfc_stream_state *state);
int32_t ptzfc_load_schedule_table();
void ptzfc_schedule_regular_check(ptzfc_stream_state *state);
void ptzfc_calibration_regular_check(ptzfc_stream_state *state);
void ptzfc_self_return_check(ptzfc_stream_state *state);
/* A mode job (49, 50, 51, 54, 55) that asks for another mode, met by a
 * running mode: an enabling one enters the named mode, anything else is
 * not the running mode's to act on (-9999). */
int32_t ptzfc_switch_by_mode_job(ptzfc_stream_state *state, int32_t job, const void *param2);
/* All four positions of the stream through job 10, retried every 10 ms
 * for at most 2 s (a silent module must not hold the main queue): 0, or
 * -1 with `out` untouched. */
int32_t ptzfc_read_position_bounded(ptzfc_stream_state *state, int32_t out[4]);
int32_t ptzfc_set_automode_type(int32_t stream, int32_t automode, int32_t status);
/* AUTO_MODE_STATUS as stored (1 while an automode runs): the one reader
 * of that key outside the centre's own modes. */
int32_t ptzfc_automode_status();
/* Stops the stored automode (AUTO_MODE) when one runs: 1 when it did (hand
 * it to ptzfc_resume_automode), else 0. */
int32_t ptzfc_pause_automode();
/* Starts the stored automode again when `paused` is 1. */
void ptzfc_resume_automode(int32_t paused);
/* Sets the flip mode stored for stream 0 again and, on a two-mount
 * housing (FEATURE_SYS_TWO_MOUNT 1), resets the digital flip: what a
 * restarted encoder or a changed flip setting needs. Waits for both jobs. */
void ptzfc_restore_flip();
int32_t ptzfc_set_pt_move_focus_mode(int32_t mode);
/* Posts job 48 for a set preset; -1 for bad arguments or an unset one. */
int32_t ptzfc_goto_preset_by_index(int32_t stream, int32_t preset, int32_t return_to_manual);

/* ---- what the digital-I/O engine asks of the centre ---- */

/* The extension board's input bits (bit n = input n); 0 until it is served. */
int32_t ptzfc_get_extio_input_status();
/* Sets the extension board's outputs (bit 0 output 1, bit 1 output 2). */
int32_t ptzfc_set_extio_digital_output(int32_t word);
/* Preset `index` of stream 0, or none. */
const ptzfc_preset *ptzfc_get_preset_info(int32_t index);
/* The lowest valid pan and tilt positions: 0, or -1 when unknown. */
int32_t ptzfc_get_pan_tilt_minimum(int32_t *pan_min, int32_t *tilt_min);
/* The highest valid pan and tilt positions: 0, or -1 when unknown. */
int32_t ptzfc_get_pan_tilt_maximum(int32_t *pan_max, int32_t *tilt_max);

/* ---- moves and manual mode ---- */

/* Seconds a continuous move lasts at most after its last command. */
#define PTZF_CONTINUOUS_MOVE_MAX_S 60.0
/* Seconds a continuous move lasts after its last command (0 or less, or
 * more than PTZF_CONTINUOUS_MOVE_MAX_S: that limit). Written by the web and
 * ONVIF handlers. */
extern std::atomic<double> ptzfc_continuous_move_timeout;
/* 1 after the user moved the focus by hand. */
extern std::atomic<int32_t> g_focus_manual;

/* The API moves: they check their arguments (-1), post job 46 or 45 for
 * the stream and return its result. Speeds are in the driver's units. */
int32_t ptzfc_pan_tilt_zoom_focus_moving(int32_t stream, int32_t pan_dir, int32_t tilt_dir, int32_t zoom_dir,
					 int32_t focus_dir, int32_t pan_speed, int32_t tilt_speed, int32_t zoom_speed,
					 int32_t focus_speed, int32_t digital_flip_check, int32_t wait);
int32_t ptzfc_stop_ptzf_moving(int32_t stream, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus,
			       int32_t wait);
/* Stops pan and tilt (not waiting for the module) and, where the focus
 * module now works in mode 0 while PTMOVEFOCUSMODE is 2, sets move-focus
 * mode 2 again. The stop's result. Shared by the web and ONVIF stops. */
int32_t ptzfc_stop_pan_tilt(int32_t stream);
int32_t ptzfc_relative_move(int32_t stream, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus,
			    uint32_t pan_speed, uint32_t tilt_speed, uint32_t zoom_speed, uint32_t focus_speed,
			    int32_t digital_flip_check, int32_t wait);
/* A target of -999999999 leaves its axis. */
int32_t ptzfc_absolute_move(int32_t stream, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus,
			    uint32_t pan_speed, uint32_t tilt_speed, uint32_t zoom_speed, uint32_t focus_speed,
			    int32_t digital_flip_check, int32_t wait);
int32_t ptzfc_relative_zoom_move(int32_t stream, int32_t distance, uint32_t speed, int32_t digital_flip_check,
				 int32_t wait);
int32_t ptzfc_absolute_zoom_move(int32_t stream, int32_t target, uint32_t speed, int32_t digital_flip_check,
				 int32_t wait);

/* The executor (main queue thread): 0, -1 when an axis failed, -9999
 * without a state or request. `job` is re-posted for a repeat. */
int32_t ptzfc_pure_ptzf_moving(ptzfc_stream_state *state, int32_t job, ptzfc_move_request *request,
			       uint64_t *cmd_out);
/* Stops the flagged axes; with `wait` until they rest. 0, or -1 when the
 * last stop operation failed. */
int32_t ptzfc_pure_stop_moving(int32_t stream, uint64_t cmd, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus,
			       int32_t wait);
/* The same without tilt and its flip flags. */
int32_t ptzfc_pure_stop_moving_pzf(int32_t stream, uint64_t cmd, int32_t pan, int32_t zoom, int32_t focus,
				   int32_t wait);
int32_t ptzfc_job_get_moving_status(int32_t stream, ptzfc_moving_status *query);
/* The job handler of manual mode (state 0). */
int32_t ptzfc_manual_mode(ptzfc_stream_state *state, int32_t job, int32_t param1, void *param2);
int32_t ptzfc_pure_focus_one_push(int32_t stream, uint64_t cmd, int32_t option);
void ptzfc_clear_pending_moves(ptzfc_stream_state *state);
/* Drops every queued and delayed job and starts the regular check again. */
void ptzfc_reset_main_queue();
/* The low words of the four move numbers into the record's ask words. */
int32_t ptzfc_get_moving_info(ptzfc_moving_status *record);
int32_t ptzfc_has_pan_tilt();
/* The pan distance from `from` to `to` turning in `direction` on a circle
 * wrapping from maximum to minimum; -1 for direction 0. */
int32_t ptzc_calculate_pan_moving_distance(int32_t direction, int32_t maximum, int32_t minimum, int32_t from,
					   int32_t to);


/* ---- focus, lens and head settings ---- */

/* Each posts its job with a fresh number and waits: the job's result, or
 * -1 without a centre. */
int32_t ptzfc_set_focus_sensitivity(int32_t value);
int32_t ptzfc_set_focus_mode(int32_t value);
int32_t ptzfc_set_auto_focus_search(int32_t value);
/* The module gets `value`; NEARLIMIT keeps value - 1. */
int32_t ptzfc_set_focus_near_limit(int32_t value);
int32_t ptzfc_set_turbo_speed(int32_t value);
int32_t ptzfc_set_motor_power_saving(int32_t value);
int32_t ptzfc_set_vertical_limit(int32_t value);
int32_t ptzfc_set_mount_mode(int32_t value);
int32_t ptzfc_set_gyro_tilt(int32_t value);
int32_t ptzfc_set_gyro_pan(int32_t value);
int32_t ptzfc_set_pt_calibration(int32_t a, int32_t b, int32_t c);
int32_t ptzfc_set_stabilization_calibration(int32_t value);
int32_t ptzfc_set_stabilization_correction(int32_t value);
int32_t ptzfc_get_stabilization_calibration();
/* -1 also for a null out pointer. */
int32_t ptzfc_read_pitch_angle(int32_t *out);
int32_t ptzfc_read_yaw_angle(int32_t *out);
/* Job 47 for stream 0, served by the stream's mode. */
int32_t ptzfc_focus_one_push_af(int32_t value);
/* Shows "Lens Initialize" on the status line and posts job 52 for stream
 * 0; -1 without an initialised centre. */
int32_t ptzfc_initialize_lens(int32_t value);
/* 1 while "Lens Initialize" is shown; the next zoom or lens completion
 * blanks the text and clears it. */
extern std::atomic<int32_t> ptzfc_lens_init_osd_flag;
/* PRESETPOSITION is 1 only for the value 1; the centre keeps the value. */
int32_t ptzfc_set_preset_position_mode(int32_t value);
/* Module firmware before 3.23 has no working-mode query: "No" and 0 with
 * `out` untouched. Runs on the caller's thread. */
int32_t ptzfc_get_focus_working_mode(uint64_t cmd, int32_t *out);
/* After AI tracking (ai.plugin 1, AUTO_MODE 50, AUTO_MODE_STATUS 1) posts
 * the last user focus settings again; otherwise returns the first of the
 * three values that did not match, doing nothing. */
int32_t ptzfc_restore_last_focus_setting();

/* ---- flip, mirror and EIS ---- */

/* 0 or 3: how the sensor picture is mirrored, for the masks; written by
 * the digital flip job only. */
extern std::atomic<int32_t> ptzfc_vin_mirror_mode;
/* Job 22 for the stream (flip modes 0..3). */
int32_t ptzfc_set_flip_mode(int32_t stream, int32_t mode);
/* Sleeps 1 s, then job 21 for stream 0: digital flip off and stored. */
int32_t ptzfc_reset_digital_flip();
/* Job 20 for the stream; -1 without an initialised centre. */
int32_t ptzfc_set_pan_mechanical_flip(int32_t stream, int32_t value);
/* ptz_VFlipFunc, logging the other two flip keys. */
int32_t ptzfc_get_flip_mode_from_nvram();
/* Starts or stops the EIS warp by the EIS settings; the last command's
 * result, 0 when EIS is not available. */
int32_t ptzfc_execute_eis();
/* Bodies of jobs 19 to 22 (main queue thread). */
int32_t ptzfc_job_set_mechanical_flip_info(uint64_t cmd, int32_t mode, int32_t angle, int32_t down_limit);
int32_t ptzfc_job_pan_mechanical_flip(ptzfc_stream_state *state, uint64_t cmd, int32_t value);
int32_t ptzfc_job_set_digital_flip_status(ptzfc_stream_state *state, uint64_t cmd, int32_t on, int32_t save);
int32_t ptzfc_job_set_flip_mode(ptzfc_stream_state *state, uint64_t cmd, int32_t mode);
int32_t ptzfc_set_image_flip(ptzfc_stream_state *state, uint64_t cmd, int32_t on);
/* The centre's shell: system(), or what a test hands over (null: system). */
typedef int (*ptzfc_system_fn)(const char *command);
void ptzfc_set_system_function(ptzfc_system_fn fn);

/* ---- click-to-centre ---- */

/* Job 57 for the stream without waiting; dropped (-1) while another runs
 * or waits. x and y are percent of the picture, speed goes to the move. */
int32_t ptzfc_center_on_point(int32_t stream, int32_t x, int32_t y, int32_t speed);
/* The pan and tilt (hundredths of a degree) that bring point x, y to the
 * centre from pan/tilt `pan`, `tilt` with field of view h x v degrees;
 * the flips as the job applies them. */
void ptzfc_center_point_angles(int32_t pan, int32_t tilt, float h, float v, int32_t x, int32_t y,
			       int32_t digital_flip, int32_t *new_pan, int32_t *new_tilt);


/* ---- PTZ privacy-mask editing ---- */

/* The record of job 59 (the form builds it on its stack; job 58 uses one
 * kept record). `bits`: 1 enable, 2 colour, 4 size. */
struct ptzfc_privacy_mask_request {
	uint64_t cmd_no;
	int32_t is_new_edit; /* places or re-places a mask */
	int32_t mask;	     /* 0-based */
	int32_t edit;	     /* mask to edit, or -1 */
	int32_t current, primary;
	int32_t set_position;
	int32_t is_new;
	int32_t enable_change;
	uint8_t bits;
	int32_t enable;
	int32_t width, height; /* 4-pixel units, height one less than stored */
};
struct parser_data;
/* The PTZ privacy-mask form (POST or GET parameters); the lines of the
 * parameters present are appended to `reply` (cut to `size`). Always 0. */
int32_t ptzfc_cgi_set_privacy_mask(parser_data *request, char *reply, int32_t size);
/* The same on any parameter source: `param` answers a parameter's text or
 * null when absent. */
typedef const char *(*ptzfc_form_param_fn)(void *source, const char *name);
int32_t ptzfc_privacy_mask_form(ptzfc_form_param_fn param, void *source, char *reply, int32_t size);

#endif
