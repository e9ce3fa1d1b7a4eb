/*
 * Empty entry points: init raises the not-built notice, the other two do nothing.
 */
#include "component/capture_yuv.h"

#include "component/not_built.h"

void capture_yuv_init(int32_t) { NOT_BUILT_ONCE("Capture YUV"); }
void capture_yuv_close() {}
void capture_yuv_setting_changing_callback(const video_setting *, const video_setting *, int32_t, void *) {}
