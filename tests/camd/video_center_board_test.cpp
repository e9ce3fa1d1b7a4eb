/*
 * video_center_board_test.cpp - the video path end to end on a board without
 * camd: the video centre starts on boardd's simulated chip, applies a stored
 * setting, and readers of the A/V stream centre write the H.264, H.265 and
 * MJPEG streams to files that ffprobe and ffmpeg check (codec, size, clean
 * decode) while the frame rate is measured over 10 s. Then: key frames
 * after a settings change, rollback after a failing tool, and the recovery
 * from a corrupt frame start. The video is started once for the suite.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camd/ipcam_service.h"
#include "camd/ipcam_video_center.h"
#include "common_functions/common_function.h"
#include "common_functions/queue.h"
#include "component/media/av_stream_center.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/image/hal_privacy_mask.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"
#include "tests/camd/start_failure_points.h"
#include "tests/camd/service_store.h"

#include "tests/lib/test_shell.h"

namespace {

std::string shell(const std::string &command) { return test_shell_stdout(command); }
constexpr auto ctl = test_board_ctl;

std::string slurp(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

/* The board's encoders are software that share the host with everything
 * else: with more runnable work than CPUs they cannot keep real time (the
 * simulated sensor then drops frames, as a real one would), so the rate is
 * held to 2% only on a host that is not overloaded. */
bool host_overloaded(double *load)
{
	std::ifstream f("/proc/loadavg");
	f >> *load;
	return *load > static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
}

struct frame {
	std::vector<uint8_t> data;
	int64_t timestamp;
	int32_t media;
	int32_t sub;
};

/* Pops frames of one reader for `seconds` (or until `max` frames). */
std::vector<frame> collect(avrequire *reader, double seconds, size_t max = SIZE_MAX)
{
	std::vector<frame> frames;
	queue *q = avrequire_frame_queue(reader);
	const int64_t end = common_get_monotonic_us() + static_cast<int64_t>(seconds * 1e6);
	while (common_get_monotonic_us() < end && frames.size() < max) {
		void *data;
		int32_t size, media, sub;
		int64_t ts;
		if (queue_peeking_element(q, &data, &size, &ts, &media, &sub, nullptr, 1) != 0)
			continue;
		frames.push_back({std::vector<uint8_t>(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size),
				  ts, media, sub});
		queue_pop(q, nullptr, 0, nullptr, nullptr, nullptr, 0);
	}
	return frames;
}

void set_stream(nvram_client *c, int i, int enable, int type, int w, int h, int fps, int gop, int bitrate,
		int bcontrol, int quality)
{
	auto put = [&](const char *item, int value) {
		char key[64];
		snprintf(key, sizeof(key), "sensor0.profile%d.%s", i, item);
		ASSERT_EQ(nvramc_set_int_by_key(c, key, value), 0) << key;
	};
	put("enable", enable);
	put("encode_type", type);
	put("tvout", 0);
	put("width", w);
	put("height", h);
	put("fps", fps);
	put("gop", gop);
	put("bitrate", bitrate);
	put("bcontrol", bcontrol);
	put("quality", quality);
}

using start_failure_points::back_to;
using start_failure_points::footprint;

/* Fails, in turn, the first device call of each kind a clean start of the
 * video path makes. A start the fault broke returns -1 and leaves nothing
 * behind; one that got over it (a call whose failure is only logged) stops
 * cleanly; either way the next start works and its stop is clean. Runs
 * before the suite below starts the video for its own tests. */
TEST(VideoCenterStart, EveryFailurePointLeavesNothingBehind)
{
	nvram_client *client = open_store();
	ASSERT_NE(client, nullptr);
	/* A clean start and stop first: what stays after it (the store's and
	 * the logger's own resources) is the baseline. */
	int32_t clean = -1;
	const std::vector<unsigned> points = start_failure_points::first_calls_of_each_kind(
		[&] { clean = ipvcenter_init(client); }, [] { ipvcenter_close(); });
	ASSERT_EQ(clean, 0);
	ASSERT_GE(points.size(), 5u);
	const footprint before = footprint::now();
	unsigned failed = 0;
	for (unsigned n : points) {
		SCOPED_TRACE("fault at device call " + std::to_string(n));
		plat_test_fail_nth(n, EIO);
		int32_t r = ipvcenter_init(client);
		/* The started threads make device calls of their own: disarm
		 * before they can meet the fault later. */
		const bool fired = plat_test_fault_fired();
		plat_test_fail_nth(0, 0);
		if (r != 0) {
			EXPECT_TRUE(fired) << "the start failed without the fault";
			EXPECT_EQ(r, -1);
			++failed;
			EXPECT_TRUE(back_to(before)) << "after the failed start";
			ASSERT_EQ(ipvcenter_init(client), 0) << "no start after the failed one";
		}
		ipvcenter_close();
		EXPECT_TRUE(back_to(before)) << "after the stop";
	}
	printf("%zu kinds of device call in the start, %u of them stop it\n", points.size(), failed);
	/* Opening the driver, the mask memory and the reader's driver side at
	 * least stop the start. */
	EXPECT_GE(failed, 3u);
}

