/*
 * amba_common.h - pin and PWM access for the board's HAL.
 *
 * GPIO goes through the chip's debug device /dev/ambad, PWM duty cycles
 * through the sysfs backlight class. State is process-wide: call ambac_init
 * during start-up, before any pin user thread exists, and ambac_close only
 * once they have all ended. Pin and PWM calls take no lock: a pin request
 * is a single system call on the shared descriptor, leaving no multi-step
 * state to protect. Diagnostics go to standard output between blank lines,
 * as "../hal-ambarella/amba_common.c-<function>[<line>], AmbaC: ...".
 */
#ifndef COMPONENT_HAL_AMBARELLA_AMBA_COMMON_H
#define COMPONENT_HAL_AMBARELLA_AMBA_COMMON_H

#include <cstdint>

#include "component/events/smart_event.h"

/* PWM outputs whose maximum duty is cached (0 .. AMBAC_PWM_CACHED - 1). */
#define AMBAC_PWM_CACHED 16

/* ---- open / close ---- */

/* Opens /dev/ambad. 0 when ready (also when already initialised: opened
 * once); -1 when the device cannot be opened ("AmbaC: open /dev/ambad fail"). */
int32_t ambac_init(void);

/* Closes the device and frees the state; nothing when not initialised. */
void ambac_close(void);

/* ---- pins ---- */

/* 1 high, 0 low; -1 when not initialised (silently) or the read fails. */
int32_t ambac_gpio_get_status(int32_t pin);

/* Drives pin low (0) or high (non-zero). 0, or -1 as above. */
int32_t ambac_gpio_set_status(int32_t pin, int32_t level);

/* ---- PWM ---- */

/* Sets PWM output id to duty percent (0: off) above the floor min_level
 * (counted only below the output's maximum): writes the level to the
 * output's "brightness". 0 when written; -1 when not initialised or when
 * the output's files cannot be opened or its maximum is not above 0. */
int32_t ambac_pwm_set_duty(int32_t id, int32_t duty, int32_t min_level);

/* The level that duty gives on an output with maximum max_level (> 0) and
 * the floor min_level (exposed for tests). */
uint32_t ambac_pwm_level(uint32_t max_level, uint32_t min_level, int32_t duty);

/* ---- the table the smart events drive pins through ---- */

extern const sevent_pin_ops amba_common_pin_ops;

#endif
