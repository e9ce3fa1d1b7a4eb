/*
 * ae_monitor.cpp - the AE monitor.
 *
 * Sections: tile summary; trend and AE speed; iris loop; the record and
 * analysis 6; entry points.
 *
 * Threads: the AE work runs on analysis 6's job thread, the focus measure
 * on analysis 7's; the shared block, the hook and its flags change under
 * the record's mutex only (the hook runs holding it).
 */
#include "component/events/ae_monitor.h"

#include "common_functions/common_log.h"
#include "component/events/aaa_stats.h"
#include "component/events/capture_yuv.h"
#include "component/events/image_process_center.h"
#include "platform/platform.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Copies the bytes because p need not be aligned for a uint16_t; the value is taken in host byte
// order.
uint16_t u16_at(const uint8_t *p)
{
	uint16_t v;
	std::memcpy(&v, p, sizeof(v));
	return v;
}

/* ---- trend and AE speed (one per process) ---- */

int32_t g_history[4] = {};

// high_count counts checks in a row with high luma; cool_down is the number of checks to sit out
// after a speed change.
struct speed_state {
	int64_t last_check = 0;
	int32_t high_count = 0;
	uint8_t speed = 0;
	int32_t cool_down = 0;
};
speed_state g_speed;

// 512,000,000 / s rounded up, so 10,240,000 gives 50. The sum is 64-bit because it would overflow
// for a large s; zero and negative values give 0 instead of dividing.
int32_t one_over(int32_t s)
{
	return s > 0 ? static_cast<int32_t>((static_cast<int64_t>(s) + 511999999) / s) : 0;
}

void set_speed(uint8_t speed, void (*setter)(uint8_t))
{
	g_speed.speed = speed;
	if (setter)
		setter(speed);
	printf("Possible AE Stock, l_ae_speed:%d\n", speed);
	fflush(stdout);
}

/* ---- iris loop ---- */

struct iris {
	const ae_iris_input &in;
	// Working position: the helpers may push it out of range, and ae_monitor_iris_step clamps it
	// once at the end.
	int32_t p;
	int32_t se = 0, gl = 0, gh = 0, down = 0;
	int32_t a = 0, b = 0;
	float c = 0;

	bool f() const { return in.flag == 1; }

	// Steps by 10 while the exposure is at least four times away from its limit (integer quotient
	// above 3), otherwise by 1. The min and max stop it at the reference: from 500 toward 505 a
	// far step lands on 505, not 510.
	void toward_reference()
	{
		const int32_t h = in.reference, s = in.shutter;
		if (h > p) {
			const bool far = s <= 0 || se / s > 3;
			p = std::min(p + (far ? 10 : 1), h);
		} else if (h < p) {
			const bool far = in.min_shutter <= 0 || s / in.min_shutter > 3;
			p = std::max(p - (far ? 10 : 1), h);
		}
	}
	// An exposure above c or a gain above gh lowers the position: by 10 once the shutter is at
	// least twice se, else by `down`. Otherwise only a flagged trend moves it, by at most 10
	// either way.
	void low_light()
	{
		const int32_t s = in.shutter;
		if (static_cast<float>(s) > c || in.gain_db > gh)
			p += (se > 0 ? s / se > 1 : s > 0) ? -10 : down;
		else if (f() && in.step != 0)
			p += std::clamp(in.step, -10, 10);
	}
	// Inside the open band gl..gh a position above the reference drifts down by 1, and a flagged
	// rising trend holds it still. Everything else is left to low_light.
	void gain_band()
	{
		if (gl < in.gain_db && in.gain_db < gh) {
			if (in.reference < p)
				p -= 1;
			else if (!(f() && in.step > 0))
				low_light();
		} else {
			low_light();
		}
	}
	void high_light()
	{
		const int32_t s = in.shutter;
		if (in.reference > p)
			p += 1;
		else if (f() && in.step < 0)
			return;
		else if (s < b || static_cast<float>(s) > c)
			low_light();
		else
			gain_band();
	}
	// The shutter picks the rule: strictly between a and b the position returns to the reference,
	// below a high_light acts, above c low_light. From b to c the gain decides. With min_shutter
	// 1000 and se 12000 the borders are about 1200, 10000 and 14400.
	void variable()
	{
		const int32_t s = in.shutter;
		if (a < s && s < b)
			toward_reference();
		else if (s < b)
			s < a ? high_light() : low_light();
		else if (static_cast<float>(s) > c)
			s >= a ? low_light() : high_light();
		else if (in.gain_db != 0 && in.gain_db < gl)
			toward_reference();
		else if (s < a)
			high_light();
		else
			gain_band();
	}
	// Above 950 each move shrinks to a single unit, so -10 at 960 gives 959.
	void move(int32_t x)
	{
		if (p > 950 && x != 0)
			p += x > 0 ? 1 : -1;
		else
			p += x;
	}
	void trend()
	{
		if (!f() || in.step == 0)
			return;
		if (in.step < 0 && in.gain_db > 4)
			move(std::max(in.step, -10));
		else if (in.step > 0 && in.gain_db <= 0)
			move(std::min(in.step, 10));
	}
	// Used when the shutter has no range to work with, so the gain alone selects the rule. Gains
	// matching no band, such as 1 to 5 or exactly gh, fall through to trend().
	void fixed()
	{
		const int32_t g = in.gain_db, h = in.reference;
		if (5 < g && g < gl) {
			if (h > p)
				p += 1;
			else if (h < p)
				p -= 1;
		} else if (g == 0) {
			// The step is used here even with the flag clear, since it outlives the flag. It
			// cannot pass the reference: 900 with reference 904 and step 10 becomes 904.
			if (p <= 949 && h > p)
				p += in.step > 0 ? std::min(in.step, h - p) : 1;
			else
				trend();
		} else if (std::max(gl, 5) < g && g < gh) {
			if (h < p)
				p -= 1;
			else if (f() && in.step < 0)
				move(std::max(in.step, -10));
		} else if (g > gh) {
			move(down);
		} else {
			trend();
		}
	}
};

