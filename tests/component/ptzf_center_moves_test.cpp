// Moves of the PTZ centre: the API bounds, the move executor and stop with
// fake module operations, and then the whole road (API, main queue, head
// driver, receive thread) against the board's head model run in this
// process on an in-memory line, whose state shows where the head went.
// Every centre here runs in test time.
#include "component/ptzfc/ptzf_center.h"
#include "tests/component/ptzf_local_model.h"
#include "tests/component/ptzf_test_store.h"
#include "tests/lib/running_test_clock.h"
#include "component/ptzfc/ptzf_protocol_tavik_pt.h"
#include "component/ptzfc/ptzf_protocol_visca.h"

#include <gtest/gtest.h>

#include <cmath>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common_functions/common_function.h"


namespace {

using namespace std::chrono_literals;

/* Every centre here runs on the test clock: a poll waits on it, so that
 * time moves meanwhile. */
bool wait_until(const std::function<bool()> &cond, int seconds = 30)
{
	return ptzf_test::wait_until(cond, seconds);
}

constexpr int32_t kNone = -999999999;

/* ---- a centre on a fixture store ---- */

class CentreBase : public testing::Test {
protected:
	/* The centre's threads and the test's own on the test clock, counted
	 * as they live; started before anything whose threads it counts. */
	std::optional<running_test_clock> clock;
	std::mutex store_lock;
	std::map<std::string, std::string> values, defaults;
	std::string port_prefix = "/nonexistent/ttyS";
	ptzfc_center *c = nullptr;
	std::atomic<int> commits{0};

	void start(std::map<std::string, std::string> d, std::map<std::string, std::string> v = {})
	{
		defaults = std::move(d);
		values = std::move(v);
		ptzfc_store s;
		ptzf_test_store_on_map(&s, &values, &store_lock);
		s.commit = [this] {
			commits++;
			return 0;
		};
		s.model_default = [this](const char *key) -> std::optional<std::string> {
			auto it = defaults.find(key);
			return it == defaults.end() ? std::nullopt : std::optional<std::string>(it->second);
		};
		s.reboot = [](const char *, int32_t, const char *) {};
		s.mount_marker = testing::TempDir() + "ptz_moves_mount_marker";
		s.port_prefix = port_prefix;
		ptzfc_set_store(std::move(s));
		ASSERT_EQ(ptzfc_init(), 0);
		c = g_ptzf_global_data.load();
		ASSERT_NE(c, nullptr);
	}
	void set_value(const std::string &k, const std::string &v)
	{
		std::lock_guard l(store_lock);
		values[k] = v;
	}
	uint64_t pan_mark()
	{
		std::lock_guard l(c->lock);
		return c->stream[0].pan_moving_cmd_no;
	}
	uint64_t tilt_mark()
	{
		std::lock_guard l(c->lock);
		return c->stream[0].tilt_moving_cmd_no;
	}
	int64_t deadline()
	{
		std::lock_guard l(c->lock);
		return c->stream[0].move_deadline_us;
	}
	void TearDown() override
	{
		/* The test's thread joins the centre's threads: time moves
		 * while they end. */
		if (clock)
			clock->set_test_thread_takes_part(false);
		ptzfc_close();
		ptzfc_continuous_move_timeout = 0;
	}
};

/* ---- fake module operations ---- */

struct op_call {
	std::string op;
	uint64_t cmd;
	int32_t value, speed, wait;
};

struct fake_module {
	std::mutex lock;
	std::vector<op_call> calls;
	std::map<std::string, std::vector<int32_t>> results; /* consumed in order; then 1 */
	int32_t pan_status = 0, focus_status = 0;	     /* moving-status modes */
	int32_t tilt_status_mode = 0, tilt_status_value = 0, tilt_status_speed = 0;
	/* Runs inside an operation, before it answers (the lock not held). */
	std::function<void(const std::string &op, uint64_t cmd)> during;
} g_fake;

int32_t record(const char *op, uint64_t cmd, int32_t value, int32_t speed, int32_t wait)
{
	std::unique_lock l(g_fake.lock);
	g_fake.calls.push_back({op, cmd, value, speed, wait});
	auto &q = g_fake.results[op];
	int32_t r = std::string(op).rfind("stop", 0) == 0 ? 0 : 1;
	if (!q.empty()) {
		r = q.front();
		q.erase(q.begin());
	}
	const auto during = g_fake.during;
	l.unlock();
	if (during)
		during(op, cmd);
	return r;
}

std::vector<op_call> calls_of(const std::string &op)
{
	std::lock_guard l(g_fake.lock);
	std::vector<op_call> out;
	for (const op_call &c : g_fake.calls)
		if (c.op == op)
			out.push_back(c);
	return out;
}

size_t all_calls()
{
	std::lock_guard l(g_fake.lock);
	return g_fake.calls.size();
}

int32_t status_fill(ptzfc_axis_status *st, int32_t mode, int32_t value = 0, int32_t speed = 0)
{
	st->mode = mode, st->value = value, st->speed = speed, st->refresh = 0;
	return 0;
}

void install_fakes(ptzfc_center *c)
{
	{
		std::lock_guard l(g_fake.lock);
		g_fake.calls.clear();
		g_fake.results.clear();
		g_fake.pan_status = g_fake.focus_status = g_fake.tilt_status_mode = 0;
		g_fake.during = nullptr;
	}
	/* The zoom module stands in for the focus module too. */
	c->focus_handler = c->zoom_handler;
	for (ptzfc_protocol_handler *h : {c->pan_handler, c->zoom_handler}) {
		ptzfc_protocol_ops &o = h->ops;
		o.regular_check = nullptr;
		o.stop_pan = o.stop_tilt = nullptr;
		o.stop_pan_tilt = [](void *, uint64_t cmd, int32_t, int32_t w) {
			std::lock_guard l(g_fake.lock);
			g_fake.pan_status = g_fake.tilt_status_mode = 0;
			g_fake.calls.push_back({"stop_pan_tilt", cmd, 0, 0, w});
			return 0;
		};
		o.stop_zoom = [](void *, uint64_t cmd, int32_t, int32_t w) { return record("stop_zoom", cmd, 0, 0, w); };
		o.stop_focus = [](void *, uint64_t cmd, int32_t, int32_t w) {
			std::lock_guard l(g_fake.lock);
			g_fake.focus_status = 0;
			g_fake.calls.push_back({"stop_focus", cmd, 0, 0, w});
			return 0;
		};
		o.get_pan_moving_status = [](void *, uint64_t, int32_t, void *st) {
			std::lock_guard l(g_fake.lock);
			return status_fill(static_cast<ptzfc_axis_status *>(st), g_fake.pan_status, 1, 3);
		};
		o.get_tilt_moving_status = [](void *, uint64_t, int32_t, void *st) {
			std::lock_guard l(g_fake.lock);
			return status_fill(static_cast<ptzfc_axis_status *>(st), g_fake.tilt_status_mode,
					   g_fake.tilt_status_value, g_fake.tilt_status_speed);
		};
		o.get_zoom_moving_status = [](void *, uint64_t, int32_t, void *st) {
			return status_fill(static_cast<ptzfc_axis_status *>(st), 0);
		};
		o.get_focus_moving_status = [](void *, uint64_t, int32_t, void *st) {
			std::lock_guard l(g_fake.lock);
			return status_fill(static_cast<ptzfc_axis_status *>(st), g_fake.focus_status, 1, 1);
		};
		o.set_pan_continue = [](void *, uint64_t c, int32_t, int32_t v, int32_t s, int32_t w) {
			return record("pan_continue", c, v, s, w);
		};
		o.set_tilt_continue = [](void *, uint64_t c, int32_t, int32_t v, int32_t s, int32_t w) {
			return record("tilt_continue", c, v, s, w);
		};
		o.set_tilt_relative = [](void *, uint64_t c, int32_t, int32_t v, int32_t s, int32_t w) {
			return record("tilt_relative", c, v, s, w);
		};
		o.set_pan_absolute = [](void *, uint64_t c, int32_t, int32_t v, int32_t s, int32_t w) {
			return record("pan_absolute", c, v, s, w);
		};
		o.set_zoom_absolute = [](void *, uint64_t c, int32_t, int32_t v, int32_t s, int32_t, int32_t w) {
			return record("zoom_absolute", c, v, s, w);
		};
		o.set_zoom_continue = [](void *, uint64_t c, int32_t, int32_t v, int32_t s, int32_t w) {
			return record("zoom_continue", c, v, s, w);
		};
		o.set_focus_continue = [](void *, uint64_t c, int32_t, int32_t v, int32_t s, int32_t w) {
			return record("focus_continue", c, v, s, w);
		};
		o.set_focus_one_push = [](void *, uint64_t c, int32_t w) { return record("one_push", c, w, 0, 0); };
		o.set_focus_working_mode = [](void *, uint64_t c, int32_t m, int32_t w) {
			return record("focus_mode", c, m, 0, w) == 1 ? 0 : -1;
		};
	}
}

class PtzMoves : public CentreBase {
protected:
	void SetUp() override
	{
		clock.emplace(running_test_clock::live_threads);
		start({{"PTZF_PAN_MODULE", "Tavik_PT_VHN1857"},
		       {"PTZF_TILT_MODULE", "Tavik_PT_VHN1857"},
		       {"PTZF_ZOOM_MODULE", "Tavik_R8146_30X_2M"},
		       {"PTZF_MIN_TILT_POSITION", "-1000"},
		       {"PTZF_MAX_TILT_POSITION", "9000"}});
		install_fakes(c);
		c->initialised = 1;
	}
	void TearDown() override
	{
		CentreBase::TearDown();
		clock.reset();
	}
	/* Runs one request through job 46 as the API does. */
	int32_t run(ptzfc_move_request r)
	{
		r.cmd_no = r.cmd_no ? r.cmd_no : ptzfc_next_cmd_no(c);
		return ptzfc_post(1, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, 0, &r, 1, 0);
	}
	static ptzfc_move_request continuous(int32_t axis, int32_t dir, uint32_t speed, int32_t flip_check = 0)
	{
		ptzfc_move_request r{};
		ptzfc_move_axis *a[4] = {&r.pan, &r.tilt, &r.zoom, &r.focus};
		*a[axis] = {.mode = 1, .speed = speed, .value = dir, .result = -1};
		r.digital_flip_check = flip_check;
		return r;
	}
};

/* Refused arguments return -1 and reach no module; accepted ones run. */
TEST_F(PtzMoves, ApiBounds)
{
	struct bound_case {
		const char *what;
		std::function<int32_t()> call;
		int32_t result;
	};
	const bound_case cases[] = {
		{"pan speed 101 with a direction", [] { return ptzfc_pan_tilt_zoom_focus_moving(0, -1, 0, 0, 0, 101, 0, 0, 0, 0, 0); }, -1},
		{"no direction at all", [] { return ptzfc_pan_tilt_zoom_focus_moving(0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0); }, -1},
		{"negative speed with a direction", [] { return ptzfc_pan_tilt_zoom_focus_moving(0, 0, 1, 0, 0, 0, -1, 0, 0, 0, 0); }, -1},
		{"stream 4", [] { return ptzfc_pan_tilt_zoom_focus_moving(4, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0); }, -1},
		{"absolute: all targets left", [] { return ptzfc_absolute_move(0, kNone, kNone, kNone, kNone, 1, 1, 1, 1, 0, 0); }, -1},
		{"absolute: zoom speed 8", [] { return ptzfc_absolute_move(0, kNone, kNone, 100, kNone, 1, 1, 8, 1, 0, 0); }, -1},
		{"absolute: pan speed 256", [] { return ptzfc_absolute_move(0, 100, kNone, kNone, kNone, 256, 1, 1, 1, 0, 0); }, -1},
		{"relative: all distances 0", [] { return ptzfc_relative_move(0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0); }, -1},
		{"relative: focus speed 8", [] { return ptzfc_relative_move(0, 0, 0, 0, 5, 1, 1, 1, 8, 0, 0); }, -1},
		{"zoom relative: distance 0", [] { return ptzfc_relative_zoom_move(0, 0, 1, 0, 0); }, -1},
		{"zoom relative: speed 8", [] { return ptzfc_relative_zoom_move(0, 10, 8, 0, 0); }, -1},
		{"zoom absolute: target, speed 8", [] { return ptzfc_absolute_zoom_move(0, 100, 8, 0, 0); }, -1},
		{"zoom absolute: no target", [] { return ptzfc_absolute_zoom_move(0, kNone, 99, 0, 0); }, 0},
		{"stop: no axis", [] { return ptzfc_stop_ptzf_moving(0, 0, 0, 0, 0, 0); }, 0},
	};
	for (const bound_case &k : cases)
		EXPECT_EQ(k.call(), k.result) << k.what;
	EXPECT_EQ(all_calls(), 0u) << "a refused request reached a module";

	/* An unused axis may carry any speed; a speed above 7 of an axis moved
	 * continuously is the driver's to clamp. */
	EXPECT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 0, 1, 0, 0, 101, 9, 0, 0, 0, 0), 0);
	auto tilt = calls_of("tilt_continue");
	ASSERT_EQ(tilt.size(), 1u);
	EXPECT_EQ(tilt[0].speed, 9);
	EXPECT_TRUE(calls_of("pan_continue").empty());
	EXPECT_EQ(ptzfc_absolute_move(0, 40000, kNone, 500, kNone, 255, 0, 7, 0, 0, 0), 0);
	ASSERT_EQ(calls_of("pan_absolute").size(), 1u);
	EXPECT_EQ(calls_of("pan_absolute")[0].value, 40000);
	ASSERT_EQ(calls_of("zoom_absolute").size(), 1u);

	/* Before the centre is initialised the positioned moves are refused. */
	c->initialised = 0;
	EXPECT_EQ(ptzfc_absolute_move(0, 100, kNone, kNone, kNone, 1, 1, 1, 1, 0, 0), -1);
	EXPECT_EQ(ptzfc_relative_zoom_move(0, 10, 1, 0, 0), -1);
}

