/*
 * ptzf_center_drivers.cpp - the driver registry (one named row per protocol: its
 * object's creation, table fill and release), the field-of-view tables of
 * the zoom modules, and the serial interfaces with their handlers.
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

namespace {

/* ================================ names ================================ */

/* ============================ field of view ============================ */

/* Only the first and last entries of each lens's table are known; the
 * entries between are placeholders, filled linearly between the two (so the
 * table falls monotonically with the zoom position) until measured tables
 * replace them. */
struct fov_table {
	// Number of entries, one for each zoom position from 0 to length - 1. It must be at least 2,
	// because the fill divides by length - 1.
	int32_t length;
	// first is the view at index 0, the widest, and last the view at index length - 1, the
	// narrowest.
	ptzfc_fov first, last;
	std::vector<ptzfc_fov> entries;
	// Lets the fill run once even when two threads ask for the table together. It also makes the
	// struct uncopyable, so driver rows refer to a table by pointer.
	std::once_flag once;
};

fov_table g_fov_molvex_25x{1528, {57.24f, 34.23f}, {2.55f, 1.44f}, {}, {}};
fov_table g_fov_molvex_30x{2686, {64.7f, 38.2f}, {2.6f, 1.51f}, {}, {}};
fov_table g_fov_r8146_2m{3015, {58.1f, 33.8f}, {2.14f, 1.2f}, {}, {}};
fov_table g_fov_r8146_5m{3015, {53.0f, 41.0f}, {2.0f, 1.5f}, {}, {}};
fov_table g_fov_r8146_8m{3015, {56.3f, 33.5f}, {2.15f, 1.21f}, {}, {}};

// Fills the table on first use and returns the pointer it was given. entries is not resized
// afterwards, so the data pointer that visca_row_create puts in the centre stays valid.
const fov_table *filled(fov_table *t)
{
	std::call_once(t->once, [t] {
		t->entries.resize(static_cast<size_t>(t->length));
		for (int32_t i = 0; i < t->length; i++) {
			// f runs from 0 at the first entry to 1 at the last. In the 1528-entry table, entry
			// 764 has f = 764/1527, about 0.5003, which gives roughly 29.88 by 17.82.
			float f = static_cast<float>(i) / static_cast<float>(t->length - 1);
			t->entries[static_cast<size_t>(i)] = {t->first.h + (t->last.h - t->first.h) * f,
							      t->first.v + (t->last.v - t->first.v) * f};
		}
		// Float rounding can leave the computed last entry slightly off, so the exact end value is
		// written over it.
		t->entries.back() = t->last;
	});
	return t;
}

/* ============================ driver registry ============================ */

struct driver_row;
using driver_create_fn = void *(*)(ptzfc_center *c, ptzfc_interface *itf, const driver_row &row);
using driver_fill_fn = void (*)(void *object, ptzfc_protocol_ops *ops, const driver_row &row);
using driver_destroy_fn = void (*)(void *object);

/* One protocol: the name settings give it, the rate its port is opened at,
 * and how its driver object is made, fills a handler's table and is freed.
 * A row without create makes no handler. */
struct driver_row {
	// Must equal the row's own index in g_drivers, since driver_of looks rows up by position; a
	// static_assert below holds this.
	int32_t type;
	// Empty for the keyboard protocols. Those types are also left out of g_match_order, so a
	// setting text cannot select them by name.
	const char *name;
	// Head and receiver rows keep this default. The value is also compared when a second protocol
	// wants a port that is already open.
	int32_t baud = 19200;
	int32_t visca_index = -1; /* the VISCA module's index, -1: not a VISCA module */
	fov_table *fov = nullptr; /* the zoom module's field of view */
	const char *create_name = nullptr; /* logged before the creation */
	// Returns the driver object, or null on failure; fill is called only for a non-null object.
	// create, fill and destroy of one row must agree on the type behind the void pointer.
	driver_create_fn create = nullptr;
	driver_fill_fn fill = nullptr;
	driver_destroy_fn destroy = nullptr;
};

