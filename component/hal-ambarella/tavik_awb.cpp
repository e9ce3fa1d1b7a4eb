/*
 * tavik_awb.cpp - the own white balance and its white locus (see the
 * header). The calculation runs on analysis 3's job thread; the setters and
 * the status dump come from other threads and take the record's mutex.
 */
#include "component/hal-ambarella/tavik_awb.h"

#include "common_functions/attached_table.h"
#include "common_functions/common_function.h"
#include "common_functions/ini_parser.h"
#include "component/events/aaa_stats.h"
#include "component/hal-ambarella/amba_video.h"
#include "component/events/image_process_center.h"
#include "nvramd/nvram_client.h"
#include "platform/mw.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The day/night query comes from outside through tavik_awb_attach_daynight. is_day() looks the
// slot up on each call and assumes day while it is empty.
attached_table<tavik_awb_daynight_ops> g_daynight;

// Declared early for hdr(); the body sits with the arithmetic below. It takes no lock, so code
// that already holds the record's mutex calls this one: vawb_step_gain would lock the same
// non-recursive mutex a second time and hang.
int32_t step_gain(int32_t d, int32_t c, int32_t k, bool onepush_runs);

/* ================================ white locus ================================ */

constexpr uint16_t k_default_day[VAWB_ROW_VALUES] = {640,  14720, 20,   868,  4511, 2229, 1081, 975, 3999, 1171, 3059,
						     1792, 1976,  2019, 1510, 400,  400,  400,  400, 400,  400,  0};
// Same as the day row except for the six values of 400, which are 500 here.
constexpr uint16_t k_default_night[VAWB_ROW_VALUES] = {640,  14720, 20,   868,  4511, 2229, 1081, 975, 3999, 1171, 3059,
						       1792, 1976,  2019, 1510, 500,  500,  500,  500, 500,  500,  0};

struct vec {
	double x, y;
};
vec operator-(vec a, vec b)
{
	return {a.x - b.x, a.y - b.y};
}
vec operator+(vec a, vec b)
{
	return {a.x + b.x, a.y + b.y};
}
vec operator*(double k, vec a)
{
	return {k * a.x, k * a.y};
}
double dot(vec a, vec b)
{
	return a.x * b.x + a.y * b.y;
}

vec point(const vawb_mode_row *row, int at)
{
	return {static_cast<double>(row->value[at]), static_cast<double>(row->value[at + 1])};
}

/* A band: segment start P, direction, side widths. */
struct band {
	// d is the full vector from this segment's start to its end, not a unit vector, so whatever is
	// measured with it still has to be divided by its length. neg and pos are the widths allowed
	// where offset() is negative and positive.
	vec p, d;
	double neg, pos;
};

band band_of(const vawb_mode_row *row, int zone)
{
	const vec a = point(row, VAWB_AX), c = point(row, VAWB_CX), e = point(row, VAWB_EX), f = point(row, VAWB_FX);
	auto w = [row](int at) { return static_cast<double>(row->value[at]); };
	if (zone == 1)
		return {a, c - a, w(VAWB_AC_NEG), w(VAWB_AC_POS)};
	if (zone == 2)
		return {c, e - c, w(VAWB_CE_NEG), w(VAWB_CE_POS)};
	return {e, f - e, w(VAWB_EF_NEG), w(VAWB_EF_POS)};
}

/* The signed offset of x from the band's line, scaled by its length. */
double offset(const band &b, vec x)
{
	// This is the dot product of x - p with the normal (d.y, -d.x). With p = (0,0), d = (3,4) and
	// x = (5,0) it gives 20; divided by the length 5, the point lies 4 away on the positive side.
	return b.d.y * (x.x - b.p.x) - b.d.x * (x.y - b.p.y);
}

/* The segment whose strict conditions the point meets (1..3), else 0. */
int32_t segment_of(const vawb_mode_row *row, vec x)
{
	const vec c = point(row, VAWB_CX), e = point(row, VAWB_EX), f = point(row, VAWB_FX);
	// The white locus is the bent line A-C-E-F. t1 and t2 tell whether x lies past the
	// perpendiculars to CE at C and at E, t3 whether it lies past the end F. A point exactly on
	// one of these borders gets 0, and so belongs to no segment.
	const double t1 = dot(e - c, x - c), t2 = dot(e - c, x - e), t3 = dot(f - e, x - f);
	if (t1 < 0 && t2 < 0 && t3 < 0)
		return 1;
	if (t1 > 0 && t2 < 0 && t3 < 0)
		return 2;
	if (t1 > 0 && t2 > 0 && t3 < 0)
		return 3;
	return 0;
}

/* ================================ the record ================================ */

constexpr int k_table_rows = 32, k_table_cols = 30;

// One record exists between tavik_awb_init and tavik_awb_close. The analysis callback holds the
// mutex for a whole calculation, so a setter or a status dump waits until the frame is done and
// sees no half-updated state.
struct awb_record {
	std::mutex mutex;
	// While 1, calculate() returns before touching any gain. last_hold and hold_changed let the
	// first automatic step after a change notice it.
	int32_t hold = 0;
	// Monotonic time before which calculate() does nothing; 0 switches the check off, which is how
	// a one-push request and a release take effect with the next statistics.
	int64_t not_before_us = 0;
	// -1 until the first switch, then 1 or 0. Only 0 stops the calculation, and vawb_is_enabled
	// also reports -1 as enabled.
	int32_t enable = -1;
	int32_t mode = 0, mode_n = 0;
	int32_t awb_speed = 0;
	// -1 after start, 1 while a one-push run converges, 0 when none runs. With mode 2, 0 means the
	// gains stay frozen.
	int32_t onepush = -1;
	// Settings on the 0..255 scale, written when a one-push run finishes; the names with _n are
	// for night. The awb and mwb values below are gains instead, where 1024 means a factor of one.
	int32_t rg = 0, bg = 0, rg_n = 0, bg_n = 0;
	int32_t awbrg = 0, awbbg = 0, awbrg_n = 0, awbbg_n = 0;
	int32_t mwbrg = 0, mwbbg = 0, mwbrg_n = 0, mwbbg_n = 0;
	int32_t max_area = 0;
	int32_t cnt[4] = {};
	// Per-tile ratios and zones kept for the status dump. A tile whose levels are out of range is
	// not written, so its entry still shows an earlier frame.
	int32_t tile_r[k_table_rows * k_table_cols] = {};
	int32_t tile_b[k_table_rows * k_table_cols] = {};
	int32_t tile_zone[k_table_rows * k_table_cols] = {};
	// Last computed red, green and blue gain. One-push keeps steering towards it when a frame
	// yields no usable sums.
	int32_t target[3] = {};
	int64_t onepush_deadline_us = 0;
	std::vector<uint8_t> tiles;
	// Points into day or night below, so it is valid as long as the record. tavik_awb_init sets it
	// before the record is published, because the zone search reads it for each frame.
	const vawb_mode_row *row = nullptr;
	vawb_mode_row day[VAWB_MODE_ROWS];
	vawb_mode_row night[VAWB_MODE_ROWS];
	/* beside the record */
	int32_t last_hold = 0, hold_changed = 0;
};

