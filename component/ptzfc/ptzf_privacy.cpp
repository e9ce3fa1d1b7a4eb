#include "component/ptzfc/ptzf_privacy.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "common_functions/attached_table.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_protocol_visca.h"
#include "platform/iav.h"
#include "platform/iav_dptz.h"
#include "platform/platform.h"

#define PM_SRC "ptzf_privacy.c"
#define PM_LOGF(fmt, ...) printf("[%s %s %d] " fmt "\n", PM_SRC, __func__, __LINE__, ##__VA_ARGS__)

namespace {

attached_table<ptzf_privacy_chip_ops> g_chip;

constexpr float kDeg = 3.14159265358979f / 180.0f;
constexpr float kVref = 41.0f, kHref = 53.0f, kDistance = 947.952f;

constexpr float kAh[11] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 1.0f, 0.9f, 0.9f, 0.8f, 0.8f};
constexpr float kBh[11] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
constexpr float kAv[11] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -0.1f, -0.2f, -0.3f, -0.4f};
constexpr float kBv[11] = {0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};

constexpr uint8_t kColours[14][3] = {{0, 128, 128},   {50, 128, 128},  {101, 128, 128}, {126, 128, 128},
				     {153, 128, 128}, {179, 128, 128}, {203, 128, 128}, {255, 128, 128},
				     {76, 84, 255},   {75, 84, 74},    {29, 255, 107},  {178, 171, 0},
				     {255, 0, 148},   {105, 212, 234}};

/* What a draw needs of one channel, as the driver last told it, and the
 * channel's mask request. */
struct pm_channel {
	ptzf_privacy_channel geo{};
	int32_t vsrc = 0;
	bool enabled = false;      /* the mask configuration the channel asks for */
	bool clear_request = false;
	bool rect_clear = false;   /* the rectangle clears its cells */
	bool rect_mode = false;    /* a rectangle, else the circle */
	int32_t x = 0, y = 0, w = 0, h = 0;
	int32_t circle_x = 0, circle_y = 0, circle_r = 0; /* cells */
};

/* The driver side: descriptor, mappings, channels and what a draw keeps
 * between calls. The centre's job thread and camd's start-up both draw:
 * every entry point holds g_pm_lock (recursive, as a position update draws
 * too). The PTZ masks are drawn into `layer`; the mask memory also carries
 * the image masks, so only a publish writes it. */
struct pm_state {
	int32_t fd = -1;
	uint8_t *bitmap = nullptr, *warp = nullptr;
	size_t length = 0, warp_length = 0;
	std::vector<uint8_t> layer;
	std::vector<pm_channel> chans = std::vector<pm_channel>(1);
	int32_t chan_count = 1;
	int32_t encode_mode = 0;
	uint32_t max_frame_rate = 0; /* the largest input rate seen, frames/s */
	bool init_error = false;
	int32_t last_pan = 0, last_tilt = 0, last_zoom = -1;
};
pm_state g_pm;
std::recursive_mutex g_pm_lock;

std::atomic<ptzf_privacy_system_fn> g_system{nullptr};
std::atomic<int32_t> g_test_w{0}, g_test_h{0};

/* Encode modes: 1 always fills cells, 3 turns the picture in the channel,
 * 5 may de-warp the lens. */
constexpr int32_t kEncodeModeFine = 1, kEncodeModeTurn = 3, kEncodeModeDewarp = 5;

int run(const char *command)
{
	printf("[%s][%d]cmd:%s\n", PM_SRC, __LINE__, command);
	fflush(stdout);
	ptzf_privacy_system_fn f = g_system.load();
	return f ? f(command) : system(command);
}

/* A float that may be huge or not a number, as an int32 (0 for NaN). */
int32_t to_int(float v)
{
	if (!std::isfinite(v))
		return v > 0 ? INT32_MAX / 2 : v < 0 ? -INT32_MAX / 2 : 0;
	return static_cast<int32_t>(std::clamp(std::trunc(v), -1.0e9f, 1.0e9f));
}

bool fov_ok(float h, float v) { return std::isfinite(h) && std::isfinite(v) && h > 0 && v > 0; }

struct direction {
	float u, d, e;
};

/* A direction on the sphere of radius r, turned into the current view's
 * frame (u right, e down, d depth). */
