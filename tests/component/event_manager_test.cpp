// The trigger registry (history, change rules, counters, concurrent
// reporters) and the rule engine (schedules and holidays, firing on
// recorded changes, repeat, pulses, comparators that follow changes, the
// hold flag). The engine runs its real threads on a test clock that moves
// whenever they and the test wait; tests wait for fired rules.
#include "component/events/event_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "tests/lib/running_test_clock.h"

namespace {

using namespace std::chrono_literals;

std::atomic<int32_t> g_notified{0};
void count_notify(uint16_t, uint16_t) { g_notified++; }

/* One registry for the whole program, as in the daemon. */
class Registry : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		g_log_threshold = 0;
		ASSERT_EQ(emtrigger_init(count_notify), 0);
	}
};

/* Each test uses triggers of its own type, so leftovers never meet. */
TEST_F(Registry, FirstChangeAndWhatCountsAsChange)
{
	EXPECT_EQ(TriggerH(100, 0, 1, 1, 0, 0, nullptr, 0, 0, 0), -1) << "unregistered";
	ASSERT_EQ(emtrigger_register(100, 0, 3), 0);
	EXPECT_EQ(emtrigger_register(100, 0, 9), 0);
	EXPECT_EQ(emtrigger_get_hw_type(100, 0), 3) << "a second registration changes nothing";
	EXPECT_EQ(emtrigger_get_status(100, 0), TRIGGER_STATUS_NONE);
	EXPECT_EQ(emtrigger_is_exist(100, 0), 1);
	EXPECT_EQ(emtrigger_is_exist(100, 1), 0);

	const int32_t before = g_notified;
	trigger_status_info info;
	uint64_t newest = 99;
	EXPECT_EQ(TriggerH(100, 0, 1, 1, 5, 0, nullptr, 0, 0, 0), 0);
	ASSERT_EQ(emtrigger_get_status_info(100, 0, &info, 1, 0, &newest), 0);
	EXPECT_EQ(info.sequence, 1u);
	EXPECT_EQ(newest, 1u);
	EXPECT_EQ(TriggerH(100, 0, 1, 1, 6, 0, nullptr, 0, 0, 0), -1) << "same status, other value";
	EXPECT_EQ(TriggerH(100, 0, 1, 1, 6, 0, nullptr, 0, 0, 1), 0) << "forced";
	EXPECT_EQ(TriggerH(100, 0, 2, 1, 6, 0, nullptr, 0, 0, 0), 0) << "kind changed";
	EXPECT_EQ(g_notified - before, 3);

	// Text: no text is no change; text mode 1 keeps its own copy, never
	// handed out with the reader's copy.
	ASSERT_EQ(emtrigger_register(100, 1, 0), 0);
	EXPECT_EQ(TriggerH(100, 1, 3, 0, 0, 0, "abc", 0, 0, 0), 0);
	EXPECT_EQ(TriggerH(100, 1, 3, 0, 0, 0, nullptr, 0, 0, 0), -1);
	EXPECT_EQ(TriggerH(100, 1, 3, 0, 0, 0, "abc", 0, 0, 0), -1);
	EXPECT_EQ(TriggerH(100, 1, 3, 0, 0, 0, "long text", 9, 1, 0), 0);
	EXPECT_EQ(TriggerH(100, 1, 3, 0, 0, 0, "long text", 9, 1, 0), -1);
	ASSERT_EQ(emtrigger_get_status_info(100, 1, &info, 1, 0, nullptr), 0);
	EXPECT_EQ(info.long_text, nullptr);
	EXPECT_EQ(info.long_text_size, 10);

	EXPECT_EQ(emtrigger_get_status_info(100, 7, &info, 1, 0, &newest), -1);
	EXPECT_EQ(info.status, TRIGGER_STATUS_NONE);
	EXPECT_EQ(newest, 0u);
}

