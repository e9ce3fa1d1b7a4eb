/*
 * tmpm342_fw.h - mcu_flasher's settings record, its levelled log writer and
 * its program entry (command line, run sequence, signals).
 *
 * mcu_flasher reprograms the TMPM342 lens microcontroller. Two GPIO lines
 * (the SoC's own or a TCA9538 expander's) restart the chip in its boot ROM;
 * a helper program sent over the serial port then does the flash work
 * (mcu_flasher/fw_update.h).
 */
#ifndef MCU_FLASHER_TMPM342_FW_H
#define MCU_FLASHER_TMPM342_FW_H

#include "common_functions/uart_functions.h"
#include "mcu_flasher/tca9538.h"

#include <csignal>
#include <cstdint>

#define TMPM342_FW_VERSION "1.0.0"

/* Log levels of tmpm342_fw_log. */
enum {
	FW_LOG_ERROR = 2,
	FW_LOG_WARN = 3,
	FW_LOG_INFO = 4,
	FW_LOG_PART = 5,
	FW_LOG_DEBUG = 6,
	FW_LOG_FORCE = -999,
};

/* The one settings record of a run (zero-filled at start). */
struct fw_update_param {
	volatile sig_atomic_t stop; /* 1 once a stop or fault signal arrived */
	int32_t log_level;          /* highest level printed (-l, default 2) */
	int32_t baud_rate;          /* -a, default 115200 */
	int32_t gpio_type;          /* -g: 0 SoC GPIOs over /dev/ambad, else TCA9538 */
	int32_t reset_gpio;         /* -r: GPIO number or expander pin */
	int32_t boot_gpio;          /* -b: GPIO number or expander pin */
	char wcp_path[256];         /* -w: programming routine (S-records) */
	char fw_path[256];          /* -f: firmware image (raw) */
	char uart_dev[128];         /* -u: serial device */
	uart_handle *uart;          /* the port of the boot and command phases */
	tca9538_handle *tca;        /* the expander when gpio_type is not 0 */
};

/* The record whose log_level tmpm342_fw_log reads (nullptr: threshold 2). */
void tmpm342_fw_bind(fw_update_param *param);

/* Prints "<%m/%d %H:%M:%S>,<LEVEL>,<message>" to standard output when the
 * threshold is at least level; one trailing line feed of the message is
 * dropped; levels 2 and below are preceded by an empty line. */
void tmpm342_fw_log(int32_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Log with the "<module>-<function>[<line>], " prefix. */
#define FW_LOG(level, module, fmt, ...) \
	tmpm342_fw_log(level, module "-%s[%d], " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

/* The usage text for program name. */
void tmpm342_fw_usage(const char *name);

/* Writes the FORCE line of a stop signal that arrived and was not yet
 * reported (the handler itself only sets the flag). */
void tmpm342_fw_report_signal(void);

/* The whole program: the exit status (0 updated or usage shown, 1 failed). */
int tmpm342_fw_main(int argc, char **argv);

#endif
