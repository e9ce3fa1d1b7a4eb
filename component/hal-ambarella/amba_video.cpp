/*
 * amba_video.cpp - encoder and video-input set-up.
 *
 * Sections: record and helpers; command texts (pure); video input; set
 * video settings (job 2); force IDR; privacy masks; job handler and 3A
 * thread; open / close; posting wrappers; shutter list; test hooks.
 */
#include "component/hal-ambarella/amba_video.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/ini_parser.h"
#include "common_functions/job_queue.h"
#include "component/hal-ambarella/amba_mask_memory.h"
#include "component/events/image_process_center.h"
#include "platform/iav.h"
#include "platform/mw.h"
#include "platform/platform.h"

namespace {

/* ================================ record and helpers ================================ */

enum {
	// Job numbers that post sends and job_handler switches on. The two parameters change meaning
	// with the number: pointers for the information and set-up jobs, a sensor and stream for the
	// IDR, a flag, count or slot for the masks.
	JOB_IDLE = 0,
	JOB_VIN_INFO = 1,
	JOB_SET_VIDEO = 2,
	JOB_STREAM_STATUS = 3,
	JOB_FORCE_IDR = 4,
	JOB_PM_SET = 5,
	JOB_PM_ENABLE = 6,
	JOB_PM_CLEAR = 7,
};

const char IDLE_COMMAND[] = "/usr/local/bin/test_encode --nopreview --idle  >/dev/null";

// The one record of the module: amvideo_init creates it, g_video publishes it, amvideo_close
// deletes it. Jobs run from its queue and keep in status, last_config and last_vin_fps what the
// encoder was last given, so that the next request can tell whether the buffers need a new layout.
struct amba_video_setting_s {
	int32_t iav_fd = -1;
	// Stays 0 until the 3A thread has copied what it needs; job_handler waits for it before
	// running a job.
	std::atomic<int32_t> start_3a_flag{0};
	int32_t tuning = 0;
	job_queue *jobq = nullptr;
	amvideo_vin_info vin{};
	std::mutex mask_lock;
	// Mask corners in picture pixels, kept while masks are disabled so that enabling can draw them
	// again.
	amvideo_pm_rect masks[AMVIDEO_PM_SLOTS]{};
	int32_t last_vin_fps = 0;
	video_setting status{};
	avail_config last_config{};
	char adj_bin[32] = {};
	char adj_bin_hdr[32] = {};
	uint8_t *pm_buffer = nullptr;
	size_t pm_length = 0;
	/* The image masks' cells; the mask memory also carries the PTZ masks. */
	std::vector<uint8_t> pm_layer;
};

std::atomic<amba_video_setting_s *> g_video{nullptr};
std::atomic<amvideo_system_function> g_system{nullptr};
std::atomic<int32_t> g_sleep_percent{100};
amvideo_config_int_function g_config_int = nullptr;
amvideo_model_default_function g_model_default = nullptr;

int run_shell(const char *command)
{
	amvideo_system_function f = g_system.load();
	return f ? f(command) : system(command);
}

void sleep_ms(int64_t ms)
{
	// Waits can be scaled: 200 ms at 10 percent is 20 ms, and at 0 percent there is no wait.
	int64_t scaled = ms * g_sleep_percent.load() / 100;
	if (scaled > 0)
		usleep(static_cast<useconds_t>(scaled * 1000));
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
	// The first pass measures as well as writes: vsnprintf returns the full length, so a text of
	// 600 characters gets a second pass into 601 bytes and is then cut to 600. The argument list
	// is restarted because the first pass has used it up. A formatting error yields an empty
	// string.
	char buffer[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buffer, sizeof(buffer), fmt, ap);
	va_end(ap);
	if (n < static_cast<int>(sizeof(buffer)))
		return std::string(buffer, n > 0 ? n : 0);
	std::string out(static_cast<size_t>(n) + 1, '\0');
	va_start(ap, fmt);
	vsnprintf(out.data(), out.size(), fmt, ap);
	va_end(ap);
	out.resize(static_cast<size_t>(n));
	return out;
}

char stream_letter(int32_t i) { return "ABCD"[i & 3]; }
char buffer_letter(int32_t b) { return "XYJK"[b & 3]; }

// Bit 0 of the orientation is the quarter turn; the upper bits choose the flips: 2 and 3 both, 4
// and 5 horizontal, 6 and 7 vertical. A code outside 0..7 counts as 0.
const char *rotation_option(int32_t orientation)
{
	static const char *const options[8] = {
		"--rotate 0 --vflip 0 --hflip 0", "--rotate 1 --vflip 0 --hflip 0",
		"--rotate 0 --vflip 1 --hflip 1", "--rotate 1 --vflip 1 --hflip 1",
		"--rotate 0 --vflip 0 --hflip 1", "--rotate 1 --vflip 0 --hflip 1",
		"--rotate 0 --vflip 1 --hflip 0", "--rotate 1 --vflip 1 --hflip 0",
	};
	return options[(orientation >= 0 && orientation <= 7) ? orientation : 0];
}

/* The encode mode used for an orientation code. */
int32_t encode_mode_for(const avail_config &config, int32_t orientation)
{
	// Only a turned picture (odd code) uses the rotating mode, and only if the combination has
	// one.
	if (config.rotate_encode_mode >= 0 && (orientation & 1))
		return config.rotate_encode_mode;
	return config.encode_mode;
}

void fix_gop(video_stream_setting &s)
{
	// A gop outside 1..120 becomes one second's worth of frames: at 25 fps, 0 and 200 both become
	// 25, and 50 stays.
	if (s.gop < 1 || s.gop > 120)
		s.gop = s.fps;
	if (s.gop > s.fps * 120)
		s.gop = s.fps * 120;
}

/* The sensor-rate class of stream 0's rate f, 0 when f is outside them. */
int32_t rate_class(int32_t tv_system, int32_t f)
{
	// The ranges follow the video standard: 26 fps falls in class 50 when tv_system is 1 and in
	// class 30 otherwise.
	if (tv_system == 1) {
		if (f >= 51 && f <= 100)
			return 100;
		if (f >= 26 && f <= 50)
			return 50;
		if (f >= 1 && f <= 25)
			return 25;
	} else {
		if (f >= 61 && f <= 120)
			return 120;
		if (f >= 31 && f <= 60)
			return 60;
		if (f >= 1 && f <= 30)
			return 30;
	}
	return 0;
}

/* Bit-rate class of b (bit/s) and picture-size class of w × h. */
int32_t bitrate_class(int32_t b)
{
	// The limits are inclusive upper bounds: 944128 bit/s is class 3. Anything above the last one
	// gives 15, so the result fits the 16 rows of the QP tables.
	static const int32_t limits[] = {256000, 512000, 768000, 1000000, 1500000, 2000000, 3000000, 4000000,
					 6000000, 8000000, 10000000, 12000000, 14000000, 16000000, 28000000};
	int32_t i = 0;
	for (int32_t limit : limits) {
		if (b <= limit)
			return i;
		++i;
	}
	return 15;
}

int32_t picture_class(int64_t pixels)
{
	// Each bound is one pixel below a common size, so that size itself passes: 1920x1080 has
	// 2073600 pixels and is class 1, 1280x720 is class 4. 11 is the smallest picture class and the
	// last QP column.
	static const int64_t above[] = {8294399, 2073599, 1310719, 1228799, 921599, 786431,
					479999,  414719,  345599,  307199,  101375};
	int32_t j = 0;
	for (int64_t a : above) {
		if (pixels > a)
			return j;
		++j;
	}
	return 11;
}

const int8_t QP_H265[16][12] = {
	{46, 34, 32, 30, 30, 29, 26, 26, 25, 25, 20, 19}, {46, 34, 29, 28, 28, 27, 25, 24, 23, 23, 19, 18},
	{43, 31, 28, 27, 27, 26, 24, 23, 22, 22, 18, 17}, {42, 30, 27, 26, 26, 25, 23, 22, 21, 21, 17, 16},
	{41, 29, 27, 25, 25, 24, 22, 20, 20, 20, 15, 14}, {40, 28, 26, 25, 24, 22, 21, 20, 19, 19, 14, 13},
	{39, 27, 25, 24, 23, 22, 20, 19, 18, 18, 12, 11}, {36, 26, 24, 23, 22, 21, 19, 18, 17, 17, 11, 10},
	{31, 25, 23, 22, 21, 20, 18, 17, 16, 15, 8, 4},   {26, 24, 22, 21, 20, 19, 17, 16, 15, 14, 4, 4},
	{26, 24, 21, 20, 19, 18, 16, 15, 14, 13, 4, 4},   {25, 23, 20, 19, 18, 17, 15, 14, 13, 12, 4, 4},
	{25, 23, 20, 19, 18, 17, 15, 14, 13, 12, 4, 4},   {24, 22, 19, 18, 17, 16, 14, 14, 13, 12, 4, 4},
	{23, 21, 19, 18, 17, 16, 14, 14, 13, 12, 4, 4},   {23, 21, 19, 18, 17, 16, 14, 14, 13, 12, 4, 4},
};

const int8_t QP_H264[16][12] = {
	{45, 31, 29, 27, 27, 26, 23, 23, 22, 22, 17, 16}, {44, 30, 26, 25, 25, 24, 22, 21, 20, 20, 16, 15},
	{42, 28, 25, 24, 24, 23, 21, 20, 19, 19, 15, 14}, {47, 27, 24, 23, 23, 22, 20, 19, 18, 18, 14, 13},
	{46, 26, 24, 22, 22, 21, 19, 18, 17, 17, 12, 11}, {45, 25, 23, 22, 21, 19, 18, 17, 16, 16, 11, 10},
	{38, 24, 22, 21, 20, 19, 17, 16, 15, 15, 9, 8},   {36, 23, 21, 20, 19, 18, 16, 15, 14, 14, 8, 7},
	{35, 22, 20, 19, 18, 17, 15, 14, 13, 12, 5, 1},   {30, 21, 19, 18, 17, 16, 14, 13, 12, 11, 1, 1},
	{30, 21, 18, 17, 16, 15, 13, 12, 11, 10, 1, 1},   {27, 18, 17, 16, 15, 14, 12, 11, 10, 9, 1, 1},
	{26, 17, 16, 15, 14, 13, 12, 11, 10, 9, 1, 1},    {26, 17, 16, 15, 14, 13, 12, 11, 10, 9, 1, 1},
	{25, 16, 15, 14, 13, 12, 11, 11, 10, 9, 1, 1},    {24, 15, 14, 13, 12, 11, 11, 11, 10, 9, 1, 1},
};

} // namespace

