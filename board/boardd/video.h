/*
 * video.h - internals of boardd's video driver shared by its sources:
 * the test pattern (video_pattern.cpp) and the encoder (video_encoder.cpp)
 * that the driver (video_driver.cpp) runs on one thread per stream.
 */
#ifndef BOARD_BOARDD_VIDEO_H
#define BOARD_BOARDD_VIDEO_H

#include "board/boardd/video_cmd.h"
#include "platform/iav.h"
#include "platform/iav_dptz.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <string>
#include <vector>

/* ---- test pattern ---- */

/* Three 8-bit planes of a 4:2:0 picture. */
struct video_planes {
	uint8_t *y, *u, *v;
	int y_stride, u_stride, v_stride;
};

/* A window of a picture in fractions of its width and height. */
struct video_view {
	double x = 0, y = 0, w = 1, h = 1;
};

/* The privacy mask as the picture needs it (a copy of the driver's). */
struct video_mask_view {
	bool enabled = false;
	uint8_t y = 16, u = 128, v = 128;
	int unit = 16, grid_width = 0, grid_height = 0, pitch = 0;
	int buffer_width = 0, buffer_height = 0; /* the main buffer the grid covers */
	video_view main_window; /* the part of the input the main buffer shows */
	std::vector<uint8_t> bitmap;
	/* The edit frame: an outline in the mask's colour, main-buffer pixels. */
	bool frame = false;
	int frame_x = 0, frame_y = 0, frame_w = 0, frame_h = 0;
};

/* Where the moving box goes: across the scene (0), still with its centre
 * at x0 y0 (1), or across the region x0 y0 .. x1 y1 (2); in percent of the
 * scene. */
struct video_box_path {
	int mode = 0;
	int x0 = 0, y0 = 0, x1 = 100, y1 = 100;
};

/* "still X Y" or "region X0 Y0 X1 Y1": 0, or -1 with *why set. */
int video_box_path_parse(std::span<const std::string_view> args, video_box_path *out, std::string *why);

/* What one picture shows. The scene is drawn in the sensor's frame
 * (scene_width x scene_height) and mirrored by the sensor (mirror_h,
 * mirror_v) into the input picture; the stream's buffer window (view) of
 * that picture is scaled to the whole output, then flipped (hflip:
 * left-right, vflip: top-bottom) and, with rotate, turned 90 degrees
 * clockwise (width x height, the scene's size swapped when rotated). */
struct video_pattern_args {
	int width, height;
	int scene_width, scene_height;
	bool rotate, hflip, vflip;
	bool mirror_h = false, mirror_v = false;
	video_view view;
	int stream;
	uint64_t frame_num;
	double seconds;         /* stream time, moves the box */
	int light = 100;        /* 0 .. 100 */
	bool cover = false;     /* the lens covered: a dark, even picture */
	int blur = 0;           /* 0 .. 10: out of focus */
	bool box = true;        /* the moving box */
	video_box_path box_path;
	bool stamp = true;      /* frame counter and clock (not on canvases) */
	/* Colour of the picture after white balance: red and blue against
	 * green (1: neutral); the luma stays. */
	double tint_red = 1.0, tint_blue = 1.0;
	const char *clock_text; /* "HH:MM:SS" */
	const video_mask_view *mask;
};

/* Draws the pattern: a white square in the scene's top-left corner, colour
 * bars along its top (yellow at the left, blue at the right), the stream
 * number and frame counter and the time in digits, the moving box, and the
 * masked cells in the mask's colour. */
void video_pattern_draw(const video_planes &p, const video_pattern_args &a);

/* ---- encoder ---- */

struct video_enc_params {
	int codec;            /* video_codec */
	int width, height;    /* output size */
	int fps_num, fps_den; /* frame rate as a fraction */
	int gop;
	int bc;               /* 0 CBR, 1 VBR */
	int64_t bitrate;      /* CBR bit/s */
	int64_t vbr_min, vbr_max;
	int qp_min, qp_max;   /* 0 0: the encoder's own */
	int quality;          /* MJPEG 1 .. 99 */
	int profile;          /* H.264: 0 baseline, 1 main, 2 high */
};

struct video_encoder;
struct video_encoder_free {
	void operator()(video_encoder *e) const;
};
using video_encoder_ptr = std::unique_ptr<video_encoder, video_encoder_free>;

