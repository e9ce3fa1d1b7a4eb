/*
 * ptzf_center_internal.h - what the centre's own source files share and
 * nothing outside component/ptzfc includes.
 *
 * Map of the centre's files:
 *   ptzf_center.cpp          names, the store, modes, the PTZ memory, start-up
 *   ptzf_center_drivers.cpp  the driver registry, interfaces and handlers
 *   ptzf_receive.cpp         the receive thread of a serial interface
 *   ptzf_center_jobs.cpp     the job table, the regular check, completions
 *   ptzf_center_daynight.cpp day/night, IR-cut, IR LEDs and iris
 *   ptzf_center_presets.cpp  positions, presets, tours, autoscans, home
 *   ptzf_center_moves.cpp    moves and the manual mode
 *   ptzf_center_modes.cpp    mode switching
 *   ptzf_center_status.cpp   the PTZ status text
 *   ptzf_center_remote.cpp   remote control and keyboard entry
 *   ptzf_center_settings.cpp focus, lens and head settings; flip and EIS
 *   ptzf_center_masks.cpp    click-to-centre and privacy-mask editing
 */
#ifndef COMPONENT_PTZFC_PTZF_CENTER_INTERNAL_H
#define COMPONENT_PTZFC_PTZF_CENTER_INTERNAL_H

#include "common_functions/common_log.h"
#include "component/ptzfc/ptzf_center.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

/* The centre's one log line: printed on standard output when the level
 * passes the process's log threshold, tagged with the function and line. */
#define PTZF_SRC "ptzf_center.c"
#define PTZF_LOG_AT(level, fmt, ...)                                                                        \
	do {                                                                                               \
		if ((level) <= g_log_threshold.load(std::memory_order_relaxed))                            \
			printf("[%s %s %d] " fmt "\n", PTZF_SRC, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
	} while (0)

namespace ptzfc_in {

/* ---- the store (ptzf_center.cpp) ---- */

extern ptzfc_store g_store;
std::optional<std::string> st_get(const char *key);
/* As the configuration client reads integers: -1 for a missing key. */
int32_t st_int(const char *key);
int32_t st_set(const char *key, const char *value);
int32_t st_set_int(const char *key, int32_t value);
int32_t st_commit();
std::optional<std::string> model_default(const char *key);
bool two_mount();

/* ---- drivers, models and interfaces (ptzf_center_drivers.cpp) ---- */

/* The model's capabilities, from its row (MODEL_TYPE): two IR LED pairs
 * (also every two-mount model), a mirrored zoom-module picture. */
bool second_irled_pair();
bool model_vin_mirrored();

/* Stops the receive threads and the queues, then releases the handlers,
 * the interfaces and the centre. */
void free_centre(ptzfc_center *c);

/* ---- modes (ptzf_center.cpp) ---- */

ptzfc_mode_ops mode_of(int32_t state);

/* ---- jobs ---- */

inline ptzfc_center *centre() { return g_ptzf_global_data.load(); }

inline int32_t clamp32(int64_t v)
{
	return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

template <typename F> void for_each_handler(ptzfc_center *c, F &&f)
{
	for (ptzfc_interface *itf : c->interfaces)
		for (ptzfc_protocol_handler *h : itf->handlers)
			f(h);
}

/* Every handler offering the operation; the first non-zero result ends. */
template <typename Call> int32_t every_first_failure(ptzfc_center *c, Call call)
{
	for (ptzfc_interface *itf : c->interfaces)
		for (ptzfc_protocol_handler *h : itf->handlers) {
			int32_t r = 0;
			if (call(h, &r) && r != 0)
				return -1;
		}
	return 0;
}

/* Every handler offering the operation; the last result decides (0 or 1 is
 * success); no handler offering it is a failure. */
template <typename Call> int32_t every_last_decides(ptzfc_center *c, Call call)
{
	bool called = false;
	int32_t last = -1;
	for (ptzfc_interface *itf : c->interfaces)
		for (ptzfc_protocol_handler *h : itf->handlers) {
			int32_t r = 0;
			if (call(h, &r)) {
				called = true;
				last = r;
			}
		}
	return called && (last == 0 || last == 1) ? 0 : -1;
}

/* Every handler; after a non-zero result the interface's later handlers
 * are skipped. Returns the last result made (0 when none). */
template <typename Call> int32_t every_per_interface(ptzfc_center *c, Call call)
{
	int32_t last = 0;
	for (ptzfc_interface *itf : c->interfaces)
		for (ptzfc_protocol_handler *h : itf->handlers) {
			int32_t r = 0;
			if (!call(h, &r))
				continue;
			last = r;
			if (r != 0)
				break;
		}
	return last;
}

/* The same three walks over one slot: handlers leaving it empty are
 * passed over. */
template <typename... Slot, typename... Args>
int32_t every_first_failure(ptzfc_center *c, int32_t (*ptzfc_protocol_ops::*slot)(void *, Slot...), Args... args)
{
	return every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		return (*r = ptzfc_call_slot(h, slot, args...)) != PTZF_NOT_HANDLED;
	});
}

template <typename... Slot, typename... Args>
int32_t every_last_decides(ptzfc_center *c, int32_t (*ptzfc_protocol_ops::*slot)(void *, Slot...), Args... args)
{
	return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		return (*r = ptzfc_call_slot(h, slot, args...)) != PTZF_NOT_HANDLED;
	});
}

