/*
 * amba_dptz.cpp - the digital PTZ back end.
 *
 * Sections: driver access; relative moves; absolute moves and reset;
 * queries.
 */
#include "component/hal-ambarella/amba_dptz.h"

#include <algorithm>
#include <cstdio>

#include "component/hal-ambarella/amba_video.h"
#include "platform/iav_dptz.h"
#include "platform/platform.h"

namespace {

/* ================================ driver access ================================ */

int32_t g_test_fd = -2;

// The value -2 means no override, so a test can set -1 to act out a device that failed to open.
int32_t iav_fd(const char *caller)
{
	int32_t fd = g_test_fd != -2 ? g_test_fd : amvideo_get_iav_fd();
	if (fd < 0)
		fprintf(stderr, "%s: fd_iav is -1!\n", caller);
	return fd;
}

// The buffer number has to be packed into the request first, since it tells the driver whose
// window to return. w is written only on success.
bool get_window(int32_t fd, int32_t buffer, iav_dptz_window *w)
{
	iav_video_proc vp{};
	iav_dptz_window in{};
	in.buf_id = static_cast<uint32_t>(buffer);
	iav_dptz_put(vp, in);
	if (dev_ioctl(fd, IAV_IOC_GET_VIDEO_PROC, &vp) < 0) {
		perror("IAV_IOC_GET_VIDEO_PROC");
		return false;
	}
	*w = iav_dptz_get(vp);
	return true;
}

// Takes two driver calls: the first hands over the new window, the second applies it, with a mask
// that holds only the digital PTZ bit. A failure of the second returns -1 although the first was
// accepted.
int32_t set_window(int32_t fd, const iav_dptz_window &w)
{
	iav_video_proc vp{};
	iav_dptz_put(vp, w);
	if (dev_ioctl(fd, IAV_IOC_CFG_VIDEO_PROC, &vp) < 0) {
		perror("IAV_IOC_CFG_VIDEO_PROC");
		return -1;
	}
	if (dev_ioctl(fd, IAV_IOC_APPLY_VIDEO_PROC, 1ul << IAV_VIDEO_PROC_DPTZ) < 0) {
		perror("IAV_IOC_APPLY_VIDEO_PROC");
		return -1;
	}
	return 0;
}

bool get_resource(int32_t fd, iav_system_resource *r)
{
	*r = {};
	r->encode_mode = IAV_ENCODE_CURRENT_MODE;
	if (dev_ioctl(fd, IAV_IOC_GET_SYSTEM_RESOURCE, r) < 0) {
		perror("IAV_IOC_GET_SYSTEM_RESOURCE");
		return false;
	}
	return true;
}

// Needs two queries, because the video source id that selects the input comes from the system
// resource record. The outputs stay untouched when either fails.
bool get_vin_size(int32_t fd, int32_t *width, int32_t *height)
{
	iav_system_resource r;
	if (!get_resource(fd, &r))
		return false;
	iav_vin_videoinfo info{};
	info.vsrc_id = r.vsrc_id;
	if (dev_ioctl(fd, IAV_IOC_VIN_GET_VIDEOINFO, &info) < 0) {
		perror("IAV_IOC_VIN_GET_VIDEOINFO");
		return false;
	}
	*width = info.width;
	*height = info.height;
	return true;
}

bool get_cap(int32_t fd, int32_t buffer, iav_enc_buf_cap *cap)
{
	*cap = {};
	cap->buf_id = static_cast<uint32_t>(buffer);
	if (dev_ioctl(fd, IAV_IOC_QUERY_ENC_BUF_CAP, cap) < 0) {
		perror("IAV_IOC_QUERY_ENC_BUF_CAP");
		return false;
	}
	return true;
}

/* The picture a buffer's window is cut from: the video input for the main
 * buffer, the main buffer's output for the others. */
bool source_size(int32_t fd, int32_t buffer, int32_t *width, int32_t *height)
{
	if (buffer == 0)
		return get_vin_size(fd, width, height);
	iav_dptz_window main{};
	if (!get_window(fd, 0, &main))
		return false;
	*width = static_cast<int32_t>(main.output_width);
	*height = static_cast<int32_t>(main.output_height);
	return true;
}

// Lowers lo to hi when the range is empty, since std::clamp is undefined for hi below lo. The flag
// is only ever set, not cleared, so one flag can collect the result of several calls.
int32_t clamp_reporting(int32_t v, int32_t lo, int32_t hi, bool *clamped)
{
	if (hi < lo)
		lo = hi;
	int32_t c = std::clamp(v, lo, hi);
	if (c != v)
		*clamped = true;
	return c;
}

} // namespace