// The travel limits are read from the centre at this moment, so they have to be set there before
// the handler is created.
void *head_create(ptzfc_center *c, ptzfc_interface *itf, const driver_row &row)
{
	return tavikpt_create(itf->uart, itf->write, ptzfc_moving_completed_callback, c->pan_max, c->pan_min, c->tilt_max,
			      c->tilt_min, row.type, ptzfc_pt_report_callback);
}

void head_fill(void *d, ptzfc_protocol_ops *ops, const driver_row &)
{
	tavikpt_fill_ops(static_cast<tavikpt_data *>(d), ops, two_mount() ? 1 : 0);
}

void head_destroy(void *d) { tavikpt_free(static_cast<tavikpt_data *>(d)); }

/* A zoom module with a field-of-view table hands it to the centre, made
 * or not. */
void *visca_row_create(ptzfc_center *c, ptzfc_interface *itf, const driver_row &row)
{
	// The entries belong to a static table, so the centre only borrows them. A later module with a
	// table replaces the pointer; one without a table leaves it as it is.
	if (row.fov) {
		const fov_table *fov = filled(row.fov);
		c->fov_table = fov->entries.data();
		c->fov_length = fov->length;
	}
	return visca_create(row.visca_index, itf->uart, itf->write, ptzfc_moving_completed_callback);
}

void visca_row_fill(void *object, ptzfc_protocol_ops *ops, const driver_row &row)
{
	auto *d = static_cast<visca_data *>(object);
	// The three R8146 rows share VISCA index 6, so the row's type is passed as well to tell them
	// apart.
	visca_fill_ops(d, ops, row.type, second_irled_pair() ? 1 : 0);
	/* Optional operations only where the module says it has them. */
	if (!visca_is_auto_ircut_supported(d))
		ops->set_auto_ircut_mode = nullptr;
	// Clearing has to follow visca_fill_ops, which fills the table. An empty slot makes the job
	// walks pass this handler over instead of calling an operation the module lacks.
	if (!visca_is_ir_correction_supported(d))
		ops->set_ir_correction_mode = nullptr;
}

void visca_row_destroy(void *d) { visca_destroy(static_cast<visca_data *>(d)); }

/* The keyboard receivers share one shape: port, callback, camera address. */
template <typename T, T *(*Create)(uart_handle *, ptzfc_write_fn, ptzfc_remote_cmd_fn, int32_t, int32_t),
	  void (*Fill)(T *, ptzfc_protocol_ops *), void (*Free)(T *)>
struct receiver {
	static void *create(ptzfc_center *c, ptzfc_interface *itf, const driver_row &)
	{
		// Receivers report keyboard commands through their own callback, where heads and zoom
		// modules report completed moves. The camera address is the one the centre holds at
		// creation.
		return Create(itf->uart, itf->write, ptzfc_received_remote_control_cmd_callback, c->camera_address, -1);
	}
	static void fill(void *d, ptzfc_protocol_ops *ops, const driver_row &) { Fill(static_cast<T *>(d), ops); }
	static void destroy(void *d) { Free(static_cast<T *>(d)); }
};

using ztp2 = receiver<tavikztp2_data, tavikztp2_create, tavikztp2_fill_ops, tavikztp2_free>;
using pelco_p = receiver<tavikpelcop_data, tavikPELCOP_create, tavikPELCOP_fill_ops, tavikPELCOP_free>;
using pelco_d = receiver<tavikpelcod_data, tavikPELCOD_create, tavikPELCOD_fill_ops, tavikPELCOD_free>;
using transfer = receiver<taviktransfer_data, tavikTRANSFER_create, tavikTRANSFER_fill_ops, tavikTRANSFER_free>;

#define HEAD_ROW(t, n) \
	{.type = t, .name = n, .create_name = "tavikpt_create", .create = head_create, .fill = head_fill, .destroy = head_destroy}
