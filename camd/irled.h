/*
 * irled.h - the IR LEDs behind the image functions and event actions.
 *
 * Two LEDs, outputs (209, 0) "ir_led_1" and (209, 1) "ir_led_2" of the
 * digital-I/O engine. Each record learns once whether its output exists and
 * of which hardware type (asked again on every use until the engine
 * answers), and remembers the last value set. A dimmable LED (PWM, lens
 * microcontroller) gets "set value"; a switched one active or inactive.
 * Each record has a mutex held across the hand-over to the engine, which
 * may wait up to 5 s for the output thread.
 */
#ifndef CAMD_IRLED_H
#define CAMD_IRLED_H

#include <cstdint>

/* ---- open / close ---- */

/* Creates and probes both records: 0 (also when they exist). */
int32_t irled_init();
/* Frees the records (waits for a caller inside a hand-over). */
void irled_close();

/* ---- queries ---- */

/* Hardware type of LED 0..1 when it exists, else -1. */
int32_t irled_get_hw_type(int32_t led);
/* The last value set (-1 before any): 0; -1 without records, for a bad
 * number or a LED that does not exist. */
int32_t irled_get_status(int32_t led, int32_t *value);

/* ---- operations ---- */

/* Sets the LED to `value` and waits for the output: the engine's result;
 * -1 without records, for a bad number or a missing LED. */
int32_t irled_set_status(int32_t led, int32_t value);
/* The IR LED event action: io_op_type 0..2 of the action, `value` for
 * `duration` ms, handed over without waiting (flash 500/500 ms); a dimmable
 * LED turns anything but flash into "set value". Result as above. */
int32_t irled_set_status_by_time(int32_t led, int32_t io_op_type, int32_t value, int32_t duration);

/* ---- image-function handlers (IRLED, IRLEDFAR, IRLEDNEAR: IR LED 0) ---- */

int32_t irled_img_get(int32_t channel, uint32_t type, uint32_t *nParam1, int32_t *nParam2);
int32_t irled_img_set(int32_t channel, uint32_t type, uint32_t *nParam1, int32_t *nParam2);

#endif
