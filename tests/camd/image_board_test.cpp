/*
 * image_board_test.cpp - the image loops of the video centre on a board
 * without camd (one video start for the suite; the middleware's calls are
 * read from the board journal):
 *   - the own white balance under a colour cast: the custom gains move the
 *     right way and hold, the picture comes back grey, a hold freezes the
 *     gains and its release adds 100, one-push ends and stores its settings;
 *   - the focus measure through a lens hook the test installs: the figures
 *     fall as the scene blurs;
 *   - no contrast boost in linear (HDR mode 0) video;
 *   - the sensor is mounted with the blue cell first (BGGR) for the whole
 *     suite: the statistics source reads the tiles' colours by the
 *     configuration it read from the driver, so the white balance above
 *     works at all;
 *   - a video-setting change re-applies the stored day settings through the
 *     image handlers, in the day order, with the middleware's scales;
 *   - HDR mode 1: the video start switches, the contrast boost follows the
 *     gain and the white balance steps by the HDR calculation.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "camd/ipcam_service.h"
#include "camd/ipcam_video_center.h"
#include "common_functions/common_function.h"
#include "component/events/aaa_stats.h"
#include "component/events/ae_monitor.h"
#include "component/events/event_manager.h"
#include "component/events/capture_yuv.h"
#include "component/hal-ambarella/amba_video.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/hal-ambarella/tavik_awb.h"
#include "component/events/image_process_center.h"
#include "component/img_function_registry/img_function_registry.h"
#include "nvramd/nvram_client.h"
#include "platform/mw.h"

#include "tests/lib/test_shell.h"

namespace {

constexpr auto ctl = test_board_ctl;

double now_s()
{
	return static_cast<double>(common_get_monotonic_us()) / 1e6;
}

/* The journal's whole lines (one being written is left out). */
std::vector<std::string> journal()
{
	std::ifstream f("/var/log/board/journal", std::ios::binary);
	const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	std::vector<std::string> out;
	size_t at = 0;
	for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
		out.push_back(text.substr(at, end - at));
	return out;
}

/* The journal's lines holding text, from line `from` on. */
std::vector<std::string> journal_lines(const std::string &text, size_t from = 0)
{
	std::vector<std::string> out;
	const std::vector<std::string> all = journal();
	for (size_t n = from; n < all.size(); n++)
		if (all[n].find(text) != std::string::npos)
			out.push_back(all[n]);
	return out;
}

size_t journal_length()
{
	return journal().size();
}

struct gains {
	int r = 0, b = 0;
};

/* The custom gains journaled from line `from` on, in order. */
std::vector<gains> custom_gains(size_t from)
{
	std::vector<gains> out;
	for (const std::string &l : journal_lines("mw set_awb_custom_gain ", from)) {
		gains g;
		int green = 0;
		if (sscanf(l.c_str() + l.find("mw set_awb_custom_gain ") + 23, "%d %d %d", &g.r, &green, &g.b) == 3)
			out.push_back(g);
	}
	return out;
}

/* Waits until pred() holds, polling every 100 ms; false after seconds. */
template <typename P> bool wait_until(double seconds, P pred)
{
	const double end = now_s() + seconds;
	while (!pred()) {
		if (now_s() > end)
			return false;
		usleep(100 * 1000);
	}
	return true;
}

/* The gains the front end runs now, 1024 = 1.0; zeros when unread. */
gains frontend_gains()
{
	mw_wb_gain g{};
	if (ik_get_exp0_frontend_wb_gain(&g) != 0)
		return {};
	return {static_cast<int>(g.r_gain >> 6), static_cast<int>(g.b_gain >> 6)};
}

/* The gains the loop rests at: those in force staying within 1 % for 10 s.
 * Read from the front end, not the journal: a quiet loop (held, or paused
 * by a video restart) leaves an older step as the journal's last word. The
 * last read after 300 s without rest. */
