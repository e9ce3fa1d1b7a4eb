/*
 * ptzf_center.cpp - the PTZ centre's core: protocol and interface names, the store
 * the centre reads its settings from, the mode table, the PTZ memory
 * (presets, tours, autoscans, patrols) and start-up and close.
 * The other parts are listed in ptzf_center_internal.h.
 */
#include "component/ptzfc/ptzf_center_internal.h"
#include "component/ptzfc/ptzf_auto_tracking_mode.h"
#include "component/ptzfc/ptzf_goto_mode.h"
#include "component/ptzfc/ptzf_patrol_mode.h"
#include "component/ptzfc/ptzf_return_mode.h"
#include "component/ptzfc/ptzf_scan_mode.h"
#include "component/ptzfc/ptzf_schedule_mode.h"
#include "component/ptzfc/ptzf_sequence_mode.h"
#include "component/ptzfc/ptzf_tour_mode.h"
#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "common_functions/uart_functions.h"
#include "component/image/hal_dptz.h"
#include "component/image/hal_osd.h"
#include "component/img_function_registry/img_function_registry.h"
#include "component/media/protocol_http.h"
#include "component/ptzfc/ptzf_privacy.h"
#include "component/ptzfc/ptzf_protocol_pelco_d.h"
#include "component/ptzfc/ptzf_protocol_pelco_p.h"
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"
#include "component/ptzfc/ptzf_protocol_tavik_transfer.h"
#include "component/ptzfc/ptzf_protocol_tavik_ztp2.h"
#include "component/ptzfc/ptzf_protocol_visca.h"
#include "platform/platform.h"
#include <algorithm>
#include <array>
#include <cerrno>
#include <pthread.h>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <thread>
#include <unistd.h>

using namespace ptzfc_in;

// Reads the camera's PTZ settings through a store of callbacks and builds from them the one centre
// object that the rest of the PTZ code works on. The store must be handed over first. ptzfc_init
// then makes the queues and module handlers, publishes the centre through this pointer, registers
// the mode table and fills the preset, tour, autoscan and patrol memory. Service start and the
// resuming of a stored automode both return -1 until that pointer is set. Start-up reaches the
// modules mostly by posting jobs and waiting for them, and close takes the pointer away before
// freeing the centre.
std::atomic<ptzfc_center *> g_ptzf_global_data{nullptr};
std::atomic<int32_t> ptzfc_idle_flag{0};

namespace {
/* The six module settings in their fixed order. */
struct module_row {
	const char *key;
	const char *display;
	// Pointer to the centre's member that receives the created handler, so one loop can fill five
	// different members. Null marks the remote row, which ptzfc_init treats separately.
	ptzfc_protocol_handler *ptzfc_center::*field;
};

// The order matters: ptzfc_init reads the settings into an array by this index and later uses
// entries 0, 1 and 2 as pan, tilt and zoom. Its loops also run over exactly six rows.
constexpr module_row g_module_rows[] = {
	{"PTZF_PAN_MODULE", "Pan", &ptzfc_center::pan_handler},
	{"PTZF_TILT_MODULE", "Tilt", &ptzfc_center::tilt_handler},
	{"PTZF_ZOOM_MODULE", "Zoom", &ptzfc_center::zoom_handler},
	{"PTZF_FOCUS_MODULE", "Focus", &ptzfc_center::focus_handler},
	{"PTZF_VIDEO_AAA_MODULE", "Video 3A", &ptzfc_center::video_aaa_handler},
	{"PTZF_REMOTE_CONTROL_MODULE", "Remote", nullptr},
};

} // namespace

namespace ptzfc_in {

/* ================================ store ================================ */

ptzfc_store g_store;
// Set by ptzfc_set_store, whatever callbacks the store holds. A store with empty callbacks
// therefore counts as present: reads then give nothing and writes and commits give -1.
bool g_store_set = false;

std::optional<std::string> st_get(const char *key)
{
	return g_store.get ? g_store.get(key) : std::nullopt;
}

// A missing key gives -1, so callers cannot tell it from a stored -1. Text that does not start
// with a number gives 0, not -1, because strtol finds no digits.
int32_t st_int(const char *key)
{
	auto v = st_get(key);
	if (!v)
		return -1;
	return static_cast<int32_t>(strtol(v->c_str(), nullptr, 10));
}

int32_t st_set(const char *key, const char *value) { return g_store.set ? g_store.set(key, value) : -1; }

int32_t st_set_int(const char *key, int32_t value) { return st_set(key, std::to_string(value).c_str()); }

int32_t st_commit() { return g_store.commit ? g_store.commit() : -1; }

std::optional<std::string> model_default(const char *key)
{
	return g_store.model_default ? g_store.model_default(key) : std::nullopt;
}

// A missing key reads as -1 and so counts as a single-mount housing.
bool two_mount() { return st_int("FEATURE_SYS_TWO_MOUNT") == 1; }

} // namespace ptzfc_in

