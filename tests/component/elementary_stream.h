// Cuts encoded test streams into frames the way an encoder hands them over:
// Annex-B H.264 / H.265 into access units (FFmpeg's parser), ADTS into raw
// AAC frames. Shared by mp4_record_tool and the writer benchmark.
#ifndef TESTS_COMPONENT_ELEMENTARY_STREAM_H
#define TESTS_COMPONENT_ELEMENTARY_STREAM_H

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <vector>

#include "component/media/nal_unit.h"

namespace elementary_stream {

/* An H.265 access unit holding an IRAP picture (NAL types 16..23). */
inline bool h265_is_irap(const std::vector<uint8_t> &au)
{
	for (size_t i = 0; i + 4 < au.size(); i++)
		if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
			int type = (au[i + 3] >> 1) & 0x3f;
			if (type >= 16 && type <= 23)
				return true;
		}
	return false;
}

/* Access units of an Annex-B stream; width and height from its first key frame. */
inline bool split_video(const std::vector<uint8_t> &es, bool h265, std::vector<std::vector<uint8_t>> *units,
			std::vector<bool> *keys, int *width, int *height)
{
	AVCodecParserContext *parser = av_parser_init(h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
	AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
	if (!parser || !ctx) {
		av_parser_close(parser);
		avcodec_free_context(&ctx);
		return false;
	}
	const uint8_t *p = es.data();
	int left = static_cast<int>(es.size());
	for (;;) {
		uint8_t *out = nullptr;
		int out_size = 0;
		int used = av_parser_parse2(parser, ctx, &out, &out_size, p, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
		p += used;
		left -= used;
		if (out_size > 0) {
			std::vector<uint8_t> au(out, out + out_size);
			int32_t n = static_cast<int32_t>(au.size());
			bool key = h265 ? h265_is_irap(au) : h264_is_idr_frame(au.data(), n) == 1;
			if (key && *width == 0) {
				*width = parser->width;
				*height = parser->height;
			}
			units->push_back(std::move(au));
			keys->push_back(key);
		}
		if (left == 0 && out_size == 0) {
			if (!p)
				break;
			p = nullptr; /* one call without input flushes the last unit */
		}
	}
	av_parser_close(parser);
	avcodec_free_context(&ctx);
	return true;
}

/* Raw AAC frames of an ADTS stream and the stream's sample rate. */
inline bool split_adts(const std::vector<uint8_t> &adts, std::vector<std::vector<uint8_t>> *frames, int *rate)
{
	static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
				    22050, 16000, 12000, 11025, 8000,  7350};
	size_t pos = 0;
	while (pos + 7 <= adts.size()) {
		const uint8_t *h = adts.data() + pos;
		if (h[0] != 0xff || (h[1] & 0xf0) != 0xf0)
			return false;
		size_t header = (h[1] & 1) ? 7 : 9;
		int index = (h[2] >> 2) & 0x0f;
		size_t length = (static_cast<size_t>(h[3] & 3) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
		if (index > 12 || length <= header || pos + length > adts.size())
			return false;
		*rate = rates[index];
		frames->emplace_back(h + header, h + length);
		pos += length;
	}
	return true;
}

} // namespace elementary_stream

#endif
