/*
 * board_video.h - the board's own request on /dev/iav, beside the driver's
 * (platform/iav.h): a command line for the simulated chip. The vendor tool
 * stand-ins (test_encode, test_vin, test_vout, test_tuning, resetvin), the
 * image middleware calls of platform/mw.h and board/ctl fault|scene reach
 * boardd through it. Only the board has it; camd never sends it itself.
 *
 * argv[0] names the command:
 *   test_encode ARGS...   test_vin ARGS...   test_vout ARGS...
 *   test_tuning ARGS...   resetvin INDEX
 *   mw set_bin_extern_name NAME | mw start_aaa | mw stop_aaa
 *   fault [KIND [ARG]]    scene [KEY VALUE]
 * The reply is the command's exit status and the text it prints.
 */
#ifndef PLATFORM_BOARD_VIDEO_H
#define PLATFORM_BOARD_VIDEO_H

#include <cstdint>
#include <sys/ioctl.h>

/* Longest argument text (the arguments, each ended by a NUL). */
#define BOARD_VIDEO_TEXT_MAX 8192u
/* Longest reply text. */
#define BOARD_VIDEO_REPLY_MAX 4096u

struct board_video_command {
	int32_t status;                     /* out: exit status, 0 success */
	uint32_t len;                       /* in: bytes of text used */
	char text[BOARD_VIDEO_TEXT_MAX];    /* in: argv, NUL-separated */
	char reply[BOARD_VIDEO_REPLY_MAX];  /* out: NUL-terminated */
};
static_assert(sizeof(board_video_command) == 8 + 8192 + 4096);
#define BOARD_VIDEO_IOC_COMMAND _IOWR('V', 0x01, struct board_video_command)

#endif