namespace {

/* ================================ modes ================================ */

std::array<ptzfc_mode_ops, PTZF_MODE_COUNT> g_modes{};
// Guards g_modes, because modes are registered after the receive threads have been started and a
// lookup may come from another thread meanwhile.
std::mutex g_modes_lock;

} // namespace

namespace ptzfc_in {

// Hands out a copy, so the lock is released before the caller runs the mode's functions and they
// may take other locks or look up modes themselves. A state outside 0..8, or one not registered
// yet, gives empty entries, which the caller has to test for.
ptzfc_mode_ops mode_of(int32_t state)
{
	std::lock_guard l(g_modes_lock);
	if (state < 0 || state >= PTZF_MODE_COUNT)
		return {};
	return g_modes[static_cast<size_t>(state)];
}
} // namespace ptzfc_in

namespace {

/* ============================== PTZ memory ============================== */

void load_presets(ptzfc_center *c, int32_t stream, bool stored)
{
	char key[40];
	for (int32_t i = 0; i < PTZF_PRESET_MAX; i++) {
		ptzfc_preset &p = c->data[stream].preset[i];
		p.index = i;
		if (stored) {
			auto num = [&](const char *fmt) {
				// Keys count from 1 while the array counts from 0: preset index 0 is read from
				// PresetX_001 and index 255 from PresetX_256.
				snprintf(key, sizeof key, fmt, i + 1);
				return st_int(key);
			};
			p.pan = num("PresetX_%03d");
			p.tilt = num("PresetY_%03d");
			p.zoom = num("PresetZoom_%03d");
			p.focus = num("PresetFocus_%03d");
			p.dwell = num("PresetDwell_%03d");
			p.speed = num("PresetSpeed_%03d");
		} else {
			p.pan = p.tilt = p.zoom = p.focus = PTZF_EMPTY;
			p.dwell = p.speed = 5;
		}
	}
}

// Fills the 16 tours of one stream. Steps without a preset are -1 when read from the store but
// -999 when the stream has no stored memory, so a test for an unused step should accept any
// negative value.
void load_tours(ptzfc_center *c, int32_t stream, bool stored)
{
	char key[40];
	for (int32_t t = 0; t < PTZF_TOUR_MAX; t++) {
		ptzfc_tour &tour = c->data[stream].tour[t];
		if (!stored) {
			tour.speed = tour.dwell = PTZF_EMPTY;
			for (int32_t &s : tour.preset)
				s = -999;
			continue;
		}
		snprintf(key, sizeof key, "TOURSPEED_%d", t + 1);
		tour.speed = st_int(key);
		snprintf(key, sizeof key, "TOURDWELL_%d", t + 1);
		tour.dwell = st_int(key);
		// A dwell of 1 is kept as 2, the same rule the tour setter declares, so a value stored
		// earlier behaves like one set now.
		if (tour.dwell == 1)
			tour.dwell = 2;
		for (int32_t s = 0; s < PTZF_TOUR_STEPS; s++) {
			snprintf(key, sizeof key, "TOURPATH_%d_Preset_%02d", t + 1, s + 1);
			int32_t v = st_int(key);
			// The store numbers presets from 1 and the memory from 0: a stored 5 becomes 4 and 256
			// becomes 255. A missing key (-1), 0 or 257 becomes -1, which keeps the step from
			// indexing outside the preset array.
			tour.preset[s] = v >= 1 && v <= PTZF_PRESET_MAX ? v - 1 : -1;
		}
	}
}

void load_autoscans(ptzfc_center *c, int32_t stream, bool stored)
{
	char key[48];
	for (int32_t a = 0; a < PTZF_AUTOSCAN_MAX; a++) {
		ptzfc_autoscan &s = c->data[stream].autoscan[a];
		s.index = a;
		if (!stored) {
			s.speed = s.dwell = 5;
			// Only the two points need the empty mark. start_pan_direction keeps the 0 it got when
			// ptzfc_init allocated the records zeroed.
			for (int32_t i = 0; i < 4; i++)
				s.start[i] = s.end[i] = PTZF_EMPTY;
			continue;
		}
		auto num = [&](const char *fmt) {
			snprintf(key, sizeof key, fmt, a + 1);
			return st_int(key);
		};
		// The key formats differ: path index 0 has its dwell and speed under plain numbers
		// (AUTOSCAN_DWELL_1) but its points under two digits (AUTOSCANPATH_01_Start_PanPos).
		// Changing either format would lose the values already stored.
		s.dwell = num("AUTOSCAN_DWELL_%d");
		s.speed = num("AUTOSCAN_SPEED_%d");
		s.start[0] = num("AUTOSCANPATH_%02d_Start_PanPos");
		s.start_pan_direction = num("AUTOSCANPATH_%02d_Start_PanDir");
		s.start[1] = num("AUTOSCANPATH_%02d_Start_TiltPos");
		s.start[2] = num("AUTOSCANPATH_%02d_Start_ZoomPos");
		s.start[3] = num("AUTOSCANPATH_%02d_Start_FocusPos");
		s.end[0] = num("AUTOSCANPATH_%02d_End_PanPos");
		s.end[1] = num("AUTOSCANPATH_%02d_End_TiltPos");
		s.end[2] = num("AUTOSCANPATH_%02d_End_ZoomPos");
		s.end[3] = num("AUTOSCANPATH_%02d_End_FocusPos");
	}
}

void load_memory(ptzfc_center *c)
{
	char key[40];
	for (int32_t stream = 0; stream < PTZF_STREAMS; stream++) {
		// Only stream 0 of a camera with a real pan/tilt head has stored presets, tours and
		// autoscans; the other streams get the empty defaults. pan_tilt_present must therefore be
		// set before this runs. The patrol texts below are read for every stream regardless.
		bool stored = stream == 0 && c->pan_tilt_present;
		load_presets(c, stream, stored);
		load_tours(c, stream, stored);
		c->autoscan_dir_flag = 0;
		c->autoscan_ref_pan = -999;
		load_autoscans(c, stream, stored);
		for (int32_t p = 0; p < PTZF_PATROL_MAX; p++) {
			snprintf(key, sizeof key, "PATROL_POS_INFO_%02d", p + 1);
			auto text = st_get(key);
			// A longer text is cut to 20999 characters, which may split its last node. A missing
			// key gives an empty text, and the parser then marks no node as used.
			std::string t = text ? text->substr(0, PTZF_PATROL_TEXT_MAX - 1) : std::string();
			PTZF_LOG_AT(CLOG_INFO, "l_tmp_str size:%ld l_patrol_inx:%d", 8L, p + 1);
			ptzfc_load_patrol_text(t.c_str(), c->data[stream].patrol[p]);
		}
	}
}

/* ============================== the centre ============================== */

void init_stream_states(ptzfc_center *c)
{
	for (int32_t i = 0; i < PTZF_STREAMS; i++) {
		/* The centre was just built, its stream states zeroed. */
		ptzfc_stream_state &s = c->stream[i];
		s.stream_id = i;
		// Zero is a valid position, so the caches need a value that cannot be mistaken for one
		// until the first read has filled them.
		s.pan = s.tilt = s.zoom_magnification = s.zoom = PTZF_UNSET_POSITION;
		// In microseconds: a third of a second.
		s.repeat_delay_us = 333000;
	}
}

// Notes which handler serves each shared operation and which optional features exist. When several
// handlers offer the same operation, the last one visited becomes its owner.
void record_owners(ptzfc_center *c)
{
	const bool aaa_module = c->video_aaa_handler && c->video_aaa_handler->protocol_type != PTZF_PROTOCOL_AMBA;
	// This pass has to finish before the next one starts. With a separate video 3A module present
	// it empties the video_aaa_sync entries, so the owner search below finds none and
	// ptzfc_start_service queues no sync poll job.
	for_each_handler(c, [&](ptzfc_protocol_handler *h) {
		if (aaa_module)
			h->ops.video_aaa_sync = nullptr;
	});
	for_each_handler(c, [&](ptzfc_protocol_handler *h) {
		const ptzfc_protocol_ops &o = h->ops;
		if (o.get_ptzf_position)
			c->owner_ptzf_position = h;
		if (o.get_pan_tilt_position)
			c->owner_pan_tilt_position = h;
		if (o.get_zoom_focus_position)
			c->owner_zoom_focus_position = h;
		if (o.set_ptz_moving)
			c->owner_ptz_moving = h;
		if (o.set_pan_tilt_moving)
			c->owner_pan_tilt_moving = h;
		if (o.video_aaa_sync)
			c->owner_video_aaa_sync = h;
		if (o.set_auto_ircut_mode)
			c->auto_ircut_supported = 1;
		if (o.set_image_flip)
			c->image_flip_supported = 1;
		PTZF_LOG_AT(CLOG_INFO, "### (1)");
		PTZF_LOG_AT(CLOG_INFO, "### (2) callback:%p %p", reinterpret_cast<void *>(o.set_ircut_filter_status),
			  reinterpret_cast<void *>(o.get_ircut_filter_status));
		// The filter needs one handler that can both set and read it; a handler with just one of
		// the two does not become the owner.
		if (o.set_ircut_filter_status && o.get_ircut_filter_status) {
			c->owner_ircut = h;
			PTZF_LOG_AT(CLOG_INFO, "### (3)");
		}
	});
}

/* The home, self-return and focus settings the centre keeps. */
void read_mode_settings(ptzfc_center *c)
{
	// Each setting starts from -1, meaning off, and is replaced only when its status key is above
	// 0 and its value is in range, so a missing or damaged key switches the feature off.
	c->home_preset = -1;
	if (st_int("HOME_STATUS") > 0) {
		int32_t home = st_int("HOME_POSITION");
		c->home_preset = home >= 0 && home <= 255 ? home : -1;
	}
	c->self_return_time = -1;
	// Minutes and seconds are stored apart and each is held at 0 or more, so a missing key adds
	// nothing: SELF_RT 5 with SELF_RT_SEC 30 gives 330, and SELF_RT 5 alone gives 300.
	if (st_int("SELF_RT_STATUS") > 0)
		c->self_return_time = std::max(st_int("SELF_RT"), 0) * 60 + std::max(st_int("SELF_RT_SEC"), 0);
	c->self_return_mode = -1;
	if (st_int("SELF_RM_STATUS") > 0) {
		// Stored from 1 and kept from 0: SELF_RM 1 becomes mode 0 and 51 becomes 50. A stored 0 or
		// a missing key falls below the range and leaves -1.
		int32_t m = st_int("SELF_RM") - 1;
		c->self_return_mode = m >= 0 && m <= 50 ? m : -1;
	}

	c->af_mode = st_int("FOCUS");
	c->preset_position_mode = st_int("PRESETPOSITION");
	// The stored choice and the centre's own numbering differ: 0, 1 and 2 become 2, 3 and 1. Any
	// other value leaves the field as the centre was built, at 0.
	switch (st_int("PTMOVEFOCUSMODE")) {
	case 0: c->pt_move_focus_mode = 2; break;
	case 1: c->pt_move_focus_mode = 3; break;
	case 2: c->pt_move_focus_mode = 1; break;
	default: break;
	}
	c->turbo_speed = st_int("PTZ_TurboSpeed");
	c->auto_calibration = st_int("AUTOCALIBRATION");
}

/* The modes by state; a state without a row takes no jobs. */
struct mode_row {
	int32_t state;
	ptzfc_mode_ops ops;
};

// Completion handlers and checks are optional, so users of the table must test each entry. Only
// the goto and patrol modes have a regular check, and manual mode follows no completions.
const mode_row g_mode_rows[] = {
	{0, {.job = ptzfc_manual_mode, .completed = nullptr, .regular_check = nullptr}},
	{PTZF_STATE_GOTO,
	 {.job = ptzfc_goto_mode, .completed = ptzfc_goto_mode_moving_completed, .regular_check = ptzfc_goto_mode_regular_check}},
	{PTZF_STATE_TOUR, {.job = ptzfc_tour_mode, .completed = ptzfc_tour_mode_moving_completed, .regular_check = nullptr}},
	{PTZF_STATE_SEQUENCE, {.job = ptzfc_seq_mode, .completed = ptzfc_seq_mode_moving_completed, .regular_check = nullptr}},
	{PTZF_STATE_AUTOSCAN, {.job = ptzfc_scan_mode, .completed = ptzfc_scan_mode_moving_completed, .regular_check = nullptr}},
	{PTZF_STATE_PATROL,
	 {.job = ptzfc_patrol_mode,
	  .completed = ptzfc_patrol_mode_moving_completed,
	  .regular_check = ptzfc_patrol_mode_regular_check}},
	/* A calibrating stream takes no jobs: only its completions. */
	{PTZF_STATE_CALIBRATION, {.job = nullptr, .completed = ptzfc_calibration_moving_completed, .regular_check = nullptr}},
	/* The self-return check runs the sub-mode's regular check. */
	{PTZF_STATE_RETURN, {.job = ptzfc_return_mode, .completed = ptzfc_return_mode_moving_completed, .regular_check = nullptr}},
	{PTZF_STATE_AUTO_TRACKING,
	 {.job = ptzfc_auto_tracking_mode, .completed = ptzfc_auto_tracking_mode_moving_completed, .regular_check = nullptr}},
};

/* A reboot for a mount mismatch is made once; the marker remembers it. */
void check_mount(ptzfc_center *c)
{
	int32_t mode = 0;
	// The job writes its answer into this stack variable, so the post has to wait for it. If no
	// answer is written, mode stays 0, which matches neither mismatch case, and start-up goes on.
	ptzfc_post(1, PTZF_JOB_GET_PTZ_MOUNT_MODE, static_cast<int64_t>(ptzfc_next_cmd_no(c)), &mode, 1, 0);
	printf("ptz_mount_mode = %d\n", mode);
	const int32_t stored = st_int("PTZMOUNT");
	int32_t target = -1;
	if (mode == 1 && stored == 1)
		target = 1;
	else if (mode == 2 && stored == 0)
		target = 0;
	const std::string &marker = g_store.mount_marker;
	// The text names the pair, such as 1/1 or 2/0, so a marker left by one mismatch does not
	// suppress the reboot for the other.
	std::string mismatch = target < 0 ? std::string() : std::to_string(mode) + "/" + std::to_string(stored);
	std::string previous;
	if (FILE *f = fopen(marker.c_str(), "r")) {
		char b[32] = {};
		if (fgets(b, sizeof b, f))
			previous = b;
		fclose(f);
	}
	if (target < 0) {
		// Mount and setting agree, so an old marker is dropped; otherwise the next mismatch of the
		// same kind would be taken for one already handled.
		unlink(marker.c_str());
		return;
	}
	if (previous == mismatch) {
		/* Rebooted for this already: the head did not take the mode. */
		unlink(marker.c_str());
		PTZF_LOG_AT(CLOG_INFO, "PTZFC: head still reports mount mode %d after a re-configuration, going on", mode);
		return;
	}
	printf(target == 1 ? "Set to Ball Down..............and Reboot\n" : "Set to Ball Up..............and Reboot\n");
	ptzfc_post(1, PTZF_JOB_SET_PTZ_MOUNT_MODE, static_cast<int64_t>(ptzfc_next_cmd_no(c)),
		   reinterpret_cast<const void *>(static_cast<intptr_t>(target)), 1, 0);
	// Written before the pause and the reboot, since nothing after the reboot call can be relied
	// on to run.
	if (FILE *f = fopen(marker.c_str(), "w")) {
		fputs(mismatch.c_str(), f);
		fclose(f);
	}
	// Ten seconds between the mount command and the reboot.
	plat_sleep_us(10000000);
	if (g_store.reboot)
		g_store.reboot("ptzfc_start_service", __LINE__, "Reboot CGI");
}

} // namespace