gains resting_gains()
{
	const double give_up = now_s() + 300;
	for (;;) {
		const gains first = frontend_gains();
		const double t0 = now_s();
		gains last = first;
		bool still = first.r > 0 && first.b > 0;
		while (still && now_s() - t0 < 10) {
			usleep(500 * 1000);
			last = frontend_gains();
			still = std::abs(last.r - first.r) <= first.r / 100 && std::abs(last.b - first.b) <= first.b / 100;
		}
		if (still || now_s() > give_up)
			return last;
	}
}

/* ---- the lens hook ---- */

struct focus_log {
	std::mutex mutex;
	std::condition_variable cond;
	std::vector<ae_monitor_info> seen;
};
focus_log g_focus;

void lens_hook(int32_t, const ae_monitor_info *info)
{
	{
		std::lock_guard lk(g_focus.mutex);
		g_focus.seen.push_back(*info);
	}
	g_focus.cond.notify_all();
}

/* Once the figures have stayed the same for five hook calls in a row (the
 * scene is still), those figures; none within 60 s gives zeros and a
 * failure. */
ae_monitor_info steady_focus(const char *what)
{
	std::unique_lock lk(g_focus.mutex);
	size_t from = g_focus.seen.size();
	ae_monitor_info out{};
	const bool ok = g_focus.cond.wait_for(lk, std::chrono::seconds(60), [&] {
		const auto &s = g_focus.seen;
		if (s.size() < from + 5)
			return false;
		for (size_t i = s.size() - 5; i + 1 < s.size(); i++)
			if (s[i].local_contrast != s[i + 1].local_contrast ||
			    s[i].horizontal_diff != s[i + 1].horizontal_diff || s[i].gradient != s[i + 1].gradient)
				return false;
		out = s.back();
		return true;
	});
	EXPECT_TRUE(ok) << "the focus figures never settled: " << what;
	return out;
}

void set_stream(nvram_client *c, int i, int type, int w, int h, int fps, int bitrate, int enable = 1)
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
	put("gop", fps);
	put("bitrate", bitrate);
	put("bcontrol", 0);
	put("quality", 70);
}

class ImageBoard : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(service_map_exit_flags(), 0);
		service_main_init_nvram();
		client = service_get_context()->nvram;
		ASSERT_NE(client, nullptr);
		set_stream(client, 0, AVSETTING_ENC_H264, 1920, 1080, 15, 2048);
		set_stream(client, 1, AVSETTING_ENC_H265, 1280, 720, 10, 1024);
		set_stream(client, 2, AVSETTING_ENC_MJPEG, 640, 360, 5, 0);
		set_stream(client, 3, AVSETTING_ENC_MJPEG, 640, 360, 10, 0);
		nvramc_set_int_by_key(client, "sensor0.ntsc", 1);
		nvramc_set_int_by_key(client, "sensor0.hdr", 0);
		/* By day: the one-push files its result under the day keys only
		 * while the day/night trigger (15) says day. */
		ASSERT_EQ(emtrigger_init(nullptr), 0);
		ASSERT_EQ(emtrigger_register(15, 0, 0), 0);
		TriggerH(15, 0, 1, 1, 0, 0, nullptr, 0, 0, 1);
		ASSERT_EQ(ctl("scene box off"), "");
		ASSERT_EQ(ctl("scene gain 9"), "");
		ASSERT_EQ(ctl("sensor layout BGGR"), "");
		ASSERT_EQ(ipvcenter_init(client), 0);
		video_setting s{};
		ASSERT_EQ(ipvcenter_load_video_setting_from_nvram(&s), 0);
		ASSERT_EQ(ipvcenter_update_video_setting_and_nvram(&s), 0);
	}
	static void TearDownTestSuite()
	{
		ipvcenter_close();
	}
	static nvram_client *client;
};
nvram_client *ImageBoard::client = nullptr;

/* The middle of the background below the bars: U and V of stream 3's
 * canvas. */