template <typename... Slot, typename... Args>
int32_t every_per_interface(ptzfc_center *c, int32_t (*ptzfc_protocol_ops::*slot)(void *, Slot...), Args... args)
{
	return every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		return (*r = ptzfc_call_slot(h, slot, args...)) != PTZF_NOT_HANDLED;
	});
}

/* Focus-module setting: the focus handler alone, waited for; 0 or -1. */
inline int32_t focus_call(ptzfc_center *c, int32_t (*ptzfc_protocol_ops::*slot)(void *, uint64_t, int32_t, int32_t),
			  uint64_t cmd, int32_t value)
{
	return ptzfc_call_slot(c->focus_handler, slot, cmd, value, 1) == 0 ? 0 : -1;
}

template <typename T> T *rec(int64_t p) { return reinterpret_cast<T *>(static_cast<intptr_t>(p)); }

bool any_move(const ptzfc_center *c);

/* ---- moves (ptzf_center_moves.cpp) ---- */

inline constexpr int32_t kNoTarget = -999999999;
ptzfc_move_axis &axis_at(ptzfc_move_request &r, int32_t i);
ptzfc_protocol_handler *axis_handler(ptzfc_center *c, int32_t i);
/* Posts a request record as job 46 or a stop record as job 45 and waits. */
int32_t post_and_wait(int32_t job, int32_t stream, const void *record);
bool stream_ok(ptzfc_center *c, int32_t stream);

/* ---- jobs that live beside their subject ---- */

/* Day/night (ptzf_center_daynight.cpp). */
int32_t ircut_step(ptzfc_center *c, uint64_t cmd, int32_t enable, int32_t wait);
int32_t daynight_job(ptzfc_center *c, const ptzfc_daynight_record *r);
int32_t irled_level_job(ptzfc_center *c, const ptzfc_setting_record *r, bool far);
/* The IR LED groups set to follow the zoom take the new ratio's duty. */
void irled_follow_zoom(ptzfc_center *c);
/* Codes 14-17 of the remote control (ptzf_center_remote.cpp). */
int32_t remote_position_job(ptzfc_center *c, int32_t code, int32_t speed, int32_t position);
/* The flip jobs and helpers (ptzf_center_settings.cpp). */
bool handlers_image_flip(ptzfc_center *c, uint64_t cmd, int32_t on);
void encoder_hflip(int32_t on);
int32_t shell(const char *command);
int32_t flip_job(ptzfc_center *c, int32_t job, int32_t stream, const ptzfc_setting_record *r);
/* Click-to-centre and mask editing (ptzf_center_masks.cpp). */
int32_t center_on_point_job(ptzfc_center *c, int32_t stream, int64_t packed);
int32_t mask_job(ptzfc_center *c, int32_t job, uint64_t cmd, int64_t param2);

/* ---- flip and masks (ptzf_center_settings.cpp) ---- */

/* The mask table from the store (start-up), and stream 0's position read
 * the masks follow. */
void load_privacy_masks(ptzfc_center *c);
void read_stream0_position(ptzfc_center *c);

} // namespace ptzfc_in

#endif
