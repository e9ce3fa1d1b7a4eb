// The PTZ centre's focus, lens and head settings, its flip, mirror and EIS
// jobs and click-to-centre, on a real centre whose module operations are
// replaced by recording fakes and whose shell commands are recorded.
#include "component/ptzfc/ptzf_center.h"
#include "component/ptzfc/ptzf_privacy.h"
#include "component/ptzfc/ptzf_protocol_visca.h"
#include "tests/component/ptzf_test_store.h"
#include "tests/lib/running_test_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common_functions/job_queue.h"

namespace {

/* Polls on the platform clock: on the test clock, time moves meanwhile. */
bool wait_until(const std::function<bool()> &cond, int seconds = 60)
{
	// Works in microseconds, widened to 64 bits before the multiplication so that a long wait
	// cannot overflow an int.
	const int64_t end = plat_mono_us() + int64_t(seconds) * 1000000;
	while (plat_mono_us() < end) {
		if (cond())
			return true;
		plat_sleep_us(10000);
	}
	// One last look after the deadline: a condition that came true during the final 10 ms sleep
	// still counts, and a wait of 0 seconds still checks once.
	return cond();
}

/* What reached the fakes and the shell, and how the fakes answer. */
struct record {
	// Guards the fields below, which the centre's threads change through the fakes while the
	// test's thread reads them.
	std::mutex lock;
	std::vector<std::string> calls;	   /* "op value..." */
	std::vector<std::string> commands; /* shell lines */
	int32_t answer = 0;		   /* result of the setting fakes */
	// In hundredths of a degree for pan and tilt, so the head starts out at 90 degrees. The
	// absolute-move fakes do not change these, so a commanded move never shows up in a later
	// position read.
	int32_t pan = 9000, tilt = 0, zoom = 0;
	// Counted by the pan/tilt fake alone; a zoom read does not add to it.
	int position_reads = 0;
} g;

void note(std::string text)
{
	std::lock_guard l(g.lock);
	g.calls.push_back(std::move(text));
}

// Hands out a copy made under the lock, so a test can compare or search it while the centre goes
// on adding entries.
std::vector<std::string> calls()
{
	std::lock_guard l(g.lock);
	return g.calls;
}

std::vector<std::string> commands()
{
	std::lock_guard l(g.lock);
	return g.commands;
}


// Takes the lock by itself. The setting fakes call note() and then answer() one after the other,
// never nested, because a std::mutex must not be locked twice by one thread.
int32_t answer()
{
	std::lock_guard l(g.lock);
	return g.answer;
}

// Stands in for the shell: the line is kept, nothing is run, and the caller sees exit status 0.
int record_command(const char *command)
{
	std::lock_guard l(g.lock);
	g.commands.emplace_back(command);
	return 0;
}

// Builds a fake for an operation with one value. The call is noted before the answer is fetched,
// so a refused setting is recorded too. For example, fake_set_turbo_speed with value 0 notes
// "set_turbo_speed 0" and then returns g.answer.
#define FAKE_VALUE_OP(name)                                                                                  \
	int32_t fake_##name(void *, uint64_t, int32_t value)                                               \
	{                                                                                                     \
		note(std::string(#name " ") + std::to_string(value));                                        \
		return answer();                                                                              \
	}
// The same for operations that take one more number at the end. That number is not noted, so no
// expectation here covers it.
#define FAKE_WAIT_OP(name)                                                                                   \
	int32_t fake_##name(void *, uint64_t, int32_t value, int32_t)                                      \
	{                                                                                                     \
		note(std::string(#name " ") + std::to_string(value));                                        \
		return answer();                                                                              \
	}

// The lists must match the signatures in ptzfc_protocol_ops: an operation put under the wrong
// macro fails to compile where start() assigns it.
FAKE_WAIT_OP(set_focus_sensitivity)
FAKE_WAIT_OP(set_auto_focus_mode)
FAKE_WAIT_OP(set_auto_focus_search)
FAKE_WAIT_OP(set_focus_near_limit)
FAKE_WAIT_OP(set_focus_working_mode)
FAKE_VALUE_OP(set_turbo_speed)
FAKE_VALUE_OP(set_motor_power_saving)
FAKE_VALUE_OP(set_flip_angle)
FAKE_VALUE_OP(set_flip_down_limit)
FAKE_VALUE_OP(set_mechanical_flip_mode)
FAKE_VALUE_OP(set_digital_flip)
FAKE_VALUE_OP(pan_mechanical_flip)

int32_t fake_get_working_mode(void *, uint64_t, int32_t *out)
{
	*out = 7;
	// The query is not noted, so it never appears in calls(); a test recognises it by the 7 it
	// writes.
	return 0;
}

// Fills in the pan and tilt parts and leaves the zoom fields as they were. The cast relies on the
// caller passing a ptzfc_position behind the void pointer.
int32_t fake_pan_tilt_position(void *, uint64_t, void *out)
{
	auto *p = static_cast<ptzfc_position *>(out);
	std::lock_guard l(g.lock);
	p->pan = g.pan, p->tilt = g.tilt;
	p->pan_status = p->tilt_status = 0;
	g.position_reads++;
	return 0;
}

int32_t fake_zoom_position(void *, uint64_t, void *out)
{
	auto *p = static_cast<ptzfc_position *>(out);
	std::lock_guard l(g.lock);
	p->zoom = g.zoom;
	p->zoom_status = 0;
	return 0;
}

// Notes the target and speed but not the other two numbers. It returns 0 whatever g.answer says,
// so set_answer() makes settings fail but not moves.
int32_t fake_pan_absolute(void *, uint64_t, int32_t, int32_t position, int32_t speed, int32_t)
{
	note("pan_absolute " + std::to_string(position) + " " + std::to_string(speed));
	return 0;
}

int32_t fake_tilt_absolute(void *, uint64_t, int32_t, int32_t position, int32_t speed, int32_t)
{
	note("tilt_absolute " + std::to_string(position) + " " + std::to_string(speed));
	return 0;
}

// One fake serves both axes and reports mode 0 for each, whatever was commanded before.
int32_t fake_status(void *, uint64_t, int32_t, void *status)
{
	static_cast<ptzfc_axis_status *>(status)->mode = 0;
	return 0;
}

// Empties the two lists only. The answer, the positions and the read counter survive, so a test
// can clear between steps without losing the state it has set up.
void clear_record()
{
	std::lock_guard l(g.lock);
	g.calls.clear();
	g.commands.clear();
}

void set_answer(int32_t a)
{
	std::lock_guard l(g.lock);
	g.answer = a;
}

// Changes what the next position read reports; the centre learns of it only when it reads.
void set_tilt(int32_t t)
{
	std::lock_guard l(g.lock);
	g.tilt = t;
}

int reads()
{
	std::lock_guard l(g.lock);
	return g.position_reads;
}

// Fixture for a real centre on a store kept in a map. There is no SetUp: each test calls start()
// with the store values it needs, because they must be in place before the centre is initialised.
// start() then swaps the module operations for the fakes, and TearDown closes the centre. Tests
// act through the public calls or posted jobs and compare the results with `g`, the map and the
// fields of the centre.
class PtzSettings : public testing::Test {
protected:
	// Handed to the store together with `values`, so a test that edits or reads the map while the
	// centre is running must hold it.
	std::mutex lock;
	std::map<std::string, std::string> values, defaults;
	// Owned by the fixture and only pointed to by the centre, so it has to outlive it; TearDown
	// closes the centre before this member goes.
	ptzfc_protocol_handler focus{};
	// Borrowed from the global pointer and fetched anew by each start(); a value kept across
	// ptzfc_close() must not be used.
	ptzfc_center *c = nullptr;
	/* For a test that runs the centre on the test clock: made before
	 * start(), let go after TearDown has closed the centre. */
	std::optional<running_test_clock> clock;

	/* A dome with head and zoom module (no ports): their operations are
	 * replaced by the fakes, positions come from `g`. */
	void start(std::map<std::string, std::string> v = {}, const char *zoom = "Tavik_R8146_30X_2M")
	{
		{
			// `g` is one object for the whole process, so what an earlier test left is wiped here.
			// The inner scope ends the lock before ptzfc_init(), as commands run during the start
			// would take it as well.
			std::lock_guard l(g.lock);
			g.calls.clear();
			g.commands.clear();
			g.answer = 0;
			g.pan = 9000, g.tilt = 0, g.zoom = 0;
			g.position_reads = 0;
		}
		values = std::move(v);
		// Model defaults, looked up separately from the stored values. Only the zoom module varies
		// between tests; pan and tilt name the same head.
		defaults = {{"PTZF_PAN_MODULE", "Tavik_PT_VHN1857"},
			    {"PTZF_TILT_MODULE", "Tavik_PT_VHN1857"},
			    {"PTZF_ZOOM_MODULE", zoom},
			    {"PTZF_MAX_TILT_POSITION", "18000"}};
		ptzfc_store s;
		ptzf_test_store_on_map(&s, &values, &lock);
		s.commit = [] { return 0; };
		// Captures the fixture and reads `defaults` without a lock, which works because the map is
		// filled before the centre starts and then left alone. A key not listed has no default
		// rather than an empty one.
		s.model_default = [this](const char *key) -> std::optional<std::string> {
			auto it = defaults.find(key);
			return it == defaults.end() ? std::nullopt : std::optional<std::string>(it->second);
		};
		// Swallows a reboot request, so a test cannot restart the machine it runs on.
		s.reboot = [](const char *, int32_t, const char *) {};
		s.mount_marker = testing::TempDir() + "ptz_settings_mount";
		// A path that does not exist, so no serial device of the test machine is opened.
		s.port_prefix = "/nonexistent/ttyS";
		// The store and the command recorder go in before ptzfc_init(), so that anything the start
		// reads or runs already meets the map and the recorder.
		ptzfc_set_store(std::move(s));
		ptzfc_set_system_function(record_command);
		ASSERT_EQ(ptzfc_init(), 0);
		c = g_ptzf_global_data.load();
		ASSERT_NE(c->pan_handler, nullptr);
		ASSERT_NE(c->zoom_handler, nullptr);
		// A reference into the handler: the assignments below change the live table, not a copy.
		ptzfc_protocol_ops &pt = c->pan_handler->ops;
		// Empties the real table first. An operation without a fake is then null, which the centre
		// takes as one the module does not offer, instead of reaching real module code.
		pt = {};
		pt.set_turbo_speed = fake_set_turbo_speed;
		pt.set_motor_power_saving = fake_set_motor_power_saving;
		pt.set_flip_angle = fake_set_flip_angle;
		pt.set_flip_down_limit = fake_set_flip_down_limit;
		pt.set_mechanical_flip_mode = fake_set_mechanical_flip_mode;
		pt.set_digital_flip = fake_set_digital_flip;
		pt.pan_mechanical_flip = fake_pan_mechanical_flip;
		pt.get_pan_tilt_position = fake_pan_tilt_position;
		pt.get_pan_moving_status = fake_status;
		pt.get_tilt_moving_status = fake_status;
		pt.set_pan_absolute = fake_pan_absolute;
		pt.set_tilt_absolute = fake_tilt_absolute;
		c->zoom_handler->ops = {};
		c->zoom_handler->ops.get_zoom_position = fake_zoom_position;
		// Leaves the head as the sole owner of a position, so pan and tilt reads go to
		// fake_pan_tilt_position and can be counted.
		c->owner_ptzf_position = nullptr;
		c->owner_pan_tilt_position = c->pan_handler;
		c->owner_zoom_focus_position = nullptr;
		focus.ops.set_focus_sensitivity = fake_set_focus_sensitivity;
		focus.ops.set_auto_focus_mode = fake_set_auto_focus_mode;
		focus.ops.set_auto_focus_search = fake_set_auto_focus_search;
		focus.ops.set_focus_near_limit = fake_set_focus_near_limit;
		focus.ops.set_focus_working_mode = fake_set_focus_working_mode;
		focus.ops.get_focus_working_mode = fake_get_working_mode;
		c->focus_handler = &focus;
	}

	// A key that was never written gives "(none)", which keeps it apart from one stored as an
	// empty string.
	std::string value(const char *key)
	{
		std::lock_guard l(lock);
		auto it = values.find(key);
		return it == values.end() ? "(none)" : it->second;
	}

	void TearDown() override
	{
		/* The test's thread joins the centre's threads: time moves
		 * while they end. */
		if (clock)
			clock->set_test_thread_takes_part(false);
		// Also runs after tests whose loop has already closed its last centre, such as
		// EisOnlyWhereAvailable, so a second close in a row has to stay harmless.
		ptzfc_close();
		// Comes after the close: until the centre's threads have ended, a late command must still
		// go to the recorder and not to the shell.
		ptzfc_set_system_function(nullptr);
	}
};

/* ---- focus, lens and head settings ---- */

TEST_F(PtzSettings, FocusSettingsReachTheModuleAndAreStored)
{
	start();
	// Each row gives the value passed in, the operation expected at the module and the text
	// expected in the store. They differ for the near limit: 5 goes to the module, but 4 is
	// stored, one less.
	const struct {
		int32_t (*api)(int32_t);
		int32_t value;
		const char *op, *key, *stored;
	} cases[] = {
		{ptzfc_set_focus_sensitivity, 2, "set_focus_sensitivity 2", "AFSEN", "2"},
		{ptzfc_set_focus_mode, 1, "set_auto_focus_mode 1", "FOCUS", "1"},
		{ptzfc_set_auto_focus_search, 3, "set_auto_focus_search 3", "AutoFocusSearch", "3"},
		{ptzfc_set_focus_near_limit, 5, "set_focus_near_limit 5", "NEARLIMIT", "4"},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.op);
		// Needed for each case, since the comparison below is with the whole list and expects
		// exactly one call.
		clear_record();
		EXPECT_EQ(k.api(k.value), 0);
		EXPECT_EQ(calls(), (std::vector<std::string>{k.op}));
		EXPECT_EQ(value(k.key), k.stored);
	}
	// The centre keeps the module's number, not the stored 4.
	EXPECT_EQ(c->near_limit, 5);

	/* A module that refuses: -1 and nothing stored. */
	set_answer(-2);
	// The module's -2 reaches the caller as -1, and the 9 does not replace the 2 stored earlier.
	EXPECT_EQ(ptzfc_set_focus_sensitivity(9), -1);
	EXPECT_EQ(value("AFSEN"), "2");
	/* Without a focus module. */
	c->focus_handler = nullptr;
	EXPECT_EQ(ptzfc_set_focus_mode(0), -1);
	EXPECT_EQ(value("FOCUS"), "1");
}

TEST_F(PtzSettings, RestoreLastFocusSettingOnlyAfterTracking)
{
	// Only the LAST. copies are given. The plain keys start out missing, so finding them later
	// proves that the restore wrote them.
	start({{"ai.plugin", "1"},
	       {"AUTO_MODE", "49"},
	       {"AUTO_MODE_STATUS", "1"},
	       {"LAST.FOCUS", "1"},
	       {"LAST.AFSEN", "2"},
	       {"LAST.AutoFocusSearch", "0"},
	       {"LAST.NEARLIMIT", "4"},
	       {"LAST.PTMOVEFOCUSMODE", "1"}});
	// With AUTO_MODE at 49 the call returns 49 and touches nothing; changing that one key to 50 is
	// enough to let the restore run.
	EXPECT_EQ(ptzfc_restore_last_focus_setting(), 49);
	EXPECT_TRUE(calls().empty());
	{
		std::lock_guard l(lock);
		values["AUTO_MODE"] = "50";
	}
	EXPECT_EQ(ptzfc_restore_last_focus_setting(), 0);
	// The order is part of the check: focus mode first, then sensitivity, search and near limit.
	// LAST.NEARLIMIT is 4 and goes out as 5, the reverse of the step taken when storing.
	EXPECT_EQ(calls(), (std::vector<std::string>{"set_auto_focus_mode 1", "set_focus_sensitivity 2",
						     "set_auto_focus_search 0", "set_focus_near_limit 5"}));
	EXPECT_EQ(value("NEARLIMIT"), "4");
	EXPECT_EQ(value("PTMOVEFOCUSMODE"), "1");
	// The stored 1 becomes 3 in the centre, the same mapping as in the table of
	// MoveFocusModeAndPresetPositionMode.
	EXPECT_EQ(c->pt_move_focus_mode, 3);
}

TEST_F(PtzSettings, HeadSettingsFollowTheirResultRules)
{
	start({{"PTZ_TurboSpeed", "1"}});
	set_answer(-1);
	// With an operation present, a refusal keeps the old value in the store; contrast the missing
	// operation further down, where the value is stored.
	EXPECT_EQ(ptzfc_set_turbo_speed(0), -1);
	EXPECT_EQ(value("PTZ_TurboSpeed"), "1");
	set_answer(0);
	EXPECT_EQ(ptzfc_set_turbo_speed(0), 0);
	EXPECT_EQ(value("PTZ_TurboSpeed"), "0");
	/* No head offers it: stored all the same. */
	c->pan_handler->ops.set_turbo_speed = nullptr;
	EXPECT_EQ(ptzfc_set_turbo_speed(2), 0);
	EXPECT_EQ(value("PTZ_TurboSpeed"), "2");

	/* The last answer decides, 1 counts as done; without a head -1. */
	set_answer(1);
	EXPECT_EQ(ptzfc_set_motor_power_saving(1), 0);
	EXPECT_EQ(value("MotoPowerSaving"), "1");
	// Marks the head as absent while its handler and fakes stay in place, so the -1 results below
	// come from this flag.
	c->pan_tilt_present = 0;
	EXPECT_EQ(ptzfc_set_motor_power_saving(0), -1);
	EXPECT_EQ(value("MotoPowerSaving"), "1");
	int32_t angle = 0;
	// Both reads are made with the head absent, one with and one without a place for the result.
	EXPECT_EQ(ptzfc_read_pitch_angle(&angle), -1);
	EXPECT_EQ(ptzfc_read_pitch_angle(nullptr), -1);
}

TEST_F(PtzSettings, MoveFocusModeAndPresetPositionMode)
{
	start();
	// Values 0, 1 and 2 map to modes 2, 3 and 1; for 1 nothing is sent to the module. An unknown 9
	// gives move mode 0 and leaves the working mode alone. A 5 in `working` marks the rows where
	// the old mode must survive.
	const struct {
		int32_t value;
		int32_t answer;
		std::vector<std::string> sent;
		int32_t working, pt_mode;
	} cases[] = {
		{0, 0, {"set_focus_working_mode 2"}, 2, 2},
		{1, 0, {}, 3, 3},
		{2, 0, {"set_focus_working_mode 1"}, 1, 1},
		{2, -1, {"set_focus_working_mode 1"}, 5, 1}, /* refused: working mode kept */
		{9, 0, {}, 5, 0},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.value);
		clear_record();
		set_answer(k.answer);
		// Picks a start value that makes the outcome visible. Rows expecting 5 begin at 5 and must
		// stay there; the others begin at -1 and must change. In the row {2, -1} the module
		// refuses, so the working mode stays 5 while the move mode still becomes 1.
		c->focus_working_mode = k.working == 5 ? 5 : -1;
		// The result is 0 and the value is stored in each row, even when the module refuses or the
		// value is unknown.
		EXPECT_EQ(ptzfc_set_pt_move_focus_mode(k.value), 0);
		EXPECT_EQ(calls(), k.sent);
		EXPECT_EQ(c->focus_working_mode, k.working);
		EXPECT_EQ(c->pt_move_focus_mode, k.pt_mode);
		EXPECT_EQ(value("PTMOVEFOCUSMODE"), std::to_string(k.value));
	}
	// Mode 2 is stored as "0" although the centre keeps 2, so the stored text alone does not tell
	// what was passed in.
	EXPECT_EQ(ptzfc_set_preset_position_mode(2), 0);
	EXPECT_EQ(value("PRESETPOSITION"), "0");
	EXPECT_EQ(c->preset_position_mode, 2);
	EXPECT_EQ(ptzfc_set_preset_position_mode(1), 0);
	EXPECT_EQ(value("PRESETPOSITION"), "1");
}

TEST_F(PtzSettings, WorkingModeQueryNeedsFirmware323)
{
	start();
	// A process-wide number, put back at the end so that later tests see the value they would have
	// had.
	const int64_t saved = visca_fw_version_number;
	int32_t out = -5;
	visca_fw_version_number = 3220000;
	// With the older firmware the call returns 0 as well, so success cannot be told from the
	// result. The printed text and the untouched -5 show that the module was not asked.
	testing::internal::CaptureStdout();
	EXPECT_EQ(ptzfc_get_focus_working_mode(1, &out), 0);
	EXPECT_NE(testing::internal::GetCapturedStdout().find("No"), std::string::npos);
	EXPECT_EQ(out, -5);
	visca_fw_version_number = 3230000;
	EXPECT_EQ(ptzfc_get_focus_working_mode(1, &out), 0);
	EXPECT_EQ(out, 7);
	// The firmware number is now high enough, so the -1 comes from the missing handler.
	c->focus_handler = nullptr;
	EXPECT_EQ(ptzfc_get_focus_working_mode(1, &out), -1);
	visca_fw_version_number = saved;
}

TEST_F(PtzSettings, LensInitializeTextUntilZoomCompletes)
{
	start();
	EXPECT_EQ(ptzfc_initialize_lens(1), -1); /* centre not initialised yet */
	c->initialised = 1;
	// The result is left unchecked here; the test looks at the text and the flag the call sets.
	ptzfc_initialize_lens(1);
	EXPECT_EQ(value("preset.name"), "Lens Initialize");
	EXPECT_EQ(ptzfc_lens_init_osd_flag.load(), 1);
	ptzfc_moving_completed_callback(1, 0, 4, 0, nullptr); /* focus only: stays */
	EXPECT_EQ(ptzfc_lens_init_osd_flag.load(), 1);
	// 5 is 4 with the lowest bit added. Only with that bit does the callback clear the flag and
	// the text.
	ptzfc_moving_completed_callback(1, 0, 5, 0, nullptr);
	EXPECT_EQ(ptzfc_lens_init_osd_flag.load(), 0);
	// The key is emptied, not removed, otherwise value() would give "(none)".
	EXPECT_EQ(value("preset.name"), "");
}

/* ---- flip, mirror and EIS ---- */

TEST_F(PtzSettings, FlipModeTwoTurnsHeadAndReadsPositionsElevenTimes)
{
	/* The head's settling pauses pass on the test clock. */
	clock.emplace(running_test_clock::live_threads);
	start();
	EXPECT_EQ(ptzfc_set_flip_mode(0, 2), 0);
	const auto sent = calls();
	// Compares the first four calls only, since the settling head may add more at any moment. The
	// min() keeps the iterator inside a list that came out shorter, so the comparison fails
	// cleanly instead of reading past the end.
	const std::vector<std::string> head(sent.begin(), sent.begin() + std::min<size_t>(sent.size(), 4));
	EXPECT_EQ(head, (std::vector<std::string>{"set_flip_angle 90", "set_flip_down_limit 0",
						  "set_mechanical_flip_mode 2", "set_digital_flip 0"}));
	EXPECT_EQ(commands(), (std::vector<std::string>{"/usr/local/bin/test_vin -m 0", "/etc/init.d/settvout &"}));
	EXPECT_EQ(ptzfc_vin_mirror_mode.load(), 0);
	EXPECT_EQ(c->flip_mode, 2);
	/* One read in the job, then eleven while the head settles. */
	ASSERT_TRUE(wait_until([] { return reads() >= 12; }));
	// Waits on the platform clock while the test clock runs on, giving a thirteenth read the
	// chance to appear before the exact count is checked.
	plat_sleep_us(200000);
	EXPECT_EQ(reads(), 12);

	/* A head refusing the flip: -1, mode and picture left alone. */
	clear_record();
	set_answer(-1);
	// The mode was 2 before and must still be 2, with no command run: the head is asked before the
	// picture is changed.
	EXPECT_EQ(ptzfc_set_flip_mode(0, 3), -1);
	EXPECT_EQ(c->flip_mode, 2);
	EXPECT_TRUE(commands().empty());
	EXPECT_EQ(ptzfc_set_flip_mode(4, 3), PTZF_NOT_HANDLED);
}

TEST_F(PtzSettings, ElectronicFlipFollowsTheTiltPastTheVertical)
{
	start();
	// The picture is turned over strictly between 9000 and 27000, so both limits count as off:
	// 9001 on, 9000 off, 27000 off, 26999 on. The third step expects no commands because the flip
	// is already off from the second; the steps depend on their order.
	const struct {
		int32_t tilt;
		std::vector<std::string> lines;
		int32_t on;
	} steps[] = {
		{9001, {"/usr/local/bin/test_vin -m 3", "/etc/init.d/settvout &"}, 1},
		{9000, {"/usr/local/bin/test_vin -m 0", "/etc/init.d/settvout &"}, 0},
		{27000, {}, 0},
		{26999, {"/usr/local/bin/test_vin -m 3", "/etc/init.d/settvout &"}, 1},
	};
	for (const auto &k : steps) {
		SCOPED_TRACE(k.tilt);
		clear_record();
		set_tilt(k.tilt);
		// Setting the same mode again makes the job read the tilt and compare it with the present
		// flip; commands follow only when that changes.
		EXPECT_EQ(ptzfc_set_flip_mode(0, 1), 0);
		EXPECT_EQ(commands(), k.lines);
		EXPECT_EQ(c->stream[0].digital_flip, k.on);
		EXPECT_EQ(ptzfc_vin_mirror_mode.load(), k.on ? 3 : 0);
	}
	/* A later read at the same tilt changes nothing; one back up does. */
	clear_record();
	ptzfc_position pos;
	// Left at 26999 by the last step, with the flip on, so this read finds nothing to do.
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_GET_PTZF_POS, 0, &pos, 1, 0), 0);
	EXPECT_TRUE(commands().empty());
	// 45 degrees lies below the 9000 limit, so the plain position read, without a new flip
	// setting, turns the picture back.
	set_tilt(4500);
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_GET_PTZF_POS, 0, &pos, 1, 0), 0);
	EXPECT_EQ(commands(), (std::vector<std::string>{"/usr/local/bin/test_vin -m 0", "/etc/init.d/settvout &"}));
	EXPECT_EQ(value("CAMERA_FLIP"), "(none)"); /* never saved by the follow-up */
}

