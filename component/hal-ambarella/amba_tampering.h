/* amba_tampering.h - tamper detector (not built yet). */
#ifndef COMPONENT_HAL_AMBARELLA_AMBA_TAMPERING_H
#define COMPONENT_HAL_AMBARELLA_AMBA_TAMPERING_H

#include <cstdint>

struct video_setting;

void amba_tampering_init();
void amba_tampering_start();
void amba_tampering_close();
/* Setting-changing callback: stop in phase 0, reload and run in phase 1. */
void amba_Tampering_img_callback(const video_setting *old_setting, const video_setting *new_setting,
				 int32_t phase, void *user_data);

#endif
