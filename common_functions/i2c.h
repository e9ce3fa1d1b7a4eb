/*
 * i2c.h - I2C devices through i2c-dev ("/dev/i2c-<bus>"): light sensors,
 * the audio codec.
 *
 * One handle per bus in the process, shared by every user of the bus and
 * reference counted. Its spin lock makes each combined request (with its
 * one retry) indivisible. Every address argument is the device address in
 * 8-bit form (the 7-bit bus address shifted left by one). On bus 2 every
 * message carries the stop flag (0x8000), so a STOP, not a repeated START,
 * separates a register write from the read after it.
 * A null handle or a null buffer where one is needed gives -1 without a
 * transfer; a request is retried once at once when it fails. No messages,
 * except when a bus cannot be opened.
 */
#ifndef COMMON_FUNCTIONS_I2C_H
#define COMMON_FUNCTIONS_I2C_H

#include <atomic>
#include <cstdint>

/* One open bus (in the process-wide list of open buses). */
struct i2c_handle {
	std::atomic<int64_t> lock; /* spin lock word: 0 free */
	int32_t bus;
	int32_t fd;
	int32_t refs;
	i2c_handle *next;
	i2c_handle *prev;
};

/* ---- open / close ---- */

/* The bus's handle with one more reference; opens it on first use
 * (failure: "I2C: can't open I2c device, device name:%s", nullptr). */
i2c_handle *i2c_open(int32_t bus);

/* Drops a reference; the last one closes the bus and frees the handle. */
void i2c_close(i2c_handle *handle);

/* ---- transfers: 0, or -1 ---- */

/* One write of length (>= 1) bytes. */
int32_t i2c_write(i2c_handle *handle, uint8_t address, const uint8_t *data, int32_t length);

/* A write, then a read (both lengths >= 1). */
int32_t i2c_write_read(i2c_handle *handle, uint8_t address, const uint8_t *wdata, int32_t wlength,
		       uint8_t *rdata, int32_t rlength);

/* Write of register, value. */
int32_t i2c_write_reg8(i2c_handle *handle, uint8_t address, uint8_t reg, uint8_t value);

/* Write of register, then read of one byte into *value. */
int32_t i2c_read_reg8(i2c_handle *handle, uint8_t address, uint8_t reg, uint8_t *value);

/* Write of four bytes: register and value, each most significant byte first. */
int32_t i2c_write_reg16(i2c_handle *handle, uint8_t address, uint16_t reg, uint16_t value);

/* Write of the register (most significant byte first), then a read of two
 * bytes; *value gets the first byte read. */
int32_t i2c_read_reg16_int32(i2c_handle *handle, uint8_t address, uint16_t reg, int32_t *value);

/* Write of the register, then a read of two bytes; *value gets the first
 * byte read. */
int32_t i2c_read_reg8_int32(i2c_handle *handle, uint8_t address, uint8_t reg, int32_t *value);

#endif
