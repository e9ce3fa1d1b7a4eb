/*
 * i2c.cpp - the flasher's I2C channels over i2c-dev (through platform/).
 */
#include "mcu_flasher/i2c.h"

#include "platform/platform.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

namespace {

/* Settling pauses: after every write transfer (doubled between the two
 * attempts of a retried write), and after reads. */
constexpr useconds_t write_pause_us = 4000;
constexpr useconds_t read_pause_us = 1;
// 16 ms, waited once before and once after the address mode is selected, so the first open of a
// channel takes at least 32 ms.
constexpr useconds_t open_pause_us = 4 * write_pause_us;

// Indexed by slot(), not by the number in the device name, and parallel to g_fd.
constexpr const char *channel_paths[3] = {"/dev/i2c-0", "/dev/i2c-2", "/dev/i2c-1"};
// -1 marks a closed channel, since 0 is a valid descriptor. open_channel() fills an entry,
// close_channel() empties it and transfer() reads it.
int32_t g_fd[3] = {-1, -1, -1};
int32_t g_packet_channel = 0;

// Folds every number except 1 and 2 onto slot 0, so no channel value can index outside the
// three-entry tables. Channels 7 and -3 both share the descriptor of channel 0.
int slot(int32_t channel)
{
	return channel == 1 || channel == 2 ? channel : 0;
}

// I2C_M_STOP asks for a stop condition after each message, so on channel 1 a register write and
// the read after it are separated. Elsewhere the two messages are joined by a repeated start.
uint16_t channel_flags(int32_t channel)
{
	return channel == 1 ? I2C_M_STOP : 0;
}

/* One I2C_RDWR: a write message (when wlen > 0), then a read message (when
 * rlen > 0), both to the 7-bit bus address and with the extra flags. */
bool transfer(int32_t channel, uint16_t bus_address, const uint8_t *w, uint16_t wlen, uint8_t *r,
	      uint16_t rlen, uint16_t flags)
{
	int32_t fd = g_fd[slot(channel)];
	if (fd < 0)
		std::printf("%d: open I2C device in first, channel:%d!\n", __LINE__, channel);
	i2c_msg msgs[2];
	uint32_t n = 0;
	// The write goes first because it names the register that the read message then fetches from.
	// The cast only drops const: the buffer of a message without I2C_M_RD is read, not written.
	if (wlen > 0)
		msgs[n++] = {.addr = bus_address, .flags = flags, .len = wlen, .buf = const_cast<uint8_t *>(w)};
	if (rlen > 0)
		msgs[n++] = {.addr = bus_address, .flags = static_cast<uint16_t>(flags | I2C_M_RD), .len = rlen, .buf = r};
	i2c_rdwr_ioctl_data data{.msgs = msgs, .nmsgs = n};
	// I2C_RDWR returns the number of messages carried out, so a write followed by a read succeeds
	// only at 2. With both lengths 0 no ioctl is made and the result is false.
	return n > 0 && dev_ioctl(fd, I2C_RDWR, &data) == static_cast<int>(n);
}

/* A write message tried twice; report(attempt) prints a failed attempt. */
template <typename Report>
bool write_twice(int32_t channel, uint16_t bus_address, const uint8_t *w, uint16_t wlen, uint16_t flags,
		 Report report)
{
	// Success at once costs 4 ms of pause. A failed first attempt costs 8 ms and the second
	// attempt another 4 ms, whether it succeeds or not, so 12 ms in all.
	for (int attempt = 0; attempt < 2; attempt++) {
		if (transfer(channel, bus_address, w, wlen, nullptr, 0, flags)) {
			usleep(write_pause_us);
			return true;
		}
		// Called without an argument after each failed attempt, so a printed error may belong to a
		// write that succeeded on the second try.
		report();
		if (attempt == 0)
			usleep(2 * write_pause_us);
	}
	usleep(write_pause_us);
	return false;
}

// Opening an open channel returns the cached descriptor with no pause and no new mode selection.
// Opens are not counted: a single close ends the channel for all its users.
int32_t open_channel(int32_t channel)
{
	int s = slot(channel);
	if (g_fd[s] >= 0)
		return g_fd[s];
	int fd = dev_open(channel_paths[s], O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		std::printf("open device %s failed\n", channel_paths[s]);
		return -1;
	}
	// Stored only after a successful open, so a failure leaves the slot at -1 and a later call
	// tries again.
	g_fd[s] = fd;
	usleep(open_pause_us);
	i2c_ch_set_address_mode(fd, 0);
	usleep(open_pause_us);
	return fd;
}

int32_t close_channel(int32_t channel)
{
	int s = slot(channel);
	if (g_fd[s] >= 0)
		dev_close(g_fd[s]);
	// The slot must not keep the old number: the system may give it to another file, and a later
	// transfer would then go there.
	g_fd[s] = -1;
	return 1;
}

// Callers test sizes with this before put_be(), which treats everything except 2 as one byte.
bool size_ok(int32_t size)
{
	return size == 1 || size == 2;
}

/* Puts a 1- or 2-byte number big-endian at out; the bytes used. */
uint16_t put_be(uint8_t *out, uint16_t value, int32_t size)
{
	// 0x1234 with size 2 gives 0x12, 0x34. With size 1 it gives 0x34 alone, the high byte being
	// dropped.
	if (size == 2) {
		out[0] = static_cast<uint8_t>(value >> 8);
		out[1] = static_cast<uint8_t>(value);
		return 2;
	}
	out[0] = static_cast<uint8_t>(value);
	return 1;
}

uint16_t eeprom_bus_address(uint8_t address, uint16_t reg)
{
	// For address 0xA0 and reg 0x123 this is 0x50 + 1 = 0x51. The caller sends the remaining low
	// byte, 0x23, in the message.
	return static_cast<uint16_t>((address >> 1) + ((reg >> 8) & 7));
}

} // namespace

