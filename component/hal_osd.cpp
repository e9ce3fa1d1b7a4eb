/*
 * Answers the on-screen display calls without drawing: hal_osd_set_param reports failure with -1,
 * closing does nothing, and the others return no result.
 */
#include "component/hal_osd.h"

#include "component/not_built.h"

void hal_osd_refresh_osd_item(int32_t, int32_t) { NOT_BUILT_ONCE("HAL OSD"); }
void hal_osd_close() {}
int32_t hal_osd_set_param(const hal_osd_win_param *)
{
	NOT_BUILT_ONCE("HAL OSD");
	return -1;
}
void hal_osd_start_service(int32_t) { NOT_BUILT_ONCE("HAL OSD"); }
void hal_osd_stop_service() { NOT_BUILT_ONCE("HAL OSD"); }
void hal_osd_init(nvram_client *) { NOT_BUILT_ONCE("HAL OSD"); }
