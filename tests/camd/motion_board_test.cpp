/*
 * motion_board_test.cpp - captures and motion detection on a board without
 * camd, one video start for the suite: the video centre runs boardd's
 * simulated chip, the motion service watches stream 3's canvas, and the
 * tests steer the scene's box with board/ctl and read trigger 16 from the
 * trigger registry as it changes.
 *   - a canvas capture equals board/ctl canvas dump of the same picture;
 *   - broken canvas descriptors fail the capture and keep the last frame;
 *   - motion on, off 1.5 s after the box stops, nothing while the box is
 *     away from the selected blocks or none is selected;
 *   - pauses around a video-setting change, a stop right after a start,
 *     detection switched off, and no motion service in tuning mode.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "camd/ipcam_service.h"
#include "camd/ipcam_video_center.h"
#include "common_functions/common_function.h"
#include "component/events/capture_yuv.h"
#include "component/events/event_manager.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/events/image_process_center.h"
#include "nvramd/nvram_client.h"

#include "tests/lib/test_shell.h"

namespace {

constexpr auto ctl = test_board_ctl;

std::vector<uint8_t> slurp(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

double now_s()
{
	return static_cast<double>(common_get_monotonic_us()) / 1e6;
}

/* Changes of trigger 16 as the registry reports them. */
struct trigger_log {
	std::mutex mutex;
	std::condition_variable cond;
	std::vector<std::pair<int32_t, double>> changes; /* status, time */

	size_t mark()
	{
		std::lock_guard lk(mutex);
		return changes.size();
	}
	/* Time of the first change to status after position from, or -1 when
	 * none came within seconds. */
	double wait(size_t from, int32_t status, double seconds)
	{
		std::unique_lock lk(mutex);
		double t = -1;
		cond.wait_for(lk, std::chrono::duration<double>(seconds), [&] {
			for (size_t i = from; i < changes.size(); i++)
				if (changes[i].first == status) {
					t = changes[i].second;
					return true;
				}
			return false;
		});
		return t;
	}
};

trigger_log g_log;

void on_trigger(uint16_t type, uint16_t index)
{
	if (type != 16 || index != 0)
		return;
	int32_t status = emtrigger_get_status(16, 0);
	{
		std::lock_guard lk(g_log.mutex);
		g_log.changes.emplace_back(status, now_s());
	}
	g_log.cond.notify_all();
}

void set_stream(nvram_client *c, int i, int type, int w, int h, int fps, int bitrate, int bcontrol)
{
	auto put = [&](const char *item, int value) {
		char key[64];
		snprintf(key, sizeof(key), "sensor0.profile%d.%s", i, item);
		ASSERT_EQ(nvramc_set_int_by_key(c, key, value), 0) << key;
	};
	put("enable", 1);
	put("encode_type", type);
	put("tvout", 0);
	put("width", w);
	put("height", h);
	put("fps", fps);
	put("gop", fps);
	put("bitrate", bitrate);
	put("bcontrol", bcontrol);
	put("quality", 70);
}

std::string all_blocks()
{
	std::string s;
	for (int i = 0; i < 240; i++)
		s += std::to_string(i) + "v";
	return s;
}

/* Blocks of the left half: columns 0..9 of every row. */
std::string left_blocks()
{
	std::string s;
	for (int r = 0; r < 12; r++)
		for (int c = 0; c < 10; c++)
			s += std::to_string(r * 20 + c) + "v";
	return s;
}

/* A capture that may find no new picture within the driver's wait on a
 * host too busy to draw one: tried a few times. */
int32_t capture(int stream, capture_yuv_frame *rec, std::vector<uint8_t> &buf)
{
	for (int i = 0; i < 10; i++)
		if (capture_yuv_get_frame(stream, 0, rec, buf.data(), buf.size()) == 0)
			return 0;
	return -1;
}

/* The planar form of a picture dumped as luma rows and UV pair rows. */
std::vector<uint8_t> planar_from_dump(const std::vector<uint8_t> &nv12, size_t w, size_t h)
{
	std::vector<uint8_t> out(nv12.begin(), nv12.begin() + static_cast<long>(w * h));
	std::vector<uint8_t> u, v;
	for (size_t r = 0; r < h / 2; r++)
		for (size_t x = 0; x < w / 2; x++) {
			u.push_back(nv12[w * h + r * w + 2 * x]);
			v.push_back(nv12[w * h + r * w + 2 * x + 1]);
		}
	out.insert(out.end(), u.begin(), u.end());
	out.insert(out.end(), v.begin(), v.end());
	return out;
}

