/* The stepper-motor lens back end: lens types and tracking arithmetic, the
 * P-iris mapping, the motor registers through a recording register port,
 * and commands through the driver's own job thread. */
#include "camd/ms41909.h"

#include "common_functions/spi_functions.h"
#include "component/img_function_registry/img_function_registry.h"
#include "platform/platform.h"
#include "tests/lib/running_test_clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

/* ---- lens record set-up ---- */

struct lens_settings {
	int32_t default_zoom_min = 0, zoom_max = -1, zoom_min = 0;
	int32_t cal_zoom = 0, cal_wide = 0, cal_focus = 0;
	int32_t zoom_pos = 0, focus_pos = 0;
};

std::unique_ptr<ms41909_lens_param> lens(int32_t id, const lens_settings &s = {})
{
	auto p = std::make_unique<ms41909_lens_param>();
	ms41909_set_lens_param(p.get(), id, nullptr, s.default_zoom_min, s.zoom_max, s.zoom_min, s.cal_zoom, s.cal_wide,
			       s.cal_focus, s.zoom_pos, s.focus_pos, 0);
	return p;
}

TEST(Ms41909Tracking, CurvesRatiosAndCorrection)
{
	auto l1 = lens(1);
	/* Row 1 of lens 1: near -89, far -62 (x 8 steps). */
	EXPECT_EQ(ms41909_tracking_focus(l1.get(), 8, 0), -712);
	EXPECT_EQ(ms41909_tracking_focus(l1.get(), 8, 1), -496);
	EXPECT_EQ(ms41909_tracking_focus(l1.get(), 8, 9), -496); /* curve index held to the far curve */
	EXPECT_EQ(ms41909_tracking_position(l1.get(), 8, 0.5f), -604);
	EXPECT_EQ(ms41909_tracking_position(l1.get(), 8, 7.0f), -496);
	EXPECT_EQ(ms41909_tracking_position(l1.get(), 8, -1.0f), -712);
	EXPECT_FLOAT_EQ(ms41909_tracking_ratio(l1.get(), 8, -604), 0.5f);
	EXPECT_FLOAT_EQ(ms41909_tracking_ratio(l1.get(), 8, -712), 0.0f);
	EXPECT_FLOAT_EQ(ms41909_tracking_ratio(l1.get(), 8, 5000), 1.0f);
	/* Sample rows as stored; a zoom beyond the maximum reads the maximum's row. */
	EXPECT_EQ(ms41909_tracking_focus(l1.get(), 0, 1), -59 * 8);
	EXPECT_EQ(ms41909_tracking_focus(l1.get(), 821 * 8, 0), -1573 * 8);
	EXPECT_EQ(ms41909_tracking_focus(l1.get(), 20000, 1), ms41909_tracking_focus(l1.get(), 13128, 1));
	auto l8 = lens(8);
	EXPECT_EQ(ms41909_tracking_focus(l8.get(), 1044 * 8, 1), 1656 * 8);

	/* Calibration focus 0: no correction anywhere; 80: 0 at Z0, 80 at Z2. */
	lens_settings cal;
	cal.cal_focus = 80;
	auto c1 = lens(1, cal);
	EXPECT_EQ(ms41909_tracking_focus(c1.get(), 0, 0), ms41909_tracking_focus(l1.get(), 0, 0));
	/* Z2 (15528) lies beyond the zoom maximum; the correction is read at
	 * the table row of Z2 through the reference curve, so at zoom maximum
	 * it is a part of 80; at Z2's row itself it is exactly 80. */
	c1->zoom_max = 15528;
	l1->zoom_max = 15528;
	EXPECT_EQ(ms41909_tracking_focus(c1.get(), 15528, 0) - ms41909_tracking_focus(l1.get(), 15528, 0), 80);

	/* Lens 9 has no curves: the focus of any curve is the current focus. */
	lens_settings at;
	at.focus_pos = 1234;
	auto l9 = lens(9, at);
	EXPECT_EQ(ms41909_tracking_focus(l9.get(), 8000, 1), 1234);
	EXPECT_EQ(ms41909_test_lens(), 1);
	lens(1);
	EXPECT_EQ(ms41909_test_lens(), 0);
}

