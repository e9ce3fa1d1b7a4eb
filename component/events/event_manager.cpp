/*
 * Keeps a history of state changes for registered triggers and runs rules over it that fire
 * actions when their conditions hold. TriggerH stores a change and then calls the notify callback
 * with no registry lock held; eventm_notify_trigger makes the rules waiting on a trigger due at
 * once. Check threads walk the rule list in passes, evaluate_node follows each rule through its
 * chain of conditions, and a firing is queued to a thread pool that calls the action callback. The
 * engine starts paused and held, so eventm_init must be followed by eventm_set_pause(0), and by
 * eventm_set_hold(0) for rules without always_evaluated.
 */
#include "component/events/event_manager.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common_functions/avl_tree.h"
#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "common_functions/thread_pool.h"
#include "platform/platform.h"

/*
 * Sections: 1. trigger registry  2. rule defaults and schedules
 *           3. evaluation of one rule  4. check threads and public calls
 */

/* ======================= 1. trigger registry ======================= */

namespace {

/* The history is a ring: change number s lives in slot (s - 1) % 64, so
 * the kept changes are the last min(sequence, 64) numbers. */
struct trigger_record {
	uint16_t trigger_type;
	uint16_t index;
	int32_t hw_type;
	// The range limits values only while upper > lower. Registration sets both to 0, so a new
	// trigger has no limits.
	int32_t upper;
	int32_t lower;
	// Guards the range, sequence and entries. It is taken while the registry lock is held shared,
	// so the record can't be freed under a reader or writer.
	std::shared_mutex lock;
	uint64_t sequence = 0;
	trigger_status_info entries[TRIGGER_HISTORY];
};

struct trigger_registry {
	std::shared_mutex lock; /* guards map; a record's lock nests inside */
	avl_tree *map = nullptr;
	// Atomic because TriggerH loads it after letting go of the registry lock.
	std::atomic<emtrigger_notify_callback> notify{nullptr};
};

trigger_registry g_registry;

// Packs both numbers into one integer key, 16 bits each: type 15, index 2 gives 0x000F0002. Higher
// bits are dropped, so index 65538 addresses the same record as index 2.
int32_t trigger_key(int32_t type, int32_t index)
{
	return static_cast<int32_t>((static_cast<uint32_t>(type & 0xffff) << 16) | static_cast<uint32_t>(index & 0xffff));
}

// The caller holds the registry lock, shared or exclusive, and has checked that the map exists.
// The pointer is good only while that lock is held.
trigger_record *find_record(int32_t type, int32_t index)
{
	return static_cast<trigger_record *>(avl_search_node(g_registry.map, trigger_key(type, index), nullptr));
}

void unset_info(trigger_status_info *info)
{
	memset(info, 0, sizeof *info);
	info->status = TRIGGER_STATUS_NONE;
	info->value = TRIGGER_STATUS_NONE;
}

// Passed to avl_destroy by emtrigger_close. The long texts are separate heap blocks, so they go
// before the record that points to them.
void release_record(void *data, int32_t)
{
	auto *rec = static_cast<trigger_record *>(data);
	for (auto &e : rec->entries)
		free(e.long_text);
	delete rec;
}

// Needs sequence > 0 and the record's lock. After sequence is raised it returns the slot to be
// overwritten, which is how TriggerH gets its new entry.
trigger_status_info &newest_entry(trigger_record *rec)
{
	return rec->entries[(rec->sequence - 1) % TRIGGER_HISTORY];
}

// With sequence 70 the oldest change still held is 70 - 64 + 1 = 7; up to 64 changes it is number
// 1.
uint64_t oldest_kept(const trigger_record *rec)
{
	return rec->sequence > TRIGGER_HISTORY ? rec->sequence - TRIGGER_HISTORY + 1 : 1;
}

/* A copy for readers: the long text stays with the registry, which may
 * recycle it at any time. */
void copy_out(const trigger_status_info &from, trigger_status_info *to)
{
	*to = from;
	to->long_text = nullptr;
}

// Decides whether an unforced update is worth recording; the caller holds the record's lock. The
// first update counts whatever it carries, and so does one of another kind than the newest entry.
bool is_change(trigger_record *rec, int32_t kind, int32_t status, int32_t value, int32_t add_value,
	       const char *text, int32_t text_length, int32_t text_mode)
{
	if (rec->sequence == 0)
		return true;
	const trigger_status_info &n = newest_entry(rec);
	if (kind != n.kind)
		return true;
	switch (kind) {
	case TRIGGER_KIND_ONOFF: return status != n.status;
	// A non-zero add_value counts as a change even if the range then clamps the result back to the
	// old value.
	case TRIGGER_KIND_VALUE: return add_value != 0 || value != n.value;
	case TRIGGER_KIND_TEXT:
		if (!text)
			return false;
		// The stored size includes the terminating zero, hence the + 1; comparing sizes first also
		// keeps memcmp inside the stored block.
		if (text_mode == 1)
			return !n.long_text || n.long_text_size != static_cast<int64_t>(text_length) + 1 ||
			       memcmp(n.long_text, text, static_cast<size_t>(text_length)) != 0;
		return strncmp(text, n.text, sizeof n.text) != 0;
	default: return false;
	}
}

} // namespace

