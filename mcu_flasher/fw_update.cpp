/*
 * fw_update.cpp - boot ROM RAM transfer and the programming routine's
 * commands of the TMPM342.
 */
#include "mcu_flasher/fw_update.h"

#include "common_functions/common_function.h"
#include "component/hal-ambarella/common/amba_common.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MCU_FLASHER_PASSWORD_FILE
// The #ifndef above lets a build define its own path; this one applies only when none is given.
// fw_set_boot_password_file can replace either at run time.
#define MCU_FLASHER_PASSWORD_FILE "/etc/ipcam/mcu_boot_password"
#endif

// __VA_OPT__ adds the comma only when arguments follow, so LOG also works with a bare format
// string.
#define LOG(level, fmt, ...) FW_LOG(level, "fw_update", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr int32_t reply_wait_s = 5;   /* one reply byte */
constexpr int32_t result_wait_s = 30; /* result bytes of the routine's commands */
constexpr int command_attempts = 5;   /* write and read block commands */
constexpr int frame_attempts = 3;     /* boot ROM frames answered with bit 0 set */
// rom_ack serves two ways: wcp_ram_transfer sends it as the command byte that starts the RAM
// transfer, and rom_frame expects it as the good answer to each frame.
constexpr uint8_t rom_sync = 0x86, rom_ack = 0x10;
/* The routine file may not be larger than this (it goes to RAM). */
constexpr int64_t max_routine_file = 16 << 20;
// 64 MiB is 67108864, which fits an int32_t, so fw_update can narrow the file size to its int32_t
// length without loss.
constexpr int64_t max_image_file = 64 << 20;

std::string g_password_file = MCU_FLASHER_PASSWORD_FILE;

// Two's complement of the byte sum, modulo 256. For the frame 20 00 04 00 12 34 the sum is 0x6A
// and the checksum 0x96, since 0x6A + 0x96 = 0x100, which is zero in one byte.
uint8_t checksum_of(const uint8_t *p, size_t n)
{
	uint8_t sum = 0;
	for (size_t i = 0; i < n; i++)
		sum = static_cast<uint8_t>(sum + p[i]);
	return static_cast<uint8_t>(-sum);
}

// Shifting fixes the byte order whatever the host's own order is: 0x3F800000 goes out as 3F 80 00
// 00.
void put_u32(uint8_t *out, uint32_t v)
{
	out[0] = static_cast<uint8_t>(v >> 24);
	out[1] = static_cast<uint8_t>(v >> 16);
	out[2] = static_cast<uint8_t>(v >> 8);
	out[3] = static_cast<uint8_t>(v);
}

void put_u16(uint8_t *out, uint16_t v)
{
	out[0] = static_cast<uint8_t>(v >> 8);
	out[1] = static_cast<uint8_t>(v);
}

/* One byte with a wait: true when it came. */
bool read_byte(uart_handle *uart, int32_t wait_s, uint8_t *out)
{
	return uart_read_data(uart, out, 1, wait_s) == 1;
}

/* Reads until length bytes are in or wait_s seconds pass without one more;
 * the count received. A UART hands over what has arrived at each read, so
 * one read may return part of a block that is still on its way. */
int32_t read_full(uart_handle *uart, uint8_t *out, int32_t length, int32_t wait_s)
{
	int32_t got = 0;
	while (got < length) {
		int32_t n = uart_read_data(uart, out + got, length - got, wait_s);
		// Silence and a port error both end the loop. The caller sees only a count below length
		// and cannot tell the two apart.
		if (n <= 0)
			break;
		got += n;
	}
	return got;
}

/* wcp_send_and_ack, with the frame's bytes kept out of the log when secret. */
int32_t send_and_ack(fw_update_param *param, int32_t wait_s, const uint8_t *frame, int32_t length,
		     bool with_checksum, uint8_t expected, uint8_t *received, bool secret)
{
	const char *name = "wcp_send_and_ack";
	// With secret set, first is not taken from the frame and the log lines below leave it out, so
	// no password byte reaches the log.
	uint8_t first = secret ? 0 : frame[0];
	uint8_t sum = with_checksum ? checksum_of(frame, static_cast<size_t>(length)) : 0;
	if (uart_write_data(param->uart, frame, length) != 0) {
		if (secret)
			tmpm342_fw_log(FW_LOG_WARN, "fw_update-%s[%d], Send data fail, inx:%d, send size:%d", name,
				       __LINE__, 0, length);
		else
			tmpm342_fw_log(FW_LOG_WARN, "fw_update-%s[%d], Send data fail, inx:%d, send size:%d, send data:0x%02X",
				       name, __LINE__, 0, length, first);
		return -1;
	}
	// The checksum goes out as a write of its own, so the caller's frame needs no spare byte at
	// its end and stays untouched.
	if (with_checksum && uart_write_data(param->uart, &sum, 1) != 0) {
		if (secret)
			tmpm342_fw_log(FW_LOG_WARN, "fw_update-%s[%d], Send checksum fail, inx:%d, send size:%d", name,
				       __LINE__, 0, length);
		else
			tmpm342_fw_log(FW_LOG_WARN,
				       "fw_update-%s[%d], Send checksum fail, inx:%d, send size:%d, send data:0x%02X", name,
				       __LINE__, 0, length, first);
		return -1;
	}
	uint8_t got = 0;
	if (!read_byte(param->uart, wait_s, &got)) {
		if (secret)
			tmpm342_fw_log(FW_LOG_DEBUG, "fw_update-%s[%d], Can't get ACK, inx:%d, send size:%d", name, __LINE__,
				       0, length);
		else
			tmpm342_fw_log(FW_LOG_DEBUG, "fw_update-%s[%d], Can't get ACK, inx:%d, send size:%d, send data:0x%02X",
				       name, __LINE__, 0, length, first);
		return -1;
	}
	// *received is written only when a byte came. On -1 it keeps what the caller put there, which
	// is why callers preset it before the call.
	if (received)
		*received = got;
	if (got == expected)
		return 0;
	if (secret)
		tmpm342_fw_log(FW_LOG_DEBUG, "fw_update-%s[%d], Response is invalid, inx:%d, send size:%d, response:0x%02X",
			       name, __LINE__, 0, length, got);
	else
		tmpm342_fw_log(FW_LOG_DEBUG,
			       "fw_update-%s[%d], Response is invalid, inx:%d, send size:%d, send data:0x%02X, response:0x%02X",
			       name, __LINE__, 0, length, first, got);
	return -3;
}