class MotionBoard : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(service_map_exit_flags(), 0);
		service_main_init_nvram();
		client = service_get_context()->nvram;
		ASSERT_NE(client, nullptr);
		ASSERT_EQ(emtrigger_init(on_trigger), 0);
		set_stream(client, 0, AVSETTING_ENC_H264, 1920, 1080, 15, 2048, 1);
		set_stream(client, 1, AVSETTING_ENC_H265, 1280, 720, 10, 1024, 0);
		set_stream(client, 2, AVSETTING_ENC_MJPEG, 640, 360, 5, 0, 0);
		set_stream(client, 3, AVSETTING_ENC_MJPEG, 640, 360, 10, 0, 0);
		nvramc_set_int_by_key(client, "sensor0.ntsc", 1);
		set_motion("1", "10", all_blocks());
		ASSERT_EQ(ctl("scene box off"), "");
		ASSERT_EQ(ipvcenter_init(client), 0);
		video_setting s{};
		ASSERT_EQ(ipvcenter_load_video_setting_from_nvram(&s), 0);
		ASSERT_EQ(ipvcenter_update_video_setting_and_nvram(&s), 0);
		/* Tuning mode starts no motion analysis. */
		ASSERT_EQ(analysis_init(client, 1), 1);
		EXPECT_EQ(imgp_is_data_running(IMGP_DATA_MOTION_LUMA), 0);
		EXPECT_EQ(imgp_is_analysis_running(IMGP_ANALYSIS_MOTION), 0);
		ASSERT_EQ(analysis_init(client, 0), 1);
		EXPECT_EQ(imgp_is_analysis_running(IMGP_ANALYSIS_MOTION), 1);
	}
	static void TearDownTestSuite()
	{
		analysis_close();
		ipvcenter_close();
		emtrigger_close();
	}
	static void set_key(const char *key, const std::string &value)
	{
		ASSERT_EQ(nvramc_set_data_by_key(client, key, value.c_str(), static_cast<int32_t>(value.size()), nullptr), 0)
			<< key;
	}
	static void set_motion(const char *enable, const char *sensitivity, const std::string &blocks)
	{
		set_key("alarm.motion", enable);
		set_key("alarm.motion_sensitivity", sensitivity);
		set_key("alarm.motion.block", blocks);
	}
	/* What the settings pages do after saving: stop, update, start. */
	static void restart_service()
	{
		analysis_motion_service_stop();
		analysis_motion_update();
		analysis_motion_service_start();
		wait_running();
	}
	static void wait_running()
	{
		for (int i = 0; i < 2400 && !analysis_motion_is_running(); i++)
			usleep(50 * 1000);
		ASSERT_EQ(analysis_motion_is_running(), 1);
	}
	/* Leaves the box gone and the trigger off: its disappearance is
	 * movement too, so wait until nothing has changed for 2.5 s. */
	static void settle_off()
	{
		ASSERT_EQ(ctl("scene box off"), "");
		for (int i = 0; i < 10; i++) {
			const size_t from = g_log.mark();
			if (g_log.wait(from, 1, 2.5) < 0 && emtrigger_get_status(16, 0) != 1)
				return;
			g_log.wait(from, 0, 5);
		}
		FAIL() << "the trigger does not settle off";
	}
	static nvram_client *client;
};
nvram_client *MotionBoard::client = nullptr;