TEST_F(Registry, CounterValues)
{
	struct step {
		const char *what;
		int32_t lower, upper, value, add, expect;
	};
	const step steps[] = {
		{"add on an empty history is the add value", 0, 0, 0, 5, 5},
		{"set", 0, 0, 10, 0, 10},
		{"add to the newest", 0, 0, 0, 5, 15},
		{"no bounds: nothing clamped", 0, 0, 70000, 0, 70000},
		{"bounded: clamped above", 0, 65535, 0, 1, 65535},
		{"bounded: clamped below", 0, 65535, -3, 0, 0},
	};
	ASSERT_EQ(emtrigger_register(101, 0, 0), 0);
	for (const step &s : steps) {
		ASSERT_EQ(emtrigger_set_value_range(101, 0, s.lower, s.upper), 0);
		TriggerH(101, 0, 2, 0, s.value, s.add, nullptr, 0, 0, 0);
		EXPECT_EQ(emtrigger_get_value(101, 0), s.expect) << s.what;
	}
	EXPECT_EQ(emtrigger_set_value_range(101, 9, 0, 1), -1);
}

TEST_F(Registry, HistoryKeepsTheLast64Changes)
{
	ASSERT_EQ(emtrigger_register(102, 0, 0), 0);
	for (int i = 1; i <= 70; i++)
		ASSERT_EQ(TriggerH(102, 0, 2, 0, i, 0, nullptr, 0, 0, 0), 0);
	trigger_status_info info;
	ASSERT_EQ(emtrigger_get_status_info(102, 0, &info, 0, 0, nullptr), 0);
	EXPECT_EQ(info.sequence, 7u);
	EXPECT_EQ(info.value, 7);
	ASSERT_EQ(emtrigger_get_status_info(102, 0, &info, 0, 40, nullptr), 0);
	EXPECT_EQ(info.sequence, 41u);
	memset(&info, 0x5a, sizeof info);
	EXPECT_EQ(emtrigger_get_status_info(102, 0, &info, 0, 70, nullptr), -1);
	EXPECT_EQ(info.sequence, 0x5a5a5a5a5a5a5a5aull) << "untouched";
}

// Eight reporters: one shared counter and one trigger each; nothing lost,
// nothing doubled (run under TSan too).
TEST_F(Registry, ConcurrentReportersLoseNothing)
{
	constexpr int kThreads = 8, kReports = 10000;
	ASSERT_EQ(emtrigger_register(103, 0, 0), 0);
	for (int t = 0; t < kThreads; t++)
		ASSERT_EQ(emtrigger_register(104, t, 0), 0);
	const int32_t before = g_notified;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++)
		threads.emplace_back([t] {
			for (int i = 1; i <= kReports / 2; i++) {
				TriggerH(103, 0, 2, 0, 0, 1, nullptr, 0, 0, 0);
				TriggerH(104, t, 2, 0, i, 0, nullptr, 0, 0, 0);
			}
		});
	std::thread reader([] {
		trigger_status_info info;
		uint64_t seen = 0;
		while (seen < kThreads * kReports / 2)
			if (emtrigger_get_status_info(103, 0, &info, 0, seen, nullptr) == 0) {
				ASSERT_GT(info.sequence, seen);
				seen = info.sequence;
			}
	});
	for (auto &t : threads)
		t.join();
	reader.join();
	trigger_status_info info;
	ASSERT_EQ(emtrigger_get_status_info(103, 0, &info, 1, 0, nullptr), 0);
	EXPECT_EQ(info.sequence, uint64_t{kThreads * kReports / 2});
	EXPECT_EQ(info.value, kThreads * kReports / 2);
	for (int t = 0; t < kThreads; t++) {
		ASSERT_EQ(emtrigger_get_status_info(104, t, &info, 1, 0, nullptr), 0);
		EXPECT_EQ(info.sequence, uint64_t{kReports / 2});
		EXPECT_EQ(info.value, kReports / 2);
	}
	EXPECT_EQ(g_notified - before, kThreads * kReports);
}

/* ---- schedules and holidays ---- */

struct tm at(int month, int day, int hour, int minute, int second = 0, int wday = 3)
{
	struct tm t{};
	t.tm_year = 126;
	t.tm_mon = month - 1;
	t.tm_mday = day;
	t.tm_hour = hour;
	t.tm_min = minute;
	t.tm_sec = second;
	t.tm_wday = wday;
	return t;
}