/* A boot ROM frame, sent again (at most three times in all) while the ROM
 * answers with bit 0 set. *gave_up is set when the third such answer came. */
int32_t rom_frame(fw_update_param *param, const uint8_t *frame, int32_t length, bool with_checksum, bool secret,
		  uint8_t *received, bool *gave_up)
{
	*gave_up = false;
	for (int attempt = 1;; attempt++) {
		*received = rom_ack;
		int32_t r = send_and_ack(param, reply_wait_s, frame, length, with_checksum, rom_ack, received, secret);
		// Only a wrong answer with bit 0 set is worth a resend. 0x11 sends the frame again, while
		// 0x18 returns -3 at once and silence returns -1 at once.
		if (r != -3 || !(*received & 1))
			return r;
		if (attempt == frame_attempts) {
			*gave_up = true;
			return -3;
		}
	}
}

/* The first byte of a routine command, up to five attempts 10 ms apart. */
int32_t command_byte(fw_update_param *param, uint8_t command)
{
	// The routine echoes the command byte, so the byte sent is also the byte expected. Silence and
	// a wrong echo are both retried; with 5 s of silence each time, five attempts take about 25 s
	// before the last error is returned.
	int32_t r = -1;
	for (int attempt = 0; attempt < command_attempts; attempt++) {
		uint8_t got = 0;
		r = send_and_ack(param, reply_wait_s, &command, 1, false, command, &got, false);
		if (r == 0)
			return 0;
		usleep(10000);
	}
	return r;
}

/* The address and size frame of a block command. */
int32_t block_parameters(fw_update_param *param, uint8_t command, uint32_t address, uint8_t *got)
{
	// Four address bytes and two size bytes, then the checksum. The size field is fixed at
	// WCP_BLOCK_SIZE, so wcp_write_data_to_flash has to fill up a short last block to 256 bytes.
	uint8_t frame[6];
	put_u32(frame, address);
	put_u16(frame + 4, WCP_BLOCK_SIZE);
	*got = command;
	return send_and_ack(param, reply_wait_s, frame, 6, true, command, got, false);
}

// The first line that is neither blank nor a comment decides the outcome; lines after it are not
// looked at. Blanks inside the line are dropped before counting, so digits may be grouped in
// pairs.
bool parse_password(const std::string &text, uint8_t out[12])
{
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		// A last line without a newline ends at the end of the text. start then becomes size + 1,
		// which ends the loop.
		if (end == std::string::npos)
			end = text.size();
		std::string line;
		for (size_t i = start; i < end; i++)
			if (!std::isspace(static_cast<unsigned char>(text[i])))
				line += text[i];
		start = end + 1;
		if (line.empty() || line[0] == '#')
			continue;
		if (line.size() != 24)
			return false;
		for (int i = 0; i < 12; i++) {
			if (!std::isxdigit(static_cast<unsigned char>(line[2 * i])) ||
			    !std::isxdigit(static_cast<unsigned char>(line[2 * i + 1])))
				return false;
			// The first digit of a pair forms the high half of the byte, the second the low half.
			out[i] = static_cast<uint8_t>(common_hex_char_value(line[2 * i]) << 4 |
						      common_hex_char_value(line[2 * i + 1]));
		}
		explicit_bzero(line.data(), line.size());
		return true;
	}
	return false;
}

/* malloc, repeated until it succeeds (at least one byte). */
uint8_t *alloc_retry(int64_t size)
{
	// The memory comes back zeroed, is never null and must be released with std::free. The minimum
	// of one byte matters because calloc may answer null for size 0, and this loop would then
	// never end.
	void *p;
	while (!(p = std::calloc(static_cast<size_t>(std::max<int64_t>(size, 1)), 1)))
		usleep(1000);
	return static_cast<uint8_t *>(p);
}

} // namespace