/* Opens an encoder, or nullptr with *err set. */
video_encoder_ptr video_encoder_open(const video_enc_params &p, std::string *err);

/* The encoder's input picture, to draw the next frame into. */
video_planes video_encoder_planes(video_encoder *e);

/* Encodes the picture drawn into the planes: the frame's bytes in *out and
 * whether it is a key (IDR or JPEG) frame. force_idr makes it an IDR frame.
 * Returns 0, or -1 with *err set. */
int video_encoder_encode(video_encoder *e, bool force_idr, std::vector<uint8_t> *out, bool *key,
			 std::string *err);

/* ---- the video-input frame clock (video_driver.cpp) ---- */

/* Frames the main stream has taken from the input so far (chip lock
 * held); every new one is announced with board_notify. */
uint64_t video_input_frames();

/* ---- overlays (video_overlay.cpp) ---- */

/* Where dev_mmap finds the overlay partition, and its length. */
constexpr uint64_t video_overlay_offset = 256ull << 20;
constexpr uint64_t video_overlay_length = 2ull << 20;
#define VIDEO_OVERLAY_STREAMS 4

/* The partition's memfd, made on the first call: 0, or -errno. */
int video_overlay_memory(int *fd);
/* Driver requests, under the chip lock: 0 or -errno. */
long video_overlay_set_insert(const iav_overlay_insert &rec);
long video_overlay_sync(const iav_mem_part_sync &part);

/* A stream's insert as an encoder thread blends it. */
struct video_overlay_view {
	bool enabled = false;
	iav_overlay_insert rec{};
	const uint8_t *mem = nullptr;
};
/* Under the chip lock. */
void video_overlay_view_of(int stream, video_overlay_view *view);
/* Mixes the enabled areas into a w x h picture by their colour tables' alpha. */
void video_overlay_blend(const video_planes &p, int w, int h, const video_overlay_view &view);
/* Writes the stream's overlay (w x h, the stream's size) as an RGBA PNG and
 * counts its pixels that are not fully transparent; under the chip lock.
 * 0, or -1 with *why. */
int video_overlay_dump(int stream, int w, int h, const char *path, long *visible, std::string *why);

/* ---- digital PTZ (video_dptz.cpp) ----
 * The input window of each source buffer: buffer 0 cuts it from the video
 * input, the others from buffer 0's picture. A window never set is the
 * whole source. Everything here runs under the chip lock. */

/* The sizes the windows depend on, as the driver has them now; an output
 * of 0 x 0 is a buffer that is off. */
struct video_dptz_sizes {
	int vin_w = 0, vin_h = 0;
	int out_w[IAV_SRC_BUFFER_COUNT] = {}, out_h[IAV_SRC_BUFFER_COUNT] = {};
	int max_w[IAV_SRC_BUFFER_COUNT] = {}, max_h[IAV_SRC_BUFFER_COUNT] = {};
};

/* A window the buffer layout asks for (binsize, binoffset); w 0: none. */
struct video_dptz_initial {
	int x = 0, y = 0, w = 0, h = 0;
};

/* The buffers were laid out anew: each window becomes its initial one when
 * that fits the source, else the whole source. */
void video_dptz_layout(const video_dptz_sizes &s, const video_dptz_initial init[IAV_SRC_BUFFER_COUNT]);
/* IAV_IOC_GET_VIDEO_PROC and IAV_IOC_CFG_VIDEO_PROC of the item: 0 or -errno. */
long video_dptz_proc(const video_dptz_sizes &s, uint64_t request, iav_video_proc &vp);
/* Puts the pending windows into effect. */
void video_dptz_apply(const video_dptz_sizes &s);
/* IAV_IOC_QUERY_ENC_BUF_CAP: 0 or -errno; -ENOTTY for any other request. */
long video_dptz_ioctl(uint64_t request, std::vector<uint8_t> &arg);
/* The video input and the buffers' largest sizes of the system resource. */
void video_dptz_resource(const video_dptz_sizes &s, iav_system_resource *r);
/* What a stream on buffer (-1: none) shows of the input picture, and what
 * the main buffer shows of it. */
void video_dptz_view(const video_dptz_sizes &s, int buffer, video_view *view, video_view *main_window);

#endif
