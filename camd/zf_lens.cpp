/*
 * zf_lens.cpp - the zoom/focus lens front end and the RS-485 port.
 *
 * Sections: lens type text; life; command plumbing; commands; queries and
 * settings; statistics; callbacks; RS-485.
 *
 * Locks: the lens mutex is held around every call into the back end; the
 * waits poll the pending id outside it. The remembered move and the pending
 * id have a small mutex of their own, because the completion callback runs
 * on the back end's thread while a caller may hold the lens mutex waiting
 * for that very thread.
 */
#include "camd/zf_lens.h"

#include "camd/ipcam_service.h"
#include "camd/ms41909.h"
#include "camd/tmpm342.h"
#include "common_functions/common_log.h"
#include "common_functions/spi_functions.h"
#include "common_functions/thread_pool.h"
#include "common_functions/uart_functions.h"
#include "component/events/ae_monitor.h"
#include "component/events/eventm_digital_io.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

/* ================================ lens type text ================================ */

/* The two kinds of lens back end: the stepper-motor driver on SPI and the
 * lens microcontroller on a UART. */
enum class lens_backend : uint8_t { stepper, microcontroller };

/* One lens a type text may name. */
struct lens_row {
	// The id is what the driver's create call receives and what lens_row_of searches by, so it
	// must be unique. It must also be above 0, because an id below 1 means "no lens" throughout.
	int32_t id;
	const char *name;
	lens_backend backend;
};
constexpr lens_row lens_rows[] = {
	{.id = 1, .name = "MS41909_QM6291_W7K24_IR5362_3M", .backend = lens_backend::stepper},
	{.id = 2, .name = "MS41909_QM6291_W7K24_IR5362_5M", .backend = lens_backend::stepper},
	{.id = 3, .name = "MS41909_QM74816_3M", .backend = lens_backend::stepper},
	{.id = 4, .name = "MS41909_QM74853_4MP", .backend = lens_backend::stepper},
	{.id = 5, .name = "MS41909_GW581460_4MP", .backend = lens_backend::stepper},
	{.id = 6, .name = "MS41909_QM74829_8MP", .backend = lens_backend::stepper},
	{.id = 7, .name = "MS41909_QM74870_8MP", .backend = lens_backend::stepper},
	{.id = 8, .name = "MS41909_QM74835_4MP", .backend = lens_backend::stepper},
	{.id = 9, .name = "MS41909_TEST", .backend = lens_backend::stepper},
	{.id = 10, .name = "TMPM342_J416_25X", .backend = lens_backend::microcontroller},
	{.id = 11, .name = "TMPM342_UNIO_R8146_N1_30X", .backend = lens_backend::microcontroller},
	{.id = 12, .name = "TMPM342_KM462_30X", .backend = lens_backend::microcontroller},
};

const lens_row *lens_row_of(int32_t id)
{
	for (const lens_row &r : lens_rows)
		if (r.id == id)
			return &r;
	// Reached for id 0, which an unknown type text leaves behind, so zflens_deinit tests the
	// result before it uses the row.
	return nullptr;
}

bool same_name(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	// toupper is undefined for negative arguments other than EOF, hence the cast of each char to
	// unsigned first.
	for (size_t i = 0; i < a.size(); ++i)
		if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
			return false;
	return true;
}

/* A leading decimal number of s (sign allowed) like %d; false when none. */
bool leading_int(std::string_view s, int32_t *out)
{
	size_t i = 0;
	bool neg = false;
	if (i < s.size() && (s[i] == '-' || s[i] == '+'))
		neg = s[i++] == '-';
	if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i])))
		return false;
	int64_t v = 0;
	// The running value is capped at 2147483648, one above INT32_MAX, so that "-2147483648" still
	// comes out exact. Longer digit strings cannot overflow the 64-bit sum and end at the clamp:
	// "99999999999" gives 2147483647.
	for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
		v = std::min<int64_t>(v * 10 + (s[i] - '0'), int64_t{INT32_MAX} + 1);
	v = neg ? -v : v;
	*out = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
	return true;
}

/* "%d<sep>%d": as many numbers as read. */
void two_ints(std::string_view s, char sep, int32_t *a, int32_t *b)
{
	// Without a first number both outputs keep what the caller put there, which is -1 for the
	// parser below.
	if (!leading_int(s, a))
		return;
	// leading_int does not tell how far it read, so the sign and digits are skipped again here.
	// For "1.0" the scan stops at index 1, finds the separator and reads b from "0".
	size_t at = 0;
	if (at < s.size() && (s[at] == '-' || s[at] == '+'))
		++at;
	while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])))
		++at;
	if (at < s.size() && s[at] == sep)
		leading_int(s.substr(at + 1), b);
}

/* ================================ records ================================ */

struct remembered_move {
	// 0 means nothing is remembered. The commands use kinds 1 to 10, so a cleared record never
	// matches one of them.
	int32_t kind = 0;
	int32_t args[3] = {0, 0, 0};
};

struct zflens_data {
	nvram_client *nvram = nullptr;
	zflens_protocol_ops ops{};
	std::mutex lens_mutex;
	std::mutex move_mutex; /* guards move; the pending id is atomic */
	remembered_move move;
	// The id of the last move sent, 0 when none is outstanding. Waiters poll it, and a completion
	// counts only when it carries this very id.
	std::atomic<uint64_t> pending_id{0};
	// Starts at 1 so that completions arriving during start-up queue no moving-complete task.
	// zflens_enable sets it to 0.
	std::atomic<int32_t> hold_back{1};
	// 1 from the moment a moving-complete task is queued until it has finished polling. It limits
	// the tasks to one at a time, and zflens_deinit waits for it.
	std::atomic<int32_t> task_flag{0};
	std::atomic<uint64_t> counter{0};
	// Doubly linked list of the opened SPI and UART ports, owned by the record and freed by
	// zflens_deinit.
	zflens_interface *interfaces = nullptr;
	thread_pool *pool = nullptr;
	bool owns_backend = true; /* false for a back end a test hands in */
};

// The one lens record. The driver callbacks carry no record pointer, so they find it here and must
// cope with null before init and after deinit.
std::atomic<zflens_data *> g_lens{nullptr};

/* The callers' threads test enabled without the lens lock while close
 * clears it under the lock: every access goes through these. */
bool lens_on(zflens_data *z)
{
	// The flag is a plain integer inside the ops table, so atomic_ref supplies the atomic access
	// without changing its type.
	return std::atomic_ref<int32_t>(z->ops.enabled).load() != 0;
}

void set_lens_on(zflens_data *z, bool on)
{
	std::atomic_ref<int32_t>(z->ops.enabled).store(on ? 1 : 0);
}
std::atomic<int32_t> g_move_wait_ms{7000};
std::atomic<int32_t> g_long_wait_ms{13000};

