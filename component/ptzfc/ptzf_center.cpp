#include "component/ptzfc/ptzf_center.h"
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
#include "component/hal_dptz.h"
#include "component/hal_osd.h"
#include "component/img_function_registry.h"
#include "component/protocol_http.h"
#include "component/ptzfc/ptzf_privacy.h"
#include "component/ptzfc/ptzf_protocol_pelco_d.h"
#include "component/ptzfc/ptzf_protocol_pelco_p.h"
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"
#include "component/ptzfc/ptzf_protocol_tavik_transfer.h"
#include "component/ptzfc/ptzf_protocol_tavik_ztp2.h"
#include "component/ptzfc/ptzf_protocol_visca.h"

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

std::atomic<ptzfc_center *> g_ptzf_global_data{nullptr};
std::atomic<int32_t> ptzfc_idle_flag{0};

/* The centre prints its own lines to standard output, tagged with the
 * source file and line. */
#define PTZF_SRC "ptzf_center.c"
#define PTZF_LOG(fmt, ...) printf("[%s][%d]" fmt "\n", PTZF_SRC, __LINE__, ##__VA_ARGS__)
#define PTZF_LOGF(fmt, ...) printf("[%s %s %d] " fmt "\n", PTZF_SRC, __func__, __LINE__, ##__VA_ARGS__)

namespace {

/* ================================ names ================================ */

struct protocol_row {
	const char *name;
	int32_t baud;
	int32_t visca_index; /* -1: not a VISCA module */
};

constexpr std::array<protocol_row, PTZF_PROTOCOL_MAX + 1> g_protocols = {{
	{"Amba", 19200, -1},
	{"Tavik_PT_VHN1857", 19200, -1},
	{"Tavik_PT_VKN7391", 19200, -1},
	{"Tavik_PT_VKB3068", 19200, -1},
	{"Tavik_ZF_3X", 19200, 0},
	{"Tavik_ZF_3D5X", 19200, 1},
	{"Tavik_ZF_J738_3X", 19200, 2},
	{"Tavik_ZF_QM4172_3X", 19200, 3},
	{"Tavik_Molvex_20X", 19200, 4},
	{"Tavik_Molvex_25X", 115200, 5},
	{"Tavik_Molvex_30X", 115200, 9},
	{"Tavik_KP3716M_28X", 19200, 7},
	{"Wonwoo_MM308", 19200, 8},
	{"Tavik_R8146_30X_2M", 115200, 6},
	{"Tavik_R8146_30X_5M", 115200, 6},
	{"Tavik_R8146_30X_8M", 115200, 6},
	{"", 19200, -1},
	{"", 19200, -1},
	{"", 19200, -1},
	{"", 19200, -1},
	{"", 19200, -1},
}};

/* Names are tried in this order; the first match wins. */
constexpr int32_t g_match_order[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 12};

constexpr const char *g_kind_names[] = {"Dummy", "Uart", "RS485"};

/* The six module settings in their fixed order. */
struct module_row {
	const char *key;
	const char *display;
	ptzfc_protocol_handler *ptzfc_center::*field;
};

constexpr module_row g_module_rows[] = {
	{"PTZF_PAN_MODULE", "Pan", &ptzfc_center::pan_handler},
	{"PTZF_TILT_MODULE", "Tilt", &ptzfc_center::tilt_handler},
	{"PTZF_ZOOM_MODULE", "Zoom", &ptzfc_center::zoom_handler},
	{"PTZF_FOCUS_MODULE", "Focus", &ptzfc_center::focus_handler},
	{"PTZF_VIDEO_AAA_MODULE", "Video 3A", &ptzfc_center::video_aaa_handler},
	{"PTZF_REMOTE_CONTROL_MODULE", "Remote", nullptr},
};

/* Parses a whole decimal number into out; false for anything else. */
bool parse_decimal(std::string_view text, int32_t *out)
{
	if (text.empty() || text.size() > 11)
		return false;
	std::string s(text);
	char *end = nullptr;
	errno = 0;
	long v = strtol(s.c_str(), &end, 10);
	if (errno || end == s.c_str() || *end || v < INT32_MIN || v > INT32_MAX)
		return false;
	*out = static_cast<int32_t>(v);
	return true;
}

bool same_word(std::string_view a, const char *b)
{
	return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

/* ============================ field of view ============================ */

/* Only the first and last entries of each lens's table are known; the
 * entries between are placeholders, filled linearly between the two (so the
 * table falls monotonically with the zoom position) until measured tables
 * replace them. */
struct fov_table {
	int32_t length;
	ptzfc_fov first, last;
	std::vector<ptzfc_fov> entries;
	std::once_flag once;
};

fov_table g_fov_molvex_25x{1528, {57.24f, 34.23f}, {2.55f, 1.44f}, {}, {}};
fov_table g_fov_molvex_30x{2686, {64.7f, 38.2f}, {2.6f, 1.51f}, {}, {}};
fov_table g_fov_r8146_2m{3015, {58.1f, 33.8f}, {2.14f, 1.2f}, {}, {}};
fov_table g_fov_r8146_5m{3015, {53.0f, 41.0f}, {2.0f, 1.5f}, {}, {}};
fov_table g_fov_r8146_8m{3015, {56.3f, 33.5f}, {2.15f, 1.21f}, {}, {}};

const fov_table *fov_for(int32_t type)
{
	fov_table *t = nullptr;
	switch (type) {
	case 9: t = &g_fov_molvex_25x; break;
	case 10: t = &g_fov_molvex_30x; break;
	case 13: t = &g_fov_r8146_2m; break;
	case 14: t = &g_fov_r8146_5m; break;
	case 15: t = &g_fov_r8146_8m; break;
	default: return nullptr;
	}
	std::call_once(t->once, [t] {
		t->entries.resize(static_cast<size_t>(t->length));
		for (int32_t i = 0; i < t->length; i++) {
			float f = static_cast<float>(i) / static_cast<float>(t->length - 1);
			t->entries[static_cast<size_t>(i)] = {t->first.h + (t->last.h - t->first.h) * f,
							      t->first.v + (t->last.v - t->first.v) * f};
		}
		t->entries.back() = t->last;
	});
	return t;
}

/* ================================ store ================================ */

ptzfc_store g_store;
bool g_store_set = false;

std::optional<std::string> st_get(const char *key)
{
	return g_store.get ? g_store.get(key) : std::nullopt;
}

/* As the configuration client reads integers: -1 for a missing key. */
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

bool two_mount() { return st_int("FEATURE_SYS_TWO_MOUNT") == 1; }

/* The mask table from the store (start-up), and stream 0's position read
 * the masks follow (the flip part, near the end of this file). */
void load_privacy_masks(ptzfc_center *c);
void read_stream0_position(ptzfc_center *c);

/* ================================ modes ================================ */

std::array<ptzfc_mode_ops, PTZF_MODE_COUNT> g_modes{};
std::mutex g_modes_lock;

ptzfc_mode_ops mode_of(int32_t state)
{
	std::lock_guard l(g_modes_lock);
	if (state < 0 || state >= PTZF_MODE_COUNT)
		return {};
	return g_modes[static_cast<size_t>(state)];
}

/* ============================== interfaces ============================== */

/* Dummy interfaces carry this handle, so drivers always get one. */
uart_handle g_placeholder_handle{};

template <typename F> void for_each_handler(ptzfc_center *c, F &&f)
{
	for (ptzfc_interface *itf : c->interfaces)
		for (ptzfc_protocol_handler *h : itf->handlers)
			f(h);
}

void free_object(ptzfc_protocol_handler *h)
{
	switch (h->protocol_type) {
	case 1: case 2: case 3: tavikpt_free(static_cast<tavikpt_data *>(h->object)); break;
	case 17: tavikztp2_free(static_cast<tavikztp2_data *>(h->object)); break;
	case 18: tavikPELCOP_free(static_cast<tavikpelcop_data *>(h->object)); break;
	case 19: tavikPELCOD_free(static_cast<tavikpelcod_data *>(h->object)); break;
	case 20: tavikTRANSFER_free(static_cast<taviktransfer_data *>(h->object)); break;
	default:
		if (h->protocol_type >= 4 && h->protocol_type <= 15)
			visca_destroy(static_cast<visca_data *>(h->object));
	}
}

/* Creates the driver object of the handler's protocol and fills its table.
 * false when there is none. */
bool create_object(ptzfc_center *c, ptzfc_protocol_handler *h)
{
	ptzfc_interface *itf = h->interface;
	const int32_t type = static_cast<int32_t>(h->protocol_type);
	const int32_t address = c->camera_address;
	switch (type) {
	case 1: case 2: case 3: {
		PTZF_LOG(" ### Prepare(2) ### tavikpt_create");
		tavikpt_data *d = tavikpt_create(itf->uart, itf->write, ptzfc_moving_completed_callback, c->pan_max,
						 c->pan_min, c->tilt_max, c->tilt_min, type, ptzfc_pt_report_callback);
		if (d)
			tavikpt_fill_ops(d, &h->ops, two_mount() ? 1 : 0);
		h->object = d;
		break;
	}
	case 16:
		PTZF_LOG(" ### Prepare(2) ### tavikztp1_create");
		break;
	case 17: {
		PTZF_LOG(" ### Prepare(2) ### tavikztp2_create");
		tavikztp2_data *d = tavikztp2_create(itf->uart, itf->write, ptzfc_received_remote_control_cmd_callback, address, -1);
		if (d)
			tavikztp2_fill_ops(d, &h->ops);
		h->object = d;
		break;
	}
	case 18: {
		PTZF_LOG(" ### Prepare(2) ### tavikPELCOP_create");
		tavikpelcop_data *d = tavikPELCOP_create(itf->uart, itf->write, ptzfc_received_remote_control_cmd_callback, address, -1);
		if (d)
			tavikPELCOP_fill_ops(d, &h->ops);
		h->object = d;
		break;
	}
	case 19: {
		PTZF_LOG(" ### Prepare(2) ### tavikPELCOD_create");
		tavikpelcod_data *d = tavikPELCOD_create(itf->uart, itf->write, ptzfc_received_remote_control_cmd_callback, address, -1);
		if (d)
			tavikPELCOD_fill_ops(d, &h->ops);
		h->object = d;
		break;
	}
	case 20: {
		PTZF_LOG(" ### Prepare(2) ### tavikTRANSFER_create");
		taviktransfer_data *d = tavikTRANSFER_create(itf->uart, itf->write, ptzfc_received_remote_control_cmd_callback, address, -1);
		if (d)
			tavikTRANSFER_fill_ops(d, &h->ops);
		h->object = d;
		break;
	}
	default:
		if (type >= 4 && type <= 15) {
			const fov_table *fov = fov_for(type);
			if (fov) {
				c->fov_table = fov->entries.data();
				c->fov_length = fov->length;
			}
			int32_t model = st_int("MODEL_TYPE");
			int32_t second_groups = two_mount() || model == 285 || model == 288 || model == 294;
			visca_data *d = visca_create(g_protocols[static_cast<size_t>(type)].visca_index, itf->uart, itf->write,
						     ptzfc_moving_completed_callback);
			if (d) {
				visca_fill_ops(d, &h->ops, type, second_groups);
				/* Optional operations only where the module says it has them. */
				if (!visca_is_auto_ircut_supported(d))
					h->ops.set_auto_ircut_mode = nullptr;
				if (!visca_is_ir_correction_supported(d))
					h->ops.set_ir_correction_mode = nullptr;
			}
			h->object = d;
		}
	}
	return h->object != nullptr;
}

void log_interface_fail(const ptzfc_module_info &info)
{
	PTZF_LOG("PTZFC: create communication interface fail, interface:%d/%s, interface ID:%d, protocol:%d/%s",
		 info.interface_type, ptzfc_interface_name(info.interface_type), info.interface_id, info.protocol_type,
		 ptzfc_protocol_name(info.protocol_type));
}

/* ============================== job helpers ============================== */

ptzfc_center *centre() { return g_ptzf_global_data.load(); }

template <typename T> T *rec(int64_t p) { return reinterpret_cast<T *>(static_cast<intptr_t>(p)); }

int32_t clamp32(int64_t v)
{
	return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

/* Focus-module call: the focus handler alone; 0 or -1. */
template <typename Op> int32_t focus_call(ptzfc_center *c, Op op, uint64_t cmd, int32_t value)
{
	ptzfc_protocol_handler *h = c->focus_handler;
	if (!h || !(h->ops.*op))
		return -1;
	return (h->ops.*op)(h->object, cmd, value, 1) == 0 ? 0 : -1;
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

bool any_move(const ptzfc_center *c)
{
	if (c->zoom_moving_cmd_no || c->focus_moving_cmd_no)
		return true;
	for (const ptzfc_stream_state &s : c->stream)
		if (s.pan_moving_cmd_no || s.tilt_moving_cmd_no)
			return true;
	return false;
}

/* ============================== PTZ memory ============================== */

void load_presets(ptzfc_center *c, int32_t stream, bool stored)
{
	char key[40];
	for (int32_t i = 0; i < PTZF_PRESET_MAX; i++) {
		ptzfc_preset &p = c->data[stream].preset[i];
		p.index = i;
		if (stored) {
			auto num = [&](const char *fmt) {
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
		if (tour.dwell == 1)
			tour.dwell = 2;
		for (int32_t s = 0; s < PTZF_TOUR_STEPS; s++) {
			snprintf(key, sizeof key, "TOURPATH_%d_Preset_%02d", t + 1, s + 1);
			int32_t v = st_int(key);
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
			for (int32_t i = 0; i < 4; i++)
				s.start[i] = s.end[i] = PTZF_EMPTY;
			continue;
		}
		auto num = [&](const char *fmt) {
			snprintf(key, sizeof key, fmt, a + 1);
			return st_int(key);
		};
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
		bool stored = stream == 0 && c->pan_tilt_present;
		load_presets(c, stream, stored);
		load_tours(c, stream, stored);
		c->autoscan_dir_flag = 0;
		c->autoscan_ref_pan = -999;
		load_autoscans(c, stream, stored);
		for (int32_t p = 0; p < PTZF_PATROL_MAX; p++) {
			snprintf(key, sizeof key, "PATROL_POS_INFO_%02d", p + 1);
			auto text = st_get(key);
			std::string t = text ? text->substr(0, PTZF_PATROL_TEXT_MAX - 1) : std::string();
			PTZF_LOGF("l_tmp_str size:%ld l_patrol_inx:%d", 8L, p + 1);
			ptzfc_load_patrol_text(t.c_str(), c->data[stream].patrol[p]);
		}
	}
}

/* ============================== the centre ============================== */

void init_stream_states(ptzfc_center *c)
{
	for (int32_t i = 0; i < PTZF_STREAMS; i++) {
		ptzfc_stream_state &s = c->stream[i];
		s = {};
		s.stream_id = i;
		s.pan = s.tilt = s.zoom_magnification = s.zoom = PTZF_UNSET_POSITION;
		s.repeat_delay_us = 333000;
	}
}

void record_owners(ptzfc_center *c)
{
	const bool aaa_module = c->video_aaa_handler && c->video_aaa_handler->protocol_type != PTZF_PROTOCOL_AMBA;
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
		PTZF_LOGF("### (1)");
		PTZF_LOGF("### (2) callback:%p %p", reinterpret_cast<void *>(o.set_ircut_filter_status),
			  reinterpret_cast<void *>(o.get_ircut_filter_status));
		if (o.set_ircut_filter_status && o.get_ircut_filter_status) {
			c->owner_ircut = h;
			PTZF_LOGF("### (3)");
		}
	});
}

void free_centre(ptzfc_center *c)
{
	for (ptzfc_interface *itf : c->interfaces) {
		if (itf->rx_thread.joinable()) {
			itf->state = PTZF_IF_STOP_REQUEST;
			itf->rx_thread.join();
		}
	}
	if (c->main_queue)
		jobq_destroy(c->main_queue);
	if (c->poll_queue)
		jobq_destroy(c->poll_queue);
	for (ptzfc_interface *itf : c->interfaces) {
		for (ptzfc_protocol_handler *h : itf->handlers) {
			free_object(h);
			delete h;
		}
		if (itf->uart != &g_placeholder_handle)
			uart_close(itf->uart);
		delete itf;
	}
	delete[] c->data;
	delete c;
}

/* A reboot for a mount mismatch is made once; the marker remembers it. */
void check_mount(ptzfc_center *c)
{
	int32_t mode = 0;
	ptzfc_post(1, PTZF_JOB_GET_PTZ_MOUNT_MODE, static_cast<int64_t>(ptzfc_next_cmd_no(c)), &mode, 1, 0);
	printf("ptz_mount_mode = %d\n", mode);
	const int32_t stored = st_int("PTZMOUNT");
	int32_t target = -1;
	if (mode == 1 && stored == 1)
		target = 1;
	else if (mode == 2 && stored == 0)
		target = 0;
	const std::string &marker = g_store.mount_marker;
	std::string mismatch = target < 0 ? std::string() : std::to_string(mode) + "/" + std::to_string(stored);
	std::string previous;
	if (FILE *f = fopen(marker.c_str(), "r")) {
		char b[32] = {};
		if (fgets(b, sizeof b, f))
			previous = b;
		fclose(f);
	}
	if (target < 0) {
		unlink(marker.c_str());
		return;
	}
	if (previous == mismatch) {
		/* Rebooted for this already: the head did not take the mode. */
		unlink(marker.c_str());
		PTZF_LOGF("PTZFC: head still reports mount mode %d after a re-configuration, going on", mode);
		return;
	}
	printf(target == 1 ? "Set to Ball Down..............and Reboot\n" : "Set to Ball Up..............and Reboot\n");
	ptzfc_post(1, PTZF_JOB_SET_PTZ_MOUNT_MODE, static_cast<int64_t>(ptzfc_next_cmd_no(c)),
		   reinterpret_cast<const void *>(static_cast<intptr_t>(target)), 1, 0);
	if (FILE *f = fopen(marker.c_str(), "w")) {
		fputs(mismatch.c_str(), f);
		fclose(f);
	}
	sleep(10);
	if (g_store.reboot)
		g_store.reboot("ptzfc_start_service", __LINE__, "Reboot CGI");
}

} // namespace

/* ================================ names ================================ */

const char *ptzfc_protocol_name(int32_t type)
{
	if (type < 0 || type > PTZF_PROTOCOL_MAX)
		return "";
	return g_protocols[static_cast<size_t>(type)].name;
}

const char *ptzfc_interface_name(int32_t kind)
{
	return kind >= 0 && kind <= 2 ? g_kind_names[kind] : "";
}

int32_t ptzfc_protocol_baud(int32_t type)
{
	if (type < 0 || type > PTZF_PROTOCOL_MAX)
		return 19200;
	return g_protocols[static_cast<size_t>(type)].baud;
}

int32_t ptzfc_parse_module_setting(const char *text, ptzfc_module_info *info)
{
	if (!info)
		return -1;
	*info = {};
	info->gpio = -1;
	if (!text || !*text) {
		info->interface_id = -1;
		return 0;
	}
	char buf[1024];
	snprintf(buf, sizeof buf, "%s", text);
	common_remove_blanks(buf);
	std::string_view s(buf);
	if (s.empty()) {
		info->interface_id = -1;
		return 0;
	}
	std::string_view part[4];
	bool present[4] = {};
	for (int i = 0; i < 4; i++) {
		size_t comma = i < 3 ? s.find(',') : std::string_view::npos;
		part[i] = s.substr(0, comma);
		present[i] = !part[i].empty();
		if (comma == std::string_view::npos)
			break;
		s.remove_prefix(comma + 1);
	}

	int32_t type = -1;
	if (part[0].empty())
		type = 0;
	for (int32_t t : g_match_order)
		if (type < 0 && same_word(part[0], g_protocols[static_cast<size_t>(t)].name))
			type = t;
	if (type < 0)
		return -1;
	info->protocol_type = type;

	if (present[1]) {
		size_t dash = part[1].find('-');
		if (dash == std::string_view::npos)
			return -1;
		std::string_view word = part[1].substr(0, dash);
		int32_t kind = -1;
		for (int32_t k = 0; k < 3; k++)
			if (same_word(word, g_kind_names[k]))
				kind = k;
		int32_t port = -1;
		if (kind < 0 || !parse_decimal(part[1].substr(dash + 1), &port) || port < 0)
			return -1;
		info->interface_type = kind;
		info->interface_id = port;
	}
	if (present[2]) {
		size_t dash = part[2].find('-');
		int32_t gpio = -1;
		if (dash != std::string_view::npos && same_word(part[2].substr(0, dash), "gpio") &&
		    parse_decimal(part[2].substr(dash + 1), &gpio))
			info->gpio = gpio;
	}
	if (present[3] && same_word(part[3], "high"))
		info->gpio_active_high = 1;
	return 0;
}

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
		if (!ended && !(v[0] >= 0 && (v[2] || v[3] || v[4] || v[5])))
			ended = true;
		if (ended)
			v[2] = v[3] = v[4] = v[5] = 0;
	}
}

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

void ptzfc_register_mode(int32_t state, const ptzfc_mode_ops &ops)
{
	std::lock_guard l(g_modes_lock);
	if (state >= 0 && state < PTZF_MODE_COUNT)
		g_modes[static_cast<size_t>(state)] = ops;
}

/* ================== day/night, IR-cut, IR LEDs and iris ================== */

std::atomic<int32_t> g_zoom_magnification{0};

namespace {

/* IR LED duty (percent) by the integer zoom ratio: the far group brightens
 * as the camera zooms in, the near group dims. */
constexpr int32_t FarIRLEDDutyCycleAccordingZoomRatioTbl3[32] = {
	0, 16, 32, 48, 64, 80, 88, 90, 92, 94, 96, 98, 100, 100, 100, 100,
	100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 0};
constexpr int32_t NearIRLEDDutyCycleAccordingZoomRatioTbl3[32] = {0, 100, 96, 80, 64, 48, 32, 24, 16, 8, 0};

/* Iris positions by index; the 25X module's table lacks the 100 step. */
constexpr int32_t kIris25x[] = {1000, 918, 872, 859, 844, 810, 776, 714, 652, 516, 381, 290, 199, 0};
constexpr int32_t kIrisOther[] = {1000, 918, 872, 859, 844, 810, 776, 714, 652, 516, 381, 290, 199, 100, 0};

bool second_irled_pair()
{
	const int32_t model = st_int("MODEL_TYPE");
	return two_mount() || model == 285 || model == 288 || model == 294;
}

int32_t zoom_ratio_index() { return std::clamp(g_zoom_magnification.load(), 0, 31); }

/* Level 0 off, 1 (or below 0) by the zoom ratio, n above 1 (n - 1) x 10;
 * levels above 11 would pass 100 %, so they stay at 100. */
int32_t irled_duty(int32_t level, const int32_t *table)
{
	if (level == 0)
		return 0;
	if (level <= 1)
		return table[zoom_ratio_index()];
	return std::min((level - 1) * 10, 100);
}

using irled_op = int32_t (*ptzfc_protocol_ops::*)(void *, uint64_t, int32_t, int32_t);

/* One group's duty to every handler offering it, and to the second pair
 * where the model has one: the last pass decides (0 or -1). */
int32_t drive_irled(ptzfc_center *c, uint64_t cmd, int32_t duty, int32_t wait, irled_op first, irled_op second)
{
	auto pass = [&](irled_op op) {
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return (h->ops.*op) && ((*r = (h->ops.*op)(h->object, cmd, duty, wait)), true);
		});
	};
	int32_t r = pass(first);
	if (second_irled_pair())
		r = pass(second);
	return r;
}

/* Job 31's step: the IR-cut owner's filter; 0 or -1. */
int32_t ircut_step(ptzfc_center *c, uint64_t cmd, int32_t enable, int32_t wait)
{
	PTZF_LOGF("(1)");
	ptzfc_protocol_handler *h = c->owner_ircut;
	if (!h)
		return -1;
	printf("(2)PTZFC: Set IRCut enable:%d .......\n", enable);
	const int32_t r = h->ops.set_ircut_filter_status(h->object, cmd, enable, wait);
	return r == 0 || r == 1 ? 0 : -1;
}

int32_t daynight_job(ptzfc_center *c, const ptzfc_daynight_record *r)
{
	PTZF_LOGF("ptzfc_job_set_daynight_mode func, mode:%d", r->mode);
	if (r->mode != 1 && r->mode != 2)
		return -1;
	const bool day = r->mode == 1;
	PTZF_LOGF("case %s", day ? "PTZF_DAYNIGHT_DAY_MODE" : "PTZF_DAYNIGHT_NIGHT_MODE");
	const uint64_t cmd = r->cmd_no;
	if (every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *res) {
		    return h->ops.set_auto_ircut_mode && ((*res = h->ops.set_auto_ircut_mode(h->object, cmd, 0, 1)), true);
	    }) != 0)
		return -1;
	if (ircut_step(c, cmd, st_int(day ? "image.ircutday" : "image.ircutnight") != 0, r->wait) != 0)
		return -1;
	st_set_int("DAYORNIGHT", day ? 1 : 0);
	if (every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *res) {
		    return h->ops.set_irled_mode && ((*res = h->ops.set_irled_mode(h->object, cmd, 4, r->wait)), true);
	    }) != 0)
		return -1;
	const int32_t far = irled_duty(st_int(day ? "image.irledfarday" : "image.irledfarnight"),
				       FarIRLEDDutyCycleAccordingZoomRatioTbl3);
	if (drive_irled(c, cmd, far, r->wait, &ptzfc_protocol_ops::set_irled_pwm_narrow,
			&ptzfc_protocol_ops::set_irled_pwm_narrow_2) != 0)
		return -1;
	const int32_t near = irled_duty(st_int(day ? "image.irlednearday" : "image.irlednearnight"),
					NearIRLEDDutyCycleAccordingZoomRatioTbl3);
	if (drive_irled(c, cmd, near, r->wait, &ptzfc_protocol_ops::set_irled_pwm_wide,
			&ptzfc_protocol_ops::set_irled_pwm_wide_2) != 0)
		return -1;
	c->day_night = r->mode;
	st_set_int("DAYNIGHTMODE", r->mode);
	return 0;
}

int32_t irled_level_job(ptzfc_center *c, const ptzfc_setting_record *r, bool far)
{
	if (!r || r->value < 0)
		return PTZF_NOT_HANDLED;
	const int32_t *table = far ? FarIRLEDDutyCycleAccordingZoomRatioTbl3 : NearIRLEDDutyCycleAccordingZoomRatioTbl3;
	const int32_t duty = irled_duty(r->value, table);
	if (r->value == 1)
		printf("g_zoom_magnification = %d,%sIRLEDDutyCycleAccordingZoomRatioTbl3[g_zoom_magnification] = %d\n",
		       g_zoom_magnification.load(), far ? "Far" : "Near", duty);
	if (far)
		return drive_irled(c, r->cmd_no, duty, r->value2, &ptzfc_protocol_ops::set_irled_pwm_narrow,
				   &ptzfc_protocol_ops::set_irled_pwm_narrow_2);
	return drive_irled(c, r->cmd_no, duty, r->value2, &ptzfc_protocol_ops::set_irled_pwm_wide,
			   &ptzfc_protocol_ops::set_irled_pwm_wide_2);
}

/* Posts one of these jobs with a {number, value, wait} record and waits. */
int32_t post_value_job(int32_t job, int32_t value, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	ptzfc_setting_record r{ptzfc_next_cmd_no(c), value, wait, 0};
	return ptzfc_post(1, job, 0, &r, 1, 0);
}

} // namespace

