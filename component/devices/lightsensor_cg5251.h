/*
 * lightsensor_cg5251.h - the CG5251 ambient light sensor on I2C (7-bit
 * address 0x0E). One sensor per process; not locked (the I2C layer locks
 * each transfer).
 */
#ifndef COMPONENT_LIGHTSENSOR_CG5251_H
#define COMPONENT_LIGHTSENSOR_CG5251_H

#include <cstdint>

/* TIG_SEL 0..2 picks the integration time (2 is the set-up's). 0 once
 * the sensor is set up; -1 on bus numbers past 4 or a failing try, and
 * for good once 50 tries have failed (cg5251_free starts over). */
int32_t cg5251_init(int32_t bus, int32_t tig_sel);
/* Lux, or -1 (not initialised, TIG_SEL above 2, count unreadable). */
int32_t cg5251_get_lux();
int32_t cg5251_free();

#endif
