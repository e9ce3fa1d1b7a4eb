/*
 * cm3232e.h - the CM3232 ambient light sensor on I2C (7-bit address 0x10).
 * One sensor per process; not locked (the I2C layer locks each transfer).
 */
#ifndef COMPONENT_CM3232E_H
#define COMPONENT_CM3232E_H

#include <cstdint>

/* Type 0..5 picks the integration time. 0 when ready (also when it already
 * was), -1 on a failed write, an unopenable bus or a type above 5. */
int32_t cm3232_init(int32_t bus, int32_t type);
/* The 16-bit ALS count once two readings in a row agree, or -1. */
int32_t cm3232_read_als();
/* Releases the bus handle and clears the state. */
void cm3232_free();

#endif
