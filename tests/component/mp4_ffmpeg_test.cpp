// Recording files: the tool writes fixtures made by ffmpeg (libx264 / libx265
// with access unit delimiters, the native AAC encoder) and ffprobe / ffmpeg
// judge the result; the writer's times, audio configuration and failure
// paths and the reader's frame form, seeking and hostile files in-process.
extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/intreadwrite.h>
}

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "component/mp4_ffmpeg/mp4_ffmpeg.h"
#include "component/media/nal_unit.h"
#include "tests/lib/test_paths.h"
#include "tests/lib/test_shell.h"

namespace {

using bytes = std::vector<uint8_t>;

// A file that cannot be opened yields an empty vector, because the iterator then starts at its
// end.
bytes read_bytes(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string &path, const bytes &b)
{
	// The temporary stream is destroyed at the end of this statement, so the file is flushed and
	// closed before the caller opens it again.
	std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
						     static_cast<std::streamsize>(b.size()));
}

bool exists(const std::string &path)
{
	// lstat does not follow links, so a dangling symlink counts as existing too.
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

/* Packets of a file as libavformat sees them. */
struct packet_info {
	int stream;
	bool video;
	// Both are in the stream's own time base, not microseconds: one second is 90000 for the video
	// of these files and the sample rate for audio.
	int64_t pts, duration;
	int size;
	bool key;
};
std::vector<packet_info> packets_of(const std::string &path)
{
	std::vector<packet_info> out;
	AVFormatContext *in = nullptr;
	// On failure libavformat frees the context itself, so the early return has nothing to release.
	if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
		return out;
	AVPacket *pkt = av_packet_alloc();
	while (av_read_frame(in, pkt) >= 0) {
		bool video = in->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
		out.push_back({pkt->stream_index, video, pkt->pts, pkt->duration, pkt->size,
			       (pkt->flags & AV_PKT_FLAG_KEY) != 0});
		// av_read_frame hands out a new reference each time; it has to be dropped before the
		// packet is reused, or the payload leaks.
		av_packet_unref(pkt);
	}
	av_packet_free(&pkt);
	avformat_close_input(&in);
	return out;
}

/* The AAC track's extradata of a file. */
bytes audio_extradata(const std::string &path)
{
	bytes out;
	AVFormatContext *in = nullptr;
	if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0)
		return out;
	for (unsigned i = 0; i < in->nb_streams; i++) {
		const AVCodecParameters *p = in->streams[i]->codecpar;
		if (p->codec_type == AVMEDIA_TYPE_AUDIO)
			out.assign(p->extradata, p->extradata + p->extradata_size);
	}
	avformat_close_input(&in);
	return out;
}

// The four-byte Annex-B start code that goes in front of each unit in the frames built below.
const bytes k_sc = {0, 0, 0, 1};
/* Parameter sets of a 1920x1080 Constrained Baseline stream made by libx264. */
const bytes k_sps = {0x67, 0x42, 0xc0, 0x28, 0xda, 0x01, 0xe0, 0x08, 0x9f, 0x97, 0x01, 0x10, 0x00,
		     0x00, 0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0x20, 0xf1, 0x83, 0x2a};
const bytes k_pps = {0x68, 0xce, 0x0f, 0xc8};

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// A repeatable payload of n bytes that climbs by 7 and wraps at 256: filler(4, 250) is 250, 1, 8,
// 15. Neighbouring bytes always differ, so no two zeros meet inside it and it can never contain a
// start code that would split the unit.
bytes filler(size_t n, uint8_t first)
{
	bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(first + i * 7);
	return b;
}