/* ---- the record ---- */

struct ae_monitor {
	int32_t iav_fd = -1;
	ae_monitor_ops ops{};
	ae_monitor_info info{};
	std::mutex mutex;
	ae_monitor_hook hook = nullptr;
	// Which halves, AE or focus, have arrived since the hook was last due.
	uint32_t flags = 0;
	/* analysis 6's thread */
	int32_t trend_flag = 0, trend_step = 0;
};

constexpr uint32_t flag_ae = 1u << 0;
constexpr uint32_t flag_focus = 1u << 3;

std::atomic<ae_monitor *> g_monitor{nullptr};

void per_record(ae_monitor *m, const uint8_t *data, int32_t length)
{
	ae_tile_summary t{};
	ae_monitor_tile_summary(data, length, &t);
	ae_exposure e{};
	if (m->ops.read_exposure)
		m->ops.read_exposure(&e);
	/* Trend state is this thread's; the block is shared with the focus
	 * measure and the lens drivers, so it changes under the mutex only. */
	ae_monitor_trend(static_cast<int32_t>(e.cfa_luma) - static_cast<int32_t>(e.ae_target), &m->trend_flag,
			 &m->trend_step);
	// Done before the mutex is taken, so the setter runs without holding up the focus measure.
	ae_monitor_speed_check(plat_mono_us(), e, m->ops.set_ae_speed);
	{
		std::lock_guard lk(m->mutex);
		ae_monitor_info &i = m->info;
		i.sum_y = static_cast<int32_t>(t.sum_y);
		i.sum_p = static_cast<int32_t>(t.sum_p);
		i.sum_q = static_cast<int32_t>(t.sum_q);
		i.centre_sum = static_cast<int32_t>(t.centre);
		i.window_sum = static_cast<int32_t>(t.window);
		i.trend_flag = m->trend_flag;
		i.trend_step = m->trend_step;
		i.frame_time = e.frame_time;
		i.min_shutter = e.min_shutter;
		i.max_shutter = e.max_shutter;
		i.max_gain_db = e.max_gain_db;
		i.shutter = e.shutter;
		i.gain_db = e.gain_db;
		// Position and reference come from the shared block because ae_monitor_set_iris_limit may
		// have replaced them since the last record.
		const ae_iris_input in{.position = i.iris_position,
				       .reference = i.iris_reference,
				       .flag = i.trend_flag,
				       .step = i.trend_step,
				       .min_shutter = e.min_shutter,
				       .max_shutter = e.max_shutter,
				       .frame_time = e.frame_time,
				       .shutter = e.shutter,
				       .gain_db = e.gain_db,
				       .max_gain_db = e.max_gain_db};
		i.iris_position = ae_monitor_iris_step(in);
		// ae_monitor_trend only raises a cleared flag, so clearing it here lets the next record
		// report a trend again. The hook below therefore sees the flag as 0, while trend_step
		// keeps its value.
		m->trend_flag = 0;
		i.trend_flag = 0;
		// The hook is due when a focus result is waiting or an earlier AE record was never paired.
		// Without focus results that is every second record: the first sets flag_ae, the second
		// calls the hook and clears both bits.
		if (m->flags & (flag_ae | flag_focus)) {
			if (m->hook)
				m->hook(0, &m->info);
			m->flags &= ~(flag_ae | flag_focus);
		} else {
			m->flags |= flag_ae;
		}
	}
	aaa_stats_chip_tamper_update(t.bright, t.dark);
}

} // namespace