bool background_chroma(int *u, int *v)
{
	std::vector<uint8_t> buf(CAPTURE_YUV_MAX_BYTES);
	capture_yuv_frame rec{};
	for (int i = 0; i < 10; i++) {
		if (capture_yuv_get_frame(3, 0, &rec, buf.data(), buf.size()) != 0)
			continue;
		const size_t cw = rec.width / 2, cx = cw * 80 / 100, cy = rec.height / 2 * 85 / 100;
		const size_t luma = rec.luma_size;
		*u = rec.chroma[cy * cw + cx];
		*v = rec.chroma[luma / 4 + cy * cw + cx];
		return true;
	}
	return false;
}

int xml_value(const char *name)
{
	std::vector<char> buf(1 << 20);
	if (tavik_awb_get_status_xml(buf.data(), static_cast<int32_t>(buf.size())) < 0)
		return -1;
	const std::string text(buf.data()), open = std::string("<") + name + ">";
	const size_t at = text.find(open);
	return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + open.size());
}

TEST_F(ImageBoard, WhiteBalanceFollowsACastHoldsAndCalibrates)
{
	/* Switched to custom gains at the start. */
	ASSERT_TRUE(wait_until(60, [] { return !journal_lines("mw set_white_balance_mode 10").empty(); }));
	EXPECT_FALSE(journal_lines("mw enable_awb 1").empty());
	EXPECT_FALSE(journal_lines("mw set_awb_method 0").empty());

	/* Neutral light: the gains settle near the sensor's own white (the
	 * board's sensor gives red and blue at 1024/1595 and 1024/2284). */
	auto settled = [](double seconds, gains *out) {
		return wait_until(seconds, [out] {
			const std::vector<gains> g = custom_gains(0);
			if (g.size() < 10)
				return false;
			const gains a = g[g.size() - 10], b = g.back();
			if (std::abs(a.r - b.r) > b.r / 100 || std::abs(a.b - b.b) > b.b / 100)
				return false;
			*out = b;
			return true;
		});
	};
	gains neutral;
	ASSERT_TRUE(settled(120, &neutral)) << "no settled gains under neutral light";
	EXPECT_NEAR(neutral.r, 1595, 80);
	EXPECT_NEAR(neutral.b, 2284, 110);

	/* 150 % red, 70 % blue: red comes down, blue goes up, call by call. */
	size_t mark = journal_length();
	ASSERT_EQ(ctl("scene cast 150 70"), "");
	/* From the first call that moved away from the neutral gains (the
	 * statistics already queued still show the old light) until ten calls
	 * in a row stay within 1 %. */
	std::vector<gains> moves;
	ASSERT_TRUE(wait_until(120, [&] {
		const std::vector<gains> g = custom_gains(mark);
		size_t first = 0;
		while (first < g.size() && g[first].r > neutral.r * 97 / 100)
			first++;
		moves.assign(g.begin() + static_cast<long>(std::min(first, g.size())), g.end());
		return moves.size() >= 20 && std::abs(moves[moves.size() - 10].r - moves.back().r) <= moves.back().r / 100 &&
		       std::abs(moves[moves.size() - 10].b - moves.back().b) <= moves.back().b / 100;
	})) << "the gains did not settle under the cast";
	int r_down = 0, b_up = 0, r_up = 0, b_down = 0;
	for (size_t i = 1; i < moves.size(); i++) {
		r_down += moves[i].r < moves[i - 1].r;
		r_up += moves[i].r > moves[i - 1].r;
		b_up += moves[i].b > moves[i - 1].b;
		b_down += moves[i].b < moves[i - 1].b;
	}
	/* A record measured while the cast arrived may step back once. */
	EXPECT_GT(r_down, 5);
	EXPECT_GT(b_up, 5);
	EXPECT_LE(r_up, 2);
	EXPECT_LE(b_down, 2);
	const gains cast = moves.back();
	EXPECT_NEAR(cast.r, 1595 / 1.5, 60);
	EXPECT_NEAR(cast.b, 2284 / 0.7, 160);

	/* Held within 2 % for 10 s. */
	mark = journal_length();
	const double t0 = now_s();
	ASSERT_TRUE(wait_until(60, [&] { return now_s() - t0 >= 10 && custom_gains(mark).size() >= 10; }));
	for (const gains &g : custom_gains(mark)) {
		EXPECT_NEAR(g.r, cast.r, cast.r * 0.02);
		EXPECT_NEAR(g.b, cast.b, cast.b * 0.02);
	}
	/* The picture is grey again: the background's chroma near neutral;
	 * the tiles' raw colour times the gains is white. */
	int u = 0, v = 0;
	ASSERT_TRUE(background_chroma(&u, &v));
	EXPECT_NEAR(u, 128, 3);
	EXPECT_NEAR(v, 128, 3);
	EXPECT_EQ(xml_value("maxArea"), 1) << "the cast's white lies by segment A-C";

	/* A hold freezes the gains; its release adds 100 to both. */
	vawb_hold(); /* waits out a calculation under way: nothing applies after it */
	mark = journal_length();
	const double h0 = now_s();
	ASSERT_TRUE(wait_until(30, [&] { return now_s() - h0 >= 3; }));
	EXPECT_TRUE(custom_gains(mark).empty()) << "gains applied while held";
	const gains before = custom_gains(0).back();
	vawb_release();
	ASSERT_TRUE(wait_until(120, [&] { return !custom_gains(mark).empty(); }));
	const gains released = custom_gains(mark).front();
	EXPECT_NEAR(released.r, before.r + 100, 12);
	EXPECT_NEAR(released.b, before.b + 100, 12);

	/* One-push from manual mode: ends within 10 s and stores the settings
	 * of the gains it reached under the day keys. */
	nvramc_set_data_by_key(client, "image.awb.rgainday", "128", 3, nullptr);
	nvramc_set_data_by_key(client, "image.awb.bgainday", "128", 3, nullptr);
	ASSERT_EQ(vawb_set_wb_mode(2), 0);
	/* The loop takes the new mode at its next calculation, so "onepush" may
	 * still read 0 from before: wait for the stored result as well. */
	ASSERT_TRUE(wait_until(120, [&] {
		return xml_value("onepush") == 0 && nvramc_get_int_by_key(client, "image.awb.rgainday") != 128;
	})) << "one-push never ended";
	const int rs = nvramc_get_int_by_key(client, "image.awb.rgainday");
	const int bs = nvramc_get_int_by_key(client, "image.awb.bgainday");
	EXPECT_LT(rs, 128) << "red below its middle gain";
	EXPECT_GT(bs, 128) << "blue above its middle gain";
	EXPECT_EQ(xml_value("rg"), rs);
	EXPECT_EQ(xml_value("bg"), bs);
	/* Manual gains stand after it. */
	mark = journal_length();
	const double m0 = now_s();
	ASSERT_TRUE(wait_until(30, [&] { return now_s() - m0 >= 2; }));
	EXPECT_TRUE(custom_gains(mark).empty());

	ASSERT_EQ(vawb_set_wb_mode(0), 0);
	ASSERT_EQ(ctl("scene cast 100 100"), "");
}

