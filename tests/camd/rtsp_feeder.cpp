/*
 * rtsp_feeder - a stand-in for the video path in the RTSP board tests.
 *
 * Runs inside a board instead of camd: opens the configuration client and
 * the A/V stream centre, applies the default stream setting (stream 0
 * H.264, stream 1 H.265, streams 2 and 3 MJPEG), encodes a test pattern of
 * each stream's size with ffmpeg, starts the daemon's own HTTP, RTSP and
 * multicast services (the service core's functions), and feeds the encoded
 * frames into the stream centre at the streams' frame rates until SIGTERM.
 *
 *   rtsp_feeder WORKDIR [SECONDS_OF_PATTERN]
 * prints "feeder ready" once the servers run.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "camd/http_user_login_ctrl_info.h"
#include "camd/ipcam_service.h"
#include "camd/multicast_function.h"
#include "common_functions/common_log.h"
#include "component/media/av_stream_center.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/media/nal_unit.h"
#include "component/media/protocol_http.h"
#include "component/media/protocol_rtsp.h"

extern char **environ;

namespace {

std::atomic<bool> g_stop{false};

void on_term(int) { g_stop = true; }

using bytes = std::vector<uint8_t>;

struct frame {
	bytes data;
	int32_t key;
};

int32_t apply_ok(video_setting *, const avail_config *, void *) { return 0; }
int32_t idr_ok(int32_t, int32_t, void *) { return 0; }

bool run(const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	pid_t pid;
	if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
		return false;
	int status = 0;
	waitpid(pid, &status, 0);
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bytes read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(in), {});
}

/* Start codes (offset, length) of an Annex-B stream. */
std::vector<std::pair<size_t, size_t>> start_codes(const bytes &b)
{
	std::vector<std::pair<size_t, size_t>> out;
	for (size_t i = 0; i + 3 < b.size(); ++i) {
		if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
			bool four = i > 0 && b[i - 1] == 0;
			out.emplace_back(four ? i - 1 : i, four ? 4 : 3);
			i += 2;
		}
	}
	return out;
}

/* Access units split at their access unit delimiters; H.264 frames lose the
 * delimiter as the bitstream reader's do. */
std::vector<frame> split_h26x(const bytes &b, bool h265)
{
	std::vector<frame> frames;
	auto codes = start_codes(b);
	std::vector<size_t> starts;
	for (auto [at, len] : codes) {
		uint8_t h = b[at + len];
		int type = h265 ? (h >> 1) & 0x3F : h & 0x1F;
		if (type == (h265 ? 35 : 9))
			starts.push_back(at);
	}
	starts.push_back(b.size());
	for (size_t i = 0; i + 1 < starts.size(); ++i) {
		size_t from = starts[i], to = starts[i + 1];
		if (!h265)
			from += AV_H264_DELIMITER_SIZE;
		frame f{bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to)), 0};
		f.key = h265 ? h265_is_idr_frame(f.data.data(), static_cast<int32_t>(f.data.size())) == 1
			     : h264_is_idr_frame(f.data.data(), static_cast<int32_t>(f.data.size())) == 1;
		frames.push_back(std::move(f));
	}
	return frames;
}

std::vector<frame> split_jpeg(const bytes &b)
{
	std::vector<frame> frames;
	size_t from = 0;
	for (size_t i = 2; i + 1 < b.size(); ++i) {
		if (b[i] == 0xFF && b[i + 1] == 0xD9) {
			frames.push_back({bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(i + 2)), 0});
			from = i + 2;
			i += 1;
		}
	}
	return frames;
}

struct stream_feed {
	int32_t stream;
	int32_t media;
	int32_t fps;
	std::vector<frame> frames;
};

