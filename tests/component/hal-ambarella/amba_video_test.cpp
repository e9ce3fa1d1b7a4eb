/*
 * amba_video_test.cpp - encoder and video-input set-up: the exact tool
 * command texts for typical and corner settings, the sensor-input rate and
 * QP tables, the mask bitmap, the shutter list, and the job queue's
 * settings application, key-frame and mask jobs against a /dev/iav test
 * double with the tools replaced by a recorder.
 */
#include "component/hal-ambarella/amba_video.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "component/hal-ambarella/amba_mask_memory.h"
#include "component/ptzfc/ptzf_privacy.h"
#include "tests/component/hal-ambarella/fake_iav.h"

namespace {

avail_config combination(int32_t vin_fps = 30)
{
	avail_config c{};
	c.encode_mode = 0;
	c.rotate_encode_mode = 1;
	c.vin_width = 1920;
	c.vin_height = 1080;
	c.vin_fps = vin_fps;
	const int32_t buffers[4] = {0, 1, 2, 3};
	for (int i = 0; i < 4; ++i) {
		c.streams[i].stream = i;
		c.streams[i].vbuffer_id = buffers[i];
		c.streams[i].width = i == 3 ? -1 : 1920;
		c.streams[i].height = i == 3 ? -1 : 1080;
		c.streams[i].fps = i == 3 ? 0 : vin_fps;
	}
	return c;
}

video_stream_setting stream(int32_t w, int32_t h, int32_t fps, int32_t type, int32_t bcontrol, int32_t gop,
			    int32_t bitrate, int32_t quality = 0)
{
	video_stream_setting s{};
	s.width = w;
	s.height = h;
	s.fps = fps;
	s.encode_type = type;
	s.bcontrol = bcontrol;
	s.gop = gop;
	s.bitrate = bitrate;
	s.quality = quality;
	return s;
}

video_setting typical_setting()
{
	video_setting s{};
	s.sensor_count = 1;
	s.sensors[0].stream_count = 4;
	s.sensors[0].streams[0] = stream(1920, 1080, 30, AVSETTING_ENC_H264, 0, 30, 2048);
	s.sensors[0].streams[1] = stream(640, 360, 30, AVSETTING_ENC_H265, 1, 60, 512);
	s.sensors[0].streams[2] = stream(640, 480, 15, AVSETTING_ENC_MJPEG, 0, 0, 0, 0);
	s.sensors[0].streams[3] = stream(0, 0, 0, AVSETTING_ENC_H264, 0, 0, 0);
	return s;
}

TEST(AmvideoCommands, BufferCommandOfATypicalSetting)
{
	video_setting s = typical_setting();
	avail_config c = combination();
	std::string vout = "x";
	std::string cmd = amvideo_build_buffer_command(&s, &c, "simsensor", 0, 30, &vout);
	EXPECT_EQ(cmd,
		  "/usr/local/bin/test_encode -i 1920x1080 -f 30 --extra-downscale 1   --enc-mode 0 --cvbs 480i   "
		  " --mctf-cmpr 0 "
		  " -X --bmaxsize 1920x1080 --bsize 1920x1080 --binsize 1920x1080 --binoffset 0x0   "
		  " -A -b0 -s -h1920x1080 --rotate 0 --vflip 0 --hflip 0 --smaxsize 1920x1080 --frame-factor 15/30 "
		  " -Y --btype enc --bmaxsize 640x360 --bsize 640x360 --binsize 1920x1080 --binoffset 0x0   "
		  " -B -b1 -s -H640x360 --rotate 0 --vflip 0 --hflip 0 --smaxsize 640x360 --frame-factor 15/30 "
		  " --slice-num 1  --slices-per-info 1 "
		  " -J --btype enc --bmaxsize 640x480 --bsize 640x480 --binsize 1920x1080 --binoffset 0x0   "
		  " -C -b2 -s -m640x480 --rotate 0 --vflip 0 --hflip 0 --smaxsize 640x480 --frame-factor 7/30 "
		  " -K --btype off --bmaxsize 0x0 --bsize 0x0 --binoffset 0x0 -D -b3 --smaxsize 0x0 -h0x0 --rotate 0 "
		  "--vflip 0 --hflip 0 "
		  " >/dev/null");
	EXPECT_EQ(vout, "");
	EXPECT_EQ(s.sensors[0].streams[2].gop, 15); /* GOP outside 1..120 becomes fps */
}

TEST(AmvideoCommands, BufferCommandCornerCases)
{
	/* PAL, HDR, rotation dropped by a combination that cannot rotate, TV-out
	 * on stream 1, a decoder input with the imx678 latency option. */
	video_setting s = typical_setting();
	s.sensors[0].tv_system = 1;
	s.sensors[0].orientation = 5;
	s.sensors[0].stream_count = 2;
	s.sensors[0].streams[0].fps = 25;
	s.sensors[0].streams[1].tvout = 1;
	avail_config c = combination(60);
	c.rotate_encode_mode = -1;
	c.enhance_type = 1;
	c.encode_mode = 5;
	std::string vout;
	std::string cmd = amvideo_build_buffer_command(&s, &c, "imx678", 1, 25, &vout);
	EXPECT_EQ(s.sensors[0].orientation, 4);
	EXPECT_EQ(cmd,
		  "/usr/local/bin/test_encode -i 0 -f 25 --extra-downscale 1  --enc-dummy-latency 4   --enc-mode 5 "
		  "--cvbs 576i   "
		  " -X --bmaxsize 1920x1080 --bsize 1920x1080 --binsize 1920x1080 --binoffset 0x0 --lens-warp 1 "
		  "--max-padding-width 256   "
		  " -A -b0 -s -h1920x1080 --rotate 0 --vflip 0 --hflip 1 --smaxsize 1920x1080 --frame-factor 12/25 "
		  " -Y --btype prev --bmaxsize 720x576 --bsize 720x576 -B -b1 --smaxsize 0x0 -h0x0 --rotate 0 --vflip 0 "
		  "--hflip 0 "
		  " >/dev/null");
	EXPECT_EQ(vout, "/usr/local/bin/test_vout --cvbs 576i --vf h");
	EXPECT_EQ(s.sensors[0].streams[1].width, 0);

	/* A sensor with HDR: the HDR option, no mctf option; odd orientation
	 * swaps the maximum size. */
	video_setting r = typical_setting();
	r.sensors[0].orientation = 3;
	r.sensors[0].stream_count = 1;
	avail_config h = combination();
	h.enhance_type = 1;
	cmd = amvideo_build_buffer_command(&r, &h, "simsensor", 0, 30, nullptr);
	EXPECT_EQ(cmd,
		  "/usr/local/bin/test_encode -i 1920x1080 -f 30 --extra-downscale 1   --enc-mode 1 --cvbs 480i  "
		  "--hdr-mode 1 "
		  " -X --bmaxsize 1920x1080 --bsize 1920x1080 --binsize 1920x1080 --binoffset 0x0   "
		  " -A -b0 -s -h1920x1080 --rotate 1 --vflip 1 --hflip 1 --smaxsize 1080x1920 --frame-factor 15/30 "
		  " >/dev/null");
}

TEST(AmvideoCommands, EncodingCommandOfATypicalSetting)
{
	video_setting s = typical_setting();
	avail_config c = combination();
	std::string cmd = amvideo_build_encoding_command(&s, &c, 30);
	EXPECT_EQ(cmd, "/usr/local/bin/test_encode "
		       " -A -b0 -h1920x1080   --frame-factor 30/30  --bc vbr --vbr-bitrate 377651~1416192 "
		       "--max-i-size-KB 640 --abs-br 0 --qp-limit-i 26~41 --qp-limit-p 26~41  --N 30 "
		       " -B -b1 -H640x360 --au-type 0  --frame-factor 30/30  --bc cbr --bitrate 472064 "
		       "cbr-stable-br-adjust 1 --max-i-size-KB 640 --abs-br 0 --qp-limit-i 5~51 --qp-limit-p 8~51 --N 60 "
		       " -C -b2 -m640x480 --frame-factor 15/30 --quality 20 "
		       " -D -b3 -h0x0 --profile 0 "
		       " >/dev/null");
	EXPECT_EQ(s.sensors[0].streams[2].quality, 20);
	EXPECT_EQ(amvideo_build_start_command(&s), "/usr/local/bin/test_encode -A -e -B -e -C -e >/dev/null");
}

/* Combinations that name fewer streams than the setting holds (the HDR rows
 * have three): a stream without a buffer is left out of the buffer,
 * encoding and start commands alike, so no command carries "-b-1"; a stream
 * that has a buffer but no size keeps its "-h0x0" part. */
TEST(AmvideoCommands, StreamsMissingFromTheCombinationAreLeftOut)
{
	struct Case {
		const char *name;
		int32_t buffers[4]; /* the combination's rows; -1 none */
		int32_t widths[4];  /* the setting's streams; 0 off */
		const char *encoding_streams; /* stream letters with a part */
		const char *started;          /* streams the start command names */
	} cases[] = {
		{"linear four streams, D off", {0, 1, 2, 3}, {1920, 640, 640, 0}, "ABCD", "ABC"},
		{"HDR three streams, D missing", {0, 1, 2, -1}, {1920, 640, 640, 0}, "ABC", "ABC"},
		{"two streams, C and D missing", {0, 1, -1, -1}, {1920, 640, 0, 0}, "AB", "AB"},
		{"B missing between two streams", {0, -1, 2, -1}, {1920, 0, 640, 0}, "AC", "AC"},
		{"buffer out of range", {0, 1, 2, 4}, {1920, 640, 640, 0}, "ABC", "ABC"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		video_setting s = typical_setting();
		avail_config config = combination();
		for (int i = 0; i < 4; ++i) {
			config.streams[i].vbuffer_id = c.buffers[i];
			s.sensors[0].streams[i].width = c.widths[i];
			s.sensors[0].streams[i].height = c.widths[i] ? 360 : 0;
		}
		const std::string buffers = amvideo_build_buffer_command(&s, &config, "simsensor", 0, 30, nullptr);
		const std::string enc = amvideo_build_encoding_command(&s, &config, 30);
		for (const std::string *cmd : {&buffers, &enc})
			EXPECT_EQ(cmd->find("-b-"), std::string::npos) << *cmd;
		for (int i = 0; i < 4; ++i) {
			const char letter = static_cast<char>('A' + i);
			const bool has = std::strchr(c.encoding_streams, letter) != nullptr;
			const std::string part = std::string(" -") + letter + " -b" + std::to_string(c.buffers[i]) + " ";
			EXPECT_EQ(enc.find(part) != std::string::npos, has) << letter << ": " << enc;
			EXPECT_EQ(buffers.find(part) != std::string::npos, has) << letter << ": " << buffers;
		}
		std::string start = "/usr/local/bin/test_encode";
		for (const char *l = c.started; *l; ++l)
			start += std::string(" -") + *l + " -e";
		EXPECT_EQ(amvideo_build_start_command(&s), start + " >/dev/null");
	}
	/* The HDR case in full: the encoding command ends after stream C. */
	video_setting s = typical_setting();
	avail_config hdr = combination();
	hdr.enhance_type = 1;
	hdr.streams[3].vbuffer_id = -1;
	EXPECT_EQ(amvideo_build_encoding_command(&s, &hdr, 30),
		  "/usr/local/bin/test_encode "
		  " -A -b0 -h1920x1080   --frame-factor 30/30  --bc vbr --vbr-bitrate 377651~1416192 "
		  "--max-i-size-KB 640 --abs-br 0 --qp-limit-i 26~41 --qp-limit-p 26~41  --N 30 "
		  " -B -b1 -H640x360 --au-type 0  --frame-factor 30/30  --bc cbr --bitrate 472064 "
		  "cbr-stable-br-adjust 1 --max-i-size-KB 640 --abs-br 0 --qp-limit-i 5~51 --qp-limit-p 8~51 --N 60 "
		  " -C -b2 -m640x480 --frame-factor 15/30 --quality 20 "
		  " >/dev/null");
}

TEST(AmvideoCommands, EncodingCorrections)
{
	struct Case {
		const char *name;
		video_stream_setting in;
		int32_t v;
		const char *expected_part;
		video_stream_setting out;
	} cases[] = {
		{"cbr 1280x960 large qp minimums", stream(1280, 960, 30, 0, 1, 30, 1000), 30,
		 "--qp-limit-i 8~51 --qp-limit-p 11~51", stream(1280, 960, 30, 0, 1, 30, 1000)},
		{"cbr 1280x720 small qp minimums", stream(1280, 720, 30, 0, 1, 30, 1000), 30,
		 "--qp-limit-i 5~51 --qp-limit-p 8~51", stream(1280, 720, 30, 0, 1, 30, 1000)},
		{"fps above the sensor rate", stream(1280, 720, 60, 0, 1, 30, 1000), 30, "--frame-factor 30/30",
		 stream(1280, 720, 30, 0, 1, 30, 1000)},
		{"bad bcontrol, no bitrate, gop 0", stream(1280, 720, 25, 0, 7, 0, 0), 30,
		 "--bc cbr --bitrate 944128 ", stream(1280, 720, 25, 0, 1, 25, 1024)},
		{"mjpeg quality 120", stream(640, 480, 10, 1, 0, 0, 0, 120), 30, "--quality 80",
		 stream(640, 480, 10, 1, 0, 0, 0, 80)},
		{"vbr h265 small picture", stream(320, 240, 30, 2, 2, 30, 128), 30,
		 "--qp-limit-i 20~35 --qp-limit-p 20~35", stream(320, 240, 30, 2, 2, 30, 128)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		video_setting s{};
		s.sensor_count = 1;
		s.sensors[0].stream_count = 1;
		s.sensors[0].streams[0] = c.in;
		s.sensors[0].streams[0].profile = 1;
		avail_config config = combination();
		std::string cmd = amvideo_build_encoding_command(&s, &config, c.v);
		EXPECT_NE(cmd.find(c.expected_part), std::string::npos) << cmd;
		video_stream_setting expect = c.out;
		expect.profile = 1;
		EXPECT_EQ(memcmp(&s.sensors[0].streams[0], &expect, sizeof(expect)), 0) << cmd;
	}
}

TEST(AmvideoCommands, SensorInputRate)
{
	struct Case {
		int32_t vin, tv, f, expected;
	} cases[] = {
		{120, 0, 61, 120}, {120, 0, 30, 30}, {120, 0, 45, 60}, {120, 0, 0, 120}, {60, 1, 50, 50},
		{60, 1, 25, 25},   {60, 1, 0, 50},   {30, 1, 25, 25},  {30, 0, 15, 30}, {25, 1, 25, 25},
		{90, 1, 200, 75},
	};
	for (const Case &c : cases)
		EXPECT_EQ(amvideo_sensor_input_rate(c.vin, c.tv, c.f), c.expected)
			<< c.vin << " " << c.tv << " " << c.f;
}

TEST(AmvideoCommands, TargetQpClasses)
{
	EXPECT_EQ(amvideo_calc_target_qp(2048 * 922, 1920, 1080, AVSETTING_ENC_H264), 25);
	EXPECT_EQ(amvideo_calc_target_qp(2048 * 922, 1920, 1080, AVSETTING_ENC_H265), 28);
	EXPECT_EQ(amvideo_calc_target_qp(256000, 3840, 2160, AVSETTING_ENC_H264), 45);   /* class edges */
	EXPECT_EQ(amvideo_calc_target_qp(256001, 3840, 2161, AVSETTING_ENC_H264), 44);
	EXPECT_EQ(amvideo_calc_target_qp(40000000, 176, 144, AVSETTING_ENC_H265), 4);    /* p11, class 15 */
	EXPECT_EQ(amvideo_calc_target_qp(1000000, 640, 480, AVSETTING_ENC_MJPEG), 18);  /* others use H.264 */
}

TEST(AmvideoMasks, RectangleCellsAndBounds)
{
	/* 1920x1080 with 16-pixel cells: a 120x67 grid centred on the picture
	 * (8 spare lines, 4 above). */
	std::vector<uint8_t> bitmap(16 * 68);
	amvideo_pm_rect r{1, 32, 16, 96, 48};
	amvideo_draw_mask_rect(bitmap.data(), bitmap.size(), 16, 120, 67, 16, &r, 1920, 1080);
	/* columns (32*120)/1920 = 2, n = (1919 + 120*64)/1920 = 4: 2..5; rows
	 * ((16 + 4)*67)/1080 = 1, m = (1079 + 67*32)/1080 = 2: 1..2. */
	for (int row = 0; row < 68; ++row)
		for (int col = 0; col < 120; ++col) {
			bool set = bitmap[row * 16 + col / 8] & (1 << (col % 8));
			bool want = col >= 2 && col <= 5 && row >= 1 && row <= 2;
			ASSERT_EQ(set, want) << row << "," << col;
		}
	/* A rectangle beyond the picture never writes past the grid or buffer. */
	std::vector<uint8_t> small(16 * 68 + 1, 0);
	amvideo_pm_rect huge{1, 1900, 1070, 100000, 100000};
	amvideo_draw_mask_rect(small.data(), 16 * 68, 16, 120, 68, 16, &huge, 1920, 1080);
	EXPECT_EQ(small.back(), 0);
	/* A picture smaller than the grid (the unsigned half wraps): nothing
	 * outside the bitmap. */
	amvideo_pm_rect r2{1, 0, 0, 100, 100};
	amvideo_draw_mask_rect(small.data(), 16 * 68, 16, 120, 68, 16, &r2, 640, 360);
	EXPECT_EQ(small.back(), 0);
}

TEST(AmvideoShutter, ListStopsAtTheFirstMissingKey)
{
	char path[] = "/tmp/amvideo_shutter_XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	const char text[] = "[shutter_range_info]\n"
			    "normal_shutter_ntsc_1 =  Auto , 30 ~ 8000 , Auto exposure \n"
			    "normal_shutter_ntsc_2 = FIXED,60~60,\n"
			    "normal_shutter_ntsc_4 = auto,1~2,skipped\n"
			    "normal_shutter_pal_1 = flickerless,100~50,bad range\n"
			    "normal_shutter_pal_2 = custom,0~0,Custom\n"
			    "normal_shutter_pal_3 = nocomma\n"
			    "normal_shutter_pal_4 = other,1~2,unknown mode\n"
			    "normal_shutter_pal_5 = flickerless,50~100,ok\n"
			    "hdr_shutter_ntsc_1 = auto,30~8000/0~0,needs short\n"
			    "hdr_shutter_ntsc_2 = auto,30~8000/60~1000,hdr ok\n";
	ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
	close(fd);

	shutter_mode_entry *list = amvideo_load_shutter_range_info(path, 1, 0);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->mode, AMVIDEO_SHUTTER_AUTO);
	EXPECT_EQ(list->long_shutter_max, 30);
	EXPECT_EQ(list->long_shutter_min, 8000);
	EXPECT_STREQ(list->describe, "Auto exposure");
	ASSERT_NE(list->next, nullptr);
	EXPECT_EQ(list->next->mode, AMVIDEO_SHUTTER_FIXED);
	EXPECT_STREQ(list->next->describe, "FIXED"); /* empty describe: the mode text */
	EXPECT_EQ(list->next->next, nullptr);
	amvideo_free_shutter_range_info(list);

	list = amvideo_load_shutter_range_info(path, 0, 0);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->mode, AMVIDEO_SHUTTER_CUSTOM); /* custom skips the range check */
	ASSERT_NE(list->next, nullptr);
	EXPECT_STREQ(list->next->describe, "ok");
	EXPECT_EQ(list->next->next, nullptr);
	amvideo_free_shutter_range_info(list);

	list = amvideo_load_shutter_range_info(path, 1, 1);
	ASSERT_NE(list, nullptr); /* the first HDR entry lacks a short range and is skipped */
	EXPECT_STREQ(list->describe, "hdr ok");
	EXPECT_EQ(list->short_shutter_max, 60);
	EXPECT_EQ(list->short_shutter_min, 1000);
	EXPECT_EQ(list->next, nullptr);
	amvideo_free_shutter_range_info(list);
	unlink(path);
	EXPECT_EQ(amvideo_load_shutter_range_info(path, 1, 0), nullptr);
	EXPECT_STREQ(amvideo_get_shutter_mode_name(1), "flickerless");
	EXPECT_STREQ(amvideo_get_shutter_mode_name(4), "");
}

/* ---- the job queue against the driver double ---- */

std::mutex g_lock;
std::vector<std::string> g_commands;
fake_iav *g_iav = nullptr;
std::string g_fail_pattern;

int run_tool(const char *command)
{
	std::lock_guard g(g_lock);
	g_commands.emplace_back(command);
	if (!g_fail_pattern.empty() && strstr(command, g_fail_pattern.c_str()))
		return 256;
	/* The start command sets the named streams encoding. */
	if (strstr(command, " -e")) {
		std::lock_guard d(g_iav->m);
		for (int i = 0; i < 4; ++i) {
			char opt[8];
			snprintf(opt, sizeof(opt), "-%c -e", "ABCD"[i]);
			if (strstr(command, opt))
				g_iav->stream_state[i] = IAV_STREAM_STATE_ENCODING;
		}
	}
	return 0;
}

std::vector<std::string> take_commands()
{
	std::lock_guard g(g_lock);
	return std::exchange(g_commands, {});
}

class AmvideoJobs : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		iav = new fake_iav;
		g_iav = iav;
		iav->modes = {
			{0, 0, 0, 0, 1920, 1080, 17066667, IAV_VIN_FORMAT_RAW, 0, {}},
			{0, 1, 0, 12, 1920, 1080, 17066667, IAV_VIN_FORMAT_RAW, 0, {}},
			{0, 1, IAV_VIN_HDR_2X, 12, 1920, 1080, 17083750, IAV_VIN_FORMAT_RAW, 0, {}},
			{0, 2, 0, 10, 1280, 720, 8541875, IAV_VIN_FORMAT_RAW, 0, {}},
		};
		iav->install();
		amvideo_test_set_system(run_tool);
		amvideo_test_set_sleep_percent(0);
		ASSERT_EQ(amvideo_init(fake_iav::FD, 0, "adj.bin", nullptr), 0);
		/* The video-input read queued by the start runs first. */
		amvideo_vin_info vin{};
		ASSERT_EQ(amvideo_get_vin_info(&vin), 0);
	}
	static void TearDownTestSuite()
	{
		amvideo_close();
		iav->uninstall();
		delete iav;
		amvideo_test_set_system(nullptr);
	}
	void SetUp() override
	{
		g_fail_pattern.clear();
		take_commands();
		iav->take_requests();
	}
	static fake_iav *iav;
};
fake_iav *AmvideoJobs::iav = nullptr;