TEST_F(MotionBoard, CanvasCaptureEqualsTheDumpedPicture)
{
	struct row {
		int stream;
		uint32_t width, height;
	} rows[] = {{3, 640, 360}, {0, 1920, 1080}};
	std::vector<uint8_t> buf(CAPTURE_YUV_MAX_BYTES);
	for (const row &r : rows) {
		SCOPED_TRACE(r.stream);
		const std::string id = std::to_string(r.stream);
		/* A picture that stays put while it is captured and dumped. */
		ASSERT_EQ(ctl("scene box still 30 60"), "");
		capture_yuv_frame rec{};
		ASSERT_EQ(capture(r.stream, &rec, buf), 0);
		ASSERT_EQ(ctl("canvas hold " + id + " on"), "");
		ASSERT_EQ(capture(r.stream, &rec, buf), 0);
		const std::string file = "/tmp/canvas" + id + ".nv12";
		std::string reply = ctl("canvas dump " + id + " " + file);
		ASSERT_EQ(ctl("canvas hold " + id + " off"), "");
		ASSERT_EQ(reply.rfind(std::to_string(r.width) + "x" + std::to_string(r.height) + " frame ", 0), 0u) << reply;
		const size_t luma = size_t{r.width} * r.height;
		EXPECT_EQ(rec.width, r.width);
		EXPECT_EQ(rec.height, r.height);
		EXPECT_EQ(rec.luma_size, luma);
		EXPECT_EQ(rec.chroma_size, luma / 2);
		EXPECT_EQ(rec.length, static_cast<int32_t>(luma * 3 / 2));
		EXPECT_EQ(rec.chroma, rec.luma + luma);
		std::vector<uint8_t> dumped = slurp(file);
		ASSERT_EQ(dumped.size(), luma * 3 / 2);
		std::vector<uint8_t> want = planar_from_dump(dumped, r.width, r.height);
		ASSERT_TRUE(std::equal(want.begin(), want.end(), rec.data)) << "capture differs from the dump";
		/* The V plane lies a quarter of the luma after U: the box's
		 * colour (U 44, V 60) at its centre in both planes. */
		const size_t cx = r.width * 30 / 100 / 2, cy = r.height * 60 / 100 / 2;
		EXPECT_EQ(rec.chroma[cy * (r.width / 2) + cx], 44);
		EXPECT_EQ(rec.chroma[luma / 4 + cy * (r.width / 2) + cx], 60);
	}
	/* ME luma: half size, the canvas's picture averaged. */
	int32_t w = 0, h = 0;
	ASSERT_EQ(capture_yuv_get_me_size(3, &w, &h), 0);
	EXPECT_EQ(w, 320);
	EXPECT_EQ(h, 180);
}

TEST_F(MotionBoard, BrokenCanvasDescriptorsFailAndKeepTheLastFrame)
{
	std::vector<uint8_t> buf(CAPTURE_YUV_MAX_BYTES, 0xA5);
	capture_yuv_frame rec{};
	/* Stream 2's canvas: no source of camd's own captures it. */
	for (const char *fault : {"null-offset", "odd-size"}) {
		SCOPED_TRACE(fault);
		ASSERT_EQ(ctl(std::string("canvas fault ") + fault + " 1 2"), "");
		EXPECT_EQ(capture_yuv_get_frame(2, 0, &rec, buf.data(), buf.size()), -1);
		EXPECT_EQ(buf[0], 0xA5);
		EXPECT_EQ(buf[640 * 360], 0xA5);
	}
	ASSERT_EQ(capture(2, &rec, buf), 0);
	EXPECT_EQ(rec.width, 640u);
	/* A too small destination is refused, not overrun. */
	std::vector<uint8_t> small(1000);
	EXPECT_EQ(capture_yuv_get_frame(2, 0, &rec, small.data(), small.size()), -1);
	ASSERT_EQ(ctl("canvas fault clear"), "");
}

TEST_F(MotionBoard, TheBoxRaisesMotionAndItsStopEndsItAfterTheHold)
{
	set_motion("1", "10", all_blocks());
	restart_service();
	settle_off();
	/* A still scene for 5 s: nothing. */
	size_t from = g_log.mark();
	EXPECT_LT(g_log.wait(from, 1, 5), 0) << "motion without movement";

	/* Times from the scene command's return (board/ctl itself takes a
	 * while on a busy host); the hold's lower bound from its start. */
	from = g_log.mark();
	ASSERT_EQ(ctl("scene box on"), "");
	const double on_at = now_s();
	const double on = g_log.wait(from, 1, 60);
	ASSERT_GE(on, 0) << "no motion while the box moves";
	printf("motion on %.3f s after the box started\n", on - on_at);

	from = g_log.mark();
	const double off_start = now_s();
	ASSERT_EQ(ctl("scene box off"), "");
	const double off_at = now_s();
	const double off = g_log.wait(from, 0, 60);
	ASSERT_GE(off, 0) << "the trigger stayed on";
	printf("motion off %.3f s after the box went (scene command took %.3f s)\n", off - off_at, off_at - off_start);
	EXPECT_GE(off - off_start, 1.5);
}

