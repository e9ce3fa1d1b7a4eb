/*
 * i2c_chip.h - I2C chips with behaviour of their own, in place of the plain
 * register file that every other address of a bus answers as. Each is one
 * file here and one row in the table of bus_devices.cpp. All calls run with
 * the chip lock held.
 */
#ifndef BOARD_BOARDD_I2C_CHIP_H
#define BOARD_BOARDD_I2C_CHIP_H

#include <cstdint>

struct board_i2c_chip_model {
	const char *name;
	uint8_t (*read)(uint8_t reg);
	void (*write)(uint8_t reg, uint8_t value);
	/* What tests set (board/ctl i2c ... set): may differ from a bus write,
	 * e.g. driving the levels of input pins. */
	void (*poke)(uint8_t reg, uint8_t value);
};

extern const board_i2c_chip_model board_tca9538_chip;
/* Light sensors answering from one light level (light_sensors.cpp). */
extern const board_i2c_chip_model board_cg5251_chip;
extern const board_i2c_chip_model board_cm3232_chip;

/* Records a level change of a line that devices may follow (gpio.cpp;
 * platform/board_lines.h). Chip lock held. */
void board_line_changed(int32_t source, int32_t pin, int32_t level);

#endif
