/* capture_yuv.h - the preview-YUV capture data source (not built yet). */
#ifndef COMPONENT_CAPTURE_YUV_H
#define COMPONENT_CAPTURE_YUV_H

#include <cstdint>

struct video_setting;

void capture_yuv_init(int32_t iav_fd);
void capture_yuv_close();
/* Setting-changing callback: pause in phase 0, resume in phase 1. */
void capture_yuv_setting_changing_callback(const video_setting *old_setting, const video_setting *new_setting,
					   int32_t phase, void *user_data);

#endif