TEST(PtzPanDistance, Table)
{
	struct distance_case {
		int32_t dir, from, to, distance;
	};
	const distance_case cases[] = {
		{1, 35000, 1000, 2000}, {-1, 1000, 35000, 2000}, {1, 1000, 35000, 34000},
		{-1, 35000, 1000, 34000}, {1, 500, 500, 0}, {0, 1, 2, -1},
	};
	for (const distance_case &k : cases)
		EXPECT_EQ(ptzc_calculate_pan_moving_distance(k.dir, 36000, 0, k.from, k.to), k.distance)
			<< k.dir << " " << k.from << "->" << k.to;
}

/* The module's answers decide what the executor does next: 2 has the axis
 * sent again 333 ms later with the same number, 0 ends the move at once,
 * a failure is retried five times and leaves no move marked. */
TEST_F(PtzMoves, ModuleAnswersRepeatEndOrFail)
{
	{
		std::lock_guard l(g_fake.lock);
		g_fake.results["tilt_continue"] = {2, 1};
	}
	auto r = continuous(1, 1, 3);
	r.cmd_no = 4242;
	const int64_t t0 = common_get_monotonic_us();
	EXPECT_EQ(run(r), 0);
	ASSERT_TRUE(wait_until([] { return calls_of("tilt_continue").size() == 2; }));
	const int64_t t1 = common_get_monotonic_us();
	EXPECT_GE(t1 - t0, 333000);
	for (const op_call &k : calls_of("tilt_continue"))
		EXPECT_EQ(k.cmd, 4242u);
	EXPECT_EQ(tilt_mark(), 4242u);
	/* The repeat ran (a waited job behind it lets this thread look at the
	 * queue thread's record); nothing more is pending. */
	ptzfc_post(1, 2, 0, nullptr, 1, 0);
	EXPECT_EQ(c->stream[0].repeat_request.tilt.mode, 0);

	{
		std::lock_guard l(g_fake.lock);
		g_fake.results["tilt_continue"] = {0};
	}
	EXPECT_EQ(run(continuous(1, -1, 3)), 0);
	EXPECT_EQ(tilt_mark(), 0u);

	{
		std::lock_guard l(g_fake.lock);
		g_fake.calls.clear();
		g_fake.results["pan_continue"] = {-3, -3, -3, -3, -3};
	}
	EXPECT_EQ(run(continuous(0, 1, 3)), -1);
	EXPECT_EQ(calls_of("pan_continue").size(), 5u);
	EXPECT_EQ(pan_mark(), 0u);
	/* A module without the operation fails that axis only. */
	c->pan_handler->ops.set_pan_relative = nullptr;
	ptzfc_move_request both{};
	both.pan = {.mode = 3, .speed = 1, .value = 100, .result = -1};
	both.tilt = {.mode = 3, .speed = 1, .value = 100, .result = -1};
	EXPECT_EQ(run(both), -1);
	EXPECT_EQ(calls_of("tilt_relative").size(), 1u);
}

/* A module may report a move's end before the executor has finished
 * sending it: a starved sender finds the module's ack and completion read
 * together. Such an axis must not be marked as moving again, or the
 * regular check polls the positions every few milliseconds for good; the
 * end of a replaced move in the same window still leaves the new one
 * marked. */
