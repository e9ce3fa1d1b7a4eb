/* day_night.h - day/night switching (not built yet). */
#ifndef CAMD_DAY_NIGHT_H
#define CAMD_DAY_NIGHT_H

#include <cstdint>

struct nvram_client;

void daynight_init(nvram_client *client);
void daynight_reload_day_night_setting(int32_t reason);
/* mode 1 day, other night; force 1 switches even when unchanged. */
void daynight_set_day_night_mode(int32_t mode, int32_t force);

#endif
