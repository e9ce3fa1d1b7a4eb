/*
 * Draws text windows over the encoder's streams by writing colour-table indexes into a mapped
 * overlay partition and telling the driver where the windows lie. Init maps the partition and
 * fills its colour tables; windows are then created with rects in ten-thousandths of the picture.
 * Starting the service turns those rects into pixels and hands out bitmap space, and only then can
 * text be drawn or a window moved. The state hangs off one global context that init creates and
 * deinit frees.
 */
#include "component/hal-ambarella/amba_osd.h"
#include "component/hal-ambarella/amba_video_setting.h"

#include "common_functions/common_log.h"
#include "component/hal-ambarella/amba_video.h"
#include "component/image/hal_osd.h"
#include "platform/iav.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr int32_t k_streams = 4;
constexpr int32_t k_areas = 4;

struct amba_osd_area {
	int32_t id = 0;
	int32_t created = 0;
	int32_t enable = 0;
	int32_t rect[4] = {};  /* 1/10000 */
	int32_t pixel[4] = {}; /* x, y, width, height in pixels */
	// Points into the mapped partition, so it is not freed on its own; null while the area has no
	// place there. One byte per pixel, hence size is pixel width times pixel height.
	uint8_t *bitmap = nullptr;
	int32_t size = 0;
	// Counted from the start of the partition, not of the data region: the first bitmap has
	// AMBA_OSD_CLUT_REGION here.
	int32_t data_offset = 0;
	int32_t clut_offset = 0;
};

struct amba_osd_stream {
	int32_t has_areas = 0;
	int32_t width = 0, height = 0;
	amba_osd_area areas[k_areas];
};

struct amba_osd_context {
	int32_t started = 0;
	std::mutex lock; /* create_window, start_service, set_win_param, draw_font */
	int32_t fd = -1;
	uint8_t *overlay = nullptr;
	uint8_t *clut = nullptr;
	uint8_t *data = nullptr;
	int32_t total_length = 0;
	int32_t clut_size = AMBA_OSD_CLUT_REGION;
	int32_t data_size = 0;
	int32_t used_data = 0;
	amba_osd_stream streams[k_streams];
	// The rotation the layout was made with, kept so that later moves and drawing use the same
	// geometry.
	int32_t rotate[k_streams] = {};
};

amba_osd_context *g_osd = nullptr;

// Members stand in the order in which a table entry takes its first three bytes.
struct yuv {
	uint8_t v, u, y;
};
constexpr yuv k_colours[8] = {
	{240, 90, 82}, {128, 128, 235}, {110, 240, 41}, {34, 54, 145},
	{146, 16, 210}, {128, 128, 0},  {16, 166, 170}, {222, 202, 107},
};

// Rotations in which the text line runs along the bitmap's height instead of its width.
bool turned(int32_t r) { return r == 1 || r == 3 || r == 5 || r == 7; }
// Clearing low bits rounds down for negative values too: floor4(-3) is -4.
int32_t floor4(int64_t v) { return static_cast<int32_t>(v) & ~3; }
int32_t floor32(int64_t v) { return static_cast<int32_t>(v) & ~31; }

bool bad_index(int32_t stream, int32_t area)
{
	return stream < 0 || stream >= k_streams || area < 0 || area >= k_areas;
}

/* Width and height of a stream as the encoder runs it. */
bool stream_size(int32_t stream, int32_t *w, int32_t *h, int32_t *rotate)
{
	video_setting vs{};
	if (amvideo_get_stream_status(&vs, 0) != 0)
		return false;
	*w = vs.sensors[0].streams[stream].width;
	*h = vs.sensors[0].streams[stream].height;
	if (rotate)
		*rotate = vs.sensors[0].orientation;
	// A stream without a size counts as a failure, so a caller that got true may divide by the
	// width.
	return *w > 0 && *h > 0;
}

