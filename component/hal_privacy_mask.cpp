#include "component/hal_privacy_mask.h"

void halpm_close() {}
