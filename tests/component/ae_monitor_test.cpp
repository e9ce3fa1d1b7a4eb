/* AAA-statistics records and the AE monitor: tile summaries (also of grids
 * that claim more than the record holds), the AWB tile copy, the boost
 * table, the exposure trend, the stuck-exposure check, the iris loop and
 * one record through analysis 6 with a lens hook. */
#include "component/events/aaa_stats.h"
#include "component/events/ae_monitor.h"
#include "component/events/capture_yuv.h"
#include "component/hal-ambarella/amba_tampering.h"
#include "component/events/image_process_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct tile {
	uint16_t y, p, q;
};

std::vector<uint8_t> record(int cols, int rows, const std::vector<tile> &tiles)
{
	std::vector<uint8_t> r(AAA_STATS_RECORD_SIZE);
	r[AAA_STATS_AE_COLUMNS_AT] = static_cast<uint8_t>(cols);
	r[AAA_STATS_AE_ROWS_AT] = static_cast<uint8_t>(rows);
	for (size_t k = 0; k < tiles.size(); ++k)
		std::memcpy(r.data() + AAA_STATS_AE_TILES_AT + 6 * k, &tiles[k], 6);
	return r;
}

TEST(AaaStats, TileSummary)
{
	ae_tile_summary s{};
	/* Empty grid. */
	auto empty = record(0, 0, {});
	ae_monitor_tile_summary(empty.data(), AAA_STATS_RECORD_SIZE, &s);
	EXPECT_EQ(s.bright, 1);
	EXPECT_EQ(s.dark, 1);
	EXPECT_EQ(s.centre, 0);
	EXPECT_EQ(s.window, 0);
	/* All at one luma: every tile is dark. */
	auto flat = record(2, 2, {{100, 1, 10}, {100, 2, 20}, {100, 3, 30}, {100, 4, 40}});
	ae_monitor_tile_summary(flat.data(), AAA_STATS_RECORD_SIZE, &s);
	EXPECT_EQ(s.sum_y, 400);
	EXPECT_EQ(s.sum_p, 10);
	EXPECT_EQ(s.sum_q, 100);
	EXPECT_EQ(s.dark, 100);
	EXPECT_EQ(s.bright, 1);
	/* 3 x 3: threshold 10 + 0.5 x (200 - 10) = 105; centre ninth is
	 * rows/cols 1..2, the window every tile. */
	std::vector<tile> nine(9, tile{10, 0, 1});
	nine[4] = {200, 0, 100};
	nine[8] = {106, 0, 1000};
	auto grid = record(3, 3, nine);
	ae_monitor_tile_summary(grid.data(), AAA_STATS_RECORD_SIZE, &s);
	EXPECT_EQ(s.bright, 1100);
	EXPECT_EQ(s.dark, 7);
	EXPECT_EQ(s.centre, 100 + 1000 + 1 + 1);
	EXPECT_EQ(s.window, 1107);
	/* A 255 x 255 grid: only the whole rows inside the record count. */
	std::vector<tile> many((AAA_STATS_RECORD_SIZE - AAA_STATS_AE_TILES_AT) / 6, tile{5, 0, 1});
	auto big = record(255, 255, many);
	ae_monitor_tile_summary(big.data(), AAA_STATS_RECORD_SIZE, &s);
	EXPECT_EQ(s.sum_q, 255 * (static_cast<int64_t>(many.size()) / 255));
	/* Short and missing records. */
	ae_monitor_tile_summary(big.data(), 100, &s);
	EXPECT_EQ(s.sum_q, 0);
	ae_monitor_tile_summary(nullptr, 0, &s);
	EXPECT_EQ(s.bright, 1);
}