// Published after the record is filled in; the entry points load it and give up when it is null.
std::atomic<awb_record *> g_awb{nullptr};
std::mutex g_life; /* create and free */

// Guards the shared nvram client. It is taken while the record's mutex is held (one-push end, gain
// recovery), so code holding this one must not go on to lock the record.
std::mutex g_client_mutex;
nvram_client *g_client = nullptr;

/* A key's text, up to 8 bytes. */
std::string read_key(const char *key)
{
	std::lock_guard lk(g_client_mutex);
	// Opened on first use, and tried again on each later call as long as opening fails.
	if (!g_client)
		g_client = nvramc_open();
	char buf[9] = "";
	if (!g_client || nvramc_get_data_by_key(g_client, key, buf, sizeof(buf), nullptr, nullptr) != 0)
		return {};
	return buf;
}

/* A decimal number, or fallback when the text is none. */
int32_t key_number(const char *key, int32_t fallback)
{
	const std::string t = read_key(key);
	char *end = nullptr;
	const long v = std::strtol(t.c_str(), &end, 10);
	// An empty text, trailing characters such as "12x", a negative number or one above 65535 all
	// give the fallback.
	if (t.empty() || *end || v < 0 || v > 65535)
		return fallback;
	return static_cast<int32_t>(v);
}

int32_t store_key(const char *key, int32_t value)
{
	std::lock_guard lk(g_client_mutex);
	if (!g_client)
		g_client = nvramc_open();
	if (!g_client || nvramc_set_int_by_key(g_client, key, value) != 0)
		return -1;
	// The commit belongs to the store: its result is returned, so a value that was set but not
	// committed counts as a failure.
	return nvramc_commit(g_client);
}

struct gain_range {
	int32_t min, middle, max;
};

/* A missing key reads as 0, as the text does. */
gain_range red_range()
{
	return {key_number("image.awb.mincr", 0), key_number("image.awb.middlecr", 0), key_number("image.awb.maxcr", 0)};
}
gain_range blue_range()
{
	return {key_number("image.awb.mincb", 0), key_number("image.awb.middlecb", 0), key_number("image.awb.maxcb", 0)};
}

bool is_day()
{
	auto is_day_mode = g_daynight.slot(&tavik_awb_daynight_ops::is_day_mode);
	return !is_day_mode || is_day_mode() != 0;
}

/* The row of the current mode. */
void select_row(awb_record *r, bool day)
{
	// A mode without a row of its own uses row 0, so the index cannot leave the table.
	const int32_t m = day ? r->mode : r->mode_n;
	const int idx = m >= 0 && m < VAWB_MODE_ROWS ? m : 0;
	r->row = day ? &r->day[idx] : &r->night[idx];
}

void apply_gain(awb_record *r, int32_t red, int32_t blue)
{
	mw_wb_gain g{};
	// The driver fields are unsigned, so a negative gain would turn into a huge one; it is sent as
	// 0. The record keeps the value as it was passed.
	g.r_gain = static_cast<uint32_t>(std::max(red, 0));
	g.g_gain = 1024;
	g.b_gain = static_cast<uint32_t>(std::max(blue, 0));
	g.d_gain = 1024;
	mw_set_awb_custom_gain(&g);
	r->awbrg = red;
	r->awbbg = blue;
}

/* Reads the gains in force. */
int32_t current_gains(awb_record *r, int32_t *red, int32_t *blue)
{
	*red = *blue = 0;
	mw_wb_gain g{};
	const int32_t hdr = amvideo_get_hdr_mode();
	int32_t result = 0;
	// The two sources use different scales: the frontend gain is shifted down by 6 bits, so 65536
	// becomes 1024, while the manual gain is taken as it is.
	if (hdr == 1) {
		if (ik_get_exp0_frontend_wb_gain(&g) == 0) {
			*red = static_cast<int32_t>(g.r_gain >> 6);
			*blue = static_cast<int32_t>(g.b_gain >> 6);
		}
	} else if (hdr == 0) {
		if (mw_get_awb_manual_gain(&g) < 0) {
			printf("mw_get_awb_manual_gain error!\n");
			printf("vawb_get_cur_wbgain Error!\n");
			result = -1;
		} else {
			*red = static_cast<int32_t>(g.r_gain);
			*blue = static_cast<int32_t>(g.b_gain);
		}
	}
	if (*red != 0 && *blue != 0) {
		*red = r->awbrg;
		*blue = r->awbbg;
	}
	return result;
}

/* A tile's levels: sums over count. */
struct levels {
	uint32_t r, g, b, n;
};
levels tile_at(const uint8_t *tiles, int i)
{
	uint32_t w[4];
	// The tiles start after a 32-byte header and take 16 bytes each: the sums of red, green and
	// blue, then the count. A count of zero gives all-zero levels instead of a division by zero.
	std::memcpy(w, tiles + 32 + static_cast<size_t>(i) * 16, sizeof(w));
	if (w[3] == 0)
		return {0, 0, 0, 0};
	return {w[0] / w[3], w[1] / w[3], w[2] / w[3], w[3]};
}

/* g x 1024 / c, 0 when the colour's sum is below the count. */
int32_t ratio(const uint8_t *tiles, int i, int colour, uint32_t level_g, uint32_t level_c)
{
	uint32_t w[4];
	std::memcpy(w, tiles + 32 + static_cast<size_t>(i) * 16, sizeof(w));
	if (w[colour] < w[3] || level_c == 0)
		return 0;
	// The gain that would lift this colour to the green level: green 200 over red 100 gives 2048.
	// The product is formed in 64 bits because level times 1024 can exceed 32.
	return static_cast<int32_t>(static_cast<uint64_t>(level_g) * 1024 / level_c);
}