/* ================================ relative moves ================================ */

int32_t dptz_pan_tilt_move_rel(int32_t buffer, int32_t pan, int32_t tilt)
{
	int32_t fd = iav_fd(__func__);
	if (fd < 0)
		return -1;
	if (buffer < 0 || buffer > 6) {
		fprintf(stderr, "dptz_pan_tilt_move_rel failed, buffer_id: %d is an invalid value.\n", buffer);
		return -1;
	}
	iav_dptz_window w{};
	int32_t src_w = 0, src_h = 0;
	if (!get_window(fd, buffer, &w) || !source_size(fd, buffer, &src_w, &src_h)) {
		if (buffer == 0)
			fprintf(stderr, "dptz_pan_tilt_move_rel main Failed to do pan / tilt for DPTZ type I!\n");
		else
			fprintf(stderr, "dptz_pan_tilt_move_rel buffer_id=%d Failed to do pan / tilt for DPTZ type II!\n",
				buffer);
		return -1;
	}
	// The largest offsets at which the window still lies inside its source. One step is 1/80 of
	// that travel, but at least 4 across and 2 down, so that it survives the alignment below. A
	// 960x540 window in a 1920x1080 source has 960 and 540 to travel, giving steps of 12 and 6.
	const int32_t max_x = src_w - static_cast<int32_t>(w.input_width);
	const int32_t max_y = src_h - static_cast<int32_t>(w.input_height);
	const int32_t dx = std::max(max_x / 80, 4), dy = std::max(max_y / 80, 2);
	fprintf(stderr, "dptz_pan_tilt_move_rel, dx: %d, dy: %d\n", dx, dy);
	/* 64-bit so that huge step counts cannot wrap before the clamp. */
	auto fit = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2)); };
	// Offsets are rounded down to a multiple of 4 across and of 2 down. Tilt is subtracted because
	// y grows downwards, so a positive tilt moves the window up.
	int32_t x = fit(w.input_x + static_cast<int64_t>(pan) * dx) & ~3;
	int32_t y = fit(w.input_y - static_cast<int64_t>(tilt) * dy) & ~1;
	bool clamped = false;
	x = clamp_reporting(x, 0, max_x, &clamped);
	y = clamp_reporting(y, 0, max_y, &clamped);
	if (clamped)
		fprintf(stderr, "dptz_pan_tilt_move_rel buffer_id=%d out of range, clamped to (%d, %d)\n", buffer, x, y);
	fprintf(stderr, "dptz_pan_tilt_move_rel buffer_id=%d, pan / tilt to (%d, %d)!\n", buffer, x, y);
	w.input_x = x;
	w.input_y = y;
	if (set_window(fd, w) != 0)
		return -1;
	// A clamped move has been carried out up to the edge and still returns -1, so callers cannot
	// take -1 to mean that the window stayed where it was.
	return clamped ? -1 : 0;
}

