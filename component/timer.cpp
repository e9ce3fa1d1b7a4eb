/*
 * Drops both the index and the milliseconds, so no countdown starts.
 */
#include "component/timer.h"

#include "component/not_built.h"

void timer_set_countdown(int32_t, int64_t) { NOT_BUILT_ONCE("Event timer"); }