direction turn(float r, float pan, float tilt, float pc, float tc)
{
	const float t = (90 - tilt) * kDeg, p = pan * kDeg;
	const float x = r * std::sin(t) * std::cos(p), y = r * std::sin(t) * std::sin(p), z = r * std::cos(t);
	const float f = (-90 - pc) * kDeg;
	const float u = x * std::cos(f) - y * std::sin(f), v = x * std::sin(f) + y * std::cos(f);
	const float g = -(90 - tc) * kDeg;
	return {u, v * std::sin(g) + z * std::cos(g), v * std::cos(g) - z * std::sin(g)};
}

int32_t correction_index(float offset, float limit)
{
	if (!(limit > 0) || !(offset <= limit))
		return 10;
	return std::clamp(static_cast<int32_t>(std::floor(10 * offset / limit)), 0, 10);
}

/* Hands the PTZ layer to the mask memory, the item on while `on`. */
int32_t publish(bool on)
{
	const char *failed = nullptr;
	auto publish_layer = g_chip.slot(&ptzf_privacy_chip_ops::publish_layer);
	if (!publish_layer || publish_layer(g_pm.fd, g_pm.layer, on, {g_pm.bitmap, g_pm.length}, &failed) != 0) {
		PM_LOGF("%s", failed ? failed : "IAV_IOC_CFG_VIDEO_PROC");
		return -1;
	}
	return 0;
}

/* Channel n's part of the layer: each of the first two channels owns half
 * of the mask memory. Empty for the others. */
std::span<uint8_t> channel_layer(int32_t n)
{
	const size_t half = g_pm.layer.size() / 2;
	if (n < 0 || n > 1)
		return {};
	return std::span<uint8_t>(g_pm.layer).subspan(static_cast<size_t>(n) * half, half);
}

/* Asks the driver what a draw depends on: the channels and their turns,
 * their inputs, the encode mode, the mask grids and the main buffer's
 * window. A failing read is logged and ends its loop; what it would have
 * given stays as last read. 0, or -1 when the channel count is unknown. */
int32_t read_driver()
{
	iav_system_resource res{};
	res.encode_mode = IAV_ENCODE_CURRENT_MODE;
	if (dev_ioctl(g_pm.fd, IAV_IOC_GET_SYSTEM_RESOURCE, &res) < 0) {
		PM_LOGF("IAV_IOC_GET_SYSTEM_RESOURCE");
		return -1;
	}
	g_pm.chan_count = std::clamp(res.chan_num, 0, IAV_MAX_CHANNELS);
	if (g_pm.chans.size() < static_cast<size_t>(g_pm.chan_count))
		g_pm.chans.resize(static_cast<size_t>(g_pm.chan_count));
	for (int32_t i = 0; i < g_pm.chan_count; i++) {
		g_pm.chans[i].vsrc = res.chan[i].vsrc_id;
		g_pm.chans[i].geo.flags = res.chan[i].flags;
	}
	for (int32_t i = 0; i < g_pm.chan_count; i++) {
		pm_channel &c = g_pm.chans[i];
		iav_vin_videoinfo info{};
		info.vsrc_id = c.vsrc;
		if (dev_ioctl(g_pm.fd, IAV_IOC_VIN_GET_VIDEOINFO, &info) < 0) {
			PM_LOGF("IAV_IOC_VIN_GET_VIDEOINFO");
			break;
		}
		iav_vin_fps fps{};
		fps.vsrc_id = c.vsrc;
		if (dev_ioctl(g_pm.fd, IAV_IOC_VIN_GET_FPS, &fps) < 0) {
			PM_LOGF("IAV_IOC_VIN_GET_FPS");
			break;
		}
		c.geo.vin_w = info.width;
		c.geo.vin_h = info.height;
		if (fps.frame_interval)
			g_pm.max_frame_rate = std::max(g_pm.max_frame_rate, IAV_FPS_UNIT / fps.frame_interval);
	}
	iav_enc_mode_cap mode{};
	mode.encode_mode = IAV_ENCODE_CURRENT_MODE;
	if (dev_ioctl(g_pm.fd, IAV_IOC_QUERY_ENC_MODE_CAP, &mode) < 0)
		PM_LOGF("IAV_IOC_QUERY_ENC_MODE_CAP");
	else
		g_pm.encode_mode = static_cast<int32_t>(mode.encode_mode);
	for (int32_t i = 0; i < g_pm.chan_count; i++) {
		ptzf_privacy_channel &g = g_pm.chans[i].geo;
		iav_query_info q{};
		q.item = IAV_INFO_MASK_GRID;
		q.mask_grid.chan_id = i;
		if (dev_ioctl(g_pm.fd, IAV_IOC_QUERY_INFO, &q) < 0) {
			PM_LOGF("IAV_IOC_QUERY_INFO");
			break;
		}
		g.encode_mode = g_pm.encode_mode;
		g.unit = q.mask_grid.unit;
		g.grid_w = q.mask_grid.grid_width;
		g.grid_h = q.mask_grid.grid_height;
		g.pitch = q.mask_grid.pitch;
	}
	for (int32_t i = 0; i < g_pm.chan_count; i++) {
		ptzf_privacy_channel &g = g_pm.chans[i].geo;
		iav_video_proc vp{};
		iav_dptz_put(vp, iav_dptz_window{0, 0, 0, 0, 0, 0, 0});
		if (dev_ioctl(g_pm.fd, IAV_IOC_GET_VIDEO_PROC, &vp) < 0) {
			PM_LOGF("IAV_IOC_GET_PRIVACY_MASK");
			break;
		}
		const iav_dptz_window w = iav_dptz_get(vp);
		g.in_x = w.input_x;
		g.in_y = w.input_y;
		g.in_w = static_cast<int32_t>(w.input_width);
		g.in_h = static_cast<int32_t>(w.input_height);
		g.out_w = static_cast<int32_t>(w.output_width);
		g.out_h = static_cast<int32_t>(w.output_height);
	}
	return 0;
}