TEST_F(AmvideoJobs, ReadsTheVideoInput)
{
	amvideo_vin_info vin{};
	ASSERT_EQ(amvideo_get_vin_info(&vin), 0);
	EXPECT_EQ(vin.source_count, 1);
	EXPECT_STREQ(vin.name, "simsensor");
	EXPECT_EQ(vin.dev_id, 7);
	const amvideo_vin_mode expect[] = {{1920, 1080, 30, 0}, {1920, 1080, 30, 0}, {1920, 1080, 29, 2}, {1280, 720, 59, 0}};
	for (int i = 0; i < 4; ++i) {
		EXPECT_EQ(vin.modes[i].width, expect[i].width) << i;
		EXPECT_EQ(vin.modes[i].fps, expect[i].fps) << i;
		EXPECT_EQ(vin.modes[i].hdr_exposures, expect[i].hdr_exposures) << i;
	}
	EXPECT_EQ(vin.modes[4].width, 0);
	EXPECT_EQ(amvideo_get_vin_info(nullptr), -1);
	EXPECT_EQ(amvideo_get_iav_fd(), fake_iav::FD);
}

TEST_F(AmvideoJobs, AppliesSettingsWithTheToolsInOrder)
{
	video_setting s = typical_setting();
	avail_config c = combination();
	ASSERT_EQ(amvideo_apply_video_setting(&s, &c, nullptr), 1); /* first: buffers laid out */
	std::vector<std::string> cmds = take_commands();
	ASSERT_EQ(cmds.size(), 5u);
	EXPECT_EQ(cmds[0], "/usr/local/bin/test_encode --nopreview --idle  >/dev/null");
	EXPECT_EQ(cmds[1].rfind("/usr/local/bin/test_encode -i 1920x1080 -f 30 ", 0), 0u) << cmds[1];
	EXPECT_EQ(cmds[2], "/usr/local/bin/test_encode --stop-multi 0~3");
	EXPECT_EQ(cmds[3].rfind("/usr/local/bin/test_encode  -A -b0 -h1920x1080 ", 0), 0u) << cmds[3];
	EXPECT_EQ(cmds[4], "/usr/local/bin/test_encode -A -e -B -e -C -e >/dev/null");

	/* Only a rate change: no new buffers. */
	video_setting t = typical_setting();
	t.sensors[0].streams[0].bitrate = 4096;
	ASSERT_EQ(amvideo_apply_video_setting(&t, &c, nullptr), 0);
	cmds = take_commands();
	ASSERT_EQ(cmds.size(), 3u);
	EXPECT_EQ(cmds[0], "/usr/local/bin/test_encode --stop-multi 0~3");

	video_setting status{};
	EXPECT_EQ(amvideo_get_stream_status(&status, 0), 0);
	EXPECT_EQ(status.sensors[0].streams[0].bitrate, 4096);
	EXPECT_EQ(status.sensors[0].streams[2].quality, 20); /* corrections kept */
	EXPECT_EQ(amvideo_get_stream_status(&status, 1), 0);

	/* Key frames: H.264 and H.265 only. */
	EXPECT_EQ(amvideo_force_idr(0, 0, nullptr), 0);
	EXPECT_EQ(amvideo_force_idr(0, 1, nullptr), 0);
	EXPECT_EQ(amvideo_force_idr(0, 2, nullptr), -1);
	EXPECT_EQ(amvideo_force_idr(0, 3, nullptr), -1);
	EXPECT_EQ(amvideo_force_idr(0, 4, nullptr), -1);
	EXPECT_EQ(amvideo_force_idr(1, 0, nullptr), -1);
	EXPECT_EQ(iav->take_requests(), (std::vector<std::string>{"idr 0 4098", "idr 1 12290"}));
}