/* ================================ pieces ================================ */

void ae_monitor_tile_summary(const uint8_t *record, int32_t length, ae_tile_summary *out)
{
	*out = ae_tile_summary{};
	int32_t cols = 0, rows = 0;
	if (record && length > AAA_STATS_AE_ROWS_AT) {
		cols = record[AAA_STATS_AE_COLUMNS_AT];
		rows = record[AAA_STATS_AE_ROWS_AT];
	}
	// Tiles that fit behind the offset. A full record has room for 10,773, so a claimed 255 by 255
	// grid is cut to 42 rows and no read passes the end.
	const int32_t room = length > AAA_STATS_AE_TILES_AT ? (length - AAA_STATS_AE_TILES_AT) / AAA_STATS_AE_TILE_SIZE : 0;
	if (cols > 0)
		rows = std::min(rows, room / cols);
	const uint8_t *tiles = rows > 0 && cols > 0 ? record + AAA_STATS_AE_TILES_AT : nullptr;
	const int32_t n = tiles ? rows * cols : 0;
	auto y_of = [&](int32_t k) { return u16_at(tiles + AAA_STATS_AE_TILE_SIZE * k); };
	auto q_of = [&](int32_t k) { return u16_at(tiles + AAA_STATS_AE_TILE_SIZE * k + 4); };
	uint32_t lo = n ? y_of(0) : 0, hi = lo;
	for (int32_t k = 0; k < n; ++k) {
		const uint32_t y = y_of(k);
		lo = std::min(lo, y);
		hi = std::max(hi, y);
		out->sum_y += y;
		out->sum_p += u16_at(tiles + AAA_STATS_AE_TILE_SIZE * k + 2);
		out->sum_q += q_of(k);
	}
	if (lo == 0)
		lo = 1;
	if (hi == 0)
		hi = 1;
	// Midpoint between darkest and brightest tile, truncated: 100 and 301 give 200. Tiles above it
	// add to bright, the others to dark.
	const auto t = static_cast<uint32_t>(static_cast<float>(lo) + 0.5f * (static_cast<float>(hi) - static_cast<float>(lo)));
	for (int32_t i = 0; i < rows && tiles; ++i)
		for (int32_t j = 0; j < cols; ++j) {
			const int32_t k = i * cols + j;
			const uint32_t q = q_of(k);
			(y_of(k) > t ? out->bright : out->dark) += q;
			// Both bounds are inclusive: of 12 rows, 4 to 8 count as centre, and 2 to 10 as the
			// wider window below.
			if (rows / 3 <= i && i <= rows - rows / 3 && cols / 3 <= j && j <= cols - cols / 3)
				out->centre += q;
			if (rows / 5 <= i && i <= rows - rows / 5 && cols / 5 <= j && j <= cols - cols / 5)
				out->window += q;
		}
	// bright and dark end up at least 1, even for a record without tiles.
	if (out->bright == 0)
		out->bright = 1;
	if (out->dark == 0)
		out->dark = 1;
}

// This state belongs to the process, not to the monitor record: init and close leave it alone, so
// history and speed carry over unless this is called.
void ae_monitor_reset_state()
{
	std::fill(std::begin(g_history), std::end(g_history), 0);
	g_speed = speed_state{};
}

void ae_monitor_trend(int32_t e, int32_t *flag, int32_t *step)
{
	const bool all_up = e > 0 && std::all_of(std::begin(g_history), std::end(g_history), [](int32_t v) { return v > 0; });
	const bool all_down =
		e < 0 && std::all_of(std::begin(g_history), std::end(g_history), [](int32_t v) { return v < 0; });
	// Takes five errors of the same sign, the new one and the four stored; a zero breaks the run.
	// The step is a sixteenth, so 100 gives 6, and is held to 10 either way. A flag still set
	// keeps its old step.
	if ((all_up || all_down) && *flag == 0) {
		*flag = 1;
		*step = e > 175 ? 10 : e < -175 ? -10 : e / 16;
	}
	// Stored only after the decision, otherwise the new error would be counted twice.
	std::copy_backward(std::begin(g_history), std::end(g_history) - 1, std::end(g_history));
	g_history[0] = e;
}