TEST_F(PtzSettings, DigitalFlipCommandsByModuleAndModel)
{
	// The last column is the mirror mode the centre remembers, which need not equal the number
	// after -m: model 288 runs "-m 3" but keeps 0. The --cvbs line appears only where sensor0.ntsc
	// is stored, with 480i for 1 and 576i for 0. The two-mount rows run a single command, chosen
	// by PTZMOUNT.
	const struct {
		const char *zoom;
		std::map<std::string, std::string> values;
		int32_t on;
		std::vector<std::string> lines;
		int32_t mirror;
	} cases[] = {
		{"Tavik_R8146_30X_2M", {}, 0, {"/usr/local/bin/test_vin -m 0", "/etc/init.d/settvout &"}, 0},
		{"Tavik_Molvex_25X", {{"MODEL_TYPE", "288"}, {"sensor0.ntsc", "1"}}, 1,
		 {"/usr/local/bin/test_vin -m 3", "/usr/local/bin/test_vout --cvbs 480i --vf n", "/etc/init.d/settvout &"}, 0},
		{"Tavik_Molvex_25X", {{"MODEL_TYPE", "200"}, {"sensor0.ntsc", "0"}}, 1,
		 {"/usr/local/bin/test_vin -m 0", "/usr/local/bin/test_vout --cvbs 576i --vf n", "/etc/init.d/settvout &"}, 0},
		{"Tavik_Molvex_25X", {{"MODEL_TYPE", "200"}, {"WEB_LOGO", "3"}, {"sensor0.ntsc", "0"}}, 0,
		 {"/usr/local/bin/test_vin -m 3", "/usr/local/bin/test_vout --cvbs 576i --vf n", "/etc/init.d/settvout &"}, 3},
		{"Tavik_Molvex_25X", {{"MODEL_TYPE", "200"}, {"WEB_LOGO", "74"}}, 0,
		 {"/usr/local/bin/test_vin -m 0", "/etc/init.d/settvout &"}, 3},
		{"Tavik_Molvex_25X", {{"FEATURE_SYS_TWO_MOUNT", "1"}, {"PTZMOUNT", "0"}}, 0, {"/usr/local/bin/test_vin -m 3"}, 3},
		{"Tavik_Molvex_25X", {{"FEATURE_SYS_TWO_MOUNT", "1"}, {"PTZMOUNT", "1"}}, 0, {"/usr/local/bin/test_vin -m 0"}, 0},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(testing::Message() << k.zoom << " on " << k.on << " " << k.lines.size());
		// A fresh centre for each row, as both the zoom module and the store contents are fixed
		// when it starts. The close at the end of the loop body must come before the next start().
		start(k.values, k.zoom);
		// The second field carries the wanted flip state.
		ptzfc_setting_record r = {1, k.on, 0, 0};
		EXPECT_EQ(ptzfc_post(1, PTZF_JOB_SET_DIGITAL_FLIP_STATUS, 0, &r, 1, 0), 0);
		EXPECT_EQ(commands(), k.lines);
		EXPECT_EQ(ptzfc_vin_mirror_mode.load(), k.mirror);
		EXPECT_EQ(value("CAMERA_FLIP"), std::to_string(k.on)); /* the job saves */
		EXPECT_EQ(c->stream[0].saved_digital_flip, k.on);
		ptzfc_close();
	}
	start();
	ptzfc_setting_record r = {1, 1, 0, 0};
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_SET_DIGITAL_FLIP_STATUS, 4, &r, 1, 0), PTZF_NOT_HANDLED);
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_SET_DIGITAL_FLIP_STATUS, 0, nullptr, 1, 0), PTZF_NOT_HANDLED);
	set_answer(-1); /* a head refusing the digital flip: nothing run */
	// The command list has not been cleared since start(), so finding it empty covers the two jobs
	// above that were not handled as well.
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_SET_DIGITAL_FLIP_STATUS, 0, &r, 1, 0), -1);
	EXPECT_TRUE(commands().empty());
}

