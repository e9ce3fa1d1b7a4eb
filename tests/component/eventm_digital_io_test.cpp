// The digital-I/O engine against fake hardware callbacks: the values of the
// hardware configuration, which points and threads a file gives, output
// operations and their timing, debounced inputs, forced inputs, the mode a
// point's mode call chooses, what a
// waiting caller is told, and many callers at once (run under TSan by
// scripts/sanitizer-tests).
#include "component/events/eventm_digital_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "tests/lib/running_test_clock.h"

namespace {

using namespace std::chrono_literals;

/* ---------------------- hardware-configuration values ---------------------- */

struct value_case {
	const char *name;
	const char *value;
	int32_t made; /* 0 point, -1 none */
	// Positional: hw_type, pin1, pin2, hw_param, active, default_level, debounce. A -1 marks a
	// field the value did not give.
	emdio_hw_setting want;
};

TEST(HwSetting, Values)
{
	// Traced, "gmt2015-1-2,0,300" gives pins 1 and 2 and active level 0. The last field lands
	// twice: raw in hw_param (300) and capped to 1 in default_level. With a single pin hw_param
	// stays -1.
	const value_case cases[] = {
		/* typical */
		{"gpio with both pins and levels", "gpio-12-0,1,0", 0, {1, 12, 0, 0, 1, 0, 3}},
		{"light sensor", "cg5251-0", 0, {10, 0, -1, -1, -1, -1, 1}},
		{"raw parameter beside the level", "gmt2015-1-2,0,300", 0, {11, 1, 2, 300, 0, 1, 3}},
		{"two fields, both pins: field 2 is the parameter", "pwm-0-0,1", 0, {2, 0, 0, 1, 1, -1, 3}},
		{"one pin: no parameter", "gpio-21,1", 0, {1, 21, -1, -1, 1, -1, 3}},
		{"keyword case and blanks", " GPIO - 5 ,\t1 , 1", 0, {1, 5, -1, -1, 1, 1, 3}},
		{"board point", "ur731t_gpio-1-0", 0, {4, 1, 0, -1, -1, -1, 1}},
		{"pin written for a pinless keyword", "amba_lux-0", 0, {17, 0, -1, -1, -1, -1, 1}},
		{"extension board", "k4v-4", 0, {18, 4, -1, -1, -1, -1, 3}},
		/* corner */
		{"default above 1 means 1", "gpio-3,0,7", 0, {1, 3, -1, -1, 0, 1, 3}},
		{"negative default", "gpio-3,1,-1", 0, {1, 3, -1, -1, 1, -1, 3}},
		{"levels read after their dash", "gpio-3,x-1,y-0", 0, {1, 3, -1, -1, 1, 0, 3}},
		{"fourth field ignored", "gpio-3,1,0,cg5251-9", 0, {1, 3, -1, -1, 1, 0, 3}},
		{"last field read sets the debounce", "gpio-3,cg5251-1", 0, {1, 3, -1, -1, 1, -1, 1}},
		/* no point */
		{"unknown keyword", "relay-3,1,0", -1, {-1, -1, -1, -1, 1, 0, 3}},
		{"no pin", "gpio", -1, {1, -1, -1, -1, -1, -1, 3}},
		{"negative pin", "gpio--1", -1, {1, -1, -1, -1, -1, -1, 3}},
		{"pin beyond int32", "gpio-99999999999", -1, {1, -1, -1, -1, -1, -1, 3}},
		{"empty", "", -1, {-1, -1, -1, -1, -1, -1, 3}},
		{"blanks only", " \t ", -1, {-1, -1, -1, -1, -1, -1, 3}},
		{"commas only", ",,,", -1, {-1, -1, -1, -1, -1, -1, 3}},
		{"bare number", "12", -1, {-1, -1, -1, -1, -1, -1, 3}},
	};
	// Refused values are compared field by field too, because the parser fills the setting even
	// when it returns -1: "relay-3,1,0" leaves type and pin at -1 but still reads the levels 1 and
	// 0.
	for (const value_case &c : cases) {
		emdio_hw_setting s;
		EXPECT_EQ(emdio_parse_hw_setting(c.value, &s), c.made) << c.name;
		EXPECT_EQ(s.hw_type, c.want.hw_type) << c.name;
		EXPECT_EQ(s.pin1, c.want.pin1) << c.name;
		EXPECT_EQ(s.pin2, c.want.pin2) << c.name;
		EXPECT_EQ(s.hw_param, c.want.hw_param) << c.name;
		EXPECT_EQ(s.active, c.want.active) << c.name;
		EXPECT_EQ(s.default_level, c.want.default_level) << c.name;
		EXPECT_EQ(s.debounce, c.want.debounce) << c.name;
	}
	// An overflowing level is treated unlike an overflowing pin: here the point is still made and
	// just its level stays unset, whereas "gpio-99999999999" gives no point at all.
	std::string long_value = "gpio-7," + std::string(3000, '1');
	emdio_hw_setting s;
	EXPECT_EQ(emdio_parse_hw_setting(long_value.c_str(), &s), 0);
	EXPECT_EQ(s.active, -1) << "a level too long for an int32";
	EXPECT_EQ(emdio_parse_hw_setting(nullptr, &s), -1);
}

/* ------------------------------ fake hardware ------------------------------ */

struct set_call {
	int64_t us;
	uint16_t trigger_type;
	uint16_t index;
	int32_t status;
	int32_t value;
};

/* Pins the input callbacks read, and every output write, with its time. */
struct fake_hw {
	std::mutex lock;
	std::condition_variable changed;
	// Read through operator[], so a pin that no test has set reads as level 0.
	std::map<int32_t, int32_t> levels;          /* pin -> level */
	// Each read of the pin takes one entry from the front; once the list is empty the pin falls
	// back to `levels`.
	std::map<int32_t, std::vector<int32_t>> script; /* pin -> levels for the next reads */
	std::vector<set_call> sets;
	std::map<int32_t, int32_t> forced;           /* index -> forced value taken */
	// While nonzero, fake_set refuses both output writes and forced inputs.
	std::atomic<int32_t> fail_sets{0};
	// Counts the reads of all pins together. Tests watch it to know that the engine has made
	// enough passes, instead of guessing a sleep.
	std::atomic<int32_t> reads{0};