/* Whether the channel's lens de-warping is on: a failed query counts as
 * off (the fill then follows the cells). */
bool dewarping(int32_t chan)
{
	iav_warp_state w{};
	w.chan_id = chan;
	if (dev_ioctl(g_pm.fd, IAV_IOC_QUERY_WARP, &w) < 0) {
		PM_LOGF("IAV_IOC_QUERY_WARP");
		return false;
	}
	return w.dewarp != 0;
}

/* Maps a memory block read-write and shared; nullptr when the driver has
 * none (logged as `missing`) or the mapping fails (logged as `failed`). */
uint8_t *map_block(int32_t id, size_t *length, const char *missing, const char *failed)
{
	iav_memblock block{};
	block.id = id;
	if (dev_ioctl(g_pm.fd, IAV_IOC_QUERY_MEMBLOCK, &block) < 0 || block.length == 0) {
		PM_LOGF("%s", missing);
		return nullptr;
	}
	void *map = dev_mmap(nullptr, block.length, PROT_READ | PROT_WRITE, MAP_SHARED, g_pm.fd,
			     static_cast<off_t>(block.offset));
	if (map == MAP_FAILED) {
		PM_LOGF("%s", failed);
		return nullptr;
	}
	*length = block.length;
	return static_cast<uint8_t *>(map);
}

void unmap_all()
{
	if (g_pm.bitmap)
		dev_munmap(g_pm.bitmap, g_pm.length);
	if (g_pm.warp)
		dev_munmap(g_pm.warp, g_pm.warp_length);
	g_pm.bitmap = g_pm.warp = nullptr;
}

/* Fills one enabled channel into its part of the layer. 0, or -1. */
int32_t fill_channel(int32_t n, bool coarse)
{
	pm_channel &c = g_pm.chans[n];
	const ptzf_privacy_channel &g = c.geo;
	std::span<uint8_t> bits = channel_layer(n);
	if (coarse) {
		ptzf_privacy_fill_coarse(bits, g, c.x, c.y, c.w, c.h);
		return 0;
	}
	if (c.rect_mode) {
		ptzf_privacy_cells cells{};
		if (ptzf_privacy_to_vin_domain(g, c.x, c.y, c.w, c.h, &cells) != 0)
			return 0; /* nothing of it on the grid */
		if (ptzf_privacy_fill_cells(bits, g, cells, !c.rect_clear) != 0) {
			PM_LOGF("multi_chan_fill_pm_mem");
			return -1;
		}
		return 0;
	}
	if (ptzf_privacy_fill_circle(bits, g, c.circle_x, c.circle_y, c.circle_r) != 0) {
		PM_LOGF("multi_chan_fill_circle_pm_mem");
		return -1;
	}
	return 0;
}

} // namespace

void ptzf_privacy_attach_chip(const ptzf_privacy_chip_ops *ops) { g_chip.attach(ops); }