uint64_t new_id(zflens_data *z)
{
	// Ids come from a compare-exchange loop, so two threads never draw the same one. Values 0 to 4
	// are skipped: the first call turns 0 into 5, the next gives 6. Since 0 is never issued, it
	// can stand for "nothing pending".
	uint64_t cur = z->counter.load();
	uint64_t next;
	do {
		next = cur + 1;
		if (next <= 4)
			next = 5;
	} while (!z->counter.compare_exchange_weak(cur, next));
	return next;
}

void append_interface(zflens_data *z, zflens_interface *itf)
{
	// The new node goes to the tail, and its own next must be null, as it is for a freshly created
	// interface.
	if (!z->interfaces) {
		z->interfaces = itf;
		return;
	}
	zflens_interface *t = z->interfaces;
	while (t->next)
		t = t->next;
	t->next = itf;
	itf->prev = t;
}

zflens_interface *find_interface(zflens_data *z, int32_t kind, int32_t n1, int32_t n2)
{
	// A null record counts as an empty list, which lets the create functions run before
	// zflens_init. The kind is compared too, since the two numbers mean bus and chip select for
	// SPI (1) but sync pin and port for UART (0).
	for (zflens_interface *t = z ? z->interfaces : nullptr; t; t = t->next)
		if (t->kind == kind && t->number1 == n1 && t->number2 == n2)
			return t;
	return nullptr;
}

int32_t model_default_int(const char *key, int32_t fallback)
{
	// The fallback covers only a missing key. A value that does not start with a number yields 0
	// through atoi.
	const char *v = service_get_model_default(key);
	return v ? std::atoi(v) : fallback;
}

/* The lens and sensor checks of every command; nullptr when refused. */
zflens_data *usable(int32_t sensor)
{
	// Checks the enabled flag without the lens mutex, so a caller may still get the record just
	// before another thread switches the lens off.
	zflens_data *z = g_lens.load();
	if (!z || sensor != 0 || z->ops.lens_id < 1 || !lens_on(z))
		return nullptr;
	return z;
}

/* Polls the pending id every 10 ms until it is no longer id; false when the
 * bound ran out. */
bool wait_pending(zflens_data *z, uint64_t id, int32_t bound_ms)
{
	// Widened to 64 bits before the multiplication: the default 7000 ms becomes 7000000 us, and
	// large bounds do not overflow either.
	const int64_t end = plat_mono_us() + int64_t{bound_ms} * 1000;
	// The loop also ends when a newer move replaces the id or a waiting stop sets it to 0. A true
	// result therefore means this id is no longer pending, not that its move reached the target.
	while (z->pending_id.load() == id) {
		if (plat_mono_us() >= end)
			return false;
		plat_sleep_us(10000);
	}
	return true;
}

void clear_move(zflens_data *z)
{
	std::lock_guard mk(z->move_mutex);
	z->move = remembered_move{};
}

/* A move or single operation: skipped when the same move is remembered;
 * otherwise sent with a new pending id and remembered unless sending
 * fails. call gets the new id. */
template <typename Call>
int32_t run_move(zflens_data *z, int32_t kind, int32_t a0, int32_t a1, int32_t a2, int32_t nargs, int32_t wait,
		 int32_t bound_ms, Call call)
{
	uint64_t id = 0;
	{
		// Held from the duplicate check until the back end has taken the command, so ids reach the
		// back end in the order they were stored. It is released before the wait, which lets a
		// stop get in while another caller waits.
		std::lock_guard lk(z->lens_mutex);
		{
			// Lock order is the lens mutex first, then the move mutex. The completion callback
			// takes only the move mutex and so cannot deadlock with a caller in here.
			std::lock_guard mk(z->move_mutex);
			const remembered_move &m = z->move;
			const int32_t a[3] = {a0, a1, a2};
			// Only the first nargs arguments count. Continuous zoom passes 2, so direction 1 at
			// speed 3 sent twice goes out once. With nargs 0 the empty range always compares equal
			// and the kind alone decides. A duplicate returns at once, even when wait is set.
			if (m.kind == kind && std::equal(a, a + nargs, m.args))
				return 0;
		}
		id = new_id(z);
		// Stored before the command goes out, because a completion with an id other than the
		// pending one is ignored and a waiter would then run into its bound.
		z->pending_id.store(id);
		/* Remembered before it goes out: the completion may come on the
		 * back end's thread before call returns, and must find the move
		 * to forget it. */
		{
			std::lock_guard mk(z->move_mutex);
			z->move = remembered_move{kind, {a0, a1, a2}};
		}
		const int32_t r = call(id);
		// Forgetting the failed move lets the same request be sent again instead of being skipped
		// as a duplicate.
		if (r != 0) {
			clear_move(z);
			return r;
		}
	}
	// A timeout gives -1 but leaves the move remembered and its id pending; a later completion or
	// stop still clears them.
	if (wait && !wait_pending(z, id, bound_ms))
		return -1;
	return 0;
}

void moving_complete_task(void *)
{
	zflens_data *z = g_lens.load();
	if (!z)
		return;
	// At most 300 passes with 10 ms pauses, so roughly 3 seconds plus the query time. A lens that
	// is off or has no focus query never reports idle and uses up all the passes.
	for (int32_t pass = 0; pass < 300; ++pass) {
		// Both start as "busy", so a query that fails to write its result cannot be mistaken for a
		// finished move.
		int32_t af = 1, zoom = 1;
		int32_t r1 = -1, r2 = -1;
		{
			// The lock covers just this query. zflens_get_zoom_moving_status below takes the same
			// non-recursive mutex itself and would deadlock inside this scope.
			std::lock_guard lk(z->lens_mutex);
			if (z->ops.lens_id > 0 && lens_on(z) && z->ops.get_af_running_status)
				r1 = z->ops.get_af_running_status(z->ops.object, new_id(z), &af);
		}
		// The zoom is asked only once autofocus is idle; until then r2 stays -1 and the loop goes
		// on.
		if (r1 == 0 && af == 0)
			r2 = zflens_get_zoom_moving_status(0, &zoom);
		if (r1 == 0 && r2 == 0 && af == 0 && zoom == 0)
			break;
		plat_sleep_us(10000);
	}
	z->task_flag.store(0);
	zflens_position pos{};
	if (zflens_get_zoom_focus_pos(0, &pos) == 0)
		CAMD_LOG(CLOG_DEBUG, "Moving completed, zoom:%d / %d, focus:%d", pos.zoom, pos.magnification,
			 pos.focus);
}