TEST_F(PtzSettings, ResetDigitalFlipSavesOff)
{
	// Starts with the flip stored as on, so the "0" below can only come from the reset.
	start({{"CAMERA_FLIP", "1"}});
	EXPECT_EQ(ptzfc_reset_digital_flip(), 0);
	EXPECT_EQ(commands(), (std::vector<std::string>{"/usr/local/bin/test_vin -m 0", "/etc/init.d/settvout &"}));
	EXPECT_EQ(value("CAMERA_FLIP"), "0");
	EXPECT_EQ(ptzfc_vin_mirror_mode.load(), 0);
}

TEST_F(PtzSettings, EisOnlyWhereAvailable)
{
	// Rows differ in the factory switch, the HDR state and the stored wish. Where EIS is not
	// available the result is still 0 but the wish is rewritten to "0"; in the last row the job
	// fails and the wish stays "1".
	const struct {
		std::map<std::string, std::string> values;
		int32_t result;
		std::vector<std::string> lines;
		const char *eis;
	} cases[] = {
		/* HDR on or no factory EIS: the setting goes off, nothing runs. */
		{{{"factory.ptz.eis", "1"}, {"sensor0.hdr", "1"}, {"EIS", "1"}}, 0, {}, "0"},
		{{{"factory.ptz.eis", "0"}, {"sensor0.hdr", "0"}, {"EIS", "1"}}, 0, {}, "0"},
		{{{"factory.ptz.eis", "1"}, {"sensor0.hdr", "0"}, {"EIS", "0"}}, 0, {"echo 0 > /tmp/eis_on_off"}, "0"},
		/* Wanted, but no video driver tells the buffer's size here. */
		{{{"factory.ptz.eis", "1"}, {"sensor0.hdr", "0"}, {"EIS", "1"}}, -1, {}, "1"},
	};
	for (const auto &k : cases) {
		start(k.values);
		EXPECT_EQ(ptzfc_execute_eis(), k.result);
		EXPECT_EQ(commands(), k.lines);
		EXPECT_EQ(value("EIS"), k.eis);
		ptzfc_close();
	}
}

