#include "component/hal-ambarella/amba_tampering.h"

void amba_tampering_close() {}