int32_t blend(int32_t current, int32_t target, int32_t weight, int32_t limit)
{
	// Weighted mean in favour of the current gain: weight 7, current 1000 and target 1800 give
	// 8800 / 8 = 1100. The limits passed in are (weight + 1) * 8192 + weight, the largest sum
	// whose quotient is still 8192. Truncation makes a rising gain stop short: with target 1800 it
	// settles at 1793.
	const int64_t sum = static_cast<int64_t>(weight) * current + target;
	if (sum > limit)
		return 8192;
	return static_cast<int32_t>(sum / (weight + 1));
}

/* Steps 5 and 6 of the automatic calculation from target d. */
int32_t finish_fallback(awb_record *r, const int32_t d[3], int32_t cur_r, int32_t cur_b)
{
	int32_t fin_r, fin_b;
	// A target inside the white zone is used directly. One outside is first pulled to the zone's
	// border, and if the current gains are inside, it is also averaged 3:1 with them, so that a
	// doubtful scene moves the picture more slowly.
	if (vawb_get_white_zone(r->row, d[0], d[2]) != 0) {
		fin_r = d[0];
		fin_b = d[2];
	} else {
		// Preset with the point itself, because the projection writes its output only when it
		// moves the point.
		double p[2] = {static_cast<double>(d[0]), static_cast<double>(d[2])};
		vawb_project_to_white_zone(r->row, p, p[0], p[1]);
		// The projection can yield negative coordinates, and converting a negative double to an
		// unsigned type is undefined, hence the clamp at 0 first.
		const int32_t pr = static_cast<int32_t>(static_cast<uint32_t>(std::max(p[0], 0.0)));
		const int32_t pb = static_cast<int32_t>(static_cast<uint32_t>(std::max(p[1], 0.0)));
		if (vawb_get_white_zone(r->row, cur_r, cur_b) != 0) {
			fin_r = blend(cur_r, pr, 3, 32771);
			fin_b = blend(cur_b, pb, 3, 32771);
		} else {
			fin_r = pr;
			fin_b = pb;
		}
	}
	// The usual 7:1 smoothing, but capped at 6000 on this path instead of 8192.
	const int32_t nr = std::min(blend(cur_r, fin_r, 7, 65543), 6000);
	const int32_t nb = std::min(blend(cur_b, fin_b, 7, 65543), 6000);
	apply_gain(r, nr, nb);
	return 0;
}

// Sorts the tiles into the three white zones, with zone 0 for the rest, and steers towards the
// gains that make the fullest zone grey. When that zone has too few tiles it falls back to the sum
// over all tiles. Returns 1, with the gains untouched, when neither gives usable sums.
int32_t automatic(awb_record *r, const uint8_t *tiles, int cols, int rows, int32_t cur_r, int32_t cur_b)
{
	uint64_t sums[4][3] = {};
	int32_t counts[4] = {};
	const vawb_mode_row *row = r->row;
	for (int ty = 0; ty < rows; ty++)
		for (int tx = 0; tx < cols; tx++) {
			const int i = ty * cols + tx;
			const levels l = tile_at(tiles, i);
			int zone = 0;
			// Tiles that are too dark or too bright skip the zone test but still count in zone 0,
			// so they take part in the fallback sum.
			if (l.r < 1 || l.r > 9599 || l.g > 9599 || l.b < 1 || l.b > 9599) {
				zone = 0;
			} else {
				const int32_t px = ratio(tiles, i, 0, l.g, l.r), py = ratio(tiles, i, 2, l.g, l.b);
				// The row's green window applies on top of the zone: a tile with white-looking
				// ratios but a green level outside it stays in zone 0.
				if (l.g >= row->value[VAWB_GREEN_LOW] && l.g <= row->value[VAWB_GREEN_HIGH])
					zone = vawb_get_white_zone(row, px, py);
				/* Tables only hold 32 x 30 tiles: larger grids are clipped. */
				if (ty < k_table_rows && tx < k_table_cols) {
					const int at = ty * k_table_cols + tx;
					r->tile_r[at] = px;
					r->tile_b[at] = py;
					r->tile_zone[at] = zone;
				}
			}
			sums[zone][0] += l.r / 16;
			sums[zone][1] += l.g / 16;
			sums[zone][2] += l.b / 16;
			counts[zone]++;
		}
	// Picks the zone with the most tiles; on a tie the lower number wins, and with no white tile
	// the result is 3. Counts 0, 5, 3 for zones 1 to 3 start at 3, move to 2 because 5 > 0, and
	// stay there because 3 is not above 5.
	int win = counts[1] > 0 ? 1 : 3;
	if (counts[2] > (win == 3 ? 0 : counts[win]))
		win = 2;
	if (counts[3] > (win == 3 ? 0 : counts[win]))
		win = 3;
	r->max_area = win;
	for (int z = 0; z < 4; z++)
		r->cnt[z] = counts[z];

	int32_t d[3];
	if (sums[win][0] && sums[win][1] && sums[win][2] && counts[win] >= row->value[VAWB_MIN_TILES] &&
	    vawb_gain_from_sums(static_cast<uint32_t>(sums[win][0]), static_cast<uint32_t>(sums[win][1]),
				static_cast<uint32_t>(sums[win][2]), d) == 0) {
		std::memcpy(r->target, d, sizeof(d));
		int32_t nr = blend(cur_r, d[0], 7, 65543), nb = blend(cur_b, d[2], 7, 65543);
		// Once after a hold change, both gains get an extra 100 unless that would pass 8192. The
		// flag waits for this branch: a frame that takes the fallback leaves it set.
		if (r->hold_changed) {
			r->hold_changed = 0;
			if (nr + 100 <= 8192)
				nr += 100;
			if (nb + 100 <= 8192)
				nb += 100;
		}
		apply_gain(r, nr, nb);
		return 0;
	}
	// With no zone 0 sums there is too little to fall back on, so the gains stay as they are.
	if (!(sums[0][0] && sums[0][1] && sums[0][2]))
		return 1;
	uint64_t all[3] = {};
	for (int z = 0; z < 4; z++)
		for (int c = 0; c < 3; c++)
			all[c] += sums[z][c];
	if (vawb_gain_from_sums(static_cast<uint32_t>(all[0]), static_cast<uint32_t>(all[1]),
				static_cast<uint32_t>(all[2]), d) != 0)
		return 1;
	return finish_fallback(r, d, cur_r, cur_b);
}