/* ---- click-to-centre ---- */

TEST(PtzCentrePoint, GeometryOfAClick)
{
	// Pan and tilt are in hundredths of a degree, the click in percent of the picture with 50/50
	// as its centre. A bottom click raises the tilt by about 1700, half of the 34 degree view. In
	// the wrap row, about 31 degrees left of 100 is near -3000, which becomes about 33000. With
	// the flip, 20000 + 18000 - 36000 gives pan 2000, and 18000 - 1000 gives tilt 17000.
	const struct {
		int32_t pan, tilt, x, y, flip;
		int32_t pan_lo, pan_hi, tilt_lo, tilt_hi;
	} cases[] = {
		{9000, 0, 50, 50, 0, 9000, 9000, 0, 0},		/* the centre: no move */
		{9000, 0, 100, 50, 0, 12050, 12150, 0, 0},	/* right edge: about 31 degrees */
		{9000, 0, 0, 50, 0, 5850, 5950, 0, 0},		/* left edge */
		{9000, 0, 50, 100, 0, 9000, 9000, 1650, 1750},	/* bottom edge: about half the view */
		{9000, 0, 50, 0, 0, 9000, 9000, -1750, -1650},	/* top edge */
		{100, 0, 0, 50, 0, 32900, 33000, 0, 0},		/* wraps below 0 */
		/* Flipped past the vertical: the same direction seen from the other
		 * side, pan turned half round and the tilt mirrored. */
		{17000, 1000, 50, 50, 1, 35000, 35000, 17000, 17000},
		{20000, 1000, 50, 50, 1, 2000, 2000, 17000, 17000},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(testing::Message() << k.pan << "/" << k.tilt << " " << k.x << "/" << k.y << " flip " << k.flip);
		int32_t pan = 0, tilt = 0;
		// The two floats are the view's width and height in degrees, unlike the angles around
		// them.
		ptzfc_center_point_angles(k.pan, k.tilt, 60.0f, 34.0f, k.x, k.y, k.flip, &pan, &tilt);
		EXPECT_GE(pan, k.pan_lo);
		EXPECT_LE(pan, k.pan_hi);
		EXPECT_GE(tilt, k.tilt_lo);
		EXPECT_LE(tilt, k.tilt_hi);
	}
	/* Far outside the view's circle: no root, still a finite answer. */
	int32_t pan = -1, tilt = -1;
	ptzfc_center_point_angles(9000, 0, 60.0f, 34.0f, 10000, 10000, 0, &pan, &tilt);
	// Pan was set to -1 beforehand, so a call that left it unwritten would fail here.
	EXPECT_GE(pan, 0);
	EXPECT_LT(pan, 36000);
}

