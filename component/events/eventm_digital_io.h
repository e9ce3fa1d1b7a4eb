/*
 * eventm_digital_io.h - the digital-I/O engine: the camera's inputs and
 * outputs as uniform points addressed by (trigger type, index).
 *
 * The engine reads the model's hardware configuration once, creates one
 * point per catalogue name it finds there, polls and debounces the inputs on
 * "emdio_input" threads (one per block of inputs) and reports their changes
 * with TriggerH, and carries out timed output operations (on, off, flash,
 * set or add a value) on one "emdio_output" thread. It knows no hardware:
 * every point reaches its device through the callbacks the smart-event
 * set-up installs per hardware type.
 *
 * Threads: the operations may be called from any thread; callbacks run on
 * the engine's threads with no engine lock held, and must not call back into
 * emdio_set_working_mode (its set_mode_call runs under the engine mutex).
 */
#ifndef COMPONENT_EVENTM_DIGITAL_IO_H
#define COMPONENT_EVENTM_DIGITAL_IO_H

#include <cstdint>

#include "component/events/event_manager.h"

/* A status or value the output side must leave as it is. */
#define EMDIO_NO_CHANGE (-999999)
/* Longest wait of a caller for its operation or forced input (ms). */
#define EMDIO_WAIT_MS 5000

/* Directions. */
enum { EMDIO_OUTPUT = 0, EMDIO_INPUT = 1 };

/* Trigger types of the points (inputs below 200, outputs from 200). */
enum {
	EMDIO_DI = 1,
	EMDIO_LOAD_DEFAULT = 4,
	EMDIO_IR_RECEIVER = 6,
	EMDIO_LIGHT_SENSOR = 9,
	EMDIO_AF_BUTTON = 17,
	EMDIO_DO = 200,
	EMDIO_RS485 = 204,
	EMDIO_RS485_CONTROL = 205,
	EMDIO_POWER_LED = 206,
	EMDIO_STATUS_LED = 207,
	EMDIO_IR_SENDER = 208,
	EMDIO_IR_LED = 209,
	EMDIO_WHITE_LED = 210,
	EMDIO_IR_CUT = 211,
	EMDIO_ZOOM_IC_VD = 212,
	EMDIO_ZOOM_IC_RESET = 213,
	EMDIO_IR_LED_FAR = 214,
	EMDIO_IR_LED_NEAR = 215,
};

/* Hardware types (keywords of the hardware configuration). */
enum emdio_hw_type {
	IO_TYPE_GPIO = 1,
	IO_TYPE_PWM = 2,
	IO_TYPE_IR = 3,
	IO_TYPE_UR731T_GPIO = 4,
	IO_TYPE_UR731T_PWM = 5,
	IO_TYPE_UR731T_DOPWM = 6,
	IO_TYPE_UR731T_DICOUNT = 7,
	IO_TYPE_UR731T_IR = 8,
	IO_TYPE_DRV8837C = 9,
	IO_TYPE_LIGHT_SENSOR_CG5251 = 10,
	IO_TYPE_GMT2015 = 11,
	IO_TYPE_M342_LED = 12,
	IO_TYPE_M342_IRCF = 13,
	IO_TYPE_UART = 14,
	IO_TYPE_ADC = 15,
	IO_TYPE_LIGHT_SENSOR_CM3232 = 16,
	IO_TYPE_LUX_AMBA = 17,
	IO_TYPE_K4V = 18,
};

/* Output operations. */
enum io_op_type {
	IO_ACTION_INACTIVE = 0,
	IO_ACTION_ACTIVE = 1,
	IO_ACTION_FLASH = 2,
	IO_ACTION_SET_VALUE = 3,
	IO_ACTION_ADD_VALUE = 4,
};

/* One operation for an output, handed over by value. */
struct emdio_output_operation {
	int32_t io_op_type;  /* io_op_type */
	int32_t value;       /* level, duty, code: what the set callback applies */
	char data[64];       /* handed to the set callback as its reading's text */
	int32_t keep_final;  /* 1: value becomes the IR / white LED's final value */
	int32_t flash_on;    /* ms, 0 or less counts as 1 */
	int32_t flash_off;   /* ms, 0 or less counts as 1 */
	int32_t duration;    /* ms, then back to the default level; 0: apply once and keep */
};
static_assert(sizeof(emdio_output_operation) == 88);

