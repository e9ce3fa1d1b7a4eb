/*
 * speeddom_data_analysis.cpp - the speed-dome tracker.
 *
 * Sections: the PTZ centre's operations; building blocks (difference,
 * labelling, growing, blobs, search window, choice); one frame; life.
 */
#include "component/events/speeddom_data_analysis.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

/* For the moving-status record only: the centre is reached through the
 * table it attaches. */
#include "component/ptzfc/ptzf_center.h"
#include "nvramd/nvram_client.h"

// Follows one moving object in the luma picture and steers the speed dome so that the object stays
// centred. Each frame is halved in size and compared with a reference picture; the changed pixels
// are labelled, widened, labelled again and measured as blobs, and a blob that fits the current
// target yields a centring command. All working state sits in one tracker record that must be
// built before frames are processed and dropped afterwards. No lock guards that record, so
// building, processing and dropping must not overlap. The PTZ centre is reached only through an
// attached table of functions, and every call has a fallback answer when the table or an entry is
// absent.
std::atomic<int32_t> speeddom_auto_tracking{0};

namespace {

constexpr const char *source_name = "../component/speeddom_data_analysis";
constexpr int32_t automode_tracking = 50;

/* ================================ the PTZ centre ================================ */

std::atomic<const speeddom_ptz_ops *> g_ptz{nullptr};

/* The slot of the attached table, or nullptr. */
template <typename F>
F slot(F speeddom_ptz_ops::*member)
{
	// The pointer is loaded once, so the test and the member access see the same table even if
	// another one is attached in between.
	const speeddom_ptz_ops *ops = g_ptz.load();
	return ops ? ops->*member : nullptr;
}

int32_t ptz_has_pan_tilt()
{
	auto f = slot(&speeddom_ptz_ops::has_pan_tilt);
	// The fallback is 0 here, not -1: without a centre the frame processing sees no pan/tilt head
	// and stops early with success.
	return f ? f() : 0;
}

int32_t ptz_is_auto_tracking_mode(int32_t stream, int32_t *on)
{
	auto f = slot(&speeddom_ptz_ops::is_auto_tracking_mode);
	return f ? f(stream, on) : -1;
}

int32_t ptz_get_moving_info(ptzfc_moving_status *record)
{
	auto f = slot(&speeddom_ptz_ops::get_moving_info);
	return f ? f(record) : -1;
}

int32_t ptz_get_home_position()
{
	auto f = slot(&speeddom_ptz_ops::get_home_position);
	return f ? f() : -1;
}

int32_t ptz_get_self_return_wait_time(int32_t *seconds)
{
	auto f = slot(&speeddom_ptz_ops::get_self_return_wait_time);
	return f ? f(seconds) : -1;
}

int32_t ptz_set_automode_type(int32_t stream, int32_t automode, int32_t status)
{
	auto f = slot(&speeddom_ptz_ops::set_automode_type);
	return f ? f(stream, automode, status) : -1;
}

int32_t ptz_goto_preset_by_index(int32_t stream, int32_t preset, int32_t return_to_manual)
{
	auto f = slot(&speeddom_ptz_ops::goto_preset_by_index);
	return f ? f(stream, preset, return_to_manual) : -1;
}

int32_t ptz_center_on_point(int32_t stream, int32_t x, int32_t y, int32_t speed)
{
	auto f = slot(&speeddom_ptz_ops::center_on_point);
	return f ? f(stream, x, y, speed) : -1;
}

int32_t ptz_update_ptzf_osd()
{
	auto f = slot(&speeddom_ptz_ops::update_ptzf_osd);
	return f ? f() : -1;
}

// When set, replaces the configuration store for every setting the tracker reads.
int32_t (*g_setting_reader)(const char *) = nullptr;

int64_t real_now_us()
{
	// A steady clock keeps the idle wait before returning home independent of changes to the
	// system time.
	return std::chrono::duration_cast<std::chrono::microseconds>(
		       std::chrono::steady_clock::now().time_since_epoch())
		.count();
}

void real_sleep_us(int64_t us)
{
	std::this_thread::sleep_for(std::chrono::microseconds(us));
}

int64_t (*g_now_us)() = real_now_us;
void (*g_sleep_us)(int64_t) = real_sleep_us;

/* ================================ the record ================================ */

struct speeddom_tracker {
	// Borrowed: used for reading settings and not released here, so it must outlive the tracker.
	nvram_client *client = nullptr;
	int32_t width = 0, height = 0, value = 0;
	// Frames still to be taken as reference only, without detection.
	int32_t skip = 0;
	// Planes are allocated once for the largest picture; a smaller one uses only the first w2 * h2
	// bytes, packed with w2 bytes per row.
	std::vector<uint8_t> reduced, image_a, image_b;
	std::vector<uint8_t> reference, current;
	int32_t slots = 0, label_count = 0;
	std::vector<speeddom_blob> blobs, candidates;
	// A pixel count of 0 means there is no target; the centre and box keep their last values then.
	speeddom_blob target{};
	std::vector<uint32_t> labels1, labels2;
	int32_t first_detection = 0;
	// Starts at 1, not 0, because it also multiplies the target's size in the search window; it
	// goes up with each frame whose blobs yield no target.
	int32_t lost = 1;
	int32_t min_blob = 10;
	int32_t max_lost = 5;
	// Clock value in microseconds at which the head was first seen idle; 0 means that no wait is
	// running.
	int64_t return_timer = 0;
};

std::unique_ptr<speeddom_tracker> g_tracker;

int32_t setting(const speeddom_tracker &t, const char *key)
{
	if (g_setting_reader)
		return g_setting_reader(key);
	return nvramc_get_int_by_key(t.client, key);
}

/* The same 2 x 2 mean as the block motion detector takes. */
void reduce(const uint8_t *frame, int32_t w, int32_t h, uint8_t *out)
{
	// Rows are taken as w bytes apart, without padding. An odd last row or column is left out: a
	// width of 1281 gives 640.
	const int32_t w2 = w / 2, h2 = h / 2;
	for (int32_t y = 0; y < h2; y++) {
		const uint8_t *r0 = frame + static_cast<size_t>(2 * y) * w;
		const uint8_t *r1 = r0 + w;
		uint8_t *o = out + static_cast<size_t>(y) * w2;
		for (int32_t x = 0; x < w2; x++)
			o[x] = static_cast<uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]) / 4);
	}
}