int32_t i2c_ch_open_0(void)
{
	return open_channel(0);
}

int32_t i2c_ch_open_1(void)
{
	return open_channel(1);
}

int32_t i2c_ch_open_2(void)
{
	return open_channel(2);
}

int32_t i2c_ch_close_0(void)
{
	return close_channel(0);
}

int32_t i2c_ch_close_1(void)
{
	return close_channel(1);
}

int32_t i2c_ch_close_2(void)
{
	return close_channel(2);
}

int32_t i2c_ch_set_address_mode(int32_t fd, int32_t ten_bit)
{
	if (dev_ioctl(fd, I2C_TENBIT, static_cast<unsigned long>(ten_bit != 0)) < 0) {
		std::printf("Error: Unable to set address mode=%d!\n", ten_bit);
		return -1;
	}
	return 1;
}

int32_t i2c_ch_read_reg8(uint8_t address, uint8_t reg, int32_t channel)
{
	uint8_t value = 0;
	bool ok = transfer(channel, address >> 1, &reg, 1, &value, 1, channel_flags(channel));
	// Runs before the result is looked at, so a failed read is followed by the pause too.
	usleep(2 * read_pause_us);
	if (!ok) {
		std::printf("%d: Error: Unable to write then read i2c!\n", __LINE__);
		return -1;
	}
	return value;
}

int32_t i2c_ch_write_reg8(uint8_t address, uint8_t reg, uint8_t value, int32_t channel)
{
	const uint8_t out[2] = {reg, value};
	return write_twice(channel, address >> 1, out, 2, channel_flags(channel), [&] {
		std::printf("%d: Multi I2C Write Error: ID=0x%x, reg=0x%x, data=0x%x, W=%d, R=%d!\n", __LINE__,
			    address, reg, value, 1, 1);
	}) ? 1 : -1;
}

