/*
 * board_lines.h - a board-only request of /dev/ambad: follow the output
 * lines that devices of the board are wired to (SoC GPIO pins and the pins
 * of the TCA9538 expander at 0x70 on /dev/i2c-2), so that a serial device
 * model sees every edge of its reset or boot line, in order, without
 * polling.
 *
 * boardd numbers every level change; a watcher asks for the changes after
 * the last number it has seen and waits until there is one. The reply also
 * carries the levels of all lines as they are now, for a watcher that
 * starts (ask with after = BOARD_LINES_NOW) or fell behind (lost).
 */
#ifndef PLATFORM_BOARD_LINES_H
#define PLATFORM_BOARD_LINES_H

#include "platform/ambad.h"

#include <cstdint>
#include <sys/ioctl.h>

enum {
	BOARD_LINE_SOC_GPIO = 0, /* pin: SoC GPIO number */
	BOARD_LINE_EXPANDER = 1, /* pin: 0..7 of the TCA9538 at 0x70 on /dev/i2c-2 */
};

struct board_line_event {
	uint64_t seq; /* counts from 1 */
	int32_t source; /* BOARD_LINE_* */
	int32_t pin;
	int32_t level; /* 0 or 1 */
	int32_t pad;
};
static_assert(sizeof(board_line_event) == 24);

#define BOARD_LINES_MAX_EVENTS 32
#define BOARD_LINES_NOW UINT64_MAX

struct board_lines_wait {
	uint64_t after;     /* in: changes numbered above this one */
	int32_t timeout_ms; /* in: how long to wait for one (-1: no limit) */
	uint32_t count;     /* out: events filled in */
	uint64_t last;      /* out: number of the newest change given or known */
	uint32_t lost;      /* out: 1 when changes after `after` are gone */
	uint8_t expander;   /* out: the expander's pin levels now */
	uint8_t pad[3];
	uint8_t soc[AMBAD_GPIO_COUNT / 8]; /* out: SoC pin levels now, one bit each */
	board_line_event events[BOARD_LINES_MAX_EVENTS];
};
static_assert(sizeof(board_lines_wait) == 48 + 24 * BOARD_LINES_MAX_EVENTS);

#define BOARD_LINES_IOC_WAIT _IOWR('d', 0xE0, struct board_lines_wait)

#endif