int32_t distance(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
	// Doubles keep the squares from overflowing; the result is cut to whole pixels, so offsets of
	// 10 and 10 give 14.
	const double dx = static_cast<double>(x1) - x2, dy = static_cast<double>(y1) - y2;
	return static_cast<int32_t>(std::sqrt(dx * dx + dy * dy));
}

/* How many of the four box sides of a and b are at most 9 pixels apart. */
int32_t close_edges(const speeddom_blob &a, const speeddom_blob &b)
{
	return (std::abs(a.min_x - b.min_x) <= 9) + (std::abs(a.max_x - b.max_x) <= 9) +
	       (std::abs(a.min_y - b.min_y) <= 9) + (std::abs(a.max_y - b.max_y) <= 9);
}

void copy_blob(speeddom_blob &to, speeddom_blob &from)
{
	// The old centre must be saved before it is overwritten. Both sides end with one hit, whatever
	// the source had collected; the id and the coordinate sums are not carried over.
	to.prev_cx = to.cx;
	to.prev_cy = to.cy;
	to.pixels = from.pixels;
	to.cx = from.cx;
	to.cy = from.cy;
	to.min_x = from.min_x;
	to.max_x = from.max_x;
	to.min_y = from.min_y;
	to.max_y = from.max_y;
	to.hits = from.hits = 1;
}

/* Per-label pixel count, sums and box over the area widened by one row
 * and column up and left, kept inside the picture. */
struct label_stats {
	int64_t pixels = 0, sum_x = 0, sum_y = 0;
	int32_t min_x = INT32_MAX, max_x = -1, min_y = INT32_MAX, max_y = -1;
};

std::vector<label_stats> gather(std::span<const uint32_t> labels, int32_t w2, int32_t h2, int32_t count,
				const speeddom_area &a)
{
	// Indexed by label, so count is one more than the highest label. Entry 0 and labels that were
	// merged away keep a pixel count of 0, which the callers' size tests drop.
	std::vector<label_stats> st(static_cast<size_t>(std::max(count, 0)));
	const int32_t y0 = std::max(a.y0 - 1, 0), y1 = std::min(a.y1, h2 - 1);
	const int32_t x0 = std::max(a.x0 - 1, 0), x1 = std::min(a.x1, w2 - 1);
	for (int32_t y = y0; y <= y1; y++)
		for (int32_t x = x0; x <= x1; x++) {
			const uint32_t l = labels[static_cast<size_t>(y) * SPEEDDOM_LABEL_STRIDE + x];
			// Label 0 is background; the upper limit keeps the index inside the vector.
			if (l == 0 || l >= static_cast<uint32_t>(count))
				continue;
			label_stats &s = st[l];
			s.pixels++;
			s.sum_x += x;
			s.sum_y += y;
			s.min_x = std::min(s.min_x, x);
			s.max_x = std::max(s.max_x, x);
			s.min_y = std::min(s.min_y, y);
			s.max_y = std::max(s.max_y, y);
		}
	return st;
}

} // namespace