int32_t emtrigger_init(emtrigger_notify_callback callback)
{
	// Held exclusively so that two concurrent calls can't both create the map. A repeated call
	// succeeds but keeps the first callback.
	std::unique_lock lk(g_registry.lock);
	if (g_registry.map)
		return 0;
	g_registry.map = avl_init(AVL_KEY_INT, 0);
	if (!g_registry.map)
		return -1;
	g_registry.notify = callback;
	return 0;
}

void emtrigger_close()
{
	std::unique_lock lk(g_registry.lock);
	avl_destroy(g_registry.map, release_record);
	g_registry.map = nullptr;
	g_registry.notify = nullptr;
}

int32_t emtrigger_register(int32_t trigger_type, int32_t index, int32_t hw_type)
{
	std::unique_lock lk(g_registry.lock);
	if (!g_registry.map)
		return -1;
	// Registering again succeeds and leaves the record, its history and its first hw_type as they
	// are.
	if (find_record(trigger_type, index))
		return 0;
	trigger_record *rec;
	// Out of memory is waited out rather than reported. The exclusive lock stays held meanwhile,
	// so readers and writers of the registry wait too.
	while (!(rec = new (std::nothrow) trigger_record))
		usleep(1000);
	rec->trigger_type = static_cast<uint16_t>(trigger_type);
	rec->index = static_cast<uint16_t>(index);
	rec->hw_type = hw_type;
	rec->upper = rec->lower = 0;
	// Clears each long_text pointer, so the first reuse of a slot and release_record can hand it
	// to free without a test.
	for (auto &e : rec->entries)
		unset_info(&e);
	while (avl_add_new_node(g_registry.map, trigger_key(trigger_type, index), rec, sizeof *rec) != 0)
		usleep(1000);
	return 0;
}

int32_t emtrigger_set_value_range(int32_t trigger_type, int32_t index, int32_t lower, int32_t upper)
{
	std::shared_lock lk(g_registry.lock);
	trigger_record *rec = g_registry.map ? find_record(trigger_type, index) : nullptr;
	if (!rec)
		return -1;
	// The new range applies from the next update on; values already stored are not clamped again.
	std::unique_lock rl(rec->lock);
	rec->lower = lower;
	rec->upper = upper;
	return 0;
}

// Records one change. It returns 0 when a change was stored, and -1 for an unknown trigger and
// also for an unforced update that changes nothing, so -1 need not mean an error.
int32_t TriggerH(int32_t trigger_type, int32_t index, int32_t kind, int32_t status, int32_t value,
		 int32_t add_value, const char *text, int32_t text_length, int32_t text_mode, int32_t force)
{
	const int64_t now = plat_mono_us();
	{
		// Shared is enough: the map isn't altered, and writers to different triggers can work side
		// by side. Each record's own lock keeps its updates in order.
		std::shared_lock lk(g_registry.lock);
		if (!g_registry.map)
			return -1;
		trigger_record *rec = find_record(trigger_type, index);
		if (!rec) {
			printf("TriggerH: update status fail, trigger not exist, trigger type:%u, index:%u\n",
			       static_cast<unsigned>(trigger_type & 0xffff), static_cast<unsigned>(index & 0xffff));
			return -1;
		}
		if (text_mode == 1 && text_length < 0)
			text_length = 0;
		std::unique_lock rl(rec->lock);
		if (!force && !is_change(rec, kind, status, value, add_value, text, text_length, text_mode))
			return -1;
		const bool had_history = rec->sequence > 0;
		// Must be read before sequence goes up, because newest_entry then refers to the slot being
		// filled.
		const int32_t last_value = had_history ? newest_entry(rec).value : 0;
		rec->sequence++;
		trigger_status_info &e = newest_entry(rec);
		// The slot may hold a change from 64 numbers ago. Its text pointer is saved before the
		// memset wipes it, otherwise the block would leak.
		char *old_text = e.long_text;
		memset(&e, 0, sizeof e);
		free(old_text);
		e.status = TRIGGER_STATUS_NONE;
		e.value = TRIGGER_STATUS_NONE;
		e.sequence = rec->sequence;
		e.kind = kind;
		e.change_time = now;
		switch (kind) {
		case TRIGGER_KIND_ONOFF:
			e.status = status;
			e.value = value;
			break;
		case TRIGGER_KIND_VALUE: {
			// The sum is formed in 64 bits so that it can't overflow before clamping. With last
			// value 10, add_value 5 and a range of 0 to 12, it is 15 and 12 is stored.
			int64_t v = add_value != 0 ? static_cast<int64_t>(add_value) + (had_history ? last_value : 0)
						   : value;
			if (rec->upper > rec->lower)
				v = std::clamp<int64_t>(v, rec->lower, rec->upper);
			e.status = status;
			e.value = static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
			break;
		}
		case TRIGGER_KIND_TEXT:
			if (text && text_mode == 1) {
				char *copy;
				while (!(copy = static_cast<char *>(calloc(static_cast<size_t>(text_length) + 1, 1))))
					usleep(1000);
				// calloc supplied one zero byte more than is copied, so the stored text is
				// terminated even if the caller's isn't within text_length.
				memcpy(copy, text, static_cast<size_t>(text_length));
				e.long_text = copy;
				e.long_text_size = text_length + 1;
			} else if (text) {
				// Copies at most one byte less than the field holds; the memset above left the
				// last byte zero, so a cut text is still terminated.
				strncpy(e.text, text, sizeof e.text - 1);
			}
			break;
		default: break;
		}
	}
	// Both locks went with the block above, so the callback may read or update triggers itself
	// without locking against this thread.
	if (emtrigger_notify_callback cb = g_registry.notify.load())
		cb(static_cast<uint16_t>(trigger_type), static_cast<uint16_t>(index));
	return 0;
}