// Sets no create_name, so create_object prints no "Prepare(2)" line for these modules.
#define VISCA_ROW(t, n, b, i, f)                                                                                  \
	{.type = t, .name = n, .baud = b, .visca_index = i, .fov = f, .create = visca_row_create, .fill = visca_row_fill, \
	 .destroy = visca_row_destroy}
#define RECEIVER_ROW(t, n, log, drv) \
	{.type = t, .name = n, .create_name = log, .create = drv::create, .fill = drv::fill, .destroy = drv::destroy}

/* Indexed by type. */
constexpr driver_row g_drivers[] = {
	{.type = PTZF_PROTOCOL_AMBA, .name = "Amba"},
	HEAD_ROW(PTZF_PROTOCOL_PT_VHN1857, "Tavik_PT_VHN1857"),
	HEAD_ROW(PTZF_PROTOCOL_PT_VKN7391, "Tavik_PT_VKN7391"),
	HEAD_ROW(PTZF_PROTOCOL_PT_VKB3068, "Tavik_PT_VKB3068"),
	VISCA_ROW(PTZF_PROTOCOL_ZF_3X, "Tavik_ZF_3X", 19200, 0, nullptr),
	VISCA_ROW(5, "Tavik_ZF_3D5X", 19200, 1, nullptr),
	VISCA_ROW(6, "Tavik_ZF_J738_3X", 19200, 2, nullptr),
	VISCA_ROW(7, "Tavik_ZF_QM4172_3X", 19200, 3, nullptr),
	VISCA_ROW(8, "Tavik_Molvex_20X", 19200, 4, nullptr),
	VISCA_ROW(PTZF_PROTOCOL_MOLVEX_25X, "Tavik_Molvex_25X", 115200, 5, &g_fov_molvex_25x),
	VISCA_ROW(PTZF_PROTOCOL_MOLVEX_30X, "Tavik_Molvex_30X", 115200, 9, &g_fov_molvex_30x),
	VISCA_ROW(PTZF_PROTOCOL_KP3716M_28X, "Tavik_KP3716M_28X", 19200, 7, nullptr),
	VISCA_ROW(PTZF_PROTOCOL_WONWOO_MM308, "Wonwoo_MM308", 19200, 8, nullptr),
	VISCA_ROW(PTZF_PROTOCOL_R8146_30X_2M, "Tavik_R8146_30X_2M", 115200, 6, &g_fov_r8146_2m),
	VISCA_ROW(PTZF_PROTOCOL_R8146_30X_5M, "Tavik_R8146_30X_5M", 115200, 6, &g_fov_r8146_5m),
	VISCA_ROW(PTZF_PROTOCOL_R8146_30X_8M, "Tavik_R8146_30X_8M", 115200, 6, &g_fov_r8146_8m),
	/* The first keyboard protocol has no driver: logged, never made. */
	{.type = PTZF_PROTOCOL_ZTP1, .name = "", .create_name = "tavikztp1_create"},
	RECEIVER_ROW(PTZF_PROTOCOL_ZTP2, "", "tavikztp2_create", ztp2),
	RECEIVER_ROW(PTZF_PROTOCOL_PELCO_P, "", "tavikPELCOP_create", pelco_p),
	RECEIVER_ROW(PTZF_PROTOCOL_PELCO_D, "", "tavikPELCOD_create", pelco_d),
	RECEIVER_ROW(PTZF_PROTOCOL_TRANSFER, "", "tavikTRANSFER_create", transfer),
};
// driver_of accepts types up to PTZF_PROTOCOL_MAX, so the table needs exactly one more row than
// that to keep the index in bounds.
static_assert(std::size(g_drivers) == PTZF_PROTOCOL_MAX + 1);

#undef HEAD_ROW
#undef VISCA_ROW
#undef RECEIVER_ROW

