#include "component/hal-ambarella/amba_tampering.h"

void amba_tampering_close() {}
void amba_tampering_init() {}
void amba_tampering_start() {}
void amba_Tampering_img_callback(const video_setting *, const video_setting *, int32_t, void *) {}
