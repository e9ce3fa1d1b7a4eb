// The smart-event system without a configuration store: subscriber queues
// and what reaches them, event timers, the keyword tables, user events
// read from and written back to their key texts, the light level judged
// from the exposure and the working mode each hardware type takes.
#include "component/events/smart_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/events/timer.h"

namespace {

using namespace std::chrono_literals;

/* The system up without configuration store (no user events, no timers
 * from the features): the tests register what they need. */
class SmartEvent : public ::testing::Test {
protected:
	// The suite shares one running system: subscribers are removed after a test, but registered
	// triggers stay until sevent_close. The refused init has to come first, because it shows that
	// a failed start leaves the system down and subscribing still answers -1.
	static void SetUpTestSuite()
	{
		g_log_threshold = 0;
		EXPECT_EQ(sevent_init(nullptr, nullptr, nullptr, nullptr, nullptr), -1) << "no hardware configuration";
		EXPECT_EQ(sevent_subscribe(0), -1) << "system down";
		ASSERT_EQ(sevent_init(nullptr, "hw_config.conf", nullptr, nullptr, nullptr), 0);
		// Init on a running system answers 0 rather than an error, even with a different
		// configuration name.
		EXPECT_EQ(sevent_init(nullptr, "other.conf", nullptr, nullptr, nullptr), 0);
		// No test registered this trigger; it exists as soon as init has succeeded.
		EXPECT_EQ(emtrigger_is_exist(5, 0), 1) << "network link";
	}
	static void TearDownTestSuite() { sevent_close(); }

	// Ids are handed out lowest first, so a subscriber left over from one test would shift the ids
	// the next one expects.
	void TearDown() override
	{
		// Twenty is well above the five subscribers the largest test holds at once. Unsubscribing
		// an id that is not in use has to be harmless for this loop.
		for (int id = 0; id < 20; id++)
			sevent_unsubscribe(id);
	}

