#include "component/ptzfc/ptzf_privacy.h"

#include "component/not_built.h"

void ptzf_privacy_init(int32_t) { NOT_BUILT_ONCE("PTZ privacy mask"); }
void ptzf_privacy_deinit() {}
int32_t ptzf_privacy_update_by_position(int32_t, int32_t, int32_t) { return -9999; }
int32_t ptzf_privacy_set_mask_color(int32_t) { return -9999; }
