/*
 * hal_privacy_mask.cpp - the privacy-mask front end.
 *
 * Sections: record and sources; conversion; loading; service; enable, area
 * and clear operations; test hooks.
 */
#include "component/image/hal_privacy_mask.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <unistd.h>

#include "common_functions/common_log.h"
#include "common_functions/attached_table.h"

namespace {

/* ================================ record and sources ================================ */

struct halpm_prop {
	// One instance, reached through g_prop. lock guards enable and areas; backend is filled before
	// the record is published and not written again, so it may be read without the lock.
	int32_t enable = 0;
	std::mutex lock;
	std::array<halpm_area, HALPM_AREAS> areas{};
	halpm_backend backend{};
};

// Null means there is no record, and the calls that need one then answer -1. A filled record is
// stored as the last step of halpm_init.
std::atomic<halpm_prop *> g_prop{nullptr};
/* The chip's back end; a test's replacement goes before it. */
attached_table<halpm_backend> g_backend;
const halpm_backend *g_test_backend = nullptr;
halpm_config_int_function g_get_int = nullptr;
halpm_orientation_function g_orientation = nullptr;

// Without a reader every key reads -1, which load_all takes as masks off and halpm_convert_area
// rejects as a rectangle.
int32_t config_int(const char *key)
{
	return g_get_int ? g_get_int(key) : -1;
}

// Keeps index, which is the area's fixed position in the record.
void reset_area(halpm_area &a)
{
	a.in_use = 0;
	a.changed = 1;
	a.startx = a.starty = a.width = a.height = 0;
}

// Compares geometry only; index, in_use and changed play no part.
bool same_rect(const halpm_area &a, const halpm_area &b)
{
	return a.startx == b.startx && a.starty == b.starty && a.width == b.width && a.height == b.height;
}

/* ================================ loading ================================ */

/* Reads the keys into the record and converts the valid areas; the caller
 * holds the lock when it must. */
void load_all(halpm_prop *p)
{
	// Only exactly 1 switches masks on; -1 or any other value counts as off.
	p->enable = config_int("image.privacy.mask") == 1 ? 1 : 0;
	const int32_t code = g_orientation ? g_orientation() : 0;
	for (int32_t n = 0; n < HALPM_AREAS; ++n) {
		halpm_area &a = p->areas[n];
		char key[48];
		auto get = [&](const char *item) {
			snprintf(key, sizeof(key), "image.privacy.%s%d", item, n);
			return config_int(key);
		};
		a.index = n;
		a.startx = get("startx");
		a.starty = get("starty");
		a.width = get("width");
		a.height = get("height");
		// A back end that announces this code gets the stored rectangle. Otherwise it is converted
		// here; code 0 passes through the conversion unchanged, and a rectangle outside the
		// accepted ranges stays as read.
		if (!(p->backend.orientation_capability & (1u << code))) {
			const int32_t x = a.startx, y = a.starty;
			if (halpm_convert_area(code, &a.startx, &a.starty, &a.width, &a.height))
				CAMD_LOG(CLOG_INFO, "PrivacyMask: convert pm (%d,%d) => (%d,%d)\n", x, y, a.startx,
					 a.starty);
		}
		// Loading can only clear in_use; it is set in halpm_set_pm_area_from_nvram, when a changed
		// area is about to be sent.
		if (!p->enable)
			a.in_use = 0;
	}
}

} // namespace

/* ================================ conversion ================================ */

int32_t halpm_convert_area(int32_t code, int32_t *x, int32_t *y, int32_t *w, int32_t *h)
{
	if (!x || !y || !w || !h || code < 0 || code > 7)
		return 0;
	// The inputs are copied because the results are written back through the same pointers.
	const int32_t X = *x, Y = *y, W = *w, H = *h, S = HALPM_SCALE;
	if (X < 0 || X > S - 1 || Y < 0 || Y > S - 1 || W < 1 || W > S - 1 || H < 1 || H > S - 1)
		return 0;
	/* Undoes what the streams do to the sensor's picture: mirror (left-right)
	 * and flip (top-bottom) first, then a quarter turn clockwise. */
	struct row {
		int32_t x, y, w, h;
	};
	// Indexed by the orientation code, so the row order matters. For the area (1000, 2000, 3000,
	// 4000), code 1 gives (2000, 6000, 4000, 3000): y becomes x, 10000 - 1000 - 3000 becomes y,
	// and width and height swap. Code 2 gives (6000, 4000, 3000, 4000), keeping the size.
	const row table[8] = {
		{X, Y, W, H},
		{Y, S - X - W, H, W},
		{S - X - W, S - Y - H, W, H},
		{S - Y - H, X, H, W},
		{S - X - W, Y, W, H},
		{S - Y - H, S - X - W, H, W},
		{X, S - Y - H, W, H},
		{Y, X, H, W},
	};
	const row &r = table[code];
	*x = r.x;
	*y = r.y;
	*w = r.w;
	*h = r.h;
	return 1;
}