	// Empties a subscriber's queue, oldest message first. The pop answers the message size on
	// success and -1 on an empty queue or unknown id, so anything but a full message ends the
	// loop. A second call returns just what arrived in between.
	static std::vector<trigger_notify_message> drain(int32_t id)
	{
		std::vector<trigger_notify_message> out;
		trigger_notify_message m;
		while (sevent_subscriber_pop(id, &m, sizeof m) == static_cast<int32_t>(sizeof m))
			out.push_back(m);
		return out;
	}
};

TEST_F(SmartEvent, SubscriberIdsAreTheLowestFree)
{
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(sevent_subscribe(0), i);
	// Freeing 2 out of 0 to 3 leaves a gap that the next subscriber fills; the one after it goes
	// on at 4. The id -1 must be ignored without disturbing the others.
	sevent_unsubscribe(2);
	sevent_unsubscribe(-1);
	EXPECT_EQ(sevent_subscribe(0), 2);
	EXPECT_EQ(sevent_subscribe(0), 4);
}

TEST_F(SmartEvent, QueueKeepsTheNewestTen)
{
	ASSERT_EQ(emtrigger_register(120, 0, 0), 0);
	int32_t id = sevent_subscribe(0);
	ASSERT_GE(id, 0);
	// Eleven events go into a queue of ten, so the oldest, value 1, is pushed out and the first
	// message read is value 2.
	for (int i = 1; i <= 11; i++)
		ASSERT_EQ(TriggerH(120, 0, 2, 0, i, 0, nullptr, 0, 0, 0), 0);
	auto got = drain(id);
	ASSERT_EQ(got.size(), 10u);
	for (int i = 0; i < 10; i++) {
		EXPECT_EQ(got[i].trigger_type, 120);
		// The sequence starts at 1 with the first event of the newly registered trigger, so it
		// runs in step with the value. An earlier event on trigger 120 would break this match.
		EXPECT_EQ(got[i].info.sequence, uint64_t(i + 2));
		EXPECT_EQ(got[i].info.value, i + 2);
	}
	EXPECT_EQ(sevent_subscriber_pop(id, nullptr, 0), -1) << "empty";
	EXPECT_EQ(sevent_subscriber_pop(id + 100, nullptr, 0), -1) << "unknown id";

	// A buffer too small for a message: 0 and the message is gone.
	TriggerH(120, 0, 2, 0, 99, 0, nullptr, 0, 0, 0);
	char small[8];
	EXPECT_EQ(sevent_subscriber_pop(id, small, sizeof small), 0);
	EXPECT_TRUE(drain(id).empty());
}

TEST_F(SmartEvent, IrResetAndOutputsAndExpiry)
{
	ASSERT_EQ(emtrigger_register(6, 0, 0), 0);
	int32_t id = sevent_subscribe(0);
	// A subscription made with 0 has no expiry, while this one ends in an hour until the renewal
	// below moves its end into the past.
	int32_t expired = sevent_subscribe(time(nullptr) + 3600);
	ASSERT_GE(expired, 0);
	TriggerH(6, 0, 2, 0, 0x10, 0, nullptr, 0, 0, 1);
	TriggerH(6, 0, 2, 0, 0, 0, nullptr, 0, 0, 0);
	sevent_notify_io_status(200, 9, 1);
	auto got = drain(id);
	ASSERT_EQ(got.size(), 2u) << "the 0 after an IR code is not sent";
	EXPECT_EQ(got[0].info.value, 0x10);
	EXPECT_EQ(got[1].trigger_type, 200);
	EXPECT_EQ(got[1].index, 9);
	EXPECT_EQ(got[1].info.kind, 2);
	EXPECT_EQ(got[1].info.value, 1);
	// Output messages carry sequence 0, unlike trigger events, which are numbered from 1.
	EXPECT_EQ(got[1].info.sequence, 0u);

	// Past its expiry: dropped by the next broadcast.
	sevent_subscribe_renew(expired, time(nullptr) - 1);
	sevent_notify_io_status(200, 0, 0);
	// This subscriber was not drained, so the two earlier messages would still be waiting for it.
	// The -1 therefore means it is gone together with its queue, not merely that the queue is
	// empty.
	EXPECT_EQ(sevent_subscriber_pop(expired, nullptr, 0), -1);
	EXPECT_EQ(drain(id).size(), 1u);
}

TEST_F(SmartEvent, TimersPulseAndReportTimeLeft)
{
	ASSERT_EQ(timer_init(0), -1);
	ASSERT_EQ(timer_init(4), 0);
	// Timer events reach subscribers through triggers of the timer type, so a trigger is
	// registered for each of the four timers, with the timer number as its index.
	for (int i = 0; i < 4; i++)
		emtrigger_register(TIMER_TRIGGER_TYPE, i, 0);
	// Four timers have the indexes 0 to 3, so 4 is the first one out of range.
	EXPECT_EQ(timer_set_countdown(4, 100), -1);
	EXPECT_EQ(timer_get_remaining_ms(4), -1);
	int32_t id = sevent_subscribe(0);

	ASSERT_EQ(timer_set_countdown(1, 3000), 0);
	int64_t left = timer_get_remaining_ms(1);
	EXPECT_TRUE(left > 2000 && left <= 3000) << left;
	timer_status list[4];
	ASSERT_EQ(timer_get_status_list(list, 2), 0);
	// The duration is the length that was set, not the time left; a timer that was not started
	// reports 0.
	EXPECT_EQ(list[1].duration, 3000);
	EXPECT_EQ(list[0].duration, 0);
	ASSERT_EQ(timer_set_countdown(1, 5000), 0);
	// At most 3000 ms were left before the restart, so a larger value proves that the new length
	// replaced the old one.
	EXPECT_GT(timer_get_remaining_ms(1), 3000) << "a restart counts from now";
	ASSERT_EQ(timer_set_countdown(1, 0), 0) << "stopped";
	// A stopped timer reports 0, which keeps it apart from the -1 of an index out of range.
	EXPECT_EQ(timer_get_remaining_ms(1), 0);

	/* A running countdown tells subscribers its time left. A long one: a
	 * loaded machine may first look at a short one after its end. */
	bool running_seen = false;
	ASSERT_EQ(timer_set_countdown(2, 5000), 0);
	// Draining every 10 ms matters because the queue holds ten messages and older ones are pushed
	// out. The limit of 10 s ends the wait if no suitable message comes.
	for (const int64_t from = common_get_monotonic_us();
	     !running_seen && common_get_monotonic_us() - from < 10000000;
	     std::this_thread::sleep_for(10ms))
		for (const auto &m : drain(id))
			if (m.trigger_type == TIMER_TRIGGER_TYPE && m.index == 2 && m.info.status == 0 &&
			    m.info.extra > 0) {
				running_seen = true;
				EXPECT_LE(m.info.extra, 5000);
			}
	EXPECT_TRUE(running_seen) << "subscribers saw the time left";
	ASSERT_EQ(timer_set_countdown(2, 0), 0);

	// Taken before the timer is set, so the time up to the rise cannot come out shorter than the
	// 300 ms countdown. The change times in the messages are compared with this same monotonic
	// clock in microseconds.
	const int64_t start = common_get_monotonic_us();
	ASSERT_EQ(timer_set_countdown(0, 300), 0);
	int64_t rise = 0, fall = 0;
	while (!fall && common_get_monotonic_us() - start < 10000000) {
		for (const auto &m : drain(id)) {
			if (m.trigger_type != TIMER_TRIGGER_TYPE || m.index != 0)
				continue;
			// The first message with status 1 fixes the rise; later ones with the same status must
			// not move it.
			if (m.info.status == 1 && !rise) {
				rise = m.info.change_time;
				EXPECT_EQ(m.info.extra, 0);
			} else if (m.info.status == 0 && rise) {
				// Status 0 also appears while the countdown runs, so it counts as the fall only
				// once a rise has been seen.
				fall = m.info.change_time;
			} else if (m.info.status == 0 && m.info.extra > 0) {
				EXPECT_LE(m.info.extra, 300);
			}
		}
		std::this_thread::sleep_for(10ms);
	}
	ASSERT_GT(rise, 0);
	ASSERT_GT(fall, 0);
	EXPECT_GE(rise - start, 300000);
	// The limit of 900 ms leaves a tenth of a second of tolerance below the nominal second.
	EXPECT_GE(fall - rise, 900000) << "the timer trigger stays on about a second";
	EXPECT_EQ(emtrigger_get_status(TIMER_TRIGGER_TYPE, 0), 0);
	timer_close();
}

TEST(IrReceiver, TextsToCodes)
{
	// The length decides first: texts of four bytes or fewer are refused, while "junk!" has five
	// and is taken as 0. The code keeps the low 32 bits, so 0xFFFFFFFF becomes -1, and 63 sevens
	// saturate to a 64-bit maximum whose low half is also -1.
	struct {
		std::string text;
		int ok;
		int32_t code;
	} const cases[] = {
		{"0x00FF10EF\r\n", 0, 16716015},
		{"0x10\r\n", 0, 16},
		{"020\r\n", 0, 16},   /* leading 0: octal */
		{"12345", 0, 12345},    /* no line end */
		{"0x10\n\n", 0, 16},  /* two line ends dropped */
		{"99999\r\n\n", 0, 99999}, /* a third one stays: the number stops at it */
		{"0xFFFFFFFF", 0, -1},  /* 32-bit codes */
		{"0x1\n", -1, 0},      /* 4 bytes: ignored */
		{"0x1\r\n", 0, 1},     /* 5 bytes: taken */
		{"0x\r\n", -1, 0},
		{"-1\r\n", -1, 0},
		{"", -1, 0},
		{"junk!", 0, 0},
		{std::string(63, '7'), 0, -1}, /* too wide: saturates, then 32 bits */
		{std::string("0x1\0" "999", 7), 0, 1},
	};
	for (const auto &c : cases) {
		// No row expects this start value, so a parse that answers 0 without storing a code is
		// noticed. After a refusal the code is not checked.
		int32_t code = 12345678;
		// The size is passed explicitly, so the row with an embedded zero byte arrives with seven
		// bytes; the number still ends at that zero.
		EXPECT_EQ(sevent_parse_ir_text(c.text.data(), static_cast<int32_t>(c.text.size()), &code), c.ok) << c.text;
		if (c.ok == 0) {
			EXPECT_EQ(code, c.code) << c.text;
		}
	}
	/* Longer than one read: only the first 63 bytes count. */
	std::string wide = "0x10" + std::string(100, ' ');
	int32_t code = 0;
	EXPECT_EQ(sevent_parse_ir_text(wide.data(), static_cast<int32_t>(wide.size()), &code), 0);
	EXPECT_EQ(code, 16);
}

// Models 286, 287 and 291 offer no inputs whatever their number of points. The other models here
// pass the number through, and a negative one becomes 0.
TEST(DigitalInputs, SomeModelsOfferNone)
{
	const struct {
		int32_t model, points, offered;
	} cases[] = {{100, 4, 4}, {286, 4, 0}, {287, 2, 0}, {291, 1, 0}, {288, 2, 2}, {100, -1, 0}};
	for (const auto &c : cases)
		EXPECT_EQ(sevent_count_digital_inputs(c.model, c.points), c.offered) << "model " << c.model;
}

TEST(ExposureLight, LevelFromGainShutterAndLuma)
{
	// The rows fit 19 minus the gain, plus 20*log10(shutter/30), plus 20*log10(luma/85) for a luma
	// below 85, truncated and cut to 0..100. For 42, 5, 30 that is 19 - 5 - 6.12 = 7.88, so 7. The
	// shutter is the denominator of the exposure time, and zero or less counts as 30.
	const struct {
		int32_t luma, agc_db, shutter, level;
	} cases[] = {
		{85, 5, 30, 14},  {85, 30, 30, 0},  {85, 0, 30, 19},  {400, 6, 30, 13},   /* bright: luma adds nothing */
		{85, 5, 60, 20},  /* 1/60 s: 6 dB more light */ {85, 5, 15, 7}, /* 1/15 s: 6 dB less, 7.98 */
		{85, 5, 0, 14},   {85, 5, -3, 14}, /* no shutter reading */
		{42, 5, 30, 7},   /* half the luma: 6 dB less, 7.9 truncated */
		{0, 0, 30, 0},    /* a black picture */
		{85, -200, 30, 100}, {85, 19, 30, 0}, {85, 18, 30, 1},
		{85, 0, 1000000, 100}, {1, 0, 30, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sevent_exposure_light_level(c.luma, c.agc_db, c.shutter), c.level)
			<< "luma " << c.luma << " gain " << c.agc_db << " shutter " << c.shutter;
}

TEST(BoardModes, EachHardwareTypeTakesItsMode)
{
	/* Modes: 1 digital, 2 counter, 3 frequency, 4 PWM, 5 IR, 6 level. */
	const struct {
		// A requested mode the type cannot take is replaced, not refused; -1 is kept for type 13.
		// Type 7 shows that the fallback is digital and not the current mode: asked for 4 while in
		// 2, it takes 1.
		int32_t hw_type, requested, current, taken;
	} cases[] = {
		{0, 3, 1, 3},   {0, 7, 1, 7},                    /* no hardware type: as asked */
		{1, 4, 1, 1},   {4, 4, 1, 1}, {18, 2, 1, 1},     /* plain digital points */
		{2, 1, 4, 4},   {5, 1, 4, 4}, {12, 1, 4, 4},     /* PWM only */
		{3, 1, 5, 5},   {8, 4, 5, 5},                    /* IR */
		{9, 4, 1, 1},   {11, 4, 1, 1},                   /* IR-cut drivers */
		{10, 1, 6, 6},  {15, 1, 6, 6}, {16, 1, 6, 6}, {17, 1, 6, 6}, /* light levels */
		{13, 1, 1, -1},                                  /* refused */
		{14, 4, 7, 7},                                   /* a UART keeps its mode */
		{6, 4, 1, 4},   {6, 1, 4, 1}, {6, 2, 1, 1},      /* output or PWM */
		{7, 2, 1, 2},   {7, 3, 2, 3}, {7, 1, 3, 1}, {7, 4, 2, 1}, {7, 0, 2, 1}, /* counting inputs */
	};
	for (const auto &c : cases)
		EXPECT_EQ(sevent_board_working_mode(c.hw_type, c.requested, c.current), c.taken)
			<< "type " << c.hw_type << " asked " << c.requested;
}

TEST(Keywords, BothWaysCaseInsensitive)
{
	EXPECT_EQ(sevent_get_trigger_type("NetWork"), 5);
	EXPECT_EQ(sevent_get_trigger_type("light"), -1);
	EXPECT_STREQ(sevent_get_trigger_type_keyword(21), "tampering");
	// An unknown number gives an empty text rather than a null pointer, while an unknown keyword
	// gives -1.
	EXPECT_STREQ(sevent_get_trigger_type_keyword(9), "");
	EXPECT_EQ(sevent_get_action_type("IR_LED"), 19);
	EXPECT_STREQ(sevent_get_action_type_keyword(15), "");
	EXPECT_EQ(sevent_get_io_op_type("add_val"), 4);
	EXPECT_STREQ(sevent_get_io_op_type_keyword(2), "flash");
}

/* ---- user events as key texts ---- */

using keys = std::map<std::string, std::string>;

// The rule is the form with run-time adjustments, such as the longer hold time; configured keeps
// the values as set and is what gets written back.
struct loaded {
	event_setting rule, configured, stored; /* stored: as the write-back left it */
	int32_t corrected;
	keys written;
};

// Parses event 3 from the given keys and writes it back into a second map. A key that is absent
// reads as null, which differs from a key with an empty text. The formatter gets a copy because it
// may change the setting it writes, and configured must stay as parsed.
std::unique_ptr<loaded> load(const keys &in)
{
	auto out = std::make_unique<loaded>();
	out->corrected = sevent_parse_custom_event(3, [&](const char *k) -> const char * {
		auto it = in.find(k);
		return it == in.end() ? nullptr : it->second.c_str();
	}, &out->rule, &out->configured);
	out->stored = out->configured;
	sevent_format_custom_event(&out->stored, [&](const char *k, const char *v) { out->written[k] = v; });
	return out;
}

TEST(UserEvent, TimingAndTriggers)
{
	auto e = load({{"event.name0003", "Door open"},
		       {"event.event0003", "1"},
		       {"event.c_time00030000", "1,3000,0,0"},
		       {"event.c_trigger00030000", "digital_in/0/0/0/1/1, bogus/1/0/0/1/1,timer/2/0/8/1/0,x/1"}});
	const event_condition &c = e->rule.conditions[0];
	EXPECT_EQ(e->rule.event_type, EVENT_TYPE_USER);
	EXPECT_EQ(e->rule.index, 3);
	EXPECT_STREQ(e->rule.name, "Door open");
	EXPECT_EQ(c.enable, 1);
	// The rule adds 500 ms to the configured 3000; the written text further down still says 3000.
	EXPECT_EQ(c.hold_time, 3500) << "scheduling margin";
	EXPECT_EQ(c.repeat, 1) << "missing repeat";
	EXPECT_EQ(c.triggers[0].trigger_type, 1);
	EXPECT_EQ(c.triggers[0].reference.status, 1);
	EXPECT_EQ(c.triggers[0].duration, 0);
	// The unknown item uses up one of the three items read, but leaves no gap: the timer item
	// moves up to slot 1.
	EXPECT_EQ(c.triggers[1].trigger_type, 8) << "the unknown keyword is dropped";
	EXPECT_EQ(c.triggers[1].index, 2);
	// The text has 8 in its fourth field, yet the rule holds 1. The write-back keeps the 8, so
	// this adjustment touches the rule alone.
	EXPECT_EQ(c.triggers[1].duration, 1);
	EXPECT_EQ(c.triggers[2].trigger_type, TRIGGER_TYPE_NONE) << "only three items are read";
	EXPECT_EQ(e->corrected, 1);
	// The text had four fields; the default repeat of 1 is written out as the fifth.
	EXPECT_EQ(e->written["event.c_time00030000"], "1,3000,0,0,1");
	EXPECT_EQ(e->written["event.c_trigger00030000"], "digital_in/0/0/0/1/1,timer/2/0/8/1/0,");
}

TEST(UserEvent, ScheduleRows)
{
	auto e = load({{"event.c_schedule00030000", "1,7/0/86400"},
		       {"event.c_schedule00030001", "0,9/-5/90000,3/3600/7200"}});
	const event_condition &c0 = e->rule.conditions[0];
	EXPECT_EQ(c0.holiday, 1);
	EXPECT_EQ(c0.schedule[0].weekday, 7);
	EXPECT_EQ(c0.schedule[0].end, 86400);
	const event_condition &c1 = e->rule.conditions[1];
	// A bad row is blanked to -1/0/0 but keeps its place, unlike a dropped trigger item, so the
	// good row after it stays at position 1.
	EXPECT_EQ(c1.schedule[0].weekday, -1);
	EXPECT_EQ(c1.schedule[0].start, 0);
	EXPECT_EQ(c1.schedule[0].end, 0);
	EXPECT_EQ(c1.schedule[1].weekday, 3);
	EXPECT_EQ(e->corrected, 1);
	// A condition without schedule value keeps the every-day row; written
	// back it must still mean every day.
	EXPECT_EQ(e->rule.conditions[2].schedule[0].weekday, 7);
	// The default row has start -1 in the rule but is written as 0/86400, the full day in seconds.
	EXPECT_EQ(e->rule.conditions[2].schedule[0].start, -1);
	EXPECT_EQ(e->written["event.c_schedule00030002"].substr(0, 12), "0,7/0/86400,");
	EXPECT_EQ(e->written["event.c_schedule00030001"].substr(0, 21), "0,-1/0/0,3/3600/7200,");
}

TEST(UserEvent, Actions)
{
	struct action_case {
		const char *item;
		int32_t type, op, value;
		const char *written;
	};
	// An operation the action type cannot do is replaced by one it can. The value goes with it for
	// a counter asked to flash (9 becomes 0), but a timer asked for active keeps its 2000 as
	// set_val. A negative index or an unknown keyword empties the whole item.
	const action_case cases[] = {
		{"do/0/3000/flash/0/500/500", 7, 2, 0, "do/0/3000/flash/0/500/500,"},
		{"do/0/3000/set_val/0/500/500", 7, 1, 0, "do/0/3000/active/0/500/500,"},
		{"vr_counter/1/0/flash/9/0/0", 10, 3, 0, "vr_counter/1/0/set_val/0/0/0,"},
		{"vr_counter/1/0/add_val/9/0/0", 10, 4, 9, "vr_counter/1/0/add_val/9/0/0,"},
		{"timer/0/0/active/2000/0/0", 12, 3, 2000, "timer/0/0/set_val/2000/0/0,"},
		{"virtual_in/0/0/flash/0/0/0", 11, 1, 0, "virtual_in/0/0/active/0/0/0,"},
		{"FTP/2/0/inactive/0/0/0", 1, 1, 0, "ftp/2/0/active/0/0/0,"},
		{"ftp/-1/0/active/0/0/0", -99999, -1, -99999, ""},
		{"nothing/1/0/active/0/0/0", -99999, -1, -99999, ""},
	};
	for (const auto &k : cases) {
		auto e = load({{"event.c_action00030000", k.item}});
		const event_action &a = e->rule.conditions[0].actions[0];
		EXPECT_EQ(a.action_type, k.type) << k.item;
		EXPECT_EQ(a.io_op_type, k.op) << k.item;
		EXPECT_EQ(a.value, k.value) << k.item;
		EXPECT_EQ(e->written["event.c_action00030000"], k.written) << k.item;
	}
	std::string fourteen;
	for (int i = 0; i < 14; i++)
		fourteen += "do/" + std::to_string(i) + "/0/active/0/0/0,";
	auto e = load({{"event.c_action00030000", fourteen}});
	// Thirteen actions fit, with indexes 0 to 12; the slot after them keeps the -99999 that marks
	// an empty one.
	EXPECT_EQ(e->rule.conditions[0].actions[12].index, 12);
	EXPECT_EQ(e->rule.conditions[0].actions[13].index, -99999) << "a fourteenth item is ignored";
}

TEST(UserEvent, BadTextsLoadToARuleAndLoadBackTheSame)
{
	// The texts cover empty items, cut-off percent escapes, too many fields, numbers out of range
	// and one below the smallest 32-bit integer. Each goes into all five keys, so every parser
	// meets every text.
	const char *texts[] = {"", ",,,", "1,", "abc", "%", "%4", "1/2/3/4/5/6/7/8/9/10/11/12/13/14/15",
			       "13/32/-1", "motion/0/0/0/3/a%2Cb%2", "-2147483649,99999999999"};
	for (const char *t : texts) {
		keys in;
		for (const char *k : {"event.event0003", "event.c_time00030000", "event.c_trigger00030000",
				      "event.c_schedule00030000", "event.c_action00030000"})
			in[k] = t;
		auto first = load(in);
		auto second = load(first->written);
		// The comparison is bytewise, so it also covers padding and whatever follows the end of a
		// text; both loads must leave these bytes equal. The first side is the copy after
		// formatting, since that is what the written keys describe.
		EXPECT_EQ(memcmp(&first->stored, &second->configured, sizeof(event_setting)), 0) << t;
		EXPECT_EQ(first->written, second->written) << t;
	}
	// The always-evaluated flag and a text reference survive a write-back.
	auto e = load({{"event.event0003", "1,1"}, {"event.c_trigger00030000", "meta/1/0/0/3/door%2Copen+now"}});
	EXPECT_EQ(e->rule.always_evaluated, 1);
	// A comma separates items, so one inside a reference text has to be escaped as %2C, and a
	// space is written as a plus sign. The write-back must encode both again, or the next load
	// would split the item.
	EXPECT_STREQ(e->rule.conditions[0].triggers[0].reference.text, "door,open now");
	EXPECT_EQ(e->written["event.event0003"], "1,1");
	EXPECT_EQ(e->written["event.c_trigger00030000"], "meta/1/0/0/3/door%2Copen+now,");
}

} // namespace