// Builds one record from all areas of the stream, so a change to one area sends its neighbours
// again with their stored values. The stream itself is enabled only when the caller wants it and
// at least one area can be blended.
int32_t send_insert(amba_osd_context *c, int32_t stream, int32_t stream_enable)
{
	const amba_osd_stream &s = c->streams[stream];
	iav_overlay_insert rec{};
	rec.stream_id = stream;
	int32_t any = 0;
	for (int32_t i = 0; i < k_areas; i++) {
		const amba_osd_area &a = s.areas[i];
		iav_overlay_area &o = rec.area[i];
		o.x = a.pixel[0];
		o.y = a.pixel[1];
		o.width = a.pixel[2];
		// Rows are packed without padding, which is also what place() assumes when it multiplies
		// the row by B.
		o.pitch = a.pixel[2];
		o.height = a.pixel[3];
		o.total_size = static_cast<uint32_t>(a.size);
		o.clut_offset = static_cast<uint32_t>(a.clut_offset);
		o.data_offset = static_cast<uint32_t>(a.data_offset);
		/* An area without a place in the partition is never blended. */
		o.enable = (a.enable && a.pixel[2] > 0 && a.pixel[3] > 0 && a.bitmap) ? 1 : 0;
		if (a.pixel[2] > 0 && a.pixel[3] > 0)
			printf("Stream: %d/%d, enable:%d/%d,\n info: (%d,%d), %dx%d,\n clut_offset: %lu,\n yuv_offset: %lu,\n"
			       " Total_Size: %d,\n",
			       stream, i, stream_enable, o.enable, o.x, o.y, o.width, o.height,
			       static_cast<unsigned long>(o.clut_offset), static_cast<unsigned long>(o.data_offset),
			       a.size);
		any |= static_cast<int32_t>(o.enable);
	}
	rec.enable = (stream_enable && any) ? 1 : 0;
	if (dev_ioctl(c->fd, IAV_IOC_SET_OVERLAY_INSERT, &rec) < 0) {
		perror("IAV_IOC_SET_OVERLAY_INSERT");
		CAMD_LOG(CLOG_ERROR, "AMBA_OSD: xxxxxxxxxx stream:%d/%d IAV_IOC_SET_OVERLAY_INSERT Fail xxxxxxxxxx\n",
			 stream, stream_enable);
		return -1;
	}
	return 0;
}

/* Where block pixel (row i, column j) of the cell at line position pos lies
 * in a B x A bitmap, and whether glyph rows are taken bottom first. */
size_t place(int32_t r, int32_t B, int32_t A, int32_t pos, int32_t i, int32_t j)
{
	int32_t bx, by;
	// Example for r = 1 with B = 32, A = 100, pos = 10, i = 2, j = 3: bx = 2, by = 100 - 1 - 13 =
	// 86, so byte 86 * 32 + 2 = 2754, and the text climbs from the bottom edge. Rotation 2 shares
	// its formula with 4, and 6 with 0; they differ in the row flip that amba_osd_paint_cells
	// does.
	switch (r) {
	case 2:
	case 4: bx = B - 1 - (pos + j); by = i; break;
	case 1: bx = i; by = A - 1 - (pos + j); break;
	case 5: bx = i; by = pos + j; break;
	case 3: bx = B - 1 - i; by = pos + j; break;
	case 7: bx = B - 1 - i; by = A - 1 - (pos + j); break;
	default: bx = pos + j; by = i; break;
	}
	return static_cast<size_t>(by) * static_cast<size_t>(B) + static_cast<size_t>(bx);
}

} // namespace

// Packs colour and opacity into one table index: the low three bits are the colour, the upper five
// a transparency level from 0 (opaque) to 31 (invisible). Colour 2 at opacity 128 gives level 4064
// / 255 + 1 = 16 and index 2 + 128 = 130, whose table entry has alpha 128. An unknown colour gives
// 255, one of the invisible entries.
uint8_t amba_osd_pixel_value(int32_t colour, int32_t opacity)
{
	if (colour < 0 || colour > 7)
		return 255;
	opacity = std::clamp(opacity, 0, 255);
	if (opacity == 255)
		return static_cast<uint8_t>(colour);
	if (opacity == 0)
		return static_cast<uint8_t>((colour - 8) & 0xff);
	// Opacity 1 works out to level 32, which would wrap in the byte to the opaque colour; the cap
	// holds it at 31.
	int32_t level = std::min((8160 - 32 * opacity) / 255 + 1, 31);
	return static_cast<uint8_t>(colour + 8 * level);
}

