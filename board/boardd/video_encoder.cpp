/*
 * video_encoder.cpp - one stream's encoder, with libavcodec: H.264 by
 * libx264 and H.265 by libx265 in the chip's form (an access unit delimiter
 * opening every H.264 frame, one slice, no B-frames, closed GOPs of a fixed
 * length, parameter sets before every IDR), MJPEG by FFmpeg's encoder with
 * the standard Huffman tables. Presets keep the CPU load small: several
 * boards run side by side in the tests.
 */
#include "board/boardd/video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include <algorithm>

struct video_encoder {
	AVCodecContext *ctx = nullptr;
	AVFrame *frame = nullptr;
	AVPacket *pkt = nullptr;
	int codec = 0;
	int64_t next_pts = 0;
	int mjpeg_q = 0;

	~video_encoder()
	{
		av_packet_free(&pkt);
		av_frame_free(&frame);
		avcodec_free_context(&ctx);
	}
};

void video_encoder_free::operator()(video_encoder *e) const
{
	delete e;
}

namespace {

std::string av_error(int r)
{
	char buf[AV_ERROR_MAX_STRING_SIZE] = {};
	av_strerror(r, buf, sizeof(buf));
	return buf;
}

/* Rate control of the H.26x encoders from the command line's settings. */
void set_rate(AVCodecContext *c, const video_enc_params &p)
{
	if (p.bc == 0 && p.bitrate > 0) {
		c->bit_rate = p.bitrate;
		c->rc_max_rate = p.bitrate;
		c->rc_buffer_size = static_cast<int>(std::min<int64_t>(p.bitrate, INT32_MAX));
	} else if (p.bc == 1 && p.vbr_max > 0) {
		/* Variable: aim between the limits, never above the upper one. */
		c->bit_rate = (p.vbr_min + p.vbr_max) / 2;
		c->rc_max_rate = p.vbr_max;
		c->rc_buffer_size = static_cast<int>(std::min<int64_t>(p.vbr_max * 2, INT32_MAX));
	}
	if (p.qp_max > 0) {
		c->qmin = p.qp_min;
		c->qmax = p.qp_max;
	}
}

int open_h26x(video_encoder &e, const video_enc_params &p, std::string *err)
{
	const bool h265 = p.codec == VIDEO_CODEC_H265;
	const AVCodec *codec = avcodec_find_encoder_by_name(h265 ? "libx265" : "libx264");
	if (!codec) {
		*err = h265 ? "no libx265 encoder" : "no libx264 encoder";
		return -1;
	}
	e.ctx = avcodec_alloc_context3(codec);
	AVCodecContext *c = e.ctx;
	c->width = p.width;
	c->height = p.height;
	c->pix_fmt = AV_PIX_FMT_YUV420P;
	c->time_base = AVRational{p.fps_den, p.fps_num};
	c->framerate = AVRational{p.fps_num, p.fps_den};
	c->gop_size = p.gop;
	c->keyint_min = p.gop;
	c->max_b_frames = 0;
	set_rate(c, p);

	AVDictionary *opt = nullptr;
	av_dict_set(&opt, "preset", "ultrafast", 0);
	av_dict_set(&opt, "tune", "zerolatency", 0);
	av_dict_set(&opt, "forced-idr", "1", 0);
	std::string gop = std::to_string(p.gop);
	if (h265) {
		/* One thread and no slices: one slice per picture. A 720p stream
		 * keeps its rate on one core, and the handing of rows between
		 * pool threads cost a fifth more CPU than the encoding saved. */
		std::string params = "open-gop=0:bframes=0:scenecut=0:keyint=" + gop + ":min-keyint=" + gop +
				     ":repeat-headers=1:slices=1:frame-threads=1:pools=1:wpp=0:log-level=error"
				     /* cheaper still than the preset: the picture is a test pattern */
				     ":rd=1:sao=0:early-skip=1:rskip=1:fast-intra=1:aq-mode=0:psy-rd=0:psy-rdoq=0";
		av_dict_set(&opt, "x265-params", params.c_str(), 0);
	} else {
		/* One thread: sliced threads would cut the picture into slices. */
		c->thread_count = 1;
		static const char *const profiles[] = {"baseline", "main", "high"};
		av_dict_set(&opt, "profile", profiles[std::clamp(p.profile, 0, 2)], 0);
		std::string params = "aud=1:bframes=0:scenecut=0:sliced-threads=0:repeat-headers=1:keyint=" + gop +
				     ":min-keyint=" + gop;
		av_dict_set(&opt, "x264-params", params.c_str(), 0);
	}
	int r = avcodec_open2(c, codec, &opt);
	av_dict_free(&opt);
	if (r < 0) {
		*err = std::string("cannot open ") + codec->name + ": " + av_error(r);
		return -1;
	}
	return 0;
}

int open_mjpeg(video_encoder &e, const video_enc_params &p, std::string *err)
{
	const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
	if (!codec) {
		*err = "no MJPEG encoder";
		return -1;
	}
	e.ctx = avcodec_alloc_context3(codec);
	AVCodecContext *c = e.ctx;
	c->width = p.width;
	c->height = p.height;
	c->pix_fmt = AV_PIX_FMT_YUVJ420P;
	c->color_range = AVCOL_RANGE_JPEG;
	c->time_base = AVRational{p.fps_den, p.fps_num};
	c->framerate = AVRational{p.fps_num, p.fps_den};
	c->flags |= AV_CODEC_FLAG_QSCALE;
	c->thread_count = 1;
	/* Quality 1 .. 99 onto the quantiser scale 31 (worst) .. 2 (best). */
	e.mjpeg_q = 2 + (99 - std::clamp(p.quality, 1, 99)) * 29 / 98;
	c->global_quality = e.mjpeg_q * FF_QP2LAMBDA;
	AVDictionary *opt = nullptr;
	av_dict_set(&opt, "huffman", "default", 0);
	int r = avcodec_open2(c, codec, &opt);
	av_dict_free(&opt);
	if (r < 0) {
		*err = "cannot open the MJPEG encoder: " + av_error(r);
		return -1;
	}
	return 0;
}

} // namespace