void fw_set_boot_password_file(const char *path)
{
	// The string keeps its own copy, so the caller's path need not outlive the call.
	g_password_file = path ? path : MCU_FLASHER_PASSWORD_FILE;
}

// The checks run on the open descriptor rather than on the path, so the file that is checked is
// the file that is read, even if the path is replaced in between.
int32_t fw_read_boot_password(uint8_t out[12])
{
	const char *path = g_password_file.c_str();
	// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
	// O_CLOEXEC keeps the descriptor out of programs started meanwhile.
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	struct stat st {};
	// The order counts: fstat needs a valid descriptor, and st holds real values only after fstat
	// worked. The 4096-byte limit bounds the buffer allocated below.
	if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) {
		if (fd >= 0)
			close(fd);
		LOG(FW_LOG_ERROR, "Can't read the boot password file, %s", path);
		return -1;
	}
	/* A secret that others can read is refused, as ssh does with keys. */
	if (st.st_mode & 077) {
		// Any permission bit for group or others leads here: 0640 & 077 leaves 040 and is refused,
		// 0600 & 077 leaves 0 and passes.
		close(fd);
		LOG(FW_LOG_ERROR, "The boot password file must be accessible to its owner only, %s", path);
		return -1;
	}
	std::string text(static_cast<size_t>(st.st_size), '\0');
	ssize_t n = read(fd, text.data(), text.size());
	close(fd);
	// A read shorter than the file counts as a failure, so a cut password line is never parsed. An
	// empty file passes the length test but holds no password line, so it fails in parse_password.
	bool ok = n == st.st_size && parse_password(text, out);
	// The file's text is wiped before the result is looked at, so this covers both outcomes.
	explicit_bzero(text.data(), text.size());
	if (!ok) {
		LOG(FW_LOG_ERROR, "The boot password file holds no 24-digit hexadecimal value, %s", path);
		return -1;
	}
	return 0;
}

int32_t wcp_convert_moto_hex2bin(const char *path, uint8_t *buffer, int32_t capacity)
{
	FILE *f = path ? std::fopen(path, "r") : nullptr;
	if (!f) {
		LOG(FW_LOG_ERROR, "Can't open HEX file, %s", path ? path : "");
		return -1;
	}
	char line[1024];
	int32_t stored = 0, number = 0;
	// The result starts as failure, and only the end of the file replaces it with the stored
	// count. A break anywhere else in the loop therefore gives -1, and buffer may by then hold the
	// data of earlier records.
	int32_t result = -1;
	for (;;) {
		// fgets returns null both at the end of the file and on a read error; ferror tells them
		// apart.
		if (!std::fgets(line, sizeof(line), f)) {
			result = std::ferror(f) ? -1 : stored;
			break;
		}
		number++;
		size_t len = std::strlen(line);
		if (len < 2)
			break;
		// The buffer takes 1023 characters, newline included. A line without a newline is accepted
		// only at the end of the file; otherwise it was cut and the rest would be taken for a new
		// line.
		if (line[len - 1] == '\n')
			line[--len] = '\0';
		else if (!std::feof(f)) {
			LOG(FW_LOG_ERROR, "S-record line %d is too long", number);
			break;
		}
		if (len && line[len - 1] == '\r')
			line[--len] = '\0';
		if (line[0] != 'S')
			continue;
		// The record type gives the address width in hex digits. Every other type yields 0 and is
		// skipped: S0 and S7 silently, the rest, such as S5 or S9, with a debug line.
		int address_digits = line[1] == '1' ? 4 : line[1] == '2' ? 6 : line[1] == '3' ? 8 : 0;
		if (!address_digits) {
			if (line[1] != '0' && line[1] != '7')
				LOG(FW_LOG_DEBUG, "Can't parser data, %s\n", line);
			continue;
		}
		/* The record ends at the first blank. */
		len = std::strcspn(line, " \t");
		/* Count, address, data and checksum, all as hex pairs. */
		const char *hex = line + 2;
		// 'S' and the type digit are known to be there, so len is at least 2 and the subtraction
		// cannot wrap.
		size_t digits = len - 2;
		// The least a record can hold is count, address and checksum, which is 8 digits for S1. A
		// record without data bytes is accepted and adds nothing.
		bool ok = digits >= static_cast<size_t>(2 + address_digits + 2) && digits % 2 == 0;
		for (size_t i = 0; ok && i < digits; i++)
			ok = std::isxdigit(static_cast<unsigned char>(hex[i])) != 0;
		if (!ok) {
			LOG(FW_LOG_ERROR, "Invalid S-record, line:%d", number);
			break;
		}
		auto byte_at = [&](size_t pair) {
			return static_cast<uint8_t>(common_hex_char_value(hex[2 * pair]) << 4 |
						    common_hex_char_value(hex[2 * pair + 1]));
		};
		size_t pairs = digits / 2;
		uint8_t count = byte_at(0);
		uint8_t sum = 0;
		for (size_t i = 0; i + 1 < pairs; i++)
			sum = static_cast<uint8_t>(sum + byte_at(i));
		// The count covers everything after itself, and the checksum is the ones' complement of
		// the sum of all bytes before it. In S1051000ABCD72 there are 6 pairs and the count is 5;
		// 05+10+00+AB+CD ends in 8D, whose complement is 72.
		if (count != pairs - 1 || static_cast<uint8_t>(~sum) != byte_at(pairs - 1)) {
			LOG(FW_LOG_ERROR, "Invalid S-record, byte count or checksum wrong, line:%d", number);
			break;
		}
		// Data start after the count byte and the address. For S1051000ABCD72, first is 1 + 2 = 3
		// and data is 6 - 1 - 3 = 2, the bytes AB and CD. The length check above keeps data from
		// going below zero.
		size_t first = 1 + static_cast<size_t>(address_digits / 2);
		size_t data = pairs - 1 - first;
		// The whole record is tested before a byte of it is stored, so buffer is never overrun.
		// Filling it exactly also counts as too much; capacity has to exceed the data by at least
		// one.
		if (static_cast<int64_t>(stored) + static_cast<int64_t>(data) >= capacity)
			break;
		for (size_t i = 0; i < data; i++)
			buffer[stored++] = byte_at(first + i);
	}
	std::fclose(f);
	return result;
}

