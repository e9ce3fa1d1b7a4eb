/*
 * amba_video_setting.h - what the encoder is doing now and what it could do.
 *
 * Holds the setting currently in force, the combinations of streams the
 * encoder supports (loaded from the stream-setting files), each stream's
 * codec limits, and the listeners to notify whenever the setting or the
 * day/night state changes.
 *
 * It has no life of its own: the A/V stream centre opens and closes it
 * (avcenter_init / avcenter_close) and both use one setting lock, since the
 * centre's parameter-set cache must change together with the setting. The
 * store never touches hardware; applying a setting calls back into the
 * video centre; if that fails the store retries with the previous setting
 * and, failing that too, with the default one.
 */
#ifndef COMPONENT_HAL_AMBARELLA_AMBA_VIDEO_SETTING_H
#define COMPONENT_HAL_AMBARELLA_AMBA_VIDEO_SETTING_H

#include <cstdint>
#include <cstdio>

#define AVSETTING_MAX_SENSORS 1
#define AVSETTING_MAX_STREAMS 4
/* Directory of the stream-setting files. */
#define AVSETTING_FILE_DIR "/etc/ipcam/stream_setting"

/* Encode types in a setting. */
enum { AVSETTING_ENC_H264 = 0, AVSETTING_ENC_MJPEG = 1, AVSETTING_ENC_H265 = 2 };

/* One encoder stream of a setting; enabled when width and height are > 0. */
struct video_stream_setting {
	int32_t width;
	int32_t height;
	int32_t fps;
	int32_t tvout;       /* 1 for the analogue TV-out stream */
	int32_t encode_type; /* 0 H.264, 1 MJPEG, 2 H.265 */
	int32_t profile;     /* H.26x profile 0..2 */
	int32_t bcontrol;    /* 1 CBR, 0 or 2 VBR */
	int32_t bitrate_mode;
	int32_t gop;
	int32_t bitrate; /* kbit/s */
	int32_t quality; /* MJPEG 10..99 */
};

struct video_sensor_setting {
	int32_t stream_count;
	int32_t tv_system;     /* 1 PAL, 0 NTSC */
	int32_t video_enhance; /* HDR mode 0..2, 0 linear */
	int32_t orientation;   /* 0..7 */
	int32_t offset_x;
	int32_t offset_y;
	video_stream_setting streams[AVSETTING_MAX_STREAMS];
};

/* The shared currency of the centres, the CGIs and ONVIF. It is laid out
 * without padding so memcmp/memcpy of the whole record are safe. */
struct video_setting {
	int32_t sensor_count;
	video_sensor_setting sensors[AVSETTING_MAX_SENSORS];
};
static_assert(sizeof(video_setting) == 204);

/* One row of a stream combination. */
struct avail_stream_config {
	int32_t off;        /* 1: the row names no size and is not TV-out */
	int32_t stream;     /* 0..3 */
	int32_t vbuffer_id; /* encoder source buffer 0..3, -1 none (file number - 1) */
	int32_t fps;        /* the maximum for this combination */
	int32_t tvout;
	int32_t width;  /* -1 when not given */
	int32_t height; /* -1 when not given */
	int32_t encode_type;
	int32_t bcontrol;
	int32_t gop;
	int32_t bitrate;
	int32_t quality;
};

/* One stream combination the encoder can run (an element of the combination
 * list: doubly linked, the head's prev points at the tail). */
struct avail_config {
	int32_t reserved;
	int32_t is_default;
	int32_t default_fps[AVSETTING_MAX_STREAMS];
	int32_t enhance_type; /* HDR flag 0 linear, 1 HDR (the file writes 0 or 2) */
	int32_t encode_mode;
	int32_t rotate_encode_mode; /* -1: cannot rotate */
	int32_t vin_width;
	int32_t vin_height;
	int32_t vin_fps;
	avail_stream_config streams[AVSETTING_MAX_STREAMS];
	avail_config *next;
	avail_config *prev;
};

/* Codec limits of one stream (defaults 1, 1, 1, -1, -1). */
struct stream_limit {
	int32_t h265_allowed;
	int32_t h264_allowed;
	int32_t mjpeg_allowed;
	int32_t max_h264_bitrate; /* -1: none */
	int32_t max_h264_gop;     /* -1: none */
};

/* One entry of avsetting_get_avail_resolutions. */
struct avsetting_resolution {
	int32_t width;
	int32_t height;
	int32_t max_fps;
	int32_t tvout;
};

/* Applies a setting to the encoder: (new setting, the found combination of
 * each sensor, user data) -> 0 or 1 success (1: buffers set up anew), -1. */
typedef int32_t (*avsetting_apply_callback)(video_setting *setting, const avail_config *configs,
					    void *user_data);
/* Runs after every update, once updating_setting_flag is cleared. */
typedef void (*avsetting_finish_callback)(void);
/* Forces a key frame on (sensor, stream): the encoder's result. */
typedef int32_t (*avsetting_force_idr_callback)(int32_t sensor, int32_t stream, void *user_data);
/* A component following changes: (old, new, phase 0 before / 1 after, user data). */
typedef void (*setting_changing_callback)(const video_setting *old_setting,
					  const video_setting *new_setting, int32_t phase,
					  void *user_data);

/* ---- loading and printing ---- */