int32_t ptzfc_set_day_night_mode(int32_t mode, int32_t b, int32_t ir_correction, int32_t d, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	ptzfc_daynight_record r{ptzfc_next_cmd_no(c), mode, b, d, c->video_aaa_handler ? 1 : wait};
	const int32_t day_night = ptzfc_post(1, PTZF_JOB_SET_DAYNIGHT_MODE, 0, &r, 1, 0);
	const int32_t correction = ptzfc_set_ir_correction_mode(ir_correction, wait);
	/* A failed switch is reported as such, whatever the IR correction gave. */
	return day_night != 0 ? -1 : correction;
}

int32_t ptzfc_set_ir_correction_mode(int32_t mode, int32_t wait)
{
	return post_value_job(PTZF_JOB_SET_IR_CORRECTION_MODE, mode, wait);
}

int32_t ptzfc_set_ircut_status(int32_t enable, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised)
		return -1;
	PTZF_LOG("ptzfc_set_ircut_status");
	return post_value_job(PTZF_JOB_SET_IRCUT_FILTER_STATUS, enable, wait);
}

int32_t ptzfc_set_irled_far_level(int32_t level, int32_t wait)
{
	return post_value_job(PTZF_JOB_SET_IRLED_FAR_LEVEL, level, wait);
}

int32_t ptzfc_set_irled_near_level(int32_t level, int32_t wait)
{
	return post_value_job(PTZF_JOB_SET_IRLED_NEAR_LEVEL, level, wait);
}

int32_t ptzfc_set_ae_mode(int32_t mode, int32_t)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	return jobq_add_job(c->main_queue, 1, PTZF_JOB_SET_AE_MODE, static_cast<int64_t>(ptzfc_next_cmd_no(c)), mode, 1,
			    0);
}

int32_t ptzfc_set_iris_by_index(int32_t index, int32_t)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	const int32_t *table = c->molvex_25x ? kIris25x : kIrisOther;
	const int32_t n = c->molvex_25x ? static_cast<int32_t>(std::size(kIris25x)) : static_cast<int32_t>(std::size(kIrisOther));
	const int32_t position = table[std::clamp(index, 0, n - 1)];
	return jobq_add_job(c->main_queue, 1, PTZF_JOB_SET_IRIS, static_cast<int64_t>(ptzfc_next_cmd_no(c)), position, 1,
			    0);
}

/* ============================== interfaces ============================== */

ptzfc_protocol_handler *ptzfc_create_interface_and_protocol(ptzfc_center *c, const ptzfc_module_info &info,
							    int32_t remote_controller)
{
	if (!c)
		return nullptr;
	const int32_t type = info.protocol_type;
	ptzfc_interface *itf = nullptr;
	for (ptzfc_interface *i : c->interfaces) {
		bool same = info.interface_type == PTZF_INTERFACE_DUMMY
				    ? i->interface_type == PTZF_INTERFACE_DUMMY && i->interface_id == info.interface_id &&
					      i->gpio == info.gpio
				    /* One interface per device file, whatever kind or gpio names it. */
				    : i->interface_type != PTZF_INTERFACE_DUMMY && i->interface_id == info.interface_id;
		if (same) {
			itf = i;
			break;
		}
	}
	if (itf) {
		for (ptzfc_protocol_handler *h : itf->handlers)
			if (static_cast<int32_t>(h->protocol_type) == type)
				return h;
		if (itf->interface_type != PTZF_INTERFACE_DUMMY && type >= 0 && type <= PTZF_PROTOCOL_MAX &&
		    itf->baud != ptzfc_protocol_baud(type)) {
			/* The open port runs at another rate than this module needs. */
			log_interface_fail(info);
			return nullptr;
		}
	} else {
		if (type < 0 || type > PTZF_PROTOCOL_MAX || info.interface_type < 0 || info.interface_type > 2) {
			log_interface_fail(info);
			return nullptr;
		}
		itf = new ptzfc_interface;
		itf->interface_id = info.interface_id;
		itf->gpio = info.gpio;
		itf->remote_controller = remote_controller;
		itf->interface_type = info.interface_type;
		if (info.interface_type == PTZF_INTERFACE_DUMMY) {
			itf->uart = &g_placeholder_handle;
		} else {
			const std::string dev = g_store.port_prefix + std::to_string(info.interface_id);
			int32_t baud = ptzfc_protocol_baud(type);
			if (remote_controller)
				PTZF_LOGF("ExtIO use, baud 19200");
			itf->uart = uart_open(dev.c_str(), baud, UART_PARITY_NONE, 8, 0, 1000);
			if (!itf->uart) {
				delete itf;
				log_interface_fail(info);
				return nullptr;
			}
			PTZF_LOG(" dev:%s baud:%d", dev.c_str(), baud);
			itf->baud = baud;
			itf->write = uart_write_data;
			itf->read = uart_read_data;
		}
		itf->state = PTZF_IF_PAUSE_REQUEST;
		PTZF_LOG("l_tmp_interface->remote_controller:%d", itf->remote_controller);
		c->interfaces.push_back(itf);
		if (info.interface_type != PTZF_INTERFACE_DUMMY) {
			try {
				itf->rx_thread = std::thread(ptzfc_receive_thread, itf);
			} catch (...) {
				PTZF_LOG("PTZFC: can't create thread for receive data");
				c->interfaces.pop_back();
				uart_close(itf->uart);
				delete itf;
				return nullptr;
			}
		}
	}

	auto *h = new ptzfc_protocol_handler;
	h->protocol_type = static_cast<uint32_t>(type);
	h->interface = itf;
	PTZF_LOG(" ### Prepare(1) ### switch (module_info->protocol_type):%d", type);
	if (!create_object(c, h)) {
		if (type != 0)
			printf("[%s][%d]PTZFC: create protocol fail, protocol type:%d, interface type:%d, interface ID:%d\n",
			       "ptzfc_create_interface_and_protocol", __LINE__, type, itf->interface_type, itf->interface_id);
		delete h;
		return nullptr;
	}
	std::lock_guard l(itf->lock);
	itf->handlers.push_back(h);
	return h;
}

void ptzfc_receive_thread(ptzfc_interface *itf)
{
	pthread_setname_np(pthread_self(), "ptzfc_rx");
	uint8_t rd[16];
	uint8_t frame[512] = {};
	int32_t fill = 0;
	uint8_t scratch[312] = {};
	int64_t deadline = 0;
	for (;;) {
		int32_t s = itf->state.load();
		if (s == PTZF_IF_STOPPED)
			break;
		if (s == PTZF_IF_STOP_REQUEST) {
			itf->state = PTZF_IF_STOPPED;
			break;
		}
		if (s == PTZF_IF_PAUSE_REQUEST)
			itf->state.compare_exchange_strong(s, PTZF_IF_PAUSED);
		else if (s == PTZF_IF_RUN_REQUEST)
			itf->state.compare_exchange_strong(s, PTZF_IF_RUNNING);
		if (itf->state.load() != PTZF_IF_RUNNING) {
			usleep(100000);
			continue;
		}
		if (fill >= static_cast<int32_t>(sizeof frame))
			fill = 0;
		const int64_t started = common_get_monotonic_us();
		int32_t n = itf->read ? itf->read(itf->uart, rd, sizeof rd, 1) : -1;
		if (n <= 0) {
			const int64_t now = common_get_monotonic_us();
			if (deadline && now > deadline) {
				deadline = 0;
				if (fill) {
					PTZF_LOG("PTZFC: UART timeout , size:%d, %02X, %02X, %02X, %02X, %02X, %02X, %02X", fill,
						 frame[0], frame[1], frame[2], frame[3], frame[4], frame[5], frame[6]);
					fflush(stdout);
					fill = 0;
					memset(frame, 0, sizeof frame);
				}
			}
			/* A port that fails at once (hung up) is not read again
			 * before the read time-out would have passed. */
			for (int64_t t = now; t - started < 1000000 && itf->state.load() == PTZF_IF_RUNNING;
			     t = common_get_monotonic_us())
				usleep(100000);
			continue;
		}
		fflush(stdout);
		for (int32_t i = 0; i < n; i++) {
			if (fill >= static_cast<int32_t>(sizeof frame))
				fill = 0;
			frame[fill++] = rd[i];
			bool collecting = false, taken = false;
			for (ptzfc_protocol_handler *h : itf->handlers) {
				if (!h->ops.parse_received_data)
					continue;
				int32_t r = h->ops.parse_received_data(h->object, frame, fill, scratch);
				if (r == 1) {
					taken = true;
					break;
				}
				if (r == 0) {
					collecting = true;
					continue;
				}
				if (r != -1)
					PTZF_LOG("PTZFC: UART unknow result=%d , type:%u, size:%d / %d, %02X, %02X, %02X, %02X, %02X, %02X, %02X",
						 r, h->protocol_type, fill, n, frame[0], frame[1], frame[2], frame[3], frame[4],
						 frame[5], frame[6]);
			}
			if (taken || !collecting) {
				memset(frame, 0, sizeof frame);
				fill = 0;
			}
		}
		deadline = common_get_monotonic_us() + 5000000;
	}
	PTZF_LOG("PTZFC: Receive thread exit, ID:%d, stage:%d", itf->interface_id, itf->state.load());
	itf->state = PTZF_IF_STOPPED;
}

int32_t ptzfc_poll_job_handler(int32_t job, int64_t, int64_t, void *)
{
	ptzfc_center *c = centre();
	if (job != 1 || !c)
		return PTZF_NOT_HANDLED;
	/* No driver offers the 3A synchronisation: nothing to poll. */
	if (!c->initialised || !c->owner_video_aaa_sync || c->focus_move_gate)
		return PTZF_NOT_HANDLED;
	return 0;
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
	PTZF_LOG("[%s]module_info:pan:%s tilt:%s zoom:%s", __func__, setting[0] ? setting[0]->c_str() : "(null)",
		 setting[1] ? setting[1]->c_str() : "(null)", setting[2] ? setting[2]->c_str() : "(null)");
	if (!any) {
		printf("PTZFC: Model don't support PTZF features\n");
		fflush(stdout);
		return -1;
	}

	auto *c = new ptzfc_center;
	c->data = new ptzfc_stream_data[PTZF_STREAMS]();
	auto min_tilt = model_default("PTZF_MIN_TILT_POSITION");
	auto max_tilt = model_default("PTZF_MAX_TILT_POSITION");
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
		PTZF_LOG("PTZFC: Create job queue fail");
		free_centre(c);
		return -1;
	}

	c->fov_table = nullptr;
	c->fov_length = 0;
	for (size_t i = 0; i < 6; i++) {
		const module_row &row = g_module_rows[i];
		ptzfc_module_info info;
		const std::string text = setting[i].value_or("");
		if (ptzfc_parse_module_setting(text.c_str(), &info) != 0) {
			PTZF_LOG("PTZFC: Parser interface info fail, %s", text.c_str());
			continue;
		}
		PTZF_LOG("PTZFC: %s setting str:%s, interface type:%d/%s, interface id:%d, gpio:%d, protocol type:%d/%s",
			 row.display, text.c_str(), info.interface_type, ptzfc_interface_name(info.interface_type),
			 info.interface_id, info.gpio, info.protocol_type, ptzfc_protocol_name(info.protocol_type));
		if (row.field) {
			c->*row.field = ptzfc_create_interface_and_protocol(c, info, 0);
		} else if (info.interface_type != PTZF_INTERFACE_DUMMY) {
			for (int32_t t = PTZF_PROTOCOL_ZTP1; t <= PTZF_PROTOCOL_TRANSFER; t++) {
				ptzfc_module_info r = info;
				r.protocol_type = t;
				ptzfc_create_interface_and_protocol(c, r, 1);
			}
		}
	}

	g_ptzf_global_data = c;
	for (ptzfc_interface *itf : c->interfaces)
		itf->state = PTZF_IF_RUN_REQUEST;

	record_owners(c);
	ptzfc_register_mode(0, {.job = ptzfc_manual_mode, .completed = nullptr, .regular_check = nullptr});
	ptzfc_register_mode(PTZF_STATE_GOTO, {.job = ptzfc_goto_mode,
					      .completed = ptzfc_goto_mode_moving_completed,
					      .regular_check = ptzfc_goto_mode_regular_check});
	ptzfc_register_mode(PTZF_STATE_TOUR, {.job = ptzfc_tour_mode,
					      .completed = ptzfc_tour_mode_moving_completed,
					      .regular_check = nullptr});
	ptzfc_register_mode(PTZF_STATE_SEQUENCE, {.job = ptzfc_seq_mode,
						  .completed = ptzfc_seq_mode_moving_completed,
						  .regular_check = nullptr});
	ptzfc_register_mode(PTZF_STATE_AUTOSCAN, {.job = ptzfc_scan_mode,
						  .completed = ptzfc_scan_mode_moving_completed,
						  .regular_check = nullptr});
	ptzfc_register_mode(PTZF_STATE_PATROL, {.job = ptzfc_patrol_mode,
						.completed = ptzfc_patrol_mode_moving_completed,
						.regular_check = ptzfc_patrol_mode_regular_check});
	/* A calibrating stream takes no jobs: only its completions. */
	ptzfc_register_mode(PTZF_STATE_CALIBRATION, {.job = nullptr,
						     .completed = ptzfc_calibration_moving_completed,
						     .regular_check = nullptr});
	/* The self-return check runs the sub-mode's regular check. */
	ptzfc_register_mode(PTZF_STATE_RETURN, {.job = ptzfc_return_mode,
						.completed = ptzfc_return_mode_moving_completed,
						.regular_check = nullptr});
	ptzfc_register_mode(PTZF_STATE_AUTO_TRACKING, {.job = ptzfc_auto_tracking_mode,
						       .completed = ptzfc_auto_tracking_mode_moving_completed,
						       .regular_check = nullptr});
	auto real = [](ptzfc_protocol_handler *h) { return h && h->protocol_type != PTZF_PROTOCOL_AMBA; };
	c->pan_tilt_present = real(c->pan_handler) || real(c->tilt_handler);
	c->day_night = -1;
	c->flip_mode = st_int("ptz_VFlipFunc");
	PTZF_LOGF("voperate_angle:%d vflip_flag:%d vdown_limit_flip:%d", st_int("ptz_VOperateAngle"), c->flip_mode,
		  st_int("ptz_VDownLimitFlip"));
	ptzfc_load_schedule_table();

	c->home_preset = -1;
	if (st_int("HOME_STATUS") > 0) {
		int32_t home = st_int("HOME_POSITION");
		c->home_preset = home >= 0 && home <= 255 ? home : -1;
	}
	c->self_return_time = -1;
	if (st_int("SELF_RT_STATUS") > 0)
		c->self_return_time = std::max(st_int("SELF_RT"), 0) * 60 + std::max(st_int("SELF_RT_SEC"), 0);
	c->self_return_mode = -1;
	if (st_int("SELF_RM_STATUS") > 0) {
		int32_t m = st_int("SELF_RM") - 1;
		c->self_return_mode = m >= 0 && m <= 50 ? m : -1;
	}

	c->af_mode = st_int("FOCUS");
	c->preset_position_mode = st_int("PRESETPOSITION");
	switch (st_int("PTMOVEFOCUSMODE")) {
	case 0: c->pt_move_focus_mode = 2; break;
	case 1: c->pt_move_focus_mode = 3; break;
	case 2: c->pt_move_focus_mode = 1; break;
	default: break;
	}
	c->turbo_speed = st_int("PTZ_TurboSpeed");
	c->auto_calibration = st_int("AUTOCALIBRATION");

	if (c->pan_handler || c->tilt_handler || c->zoom_handler || c->focus_handler)
		load_memory(c);
	st_set_int("GPIOOUTPUT", 0);
	st_set_int("GPIOOUTPUT2", 0);
	c->molvex_25x = setting[2] && setting[2]->find("Tavik_Molvex_25X") != std::string::npos;
	if (two_mount())
		c->mount_mode = st_int("PTZMOUNT") != 0 ? 1 : 0;
	fflush(stdout);
	return 0;
}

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
		memset(versions, 0, sizeof versions);
		ptzfc_post(1, PTZF_JOB_GET_FW_VERSION, static_cast<int64_t>(ptzfc_next_cmd_no(c)), versions, 1, 0);
		bool all = true;
		for (int32_t m = 0; m < 5; m++)
			if (modules[m] && !versions[m][0])
				all = false;
		if (all)
			break;
		usleep(200000);
	}

	if (two_mount())
		check_mount(c);

	auto pan_setting = model_default("PTZF_PAN_MODULE");
	if (pan_setting && pan_setting->find("Tavik_PT_VKN7391") != std::string::npos) {
		st_set("PanVERSION", versions[0]);
		st_set("TiltVERSION", versions[1]);
	} else {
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
		ptzfc_setting_record flip = {ptzfc_next_cmd_no(c), c->flip_mode, 1, 0};
		result = ptzfc_post(1, PTZF_JOB_SET_FLIP_MODE, 0, &flip, 1, 0);
	} else {
		ptzfc_setting_record info = {ptzfc_next_cmd_no(c), 0, c->tilt_max, 0};
		ptzfc_post(1, PTZF_JOB_SET_MECHANICAL_FLIP_INFO, 0, &info, 1, 0);
		ptzfc_setting_record flip = {ptzfc_next_cmd_no(c), 0, 1, 0};
		result = ptzfc_post(1, PTZF_JOB_SET_FLIP_MODE, 0, &flip, 1, 0);
	}
	jobq_add_delay_job(c->main_queue, 100, 1, PTZF_JOB_GET_PTZF_POS, 0, 0, 0);
	if (c->owner_video_aaa_sync)
		jobq_add_delay_job(c->poll_queue, 500, 2, 1, 1, 0, 0);

	PTZF_LOGF("start servie, prepare get privacy info...");
	c->mask_color_current = st_int("MaskColorCurrent");
	c->mask_color_primary = st_int("MaskColorPrimary");
	PTZF_LOGF("g_privacy_mask_max:%d", c->mask_max);
	c->mask_max = 16;
	load_privacy_masks(c);
	ptzf_privacy_set_mask_color(c->mask_color_current);
	/* The flip job may have drawn at this position before the table was
	 * loaded: forget it, so the loaded masks are drawn now. */
	ptzf_privacy_forget_position();
	read_stream0_position(c);

	const int32_t baud = st_int("PTZ_BAUD");
	if (baud >= 0 && baud <= 2)
		for_each_handler(c, [&](ptzfc_protocol_handler *h) {
			if (h->ops.set_ext485_baud)
				h->ops.set_ext485_baud(h->object, 2 - baud, 2 - baud);
		});

	auto post_setting = [&](int32_t job, int32_t value) {
		return ptzfc_post(1, job, static_cast<int64_t>(ptzfc_next_cmd_no(c)),
				  reinterpret_cast<const void *>(static_cast<intptr_t>(value)), 1, 0);
	};
	post_setting(PTZF_JOB_SET_AUTO_FOCUS_MODE, st_int("FOCUS"));
	post_setting(PTZF_JOB_SET_MOTOR_POWER_SAVING, st_int("MotoPowerSaving"));
	post_setting(PTZF_JOB_SET_FOCUS_SENSITIVITY, st_int("AFSEN"));
	post_setting(PTZF_JOB_SET_AUTO_FOCUS_SEARCH, st_int("AutoFocusSearch"));
	post_setting(PTZF_JOB_SET_AF_VALUE, 1);
	post_setting(PTZF_JOB_SET_FOCUS_NEAR_LIMIT, st_int("NEARLIMIT") + 1);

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

	if (st_int("HOME_STATUS") == 1 && st_int("AUTO_MODE_STATUS") == 0)
		ptzfc_goto_preset_by_index(0, c->home_preset, 1);
	st_set_int("ptz.gyro", 0);
	if (!two_mount()) {
		post_setting(PTZF_JOB_SET_VERTICAL_LIMIT, st_int("VerticalLimit"));
		sleep(1);
	}
	post_setting(PTZF_JOB_SET_TURBO_SPEED, st_int("PTZ_TurboSpeed"));
	sleep(1);
	ptzfc_idle_flag = 1;
	fflush(stdout);
	return result;
}

int32_t ptzfc_execute_tavik_nvram_action()
{
	if (!centre())
		return -1;
	int32_t result = 0;
	const int32_t status = st_int("AUTO_MODE_STATUS");
	PTZF_LOGF("auto_mode_status from nvram:%d", status);
	if (status != 0) {
		const int32_t mode = st_int("AUTO_MODE");
		PTZF_LOGF("auto_mode:%d", mode);
		if (mode != 0)
			result = ptzfc_set_automode_type(0, mode, status);
	}
	ptzfc_rearm_self_return(&centre()->stream[0]);
	st_commit();
	fflush(stdout);
	return result;
}

void ptzfc_close()
{
	ptzfc_center *c = g_ptzf_global_data.exchange(nullptr);
	if (!c)
		return;
	free_centre(c);
}

/* ================================== jobs ================================== */

uint64_t ptzfc_next_cmd_no(ptzfc_center *c) { return c->next_cmd_no.fetch_add(1); }

int32_t ptzfc_post(int32_t priority, int32_t job, int64_t param1, const void *param2, int32_t wait, int32_t unique)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	return jobq_add_job(c->main_queue, priority, job, param1,
			    static_cast<int64_t>(reinterpret_cast<intptr_t>(param2)), wait, unique);
}


namespace {

/* Position jobs: without a record, one try and a retry later on failure. */
int32_t position_job(ptzfc_center *c, int32_t job, int32_t stream, int64_t param2)
{
	if (param2) {
		printf("[%s %d]ptzfc_job_get_ptzf_pos\n", PTZF_SRC, __LINE__);
		return ptzfc_job_get_ptzf_pos(job, stream, rec<void>(param2));
	}
	int32_t r = ptzfc_job_get_ptzf_pos(job, stream, nullptr);
	if (r == -1)
		jobq_add_delay_job(c->main_queue, 10, 2, job, 0, 0, 0);
	return r;
}

int32_t clear_preset(ptzfc_center *c, int32_t stream, int64_t index)
{
	if (index > 255 || index < -1)
		return -1;
	char key[32];
	auto clear_one = [&](int32_t i) {
		ptzfc_preset &p = c->data[stream].preset[i];
		p.index = i;
		p.pan = p.tilt = PTZF_EMPTY;
		p.zoom = p.focus = i == 0 ? -1 : PTZF_EMPTY;
		p.dwell = 5;
		p.speed = c->max_speed;
		p.title[0] = 0;
		const std::pair<const char *, int32_t> nums[] = {{"PresetX_%03d", p.pan},	   {"PresetY_%03d", p.tilt},
								 {"PresetZoom_%03d", p.zoom},  {"PresetFocus_%03d", p.focus},
								 {"PresetDwell_%03d", p.dwell}, {"PresetSpeed_%03d", p.speed}};
		for (auto &[fmt, v] : nums) {
			snprintf(key, sizeof key, fmt, i + 1);
			st_set_int(key, v);
		}
		snprintf(key, sizeof key, "PresetTitle_%03d", i + 1);
		st_set(key, p.title);
		st_commit();
	};
	if (index == -1)
		for (int32_t i = 0; i < PTZF_PRESET_MAX; i++)
			clear_one(i);
	else
		clear_one(static_cast<int32_t>(index));
	return 0;
}

int32_t reset_protocols(ptzfc_center *c, uint64_t cmd)
{
	if (c->initialised)
		return 0;
	jobq_remove_job(c->main_queue, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	int32_t last = every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		if (!h->ops.reset)
			return false;
		*r = h->ops.reset(h->object, cmd);
		return true;
	});
	c->initialised = 1;
	jobq_add_job(c->main_queue, 2, PTZF_JOB_REGULAR_CHECK, 1, 0, 0, 0);
	return last != 0 ? -1 : 0;
}

int32_t get_fw_versions(ptzfc_center *c, uint64_t cmd, char (*out)[32])
{
	ptzfc_protocol_handler *const modules[5] = {c->pan_handler, c->tilt_handler, c->zoom_handler, c->focus_handler,
						     c->video_aaa_handler};
	for (ptzfc_interface *itf : c->interfaces)
		for (ptzfc_protocol_handler *h : itf->handlers) {
			if (!h->fw_version[0]) {
				if (h->ops.get_fw_version) {
					if (h->ops.get_fw_version(h->object, cmd, h->fw_version, 31) != 0)
						return -1;
					h->fw_version[31] = 0;
				} else {
					snprintf(h->fw_version, sizeof h->fw_version, "%s",
						 h->protocol_type == PTZF_PROTOCOL_AMBA ? "Amba" : "Unknown");
				}
			}
			if (!h->fw_version[0])
				continue;
			for (int32_t m = 0; m < 5; m++)
				if (modules[m] == h)
					snprintf(out[m], 32, "%s", h->fw_version);
		}
	return 0;
}

int32_t autoscan_speed_dwell(ptzfc_center *c, int32_t stream, const ptzfc_setting_record *r)
{
	const int32_t path = r->value, dwell = r->value2, speed = r->value3;
	if (path < 0 || path > 15)
		return -1;
	if (every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *res) {
		    if (!h->ops.set_autoscan)
			    return false;
		    *res = h->ops.set_autoscan(h->object, r->cmd_no, path, dwell, speed);
		    return true;
	    }) != 0)
		return -1;
	c->data[stream].autoscan[path].speed = speed;
	c->data[stream].autoscan[path].dwell = dwell;
	char key[32];
	snprintf(key, sizeof key, "AUTOSCAN_DWELL_%d", path + 1);
	st_set_int(key, dwell);
	snprintf(key, sizeof key, "AUTOSCAN_SPEED_%d", path + 1);
	st_set_int(key, speed);
	st_commit();
	return 0;
}

int32_t initialize_pan_tilt(ptzfc_center *c, int32_t stream, const ptzfc_setting_record *r, bool correction)
{
	if (!c->pan_tilt_present)
		return -1;
	ptzfc_stream_state &s = c->stream[stream];
	if (correction) {
		printf("....................ptzfc_pure_initialize_pan_tilt_step\n");
		st_set("preset.name", "Pan-Tilt Correction");
		hal_osd_refresh_osd_item(4, 1);
	} else {
		printf("....................ptzfc_pure_initialize_pan_tilt_module\n");
	}
	int32_t result = 0;
	for_each_handler(c, [&](ptzfc_protocol_handler *h) {
		auto op = correction ? h->ops.pan_tilt_correction : h->ops.initialize_pan_tilt;
		if (!op || result)
			return;
		{
			std::lock_guard l(c->lock);
			s.pan_moving_cmd_no = s.tilt_moving_cmd_no = correction ? r->cmd_no : 0;
			s.move_deadline_us = 0;
		}
		if (op(h->object, r->cmd_no, r->value) > 1)
			result = -1;
	});
	return result;
}

/* Hands a job to the stream's current mode. */
int32_t mode_job(ptzfc_center *c, int32_t job, int64_t param1, int64_t param2, int32_t fallback)
{
	if (param1 < 0 || param1 > 3) {
		PTZF_LOGF("PTZFC: Get job, State Machine:%d/%d/%d/%d, Job ID:%u, param1:%lu, param2:%lu",
			  c->stream[0].state_machine, c->stream[1].state_machine, c->stream[2].state_machine,
			  c->stream[3].state_machine, static_cast<uint32_t>(job), static_cast<unsigned long>(param1),
			  static_cast<unsigned long>(param2));
		return fallback;
	}
	ptzfc_stream_state &s = c->stream[param1];
	if (s.state_machine == 6 || s.state_machine < 0 || s.state_machine > 8)
		return fallback;
	ptzfc_mode_ops m = mode_of(s.state_machine);
	if (!m.job)
		return fallback;
	return m.job(&s, job, static_cast<int32_t>(param1), rec<void>(param2));
}

