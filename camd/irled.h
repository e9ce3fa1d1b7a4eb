/* irled.h - IR LED outputs (not built yet). */
#ifndef CAMD_IRLED_H
#define CAMD_IRLED_H

#include <cstdint>

/* Only LEDs 0 and 1 exist; anything else, or a LED this board lacks,
 * gives -1. 0 on success. */
int32_t irled_set_status_by_time(int32_t index, int32_t io_op_type, int32_t value, int32_t duration);

#endif