class VideoCenterBoard : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		client = open_store();
		ASSERT_NE(client, nullptr);
		/* H.264 1080p30 CBR, H.265 720p15 VBR (15 fps: the board's software
		 * H.265 encoder is the costly one on a busy machine), MJPEG 360p15
		 * and 360p5. */
		set_stream(client, 0, 1, AVSETTING_ENC_H264, 1920, 1080, 30, 30, 4096, 1, 80);
		set_stream(client, 1, 1, AVSETTING_ENC_H265, 1280, 720, 15, 15, 2048, 0, 80);
		set_stream(client, 2, 1, AVSETTING_ENC_MJPEG, 640, 360, 15, 15, 0, 0, 80);
		set_stream(client, 3, 1, AVSETTING_ENC_MJPEG, 640, 360, 5, 5, 0, 0, 70);
		nvramc_set_int_by_key(client, "sensor0.ntsc", 1);
		ASSERT_EQ(ipvcenter_init(client), 0);
		video_setting s{};
		ASSERT_EQ(ipvcenter_load_video_setting_from_nvram(&s), 0);
		ASSERT_EQ(ipvcenter_update_video_setting_and_nvram(&s), 0);
		ASSERT_EQ(avsetting_get_video_setting(&applied), 0);
	}
	static void TearDownTestSuite()
	{
		ipvcenter_close();
	}
	/* Applies a change of stream 0 through the one entry and returns the
	 * setting in force afterwards. */
	static video_setting change_stream0(int gop, int bitrate, int *result)
	{
		video_setting s{};
		avsetting_get_video_setting(&s);
		s.sensors[0].streams[0].gop = gop;
		s.sensors[0].streams[0].bitrate = bitrate;
		*result = ipvcenter_update_video_setting_and_nvram(&s);
		video_setting now{};
		avsetting_get_video_setting(&now);
		return now;
	}
	static nvram_client *client;
	static video_setting applied;
};
nvram_client *VideoCenterBoard::client = nullptr;
video_setting VideoCenterBoard::applied{};

TEST_F(VideoCenterBoard, TheStoredSettingIsApplied)
{
	const video_stream_setting &s0 = applied.sensors[0].streams[0];
	EXPECT_EQ(s0.width, 1920);
	EXPECT_EQ(s0.fps, 30);
	EXPECT_EQ(applied.sensors[0].streams[1].encode_type, AVSETTING_ENC_H265);
	EXPECT_EQ(applied.sensors[0].streams[1].fps, 15);
	EXPECT_EQ(applied.sensors[0].streams[2].fps, 15);
}

