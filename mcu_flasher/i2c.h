/*
 * i2c.h - the flasher's own I2C access: one cached i2c-dev descriptor per
 * bus channel, transfers as I2C_RDWR messages through platform/.
 *
 * Channels: 1 is /dev/i2c-2, 2 is /dev/i2c-1, every other number
 * /dev/i2c-0 (the board wires the first two crosswise). Addresses are given
 * in 8-bit form (the 7-bit address shifted left) and go on the bus as 7-bit
 * addresses. Messages on channel 1 all carry I2C_M_STOP.
 *
 * The descriptors are plain process-wide values: one thread uses the layer.
 * Failures are printed to standard output; the source line numbers in the
 * messages help to find which transfer failed.
 */
#ifndef MCU_FLASHER_I2C_H
#define MCU_FLASHER_I2C_H

#include <cstdint>

/* ---- channels ---- */

/* Opens the channel's device unless it is open already, then selects 7-bit
 * addressing. The descriptor, or -1 ("open device %s failed"). */
int32_t i2c_ch_open_0(void);
int32_t i2c_ch_open_1(void);
int32_t i2c_ch_open_2(void);

/* Closes the channel's descriptor; 1. */
int32_t i2c_ch_close_0(void);
int32_t i2c_ch_close_1(void);
int32_t i2c_ch_close_2(void);

/* I2C_TENBIT on fd: 1, or -1. */
int32_t i2c_ch_set_address_mode(int32_t fd, int32_t ten_bit);

/* ---- register access ---- */

/* One byte of register reg: the byte, or -1. */
int32_t i2c_ch_read_reg8(uint8_t address, uint8_t reg, int32_t channel);
/* Writes one byte (two attempts): 1, or -1. */
int32_t i2c_ch_write_reg8(uint8_t address, uint8_t reg, uint8_t value, int32_t channel);
int32_t i2c_ch1_write_reg8(uint8_t address, uint8_t reg, uint8_t value);
/* One byte of a 16-bit register on channel 1: the byte, or 255. */
int32_t i2c_ch1_read_reg16(uint8_t address, uint16_t reg);

/* Register and value of 1 or 2 bytes each, big-endian (two attempts):
 * 1, or -1 (also for other sizes). */
int32_t i2c_ch_write_value(uint8_t address, uint16_t reg, uint16_t value, int32_t reg_size,
			   int32_t value_size, int32_t channel);
/* Register of 1 or 2 bytes, then length bytes (two attempts): 1 or -1. */
int32_t i2c_ch_write_block(uint8_t address, uint16_t reg, const uint8_t *buffer, int32_t reg_size,
			   int32_t length, int32_t channel);
/* length bytes from register reg: 0, or -1. */
int32_t i2c_ch_read_block(uint8_t address, uint16_t reg, uint8_t *buffer, int32_t reg_size,
			  int32_t length, int32_t channel);
/* A value of 1 or 2 bytes (big-endian), or -1. */
int32_t i2c_ch_read_value(uint8_t address, uint16_t reg, int32_t reg_size, int32_t value_size,
			  int32_t channel);

/* ---- EEPROM (channel 0; register bits 8..10 go into the bus address) ---- */

int32_t i2c_eeprom_write_byte(uint8_t address, uint16_t reg, uint8_t value);
void i2c_eeprom_put_byte(uint8_t address, uint16_t reg, uint8_t value);
/* The byte, or 255. */
int32_t i2c_eeprom_read_byte(uint8_t address, uint16_t reg);
int32_t i2c_eeprom_get_byte(uint8_t address, uint16_t reg);

/* ---- packet devices (on the packet channel, 0 unless set) ---- */

/* Selects the channel of the two packet calls. */
void i2c_set_packet_channel(int32_t channel);
/* address is the 7-bit address here. Nothing for one byte (failures are
 * printed); the block write's result for more. */
int32_t i2c_multiByte_packet_Write(uint8_t address, uint8_t device, int32_t count, uint8_t reg,
				   const uint8_t *data);
/* count bytes into output (255 in the first for a failed single read). */
void i2c_multiByte_packet_Read(uint8_t address, uint8_t device, int32_t count, uint8_t reg,
			       uint8_t *output);

/* ---- prefixed registers and raw transfers ---- */

/* The byte, or -1. */
int32_t i2c_ch_read_prefixed_reg(uint8_t address, uint8_t reg, int32_t channel);
/* 1, or -1. */
int32_t i2c_ch_write_prefixed_reg(uint8_t address, uint16_t reg, uint16_t value, int32_t with_value,
				  int32_t channel);
/* 0, or -1. */
int32_t i2c_ch_raw_write(int32_t channel, uint8_t address, const uint8_t *buffer, int32_t length);
int32_t i2c_ch_raw_write_read(int32_t channel, uint8_t address, const uint8_t *wbuffer, int32_t wlength,
			      uint8_t *rbuffer, int32_t rlength);

#endif
