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
 *   mw set_ae_speed N | mw set_ce_boost A B C D
 *   fault [KIND [ARG]]    scene [KEY VALUE]
 * The reply is the command's exit status and the text it prints.
 */
#ifndef PLATFORM_BOARD_VIDEO_H
#define PLATFORM_BOARD_VIDEO_H

#include "platform/iav.h"

#include <atomic>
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

/* The 3A statistics of the newest picture of stream 0 and the exposure
 * state (the image middleware's getters on the board read them too). AE
 * tiles: y = mean luma x 16, p = pixels above 200 (sampled), q = mean luma
 * x 16; AWB tiles: the colour sums in the sensor's colour-filter cells
 * (top left, top right, bottom left, bottom right; the two green cells
 * share the green sum) and the tile's pixel count. */
#define BOARD_AAA_COLUMNS 16
#define BOARD_AAA_ROWS 12
#define BOARD_AAA_TILES (BOARD_AAA_COLUMNS * BOARD_AAA_ROWS)
struct board_aaa_stats {
	uint32_t seq; /* pictures measured so far; 0: none yet */
	uint8_t ae_columns, ae_rows, awb_columns, awb_rows;
	uint16_t ae[BOARD_AAA_TILES][3];
	uint32_t awb[BOARD_AAA_TILES][4];
	uint32_t awb_count[BOARD_AAA_TILES];
	uint16_t ae_luma[2]; /* mean and high luma, 0..1023 */
	uint16_t cfa_luma, ae_target;
	int32_t min_shutter, max_shutter, max_gain_db, frame_time, shutter, gain_db;
	uint32_t agc_step; /* dB per gain index, 24 fractional bits */
	int32_t hdr_mode;
};
#define BOARD_VIDEO_IOC_AAA_STATS _IOR('V', 0x02, struct board_aaa_stats)

/* The driver's status page, a read-only mapping of /dev/iav at
 * BOARD_VIDEO_STATUS_OFFSET. camd's frame reader asks every stream's state
 * before each frame and its 3A loop asks for statistics every few
 * milliseconds; on the board each ask would be a round trip to boardd. boardd
 * rewrites the page under its chip lock whenever what those requests return
 * may have changed, so the platform layer answers them from the page exactly
 * as boardd would (see board_ioctl). A seqlock: seq is odd while boardd
 * writes; a reader copies, then checks that seq is still the even value it
 * began with. */
struct board_video_status {
	std::atomic<uint32_t> seq;
	std::atomic<uint32_t> aaa_seq; /* board_aaa_stats::seq of the newest statistics */
	struct stream {
		std::atomic<int32_t> state, stream_type, width, height;
		std::atomic<uint32_t> frame_interval;
	} streams[IAV_MAX_STREAMS]; /* as IAV_IOC_QUERY_INFO's IAV_INFO_STREAM gives them */
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free,
	      "shared between processes");
static_assert(sizeof(board_video_status) <= 4096);
#define BOARD_VIDEO_STATUS_OFFSET (132ull << 20)
#define BOARD_VIDEO_STATUS_LENGTH 4096ull

#endif
