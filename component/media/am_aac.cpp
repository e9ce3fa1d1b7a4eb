/*
 * am_aac.cpp - AAC-LC over FFmpeg's native encoder.
 *
 * The encoder wants planar float samples: each block of 16-bit PCM is
 * converted into one AVFrame of frame_size samples. It gives its first
 * packet only after its delay (one or two blocks), so the configuration is
 * learned from whichever packet comes first.
 */
#include "component/media/am_aac.h"

#include "common_functions/common_log.h"
#include "common_functions/ring_buffer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

// Turns interleaved 16-bit PCM of varying chunk length into raw AAC frames, at most one per call.
// aac_encode_from_pcm passes a block straight from the caller or by way of the ring to
// encode_block, which converts the samples and drives the codec. The first packet that fits the
// caller's buffer also runs through adts_frame and learn_config, which read the stream
// configuration off a generated ADTS header. That configuration is published through atomics for
// other threads, while ring, frame, work buffer and pts have no lock and belong to the encoding
// thread.
struct aac_encoder {
	AVCodecContext *codec = nullptr;
	AVFrame *frame = nullptr;
	AVPacket *packet = nullptr;
	uint64_t input_samples = 0;   /* per block, all channels */
	uint64_t max_output_bytes = 0;
	int32_t channels = 0;
	int32_t chunk_size = 0;       /* bytes of PCM per block */
	std::atomic<int32_t> config_known{0};
	std::atomic<uint32_t> config{0};
	ring_buffer *ring = nullptr;
	int64_t pts = 0;
	uint8_t work[AAC_WORK_BUFFER_SIZE];
};

namespace {

/* The bytes the ADTS muxer writes. */
int collect_bytes(void *opaque, uint8_t *buf, int size)
{
	auto *out = static_cast<std::vector<uint8_t> *>(opaque);
	out->insert(out->end(), buf, buf + size);
	return size;
}

/* Wraps one raw frame into ADTS with FFmpeg's muxer: the ADTS frame, or
 * nothing on failure. */
std::vector<uint8_t> adts_frame(const AVCodecContext *codec, const AVPacket *raw)
{
	std::vector<uint8_t> out;
	AVFormatContext *oc = nullptr;
	if (avformat_alloc_output_context2(&oc, nullptr, "adts", nullptr) < 0 || !oc)
		return out;
	// The clone takes the stream index and zero timestamps set below; the encoder's own packet
	// stays as it was for the copy to the caller.
	AVPacket *p = av_packet_clone(raw);
	AVStream *st = avformat_new_stream(oc, nullptr);
	auto *iobuf = static_cast<uint8_t *>(av_malloc(4096));
	if (p && st && iobuf && avcodec_parameters_from_context(st->codecpar, codec) >= 0) {
		st->time_base = AVRational{1, codec->sample_rate};
		oc->pb = avio_alloc_context(iobuf, 4096, 1, &out, nullptr, collect_bytes, nullptr);
		if (oc->pb) {
			iobuf = nullptr; /* owned by the I/O context now */
			p->stream_index = 0;
			p->pts = p->dts = 0;
			if (avformat_write_header(oc, nullptr) >= 0 && av_write_frame(oc, p) >= 0)
				av_write_trailer(oc);
			avio_flush(oc->pb);
			// The buffer is freed through the I/O context because the context may have replaced
			// the one it was given. This has to follow the flush, which moves the last bytes into
			// out.
			av_freep(&oc->pb->buffer);
			avio_context_free(&oc->pb);
		}
	}
	av_free(iobuf);
	av_packet_free(&p);
	avformat_free_context(oc);
	return out;
}

void learn_config(aac_encoder *e, const AVPacket *raw)
{
	std::vector<uint8_t> adts = adts_frame(e->codec, raw);
	// Zeroed so that an empty or short muxer result still gives defined bytes to check and print.
	uint8_t h[5] = {};
	memcpy(h, adts.data(), std::min<size_t>(adts.size(), sizeof(h)));
	if (adts.size() >= 7 && h[0] == 0xff && (h[1] & 0xf0) == 0xf0) {
		uint32_t config = aac_calculate_config(h);
		// The value is stored before the flag, so a thread that sees config_known at 1 also finds
		// the finished config.
		e->config.store(config);
		e->config_known.store(1);
		CAMD_LOG(CLOG_INFO, "AAC ADTS: 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, config:%04x\n", h[0], h[1], h[2],
			 h[3], h[4], config);
	} else {
		CAMD_LOG(CLOG_ERROR, "Data error for AAC ADTS: 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x\n", h[0], h[1],
			 h[2], h[3], h[4]);
	}
}

/* Encodes one block of chunk_size bytes: the frame's size in out, or 0. */
int32_t encode_block(aac_encoder *e, const uint8_t *pcm, uint8_t *out, int32_t limit)
{
	int32_t result = 0;
	// The codec may still hold a reference to the samples of an earlier block; in that case this
	// gives the frame a fresh buffer instead of letting the loop overwrite them.
	if (av_frame_make_writable(e->frame) >= 0) {
		int samples = e->frame->nb_samples;
		for (int ch = 0; ch < e->channels; ch++) {
			auto *dst = reinterpret_cast<float *>(e->frame->extended_data[ch]);
			for (int i = 0; i < samples; i++) {
				// Byte offset of one interleaved sample: in stereo, sample 3 of channel 1 lies at
				// (3 * 2 + 1) * 2 = 14. The low byte comes first, and -32768 becomes -1.0.
				size_t at = (static_cast<size_t>(i) * static_cast<size_t>(e->channels) + static_cast<size_t>(ch)) * 2;
				auto v = static_cast<int16_t>(pcm[at] | (pcm[at + 1] << 8));
				dst[i] = static_cast<float>(v) / 32768.0f;
			}
		}
		// Timestamps count samples per channel, matching the 1/sample_rate time base. They advance
		// even if the codec then refuses the frame.
		e->frame->pts = e->pts;
		e->pts += samples;
		if (avcodec_send_frame(e->codec, e->frame) >= 0) {
			/* The encoder gives at most one packet per block. */
			while (avcodec_receive_packet(e->codec, e->packet) >= 0) {
				// A packet above the limit is dropped with result still 0, and no configuration is
				// learned from it; the next packet that fits supplies it.
				if (result == 0 && e->packet->size <= limit) {
					if (!e->config_known.load())
						learn_config(e, e->packet);
					memcpy(out, e->packet->data, static_cast<size_t>(e->packet->size));
					result = e->packet->size;
				} else if (result == 0) {
					CAMD_LOG(CLOG_ERROR, "AAC frame of %d bytes exceeds the output limit %d\n",
						 e->packet->size, limit);
				}
				av_packet_unref(e->packet);
			}
		}
	}
	// Blocks swallowed by the encoder's start-up delay end here too, so this message at the start
	// of a stream does not mean that encoding is broken.
	if (result <= 0)
		CAMD_LOG(CLOG_ERROR, "AAC encode fail, AAC data size:%d\n", result);
	return result;
}

} // namespace

