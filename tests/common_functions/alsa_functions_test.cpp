// G.711 of alsa_functions: the reference values, and every 16-bit sample
// against ffmpeg's pcm_mulaw (run at test time). The PCM device side runs on
// the board (tests/camd/audio_board_test.sh).
#include "common_functions/alsa/alsa_functions.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A private temporary folder, removed at the end.
struct temp_dir {
	fs::path path;
	temp_dir()
	{
		char t[] = "/tmp/alsa_functions_test.XXXXXX";
		path = mkdtemp(t) ? t : "";
	}
	~temp_dir()
	{
		if (!path.empty())
			fs::remove_all(path);
	}
};

std::vector<uint8_t> read_file(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path &p, const std::vector<uint8_t> &bytes)
{
	std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
						 static_cast<std::streamsize>(bytes.size()));
}

// Every 16-bit sample from -32768 to 32767, little-endian.
std::vector<uint8_t> all_samples()
{
	std::vector<uint8_t> pcm;
	for (int s = -32768; s <= 32767; s++) {
		auto v = static_cast<uint16_t>(s);
		pcm.push_back(static_cast<uint8_t>(v & 0xff));
		pcm.push_back(static_cast<uint8_t>(v >> 8));
	}
	return pcm;
}

// ffmpeg converting in (format in_fmt/codec) to out; its output bytes.
std::vector<uint8_t> ffmpeg(const std::string &in_args, const std::vector<uint8_t> &input, const std::string &out_args)
{
	temp_dir d;
	write_file(d.path / "in", input);
	std::string cmd = "ffmpeg -nostdin -v error -y " + in_args + " -i " + (d.path / "in").string() + " " +
			  out_args + " " + (d.path / "out").string();
	if (system(cmd.c_str()) != 0)
		return {};
	return read_file(d.path / "out");
}

int decoded(uint8_t code)
{
	uint8_t out[2];
	g711_ulaw_decode_buffer(&code, 1, out);
	return static_cast<int16_t>(out[0] | (out[1] << 8));
}

TEST(G711, ReferenceValues)
{
	struct {
		int16_t sample;
		uint8_t ulaw, alaw;
	} cases[] = {
		{0, 0xff, 0xd5}, {1000, 0xce, 0xfa}, {-1000, 0x4e, 0x7a}, {32767, 0x80, 0xaa}, {-32768, 0x00, 0x2a},
		{-1, 0x7f, 0x55}, {32635, 0x80, 0xaa}, {-32635, 0x00, 0x2a},
	};
	for (auto &c : cases) {
		EXPECT_EQ(g711_linear_to_ulaw(c.sample), c.ulaw) << c.sample;
		EXPECT_EQ(g711_linear_to_alaw(c.sample), c.alaw) << c.sample;
	}
	// The buffer form: little-endian pairs in, one byte per sample out, in order.
	const uint8_t pcm[] = {0x00, 0x00, 0xe8, 0x03, 0x18, 0xfc, 0xff, 0x7f, 0x00, 0x80, 0x55};
	uint8_t out[8] = {};
	ASSERT_EQ(g711_ulaw_encode_buffer(pcm, 10, out), 5);
	EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{0xff, 0xce, 0x4e, 0x80, 0x00}));
	EXPECT_EQ(g711_ulaw_encode_buffer(pcm, 11, out), 5) << "a trailing odd byte is no sample";
}

// Decoding is exact against ffmpeg for all 256 codes; encoding then round
// trips every code.
TEST(G711, DecodeMatchesFfmpegAndRoundTrips)
{
	std::vector<uint8_t> codes(256);
	for (int i = 0; i < 256; i++)
		codes[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
	std::vector<uint8_t> ours(512);
	ASSERT_EQ(g711_ulaw_decode_buffer(codes.data(), 256, ours.data()), 512);
	std::vector<uint8_t> ref = ffmpeg("-f mulaw -ar 8000 -ac 1", codes, "-f s16le -c:a pcm_s16le");
	ASSERT_EQ(ref.size(), 512u) << "ffmpeg failed";
	EXPECT_EQ(ours, ref);
	for (int c = 0; c < 256; c++) {
		if (c == 0x7f) // negative zero decodes to 0, which encodes as positive zero
			continue;
		EXPECT_EQ(g711_linear_to_ulaw(static_cast<int16_t>(decoded(static_cast<uint8_t>(c)))), c) << c;
	}
}

// The whole 16-bit range against ffmpeg's pcm_mulaw. ffmpeg quantises from a
// 14-bit table that places a few decision levels a few samples away from the
// classic encoder's (at segment edges and, for negative samples, by its
// truncation to 14 bits): there, and only there, the codes are neighbours.
// Everywhere else they are equal.
TEST(G711, WholeRangeAgainstFfmpeg)
{
	std::vector<uint8_t> pcm = all_samples();
	std::vector<uint8_t> ours(65536);
	ASSERT_EQ(g711_ulaw_encode_buffer(pcm.data(), static_cast<int32_t>(pcm.size()), ours.data()), 65536);
	std::vector<uint8_t> ref = ffmpeg("-f s16le -ar 8000 -ac 1", pcm, "-f mulaw -c:a pcm_mulaw");
	ASSERT_EQ(ref.size(), 65536u) << "ffmpeg failed";
	int differing = 0;
	for (int i = 0; i < 65536; i++) {
		int s = i - 32768;
		if (ours[static_cast<size_t>(i)] == ref[static_cast<size_t>(i)])
			continue;
		differing++;
		int a = ours[static_cast<size_t>(i)], b = ref[static_cast<size_t>(i)];
		// Same sign, neighbouring levels, and the sample lies between them.
		ASSERT_EQ(a & 0x80, b & 0x80) << "sample " << s;
		ASSERT_EQ(std::abs(a - b), 1) << "sample " << s;
		int lo = std::min(decoded(static_cast<uint8_t>(a)), decoded(static_cast<uint8_t>(b)));
		int hi = std::max(decoded(static_cast<uint8_t>(a)), decoded(static_cast<uint8_t>(b)));
		ASSERT_TRUE(s >= lo - 4 && s <= hi + 4) << "sample " << s << " outside " << lo << ".." << hi;
	}
	// 134 decision levels, each moved by at most a few samples.
	EXPECT_LE(differing, 900);
	// And the encoder is monotonic: codes never go back as samples grow.
	for (int i = 1; i < 65536; i++)
		ASSERT_GE(decoded(ours[static_cast<size_t>(i)]), decoded(ours[static_cast<size_t>(i - 1)])) << i - 32768;
}

TEST(Pcm, RefusesWithoutDevice)
{
	uint8_t buf[16];
	EXPECT_EQ(pcm_read(nullptr, buf, sizeof(buf)), -1);
	EXPECT_EQ(pcm_write(nullptr, buf, sizeof(buf), nullptr), -1);
	EXPECT_EQ(alsa_get_chunk_bytes(nullptr), 0);
	EXPECT_EQ(alsa_open(2, "default", ALSA_FORMAT_S16_LE, 1, 8000, 0, 0), nullptr);
	alsa_close(nullptr);
}

} // namespace