TEST(Ms41909Tracking, MagnificationTable)
{
	auto l6 = lens(6);
	EXPECT_EQ(ms41909_zoom_to_magnification(l6.get(), 1126), 200);
	EXPECT_EQ(ms41909_magnification_to_zoom(l6.get(), 300), 2252);
	EXPECT_EQ(ms41909_zoom_to_magnification(l6.get(), 0), 100);
	EXPECT_EQ(ms41909_zoom_to_magnification(l6.get(), 99999), 300);
	EXPECT_EQ(ms41909_magnification_to_zoom(l6.get(), 50), 0);
	EXPECT_EQ(ms41909_zoom_to_magnification(l6.get(), 1), 101); /* rounded up */
	ms41909_piris_close(l6.get());
}

TEST(Ms41909Params, SettingsAndStoredPositions)
{
	lens_settings s;
	s.zoom_max = 12000;
	EXPECT_EQ(lens(1, s)->zoom_max, 12000);
	s.zoom_max = 14000;
	EXPECT_EQ(lens(1, s)->zoom_max, 13128);
	s.zoom_max = 500;
	s.zoom_min = 800; /* a maximum below the minimum setting is ignored */
	EXPECT_EQ(lens(1, s)->zoom_max, 13128);

	lens_settings out;
	out.zoom_pos = 99999;
	out.focus_pos = -99999;
	out.cal_wide = 100;
	auto p = lens(1, out);
	EXPECT_EQ(p->zoom_pos, 13128);
	EXPECT_EQ(p->focus_min, -18352 - 100);
	EXPECT_EQ(p->focus_max, 1016 - 100);
	EXPECT_EQ(p->focus_pos, -18452);
	EXPECT_EQ(p->zoom_target, p->zoom_pos);

	lens_settings raised;
	raised.default_zoom_min = 400;
	raised.zoom_min = 640;
	auto r = lens(1, raised);
	EXPECT_EQ(r->zoom_min, 640);
	EXPECT_EQ(r->cal_z0, 400);

	/* Lens 4 has no set: an all-zero record and -1. */
	ms41909_lens_param z{};
	EXPECT_EQ(ms41909_set_lens_param(&z, 4, nullptr, 0, -1, 0, 0, 0, 0, 500, 500, 0), -1);
	EXPECT_EQ(z.zoom_max, 0);
	EXPECT_EQ(z.zoom_pos, 0);
	EXPECT_EQ(z.focus_pos, 0);
	EXPECT_EQ(ms41909_tracking_focus(&z, 100, 1), 0);
}

/* ---- P-iris ---- */

/* A record with a P-iris on /dev/null (ioctl fails there; the stored step
 * is what is checked). */
void fake_piris(ms41909_lens_param *p, int32_t min_step, int32_t max_step)
{
	p->piris_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	ASSERT_GT(p->piris_fd, 0);
	p->piris_min_step = min_step;
	p->piris_max_step = max_step;
	p->piris_pos.store((min_step + max_step) / 2);
}

TEST(Ms41909Piris, IrisToSteps)
{
	struct step_case {
		int32_t min_step, mode, range_min, range_max, iris, step;
	};
	const step_case cases[] = {
		{5, 0, 0, 0, 500, 40},    /* 41.5 -> 41 -> even 40 */
		{0, 0, 0, 0, 500, 38},    /* lens 8: 39 -> 38 */
		{5, 1, 20, 30, 900, 26},  /* held to 30 % */
		{5, 1, 20, 30, 0, 18},    /* held to 20 %: 19.6 -> 18 */
		{0, 0, 0, 0, 1000, 78},
		{0, 0, 0, 0, 0, 0},
		{5, 0, 0, 0, 99999, 78},  /* out of range: as 1000 */
		{5, 0, 0, 0, -50, 5},     /* as 0: the odd minimum kept */
	};
	for (const step_case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.iris << " mode " << c.mode);
		ms41909_lens_param p{};
		fake_piris(&p, c.min_step, 78);
		ASSERT_EQ(ms41909_piris_set_mode(&p, c.mode), 0);
		ASSERT_EQ(ms41909_piris_set_range(&p, c.range_min, c.range_max), 0);
		ms41909_piris_update(&p, c.iris);
		int32_t pos = -1;
		EXPECT_EQ(ms41909_piris_get_position(&p, &pos), 0);
		EXPECT_EQ(pos, c.step);
		ms41909_piris_close(&p);
	}
}

