/*
 * motion_sobel_algo.cpp - the block motion detector.
 *
 * Sections: the record; block lists and the mask; reduction; detection;
 * entry points.
 */
#include "component/events/motion_sobel_algo.h"

#include "common_functions/common_log.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

/* ---- the record ---- */

struct motion_sobel_algo_info {
	int32_t width = 0, height = 0;
	int32_t reference = 0; /* 0: the next frame only becomes the reference */
	int32_t rotate = 0;
	int32_t enable = 0;
	int32_t sensitivity = 0;
	std::vector<int32_t> mask; /* per reduced pixel: 128 inside a selected block */
	int32_t detected = 0;
	int64_t last_us = 0; /* monotonic time of the last detecting frame */
	int32_t block_count = 0;
	/* Edge flags of the previous and the current black-and-white picture. */
	std::vector<uint8_t> edge_prev, edge_cur;
	/* Black-and-white pair of the frame being judged. */
	std::vector<uint8_t> bw_prev, bw_cur;
	std::vector<uint8_t> reduced;  /* the current frame at half size */
	std::vector<uint8_t> previous; /* the reference */
	int32_t factor = 2;
	std::mutex mutex;
};

namespace {

/* Pixels whose change stays within this are taken to be noise. */
constexpr int bw_noise = 39;
constexpr int bw_threshold = 128;

/* A piece as a decimal number: optional blanks and sign, then digits;
 * saturated so that long runs of digits stay far out of range. */
int64_t piece_number(std::string_view p)
{
	size_t i = 0;
	while (i < p.size() && (p[i] == ' ' || p[i] == '\t'))
		i++;
	bool neg = false;
	if (i < p.size() && (p[i] == '-' || p[i] == '+'))
		neg = p[i++] == '-';
	int64_t n = 0;
	for (; i < p.size() && p[i] >= '0' && p[i] <= '9'; i++)
		n = std::min<int64_t>(n * 10 + (p[i] - '0'), 1000000000);
	return neg ? -n : n;
}

} // namespace

/* ---- block lists and the mask ---- */

namespace {

/* Calls fn with each block number of a list that lies in 0..239. */
template <typename F> void for_each_block(std::string_view list, F fn)
{
	while (!list.empty()) {
		size_t v = list.find('v');
		std::string_view piece = list.substr(0, v);
		list.remove_prefix(v == std::string_view::npos ? list.size() : v + 1);
		if (piece.empty())
			continue;
		int64_t n = piece_number(piece);
		if (n >= 0 && n < MOTION_SOBEL_BLOCKS)
			fn(static_cast<int32_t>(n));
	}
}

} // namespace

size_t motion_sobel_parse_blocks(std::string_view list, std::span<int32_t> out, size_t *count)
{
	size_t written = 0, total = 0;
	for_each_block(list, [&](int32_t n) {
		total++;
		if (written < out.size())
			out[written++] = n;
	});
	if (count)
		*count = total;
	return written;
}

int32_t motion_sobel_build_mask(std::string_view list, int32_t w2, int32_t h2, int32_t rotate,
				std::span<int32_t> mask)
{
	std::fill(mask.begin(), mask.end(), 0);
	if (w2 <= 0 || h2 <= 0 || mask.size() < static_cast<size_t>(w2) * static_cast<size_t>(h2))
		return 0;
	const int32_t cols = rotate ? MOTION_SOBEL_ROWS : MOTION_SOBEL_COLUMNS;
	const int32_t rows = rotate ? MOTION_SOBEL_COLUMNS : MOTION_SOBEL_ROWS;
	const float cw = static_cast<float>(w2) / static_cast<float>(cols);
	const float ch = static_cast<float>(h2) / static_cast<float>(rows);
	int32_t blocks = 0;
	for_each_block(list, [&](int32_t n) {
		blocks++;
		const int32_t c = n % cols, r = n / cols;
		/* One pixel up and left: neighbours overlap by one pixel and the
		 * last row and column stay outside every block. */
		const int32_t x0 = std::max(0, static_cast<int32_t>(static_cast<float>(c) * cw) - 1);
		const int32_t y0 = std::max(0, static_cast<int32_t>(static_cast<float>(r) * ch) - 1);
		for (int32_t y = y0; y < h2 && static_cast<float>(y) < static_cast<float>(y0) + ch; y++)
			for (int32_t x = x0; x < w2 && static_cast<float>(x) < static_cast<float>(x0) + cw; x++)
				mask[static_cast<size_t>(y) * w2 + x] = 128;
	});
	return blocks;
}

namespace {

/* ---- reduction ---- */

void reduce(const uint8_t *frame, int32_t w, int32_t h, uint8_t *out)
{
	const int32_t w2 = w / 2, h2 = h / 2;
	for (int32_t y = 0; y < h2; y++) {
		const uint8_t *r0 = frame + static_cast<size_t>(2 * y) * w;
		const uint8_t *r1 = r0 + w;
		uint8_t *o = out + static_cast<size_t>(y) * w2;
		for (int32_t x = 0; x < w2; x++)
			o[x] = static_cast<uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) / 4);
	}
}

/* ---- detection ---- */