TEST(AaaStats, CopyTiles)
{
	std::vector<uint8_t> r(AAA_STATS_RECORD_SIZE);
	r[AAA_STATS_AWB_COLUMNS_AT] = 4;
	r[AAA_STATS_AWB_ROWS_AT] = 3;
	for (int i = 0; i < 192; ++i)
		r[AAA_STATS_AWB_TILES_AT + i] = static_cast<uint8_t>(i);
	std::vector<uint8_t> out(300, 0xee);
	EXPECT_EQ(aaa_stats_copy_tiles(r.data(), AAA_STATS_RECORD_SIZE, out.data(), 100), -224);
	EXPECT_EQ(out[0], 4);
	EXPECT_EQ(out[16], 3);
	EXPECT_EQ(out[32], 0xee);
	EXPECT_EQ(aaa_stats_copy_tiles(r.data(), AAA_STATS_RECORD_SIZE, nullptr, 0), -224);
	EXPECT_EQ(aaa_stats_copy_tiles(r.data(), AAA_STATS_RECORD_SIZE, out.data(), 300), 224);
	EXPECT_EQ(out[32 + 191], 191);
	EXPECT_EQ(out[224], 0xee);
	EXPECT_EQ(aaa_stats_copy_tiles(r.data(), 100, out.data(), 300), -1);
	r[AAA_STATS_AWB_ROWS_AT] = 0;
	EXPECT_EQ(aaa_stats_copy_tiles(r.data(), AAA_STATS_RECORD_SIZE, out.data(), 300), 32);
	EXPECT_EQ(out[0], 0);
	/* A grid claiming more bytes than the record holds. */
	r[AAA_STATS_AWB_COLUMNS_AT] = r[AAA_STATS_AWB_ROWS_AT] = 255;
	EXPECT_EQ(aaa_stats_copy_tiles(r.data(), AAA_STATS_RECORD_SIZE, out.data(), 300), -1);
}

TEST(AaaStats, BoostTable)
{
	struct {
		uint32_t db;
		int32_t v[4];
	} const cases[] = {{0, {90, 100, 120, 160}}, {6, {80, 90, 100, 160}},  {9, {70, 80, 95, 155}},
			   {30, {20, 40, 60, 100}},  {72, {10, 20, 30, 40}},   {80, {10, 20, 30, 40}},
			   {0xffffffffu, {10, 20, 30, 40}}};
	for (const auto &c : cases) {
		int32_t v[4];
		ce_boost_values(c.db, v);
		EXPECT_EQ(std::vector<int32_t>(v, v + 4), std::vector<int32_t>(c.v, c.v + 4)) << c.db << " dB";
	}
	/* 0.375 dB per index (24 fractional bits) x 24 = 9 dB; the product
	 * wraps at 32 bits. */
	EXPECT_EQ(ce_boost_gain_db(0x00600000u, 24), 9u);
	EXPECT_EQ(ce_boost_gain_db(0xffffffffu, 0xffffffffu), 0u);
}

TEST(AeMonitor, Trend)
{
	ae_monitor_reset_state();
	int32_t flag = 0, step = 0;
	for (int i = 0; i < 4; ++i) {
		ae_monitor_trend(200, &flag, &step);
		EXPECT_EQ(flag, 0);
	}
	ae_monitor_trend(200, &flag, &step);
	EXPECT_EQ(flag, 1);
	EXPECT_EQ(step, 10);
	flag = 0;
	for (int i = 0; i < 4; ++i)
		ae_monitor_trend(-40, &flag, &step);
	EXPECT_EQ(flag, 0);
	ae_monitor_trend(-40, &flag, &step);
	EXPECT_EQ(flag, 1);
	EXPECT_EQ(step, -2);
	/* A zero error breaks the run. */
	flag = 0;
	ae_monitor_trend(0, &flag, &step);
	for (int i = 0; i < 4; ++i)
		ae_monitor_trend(-40, &flag, &step);
	EXPECT_EQ(flag, 0);
}

std::vector<int> g_speeds;
void record_speed(uint8_t s)
{
	g_speeds.push_back(s);
}

TEST(AeMonitor, StuckExposureRaisesSpeed)
{
	ae_monitor_reset_state();
	g_speeds.clear();
	ae_exposure bright{};
	bright.luma[1] = 900;
	bright.gain_db = 30;
	bright.max_gain_db = 30;
	int64_t now = 10000000;
	/* Gain at its top: the first check sets 7 (the normal path). */
	ae_monitor_speed_check(now, bright, record_speed);
	ASSERT_EQ(g_speeds, std::vector<int>({7}));
	/* Within a second: no check. */
	ae_monitor_speed_check(now + 1000000, bright, record_speed);
	EXPECT_EQ(g_speeds.size(), 1u);
	for (int i = 2; i <= 3; ++i)
		ae_monitor_speed_check(now += 1000001, bright, record_speed);
	EXPECT_EQ(g_speeds.size(), 1u);
	/* Fourth bright check: stuck, 7 again; with a low gain and no cool-down
	 * the same check lowers it to 6. */
	bright.gain_db = 0;
	ae_monitor_speed_check(now += 1000001, bright, record_speed);
	EXPECT_EQ(g_speeds, std::vector<int>({7, 7, 6}));
	EXPECT_EQ(ae_monitor_speed(), 6);
}