/* ================================ building blocks ================================ */

bool speeddom_frame_diff(std::span<const uint8_t> reference, std::span<const uint8_t> current, std::span<uint8_t> out,
			 int32_t w2, int32_t h2, int32_t threshold, int32_t marking, speeddom_area *changed)
{
	const size_t n = static_cast<size_t>(std::max(w2, 0)) * static_cast<size_t>(std::max(h2, 0));
	if (w2 < 8 || h2 < 8 || reference.size() < n || current.size() < n || out.size() < n)
		return false;
	int32_t min_x = INT32_MAX, max_x = -1, min_y = INT32_MAX, max_y = -1;
	auto mark = [&](int32_t x, int32_t y) { out[static_cast<size_t>(y) * w2 + x] = 255; };
	// The border of 3 pixels leaves room for the widest marking, which reaches 2 pixels from the
	// changed one.
	for (int32_t y = 3; y <= h2 - 4; y++)
		for (int32_t x = 3; x <= w2 - 4; x++) {
			const size_t at = static_cast<size_t>(y) * w2 + x;
			if (std::abs(static_cast<int32_t>(reference[at]) - current[at]) <= threshold)
				continue;
			mark(x, y);
			if (marking == 1) {
				mark(x - 1, y);
				mark(x + 1, y);
				mark(x, y - 1);
				mark(x, y + 1);
			} else if (marking == 2) {
				// Marking 2 sets the 3 x 3 block and then eight points at distance 2, so that
				// nearby changed pixels grow together into one blob.
				for (int32_t dy = -1; dy <= 1; dy++)
					for (int32_t dx = -1; dx <= 1; dx++)
						mark(x + dx, y + dy);
				for (int32_t dy = -2; dy <= 2; dy += 2)
					for (int32_t dx = -2; dx <= 2; dx += 2)
						mark(x + dx, y + dy);
			}
			min_x = std::min(min_x, x);
			max_x = std::max(max_x, x);
			min_y = std::min(min_y, y);
			max_y = std::max(max_y, y);
		}
	// Returning false leaves `changed` untouched, so the caller may use the area only after true.
	if (max_x < 0)
		return false;
	// Widens the box by 3 where the border allows it, because labelling starts one pixel inside
	// and stops two before the end. Changes in columns 100 to 200 give 97 and 203, and columns 98
	// to 201 are then scanned.
	changed->x0 = min_x >= 7 ? min_x - 3 : min_x;
	changed->y0 = min_y >= 7 ? min_y - 3 : min_y;
	changed->x1 = max_x + 3 < w2 - 3 ? max_x + 3 : max_x;
	changed->y1 = max_y + 3 < h2 - 3 ? max_y + 3 : max_y;
	return true;
}

