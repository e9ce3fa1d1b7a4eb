/* recording.h - recording to the SD card and the network share (not built yet). */
#ifndef CAMD_RECORDING_H
#define CAMD_RECORDING_H

#include <cstdint>

void record_init();
void record_close();
/* Copies a frame into the pre-record queues of the active targets
 * (ignored while the recorder is not running). */
void record_insert_frame_to_queue(int32_t sensor, int32_t stream, int32_t media_type, int32_t sub_type,
				  int64_t timestamp_us, const uint8_t *data, int32_t length);
/* Turns recording on (enable 1) or off (0) and gives back the outcome of
 * the recorder's job; -1 if the recorder is not up (always, until it is
 * built). */
int32_t record_set_service_status(int32_t enable, int32_t wait);
/* Event recording of `seconds` on target 0 (SD card) or 1 (Samba share). */
void record_trigger_recording(int32_t target, int32_t seconds);
int32_t record_set_recording_enable(int32_t target, int32_t enable);
void record_reload_setting_from_nvram(int32_t target);
int32_t record_get_mount_status(int32_t target, int32_t *error, int32_t check_first);
void do_samba_umount();

#endif