TEST_F(AmvideoJobs, SensorRateClassChangeLaysBuffersOutAgain)
{
	avail_config c = combination(120);
	video_setting s = typical_setting();
	s.sensors[0].streams[0].fps = 61;
	ASSERT_EQ(amvideo_apply_video_setting(&s, &c, nullptr), 1);
	std::vector<std::string> cmds = take_commands();
	ASSERT_GE(cmds.size(), 2u);
	EXPECT_NE(cmds[1].find(" -f 120 "), std::string::npos) << cmds[1];

	video_setting t = typical_setting();
	t.sensors[0].streams[0].fps = 30;
	ASSERT_EQ(amvideo_apply_video_setting(&t, &c, nullptr), 1);
	cmds = take_commands();
	ASSERT_GE(cmds.size(), 2u);
	EXPECT_NE(cmds[1].find(" -f 30 "), std::string::npos) << cmds[1];
}

TEST_F(AmvideoJobs, FailingToolFailsTheJobAndTheNextApplyStartsFromScratch)
{
	avail_config c = combination();
	video_setting s = typical_setting();
	ASSERT_GE(amvideo_apply_video_setting(&s, &c, nullptr), 0);
	take_commands();

	video_setting t = typical_setting();
	t.sensors[0].streams[1].bitrate = 700;
	g_fail_pattern = "--bc cbr --bitrate 645400";
	EXPECT_EQ(amvideo_apply_video_setting(&t, &c, nullptr), -1);
	std::vector<std::string> cmds = take_commands();
	EXPECT_EQ(cmds.size(), 2u); /* stop, encoding; no start */

	/* The rollback re-applies the previous setting with new buffers. */
	g_fail_pattern.clear();
	video_setting previous = typical_setting();
	EXPECT_EQ(amvideo_apply_video_setting(&previous, &c, nullptr), 1);
	cmds = take_commands();
	ASSERT_EQ(cmds.size(), 5u);
	EXPECT_EQ(cmds[0], "/usr/local/bin/test_encode --nopreview --idle  >/dev/null");
}