// Acts at most once per second, however often records arrive. Near the maximum gain the speed
// jumps to 7; with more gain in reserve it falls one step at a time, skipping a check between
// steps, and stops at 4.
void ae_monitor_speed_check(int64_t now, const ae_exposure &e, void (*setter)(uint8_t))
{
	speed_state &s = g_speed;
	if (now - s.last_check <= 1000000)
		return;
	s.last_check = now;
	if (e.luma[1] > 800) {
		// The count is not reset on reaching 4, so speed 7 is set again on each further check
		// until the luma drops.
		if (++s.high_count >= 4) {
			printf("Possible AE Stock, Shutter:%5d:%5d, gain %3d, High Luma: %d:%d\n", one_over(e.min_shutter),
			       one_over(e.shutter), e.gain_db, e.luma[0], e.luma[1]);
			set_speed(7, setter);
		}
	} else {
		s.high_count = 0;
	}
	if (static_cast<uint32_t>(e.gain_db) < static_cast<uint32_t>(e.max_gain_db - 4)) {
		if (s.cool_down > 0)
			s.cool_down--;
		else if (s.speed > 4) {
			set_speed(static_cast<uint8_t>(s.speed - 1), setter);
			s.cool_down = 1;
		}
	} else if (s.cool_down > 0) {
		s.cool_down--;
	} else if (s.speed <= 6) {
		set_speed(7, setter);
		s.cool_down = 1;
	}
}

uint8_t ae_monitor_speed()
{
	return g_speed.speed;
}

int32_t ae_monitor_iris_step(const ae_iris_input &in)
{
	iris r{.in = in, .p = in.position};
	r.se = std::min(in.frame_time, in.max_shutter);
	// Gain band from the maximum gain: 36 gives gc 24, hence gl 18 and gh 23; 10 is raised to gc
	// 6, hence 0 and 5.
	const int32_t gc = std::clamp(in.max_gain_db - 6, 6, 24);
	r.gl = gc - 6;
	r.gh = gc - 1;
	r.down = in.gain_db > in.max_gain_db / 2 ? -10 : -1;
	// Equal limits mean the shutter cannot vary, so its borders a, b and c stay unused.
	if (in.min_shutter != r.se) {
		r.a = static_cast<int32_t>(static_cast<float>(in.min_shutter) * 1.2f);
		r.b = static_cast<int32_t>(static_cast<float>(r.se) / 1.2f);
		r.c = static_cast<float>(r.se) * 1.2f;
		r.variable();
	} else {
		r.fixed();
	}
	return std::clamp(r.p, 0, 1000);
}

/* ================================ focus measure ================================ */