event_condition condition_with_rows(std::initializer_list<event_schedule_row> rows, int32_t holiday)
{
	event_setting s;
	eventm_init_event_setting(&s);
	event_condition c = s.conditions[0];
	int r = 0;
	for (auto &row : c.schedule)
		row = {-1, 0, 0};
	for (const auto &row : rows)
		c.schedule[r++] = row;
	c.holiday = holiday;
	return c;
}

TEST(Schedule, RowsAndHolidays)
{
	event_holiday holidays[2]{};
	holidays[0] = {"christmas", 1, 12, 24, 0, 0, 12, 26, 23, 59};
	holidays[1] = {"new year", 1, 12, 31, 22, 0, 1, 1, 2, 0};
	event_holiday bad = {"month 13", 1, 13, 1, 0, 0, 13, 2, 0, 0};
	struct row_case {
		const char *what;
		event_condition c;
		struct tm now;
		const event_holiday *holidays;
		int32_t enabled, expect;
	};
	const event_condition night = condition_with_rows({{7, 79200, 21600}}, 0);
	event_setting d;
	eventm_init_event_setting(&d);
	const event_condition holiday_only = condition_with_rows({}, 1);
	const row_case cases[] = {
		{"over midnight, late", night, at(5, 5, 23, 0), nullptr, 0, 1},
		{"over midnight, early", night, at(5, 5, 5, 59, 59), nullptr, 0, 1},
		{"over midnight, end excluded", night, at(5, 5, 6, 0), nullptr, 0, 0},
		{"over midnight, before start", night, at(5, 5, 21, 59, 59), nullptr, 0, 0},
		{"start = end never", condition_with_rows({{7, 3600, 3600}}, 0), at(5, 5, 1, 0), nullptr, 0, 0},
		{"weekday", condition_with_rows({{3, 0, 86400}}, 0), at(5, 5, 12, 0), nullptr, 0, 1},
		{"other weekday", condition_with_rows({{4, 0, 86400}}, 0), at(5, 5, 12, 0), nullptr, 0, 0},
		{"default row misses the last second", d.conditions[0], at(5, 5, 23, 59, 59), nullptr, 0, 0},
		{"default row", d.conditions[0], at(5, 5, 0, 0), nullptr, 0, 1},
		{"holiday", holiday_only, at(12, 25, 13, 0), holidays, 1, 1},
		{"holidays switched off", holiday_only, at(12, 25, 13, 0), holidays, 0, 0},
		{"condition without holiday flag", condition_with_rows({}, 0), at(12, 25, 13, 0), holidays, 1, 0},
		{"not a holiday", holiday_only, at(12, 30, 23, 30), holidays, 1, 0},
		{"over the year end, december", holiday_only, at(12, 31, 23, 30), holidays, 1, 1},
		{"over the year end, january", holiday_only, at(1, 1, 2, 0), holidays, 1, 1},
		{"over the year end, after", holiday_only, at(1, 1, 2, 1), holidays, 1, 0},
		{"invalid holiday", holiday_only, at(13, 1, 12, 0), &bad, 1, 0},
	};
	for (const auto &k : cases) {
		int32_t count = k.holidays == holidays ? 2 : 1;
		EXPECT_EQ(eventm_in_schedule(&k.c, &k.now, k.holidays, count, k.enabled), k.expect) << k.what;
	}
}

/* ---- the engine ---- */

struct fired {
	int16_t index;
	int32_t condition;
	int64_t at_us;    /* when the action ran */
	int64_t fired_us; /* when the engine fired */
	trigger_status_info state;
};

std::mutex g_fired_lock;
std::condition_variable g_fired_cv;
std::vector<fired> g_fired;

void record_fired(event_fired_record *r)
{
	std::lock_guard lk(g_fired_lock);
	g_fired.push_back({r->setting.index, r->condition, common_get_monotonic_us(), r->fired_us, r->triggers[0]});
	plat_notify_all(g_fired_cv);
}

int32_t one_ms(uint16_t, uint16_t) { return 1; }