	// Wakes nobody: the engine finds the new level at its next poll of the pin.
	void set_level(int32_t pin, int32_t level)
	{
		std::lock_guard lk(lock);
		levels[pin] = level;
	}
	// Hands out a copy, so a test may index the result while the engine goes on writing.
	std::vector<set_call> writes(uint16_t type, uint16_t index)
	{
		std::lock_guard lk(lock);
		std::vector<set_call> out;
		for (const set_call &c : sets)
			if (c.trigger_type == type && c.index == index)
				out.push_back(c);
		return out;
	}
	/* Waits until pred() holds (under the lock) or `limit` passes (on the
	 * test clock when one runs). */
	template <class Pred> bool wait(Pred pred, std::chrono::milliseconds limit = 10s)
	{
		std::unique_lock lk(lock);
		// The predicate runs with `lock` held, so it has to look at `sets` or `forced` directly;
		// calling writes() or set_level() from it would lock the same mutex twice. The limit is
		// turned from milliseconds into microseconds, 10 s becoming 10000000.
		return plat_wait_until(changed, lk, plat_mono_us() + limit.count() * 1000, pred);
	}
};

// The callbacks reach the running test's hardware through this pointer, which SetUp() sets before
// an engine exists.
fake_hw *g_hw;

int32_t fake_get(emdio_io_param *p, void *)
{
	g_hw->reads++;
	std::lock_guard lk(g_hw->lock);
	int32_t level = g_hw->levels[p->pin1];
	auto &s = g_hw->script[p->pin1];
	if (!s.empty()) {
		level = s.front();
		s.erase(s.begin());
	}
	p->reading.kind = TRIGGER_KIND_ONOFF;
	// The status is relative to the active level in force: a pin at 1 gives status 1 when active
	// is 1, and 0 when active is 0. Changing the active level therefore flips the reading without
	// touching the pin.
	p->reading.status = level == p->active ? 1 : 0;
	return 0;
}

int32_t fake_set(emdio_io_param *p, void *)
{
	// Fails before anything is recorded, so `sets` and `forced` hold nothing but writes that
	// succeeded.
	if (g_hw->fail_sets.load())
		return -1;
	{
		std::lock_guard lk(g_hw->lock);
		// One callback serves both directions. Trigger types below EMDIO_DO are inputs being
		// forced, and for those just the latest value per index is kept; output writes are logged
		// one after another with their time.
		if (p->trigger_type < EMDIO_DO)
			g_hw->forced[p->index] = p->reading.value;
		else
			g_hw->sets.push_back(
				{common_get_monotonic_us(), p->trigger_type, p->index, p->reading.status, p->reading.value});
	}
	// Goes through the platform call to match plat_wait_until() in fake_hw::wait(), which may be
	// waiting on the test clock.
	plat_notify_all(g_hw->changed);
	return 0;
}

/* Trigger changes as the registry reports them. */
struct trigger_log {
	std::mutex lock;
	std::condition_variable changed;
	std::vector<std::pair<uint16_t, uint16_t>> changes;
	// Takes the lock itself, so a test that holds `lock` for a wait must release it before asking
	// for a count.
	size_t count(uint16_t type, uint16_t index)
	{
		std::lock_guard lk(lock);
		size_t n = 0;
		for (auto &c : changes)
			n += c.first == type && c.second == index;
		return n;
	}
};
trigger_log *g_triggers;

void on_trigger(uint16_t type, uint16_t index)
{
	{
		std::lock_guard lk(g_triggers->lock);
		g_triggers->changes.push_back({type, index});
	}
	// A plain notify is enough here: the tests that wait for trigger changes use wait_for() in
	// real time and start no test clock.
	g_triggers->changed.notify_all();
}

emdio_catalogue_entry entry(const char *name, int32_t direction, uint16_t type, uint16_t index)
{
	emdio_catalogue_entry e{};
	e.direction = direction;
	// Inputs have to be polled to notice a change; outputs are written on request.
	e.poll = direction == EMDIO_INPUT;
	snprintf(e.name, sizeof e.name, "%s", name);
	e.trigger_type = type;
	e.index = index;
	e.working_mode = 1;
	return e;
}

/* An engine over a hardware configuration written by the test, with the
 * fake callbacks on every gpio point. */
class Engine : public ::testing::Test {
protected:
	/* Set before start() by the tests of long timings, with the engine's
	 * number of threads: they then run on the test clock. */
	std::optional<running_test_clock> clock;
	fake_hw hw;
	trigger_log triggers;
	// mkdtemp() replaces the X's in place, so this has to be a writable array and not a pointer to
	// a literal.
	char dir[64] = "/tmp/emdio_test.XXXXXX";
	std::string path;