// Two directories with different lifetimes: one per suite holds the slowly encoded streams that
// several tests share, one per test holds the files that test writes. Both are removed afterwards,
// so tests cannot see each other's output.
class Mp4Test : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The tests open broken files on purpose, and libav's complaints about them would bury the
		// real output.
		av_log_set_level(AV_LOG_QUIET);
		ffmpeg_render_set_drop_caches(0);
		// mkdtemp overwrites the X characters in place, so this must be a writable array and not a
		// pointer to a literal.
		char tmpl[] = "/tmp/mp4_ffmpeg_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		fixtures = tmpl;
	}
	/* The path of an encoded fixture, made on first use: camera-like
	 * streams without B-frames, a key frame every 15 frames, 1.2 s. */
	static std::string fixture(const std::string &name)
	{
		// The command is the middle of an ffmpeg line: the lavfi source, then the encoder options
		// and the raw output format. The 25 fps rate and the 15-frame key distance are what the
		// frame count and key frame checks of the tool test rely on.
		static const struct {
			const char *name, *command;
		} recipes[] = {
			{"v.h264", "testsrc2=size=1920x1080:rate=25 -t 1.2 -c:v libx264 -preset ultrafast -bf 0 -g 15 "
				   "-x264-params aud=1 -f h264"},
			{"v.h265", "testsrc2=size=1280x720:rate=25 -t 1.2 -c:v libx265 -preset ultrafast "
				   "-x265-params aud=1:bframes=0:keyint=15:log-level=error -f hevc"},
			{"small.h264", "testsrc2=size=320x240:rate=25 -t 1.2 -c:v libx264 -preset ultrafast -bf 0 -g 15 "
				       "-x264-params aud=1 -f h264"},
			{"a.aac", "sine=frequency=440:sample_rate=16000 -t 1.2 -ac 1 -c:a aac -f adts"},
		};
		std::string path = fixtures + "/" + name;
		for (const auto &r : recipes) {
			std::string out;
			// The existence check makes later calls cheap: the hostile file test asks for a.aac
			// twice but it is encoded once at most. A name without a recipe gets a path to no
			// file.
			if (name == r.name && !exists(path)) {
				// EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used
				// in a function that returns a string.
				EXPECT_EQ(test_shell(std::string("ffmpeg -v error -y -f lavfi -i ") + r.command + " " + path, &out),
					  0) << out;
			}
		}
		return path;
	}
	static void TearDownTestSuite() { test_shell("rm -rf '" + fixtures + "'"); }

	void SetUp() override
	{
		char tmpl[] = "/tmp/mp4_ffmpeg_case.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override { test_shell("rm -rf '" + dir + "'"); }

	/* An H.264 writer with the fixture's parameter sets. */
	static ffmpeg_record_file *create_h264(const std::string &path, int32_t audio_rate)
	{
		// An audio_rate of 0 gives a file without an audio track. The VPS is null with length 0,
		// as H.264 has none.
		return ffmpeg_create_record_file(path.c_str(), 1920, 1080, 25, MP4_VIDEO_H264, 0, k_sps.data(),
						 static_cast<int32_t>(k_sps.size()), k_pps.data(),
						 static_cast<int32_t>(k_pps.size()), nullptr, 0, audio_rate, MP4_AUDIO_AAC, 1024);
	}

	// Static because the suite-wide set-up and tear-down run without a test object.
	static std::string fixtures;
	std::string dir;
};
std::string Mp4Test::fixtures;

/* ---- the tool against ffprobe and ffmpeg ---- */