// Ends a one-push run: freezes the gains and converts them to settings for nvram. Clearing onepush
// makes calculate() return early in mode 2 from now on. A failed store is only printed; the record
// keeps the new settings.
void finish_onepush(awb_record *r, bool day, int32_t cur_r, int32_t cur_b, bool apply)
{
	printf("R:%d, G:%d, B:%d, \n", r->target[0], r->target[1], r->target[2]);
	printf("After Cur_WB_Gain: R=%d, G=%d, B=%d \n", cur_r, 1024, cur_b);
	r->onepush = 0;
	if (apply)
		apply_gain(r, cur_r, cur_b);
	const gain_range red = red_range(), blue = blue_range();
	const int32_t sr = vawb_gain_to_setting(cur_r, red.min, red.middle, red.max);
	const int32_t sb = vawb_gain_to_setting(cur_b, blue.min, blue.middle, blue.max);
	if (day) {
		r->rg = sr;
		r->bg = sb;
		if (store_key("image.awb.bgainday", r->bg) != 0 || store_key("image.awb.rgainday", r->rg) != 0)
			printf("Save nvram error! ");
		printf("AWB_FIXED_CR=%d, AWB_FIXED_CB:%d, \n", r->rg, r->bg);
		printf("vawb_mwbrg=%d, vawb_mwbbg=%d, \n", r->mwbrg, r->mwbbg);
	} else {
		r->rg_n = sr;
		r->bg_n = sb;
		if (store_key("image.awb.rgainnight", r->rg_n) != 0 || store_key("image.awb.bgainnight", r->bg_n) != 0)
			printf("Save nvram error! ");
		printf("AWB_FIXED_CR_N=%d, AWB_FIXED_CB_N=%d, \n", r->rg_n, r->bg_n);
		printf("vawb_mwbrg_n=%d, vawb_mwbbg_n=%d, \n", r->mwbrg_n, r->mwbbg_n);
	}
}

void keep_onepush_gain(awb_record *r, bool day, int32_t red, int32_t blue)
{
	(day ? r->mwbrg : r->mwbrg_n) = red;
	(day ? r->mwbbg : r->mwbbg_n) = blue;
}

int32_t onepush(awb_record *r, const uint8_t *tiles, int n, bool day, int32_t cur_r, int32_t cur_b)
{
	uint64_t s[3] = {};
	for (int i = 0; i < n; i++) {
		const levels l = tile_at(tiles, i);
		// Leaves out nearly black and bright tiles, which would distort the average; the white
		// zones play no part here, since the user asked for this scene to be taken as white.
		if (l.r >= 61 && l.r <= 4095 && l.g >= 61 && l.g <= 4095 && l.b >= 61 && l.b <= 4095) {
			s[0] += l.r / 16;
			s[1] += l.g / 16;
			s[2] += l.b / 16;
		}
	}
	int32_t d[3];
	if (vawb_gain_from_sums(static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1]), static_cast<uint32_t>(s[2]),
				d) == 0)
		std::memcpy(r->target, d, sizeof(d));
	// Done at the deadline or once both gains are within 2 of the target. The margin is needed
	// because halving truncates: 1023 towards 1024 gives 2047 / 2 = 1023 and would never arrive.
	if (plat_mono_us() >= r->onepush_deadline_us ||
	    (std::abs(cur_r - r->target[0]) <= 2 && std::abs(cur_b - r->target[2]) <= 2)) {
		finish_onepush(r, day, cur_r, cur_b, true);
		return 0;
	}
	const int32_t nr = blend(cur_r, r->target[0], 1, 16385), nb = blend(cur_b, r->target[2], 1, 16385);
	apply_gain(r, nr, nb);
	keep_onepush_gain(r, day, nr, nb);
	return 0;
}

/* Out-of-range gains come back from the stored manual settings. */
void recover_gains(awb_record *r, bool day, int32_t *cur_r, int32_t *cur_b)
{
	// Acts when either gain is outside 128..8192. Both are then replaced from the settings for the
	// current time of day, in the hardware as well as in the caller's variables.
	if (*cur_r >= 128 && *cur_r <= 8192 && *cur_b >= 128 && *cur_b <= 8192)
		return;
	int32_t g[3];
	vawb_mwbIndex2wbGain(key_number(day ? "image.awb.rgainday" : "image.awb.rgainnight", 0),
			     key_number(day ? "image.awb.bgainday" : "image.awb.bgainnight", 0), g);
	apply_gain(r, g[0], g[2]);
	*cur_r = g[0];
	*cur_b = g[2];
}

/* A tile's point in HDR: the ratios times the gains in force. */
vec hdr_point(const uint8_t *tiles, int i, const levels &l, int32_t cur_r, int32_t cur_b)
{
	// Here the statistics are treated as already containing the gains in force, so multiplying by
	// them brings the tile back to the scale of the zone table: ratio 1024 at gain 1500 gives the
	// point 1500.
	const int64_t rr = ratio(tiles, i, 0, l.g, l.r), rb = ratio(tiles, i, 2, l.g, l.b);
	return {static_cast<double>(rr * cur_r / 1024), static_cast<double>(rb * cur_b / 1024)};
}

