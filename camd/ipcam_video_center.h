/*
 * ipcam_video_center.h - the video centre: start and stop of the video path
 * (driver, encoder set-up, bitstream reader, A/V stream centre, image back
 * ends), routing of every encoded frame to the stream centre and the
 * recorder, conversion between the stored configuration keys and the
 * video_setting record, and the one entry that applies and saves a changed
 * video setting with the streaming servers, recording, OSD and digital PTZ
 * quiesced around it.
 */
#ifndef CAMD_IPCAM_VIDEO_CENTER_H
#define CAMD_IPCAM_VIDEO_CENTER_H

#include <cstdint>
#include <mutex>

#include "component/hal-ambarella/amba_video_setting.h"

struct nvram_client;

/* ---- open / close ---- */

/* Marks image-tuning mode; call before ipvcenter_init. */
void ipvcenter_set_tuning_mode(void);

/* Starts the video path: 0 (also when it runs already, and without a video
 * centre when MODEL_TYPE is 0 or below), -1 when there is no client, the
 * driver cannot be opened, no video input is found, or the reader or the
 * stream centre cannot start (logged FATAL); a failed start leaves no
 * descriptor, mapping or thread behind. No setting is applied yet:
 * the service's start-up task does that. Service start-up thread. */
int32_t ipvcenter_init(nvram_client *client);

/* Stops everything ipvcenter_init started, closes the driver and frees the
 * record; nothing without a record. */
void ipvcenter_close(void);

/* ---- settings ---- */

/* Orientation code 0..7 of (mirror, flip, rotate), each tested for non-zero. */
int32_t ipvcenter_get_orientation_code(int32_t mirror, int32_t flip, int32_t rotate);

/* Fills *setting from the configuration store, correcting out-of-range
 * values (the corrections are written back): 0, or -1 without record or out.
 * A disabled stream keeps the caller's encode type. */
int32_t ipvcenter_load_video_setting_from_nvram(video_setting *setting);

/* Writes the setting's keys (TV-out and empty streams cleared in *setting
 * first): 0, or -1 without record or setting. The caller commits. */
int32_t ipvcenter_save_video_setting_to_nvram(video_setting *setting);

/* Results of ipvcenter_update_video_setting_and_nvram. */
#define IPVCENTER_REFUSED (-1)     /* the encoder refused it; what ran before runs on */
#define IPVCENTER_NOT_APPLIED (-2) /* nothing could be applied */

/* Applies and saves a setting with the RTSP and multicast servers,
 * recording, OSD and digital PTZ quiesced around it. 0 applied and saved.
 * IPVCENTER_REFUSED: the setting in force before stays (on the first apply,
 * with nothing running, the defaults are applied and saved instead) and
 * *setting is set to what runs. IPVCENTER_NOT_APPLIED: not even that could
 * be applied. Any thread but a setting-changing callback's. */
int32_t ipvcenter_update_video_setting_and_nvram(video_setting *setting);

/* Held by an encoder change (ONVIF or the encoder CGIs) from reading the
 * current setting until its apply and stores are done, so that two changes
 * never build on the same old setting. */
std::unique_lock<std::mutex> ipvcenter_lock_encoder_change(void);

/* An encoder change's apply (ONVIF, the encoder CGIs, an HDR switch):
 * ipvcenter_update_video_setting_and_nvram with a running PTZ automode
 * paused around it and the head's flip set again after it, whatever the
 * result (a refused setting restarts the encoder with the old one). Its
 * result. Called under ipvcenter_lock_encoder_change. */
int32_t ipvcenter_apply_encoder_change(video_setting *setting);

/* ---- the chip's helpers the web CGIs use ---- */

/* Stops the tamper detection, reads its settings again and starts it when
 * `on` is 1 (the alarm.tampering* keys). */
void ipvcenter_restart_tampering(int32_t on);
/* Asks the bitstream reader to recover at its next fetch (the PTZ CGI's
 * "test" command). */
void ipvcenter_force_reader_recovery();
/* The level of a chip GPIO pin: 1 high, 0 low, -1 when it cannot be read. */
int32_t ipvcenter_gpio_level(int32_t pin);

/* ---- callbacks (exposed for tests) ---- */

/* The bitstream reader's frame callback ("bs_dispatcher" thread). */
void ipvcenter_frame_callback(int32_t sensor, int32_t stream, const uint8_t *data, int32_t size,
			      int64_t timestamp_us, int32_t keep_as_newest);
/* The stream centre's finish callback: (re)starts ONVIF, opens the servers
 * still initialising and starts the plug-ins. */
void ipvcenter_update_settings_finish(void);

/* ---- test hooks ---- */

/* Frames routed per stream since start (keep-as-newest calls not counted). */
int64_t ipvcenter_get_frame_count(int32_t stream);

#endif