bool is_mode_job(int32_t job)
{
	return job < 1 || job > 97 || job == 13 || (job >= 45 && job <= 56) || (job >= 62 && job <= 64);
}

/* The move markers the regular check acts on, read under the centre mutex
 * (completions change them on the receive threads). */
struct move_snapshot {
	bool pan[PTZF_STREAMS], tilt[PTZF_STREAMS];
	bool zoom, focus, z_bak;
	bool autoscan_pan;
	int32_t pan0;
};

move_snapshot take_snapshot(ptzfc_center *c)
{
	std::lock_guard l(c->lock);
	move_snapshot m{};
	for (int32_t i = 0; i < PTZF_STREAMS; i++) {
		m.pan[i] = c->stream[i].pan_moving_cmd_no != 0;
		m.tilt[i] = c->stream[i].tilt_moving_cmd_no != 0;
	}
	m.zoom = c->zoom_moving_cmd_no != 0;
	m.focus = c->focus_moving_cmd_no != 0;
	m.z_bak = c->z_cmd_no_bak != 0;
	m.pan0 = c->stream[0].pan;
	m.autoscan_pan = m.pan[0] && c->stream[0].pan_direction != 0 && c->stream[0].pan_direction != c->autoscan_dir;
	return m;
}

/* Reads pan, tilt, zoom and focus of stream 0 and lets the masks follow,
 * once for each stream with something to follow. */
void refresh_positions(ptzfc_center *c, const move_snapshot &m, bool pan_owner)
{
	if (!c->pan_handler && !c->owner_pan_tilt_position)
		return;
	for (int32_t i = 0; i < PTZF_STREAMS; i++) {
		if (m.pan[i] || (m.tilt[i] && pan_owner) || m.z_bak || c->position_refresh_countdown) {
			if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, 0, nullptr) == 0)
				ptzf_privacy_update_by_position(c->stream[0].pan, c->stream[0].tilt, c->stream[0].zoom);
			if (c->position_refresh_countdown > 0)
				c->position_refresh_countdown--;
		}
	}
}

/* Stops the moves whose deadline passed: pan (with tilt), else tilt, else
 * the zoom. The deadlines are taken under the centre mutex; the stops are
 * sent without it, since the drivers report completions while holding
 * their own locks. */
void stop_timed_moves(ptzfc_center *c, int64_t now)
{
	int32_t due[PTZF_STREAMS] = {};
	{
		std::lock_guard l(c->lock);
		for (int32_t i = 0; i < PTZF_STREAMS; i++) {
			ptzfc_stream_state &s = c->stream[i];
			if (!s.move_deadline_us || s.move_deadline_us > now)
				continue;
			if (s.pan_moving_cmd_no)
				due[i] = 1;
			else if (s.tilt_moving_cmd_no)
				due[i] = 2;
			else if (c->zoom_moving_cmd_no)
				due[i] = 3;
			if (due[i])
				s.move_deadline_us = 0;
		}
	}
	for (int32_t i = 0; i < PTZF_STREAMS; i++) {
		if (due[i] == 1)
			ptzfc_pure_stop_moving(i, 0, 1, 1, 0, 0, 0);
		else if (due[i] == 2)
			ptzfc_pure_stop_moving(i, 0, 0, 1, 0, 0, 0);
		else if (due[i] == 3)
			ptzfc_pure_stop_moving(i, 0, 0, 0, 1, 0, 0);
	}
}

} // namespace

int32_t ptzfc_regular_check_interval_ms(const ptzfc_center *c)
{
	std::lock_guard l(const_cast<ptzfc_center *>(c)->lock);
	return any_move(c) ? 5 : 50;
}

int32_t ptzfc_job_regular_check(int32_t repost)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	int32_t last = every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		if (!h->ops.regular_check)
			return false;
		*r = h->ops.regular_check(h->object, 0);
		return true;
	});
	const int32_t result = last != 0 ? -1 : 0;
	const int64_t now = common_get_monotonic_us();

	stop_timed_moves(c, now);
	const int32_t interval = ptzfc_regular_check_interval_ms(c);
	const move_snapshot m = take_snapshot(c);

	bool refresh_e = false;
	if (c->focus_working_mode == 1 || c->owner_video_aaa_sync)
		refresh_e = c->zf_refresh_until_us <= now;

	if (c->autoscan_dir_flag && c->autoscan_dir && m.autoscan_pan) {
		const int32_t p = m.pan0, r = c->autoscan_ref_pan;
		if (c->autoscan_dir > 0 && (p < r || (p > r && p - r > 18000)))
			c->autoscan_dir = -1;
		else if (c->autoscan_dir < 0 && p != r)
			c->autoscan_dir = 1;
	}

	/* A mode that resets the queue during this check posts a fresh check
	 * itself; reposting this one too would run two chains of checks. */
	const uint32_t resets = c->queue_resets.load();
	const bool pan_owner = c->owner_pan_tilt_position != nullptr;
	if (c->regular_check_count & 1) {
		const bool query = (c->io_board_toggle++ & 1) != 0;
		c->io_board_word = 0;
		if (!query)
			ptzfc_post(1, PTZF_JOB_REQUEST_INPUT_STATUS, static_cast<int64_t>(ptzfc_next_cmd_no(c)),
				   &c->io_board_word, 1, 0);
		else
			ptzfc_post(1, PTZF_JOB_SEND_IO_QUERY, static_cast<int64_t>(ptzfc_next_cmd_no(c)), &c->io_board_word,
				   0, 0);
		refresh_positions(c, m, pan_owner);
		if (!pan_owner && c->tilt_handler)
			for (bool tilt : m.tilt)
				if (tilt)
					ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_TILT_POS, 0, nullptr);
	} else {
		const bool zf_owner = c->owner_zoom_focus_position != nullptr;
		if ((c->zoom_handler && m.zoom) || (zf_owner && (m.zoom || m.focus || refresh_e))) {
			jobq_add_job(c->main_queue, 2, PTZF_JOB_GET_ZOOM_POS, 0, 0, 0, 1);
		} else {
			if (!zf_owner && c->focus_handler && (m.focus || refresh_e))
				jobq_add_job(c->main_queue, 2, PTZF_JOB_GET_FOCUS_POS, 0, 0, 0, 1);
			refresh_positions(c, m, pan_owner);
		}
	}

	for (ptzfc_stream_state &s : c->stream) {
		ptzfc_mode_ops mode = mode_of(s.state_machine);
		if (mode.regular_check)
			mode.regular_check(&s);
		ptzfc_schedule_regular_check(&s);
		ptzfc_calibration_regular_check(&s);
		ptzfc_self_return_check(&s);
	}
	if (repost == 1 && c->queue_resets.load() == resets)
		jobq_add_delay_job(c->main_queue, interval, 3, PTZF_JOB_REGULAR_CHECK, 1, 0, 0);
	c->last_regular_check_us = common_get_monotonic_us();
	c->regular_check_count++;
	return result;
}

namespace {
/* Codes 14-17 of the remote control (at the end of this file). */
int32_t remote_position_job(ptzfc_center *c, int32_t code, int32_t speed, int32_t position);
/* Jobs 19-22 and 57 and the flip helpers (their parts are near the end
 * of this file). */
bool handlers_image_flip(ptzfc_center *c, uint64_t cmd, int32_t on);
void encoder_hflip(int32_t on);
int32_t flip_job(ptzfc_center *c, int32_t job, int32_t stream, const ptzfc_setting_record *r);
int32_t center_on_point_job(ptzfc_center *c, int32_t stream, int64_t packed);
/* Jobs 58, 59 and 61 (mask editing, at the end of this file). */
int32_t mask_job(ptzfc_center *c, int32_t job, uint64_t cmd, int64_t param2);
} // namespace

int32_t ptzfc_job_handle_call_back_function(int32_t job, int64_t param1, int64_t param2, void *)
{
	ptzfc_center *c = centre();
	if (!c || !c->main_queue)
		return PTZF_NOT_HANDLED;
	uint64_t n = c->next_cmd_no.load();
	while (n > PTZF_CMD_NO_WRAP && !c->next_cmd_no.compare_exchange_weak(n, n - PTZF_CMD_NO_WRAP))
		;
	const int64_t last = c->last_regular_check_us.load();
	if (last && common_get_monotonic_us() - last > 5000000) {
		jobq_remove_job(c->main_queue, PTZF_JOB_REGULAR_CHECK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
		c->last_regular_check_us = common_get_monotonic_us();
		/* A check of the chain that runs late re-posts itself: a fresh
		 * one beside it would start a second chain at each long stall. */
		if (job != PTZF_JOB_REGULAR_CHECK || param1 != 1)
			jobq_add_job(c->main_queue, 2, PTZF_JOB_REGULAR_CHECK, 1, 0, 0, 0);
	}

	if (is_mode_job(job))
		return mode_job(c, job, param1, param2, job >= 62 && job <= 64 ? 0 : PTZF_NOT_HANDLED);

	const uint64_t cmd = static_cast<uint64_t>(param1);
	const int32_t value = static_cast<int32_t>(param2);
	const bool stream_ok = param1 >= 0 && param1 <= 3;
	const int32_t stream = static_cast<int32_t>(param1);
	auto needs_stream_record = [&] { return stream_ok && param2 != 0; };

	switch (job) {
	case PTZF_JOB_REGULAR_CHECK:
		return ptzfc_job_regular_check(static_cast<int32_t>(param1));
	case PTZF_JOB_RESET_PROTOCOL:
		return reset_protocols(c, cmd);
	case PTZF_JOB_GET_FW_VERSION:
		return param2 ? get_fw_versions(c, cmd, rec<char[32]>(param2)) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_FOCUS_SENSITIVITY:
		if (focus_call(c, &ptzfc_protocol_ops::set_focus_sensitivity, cmd, value) != 0)
			return -1;
		c->af_sensitivity = value;
		st_set_int("AFSEN", value);
		return 0;
	case PTZF_JOB_SET_AUTO_FOCUS_MODE:
		if (focus_call(c, &ptzfc_protocol_ops::set_auto_focus_mode, cmd, value) != 0)
			return -1;
		c->af_mode = value;
		st_set_int("FOCUS", value);
		return 0;
	case PTZF_JOB_GET_PTZF_POS:
	case PTZF_JOB_GET_PAN_POS:
	case PTZF_JOB_GET_TILT_POS:
	case PTZF_JOB_GET_ZOOM_POS:
	case PTZF_JOB_GET_FOCUS_POS:
		if (!stream_ok)
			return PTZF_NOT_HANDLED;
		return position_job(c, job, stream, param2);
	case PTZF_JOB_CLEAR_PRESET:
		return stream_ok ? clear_preset(c, stream, param2) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_AUTOSCAN_SPEED_DWELL:
		if (!needs_stream_record())
			return PTZF_NOT_HANDLED;
		return autoscan_speed_dwell(c, stream, rec<ptzfc_setting_record>(param2));
	case PTZF_JOB_SET_TURBO_SPEED:
		if (every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			    return h->ops.set_turbo_speed && ((*r = h->ops.set_turbo_speed(h->object, cmd, value)), true);
		    }) != 0)
			return -1;
		c->turbo_speed = value;
		st_set_int("PTZ_TurboSpeed", value);
		st_commit();
		return 0;
	case PTZF_JOB_INITIALIZE_PAN_TILT:
	case PTZF_JOB_PAN_TILT_CORRECTION:
		if (!needs_stream_record())
			return PTZF_NOT_HANDLED;
		return initialize_pan_tilt(c, stream, rec<ptzfc_setting_record>(param2), job == PTZF_JOB_PAN_TILT_CORRECTION);
	case PTZF_JOB_SET_IRIS:
		return focus_call(c, &ptzfc_protocol_ops::set_iris_to, cmd, value);
	case PTZF_JOB_SET_IRCUT_FILTER_STATUS: {
		if (!param2)
			return PTZF_NOT_HANDLED;
		auto *r = rec<ptzfc_setting_record>(param2);
		return ircut_step(c, r->cmd_no, r->value, r->value2);
	}
	case PTZF_JOB_SET_DAYNIGHT_MODE:
		return param2 ? daynight_job(c, rec<ptzfc_daynight_record>(param2)) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_IRLED_FAR_LEVEL:
	case PTZF_JOB_SET_IRLED_NEAR_LEVEL:
		return irled_level_job(c, rec<ptzfc_setting_record>(param2), job == PTZF_JOB_SET_IRLED_FAR_LEVEL);
	case PTZF_JOB_SET_MOTOR_POWER_SAVING:
		if (!c->pan_tilt_present)
			return -1;
		if (every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			    return h->ops.set_motor_power_saving &&
				   ((*r = h->ops.set_motor_power_saving(h->object, cmd, value)), true);
		    }) != 0)
			return -1;
		st_set_int("MotoPowerSaving", value);
		return 0;
	case PTZF_JOB_SET_IR_CORRECTION_MODE: {
		if (!param2)
			return PTZF_NOT_HANDLED;
		if (!c->pan_tilt_present)
			return -1;
		auto *r = rec<ptzfc_setting_record>(param2);
		int32_t last_r = -1;
		for_each_handler(c, [&](ptzfc_protocol_handler *h) {
			if (h->ops.set_ir_correction_mode)
				last_r = h->ops.set_ir_correction_mode(h->object, r->cmd_no, r->value, r->value2);
		});
		return last_r == 0 ? 0 : -1;
	}
	case PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS: {
		const int32_t r = mask_job(c, job, cmd, param2);
		c->z_cmd_no_bak = 0;
		return r;
	}
	case PTZF_JOB_SET_PRIVACY_MASK_EDIT_MODE:
	case PTZF_JOB_CLEAN_PRIVACY_MASK_INFO:
		return mask_job(c, job, cmd, param2);
	case PTZF_JOB_REQUEST_INPUT_STATUS:
		every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.request_input_status &&
			       ((*r = h->ops.request_input_status(h->object, cmd, rec<void>(param2))), true);
		});
		return 0;
	case PTZF_JOB_SET_DIGIT_OUTPUT_STATUS:
		every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.set_digit_output_status &&
			       ((*r = h->ops.set_digit_output_status(h->object, cmd, value)), true);
		});
		return 0;
	case PTZF_JOB_SEND_IO_QUERY:
		if (!param2)
			return PTZF_NOT_HANDLED;
		every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.send_io_query && ((*r = h->ops.send_io_query(h->object, cmd, rec<void>(param2), 4)), true);
		});
		return 0;
	case PTZF_JOB_REMOTE_POSITION:
		return remote_position_job(c, static_cast<int32_t>(param1 & 0xFFFFFFFF), static_cast<int32_t>(param1 >> 32),
					   static_cast<int32_t>(param2));
	case PTZF_JOB_SET_VERTICAL_LIMIT:
		if (every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			    return h->ops.set_tilt_limit && ((*r = h->ops.set_tilt_limit(h->object, cmd, value)), true);
		    }) != 0)
			return -1;
		c->vertical_limit = value;
		st_set_int("VerticalLimit", value);
		st_commit();
		return 0;
	case PTZF_JOB_SET_LENS_INFO:
		return every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.set_lens_info && ((*r = h->ops.set_lens_info(h->object, cmd, 0, rec<void>(param2))), true);
		});
	case PTZF_JOB_SET_AUTO_FOCUS_SEARCH:
		if (focus_call(c, &ptzfc_protocol_ops::set_auto_focus_search, cmd, value) != 0)
			return -1;
		c->auto_focus_search = value;
		st_set_int("AutoFocusSearch", value);
		return 0;
	case PTZF_JOB_SET_FOCUS_NEAR_LIMIT:
		if (focus_call(c, &ptzfc_protocol_ops::set_focus_near_limit, cmd, value) != 0)
			return -1;
		c->near_limit = value;
		st_set_int("NEARLIMIT", value - 1);
		return 0;
	case PTZF_JOB_SET_PTZ_MOUNT_MODE:
		if (!c->pan_tilt_present)
			return -1;
		if (every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			    return h->ops.set_ptz_mount_mode && ((*r = h->ops.set_ptz_mount_mode(h->object, cmd, value)), true);
		    }) != 0)
			return -1;
		st_set_int("PTZMOUNT", value);
		return 0;
	case PTZF_JOB_GET_PTZ_MOUNT_MODE:
		if (!c->pan_tilt_present)
			return -1;
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.get_ptz_mount_mode &&
			       ((*r = h->ops.get_ptz_mount_mode(h->object, cmd, rec<int32_t>(param2))), true);
		});
	case PTZF_JOB_SET_AE_MODE:
		return focus_call(c, &ptzfc_protocol_ops::set_ae_mode, cmd, value);
	case PTZF_JOB_SET_AF_VALUE:
		if (focus_call(c, &ptzfc_protocol_ops::set_af_value, cmd, value) != 0)
			return -1;
		c->af_value = value;
		return 0;
	case PTZF_JOB_SET_DOMECOVER:
		if (focus_call(c, &ptzfc_protocol_ops::set_domecover, cmd, value) != 0)
			return -1;
		c->domecover = value;
		return 0;
	case PTZF_JOB_SET_GYRO_TILT:
	case PTZF_JOB_SET_GYRO_PAN: {
		const bool tilt = job == PTZF_JOB_SET_GYRO_TILT;
		if (every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			    auto op = tilt ? h->ops.set_gyro_tilt : h->ops.set_gyro_pan;
			    return op && ((*r = op(h->object, cmd, value)), true);
		    }) != 0)
			return -1;
		(tilt ? c->gyro_tilt : c->gyro_pan) = value;
		return 0;
	}
	case PTZF_JOB_SET_SERIES_MODE:
		if (!c->pan_tilt_present)
			return -1;
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.set_series_mode && ((*r = h->ops.set_series_mode(h->object, cmd, value)), true);
		});
	case PTZF_JOB_SET_CALIBRATION: {
		if (!c->pan_tilt_present)
			return -1;
		if (!param2)
			return PTZF_NOT_HANDLED;
		auto *r = rec<ptzfc_setting_record>(param2);
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *res) {
			return h->ops.set_calibration &&
			       ((*res = h->ops.set_calibration(h->object, cmd, r->value, r->value2, r->value3)), true);
		});
	}
	case PTZF_JOB_SET_STABILIZATION_CALIBRATION:
		if (!c->pan_tilt_present)
			return -1;
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.set_stabilization_calibration &&
			       ((*r = h->ops.set_stabilization_calibration(h->object, cmd, value)), true);
		});
	case PTZF_JOB_SET_STABILIZATION_CORRECTION:
		return every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.set_stabilization_correction &&
			       ((*r = h->ops.set_stabilization_correction(h->object, cmd, value)), true);
		});
	case PTZF_JOB_GET_STABILIZATION_CALIBRATION:
		if (!c->pan_tilt_present)
			return -1;
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			return h->ops.get_stabilization_calibration &&
			       ((*r = h->ops.get_stabilization_calibration(h->object, cmd, 0)), true);
		});
	case PTZF_JOB_READ_PITCH_ANGLE:
	case PTZF_JOB_READ_YAW_ANGLE: {
		if (!c->pan_tilt_present)
			return -1;
		const bool pitch = job == PTZF_JOB_READ_PITCH_ANGLE;
		return every_last_decides(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
			auto op = pitch ? h->ops.read_pitch_angle : h->ops.read_yaw_angle;
			return op && ((*r = op(h->object, cmd, rec<int32_t>(param2))), true);
		});
	}
		case PTZF_JOB_SET_PRESET_BY_CUR_POS:
		if (!needs_stream_record())
			return PTZF_NOT_HANDLED;
		return ptzfc_job_set_preset_info_by_cur_pos(&c->stream[stream], rec<ptzfc_preset_request>(param2));
	case PTZF_JOB_SET_AUTOSCAN_INFO_BY_CUR_POSITION:
		if (!needs_stream_record())
			return PTZF_NOT_HANDLED;
		return ptzfc_job_set_autoscan_info_by_cur_position(&c->stream[stream],
								    rec<ptzfc_autoscan_point_request>(param2));
	case PTZF_JOB_CLEAR_PATROL:
		return ptzfc_job_clear_patrol(&c->stream[stream], static_cast<int32_t>(param2));
	case PTZF_JOB_SET_MECHANICAL_FLIP_INFO:
	case PTZF_JOB_PAN_MECHANICAL_FLIP:
	case PTZF_JOB_SET_DIGITAL_FLIP_STATUS:
	case PTZF_JOB_SET_FLIP_MODE:
		return needs_stream_record() ? flip_job(c, job, stream, rec<ptzfc_setting_record>(param2)) : PTZF_NOT_HANDLED;
	case PTZF_JOB_CENTER_ON_POINT:
		return stream_ok ? center_on_point_job(c, stream, param2) : -1;
	default:
		return PTZF_NOT_HANDLED;
	}
}

void ptzfc_moving_completed_callback(uint64_t cmd, int32_t stream, uint32_t type, uint32_t value, void *obj)
{
	ptzfc_center *c = centre();
	if (!c || !c->main_queue || type < 1 || type > 6 || stream < 0 || stream >= PTZF_STREAMS)
		return;
	if (type == 1 && c->pan_handler && c->pan_handler->object != obj)
		return;
	if (type == 2 && c->tilt_handler && c->tilt_handler->object != obj)
		return;
	/* The lens-initialisation text goes with the zoom's completion; the
	 * OSD is redrawn before the centre mutex is taken. */
	if ((type == 3 || type == 5) && ptzfc_lens_init_osd_flag.exchange(0) == 1) {
		st_set("preset.name", "");
		hal_osd_refresh_osd_item(4, 1);
	}
	std::lock_guard l(c->lock);
	ptzfc_stream_state &s = c->stream[stream];
	ptzfc_rearm_self_return(&s);
	const bool was_moving = s.pan_moving_cmd_no || s.tilt_moving_cmd_no;
	auto reread = [&](int32_t job, int32_t priority) {
		for (int32_t delay : {1, 101, 201})
			jobq_add_delay_job(c->main_queue, delay, priority, job, stream, 0, 0);
	};
	if (type == 1 || type == 6) {
		reread(PTZF_JOB_GET_PAN_POS, 1);
		s.ended_cmd_no[0] = cmd;
		s.pan_moving_cmd_no = 0;
		s.pan_direction = 0;
		s.move_deadline_us = 0;
	}
	if (type == 2 || type == 6) {
		reread(PTZF_JOB_GET_TILT_POS, 1);
		s.ended_cmd_no[1] = cmd;
		s.move_deadline_us = 0;
		s.tilt_moving_cmd_no = 0;
	}
	if (type == 3 || type == 5) {
		reread(PTZF_JOB_GET_ZOOM_POS, 3);
		s.ended_cmd_no[2] = cmd;
		c->zoom_moving_cmd_no = 0;
		c->z_cmd_no_bak = 0;
		PTZF_LOGF("z_cmd_no_bak = 0");
		ptzfc_idle_flag = 1;
		s.move_deadline_us = 0;
	}
	if (type == 4 || type == 5) {
		reread(PTZF_JOB_GET_FOCUS_POS, 3);
		s.ended_cmd_no[3] = cmd;
		c->focus_moving_cmd_no = 0;
		c->focus_move_detail = 0;
		if (!c->zoom_moving_cmd_no)
			c->focus_move_gate = 0;
	} else if (!c->focus_moving_cmd_no && !c->zoom_moving_cmd_no) {
		c->focus_move_gate = 0;
	}
	if (s.state_machine != 0) {
		ptzfc_mode_ops m = mode_of(s.state_machine);
		if (m.completed)
			m.completed(&s, cmd, type, value);
		return;
	}
	if (was_moving && c->pt_move_focus_mode == 3 && !s.pan_moving_cmd_no && !s.tilt_moving_cmd_no &&
	    !c->zoom_moving_cmd_no) {
		if (!s.moving_busy) {
			s.moving_busy = 1;
			PTZF_LOGF("PTZC: one_push_af will be excuted .....");
			s.one_push.cmd_no = ptzfc_next_cmd_no(c);
			s.one_push.option = 0;
			jobq_add_job(c->main_queue, 2, PTZF_JOB_SET_FOCUS_ONE_PUSH, stream,
				     static_cast<int64_t>(reinterpret_cast<intptr_t>(&s.one_push)), 0, 0);
		}
	} else {
		s.moving_busy = 0;
	}
}

int32_t ptzfc_pt_report_callback(void *, int64_t value, void *data)
{
	ptzfc_center *c = centre();
	if (!c)
		return 0;
	const int32_t kind = c->report_kind.load();
	if (kind == 1 || kind == 4 || kind == 6 || kind == 7 || kind == 8 || kind == 11 || kind == 13) {
		std::lock_guard l(c->lock);
		if (data)
			memcpy(c->report_area, data, sizeof c->report_area);
		else
			memcpy(c->report_area, &value, sizeof value);
	}
	if ((kind >= 1 && kind <= 3) || (kind >= 5 && kind <= 9) || (kind >= 11 && kind <= 17))
		jobq_add_job(c->poll_queue, 1, kind, value ? value : static_cast<int64_t>(ptzfc_next_cmd_no(c)), 0, 0, 0);
	return 0;
}

/* ========================== positions and presets ========================== */

namespace {

/* One driver query, tried up to `retries` times 12 ms apart; the last result. */
template <typename Query> int32_t query_with_retries(int32_t retries, Query query)
{
	int32_t r = -1;
	for (int32_t i = 0; i < retries; i++) {
		r = query();
		if (r == 0)
			break;
		if (i + 1 < retries)
			std::this_thread::sleep_for(std::chrono::milliseconds(12));
	}
	return r;
}

void position_failed(const char *func)
{
	printf("[%s %d] ret -1\n", func, __LINE__);
}

/* The ratio x 100 the head and the IR LEDs follow, from the zoom position. */
int32_t zoom_ratio_x100(int32_t zoom)
{
	auto module = model_default("PTZF_ZOOM_MODULE");
	const bool m25 = module && module->find("Tavik_Molvex_25X") != std::string::npos;
	return m25 ? tavikpt_zoom_pos_to_ratio_25x(zoom) : tavikpt_zoom_pos_to_ratio_30x(zoom);
}

void follow_zoom_ratio(ptzfc_center *c, const ptzfc_stream_state &s)
{
	const int32_t ratio = zoom_ratio_x100(s.zoom);
	every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		return h->ops.set_lens_zoom_ratio_info && ((*r = h->ops.set_lens_zoom_ratio_info(h->object, 0, ratio)), true);
	});
	g_zoom_magnification = ratio / 100;
	const bool day = st_int("DAYORNIGHT") != 0;
	if (st_int(day ? "image.irlednearday" : "image.irlednearnight") == 1)
		drive_irled(c, 0, NearIRLEDDutyCycleAccordingZoomRatioTbl3[zoom_ratio_index()], 1,
			    &ptzfc_protocol_ops::set_irled_pwm_wide, &ptzfc_protocol_ops::set_irled_pwm_wide_2);
	if (st_int(day ? "image.irledfarday" : "image.irledfarnight") == 1)
		drive_irled(c, 0, FarIRLEDDutyCycleAccordingZoomRatioTbl3[zoom_ratio_index()], 1,
			    &ptzfc_protocol_ops::set_irled_pwm_narrow, &ptzfc_protocol_ops::set_irled_pwm_narrow_2);
}