// The HDR counterpart of automatic() and onepush(). The ratio computed from the sums is a
// correction to the current gain, not a new gain, so 1024 means the colour is already balanced and
// step_gain() turns the rest into a step. Modes 0 and 1 run continuously; mode 2 works only during
// a one-push run.
int32_t hdr(awb_record *r, const uint8_t *tiles, int n, int32_t m, bool day, int32_t cur_r, int32_t cur_b)
{
	if (m == 0 || m == 1) {
		recover_gains(r, day, &cur_r, &cur_b);
		uint64_t white[3] = {}, other[3] = {};
		int32_t white_count = 0;
		for (int i = 0; i < n; i++) {
			const levels l = tile_at(tiles, i);
			const vec p = hdr_point(tiles, i, l, cur_r, cur_b);
			const bool is_white = l.r <= 14335 && l.g <= 14335 && l.b <= 14335 &&
					      vawb_get_white_zone(r->row, p.x, p.y) != 0;
			uint64_t *s = is_white ? white : other;
			s[0] += l.r / 16;
			s[1] += l.g / 16;
			s[2] += l.b / 16;
			white_count += is_white;
		}
		int32_t d[3];
		if (white[0] && white[1] && white[2] && white_count >= r->row->value[VAWB_MIN_TILES] &&
		    vawb_gain_from_sums(static_cast<uint32_t>(white[0]), static_cast<uint32_t>(white[1]),
					static_cast<uint32_t>(white[2]), d) == 0) {
			// Within 2 of neutral nothing is applied, so the gains do not keep twitching around
			// balance.
			if (d[0] >= 1022 && d[0] <= 1026 && d[2] >= 1022 && d[2] <= 1026)
				return 0;
			apply_gain(r, step_gain(d[0], cur_r, 8, r->onepush == 1), step_gain(d[2], cur_b, 8, r->onepush == 1));
			return 0;
		}
		if (!(other[0] && other[1] && other[2]))
			return 1;
		if (vawb_gain_from_sums(static_cast<uint32_t>(white[0] + other[0]), static_cast<uint32_t>(white[1] + other[1]),
					static_cast<uint32_t>(white[2] + other[2]), d) != 0)
			return 1;
		return finish_fallback(r, d, cur_r, cur_b);
	}
	if (m != 2)
		return 0;
	// First pass in mode 2 after start without a one-push request: restore out-of-range gains
	// once, then leave them alone.
	if (r->onepush == -1) {
		recover_gains(r, day, &cur_r, &cur_b);
		r->onepush = 0;
	}
	if (r->onepush != 1)
		return 0;
	uint64_t s[3] = {};
	for (int i = 0; i < n; i++) {
		const levels l = tile_at(tiles, i);
		if (l.r <= 14335 && l.g <= 14335 && l.b <= 14335) {
			s[0] += l.r / 16;
			s[1] += l.g / 16;
			s[2] += l.b / 16;
		}
	}
	int32_t d[3];
	if (vawb_gain_from_sums(static_cast<uint32_t>(s[0]), static_cast<uint32_t>(s[1]), static_cast<uint32_t>(s[2]),
				d) != 0)
		std::memcpy(d, r->target, sizeof(d));
	// The correction itself is tested here: 1023..1025 on both colours means balanced. The last
	// step is already in force, so finish_onepush() is told not to apply gains again.
	if (plat_mono_us() >= r->onepush_deadline_us ||
	    (d[0] >= 1023 && d[0] <= 1025 && d[2] >= 1023 && d[2] <= 1025)) {
		finish_onepush(r, day, cur_r, cur_b, false);
		return 0;
	}
	const int32_t nr = step_gain(d[0], cur_r, 2, true), nb = step_gain(d[2], cur_b, 2, true);
	apply_gain(r, nr, nb);
	keep_onepush_gain(r, day, nr, nb);
	return 0;
}

void print_row(const vawb_mode_row *row, int32_t mode)
{
	std::string line = "Tavik AWB: vawb_calculate_awb_gain_cmd[1569], mode:" + std::to_string(mode) + " , ";
	char num[8];
	for (int i = 0; i < VAWB_ROW_VALUES; i++) {
		snprintf(num, sizeof(num), "%4hu", row->value[i]);
		line += num;
		if (i + 1 < VAWB_ROW_VALUES)
			line += ",";
	}
	printf("%s\n", line.c_str());
}

// One pass for one set of statistics, called with the record's mutex held. The early returns are
// ordered so that a disabled, waiting, held or frozen white balance costs no tile copy. Returns 0
// also when there was nothing to do, and -1 when it is disabled or the data is unusable.
int32_t calculate(awb_record *r, const uint8_t *data, int64_t length)
{
	if (!data || r->enable == 0)
		return -1;
	if (r->not_before_us > 0 && plat_mono_us() < r->not_before_us)
		return 0;
	// Must come before the hold test, otherwise the start of a hold would go unnoticed. A hold set
	// and released between two passes leaves no trace.
	if (r->hold != r->last_hold) {
		r->last_hold = r->hold;
		r->hold_changed = 1;
	}
	if (r->hold)
		return 0;
	if (length <= 32 || length > INT32_MAX)
		return -1;
	const bool day = is_day();
	const int32_t m = day ? r->mode : r->mode_n;
	if (m == 2 && r->onepush == 0)
		return 0;
	const vawb_mode_row *before = r->row;
	select_row(r, day);
	// Printed only when the row changes, that is on a day/night or mode switch, not on each frame.
	if (r->row != before)
		print_row(r->row, m);

	const int32_t len = static_cast<int32_t>(length);
	if (r->tiles.empty())
		r->tiles.resize(4096);
	int32_t got = aaa_stats_copy_tiles(data, len, r->tiles.data(), static_cast<int32_t>(r->tiles.size()));
	// A result below -1 is taken as the negated size needed; the buffer grows to it and the copy
	// runs again. The buffer stays in the record, so later frames reuse it.
	if (got < -1) {
		r->tiles.assign(static_cast<size_t>(-got), 0);
		got = aaa_stats_copy_tiles(data, len, r->tiles.data(), static_cast<int32_t>(r->tiles.size()));
	}
	// Without the full 32-byte header the grid size below could not be read.
	if (got < 32)
		return -1;
	// Leaving mode 2 cancels a one-push run, and also clears the initial -1.
	if (m != 2 && r->onepush != 0)
		r->onepush = 0;
	uint32_t cols, rows;
	std::memcpy(&cols, r->tiles.data(), 4);
	std::memcpy(&rows, r->tiles.data() + 16, 4);
	if (cols == 0 || rows == 0)
		return 0;
	const int n = static_cast<int>(cols * rows);

	int32_t cur_r, cur_b;
	current_gains(r, &cur_r, &cur_b);
	const int32_t hdr_mode = amvideo_get_hdr_mode();
	if (hdr_mode == 1)
		return hdr(r, r->tiles.data(), n, m, day, cur_r, cur_b);
	if (m == 0 || m == 1)
		return automatic(r, r->tiles.data(), static_cast<int>(cols), static_cast<int>(rows), cur_r, cur_b);
	if (m == 2 && r->onepush == 1)
		return onepush(r, r->tiles.data(), n, day, cur_r, cur_b);
	return 0;
}

void print_active(int32_t active)
{
	printf("\n\n[%d][%s] active=%d \n", 1923, "vawb_set_active_cmd", active);
}

// Repeating a state does nothing. The initial -1 matches neither state, so the first command
// reaches the driver whichever way it goes.
int32_t set_active(awb_record *r, bool on)
{
	if (on) {
		if (r->enable == 1)
			return 0;
		print_active(1);
		mw_enable_awb(1);
		mw_set_awb_method(0);
		mw_set_white_balance_mode(10);
		printf("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n");
		r->enable = 1;
	} else if (r->enable != 0) {
		print_active(0);
		mw_enable_awb(0);
		printf("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n");
		r->enable = 0;
	}
	return 0;
}

} // namespace