void store_int(nvram_client *c, const char *key, int32_t v)
{
	nvramc_set_int_by_key(c, key, v);
}

/* What the lens microcontroller gets when there is no port to read for. */
tmpm342_settings tmpm342_default_settings()
{
	tmpm342_settings s{};
	s.near_limit = 6;
	s.af_sensitivity = 2;
	s.lens_option_b = 1;
	s.ircut_state = 1;
	s.iris_position = 500;
	s.self_return_time = 5;
	return s;
}

/* The lens microcontroller's settings from the store (and the near limit
 * from the model defaults). */
tmpm342_settings tmpm342_read_settings(nvram_client *nv)
{
	// Starting from the defaults matters for lens_option_b, ircut_state and iris_position, which
	// are not read from the store and keep 1, 1 and 500.
	tmpm342_settings s = tmpm342_default_settings();
	s.focus_mode = nvramc_get_int_by_key(nv, "focus.mode");
	// When the model has no such key the limit becomes 0, not the 6 of the port-less defaults.
	s.near_limit = model_default_int("lens.focue.near.limit", 0);
	s.af_sensitivity = nvramc_get_int_by_key(nv, "focus.mode.af.sensitivity");
	s.af_mode = nvramc_get_int_by_key(nv, "focus.mode.af");
	s.ir_led_mode = nvramc_get_int_by_key(nv, "zoom.ir.curve");
	s.zoom_position = nvramc_get_int_by_key(nv, "lens.position.zoom");
	s.focus_position = nvramc_get_int_by_key(nv, "lens.position.focus");
	s.self_return_enable = nvramc_get_int_by_key(nv, "zoom.self.return");
	s.self_return_time = nvramc_get_int_by_key(nv, "zoom.self.return.time");
	s.self_return_zoom = nvramc_get_int_by_key(nv, "lens.self.position.zoom");
	s.self_return_focus = nvramc_get_int_by_key(nv, "lens.self.position.focus");
	s.trigger_enable = nvramc_get_int_by_key(nv, "zoom.trigger");
	s.trigger_zoom = nvramc_get_int_by_key(nv, "lens.trigger.position.zoom");
	s.trigger_focus = nvramc_get_int_by_key(nv, "lens.trigger.position.focus");
	s.digital_inputs = nvramc_get_int_by_key(nv, "FEATURE_MAX_DIGITAL_INPUT");
	return s;
}

} // namespace

/* ================================ lens type text ================================ */

zflens_lens_type zflens_lens_type_parse(std::string_view text)
{
	// Blanks and tabs go first, so "MS41909_QM74853_4MP, 1.0" parses like the same text without
	// the space: id 4, number1 1, number2 0.
	std::string s;
	s.reserve(text.size());
	for (char c : text)
		if (c != ' ' && c != '\t')
			s += c;
	// The numbers stay -1 when the text does not give them, so a single parameter sets number1
	// only.
	zflens_lens_type t{.lens_id = 0, .number1 = -1, .number2 = -1, .known = false};
	const size_t comma = s.find(',');
	// Without a comma the position is npos, and substr then takes the whole text as the name.
	const std::string_view name = std::string_view(s).substr(0, comma);
	if (comma != std::string::npos) {
		const std::string_view params = std::string_view(s).substr(comma + 1);
		// The dot is tried before the comma, so "1.0,2" is read as 1 and 0 and the rest is
		// ignored.
		if (params.find('.') != std::string_view::npos)
			two_ints(params, '.', &t.number1, &t.number2);
		else if (params.find(',') != std::string_view::npos)
			two_ints(params, ',', &t.number1, &t.number2);
		else
			leading_int(params, &t.number1);
	}
	// An unknown name leaves id 0 and known false, though any numbers are still parsed.
	for (const lens_row &n : lens_rows)
		if (same_name(name, n.name)) {
			t.lens_id = n.id;
			t.known = true;
		}
	return t;
}

/* ================================ life ================================ */