/* ================================ command texts ================================ */

int32_t amvideo_calc_target_qp(int32_t bitrate_bps, int32_t width, int32_t height, int32_t encode_type)
{
	// Example: 3776512 bit/s at 1920x1080 is row 7, column 1, which gives 26 for H.265 and 23 for
	// H.264. Any type but H.265 reads the H.264 table.
	int32_t i = bitrate_class(bitrate_bps);
	int32_t j = picture_class(static_cast<int64_t>(width) * height);
	CAMD_LOG(CLOG_DEBUG,
		 "amvideo_calc_target_qp, bitrate: %d, wxh: %dx%d, encode_type: %d, i: %d, j: %d\n",
		 bitrate_bps, width, height, encode_type, i, j);
	return encode_type == AVSETTING_ENC_H265 ? QP_H265[i][j] : QP_H264[i][j];
}

int32_t amvideo_sensor_input_rate(int32_t vin_fps, int32_t tv_system, int32_t stream0_fps)
{
	int32_t r = vin_fps;
	// A sensor rate that divides by 30 is brought to steps of 25 when tv_system is 1: 30 becomes
	// 25, 60 becomes 50. From 50 up, the class of stream 0's rate then replaces it, so a 60 fps
	// sensor with stream 0 at 20 fps runs at 25 with tv_system 1 and at 30 otherwise.
	if (tv_system == 1 && r > 0 && r % 30 == 0)
		r = r / 25 * 25;
	if (r >= 50) {
		int32_t c = rate_class(tv_system, stream0_fps);
		if (c != 0)
			r = c;
	}
	return r;
}

std::string amvideo_build_buffer_command(video_setting *setting, const avail_config *config,
					 const char *sensor_name, int32_t decoder, int32_t v, std::string *vout)
{
	// The setting is corrected while the text is built: the rotation bit, gop, sizes of TV-out
	// streams and unknown codecs are written back. The job later stores this setting as the
	// applied status, so status shows what the encoder was really told.
	video_sensor_setting &sensor = setting->sensors[0];
	const bool pal = sensor.tv_system == 1;
	const char *latency = (sensor_name && strstr(sensor_name, "imx678")) ? " --enc-dummy-latency 4 " : "";

	int32_t mode;
	if (config->rotate_encode_mode < 0) {
		// Clearing bit 0 drops the quarter turn and keeps the flips: 3 becomes 2.
		sensor.orientation &= ~1; /* this combination cannot rotate */
		mode = config->encode_mode;
	} else {
		mode = (sensor.orientation & 1) ? config->rotate_encode_mode : config->encode_mode;
	}
	CAMD_LOG(CLOG_DEBUG, "amvideo_set_sensor_buffer_param, avail_sensor_config encode_mode: %d, enhance_type: %d\n",
		 mode, config->enhance_type);

	std::string hdr = format(" %s", (config->enhance_type && !decoder) ? "--hdr-mode 1" : "");
	std::string input = decoder ? format("-i 0 -f %d --extra-downscale 1 %s ", v, latency)
				    : format("-i %dx%d -f %d --extra-downscale 1 %s ", config->vin_width,
					     config->vin_height, v, latency);
	std::string cmd = format("/usr/local/bin/test_encode %s --enc-mode %d --cvbs %s %s ", input.c_str(), mode,
				 pal ? "576i" : "480i", hdr.c_str());
	if (!config->enhance_type)
		cmd += " --mctf-cmpr 0 ";
	// Empty on return tells the caller that no stream needs the TV-out tool.
	if (vout)
		vout->clear();

	const int32_t orientation = sensor.orientation;
	for (int32_t i = 0; i < sensor.stream_count && i < AVSETTING_MAX_STREAMS; ++i) {
		const avail_stream_config &row = config->streams[i];
		// A row takes part only with a buffer of 0..3 and at least one of width, height or rate
		// not negative; others are left out of the command.
		if (row.vbuffer_id < 0 || row.vbuffer_id > 3 || !(row.width >= 0 || row.height >= 0 || row.fps >= 0))
			continue;
		video_stream_setting &s = sensor.streams[i];
		fix_gop(s);
		if (s.tvout) {
			s.width = 0;
			s.height = 0;
		}
		// Buffer 0 is fed by the sensor picture, the others by stream 0's picture. Both sides are
		// rounded down to a multiple of 4, so 1922 becomes 1920.
		int32_t in_w = row.vbuffer_id == 0 ? config->vin_width : sensor.streams[0].width;
		int32_t in_h = row.vbuffer_id == 0 ? config->vin_height : sensor.streams[0].height;
		in_w &= ~3;
		in_h &= ~3;
		CAMD_LOG(CLOG_DEBUG, "l_avail_stream->vbuffer_id:%d, input widthxheight:%dx%d\n", row.vbuffer_id, in_w,
			 in_h);
		const char bl = buffer_letter(row.vbuffer_id);
		const char sl = stream_letter(i);
		if (s.width > 0 && s.height > 0) {
			cmd += format(" -%c %s--bmaxsize %dx%d --bsize %dx%d --binsize %dx%d --binoffset %dx%d %s %s ", bl,
				      i != 0 ? "--btype enc " : "", s.width, s.height, s.width, s.height, in_w, in_h, 0, 0,
				      (row.vbuffer_id == 0 && mode == 5) ? "--lens-warp 1 --max-padding-width 256 " : "", "");
			char codec;
			if (s.encode_type == AVSETTING_ENC_H264) {
				codec = 'h';
			} else if (s.encode_type == AVSETTING_ENC_H265) {
				codec = 'H';
			} else {
				codec = 'm';
				s.encode_type = AVSETTING_ENC_MJPEG;
			}
			// A quarter turn swaps the sides of the largest stream size only: 1920x1080 asks for
			// 1080x1920 there, while the codec option keeps the size before the turn.
			int32_t max_w = (orientation & 1) ? s.height : s.width;
			int32_t max_h = (orientation & 1) ? s.width : s.height;
			// The rate given here is half the wanted one, at least 1; the encoding command run
			// afterwards sets the full rate.
			cmd += format(" -%c -b%d -s -%c%dx%d %s --smaxsize %dx%d --frame-factor %d/%d %s", sl, row.vbuffer_id,
				      codec, s.width, s.height, rotation_option(orientation), max_w, max_h,
				      s.fps <= 2 ? 1 : s.fps / 2, v,
				      s.encode_type == AVSETTING_ENC_H265 ? " --slice-num 1  --slices-per-info 1 " : "");
		} else if (s.tvout) {
			const char *size = pal ? "720x576" : "720x480";
			cmd += format(" -%c --btype prev --bmaxsize %s --bsize %s -%c -b%d --smaxsize 0x0 -h0x0 --rotate 0 "
				      "--vflip 0 --hflip 0 ",
				      bl, size, size, sl, row.vbuffer_id);
			if (vout) {
				const char *vf = "n";
				// The TV-out tool gets only the flips, so each odd code shares its text with the
				// even code below it, and 1 gives no flip, like 0.
				if (orientation == 2 || orientation == 3)
					vf = "hv";
				else if (orientation == 4 || orientation == 5)
					vf = "h";
				else if (orientation == 6 || orientation == 7)
					vf = "v";
				*vout = format("/usr/local/bin/test_vout --cvbs %s --vf %s", pal ? "576i" : "480i", vf);
			}
		} else {
			// A stream without a size is still named, with its buffer off and zero sizes, rather
			// than left as an earlier command set it.
			cmd += format(" -%c --btype off --bmaxsize 0x0 --bsize 0x0 --binoffset 0x0 -%c -b%d --smaxsize 0x0 "
				      "-h0x0 --rotate 0 --vflip 0 --hflip 0 ",
				      bl, sl, row.vbuffer_id);
		}
	}
	cmd += " >/dev/null";
	return cmd;
}