/* ================================ patrols and the store ================================ */

void ptzfc_load_patrol_text(const char *text, ptzfc_patrol_node *nodes)
{
	/* Stored field k goes to node integer g_patrol_field[k] (1-based). */
	static constexpr int g_patrol_field[10] = {1, 3, 4, 5, 6, 2, 7, 8, 9, 10};
	for (int32_t n = 0; n < PTZF_PATROL_NODES; n++)
		nodes[n] = {{-1, 0, 0, 0, 0, 0, -1, -1, -1, -1}};
	const char *p = text ? text : "";
	for (int32_t n = 0; n < PTZF_PATROL_NODES && *p; n++) {
		const char *end = strchr(p, '|');
		std::string piece(p, end ? static_cast<size_t>(end - p) : strlen(p));
		const char *q = piece.c_str();
		for (int f = 0; f < 10; f++) {
			while (*q == ' ' || *q == '\t' || *q == '\n')
				q++;
			char *stop = nullptr;
			errno = 0;
			long long v = strtoll(q, &stop, 10);
			if (stop == q)
				break;
			// The sixth stored field belongs in second place: the piece 10,20,30,40,50,60 gives
			// v[0]=10, v[1]=60 and v[2] to v[5]=20, 30, 40, 50, with the last four integers left
			// at -1.
			nodes[n].v[g_patrol_field[f] - 1] = clamp32(v);
			q = stop;
			if (*q != ',')
				break;
			q++;
		}
		if (!end)
			break;
		p = end + 1;
	}
	bool ended = false;
	for (int32_t n = 0; n < PTZF_PATROL_NODES; n++) {
		int32_t *v = nodes[n].v;
		// A node is in use when its first integer is not negative and at least one of integers 3
		// to 6 is not zero. The first node failing this ends the patrol, and later nodes lose
		// those four integers even if the text gave them values, so no stray node can follow the
		// end.
		if (!ended && !(v[0] >= 0 && (v[2] || v[3] || v[4] || v[5])))
			ended = true;
		if (ended)
			v[2] = v[3] = v[4] = v[5] = 0;
	}
}