TEST_F(MotionBoard, MovementOutsideTheSelectedBlocksIsIgnored)
{
	/* The box crosses the right half only; the left half is selected. */
	set_motion("1", "10", left_blocks());
	restart_service();
	settle_off();
	ASSERT_EQ(ctl("scene box region 55 10 95 90"), "");
	size_t from = g_log.mark();
	EXPECT_LT(g_log.wait(from, 1, 5), 0) << "motion outside the selected blocks";

	/* No block at all: never. */
	ASSERT_EQ(ctl("scene box on"), "");
	set_motion("1", "10", "");
	restart_service();
	from = g_log.mark();
	EXPECT_LT(g_log.wait(from, 1, 5), 0) << "motion with no block selected";

	/* The same box over the selected half is seen. */
	set_motion("1", "10", left_blocks());
	restart_service();
	ASSERT_EQ(ctl("scene box region 5 10 45 90"), "");
	EXPECT_GE(g_log.wait(from, 1, 60), 0) << "no motion inside the selected blocks";
	settle_off();
}

TEST_F(MotionBoard, DetectionSwitchedOffReportsOffAtTheUpdate)
{
	set_motion("1", "10", all_blocks());
	restart_service();
	size_t from = g_log.mark();
	ASSERT_EQ(ctl("scene box on"), "");
	ASSERT_GE(g_log.wait(from, 1, 60), 0);
	from = g_log.mark();
	set_key("alarm.motion", "0");
	analysis_motion_update();
	ASSERT_GE(g_log.wait(from, 0, 60), 0) << "no off report";
	/* And it stays off while the box moves. */
	from = g_log.mark();
	EXPECT_LT(g_log.wait(from, 1, 3), 0);
	set_motion("1", "10", all_blocks());
	analysis_motion_update();
	settle_off();
}

TEST_F(MotionBoard, AVideoSettingChangePausesDetectionForThreeSeconds)
{
	set_motion("1", "10", all_blocks());
	restart_service();
	size_t from = g_log.mark();
	ASSERT_EQ(ctl("scene box on"), "");
	ASSERT_GE(g_log.wait(from, 1, 60), 0);

	from = g_log.mark();
	video_setting s{};
	ASSERT_EQ(avsetting_get_video_setting(&s), 0);
	s.sensors[0].streams[2].gop = s.sensors[0].streams[2].gop == 5 ? 10 : 5;
	/* The pause starts inside the update (the motion callback); callbacks
	 * after it (the white balance waits for its restart) may hold the
	 * update's return, so the bound counts from the update's start. */
	const double changed = now_s();
	ASSERT_EQ(ipvcenter_update_video_setting_and_nvram(&s), 0);
	const double off = g_log.wait(from, 0, 60);
	ASSERT_GE(off, 0) << "the trigger was not reported off";
	const double on = g_log.wait(from, 1, 60);
	ASSERT_GE(on, 0) << "motion not seen again";
	printf("motion again %.3f s after the change\n", on - changed);
	EXPECT_GE(on - changed, 3.0 - 0.05);
	settle_off();
}

TEST_F(MotionBoard, AStopRightAfterAStartLeavesTheServicePaused)
{
	set_motion("1", "10", all_blocks());
	restart_service();
	settle_off();
	analysis_motion_service_stop();
	analysis_motion_service_start();
	analysis_motion_service_stop();
	for (int i = 0; i < 100 && analysis_motion_is_running(); i++)
		usleep(50 * 1000);
	size_t from = g_log.mark();
	ASSERT_EQ(ctl("scene box on"), "");
	/* Past the resume delay: still paused, nothing reported on. */
	EXPECT_LT(g_log.wait(from, 1, 5), 0);
	EXPECT_EQ(analysis_motion_is_running(), 0);
	settle_off();
	restart_service();
}

} // namespace
