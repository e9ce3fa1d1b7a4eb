/*
 * amba_video.h - drives the chip's video input and encoder.
 *
 * Turns a video_setting into a running encoder: probes the sensor's modes,
 * plans source buffers and streams, programs codec, resolution, frame rate
 * and bitrate control per stream, and starts it all. It also serves key-
 * frame requests and privacy masks (painted into the driver's mask bitmap)
 * and kicks off the 3A loop via the image middleware.
 *
 * Configuration of encoder and video output is delegated to the vendor's
 * command-line tools (/usr/local/bin/test_encode, test_vout, test_vin,
 * launched with system()); direct driver calls use /dev/iav (platform/iav.h).
 * Because the encoder must never see two of these at once, every encoder
 * operation is a job on the single "amvideo_job" queue, and the public
 * wrappers below queue the job and block until it reports back. The queue
 * holds its jobs back until the 3A start-up thread "amvideo_aaa" is running.
 */
#ifndef COMPONENT_HAL_AMBARELLA_AMBA_VIDEO_H
#define COMPONENT_HAL_AMBARELLA_AMBA_VIDEO_H

#include <cstdint>
#include <string>

#include "component/hal-ambarella/amba_video_setting.h"
#include "component/image/hal_privacy_mask.h"

#define AMVIDEO_MAX_VIN_MODES 64
#define AMVIDEO_PM_SLOTS 4
#define AMVIDEO_SHUTTER_DESCRIBE 512

/* Modes of a shutter-list entry. */
enum { AMVIDEO_SHUTTER_CUSTOM = 0, AMVIDEO_SHUTTER_FLICKERLESS = 1, AMVIDEO_SHUTTER_AUTO = 2, AMVIDEO_SHUTTER_FIXED = 3 };

/* A sensor mode. The list is terminated by an entry whose width, height or
 * fps is 0. */
struct amvideo_vin_mode {
	int32_t width;
	int32_t height;
	int32_t fps;
	int32_t hdr_exposures; /* 0 linear, 2, 3 or 4 */
};

/* The video-input information. */
struct amvideo_vin_info {
	int32_t source_count; /* 0 or 1 */
	int32_t dev_id;
	char name[256];
	int32_t decoder; /* 1: a decoder input, not a sensor */
	amvideo_vin_mode modes[AMVIDEO_MAX_VIN_MODES];
};

/* One privacy mask handed to amvideo_set_privacy_masks; left, top, width
 * and height in ten-thousandths of the picture (0..10000). */
struct amvideo_privacy_mask {
	int32_t index; /* slot 0..3 */
	int32_t enable;
	int32_t changed; /* not read here */
	int32_t left;
	int32_t top;
	int32_t width;
	int32_t height;
};

/* A mask slot in stream pixels. */
struct amvideo_pm_rect {
	int32_t enable;
	int32_t left;
	int32_t top;
	int32_t right;
	int32_t bottom;
};

/* One element of the shutter list (file order). */
struct shutter_mode_entry {
	int32_t ntsc;
	int32_t hdr;
	int32_t mode; /* AMVIDEO_SHUTTER_* */
	int32_t long_shutter_max;
	int32_t long_shutter_min;
	int32_t short_shutter_max;
	int32_t short_shutter_min;
	char describe[AMVIDEO_SHUTTER_DESCRIBE];
	shutter_mode_entry *next;
	shutter_mode_entry *prev;
};

/* ---- open / close ---- */

/* Maps the privacy-mask partition, creates "amvideo_job", starts the 3A
 * thread and queues the video-input read: 0, or -1 when iav_fd is below 0
 * or the mask partition cannot be queried or mapped (nothing is then left
 * behind). A second call returns 0. The adjustment file names (none
 * allowed) are cut to 31 characters. */
int32_t amvideo_init(int32_t iav_fd, int32_t tuning, const char *adj_bin, const char *adj_bin_hdr);

/* Destroys the job queue, stops the 3A when it was started and frees the
 * record; the descriptor stays open (its owner closes it). Callers have
 * stopped posting. */
void amvideo_close(void);

/* Where job 2 reads the zoom-module keys (model default "PTZF_ZOOM_MODULE";
 * "PTZMOUNT", "sensor0.ntsc", "WEB_LOGO", "FEATURE_SYS_TWO_MOUNT",
 * "FEATURE_SYS_PTZ" from the configuration store, -1 when unreadable);
 * without them the zoom-module commands are skipped. Set before
 * amvideo_init. */
typedef const char *(*amvideo_model_default_function)(const char *key);
typedef int32_t (*amvideo_config_int_function)(const char *key);
void amvideo_set_config_source(amvideo_config_int_function get_int, amvideo_model_default_function model_default);

/* ---- posting wrappers (each waits for its job; any thread but the job's) ---- */

