/*
 * aaa_bench.cpp - CPU of the AE monitor per statistics record (16 x 12 AE
 * tiles, as the board delivers them) and of the focus measure per 1080p
 * luma picture (bench/aaa_compare.sh sets the latter beside FFmpeg's
 * signalstats filter on the same frames).
 *   aaa_bench --write-frames FILE   writes the 1080p gray frames
 */
#include <benchmark/benchmark.h>

#include "component/events/aaa_stats.h"
#include "component/events/ae_monitor.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int W = 1920, H = 1080, frames = 8;

std::vector<std::vector<uint8_t>> make_frames()
{
	std::vector<std::vector<uint8_t>> out;
	for (int f = 0; f < frames; ++f) {
		std::vector<uint8_t> y(static_cast<size_t>(W) * H);
		for (int r = 0; r < H; ++r)
			for (int c = 0; c < W; ++c)
				y[static_cast<size_t>(r) * W + c] =
					static_cast<uint8_t>(((r + f * 7) / 16 + c / 16) % 2 ? 60 + (c + r) % 90 : 180);
		out.push_back(std::move(y));
	}
	return out;
}

void no_exposure(ae_exposure *e)
{
	e->frame_time = e->max_shutter = 17066667;
	e->min_shutter = 51200;
	e->shutter = 1000000;
	e->max_gain_db = 36;
	e->gain_db = 6;
}

void BM_AeMonitorRecord(benchmark::State &state)
{
	const ae_monitor_ops ops{.read_exposure = no_exposure, .set_ae_speed = nullptr};
	ae_monitor_init(-1, &ops);
	std::vector<uint8_t> rec(AAA_STATS_RECORD_SIZE);
	rec[AAA_STATS_AE_COLUMNS_AT] = 16;
	rec[AAA_STATS_AE_ROWS_AT] = 12;
	for (int k = 0; k < 16 * 12; ++k) {
		const uint16_t v[3] = {static_cast<uint16_t>(k * 20), static_cast<uint16_t>(k), static_cast<uint16_t>(k * 20)};
		std::memcpy(rec.data() + AAA_STATS_AE_TILES_AT + 6 * k, v, sizeof(v));
	}
	for (auto _ : state)
		ae_monitor_analysis(0, 5, rec.data(), AAA_STATS_RECORD_SIZE, 0, nullptr, nullptr);
	ae_monitor_close();
}
BENCHMARK(BM_AeMonitorRecord)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_FocusMeasure1080p(benchmark::State &state)
{
	const auto f = make_frames();
	focus_result out{};
	size_t i = 0;
	for (auto _ : state) {
		focus_measure_compute(f[i++ % f.size()].data(), W, H, &out);
		benchmark::DoNotOptimize(out);
	}
}
BENCHMARK(BM_FocusMeasure1080p)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "--write-frames") == 0) {
		FILE *f = fopen(argv[2], "wb");
		if (!f)
			return 1;
		for (const auto &p : make_frames())
			fwrite(p.data(), 1, p.size(), f);
		return fclose(f) == 0 ? 0 : 1;
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