/* ================================ white locus ================================ */

void vawb_default_mode_table(vawb_mode_row *table, int32_t day)
{
	for (int i = 0; i < VAWB_MODE_ROWS; i++)
		std::memcpy(table[i].value, day ? k_default_day : k_default_night, sizeof(table[i].value));
}

// Overwrites only what the file supplies, so files loaded one after another layer over the
// defaults. Rows are read from number 1 up to the first missing or empty key; later ones are not
// looked at. Returns -1 when the file cannot be opened and 0 otherwise, even if it held no rows.
int32_t vawb_load_mode_table(const char *path, vawb_mode_row *table, int32_t day)
{
	if (!path || !table || !common_is_file_exist(path))
		return -1;
	ini_parser *p = inip_init(path);
	if (!p)
		return -1;
	for (int n = 1; n <= VAWB_MODE_ROWS; n++) {
		char key[32];
		snprintf(key, sizeof(key), day ? "awb_day_mode_%d" : "awb_night_mode_%d", n);
		const char *v = inip_get_value(p, "tavik_awb", key, "");
		std::string text = v ? v : "";
		std::vector<char> buf(text.begin(), text.end());
		buf.push_back('\0');
		common_remove_blanks(buf.data());
		if (!buf[0])
			break;
		/* Each value a whole number of 0..65535, comma-separated; the row
		 * keeps its earlier values from the first one that is not. */
		vawb_mode_row &row = table[n - 1];
		const char *s = buf.data();
		for (int i = 0; i < VAWB_ROW_VALUES && *s; i++) {
			char *end = nullptr;
			// strtoul would accept leading spaces and signs and wrap a negative number, so the
			// first character must be a digit.
			if (*s < '0' || *s > '9')
				break;
			const unsigned long x = std::strtoul(s, &end, 10);
			if (x > 65535 || (*end && *end != ','))
				break;
			row.value[i] = static_cast<uint16_t>(x);
			if (!*end)
				break;
			s = end + 1;
		}
		const uint16_t *w = row.value;
		printf("%s , inx:%d, %hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu,%hu\n",
		       path, n, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13],
		       w[14], w[15], w[16], w[17], w[18], w[19], w[20]);
	}
	inip_free(p);
	return 0;
}

int32_t vawb_get_white_zone(const vawb_mode_row *row, double x, double y)
{
	if (!row)
		return 0;
	const vec xp{x, y}, a = point(row, VAWB_AX), c = point(row, VAWB_CX);
	// Points before the line through A across AC, or exactly on it, are outside; segment_of() does
	// not test this end.
	if (dot(c - a, xp - a) <= 0)
		return 0;
	const int32_t zone = segment_of(row, xp);
	if (zone == 0)
		return 0;
	const band b = band_of(row, zone);
	const double len = std::sqrt(dot(b.d, b.d));
	if (len == 0)
		return 0;
	const double s = offset(b, xp), dist = std::fabs(s) / len;
	// The two sides have separate widths. A point exactly at the width still counts as inside,
	// unlike one on a segment border.
	if ((s > 0 && dist > b.pos) || (s < 0 && dist > b.neg))
		return 0;
	return zone;
}

// Moves a point outside the locus to its border. There are three cases: beside a segment, before
// A, and beyond F. out stays untouched when the point is already inside or a segment has no
// length, so callers preset it.
void vawb_project_to_white_zone(const vawb_mode_row *row, double out[2], double x, double y)
{
	if (!row || !out)
		return;
	const vec xp{x, y}, a = point(row, VAWB_AX), c = point(row, VAWB_CX), d = point(row, VAWB_DX),
		  f = point(row, VAWB_FX);
	auto put = [out](vec v) {
		out[0] = v.x;
		out[1] = v.y;
	};
	const double nn = dot(c - a, xp - a);
	if (nn > 0) {
		if (const int32_t zone = segment_of(row, xp)) {
			const band b = band_of(row, zone);
			const double len2 = dot(b.d, b.d);
			if (len2 == 0)
				return;
			const double len = std::sqrt(len2), s = offset(b, xp);
			const vec n{b.d.y, -b.d.x};
			double edge;
			if (s < -b.neg * len)
				edge = -b.neg * len;
			else if (s > b.pos * len)
				edge = b.pos * len;
			else
				return;
			// Moving by k * n changes the offset by k * len2, so this lands exactly on the edge.
			// With d = (3,4), point (5,0), offset 20 and width 2 the edge is 10, the factor
			// -10/25, and the result (3.4, 1.2), at distance 2.
			put(xp + ((edge - s) / len2) * n);
			return;
		}
	}
	if (nn < 0) {
		// Before A the band ends in a straight cap across AC. A point beyond either side width
		// goes to that corner of the cap; one between them moves parallel to AC onto it.
		const band b = band_of(row, 1);
		const double len2 = dot(b.d, b.d);
		if (len2 == 0)
			return;
		const double len = std::sqrt(len2), s = offset(b, xp);
		const vec n{b.d.y, -b.d.x};
		if (s < -b.neg * len)
			put(a + (-b.neg / len) * n);
		else if (s > b.pos * len)
			put(a + (b.pos / len) * n);
		else
			put(xp - (nn / len2) * b.d);
		return;
	}
	// The far cap goes through F at right angles to DF, not to EF, so it can be slanted against
	// the last band.
	const vec fd = f - d;
	const double beyond = dot(fd, xp - f);
	if (beyond <= 0)
		return;
	const band b = band_of(row, 3);
	const double len2 = dot(b.d, b.d), fd2 = dot(fd, fd);
	if (len2 == 0 || fd2 == 0)
		return;
	const double len = std::sqrt(len2), s = offset(b, xp);
	const vec n{b.d.y, -b.d.x}, along{-fd.y, fd.x}; /* the cap line's direction */
	double edge = 0;
	bool corner = false;
	if (s < -b.neg * len) {
		edge = -b.neg * len;
		corner = true;
	} else if (s > b.pos * len) {
		edge = b.pos * len;
		corner = true;
	}
	if (corner) {
		/* On the cap line F + u * along, at the band edge's offset. */
		const double k = dot(n, along);
		// k is zero when the cap runs parallel to the band edge; the two then have no single
		// crossing point.
		if (k == 0)
			return;
		put(f + ((edge - dot(n, f - b.p)) / k) * along);
		return;
	}
	put(xp - (beyond / fd2) * fd);
}

/* ================================ arithmetic ================================ */

