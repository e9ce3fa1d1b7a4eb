/*
 * zf_lens.h - the zoom/focus lens front end and the RS-485 port.
 *
 * From the model's lens type setting the front end picks a back end (the
 * stepper-motor driver, camd/ms41909.h, or the lens microcontroller on a
 * UART, camd/tmpm342.h), lets it fill an operation table,
 * and routes every zflens_* call through that table. Commands carry ids;
 * a move still under way is kept so that the same request twice goes out
 * once; callers may block until their move has ended.
 *
 * One sensor: every call takes a sensor index and accepts only 0.
 * Results: 0, or -1 (no lens, disabled, wrong sensor, slot not offered,
 * a wait that ran out), or the back end's own error.
 *
 * The RS-485 port (one per process) sends a 7-byte frame starting with 0xE0
 * with the transmitter enabled around the write.
 */
#ifndef CAMD_ZF_LENS_H
#define CAMD_ZF_LENS_H

#include <cstdint>
#include <string_view>

struct nvram_client;
struct thread_pool;
struct spi_handle;
struct uart_handle;
struct ae_monitor_info;

/* ---- records shared with the back ends ---- */

/* Lens IDs: 0 fixed lens; 1..9 MS41909 on SPI; 10..12 TMPM342 on a UART. */
enum zflens_lens_id : int32_t {
	ZFLENS_FIXED = 0,
	ZFLENS_MS41909_QM6291_W7K24_IR5362_3M = 1,
	ZFLENS_MS41909_QM6291_W7K24_IR5362_5M = 2,
	ZFLENS_MS41909_QM74816_3M = 3,
	ZFLENS_MS41909_QM74853_4MP = 4,
	ZFLENS_MS41909_GW581460_4MP = 5,
	ZFLENS_MS41909_QM74829_8MP = 6,
	ZFLENS_MS41909_QM74870_8MP = 7,
	ZFLENS_MS41909_QM74835_4MP = 8,
	ZFLENS_MS41909_TEST = 9,
	ZFLENS_TMPM342_J416_25X = 10,
	ZFLENS_TMPM342_UNIO_R8146_N1_30X = 11,
	ZFLENS_TMPM342_KM462_30X = 12,
};

struct zflens_position {
	uint8_t head[24]; /* the caller's; the lens layer leaves it */
	int32_t zoom;
	int32_t magnification;
	int32_t focus;
};

struct zflens_onvif_request {
	uint64_t cmd_id; /* written by the back end */
	int32_t mode;    /* 0..7: zoom abs/rel/cont, focus abs/rel/cont, stop, status */
	float zoom_value, zoom_speed;
	int32_t unused;
	float zoom_space_min, zoom_space_max, zoom_speed_min, zoom_speed_max;
	float focus_value, focus_speed;
	float focus_space_min, focus_space_max, focus_speed_min, focus_speed_max;
};

struct zflens_onvif_status {
	float zoom_position;
	int32_t zoom_moving;
	float focus_position;
	int32_t focus_moving;
};

/* One SPI device or serial port in use by a lens (48 bytes on the target). */
struct zflens_interface {
	int32_t kind; /* 1 SPI, 0 UART */
	spi_handle *spi;
	uart_handle *uart;
	int32_t number1; /* SPI bus, or vin sync pin */
	int32_t number2; /* SPI chip select, or ttyS index */
	zflens_interface *next, *prev;
};

/* The operation table. Every slot takes the back-end object first; a null
 * slot is not offered (the front end answers -1). */
struct zflens_protocol_ops {
	int32_t lens_id;
	int32_t enabled;
	void *object;
	zflens_interface *itf;