TEST_F(Mp4Test, ToolWritesFilesPlayersAcceptAndReadsThemBack)
{
	// The codec column is ffprobe's name, which is "hevc" where the tool's option says "h265". A
	// null aac means no audio option, and so a file with one stream.
	struct tool_case {
		const char *name, *video, *es, *aac, *codec;
		int width, height;
	} cases[] = {
		{"h264_aac", "h264", "v.h264", "a.aac", "h264", 1920, 1080},
		{"h265_aac", "h265", "v.h265", "a.aac", "hevc", 1280, 720},
		{"h264_only", "h264", "v.h264", nullptr, "h264", 1920, 1080},
	};
	for (const tool_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string file = dir + "/" + c.name + ".mp4";
		std::string cmd = std::string(test_mp4_record_tool) + " write " + file + " --video " + c.video + " " +
				  fixture(c.es) + " --fps 25";
		if (c.aac)
			cmd += " --aac " + fixture(c.aac);
		std::string out;
		ASSERT_EQ(test_shell(cmd, &out), 0) << out;
		int video_written = -1, audio_written = -1;
		// Both counters must be printed even for a file without audio, where the second one has to
		// be 0.
		ASSERT_EQ(sscanf(out.c_str(), "video %d audio %d", &video_written, &audio_written), 2) << out;
		EXPECT_EQ(video_written, 30); /* 1.2 s at 25 fps, starting on a key frame */
		// The number of audio frames is up to the AAC encoder, so only their presence is checked
		// here; the exact number is compared with ffprobe's below.
		EXPECT_EQ(audio_written > 0, c.aac != nullptr);

		ASSERT_EQ(test_shell("ffprobe -v error -of json -show_streams -show_data " + file, &out), 0) << out;
		auto streams = nlohmann::json::parse(out)["streams"];
		// Must be an ASSERT: the code below indexes streams[0] and, with audio, streams[1].
		ASSERT_EQ(streams.size(), c.aac ? 2u : 1u);
		const auto &v = streams[0];
		EXPECT_EQ(v["codec_type"], "video");
		EXPECT_EQ(v["codec_name"], c.codec);
		EXPECT_EQ(v["width"], c.width);
		EXPECT_EQ(v["height"], c.height);
		EXPECT_EQ(v["time_base"], "1/90000");
		// ffprobe prints nb_frames as a JSON string but width and height as numbers, hence the
		// conversion.
		EXPECT_EQ(v["nb_frames"], std::to_string(video_written));
		if (c.aac) {
			const auto &a = streams[1];
			EXPECT_EQ(a["codec_name"], "aac");
			EXPECT_EQ(a["profile"], "LC");
			EXPECT_EQ(a["sample_rate"], "16000");
			EXPECT_EQ(a["channels"], 1);
			EXPECT_EQ(a["nb_frames"], std::to_string(audio_written));
			// The dump shows the two AudioSpecificConfig bytes 14 08, the same pair the sample
			// rate table of the next test expects for 16000 Hz.
			EXPECT_NE(a["extradata"].get<std::string>().find("00000000: 1408 "), std::string::npos)
				<< a["extradata"];
		}
		// This decodes the whole file and throws the pictures away. With -v error a good file
		// prints nothing, so any text at all is a failure.
		ASSERT_EQ(test_shell("ffmpeg -v error -i " + file + " -f null -", &out), 0);
		EXPECT_EQ(out, "");

		/* read: every packet libavformat sees, same size and time, video in Annex-B form */
		ASSERT_EQ(test_shell(std::string(test_mp4_record_tool) + " read " + file + " 2>/dev/null", &out), 0);
		std::vector<packet_info> packets = packets_of(file);
		std::istringstream lines(out);
		std::string hex;
		int is_video, size;
		long long t;
		size_t i = 0, videos = 0;
		// Ticks are rescaled to the microseconds the tool prints: video pts 3600 becomes 40000,
		// audio pts 1024 becomes 64000.
		AVRational video_tb{1, 90000}, audio_tb{1, 16000};
		// The loop also ends at a line that does not parse, so the totals after it are needed to
		// notice output that stops early.
		while (lines >> is_video >> t >> size >> hex) {
			ASSERT_LT(i, packets.size());
			const packet_info &p = packets[i++];
			EXPECT_EQ(is_video, p.video ? 1 : 0);
			// Annex-B form keeps the packet size, because a four-byte start code takes the place
			// of a four-byte unit length.
			EXPECT_EQ(size, p.size);
			EXPECT_EQ(t, av_rescale_q(p.pts, p.video ? video_tb : audio_tb, AVRational{1, 1000000}));
			if (is_video) {
				EXPECT_EQ(hex, "00000001") << "frame " << i;
				// The recipes put a key frame at every 15th picture, so of the 30 frames numbers 0
				// and 15 are keys.
				EXPECT_EQ(p.key, videos % 15 == 0) << "frame " << i;
				videos++;
			}
		}
		EXPECT_EQ(i, packets.size());
		EXPECT_EQ(videos, static_cast<size_t>(video_written));

		/* the first frame read back holds the key picture */
		ffmpeg_render *r = ffmpeg_render_open_file(file.c_str());
		ASSERT_NE(r, nullptr);
		// 4 MiB, ample for one key picture; a buffer that is too small would give a negative
		// result instead of the frame.
		bytes buf(4 << 20);
		int32_t video = 0;
		int64_t at = -1;
		int32_t n = ffmpeg_render_read_frame(r, &video, &at, buf.data(), static_cast<int32_t>(buf.size()));
		ASSERT_GT(n, 0);
		EXPECT_EQ(video, 1);
		EXPECT_EQ(at, 0);
		bool h265 = std::string(c.video) == "h265";
		EXPECT_EQ(h265 ? h265_is_idr_frame(buf.data(), n) : h264_is_idr_frame(buf.data(), n), 1);
		EXPECT_EQ(ffmpeg_render_get_video_codec(r), h265 ? MP4_VIDEO_H265 : MP4_VIDEO_H264);
		EXPECT_EQ(ffmpeg_render_get_audio_codec(r), c.aac ? 1 : -1);
		EXPECT_EQ(ffmpeg_render_get_width(r), c.width);
		EXPECT_EQ(ffmpeg_render_get_height(r), c.height);
		EXPECT_STREQ(ffmpeg_render_get_file_path(r), file.c_str());
		ffmpeg_render_close(r);
	}
}

/* ---- the writer ---- */