// Fills 256 entries of four bytes (V, U, Y, alpha). The layout must match amba_osd_pixel_value:
// index modulo 8 picks the colour, index / 8 the transparency level.
void amba_update_overlay_clut_data(uint8_t *table)
{
	for (int32_t i = 0; i < 256; i++) {
		uint8_t *e = table + 4 * i;
		// The formula below would leave level 31 an alpha of 255 - 247 = 8, a faint tint, so the
		// last eight entries are set to alpha 0 by hand.
		if (i >= 248) {
			e[0] = 128, e[1] = 128, e[2] = 235, e[3] = 0;
			continue;
		}
		const yuv &c = k_colours[i % 8];
		e[0] = c.v, e[1] = c.u, e[2] = c.y;
		e[3] = static_cast<uint8_t>(255 - (i / 8) * 255 / 32);
	}
}

// Turns a rect in ten-thousandths, given as the reader of the text sees it, into a pixel window of
// the W x H stream under rotation r. The rect is cut in place where it passes 10000, so callers
// that need the old values pass a copy. An unknown r keeps the incoming pixel values and merely
// bounds them, which is why pixel is read as well as written.
int32_t amba_convert_win_info_by_rotate_type(int32_t W, int32_t H, int32_t r, int32_t rect[4], int32_t pixel[4])
{
	if (W <= 0 || H <= 0)
		return -1;
	int64_t x = rect[0], y = rect[1];
	if (x + rect[2] > 10000)
		rect[2] = static_cast<int32_t>(10000 - x);
	if (y + rect[3] > 10000)
		rect[3] = static_cast<int32_t>(10000 - y);
	int64_t w = rect[2], h = rect[3];
	int32_t px = pixel[0], py = pixel[1], pw = pixel[2], ph = pixel[3];
	switch (r) {
	case 0:
	case 6:
	case 2:
	case 4:
		// For 1920 x 1080, r = 0 and rect (500, 500, 3000, 500): width 576 is a multiple of 32 and
		// stays, height 54 becomes 52, x is 96 and y goes from 54 to 52.
		pw = floor32(w * W / 10000);
		ph = floor4(h * H / 10000);
		px = (r == 0 || r == 6) ? floor4(x * W / 10000) : floor4(W - w * W / 10000 - x * W / 10000);
		py = (r == 0 || r == 2) ? floor4(y * H / 10000) : floor4(H - h * H / 10000 - y * H / 10000);
		break;
	case 1:
	case 5:
	case 3:
	case 7:
		// The axes swap: the rect's height sets the pixel width and its width the pixel height.
		// For 1080 x 1920, r = 1 and the same rect (500, 500, 3000, 500), width 54 becomes 32,
		// height is 576, x is 52 and y is 1920 - 96 - 576 = 1248.
		pw = floor32(h * W / 10000);
		ph = floor4(w * H / 10000);
		px = (r == 1 || r == 5) ? floor4(y * W / 10000) : floor4(W - y * W / 10000 - pw);
		py = (r == 5 || r == 3) ? floor4(x * H / 10000) : floor4(H - x * H / 10000 - ph);
		break;
	default:
		break;
	}
	if (px < 0)
		px = 0;
	if (py < 0)
		py = 0;
	// Rounding down can leave nothing of a small window; a minimum size keeps it in being.
	if (pw == 0)
		pw = 32;
	if (ph == 0)
		ph = 8;
	/* Sizes beyond the picture cannot be placed anywhere: cut them. */
	pw = std::min(pw, W & ~31);
	ph = std::min(ph, H & ~3);
	// From here on the size is fixed and the corner gives way, moving back until the window ends
	// inside the picture.
	if (px + pw > W)
		px = std::max(floor4(W - pw), 0);
	if (py + ph > H)
		py = std::max(floor4(H - ph), 0);
	pixel[0] = px, pixel[1] = py, pixel[2] = pw, pixel[3] = ph;
	return 0;
}

