/* amba_tampering.h - tamper detector (not built yet). */
#ifndef COMPONENT_HAL_AMBARELLA_AMBA_TAMPERING_H
#define COMPONENT_HAL_AMBARELLA_AMBA_TAMPERING_H

void amba_tampering_close();

#endif
