// mp4_record_tool: writes and reads recording files the way the recorder and
// playback do, for the tests.
//   mp4_record_tool write OUT.mp4 --video h264|h265 ES_FILE --fps N [--aac ADTS_FILE]
//   mp4_record_tool read IN.mp4
// write: an Annex-B elementary stream is cut into access units (FFmpeg's
// parser), frames before the first key frame are skipped, the parameter sets
// come from that key frame; ADTS headers are stripped off the AAC frames.
// Video frames are timed at the frame rate, audio frames at 1024 samples
// each, and both are written in time order. Prints "video N audio M".
// read: one line per frame: video flag, time in us, size, first bytes in hex.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "component/mp4_ffmpeg/mp4_ffmpeg.h"
#include "component/media/nal_unit.h"
#include "tests/component/elementary_stream.h"

namespace {

struct frame {
	int32_t kind;
	int64_t time_us;
	std::vector<uint8_t> data;
};

int usage()
{
	fprintf(stderr, "usage: mp4_record_tool write OUT.mp4 --video h264|h265 ES_FILE --fps N [--aac ADTS_FILE]\n"
			"       mp4_record_tool read IN.mp4\n");
	return 2;
}

bool read_file(const char *path, std::vector<uint8_t> *bytes)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	bytes->assign(std::istreambuf_iterator<char>(in), {});
	return true;
}

int do_write(int argc, char **argv)
{
	const char *out = argv[2];
	const char *codec = nullptr, *es_path = nullptr, *aac_path = nullptr;
	int fps = 0;
	for (int i = 3; i < argc; i++) {
		std::string a = argv[i];
		if (a == "--video" && i + 2 < argc) {
			codec = argv[++i];
			es_path = argv[++i];
		} else if (a == "--fps" && i + 1 < argc) {
			fps = atoi(argv[++i]);
		} else if (a == "--aac" && i + 1 < argc) {
			aac_path = argv[++i];
		} else {
			return usage();
		}
	}
	if (!codec || fps <= 0 || (strcmp(codec, "h264") != 0 && strcmp(codec, "h265") != 0))
		return usage();
	bool h265 = strcmp(codec, "h265") == 0;
	std::vector<uint8_t> es;
	if (!read_file(es_path, &es)) {
		fprintf(stderr, "cannot read %s\n", es_path);
		return 1;
	}
	std::vector<std::vector<uint8_t>> units;
	std::vector<bool> keys;
	int width = 0, height = 0;
	if (!elementary_stream::split_video(es, h265, &units, &keys, &width, &height))
		return 1;
	size_t first = 0;
	while (first < units.size() && !keys[first])
		first++;
	if (first == units.size()) {
		fprintf(stderr, "no key frame in %s\n", es_path);
		return 1;
	}
	const std::vector<uint8_t> &key = units[first];
	int32_t key_size = static_cast<int32_t>(key.size());
	parameter_set_buffer vps{}, sps{}, pps{};
	int sets = h265 ? h265_get_vps_pps_sps(key.data(), key_size, &vps, &pps, &sps)
			: h264_get_sps_pps_data(key.data(), key_size, &sps, &pps);
	if (sets != 0) {
		fprintf(stderr, "no parameter sets in the first key frame\n");
		return 1;
	}

	std::vector<std::vector<uint8_t>> audio;
	int rate = 0;
	if (aac_path) {
		std::vector<uint8_t> adts;
		if (!read_file(aac_path, &adts) || !elementary_stream::split_adts(adts, &audio, &rate) || audio.empty()) {
			fprintf(stderr, "cannot read ADTS frames from %s\n", aac_path);
			return 1;
		}
	}

	/* Capture times on an arbitrary clock: the writer counts from the first. */
	const int64_t base = 1700000000000000;
	std::vector<frame> frames;
	for (size_t i = first; i < units.size(); i++)
		frames.push_back({keys[i] ? MP4_FRAME_VIDEO_KEY : MP4_FRAME_VIDEO,
				  base + static_cast<int64_t>(i - first) * 1000000 / fps, std::move(units[i])});
	size_t v = 0, a = 0, video_count = frames.size();
	std::vector<frame> ordered;
	while (v < video_count || a < audio.size()) {
		int64_t at = base + static_cast<int64_t>(a) * 1024 * 1000000 / (rate ? rate : 1);
		if (a < audio.size() && (v == video_count || at < frames[v].time_us)) {
			ordered.push_back({MP4_FRAME_AUDIO, at, std::move(audio[a])});
			a++;
		} else {
			ordered.push_back(std::move(frames[v]));
			v++;
		}
	}

	ffmpeg_record_file *w = ffmpeg_create_record_file(
		out, width, height, fps, h265 ? MP4_VIDEO_H265 : MP4_VIDEO_H264, 0, sps.raw, sps.length, pps.raw,
		pps.length, h265 ? vps.raw : nullptr, h265 ? vps.length : 0, rate, MP4_AUDIO_AAC, 1024);
	if (!w) {
		fprintf(stderr, "cannot create %s\n", out);
		return 1;
	}
	int failed = 0;
	for (const frame &f : ordered)
		if (ffmpeg_update_record_file(w, f.kind, f.data.data(), static_cast<int32_t>(f.data.size()), f.time_us) != 0)
			failed++;
	uint64_t written_video = w->video_packets, written_audio = w->audio_packets;
	ffmpeg_close_record_file(w);
	printf("video %" PRIu64 " audio %" PRIu64 "\n", written_video, written_audio);
	if (failed) {
		fprintf(stderr, "%d frames failed\n", failed);
		return 1;
	}
	return 0;
}

int do_read(const char *path)
{
	ffmpeg_render *r = ffmpeg_render_open_file(path);
	if (!r) {
		fprintf(stderr, "cannot open %s\n", path);
		return 1;
	}
	fprintf(stderr, "video codec %d %dx%d audio codec %d\n", ffmpeg_render_get_video_codec(r),
		ffmpeg_render_get_width(r), ffmpeg_render_get_height(r), ffmpeg_render_get_audio_codec(r));
	std::vector<uint8_t> buffer(16 << 20);
	int status = 0;
	for (;;) {
		int32_t is_video = 0;
		int64_t t = 0;
		int32_t n = ffmpeg_render_read_frame(r, &is_video, &t, buffer.data(), static_cast<int32_t>(buffer.size()));
		if (n == -1)
			break;
		if (n < 0) {
			fprintf(stderr, "frame of %d bytes does not fit\n", -n);
			status = 1;
			continue;
		}
		char hex[9] = "";
		for (int i = 0; i < 4 && i < n; i++)
			snprintf(hex + 2 * i, 3, "%02x", buffer[i]);
		printf("%d %" PRId64 " %d %s\n", is_video, t, n, hex);
	}
	ffmpeg_render_close(r);
	return status;
}

} // namespace

int main(int argc, char **argv)
{
	av_log_set_level(AV_LOG_ERROR);
	/* A test tool on a shared machine leaves the page cache alone. */
	ffmpeg_render_set_drop_caches(0);
	if (argc >= 3 && strcmp(argv[1], "read") == 0)
		return do_read(argv[2]);
	if (argc >= 3 && strcmp(argv[1], "write") == 0)
		return do_write(argc, argv);
	return usage();
}