std::string amvideo_build_encoding_command(video_setting *setting, const avail_config *config, int32_t v)
{
	video_sensor_setting &sensor = setting->sensors[0];
	// v is the rate the sensor runs at and the base of each frame factor, so it has to be the one
	// from the last buffer set-up. Corrections are written back into the setting here too.
	std::string cmd = "/usr/local/bin/test_encode ";
	for (int32_t i = 0; i < sensor.stream_count && i < AVSETTING_MAX_STREAMS; ++i) {
		video_stream_setting &s = sensor.streams[i];
		const int32_t buffer = config->streams[i].vbuffer_id;
		const char sl = stream_letter(i);
		if (s.profile != 0 && s.profile != 2)
			s.profile = 1;
		/* A combination without this stream (the HDR rows have three) names
		 * no buffer: the buffer set-up left the stream out, and "-b-1" would
		 * make the tool refuse the whole command. */
		if (buffer < 0 || buffer > 3)
			continue;
		if (s.tvout) {
			s.width = 0;
			s.height = 0;
			cmd += format(" -%c -b%d --profile %d ", sl, buffer, s.profile);
			continue;
		}
		if (s.width <= 0 || s.height <= 0) {
			cmd += format(" -%c -b%d -h0x0 --profile %d ", sl, buffer, s.profile);
			continue;
		}
		// No stream can exceed the sensor: 60 fps at v 30 becomes 30/30. This comes before
		// fix_gop, which may copy fps.
		if (s.fps > v)
			s.fps = v;
		if (s.encode_type == AVSETTING_ENC_H264 || s.encode_type == AVSETTING_ENC_H265) {
			fix_gop(s);
			// Values other than 0 and 2 become 1, constant bit rate; 0 and 2 both take the
			// variable branch.
			if (s.bcontrol != 0 && s.bcontrol != 2)
				s.bcontrol = 1;
			if (s.bitrate < 1)
				s.bitrate = 1024;
			/* kbit/s to the encoder's bit/s; kept within int32 for any input. */
			int32_t b = static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(s.bitrate) * 922, INT32_MAX));
			CAMD_LOG(CLOG_DEBUG, "l_bitrate=%d, h26x_bitrate=%d \n", b, s.bitrate);
			std::string rate;
			if (s.bcontrol == 1) {
				bool large = s.width > 1280 || s.height > 720;
				rate = format(" --bc cbr --bitrate %d cbr-stable-br-adjust 1 --max-i-size-KB 640 --abs-br %d "
					      "--qp-limit-i %d~%d --qp-limit-p %d~%d",
					      b, s.bitrate_mode ? 1 : 0, large ? 8 : 5, 51, large ? 11 : 8, 51);
			} else {
				// At 4096 kbit/s, b is 3776512, so H.265 at 1920x1080 has q 26: QP stays in 27~42
				// and the bit rate ranges from a fifth of b, 755302, to three quarters, 2832384.
				// The QP ceiling never passes 51.
				int32_t q = amvideo_calc_target_qp(b, s.width, s.height, s.encode_type);
				int32_t m = std::min(q + 16, 51);
				rate = format(" --bc vbr --vbr-bitrate %d~%d --max-i-size-KB 640 --abs-br %d --qp-limit-i %d~%d "
					      "--qp-limit-p %d~%d ",
					      b / 5, b - b / 4, s.bitrate_mode ? 1 : 0, q + 1, m, q + 1, m);
			}
			bool h265 = s.encode_type == AVSETTING_ENC_H265;
			cmd += format(" -%c -b%d -%c%dx%d %s --frame-factor %d/%d %s --N %d ", sl, buffer, h265 ? 'H' : 'h',
				      s.width, s.height, h265 ? "--au-type 0 " : " ", s.fps, v, rate.c_str(), s.gop);
		} else {
			// A quality below 1 becomes 20 and one above 99 becomes 80; 1..99 pass as they are.
			if (s.quality < 1)
				s.quality = 20;
			if (s.quality > 99)
				s.quality = 80;
			cmd += format(" -%c -b%d -m%dx%d --frame-factor %d/%d --quality %d ", sl, buffer, s.width, s.height,
				      s.fps, v, s.quality);
		}
	}
	cmd += " >/dev/null";
	return cmd;
}

std::string amvideo_build_start_command(const video_setting *setting)
{
	// All stream slots are scanned, not just stream_count of them. An empty result tells the job
	// that there is nothing to start.
	std::string cmd = "/usr/local/bin/test_encode";
	bool any = false;
	const video_sensor_setting &sensor = setting->sensors[0];
	for (int32_t i = 0; i < AVSETTING_MAX_STREAMS; ++i)
		if (sensor.streams[i].width > 0 && sensor.streams[i].height > 0) {
			cmd += format(" -%c %s", stream_letter(i), "-e");
			any = true;
		}
	if (!any)
		return "";
	return cmd + " >/dev/null";
}

void amvideo_draw_mask_rect(uint8_t *bitmap, size_t buffer_size, int32_t unit, int32_t grid_width,
			    int32_t grid_height, int32_t pitch, const amvideo_pm_rect *rect, int32_t width,
			    int32_t height)
{
	// An unusable grid or picture, or a disabled mask, draws nothing; the checks also keep the
	// divisions below from a zero divisor.
	if (!bitmap || !rect || !rect->enable || width <= 0 || height <= 0 || unit <= 0 || grid_width <= 0 ||
	    grid_height <= 0 || pitch <= 0)
		return;
	const int64_t x = rect->left, y = rect->top;
	const int64_t w = rect->right - rect->left, h = rect->bottom - rect->top;
	/* The grid is centred on the picture; the halves are unsigned shifts as
	 * the driver's layout has them. */
	const int64_t half_w = static_cast<uint32_t>(width - grid_width * unit) >> 1;
	const int64_t half_h = static_cast<uint32_t>(height - grid_height * unit) >> 1;
	const int64_t c0 = ((x + half_w) * grid_width) / width;
	const int64_t r0 = ((y + half_h) * grid_height) / height;
	// The cell count is rounded up. With 60 cells of 32 pixels across 1920, left 100 and width 200
	// give first cell 3 and 7 cells, covering pixels 96 to 319. A width of 0 gives none.
	const int64_t n = (width - 1 + grid_width * w) / width;
	const int64_t m = (height - 1 + grid_height * h) / height;
	/* Only cells of the grid are written, never past the bitmap. */
	for (int64_t r = std::max<int64_t>(r0, 0); r < r0 + m && r < grid_height; ++r)
		for (int64_t c = std::max<int64_t>(c0, 0); c < c0 + n && c < grid_width; ++c) {
			// One bit per cell, lowest bit first: cell 10 is bit 2 of the row's second byte. Bits
			// are only set here, so overlapping masks add up and removing one needs a cleared
			// bitmap.
			size_t byte = static_cast<size_t>(r * pitch + c / 8);
			if (byte < buffer_size)
				bitmap[byte] |= static_cast<uint8_t>(1u << (c % 8));
		}
}

