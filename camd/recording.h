/* recording.h - recording to the SD card and the network share (not built yet). */
#ifndef CAMD_RECORDING_H
#define CAMD_RECORDING_H

#include <cstdint>

void record_close();
/* Event recording of `seconds` on target 0 (SD card) or 1 (Samba share). */
void record_trigger_recording(int32_t target, int32_t seconds);
int32_t record_set_recording_enable(int32_t target, int32_t enable);
void record_reload_setting_from_nvram(int32_t target);
int32_t record_get_mount_status(int32_t target, int32_t *error, int32_t check_first);
void do_samba_umount();

#endif