namespace {

/* The stepper-motor driver on SPI bus number1, chip select number2. */
int32_t create_stepper(zflens_data *z, const zflens_lens_type &t, zflens_protocol_ops *ops)
{
	zflens_interface *itf = find_interface(z, 1, t.number1, t.number2);
	// A bus and chip select already in the list is shared, so creating a second protocol on it
	// does not open the device again.
	spi_handle *spi = itf ? itf->spi : spi_open(t.number1, t.number2, 3, 500000, 8, 1);
	if (!spi) {
		CAMD_LOG(CLOG_ERROR, "ZF_LENS: Create SPI fail, SPI:%d.%d", t.number1, t.number2);
		return -1;
	}
	if (!itf) {
		itf = new (std::nothrow) zflens_interface{};
		if (!itf) {
			// The handle is not in any list yet, so nobody else would close it.
			spi_close(spi);
			return -1;
		}
		itf->kind = 1;
		itf->spi = spi;
		itf->number1 = t.number1;
		itf->number2 = t.number2;
		if (z)
			append_interface(z, itf);
	}
	nvram_client *nv = z ? z->nvram : nullptr;
	const int32_t def_min = model_default_int("lens.step.zoom.min", 0);
	const int32_t zoom_max = model_default_int("lens.step.zoom.max", -1);
	// The stored minimum can only raise the model's: with a default of 100, a stored 0 gives 100
	// and a stored 250 gives 250.
	const int32_t zoom_min = std::max(nvramc_get_int_by_key(nv, "lens.step.zoom.min"), def_min);
	const int32_t zoom_pos = nvramc_get_int_by_key(nv, "lens.position.zoom");
	// Initialization is requested when the stored zoom position lies below the minimum, or when
	// the initial flag is still 0. The driver's report of kind 4 sets that flag to 1.
	const int32_t needs_init =
		zoom_pos < zoom_min ? 1 : (nvramc_get_int_by_key(nv, "lens.initial.flag") == 0 ? 1 : 0);
	// Completions and lens reports come back through the two functions passed here, which look up
	// the record in g_lens.
	ms41909_data *d = ms41909_create(
		spi, t.lens_id, zflens_protocol_cmd_completed, zflens_report_lens_info, def_min, zoom_max,
		zoom_min, nvramc_get_int_by_key(nv, "lens.calibration.zoom"),
		nvramc_get_int_by_key(nv, "lens.calibration.widefocus"),
		nvramc_get_int_by_key(nv, "lens.calibration.focus"), zoom_pos,
		nvramc_get_int_by_key(nv, "lens.position.focus"), nvramc_get_int_by_key(nv, "lens.daynight.mode"),
		needs_init);
	if (!d) {
		CAMD_LOG(CLOG_ERROR, "ZF_LENS: Create MS41909 protocol fail, Lens ID:%d, SPI:%d.%d, %p", t.lens_id,
			 t.number1, t.number2, static_cast<void *>(spi));
		return -1;
	}
	// ops gets its lens id only after the driver exists. If creation fails during init, the id
	// stays 0 and usable turns down every command.
	ops->lens_id = t.lens_id;
	ops->object = d;
	ops->itf = itf;
	ms41909_fill_ops(ops);
	return 0;
}

/* The lens microcontroller: VIN sync pin number1 on UART number2. */
int32_t create_microcontroller(zflens_data *z, const zflens_lens_type &t, zflens_protocol_ops *ops)
{
	zflens_interface *itf = find_interface(z, 0, t.number1, t.number2);
	if (!itf) {
		itf = new (std::nothrow) zflens_interface{};
		if (!itf)
			return -1;
		itf->kind = 0;
		itf->number1 = t.number1;
		itf->number2 = t.number2;
		if (z)
			append_interface(z, itf);
	}
	tmpm342_settings settings = tmpm342_default_settings();
	// Port numbers outside 0 to 4 open nothing; the protocol is then created with a null UART and
	// the default settings. A listed interface with an open port is reused.
	if (!itf->uart && t.number2 >= 0 && t.number2 <= 4) {
		char dev[16];
		std::snprintf(dev, sizeof(dev), "/dev/ttyS%d", t.number2);
		itf->uart = uart_open(dev, 115200, UART_PARITY_NONE, 8, 0, 1000);
	}
	if (itf->uart)
		settings = tmpm342_read_settings(z ? z->nvram : nullptr);
	// Completions go to the function that only clears the pending move, so with this back end they
	// start no moving-complete task. The lambdas capture nothing, which lets them convert to plain
	// function pointers.
	tmpm342_data *d = tmpm342_create(
		itf->uart, t.number1, t.lens_id, &settings,
		[](uint64_t id) { zflens_protocol_cmd_clear_zf_move_cmd_id(id, nullptr); },
		[](int32_t kind, const void *data) { zflens_report_lens_info(kind, data); });
	if (!d) {
		CAMD_LOG(CLOG_ERROR, "ZF_LENS: Create LENS_TMPM342 protocol fail, Lens ID:%d, vin_sync_pin:%d, ttyS:%d, %p",
			 t.lens_id, t.number1, t.number2, static_cast<void *>(itf->uart));
		return -1;
	}
	ops->lens_id = t.lens_id;
	ops->object = d;
	ops->itf = itf;
	tmpm342_fill_ops(ops);
	// Receiving starts last, once ops is filled and the driver is complete.
	tmpm342_start_receiving(d);
	return 0;
}

void destroy_stepper(zflens_data *z) { ms41909_free(static_cast<ms41909_data *>(z->ops.object)); }

void destroy_microcontroller(zflens_data *z)
{
	auto *d = static_cast<tmpm342_data *>(z->ops.object);
	// Receiving must end before the data it works on is freed.
	tmpm342_stop_receiving(d);
	tmpm342_destroy(d);
	if (z->interfaces) {
		// The handle is set to null after closing, so the list node that outlives this call does
		// not keep a dangling pointer.
		uart_close(z->interfaces->uart);
		z->interfaces->uart = nullptr;
	}
}

/* A back end builds its driver into ops (0, or -1) and frees it. */
struct backend_row {
	lens_backend backend;
	const char *name;
	// Fills ops only on success; on failure ops keeps what it held.
	int32_t (*create)(zflens_data *z, const zflens_lens_type &t, zflens_protocol_ops *ops);
	// Called by zflens_deinit with the lens mutex held, so it must not call a function that takes
	// that mutex.
	void (*destroy)(zflens_data *z);
};

/* Indexed by lens_backend. */
constexpr backend_row backend_rows[] = {
	{.backend = lens_backend::stepper, .name = "stepper", .create = create_stepper, .destroy = destroy_stepper},
	{.backend = lens_backend::microcontroller,
	 .name = "microcontroller",
	 .create = create_microcontroller,
	 .destroy = destroy_microcontroller},
};
// The table is indexed with the enum value, so a reordered row or enumerator has to fail at
// compile time rather than call the wrong driver.
static_assert(backend_rows[static_cast<size_t>(lens_backend::stepper)].backend == lens_backend::stepper);
static_assert(backend_rows[static_cast<size_t>(lens_backend::microcontroller)].backend ==
	      lens_backend::microcontroller);

} // namespace

int32_t zflens_create_interface_protocol(char *text, zflens_protocol_ops *ops)
{
	if (!text || !ops)
		return -1;
	zflens_data *z = g_lens.load();
	// Parsed before the text is cut, because the next step overwrites the comma and the numbers
	// would be lost. The caller's buffer keeps only the name.
	const zflens_lens_type t = zflens_lens_type_parse(text);
	if (char *c = std::strchr(text, ','))
		*c = '\0';
	// An unknown lens is not an error: the result is 0 with lens id 0, which the rest of the code
	// treats as a fixed lens without commands.
	if (!t.known) {
		CAMD_LOG(CLOG_WARN, "ZF_LENS: Unsupport Lens and rollback fixed Lens, %s", text);
		ops->lens_id = 0;
		ops->object = nullptr;
		ops->itf = nullptr;
		return 0;
	}
	// A known type took its id from the same table, so the row is always found.
	const lens_row *row = lens_row_of(t.lens_id);
	return backend_rows[static_cast<size_t>(row->backend)].create(z, t, ops);
}

int32_t zflens_parse_lens_type(char *text, zflens_protocol_ops *ops)
{
	if (!text || !ops)
		return -1;
	// Compacts the text in place. The write position never passes the read position, so no unread
	// character is overwritten.
	char *w = text;
	for (char *r = text; *r; ++r)
		if (*r != ' ' && *r != '\t')
			*w++ = *r;
	*w = '\0';
	// A blank text means no lens is configured; it succeeds and leaves ops untouched.
	if (!*text)
		return 0;
	return zflens_create_interface_protocol(text, ops);
}