// Reads the newest change (latest non-zero) or the first kept change after number "after", which
// lets a reader step through the history. When the trigger exists but has nothing to give, it
// returns -1 and leaves *out untouched, yet *newest is still set.
int32_t emtrigger_get_status_info(int32_t trigger_type, int32_t index, trigger_status_info *out, int32_t latest,
				  uint64_t after, uint64_t *newest)
{
	if (!out)
		return -1;
	std::shared_lock lk(g_registry.lock);
	trigger_record *rec = g_registry.map ? find_record(trigger_type, index) : nullptr;
	if (!rec) {
		unset_info(out);
		if (newest)
			*newest = 0;
		return -1;
	}
	std::shared_lock rl(rec->lock);
	if (newest)
		*newest = rec->sequence;
	if (rec->sequence == 0)
		return -1;
	if (latest) {
		copy_out(newest_entry(rec), out);
		return 0;
	}
	// Changes already overwritten are skipped: with sequence 70 and after 3, max(4, 7) gives
	// number 7, and 4 to 6 are lost to this reader.
	uint64_t s = std::max(after + 1, oldest_kept(rec));
	// Testing "after" itself also covers the largest value, where after + 1 wraps to 0.
	if (after >= rec->sequence || s > rec->sequence)
		return -1;
	copy_out(rec->entries[(s - 1) % TRIGGER_HISTORY], out);
	return 0;
}

int32_t emtrigger_get_status(int32_t trigger_type, int32_t index)
{
	trigger_status_info info;
	if (emtrigger_get_status_info(trigger_type, index, &info, 1, 0, nullptr) != 0)
		return TRIGGER_STATUS_NONE;
	return info.status;
}

int32_t emtrigger_get_value(int32_t trigger_type, int32_t index)
{
	trigger_status_info info;
	if (emtrigger_get_status_info(trigger_type, index, &info, 1, 0, nullptr) != 0)
		return TRIGGER_STATUS_NONE;
	return info.value;
}

int32_t emtrigger_is_exist(int32_t trigger_type, int32_t index)
{
	std::shared_lock lk(g_registry.lock);
	return g_registry.map && find_record(trigger_type, index) ? 1 : 0;
}

int32_t emtrigger_get_hw_type(int32_t trigger_type, int32_t index)
{
	std::shared_lock lk(g_registry.lock);
	trigger_record *rec = g_registry.map ? find_record(trigger_type, index) : nullptr;
	return rec ? rec->hw_type : -1;
}

/* ================= 2. rule defaults and schedules ================= */

void eventm_init_event_setting(event_setting *s)
{
	if (!s)
		return;
	memset(s, 0, sizeof *s);
	s->event_type = -1;
	s->index = -1;
	for (auto &c : s->conditions) {
		for (auto &t : c.triggers) {
			t.trigger_type = TRIGGER_TYPE_NONE;
			t.index = TRIGGER_TYPE_NONE;
			t.comparator = EVENT_VALUE_UNSET;
			t.duration = EVENT_VALUE_UNSET;
		}
		// Row 0 has weekday 7, which eventm_in_schedule takes as any day. The -1 in the other rows
		// equals no tm_wday, so they stay out of play until set.
		for (int r = 0; r < EVENT_SCHEDULE_ROWS; r++)
			c.schedule[r] = {r == 0 ? 7 : -1, -1, 86399};
		for (auto &a : c.actions) {
			a.action_type = a.index = a.duration = a.value = EVENT_VALUE_UNSET;
			a.flash_on = a.flash_off = EVENT_VALUE_UNSET;
			a.io_op_type = -1;
		}
	}
}

namespace {

// Checks ranges only: day 31 passes for every month. holiday_point gives such a date its own place
// in the order, so comparisons still work.
bool holiday_valid(const event_holiday &h)
{
	auto ok = [](int32_t mo, int32_t d, int32_t hh, int32_t mi) {
		return mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && hh >= 0 && hh <= 23 && mi >= 0 && mi <= 59;
	};
	return ok(h.start_month, h.start_day, h.start_hour, h.start_minute) &&
	       ok(h.end_month, h.end_day, h.end_hour, h.end_minute);
}

// Turns a date into a minute count with 31 days to each month. It has gaps after short months, so
// it serves for ordering and not for differences. 1 March 00:00 is (2 * 31 + 1) * 1440 = 90720.
int64_t holiday_point(int32_t month, int32_t day, int32_t hour, int32_t minute)
{
	return ((static_cast<int64_t>(month) - 1) * 31 + day) * 1440 + hour * 60 + minute;
}

} // namespace