// Zooms by resizing the input window while the output size stays the same: a positive zoom widens
// the window and shows more of the scene, a negative one narrows it and enlarges the detail.
int32_t dptz_zoom_move_rel(int32_t buffer, int32_t zoom)
{
	int32_t fd = iav_fd(__func__);
	if (fd < 0)
		return -1;
	if (buffer < 0 || buffer > 6) {
		fprintf(stderr, "dptz_zoom_move_rel failed, buffer_id: %d is an invalid value.\n", buffer);
		return -1;
	}
	iav_dptz_window w{};
	iav_enc_buf_cap cap{};
	int32_t src_w = 0, src_h = 0;
	if (!get_window(fd, buffer, &w) || !source_size(fd, buffer, &src_w, &src_h) || !get_cap(fd, buffer, &cap))
		return -1;
	const int32_t out_w = static_cast<int32_t>(w.output_width), out_h = static_cast<int32_t>(w.output_height);
	fprintf(stderr, "dptz_zoom_move_rel buffer_id=%d input %dx%d, output %dx%d\n", buffer, src_w, src_h, out_w,
		out_h);
	fprintf(stderr, "dptz_zoom_move_rel zoom in x%u, zoom out x%u\n", cap.max_zoom_in_factor,
		cap.max_zoom_out_factor);
	// The largest input window is the output size times the zoom-out factor, rounded down to a
	// multiple of 4, but no more than the source. With output 1280, factor 2 and source 1920 the
	// product is 2560 and the limit 1920.
	auto limit = [](int32_t source, int32_t output, uint32_t factor) {
		int64_t most = (static_cast<int64_t>(output) * factor) & ~int64_t{3};
		return static_cast<int32_t>(std::min<int64_t>(source, most));
	};
	const int32_t max_w = limit(src_w, out_w, cap.max_zoom_out_factor);
	const int32_t max_h = limit(src_h, out_h, cap.max_zoom_out_factor);
	const uint32_t in = cap.max_zoom_in_factor;
	// The smallest window is the output size divided by the zoom-in factor, rounded up to a
	// multiple of 4: 1080 / 8 = 135 becomes 136. A factor of 0 sets no lower limit and must not
	// reach the division.
	const int32_t min_w = in ? (static_cast<int32_t>(out_w / in) + 3) & ~3 : 0;
	const int32_t min_h = in ? (static_cast<int32_t>(out_h / in) + 3) & ~3 : 0;
	const int32_t step_w = std::max(max_w / 80, 8), step_h = std::max(max_h / 80, 4);
	fprintf(stderr, "dptz_zoom_move_rel, step_w: %d, step_h: %d\n", step_w, step_h);
	auto fit = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2)); };
	// The factor 2 moves both opposite edges by one step per unit of zoom. From a 1920x1080 window
	// with the same maximum the steps are 24 and 13, so zoom -1 gives 1872x1054 after rounding up
	// to the alignment.
	int32_t nw = fit(w.input_width + 2 * static_cast<int64_t>(zoom) * step_w + 3) & ~3;
	int32_t nh = fit(w.input_height + 2 * static_cast<int64_t>(zoom) * step_h + 1) & ~1;
	bool clamped = false;
	// The upper limit wins when the two contradict each other, so the result never exceeds hi.
	auto bound = [&](int32_t v, int32_t lo, int32_t hi) {
		if (v < lo) {
			clamped = true;
			return lo <= hi ? lo : hi;
		}
		if (v > hi) {
			clamped = true;
			return hi;
		}
		return v;
	};
	nw = bound(nw, min_w, max_w);
	nh = bound(nh, min_h, max_h);
	if (clamped)
		fprintf(stderr, "dptz_zoom_move_rel buffer_id=%d Failed out of range %dx%d < %dx%d or > %dx%d\n", buffer,
			nw, nh, min_w, min_h, max_w, max_h);
	/* The window keeps its centre, as far as the edges let it. */
	auto place = [](int32_t at, int32_t old_size, int32_t size, int32_t most, int32_t align) {
		// Half the size difference is added to the old offset: going from 1920 to 1872 at offset 0
		// gives 960 - 936 = 24.
		int32_t v = at + old_size / 2 - size / 2;
		if (v < 0)
			v = 0;
		if (v + size > most)
			v = most - size;
		// Here align is the mask of bits to clear, 3 or 1. Rounding down can only move the window
		// towards the origin, so it cannot push the far edge out again.
		return std::max(v, 0) & ~align;
	};
	const int32_t x = place(w.input_x, static_cast<int32_t>(w.input_width), nw, max_w, 3);
	const int32_t y = place(w.input_y, static_cast<int32_t>(w.input_height), nh, max_h, 1);
	fprintf(stderr, "dptz_zoom_move_rel buffer_id=%d zoom to (%d, %d) %dx%d!\n", buffer, x, y, nw, nh);
	w.input_x = x;
	w.input_y = y;
	w.input_width = static_cast<uint32_t>(nw);
	w.input_height = static_cast<uint32_t>(nh);
	if (set_window(fd, w) != 0)
		return -1;
	return clamped ? -1 : 0;
}