// Evaluated at compile time: swapping rows 5 and 6, for example, stops the build instead of giving
// each protocol the other's driver.
constexpr bool rows_in_type_order()
{
	for (size_t i = 0; i < std::size(g_drivers); i++)
		if (g_drivers[i].type != static_cast<int32_t>(i))
			return false;
	return true;
}
static_assert(rows_in_type_order());

// Null for a type outside the table, including -1, so callers test the result before using the
// row.
const driver_row *driver_of(int32_t type)
{
	return type >= 0 && type <= PTZF_PROTOCOL_MAX ? &g_drivers[static_cast<size_t>(type)] : nullptr;
}

/* ============================== model rows ============================== */

/* What a model has beyond its modules; models not listed have none of it. */
struct model_row {
	// Compared with MODEL_TYPE from the store. A missing key reads as -1, which matches no row
	// here.
	int32_t model;
	bool second_irled_pair; /* a second pair of IR LED groups */
	bool vin_mirrored;      /* the zoom module's picture comes mirrored (VIN mode 3) */
};

constexpr model_row g_models[] = {
	{.model = 285, .second_irled_pair = true, .vin_mirrored = true},
	{.model = 288, .second_irled_pair = true, .vin_mirrored = true},
	{.model = 294, .second_irled_pair = true, .vin_mirrored = true},
};

/* Names are tried in this order; the first match wins. */
constexpr int32_t g_match_order[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 12};

// The index is the interface type. The count of three is also written out in ptzfc_interface_name,
// in the setting parser and in the range check before an interface is made, so a new kind has to
// be added in all of them.
constexpr const char *g_kind_names[] = {"Dummy", "Uart", "RS485"};

/* Parses a whole decimal number into out; false for anything else. */
bool parse_decimal(std::string_view text, int32_t *out)
{
	// Eleven characters are enough for "-2147483648", the longest value that fits without padding.
	if (text.empty() || text.size() > 11)
		return false;
	// A string_view need not end in a zero byte, which strtol needs, so the text is copied first.
	std::string s(text);
	char *end = nullptr;
	// strtol sets errno on overflow but does not clear it on success, so a stale value would make
	// a good number fail.
	errno = 0;
	long v = strtol(s.c_str(), &end, 10);
	// Where long has 64 bits, 2147483648 parses without an error, hence the explicit range test.
	// *end refuses trailing text such as "12x". out is untouched on failure.
	if (errno || end == s.c_str() || *end || v < INT32_MIN || v > INT32_MAX)
		return false;
	*out = static_cast<int32_t>(v);
	return true;
}

// Compares whole words without regard to case. The length test comes first so that a prefix does
// not match, and it bounds the read of a, which may have no terminator.
bool same_word(std::string_view a, const char *b)
{
	return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

} // namespace

/* ================================ names ================================ */

const char *ptzfc_protocol_name(int32_t type)
{
	const driver_row *row = driver_of(type);
	return row ? row->name : "";
}

const char *ptzfc_interface_name(int32_t kind)
{
	return kind >= 0 && kind <= 2 ? g_kind_names[kind] : "";
}

int32_t ptzfc_protocol_baud(int32_t type)
{
	// An unknown type also gets 19200, so the result does not show that a type is valid;
	// ptzfc_create_interface_and_protocol checks the range itself.
	const driver_row *row = driver_of(type);
	return row ? row->baud : 19200;
}