TEST_F(AmvideoJobs, StreamsThatNeverEncodeFailTheStart)
{
	avail_config c = combination();
	video_setting s = typical_setting();
	s.sensors[0].streams[0].bitrate = 3000;
	{
		std::lock_guard d(iav->m);
		iav->fail_query_info = 1000000;
	}
	EXPECT_EQ(amvideo_apply_video_setting(&s, &c, nullptr), -1);
	std::lock_guard d(iav->m);
	iav->fail_query_info = 0;
}

TEST_F(AmvideoJobs, MaskJobsWriteTheMaskItem)
{
	EXPECT_EQ(amvideo_clear_privacy_mask(0), 0);
	EXPECT_EQ(iav->take_requests(), (std::vector<std::string>{"pm-cfg 0", "pm-apply", "pm-cfg 1", "pm-apply"}));
	EXPECT_EQ(iav->pm_item.data[IAV_PM_DATA_U], 0x80);
	EXPECT_EQ(iav->pm_item.data[IAV_PM_DATA_V], 0x80);
	EXPECT_EQ(amvideo_clear_privacy_mask(4), 0); /* redraws without clearing */
	EXPECT_EQ(iav->take_requests(), (std::vector<std::string>{"pm-cfg 1", "pm-apply"}));
	EXPECT_EQ(amvideo_clear_privacy_mask(5), -1);
	amvideo_privacy_mask m{0, 1, 0, 100, 100, 1000, 1000};
	EXPECT_EQ(amvideo_set_privacy_masks(&m, 1), 0);
	EXPECT_EQ(amvideo_set_privacy_masks(nullptr, 1), -1);
	EXPECT_EQ(amvideo_set_privacy_masks(&m, 0), -1);
	EXPECT_EQ(amvideo_enable_privacy_mask(0), 0);
	std::vector<std::string> r = iav->take_requests();
	EXPECT_EQ(r.back(), "pm-apply");
}