int32_t i2c_ch1_write_reg8(uint8_t address, uint8_t reg, uint8_t value)
{
	return i2c_ch_write_reg8(address, reg, value, 1);
}

int32_t i2c_ch1_read_reg16(uint8_t address, uint16_t reg)
{
	uint8_t out[2];
	put_be(out, reg, 2);
	uint8_t value = 0;
	bool ok = transfer(1, address >> 1, out, 2, &value, 1, channel_flags(1));
	usleep(read_pause_us);
	if (!ok) {
		std::printf("%d: Error: Unable to write then read i2c!\n", __LINE__);
		// 255 is also a possible register value, so the result alone does not tell a failure from
		// a byte 0xFF.
		return 255;
	}
	return value;
}

int32_t i2c_ch_write_value(uint8_t address, uint16_t reg, uint16_t value, int32_t reg_size,
			   int32_t value_size, int32_t channel)
{
	if (!size_ok(reg_size) || !size_ok(value_size)) {
		std::printf("Muti Write: ERROR Non supportted register or data size\n");
		return -1;
	}
	// Room for the largest case, 2 + 2 bytes. Register 0x0102 of size 2 with value 0x7F of size 1
	// goes out as 01 02 7F, n being 3.
	uint8_t out[4];
	uint16_t n = put_be(out, reg, reg_size);
	n += put_be(out + n, value, value_size);
	return write_twice(channel, address >> 1, out, n, channel_flags(channel), [&] {
		std::printf("%d: Multi I2C Write Error: ID=0x%x, reg=0x%x, data=0x%x, W=%d, R=%d!\n", __LINE__,
			    address, reg, value, reg_size, value_size);
	}) ? 1 : -1;
}

int32_t i2c_ch_write_block(uint8_t address, uint16_t reg, const uint8_t *buffer, int32_t reg_size,
			   int32_t length, int32_t channel)
{
	if (!size_ok(reg_size)) {
		std::printf("Muti Write: ERROR Non supportted register or data size\n");
		return -1;
	}
	// The upper limit belongs to the size of out below: 4096 data bytes after at most 2 register
	// bytes. Length 0 is accepted, even with a null buffer, and sends the register bytes alone.
	if (length < 0 || length > 4096 || (length > 0 && !buffer))
		return -1;
	uint8_t out[2 + 4096];
	uint16_t n = put_be(out, reg, reg_size);
	for (int32_t i = 0; i < length; i++)
		out[n++] = buffer[i];
	// The empty report keeps failed attempts silent here, so -1 is the only sign of them.
	return write_twice(channel, address >> 1, out, n, channel_flags(channel), [] {}) ? 1 : -1;
}

int32_t i2c_ch_read_block(uint8_t address, uint16_t reg, uint8_t *buffer, int32_t reg_size, int32_t length,
			  int32_t channel)
{
	if (!size_ok(reg_size)) {
		std::printf("Muti Read: ERROR Non supportted register or data size\n");
		return -1;
	}
	// The message length is a 16-bit field. Without the upper bound the cast below would turn
	// 0x10001 into a request for 1 byte.
	if (!buffer || length < 1 || length > 0xffff)
		return -1;
	uint8_t out[2];
	uint16_t n = put_be(out, reg, reg_size);
	bool ok = transfer(channel, address >> 1, out, n, buffer, static_cast<uint16_t>(length),
			   channel_flags(channel));
	usleep(read_pause_us);
	if (!ok) {
		std::printf("[%d] Error: Unable to write then read i2c!\n", __LINE__);
		return -1;
	}
	return 0;
}