void focus_measure_compute(const uint8_t *Y, int32_t W, int32_t H, focus_result *out)
{
	*out = focus_result{};
	// The loops below read the rows above and below, so fewer than three rows cannot be measured.
	if (!Y || W <= 0 || H < 3)
		return;
	auto at = [&](int32_t r, int32_t c) { return static_cast<int32_t>(Y[static_cast<size_t>(r) * W + c]); };
	auto pct_r = [&](int32_t r) { return static_cast<int32_t>(100LL * r / H); };
	auto pct_c = [&](int32_t c) { return static_cast<int32_t>(100LL * c / W); };

	/* Spread of the brightness on a 4 x 4 grid. */
	int64_t sum = 0, count = 0;
	std::vector<int32_t> samples;
	for (int32_t r = 1; r < H - 1; r += 4) {
		const int32_t k = pct_r(r);
		if (k < 10 || k > 90 || W <= 2)
			continue;
		for (int32_t c = 1; c <= 1 + 4 * ((W - 3) / 4); c += 4) {
			const int32_t i = pct_c(c);
			if (i < 10 || i > 90)
				continue;
			samples.push_back(at(r, c));
			sum += samples.back();
			count++;
		}
	}
	const int32_t m = count ? static_cast<int32_t>(sum / count) : 0;
	int64_t hs = 0, hn = 0, ls = 0, ln = 0;
	for (int32_t v : samples)
		(v > m ? (hs += v, hn++) : (ls += v, ln++));
	const int32_t mh = hn ? static_cast<int32_t>(hs / hn) : 0, ml = ln ? static_cast<int32_t>(ls / ln) : 0;
	const int32_t sl = std::abs(m - ml), sh = std::abs(m - mh);
	// A difference counts once it exceeds the smaller of the two spreads. With mean 100, dark mean
	// 80 and bright mean 150, the spreads are 20 and 50, so 30 counts. This scales the noise
	// threshold to the picture.
	auto significant = [&](int32_t d) { return d > sl || d > sh; };

	int64_t lc = 0, hd = 0, gr = 0, region[6] = {};
	// The last odd row that still has a row below it, 1077 for a height of 1080. last_pair
	// likewise keeps p + 2 inside the row, and -1 skips the loop for narrow pictures.
	const int32_t last_row = ((H - 3) & ~1) + 1;
	const int32_t last_pair = W > 2 ? (W - 3) & ~1 : -1;
	for (int32_t r = 1; r <= last_row; r += 2) {
		const int32_t k = pct_r(r);
		for (int32_t p = 0; p <= last_pair; p += 2) {
			const int32_t a = at(r, p + 1), b = at(r, p + 2), i = pct_c(p + 1);
			if (i >= 12 && i <= 88 && k >= 12 && k <= 88 && (p + 1) % 3 == 0 && r % 3 == 0) {
				int32_t mn = 255, mx = 0;
				for (int32_t rr = r - 1; rr <= r + 1; ++rr)
					for (int32_t cc = p; cc <= p + 2; ++cc) {
						mn = std::min(mn, at(rr, cc));
						mx = std::max(mx, at(rr, cc));
					}
				// Unequal extremes also guarantee a nonzero divisor. Extremes of 50 and 150 add
				// 100 * 256 / 200 = 128.
				if (mn != mx && significant(mx - mn))
					lc += static_cast<int32_t>(static_cast<float>(mx - mn) * 256.0f /
								   static_cast<float>(mn + mx));
			}
			if (i >= 25 && i <= 75 && k >= 25 && k <= 75) {
				const int32_t d0 = std::abs(a - b);
				int64_t t = significant(d0) ? d0 : 0;
				for (int32_t n : {at(r, p), at(r + 1, p + 1), at(r + 1, p + 2), at(r + 1, p)}) {
					const int32_t d = std::abs(a - n);
					if (significant(d))
						t += d;
				}
				gr += t;
			}
			if (i >= 10 && i <= 90 && k >= 10 && k <= 90)
				hd += std::abs(b - a);
			if (i >= 25) {
				// The added 1 avoids dividing by zero on black pixels; 100 beside 150 gives 12800
				// / 251 = 50.
				const int64_t g = static_cast<int64_t>(std::abs(b - a)) * 256 / (a + b + 1);
				// Three columns in each of two halves. Pixels on a shared border (42, 59 or 50
				// percent) count in both neighbours.
				for (int32_t half = 0; half < 2; ++half) {
					const bool row_in = half == 0 ? (k >= 25 && k <= 50) : (k >= 50 && k <= 75);
					if (!row_in)
						continue;
					if (i <= 42)
						region[3 * half] += g;
					if (i >= 42 && i <= 59)
						region[3 * half + 1] += g;
					if (i >= 59 && i <= 75)
						region[3 * half + 2] += g;
				}
			}
		}
	}
	// The sums are 64-bit and saturate here instead of wrapping.
	auto fit = [](int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX)); };
	out->local_contrast = fit(lc);
	out->horizontal_diff = fit(hd);
	out->gradient = fit(gr);
	for (int j = 0; j < 6; ++j)
		out->region[j] = fit(region[j]);
}

int32_t focus_measure_analysis(int32_t command, int32_t, const uint8_t *data, int64_t param1, int64_t,
			       const int64_t *, void *)
{
	ae_monitor *m = g_monitor.load();
	if (!m)
		return -999;
	if (command == 1 || command == 2)
		return 0;
	if (command != IMGP_CMD_NEW_DATA || !data || param1 < static_cast<int64_t>(sizeof(capture_yuv_frame)))
		return -999;
	capture_yuv_frame rec;
	std::memcpy(&rec, data, sizeof(rec));
	if (rec.width == 0 || rec.height == 0 || !rec.luma || rec.luma_size < rec.width * rec.height)
		return -999;
	focus_result f{};
	{
		/* The pixels lie in the capture's source copy: no capture may
		 * rewrite them while they are read. */
		capture_yuv_source_lock lk;
		focus_measure_compute(rec.luma, static_cast<int32_t>(rec.width), static_cast<int32_t>(rec.height), &f);
	}
	// Taken only after the pixel work, so per_record does not wait for a whole picture.
	std::lock_guard lk(m->mutex);
	ae_monitor_info &i = m->info;
	i.local_contrast = f.local_contrast;
	i.horizontal_diff = f.horizontal_diff;
	i.gradient = f.gradient;
	std::copy(std::begin(f.region), std::end(f.region), std::begin(i.region));
	m->flags |= flag_focus;
	// Without a waiting AE record the focus bit stays set, and the next per_record calls the hook
	// instead.
	if (m->flags & flag_ae) {
		if (m->hook)
			m->hook(0, &m->info);
		m->flags &= ~(flag_ae | flag_focus);
	}
	return 0;
}