int32_t speeddom_label_blobs(std::span<const uint8_t> image, int32_t w2, int32_t h2, std::span<uint32_t> labels,
			     const speeddom_area &area)
{
	// The image is packed by w2, while the labels always use the fixed stride. The result 1 means
	// that no label was given out.
	if (w2 <= 0 || h2 <= 0 || w2 > SPEEDDOM_LABEL_STRIDE ||
	    image.size() < static_cast<size_t>(w2) * static_cast<size_t>(h2) ||
	    labels.size() < static_cast<size_t>(h2) * SPEEDDOM_LABEL_STRIDE)
		return 1;
	// Maps each label to the one it was merged into; at first every label stands for itself.
	uint32_t table[SPEEDDOM_MAX_LABELS];
	for (uint32_t i = 0; i < SPEEDDOM_MAX_LABELS; i++)
		table[i] = i;
	uint32_t next = 1;
	/* Inside the picture with a row above and a column left of each pixel. */
	const int32_t y0 = std::max(area.y0 + 1, 1), y1 = std::min(area.y1 - 2, h2 - 1);
	const int32_t x0 = std::max(area.x0 + 1, 1), x1 = std::min(area.x1 - 2, w2 - 1);
	auto L = [&](int32_t x, int32_t y) -> uint32_t & {
		return labels[static_cast<size_t>(y) * SPEEDDOM_LABEL_STRIDE + x];
	};
	for (int32_t y = y0; y <= y1; y++)
		for (int32_t x = x0; x <= x1; x++) {
			if (!image[static_cast<size_t>(y) * w2 + x])
				continue;
			// Only the pixels above and to the left count as neighbours, so a diagonal contact
			// alone does not join. These reads can fall just outside the scanned area, so the
			// caller must clear the labels first.
			const uint32_t up = L(x, y - 1), left = L(x - 1, y);
			if (up == 0 && left == 0) {
				/* The table is full: the pixel stays unlabelled. */
				if (next < SPEEDDOM_MAX_LABELS)
					L(x, y) = next++;
			} else if (up == 0 || left == 0 || up == left) {
				L(x, y) = up ? up : left;
			} else {
				const uint32_t lo = std::min(up, left), hi = std::max(up, left);
				L(x, y) = lo;
				// The pixel takes the smaller label, and the larger one is redirected so that the
				// second pass can join both parts.
				table[hi] = table[lo];
			}
		}
	for (int32_t y = y0; y <= y1; y++)
		for (int32_t x = x0; x <= x1; x++) {
			uint32_t &l = L(x, y);
			// Two lookups also resolve a merge of a merge: if 3 was joined to 2 and later 2 to 1,
			// the table holds 2 for 3 and 1 for 2, and a pixel labelled 3 ends as 1.
			if (l)
				l = table[table[l]];
		}
	// One more than the number of labels given out, as label 0 is counted too.
	return static_cast<int32_t>(next);
}

void speeddom_grow_blobs(std::span<uint8_t> out, int32_t w2, int32_t h2, std::span<const uint32_t> labels,
			 int32_t label_count, int32_t margin, const speeddom_area &in, speeddom_area *grown)
{
	*grown = in;
	if (label_count < 2 || w2 <= 0 || h2 <= 0 || w2 > SPEEDDOM_LABEL_STRIDE ||
	    out.size() < static_cast<size_t>(w2) * static_cast<size_t>(h2) ||
	    labels.size() < static_cast<size_t>(h2) * SPEEDDOM_LABEL_STRIDE)
		return;
	const std::vector<label_stats> st = gather(labels, w2, h2, std::min(label_count, SPEEDDOM_MAX_LABELS), in);
	int32_t ax0 = INT32_MAX, ay0 = INT32_MAX, ax1 = -1, ay1 = -1;
	for (const label_stats &s : st) {
		// Drops specks, and with them the empty entries, whose box limits still hold their start
		// values.
		if (s.pixels < 10)
			continue;
		/* A box grown past the picture is cut at its edges. */
		const int32_t x0 = std::max(s.min_x - margin, 0), x1 = std::min(s.max_x + margin, w2);
		const int32_t y0 = std::max(s.min_y - margin, 0), y1 = std::min(s.max_y + margin, h2);
		// Fills the whole widened box, with the right and bottom ends excluded. With margin 3,
		// blobs in columns 100 to 110 and 114 to 120 fill 97 to 112 and 111 to 122; where they
		// share rows they overlap, so the next labelling sees one blob.
		for (int32_t y = y0; y < y1; y++)
			std::fill(out.begin() + static_cast<ptrdiff_t>(y) * w2 + x0,
				  out.begin() + static_cast<ptrdiff_t>(y) * w2 + x1, uint8_t{255});
		ax0 = std::min(ax0, x0);
		ay0 = std::min(ay0, y0);
		ax1 = std::max(ax1, x1);
		ay1 = std::max(ay1, y1);
	}
	// No blob was big enough: the caller keeps the input area, which was copied at the start.
	if (ax1 < 0)
		return;
	*grown = {std::max(ax0, 10), std::max(ay0, 10), std::min(ax1, 2038), std::min(ay1, 1526)};
}