void feed(stream_feed *s)
{
	using clock = std::chrono::steady_clock;
	auto period = std::chrono::microseconds(1000000 / (s->fps > 0 ? s->fps : 25));
	auto next = clock::now();
	/* Encoder-like time stamps: exactly one frame period apart. */
	uint64_t start = static_cast<uint64_t>(
		std::chrono::duration_cast<std::chrono::microseconds>(next.time_since_epoch()).count());
	size_t i = 0;
	while (!g_stop) {
		const frame &f = s->frames[i % s->frames.size()];
		uint64_t now = start + i * 1000000ULL / static_cast<uint64_t>(s->fps > 0 ? s->fps : 25);
		int32_t sub = s->media == AV_MEDIA_MJPEG ? AV_SUB_OTHER : (f.key ? AV_SUB_KEY : AV_SUB_NON_KEY);
		avcenter_insert_frame(0, s->stream, nullptr, s->media, sub, now, AV_KIND_DISTRIBUTE, f.data.data(),
				      static_cast<int32_t>(f.data.size()), nullptr);
		++i;
		next += period;
		std::this_thread::sleep_until(next);
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		std::fprintf(stderr, "usage: rtsp_feeder WORKDIR [SECONDS]\n");
		return 2;
	}
	std::string dir = argv[1];
	int seconds = argc > 2 ? std::atoi(argv[2]) : 4;
	/* The test reads the log while it grows. */
	setvbuf(stdout, nullptr, _IOLBF, 0);
	signal(SIGPIPE, SIG_IGN);
	signal(SIGTERM, on_term);
	signal(SIGINT, on_term);
	common_set_log_level(7);

	service_main_init_nvram();
	service_context *ctx = service_get_context();
	avcenter_sensor_info info = {4, "simsensor"};
	if (avcenter_init(ctx->web_logo, ctx->model_type, &info, 1, 4, apply_ok, nullptr, idr_ok, nullptr) != 0) {
		std::fprintf(stderr, "feeder: avcenter_init failed\n");
		return 1;
	}
	video_setting setting{};
	if (avsetting_get_default_setting(&setting) != 0 || avsetting_update_video_setting(&setting) != 0) {
		std::fprintf(stderr, "feeder: no default setting\n");
		return 1;
	}

	std::vector<stream_feed> feeds;
	for (int32_t stream = 0; stream < 3; ++stream) {
		int32_t w = avsetting_get_width(0, stream), h = avsetting_get_height(0, stream);
		int32_t fps = avsetting_get_fps(0, stream), type = avsetting_get_encode_type(0, stream);
		if (w <= 0 || h <= 0)
			continue;
		if (fps <= 0 || fps > 30)
			fps = 30;
		int32_t kbps = setting.sensors[0].streams[stream].bitrate > 0 ? setting.sensors[0].streams[stream].bitrate : 4096;
		std::string size = std::to_string(w) + "x" + std::to_string(h);
		std::string src = "testsrc=size=" + size + ":rate=" + std::to_string(fps);
		std::string out = dir + "/stream" + std::to_string(stream);
		std::vector<std::string> cmd = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", src,
						"-t", std::to_string(seconds), "-pix_fmt"};
		stream_feed feed_info{stream, 0, fps, {}};
		if (type == 0) {
			cmd.insert(cmd.end(), {"yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", std::to_string(fps), "-b:v",
					       std::to_string(kbps) + "k", "-maxrate", std::to_string(kbps) + "k", "-bufsize",
					       std::to_string(kbps) + "k",
					       "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", out});
			feed_info.media = AV_MEDIA_H264;
		} else if (type == 2) {
			cmd.insert(cmd.end(), {"yuv420p", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
					       "log-level=error:bframes=0:no-open-gop=1:keyint=" + std::to_string(fps), "-bsf:v",
					       "hevc_metadata=aud=insert", "-f", "hevc", out});
			feed_info.media = AV_MEDIA_H265;
		} else {
			/* RFC 2435 carries no Huffman tables: the standard ones, as a
			 * camera's encoder uses. */
			cmd.insert(cmd.end(), {"yuvj420p", "-c:v", "mjpeg", "-huffman", "default", "-q:v", "5", "-f", "mjpeg", out});
			feed_info.media = AV_MEDIA_MJPEG;
		}
		if (!run(cmd)) {
			std::fprintf(stderr, "feeder: ffmpeg failed for stream %d\n", stream);
			return 1;
		}
		bytes b = read_file(out);
		feed_info.frames = feed_info.media == AV_MEDIA_MJPEG ? split_jpeg(b)
								    : split_h26x(b, feed_info.media == AV_MEDIA_H265);
		std::printf("feeder: stream %d %s type %d %d fps, %zu frames\n", stream, size.c_str(), type, fps,
			    feed_info.frames.size());
		if (feed_info.frames.empty())
			return 1;
		feeds.push_back(std::move(feed_info));
	}

	service_main_init_http();
	ht_user_login_ctrl_info_init();
	service_main_init_rtsp();
	service_main_init_multicast();
	std::vector<std::thread> threads;
	for (stream_feed &f : feeds)
		threads.emplace_back(feed, &f);
	/* Clients come once the parameter-set cache holds every coded stream's
	 * sets (it learns them from the first key frame fed). */
	auto sets_cached = [&feeds] {
		for (const stream_feed &f : feeds) {
			parameter_set_buffer sps, pps, vps;
			if (f.media != AV_MEDIA_MJPEG &&
			    avcenter_get_parameter_sets(0, f.stream, &sps, &pps, f.media == AV_MEDIA_H265 ? &vps : nullptr) != 0)
				return false;
		}
		return true;
	};
	for (int i = 0; i < 1200 && !sets_cached(); ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	http_resume(ctx->http.get().get());
	rtsp_resume(ctx->rtsp.get().get());
	multicast_resume(ctx->multicast);
	std::printf("feeder ready\n");
	std::fflush(stdout);
	while (!g_stop)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	service_main_close_multicast();
	service_main_close_http();
	service_main_close_rtsp();
	for (std::thread &t : threads)
		t.join();
	/* Refused logins start the failure log's writer thread: it is joined
	 * here, not left to the exit's destructors. */
	http_user_login_ctrl_info_destroy();
	avcenter_close();
	std::printf("feeder stopped\n");
	return 0;
}
