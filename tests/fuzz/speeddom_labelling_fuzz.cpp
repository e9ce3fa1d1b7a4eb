// Random luma pairs through the tracker's difference, labelling, growing
// and blob collection: nothing is written outside the planes, no label
// reaches the equivalence table's size, every blob's centre lies in its
// box; then the pair runs through a tracking tracker.
#include "component/events/speeddom_data_analysis.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "component/ptzfc/ptzf_center.h"
#include "nvramd/nvram_client.h"

/* The tracker is built alone here: its settings and centre calls all go
 * through the hooks below, so the centre's and the store's own functions
 * are never reached and stand in as stubs. */
int32_t ptzfc_set_automode_type(int32_t, int32_t, int32_t)
{
	abort();
}
int32_t ptzfc_goto_preset_by_index(int32_t, int32_t, int32_t)
{
	abort();
}
int32_t nvramc_get_int_by_key(nvram_client *, const char *)
{
	abort();
}

namespace {

constexpr uint8_t guard = 0x5A;

void check_guard(const std::vector<uint8_t> &v, size_t from)
{
	for (size_t i = from; i < v.size(); i++)
		if (v[i] != guard)
			abort();
}

const speeddom_ptz_ops ops = {
	.has_pan_tilt = [] { return 1; },
	.is_auto_tracking_mode =
		[](int32_t, int32_t *on) {
			*on = 1;
			return 0;
		},
	.get_moving_info =
		[](ptzfc_moving_status *m) {
			m->ask[0] = m->ask[1] = m->ask[2] = m->ask[3] = 0;
			return 0;
		},
	.get_home_position = [] { return -1; },
	.get_self_return_wait_time =
		[](int32_t *s) {
			*s = 0;
			return 0;
		},
	.set_automode_type = [](int32_t, int32_t, int32_t) { return 0; },
	.goto_preset_by_index = [](int32_t, int32_t, int32_t) { return 0; },
	.center_on_point =
		[](int32_t, int32_t x, int32_t y, int32_t speed) {
			if (x < 0 || x > 100 || y < 0 || y > 100 || speed < 0 || speed > 101)
				abort();
			return 0;
		},
	.update_ptzf_osd = [] { return 0; },
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	const int32_t w2 = 8 + data[0] % 160, h2 = 8 + data[1] % 120;
	const uint8_t *bytes = data + 2;
	const size_t len = size - 2, n = static_cast<size_t>(w2) * static_cast<size_t>(h2);
	/* The pair: the bytes, and the bytes from their middle on, repeated. */
	std::vector<uint8_t> ref(n), cur(n);
	for (size_t i = 0; i < n; i++) {
		ref[i] = bytes[i % len];
		cur[i] = bytes[(i + len / 2) % len];
	}

	std::vector<uint8_t> a(n + 64, guard);
	std::fill_n(a.begin(), n, 0);
	speeddom_area changed{0, 0, w2, h2};
	speeddom_frame_diff(ref, cur, std::span(a).first(n), w2, h2, 40, 2, &changed);
	check_guard(a, n);

	const size_t lsize = static_cast<size_t>(SPEEDDOM_LABEL_STRIDE) * h2;
	std::vector<uint32_t> l1(lsize, 0), l2(lsize, 0);
	const int32_t c1 = speeddom_label_blobs(std::span(a).first(n), w2, h2, l1, changed);
	if (c1 < 1 || c1 > SPEEDDOM_MAX_LABELS)
		abort();
	for (uint32_t l : l1)
		if (l >= static_cast<uint32_t>(c1))
			abort();

	std::vector<uint8_t> b(n + 64, guard);
	std::fill_n(b.begin(), n, 0);
	speeddom_area grown{};
	speeddom_grow_blobs(std::span(b).first(n), w2, h2, l1, c1, 3, changed, &grown);
	check_guard(b, n);
	const int32_t c2 = speeddom_label_blobs(std::span(b).first(n), w2, h2, l2, grown);
	if (c2 < 1 || c2 > SPEEDDOM_MAX_LABELS)
		abort();
	std::vector<speeddom_blob> blobs(SPEEDDOM_MAX_LABELS + 1);
	const int32_t slots = speeddom_collect_blobs(l2, w2, h2, c2, blobs, grown, 10);
	if (slots < 0 || slots > SPEEDDOM_MAX_LABELS)
		abort();
	for (int32_t i = 1; i < slots; i++) {
		const speeddom_blob &x = blobs[static_cast<size_t>(i)];
		if (x.pixels < 10 || x.cx < x.min_x || x.cx > x.max_x || x.cy < x.min_y || x.cy > x.max_y ||
		    x.max_x >= w2 || x.max_y >= h2)
			abort();
	}

	/* The raw bytes as a black-and-white picture straight into the
	 * labelling: any pattern, any number of blobs. */
	std::vector<uint32_t> l3(lsize, 0);
	const int32_t c3 = speeddom_label_blobs(ref, w2, h2, l3, {0, 0, w2, h2});
	for (uint32_t l : l3)
		if (l >= static_cast<uint32_t>(c3))
			abort();

	/* The whole tracker on the pair at full size. */
	static const bool made = [] {
		static int32_t dummy;
		speeddom_attach_ptz(&ops);
		speeddom_test_set_setting_reader([](const char *) { return 0; });
		return Speeddom_Data_Analysis_Init(reinterpret_cast<nvram_client *>(&dummy)) == 0;
	}();
	if (!made)
		abort();
	const int32_t w = w2 * 2, h = h2 * 2;
	std::vector<uint8_t> frame(static_cast<size_t>(w) * h);
	for (const std::vector<uint8_t> *p : {&ref, &cur}) {
		for (int32_t y = 0; y < h; y++)
			for (int32_t x = 0; x < w; x++)
				frame[static_cast<size_t>(y) * w + x] = (*p)[static_cast<size_t>(y / 2) * w2 + x / 2];
		if (Speeddom_Data_Analysis_Process(frame.data(), w, h, 0) != 0)
			abort();
	}
	return 0;
}