aac_encoder *aac_init(int32_t sample_rate, int32_t bit_rate, int32_t channels)
{
	if (channels != 1 && channels != 2)
		return nullptr;
	auto *e = new (std::nothrow) aac_encoder;
	if (!e) {
		CAMD_LOG(CLOG_ERROR, "Can't allocate memory for AAC functions\n");
		return nullptr;
	}
	CAMD_LOG(CLOG_INFO, "[%s] sample_rate=%d bit_rate=%d\n", __func__, sample_rate, bit_rate);
	e->channels = channels;

	const AVCodec *codec = avcodec_find_encoder_by_name("aac");
	e->codec = codec ? avcodec_alloc_context3(codec) : nullptr;
	// For the bit rate below, 8000 Hz mono gives 32000 bit/s, while 48000 Hz stereo is capped at
	// 64000 per channel and gives 128000.
	if (e->codec) {
		e->codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
		e->codec->sample_rate = sample_rate;
		av_channel_layout_default(&e->codec->ch_layout, channels);
		e->codec->profile = FF_PROFILE_AAC_LOW;
		/* About 4 bits per sample and channel, at most 64 kbit/s per channel:
		 * within what one AAC frame may carry at every rate. */
		e->codec->bit_rate = static_cast<int64_t>(std::min(sample_rate * 4, 64000)) * channels;
		e->codec->time_base = AVRational{1, sample_rate};
	}
	if (!e->codec || sample_rate <= 0 || avcodec_open2(e->codec, codec, nullptr) < 0) {
		CAMD_LOG(CLOG_ERROR, "Initialize FAAC encoder fail\n");
		aac_free(e);
		return nullptr;
	}
	e->frame = av_frame_alloc();
	e->packet = av_packet_alloc();
	if (e->frame) {
		// The codec sets frame_size while it opens, so the frame can be sized no earlier. Sample
		// count, format and layout must all be in place before av_frame_get_buffer.
		e->frame->nb_samples = e->codec->frame_size;
		e->frame->format = e->codec->sample_fmt;
		e->frame->sample_rate = sample_rate;
	}
	if (!e->frame || !e->packet || av_channel_layout_copy(&e->frame->ch_layout, &e->codec->ch_layout) < 0 ||
	    av_frame_get_buffer(e->frame, 0) < 0) {
		CAMD_LOG(CLOG_ERROR, "Can't Set FAAC encoder configuration\n");
		aac_free(e);
		return nullptr;
	}
	e->input_samples = static_cast<uint64_t>(e->codec->frame_size) * static_cast<uint64_t>(channels);
	e->max_output_bytes = 768u * static_cast<uint64_t>(channels); /* 6144 bits per channel */
	// Two bytes per sample: with 1024 samples per frame, stereo takes 2048 input samples or 4096
	// bytes, and its ring gets 40960 bytes. A block larger than the work buffer is refused below.
	e->chunk_size = static_cast<int32_t>(e->input_samples * 2);
	if (e->chunk_size > AAC_WORK_BUFFER_SIZE || !(e->ring = ringbuf_init(static_cast<int32_t>(20 * e->input_samples)))) {
		CAMD_LOG(CLOG_ERROR, "Can't create ring buffer for AAC functions\n");
		aac_free(e);
		return nullptr;
	}
	CAMD_LOG(CLOG_INFO,
		 "Initalized AAC library, chunk size:%d, inputSamples:%lu, maxbuffersize:%lu, mpegVersion:%d, "
		 "aacObjectType:%d , allowMidside:%d, useLfe:%d, useTns:%d, bitRate:%lu, bandWidth:%d, quantqual:%lu, "
		 "outputFormat:%d, psymodelidx:%d, inputFormat:%d, shortctl:%d\n",
		 e->chunk_size, static_cast<unsigned long>(e->input_samples),
		 static_cast<unsigned long>(e->max_output_bytes), 0, 2, 1, 0, 0,
		 static_cast<unsigned long>(e->codec->bit_rate), e->codec->cutoff, 100UL, 0, 0, 1, 0);
	return e;
}

