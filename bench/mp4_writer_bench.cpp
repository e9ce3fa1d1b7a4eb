// The recording writer next to `ffmpeg -c copy`: both put the same 1080p25
// 4 Mbit/s H.264 stream (libx264) and its 16 kHz AAC track into an MP4 file
// on tmpfs. The writer gets the frames already cut, as the recorder does; the
// ffmpeg command line reads the raw streams. Each side is measured in CPU
// seconds (ffmpeg's from its rusage); the figure is frames (video and audio)
// per CPU-second, and the ratio writer / ffmpeg is printed at the end, once
// as measured and once without ffmpeg's own start-up (an empty run of the
// program, measured alongside), which weighs heavily on a 10 s stream.
//   build/bin/mp4_writer_bench [benchmark options]
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "component/mp4_ffmpeg/mp4_ffmpeg.h"
#include "tests/component/elementary_stream.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFps = 25;
constexpr int kSeconds = 10;

struct frame {
	int32_t kind;
	int64_t time_us;
	std::vector<uint8_t> data;
};

struct Fixture {
	fs::path dir;
	std::vector<frame> frames; /* in time order, as the recorder hands them over */
	parameter_set_buffer sps{}, pps{};
	int width = 0, height = 0;
	double writer_fps = 0, ffmpeg_fps = 0; /* frames per CPU-second, last run */
	double ffmpeg_cpu = 0, startup_cpu = 0; /* CPU seconds per run */

	Fixture()
	{
		dir = fs::path("/dev/shm") / ("mp4_writer_bench." + std::to_string(getpid()));
		fs::create_directories(dir);
		const std::string lavfi = "ffmpeg -v error -y -f lavfi -i ";
		const std::string t = " -t " + std::to_string(kSeconds) + " ";
		if (std::system((lavfi + "testsrc2=size=1920x1080:rate=25" + t +
				 "-c:v libx264 -preset veryfast -b:v 4M -maxrate 4M -bufsize 4M -bf 0 -g 25 "
				 "-x264-params aud=1 -f h264 " + (dir / "v.h264").string()).c_str()) != 0 ||
		    std::system((lavfi + "sine=frequency=440:sample_rate=16000" + t + "-ac 1 -c:a aac -f adts " +
				 (dir / "a.aac").string()).c_str()) != 0)
			std::abort();
		std::vector<std::vector<uint8_t>> units, audio;
		std::vector<bool> keys;
		int rate = 0;
		if (!elementary_stream::split_video(read(dir / "v.h264"), false, &units, &keys, &width, &height) ||
		    !elementary_stream::split_adts(read(dir / "a.aac"), &audio, &rate) || units.empty() || !keys[0])
			std::abort();
		if (h264_get_sps_pps_data(units[0].data(), static_cast<int32_t>(units[0].size()), &sps, &pps) != 0)
			std::abort();
		size_t v = 0, a = 0;
		while (v < units.size() || a < audio.size()) {
			int64_t vt = static_cast<int64_t>(v) * 1000000 / kFps;
			int64_t at = static_cast<int64_t>(a) * 1024 * 1000000 / rate;
			if (a < audio.size() && (v == units.size() || at < vt)) {
				frames.push_back({MP4_FRAME_AUDIO, at, std::move(audio[a++])});
			} else {
				frames.push_back({keys[v] ? MP4_FRAME_VIDEO_KEY : MP4_FRAME_VIDEO, vt, std::move(units[v])});
				v++;
			}
		}
	}
	~Fixture() { fs::remove_all(dir); }

	static std::vector<uint8_t> read(const fs::path &p)
	{
		std::ifstream in(p, std::ios::binary);
		return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
	}
};

Fixture *fixture;