// Nothing here locks the store, so it has to be in place before ptzfc_init starts any thread that
// may read it.
void ptzfc_set_store(ptzfc_store store)
{
	g_store = std::move(store);
	g_store_set = true;
}

int32_t ptzfc_store_get_int(const char *key) { return key ? st_int(key) : -1; }

int32_t ptzfc_store_set(const char *key, const char *value) { return key && value ? st_set(key, value) : -1; }

int32_t ptzfc_store_commit() { return st_commit(); }

std::string ptzfc_store_get_text(const char *key) { return key ? st_get(key).value_or("") : std::string(); }

void ptzfc_store_reboot(const char *caller, int32_t line, const char *reason)
{
	if (g_store.reboot)
		g_store.reboot(caller, line, reason);
}

// Replaces whatever was registered for the state; a state outside 0..8 is ignored without a
// report.
void ptzfc_register_mode(int32_t state, const ptzfc_mode_ops &ops)
{
	std::lock_guard l(g_modes_lock);
	if (state >= 0 && state < PTZF_MODE_COUNT)
		g_modes[static_cast<size_t>(state)] = ops;
}


/* ================================ start-up ================================ */

int32_t ptzfc_init()
{
	if (centre())
		return 0;
	if (!g_store_set)
		return -1;
	std::optional<std::string> setting[6];
	bool any = false;
	for (size_t i = 0; i < 6; i++) {
		setting[i] = model_default(g_module_rows[i].key);
		any = any || setting[i].has_value();
	}
	PTZF_LOG_AT(CLOG_INFO, "[%s]module_info:pan:%s tilt:%s zoom:%s", __func__, setting[0] ? setting[0]->c_str() : "(null)",
		 setting[1] ? setting[1]->c_str() : "(null)", setting[2] ? setting[2]->c_str() : "(null)");
	if (!any) {
		printf("PTZFC: Model don't support PTZF features\n");
		fflush(stdout);
		return -1;
	}

	auto *c = new ptzfc_center;
	// The trailing parentheses zero the records, which the loaders rely on for fields they do not
	// set, such as preset titles.
	c->data = new ptzfc_stream_data[PTZF_STREAMS]();
	auto min_tilt = model_default("PTZF_MIN_TILT_POSITION");
	auto max_tilt = model_default("PTZF_MAX_TILT_POSITION");
	// Hundredths of a degree: without a model value a two-mount housing may tilt to -90 degrees
	// and any other to -30.
	c->tilt_min = min_tilt ? static_cast<int32_t>(strtol(min_tilt->c_str(), nullptr, 10)) : two_mount() ? -9000 : -3000;
	/* Models with modules declare the maximum; without it the head's
	 * straight-down position is taken. */
	c->tilt_max = max_tilt ? static_cast<int32_t>(strtol(max_tilt->c_str(), nullptr, 10)) : 9000;
	c->pan_max = c->pan_min = 0;
	c->camera_address = st_int("PTZ_CAM_ID");
	c->keyboard_protocol = st_int("RS485_PROTOCOL");
	c->max_speed = 255;
	c->next_cmd_no = 1;
	init_stream_states(c);

	c->main_queue = jobq_create_with_name(100, ptzfc_job_handle_call_back_function, nullptr, "ptzfc_main");
	c->poll_queue = jobq_create_with_name(50, ptzfc_poll_job_handler, nullptr, "ptzfc_poll");
	if (!c->main_queue || !c->poll_queue) {
		PTZF_LOG_AT(CLOG_WARN, "PTZFC: Create job queue fail");
		free_centre(c);
		return -1;
	}

	c->fov_table = nullptr;
	c->fov_length = 0;
	for (size_t i = 0; i < 6; i++) {
		const module_row &row = g_module_rows[i];
		ptzfc_module_info info;
		// A module the model does not declare becomes an empty text, which parses as Amba on a
		// dummy port. A handler can therefore exist without a real motor module behind it, which
		// is why pan_tilt_present is worked out from the protocol type below.
		const std::string text = setting[i].value_or("");
		if (ptzfc_parse_module_setting(text.c_str(), &info) != 0) {
			PTZF_LOG_AT(CLOG_WARN, "PTZFC: Parser interface info fail, %s", text.c_str());
			// An invalid setting skips only this module: its handler stays null and the others are
			// still created.
			continue;
		}
		PTZF_LOG_AT(CLOG_INFO, "PTZFC: %s setting str:%s, interface type:%d/%s, interface id:%d, gpio:%d, protocol type:%d/%s",
			 row.display, text.c_str(), info.interface_type, ptzfc_interface_name(info.interface_type),
			 info.interface_id, info.gpio, info.protocol_type, ptzfc_protocol_name(info.protocol_type));
		if (row.field) {
			c->*row.field = ptzfc_create_interface_and_protocol(c, info, 0);
		} else if (info.interface_type != PTZF_INTERFACE_DUMMY) {
			// The remote port is offered to every protocol from ZTP1 to TRANSFER, five calls in
			// all; the protocol named in the setting is overwritten and only its interface is
			// used.
			for (int32_t t = PTZF_PROTOCOL_ZTP1; t <= PTZF_PROTOCOL_TRANSFER; t++) {
				ptzfc_module_info r = info;
				r.protocol_type = t;
				ptzfc_create_interface_and_protocol(c, r, 1);
			}
		}
	}

	// Published before the receive threads run, so a report that arrives at once can already find
	// the centre. From here on other threads may see it while the rest is still being filled in.
	g_ptzf_global_data = c;
	for (ptzfc_interface *itf : c->interfaces)
		itf->rx.run();

	record_owners(c);
	for (const mode_row &m : g_mode_rows)
		ptzfc_register_mode(m.state, m.ops);
	auto real = [](ptzfc_protocol_handler *h) { return h && h->protocol_type != PTZF_PROTOCOL_AMBA; };
	// Needed before load_memory, which reads the stored presets, tours and autoscans only when
	// this is set.
	c->pan_tilt_present = real(c->pan_handler) || real(c->tilt_handler);
	c->day_night = -1;
	c->flip_mode = st_int("ptz_VFlipFunc");
	PTZF_LOG_AT(CLOG_INFO, "voperate_angle:%d vflip_flag:%d vdown_limit_flip:%d", st_int("ptz_VOperateAngle"), c->flip_mode,
		  st_int("ptz_VDownLimitFlip"));
	ptzfc_load_schedule_table();

	read_mode_settings(c);
	if (c->pan_handler || c->tilt_handler || c->zoom_handler || c->focus_handler)
		load_memory(c);
	st_set_int("GPIOOUTPUT", 0);
	st_set_int("GPIOOUTPUT2", 0);
	c->molvex_25x = setting[2] && setting[2]->find("Tavik_Molvex_25X") != std::string::npos;
	// On these housings any value but 0 gives mount mode 1, including a missing PTZMOUNT, which
	// reads as -1.
	if (two_mount())
		c->mount_mode = st_int("PTZMOUNT") != 0 ? 1 : 0;
	fflush(stdout);
	return 0;
}

