/*
 * eventm_digital_io.cpp - the digital-I/O engine.
 *
 * Sections: 1. hardware-configuration values  2. engine record and lookups
 *           3. input threads  4. output thread  5. build and close
 *           6. settings and queries  7. operations  8. alarm presets
 *
 * Locking: the engine mutex guards the point list's run-time fields (the
 * operation, pending, forced, last reading, current output state, callbacks,
 * debounce and poll interval); flags read on every pass without it
 * (enable, working mode, active level, state) are atomics. No callback runs
 * under the mutex except set_mode_call. Waiting callers sleep on the
 * completion condition and read the outcome the threads leave there.
 */
#include "component/events/eventm_digital_io.h"

#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common_functions/attached_table.h"
#include "common_functions/common_function.h"
#include "common_functions/ini_parser.h"
#include "nvramd/nvram_client.h"
#include "platform/platform.h"

#define EMDIO_SOURCE "../component/eventm_digital_io"
// Errors and information alike go to standard output. __VA_OPT__ drops the comma when no arguments
// follow, so a plain message without conversions also compiles.
#define EMDIO_ERROR(fmt, ...) \
	std::printf("\n" EMDIO_SOURCE "-%s[%d], " fmt "\n\n", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define EMDIO_INFO(fmt, ...) std::printf("    %s[%d], " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

/* ================= 1. hardware-configuration values ================= */

/* The PTZ centre's calls, through the table it attaches (emdio_ptz_ops). */
namespace {

// The wrappers below differ in the table entry they name. The callers here take any nonzero result
// as "no answer", so -1 is passed along as the value that stands for failure.
attached_table<emdio_ptz_ops> g_ptz;

int32_t ptz_preset_position(int32_t index, int32_t *pan, int32_t *tilt)
{
	return g_ptz.call(&emdio_ptz_ops::preset_position, -1, index, pan, tilt);
}

int32_t ptz_get_pan_tilt_minimum(int32_t *pan_min, int32_t *tilt_min)
{
	return g_ptz.call(&emdio_ptz_ops::get_pan_tilt_minimum, -1, pan_min, tilt_min);
}

/* The centre's move and stop calls, their arguments passed through. */
template <typename... A>
int32_t ptz_pan_tilt_zoom_focus_moving(A... args)
{
	return g_ptz.call(&emdio_ptz_ops::pan_tilt_zoom_focus_moving, -1, args...);
}

template <typename... A>
int32_t ptz_stop_ptzf_moving(A... args)
{
	return g_ptz.call(&emdio_ptz_ops::stop_ptzf_moving, -1, args...);
}

int32_t ptz_goto_preset_by_index(int32_t stream, int32_t preset, int32_t return_to_manual)
{
	return g_ptz.call(&emdio_ptz_ops::goto_preset_by_index, -1, stream, preset, return_to_manual);
}

int32_t ptz_set_extio_digital_output(int32_t word)
{
	return g_ptz.call(&emdio_ptz_ops::set_extio_digital_output, -1, word);
}

} // namespace

void emdio_attach_ptz(const emdio_ptz_ops *ops) { g_ptz.attach(ops); }

int32_t emdio_ptz_extio_input_status() { return g_ptz.call(&emdio_ptz_ops::get_extio_input_status, 0); }

namespace {

// One row ties a word of the hardware-configuration value to a hardware type and to the number of
// equal readings wanted before an input level is accepted.
struct hw_keyword {
	const char *keyword;
	int32_t hw_type;
	int32_t debounce; /* when the keyword is the last field read */
};

// Whole words are compared, so the order of the rows does not matter: "ur731t_gpio" can never be
// taken for "gpio". A debounce of 1 accepts the first good reading, 3 wants three equal ones;
// emdio_set_hw_default can replace either later.
constexpr hw_keyword k_hw_keywords[] = {
	{.keyword = "gpio", .hw_type = IO_TYPE_GPIO, .debounce = 3},
	{.keyword = "pwm", .hw_type = IO_TYPE_PWM, .debounce = 3},
	{.keyword = "ir", .hw_type = IO_TYPE_IR, .debounce = 1},
	{.keyword = "ur731t_gpio", .hw_type = IO_TYPE_UR731T_GPIO, .debounce = 1},
	{.keyword = "ur731t_pwm", .hw_type = IO_TYPE_UR731T_PWM, .debounce = 1},
	{.keyword = "ur731t_dopwm", .hw_type = IO_TYPE_UR731T_DOPWM, .debounce = 1},
	{.keyword = "ur731t_dicount", .hw_type = IO_TYPE_UR731T_DICOUNT, .debounce = 1},
	{.keyword = "ur731t_ir", .hw_type = IO_TYPE_UR731T_IR, .debounce = 1},
	{.keyword = "DRV8837C", .hw_type = IO_TYPE_DRV8837C, .debounce = 3},
	{.keyword = "cg5251", .hw_type = IO_TYPE_LIGHT_SENSOR_CG5251, .debounce = 1},
	{.keyword = "gmt2015", .hw_type = IO_TYPE_GMT2015, .debounce = 3},
	{.keyword = "m342_led", .hw_type = IO_TYPE_M342_LED, .debounce = 1},
	{.keyword = "m342_ircf", .hw_type = IO_TYPE_M342_IRCF, .debounce = 1},
	{.keyword = "uart", .hw_type = IO_TYPE_UART, .debounce = 1},
	{.keyword = "adc", .hw_type = IO_TYPE_ADC, .debounce = 1},
	{.keyword = "cm3232", .hw_type = IO_TYPE_LIGHT_SENSOR_CM3232, .debounce = 1},
	{.keyword = "amba_lux", .hw_type = IO_TYPE_LUX_AMBA, .debounce = 1},
	{.keyword = "k4v", .hw_type = IO_TYPE_K4V, .debounce = 3},
};

const hw_keyword *find_keyword(std::string_view word)
{
	// The length is checked first because the word is a view into a longer text without its own
	// terminator. "GPIO" matches "gpio", while "gpio1" matches nothing.
	for (const hw_keyword &k : k_hw_keywords)
		if (word.size() == strlen(k.keyword) && strncasecmp(word.data(), k.keyword, word.size()) == 0)
			return &k;
	return nullptr;
}

/* A decimal number at the start of `text` (sign allowed); none when there
 * are no digits or it does not fit an int32. */
bool leading_number(std::string_view text, int32_t *out)
{
	// strtoll needs a terminated string and the view has none, so up to 31 characters are copied
	// first.
	char buf[32];
	size_t n = std::min(text.size(), sizeof buf - 1);
	memcpy(buf, text.data(), n);
	buf[n] = '\0';
	// strtoll sets errno on a range error but does not clear it on success, so an old ERANGE would
	// otherwise reject a good number.
	errno = 0;
	char *end = nullptr;
	long long v = strtoll(buf, &end, 10);
	// Characters after the digits are accepted, and read_field relies on it: "12-3" gives 12 here
	// and the part behind the dash is read separately.
	if (end == buf || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
		return false;
	/* Digits beyond what the buffer holds make the number too long. */
	if (end == buf + n && n < text.size() && text[n] >= '0' && text[n] <= '9')
		return false;
	*out = static_cast<int32_t>(v);
	return true;
}

/* One field: "keyword[-pin1[-pin2]]" or a bare number. */
struct field_reading {
	const hw_keyword *keyword = nullptr;
	int32_t first = -1;  /* pin 1, or the field's number */
	int32_t second = -1; /* pin 2 */
	bool has_first = false;
	bool has_second = false;
	int32_t debounce = 3;
};

// Splits one field at its dashes. "gpio-12-3" gives the keyword gpio, first 12 and second 3; "ir"
// gives the keyword with both numbers -1; "-1" is a plain number, because a dash in front is taken
// as a sign.
field_reading read_field(std::string_view f)
{
	field_reading r;
	size_t dash = f.find('-');
	if (dash == 0 || dash == std::string_view::npos) {
		/* A bare number (a leading '-' is its sign) or a lone word. */
		r.keyword = dash == std::string_view::npos ? find_keyword(f) : nullptr;
		// A lone keyword leaves has_first false, so its pin stays -1 and emdio_parse_hw_setting
		// later rejects the value when this is the first field.
		if (r.keyword)
			r.debounce = r.keyword->debounce;
		else
			r.has_first = leading_number(f, &r.first);
		if (!r.has_first)
			r.first = -1;
		return r;
	}
	// An unknown word leaves the keyword null, yet its numbers are still read; the caller ignores
	// them in the first field.
	r.keyword = find_keyword(f.substr(0, dash));
	if (r.keyword)
		r.debounce = r.keyword->debounce;
	std::string_view rest = f.substr(dash + 1);
	r.has_first = leading_number(rest, &r.first);
	if (!r.has_first)
		r.first = -1;
	// The search starts behind a leading minus so that the sign is not taken for the separator: in
	// "-1-5" the dash at position 2 splits first -1 from second 5.
	size_t dash2 = rest.find('-', rest.empty() || rest[0] != '-' ? 0 : 1);
	if (r.has_first && dash2 != std::string_view::npos) {
		r.has_second = leading_number(rest.substr(dash2 + 1), &r.second);
		if (!r.has_second)
			r.second = -1;
	}
	return r;
}

} // namespace

int32_t emdio_parse_hw_setting(const char *value, emdio_hw_setting *out)
{
	// Reads "keyword-pin1-pin2,active,default". For "gpio-12,1,0" the result is type GPIO, pin1
	// 12, active 1 and default level 0. Whatever is absent keeps -1, and debounce keeps 3.
	emdio_hw_setting s{.hw_type = -1, .pin1 = -1, .pin2 = -1, .hw_param = -1, .active = -1, .default_level = -1,
			   .debounce = 3};
	std::string text;
	// Blanks are dropped everywhere, so "gpio-12, 1" reads like "gpio-12,1". A null value, as
	// lookup_value returns for a missing key, becomes an empty text and ends in -1.
	for (const char *p = value ? value : ""; *p; p++)
		if (*p != ' ' && *p != '\t')
			text.push_back(*p);
	// These are views into `text`, which therefore must not change from here on.
	std::vector<std::string_view> fields;
	std::string_view rest = text;
	// At most three fields are taken and the rest of the line is ignored. A trailing comma adds an
	// empty field, which reads as -1.
	while (!text.empty() && fields.size() < 3) {
		size_t comma = rest.find(',');
		fields.push_back(rest.substr(0, comma));
		if (comma == std::string_view::npos)
			break;
		rest.remove_prefix(comma + 1);
	}
	bool both_pins = false;
	for (size_t i = 0; i < fields.size(); i++) {
		field_reading r = read_field(fields[i]);
		// Each field overwrites the debounce, so the last one decides: "cg5251-1" ends with 1, but
		// "cg5251-1,1" ends with 3 because its last field is a bare number.
		s.debounce = r.debounce;
		if (i == 0) {
			s.hw_type = r.keyword ? r.keyword->hw_type : -1;
			s.pin1 = r.keyword ? r.first : -1;
			s.pin2 = r.keyword ? r.second : -1;
			// Both numbers must really have been read; this decides below whether the last field
			// also counts as hw_param.
			both_pins = r.keyword && r.has_first && r.has_second;
		} else if (i == 1) {
			s.active = r.first;
		} else {
			// Any positive number counts as level 1, and a negative or unreadable one as not
			// configured.
			s.default_level = r.first < 0 ? -1 : r.first != 0 ? 1 : 0;
		}
		// With two pins the last field does double duty. "gpio-1-2,1,5" gives active 1, default
		// level 1 and hw_param 5; "gpio-1-2,7" gives active 7 and hw_param 7. With a single pin
		// hw_param stays -1.
		if (both_pins && i > 0 && (i == 2 || fields.size() == 2))
			s.hw_param = r.first;
	}
	if (out)
		*out = s;
	// `out` is filled even on failure, so the return value has to be checked before the fields are
	// used.
	return s.hw_type > 0 && s.pin1 >= 0 ? 0 : -1;
}

/* ===================== 2. engine record and lookups ===================== */

namespace {

// Threads work on points in STATE_RUNNING alone, sleep in STATE_PAUSED and leave their loop in
// STATE_STOPPED, which is set once by emdio_close and not left again.
enum { STATE_STOPPED = 0, STATE_PAUSED = 1, STATE_RUNNING = 2 };

// One configured input or output. Points live in a std::list and are created in place, because
// `shared`, the outcomes and the waiting callers keep their addresses. The identity and pin fields
// are written in add_point before any thread starts and stay fixed, which is why they are read
// without the mutex.
struct io_point {
	std::atomic<int32_t> enable{1};
	int32_t seq = 0;
	int32_t direction = 0;
	int32_t poll = 0;
	std::atomic<int32_t> working_mode{0};
	// The first earlier point on the same hardware, null when this one is the first. That first
	// point never has a `shared` of its own, so following one step is enough.
	io_point *shared = nullptr;
	uint16_t trigger_type = 0;
	uint16_t index = 0;
	int32_t hw_type = 0;
	int32_t debounce = 3;
	int32_t poll_us = 1000000;
	int32_t pin1 = -1, pin2 = -1, hw_param = -1;
	// The level from the configuration file, kept unchanged while `active` can be altered by
	// emdio_set_io_active.
	int32_t active_config = -1;
	std::atomic<int32_t> active{-1};
	// -1 when not configured; output_point then treats it like 0.
	int32_t default_level = -1;
	std::string name;

	/* Guarded by the engine mutex. */
	void *user = nullptr;
	// These four and `user` are replaced together by emdio_set_hw_default; the threads take them
	// as one set through snapshot_calls.
	emdio_status_call get_status_call = nullptr;
	emdio_status_call set_status_call = nullptr;
	emdio_mode_call set_mode_call = nullptr;
	emdio_status_call io_final_action_call = nullptr;
	// Kind -1 means nothing accepted yet, so the next accepted reading differs by kind and is
	// reported whatever its level.
	trigger_status_info last{};
	int32_t forced = 0;
	int32_t forced_value = 0;
	uint64_t forced_ticket = 0; /* the latest forced value handed over */
	int32_t pending = 0;
	// Set by an operation with keep_final 1 and kept for later operations too: an LED output
	// returns to this value when a timed operation ends.
	int32_t final_value = EMDIO_NO_CHANGE;
	emdio_output_operation op{};
	// Monotonic start of the current operation; 0 means none is running and the output is left
	// alone.
	int64_t start_us = 0;
	uint64_t op_ticket = 0;     /* the latest operation handed over */
	int32_t op_failed = 0;      /* an apply of the current operation failed */
	// The state last driven, compared with the wanted one so that the set callback is called for
	// differences only.
	trigger_status_info current{};

	/* Input thread only. */
	int64_t next_poll_us = 0;
};

// One thread and the points it serves: sequence numbers from `first` up to but not including
// `end`, or the whole direction when end <= first. The running thread holds a pointer to its
// record, so the records must not move.
struct thread_desc {
	int32_t direction;
	int32_t first;
	int32_t end;
	std::thread thread;
};

// Everything that lives from emdio_init to emdio_close, which joins the threads before deleting
// it. The point list gets its last entry before the first thread starts; walking it without the
// mutex depends on that.
struct emdio_engine {
	std::atomic<int32_t> state{STATE_PAUSED};
	std::mutex lock;
	/* The threads sleep on `wake` until their counter moves: wake_in for a
	 * forced input value, wake_out for an output operation (under lock). */
	std::condition_variable wake;
	uint64_t wake_in = 0;
	uint64_t wake_out = 0;
	uint64_t next_ticket = 0; /* under lock */
	std::mutex done_lock;
	std::condition_variable done;
	/* Under done_lock: what became of the latest operations and forced
	 * values, newest last (a window larger than the callers ever wait on). */
	struct outcome {
		const io_point *point;
		uint64_t ticket;
		int32_t result;
	};
	std::vector<outcome> outcomes;
	std::list<thread_desc> threads;
	std::list<io_point> points;
	emdio_output_notify_call notify = nullptr;
	/* The extension board's two outputs as last sent (output thread only). */
	int32_t extio_on[2] = {0, 0};
};

// Set as the last step of emdio_init and cleared by emdio_close after the threads have ended; null
// means the engine does not exist.
std::atomic<emdio_engine *> g_engine{nullptr};
std::atomic<int32_t> g_services_started{0};
std::atomic<nvram_client *> g_config{nullptr};
std::mutex g_alarm_lock;
// Index of the preset the last alarm moved to, -1 for none; it keeps repeated readings of one
// alarm from starting the move again.
int32_t g_last_alarm_preset = -1; /* under g_alarm_lock */

io_point *find_point(emdio_engine *e, int32_t direction, int32_t trigger_type, int32_t index)
{
	// A negative direction matches inputs and outputs. Type and index are cut to 16 bits before
	// comparing, and the first match in catalogue order wins.
	for (io_point &p : e->points)
		if ((direction < 0 || p.direction == direction) && p.trigger_type == static_cast<uint16_t>(trigger_type) &&
		    p.index == static_cast<uint16_t>(index))
			return &p;
	return nullptr;
}

emdio_io_param make_param(const io_point &p)
{
	// The reading starts zeroed, so a callback that leaves it alone yields kind 0, which
	// report_reading ignores.
	emdio_io_param param{};
	param.hw_type = p.hw_type;
	param.pin1 = p.pin1;
	param.pin2 = p.pin2;
	param.hw_param = p.hw_param;
	param.working_mode = p.working_mode.load();
	param.active = p.active.load();
	param.trigger_type = p.trigger_type;
	param.index = p.index;
	return param;
}

void record_outcome(emdio_engine *e, const io_point *p, uint64_t ticket, int32_t result)
{
	{
		std::lock_guard lk(e->done_lock);
		e->outcomes.push_back({p, ticket, result});
		// At 1025 entries the oldest 512 go at once and 513 stay, which keeps the costly front
		// erase rare.
		if (e->outcomes.size() > 1024)
			e->outcomes.erase(e->outcomes.begin(), e->outcomes.begin() + 512);
	}
	plat_notify_all(e->done);
}

/* Waits for the outcome of the point's operation `ticket` or of a later one
 * that took it over: its result, or -1 after the longest wait. */
int32_t wait_outcome(emdio_engine *e, const io_point *p, uint64_t ticket)
{
	// The engine mutex must not be held here: the thread that produces the outcome needs it to
	// finish its work.
	std::unique_lock lk(e->done_lock);
	int32_t result = -1;
	auto known = [&] {
		for (const auto &o : e->outcomes)
			if (o.point == p && o.ticket >= ticket) {
				result = o.result;
				return true;
			}
		// Closing the engine ends the wait too, and the result then stays -1.
		return e->state.load() == STATE_STOPPED;
	};
	/* An operation due to end right at the limit still counts as done in
	 * time: the margin covers the output thread noticing its end. */
	plat_wait_until(e->done, lk, plat_mono_us() + (EMDIO_WAIT_MS + 500) * int64_t{1000}, known);
	return result;
}

/* Sleeps up to `us`, or until *counter moves past `seen` or the engine stops. */
void sleep_on_wake(emdio_engine *e, const uint64_t *counter, uint64_t seen, int64_t us)
{
	// `seen` is read by the caller before its pass. A request handed over during the pass has
	// already moved the counter, so the sleep ends at once instead of missing it.
	std::unique_lock lk(e->lock);
	plat_wait_until(e->wake, lk, plat_mono_us() + us,
			[&] { return *counter != seen || e->state.load() == STATE_STOPPED; });
}

bool serves(const thread_desc &t, const io_point &p)
{
	// With four points per thread the second thread has first 4 and end 8 and serves numbers 4 to
	// 7 of its direction.
	return p.direction == t.direction && (t.end <= t.first || (p.seq >= t.first && p.seq < t.end));
}

void wait_published(emdio_engine *e)
{
	// emdio_init starts the threads before it stores g_engine. The state test lets a thread leave
	// as well when the engine is stopped before that.
	while (g_engine.load() != e && e->state.load() != STATE_STOPPED)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

/* ========================== 3. input threads ========================== */

namespace {

bool same_reading(const trigger_status_info &a, const trigger_status_info &b)
{
	// The kind of `a` picks the member to compare; debounced_read makes sure beforehand that both
	// kinds are equal.
	switch (a.kind) {
	case TRIGGER_KIND_ONOFF: return a.status == b.status;
	case TRIGGER_KIND_VALUE: return a.value == b.value;
	case TRIGGER_KIND_TEXT: return strncmp(a.text, b.text, 64) == 0;
	default: return true;
	}
}

// A copy of the point's callbacks, so that they can be called after the mutex is released.
struct calls {
	emdio_status_call get = nullptr;
	emdio_status_call set = nullptr;
	emdio_status_call final_action = nullptr;
	void *user = nullptr;
};

calls snapshot_calls(const io_point &p)
{
	// Call this with the engine mutex held; otherwise emdio_set_hw_default could swap the
	// callbacks halfway and pair one with the wrong `user`.
	return {.get = p.get_status_call, .set = p.set_status_call, .final_action = p.io_final_action_call,
		.user = p.user};
}

/* Reads until `debounce` readings agree, at most twice that many tries,
 * 1 ms apart. True with the agreed reading in `ref`. */
bool debounced_read(io_point &p, const calls &c, int32_t debounce, trigger_status_info *ref, bool *warned)
{
	int32_t count = 0;
	bool have = false;
	if (!c.get) {
		/* Every attempt would fail alike: said once per point. */
		if (!*warned)
			EMDIO_ERROR("Digital IO: Get output status callback is empty, HW type:%d, id:%d", p.hw_type, p.pin1);
		*warned = true;
		return false;
	}
	// With a debounce of 3 there are up to six tries. A failed read uses up a try but leaves the
	// count as it is, while a different level starts the count again.
	for (int64_t attempt = 0; attempt < 2 * int64_t{debounce}; attempt++) {
		if (attempt > 0)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		emdio_io_param param = make_param(p);
		if (c.get(&param, c.user) != 0)
			continue;
		const trigger_status_info &r = param.reading;
		// The first reading, or one of another kind, becomes the new reference and counts as one
		// agreement; with a debounce of 1 it is accepted at once.
		if (!have || r.kind != ref->kind) {
			*ref = r;
			count = 1;
			have = true;
		} else if (r.kind == 4) {
			// A repeated reading of kind 4 clears the count, so with a debounce above 1 this kind
			// is never accepted.
			count = 0;
		} else if (r.kind >= TRIGGER_KIND_ONOFF && r.kind <= TRIGGER_KIND_TEXT) {
			if (same_reading(r, *ref)) {
				count++;
			} else {
				*ref = r;
				count = 1;
			}
		}
		if (count >= debounce)
			return true;
	}
	return false;
}

/* Reports an accepted reading when it differs from the last accepted one. */
void report_reading(emdio_engine *e, io_point &p, const trigger_status_info &r)
{
	// The old reading is copied and the new one stored in a single locked step. TriggerH follows
	// after the unlock, since it runs the registry's notify callback on this thread.
	trigger_status_info last;
	{
		std::lock_guard lk(e->lock);
		last = p.last;
		if (r.kind >= TRIGGER_KIND_ONOFF && r.kind <= TRIGGER_KIND_TEXT) {
			p.last.kind = r.kind;
			if (r.kind == TRIGGER_KIND_ONOFF)
				p.last.status = r.status;
			else
				p.last.value = r.value;
			if (r.kind == TRIGGER_KIND_TEXT)
				memcpy(p.last.text, r.text, sizeof p.last.text);
		}
	}
	switch (r.kind) {
	case TRIGGER_KIND_ONOFF:
		// The kind test makes the first reading count as a change, also after emdio_set_io_enable
		// has reset the point.
		if (last.kind != TRIGGER_KIND_ONOFF || last.status != r.status)
			TriggerH(p.trigger_type, p.index, TRIGGER_KIND_ONOFF, r.status, 0, 0, nullptr, 0, 0, 0);
		// Called for each accepted reading, not just for changes, so an alarm already active when
		// the services start still takes effect. Repetitions are stopped by g_last_alarm_preset.
		if (p.trigger_type == EMDIO_DI)
			emdio_alarm_goto_preset_when_started(r.status, p.index);
		break;
	case TRIGGER_KIND_VALUE:
		if (last.kind != TRIGGER_KIND_VALUE || last.value != r.value)
			TriggerH(p.trigger_type, p.index, TRIGGER_KIND_VALUE, 0, r.value, 0, nullptr, 0, 0, 0);
		break;
	case TRIGGER_KIND_TEXT:
		// 63 characters are compared and handed on, which leaves room for the terminator in the
		// registry's 64-byte text.
		if (last.kind != TRIGGER_KIND_TEXT || strncmp(last.text, r.text, 63) != 0)
			TriggerH(p.trigger_type, p.index, TRIGGER_KIND_TEXT, 0, 0, 0, r.text,
				 static_cast<int32_t>(strnlen(r.text, 63)), 0, 0);
		break;
	default: break;
	}
}

/* One input point's turn in a pass; cuts *sleep_us to when it is due. */
void input_point(emdio_engine *e, io_point &p, int64_t *sleep_us, bool *warned)
{
	// Taken before the reading, so the next poll is counted from the start of this turn and slow
	// debouncing does not stretch the interval.
	const int64_t now = plat_mono_us();
	calls c;
	int32_t debounce, poll_us, forced, forced_value;
	uint64_t ticket;
	{
		std::lock_guard lk(e->lock);
		forced = p.forced;
		// A forced value does not wait for the poll time. Otherwise a point not yet due just
		// shortens the thread's sleep to its remaining time.
		if (p.next_poll_us > now && !forced) {
			*sleep_us = std::min<int64_t>(*sleep_us, p.next_poll_us - now);
			return;
		}
		if (p.debounce == 0)
			p.debounce = 100;
		// At least one reading is needed to accept anything, and a poll interval is never shorter
		// than 1 ms.
		debounce = std::max(1, p.debounce);
		poll_us = std::max(1000, p.poll_us);
		forced_value = p.forced_value;
		ticket = p.forced_ticket;
		c = snapshot_calls(p);
	}
	// A forced value goes to the set callback and takes the place of the normal reading for this
	// turn. Until the callback returns 0 the request stays set and is tried again on a following
	// pass.
	if (forced) {
		emdio_io_param param = make_param(p);
		param.reading.kind = TRIGGER_KIND_VALUE;
		param.reading.value = forced_value;
		if (c.set && c.set(&param, c.user) == 0) {
			{
				std::lock_guard lk(e->lock);
				// The callback ran without the mutex, so a newer value may have arrived meanwhile;
				// its higher ticket keeps `forced` set for the next pass.
				if (p.forced_ticket == ticket)
					p.forced = 0;
			}
			record_outcome(e, &p, ticket, 0);
		}
		*sleep_us = std::min<int64_t>(*sleep_us, 10000);
		return;
	}
	// Points with poll 0 are not read by the thread; it serves them for forced values alone.
	if (!p.poll)
		return;
	trigger_status_info r{};
	if (debounced_read(p, c, debounce, &r, warned))
		report_reading(e, p, r);
	else
		*sleep_us = std::min<int64_t>(*sleep_us, 10000);
	p.next_poll_us = now + poll_us;
	*sleep_us = std::min<int64_t>(*sleep_us, poll_us);
}

void name_thread(const char *name)
{
	// Linux limits thread names to 15 characters; both names used here fit.
	pthread_setname_np(pthread_self(), name);
	EMDIO_INFO("Create thread, pid:%4lu\n", static_cast<unsigned long>(syscall(SYS_gettid)));
}

void input_thread(emdio_engine *e, const thread_desc *t)
{
	// Each pass visits the points this thread serves, then sleeps until the earliest one is due or
	// a forced value arrives.
	name_thread("emdio_input");
	wait_published(e);
	// One flag for each point of the whole list, in list order and private to this thread, so that
	// a missing callback is logged once.
	std::vector<char> warned(e->points.size(), 0);
	while (e->state.load() != STATE_STOPPED) {
		uint64_t seen;
		{
			std::lock_guard lk(e->lock);
			// Has to be read before the points are visited; see sleep_on_wake.
			seen = e->wake_in;
		}
		// While paused the thread looks again every 100 ms; emdio_run also moves the counter and
		// so ends the sleep early.
		if (e->state.load() != STATE_RUNNING) {
			sleep_on_wake(e, &e->wake_in, seen, 100000);
			continue;
		}
		int64_t sleep_us = 1000000;
		size_t i = 0;
		for (io_point &p : e->points) {
			// Tested before each point, so a pause or close takes effect within a pass.
			if (e->state.load() != STATE_RUNNING)
				break;
			bool w = warned[i];
			if (p.direction == EMDIO_INPUT && serves(*t, p) && p.enable.load())
				input_point(e, p, &sleep_us, &w);
			// The index advances for points of other threads too, otherwise the flags would shift
			// against the list.
			warned[i++] = w;
		}
		// The 10 ms minimum bounds the load, also when a point asks for a shorter interval.
		sleep_on_wake(e, &e->wake_in, seen, std::max<int64_t>(sleep_us, 10000));
	}
}

} // namespace

/* =========================== 4. output thread =========================== */

namespace {

// LED outputs differ from the others in three ways: they fall back to final_value, their changes
// are logged, and they get the final-action callback.
bool is_led(const io_point &p) { return p.trigger_type == EMDIO_IR_LED || p.trigger_type == EMDIO_WHITE_LED; }

/* The extension board's outputs go out as one word through the PTZ centre:
 * bit 0 the output on pin 4, bit 1 the one on pin 5. */
int32_t set_extio_output(emdio_engine *e, const io_point &p, int32_t status)
{
	const int32_t on = status != 0 && status != EMDIO_NO_CHANGE ? 1 : 0;
	int32_t word;
	// The board takes both outputs in one word, so the other bit comes from the last sent state.
	// Switching pin 4 on while pin 5 is on gives 1 << 1 | 1 = 3; switching pin 5 off while pin 4
	// is on gives 1.
	if (p.pin1 == 4) {
		word = e->extio_on[1] << 1 | on;
		e->extio_on[0] = on;
	} else if (p.pin1 == 5) {
		word = e->extio_on[0] | (on ? 2 : 0);
		e->extio_on[1] = on;
	} else {
		return -1;
	}
	return ptz_set_extio_digital_output(word);
}

/* One output point's turn in a pass (on its shared-hardware point when it
 * has one); cuts *wait_us to its next flash edge. */
void output_point(emdio_engine *e, io_point &visited, int64_t *wait_us)
{
	// Points on the same hardware are all worked through the first one's record, so there is one
	// operation and one driven state for each piece of hardware.
	io_point &p = visited.shared ? *visited.shared : visited;
	emdio_io_param param = make_param(p);
	param.reading.kind = -1;
	int32_t status = EMDIO_NO_CHANGE, value = EMDIO_NO_CHANGE;
	bool finishing = false, expired = false;
	uint64_t ticket = 0;
	int32_t op_type = -1;
	trigger_status_info cur;
	calls c;
	{
		// The wanted state is worked out under the mutex and driven after it is released, because
		// the set callback may take long.
		std::lock_guard lk(e->lock);
		const int64_t now = plat_mono_us();
		op_type = p.op.io_op_type;
		// Without a running operation both wanted values stay EMDIO_NO_CHANGE and nothing is
		// driven.
		if (p.start_us > 0) {
			memcpy(param.reading.text, p.op.data, sizeof p.op.data);
			const int64_t d = p.op.duration;
			const int64_t t = now - p.start_us;
			ticket = p.op_ticket;
			// An operation of 500 ms expires once 500000 us have passed. A negative duration meets
			// the test at once and leads straight to the default level.
			if (d != 0 && t >= d * 1000) {
				expired = finishing = true;
				p.op.duration = 0;
				p.start_us = 0;
				status = p.default_level == 1 ? 1 : 0;
				// An expired LED operation restores the kept value along with the default level,
				// if some operation has set one.
				if (is_led(p) && p.final_value != EMDIO_NO_CHANGE)
					value = p.final_value;
			} else {
				// A duration of 0 means no time limit: the state is applied in this pass, the
				// operation is complete and the output stays as it is.
				finishing = d == 0;
				switch (p.op.io_op_type) {
				case IO_ACTION_INACTIVE: status = 0; break;
				case IO_ACTION_ACTIVE: status = 1; break;
				case IO_ACTION_FLASH: {
					/* Times of 0 or less would make the period empty. */
					if (p.op.flash_on <= 0)
						p.op.flash_on = 1;
					if (p.op.flash_off <= 0)
						p.op.flash_off = 1;
					// With 100 ms on and 200 ms off the period is 300 ms. At 350 ms the phase is
					// 50 ms, so the output is on and the next edge comes in 50 ms; at 420 ms the
					// phase is 120 ms, so it is off for another 180 ms.
					const int64_t on = int64_t{p.op.flash_on} * 1000;
					const int64_t period = on + int64_t{p.op.flash_off} * 1000;
					const int64_t phase = t % period;
					if (phase < on) {
						status = 1;
						value = p.op.value;
						*wait_us = std::min(*wait_us, on - phase);
					} else {
						status = 0;
						value = 0;
						*wait_us = std::min(*wait_us, period - phase);
					}
					break;
				}
				case IO_ACTION_SET_VALUE:
				case IO_ACTION_ADD_VALUE: value = p.op.value; break;
				default: break;
				}
				// Wakes the thread when the operation ends, even if no flash edge falls there.
				if (d != 0)
					*wait_us = std::min(*wait_us, d * 1000 - t);
			}
		}
		cur = p.current;
		c = snapshot_calls(p);
	}

	// Just a difference from the last driven state reaches the hardware. The driven state starts
	// as EMDIO_NO_CHANGE, so the first real level always counts as a change.
	const bool change = (status != EMDIO_NO_CHANGE && status != cur.status) ||
			    (value != EMDIO_NO_CHANGE && value != cur.value);
	int32_t result = 0;
	bool handed = false;
	if (change) {
		if (is_led(p))
			EMDIO_INFO("Digital IO: ############## hw:%d, Set pwm%d , action:%d, status:%d/%d, value:%d/%d "
				   "##############\n",
				   p.hw_type, p.index, op_type, status, cur.status, value, cur.value);
		param.reading.status = status;
		param.reading.value = value;
		// An installed set callback has priority; the extension board's word is the way out for
		// IO_TYPE_K4V points without one.
		if (c.set) {
			handed = true;
			result = c.set(&param, c.user);
		} else if (p.hw_type == IO_TYPE_K4V) {
			result = set_extio_output(e, p, status);
		} else {
			EMDIO_ERROR("Digital IO: Set output status callback is empty, HW type:%d, id:%d", p.hw_type, p.pin1);
		}
		int32_t active;
		{
			std::lock_guard lk(e->lock);
			// After a failed callback the old state is kept, so a timed operation still running
			// sees the difference again and retries. Without a callback the level is stored all
			// the same, so it is not taken for a change on the next pass.
			if (result == 0 || !c.set) {
				if (status != EMDIO_NO_CHANGE)
					p.current.status = status;
				if (value != EMDIO_NO_CHANGE && c.set)
					p.current.value = value;
			}
			// Reports "at its active level", not the raw level: with active 0 a driven status of 0
			// gives 1.
			active = p.current.status == p.active.load() ? 1 : 0;
		}
		// A retry is due after 5 ms instead of at the next regular wake-up.
		if (result != 0 && c.set)
			*wait_us = std::min<int64_t>(*wait_us, 5000);
		// Called without the mutex, and also after a failed set, when it reports the state still
		// held.
		if (p.trigger_type == EMDIO_DO && e->notify)
			e->notify(p.trigger_type, p.index, active);
	}
	if (finishing) {
		{
			std::lock_guard lk(e->lock);
			/* A newer operation handed over meanwhile keeps running. */
			if (p.op_ticket == ticket && (expired || p.start_us > 0)) {
				p.pending = 0;
				p.start_us = 0;
			} else {
				// Ticket 0 suppresses the outcome. The start-up operation also has ticket 0, as no
				// caller waits for it.
				ticket = 0;
			}
		}
		// An output that already had the wanted state needs no callback; its result is still 0, so
		// the waiting caller gets success.
		if (ticket)
			record_outcome(e, &p, ticket, result == 0 ? 0 : -1);
		// Runs after the mutex is released and just when expiry really led to a set call in this
		// pass.
		if (expired && handed && is_led(p) && c.final_action) {
			c.final_action(&param, c.user);
			EMDIO_INFO("Digital IO io_final_action_call ***final***\n");
		}
	}
}

void output_thread(emdio_engine *e, const thread_desc *t)
{
	// Works like input_thread, but follows wake_out and sleeps until the next flash edge, expiry
	// or retry.
	name_thread("emdio_output");
	wait_published(e);
	while (e->state.load() != STATE_STOPPED) {
		uint64_t seen;
		{
			std::lock_guard lk(e->lock);
			seen = e->wake_out;
		}
		if (e->state.load() != STATE_RUNNING) {
			sleep_on_wake(e, &e->wake_out, seen, 100000);
			continue;
		}
		int64_t wait_us = 1000000;
		for (io_point &p : e->points) {
			if (e->state.load() != STATE_RUNNING)
				break;
			if (p.direction == EMDIO_OUTPUT && serves(*t, p) && p.enable.load())
				output_point(e, p, &wait_us);
		}
		// The 1 ms minimum keeps very short flash times from turning the loop into a busy one.
		sleep_on_wake(e, &e->wake_out, seen, std::max<int64_t>(wait_us, 1000));
	}
}

} // namespace

/* ========================== 5. build and close ========================== */

namespace {

/* The value of `name` in the model's section, else in "common". */
const char *lookup_value(ini_parser *ini, const char *section, const char *name)
{
	// A value in the model's section hides the one in "common". Null from both makes the parser
	// reject the entry, so the point is not created.
	const char *v = inip_get_value(ini, section, name, nullptr);
	return v ? v : inip_get_value(ini, "common", name, nullptr);
}

void add_point(emdio_engine *e, const emdio_catalogue_entry &entry, const emdio_hw_setting &s, int32_t seq)
{
	// `seq` counts inputs and outputs separately, since the threads divide the points of one
	// direction among themselves.
	io_point &p = e->points.emplace_back();
	p.seq = seq;
	p.direction = entry.direction;
	p.poll = entry.poll;
	p.working_mode = entry.working_mode;
	p.trigger_type = entry.trigger_type;
	p.index = entry.index;
	p.hw_type = s.hw_type;
	p.debounce = s.debounce;
	p.pin1 = s.pin1;
	p.pin2 = s.pin2;
	p.hw_param = s.hw_param;
	p.active_config = s.active;
	p.active = s.active;
	p.default_level = s.default_level;
	// The catalogue name may fill its array without a terminator, so the length is bounded.
	p.name.assign(entry.name, strnlen(entry.name, sizeof entry.name));
	p.last.kind = -1;
	p.current.kind = -1;
	p.current.status = p.current.value = EMDIO_NO_CHANGE;
	if (p.direction == EMDIO_OUTPUT) {
		/* Already expired on the first running pass: drives the default level. */
		p.op.duration = 1;
		p.start_us = 1;
	}
	// The new point is the last in the list, so stopping at it leaves just earlier points to
	// compare; the first with the same direction, type and pins becomes its `shared`.
	for (io_point &q : e->points) {
		if (&q == &p)
			break;
		if (q.direction == p.direction && q.hw_type == p.hw_type && q.pin1 == p.pin1 && q.pin2 == p.pin2) {
			p.shared = &q;
			break;
		}
	}
}

void start_threads(emdio_engine *e, int32_t direction, int32_t count, int32_t per_thread)
{
	// Fills in the record before creating the thread, which reads it from its first pass on.
	auto start = [&](int32_t first, int32_t end) {
		thread_desc &t = e->threads.emplace_back();
		t.direction = direction;
		t.first = first;
		t.end = end;
		try {
			t.thread = direction == EMDIO_INPUT ? std::thread(input_thread, e, &t) : std::thread(output_thread, e, &t);
		} catch (const std::system_error &) {
			EMDIO_ERROR("Digital IO: Can't create thread for IO functions!!");
			// Without this removal emdio_get_thread_count would count a thread that does not
			// exist.
			e->threads.pop_back();
		}
	};
	if (count <= 0)
		return;
	// No division asked for: one thread with the empty range 0..0, which `serves` takes as the
	// whole direction.
	if (per_thread <= 0) {
		start(0, 0);
		return;
	}
	// Ten points at four per thread give the ranges 0..4, 4..8 and 8..12; an end past the last
	// point does no harm.
	for (int32_t first = 0; first < count; first += per_thread)
		start(first, first + per_thread);
}

} // namespace

int32_t emdio_init(const char *path, const char *section, const emdio_catalogue_entry *catalogue, int32_t count,
		   int32_t inputs_per_thread, int32_t outputs_per_thread, emdio_output_notify_call notify)
{
	// A second call succeeds without looking at its arguments; new settings need emdio_close
	// first.
	if (g_engine.load())
		return 0;
	if (!catalogue || !path || count <= 0)
		return -1;
	ini_parser *ini = inip_init(path);
	if (!ini) {
		EMDIO_ERROR("Digital IO: Can't open config file or file not exist!!");
		return -1;
	}
	emdio_engine *e;
	// Keeps trying until memory is available, so the code below can rely on `e`.
	while (!(e = new (std::nothrow) emdio_engine))
		usleep(1000);
	const char *sect = section ? section : "";
	int32_t inputs = 0, outputs = 0;
	for (int32_t i = 0; i < count; i++) {
		const emdio_catalogue_entry &entry = catalogue[i];
		// One byte more than the catalogue field, so the name is terminated even when it fills the
		// field.
		char name[sizeof entry.name + 1] = {};
		memcpy(name, entry.name, sizeof entry.name);
		EMDIO_INFO("[%s] emdio_get_hw_setting  model_session=%s\n", "emdio_init", sect);
		emdio_hw_setting s;
		// The catalogue lists possible points and the file decides which exist: an absent or
		// unusable value just skips the entry.
		if (emdio_parse_hw_setting(lookup_value(ini, sect, name), &s) != 0)
			continue;
		if (s.hw_type == IO_TYPE_GPIO || s.hw_type == IO_TYPE_UART)
			EMDIO_INFO("%s: param1=%d, param2=%d\n", s.hw_type == IO_TYPE_GPIO ? "gpio" : "uart", s.pin1, s.pin2);
		else if (s.hw_type == IO_TYPE_GMT2015)
			EMDIO_INFO("gmt2015: param1=%d, param2=%d, param3=%d\n", s.pin1, s.pin2, s.hw_param);
		const bool input = entry.direction == EMDIO_INPUT;
		add_point(e, entry, s, input ? inputs++ : outputs++);
		const io_point &p = e->points.back();
		EMDIO_INFO("Digital IO: input:%d, type:%3d, index:%2d, HW type:%d, pin:%3d/%3d, active:%3d, "
			   "default:%3d, key:%s\n",
			   p.direction, p.trigger_type, p.index, p.hw_type, p.pin1, p.pin2,
			   p.active_config, p.default_level, name);
		// Registered before the threads start, because TriggerH refuses unknown triggers.
		// emtrigger_init must therefore have run before emdio_init.
		if (input)
			emtrigger_register(entry.trigger_type, entry.index, s.hw_type);
	}
	// The points hold numbers and copied names, nothing that points into the parsed file.
	inip_free(ini);
	e->notify = notify;
	// Points and notify callback must be complete by now, as the threads read both without the
	// mutex.
	start_threads(e, EMDIO_INPUT, inputs, inputs_per_thread);
	start_threads(e, EMDIO_OUTPUT, outputs, outputs_per_thread);
	// Releases the threads from wait_published. The engine is still paused; emdio_run starts the
	// actual work.
	g_engine = e;
	return 0;
}

void emdio_close()
{
	emdio_engine *e = g_engine.load();
	if (!e)
		return;
	{
		// The state changes under the mutex the sleeping threads test it with, so none can check
		// it and then miss the notification.
		std::lock_guard lk(e->lock);
		e->state = STATE_STOPPED;
		plat_notify_all(e->wake);
	}
	{
		// Callers in wait_outcome sleep on another mutex, so they need the same treatment to see
		// the stop.
		std::lock_guard lk(e->done_lock);
		plat_notify_all(e->done);
	}
	// A thread finishes the callback it is in before it ends, so this can take as long as that
	// callback.
	for (thread_desc &t : e->threads)
		if (t.thread.joinable())
			t.thread.join();
	g_engine = nullptr;
	delete e;
}

int32_t emdio_run()
{
	emdio_engine *e = g_engine.load();
	if (!e)
		return -1;
	std::lock_guard lk(e->lock);
	// The counters move with the state, so threads in their 100 ms pause sleep wake at once.
	e->state = STATE_RUNNING;
	e->wake_in++;
	e->wake_out++;
	plat_notify_all(e->wake);
	return 0;
}

int32_t emdio_pause()
{
	emdio_engine *e = g_engine.load();
	if (!e)
		return -1;
	// No wake-up is needed: the threads test the state before each point. A callback already begun
	// still runs to its end.
	e->state = STATE_PAUSED;
	return 0;
}

/* ======================== 6. settings and queries ======================== */

int32_t emdio_set_hw_default(const emdio_hw_default *rows, int32_t count)
{
	emdio_engine *e = g_engine.load();
	if (!e || !rows || count <= 0)
		return -1;
	// Each point takes the rows of its hardware type; if several match, the later row wins.
	std::lock_guard lk(e->lock);
	for (io_point &p : e->points)
		for (int32_t i = 0; i < count; i++) {
			const emdio_hw_default &r = rows[i];
			if (r.hw_type != p.hw_type)
				continue;
			// Zero or negative debounce and poll times keep the present setting, whereas the
			// callbacks below are always replaced, so a null in the row removes one.
			if (r.debounce > 0)
				p.debounce = r.debounce;
			// Computed in 64 bits: 3000000 ms would be 3000000000 us, above the int32 limit, and
			// is cut to 2147483647.
			if (r.poll_ms > 0)
				p.poll_us = static_cast<int32_t>(std::min<int64_t>(int64_t{r.poll_ms} * 1000, INT32_MAX));
			p.user = r.user;
			p.get_status_call = r.get_status_call;
			p.set_status_call = r.set_status_call;
			p.set_mode_call = r.set_mode_call;
			p.io_final_action_call = r.io_final_action_call;
		}
	return 0;
}

int32_t emdio_get_io_count(int32_t trigger_type)
{
	emdio_engine *e = g_engine.load();
	if (!e)
		return -1;
	std::lock_guard lk(e->lock);
	int32_t n = 0;
	for (const io_point &p : e->points)
		if (p.trigger_type == static_cast<uint16_t>(trigger_type))
			n++;
	return n;
}

int32_t emdio_set_working_mode(int32_t direction, int32_t trigger_type, int32_t index, int32_t mode)
{
	emdio_engine *e = g_engine.load();
	if (!e || e->state.load() != STATE_RUNNING)
		return -1;
	// set_mode_call runs with this mutex held, so it must not call engine functions that lock it
	// again.
	std::lock_guard lk(e->lock);
	for (io_point &p : e->points) {
		if (p.direction != direction || p.trigger_type != static_cast<uint16_t>(trigger_type) ||
		    p.index != static_cast<uint16_t>(index))
			continue;
		// The callback may change `taken`, and that value, not the requested one, becomes the
		// point's mode.
		int32_t taken = mode;
		if (p.set_mode_call) {
			emdio_io_info info{.direction = p.direction, .hw_type = p.hw_type, .pin1 = p.pin1, .pin2 = p.pin2,
					   .hw_param = p.hw_param, .working_mode = p.working_mode.load(),
					   .trigger_type = p.trigger_type, .index = p.index};
			int32_t r = p.set_mode_call(&info, &taken, p.user);
			if (r != 0) {
				EMDIO_ERROR("Digital IO: set %s working mode, HW type:%d, PIN:%d/%d, mode:%d, result:%d",
					    direction == EMDIO_INPUT ? "input" : "output", p.hw_type, p.pin1, p.pin2, mode, r);
				// Matching points handled before the failure keep their new mode.
				return r;
			}
		}
		p.working_mode = taken;
	}
	return 0;
}

int32_t emdio_get_working_mode(int32_t direction, int32_t trigger_type, int32_t index)
{
	emdio_engine *e = g_engine.load();
	if (!e || e->state.load() != STATE_RUNNING)
		return -1;
	io_point *p = find_point(e, direction, trigger_type, index);
	return p ? p->working_mode.load() : -1;
}

int32_t emdio_get_hw_type(int32_t direction, int32_t trigger_type, int32_t index)
{
	emdio_engine *e = g_engine.load();
	if (!e || e->state.load() != STATE_RUNNING)
		return -1;
	io_point *p = find_point(e, direction, trigger_type, index);
	return p ? p->hw_type : -1;
}

int32_t emdio_get_io_info(int32_t trigger_type, int32_t index, emdio_io_info *out)
{
	emdio_engine *e = g_engine.load();
	if (!e || !out)
		return -1;
	// The direction is left open, so if an input and an output share type and index, the one
	// earlier in the catalogue is returned.
	io_point *p = find_point(e, -1, trigger_type, index);
	if (!p)
		return -1;
	*out = {.direction = p->direction, .hw_type = p->hw_type, .pin1 = p->pin1, .pin2 = p->pin2,
		.hw_param = p->hw_param, .working_mode = 0, .trigger_type = p->trigger_type, .index = p->index};
	return 0;
}

int32_t emdio_get_io_status(int32_t direction, int32_t trigger_type, int32_t index)
{
	emdio_engine *e = g_engine.load();
	if (!e)
		return -1;
	std::lock_guard lk(e->lock);
	io_point *p = find_point(e, direction, trigger_type, index);
	if (!p)
		return -1;
	// An input returns its last accepted raw level, an output whether it is at its active level;
	// with active 0 an output driven to 0 returns 1.
	if (p->direction == EMDIO_INPUT)
		return p->last.status;
	return p->current.status == p->active.load() ? 1 : 0;
}

int32_t emdio_get_io_active(int32_t direction, int32_t trigger_type, int32_t index)
{
	emdio_engine *e = g_engine.load();
	io_point *p = e ? find_point(e, direction, trigger_type, index) : nullptr;
	return p ? p->active.load() : -1;
}

int32_t emdio_get_io_active_config(int32_t direction, int32_t trigger_type, int32_t index)
{
	emdio_engine *e = g_engine.load();
	io_point *p = e ? find_point(e, direction, trigger_type, index) : nullptr;
	return p ? p->active_config : -1;
}

int32_t emdio_set_io_active(int32_t direction, int32_t trigger_type, int32_t index, int32_t level)
{
	emdio_engine *e = g_engine.load();
	io_point *p = e ? find_point(e, direction, trigger_type, index) : nullptr;
	if (!p)
		return -1;
	// Drives nothing by itself; the new level is used from the next comparison on and is passed to
	// the callbacks in their parameters.
	p->active = level;
	return 0;
}

int32_t emdio_is_io_exist(int32_t trigger_type, int32_t index)
{
	emdio_engine *e = g_engine.load();
	return e && find_point(e, -1, trigger_type, index) ? 1 : 0;
}

int32_t emdio_set_io_enable(int32_t direction, int32_t trigger_type, int32_t index, int32_t enable)
{
	emdio_engine *e = g_engine.load();
	io_point *p = e ? find_point(e, direction, trigger_type, index) : nullptr;
	if (!p)
		return -1;
	std::lock_guard lk(e->lock);
	// Switching a point on again forgets its last reading, so the next accepted one is reported
	// even if the level is the same as before.
	if (enable != 0 && enable != p->enable.load()) {
		p->last = trigger_status_info{};
		p->last.kind = -1;
	}
	p->enable = enable;
	return 0;
}

int32_t emdio_get_thread_count(int32_t direction)
{
	emdio_engine *e = g_engine.load();
	if (!e)
		return -1;
	int32_t n = 0;
	for (const thread_desc &t : e->threads)
		if (t.direction == direction)
			n++;
	return n;
}

/* ============================ 7. operations ============================ */

int32_t emdio_set_io_input_operation_info(int32_t trigger_type, int32_t index, int32_t value, int32_t wait)
{
	emdio_engine *e = g_engine.load();
	if (!e)
		return -1;
	io_point *p;
	uint64_t ticket;
	{
		std::lock_guard lk(e->lock);
		p = find_point(e, EMDIO_INPUT, trigger_type, index);
		if (p) {
			// A value not yet applied is overwritten. Callers waiting for it are answered by the
			// higher ticket of the new one.
			p->forced = 1;
			p->forced_value = value;
			ticket = p->forced_ticket = ++e->next_ticket;
			e->wake_in++;
			plat_notify_all(e->wake);
		}
	}
	if (!p) {
		EMDIO_ERROR("Digital IO: set digital input fail, IO Not exist, trigger type:%d, inx:%d", trigger_type, index);
		return -1;
	}
	// The wait begins after the mutex is released. While the engine is paused nothing is applied,
	// so the caller gets -1 when the time runs out.
	return wait ? wait_outcome(e, p, ticket) : 0;
}

int32_t emdio_set_io_output_operation_info(int32_t trigger_type, int32_t index, emdio_output_operation op,
					   int32_t wait)
{
	emdio_engine *e = g_engine.load();
	if (!e)
		return -1;
	io_point *p;
	uint64_t ticket = 0;
	{
		std::lock_guard lk(e->lock);
		p = find_point(e, EMDIO_OUTPUT, trigger_type, index);
		if (p) {
			const int64_t now = plat_mono_us();
			// Has to be worked out before the operation is replaced, because `running` needs the
			// old duration.
			const int64_t elapsed = now - p->start_us;
			/* An operation whose time is up counts as finished, so the start-up
			 * one (started at 1 us) does not stretch the new duration. */
			const bool running =
				p->start_us > 0 && (p->op.duration == 0 || elapsed < int64_t{p->op.duration} * 1000);
			// A running operation keeps its start time, so flashing continues in phase and the new
			// duration is extended by the time already spent. With 2000 ms elapsed, a new duration
			// of 3000 is stored as 5000 and still ends 3000 ms from now.
			p->op = op;
			if (!running)
				p->start_us = now;
			else if (op.duration != 0)
				p->op.duration = static_cast<int32_t>(
					std::clamp<int64_t>(int64_t{op.duration} + elapsed / 1000, INT32_MIN, INT32_MAX));
			p->pending = 1;
			if (op.keep_final == 1)
				p->final_value = op.value;
			// The higher ticket marks the earlier operation as replaced: the output thread then
			// does not finish the new one by mistake.
			ticket = p->op_ticket = ++e->next_ticket;
			e->wake_out++;
			plat_notify_all(e->wake);
		}
	}
	if (!p) {
		EMDIO_ERROR("Digital IO: set digital output fail, IO Not exist, trigger type:%d, inx:%d", trigger_type,
			    index);
		return -1;
	}
	if (!wait)
		return 0;
	/* The thread drives the earlier point of shared hardware, never this one. */
	if (p->shared)
		return -1;
	// The outcome comes when the operation ends, so for a timed one the wait covers its duration,
	// up to the limit in wait_outcome.
	return wait_outcome(e, p, ticket);
}

int32_t emdio_set_io_output_status(int32_t trigger_type, int32_t index, int32_t on, int32_t duration, int32_t wait)
{
	// The rest stays zero, so keep_final is off and a value kept earlier is untouched. A duration
	// of 0 leaves the level in place until the next operation.
	emdio_output_operation op{};
	op.io_op_type = on ? IO_ACTION_ACTIVE : IO_ACTION_INACTIVE;
	op.flash_on = 100;
	op.flash_off = 100;
	op.duration = duration;
	return emdio_set_io_output_operation_info(trigger_type, index, op, wait);
}

/* ========================== 8. alarm presets ========================== */

void emdio_set_services_started(int32_t started) { g_services_started = started; }
// Stores the pointer alone; the client must stay valid until another one or null is set.
void emdio_set_config(nvram_client *client) { g_config = client; }

void emdio_alarm_goto_preset(int32_t status, int32_t index)
{
	int32_t preset_pan = 0, preset_tilt = 0;
	if (ptz_preset_position(index, &preset_pan, &preset_tilt) != 0)
		return;
	// Held through the PTZ calls, so alarms from several input threads cannot mix their stop and
	// preset commands.
	std::lock_guard lk(g_alarm_lock);
	if (status == 0) {
		// The end of an alarm clears the memory just for its own preset: input 1 active moves to
		// preset 1, stays quiet while active, and moves again after it was 0 in between.
		if (index == g_last_alarm_preset)
			g_last_alarm_preset = -1;
		return;
	}
	int32_t pan_min = 0, tilt_min = 0;
	// A position below either minimum is not used as a target, and just inputs 0 to 3 can trigger
	// a move.
	if (ptz_get_pan_tilt_minimum(&pan_min, &tilt_min) != 0 || preset_pan < pan_min || preset_tilt < tilt_min ||
	    index < 0 || index > 3 || index == g_last_alarm_preset)
		return;
	nvram_client *config = g_config.load();
	if (config && nvramc_get_int_by_key(config, "AUTO_MODE_STATUS") > 0)
		ptz_pan_tilt_zoom_focus_moving(0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0);
	ptz_stop_ptzf_moving(0, 1, 0, 0, 0, 0);
	ptz_goto_preset_by_index(0, index, 1);
	g_last_alarm_preset = index;
}

void emdio_alarm_goto_preset_when_started(int32_t status, int32_t index)
{
	// Gate for the input threads: readings accepted before the services are up move nothing, while
	// emdio_alarm_goto_preset itself can be called at any time.
	if (g_services_started.load())
		emdio_alarm_goto_preset(status, index);
}
