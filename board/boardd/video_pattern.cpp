/*
 * video_pattern.cpp - the simulated sensor's picture: a test pattern in
 * which a flipped, rotated, frozen, torn or masked picture is plain to see.
 * Everything is drawn as rectangles of the scene mapped into the output,
 * so flips, rotation and the digital-PTZ window's crop and scale cost
 * nothing and no scaler is needed.
 */
#include "board/boardd/video.h"

#include <algorithm>
#include <vector>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

struct colour {
	uint8_t y, u, v;
};

/* BT.601 studio range. */
constexpr colour c_white{235, 128, 128};
constexpr colour c_background{60, 128, 128};
constexpr colour c_box{170, 44, 60};
/* No white bar: the corner square stays the one white patch at the top. */
constexpr colour c_bars[] = {
	{210, 16, 146}, {170, 166, 16}, {145, 54, 34}, {106, 202, 222}, {81, 90, 240}, {41, 240, 110},
};

/* Digits, ':' and '#' in 3 x 5 cells, one row a byte (bit 2 leftmost). */
const uint8_t *glyph(char c)
{
	static const uint8_t digits[10][5] = {
		{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
		{7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
	};
	static const uint8_t colon[5] = {0, 2, 0, 2, 0};
	static const uint8_t hash[5] = {5, 7, 5, 7, 5};
	if (c >= '0' && c <= '9')
		return digits[c - '0'];
	if (c == ':')
		return colon;
	if (c == '#')
		return hash;
	return nullptr;
}

struct canvas {
	const video_planes &p;
	const video_pattern_args &a;

	uint8_t level(uint8_t v, uint8_t mid) const
	{
		return static_cast<uint8_t>(mid + (static_cast<int>(v) - mid) * a.light / 100);
	}

	/* Fills the scene rectangle [x0, x1) x [y0, y1): the sensor mirrors
	 * it into the input picture. */
	void rect(int x0, int y0, int x1, int y1, colour c) const
	{
		const int sw = a.scene_width, sh = a.scene_height;
		x0 = std::clamp(x0, 0, sw);
		x1 = std::clamp(x1, 0, sw);
		y0 = std::clamp(y0, 0, sh);
		y1 = std::clamp(y1, 0, sh);
		if (x0 >= x1 || y0 >= y1)
			return;
		if (a.mirror_h) {
			std::swap(x0, x1);
			x0 = sw - x0;
			x1 = sw - x1;
		}
		if (a.mirror_v) {
			std::swap(y0, y1);
			y0 = sh - y0;
			y1 = sh - y1;
		}
		input_rect(x0, y0, x1, y1, c);
	}

	/* Fills [x0, x1) x [y0, y1) of the input picture (in scene units): the
	 * buffer's window of it is scaled to the whole picture. */
	void input_rect(double x0, double y0, double x1, double y1, colour c) const
	{
		const int sw = a.scene_width, sh = a.scene_height;
		const video_view &v = a.view;
		if (v.w <= 0 || v.h <= 0)
			return;
		auto map = [](double at, double from, double size, int total) {
			const double r = std::round((at / total - from) / size * total);
			return static_cast<int>(std::clamp(r, 0.0, static_cast<double>(total)));
		};
		picture_rect(map(x0, v.x, v.w, sw), map(y0, v.y, v.h, sh), map(x1, v.x, v.w, sw), map(y1, v.y, v.h, sh),
			     c);
	}

	/* Fills [x0, x1) x [y0, y1) of the buffer's picture: the stream flips
	 * and turns it into the output. */
	void picture_rect(int x0, int y0, int x1, int y1, colour c) const
	{
		const int sw = a.scene_width, sh = a.scene_height;
		if (x0 >= x1 || y0 >= y1)
			return;
		if (a.hflip) {
			std::swap(x0, x1);
			x0 = sw - x0;
			x1 = sw - x1;
		}
		if (a.vflip) {
			std::swap(y0, y1);
			y0 = sh - y0;
			y1 = sh - y1;
		}
		int ox0 = x0, ox1 = x1, oy0 = y0, oy1 = y1;
		if (a.rotate) { /* clockwise: the scene's left edge becomes the top */
			ox0 = sh - y1;
			ox1 = sh - y0;
			oy0 = x0;
			oy1 = x1;
		}
		ox1 = std::min(ox1, a.width);
		oy1 = std::min(oy1, a.height);
		if (ox0 >= ox1 || oy0 >= oy1)
			return;
		uint8_t y = level(c.y, 16), u = level(c.u, 128), v = level(c.v, 128);
		for (int r = oy0; r < oy1; r++)
			memset(p.y + static_cast<size_t>(r) * p.y_stride + ox0, y, ox1 - ox0);
		int cx0 = ox0 / 2, cx1 = (ox1 + 1) / 2;
		for (int r = oy0 / 2; r < (oy1 + 1) / 2; r++) {
			memset(p.u + static_cast<size_t>(r) * p.u_stride + cx0, u, cx1 - cx0);
			memset(p.v + static_cast<size_t>(r) * p.v_stride + cx0, v, cx1 - cx0);
		}
	}

	/* Text in glyph cells of `scale` pixels from (x, y). */
	void text(const char *s, int x, int y, int scale, colour c) const
	{
		for (; *s; s++, x += 4 * scale) {
			const uint8_t *g = glyph(*s);
			if (!g)
				continue;
			for (int r = 0; r < 5; r++)
				for (int col = 0; col < 3; col++)
					if (g[r] & (4 >> col))
						rect(x + col * scale, y + r * scale, x + (col + 1) * scale,
						     y + (r + 1) * scale, c);
		}
	}

	/* The masked cells, one rectangle per run of set bits in a grid row,
	 * and the edit frame. */
	void mask(const video_mask_view &m) const
	{
		if ((!m.enabled && !m.frame) || m.buffer_width <= 0 || m.buffer_height <= 0 || m.unit <= 0)
			return;
		const int sw = a.scene_width, sh = a.scene_height;
		colour c{m.y, m.u, m.v};
		/* The grid and the frame lie on the main buffer's picture, which
		 * shows its window of the input picture. */
		const video_view &mw = m.main_window;
		auto sx = [&](int bx) { return (mw.x + mw.w * bx / m.buffer_width) * sw; };
		auto sy = [&](int by) { return (mw.y + mw.h * by / m.buffer_height) * sh; };
		if (m.frame && m.frame_w > 0 && m.frame_h > 0) {
			const int x0 = m.frame_x, y0 = m.frame_y, x1 = x0 + m.frame_w, y1 = y0 + m.frame_h, t = 4;
			input_rect(sx(x0), sy(y0), sx(x1), sy(y0 + t), c);
			input_rect(sx(x0), sy(y1 - t), sx(x1), sy(y1), c);
			input_rect(sx(x0), sy(y0), sx(x0 + t), sy(y1), c);
			input_rect(sx(x1 - t), sy(y0), sx(x1), sy(y1), c);
		}
		if (!m.enabled)
			return;
		const int offx = (m.buffer_width - m.grid_width * m.unit) / 2;
		const int offy = (m.buffer_height - m.grid_height * m.unit) / 2;
		auto set = [&m](int row, int col) {
			size_t at = static_cast<size_t>(row) * m.pitch + col / 8;
			return at < m.bitmap.size() && (m.bitmap[at] >> (col % 8) & 1);
		};
		for (int r = 0; r < m.grid_height; r++) {
			for (int col = 0; col < m.grid_width;) {
				if (!set(r, col)) {
					col++;
					continue;
				}
				int end = col;
				while (end < m.grid_width && set(r, end))
					end++;
				input_rect(sx(offx + col * m.unit), sy(offy + r * m.unit), sx(offx + end * m.unit),
					   sy(offy + (r + 1) * m.unit), c);
				col = end;
			}
		}
	}
};

} // namespace

namespace {

/* A hand over the lens: almost black, no detail. */
void cover(const video_planes &p, int w, int h)
{
	for (int y = 0; y < h; y++)
		std::fill_n(p.y + static_cast<ptrdiff_t>(y) * p.y_stride, w, uint8_t{20});
	for (int y = 0; y < h / 2; y++) {
		std::fill_n(p.u + static_cast<ptrdiff_t>(y) * p.u_stride, w / 2, uint8_t{128});
		std::fill_n(p.v + static_cast<ptrdiff_t>(y) * p.v_stride, w / 2, uint8_t{128});
	}
}

/* Scales red and blue against green at each chroma sample, keeping the
 * luma: the colour a white balance leaves. Nearly neutral costs nothing. */
void tint(const video_planes &p, int w, int h, double red, double blue)
{
	if (std::fabs(red - 1.0) < 0.01 && std::fabs(blue - 1.0) < 0.01)
		return;
	for (int cy = 0; cy < (h + 1) / 2; cy++) {
		const uint8_t *yrow = p.y + static_cast<size_t>(cy * 2) * p.y_stride;
		uint8_t *urow = p.u + static_cast<size_t>(cy) * p.u_stride;
		uint8_t *vrow = p.v + static_cast<size_t>(cy) * p.v_stride;
		for (int cx = 0; cx < (w + 1) / 2; cx++) {
			const double l = yrow[cx * 2], u = urow[cx] - 128.0, v = vrow[cx] - 128.0;
			const double r = (l + 1.402 * v) * red, b = (l + 1.772 * u) * blue;
			urow[cx] = static_cast<uint8_t>(std::clamp((b - l) / 1.772 + 128.0, 0.0, 255.0));
			vrow[cx] = static_cast<uint8_t>(std::clamp((r - l) / 1.402 + 128.0, 0.0, 255.0));
		}
	}
}

/* Box blur of the luma, radius r, rows then columns (running sums). */
void blur(const video_planes &p, int w, int h, int r)
{
	std::vector<uint8_t> line(static_cast<size_t>(std::max(w, h)));
	auto pass = [&](uint8_t *base, int n, ptrdiff_t step) {
		int sum = 0, count = 0;
		for (int i = 0; i < std::min(r, n); i++, count++)
			sum += base[i * step];
		for (int i = 0; i < n; i++) {
			if (i + r < n) {
				sum += base[(i + r) * step];
				count++;
			}
			if (i - r - 1 >= 0) {
				sum -= base[(i - r - 1) * step];
				count--;
			}
			line[static_cast<size_t>(i)] = static_cast<uint8_t>(sum / count);
		}
		for (int i = 0; i < n; i++)
			base[i * step] = line[static_cast<size_t>(i)];
	};
	for (int y = 0; y < h; y++)
		pass(p.y + static_cast<ptrdiff_t>(y) * p.y_stride, w, 1);
	for (int x = 0; x < w; x++)
		pass(p.y + x, h, p.y_stride);
}

} // namespace

void video_pattern_draw(const video_planes &p, const video_pattern_args &a)
{
	canvas cv{p, a};
	const int sw = a.scene_width, sh = a.scene_height;
	cv.rect(0, 0, sw, sh, c_background);

	/* Bars along the top, right of the corner square. */
	const int corner = std::max(8, sh / 5);
	const int bar_y1 = sh * 35 / 100;
	const int bars = static_cast<int>(std::size(c_bars));
	for (int i = 0; i < bars; i++)
		cv.rect(corner + (sw - corner) * i / bars, 0, corner + (sw - corner) * (i + 1) / bars, bar_y1,
			c_bars[i]);
	cv.rect(0, 0, corner, corner, c_white);

	/* Counter and clock, left of centre. */
	if (a.stamp) {
		const int scale = std::max(2, sh / 70);
		char line[40];
		snprintf(line, sizeof(line), "#%d %06llu", a.stream,
			 static_cast<unsigned long long>(a.frame_num % 1000000));
		cv.text(line, sw / 25, sh * 40 / 100, scale, c_white);
		if (a.clock_text)
			cv.text(a.clock_text, sw / 25, sh * 40 / 100 + 7 * scale, scale, c_white);
	}

	/* The box crosses the scene (or its region) every four seconds. */
	if (a.box) {
		int b = std::max(8, sh * 15 / 100);
		const double phase = std::fmod(a.seconds, 4.0) / 4.0;
		const video_box_path &bp = a.box_path;
		int x, y;
		if (bp.mode == 1) {
			x = std::clamp(sw * bp.x0 / 100 - b / 2, 0, std::max(0, sw - b));
			y = std::clamp(sh * bp.y0 / 100 - b / 2, 0, std::max(0, sh - b));
		} else if (bp.mode == 2) {
			const int rx0 = sw * bp.x0 / 100, rx1 = sw * bp.x1 / 100;
			const int ry0 = sh * bp.y0 / 100, ry1 = sh * bp.y1 / 100;
			b = std::max(2, std::min({b, rx1 - rx0, ry1 - ry0}));
			x = rx0 + static_cast<int>(phase * std::max(0, rx1 - rx0 - b));
			y = std::clamp((ry0 + ry1) / 2 - b / 2, ry0, std::max(ry0, ry1 - b));
		} else {
			x = static_cast<int>(phase * (sw - b));
			y = sh * 62 / 100;
		}
		cv.rect(x, y, x + b, y + b, c_box);
	}

	if (a.mask)
		cv.mask(*a.mask);
	tint(p, a.width, a.height, a.tint_red, a.tint_blue);
	if (a.cover)
		cover(p, a.width, a.height);
	else if (a.blur > 0)
		blur(p, a.width, a.height, a.blur * 3);
}

int video_box_path_parse(std::span<const std::string_view> args, video_box_path *out, std::string *why)
{
	int64_t v[4] = {0, 0, 100, 100};
	const bool still = args.size() == 3 && args[0] == "still";
	const bool region = args.size() == 5 && args[0] == "region";
	if (!still && !region) {
		*why = "usage: box still X Y | box region X0 Y0 X1 Y1 (percent)";
		return -1;
	}
	for (size_t i = 1; i < args.size(); i++) {
		if (!video_cmd_number(args[i], 0, 100, &v[i - 1])) {
			*why = "box: percent values 0..100";
			return -1;
		}
	}
	if (region && (v[0] >= v[2] || v[1] >= v[3])) {
		*why = "box region: X0 < X1 and Y0 < Y1";
		return -1;
	}
	*out = video_box_path{still ? 1 : 2, static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
			      static_cast<int>(v[3])};
	return 0;
}
