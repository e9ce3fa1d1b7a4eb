/* tavik_awb.h - the own white-balance loop (not built yet). */
#ifndef COMPONENT_HAL_AMBARELLA_TAVIK_AWB_H
#define COMPONENT_HAL_AMBARELLA_TAVIK_AWB_H

#include <cstdint>

struct video_setting;

void tavik_awb_init(int32_t value, const char *common_file, const char *model_file, const char *logo_file);
/* Setting-changing callback: restarts the white-balance analysis. */
void vawb_restart_service_callback(const video_setting *old_setting, const video_setting *new_setting,
				   int32_t phase, void *user_data);

#endif
