/* hal_dptz.h - digital PTZ front end (not built yet). */
#ifndef COMPONENT_HAL_DPTZ_H
#define COMPONENT_HAL_DPTZ_H

#include <cstdint>

struct hal_dptz_prop;

hal_dptz_prop *hal_dptz_init();
void hal_dptz_start_service(hal_dptz_prop *handle, int32_t load, int32_t first, int32_t wait);
void hal_dptz_stop_service(hal_dptz_prop *handle, int32_t clean, int32_t wait);
void hal_dptz_close(hal_dptz_prop *handle);

#endif