/* The image masks and the PTZ masks share the one mask memory and mask
 * item: the jobs of either owner keep the other's cells, its wish for the
 * item and the colour chosen for the PTZ masks. */
TEST_F(AmvideoJobs, ImageAndPtzMasksKeepEachOther)
{
	auto memory = [&] {
		std::lock_guard d(iav->m);
		return iav->pm;
	};
	auto item = [&](int byte) {
		std::lock_guard d(iav->m);
		return iav->pm_item.data[byte];
	};
	/* Cells of `a` that `b` lacks. */
	auto missing = [](const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
		size_t n = 0;
		for (size_t i = 0; i < a.size(); i++)
			n += (a[i] & ~b[i]) != 0;
		return n;
	};
	{
		std::lock_guard d(iav->m);
		iav->stream_size[0][0] = 1920;
		iav->stream_size[0][1] = 1080;
	}
	ptzf_privacy_test_set_buffer_size(1920, 1080);
	ASSERT_EQ(ptzf_privacy_init(fake_iav::FD), 0);
	{
		/* The colour as the tool sets it on the chip. */
		std::lock_guard d(iav->m);
		iav->pm_item.data[IAV_PM_DATA_Y] = 29;
		iav->pm_item.data[IAV_PM_DATA_U] = 255;
		iav->pm_item.data[IAV_PM_DATA_V] = 107;
	}
	ASSERT_EQ(draw_mask_main(1600, 100, 160, 100, 0, 0, 0), 0);
	const std::vector<uint8_t> ptz = memory();
	ASSERT_NE(std::count(ptz.begin(), ptz.end(), 0), static_cast<long>(ptz.size())) << "no PTZ cells";

	/* Every image job: clearing, switching off and on, redrawing. */
	EXPECT_EQ(amvideo_clear_privacy_mask(0), 0);
	EXPECT_EQ(amvideo_enable_privacy_mask(0), 0);
	EXPECT_EQ(amvideo_clear_all_privacy_masks(), 0);
	amvideo_privacy_mask m{0, 1, 0, 100, 100, 1000, 1000};
	EXPECT_EQ(amvideo_set_privacy_masks(&m, 1), 0);
	EXPECT_EQ(missing(ptz, memory()), 0u) << "an image job wiped PTZ cells";
	EXPECT_EQ(item(IAV_PM_DATA_ENABLE), 1);
	EXPECT_EQ(item(IAV_PM_DATA_Y), 29);
	EXPECT_EQ(item(IAV_PM_DATA_U), 255);
	EXPECT_EQ(item(IAV_PM_DATA_V), 107);

	/* Image cells (as the image back end publishes them) survive a PTZ
	 * redraw, which replaces only its own cells. */
	std::vector<uint8_t> image(fake_iav::PM_LENGTH);
	image[0] = 0x0f;
	image[16 * 40] = 0x81;
	/* (The driver double takes its own lock in the requests.) */
	ASSERT_EQ(ambamask_publish(fake_iav::FD, AMBAMASK_IMAGE, image, true, iav->pm), 0);
	ASSERT_EQ(draw_mask_main(0, 0, 0, 0, 1, 0, 1), 0);
	ASSERT_EQ(draw_mask_main(200, 600, 160, 100, 1, 0, 0), 0);
	ASSERT_EQ(draw_mask_main(0, 0, 0, 0, 0, 0, 0), 0);
	const std::vector<uint8_t> moved = memory();
	EXPECT_EQ(missing(image, moved), 0u) << "a PTZ redraw wiped image cells";
	EXPECT_GT(missing(ptz, moved), 0u) << "the old PTZ cells stayed";
	EXPECT_GT(missing(moved, image), 0u) << "no new PTZ cells";

	/* The PTZ side closing takes only its own cells; the image masks keep
	 * the item on. Then the image masks go too. */
	ptzf_privacy_deinit();
	EXPECT_EQ(memory(), image);
	EXPECT_EQ(item(IAV_PM_DATA_ENABLE), 1);
	EXPECT_EQ(amvideo_clear_privacy_mask(4), 0);
	EXPECT_EQ(amvideo_enable_privacy_mask(0), 0);
	const std::vector<uint8_t> after = memory();
	EXPECT_EQ(std::count(after.begin(), after.end(), 0), static_cast<long>(after.size()));
	ptzf_privacy_test_set_buffer_size(0, 0);
}

