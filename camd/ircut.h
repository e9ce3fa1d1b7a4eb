/*
 * ircut.h - the IR-cut filter behind the IRCUT image function.
 *
 * Output (211, 0) of the digital-I/O engine: a non-zero value puts the
 * filter in (active), 0 takes it out. The record remembers the state the
 * filter last took; its mutex is held across the hand-over to the engine.
 */
#ifndef CAMD_IRCUT_H
#define CAMD_IRCUT_H

#include <cstdint>

/* Creates the record (state -1, nothing set yet): 0, also when it exists. */
int32_t ircut_init();
/* Frees it (waits for a caller inside a hand-over). */
void ircut_close();

/* IRCUT setter: nParam1 becomes 1; hands nParam2 (0 inactive, else active)
 * to the output and waits. The engine's result: the state is stored only
 * when the output took it. -1 without the record. */
int32_t ircut_set_ircut_status(int32_t channel, uint32_t type, uint32_t *nParam1, int32_t *nParam2);
/* IRCUT getter: reports 1 and the remembered filter state (-1 while
 * nothing was set yet): 0; -1 when the record is absent. */
int32_t ircut_img_get(int32_t channel, uint32_t type, uint32_t *nParam1, int32_t *nParam2);

#endif