// Reads "protocol,interface-port,gpio-number,high". "Tavik_ZF_3X,Uart-1,gpio-5,high" gives
// protocol type 4, interface type 1, port 1, gpio 5 and active high. Returns -1 for an unknown
// protocol or a bad interface part.
int32_t ptzfc_parse_module_setting(const char *text, ptzfc_module_info *info)
{
	if (!info)
		return -1;
	*info = {};
	info->gpio = -1;
	if (!text || !*text) {
		// An empty setting means no module: it succeeds, and the interface ID of -1 is what marks
		// it.
		info->interface_id = -1;
		return 0;
	}
	char buf[1024];
	// Text beyond 1023 characters is cut off; the copy is needed because the blanks are removed in
	// place.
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
		// The fourth part is not split further, so it takes the rest of the text, commas included,
		// and "high,x" does not count as "high".
		size_t comma = i < 3 ? s.find(',') : std::string_view::npos;
		part[i] = s.substr(0, comma);
		present[i] = !part[i].empty();
		if (comma == std::string_view::npos)
			break;
		s.remove_prefix(comma + 1);
	}

	int32_t type = -1;
	// An empty first part, as in ",Uart-1", selects type 0 and skips the name search below.
	if (part[0].empty())
		type = 0;
	for (int32_t t : g_match_order)
		if (type < 0 && same_word(part[0], g_drivers[static_cast<size_t>(t)].name))
			type = t;
	if (type < 0)
		return -1;
	// Stored before the interface part is checked, so a later -1 can leave info partly filled;
	// callers should use it only after a 0.
	info->protocol_type = type;

	if (present[1]) {
		// Split at the first dash: "Uart-1" gives the kind "Uart" and port 1, while "Uart--1"
		// gives port -1 and is refused.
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
	// This part is lenient, unlike the interface: a wrong word or number leaves gpio at -1 and
	// parsing still succeeds.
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

namespace {
/* ============================== interfaces ============================== */

/* Dummy interfaces carry this handle, so drivers always get one. */
uart_handle g_placeholder_handle{};

/* Creates the driver object of the handler's protocol and fills its table.
 * false when there is none. */
bool create_object(ptzfc_center *c, ptzfc_protocol_handler *h)
{
	const driver_row *row = driver_of(static_cast<int32_t>(h->protocol_type));
	if (!row)
		return false;
	if (row->create_name)
		PTZF_LOG_AT(CLOG_INFO, " ### Prepare(2) ### %s", row->create_name);
	// create reads h->interface, so the caller must set it first. A row without create leaves the
	// object null, and the function then returns false.
	if (row->create)
		h->object = row->create(c, h->interface, *row);
	if (h->object && row->fill)
		row->fill(h->object, &h->ops, *row);
	return h->object != nullptr;
}

// Finds the row again through the handler's protocol type, so that type must not change while the
// object lives.
void free_object(ptzfc_protocol_handler *h)
{
	const driver_row *row = driver_of(static_cast<int32_t>(h->protocol_type));
	if (row && row->destroy)
		row->destroy(h->object);
}

} // namespace

namespace ptzfc_in {

const model_row *model_of_store()
{
	const int32_t model = st_int("MODEL_TYPE");
	for (const model_row &m : g_models)
		if (m.model == model)
			return &m;
	return nullptr;
}

bool second_irled_pair()
{
	// Asked before the model row, so a two-mount model needs no entry in g_models.
	if (two_mount())
		return true;
	const model_row *m = model_of_store();
	return m && m->second_irled_pair;
}

bool model_vin_mirrored()
{
	const model_row *m = model_of_store();
	return m && m->vin_mirrored;
}

/* Stops the receive threads and the queues, then releases the handlers,
 * the interfaces and the centre. */
void free_centre(ptzfc_center *c)
{
	// Threads stop first because they work on the interfaces and handlers freed below. Dummy
	// interfaces have no receive thread to stop.
	for (ptzfc_interface *itf : c->interfaces)
		if (itf->interface_type != PTZF_INTERFACE_DUMMY)
			ptzfc_stop_receive(itf);
	// Jobs walk the handler lists, so both queues must be gone before a handler is released.
	if (c->main_queue)
		jobq_destroy(c->main_queue);
	if (c->poll_queue)
		jobq_destroy(c->poll_queue);
	for (ptzfc_interface *itf : c->interfaces) {
		for (ptzfc_protocol_handler *h : itf->handlers) {
			free_object(h);
			delete h;
		}
		// The placeholder is a shared static object that uart_open did not make, so it must not be
		// closed.
		if (itf->uart != &g_placeholder_handle)
			uart_close(itf->uart);
		delete itf;
	}
	delete[] c->data;
	delete c;
}

} // namespace ptzfc_in

namespace {

void log_interface_fail(const ptzfc_module_info &info)
{
	PTZF_LOG_AT(CLOG_WARN, "PTZFC: create communication interface fail, interface:%d/%s, interface ID:%d, protocol:%d/%s",
		 info.interface_type, ptzfc_interface_name(info.interface_type), info.interface_id, info.protocol_type,
		 ptzfc_protocol_name(info.protocol_type));
}

} // namespace

/* ============================== interfaces ============================== */

ptzfc_protocol_handler *ptzfc_create_interface_and_protocol(ptzfc_center *c, const ptzfc_module_info &info,
							    int32_t remote_controller)
{
	// Returns the handler for this protocol on this port, making the interface and handler as
	// needed, or null on failure. The interface's list owns the handler and free_centre deletes
	// it, so callers must not.
	if (!c)
		return nullptr;
	const int32_t type = info.protocol_type;
	ptzfc_interface *itf = nullptr;
	for (ptzfc_interface *i : c->interfaces) {
		// Uart-1 and RS485-1 both lead to the device whose name ends in 1, so they share one
		// interface. Dummies have no device and are told apart by ID and gpio.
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
		// Asking again for the same protocol on the same interface gives back the existing handler
		// instead of a second driver object.
		for (ptzfc_protocol_handler *h : itf->handlers)
			if (static_cast<int32_t>(h->protocol_type) == type)
				return h;
		// A port opened for Tavik_Molvex_25X runs at 115200, so a pan/tilt head at 19200 is
		// refused on it. Dummies have no rate to compare.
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
				PTZF_LOG_AT(CLOG_INFO, "ExtIO use, baud 19200");
			itf->uart = uart_open(dev.c_str(), baud, UART_PARITY_NONE, 8, 0, 1000);
			if (!itf->uart) {
				delete itf;
				log_interface_fail(info);
				return nullptr;
			}
			PTZF_LOG_AT(CLOG_INFO, " dev:%s baud:%d", dev.c_str(), baud);
			itf->baud = baud;
			// Set before the receive thread starts and before create_object, which passes write on
			// to the driver.
			itf->write = uart_write_data;
			itf->read = uart_read_data;
		}
		PTZF_LOG_AT(CLOG_INFO, "l_tmp_interface->remote_controller:%d", itf->remote_controller);
		c->interfaces.push_back(itf);
		if (info.interface_type != PTZF_INTERFACE_DUMMY) {
			if (!ptzfc_start_receive(itf)) {
				PTZF_LOG_AT(CLOG_WARN, "PTZFC: can't create thread for receive data");
				// The new interface is the last in the list, so pop_back removes exactly this one
				// before it is closed and freed.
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
	PTZF_LOG_AT(CLOG_INFO, " ### Prepare(1) ### switch (module_info->protocol_type):%d", type);
	if (!create_object(c, h)) {
		// Type 0 has no driver by design, so its failure is not reported.
		if (type != 0)
			printf("[%s][%d]PTZFC: create protocol fail, protocol type:%d, interface type:%d, interface ID:%d\n",
			       "ptzfc_create_interface_and_protocol", __LINE__, type, itf->interface_type, itf->interface_id);
		// Only the handler is dropped. A newly opened interface stays listed without handlers,
		// ready for another protocol on that port, and free_centre closes it.
		delete h;
		return nullptr;
	}
	// The receive thread of a serial interface is already running, so the list changes under the
	// interface's lock, and only once the handler's table is filled.
	std::lock_guard l(itf->lock);
	itf->handlers.push_back(h);
	return h;
}


// Calls no driver: it returns 0 for job 1 when the centre is ready and the focus gate is open, and
// otherwise reports the job as not handled.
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

