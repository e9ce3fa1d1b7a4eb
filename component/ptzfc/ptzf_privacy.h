/* ptzf_privacy.h - privacy masks that follow the PTZ position (not built yet). */
#ifndef COMPONENT_PTZFC_PTZF_PRIVACY_H
#define COMPONENT_PTZFC_PTZF_PRIVACY_H

#include <cstdint>

void ptzf_privacy_init(int32_t iav_fd);
void ptzf_privacy_deinit();

#endif