namespace {

/* ================================ video input ================================ */

int32_t fps_from_interval(uint32_t interval)
{
	// Two intervals have fixed answers and are caught before the rounding division; 0 is caught
	// before it would become the divisor. Adding half the interval rounds to the nearest rate.
	if (interval == 8541875)
		return 59;
	if (interval == 17083750)
		return 29;
	if (interval == 0)
		return 9999;
	return static_cast<int32_t>((IAV_FPS_UNIT + interval / 2) / interval);
}

int32_t exposures_from_hdr(int32_t hdr_mode)
{
	switch (hdr_mode) {
	case IAV_VIN_HDR_2X: return 2;
	case IAV_VIN_HDR_3X: return 3;
	case IAV_VIN_HDR_4X: return 4;
	default: return 0;
	}
}

int32_t get_vin_info_from_iav(amba_video_setting_s *rec)
{
	amvideo_vin_info &vin = rec->vin;
	// Emptied first: after a failure the mode table stays empty, vin_info_empty says so, and the
	// next request for it asks the driver again.
	memset(&vin, 0, sizeof(vin));
	int ret = run_shell(IDLE_COMMAND);
	CAMD_LOG(CLOG_DEBUG, "AmbaVideo: Switch to idle mode, ret:%d", ret);
	if (ret != 0) {
		CAMD_LOG(CLOG_ERROR, "AmbaVideo: Can't switch to IDLE mode for initialize VIN");
		return -1;
	}
	sleep_ms(200);
	iav_vin_devinfo dev{};
	dev.vsrc_id = 0;
	if (dev_ioctl(rec->iav_fd, IAV_IOC_VIN_GET_DEVINFO, &dev) < 0) {
		CAMD_LOG(CLOG_ERROR, "AmbaVideo: IAV_IOC_VIN_GET_DEVINFO fail!!");
		return -1;
	}
	vin.source_count = 1;
	vin.dev_id = dev.dev_id;
	snprintf(vin.name, sizeof(vin.name), "%.*s", static_cast<int>(sizeof(dev.name)), dev.name);
	vin.decoder = dev.dev_type == IAV_VIN_DECODER ? 1 : 0;

	int32_t count = 0;
	// Keeps the modes packed from index 0; modes beyond the table's size are dropped without an
	// error.
	auto store = [&](const iav_vin_videoinfo &info) {
		if (count >= AMVIDEO_MAX_VIN_MODES)
			return;
		vin.modes[count++] = {info.width, info.height, fps_from_interval(info.frame_interval),
				      exposures_from_hdr(info.hdr_mode)};
	};

	if (vin.decoder) {
		iav_vin_videoinfo info{};
		if (dev_ioctl(rec->iav_fd, IAV_IOC_VIN_GET_VIDEOINFO, &info) < 0) {
			CAMD_LOG(CLOG_ERROR, "AmbaVideo: IAV_IOC_VIN_GET_VIDEOINFO error !!");
			return -1;
		}
		// A height of 0 is treated as no source; for a decoder only this one current mode is asked
		// for.
		if (info.height == 0) {
			CAMD_LOG(CLOG_ERROR, "AmbaVideo: Can't any VIN source info!!");
			return -1;
		}
		store(info);
	} else {
		static const int32_t depths[] = {8, 10, 12, 14, 16};
		/* First the current mode (mode 0, HDR 0, depth 0). EINVAL here is
		 * retried, five tries at most; any other error gives up. */
		for (int32_t tries = 0; tries < 5; ++tries) {
			iav_vin_videoinfo info{};
			if (dev_ioctl(rec->iav_fd, IAV_IOC_VIN_GET_VIDEOINFO, &info) == 0) {
				store(info);
				break;
			}
			if (errno != EINVAL) {
				CAMD_LOG(CLOG_ERROR, "AmbaVideo: IAV_IOC_VIN_GET_VIDEOINFO error !!");
				break;
			}
		}
		// Tries the combinations of mode, HDR mode and depth, up to 97 x 16 x 5 = 7760 requests,
		// and stops early once the table is full. EINVAL is taken as an unsupported combination;
		// another error only skips the remaining depths of that pair.
		for (int32_t mode = 1; mode <= 97 && count < AMVIDEO_MAX_VIN_MODES; ++mode)
			for (int32_t hdr = 0; hdr <= 15 && count < AMVIDEO_MAX_VIN_MODES; ++hdr)
				for (int32_t bits : depths) {
					iav_vin_videoinfo info{};
					info.mode = mode;
					info.hdr_mode = hdr;
					info.bits = bits;
					if (dev_ioctl(rec->iav_fd, IAV_IOC_VIN_GET_VIDEOINFO, &info) == 0) {
						store(info);
						continue;
					}
					if (errno == EINVAL)
						continue;
					CAMD_LOG(CLOG_ERROR, "AmbaVideo: IAV_IOC_VIN_GET_VIDEOINFO error !!");
					break;
				}
	}
	printf("\n#%d/%d VIN name:%s, id:%d, decoder:%d\nResolution\tFPS\tHDR expo\n", 1, vin.source_count, vin.name,
	       vin.dev_id, vin.decoder);
	// The table was zeroed, so the first row with a zero ends the list.
	for (const amvideo_vin_mode &m : vin.modes) {
		if (m.width == 0 || m.height == 0 || m.fps == 0)
			break;
		printf(" %dx%d\t%d\t%d\n", m.width, m.height, m.fps, m.hdr_exposures);
	}
	fflush(stdout);
	return 0;
}

bool vin_info_empty(const amba_video_setting_s *rec)
{
	return rec->vin.source_count < 1 || rec->vin.modes[0].width == 0 || rec->vin.modes[0].height == 0;
}

/* ================================ set video settings ================================ */

/* Whether the buffers must be laid out anew (see the module contract). The
 * stream sizes that count as 0 are written into both records. */
bool need_buffer_update(amba_video_setting_s *rec, video_setting *setting, const avail_config *config)
{
	// True when the layout differs from the applied one. Bit rate, quality, gop and profile are
	// not compared: changing only these reruns the encoding command without laying out the
	// buffers.
	video_setting &old = rec->status;
	const avail_config &old_config = rec->last_config;
	if (setting->sensor_count != old.sensor_count)
		return true;
	video_sensor_setting &n = setting->sensors[0];
	video_sensor_setting &o = old.sensors[0];
	if (n.stream_count != o.stream_count || n.video_enhance != o.video_enhance || n.tv_system != o.tv_system ||
	    n.orientation != o.orientation)
		return true;
	if (encode_mode_for(*config, n.orientation) != encode_mode_for(old_config, o.orientation))
		return true;
	if (config->vin_width != old_config.vin_width || config->vin_height != old_config.vin_height ||
	    config->vin_fps != old_config.vin_fps)
		return true;
	for (int32_t i = 0; i < AVSETTING_MAX_STREAMS; ++i) {
		video_stream_setting &ns = n.streams[i];
		video_stream_setting &os = o.streams[i];
		// Negative and TV-out sizes count as 0 on both sides, so -1 against 0 is no change.
		// Correcting them in the old record too keeps the comparison even.
		for (video_stream_setting *s : {&ns, &os}) {
			if (s->width < 0 || s->tvout)
				s->width = 0;
			if (s->height < 0 || s->tvout)
				s->height = 0;
		}
		if (ns.width != os.width || ns.height != os.height || (ns.tvout != 0) != (os.tvout != 0) ||
		    ns.encode_type != os.encode_type)
			return true;
		const avail_stream_config &nr = config->streams[i];
		const avail_stream_config &orow = old_config.streams[i];
		if (nr.off != orow.off || nr.vbuffer_id != orow.vbuffer_id || nr.tvout != orow.tvout)
			return true;
	}
	int32_t f = n.streams[0].fps;
	// A new rate of stream 0 matters only when it moves the sensor rate: with a 60 fps sensor and
	// tv_system not 1, going from 20 to 30 stays at 30, while 30 to 60 needs a new layout.
	if (rate_class(n.tv_system, f) == 0)
		return false;
	return amvideo_sensor_input_rate(config->vin_fps, n.tv_system, f) != rec->last_vin_fps;
}

int32_t set_sensor_buffer_param(amba_video_setting_s *rec, video_setting *setting, const avail_config *config,
				int32_t sensor_index)
{
	// The encoder goes idle before the sensor or the buffers are touched; the result is logged and
	// does not stop the job.
	int ret = run_shell(IDLE_COMMAND);
	CAMD_LOG(CLOG_DEBUG, "AmbaVideo: Switch to idle mode, ret:%d", ret);
	sleep_ms(100);
	// The sensor is reset only on entering an enhanced mode or changing between two; going back to
	// 0 does not reset it.
	if (config->enhance_type && config->enhance_type != rec->last_config.enhance_type) {
		CAMD_LOG(CLOG_DEBUG,
			 "amvideo_set_sensor_buffer_param, avail_sensor_config->enhance_type=%d, and "
			 "cur_avail_config.sensor_config=%d\n",
			 config->enhance_type, rec->last_config.enhance_type);
		run_shell(format("%s/%s %d", "/etc/init.d", "resetvin", sensor_index).c_str());
	}
	int32_t v = amvideo_sensor_input_rate(config->vin_fps, setting->sensors[0].tv_system,
					      setting->sensors[0].streams[0].fps);
	std::string vout;
	std::string cmd = amvideo_build_buffer_command(setting, config, rec->vin.name, rec->vin.decoder, v, &vout);
	ret = run_shell(cmd.c_str());
	if (ret != 0) {
		CAMD_LOG(CLOG_ERROR, "AmbaVideo: Set V-buffer size fail, result: %d, cmd: %s", ret, cmd.c_str());
		return -1;
	}
	if (!vout.empty())
		run_shell(vout.c_str());
	// Recorded only after success, because the encoding command and the next comparison take it as
	// the sensor's present rate.
	rec->last_vin_fps = v;
	CAMD_LOG(CLOG_INFO, "AmbaVideo: Set V-buffer size success, VIN fps:%d, result: %d, cmd: %s", v, ret, cmd.c_str());
	return 0;
}

int32_t nv_int(const char *key)
{
	return g_config_int ? g_config_int(key) : -1;
}

void run_zoom_module_commands()
{
	// Without both configuration functions, or with another zoom module, nothing is run. The
	// two-mount feature is asked first and hides the PTZ feature.
	if (!g_model_default || !g_config_int)
		return;
	const char *module = g_model_default("PTZF_ZOOM_MODULE");
	if (!module || !strstr(module, "Tavik_Molvex_25X"))
		return;
	int32_t mount = nv_int("PTZMOUNT");
	int32_t ntsc = nv_int("sensor0.ntsc");
	int32_t logo = nv_int("WEB_LOGO");
	if (nv_int("FEATURE_SYS_TWO_MOUNT") == 1) {
		run_shell(mount == 0 ? "/usr/local/bin/test_vin -m 3" : "/usr/local/bin/test_vin -m 0");
	} else if (nv_int("FEATURE_SYS_PTZ") == 1) {
		if (logo == 74) {
			run_shell("/usr/local/bin/test_vin -m 0");
		} else {
			run_shell("/usr/local/bin/test_vin -m 3");
			run_shell(ntsc == 0 ? "/usr/local/bin/test_vout --cvbs 576i --vf n"
					    : "/usr/local/bin/test_vout --cvbs 480i --vf n");
		}
	}
}

/* Forgets the applied layout so that the next application lays the
 * buffers out again (after a failure the encoder may hold neither the old
 * nor the new layout). */
void invalidate_status(amba_video_setting_s *rec)
{
	// A sensor count of 0 makes the next comparison differ for any setting the job accepts; it
	// also makes job_force_idr refuse until a setting succeeds.
	rec->status.sensor_count = 0;
	rec->status.sensors[0].stream_count = 0;
	rec->status.sensors[0].video_enhance = -1;
	rec->status.sensors[0].streams[0].width = -1;
}

int32_t fail_job(amba_video_setting_s *rec, video_setting *setting)
{
	avsetting_dump(__func__, __LINE__, CLOG_ERROR, setting, "AmbaVideo update video setting fail!!");
	invalidate_status(rec);
	return -1;
}

int32_t job_set_video_settings(amba_video_setting_s *rec, video_setting *setting, const avail_config *config)
{
	CAMD_LOG(CLOG_DEBUG, "AmbaVideo: update video setting ... start");
	// Control runs from this comparison over buffers, stop, encoding parameters and start to the
	// poll. The result is 1 after a new layout, 0 when the layout was kept and -1 on failure. Once
	// the buffers or the encoder have been touched, a failure also invalidates the status.
	bool need = need_buffer_update(rec, setting, config);
	CAMD_LOG(CLOG_DEBUG, "AmbaVideo: update video setting, need update setting:%d", need ? 1 : 0);
	if (setting->sensor_count < 1 || rec->vin.source_count < 1) {
		avsetting_dump(__func__, __LINE__, CLOG_ERROR, setting, "AmbaVideo update video setting fail!!");
		return -1;
	}
	const int32_t sensor = 0;
	CAMD_LOG(CLOG_DEBUG, "AmbaVideo: updating VIN #%d buffer size", sensor);
	if (need && set_sensor_buffer_param(rec, setting, config, sensor) != 0) {
		CAMD_LOG(CLOG_WARN, "AmbaVideo: update VIN #%d buffer fail", sensor);
		return fail_job(rec, setting);
	}
	CAMD_LOG(CLOG_DEBUG, "AmbaVideo: updated VIN #%d encoding parameters success", sensor);

	std::string stop = format("%s --stop-multi 0~%d", "/usr/local/bin/test_encode", 3);
	// Encoding is stopped before its parameters change. A failing stop is logged and the job goes
	// on.
	int ret = run_shell(stop.c_str());
	CAMD_LOG(CLOG_INFO, "AmbaVideo: stop encoding ret=%d, cmd: %s\n", ret, stop.c_str());

	std::string enc = amvideo_build_encoding_command(setting, config, rec->last_vin_fps);
	ret = run_shell(enc.c_str());
	if (ret != 0)
		CAMD_LOG(CLOG_ERROR, "AmbaVideo: Set encodeing setting fail, result: %d, cmd: %s", ret, enc.c_str());
	else
		CAMD_LOG(CLOG_INFO, "AmbaVideo: Set encodeing setting success, result: %d, cmd: %s", ret, enc.c_str());
	run_zoom_module_commands();
	if (ret != 0) {
		CAMD_LOG(CLOG_WARN, "AmbaVideo: update VIN #%d encoding parameters fail", sensor);
		return fail_job(rec, setting);
	}

	std::string start = amvideo_build_start_command(setting);
	if (!start.empty()) {
		CAMD_LOG(CLOG_INFO, "AmbaVideo: start encoding, cmd: %s", start.c_str());
		run_shell(start.c_str());
		bool all = false;
		// The start command's result is not used; the driver's stream states decide. Up to 100
		// polls of 100 ms give the streams about 10 s, and the loop ends as soon as all streams
		// with a size are encoding.
		for (int32_t poll = 0; poll < 100 && !all; ++poll) {
			sleep_ms(100);
			all = true;
			for (int32_t i = 0; i < AVSETTING_MAX_STREAMS; ++i) {
				const video_stream_setting &s = setting->sensors[0].streams[i];
				if (s.width <= 0 || s.height <= 0)
					continue;
				iav_query_info info{};
				info.item = IAV_INFO_STREAM;
				info.stream.stream_id = i;
				if (dev_ioctl(rec->iav_fd, IAV_IOC_QUERY_INFO, &info) < 0) {
					CAMD_LOG(CLOG_ERROR, "AmbaVideo: IAV_IOC_QUERY_INFO fail!!");
					all = false;
				} else if (info.stream.state != IAV_STREAM_STATE_ENCODING) {
					all = false;
				}
			}
		}
		CAMD_LOG(CLOG_INFO, "AmbaVideo: start encoding %s, cmd: %s", all ? "success" : "fail", start.c_str());
		if (!all) {
			CAMD_LOG(CLOG_WARN, "AmbaVideo: update VIN #%d encoding parameters fail", sensor);
			return fail_job(rec, setting);
		}
	}
	rec->last_config = *config;
	// The copied links belong to the caller's list, which may be gone when this record is next
	// read.
	rec->last_config.next = rec->last_config.prev = nullptr;
	rec->status = *setting;
	CAMD_LOG(CLOG_DEBUG, "AmbaVideo: update video setting success, result:%d", need ? 1 : 0);
	return need ? 1 : 0;
}

/* ================================ force IDR ================================ */

int32_t job_force_idr(amba_video_setting_s *rec, int32_t sensor, int32_t stream)
{
	const video_setting &st = rec->status;
	// Checked against the applied status, not a requested one: only an applied H.264 or H.265
	// stream with a size can be asked for an IDR.
	if (st.sensor_count < 1 || st.sensors[0].stream_count < 1 || sensor != 0 || stream < 0 ||
	    stream >= st.sensors[0].stream_count || stream >= AVSETTING_MAX_STREAMS)
		return -1;
	const video_stream_setting &s = st.sensors[0].streams[stream];
	if (s.width <= 0 || s.height <= 0 ||
	    (s.encode_type != AVSETTING_ENC_H264 && s.encode_type != AVSETTING_ENC_H265))
		return -1;
	iav_stream_cfg cfg{};
	cfg.stream_id = stream;
	cfg.item = s.encode_type == AVSETTING_ENC_H264 ? IAV_STMCFG_H264_FORCE_IDR : IAV_STMCFG_H265_FORCE_IDR;
	if (dev_ioctl(rec->iav_fd, IAV_IOC_SET_STREAM_CONFIG, &cfg) < 0) {
		CAMD_LOG(CLOG_ERROR, "AmbaVideo: IAV_IOC_SET_STREAM_CONFIG fail!!");
		return -1;
	}
	CAMD_LOG(CLOG_DEBUG, "AmbaVideo: force IDR, stream id:%d, IDR:0x%04X\n", stream, cfg.item);
	return 0;
}

/* ================================ privacy masks ================================ */

/* A failing mask request ends the process: masks that silently stop
 * working would expose what they should hide; the supervisor restarts the
 * worker (and reboots on a second failure). */
[[noreturn]] void mask_ioctl_failed(const char *request, const char *function)
{
	char text[128];
	snprintf(text, sizeof(text), "ioctl failed in %s:%s", function, request);
	perror(text);
	abort();
}

void get_video_info(amba_video_setting_s *rec)
{
	// The answers are not kept; the effect is that a driver refusing either request ends the
	// process before a mask is changed.
	iav_vin_videoinfo info{};
	if (dev_ioctl(rec->iav_fd, IAV_IOC_VIN_GET_VIDEOINFO, &info) < 0)
		mask_ioctl_failed("IAV_IOC_VIN_GET_VIDEOINFO", "get_video_info");
	iav_vin_fps fps{};
	if (dev_ioctl(rec->iav_fd, IAV_IOC_VIN_GET_FPS, &fps) < 0)
		mask_ioctl_failed("IAV_IOC_VIN_GET_FPS", "get_video_info");
}

/* Publishes the image masks' layer beside the other owner's; `on` is what
 * the image masks ask of the mask item. */
void publish_masks(amba_video_setting_s *rec, bool on, const char *function)
{
	const char *failed = nullptr;
	if (ambamask_publish(rec->iav_fd, AMBAMASK_IMAGE, rec->pm_layer, on, {rec->pm_buffer, rec->pm_length},
			     &failed) != 0)
		mask_ioctl_failed(failed ? failed : "IAV_IOC_CFG_VIDEO_PROC", function);
}

void clear_masks(amba_video_setting_s *rec)
{
	std::fill(rec->pm_layer.begin(), rec->pm_layer.end(), uint8_t{0});
	publish_masks(rec, false, "clear_masks");
}

void update_masks(amba_video_setting_s *rec, const amvideo_pm_rect rects[AMVIDEO_PM_SLOTS], int32_t width,
		  int32_t height)
{
	iav_query_info info{};
	info.item = IAV_INFO_MASK_GRID;
	if (dev_ioctl(rec->iav_fd, IAV_IOC_QUERY_INFO, &info) < 0)
		mask_ioctl_failed("IAV_IOC_QUERY_INFO", "update_masks");
	const iav_mask_grid_info &g = info.mask_grid;
	// Drawing only adds cells, so callers that remove or move a mask clear the layer first. With
	// no picture size no mask is drawn, but the layer is still published.
	for (int32_t i = 0; i < AMVIDEO_PM_SLOTS; ++i)
		if (rects[i].enable && width && height)
			amvideo_draw_mask_rect(rec->pm_layer.data(), rec->pm_layer.size(), g.unit, g.grid_width,
					       g.grid_height, g.pitch, &rects[i], width, height);
	publish_masks(rec, true, "update_masks");
}

int32_t job_masks(amba_video_setting_s *rec, int32_t type, int64_t p1, int64_t p2)
{
	std::lock_guard guard(rec->mask_lock);
	get_video_info(rec);
	const int32_t W = avsetting_get_width(0, 0);
	const int32_t H = avsetting_get_height(0, 0);
	const amvideo_pm_rect empty[AMVIDEO_PM_SLOTS]{};
	if (type == JOB_PM_SET) {
		// Slots not named in the request keep their masks: the layer is cleared, the named slots
		// are replaced, and all slots are drawn again.
		clear_masks(rec);
		const auto *masks = reinterpret_cast<const amvideo_privacy_mask *>(static_cast<intptr_t>(p2));
		const int32_t count = static_cast<int32_t>(p1);
		for (int32_t k = 0; masks && k < count; ++k) {
			const amvideo_privacy_mask &m = masks[k];
			if (m.index < 0 || m.index >= AMVIDEO_PM_SLOTS)
				continue;
			/* The front end has put the area into the sensor's frame, the
			 * frame of the stream's configured size that the mask grid
			 * covers: a second turn here would move it. */
			imgp_rect r{static_cast<int32_t>(static_cast<int64_t>(W) * m.left / 10000),
				   static_cast<int32_t>(static_cast<int64_t>(H) * m.top / 10000),
				   static_cast<int32_t>(static_cast<int64_t>(W) * m.width / 10000),
				   static_cast<int32_t>(static_cast<int64_t>(H) * m.height / 10000)};
			// Stored as corners: at a picture width of 1920, left 2500 and width 1000 become 480
			// and 192, so right is 672.
			rec->masks[m.index] = {m.enable, r.x, r.y, r.x + r.width, r.y + r.height};
		}
		update_masks(rec, rec->masks, W, H);
	} else if (type == JOB_PM_ENABLE) {
		const int32_t flag = static_cast<int32_t>(p1);
		if (flag == 1) {
			// Every slot is enabled, also those never set: their corners are all 0, so they cover
			// no cells.
			for (amvideo_pm_rect &slot : rec->masks)
				slot.enable = 1;
			update_masks(rec, rec->masks, W, H);
		} else {
			for (amvideo_pm_rect &slot : rec->masks) {
				// The corners stay, so a later enable brings the masks back; drawing the empty set
				// then publishes a layer without cells.
				slot.enable = flag;
				clear_masks(rec);
			}
			update_masks(rec, empty, W, H);
		}
	} else {
		const int32_t index = static_cast<int32_t>(p1);
		if (index >= 0 && index < AMVIDEO_PM_SLOTS) {
			// The whole layer is cleared and the other masks redrawn, because an overlapping mask
			// may share a cell with the removed one.
			clear_masks(rec);
			rec->masks[index] = {};
		}
		update_masks(rec, rec->masks, W, H);
	}
	return 0;
}

/* ================================ job handler and 3A thread ================================ */

int32_t job_handler(int32_t type, int64_t p1, int64_t p2, void *)
{
	amba_video_setting_s *rec = g_video.load();
	if (!rec)
		return -9999;
	CAMD_LOG(CLOG_DEBUG, "***amvideo_job_handler_function, start_3a_flag=%d, job_id=%d", rec->start_3a_flag.load(),
		 type);
	// Holds the queue until the 3A thread has set its flag, so no job runs before that thread has
	// read the record.
	while (rec->start_3a_flag.load() != 1)
		usleep(50 * 1000);
	switch (type) {
	case JOB_IDLE: {
		int ret = run_shell(IDLE_COMMAND);
		CAMD_LOG(CLOG_DEBUG, "AmbaVideo: Switch to idle mode, ret:%d", ret);
		return ret;
	}
	case JOB_VIN_INFO:
	case JOB_STREAM_STATUS: {
		// The input is probed only while the table is empty. A failed probe is not reported here:
		// the caller gets 0 and an empty table, and the next request probes again.
		if (vin_info_empty(rec))
			get_vin_info_from_iav(rec);
		if (type == JOB_VIN_INFO) {
			auto *out = reinterpret_cast<amvideo_vin_info *>(static_cast<intptr_t>(p1));
			if (!out)
				return -999;
			// amvideo_init passes the record's own table to trigger the probe, and then there is
			// nothing to copy.
			if (out != &rec->vin)
				*out = rec->vin;
		} else {
			auto *out = reinterpret_cast<video_setting *>(static_cast<intptr_t>(p1));
			if (out && out != &rec->status)
				*out = rec->status;
		}
		return 0;
	}
	case JOB_SET_VIDEO: {
		auto *setting = reinterpret_cast<video_setting *>(static_cast<intptr_t>(p1));
		auto *config = reinterpret_cast<const avail_config *>(static_cast<intptr_t>(p2));
		if (!setting || !config)
			return -999;
		return job_set_video_settings(rec, setting, config);
	}
	case JOB_FORCE_IDR:
		return job_force_idr(rec, static_cast<int32_t>(p1), static_cast<int32_t>(p2));
	case JOB_PM_SET:
	case JOB_PM_ENABLE:
	case JOB_PM_CLEAR:
		return job_masks(rec, type, p1, p2);
	default:
		return -999;
	}
}

void aaa_start_thread(amba_video_setting_s *rec)
{
	pthread_setname_np(pthread_self(), "amvideo_aaa");
	CAMD_LOG(CLOG_INFO, "mw_start_aaa\n");
	/* Everything needed is read before the flag releases the job queue:
	 * the record may go with amvideo_close while this thread sleeps. */
	const int32_t fd = rec->iav_fd;
	const int32_t tuning = rec->tuning;
	char adj[32];
	if (rec->last_config.enhance_type)
		memcpy(adj, rec->adj_bin_hdr, sizeof(adj));
	else
		memcpy(adj, rec->adj_bin, sizeof(adj));
	rec->start_3a_flag = 1;
	// The name has to be set before 3A starts; an empty one is not passed on.
	if (adj[0])
		mw_set_bin_extern_name(adj);
	int ret = mw_start_aaa(fd);
	CAMD_LOG(CLOG_INFO, "amvideo_aaa_start_thread, mw_start_aaa return %d.\n", ret);
	// In tuning mode 3A runs for 20 s, then stops and hands over to the tuning tool, started in
	// the background.
	if (tuning) {
		sleep_ms(20 * 1000);
		mw_stop_aaa();
		CAMD_LOG(CLOG_INFO, "mw_stop_aaa\n");
		run_shell("/usr/local/bin/test_tuning -a &");
	}
}

int32_t post(int32_t type, int64_t p1, int64_t p2)
{
	amba_video_setting_s *rec = g_video.load();
	if (!rec)
		return -1;
	// Pointers travel as integers and nothing is copied here, so what they point to must stay
	// valid until the job has run.
	return jobq_add_job(rec->jobq, 1, type, p1, p2, 1, 0);
}

int64_t ptr_param(const void *p)
{
	return static_cast<int64_t>(reinterpret_cast<intptr_t>(p));
}

} // namespace