TEST_F(VideoCenterBoard, StreamsDecodeWithTheConfiguredCodecSizeAndRate)
{
	struct Stream {
		int id;
		int media;
		const char *format; /* ffmpeg demuxer */
		const char *codec;  /* ffprobe codec_name */
		int width, height, fps;
	} streams[] = {
		{0, AV_MEDIA_H264, "h264", "h264", 1920, 1080, 30},
		{1, AV_MEDIA_H265, "hevc", "hevc", 1280, 720, 15},
		{2, AV_MEDIA_MJPEG, "mjpeg", "mjpeg", 640, 360, 15},
	};
	std::vector<avrequire *> readers;
	for (const Stream &s : streams) {
		readers.push_back(avrequire_create(0, s.id, nullptr, s.media, 0, AV_PACK_RAW, 1, 200, nullptr));
		ASSERT_NE(readers.back(), nullptr);
	}
	std::vector<std::vector<frame>> got(3);
	std::vector<std::thread> threads;
	for (size_t i = 0; i < 3; ++i)
		threads.emplace_back([&, i] {
			got[i] = collect(readers[i], 11.0);
			/* An encoder starved by an overloaded host delivers slowly:
			 * wait for the frames instead of assuming its pace. */
			for (int more = 0; got[i].size() <= 20 && more < 60; ++more) {
				std::vector<frame> f = collect(readers[i], 1.0);
				got[i].insert(got[i].end(), f.begin(), f.end());
			}
		});
	for (std::thread &t : threads)
		t.join();
	for (avrequire *r : readers)
		avrequire_release(r);

	for (size_t i = 0; i < 3; ++i) {
		const Stream &s = streams[i];
		SCOPED_TRACE(s.codec);
		const std::vector<frame> &f = got[i];
		ASSERT_GT(f.size(), 20u);
		if (s.media != AV_MEDIA_MJPEG) {
			EXPECT_EQ(f[0].sub, AV_SUB_KEY); /* the reader asked for a key frame */
			/* The access unit delimiter is gone: a parameter set or slice first. */
			ASSERT_GE(f[0].data.size(), 5u);
			EXPECT_EQ(f[0].data[3], 1);
			if (s.media == AV_MEDIA_H264) {
				EXPECT_NE(f[0].data[4] & 0x1F, 9);
			}
		}
		/* Rate over 10 s of time stamps, within 2%. */
		size_t first = 0;
		while (first < f.size() && f[first].timestamp - f[0].timestamp < 500000)
			++first; /* skip the first half second (start-up) */
		size_t last = first;
		while (last + 1 < f.size() && f[last + 1].timestamp - f[first].timestamp <= 10000000)
			++last;
		double seconds = (f[last].timestamp - f[first].timestamp) / 1e6;
		double load = 0;
		const bool busy = host_overloaded(&load);
		if (!busy) {
			ASSERT_GT(seconds, 9.5);
		}
		ASSERT_GT(seconds, 0.0);
		double rate = (last - first) / seconds;
		if (!busy)
			EXPECT_NEAR(rate, s.fps, s.fps * 0.02) << "frames " << last - first << " in " << seconds << " s";
		else
			printf("host load %.1f: rate %.2f fps of %d not held to 2%%\n", load, rate, s.fps);
		EXPECT_GT(rate, 0.0); /* frames flow at any load */

		std::string path = std::string("/tmp/video_center_s") + std::to_string(s.id) + "." + s.format;
		{
			std::ofstream out(path, std::ios::binary);
			for (const frame &fr : f)
				out.write(reinterpret_cast<const char *>(fr.data.data()), static_cast<std::streamsize>(fr.data.size()));
		}
		std::string probe = shell(std::string("ffprobe -v error -f ") + s.format +
					  " -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 " +
					  path + " 2>&1");
		EXPECT_EQ(probe, std::string(s.codec) + "," + std::to_string(s.width) + "," + std::to_string(s.height) + "\n");
		std::string decode = shell(std::string("ffmpeg -nostdin -v error -f ") + s.format + " -i " + path +
					   " -f null - 2>&1; echo status=$?");
		EXPECT_EQ(decode, "status=0\n");
		std::string count = shell(std::string("ffprobe -v error -f ") + s.format +
					  " -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
					  path + " 2>&1");
		EXPECT_EQ(count, std::to_string(f.size()) + "\n");
	}
}

TEST_F(VideoCenterBoard, KeyFramesAfterASettingsChangeAndForNewReaders)
{
	/* A long GOP (4 s), so that a key frame within a second is a forced one. */
	int result = -1;
	video_setting now = change_stream0(120, 4096, &result);
	ASSERT_EQ(result, 0);
	ASSERT_EQ(now.sensors[0].streams[0].gop, 120);
	avrequire *watcher = avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, AV_PACK_RAW, 0, 200, nullptr);
	ASSERT_NE(watcher, nullptr);
	collect(watcher, 5.0); /* past the key frame of the change itself */

	int64_t before = common_get_monotonic_us();
	now = change_stream0(120, 3072, &result);
	ASSERT_EQ(result, 0);
	int64_t applied_at = common_get_monotonic_us();
	std::vector<frame> f = collect(watcher, 3.0);
	avrequire_release(watcher);
	/* Within a second of the change (the GOP is 4 s); on an overloaded host
	 * the board's encoders may stall longer, then only within the window. */
	double load = 0;
	const int64_t limit = host_overloaded(&load) ? 3000000 : 1000000;
	bool key_soon = false;
	for (const frame &fr : f)
		if (fr.sub == AV_SUB_KEY && fr.timestamp >= before && fr.timestamp - applied_at < limit)
			key_soon = true;
	EXPECT_TRUE(key_soon) << "host load " << load;

	/* A new reader that asks for a key frame gets one first, within one GOP. */
	for (int stream : {0, 1}) {
		avrequire *r = avrequire_create(0, stream, nullptr, stream == 0 ? AV_MEDIA_H264 : AV_MEDIA_H265, 0,
						AV_PACK_RAW, 1, 200, nullptr);
		ASSERT_NE(r, nullptr);
		int64_t asked = common_get_monotonic_us();
		std::vector<frame> first = collect(r, 5.0, 1);
		avrequire_release(r);
		ASSERT_EQ(first.size(), 1u) << stream;
		EXPECT_EQ(first[0].sub, AV_SUB_KEY) << stream;
		EXPECT_LT(first[0].timestamp - asked, 4000000) << stream;
	}
}