int32_t ptzf_privacy_exclusive(int32_t (*fn)(void *), void *arg)
{
	if (auto exclusive = g_chip.slot(&ptzf_privacy_chip_ops::exclusive))
		return exclusive(fn, arg);
	return fn(arg);
}

void ptzf_privacy_test_set_system(ptzf_privacy_system_fn fn) { g_system = fn; }

void ptzf_privacy_test_set_buffer_size(int32_t width, int32_t height)
{
	g_test_w = width;
	g_test_h = height;
}

int32_t ptzf_privacy_main_buffer_size(int32_t *vin_w, int32_t *vin_h, int32_t *w, int32_t *h)
{
	if (!vin_w || !vin_h || !w || !h)
		return -1;
	if (g_test_w.load() > 0 && g_test_h.load() > 0) {
		*vin_w = *w = g_test_w.load();
		*vin_h = *h = g_test_h.load();
		return 0;
	}
	return g_chip.call(&ptzf_privacy_chip_ops::main_buffer_conf, -1, vin_w, vin_h, w, h);
}

int32_t ptzf_privacy_to_vin_domain(const ptzf_privacy_channel &ch, int32_t x, int32_t y, int32_t width,
				   int32_t height, ptzf_privacy_cells *out)
{
	if (!out || width <= 0 || height <= 0 || ch.unit <= 0 || ch.vin_w <= 0 || ch.vin_h <= 0 || ch.out_w <= 0 ||
	    ch.out_h <= 0)
		return -1;
	const bool rotated = ch.flags & IAV_CHAN_ROTATE;
	int64_t rx = x, ry = y, rw = width, rh = height;
	/* Where the channel turns the picture, the rectangle lies in the turned
	 * picture: turn it back (flips in the turned picture, then the quarter
	 * turn, whose left edge was the input's bottom). */
	if (ch.encode_mode == kEncodeModeTurn) {
		if (ch.flags & IAV_CHAN_HFLIP)
			rx = ch.out_w - rx - rw;
		if (ch.flags & IAV_CHAN_VFLIP)
			ry = ch.out_h - ry - rh;
		if (rotated) {
			const int64_t tx = rx, tw = rw;
			rx = ry;
			rw = rh;
			ry = ch.out_w - tx - tw;
			rh = tw;
		}
	}
	/* The buffer's own size (a rotating channel reports it turned), and its
	 * window of the input (the whole input when the driver gives none). */
	const double ow = rotated ? ch.out_h : ch.out_w, oh = rotated ? ch.out_w : ch.out_h;
	const double in_w = ch.in_w > 0 ? ch.in_w : ch.vin_w, in_h = ch.in_h > 0 ? ch.in_h : ch.vin_h;
	/* Into the input, then onto the grid: the input scaled to the buffer's
	 * size, the grid centred on it. Partly covered cells count: a mask
	 * never shows less than asked. */
	const double u = ch.unit;
	const double off_x = ch.grid_w > 0 ? (ow - ch.grid_w * u) / 2 : 0;
	const double off_y = ch.grid_h > 0 ? (oh - ch.grid_h * u) / 2 : 0;
	auto grid_x = [&](double px) { return ((ch.in_x + px * in_w / ow) * ow / ch.vin_w - off_x) / u; };
	auto grid_y = [&](double py) { return ((ch.in_y + py * in_h / oh) * oh / ch.vin_h - off_y) / u; };
	constexpr double kSlack = 1e-6; /* an edge on a cell border stays there */
	double c0 = std::floor(grid_x(static_cast<double>(rx)) + kSlack);
	double c1 = std::ceil(grid_x(static_cast<double>(rx + rw)) - kSlack);
	double r0 = std::floor(grid_y(static_cast<double>(ry)) + kSlack);
	double r1 = std::ceil(grid_y(static_cast<double>(ry + rh)) - kSlack);
	const double cols = ch.grid_w > 0 ? ch.grid_w : std::floor(ow / u);
	const double rows = ch.grid_h > 0 ? ch.grid_h : std::floor(oh / u);
	c0 = std::max(c0, 0.0);
	r0 = std::max(r0, 0.0);
	c1 = std::min(c1, cols);
	r1 = std::min(r1, rows);
	if (!(c0 < c1) || !(r0 < r1))
		return -1;
	*out = {static_cast<int32_t>(c0), static_cast<int32_t>(r0), static_cast<int32_t>(c1 - c0),
		static_cast<int32_t>(r1 - r0)};
	return 0;
}