TEST(Ms41909Piris, RangeAndModeRules)
{
	struct range_case {
		int32_t min, max, want_min, want_max;
	};
	const range_case cases[] = {
		{60, 40, 40, 40}, {10, -5, 0, 0}, {150, 120, 100, 100}, {-3, 50, 0, 50}, {20, 30, 20, 30},
	};
	ms41909_lens_param p{};
	fake_piris(&p, 5, 78);
	for (const range_case &c : cases) {
		ASSERT_EQ(ms41909_piris_set_range(&p, c.min, c.max), 0);
		EXPECT_EQ(p.piris_min.load(), c.want_min) << c.min << "," << c.max;
		EXPECT_EQ(p.piris_max.load(), c.want_max) << c.min << "," << c.max;
	}
	ms41909_piris_set_mode(&p, 7);
	EXPECT_EQ(p.piris_mode.load(), 1);
	ms41909_piris_set_mode(&p, -7);
	EXPECT_EQ(p.piris_mode.load(), 0);
	ms41909_piris_close(&p);
	/* Without a device nothing changes. */
	ms41909_lens_param none{};
	none.piris_fd = -1;
	EXPECT_EQ(ms41909_piris_set_range(&none, 1, 2), -1);
	int32_t pos = 0;
	EXPECT_EQ(ms41909_piris_get_position(&none, &pos), -1);
}

/* ---- registers through a recording port ---- */

struct reg_write {
	uint8_t reg;
	uint16_t value;
};
std::mutex g_regs_mu;
std::vector<reg_write> g_regs;
std::atomic<int32_t> g_chip_answers{1};
std::atomic<int32_t> g_reg20_writes{0};

int32_t rec_write(spi_handle *, uint8_t reg, uint16_t value)
{
	std::lock_guard lk(g_regs_mu);
	g_regs.push_back({reg, value});
	if (reg == 0x20)
		g_reg20_writes++;
	return 0;
}

int32_t rec_read(spi_handle *, uint8_t reg, uint16_t *value)
{
	*value = reg == 0x20 && g_chip_answers.load() ? 0x5C01 : 0;
	return 0;
}

constexpr ms41909_register_port recorder = {rec_write, rec_read};

std::vector<reg_write> take_regs()
{
	std::lock_guard lk(g_regs_mu);
	std::vector<reg_write> r;
	r.swap(g_regs);
	return r;
}

class Ms41909Regs : public ::testing::Test {
protected:
	void SetUp() override
	{
		ms41909_set_register_port(&recorder);
		take_regs();
	}
	void TearDown() override { ms41909_set_register_port(nullptr); }
};

TEST_F(Ms41909Regs, TenStepsGoAsEightTwoStop)
{
	auto p = lens(1); /* zoom on channel AB, direction flag 1 */
	p->zoom_target = 10;
	p->zoom_speed = 0; /* (8, 1406) */
	ms41909_motor_update(p.get());
	ms41909_motor_update(p.get());
	ms41909_motor_update(p.get());
	ms41909_motor_update(p.get()); /* stopped: nothing more */
	const std::vector<reg_write> want = {
		{0x23, 0xC8C8}, {0x24, 0x3508}, {0x25, 1406}, /* 8 steps up */
		{0x23, 0xC8C8}, {0x24, 0x3502}, {0x25, 1406}, /* 2 steps */
		{0x23, 0x0000}, {0x24, 0x3500},               /* stop: current off, low byte cleared */
	};
	const std::vector<reg_write> got = take_regs();
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); ++i) {
		EXPECT_EQ(got[i].reg, want[i].reg) << i;
		EXPECT_EQ(got[i].value, want[i].value) << i;
	}
	EXPECT_EQ(p->zoom_pos, 10);
	EXPECT_EQ(p->zoom_motor_steps, 0);
}

TEST_F(Ms41909Regs, SteadyMoveWritesOnceAndChannelsFollowTheWiring)
{
	auto p = lens(8); /* channel swap: zoom on CD, focus on AB; flags 0 */
	p->zoom_target = p->zoom_pos + 64;
	p->focus_target = p->focus_pos - 64;
	p->zoom_speed = 1;  /* (16, 781) */
	p->focus_speed = 0; /* (8, 1406) */
	ms41909_motor_update(p.get());
	ms41909_motor_update(p.get());
	std::vector<reg_write> got = take_regs();
	/* Zoom up with flag 0 uses 0x3400; focus down with flag 0 uses 0x3500. */
	const std::vector<reg_write> want = {
		{0x28, 0xC8C8}, {0x29, 0x3410}, {0x2A, 781}, {0x23, 0xC8C8}, {0x24, 0x3508}, {0x25, 1406},
	};
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); ++i) {
		EXPECT_EQ(got[i].reg, want[i].reg) << i;
		EXPECT_EQ(got[i].value, want[i].value) << i;
	}
	EXPECT_EQ(p->zoom_motor_steps, 16);
	EXPECT_EQ(p->focus_motor_steps, -8);
	ms41909_piris_close(p.get());
}

