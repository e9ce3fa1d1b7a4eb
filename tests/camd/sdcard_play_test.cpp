/*
 * sdcard_play_test.cpp - replays of real recordings (an encoded stream put
 * into MP4 files by the recorder's writer, through mp4_record_tool) into
 * the A/V stream centre, read back by a reader on the session's stream
 * name as the RTSP sender reads them: which frames a replay sends from
 * where, and what each replayed frame carries for the replay's RTP header
 * extension.
 */
#include "camd/sdcard_play.h"

#include "common_functions/common_function.h"
#include "common_functions/queue.h"
#include "component/media/av_stream_center.h"
#include "component/mp4_ffmpeg/mp4_ffmpeg.h"
#include "component/media/nal_unit.h"
#include "component/media/protocol_rtsp.h"
#include "platform/platform.h"
#include "tests/lib/test_paths.h"
#include "tests/lib/test_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;

/* The test's packer: an element of one "packet" holding the replay values
 * the frame came with, then the frame itself. */
constexpr int32_t kReplaySize = static_cast<int32_t>(sizeof(avcenter_replay_info));

int32_t replay_size(int32_t, int32_t, int32_t, const uint8_t *, int32_t size, const avcenter_parameter_sets *, void *)
{
	return RTP_ELEMENT_HEADER_SIZE + kReplaySize + size;
}

int32_t replay_pack(int32_t, int32_t, int32_t, const uint8_t *frame, int32_t size, const avcenter_parameter_sets *,
		    uint64_t, int32_t, uint8_t *element, int32_t element_size, void *, const avcenter_replay_info *replay)
{
	if (element_size < RTP_ELEMENT_HEADER_SIZE + kReplaySize + size)
		return 0;
	auto *head = reinterpret_cast<rtp_packed_element *>(element);
	std::memset(head, 0, sizeof(*head));
	head->count = 1;
	head->length[0] = kReplaySize + size;
	const avcenter_replay_info none{};
	std::memcpy(element + RTP_ELEMENT_HEADER_SIZE, replay ? replay : &none, sizeof none);
	std::memcpy(element + RTP_ELEMENT_HEADER_SIZE + kReplaySize, frame, static_cast<size_t>(size));
	return RTP_ELEMENT_HEADER_SIZE + kReplaySize + size;
}

struct sent_frame {
	bool key;
	avcenter_replay_info replay;
	bytes data;
};

/* A video frame of a recording as the MP4 reader gives it. */
struct file_frame {
	bool key;
	bytes data;
};

std::vector<file_frame> video_frames_of(const std::string &path)
{
	std::vector<file_frame> out;
	ffmpeg_render *r = ffmpeg_render_open_file(path.c_str());
	if (!r)
		return out;
	bytes buffer(1 << 20);
	for (;;) {
		int32_t is_video = 0;
		int64_t t = 0;
		const int32_t n = ffmpeg_render_read_frame(r, &is_video, &t, buffer.data(), static_cast<int32_t>(buffer.size()));
		if (n <= 0)
			break;
		if (is_video)
			out.push_back({h264_is_idr_frame(buffer.data(), n) == 1, bytes(buffer.begin(), buffer.begin() + n)});
	}
	ffmpeg_render_close(r);
	return out;
}

/* The test clock for a replay's pacing: moved to the replay's next wake-up
 * whenever its thread waits and the stream centre has handed on every frame
 * (its raw queue is empty), so that the replay runs as fast as the machine
 * allows yet never ahead of the centre, as with real pacing. The test reads
 * in real time. */
class paced_clock {
public:
	paced_clock()
	{
		plat_test_clock_install(1000000000000LL, 1700000000000000LL);
		driver_ = std::thread([this] {
			while (!stop_.load())
				if (plat_test_clock_await_waiters(1, 20) && avcenter_get_raw_queue_count() == 0)
					plat_test_clock_step(1);
		});
	}
	~paced_clock()
	{
		stop_ = true;
		driver_.join();
		plat_test_clock_remove();
	}
	paced_clock(const paced_clock &) = delete;
	paced_clock &operator=(const paced_clock &) = delete;

private:
	std::atomic<bool> stop_{false};
	std::thread driver_;
};