int32_t speeddom_collect_blobs(std::span<const uint32_t> labels, int32_t w2, int32_t h2, int32_t label_count,
			       std::span<speeddom_blob> blobs, const speeddom_area &area, int32_t min_size)
{
	if (label_count < 2 || w2 <= 0 || h2 <= 0 || w2 > SPEEDDOM_LABEL_STRIDE ||
	    labels.size() < static_cast<size_t>(h2) * SPEEDDOM_LABEL_STRIDE)
		return 0;
	if (min_size <= 0)
		min_size = 10;
	const std::vector<label_stats> st = gather(labels, w2, h2, std::min(label_count, SPEEDDOM_MAX_LABELS), area);
	int32_t k = 0;
	for (const label_stats &s : st) {
		// Slot 0 is never filled, because index 0 means "none" to the callers. Blobs that no
		// longer fit are dropped without an error. The minimum is at least 1 here, so the
		// divisions below cannot meet a zero count.
		if (s.pixels < min_size || static_cast<size_t>(k + 1) >= blobs.size())
			continue;
		speeddom_blob &b = blobs[static_cast<size_t>(++k)];
		// The slots are reused from frame to frame, so the hits of an earlier frame must be reset
		// before matching.
		b = speeddom_blob{};
		b.id = k;
		b.pixels = static_cast<int32_t>(s.pixels);
		b.sum_x = static_cast<int32_t>(s.sum_x);
		b.sum_y = static_cast<int32_t>(s.sum_y);
		b.cx = static_cast<int32_t>(s.sum_x / s.pixels);
		b.cy = static_cast<int32_t>(s.sum_y / s.pixels);
		b.min_x = s.min_x;
		b.max_x = s.max_x;
		b.min_y = s.min_y;
		b.max_y = s.max_y;
	}
	// Callers loop from 1 up to this value, excluded. 1 means there were labels but no blob of the
	// minimum size; the early return of 0 means there was nothing to measure.
	return k + 1;
}

speeddom_area speeddom_search_window(const speeddom_blob &target, const speeddom_blob &blob, int32_t lost)
{
	// Stretches the window only towards the side the blob has shifted to. With centre 512, shift
	// -20 and w 60 it runs from 432 to 572; with shift +20 it runs from 452 to 592.
	auto span_of = [](int32_t centre, int32_t d, int64_t w, int32_t *lo, int32_t *hi) {
		const int64_t a = d < 0 ? centre + d - w : centre - w;
		const int64_t b = d < 0 ? centre + w : centre + w + d;
		*lo = static_cast<int32_t>(std::clamp<int64_t>(a, INT32_MIN, INT32_MAX));
		*hi = static_cast<int32_t>(std::clamp<int64_t>(b, INT32_MIN, INT32_MAX));
	};
	speeddom_area a{};
	// The window grows with the target's size and with each lost frame: a target 30 wide and a
	// lost count of 2 give 60 to each side.
	const int64_t wx = static_cast<int64_t>(lost) * std::abs(static_cast<int64_t>(target.max_x) - target.min_x);
	const int64_t wy = static_cast<int64_t>(lost) * std::abs(static_cast<int64_t>(target.max_y) - target.min_y);
	// The window is laid around the fixed point 512, 384 and not around the target's last
	// position; that is the middle of a reduced picture of 1024 x 768.
	span_of(512, blob.cx - target.cx, wx, &a.x0, &a.x1);
	span_of(384, blob.cy - target.cy, wy, &a.y0, &a.y1);
	if (a.x0 <= 4)
		a.x0 = 5;
	if (a.x1 >= 1020)
		a.x1 = 1019;
	if (a.y0 <= 4)
		a.y0 = 5;
	if (a.y1 > 763)
		a.y1 = 763;
	return a;
}

int32_t speeddom_select_target(std::span<const speeddom_blob> candidates, int32_t count, int32_t w2, int32_t h2,
			       int32_t *speed)
{
	*speed = 0;
	// Slot 0 holds no candidate, so the highest usable index is one less than the size.
	count = std::min<int32_t>(count, static_cast<int32_t>(candidates.size()) - 1);
	if (count <= 0)
		return 0;
	const int32_t cx = w2 / 2, cy = h2 / 2;
	int32_t chosen = 1;
	for (int32_t i = 1; i < count; i++) {
		const speeddom_blob &a = candidates[static_cast<size_t>(i)], &b = candidates[static_cast<size_t>(i) + 1];
		chosen = distance(b.cx, b.cy, cx, cy) <= distance(a.cx, a.cy, cx, cy) ? i + 1 : i;
	}
	const speeddom_blob &c = candidates[static_cast<size_t>(chosen)];
	auto step = [](int32_t half, int32_t d) {
		// Turns the offset from the centre into percent of the half picture, rounded up. For a
		// half of 512 and an offset of 100, step 19 ends at 97 and step 20 at 102, so the speed is
		// 20. Offsets within the first percent give 0.
		for (int32_t k = 2; k <= 101; k++)
			if ((k - 1) * half / 100 < d && d <= k * half / 100)
				return k;
		return 0;
	};
	*speed = std::max(step(cx, std::abs(c.cx - cx)), step(cy, std::abs(c.cy - cy)));
	return chosen;
}