TEST(AeMonitor, IrisLoop)
{
	/* Fixed shutter (min = min(frame, max)): 1/30 s; Gmax 36: Gc 24, Gl 18, Gh 23. */
	ae_iris_input fixed{.position = 990, .reference = 500, .flag = 0, .step = 0, .min_shutter = 17066667,
			    .max_shutter = 17066667, .frame_time = 17066667, .shutter = 17066667, .gain_db = 30,
			    .max_gain_db = 36};
	EXPECT_EQ(ae_monitor_iris_step(fixed), 989);
	fixed.position = 500;
	EXPECT_EQ(ae_monitor_iris_step(fixed), 490);
	fixed.gain_db = 10;
	fixed.position = 400;
	EXPECT_EQ(ae_monitor_iris_step(fixed), 401);
	fixed.position = 5;
	fixed.gain_db = 30;
	EXPECT_EQ(ae_monitor_iris_step(fixed), 0);
	/* G = 0 with a rising trend: up by the step, not past the reference. */
	fixed.gain_db = 0;
	fixed.position = 495;
	fixed.flag = 1;
	fixed.step = 10;
	EXPECT_EQ(ae_monitor_iris_step(fixed), 500);

	/* Variable shutter: Smin 1/10000 s, Se 1/30 s; S between A and B
	 * goes toward the reference by 10 when far, else by 1, never past. */
	ae_iris_input var{.position = 495, .reference = 500, .flag = 0, .step = 0, .min_shutter = 51200,
			  .max_shutter = 17066667, .frame_time = 17066667, .shutter = 1000000, .gain_db = 0,
			  .max_gain_db = 36};
	EXPECT_EQ(ae_monitor_iris_step(var), 500);
	var.position = 400;
	EXPECT_EQ(ae_monitor_iris_step(var), 410);
	var.shutter = 10000000; /* Se / S = 1 */
	EXPECT_EQ(ae_monitor_iris_step(var), 401);
	var.position = 600;
	EXPECT_EQ(ae_monitor_iris_step(var), 590); /* S / Smin > 3 */
	/* Zero shutter and min shutter divide by nothing. */
	var.min_shutter = 0;
	var.shutter = 0;
	var.frame_time = 0;
	var.max_shutter = 0;
	var.position = 1000;
	const int32_t p = ae_monitor_iris_step(var);
	EXPECT_GE(p, 0);
	EXPECT_LE(p, 1000);
}

int g_hook_calls = 0;
ae_monitor_info g_hook_info{};
void hook(int32_t, const ae_monitor_info *info)
{
	g_hook_calls++;
	g_hook_info = *info;
}
void exposure(ae_exposure *e)
{
	e->frame_time = 17066667;
	e->max_shutter = 17066667;
	e->min_shutter = 51200;
	e->shutter = 1000000;
	e->max_gain_db = 36;
	e->gain_db = 6;
}

