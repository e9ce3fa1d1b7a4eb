/*
 * hal_dptz.h - digital PTZ front end: steers the windows the encoder's
 * source buffers cut from the picture, per stream, with sixteen presets a
 * stream and patrols over them. Every operation is a job on the record's
 * queue "hal_dptz_job" (one thread), so they never interleave; the window
 * arithmetic is the back end's (component/hal-ambarella/amba_dptz.h), the
 * presets and the mode are loaded and saved through three callbacks of the
 * control CGIs.
 *
 * Mode 0 steers only stream 0 (whatever stream is named); mode 1 steers
 * streams 1..3 and refuses stream 0. Streams map to buffers 0, 3, 2, 1.
 * While the service is disabled (stopped, or the picture is rotated) every
 * job but start and stop answers 0 and does nothing.
 */
#ifndef COMPONENT_HAL_DPTZ_H
#define COMPONENT_HAL_DPTZ_H

#include <cstdint>

struct job_queue;
struct video_setting;
/* Largest size of a source buffer. */
struct dptz_buffer_conf {
	int32_t width, height;
};

#define HAL_DPTZ_STREAMS 4
#define HAL_DPTZ_PRESETS 16
/* Activity of a stream whose patrol runs. */
#define HAL_DPTZ_PATROLLING 18

/* Job numbers of the queue. */
enum {
	HAL_DPTZ_JOB_START = 0,
	HAL_DPTZ_JOB_STOP = 1,
	HAL_DPTZ_JOB_MODE = 2,
	HAL_DPTZ_JOB_PAN = 5,
	HAL_DPTZ_JOB_TILT = 8,
	HAL_DPTZ_JOB_ZOOM = 11,
	HAL_DPTZ_JOB_PRESET_ADD = 12,
	HAL_DPTZ_JOB_PRESET_DEL = 13,
	HAL_DPTZ_JOB_PRESET_DEL_STREAM = 14,
	HAL_DPTZ_JOB_PRESET_GOTO = 15,
	HAL_DPTZ_JOB_HOME = 16,
	HAL_DPTZ_JOB_PATROL_START = 17,
	HAL_DPTZ_JOB_PATROL_STEP = 18,
	HAL_DPTZ_JOB_PATROL_STOP = 19,
	HAL_DPTZ_JOB_STATUS = 20,
};

struct hal_dptz_preset {
	char name[256]; /* filled by the load callback only */
	int32_t dwell;  /* seconds; 0: empty, or passed over by a patrol */
	int32_t x, y, width, height;
};

/* The back end (the chip's, attached at start-up). A slot left nullptr
 * answers -1 (or does nothing for the home move). */
struct hal_dptz_backend {
	int32_t (*pan_tilt_move_rel)(int32_t buffer, int32_t pan, int32_t tilt);
	int32_t (*zoom_move_rel)(int32_t buffer, int32_t zoom);
	int32_t (*get_ptz_area)(int32_t buffer, int32_t *x, int32_t *y, int32_t *w, int32_t *h);
	int32_t (*move_abs)(int32_t buffer, int32_t x, int32_t y, int32_t w, int32_t h);
	int32_t (*rest_default)(int32_t buffer);
	int32_t (*ptz_get_main_buffer_conf)(int32_t *vin_w, int32_t *vin_h, int32_t *vout_w, int32_t *vout_h);
	int32_t (*ptz_get_buffer_conf)(dptz_buffer_conf *conf, int32_t count);
};

struct hal_dptz_prop;
/* The configuration callbacks (the control CGIs'): 0 on success. */
struct hal_dptz_config {
	int32_t (*load_data)(hal_dptz_prop *prop);
	int32_t (*save_preset_data)(hal_dptz_prop *prop, int32_t stream, int32_t preset);
	int32_t (*save_dptz_mode)(hal_dptz_prop *prop);
};