/* ================================ record ================================ */

void halpm_set_sources(halpm_config_int_function get_int, halpm_orientation_function orientation)
{
	g_get_int = get_int;
	g_orientation = orientation;
}

int32_t halpm_init(void)
{
	// An existing record is kept, along with the back-end table it copied when it was created.
	if (g_prop.load())
		return 0;
	halpm_prop *p;
	// Retries every 10 ms until memory is available, so this call blocks instead of failing.
	while (!(p = new (std::nothrow) halpm_prop))
		usleep(10 * 1000);
	for (int32_t n = 0; n < HALPM_AREAS; ++n) {
		p->areas[n].index = n;
		reset_area(p->areas[n]);
	}
	const halpm_backend *backend = g_test_backend ? g_test_backend : g_backend.get();
	// The table is copied, so attaching another one takes effect only after halpm_close and a new
	// halpm_init. Without a back end all operations are null.
	p->backend = backend ? *backend : halpm_backend{};
	g_prop.store(p);
	CAMD_LOG(CLOG_INFO, "PrivacyMask: Initialized Privacy Mask Success\n");
	return 0;
}

void halpm_close(void)
{
	// The exchange hands the record to one caller only, so two closes cannot both delete it.
	halpm_prop *p = g_prop.exchange(nullptr);
	if (!p)
		return;
	{
		/* Waits for a call that still holds the record. */
		std::lock_guard guard(p->lock);
	}
	// The guard's scope has ended by now; a mutex must not be destroyed while locked.
	delete p;
	CAMD_LOG(CLOG_INFO, "PrivacyMask: Closed Privacy Mask\n");
}

int32_t halpm_load_all_pm_area(int32_t lock)
{
	halpm_prop *p = g_prop.load();
	if (!p)
		return -1;
	// A caller that already holds the record's lock must not pass 1, since std::mutex is not
	// recursive and would block on itself.
	if (lock == 1) {
		std::lock_guard guard(p->lock);
		load_all(p);
	} else {
		load_all(p);
	}
	return 0;
}

/* ================================ service ================================ */

int32_t halpm_start_service(void)
{
	halpm_prop *p = g_prop.load();
	if (!p)
		return -1;
	int32_t result = 0;
	{
		std::lock_guard guard(p->lock);
		load_all(p);
		const halpm_backend &b = p->backend;
		// The order is start, the four areas, then the enable flag, so masks are switched on only
		// once their positions have been sent. A missing operation counts as success, while the
		// first refusal skips all that follow.
		if (b.start && b.start() != 0) {
			CAMD_LOG(CLOG_ERROR, "PrivacyMask: start service fail!!\n");
			result = -1;
		}
		for (halpm_area &a : p->areas) {
			if (result != 0)
				break;
			if (b.set_area && b.set_area(&a, 1, 0) != 0) {
				CAMD_LOG(CLOG_ERROR, "PrivacyMask: Set area of start service function fail!!\n");
				result = -1;
				break;
			}
			// Cleared only after the area was passed on without a refusal; after a failure this
			// area and the later ones keep their mark.
			a.changed = 0;
		}
		// Sent even when 0, so a start also switches masks off if the configuration says so.
		if (result == 0 && b.set_enable && b.set_enable(p->enable) != 0) {
			CAMD_LOG(CLOG_ERROR, "PrivacyMask: Set enable of start service function fail!!\n");
			result = -1;
		}
	}
	CAMD_LOG(CLOG_INFO, "PrivacyMask: start PM service, result:%d\n", result);
	return result;
}

int32_t halpm_stop_service(void)
{
	halpm_prop *p = g_prop.load();
	if (!p || !p->backend.stop)
		return -1;
	std::lock_guard guard(p->lock);
	int32_t result = p->backend.stop();
	CAMD_LOG(CLOG_INFO, "PrivacyMask: stop PM service, result:%d\n", result);
	return result;
}

// The settings themselves are not read: a start reloads the keys and asks for the orientation
// again, which converts the areas for the current picture. The results of both calls are dropped.
void halpm_update_service_callback(const video_setting *, const video_setting *, int32_t phase, void *)
{
	CAMD_LOG(CLOG_INFO, "PrivacyMask: restart service , update_flag=%d\n", phase);
	if (phase)
		halpm_start_service();
	else
		halpm_stop_service();
}