TEST_F(Mp4Test, AudioSpecificConfigFollowsTheSampleRate)
{
	// The two bytes pack five bits of object type (2, AAC LC), four bits of frequency index, four
	// bits of channel count and three zero bits. For 16000 Hz that is 00010 1000 0001 000, or 0x14
	// 0x08; 44100 Hz has index 4 and gives 0x12 0x08.
	struct {
		int32_t rate;
		uint8_t b0, b1;
	} cases[] = {
		{16000, 0x14, 0x08}, {8000, 0x15, 0x88}, {48000, 0x11, 0x88},
		{44100, 0x12, 0x08}, {7350, 0x16, 0x08}, {20000, 0x10, 0x08}, /* unlisted: index 0 */
	};
	bytes key = cat({k_sc, bytes{0x65}, filler(200, 1)});
	bytes aac = filler(100, 3);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.rate);
		uint8_t config[2];
		ffmpeg_aac_audio_config(c.rate, config);
		EXPECT_EQ(config[0], c.b0);
		EXPECT_EQ(config[1], c.b1);
		/* and that is what the file carries */
		std::string file = dir + "/" + std::to_string(c.rate) + ".mp4";
		ffmpeg_record_file *w = create_h264(file, c.rate);
		ASSERT_NE(w, nullptr);
		EXPECT_EQ(ffmpeg_update_record_file(w, MP4_FRAME_VIDEO_KEY, key.data(), static_cast<int32_t>(key.size()), 5),
			  0);
		EXPECT_EQ(ffmpeg_update_record_file(w, MP4_FRAME_AUDIO, aac.data(), static_cast<int32_t>(aac.size()), 5), 0);
		ffmpeg_close_record_file(w);
		EXPECT_EQ(audio_extradata(file), (bytes{c.b0, c.b1}));
	}
}

// Video and audio each have their own zero point, and the incoming microseconds are turned into
// ticks of the track's time base.
TEST_F(Mp4Test, TimesCountFromTheFirstFrameOfEachKind)
{
	std::string file = dir + "/times.mp4";
	ffmpeg_record_file *w = create_h264(file, 16000);
	ASSERT_NE(w, nullptr);
	// An arbitrary large start that does not fit in 32 bits, so a stamp cut to 32 bits or written
	// without subtracting the first one would show in the pts.
	const int64_t t0 = 987654321000;
	// The low five bits of the first unit byte are the H.264 unit type: 0x65 gives 5, an IDR
	// slice, and 0x41 gives 1, an ordinary slice.
	bytes key = cat({k_sc, bytes{0x65}, filler(300, 1)});
	bytes other = cat({k_sc, bytes{0x41}, filler(100, 2)});
	bytes aac = filler(50, 9);
	// Sent in this order, so audio stamped 300 ms arrives before video stamped 120 ms. Only the
	// stamps within one kind rise; the two kinds may overlap.
	struct {
		int32_t kind;
		int64_t at;
		const bytes *data;
	} frames[] = {
		{MP4_FRAME_VIDEO_KEY, t0, &key},          {MP4_FRAME_VIDEO, t0 + 40000, &other},
		{MP4_FRAME_VIDEO, t0 + 80000, &other},    {MP4_FRAME_AUDIO, t0 + 300000, &aac},
		{MP4_FRAME_VIDEO, t0 + 120000, &other},   {MP4_FRAME_AUDIO, t0 + 364000, &aac},
		{MP4_FRAME_VIDEO, t0 + 400000, &other},
	};
	for (const auto &f : frames)
		ASSERT_EQ(ffmpeg_update_record_file(w, f.kind, f.data->data(), static_cast<int32_t>(f.data->size()), f.at), 0);
	EXPECT_EQ(w->video_packets, 5u);
	EXPECT_EQ(w->audio_packets, 2u);
	ffmpeg_close_record_file(w);

	std::vector<int64_t> video_pts, video_duration, audio_pts;
	for (const packet_info &p : packets_of(file)) {
		(p.video ? video_pts : audio_pts).push_back(p.pts);
		if (p.video)
			video_duration.push_back(p.duration);
	}
	// Microseconds times 90000 / 1000000: 40000 becomes 3600 and 400000 becomes 36000. The jump
	// from 120 to 400 ms is 280 ms, or 25200 ticks, which the fourth frame gets as its duration
	// and the last one repeats.
	EXPECT_EQ(video_pts, (std::vector<int64_t>{0, 3600, 7200, 10800, 36000}));
	/* each frame lasts until the next; the last one as long as the gap before it */
	EXPECT_EQ(video_duration, (std::vector<int64_t>{3600, 3600, 3600, 25200, 25200}));
	// The two audio stamps are 64 ms apart, which at 16000 Hz is 1024 samples.
	EXPECT_EQ(audio_pts, (std::vector<int64_t>{0, 1024})); /* 300 ms after the video: its own 0 */
}

