#include "camd/recording.h"

#include "component/not_built.h"

void record_close() {}
void record_trigger_recording(int32_t, int32_t) { NOT_BUILT_ONCE("Recording"); }
int32_t record_set_recording_enable(int32_t, int32_t) { return -1; }
void record_reload_setting_from_nvram(int32_t) {}
int32_t record_get_mount_status(int32_t, int32_t *, int32_t) { return -1; }
void do_samba_umount() {}
void record_init() { NOT_BUILT_ONCE("Recording"); }
void record_insert_frame_to_queue(int32_t, int32_t, int32_t, int32_t, int64_t, const uint8_t *, int32_t) {}
int32_t record_set_service_status(int32_t, int32_t) { return -1; }