TEST_F(PtzMoves, MoveEndedWhileSentIsNotMarkedAgain)
{
	struct ended_case {
		const char *what;
		const char *op;
		uint32_t type;	 /* the completion's axis type */
		int32_t result;	 /* the operation's answer */
		bool own;	 /* the completion is this move's, not an older one's */
		bool marked;	 /* the axis is left marked as moving */
	};
	const ended_case cases[] = {
		{"pan under way, its end read meanwhile", "pan_absolute", 1, 1, true, false},
		{"zoom under way, its end read meanwhile", "zoom_absolute", 3, 1, true, false},
		{"zoom done at once", "zoom_absolute", 3, 0, true, false},
		{"pan under way, a replaced move ended meanwhile", "pan_absolute", 1, 1, false, true},
		{"zoom under way, a replaced move ended meanwhile", "zoom_absolute", 3, 1, false, true},
	};
	uint64_t cmd = 7000;
	for (const ended_case &k : cases) {
		cmd += 10;
		{
			std::lock_guard l(g_fake.lock);
			g_fake.results[k.op] = {k.result};
			const std::string op = k.op;
			const uint32_t type = k.type;
			const bool own = k.own;
			void *obj = type == 1 ? c->pan_handler->object : nullptr;
			g_fake.during = [op, type, own, obj](const std::string &called, uint64_t n) {
				if (called == op)
					ptzfc_moving_completed_callback(own ? n : n - 1, 0, type, 0, obj);
			};
		}
		ptzfc_move_request r{};
		r.cmd_no = cmd;
		(k.type == 1 ? r.pan : r.zoom) = {.mode = 2, .speed = 1, .value = 100, .result = -1};
		EXPECT_EQ(run(r), 0) << k.what;
		std::lock_guard l(c->lock);
		const uint64_t word = k.type == 1 ? c->stream[0].pan_moving_cmd_no : c->zoom_moving_cmd_no;
		/* A zoom done at once loses its move mark in any case; the
		 * backup mark alone would keep the positions polled. */
		EXPECT_EQ(word, k.marked ? cmd : 0u) << k.what;
		if (k.type == 3) {
			EXPECT_EQ(c->z_cmd_no_bak, k.marked ? cmd : 0u) << k.what;
		}
		c->stream[0].pan_moving_cmd_no = c->zoom_moving_cmd_no = c->z_cmd_no_bak = 0;
	}
	{
		std::lock_guard l(g_fake.lock);
		g_fake.during = nullptr;
	}
	/* An ended move leaves the check at its idle pace. */
	ptzfc_move_request r{};
	r.cmd_no = 7100;
	r.zoom = {.mode = 2, .speed = 1, .value = 100, .result = -1};
	{
		std::lock_guard l(g_fake.lock);
		g_fake.during = [](const std::string &, uint64_t n) { ptzfc_moving_completed_callback(n, 0, 3, 0, nullptr); };
	}
	EXPECT_EQ(run(r), 0);
	EXPECT_EQ(ptzfc_regular_check_interval_ms(c), 50);
}

/* A job that runs after a long stall of the main queue finds the chain of
 * regular checks overdue and starts it again. When that job is the chain's
 * own check, which re-posts itself, no second chain may start beside it,
 * or each stall doubles the position polls. Either way the checks that
 * follow stay a whole interval apart. */
class PtzStalledChecks : public PtzMoves {
protected:
	static inline std::mutex lock;
	static inline std::vector<int64_t> starts;

	static size_t seen()
	{
		std::lock_guard l(lock);
		return starts.size();
	}
	void SetUp() override
	{
		PtzMoves::SetUp();
		{
			std::lock_guard l(lock);
			starts.clear();
		}
		c->pan_handler->ops.regular_check = [](void *, int32_t) {
			std::lock_guard l(lock);
			starts.push_back(common_get_monotonic_us());
			return 0;
		};
		/* No chain runs in this fixture yet; the last check is long past. */
		c->last_regular_check_us = common_get_monotonic_us() - 6000000;
	}
	void expect_one_chain()
	{
		ASSERT_TRUE(wait_until([] { return seen() >= 6; }));
		const int64_t interval = int64_t{ptzfc_regular_check_interval_ms(c)} * 1000;
		std::lock_guard l(lock);
		for (size_t i = 1; i < 6; i++)
			EXPECT_GE(starts[i] - starts[i - 1], interval - 1000) << "checks " << i - 1 << " and " << i;
	}
};

TEST_F(PtzStalledChecks, OwnCheckStartsNoSecondChain)
{
	EXPECT_EQ(ptzfc_post(2, PTZF_JOB_REGULAR_CHECK, 1, nullptr, 0, 0), 0);
	expect_one_chain();
}

TEST_F(PtzStalledChecks, OtherJobRestartsTheChain)
{
	ptzfc_post(1, 2, 0, nullptr, 1, 0); /* a job no module handles */
	expect_one_chain();
}

/* A continuous move carries a deadline: repeating it pushes the deadline
 * on, the time-out setting sets its length (0: 60 s), and the regular
 * check stops the move once it has passed. */
TEST_F(PtzMoves, ContinuousDeadline)
{
	auto bracket = [&](double timeout, int32_t dir) {
		ptzfc_continuous_move_timeout = timeout;
		const int64_t before = common_get_monotonic_us();
		EXPECT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, dir, 0, 0, 0, 3, 0, 0, 0, 0, 0), 0);
		const int64_t after = common_get_monotonic_us();
		return std::make_pair(deadline() - before, deadline() - after);
	};
	/* No time-out, and time-outs past the centre's own 60 s (so large
	 * that they would overflow as microseconds), all run 60 s. */
	int64_t hi = 0, lo = 0;
	for (double timeout : {61.0, 1e12, 1e300, HUGE_VAL, 0.0}) {
		std::tie(hi, lo) = bracket(timeout, 1);
		EXPECT_LE(lo, 60000000) << timeout;
		EXPECT_GE(hi, 60000000) << timeout;
	}
	const int64_t first = deadline();
	{
		std::lock_guard l(g_fake.lock);
		g_fake.pan_status = 1; /* the pan moves now */
	}
	std::tie(hi, lo) = bracket(5, 1);
	EXPECT_LE(lo, 5000000);
	EXPECT_GE(hi, 5000000);
	EXPECT_LT(deadline(), first);
	const int64_t second = deadline();
	plat_sleep_us(2000);
	bracket(5, 1);
	EXPECT_GT(deadline(), second) << "the same move again pushes the deadline";
	EXPECT_EQ(calls_of("pan_continue").size(), 7u);
	EXPECT_TRUE(calls_of("stop_pan_tilt").empty());

	/* The check stops the move once the deadline is behind it. */
	ptzfc_continuous_move_timeout = 0.05;
	bracket(0.05, 1);
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_REGULAR_CHECK, 1, nullptr, 1, 0), 0);
	ASSERT_TRUE(wait_until([] { return !calls_of("stop_pan_tilt").empty(); }));
	EXPECT_EQ(calls_of("stop_pan_tilt")[0].cmd, 0u);
	EXPECT_EQ(deadline(), 0);
}

/* The flip rules of the executor for pan and tilt. */
TEST_F(PtzMoves, FlipRules)
{
	/* Flip mode 2 with the head held over: a continuous pan sends nothing
	 * and the hold stays; a zoom-only request ends it. */
	c->flip_mode = 2;
	c->stream[0].flip_hold = 1;
	EXPECT_EQ(run(continuous(0, 1, 3, 1)), 0);
	EXPECT_TRUE(calls_of("pan_continue").empty());
	EXPECT_EQ(c->stream[0].flip_hold, 1);
	EXPECT_EQ(pan_mark(), 0u);
	EXPECT_EQ(run(continuous(2, 1, 3, 1)), 0);
	EXPECT_EQ(c->stream[0].flip_hold, 0);

	/* Flip mode 3, held, flipping at the lower limit, picture not flipped:
	 * a tilt of +1 goes out as -1; without the flip check it stays +1. */
	c->flip_mode = 3;
	c->stream[0].flip_hold = 1;
	set_value("ptz_VDownLimitFlip", "1");
	EXPECT_EQ(run(continuous(1, 1, 3, 1)), 0);
	c->stream[0].flip_hold = 1;
	EXPECT_EQ(run(continuous(1, 1, 3, 0)), 0);
	auto tilt = calls_of("tilt_continue");
	ASSERT_EQ(tilt.size(), 2u);
	EXPECT_EQ(tilt[0].value, -1);
	EXPECT_EQ(tilt[1].value, 1);

	/* Flip mode 1: a tilt started below 8995+ marks the conversion; then a
	 * tilt at the lower or upper end is dropped until a tilt stop. */
	c->flip_mode = 1;
	c->stream[0].tilt = 9000;
	EXPECT_EQ(run(continuous(1, 1, 3, 1)), 0);
	EXPECT_EQ(c->stream[0].digtal_flip_tilt_convert_flag, 1);
	c->stream[0].tilt = 9000 - 1;
	EXPECT_EQ(run(continuous(1, -1, 3, 1)), 0);
	EXPECT_EQ(calls_of("tilt_continue").size(), 3u);
	EXPECT_EQ(ptzfc_stop_ptzf_moving(0, 0, 1, 0, 0, 0), 0);
	EXPECT_EQ(c->stream[0].digtal_flip_tilt_convert_flag, 0);
	EXPECT_EQ(run(continuous(1, -1, 3, 1)), 0);
	EXPECT_EQ(calls_of("tilt_continue").size(), 4u);
}