/* One name the engine may find in the hardware configuration. */
struct emdio_catalogue_entry {
	int32_t direction; /* EMDIO_INPUT or EMDIO_OUTPUT */
	int32_t poll;      /* 1: read periodically */
	char name[128];    /* the key in the hardware configuration */
	uint16_t trigger_type;
	uint16_t index;
	int32_t working_mode;
};

/* What a hardware callback works on (built anew for every call). */
struct emdio_io_param {
	int32_t hw_type;
	int32_t pin1;
	int32_t pin2;
	int32_t hw_param;
	int32_t working_mode;
	int32_t active; /* active level in force */
	uint16_t trigger_type;
	uint16_t index;
	/* Inputs: the get callback fills kind (1 on/off, 2 value, 3 text,
	 * 4 none), status, value, text; a forced value arrives as kind 2.
	 * Outputs: status and value to apply (EMDIO_NO_CHANGE: leave), the
	 * operation's data in text. */
	trigger_status_info reading;
};

struct emdio_io_info {
	int32_t direction;
	int32_t hw_type;
	int32_t pin1;
	int32_t pin2;
	int32_t hw_param;
	int32_t working_mode;
	uint16_t trigger_type;
	uint16_t index;
};

/* Callbacks: 0 for success. */
typedef int32_t (*emdio_status_call)(emdio_io_param *param, void *user);
/* The mode call gets the requested mode in *mode and leaves there the mode
 * the point takes: the hardware decides which modes it can serve. */
typedef int32_t (*emdio_mode_call)(const emdio_io_info *info, int32_t *mode, void *user);
/* Digital outputs (200) after each attempt to change them: 1 when active. */
typedef void (*emdio_output_notify_call)(int32_t trigger_type, int32_t index, int32_t active);

/* One row of callbacks for every point of a hardware type. */
struct emdio_hw_default {
	int32_t hw_type;
	int32_t debounce; /* used when above 0 */
	int32_t poll_ms;  /* used when above 0 */
	emdio_status_call get_status_call;
	emdio_status_call set_status_call;
	emdio_mode_call set_mode_call;
	void *user;
	emdio_status_call io_final_action_call;
};

/* One parsed hardware-configuration value. */
struct emdio_hw_setting {
	int32_t hw_type;       /* -1 for an unknown keyword */
	int32_t pin1;          /* -1 when absent */
	int32_t pin2;          /* -1 when absent */
	int32_t hw_param;      /* -1 unless field 1 names both pins */
	int32_t active;        /* -1 without field 2 */
	int32_t default_level; /* -1, 0 or 1 */
	int32_t debounce;      /* 1 or 3 */
};

/* ---- open / close ---- */

/* Builds the engine (paused) from the hardware configuration at `path`,
 * section `section` then "common": one point per catalogue entry whose
 * value names a hardware type and a pin; input points are registered as
 * triggers. Input threads serve `inputs_per_thread` points each, output
 * threads `outputs_per_thread` (0: one thread for all). 0, also when the
 * engine exists; -1 for missing arguments or no memory for the parser. A
 * missing file gives an engine without points. Start-up thread only. */
int32_t emdio_init(const char *path, const char *section, const emdio_catalogue_entry *catalogue, int32_t count,
		   int32_t inputs_per_thread, int32_t outputs_per_thread, emdio_output_notify_call notify);
/* Stops and joins the threads and frees every point. Shut-down thread. */
void emdio_close();
/* Input polling and output actions run only while running. 0; -1 without
 * engine. */
int32_t emdio_run();
int32_t emdio_pause();

/* ---- settings ---- */

/* Installs each row's callbacks on every point of its hardware type; call
 * before emdio_run. 0; -1 without engine or rows. */
int32_t emdio_set_hw_default(const emdio_hw_default *rows, int32_t count);
/* Stores the mode, or the one the point's set_mode_call leaves in its place
 * (a non-zero result of the call is returned and nothing stored). 0; -1
 * when not running or absent. */
int32_t emdio_set_working_mode(int32_t direction, int32_t trigger_type, int32_t index, int32_t mode);
int32_t emdio_set_io_active(int32_t direction, int32_t trigger_type, int32_t index, int32_t level);
/* Enabling a disabled point makes its next reading count as new. 0, -1
 * when absent. */
int32_t emdio_set_io_enable(int32_t direction, int32_t trigger_type, int32_t index, int32_t enable);

/* ---- queries (-1 when absent or without engine) ---- */

