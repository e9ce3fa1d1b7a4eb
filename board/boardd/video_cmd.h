/*
 * video_cmd.h - parsers of the command lines the simulated chip receives
 * from the vendor tool stand-ins (platform/board_video.h): the argument
 * text of one request split into words, and the options of test_encode,
 * test_vin and test_vout read into records. Pure functions, no chip state:
 * boardd's video driver applies the records (video_driver.cpp).
 *
 * Numbers are decimal; a value outside its option's range, an unknown
 * option, a missing value or a stream/buffer option before any stream or
 * buffer letter is refused with a message.
 */
#ifndef BOARD_BOARDD_VIDEO_CMD_H
#define BOARD_BOARDD_VIDEO_CMD_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/* Streams and source buffers the tools address: streams A B C D, buffers
 * X Y J K (main, second, third, fourth). */
#define VIDEO_CMD_STREAMS 4
#define VIDEO_CMD_BUFFERS 4

/* A picture size; -1 when not given. */
struct video_size {
	int w = -1;
	int h = -1;
	bool given() const { return w >= 0; }
};

/* Codecs of a stream format option (-h, -H, -m). */
enum video_codec : int {
	VIDEO_CODEC_UNSET = -1,
	VIDEO_CODEC_H264 = 1,
	VIDEO_CODEC_H265 = 2,
	VIDEO_CODEC_MJPEG = 3,
};

/* Source buffer types (--btype). */
enum video_btype : int {
	VIDEO_BTYPE_UNSET = -1,
	VIDEO_BTYPE_ENC = 0,
	VIDEO_BTYPE_PREV = 1,
	VIDEO_BTYPE_OFF = 2,
};

/* Options of one source buffer; unset fields stay -1. */
struct video_cmd_buffer {
	bool named = false;
	int type = VIDEO_BTYPE_UNSET;
	video_size max, size, in, offset;
	int lens_warp = -1;
	int max_padding_width = -1;
};

/* Options of one stream; unset fields stay -1. */
struct video_cmd_stream {
	bool named = false;
	int buffer = -1;
	int codec = VIDEO_CODEC_UNSET; /* with size: a size of 0x0 removes the format */
	video_size size;
	int rotate = -1, vflip = -1, hflip = -1;
	video_size smax;
	int ff_num = -1, ff_den = -1; /* --frame-factor num/den of the input rate */
	int slice_num = -1, slices_per_info = -1;
	int profile = -1, au_type = -1;
	int bc = -1;                   /* 0 CBR, 1 VBR */
	int64_t bitrate = -1;          /* CBR bit/s */
	int64_t vbr_min = -1, vbr_max = -1;
	int max_i_size_kb = -1, abs_br = -1, cbr_stable = -1;
	int qp_i_min = -1, qp_i_max = -1, qp_p_min = -1, qp_p_max = -1;
	int gop = -1;                  /* --N */
	int quality = -1;              /* MJPEG */
	bool start = false;            /* -e */

	/* True when the stream's format or encoding parameters are set. */
	bool configures() const;
};

/* One test_encode command line. */
struct test_encode_cmd {
	bool idle = false;      /* --idle */
	bool nopreview = false; /* --nopreview */
	int stop_first = -1, stop_last = -1; /* --stop-multi a~b */
	bool vin_given = false; /* -i */
	bool vin_decoder = false; /* -i 0: the decoder input */
	video_size vin;
	int vin_fps = -1;       /* -f */
	int extra_downscale = -1, enc_mode = -1, hdr_mode = -1, mctf_cmpr = -1, dummy_latency = -1;
	int cvbs = -1;          /* 480 or 576 */
	video_cmd_buffer buf[VIDEO_CMD_BUFFERS];
	video_cmd_stream st[VIDEO_CMD_STREAMS];

	/* True when the command lays out buffers or configures a stream (the
	 * kind of command a "tool-fail" fault makes fail). */
	bool configures() const;
};

/* One test_vin command line: -m MIRROR (0 none, 1 horizontal, 2 vertical,
 * 3 both). */
struct test_vin_cmd {
	int mirror = -1;
};

/* One test_vout command line: --cvbs 480i|576i --vf n|h|v|hv. */
struct test_vout_cmd {
	int cvbs = -1;  /* 480 or 576 */
	int flip = -1;  /* bit 0 horizontal, bit 1 vertical */
};

/* One test_privacymask command line: -Y -U -V set the mask colour; -x -y
 * -w -h alone place the edit frame (main-buffer pixels); --disable takes
 * the edit frame away. Values may follow their letter or the next word. */
struct test_privacymask_cmd {
	bool disable = false;
	int x = -1, y = -1, w = -1, h = -1;
	int Y = -1, U = -1, V = -1;
	bool colour() const { return Y >= 0; }
};

/* ---- parsing ----
 * Each returns 0 with *out filled, or -1 with *err set. */

/* Splits request text (each word ended by a NUL) into words. An empty
 * text, one without its final NUL, or more than 512 words is refused. */
int video_cmd_split(std::span<const char> text, std::vector<std::string_view> *words, std::string *err);

/* args: the words after the tool name. */
int video_cmd_parse_test_encode(std::span<const std::string_view> args, test_encode_cmd *out, std::string *err);
int video_cmd_parse_test_vin(std::span<const std::string_view> args, test_vin_cmd *out, std::string *err);
int video_cmd_parse_test_vout(std::span<const std::string_view> args, test_vout_cmd *out, std::string *err);
int video_cmd_parse_test_privacymask(std::span<const std::string_view> args, test_privacymask_cmd *out,
				     std::string *err);

/* A whole number in [lo, hi] (decimal, optional sign), or false. */
bool video_cmd_number(std::string_view s, int64_t lo, int64_t hi, int64_t *out);

#endif