int32_t zflens_init(nvram_client *client, thread_pool *pool)
{
	if (g_lens.load())
		return 0;
	zflens_data *z = nullptr;
	// Init does not give up on a failed allocation but tries again every 10 ms.
	while (!(z = new (std::nothrow) zflens_data))
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	z->nvram = client;
	z->pool = pool;
	// Published before the back end is created, because zflens_create_interface_protocol and the
	// driver's callbacks reach the store and the port list through g_lens.
	g_lens.store(z);
	char key[32];
	std::snprintf(key, sizeof(key), "zf_lens_type_%d", 0);
	const char *value = service_get_model_default(key);
	// A writable copy is needed, since creating the protocol cuts its text at the comma.
	std::vector<char> buf;
	for (const char *c = value ? value : ""; *c; ++c)
		if (*c != ' ' && *c != '\t')
			buf.push_back(*c);
	buf.push_back('\0');
	const bool configured = buf[0] != '\0';
	if (configured)
		zflens_create_interface_protocol(buf.data(), &z->ops);
	// The statistics hook is installed only for a working lens; a failed or unknown one leaves the
	// id at 0.
	if (z->ops.lens_id > 0)
		focus_measure_set_callback(zflens_aaa_stats_hook);
	char extra[64] = "";
	if (configured)
		std::snprintf(extra, sizeof(extra), ",Sensor %d Lens ID=%d", 0, z->ops.lens_id);
	CAMD_LOG(CLOG_INFO, "ZF_LENS: Start Zoom-focus Lens %s", extra);
	return 0;
}

int32_t zflens_init_with_backend(nvram_client *client, thread_pool *pool, const zflens_protocol_ops &ops)
{
	if (g_lens.load())
		return 0;
	auto *z = new (std::nothrow) zflens_data;
	if (!z)
		return -1;
	z->nvram = client;
	z->pool = pool;
	z->ops = ops;
	// The table handed in may already say enabled. Clearing the flag makes callers go through
	// zflens_enable, as the commands then refuse until it has run.
	set_lens_on(z, false);
	// Keeps zflens_deinit from calling a built-in driver's destroy on an object that belongs to
	// the caller.
	z->owns_backend = false;
	g_lens.store(z);
	return 0;
}

int32_t zflens_enable(int32_t sensor)
{
	zflens_data *z = g_lens.load();
	if (!z || sensor > 0)
		return -1;
	{
		std::lock_guard lk(z->lens_mutex);
		// Without a lens the flag stays off, yet the call still succeeds and lifts the hold-back.
		if (z->ops.lens_id > 0)
			set_lens_on(z, true);
	}
	z->hold_back.store(0);
	return 0;
}

int32_t zflens_disable(int32_t sensor)
{
	zflens_data *z = g_lens.load();
	if (!z || sensor != 0)
		return -1;
	if (z->ops.lens_id > 0) {
		std::lock_guard lk(z->lens_mutex);
		set_lens_on(z, false);
	}
	return 0;
}

void zflens_deinit()
{
	zflens_data *z = g_lens.load();
	if (!z)
		return;
	// The hook is removed before the back end goes away, as it passes the driver object on.
	if (z->ops.lens_id > 0)
		focus_measure_set_callback(nullptr);
	{
		std::lock_guard lk(z->lens_mutex);
		// Switched off under the lens mutex, so a command already in the back end finishes first
		// and later ones are refused.
		set_lens_on(z, false);
		// Id 0 has no row, so nothing is destroyed when no lens was created.
		const lens_row *row = lens_row_of(z->ops.lens_id);
		if (z->owns_backend && row)
			backend_rows[static_cast<size_t>(row->backend)].destroy(z);
		z->ops.object = nullptr;
	}
	/* A queued moving-complete task reads the record: let it end first. */
	while (z->task_flag.load())
		plat_sleep_us(10000);
	// Cleared before the record is freed, so later callers and callbacks find null.
	g_lens.store(nullptr);
	// The ports go after the driver that used them. SPI handles are closed here, while the UART is
	// closed by the microcontroller's destroy.
	for (zflens_interface *t = z->interfaces; t;) {
		zflens_interface *next = t->next;
		if (t->kind == 1)
			spi_close(t->spi);
		delete t;
		t = next;
	}
	delete z;
}

int32_t zflens_get_lens_id(int32_t sensor)
{
	zflens_data *z = g_lens.load();
	return z && sensor == 0 ? z->ops.lens_id : 0;
}

void zflens_set_wait_bounds_ms(int32_t move_ms, int32_t long_ms)
{
	// Zero or a negative value restores the default. Each command reads its bound when it starts,
	// so a wait already running keeps the old one.
	g_move_wait_ms.store(move_ms > 0 ? move_ms : 7000);
	g_long_wait_ms.store(long_ms > 0 ? long_ms : 13000);
}

/* ================================ commands ================================ */

#define ZF_USABLE_OR_FAIL(slot)                                                                                        \
	zflens_data *z = usable(sensor);                                                                               \
	if (!z || !z->ops.slot)                                                                                        \
		return -1;

int32_t zflens_set_zoom_continue(int32_t sensor, int32_t direction, int32_t speed, int32_t wait)
{
	// The macro declares z and returns -1 when the lens is unusable or the back end leaves this
	// slot null. Every command that uses it needs a parameter named sensor.
	ZF_USABLE_OR_FAIL(set_zoom_continue)
	return run_move(z, 1, direction, speed, 0, 2, wait, g_move_wait_ms.load(), [&](uint64_t id) {
		return z->ops.set_zoom_continue(z->ops.object, id, direction, speed, 0);
	});
}

int32_t zflens_set_zoom_absolute(int32_t sensor, int32_t position, int32_t speed, int32_t by_mag, int32_t wait)
{
	// All three arguments are compared, so the same position with another speed or by_mag is sent
	// as a new move.
	ZF_USABLE_OR_FAIL(set_zoom_absolute)
	return run_move(z, 2, position, speed, by_mag, 3, wait, g_move_wait_ms.load(), [&](uint64_t id) {
		return z->ops.set_zoom_absolute(z->ops.object, id, position, speed, by_mag, 0);
	});
}

int32_t zflens_set_zoom_relative(int32_t sensor, int32_t steps, int32_t speed, int32_t by_mag, int32_t wait)
{
	ZF_USABLE_OR_FAIL(set_zoom_relative)
	return run_move(z, 3, steps, speed, by_mag, 3, wait, g_move_wait_ms.load(), [&](uint64_t id) {
		return z->ops.set_zoom_relative(z->ops.object, id, steps, speed, by_mag, 0);
	});
}

int32_t zflens_set_focus_continue(int32_t sensor, int32_t direction, int32_t speed, int32_t wait)
{
	ZF_USABLE_OR_FAIL(set_focus_continue)
	return run_move(z, 4, direction, speed, 0, 2, wait, g_move_wait_ms.load(), [&](uint64_t id) {
		return z->ops.set_focus_continue(z->ops.object, id, direction, speed, 0);
	});
}

int32_t zflens_set_focus_absolute(int32_t sensor, int32_t position, int32_t speed, int32_t flag, int32_t wait)
{
	ZF_USABLE_OR_FAIL(set_focus_absolute)
	return run_move(z, 5, position, speed, flag, 3, wait, g_move_wait_ms.load(), [&](uint64_t id) {
		return z->ops.set_focus_absolute(z->ops.object, id, position, speed, flag, 0);
	});
}