/* ================================ open / close ================================ */

void amvideo_set_config_source(amvideo_config_int_function get_int, amvideo_model_default_function model_default)
{
	g_config_int = get_int;
	g_model_default = model_default;
}

int32_t amvideo_init(int32_t iav_fd, int32_t tuning, const char *adj_bin, const char *adj_bin_hdr)
{
	CAMD_LOG(CLOG_INFO, "amvideo_init start ===");
	// A second call keeps the existing record and ignores its arguments.
	if (g_video.load())
		return 0;
	amba_video_setting_s *rec = nullptr;
	for (;;) {
		CAMD_LOG(CLOG_INFO, "amvideo_init, alloc amba_video_setting_s!\n");
		rec = new (std::nothrow) amba_video_setting_s();
		if (rec)
			break;
		usleep(100 * 1000);
	}
	if (iav_fd < 0) {
		CAMD_LOG(CLOG_FATAL, "Amba VSetting: Can't open /dev/iav !!!");
		delete rec;
		return -1;
	}
	rec->iav_fd = iav_fd;

	/* A driver that cannot give the mask memory fails the start cleanly:
	 * the caller's start-up then fails where it reads the video input,
	 * instead of the whole process ending here. */
	iav_memblock block{};
	block.id = IAV_MEMBLOCK_PRIVACY_MASK;
	if (dev_ioctl(iav_fd, IAV_IOC_QUERY_MEMBLOCK, &block) < 0) {
		perror("ioctl failed in amvideo_init:IAV_IOC_QUERY_MEMBLOCK");
		delete rec;
		return -1;
	}
	// A shared mapping, so that cells written to it reach the driver's memory. The local layer
	// gets the same length.
	void *map = dev_mmap(nullptr, block.length, PROT_READ | PROT_WRITE, MAP_SHARED, iav_fd,
			     static_cast<off_t>(block.offset));
	if (map == MAP_FAILED) {
		perror("pm_buffer != MAP_FAILED");
		delete rec;
		return -1;
	}
	rec->pm_buffer = static_cast<uint8_t *>(map);
	rec->pm_length = block.length;
	rec->pm_layer.assign(block.length, 0);

	rec->jobq = jobq_create_with_name(5, job_handler, nullptr, "amvideo_job");
	rec->vin.source_count = 0;
	invalidate_status(rec);
	rec->start_3a_flag = 0;
	rec->tuning = tuning;
	if (adj_bin) {
		snprintf(rec->adj_bin, sizeof(rec->adj_bin), "%s", adj_bin);
		CAMD_LOG(CLOG_INFO, "adj_bin %s\n", rec->adj_bin);
	}
	if (adj_bin_hdr) {
		snprintf(rec->adj_bin_hdr, sizeof(rec->adj_bin_hdr), "%s", adj_bin_hdr);
		CAMD_LOG(CLOG_INFO, "adj_bin_hdr %s\n", rec->adj_bin_hdr);
	}
	// Published only when filled in: from here other threads can post to the queue. The 3A thread
	// starts after it and releases the first jobs.
	g_video.store(rec);
	std::thread(aaa_start_thread, rec).detach();
	sleep_ms(1000);
	jobq_add_job(rec->jobq, 0, JOB_VIN_INFO, ptr_param(&rec->vin), 0, 0, 0);
	CAMD_LOG(CLOG_DEBUG, "AmbaVideo: Initialized Amba video settings");
	return 0;
}

