/*
 * fw_update.h - the TMPM342 side of mcu_flasher: the boot ROM's serial RAM
 * transfer that loads the programming routine, and the routine's commands
 * that erase, write, check and read the flash.
 *
 * Numbers go most significant byte first; a frame's checksum byte brings
 * its byte sum to zero. Every call answers 0 when it worked, -1 when the
 * port or a file let it down (including silence past the wait) and -3 when
 * the chip answered something else than expected. Log lines carry the
 * module name "fw_update".
 *
 * The boot ROM's 12-byte password is read from a root-only file
 * (MCU_FLASHER_PASSWORD_FILE, a build option): one line of 24 hexadecimal
 * digits, '#' lines are comments. It is never logged.
 */
#ifndef MCU_FLASHER_FW_UPDATE_H
#define MCU_FLASHER_FW_UPDATE_H

#include "mcu_flasher/tmpm342_fw.h"

#include <cstdint>

#define WCP_RAM_ADDRESS 0x20000400u /* where the boot ROM loads the routine */
#define WCP_FLASH_ADDRESS 0x3F800000u /* the flash as single boot maps it */
#define WCP_BLOCK_SIZE 256

/* Routine command bytes. */
enum {
	WCP_CMD_CHECKSUM = 0x20,
	WCP_CMD_BLOCK_ERASE = 0x40,
	WCP_CMD_WRITE_BLOCK = 0x50,
	WCP_CMD_READ_BLOCK = 0x60,
	WCP_CMD_BLANK_CHECK = 0x70,
	WCP_CMD_PROTECT = 0x80,
};

/* ---- the programming routine file ---- */

/* Concatenates the data bytes of the S1, S2 and S3 records of path into
 * buffer, in file order (record addresses are not used). Every record's
 * byte count and checksum are checked. The byte count, or -1: the file
 * cannot be opened, a line is empty or longer than 1023 characters, a data
 * record is malformed, or the data reach capacity. */
int32_t wcp_convert_moto_hex2bin(const char *path, uint8_t *buffer, int32_t capacity);

/* ---- exchanges ---- */

/* Sends frame (with its checksum when asked) and reads one reply byte,
 * waiting up to wait_s seconds; the byte goes to *received. 0 when it is
 * expected, -3 otherwise, -1 on a failed write or no reply. */
int32_t wcp_send_and_ack(fw_update_param *param, int32_t wait_s, const uint8_t *frame, int32_t length,
			 int32_t with_checksum, uint8_t expected, uint8_t *received);

/* Loads the routine image into RAM through the boot ROM and starts it. */
int32_t wcp_ram_transfer(fw_update_param *param, const uint8_t *image, int32_t length);

/* One routine command: echo, parameters, result byte (to *result when
 * given; with check the result must equal the command). */
int32_t wcp_send_cmd_param_recv_ret(fw_update_param *param, uint8_t command, uint32_t param1, uint16_t param2,
				    uint8_t *result, int32_t check);

/* Reads (result given) or sets (result nullptr) the protection of block. */
int32_t wcp_protect_cmd(fw_update_param *param, int32_t block, uint8_t value, uint8_t *result);
int32_t wcp_flash_block_erase(fw_update_param *param, uint32_t address, uint16_t size);
int32_t wcp_blank_check(fw_update_param *param, uint32_t address, uint16_t size);

/* Writes / reads length bytes from the start of the flash in 256-byte
 * blocks. A stop signal ends either with -1. */
int32_t wcp_write_data_to_flash(fw_update_param *param, const uint8_t *image, int32_t length);
int32_t wcp_read_flash(fw_update_param *param, uint8_t *buffer, int32_t length);

/* The flash's 16-bit checksum into *checksum. */
int32_t wcp_get_fw_checksum(fw_update_param *param, uint32_t address, uint16_t size, uint32_t *checksum);

/* ---- the update ---- */

/* Resets the microcontroller into single boot (1) or normal mode (0). */
void fw_tmpm342_switch_mode(fw_update_param *param, int32_t single_boot);

/* Resets into single boot and loads the routine, again and again until it
 * is loaded or budget_s seconds have passed or a stop arrived. 0 or -1. */
int32_t fw_send_wcp_image(fw_update_param *param, int32_t budget_s);

/* Loads the routine, unprotects, erases and checks the flash, writes the
 * image, reads its checksum and compares a read-back. 0 or -1. */
int32_t fw_update(fw_update_param *param);

/* ---- the password file ---- */

/* The 12 password bytes into out: 0, or -1 (missing, unreadable,
 * accessible to others than its owner, or malformed). */
int32_t fw_read_boot_password(uint8_t out[12]);

/* Another password file (tests); nullptr restores the built-in path. */
void fw_set_boot_password_file(const char *path);

#endif