/* The flips that follow the tilt: the picture flips past the vertical in
 * flip mode 1, the head turns over at the bottom in modes 2 and 3. */
void follow_tilt(ptzfc_center *c, ptzfc_stream_state &s, uint64_t cmd)
{
	if (!c->pan_tilt_present)
		return;
	if (c->flip_mode == 0 || c->flip_mode == 1) {
		s.mechanical_flip_done = 0;
		s.flip_hold = 0;
	}
	if (c->flip_mode == 1) {
		/* One rule with the flip-mode job: past the vertical only (a read
		 * at exactly 90 degrees must not undo what that job set). */
		const int32_t f = s.tilt >= 9001 && s.tilt <= 26999 ? 1 : 0;
		if (s.digital_flip != f)
			ptzfc_job_set_digital_flip_status(&s, cmd, f, 0);
		if (s.image_flip != f && c->image_flip_supported) {
			if (!handlers_image_flip(c, cmd, f))
				return;
			encoder_hflip(f);
			s.image_flip = f;
		}
	} else if ((c->flip_mode == 2 || c->flip_mode == 3) && s.state_machine == 0) {
		if (s.tilt <= 8995) {
			s.mechanical_flip_done = 0;
		} else if (!s.mechanical_flip_done && st_int("ptz_VDownLimitFlip") == 1) {
			ptzfc_job_pan_mechanical_flip(&s, cmd, 1);
			s.mechanical_flip_done = 1;
			s.flip_hold = 1;
		}
	}
}

bool preset_set(const ptzfc_center *c, const ptzfc_preset &p)
{
	return p.pan >= c->pan_min && p.tilt >= c->tilt_min;
}

} // namespace

int32_t ptzfc_job_get_ptzf_pos(int32_t job, int32_t stream, void *position)
{
	ptzfc_center *c = centre();
	if (!c || stream < 0 || stream >= PTZF_STREAMS)
		return -1;
	ptzfc_position local;
	ptzfc_position &r = position ? *static_cast<ptzfc_position *>(position) : local;
	ptzfc_stream_state &s = c->stream[stream];
	st_int("ptz_VDownLimitFlip");
	if (r.retries < 1)
		r.retries = 1;
	bool tilt_updated = false;

	auto zf_refreshed = [&] { c->zf_refresh_until_us = common_get_monotonic_us() + 1000000; };
	if (ptzfc_protocol_handler *h = c->owner_ptzf_position) {
		if (query_with_retries(r.retries, [&] { return h->ops.get_ptzf_position(h->object, r.cmd_no, stream, &r); }) != 0) {
			position_failed(__func__);
			return -1;
		}
		s.pan = r.pan, s.tilt = r.tilt, s.zoom = r.zoom, s.zoom_magnification = r.zoom_magnification;
		c->focus_position = r.focus;
		zf_refreshed();
		tilt_updated = true;
	} else {
		int32_t last = -3;
		const bool pt_job = job == 10 || job == 11 || job == 12;
		if (ptzfc_protocol_handler *h = c->owner_pan_tilt_position; pt_job && h) {
			if (query_with_retries(r.retries, [&] { return h->ops.get_pan_tilt_position(h->object, r.cmd_no, &r); }) != 0) {
				r.pan = r.tilt = s.pan = s.tilt = PTZF_UNSET_POSITION;
				position_failed(__func__);
				return -1;
			}
			s.pan = r.pan, s.tilt = r.tilt;
			tilt_updated = true;
			last = 0;
		}
		const bool zf_job = job == 10 || job == 14 || job == 15;
		if (ptzfc_protocol_handler *h = c->owner_zoom_focus_position; zf_job && h) {
			if (query_with_retries(r.retries, [&] { return h->ops.get_zoom_focus_position(h->object, r.cmd_no, &r); }) != 0) {
				position_failed(__func__);
				return -1;
			}
			s.zoom = r.zoom, s.zoom_magnification = r.zoom_magnification;
			c->focus_position = r.focus;
			zf_refreshed();
			last = 0;
		}
		using axis_op = int32_t (*ptzfc_protocol_ops::*)(void *, uint64_t, void *);
		const struct {
			ptzfc_protocol_handler *h;
			axis_op op;
			int32_t own_job;
		} axes[] = {{c->pan_handler, &ptzfc_protocol_ops::get_pan_position, 11},
			    {c->tilt_handler, &ptzfc_protocol_ops::get_tilt_position, 12},
			    {c->zoom_handler, &ptzfc_protocol_ops::get_zoom_position, 14},
			    {c->focus_handler, &ptzfc_protocol_ops::get_focus_position, 15}};
		for (size_t i = 0; i < std::size(axes); i++) {
			const auto &a = axes[i];
			if (!a.h || (job != 10 && job != a.own_job))
				continue;
			if (!(a.h->ops.*a.op)) {
				last = 0;
				continue;
			}
			ptzfc_position fresh;
			last = query_with_retries(r.retries, [&] {
				fresh = r;
				return (a.h->ops.*a.op)(a.h->object, r.cmd_no, &fresh);
			});
			if (last != 0)
				continue;
			switch (i) {
			case 0: r.pan = s.pan = fresh.pan, r.pan_status = fresh.pan_status; break;
			case 1: r.tilt = s.tilt = fresh.tilt, r.tilt_status = fresh.tilt_status, tilt_updated = true; break;
			case 2:
				r.zoom = s.zoom = fresh.zoom;
				r.zoom_magnification = s.zoom_magnification = fresh.zoom_magnification;
				r.zoom_status = fresh.zoom_status;
				break;
			default:
				r.focus = c->focus_position = fresh.focus, r.focus_status = fresh.focus_status;
				zf_refreshed();
			}
		}
		if (last != 0) {
			position_failed(__func__);
			return -1;
		}
	}
	follow_zoom_ratio(c, s);
	if (tilt_updated)
		follow_tilt(c, s, r.cmd_no);
	return 0;
}

int32_t ptzfc_get_ptzf_position(int32_t stream, int32_t *pan, int32_t *tilt, int32_t *zoom, int32_t *focus,
				int32_t *ratio, int32_t query)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised || stream < 0 || stream > 3 || (!pan && !tilt && !zoom && !focus))
		return -1;
	if (c->pan_tilt_present)
		stream = 0;
	if (query) {
		ptzfc_position r;
		r.cmd_no = ptzfc_next_cmd_no(c);
		r.retries = 5;
		const int32_t given = (pan ? 1 : 0) | (tilt ? 2 : 0) | (zoom ? 4 : 0) | (focus ? 8 : 0);
		const int32_t job = given == 1 ? 11 : given == 2 ? 12 : given == 4 ? 14 : given == 8 ? 15 : 10;
		const int32_t result = ptzfc_post(1, job, stream, &r, 1, 0);
		if (pan && r.pan_status == 0)
			*pan = r.pan;
		if (tilt && r.tilt_status == 0)
			*tilt = r.tilt;
		if (r.zoom_status == 0) {
			if (zoom)
				*zoom = r.zoom;
			if (ratio)
				*ratio = r.zoom_magnification;
		}
		if (focus && r.focus_status == 0)
			*focus = r.focus;
		return result;
	}
	const ptzfc_stream_state &s = c->stream[stream];
	if (pan)
		*pan = s.pan;
	if (tilt)
		*tilt = s.tilt;
	if (zoom)
		*zoom = s.zoom;
	if (ratio)
		*ratio = static_cast<int32_t>(static_cast<float>(s.zoom_magnification) * ptzfc_digital_zoom_ratio);
	if (focus)
		*focus = c->focus_position;
	return 0;
}

int32_t ptzfc_save_preset(int32_t number, const ptzfc_preset *p)
{
	if (!p || number < 1 || number > PTZF_PRESET_MAX)
		return -1;
	char key[32];
	const std::pair<const char *, int32_t> nums[] = {{"PresetX_%03d", p->pan},	 {"PresetY_%03d", p->tilt},
							 {"PresetZoom_%03d", p->zoom},	 {"PresetFocus_%03d", p->focus},
							 {"PresetDwell_%03d", p->dwell}, {"PresetSpeed_%03d", p->speed}};
	for (auto &[fmt, v] : nums) {
		snprintf(key, sizeof key, fmt, number);
		st_set_int(key, v);
	}
	/* The title is bounded by its record, whatever it holds. */
	snprintf(key, sizeof key, "PresetTitle_%03d", std::clamp(p->index, 0, PTZF_PRESET_MAX - 1) + 1);
	st_set(key, std::string(p->title, strnlen(p->title, sizeof p->title)).c_str());
	return st_commit();
}

int32_t ptzfc_job_set_preset_info_by_cur_pos(ptzfc_stream_state *s, ptzfc_preset_request *q)
{
	ptzfc_center *c = centre();
	if (!c || !s || !q || q->index < 0 || q->index >= PTZF_PRESET_MAX)
		return -1;
	PTZF_LOG("[%s][%d] [1]", __func__, __LINE__);
	/* A silent head would hold the main queue for good: give up after 2 s
	 * of failed reads and store nothing. */
	const int64_t give_up = common_get_monotonic_us() + 2000000;
	ptzfc_position r;
	for (;;) {
		r = {};
		r.cmd_no = q->cmd_no;
		r.preset_job = 1;
		r.retries = 10;
		if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, s->stream_id, &r) == 0)
			break;
		if (common_get_monotonic_us() >= give_up)
			return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	PTZF_LOG("[%s][%d] [2]", __func__, __LINE__);
	q->pan = r.pan, q->tilt = r.tilt, q->zoom = r.zoom, q->focus = r.focus;
	ptzfc_preset &p = c->data[s->stream_id].preset[q->index];
	p.index = q->index;
	p.pan = q->pan, p.tilt = q->tilt, p.zoom = q->zoom, p.focus = q->focus;
	p.dwell = q->dwell, p.speed = q->speed;
	memcpy(p.title, q->title, sizeof p.title);
	p.title[sizeof p.title - 1] = 0;
	PTZF_LOG("PTZFC: Set #%d preset by cur pos,stream ID:%d , P:%d/%d, T:%d , Z:%d/0x%04X, F:%d/0x%04X, Dwell:%d, speed:%d",
		 q->index + 1, s->stream_id, p.pan, c->pan_min, p.tilt, p.zoom, static_cast<uint32_t>(p.zoom), p.focus,
		 static_cast<uint32_t>(p.focus), p.dwell, p.speed);
	ptzfc_save_preset(q->index + 1, &p);
	return 0;
}

int32_t ptzfc_set_preset_by_cur_pos(int32_t stream, int32_t index, int32_t dwell, int32_t speed, const char *title)
{
	ptzfc_center *c = centre();
	if (!c || stream < 0 || stream > 3 || index < 0 || index > 255 || dwell < 0 || dwell > 255)
		return -1;
	ptzfc_preset_request q{};
	q.cmd_no = ptzfc_next_cmd_no(c);
	q.index = index;
	q.dwell = dwell == 1 ? 2 : dwell;
	q.speed = std::clamp(speed, 0, c->max_speed);
	snprintf(q.title, 24, "%s", title ? title : "");
	return ptzfc_post(1, PTZF_JOB_SET_PRESET_BY_CUR_POS, stream, &q, 1, 0);
}

int32_t ptzfc_goto_preset_by_index(int32_t stream, int32_t index, int32_t return_to_manual)
{
	ptzfc_center *c = centre();
	if (!c || stream < 0 || stream > 3 || index < 0 || index > 255)
		return -1;
	ptzfc_digital_zoom_ratio = 1.0f;
	ptzfc_idle_flag = 0;
	if (hal_dptz_prop *prop = hal_dptz_service_handle())
		hal_dptz_home_go(prop, 0);
	const ptzfc_preset &p = c->data[stream].preset[index];
	PTZF_LOG("PTZFC: #%d preset info , stream ID:%d, P:%d/%d, T:%d/%d, Z:%d, F:%d", index + 1, stream, p.pan,
		 c->pan_min, p.tilt, c->tilt_min, p.zoom, p.focus);
	if (!preset_set(c, p)) {
		PTZF_LOG("PTZFC: #%d preset info is not registed yet, stream ID:%d, P:%d/%d, T:%d/%d, Z:%d, F:%d", index + 1,
			 stream, p.pan, c->pan_min, p.tilt, c->tilt_min, p.zoom, p.focus);
		return -1;
	}
	PTZF_LOG("ptzfc_goto_preset_by_index - iReturn_manual:%d", return_to_manual);
	ptzfc_goto_request g{ptzfc_next_cmd_no(c), index, return_to_manual};
	return ptzfc_post(1, PTZF_JOB_GOTO_PRESET_BY_INDEX, stream, &g, 1, 0);
}

int32_t ptzfc_clear_preset(int32_t stream, int32_t index)
{
	ptzfc_center *c = centre();
	if (!c || stream < 0 || stream > 3 || index < -1 || index > 255)
		return -1;
	return ptzfc_post(1, PTZF_JOB_CLEAR_PRESET, stream, reinterpret_cast<const void *>(static_cast<intptr_t>(index)),
			  1, 0);
}

const ptzfc_preset *ptzfc_get_preset_info(int32_t index)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || index < 0 || index > 255)
		return nullptr;
	return &c->data[0].preset[index];
}

int32_t ptzfc_get_pan_tilt_minimum(int32_t *pan_min, int32_t *tilt_min)
{
	ptzfc_center *c = centre();
	if (!c || !pan_min || !tilt_min)
		return -1;
	/* Both limits are fixed once the centre is published. */
	*pan_min = c->pan_min;
	*tilt_min = c->tilt_min;
	return 0;
}

int32_t ptzfc_get_max_speed()
{
	ptzfc_center *c = centre();
	return c ? c->max_speed : 0;
}

int32_t ptzfc_get_home_position()
{
	ptzfc_center *c = centre();
	return c ? c->home_preset : -1;
}

int32_t ptzfc_is_at_home_position()
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	if (c->home_preset < 0 || c->home_preset > 255 || !c->data)
		return 0;
	const ptzfc_preset &h = c->data[0].preset[c->home_preset];
	if (!preset_set(c, h))
		return 0;
	const ptzfc_stream_state &s = c->stream[0];
	const bool ready = c->initialised != 0;
	auto near = [&](int32_t cached, int32_t home) {
		return std::llabs(static_cast<int64_t>(ready ? cached : 0) - home) <= 9;
	};
	return near(s.pan, h.pan) && near(s.tilt, h.tilt) && near(s.zoom, h.zoom) ? 1 : 0;
}

/* =============== tours, autoscans, home and self-return settings =============== */

namespace {

bool stream_ok(int32_t stream) { return stream >= 0 && stream < PTZF_STREAMS; }

int32_t post_point_job(int32_t job, int32_t stream, ptzfc_setting_record *r)
{
	return ptzfc_post(1, job, stream, r, 1, 0);
}

} // namespace

int32_t ptzfc_get_tour_data(int32_t stream, int32_t tour, ptzfc_tour *out)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || !out || !stream_ok(stream) || tour < 0 || tour >= PTZF_TOUR_MAX)
		return -1;
	*out = c->data[stream].tour[tour];
	return 0;
}

int32_t ptzfc_set_tour_data(int32_t stream, int32_t tour, ptzfc_tour *t)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || !t || !stream_ok(stream) || tour < 0 || tour >= PTZF_TOUR_MAX || t->dwell < 1 ||
	    t->dwell > 255 || t->speed < 0 || t->speed > c->max_speed)
		return -1;
	char key[40];
	PTZF_LOGF("set nvram tour speed");
	snprintf(key, sizeof key, "TOURSPEED_%d", tour + 1);
	st_set_int(key, t->speed);
	PTZF_LOGF("set nvram tour dwell");
	snprintf(key, sizeof key, "TOURDWELL_%d", tour + 1);
	st_set_int(key, t->dwell);
	if (t->dwell == 1)
		t->dwell = 2;
	for (int32_t i = 0; i < PTZF_TOUR_STEPS; i++) {
		int32_t &v = t->preset[i];
		if (v < 0 || v >= PTZF_PRESET_MAX)
			v = -1;
		snprintf(key, sizeof key, "TOURPATH_%d_Preset_%02d", tour + 1, i + 1);
		st_set_int(key, v + 1);
	}
	c->data[stream].tour[tour] = *t;
	PTZF_LOGF("nvram commit");
	st_commit();
	return 0;
}

int32_t ptzfc_get_autoscan_info(int32_t stream, int32_t path, int32_t *dwell, int32_t *speed, int32_t *start,
				int32_t *end)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || !dwell || !speed || !start || !end || !stream_ok(stream) || path < 0 ||
	    path >= PTZF_AUTOSCAN_MAX)
		return -1;
	const ptzfc_autoscan &a = c->data[stream].autoscan[path];
	*dwell = a.dwell;
	*speed = a.speed;
	memcpy(start, a.start, sizeof a.start);
	memcpy(end, a.end, sizeof a.end);
	return 0;
}

int32_t ptzfc_set_autoscan_info_by_cur_position(int32_t stream, int32_t path, int32_t start)
{
	ptzfc_center *c = centre();
	if (!c || !stream_ok(stream) || path < 0 || path >= PTZF_AUTOSCAN_MAX)
		return -1;
	ptzfc_autoscan_point_request r{ptzfc_next_cmd_no(c), path, start, {}};
	return ptzfc_post(1, PTZF_JOB_SET_AUTOSCAN_INFO_BY_CUR_POSITION, stream, &r, 1, 0);
}

int32_t ptzfc_set_autoscan_speed_dwell(int32_t stream, int32_t path, int32_t dwell, int32_t speed)
{
	ptzfc_center *c = centre();
	if (!c || !stream_ok(stream) || path < 0 || path >= PTZF_AUTOSCAN_MAX || dwell < 0 || dwell > 255 || speed < 1 ||
	    speed > 255)
		return -1;
	ptzfc_setting_record r{ptzfc_next_cmd_no(c), path, dwell, speed};
	return post_point_job(PTZF_JOB_SET_AUTOSCAN_SPEED_DWELL, stream, &r);
}

int32_t ptzfc_set_home_position(int32_t enable, int32_t preset)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	if (enable) {
		/* A home index outside the preset table would be read as a
		 * preset by the home queries. */
		if (preset < 0 || preset >= PTZF_PRESET_MAX)
			return -1;
		c->home_preset = preset;
		st_set_int("HOME_STATUS", 1);
		st_set_int("HOME_POSITION", preset);
	} else {
		c->home_preset = -1;
		st_set_int("HOME_STATUS", 0);
	}
	return 0;
}

int32_t ptzfc_set_self_return_wait_time(int32_t enable, int32_t seconds)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	if (enable) {
		if (seconds < 1 || seconds > 86399)
			return -1;
		c->self_return_time = seconds;
		PTZF_LOGF("self return wait time:%d", seconds);
		st_set_int("SELF_RT_STATUS", enable);
		st_set_int("SELF_RT", seconds / 60);
		st_set_int("SELF_RT_SEC", seconds % 60);
	} else {
		c->self_return_time = -1;
		st_set_int("SELF_RT_STATUS", 0);
	}
	ptzfc_rearm_self_return(&c->stream[0]);
	return 0;
}

int32_t ptzfc_set_self_return_mode(int32_t enable, int32_t mode)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	if (enable) {
		/* Only automodes 0..50 exist. */
		if (mode < 0 || mode > 50)
			return -1;
		c->self_return_mode = mode;
		st_set_int("SELF_RM_STATUS", 1);
		st_set_int("SELF_RM", mode + 1);
	} else {
		c->self_return_mode = -1;
		st_set_int("SELF_RM_STATUS", 0);
	}
	ptzfc_rearm_self_return(&c->stream[0]);
	return 0;
}

int32_t ptzfc_get_self_return_wait_time(int32_t *seconds)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised || !seconds)
		return -1;
	*seconds = c->self_return_time;
	return 0;
}

int32_t ptzfc_set_patrol_status(int32_t stream, int32_t path, int32_t mode, int32_t enable)
{
	ptzfc_center *c = centre();
	if (!c || !stream_ok(stream) || path < 0 || path >= PTZF_PATROL_MAX)
		return -1;
	ptzfc_mode_request q{ptzfc_next_cmd_no(c), path, enable, mode};
	return ptzfc_post(1, PTZF_JOB_SET_PATROL_STATUS, stream, &q, 1, 0);
}

int32_t ptzfc_clear_patrol(int32_t stream, int32_t path)
{
	ptzfc_center *c = centre();
	if (!c || !stream_ok(stream) || path < 0 || path >= PTZF_PATROL_MAX)
		return -1;
	return ptzfc_post(1, PTZF_JOB_CLEAR_PATROL, stream, reinterpret_cast<const void *>(static_cast<intptr_t>(path)), 1,
			  0);
}

int32_t ptzfc_job_set_autoscan_info_by_cur_position(ptzfc_stream_state *s, ptzfc_autoscan_point_request *r)
{
	ptzfc_center *c = centre();
	if (!c || !c->data || !s || !r || r->path < 0 || r->path >= PTZF_AUTOSCAN_MAX)
		return -1;
	const int32_t p = r->path, start = r->start;
	/* The head keeps the point too: the first handler of each interface
	 * that can take it gets it. */
	for (ptzfc_interface *itf : c->interfaces) {
		std::vector<ptzfc_protocol_handler *> handlers;
		{
			std::lock_guard l(itf->lock);
			handlers = itf->handlers;
		}
		for (ptzfc_protocol_handler *h : handlers) {
			if (!h->ops.set_autoscan_point)
				continue;
			if (h->ops.set_autoscan_point(h->object, r->cmd_no, p, start) != 0)
				return -1;
			break;
		}
	}
	/* A silent head would hold the main queue for good: give up after 2 s
	 * of failed reads and store nothing. */
	const int64_t give_up = common_get_monotonic_us() + 2000000;
	ptzfc_position pos;
	for (;;) {
		pos = {};
		pos.cmd_no = r->cmd_no;
		pos.preset_job = 1;
		pos.retries = 10;
		if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, s->stream_id, &pos) == 0)
			break;
		if (common_get_monotonic_us() >= give_up)
			return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ptzfc_autoscan &a = c->data[s->stream_id].autoscan[p];
	int32_t *point = start ? a.start : a.end;
	point[0] = pos.pan, point[1] = pos.tilt, point[2] = pos.zoom, point[3] = pos.focus;
	PTZF_LOGF("PTZFC: Register Autoscan_#%d %s_Pos %d/%d, result:%d", p + 1, start ? "start" : "end", pos.pan,
		  pos.tilt, 0);
	memcpy(r->point, point, sizeof r->point);
	char key[48];
	auto write = [&](const char *which, const char *field, int32_t v) {
		snprintf(key, sizeof key, "AUTOSCANPATH_%02d_%s_%s", p + 1, which, field);
		st_set_int(key, v);
	};
	const char *const fields[4] = {"PanPos", "TiltPos", "ZoomPos", "FocusPos"};
	if (start) {
		std::lock_guard l(c->lock);
		c->autoscan_dir_flag = 1;
		c->autoscan_ref_pan = pos.pan;
	} else {
		std::lock_guard l(c->lock);
		if (c->autoscan_dir != 0) {
			a.start_pan_direction = c->autoscan_dir;
			write("Start", "PanDir", c->autoscan_dir);
		}
		c->autoscan_dir_flag = 0;
		c->autoscan_dir = 0;
		c->autoscan_ref_pan = -999;
	}
	PTZF_LOGF("nvram set %s pos", start ? "start" : "end");
	for (int32_t i = 0; i < 4; i++)
		write(start ? "Start" : "End", fields[i], point[i]);
	st_commit();
	return 0;
}

/* ========================== moves and manual mode ========================== */

std::atomic<double> ptzfc_continuous_move_timeout{0};
std::atomic<int32_t> g_focus_manual{0};