void amvideo_close(void)
{
	amba_video_setting_s *rec = g_video.load();
	if (!rec)
		return;
	// The queue goes first, while handlers can still find the record; only then is the pointer
	// cleared, 3A stopped, the mask memory unmapped and the record deleted. Deleting earlier could
	// leave a job using freed memory.
	if (rec->jobq)
		jobq_destroy(rec->jobq);
	rec->jobq = nullptr;
	g_video.store(nullptr);
	if (rec->start_3a_flag.load() == 1) {
		CAMD_LOG(CLOG_INFO, "mw_stop_aaa\n");
		rec->start_3a_flag = 0;
		mw_stop_aaa();
	}
	if (rec->pm_buffer)
		dev_munmap(rec->pm_buffer, rec->pm_length);
	/* The descriptor is the video centre's: it closes it (closing it here
	 * too would close whatever took the number in between). */
	delete rec;
	CAMD_LOG(CLOG_DEBUG, "AmbaVideo: Closing Amba video settings");
}

/* ================================ posting wrappers ================================ */

int32_t amvideo_get_vin_info(amvideo_vin_info *out)
{
	if (!out || !g_video.load())
		return -1;
	return post(JOB_VIN_INFO, ptr_param(out), 0);
}

int32_t amvideo_apply_video_setting(video_setting *setting, const avail_config *configs, void *)
{
	if (!setting || !configs)
		return -1;
	return post(JOB_SET_VIDEO, ptr_param(setting), ptr_param(configs));
}

