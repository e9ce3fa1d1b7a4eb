/*
 * dptz_board_test.cpp - digital PTZ on a board of the model with digital
 * PTZ, without camd: the video path started here, the source buffers'
 * windows moved through the back end (dptz_*) and the front end
 * (hal_dptz_*), and the effect checked in pictures of the streams that
 * ffmpeg decodes. The white square in the scene's top-left corner is the
 * landmark: its right and bottom edges move and grow with the window.
 * The control CGIs' load and save callbacks run against the real store.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "camd/ipcam_service.h"
#include "camd/ipcam_video_center.h"
#include "cgi_tavik/cgi_control.h"
#include "cgi_tavik/cgi_service.h"
#include "component/hal-ambarella/amba_dptz.h"
#include "component/image/hal_dptz.h"
#include "nvramd/nvram_client.h"

#include "tests/camd/service_store.h"
#include "tests/lib/test_paths.h"
#include "tests/lib/test_shell.h"

namespace {

/* Stream 2 of the combination in use is cut from source buffer 2. */
constexpr int STREAM2_BUFFER = 2;

std::string shell(const std::string &command) { return test_shell_stdout(command); }

std::string slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

/* The newest picture of a stream as 8-bit luma (empty when none came). */
struct picture {
	int w = 0, h = 0;
	std::string y;
	int at(int x, int yy) const { return static_cast<uint8_t>(y[static_cast<size_t>(yy) * w + x]); }
};

picture grab(int stream)
{
	picture p;
	const std::string file = "/tmp/dptz_stream" + std::to_string(stream);
	shell(std::string(test_bin_dir) + "/board_framedump -s " + std::to_string(stream) + " -t 1 -o " + file +
	      ".mjpeg >/dev/null 2>&1");
	const std::string size = shell("ffprobe -v error -f mjpeg -select_streams v:0 -show_entries stream=width,height "
				       "-of csv=p=0 " + file + ".mjpeg 2>/dev/null");
	if (sscanf(size.c_str(), "%d,%d", &p.w, &p.h) != 2 || p.w <= 0 || p.h <= 0)
		return {};
	shell("ffmpeg -v error -y -f mjpeg -i " + file + ".mjpeg -f rawvideo -pix_fmt gray " + file + ".gray 2>&1");
	const std::string all = slurp(file + ".gray");
	const size_t one = static_cast<size_t>(p.w) * static_cast<size_t>(p.h);
	if (all.size() < one)
		return {};
	p.y = all.substr(all.size() / one * one - one, one);
	return p;
}

/* Where the white corner square ends: the first column of row y that is
 * not white, and the first row of column x that is not. The bars right
 * of the square are darker (yellow at most 210), the background below it
 * much darker. */
struct edges {
	int right = -1, bottom = -1;
};

edges measure(const picture &p, int row, int column)
{
	edges e;
	if (p.y.empty() || row >= p.h || column >= p.w)
		return e;
	constexpr int white = 223;
	e.right = p.w;
	for (int x = 0; x < p.w; ++x)
		if (p.at(x, row) < white) {
			e.right = x;
			break;
		}
	e.bottom = p.h;
	for (int y = 0; y < p.h; ++y)
		if (p.at(column, y) < white) {
			e.bottom = y;
			break;
		}
	return e;
}

/* Waits until the stream's square has the edges (within 3 pixels; -1: any),
 * since frames drawn before a change still arrive for a moment; gives the
 * last measurement. */
edges wait_edges(int stream, int right, int bottom, int row = 20, int column = 10)
{
	edges e;
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	do {
		e = measure(grab(stream), row, column);
		if ((right < 0 || std::abs(e.right - right) <= 3) && (bottom < 0 || std::abs(e.bottom - bottom) <= 3))
			break;
	} while (std::chrono::steady_clock::now() < end);
	return e;
}

struct area {
	int32_t x = -1, y = -1, w = -1, h = -1;
	bool operator==(const area &) const = default;
};

std::ostream &operator<<(std::ostream &o, const area &a)
{
	return o << "(" << a.x << ", " << a.y << ") " << a.w << "x" << a.h;
}

