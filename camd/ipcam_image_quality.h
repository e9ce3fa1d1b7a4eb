/* ipcam_image_quality.h - the image functions of the camera (not built yet). */
#ifndef CAMD_IPCAM_IMAGE_QUALITY_H
#define CAMD_IPCAM_IMAGE_QUALITY_H

#include <cstdint>

struct nvram_client;
struct video_setting;

void img_quality_init(nvram_client *client);
void img_quality_close();
/* Setting-changing callback: applies the image functions again. */
void img_quality_update_service_callback(const video_setting *old_setting, const video_setting *new_setting,
					 int32_t phase, void *user_data);

#endif
