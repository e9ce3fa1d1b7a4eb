/* hal_privacy_mask.h - privacy-mask front end (not built yet). */
#ifndef COMPONENT_HAL_PRIVACY_MASK_H
#define COMPONENT_HAL_PRIVACY_MASK_H

#include <cstdint>

struct video_setting;

void halpm_init();
void halpm_start_service();
void halpm_close();
/* Setting-changing callback of the mask module. */
void halpm_update_service_callback(const video_setting *old_setting, const video_setting *new_setting,
				   int32_t phase, void *user_data);

#endif
