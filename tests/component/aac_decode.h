// Shared by the audio tests: raw AAC frames decoded by FFmpeg's AAC decoder,
// configured with nothing but the two-byte AudioSpecificConfig.
#ifndef TESTS_COMPONENT_AAC_DECODE_H
#define TESTS_COMPONENT_AAC_DECODE_H

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace aac_decode {

// Decodes raw AAC frames with FFmpeg's decoder given only the config.
inline std::vector<int16_t> decode(const std::vector<std::vector<uint8_t>> &frames, uint32_t config)
{
	std::vector<int16_t> out;
	const AVCodec *c = avcodec_find_decoder(AV_CODEC_ID_AAC);
	AVCodecContext *ctx = avcodec_alloc_context3(c);
	ctx->extradata = static_cast<uint8_t *>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
	ctx->extradata[0] = static_cast<uint8_t>(config >> 8);
	ctx->extradata[1] = static_cast<uint8_t>(config & 0xff);
	ctx->extradata_size = 2;
	if (avcodec_open2(ctx, c, nullptr) < 0) {
		avcodec_free_context(&ctx);
		return out;
	}
	AVPacket *p = av_packet_alloc();
	AVFrame *f = av_frame_alloc();
	for (const auto &fr : frames) {
		av_new_packet(p, static_cast<int>(fr.size()));
		memcpy(p->data, fr.data(), fr.size());
		if (avcodec_send_packet(ctx, p) >= 0)
			while (avcodec_receive_frame(ctx, f) >= 0) {
				const auto *s = reinterpret_cast<const float *>(f->extended_data[0]);
				for (int i = 0; i < f->nb_samples; i++)
					out.push_back(static_cast<int16_t>(std::lround(std::clamp(s[i], -1.0f, 1.0f) * 32767)));
			}
		av_packet_unref(p);
	}
	av_frame_free(&f);
	av_packet_free(&p);
	avcodec_free_context(&ctx);
	return out;
}

} // namespace aac_decode

#endif