size_t count_fired(int16_t index)
{
	std::lock_guard lk(g_fired_lock);
	size_t n = 0;
	for (const auto &f : g_fired)
		n += f.index == index;
	return n;
}

/* Waits until rule `index` has fired `n` times (false after 10 s). */
bool wait_fired(int16_t index, size_t n)
{
	std::unique_lock lk(g_fired_lock);
	return plat_wait_until(g_fired_cv, lk, plat_mono_us() + 10000000, [&] {
		size_t k = 0;
		for (const auto &f : g_fired)
			k += f.index == index;
		return k >= n;
	});
}

fired nth_fired(int16_t index, size_t n)
{
	std::lock_guard lk(g_fired_lock);
	for (const auto &f : g_fired)
		if (f.index == index && n-- == 0)
			return f;
	return {};
}

/* The engine's three check threads and three action workers. */
std::optional<running_test_clock> g_clock;

class Engine : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		g_log_threshold = 0;
		g_clock.emplace(6);
		ASSERT_EQ(emtrigger_init(nullptr), 0);
		EXPECT_EQ(eventm_init(3, record_fired, nullptr), -1) << "no duration callback";
		ASSERT_EQ(eventm_init(3, record_fired, one_ms), 0);
		eventm_set_hold(0);
		eventm_set_pause(0);
	}
	static void TearDownTestSuite()
	{
		eventm_close();
		g_clock.reset();
	}

	/* A user event on trigger (type, 0) with one test. */
	static event_setting rule(int16_t index, uint16_t type, int32_t comparator, int32_t kind, int32_t ref,
				  int32_t duration, int32_t repeat, int32_t delay_after = 0)
	{
		event_setting s;
		eventm_init_event_setting(&s);
		s.event_type = EVENT_TYPE_USER;
		s.index = index;
		s.enable = 1;
		event_condition &c = s.conditions[0];
		c.enable = 1;
		c.repeat = repeat;
		c.delay_after_fired = delay_after;
		c.schedule[0] = {7, 0, 86400};
		event_trigger_condition &t = c.triggers[0];
		t.trigger_type = type;
		t.index = 0;
		t.comparator = comparator;
		t.duration = duration;
		t.reference.kind = kind;
		t.reference.status = ref;
		return s;
	}
};