namespace {

constexpr int32_t kNoTarget = -999999999;
constexpr const char *kAxisNames[4] = {"Pan", "Tilt", "Zoom", "Focus"};

ptzfc_move_axis &axis_at(ptzfc_move_request &r, int32_t i)
{
	switch (i) {
	case 0: return r.pan;
	case 1: return r.tilt;
	case 2: return r.zoom;
	default: return r.focus;
	}
}

ptzfc_protocol_handler *axis_handler(ptzfc_center *c, int32_t i)
{
	switch (i) {
	case 0: return c->pan_handler;
	case 1: return c->tilt_handler;
	case 2: return c->zoom_handler;
	default: return c->focus_handler;
	}
}

using status_op = int32_t (*)(void *, uint64_t, int32_t, void *);
status_op status_op_of(const ptzfc_protocol_handler *h, int32_t i)
{
	if (!h)
		return nullptr;
	switch (i) {
	case 0: return h->ops.get_pan_moving_status;
	case 1: return h->ops.get_tilt_moving_status;
	case 2: return h->ops.get_zoom_moving_status;
	default: return h->ops.get_focus_moving_status;
	}
}

int64_t continuous_deadline()
{
	const double t = ptzfc_continuous_move_timeout.load();
	return common_get_monotonic_us() + (t > 0 ? static_cast<int64_t>(t * 1000000.0) : 60000000);
}

void set_deadline(ptzfc_center *c, ptzfc_stream_state *s, int64_t when)
{
	std::lock_guard l(c->lock);
	s->move_deadline_us = when;
}

int32_t sign_of(int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

/* The flip rules for pan and tilt; false drops the axis. `refresh` is set
 * when a dropped continuous tilt should still push the deadline. */
bool flip_allows(ptzfc_center *c, ptzfc_stream_state *s, int32_t i, ptzfc_move_axis &a,
		 const ptzfc_axis_status &tilt_status, bool *refresh)
{
	const int32_t fm = c->flip_mode;
	if (i == 0 || a.mode != 1)
		return !(fm == 2 && s->flip_hold);
	if (fm == 1) {
		if (tilt_status.mode != 0 && sign_of(tilt_status.value) == sign_of(a.value) &&
		    static_cast<uint32_t>(tilt_status.speed) == a.speed) {
			*refresh = true;
			return false;
		}
		if (s->digtal_flip_tilt_convert_flag) {
			if (s->tilt <= c->tilt_min + 1 || s->tilt >= c->tilt_max - 1) {
				*refresh = true;
				return false;
			}
			return true;
		}
		if (s->tilt > 8995 && !s->tilt_flip_checked)
			s->digtal_flip_tilt_convert_flag = 1;
		s->tilt_flip_checked = 1;
		return true;
	}
	if (fm == 2) {
		if (s->flip_hold)
			return false;
		if (s->digital_flip)
			a.value = -a.value;
		return true;
	}
	const bool held = fm == 3 && s->flip_hold && st_int("ptz_VDownLimitFlip") == 1;
	if ((s->digital_flip != 0) != held)
		a.value = -a.value;
	return true;
}

/* One axis operation by its mode; -3 when the module does not offer it. */
int32_t call_axis(ptzfc_center *c, int32_t i, const ptzfc_move_request &r, int32_t stream)
{
	ptzfc_protocol_handler *h = axis_handler(c, i);
	const ptzfc_move_axis &a = i == 0 ? r.pan : i == 1 ? r.tilt : i == 2 ? r.zoom : r.focus;
	if (!h)
		return -3;
	const ptzfc_protocol_ops &o = h->ops;
	const int32_t speed = static_cast<int32_t>(a.speed);
	using plain = int32_t (*)(void *, uint64_t, int32_t, int32_t, int32_t, int32_t);
	using zoomed = int32_t (*)(void *, uint64_t, int32_t, int32_t, int32_t, int32_t, int32_t);
	plain p = nullptr;
	zoomed z = nullptr;
	switch (a.mode) {
	case 1:
		p = i == 0 ? o.set_pan_continue : i == 1 ? o.set_tilt_continue : i == 2 ? o.set_zoom_continue
							  : o.set_focus_continue;
		break;
	case 2:
		if (i == 2)
			z = o.set_zoom_absolute;
		else
			p = i == 0 ? o.set_pan_absolute : i == 1 ? o.set_tilt_absolute : o.set_focus_absolute;
		break;
	case 3:
		if (i == 2)
			z = o.set_zoom_relative;
		else
			p = i == 0 ? o.set_pan_relative : i == 1 ? o.set_tilt_relative : o.set_focus_relative;
		break;
	default:
		return -3;
	}
	if (!p && !z)
		return -3;
	int32_t result = -3;
	for (int32_t attempt = 1; attempt <= 5; attempt++) {
		result = p ? p(h->object, r.cmd_no, stream, a.value, speed, r.wait)
			   : z(h->object, r.cmd_no, stream, a.value, speed, r.zoom_only, r.wait);
		if (result == 0 || result == 1 || result == 2)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
	}
	return result;
}

/* Queries the moving status of the flagged axes (module asked first) and
 * clears the flags of those that rest. True when none moves any more. */
bool poll_rest(int32_t stream, uint64_t cmd, int32_t *flags)
{
	ptzfc_moving_status q{};
	q.cmd_no = cmd;
	for (int32_t i = 0; i < 4; i++) {
		q.ask[i] = flags[i] != 0;
		q.axis[i].refresh = 1;
	}
	ptzfc_job_get_moving_status(stream, &q);
	bool any = false;
	for (int32_t i = 0; i < 4; i++) {
		if (flags[i] && q.axis[i].mode == 0)
			flags[i] = 0;
		any = any || flags[i];
	}
	return !any;
}

int32_t stop_moving(int32_t stream, uint64_t cmd, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus,
		    int32_t wait, bool with_tilt)
{
	ptzfc_center *c = centre();
	if (!c || stream < 0 || stream >= PTZF_STREAMS)
		return -1;
	ptzfc_stream_state &s = c->stream[stream];
	ptzfc_move_request &pending = s.repeat_request;
	if (with_tilt && tilt)
		s.flip_hold = s.digtal_flip_tilt_convert_flag = s.tilt_flip_checked = 0;
	int32_t last = 0;
	for (int32_t pass = 0; pass < 20; pass++) {
		bool tilt_done = false;
		if (pan) {
			ptzfc_protocol_handler *h = c->pan_handler;
			if (h && h->ops.stop_pan) {
				last = h->ops.stop_pan(h->object, cmd, stream, 0);
				pending.pan.mode = 0;
			} else {
				if (h && h->ops.stop_pan_tilt)
					last = h->ops.stop_pan_tilt(h->object, cmd, stream, 0);
				pending.pan.mode = pending.tilt.mode = 0;
				tilt_done = true;
			}
		}
		if (with_tilt && tilt && !tilt_done) {
			ptzfc_protocol_handler *h = c->tilt_handler;
			if (h && h->ops.stop_tilt)
				last = h->ops.stop_tilt(h->object, cmd, stream, 0);
			else if (h && h->ops.stop_pan_tilt)
				last = h->ops.stop_pan_tilt(h->object, cmd, stream, 0);
			pending.tilt.mode = 0;
		}
		if (zoom) {
			ptzfc_protocol_handler *h = c->zoom_handler;
			if (h && h->ops.stop_zoom)
				last = h->ops.stop_zoom(h->object, cmd, stream, 0);
			pending.zoom.mode = 0;
			std::lock_guard l(c->lock);
			c->focus_move_gate = 0;
			c->z_cmd_no_bak = 0;
			PTZF_LOGF("z_cmd_no_bak = 0");
		}
		if (focus) {
			ptzfc_protocol_handler *h = c->focus_handler;
			if (h && h->ops.stop_focus)
				last = h->ops.stop_focus(h->object, cmd, stream, 0);
			pending.focus.mode = 0;
			std::lock_guard l(c->lock);
			c->focus_move_detail = 0;
			c->focus_move_gate = 0;
		}
		if (!wait) {
			c->position_refresh_countdown = 5;
			break;
		}
		int32_t flags[4] = {pan, with_tilt ? tilt : 0, zoom, focus};
		for (int32_t i = 0; i < 4; i++)
			if (!axis_handler(c, i))
				flags[i] = 0;
		bool rest = false;
		for (int32_t poll = 0; poll < 100 && !rest; poll++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			rest = poll_rest(stream, cmd, flags);
		}
		if (rest)
			break;
	}
	int32_t marked = ptzfc_manual_move_marker.load();
	if (marked != 0 && ptzfc_manual_move_marker.compare_exchange_strong(marked, 0))
		ptzfc_idle_flag = 1;
	return last != 0 ? -1 : 0;
}

/* Posts a request record as job 46 or a stop record as job 45 and waits. */
int32_t post_and_wait(int32_t job, int32_t stream, const void *record)
{
	return ptzfc_post(1, job, stream, record, 1, 0);
}

bool stream_ok(ptzfc_center *c, int32_t stream) { return c && stream >= 0 && stream < PTZF_STREAMS; }

} // namespace

int32_t ptzfc_job_get_moving_status(int32_t stream, ptzfc_moving_status *q)
{
	ptzfc_center *c = centre();
	if (!c || !q)
		return -1;
	for (int32_t i = 0; i < 4; i++) {
		if (!q->ask[i])
			continue;
		ptzfc_protocol_handler *h = axis_handler(c, i);
		status_op op = status_op_of(h, i);
		if (!op)
			continue;
		const int32_t r = op(h->object, q->cmd_no, stream, &q->axis[i]);
		if (r != 0) {
			PTZF_LOGF("PTZFC: Get %s moving status fail, result=%d", kAxisNames[i], r);
			return -1;
		}
	}
	return 0;
}

int32_t ptzfc_pure_ptzf_moving(ptzfc_stream_state *s, int32_t job, ptzfc_move_request *r, uint64_t *out)
{
	ptzfc_center *c = centre();
	if (!c || !s || !r)
		return PTZF_NOT_HANDLED;
	if (!r->pan.mode && !r->tilt.mode && !r->zoom.mode && !r->focus.mode)
		return 0;
	const int32_t stream = s->stream_id;
	const bool remote = r == &c->remote_request;
	std::unique_lock<std::mutex> remote_lock;
	if (remote)
		remote_lock = std::unique_lock(c->remote_mutex);
	if (!c->pan_tilt_present) {
		c->flip_mode = st_int("FLIP");
		c->mirror = st_int("MIRROR");
	}

	ptzfc_moving_status q{};
	q.cmd_no = r->cmd_no;
	for (int32_t i = 0; i < 4; i++)
		q.ask[i] = axis_at(*r, i).mode != 0;
	ptzfc_job_get_moving_status(stream, &q);

	int32_t stop_first[4] = {};
	const bool others = r->pan.mode || r->tilt.mode || r->zoom.mode;
	for (int32_t i = 0; i < 4; i++) {
		ptzfc_move_axis &a = axis_at(*r, i);
		if (!a.mode)
			continue;
		if (r->digital_flip_check == 1 && i < 2) {
			bool refresh = false;
			if (!flip_allows(c, s, i, a, q.axis[1], &refresh)) {
				a.mode = 0;
				if (refresh)
					set_deadline(c, s, continuous_deadline());
				continue;
			}
		}
		if (a.mode == 1 && a.value == 0)
			continue;
		const ptzfc_axis_status &st = q.axis[i];
		if (!st.mode)
			continue;
		if (i == 3 && others) {
			PTZF_LOGF("PTZFC:Stop %s moving, cause PTZ is ready moving now, status: %d, direction: %d, speed: %d",
				  kAxisNames[i], st.mode, st.value, st.speed);
			stop_first[3] = 1;
		} else if (a.mode == 1 && st.mode == 1 && sign_of(st.value) == sign_of(a.value)) {
			if (i < 3)
				set_deadline(c, s, continuous_deadline());
		} else {
			PTZF_LOGF("PTZFC: %s is moving now, cur status: %d, direction: %d, speed: %d/%d", kAxisNames[i],
				  st.mode, st.value, st.speed, a.speed);
		}
	}

	const bool pan = r->pan.mode, tilt = r->tilt.mode, zoom = r->zoom.mode, focus = r->focus.mode;
	if (!pan && !tilt && !zoom && !focus)
		return 0;
	if (((pan || tilt) && r->tilt.mode != 1) || (!pan && !tilt))
		s->flip_hold = 0;
	{
		std::lock_guard l(c->lock); /* the completion callback writes it too */
		s->moving_busy = 1;
	}

	for (int32_t pass = 0; pass < 10 && (stop_first[0] || stop_first[1] || stop_first[2] || stop_first[3]); pass++) {
		ptzfc_pure_stop_moving(stream, r->cmd_no, stop_first[0], stop_first[1], stop_first[2], stop_first[3], 0);
		bool rest = false;
		for (int32_t poll = 0; poll < 100 && !rest; poll++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			rest = poll_rest(stream, r->cmd_no, stop_first);
		}
	}

	/* The move numbers are written under the centre mutex: completions
	 * clear them on the receive threads. */
	{
		std::lock_guard l(c->lock);
		for (int32_t i = 0; i < 4; i++)
			if (axis_at(*r, i).mode)
				s->ended_cmd_no[i] = 0;
		if (pan)
			s->pan_moving_cmd_no = r->cmd_no;
		if (tilt)
			s->tilt_moving_cmd_no = r->cmd_no;
		if (zoom) {
			c->zoom_moving_cmd_no = r->cmd_no;
			c->focus_move_gate = 0;
		}
		if (focus) {
			c->focus_moving_cmd_no = r->cmd_no;
			c->focus_move_detail = c->focus_move_gate = 0;
		}
	}
	if ((pan || tilt) && !r->keep_focus_mode && c->focus_working_mode != 2 && c->pt_move_focus_mode == 2) {
		ptzfc_protocol_handler *h = c->focus_handler;
		if (h && h->ops.set_focus_working_mode && h->ops.set_focus_working_mode(h->object, 0, 2, 1) == 0)
			c->focus_working_mode = 2;
	}
	if (out)
		*out = r->cmd_no;
	ptzfc_rearm_self_return(s);
	for (int32_t i = 0; i < 4; i++)
		axis_at(*r, i).result = PTZF_NOT_HANDLED;

	bool combined[4] = {};
	if (c->owner_ptz_moving && c->owner_ptz_moving->ops.set_ptz_moving) {
		c->owner_ptz_moving->ops.set_ptz_moving(c->owner_ptz_moving->object, r->cmd_no, stream, r);
		combined[0] = combined[1] = combined[2] = true;
	} else if (c->owner_pan_tilt_moving && c->owner_pan_tilt_moving->ops.set_pan_tilt_moving && (pan || tilt)) {
		c->owner_pan_tilt_moving->ops.set_pan_tilt_moving(c->owner_pan_tilt_moving->object, r->cmd_no, stream, r);
		combined[0] = combined[1] = true;
	}
	for (int32_t i = 0; i < 4; i++) {
		ptzfc_move_axis &a = axis_at(*r, i);
		if (!a.mode || combined[i])
			continue;
		a.result = call_axis(c, i, *r, stream);
		if (i < 3)
			set_deadline(c, s, a.mode == 1 ? continuous_deadline() : 0);
	}

	/* Marks again what was dispatched: a replaced move's completion may
	 * have cleared the number meanwhile. A failed axis, or one whose own
	 * end was reported while it was being sent (a slow sender sees the
	 * module's ack and completion together), is not left marked as
	 * moving, or the regular check would poll it for good. */
	{
		std::lock_guard l(c->lock);
		auto ended = [&](int32_t i) { return s->ended_cmd_no[i] == r->cmd_no; };
		auto remark = [&](uint64_t &word, const ptzfc_move_axis &a, int32_t i) {
			if ((a.result >= 0 || a.result == PTZF_NOT_HANDLED) && !ended(i))
				word = r->cmd_no;
			else if (word == r->cmd_no)
				word = 0;
		};
		if (pan)
			remark(s->pan_moving_cmd_no, r->pan, 0);
		if (tilt)
			remark(s->tilt_moving_cmd_no, r->tilt, 1);
		if (zoom) {
			remark(c->zoom_moving_cmd_no, r->zoom, 2);
			if (!ended(2))
				c->z_cmd_no_bak = r->cmd_no;
			PTZF_LOGF("g_ptzf_global_data->zoom_moving_cmd_no:%lu", static_cast<unsigned long>(c->zoom_moving_cmd_no));
			c->position_refresh_countdown = 5;
		}
		if (focus) {
			remark(c->focus_moving_cmd_no, r->focus, 3);
			c->focus_working_mode = 2;
		}
		if (r->pan.mode == 1) {
			int32_t dir = r->pan.value > 0 ? 1 : -1;
			if (st_int("CAMERA_MIRROR") != 0)
				dir = -dir;
			s->pan_direction = dir;
		}
		if (c->autoscan_dir_flag) {
			if (r->pan.mode == 1 && c->autoscan_dir == 0)
				c->autoscan_dir = r->pan.value > 0 ? 1 : -1;
			else if (r->pan.mode == 2 || r->pan.mode == 3) {
				c->autoscan_dir_flag = 0;
				c->autoscan_dir = 0;
				c->autoscan_ref_pan = -999;
			}
		}
	}

	if (remote) {
		for (int32_t i = 0; i < 4; i++)
			axis_at(*r, i).mode = 0;
		remote_lock.unlock();
	}
	{
		std::lock_guard l(c->lock);
		s->moving_busy = 0;
	}
	if (zoom || focus)
		jobq_add_delay_job(c->poll_queue, 1, 2, PTZF_JOB_REGULAR_CHECK, 1, 0, 0);

	/* The request may be the repeat record itself: judge on a copy. */
	ptzfc_move_request judged = *r;
	ptzfc_move_request &pending = s->repeat_request;
	int32_t ret = 0, repeats = 0;
	bool done_at_once = false;
	for (int32_t i = 0; i < 4; i++) {
		const ptzfc_move_axis &a = axis_at(judged, i);
		ptzfc_move_axis &p = axis_at(pending, i);
		if (!a.mode) {
			p.mode = 0;
			continue;
		}
		switch (a.result) {
		case -1:
		case -2:
			PTZF_LOG("PTZFC: move %s timeout or cancel, stream ID:%d, moving mode:%d, value:%d", kAxisNames[i],
				 stream, a.mode, a.value);
			ret = -1;
			p.mode = 0;
			break;
		case -3:
			PTZF_LOG("PTZFC: move %s fail, stream ID:%d, moving mode:%d, value:%d", kAxisNames[i], stream, a.mode,
				 a.value);
			ret = -1;
			p.mode = 0;
			break;
		case 0:
		case 1:
			p.mode = 0;
			break;
		case 2:
			p = a;
			repeats++;
			break;
		default:
			break;
		}
		if (a.result == 0) {
			std::lock_guard l(c->lock);
			uint64_t &word = i == 0 ? s->pan_moving_cmd_no : i == 1 ? s->tilt_moving_cmd_no
							  : i == 2 ? c->zoom_moving_cmd_no : c->focus_moving_cmd_no;
			word = 0;
			done_at_once = true;
		}
	}
	if (done_at_once) {
		PTZF_LOGF("prepare GET PTZF position");
		jobq_add_delay_job(c->main_queue, 100, 3, PTZF_JOB_GET_PTZF_POS, stream, 0, 0);
	}

	if (ret == -1 || repeats == 0) {
		for (int32_t i = 0; i < 4; i++)
			axis_at(pending, i).mode = 0;
	} else if (pending.pan.mode || pending.tilt.mode || pending.zoom.mode || pending.focus.mode) {
		pending.cmd_no = judged.cmd_no;
		pending.digital_flip_check = 0;
		pending.wait = judged.wait;
		pending.zoom_only = judged.zoom_only;
		if (judged.wait) {
			std::this_thread::sleep_for(std::chrono::microseconds(s->repeat_delay_us));
			ptzfc_pure_ptzf_moving(s, job, &pending, nullptr);
		} else {
			jobq_add_delay_job(c->main_queue, s->repeat_delay_us / 1000, 1, job, stream,
					   static_cast<int64_t>(reinterpret_cast<intptr_t>(&pending)), 0);
		}
	}
	s->last_move_us = common_get_monotonic_us();
	return ret;
}

int32_t ptzfc_pure_stop_moving(int32_t stream, uint64_t cmd, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus,
			       int32_t wait)
{
	return stop_moving(stream, cmd, pan, tilt, zoom, focus, wait, true);
}

int32_t ptzfc_pure_stop_moving_pzf(int32_t stream, uint64_t cmd, int32_t pan, int32_t zoom, int32_t focus,
				   int32_t wait)
{
	return stop_moving(stream, cmd, pan, 0, zoom, focus, wait, false);
}

int32_t ptzfc_pure_focus_one_push(int32_t stream, uint64_t cmd, int32_t option)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	{
		std::lock_guard l(c->lock);
		if (c->stream[0].pan_moving_cmd_no && c->stream[0].tilt_moving_cmd_no && c->zoom_moving_cmd_no)
			return 0;
	}
	ptzfc_moving_status q{};
	q.cmd_no = cmd;
	q.ask[3] = 1;
	ptzfc_job_get_moving_status(stream, &q);
	if (q.axis[3].mode != 0) {
		ptzfc_pure_stop_moving_pzf(stream, cmd, 0, 0, 1, 1);
		for (int32_t i = 0; i < 10; i++) {
			q.axis[3].refresh = 1;
			ptzfc_job_get_moving_status(stream, &q);
			if (q.axis[3].mode == 0)
				break;
			std::this_thread::sleep_for(std::chrono::microseconds(20));
		}
	}
	ptzfc_protocol_handler *h = c->focus_handler;
	if (!h || !h->ops.set_focus_one_push)
		return -1;
	{
		std::lock_guard l(c->lock);
		c->focus_moving_cmd_no = cmd;
		c->focus_move_detail = 1;
		c->focus_move_gate = 0;
	}
	jobq_add_job(c->poll_queue, 2, PTZF_JOB_REGULAR_CHECK, 1, 0, 0, 0);
	const int32_t r = h->ops.set_focus_one_push(h->object, cmd, option);
	if (r == 0 || r == 1) {
		c->focus_working_mode = 1;
		return 0;
	}
	return -1;
}

int32_t ptzfc_manual_mode(ptzfc_stream_state *s, int32_t job, int32_t param1, void *param2)
{
	ptzfc_center *c = centre();
	if (!c || !s || !param2)
		return PTZF_NOT_HANDLED;
	switch (job) {
	case PTZF_JOB_STOP_PTZF_MOVING: {
		PTZF_LOGF("case PTZF_JOB_STOP_PTZF_MOVING");
		const auto *r = static_cast<const ptzfc_stop_request *>(param2);
		const int32_t result =
			ptzfc_pure_stop_moving(s->stream_id, r->cmd_no, r->pan, r->tilt, r->zoom, r->focus, r->wait);
		if (!r->pan && !r->tilt) {
			PTZF_LOGF("back to manual mode, don't re-send PT-focus mode, ex:focus");
		} else if (const int32_t mode = st_int("PTMOVEFOCUSMODE"); mode != 2) {
			PTZF_LOGF("back to manual mode, then re-send PT-focus mode");
			ptzfc_set_pt_move_focus_mode(mode);
		}
		jobq_add_delay_job(c->main_queue, 100, 3, PTZF_JOB_GET_PTZF_POS, s->stream_id, 0, 0);
		return result;
	}
	case PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING:
		PTZF_LOGF("case PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING");
		c->preset_shown = 0;
		if (!c->autoscan_dir_flag)
			ptzfc_update_ptzf_osd();
		return ptzfc_pure_ptzf_moving(s, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, static_cast<ptzfc_move_request *>(param2),
					      nullptr);
	case PTZF_JOB_SET_FOCUS_ONE_PUSH: {
		c->preset_shown = 0;
		ptzfc_update_ptzf_osd();
		const auto *r = static_cast<const ptzfc_one_push_record *>(param2);
		return ptzfc_pure_focus_one_push(param1, r->cmd_no, r->option);
	}
	case PTZF_JOB_INITIALIZE_LENS: {
		const auto *r = static_cast<const ptzfc_setting_record *>(param2);
		ptzfc_digital_zoom_ratio = 1.0f;
		const int32_t last = ptzfc_initialize_lens_handlers(r->cmd_no, r->value);
		return last == 0 || last == 1 ? 0 : -1;
	}
	case PTZF_JOB_GOTO_PRESET_BY_INDEX:
		return ptzfc_switch_to_goto_mode(s, static_cast<const ptzfc_goto_request *>(param2)->index, 0);
	case PTZF_JOB_SET_TOUR_STATUS: {
		const auto *q = static_cast<const ptzfc_mode_request *>(param2);
		return q->second ? ptzfc_switch_to_tour_mode(s, q->first, 0) : PTZF_NOT_HANDLED;
	}
	case PTZF_JOB_SET_SEQUENCE_STATUS:
		return static_cast<const ptzfc_mode_request *>(param2)->first ? ptzfc_switch_to_seq_mode(s, 0)
									      : PTZF_NOT_HANDLED;
	default:
		return ptzfc_switch_by_mode_job(s, job, param2);
	}
}

void ptzfc_clear_pending_moves(ptzfc_stream_state *s)
{
	if (!s)
		return;
	for (int32_t i = 0; i < 4; i++) {
		axis_at(s->repeat_request, i).mode = 0;
		axis_at(s->repeat_request, i).value = 0;
	}
}

void ptzfc_reset_main_queue()
{
	ptzfc_center *c = centre();
	if (!c)
		return;
	c->queue_resets++;
	jobq_remove_job(c->main_queue, INT_MAX, INT_MAX, INT_MAX);
	jobq_add_job(c->main_queue, 2, PTZF_JOB_REGULAR_CHECK, 1, 0, 0, 0);
}

int32_t ptzfc_get_moving_info(ptzfc_moving_status *record)
{
	ptzfc_center *c = centre();
	if (!c || !record)
		return -1;
	std::lock_guard l(c->lock);
	record->ask[0] = static_cast<int32_t>(c->stream[0].pan_moving_cmd_no & 0xFFFFFFFFu);
	record->ask[1] = static_cast<int32_t>(c->stream[0].tilt_moving_cmd_no & 0xFFFFFFFFu);
	record->ask[2] = static_cast<int32_t>(c->zoom_moving_cmd_no & 0xFFFFFFFFu);
	record->ask[3] = static_cast<int32_t>(c->focus_moving_cmd_no & 0xFFFFFFFFu);
	return 0;
}

int32_t ptzfc_has_pan_tilt()
{
	ptzfc_center *c = centre();
	return c ? c->pan_tilt_present : 0;
}

int32_t ptzc_calculate_pan_moving_distance(int32_t direction, int32_t maximum, int32_t minimum, int32_t from, int32_t to)
{
	PTZF_LOGF("ptzc calculate pan moving distance, dir:%d", direction);
	if (direction == 0)
		return -1;
	if (direction > 0)
		return to >= from ? to - from : (to - minimum) + (maximum - from);
	return to <= from ? from - to : (from - minimum) + (maximum - to);
}

/* ============================= mode switching ============================= */

std::atomic<int32_t> ptzfc_ai_home_flag{0};
std::atomic<int32_t> ptzfc_correction_text_flag{0};

void ptzfc_clear_move_words(ptzfc_stream_state *s)
{
	if (!s)
		return;
	s->pan_moving_cmd_no = s->tilt_moving_cmd_no = 0;
	s->move_deadline_us = 0;
	s->pan_direction = 0;
	for (int32_t i = 0; i < 4; i++)
		axis_at(s->repeat_request, i).mode = 0;
}

namespace {

/* The digital-PTZ home view of stream 0, as every preset or automode
 * request starts from the whole picture. */
void dptz_home()
{
	ptzfc_digital_zoom_ratio = 1.0f;
	if (hal_dptz_prop *prop = hal_dptz_service_handle())
		hal_dptz_home_go(prop, 0);
}

bool ai_plugin_on()
{
	auto v = st_get("ai.plugin");
	return v && strtol(v->c_str(), nullptr, 10) != 0;
}

int32_t post_mode_job(int32_t job, int32_t stream, int32_t first, int32_t second, int32_t third)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	ptzfc_mode_request q{ptzfc_next_cmd_no(c), first, second, third};
	return ptzfc_post(1, job, stream, &q, 1, 0);
}

} // namespace

int32_t ptzfc_init_manual_mode_locked(ptzfc_stream_state *s, int32_t clear_status)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	PTZF_LOGF("initial manual mode,state_machine=PTZF_STATE_MANUAL");
	/* The flip bookkeeping of the moves starts afresh in manual mode. */
	s->flip_hold = s->digtal_flip_tilt_convert_flag = s->tilt_flip_checked = 0;
	s->flip_request = {};
	ptzfc_rearm_self_return(s);
	ptzfc_reset_main_queue();
	ptzfc_clear_move_words(s);
	s->state_machine = PTZF_STATE_MANUAL;
	ptzfc_update_ptzf_osd();
	if (c->pan_tilt_present) {
		const int32_t flip = st_int("ptz_VFlipFunc");
		PTZF_LOGF("voperate_angle:%d vflip_flag:%d vdown_limit_flip:%d", st_int("ptz_VOperateAngle"), flip,
			  st_int("ptz_VDownLimitFlip"));
		if (flip != c->flip_mode) {
			s->flip_request = {ptzfc_next_cmd_no(c), flip, 1, 0};
			jobq_add_job(c->main_queue, 1, PTZF_JOB_SET_FLIP_MODE, s->stream_id,
				     static_cast<int64_t>(reinterpret_cast<intptr_t>(&s->flip_request)), 0, 0);
		}
	}
	int32_t home = 1;
	if (ptzfc_ai_home_flag.compare_exchange_strong(home, 0))
		return 0;
	if (clear_status == 1)
		st_set_int("AUTO_MODE_STATUS", 0);
	return 0;
}

int32_t ptzfc_init_manual_mode(ptzfc_stream_state *s, int32_t clear_status)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	std::lock_guard l(c->lock);
	return ptzfc_init_manual_mode_locked(s, clear_status);
}

int32_t ptzfc_mode_run_own(ptzfc_stream_state *s, int32_t job, int32_t stream, void *param2,
			   const std::function<bool(uint64_t)> &owned, int32_t give_way)
{
	ptzfc_center *c = centre();
	const bool move = job == PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING;
	const uint64_t cmd = move ? static_cast<ptzfc_move_request *>(param2)->cmd_no
				  : static_cast<const ptzfc_one_push_record *>(param2)->cmd_no;
	bool own;
	{
		std::lock_guard l(c->lock);
		own = owned(cmd);
	}
	if (!own)
		return ptzfc_give_way_to_manual(s, job, stream, param2, give_way);
	int32_t result;
	if (move) {
		result = ptzfc_pure_ptzf_moving(s, job, static_cast<ptzfc_move_request *>(param2), nullptr);
	} else {
		const auto *r = static_cast<const ptzfc_one_push_record *>(param2);
		result = ptzfc_pure_focus_one_push(stream, r->cmd_no, r->option);
	}
	if (result != 0)
		ptzfc_init_manual_mode(s, 1);
	return result;
}