// The zoom runs even when the pan/tilt failed or was clamped, and it reads the window afresh, so
// it starts from the position the first move left. The result is 0 only when neither part failed
// or hit a limit.
int32_t dptz_ptz_move_rel(int32_t buffer, int32_t pan, int32_t tilt, int32_t zoom)
{
	int32_t a = dptz_pan_tilt_move_rel(buffer, pan, tilt);
	int32_t b = dptz_zoom_move_rel(buffer, zoom);
	return a == 0 && b == 0 ? 0 : -1;
}

/* ================================ absolute moves and reset ================================ */

namespace {

/* Sets buffer's window to (x, y, width, height), aligned, when it fits the
 * buffer's source picture. */
int32_t place_window(int32_t fd, int32_t buffer, int64_t x, int64_t y, int64_t width, int64_t height)
{
	// The current window is read first so that its output fields go back unchanged; only the four
	// input fields are replaced.
	iav_dptz_window w{};
	int32_t src_w = 0, src_h = 0;
	if (!get_window(fd, buffer, &w) || !source_size(fd, buffer, &src_w, &src_h))
		return -1;
	// Sizes are rounded up and offsets down: x 5 with width 10 becomes x 4 with width 12.
	width = (width + 3) & ~int64_t{3};
	height = (height + 1) & ~int64_t{1};
	x &= ~int64_t{3};
	y &= ~int64_t{1};
	// Tested on the aligned values, in 64 bits so that the sums cannot wrap. Unlike the relative
	// moves, a window that does not fit is refused and the driver's setting stays as it was.
	if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > src_w || y + height > src_h) {
		if (buffer != 0)
			fprintf(stderr, "dptz_for_sub_buffer, buf_id=%d, (DPTZ Type II) Zoom Window is out of range %lldx%lld\n",
				buffer, static_cast<long long>(width), static_cast<long long>(height));
		return -1;
	}
	if (buffer != 0)
		fprintf(stderr, "dptz_for_sub_buffer, buf_id=%d, (DPTZ Type II) zoom window size : %lldx%lld, offset : (%lld,%lld)\n",
			buffer, static_cast<long long>(width), static_cast<long long>(height), static_cast<long long>(x),
			static_cast<long long>(y));
	w.input_x = static_cast<int32_t>(x);
	w.input_y = static_cast<int32_t>(y);
	w.input_width = static_cast<uint32_t>(width);
	w.input_height = static_cast<uint32_t>(height);
	return set_window(fd, w);
}

} // namespace

int32_t dptz_move_abs(int32_t buffer, int32_t x, int32_t y, int32_t width, int32_t height)
{
	int32_t fd = iav_fd(__func__);
	if (fd < 0)
		return -1;
	// Negative numbers are refused before the modulo, which would keep their sign. Numbers past
	// the last buffer wrap round: IAV_SRC_BUFFER_COUNT itself means buffer 0.
	if (buffer < 0) {
		fprintf(stderr, "dptz_move_abs failed, buffer_id: %d is an invalid value.\n", buffer);
		return -1;
	}
	return place_window(fd, buffer % IAV_SRC_BUFFER_COUNT, x, y, width, height);
}

// Resets by selecting the whole source picture. For a buffer other than the main one that is the
// main buffer's output, so its view still depends on how the main window is zoomed.
int32_t dptz_rest_default(int32_t buffer)
{
	int32_t fd = iav_fd(__func__);
	if (fd < 0)
		return -1;
	if (buffer < 0) {
		fprintf(stderr, "dptz_rest_default failed, buffer_id: %d is an invalid value.\n", buffer);
		return -1;
	}
	buffer %= IAV_SRC_BUFFER_COUNT;
	int32_t src_w = 0, src_h = 0;
	if (!source_size(fd, buffer, &src_w, &src_h))
		return -1;
	return place_window(fd, buffer, 0, 0, src_w, src_h);
}