// Returns 1 when a weekly row or an enabled holiday covers the local time t. Holidays can only add
// time to the rows, never take it away.
int32_t eventm_in_schedule(const event_condition *c, const struct tm *t, const event_holiday *holidays,
			   int32_t count, int32_t holidays_enabled)
{
	const int32_t sec = t->tm_hour * 3600 + t->tm_min * 60 + t->tm_sec;
	for (const auto &row : c->schedule) {
		if (row.weekday != t->tm_wday && row.weekday != 7)
			continue;
		// The start is included and the end is not. A row with start > end wraps round midnight:
		// 79200 to 21600 covers 23:00 by the first test and 05:00 by the second. Equal ends match
		// nothing.
		if (row.start < row.end ? (sec >= row.start && sec < row.end)
					: (row.start > row.end && (sec >= row.start || sec < row.end)))
			return 1;
	}
	if (!holidays_enabled || !c->holiday || !holidays)
		return 0;
	// Holidays are compared by the minute, so the whole end minute still belongs to the holiday.
	const int64_t now = holiday_point(t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min);
	for (int32_t i = 0; i < count; i++) {
		const event_holiday &h = holidays[i];
		if (!h.enable || !holiday_valid(h))
			continue;
		const int64_t from = holiday_point(h.start_month, h.start_day, h.start_hour, h.start_minute);
		const int64_t to = holiday_point(h.end_month, h.end_day, h.end_hour, h.end_minute);
		/* A holiday may run over the new year (31 December to 1 January). */
		if (from <= to ? (now >= from && now <= to) : (now >= from || now <= to))
			return 1;
	}
	return 0;
}

/* ==================== 3. evaluation of one rule ==================== */

