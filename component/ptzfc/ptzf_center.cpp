#include "component/ptzfc/ptzf_center.h"

#include "common_functions/common_function.h"
#include "common_functions/job_queue.h"
#include "common_functions/uart_functions.h"
#include "component/hal_osd.h"
#include "component/ptzfc/ptzf_privacy.h"
#include "component/ptzfc/ptzf_protocol_pelco_d.h"
#include "component/ptzfc/ptzf_protocol_pelco_p.h"
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"
#include "component/ptzfc/ptzf_protocol_tavik_transfer.h"
#include "component/ptzfc/ptzf_protocol_tavik_ztp2.h"
#include "component/ptzfc/ptzf_protocol_visca.h"

#include <array>
#include <cerrno>
#include <pthread.h>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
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
			visca_free(static_cast<visca_data *>(h->object));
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
		s.pan = s.tilt = s.focus = s.zoom = PTZF_UNSET_POSITION;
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

void ptzfc_register_mode(int32_t state, const ptzfc_mode_ops &ops)
{
	std::lock_guard l(g_modes_lock);
	if (state >= 0 && state < PTZF_MODE_COUNT)
		g_modes[static_cast<size_t>(state)] = ops;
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
	ptzf_privacy_set_mask_color(c->mask_color_current);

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

	{
		std::lock_guard l(c->lock);
		for (ptzfc_stream_state &s : c->stream) {
			/* The stop routines belong to the moves; until they exist a
			 * passed deadline is only cleared. */
			if (s.move_deadline_us && s.move_deadline_us <= now &&
			    (s.pan_moving_cmd_no || s.tilt_moving_cmd_no || c->zoom_moving_cmd_no))
				s.move_deadline_us = 0;
		}
	}
	const int32_t interval = ptzfc_regular_check_interval_ms(c);
	const move_snapshot m = take_snapshot(c);

	bool refresh_e = false;
	if (c->focus_working_mode == 1 || c->owner_video_aaa_sync)
		refresh_e = c->zf_refresh_until_us <= now ? false : true;

	if (c->autoscan_dir_flag && c->autoscan_dir && m.autoscan_pan) {
		const int32_t p = m.pan0, r = c->autoscan_ref_pan;
		if (c->autoscan_dir > 0 && (p < r || (p > r && p - r > 18000)))
			c->autoscan_dir = -1;
		else if (c->autoscan_dir < 0 && p != r)
			c->autoscan_dir = 1;
	}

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
		ptzfc_schedule_check(&s);
		ptzfc_calibration_check(&s);
		ptzfc_self_return_check(&s);
	}
	if (repost == 1)
		jobq_add_delay_job(c->main_queue, interval, 3, PTZF_JOB_REGULAR_CHECK, 1, 0, 0);
	c->last_regular_check_us = common_get_monotonic_us();
	c->regular_check_count++;
	return result;
}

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
		ptzfc_protocol_handler *h = c->owner_ircut;
		if (!h)
			return -1;
		return h->ops.set_ircut_filter_status(h->object, r->cmd_no, r->value, r->value2) == 0 ? 0 : -1;
	}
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
	case PTZF_JOB_SET_PRIVACY_MASK_INFO_BY_CUR_POS:
		/* The mask editing is not built yet. */
		c->z_cmd_no_bak = 0;
		return PTZF_NOT_HANDLED;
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
	/* Bodies that belong to the preset, flip, autoscan-teaching, day/night,
	 * IR LED, patrol, click-to-centre and mask-editing parts, which are
	 * not built yet. */
	case PTZF_JOB_SET_PRESET_BY_CUR_POS:
	case PTZF_JOB_SET_MECHANICAL_FLIP_INFO:
	case PTZF_JOB_PAN_MECHANICAL_FLIP:
	case PTZF_JOB_SET_DIGITAL_FLIP_STATUS:
	case PTZF_JOB_SET_FLIP_MODE:
	case PTZF_JOB_SET_AUTOSCAN_INFO_BY_CUR_POSITION:
	case PTZF_JOB_CLEAR_PATROL:
	case PTZF_JOB_SET_DAYNIGHT_MODE:
	case PTZF_JOB_SET_IRLED_FAR_LEVEL:
	case PTZF_JOB_SET_IRLED_NEAR_LEVEL:
	case PTZF_JOB_CENTER_ON_POINT:
	case PTZF_JOB_SET_PRIVACY_MASK_EDIT_MODE:
	case PTZF_JOB_CLEAN_PRIVACY_MASK_INFO:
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
		s.pan_moving_cmd_no = 0;
		s.pan_direction = 0;
		s.move_deadline_us = 0;
	}
	if (type == 2 || type == 6) {
		reread(PTZF_JOB_GET_TILT_POS, 1);
		s.move_deadline_us = 0;
		s.tilt_moving_cmd_no = 0;
	}
	if (type == 3 || type == 5) {
		reread(PTZF_JOB_GET_ZOOM_POS, 3);
		c->zoom_moving_cmd_no = 0;
		c->z_cmd_no_bak = 0;
		PTZF_LOGF("z_cmd_no_bak = 0");
		ptzfc_idle_flag = 1;
		s.move_deadline_us = 0;
	}
	if (type == 4 || type == 5) {
		reread(PTZF_JOB_GET_FOCUS_POS, 3);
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

/* ============== bodies of later parts: not built yet (-9999) ============== */

int32_t ptzfc_received_remote_control_cmd_callback(int32_t, int32_t, void *) { return 0; }
int32_t ptzfc_job_get_ptzf_pos(int32_t, int32_t, void *) { return PTZF_NOT_HANDLED; }
void ptzfc_rearm_self_return(ptzfc_stream_state *) {}
int32_t ptzfc_load_schedule_table() { return PTZF_NOT_HANDLED; }
void ptzfc_schedule_check(ptzfc_stream_state *) {}
void ptzfc_calibration_check(ptzfc_stream_state *) {}
void ptzfc_self_return_check(ptzfc_stream_state *) {}
int32_t ptzfc_set_automode_type(int32_t, int32_t, int32_t) { return PTZF_NOT_HANDLED; }
int32_t ptzfc_set_pt_move_focus_mode(int32_t) { return PTZF_NOT_HANDLED; }
int32_t ptzfc_goto_preset_by_index(int32_t, int32_t, int32_t) { return PTZF_NOT_HANDLED; }

int32_t ptzfc_set_ircut_status(int32_t enable, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!c || !c->initialised)
		return -1;
	printf("[%s][%d]ptzfc_set_ircut_status\n", PTZF_SRC, __LINE__);
	fflush(stdout);
	ptzfc_setting_record r{ptzfc_next_cmd_no(c), enable, wait, 0};
	return ptzfc_post(1, PTZF_JOB_SET_IRCUT_FILTER_STATUS, 0, &r, 1, 0);
}

