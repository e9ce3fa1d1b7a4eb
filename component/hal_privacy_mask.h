/* hal_privacy_mask.h - privacy-mask front end (not built yet). */
#ifndef COMPONENT_HAL_PRIVACY_MASK_H
#define COMPONENT_HAL_PRIVACY_MASK_H

void halpm_close();

#endif