namespace {

// Progress of one trigger test across looks: since is in microseconds on the monotonic clock, held
// in milliseconds.
struct test_state {
	int64_t since;
	int32_t held;
	int32_t matched;
};

struct event_node {
	event_setting setting;
	// Works as a small lock over the setting and the evaluation state. It is taken with
	// exchange(true) and released by storing false.
	std::atomic<bool> busy{false};
	std::atomic<int64_t> next_check{0};
	// Which condition of the chain is being waited for; firing one moves on to the next, and the
	// rule falls back to 0 at the chain's end or on a timeout.
	uint32_t condition = 0;
	// Microseconds on the monotonic clock: when the current window opened, when it runs out, and
	// until when a fired rule rests.
	int64_t start = 0, deadline = 0, rearm = 0;
	test_state tests[EVENT_TRIGGER_SLOTS]{};
	trigger_status_info work[EVENT_TRIGGER_SLOTS]{};
	// Set once a condition has fired, to keep a rule without repeat quiet until it was seen
	// unsatisfied.
	int32_t fired[EVENT_CONDITIONS]{};
};

struct event_manager {
	bool stop = false;
	bool pause = true;
	// While non-zero, rules without always_evaluated are not evaluated.
	std::atomic<int32_t> hold{1};
	eventm_action_callback action = nullptr;
	// Called inside a pass, so it must not call functions that wait for passes to end, such as
	// eventm_set_holidays; its own pass would never finish.
	eventm_duration_callback duration = nullptr;
	thread_pool *pool = nullptr;
	std::mutex mu;
	std::condition_variable cv; /* waited on through the platform clock */
	// Check threads sleep on it until due, and callers of wait_outside_pass until the pass count
	// drops, so signals go to all waiters.
	std::vector<std::thread> threads;
	// Number of threads walking nodes without the mutex. The list and the holiday table may change
	// only while it is 0 and the mutex is held.
	int32_t in_pass = 0;
	int32_t holidays_enabled = 0;
	event_holiday holidays[EVENT_HOLIDAYS]{};
	// Held by pointer because a node contains atomics and can't be moved when the vector grows.
	std::vector<std::unique_ptr<event_node>> nodes;
	int64_t due = 0;
};

std::atomic<event_manager *> g_manager{nullptr};
std::mutex g_manager_life; /* serialises eventm_init and eventm_close */

void clear_tests(event_node *n)
{
	for (auto &t : n->tests)
		t = {};
}

int64_t clamp_ms(int64_t ms, int64_t lo, int64_t hi) { return std::clamp(ms, lo, hi); }

// Runs on a pool thread and owns the record, which is freed even when no action callback was
// given.
void run_fired_task(void *arg)
{
	std::unique_ptr<event_fired_record> rec(static_cast<event_fired_record *>(arg));
	event_manager *m = g_manager.load();
	if (m && m->action)
		m->action(rec.get());
}

int32_t compare_states(const trigger_status_info &cur, const trigger_status_info &ref)
{
	switch (cur.kind) {
	case TRIGGER_KIND_ONOFF: return cur.status > ref.status ? 1 : cur.status < ref.status ? -1 : 0;
	case TRIGGER_KIND_VALUE: return cur.value > ref.value ? 1 : cur.value < ref.value ? -1 : 0;
	case TRIGGER_KIND_TEXT: {
		// Only the short inline text takes part; copies from the registry carry no long text.
		int r = strncmp(cur.text, ref.text, 63);
		return r > 0 ? 1 : r < 0 ? -1 : 0;
	}
	default: return 0;
	}
}

// Comparators 0 to 5 are plain relations to the rule's reference state. For 6 to 9 evaluate_node
// moves the reference along with the trigger, so d tells whether it changed: 6 any change, 7 none,
// 8 a change to status 1, 9 a change to status 0.
bool comparator_matches(int32_t comparator, int32_t d, const trigger_status_info &cur)
{
	switch (comparator) {
	case 0: return d == 0;
	case 1: return d != 0;
	case 2: return d > 0;
	case 3: return d >= 0;
	case 4: return d < 0;
	case 5: return d <= 0;
	case 6: return d != 0;
	case 7: return d == 0;
	case 8: return d != 0 && cur.status == 1;
	case 9: return d != 0 && cur.status == 0;
	default: return false;
	}
}

/* Evaluates the node once; answers the delay in ms until the next look. */
int64_t evaluate_node(event_manager *m, event_node *n, int64_t now)
{
	event_setting &s = n->setting;
	// The window start is dragged along while the rule is off, so time spent disabled or held
	// doesn't count towards a duration later.
	if (!s.enable || (m->hold.load() && !s.always_evaluated)) {
		n->start = now;
		n->deadline = 0;
		return 3000;
	}
	if (n->start == 0)
		n->start = now;
	if (n->condition > 4) {
		n->condition = 0;
		n->start = now;
		n->deadline = 0;
		n->rearm = 0;
		clear_tests(n);
	} else if (n->rearm > now) {
		clear_tests(n);
		// With 12 s of rest left it looks again after 5 s, then recomputes; with 2 s left, after 2
		// s.
		return clamp_ms((n->rearm - now) / 1000, 5, 5000);
	} else {
		n->rearm = 0;
	}
	const uint32_t i = n->condition;
	event_condition &c = s.conditions[i];
	const int64_t recheck = c.recheck_interval >= 1 && c.recheck_interval <= 2999 ? c.recheck_interval : 3000;
	// hold_time is in milliseconds and limits how long a later condition may be waited for.
	// Without it the deadline moves ahead with every look, so a later condition can wait without
	// limit.
	n->deadline = c.hold_time > 0 ? n->start + static_cast<int64_t>(c.hold_time) * 1000 : now + 1000000;
	// A disabled condition marks the end of the chain. For condition 0 a passed deadline is no
	// reason to start over, hence i > 0.
	if (!c.enable || (i > 0 && now >= n->deadline)) {
		n->condition = 0;
		/* Past a disabled next condition the rule is back at condition 0
		 * at once: its window still opens where the firing look ended. */
		if (c.enable || i == 0)
			n->start = now;
		n->deadline = 0;
		clear_tests(n);
		return s.conditions[0].enable ? 5 : 3000;
	}
	const int64_t left = (n->deadline - now) / 1000;
	// The next look comes no later than the deadline: with 1200 ms left and a recheck of 3000 it
	// is 1200.
	int64_t wait = left > 0 && left <= recheck ? left : recheck;
	for (auto &w : n->work)
		memset(&w, 0, sizeof w);

	bool all = true;
	bool unmatched = false; /* a test saw a state that does not match */
	bool ended = false;     /* a test's counted pulse is over by now */
	int64_t seen = now;     /* how far this look has followed every trigger */
	for (int t = 0; t < EVENT_TRIGGER_SLOTS; t++) {
		event_trigger_condition &tc = c.triggers[t];
		test_state &st = n->tests[t];
		if (tc.trigger_type == TRIGGER_TYPE_NONE) {
			st = {};
			continue;
		}
		// A negative duration means the trigger's default, asked of the duration callback; all of
		// these are milliseconds.
		const int64_t d = tc.duration >= 0 ? tc.duration
				  : m->duration ? m->duration(tc.trigger_type, tc.index) : 0;
		trigger_status_info cur;
		uint64_t newest = 0;
		// Takes the oldest change this test hasn't seen, or the newest state if it has seen none.
		// When there is nothing new, the second call reads the newest state again so that its
		// duration can go on growing.
		if (emtrigger_get_status_info(tc.trigger_type, tc.index, &cur, tc.reference.sequence == 0,
					      tc.reference.sequence, &newest) != 0 &&
		    emtrigger_get_status_info(tc.trigger_type, tc.index, &cur, 1, 0, &newest) != 0)
			continue;
		// Time before the window opened doesn't count: a state ten seconds old in a window opened
		// two seconds ago has held for two.
		if (cur.change_time < n->start)
			cur.change_time = n->start;
		/* A state already followed by another change held only until that
		 * change, however late this look comes. */
		int64_t until = now;
		trigger_status_info next;
		if (cur.sequence != newest &&
		    emtrigger_get_status_info(tc.trigger_type, tc.index, &next, 0, cur.sequence, nullptr) == 0)
			until = std::clamp(next.change_time, cur.change_time, now);
		// With several triggers the look reaches only as far as the one followed least; later
		// changes are left for the next look.
		seen = std::min(seen, until);
		tc.reference.sequence = cur.sequence;
		// More changes are waiting, so the next look follows after the 5 ms minimum instead of a
		// full recheck.
		if (cur.sequence != newest)
			wait = 0;
		n->work[t] = cur;
		if (cur.kind != tc.reference.kind) {
			all = false;
			unmatched = true;
			st = {};
			continue;
		}
		const int32_t diff = compare_states(cur, tc.reference);
		const bool match = comparator_matches(tc.comparator, diff, cur);
		// Done after the comparison, so this look sees the difference and the next one measures
		// from the state seen now.
		if (tc.comparator >= 6 && tc.comparator <= 9 && cur.kind >= 1 && cur.kind <= 3) {
			tc.reference.status = cur.status;
			tc.reference.value = cur.value;
			memcpy(tc.reference.text, cur.text, sizeof cur.text);
		}
		if (match) {
			// With duration 500, a change at 1000 ms and a look at 1200 ms, held is 200 and the
			// next look is asked for within 300 ms. Once held reaches the duration it is no longer
			// updated.
			if (!st.matched || st.since == 0) {
				st.since = cur.change_time;
				st.held = static_cast<int32_t>((until - st.since) / 1000);
			} else if (!(d > 0 && st.held >= d)) {
				st.held = static_cast<int32_t>((until - st.since) / 1000);
			}
			st.matched = 1;
			if (st.held < d) {
				all = false;
				wait = std::min<int64_t>(wait, d - st.held);
			}
		} else if (st.matched && (cur.change_time - st.since) / 1000 >= d) {
			st.matched = 0; /* a pulse that lasted long enough still counts once */
			ended = true;
		} else {
			st = {};
			all = false;
			unmatched = true;
		}
	}

	/* While no test of condition 0 holds, its window starts where this look
	 * ended, not where the next one begins: a change made between two looks
	 * keeps its own time, so a pulse over before the engine saw it still
	 * shows its length (a 10 ms remote key press on a busy machine). */
	if (i == 0) {
		bool any = false;
		for (int t = 0; t < EVENT_TRIGGER_SLOTS; t++)
			any |= c.triggers[t].trigger_type != TRIGGER_TYPE_NONE && n->tests[t].matched;
		if (!any)
			n->start = seen;
	}

	time_t wall = plat_wall_time();
	struct tm tm_now;
	// The reentrant form is needed because several check threads evaluate rules at the same time.
	localtime_r(&wall, &tm_now);
	const bool in_schedule =
		eventm_in_schedule(&c, &tm_now, m->holidays, EVENT_HOLIDAYS, m->holidays_enabled) != 0;
	if (!in_schedule) {
		n->start = now;
		n->deadline = 0;
		clear_tests(n);
	}
	if (!in_schedule || !all) {
		/* A rule without repeat may act again once it was seen unsatisfied;
		 * a test still counting its duration after a firing is not that. */
		if (!in_schedule || unmatched)
			n->fired[i] = 0;
		n->rearm = 0;
		return std::max<int64_t>(wait, 5);
	}

	int64_t next = 0;
	if (c.delay_after_fired > 0) {
		// Both the rest and the next window are counted from the end of the delay, so what a
		// trigger did during it adds nothing to a later duration.
		n->start = n->rearm = now + static_cast<int64_t>(c.delay_after_fired) * 1000;
		n->deadline = 0;
		next = std::min<int64_t>(c.delay_after_fired, wait);
	} else {
		n->start = seen;
		n->deadline = 0;
		n->rearm = 0;
	}
	clear_tests(n);
	// Without repeat a continued match only suppresses the action; the chain below still advances.
	if (c.repeat || !n->fired[i]) {
		event_fired_record *rec;
		while (!(rec = new (std::nothrow) event_fired_record))
			usleep(1000);
		// The task gets its own copy, because the rule may be replaced or evaluated again before a
		// pool thread runs it.
		rec->setting = s;
		rec->condition = static_cast<int32_t>(i);
		memcpy(rec->triggers, n->work, sizeof rec->triggers);
		rec->fired_us = now;
		if (tpool_add_task(m->pool, run_fired_task, rec, 0) != 0) {
			CAMD_LOG(CLOG_ERROR, "EventManager: can't queue the actions of event %d/%d\n", s.event_type,
				 s.index);
			// The task that would have freed the record will not run, so ownership is still here.
			delete rec;
		}
	}
	/* The pulse that satisfied this look is over, so the rule has been
	 * unsatisfied since: the next pulse may act even without repeat. */
	n->fired[i] = !ended;
	// A rule with one condition also moves to 1; the next look, 5 ms later, finds that one
	// disabled and returns to 0.
	n->condition = i < 4 ? i + 1 : 0;
	return clamp_ms(next, 5, 5000);
}

/* ================ 4. check threads and public calls ================ */

void check_thread(event_manager *m)
{
	pthread_setname_np(pthread_self(), "eventm_check");
	std::unique_lock lk(m->mu);
	for (;;) {
		if (m->stop)
			return;
		if (m->pause) {
			plat_wait_until(m->cv, lk, plat_mono_us() + 200000);
			continue;
		}
		int64_t now = plat_mono_us();
		if (now < m->due) {
			int64_t us = std::clamp<int64_t>(m->due - now, 1000, 1000000);
			plat_wait_until(m->cv, lk, now + us);
			continue;
		}
		// Counted before the mutex is released, so wait_outside_pass can't miss a thread that is
		// about to walk the list.
		m->in_pass++;
		// Moves the due time on so that the other threads don't start the same pass; it is brought
		// forward again at the end.
		if (m->due <= now)
			m->due = now + 1000000;
		lk.unlock();

		bool collision = false;
		bool cut = false; /* a pause ended the walk before every node was seen */
		int64_t earliest = INT64_MAX;
		for (auto &node : m->nodes) {
			if (m->pause) {
				cut = true;
				break;
			}
			event_node *n = node.get();
			now = plat_mono_us();
			if (n->next_check.load() > now) {
				earliest = std::min(earliest, n->next_check.load());
				continue;
			}
			// Another thread is evaluating this node. The due time is pulled back to now so that a
			// new pass follows soon and the node isn't left until the regular time.
			if (n->busy.exchange(true)) {
				if (!collision) {
					collision = true;
					std::lock_guard g(m->mu);
					m->due = now;
					plat_notify_all(m->cv);
				}
				continue;
			}
			int64_t next = now + evaluate_node(m, n, now) * 1000;
			n->next_check = next;
			earliest = std::min(earliest, next);
			n->busy = false;
		}

		lk.lock();
		m->in_pass--;
		if (!collision) {
			/* The next pass starts when the earliest node is due, at
			 * least 5 ms on: a pass that would find no node due does
			 * nothing, and idle rules cost no wake-ups between their
			 * looks. A trigger change or a rule change sets the due
			 * time itself. */
			now = plat_mono_us();
			if (earliest < m->due)
				m->due = earliest;
			if (cut || m->due - now < 5000)
				m->due = now + 5000;
		}
		// Also wakes callers of wait_outside_pass, which may have been waiting for this pass to
		// end.
		plat_notify_all(m->cv);
	}
}

// Callers spin here with the manager's mutex held, so whoever holds a node's busy flag must not
// wait for that mutex.
void take_node(event_node *n)
{
	while (n->busy.exchange(true))
		std::this_thread::yield();
}

/* Waits, holding the mutex, until no check thread walks the list. */
void wait_outside_pass(event_manager *m, std::unique_lock<std::mutex> &lk)
{
	// The mutex is released during each wait, so the list may have changed on return; look nodes
	// up afterwards, not before.
	while (m->in_pass > 0)
		plat_wait_until(m->cv, lk, plat_mono_us() + 1000000);
}

void prepare_rule(event_setting *s)
{
	for (auto &c : s->conditions)
		for (auto &t : c.triggers) {
			// Number 0 makes the first look read the newest state instead of replaying old
			// history.
			t.reference.sequence = 0;
			if (t.comparator == 8 || t.comparator == 9 || t.comparator == 6 || t.comparator == 7) {
				if (t.comparator >= 8)
					t.duration = 0;
				trigger_status_info cur;
				if (emtrigger_get_status_info(t.trigger_type, t.index, &cur, 1, 0, nullptr) == 0) {
					const int32_t kind = t.reference.kind;
					// The present state becomes the starting point, including its sequence number,
					// so only changes made after the rule was set count.
					t.reference = cur;
					/* The test keeps the kind it asks for. */
					t.reference.kind = kind;
				}
			} else if (t.reference.kind == TRIGGER_KIND_ONOFF && t.comparator >= 0 && t.comparator <= 5 &&
				   t.duration < 1) {
				// An unset or zero duration becomes 100 ms, so a shorter on/off state doesn't
				// satisfy the test; an explicit 50 is kept.
				t.duration = 100;
			}
		}
}

} // namespace