int32_t emdio_get_io_count(int32_t trigger_type);
/* Working mode and hardware type: -1 also while not running. */
int32_t emdio_get_working_mode(int32_t direction, int32_t trigger_type, int32_t index);
int32_t emdio_get_hw_type(int32_t direction, int32_t trigger_type, int32_t index);
int32_t emdio_get_io_info(int32_t trigger_type, int32_t index, emdio_io_info *out);
/* Inputs: the last accepted status; outputs: 1 when active, else 0. */
int32_t emdio_get_io_status(int32_t direction, int32_t trigger_type, int32_t index);
int32_t emdio_get_io_active(int32_t direction, int32_t trigger_type, int32_t index);
int32_t emdio_get_io_active_config(int32_t direction, int32_t trigger_type, int32_t index);
/* 1 when a point exists (either direction), else 0. */
int32_t emdio_is_io_exist(int32_t trigger_type, int32_t index);

/* ---- operations ---- */

/* Forces `value` into an input through its set callback. Without `wait`:
 * 0 once handed over. With `wait`: 0 when the input thread has taken it,
 * -1 when it has not within 5 s. -1 when the input does not exist. */
int32_t emdio_set_io_input_operation_info(int32_t trigger_type, int32_t index, int32_t value, int32_t wait);
/* Hands `op` to the output (a running timed operation's duration is
 * counted from this request). Without `wait`: 0 once handed over. With
 * `wait`: 0 when carried out (a timed one: when it has ended), -1 when the
 * apply failed, the output shares its hardware with an earlier one (so the
 * operation is never carried out) or it was not done within 5 s. -1 when the
 * output does not exist. */
int32_t emdio_set_io_output_operation_info(int32_t trigger_type, int32_t index, emdio_output_operation op,
					   int32_t wait);
/* On (1) or off (0) for `duration` ms (0: keep), flashing 100/100 ms. */
int32_t emdio_set_io_output_status(int32_t trigger_type, int32_t index, int32_t on, int32_t duration, int32_t wait);

/* ---- alarm inputs and the PTZ presets ---- */

/* Digital input n (0..3) turning active moves stream 0 to preset n once;
 * seen inactive again, it may do so again. Nothing without a PTZ centre. */
void emdio_alarm_goto_preset(int32_t status, int32_t index);
/* The same, only after start-up has completed. */
void emdio_alarm_goto_preset_when_started(int32_t status, int32_t index);
/* The service core tells the engine that every service has started. */
void emdio_set_services_started(int32_t started);
/* The configuration client the alarm presets read "AUTO_MODE_STATUS" with. */
struct nvram_client;
void emdio_set_config(nvram_client *client);

/* ---- the PTZ centre's side (attached at start-up) ---- */

/* What the alarm presets and the I/O board's points need of the PTZ
 * centre, with the contracts of the centre's functions of the same names
 * (ptzfc_...). preset_position gives a stored preset's pan and tilt: 0, or
 * -1 without that preset. Without a table (no PTZ centre) every call
 * answers -1 and the extension board's inputs read 0. */
struct emdio_ptz_ops {
	int32_t (*preset_position)(int32_t index, int32_t *pan, int32_t *tilt);
	int32_t (*get_pan_tilt_minimum)(int32_t *pan_min, int32_t *tilt_min);
	int32_t (*pan_tilt_zoom_focus_moving)(int32_t stream, int32_t pan_dir, int32_t tilt_dir, int32_t zoom_dir,
					      int32_t focus_dir, int32_t pan_speed, int32_t tilt_speed,
					      int32_t zoom_speed, int32_t focus_speed, int32_t digital_flip_check,
					      int32_t wait);
	int32_t (*stop_ptzf_moving)(int32_t stream, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus,
				    int32_t wait);
	int32_t (*goto_preset_by_index)(int32_t stream, int32_t preset, int32_t return_to_manual);
	int32_t (*get_extio_input_status)();
	int32_t (*set_extio_digital_output)(int32_t word);
};

/* Attaches the centre's table (nullptr detaches). Any thread. */
void emdio_attach_ptz(const emdio_ptz_ops *ops);
/* The extension board's input word through the attached centre (0 without). */
int32_t emdio_ptz_extio_input_status();

/* ---- test hooks ---- */

/* Parses one hardware-configuration value: 0 when it makes a point, -1
 * otherwise; `out` is filled either way. Never fails on any text. */
int32_t emdio_parse_hw_setting(const char *value, emdio_hw_setting *out);
/* Number of input and output threads running. */
int32_t emdio_get_thread_count(int32_t direction);

#endif
