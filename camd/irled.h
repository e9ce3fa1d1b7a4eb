/* irled.h - IR LED outputs (not built yet). */
#ifndef CAMD_IRLED_H
#define CAMD_IRLED_H

#include <cstdint>

/* 0, or -1 for an index above 1 or a missing LED. */
int32_t irled_set_status_by_time(int32_t index, int32_t io_op_type, int32_t value, int32_t duration);

#endif