// Lays the cells one after another along the text line, moving pos on by the advance. Each pixel
// of a painted cell's box is written, in ink or background, so older text under it disappears
// without a clear. Cells before first just move pos unless sync is set, so a change late in a
// string can be redrawn alone. The bitmap must hold B * A bytes.
void amba_osd_paint_cells(uint8_t *bitmap, int32_t B, int32_t A, int32_t r, const hal_osd_glyph_cell *cells,
			  int32_t n, int32_t first, int32_t sync)
{
	if (!bitmap || !cells || B <= 0 || A <= 0)
		return;
	const int32_t line = turned(r) ? A : B, across = turned(r) ? B : A;
	const bool bottom_first = r == 6 || r == 2;
	int32_t pos = 0;
	for (int32_t k = 0; k < n; k++) {
		const hal_osd_glyph_cell &c = cells[k];
		const int32_t M = c.advance;
		if (k < first && !sync) {
			pos += std::max(M, 0);
			continue;
		}
		if (!c.bitmap || c.pixel_count <= 0)
			continue;
		// This check keeps place() inside the bitmap: with pos + M within line and the cell height
		// within across, neither bx nor by can leave B x A. A cell that does not fit ends the
		// painting, and the cells before it stay drawn.
		if (M <= 0 || c.cell_height <= 0 || pos + M > line || c.cell_height > across) {
			CAMD_LOG(CLOG_ERROR,
				 "AMBA_OSD: xxxxxx font_inx:%d, pos:%d/%d, draw:%d/%d, Over win width:%d/%d, "
				 "height:%d/%d xxxxxx\n",
				 k, pos, M, c.advance, c.cell_height, pos + M, line, c.cell_height, across);
			return;
		}
		const int32_t K = c.glyph_width, L = c.glyph_height;
		/* Ink is read only where the cell's bitmap really holds the glyph. */
		const bool ink_ok = K > 0 && L > 0 && static_cast<int64_t>(K) * L <= c.pixel_count &&
				    static_cast<int64_t>(K) * L <= c.capacity;
		const uint8_t fg = amba_osd_pixel_value(c.fg_color, c.opacity);
		const uint8_t bg = amba_osd_pixel_value(c.bg_color, c.opacity);
		for (int32_t i = 0; i < c.cell_height; i++) {
			// From cell to glyph coordinates: the glyph sits at (c.x, c.y) in its cell, and pixels
			// outside it get the background. With y = 2 and L = 10, cell row 2 is glyph row 0, or
			// row 9 when rows are taken bottom first.
			int32_t gi = i - c.y;
			if (bottom_first)
				gi = L - 1 - gi;
			for (int32_t j = 0; j < M; j++) {
				int32_t gj = j - c.x;
				bool ink = c.opacity != 0 && ink_ok && gi >= 0 && gi < L && gj >= 0 && gj < K &&
					   c.bitmap[static_cast<size_t>(gi) * K + gj] != 0;
				bitmap[place(r, B, A, pos, i, j)] = ink ? fg : bg;
			}
		}
		pos += M;
	}
}

// Needs an encoder that is already running, since the partition is looked up and mapped through
// its descriptor. A second call finds the context and returns 0 without mapping again.
int32_t amba_osd_init()
{
	if (g_osd)
		return 0;
	int32_t fd = amvideo_get_iav_fd();
	if (fd < 0) {
		CAMD_LOG(CLOG_ERROR, "AMBA_OSD: Get IAV Fd Fail !!!!!!\n");
		return -1;
	}
	// Stays -1 when the request fails, so the check for the encoding state below also catches that
	// case.
	int32_t state = -1;
	if (dev_ioctl(fd, IAV_IOC_GET_STATE, &state) < 0)
		printf("IAV: IAV_IOC_GET_IAV_STATE error\n");
	if (state != IAV_STATE_ENCODING) {
		CAMD_LOG(CLOG_ERROR, "AMBA_OSD: IAV is not in Encode mode !!!!!!\n");
		return -1;
	}
	iav_memblock block{};
	block.id = IAV_MEMBLOCK_OVERLAY;
	if (dev_ioctl(fd, IAV_IOC_QUERY_MEMBLOCK, &block) < 0) {
		perror("IAV_IOC_QUERY_MEMBLOCK: IAV_PART_OVERLAY");
		return -1;
	}
	if (block.length == 0) {
		printf("IAV_PART_OVERLAY is not allocated.\n");
		return -1;
	}
	// Something must remain after the colour tables, and the lengths are kept in int32_t from here
	// on.
	if (block.length <= AMBA_OSD_CLUT_REGION || block.length > INT32_MAX) {
		printf("IAV_PART_OVERLAY is too small.\n");
		return -1;
	}
	void *map = dev_mmap(nullptr, block.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
			     static_cast<off_t>(block.offset));
	if (map == MAP_FAILED) {
		printf("mmap OVERLAY failed\n");
		return -1;
	}
	amba_osd_context *c;
	// Tries again until memory is there, so c is not null after the loop.
	while (!(c = new (std::nothrow) amba_osd_context))
		;
	c->fd = fd;
	c->overlay = static_cast<uint8_t *>(map);
	c->clut = c->overlay;
	c->data = c->overlay + AMBA_OSD_CLUT_REGION;
	c->total_length = static_cast<int32_t>(block.length);
	c->data_size = c->total_length - AMBA_OSD_CLUT_REGION;
	CAMD_LOG(CLOG_INFO, "AMBA_OSD: overlay %p, clut %p, data %p, end %p, size %d KB\n",
		 static_cast<void *>(c->overlay), static_cast<void *>(c->clut), static_cast<void *>(c->data),
		 static_cast<void *>(c->overlay + c->total_length), c->total_length / 1024);
	for (int32_t t = 0; t < AMBA_OSD_CLUT_REGION / AMBA_OSD_CLUT_BYTES; t++)
		amba_update_overlay_clut_data(c->clut + t * AMBA_OSD_CLUT_BYTES);
	CAMD_LOG(CLOG_INFO, "AMBA_OSD: colour tables updated\n");
	// Set last, so the other functions find either no context or one with its mapping and tables
	// ready.
	g_osd = c;
	CAMD_LOG(CLOG_INFO, "AMBA_OSD: Init OK %d .......\n", fd);
	return 0;
}

