/*
 * tca9538.cpp - the TCA9538 port expander over the flasher's I2C layer.
 */
#include "mcu_flasher/tca9538.h"

#include "mcu_flasher/i2c.h"

#include <cstdio>
#include <cstdlib>

// A macro rather than a function, so that __func__ and __LINE__ name the place of the call.
#define TCA_PRINT(fmt, ...) \
	std::printf("tca9538-%s[%d], " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

enum : uint8_t {
	reg_input = 0,
	reg_output = 1,
	reg_config = 3,
};

int32_t open_channel(int32_t channel)
{
	switch (channel) {
	case 1:
		return i2c_ch_open_1();
	case 2:
		return i2c_ch_open_2();
	default:
		return i2c_ch_open_0();
	}
}

uint8_t bus_address(tca9538_handle *h)
{
	return static_cast<uint8_t>(h->address);
}

/* The closing line of tca9538_init (line: where it was called from). */
void summary(tca9538_handle *h, bool ok, int32_t offset, uint8_t output, int line)
{
	// Reads the output register back from the chip to show it beside the wanted value. A failed
	// read, -1, is printed as 0xFF.
	int32_t now = i2c_ch_read_reg8(bus_address(h), reg_output, h->channel);
	std::printf(" tca9538-tca9538_init[%d], TCA9538 : initialized %s, channel: %d, id offset:%d, "
		    "input mode:0x%02X, out status:0x%02X/0x%02X\n",
		    line, ok ? "Success" : "Fail", h->channel, offset,
		    static_cast<unsigned>(h->configuration) & 0xff, output, static_cast<unsigned>(now) & 0xff);
}

} // namespace

tca9538_handle *tca9538_init(int32_t channel, int32_t offset, int32_t configuration, uint8_t output)
{
	if (channel < 0 || offset < 0 || offset > 7)
		return nullptr;
	open_channel(channel);
	tca9538_handle *h;
	while (!(h = static_cast<tca9538_handle *>(std::calloc(1, sizeof(*h)))))
		;
	// Offset 5 gives 0xE0 + 2 * 1 = 0xE2, the same chip as offset 1.
	h->address = 0xE0 + 2 * (offset % 4);
	h->channel = channel;
	h->configuration = configuration;

	int32_t current = i2c_ch_read_reg8(bus_address(h), reg_config, channel);
	if (current < 0) {
		TCA_PRINT("TCA9538 : can't read IO config, channel: %d, id offset:%d, input mode:%d\n", channel, offset,
			  current);
		summary(h, false, offset, output, __LINE__);
		std::free(h);
		return nullptr;
	}
	// When the chip already holds the configuration, nothing is written and the output argument
	// has no effect on the pins. Only the low 8 bits are compared.
	if (configuration >= 0 && (configuration & 0xff) != current) {
		i2c_ch_write_reg8(bus_address(h), reg_output, output, channel);
		if (i2c_ch_write_reg8(bus_address(h), reg_config, static_cast<uint8_t>(configuration), channel) < 0) {
			TCA_PRINT("TCA9538 : can't config GPIO working mode, channel: %d, id offset:%d, input mode:0x%02X\n",
				  channel, offset, static_cast<unsigned>(configuration) & 0xff);
			i2c_ch_write_reg8(bus_address(h), reg_output, output, channel);
			summary(h, false, offset, output, __LINE__);
			std::free(h);
			return nullptr;
		}
		i2c_ch_write_reg8(bus_address(h), reg_output, output, channel);
	}
	summary(h, true, offset, output, __LINE__);
	return h;
}

void tca9538_deinit(tca9538_handle *handle)
{
	// Only the memory goes. The I2C channel stays open, since its descriptor is shared by the
	// whole process.
	std::free(handle);
}

int32_t tca9538_read_port(tca9538_handle *handle)
{
	if (!handle)
		return -1;
	return i2c_ch_read_reg8(bus_address(handle), reg_input, handle->channel);
}

int32_t tca9538_write_port(tca9538_handle *handle, uint8_t value)
{
	if (!handle)
		return -1;
	// Turns the I2C layer's 1 or -1 into this interface's 0 or -1.
	return i2c_ch_write_reg8(bus_address(handle), reg_output, value, handle->channel) > 0 ? 0 : -1;
}

int32_t tca9538_set_get_pin(tca9538_handle *handle, int32_t pin, int32_t set, int32_t value)
{
	if (!handle || pin < 0 || pin > 7)
		return -1;
	int32_t levels = tca9538_read_port(handle);
	// A failed read must end here: -1 has all bits set, and the write below would drive the
	// outputs high.
	if (levels < 0)
		return -1;
	uint8_t bit = static_cast<uint8_t>(1u << pin);
	if (!set)
		return (levels & bit) ? 1 : 0;
	// With levels 0x2D, setting pin 1 writes 0x2F and clearing pin 5 writes 0x0D. The read and the
	// write are separate transfers, so a change made between them would be overwritten.
	uint8_t out = static_cast<uint8_t>(value ? levels | bit : levels & ~bit);
	return tca9538_write_port(handle, out);
}