TEST_F(ImageBoard, FocusFiguresFallAsTheSceneBlurs)
{
	ASSERT_EQ(focus_measure_set_callback(lens_hook), 0);
	struct step {
		const char *blur;
		ae_monitor_info info;
	} steps[] = {{"0", {}}, {"2", {}}, {"10", {}}};
	for (step &s : steps) {
		ASSERT_EQ(ctl(std::string("scene blur ") + s.blur), "");
		/* Drop figures of the previous scene: wait for them to change. */
		if (&s != steps) {
			const int32_t prev = (&s - 1)->info.local_contrast;
			std::unique_lock lk(g_focus.mutex);
			g_focus.cond.wait_for(lk, std::chrono::seconds(60),
					      [&] { return g_focus.seen.back().local_contrast != prev; });
		}
		s.info = steady_focus(s.blur);
		printf("blur %s: LC %d HD %d GR %d\n", s.blur, s.info.local_contrast, s.info.horizontal_diff,
		       s.info.gradient);
	}
	/* Fully blurred, every figure is lower than sharp; the horizontal
	 * differences fall step by step (local contrast need not at a slight
	 * blur). */
	EXPECT_LT(steps[2].info.local_contrast, steps[0].info.local_contrast);
	EXPECT_LT(steps[2].info.gradient, steps[0].info.gradient);
	for (size_t i = 1; i < std::size(steps); i++)
		EXPECT_LT(steps[i].info.horizontal_diff, steps[i - 1].info.horizontal_diff) << steps[i].blur;

	/* A covered lens is a flat picture: nothing to measure. */
	int32_t before;
	{
		std::lock_guard lk(g_focus.mutex);
		before = g_focus.seen.back().horizontal_diff;
	}
	ASSERT_EQ(ctl("scene cover on"), "");
	{
		std::unique_lock lk(g_focus.mutex);
		g_focus.cond.wait_for(lk, std::chrono::seconds(60),
				      [&] { return g_focus.seen.back().horizontal_diff != before; });
	}
	const ae_monitor_info flat = steady_focus("cover");
	EXPECT_EQ(flat.local_contrast, 0);
	EXPECT_EQ(flat.horizontal_diff, 0);
	EXPECT_EQ(flat.gradient, 0);
	ASSERT_EQ(ctl("scene cover off"), "");
	ASSERT_EQ(ctl("scene blur 0"), "");
	ASSERT_EQ(focus_measure_set_callback(nullptr), 0);
}

