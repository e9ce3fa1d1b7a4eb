#include "component/hal-ambarella/tavik_awb.h"

#include "component/not_built.h"

void tavik_awb_init(int32_t, const char *, const char *, const char *) { NOT_BUILT_ONCE("White balance loop"); }
void vawb_restart_service_callback(const video_setting *, const video_setting *, int32_t, void *) {}