struct hal_dptz_prop {
	int8_t mode;
	uint8_t service_disable;
	int32_t vin_width, vin_height;
	int32_t vout_width, vout_height;
	struct {
		int32_t width, height;
	} buffer_size[HAL_DPTZ_STREAMS];
	int32_t activity[HAL_DPTZ_STREAMS];
	hal_dptz_preset presets[HAL_DPTZ_STREAMS][HAL_DPTZ_PRESETS];
	job_queue *queue;
	hal_dptz_backend backend;
	hal_dptz_config config;
};

/* The buffer a stream is cut from. */
int32_t dptz_stream_buffer_map(int32_t stream);

/* Sets the configuration callbacks the next hal_dptz_init fills in. */
void hal_dptz_set_config(const hal_dptz_config *config);

/* Attaches the chip's back end the next hal_dptz_init fills in (nullptr
 * detaches: every move then answers -1). Start-up thread. */
void hal_dptz_attach_backend(const hal_dptz_backend *backend);

/* ---- the service's record (attached by the service core) ---- */

/* The record the service core runs its digital PTZ with, for the modules
 * below it that follow or drive it (the OSD, the PTZ centre). */
struct hal_dptz_owner_ops {
	hal_dptz_prop *(*service_handle)();
};
/* Attaches the service core's table (nullptr detaches). Any thread. */
void hal_dptz_attach_owner(const hal_dptz_owner_ops *ops);
/* The service's record, or none (no table, or no digital PTZ running). */
hal_dptz_prop *hal_dptz_service_handle();

/* ---- life ---- */

/* Creates the record, its queue, and starts it (configuration loaded, sizes
 * read): the record, or none when the queue cannot run. */
hal_dptz_prop *hal_dptz_init(void);
/* Stops the queue and frees the record; none is logged and ignored. */
void hal_dptz_close(hal_dptz_prop *prop);
/* Start (job 0): with wait its answer, else 0 once posted; -1 without record. */
int32_t hal_dptz_start_service(hal_dptz_prop *prop, int32_t load, int32_t first, int32_t wait);
/* Stop (job 1): ends patrols, drops pending jobs, disables the service. */
int32_t hal_dptz_stop_service(hal_dptz_prop *prop, int32_t clean, int32_t wait);
/* Setting-changing callback (user data: the record): start or stop. */
void hal_dptz_update_service_callback(const video_setting *old_setting, const video_setting *new_setting,
				      int32_t update, void *prop);

/* ---- operations (-1 without record; waited ones give the job's answer) ---- */

int32_t hal_dptz_ptz_mode(hal_dptz_prop *prop, int32_t mode, int32_t go_home);
int32_t hal_dptz_pan(hal_dptz_prop *prop, int32_t stream, int32_t step);
int32_t hal_dptz_tilt(hal_dptz_prop *prop, int32_t stream, int32_t step);
int32_t hal_dptz_zoom(hal_dptz_prop *prop, int32_t stream, int32_t step);
int32_t hal_dptz_preset_add(hal_dptz_prop *prop, int32_t stream, int32_t preset, int32_t dwell);
int32_t hal_dptz_preset_del(hal_dptz_prop *prop, int32_t stream, int32_t preset);
int32_t hal_dptz_preset_del_stream(hal_dptz_prop *prop, int32_t stream);
int32_t hal_dptz_preset_goto(hal_dptz_prop *prop, int32_t stream, int32_t preset);
int32_t hal_dptz_home_go(hal_dptz_prop *prop, int32_t stream);
int32_t hal_dptz_patrol_start(hal_dptz_prop *prop, int32_t stream, int32_t first_preset);
int32_t hal_dptz_patrol_stop(hal_dptz_prop *prop, int32_t stream);
/* HAL_DPTZ_PATROLLING while the stream patrols, else 0. */
int32_t hal_dptz_get_status(hal_dptz_prop *prop, int32_t stream);

/* ---- test hooks ---- */

/* Replaces the back end the next hal_dptz_init fills in (none: the attached
 * one). */
void hal_dptz_test_set_backend(const hal_dptz_backend *backend);

#endif