/* ---- calibration and the day/night shift, stepped by hand ---- */

/* What the lens reported (kind, three numbers); the report callback of the
 * hand-stepped records and of the driver alike. */
struct lens_report {
	int32_t kind;
	int32_t v[3];
};
std::mutex g_reports_mu;
std::vector<lens_report> g_reports;

int32_t on_report(int32_t kind, const void *data)
{
	lens_report r{kind, {0, 0, 0}};
	if ((kind == 1 || kind == 3) && data)
		std::memcpy(r.v, data, sizeof r.v);
	std::lock_guard lk(g_reports_mu);
	g_reports.push_back(r);
	return 0;
}

std::vector<lens_report> reports_of(int32_t kind)
{
	std::lock_guard lk(g_reports_mu);
	std::vector<lens_report> r;
	for (const lens_report &x : g_reports)
		if (x.kind == kind)
			r.push_back(x);
	return r;
}

void clear_reports()
{
	std::lock_guard lk(g_reports_mu);
	g_reports.clear();
}

/* One 20 ms period of the queue thread: a tick, then the motor update. */
void step(ms41909_lens_param *p, int32_t ircut = -1)
{
	ms41909_lens_motion_step(p, ircut);
	ms41909_motor_update(p);
}

/* Lens 8 whose sharp focus lies off the reference curve by `wide` at Z0 and
 * by `tele` at Z2 (as the motor counts before calibration): calibration
 * finds both, reports them, narrows the focus range by the wide offset and
 * tracks with the tele one; then the stop job hands over to an AF.
 * Without statistics nothing advances. */
TEST_F(Ms41909Regs, CalibrationFindsTheWideAndTeleOffsets)
{
	clear_reports();
	ms41909_lens_param p{};
	ASSERT_EQ(ms41909_set_lens_param(&p, 8, on_report, 0, -1, 0, 0, 0, 0, 0, 6000, 0), 0);
	ms41909_piris_close(&p);
	const auto ref = [&p](int32_t z) { return ms41909_tracking_focus(&p, z, p.ref_curve); };
	const int32_t z0 = p.cal_z0, z2 = p.cal_z2, scan = p.cal_c[7];
	/* Offsets on the scans' grids, so that a scan lands on the peak. */
	const int32_t wide = p.cal_c[3] - 140 * scan;        /* 160 */
	const int32_t tele = p.cal_c[5] - wide - 146 * scan; /* -96 */
	ASSERT_LE(ref(z0) + p.cal_c[3], p.focus_max) << "the Z0 scan starts at its own top";
	ASSERT_NE(z0, z2);
	const int32_t focus_min = p.focus_min, focus_max = p.focus_max;
	const int32_t ref_z0 = ref(z0), ref_z2 = ref(z2);
	/* Sharp at one place per zoom end, a third of the peak one scan step off. */
	const auto sharpness = [&](int32_t zoom, int32_t focus) -> int64_t {
		const int32_t peak = zoom == z0 ? ref_z0 + wide : zoom == z2 ? ref_z2 + tele : ref(zoom);
		return 900000 / (1 + 2 * std::abs(focus - peak) / scan) + 100000;
	};

	/* Calibration (job 10's start); without statistics it stays put. */
	p.zoom_job = {1, 4, 0, 0, 0};
	p.report_state = 1;
	for (int32_t i = 0; i < 50; ++i)
		step(&p);
	EXPECT_EQ(p.zoom_job.sub, 0);
	EXPECT_EQ(p.zoom_pos, 0);
	EXPECT_EQ(p.focus_pos, 6000);

	for (int32_t i = 0; i < 200000 && p.zoom_job.active && p.zoom_job.kind == 4; ++i) {
		p.focus_value.store(sharpness(p.zoom_pos, p.focus_pos));
		p.new_stats.store(1);
		step(&p);
	}
	const std::vector<lens_report> cal = reports_of(1);
	ASSERT_EQ(cal.size(), 1u) << "calibration never ended: sub-state " << p.zoom_job.sub;
	EXPECT_EQ(cal[0].v[0], 0) << "the zoom offset stays 0";
	EXPECT_EQ(cal[0].v[1], wide);
	EXPECT_EQ(cal[0].v[2], tele);
	EXPECT_EQ(p.focus_max, focus_max - wide);
	EXPECT_EQ(p.focus_min, focus_min - wide);
	/* The tele correction now bends the reference curve at Z2 only. */
	EXPECT_EQ(ref(z2) - ref_z2, tele);
	EXPECT_EQ(ref(z0), ref_z0);
	/* The stop job follows at the zoom minimum and starts the AF. */
	EXPECT_EQ(p.zoom_job.kind, 1);
	EXPECT_EQ(p.zoom_pos, p.zoom_min);
	EXPECT_EQ(p.af_after_move, 1);
	EXPECT_EQ(p.report_state, 2) << "the calibration is reported at the next tick";
	for (int32_t i = 0; i < 20000 && p.zoom_job.active; ++i) {
		p.new_stats.store(1);
		step(&p);
	}
	EXPECT_TRUE(p.focus_job.active && p.focus_job.kind == 7) << "no AF after the calibration";
}

