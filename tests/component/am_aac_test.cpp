// The AAC encoder: the learned AudioSpecificConfig, the frames decoded by
// FFmpeg's AAC decoder (configured only with that config) to the right tone,
// and the block/ring rules of aac_encode_from_pcm.
#include "component/media/am_aac.h"

#include "tests/component/audio_tone.h"
#include "tests/component/aac_decode.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

// n samples of a sine of f Hz at rate, little-endian bytes, phase from `start`.
std::vector<uint8_t> tone(double f, int rate, size_t n, size_t start = 0)
{
	std::vector<uint8_t> b;
	for (size_t i = start; i < start + n; i++) {
		auto v = static_cast<uint16_t>(static_cast<int16_t>(12000 * std::sin(2 * M_PI * f * double(i) / rate)));
		b.push_back(static_cast<uint8_t>(v & 0xff));
		b.push_back(static_cast<uint8_t>(v >> 8));
	}
	return b;
}

TEST(AmAac, RefusesBadArguments)
{
	EXPECT_EQ(aac_init(16000, 16000, 3), nullptr);
	EXPECT_EQ(aac_init(16000, 16000, 0), nullptr);
	uint8_t buf[16] = {};
	uint32_t cfg = 7;
	EXPECT_EQ(aac_encode_from_pcm(nullptr, buf, 16, buf, 16), -1);
	EXPECT_EQ(aac_get_chunk_size(nullptr), 0);
	EXPECT_EQ(aac_get_config(nullptr, &cfg), 0);
	aac_free(nullptr);
	aac_encoder *e = aac_init(16000, 16000, 1);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(aac_encode_from_pcm(e, nullptr, 16, buf, 16), -1);
	EXPECT_EQ(aac_encode_from_pcm(e, buf, 0, buf, 16), -1);
	EXPECT_EQ(aac_encode_from_pcm(e, buf, 16, nullptr, 16), -1);
	EXPECT_EQ(aac_encode_from_pcm(e, buf, 16, buf, 0), -1);
	aac_free(e);
}

TEST(AmAac, CalculateConfigFromAdtsHeader)
{
	// ADTS headers of AAC-LC mono at 16000 Hz (index 8) and 8000 Hz (index 11),
	// and stereo at 44100 Hz (index 4).
	const uint8_t h16k[] = {0xff, 0xf1, 0x60, 0x40, 0x00};
	const uint8_t h8k[] = {0xff, 0xf1, 0x6c, 0x40, 0x00};
	const uint8_t h44k[] = {0xff, 0xf1, 0x50, 0x80, 0x00};
	EXPECT_EQ(aac_calculate_config(h16k), 0x1408u);
	EXPECT_EQ(aac_calculate_config(h8k), 0x1588u);
	EXPECT_EQ(aac_calculate_config(h44k), 0x1210u);
}