TEST(AeMonitor, RecordsReachTheHookAndCarryTamperCommands)
{
	EXPECT_EQ(ae_monitor_analysis(0, 5, nullptr, 0, 0, nullptr, nullptr), -999);
	EXPECT_EQ(focus_measure_set_callback(hook), -1);
	const ae_monitor_ops ops{.read_exposure = exposure, .set_ae_speed = nullptr};
	ASSERT_EQ(ae_monitor_init(-1, &ops), 0);
	ASSERT_EQ(focus_measure_set_callback(hook), 0);
	ASSERT_EQ(ae_monitor_set_iris_limit(512), 0);
	auto r = record(2, 1, {{100, 1, 10}, {300, 2, 20}});
	EXPECT_EQ(ae_monitor_analysis(0, 5, r.data(), AAA_STATS_RECORD_SIZE, 0, nullptr, nullptr), -999);
	EXPECT_EQ(g_hook_calls, 0);
	EXPECT_EQ(ae_monitor_analysis(0, 5, r.data(), AAA_STATS_RECORD_SIZE, 0, nullptr, nullptr), -999);
	EXPECT_EQ(g_hook_calls, 1);
	EXPECT_EQ(g_hook_info.sum_y, 400);
	EXPECT_EQ(g_hook_info.sum_q, 30);
	EXPECT_EQ(g_hook_info.iris_reference, 512);
	EXPECT_EQ(g_hook_info.gain_db, 6);
	EXPECT_EQ(g_hook_info.frame_time, 17066667);
	/* A record of any length is read within it. */
	EXPECT_EQ(ae_monitor_analysis(0, 5, r.data(), 60, 0, nullptr, nullptr), -999);
	/* Command 4 carries tamper records; other parameters are refused. */
	amba_tampering_init();
	tamper_command c{.key = TAMPER_KEY_ENABLE, .value = 1};
	const auto at = static_cast<int64_t>(reinterpret_cast<intptr_t>(&c));
	EXPECT_EQ(ae_monitor_analysis(4, 5, nullptr, 1, at, nullptr, nullptr), 0);
	EXPECT_EQ(ae_monitor_analysis(4, 5, nullptr, 0, at, nullptr, nullptr), -999);
	c.key = 77;
	EXPECT_EQ(ae_monitor_analysis(4, 5, nullptr, 1, at, nullptr, nullptr), -1);
	c.key = TAMPER_KEY_CLOSE;
	EXPECT_EQ(ae_monitor_analysis(4, 5, nullptr, 1, at, nullptr, nullptr), 0);
	EXPECT_EQ(ae_monitor_analysis(5, 5, nullptr, 0, 0, nullptr, nullptr), -999);
	EXPECT_EQ(ae_monitor_analysis(1, 5, nullptr, 0, 0, nullptr, nullptr), 0);
	ae_monitor_close();
	EXPECT_EQ(ae_monitor_set_iris_limit(1), -1);
}