int32_t amba_osd_deinit()
{
	amba_osd_context *c = g_osd;
	if (!c)
		return -1;
	// Must come before g_osd is cleared, because it takes the context from there, and before the
	// unmap, so that a running service has its windows switched off while their memory still
	// exists. The context is freed below: no other call may still be using it.
	amba_osd_close_all_win();
	g_osd = nullptr;
	dev_munmap(c->overlay, static_cast<size_t>(c->total_length));
	delete c;
	return 0;
}

// Records the wish for a window without asking the driver for anything; pixels and bitmap space
// come from amba_osd_start_service. A window first created while the service runs therefore has no
// bitmap until the next start.
int32_t amba_osd_create_window(int32_t stream, int32_t area, int32_t enable, int32_t x, int32_t y, int32_t w,
			       int32_t h)
{
	amba_osd_context *c = g_osd;
	if (!c || bad_index(stream, area))
		return -1;
	if (x < 0 || y < 0 || w < 1 || w > 10000 || h < 1 || h > 10000) {
		CAMD_LOG(CLOG_INFO, "AMBA_OSD: window rect invalid, stream id:%d, rect: (%d,%d)~(%d,%d)\n", stream, x,
			 y, w, h);
		return -1;
	}
	amba_osd_stream &s = c->streams[stream];
	s.has_areas = 1;
	int32_t sw = 0, sh = 0, rot = 0;
	bool have = stream_size(stream, &sw, &sh, &rot);
	std::lock_guard lk(c->lock);
	amba_osd_area &a = s.areas[area];
	a.id = area;
	a.created = 1;
	a.enable = enable != 0;
	a.rect[0] = x, a.rect[1] = y, a.rect[2] = w, a.rect[3] = h;
	// Upright text gets a fixed height of 5 % of the picture, whatever h says. Turned text has its
	// height multiplied by the stream's width later, so h is rescaled here: 500 on 1920 x 1080
	// becomes 281, and 281 * 1920 / 10000 = 53 pixels, close to the 54 that 500 means of a height
	// of 1080.
	if (!turned(rot))
		a.rect[3] = 500;
	else if (have)
		a.rect[3] = std::clamp(static_cast<int32_t>(static_cast<int64_t>(h) * sh / sw), 1, 10000);
	return 0;
}