TEST_F(VideoCenterBoard, AFailingToolRollsBackAndVideoFlowsAgain)
{
	video_setting before{};
	avsetting_get_video_setting(&before);
	ctl("fault tool-fail 1");
	int result = -1;
	video_setting now = change_stream0(before.sensors[0].streams[0].gop, 1536, &result);
	EXPECT_EQ(result, IPVCENTER_REFUSED); /* refused, and the previous setting is back in force */
	EXPECT_EQ(now.sensors[0].streams[0].bitrate, before.sensors[0].streams[0].bitrate);
	EXPECT_NE(ctl("journal").find("video fault tool-fail: test_encode fails"), std::string::npos);
	avrequire *r = avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, AV_PACK_RAW, 1, 200, nullptr);
	ASSERT_NE(r, nullptr);
	std::vector<frame> f = collect(r, 3.0);
	avrequire_release(r);
	EXPECT_GT(f.size(), 30u);
}

TEST_F(VideoCenterBoard, CorruptFrameStartDropsFourFetchesAndRecovers)
{
	avrequire *r = avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, AV_PACK_RAW, 0, 400, nullptr);
	avrequire *r2 = nullptr;
	ASSERT_NE(r, nullptr);
	collect(r, 1.0);
	testing::internal::CaptureStdout();
	ctl("fault corrupt-frame-start 0");
	std::vector<frame> f = collect(r, 6.0);
	fflush(stdout);
	std::string out = testing::internal::GetCapturedStdout();
	avrequire_release(r);
	for (int n = 1; n <= 5; ++n)
		EXPECT_NE(out.find("DATA ERROR!!! Attempt to recover " + std::to_string(n) + "..."), std::string::npos)
			<< n << "\n" << out;
	EXPECT_EQ(out.find("Attempt to recover 6"), std::string::npos) << out;
	std::string journal = ctl("journal");
	EXPECT_NE(journal.find("tool test_encode --idle\n"), std::string::npos);
	EXPECT_NE(slurp("/www/monitor.html").find("==== Restart message ===="), std::string::npos);
	/* Frames flow again after the recovery. */
	std::vector<frame> after = collect(r2 = avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, AV_PACK_RAW, 0, 400, nullptr), 3.0);
	avrequire_release(r2);
	EXPECT_GT(after.size(), 0u);
	double load = 0;
	if (!host_overloaded(&load)) {
		ASSERT_FALSE(f.empty());
		int64_t end = f.back().timestamp;
		size_t recent = 0;
		for (const frame &fr : f)
			if (end - fr.timestamp < 1000000)
				++recent;
		EXPECT_GT(recent, 20u);
		EXPECT_GT(after.size(), 60u);
	}
}

