/*
 * video_overlay.cpp - the overlay partition of boardd's video driver: the
 * per-stream inserts camd sets, the blending of their areas into each
 * encoded picture, and "osd dump", which writes what a stream's overlay
 * holds as a PNG picture (colours premultiplied by their alpha).
 *
 * The inserts are guarded by the chip lock; the partition's bytes belong to
 * camd (it writes them through its mapping at any time), so the encoder
 * threads read them as they find them, as the chip's blender does.
 */
#include "board/boardd/video.h"
#include "board/boardd/video_cmd.h"
#include "board/common/journal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Keeps one shared overlay memory and one insert record per stream. The memory must be created
// first: until then inserts are refused and views stay disabled. An insert is checked when it is
// set, so blending and dumping index the memory without checking again. Both work from a view,
// which pairs a copy of the stream's record with a pointer to the live bytes.
struct overlay_state {
	int fd = -1;
	uint8_t *mem = nullptr;
	iav_overlay_insert insert[VIDEO_OVERLAY_STREAMS] = {};
};
overlay_state O;

bool area_inside(const iav_overlay_area &a)
{
	// A disabled area passes unchecked, so its offsets must not be used unless enable is tested
	// first, as the loops below do.
	if (!a.enable)
		return true;
	if (a.width <= 0 || a.height <= 0 || a.pitch < a.width || a.x < 0 || a.y < 0)
		return false;
	// Summed in 64 bits so that large offsets cannot wrap past the check. The 1024 bytes are 256
	// table entries of 4 bytes, enough for any pixel value.
	uint64_t end = uint64_t{a.data_offset} + uint64_t(a.pitch) * uint64_t(a.height);
	return end <= video_overlay_length && uint64_t{a.clut_offset} + 1024 <= video_overlay_length;
}

// The member order matches AV_PIX_FMT_RGBA in memory, because the dump copies this struct straight
// into the pixel buffer.
struct rgba {
	uint8_t r, g, b, a;
};

// A table entry is stored as V, U, Y, alpha. Luma 16 to 235 is stretched to 0 to 255: with U and V
// at 128, Y 235 gives white and Y 16 gives black.
rgba entry_rgba(const uint8_t *e)
{
	double v = e[0] - 128.0, u = e[1] - 128.0, y = (e[2] - 16.0) * 255.0 / 219.0;
	auto clip = [](double x) { return static_cast<uint8_t>(std::clamp(x, 0.0, 255.0)); };
	return {clip(y + 1.596 * v), clip(y - 0.392 * u - 0.813 * v), clip(y + 2.017 * u), e[3]};
}

int write_png(const char *path, int w, int h, const std::vector<uint8_t> &pixels, std::string *why)
{
	const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
	if (!codec) {
		*why = "no PNG encoder";
		return -1;
	}
	AVCodecContext *ctx = avcodec_alloc_context3(codec);
	AVFrame *frame = av_frame_alloc();
	AVPacket *pkt = av_packet_alloc();
	// Stays -1 until the file is written and closed, so every earlier failure reaches the shared
	// cleanup as an error.
	int r = -1;
	if (ctx && frame && pkt) {
		ctx->width = w;
		ctx->height = h;
		ctx->pix_fmt = AV_PIX_FMT_RGBA;
		ctx->time_base = AVRational{1, 1};
		frame->format = AV_PIX_FMT_RGBA;
		frame->width = w;
		frame->height = h;
		if (avcodec_open2(ctx, codec, nullptr) == 0 && av_frame_get_buffer(frame, 0) == 0) {
			// Copied row by row, since the frame's linesize may be wider than w * 4.
			for (int row = 0; row < h; row++)
				memcpy(frame->data[0] + static_cast<ptrdiff_t>(row) * frame->linesize[0],
				       pixels.data() + static_cast<size_t>(row) * w * 4, static_cast<size_t>(w) * 4);
			if (avcodec_send_frame(ctx, frame) == 0 && avcodec_receive_packet(ctx, pkt) == 0) {
				FILE *f = fopen(path, "wb");
				if (f) {
					bool ok = fwrite(pkt->data, 1, static_cast<size_t>(pkt->size), f) ==
						  static_cast<size_t>(pkt->size);
					// fclose is checked too, because buffered data may only fail to be written at
					// that point.
					r = (fclose(f) == 0 && ok) ? 0 : -1;
				}
				if (r < 0)
					*why = std::string(path) + ": " + strerror(errno);
			}
		}
		if (r < 0 && why->empty())
			*why = "PNG encoding failed";
	}
	av_packet_free(&pkt);
	av_frame_free(&frame);
	avcodec_free_context(&ctx);
	return r;
}

} // namespace

