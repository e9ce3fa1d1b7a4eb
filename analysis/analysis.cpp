#include "analysis/analysis.h"

#include "component/not_built.h"

int32_t analysis_init(nvram_client *client, int32_t)
{
	NOT_BUILT_ONCE("Analysis");
	return client ? 1 : 0;
}

void analysis_close() {}
void analysis_motion_service_start() {}
void analysis_motion_service_stop() {}
void analysis_motion_update() {}
void analysis_smart_ir_service_stop() {}
void analysis_motion_img_callback(const video_setting *, const video_setting *, int32_t, void *) {}
void analysis_audio_push_data(const uint8_t *, int32_t, int32_t, int32_t) {}