/* A move of another axis while the focus moves stops the focus first. */
TEST_F(PtzMoves, FocusStoppedFirst)
{
	{
		std::lock_guard l(g_fake.lock);
		g_fake.focus_status = 1;
	}
	ptzfc_move_request r = continuous(0, 1, 2);
	r.focus = {.mode = 1, .speed = 1, .value = 1, .result = -1};
	EXPECT_EQ(run(r), 0);
	std::lock_guard l(g_fake.lock);
	std::vector<std::string> order;
	for (const op_call &k : g_fake.calls)
		if (k.op != "focus_mode")
			order.push_back(k.op);
	EXPECT_EQ(order, (std::vector<std::string>{"stop_focus", "pan_continue", "focus_continue"}));
}

/* Job 47: one-push focus in manual mode, and the stop's wait. */
TEST_F(PtzMoves, OnePushAndWaitedStop)
{
	ptzfc_one_push_record one{.cmd_no = 77, .option = 1};
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_SET_FOCUS_ONE_PUSH, 0, &one, 1, 0), 0);
	auto pushes = calls_of("one_push");
	ASSERT_EQ(pushes.size(), 1u);
	EXPECT_EQ(pushes[0].cmd, 77u);
	EXPECT_EQ(pushes[0].value, 1);
	EXPECT_EQ(c->focus_working_mode, 1);
	{
		std::lock_guard l(c->lock);
		EXPECT_EQ(c->focus_moving_cmd_no, 77u);
	}
	{
		std::lock_guard l(g_fake.lock);
		g_fake.results["one_push"] = {-1};
	}
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_SET_FOCUS_ONE_PUSH, 0, &one, 1, 0), -1);
	c->focus_handler = nullptr;
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_SET_FOCUS_ONE_PUSH, 0, &one, 1, 0), -1);

	/* A waited stop polls until the pan rests. */
	{
		std::lock_guard l(g_fake.lock);
		g_fake.pan_status = 1;
	}
	ptzfc_manual_move_marker = 1;
	ptzfc_idle_flag = 0;
	EXPECT_EQ(ptzfc_stop_ptzf_moving(0, 1, 1, 0, 0, 1), 0);
	EXPECT_EQ(calls_of("stop_pan_tilt").size(), 1u);
	EXPECT_EQ(ptzfc_manual_move_marker.load(), 0);
	EXPECT_EQ(ptzfc_idle_flag.load(), 1);
	ptzfc_moving_status info{};
	EXPECT_EQ(ptzfc_get_moving_info(&info), 0);
}

/* ---- the head model in this process, on the test clock ---- */

/* The board's head model on an in-memory line; the centre's threads, the
 * model's and the test's waits all run on the test clock (counted as they
 * live), so that the head's turns and the drivers' bounds pass in test
 * time. */
class PtzHead : public CentreBase {
protected:
	std::unique_ptr<ptzf_test::local_model> head;

	void SetUp() override
	{
		clock.emplace(running_test_clock::live_threads);
		const std::string dir = testing::TempDir() + "ptz_head." + std::to_string(getpid());
		head = std::make_unique<ptzf_test::local_model>(dir + "/dev/ttyS1", "head");
		port_prefix = dir + "/dev/ttyS";
		start({{"PTZF_PAN_MODULE", "Tavik_PT_VHN1857,Uart-1"},
		       {"PTZF_TILT_MODULE", "Tavik_PT_VHN1857,Uart-1"},
		       {"PTZF_MIN_TILT_POSITION", "-1000"},
		       {"PTZF_MAX_TILT_POSITION", "9000"}},
		      {{"CAMERA_MIRROR", "0"}});
		/* Starts the regular check, which polls the head while it moves. */
		ASSERT_EQ(ptzfc_post(1, 3, 1, nullptr, 1, 0), 0);
	}
	void TearDown() override
	{
		CentreBase::TearDown();
		head.reset();
		clock.reset();
	}
	std::string ctl(const std::string &args) { return head->control(args); }
	struct head_state {
		int pan = -1, tilt = -1, moving = -1;
	};
	head_state state()
	{
		head_state h;
		sscanf(ctl("state").c_str(), "pan %d tilt %d moving %d", &h.pan, &h.tilt, &h.moving);
		return h;
	}
	/* What the head received, one line per read. */
	std::string received()
	{
		std::lock_guard l(head->journal_lock);
		std::string out;
		for (const auto &[t, line] : head->journal)
			if (auto at = line.find("head rx "); at != std::string::npos)
				out += line.substr(at + 8) + "\n";
		return out;
	}
	bool got(const std::string &frame) { return received().find(frame) != std::string::npos; }
	size_t count(const std::string &frame)
	{
		const std::string r = received();
		size_t n = 0;
		for (size_t at = r.find(frame); at != std::string::npos; at = r.find(frame, at + 1))
			n++;
		return n;
	}
	int32_t pan_direction()
	{
		std::lock_guard l(c->lock);
		return c->stream[0].pan_direction;
	}
};

/* A tilt and then a pan through the API: the frames, the head turning, the
 * status polls until the head rests, the completion clearing the mark. */
TEST_F(PtzHead, ContinuousPanTurnsTheHeadUntilStopped)
{
	ASSERT_EQ(ctl("set 1000 500"), "ok\n");
	EXPECT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0), 0);
	EXPECT_TRUE(wait_until([&] { return got("e1 00 44 20 00 64"); }));
	EXPECT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0), 0);
	EXPECT_TRUE(wait_until([&] { return got("e1 00 41 25 00 66"); }));
	EXPECT_NE(pan_mark(), 0u);
	EXPECT_EQ(pan_direction(), 1);
	set_value("CAMERA_MIRROR", "1"); /* a mirrored picture turns the recorded direction round */
	EXPECT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 1, 0, 0, 0, 5, 0, 0, 0, 0, 0), 0);
	EXPECT_EQ(pan_direction(), -1);
	ASSERT_TRUE(wait_until([&] { return state().pan > 1200; })) << "the head did not turn right";
	EXPECT_TRUE(wait_until([&] { return count("e1 5d e2 14 00 53") >= 2; })) << "no status polls";

	const size_t polls = count("e1 5d e2 14 00 53");
	EXPECT_EQ(ptzfc_stop_ptzf_moving(0, 1, 1, 0, 0, 0), 0);
	EXPECT_TRUE(wait_until([&] { return got("e1 10 ff 00 00 0f"); })) << "e1 10 ff 00 00 0f";
	ASSERT_TRUE(wait_until([&] { return state().moving == 0; }));
	/* The next poll finds the head idle and the completion clears the mark. */
	ASSERT_TRUE(wait_until([&] { return pan_mark() == 0 && tilt_mark() == 0; }));
	EXPECT_GT(count("e1 5d e2 14 00 53"), polls);
	const int rest = state().pan;
	plat_sleep_us(50000);
	EXPECT_EQ(state().pan, rest);
}

/* The continuous time-out: the move stops by itself no sooner than 2 s
 * after its last command, and a repeat pushes the stop back. */
TEST_F(PtzHead, ContinuousMoveStopsItselfAfterTimeout)
{
	ptzfc_continuous_move_timeout = 2;
	ASSERT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, -1, 0, 0, 0, 1, 0, 0, 0, 0, 0), 0);
	const int64_t first = deadline();
	/* The head got the left turn (it may be over already on a slow machine). */
	ASSERT_TRUE(wait_until([&] { return got("e1 00 42 01 00 43"); }));
	plat_sleep_us(300000);
	const int64_t before_repeat = common_get_monotonic_us();
	ASSERT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, -1, 0, 0, 0, 1, 0, 0, 0, 0, 0), 0);
	const int64_t pushed = deadline();
	if (pushed != 0) { /* 0 only when a stalled machine let it pass already */
		EXPECT_GE(pushed - first, 300000);
	}
	ASSERT_TRUE(wait_until([&] { return state().moving == 0; })) << "the move never stopped";
	EXPECT_GE(common_get_monotonic_us() - before_repeat, 2000000);
	EXPECT_TRUE(wait_until([&] { return got("e1 10 ff 00 00 0f"); })) << "e1 10 ff 00 00 0f";
	ASSERT_TRUE(wait_until([&] { return pan_mark() == 0; }));
}