class PlaybackTest : public testing::Test {
protected:
	/* Two recordings of 3 s back to back, a key frame each second. */
	static void SetUpTestSuite()
	{
		ffmpeg_render_set_drop_caches(0);
		char tmpl[] = "/tmp/sdcard_play_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root_ = tmpl;
		const std::string es = root_ + "/v.h264";
		std::string out;
		ASSERT_EQ(test_shell("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -t 3 -c:v libx264 "
				     "-preset ultrafast -bf 0 -g 25 -x264-params aud=1 -f h264 " + es,
				     &out),
			  0)
			<< out;
		for (const char *name : {kFirst, kSecond}) {
			const fs::path file = recording(name);
			fs::create_directories(file.parent_path());
			ASSERT_EQ(test_shell(std::string(test_mp4_record_tool) + " write " + file.string() + " --video h264 " + es +
						     " --fps 25",
					     &out),
				  0)
				<< out;
		}
	}
	static void TearDownTestSuite() { test_shell("rm -rf '" + root_ + "'"); }

	void SetUp() override
	{
		playback_test_set_root(root_.c_str());
		avcenter_set_setting_dir(test_stream_setting_dir);
		avcenter_sensor_info info = {4, "simsensor"};
		ASSERT_EQ(avcenter_init(0, 100, &info, 1, 4, [](video_setting *, const avail_config *, void *) { return 0; },
					nullptr, [](int32_t, int32_t, void *) { return 0; }, nullptr),
			  0);
		ASSERT_EQ(avcenter_register_packer(AV_PACK_RTP_TCP, replay_size, replay_pack), 0);
	}
	void TearDown() override
	{
		avcenter_close();
		playback_test_set_root(nullptr);
	}

	static fs::path recording(const std::string &stamp)
	{
		return fs::path(root_) / "video" / stamp.substr(0, 8) / stamp.substr(8, 2) / (stamp + ".mp4");
	}

	/* Replays from the time text with the PLAY request's values, as the
	 * RTSP server hands them over, and takes every frame sent until the
	 * replay has sent `expected` frames or falls silent. */
	static std::vector<sent_frame> replay(const char *time_text, const rtsp_play_params &play, size_t expected)
	{
		paced_clock clock;
		std::vector<sent_frame> sent;
		rtsp_connection_info rtsp;
		std::string url = std::string("rtsp://192.0.2.10/playback/") + time_text;
		EXPECT_EQ(do_playback_encodec_video(&rtsp, url.c_str()), 0);
		auto *session = static_cast<playback_info *>(rtsp.replay_handle);
		if (!session)
			return sent;
		rtsp.play_params = play;
		avrequire *reader = avrequire_create(0, 0, playback_stream_name(session), AV_MEDIA_H264, AV_MEDIA_AAC,
						     AV_PACK_RTP_TCP, 0, 1024, nullptr);
		EXPECT_NE(reader, nullptr);
		EXPECT_EQ(do_playback_replay_config(&rtsp, 1), 0);
		EXPECT_EQ(playback_thread_start(session), 0);
		queue *q = avrequire_frame_queue(reader);
		auto last = std::chrono::steady_clock::now();
		while (sent.size() < expected && std::chrono::steady_clock::now() - last < std::chrono::seconds(30)) {
			void *data;
			int32_t size;
			int64_t value;
			int32_t media, sub;
			if (queue_peeking_element(q, &data, &size, &value, &media, &sub, nullptr, 100) != 0)
				continue;
			last = std::chrono::steady_clock::now();
			const auto *p = static_cast<const uint8_t *>(data) + RTP_ELEMENT_HEADER_SIZE;
			sent_frame f{sub == AV_SUB_KEY, {}, {}};
			std::memcpy(&f.replay, p, sizeof f.replay);
			f.data.assign(p + kReplaySize, static_cast<const uint8_t *>(data) + size);
			if (media == AV_MEDIA_H264)
				sent.push_back(std::move(f));
			queue_pop(q, nullptr, 0, nullptr, nullptr, nullptr, 0);
		}
		playback_destroy(session);
		avrequire_release(reader);
		return sent;
	}

	static constexpr const char *kFirst = "20240301100000";
	static constexpr const char *kSecond = "20240301100003";
	static std::string root_;
};
std::string PlaybackTest::root_;

rtsp_play_params play_request(int32_t onvif, const char *start, const char *immediate, const char *rate_control)
{
	rtsp_play_params p{};
	p.cseq = 0x1234;
	p.onvif_replay = onvif;
	snprintf(p.range_start, sizeof p.range_start, "%s", start);
	snprintf(p.immediate, sizeof p.immediate, "%s", immediate);
	snprintf(p.rate_control, sizeof p.rate_control, "%s", rate_control);
	return p;
}