int32_t eventm_init(int32_t threads, eventm_action_callback action, eventm_duration_callback duration)
{
	std::lock_guard life(g_manager_life);
	if (g_manager)
		return 0;
	// The duration callback is required; a missing action callback is accepted and firings then do
	// nothing.
	if (!duration)
		return -1;
	threads = std::clamp(threads, 1, 10);
	event_manager *m;
	while (!(m = new (std::nothrow) event_manager))
		usleep(1000);
	m->action = action;
	m->duration = duration;
	while (!(m->pool = tpool_create(threads, 100, "event_manager")))
		usleep(100 * 1000);
	m->due = plat_mono_us();
	// Published before the check threads start, because run_fired_task finds the callback through
	// it.
	g_manager = m;
	for (int32_t i = 0; i < threads; i++)
		m->threads.emplace_back(check_thread, m);
	return 0;
}

void eventm_close()
{
	std::lock_guard life(g_manager_life);
	event_manager *m = g_manager;
	if (!m)
		return;
	{
		// Setting stop under the mutex ensures that a thread between its test and its wait can't
		// miss the signal.
		std::lock_guard lk(m->mu);
		m->stop = true;
		plat_notify_all(m->cv);
	}
	// The check threads feed the pool, so they must be gone before it is destroyed.
	for (auto &t : m->threads)
		t.join();
	/* Queued actions still run and see the manager's callback. */
	tpool_destroy(m->pool, 1);
	// Cleared only after the pool has drained; earlier, the remaining tasks would find no manager
	// and skip their actions.
	g_manager = nullptr;
	delete m;
}

