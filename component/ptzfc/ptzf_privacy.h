/* ptzf_privacy.h - privacy masks that follow the PTZ position (not built yet). */
#ifndef COMPONENT_PTZFC_PTZF_PRIVACY_H
#define COMPONENT_PTZFC_PTZF_PRIVACY_H

#include <cstdint>

void ptzf_privacy_init(int32_t iav_fd);
void ptzf_privacy_deinit();
/* Masks follow a new position; not built yet: -9999. */
int32_t ptzf_privacy_update_by_position(int32_t pan, int32_t tilt, int32_t zoom);
/* Mask colour on the DSP; not built yet: -9999. */
int32_t ptzf_privacy_set_mask_color(int32_t current);

#endif
