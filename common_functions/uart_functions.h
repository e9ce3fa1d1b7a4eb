/*
 * uart_functions.h - blocking access to termios serial ports (pan/tilt heads,
 * lens microcontroller, I/O boards, RS-485 keyboards).
 *
 * A handle belongs to one driver, which serialises its own use (no lock).
 * Error messages are printed to standard output as
 * "../common_functions/uart_functions.c-<function>[<line>],ERROR,<text>".
 */
#ifndef COMMON_FUNCTIONS_UART_FUNCTIONS_H
#define COMMON_FUNCTIONS_UART_FUNCTIONS_H

#include <cstdint>

/* Parity codes. */
enum {
	UART_PARITY_NONE = 0,
	UART_PARITY_ODD = 1,
	UART_PARITY_EVEN = 2,
	UART_PARITY_SPACE = 3,
};

/* One open serial port; allocated by uart_open, freed by uart_close. */
struct uart_handle {
	char device[128];             /* path, at most 127 characters */
	int32_t baud_rate;            /* one of the 18 supported rates */
	int32_t parity;               /* UART_PARITY_* */
	int32_t data_bits;            /* 5 to 8 */
	int32_t stop_bits;            /* 0 one stop bit, 1 two */
	int32_t fd;                   /* open descriptor */
	int64_t pacing_interval;      /* stored by uart_set_pacing_interval; 0 at open */
	int64_t earliest_next_write;  /* monotonic us before which no write starts; 0: none */
};

/* ---- open / close ---- */

/* Opens and sets up the port: raw mode, the speed (300 .. 1500000, the 18
 * standard rates), data bits 5..8, parity 0..3, stop bits 0..1, and read
 * timing from read_timeout_ms (0: VMIN 1, else VMIN 0 and VTIME in tenths,
 * at least 1; keep it below 25600). Returns the handle, or nullptr: a null or
 * empty path (silently), an unopenable device or a refused setting (with a
 * message; the device is closed again). */
uart_handle *uart_open(const char *device, int32_t baud_rate, int32_t parity, int32_t data_bits,
		       int32_t stop_bits, int32_t read_timeout_ms);

/* Closes the descriptor and frees the handle; nullptr is ignored. */
void uart_close(uart_handle *handle);

/* ---- transfers ---- */

/* One read of at most size bytes. timeout_s 0: read at once (VMIN/VTIME
 * decide how long it blocks); > 0: wait up to that many seconds for data
 * first; < 0: wait without limit. Returns the byte count (0 when VTIME ran
 * out), or -1 for a null handle, on time-out, on an interrupted wait and on
 * a wait error ("Select fail, dev:%s"). */
int32_t uart_read_data(uart_handle *handle, void *buffer, int32_t size, int32_t timeout_s);

/* Waits until earliest_next_write when it lies ahead, then one write.
 * Returns 0 when all length bytes went out in that write, else -1. */
int32_t uart_write_data(uart_handle *handle, const void *data, int32_t length);

/* ---- settings ---- */

/* Keeps `value` as the handle's pacing interval; writes here do not act on
 * it. -1 only for a null handle, else 0. */
int32_t uart_set_pacing_interval(uart_handle *handle, int64_t value);

/* Switches both directions of the already open port to `baud_rate`
 * immediately and remembers it. 0 on success; -1 on a null handle, a rate
 * termios cannot express, or a tcsetattr failure. */
int32_t uart_set_baud_rate(uart_handle *handle, int32_t baud_rate);

#endif
