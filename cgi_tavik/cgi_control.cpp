/*
 * cgi_control.cpp - digital PTZ keys of the camera-control CGIs.
 */
#include "cgi_tavik/cgi_control.h"

#include <cstdio>
#include <cstring>

#include "cgi_tavik/cgi_service.h"
#include "common_functions/common_log.h"
#include "component/image/hal_dptz.h"
#include "nvramd/nvram_client.h"

namespace {

/* The key prefix of a stream's presets. */
const char *prefix(int32_t stream)
{
	// Any stream other than 1 or 2 falls back to "eptz.". The item and preset number follow the
	// prefix, so stream 1, preset 0 has its x in "roi.2.startx0".
	return stream == 1 ? "roi.2." : stream == 2 ? "roi.3." : "eptz.";
}

// One preset with a nonzero dwell is enough. The stream indexes the preset array unchecked, so
// callers must pass a valid one.
bool has_dwell(const hal_dptz_prop *p, int32_t stream)
{
	for (const hal_dptz_preset &ps : p->presets[stream])
		if (ps.dwell != 0)
			return true;
	return false;
}

} // namespace

// Fills the mode, the rotation lock and the presets of streams 0 to 2 from nvram. Unreadable
// preset items do not fail the load; -1 is returned only when prop or the client is null.
int32_t control_load_dptz_data(hal_dptz_prop *prop)
{
	nvram_client *c = cgi_service_nvram();
	if (!prop || !c) {
		CAMD_LOG(CLOG_ERROR, "control_load_dptz_data failed, p_prop or l_service_main is NULL!");
		return -1;
	}
	prop->mode = static_cast<int8_t>(nvramc_get_int_by_key(c, "roi.mode") == 1 ? 1 : 0);
	const int32_t rotate = nvramc_get_int_by_key(c, "image.rotate");
	prop->service_disable = rotate != 0 ? 1 : 0;
	CAMD_LOG(CLOG_INFO, "control_dptz_service_by_rotate, l_rotate=%d, p_prop->service_disable=%d", rotate,
		 prop->service_disable);
	char key[48];
	for (int32_t s = 0; s < 3; ++s)
		for (int32_t i = 0; i < HAL_DPTZ_PRESETS; ++i) {
			hal_dptz_preset &ps = prop->presets[s][i];
			// Rebuilds the shared key buffer for each item and turns any negative result into 0,
			// so an error code never ends up as a coordinate or size.
			auto get = [&](const char *item) {
				snprintf(key, sizeof(key), "%s%s%d", prefix(s), item, i);
				int32_t v = nvramc_get_int_by_key(c, key);
				return v < 0 ? 0 : v;
			};
			snprintf(key, sizeof(key), "%sname%d", prefix(s), i);
			ps.name[0] = '\0';
			// The name is emptied again on failure and its last byte forced to zero, so it is a
			// terminated string whatever the read left there.
			if (nvramc_get_data_by_key(c, key, ps.name, sizeof(ps.name), nullptr, nullptr) < 0)
				ps.name[0] = '\0';
			ps.name[sizeof(ps.name) - 1] = '\0';
			ps.dwell = get("dwell");
			ps.x = get("startx");
			ps.y = get("starty");
			ps.width = get("width");
			ps.height = get("height");
		}
	return 0;
}

// Writes only the numeric items that differ from nvram, and commits once after the loop if any
// did. The preset's name is not saved here.
int32_t control_save_preset_data(hal_dptz_prop *prop, int32_t stream, int32_t preset)
{
	nvram_client *c = cgi_service_nvram();
	if (!prop || !c)
		return -1;
	// The remainder of a negative number is negative in C++, so the count is added and the
	// remainder taken again: -1 becomes the last stream, and the preset index wraps likewise.
	const int32_t s = ((stream % HAL_DPTZ_STREAMS) + HAL_DPTZ_STREAMS) % HAL_DPTZ_STREAMS;
	const int32_t i = ((preset % HAL_DPTZ_PRESETS) + HAL_DPTZ_PRESETS) % HAL_DPTZ_PRESETS;
	const hal_dptz_preset &ps = prop->presets[s][i];
	const struct {
		const char *item;
		int32_t value;
	} items[] = {{"dwell", ps.dwell}, {"startx", ps.x}, {"starty", ps.y}, {"width", ps.width}, {"height", ps.height}};
	bool written = false;
	char key[48];
	for (const auto &it : items) {
		snprintf(key, sizeof(key), "%s%s%d", prefix(s), it.item, i);
		if (nvramc_get_int_by_key(c, key) == it.value)
			continue;
		if (nvramc_set_int_by_key(c, key, it.value) < 0) {
			CAMD_LOG(CLOG_ERROR, "control_save_preset_data, nvram set failed, %s=%d", key, it.value);
			return -1;
		}
		written = true;
	}
	if (written)
		nvramc_commit(c);
	return 0;
}

int32_t control_save_dptz_mode(hal_dptz_prop *prop)
{
	nvram_client *c = cgi_service_nvram();
	if (!prop || !c)
		return -1;
	// Only the lowest bit is kept, so a mode of 2 is saved as 0 and 3 as 1.
	const int32_t mode = prop->mode & 1;
	if (nvramc_get_int_by_key(c, "roi.mode") == mode)
		return 0;
	if (nvramc_set_int_by_key(c, "roi.mode", mode) < 0) {
		CAMD_LOG(CLOG_ERROR, "control_save_dptz_mode, nvram set failed, %s=%d", "roi.mode", mode);
		return -1;
	}
	nvramc_commit(c);
	return 0;
}

int32_t control_get_dptz_patrol_status(hal_dptz_prop *prop, int32_t *status)
{
	if (!prop || !status)
		return -1;
	// The fifth element is an input, the bound for the stream loop below, so the caller must pass
	// at least five elements and set this one.
	const int32_t count = status[4];
	auto patrolling = [](int32_t st) { return st == 17 || st == HAL_DPTZ_PATROLLING; };
	if (prop->mode == 0) {
		const int32_t st = hal_dptz_get_status(prop, 0);
		// Patrolling with no dwell set matches neither branch and leaves the caller's values as
		// they were.
		if (patrolling(st) && has_dwell(prop, 0)) {
			/* Every stream is cut from the main buffer. */
			for (int32_t s = 0; s < 4; ++s)
				status[s] = 1;
		} else if (!patrolling(st)) {
			status[0] = 0;
		}
		return 0;
	}
	// Stream 0 is skipped in this mode. With a count of 2 only stream 1 is examined; with 3 or
	// more, streams 1 and 2 are.
	for (int32_t s = 1; s <= 2 && s < count; ++s) {
		const int32_t st = hal_dptz_get_status(prop, s);
		if (patrolling(st) && has_dwell(prop, s))
			status[s] = 1;
		else if (!patrolling(st))
			status[s] = 0;
	}
	return 0;
}
