#include "camd/day_night.h"

#include "component/not_built.h"

void daynight_init(nvram_client *) { NOT_BUILT_ONCE("Day/Night"); }
void daynight_reload_day_night_setting(int32_t) {}
void daynight_set_day_night_mode(int32_t, int32_t) { NOT_BUILT_ONCE("Day/Night"); }