/* ================================ one frame ================================ */

namespace {

void finish(speeddom_tracker &t, size_t n)
{
	// Until this is called, later frames are still compared with the older reference, so the
	// change since then stays visible.
	std::copy_n(t.current.begin(), n, t.reference.begin());
}

void track_frame(speeddom_tracker &t, const uint8_t *luma)
{
	const int32_t w2 = t.width / 2, h2 = t.height / 2;
	const size_t n = static_cast<size_t>(w2) * static_cast<size_t>(h2);
	reduce(luma, t.width, t.height, t.reduced.data());
	// While frames are skipped only the reference is renewed, so a picture from before a head
	// movement is not compared with one from after it.
	if (t.skip > 0) {
		std::copy_n(t.reduced.begin(), n, t.reference.begin());
		t.skip--;
		return;
	}
	std::copy_n(t.reduced.begin(), n, t.current.begin());
	std::fill_n(t.image_a.begin(), n, uint8_t{0});
	speeddom_area changed{};
	const bool moved = speeddom_frame_diff(std::span(t.reference).first(n), std::span(t.current).first(n),
					       std::span(t.image_a).first(n), w2, h2, 40, 2, &changed);
	/* Nothing (or nothing yet) to follow: the reference stays while a
	 * target is kept or frames are being lost. */
	auto idle = [&] {
		if (t.target.pixels == 0 && t.lost == 1)
			finish(t, n);
	};
	if (!moved) {
		idle();
		return;
	}
	// Clears only the rows in use. This is required, as the labelling reads neighbours and the
	// second image is only ever painted on, not erased, by the growing step.
	const size_t rows = static_cast<size_t>(h2) * SPEEDDOM_LABEL_STRIDE;
	std::fill_n(t.labels1.begin(), rows, 0u);
	std::fill_n(t.labels2.begin(), rows, 0u);
	std::fill_n(t.image_b.begin(), n, uint8_t{0});
	const std::span<uint32_t> l1 = std::span(t.labels1).first(rows), l2 = std::span(t.labels2).first(rows);
	const int32_t first = speeddom_label_blobs(std::span(t.image_a).first(n), w2, h2, l1, changed);
	speeddom_area grown{};
	speeddom_grow_blobs(std::span(t.image_b).first(n), w2, h2, l1, first, 3, changed, &grown);
	// The second labelling runs on the filled boxes, so the sizes and centres collected next
	// describe widened blobs, not the raw changed pixels.
	t.label_count = speeddom_label_blobs(std::span(t.image_b).first(n), w2, h2, l2, grown);
	const int32_t slots = speeddom_collect_blobs(l2, w2, h2, t.label_count, t.blobs, grown, t.min_blob);
	t.slots = slots;
	// The reference starts as all zeros, so the first comparison after start-up can show the whole
	// picture as changed; it must not pick a target.
	if (!t.first_detection) {
		if (slots > 0) {
			/* The first frame with blobs only sets the reference. */
			t.first_detection = 1;
			finish(t, n);
		} else {
			idle();
		}
		return;
	}

	// A blob gets a hit when it becomes the best match or while it stays the best as later blobs
	// are looked at. A best match that is overtaken later keeps its hits and so remains a
	// candidate.
	int32_t best = 0, best_d = 300;
	for (int32_t i = 1; i < slots; i++) {
		speeddom_blob &b = t.blobs[static_cast<size_t>(i)];
		if (t.target.pixels) {
			const speeddom_area win = speeddom_search_window(t.target, b, t.lost);
			if (b.cx < win.x0 || b.cx > win.x1 || b.cy < win.y0 || b.cy > win.y1) {
				if (best)
					t.blobs[static_cast<size_t>(best)].hits++;
				continue;
			}
		}
		if (b.hits > 0)
			continue;
		const int32_t d = distance(t.target.cx, t.target.cy, b.cx, b.cy);
		// With a target, three of the four box sides must be close, which lets one side move, for
		// example when an object stretches. Without one, only the distance limit of 300 applies,
		// still measured from the last stored centre.
		if ((!t.target.pixels || close_edges(t.target, b) >= 3) && d < best_d) {
			best = i;
			best_d = d;
		}
		if (best)
			t.blobs[static_cast<size_t>(best)].hits++;
	}
	int32_t m = 0;
	for (int32_t i = 1; i < slots; i++)
		if (t.blobs[static_cast<size_t>(i)].hits > 0)
			copy_blob(t.candidates[static_cast<size_t>(++m)], t.blobs[static_cast<size_t>(i)]);

	int32_t speed = 0;
	const int32_t chosen = speeddom_select_target(t.candidates, m, w2, h2, &speed);
	if (chosen > 0) {
		copy_blob(t.target, t.candidates[static_cast<size_t>(chosen)]);
		t.lost = 1;
		// The centre is sent in percent of the picture. At w2 = 1024, columns 512 to 522 all give
		// 50, so small offsets cause no head movement.
		const int32_t x = t.target.cx * 100 / w2, y = t.target.cy * 100 / h2;
		if (x != 50 || y != 50)
			ptz_center_on_point(0, x, y, speed);
		ptz_update_ptzf_osd();
		finish(t, n);
		return;
	}
	// With a limit of 5 the count rises from 1 to 6 over five failed frames, and the sixth gives
	// the target up. The reference is kept meanwhile, so the object can still be found against it.
	if (t.lost <= t.max_lost) {
		t.lost++;
		idle();
		return;
	}
	// Only the pixel count is cleared; the last centre stays as the starting point for the next
	// match.
	t.target.pixels = 0;
	t.lost = 1;
	finish(t, n);
}

bool moving(int32_t *known)
{
	ptzfc_moving_status info{};
	// `known` is left unchanged on failure, so the caller can tell "not moving" from "no answer".
	if (ptz_get_moving_info(&info) != 0)
		return false;
	*known = 1;
	return info.ask[0] || info.ask[1] || info.ask[2];
}

/* Once the head has been idle for the wait: home, or tracking restarted. */
void return_home(speeddom_tracker &t)
{
	const int32_t home = ptz_get_home_position();
	int32_t wait = 0;
	if (ptz_get_self_return_wait_time(&wait) != 0)
		wait = 0; /* no centre to ask: nothing to return to */
	// A negative wait means 10 seconds, while 0 turns the return off.
	if (wait < 0)
		wait = 10;
	if (wait == 0)
		return;
	const int64_t now = g_now_us();
	// The first idle frame only starts the wait; the action follows on a later frame once the wait
	// has passed.
	if (t.return_timer == 0) {
		t.return_timer = now;
		return;
	}
	if (now - t.return_timer < static_cast<int64_t>(wait) * 1000000)
		return;
	char key[32];
	// Preset keys count from 1 and indexes from 0: home 4 reads "PresetX_005". A negative home is
	// handled first, so its key is not looked up.
	snprintf(key, sizeof(key), "PresetX_%03d", home + 1);
	if (home < 0) {
		printf("[%s %s %d](1)speeddom ptzfc_goto_preset_by_index, idx:%d\n", source_name, __func__, __LINE__, home);
		ptz_set_automode_type(0, automode_tracking, 0);
		ptz_set_automode_type(0, automode_tracking, 1);
		// Blocks the calling thread for three seconds, so the frame in hand is tracked only after
		// that.
		g_sleep_us(3000000);
		printf("[%s %s %d](2)speeddom ptzfc_goto_preset_by_index, idx:%d\n", source_name, __func__, __LINE__, home);
	} else if (setting(t, key) < 0) {
		printf("[%s %s %d]speeddom ptzfc_goto 0 position\n", source_name, __func__, __LINE__);
		ptz_set_automode_type(0, automode_tracking, 0);
		ptz_set_automode_type(0, automode_tracking, 1);
		g_sleep_us(3000000);
	} else {
		printf("[%s %s %d]speeddom ptzfc_goto_preset_by_index, idx:%d\n", source_name, __func__, __LINE__, home);
		// Tracking is switched off around the preset call and on again afterwards.
		ptz_set_automode_type(0, automode_tracking, 0);
		ptz_goto_preset_by_index(0, home, 0);
		ptz_set_automode_type(0, automode_tracking, 1);
	}
	fflush(stdout);
	// The next idle frame starts a fresh wait, so the return repeats for as long as the head stays
	// idle.
	t.return_timer = 0;
}

} // namespace