TEST_F(Mp4Test, CreationFailsCleanlyAndLeavesNoFile)
{
	// The sets alone add up to 390 + 4 = 394 bytes; with a four-byte start code before each they
	// come to 402, beyond the 399 in the case's name.
	bytes big(390, 0x42);
	const uint8_t *s = k_sps.data(), *p = k_pps.data();
	int32_t sl = static_cast<int32_t>(k_sps.size()), pl = static_cast<int32_t>(k_pps.size());
	// Each row spoils one thing in a call that would otherwise work, so a refusal points at a
	// single check.
	struct {
		const char *name, *file;
		int32_t width, height, fps, type;
		const uint8_t *sps, *pps, *vps;
		int32_t sps_length, pps_length, vps_length;
	} cases[] = {
		{"no path", nullptr, 1920, 1080, 25, MP4_VIDEO_H264, s, p, nullptr, sl, pl, 0},
		{"zero width", "a.mp4", 0, 1080, 25, MP4_VIDEO_H264, s, p, nullptr, sl, pl, 0},
		{"zero height", "a.mp4", 1920, 0, 25, MP4_VIDEO_H264, s, p, nullptr, sl, pl, 0},
		{"zero fps", "a.mp4", 1920, 1080, 0, MP4_VIDEO_H264, s, p, nullptr, sl, pl, 0},
		{"no pps", "a.mp4", 1920, 1080, 25, MP4_VIDEO_H264, s, nullptr, nullptr, sl, 0, 0},
		{"h265 without vps", "a.mp4", 1920, 1080, 25, MP4_VIDEO_H265, s, p, nullptr, sl, pl, 0},
		{"sets beyond 399 bytes", "a.mp4", 1920, 1080, 25, MP4_VIDEO_H264, big.data(), p, nullptr, 390, pl, 0},
		{"unknown container", "a.unknown", 1920, 1080, 25, MP4_VIDEO_H264, s, p, nullptr, sl, pl, 0},
		{"unwritable place", "file/a.mp4", 1920, 1080, 25, MP4_VIDEO_H264, s, p, nullptr, sl, pl, 0},
	};
	write_bytes(dir + "/file", bytes{1}); /* a file where a directory would go */
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string path = c.file ? dir + "/" + c.file : "";
		ffmpeg_record_file *w = ffmpeg_create_record_file(c.file ? path.c_str() : nullptr, c.width, c.height, c.fps,
								  c.type, 0, c.sps, c.sps_length, c.pps, c.pps_length,
								  c.vps, c.vps_length, 16000, MP4_AUDIO_AAC, 1024);
		EXPECT_EQ(w, nullptr);
		// The writer is null here, which the close has to accept; callers need no check of their
		// own after a failed creation.
		ffmpeg_close_record_file(w);
		// The row without a path has no file to look for. For "file/a.mp4" the lookup fails in any
		// case, as its parent is a plain file.
		if (c.file) {
			EXPECT_FALSE(exists(path));
		}
	}
	/* the missing directories of a good path are made */
	std::string deep = dir + "/video/20260101/10/20260101100000.mp4";
	ffmpeg_record_file *w = create_h264(deep, 0);
	ASSERT_NE(w, nullptr);
	ffmpeg_close_record_file(w);
	// No frame was written: creating and closing is enough to leave a file.
	EXPECT_TRUE(exists(deep));
}

// A refused frame must leave the writer usable and its counters untouched, unlike a failed write,
// which the next test shows to be lasting.
TEST_F(Mp4Test, RefusedFramesAndAudioWithoutTrack)
{
	std::string file = dir + "/video_only.mp4";
	ffmpeg_record_file *w = create_h264(file, 0);
	ASSERT_NE(w, nullptr);
	EXPECT_EQ(w->audio_stream, nullptr);
	bytes key = cat({k_sc, bytes{0x65}, filler(64, 1)});
	int32_t n = static_cast<int32_t>(key.size());
	EXPECT_EQ(ffmpeg_update_record_file(nullptr, MP4_FRAME_VIDEO_KEY, key.data(), n, 0), -1);
	EXPECT_EQ(ffmpeg_update_record_file(w, MP4_FRAME_VIDEO_KEY, nullptr, n, 0), -1);
	EXPECT_EQ(ffmpeg_update_record_file(w, MP4_FRAME_VIDEO_KEY, key.data(), 0, 0), -1);
	EXPECT_EQ(ffmpeg_update_record_file(w, 3, key.data(), n, 0), -1);
	// The same bytes are accepted as video just below; they are refused here because this writer
	// has no audio track.
	EXPECT_EQ(ffmpeg_update_record_file(w, MP4_FRAME_AUDIO, key.data(), n, 0), -1);
	// Accepted after five refused calls, so none of them put the writer into an error state.
	EXPECT_EQ(ffmpeg_update_record_file(w, MP4_FRAME_VIDEO_KEY, key.data(), n, 0), 0);
	EXPECT_EQ(w->video_packets, 1u);
	EXPECT_EQ(w->audio_packets, 0u);
	ffmpeg_close_record_file(w);
	ffmpeg_close_record_file(nullptr);
	std::string out;
	EXPECT_EQ(test_shell("ffprobe -v quiet -show_entries stream=codec_type -of csv=p=0 " + file, &out), 0);
	// ffprobe prints one line per stream, so the exact text also proves that there is no second
	// stream.
	EXPECT_EQ(out, "video\n");
}