bool ptzfc_clear_move_ids(uint64_t cmd, uint32_t type, uint64_t *pan, uint64_t *tilt, uint64_t *zoom,
			  uint64_t *focus)
{
	bool matched = false;
	auto clear = [&](uint64_t *id) {
		if (id && *id && *id == cmd) {
			*id = 0;
			matched = true;
		}
	};
	if (type == 1 || type == 6)
		clear(pan);
	if (type == 2 || type == 6)
		clear(tilt);
	if (type == 3 || type == 5)
		clear(zoom);
	if (type == 4 || type == 5)
		clear(focus);
	return matched;
}

int32_t ptzfc_give_way_to_manual(ptzfc_stream_state *s, int32_t job, int32_t stream, void *param2,
				 int32_t clear_status)
{
	ptzfc_init_manual_mode(s, clear_status);
	return ptzfc_manual_mode(s, job, stream, param2);
}

int32_t ptzfc_set_automode_type(int32_t stream, int32_t automode, int32_t enable)
{
	ptzfc_center *c = centre();
	if (!c || stream < 0 || stream > 3)
		return -1;
	ptzfc_idle_flag = enable == 1 ? 0 : 1;
	if (enable && automode != 0) {
		if (automode < 0 || automode > 50 || (automode == 50 && (ai_plugin_on() || !c->initialised)))
			return -1;
		dptz_home();
		c->tracking_by_self_return = 0;
		if (automode <= 16) {
			PTZF_LOGF("(1)prepare ptzfc_set_autoscan_status()");
			return post_mode_job(PTZF_JOB_SET_AUTOSCAN_STATUS, stream, automode - 1, 1, 0);
		}
		if (automode == 17)
			return post_mode_job(PTZF_JOB_SET_SEQUENCE_STATUS, stream, 1, 0, 0);
		if (automode <= 33)
			return post_mode_job(PTZF_JOB_SET_TOUR_STATUS, stream, automode - 18, 1, 0);
		if (automode <= 49)
			return post_mode_job(PTZF_JOB_SET_PATROL_STATUS, stream, automode - 34, 1, 1);
		return post_mode_job(PTZF_JOB_SET_AUTO_TRACKING_STATUS, stream, 1, 0, 0);
	}
	if (enable)
		dptz_home();
	c->tracking_by_self_return = 0;
	ptzfc_stream_state &s = c->stream[stream];
	const int32_t state = s.state_machine;
	PTZF_LOG(" PTZFC: Set automode #%d, state:%d, enable:0", automode, state);
	/* Manual mode has nothing to end; a goto and a calibration end by
	 * themselves. */
	if (state == PTZF_STATE_MANUAL || state == PTZF_STATE_GOTO || state == PTZF_STATE_CALIBRATION)
		return -1;
	ptzfc_stop_request stop{ptzfc_next_cmd_no(c), 1, 1, 1, 0, 0};
	ptzfc_post(1, PTZF_JOB_STOP_PTZF_MOVING, 0, &stop, 1, 0);
	ptzfc_stop_request zoom{ptzfc_next_cmd_no(c), 1, 0, 0, 1, 0};
	ptzfc_post(1, PTZF_JOB_STOP_PTZF_MOVING, 0, &zoom, 1, 0);
	switch (state) {
	case PTZF_STATE_TOUR: {
		const int32_t tour = s.tour.tour;
		if (tour < 0 || tour >= PTZF_TOUR_MAX)
			return -1;
		return post_mode_job(PTZF_JOB_SET_TOUR_STATUS, stream, tour, 0, 0);
	}
	case PTZF_STATE_SEQUENCE:
		return post_mode_job(PTZF_JOB_SET_SEQUENCE_STATUS, stream, 0, 0, 0);
	case PTZF_STATE_AUTO_TRACKING:
		return c->initialised ? post_mode_job(PTZF_JOB_SET_AUTO_TRACKING_STATUS, stream, 0, 0, 0) : -1;
	case PTZF_STATE_AUTOSCAN:
		return post_mode_job(PTZF_JOB_SET_AUTOSCAN_STATUS, stream, s.scan.path, 0, 0);
	case PTZF_STATE_PATROL:
		return post_mode_job(PTZF_JOB_SET_PATROL_STATUS, stream, 0, 0, s.patrol.patrol_mode);
	case PTZF_STATE_RETURN: {
		/* The sub-mode ends itself; a sub-mode that is still running
		 * afterwards (its own job restarted it) gets the job once more. */
		int32_t r = -1;
		for (int32_t round = 0; round < 2 && (round == 0 || s.state_machine == PTZF_STATE_RETURN); round++) {
			switch (s.ret.sub_mode) {
			case PTZF_STATE_TOUR:
				r = post_mode_job(PTZF_JOB_SET_TOUR_STATUS, stream, s.tour.tour, 0, 0);
				break;
			case PTZF_STATE_SEQUENCE:
				r = post_mode_job(PTZF_JOB_SET_SEQUENCE_STATUS, stream, 0, 0, 0);
				break;
			case PTZF_STATE_AUTOSCAN:
				r = post_mode_job(PTZF_JOB_SET_AUTOSCAN_STATUS, stream, s.scan.path, 0, 0);
				break;
			case PTZF_STATE_PATROL:
				r = post_mode_job(PTZF_JOB_SET_PATROL_STATUS, stream, 0, 0, s.patrol.patrol_mode);
				break;
			case PTZF_STATE_AUTO_TRACKING:
				r = c->initialised ? post_mode_job(PTZF_JOB_SET_AUTO_TRACKING_STATUS, stream, 0, 0, 0) : -1;
				break;
			default:
				return -1;
			}
		}
		return r;
	}
	default:
		return -1;
	}
}

int32_t ptzfc_switch_by_mode_job(ptzfc_stream_state *s, int32_t job, const void *param2)
{
	if (!s || !param2)
		return PTZF_NOT_HANDLED;
	const auto *q = static_cast<const ptzfc_mode_request *>(param2);
	switch (job) {
	case PTZF_JOB_SET_TOUR_STATUS:
		return q->second ? ptzfc_switch_to_tour_mode(s, q->first, 0) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_SEQUENCE_STATUS:
		return q->first ? ptzfc_switch_to_seq_mode(s, 0) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_AUTOSCAN_STATUS:
		return q->second ? ptzfc_switch_to_scan_mode(s, q->first, q->third, 0) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_PATROL_STATUS:
		return q->second ? ptzfc_switch_to_patrol_mode(s, q->first, q->third, 0) : PTZF_NOT_HANDLED;
	case PTZF_JOB_SET_AUTO_TRACKING_STATUS:
		return q->first ? ptzfc_switch_to_auto_tracking_mode(s, 0) : PTZF_NOT_HANDLED;
	default:
		return PTZF_NOT_HANDLED;
	}
}

int32_t ptzfc_read_position_bounded(ptzfc_stream_state *s, int32_t out[4])
{
	ptzfc_center *c = centre();
	if (!c || !s || !out)
		return -1;
	const int64_t give_up = common_get_monotonic_us() + 2000000;
	for (;;) {
		ptzfc_position r{};
		r.cmd_no = ptzfc_next_cmd_no(c);
		if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, s->stream_id, &r) == 0) {
			out[0] = r.pan, out[1] = r.tilt, out[2] = r.zoom, out[3] = r.focus;
			return 0;
		}
		if (common_get_monotonic_us() >= give_up)
			return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

int32_t ptzfc_is_auto_tracking_mode(int32_t stream, int32_t *on)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised || !on || stream < 0 || stream > 3)
		return -1;
	*on = c->stream[stream].state_machine == PTZF_STATE_AUTO_TRACKING ? 1 : 0;
	return 0;
}

int32_t ptzfc_get_state_machine(uint32_t *state)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised || !state)
		return -1;
	*state = static_cast<uint32_t>(c->stream[0].state_machine);
	return 0;
}

int32_t ptzfc_move_to_position(ptzfc_stream_state *s, const int32_t position[4], int32_t speed, int32_t option,
			       const int32_t select[4], uint64_t *pan_id, uint64_t *tilt_id, uint64_t *zoom_id,
			       uint64_t *focus_id)
{
	ptzfc_center *c = centre();
	if (!c || !s || !position || !select)
		return -1;
	ptzfc_move_request r{};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.digital_flip_check = c->pan_tilt_present ? 0 : 1;
	r.wait = option;
	r.keep_focus_mode = 1;
	uint64_t *const out[4] = {pan_id, tilt_id, zoom_id, focus_id};
	{
		std::lock_guard l(c->lock);
		for (int32_t i = 0; i < 4; i++) {
			if (!select[i])
				continue;
			axis_at(r, i) = {2, static_cast<uint32_t>(speed), position[i], -999};
			if (out[i] && axis_handler(c, i))
				*out[i] = r.cmd_no;
		}
	}
	return ptzfc_pure_ptzf_moving(s, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, &r, nullptr);
}

int32_t ptzfc_move_to_preset_position(ptzfc_stream_state *s, const ptzfc_preset *p, int32_t speed, uint64_t *pan_id,
				      uint64_t *tilt_id, uint64_t *zoom_id)
{
	ptzfc_center *c = centre();
	if (!c || !s || !p)
		return -1;
	const int32_t position[4] = {p->pan, p->tilt, p->zoom, p->focus};
	ptzfc_protocol_handler *stored = nullptr;
	for_each_handler(c, [&](ptzfc_protocol_handler *h) {
		if (!stored && h->ops.goto_preset)
			stored = h;
	});
	if (stored) {
		const uint64_t id = ptzfc_next_cmd_no(c);
		{
			std::lock_guard l(c->lock);
			if (pan_id)
				*pan_id = id;
			if (tilt_id)
				*tilt_id = id;
		}
		const int32_t r = stored->ops.goto_preset(stored->object, id, s->stream_id, p->index);
		if (r == 0 || r == 1) {
			const int32_t zoom_only[4] = {0, 0, 1, 0};
			return ptzfc_move_to_position(s, position, speed, 0, zoom_only, nullptr, nullptr, zoom_id, nullptr);
		}
	}
	const int32_t ptz[4] = {1, 1, 1, 0};
	return ptzfc_move_to_position(s, position, speed, 0, ptz, pan_id, tilt_id, zoom_id, nullptr);
}

int32_t ptzfc_focus_at_preset(ptzfc_move_request *move, ptzfc_one_push_record *one_push, ptzfc_stream_state *s,
			      const int32_t position[4], int32_t speed, int32_t option, uint64_t *focus_id)
{
	ptzfc_center *c = centre();
	if (!c || !s || !c->focus_handler || !move || !one_push || !position)
		return -1;
	const int32_t st = s->state_machine;
	if (st != PTZF_STATE_GOTO && st != PTZF_STATE_TOUR && st != PTZF_STATE_SEQUENCE && st != PTZF_STATE_AUTO_TRACKING)
		return 0;
	const uint64_t id = ptzfc_next_cmd_no(c);
	if (focus_id)
		*focus_id = id;
	if (c->preset_position_mode == 1) {
		*one_push = {id, option};
		c->focus_working_mode = 1;
		return jobq_add_delay_job(c->main_queue, 10, 1, PTZF_JOB_SET_FOCUS_ONE_PUSH, s->stream_id,
					  static_cast<int64_t>(reinterpret_cast<intptr_t>(one_push)), 0);
	}
	*move = {};
	move->cmd_no = id;
	move->digital_flip_check = c->pan_tilt_present ? 0 : 1;
	move->wait = option;
	move->keep_focus_mode = 1;
	move->pan = move->tilt = move->zoom = {0, 0, 0, -999};
	move->focus = {2, static_cast<uint32_t>(speed), position[3], -999};
	return jobq_add_delay_job(c->main_queue, 10, 1, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, s->stream_id,
				  static_cast<int64_t>(reinterpret_cast<intptr_t>(move)), 0);
}

int32_t ptzfc_post_absolute_move(ptzfc_move_request *move, ptzfc_stream_state *s, const int32_t position[4],
				 int32_t zoom_speed, int32_t delay_ms, int32_t option, uint64_t *pan_id,
				 uint64_t *tilt_id, uint64_t *zoom_id)
{
	ptzfc_center *c = centre();
	if (!c || !s || !move || !position || !c->zoom_handler)
		return -1;
	*move = {};
	move->cmd_no = ptzfc_next_cmd_no(c);
	move->digital_flip_check = c->pan_tilt_present ? 0 : 1;
	move->wait = option;
	move->keep_focus_mode = 1;
	move->pan = {2, 0, position[0], -999};
	move->tilt = {2, 0, position[1], -999};
	move->zoom = {2, static_cast<uint32_t>(zoom_speed), position[2], -999};
	for (uint64_t *id : {pan_id, tilt_id, zoom_id})
		if (id)
			*id = move->cmd_no;
	return jobq_add_delay_job(c->main_queue, delay_ms, 1, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, s->stream_id,
				  static_cast<int64_t>(reinterpret_cast<intptr_t>(move)), 0);
}

/* ============================ PTZ status text ============================ */

std::atomic<int32_t> ptzfc_osd_preset_number{0};

namespace {

/* The stored title of preset number n (1-based), bounded like its record. */
std::string preset_title(int32_t n)
{
	char key[32];
	snprintf(key, sizeof key, "PresetTitle_%03d", n);
	std::string t = st_get(key).value_or("");
	if (t.size() > sizeof(ptzfc_preset::title) - 1)
		t.resize(sizeof(ptzfc_preset::title) - 1);
	return t;
}

/* What the line says while a preset is reached or shown. */
std::string goto_text(const ptzfc_stream_state &s)
{
	if (s.go.no_text)
		return {};
	const int32_t n = s.go.preset + 1;
	const std::string title = preset_title(n);
	char b[64];
	if (s.go.return_flag) {
		if (title.empty())
			snprintf(b, sizeof b, "RECOVERY HOME P %3d", n);
		else
			snprintf(b, sizeof b, "RECOVERY HOME %s", title.c_str());
	} else if (ptzfc_ai_home_flag.load() == 1) {
		snprintf(b, sizeof b, "AI HOME PRESET   %3d", n);
	} else if (title.empty()) {
		snprintf(b, sizeof b, "PRESET   %3d", n);
	} else {
		snprintf(b, sizeof b, "%s", title.c_str());
	}
	ptzfc_osd_preset_number = n;
	return b;
}

/* What the line says while a tour (its number `tour`, 1-based) or, with
 * `tour` 0, the sequence visits preset number n. */
std::string stepping_text(int32_t n, int32_t tour)
{
	const std::string title = preset_title(n);
	char head[32];
	if (tour)
		snprintf(head, sizeof head, "AUTO TOUR%2d  ", tour);
	else
		snprintf(head, sizeof head, "AUTO SEQ.    ");
	char b[80];
	if (title.empty())
		snprintf(b, sizeof b, "%sP %3d", head, n);
	else
		snprintf(b, sizeof b, "%s%s", head, title.c_str());
	ptzfc_osd_preset_number = n;
	return b;
}

std::string fmt_text(const char *fmt, int32_t n)
{
	char b[64];
	snprintf(b, sizeof b, fmt, n);
	return b;
}

/* What the line says while stream 0 returns by itself. */
std::string recovery_text(const ptzfc_center *c, const ptzfc_stream_state &s)
{
	switch (s.ret.sub_mode) {
	case PTZF_STATE_GOTO:
		return goto_text(s);
	case PTZF_STATE_TOUR:
		return fmt_text("RECOVERY TOUR %3d", s.tour.tour + 1);
	case PTZF_STATE_SEQUENCE: {
		const int32_t n = s.seq.current.index + 1;
		const std::string title = preset_title(n);
		ptzfc_osd_preset_number = n;
		return title.empty() ? fmt_text("RECOVERY SEQ. %3d", n) : "RECOVERY SEQ. " + title;
	}
	case PTZF_STATE_AUTOSCAN:
		return fmt_text("RECOVERY SCAN %3d", s.scan.path + 1);
	case PTZF_STATE_PATROL:
		if (s.patrol.patrol_mode == 1)
			return fmt_text("RECOVERY PATROL%2d", s.patrol.path + 1);
		return fmt_text("RECORD  REMAIN  %3d",
				600 - static_cast<int32_t>(ptzfc_patrol_learning_time(&s) / 1000000));
	case PTZF_STATE_AUTO_TRACKING:
		(void)c;
		return "RECOVERY TRACKING MODE";
	default:
		return {};
	}
}

} // namespace

int32_t ptzfc_update_ptzf_osd()
{
	ptzfc_center *c = centre();
	st_set("preset.name", "");
	hal_osd_refresh_osd_item(4, 1);
	std::string text;
	if (c) {
		const ptzfc_stream_state &s = c->stream[0];
		switch (s.state_machine) {
		case PTZF_STATE_MANUAL:
			if (c->preset_shown == 1)
				text = goto_text(s);
			else
				ptzfc_osd_preset_number = 0;
			break;
		case PTZF_STATE_GOTO:
			text = goto_text(s);
			break;
		case PTZF_STATE_CALIBRATION:
			break;
		case PTZF_STATE_RETURN:
			text = recovery_text(c, s);
			break;
		case PTZF_STATE_AUTO_TRACKING:
			text = c->tracking_by_self_return == 1 ? "RECOVERY TRACKING MODE" : "AUTO TRACKING MODE";
			break;
		case PTZF_STATE_TOUR:
			text = stepping_text(s.tour.run.current.index + 1, s.tour.tour + 1);
			break;
		case PTZF_STATE_SEQUENCE:
			text = stepping_text(s.seq.current.index + 1, 0);
			break;
		case PTZF_STATE_AUTOSCAN:
			text = fmt_text("AUTO  SCANNING %3d", s.scan.path + 1);
			break;
		case PTZF_STATE_PATROL:
			text = s.patrol.patrol_mode == 1
				       ? fmt_text("AUTO  PATROL   %3d", s.patrol.path + 1)
				       : fmt_text("RECORD REMAIN  %3d", 600 - static_cast<int32_t>(
										  ptzfc_patrol_learning_time(&s) / 1000000));
			break;
		default:
			PTZF_LOGF("no mapping l_stream_data->state_machine clear osd");
			ptzfc_osd_preset_number = 0;
		}
	}
	if (ptzfc_correction_text_flag.load() == 1)
		text = "Pan-Tilt Correction";
	if (text.size() > 511)
		text.resize(511);
	st_set("preset.name", text.c_str());
	return hal_osd_refresh_osd_item(4, 1);
}

int32_t ptzfc_get_current_preset_number() { return ptzfc_osd_preset_number.load(); }

int32_t ptzfc_get_osd_trigger_status()
{
	ptzfc_center *c = centre();
	return c && c->initialised ? c->eis[1].load() : 0;
}

/* ---- the API moves ---- */

int32_t ptzfc_pan_tilt_zoom_focus_moving(int32_t stream, int32_t pan_dir, int32_t tilt_dir, int32_t zoom_dir,
					 int32_t focus_dir, int32_t pan_speed, int32_t tilt_speed, int32_t zoom_speed,
					 int32_t focus_speed, int32_t digital_flip_check, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!stream_ok(c, stream))
		return -1;
	if (!pan_dir && !tilt_dir && !zoom_dir && !focus_dir) {
		PTZF_LOG("PTZFC: : All parameter is invalid");
		return -1;
	}
	const int32_t dirs[4] = {pan_dir, tilt_dir, zoom_dir, focus_dir};
	const uint32_t speeds[4] = {static_cast<uint32_t>(pan_speed), static_cast<uint32_t>(tilt_speed),
				    static_cast<uint32_t>(zoom_speed), static_cast<uint32_t>(focus_speed)};
	for (int32_t i = 0; i < 4; i++) {
		if (dirs[i] && speeds[i] > 100) {
			PTZF_LOG("PTZFC: All parameter is invalid, P:%d/%d, T:%d/%d, Z:%d/%d, F:%d/%d,", pan_dir, pan_speed,
				 tilt_dir, tilt_speed, zoom_dir, zoom_speed, focus_dir, focus_speed);
			return -1;
		}
	}
	if (focus_dir) {
		g_focus_manual = 1;
		printf("g_focus_manual = %d\n", 1);
	} else if (g_focus_manual.load() == 1 && st_int("PTMOVEFOCUSMODE") == 2) {
		ptzfc_protocol_handler *h = c->focus_handler;
		if (h && h->ops.set_focus_working_mode && h->ops.set_focus_working_mode(h->object, 0, 1, 1) == 0)
			c->focus_working_mode = 1;
		g_focus_manual = 0;
	}
	ptzfc_move_request r{};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.digital_flip_check = digital_flip_check;
	r.wait = wait;
	for (int32_t i = 0; i < 4; i++)
		axis_at(r, i) = {.mode = dirs[i] ? 1 : 0, .speed = speeds[i], .value = dirs[i], .result = -1};
	return post_and_wait(PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, stream, &r);
}

int32_t ptzfc_stop_ptzf_moving(int32_t stream, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!stream_ok(c, stream))
		return -1;
	if (!pan && !tilt && !zoom && !focus)
		return 0;
	ptzfc_stop_request r{.cmd_no = ptzfc_next_cmd_no(c), .wait = wait, .pan = pan, .tilt = tilt, .zoom = zoom, .focus = focus};
	return post_and_wait(PTZF_JOB_STOP_PTZF_MOVING, stream, &r);
}

namespace {

/* Relative (mode 3, `given` = value not 0) and absolute (mode 2, `given` =
 * a target) moves of the four axes. */
int32_t axes_move(int32_t stream, int32_t mode, const int32_t (&values)[4], const uint32_t (&speeds)[4],
		  int32_t digital_flip_check, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!stream_ok(c, stream) || !c->initialised.load())
		return -1;
	bool any = false;
	for (int32_t i = 0; i < 4; i++) {
		const bool given = mode == 3 ? values[i] != 0 : values[i] >= -999999998;
		if (!given)
			continue;
		any = true;
		if (speeds[i] > (i < 2 ? 255u : 7u))
			return -1;
	}
	if (!any)
		return -1;
	ptzfc_move_request r{};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.digital_flip_check = digital_flip_check;
	r.wait = wait;
	for (int32_t i = 0; i < 4; i++) {
		const bool given = mode == 3 ? values[i] != 0 : values[i] >= -999999998;
		axis_at(r, i) = {.mode = given ? mode : 0, .speed = speeds[i], .value = values[i], .result = -1};
	}
	return post_and_wait(PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, stream, &r);
}

int32_t zoom_only_move(int32_t stream, int32_t mode, int32_t value, uint32_t speed, int32_t digital_flip_check,
		       int32_t wait)
{
	ptzfc_center *c = centre();
	if (!stream_ok(c, stream) || !c->initialised.load())
		return -1;
	ptzfc_move_request r{};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.digital_flip_check = digital_flip_check;
	r.wait = wait;
	r.zoom_only = 1;
	const int32_t idle_value = mode == 2 ? kNoTarget : 0;
	for (int32_t i = 0; i < 4; i++)
		axis_at(r, i) = {.mode = 0, .speed = 0xFFFFFFFFu, .value = idle_value, .result = -1};
	r.zoom = {.mode = mode, .speed = speed, .value = value, .result = -1};
	return post_and_wait(PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, stream, &r);
}

} // namespace

int32_t ptzfc_relative_move(int32_t stream, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus, uint32_t pan_speed,
			    uint32_t tilt_speed, uint32_t zoom_speed, uint32_t focus_speed, int32_t digital_flip_check,
			    int32_t wait)
{
	return axes_move(stream, 3, {pan, tilt, zoom, focus}, {pan_speed, tilt_speed, zoom_speed, focus_speed},
			 digital_flip_check, wait);
}

int32_t ptzfc_absolute_move(int32_t stream, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus, uint32_t pan_speed,
			    uint32_t tilt_speed, uint32_t zoom_speed, uint32_t focus_speed, int32_t digital_flip_check,
			    int32_t wait)
{
	return axes_move(stream, 2, {pan, tilt, zoom, focus}, {pan_speed, tilt_speed, zoom_speed, focus_speed},
			 digital_flip_check, wait);
}

int32_t ptzfc_relative_zoom_move(int32_t stream, int32_t distance, uint32_t speed, int32_t digital_flip_check,
				 int32_t wait)
{
	ptzfc_center *c = centre();
	if (!stream_ok(c, stream) || !c->initialised.load() || distance == 0 || speed > 7)
		return -1;
	return zoom_only_move(stream, 3, distance, speed, digital_flip_check, wait);
}

int32_t ptzfc_absolute_zoom_move(int32_t stream, int32_t target, uint32_t speed, int32_t digital_flip_check,
				 int32_t wait)
{
	ptzfc_center *c = centre();
	if (!stream_ok(c, stream) || !c->initialised.load())
		return -1;
	if (target < -999999998)
		return 0;
	if (speed > 7)
		return -1;
	return zoom_only_move(stream, 2, target, speed, digital_flip_check, wait);
}

/* ============================ remote control ============================ */

namespace {

ptzfc_move_axis &remote_axis(ptzfc_move_request &r, int32_t i)
{
	return i == 0 ? r.pan : i == 1 ? r.tilt : i == 2 ? r.zoom : r.focus;
}

int32_t first_state(ptzfc_center *c)
{
	std::lock_guard l(c->lock);
	return c->stream[0].state_machine;
}

void remote_move(ptzfc_center *c, int32_t stream, ptzfc_move_request *source)
{
	std::lock_guard l(c->remote_mutex);
	ptzfc_move_request &q = c->remote_request;
	if (source)
		for (int32_t i = 0; i < 4; i++)
			if (remote_axis(*source, i).mode != 0)
				remote_axis(q, i) = remote_axis(*source, i);
	bool any = false;
	for (int32_t i = 0; i < 4; i++)
		any = any || remote_axis(q, i).mode != 0;
	if (!any)
		return;
	q.cmd_no = ptzfc_next_cmd_no(c);
	q.digital_flip_check = 1;
	for (int32_t i = 0; i < 4; i++) {
		ptzfc_move_axis &a = remote_axis(q, i);
		if (a.mode == 0 || static_cast<int32_t>(a.speed) >= 0)
			continue;
		const int32_t fallback = i < 3 ? c->remote_speed[i].load() : -1;
		a.speed = static_cast<uint32_t>(fallback >= 0 ? fallback : a.mode == 1 ? 7 : 255);
	}
	c->remote_moving = 1;
	ptzfc_post(1, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, stream, &q, 0, 0);
}

void remote_stop(ptzfc_center *c, int32_t stream, ptzfc_stop_request *stop)
{
	PTZF_LOGF("(2)receive remote cb, case STOP PTZF moving");
	if (!stop || c->remote_moving.load() != 1)
		return;
	c->remote_moving = 0;
	if (first_state(c) != PTZF_STATE_MANUAL)
		ptzfc_set_automode_type(stream, st_int("AUTO_MODE"), 0);
	{
		std::lock_guard l(c->lock);
		const ptzfc_stream_state &s = c->stream[0];
		printf("%s %s %d] (3)cmd_no p:%lu t:%lu z:%lu f:%lu\n", PTZF_SRC, __func__, __LINE__,
		       static_cast<unsigned long>(s.pan_moving_cmd_no), static_cast<unsigned long>(s.tilt_moving_cmd_no),
		       static_cast<unsigned long>(c->zoom_moving_cmd_no), static_cast<unsigned long>(c->focus_moving_cmd_no));
	}
	stop->cmd_no = ptzfc_next_cmd_no(c);
	ptzfc_post(1, PTZF_JOB_STOP_PTZF_MOVING, stream, stop, 1, 0);
	c->remote_moving = 0;
}

void remote_automode(ptzfc_center *c, int32_t stream, int32_t argument, int32_t *reply)
{
	int32_t wanted = argument;
	if (argument < 0) {
		const int32_t state = first_state(c);
		wanted = state == PTZF_STATE_MANUAL || state == PTZF_STATE_CALIBRATION ? 1 : 0;
	}
	ptzfc_set_automode_type(stream, st_int("AUTO_MODE"), wanted != 0 ? 1 : 0);
	if (reply) {
		const int32_t state = first_state(c);
		reply[0] = state == PTZF_STATE_MANUAL || state == PTZF_STATE_CALIBRATION ? 1 : 0;
		reply[1] = reply[2] = 0;
	}
}

const char *position_name(int32_t code)
{
	switch (code) {
	case PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION: return "PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION";
	case PTZF_REMOTE_SET_PAN_RELATIVE_POSITION: return "PTZF_REMOTE_SET_PAN_RELATIVE_POSITION";
	case PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION: return "PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION";
	default: return "PTZF_REMOTE_SET_TILT_RELATIVE_POSITION";
	}
}

int32_t remote_position_job(ptzfc_center *c, int32_t code, int32_t speed, int32_t position)
{
	every_per_interface(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		auto slot = code == PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION   ? h->ops.set_pan_absolute
			    : code == PTZF_REMOTE_SET_PAN_RELATIVE_POSITION ? h->ops.set_pan_relative
			    : code == PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION ? h->ops.set_tilt_absolute
									      : h->ops.set_tilt_relative;
		if (!slot)
			return false;
		*r = slot(h->object, 0, 0, position, speed, 1);
		return true;
	});
	return 0;
}

} // namespace

