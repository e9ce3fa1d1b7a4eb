/*
 * white_led.h - the white LED behind the WHITE_LED image function.
 *
 * Output (210, 0) of the digital-I/O engine, or (210, 1) when the model has
 * only that one. A PWM LED is dimmable (values 0..100, "set value"); any
 * other is switched on or off. The record remembers the last value set;
 * its mutex is held across the hand-over to the engine.
 */
#ifndef CAMD_WHITE_LED_H
#define CAMD_WHITE_LED_H

#include <cstdint>

/* Creates the record (last value -1) and probes the output: 0, also when
 * it exists. */
int32_t white_led_init();
/* Frees it (waits for a caller inside a hand-over). */
void white_led_close();

/* Hardware type of the white LED's output; -1 when there is none. */
int32_t white_led_get_hw_type();
/* Sets the LED and waits for the output: the engine's result; -1 without
 * the record or the LED. */
int32_t white_led_set_status(int32_t value);
/* The last value set (-1 before any): 0; -1 without record or LED. */
int32_t white_led_get_status(int32_t *value);

/* ---- image-function handlers (WHITE_LED) ---- */

int32_t white_led_img_get(int32_t channel, uint32_t type, uint32_t *nParam1, int32_t *nParam2);
int32_t white_led_img_set(int32_t channel, uint32_t type, uint32_t *nParam1, int32_t *nParam2);

#endif