	void SetUp() override
	{
		g_log_threshold = 0;
		// Both pointers must be set before the registry and the engine start, since on_trigger and
		// the fake callbacks follow them without a null check.
		g_hw = &hw;
		g_triggers = &triggers;
		ASSERT_TRUE(mkdtemp(dir));
		path = std::string(dir) + "/hw.conf";
		ASSERT_EQ(emtrigger_init(on_trigger), 0);
	}
	void TearDown() override
	{
		// The engine goes first, as it reports its inputs to the registry. The file has to be
		// removed before the directory, because rmdir() takes an empty one; a test that wrote no
		// file just makes unlink() fail, which is ignored.
		emdio_close();
		emtrigger_close();
		unlink(path.c_str());
		rmdir(dir);
	}
	void start(const std::string &ini, const std::vector<emdio_catalogue_entry> &catalogue, bool run = true,
		   int32_t per_thread = 32)
	{
		FILE *f = fopen(path.c_str(), "w");
		ASSERT_TRUE(f);
		fputs(ini.c_str(), f);
		// Closing flushes the buffered text; emdio_init() opens the file by its path and would
		// otherwise find it incomplete.
		fclose(f);
		ASSERT_EQ(emdio_init(path.c_str(), "model_100", catalogue.data(), static_cast<int32_t>(catalogue.size()),
				     per_thread, 0, nullptr),
			  0);
		// Installed between emdio_init() and emdio_run(), so that the start-up levels already pass
		// through fake_set and show up in `sets`.
		emdio_hw_default row{.hw_type = IO_TYPE_GPIO, .debounce = 3, .poll_ms = 20, .get_status_call = fake_get,
				     .set_status_call = fake_set, .set_mode_call = nullptr, .user = nullptr,
				     .io_final_action_call = nullptr};
		ASSERT_EQ(emdio_set_hw_default(&row, 1), 0);
		// Without `run` the engine stays configured but idle, which lets a test read its thread
		// counts, set pin levels or replace the callbacks first.
		if (run) {
			ASSERT_EQ(emdio_run(), 0);
		}
	}
	/* Output writes that changed the status, from the first one on. */
	static std::vector<set_call> edges(const std::vector<set_call> &writes)
	{
		// Statuses 0, 1, 1, 0 give the edges 0, 1, 0. The first status is kept as well, so the
		// start-up write is edge 0 in the tests that count.
		std::vector<set_call> out;
		for (const set_call &c : writes)
			if (c.status != EMDIO_NO_CHANGE && (out.empty() || out.back().status != c.status))
				out.push_back(c);
		return out;
	}
};

// Times are in milliseconds: flash(300, 700, 5000) is on for 300 ms and off for 700 ms, over 5 s.
emdio_output_operation flash(int32_t on, int32_t off, int32_t duration)
{
	emdio_output_operation op{};
	op.io_op_type = IO_ACTION_FLASH;
	op.flash_on = on;
	op.flash_off = off;
	op.duration = duration;
	return op;
}

/* ------------------------------ configuration ------------------------------ */

TEST_F(Engine, PointsFromTheModelSectionThenCommon)
{
	start("[model_100]\n"
	      "digital_input_1 = gpio-21,1\n"
	      "digital_output_1 = gpio-30,1,1\n"
	      "digital_output_2 = nonsense-4\n"
	      "[common]\n"
	      "digital_output_1 = gpio-99,1,0\n"
	      "digital_output_3 = gpio-31,0\n"
	      "power_led =\n",
	      {entry("digital_input_1", EMDIO_INPUT, EMDIO_DI, 0), entry("digital_output_1", EMDIO_OUTPUT, EMDIO_DO, 0),
	       entry("digital_output_2", EMDIO_OUTPUT, EMDIO_DO, 1), entry("digital_output_3", EMDIO_OUTPUT, EMDIO_DO, 2),
	       entry("power_led", EMDIO_OUTPUT, EMDIO_POWER_LED, 0)});
	emdio_io_info info;
	ASSERT_EQ(emdio_get_io_info(EMDIO_DO, 0, &info), 0);
	EXPECT_EQ(info.pin1, 30) << "the model's key hides the common one";
	ASSERT_EQ(emdio_get_io_info(EMDIO_DO, 2, &info), 0);
	EXPECT_EQ(info.pin1, 31) << "a key only in common";
	EXPECT_EQ(emdio_is_io_exist(EMDIO_DO, 1), 0) << "unknown keyword";
	EXPECT_EQ(emdio_is_io_exist(EMDIO_POWER_LED, 0), 0) << "empty value";
	// Outputs 0 and 2. The refused entry does not shift the others, which keep the index given in
	// the catalogue.
	EXPECT_EQ(emdio_get_io_count(EMDIO_DO), 2);
	EXPECT_EQ(emtrigger_is_exist(EMDIO_DI, 0), 1) << "inputs are triggers";
	EXPECT_EQ(emdio_get_hw_type(EMDIO_INPUT, EMDIO_DI, 0), IO_TYPE_GPIO);
	EXPECT_EQ(emdio_get_hw_type(EMDIO_OUTPUT, EMDIO_DI, 0), -1) << "direction counts";
}

TEST_F(Engine, MissingFileGivesNoPointsAndBadArgumentsFail)
{
	const std::vector<emdio_catalogue_entry> c = {entry("digital_input_1", EMDIO_INPUT, EMDIO_DI, 0)};
	// These refusals must stay ahead of the successful init further down: the output call that
	// follows them checks the answer when no engine exists.
	EXPECT_EQ(emdio_init(nullptr, "model_100", c.data(), 1, 32, 0, nullptr), -1);
	EXPECT_EQ(emdio_init("/nonexistent/hw.conf", "model_100", nullptr, 1, 32, 0, nullptr), -1);
	EXPECT_EQ(emdio_init("/nonexistent/hw.conf", "model_100", c.data(), 0, 32, 0, nullptr), -1);
	EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, 0, 1, 0, 0), -1) << "no engine";
	// An unreadable file is no error, unlike a missing path or catalogue: the engine starts and
	// has no points.
	ASSERT_EQ(emdio_init("/nonexistent/hw.conf", "model_100", c.data(), 1, 32, 0, nullptr), 0);
	EXPECT_EQ(emdio_get_io_count(EMDIO_DI), 0);
	EXPECT_EQ(emdio_get_thread_count(EMDIO_INPUT), 0);
	EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, 0, 1, 0, 1), -1) << "absent output";
	EXPECT_EQ(emdio_set_io_input_operation_info(EMDIO_DI, 0, 1, 1), -1) << "absent input";
}