/* The IR-cut filter changing while the lens rests moves the focus onto the
 * step grid, shifted by the IR focus offset (away from the filter's side
 * it leaves), as a move that reports no command. While a job runs the
 * state is only taken. Readings other than 0 or 1 keep the state. */
TEST_F(Ms41909Regs, DayNightShiftTable)
{
	struct shift_case {
		const char *name;
		int32_t stored, reading, offset, focus, job_target; /* job_target 0: idle */
		int32_t want_state, want_target;                    /* want_target 0: no move */
	};
	const shift_case cases[] = {
		{"to night: onto the grid", 0, 1, 0, 7003, 0, 1, 7000},
		{"to day: onto the grid", 1, 0, 0, 7005, 0, 0, 7000},
		{"to night: offset taken off", 0, 1, 24, 7003, 0, 1, 6976},
		{"to day: offset added", 1, 0, 24, 7003, 0, 0, 7024},
		{"held to the focus maximum", 1, 0, 24, 18470, 0, 0, 18472},
		{"unchanged", 0, 0, 24, 7003, 0, 0, 0},
		{"no filter (-1) keeps the state", 1, -1, 24, 7003, 0, 1, 0},
		{"unknown value keeps the state", 0, 2, 24, 7003, 0, 0, 0},
		{"during a move: taken, no shift", 0, 1, 24, 7003, 9000, 1, 0},
	};
	for (const shift_case &c : cases) {
		SCOPED_TRACE(c.name);
		clear_reports();
		ms41909_lens_param p{};
		ASSERT_EQ(ms41909_set_lens_param(&p, 8, on_report, 0, -1, 0, 0, 0, 0, 0, c.focus, c.stored), 0);
		ms41909_piris_close(&p);
		ASSERT_EQ(p.focus_pos, c.focus);
		p.ir_focus_offset = c.offset;
		if (c.job_target) {
			p.focus_job = {1, 6, 0, c.job_target, 3};
			p.report_state = 1;
		}
		ms41909_lens_motion_step(&p, c.reading);
		EXPECT_EQ(p.daynight, c.want_state);
		if (c.job_target) {
			EXPECT_EQ(p.focus_job.target, c.job_target);
			EXPECT_EQ(p.report_state, 1);
			continue;
		}
		if (!c.want_target) {
			EXPECT_FALSE(p.focus_job.active);
			EXPECT_EQ(p.focus_target, c.focus);
			continue;
		}
		ASSERT_TRUE(p.focus_job.active);
		EXPECT_EQ(p.focus_job.kind, 6);
		EXPECT_EQ(p.focus_job.target, c.want_target);
		EXPECT_EQ(p.focus_job.speed, 3);
		EXPECT_EQ(p.report_state, 0);
		for (int32_t i = 0; i < 100 && p.focus_job.active; ++i)
			step(&p, c.reading);
		EXPECT_FALSE(p.focus_job.active);
		EXPECT_EQ(p.focus_pos, c.want_target);
		EXPECT_EQ(p.report_state, 0) << "the shift is no command";
		/* Resting at the new place with the new state: no second shift. */
		step(&p, c.reading);
		EXPECT_FALSE(p.focus_job.active);
	}
}

