/*
 * linux_gpio.h - GPIO pins through the Linux sysfs tree ("/sys/class/gpio"):
 * pins are exported on first use as inputs or outputs, and a monitor thread
 * ("gpio_monitor") reports level changes of inputs to one callback.
 */
#ifndef COMPONENT_LINUX_GPIO_H
#define COMPONENT_LINUX_GPIO_H

#include <cstdint>

/* Runs on the monitor thread with its read lock held: it must not touch a
 * pin that is not registered yet. */
typedef void (*lgpio_change_callback)(int32_t pin, int32_t value);

/* Creates the monitor (0 also when it exists); -1 when its wake-up pipe
 * cannot be made. */
int32_t lgpio_init(lgpio_change_callback callback);
/* Stops the monitor and closes every pin's file (pins stay exported). */
void lgpio_close();
/* The pin's level (0 or 1), exporting it as an input on first use; -1
 * without monitor, for a pin used as an output, or when its value file
 * cannot be opened. */
int32_t lgpio_get_input_value(int32_t pin);
/* Writes "1" (level non-zero) or "0", exporting the pin as an output on
 * first use; 0, or -1 as for reads. */
int32_t lgpio_set_output_value(int32_t pin, int32_t level);

/* ---- test hook ---- */

/* The folder standing for "/sys/class/gpio" (nullptr: that one) for pins
 * registered from now on. */
void lgpio_set_class_dir(const char *dir);

#endif