int32_t ptzfc_received_remote_control_cmd_callback(int32_t code, int32_t argument, void *record)
{
	ptzfc_center *c = centre();
	if (!c)
		return 0;
	const int32_t stream = c->stream[0].stream_id;
	switch (code) {
	case PTZF_REMOTE_MOVE:
		remote_move(c, stream, static_cast<ptzfc_move_request *>(record));
		break;
	case PTZF_REMOTE_SET_PAN_TILT_SPEED:
		c->remote_speed[0] = argument;
		c->remote_speed[1] = static_cast<int32_t>(reinterpret_cast<intptr_t>(record));
		break;
	case PTZF_REMOTE_PAN_FLIP:
		if (c->initialised) {
			ptzfc_setting_record r{ptzfc_next_cmd_no(c), 0, 0, 0};
			ptzfc_post(1, PTZF_JOB_PAN_MECHANICAL_FLIP, 0, &r, 1, 0);
		}
		break;
	case PTZF_REMOTE_SET_AUTOMODE:
		remote_automode(c, stream, argument, static_cast<int32_t *>(record));
		break;
	case PTZF_REMOTE_FOCUS_ONE_PUSH: {
		PTZF_LOGF("global_enable:%d global_focus:%d", c->initialised.load(), c->global_focus);
		ptzfc_one_push_record r{ptzfc_next_cmd_no(c), 0};
		ptzfc_post(1, PTZF_JOB_SET_FOCUS_ONE_PUSH, 0, &r, 1, 0);
		break;
	}
	case PTZF_REMOTE_STOP:
		remote_stop(c, stream, static_cast<ptzfc_stop_request *>(record));
		break;
	case PTZF_REMOTE_GOTO_PRESET: {
		if (!record)
			break;
		auto *out = static_cast<ptzfc_preset *>(record);
		if (static_cast<uint32_t>(argument) > 255) {
			*out = {};
			out->index = argument;
			break;
		}
		*out = c->data[stream].preset[argument];
		ptzfc_goto_preset_by_index(stream, argument, 1);
		break;
	}
	case PTZF_REMOTE_SET_PRESET: {
		if (!record)
			break;
		auto *r = static_cast<ptzfc_remote_preset_record *>(record);
		if (static_cast<uint32_t>(argument) > 255) {
			r->dwell = r->speed = 0;
			break;
		}
		char title[sizeof r->title + 1] = {};
		memcpy(title, r->title, sizeof r->title);
		ptzfc_set_preset_by_cur_pos(stream, argument, r->dwell, r->speed, title);
		const ptzfc_preset &p = c->data[stream].preset[argument];
		r->dwell = p.dwell;
		r->speed = p.speed;
		break;
	}
	case PTZF_REMOTE_TOGGLE_DAY_NIGHT: {
		/* A swap: DAYORNIGHT is 1 by day, so day goes to night (colour
		 * mode 1, mode 2) and night to day. Keyed the other way round the
		 * keyboard would only ever confirm the state the camera is in. */
		const int32_t curve = st_int("IRCurve");
		if (st_int("DAYORNIGHT") != 0) {
			img_function_set(0, IMG_FUNCTION_COLORMODE, 1, 0, 0);
			ptzfc_set_day_night_mode(2, 0, curve, 0, 1);
		} else {
			img_function_set(0, IMG_FUNCTION_COLORMODE, 0, 0, 0);
			ptzfc_set_day_night_mode(1, 0, curve, 0, 1);
		}
		break;
	}
	case PTZF_REMOTE_SET_DEFAULT_SPEEDS:
		if (record) {
			const auto *v = static_cast<const int32_t *>(record);
			for (int32_t i = 0; i < 3; i++)
				c->remote_speed[i] = v[i];
		}
		break;
	case PTZF_REMOTE_SET_PAN_ABSOLUTE_POSITION:
	case PTZF_REMOTE_SET_PAN_RELATIVE_POSITION:
	case PTZF_REMOTE_SET_TILT_ABSOLUTE_POSITION:
	case PTZF_REMOTE_SET_TILT_RELATIVE_POSITION: {
		const bool relative =
			code == PTZF_REMOTE_SET_PAN_RELATIVE_POSITION || code == PTZF_REMOTE_SET_TILT_RELATIVE_POSITION;
		const int32_t position = relative ? static_cast<int16_t>(argument & 0xFFFF) : argument;
		const int32_t speed = static_cast<int32_t>(reinterpret_cast<intptr_t>(record));
		PTZF_LOGF("case %s: pos:%ld speed:%ld", position_name(code), static_cast<long>(position),
			  static_cast<long>(speed));
		/* Posted, not called here: the receive thread must not block for
		 * the whole move, nor wait for a reply that it alone would read
		 * when the head shares the keyboards' port. */
		jobq_add_job(c->main_queue, 1, PTZF_JOB_REMOTE_POSITION,
			     static_cast<int64_t>(static_cast<uint32_t>(code)) |
				     (static_cast<int64_t>(static_cast<uint32_t>(speed)) << 32),
			     position, 0, 0);
		break;
	}
	default:
		/* 0, 9, 10, 11 and codes above 17: nothing to do here. */
		break;
	}
	return 0;
}

int32_t ptzfc_set_camera_id(int32_t id)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	std::atomic_ref<int32_t>(c->camera_address).store(id);
	return 0;
}

int32_t ptzfc_set_rs485_protocol(int32_t protocol)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	std::atomic_ref<int32_t>(c->keyboard_protocol).store(protocol);
	return 0;
}

int32_t ptzfc_set_ext485_baud(int32_t index)
{
	ptzfc_center *c = centre();
	if (!c || index < 0 || index > 2)
		return -1;
	const int32_t code = 2 - index;
	for_each_handler(c, [&](ptzfc_protocol_handler *h) {
		if (h->ops.set_ext485_baud)
			h->ops.set_ext485_baud(h->object, code, code);
	});
	return 0;
}

int32_t ptzfc_execute_keyboard_command_data(int32_t kind, const uint8_t *data, int32_t length, int32_t, int32_t)
{
	if (kind != 3 || !data || length == 0)
		return -1;
	ptzfc_center *c = centre();
	tavikztp2_data *d = tavikztp2_create(nullptr, nullptr, ptzfc_received_remote_control_cmd_callback,
					     c ? std::atomic_ref<int32_t>(c->camera_address).load() : 0, -1);
	ptzfc_protocol_ops ops{};
	tavikztp2_fill_ops(d, &ops);
	const int32_t r = ops.parse_received_data ? ops.parse_received_data(d, data, length, nullptr) : -1;
	tavikztp2_free(d);
	return r;
}

namespace {

int32_t post_pan_tilt_job(int32_t job, int32_t stream, int32_t value)
{
	ptzfc_center *c = centre();
	if (!c || !c->pan_tilt_present)
		return -1;
	ptzfc_setting_record r{ptzfc_next_cmd_no(c), value, 0, 0};
	return ptzfc_post(1, job, stream, &r, 1, 0);
}

} // namespace

int32_t ptzfc_initialize_pan_tilt(int32_t stream, int32_t value)
{
	return post_pan_tilt_job(PTZF_JOB_INITIALIZE_PAN_TILT, stream, value);
}

int32_t ptzfc_pan_tilt_correction(int32_t stream, int32_t value)
{
	return post_pan_tilt_job(PTZF_JOB_PAN_TILT_CORRECTION, stream, value);
}

int32_t ptzfc_get_extio_input_status()
{
	ptzfc_center *c = centre();
	return c ? c->extio_stable.load() : 0;
}

int32_t ptzfc_set_extio_digital_output(int32_t bits)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised)
		return -1;
	return ptzfc_post(1, PTZF_JOB_SET_DIGIT_OUTPUT_STATUS, static_cast<int64_t>(ptzfc_next_cmd_no(c)),
			  reinterpret_cast<const void *>(static_cast<intptr_t>(bits)), 1, 0);
}

/* ======================= focus, lens and head settings ======================= */

std::atomic<int32_t> ptzfc_lens_init_osd_flag{0};

namespace {

/* One setting job with a fresh number and the value as its record word. */
int32_t post_setting_job(int32_t job, int32_t value)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	return ptzfc_post(1, job, static_cast<int64_t>(ptzfc_next_cmd_no(c)),
			  reinterpret_cast<const void *>(static_cast<intptr_t>(value)), 1, 0);
}

int32_t post_out_job(int32_t job, int32_t *out)
{
	ptzfc_center *c = centre();
	if (!c || !out)
		return -1;
	return ptzfc_post(1, job, static_cast<int64_t>(ptzfc_next_cmd_no(c)), out, 1, 0);
}

} // namespace

int32_t ptzfc_set_focus_sensitivity(int32_t value) { return post_setting_job(PTZF_JOB_SET_FOCUS_SENSITIVITY, value); }
int32_t ptzfc_set_focus_mode(int32_t value) { return post_setting_job(PTZF_JOB_SET_AUTO_FOCUS_MODE, value); }
int32_t ptzfc_set_auto_focus_search(int32_t value) { return post_setting_job(PTZF_JOB_SET_AUTO_FOCUS_SEARCH, value); }
int32_t ptzfc_set_focus_near_limit(int32_t value) { return post_setting_job(PTZF_JOB_SET_FOCUS_NEAR_LIMIT, value); }
int32_t ptzfc_set_turbo_speed(int32_t value) { return post_setting_job(PTZF_JOB_SET_TURBO_SPEED, value); }
int32_t ptzfc_set_motor_power_saving(int32_t value) { return post_setting_job(PTZF_JOB_SET_MOTOR_POWER_SAVING, value); }
int32_t ptzfc_set_vertical_limit(int32_t value) { return post_setting_job(PTZF_JOB_SET_VERTICAL_LIMIT, value); }
int32_t ptzfc_set_mount_mode(int32_t value) { return post_setting_job(PTZF_JOB_SET_PTZ_MOUNT_MODE, value); }
int32_t ptzfc_set_gyro_tilt(int32_t value) { return post_setting_job(PTZF_JOB_SET_GYRO_TILT, value); }
int32_t ptzfc_set_gyro_pan(int32_t value) { return post_setting_job(PTZF_JOB_SET_GYRO_PAN, value); }
int32_t ptzfc_set_stabilization_calibration(int32_t value)
{
	return post_setting_job(PTZF_JOB_SET_STABILIZATION_CALIBRATION, value);
}
int32_t ptzfc_set_stabilization_correction(int32_t value)
{
	return post_setting_job(PTZF_JOB_SET_STABILIZATION_CORRECTION, value);
}
int32_t ptzfc_get_stabilization_calibration() { return post_setting_job(PTZF_JOB_GET_STABILIZATION_CALIBRATION, 0); }
int32_t ptzfc_read_pitch_angle(int32_t *out) { return post_out_job(PTZF_JOB_READ_PITCH_ANGLE, out); }
int32_t ptzfc_read_yaw_angle(int32_t *out) { return post_out_job(PTZF_JOB_READ_YAW_ANGLE, out); }

int32_t ptzfc_set_pt_calibration(int32_t a, int32_t b, int32_t v)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	const uint64_t n = ptzfc_next_cmd_no(c);
	ptzfc_setting_record r = {n, a, b, v};
	return ptzfc_post(1, PTZF_JOB_SET_CALIBRATION, static_cast<int64_t>(n), &r, 1, 0);
}

int32_t ptzfc_focus_one_push_af(int32_t value)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	PTZF_LOGF("global_enable:%d global_focus:%d", c->initialised.load(), 0);
	ptzfc_one_push_record r = {ptzfc_next_cmd_no(c), value};
	return ptzfc_post(1, PTZF_JOB_SET_FOCUS_ONE_PUSH, 0, &r, 1, 0);
}

int32_t ptzfc_initialize_lens(int32_t value)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised)
		return -1;
	ptzfc_lens_init_osd_flag = 1;
	st_set("preset.name", "Lens Initialize");
	hal_osd_refresh_osd_item(4, 1);
	ptzfc_setting_record r = {ptzfc_next_cmd_no(c), value, 0, 0};
	return ptzfc_post(1, PTZF_JOB_INITIALIZE_LENS, 0, &r, 1, 0);
}

int32_t ptzfc_set_preset_position_mode(int32_t value)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	st_set_int("PRESETPOSITION", value == 1 ? 1 : 0);
	st_commit();
	c->preset_position_mode = value;
	return 0;
}

int32_t ptzfc_set_pt_move_focus_mode(int32_t value)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	/* Runs on the caller's thread: the module is asked with number 0. */
	auto working_mode = [c](int32_t mode) {
		ptzfc_protocol_handler *h = c->focus_handler;
		if (h && h->ops.set_focus_working_mode && h->ops.set_focus_working_mode(h->object, 0, mode, 1) == 0)
			c->focus_working_mode = mode;
	};
	switch (value) {
	case 0:
		working_mode(2);
		c->pt_move_focus_mode = 2;
		break;
	case 1:
		c->focus_working_mode = 3;
		c->pt_move_focus_mode = 3;
		break;
	case 2:
		working_mode(1);
		c->pt_move_focus_mode = 1;
		break;
	default:
		c->pt_move_focus_mode = 0;
	}
	st_set_int("PTMOVEFOCUSMODE", value);
	st_commit();
	return 0;
}

int32_t ptzfc_get_focus_working_mode(uint64_t cmd, int32_t *out)
{
	if (visca_fw_version_number < 3230000) {
		PTZF_LOGF("No");
		return 0;
	}
	PTZF_LOGF("Yes");
	ptzfc_center *c = centre();
	ptzfc_protocol_handler *h = c ? c->focus_handler : nullptr;
	if (!h || !h->ops.get_focus_working_mode || !out)
		return -1;
	return h->ops.get_focus_working_mode(h->object, cmd, out) == 0 ? 0 : -1;
}

int32_t ptzfc_restore_last_focus_setting()
{
	const std::pair<const char *, int32_t> gates[] = {{"ai.plugin", 1}, {"AUTO_MODE", 50}, {"AUTO_MODE_STATUS", 1}};
	for (const auto &[key, wanted] : gates) {
		const int32_t v = st_int(key);
		if (v != wanted)
			return v;
	}
	const int32_t focus = st_int("LAST.FOCUS"), afsen = st_int("LAST.AFSEN"),
		      search = st_int("LAST.AutoFocusSearch"), near = st_int("LAST.NEARLIMIT"),
		      pt_mode = st_int("LAST.PTMOVEFOCUSMODE");
	PTZF_LOGF("============= Restore last user setting value ================");
	post_setting_job(PTZF_JOB_SET_AUTO_FOCUS_MODE, focus);
	post_setting_job(PTZF_JOB_SET_FOCUS_SENSITIVITY, afsen);
	post_setting_job(PTZF_JOB_SET_AUTO_FOCUS_SEARCH, search);
	post_setting_job(PTZF_JOB_SET_FOCUS_NEAR_LIMIT, near + 1);
	return ptzfc_set_pt_move_focus_mode(pt_mode);
}

/* ============================ flip, mirror and EIS ============================ */

std::atomic<int32_t> ptzfc_vin_mirror_mode{0};

namespace {

std::atomic<ptzfc_system_fn> g_ptzf_system{nullptr};

int32_t shell(const char *command)
{
	PTZF_LOG("cmd:%s", command);
	fflush(stdout);
	ptzfc_system_fn f = g_ptzf_system.load();
	return f ? f(command) : system(command);
}

/* The stream flips of the encoder, four streams in their buffer order. */
void encoder_hflip(int32_t on)
{
	static const char *const streams[4] = {"-A -b0", "-B -b3", "-C -b2", "-D -b1"};
	for (const char *s : streams) {
		char line[96];
		snprintf(line, sizeof line, "/usr/local/bin/test_encode %s --hflip %d", s, on ? 1 : 0);
		shell(line);
	}
}

/* Every handler offering set_image_flip; false at the first refusal. */
bool handlers_image_flip(ptzfc_center *c, uint64_t cmd, int32_t on)
{
	return every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		       return h->ops.set_image_flip && ((*r = h->ops.set_image_flip(h->object, cmd, on)), true);
	       }) == 0;
}

/* Stream 0's positions through the position job (10 tries) and the masks
 * drawn for them; the cached ones stay when the read fails. The read runs
 * on the job thread, which owns the stream records. */
void read_stream0_position(ptzfc_center *c)
{
	ptzfc_position pos;
	pos.cmd_no = ptzfc_next_cmd_no(c);
	pos.retries = 10;
	if (jobq_add_job(c->main_queue, 1, PTZF_JOB_GET_PTZF_POS, 0,
			 static_cast<int64_t>(reinterpret_cast<intptr_t>(&pos)), 1, 0) == 0)
		ptzf_privacy_update_by_position(pos.pan, pos.tilt, pos.zoom);
}

void load_privacy_masks(ptzfc_center *c)
{
	char key[32];
	for (int32_t i = 0; i < c->mask_max && i < PTZF_MASK_ROOM; i++) {
		ptzfc_privacy_mask &m = c->masks[i];
		auto get = [&](const char *fmt) {
			snprintf(key, sizeof key, fmt, i + 1);
			return st_int(key);
		};
		m.set = get("MaskSet_%02d");
		m.enable = get("MaskEnable_%02d");
		m.width = get("MaskHsize_%02d");
		m.height = get("MaskVsize_%02d") - 1;
		snprintf(key, sizeof key, "PTZF_MaskPos_%02d", i + 1);
		const std::string pos = st_get(key).value_or("").substr(0, 24);
		int32_t *const out[3] = {&m.pan, &m.tilt, &m.zoom};
		const char *p = pos.c_str();
		bool ok = true;
		for (int32_t k = 0; k < 3 && ok; k++) {
			char *end = nullptr;
			errno = 0;
			const long v = strtol(p, &end, 10);
			ok = end != p && errno == 0 && v >= INT32_MIN && v <= INT32_MAX && (*end == (k < 2 ? ',' : '\0'));
			*out[k] = ok ? static_cast<int32_t>(v) : PTZF_EMPTY;
			p = end + 1;
		}
		if (!ok)
			m.set = 0; /* a mask without a readable place is not drawn */
		usleep(30);
	}
}

void reapply_masks(ptzfc_center *c)
{
	ptzf_privacy_update_by_position(c->stream[0].pan, c->stream[0].tilt, c->stream[0].zoom);
}

int32_t flip_job(ptzfc_center *c, int32_t job, int32_t stream, const ptzfc_setting_record *r)
{
	ptzfc_stream_state *s = &c->stream[stream];
	switch (job) {
	case PTZF_JOB_SET_MECHANICAL_FLIP_INFO:
		return ptzfc_job_set_mechanical_flip_info(r->cmd_no, r->value, r->value2, r->value3);
	case PTZF_JOB_PAN_MECHANICAL_FLIP:
		return ptzfc_job_pan_mechanical_flip(s, r->cmd_no, r->value);
	case PTZF_JOB_SET_DIGITAL_FLIP_STATUS:
		return ptzfc_job_set_digital_flip_status(s, r->cmd_no, r->value, 1);
	default:
		return ptzfc_job_set_flip_mode(s, r->cmd_no, r->value);
	}
}

const char *tv_out_command()
{
	return st_int("sensor0.ntsc") != 0 ? "/usr/local/bin/test_vout --cvbs 480i --vf n"
					   : "/usr/local/bin/test_vout --cvbs 576i --vf n";
}

} // namespace

void ptzfc_set_system_function(ptzfc_system_fn fn) { g_ptzf_system = fn; }

int32_t ptzfc_job_set_mechanical_flip_info(uint64_t cmd, int32_t mode, int32_t angle, int32_t down_limit)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	int32_t last = 0;
	/* Per operation, the first handler of each interface that offers it. */
	auto each_interface = [&](auto offered, auto call) {
		for (ptzfc_interface *itf : c->interfaces) {
			std::vector<ptzfc_protocol_handler *> handlers;
			{
				std::lock_guard l(itf->lock);
				handlers = itf->handlers;
			}
			for (ptzfc_protocol_handler *h : handlers)
				if (offered(h)) {
					last = call(h);
					break;
				}
		}
	};
	each_interface([](ptzfc_protocol_handler *h) { return h->ops.set_flip_angle != nullptr; },
		       [&](ptzfc_protocol_handler *h) { return h->ops.set_flip_angle(h->object, cmd, angle / 100); });
	each_interface([](ptzfc_protocol_handler *h) { return h->ops.set_flip_down_limit != nullptr; },
		       [&](ptzfc_protocol_handler *h) { return h->ops.set_flip_down_limit(h->object, cmd, down_limit); });
	each_interface([](ptzfc_protocol_handler *h) { return h->ops.set_mechanical_flip_mode != nullptr; },
		       [&](ptzfc_protocol_handler *h) {
			       int32_t r = h->ops.set_mechanical_flip_mode(h->object, cmd, mode);
			       PTZF_LOGF("PTZFC: Set ME flip mode, mode:%d, result:%d", mode, r);
			       return r;
		       });
	return last == 0 ? 0 : -1;
}

int32_t ptzfc_job_pan_mechanical_flip(ptzfc_stream_state *s, uint64_t cmd, int32_t value)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	uint32_t last = 0;
	for_each_handler(c, [&](ptzfc_protocol_handler *h) {
		if (!h->ops.pan_mechanical_flip)
			return;
		ptzfc_moving_status q{};
		q.cmd_no = cmd;
		q.ask[0] = 1;
		q.axis[0].refresh = 1;
		ptzfc_job_get_moving_status(s->stream_id, &q);
		if (q.axis[0].mode != 0)
			ptzfc_pure_stop_moving(s->stream_id, cmd, 1, 0, 0, 0, 1);
		{
			std::lock_guard l(c->lock);
			s->pan_moving_cmd_no = cmd;
		}
		last = static_cast<uint32_t>(h->ops.pan_mechanical_flip(h->object, cmd, value));
	});
	PTZF_LOGF("after flip, osd status...");
	c->preset_shown = 0;
	ptzfc_update_ptzf_osd();
	return last > 1 ? -1 : 0;
}

int32_t ptzfc_set_image_flip(ptzfc_stream_state *s, uint64_t cmd, int32_t on)
{
	ptzfc_center *c = centre();
	if (!c || !s || !c->image_flip_supported)
		return -1;
	if (!handlers_image_flip(c, cmd, on))
		return -1;
	encoder_hflip(on);
	s->image_flip = on;
	return 0;
}

int32_t ptzfc_job_set_digital_flip_status(ptzfc_stream_state *s, uint64_t cmd, int32_t on, int32_t save)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	if (every_first_failure(c, [&](ptzfc_protocol_handler *h, int32_t *r) {
		    return h->ops.set_digital_flip && ((*r = h->ops.set_digital_flip(h->object, cmd, on)), true);
	    }) != 0)
		return -1;
	const int32_t model = st_int("MODEL_TYPE");
	const bool z = c->molvex_25x != 0, sm = model == 285 || model == 288 || model == 294, two = two_mount();
	std::vector<const char *> lines;
	int32_t mirror;
	const char *vin0 = "/usr/local/bin/test_vin -m 0", *vin3 = "/usr/local/bin/test_vin -m 3",
		   *settvout = "/etc/init.d/settvout &";
	if (!on && two) {
		lines = {c->mount_mode == 0 ? vin3 : vin0};
		mirror = c->mount_mode == 0 ? 3 : 0;
	} else if (!on && z && st_int("WEB_LOGO") != 74 && !sm) {
		lines = {vin3, tv_out_command(), settvout};
		mirror = 3;
	} else if (!on && z) {
		lines = {vin0, settvout};
		mirror = 3;
	} else if (!on) {
		lines = {vin0, settvout};
		mirror = 0;
	} else if (z) {
		lines = {sm ? vin3 : vin0, tv_out_command(), settvout};
		mirror = 0;
	} else {
		lines = {vin3, settvout};
		mirror = 3;
	}
	for (const char *l : lines)
		shell(l);
	ptzfc_vin_mirror_mode = mirror;
	/* The state first: the position read below follows the tilt with this
	 * very job and must find the flip already done. */
	s->digital_flip = on;
	if (save) {
		s->saved_digital_flip = on;
		st_set_int("CAMERA_FLIP", on);
	}
	if (two) {
		ptzf_privacy_set_mask_color(c->mask_color_current);
		ptzf_privacy_forget_position();
		read_stream0_position(c);
		PTZF_LOGF("complementlly draw_privacy mask");
		reapply_masks(c);
	}
	return 0;
}

int32_t ptzfc_job_set_flip_mode(ptzfc_stream_state *s, uint64_t cmd, int32_t mode)
{
	ptzfc_center *c = centre();
	if (!c || !s)
		return -1;
	PTZF_LOGF("set flip mode:%d", mode);
	const bool known = mode >= 0 && mode <= 3;
	const int32_t angle = !known ? 0 : mode == 1 ? c->tilt_max : 9000;
	if (ptzfc_job_set_mechanical_flip_info(cmd, known ? mode : 0, angle, 0) != 0)
		return -1;
	c->flip_mode = mode;
	if (mode == 1) {
		ptzf_privacy_set_mask_color(c->mask_color_current);
		ptzf_privacy_forget_position();
		/* The read applies the same rule; the body runs here only when it
		 * could not (so the sensor is switched once). */
		read_stream0_position(c);
		const int32_t tilt = c->stream[0].tilt;
		const int32_t on = tilt >= 9001 && tilt <= 26999 ? 1 : 0;
		if (s->digital_flip != on)
			ptzfc_job_set_digital_flip_status(s, cmd, on, 0);
		reapply_masks(c);
	} else {
		if (c->image_flip_supported)
			ptzfc_set_image_flip(s, cmd, 0);
		ptzfc_job_set_digital_flip_status(s, cmd, 0, 0);
		PTZF_LOG("updata pricacymask");
		/* The head settles before the masks are placed again. */
		sleep(3);
		read_stream0_position(c);
		reapply_masks(c);
		ptzf_privacy_set_mask_color(c->mask_color_current);
	}
	for (int32_t i = 0; i <= 10; i++)
		jobq_add_delay_job(c->main_queue, 1 + 100 * i, 3, PTZF_JOB_GET_PTZF_POS, s->stream_id, 0, 0);
	return 0;
}

