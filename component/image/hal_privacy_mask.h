/*
 * hal_privacy_mask.h - privacy-mask front end: four areas in ten-thousandths
 * of the picture, as the configuration stores them ("image.privacy.mask",
 * "image.privacy.startx%d" .. "image.privacy.height%d", n = 0..3), turned
 * into the sensor's frame and handed to a table of back-end operations.
 *
 * The areas are stored as the viewer sees the picture. The chip back end
 * draws masks in the sensor's frame, before the streams are mirrored,
 * flipped and turned 90 degrees clockwise, so this front end converts each
 * area once, by the orientation code of sensor 0 (halpm_convert_area), and
 * the back end takes the result as it is.
 *
 * One record per process. Every call is safe from any thread; the back-end
 * calls made under the record's lock wait for the video back end's jobs.
 */
#ifndef COMPONENT_HAL_PRIVACY_MASK_H
#define COMPONENT_HAL_PRIVACY_MASK_H

#include <cstdint>

struct video_setting;

#define HALPM_AREAS 4
#define HALPM_SCALE 10000

/* One area, as the back end receives it. */
struct halpm_area {
	int32_t index; /* 0..3, its own position */
	int32_t in_use;
	int32_t changed;
	int32_t startx, starty, width, height;
};

/* The back-end operations; a missing one is skipped or answered -1 as each
 * call below says. Each answers 0 on success. */
struct halpm_backend {
	int32_t (*start)(void);
	int32_t (*stop)(void);
	int32_t (*clear_area)(int32_t index);
	int32_t (*clear_all_area)(void);
	int32_t (*set_enable)(int32_t flag);
	int32_t (*set_area)(const halpm_area *area, int32_t count, int32_t flag);
	/* Bit (1 << code): the back end applies orientation code 1..7 itself and
	 * wants the stored areas unconverted. */
	uint32_t orientation_capability;
};

/* Where the front end reads its keys and the orientation (the service core
 * hands the configuration store's reader and the settings store's
 * orientation of sensor 0). */
typedef int32_t (*halpm_config_int_function)(const char *key);
typedef int32_t (*halpm_orientation_function)(void);
void halpm_set_sources(halpm_config_int_function get_int, halpm_orientation_function orientation);

/* Attaches the chip's back end the next halpm_init takes (nullptr
 * detaches: every call then answers as a missing operation). */
void halpm_attach_backend(const halpm_backend *backend);

/* Creates the record once, with the attached back end's table: 0. */
int32_t halpm_init(void);
/* Frees the record (after the back end's close, which the chip has not). */
void halpm_close(void);

/* Reloads the enable flag and the four areas and converts the valid ones;
 * lock 1 takes the record's lock. 0, or -1 without the record. */
int32_t halpm_load_all_pm_area(int32_t lock);
/* Reloads and sends all areas and the enable flag to the back end: 0, or -1
 * without the record or when the back end refuses one of them. */
int32_t halpm_start_service(void);
/* The back end's stop: -1 without it (the chip back end has none). */
int32_t halpm_stop_service(void);
/* Setting-changing callback: phase 1 starts the service, 0 stops it. */
void halpm_update_service_callback(const video_setting *old_setting, const video_setting *new_setting,
				   int32_t phase, void *user_data);

/* Switches all masks on (1) or off (0): the back end's result, -1 when it
 * refuses (the stored flag then stays) or has no such operation. */
int32_t halpm_set_pm_enable(int32_t flag);
/* Reloads area n (0..3) and sends it when masks are on and it changed: 0,
 * or -1 without the record, for a bad n or when the back end refuses it
 * (the area is then marked not in use). */
int32_t halpm_set_pm_area_from_nvram(int32_t n, int32_t flag);
/* The same for the four areas: 0, or -1 without the record. */
int32_t halpm_set_all_pm_area_from_nvram(int32_t flag);
/* Clears area index (0..3) / all areas in the back end and in the record:
 * 0, or -1 without record or operation, for a bad index, or on refusal. */
int32_t halpm_clear_pm_area(int32_t index);
int32_t halpm_clear_pm_all_area(void);

/* ---- conversion ---- */

/* Converts an area of the viewer's picture (startx, starty, width, height
 * in ten-thousandths) into the sensor's frame for an orientation code 0..7
 * of the settings store (bit 0 the quarter turn; 2, 3 both flips; 4, 5
 * left-right only; 6, 7 top-bottom only): 1 when converted; 0, leaving the
 * area untouched, for an unknown code or an invalid area (x or y outside
 * 0..9999, width or height outside 1..9999). */
int32_t halpm_convert_area(int32_t code, int32_t *x, int32_t *y, int32_t *w, int32_t *h);

/* ---- test hooks ---- */

/* Replaces the back-end table (none: the attached one); call without a record. */
void halpm_test_set_backend(const halpm_backend *backend);
/* A copy of area n (0..3) and the enable flag: 0, or -1 without record. */
int32_t halpm_test_get_area(int32_t n, halpm_area *out, int32_t *enable);

#endif