	int32_t (*get_zoom_focus_pos)(void *o, uint64_t id, zflens_position *pos);
	int32_t (*stop_zoom)(void *o, uint64_t id, int32_t wait);
	int32_t (*set_continue_timeout)(void *o, int64_t us);
	int32_t (*set_zoom_continue)(void *o, uint64_t id, int32_t direction, int32_t speed, int32_t wait);
	int32_t (*set_zoom_absolute)(void *o, uint64_t id, int32_t position, int32_t speed, int32_t by_mag,
				     int32_t wait);
	int32_t (*set_zoom_relative)(void *o, uint64_t id, int32_t steps, int32_t speed, int32_t by_mag, int32_t wait);
	int32_t (*stop_focus)(void *o, uint64_t id, int32_t wait);
	int32_t (*set_focus_continue)(void *o, uint64_t id, int32_t direction, int32_t speed, int32_t wait);
	int32_t (*set_focus_absolute)(void *o, uint64_t id, int32_t position, int32_t speed, int32_t flag,
				      int32_t wait);
	int32_t (*set_focus_relative)(void *o, uint64_t id, int32_t steps, int32_t speed, int32_t flag, int32_t wait);
	int32_t (*focus_one_push_af)(void *o, uint64_t id, int32_t wait);
	int32_t (*execute_initialize_lens)(void *o, uint64_t id, int32_t variant, int32_t wait);
	int32_t (*execute_calibration)(void *o, uint64_t id, int32_t wait);
	int32_t (*set_zoom_step_min)(void *o, uint64_t id, int32_t *out);
	int32_t (*clear_zoom_step_min)(void *o, uint64_t id, int32_t *out);
	int32_t (*get_af_running_status)(void *o, uint64_t id, int32_t *out);
	int32_t (*get_zoom_moving_status)(void *o, uint64_t id, int32_t *out);
	void (*update_aaa_info)(void *o, const void *record, uint64_t id);
	int32_t (*execute_onvif_request)(void *o, uint64_t id, zflens_onvif_request *req, zflens_onvif_status *st);
	int32_t (*set_piris_mode)(void *o, int32_t *mode);
	int32_t (*set_piris_range)(void *o, int32_t *min, int32_t *max);
	int32_t (*get_piris_position)(void *o, int32_t *out);
	/* bytes as they are; the reply (room for 64 bytes) within limit_us;
	 * returns the reply's length */
	int32_t (*send_raw_command)(void *o, uint64_t id, const uint8_t *bytes, int32_t length, uint8_t *reply,
				    int64_t limit_us);
	int32_t (*set_focus_mode)(void *o, uint64_t id, int32_t *v, int32_t *v2);
	int32_t (*set_af_mode)(void *o, uint64_t id, int32_t *v, int32_t *v2);
	int32_t (*set_af_sensitivity)(void *o, uint64_t id, int32_t *v, int32_t *v2);
	int32_t (*set_irled_mode)(void *o, uint64_t id, int32_t *v, int32_t *v2);
	int32_t (*set_ircut)(void *o, uint64_t id, int32_t *v, int32_t *v2);
	int32_t (*set_irled_pwm_near)(void *o, uint64_t id, int32_t *v, int32_t *v2);
	int32_t (*set_irled_pwm_far)(void *o, uint64_t id, int32_t *v, int32_t *v2);
	int32_t (*set_iris_level)(void *o, uint64_t id, int32_t *v, int32_t *v2);
	int32_t (*set_self_return)(void *o, uint64_t id, int32_t *v, int32_t *v2);
	int32_t (*set_self_return_time)(void *o, uint64_t id, int32_t *v, int32_t *v2);
	int32_t (*save_self_return_position)(void *o, uint64_t id, zflens_position *pos, zflens_position *pos2);
	int32_t (*set_zoom_trigger)(void *o, uint64_t id, int32_t *v, int32_t *v2);
	int32_t (*save_trigger_position)(void *o, uint64_t id, zflens_position *pos, zflens_position *pos2);
};

/* ---- lens type text ---- */

/* What a lens type value names: the ID and up to two numbers (-1 when not
 * given). */
struct zflens_lens_type {
	int32_t lens_id;
	int32_t number1, number2;
	bool known; /* the name is in the table */
};
/* Parses "NAME[,params]" (blanks and tabs ignored, the name without regard
 * to case). Params with a "." read as "%d.%d", else with a "," as "%d,%d",
 * else one number. */
zflens_lens_type zflens_lens_type_parse(std::string_view text);

/* ---- life ---- */

int32_t zflens_init(nvram_client *client, thread_pool *pool);
void zflens_deinit();
int32_t zflens_enable(int32_t sensor);
int32_t zflens_disable(int32_t sensor);
int32_t zflens_get_lens_id(int32_t sensor);
/* Builds the back end a lens type text names into ops (text is modified). */
int32_t zflens_create_interface_protocol(char *text, zflens_protocol_ops *ops);
int32_t zflens_parse_lens_type(char *text, zflens_protocol_ops *ops);

/* ---- commands ---- */