namespace {

// Turns the correction d (1024 = balanced) into the next gain from c. Near balance it uses small
// fixed steps, further off a step proportional to d, and outside 601..1599 or at exactly 1024 the
// weighted product w. With k = 8, d = 2048 and c = 1000, w is 9216 * 1000 / 8192 = 1125.
int32_t step_gain(int32_t d, int32_t c, int32_t k, bool onepush_runs)
{
	const int64_t w = k >= 1 && k <= 16 ? (static_cast<int64_t>(d) + (k - 1) * 1024LL) * c / (k * 1024LL)
					    : (static_cast<int64_t>(d) + 3072) * c / 4096;
	int64_t step;
	if (onepush_runs) {
		// A one-push run has only limited time, so it makes up large errors in steps of 200, held
		// between 128 and 8192.
		if (d > 1600)
			return c > 7992 ? 8192 : c + 200;
		if (d < 600)
			return c - 200 <= 127 ? std::min(c + 200, 128) : c - 200;
		step = 15LL * d / 1024;
	} else {
		step = 10LL * d / 1024;
	}
	int64_t result;
	if (d >= 1100 && d <= 1599)
		result = c + step;
	else if (d >= 601 && d <= 1000)
		result = c - step;
	else if (d >= 1025 && d <= 1099)
		result = c + 2;
	else if (d >= 1001 && d <= 1023)
		result = c - 1;
	else
		result = w;
	return static_cast<int32_t>(std::min<int64_t>(result, 8192));
}

} // namespace

// Public form of step_gain() that looks up whether a one-push run is active. It locks the record,
// so it must not be called with that mutex held.
int32_t vawb_step_gain(int32_t d, int32_t c, int32_t k)
{
	bool runs = false;
	if (awb_record *r = g_awb.load()) {
		std::lock_guard lk(r->mutex);
		runs = r->onepush == 1;
	}
	return step_gain(d, c, k, runs);
}

// Piecewise linear: 0 gives min, 128 middle, 255 max. The sum is kept in 1/1024 units, and 512 is
// added for rounding. With min 500 and middle 1000, setting 64 gives 512000 + 256000 = 768000, and
// so 750.
int32_t vawb_setting_to_gain(int32_t s, int32_t min, int32_t middle, int32_t max)
{
	/* Settings of a side whose ends are equal all give that gain. */
	if (s < 128) {
		const int64_t g = (static_cast<int64_t>(min) * 1024 + static_cast<int64_t>(middle - min) * 1024 * s / 128 + 512) >> 10;
		return static_cast<int32_t>(std::min<int64_t>(g, middle));
	}
	const int64_t g =
		(static_cast<int64_t>(middle) * 1024 + static_cast<int64_t>(max - middle) * 1024 * (s - 128) / 127 + 512) >> 10;
	return static_cast<int32_t>(std::min<int64_t>(g, max));
}

// Inverse of vawb_setting_to_gain; gains outside the range end at 0 or 255. With min 500 and
// middle 1000, gain 750 gives (65536 + 512) / 1024 = 64. Settings are coarser than gains, so a
// round trip may shift a gain a little.
int32_t vawb_gain_to_setting(int32_t g, int32_t min, int32_t middle, int32_t max)
{
	/* A side without width has no settings to tell apart: the middle. */
	if (g < middle) {
		if (middle - min <= 0)
			return 128;
		const int64_t s = ((static_cast<int64_t>(g) - min) * 131072 / (middle - min) + 512) / 1024;
		return static_cast<int32_t>(std::clamp<int64_t>(s, 0, 128));
	}
	if (max - middle <= 0)
		return 128;
	const int64_t s = ((static_cast<int64_t>(g) - middle) * 127 * 1024 / (max - middle) + 131072 + 512) / 1024;
	return static_cast<int32_t>(std::min<int64_t>(s, 255));
}

// Gains that bring red and blue to the green sum: green 3000 and red 2000 give 1536. Both are
// capped at 8192. If any sum is zero the result is -1 and target is left as it was.
int32_t vawb_gain_from_sums(uint32_t red, uint32_t green, uint32_t blue, int32_t target[3])
{
	if (!red || !green || !blue)
		return -1;
	target[0] = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(green) * 1024 / red, 8192));
	target[1] = 1024;
	target[2] = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(green) * 1024 / blue, 8192));
	return 0;
}

int32_t vawb_mwbIndex2wbGain(int32_t red_setting, int32_t blue_setting, int32_t gains[3])
{
	const gain_range red = red_range(), blue = blue_range();
	gains[0] = vawb_setting_to_gain(red_setting, red.min, red.middle, red.max);
	gains[1] = 1024;
	gains[2] = vawb_setting_to_gain(blue_setting, blue.min, blue.middle, blue.max);
	return 0;
}

int32_t vawb_get_cur_wbgain(int32_t *red_gain, int32_t *blue_gain)
{
	awb_record *r = g_awb.load();
	if (!r || !red_gain || !blue_gain)
		return -1;
	std::lock_guard lk(r->mutex);
	return current_gains(r, red_gain, blue_gain);
}

/* ================================ the service ================================ */

int32_t vawb_analysis_callback(int32_t command, int32_t, const uint8_t *data, int64_t param1, int64_t,
			       const int64_t *, void *)
{
	awb_record *r = g_awb.load();
	if (!r)
		return -999;
	switch (command) {
	case 0: {
		std::lock_guard lk(r->mutex);
		return calculate(r, data, param1);
	}
	case 1:
	case 2: {
		std::lock_guard lk(r->mutex);
		return set_active(r, command == 1);
	}
	case 6:
		// Command 6 posts itself again each time it runs, so the one posted by tavik_awb_init
		// keeps going.
		return imgp_post_analysis_command_delay(IMGP_ANALYSIS_AWB, 6, 1000, 0, 0);
	default:
		return -999;
	}
}

