/*
 * board_bus.h - how the board's device-access client packs the two bus
 * requests whose arguments hold pointers (i2c-dev I2C_RDWR and spidev
 * SPI_IOC_MESSAGE(n)) for boardd, and the board-only control requests that
 * tests use to program the simulated bus devices (board/ctl i2c|spi).
 *
 * Requests with a codec go to boardd as _IOC(_IOC_NONE, type, nr, 0): no
 * size (so the packed form may have any length) and a reply that always
 * comes back. So boardd sees I2C_RDWR as 0x0707 and every SPI_IOC_MESSAGE(n)
 * as BOARD_SPI_WIRE_MESSAGE.
 *
 * I2C_RDWR, packed: uint32 message count, then per message
 * board_i2c_wire_msg, then the data of every write message in order. Reply:
 * the bytes of every read message in order.
 *
 * SPI_IOC_MESSAGE(n), packed: uint32 transfer count, then per transfer
 * board_spi_wire_xfer, then the transmit bytes of every transfer that has
 * them, in order. Reply: the received bytes of every transfer that asked
 * for them, in order.
 *
 * The parsers are used by boardd on bytes from any client: they check every
 * count and length.
 */
#ifndef PLATFORM_BOARD_BUS_H
#define PLATFORM_BOARD_BUS_H

#include <cstdint>
#include <span>
#include <sys/ioctl.h>
#include <vector>

/* Limits (those of the kernel's drivers, and the wire's payload). */
#define BOARD_I2C_MAX_MSGS 42u
#define BOARD_SPI_MAX_XFERS 32u
#define BOARD_BUS_MAX_BYTES 8192u /* per message or transfer */

struct board_i2c_wire_msg {
	uint16_t addr;  /* 7-bit address */
	uint16_t flags; /* I2C_M_RD, I2C_M_STOP, ... as the caller gave them */
	uint16_t len;
	uint16_t pad;
};
static_assert(sizeof(board_i2c_wire_msg) == 8);

struct board_spi_wire_xfer {
	uint32_t len;
	uint32_t speed_hz;
	uint16_t delay_usecs;
	uint8_t bits_per_word;
	uint8_t cs_change;
	uint8_t has_tx;
	uint8_t has_rx;
	uint16_t pad;
};
static_assert(sizeof(board_spi_wire_xfer) == 16);

#define BOARD_SPI_WIRE_MESSAGE _IOC(_IOC_NONE, 'k', 0, 0)

/* One parsed I2C message (data: what a write message carries). */
struct board_i2c_msg {
	uint16_t addr, flags, len;
	std::vector<uint8_t> data;
};

/* One parsed SPI transfer (tx: empty when it sends nothing). */
struct board_spi_xfer {
	board_spi_wire_xfer head;
	std::vector<uint8_t> tx;
};

/* Parse a packed request. 0, or -EINVAL for a malformed or oversized one. */
int board_i2c_parse(std::span<const uint8_t> in, std::vector<board_i2c_msg> &msgs);
int board_spi_parse(std::span<const uint8_t> in, std::vector<board_spi_xfer> &xfers);

/* ---- control requests (boardd only; any open of the bus) ---- */

/* Registers of the simulated device at addr (7-bit) on this I2C bus, or of
 * the SPI device: len bytes from reg on. */
struct board_bus_regs {
	uint16_t addr; /* I2C: 7-bit address; SPI: unused */
	uint16_t reg;
	uint16_t len;  /* at most 256 */
	uint16_t pad;
	uint8_t data[256];
};
static_assert(sizeof(board_bus_regs) == 264);
#define BOARD_BUS_IOC_PEEK _IOWR('b', 1, struct board_bus_regs)
#define BOARD_BUS_IOC_POKE _IOW('b', 2, struct board_bus_regs)
/* The next n transfer requests on this bus fail with EIO (argument: n). */
#define BOARD_BUS_IOC_FAIL _IO('b', 3)

#endif