/* Positioned moves run through the executor to the head. */
TEST_F(PtzHead, AbsoluteAndRelativeMoves)
{
	c->initialised = 1;
	ASSERT_EQ(ctl("set 0 0"), "ok\n");
	/* Pan 40000 with no pan limits goes out as its low 16 bits. */
	EXPECT_EQ(ptzfc_absolute_move(0, 40000, kNone, kNone, kNone, 255, 0, 0, 0, 0, 0), 0);
	EXPECT_TRUE(wait_until([&] { return got("e1 84 9c 40 ff 5f"); }));
	ASSERT_TRUE(wait_until([&] { return state().moving == 0; }));
	ASSERT_TRUE(wait_until([&] { return pan_mark() == 0; }));
	EXPECT_EQ(state().pan, 40000 % 36000);

	/* A relative pan of -25 at the driver's speed -1 (the API keeps such a
	 * speed away; a request of a mode may carry it). */
	ptzfc_move_request r{};
	r.cmd_no = ptzfc_next_cmd_no(c);
	r.pan = {.mode = 3, .speed = 0xFFFFFFFFu, .value = -25, .result = -999};
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_PAN_TILT_ZOOM_FOCUS_MOVING, 0, &r, 1, 0), 0);
	EXPECT_TRUE(wait_until([&] { return got("e1 81 ff fe 01 7f"); }));

	/* A relative tilt reads the position, then sends the target. */
	ASSERT_TRUE(wait_until([&] { return state().moving == 0; }));
	ASSERT_EQ(ctl("set 100 200"), "ok\n");
	const size_t reads = count("e1 5e");
	EXPECT_EQ(ptzfc_relative_move(0, 0, 300, 0, 0, 0, 20, 0, 0, 0, 0), 0);
	EXPECT_TRUE(wait_until([&] { return got("e1 85 01 f4 14 8e"); })); /* 200 + 300 */
	EXPECT_GT(count("e1 5e"), reads);
	ASSERT_TRUE(wait_until([&] { return state().tilt == 500; }));
}

/* A waited move on a head that never reports rest ends at the bound. */
TEST_F(PtzHead, WaitedMoveOnStuckHeadEndsAtBound)
{
	ASSERT_EQ(ctl("stuck on"), "ok\n");
	tavikpt_set_wait_bound_ms(static_cast<tavikpt_data *>(c->pan_handler->object), 500);
	const int64_t t0 = common_get_monotonic_us();
	EXPECT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1), -1);
	EXPECT_GE(common_get_monotonic_us() - t0, 500000);
	/* The axis is tried five times, each ending at the bound. */
	EXPECT_EQ(count("e1 00 41 01 00 42"), 5u);
	EXPECT_EQ(pan_mark(), 0u);
	ASSERT_EQ(ctl("stuck off"), "ok\n");
	EXPECT_EQ(ptzfc_stop_ptzf_moving(0, 1, 1, 0, 0, 1), 0);
	EXPECT_EQ(state().moving, 0);
}

/* The head's settings that answer: flip status, mount, pitch and yaw, the
 * stabilisation data. */
TEST_F(PtzHead, SettingsAnswered)
{
	auto *head = static_cast<tavikpt_data *>(c->pan_handler->object);
	EXPECT_EQ(tavikpt_set_mechanical_flip_mode(head, 5, 2), 0);
	EXPECT_TRUE(wait_until([&] { return got("e1 19 01 01 02 1d"); })) << "e1 19 01 01 02 1d";
	EXPECT_TRUE(wait_until([&] { return got("e1 5d e2 19 01 59"); })) << "e1 5d e2 19 01 59";
	EXPECT_NE(ctl("state").find("e1 19 01 01 02 1d"), std::string::npos);

	int32_t mount = -1;
	EXPECT_EQ(tavikpt_get_ptz_mount_mode(head, 6, &mount), 0);
	EXPECT_EQ(mount, 1);
	EXPECT_EQ(tavikpt_set_ptz_mount_mode(head, 7, 1), 0);
	ASSERT_TRUE(wait_until([&] { return got("e1 b4 00 00 02 b6"); }));
	EXPECT_EQ(tavikpt_get_ptz_mount_mode(head, 8, &mount), 0);
	EXPECT_EQ(mount, 2);

	/* The centre's jobs read the angles and the data. */
	int32_t pitch = 0, yaw = 0;
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_READ_PITCH_ANGLE, 9, &pitch, 1, 0), 0);
	EXPECT_EQ(pitch, -100);
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_READ_YAW_ANGLE, 10, &yaw, 1, 0), 0);
	EXPECT_EQ(yaw, 18000);
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_GET_STABILIZATION_CALIBRATION, 11, nullptr, 1, 0), 0);
	EXPECT_FLOAT_EQ(tavikpt_seesaw_calibration.RxSeesawCaliPAngelDefAry[1], 0.5f);
	EXPECT_FLOAT_EQ(tavikpt_seesaw_calibration.RxSeesawCaliNAnglePitchDefAry[7], 15.5f);
}

/* The pan flip turns the head round; the correction keeps it busy for 3 s
 * and leaves it where it was, and its end clears both move marks. */
TEST_F(PtzHead, FlipTurnAndCorrection)
{
	ASSERT_EQ(ctl("set 1000 300"), "ok\n");
	auto *head = static_cast<tavikpt_data *>(c->pan_handler->object);
	EXPECT_EQ(tavikpt_pan_mechanical_flip(head, 20, 1), 0);
	EXPECT_EQ(state().pan, 19000);
	EXPECT_TRUE(wait_until([&] { return got("e1 16 b4 00 00 ca"); })) << "e1 16 b4 00 00 ca";
	EXPECT_TRUE(wait_until([&] { return got("e1 19 00 00 00 19"); })) << "e1 19 00 00 00 19";

	ptzfc_setting_record r{.cmd_no = 21, .value = 0, .value2 = 0, .value3 = 0};
	const int64_t t0 = common_get_monotonic_us();
	EXPECT_EQ(ptzfc_post(1, PTZF_JOB_PAN_TILT_CORRECTION, 0, &r, 1, 0), 0);
	EXPECT_TRUE(wait_until([&] { return got("e1 20 e2 01 ff 02"); })) << "e1 20 e2 01 ff 02";
	EXPECT_EQ(pan_mark(), 21u);
	EXPECT_TRUE(wait_until([&] { return state().moving == 1; }));
	ASSERT_TRUE(wait_until([&] { return pan_mark() == 0 && tilt_mark() == 0; }));
	EXPECT_GE(common_get_monotonic_us() - t0, 3000000);
	const head_state h = state();
	EXPECT_EQ(h.pan, 19000);
	EXPECT_EQ(h.tilt, 300);
	EXPECT_EQ(h.moving, 0);
}

/* The position slot has 50 ms: a dropped or late answer fails it with -1;
 * then the reads find the head again. */
TEST_F(PtzHead, PositionSlotDeadline)
{
	auto *head = static_cast<tavikpt_data *>(c->pan_handler->object);
	ASSERT_EQ(ctl("set 1234 -200"), "ok\n");
	ptzfc_position pos;
	for (const char *fault : {"drop 1", "delay 60"}) {
		ASSERT_EQ(ctl(fault), "ok\n");
		pos.cmd_no = 30;
		EXPECT_EQ(tavikpt_get_pan_tilt_position(head, 30, &pos), -1) << fault;
	}
	ASSERT_EQ(ctl("delay 0"), "ok\n");
	ASSERT_EQ(ctl("set 2000 100"), "ok\n");
	EXPECT_TRUE(wait_until([&] {
		pos = {};
		pos.cmd_no = 31;
		return tavikpt_get_pan_tilt_position(head, 31, &pos) == 0 && pos.pan == 2000 && pos.tilt == 100;
	}));
}


/* ---- positions and presets ---- */

struct position_fake {
	std::mutex lock;
	std::vector<int64_t> pt_reads;
	std::vector<int32_t> ratios, far_duties;
	bool pt_silent = false;
	int32_t pan = 1000, tilt = 200, zoom = 2100, magnification = 500, focus = 77;
	int32_t zf_reads = 0;
} g_pos;