/* A checkerboard of 8-pixel squares, optionally box-blurred. */
std::vector<uint8_t> texture(int w, int h, int blur)
{
	std::vector<uint8_t> y(static_cast<size_t>(w) * h);
	for (int r = 0; r < h; ++r)
		for (int c = 0; c < w; ++c)
			y[static_cast<size_t>(r) * w + c] = ((r / 8 + c / 8) % 2) ? 200 : 40;
	if (blur == 0)
		return y;
	std::vector<uint8_t> out(y);
	for (int r = 0; r < h; ++r)
		for (int c = 0; c < w; ++c) {
			int sum = 0, n = 0;
			for (int rr = std::max(0, r - blur); rr <= std::min(h - 1, r + blur); ++rr)
				for (int cc = std::max(0, c - blur); cc <= std::min(w - 1, c + blur); ++cc, ++n)
					sum += y[static_cast<size_t>(rr) * w + cc];
			out[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(sum / n);
		}
	return out;
}

TEST(FocusMeasure, Figures)
{
	focus_result f{};
	/* Flat: nothing. */
	std::vector<uint8_t> flat(320 * 240, 128);
	focus_measure_compute(flat.data(), 320, 240, &f);
	EXPECT_EQ(f.local_contrast + f.horizontal_diff + f.gradient, 0);
	for (int32_t v : f.region)
		EXPECT_EQ(v, 0);
	/* One hard vertical edge at half the width (inside a pixel pair):
	 * regions B and E only. */
	std::vector<uint8_t> edge(320 * 240, 30);
	for (int r = 0; r < 240; ++r)
		std::fill_n(edge.begin() + r * 320 + 160, 160, 220);
	focus_measure_compute(edge.data(), 320, 240, &f);
	EXPECT_GT(f.region[1], 0);
	EXPECT_GT(f.region[4], 0);
	for (int j : {0, 2, 3, 5})
		EXPECT_EQ(f.region[j], 0) << "region " << j;
	EXPECT_GT(f.horizontal_diff, 0);
	/* Blur lowers the sharpness figures. */
	focus_result sharp{}, soft{};
	const auto a = texture(320, 240, 0), b = texture(320, 240, 3);
	focus_measure_compute(a.data(), 320, 240, &sharp);
	focus_measure_compute(b.data(), 320, 240, &soft);
	EXPECT_LT(soft.local_contrast, sharp.local_contrast);
	EXPECT_LT(soft.horizontal_diff, sharp.horizontal_diff);
	EXPECT_LT(soft.gradient, sharp.gradient);
	/* Tiny pictures read nothing outside themselves. */
	for (int w : {1, 2, 3, 4})
		for (int h : {3, 4, 5}) {
			std::vector<uint8_t> t(static_cast<size_t>(w) * h, 7);
			t[0] = 250;
			focus_measure_compute(t.data(), w, h, &f);
		}
}

TEST(FocusMeasure, HandOverPairsWithTheAeRecord)
{
	g_hook_calls = 0;
	const ae_monitor_ops ops{.read_exposure = exposure, .set_ae_speed = nullptr};
	capture_yuv_frame rec{};
	auto frame = [&](const std::vector<uint8_t> &y, uint32_t w, uint32_t h) {
		rec = capture_yuv_frame{};
		rec.width = w;
		rec.height = h;
		rec.luma = const_cast<uint8_t *>(y.data());
		rec.luma_size = static_cast<uint32_t>(y.size());
		return focus_measure_analysis(0, 4, reinterpret_cast<const uint8_t *>(&rec), sizeof(rec), 0, nullptr,
					      nullptr);
	};
	const auto pic = texture(320, 240, 0);
	EXPECT_EQ(frame(pic, 320, 240), -999); /* no monitor */
	ASSERT_EQ(ae_monitor_init(-1, &ops), 0);
	ASSERT_EQ(focus_measure_set_callback(hook), 0);
	/* An empty record changes nothing. */
	EXPECT_EQ(frame(pic, 0, 240), -999);
	EXPECT_EQ(frame(pic, 320, 0), -999);
	EXPECT_EQ(g_hook_calls, 0);
	/* Focus first: the next AE record calls the hook. */
	EXPECT_EQ(frame(pic, 320, 240), 0);
	EXPECT_EQ(g_hook_calls, 0);
	auto r = record(1, 1, {{100, 1, 10}});
	ae_monitor_analysis(0, 5, r.data(), AAA_STATS_RECORD_SIZE, 0, nullptr, nullptr);
	EXPECT_EQ(g_hook_calls, 1);
	EXPECT_GT(g_hook_info.horizontal_diff, 0);
	/* AE first: the focus result calls it at once. */
	ae_monitor_analysis(0, 5, r.data(), AAA_STATS_RECORD_SIZE, 0, nullptr, nullptr);
	EXPECT_EQ(g_hook_calls, 1);
	EXPECT_EQ(frame(pic, 320, 240), 0);
	EXPECT_EQ(g_hook_calls, 2);
	EXPECT_EQ(focus_measure_analysis(2, 4, nullptr, 0, 0, nullptr, nullptr), 0);
	EXPECT_EQ(focus_measure_analysis(3, 4, nullptr, 0, 0, nullptr, nullptr), -999);
	ae_monitor_close();
}

std::atomic<int> g_threaded_hooks{0};
void counting_hook(int32_t, const ae_monitor_info *info)
{
	/* The whole block is read while it is handed over. */
	int64_t sum = 0;
	for (int32_t v : info->region)
		sum += v;
	g_threaded_hooks += sum >= 0 ? 1 : 0;
}

TEST(FocusMeasure, AnalysesAndLensDriverOnTheirOwnThreads)
{
	const ae_monitor_ops ops{.read_exposure = exposure, .set_ae_speed = nullptr};
	ASSERT_EQ(ae_monitor_init(-1, &ops), 0);
	ASSERT_EQ(focus_measure_set_callback(counting_hook), 0);
	const auto pic = texture(160, 120, 0);
	auto r = record(2, 1, {{100, 1, 10}, {300, 2, 20}});
	constexpr int rounds = 300;
	std::thread ae([&] {
		for (int i = 0; i < rounds; ++i)
			ae_monitor_analysis(0, 5, r.data(), AAA_STATS_RECORD_SIZE, 0, nullptr, nullptr);
	});
	std::thread focus([&] {
		capture_yuv_frame rec{};
		rec.width = 160;
		rec.height = 120;
		rec.luma = const_cast<uint8_t *>(pic.data());
		rec.luma_size = static_cast<uint32_t>(pic.size());
		for (int i = 0; i < rounds; ++i)
			focus_measure_analysis(0, 4, reinterpret_cast<const uint8_t *>(&rec), sizeof(rec), 0, nullptr,
					       nullptr);
	});
	std::thread lens([&] {
		for (int i = 0; i < rounds; ++i) {
			ae_monitor_set_iris_limit(i % 2 ? 500 : 512);
			focus_measure_set_callback(counting_hook);
		}
	});
	ae.join();
	focus.join();
	lens.join();
	EXPECT_GT(g_threaded_hooks.load(), 0);
	ae_monitor_close();
}

} // namespace