int32_t Speeddom_Data_Analysis_Process(const uint8_t *luma, int32_t width, int32_t height, int32_t value)
{
	speeddom_tracker *t = g_tracker.get();
	if (!t || !luma)
		return -1;
	// The limits apply to the halved size. They protect the planes, which are allocated for the
	// largest picture only.
	if (width / 2 < 8 || height / 2 < 8 || width / 2 > SPEEDDOM_MAX_W2 || height / 2 > SPEEDDOM_MAX_H2)
		return -1;
	if (t->width != 0 && (width != t->width || height != t->height)) {
		/* Another size: the old reference means nothing here. */
		t->skip = std::max(t->skip, 1);
	}
	t->width = width;
	t->height = height;
	t->value = value;
	if (ptz_has_pan_tilt() != 1)
		return 0;
	int32_t on = 0;
	if (ptz_is_auto_tracking_mode(0, &on) != 0)
		on = 0;
	// Published before the checks below, so other readers see the mode even when this frame is not
	// tracked.
	speeddom_auto_tracking.store(on);
	int32_t known = 0;
	const bool was_moving = moving(&known);
	if (setting(*t, "ai.plugin") != 0)
		return 0;
	if (!on) {
		// Forgets the target, so that switching tracking on again does not match against an old
		// one.
		t->target.pixels = 0;
		return 0;
	}
	int32_t again = 0;
	bool now_moving = moving(&again);
	// If the second query fails, the first answer is used; if both fail, the head counts as
	// standing still.
	if (!again)
		now_moving = was_moving;
	if (now_moving) {
		t->return_timer = 0;
		// Renewed on each frame with movement, and this same call uses up one. After the last
		// moving frame four more only renew the reference, and the fifth is compared again.
		t->skip = 5;
	} else {
		return_home(*t);
	}
	track_frame(*t, luma);
	return 0;
}

