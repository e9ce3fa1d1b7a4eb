/*
 * spi_functions.h - blocking access to SPI devices through spidev
 * ("/dev/spidev<bus>.<chip select>"), e.g. the lens motor driver.
 *
 * A handle belongs to one driver, which serialises its own use (no lock).
 * Failures are logged through the log writer ("SPI : ...").
 */
#ifndef COMMON_FUNCTIONS_SPI_FUNCTIONS_H
#define COMMON_FUNCTIONS_SPI_FUNCTIONS_H

#include <cstdint>

/* One open SPI device; allocated by spi_open, freed by spi_close. */
struct spi_handle {
	int32_t fd;
	int32_t bus;
	int32_t chip_select;
	int32_t mode;          /* low two bits: clock phase and polarity */
	int32_t max_speed_hz;
	int32_t bit_reverse;   /* non-zero: every byte goes and comes bit-reversed */
	int32_t bits_per_word;
};

/* ---- open / close ---- */

/* Opens the device (up to 10 tries, 100 ms apart) and sets mode (0..7:
 * clock phase, clock polarity, chip select active high), bits per word and
 * maximum speed (> 0). Returns the handle, or nullptr: a bad mode or speed
 * (silently, nothing touched), an unopenable device or a refused setting
 * (logged; the device is closed again). */
spi_handle *spi_open(int32_t bus, int32_t chip_select, int32_t mode, int32_t max_speed_hz,
		     int32_t bits_per_word, int32_t bit_reverse);

/* Closes the descriptor and frees the handle; nullptr is ignored. */
void spi_close(spi_handle *handle);

/* ---- register transfers ---- */

/* One message: a write of reg, then a two-byte read; *value = first byte +
 * 256 x second. 0, or -1 for a null handle or output or a failed transfer. */
int32_t spi_read_reg_int16(spi_handle *handle, uint8_t reg, uint16_t *value);

/* One three-byte transfer: reg, value's low byte, value's high byte. 0 or -1. */
int32_t spi_write_reg_int16(spi_handle *handle, uint8_t reg, uint16_t value);

/* Clocks tx out and rx in together; only the low 8 bits of `length` count
 * (at most 255 bytes per exchange). -1 on a null pointer
 * or an ioctl failure, else 0. */
int32_t spi_read_write_reg(spi_handle *handle, int32_t length, const uint8_t *tx, uint8_t *rx);

#endif