int32_t ptzf_privacy_fill_cells(std::span<uint8_t> bits, const ptzf_privacy_channel &ch,
				const ptzf_privacy_cells &cells, bool set)
{
	if (ch.pitch <= 0 || cells.x < 0 || cells.y < 0 || cells.w < 0 || cells.h < 0)
		return -1;
	const int64_t first = cells.x, past = int64_t{cells.x} + cells.w;
	const int64_t end = int64_t{cells.y} + cells.h;
	if (static_cast<int64_t>(ch.pitch) * 8 < past || end * ch.pitch > static_cast<int64_t>(bits.size()))
		return -1;
	for (int64_t r = cells.y; r < end; r++) {
		const size_t row = static_cast<size_t>(r * ch.pitch);
		/* Whole bytes in the middle, the bits of partial ones at the ends. */
		for (int64_t c = first; c < past;) {
			uint8_t &byte = bits[row + static_cast<size_t>(c / 8)];
			if (c % 8 == 0 && past - c >= 8) {
				byte = set ? 0xFF : 0x00;
				c += 8;
				continue;
			}
			const uint8_t bit = static_cast<uint8_t>(1u << (c % 8));
			byte = set ? (byte | bit) : (byte & static_cast<uint8_t>(~bit));
			c++;
		}
	}
	return 0;
}

int32_t ptzf_privacy_fill_circle(std::span<uint8_t> bits, const ptzf_privacy_channel &ch, int32_t cx, int32_t cy,
				 int32_t radius)
{
	if (radius < 0 || ch.pitch <= 0)
		return -1;
	const int32_t cols = ch.grid_w > 0 ? ch.grid_w : ch.pitch * 8;
	const int32_t rows = ch.grid_h > 0 ? ch.grid_h : static_cast<int32_t>(bits.size() / static_cast<size_t>(ch.pitch));
	for (int64_t dy = -radius; dy <= radius; dy++) {
		const int64_t r = cy + dy;
		if (r < 0 || r >= rows)
			continue;
		const int64_t half = static_cast<int64_t>(std::floor(std::sqrt(double(radius) * radius - double(dy) * dy)));
		const int64_t c0 = std::max<int64_t>(cx - half, 0), c1 = std::min<int64_t>(cx + half + 1, cols);
		if (c0 >= c1)
			continue;
		const ptzf_privacy_cells line = {static_cast<int32_t>(c0), static_cast<int32_t>(r),
						 static_cast<int32_t>(c1 - c0), 1};
		if (ptzf_privacy_fill_cells(bits, ch, line, true) != 0)
			return -1;
	}
	return 0;
}

void ptzf_privacy_fill_coarse(std::span<uint8_t> bits, const ptzf_privacy_channel &ch, int32_t x, int32_t y,
			      int32_t width, int32_t height)
{
	if (ch.encode_mode != kEncodeModeDewarp || ch.pitch <= 0 || width <= 0 || height <= 0)
		return;
	/* De-warped pictures take bytes of four-pixel blocks on every fourth
	 * row, with the rows beside it. */
	const int64_t x0 = std::max(x, 0) & ~3, y0 = std::max(y, 0) & ~3;
	const int64_t x1 = int64_t{x} + width, y1 = int64_t{y} + height;
	for (int64_t r = y0; r < y1; r += 4)
		for (int64_t row = r - 1; row <= r + 1; row++) {
			if (row < 0)
				continue;
			for (int64_t col = x0; col < x1 && col < ch.pitch; col += 4) {
				const size_t at = static_cast<size_t>(row * ch.pitch + col);
				if (at < bits.size())
					bits[at] = 0xFF;
			}
		}
}