/* ================================ enable, areas, clear ================================ */

int32_t halpm_set_pm_enable(int32_t flag)
{
	halpm_prop *p = g_prop.load();
	if (!p)
		return -1;
	std::lock_guard guard(p->lock);
	// Without the operation the flag is still stored, although the answer is -1; a refusal further
	// down leaves the old flag in place.
	if (!p->backend.set_enable) {
		p->enable = flag;
		return -1;
	}
	if (p->backend.set_enable(flag) != 0) {
		CAMD_LOG(CLOG_ERROR, "PrivacyMask: %s Privacy Mask Fail\n", flag ? "Enable" : "Disable");
		return -1;
	}
	p->enable = flag;
	return 0;
}

int32_t halpm_set_pm_area_from_nvram(int32_t n, int32_t flag)
{
	halpm_prop *p = g_prop.load();
	if (!p || n < 0 || n >= HALPM_AREAS)
		return -1;
	CAMD_LOG(CLOG_INFO, "PrivacyMask: Set pm%d area\n", n);
	std::lock_guard guard(p->lock);
	// Copied before load_all overwrites it. Both rectangles are compared after conversion, so a
	// new orientation counts as a change too: (1000, 2000, 3000, 4000) under code 0 becomes (6000,
	// 4000, 3000, 4000) under code 2 with the same keys.
	const halpm_area before = p->areas[n];
	load_all(p);
	CAMD_LOG(CLOG_INFO, "PrivacyMask: Set pm%d area, enable %d\n", n, p->enable);
	halpm_area &a = p->areas[n];
	if (p->enable && !same_rect(a, before)) {
		a.in_use = 1;
		a.changed = 1;
		if (p->backend.set_area && p->backend.set_area(&a, 1, flag) != 0) {
			CAMD_LOG(CLOG_ERROR, "PrivacyMask: Set pm%d area fail!!\n", n);
			a.in_use = 0;
			return -1;
		}
	}
	return 0;
}

// Takes no lock itself, because each call in the loop locks the record.
int32_t halpm_set_all_pm_area_from_nvram(int32_t flag)
{
	if (!g_prop.load())
		return -1;
	for (int32_t n = 0; n < HALPM_AREAS; ++n)
		halpm_set_pm_area_from_nvram(n, flag);
	return 0;
}

// The back end is called before the lock is taken, and the record's area is reset even if it
// refuses; only the result tells. The configuration keys are untouched, so the next load reads the
// rectangle again.
int32_t halpm_clear_pm_area(int32_t index)
{
	halpm_prop *p = g_prop.load();
	if (!p || index < 0 || index >= HALPM_AREAS || !p->backend.clear_area)
		return -1;
	int32_t result = 0;
	if (p->backend.clear_area(index) != 0) {
		CAMD_LOG(CLOG_ERROR, "PrivacyMask: Clear pm all area fail!!\n");
		result = -1;
	}
	std::lock_guard guard(p->lock);
	reset_area(p->areas[index]);
	return result;
}

// Follows the same order as halpm_clear_pm_area: back end first without the lock, then all four
// areas reset whatever it answered.
int32_t halpm_clear_pm_all_area(void)
{
	halpm_prop *p = g_prop.load();
	if (!p || !p->backend.clear_all_area)
		return -1;
	int32_t result = 0;
	if (p->backend.clear_all_area() != 0) {
		CAMD_LOG(CLOG_ERROR, "PrivacyMask: Clear pm all area fail!!\n");
		result = -1;
	}
	std::lock_guard guard(p->lock);
	for (halpm_area &a : p->areas)
		reset_area(a);
	return result;
}

/* ================================ test hooks ================================ */

void halpm_attach_backend(const halpm_backend *backend) { g_backend.attach(backend); }

// Keeps only the pointer, so the table must stay alive until halpm_init has copied it.
void halpm_test_set_backend(const halpm_backend *backend) { g_test_backend = backend; }

int32_t halpm_test_get_area(int32_t n, halpm_area *out, int32_t *enable)
{
	halpm_prop *p = g_prop.load();
	if (!p || n < 0 || n >= HALPM_AREAS || !out)
		return -1;
	// Area and flag are copied under one lock, so they belong to the same load.
	std::lock_guard guard(p->lock);
	*out = p->areas[n];
	if (enable)
		*enable = p->enable;
	return 0;
}
