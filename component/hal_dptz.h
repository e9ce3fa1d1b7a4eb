/* hal_dptz.h - digital PTZ front end (not built yet). */
#ifndef COMPONENT_HAL_DPTZ_H
#define COMPONENT_HAL_DPTZ_H

#include <cstdint>

struct hal_dptz_prop;

void hal_dptz_stop_service(hal_dptz_prop *handle, int32_t clean, int32_t wait);
void hal_dptz_close(hal_dptz_prop *handle);

#endif