void eventm_set_pause(int32_t flag)
{
	event_manager *m = g_manager;
	if (!m)
		return;
	std::lock_guard lk(m->mu);
	if (m->pause != (flag != 0)) {
		m->pause = flag != 0;
		/* Nodes came due meanwhile: look at once. */
		if (!m->pause)
			m->due = plat_mono_us();
		plat_notify_all(m->cv);
	}
}

void eventm_set_hold(int32_t flag)
{
	// Takes effect at each rule's next look, which for a held rule can be up to 3 s away.
	if (event_manager *m = g_manager)
		m->hold = flag;
}

// Adds rules or replaces those with the same event_type and index; rules not in the array stay as
// they are.
int32_t eventm_set_event_settings(const event_setting *settings, int32_t count)
{
	event_manager *m = g_manager;
	if (!m || !settings || count < 1)
		return -1;
	CAMD_LOG(CLOG_DEBUG,
		 "eventm_set_event_setting start g_event_manager_global_data:%p event_setting_array:%p count: %d===>\n",
		 static_cast<void *>(m), static_cast<const void *>(settings), count);
	std::unique_lock lk(m->mu);
	wait_outside_pass(m, lk);
	const int64_t now = plat_mono_us();
	for (int32_t k = 0; k < count; k++) {
		auto prepared = std::make_unique<event_setting>(settings[k]);
		prepare_rule(prepared.get());
		event_node *found = nullptr;
		for (auto &n : m->nodes)
			if (n->setting.event_type == prepared->event_type && n->setting.index == prepared->index) {
				found = n.get();
				break;
			}
		if (found) {
			take_node(found);
			if (memcmp(&found->setting, prepared.get(), sizeof *prepared) != 0) {
				found->setting = *prepared;
				found->condition = 0;
				found->deadline = 0;
				found->rearm = 0;
				found->start = now;
				clear_tests(found);
				memset(found->fired, 0, sizeof found->fired);
			}
			found->next_check = 0;
			found->busy = false;
		} else {
			event_node *raw;
			while (!(raw = new (std::nothrow) event_node))
				usleep(1000);
			std::unique_ptr<event_node> n(raw);
			n->setting = *prepared;
			n->start = now;
			// Growing the vector can move its storage, which is why no thread may be walking it
			// here.
			m->nodes.push_back(std::move(n));
		}
	}
	m->due = now;
	plat_notify_all(m->cv);
	CAMD_LOG(CLOG_DEBUG, "eventm_set_event_setting end ===>\n");
	return 0;
}