// Creates the record and starts the analysis; a second call before tavik_awb_close does nothing.
// Until the record is published no other thread can reach it, so it is filled without its mutex.
void tavik_awb_init(int32_t awb_speed, const char *common_file, const char *model_file, const char *logo_file)
{
	std::lock_guard life(g_life);
	if (g_awb.load())
		return;
	awb_record *r;
	// Waits for memory instead of failing, as there is no result to report an error with.
	while (!(r = new (std::nothrow) awb_record()))
		usleep(10 * 1000);
	r->awb_speed = awb_speed;
	vawb_default_mode_table(r->day, 1);
	vawb_default_mode_table(r->night, 0);
	// The order sets the priority: model values replace common ones, and logo values replace both.
	// A file that cannot be loaded is passed over.
	for (const char *path : {common_file, model_file, logo_file})
		vawb_load_mode_table(path, r->day, 1);
	for (const char *path : {common_file, model_file, logo_file})
		vawb_load_mode_table(path, r->night, 0);
	r->enable = -1;
	r->onepush = -1;
	r->not_before_us = plat_mono_us();
	select_row(r, is_day());
	// Must precede the registration, because the callback answers -999 as long as there is no
	// record.
	g_awb.store(r);
	aaa_stats_init(amvideo_get_iav_fd());
	imgp_register_analysis(IMGP_ANALYSIS_AWB, IMGP_DATA_AAA_STATS, 300, vawb_analysis_callback,
			       [](int32_t, void *) { return 0; }, nullptr);
	imgp_enable_analysis(IMGP_ANALYSIS_AWB, 1);
	imgp_post_analysis_command(IMGP_ANALYSIS_AWB, 1, 0, 1, 0);
	imgp_post_analysis_command_delay(IMGP_ANALYSIS_AWB, 6, 10, 0, 0);
}

void tavik_awb_close()
{
	std::lock_guard life(g_life);
	awb_record *r = g_awb.load();
	if (!r)
		return;
	// The analysis is switched off before the pointer is cleared and the record deleted, so that
	// no new calculation is started on it.
	imgp_enable_analysis(IMGP_ANALYSIS_AWB, 0);
	g_awb.store(nullptr);
	delete r;
	std::lock_guard lk(g_client_mutex);
	nvramc_close(g_client);
	g_client = nullptr;
}

void vawb_restart_service_callback(const video_setting *, const video_setting *, int32_t phase, void *)
{
	printf("[%s] [%s] [%d], vawb_restart_service_callback, update_flag=%d\n", "tavik_awb", __func__, __LINE__,
	       phase);
	// Posts the switch to the analysis instead of calling set_active() here: a nonzero phase
	// switches on, zero switches off.
	imgp_post_analysis_command(IMGP_ANALYSIS_AWB, phase ? 1 : 2, 0, 0, 1);
}

// Changes the mode of the current time of day only. The argument is not the stored value: 0 is
// stored as 1 (automatic), 1 as 2 (gains frozen), and 2 as 2 together with a one-push run of at
// most 10 seconds. Other values change nothing and still return 0.
int32_t vawb_set_wb_mode(int32_t mode)
{
	awb_record *r = g_awb.load();
	if (!r)
		return -1;
	std::lock_guard lk(r->mutex);
	const bool day = is_day();
	int32_t &m = day ? r->mode : r->mode_n;
	if (mode == 2) {
		m = 2;
		r->onepush = 1;
		r->not_before_us = 0;
		r->onepush_deadline_us = plat_mono_us() + 10000000;
	} else if (mode == 0 || mode == 1) {
		m = mode + 1;
	}
	printf("Tavik AWB mode=%d, Onepush=%d \n", m, r->onepush);
	if (day)
		printf("wb_gain: R=%d, G=%d, B=%d, \n", r->target[0], r->target[1], r->target[2]);
	return 0;
}

void vawb_hold()
{
	if (awb_record *r = g_awb.load()) {
		std::lock_guard lk(r->mutex);
		r->hold = 1;
	}
}

void vawb_release()
{
	if (awb_record *r = g_awb.load()) {
		std::lock_guard lk(r->mutex);
		r->hold = 0;
		// Also drops a pending start time, so the next statistics are used at once.
		r->not_before_us = 0;
	}
}

int32_t vawb_is_enabled()
{
	awb_record *r = g_awb.load();
	if (!r)
		return 0;
	std::lock_guard lk(r->mutex);
	return r->enable != 0;
}

int32_t vawb_activate()
{
	if (!g_awb.load())
		return -1;
	return imgp_post_analysis_command(IMGP_ANALYSIS_AWB, 1, 0, 0, 1);
}

int32_t vawb_deactivate()
{
	if (!g_awb.load())
		return -1;
	return imgp_post_analysis_command(IMGP_ANALYSIS_AWB, 2, 0, 0, 1);
}

int32_t tavik_awb_get_status_xml(char *buffer, int32_t size)
{
	awb_record *r = g_awb.load();
	if (!r || !buffer || size <= 0)
		return -1;
	std::string t;
	char line[96];
	auto element = [&](const char *name, int32_t v) {
		snprintf(line, sizeof(line), "<%s>%d</%s>\r\n", name, v, name);
		t += line;
	};
	{
		// The text is built under the lock for a consistent snapshot; the copy to the caller's
		// buffer happens after it is released.
		std::lock_guard lk(r->mutex);
		t = "<get_tavik_awb>\r\n<result>0</result>\r\n";
		element("enable", r->enable);
		element("mode", r->mode);
		element("mode_n", r->mode_n);
		element("awb_speed", r->awb_speed);
		element("onepush", r->onepush);
		element("rg", r->rg);
		element("bg", r->bg);
		element("rg_n", r->rg_n);
		element("bg_n", r->bg_n);
		element("awbrg", r->awbrg);
		element("awbbg", r->awbbg);
		element("awbrg_n", r->awbrg_n);
		element("awbbg_n", r->awbbg_n);
		element("mwbrg", r->mwbrg);
		element("mwbbg", r->mwbbg);
		element("mwbrg_n", r->mwbrg_n);
		element("mwbbg_n", r->mwbbg_n);
		element("maxArea", r->max_area);
		for (int z = 0; z < 4; z++) {
			char name[16];
			snprintf(name, sizeof(name), "cnt_%d", z);
			element(name, r->cnt[z]);
		}
		for (int row = 0; row < k_table_rows; row++)
			for (int col = 0; col < k_table_cols; col++) {
				const int at = row * k_table_cols + col;
				snprintf(line, sizeof(line), "[%2d][%2d] %4d %4d (%d) \r\n", row, col, r->tile_r[at],
					 r->tile_b[at], r->tile_zone[at]);
				t += line;
			}
	}
	// A text too long for the buffer is cut, but still terminated. The result is the number of
	// bytes copied, without the terminator.
	const size_t n = std::min(t.size(), static_cast<size_t>(size - 1));
	std::memcpy(buffer, t.data(), n);
	buffer[n] = '\0';
	return static_cast<int32_t>(n);
}

void tavik_awb_attach_daynight(const tavik_awb_daynight_ops *ops) { g_daynight.attach(ops); }