// Block by block: nothing and no config during the encoder's delay, then the
// config the SDP needs, and frames that decode to the tone.
TEST(AmAac, LearnsConfigAndEncodesTone)
{
	struct {
		int rate;
		uint32_t config;
		double freq;
	} cases[] = {{16000, 0x1408, 1000}, {8000, 0x1588, 440}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.rate);
		aac_encoder *e = aac_init(c.rate, c.rate, 1);
		ASSERT_NE(e, nullptr);
		int32_t block = aac_get_chunk_size(e);
		ASSERT_EQ(block, 2048);
		uint32_t cfg = 0;
		EXPECT_EQ(aac_get_config(e, &cfg), -1);
		EXPECT_EQ(aac_is_config_known(e), 0);
		std::vector<std::vector<uint8_t>> frames;
		int empty_before_first = 0;
		std::vector<uint8_t> out(4096);
		for (int i = 0; i < 40; i++) {
			auto pcm = tone(c.freq, c.rate, static_cast<size_t>(block / 2), static_cast<size_t>(i * block / 2));
			int32_t n = aac_encode_from_pcm(e, pcm.data(), block, out.data(), static_cast<int32_t>(out.size()));
			ASSERT_GE(n, 0);
			if (n == 0) {
				EXPECT_TRUE(frames.empty()) << "a gap after the first frame at block " << i;
				EXPECT_EQ(aac_get_config(e, &cfg), -1);
				empty_before_first++;
				continue;
			}
			frames.emplace_back(out.begin(), out.begin() + n);
			// Raw frames, not ADTS.
			EXPECT_FALSE(out[0] == 0xff && (out[1] & 0xf0) == 0xf0);
		}
		EXPECT_GE(empty_before_first, 1);
		EXPECT_LE(empty_before_first, 2);
		EXPECT_EQ(frames.size(), 40u - static_cast<size_t>(empty_before_first));
		ASSERT_EQ(aac_get_config(e, &cfg), 1);
		EXPECT_EQ(cfg, c.config);
		uint64_t samples = 0;
		EXPECT_EQ(aac_get_input_samples(e, &samples), 1);
		EXPECT_EQ(samples, 1024u);

		std::vector<int16_t> pcm = aac_decode::decode(frames, cfg);
		ASSERT_GT(pcm.size(), 20000u);
		// Skip the decoder's start-up; the tone is there at about its level.
		std::vector<int16_t> tail(pcm.begin() + 4096, pcm.end());
		EXPECT_NEAR(audio_tone::dominant(tail, c.rate), c.freq, 10);
		EXPECT_NEAR(audio_tone::rms(tail), 12000 / std::sqrt(2.0), 2500);
		aac_free(e);
	}
}

// PCM in pieces other than one block goes through the ring: one and a half
// blocks give nothing, the next call encodes one block from the ring; one
// call never gives more than one frame.
TEST(AmAac, OddSizedInputGoesThroughTheRing)
{
	aac_encoder *e = aac_init(16000, 16000, 1);
	ASSERT_NE(e, nullptr);
	const int32_t block = aac_get_chunk_size(e);
	std::vector<uint8_t> out(4096);
	auto pcm = tone(1000, 16000, 16000);
	size_t at = 0;
	auto feed = [&](int32_t bytes) {
		int32_t n = aac_encode_from_pcm(e, pcm.data() + at, bytes, out.data(), 4096);
		at += static_cast<size_t>(bytes);
		return n;
	};
	EXPECT_EQ(feed(block * 3 / 2), 0); // into the ring
	// Half blocks: a call encodes a block whenever the ring holds one (every
	// other call from here on; the first ones are the encoder's delay).
	int frames = 0;
	for (int i = 0; i < 10; i++)
		frames += feed(block / 2) > 0;
	EXPECT_GE(frames, 3);
	EXPECT_LE(frames, 5);
	EXPECT_EQ(feed(block / 2), 0) << "half a block in the ring: nothing to encode";
	// A call that does not fit into the ring: logged, dropped, and the frame
	// encoded before in the same call (from the ring's whole block) is still
	// returned.
	std::vector<uint8_t> big(static_cast<size_t>(block) * 11, 0);
	int32_t n = aac_encode_from_pcm(e, big.data(), static_cast<int32_t>(big.size()), out.data(), 4096);
	EXPECT_GT(n, 0);
	aac_free(e);
}

// A frame larger than the caller's limit is not written past it.
TEST(AmAac, OutputLimitIsKept)
{
	aac_encoder *e = aac_init(16000, 16000, 1);
	ASSERT_NE(e, nullptr);
	std::vector<uint8_t> out(64, 0xaa);
	int32_t block = aac_get_chunk_size(e);
	for (int i = 0; i < 6; i++) {
		std::vector<uint8_t> noise(static_cast<size_t>(block));
		for (auto &b : noise)
			b = static_cast<uint8_t>(rand());
		EXPECT_EQ(aac_encode_from_pcm(e, noise.data(), block, out.data(), 8), 0);
	}
	for (size_t i = 8; i < out.size(); i++)
		ASSERT_EQ(out[i], 0xaa);
	aac_free(e);
}

} // namespace