area window_of(int32_t buffer)
{
	area a;
	EXPECT_EQ(dptz_get_area(buffer, &a.x, &a.y, &a.w, &a.h), 0);
	return a;
}

/* The buffer's window once it is `want` (a patrol moves on its own
 * thread), or the last one seen after 120 s. */
area wait_window(int32_t buffer, const area &want)
{
	area a;
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
	do {
		a = window_of(buffer);
		if (a == want)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	} while (std::chrono::steady_clock::now() < end);
	return a;
}

nvram_client *g_client = nullptr;

void set_stream(int i, int w, int h, int fps, int quality)
{
	auto put = [&](const char *item, int value) {
		char key[64];
		snprintf(key, sizeof(key), "sensor0.profile%d.%s", i, item);
		ASSERT_EQ(nvramc_set_int_by_key(g_client, key, value), 0) << key;
	};
	put("enable", 1);
	put("encode_type", AVSETTING_ENC_MJPEG);
	put("tvout", 0);
	put("width", w);
	put("height", h);
	put("fps", fps);
	put("gop", fps);
	put("bitrate", 0);
	put("bcontrol", 0);
	put("quality", quality);
}

int get(const std::string &key)
{
	return nvramc_get_int_by_key(g_client, key.c_str());
}

class DptzBoard : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		g_client = open_store();
		ASSERT_NE(g_client, nullptr);
		/* MJPEG everywhere: every frame decodes on its own. */
		set_stream(0, 1920, 1080, 10, 80);
		set_stream(1, 1280, 720, 5, 80);
		set_stream(2, 640, 360, 5, 80);
		set_stream(3, 640, 360, 5, 70);
		nvramc_set_int_by_key(g_client, "sensor0.ntsc", 1);
		ASSERT_EQ(ipvcenter_init(g_client), 0);
		video_setting s{};
		ASSERT_EQ(ipvcenter_load_video_setting_from_nvram(&s), 0);
		ASSERT_EQ(ipvcenter_update_video_setting_and_nvram(&s), 0);
		/* A still scene: no moving box across the landmark. */
		shell(std::string(test_source_dir) + "/board/ctl scene box off >/dev/null 2>&1");
		static cgi_service_ops ops{};
		ops.nvram = [] { return g_client; };
		cgi_service_attach(&ops);
	}
	static void TearDownTestSuite()
	{
		cgi_service_attach(nullptr);
		ipvcenter_close();
	}
	void SetUp() override
	{
		for (int b = 0; b < 4; ++b)
			dptz_rest_default(b);
	}
};

/* The main buffer's window: a pan moves the picture with it, the edges
 * answer -1 and hold, a zoom at the limit changes nothing, an absolute
 * window is aligned. */