/* Copies the video-input information (read again from the driver when it is
 * empty): 0, -1 without set-up or out. */
int32_t amvideo_get_vin_info(amvideo_vin_info *out);

/* The stream centre's apply callback: 0 encoding parameters changed, 1 the
 * buffers were laid out anew too, -1 failure (a tool failed or the streams
 * did not start within 10 s). Corrections (GOP, bit rate, quality, profile,
 * fps, codec, rotation) are written into *setting. */
int32_t amvideo_apply_video_setting(video_setting *setting, const avail_config *configs, void *user_data);

/* The stream status (setting as last applied, with corrections): through
 * the job queue when ask_driver is not 0, else copied at once. 0, or -1
 * without set-up or out. */
int32_t amvideo_get_stream_status(video_setting *out, int32_t ask_driver);

/* The stream centre's force-IDR callback: 0, or -1 when sensor is not 0,
 * stream is above 3, the stream is not an enabled H.264/H.265 stream, or
 * the driver refuses. */
int32_t amvideo_force_idr(int32_t sensor, int32_t stream, void *user_data);

/* Privacy-mask back end of the mask front end: 0 when posted, -1 without
 * set-up or on bad arguments (no array or count below 1; index above 4). */
int32_t amvideo_set_privacy_masks(const amvideo_privacy_mask *masks, int32_t count);
int32_t amvideo_enable_privacy_mask(int32_t flag);
int32_t amvideo_clear_privacy_mask(int32_t index);
int32_t amvideo_clear_all_privacy_masks(void);

/* ---- queries ---- */

/* The /dev/iav descriptor, -1 before amvideo_init. */
int32_t amvideo_get_iav_fd(void);
/* HDR flag of the most recently applied combination (-1 until amvideo_init). */
int32_t amvideo_get_hdr_mode(void);

/* ---- shutter list ---- */

/* The shutter modes of a stream-setting file (section "shutter_range_info",
 * keys "<hdr|normal>_shutter_<ntsc|pal>_<n>"), or none when the file is
 * missing, unreadable or holds no valid entry. Free with
 * amvideo_free_shutter_range_info. */
shutter_mode_entry *amvideo_load_shutter_range_info(const char *path, int32_t ntsc, int32_t hdr);
void amvideo_free_shutter_range_info(shutter_mode_entry *list);
/* "custom", "flickerless", "auto", "fixed" for 0..3, "" otherwise. */
const char *amvideo_get_shutter_mode_name(int32_t mode);

/* ---- building blocks (pure; unit tests) ---- */

/* Target QP of a VBR stream: table value at the bit-rate class of
 * bitrate_bps and the picture-size class of width × height. */
int32_t amvideo_calc_target_qp(int32_t bitrate_bps, int32_t width, int32_t height, int32_t encode_type);
/* The sensor-input rate the buffers run at for a combination's input rate,
 * the tv system (1 PAL) and stream 0's frame rate. */
int32_t amvideo_sensor_input_rate(int32_t vin_fps, int32_t tv_system, int32_t stream0_fps);
/* The buffer set-up command (test_encode ... >/dev/null) for setting and
 * combination with sensor-input rate v; writes its corrections into
 * *setting (GOP, dropped rotation, MJPEG codec); *vout (may be none) gets
 * the video-output command or "". */
std::string amvideo_build_buffer_command(video_setting *setting, const avail_config *config,
					 const char *sensor_name, int32_t decoder, int32_t v, std::string *vout);
/* The encoding-parameters command for the sensor-input rate v applied last;
 * corrections written into *setting. */
std::string amvideo_build_encoding_command(video_setting *setting, const avail_config *config, int32_t v);
/* The start command ("" when no stream is enabled). */
std::string amvideo_build_start_command(const video_setting *setting);
/* Sets the cells of a rectangle (pixels of a W × H picture) in the mask
 * bitmap of the given grid; buffer_size bounds the writes. */
void amvideo_draw_mask_rect(uint8_t *bitmap, size_t buffer_size, int32_t unit, int32_t grid_width,
			    int32_t grid_height, int32_t pitch, const amvideo_pm_rect *rect, int32_t width,
			    int32_t height);

/* ---- test hooks ---- */

/* Runs a shell command (default: system()). */
typedef int (*amvideo_system_function)(const char *command);
void amvideo_test_set_system(amvideo_system_function function);
/* Scales every sleep of the module (percent; 100 default, 0 for tests). */
void amvideo_test_set_sleep_percent(int32_t percent);

/* ---- the table the privacy-mask front end draws through ---- */

/* The mask jobs above, taking areas in the sensor's frame as the front end
 * gives them; no start, stop or orientation of their own. */
extern const halpm_backend amba_privacy_mask_backend;

#endif
