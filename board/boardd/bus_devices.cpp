/*
 * bus_devices.cpp - the I2C buses /dev/i2c-0..3 and the SPI devices
 * /dev/spidev0.0..1.3, each with register-file devices that tests program
 * (board/ctl i2c|spi; control requests in platform/board_bus.h).
 *
 * I2C: every 7-bit address answers as a 256-byte register file with an
 * 8-bit register pointer: a write message sets the pointer with its first
 * byte and stores the rest from there on; a read message reads from the
 * pointer on. Both advance it (wrapping).
 * SPI: each device is a 256-byte register file. The first byte a message
 * sends is the register; from there on a transfer that receives reads
 * registers (the register byte itself clocks in 0) and a transfer that only
 * sends stores its bytes. Bytes are taken as they come off the wire.
 *
 * A few I2C addresses are chips with behaviour of their own (the table
 * i2c_chip_models, board/boardd/i2c_chip.h); they keep the pointer rule.
 * I2C_TENBIT: 7-bit addressing is accepted, ten-bit refused (EINVAL).
 *
 * Every message and transfer is journaled with its flags and bytes
 * ("i2c-2 0x48 flags 0x8000 write 01", "spidev1.0 xfer 3 bytes tx 80 40 80").
 */
#include "board/boardd/boardd.h"
#include "board/boardd/i2c_chip.h"
#include "board/boardd/lens_ms41909.h"
#include "board/common/journal.h"
#include "platform/board_bus.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <map>
#include <string>

namespace {

constexpr int i2c_buses = 4;
constexpr int spi_buses = 2, spi_selects = 4;

struct i2c_chip {
	std::array<uint8_t, 256> regs{};
	uint8_t pointer = 0;
};

/* Guarded by the chip lock. */
struct i2c_bus {
	std::map<uint16_t, i2c_chip> chips;
	unsigned fail = 0;
};
i2c_bus i2c_state[i2c_buses];

struct i2c_chip_row {
	int bus; /* -1: every bus */
	uint16_t addr; /* 7-bit */
	const board_i2c_chip_model *model;
};
constexpr i2c_chip_row i2c_chip_models[] = {
	{.bus = 2, .addr = 0x70, .model = &board_tca9538_chip},
	{.bus = -1, .addr = 0x0E, .model = &board_cg5251_chip},
	{.bus = -1, .addr = 0x10, .model = &board_cm3232_chip},
};

const board_i2c_chip_model *chip_model(int bus, uint16_t addr)
{
	for (const i2c_chip_row &r : i2c_chip_models)
		if ((r.bus == bus || r.bus < 0) && r.addr == addr)
			return r.model;
	return nullptr;
}

struct spi_chip {
	std::array<uint8_t, 256> regs{};
	uint8_t mode = 0, bits = 8;
	uint32_t speed = 0;
	unsigned fail = 0;
};
spi_chip spi_state[spi_buses][spi_selects];

std::string hex(const uint8_t *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n && i < 32; i++) {
		snprintf(b, sizeof(b), i ? " %02x" : "%02x", p[i]);
		s += b;
	}
	if (n > 32)
		s += " ...";
	return s;
}

/* The number after prefix in path, within [0, limit), or -1. */
int number_after(const char *path, const char *prefix, int limit, const char **rest)
{
	size_t n = strlen(prefix);
	if (strncmp(path, prefix, n) != 0 || path[n] < '0' || path[n] > '9')
		return -1;
	int v = path[n] - '0';
	*rest = path + n + 1;
	return v < limit ? v : -1;
}

/* The regs request in arg, checked against a register file. */
bool regs_arg(std::vector<uint8_t> &arg, board_bus_regs &r)
{
	if (arg.size() != sizeof(r))
		return false;
	memcpy(&r, arg.data(), sizeof(r));
	return r.reg < 256 && r.len <= 256 - r.reg;
}

/* ---- I2C ---- */

int i2c_open(board_call &c, const char *path, int)
{
	const char *rest;
	int bus = number_after(path, "/dev/i2c-", i2c_buses, &rest);
	if (bus < 0 || *rest)
		return -ENOENT;
	c.file->priv = &i2c_state[bus];
	return 0;
}