int32_t amvideo_get_stream_status(video_setting *out, int32_t ask_driver)
{
	amba_video_setting_s *rec = g_video.load();
	if (!rec || !out)
		return -1;
	// With ask_driver the copy is made by a job, in turn with pending settings; otherwise it is
	// taken at once on the caller's thread.
	if (ask_driver)
		return post(JOB_STREAM_STATUS, ptr_param(out), 0);
	*out = rec->status;
	return 0;
}

int32_t amvideo_force_idr(int32_t sensor, int32_t stream, void *)
{
	if (sensor != 0 || stream > 3)
		return -1;
	return post(JOB_FORCE_IDR, 0, stream);
}

int32_t amvideo_set_privacy_masks(const amvideo_privacy_mask *masks, int32_t count)
{
	if (!g_video.load() || !masks || count < 1)
		return -1;
	// The job's own result is dropped: 0 means only that the request was handed on.
	post(JOB_PM_SET, count, ptr_param(masks));
	return 0;
}

int32_t amvideo_enable_privacy_mask(int32_t flag)
{
	if (!g_video.load())
		return -1;
	post(JOB_PM_ENABLE, flag, 0);
	return 0;
}

int32_t amvideo_clear_privacy_mask(int32_t index)
{
	if (!g_video.load() || index > 4)
		return -1;
	post(JOB_PM_CLEAR, index, 0);
	return 0;
}

