/*
 * i2c.h - access to I2C chips (light sensors, the audio codec) via i2c-dev,
 * "/dev/i2c-<bus>".
 *
 * Several modules talk to chips on the same bus, so the process keeps a
 * single reference-counted handle per bus. A spin lock in the handle keeps
 * a register write and the read that follows it (plus the one retry we
 * allow) from interleaving with another thread's request.
 * Addresses are passed pre-shifted: the 7-bit chip address times two.
 * Bus 2's chips want a STOP between the register write and the read rather
 * than a repeated START, so there every message gets flag 0x8000.
 * Missing handle or buffer: -1 and nothing goes on the wire. A failed
 * transfer is tried a second time straight away. Quiet apart from the
 * message when a bus will not open.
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

/* Sends 16-bit register then 16-bit value, both big-endian (4 bytes). */
int32_t i2c_write_reg16(i2c_handle *handle, uint8_t address, uint16_t reg, uint16_t value);

/* Big-endian 16-bit register out, two bytes back; only byte 0 of the
 * reply is kept, in *value. */
int32_t i2c_read_reg16_int32(i2c_handle *handle, uint8_t address, uint16_t reg, int32_t *value);

/* 8-bit register out, two bytes back; *value holds reply byte 0 only. */
int32_t i2c_read_reg8_int32(i2c_handle *handle, uint8_t address, uint8_t reg, int32_t *value);

#endif