TEST_F(Engine, FortyInputsGiveTwoInputThreads)
{
	std::string ini = "[common]\n";
	std::vector<emdio_catalogue_entry> c;
	static char names[40][32];
	for (int i = 0; i < 40; i++) {
		snprintf(names[i], sizeof names[i], "in_%d", i);
		ini += std::string(names[i]) + " = gpio-" + std::to_string(i) + ",1\n";
		c.push_back(entry(names[i], EMDIO_INPUT, EMDIO_DI, static_cast<uint16_t>(i)));
	}
	start(ini, c, false);
	// 40 inputs at 32 a thread round up to two blocks, 0 to 31 and 32 to 39. Inputs 5 and 37 below
	// are one from each.
	EXPECT_EQ(emdio_get_thread_count(EMDIO_INPUT), 2);
	EXPECT_EQ(emdio_get_thread_count(EMDIO_OUTPUT), 0);
	/* Both blocks are served: an input of each turns active. */
	hw.set_level(5, 1);
	hw.set_level(37, 1);
	ASSERT_EQ(emdio_run(), 0);
	std::unique_lock lk(triggers.lock);
	EXPECT_TRUE(triggers.changed.wait_for(lk, 10s, [&] {
		return emtrigger_get_status(EMDIO_DI, 5) == 1 && emtrigger_get_status(EMDIO_DI, 37) == 1;
	}));
}