int32_t ptzf_privacy_init(int32_t iav_fd)
{
	std::lock_guard lk(g_pm_lock);
	unmap_all();
	g_pm = {};
	g_pm.fd = iav_fd;
	bool ok = iav_fd >= 0;
	if (ok)
		read_driver();
	if (ok) {
		g_pm.bitmap = map_block(IAV_MEMBLOCK_PRIVACY_MASK, &g_pm.length, "IAV_PART_MASK is not allocated.",
					"map privacy mask failed ");
		g_pm.warp = map_block(IAV_MEMBLOCK_WARP, &g_pm.warp_length, "IAV_PART_WARP is not allocated.",
				      "map Warp failed ");
		ok = g_pm.bitmap && g_pm.warp;
	}
	if (ok) {
		try {
			g_pm.layer.assign(g_pm.length, 0);
		} catch (const std::bad_alloc &) {
			PM_LOGF("create system buffer failed.");
			ok = false;
		}
	}
	if (!ok) {
		PM_LOGF("ptzfc_privacy_init error");
		unmap_all();
		g_pm.init_error = true;
		return 1;
	}
	return 0;
}

void ptzf_privacy_deinit()
{
	std::lock_guard lk(g_pm_lock);
	/* In place of the signal handler: the orderly close takes the PTZ
	 * masks off the picture (the image masks stay) and lets go of the
	 * mappings. */
	if (g_pm.bitmap && !g_pm.init_error) {
		std::fill(g_pm.layer.begin(), g_pm.layer.end(), uint8_t{0});
		publish(false);
	}
	unmap_all();
	g_pm = {};
	g_pm.init_error = true;
}

int32_t draw_mask_main(int32_t x, int32_t y, int32_t width, int32_t height, int32_t defer, int32_t clear,
		       int32_t clear_all)
{
	std::lock_guard lk(g_pm_lock);
	if (g_pm.init_error || !g_pm.bitmap) {
		PM_LOGF("draw_mask_main init error");
		return -1;
	}
	/* Only channel 0 is drawn; the others keep what they asked for. */
	pm_channel &main = g_pm.chans[0];
	bool hold_apply = false;  /* a later call applies the drawn set */
	bool hold_clear = false;  /* clearing all is the first step of a redraw */
	if (clear_all || clear) {
		main.enabled = false;
		main.clear_request = true;
		hold_clear = clear_all != 0;
	} else {
		main.x = x;
		main.y = y;
		main.w = width;
		main.h = height;
		main.rect_mode = true;
		main.enabled = true;
		hold_apply = defer != 0;
	}
	read_driver();

	/* Cells can follow de-warping only as coarse blocks, and only when every
	 * channel de-warps; a mask on a de-warped channel is refused. */
	bool coarse = g_pm.chan_count > 0;
	for (int32_t i = 0; i < g_pm.chan_count; i++) {
		if (g_pm.encode_mode == kEncodeModeFine) {
			coarse = false;
			break;
		}
		const bool dewarp = dewarping(i);
		if (dewarp && g_pm.chans[i].enabled) {
			PM_LOGF("Privacy mask with dewarp enabled is not supported now.");
			return -1;
		}
		coarse = coarse && dewarp;
	}

	bool pending = false;
	for (int32_t i = 0; i < g_pm.chan_count; i++) {
		pm_channel &c = g_pm.chans[i];
		if (c.enabled) {
			if (fill_channel(i, coarse) != 0)
				return -1;
			pending = true;
			continue;
		}
		iav_video_proc proc{};
		proc.item = IAV_VIDEO_PROC_PRIVACY_MASK;
		if (dev_ioctl(g_pm.fd, IAV_IOC_GET_VIDEO_PROC, &proc) < 0) {
			PM_LOGF("IAV_IOC_GET_PRIVACY_MASK");
			return -1;
		}
		if (proc.data[IAV_PM_DATA_ENABLE] && !c.clear_request)
			continue;
		std::span<uint8_t> bits = channel_layer(i);
		std::fill(bits.begin(), bits.end(), uint8_t{0});
		c.clear_request = false;
		if (!hold_clear && publish(false) != 0)
			return -1;
	}
	if (pending && !hold_apply)
		return publish(true);
	return 0;
}

int32_t ptzf_privacy_set_mask_color(int32_t index)
{
	const uint8_t *c = kColours[index >= 0 && index < 14 ? index : 0];
	char line[128];
	snprintf(line, sizeof line, "/usr/local/bin/test_privacymask -x%d -y%d -Y%d -U%d -V%d -w%d -h%d", 0, 0, c[0], c[1],
		 c[2], 1, 1);
	return ptzf_privacy_exclusive([](void *command) { return run(static_cast<const char *>(command)); }, line);
}