void install_position_fakes(ptzfc_center *c)
{
	{
		std::lock_guard l(g_pos.lock);
		g_pos.pt_reads.clear(), g_pos.ratios.clear(), g_pos.far_duties.clear();
		g_pos.pt_silent = false, g_pos.zf_reads = 0;
	}
	ptzfc_protocol_ops &pt = c->owner_pan_tilt_position->ops;
	pt.get_pan_tilt_position = [](void *, uint64_t, void *out) {
		std::lock_guard l(g_pos.lock);
		g_pos.pt_reads.push_back(common_get_monotonic_us());
		if (g_pos.pt_silent)
			return -1;
		auto *r = static_cast<ptzfc_position *>(out);
		r->pan = g_pos.pan, r->tilt = g_pos.tilt, r->pan_status = r->tilt_status = 0;
		return 0;
	};
	pt.set_lens_zoom_ratio_info = [](void *, uint64_t, int32_t ratio) {
		std::lock_guard l(g_pos.lock);
		g_pos.ratios.push_back(ratio);
		return 0;
	};
	ptzfc_protocol_ops &zf = c->owner_zoom_focus_position->ops;
	zf.get_zoom_focus_position = [](void *, uint64_t, void *out) {
		std::lock_guard l(g_pos.lock);
		g_pos.zf_reads++;
		auto *r = static_cast<ptzfc_position *>(out);
		r->zoom = g_pos.zoom, r->zoom_magnification = g_pos.magnification, r->focus = g_pos.focus;
		r->zoom_status = r->focus_status = 0;
		return 0;
	};
	zf.set_irled_pwm_narrow = [](void *, uint64_t, int32_t duty, int32_t) {
		std::lock_guard l(g_pos.lock);
		g_pos.far_duties.push_back(duty);
		return 0;
	};
	zf.set_irled_pwm_wide = [](void *, uint64_t, int32_t, int32_t) { return 0; };
	/* The per-axis reads of the real drivers would ask absent ports. */
	for (ptzfc_protocol_handler *h : {c->pan_handler, c->zoom_handler})
		h->ops.get_pan_position = h->ops.get_tilt_position = h->ops.get_zoom_position =
			h->ops.get_focus_position = nullptr;
}

class PtzPositions : public PtzMoves {
protected:
	void SetUp() override
	{
		PtzMoves::SetUp();
		install_position_fakes(c);
	}
	std::string value(const std::string &k)
	{
		std::lock_guard l(store_lock);
		auto it = values.find(k);
		return it == values.end() ? "" : it->second;
	}
};

/* A silent head: five reads 12 ms apart, -1, and the cache marked unread;
 * job 17 gives up at its bound and stores nothing. */
TEST_F(PtzPositions, SilentHead)
{
	g_pos.pt_silent = true;
	ptzfc_position r;
	r.retries = 5;
	EXPECT_EQ(ptzfc_job_get_ptzf_pos(PTZF_JOB_GET_PTZF_POS, 0, &r), -1);
	{
		std::lock_guard l(g_pos.lock);
		ASSERT_EQ(g_pos.pt_reads.size(), 5u);
		for (size_t i = 1; i < g_pos.pt_reads.size(); i++)
			EXPECT_GE(g_pos.pt_reads[i] - g_pos.pt_reads[i - 1], 12000);
	}
	EXPECT_EQ(c->stream[0].pan, PTZF_UNSET_POSITION);
	EXPECT_EQ(c->stream[0].tilt, PTZF_UNSET_POSITION);

	const int before = commits.load();
	const int64_t t0 = common_get_monotonic_us();
	EXPECT_EQ(ptzfc_set_preset_by_cur_pos(0, 3, 5, 100, "x"), -1);
	EXPECT_GE(common_get_monotonic_us() - t0, 2000000);
	EXPECT_EQ(commits.load(), before);
	EXPECT_EQ(value("PresetX_004"), "");
}

/* A read fills the caches, offers the zoom ratio to the head and sets the
 * far IR LEDs by it at night; the cached read scales by the digital zoom. */
TEST_F(PtzPositions, ReadFollowsZoomRatio)
{
	set_value("DAYORNIGHT", "0");
	set_value("image.irledfarnight", "1");
	int32_t pan = 0, tilt = 0, zoom = 0, focus = 0, ratio = 0;
	ASSERT_EQ(ptzfc_get_ptzf_position(0, &pan, &tilt, &zoom, &focus, &ratio, 1), 0);
	EXPECT_EQ(pan, 1000);
	EXPECT_EQ(tilt, 200);
	EXPECT_EQ(zoom, 2100);
	EXPECT_EQ(focus, 77);
	EXPECT_EQ(ratio, 500);
	EXPECT_EQ(g_zoom_magnification.load(), 5);
	{
		std::lock_guard l(g_pos.lock);
		EXPECT_EQ(g_pos.ratios, std::vector<int32_t>{500});
		EXPECT_EQ(g_pos.far_duties, std::vector<int32_t>{80});
	}

	/* Only a zoom pointer: job 14, the head is not asked. */
	const size_t pt_reads = g_pos.pt_reads.size();
	ASSERT_EQ(ptzfc_get_ptzf_position(0, nullptr, nullptr, &zoom, nullptr, nullptr, 1), 0);
	EXPECT_EQ(g_pos.pt_reads.size(), pt_reads);

	g_pos.magnification = 1500;
	ASSERT_EQ(ptzfc_get_ptzf_position(0, nullptr, nullptr, &zoom, nullptr, nullptr, 1), 0);
	ptzfc_digital_zoom_ratio = 2.0f;
	EXPECT_EQ(ptzfc_get_ptzf_position(0, nullptr, nullptr, &zoom, nullptr, &ratio, 0), 0);
	ptzfc_digital_zoom_ratio = 1.0f;
	EXPECT_EQ(ratio, 3000);
	EXPECT_EQ(ptzfc_get_ptzf_position(0, nullptr, nullptr, nullptr, nullptr, &ratio, 0), -1);
	EXPECT_EQ(ptzfc_get_ptzf_position(4, &pan, nullptr, nullptr, nullptr, nullptr, 0), -1);
}

/* Store, go to and clear a preset; the home check's tolerance. */
TEST_F(PtzPositions, StoreGotoClear)
{
	struct store_case {
		int32_t dwell, speed;
		std::string title;
		const char *dwell_kept, *speed_kept, *title_kept;
	} cases[] = {
		{1, 300, "short", "2", "255", "short"},
		{0, -5, std::string(40, 'a'), "0", "0", "aaaaaaaaaaaaaaaaaaaaaaa"},
		{255, 100, "", "255", "100", ""},
	};
	for (const store_case &k : cases) {
		SCOPED_TRACE(k.title);
		const int before = commits.load();
		ASSERT_EQ(ptzfc_set_preset_by_cur_pos(0, 3, k.dwell, k.speed, k.title.c_str()), 0);
		EXPECT_EQ(commits.load() - before, 1);
		EXPECT_EQ(value("PresetX_004"), "1000");
		EXPECT_EQ(value("PresetY_004"), "200");
		EXPECT_EQ(value("PresetZoom_004"), "2100");
		EXPECT_EQ(value("PresetFocus_004"), "77");
		EXPECT_EQ(value("PresetDwell_004"), k.dwell_kept);
		EXPECT_EQ(value("PresetSpeed_004"), k.speed_kept);
		EXPECT_EQ(value("PresetTitle_004"), k.title_kept);
		const ptzfc_preset *p = ptzfc_get_preset_info(3);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p->pan, 1000);
		EXPECT_STREQ(p->title, k.title_kept);
	}
	EXPECT_EQ(ptzfc_set_preset_by_cur_pos(4, 3, 5, 5, nullptr), -1);
	EXPECT_EQ(ptzfc_set_preset_by_cur_pos(0, 256, 5, 5, nullptr), -1);
	EXPECT_EQ(ptzfc_set_preset_by_cur_pos(0, 3, 256, 5, nullptr), -1);

	/* Goto: a set preset reaches the current mode as job 48. */
	static std::vector<ptzfc_goto_request> gotos;
	gotos.clear();
	ptzfc_register_mode(0, {.job = [](ptzfc_stream_state *, int32_t job, int32_t, void *p) {
				       if (job == PTZF_JOB_GOTO_PRESET_BY_INDEX)
					       gotos.push_back(*static_cast<ptzfc_goto_request *>(p));
				       return 0;
			       },
			       .completed = nullptr,
			       .regular_check = nullptr});
	EXPECT_EQ(ptzfc_goto_preset_by_index(0, 3, 1), 0);
	ASSERT_EQ(gotos.size(), 1u);
	EXPECT_EQ(gotos[0].index, 3);
	EXPECT_EQ(gotos[0].return_to_manual, 1);
	EXPECT_EQ(ptzfc_goto_preset_by_index(0, 4, 1), -1); /* never stored */
	EXPECT_EQ(ptzfc_goto_preset_by_index(4, 3, 1), -1);
	EXPECT_EQ(ptzfc_goto_preset_by_index(0, 256, 1), -1);

	/* Home tolerance: 9 either way on each of pan, tilt and zoom. */
	c->home_preset = 3;
	EXPECT_EQ(ptzfc_get_home_position(), 3);
	struct home_case {
		int32_t pan, tilt, zoom, at;
	} homes[] = {{991, 200, 2100, 1}, {1009, 209, 2091, 1}, {990, 200, 2100, 0}, {1000, 210, 2100, 0},
		     {1000, 200, 2110, 0}};
	for (const home_case &h : homes) {
		c->stream[0].pan = h.pan, c->stream[0].tilt = h.tilt, c->stream[0].zoom = h.zoom;
		EXPECT_EQ(ptzfc_is_at_home_position(), h.at) << h.pan << " " << h.tilt << " " << h.zoom;
	}

	/* Clear: the preset is unset again and going to it is refused. */
	ASSERT_EQ(ptzfc_clear_preset(0, 3), 0);
	EXPECT_EQ(value("PresetX_004"), "-9999");
	EXPECT_EQ(ptzfc_get_preset_info(3)->pan, PTZF_EMPTY);
	EXPECT_EQ(ptzfc_is_at_home_position(), 0);
	EXPECT_EQ(ptzfc_goto_preset_by_index(0, 3, 1), -1);
	EXPECT_EQ(gotos.size(), 1u);
	EXPECT_EQ(ptzfc_clear_preset(4, 3), -1);
	EXPECT_EQ(ptzfc_clear_preset(0, 256), -1);
	EXPECT_EQ(ptzfc_get_max_speed(), 255);
}

