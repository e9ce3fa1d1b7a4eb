/*
 * tca9538.cpp - the TCA9538 port expander at 0x70 on /dev/i2c-2. Registers:
 * 0 input port (the pin levels), 1 output port, 2 polarity inversion (of
 * input pins), 3 configuration (1: input). Its pins 5 and 1 are wired to the
 * lens microcontroller's reset and BOOT lines, which that model follows
 * (board_line_changed). An input pin nobody drives reads high (pull-up);
 * tests drive input pins by setting register 0 (board/ctl i2c 2 0x70 set 0 V).
 */
#include "board/boardd/i2c_chip.h"

#include "board/common/journal.h"
#include "platform/board_lines.h"

namespace {

/* Guarded by the chip lock. Power-on values. */
struct {
	uint8_t output = 0xFF, polarity = 0x00, config = 0xFF;
	uint8_t external = 0xFF; /* what the outside drives on input pins */
} st;

uint8_t levels()
{
	return static_cast<uint8_t>((st.config & st.external) | (~st.config & st.output));
}

/* Applies a change and reports the pins whose level moved. */
template <typename Change>
void change(Change c)
{
	uint8_t before = levels();
	c();
	uint8_t after = levels();
	for (int pin = 0; pin < 8; pin++)
		if (((before ^ after) >> pin) & 1) {
			int level = (after >> pin) & 1;
			board_journal("boardd", "tca9538 pin %d %d", pin, level);
			board_line_changed(BOARD_LINE_EXPANDER, pin, level);
		}
}

uint8_t read(uint8_t reg)
{
	switch (reg) {
	case 0:
		return static_cast<uint8_t>(levels() ^ (st.polarity & st.config));
	case 1:
		return st.output;
	case 2:
		return st.polarity;
	case 3:
		return st.config;
	default:
		return 0xFF;
	}
}

void write(uint8_t reg, uint8_t value)
{
	switch (reg) {
	case 1:
		change([&] { st.output = value; });
		break;
	case 2:
		st.polarity = value;
		break;
	case 3:
		change([&] { st.config = value; });
		break;
	default: /* the input port and unknown registers ignore writes */
		break;
	}
}

void poke(uint8_t reg, uint8_t value)
{
	if (reg == 0)
		change([&] { st.external = value; });
	else
		write(reg, value);
}

} // namespace

const board_i2c_chip_model board_tca9538_chip = {
	.name = "tca9538",
	.read = read,
	.write = write,
	.poke = poke,
};