video_encoder_ptr video_encoder_open(const video_enc_params &p, std::string *err)
{
	if (p.width < 16 || p.height < 16 || p.fps_num <= 0 || p.fps_den <= 0 || p.gop <= 0) {
		*err = "bad encoder parameters";
		return nullptr;
	}
	av_log_set_level(AV_LOG_ERROR);
	video_encoder_ptr e(new video_encoder);
	e->codec = p.codec;
	int r = p.codec == VIDEO_CODEC_MJPEG ? open_mjpeg(*e, p, err) : open_h26x(*e, p, err);
	if (r < 0)
		return nullptr;
	e->frame = av_frame_alloc();
	e->pkt = av_packet_alloc();
	e->frame->format = e->ctx->pix_fmt;
	e->frame->width = p.width;
	e->frame->height = p.height;
	if (!e->frame || !e->pkt || av_frame_get_buffer(e->frame, 32) < 0) {
		*err = "out of memory for the encoder's picture";
		return nullptr;
	}
	return e;
}

video_planes video_encoder_planes(video_encoder *e)
{
	/* The encoder may still hold the last picture: draw into a fresh one. */
	av_frame_make_writable(e->frame);
	AVFrame *f = e->frame;
	return video_planes{f->data[0], f->data[1], f->data[2], f->linesize[0], f->linesize[1], f->linesize[2]};
}

int video_encoder_encode(video_encoder *e, bool force_idr, std::vector<uint8_t> *out, bool *key, std::string *err)
{
	AVFrame *f = e->frame;
	f->pts = e->next_pts++;
	f->pict_type = force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
	f->key_frame = force_idr;
	if (e->codec == VIDEO_CODEC_MJPEG)
		f->quality = e->mjpeg_q * FF_QP2LAMBDA;
	int r = avcodec_send_frame(e->ctx, f);
	if (r < 0) {
		*err = "encoding failed: " + av_error(r);
		return -1;
	}
	out->clear();
	*key = false;
	/* Zero latency: each picture comes out at once, as one packet. */
	while ((r = avcodec_receive_packet(e->ctx, e->pkt)) >= 0) {
		out->insert(out->end(), e->pkt->data, e->pkt->data + e->pkt->size);
		*key = *key || (e->pkt->flags & AV_PKT_FLAG_KEY);
		av_packet_unref(e->pkt);
	}
	if (r != AVERROR(EAGAIN)) {
		*err = "encoding failed: " + av_error(r);
		return -1;
	}
	if (e->codec == VIDEO_CODEC_MJPEG)
		*key = true;
	return 0;
}