int32_t i2c_ch_read_value(uint8_t address, uint16_t reg, int32_t reg_size, int32_t value_size, int32_t channel)
{
	if (!size_ok(reg_size) || !size_ok(value_size)) {
		std::printf("Muti Read: ERROR Non supportted register or data size\n");
		return -1;
	}
	uint8_t out[2], in[2] = {0, 0};
	uint16_t n = put_be(out, reg, reg_size);
	bool ok = transfer(channel, address >> 1, out, n, in, static_cast<uint16_t>(value_size),
			   channel_flags(channel));
	usleep(read_pause_us);
	if (!ok) {
		std::printf("%d: Error: Unable to write then read i2c!\n", __LINE__);
		return -1;
	}
	// Bytes 0x12, 0x34 give 0x1234. The result is at most 0xFFFF and so cannot be confused with
	// -1.
	return value_size == 2 ? in[0] << 8 | in[1] : in[0];
}

int32_t i2c_eeprom_write_byte(uint8_t address, uint16_t reg, uint8_t value)
{
	// Only the low register byte travels in the message, as eeprom_bus_address() takes bits 8 to
	// 10. There is one attempt, unlike the writes through write_twice().
	const uint8_t out[2] = {static_cast<uint8_t>(reg), value};
	bool ok = transfer(0, eeprom_bus_address(address, reg), out, 2, nullptr, 0, I2C_M_STOP);
	usleep(write_pause_us);
	if (!ok) {
		std::printf("[%d] Error: Unable to write then read i2c!\n", __LINE__);
		return -1;
	}
	return 1;
}

void i2c_eeprom_put_byte(uint8_t address, uint16_t reg, uint8_t value)
{
	i2c_eeprom_write_byte(address, reg, value);
}

int32_t i2c_eeprom_read_byte(uint8_t address, uint16_t reg)
{
	const uint8_t out = static_cast<uint8_t>(reg);
	uint8_t value = 0;
	// The stop flag is given directly, because channel_flags(0) would return 0.
	bool ok = transfer(0, eeprom_bus_address(address, reg), &out, 1, &value, 1, I2C_M_STOP);
	usleep(read_pause_us);
	if (!ok) {
		std::printf("[%d] Error: Unable to write then read i2c!\n", __LINE__);
		return 255;
	}
	return value;
}

int32_t i2c_eeprom_get_byte(uint8_t address, uint16_t reg)
{
	return i2c_eeprom_read_byte(address, reg);
}

void i2c_set_packet_channel(int32_t channel)
{
	// Kept as given and interpreted at each packet call. This does not open the channel, which
	// must be done separately.
	g_packet_channel = channel;
}

int32_t i2c_multiByte_packet_Write(uint8_t address, uint8_t device, int32_t count, uint8_t reg,
				   const uint8_t *data)
{
	if (!data)
		return -1;
	// The high byte packs device, count and a low bit of 1 for a write. Device 2, count 3 and reg
	// 0x10 give 16 + 4 + 1 = 0x15, so the command is 0x1510.
	uint16_t command = static_cast<uint16_t>(((device * 8 + (count - 1) * 2 + 1) & 0xff) << 8 | reg);
	// The block call shifts the address right again: 0x50 becomes 0xA0 here and 0x50 on the bus.
	// The single-byte path below passes the 7-bit address unchanged.
	uint8_t address8 = static_cast<uint8_t>(address << 1);
	if (count >= 2)
		return i2c_ch_write_block(address8, command, data, 2, count, g_packet_channel);
	const uint8_t out[3] = {static_cast<uint8_t>(command >> 8), reg, data[0]};
	write_twice(g_packet_channel, address, out, 3, channel_flags(g_packet_channel), [&] {
		std::printf("%d: Multi I2C Write Error: ID=0x%x, reg=0x%x, data=0x%x, W=%d, R=%d!\n", __LINE__,
			    address8, command, data[0], 2, 1);
	});
	return 0;
}