/* Linear mode all along until here (HDR mode 0): the boost analysis never
 * sets a boost. */
TEST_F(ImageBoard, NoContrastBoostInLinearMode)
{
	ASSERT_EQ(avsetting_get_hdr_mode(0), 0);
	EXPECT_TRUE(journal_lines("img_set_ce_boost_cntl").empty());
}

/* Red minus blue of every AWB tile of a parsed record. */
std::vector<int64_t> red_minus_blue(const uint8_t *record)
{
	std::vector<int64_t> out;
	for (int k = 0; k < record[AAA_STATS_AWB_COLUMNS_AT] * record[AAA_STATS_AWB_ROWS_AT]; k++) {
		uint32_t tile[4];
		memcpy(tile, record + AAA_STATS_AWB_TILES_AT + AAA_STATS_AWB_TILE_SIZE * k, sizeof(tile));
		out.push_back(static_cast<int64_t>(tile[0]) - tile[2]);
	}
	return out;
}

/* The records of data source 5 read the BGGR sensor's cells as its
 * configuration says: the scene's red and blue tiles lean the way a parse
 * by that configuration shows, the opposite of a parse that takes the
 * first cell for red. */
TEST_F(ImageBoard, StatisticsRecordsFollowTheConfigurationRead)
{
	const int fd = amvideo_get_iav_fd();
	int32_t channels = 0;
	aaa_config_info config[AAA_STATS_MAX_CHANNELS]{};
	iav_vin_aaa_info info[AAA_STATS_MAX_CHANNELS]{};
	ASSERT_EQ(get_config_info(fd, &channels, config, info), 0);
	ASSERT_EQ(channels, 1);
	ASSERT_EQ(config[0].bayer, 1) << "the BGGR sensor";
	aaa_config_info first_is_red = config[0];
	first_is_red.bayer = 0;

	std::vector<uint8_t> source(AAA_STATS_RECORD_SIZE), right(AAA_STATS_RECORD_SIZE), wrong(AAA_STATS_RECORD_SIZE);
	std::vector<uint8_t> raw(IMG_AAA_RAW_SIZE);
	/* The queued record and the latest raw one may come from different
	 * frames while the scene still settles (the test before this one
	 * sharpens it again), so compare until two frames of one steady scene
	 * agree; a parse that swaps red and blue never does. */
	int coloured = 0, same = 0;
	bool swapped_ok = true;
	const bool agreed = wait_until(60, [&] {
		int64_t stamp = 0;
		if (imgp_queue_get_data(IMGP_DATA_AAA_STATS, 0, source.data(), AAA_STATS_RECORD_SIZE, &stamp) !=
			    AAA_STATS_RECORD_SIZE ||
		    img_get_lastest_aaa_stats(fd, raw.data(), raw.size()) != 0 ||
		    parse_aaa_data(raw.data(), raw.size(), &config[0], right.data(), right.size()) != 0 ||
		    parse_aaa_data(raw.data(), raw.size(), &first_is_red, wrong.data(), wrong.size()) != 0)
			return false;
		const std::vector<int64_t> s = red_minus_blue(source.data()), r = red_minus_blue(right.data()),
					   w = red_minus_blue(wrong.data());
		if (s.empty() || s.size() != r.size())
			return false;
		/* Tiles clearly red or clearly blue in the direct parse (the
		 * bars), counted by which way the source's record leans. */
		int64_t largest = 0;
		for (int64_t d : r)
			largest = std::max(largest, std::abs(d));
		coloured = same = 0;
		swapped_ok = true;
		for (size_t k = 0; k < r.size(); k++) {
			if (std::abs(r[k]) < largest / 4)
				continue;
			coloured++;
			same += (s[k] > 0) == (r[k] > 0);
			swapped_ok = swapped_ok && w[k] == -r[k];
		}
		return coloured >= 4 && same * 10 >= coloured * 9;
	});
	EXPECT_TRUE(swapped_ok) << "a first-is-red parse does not mirror the configured one";
	ASSERT_GE(coloured, 4) << "the scene shows no coloured tiles";
	EXPECT_TRUE(agreed) << same << " of " << coloured << " coloured tiles lean the configured way";
}