TEST_F(VideoCenterBoard, LoadCorrectsStoredValuesAndSaveWritesTheSetting)
{
	auto get = [](const char *key) { return nvramc_get_int_by_key(client, key); };
	nvramc_set_int_by_key(client, "image.mirror", 1);
	nvramc_set_int_by_key(client, "image.flip", 0);
	nvramc_set_int_by_key(client, "image.rotate", 1);
	nvramc_set_int_by_key(client, "sensor0.hdr", 9);
	nvramc_set_int_by_key(client, "sensor0.profile1.bitrate", 50000);
	nvramc_set_int_by_key(client, "sensor0.profile1.quality", 5);
	nvramc_set_int_by_key(client, "sensor0.profile1.bcontrol", 7);
	nvramc_set_int_by_key(client, "sensor0.profile2.quality", 120);
	nvramc_set_int_by_key(client, "sensor0.profile3.enable", 0);
	video_setting s{};
	s.sensors[0].streams[3].encode_type = AVSETTING_ENC_H265;
	ASSERT_EQ(ipvcenter_load_video_setting_from_nvram(&s), 0);
	const video_sensor_setting &ss = s.sensors[0];
	EXPECT_EQ(ss.orientation, 5);
	EXPECT_EQ(ss.video_enhance, 0);
	EXPECT_EQ(get("sensor0.hdr"), 0);
	EXPECT_EQ(ss.streams[1].bitrate, 12288);
	EXPECT_EQ(ss.streams[1].quality, 10);
	EXPECT_EQ(get("sensor0.profile1.quality"), 10);
	EXPECT_EQ(ss.streams[1].bcontrol, 0);
	EXPECT_EQ(get("sensor0.profile1.bcontrol"), 0);
	EXPECT_EQ(ss.streams[2].quality, 99);
	EXPECT_EQ(ss.streams[2].gop, 0); /* MJPEG: no GOP, bit rate or bcontrol */
	EXPECT_EQ(ss.streams[3].width, 0);
	EXPECT_EQ(ss.streams[3].encode_type, AVSETTING_ENC_H265); /* a disabled stream keeps the caller's */

	/* Save: a TV-out stream is cleared in the record and stored disabled. */
	s.sensors[0].streams[2].tvout = 1;
	s.sensors[0].orientation = 6;
	ASSERT_EQ(ipvcenter_save_video_setting_to_nvram(&s), 0);
	EXPECT_EQ(s.sensors[0].streams[2].width, 0);
	EXPECT_EQ(s.sensors[0].streams[2].quality, 80);
	EXPECT_EQ(get("sensor0.profile2.enable"), 0);
	EXPECT_EQ(get("sensor0.profile2.quality"), 80);
	EXPECT_EQ(get("sensor0.profile1.bitrate"), 12288);
	EXPECT_EQ(get("image.mirror"), 0);
	EXPECT_EQ(get("image.flip"), 1);
	EXPECT_EQ(get("image.rotate"), 0);
	EXPECT_EQ(get("sensor0.ntsc"), 1);
}

/* The luma of the last picture a raw reader of stream 0 gets within
 * `seconds`, decoded by ffmpeg from the first key frame on; empty when none
 * decodes. */
std::string last_picture(int *width, int *height, double seconds)
{
	avrequire *r = avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, AV_PACK_RAW, 1, 200, nullptr);
	if (!r)
		return {};
	std::vector<frame> f = collect(r, seconds);
	avrequire_release(r);
	{
		std::ofstream out("/tmp/privacy.h264", std::ios::binary);
		for (const frame &fr : f)
			out.write(reinterpret_cast<const char *>(fr.data.data()), static_cast<std::streamsize>(fr.data.size()));
	}
	std::string size = shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "
				 "/tmp/privacy.h264 2>/dev/null");
	if (sscanf(size.c_str(), "%d,%d", width, height) != 2)
		return {};
	shell("ffmpeg -v error -y -i /tmp/privacy.h264 -f rawvideo -pix_fmt gray /tmp/privacy.gray 2>&1");
	std::string all = slurp("/tmp/privacy.gray");
	const size_t one = static_cast<size_t>(*width) * static_cast<size_t>(*height);
	if (all.size() < one)
		return {};
	return all.substr(all.size() - one - (all.size() % one), one);
}

/* Luma range and mean inside the rectangle of ten-thousandths, less a
 * margin of two mask cells for the cell grid's rounding. */
struct luma {
	int lo = 255, hi = 0;
	double mean = 0;
};

luma inside(const std::string &gray, int w, int h, int x, int y, int rw, int rh)
{
	luma l;
	const int margin = 32;
	const int x0 = static_cast<int>(static_cast<int64_t>(w) * x / 10000) + margin;
	const int y0 = static_cast<int>(static_cast<int64_t>(h) * y / 10000) + margin;
	const int x1 = static_cast<int>(static_cast<int64_t>(w) * (x + rw) / 10000) - margin;
	const int y1 = static_cast<int>(static_cast<int64_t>(h) * (y + rh) / 10000) - margin;
	double sum = 0;
	int n = 0;
	for (int yy = y0; yy < y1; ++yy)
		for (int xx = x0; xx < x1; ++xx) {
			int v = static_cast<uint8_t>(gray[static_cast<size_t>(yy) * w + xx]);
			l.lo = std::min(l.lo, v);
			l.hi = std::max(l.hi, v);
			sum += v;
			++n;
		}
	l.mean = n ? sum / n : 0;
	return l;
}