int32_t wcp_send_and_ack(fw_update_param *param, int32_t wait_s, const uint8_t *frame, int32_t length,
			 int32_t with_checksum, uint8_t expected, uint8_t *received)
{
	if (!param || !frame || length < 1)
		return -1;
	// secret is fixed at false here, so a failed exchange logs the first byte of the frame. The
	// password takes the rom_frame path instead, with secret set.
	return send_and_ack(param, wait_s, frame, length, with_checksum != 0, expected, received, false);
}

// The dialogue is strictly ordered: sync byte, command byte, password, address and length, image.
// Each step waits for its answer, and the first failure ends the transfer. fw_send_wcp_image
// resets the chip before it calls again, so a new try starts from the sync byte.
int32_t wcp_ram_transfer(fw_update_param *param, const uint8_t *image, int32_t length)
{
	if (!param || !image || length < 1)
		return -1;
	// The length travels in a 16-bit field, so 65535 bytes is the most one transfer can announce.
	if (length > 0xFFFF) {
		LOG(FW_LOG_ERROR, "Programming routine too large for one RAM transfer, size:%d", length);
		return -1;
	}
	uint8_t stale[16];
	// Takes leftover bytes off the port before the dialogue starts, as the next byte read is taken
	// for the answer to the sync byte. Finding nothing is fine, so the count is ignored.
	uart_read_data(param->uart, stale, sizeof(stale), 1);
	LOG(FW_LOG_PART, "RAM transfer command starting ...");

	uint8_t got = rom_sync;
	// This step expects its own byte, 0x86, back instead of rom_ack. It is sent once only; a retry
	// means a new reset in fw_send_wcp_image.
	int32_t r = send_and_ack(param, reply_wait_s, &rom_sync, 1, false, rom_sync, &got, false);
	if (r != 0) {
		LOG(FW_LOG_ERROR, "Setting Baudrate error!!! send=0x%X, received=0x%X\n", rom_sync, r == -1 ? rom_sync : got);
		return r;
	}
	usleep(1000);

	bool gave_up;
	LOG(FW_LOG_DEBUG, "RAM transfer, Sending 3 bytes ...");
	r = rom_frame(param, &rom_ack, 1, false, false, &got, &gave_up);
	if (r != 0) {
		// After three answers with bit 0 set this line is left out; send_and_ack has already
		// logged each of them.
		if (!gave_up)
			LOG(FW_LOG_ERROR, "Start RAM transfer error!!! send=0x%X, received=0x%X\n", rom_ack, got);
		return r;
	}

	LOG(FW_LOG_DEBUG, "RAM transfer, Sending 5~17 bytes ...");
	uint8_t password[12];
	if (fw_read_boot_password(password) != 0)
		return -1;
	r = rom_frame(param, password, sizeof(password), true, true, &got, &gave_up);
	// Wiped before r is tested, so the password is gone from the stack whether the ROM took it or
	// not.
	explicit_bzero(password, sizeof(password));
	if (r != 0) {
		if (!gave_up)
			LOG(FW_LOG_ERROR, "Send Password error!!! received=0x%X\n", got);
		return r;
	}

	LOG(FW_LOG_DEBUG, "RAM transfer, Sending 19~25 bytes ...");
	uint8_t where[6];
	put_u32(where, WCP_RAM_ADDRESS);
	// The length counts the image bytes alone, without the checksum byte that follows them. The
	// check at the top makes the cast lossless.
	put_u16(where + 4, static_cast<uint16_t>(length));
	r = rom_frame(param, where, sizeof(where), true, false, &got, &gave_up);
	if (r != 0)
		return r;

	LOG(FW_LOG_DEBUG, "RAM transfer, Sending 27~m bytes ...");
	// The whole image is one frame with a single checksum byte, so a resend repeats all of it.
	r = rom_frame(param, image, length, true, false, &got, &gave_up);
	if (r != 0)
		return r;
	LOG(FW_LOG_PART, "RAM transfer command completed.");
	return 0;
}

