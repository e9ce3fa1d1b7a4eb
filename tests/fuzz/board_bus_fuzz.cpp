// The packed I2C and SPI requests boardd takes from any client on the
// board: the parsers must refuse what is malformed, never read past the
// input, and account for every byte of what they accept.
#include "platform/board_bus.h"

#include <cstdint>
#include <cstdlib>
#include <linux/i2c.h>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	std::span<const uint8_t> in(data + 1, size - 1);
	if (data[0] & 1) {
		std::vector<board_spi_xfer> x;
		if (board_spi_parse(in, x) == 0) {
			size_t n = 4 + x.size() * sizeof(board_spi_wire_xfer);
			for (const board_spi_xfer &t : x) {
				if (t.head.len > BOARD_BUS_MAX_BYTES || (t.head.has_tx && t.tx.size() != t.head.len))
					abort();
				n += t.tx.size();
			}
			if (x.empty() || x.size() > BOARD_SPI_MAX_XFERS || n != in.size())
				abort();
		}
	} else {
		std::vector<board_i2c_msg> m;
		if (board_i2c_parse(in, m) == 0) {
			size_t n = 4 + m.size() * sizeof(board_i2c_wire_msg);
			for (const board_i2c_msg &g : m) {
				if (g.addr > 0x7f || g.len > BOARD_BUS_MAX_BYTES ||
				    (!(g.flags & I2C_M_RD) && g.data.size() != g.len))
					abort();
				n += g.data.size();
			}
			if (m.empty() || m.size() > BOARD_I2C_MAX_MSGS || n != in.size())
				abort();
		}
	}
	return 0;
}