void i2c_multiByte_packet_Read(uint8_t address, uint8_t device, int32_t count, uint8_t reg, uint8_t *output)
{
	if (!output)
		return;
	// Same layout as in the write, with the low bit 0: device 2, count 3 and reg 0x10 give 0x1410.
	uint16_t command = static_cast<uint16_t>(((device * 8 + (count - 1) * 2) & 0xff) << 8 | reg);
	if (count >= 2) {
		if (i2c_ch_read_block(static_cast<uint8_t>(address << 1), command, output, 2, count, g_packet_channel) < 0)
			std::printf("i2c_multiByte_packet_Read ERROR!!!!\n");
		return;
	}
	uint8_t out[2];
	put_be(out, command, 2);
	bool ok = transfer(g_packet_channel, address, out, 2, output, 1, channel_flags(g_packet_channel));
	usleep(read_pause_us);
	if (!ok) {
		std::printf("%d: Error: Unable to write then read i2c!\n", __LINE__);
		output[0] = 255;
	}
}

int32_t i2c_ch_read_prefixed_reg(uint8_t address, uint8_t reg, int32_t channel)
{
	// The register number follows three fixed bytes, and all four go out as one write message
	// before the one-byte read.
	const uint8_t out[4] = {0xFC, 0xF3, 0x60, reg};
	uint8_t value = 0;
	bool ok = transfer(channel, address >> 1, out, 4, &value, 1, channel_flags(channel));
	usleep(read_pause_us);
	if (!ok) {
		std::printf("%d: Error: Unable to write then read i2c!\n", __LINE__);
		return -1;
	}
	return value;
}

int32_t i2c_ch_write_prefixed_reg(uint8_t address, uint16_t reg, uint16_t value, int32_t with_value,
				  int32_t channel)
{
	// The message is 5 bytes long without a value and 7 with one. Register 0x0102 and value 0x0304
	// follow the fixed bytes as 01 02 03 04.
	uint8_t out[7] = {0xFC, 0xF3, 0x3B};
	uint16_t n = 3;
	n += put_be(out + n, reg, 2);
	if (with_value)
		n += put_be(out + n, value, 2);
	return write_twice(channel, address >> 1, out, n, channel_flags(channel), [&] {
		std::printf("%d: Multi I2C Write Error: ID=0x%x, reg=0x%x, data=0x%x!\n", __LINE__, address, reg,
			    value);
	}) ? 1 : -1;
}

int32_t i2c_ch_raw_write(int32_t channel, uint8_t address, const uint8_t *buffer, int32_t length)
{
	if (!buffer || length < 1 || length > 0xffff)
		return -1;
	// Tested up front, so a closed channel gives one message and no attempts.
	if (g_fd[slot(channel)] < 0) {
		std::printf("%s[%d] , I2C device is closed!! channel=%d\n", "i2c", __LINE__, channel);
		return -1;
	}
	// There is no pause between the attempts or after them, unlike write_twice(). A caller whose
	// device needs settling time has to wait itself.
	for (int attempt = 0; attempt < 2; attempt++)
		if (transfer(channel, address >> 1, buffer, static_cast<uint16_t>(length), nullptr, 0,
			     channel_flags(channel)))
			return 0;
	return -1;
}

int32_t i2c_ch_raw_write_read(int32_t channel, uint8_t address, const uint8_t *wbuffer, int32_t wlength,
			      uint8_t *rbuffer, int32_t rlength)
{
	if (!wbuffer || !rbuffer || wlength < 1 || rlength < 1 || wlength > 0xffff || rlength > 0xffff)
		return -1;
	if (g_fd[slot(channel)] < 0) {
		std::printf("%s[%d] , I2C device is closed!! channel=%d\n", "i2c", __LINE__, channel);
		return -1;
	}
	// A retry repeats the whole pair, so the device may receive the write bytes twice.
	for (int attempt = 0; attempt < 2; attempt++) {
		bool ok = transfer(channel, address >> 1, wbuffer, static_cast<uint16_t>(wlength), rbuffer,
				   static_cast<uint16_t>(rlength), channel_flags(channel));
		// Printed after each attempt, successful ones included.
		std::printf("%s[%d] , read data, ret=%d\n", "i2c", __LINE__, ok ? 0 : -1);
		if (ok)
			return 0;
	}
	return -1;
}