int32_t eventm_get_event_setting(int32_t event_type, int32_t index, event_setting *out)
{
	event_manager *m = g_manager;
	if (!m || !out)
		return -1;
	std::lock_guard lk(m->mu);
	for (auto &n : m->nodes)
		if (n->setting.event_type == event_type && n->setting.index == index) {
			// Waits for this one node rather than for the whole pass, so the copy can't mix fields
			// from before and after an evaluation step.
			take_node(n.get());
			*out = n->setting;
			n->busy = false;
			return 0;
		}
	return -1;
}

// Makes matching rules due now; -1 stands for any type or any index. It returns -1 when no rule
// matches.
int32_t eventm_wake_event(int32_t event_type, int32_t index)
{
	event_manager *m = g_manager;
	if (!m)
		return -1;
	std::lock_guard lk(m->mu);
	bool any = false;
	for (auto &n : m->nodes)
		if ((event_type == -1 || n->setting.event_type == event_type) &&
		    (index == -1 || n->setting.index == index)) {
			n->next_check = 0;
			any = true;
		}
	if (!any)
		return -1;
	m->due = plat_mono_us();
	plat_notify_all(m->cv);
	return 0;
}

int32_t eventm_count_events(int32_t event_type)
{
	event_manager *m = g_manager;
	if (!m)
		return -1;
	std::lock_guard lk(m->mu);
	return static_cast<int32_t>(std::count_if(m->nodes.begin(), m->nodes.end(),
						  [&](auto &n) { return n->setting.event_type == event_type; }));
}

void eventm_notify_trigger(uint16_t trigger_type, uint16_t index)
{
	event_manager *m = g_manager;
	if (!m)
		return;
	std::unique_lock lk(m->mu);
	// A pass under way could otherwise store its own next_check over the 0 written below, and the
	// change would wait for the regular look.
	wait_outside_pass(m, lk);
	bool any = false;
	for (auto &n : m->nodes) {
		/* Read under the busy flag: the condition index moves only while a
		 * check thread holds it, and none is inside a pass now. */
		const event_condition &c = n->setting.conditions[std::min<uint32_t>(n->condition, 4)];
		for (const auto &t : c.triggers)
			if (t.trigger_type == trigger_type && t.index == index) {
				n->next_check = 0;
				any = true;
				// One matching slot is enough. Triggers of other conditions in the chain don't
				// wake the rule, since they aren't being tested yet.
				break;
			}
	}
	if (any) {
		m->due = plat_mono_us();
		plat_notify_all(m->cv);
	}
}

int32_t eventm_get_holidays(event_holiday *out, int32_t count, int32_t *enabled)
{
	event_manager *m = g_manager;
	if (!m || !out || count < 1)
		return -1;
	std::lock_guard lk(m->mu);
	// Copies no more than the table holds; entries of out beyond that are left untouched.
	memcpy(out, m->holidays, sizeof(event_holiday) * std::min(count, EVENT_HOLIDAYS));
	if (enabled)
		*enabled = m->holidays_enabled;
	return 0;
}

int32_t eventm_set_holidays(const event_holiday *holidays, int32_t count, int32_t enabled)
{
	event_manager *m = g_manager;
	if (!m || !holidays || count < 1)
		return -1;
	std::unique_lock lk(m->mu);
	/* The check threads read the table during a pass. */
	wait_outside_pass(m, lk);
	// Replaces only the first count entries; with count 2 the later ones keep their old values and
	// stay in force if enabled.
	memcpy(m->holidays, holidays, sizeof(event_holiday) * std::min(count, EVENT_HOLIDAYS));
	m->holidays_enabled = enabled;
	// Starts a pass now, but rules whose next_check lies ahead still wait for it before they see
	// the new table.
	m->due = plat_mono_us();
	plat_notify_all(m->cv);
	return 0;
}