TEST_F(PtzSettings, ClickMovesTheHeadOncePerJob)
{
	/* The job's waits on a silent head pass on the test clock. */
	clock.emplace(running_test_clock::live_threads);
	start();
	c->initialised = 1;
	// Gives the centre a job handler for mode 0; the empty entry at the end of the test takes it
	// away again.
	ptzfc_register_mode(0, {.job = ptzfc_manual_mode, .completed = nullptr, .regular_check = nullptr});
	{
		std::lock_guard l(g.lock);
		g.zoom = 100000; /* beyond the table: its last entry */
	}
	// A 0 only says that the job was taken. The move happens later on the centre's thread, hence
	// the wait.
	ASSERT_EQ(ptzfc_center_on_point(0, 100, 50, 30), 0);
	ASSERT_TRUE(wait_until([] {
		auto v = calls();
		// Matches the start of the text only, because the target angle depends on the last entry
		// of the field-of-view table.
		return std::any_of(v.begin(), v.end(), [](const std::string &s) { return s.rfind("pan_absolute", 0) == 0; });
	}));

	/* A burst while the head does not answer its position: the job holds
	 * the queue, the others are dropped. */
	clear_record();
	// Fails without filling in a position, which keeps the job waiting for an answer.
	c->pan_handler->ops.get_pan_tilt_position = [](void *, uint64_t, void *) { return -1; };
	int32_t accepted = 0;
	for (int i = 0; i < 10; i++)
		accepted += ptzfc_center_on_point(0, 80, 50, 30) == 0;
	// How many get in depends on timing, so the test gives limits only: at least the first is
	// taken and at least one is turned away.
	EXPECT_GE(accepted, 1);
	EXPECT_LT(accepted, 10);
	/* The job gives up on a silent head: nothing moves. */
	ASSERT_TRUE(wait_until([&] { return ptzfc_center_on_point(0, 80, 50, 30) == 0; }));
	// Waits for a further job to go through before looking at the list, so that an empty list is
	// not simply one read too early.
	ASSERT_TRUE(wait_until([&] { return ptzfc_post(1, PTZF_JOB_RESET_PROTOCOL, 1, nullptr, 1, 0) == 0; }));
	EXPECT_TRUE(calls().empty());

	/* Without a field-of-view table the job refuses. */
	c->fov_table = nullptr;
	// Table and length are cleared together, as a length without its table would lead to reads
	// through a null pointer.
	c->fov_length = 0;
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_CENTER_ON_POINT, 0, nullptr, 1, 0), -1);
	ptzfc_register_mode(0, {});
}


