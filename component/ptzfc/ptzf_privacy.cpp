#include "component/ptzfc/ptzf_privacy.h"

#include "component/not_built.h"

void ptzf_privacy_init(int32_t) { NOT_BUILT_ONCE("PTZ privacy mask"); }
void ptzf_privacy_deinit() {}
