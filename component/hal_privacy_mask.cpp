/*
 * Accepts the privacy mask's life-cycle calls and setting-change notices without masking any
 * picture.
 */
#include "component/hal_privacy_mask.h"

void halpm_close() {}
#include "component/not_built.h"

void halpm_init() { NOT_BUILT_ONCE("HAL privacy mask"); }
void halpm_start_service() {}
void halpm_update_service_callback(const video_setting *, const video_setting *, int32_t, void *) {}