long i2c_transfer(int bus, i2c_bus &b, std::vector<uint8_t> &arg)
{
	std::vector<board_i2c_msg> msgs;
	if (board_i2c_parse(arg, msgs) < 0)
		return -EINVAL;
	if (b.fail) {
		b.fail--;
		board_journal("boardd", "i2c-%d transfer of %zu messages failed (injected)", bus, msgs.size());
		return -EIO;
	}
	std::vector<uint8_t> out;
	for (board_i2c_msg &m : msgs) {
		i2c_chip &chip = b.chips[m.addr];
		const board_i2c_chip_model *model = chip_model(bus, m.addr);
		if (m.flags & I2C_M_RD) {
			size_t at = out.size();
			for (uint16_t i = 0; i < m.len; i++, chip.pointer++)
				out.push_back(model ? model->read(chip.pointer) : chip.regs[chip.pointer]);
			board_journal("boardd", "i2c-%d 0x%02x flags 0x%04x read %s", bus, m.addr, m.flags,
				      hex(out.data() + at, m.len).c_str());
		} else {
			for (uint16_t i = 0; i < m.len; i++) {
				if (i == 0)
					chip.pointer = m.data[0];
				else if (model)
					model->write(chip.pointer++, m.data[i]);
				else
					chip.regs[chip.pointer++] = m.data[i];
			}
			board_journal("boardd", "i2c-%d 0x%02x flags 0x%04x write %s", bus, m.addr, m.flags,
				      hex(m.data.data(), m.len).c_str());
		}
	}
	arg = std::move(out);
	return static_cast<long>(msgs.size());
}

long i2c_ioctl(board_call &c, uint64_t request, uint64_t value, std::vector<uint8_t> &arg)
{
	auto &b = *static_cast<i2c_bus *>(c.file->priv);
	int bus = static_cast<int>(&b - i2c_state);
	board_bus_regs r;
	switch (request) {
	case I2C_RDWR:
		return i2c_transfer(bus, b, arg);
	case I2C_TENBIT:
		board_journal("boardd", "i2c-%d %s-bit addressing%s", bus, value ? "ten" : "7", value ? " refused" : "");
		return value ? -EINVAL : 0;
	case BOARD_BUS_IOC_FAIL:
		b.fail = static_cast<unsigned>(std::min<uint64_t>(value, 1000));
		return 0;
	case BOARD_BUS_IOC_PEEK:
	case BOARD_BUS_IOC_POKE: {
		if (!regs_arg(arg, r) || r.addr > 0x7f)
			return -EINVAL;
		i2c_chip &chip = b.chips[r.addr];
		if (const board_i2c_chip_model *model = chip_model(bus, r.addr)) {
			for (uint16_t i = 0; i < r.len; i++) {
				uint8_t reg = static_cast<uint8_t>(r.reg + i);
				if (request == BOARD_BUS_IOC_POKE)
					model->poke(reg, r.data[i]);
				r.data[i] = model->read(reg);
			}
			if (request == BOARD_BUS_IOC_POKE)
				board_journal("boardd", "i2c-%d 0x%02x (%s) registers from 0x%02x set", bus, r.addr,
					      model->name, r.reg);
			memcpy(arg.data(), &r, sizeof(r));
			return 0;
		}
		if (request == BOARD_BUS_IOC_POKE) {
			memcpy(chip.regs.data() + r.reg, r.data, r.len);
			board_journal("boardd", "i2c-%d 0x%02x registers from 0x%02x set to %s", bus, r.addr, r.reg,
				      hex(r.data, r.len).c_str());
		}
		memcpy(r.data, chip.regs.data() + r.reg, r.len);
		memcpy(arg.data(), &r, sizeof(r));
		return 0;
	}
	default:
		return -ENOTTY;
	}
}

/* ---- SPI ---- */

int spi_open(board_call &c, const char *path, int)
{
	const char *rest;
	int bus = number_after(path, "/dev/spidev", spi_buses, &rest);
	if (bus < 0 || *rest != '.' || rest[1] < '0' || rest[1] >= '0' + spi_selects || rest[2])
		return -ENOENT;
	c.file->priv = &spi_state[bus][rest[1] - '0'];
	return 0;
}