/* --------------------------------- outputs --------------------------------- */

TEST_F(Engine, StartUpLevelsAndUnchangedStatusCallsNothing)
{
	start("[common]\nout_a = gpio-1,1,1\nout_b = gpio-2,1,0\nout_c = gpio-3,0\n",
	      {entry("out_a", EMDIO_OUTPUT, EMDIO_DO, 0), entry("out_b", EMDIO_OUTPUT, EMDIO_DO, 1),
	       entry("out_c", EMDIO_OUTPUT, EMDIO_DO, 2)});
	ASSERT_TRUE(hw.wait([&] { return hw.sets.size() >= 3; }));
	EXPECT_EQ(hw.writes(EMDIO_DO, 0).at(0).status, 1) << "default level 1 starts active";
	EXPECT_EQ(hw.writes(EMDIO_DO, 1).at(0).status, 0);
	EXPECT_EQ(hw.writes(EMDIO_DO, 2).at(0).status, 0) << "no default level starts inactive";
	EXPECT_EQ(emdio_get_io_status(EMDIO_OUTPUT, EMDIO_DO, 0), 1);

	EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, 0, 1, 0, 1), 0) << "already active";
	EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, 1, 1, 0, 1), 0);
	// Both calls above waited for their result, so no write is still on its way when the sizes are
	// compared.
	EXPECT_EQ(hw.writes(EMDIO_DO, 0).size(), 1u) << "re-sending the state calls no callback";
	ASSERT_EQ(hw.writes(EMDIO_DO, 1).size(), 2u);
	EXPECT_EQ(hw.writes(EMDIO_DO, 1).back().status, 1);
}

TEST_F(Engine, FlashTimingDurationAndALaterRequest)
{
	// Must come before start(), so that the engine's single output thread runs on the test clock
	// from its beginning.
	clock.emplace(1);
	start("[common]\nout = gpio-1,1,0\n", {entry("out", EMDIO_OUTPUT, EMDIO_DO, 0)});
	// The start-up write has to be in before the flash begins, as it is counted as edge 0 below.
	ASSERT_TRUE(hw.wait([&] { return hw.sets.size() >= 1; }));

	/* 300 on / 700 off for 5 s; a waiting caller is told when it has ended. */
	const int64_t t0 = common_get_monotonic_us();
	EXPECT_EQ(emdio_set_io_output_operation_info(EMDIO_DO, 0, flash(300, 700, 5000), 1), 0);
	const int64_t waited = common_get_monotonic_us() - t0;
	EXPECT_GE(waited, 4900000);
	EXPECT_LE(waited, 5000000 + 1000000) << "the end is noticed within 1 s";
	std::vector<set_call> e = edges(hw.writes(EMDIO_DO, 0));
	/* start-up 0, then on/off five times, ending at the default level 0 */
	ASSERT_EQ(e.size(), 11u);
	// Odd edges switch on, even ones off, timed from edge 1. Edge 4, the second off, is due after
	// (4 - 1) / 2 = 1 full period plus the 300 ms on time, 1300000 us.
	for (size_t i = 1; i < e.size(); i++) {
		EXPECT_EQ(e[i].status, i % 2 ? 1 : 0) << i;
		/* Loose bounds here: the exact times are a speed goal (bench). A
		 * loaded machine wakes the engine late, never early. */
		const int64_t want = (i - 1) / 2 * 1000000 + (i % 2 ? 0 : 300000);
		EXPECT_GE(e[i].us - e[1].us, want - 150000) << "edge " << i;
		EXPECT_LE(e[i].us - e[1].us, want + 1000000) << "edge " << i;
	}
	EXPECT_EQ(emdio_get_io_status(EMDIO_OUTPUT, EMDIO_DO, 0), 0);

	/* A second request 2 s into a 5 s one ends 5 s after the second. */
	EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, 0, 1, 5000, 0), 0);
	plat_sleep_us(2000000);
	const int64_t second = common_get_monotonic_us();
	EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, 0, 1, 5000, 0), 0);
	// Relies on the "on" write having arrived during the 2 s sleep; before it the newest write is
	// the flash's final 0, and this wait would end at once.
	ASSERT_TRUE(hw.wait([&] { return hw.sets.back().status == 0; }));
	// Had the first request's end stayed in force, the output would have gone off about 3 s after
	// the second, well below this bound.
	EXPECT_GE(hw.writes(EMDIO_DO, 0).back().us - second, 5000000 - 150000);
	EXPECT_LE(hw.writes(EMDIO_DO, 0).back().us - second, 5000000 + 1000000);
}

