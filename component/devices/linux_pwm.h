/*
 * linux_pwm.h - PWM channels of a Linux sysfs PWM chip
 * ("/sys/class/pwm/pwmchip0"): exported and enabled once, then driven by a
 * duty in percent mapped onto the channel's duty range.
 */
#ifndef COMPONENT_LINUX_PWM_H
#define COMPONENT_LINUX_PWM_H

#include <cstdint>

/* Creates the channel registry; 0 (also when it exists). */
int32_t lpwm_init();
/* Closes every channel's duty file and frees the registry (the channels
 * stay enabled). */
void lpwm_close();
/* Exports `channel` of `chip_dir` (nullptr: "/sys/class/pwm/pwmchip0"),
 * sets its period, enables it at duty 0. 0, also when registered already;
 * -1 without registry, for period 0, or when its duty file cannot be
 * opened. */
int32_t lpwm_register_channel(const char *chip_dir, int32_t channel, int32_t period, int32_t duty_min,
			      int32_t duty_max);
/* Writes the duty for `percent` (0 always writes 0); 0, or -1 without
 * registry or for a channel not registered. */
int32_t lpwm_set_pwm_duty(int32_t channel, int32_t percent);

#endif