/* A replay for a time inside a recording sends that recording whole from its
 * first frame, then the next one. In a replay of the ONVIF kind each key
 * frame carries the start the play asked for (else the first recording's
 * start) plus the key frames before it, across both files, the request's
 * sequence number and its Immediate flag; a plain replay carries none. */
TEST_F(PlaybackTest, StartsTheRecordingAndCarriesThePlayValues)
{
	const auto first = video_frames_of(recording(kFirst).string());
	const auto second = video_frames_of(recording(kSecond).string());
	ASSERT_GE(first.size(), 50u);
	ASSERT_TRUE(first[0].key);
	std::vector<file_frame> both = first;
	both.insert(both.end(), second.begin(), second.end());
	int64_t file_start = 0, asked = 0;
	ASSERT_EQ(playback_parse_time(kFirst, &file_start), 0);
	ASSERT_EQ(common_parse_time_string("20240301T100002Z", &asked), 1);
	ASSERT_NE(asked, file_start);

	struct replay_case {
		const char *name;
		rtsp_play_params play;
		int32_t flag;
		int64_t start;
		int32_t immediate;
	} cases[] = {
		{"range and immediate", play_request(1, "20240301T100002Z", "yes", "no"), 1, asked, 1},
		{"range without immediate", play_request(1, "20240301T100002Z", "", "no"), 1, asked, 0},
		{"no range, immediate", play_request(1, "", "yes", "no"), 1, file_start, 1},
		{"no range", play_request(1, "", "", "no"), 1, file_start, 0},
		{"plain", play_request(0, "", "", ""), 0, 0, 0},
	};
	for (const replay_case &c : cases) {
		SCOPED_TRACE(c.name);
		const auto sent = replay("20240301100002", c.play, both.size());
		ASSERT_EQ(sent.size(), both.size());
		int64_t keys = 0;
		for (size_t i = 0; i < sent.size(); ++i) {
			SCOPED_TRACE(i);
			ASSERT_EQ(sent[i].data, both[i].data);
			ASSERT_EQ(sent[i].key, both[i].key);
			keys += sent[i].key ? 1 : 0;
			const avcenter_replay_info &r = sent[i].replay;
			/* The record is packed to 4 bytes: read its 64-bit field by
			 * value, never bind a reference to it. */
			const int64_t wallclock = r.wallclock;
			EXPECT_EQ(r.flag, c.flag);
			EXPECT_EQ(r.discontinuity, 0);
			if (!c.flag) {
				EXPECT_EQ(wallclock, 0);
				EXPECT_EQ(r.value, 0);
				continue;
			}
			EXPECT_EQ(r.seq, 0x1234);
			EXPECT_EQ(wallclock, c.start + keys - 1);
			EXPECT_EQ(r.value, c.immediate);
		}
		EXPECT_GE(keys, 4);
	}
}

} // namespace

// A PLAY Range clock time marked Z is UTC, on a camera whose zone is
// neither UTC nor a whole hour away; without the mark it is local, as the
// card's names are.
TEST(PlaybackRangeTime, ZMarksUtcWhateverTheZone)
{
	const char *was = getenv("TZ");
	const std::string saved = was ? was : "";
	setenv("TZ", "IST-5:30", 1);
	tzset();
	struct range_case {
		const char *text;
		int32_t result;
		int64_t seconds;
	};
	/* 2024-01-02 03:04:05 UTC is 1704164645; in UTC+05:30 the same wall
	 * time is 19800 s earlier. */
	const range_case cases[] = {
		{"20240102T030405Z", 0, 1704164645},
		{"20240102T030405z", 0, 1704164645},
		{"20240102T030405", 0, 1704164645 - 19800},
		{"20240102_030405", 0, 1704164645 - 19800},
		{"20240102T030405.5Z", -1, 0},
		{"20240230T030405Z", -1, 0},
		{"2024010T030405Z", -1, 0},
		{"", -1, 0},
	};
	for (const range_case &c : cases) {
		int64_t t = 0;
		EXPECT_EQ(playback_range_time(c.text, &t), c.result) << c.text;
		if (c.result == 0) {
			EXPECT_EQ(t, c.seconds) << c.text;
		}
	}
	if (was)
		setenv("TZ", saved.c_str(), 1);
	else
		unsetenv("TZ");
	tzset();
}
