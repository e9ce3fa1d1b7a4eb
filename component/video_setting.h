/*
 * video_setting.h - the words of a video setting, shared by the stream
 * centre, the front ends and the chip's settings store: the setting record,
 * the encoder's stream combinations and limits, and the callbacks a store
 * makes. No functions: the store itself is the chip's
 * (hal-ambarella/amba_video_setting.h).
 */
#ifndef COMPONENT_VIDEO_SETTING_H
#define COMPONENT_VIDEO_SETTING_H

#include <cstdint>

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

#endif