int32_t zflens_set_zoom_continue(int32_t sensor, int32_t direction, int32_t speed, int32_t wait);
int32_t zflens_set_zoom_absolute(int32_t sensor, int32_t position, int32_t speed, int32_t by_mag, int32_t wait);
int32_t zflens_set_zoom_relative(int32_t sensor, int32_t steps, int32_t speed, int32_t by_mag, int32_t wait);
int32_t zflens_set_focus_continue(int32_t sensor, int32_t direction, int32_t speed, int32_t wait);
int32_t zflens_set_focus_absolute(int32_t sensor, int32_t position, int32_t speed, int32_t flag, int32_t wait);
int32_t zflens_set_focus_relative(int32_t sensor, int32_t steps, int32_t speed, int32_t flag, int32_t wait);
int32_t zflens_zoom_step_wide(int32_t sensor, int32_t wait);
int32_t zflens_focus_one_push_af(int32_t sensor, int32_t wait);
int32_t zflens_execute_initialize_lens(int32_t sensor, int32_t wait);
int32_t zflens_execute_calibration(int32_t sensor, int32_t wait);
int32_t zflens_stop_zoom(int32_t sensor, int32_t wait);
int32_t zflens_stop_focus(int32_t sensor, int32_t wait);
int32_t zflens_set_continue_timeout(int32_t sensor, int64_t us);
int32_t zflens_set_zoom_step_min(int32_t sensor);
int32_t zflens_clear_zoom_step_min(int32_t sensor);

/* ---- queries ---- */

int32_t zflens_get_zoom_focus_pos(int32_t sensor, zflens_position *pos);
int32_t zflens_get_af_running_status(int32_t sensor, int32_t *running);
int32_t zflens_get_zoom_moving_status(int32_t sensor, int32_t *moving);
int32_t zflens_get_piris_position(int32_t sensor, int32_t *position);
int32_t zflens_execute_onvif_request(int32_t sensor, zflens_onvif_request *req, zflens_onvif_status *st);

/* ---- P-iris and lens-microcontroller settings ---- */

int32_t zflens_set_piris_mode(int32_t sensor, int32_t mode);
int32_t zflens_set_piris_range(int32_t sensor, int32_t min, int32_t max);
int32_t zflens_set_focus_mode(int32_t sensor, int32_t value);
int32_t zflens_set_af_mode(int32_t sensor, int32_t value);
int32_t zflens_set_af_sensitivity(int32_t sensor, int32_t value);
int32_t zflens_set_irled_mode(int32_t sensor, int32_t value);
int32_t zflens_set_ircut(int32_t sensor, int32_t value);
int32_t zflens_set_irled_pwm_near(int32_t sensor, int32_t value);
int32_t zflens_set_irled_pwm_far(int32_t sensor, int32_t value);
int32_t zflens_set_iris_level(int32_t sensor, int32_t value);
int32_t zflens_set_self_return(int32_t sensor, int32_t value);
int32_t zflens_set_self_return_time(int32_t sensor, int32_t value);
int32_t zflens_set_zoom_trigger(int32_t sensor, int32_t value);
/* The current positions become the self-return (trigger) position and are
 * written into pos. */
int32_t zflens_save_self_return_position(int32_t sensor, zflens_position *pos);
int32_t zflens_save_trigger_position(int32_t sensor, zflens_position *pos);
/* Sends bytes as they are; the length of the first frame that comes back
 * (copied to reply, room for 64 bytes), 0 when none came within limit_us. */
int32_t zflens_send_raw_command(int32_t sensor, const uint8_t *bytes, int32_t length, uint8_t *reply,
				int64_t limit_us);

/* ---- statistics ---- */

/* The AE/focus analysis hook (flag 0 with each statistics block). */
void zflens_aaa_stats_hook(int32_t flag, const ae_monitor_info *record);
void zflens_update_aaa_info(int32_t sensor, const void *record);

/* ---- back-end callbacks ---- */

void zflens_protocol_cmd_completed(uint64_t id, void *object);
void zflens_protocol_cmd_clear_zf_move_cmd_id(uint64_t id, void *object);
/* kind 1 calibration, 3 positions, 4 initialised, 5 version text. */
int32_t zflens_report_lens_info(int32_t kind, const void *data);

/* ---- for tests ---- */

/* zflens_init over a given back end instead of the model's lens type. */
int32_t zflens_init_with_backend(nvram_client *client, thread_pool *pool, const zflens_protocol_ops &ops);
/* Bounds of the command waits (ms; 0 restores 7 s and 13 s). */
void zflens_set_wait_bounds_ms(int32_t move_ms, int32_t long_ms);

/* ---- RS-485 ---- */

int32_t rs485_port_open(nvram_client *client);
void rs485_port_close();
int32_t rs485_lens_frame_build(int32_t address, int32_t two_way, int32_t move3, int32_t move2, int32_t move1,
			       int32_t speed2, int32_t speed1, int32_t speed3, int32_t stop, int32_t *length,
			       uint8_t *out);
int32_t rs485_lens_frame_send(int32_t address, int32_t unused, int32_t two_way, int32_t move3, int32_t move2,
			      int32_t move1, int32_t speed2, int32_t speed1, int32_t speed3, int32_t stop);
uint8_t byte_sum8(const uint8_t *bytes, int32_t count);

#endif