/* ---- PTZ privacy masks ---- */

TEST(PtzMaskProjection, RectanglesOnTheView)
{
	// The last field is the mirror mode; the mirrored cases differ from this view in that field
	// alone.
	const ptzf_privacy_view plain = {1920, 1079, 0, 0, 0, 0};
	const struct {
		const char *what;
		ptzf_privacy_view view;
		float pc, tc, pm, tm, w, h;
		int32_t visible;
		ptzf_privacy_rect rect;
	} cases[] = {
		/* At the centre: half-sizes twice the units, no widening. */
		{"centred", plain, 0, 0, 0, 0, 10, 5, 1, {940, 529, 980, 549}},
		{"mirrored sensor, centred", {1920, 1079, 0, 0, 0, 3}, 0, 0, 0, 0, 10, 5, 1, {940, 529, 980, 549}},
		{"behind the camera", plain, 0, 0, 180, 0, 10, 5, 0, {}},
		{"far to the side", plain, 0, 0, 60, 0, 10, 5, 0, {}},
		{"half-width capped at 960", plain, 0, 0, 0, 0, 500, 5, 1, {0, 529, 1920, 549}},
		{"full height", plain, 0, 0, 0, 0, 10, 269, 1, {940, 1, 980, 1077}},
	};
	for (const auto &k : cases) {
		SCOPED_TRACE(k.what);
		ptzf_privacy_rect r = {-1, -1, -1, -1};
		// The first 53 by 41 is the view now, the second the view when the mask was placed; equal
		// pairs mean no scaling. The mask 60 degrees off is outside because half the view is only
		// 26.5.
		ASSERT_EQ(ptzf_privacy_project_mask(k.view, k.pc, k.tc, 53, 41, k.pm, k.tm, 53, 41, k.w, k.h, &r), k.visible);
		if (!k.visible)
			continue;
		EXPECT_EQ(r.x1, k.rect.x1);
		EXPECT_EQ(r.y1, k.rect.y1);
		EXPECT_EQ(r.x2, k.rect.x2);
		EXPECT_EQ(r.y2, k.rect.y2);
	}
	/* A mask a little right of the view lands right of the centre (left
	 * with a mirrored sensor), widened outwards. */
	ptzf_privacy_rect right = {}, mirrored = {};
	// 980 and 40 are the right end and the width of the centred mask above, so this one must lie
	// wholly beyond it and be wider.
	ASSERT_EQ(ptzf_privacy_project_mask(plain, 0, 0, 53, 41, 10, 0, 53, 41, 10, 5, &right), 1);
	EXPECT_GT(right.x1, 980);
	EXPECT_GT(right.x2 - right.x1, 40);
	ASSERT_EQ(ptzf_privacy_project_mask({1920, 1079, 0, 0, 0, 3}, 0, 0, 53, 41, 10, 0, 53, 41, 10, 5, &mirrored), 1);
	EXPECT_LT(mirrored.x2, 940);
	/* Zoomed in twice as far as the mask was placed: twice the size. */
	ptzf_privacy_rect zoomed = {};
	// Both fields of view are halved, so the 20 pixels to each side become 40 and the width 80.
	ASSERT_EQ(ptzf_privacy_project_mask(plain, 0, 0, 26.5f, 20.5f, 0, 0, 53, 41, 10, 5, &zoomed), 1);
	EXPECT_EQ(zoomed.x2 - zoomed.x1, 80);
	/* Fields of view that are not usable draw nothing. */
	EXPECT_EQ(ptzf_privacy_project_mask(plain, 0, 0, 0, 41, 0, 0, 53, 41, 10, 5, &zoomed), 0);
}

// The mask code has its own command hook. Forwarding to the same recorder puts its lines into
// commands() in the order they were run, among those of the centre.
int record_mask_command(const char *command) { return record_command(command); }