/* The image-parameter setters journaled from line `from` on, by name
 * ("brightness" for "mw set_brightness -255"), each with its values; a
 * name repeated in a row is kept once. */
std::vector<std::pair<std::string, std::string>> parameter_calls(size_t from)
{
	static const char *const names[] = {"day_night_mode", "exposure_level", "ae_param", "enable_ae",
					    "brightness", "contrast", "auto_color_contrast", "color_hue",
					    "saturation", "sharpness", "auto_local_exposure_mode", "mctf_strength"};
	std::vector<std::pair<std::string, std::string>> out;
	for (const std::string &l : journal_lines("mw set_", from)) {
		const size_t at = l.find("mw set_") + 7, blank = l.find(' ', at);
		const std::string name = l.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
		if (std::find(std::begin(names), std::end(names), name) == std::end(names))
			continue;
		const std::string values = blank == std::string::npos ? "" : l.substr(blank + 1);
		if (!out.empty() && out.back().first == name)
			out.back().second = values;
		else
			out.emplace_back(name, values);
	}
	return out;
}

TEST_F(ImageBoard, VideoChangeReappliesTheDaySettingsInOrder)
{
	struct round {
		const char *brightness, *saturation, *wdr, *dnr, *senseup;
		const char *mw_brightness, *mw_saturation, *mw_wdr;
		const char *mw_mctf; /* nullptr: the 3DNR setting is refused */
		const char *max_time, *slow_shutter;
	};
	const round rounds[] = {
		{"0", "50", "3", "34", "2", "-255", "63", "128", "11", "34133333", "1"},
		{"50", "51", "off", "16", "off", "0", "67", "0", "5", "17066667", "0"},
		{"100", "100", "auto", "35", "2", "255", "227", "1", nullptr, "34133333", "1"},
	};
	int bitrate = 1024;
	for (const round &r : rounds) {
		SCOPED_TRACE(std::string("brightness ") + r.brightness + ", wdr " + r.wdr + ", 3dnr " + r.dnr);
		/* An unchanged video setting is skipped: each round changes a
		 * bit rate. */
		bitrate += 64;
		set_stream(client, 1, AVSETTING_ENC_H265, 1280, 720, 10, bitrate);
		const std::pair<const char *, const char *> keys[] = {{"image.brightnessday", r.brightness},
								      {"image.saturationday", r.saturation},
								      {"image.wdrday", r.wdr},
								      {"image.3dnrday", r.dnr},
								      {"image.senseupday", r.senseup}};
		for (const auto &[key, value] : keys)
			ASSERT_EQ(nvramc_set_data_by_key(client, key, value, static_cast<int32_t>(strlen(value)), nullptr), 0)
				<< key;
		const size_t mark = journal_length();
		video_setting s{};
		ASSERT_EQ(ipvcenter_load_video_setting_from_nvram(&s), 0);
		ASSERT_EQ(ipvcenter_update_video_setting_and_nvram(&s), 0);
		/* The re-apply ends with sense-up's AE record after the WDR level. */
		std::vector<std::pair<std::string, std::string>> calls;
		ASSERT_TRUE(wait_until(120, [&] {
			calls = parameter_calls(mark);
			const auto wdr = std::find_if(calls.begin(), calls.end(),
						      [](const auto &c) { return c.first == "auto_local_exposure_mode"; });
			return wdr != calls.end() && std::find_if(wdr, calls.end(), [](const auto &c) {
							     return c.first == "ae_param";
						     }) != calls.end();
		})) << "no re-apply reached sense-up";
		/* Colour mode, EV, shutter, gain, brightness, contrast, auto
		 * contrast (off: the contrast again), hue, saturation, sharpness,
		 * WDR, 3DNR, sense-up. */
		std::vector<std::string> order = {"day_night_mode", "exposure_level", "ae_param", "enable_ae",
						  "ae_param", "brightness", "contrast", "auto_color_contrast",
						  "contrast", "color_hue", "saturation", "sharpness",
						  "auto_local_exposure_mode"};
		if (r.mw_mctf)
			order.push_back("mctf_strength");
		order.push_back("ae_param");
		std::vector<std::string> seen;
		std::string text;
		for (const auto &[name, values] : calls) {
			seen.push_back(name);
			text += name + " " + values + "; ";
		}
		ASSERT_EQ(seen, order) << text;
		auto value_of = [&](const char *name) {
			for (auto it = calls.rbegin(); it != calls.rend(); ++it)
				if (it->first == name)
					return it->second;
			return std::string();
		};
		EXPECT_EQ(value_of("brightness"), r.mw_brightness);
		EXPECT_EQ(value_of("saturation"), r.mw_saturation);
		EXPECT_EQ(value_of("auto_local_exposure_mode"), r.mw_wdr);
		if (r.mw_mctf) {
			EXPECT_EQ(value_of("mctf_strength"), r.mw_mctf);
		}
		/* AE record: flicker, shortest, longest, gain, slow shutter, ... */
		std::istringstream ae(calls.back().second);
		std::vector<std::string> fields{std::istream_iterator<std::string>(ae), {}};
		ASSERT_EQ(fields.size(), 8u) << calls.back().second;
		EXPECT_EQ(fields[2], r.max_time);
		EXPECT_EQ(fields[4], r.slow_shutter);
		uint32_t p1 = 0;
		int32_t p2 = -1;
		ASSERT_EQ(img_function_get(0, IMG_FUNCTION_SENSEUP, &p1, &p2), 0);
		if (std::string(r.slow_shutter) == "1") {
			EXPECT_EQ(p2, 2) << "sense-up read back";
		}
	}
}