/* The tour, home and self-return setters: what each accepts, what it
 * writes, and that a refused call writes and posts nothing. */
/* The ONVIF home without a home preset yet takes a free slot from the top
 * of the table and never a client's preset; an existing home is kept. */
TEST_F(PtzPositions, HomeNeverTakesAClientPreset)
{
	ASSERT_EQ(ptzfc_set_preset_by_cur_pos(0, 0, 5, 5, "door"), 0);
	ASSERT_EQ(ptzfc_get_home_position(), -1);
	ASSERT_EQ(ptzfc_set_home_by_cur_pos(0), 0);
	EXPECT_EQ(ptzfc_get_home_position(), PTZF_PRESET_MAX - 1);
	EXPECT_EQ(value("HOME_STATUS"), "1");
	EXPECT_EQ(value("HOME_POSITION"), std::to_string(PTZF_PRESET_MAX - 1));
	EXPECT_EQ(value("PresetTitle_001"), "door");
	EXPECT_EQ(value("PresetTitle_256"), "Home 256");
	EXPECT_EQ(value("PresetX_256"), "1000");
	/* Again: the same slot, not a further one. */
	ASSERT_EQ(ptzfc_set_home_by_cur_pos(0), 0);
	EXPECT_EQ(ptzfc_get_home_position(), PTZF_PRESET_MAX - 1);
	/* A home the user made of a preset stays that preset, title and all. */
	ASSERT_EQ(ptzfc_set_home_position(1, 0), 0);
	ASSERT_EQ(ptzfc_set_home_by_cur_pos(0), 0);
	EXPECT_EQ(ptzfc_get_home_position(), 0);
	EXPECT_EQ(value("PresetTitle_001"), "door");
	EXPECT_EQ(ptzfc_set_home_by_cur_pos(4), -1);
}

TEST_F(PtzPositions, TourAndSettingSetters)
{
	c->initialised = 1;
	ptzfc_tour good{};
	good.speed = 40, good.dwell = 1;
	for (int32_t &p : good.preset)
		p = -1;
	good.preset[0] = 300, good.preset[1] = -5, good.preset[2] = 0, good.preset[3] = 6;
	auto with = [&](int32_t speed, int32_t dwell) {
		ptzfc_tour t = good;
		t.speed = speed, t.dwell = dwell;
		return t;
	};
	static ptzfc_tour scratch;
	using kv = std::map<std::string, std::string>;
	struct setter_case {
		const char *name;
		std::function<int32_t()> call;
		int32_t result;
		kv written; /* checked keys; "" = absent */
		int commits;
	} cases[] = {
		{"tour dwell 0", [&] { return scratch = with(40, 0), ptzfc_set_tour_data(0, 2, &scratch); }, -1, {}, 0},
		{"tour dwell 256", [&] { return scratch = with(40, 256), ptzfc_set_tour_data(0, 2, &scratch); }, -1, {}, 0},
		{"tour speed 256", [&] { return scratch = with(256, 5), ptzfc_set_tour_data(0, 2, &scratch); }, -1, {}, 0},
		{"tour speed -1", [&] { return scratch = with(-1, 5), ptzfc_set_tour_data(0, 2, &scratch); }, -1, {}, 0},
		{"tour 16", [&] { return scratch = good, ptzfc_set_tour_data(0, 16, &scratch); }, -1, {}, 0},
		{"tour stream 4", [&] { return scratch = good, ptzfc_set_tour_data(4, 2, &scratch); }, -1, {}, 0},
		{"tour without record", [&] { return ptzfc_set_tour_data(0, 2, nullptr); }, -1, {}, 0},
		{"tour", [&] { return scratch = good, ptzfc_set_tour_data(0, 2, &scratch); }, 0,
		 kv{{"TOURSPEED_3", "40"},
		    {"TOURDWELL_3", "1"},
		    {"TOURPATH_3_Preset_01", "0"},
		    {"TOURPATH_3_Preset_02", "0"},
		    {"TOURPATH_3_Preset_03", "1"},
		    {"TOURPATH_3_Preset_04", "7"},
		    {"TOURPATH_3_Preset_32", "0"}},
		 1},
		{"self-return 90 s", [] { return ptzfc_set_self_return_wait_time(1, 90); }, 0,
		 kv{{"SELF_RT_STATUS", "1"}, {"SELF_RT", "1"}, {"SELF_RT_SEC", "30"}}, 0},
		{"self-return 86400 s", [] { return ptzfc_set_self_return_wait_time(1, 86400); }, -1, {}, 0},
		{"self-return 0 s", [] { return ptzfc_set_self_return_wait_time(1, 0); }, -1, {}, 0},
		{"self-return mode 50", [] { return ptzfc_set_self_return_mode(1, 50); }, 0,
		 kv{{"SELF_RM_STATUS", "1"}, {"SELF_RM", "51"}}, 0},
		{"self-return mode 51", [] { return ptzfc_set_self_return_mode(1, 51); }, -1, {}, 0},
		{"self-return mode off", [] { return ptzfc_set_self_return_mode(0, 7); }, 0,
		 kv{{"SELF_RM_STATUS", "0"}, {"SELF_RM", "51"}}, 0},
		{"home 255", [] { return ptzfc_set_home_position(1, 255); }, 0,
		 kv{{"HOME_STATUS", "1"}, {"HOME_POSITION", "255"}}, 0},
		{"home 256", [] { return ptzfc_set_home_position(1, 256); }, -1, {}, 0},
		{"home -2", [] { return ptzfc_set_home_position(1, -2); }, -1, {}, 0},
		{"home off", [] { return ptzfc_set_home_position(0, 300); }, 0,
		 kv{{"HOME_STATUS", "0"}, {"HOME_POSITION", "255"}}, 0},
		{"autoscan dwell 256", [] { return ptzfc_set_autoscan_speed_dwell(0, 1, 256, 5); }, -1, {}, 0},
		{"autoscan speed 0", [] { return ptzfc_set_autoscan_speed_dwell(0, 1, 5, 0); }, -1, {}, 0},
		{"autoscan speed 256", [] { return ptzfc_set_autoscan_speed_dwell(0, 1, 5, 256); }, -1, {}, 0},
		{"autoscan path 16", [] { return ptzfc_set_autoscan_speed_dwell(0, 16, 5, 5); }, -1, {}, 0},
		{"autoscan point path 16", [] { return ptzfc_set_autoscan_info_by_cur_position(0, 16, 1); }, -1, {}, 0},
		{"autoscan point stream 4", [] { return ptzfc_set_autoscan_info_by_cur_position(4, 1, 1); }, -1, {}, 0},
		{"patrol path 16", [] { return ptzfc_set_patrol_status(0, 16, 1, 1); }, -1, {}, 0},
		{"patrol stream 4", [] { return ptzfc_set_patrol_status(4, 1, 1, 1); }, -1, {}, 0},
		{"patrol clear path 16", [] { return ptzfc_clear_patrol(0, 16); }, -1, {}, 0},
	};
	for (const setter_case &k : cases) {
		SCOPED_TRACE(k.name);
		kv before;
		{
			std::lock_guard l(store_lock);
			before = values;
		}
		const int commits_before = commits.load();
		const uint64_t cmd_before = c->next_cmd_no.load();
		EXPECT_EQ(k.call(), k.result);
		EXPECT_EQ(commits.load() - commits_before, k.commits);
		if (k.result == -1) {
			std::lock_guard l(store_lock);
			EXPECT_EQ(values, before) << "a refused call wrote";
			EXPECT_EQ(c->next_cmd_no.load(), cmd_before) << "a refused call posted";
		}
		for (const auto &[key, want] : k.written)
			EXPECT_EQ(value(key), want) << key;
	}

	/* What the stored tour and the words hold now. */
	ptzfc_tour t{};
	ASSERT_EQ(ptzfc_get_tour_data(0, 2, &t), 0);
	EXPECT_EQ(t.dwell, 2);
	EXPECT_EQ(t.speed, 40);
	EXPECT_EQ(std::vector<int32_t>(t.preset, t.preset + 4), (std::vector<int32_t>{-1, -1, 0, 6}));
	EXPECT_EQ(scratch.dwell, 2) << "the caller's record follows";
	EXPECT_EQ(scratch.preset[0], -1);
	EXPECT_EQ(ptzfc_get_tour_data(0, 16, &t), -1);
	EXPECT_EQ(ptzfc_get_tour_data(0, 2, nullptr), -1);
	int32_t wait = 0;
	ASSERT_EQ(ptzfc_get_self_return_wait_time(&wait), 0);
	EXPECT_EQ(wait, 90);
	EXPECT_EQ(ptzfc_set_self_return_wait_time(0, 0), 0);
	ASSERT_EQ(ptzfc_get_self_return_wait_time(&wait), 0);
	EXPECT_EQ(wait, -1);
	EXPECT_EQ(value("SELF_RT_STATUS"), "0");
	EXPECT_EQ(ptzfc_get_home_position(), -1);
	EXPECT_EQ(ptzfc_set_home_position(1, 4), 0);
	EXPECT_EQ(ptzfc_get_home_position(), 4);
	int32_t dwell, speed, a[4], b[4];
	EXPECT_EQ(ptzfc_get_autoscan_info(0, 16, &dwell, &speed, a, b), -1);
	EXPECT_EQ(ptzfc_get_autoscan_info(0, 1, &dwell, nullptr, a, b), -1);
	EXPECT_EQ(ptzfc_get_autoscan_info(0, 1, &dwell, &speed, a, b), 0);
}

