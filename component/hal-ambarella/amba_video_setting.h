/*
 * amba_video_setting.h - what the encoder is doing now and what it could do.
 *
 * Holds the setting currently in force, the combinations of streams the
 * encoder supports (loaded from the stream-setting files), each stream's
 * codec limits, and the listeners to notify whenever the setting changes;
 * the day/night listeners are kept by the chip-neutral day/night switch
 * (component/events/daynight_notify.h), which reads the store through a table.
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

#include "component/media/av_stream_center.h"
#include "component/events/daynight_notify.h"
#include "component/video_setting.h"
#include "component/video_setting_store.h"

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


/* ---- changing ---- */

/* Applies `setting` (see the contract in the source): 0 when it is applied
 * or equals the applied one; -1 when no combination admits it (nothing
 * touched), or when the encoder failed it (a rollback, to the setting
 * applied before or else the defaults, is then in *setting and runs when
 * it could be applied).
 * Waits for a running update. Any thread but a changing callback's. */
int32_t avsetting_update_video_setting(video_setting *setting);

/* Appends a changing callback: 0, or -1 without callback or open store. */
int32_t avsetting_register_changing_callback(setting_changing_callback callback, void *user_data,
					     int32_t on_video_setting, int32_t on_daynight);

/* Runs the day/night listeners around raising trigger 15
 * (daynight_notify_switch, where the list of those listeners lives). */
void avsetting_execute_daynight_calllback(int32_t is_day, int32_t force, int32_t execute_callbacks);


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

/* ---- the table the stream centre opens and locks the store through ---- */

extern const avcenter_store_ops amba_video_setting_store_ops;
/* The store as the day/night switch sees it (component/events/daynight_notify.h). */
extern const daynight_store_ops amba_video_setting_daynight_ops;

#endif