int32_t amvideo_clear_all_privacy_masks(void)
{
	for (int32_t i = 0; i < AMVIDEO_PM_SLOTS; ++i)
		amvideo_clear_privacy_mask(i);
	return 0;
}

int32_t amvideo_get_iav_fd(void)
{
	amba_video_setting_s *rec = g_video.load();
	return rec ? rec->iav_fd : -1;
}

int32_t amvideo_get_hdr_mode(void)
{
	amba_video_setting_s *rec = g_video.load();
	return rec ? rec->last_config.enhance_type : -1;
}

/* ================================ shutter list ================================ */

namespace {

void remove_blanks(std::string &s)
{
	s.erase(std::remove_if(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; }), s.end());
}

void trim(std::string &s)
{
	// Text of blanks only has no first character to find and becomes empty.
	size_t b = s.find_first_not_of(" \t\r\n");
	size_t e = s.find_last_not_of(" \t\r\n");
	s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

} // namespace

shutter_mode_entry *amvideo_load_shutter_range_info(const char *path, int32_t ntsc, int32_t hdr)
{
	// The list belongs to the caller, who frees it with amvideo_free_shutter_range_info. Null
	// means a missing or unreadable file or no usable entry.
	if (!path || !common_is_file_exist(path))
		return nullptr;
	ini_parser *parsed = inip_init(path);
	if (!parsed)
		return nullptr;
	/* Parse again from empty: only the explicit parse tells a file that
	 * cannot be read. */
	inip_clear(parsed);
	if (inip_parser_file(parsed) != 0) {
		inip_free(parsed);
		return nullptr;
	}
	shutter_mode_entry *head = nullptr, *tail = nullptr;
	// Keys run like normal_shutter_pal_1, normal_shutter_pal_2; the first missing or blank one
	// ends the list, so a gap hides what follows. A malformed value is skipped and the count goes
	// on.
	for (int32_t n = 1; n <= 100; ++n) {
		char key[64];
		snprintf(key, sizeof(key), "%s_shutter_%s_%d", hdr ? "hdr" : "normal", ntsc ? "ntsc" : "pal", n);
		const char *raw = inip_get_value(parsed, "shutter_range_info", key, nullptr);
		if (!raw)
			break;
		std::string value(raw);
		trim(value);
		if (value.empty())
			break;
		// Only the first two commas split, so the description may hold commas of its own:
		// "auto,30~8000/30~2000,Indoor, dim" gives the description "Indoor, dim".
		size_t c1 = value.find(',');
		size_t c2 = c1 == std::string::npos ? c1 : value.find(',', c1 + 1);
		if (c2 == std::string::npos)
			continue;
		std::string mode = value.substr(0, c1);
		std::string ranges = value.substr(c1 + 1, c2 - c1 - 1);
		std::string describe = value.substr(c2 + 1);
		remove_blanks(mode);
		remove_blanks(ranges);
		trim(describe);
		int32_t mode_id;
		if (strcasecmp(mode.c_str(), "auto") == 0)
			mode_id = AMVIDEO_SHUTTER_AUTO;
		else if (strcasecmp(mode.c_str(), "fixed") == 0)
			mode_id = AMVIDEO_SHUTTER_FIXED;
		else if (strcasecmp(mode.c_str(), "flickerless") == 0)
			mode_id = AMVIDEO_SHUTTER_FLICKERLESS;
		else if (strcasecmp(mode.c_str(), "custom") == 0)
			mode_id = AMVIDEO_SHUTTER_CUSTOM;
		else
			continue;
		int32_t lmax = 0, lmin = 0, smax = 0, smin = 0;
		// Numbers that are not given stay 0: "30~8000" fills only the first pair, which is enough
		// without HDR and is rejected with it. Custom entries skip both checks.
		sscanf(ranges.c_str(), "%d~%d/%d~%d", &lmax, &lmin, &smax, &smin);
		if (mode_id != AMVIDEO_SHUTTER_CUSTOM) {
			if (!(lmax > 0 && lmax <= lmin))
				continue;
			if (hdr && !(smax > 0 && smax <= smin))
				continue;
		}
		auto *e = static_cast<shutter_mode_entry *>(calloc(1, sizeof(shutter_mode_entry)));
		if (!e)
			break;
		*e = {ntsc, hdr, mode_id, lmax, lmin, smax, smin, {}, nullptr, tail};
		// Without a description the mode word takes its place; the text is cut to the field.
		snprintf(e->describe, sizeof(e->describe), "%s", describe.empty() ? mode.c_str() : describe.c_str());
		if (tail)
			tail->next = e;
		else
			head = e;
		tail = e;
	}
	inip_free(parsed);
	return head;
}

void amvideo_free_shutter_range_info(shutter_mode_entry *list)
{
	while (list) {
		shutter_mode_entry *next = list->next;
		free(list);
		list = next;
	}
}

const char *amvideo_get_shutter_mode_name(int32_t mode)
{
	static const char *const names[] = {"custom", "flickerless", "auto", "fixed"};
	// An unknown mode gives an empty string, so the result is never null.
	return (mode >= 0 && mode <= 3) ? names[mode] : "";
}

/* ================================ test hooks ================================ */

void amvideo_test_set_system(amvideo_system_function function)
{
	g_system = function;
}

void amvideo_test_set_sleep_percent(int32_t percent)
{
	// Affects only waits made through sleep_ms; direct usleep calls keep their length.
	g_sleep_percent = percent;
}

namespace {

int32_t privacy_mask_set_area(const halpm_area *area, int32_t count, int32_t)
{
	if (!area || count < 1)
		return -1;
	// The job is handed the address of this stack array, so posting has to last until the job has
	// read it. Areas past HALPM_AREAS are dropped.
	amvideo_privacy_mask m[HALPM_AREAS];
	const int32_t n = count < HALPM_AREAS ? count : HALPM_AREAS;
	for (int32_t i = 0; i < n; ++i)
		m[i] = {area[i].index, area[i].in_use, area[i].changed, area[i].startx,
			area[i].starty, area[i].width, area[i].height};
	return amvideo_set_privacy_masks(m, n);
}

} // namespace

const halpm_backend amba_privacy_mask_backend = {
	.start = nullptr,
	.stop = nullptr,
	.clear_area = amvideo_clear_privacy_mask,
	.clear_all_area = amvideo_clear_all_privacy_masks,
	.set_enable = amvideo_enable_privacy_mask,
	.set_area = privacy_mask_set_area,
	.orientation_capability = 0,
};