int32_t ptzfc_set_flip_mode(int32_t stream, int32_t mode)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	PTZF_LOGF("flip_mode:%d", mode);
	ptzfc_setting_record r = {ptzfc_next_cmd_no(c), mode, 0, 0};
	return ptzfc_post(1, PTZF_JOB_SET_FLIP_MODE, stream, &r, 1, 0);
}

int32_t ptzfc_reset_digital_flip()
{
	sleep(1);
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	ptzfc_setting_record r = {ptzfc_next_cmd_no(c), 0, 1, 0};
	return ptzfc_post(1, PTZF_JOB_SET_DIGITAL_FLIP_STATUS, 0, &r, 1, 0);
}

int32_t ptzfc_set_pan_mechanical_flip(int32_t stream, int32_t value)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised)
		return -1;
	ptzfc_setting_record r = {ptzfc_next_cmd_no(c), value, 0, 0};
	return ptzfc_post(1, PTZF_JOB_PAN_MECHANICAL_FLIP, stream, &r, 1, 0);
}

int32_t ptzfc_get_flip_mode_from_nvram()
{
	const int32_t angle = st_int("ptz_VOperateAngle"), flip = st_int("ptz_VFlipFunc"),
		      down = st_int("ptz_VDownLimitFlip");
	PTZF_LOGF("voperate_angle:%d vflip_flag:%d vdown_limit_flip:%d", angle, flip, down);
	return flip;
}

int32_t ptzfc_execute_eis()
{
	int32_t vin_w = 0, vin_h = 0, w = 0, h = 0;
	const bool sizes = ptzf_privacy_main_buffer_size(&vin_w, &vin_h, &w, &h) == 0;
	if (st_int("factory.ptz.eis") != 1 || st_int("sensor0.hdr") != 0) {
		if (st_int("EIS") == 1)
			st_set_int("EIS", 0);
		return 0;
	}
	if (st_int("EIS") != 1)
		return shell("echo 0 > /tmp/eis_on_off");
	/* Without the buffer's size there is nothing sensible to warp. */
	if (!sizes || w <= 0 || h <= 0) {
		PTZF_LOGF("main buffer size unknown, eis not started");
		return -1;
	}
	char cmd[128];
	snprintf(cmd, sizeof cmd, "/usr/local/bin/test_eis_warp -c 300 -F 5200 -t 0.00001 -e %dx%d &", w, h);
	PTZF_LOGF("eis_cmd:%s", cmd);
	shell("echo 1 > /tmp/eis_on_off");
	usleep(300000);
	PTZF_LOGF("get cgi eis=1, cmd:%s", cmd);
	return shell(cmd);
}

/* ============================== click-to-centre ============================== */

namespace {

constexpr float kDeg = 3.14159265358979f / 180.0f;

float wrap360(float a)
{
	while (a < 0)
		a += 360;
	while (a >= 360)
		a -= 360;
	return a;
}

float trunc2(float v) { return std::trunc(v * 100) / 100; }

/* Job 57's record travels as values (nothing to free if the queue drops
 * it): x and y in 16 bits each, the speed above them. */
int64_t pack_point(int32_t x, int32_t y, int32_t speed)
{
	auto u16 = [](int32_t v) { return static_cast<uint64_t>(static_cast<uint16_t>(std::clamp(v, -32768, 32767))); };
	return static_cast<int64_t>(u16(x) | u16(y) << 16 | static_cast<uint64_t>(static_cast<uint32_t>(speed)) << 32);
}

int32_t center_on_point_job(ptzfc_center *c, int32_t stream, int64_t packed)
{
	const int32_t speed = static_cast<int32_t>(static_cast<uint64_t>(packed) >> 32);
	int32_t x = static_cast<int16_t>(packed & 0xFFFF), y = static_cast<int16_t>((packed >> 16) & 0xFFFF);
	/* Without a field-of-view table there is no geometry (logged once). */
	if (!c->fov_table || c->fov_length <= 0) {
		static std::atomic<bool> told{false};
		if (!told.exchange(true))
			PTZF_LOGF("no zoom field-of-view table: no centring");
		return -1;
	}
	ptzfc_stream_state &s = c->stream[stream];
	if (c->molvex_25x && two_mount()) {
		y = 100 - y;
	} else {
		if (s.image_flip)
			x = 100 - x;
		if (s.digital_flip)
			y = 100 - y;
	}
	/* A silent head would hold the main queue for good: give up after 2 s. */
	const int64_t give_up = common_get_monotonic_us() + 2000000;
	ptzfc_position pos;
	for (;;) {
		pos = {};
		pos.cmd_no = ptzfc_next_cmd_no(c);
		pos.preset_job = 1;
		pos.retries = 10;
		if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, stream, &pos) == 0)
			break;
		if (common_get_monotonic_us() >= give_up)
			return -1;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	/* The zoom position indexes the table; outside it the nearest entry. */
	const ptzfc_fov &fov = c->fov_table[std::clamp(pos.zoom, 0, c->fov_length - 1)];
	int32_t pan = 0, tilt = 0;
	ptzfc_center_point_angles(pos.pan, pos.tilt, fov.h, fov.v, x, y, s.digital_flip, &pan, &tilt);
	printf("pan = %d, tilt = %d, speed = %d\n", pan, tilt, speed);
	constexpr int32_t none = -999999999;
	ptzfc_move_request r{};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.pan = {pan <= none ? 0 : 2, static_cast<uint32_t>(speed), pan, -1};
	r.tilt = {tilt <= none ? 0 : 2, static_cast<uint32_t>(speed), tilt, -1};
	r.zoom = {0, 0, none, -1};
	r.focus = {0, 0, none, -1};
	return ptzfc_pure_ptzf_moving(&s, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, &r, nullptr);
}

} // namespace

void ptzfc_center_point_angles(int32_t pan, int32_t tilt, float h, float v, int32_t x, int32_t y,
			       int32_t digital_flip, int32_t *new_pan, int32_t *new_tilt)
{
	const float p = static_cast<float>(pan) / 100, t = static_cast<float>(tilt) / 100;
	const float dx = std::trunc(static_cast<float>(x) - 50), dy = std::trunc(static_cast<float>(y) - 50);
	float a = p, e = t;
	if ((dx != 0 || dy != 0) && v > 0) {
		const float r = 50 / std::sin(v / 2 * kDeg);
		const float u = dx * h / v;
		/* Outside the view's circle there is no root: the plane at 0. */
		const float rest = r * r - (u * u + dy * dy);
		const float d = rest > 0 ? std::sqrt(rest) : 0;
		const float ct = std::cos((90 - t) * kDeg), st = std::sin((90 - t) * kDeg);
		const float a1 = dy * ct - d * st;
		const float z = dy * st + d * ct;
		const float k = -4.371139e-08f;
		const float xx = u * k - a1, yy = u + a1 * k;
		const float n = std::sqrt(yy * yy + xx * xx + z * z);
		if (n > 0) {
			const float w = std::fmod(std::acos(std::clamp(z / n, -1.0f, 1.0f)) / kDeg, 360.0f);
			const float sw = std::sin(w * kDeg);
			const float b = std::clamp(sw != 0 ? (xx / n) / sw : 1.0f, -1.0f, 1.0f);
			const float g = trunc2(std::acos(b) / kDeg);
			e = 90 - trunc2(w);
			if (xx == 0 || yy == 0) {
				a = p + g;
			} else {
				const float f = trunc2(wrap360(std::atan(yy / xx) / kDeg));
				a = p + f;
				if (f != g && b < 0)
					a += 180;
			}
			a = wrap360(a);
		}
	}
	if (!digital_flip) {
		*new_pan = static_cast<int32_t>(std::trunc(a * 100));
		*new_tilt = static_cast<int32_t>(std::trunc(e * 100));
		return;
	}
	if (pan < 18000 || a > 180)
		a -= 180;
	else
		a += 180;
	int32_t np = static_cast<int32_t>(std::trunc((static_cast<float>(pan) - a * 100) + static_cast<float>(pan)));
	if (np < 0)
		np += 36000;
	else if (np >= 36000)
		np -= 36000;
	*new_pan = np;
	*new_tilt = static_cast<int32_t>(std::trunc((180 - e) * 100));
}

int32_t ptzfc_center_on_point(int32_t stream, int32_t x, int32_t y, int32_t speed)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	ptzfc_osd_preset_number = 0;
	return jobq_add_job(c->main_queue, 1, PTZF_JOB_CENTER_ON_POINT, stream, pack_point(x, y, speed), 0, 1);
}

/* ========================== privacy-mask editing ========================== */

namespace {

/* Flags of the form: a new mask is being placed, a clear is forced, and a
 * new mask was cleared (masks are then stored unset; nothing resets it). */
std::atomic<int32_t> g_mask_new{0}, g_mask_force_clear{0}, g_mask_cleared_new{0};
/* Job 58's record, handed to the job 59 it posts. */
ptzfc_privacy_mask_request g_edit_request{};

/* The handler of the in-module masks: per interface the first offering the
 * enable, the last such interface winning; none without a head. */
ptzfc_protocol_handler *mask_handler(ptzfc_center *c)
{
	if (!c->pan_tilt_present)
		return nullptr;
	ptzfc_protocol_handler *found = nullptr;
	for (ptzfc_interface *itf : c->interfaces) {
		std::lock_guard l(itf->lock);
		for (ptzfc_protocol_handler *h : itf->handlers)
			if (h->ops.set_privacy_mask_enable) {
				found = h;
				break;
			}
	}
	return found;
}

/* Stream 0's position for the masks; a silent head is given 2 s. */
bool mask_position(ptzfc_center *c, ptzfc_position *pos)
{
	const int64_t give_up = common_get_monotonic_us() + 2000000;
	for (;;) {
		*pos = {};
		pos->cmd_no = ptzfc_next_cmd_no(c);
		pos->retries = 10;
		if (ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, 0, pos) == 0)
			return true;
		if (common_get_monotonic_us() >= give_up)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

void redraw_masks(ptzfc_center *c)
{
	ptzf_privacy_forget_position();
	ptzfc_position pos;
	if (mask_position(c, &pos))
		ptzf_privacy_update_by_position(pos.pan, pos.tilt, pos.zoom);
}

void mask_key(const char *fmt, int32_t index, const std::string &value)
{
	char key[32];
	snprintf(key, sizeof key, fmt, index + 1);
	st_set(key, value.c_str());
}

void store_mask_keys(const ptzfc_privacy_mask &m, int32_t i)
{
	mask_key("MaskEnable_%02d", i, std::to_string(m.enable));
	mask_key("MaskHsize_%02d", i, std::to_string(m.width));
	mask_key("MaskVsize_%02d", i, std::to_string(m.height + 1));
	mask_key("PTZF_MaskPos_%02d", i,
		 std::to_string(m.pan) + "," + std::to_string(m.tilt) + "," + std::to_string(m.zoom));
	mask_key("MaskSet_%02d", i, std::to_string(m.set));
}

void cancel_edit(ptzfc_protocol_handler *h, uint64_t cmd)
{
	if (h->ops.cancel_privacy_mask_edit_mode)
		h->ops.cancel_privacy_mask_edit_mode(h->object, cmd, 1);
}

/* Job 58: edit mask n. */
int32_t mask_edit_mode_job(ptzfc_center *c, int32_t n)
{
	ptzfc_protocol_handler *h = mask_handler(c);
	if (!h || n < 0 || n >= c->mask_max)
		return -1;
	PTZF_LOGF("[0]pre privacy_edit_mode_cmd, edit_index:%d", c->mask_edit_index);
	if (c->mask_edit_index >= 0)
		return 0;
	PTZF_LOGF("[1] cur_edix_index<0 (no current edit inx)");
	c->mask_edit_index = n;
	ptzfc_privacy_mask_request &r = g_edit_request;
	r = {};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.is_new_edit = 1;
	r.mask = r.edit = n;
	r.bits = 1;
	r.enable = 1;
	r.current = st_int("MaskColorCurrent");
	r.primary = st_int("MaskColorPrimary");
	const ptzfc_privacy_mask &m = c->masks[n];
	if (m.set) {
		r.bits |= 2 | 4;
		r.width = m.width;
		r.height = m.height;
		ptzfc_move_request mv{};
		mv.cmd_no = ptzfc_next_cmd_no(c);
		mv.pan = {2, 90, m.pan, -1};
		mv.tilt = {2, 90, m.tilt, -1};
		mv.zoom = {2, 7, m.zoom, -1};
		mv.focus = {0, 0, -999999999, -1};
		ptzfc_pure_ptzf_moving(&c->stream[0], PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, &mv, nullptr);
		const bool own = m.width > 31 || m.height > 23;
		ptzf_privacy_draw_edit_frame(own ? m.width : 32, own ? m.height : 24);
		c->mask_editing = 1;
	}
	PTZF_LOGF("l_pm_job_id = PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS");
	jobq_add_delay_job(c->main_queue, 10, 1, PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS,
			   static_cast<int64_t>(ptzfc_next_cmd_no(c)), static_cast<int64_t>(reinterpret_cast<intptr_t>(&r)), 0);
	return 0;
}

/* Job 59: enable, colour, size or place of one mask. */
int32_t mask_info_job(ptzfc_center *c, uint64_t cmd, const ptzfc_privacy_mask_request *r)
{
	ptzfc_protocol_handler *h = mask_handler(c);
	if (!h || !r || !h->ops.set_privacy_mask_color || !h->ops.set_privacy_mask_width_height ||
	    !h->ops.set_privacy_mask_pos_info || r->mask < 0 || r->mask >= c->mask_max)
		return -1;
	const int32_t m = r->mask;
	ptzfc_privacy_mask &t = c->masks[m];
	int32_t e = c->mask_edit_index;
	const int32_t u = c->mask_color_current, tp = c->mask_color_primary;
	auto colour_step = [&](int32_t index, int32_t current, int32_t primary) {
		h->ops.set_privacy_mask_color(h->object, cmd, index, current, primary, 0);
		c->mask_color_current = current;
		c->mask_color_primary = primary;
		ptzfc_position pos;
		if (mask_position(c, &pos) && h->ops.update_pan_tilt_pos_for_privacy_mask)
			h->ops.update_pan_tilt_pos_for_privacy_mask(h->object, cmd, pos.pan, pos.tilt, 1);
	};
	if (r->edit >= 0 && e < 0)
		c->mask_edit_index = e = r->edit;
	if (r->is_new_edit) {
		colour_step(e, r->edit >= 0 || e >= 0 ? r->current : u, tp);
	} else if (r->enable_change || (r->bits & 2)) {
		if (e < 0) {
			if (r->enable_change)
				colour_step(-1, u, tp);
		} else if ((r->bits & 2) && r->current >= 0 && r->primary >= 0 && (r->current != u || r->primary != tp)) {
			colour_step(e, r->current, r->primary);
		} else if (r->enable_change && !(r->bits & 2)) {
			colour_step(-1, u, tp);
		}
	}
	if (r->is_new_edit || ((r->bits & 1) && r->enable != t.enable)) {
		h->ops.set_privacy_mask_enable(h->object, cmd, m, r->enable, 1);
		PTZF_LOGF("pm enable");
		shell("/usr/local/bin/test_privacymask --disable");
		redraw_masks(c);
		t.enable = r->enable;
	}
	if (r->is_new_edit || ((r->bits & 4) && (r->width != t.width || r->height != t.height))) {
		h->ops.set_privacy_mask_width_height(h->object, cmd, m, r->is_new, r->width, r->height, 0);
		t.width = c->mask_edit_width = r->width;
		t.height = c->mask_edit_height = r->height;
		PTZF_LOGF("after set mask size, redraw other mask");
		redraw_masks(c);
		if (r->is_new == 1) {
			PTZF_LOGF("privacy is_new = 1");
			redraw_masks(c);
			const bool sized = c->mask_edit_width && c->mask_edit_height;
			ptzf_privacy_draw_edit_frame(sized ? c->mask_edit_width : 32, sized ? c->mask_edit_height : 24);
			c->mask_editing = 1;
			ptzfc_position pos;
			if (mask_position(c, &pos))
				h->ops.set_privacy_mask_pos_info(h->object, cmd, m, pos.pan, pos.tilt, pos.zoom, 0);
		}
	}
	if ((r->is_new_edit || r->enable_change) && r->set_position) {
		ptzfc_position pos;
		if (!mask_position(c, &pos))
			return -1; /* nothing stored without a place */
		if (h->ops.update_pan_tilt_pos_for_privacy_mask)
			h->ops.update_pan_tilt_pos_for_privacy_mask(h->object, cmd, pos.pan, pos.tilt, 1);
		h->ops.set_privacy_mask_pos_info(h->object, cmd, m, pos.pan, pos.tilt, pos.zoom, 0);
		t.pan = pos.pan, t.tilt = pos.tilt, t.zoom = pos.zoom;
		c->mask_edit_index = -1;
		cancel_edit(h, cmd);
	} else if (c->mask_edit_index < 0) {
		cancel_edit(h, cmd);
	}
	if (r->enable_change) {
		t.set = g_mask_cleared_new.load() ? 0 : 1;
		store_mask_keys(t, m);
		st_set_int("MaskColorCurrent", c->mask_color_current);
		st_set_int("MaskColorPrimary", c->mask_color_primary);
		st_commit();
		c->mask_editing = 0;
	}
	return 0;
}

/* Job 61: clear mask index, all from 16 on, or (negative) only redraw. */
int32_t mask_clean_job(ptzfc_center *c, uint64_t cmd, int32_t index)
{
	ptzfc_protocol_handler *h = mask_handler(c);
	if (!h || !h->ops.set_privacy_mask_all_disable || !h->ops.set_privacy_mask_color ||
	    !h->ops.set_privacy_mask_width_height || !h->ops.set_privacy_mask_pos_info)
		return -1;
	PTZF_LOG("(1)prepare entry:%s", "ptzfc_clean_privacy_mask_info_cmd");
	PTZF_LOG("(2)prepare entry:%s", "ptzfc_clean_privacy_mask_info_cmd");
	cancel_edit(h, cmd);
	auto clear_one = [&](int32_t i) {
		c->masks[i] = {0, 32, 23, 0, 0, PTZF_EMPTY, PTZF_EMPTY, PTZF_EMPTY};
		store_mask_keys(c->masks[i], i);
	};
	/* Leaving the edit of an existing mask puts it back as stored. */
	auto restore = [&](int32_t i) {
		c->mask_editing = 0;
		ptzfc_privacy_mask &m = c->masks[i];
		m.set = m.enable = 1;
		char key[32];
		snprintf(key, sizeof key, "MaskHsize_%02d", i + 1);
		m.width = st_int(key);
		snprintf(key, sizeof key, "MaskVsize_%02d", i + 1);
		m.height = st_int(key) - 1;
		redraw_masks(c);
		return 0;
	};
	int32_t result = 0;
	if (index >= 0 && index < c->mask_max) {
		const bool fresh = g_mask_new.load() != 0, forced = g_mask_force_clear.load() != 0;
		if ((!c->mask_editing || fresh) && (forced || fresh))
			result = h->ops.set_privacy_mask_enable(h->object, cmd, index, 0, 1);
		if (c->mask_editing && !fresh)
			return restore(index);
		if (!forced && !fresh) {
			g_mask_new = 0;
			return restore(index);
		}
		clear_one(index);
		st_commit();
		g_mask_force_clear = 0;
		if (fresh)
			g_mask_cleared_new = 1;
		g_mask_new = 0;
	} else if (index >= c->mask_max) {
		c->mask_color_current = c->mask_color_primary = 0;
		g_mask_force_clear = 0;
		result = h->ops.set_privacy_mask_all_disable(h->object, cmd, 1);
		for (int32_t i = 0; i < PTZF_MASK_ROOM; i++)
			clear_one(i);
		st_commit();
	}
	shell("/usr/local/bin/test_privacymask --disable");
	if (c->mask_editing == 1)
		c->mask_editing = 0;
	redraw_masks(c);
	return result;
}

/* A form value: the whole decimal number, or `absent` when missing or not
 * a number (so no text can reach a table as an index). */
int32_t form_int(ptzfc_form_param_fn param, void *source, const char *name, int32_t absent)
{
	const char *text = param(source, name);
	if (!text)
		return absent;
	char *end = nullptr;
	errno = 0;
	const long v = strtol(text, &end, 10);
	if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX)
		return absent;
	return static_cast<int32_t>(v);
}

const char *request_param(void *source, const char *name)
{
	auto *r = static_cast<parser_data *>(source);
	return http_get_param(r, name, r->method == HTTP_METHOD_POST ? HTTP_SESSION_POST : HTTP_SESSION_GET);
}

} // namespace

int32_t ptzfc_privacy_mask_form(ptzfc_form_param_fn param, void *source, char *reply, int32_t size)
{
	if (!param)
		return 0;
	static const char *const names[] = {"MaskEnableNo",     "MaskEnable_State", "MaskSet_Flag",	 "MaskNo",
					    "Mask_Edit",	"MaskEdit_Mode",    "Mask_Edit_Check", "Get_Mask_Edit",
					    "MaskClr",		"MaskColorCurrent", "MaskColorPrimary", "MaskWidth",
					    "MaskHeight",	"DispMaxGroup",	    "Mask_New",	       "MaskForceClr"};
	std::string out = reply && size > 0 ? std::string(reply, strnlen(reply, static_cast<size_t>(size))) : "";
	for (const char *n : names)
		if (const char *v = param(source, n))
			out += std::string(n) + "=" + v + "\r\n";

	/* Indexes outside the table count as not given. */
	auto within = [](int32_t v, int32_t lo, int32_t hi, int32_t absent) { return v >= lo && v <= hi ? v : absent; };
	const int32_t enable_no = within(form_int(param, source, "MaskEnableNo", -1), 0, 15, -1);
	const int32_t enable_state = form_int(param, source, "MaskEnable_State", -1);
	const int32_t set_flag = form_int(param, source, "MaskSet_Flag", 0);
	const int32_t mask_no = within(form_int(param, source, "MaskNo", -1), 0, 16, -1);
	const int32_t edit = within(form_int(param, source, "Mask_Edit", -1), 1, 16, -1);
	const int32_t edit_check = form_int(param, source, "Mask_Edit_Check", -1);
	const int32_t get_edit = form_int(param, source, "Get_Mask_Edit", 0);
	const int32_t clear = form_int(param, source, "MaskClr", -1);
	const int32_t width = form_int(param, source, "MaskWidth", -1);
	const int32_t height_in = form_int(param, source, "MaskHeight", -1);
	const int32_t height = height_in > INT32_MIN ? height_in - 1 : height_in;
	const int32_t group = form_int(param, source, "DispMaxGroup", -1);
	/* Colours: negative ones count as 0; the module takes 127 for 14. */
	auto colour = [&](const char *n) {
		const int32_t v = form_int(param, source, n, INT32_MIN);
		return v == INT32_MIN ? -1 : v < 0 ? 0 : v == 14 ? 127 : v;
	};
	const int32_t current = colour("MaskColorCurrent"), primary = colour("MaskColorPrimary");
	if (param(source, "Mask_New"))
		g_mask_new = 1;
	if (param(source, "MaskForceClr"))
		g_mask_force_clear = 1;

	ptzfc_center *c = centre();
	auto post = [&](int32_t job, const void *record) {
		return c ? ptzfc_post(1, job, static_cast<int64_t>(ptzfc_next_cmd_no(c)), record, 1, 0) : -1;
	};
	if (c && current >= 0) {
		ptzf_privacy_set_mask_color(current);
		st_set_int("MaskColorCurrent", current);
		c->mask_color_current = current;
	}
	if (c && primary >= 0) {
		st_set_int("MaskColorPrimary", primary);
		c->mask_color_primary = primary;
		st_commit();
	}
	if (enable_no >= 0) {
		st_set_int("Mask", enable_no);
		if (enable_state >= 0 && c) {
			ptzfc_privacy_mask_request r{};
			r.cmd_no = ptzfc_next_cmd_no(c);
			r.mask = enable_no;
			r.edit = -1;
			r.enable_change = 1;
			r.bits = 1;
			r.enable = enable_state;
			r.set_position = set_flag > 0 && group != 1 ? 1 : 0;
			r.current = r.primary = -1;
			post(PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS, &r);
		}
	} else if (mask_no < 0) {
		if (edit > 0) {
			if (c) {
				c->mask_edit_index = -1;
				shell("/usr/local/bin/test_privacymask --disable");
				if (c->initialised)
					post(PTZF_JOB_SET_PRIVACY_MASK_EDIT_MODE,
					     reinterpret_cast<const void *>(static_cast<intptr_t>(edit - 1)));
				c->masks[edit - 1].set = 0;
			}
		} else if (edit_check > 0) {
			if (c && c->initialised && c->mask_edit_index >= 0)
				post(PTZF_JOB_SET_PRIVACY_MASK_EDIT_MODE,
				     reinterpret_cast<const void *>(static_cast<intptr_t>(c->mask_edit_index)));
		} else if (get_edit != 0) {
			out += "Mask_Edit_Index=" + std::to_string(c ? c->mask_edit_index : 0) + "\n";
		}
	} else if (mask_no > 0 && c) {
		const int32_t index = mask_no - 1;
		ptzfc_privacy_mask_request r{};
		r.cmd_no = ptzfc_next_cmd_no(c);
		r.mask = r.edit = index;
		r.current = current;
		r.primary = primary;
		const bool colours = current >= 0 && primary >= 0, size_ok = width > 0 && height > 0;
		if (colours && size_ok) {
			r.is_new_edit = 1;
			r.bits = 1 | 2 | 4;
			r.is_new = 1;
			r.enable = 1;
			r.width = width;
			r.height = height;
			post(PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS, &r);
		} else if (c->mask_edit_index >= 0 && (colours || size_ok)) {
			r.bits = static_cast<uint8_t>((colours ? 2 : 0) | (size_ok ? 4 : 0));
			r.width = width;
			r.height = height;
			post(PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS, &r);
		}
	} else if (mask_no == 0 && clear > 0 && c) {
		post(PTZF_JOB_CLEAN_PRIVACY_MASK_INFO, reinterpret_cast<const void *>(static_cast<intptr_t>(std::min(clear, 17) - 1)));
	}
	if (reply && size > 0) {
		const size_t n = std::min(out.size(), static_cast<size_t>(size) - 1);
		memcpy(reply, out.data(), n);
		reply[n] = '\0';
	}
	return 0;
}

int32_t ptzfc_cgi_set_privacy_mask(parser_data *request, char *reply, int32_t size)
{
	if (!request)
		return 0;
	return ptzfc_privacy_mask_form(request_param, request, reply, size);
}

namespace {

int32_t mask_job(ptzfc_center *c, int32_t job, uint64_t cmd, int64_t param2)
{
	switch (job) {
	case PTZF_JOB_SET_PRIVACY_MASK_EDIT_MODE:
		return mask_edit_mode_job(c, static_cast<int32_t>(param2));
	case PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS:
		return mask_info_job(c, cmd, rec<const ptzfc_privacy_mask_request>(param2));
	default:
		return mask_clean_job(c, cmd, param2 < INT32_MIN || param2 > INT32_MAX ? -1 : static_cast<int32_t>(param2));
	}
}

} // namespace