/* /dev/full answers every write with ENOSPC, like a full card. */
TEST_F(Mp4Test, FullFileSystemSetsTheErrorFlagFromTheFailingFrameOn)
{
	std::string file = dir + "/full.mp4";
	// Opening the path follows the link to the device. The tear-down removes the link and not its
	// target.
	ASSERT_EQ(symlink("/dev/full", file.c_str()), 0);
	ffmpeg_record_file *w = create_h264(file, 16000);
	ASSERT_NE(w, nullptr); /* the header still sits in the buffers */
	bytes frame = cat({k_sc, bytes{0x65}, filler(100000, 5)});
	bytes aac = filler(300, 9);
	// -1 until a call fails, then the index of the first frame at which either kind was refused.
	int first_failure = -1;
	for (int i = 0; i < 40; i++) {
		int64_t t = i * 40000;
		int32_t a = ffmpeg_update_record_file(w, MP4_FRAME_AUDIO, aac.data(), static_cast<int32_t>(aac.size()), t);
		int32_t v = ffmpeg_update_record_file(w, i ? MP4_FRAME_VIDEO : MP4_FRAME_VIDEO_KEY, frame.data(),
						      static_cast<int32_t>(frame.size()), t);
		if (first_failure < 0 && (a != 0 || v != 0))
			first_failure = i;
		// Checked in the same round as the first failure. Audio goes first, so if it is the one
		// that fails, the video frame right after it must be refused as well.
		if (first_failure >= 0) {
			EXPECT_EQ(v, -1) << "frame " << i;
			EXPECT_EQ(w->write_error, 1);
		}
	}
	/* the 512 KiB stream buffer fills after about five frames */
	EXPECT_GT(first_failure, 0);
	// A round writes 300 + 100005 bytes. Five rounds make 501525, still under 524288, so the sixth
	// (i = 5) crosses the limit; the bounds leave room for other buffering.
	EXPECT_LT(first_failure, 10);
	ffmpeg_close_record_file(w); /* frees everything (the ASan build checks) */
}

/* ---- the reader ---- */