long spi_transfer(const char *name, spi_chip &chip, std::vector<uint8_t> &arg)
{
	std::vector<board_spi_xfer> xfers;
	if (board_spi_parse(arg, xfers) < 0)
		return -EINVAL;
	if (chip.fail) {
		chip.fail--;
		board_journal("boardd", "%s message failed (injected)", name);
		return -EIO;
	}
	const long chip_at = &chip - &spi_state[0][0];
	if (board_ms41909_wired(static_cast<int>(chip_at / spi_selects), static_cast<int>(chip_at % spi_selects))) {
		std::vector<uint8_t> out;
		const long n = board_ms41909_message(xfers, out);
		arg = std::move(out);
		return n;
	}
	std::vector<uint8_t> out;
	bool first = true;
	uint8_t reg = 0;
	long total = 0;
	for (board_spi_xfer &x : xfers) {
		std::vector<uint8_t> rx;
		for (uint32_t i = 0; i < x.head.len; i++) {
			uint8_t tx = x.head.has_tx ? x.tx[i] : 0;
			if (first) {
				reg = tx;
				first = false;
				rx.push_back(0);
			} else if (x.head.has_rx) {
				rx.push_back(chip.regs[reg++]);
			} else {
				chip.regs[reg++] = tx;
				rx.push_back(0);
			}
		}
		board_journal("boardd", "%s xfer %u bytes speed %u bits %u tx %s%s%s", name, x.head.len,
			      x.head.speed_hz, x.head.bits_per_word, x.head.has_tx ? hex(x.tx.data(), x.tx.size()).c_str() : "-",
			      x.head.has_rx ? " rx " : "", x.head.has_rx ? hex(rx.data(), rx.size()).c_str() : "");
		if (x.head.has_rx)
			out.insert(out.end(), rx.begin(), rx.end());
		total += x.head.len;
	}
	arg = std::move(out);
	return total;
}

long spi_ioctl(board_call &c, uint64_t request, uint64_t value, std::vector<uint8_t> &arg)
{
	auto &chip = *static_cast<spi_chip *>(c.file->priv);
	const char *name = c.file->path.c_str() + 5; /* after "/dev/" */
	board_bus_regs r;
	switch (request) {
	case BOARD_SPI_WIRE_MESSAGE:
		return spi_transfer(name, chip, arg);
	case SPI_IOC_WR_MODE:
	case SPI_IOC_WR_BITS_PER_WORD:
		if (arg.size() != 1)
			return -EINVAL;
		if (request == SPI_IOC_WR_MODE)
			chip.mode = arg[0];
		else if (arg[0] != 8 && arg[0] != 16)
			return -EINVAL;
		else
			chip.bits = arg[0];
		board_journal("boardd", "%s %s %u", name, request == SPI_IOC_WR_MODE ? "mode" : "bits", arg[0]);
		return 0;
	case SPI_IOC_WR_MAX_SPEED_HZ:
		if (arg.size() != 4)
			return -EINVAL;
		memcpy(&chip.speed, arg.data(), 4);
		board_journal("boardd", "%s speed %u", name, chip.speed);
		return 0;
	case BOARD_BUS_IOC_FAIL:
		chip.fail = static_cast<unsigned>(std::min<uint64_t>(value, 1000));
		return 0;
	case BOARD_BUS_IOC_PEEK:
	case BOARD_BUS_IOC_POKE:
		if (!regs_arg(arg, r))
			return -EINVAL;
		if (request == BOARD_BUS_IOC_POKE) {
			memcpy(chip.regs.data() + r.reg, r.data, r.len);
			board_journal("boardd", "%s registers from 0x%02x set to %s", name, r.reg,
				      hex(r.data, r.len).c_str());
		}
		memcpy(r.data, chip.regs.data() + r.reg, r.len);
		memcpy(arg.data(), &r, sizeof(r));
		return 0;
	default:
		return -ENOTTY;
	}
}

} // namespace

extern const board_device board_i2c_device;
const board_device board_i2c_device = {
	.name = "i2c",
	.open = i2c_open,
	.release = nullptr,
	.ioctl = i2c_ioctl,
	.read = nullptr,
	.write = nullptr,
	.poll = nullptr,
	.mmap = nullptr,
};

extern const board_device board_spi_device;
const board_device board_spi_device = {
	.name = "spidev",
	.open = spi_open,
	.release = nullptr,
	.ioctl = spi_ioctl,
	.read = nullptr,
	.write = nullptr,
	.poll = nullptr,
	.mmap = nullptr,
};