/* test_privacymask as boardd runs it: the colour goes into the mask item. */
int colour_tool(const char *command)
{
	int y = 0, u = 0, v = 0;
	const char *at = strstr(command, " -Y");
	if (!at || sscanf(at, " -Y%d -U%d -V%d", &y, &u, &v) != 3)
		return 1;
	std::lock_guard d(g_iav->m);
	g_iav->pm_item.data[IAV_PM_DATA_Y] = static_cast<uint8_t>(y);
	g_iav->pm_item.data[IAV_PM_DATA_U] = static_cast<uint8_t>(u);
	g_iav->pm_item.data[IAV_PM_DATA_V] = static_cast<uint8_t>(v);
	return 0;
}

/* A publish reads the mask item and writes it back whole: a colour the
 * tool sets between the two (camd's start-up sets the PTZ colour while the
 * image masks start) must not be undone by the write. */
TEST_F(AmvideoJobs, MaskColourSetDuringAPublishStays)
{
	{
		std::lock_guard d(iav->m);
		iav->pm_item.data[IAV_PM_DATA_Y] = 0;
		iav->pm_item.data[IAV_PM_DATA_U] = 128;
		iav->pm_item.data[IAV_PM_DATA_V] = 128;
	}
	ptzf_privacy_test_set_system(colour_tool);
	std::thread tool;
	std::atomic<bool> set{false};
	iav->after_pm_get = [&] {
		iav->after_pm_get = nullptr;
		tool = std::thread([&] {
			EXPECT_EQ(ptzf_privacy_set_mask_color(10), 0);
			set = true;
		});
		/* Room for the tool to land inside the publish, which it may
		 * only do where the publish cannot undo it. */
		for (int i = 0; i < 200 && !set; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
	};
	EXPECT_EQ(ambamask_publish(fake_iav::FD, AMBAMASK_IMAGE, {}, false, iav->pm), 0);
	tool.join();
	ptzf_privacy_test_set_system(nullptr);
	std::lock_guard d(iav->m);
	EXPECT_EQ(iav->pm_item.data[IAV_PM_DATA_Y], 29);
	EXPECT_EQ(iav->pm_item.data[IAV_PM_DATA_U], 255);
	EXPECT_EQ(iav->pm_item.data[IAV_PM_DATA_V], 107);
}

} // namespace
