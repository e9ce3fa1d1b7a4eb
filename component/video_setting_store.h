/*
 * video_setting_store.h - what the faces (web CGIs, ONVIF) may ask the video
 * setting store: the setting in force, the defaults, the combinations and
 * limits the encoder admits, and whether an update runs.
 *
 * The store itself lives with the chip's back end (it is opened and locked
 * by the A/V stream centre); these queries do not depend on the chip, so
 * the faces read them here instead of reaching into the back end's folder.
 * Changing a setting goes through the video centre
 * (ipvcenter_update_video_setting_and_nvram, ipvcenter_apply_encoder_change).
 */
#ifndef COMPONENT_VIDEO_SETTING_STORE_H
#define COMPONENT_VIDEO_SETTING_STORE_H

#include <cstdint>

#include "component/video_setting.h"

/* ---- printing ---- */

/* Write a setting to standard output. avsetting_dump is the gated variant:
 * silent for level 0 or when the log threshold is below level. */
void avsetting_print(const char *caller, int32_t line, const video_setting *setting,
		     const char *message);
void avsetting_dump(const char *caller, int32_t line, int32_t level, const video_setting *setting,
		    const char *message);

/* ---- defaults ---- */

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

#endif