// Three steps: the command byte and its echo, six parameter bytes with checksum and their echo,
// then one result byte. Neither echo is retried here, unlike in command_byte. The result gets the
// longer wait of 30 s.
int32_t wcp_send_cmd_param_recv_ret(fw_update_param *param, uint8_t command, uint32_t param1, uint16_t param2,
				    uint8_t *result, int32_t check)
{
	if (!param)
		return -1;
	LOG(FW_LOG_DEBUG, "Send pattern 1 command, cmd:0x%02X, param1:0x%08X , param2:0x%04X", command, param1, param2);
	uint8_t got = command;
	int32_t r = send_and_ack(param, reply_wait_s, &command, 1, false, command, &got, false);
	if (r != 0)
		return r;
	LOG(FW_LOG_DEBUG, "Send pattern 1 command, sending 3 byte");
	uint8_t frame[6];
	put_u32(frame, param1);
	put_u16(frame + 4, param2);
	got = command;
	r = send_and_ack(param, reply_wait_s, frame, 6, true, command, &got, false);
	if (r != 0) {
		LOG(FW_LOG_DEBUG, "pattern 1 command error, ACK:0x%02X", got);
		return r;
	}
	LOG(FW_LOG_DEBUG, "pattern 1 command, receiving last byte");
	uint8_t value = 0;
	if (!read_byte(param->uart, result_wait_s, &value)) {
		LOG(FW_LOG_DEBUG, "pattern 1 command fail, ret:%d, result:0x%02X", -1, value);
		// A missing result byte gives -3, while silence at either echo before it gives -1.
		return -3;
	}
	// Stored before the check, so the caller can log the byte even when it is not the expected
	// one. If no byte came, *result keeps its old value.
	if (result)
		*result = value;
	if (!check) {
		LOG(FW_LOG_DEBUG, "pattern 1 command completed, result:0x%02X", value);
		return 0;
	}
	LOG(FW_LOG_DEBUG, "pattern 1 command %s, result:0x%02X", value == command ? "completed" : "fail", value);
	return value == command ? 0 : -3;
}

int32_t wcp_protect_cmd(fw_update_param *param, int32_t block, uint8_t value, uint8_t *result)
{
	const char *form = result ? "Get" : "set";
	LOG(FW_LOG_PART, "%s protect command, block no:%d , protect:0x%02X", form, block, value);
	// The block number fills the high byte, and the low byte holds the new value or 0xFF for a
	// query. Setting block 1 to 0 sends 0x0100, reading block 1 sends 0x01FF; value is not sent
	// when reading.
	uint16_t p2 = static_cast<uint16_t>(block * 256 + (result ? 0xFF : value));
	// The check is off for a query because the byte that comes back is the protection state, not
	// an echo of the command.
	int32_t r = wcp_send_cmd_param_recv_ret(param, WCP_CMD_PROTECT, 0xFFFFFFFF, p2, result, result ? 0 : 1);
	LOG(FW_LOG_PART, "%s protect command %s, result:0x%02X", form, r == 0 ? "completed" : "fail",
	    result ? *result : 0xFEFE);
	return r;
}

int32_t wcp_flash_block_erase(fw_update_param *param, uint32_t address, uint16_t size)
{
	LOG(FW_LOG_PART, "Block erase command, start address:0x%08X , size:0x%04X", address, size);
	uint8_t value = 0;
	// With check set, 0 means that the result byte came and was the erase command byte itself,
	// 0x40.
	int32_t r = wcp_send_cmd_param_recv_ret(param, WCP_CMD_BLOCK_ERASE, address, size, &value, 1);
	LOG(FW_LOG_PART, "Block erase command %s, result:0x%02X", r == 0 ? "completed" : "fail", value);
	return r;
}

int32_t wcp_blank_check(fw_update_param *param, uint32_t address, uint16_t size)
{
	LOG(FW_LOG_PART, "Blank check command, start address:0x%08X , size:0x%04X", address, size);
	uint8_t value = 0;
	// As with the erase, success is the command byte, here 0x70, coming back as the result; any
	// other byte gives -3.
	int32_t r = wcp_send_cmd_param_recv_ret(param, WCP_CMD_BLANK_CHECK, address, size, &value, 1);
	LOG(FW_LOG_PART, "Blank check command %s, result:0x%02X", r == 0 ? "completed" : "fail", value);
	return r;
}