// Rules that are not due let the check threads sleep until the earliest
// next look (here the rule's one-second re-look), instead of passing over
// the list every few milliseconds; a reported change still wakes them at
// once, and the rule fires on time. First of the engine's tests: rules
// installed by others may be due at any time.
TEST_F(Engine, IdleRulesLetTheThreadsSleepUntilTheNextLook)
{
	ASSERT_EQ(emtrigger_register(119, 0, 0), 0);
	TriggerH(119, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
	event_setting s = rule(11, 119, 0, 1, 1, 0, 0);
	ASSERT_EQ(eventm_set_event_settings(&s, 1), 0);
	plat_sleep_us(50000);
	// The test's thread acts now, so the clock stands still: the
	// deadlines are those the engine's six threads chose.
	ASSERT_TRUE(plat_test_clock_await_waiters(6, 10000));
	EXPECT_GE(plat_test_clock_next_deadline_us() - plat_mono_us(), 500000);

	const int64_t on = common_get_monotonic_us();
	TriggerH(119, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
	eventm_notify_trigger(119, 0); /* what the smart-event system does */
	ASSERT_TRUE(wait_fired(11, 1));
	const int64_t after = nth_fired(11, 0).fired_us - on;
	EXPECT_GE(after, 100000);
	EXPECT_LE(after, 110000) << "the change waited for the next look";
	TriggerH(119, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
}

TEST_F(Engine, OnOffRuleFiresAfterItsDurationAndOnceWithoutRepeat)
{
	ASSERT_EQ(emtrigger_register(110, 0, 0), 0);
	TriggerH(110, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
	event_setting s = rule(1, 110, 0, 1, 1, 0, 0);
	ASSERT_EQ(eventm_set_event_settings(&s, 1), 0);
	event_setting installed;
	ASSERT_EQ(eventm_get_event_setting(EVENT_TYPE_USER, 1, &installed), 0);
	EXPECT_EQ(installed.conditions[0].triggers[0].duration, 100) << "duration raised at installation";

	const int64_t on = common_get_monotonic_us();
	TriggerH(110, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
	ASSERT_TRUE(wait_fired(1, 1));
	fired f = nth_fired(1, 0);
	EXPECT_GE(f.at_us - on, 100000) << "fired before the input was active 100 ms";
	EXPECT_EQ(f.condition, 0);
	EXPECT_EQ(f.state.status, 1);

	// Still active: no second run; inactive, then active again: a second.
	plat_sleep_us(400000);
	EXPECT_EQ(count_fired(1), 1u);
	TriggerH(110, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
	TriggerH(110, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
	EXPECT_TRUE(wait_fired(1, 2));
}

TEST_F(Engine, OnOffRuleSeenLateAfterFiringFiresForTheNextPulse)
{
	// Fired and still on; the engine, busy, next looks only after the
	// input went off and on again: the off between them re-arms the rule.
	ASSERT_EQ(emtrigger_register(118, 0, 0), 0);
	TriggerH(118, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
	event_setting s = rule(10, 118, 0, 1, 1, 0, 0);
	ASSERT_EQ(eventm_set_event_settings(&s, 1), 0);
	TriggerH(118, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
	ASSERT_TRUE(wait_fired(10, 1));
	for (int round = 2; round <= 4; round++) {
		// Let it look at the held input for a while first (it fired
		// already, so those looks do nothing).
		plat_sleep_us(300000);
		eventm_set_pause(1);
		// Longer than the rule's 100 ms: the pulse the engine was
		// counting is long enough by the time it ends.
		plat_sleep_us(150000);
		TriggerH(118, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
		TriggerH(118, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
		eventm_set_pause(0);
		ASSERT_TRUE(wait_fired(10, static_cast<size_t>(round))) << "round " << round;
	}
}

TEST_F(Engine, RepeatWithDelayAfterFiring)
{
	ASSERT_EQ(emtrigger_register(111, 0, 0), 0);
	TriggerH(111, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
	event_setting s = rule(2, 111, 0, 1, 1, 0, 1, 500);
	ASSERT_EQ(eventm_set_event_settings(&s, 1), 0);
	TriggerH(111, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
	ASSERT_TRUE(wait_fired(2, 3));
	// The delay, then the 100 ms duration counted again (600 ms), by the
	// engine's own times: the actions themselves may run late on a busy
	// pool, one later than the next.
	const int64_t gap1 = nth_fired(2, 1).fired_us - nth_fired(2, 0).fired_us;
	const int64_t gap2 = nth_fired(2, 2).fired_us - nth_fired(2, 1).fired_us;
	EXPECT_GE(gap1, 600000);
	EXPECT_GE(gap2, 600000);
	TriggerH(111, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
}

TEST_F(Engine, ShortPulseBetweenEvaluationsIsSeen)
{
	ASSERT_EQ(emtrigger_register(112, 0, 0), 0);
	TriggerH(112, 0, 2, 0, 0, 0, nullptr, 0, 0, 0);
	// "Changed" (6) takes the newest state at installation, so the rule
	// knows where it stands before the pulse.
	event_setting s = rule(3, 112, 6, 2, 0, 0, 0);
	ASSERT_EQ(eventm_set_event_settings(&s, 1), 0);
	eventm_set_pause(1);
	TriggerH(112, 0, 2, 0, 7, 0, nullptr, 0, 0, 0);
	TriggerH(112, 0, 2, 0, 0, 0, nullptr, 0, 0, 0);
	eventm_set_pause(0);
	ASSERT_TRUE(wait_fired(3, 1));
	EXPECT_EQ(nth_fired(3, 0).state.value, 7);
}

/* A test's pulse from start to end while the engine is paused, so its
 * first look at the pulse comes after the pulse is over (as on a loaded
 * machine, where the check threads may wait longer than a short press). */
void pulse_unseen(uint16_t type, int32_t value, std::chrono::milliseconds length)
{
	TriggerH(type, 0, TRIGGER_KIND_VALUE, 0, value, 0, nullptr, 0, 0, 1);
	plat_sleep_us(std::chrono::microseconds(length).count());
	TriggerH(type, 0, TRIGGER_KIND_VALUE, 0, 0, 0, nullptr, 0, 0, 0);
}

TEST_F(Engine, RemoteKeyPressSeenOnlyAfterItEndedFires)
{
	// The IR receiver's report: the code for 10 ms, then 0; a rule on the
	// code as the loader makes it (1 ms, no repeat).
	constexpr int32_t code = 16716015;
	ASSERT_EQ(emtrigger_register(116, 0, 0), 0);
	TriggerH(116, 0, TRIGGER_KIND_VALUE, 0, 0, 0, nullptr, 0, 0, 0);
	event_setting s = rule(8, 116, 0, TRIGGER_KIND_VALUE, 0, 1, 0);
	s.conditions[0].triggers[0].reference.value = code;
	ASSERT_EQ(eventm_set_event_settings(&s, 1), 0);
	// A first press held until it fires: the rule has looked at the trigger.
	TriggerH(116, 0, TRIGGER_KIND_VALUE, 0, code, 0, nullptr, 0, 0, 1);
	ASSERT_TRUE(wait_fired(8, 1));
	TriggerH(116, 0, TRIGGER_KIND_VALUE, 0, 0, 0, nullptr, 0, 0, 0);

	eventm_set_pause(1);
	pulse_unseen(116, code, 10ms);
	eventm_set_pause(0);
	ASSERT_TRUE(wait_fired(8, 2)) << "a press over before the first look was lost";
	EXPECT_EQ(nth_fired(8, 1).state.value, code);
}

TEST_F(Engine, PulsesSeenLateKeepTheirOwnLength)
{
	// 100 ms above 0: a 20 ms pulse is too short, a 150 ms one is not,
	// though the engine sees both only after they ended.
	ASSERT_EQ(emtrigger_register(117, 0, 0), 0);
	TriggerH(117, 0, TRIGGER_KIND_VALUE, 0, 0, 0, nullptr, 0, 0, 0);
	event_setting s = rule(9, 117, 2, TRIGGER_KIND_VALUE, 0, 100, 0);
	s.conditions[0].triggers[0].reference.value = 0;
	ASSERT_EQ(eventm_set_event_settings(&s, 1), 0);
	TriggerH(117, 0, TRIGGER_KIND_VALUE, 0, 1, 0, nullptr, 0, 0, 0);
	ASSERT_TRUE(wait_fired(9, 1));
	TriggerH(117, 0, TRIGGER_KIND_VALUE, 0, 0, 0, nullptr, 0, 0, 0);

	/* The short pulse must really be short: a loaded machine may oversleep
	 * its 20 ms past the rule's 100 ms, and then the try proves nothing. */
	size_t fired = 1;
	for (int attempt = 0; attempt < 20; attempt++) {
		eventm_set_pause(1);
		const int64_t from = plat_mono_us();
		pulse_unseen(117, 5, 20ms);
		const auto short_len = std::chrono::microseconds(plat_mono_us() - from);
		pulse_unseen(117, 9, 150ms);
		eventm_set_pause(0);
		ASSERT_TRUE(wait_fired(9, fired + 1)) << "the 150 ms pulse was lost";
		if (short_len >= 90ms) {
			/* Both may have fired; the long pulse's firing comes last. */
			{
				std::unique_lock lk(g_fired_lock);
				ASSERT_TRUE(plat_wait_until(g_fired_cv, lk, plat_mono_us() + 10000000, [&] {
					size_t k = 0;
					for (const auto &f : g_fired)
						if (f.index == 9 && k++ >= fired && f.state.value == 9)
							return true;
					return false;
				}));
			}
			fired = count_fired(9);
			continue;
		}
		EXPECT_EQ(nth_fired(9, fired).state.value, 9) << "the 20 ms pulse fired";
		return;
	}
	FAIL() << "never managed a 20 ms pulse";
}

TEST_F(Engine, ComparatorEightFiresOncePerRise)
{
	ASSERT_EQ(emtrigger_register(113, 0, 0), 0);
	TriggerH(113, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
	event_setting s = rule(4, 113, 8, 1, 0, 5, 1);
	ASSERT_EQ(eventm_set_event_settings(&s, 1), 0);
	event_setting installed;
	ASSERT_EQ(eventm_get_event_setting(EVENT_TYPE_USER, 4, &installed), 0);
	EXPECT_EQ(installed.conditions[0].triggers[0].duration, 0);
	// Already 1 at installation: nothing until the next rise.
	TriggerH(113, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
	TriggerH(113, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
	ASSERT_TRUE(wait_fired(4, 1));
	TriggerH(113, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
	TriggerH(113, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
	ASSERT_TRUE(wait_fired(4, 2));
	plat_sleep_us(300000);
	EXPECT_EQ(count_fired(4), 2u);
}

TEST_F(Engine, HoldFlagLetsOnlyAlwaysEvaluatedRulesFire)
{
	ASSERT_EQ(emtrigger_register(114, 0, 0), 0);
	TriggerH(114, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
	event_setting rules[2] = {rule(5, 114, 0, 1, 1, 1, 0), rule(6, 114, 0, 1, 1, 1, 0)};
	rules[1].always_evaluated = 1;
	eventm_set_hold(1);
	const int32_t before = eventm_count_events(EVENT_TYPE_USER);
	ASSERT_EQ(eventm_set_event_settings(rules, 2), 0);
	EXPECT_EQ(eventm_count_events(EVENT_TYPE_USER), before + 2);
	TriggerH(114, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
	ASSERT_TRUE(wait_fired(6, 1));
	EXPECT_EQ(count_fired(5), 0u);
	eventm_set_hold(0);
	EXPECT_EQ(eventm_wake_event(EVENT_TYPE_USER, 5), 0);
	EXPECT_TRUE(wait_fired(5, 1));
	EXPECT_EQ(eventm_wake_event(9, -1), -1);
}

TEST_F(Engine, SecondConditionMustFollowWithinItsHoldTime)
{
	ASSERT_EQ(emtrigger_register(115, 0, 0), 0);
	ASSERT_EQ(emtrigger_register(115, 1, 0), 0);
	TriggerH(115, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
	TriggerH(115, 1, 1, 0, 0, 0, nullptr, 0, 0, 0);
	event_setting s = rule(7, 115, 0, 1, 1, 1, 1);
	event_condition &c1 = s.conditions[1];
	c1 = s.conditions[0];
	// A long hold first: on a loaded machine the step to condition 1 may
	// take seconds, and here it must count as within.
	c1.hold_time = 60000;
	c1.triggers[0].index = 1;
	ASSERT_EQ(eventm_set_event_settings(&s, 1), 0);
	TriggerH(115, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
	ASSERT_TRUE(wait_fired(7, 1));
	EXPECT_EQ(nth_fired(7, 0).condition, 0);
	TriggerH(115, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
	TriggerH(115, 1, 1, 1, 0, 0, nullptr, 0, 0, 0);
	ASSERT_TRUE(wait_fired(7, 2));
	EXPECT_EQ(nth_fired(7, 1).condition, 1);
	TriggerH(115, 1, 1, 0, 0, 0, nullptr, 0, 0, 0);

	// Condition 0 again under a 1 s hold; condition 1 comes too late: back
	// to condition 0.
	c1.hold_time = 1000;
	ASSERT_EQ(eventm_set_event_settings(&s, 1), 0);
	TriggerH(115, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
	ASSERT_TRUE(wait_fired(7, 3));
	TriggerH(115, 0, 1, 0, 0, 0, nullptr, 0, 0, 0);
	plat_sleep_us(1500000);
	TriggerH(115, 1, 1, 1, 0, 0, nullptr, 0, 0, 0);
	TriggerH(115, 0, 1, 1, 0, 0, nullptr, 0, 0, 0);
	ASSERT_TRUE(wait_fired(7, 4));
	EXPECT_EQ(nth_fired(7, 3).condition, 0);
}

} // namespace