/* Teaching an autoscan path on the head model: the head gets each point,
 * the points are stored, and a continuous pan to the left between them is
 * stored as the start direction, while a positioned pan forgets it. A
 * head that does not answer ends the teaching at its bound, storing
 * nothing. */
TEST_F(PtzHead, AutoscanTeaching)
{
	c->initialised = 1;
	auto value = [&](const std::string &k) {
		std::lock_guard l(store_lock);
		auto it = values.find(k);
		return it == values.end() ? std::string() : it->second;
	};
	ASSERT_EQ(ctl("set 1500 700"), "ok\n");
	ASSERT_EQ(ptzfc_set_autoscan_info_by_cur_position(0, 1, 1), 0);
	EXPECT_TRUE(wait_until([&] { return got("e1 15 50 01 00 66"); })) << received();
	EXPECT_EQ(value("AUTOSCANPATH_02_Start_PanPos"), "1500");
	EXPECT_EQ(value("AUTOSCANPATH_02_Start_TiltPos"), "700");

	ASSERT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, -1, 0, 0, 0, 1, 0, 0, 0, 0, 0), 0);
	ASSERT_TRUE(wait_until([&] { return state().pan < 1400; })) << "the head did not turn left";
	ASSERT_EQ(ptzfc_stop_ptzf_moving(0, 1, 1, 0, 0, 1), 0);
	const int end_pan = state().pan;
	const int commits_before = commits.load();
	ASSERT_EQ(ptzfc_set_autoscan_info_by_cur_position(0, 1, 0), 0);
	EXPECT_EQ(commits.load() - commits_before, 1);
	EXPECT_TRUE(wait_until([&] { return got("e1 15 50 02 00 67"); })) << received();
	EXPECT_EQ(value("AUTOSCANPATH_02_Start_PanDir"), "-1");
	EXPECT_EQ(value("AUTOSCANPATH_02_End_PanPos"), std::to_string(end_pan));
	EXPECT_EQ(value("AUTOSCANPATH_02_End_TiltPos"), "700");
	int32_t dwell, speed, start[4], end[4];
	ASSERT_EQ(ptzfc_get_autoscan_info(0, 1, &dwell, &speed, start, end), 0);
	EXPECT_EQ(start[0], 1500);
	EXPECT_EQ(end[0], end_pan);
	EXPECT_EQ(c->data[0].autoscan[1].start_pan_direction, -1);

	/* Path 3: a positioned pan between the points records no direction. */
	const int32_t loaded_dir = c->data[0].autoscan[2].start_pan_direction;
	ASSERT_EQ(ptzfc_set_autoscan_info_by_cur_position(0, 2, 1), 0);
	ASSERT_EQ(ptzfc_pan_tilt_zoom_focus_moving(0, -1, 0, 0, 0, 1, 0, 0, 0, 0, 0), 0);
	ASSERT_EQ(ptzfc_stop_ptzf_moving(0, 1, 1, 0, 0, 1), 0);
	EXPECT_EQ(ptzfc_absolute_move(0, 3000, kNone, kNone, kNone, 255, 0, 0, 0, 0, 0), 0);
	ASSERT_TRUE(wait_until([&] { return state().pan == 3000 && state().moving == 0; }));
	ASSERT_EQ(ptzfc_set_autoscan_info_by_cur_position(0, 2, 0), 0);
	EXPECT_EQ(value("AUTOSCANPATH_03_End_PanPos"), "3000");
	EXPECT_EQ(value("AUTOSCANPATH_03_Start_PanDir"), "");
	EXPECT_EQ(c->data[0].autoscan[2].start_pan_direction, loaded_dir);

	/* Speed and dwell go to the head and the store. */
	ASSERT_EQ(ptzfc_set_autoscan_speed_dwell(0, 1, 10, 20), 0);
	EXPECT_TRUE(wait_until([&] { return got("e1 15 94 0a 14 c7"); })) << received();
	EXPECT_EQ(value("AUTOSCAN_DWELL_2"), "10");
	EXPECT_EQ(value("AUTOSCAN_SPEED_2"), "20");

	/* A silent head: at least 2 s of failed reads, -1, nothing stored. */
	ASSERT_EQ(ctl("drop 1000000"), "ok\n");
	const int commits_silent = commits.load();
	const int64_t t0 = common_get_monotonic_us();
	EXPECT_EQ(ptzfc_set_autoscan_info_by_cur_position(0, 3, 1), -1);
	EXPECT_GE(common_get_monotonic_us() - t0, 2000000);
	EXPECT_EQ(commits.load(), commits_silent);
	EXPECT_EQ(value("AUTOSCANPATH_04_Start_PanPos"), "");
	EXPECT_EQ(c->autoscan_dir_flag, 0);
}

/* The whole road: a preset stored from where the head model stands, and
 * the zoom ratio offered to it on every read. */
TEST_F(PtzHead, PresetFromHeadPosition)
{
	c->initialised = 1;
	ASSERT_EQ(ctl("set 1500 700"), "ok\n");
	ASSERT_EQ(ptzfc_set_preset_by_cur_pos(0, 3, 3, 255, "gate"), 0);
	{
		std::lock_guard l(store_lock);
		EXPECT_EQ(values["PresetX_004"], "1500");
		EXPECT_EQ(values["PresetY_004"], "700");
		EXPECT_EQ(values["PresetTitle_004"], "gate");
	}
	EXPECT_TRUE(got("e1 78")) << received();
	int32_t pan = 0, tilt = 0;
	ASSERT_EQ(ptzfc_get_ptzf_position(0, &pan, &tilt, nullptr, nullptr, nullptr, 1), 0);
	EXPECT_EQ(pan, 1500);
	EXPECT_EQ(tilt, 700);
}

} // namespace