// For each block the command and its parameters go over param->uart, then the 256 data bytes,
// their checksum and the two answers over the second handle. Only the command byte is retried; any
// later failure ends the whole write and leaves the blocks before it written.
int32_t wcp_write_data_to_flash(fw_update_param *param, const uint8_t *image, int32_t length)
{
	if (!param)
		return -1;
	// The progress text moves the cursor up one line before printing, and this newline gives it a
	// line to go back over.
	std::printf("\n");
	if (length < 1) {
		LOG(FW_LOG_PART, "Write data to flash command completed");
		return 0;
	}
	int32_t written = 0, last_percent = -1;
	uint32_t address = WCP_FLASH_ADDRESS;
	while (written < length) {
		// stop is looked at only between blocks, so a signal does not cut a block short halfway.
		if (param->stop) {
			LOG(FW_LOG_PART, "Write data to flash command stopped, wrote size:%d", written);
			return -1;
		}
		// An image of 600 bytes goes out as blocks of 256, 256 and 88 bytes.
		int32_t block = std::min(WCP_BLOCK_SIZE, length - written);
		/* The data go through a second handle on the same port, at the
		 * port's configured speed. */
		uart_handle *data = uart_open(param->uart_dev, param->baud_rate, 0, 8, 0, 1000);
		// The handle is opened anew for each block, and each way out of the iteration after this
		// test closes it. A new exit has to do the same.
		if (!data) {
			LOG(FW_LOG_PART, "Write data to flash command fail, can't open UART, dev:%s", param->uart_dev);
			return -1;
		}
		std::printf("Write data to flash command, wrote size:%d/%d, send size:%d", written, length, block);
		// The product is formed in 64 bits, as written * 100 would overflow 32 bits from about 21
		// MB on, and images may have 64 MiB. Starting last_percent at -1 makes the first pass
		// print 0%.
		int32_t percent = static_cast<int32_t>(static_cast<int64_t>(written) * 100 / length);
		if (percent != last_percent) {
			std::printf("\x1b[1A       Updating FW, progress:%2d%%, send size:%d / %d\n", percent, block, length);
			last_percent = percent;
		}
		int32_t r = command_byte(param, WCP_CMD_WRITE_BLOCK);
		uint8_t got = WCP_CMD_WRITE_BLOCK;
		if (r == 0)
			r = block_parameters(param, WCP_CMD_WRITE_BLOCK, address, &got);
		if (r != 0) {
			LOG(FW_LOG_PART, "Write data to flash command fail, address:0x%08X, wrote size:%d, ACK:0x%02X",
			    address, written, got);
			uart_close(data);
			return r;
		}
		// A short last block is filled up with zeros: with 88 bytes left, 168 zeros follow. The
		// checksum covers them too, since all 256 bytes are sent.
		uint8_t chunk[WCP_BLOCK_SIZE] = {};
		std::memcpy(chunk, image + written, static_cast<size_t>(block));
		uint8_t sum = checksum_of(chunk, sizeof(chunk));
		if (uart_write_data(data, chunk, sizeof(chunk)) != 0) {
			LOG(FW_LOG_PART, "Write data to flash command fail 1, address:0x%08X, wrote size:%d, send size:%d",
			    address, written, block);
			uart_close(data);
			return -1;
		}
		if (uart_write_data(data, &sum, 1) != 0) {
			LOG(FW_LOG_PART, "Write data to flash command fail 2, address:0x%08X, wrote size:%d, send size:%d",
			    address, written, block);
			uart_close(data);
			return -1;
		}
		got = 0;
		// Two answers follow the data, each the command byte 0x50. This first one concerns the
		// checksum of the block, the second the result of writing it.
		if (!read_byte(data, reply_wait_s, &got) || got != WCP_CMD_WRITE_BLOCK) {
			LOG(FW_LOG_PART,
			    "Write data to flash command fail, read checksum err, address:0x%08X, wrote size:%d, ACK:0x%02X",
			    address, written, got);
			uart_close(data);
			return -3;
		}
		// Cleared again so that the log shows 0 rather than the first answer when the second one
		// never comes.
		got = 0;
		if (!read_byte(data, reply_wait_s, &got) || got != WCP_CMD_WRITE_BLOCK) {
			LOG(FW_LOG_PART,
			    "Write data to flash command fail, wrote result err, address:0x%08X, wrote size:%d, ACK:0x%02X",
			    address, written, got);
			uart_close(data);
			return -3;
		}
		written += block;
		address += static_cast<uint32_t>(block);
		uart_close(data);
	}
	LOG(FW_LOG_PART, "Write data to flash command completed");
	return 0;
}

// Same block scheme as the write, but everything runs over param->uart. buffer must have room for
// length bytes.
int32_t wcp_read_flash(fw_update_param *param, uint8_t *buffer, int32_t length)
{
	if (!param)
		return -1;
	std::printf("\n");
	if (length < 1) {
		LOG(FW_LOG_PART, "Read data from flash command completed");
		return 0;
	}
	int32_t count = 0, last_percent = -1;
	uint32_t address = WCP_FLASH_ADDRESS;
	while (count < length) {
		if (param->stop) {
			LOG(FW_LOG_PART, "Read data from flash command stopped, read size:%d", count);
			return -1;
		}
		int32_t block = std::min(WCP_BLOCK_SIZE, length - count);
		int32_t percent = static_cast<int32_t>(static_cast<int64_t>(count) * 100 / length);
		if (percent != last_percent) {
			std::printf("\x1b[1A       Reading Flash, progress:%2d%%, read size:%d\n", percent, block);
			last_percent = percent;
		}
		int32_t r = command_byte(param, WCP_CMD_READ_BLOCK);
		uint8_t got = WCP_CMD_READ_BLOCK;
		if (r == 0)
			r = block_parameters(param, WCP_CMD_READ_BLOCK, address, &got);
		if (r != 0) {
			LOG(FW_LOG_PART, "Read data from flash command fail, address:0x%08X, wrote size:%d, ACK:0x%02X",
			    address, count, got);
			return r;
		}
		int32_t n = read_full(param->uart, buffer + count, block, reply_wait_s);
		uint8_t tail;
		// One more byte follows the data and has to be taken off the port, or the next
		// command_byte would read it as its echo.
		if (n < block || !read_byte(param->uart, reply_wait_s, &tail)) {
			LOG(FW_LOG_PART, "Read data from flash command fail, readed size:%d, address:0x%08X, read size:%d", n,
			    address, count);
			return -3;
		}
		count += block;
		address += static_cast<uint32_t>(block);
	}
	LOG(FW_LOG_PART, "Read data from flash command completed");
	return 0;
}

