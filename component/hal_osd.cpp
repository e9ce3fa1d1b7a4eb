#include "component/hal_osd.h"

#include "component/not_built.h"

void hal_osd_refresh_osd_item(int32_t, int32_t) { NOT_BUILT_ONCE("HAL OSD"); }
void hal_osd_close() {}