// Creates the memory on the first call; later calls hand out the same descriptor, which stays open
// here. Returns 0 or a negative errno.
int video_overlay_memory(int *fd)
{
	if (!O.mem) {
		int f = memfd_create("iav-overlay", MFD_CLOEXEC);
		if (f < 0)
			return -errno;
		void *p = MAP_FAILED;
		if (ftruncate(f, static_cast<off_t>(video_overlay_length)) == 0)
			p = mmap(nullptr, video_overlay_length, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
		if (p == MAP_FAILED) {
			// Saved before close, which may change errno.
			int err = errno;
			close(f);
			return -err;
		}
		O.fd = f;
		O.mem = static_cast<uint8_t *>(p);
	}
	*fd = O.fd;
	return 0;
}

long video_overlay_set_insert(const iav_overlay_insert &rec)
{
	if (rec.stream_id < 0 || rec.stream_id >= VIDEO_OVERLAY_STREAMS || !O.mem)
		return -EINVAL;
	// All areas are checked before anything is stored, so a refused record leaves the old one in
	// force.
	for (const iav_overlay_area &a : rec.area)
		if (!area_inside(a))
			return -EINVAL;
	iav_overlay_insert &old = O.insert[rec.stream_id];
	int before = 0, after = 0;
	for (int i = 0; i < IAV_OVERLAY_AREAS; i++) {
		before += old.enable && old.area[i].enable;
		after += rec.enable && rec.area[i].enable;
	}
	// Logged only when the number of active areas changes; moving or recolouring an area is
	// silent.
	if (before != after)
		board_journal("boardd", "video overlay stream %d: %d areas", rec.stream_id, after);
	old = rec;
	return 0;
}

// Only validates the range: the mapping is shared, so there is nothing to copy.
long video_overlay_sync(const iav_mem_part_sync &part)
{
	if (part.part_id != 0 && part.part_id != IAV_MEMBLOCK_OVERLAY)
		return -EINVAL;
	// Testing the offset first keeps the subtraction from wrapping.
	if (part.offset > video_overlay_length || part.length > video_overlay_length - part.offset)
		return -EINVAL;
	return 0;
}

void video_overlay_view_of(int stream, video_overlay_view *view)
{
	view->enabled = false;
	if (stream < 0 || stream >= VIDEO_OVERLAY_STREAMS || !O.mem)
		return;
	view->rec = O.insert[stream];
	view->mem = O.mem;
	view->enabled = view->rec.enable != 0;
}

void video_overlay_blend(const video_planes &p, int w, int h, const video_overlay_view &view)
{
	if (!view.enabled || !view.mem)
		return;
	for (const iav_overlay_area &a : view.rec.area) {
		if (!a.enable)
			continue;
		const uint8_t *data = view.mem + a.data_offset;
		const uint8_t *clut = view.mem + a.clut_offset;
		// Clips to the picture's right and bottom edges; an area wholly outside leaves the loops
		// empty. The left and top need no clipping, as negative positions were refused.
		int x1 = std::min(a.x + a.width, w), y1 = std::min(a.y + a.height, h);
		for (int y = a.y; y < y1; y++) {
			const uint8_t *src = data + static_cast<size_t>(y - a.y) * a.pitch;
			uint8_t *dst = p.y + static_cast<ptrdiff_t>(y) * p.y_stride;
			for (int x = a.x; x < x1; x++) {
				const uint8_t *e = clut + 4 * src[x - a.x];
				// Alpha 255 replaces the pixel and 0 keeps it. Alpha 128 with luma 235 over 16
				// gives (30080 + 2032) / 255 = 125.
				dst[x] = static_cast<uint8_t>((e[3] * e[2] + (255 - e[3]) * dst[x]) / 255);
			}
		}
		/* Chroma: each sample takes the area pixel at its top-left corner. */
		for (int y = (a.y + 1) & ~1; y < y1; y += 2) {
			const uint8_t *src = data + static_cast<size_t>(y - a.y) * a.pitch;
			uint8_t *du = p.u + static_cast<ptrdiff_t>(y / 2) * p.u_stride;
			uint8_t *dv = p.v + static_cast<ptrdiff_t>(y / 2) * p.v_stride;
			// Rounds up to an even column: an area at x = 5 starts at picture column 6, which is
			// chroma sample 2 + 1 = 3 and source column 1.
			for (int x = (a.x + 1) & ~1; x < x1; x += 2) {
				const uint8_t *e = clut + 4 * src[x - a.x];
				du[x / 2] = static_cast<uint8_t>((e[3] * e[1] + (255 - e[3]) * du[x / 2]) / 255);
				dv[x / 2] = static_cast<uint8_t>((e[3] * e[0] + (255 - e[3]) * dv[x / 2]) / 255);
			}
		}
	}
}

int video_overlay_dump(int stream, int w, int h, const char *path, long *visible, std::string *why)
{
	*visible = 0;
	video_overlay_view view;
	video_overlay_view_of(stream, &view);
	if (stream < 0 || stream >= VIDEO_OVERLAY_STREAMS || !O.mem) {
		*why = "no such stream";
		return -1;
	}
	if (w <= 0 || h <= 0) {
		/* A stream without a format: the picture just holds its areas. */
		w = h = 0;
		// Sized from the enabled areas even if the insert as a whole is off; the result is then a
		// fully transparent picture.
		for (const iav_overlay_area &a : view.rec.area)
			if (a.enable) {
				w = std::max(w, a.x + a.width);
				h = std::max(h, a.y + a.height);
			}
		if (w <= 0 || h <= 0) {
			*why = "stream has no overlay";
			return -1;
		}
	}
	// Zero filled, so pixels outside the areas stay transparent.
	std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4, 0);
	if (view.enabled)
		for (const iav_overlay_area &a : view.rec.area) {
			if (!a.enable)
				continue;
			for (int y = a.y; y < std::min(a.y + a.height, h); y++)
				for (int x = a.x; x < std::min(a.x + a.width, w); x++) {
					uint8_t v = view.mem[a.data_offset + static_cast<size_t>(y - a.y) * a.pitch + (x - a.x)];
					rgba c = entry_rgba(view.mem + a.clut_offset + 4 * v);
					/* premultiplied, so that a reader dropping the alpha sees the
					 * overlay on black */
					c.r = static_cast<uint8_t>(c.r * c.a / 255);
					c.g = static_cast<uint8_t>(c.g * c.a / 255);
					c.b = static_cast<uint8_t>(c.b * c.a / 255);
					// Overwrites rather than blends: where areas overlap, the later one shows.
					memcpy(&pixels[(static_cast<size_t>(y) * w + x) * 4], &c, 4);
					*visible += c.a != 0;
				}
		}
	return write_png(path, w, h, pixels, why);
}
