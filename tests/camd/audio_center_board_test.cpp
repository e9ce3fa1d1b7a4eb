// The audio centre on a board without camd: its devices are the board's ALSA
// plugin (paced microphone and speaker, steered by board/ctl audio), its
// settings come from confd, its shell commands reach the tool stand-ins.
// Frames are taken from a raw reader of the A/V stream centre; the recorder
// and the audio-level analysis are the test's own sinks.
#include "camd/ipcam_audio_center.h"
#include "camd/ipcam_service.h"
#include "common_functions/alsa/alsa_functions.h"
#include "common_functions/queue.h"
#include "component/media/av_stream_center.h"
#include "nvramd/nvram_client.h"
#include "tests/common_functions/bus_test_util.h"
#include "tests/component/aac_decode.h"
#include "tests/component/audio_tone.h"
#include "tests/camd/start_failure_points.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
const char *const speaker = "/var/log/board/speaker.raw";

nvram_client *nv() { return service_get_context()->nvram; }

void store(const char *key, int32_t value)
{
	ASSERT_GE(nvramc_set_int_by_key(nv(), key, value), 0) << key;
}

template <typename Pred>
bool wait_for(Pred pred, int seconds = 120)
{
	auto deadline = clock_type::now() + std::chrono::seconds(seconds);
	while (!pred()) {
		if (clock_type::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return true;
}

/* What the recorder and the analysis were given. */
struct sinks {
	std::mutex lock;
	std::vector<std::vector<uint8_t>> record_frames;
	std::vector<int32_t> record_media;
	int analysis_blocks = 0;
	int32_t analysis_length = 0, analysis_v1 = -1, analysis_v2 = -1;
	void clear()
	{
		std::lock_guard g(lock);
		record_frames.clear();
		record_media.clear();
		analysis_blocks = 0;
	}
} g_sinks;

void record_sink(int32_t sensor, int32_t stream, int32_t media, int32_t, int64_t, const uint8_t *data, int32_t length)
{
	std::lock_guard g(g_sinks.lock);
	if (sensor == 0 && stream == 0) {
		g_sinks.record_frames.emplace_back(data, data + length);
		g_sinks.record_media.push_back(media);
	}
}

void analysis_sink(const uint8_t *, int32_t length, int32_t v1, int32_t v2)
{
	std::lock_guard g(g_sinks.lock);
	g_sinks.analysis_blocks++;
	g_sinks.analysis_length = length;
	g_sinks.analysis_v1 = v1;
	g_sinks.analysis_v2 = v2;
}

int32_t apply_ok(video_setting *, const avail_config *, void *) { return 0; }

/* The frames of one media type a raw reader of stream 0 receives until
 * `count` have come or the time is up; *other_media notes any other type. */
std::vector<std::vector<uint8_t>> read_frames(int32_t audio_type, std::chrono::milliseconds within, size_t count,
					      int32_t *other_media)
{
	std::vector<std::vector<uint8_t>> frames;
	avrequire *r = avrequire_create(0, 0, nullptr, AV_MEDIA_H264, audio_type, AV_PACK_RAW, 0, 200, nullptr);
	if (!r)
		return frames;
	queue *q = avrequire_frame_queue(r);
	auto end = clock_type::now() + within;
	while (frames.size() < count && clock_type::now() < end) {
		void *data;
		int32_t size, media;
		if (queue_peeking_element(q, &data, &size, nullptr, &media, nullptr, nullptr, 1) != 0)
			continue;
		if (media == audio_type)
			frames.emplace_back(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
		else if (other_media)
			*other_media = media;
		queue_pop(q, nullptr, 0, nullptr, nullptr, nullptr, 0);
	}
	avrequire_release(r);
	return frames;
}

/* The frames of one media type a raw reader of stream 0 receives for a while. */
std::vector<std::vector<uint8_t>> take_frames(int32_t audio_type, double seconds, int32_t *other_media = nullptr)
{
	return read_frames(audio_type, std::chrono::milliseconds(static_cast<int>(seconds * 1000)), SIZE_MAX,
			   other_media);
}

/* The next `count` frames of audio_type, however slowly a loaded machine
 * delivers them (fewer only after a minute). */
std::vector<std::vector<uint8_t>> take_count(int32_t audio_type, size_t count)
{
	return read_frames(audio_type, std::chrono::seconds(60), count, nullptr);
}

std::vector<int16_t> ulaw_samples(const std::vector<std::vector<uint8_t>> &frames)
{
	std::vector<int16_t> out;
	for (const auto &f : frames) {
		std::vector<uint8_t> pcm(f.size() * 2);
		g711_ulaw_decode_buffer(f.data(), static_cast<int32_t>(f.size()), pcm.data());
		for (size_t i = 0; i < f.size(); i++)
			out.push_back(static_cast<int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
	}
	return out;
}

size_t file_size(const char *path)
{
	std::ifstream in(path, std::ios::binary | std::ios::ate);
	return in ? static_cast<size_t>(in.tellg()) : 0;
}

/* The speaker's samples written after byte `from`. */
std::vector<int16_t> speaker_since(size_t from)
{
	std::ifstream in(speaker, std::ios::binary);
	std::vector<char> b{std::istreambuf_iterator<char>(in), {}};
	std::vector<int16_t> s;
	for (size_t i = from; i + 1 < b.size(); i += 2)
		s.push_back(static_cast<int16_t>(static_cast<uint8_t>(b[i]) | (static_cast<uint8_t>(b[i + 1]) << 8)));
	return s;
}

/* The distinct non-zero values in order of appearance (runs collapsed). */
std::vector<int16_t> runs(const std::vector<int16_t> &s)
{
	std::vector<int16_t> r;
	for (int16_t v : s)
		if (v != 0 && (r.empty() || r.back() != v))
			r.push_back(v);
	return r;
}

/* Closes the centre, failing (and ending the program, which would hang) when
 * it never returns; a loaded machine may take its time. */
void close_within_deadline()
{
	auto done = std::async(std::launch::async, ipacenter_close);
	if (done.wait_for(std::chrono::seconds(180)) != std::future_status::ready) {
		ADD_FAILURE() << "ipacenter_close did not return within 180 s";
		fflush(nullptr);
		_exit(1);
	}
}

class AudioCenter : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		service_get_context()->nvram = nvramc_open();
		ASSERT_NE(nv(), nullptr);
		avcenter_sensor_info info = {4, "simsensor"};
		ASSERT_EQ(avcenter_init(0, 100, &info, 1, 4, apply_ok, nullptr, nullptr, nullptr), 0);
		ipacenter_set_test_sinks(record_sink, analysis_sink);
	}
	static void TearDownTestSuite()
	{
		ipacenter_close();
		ipacenter_set_test_sinks(nullptr, nullptr);
		avcenter_close();
		nvramc_close(nv());
		service_get_context()->nvram = nullptr;
	}
	void SetUp() override
	{
		ctl("audio tone 1000");
		ctl("audio fail capture off");
		g_sinks.clear();
	}
	void TearDown() override { close_within_deadline(); }

	static void start(int32_t type, int32_t rate, int32_t enable = 1, int32_t in = 1, int32_t out = 1)
	{
		store("MODEL_TYPE", 100);
		store("audio0.type", type);
		store("audio0.samplerate", rate);
		store("audio0.enable", enable);
		store("FEATURE_AUDIO_IN", in);
		store("FEATURE_AUDIO_OUT", out);
		ASSERT_EQ(ipacenter_start(nv()), 0);
		ASSERT_EQ(ipacenter_start(nv()), 0) << "a second start does nothing";
	}
};

// G.711 at 8000 Hz: the streams get µ-law of the board's tone, following the
// source; the recorder gets AAC (only); the analysis every PCM block.
TEST_F(AudioCenter, G711CaptureFollowsTheSource)
{
	start(0, 8000);
	EXPECT_EQ(ipacenter_get_audio_type(0), 0);
	EXPECT_EQ(ipacenter_get_samplerate(0), 8000);
	EXPECT_EQ(ipacenter_get_chunk_bytes(1), 2048) << "128 ms periods at 8000 Hz";
	EXPECT_EQ(ipacenter_get_chunk_bytes(0), 2048);

	auto frames = take_count(AV_MEDIA_G711, 10);
	ASSERT_GE(frames.size(), 10u);
	EXPECT_EQ(frames[1].size(), 1024u) << "one µ-law byte per sample of a period";
	auto pcm = ulaw_samples(frames);
	EXPECT_NEAR(audio_tone::dominant(pcm, 8000), 1000, 10);
	EXPECT_EQ(take_frames(AV_MEDIA_AAC, 0.5).size(), 0u) << "no AAC to the streams with G.711";

	struct {
		const char *ctl;
		double freq;
		double rms_lo, rms_hi;
	} sources[] = {{"audio tone 440", 440, 9000, 13000}, {"audio silence", -1, 0, 1}, {"audio noise", -1, 15000, 40000}};
	for (auto &s : sources) {
		ctl(s.ctl);
		/* Samples of the old source may still be on their way: take
		 * one-second windows until one is all of the new source. */
		auto matches = [&s](const std::vector<int16_t> &p) {
			double rms = audio_tone::rms(p);
			return p.size() > 4000 && (s.freq < 0 || std::abs(audio_tone::dominant(p, 8000) - s.freq) <= 10) &&
			       rms >= s.rms_lo && rms <= s.rms_hi;
		};
		wait_for([&] { return matches(pcm = ulaw_samples(take_frames(AV_MEDIA_G711, 1.0))); });
		ASSERT_GT(pcm.size(), 4000u) << s.ctl;
		if (s.freq > 0) {
			EXPECT_NEAR(audio_tone::dominant(pcm, 8000), s.freq, 10) << s.ctl;
		}
		double rms = audio_tone::rms(pcm);
		EXPECT_GE(rms, s.rms_lo) << s.ctl;
		EXPECT_LE(rms, s.rms_hi) << s.ctl;
	}

	std::lock_guard g(g_sinks.lock);
	EXPECT_GE(g_sinks.record_frames.size(), 8u);
	for (int32_t m : g_sinks.record_media)
		EXPECT_EQ(m, AV_MEDIA_AAC);
	EXPECT_GE(g_sinks.analysis_blocks, 20);
	EXPECT_EQ(g_sinks.analysis_length, 2048);
	EXPECT_EQ(g_sinks.analysis_v1, 4);
	EXPECT_EQ(g_sinks.analysis_v2, 0);
	// The recorder's AAC is the tone too (the first frames, 1000 Hz then 440).
	uint32_t config = 0;
	ASSERT_EQ(ipacenter_get_aac_config(0, &config), 1);
	EXPECT_EQ(config, 0x1588u);
	std::vector<std::vector<uint8_t>> first(g_sinks.record_frames.begin(), g_sinks.record_frames.begin() + 8);
	auto decoded = aac_decode::decode(first, config);
	ASSERT_GT(decoded.size(), 4096u);
	EXPECT_NEAR(audio_tone::dominant(std::vector<int16_t>(decoded.begin() + 2048, decoded.end()), 8000), 1000, 10);
}

// AAC at 16000 Hz: both µ-law and AAC reach the streams; the AAC frames with
// the learned config 1408 decode to the tone; the recorder gets the same AAC.
TEST_F(AudioCenter, AacCaptureAt16000)
{
	start(1, 16000);
	EXPECT_EQ(ipacenter_get_aac_chunk_size(0), 2048);
	EXPECT_EQ(ipacenter_get_chunk_bytes(1), 2048) << "capture periods are one AAC block";
	auto aac = take_count(AV_MEDIA_AAC, 30);
	ASSERT_GE(aac.size(), 30u);
	uint32_t config = 0;
	ASSERT_EQ(ipacenter_get_aac_config(0, &config), 1);
	EXPECT_EQ(config, 0x1408u);
	auto pcm = aac_decode::decode(aac, config);
	ASSERT_GT(pcm.size(), 16000u);
	std::vector<int16_t> tail(pcm.begin() + 4096, pcm.end());
	EXPECT_NEAR(audio_tone::dominant(tail, 16000), 1000, 10);
	EXPECT_NEAR(audio_tone::rms(tail), 16000 / std::sqrt(2.0), 3000);
	auto ulaw = ulaw_samples(take_count(AV_MEDIA_G711, 8));
	EXPECT_NEAR(audio_tone::dominant(ulaw, 16000), 1000, 10);
	EXPECT_TRUE(wait_for([] {
		std::lock_guard g(g_sinks.lock);
		return g_sinks.record_frames.size() >= 30u;
	}));
}

// Disabled audio: nothing reaches the streams or the recorder, the analysis
// still gets every block.
TEST_F(AudioCenter, DisabledAudioStillFeedsTheAnalysis)
{
	start(0, 8000, 0);
	EXPECT_EQ(ipacenter_get_audio_enable(0), 0);
	EXPECT_EQ(take_frames(AV_MEDIA_G711, 1.5).size(), 0u);
	EXPECT_TRUE(wait_for([] {
		std::lock_guard g(g_sinks.lock);
		return g_sinks.analysis_blocks >= 8;
	}));
	std::lock_guard g(g_sinks.lock);
	EXPECT_EQ(g_sinks.record_frames.size(), 0u);
}

// An injected capture overrun and playback underrun are recovered: frames
// keep coming and playback goes on.
TEST_F(AudioCenter, OverrunAndUnderrunAreRecovered)
{
	start(0, 8000);
	ASSERT_GE(take_count(AV_MEDIA_G711, 2).size(), 2u);
	size_t mark = journal_mark();
	ctl("audio xrun capture");
	ASSERT_TRUE(wait_for([&] { return journal_since(mark).find("alsa capture overrun (injected)") != std::string::npos; }));
	auto after = take_count(AV_MEDIA_G711, 10);
	EXPECT_GE(after.size(), 10u);
	EXPECT_NEAR(audio_tone::dominant(ulaw_samples(after), 8000), 1000, 10);

	const int32_t block = ipacenter_get_chunk_bytes(0);
	ASSERT_GT(block, 0);
	size_t from = file_size(speaker);
	auto queue_block = [&](int16_t value) {
		std::vector<int16_t> b(static_cast<size_t>(block / 2), value);
		ipacenter_insert_playback_data(reinterpret_cast<const uint8_t *>(b.data()), block);
	};
	queue_block(100);
	queue_block(200);
	ASSERT_TRUE(wait_for([&] { return !runs(speaker_since(from)).empty(); }));
	// The underrun is injected while blocks are being played (the device sees
	// it at the next write).
	queue_block(300);
	queue_block(400);
	mark = journal_mark();
	ctl("audio xrun playback");
	ASSERT_TRUE(wait_for([&] { return journal_since(mark).find("alsa playback underrun (injected)") != std::string::npos; }));
	// Whatever the xrun dropped, blocks queued afterwards are played.
	for (int16_t v = 500; v <= 700; v += 100) {
		queue_block(v);
		std::this_thread::sleep_for(std::chrono::milliseconds(60));
	}
	ASSERT_TRUE(wait_for([&] {
		auto r = runs(speaker_since(from));
		return !r.empty() && r.back() == 700;
	})) << "playback did not go on after the underrun";
}

// Queued blocks reach the speaker in order; an eleventh queued block drops
// the oldest; playing waits for a second block.
TEST_F(AudioCenter, PlaybackInOrderDroppingTheOldest)
{
	start(0, 8000, 1, 0, 1);
	const int32_t block = ipacenter_get_chunk_bytes(0);
	ASSERT_EQ(block, 2048);
	EXPECT_EQ(ipacenter_get_chunk_bytes(1), 0) << "no capture device";
	auto queue_block = [&](int16_t value) {
		std::vector<int16_t> b(static_cast<size_t>(block / 2), value);
		ipacenter_insert_playback_data(reinterpret_cast<const uint8_t *>(b.data()), block);
	};
	size_t from = file_size(speaker);
	// One block alone is not played.
	queue_block(77);
	std::this_thread::sleep_for(std::chrono::milliseconds(600));
	EXPECT_TRUE(runs(speaker_since(from)).empty());
	EXPECT_EQ(ipacenter_test_playback_count(), 1);

	// Eleven more while the tasks idle: the oldest two go, ten remain.
	ipacenter_test_set_state(IPACENTER_STATE_IDLE);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	from = file_size(speaker);
	for (int16_t k = 1; k <= 11; k++)
		queue_block(static_cast<int16_t>(k * 1000));
	EXPECT_EQ(ipacenter_test_playback_count(), IPACENTER_PLAYBACK_QUEUE_SIZE);
	ipacenter_test_set_state(IPACENTER_STATE_RUNNING);
	std::vector<int16_t> want;
	for (int16_t k = 2; k <= 11; k++)
		want.push_back(static_cast<int16_t>(k * 1000));
	ASSERT_TRUE(wait_for([&] { return runs(speaker_since(from)) == want; }, 120))
		<< "speaker got " << testing::PrintToString(runs(speaker_since(from)));
	// Every block is played whole, in real time (1024 samples each).
	auto s = speaker_since(from);
	EXPECT_EQ(std::count(s.begin(), s.end(), static_cast<int16_t>(5000)), 1024);
}

// Stopping always ends the tasks, also while every capture read fails.
TEST_F(AudioCenter, StopEndsTasksEvenWithAPersistentReadError)
{
	start(0, 8000);
	ASSERT_GE(take_count(AV_MEDIA_G711, 2).size(), 2u);
	ctl("audio fail capture on");
	std::this_thread::sleep_for(std::chrono::milliseconds(1500));
	EXPECT_EQ(take_frames(AV_MEDIA_G711, 0.5).size(), 0u) << "reads fail";
	close_within_deadline();
	ctl("audio fail capture off");
	EXPECT_EQ(ipacenter_get_samplerate(0), -1);
	EXPECT_EQ(ipacenter_update_audio_setting_and_nvram(), -1) << "no centre: nothing to restart";
	// A restart with the read error gone captures again.
	start(0, 8000);
	EXPECT_GE(take_count(AV_MEDIA_G711, 4).size(), 4u);
}

// Fails, in turn, each set-up step of the two sound devices (the board's
// plugin counts them down). The start still succeeds, as a centre without
// the failed direction; its stop leaves nothing behind; the next start has
// both devices again.
TEST_F(AudioCenter, EveryFailurePointOfTheDevicesLeavesNothingBehind)
{
	using start_failure_points::back_to;
	using start_failure_points::footprint;
	start(0, 16000);
	close_within_deadline();
	const footprint before = footprint::now();
	unsigned n = 1;
	for (;; n++) {
		SCOPED_TRACE("fault at set-up step " + std::to_string(n));
		size_t mark = journal_mark();
		ctl("audio fail setup " + std::to_string(n));
		start(0, 16000);
		ctl("audio fail setup 0");
		const std::string j = journal_since(mark);
		const bool fired = j.find("fails (injected)") != std::string::npos;
		const bool capture = ipacenter_get_chunk_bytes(1) > 0, playback = ipacenter_get_chunk_bytes(0) > 0;
		close_within_deadline();
		EXPECT_TRUE(back_to(before)) << "after the stop";
		if (!fired) {
			EXPECT_TRUE(capture && playback);
			break;
		}
		const size_t at = j.find("fails (injected)");
		const std::string line = j.substr(j.rfind('\n', at) + 1, at - j.rfind('\n', at));
		const bool capture_failed = line.find("alsa capture ") != std::string::npos;
		EXPECT_NE(capture, playback) << "one device left out\n" << j;
		EXPECT_EQ(capture, !capture_failed) << j;
		start(0, 16000);
		EXPECT_GT(ipacenter_get_chunk_bytes(1), 0) << "capture back";
		EXPECT_GT(ipacenter_get_chunk_bytes(0), 0) << "playback back";
		close_within_deadline();
		EXPECT_TRUE(back_to(before)) << "after the next stop";
		ASSERT_LT(n, 40u) << "the set-up never gets through";
	}
	printf("%u set-up steps of the two devices\n", n - 1);
	/* Open, hw_params, sw_params and prepare, of both devices. */
	EXPECT_GE(n, 7u);
}

// The codec set-up: the command texts and the mixer values reach the
// stand-ins (journal) and the codec registers (boardd's I2C device).
// An update applies only what changed in the store: nothing for no change,
// the mixer levels alone for a volume (no driver restart, the devices stay
// open), the whole centre for a rate.
TEST_F(AudioCenter, UpdateAppliesOnlyWhatChanged)
{
	start(0, 8000, 1, 0, 0);
	size_t mark = journal_mark();
	EXPECT_EQ(ipacenter_update_audio_setting_and_nvram(), 0);
	EXPECT_EQ(journal_since(mark).find("amixer"), std::string::npos) << "no change, yet:\n" << journal_since(mark);

	const int32_t volume = nvramc_get_int_by_key(nv(), "audio0.output.volume") == 37 ? 38 : 37;
	store("audio0.output.volume", volume);
	mark = journal_mark();
	EXPECT_EQ(ipacenter_update_audio_setting_and_nvram(), 0);
	std::string j = journal_since(mark);
	const std::string level = std::to_string(volume * 68 / 50);
	EXPECT_NE(j.find("amixer -M sset Line Output,0 " + level + "%," + level + "%"), std::string::npos) << j;
	EXPECT_EQ(j.find("S70audio_driver restart"), std::string::npos) << "a volume change restarted the driver:\n" << j;
	EXPECT_EQ(ipacenter_get_samplerate(0), 8000);

	store("audio0.samplerate", 16000);
	mark = journal_mark();
	EXPECT_EQ(ipacenter_update_audio_setting_and_nvram(), 0);
	EXPECT_NE(journal_since(mark).find("S70audio_driver restart"), std::string::npos);
	EXPECT_EQ(ipacenter_get_samplerate(0), 16000);
	close_within_deadline();
}

TEST_F(AudioCenter, CodecSetUpCommands)
{
	struct {
		int32_t rate, out_volume, gain, in_volume;
		std::vector<std::string> lines;
	} cases[] = {
		{8000, 1, 30, 50,
		 {"amixer cset numid=12 3", "amixer -M sset Line Output,0 0%,0%", "amixer cset numid=9 31 31",
		  "amixer -M sset Digital,0 capture 75%,75%", "amixer cset numid=15 0% 0%"}},
		{16000, 50, 10, 100,
		 {"amixer cset numid=12 1", "amixer -M sset Line Output,0 68%,68%", "amixer cset numid=9 14 14",
		  "amixer -M sset Digital,0 capture 100%,100%", "amixer cset numid=15 100% 100%"}},
		{16000, 75, 27, 20, {"Line Output,0 88%,88%", "amixer cset numid=9 31 31", "capture 30%,30%"}},
		{16000, 100, 0, 0, {"Line Output,0 100%,100%", "amixer cset numid=9 4 4", "capture 0%,0%"}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.out_volume);
		store("audio0.output.volume", c.out_volume);
		store("audio0.input.gain", c.gain);
		store("audio0.input.volume", c.in_volume);
		size_t mark = journal_mark();
		start(0, c.rate, 1, 0, 0);
		std::string j = journal_since(mark);
		for (const auto &l : c.lines)
			EXPECT_NE(j.find(l), std::string::npos) << l << " not in\n" << j;
		close_within_deadline();
	}
	size_t mark = journal_mark();
	start(0, 8000, 1, 0, 0);
	std::string j = journal_since(mark);
	size_t at = 0;
	for (const char *l : {"S70audio_driver restart", "i2cset -y -f 2 0x1a 0x3b 0xb901 w", "amixer cset numid=8 1",
			      "amixer cset numid=10 off off", "i2cset -y -f 2 0x1a 0x07 0x0700 w",
			      "amixer cset numid=20 on on"}) {
		size_t p = j.find(l, at);
		ASSERT_NE(p, std::string::npos) << l << " missing or out of order in\n" << j;
		at = p;
	}
	EXPECT_EQ(ctl("i2c 2 0x1a get 0x07 2"), "00 07\n") << "the word reached the codec's registers";

	// MODEL_TYPE 0: nothing starts.
	close_within_deadline();
	store("MODEL_TYPE", 0);
	mark = journal_mark();
	EXPECT_EQ(ipacenter_start(nv()), 0);
	EXPECT_EQ(ipacenter_get_samplerate(0), -1);
	EXPECT_EQ(journal_since(mark).find("amixer"), std::string::npos);
	store("MODEL_TYPE", 100);
}

} // namespace