TEST_F(Engine, WaitingCallersGetTheRealResult)
{
	clock.emplace(1);
	start("[common]\nout_a = gpio-1,1,0\nout_b = gpio-1,1,0\nout_c = gpio-2,1,0\n",
	      {entry("out_a", EMDIO_OUTPUT, EMDIO_DO, 0), entry("out_b", EMDIO_OUTPUT, EMDIO_DO, 1),
	       entry("out_c", EMDIO_OUTPUT, EMDIO_DO, 2)});
	// Two start-up writes and not three: out_b names the same pin as out_a and does not drive it.
	ASSERT_TRUE(hw.wait([&] { return hw.sets.size() >= 2; }));
	EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, 0, 1, 0, 1), 0) << "applied";
	EXPECT_EQ(hw.writes(EMDIO_DO, 0).back().status, 1);

	const int64_t t0 = common_get_monotonic_us();
	EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, 1, 0, 0, 1), -1) << "shares the hardware of output 0";
	// Tells an immediate refusal from the 5 s timeout that a caller gets when nobody serves the
	// request.
	EXPECT_LT(common_get_monotonic_us() - t0, 1000000) << "known at once";
	EXPECT_EQ(hw.writes(EMDIO_DO, 0).back().status, 1) << "not carried out";
	// Without waiting, 0 means no more than that the request was accepted; the same request
	// returned -1 to the waiting caller above.
	EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, 1, 0, 0, 0), 0) << "handed over without waiting";

	hw.fail_sets = 1;
	EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, 2, 1, 0, 1), -1) << "the write failed";
	EXPECT_EQ(emdio_get_io_status(EMDIO_OUTPUT, EMDIO_DO, 2), 0) << "the state stays as it was";
	hw.fail_sets = 0;
	EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, 2, 1, 0, 1), 0);

	/* Paused, nothing is carried out: the caller learns so after 5 s. */
	ASSERT_EQ(emdio_pause(), 0);
	EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, 2, 0, 0, 1), -1);
	ASSERT_EQ(emdio_run(), 0);
	// The caller's timeout did not withdraw the request: it is carried out once the engine runs
	// again. The newest write before the pause was status 1, so an older write cannot satisfy
	// this.
	ASSERT_TRUE(hw.wait([&] { return !hw.sets.empty() && hw.sets.back().index == 2 && hw.sets.back().status == 0; }));
}

/* --------------------------------- inputs --------------------------------- */