TEST_F(DptzBoard, BackEndWindowsMoveThePicture)
{
	EXPECT_EQ(window_of(0), (area{0, 0, 1920, 1080}));
	edges e = wait_edges(0, 216, 216);
	EXPECT_NEAR(e.right, 216, 3);
	EXPECT_NEAR(e.bottom, 216, 3);

	/* Zoom out at the maximum: -1, nothing moves. */
	EXPECT_EQ(dptz_zoom_move_rel(0, 1), -1);
	EXPECT_EQ(window_of(0), (area{0, 0, 1920, 1080}));

	/* 1280x720 at (0, 0): the square is 1.5 times as large. */
	ASSERT_EQ(dptz_move_abs(0, 0, 0, 1280, 720), 0);
	e = wait_edges(0, 324, 324);
	EXPECT_NEAR(e.right, 324, 3);
	EXPECT_NEAR(e.bottom, 324, 3);

	/* Pan +1: x 8, the square moves left by 8 x 1.5. */
	EXPECT_EQ(dptz_pan_tilt_move_rel(0, 1, 0), 0);
	EXPECT_EQ(window_of(0), (area{8, 0, 1280, 720}));
	e = wait_edges(0, 312, 324);
	EXPECT_NEAR(e.right, 312, 3);
	EXPECT_NEAR(e.bottom, 324, 3);

	/* Back to x 0, and once more: -1, stays at 0. */
	EXPECT_EQ(dptz_pan_tilt_move_rel(0, -1, 0), 0);
	EXPECT_EQ(dptz_pan_tilt_move_rel(0, -1, 0), -1);
	EXPECT_EQ(window_of(0), (area{0, 0, 1280, 720}));
	e = wait_edges(0, 324, 324);
	EXPECT_NEAR(e.right, 324, 3);

	/* Tilt -1 moves the window down by (1080 - 720) / 80 = 4 rows. */
	EXPECT_EQ(dptz_pan_tilt_move_rel(0, 0, -1), 0);
	EXPECT_EQ(window_of(0), (area{0, 4, 1280, 720}));
	e = wait_edges(0, 324, 318);
	EXPECT_NEAR(e.bottom, 318, 3);

	/* Aligned absolute windows; one outside the input changes nothing. */
	EXPECT_EQ(dptz_move_abs(0, 5, 0, 1001, 564), 0);
	EXPECT_EQ(window_of(0), (area{4, 0, 1004, 564}));
	EXPECT_EQ(dptz_move_abs(0, 1000, 0, 1000, 500), -1);
	EXPECT_EQ(dptz_move_abs(0, 0, 0, 100, 50), -1) << "below the zoom-in limit";
	EXPECT_EQ(window_of(0), (area{4, 0, 1004, 564}));

	/* Zoomed far in and back: the limits hold and the picture follows. */
	EXPECT_EQ(dptz_zoom_move_rel(0, -1000), -1);
	const area in = window_of(0);
	EXPECT_EQ(in.w, 240);
	EXPECT_EQ(in.h, 136);
	EXPECT_EQ(dptz_rest_default(0), 0);
	EXPECT_EQ(window_of(0), (area{0, 0, 1920, 1080}));
	e = wait_edges(0, 216, 216);
	EXPECT_NEAR(e.right, 216, 3);

	/* The largest sizes of the buffers and the main buffer's sizes. */
	int32_t vw = 0, vh = 0, ow = 0, oh = 0;
	EXPECT_EQ(dptz_get_main_buffer_conf(&vw, &vh, &ow, &oh), 0);
	EXPECT_EQ((area{vw, vh, ow, oh}), (area{1920, 1080, 1920, 1080}));
	dptz_buffer_conf conf[4]{};
	EXPECT_EQ(dptz_get_buffer_conf(conf, 4), 0);
	EXPECT_EQ(conf[0].width, 1920);
	EXPECT_EQ(conf[0].height, 1080);
}

/* A sub-buffer cuts its window from the main buffer's picture: its stream
 * shows the part of the main picture, and a pan of the main buffer moves
 * every stream cut from it. */
TEST_F(DptzBoard, SubBuffersCutFromTheMainPicture)
{
	/* The buffer stream 2 (640x360) is cut from. */
	const int buffer = STREAM2_BUFFER;
	/* Half the main picture: the square (72 of 360) doubles. */
	ASSERT_EQ(dptz_move_abs(buffer, 0, 0, 960, 540), 0);
	edges e = wait_edges(2, 144, 144, 10, 10);
	EXPECT_NEAR(e.right, 144, 3);
	EXPECT_NEAR(e.bottom, 144, 3);
	/* Main buffer 1280x720 as well: the two zooms multiply (x 3). */
	ASSERT_EQ(dptz_move_abs(0, 0, 0, 1280, 720), 0);
	e = wait_edges(2, 216, 216, 10, 10);
	EXPECT_NEAR(e.right, 216, 3);
	EXPECT_NEAR(e.bottom, 216, 3);
	/* A sub-window outside the main picture is refused. */
	EXPECT_EQ(dptz_move_abs(buffer, 1000, 0, 960, 540), -1);
	EXPECT_EQ(window_of(buffer), (area{0, 0, 960, 540}));
}

/* The front end with the control CGIs' callbacks: presets kept in the
 * store and recalled, a patrol, the two modes, and the refusals. */