// This exchange is written out instead of using wcp_send_cmd_param_recv_ret because its result is
// two bytes wide. *checksum is written only when both have arrived.
int32_t wcp_get_fw_checksum(fw_update_param *param, uint32_t address, uint16_t size, uint32_t *checksum)
{
	if (!param)
		return -1;
	LOG(FW_LOG_PART, "Get FW checksum command ...");
	uint8_t command = WCP_CMD_CHECKSUM, got = command;
	int32_t r = send_and_ack(param, reply_wait_s, &command, 1, false, command, &got, false);
	if (r != 0)
		return r;
	LOG(FW_LOG_DEBUG, "Get FW checksum , sending 3 byte");
	uint8_t frame[6];
	put_u32(frame, address);
	put_u16(frame + 4, size);
	got = command;
	r = send_and_ack(param, reply_wait_s, frame, 6, true, command, &got, false);
	if (r != 0) {
		LOG(FW_LOG_DEBUG, "Get FW checksum error, ACK:0x%02X", got);
		return r;
	}
	uint8_t high = 0, low = 0;
	uint32_t sum = 0;
	int32_t n = uart_read_data(param->uart, &high, 1, result_wait_s);
	if (n == 1) {
		// The high byte comes first: 0x12 followed by 0x34 gives 0x1234.
		sum = static_cast<uint32_t>(high) << 8;
		n = uart_read_data(param->uart, &low, 1, result_wait_s);
	}
	if (n != 1) {
		LOG(FW_LOG_DEBUG, "Get FW checksum command fail, receive:%d", n);
		LOG(FW_LOG_PART, "Get FW checksum command %s, checksum:0x%04X", "fail", sum);
		return -3;
	}
	sum |= low;
	if (checksum)
		*checksum = sum;
	uint8_t tail;
	// Takes a closing byte off the port so that it is not read as the answer to the next command.
	// The sum is already complete, so its absence only costs the wait and is no failure.
	read_byte(param->uart, result_wait_s, &tail);
	LOG(FW_LOG_PART, "Get FW checksum command %s, checksum:0x%04X", "completed", sum);
	return 0;
}

void fw_tmpm342_switch_mode(fw_update_param *param, int32_t single_boot)
{
	if (!param)
		return;
	int32_t boot_level = single_boot ? 0 : 1;
	if (param->gpio_type != 0) {
		if (param->tca) {
			// Reset is held low while the boot pin changes and is released afterwards, so the chip
			// starts with the new level in place.
			tca9538_set_get_pin(param->tca, param->reset_gpio, 1, 0);
			tca9538_set_get_pin(param->tca, param->boot_gpio, 1, boot_level);
			tca9538_set_get_pin(param->tca, param->reset_gpio, 1, 1);
			usleep(1000);
		}
	} else {
		// Here the boot pin is set first, then reset goes high, low and high again, so the chip
		// sees a full low pulse whatever level the pin had. The four pauses take 400 ms in all.
		ambac_gpio_set_status(param->boot_gpio, boot_level);
		usleep(100000);
		ambac_gpio_set_status(param->reset_gpio, 1);
		usleep(100000);
		ambac_gpio_set_status(param->reset_gpio, 0);
		usleep(100000);
		ambac_gpio_set_status(param->reset_gpio, 1);
		usleep(100000);
	}
	LOG(FW_LOG_INFO, "Switch TMPM342 to %s\n", single_boot ? "Single boot mode" : "Normal mode");
}

// The clock starts before the file is read, so the conversion counts against budget_s. The budget
// is tested only after an attempt, so at least one is made and a slow one may run past it.
int32_t fw_send_wcp_image(fw_update_param *param, int32_t budget_s)
{
	if (!param)
		return -1;
	int64_t start = common_get_monotonic_us();
	int64_t size = common_get_file_size(param->wcp_path);
	if (size < 1 || size > max_routine_file)
		return -1;
	uint8_t *image = alloc_retry(size);
	// The file size is a sufficient capacity: each data byte takes two hex digits in the file, so
	// the binary form is always smaller than the text.
	int32_t length = wcp_convert_moto_hex2bin(param->wcp_path, image, static_cast<int32_t>(size));
	if (length < 1) {
		std::free(image);
		return -1;
	}
	int32_t r;
	for (;;) {
		fw_tmpm342_switch_mode(param, 1);
		r = wcp_ram_transfer(param, image, length);
		usleep(100000);
		// Leaving here keeps the r of the last attempt, so a transfer that succeeded just past the
		// budget, or as a stop arrived, still returns 0.
		if (common_get_monotonic_us() - start >= static_cast<int64_t>(budget_s) * 1000000 || param->stop)
			break;
		if (r == 0)
			break;
	}
	std::free(image);
	// The -3 of a wrong answer is folded into -1; callers learn only whether the routine was
	// loaded.
	return r == 0 ? 0 : -1;
}