TEST_F(Engine, DebouncedInputsAndReEnabling)
{
	start("[common]\nin = gpio-21,1\n", {entry("in", EMDIO_INPUT, EMDIO_DI, 0)});
	std::unique_lock lk(triggers.lock);
	ASSERT_TRUE(triggers.changed.wait_for(lk, 10s, [&] { return emtrigger_get_status(EMDIO_DI, 0) == 0; }));
	// Released because count() takes the same mutex.
	lk.unlock();
	EXPECT_EQ(emdio_get_io_status(EMDIO_INPUT, EMDIO_DI, 0), 0);

	/* One high read among lows (3 must agree) raises nothing. */
	const int32_t before = hw.reads.load();
	{
		std::lock_guard g(hw.lock);
		hw.script[21] = {1, 0, 0, 0, 0, 0};
	}
	// Six scripted reads plus two spare: a read may slip in between taking `before` and storing
	// the script, and a read is counted before its level is taken.
	while (hw.reads.load() < before + 8)
		std::this_thread::sleep_for(5ms);
	// The one change is the first report, from no status to 0.
	EXPECT_EQ(triggers.count(EMDIO_DI, 0), 1u) << "a 1 ms blip was reported";

	hw.set_level(21, 1);
	lk.lock();
	ASSERT_TRUE(triggers.changed.wait_for(lk, 10s, [&] { return emtrigger_get_status(EMDIO_DI, 0) == 1; }));
	lk.unlock();
	EXPECT_EQ(triggers.count(EMDIO_DI, 0), 2u);

	/* Active level 0 in force: the same high pin reads inactive. */
	ASSERT_EQ(emdio_set_io_active(EMDIO_INPUT, EMDIO_DI, 0, 0), 0);
	// The configured level stays 1 while 0 is in force; the two are kept apart.
	EXPECT_EQ(emdio_get_io_active_config(EMDIO_INPUT, EMDIO_DI, 0), 1);
	lk.lock();
	ASSERT_TRUE(triggers.changed.wait_for(lk, 10s, [&] { return emtrigger_get_status(EMDIO_DI, 0) == 0; }));
	lk.unlock();

	/* Disabled it is not read; enabled again its state is reported anew. */
	ASSERT_EQ(emdio_set_io_enable(EMDIO_INPUT, EMDIO_DI, 0, 0), 0);
	const size_t reported = triggers.count(EMDIO_DI, 0);
	ASSERT_EQ(emdio_set_io_enable(EMDIO_INPUT, EMDIO_DI, 0, 1), 0);
	EXPECT_EQ(emdio_get_io_status(EMDIO_INPUT, EMDIO_DI, 0), 0) << "reading cleared";
	const int32_t r = hw.reads.load();
	// Ten reads are more than the three that must agree, so the debounced state is settled again.
	while (hw.reads.load() < r + 10)
		std::this_thread::sleep_for(5ms);
	/* The registry drops a repeat of its own last state, so the count stays;
	 * the engine's own reading is back. */
	EXPECT_EQ(triggers.count(EMDIO_DI, 0), reported);
	EXPECT_EQ(emdio_get_io_status(EMDIO_INPUT, EMDIO_DI, 0), 0);
}

TEST_F(Engine, ForcedInputValues)
{
	clock.emplace(1);
	start("[common]\nin = gpio-21,1\n", {entry("in", EMDIO_INPUT, EMDIO_DI, 0)});
	EXPECT_EQ(emdio_set_io_input_operation_info(EMDIO_DI, 0, 42, 1), 0);
	{
		std::lock_guard g(hw.lock);
		EXPECT_EQ(hw.forced[0], 42);
	}
	hw.fail_sets = 1;
	EXPECT_EQ(emdio_set_io_input_operation_info(EMDIO_DI, 0, 7, 1), -1) << "never taken within 5 s";
	hw.fail_sets = 0;
	// The timeout ended the caller's wait, not the order: value 7 stays pending and is taken once
	// writes succeed.
	ASSERT_TRUE(hw.wait([&] { return hw.forced[0] == 7; })) << "retried on the next pass";
}

/* ------------------------------ working modes ------------------------------ */

/* A mode call that serves only modes 1 and 4 (anything else becomes 1),
 * refuses 9, and notes which modes it was asked for. */
std::vector<int32_t> g_modes_asked;
// `mode` goes in as the mode asked for and comes out as the one the engine stores. A nonzero
// result goes back to the caller and leaves the stored mode alone.
int32_t fake_mode(const emdio_io_info *info, int32_t *mode, void *user)
{
	g_modes_asked.push_back(*mode);
	EXPECT_EQ(user, &g_modes_asked);
	EXPECT_EQ(info->pin1, 30);
	if (*mode == 9)
		return -3;
	if (*mode != 4)
		*mode = 1;
	return 0;
}