// Brings the modules to their stored settings. It blocks its caller: up to 30 version queries with
// 200 ms between them, possibly a mount change with a reboot, and fixed pauses near the end.
int32_t ptzfc_start_service()
{
	ptzfc_center *c = centre();
	if (!c || !(c->pan_handler || c->tilt_handler || c->zoom_handler || c->focus_handler || c->video_aaa_handler ||
		    c->remote_handler))
		return -1;
	for (ptzfc_stream_state &s : c->stream)
		s.flip_hold = s.digtal_flip_tilt_convert_flag = s.tilt_flip_checked = 0;

	ptzfc_protocol_handler *const modules[5] = {c->pan_handler, c->tilt_handler, c->zoom_handler, c->focus_handler,
						     c->video_aaa_handler};
	char versions[5][32];
	for (int32_t tries = 0; tries < 30; tries++) {
		// Each try starts from empty texts, so all present modules must answer within the same
		// try. After 30 tries start-up goes on with whatever versions the last one gave.
		memset(versions, 0, sizeof versions);
		ptzfc_post(1, PTZF_JOB_GET_FW_VERSION, static_cast<int64_t>(ptzfc_next_cmd_no(c)), versions, 1, 0);
		bool all = true;
		for (int32_t m = 0; m < 5; m++)
			if (modules[m] && !versions[m][0])
				all = false;
		if (all)
			break;
		plat_sleep_us(200000);
	}

	if (two_mount())
		check_mount(c);

	auto pan_setting = model_default("PTZF_PAN_MODULE");
	if (pan_setting && pan_setting->find("Tavik_PT_VKN7391") != std::string::npos) {
		st_set("PanVERSION", versions[0]);
		st_set("TiltVERSION", versions[1]);
	} else {
		// One version stands for the pan/tilt head: the pan module's, or the tilt module's when
		// pan gave none. Zoom and focus share CCDVERSION in the same way.
		st_set("PTVERSION", versions[0][0] ? versions[0] : versions[1]);
	}
	st_set("CCDVERSION", versions[2][0] ? versions[2] : versions[3]);

	ptzfc_post(1, PTZF_JOB_RESET_PROTOCOL, static_cast<int64_t>(ptzfc_next_cmd_no(c)), nullptr, 1, 0);
	struct {
		int32_t a, b;
	} lens = {5, c->molvex_25x ? 37 : 48};
	ptzfc_post(1, PTZF_JOB_SET_LENS_INFO, static_cast<int64_t>(ptzfc_next_cmd_no(c)), &lens, 1, 0);

	int32_t result;
	if (c->pan_tilt_present) {
		// The setting records live on this stack, so their posts must wait until the job has
		// finished with them. The result of this flip job is what the function returns at the end.
		ptzfc_setting_record flip = {ptzfc_next_cmd_no(c), c->flip_mode, 1, 0};
		result = ptzfc_post(1, PTZF_JOB_SET_FLIP_MODE, 0, &flip, 1, 0);
	} else {
		// Without a head the flip information is sent first with tilt_max as its angle, and the
		// flip mode is then forced to 0 whatever is stored.
		ptzfc_setting_record info = {ptzfc_next_cmd_no(c), 0, c->tilt_max, 0};
		ptzfc_post(1, PTZF_JOB_SET_MECHANICAL_FLIP_INFO, 0, &info, 1, 0);
		ptzfc_setting_record flip = {ptzfc_next_cmd_no(c), 0, 1, 0};
		result = ptzfc_post(1, PTZF_JOB_SET_FLIP_MODE, 0, &flip, 1, 0);
	}
	jobq_add_delay_job(c->main_queue, 100, 1, PTZF_JOB_GET_PTZF_POS, 0, 0, 0);
	if (c->owner_video_aaa_sync)
		jobq_add_delay_job(c->poll_queue, 500, 2, 1, 1, 0, 0);

	PTZF_LOG_AT(CLOG_INFO, "start servie, prepare get privacy info...");
	c->mask_color_current = st_int("MaskColorCurrent");
	c->mask_color_primary = st_int("MaskColorPrimary");
	PTZF_LOG_AT(CLOG_INFO, "g_privacy_mask_max:%d", c->mask_max);
	c->mask_max = 16;
	load_privacy_masks(c);
	ptzf_privacy_set_mask_color(c->mask_color_current);
	/* The flip job may have drawn at this position before the table was
	 * loaded: forget it, so the loaded masks are drawn now. */
	ptzf_privacy_forget_position();
	read_stream0_position(c);

	const int32_t baud = st_int("PTZ_BAUD");
	// The slot counts the other way round: PTZ_BAUD 0 is sent as code 2 and 2 as code 0. A missing
	// key reads as -1 and leaves the ports as they are.
	if (baud >= 0 && baud <= 2)
		for_each_handler(c, [&](ptzfc_protocol_handler *h) {
			if (h->ops.set_ext485_baud)
				ptzfc_call_slot(h, &ptzfc_protocol_ops::set_ext485_baud, 2 - baud, 2 - baud);
		});

	// The value itself travels in the pointer argument, so there is no record to keep alive or
	// free; the job must read it back as an integer and never dereference it.
	auto post_setting = [&](int32_t job, int32_t value) {
		return ptzfc_post(1, job, static_cast<int64_t>(ptzfc_next_cmd_no(c)),
				  reinterpret_cast<const void *>(static_cast<intptr_t>(value)), 1, 0);
	};
	post_setting(PTZF_JOB_SET_AUTO_FOCUS_MODE, st_int("FOCUS"));
	post_setting(PTZF_JOB_SET_MOTOR_POWER_SAVING, st_int("MotoPowerSaving"));
	post_setting(PTZF_JOB_SET_FOCUS_SENSITIVITY, st_int("AFSEN"));
	post_setting(PTZF_JOB_SET_AUTO_FOCUS_SEARCH, st_int("AutoFocusSearch"));
	post_setting(PTZF_JOB_SET_AF_VALUE, 1);
	// NEARLIMIT is stored one lower than the value the module takes, so a stored 3 is sent as 4
	// and a missing key as 0.
	post_setting(PTZF_JOB_SET_FOCUS_NEAR_LIMIT, st_int("NEARLIMIT") + 1);

	// Anything but 1, a missing key included, is written back as 0, so later readers find a
	// definite value; the centre itself keeps 2 for that case.
	if (st_int("PRESETPOSITION") == 1) {
		st_set_int("PRESETPOSITION", 1);
		c->preset_position_mode = 1;
	} else {
		st_set_int("PRESETPOSITION", 0);
		c->preset_position_mode = 2;
	}
	st_commit();
	ptzfc_set_pt_move_focus_mode(st_int("PTMOVEFOCUSMODE"));
	post_setting(PTZF_JOB_SET_DOMECOVER, 1);

	// The camera goes home only when no automode is marked as running, since
	// ptzfc_execute_tavik_nvram_action starts a stored automode and the two moves would compete.
	if (st_int("HOME_STATUS") == 1 && ptzfc_automode_status() == 0)
		ptzfc_goto_preset_by_index(0, c->home_preset, 1);
	st_set_int("ptz.gyro", 0);
	if (!two_mount()) {
		post_setting(PTZF_JOB_SET_VERTICAL_LIMIT, st_int("VerticalLimit"));
		plat_sleep_us(1000000);
	}
	post_setting(PTZF_JOB_SET_TURBO_SPEED, st_int("PTZ_TurboSpeed"));
	plat_sleep_us(1000000);
	ptzfc_idle_flag = 1;
	fflush(stdout);
	return result;
}