// Lays the created windows out back to back in the data region, stream by stream, under one
// rotation for all streams. It refuses to run twice without a stop between, as a new layout would
// move bitmaps that are in use.
int32_t amba_osd_start_service(int32_t rotate)
{
	amba_osd_context *c = g_osd;
	if (!c || c->started || c->fd < 0)
		return -1;
	// Starts zeroed: a stream that reports no size is refused by the conversion below, and its
	// windows get no place.
	video_setting vs{};
	amvideo_get_stream_status(&vs, 0);
	std::lock_guard lk(c->lock);
	int32_t used = 0;
	for (int32_t st = 0; st < k_streams; st++) {
		amba_osd_stream &s = c->streams[st];
		s.width = vs.sensors[0].streams[st].width;
		s.height = vs.sensors[0].streams[st].height;
		c->rotate[st] = rotate;
		for (int32_t i = 0; i < k_areas; i++) {
			amba_osd_area &a = s.areas[i];
			// Drops the layout of an earlier run, so an area skipped below cannot keep a stale
			// bitmap.
			a.bitmap = nullptr;
			a.size = 0;
			a.data_offset = 0;
			if (!a.created)
				continue;
			int32_t px[4] = {};
			// Works on a.rect itself, so the stored rect is afterwards the one cut to the picture.
			if (amba_convert_win_info_by_rotate_type(s.width, s.height, rotate, a.rect, px) != 0) {
				memset(a.pixel, 0, sizeof a.pixel);
				continue;
			}
			CAMD_LOG(CLOG_INFO, "AMBA_OSD: stream:%d/%d/%dx%d, rotare:%d, convert (%d, %d)/%dx%d => (%d,%d) (%dx%d)\n",
				 st, i, s.width, s.height, rotate, a.rect[0], a.rect[1], a.rect[2], a.rect[3], px[0], px[1],
				 px[2], px[3]);
			memcpy(a.pixel, px, sizeof px);
			// Taken in 64 bits so that neither the product nor the sum with used can overflow. A
			// first window of 576 x 52 takes 29952 bytes, and the next bitmap starts that far into
			// the data region.
			int64_t size = static_cast<int64_t>(px[2]) * px[3];
			if (used + size > c->data_size) {
				/* No room left in the partition: the area is not laid out. */
				CAMD_LOG(CLOG_ERROR, "AMBA_OSD: stream:%d/%d area of %lld bytes does not fit (%d of %d used)\n",
					 st, i, static_cast<long long>(size), used, c->data_size);
				memset(a.pixel, 0, sizeof a.pixel);
				continue;
			}
			a.size = static_cast<int32_t>(size);
			a.bitmap = c->data + used;
			a.data_offset = AMBA_OSD_CLUT_REGION + used;
			a.clut_offset = 0;
			CAMD_LOG(CLOG_INFO, "AMBA_OSD: (start_service) stream:%d/%d, info: %p/%d/(%d,%d)/%dx%d\n", st, i,
				 static_cast<void *>(a.bitmap), a.size, px[0], px[1], px[2], px[3]);
			used += a.size;
			// Index 248 is fully transparent, so a new window shows nothing until it is filled or
			// drawn. The size is 0 when the picture is narrower than 32 or lower than 4 pixels.
			if (a.size > 0)
				memset(a.bitmap, 248, static_cast<size_t>(a.size));
		}
		if (s.has_areas)
			send_insert(c, st, s.has_areas);
	}
	c->used_data = used;
	CAMD_LOG(CLOG_INFO, "AMBA_OSD:  Total Overlay Area Data Size is %d (%s %d)\n", used,
		 used <= c->data_size ? "<=" : ">", c->data_size);
	c->started = 1;
	printf("Area_Info: overlay_addr:%p, yuv_addr:%p ==============>\n", static_cast<void *>(c->overlay),
	       static_cast<void *>(c->data));
	for (int32_t st = 0; st < k_streams; st++)
		for (const amba_osd_area &a : c->streams[st].areas)
			if (a.created)
				printf("Stream: %d/%d, enable:%d,\n Addr: %p/%d, sz:%d\n Axis: (%d,%d), %dx%d\n", st, a.id,
				       a.enable, static_cast<void *>(a.bitmap), a.data_offset, a.size, a.pixel[0],
				       a.pixel[1], a.pixel[2], a.pixel[3]);
	return 0;
}

// Takes the windows off all streams but leaves started, the created flags and the rects alone, so
// a later start can lay the same windows out again.
int32_t amba_osd_close_all_win()
{
	amba_osd_context *c = g_osd;
	if (!c || !c->started)
		return -1;
	if (c->fd < 0)
		return 0;
	for (int32_t st = 0; st < k_streams; st++) {
		amba_osd_stream &s = c->streams[st];
		// A later start sends no record for this stream until amba_osd_create_window sets the flag
		// again. The zero height below makes amba_osd_set_win_param refuse meanwhile.
		s.has_areas = 0;
		s.height = 0;
		for (amba_osd_area &a : s.areas) {
			// Zero width is enough for drawing, filling and send_insert to treat the area as
			// absent, though its bitmap pointer stays.
			a.pixel[2] = 0;
			a.size = 0;
		}
		// Zeroed apart from the stream number, so the stream and its areas go out disabled.
		iav_overlay_insert rec{};
		rec.stream_id = st;
		if (dev_ioctl(c->fd, IAV_IOC_SET_OVERLAY_INSERT, &rec) < 0)
			CAMD_LOG(CLOG_ERROR, "AMBA_OSD: clean stream:%d/%d area fail !!!\n", st, 0);
	}
	return 0;
}