TEST_F(Mp4Test, ReaderGivesAnnexBFramesSkipsOversizedOnesAndSeeks)
{
	std::string file = dir + "/read.mp4";
	ffmpeg_record_file *w = create_h264(file, 0);
	ASSERT_NE(w, nullptr);
	/* key frame: SPS, PPS, slice; then one frame of two units of 10 and 20
	 * bytes, one of 5000 bytes, then plain frames up to 2 s */
	bytes key = cat({k_sc, k_sps, k_sc, k_pps, k_sc, bytes{0x65}, filler(500, 1)});
	// With start codes this is 4 + 10 + 4 + 20 = 38 bytes, the size expected back below. Two units
	// in one frame check that each gets its own start code again.
	bytes two = cat({k_sc, bytes{0x41}, filler(9, 2), k_sc, bytes{0x01}, filler(19, 3)});
	bytes large = cat({k_sc, bytes{0x41}, filler(4995, 4)});
	bytes plain = cat({k_sc, bytes{0x41}, filler(40, 5)});
	// Filled up to 50 frames, 40 ms apart: the last, number 49, is at 1.96 s. Only number 0 is
	// sent as a key frame.
	std::vector<const bytes *> frames = {&key, &two, &large};
	while (frames.size() < 50)
		frames.push_back(&plain);
	for (size_t i = 0; i < frames.size(); i++)
		ASSERT_EQ(ffmpeg_update_record_file(w, i ? MP4_FRAME_VIDEO : MP4_FRAME_VIDEO_KEY, frames[i]->data(),
						    static_cast<int32_t>(frames[i]->size()), static_cast<int64_t>(i) * 40000),
			  0);
	ffmpeg_close_record_file(w);

	ffmpeg_render *r = ffmpeg_render_open_file(file.c_str());
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(ffmpeg_render_get_audio_codec(r), -1);
	/* Frames 40 ms apart: 25 per second. */
	EXPECT_EQ(ffmpeg_render_get_frame_interval_us(r), 40000);
	EXPECT_EQ(ffmpeg_render_get_frame_interval_us(nullptr), -1);
	// Chosen between the frame sizes: the key frame of 542 bytes fits, the large one of 5000 does
	// not.
	bytes buf(1000);
	int32_t video = -1;
	int64_t t = -1;
	int32_t cap = static_cast<int32_t>(buf.size());
	int32_t n = ffmpeg_render_read_frame(r, &video, &t, buf.data(), cap);
	ASSERT_EQ(n, static_cast<int32_t>(key.size()));
	// The key frame comes back byte for byte, with its SPS and PPS still in front of the slice.
	EXPECT_EQ(bytes(buf.begin(), buf.begin() + n), key);
	n = ffmpeg_render_read_frame(r, &video, &t, buf.data(), cap);
	ASSERT_EQ(n, 38);
	EXPECT_EQ(bytes(buf.begin(), buf.begin() + n), two);
	EXPECT_EQ(t, 40000);
	// A frame that does not fit returns its size negated, which cannot be mistaken for the plain
	// -1 of the end or an error.
	EXPECT_EQ(ffmpeg_render_read_frame(r, &video, &t, buf.data(), cap), -5000);
	n = ffmpeg_render_read_frame(r, &video, &t, buf.data(), cap); /* the large one was consumed */
	EXPECT_EQ(n, static_cast<int32_t>(plain.size()));
	EXPECT_EQ(t, 120000);

	// 1000000 / 40000 is frame 25, which is not a key frame: the seek lands on the exact frame and
	// does not fall back to the key frame at 0.
	EXPECT_EQ(ffmpeg_render_seek_frame(r, 1000000), 0);
	n = ffmpeg_render_read_frame(r, &video, &t, buf.data(), cap);
	EXPECT_EQ(n, static_cast<int32_t>(plain.size()));
	EXPECT_EQ(t, 1000000);
	int more = 0;
	while (ffmpeg_render_read_frame(r, &video, &t, buf.data(), cap) > 0)
		more++;
	// Frame 25 was read above, which leaves 26 to 49.
	EXPECT_EQ(more, 24);
	EXPECT_EQ(ffmpeg_render_read_frame(r, &video, &t, buf.data(), cap), -1); /* stays at the end */
	ffmpeg_render_close(r);

	EXPECT_EQ(ffmpeg_render_read_frame(nullptr, &video, &t, buf.data(), cap), -1);
	EXPECT_EQ(ffmpeg_render_seek_frame(nullptr, 0), -1);
	EXPECT_EQ(ffmpeg_render_get_width(nullptr), -1);
	EXPECT_EQ(ffmpeg_render_get_video_codec(nullptr), -1);
	ffmpeg_render_close(nullptr);
}

/* Offset of the payload of the first box of that type (a plain byte search
 * is enough inside the small files made here). */
size_t find_box(const bytes &b, const char *type)
{
	// Starts at 4 because a box's type follows its four-byte size. A hit therefore returns at
	// least 8, and 0 is free to mean not found.
	for (size_t i = 4; i + 4 <= b.size(); i++)
		if (memcmp(b.data() + i, type, 4) == 0)
			return i + 4;
	return 0;
}

