/*
 * motion_bench.cpp - CPU per frame of the motion detector on 720 x 480
 * luma and of the CPU side of a 1080p 4:2:0 canvas capture (luma copy and
 * chroma split), each next to memcpy of the same bytes.
 *   motion_bench [benchmark options]
 *   motion_bench --write-frames FILE   writes the detector's 720 x 480 gray
 *                                      frames for bench/motion_compare.sh
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "component/events/capture_yuv.h"
#include "component/events/motion_sobel_algo.h"

namespace {

constexpr int W = 720, H = 480, frames = 60;

/* A textured background with a bright square crossing it. */
std::vector<std::vector<uint8_t>> make_frames()
{
	std::vector<std::vector<uint8_t>> out;
	for (int f = 0; f < frames; f++) {
		std::vector<uint8_t> p(static_cast<size_t>(W) * H);
		for (int y = 0; y < H; y++)
			for (int x = 0; x < W; x++)
				p[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>(((x / 24 + y / 24) & 1) ? 90 : 170);
		const int bx = 20 + f * 10, by = 200;
		for (int y = by; y < by + 72; y++)
			for (int x = bx; x < bx + 72 && x < W; x++)
				p[static_cast<size_t>(y) * W + x] = 240;
		out.push_back(std::move(p));
	}
	return out;
}

std::string all_blocks()
{
	std::string s;
	for (int i = 0; i < MOTION_SOBEL_BLOCKS; i++)
		s += std::to_string(i) + "v";
	return s;
}

void BM_MotionDetector720x480(benchmark::State &state)
{
	auto f = make_frames();
	motion_sobel_algo_info *d = motion_sobel_algo_param_init(W, H);
	motion_sobel_algo_update_setting(d, 1, 10, all_blocks().c_str(), 0);
	size_t i = 0;
	for (auto _ : state) {
		motion_sobel_algo_process(d, f[i % frames].data(), W, H);
		i++;
	}
	motion_sobel_algo_free(d);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * W * H);
}
BENCHMARK(BM_MotionDetector720x480)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_Memcpy720x480(benchmark::State &state)
{
	auto f = make_frames();
	std::vector<uint8_t> dst(static_cast<size_t>(W) * H);
	size_t i = 0;
	for (auto _ : state) {
		memcpy(dst.data(), f[i % frames].data(), dst.size());
		benchmark::ClobberMemory();
		i++;
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * W * H);
}
BENCHMARK(BM_Memcpy720x480)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

/* The capture's own CPU work on a 1080p 4:2:0 canvas once the DMA engine
 * has copied it: luma copy plus chroma split into planes. */
void BM_CanvasCapture1080p(benchmark::State &state)
{
	const uint32_t w = 1920, h = 1080, luma = w * h;
	std::vector<uint8_t> src(luma * 3 / 2, 77), dst(luma * 3 / 2);
	for (auto _ : state) {
		memcpy(dst.data(), src.data(), luma);
		capture_yuv_split_chroma(src.data() + luma, w, h, 1, dst.data() + luma);
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * luma * 3 / 2);
}
BENCHMARK(BM_CanvasCapture1080p)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_Memcpy1080p420(benchmark::State &state)
{
	const size_t n = 1920u * 1080u * 3 / 2;
	std::vector<uint8_t> src(n, 77), dst(n);
	for (auto _ : state) {
		memcpy(dst.data(), src.data(), n);
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
BENCHMARK(BM_Memcpy1080p420)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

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
