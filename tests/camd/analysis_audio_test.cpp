/* The audio-level measure: scaling by sensitivity, silence, and blocks
 * shorter than the measured window or of odd length. */
#include "analysis/analysis_audio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<uint8_t> block(int16_t amplitude, size_t samples)
{
	std::vector<uint8_t> b(samples * 2);
	for (size_t i = 0; i < samples; ++i) {
		const int16_t s = static_cast<int16_t>(i % 2 ? -amplitude : amplitude);
		std::memcpy(b.data() + 2 * i, &s, 2);
	}
	return b;
}

TEST(AnalysisAudio, ScaledLevelFollowsSensitivity)
{
	/* |s| = 1000 everywhere: 60 dB. */
	const auto b = block(1000, 512);
	struct {
		int32_t sensitivity;
		double expect;
	} const cases[] = {{50, 60}, {100, 120}, {25, 30}, {0, 1.2}, {-1, 1.2}};
	for (const auto &c : cases)
		EXPECT_DOUBLE_EQ(analysis_audio_scaled_level(b.data(), static_cast<int32_t>(b.size()), c.sensitivity),
				 c.expect)
			<< "sensitivity " << c.sensitivity;
}

TEST(AnalysisAudio, OnlyTheFirstHundredSamplesCount)
{
	auto b = block(1000, 512);
	/* Loud samples after the window change nothing. */
	const auto loud = block(30000, 412);
	std::memcpy(b.data() + 200, loud.data(), loud.size());
	EXPECT_DOUBLE_EQ(analysis_audio_scaled_level(b.data(), static_cast<int32_t>(b.size()), 50), 60);
	/* The extreme sample: no overflow of its absolute value. */
	const auto max = block(-32768, 100);
	EXPECT_DOUBLE_EQ(analysis_audio_scaled_level(max.data(), 200, 50), 90);
}

TEST(AnalysisAudio, SilenceShortAndOddBlocks)
{
	const auto silent = block(0, 512);
	EXPECT_DOUBLE_EQ(analysis_audio_scaled_level(silent.data(), 1024, 50), 0);
	/* 10 samples of 1000 over the window of 100: mean 100, 40 dB; the
	 * odd byte is left out, nothing past the block is read. */
	const auto shortb = block(1000, 10);
	std::vector<uint8_t> odd(shortb);
	odd.push_back(0xff);
	EXPECT_DOUBLE_EQ(analysis_audio_scaled_level(odd.data(), static_cast<int32_t>(odd.size()), 50), 40);
	EXPECT_DOUBLE_EQ(analysis_audio_scaled_level(odd.data(), 1, 50), 0);
	EXPECT_DOUBLE_EQ(analysis_audio_scaled_level(nullptr, 100, 50), 0);
}

TEST(AnalysisAudio, LevelDbOverTheWholeBlock)
{
	const auto b = block(1000, 4096);
	EXPECT_EQ(analysis_audio_level_db(reinterpret_cast<const int16_t *>(b.data()), static_cast<int32_t>(b.size())),
		  60);
	EXPECT_EQ(analysis_audio_level_db(reinterpret_cast<const int16_t *>(b.data()), 1), 0);
	const auto silent = block(0, 16);
	EXPECT_EQ(analysis_audio_level_db(reinterpret_cast<const int16_t *>(silent.data()), 32), 0);
	/* Without the service there is no level. */
	EXPECT_EQ(analysis_audio_get_level(), -99);
}

} // namespace