// Builds one good file, damages copies of it in chosen places and feeds each to the three ways of
// opening a reader. Damaged input may be refused or read in part; what counts is that reading
// ends, stays inside the buffer and leaks no descriptor.
TEST_F(Mp4Test, HostileFilesGiveNoneOrFailedFramesNeverAnOverrun)
{
	std::string good = dir + "/good.mp4";
	std::string out;
	ASSERT_EQ(test_shell(std::string(test_mp4_record_tool) + " write " + good + " --video h264 " + fixture("small.h264") +
				" --fps 25 --aac " + fixture("a.aac"), &out), 0) << out;
	const bytes file = read_bytes(good);
	size_t stsz = find_box(file, "stsz");
	size_t mdat = find_box(file, "mdat");
	ASSERT_GT(stsz, 0u);
	ASSERT_GT(mdat, 0u);
	/* stsz: version/flags, default size, count, then one size per sample */
	auto sample_sizes = [&](uint32_t v) {
		// Works on a copy, so each case starts from the intact file. The count is read big-endian
		// at offset 8 and the sizes start at offset 12; the second loop condition keeps the
		// patching inside the file.
		bytes b = file;
		uint32_t count = AV_RB32(b.data() + stsz + 8);
		for (uint32_t i = 0; i < count && stsz + 12 + 4 * i + 4 <= b.size(); i++)
			AV_WB32(b.data() + stsz + 12 + 4 * i, v);
		return b;
	};
	bytes long_nal = file;
	// The first sample starts with a four-byte length and the two-byte delimiter, so the next
	// length is at offset 6. The value is close to the largest signed 32-bit number, where adding
	// a position to it would overflow.
	AV_WB32(long_nal.data() + mdat + 6, 0x7ffffff0); /* the unit after the first sample's delimiter */
	bytes default_huge = file;
	// A default size other than 0 applies to each sample and makes the table of single sizes
	// irrelevant, so this takes another route than the patched table.
	AV_WB32(default_huge.data() + stsz + 4, 100u << 20);
	ASSERT_EQ(test_shell("ffmpeg -v error -y -i " + fixture("a.aac") + " -c copy " + dir + "/audio_only.mp4", &out), 0)
		<< out;
	struct {
		const char *name;
		bytes data;
	} cases[] = {
		{"empty", {}},
		{"text", bytes{'n', 'o', 't', ' ', 'm', 'p', '4'}},
		{"cut after ftyp", bytes(file.begin(), file.begin() + 40)},
		{"cut in the middle", bytes(file.begin(), file.begin() + file.size() / 2)},
		{"cut before the end", bytes(file.begin(), file.end() - 1)},
		{"zero sample sizes", sample_sizes(0)},
		{"100 MB sample sizes", sample_sizes(100u << 20)},
		{"100 MB default size", default_huge},
		{"unit length past the sample", long_nal},
		{"no video track", read_bytes(dir + "/audio_only.mp4")},
	};
	/* The reader over an open file owns it: closed with the reader, or at
	 * once when the file is refused. */
	auto open_files = [] {
		// Listing the directory opens a descriptor too, but it is counted in both calls and
		// cancels out.
		return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
				     std::filesystem::directory_iterator{});
	};
	const auto files_before = open_files();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::string path = dir + "/hostile.mp4";
		write_bytes(path, c.data);
		ffmpeg_render *from_file = ffmpeg_render_open_file(path.c_str());
		// The bytes belong to the case table, which outlives the reader closed at the end of this
		// round.
		ffmpeg_render *from_memory = ffmpeg_render_open_memory(c.data.data(), c.data.size());
		// The descriptor is handed over and not kept, so the test cannot close it; the count after
		// the loop shows whether a refused file left it open.
		ffmpeg_render *from_fd = ffmpeg_render_open_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC), path.c_str());
		// Whether a file is accepted must depend on its content and not on the way it was opened.
		EXPECT_EQ(from_file != nullptr, from_memory != nullptr);
		EXPECT_EQ(from_file != nullptr, from_fd != nullptr);
		if (from_fd) {
			EXPECT_STREQ(ffmpeg_render_get_file_path(from_fd), path.c_str());
		}
		for (ffmpeg_render *r : {from_file, from_memory, from_fd}) {
			if (!r)
				continue;
			/* an exact-size buffer per frame, so that ASan sees any overrun */
			int frames = 0;
			// The limit turns a reader that never reaches the end into a failed test instead of a
			// hang.
			for (; frames < 100000; frames++) {
				bytes buf(4096);
				int32_t v, n = ffmpeg_render_read_frame(r, &v, nullptr, buf.data(), 4096);
				if (n == -1)
					break;
				// Oversized frames are consumed and the loop goes on. The size reported may not
				// exceed 100 MiB, the largest sample size planted above.
				if (n < -1) {
					EXPECT_LE(-n, 100 << 20);
				}
			}
			EXPECT_LT(frames, 100000);
			// Seeking after the end or after an error must be survivable; its result is left open
			// because it depends on the damage.
			ffmpeg_render_seek_frame(r, 500000);
			ffmpeg_render_close(r);
		}
		// These two must be refused. For the other cases either outcome is accepted, as long as
		// the three readers agree.
		if (std::string(c.name) == "no video track" || std::string(c.name) == "text") {
			EXPECT_EQ(from_file, nullptr);
		}
	}
	EXPECT_EQ(ffmpeg_render_open_file((dir + "/missing.mp4").c_str()), nullptr);
	// A directory can be opened read-only on Linux but is no recording, so it has to be refused
	// like a missing file.
	EXPECT_EQ(ffmpeg_render_open_file(dir.c_str()), nullptr);
	EXPECT_EQ(ffmpeg_render_open_file(nullptr), nullptr);
	EXPECT_EQ(ffmpeg_render_open_fd(-1, "x.mp4"), nullptr);
	EXPECT_EQ(open_files(), files_before);
}

} // namespace
