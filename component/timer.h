/* timer.h - event timers (not built yet: the entry point the service core uses). */
#ifndef COMPONENT_TIMER_H
#define COMPONENT_TIMER_H

#include <cstdint>

void timer_set_countdown(int32_t index, int64_t milliseconds);

#endif
