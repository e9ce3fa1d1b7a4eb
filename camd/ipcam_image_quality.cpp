#include "camd/ipcam_image_quality.h"

#include "component/not_built.h"

void img_quality_init(nvram_client *) { NOT_BUILT_ONCE("Image quality"); }
void img_quality_close() {}
void img_quality_update_service_callback(const video_setting *, const video_setting *, int32_t, void *) {}