TEST_F(Engine, ModeCallChoosesTheModeStored)
{
	// Not run yet, so that the gpio row can be replaced by one with a mode call. The pwm point
	// gets no row and thus no mode call.
	start("[common]\nout = gpio-30,1,0\nother = pwm-0,1,0\n",
	      {entry("out", EMDIO_OUTPUT, EMDIO_DO, 0), entry("other", EMDIO_OUTPUT, EMDIO_DO, 1)}, false);
	const emdio_hw_default row{.hw_type = IO_TYPE_GPIO, .debounce = 0, .poll_ms = 0, .get_status_call = fake_get,
				   .set_status_call = fake_set, .set_mode_call = fake_mode, .user = &g_modes_asked,
				   .io_final_action_call = nullptr};
	ASSERT_EQ(emdio_set_hw_default(&row, 1), 0);
	EXPECT_EQ(emdio_set_working_mode(EMDIO_OUTPUT, EMDIO_DO, 0, 4), -1) << "not running";
	ASSERT_EQ(emdio_run(), 0);
	// Drops whatever was noted up to here, so the list compared below holds just the five requests
	// of the loop.
	g_modes_asked.clear();
	// Mode 3 is turned into 1 by the call. The 4 just before the refused 9 matters: a stored 4
	// afterwards shows the old mode was kept, not the fallback 1.
	const struct {
		int32_t asked, result, stored;
	} cases[] = {{4, 0, 4}, {3, 0, 1}, {4, 0, 4}, {9, -3, 4} /* refused: the mode stays */, {1, 0, 1}};
	for (const auto &c : cases) {
		EXPECT_EQ(emdio_set_working_mode(EMDIO_OUTPUT, EMDIO_DO, 0, c.asked), c.result) << c.asked;
		EXPECT_EQ(emdio_get_working_mode(EMDIO_OUTPUT, EMDIO_DO, 0), c.stored) << c.asked;
	}
	EXPECT_EQ(g_modes_asked, (std::vector<int32_t>{4, 3, 4, 9, 1}));
	EXPECT_EQ(emdio_set_working_mode(EMDIO_OUTPUT, EMDIO_DO, 1, 3), 0);
	EXPECT_EQ(emdio_get_working_mode(EMDIO_OUTPUT, EMDIO_DO, 1), 3) << "without a mode call the asked mode";
}

/* ------------------------------- many callers ------------------------------- */

TEST_F(Engine, ManyCallersWhileInputsToggle)
{
	std::string ini = "[common]\n";
	std::vector<emdio_catalogue_entry> c;
	static char names[14][32];
	for (int i = 0; i < 10; i++) {
		snprintf(names[i], sizeof names[i], "out_%d", i);
		ini += std::string(names[i]) + " = gpio-" + std::to_string(40 + i) + ",1,0\n";
		c.push_back(entry(names[i], EMDIO_OUTPUT, EMDIO_DO, static_cast<uint16_t>(i)));
	}
	for (int i = 0; i < 4; i++) {
		snprintf(names[10 + i], sizeof names[10 + i], "in_%d", i);
		ini += std::string(names[10 + i]) + " = gpio-" + std::to_string(20 + i) + ",1\n";
		c.push_back(entry(names[10 + i], EMDIO_INPUT, EMDIO_DI, static_cast<uint16_t>(i)));
	}
	// Two points a thread instead of 32 spreads them over several threads, so that callers meet
	// more than one of them.
	start(ini, c, true, 2);
	std::atomic<bool> stop{false};
	std::thread toggler([&] {
		for (int n = 0; !stop; n++) {
			// Steps through pins 20 to 23, first all low (n = 0 to 3), then all high (n = 4 to 7),
			// and so on.
			hw.set_level(20 + n % 4, n / 4 % 2);
			std::this_thread::sleep_for(3ms);
		}
	});
	std::vector<std::thread> callers;
	std::atomic<int32_t> failures{0};
	for (int t = 0; t < 8; t++)
		callers.emplace_back([&, t] {
			for (int n = 0; n < 40; n++) {
				// Callers start on different outputs and each passes over all ten, so they meet on
				// the same output as they drift apart.
				const uint16_t out = static_cast<uint16_t>((t + n) % 10);
				emdio_output_operation op = flash(5, 5, n % 3 == 0 ? 30 : 0);
				// Replaces the flash type, going through the operation types 0 to 3 with the same
				// times.
				op.io_op_type = n % 4;
				if (emdio_set_io_output_operation_info(EMDIO_DO, out, op, n % 5 == 0) != 0)
					failures++;
				emdio_get_io_status(EMDIO_OUTPUT, EMDIO_DO, out);
				if (n % 10 == 0) {
					// Enables at n = 0 and 20, disables at 10 and 30. A caller's last such call
					// therefore switches its input off, which is why the inputs are enabled again
					// after the joins.
					emdio_set_io_enable(EMDIO_INPUT, EMDIO_DI, t % 4, n % 20 == 0);
					emdio_set_io_active(EMDIO_INPUT, EMDIO_DI, t % 4, 1);
				}
			}
		});
	for (auto &t : callers)
		t.join();
	// Stopped after the callers have finished, so the inputs keep changing during all of their
	// requests.
	stop = true;
	toggler.join();
	EXPECT_EQ(failures.load(), 0);
	for (int i = 0; i < 4; i++)
		emdio_set_io_enable(EMDIO_INPUT, EMDIO_DI, i, 1);
	/* Every output comes to rest: one last operation each, waited for. */
	for (uint16_t i = 0; i < 10; i++)
		EXPECT_EQ(emdio_set_io_output_status(EMDIO_DO, i, 0, 0, 1), 0) << i;
}

} // namespace
