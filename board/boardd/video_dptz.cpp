/*
 * video_dptz.cpp - the simulated chip's digital PTZ: the input window each
 * source buffer scales into its streams (the video-processing item of
 * platform/iav_dptz.h), the buffers' zoom limits and largest sizes, and the
 * part of the input picture an encoder thread shows for its buffer.
 *
 * Windows are kept as given; one never set (width 0) stands for the whole
 * source, so the main buffer follows the video input until it is moved.
 * A window must lie inside its source and between the buffer's output
 * divided by the zoom-in factor and multiplied by the zoom-out factor;
 * anything else is refused and changes nothing.
 */
#include "board/boardd/video.h"
#include "board/common/journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr uint32_t zoom_in_factor = 8;
constexpr uint32_t zoom_out_factor = 8;

struct window {
	int64_t x = 0, y = 0, w = 0, h = 0; /* w 0: the whole source */
	bool operator==(const window &) const = default;
};

struct dptz_state {
	window pending[IAV_SRC_BUFFER_COUNT], active[IAV_SRC_BUFFER_COUNT];
} D;

/* The picture buffer b's window is cut from. */
void source_of(const video_dptz_sizes &s, int b, int64_t *w, int64_t *h)
{
	*w = b == 0 ? s.vin_w : s.out_w[0];
	*h = b == 0 ? s.vin_h : s.out_h[0];
}

window resolved(const video_dptz_sizes &s, int b, const window &w)
{
	if (w.w > 0)
		return w;
	window full;
	source_of(s, b, &full.w, &full.h);
	return full;
}

bool fits(const video_dptz_sizes &s, int b, const window &w)
{
	int64_t sw, sh;
	source_of(s, b, &sw, &sh);
	const int64_t ow = s.out_w[b], oh = s.out_h[b];
	if (ow <= 0 || oh <= 0 || w.w <= 0 || w.h <= 0 || w.x < 0 || w.y < 0 || w.x + w.w > sw || w.y + w.h > sh)
		return false;
	return w.w >= ow / zoom_in_factor && w.h >= oh / zoom_in_factor && w.w <= ow * zoom_out_factor &&
	       w.h <= oh * zoom_out_factor;
}

} // namespace

void video_dptz_layout(const video_dptz_sizes &s, const video_dptz_initial init[IAV_SRC_BUFFER_COUNT])
{
	for (int b = 0; b < IAV_SRC_BUFFER_COUNT; b++) {
		window w{init[b].x, init[b].y, init[b].w, init[b].h};
		int64_t sw, sh;
		source_of(s, b, &sw, &sh);
		/* The whole source, or a window that does not fit, is kept as
		 * "whole source" so it follows a later change of the source. */
		if (w.w <= 0 || (w.x == 0 && w.y == 0 && w.w == sw && w.h == sh) || !fits(s, b, w))
			w = window{};
		D.pending[b] = D.active[b] = w;
	}
}

long video_dptz_proc(const video_dptz_sizes &s, uint64_t request, iav_video_proc &vp)
{
	iav_dptz_window in = iav_dptz_get(vp);
	if (in.buf_id >= IAV_SRC_BUFFER_COUNT)
		return -EINVAL;
	const int b = static_cast<int>(in.buf_id);
	if (request == IAV_IOC_GET_VIDEO_PROC) {
		const window w = resolved(s, b, D.pending[b]);
		iav_dptz_window out{};
		out.buf_id = in.buf_id;
		out.input_x = static_cast<int32_t>(w.x);
		out.input_y = static_cast<int32_t>(w.y);
		out.input_width = static_cast<uint32_t>(w.w);
		out.input_height = static_cast<uint32_t>(w.h);
		out.output_width = static_cast<uint32_t>(s.out_w[b]);
		out.output_height = static_cast<uint32_t>(s.out_h[b]);
		iav_dptz_put(vp, out);
		return 0;
	}
	const window w{in.input_x, in.input_y, in.input_width, in.input_height};
	if (!fits(s, b, w)) {
		board_journal("boardd", "video dptz buffer %d window %lldx%lld at (%lld, %lld) refused", b,
			      static_cast<long long>(w.w), static_cast<long long>(w.h), static_cast<long long>(w.x),
			      static_cast<long long>(w.y));
		return -EINVAL;
	}
	D.pending[b] = w;
	return 0;
}

void video_dptz_apply(const video_dptz_sizes &s)
{
	for (int b = 0; b < IAV_SRC_BUFFER_COUNT; b++) {
		if (D.pending[b] == D.active[b])
			continue;
		D.active[b] = D.pending[b];
		const window w = resolved(s, b, D.active[b]);
		board_journal("boardd", "video dptz buffer %d window %lldx%lld at (%lld, %lld)", b,
			      static_cast<long long>(w.w), static_cast<long long>(w.h), static_cast<long long>(w.x),
			      static_cast<long long>(w.y));
	}
}

long video_dptz_ioctl(uint64_t request, std::vector<uint8_t> &arg)
{
	if (request == IAV_IOC_QUERY_ENC_BUF_CAP) {
		iav_enc_buf_cap cap{};
		memcpy(&cap, arg.data(), std::min(sizeof(cap), arg.size()));
		if (cap.buf_id >= IAV_SRC_BUFFER_COUNT)
			return -EINVAL;
		cap.max_zoom_in_factor = zoom_in_factor;
		cap.max_zoom_out_factor = zoom_out_factor;
		arg.resize(std::max(arg.size(), sizeof(cap)));
		memcpy(arg.data(), &cap, sizeof(cap));
		return 0;
	}
	return -ENOTTY;
}

void video_dptz_resource(const video_dptz_sizes &s, iav_system_resource *r)
{
	r->vsrc_id = 0;
	for (int b = 0; b < IAV_SRC_BUFFER_COUNT; b++) {
		r->buffer_max[b].width = static_cast<uint32_t>(std::max(s.max_w[b], 0));
		r->buffer_max[b].height = static_cast<uint32_t>(std::max(s.max_h[b], 0));
	}
}

void video_dptz_view(const video_dptz_sizes &s, int buffer, video_view *view, video_view *main_window)
{
	auto fraction = [&](int b) {
		video_view v;
		int64_t sw, sh;
		source_of(s, b, &sw, &sh);
		const window w = D.active[b];
		if (w.w <= 0 || sw <= 0 || sh <= 0)
			return v;
		v.x = static_cast<double>(w.x) / sw;
		v.y = static_cast<double>(w.y) / sh;
		v.w = static_cast<double>(w.w) / sw;
		v.h = static_cast<double>(w.h) / sh;
		return v;
	};
	const video_view main = fraction(0);
	*main_window = main;
	*view = video_view{};
	if (buffer < 0 || buffer >= IAV_SRC_BUFFER_COUNT)
		return;
	if (buffer == 0) {
		*view = main;
		return;
	}
	const video_view sub = fraction(buffer);
	*view = video_view{main.x + sub.x * main.w, main.y + sub.y * main.h, sub.w * main.w, sub.h * main.h};
}