// The steps depend on their order: the routine must be in RAM before its commands can be used,
// protection is lifted before the erase, and the flash is erased and checked blank before the
// write. The chip is left in single boot mode, as nothing here switches it back.
int32_t fw_update(fw_update_param *param)
{
	if (!param || !param->wcp_path[0])
		return -1;
	int64_t size = common_get_file_size(param->fw_path);
	if (size < 0 || size > max_image_file) {
		LOG(FW_LOG_ERROR, "Open FW image fail, %s", param->fw_path);
		return -1;
	}
	uint8_t *image = alloc_retry(size);
	FILE *f = std::fopen(param->fw_path, "rb");
	bool read_ok = f && std::fread(image, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
	if (f)
		std::fclose(f);
	if (!read_ok) {
		LOG(FW_LOG_ERROR, "Open FW image fail, %s", param->fw_path);
		// readback does not exist yet, so this path frees image itself instead of going to out.
		std::free(image);
		return -1;
	}
	int32_t length = static_cast<int32_t>(size);
	uint8_t *readback = alloc_retry(size);
	// These variables stand before the first goto because C++ forbids a jump past an
	// initialisation into its scope. r of the blank check sits in a block of its own for the same
	// reason.
	int32_t result = -1;
	uint8_t protect = 0xFF;
	uint32_t sum = 0;
	int diff;

	std::puts("==> Sending WCP protocol image to MCU...");
	if (fw_send_wcp_image(param, 5) != 0) {
		LOG(FW_LOG_ERROR, "Send WCP bin file(programming routine) fail");
		goto out;
	}
	std::puts("    Send WCP protocol image to MCU completed\n");
	usleep(50000);

	std::puts("==> Getting protect bit...");
	if (wcp_protect_cmd(param, 1, 0xFF, &protect) != 0) {
		LOG(FW_LOG_ERROR, "Send protect command fail");
		goto out;
	}
	std::puts("    completed\n");
	if (protect != 0)
		wcp_protect_cmd(param, 1, 0, nullptr);

	std::puts("==> Erasing flash...");
	if (wcp_flash_block_erase(param, 0xFFFFFFFF, 0xFFFF) != 0) {
		LOG(FW_LOG_ERROR, "Block erase command fail, cnt:%d", 0);
		goto out;
	}
	LOG(FW_LOG_INFO, "Block erase completed, cnt:%d, ret:0x%02X", 0, 0);
	{
		int32_t r = wcp_blank_check(param, 0xFFFFFFFF, 0xFFFF);
		// Only the low byte is printed: 0 shows as 0x00, -1 as 0xFF and -3 as 0xFD.
		LOG(FW_LOG_INFO, "Blank check completed, cnt:%d, ret:0x%02X", 0, static_cast<unsigned>(r) & 0xff);
		if (r != 0) {
			LOG(FW_LOG_ERROR, "Blank check command fail, cnt:%d", 0);
			goto out;
		}
	}
	std::puts("    completed\n");

	std::puts("==> Updating FW to MCU...");
	if (wcp_write_data_to_flash(param, image, length) != 0) {
		LOG(FW_LOG_ERROR, "Update data to flash fail");
		goto out;
	}
	std::puts("    completed\n");

	std::puts("==> Get FW sum value...");
	if (wcp_get_fw_checksum(param, 0xFFFFFFFF, 0xFFFF, &sum) != 0) {
		LOG(FW_LOG_ERROR, "Get FW checksum fail");
		goto out;
	}
	std::puts("    completed\n");

	std::puts("==> read data from flash...");
	if (wcp_read_flash(param, readback, length) != 0) {
		LOG(FW_LOG_ERROR, "Read data from flash fail");
		goto out;
	}
	std::puts("    read completed, comparing ...");
	// An equal read-back is the only way to result 0; each failure before it leaves -1 in place.
	diff = std::memcmp(image, readback, static_cast<size_t>(length));
	if (diff == 0) {
		std::puts("    completed\n");
		result = 0;
		goto out;
	}
	// Lists every differing byte, which can be long, so a stop signal cuts it short. The result
	// stays -1 either way.
	for (int32_t i = 0; i < length && !param->stop; i++)
		if (image[i] != readback[i])
			std::printf("Diff , index:%d , %02X , %02X\n", i, image[i], readback[i]);
	LOG(FW_LOG_ERROR, "Verifty FW data fail, ret:%d", diff);
// Success and failure both pass here, so the two buffers are released in one place.
out:
	std::free(image);
	std::free(readback);
	return result;
}