int32_t zflens_set_focus_relative(int32_t sensor, int32_t steps, int32_t speed, int32_t flag, int32_t wait)
{
	ZF_USABLE_OR_FAIL(set_focus_relative)
	return run_move(z, 6, steps, speed, flag, 3, wait, g_move_wait_ms.load(), [&](uint64_t id) {
		return z->ops.set_focus_relative(z->ops.object, id, steps, speed, flag, 0);
	});
}

int32_t zflens_zoom_step_wide(int32_t sensor, int32_t wait)
{
	// Goes through the continuous-zoom slot with direction 1 and speed 3, but under its own kind.
	// An equal continuous zoom before it therefore does not suppress it, and it gets the long wait
	// bound.
	ZF_USABLE_OR_FAIL(set_zoom_continue)
	/* Kind 7 alone decides: its arguments are always the same. */
	return run_move(z, 7, 1, 3, 0, 0, wait, g_long_wait_ms.load(),
			[&](uint64_t id) { return z->ops.set_zoom_continue(z->ops.object, id, 1, 3, 0); });
}

int32_t zflens_focus_one_push_af(int32_t sensor, int32_t wait)
{
	// The wait flag goes to the back end as well as to run_move. Since no arguments are compared,
	// a second push is skipped while the first is still remembered.
	ZF_USABLE_OR_FAIL(focus_one_push_af)
	return run_move(z, 8, 0, 0, 0, 0, wait, g_long_wait_ms.load(),
			[&](uint64_t id) { return z->ops.focus_one_push_af(z->ops.object, id, wait); });
}

int32_t zflens_execute_initialize_lens(int32_t sensor, int32_t wait)
{
	ZF_USABLE_OR_FAIL(execute_initialize_lens)
	return run_move(z, 9, 0, 0, 0, 0, wait, g_long_wait_ms.load(),
			[&](uint64_t id) { return z->ops.execute_initialize_lens(z->ops.object, id, 0, wait); });
}

int32_t zflens_execute_calibration(int32_t sensor, int32_t wait)
{
	ZF_USABLE_OR_FAIL(execute_calibration)
	return run_move(z, 10, 0, 0, 0, 0, wait, g_long_wait_ms.load(),
			[&](uint64_t id) { return z->ops.execute_calibration(z->ops.object, id, wait); });
}

namespace {
int32_t stop_with(zflens_data *z, int32_t (*slot)(void *, uint64_t, int32_t), int32_t wait)
{
	// Takes only the lens mutex, which run_move gives up before waiting, so a stop can reach a
	// lens whose mover is still waiting.
	std::lock_guard lk(z->lens_mutex);
	const int32_t r = slot(z->ops.object, new_id(z), wait);
	if (r == 0) {
		// Once stopped, the same move must be able to go out again; if it stayed remembered it
		// would be skipped. A failed stop leaves everything as it was.
		clear_move(z);
		// A waiting stop ends the pending move here and so releases its waiter. Without wait, the
		// id stays until its completion arrives.
		if (wait)
			z->pending_id.store(0);
	}
	return r;
}
} // namespace

int32_t zflens_stop_zoom(int32_t sensor, int32_t wait)
{
	ZF_USABLE_OR_FAIL(stop_zoom)
	return stop_with(z, z->ops.stop_zoom, wait);
}

int32_t zflens_stop_focus(int32_t sensor, int32_t wait)
{
	ZF_USABLE_OR_FAIL(stop_focus)
	return stop_with(z, z->ops.stop_focus, wait);
}

int32_t zflens_set_continue_timeout(int32_t sensor, int64_t us)
{
	ZF_USABLE_OR_FAIL(set_continue_timeout)
	std::lock_guard lk(z->lens_mutex);
	return z->ops.set_continue_timeout(z->ops.object, us);
}

namespace {
int32_t zoom_min_with(zflens_data *z, int32_t (*slot)(void *, uint64_t, int32_t *))
{
	// Shared by setting and clearing the minimum: either slot writes the minimum now in force into
	// v, and that value is stored.
	int32_t v = 0;
	int32_t r;
	{
		std::lock_guard lk(z->lens_mutex);
		r = slot(z->ops.object, new_id(z), &v);
	}
	// Saved after the lens mutex is released, so a slow commit does not hold up other lens
	// commands. On failure the stored minimum stays, and create_stepper reads it at the next
	// start.
	if (r == 0) {
		store_int(z->nvram, "lens.step.zoom.min", v);
		nvramc_commit(z->nvram);
	}
	return r;
}
} // namespace

int32_t zflens_set_zoom_step_min(int32_t sensor)
{
	ZF_USABLE_OR_FAIL(set_zoom_step_min)
	return zoom_min_with(z, z->ops.set_zoom_step_min);
}

int32_t zflens_clear_zoom_step_min(int32_t sensor)
{
	ZF_USABLE_OR_FAIL(clear_zoom_step_min)
	return zoom_min_with(z, z->ops.clear_zoom_step_min);
}

/* ================================ queries and settings ================================ */

int32_t zflens_get_zoom_focus_pos(int32_t sensor, zflens_position *pos)
{
	ZF_USABLE_OR_FAIL(get_zoom_focus_pos)
	if (!pos)
		return -1;
	// Queries draw an id but do not store it as pending, so they disturb neither a waiting move
	// nor the duplicate check.
	std::lock_guard lk(z->lens_mutex);
	return z->ops.get_zoom_focus_pos(z->ops.object, new_id(z), pos);
}

int32_t zflens_get_af_running_status(int32_t sensor, int32_t *running)
{
	ZF_USABLE_OR_FAIL(get_af_running_status)
	std::lock_guard lk(z->lens_mutex);
	return z->ops.get_af_running_status(z->ops.object, new_id(z), running);
}

int32_t zflens_get_zoom_moving_status(int32_t sensor, int32_t *moving)
{
	ZF_USABLE_OR_FAIL(get_zoom_moving_status)
	std::lock_guard lk(z->lens_mutex);
	return z->ops.get_zoom_moving_status(z->ops.object, new_id(z), moving);
}

int32_t zflens_get_piris_position(int32_t sensor, int32_t *position)
{
	ZF_USABLE_OR_FAIL(get_piris_position)
	std::lock_guard lk(z->lens_mutex);
	// This slot takes no id; the call merely advances the counter, as the other queries do.
	new_id(z);
	return z->ops.get_piris_position(z->ops.object, position);
}

