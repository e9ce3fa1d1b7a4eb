// The expander driver and the flasher's I2C channels against a fake bus
// (the device-access layer's test seam): which device each channel opens,
// the bus address, and what is written when.
#include "mcu_flasher/i2c.h"
#include "mcu_flasher/tca9538.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <map>
#include <string>
#include <vector>

namespace {

// One expander-like register file per 7-bit address; every transfer noted.
struct fake_bus {
	std::string opened;
	int opens = 0;
	std::map<uint16_t, std::array<uint8_t, 4>> chips;
	std::map<uint16_t, uint8_t> pointer;
	std::vector<std::string> writes; // "addr reg value" of register writes
	int transfers = 0;
} bus;

int fake_open(const char *path, int, mode_t)
{
	bus.opened = path;
	bus.opens++;
	return 100 + bus.opens;
}

int fake_close(int)
{
	return 0;
}

int fake_ioctl(int, unsigned long request, unsigned long arg)
{
	if (request == I2C_TENBIT)
		return arg ? (errno = EINVAL, -1) : 0;
	if (request != I2C_RDWR)
		return (errno = ENOTTY, -1);
	auto *d = reinterpret_cast<i2c_rdwr_ioctl_data *>(arg);
	bus.transfers++;
	for (uint32_t i = 0; i < d->nmsgs; i++) {
		i2c_msg &m = d->msgs[i];
		auto found = bus.chips.find(m.addr);
		if (found == bus.chips.end())
			return (errno = ENXIO, -1);
		auto &regs = found->second;
		if (m.flags & I2C_M_RD) {
			for (uint16_t k = 0; k < m.len; k++)
				m.buf[k] = regs[bus.pointer[m.addr]++ & 3];
		} else {
			bus.pointer[m.addr] = m.buf[0];
			for (uint16_t k = 1; k < m.len; k++) {
				uint8_t reg = bus.pointer[m.addr]++ & 3;
				if (reg != 0)
					regs[reg] = m.buf[k];
				bus.writes.push_back(std::to_string(m.addr) + " " + std::to_string(reg) + " " +
						     std::to_string(m.buf[k]));
			}
		}
	}
	return static_cast<int>(d->nmsgs);
}

const plat_ops fake_ops = {
	.open = fake_open,
	.close = fake_close,
	.ioctl = fake_ioctl,
	.read = nullptr,
	.write = nullptr,
	.poll = nullptr,
	.mmap = nullptr,
	.munmap = nullptr,
	.set_time_of_day = nullptr,
};

class Tca9538 : public ::testing::Test {
protected:
	void SetUp() override
	{
		bus = fake_bus{};
		plat_test_set_ops(&fake_ops);
	}
	void TearDown() override
	{
		i2c_ch_close_0();
		i2c_ch_close_1();
		i2c_ch_close_2();
		plat_test_set_ops(nullptr);
	}
};

TEST_F(Tca9538, ChannelsAndAddresses)
{
	struct {
		int32_t channel, offset;
		const char *device;
		uint16_t bus_address; // 0: no handle
	} cases[] = {
		{1, 0, "/dev/i2c-2", 0x70}, {2, 0, "/dev/i2c-1", 0x70}, {7, 0, "/dev/i2c-0", 0x70},
		{1, 5, "/dev/i2c-2", 0x71}, {1, 8, "", 0},		   {-1, 0, "", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.channel) + "/" + std::to_string(c.offset));
		bus = fake_bus{};
		bus.chips[0x70] = bus.chips[0x71] = {0xFF, 0xFF, 0x00, 0xFF};
		tca9538_handle *h = tca9538_init(c.channel, c.offset, 0xC0, 0x2D);
		EXPECT_EQ(bus.opened, c.device);
		ASSERT_EQ(h != nullptr, c.bus_address != 0);
		if (h) {
			EXPECT_EQ(h->address, c.bus_address << 1);
			// Output port first, then the configuration, then the output again.
			std::string a = std::to_string(c.bus_address);
			EXPECT_EQ(bus.writes, (std::vector<std::string>{a + " 1 45", a + " 3 192", a + " 1 45"}));
		}
		tca9538_deinit(h);
		i2c_ch_close_0();
		i2c_ch_close_1();
		i2c_ch_close_2();
	}
}

TEST_F(Tca9538, ConfiguredChipAndPins)
{
	// Already configured: nothing written at open.
	bus.chips[0x70] = {0x2D, 0x2D, 0x00, 0xC0};
	tca9538_handle *h = tca9538_init(1, 0, 0xC0, 0x2D);
	ASSERT_NE(h, nullptr);
	EXPECT_TRUE(bus.writes.empty());
	// Pin 5 to 0 with the input port at 0x2D writes 0x0D.
	EXPECT_EQ(tca9538_set_get_pin(h, 5, 1, 0), 0);
	EXPECT_EQ(bus.writes, std::vector<std::string>{"112 1 13"});
	EXPECT_EQ(tca9538_set_get_pin(h, 0, 0, 0), 1);
	EXPECT_EQ(tca9538_set_get_pin(h, 1, 0, 0), 0);
	EXPECT_EQ(tca9538_set_get_pin(h, 8, 1, 0), -1);
	EXPECT_EQ(tca9538_set_get_pin(nullptr, 1, 1, 0), -1);
	// A chip that does not answer: no handle.
	tca9538_deinit(h);
	bus.chips.clear();
	EXPECT_EQ(tca9538_init(1, 0, 0xC0, 0x2D), nullptr);
}

TEST_F(Tca9538, ChannelCacheAndSizes)
{
	EXPECT_EQ(i2c_ch_open_1(), i2c_ch_open_1());
	EXPECT_EQ(bus.opens, 1);
	i2c_ch_close_1();
	i2c_ch_open_1();
	EXPECT_EQ(bus.opens, 2);
	EXPECT_EQ(i2c_ch_write_value(0xE0, 1, 1, 3, 1, 1), -1);
	EXPECT_EQ(i2c_ch_read_value(0xE0, 1, 1, 3, 1), -1);
	EXPECT_EQ(bus.transfers, 0);
}

} // namespace