int32_t ptzfc_set_day_night_mode(int32_t mode, int32_t b, int32_t ir_correction, int32_t d, int32_t wait)
{
	ptzfc_center *c = centre();
	if (!c)
		return -1;
	/* The records live on this stack, so both jobs are always waited for;
	 * the flag the modules get is the one carried in the record. */
	ptzfc_daynight_record dn{ptzfc_next_cmd_no(c), mode, b, d, c->video_aaa_handler ? 1 : wait};
	ptzfc_post(1, PTZF_JOB_SET_DAYNIGHT_MODE, 0, &dn, 1, 0);
	ptzfc_setting_record ir{ptzfc_next_cmd_no(c), ir_correction, wait, 0};
	return ptzfc_post(1, PTZF_JOB_SET_IR_CORRECTION_MODE, 0, &ir, 1, 0);
}

/* The extension board and the stored presets are served by later parts:
 * until then the engine reads no inputs, moves nothing and gets no preset. */
int32_t ptzfc_get_extio_input_status() { return 0; }
int32_t ptzfc_set_extio_digital_output(int32_t) { return -1; }
const ptzfc_preset *ptzfc_get_preset_info(int32_t) { return nullptr; }
int32_t ptzfc_get_pan_tilt_minimum(int32_t *, int32_t *) { return -1; }
int32_t ptzfc_pan_tilt_zoom_focus_moving(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
					 int32_t, int32_t, int32_t)
{
	return PTZF_NOT_HANDLED;
}
int32_t ptzfc_stop_ptzf_moving(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return PTZF_NOT_HANDLED; }
