#include "camd/irled.h"

#include "component/not_built.h"

int32_t irled_set_status_by_time(int32_t, int32_t, int32_t, int32_t)
{
	NOT_BUILT_ONCE("IR LED");
	return -1;
}
