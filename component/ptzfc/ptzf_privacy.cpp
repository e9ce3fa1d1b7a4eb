#include "component/ptzfc/ptzf_privacy.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "common_functions/attached_table.h"
#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_protocol_visca.h"
#include "platform/iav.h"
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

/* The driver side: descriptor, mask memory and what a draw keeps between
 * calls. The centre's job thread and camd's start-up both draw: every entry
 * point holds g_pm_lock (recursive, as a position update draws too). The
 * PTZ masks are drawn into `layer`; the mask memory also carries the image
 * masks, so only a publish writes it. */
struct pm_state {
	int32_t fd = -1;
	uint8_t *bitmap = nullptr;
	size_t length = 0;
	std::vector<uint8_t> layer;
	bool init_error = false;
	int32_t last_pan = 0, last_tilt = 0, last_zoom = -1;
};
pm_state g_pm;
std::recursive_mutex g_pm_lock;

std::atomic<ptzf_privacy_system_fn> g_system{nullptr};
std::atomic<int32_t> g_test_w{0}, g_test_h{0};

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

/* Sets the grid cells a main-buffer rectangle touches (partly covered
 * cells too: a mask never shows less than asked). Stream 0's picture
 * carries the grid, centred; the main buffer is scaled onto it. */
int32_t fill(int32_t x, int32_t y, int32_t w, int32_t h)
{
	if (w <= 0 || h <= 0)
		return 0;
	iav_query_info grid{};
	grid.item = IAV_INFO_MASK_GRID;
	iav_query_info stream{};
	stream.item = IAV_INFO_STREAM;
	stream.stream.stream_id = 0;
	if (dev_ioctl(g_pm.fd, IAV_IOC_QUERY_INFO, &grid) < 0 || dev_ioctl(g_pm.fd, IAV_IOC_QUERY_INFO, &stream) < 0) {
		PM_LOGF("IAV_IOC_QUERY_INFO");
		return -1;
	}
	int32_t vw = 0, vh = 0, bw = 0, bh = 0;
	if (ptzf_privacy_main_buffer_size(&vw, &vh, &bw, &bh) != 0 || bw <= 0 || bh <= 0)
		return -1;
	const iav_mask_grid_info &g = grid.mask_grid;
	const int64_t sw = stream.stream.width, sh = stream.stream.height;
	if (g.unit <= 0 || g.grid_width <= 0 || g.grid_height <= 0 || g.pitch <= 0 || sw <= 0 || sh <= 0)
		return -1;
	const int64_t off_x = (sw - int64_t{g.grid_width} * g.unit) / 2, off_y = (sh - int64_t{g.grid_height} * g.unit) / 2;
	auto first = [&](int64_t p, int64_t scale, int64_t size, int64_t off) {
		return (p * scale / size - off) / g.unit;
	};
	auto past = [&](int64_t p, int64_t scale, int64_t size, int64_t off) {
		return (p * scale / size - off + g.unit - 1) / g.unit;
	};
	const int64_t c0 = std::max<int64_t>(first(x, sw, bw, off_x), 0);
	const int64_t c1 = std::min<int64_t>(past(int64_t{x} + w, sw, bw, off_x), g.grid_width);
	const int64_t r0 = std::max<int64_t>(first(y, sh, bh, off_y), 0);
	const int64_t r1 = std::min<int64_t>(past(int64_t{y} + h, sh, bh, off_y), g.grid_height);
	for (int64_t r = r0; r < r1; r++)
		for (int64_t c = c0; c < c1; c++) {
			const size_t byte = static_cast<size_t>(r * g.pitch + c / 8);
			if (byte < g_pm.layer.size())
				g_pm.layer[byte] |= static_cast<uint8_t>(1u << (c % 8));
		}
	return 0;
}

} // namespace

void ptzf_privacy_attach_chip(const ptzf_privacy_chip_ops *ops) { g_chip.attach(ops); }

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

int32_t ptzf_privacy_init(int32_t iav_fd)
{
	std::lock_guard lk(g_pm_lock);
	g_pm = {};
	g_pm.fd = iav_fd;
	iav_memblock block{};
	block.id = IAV_MEMBLOCK_PRIVACY_MASK;
	void *map = MAP_FAILED;
	if (iav_fd < 0 || dev_ioctl(iav_fd, IAV_IOC_QUERY_MEMBLOCK, &block) < 0 || block.length == 0) {
		PM_LOGF("IAV_PART_MASK is not allocated.");
	} else {
		map = dev_mmap(nullptr, block.length, PROT_READ | PROT_WRITE, MAP_SHARED, iav_fd,
			       static_cast<off_t>(block.offset));
		if (map == MAP_FAILED)
			PM_LOGF("map privacy mask failed ");
	}
	if (map == MAP_FAILED) {
		PM_LOGF("ptzfc_privacy_init error");
		g_pm.init_error = true;
		return 1;
	}
	g_pm.bitmap = static_cast<uint8_t *>(map);
	g_pm.length = block.length;
	g_pm.layer.assign(block.length, 0);
	return 0;
}

void ptzf_privacy_deinit()
{
	std::lock_guard lk(g_pm_lock);
	/* In place of the signal handler: the orderly close takes the PTZ
	 * masks off the picture (the image masks stay) and lets go of the
	 * mapping. */
	if (g_pm.bitmap && !g_pm.init_error) {
		std::fill(g_pm.layer.begin(), g_pm.layer.end(), uint8_t{0});
		publish(false);
		dev_munmap(g_pm.bitmap, g_pm.length);
	}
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
	if (clear_all || clear) {
		std::fill(g_pm.layer.begin(), g_pm.layer.end(), uint8_t{0});
		/* Clearing all is the first step of a redraw: published with it. */
		return clear_all ? 0 : publish(false);
	}
	if (fill(x, y, width, height) != 0)
		return -1;
	return defer ? 0 : publish(true);
}

int32_t ptzf_privacy_set_mask_color(int32_t index)
{
	const uint8_t *c = kColours[index >= 0 && index < 14 ? index : 0];
	char line[128];
	snprintf(line, sizeof line, "/usr/local/bin/test_privacymask -x%d -y%d -Y%d -U%d -V%d -w%d -h%d", 0, 0, c[0], c[1],
		 c[2], 1, 1);
	return run(line);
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
