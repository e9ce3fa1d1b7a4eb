/*
 * ambad.h - requests of /dev/ambad, the chip's debug device: GPIO pins only.
 */
#ifndef PLATFORM_AMBAD_H
#define PLATFORM_AMBAD_H

#include <cstdint>
#include <sys/ioctl.h>

#define AMBAD_DEVICE "/dev/ambad"

/* One pin: its number and its level (0 low, non-zero high). */
struct ambad_gpio {
	int32_t pin;
	int32_t level;
};
static_assert(sizeof(ambad_gpio) == 8);

/* Reads a pin: the driver fills in level (0x800864CB). The pin number goes
 * in as well, though the code is read-only. */
#define AMBAD_IOC_GPIO_GET _IOR('d', 0xCB, struct ambad_gpio)
/* Sets a pin to level (0x400864CB). */
#define AMBAD_IOC_GPIO_SET _IOW('d', 0xCB, struct ambad_gpio)
static_assert(AMBAD_IOC_GPIO_GET == 0x800864CBu && AMBAD_IOC_GPIO_SET == 0x400864CBu);

/* Pins the board's chip has (0 .. AMBAD_GPIO_COUNT - 1). */
#define AMBAD_GPIO_COUNT 128

#endif
