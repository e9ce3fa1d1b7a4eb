/*
 * spi_functions.cpp - spidev access.
 */
#include "common_functions/spi_functions.h"

#include "common_functions/common_log.h"
#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <unistd.h>

namespace {

// Opens spidev devices and exchanges bytes with them through blocking ioctl calls. spi_open
// configures the descriptor and returns a handle, which the register functions need and spi_close
// ends. Outgoing and incoming bytes pass through wire, which reverses their bits when the handle
// asks for it, and transfer builds each descriptor from the handle's speed and word size.
uint8_t reverse_bits(uint8_t b)
{
	// Swaps nibbles, then bit pairs, then neighbouring bits: 0x01 becomes 0x10, 0x40 and finally
	// 0x80.
	b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
	b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
	return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

uint8_t wire(const spi_handle *h, uint8_t b)
{
	return h->bit_reverse ? reverse_bits(b) : b;
}

spi_ioc_transfer transfer(const spi_handle *h, const void *tx, void *rx, uint32_t len)
{
	// Zeroing the rest matters: with cs_change 0, chip select stays asserted between the transfers
	// of one message. A null tx shifts out zeros, and a null rx discards what comes in.
	spi_ioc_transfer t{};
	t.tx_buf = reinterpret_cast<uintptr_t>(tx);
	t.rx_buf = reinterpret_cast<uintptr_t>(rx);
	t.len = len;
	t.speed_hz = static_cast<uint32_t>(h->max_speed_hz);
	t.bits_per_word = static_cast<uint8_t>(h->bits_per_word);
	return t;
}

} // namespace

spi_handle *spi_open(int32_t bus, int32_t chip_select, int32_t mode, int32_t max_speed_hz,
		     int32_t bits_per_word, int32_t bit_reverse)
{
	if (max_speed_hz <= 0 || mode < 0 || mode > 7)
		return nullptr;
	char dev[64];
	snprintf(dev, sizeof(dev), "/dev/spidev%d.%d", bus, chip_select);
	int fd = -1;
	// The pause comes before each retry, not before the first try, so a device that never opens
	// costs nine pauses, about 0.9 s.
	for (int i = 0; i < 10 && fd < 0; i++) {
		if (i)
			usleep(100000);
		fd = dev_open(dev, O_RDWR | O_CLOEXEC);
	}
	if (fd < 0) {
		CAMD_LOG(CLOG_ERROR, "SPI : open SPI fail, dev:%s", dev);
		return nullptr;
	}
	// Each mode bit maps to one spidev flag: mode 5 sets SPI_CPHA and SPI_CS_HIGH.
	uint8_t mode_byte = static_cast<uint8_t>((mode & 1 ? SPI_CPHA : 0) | (mode & 2 ? SPI_CPOL : 0) |
						 (mode & 4 ? SPI_CS_HIGH : 0));
	uint8_t bits = static_cast<uint8_t>(bits_per_word);
	uint32_t speed = static_cast<uint32_t>(max_speed_hz);
	const char *failed = nullptr;
	// The chain stops at the first refused setting, and failed keeps its name for the log.
	if (dev_ioctl(fd, SPI_IOC_WR_MODE, &mode_byte) < 0)
		failed = "SPI_IOC_WR_MODE";
	else if (dev_ioctl(fd, SPI_IOC_WR_BITS_PER_WORD, &bits) < 0)
		failed = "SPI_IOC_WR_BITS_PER_WORD";
	else if (dev_ioctl(fd, SPI_IOC_WR_MAX_SPEED_HZ, &speed) < 0)
		failed = "SPI_IOC_WR_MAX_SPEED_HZ";
	if (failed) {
		CAMD_LOG(CLOG_ERROR, "SPI : IOCTL %s fail", failed);
		dev_close(fd);
		return nullptr;
	}
	/* The caller cannot go on without its handle: wait for memory. */
	spi_handle *h;
	while (!(h = static_cast<spi_handle *>(std::calloc(1, sizeof(spi_handle)))))
		usleep(10000);
	h->fd = fd;
	h->bus = bus;
	h->chip_select = chip_select;
	// The chip select polarity bit is not kept here; it has already been applied to the
	// descriptor.
	h->mode = mode & 3;
	h->max_speed_hz = max_speed_hz;
	h->bit_reverse = bit_reverse;
	h->bits_per_word = bits_per_word;
	return h;
}

void spi_close(spi_handle *handle)
{
	if (!handle)
		return;
	// The descriptor is read from the handle, so it must be closed before the memory is freed.
	dev_close(handle->fd);
	std::free(handle);
}

int32_t spi_read_reg_int16(spi_handle *handle, uint8_t reg, uint16_t *value)
{
	if (!handle || !value)
		return -1;
	uint8_t tx = wire(handle, reg);
	uint8_t rx[2] = {};
	// Both parts go in one message, so the device stays selected between the register byte and its
	// answer. Received bytes 0x34, 0x12 give 0x1234.
	spi_ioc_transfer t[2] = {transfer(handle, &tx, nullptr, 1), transfer(handle, nullptr, rx, 2)};
	int r = dev_ioctl(handle->fd, SPI_IOC_MESSAGE(2), t);
	if (r < 0) {
		CAMD_LOG(CLOG_WARN, "SPI : read register fail, reg:0x%02X, ret:%d", reg, r);
		return -1;
	}
	*value = static_cast<uint16_t>(wire(handle, rx[0]) + 256 * wire(handle, rx[1]));
	return 0;
}

int32_t spi_write_reg_int16(spi_handle *handle, uint8_t reg, uint16_t value)
{
	if (!handle)
		return -1;
	// Low byte first, matching the read: 0x1234 is sent as reg, 0x34, 0x12.
	uint8_t tx[3] = {wire(handle, reg), wire(handle, static_cast<uint8_t>(value & 0xff)),
			 wire(handle, static_cast<uint8_t>(value >> 8))};
	spi_ioc_transfer t = transfer(handle, tx, nullptr, 3);
	int r = dev_ioctl(handle->fd, SPI_IOC_MESSAGE(1), &t);
	if (r < 0) {
		CAMD_LOG(CLOG_WARN, "SPI : write register fail, reg:0x%02X, value:0x%04X, ret:%d", reg, value, r);
		return -1;
	}
	return 0;
}

int32_t spi_read_write_reg(spi_handle *handle, int32_t length, const uint8_t *tx, uint8_t *rx)
{
	if (!handle || !tx || !rx)
		return -1;
	// The mask keeps len within the 256-byte buffer: a length of 300 exchanges 44 bytes, and 256
	// exchanges none.
	uint32_t len = static_cast<uint32_t>(length) & 0xff;
	uint8_t out[256];
	// The converted bytes go into a local copy because the caller's tx is const.
	for (uint32_t i = 0; i < len; i++)
		out[i] = wire(handle, tx[i]);
	spi_ioc_transfer t = transfer(handle, out, rx, len);
	if (dev_ioctl(handle->fd, SPI_IOC_MESSAGE(1), &t) < 0) {
		CAMD_LOG(CLOG_WARN, "SPI : read write register fail");
		return -1;
	}
	// Received bytes are converted in place, and only after a successful transfer.
	for (uint32_t i = 0; i < len; i++)
		rx[i] = wire(handle, rx[i]);
	return 0;
}
