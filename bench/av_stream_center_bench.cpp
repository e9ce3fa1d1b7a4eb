// Frames per second through the A/V stream centre to 1, 10 and 18 raw
// readers, with 1080p-sized H.264 frames (a 256 KiB key frame every 30
// frames, 64 KiB otherwise, about a 16 Mbit/s 1080p30 stream), and the CPU
// time the centre spends per frame and reader (process CPU time, consumers
// included, divided by frames x readers).
#include <benchmark/benchmark.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <vector>

#include "component/media/av_stream_center.h"

namespace {

int32_t apply_ok(video_setting *, const avail_config *, void *) { return 0; }

std::vector<uint8_t> make_frame(size_t size, bool key)
{
	std::vector<uint8_t> f(size, 0x5A);
	const uint8_t head[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
	std::copy(std::begin(head), std::end(head), f.begin());
	return f;
}

double cpu_seconds()
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

void BM_Fanout1080p(benchmark::State &state)
{
	const int readers_wanted = static_cast<int>(state.range(0));
	avcenter_sensor_info info = {4, "simsensor"};
	avcenter_set_setting_dir("/nonexistent");
	if (avcenter_init(0, 100, &info, 1, 4, apply_ok, nullptr, nullptr, nullptr) != 0) {
		state.SkipWithError("avcenter_init failed");
		return;
	}
	std::vector<avrequire *> readers;
	for (int i = 0; i < readers_wanted; ++i)
		readers.push_back(avrequire_create(0, 0, nullptr, AV_MEDIA_H264, 0, AV_PACK_RAW, 0, 64, nullptr));
	std::atomic<bool> stop{false};
	std::atomic<int64_t> delivered{0};
	std::vector<std::thread> consumers;
	for (avrequire *r : readers)
		consumers.emplace_back([&, r] {
			queue *q = avrequire_frame_queue(r);
			while (!stop.load())
				if (queue_pop(q, nullptr, 0, nullptr, nullptr, nullptr, 1) >= 0)
					delivered++;
		});
	const auto key = make_frame(256 * 1024, true), other = make_frame(64 * 1024, false);

	int64_t frames = 0;
	double cpu0 = cpu_seconds();
	for (auto _ : state) {
		bool is_key = frames % 30 == 0;
		const auto &f = is_key ? key : other;
		/* Pace on the raw queue so that no frame is refused: the rate
		 * measured is what the distribution thread sustains. */
		while (avcenter_get_raw_queue_count() >= AVCENTER_RAW_QUEUE_SIZE - 2)
			std::this_thread::yield();
		avcenter_insert_frame(0, 0, nullptr, AV_MEDIA_H264, is_key ? AV_SUB_KEY : AV_SUB_NON_KEY,
				      static_cast<uint64_t>(frames), 0, f.data(), static_cast<int32_t>(f.size()), nullptr);
		++frames;
	}
	while (avcenter_get_raw_queue_count() > 0)
		std::this_thread::yield();
	double cpu = cpu_seconds() - cpu0;
	stop = true;
	for (auto &t : consumers)
		t.join();
	avcenter_close();

	state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
	state.counters["deliveries"] = static_cast<double>(delivered.load());
	state.counters["cpu_us_per_frame_per_reader"] = cpu * 1e6 / static_cast<double>(frames * readers_wanted);
}

} // namespace

BENCHMARK(BM_Fanout1080p)->Arg(1)->Arg(10)->Arg(18)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
