/*
 * Gives the digital PTZ calls empty bodies, with init returning a null handle.
 */
#include "component/hal_dptz.h"

void hal_dptz_stop_service(hal_dptz_prop *, int32_t, int32_t) {}
void hal_dptz_close(hal_dptz_prop *) {}
hal_dptz_prop *hal_dptz_init() { return nullptr; }
void hal_dptz_start_service(hal_dptz_prop *, int32_t, int32_t, int32_t) {}