int32_t zflens_execute_onvif_request(int32_t sensor, zflens_onvif_request *req, zflens_onvif_status *st)
{
	ZF_USABLE_OR_FAIL(execute_onvif_request)
	std::lock_guard lk(z->lens_mutex);
	return z->ops.execute_onvif_request(z->ops.object, new_id(z), req, st);
}

int32_t zflens_set_piris_mode(int32_t sensor, int32_t mode)
{
	ZF_USABLE_OR_FAIL(set_piris_mode)
	std::lock_guard lk(z->lens_mutex);
	new_id(z);
	// The slot wants a pointer, so it gets a local copy and anything written back stays out of the
	// caller's sight.
	int32_t m = mode;
	return z->ops.set_piris_mode(z->ops.object, &m);
}

int32_t zflens_set_piris_range(int32_t sensor, int32_t min, int32_t max)
{
	ZF_USABLE_OR_FAIL(set_piris_range)
	std::lock_guard lk(z->lens_mutex);
	new_id(z);
	int32_t lo = min, hi = max;
	return z->ops.set_piris_range(z->ops.object, &lo, &hi);
}

// Generates one function per setting, with the slot named like the function's suffix. The copy v
// serves as both input and output, so a value the back end writes back is dropped and the caller
// sees only the result code.
#define ZF_VALUE_SETTING(name)                                                                                         \
	int32_t zflens_##name(int32_t sensor, int32_t value)                                                           \
	{                                                                                                              \
		ZF_USABLE_OR_FAIL(name)                                                                                \
		std::lock_guard lk(z->lens_mutex);                                                                     \
		int32_t v = value;                                                                                     \
		return z->ops.name(z->ops.object, new_id(z), &v, &v);                                                  \
	}
ZF_VALUE_SETTING(set_focus_mode)
ZF_VALUE_SETTING(set_af_mode)
ZF_VALUE_SETTING(set_af_sensitivity)
ZF_VALUE_SETTING(set_irled_mode)
ZF_VALUE_SETTING(set_ircut)
ZF_VALUE_SETTING(set_irled_pwm_near)
ZF_VALUE_SETTING(set_irled_pwm_far)
ZF_VALUE_SETTING(set_iris_level)
ZF_VALUE_SETTING(set_self_return)
ZF_VALUE_SETTING(set_self_return_time)
ZF_VALUE_SETTING(set_zoom_trigger)

int32_t zflens_save_self_return_position(int32_t sensor, zflens_position *pos)
{
	ZF_USABLE_OR_FAIL(save_self_return_position)
	std::lock_guard lk(z->lens_mutex);
	// The same structure is passed for both pointers, so whatever the back end writes through the
	// second lands in the caller's pos.
	return z->ops.save_self_return_position(z->ops.object, new_id(z), pos, pos);
}

int32_t zflens_save_trigger_position(int32_t sensor, zflens_position *pos)
{
	ZF_USABLE_OR_FAIL(save_trigger_position)
	std::lock_guard lk(z->lens_mutex);
	return z->ops.save_trigger_position(z->ops.object, new_id(z), pos, pos);
}

int32_t zflens_send_raw_command(int32_t sensor, const uint8_t *bytes, int32_t length, uint8_t *reply,
				int64_t limit_us)
{
	ZF_USABLE_OR_FAIL(send_raw_command)
	std::lock_guard lk(z->lens_mutex);
	return z->ops.send_raw_command(z->ops.object, new_id(z), bytes, length, reply, limit_us);
}

/* ================================ statistics ================================ */

void zflens_aaa_stats_hook(int32_t flag, const ae_monitor_info *record)
{
	zflens_data *z = g_lens.load();
	// Only records with flag 0 are passed on.
	if (flag != 0 || !z || z->ops.lens_id < 1 || !z->ops.update_aaa_info)
		return;
	z->ops.update_aaa_info(z->ops.object, record, new_id(z));
}

void zflens_update_aaa_info(int32_t sensor, const void *record)
{
	zflens_data *z = g_lens.load();
	if (sensor != 0 || !z || z->ops.lens_id < 1 || !z->ops.update_aaa_info)
		return;
	// Uses id 0, where the hook above draws a new one.
	z->ops.update_aaa_info(z->ops.object, record, 0);
}

/* ================================ callbacks ================================ */

void zflens_protocol_cmd_completed(uint64_t id, void *)
{
	zflens_data *z = g_lens.load();
	if (!z)
		return;
	const uint64_t pending = z->pending_id.load();
	CAMD_LOG(CLOG_DEBUG, "ZFLens: completed cmd:%llu, cmd:%llu", static_cast<unsigned long long>(id),
		 static_cast<unsigned long long>(pending));
	// A late completion of a move that a newer one has replaced ends here, so it cannot release
	// the newer move's waiter.
	if (id != pending)
		return;
	clear_move(z);
	uint64_t expected = id;
	// Resets the id only if it is still the one completed; an id stored by another thread in the
	// meantime survives.
	z->pending_id.compare_exchange_strong(expected, 0);
	// An id of 0 matches when nothing is pending, and that is no finished move, so it starts no
	// task.
	if (pending == 0 || z->hold_back.load())
		return;
	int32_t idle = 0;
	// Only the caller that turns 0 into 1 queues the task; completions arriving while one runs add
	// no second.
	if (!z->task_flag.compare_exchange_strong(idle, 1))
		return;
	// If the pool refuses the task, the flag must drop again, or no later task would start and
	// zflens_deinit would wait forever.
	if (tpool_add_task(z->pool, moving_complete_task, nullptr, 1) != 0)
		z->task_flag.store(0);
}

void zflens_protocol_cmd_clear_zf_move_cmd_id(uint64_t id, void *)
{
	zflens_data *z = g_lens.load();
	if (!z)
		return;
	const uint64_t pending = z->pending_id.load();
	CAMD_LOG(CLOG_DEBUG, "ZFLens: completed cmd:%llu, cmd:%llu", static_cast<unsigned long long>(id),
		 static_cast<unsigned long long>(pending));
	if (id != pending)
		return;
	// The same bookkeeping as in zflens_protocol_cmd_completed, but no moving-complete task
	// follows.
	clear_move(z);
	uint64_t expected = id;
	z->pending_id.compare_exchange_strong(expected, 0);
}