int32_t ptzf_privacy_draw_edit_frame(int32_t a, int32_t b)
{
	int32_t vw = 0, vh = 0, w = 0, h = 0;
	if (ptzf_privacy_main_buffer_size(&vw, &vh, &w, &h) != 0)
		return -1;
	const int32_t h1 = h - 1;
	const int32_t height = b == 269 ? 1080 : 4 * b, top = b == 269 ? 540 : (b / 2) * 4;
	char line[70];
	snprintf(line, sizeof line, "/usr/local/bin/test_privacymask -x%d -y%d -w%d -h%d", w / 2 - (a / 2) * 4,
		 to_int(static_cast<float>(h1) / 2 + 1) - top, 4 * a, height);
	return run(line);
}

void ptzf_privacy_forget_position()
{
	std::lock_guard lk(g_pm_lock);
	g_pm.last_pan = INT32_MIN;
	g_pm.last_tilt = INT32_MIN;
}

int32_t ptzf_privacy_project_mask(const ptzf_privacy_view &view, float pc, float tc, float hc, float vc, float pm,
				  float tm, float hm, float vm, float w, float h, ptzf_privacy_rect *out)
{
	if (!out || !fov_ok(hc, vc) || !fov_ok(hm, vm) || view.width <= 0 || view.height1 <= 0)
		return 0;
	for (float a : {pc, tc, pm, tm, w, h})
		if (!std::isfinite(a))
			return 0;
	const float W = static_cast<float>(view.width), H1 = static_cast<float>(view.height1);
	const float r = (H1 / 2) / std::sin(kVref / 2 * kDeg);
	const direction cur = turn(r, pc, tc, pc, tc), mask = turn(r, pm, tm, pc, tc);
	const float k = (W / kHref) / (H1 / kVref);
	const float dx = (mask.u - cur.u) * k, dy = mask.e - cur.e, dd = mask.d - cur.d;
	const float q = (pm - pc) * kDeg;
	const float sw = w * std::fabs(std::cos(q)) + k * h * std::fabs(std::sin(q));
	const float sh = h * std::fabs(std::cos(q)) + w * std::fabs(std::sin(q)) / k;
	const float hw = 2 * std::clamp(sw, 1.0f, 480.0f), hh = 2 * std::clamp(sh, 1.0f, 270.0f);
	const float ox = (kHref / hm) * dx, oy = (kVref / vm) * dy;
	const float zx = hm / hc, zy = vm / vc;
	const float left = static_cast<float>(to_int(static_cast<float>(to_int(ox - hw)) * zx));
	const float right = static_cast<float>(to_int(static_cast<float>(to_int(ox + hw)) * zx));
	const float top = static_cast<float>(to_int(static_cast<float>(to_int(oy - hh)) * zy));
	const float bottom = static_cast<float>(to_int(static_cast<float>(to_int(oy + hh)) * zy));

	/* Where the offsets point depends on the module and the mounting. */
	float sx = 1, sy = 1;
	if (!view.molvex_25x) {
		sx = sy = view.mirror == 3 ? -1.0f : 1.0f;
	} else if (!view.two_mount) {
		sx = sy = view.mirror == 3 ? 1.0f : -1.0f;
	} else {
		sy = -1;
	}
	const float cx = W / 2, cy = H1 / 2;
	float x1 = cx + sx * left, x2 = cx + sx * right, y1 = cy + sy * top, y2 = cy + sy * bottom;
	if (x1 > x2)
		std::swap(x1, x2);
	if (y1 > y2)
		std::swap(y1, y2);

	/* Off the centre the lens shows a little more: widen towards the edge. */
	const float K = std::min(std::sqrt(dx * dx + dy * dy) / kDistance, 1.0f);
	const int32_t ih = correction_index(std::fabs(dx) * hc / kHref, W / 2 - 90);
	const int32_t iv = correction_index(std::fabs(dy) * vc / kVref, H1 / 2 - 80);
	const float gh = (kHref / hc) * 90 * K, gv = (kVref / vc) * 80 * K;
	bool exchange_h = false, exchange_v = false;
	if (view.molvex_25x && !view.two_mount) {
		exchange_h = exchange_v = true;
	} else if (view.molvex_25x) {
		exchange_h = view.mount_mode != 1;
		exchange_v = view.mount_mode == 1;
	}
	const float ah = exchange_h ? kBh[ih] : kAh[ih], bh = exchange_h ? kAh[ih] : kBh[ih];
	const float av = exchange_v ? kBv[iv] : kAv[iv], bv = exchange_v ? kAv[iv] : kBv[iv];
	if (dx < 0) {
		x2 += gh * ah;
		x1 -= gh * bh;
	} else {
		x2 += gh * bh;
		x1 -= gh * ah;
	}
	if (dy < 0) {
		y1 -= gv * bv;
		y2 += gv * av;
	} else {
		y1 -= gv * av;
		y2 += gv * bv;
	}
	ptzf_privacy_rect rc = {to_int(x1), to_int(y1), to_int(x2), to_int(y2)};
	if (!(r >= std::fabs(dd)) || rc.y1 > view.height1 || rc.y2 < 0 || rc.x1 > view.width || rc.x2 < 0)
		return 0;
	rc.x1 = std::clamp(rc.x1, 0, view.width);
	rc.x2 = std::clamp(rc.x2, 0, view.width);
	rc.y1 = std::clamp(rc.y1, 0, view.height1);
	rc.y2 = std::clamp(rc.y2, 0, view.height1);
	*out = rc;
	return 1;
}