int32_t amba_osd_stop_service()
{
	amba_osd_context *c = g_osd;
	if (!c)
		return -1;
	if (!c->started)
		return 0;
	CAMD_LOG(CLOG_INFO, "AMBA_OSD: <<<<< amba_osd_stop_service start...... \n");
	// Has to run while started is still set, since it returns -1 without doing anything otherwise.
	amba_osd_close_all_win();
	c->started = 0;
	CAMD_LOG(CLOG_INFO, "AMBA_OSD: <<<<< amba_osd_stop_service stop.......\n");
	return 0;
}

int32_t amba_osd_set_win_enable(int32_t stream, int32_t area, int32_t enable)
{
	amba_osd_context *c = g_osd;
	if (!c || bad_index(stream, area))
		return -1;
	amba_osd_area &a = c->streams[stream].areas[area];
	a.enable = enable != 0;
	if (!a.created)
		return -1;
	CAMD_LOG(CLOG_INFO, "AMBA_OSD: set stream:%d, win:%d, enable=%d\n", stream, area, a.enable);
	// The new flag stays stored even when the driver refuses the record and this gives -1.
	return send_insert(c, stream, c->streams[stream].has_areas);
}

// Moves a window and switches it on or off while the service runs. The requested size goes into
// the stored rect but not into the pixel size, because the bitmap space was handed out at start.
int32_t amba_osd_set_win_param(int32_t stream, int32_t area, int32_t enable, const int32_t *rect)
{
	amba_osd_context *c = g_osd;
	if (!c || c->fd < 0 || !c->started || !rect || bad_index(stream, area))
		return -1;
	amba_osd_stream &s = c->streams[stream];
	if (s.width <= 0 || s.height <= 0)
		return -1;
	CAMD_LOG(CLOG_INFO, "AMBA_OSD: (set_osd_param) ---> stream:%d/%d, enable=%d, pos: (%d,%d)/%dx%d\n", stream,
		 area, enable, rect[0], rect[1], rect[2], rect[3]);
	amba_osd_area &a = s.areas[area];
	if (!a.created)
		return 0;
	// Copies, because the conversion writes into both arrays; until it has succeeded nothing
	// stored is changed. Preloading px with the current window keeps the place when the rotation
	// is unknown.
	int32_t r[4] = {rect[0], rect[1], rect[2], rect[3]};
	int32_t px[4] = {a.pixel[0], a.pixel[1], a.pixel[2], a.pixel[3]};
	if (amba_convert_win_info_by_rotate_type(s.width, s.height, c->rotate[stream], r, px) != 0)
		return -1;
	std::lock_guard lk(c->lock);
	memcpy(a.rect, r, sizeof r);
	a.enable = enable != 0;
	/* The area keeps the size of its layout; the new corner is pulled back
	 * so that the old size still fits the picture. */
	a.pixel[0] = std::max(std::min(px[0], floor4(s.width - a.pixel[2])), 0);
	// Example: a request 8 pixels high at y = 1072 fits a height of 1080, but a window laid out 52
	// high is pulled back to 1028.
	a.pixel[1] = std::max(std::min(px[1], floor4(s.height - a.pixel[3])), 0);
	send_insert(c, stream, s.has_areas);
	return 0;
}

int32_t amba_osd_fill_win(int32_t stream, int32_t area, int32_t colour, int32_t opacity)
{
	amba_osd_context *c = g_osd;
	if (!c || c->fd < 0 || bad_index(stream, area))
		return -1;
	amba_osd_area &a = c->streams[stream].areas[area];
	if (!a.created)
		return 0;
	if (a.pixel[2] <= 0 || a.pixel[3] <= 0 || !a.bitmap)
		return -1;
	// One index byte per pixel, so a memset covers the whole window. The driver is not asked for
	// anything.
	memset(a.bitmap, amba_osd_pixel_value(colour, opacity), static_cast<size_t>(a.size));
	return 0;
}

