/* hal_osd.h - on-screen display front end (not built yet). */
#ifndef COMPONENT_HAL_OSD_H
#define COMPONENT_HAL_OSD_H

#include <cstdint>

void hal_osd_refresh_osd_item(int32_t item_kind, int32_t value);
void hal_osd_close();

#endif
