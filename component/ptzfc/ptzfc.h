/* ptzfc.h - the PTZ control centre (not built yet). */
#ifndef COMPONENT_PTZFC_PTZFC_H
#define COMPONENT_PTZFC_PTZFC_H

#include <cstdint>

/* 0, or -1 when the model has no PTZ modules. */
int32_t ptzfc_init();
void ptzfc_start_service();
void ptzfc_execute_tavik_nvram_action();

#endif