/* ================================ queries ================================ */

int32_t dptz_get_area(int32_t buffer, int32_t *x, int32_t *y, int32_t *width, int32_t *height)
{
	if (!x || !y || !width || !height) {
		fprintf(stderr, "dptz_get_area failed, buffer_id: %d, p_x || p_y || p_w || p_h is NULL!\n", buffer);
		return -1;
	}
	int32_t fd = iav_fd(__func__);
	iav_dptz_window w{};
	// Buffer numbers do not wrap here as they do in the absolute moves; one past the end is an
	// error and leaves the outputs unwritten.
	if (fd < 0 || buffer < 0 || buffer >= IAV_SRC_BUFFER_COUNT || !get_window(fd, buffer, &w))
		return -1;
	*x = w.input_x;
	*y = w.input_y;
	*width = static_cast<int32_t>(w.input_width);
	*height = static_cast<int32_t>(w.input_height);
	fprintf(stderr, "dptz_get_area, buffer_id: %d (%d, %d) %dx%d\n", buffer, *x, *y, *width, *height);
	return 0;
}

int32_t dptz_get_main_buffer_conf(int32_t *vin_width, int32_t *vin_height, int32_t *vout_width, int32_t *vout_height)
{
	if (!vin_width || !vin_height || !vout_width || !vout_height) {
		fprintf(stderr, "dptz_get_main_buffer_conf failed, p_vin_w || p_vin_h || p_vout_w || p_vout_h is NULL!\n");
		return -1;
	}
	int32_t fd = iav_fd(__func__);
	iav_dptz_window main{};
	// The input size is fetched last because get_vin_size writes straight to the caller's
	// variables; in this order a failure leaves all four untouched.
	if (fd < 0 || !get_window(fd, 0, &main) || !get_vin_size(fd, vin_width, vin_height))
		return -1;
	*vout_width = static_cast<int32_t>(main.output_width);
	*vout_height = static_cast<int32_t>(main.output_height);
	return 0;
}

int32_t dptz_get_buffer_conf(dptz_buffer_conf *conf, int32_t count)
{
	if (!conf) {
		fprintf(stderr, "dptz_get_buffer_conf failed, p_buffer_conf is NULL!\n");
		return -1;
	}
	int32_t fd = iav_fd(__func__);
	if (fd < 0)
		return -1;
	iav_system_resource r{};
	get_resource(fd, &r); /* a failed query leaves every size 0 */
	// Fills at most count entries, and no more than there are buffers. The sizes are the maximum
	// ones from the resource record, not those of the current windows.
	for (int32_t i = 0; i < count && i < IAV_SRC_BUFFER_COUNT; ++i) {
		conf[i].width = static_cast<int32_t>(r.buffer_max[i].width);
		conf[i].height = static_cast<int32_t>(r.buffer_max[i].height);
		fprintf(stderr, "buffer[%d] size is %dx%d.\n", i, conf[i].width, conf[i].height);
	}
	return 0;
}

/* ================================ test hooks ================================ */

void dptz_test_set_iav_fd(int32_t fd)
{
	// Setting -2 returns to the real driver descriptor.
	g_test_fd = fd;
}

// Designated initialisers must follow the order in which the struct declares its slots, so a new
// entry goes at its declared place.
const hal_dptz_backend amba_dptz_backend = {
	.pan_tilt_move_rel = dptz_pan_tilt_move_rel,
	.zoom_move_rel = dptz_zoom_move_rel,
	.get_ptz_area = dptz_get_area,
	.move_abs = dptz_move_abs,
	.rest_default = dptz_rest_default,
	.ptz_get_main_buffer_conf = dptz_get_main_buffer_conf,
	.ptz_get_buffer_conf = dptz_get_buffer_conf,
};