double process_cpu_seconds()
{
	timespec ts;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_recording_writer(benchmark::State &state)
{
	const std::string out = (fixture->dir / "writer.mp4").string();
	double cpu = 0;
	for (auto _ : state) {
		double start = process_cpu_seconds();
		ffmpeg_record_file *w = ffmpeg_create_record_file(
			out.c_str(), fixture->width, fixture->height, kFps, MP4_VIDEO_H264, 0, fixture->sps.raw,
			fixture->sps.length, fixture->pps.raw, fixture->pps.length, nullptr, 0, 16000, MP4_AUDIO_AAC, 1024);
		if (!w) {
			state.SkipWithError("create failed");
			break;
		}
		for (const frame &f : fixture->frames)
			if (ffmpeg_update_record_file(w, f.kind, f.data.data(), static_cast<int32_t>(f.data.size()),
						      f.time_us) != 0)
				state.SkipWithError("frame failed");
		ffmpeg_close_record_file(w);
		double spent = process_cpu_seconds() - start;
		state.SetIterationTime(spent);
		cpu += spent;
	}
	fixture->writer_fps = static_cast<double>(fixture->frames.size() * state.iterations()) / cpu;
	state.counters["frames_per_cpu_s"] = fixture->writer_fps;
}

/* CPU seconds of one ffmpeg run with these arguments; -1 when it failed. */
double ffmpeg_cpu_seconds(const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>("ffmpeg"));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t child = fork();
	if (child == 0) {
		execvp("ffmpeg", argv.data());
		_exit(127);
	}
	int status = 0;
	rusage usage{};
	if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return -1;
	return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
	       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void run_ffmpeg(benchmark::State &state, const std::vector<std::string> &args, double *per_run)
{
	double cpu = 0;
	for (auto _ : state) {
		double spent = ffmpeg_cpu_seconds(args);
		if (spent < 0) {
			state.SkipWithError("ffmpeg failed");
			return;
		}
		state.SetIterationTime(spent);
		cpu += spent;
	}
	*per_run = cpu / static_cast<double>(state.iterations());
}

void BM_ffmpeg_copy(benchmark::State &state)
{
	run_ffmpeg(state,
		   {"-v", "error", "-y", "-framerate", "25", "-i", (fixture->dir / "v.h264").string(), "-i",
		    (fixture->dir / "a.aac").string(), "-c", "copy", "-f", "mp4", (fixture->dir / "ffmpeg.mp4").string()},
		   &fixture->ffmpeg_cpu);
	fixture->ffmpeg_fps = static_cast<double>(fixture->frames.size()) / fixture->ffmpeg_cpu;
	state.counters["frames_per_cpu_s"] = fixture->ffmpeg_fps;
}

/* The program starting and stopping with next to nothing to do. */
void BM_ffmpeg_startup(benchmark::State &state)
{
	run_ffmpeg(state, {"-v", "error", "-f", "lavfi", "-i", "nullsrc=d=0.04", "-f", "null", "-"},
		   &fixture->startup_cpu);
}

BENCHMARK(BM_recording_writer)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_ffmpeg_copy)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_ffmpeg_startup)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	Fixture f;
	fixture = &f;
	benchmark::RunSpecifiedBenchmarks();
	if (f.writer_fps > 0 && f.ffmpeg_fps > 0) {
		std::fprintf(stderr,
			     "recording writer %.0f frames/CPU-s, ffmpeg -c copy %.0f frames/CPU-s, ratio %.2f\n",
			     f.writer_fps, f.ffmpeg_fps, f.writer_fps / f.ffmpeg_fps);
		double work = f.ffmpeg_cpu - f.startup_cpu;
		if (f.startup_cpu > 0 && work > 0)
			std::fprintf(stderr, "without ffmpeg's start-up (%.3f CPU-s): %.0f frames/CPU-s, ratio %.2f\n",
				     f.startup_cpu, static_cast<double>(f.frames.size()) / work,
				     f.writer_fps * work / static_cast<double>(f.frames.size()));
	}
	benchmark::Shutdown();
	return 0;
}
