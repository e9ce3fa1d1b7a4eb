/*
 * tca9538.h - the TCA9538 8-bit I2C port expander that can drive the lens
 * microcontroller's reset and BOOT lines (registers: 0 input port, 1 output
 * port, 3 configuration, where a 1 bit makes the pin an input).
 *
 * Messages go to standard output as "tca9538-<function>[<line>], ...".
 */
#ifndef MCU_FLASHER_TCA9538_H
#define MCU_FLASHER_TCA9538_H

#include <cstdint>

struct tca9538_handle {
	int32_t address;       /* 8-bit form: 0xE0 + 2 x (offset mod 4) */
	int32_t channel;       /* I2C channel (mcu_flasher/i2c.h) */
	int32_t configuration; /* configuration given at open */
};

/* Opens the expander at address offset 0..7 on channel (0 or more). A
 * configuration of 0 or more is written unless the chip holds it already,
 * the output port first set to output so new outputs start at the wanted
 * levels; a negative one leaves the chip alone. nullptr when the chip does
 * not answer or cannot be configured. */
tca9538_handle *tca9538_init(int32_t channel, int32_t offset, int32_t configuration, uint8_t output);

/* Frees the handle; nullptr is ignored. */
void tca9538_deinit(tca9538_handle *handle);

/* set non-zero: drives pin 0..7 to value (0 or 1), the other outputs taking
 * the levels the input port shows; 0 or -1. set 0: the pin's level, 1 or 0,
 * or -1. */
int32_t tca9538_set_get_pin(tca9538_handle *handle, int32_t pin, int32_t set, int32_t value);

/* The input port (0..255), or -1. */
int32_t tca9538_read_port(tca9538_handle *handle);

/* Writes the output port: 0, or -1. */
int32_t tca9538_write_port(tca9538_handle *handle, uint8_t value);

#endif