/* ---- the driver on its job thread ---- */

struct completions {
	std::mutex mu;
	std::condition_variable cv;
	std::vector<uint64_t> ids;
};
completions g_done;

void on_done(uint64_t id, void *)
{
	std::lock_guard lk(g_done.mu);
	g_done.ids.push_back(id);
	plat_notify_all(g_done.cv);
}

bool wait_done(uint64_t id)
{
	std::unique_lock lk(g_done.mu);
	return plat_wait_until(g_done.cv, lk, plat_mono_us() + 120000000, [&] {
		return std::find(g_done.ids.begin(), g_done.ids.end(), id) != g_done.ids.end();
	});
}

/* Statistics as the analysis hands them: word 1 the focus value. */
struct stats_feeder {
	stats_feeder(ms41909_data *data, std::function<uint32_t(int32_t)> v) : d(data), value(std::move(v)) {}
	ms41909_data *d;
	std::function<uint32_t(int32_t focus)> value;
	std::atomic<bool> stop{false};
	std::thread t;
	void start(zflens_protocol_ops &ops)
	{
		t = std::thread([this, &ops] {
			while (!stop.load()) {
				/* The position comes through the driver's queue. */
				zflens_position pos{};
				ops.get_zoom_focus_pos(d, 0, &pos);
				uint32_t words[24] = {};
				words[1] = value(pos.focus * 8);
				ops.update_aaa_info(d, words, 0);
				plat_sleep_us(5000);
			}
		});
	}
	~stats_feeder()
	{
		stop = true;
		if (t.joinable())
			t.join();
	}
};

TEST_F(Ms41909Regs, SilentChipIsResetSixTimesAndStillTakesCommands)
{
	/* The resets' pauses pass in test time. */
	running_test_clock clock(running_test_clock::live_threads);
	const int64_t t0 = plat_mono_us();
	g_chip_answers = 0;
	g_reg20_writes = 0;
	spi_handle fake{};
	ms41909_data *d = ms41909_create(&fake, 1, on_done, on_report, 0, -1, 0, 0, 0, 0, 0, -1000, 0, 0);
	ASSERT_NE(d, nullptr);
	g_chip_answers = 1;
	EXPECT_EQ(g_reg20_writes.load(), 6);
	/* Each try resets the chip (21 ms); a failed one pauses 50 ms more. */
	EXPECT_GE(plat_mono_us() - t0, 6 * 21000 + 6 * 50000);
	zflens_protocol_ops ops{};
	ms41909_fill_ops(&ops);
	zflens_position pos{};
	EXPECT_EQ(ops.get_zoom_focus_pos(d, 5, &pos), 0);
	EXPECT_EQ(pos.zoom, 0);
	EXPECT_EQ(pos.focus, -125);
	EXPECT_EQ(pos.magnification, 100);
	EXPECT_EQ(ops.set_zoom_continue(d, 6, 0, 1, 0), -1); /* no direction */
	EXPECT_EQ(ops.stop_zoom(nullptr, 7, 0), -1);
	clock.set_test_thread_takes_part(false);
	ms41909_free(d);
}