TEST_F(PtzSettings, MaskToolLinesAndRedrawRules)
{
	start();
	ptzf_privacy_test_set_system(record_mask_command);
	// Gives the mask code a picture size, as no video driver can be asked. The frame positions
	// below are worked out from it.
	ptzf_privacy_test_set_buffer_size(1920, 1080);
	EXPECT_EQ(ptzf_privacy_set_mask_color(10), 0);
	EXPECT_EQ(ptzf_privacy_set_mask_color(20), 0); /* outside the table: black */
	// One unit is four pixels and the frame is centred: width 40 gives 160 at x = (1920 - 160) / 2
	// = 880. Height 269 is drawn as the full 1080. The next call gives 128 by 96 at 896, 492.
	EXPECT_EQ(ptzf_privacy_draw_edit_frame(40, 269), 0);
	EXPECT_EQ(ptzf_privacy_draw_edit_frame(32, 24), 0);
	EXPECT_EQ(commands(), (std::vector<std::string>{
				      "/usr/local/bin/test_privacymask -x0 -y0 -Y29 -U255 -V107 -w1 -h1",
				      "/usr/local/bin/test_privacymask -x0 -y0 -Y0 -U128 -V128 -w1 -h1",
				      "/usr/local/bin/test_privacymask -x880 -y0 -w160 -h1080",
				      "/usr/local/bin/test_privacymask -x896 -y492 -w128 -h96",
			      }));

	/* No video driver here: a redraw that tries to draw says so. */
	c->masks[0] = {1, 10, 4, 0, 1, 0, 0, 0};
	/* The last zoom drawn is kept across a forgotten place: make it one
	 * the steps below do not use, whatever ran in this process before. */
	ptzf_privacy_update_by_position(7, 7, 3);
	// The repeat is needed: the first call at a new place does not yet keep its zoom, the second
	// one does, as the steps at 100, 0, 0 below also show.
	ptzf_privacy_update_by_position(7, 7, 3);
	ptzf_privacy_forget_position();
	// Tells whether a redraw was attempted by its error message on stdout. True means that the
	// rules asked for drawing, not that anything was drawn.
	auto redraw_tried = [](int32_t pan, int32_t tilt, int32_t zoom) {
		testing::internal::CaptureStdout();
		ptzf_privacy_update_by_position(pan, tilt, zoom);
		return testing::internal::GetCapturedStdout().find("draw_mask_main init error") != std::string::npos;
	};
	// An unset position is not a place, so nothing is drawn for it.
	EXPECT_FALSE(redraw_tried(PTZF_UNSET_POSITION, PTZF_UNSET_POSITION, 0));
	EXPECT_TRUE(redraw_tried(100, 0, 0));
	EXPECT_TRUE(redraw_tried(100, 0, 0));  /* a new place keeps its zoom the next time */
	EXPECT_FALSE(redraw_tried(100, 0, 0)); /* nothing changed */
	EXPECT_TRUE(redraw_tried(100, 0, 5));  /* the zoom alone */
	const float saved = ptzfc_digital_zoom_ratio;
	ptzfc_digital_zoom_ratio = 2.0f;
	EXPECT_FALSE(redraw_tried(100, 0, 9)); /* zoom alone under digital zoom */
	ptzfc_digital_zoom_ratio = saved;
	/* Without a field-of-view table nothing is drawn. */
	c->fov_table = nullptr;
	c->fov_length = 0;
	// The pan is new and would ask for a redraw, so the missing table is what stops it.
	EXPECT_FALSE(redraw_tried(200, 0, 0));
	// Both hooks belong to the process, not to the centre, and would otherwise stay in force for
	// the tests that follow.
	ptzf_privacy_test_set_system(nullptr);
	ptzf_privacy_test_set_buffer_size(0, 0);
}

TEST_F(PtzSettings, MaskTableLoadsAtStart)
{
	/* The start-up's pauses (the module versions asked again, the head's
	 * settings a second apart) pass on the test clock: the centre's two
	 * queues and this thread. */
	clock.emplace(2);
	// Key numbers count from 1, table entries from 0, so _01 lands in masks[0]. The stored height
	// is one more than the one used: 31 loads as 30, while the width 40 is taken as it is. A place
	// is written as pan, tilt and zoom with commas.
	start({{"MaskSet_01", "1"},
	       {"MaskEnable_01", "1"},
	       {"MaskHsize_01", "40"},
	       {"MaskVsize_01", "31"},
	       {"PTZF_MaskPos_01", "1200,-300,7"},
	       {"MaskSet_02", "1"},
	       {"PTZF_MaskPos_02", "12,x,3"},
	       {"MaskSet_17", "1"}});
	ptzfc_start_service();
	const ptzfc_privacy_mask &m = c->masks[0];
	EXPECT_EQ(m.set, 1);
	EXPECT_EQ(m.enable, 1);
	EXPECT_EQ(m.width, 40);
	EXPECT_EQ(m.height, 30);
	EXPECT_EQ(m.pan, 1200);
	EXPECT_EQ(m.tilt, -300);
	EXPECT_EQ(m.zoom, 7);
	EXPECT_EQ(c->masks[1].set, 0); /* unreadable place: not drawn */
	EXPECT_EQ(c->masks[16].set, 0); /* only 16 are used */
}


/* ---- the privacy-mask form ---- */

int32_t fake_mask_enable(void *, uint64_t, int32_t mask, int32_t enable, int32_t)
{
	// The mask fakes note their numbers and succeed whatever g.answer holds. The trailing number
	// is dropped, as in the other fakes.
	note("mask_enable " + std::to_string(mask) + " " + std::to_string(enable));
	return 0;
}
int32_t fake_mask_all_disable(void *, uint64_t, int32_t)
{
	note("mask_all_disable");
	return 0;
}
int32_t fake_mask_colour(void *, uint64_t, int32_t mask, int32_t current, int32_t primary, int32_t)
{
	note("mask_colour " + std::to_string(mask) + " " + std::to_string(current) + " " + std::to_string(primary));
	return 0;
}
int32_t fake_mask_size(void *, uint64_t, int32_t mask, int32_t is_new, int32_t w, int32_t h, int32_t)
{
	note("mask_size " + std::to_string(mask) + " " + std::to_string(is_new) + " " + std::to_string(w) + " " +
	     std::to_string(h));
	return 0;
}
int32_t fake_mask_place(void *, uint64_t, int32_t mask, int32_t pan, int32_t tilt, int32_t zoom, int32_t)
{
	note("mask_place " + std::to_string(mask) + " " + std::to_string(pan) + " " + std::to_string(tilt) + " " +
	     std::to_string(zoom));
	return 0;
}

// Looks a form field up for the code under test: null means that the field was not sent, which
// differs from an empty one. The pointer belongs to the map, so it holds only as long as the map
// is neither changed nor destroyed.
const char *form_param(void *source, const char *name)
{
	auto *m = static_cast<std::map<std::string, std::string> *>(source);
	auto it = m->find(name);
	return it == m->end() ? nullptr : it->second.c_str();
}

// Adds the module's mask operations and the mask code's hooks to the base fixture, and a helper
// that sends one form and returns the reply text. Tests must begin with start_with_masks() and not
// start(), as the latter leaves the mask operations empty.
class PtzMaskForm : public PtzSettings {
protected:
	void start_with_masks(std::map<std::string, std::string> v = {})
	{
		// Must come first: start() empties the operation table, which would remove the mask fakes
		// set below.
		start(std::move(v));
		ptzfc_protocol_ops &o = c->pan_handler->ops;
		o.set_privacy_mask_enable = fake_mask_enable;
		o.set_privacy_mask_all_disable = fake_mask_all_disable;
		o.set_privacy_mask_color = fake_mask_colour;
		o.set_privacy_mask_width_height = fake_mask_size;
		o.set_privacy_mask_pos_info = fake_mask_place;
		// Set by hand because these tests do not run ptzfc_start_service().
		c->initialised = 1;
		ptzfc_register_mode(0, {.job = ptzfc_manual_mode, .completed = nullptr, .regular_check = nullptr});
		ptzf_privacy_test_set_system(record_mask_command);
		ptzf_privacy_test_set_buffer_size(1920, 1080);
	}

	// Clears the record first, so calls() and commands() afterwards belong to this one form. A
	// result of 0 is expected for each form, including those with unusable values.
	std::string form(std::map<std::string, std::string> params, int32_t room = 512)
	{
		clear_record();
		// One byte more than the room announced, all zero, so the text is terminated even if the
		// call fills the whole room.
		std::vector<char> reply(static_cast<size_t>(room) + 1, '\0');
		EXPECT_EQ(ptzfc_privacy_mask_form(form_param, &params, reply.data(), room), 0);
		return reply.data();
	}