// Starts the automode that was running before the restart, if AUTO_MODE_STATUS is not 0 and a mode
// is stored. Returns 0 when there was nothing to resume, which also means the caller cannot tell
// that case from a successful start.
int32_t ptzfc_execute_tavik_nvram_action()
{
	if (!centre())
		return -1;
	int32_t result = 0;
	const int32_t status = ptzfc_automode_status();
	PTZF_LOG_AT(CLOG_INFO, "auto_mode_status from nvram:%d", status);
	if (status != 0) {
		const int32_t mode = st_int("AUTO_MODE");
		PTZF_LOG_AT(CLOG_INFO, "auto_mode:%d", mode);
		if (mode != 0)
			result = ptzfc_set_automode_type(0, mode, status);
	}
	// Done after the automode has been started and also when there was none, so the self-return
	// state is set up for whichever mode stream 0 is now in.
	ptzfc_rearm_self_return(&centre()->stream[0]);
	st_commit();
	fflush(stdout);
	return result;
}

void ptzfc_close()
{
	// Taking the pointer and clearing it is one atomic step: of two callers only one gets the
	// centre to free, and code that loads the pointer from now on finds null. Pointers loaded
	// earlier are not protected.
	ptzfc_center *c = g_ptzf_global_data.exchange(nullptr);
	if (!c)
		return;
	free_centre(c);
}