/* ================================ life ================================ */

int32_t Speeddom_Data_Analysis_Init(nvram_client *client)
{
	printf("Speeddom_Data_Analysis_Init\n");
	// A second start is refused and leaves the running tracker as it is.
	if (g_tracker || !client)
		return -1;
	auto t = std::unique_ptr<speeddom_tracker>(new (std::nothrow) speeddom_tracker);
	if (!t)
		return -1;
	try {
		const size_t plane = static_cast<size_t>(SPEEDDOM_MAX_W2) * SPEEDDOM_MAX_H2;
		t->reduced.assign(plane, 0);
		t->image_a.assign(plane, 0);
		t->image_b.assign(plane, 0);
		t->reference.assign(plane, 0);
		t->current.assign(plane, 0);
		t->labels1.assign(static_cast<size_t>(SPEEDDOM_LABEL_STRIDE) * SPEEDDOM_MAX_H2, 0);
		t->labels2.assign(static_cast<size_t>(SPEEDDOM_LABEL_STRIDE) * SPEEDDOM_MAX_H2, 0);
		// One entry more than the label limit, because slot 0 stays unused.
		t->blobs.assign(SPEEDDOM_MAX_LABELS + 1, speeddom_blob{});
		t->candidates.assign(SPEEDDOM_MAX_LABELS + 1, speeddom_blob{});
	} catch (const std::bad_alloc &) {
		return -1;
	}
	t->client = client;
	// Installed only once every buffer exists, so a failed allocation leaves no half-built tracker
	// behind.
	g_tracker = std::move(t);
	return 0;
}

void Speeddom_Data_Analysis_Stop()
{
	printf("Speeddom_Data_Analysis_Stop\n");
	g_tracker.reset();
	// Without a tracker nothing refreshes the flag, so it is cleared here to keep readers from
	// seeing tracking as still on.
	speeddom_auto_tracking.store(0);
}

void speeddom_attach_ptz(const speeddom_ptz_ops *ops)
{
	// Only the pointer is kept, so the table must stay valid while attached; nullptr detaches it
	// and brings back the fallback answers.
	g_ptz = ops;
}

void speeddom_test_set_setting_reader(int32_t (*read)(const char *key))
{
	g_setting_reader = read;
}

void speeddom_test_set_clock(int64_t (*now_us)(), void (*sleep_us)(int64_t))
{
	// A null argument restores the real function, so each of the two can be replaced on its own.
	g_now_us = now_us ? now_us : real_now_us;
	g_sleep_us = sleep_us ? sleep_us : real_sleep_us;
}