/* Four masks stored as the viewer sees the picture land exactly there in the
 * decoded stream for each orientation; switched off they are gone. */
TEST_F(VideoCenterBoard, PrivacyMasksCoverTheStoredAreasInEveryOrientation)
{
	const int areas[4][4] = {{1000, 1000, 2000, 2000}, {6000, 1000, 3000, 2000}, {1000, 6000, 2000, 3000},
				 {5000, 5000, 1500, 1500}};
	/* From the setting in force: the stored one is whatever an earlier case
	 * left there, and the encoder may refuse it. */
	video_setting in_force{};
	avsetting_get_video_setting(&in_force);
	ASSERT_EQ(ipvcenter_save_video_setting_to_nvram(&in_force), 0);
	nvramc_set_int_by_key(client, "image.privacy.mask", 1);
	for (int n = 0; n < 4; ++n) {
		const char *items[4] = {"startx", "starty", "width", "height"};
		for (int k = 0; k < 4; ++k) {
			char key[48];
			snprintf(key, sizeof(key), "image.privacy.%s%d", items[k], n);
			nvramc_set_int_by_key(client, key, areas[n][k]);
		}
	}
	halpm_set_sources([](const char *key) { return nvramc_get_int_by_key(client, key); },
			  [] { return avsetting_get_orientation(0); });
	ASSERT_EQ(halpm_init(), 0);
	const struct {
		int code, mirror, flip, rotate;
	} codes[] = {{0, 0, 0, 0}, {4, 1, 0, 0}, {6, 0, 1, 0}, {2, 1, 1, 0}, {1, 0, 0, 1}};
	for (const auto &c : codes) {
		SCOPED_TRACE("orientation " + std::to_string(c.code));
		nvramc_set_int_by_key(client, "image.mirror", c.mirror);
		nvramc_set_int_by_key(client, "image.flip", c.flip);
		nvramc_set_int_by_key(client, "image.rotate", c.rotate);
		video_setting s{};
		ASSERT_EQ(ipvcenter_load_video_setting_from_nvram(&s), 0);
		ASSERT_EQ(ipvcenter_update_video_setting_and_nvram(&s), 0);
		ASSERT_EQ(avsetting_get_orientation(0), c.code);
		ASSERT_EQ(halpm_start_service(), 0);
		int w = 0, h = 0;
		const std::string gray = last_picture(&w, &h, 2.0);
		ASSERT_FALSE(gray.empty());
		EXPECT_EQ(w, c.rotate ? 1080 : 1920);
		for (int n = 0; n < 4; ++n) {
			const luma l = inside(gray, w, h, areas[n][0], areas[n][1], areas[n][2], areas[n][3]);
			EXPECT_LE(l.hi - l.lo, 8) << "mask " << n << " not uniform";
			EXPECT_LT(l.mean, 40) << "mask " << n << " not in the mask colour";
		}
	}
	/* Masks off, upright again: no area is a dark uniform box any more. */
	nvramc_set_int_by_key(client, "image.rotate", 0);
	nvramc_set_int_by_key(client, "image.privacy.mask", 0);
	video_setting s{};
	ASSERT_EQ(ipvcenter_load_video_setting_from_nvram(&s), 0);
	ASSERT_EQ(ipvcenter_update_video_setting_and_nvram(&s), 0);
	ASSERT_EQ(halpm_start_service(), 0);
	int w = 0, h = 0;
	const std::string gray = last_picture(&w, &h, 2.0);
	ASSERT_FALSE(gray.empty());
	for (int n = 0; n < 4; ++n) {
		const luma l = inside(gray, w, h, areas[n][0], areas[n][1], areas[n][2], areas[n][3]);
		EXPECT_TRUE(l.hi - l.lo > 8 || l.mean >= 40) << "mask " << n << " still there";
	}
	halpm_close();
}

TEST(VideoCenterOrientation, CodeTable)
{
	const int32_t expect[2][2][2] = {{{0, 1}, {6, 7}}, {{4, 5}, {2, 3}}};
	for (int m = 0; m < 2; ++m)
		for (int f = 0; f < 2; ++f)
			for (int r = 0; r < 2; ++r)
				EXPECT_EQ(ipvcenter_get_orientation_code(m * 5, f * -1, r * 2), expect[m][f][r]);
}

} // namespace
