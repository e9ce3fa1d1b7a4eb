/*
 * board_bus.cpp - parsers of the packed bus requests (see board_bus.h).
 */
#include "platform/board_bus.h"

#include <cerrno>
#include <cstring>
#include <linux/i2c.h>

namespace {

/* Reads n bytes at *at from in, or false when they are not there. */
bool take(std::span<const uint8_t> in, size_t &at, void *out, size_t n)
{
	if (n > in.size() - at)
		return false;
	if (n == 0) /* out may be the null data() of an empty vector */
		return true;
	memcpy(out, in.data() + at, n);
	at += n;
	return true;
}

} // namespace

int board_i2c_parse(std::span<const uint8_t> in, std::vector<board_i2c_msg> &msgs)
{
	msgs.clear();
	size_t at = 0;
	uint32_t count;
	if (!take(in, at, &count, sizeof(count)) || count == 0 || count > BOARD_I2C_MAX_MSGS)
		return -EINVAL;
	for (uint32_t i = 0; i < count; i++) {
		board_i2c_wire_msg w;
		if (!take(in, at, &w, sizeof(w)) || w.len > BOARD_BUS_MAX_BYTES || w.addr > 0x7f)
			return -EINVAL;
		msgs.push_back({w.addr, w.flags, w.len, {}});
	}
	for (board_i2c_msg &m : msgs) {
		if (m.flags & I2C_M_RD)
			continue;
		m.data.resize(m.len);
		if (!take(in, at, m.data.data(), m.len))
			return -EINVAL;
	}
	return at == in.size() ? 0 : -EINVAL;
}

int board_spi_parse(std::span<const uint8_t> in, std::vector<board_spi_xfer> &xfers)
{
	xfers.clear();
	size_t at = 0;
	uint32_t count;
	if (!take(in, at, &count, sizeof(count)) || count == 0 || count > BOARD_SPI_MAX_XFERS)
		return -EINVAL;
	for (uint32_t i = 0; i < count; i++) {
		board_spi_xfer x{};
		if (!take(in, at, &x.head, sizeof(x.head)) || x.head.len > BOARD_BUS_MAX_BYTES)
			return -EINVAL;
		xfers.push_back(x);
	}
	for (board_spi_xfer &x : xfers) {
		if (!x.head.has_tx)
			continue;
		x.tx.resize(x.head.len);
		if (!take(in, at, x.tx.data(), x.head.len))
			return -EINVAL;
	}
	return at == in.size() ? 0 : -EINVAL;
}