TEST_F(DptzBoard, FrontEndPresetsPatrolsAndModes)
{
	ASSERT_EQ(nvramc_set_int_by_key(g_client, "roi.mode", 0), 0);
	static const hal_dptz_config config = {
		.load_data = control_load_dptz_data,
		.save_preset_data = control_save_preset_data,
		.save_dptz_mode = control_save_dptz_mode,
	};
	hal_dptz_set_config(&config);
	hal_dptz_prop *p = hal_dptz_init();
	ASSERT_NE(p, nullptr);
	const area full{0, 0, 1920, 1080};

	/* Mode 0: every stream steers the main buffer. */
	EXPECT_EQ(hal_dptz_zoom(p, 2, -20), 0);
	EXPECT_EQ(hal_dptz_pan(p, 2, 3), 0);
	EXPECT_LT(window_of(0).w, 1920);
	EXPECT_GT(window_of(0).x, 0);
	EXPECT_EQ(window_of(STREAM2_BUFFER), full);
	/* Into the top-left corner, where the landmark is: the edges answer -1. */
	EXPECT_EQ(hal_dptz_pan(p, 0, -100), -1);
	EXPECT_EQ(hal_dptz_tilt(p, 0, 100), -1);
	const area a = window_of(0);
	EXPECT_EQ(a.x, 0);
	EXPECT_EQ(a.y, 0);

	/* A preset keeps the window in the store and brings it back. */
	EXPECT_EQ(hal_dptz_preset_add(p, 0, 2, 5), 0);
	EXPECT_EQ(hal_dptz_get_status(p, 0), 0); /* after the posted job */
	EXPECT_EQ((area{get("eptz.startx2"), get("eptz.starty2"), get("eptz.width2"), get("eptz.height2")}), a);
	EXPECT_EQ(get("eptz.dwell2"), 5);
	EXPECT_EQ(hal_dptz_home_go(p, 0), 0);
	EXPECT_EQ(window_of(0), full);
	EXPECT_EQ(hal_dptz_preset_goto(p, 0, 2), 0);
	EXPECT_EQ(window_of(0), a);
	const int right = 216 * 1920 / a.w, bottom = 216 * 1080 / a.h;
	const edges e = wait_edges(0, right, bottom);
	EXPECT_NEAR(e.right, right, 3);
	EXPECT_NEAR(e.bottom, bottom, 3);

	/* A patrol over preset 2 (the others empty) holds its window. */
	EXPECT_EQ(hal_dptz_home_go(p, 0), 0);
	EXPECT_EQ(hal_dptz_patrol_start(p, 0, 2), 0);
	EXPECT_EQ(wait_window(0, a), a);
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
	int seen = 0;
	while (std::chrono::steady_clock::now() < until) {
		EXPECT_EQ(hal_dptz_get_status(p, 0), HAL_DPTZ_PATROLLING);
		EXPECT_EQ(window_of(0), a);
		++seen;
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
	}
	EXPECT_GT(seen, 0);
	EXPECT_EQ(hal_dptz_patrol_stop(p, 0), 0);
	EXPECT_EQ(hal_dptz_get_status(p, 0), 0);

	/* Mode 1: stream 0 is refused, stream 2 steers its own buffer. */
	EXPECT_EQ(hal_dptz_ptz_mode(p, 1, 1), 0);
	EXPECT_EQ(hal_dptz_get_status(p, 2), 0);
	EXPECT_EQ(get("roi.mode"), 1);
	EXPECT_EQ(window_of(0), full) << "the mode change goes home";
	EXPECT_EQ(hal_dptz_pan(p, 0, 1), -1);
	EXPECT_EQ(hal_dptz_zoom(p, 2, -20), 0);
	EXPECT_LT(window_of(STREAM2_BUFFER).w, 1920);
	EXPECT_EQ(window_of(0), full);

	/* Two streams patrol at once, each over its own preset. */
	const int32_t buffer1 = dptz_stream_buffer_map(1);
	EXPECT_EQ(hal_dptz_zoom(p, 1, -10), 0);
	const area w1 = window_of(buffer1), w2 = window_of(STREAM2_BUFFER);
	EXPECT_EQ(hal_dptz_preset_add(p, 1, 0, 5), 0);
	EXPECT_EQ(hal_dptz_preset_add(p, 2, 0, 5), 0);
	EXPECT_EQ(hal_dptz_home_go(p, 1), 0);
	EXPECT_EQ(hal_dptz_home_go(p, 2), 0);
	/* A start still queued refuses another one: one after the other. */
	EXPECT_EQ(hal_dptz_patrol_start(p, 1, 0), 0);
	EXPECT_EQ(hal_dptz_get_status(p, 1), HAL_DPTZ_PATROLLING);
	EXPECT_EQ(hal_dptz_patrol_start(p, 2, 0), 0);
	EXPECT_EQ(hal_dptz_get_status(p, 1), HAL_DPTZ_PATROLLING);
	EXPECT_EQ(hal_dptz_get_status(p, 2), HAL_DPTZ_PATROLLING);
	EXPECT_EQ(wait_window(buffer1, w1), w1);
	EXPECT_EQ(wait_window(STREAM2_BUFFER, w2), w2);
	EXPECT_EQ(hal_dptz_patrol_stop(p, 1), 0);
	EXPECT_EQ(hal_dptz_patrol_stop(p, 2), 0);

	/* A turned picture: the service is off, every job answers 0 and moves
	 * nothing. */
	ASSERT_EQ(nvramc_set_int_by_key(g_client, "image.rotate", 1), 0);
	hal_dptz_start_service(p, 1, 0, 1);
	const area still = window_of(STREAM2_BUFFER);
	EXPECT_EQ(hal_dptz_zoom(p, 2, -5), 0);
	EXPECT_EQ(hal_dptz_pan(p, 0, 1), 0);
	EXPECT_EQ(hal_dptz_preset_goto(p, 2, 0), 0);
	EXPECT_EQ(window_of(STREAM2_BUFFER), still);
	ASSERT_EQ(nvramc_set_int_by_key(g_client, "image.rotate", 0), 0);
	hal_dptz_close(p);
	ASSERT_EQ(nvramc_set_int_by_key(g_client, "roi.mode", 0), 0);
}