int32_t zflens_report_lens_info(int32_t kind, const void *data)
{
	zflens_data *z = g_lens.load();
	// Kind 4 carries no values, but its data pointer must still be non-null or the report is
	// dropped.
	if (!z || !data)
		return 0;
	// Kinds 1 and 3 need at least three integers behind data; kind 5 passes a zero-terminated text
	// through the same pointer.
	const auto *v = static_cast<const int32_t *>(data);
	switch (kind) {
	case 1:
		store_int(z->nvram, "lens.calibration.zoom", v[0]);
		store_int(z->nvram, "lens.calibration.widefocus", v[1]);
		store_int(z->nvram, "lens.calibration.focus", v[2]);
		break;
	case 3:
		store_int(z->nvram, "lens.position.zoom", v[0]);
		store_int(z->nvram, "lens.position.focus", v[1]);
		store_int(z->nvram, "lens.daynight.mode", v[2]);
		break;
	case 4:
		store_int(z->nvram, "lens.initial.flag", 1);
		break;
	case 5: {
		const char *text = static_cast<const char *>(data);
		// The length includes the terminating zero: a 5-character version is stored as 6 bytes.
		nvramc_set_data_by_key(z->nvram, "lens.version", text, static_cast<int32_t>(std::strlen(text) + 1),
				       nullptr);
		break;
	}
	default:
		return 0;
	}
	// One commit covers all the values of a report; an unknown kind has returned already and
	// writes nothing.
	nvramc_commit(z->nvram);
	return 0;
}

/* ================================ RS-485 ================================ */

namespace {

struct rs485_port {
	// May be null when the device could not be opened; sending checks for that.
	uart_handle *uart = nullptr;
	int32_t baud = 9600;
};
rs485_port *g_rs485 = nullptr;
/* Senders share one frame buffer: one at a time. */
std::mutex g_rs485_send_mutex;
uint8_t g_rs485_frame[7];

void rs485_enable(int32_t on)
{
	emdio_output_operation op{};
	// The flag serves as both action type and value of output (205, 0).
	op.io_op_type = on;
	op.value = on;
	emdio_set_io_output_operation_info(205, 0, op, 1);
}

} // namespace

int32_t rs485_port_open(nvram_client *)
{
	if (g_rs485)
		return 0;
	emdio_io_info info{};
	// pin1 of I/O entry (204, 0) gives the serial port number, so 2 opens /dev/ttyS2. A model
	// without the entry, or with a number outside 0 to 4, gets no port. The result is still 0, and
	// sending then returns -1.
	if (emdio_get_io_info(204, 0, &info) != 0 || info.pin1 < 0 || info.pin1 > 4)
		return 0;
	auto *p = new (std::nothrow) rs485_port;
	if (!p)
		return 0;
	char dev[32];
	std::snprintf(dev, sizeof(dev), "/dev/ttyS%d", info.pin1);
	p->uart = uart_open(dev, 9600, UART_PARITY_NONE, 8, 0, 1000);
	g_rs485 = p;
	return 0;
}

void rs485_port_close()
{
	// Waits for a sender in progress, so the port is not closed in the middle of a frame.
	std::lock_guard lk(g_rs485_send_mutex);
	if (!g_rs485)
		return;
	uart_close(g_rs485->uart);
	delete g_rs485;
	g_rs485 = nullptr;
}

uint8_t byte_sum8(const uint8_t *bytes, int32_t count)
{
	uint32_t s = 0;
	// The sum wraps at 256, so 0xFF plus 0x02 gives 0x01. A null pointer or a count of 0 gives 0.
	for (int32_t i = 0; bytes && i < count; ++i)
		s += bytes[i];
	return static_cast<uint8_t>(s);
}

int32_t rs485_lens_frame_build(int32_t address, int32_t two_way, int32_t move3, int32_t move2, int32_t move1,
			       int32_t speed2, int32_t speed1, int32_t speed3, int32_t stop, int32_t *length,
			       uint8_t *out)
{
	if (!out)
		return -1;
	std::memset(out, 0, 7);
	out[0] = 0xE0;
	// Addresses count from 1 for the caller and from 0 on the wire.
	out[1] = static_cast<uint8_t>(address - 1);
	bool encoded = false;
	// A stop overrides every motion argument; bytes 2 to 4 stay 0.
	if (stop) {
		out[5] = 0xFF;
		encoded = true;
	} else {
		// two_way takes effect only while move3 is 0 and is ignored otherwise.
		if (move3 == 0 && two_way != 0) {
			out[2] = two_way > 0 ? 0x02 : 0x01;
			encoded = true;
		}
		// move1 and move2 share bit 0x40 and add a direction bit each, so both positive give 0x45.
		// A move3 adds its own bits on top.
		uint8_t cmd = 0;
		if (move1 != 0 || move2 != 0)
			cmd |= 0x40;
		if (move1 > 0)
			cmd |= 0x01;
		else if (move1 < 0)
			cmd |= 0x02;
		if (move2 > 0)
			cmd |= 0x04;
		else if (move2 < 0)
			cmd |= 0x08;
		if (move3 != 0)
			cmd |= move3 > 0 ? 0xA0 : 0x90;
		out[3] = cmd;
		if (move1 != 0)
			out[4] = static_cast<uint8_t>(out[4] | speed1);
		// speed1 fills the low half of byte 4 and speed2 the high half: speeds 3 and 2 give 0x23.
		// speed1 is not masked, so a value above 15 would run into speed2's bits.
		if (move2 != 0)
			out[4] = static_cast<uint8_t>(out[4] | (speed2 << 4));
		if (move3 != 0)
			out[5] = static_cast<uint8_t>(speed3);
		encoded = encoded || cmd != 0;
	}
	// The sum covers bytes 1 to 5 and leaves out the leading 0xE0. Address 1 with move1 1 and
	// speed1 3 gives E0 00 00 41 03 00 44.
	out[6] = byte_sum8(out + 1, 5);
	if (length)
		*length = 7;
	// With no motion and no stop the result is -1, although the buffer and length are filled in.
	return encoded ? 0 : -1;
}

int32_t rs485_lens_frame_send(int32_t address, int32_t, int32_t two_way, int32_t move3, int32_t move2,
			      int32_t move1, int32_t speed2, int32_t speed1, int32_t speed3, int32_t stop)
{
	std::lock_guard lk(g_rs485_send_mutex);
	if (!g_rs485 || !g_rs485->uart)
		return -1;
	// The output is switched on 5 ms before the first byte and off 20 ms after the write. Seven
	// bytes at 9600 baud take about 7.3 ms, counting ten bits a byte, so the frame has time to
	// leave first.
	rs485_enable(1);
	plat_sleep_us(5000);
	int32_t len = 0;
	const int32_t built = rs485_lens_frame_build(address, two_way, move3, move2, move1, speed2, speed1, speed3,
						     stop, &len, g_rs485_frame);
	const int32_t wrote = uart_write_data(g_rs485->uart, g_rs485_frame, len);
	plat_sleep_us(20000);
	rs485_enable(0);
	// A failed write gives -1; otherwise the caller gets the frame builder's result.
	return wrote != 0 ? -1 : built;
}