// Separate from ae_monitor_init, though ae_monitor_close disables this analysis too. Without a
// monitor the analysis answers -999.
int32_t focus_measure_init()
{
	if (imgp_register_analysis(IMGP_ANALYSIS_FOCUS, IMGP_DATA_PREVIEW_YUV, 0, focus_measure_analysis,
				   [](int32_t, void *) { return 0; }, nullptr) < 0)
		return -1;
	imgp_enable_analysis(IMGP_ANALYSIS_FOCUS, 1);
	return 0;
}

/* ================================ entry points ================================ */

int32_t ae_monitor_analysis(int32_t command, int32_t, const uint8_t *data, int64_t param1, int64_t param2,
			    const int64_t *, void *)
{
	ae_monitor *m = g_monitor.load();
	if (!m)
		return -999;
	switch (command) {
	case IMGP_CMD_NEW_DATA:
		if (data)
			per_record(m, data, static_cast<int32_t>(std::clamp<int64_t>(param1, 0, INT32_MAX)));
		// Answered for each record, including one that was processed.
		return -999;
	case 1:
	case 2:
	case 3:
	case 6:
		return 0;
	case 4:
		if (param1 != 1)
			return -999;
		// param2 carries the address of the command, so that object must stay alive until this has
		// run.
		return aaa_stats_chip_tamper_command(reinterpret_cast<const tamper_command *>(static_cast<intptr_t>(param2)));
	default:
		return -999;
	}
}

int32_t ae_monitor_init(int32_t iav_fd, const ae_monitor_ops *ops)
{
	if (g_monitor.load())
		return 0;
	ae_monitor *m;
	// Waits for memory instead of failing, so init can block here.
	while (!(m = new (std::nothrow) ae_monitor()))
		usleep(10 * 1000);
	m->iav_fd = iav_fd;
	if (ops)
		m->ops = *ops;
	// Published before registration, so the first record already finds the monitor.
	g_monitor.store(m);
	imgp_register_analysis(IMGP_ANALYSIS_AE_MONITOR, IMGP_DATA_AAA_STATS, 0, ae_monitor_analysis,
			       [](int32_t, void *) { return 0; }, nullptr);
	imgp_enable_analysis(IMGP_ANALYSIS_AE_MONITOR, 1);
	return 0;
}

void ae_monitor_close()
{
	ae_monitor *m = g_monitor.load();
	if (!m)
		return;
	/* No focus measure may be under way when the record goes. */
	imgp_post_analysis_command(IMGP_ANALYSIS_FOCUS, 2, 0, 0, 1);
	imgp_enable_analysis(IMGP_ANALYSIS_AE_MONITOR, 0);
	imgp_enable_analysis(IMGP_ANALYSIS_FOCUS, 0);
	// Cleared after both analyses are disabled and before the delete, so later calls find no
	// monitor and answer with their failure value.
	g_monitor.store(nullptr);
	delete m;
}

int32_t ae_monitor_set_iris_limit(int32_t value)
{
	ae_monitor *m = g_monitor.load();
	if (!m)
		return -1;
	std::lock_guard lk(m->mutex);
	// Setting both makes the loop start from this value and steer back to it. Only the position is
	// clamped to 0..1000, on the next record.
	m->info.iris_position = value;
	m->info.iris_reference = value;
	return 0;
}

int32_t focus_measure_set_callback(ae_monitor_hook hook)
{
	ae_monitor *m = g_monitor.load();
	if (!m)
		return -1;
	std::lock_guard lk(m->mutex);
	// nullptr removes the hook. The hook runs with this non-recursive mutex held, so calling this
	// function or ae_monitor_set_iris_limit from inside it would deadlock.
	m->hook = hook;
	return 0;
}