/* The control CGIs' load callback takes stored values as the settings
 * allow: a mode other than 1 is 0, negative windows read 0, a turned
 * picture disables the service; saving writes only what changed. */
TEST_F(DptzBoard, ControlCallbacksReadAndWriteTheStore)
{
	struct {
		const char *key;
		int value;
	} stored[] = {{"roi.mode", 7}, {"image.rotate", 1}, {"eptz.startx3", -40}, {"eptz.width3", 640},
		      {"roi.2.dwell1", 9}, {"roi.3.height15", 360}};
	for (const auto &k : stored)
		ASSERT_EQ(nvramc_set_int_by_key(g_client, k.key, k.value), 0) << k.key;
	hal_dptz_prop prop{};
	ASSERT_EQ(control_load_dptz_data(&prop), 0);
	EXPECT_EQ(prop.mode, 0);
	EXPECT_EQ(prop.service_disable, 1);
	EXPECT_EQ(prop.presets[0][3].x, 0);
	EXPECT_EQ(prop.presets[0][3].width, 640);
	EXPECT_EQ(prop.presets[1][1].dwell, 9);
	EXPECT_EQ(prop.presets[2][15].height, 360);
	EXPECT_EQ(control_load_dptz_data(nullptr), -1);

	prop.mode = 3; /* saved as mode & 1 */
	EXPECT_EQ(control_save_dptz_mode(&prop), 0);
	EXPECT_EQ(get("roi.mode"), 1);
	prop.presets[1][4] = {"", 7, 8, 12, 320, 180};
	EXPECT_EQ(control_save_preset_data(&prop, 1, 4 + 16), 0) << "the preset taken modulo 16";
	EXPECT_EQ((area{get("roi.2.startx4"), get("roi.2.starty4"), get("roi.2.width4"), get("roi.2.height4")}),
		  (area{8, 12, 320, 180}));
	EXPECT_EQ(get("roi.2.dwell4"), 7);

	ASSERT_EQ(nvramc_set_int_by_key(g_client, "image.rotate", 0), 0);
	ASSERT_EQ(nvramc_set_int_by_key(g_client, "roi.mode", 0), 0);
	ASSERT_EQ(control_load_dptz_data(&prop), 0);
	EXPECT_EQ(prop.service_disable, 0);
}

} // namespace