/* The video start switched to HDR mode 1 (the HDR combinations have three
 * streams, so the fourth is off): the switch succeeds; at the scene's 9 dB
 * the contrast boost 70/80/95/155 reaches the pipeline; the white balance
 * steps the front end's gains by the HDR calculation (small steps from the
 * left-over colour of the statistics) until they rest. Runs last: it leaves
 * the video in HDR. */
TEST_F(ImageBoard, HdrModeOneBoostsContrastAndStepsTheWhiteBalance)
{
	set_stream(client, 3, AVSETTING_ENC_MJPEG, 640, 360, 10, 0, 0);
	ASSERT_EQ(nvramc_set_int_by_key(client, "sensor0.hdr", 1), 0);
	video_setting s{};
	ASSERT_EQ(ipvcenter_load_video_setting_from_nvram(&s), 0);
	ASSERT_EQ(s.sensors[0].video_enhance, 1);
	size_t mark = journal_length();
	ASSERT_EQ(ipvcenter_update_video_setting_and_nvram(&s), 0) << "the HDR video start failed";
	ASSERT_EQ(avsetting_get_hdr_mode(0), 1);
	EXPECT_EQ(amvideo_get_hdr_mode(), 1);
	/* The tool took the HDR set-up and started the three streams. */
	EXPECT_FALSE(journal_lines("--hdr-mode 1", mark).empty());
	const std::vector<std::string> starts = journal_lines("tool test_encode -A -e", mark);
	ASSERT_FALSE(starts.empty()) << "no stream started";
	EXPECT_EQ(starts.back().substr(starts.back().find("tool ")), "tool test_encode -A -e -B -e -C -e");

	/* 9 dB: every boost the analysis sets holds the same four values. */
	ASSERT_TRUE(wait_until(120, [] { return journal_lines("img_set_ce_boost_cntl").size() >= 3; }))
		<< "no contrast boost in HDR mode 1";
	for (const std::string &l : journal_lines("img_set_ce_boost_cntl"))
		EXPECT_NE(l.find("img_set_ce_boost_cntl 70 80 95 155"), std::string::npos) << l;

	/* The white balance under a cast of 150 % red and 70 % blue: what the
	 * statistics show after the gains in force drives the steps, each a
	 * few units (the linear calculation jumps by an eighth of the way),
	 * red down and blue up, until the left-over colour is within the
	 * calculation's dead band and the gains rest near the cast's white. */
	const gains neutral = resting_gains();
	mark = journal_length();
	ASSERT_EQ(ctl("scene cast 150 70"), "");
	const gains target{static_cast<int>(neutral.r / 1.5), static_cast<int>(neutral.b / 0.7)};
	std::vector<gains> moves;
	ASSERT_TRUE(wait_until(600, [&] {
		moves = custom_gains(mark);
		return !moves.empty() && std::abs(moves.back().r - target.r) <= target.r * 15 / 1000 &&
		       std::abs(moves.back().b - target.b) <= target.b * 15 / 1000;
	})) << "the gains never reached the cast's white " << target.r << " " << target.b << " (neutral " << neutral.r
	    << " " << neutral.b << "): last "
	    << (moves.empty() ? "none" : std::to_string(moves.back().r) + " " + std::to_string(moves.back().b));
	/* The direction counts on the way there: at the end a channel already
	 * in the band steps +2/-1 around it while the other still moves. */
	int r_up = 0, b_down = 0, largest = 0;
	bool r_there = false, b_there = false;
	for (size_t i = 1; i < moves.size(); i++) {
		r_there = r_there || std::abs(moves[i - 1].r - target.r) <= target.r * 15 / 1000;
		b_there = b_there || std::abs(moves[i - 1].b - target.b) <= target.b * 15 / 1000;
		r_up += !r_there && moves[i].r > moves[i - 1].r;
		b_down += !b_there && moves[i].b < moves[i - 1].b;
		largest = std::max({largest, std::abs(moves[i].r - moves[i - 1].r), std::abs(moves[i].b - moves[i - 1].b)});
	}
	EXPECT_GT(moves.size(), 20U) << "the gains got there in few steps";
	EXPECT_LE(largest, 20) << "a step larger than the HDR calculation takes";
	EXPECT_LE(r_up, 2);
	EXPECT_LE(b_down, 2);

	/* Near the end the steps shrink to one or two units until the
	 * left-over colour is within the dead band: any further call stays
	 * within 2 % over 10 s. */
	const gains reached = moves.back();
	mark = journal_length();
	const double t0 = now_s();
	ASSERT_TRUE(wait_until(60, [&] { return now_s() - t0 >= 10; }));
	for (const gains &g : custom_gains(mark)) {
		EXPECT_NEAR(g.r, reached.r, reached.r * 0.02);
		EXPECT_NEAR(g.b, reached.b, reached.b * 0.02);
	}
	ASSERT_EQ(ctl("scene cast 100 100"), "");
}

} // namespace