void aac_free(aac_encoder *encoder)
{
	if (!encoder)
		return;
	ringbuf_free(encoder->ring);
	av_frame_free(&encoder->frame);
	av_packet_free(&encoder->packet);
	avcodec_free_context(&encoder->codec);
	delete encoder;
}

// Older PCM leaves first, and new PCM is stored after a waiting block has made room. With
// 2048-byte blocks and calls of 1500 bytes, the first two calls only fill the ring to 1500 and
// 3000; the third encodes 2048, keeps 952 and adds its own 1500, leaving 2452. Since one call
// encodes one block at most, callers that keep bringing more than a block per call fill the ring
// up.
int32_t aac_encode_from_pcm(aac_encoder *encoder, const uint8_t *pcm, int32_t length, uint8_t *out, int32_t limit)
{
	if (!encoder || !pcm || !out || length <= 0 || limit <= 0)
		return -1;
	aac_encoder *e = encoder;
	int32_t produced = 0;
	bool encoded = false;
	while (length > 0) {
		// The shortcut needs an empty ring, or new PCM would overtake older PCM. If this call has
		// just drained the ring, out already holds its result and the input is stored instead.
		if (ringbuf_is_empty(e->ring) && length == e->chunk_size) {
			/* The common case: one device period is one block. */
			if (!encoded)
				produced = encode_block(e, pcm, out, limit);
			else if (ringbuf_write(e->ring, pcm, length) != length)
				CAMD_LOG(CLOG_ERROR, "Write PCM data to buffer fail, ret:%d, PCM size:%d\n", -1, length);
			break;
		}
		if (!encoded && ringbuf_get_used(e->ring) >= e->chunk_size) {
			ringbuf_read(e->ring, e->work, e->chunk_size, 1);
			produced = encode_block(e, e->work, out, limit);
			encoded = true;
			continue;
		}
		int32_t ret = ringbuf_write(e->ring, pcm, length);
		if (ret != length)
			CAMD_LOG(CLOG_ERROR, "Write PCM data to buffer fail, ret:%d, PCM size:%d\n", ret, length);
		break;
	}
	return produced;
}

int32_t aac_get_chunk_size(aac_encoder *encoder)
{
	return encoder ? encoder->chunk_size : 0;
}

int32_t aac_get_config(aac_encoder *encoder, uint32_t *config)
{
	if (!encoder)
		return 0;
	if (!encoder->config_known.load())
		return -1;
	if (config)
		*config = encoder->config.load();
	return 1;
}

int32_t aac_get_input_samples(aac_encoder *encoder, uint64_t *samples)
{
	if (!encoder)
		return 0;
	if (!encoder->config_known.load())
		return -1;
	if (samples)
		*samples = encoder->input_samples;
	return 1;
}

int32_t aac_is_config_known(aac_encoder *encoder)
{
	return encoder ? encoder->config_known.load() : 0;
}

uint32_t aac_calculate_config(const uint8_t *adts_header)
{
	if (!adts_header)
		return 0;
	// Repacks the ADTS fields as 5 bits object type, 4 bits rate index and 4 bits channels; ADTS
	// stores the object type less one. Header bytes ff f1 50 80 give profile 1, index 4 and
	// channel 2, so first is 0x12, second is 0x10 and the value is 0x1210.
	uint8_t b = adts_header[2], d = adts_header[3];
	unsigned profile = b >> 6;
	unsigned index = (b >> 2) & 15;
	unsigned channel = ((b & 1u) << 2) | (d >> 6);
	unsigned first = ((profile + 1) << 3) | (index >> 1);
	unsigned second = ((index & 1u) << 7) | (channel << 3);
	uint32_t value = (first << 8) | second;
	CAMD_LOG(CLOG_INFO, "profile:0x%02x, sample_rate:0x%02x, channel:0x%02x, config:0x%02x%02x/%04x\n", profile + 1,
		 index, channel, first, second, value);
	return value;
}