inline bool edge_at(const uint8_t *p, int32_t w2, int32_t x, int32_t y)
{
	const uint8_t *u = p + static_cast<size_t>(y - 1) * w2 + x;
	const uint8_t *m = u + w2;
	const uint8_t *d = m + w2;
	/* Pixels are 0 or 255, so a non-zero sum stays non-zero modulo 256. */
	const uint8_t gx = static_cast<uint8_t>(u[1] + 2 * m[1] + d[1] - u[-1] - 2 * m[-1] - d[-1]);
	const uint8_t gy = static_cast<uint8_t>(u[-1] + 2 * u[0] + u[1] - d[-1] - 2 * d[0] - d[1]);
	return gx != 0 || gy != 0;
}

void detect(motion_sobel_algo_info *m)
{
	const int32_t w2 = m->width / 2, h2 = m->height / 2;
	const size_t n = static_cast<size_t>(w2) * h2;
	if (!m->reference) {
		m->reference = 1;
		std::copy_n(m->reduced.begin(), n, m->previous.begin());
		return;
	}
	const uint8_t *p = m->previous.data(), *c = m->reduced.data();
	uint8_t *bp = m->bw_prev.data(), *bc = m->bw_cur.data();
	for (size_t i = 0; i < n; i++) {
		const int d = p[i] - c[i];
		const uint8_t cur = (d > bw_noise || d < -bw_noise) ? c[i] : p[i];
		bp[i] = p[i] > bw_threshold ? 255 : 0;
		bc[i] = cur > bw_threshold ? 255 : 0;
	}
	int64_t count = 0;
	for (int32_t y = 1; y <= h2 - 2; y++) {
		const int32_t *mrow = m->mask.data() + static_cast<size_t>(y) * w2;
		for (int32_t x = 1; x <= w2 - 2; x++) {
			if (mrow[x] != 128)
				continue;
			const size_t i = static_cast<size_t>(y) * w2 + x;
			const uint8_t ep = edge_at(bp, w2, x, y) ? 255 : 0;
			const uint8_t ec = edge_at(bc, w2, x, y) ? 255 : 0;
			m->edge_prev[i] = ep;
			m->edge_cur[i] = ec;
			count += ep != ec;
		}
	}
	const int32_t cols = m->rotate ? MOTION_SOBEL_ROWS : MOTION_SOBEL_COLUMNS;
	const int32_t rows = m->rotate ? MOTION_SOBEL_COLUMNS : MOTION_SOBEL_ROWS;
	const int32_t bw = w2 / cols, bh = h2 / rows;
	if (m->block_count > 0 && bw > 0 && bh > 0) {
		const float ratio = static_cast<float>(count) /
				    (static_cast<float>(bh) * static_cast<float>(m->block_count) * static_cast<float>(bw)) *
				    5000.0f;
		if (static_cast<float>(m->sensitivity) < ratio) {
			m->detected = 1;
			m->last_us = plat_mono_us();
		}
	}
	std::copy_n(m->reduced.begin(), n, m->previous.begin());
}

} // namespace

/* ---- entry points ---- */

motion_sobel_algo_info *motion_sobel_algo_param_init(int32_t width, int32_t height)
{
	if (width < 4 || height < 4 || static_cast<int64_t>(width / 2) * (height / 2) > MOTION_SOBEL_WORK_BYTES) {
		CAMD_LOG(CLOG_ERROR, "Motion: no detector for a %dx%d luma picture", width, height);
		return nullptr;
	}
	auto *m = new (std::nothrow) motion_sobel_algo_info();
	if (!m) {
		CAMD_LOG(CLOG_ERROR, "Failed to alloc Tavik ivs algo info");
		return nullptr;
	}
	const size_t n = static_cast<size_t>(width / 2) * (height / 2);
	try {
		m->mask.assign(n, 0);
		m->edge_prev.assign(n, 0);
		m->edge_cur.assign(n, 0);
		m->bw_prev.assign(n, 0);
		m->bw_cur.assign(n, 0);
		m->reduced.assign(n, 0);
		m->previous.assign(n, 0);
	} catch (const std::bad_alloc &) {
		delete m;
		return nullptr;
	}
	m->width = width;
	m->height = height;
	return m;
}

void motion_sobel_algo_free(motion_sobel_algo_info *info)
{
	delete info;
}

int32_t motion_sobel_algo_update_setting(motion_sobel_algo_info *info, int32_t enable, int32_t sensitivity,
					 const char *block_list, int32_t rotate)
{
	if (!info)
		return -1;
	std::lock_guard lk(info->mutex);
	info->enable = enable;
	info->sensitivity = sensitivity;
	info->rotate = rotate;
	info->block_count = motion_sobel_build_mask(block_list ? block_list : "", info->width / 2, info->height / 2,
						    rotate, info->mask);
	info->reference = 0;
	return 0;
}

int32_t motion_sobel_algo_process(motion_sobel_algo_info *info, const uint8_t *frame, int32_t width,
				  int32_t height)
{
	if (!info)
		return -1;
	std::lock_guard lk(info->mutex);
	if (!info->enable) {
		info->detected = 0;
		return 0;
	}
	if (!frame || width != info->width || height != info->height)
		return -1;
	reduce(frame, width, height, info->reduced.data());
	detect(info);
	return 0;
}

int32_t motion_sobel_algo_get_detection(motion_sobel_algo_info *info, int32_t *flag, int64_t *last_us)
{
	if (!info)
		return -1;
	std::lock_guard lk(info->mutex);
	if (flag)
		*flag = info->detected;
	if (last_us)
		*last_us = info->last_us;
	return 0;
}

void motion_sobel_algo_clear_detection(motion_sobel_algo_info *info)
{
	if (!info)
		return;
	std::lock_guard lk(info->mutex);
	info->detected = 0;
}