// Gives the size as the reader sees it: length of the text line, then its height. Before a layout
// exists it is estimated from the stream's present size and orientation, which matches the later
// layout if neither these nor the rotation given at start differ.
int32_t amba_osd_get_win_size(int32_t stream, int32_t area, int32_t *width, int32_t *height)
{
	amba_osd_context *c = g_osd;
	if (!c || bad_index(stream, area) || !width || !height)
		return -1;
	const amba_osd_area &a = c->streams[stream].areas[area];
	if (!a.created)
		return -1;
	int32_t pw = a.pixel[2], ph = a.pixel[3];
	int32_t r = c->rotate[stream];
	if (pw <= 0 || ph <= 0) {
		int32_t sw = 0, sh = 0;
		if (stream_size(stream, &sw, &sh, &r)) {
			int32_t rect[4] = {a.rect[0], a.rect[1], a.rect[2], a.rect[3]};
			int32_t px[4] = {};
			amba_convert_win_info_by_rotate_type(sw, sh, r, rect, px);
			pw = px[2], ph = px[3];
		}
	}
	// The bitmap of turned text stands on end: 32 x 576 pixels are reported as 576 wide and 32
	// high.
	if (turned(r)) {
		*width = ph;
		*height = pw;
	} else {
		*width = pw;
		*height = ph;
	}
	return 0;
}

// Checks the window and paints the cells straight into its mapped bitmap. The area must be enabled
// and laid out; a string that runs out of room midway still gives 0, as the painter reports that
// to the log alone.
int32_t amba_osd_draw_font(int32_t stream, int32_t area, const hal_osd_glyph_cell *cells, int32_t n,
			   int32_t first, int32_t count, int32_t sync)
{
	amba_osd_context *c = g_osd;
	if (!c || c->fd < 0 || !c->started || bad_index(stream, area) || !cells || n <= 0 || n < count ||
	    first < 0 || first >= n)
		return -1;
	amba_osd_area &a = c->streams[stream].areas[area];
	if (!a.created || !a.enable || !a.bitmap || a.pixel[2] <= 0 || a.pixel[3] <= 0)
		return -1;
	const int32_t B = a.pixel[2], A = a.pixel[3];
	const int32_t r = c->rotate[stream];
	// A rough test of characters against pixels: a string with as many characters as the line has
	// pixels cannot fit. The exact widths are checked cell by cell while painting.
	if (turned(r) ? count >= A : count >= B) {
		CAMD_LOG(CLOG_INFO, "AMBA_OSD: xxxxxx font str_len:%d larger than win_width:%d xxxxxx\n", count,
			 turned(r) ? A : B);
		return -1;
	}
	std::lock_guard lk(c->lock);
	// The cache request covers just this window's bytes and comes before they are written; when it
	// fails, drawing goes on. The flag also makes the painter redraw the cells before first.
	if (sync) {
		iav_mem_part_sync part{};
		part.part_id = 0;
		part.offset = static_cast<uint64_t>(a.data_offset);
		part.length = static_cast<uint64_t>(a.size);
		if (dev_ioctl(c->fd, IAV_IOC_SYNC_CACHE_MEM_PART, &part) < 0)
			perror("IAV_IOC_SYNC_CACHE_MEM_PART");
	}
	amba_osd_paint_cells(a.bitmap, B, A, r, cells, n, first, sync);
	return 0;
}

// C++ wants the designators in the order in which hal_osd_backend_ops declares its members.
const hal_osd_backend_ops amba_osd_backend_ops = {
	.init = amba_osd_init,
	.deinit = amba_osd_deinit,
	.start_service = amba_osd_start_service,
	.stop_service = amba_osd_stop_service,
	.close_all_win = amba_osd_close_all_win,
	.create_window = amba_osd_create_window,
	.set_win_enable = amba_osd_set_win_enable,
	.set_win_param = amba_osd_set_win_param,
	.fill_win = amba_osd_fill_win,
	.get_win_size = amba_osd_get_win_size,
	.draw_font = amba_osd_draw_font,
	.get_video_setting = avsetting_get_video_setting,
	.get_orientation = avsetting_get_orientation,
};