TEST_F(Ms41909Regs, ZoomMoveTracksFocusThenAutofocusEndsTheCommand)
{
	running_test_clock clock(running_test_clock::live_threads);
	spi_handle fake{};
	/* Lens 1 at the wide end, focus half way between its curves. */
	ms41909_data *d = ms41909_create(&fake, 1, on_done, on_report, 0, -1, 0, 0, 0, 0, 0, -556, 0, 0);
	ASSERT_NE(d, nullptr);
	zflens_protocol_ops ops{};
	ms41909_fill_ops(&ops);
	const float ratio = ms41909_tracking_ratio(&d->lens, 0, -556);
	const int32_t tracked = ms41909_tracking_position(&d->lens, 800, ratio);
	/* A focus value that peaks where the curves lead the focus. */
	stats_feeder feed{d, [tracked](int32_t f) {
				  return static_cast<uint32_t>(1000000 - std::min(std::abs(f - tracked), 99999) * 10);
			  }};
	feed.start(ops);

	EXPECT_EQ(ops.set_zoom_absolute(d, 42, 100, 3, 0, 0), 0);
	ASSERT_TRUE(wait_done(42));
	zflens_position pos{};
	ASSERT_EQ(ops.get_zoom_focus_pos(d, 43, &pos), 0);
	EXPECT_EQ(pos.zoom, 100);
	/* The focus followed the curves; the AF ended at the sharpest place. */
	EXPECT_NEAR(pos.focus * 8, tracked, 160 + 8);
	int32_t v = -1;
	EXPECT_EQ(ops.get_af_running_status(d, 44, &v), 0);
	EXPECT_EQ(v, 0);
	EXPECT_EQ(ops.get_zoom_moving_status(d, 45, &v), 0);
	EXPECT_EQ(v, 0);
	/* The same target again starts nothing; a focus stop with no focus move
	 * reports at the next tick, with id 0. */
	{
		std::lock_guard lk(g_done.mu);
		g_done.ids.clear();
	}
	EXPECT_EQ(ops.set_zoom_absolute(d, 46, 100, 3, 0, 0), 0);
	EXPECT_EQ(ops.stop_focus(d, 47, 0), 0);
	ASSERT_TRUE(wait_done(0));
	{
		std::lock_guard lk(g_done.mu);
		EXPECT_EQ(std::count(g_done.ids.begin(), g_done.ids.end(), 46u), 0);
	}
	/* The idle report stores the new position about 2 s later. */
	while (reports_of(3).empty())
		plat_sleep_us(20000);
	clock.set_test_thread_takes_part(false);
	feed.stop = true;
	feed.t.join();
	ms41909_free(d);
}

TEST_F(Ms41909Regs, OnePushAfFindsThePeak)
{
	running_test_clock clock(running_test_clock::live_threads);
	spi_handle fake{};
	ms41909_data *d = ms41909_create(&fake, 8, on_done, on_report, 0, -1, 0, 0, 0, 0, 0, 6624, 0, 0);
	ASSERT_NE(d, nullptr);
	zflens_protocol_ops ops{};
	ms41909_fill_ops(&ops);
	constexpr int32_t peak = 7000;
	/* Sharp within about 100 steps, falling off beyond. */
	stats_feeder feed{d, [](int32_t f) {
				  const int32_t off = std::max(0, std::abs(f - peak) - 100);
				  return static_cast<uint32_t>(1000000 / (1 + off / 16));
			  }};
	feed.start(ops);
	EXPECT_EQ(ops.focus_one_push_af(d, 60, 0), 0);
	ASSERT_TRUE(wait_done(60));
	zflens_position pos{};
	ASSERT_EQ(ops.get_zoom_focus_pos(d, 61, &pos), 0);
	EXPECT_NEAR(pos.focus * 8, peak, 320);
	clock.set_test_thread_takes_part(false);
	feed.stop = true;
	feed.t.join();
	ms41909_free(d);
}

/* The IR-cut state as the image-function registry reports it. */
std::atomic<int32_t> g_ircut{-1};

int32_t ircut_getter(int32_t, uint32_t, uint32_t *p1, int32_t *p2)
{
	*p1 = 1;
	*p2 = g_ircut.load();
	return 0;
}

/* Through the registry on the driver's own threads: when the filter goes
 * in, the resting lens moves its focus onto the step grid, completes no
 * command and stores the new state with the position about 2 s later. */
TEST_F(Ms41909Regs, DayNightShiftFromTheImageFunction)
{
	ASSERT_EQ(img_function_registry_init(), 0);
	ASSERT_EQ(img_function_register(0, IMG_FUNCTION_IRCUT, ircut_getter, nullptr), 0);
	running_test_clock clock(running_test_clock::live_threads);
	g_ircut = -1;
	clear_reports();
	{
		std::lock_guard lk(g_done.mu);
		g_done.ids.clear();
	}
	spi_handle fake{};
	ms41909_data *d = ms41909_create(&fake, 8, on_done, on_report, 0, -1, 0, 0, 0, 0, 0, 7003, 0, 0);
	ASSERT_NE(d, nullptr);
	g_ircut = 1;
	while (reports_of(3).empty())
		plat_sleep_us(20000);
	const lens_report r = reports_of(3).front();
	EXPECT_EQ(r.v[0], 0);
	EXPECT_EQ(r.v[1], 7000);
	EXPECT_EQ(r.v[2], 1);
	{
		std::lock_guard lk(g_done.mu);
		EXPECT_TRUE(g_done.ids.empty()) << "the shift completed a command";
	}
	clock.set_test_thread_takes_part(false);
	ms41909_free(d);
	img_function_registry_close();
}

} // namespace