/* Reads one stream-setting file into the combination list `head` (merging,
 * appending and applying the file's restrictions) and the four stream-limit
 * rows; max_gain / min_shutter receive values above 0 from the file (each
 * may be none). Returns the new head (none for an empty list). A missing or
 * unreadable file leaves everything as it was (logged). Not thread-safe:
 * called during avcenter_init. */
avail_config *avcenter_load_resolution_table(avail_config *head, stream_limit *limits,
					     const char *path, int32_t *max_gain,
					     int32_t *min_shutter);

/* Frees a combination list built by avcenter_load_resolution_table. */
void avcenter_free_resolution_table(avail_config *head);

/* Prints the combination table of the open store to standard output (camd -r). */
void avcenter_print_resolution_table(void);

/* Write a setting to standard output. avsetting_dump is the gated variant:
 * silent for level 0 or when the log threshold is below level. */
void avsetting_print(const char *caller, int32_t line, const video_setting *setting,
		     const char *message);
void avsetting_dump(const char *caller, int32_t line, int32_t level, const video_setting *setting,
		    const char *message);

/* ---- changing ---- */

/* Applies `setting` (see the contract in the source): 0 when it, or a
 * rollback replacing it in *setting, is applied or equals the applied one;
 * -1 when no combination admits it (nothing touched) or every apply failed.
 * Waits for a running update. Any thread but a changing callback's. */
int32_t avsetting_update_video_setting(video_setting *setting);

/* Appends a changing callback: 0, or -1 without callback or open store. */
int32_t avsetting_register_changing_callback(setting_changing_callback callback, void *user_data,
					     int32_t on_video_setting, int32_t on_daynight);

/* Runs the day/night callbacks around raising trigger 15. */
void avsetting_execute_daynight_calllback(int32_t is_day, int32_t force, int32_t execute_callbacks);

/* Overwrites the stream count and stream fields of *setting with the default
 * combination of the applied HDR flag: 0, or -1 without store or record.
 * A default frame rate of 0 (or above the row's maximum) is replaced by the
 * row's maximum frame rate. */
int32_t avsetting_get_default_setting(video_setting *setting);

/* ---- reading (sensor must be 0, stream 0..3, else -1) ---- */

int32_t avsetting_get_video_setting(video_setting *out);
int32_t avsetting_get_width(int32_t sensor, int32_t stream);
int32_t avsetting_get_height(int32_t sensor, int32_t stream);
int32_t avsetting_get_fps(int32_t sensor, int32_t stream);
int32_t avsetting_get_encode_type(int32_t sensor, int32_t stream);
int32_t avsetting_is_stream_enabled(int32_t sensor, int32_t stream);
int32_t avsetting_get_orientation(int32_t sensor);
int32_t avsetting_get_hdr_mode(int32_t sensor);
/* Sensor-input fps of the combination applied last (reader queue capacity). */
int32_t avsetting_get_vin_fps(void);
int32_t avsetting_get_max_vin_fps(int32_t sensor, int32_t stream, const video_setting *setting);
/* Entries written, -1 on bad arguments. The setting's TV-out streams are
 * normalised in place to width and height 0. */
int32_t avsetting_get_avail_resolutions(int32_t sensor, int32_t stream, video_setting *setting,
					avsetting_resolution *out, int32_t capacity);
/* Per-stream limit table (four rows) of sensor 0; nullptr for another
 * sensor or while no setting has been applied. */
const stream_limit *avsetting_get_stream_limits(int32_t sensor);
int32_t avsetting_get_sensor_count(void);
int32_t avsetting_get_max_streams(int32_t sensor);
int32_t avsetting_is_updating(void);
/* Maximum gain and minimum shutter read from the files (0: not given). */
int32_t avsetting_get_max_gain(void);
int32_t avsetting_get_min_shutter(void);

/* ---- shared with the A/V stream centre ---- */

/* Opens the store: loads the sensor file and then the model file (names from
 * the sensor name, web_logo and model_type, under `dir`), gives each HDR flag
 * without a default combination its first one. 0, or -1 when already open. */
int32_t avsetting_open(const char *dir, int32_t web_logo, int32_t model_type,
		       const char *sensor_name, int32_t max_streams,
		       avsetting_apply_callback apply, avsetting_finish_callback finish,
		       avsetting_force_idr_callback force_idr, void *user_data);
/* Frees the combination list and the callback list. */
void avsetting_close(void);
/* The setting lock (a spin reader/writer lock, not re-entrant). */
void avsetting_read_lock(void);
void avsetting_read_unlock(void);
void avsetting_write_lock(void);
void avsetting_write_unlock(void);
/* Force-IDR callback result under the read lock; -1 without store/callback. */
int32_t avsetting_force_idr(int32_t sensor, int32_t stream);
/* A new reader's key-frame request: forces a key frame when the applied
 * stream exists and is H.264 or H.265. */
void avsetting_request_idr(int32_t stream);

/* ---- test hooks ---- */

/* The loader over an open stream (fuzzing, tests). */
avail_config *avsetting_load_resolution_stream(avail_config *head, stream_limit *limits,
					       FILE *file, int32_t *max_gain, int32_t *min_shutter);
/* The combination list of the open store (none when empty or closed). */
const avail_config *avsetting_get_config_list(void);

#endif