	void TearDown() override
	{
		// The additions are undone first; the base class then closes the centre.
		ptzfc_register_mode(0, {});
		ptzf_privacy_test_set_system(nullptr);
		ptzf_privacy_test_set_buffer_size(0, 0);
		PtzSettings::TearDown();
	}
};

// Looks for the whole text of an entry, not a part, and ignores order and other entries.
bool has(const std::vector<std::string> &v, const std::string &s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST_F(PtzMaskForm, EditDrivesTheHeadToAStoredMask)
{
	start_with_masks({{"MaskHsize_03", "40"}, {"MaskVsize_03", "31"}});
	// Mask 3 of the form is entry 2. Its place, pan 12000 and tilt 500, is where the head is
	// expected to go, at speed 90.
	c->masks[2] = {1, 40, 30, 0, 1, 12000, 500, 30};
	form({{"Mask_Edit", "3"}});
	const auto sent = calls();
	EXPECT_TRUE(has(sent, "pan_absolute 12000 90"));
	EXPECT_TRUE(has(sent, "tilt_absolute 500 90"));
	const auto lines = commands();
	ASSERT_FALSE(lines.empty());
	// The masks must be off before the frame is shown, hence the check on the first line. The
	// frame is 40 by 30 units of four pixels, 160 by 120, centred at 880, 480.
	EXPECT_EQ(lines[0], "/usr/local/bin/test_privacymask --disable");
	EXPECT_TRUE(has(lines, "/usr/local/bin/test_privacymask -x880 -y480 -w160 -h120"));
	EXPECT_EQ(c->mask_edit_index, 2);
	EXPECT_EQ(c->masks[2].set, 0); /* being placed again */
}

TEST_F(PtzMaskForm, NewMaskColoursAndSize)
{
	start_with_masks();
	// MaskNo counts from 1, so the calls below name entry 2. The primary colour 14 reaches the
	// module as 127, and the height 30 as 29; the reply repeats the form's own numbers.
	const std::string reply = form({{"MaskNo", "3"},
				       {"MaskColorCurrent", "1"},
				       {"MaskColorPrimary", "14"},
				       {"MaskWidth", "40"},
				       {"MaskHeight", "30"}});
	EXPECT_NE(reply.find("MaskNo=3\r\n"), std::string::npos);
	EXPECT_NE(reply.find("MaskColorPrimary=14\r\n"), std::string::npos);
	const auto sent = calls();
	EXPECT_TRUE(has(sent, "mask_colour 2 1 127"));
	EXPECT_TRUE(has(sent, "mask_size 2 1 40 29"));
	// A new mask is placed where the head stands, here the 9000, 0, 0 set by start().
	EXPECT_TRUE(has(sent, "mask_place 2 9000 0 0"));
	EXPECT_TRUE(has(commands(), "/usr/local/bin/test_privacymask -x0 -y0 -Y50 -U128 -V128 -w1 -h1"));
	EXPECT_EQ(value("MaskColorCurrent"), "1");
	EXPECT_EQ(c->masks[2].width, 40);
	EXPECT_EQ(c->masks[2].height, 29);
}

TEST_F(PtzMaskForm, EnableStoresAtTheCurrentPosition)
{
	start_with_masks();
	// MaskEnableNo counts from 0, unlike MaskNo: 2 is stored under _03. With DispMaxGroup at 1 the
	// place is stored as zeros and not taken from the head; the second form, with 0, takes it.
	form({{"MaskEnableNo", "2"}, {"MaskEnable_State", "1"}, {"MaskSet_Flag", "1"}, {"DispMaxGroup", "1"}});
	EXPECT_EQ(value("PTZF_MaskPos_03"), "0,0,0"); /* not placed */
	EXPECT_EQ(value("Mask"), "2");
	form({{"MaskEnableNo", "3"}, {"MaskEnable_State", "1"}, {"MaskSet_Flag", "1"}, {"DispMaxGroup", "0"}});
	EXPECT_TRUE(has(calls(), "mask_place 3 9000 0 0"));
	EXPECT_EQ(value("PTZF_MaskPos_04"), "9000,0,0");
	EXPECT_EQ(value("MaskEnable_04"), "1");
	EXPECT_EQ(value("MaskSet_04"), "1");
	// No height was given; the 1 fits the rule that the stored height is one more than the one
	// used.
	EXPECT_EQ(value("MaskVsize_04"), "1");
	EXPECT_EQ(c->masks[3].pan, 9000);
}

TEST_F(PtzMaskForm, ClearAllAndValuesOutsideTheTable)
{
	start_with_masks();
	// MaskNo 0 alone does not clear: with MaskClr at 0 nothing is sent, and 17 clears all.
	form({{"MaskNo", "0"}, {"MaskClr", "0"}});
	EXPECT_TRUE(calls().empty());
	form({{"MaskNo", "0"}, {"MaskClr", "17"}});
	EXPECT_TRUE(has(calls(), "mask_all_disable"));
	// The clear also reaches the stored entries above the 16 that are used, up to 24.
	for (const char *k : {"MaskSet_01", "MaskSet_16", "MaskSet_24"})
		EXPECT_EQ(value(k), "0") << k;
	EXPECT_EQ(value("PTZF_MaskPos_24"), "-9999,-9999,-9999");
	EXPECT_EQ(value("MaskVsize_24"), "24");

	/* Numbers outside the table, not numbers, huge ones: nothing sent or
	 * stored; the echo is cut to the reply's room. */
	const std::map<std::string, std::string> bad[] = {
		{{"MaskNo", "1000"}},
		{{"MaskEnableNo", "16"}, {"MaskEnable_State", "1"}},
		{{"MaskEnableNo", "-3"}, {"MaskEnable_State", "1"}},
		{{"Mask_Edit", "17"}},
		{{"Mask_Edit", "x"}},
		{{"MaskNo", "99999999999999999999"}, {"MaskColorCurrent", "1"}, {"MaskColorPrimary", "1"}},
	};
	for (const auto &params : bad) {
		SCOPED_TRACE(params.begin()->first + "=" + params.begin()->second);
		form(params);
		EXPECT_TRUE(calls().empty());
	}
	// A room of 8 holds the seven characters of "MaskNo=" and the terminator, so the value is cut
	// off completely.
	EXPECT_EQ(form({{"MaskNo", "1000"}}, 8), "MaskNo=");
	// -1 says that no mask is being edited. The last line ends in a bare newline, the first in a
	// carriage return and newline.
	EXPECT_EQ(form({{"Get_Mask_Edit", "1"}}), "Get_Mask_Edit=1\r\nMask_Edit_Index=-1\n");
}

TEST_F(PtzMaskForm, NothingWithoutAModuleMask)
{
	start_with_masks();
	// Only the enable operation is taken away; the other mask fakes stay, so its absence alone
	// must stop both forms.
	c->pan_handler->ops.set_privacy_mask_enable = nullptr;
	form({{"MaskNo", "0"}, {"MaskClr", "17"}});
	form({{"MaskEnableNo", "2"}, {"MaskEnable_State", "1"}, {"MaskSet_Flag", "1"}});
	EXPECT_TRUE(calls().empty());
	// "(none)" and not "0": the clear did not write to the store either.
	EXPECT_EQ(value("MaskSet_01"), "(none)");
}

} // namespace