int32_t ptzf_privacy_update_by_position(int32_t pan, int32_t tilt, int32_t zoom)
{
	std::lock_guard lk(g_pm_lock);
	ptzfc_center *c = g_ptzf_global_data.load();
	if (!c || (pan == PTZF_UNSET_POSITION && tilt == PTZF_UNSET_POSITION)) {
		PM_LOGF("no position yet");
		return 0;
	}
	if (pan == g_pm.last_pan && tilt == g_pm.last_tilt) {
		if (zoom == g_pm.last_zoom || ptzfc_digital_zoom_ratio > 1.0f)
			return 0;
		g_pm.last_zoom = zoom;
	} else {
		g_pm.last_pan = pan;
		g_pm.last_tilt = tilt;
	}
	/* The table is read only within itself: without one nothing is drawn. */
	if (!c->fov_table || c->fov_length <= 0) {
		static bool told = false;
		if (!told)
			PM_LOGF("no zoom field-of-view table: PTZ masks not drawn");
		told = true;
		return 0;
	}
	auto fov_at = [c](int32_t index) { return c->fov_table[std::clamp(index, 0, c->fov_length - 1)]; };
	int32_t vw = 0, vh = 0, bw = 0, bh = 0;
	if (ptzf_privacy_main_buffer_size(&vw, &vh, &bw, &bh) != 0)
		return -1;
	ptzf_privacy_view view = {bw, bh - 1, c->molvex_25x, ptzfc_store_get_int("FEATURE_SYS_TWO_MOUNT") == 1,
				  c->mount_mode, ptzfc_vin_mirror_mode.load()};
	float hc = fov_at(zoom).h, vc = fov_at(zoom).v;
	if (ptzfc_digital_zoom_ratio > 1.0f) {
		hc /= ptzfc_digital_zoom_ratio;
		vc /= ptzfc_digital_zoom_ratio;
	}
	if (draw_mask_main(0, 0, 0, 0, 1, 0, 1) != 0)
		return -1;
	if (c->mask_editing) {
		if (c->mask_edit_width == 0 && c->mask_edit_height == 0)
			c->mask_edit_width = 32, c->mask_edit_height = 24;
		ptzf_privacy_draw_edit_frame(c->mask_edit_width, c->mask_edit_height);
	}
	int32_t drawn = 0;
	for (int32_t i = 0; i < std::min(c->mask_max, 16); i++) {
		const ptzfc_privacy_mask &m = c->masks[i];
		if (!m.enable || !m.set)
			continue;
		ptzf_privacy_rect rc;
		if (ptzf_privacy_project_mask(view, static_cast<float>(pan) / 100, static_cast<float>(tilt) / 100, hc, vc,
					      static_cast<float>(m.pan) / 100, static_cast<float>(m.tilt) / 100,
					      fov_at(m.zoom).h, fov_at(m.zoom).v, static_cast<float>(m.width),
					      static_cast<float>(m.height), &rc))
		{
			draw_mask_main(rc.x1, rc.y1, rc.x2 - rc.x1, rc.y2 - rc.y1, 1, 0, 0);
			drawn++;
		}
	}
	PM_LOGF("pan %d tilt %d zoom %d: %d masks drawn", pan, tilt, zoom, drawn);
	/* The last call applies the whole set at once. */
	return draw_mask_main(0, 0, 0, 0, 0, 0, 0);
}
