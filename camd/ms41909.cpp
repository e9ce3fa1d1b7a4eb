/*
 * ms41909.cpp - the stepper-motor lens back end.
 *
 * Sections: registers and pins; the IR-cut watcher; lens types and curve
 * tables; tracking arithmetic; P-iris; motor update; motion jobs (stop,
 * focus move, zoom with tracking, initialisation, calibration, one-push
 * AF); the job handler; slots; life.
 *
 * Threads: every motion field is changed by the job-queue thread only. The
 * statistics hook stores its figures in atomics and drives the P-iris; the
 * status slots read what the queue thread publishes after each job. A
 * watcher thread reads the IR-cut filter state for the day/night focus
 * shift.
 */
#include "camd/ms41909.h"

#include "common_functions/common_log.h"
#include "common_functions/job_queue.h"
#include "common_functions/spi_functions.h"
#include "component/events/ae_monitor.h"
#include "component/events/eventm_digital_io.h"
#include "component/img_function_registry/img_function_registry.h"
#include "platform/platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

/* ================================ registers and pins ================================ */

constexpr uint16_t start_word = 0x5C01;
constexpr unsigned long piris_set_pos = 0x40047000; /* AMBA_IOC_P_IRIS_SET_POS */

int32_t spi_write_port(spi_handle *spi, uint8_t reg, uint16_t value)
{
	return spi_write_reg_int16(spi, reg, value);
}

// Reads use the register number plus 0x40, so register 0x20 is read as 0x60. Callers pass the
// plain number for both directions; the offset is added only here.
int32_t spi_read_port(spi_handle *spi, uint8_t reg, uint16_t *value)
{
	return spi_read_reg_int16(spi, static_cast<uint8_t>(reg + 0x40), value);
}

constexpr ms41909_register_port spi_port = {spi_write_port, spi_read_port};
// reg_write and reg_read load this pointer once per call, so a port set through
// ms41909_set_register_port takes effect from the next register access. It is not null: a null
// argument there puts spi_port back.
std::atomic<const ms41909_register_port *> g_port{&spi_port};
// Milliseconds that then_wait allows a command. ms41909_set_wait_bound_ms changes it, and a value
// of 0 or less brings back 13000.
std::atomic<int32_t> g_wait_bound_ms{13000};
// 1 after ms41909_set_lens_param chose lens type 9, 0 after any other known type. It is one flag
// for the process, not one per lens. While it is 1, continuous moves and stops write the motor
// targets directly and start no job.
std::atomic<int32_t> g_test_lens{0};

// Tries the write up to six times, 10 us apart. After the sixth failure it returns without telling
// the caller; ms41909_check finds a dead chip by reading a register back.
void reg_write(spi_handle *spi, uint8_t reg, uint16_t value)
{
	const ms41909_register_port *port = g_port.load();
	for (int32_t i = 0; i < 6; ++i) {
		if (port->write(spi, reg, value) == 0)
			return;
		std::this_thread::sleep_for(std::chrono::microseconds(10));
	}
}

// Six tries like reg_write. The result is 0 when they all fail, which looks the same as a register
// holding 0, so a caller that tests for presence must expect a non-zero value, as ms41909_check
// does with start_word.
uint16_t reg_read(spi_handle *spi, uint8_t reg)
{
	const ms41909_register_port *port = g_port.load();
	for (int32_t i = 0; i < 6; ++i) {
		uint16_t v = 0;
		if (port->read(spi, reg, &v) == 0)
			return v;
		std::this_thread::sleep_for(std::chrono::microseconds(10));
	}
	return 0;
}

void set_pin(int32_t trigger_type, int32_t op_type, int32_t value)
{
	emdio_output_operation op{};
	op.io_op_type = op_type;
	op.value = value;
	emdio_set_io_output_operation_info(trigger_type, 0, op, 1);
}

} // namespace

/* ================================ the IR-cut watcher ================================ */

/* The tick must not call img_function_get itself: the registry's lock is
 * held while an image setter runs, and the P-iris setters wait there for
 * the lens mutex, whose holder may be waiting for this queue. A watcher
 * thread reads the filter state instead and the tick takes its last
 * reading. The record is shared, so that a watcher stuck in the registry
 * during shut-down can be left behind safely. */
struct ms41909_ircut_watch {
	std::mutex mu;
	std::condition_variable cv;
	// Both flags are guarded by mu: stop_ircut_watch sets stop, and the watcher sets done as its
	// last act. state needs no lock, because the tick must not wait for the watcher.
	bool stop = false, done = false;
	// -1 stands for no valid reading, before the first poll or after a failed one.
	// ms41909_lens_motion_step then keeps the day/night state it has.
	std::atomic<int32_t> state{-1};
};

namespace {

constexpr int64_t ircut_poll_us = 20000;

void watch_ircut(const std::shared_ptr<ms41909_ircut_watch> &w)
{
	std::unique_lock lk(w->mu);
	while (!w->stop) {
		// The lock is dropped around the registry call, which can block for long. stop_ircut_watch
		// can then still take mu and set stop meanwhile.
		lk.unlock();
		uint32_t p1 = 0;
		int32_t p2 = -1;
		const int32_t r = img_function_get(0, IMG_FUNCTION_IRCUT, &p1, &p2);
		w->state.store(r == 0 ? p2 : -1);
		lk.lock();
		// Pauses 20 ms between readings; setting stop ends the pause early.
		plat_wait_until(w->cv, lk, plat_mono_us() + ircut_poll_us, [&] { return w->stop; });
	}
	w->done = true;
	plat_notify_all(w->cv);
}

void start_ircut_watch(ms41909_data *d)
{
	auto w = std::make_shared<ms41909_ircut_watch>();
	try {
		// std::thread copies w, so the reference parameter of watch_ircut binds to the thread's
		// own shared_ptr and the record outlives d if the thread is detached. d->ircut_watch is
		// set only after the thread has started; if the start throws it stays empty and
		// ms41909_motion_step passes -1.
		d->ircut_thread = std::thread(watch_ircut, w);
		d->ircut_watch = std::move(w);
	} catch (const std::system_error &) {
		/* No thread: the day/night state stays as stored. */
	}
}

// Waits at most 2 s for the watcher to report done, then joins or detaches it; either way the
// std::thread is no longer joinable, which its destructor requires. d->ircut_watch is left set, so
// a tick that still runs reads the last state.
void stop_ircut_watch(ms41909_data *d)
{
	if (!d->ircut_thread.joinable())
		return;
	std::shared_ptr<ms41909_ircut_watch> w = d->ircut_watch;
	bool done = false;
	{
		std::unique_lock lk(w->mu);
		w->stop = true;
		plat_notify_all(w->cv);
		done = plat_wait_until(w->cv, lk, plat_mono_us() + 2000000, [&] { return w->done; });
	}
	if (done)
		d->ircut_thread.join();
	else
		d->ircut_thread.detach(); /* it owns a share of the record */
}

/* ================================ lens types and curve tables ================================ */

/* A sample row of a curve table (command units); columns not given are
 * filled linearly between the first and the last column. */
struct sample_row {
	// Equals zoom position divided by the zoom step of 8. Lens 1 has 1942 rows, and its last row
	// 1941 belongs to zoom position 15528.
	int32_t row;
	int32_t first, last;
	int32_t cols[7]; /* when given in full (cols_given) */
	bool cols_given;
};

// Positions, travels, margins and offsets here are motor steps; curve values, rows and mag_top are
// in units of 8 motor steps.
struct lens_type {
	int32_t id;
	// channel_swap other than 0 puts the zoom motor on registers 0x28 to 0x2A and the focus motor
	// on 0x23 to 0x25. A direction flag of 1 gives moves to higher positions the 0x3500 control
	// word, and 0 gives them 0x3400.
	int32_t channel_swap, zoom_dir, focus_dir;
	// zoom_travel is a relative move made when homing; zoom_home is the position the count is set
	// to once that move has ended. The focus fields below work the same way.
	int32_t zoom_min, zoom_max, zoom_travel, zoom_home;
	int32_t focus_min, focus_max, focus_travel, focus_home;
	// Index of the last column, so a table has far_curve + 1 columns: 2 for lens 1 and 7 for lens
	// 3. sample_values and table_of hold at most 7.
	int32_t far_curve; /* -1: no table */
	int32_t rows;
	// The margins widen the autofocus window beyond the near and far curves. coarse is the step of
	// the contrast search, and fine is the overshoot taken before returning to a chosen position.
	int32_t near_margin, far_margin, coarse, fine;
	// Added to the zoom position when a tracked zoom looks up its focus, the first for rising and
	// the second for falling zoom positions.
	int32_t offset_up, offset_down;
	// Zoom positions visited by the calibration, in the order z1, z0, z2. They may lie above
	// zoom_max, as 15528 against 13128 for lens 1.
	int32_t z1, z0, z2;
	// calibration_job starts its scan c[3] above the curve at z0 and ends it c[2] below; c[5] and
	// c[4] do the same at z2, and c[7] is the scan step.
	int32_t c[8];
	ms41909_speed_pair zoom_speeds[4], focus_speeds[4];
	int32_t mag_top; /* zoom unit of magnification 3.00 */
	int32_t piris_min, piris_max, iris_limit; /* piris_max 0: none */
	const sample_row *samples;
	int32_t sample_count;
};

// Each pair is the number of motor steps per update and the value for the period register. The
// step count must not exceed 255, because it goes into the low byte of the control word.
constexpr ms41909_speed_pair speeds_1[4] = {{8, 1406}, {16, 781}, {48, 390}, {64, 312}};
constexpr ms41909_speed_pair speeds_5[4] = {{8, 1406}, {16, 781}, {48, 390}, {56, 351}};
constexpr ms41909_speed_pair speeds_8[4] = {{8, 1406}, {16, 781}, {24, 703}, {32, 484}};

/* Rows the lens data gives; the rows between them are interpolated. */
constexpr sample_row rows_1[] = {
	{0, -86, -59, {}, false},
	{1, -89, -62, {}, false},
	{821, -1573, -1540, {}, false},
	{1941, -2190, -2155, {}, false},
};
// Row 0 is given column by column because its values are not evenly spaced. The rows up to 860
// blend from these seven values into an even spread.
constexpr sample_row rows_3[] = {
	{0, -675, -637, {-675, -673, -671, -668, -656, -651, -637}, true},
	{860, -2372, -2334, {}, false},
	{2221, -2847, -2809, {}, false},
};
constexpr sample_row rows_8[] = {
	{0, 828, 834, {}, false},
	{1044, 1635, 1656, {}, false},
	{2188, 1070, 1251, {}, false},
};
/* PLACEHOLDER curves: no rows are known for lenses 5, 6 and 7; these stay
 * inside each lens's focus range and only keep the arithmetic working. */
constexpr sample_row rows_5_placeholder[] = {
	{0, -800, -780, {}, false},
	{1000, -2000, -1970, {}, false},
	{2002, -2600, -2560, {}, false},
};
constexpr sample_row rows_6_placeholder[] = {
	{0, -700, -690, {}, false},
	{1140, -1800, -1780, {}, false},
	{2282, -2300, -2270, {}, false},
};
constexpr sample_row rows_7_placeholder[] = {
	{0, -500, -490, {}, false},
	{1140, -1500, -1480, {}, false},
	{2282, -2000, -1970, {}, false},
};

// An array member cannot be initialised from another array, so the macro spells out the four
// elements.
#define SPEEDS(a) {a[0], a[1], a[2], a[3]}
// An id must stay below 10, because it indexes g_tables and g_mag. An id that is not listed, such
// as 4, makes ms41909_set_lens_param return -1. Entry 9 has no curve table and switches on the
// test-lens behaviour.
const lens_type lens_types[] = {
	{.id = 1, .channel_swap = 0, .zoom_dir = 1, .focus_dir = 1, .zoom_min = 0, .zoom_max = 13128,
	 .zoom_travel = -17504, .zoom_home = -584, .focus_min = -18352, .focus_max = 1016,
	 .focus_travel = -25816, .focus_home = -19912, .far_curve = 1, .rows = 1942, .near_margin = 320,
	 .far_margin = 2400, .coarse = 48, .fine = 160, .offset_up = 0, .offset_down = 0, .z1 = 15528, .z0 = 0,
	 .z2 = 15528, .c = {560, 560, 1200, 3200, 1200, 3200, 8, 16}, .zoom_speeds = SPEEDS(speeds_1),
	 .focus_speeds = SPEEDS(speeds_1), .mag_top = 1641, .piris_min = 0, .piris_max = 0, .iris_limit = 0,
	 .samples = rows_1, .sample_count = 4},
	{.id = 2, .channel_swap = 0, .zoom_dir = 1, .focus_dir = 1, .zoom_min = 0, .zoom_max = 13128,
	 .zoom_travel = -17504, .zoom_home = -584, .focus_min = -18352, .focus_max = 1016,
	 .focus_travel = -25816, .focus_home = -19912, .far_curve = 1, .rows = 1942, .near_margin = 320,
	 .far_margin = 2400, .coarse = 48, .fine = 160, .offset_up = 0, .offset_down = 0, .z1 = 15528, .z0 = 0,
	 .z2 = 15528, .c = {560, 560, 1200, 3200, 1200, 3200, 8, 16}, .zoom_speeds = SPEEDS(speeds_1),
	 .focus_speeds = SPEEDS(speeds_1), .mag_top = 1641, .piris_min = 0, .piris_max = 0, .iris_limit = 0,
	 .samples = rows_1, .sample_count = 4},
	{.id = 3, .channel_swap = 0, .zoom_dir = 1, .focus_dir = 1, .zoom_min = 0, .zoom_max = 13760,
	 .zoom_travel = -19536, .zoom_home = -488, .focus_min = -23152, .focus_max = -2464,
	 .focus_travel = -24888, .focus_home = -24088, .far_curve = 6, .rows = 2222, .near_margin = 480,
	 .far_margin = 2400, .coarse = 48, .fine = 160, .offset_up = 0, .offset_down = 0, .z1 = 17032, .z0 = 0,
	 .z2 = 17760, .c = {400, 400, 800, 3200, 800, 3200, 8, 16}, .zoom_speeds = SPEEDS(speeds_1),
	 .focus_speeds = SPEEDS(speeds_1), .mag_top = 1720, .piris_min = 0, .piris_max = 0, .iris_limit = 0,
	 .samples = rows_3, .sample_count = 3},
	{.id = 5, .channel_swap = 0, .zoom_dir = 1, .focus_dir = 1, .zoom_min = 0, .zoom_max = 16016,
	 .zoom_travel = 17224, .zoom_home = 16016, .focus_min = -29576, .focus_max = -2296,
	 .focus_travel = -30696, .focus_home = -29672, .far_curve = 1, .rows = 2003, .near_margin = 2400,
	 .far_margin = 2400, .coarse = 16, .fine = 240, .offset_up = 0, .offset_down = 200, .z1 = 15528, .z0 = 0,
	 .z2 = 16016, .c = {560, 560, 3200, 3200, 2400, 3200, 8, 16}, .zoom_speeds = SPEEDS(speeds_5),
	 .focus_speeds = SPEEDS(speeds_5), .mag_top = 2002, .piris_min = 0, .piris_max = 0, .iris_limit = 0,
	 .samples = rows_5_placeholder, .sample_count = 3},
	{.id = 6, .channel_swap = 1, .zoom_dir = 0, .focus_dir = 1, .zoom_min = 0, .zoom_max = 18016,
	 .zoom_travel = -19536, .zoom_home = -240, .focus_min = -24088, .focus_max = -3624,
	 .focus_travel = -24888, .focus_home = -24088, .far_curve = 1, .rows = 2283, .near_margin = 4000,
	 .far_margin = 800, .coarse = 16, .fine = 240, .offset_up = -8, .offset_down = 0, .z1 = 18256, .z0 = 0,
	 .z2 = 18256, .c = {560, 560, 4800, 2000, 1600, 1600, 8, 32}, .zoom_speeds = SPEEDS(speeds_1),
	 .focus_speeds = SPEEDS(speeds_1), .mag_top = 2252, .piris_min = 5, .piris_max = 78, .iris_limit = 479,
	 .samples = rows_6_placeholder, .sample_count = 3},
	{.id = 7, .channel_swap = 1, .zoom_dir = 0, .focus_dir = 1, .zoom_min = 0, .zoom_max = 18256,
	 .zoom_travel = 19536, .zoom_home = 18496, .focus_min = -18736, .focus_max = -328,
	 .focus_travel = -19536, .focus_home = -18736, .far_curve = 1, .rows = 2283, .near_margin = 1600,
	 .far_margin = 2400, .coarse = 24, .fine = 240, .offset_up = 0, .offset_down = 0, .z1 = 18256, .z0 = 0,
	 .z2 = 18256, .c = {560, 560, 2400, 2000, 400, 1600, 8, 16}, .zoom_speeds = SPEEDS(speeds_1),
	 .focus_speeds = SPEEDS(speeds_1), .mag_top = 2282, .piris_min = 0, .piris_max = 78, .iris_limit = 512,
	 .samples = rows_7_placeholder, .sample_count = 3},
	{.id = 8, .channel_swap = 1, .zoom_dir = 0, .focus_dir = 0, .zoom_min = 0, .zoom_max = 16704,
	 .zoom_travel = -19536, .zoom_home = -416, .focus_min = 3696, .focus_max = 18472, .focus_travel = -19536,
	 .focus_home = 0, .far_curve = 1, .rows = 2189, .near_margin = 800, .far_margin = 2400, .coarse = 24,
	 .fine = 320, .offset_up = 0, .offset_down = 0, .z1 = 16704, .z0 = 0, .z2 = 12680,
	 .c = {0, 0, 2400, 2400, 2400, 2400, 8, 16}, .zoom_speeds = SPEEDS(speeds_8),
	 .focus_speeds = SPEEDS(speeds_1), .mag_top = 2088, .piris_min = 0, .piris_max = 78, .iris_limit = 512,
	 .samples = rows_8, .sample_count = 3},
	{.id = 9, .channel_swap = 0, .zoom_dir = 0, .focus_dir = 1, .zoom_min = 0, .zoom_max = 32000,
	 .zoom_travel = -17504, .zoom_home = -584, .focus_min = -20000, .focus_max = 20000,
	 .focus_travel = -25816, .focus_home = -19912, .far_curve = -1, .rows = 0, .near_margin = 320,
	 .far_margin = 2400, .coarse = 48, .fine = 160, .offset_up = 0, .offset_down = 0, .z1 = 15528, .z0 = 0,
	 .z2 = 15528, .c = {560, 560, 1200, 3200, 1200, 3200, 8, 16}, .zoom_speeds = SPEEDS(speeds_1),
	 .focus_speeds = SPEEDS(speeds_1), .mag_top = 1641, .piris_min = 0, .piris_max = 0, .iris_limit = 0,
	 .samples = nullptr, .sample_count = 0},
};
#undef SPEEDS

/* Curve tables built once from the sample rows (piecewise linear). */
struct built_table {
	// Row after row, far_curve + 1 values each. Once built it is not resized, so a lens can keep a
	// raw pointer to it in curve.
	std::vector<int32_t> data;
	std::vector<int32_t> mag; /* 2 pairs */
};
std::mutex g_tables_mutex;
built_table g_tables[10];

const lens_type *find_type(int32_t id)
{
	for (const lens_type &t : lens_types)
		if (t.id == id)
			return &t;
	return nullptr;
}

void sample_values(const sample_row &s, int32_t cols, double *out)
{
	// With 7 columns, first -2372 and last -2334, column 3 becomes -2372 + 38 * 3 / 6 = -2353. The
	// branch for a single column avoids dividing by zero.
	for (int32_t c = 0; c < cols; ++c) {
		if (s.cols_given)
			out[c] = s.cols[c];
		else if (cols == 1)
			out[c] = s.first;
		else
			out[c] = s.first + static_cast<double>(s.last - s.first) * c / (cols - 1);
	}
}

// Builds the table on the first request for a lens type, under the mutex, and returns the finished
// one afterwards. The reference stays valid after the unlock because a filled table is left alone.
// A type without samples gets its empty entry.
const built_table &table_of(const lens_type &t)
{
	std::lock_guard lk(g_tables_mutex);
	built_table &b = g_tables[t.id];
	if (!b.data.empty() || !t.samples)
		return b;
	const int32_t cols = t.far_curve + 1;
	b.data.assign(static_cast<size_t>(t.rows) * cols, 0);
	for (int32_t k = 0; k + 1 < t.sample_count; ++k) {
		const sample_row &a = t.samples[k], &z = t.samples[k + 1];
		double va[7], vz[7];
		sample_values(a, cols, va);
		sample_values(z, cols, vz);
		// Both ends are included, so a sample row between two segments is written twice with the
		// same values. For lens 1, row 411 lies halfway between rows 1 and 821, so column 0
		// becomes (-89 - 1573) / 2 = -831.
		for (int32_t r = a.row; r <= z.row && r < t.rows; ++r)
			for (int32_t c = 0; c < cols; ++c) {
				const double f = z.row == a.row ? 0.0 : static_cast<double>(r - a.row) / (z.row - a.row);
				b.data[static_cast<size_t>(r) * cols + c] =
					static_cast<int32_t>(std::lround(va[c] + (vz[c] - va[c]) * f));
			}
	}
	return b;
}

/* The magnification tables: (hundredths, zoom unit) pairs. */
int32_t g_mag[10][2][2];

/* ================================ small helpers ================================ */

bool zoom_idle(const ms41909_lens_param *p)
{
	// Position alone is not enough: ms41909_motor_update counts a batch as done when it issues it.
	// The step field returns to 0 only on the update after the last batch.
	return p->zoom_pos == p->zoom_target && p->zoom_motor_steps == 0;
}
bool focus_idle(const ms41909_lens_param *p)
{
	return p->focus_pos == p->focus_target && p->focus_motor_steps == 0;
}
bool both_idle(const ms41909_lens_param *p)
{
	return zoom_idle(p) && focus_idle(p);
}
// The position already includes the batch just issued, so that batch runs to its end and no
// further one follows. The motors are at rest only when both_idle says so.
void hold(ms41909_lens_param *p)
{
	p->zoom_target = p->zoom_pos;
	p->focus_target = p->focus_pos;
	p->zoom_speed = p->focus_speed = 0;
}
// Takes 64 bits so that a unit multiplied by the step cannot overflow before it is limited. The
// inner max keeps std::clamp valid if the limits ever cross; the result is then the lower limit.
int32_t clamp_zoom(const ms41909_lens_param *p, int64_t v)
{
	return static_cast<int32_t>(std::clamp<int64_t>(v, p->zoom_min, std::max(p->zoom_min, p->zoom_max)));
}
int32_t clamp_focus(const ms41909_lens_param *p, int64_t v)
{
	return static_cast<int32_t>(std::clamp<int64_t>(v, p->focus_min, std::max(p->focus_min, p->focus_max)));
}
// Rounds toward zero, also for the negative focus positions: -17521 / 8 gives -2190. A step of 0,
// as with a lens type that was not found, gives 0.
int32_t div_step(int32_t v, int32_t step)
{
	return step ? v / step : 0;
}
// report_state is 0 when nobody awaits a report, 1 while a command runs and 2 when the next tick
// must call completed. Only 1 moves on to 2, so jobs the driver starts with state 0 end silently.
void report_done(ms41909_lens_param *p)
{
	if (p->report_state == 1)
		p->report_state = 2;
}
// Clears the other motor's job, as start_focus_job does. Zoom jobs drive the focus too, so two
// active jobs would overwrite each other's targets.
void start_zoom_job(ms41909_lens_param *p, int32_t kind, int32_t target, int32_t speed)
{
	p->focus_job = {};
	p->zoom_job = {1, kind, 0, target, speed};
}
void start_focus_job(ms41909_lens_param *p, int32_t kind, int32_t target, int32_t speed)
{
	p->zoom_job = {};
	p->focus_job = {1, kind, 0, target, speed};
}

} // namespace

/* ================================ tracking arithmetic ================================ */

int32_t ms41909_test_lens()
{
	return g_test_lens.load();
}

// Returns the focus position in motor steps that belongs to a zoom position on one curve. Outside
// calibration the table value is corrected by cal_focus, scaled along the reference curve; during
// calibration the raw value is returned, since the correction is what is being measured.
int32_t ms41909_tracking_focus(const ms41909_lens_param *p, int32_t zoom, int32_t curve)
{
	const bool calibrating = p->zoom_job.active && p->zoom_job.kind == 4;
	// Calibration skips these limits because its zoom positions can lie beyond zoom_max; entry
	// still keeps the row inside the table.
	if (!calibrating) {
		curve = std::min(curve, p->far_curve);
		zoom = clamp_zoom(p, zoom);
	}
	// Without a usable table the present focus is the answer, so a tracked zoom leaves the focus
	// where it is.
	if (!p->curve || p->zoom_step <= 0 || curve < 0)
		return p->focus_pos;
	const int32_t cols = p->far_curve + 1;
	auto entry = [&](int32_t z, int32_t c) {
		const int32_t r = std::clamp(z / p->zoom_step, 0, p->curve_rows - 1);
		return p->curve[static_cast<size_t>(r) * cols + std::min(c, cols - 1)];
	};
	const int32_t f = entry(zoom, curve) * p->focus_step;
	if (calibrating)
		return f;
	// The correction is nothing at cal_z0 and the whole of cal_focus at cal_z2. For lens 1 with
	// cal_focus 80 and zoom 6568 (row 821), a = -1573, b = -86 and c = -2190, so it is 80 * 1487 /
	// 2104 = 56 steps.
	const int32_t a = entry(zoom, p->ref_curve), b = entry(p->cal_z0, p->ref_curve), c = entry(p->cal_z2, p->ref_curve);
	// A curve with equal ends would divide by zero below.
	if (c == b)
		return f;
	const float corr = static_cast<float>(p->cal_focus) * static_cast<float>(a - b) / static_cast<float>(c - b);
	return f + static_cast<int32_t>(corr);
}

// Tells where the focus lies between the near curve (0) and the far curve (1) at this zoom, with
// both curves cut to the focus limits. For lens 1 at zoom 0 and cal_focus 0 the curves are at -688
// and -472, so focus -580 gives 108 / 216 = 0.5.
float ms41909_tracking_ratio(const ms41909_lens_param *p, int32_t zoom, int32_t focus)
{
	const int32_t lo = std::max(p->focus_min, ms41909_tracking_focus(p, zoom, p->near_curve));
	const int32_t hi = std::min(ms41909_tracking_focus(p, zoom, p->far_curve), p->focus_max);
	if (focus == lo || hi == lo)
		return 0.0f;
	const float r = static_cast<float>(focus - lo) / static_cast<float>(hi - lo);
	return std::clamp(r, 0.0f, 1.0f);
}

// The inverse of ms41909_tracking_ratio: a zoom job takes the ratio once, then asks here for the
// focus at each new zoom position, so the subject distance is kept.
int32_t ms41909_tracking_position(const ms41909_lens_param *p, int32_t zoom, float ratio)
{
	const int32_t lo = std::max(p->focus_min, ms41909_tracking_focus(p, zoom, p->near_curve));
	const int32_t hi = std::min(ms41909_tracking_focus(p, zoom, p->far_curve), p->focus_max);
	// Written as a negation so that a NaN ratio becomes 0 as well.
	if (!(ratio >= 0.0f))
		ratio = 0.0f;
	ratio = std::min(ratio, 1.0f);
	const double prod = static_cast<double>(hi - lo) * static_cast<double>(ratio);
	// Rounds up to a thousandth before the cut to an integer, so a product such as 107.9995 counts
	// as 108 and not as 107. The 1e-6 keeps an exact value from being pushed up by a thousandth.
	const double up = std::ceil(prod * 1000.0 - 1e-6) / 1000.0;
	return lo + static_cast<int32_t>(up);
}

namespace {
/* Linear map through the table with the product rounded up; from: column
 * searched, to: column given. */
int32_t mag_map(const ms41909_lens_param *p, int32_t v, int32_t from, int32_t to)
{
	if (!p->mag || p->mag_last < 1)
		return 0;
	const auto &m = p->mag;
	// Values outside the table take the result of its first or last row.
	v = std::clamp(v, m[0][from], m[p->mag_last][from]);
	for (int32_t i = 0; i < p->mag_last; ++i) {
		// The interval excludes its lower end, so a value equal to the first entry matches nothing
		// and gets the return after the loop. For lens 1, magnification 200 gives 100 / 200 * 1641
		// = 820.5, rounded up to unit 821.
		if (m[i][from] < v && v <= m[i + 1][from]) {
			const double f = static_cast<double>(v - m[i][from]) / (m[i + 1][from] - m[i][from]) *
					 (m[i + 1][to] - m[i][to]);
			return m[i][to] + static_cast<int32_t>(std::ceil(f - 1e-9));
		}
	}
	return m[0][to];
}
} // namespace

int32_t ms41909_zoom_to_magnification(const ms41909_lens_param *p, int32_t unit)
{
	return mag_map(p, unit, 1, 0);
}

int32_t ms41909_magnification_to_zoom(const ms41909_lens_param *p, int32_t mag)
{
	return mag_map(p, mag, 0, 1);
}

/* ================================ P-iris ================================ */

int32_t ms41909_piris_open(ms41909_lens_param *p, int32_t min_step, int32_t max_step)
{
	const char *path = "/dev/amb_lens";
	p->piris_fd = dev_open(path, O_RDWR | O_CLOEXEC);
	p->piris_min_step = min_step;
	p->piris_max_step = max_step;
	p->piris_mode.store(0);
	p->piris_min.store(0);
	p->piris_max.store(0);
	if (p->piris_fd < 0) {
		std::printf("Open Device %s FAILED!!\n", path);
		return -1;
	}
	// Starts in the middle of the range: 41 for lens 6 with limits 5 and 78. piris_pos is stored
	// even if the ioctl fails; a failed ioctl is printed and the open still counts as a success.
	const int32_t pos = (min_step + max_step) / 2;
	p->piris_pos.store(pos);
	if (dev_ioctl(p->piris_fd, piris_set_pos, static_cast<unsigned long>(pos)) < 0)
		std::printf("AMBA_IOC_P_IRIS_SET_POS: %s\n", std::strerror(errno));
	return 0;
}

void ms41909_piris_close(ms41909_lens_param *p)
{
	if (p->piris_fd > 0)
		dev_close(p->piris_fd);
	p->piris_fd = -1;
}

// Called from the statistics hook, not the queue thread, which is why mode, range and position are
// atomics. iris is in thousandths. For lens 6, 500 becomes 50 percent, then 0.5 * 73 + 5 = 41.5,
// cut to 41 and made even: 40.
void ms41909_piris_update(ms41909_lens_param *p, int32_t iris)
{
	if (p->piris_fd <= 0)
		return;
	iris = std::clamp(iris, 0, 1000);
	auto pct = static_cast<int32_t>(static_cast<float>(iris) / 1000.0f * 100.0f);
	// The user's range applies in mode 1 only; in mode 0 the iris follows the statistics over its
	// full travel.
	if (p->piris_mode.load() == 1)
		pct = std::clamp(pct, p->piris_min.load(), std::max(p->piris_min.load(), p->piris_max.load()));
	const float span = static_cast<float>(p->piris_max_step - p->piris_min_step);
	auto step = static_cast<int32_t>(static_cast<float>(pct) / 100.0f * span + static_cast<float>(p->piris_min_step));
	step &= ~1;
	// Making the step even can take it below an odd lower limit: 5 becomes 4 and is raised to 5
	// again here.
	step = std::max(std::min(step, p->piris_max_step), p->piris_min_step);
	// Statistics arrive continually, so the device is called only when the step changes.
	if (step == p->piris_pos.load())
		return;
	p->piris_pos.store(step);
	if (dev_ioctl(p->piris_fd, piris_set_pos, static_cast<unsigned long>(step)) < 0)
		std::printf("AMBA_IOC_P_IRIS_SET_POS: %s\n", std::strerror(errno));
}

int32_t ms41909_piris_set_mode(ms41909_lens_param *p, int32_t mode)
{
	if (p->piris_fd <= 0)
		return -1;
	p->piris_mode.store(mode > 0 ? 1 : 0);
	return 0;
}

int32_t ms41909_piris_set_range(ms41909_lens_param *p, int32_t min, int32_t max)
{
	if (p->piris_fd <= 0)
		return -1;
	// A negative max resets the range to 0 and 0. Otherwise both ends are kept within 0 to 100,
	// and a min above max is lowered to it, so 80 and 60 become 60 and 60.
	if (max < 0) {
		min = max = 0;
	} else {
		min = std::clamp(min, 0, 100);
		max = std::min(max, 100);
		min = std::min(min, max);
	}
	p->piris_min.store(min);
	p->piris_max.store(max);
	return 0;
}

int32_t ms41909_piris_get_position(const ms41909_lens_param *p, int32_t *out)
{
	if (p->piris_fd <= 0 || !out)
		return -1;
	*out = p->piris_pos.load();
	return 0;
}

/* ================================ lens parameters ================================ */

int32_t ms41909_set_lens_param(ms41909_lens_param *p, int32_t lens_id, ms41909_report_cb report,
			       int32_t default_zoom_min, int32_t zoom_max, int32_t zoom_min, int32_t cal_zoom,
			       int32_t cal_wide_focus, int32_t cal_focus, int32_t zoom_pos, int32_t focus_pos,
			       int32_t daynight)
{
	// The bus settings must survive the rebuild below, so they are copied out first and put back
	// afterwards.
	spi_handle *spi = p->spi;
	const int32_t mode = p->spi_mode, bits = p->spi_bits, clock = p->spi_clock;
	// Destroying and constructing in place resets every field, including the atomics, which cannot
	// be assigned as a whole. The address stays the same.
	p->~ms41909_lens_param();
	new (p) ms41909_lens_param{};
	p->spi = spi;
	p->spi_mode = mode;
	p->spi_bits = bits;
	p->spi_clock = clock;
	p->piris_fd = -1;
	// With -1, ms41909_tracking_focus returns the present focus. It stays so for a type without a
	// curve table.
	p->far_curve = -1;
	const lens_type *t = find_type(lens_id);
	if (t) {
		p->channel_swap = t->channel_swap;
		p->zoom_dir_flag = t->zoom_dir;
		p->focus_dir_flag = t->focus_dir;
		p->zoom_step = p->focus_step = 8;
		p->zoom_min = t->zoom_min;
		p->zoom_max = t->zoom_max;
		p->zoom_init_travel = t->zoom_travel;
		p->zoom_home = t->zoom_home;
		p->focus_min = t->focus_min;
		p->focus_max = t->focus_max;
		p->focus_init_travel = t->focus_travel;
		p->focus_home = t->focus_home;
		p->af_near_margin = t->near_margin;
		p->af_far_margin = t->far_margin;
		p->af_coarse = t->coarse;
		p->af_fine = t->fine;
		p->track_offset_up = t->offset_up;
		p->track_offset_down = t->offset_down;
		p->cal_z1 = t->z1;
		p->cal_z0 = t->z0;
		p->cal_z2 = t->z2;
		std::copy(std::begin(t->c), std::end(t->c), p->cal_c);
		std::copy(std::begin(t->zoom_speeds), std::end(t->zoom_speeds), p->zoom_speeds);
		std::copy(std::begin(t->focus_speeds), std::end(t->focus_speeds), p->focus_speeds);
		if (t->far_curve >= 0) {
			p->far_curve = t->far_curve;
			p->near_curve = p->ref_curve = 0;
			const built_table &b = table_of(*t);
			p->curve = b.data.data();
			p->curve_rows = t->rows;
		}
		// Two rows, 1.00 at unit 0 and 3.00 at mag_top, so mag_map interpolates over one straight
		// line.
		g_mag[t->id][0][0] = 100;
		g_mag[t->id][0][1] = 0;
		g_mag[t->id][1][0] = 300;
		g_mag[t->id][1][1] = t->mag_top;
		p->mag = g_mag[t->id];
		p->mag_last = 1;
		g_test_lens.store(t->id == 9 ? 1 : 0);
		// Opened only after the rebuild, which would have cleared the descriptor and the step
		// range.
		if (t->piris_max > 0) {
			ae_monitor_set_iris_limit(t->iris_limit);
			ms41909_piris_open(p, t->piris_min, t->piris_max);
		}
	}
	p->report = report;
	// The calibration positions are raised to the default lower zoom limit, so calibration does
	// not drive the zoom below it.
	p->cal_z1 = std::max(p->cal_z1, default_zoom_min);
	p->cal_z0 = std::max(p->cal_z0, default_zoom_min);
	p->cal_z2 = std::max(p->cal_z2, default_zoom_min);
	// A stored upper limit is taken only when it narrows the table's range and still lies above
	// the lower limit; anything else leaves the table's limit in force.
	if (zoom_max > std::max(zoom_min, 0) && zoom_max < p->zoom_max)
		p->zoom_max = zoom_max;
	// The lens's own wide-end focus offset moves both limits by the same amount, just as the end
	// of a calibration does. This must come before the focus position is clamped to them.
	p->focus_max -= cal_wide_focus;
	p->focus_min -= cal_wide_focus;
	p->daynight = daynight;
	const int32_t table_zoom_min = p->zoom_min;
	// Clamped against the table's minimum, not the stored zoom_min. A lens left below that limit
	// keeps its true position, and the count still matches the motor.
	p->zoom_pos = std::clamp(zoom_pos, table_zoom_min, std::max(table_zoom_min, p->zoom_max));
	p->focus_pos = clamp_focus(p, focus_pos);
	// Targets equal to the positions mean that the first motor update moves nothing.
	p->zoom_target = p->zoom_pos;
	p->focus_target = p->focus_pos;
	p->zoom_min = std::max(zoom_min, table_zoom_min);
	p->cal_zoom = cal_zoom;
	p->cal_wide_focus = cal_wide_focus;
	p->cal_focus = cal_focus;
	// The reported values start equal to the real ones, so idle_step reports nothing until
	// something changes.
	p->rep_zoom = p->zoom_pos;
	p->rep_focus = p->focus_pos;
	p->rep_daynight = daynight;
	if (!t) {
		std::fprintf(stderr, "Lens_type ERROR !\n: %s\n", std::strerror(errno));
		return -1;
	}
	return 0;
}

/* ================================ motor update ================================ */

namespace {
/* One motor's registers toward its target; steps is its motor step field. */
void motor_regs(ms41909_lens_param *p, bool on_cd, int32_t target, int32_t pos, const ms41909_speed_pair &pair,
		int32_t dir_flag, int32_t *steps, int32_t *word)
{
	// The two motors have separate groups of three registers: 0x23 to 0x25 and 0x28 to 0x2A.
	const uint8_t cur = on_cd ? 0x28 : 0x23, stp = on_cd ? 0x29 : 0x24, per = on_cd ? 0x2A : 0x25;
	const int64_t d = static_cast<int64_t>(target) - pos;
	if (d == 0) {
		// The stop is written once, when the last batch is over. With the step field at 0, later
		// updates leave the bus alone.
		if (*steps != 0) {
			*word &= 0xFF00;
			reg_write(p->spi, cur, 0x0000);
			reg_write(p->spi, stp, static_cast<uint16_t>(*word));
			*steps = 0;
		}
		return;
	}
	// One batch is the speed's step count or the remaining distance, whichever is smaller. A
	// distance of 20 at 8 steps per update goes as 8, 8 and 4.
	const auto k = static_cast<int32_t>(std::min<int64_t>(d > 0 ? d : -d, std::clamp(pair.steps, 0, 255)));
	const int32_t signed_k = d > 0 ? k : -k;
	// The same batch as last time needs no register writes: the registers still hold it, and the
	// caller adds the same steps to the position again.
	if (signed_k == *steps)
		return;
	*steps = signed_k;
	// The direction flag swaps the meaning of the two words. With flag 1, +64 steps give 0x3540
	// and -64 give 0x3440; with flag 0 it is the other way round.
	const bool high = d > 0 ? dir_flag != 0 : dir_flag == 0;
	*word = k + (high ? 0x3500 : 0x3400);
	reg_write(p->spi, cur, k > 0 ? 0xC8C8 : 0x0000);
	reg_write(p->spi, stp, static_cast<uint16_t>(*word));
	reg_write(p->spi, per, static_cast<uint16_t>(pair.period));
}
} // namespace

void ms41909_vd_pulse()
{
	set_pin(212, 1, 1);
	plat_sleep_us(200);
	set_pin(212, 0, 0);
}

// Issues the next batch for both motors and counts it into the positions at once. The positions
// are therefore where the lens will be when the batch ends.
void ms41909_motor_update(ms41909_lens_param *p)
{
	const int32_t zs = std::clamp(p->zoom_speed, 0, 3), fs = std::clamp(p->focus_speed, 0, 3);
	// Zoom and focus test channel_swap in opposite ways, so they always use different register
	// groups.
	motor_regs(p, p->channel_swap != 0, p->zoom_target, p->zoom_pos, p->zoom_speeds[zs], p->zoom_dir_flag,
		   &p->zoom_motor_steps, &p->zoom_reg_word);
	motor_regs(p, p->channel_swap == 0, p->focus_target, p->focus_pos, p->focus_speeds[fs], p->focus_dir_flag,
		   &p->focus_motor_steps, &p->focus_reg_word);
	// The pulse comes after both motors' registers are written, so that it applies to both new
	// batches together.
	ms41909_vd_pulse();
	// tick measures the 20 ms to the next update from here.
	p->last_update_us = plat_mono_us();
	p->zoom_pos += p->zoom_motor_steps;
	p->focus_pos += p->focus_motor_steps;
}

/* ================================ motion jobs ================================ */

namespace {

// Setting report_state back to 1 keeps a waiting command open: zoom_stop_job has just marked it
// finished, and in the same step this puts the report off until the autofocus ends.
void start_af(ms41909_lens_param *p)
{
	p->focus_job = {1, 7, 0, 0, 3};
	p->report_state = 1;
}

/* Zoom kind 1. */
void zoom_stop_job(ms41909_lens_param *p)
{
	// Steps 0, 20, 21 and 1: stop, go stop_backlash past the stopping place, come back to it,
	// finish. The final approach is then from the same side each time. Tracked zoom, homing and
	// calibration end through this job too.
	ms41909_motor_job &j = p->zoom_job;
	switch (j.sub) {
	case 0:
		hold(p);
		if (p->zoom_motor_steps == 0 && p->focus_motor_steps == 0) {
			p->stop_pos = p->zoom_pos;
			// Near the end of the range the clamp shortens the overshoot, so the lens stays within
			// its limits.
			p->zoom_target = clamp_zoom(p, static_cast<int64_t>(p->stop_pos) + p->stop_backlash);
			p->zoom_speed = 3;
			p->ret_sub = 1;
			j.sub = 20;
		}
		break;
	case 20:
		if (both_idle(p)) {
			p->zoom_target = p->stop_pos;
			p->zoom_speed = 3;
			j.sub = 21;
		}
		break;
	case 21:
		if (both_idle(p))
			j.sub = p->ret_sub;
		break;
	default:
		j = {};
		report_done(p);
		if (p->af_after_move) {
			p->af_after_move = 0;
			start_af(p);
		}
		break;
	}
}

/* Focus kinds 5 and 6. */
void focus_move_job(ms41909_lens_param *p)
{
	// Both kinds first hold the motors. Kind 5, the stop, then ends on the next step; kind 6 sets
	// its target and ends when the focus has arrived and its last batch is over.
	ms41909_motor_job &j = p->focus_job;
	switch (j.sub) {
	case 0:
		hold(p);
		j.sub = 1;
		break;
	case 1:
		if (j.kind == 5) {
			j = {};
			report_done(p);
			break;
		}
		p->focus_target = j.target;
		p->focus_speed = j.speed;
		if (focus_idle(p) && p->focus_pos == j.target)
			j.sub = 2;
		break;
	default:
		j = {};
		report_done(p);
		break;
	}
}

/* Zoom kind 2: the zoom steps toward its target with the focus following
 * the tracking ratio. */
void zoom_track_job(ms41909_lens_param *p, bool fresh, int64_t now)
{
	// Step 0 brings both motors to rest, 1 takes the focus ratio, 2 runs batch after batch, and 3
	// hands over to the stop job. af_after_move makes an autofocus follow, unless the lens was at
	// rest and already at the target.
	ms41909_motor_job &j = p->zoom_job;
	switch (j.sub) {
	case 0:
		if (!both_idle(p)) {
			hold(p);
			p->af_after_move = 1;
		} else {
			if (p->zoom_pos != j.target)
				p->af_after_move = 1;
			j.sub = 1;
		}
		return;
	case 1:
		if (both_idle(p)) {
			p->track_ratio = ms41909_tracking_ratio(p, p->zoom_pos, p->focus_pos);
			p->track_phase = 0;
			j.sub = 2;
		}
		return;
	case 2:
		break;
	default:
		j = {1, 1, 0, 0, 0};
		return;
	}
	// Compares positions only, not the motor step fields. The next batch can thus be set while the
	// last one still runs, and the zoom does not pause between them.
	if (p->zoom_pos != p->zoom_target || p->focus_pos != p->focus_target)
		return;
	// deadline_us is 0 without a time limit. When it has passed, the zoom ends as if it had
	// arrived, at the position it has reached.
	if (p->zoom_pos == j.target || (p->deadline_us != 0 && now > p->deadline_us)) {
		j.sub = 3;
		return;
	}
	const bool up = j.target > p->zoom_pos;
	// While the zoom position rises, the ratio is corrected from the contrast value, and only when
	// there are new statistics. In the other direction the starting ratio is kept.
	if (up && fresh) {
		const int64_t v = p->focus_value.load();
		if (p->track_phase == 1 && v != p->track_prev) {
			if (v > p->track_best) {
				p->track_best = v;
				p->track_best_pos = p->focus_pos;
			}
			if (v > p->track_prev) {
				p->track_rises++;
				p->track_falls = 0;
			} else if (v < p->track_prev) {
				p->track_falls++;
				p->track_rises = 0;
			}
			p->track_prev = v;
			p->track_prev_pos = p->focus_pos;
			int32_t dir = p->track_dir;
			// At either end of the ratio the direction is forced inward. In between, two falls
			// without a rise turn it round.
			if (p->track_ratio >= 1.0f) {
				dir = 1;
				p->track_ratio = 1.0f;
			} else if (p->track_ratio <= 0.0f) {
				dir = 0;
				p->track_ratio = 0.0f;
			} else if (p->track_falls >= 2) {
				dir = 1 - dir;
			}
			float r1 = ms41909_tracking_ratio(p, p->zoom_pos - p->zoom_step, p->focus_pos);
			float r2 = ms41909_tracking_ratio(p, p->zoom_pos + p->zoom_step, p->focus_pos);
			// If one zoom step to either side does not change the ratio, one focus step to either
			// side is tried instead, so that the correction can still move.
			if (r1 == r2 || r1 == p->track_ratio || r2 == p->track_ratio) {
				r1 = ms41909_tracking_ratio(p, p->zoom_pos, p->focus_pos - p->focus_step);
				r2 = ms41909_tracking_ratio(p, p->zoom_pos, p->focus_pos + p->focus_step);
			}
			// Direction 1 lowers the ratio and 0 raises it. Since the candidates come from
			// neighbouring positions, one correction stays small.
			p->track_ratio = dir == 1 ? std::min(r1, r2) : std::max(r1, r2);
			// After a turn the block below starts the counts and the best value afresh, in this
			// same pass.
			if (dir != p->track_dir)
				p->track_phase = 0;
			p->track_dir = dir;
		}
		if (p->track_phase == 0) {
			p->track_falls = p->track_rises = 0;
			p->track_phase = 1;
			p->track_best = p->track_prev = v;
			p->track_best_pos = p->track_prev_pos = p->focus_pos;
		}
	}
	const int32_t speed = std::clamp(j.speed, 0, 3);
	const int64_t dist = std::llabs(static_cast<int64_t>(j.target) - p->zoom_pos);
	int64_t n = std::min<int64_t>(dist, std::max(p->zoom_speeds[speed].steps, 1));
	const int32_t t = up ? p->track_offset_up : p->track_offset_down;
	const float ratio = std::clamp(p->track_ratio, 0.0f, 1.0f);
	auto next_zoom = [&](int64_t steps) { return static_cast<int32_t>(p->zoom_pos + (up ? steps : -steps)); };
	auto focus_at = [&](int32_t z) { return ms41909_tracking_position(p, z + t, ratio); };
	// Shortens the zoom batch until the focus can follow within one batch at speed 3, so the
	// picture stays sharp on the way. Lens 1 uncalibrated, at zoom 0 with ratio 0: 64 zoom steps
	// would need 128 focus steps, so n falls to 32, which needs 64. It does not go below one zoom
	// step.
	while (n > p->zoom_step && std::llabs(static_cast<int64_t>(focus_at(next_zoom(n))) - p->focus_pos) >
					   p->focus_speeds[3].steps)
		n -= std::max(p->zoom_step, 1);
	const int32_t z = next_zoom(n);
	p->zoom_target = z;
	p->focus_target = clamp_focus(p, focus_at(z));
	p->zoom_speed = speed;
	p->focus_speed = 3;
}

/* Zoom kind 3. */
void init_job(ms41909_lens_param *p)
{
	// Homing: a long relative move, a new position count, then the move to the starting zoom. The
	// backlash and autofocus steps follow through the stop job.
	ms41909_motor_job &j = p->zoom_job;
	switch (j.sub) {
	case 0:
		hold(p);
		j.sub = 1;
		break;
	case 1:
		if (both_idle(p)) {
			// These targets are deliberately not clamped. For lens 1 the 17504 steps are longer
			// than its zoom range of 13128, so the lens ends at its end of travel wherever the
			// count stood.
			p->zoom_target = p->zoom_pos + p->zoom_init_travel;
			p->focus_target = p->focus_pos + p->focus_init_travel;
			p->zoom_speed = p->focus_speed = 3;
			j.sub = 2;
		}
		break;
	case 2:
		if (both_idle(p)) {
			// The old count means nothing now. Position and target are set together, less the
			// calibration offsets, so the new count itself causes no movement.
			p->zoom_pos = p->zoom_target = p->zoom_home - p->cal_zoom;
			p->focus_pos = p->focus_target = p->focus_home - p->cal_wide_focus;
			j.sub = 3;
		}
		break;
	case 3:
		if (both_idle(p)) {
			p->zoom_target = p->init_variant ? p->zoom_max : p->zoom_min;
			p->focus_target = ms41909_tracking_focus(p, p->zoom_target, p->ref_curve);
			p->zoom_speed = p->focus_speed = 3;
			j.sub = 4;
		}
		break;
	default:
		if (both_idle(p)) {
			p->af_after_move = 1;
			j = {1, 1, 0, 0, 0};
			// Marks the command finished now, so the next tick reports it while the stop job and
			// the autofocus are still to run.
			report_done(p);
			const int32_t flag = 1;
			if (p->report)
				p->report(4, &flag);
		}
		break;
	}
}

/* Zoom kind 4: home, then the best focus at Z0 and Z2. Runs only on ticks
 * with new statistics. */
void calibration_job(ms41909_lens_param *p, bool fresh)
{
	// The steps run 0, 1, 2, 40 to 44, 20 to 24, 80: home, scan at cal_z0, scan at cal_z2, report.
	// Most work compares contrast values, hence the need for new statistics on each step.
	ms41909_motor_job &j = p->zoom_job;
	if (!fresh)
		return;
	// Lets a number of statistics pass at rest, so that the first value of a scan belongs to the
	// lens standing still. Ticks during movement do not count.
	if (p->settle > 0) {
		if (both_idle(p))
			p->settle--;
		return;
	}
	const int64_t v = p->focus_value.load();
	auto ref = [&](int32_t z) { return ms41909_tracking_focus(p, z, p->ref_curve); };
	// Walks the focus downward and remembers the best contrast. It stops at the limit or when the
	// value drops under 60 percent of the best, for example below 600 after a best of 1000. It
	// then goes af_fine above the best place, so the final approach is again downward.
	auto scan = [&](int32_t limit, int32_t step, int32_t next) {
		if (!both_idle(p))
			return;
		if (v > p->cal_best) {
			p->cal_best = v;
			p->cal_best_pos = p->focus_pos;
		}
		if (limit >= p->focus_pos || static_cast<double>(v) < 0.6 * static_cast<double>(p->cal_best)) {
			p->focus_target = p->cal_best_pos + p->af_fine;
			j.sub = next;
		} else {
			p->focus_target = std::max(p->focus_pos - step, limit);
		}
		p->focus_speed = 3;
	};
	switch (j.sub) {
	case 0:
		hold(p);
		// The old offsets are dropped first, because the new ones are measured from the plain home
		// positions and curve.
		p->cal_zoom = p->cal_wide_focus = p->cal_focus = 0;
		j.sub = 1;
		break;
	case 1:
		if (both_idle(p)) {
			p->zoom_target = p->zoom_pos + p->zoom_init_travel;
			p->focus_target = p->focus_pos + p->focus_init_travel;
			p->zoom_speed = p->focus_speed = 3;
			j.sub = 2;
		}
		break;
	case 2:
		if (both_idle(p)) {
			p->zoom_pos = p->zoom_target = p->zoom_home;
			p->focus_pos = p->focus_target = p->focus_home;
			p->zoom_target = p->cal_z1;
			p->focus_target = ref(p->cal_z1);
			p->zoom_speed = p->focus_speed = 3;
			j.sub = 40;
		}
		break;
	case 40:
		if (both_idle(p)) {
			p->zoom_target = p->cal_z0;
			p->focus_target = std::min(ref(p->cal_z0) + p->cal_c[3], p->focus_max);
			p->zoom_speed = p->focus_speed = 3;
			p->settle = 60;
			j.sub = 41;
		}
		break;
	case 41:
	case 21:
		// The first reading of a scan seeds its best value. The increment leads from 41 to 42 and
		// from 21 to 22, the scans proper.
		p->cal_best = v;
		p->cal_best_pos = p->focus_pos;
		j.sub++;
		break;
	case 42:
		scan(ref(p->cal_z0) - p->cal_c[2], p->cal_c[7], 43);
		break;
	case 43:
	case 23:
		if (both_idle(p)) {
			p->focus_target = p->cal_best_pos;
			j.sub++;
		}
		break;
	case 44:
		if (both_idle(p)) {
			// The distance between the sharp place and the curve at cal_z0 is the wide-end offset.
			// The count is then renumbered to the curve's own value, so later moves follow the
			// table directly.
			p->cal_wide_focus = p->focus_pos - ref(p->cal_z0);
			p->focus_pos = p->focus_target = ref(p->cal_z0);
			p->zoom_target = p->zoom_min;
			p->focus_target = ref(p->zoom_min);
			p->zoom_speed = p->focus_speed = 3;
			j.sub = 20;
		}
		break;
	case 20:
		if (both_idle(p)) {
			p->zoom_target = p->cal_z2;
			p->focus_target = ref(p->cal_z2) + p->cal_c[5] - p->cal_wide_focus;
			p->zoom_speed = p->focus_speed = 3;
			p->settle = 60;
			j.sub = 21;
		}
		break;
	case 22:
		scan(ref(p->cal_z2) - (p->cal_c[4] + p->cal_wide_focus), p->cal_c[7], 23);
		break;
	case 24:
		if (both_idle(p)) {
			// What still differs at cal_z2 after the wide-end renumbering; ms41909_tracking_focus
			// later spreads it along the curve.
			p->cal_focus = p->focus_pos - ref(p->cal_z2);
			p->zoom_target = p->zoom_min;
			p->focus_target = ref(p->zoom_min);
			p->zoom_speed = p->focus_speed = 3;
			j.sub = 80;
		}
		break;
	case 80:
		if (both_idle(p)) {
			const int32_t values[3] = {p->cal_zoom, p->cal_wide_focus, p->cal_focus};
			// values lives on this stack, so the receiver must copy the three numbers during the
			// call.
			if (p->report)
				p->report(1, values);
			p->af_after_move = 1;
			// Changing the kind also ends the raw table readings: from here ms41909_tracking_focus
			// applies its limits and the new correction again.
			j = {1, 1, 0, 0, 0};
			p->focus_max -= p->cal_wide_focus;
			p->focus_min -= p->cal_wide_focus;
			report_done(p);
		}
		break;
	default:
		j = {};
		break;
	}
}

/* Focus kind 7: contrast search over the window, two sweeps, then an
 * approach to the best position from one side. */
void af_job(ms41909_lens_param *p, bool fresh)
{
	if (!fresh)
		return;
	ms41909_motor_job &j = p->focus_job;
	const int64_t value = p->focus_value.load();
	p->af_ring[p->af_ring_at] = p->focus_pos;
	// The position one statistics reading earlier. Contrast figures lag behind the lens, so the
	// search credits a value to where the focus was then.
	const int32_t d = p->af_ring[(p->af_ring_at + 3) & 3];
	p->af_ring_at = (p->af_ring_at + 1) & 3;
	// Bit 1 makes the clamp to the window at the end of the function active; the sweep step clears
	// it for itself. Bit 0 is the sweep direction, 0 toward far and 1 toward near.
	p->af_flags |= 2;
	int32_t x = d;
	const bool idle = focus_idle(p);
	auto in_range = [&](int64_t v) { return clamp_focus(p, v); };
	switch (j.sub) {
	case 0: {
		p->af_near = std::max(ms41909_tracking_focus(p, p->zoom_pos, p->near_curve) - p->af_near_margin,
				      p->focus_min);
		p->af_far = std::min(ms41909_tracking_focus(p, p->zoom_pos, p->far_curve) + p->af_far_margin,
				     p->focus_max);
		// Equal entries in the ring show that the lens stood still over several readings, so the
		// first contrast value belongs to this place.
		const bool rested = p->af_ring[0] == p->af_ring[1] && p->af_ring[1] == p->af_ring[2];
		if (zoom_idle(p) && idle && rested) {
			p->af_peak = std::clamp(p->focus_pos, std::min(p->af_near, p->af_far), p->af_far);
			std::fill(std::begin(p->af_ring), std::end(p->af_ring), p->focus_pos);
			p->af_flags = 2;
			// Steps 20 and 21 serve as a small subroutine: finish the move to x, go to af_peak,
			// then continue at af_ret_sub. Setting out below the start and returning takes up the
			// play before the upward sweep.
			p->af_ret_sub = 1;
			x = in_range(static_cast<int64_t>(p->af_peak) - p->af_fine);
			j.sub = 20;
		} else {
			hold(p);
		}
		break;
	}
	/* Sound form: while the focus returns to a chosen position and ends
	 * there, it stays (the lagging position d would pull it away). */
	case 20:
		x = p->focus_target;
		if (idle) {
			x = p->af_peak;
			j.sub = 21;
		}
		break;
	case 21:
		x = p->focus_target;
		if (idle)
			j.sub = p->af_ret_sub;
		break;
	case 1:
		if (idle) {
			// Both sweeps start from this one reading, so whichever sweep finds the best value
			// also holds it as its own peak.
			p->af_best = p->af_prev = p->af_peak_val[0] = p->af_peak_val[1] = value;
			p->af_best_pos = p->af_prev_pos = p->af_peak_pos[0] = p->af_peak_pos[1] = d;
			p->af_sweeps[0] = p->af_sweeps[1] = p->af_end[0] = p->af_end[1] = 0;
			p->af_rises = p->af_falls = 0;
			j.sub = 2;
		}
		break;
	case 2: {
		if (!idle)
			break;
		const int32_t s = p->af_flags & 1;
		p->af_flags &= ~2;
		if ((s == 0 && d >= p->af_far) || (s == 1 && d <= p->af_near))
			p->af_end[s] = 1;
		if (value > p->af_best) {
			p->af_best = value;
			p->af_best_pos = d;
		}
		if (value > p->af_peak_val[s]) {
			p->af_peak_val[s] = value;
			p->af_peak_pos[s] = d;
		}
		if (value > p->af_prev)
			p->af_rises++;
		else if (value < p->af_prev)
			p->af_falls++;
		p->af_prev = value;
		p->af_prev_pos = d;
		const bool at_end = s == 0 ? d >= p->af_far : d <= p->af_near;
		// The sweep turns early after more than two falls and a value under 80 percent of its
		// peak. The max avoids dividing by zero when the peak is 0.
		const bool fell = p->af_falls > 2 && static_cast<long double>(value) /
								static_cast<long double>(std::max<int64_t>(p->af_peak_val[s], 1)) <
							0.8L;
		if (!at_end && !fell) {
			x = s == 0 ? d + p->af_coarse : d - p->af_coarse;
			break;
		}
		p->af_sweeps[s]++;
		// Two sweeps in opposite directions, or both window ends reached, finish the search. The
		// window is then opened to the full focus range so that the overshoot is not cut short.
		if ((p->af_end[0] && p->af_end[1]) || (p->af_sweeps[0] > 0 && p->af_sweeps[1] > 0)) {
			p->af_near = p->focus_min;
			p->af_far = p->focus_max;
			if (p->af_best == p->af_peak_val[0] || p->af_best == p->af_peak_val[1]) {
				// The last approach runs in the direction of the sweep that found the best value:
				// upward from af_fine below it after the far sweep, downward from af_fine above it
				// after the near sweep.
				const bool below = p->af_best == p->af_peak_val[0];
				p->af_flags = below ? 2 : 3;
				p->af_peak = p->af_best_pos;
				x = in_range(static_cast<int64_t>(p->af_best_pos) + (below ? -p->af_fine : p->af_fine));
				p->af_ret_sub = 3;
				j.sub = 20;
			} else {
				p->af_flags = s + 2;
				j.sub = 0;
			}
		} else {
			const int32_t ns = 1 - s;
			p->af_flags = ns;
			p->af_rises = p->af_falls = 0;
			p->af_peak_val[ns] = value;
			p->af_peak_pos[ns] = d;
			p->af_peak = d;
			p->af_ret_sub = 2;
			j.sub = 20;
			// Goes past the turning point by fine less coarse before returning to it. With fine
			// 160, coarse 48 and d = -5000, the downward sweep first goes to -4888 and then back
			// to -5000, which takes up the play in the new direction.
			x = ns == 1 ? in_range(in_range(static_cast<int64_t>(d) + p->af_fine) - p->af_coarse)
				    : in_range(in_range(static_cast<int64_t>(d) - p->af_fine) + p->af_coarse);
		}
		break;
	}
	case 3:
		x = p->focus_target;
		if (idle) {
			j = {};
			report_done(p);
			return;
		}
		break;
	default:
		j = {};
		return;
	}
	if (p->af_flags & 2)
		x = std::clamp(x, std::min(p->af_near, p->af_far), p->af_far);
	// The target changes only between moves; a value of x found while the focus is under way is
	// dropped.
	if (focus_idle(p)) {
		p->focus_target = clamp_focus(p, x);
		p->focus_speed = 3;
	}
}

/* No job: the position report about 2 s after a change. */
void idle_step(ms41909_lens_param *p, int64_t now)
{
	// While nothing differs from the last report the timer is pushed along, so the 2 s count from
	// the change, or from the end of the last job. A change undone within that time is not
	// reported.
	if (p->zoom_pos == p->rep_zoom && p->focus_pos == p->rep_focus && p->daynight == p->rep_daynight) {
		p->report_timer_us = now;
		return;
	}
	if (now - p->report_timer_us > 1999999) {
		const int32_t values[3] = {p->zoom_pos, p->focus_pos, p->daynight};
		if (p->report)
			p->report(3, values);
		p->rep_zoom = p->zoom_pos;
		p->rep_focus = p->focus_pos;
		p->rep_daynight = p->daynight;
		p->report_timer_us = now;
	}
}

/* No job and the IR-cut filter changed: the focus goes onto the step grid,
 * shifted by the lens's IR focus offset, as a job of its own that reports
 * nothing. */
void daynight_shift(ms41909_lens_param *p, int32_t ircut)
{
	if (ircut == p->daynight)
		return;
	// Going from state 0 to 1 subtracts the offset and going back adds it, so the two shifts
	// cancel apart from grid rounding. The division cuts toward zero: -1003 becomes -1000.
	const int64_t shifted = static_cast<int64_t>(p->focus_pos) +
				(p->daynight == 0 ? -static_cast<int64_t>(p->ir_focus_offset) : p->ir_focus_offset);
	const int32_t target = clamp_focus(p, p->focus_step > 0 ? shifted / p->focus_step * p->focus_step : shifted);
	if (!(p->focus_job.active && p->focus_job.kind == 6 && p->focus_job.target == target &&
	      p->focus_job.speed == 3)) {
		start_focus_job(p, 6, target, 3);
		p->report_state = 0;
	}
	// Stored at once, so the next tick does not shift the focus a second time.
	p->daynight = ircut;
}

} // namespace

void ms41909_motion_step(ms41909_data *d)
{
	ms41909_lens_motion_step(&d->lens, d->ircut_watch ? d->ircut_watch->state.load() : -1);
}

void ms41909_lens_motion_step(ms41909_lens_param *p, int32_t ircut)
{
	const int64_t now = plat_mono_us();
	// The exchange takes the flag away, so one set of statistics is used by one tick only.
	const bool fresh = p->new_stats.exchange(0) != 0;
	/* Only a filter known to be out (0) or in (1) counts. */
	if (ircut != 0 && ircut != 1)
		ircut = p->daynight;
	if (!p->zoom_job.active && !p->focus_job.active) {
		idle_step(p, now);
		daynight_shift(p, ircut);
		// A job started by the day/night shift begins on the next tick.
		return;
	}
	// A filter change during a job is only noted, without a focus shift of its own.
	p->daynight = ircut;
	p->report_timer_us = now;
	if (p->zoom_job.active) {
		switch (p->zoom_job.kind) {
		case 1:
			zoom_stop_job(p);
			break;
		case 2:
			zoom_track_job(p, fresh, now);
			break;
		case 3:
			init_job(p);
			break;
		case 4:
			calibration_job(p, fresh);
			break;
		default:
			p->zoom_job = {};
			break;
		}
	}
	// Tested after the zoom job on purpose: a stop job that ends in an autofocus has just filled
	// focus_job, which then begins in this same step.
	if (p->focus_job.active) {
		switch (p->focus_job.kind) {
		case 5:
		case 6:
			focus_move_job(p);
			break;
		case 7:
			af_job(p, fresh);
			break;
		default:
			p->focus_job = {};
			break;
		}
	}
}

/* ================================ job handler ================================ */

namespace {

enum : int32_t {
	JOB_START = 1,
	JOB_TICK = 2,
	JOB_ZOOM = 3,
	JOB_TIMEOUT = 4,
	JOB_FOCUS = 5,
	JOB_STOP = 6,
	JOB_POSITION = 7,
	JOB_AF = 8,
	JOB_INIT = 9,
	JOB_CALIBRATE = 10,
	JOB_CAL_VALUES = 11,
	JOB_ZOOM_MIN = 12,
	JOB_ONVIF = 13,
};

struct move_request {
	uint64_t id;
	// Mode 0 is continuous with value as direction, 1 absolute, 2 relative. With by_mag set, a
	// zoom value is in hundredths of magnification instead of zoom units.
	int32_t mode, value, by_mag, speed, wait;
};

void report_superseded(ms41909_data *d)
{
	// A command cut short by a newer one is still reported, under its own id; take_command must
	// therefore call this before it stores the new id.
	if (d->lens.report_state != 0) {
		d->lens.report_state = 0;
		if (d->completed)
			d->completed(d->current_id.load(), d);
	}
}

void take_command(ms41909_data *d, uint64_t id)
{
	report_superseded(d);
	d->current_id.store(id);
}

/* Starts a tracked zoom toward target unless it is already there or on its
 * way at that speed. */
void begin_zoom(ms41909_lens_param *p, int32_t target, int32_t speed)
{
	if (!p->zoom_job.active && target == p->zoom_pos)
		return;
	if (p->zoom_job.active && p->zoom_job.kind == 2 && p->zoom_job.target == target && p->zoom_job.speed == speed)
		return;
	start_zoom_job(p, 2, target, speed);
	// A zoom starts without a time limit, so a timeout has to be sent after the zoom command it is
	// meant for.
	p->deadline_us = 0;
	p->report_state = 1;
}

void begin_focus(ms41909_lens_param *p, int32_t target, int32_t speed)
{
	if (p->focus_job.active && p->focus_job.kind == 6 && p->focus_job.target == target &&
	    p->focus_job.speed == speed)
		return;
	start_focus_job(p, 6, target, speed);
	// Cancels an autofocus still pending from an earlier zoom, which would move the focus away
	// from the position just asked for.
	p->af_after_move = 0;
	p->report_state = 1;
}

int32_t far_focus_target(const ms41909_lens_param *p)
{
	// For lens 1 uncalibrated at zoom 0 the far curve gives -472; with the margin of 2400 that is
	// 1928, which is cut to focus_max 1016.
	const int64_t f = static_cast<int64_t>(ms41909_tracking_focus(p, p->zoom_pos, p->far_curve)) + p->af_far_margin;
	return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(f, p->focus_max), p->focus_min));
}

int32_t zoom_job(ms41909_data *d, const move_request &r)
{
	ms41909_lens_param *p = &d->lens;
	const int32_t s = std::clamp(r.speed, 0, 3);
	int64_t v = r.value;
	int32_t target;
	switch (r.mode) {
	case 1:
		if (r.by_mag)
			v = ms41909_magnification_to_zoom(p, r.value);
		// Lens 1 with by_mag and value 200: unit 821, target 6568.
		target = clamp_zoom(p, v * p->zoom_step);
		break;
	case 2: {
		const int32_t u = div_step(p->zoom_pos, p->zoom_step);
		// A relative step in magnification is added to the present magnification first and
		// converted back, and not converted by itself, as the two scales have different origins.
		if (r.by_mag)
			v = ms41909_magnification_to_zoom(
				p, static_cast<int32_t>(std::clamp<int64_t>(
					   v + ms41909_zoom_to_magnification(p, u), INT32_MIN, INT32_MAX)));
		else
			v = u + v;
		target = clamp_zoom(p, v * p->zoom_step);
		break;
	}
	case 0:
		if (v == 0)
			return -1;
		// A positive value runs toward zoom_min and a negative one toward zoom_max. The move lasts
		// until a stop, a timeout or the end of the range.
		target = v > 0 ? p->zoom_min : p->zoom_max;
		if (g_test_lens.load()) {
			p->zoom_target = target;
			p->zoom_speed = s;
			return 0;
		}
		break;
	default:
		return -11;
	}
	begin_zoom(p, target, s);
	return 0;
}

int32_t focus_job(ms41909_data *d, const move_request &r)
{
	ms41909_lens_param *p = &d->lens;
	const int32_t s = std::clamp(r.speed, 0, 3);
	const int64_t v = r.value;
	int32_t target;
	switch (r.mode) {
	case 1:
		target = clamp_focus(p, v * p->focus_step);
		break;
	case 2:
		target = clamp_focus(p, (v + div_step(p->focus_pos, p->focus_step)) * p->focus_step);
		break;
	case 0:
		if (v == 0)
			return -1;
		// A negative value runs toward the far side, no further than the far curve plus its
		// margin; a positive one runs to focus_min.
		target = v < 0 ? far_focus_target(p) : p->focus_min;
		if (g_test_lens.load()) {
			p->focus_target = target;
			p->focus_speed = s;
			return 0;
		}
		break;
	default:
		return -11;
	}
	begin_focus(p, target, s);
	return 0;
}

void stop_zoom_part(ms41909_lens_param *p)
{
	if (g_test_lens.load()) {
		p->zoom_target = p->zoom_pos;
		p->zoom_speed = 0;
		return;
	}
	if (p->zoom_job.active || p->zoom_pos != p->zoom_target || p->zoom_motor_steps != 0) {
		// A stop already in progress is left to finish; starting it again would repeat its
		// backlash move.
		if (!(p->zoom_job.active && p->zoom_job.kind == 1)) {
			start_zoom_job(p, 1, 0, 0);
			p->report_state = 1;
		}
	}
}

void stop_focus_part(ms41909_lens_param *p)
{
	if (g_test_lens.load()) {
		p->focus_target = p->focus_pos;
		return;
	}
	// Only a plain focus move is stopped here. In other cases the command counts as finished and
	// the next tick reports it.
	if (p->focus_job.active && p->focus_job.kind == 6) {
		start_focus_job(p, 5, 0, 0);
		p->af_after_move = 0;
		p->report_state = 1;
	} else {
		p->report_state = 2;
	}
}

int32_t stop_job(ms41909_data *d, int64_t which, uint64_t id)
{
	take_command(d, id);
	ms41909_lens_param *p = &d->lens;
	int32_t r = 0;
	if (which == 1) {
		stop_zoom_part(p);
	} else if (which == 2) {
		stop_focus_part(p);
	} else if (which == 3) {
		// Focus first: its part may set report_state to 2, and a zoom stop must be able to set it
		// back to 1 afterwards.
		stop_focus_part(p);
		stop_zoom_part(p);
	} else {
		r = -1;
	}
	// A caller waiting for a stop is released right away, not when the motors have come to rest.
	d->current_id.store(0);
	return r;
}

/* ONVIF mapping in whole hundredths. */
int32_t space_to_unit(float x, float a, float b, int32_t lo, int32_t hi)
{
	// Works in whole hundredths, cut toward zero. For the space 0 to 1 and units 0 to 1641, x =
	// 0.5 gives unit 820. If the space has no width, one of the two tests below catches each x, so
	// there is no division by zero.
	const auto xi = static_cast<int64_t>(x * 100.0f), ai = static_cast<int64_t>(a * 100.0f),
		   bi = static_cast<int64_t>(b * 100.0f);
	if (xi <= ai)
		return lo;
	if (xi >= bi)
		return hi;
	return lo + static_cast<int32_t>(static_cast<double>(xi - ai) / static_cast<double>(bi - ai) * (hi - lo));
}

int32_t speed_index(float s, float a, float b)
{
	const auto si = static_cast<int64_t>(s * 100.0f), ai = static_cast<int64_t>(a * 100.0f),
		   bi = static_cast<int64_t>(b * 100.0f);
	if (si <= ai)
		return 0;
	if (si >= bi)
		return 3;
	// Speed 0.5 in a space of 0 to 1 gives 1.5 and so index 1; index 3 is reached only at the top
	// of the space.
	return std::min<int32_t>(3, static_cast<int32_t>(static_cast<double>(si - ai) / static_cast<double>(bi - ai) * 3));
}

float unit_to_space(int32_t u, int32_t lo, int32_t hi, float a, float b)
{
	if (u <= lo || hi <= lo)
		return a;
	if (u >= hi)
		return b;
	const double v = a + static_cast<double>(u - lo) / (hi - lo) * (b - a);
	// Rounded to two decimals, so unit 820 of 0 to 1641 reads back as 0.5.
	return static_cast<float>(std::round(v * 100.0) / 100.0);
}

int32_t onvif_job(ms41909_data *d, zflens_onvif_request *q, zflens_onvif_status *st)
{
	if (!q)
		return -999;
	ms41909_lens_param *p = &d->lens;
	const int32_t zlo = div_step(p->zoom_min, p->zoom_step), zhi = div_step(p->zoom_max, p->zoom_step);
	const int32_t flo = div_step(p->focus_min, p->focus_step), fhi = div_step(p->focus_max, p->focus_step);
	const int32_t zu = div_step(p->zoom_pos, p->zoom_step), fu = div_step(p->focus_pos, p->focus_step);
	switch (q->mode) {
	case 0:
	case 1: {
		// A relative request adds the present position, expressed in the caller's own space, and
		// is then treated as absolute.
		float x = q->zoom_value;
		if (q->mode == 1)
			x += unit_to_space(zu, zlo, zhi, q->zoom_space_min, q->zoom_space_max);
		const int32_t u = space_to_unit(x, q->zoom_space_min, q->zoom_space_max, zlo, zhi);
		begin_zoom(p, clamp_zoom(p, static_cast<int64_t>(u) * p->zoom_step),
			   speed_index(q->zoom_speed, q->zoom_speed_min, q->zoom_speed_max));
		return 0;
	}
	case 2: {
		if (q->zoom_value == 0.0f) {
			stop_zoom_part(p);
			return 0;
		}
		const int32_t s = speed_index(std::fabs(q->zoom_value), q->zoom_space_min, q->zoom_space_max);
		// The sign works the other way round than in zoom_job: here a negative value goes to
		// zoom_min.
		begin_zoom(p, q->zoom_value < 0 ? p->zoom_min : p->zoom_max, s);
		return 0;
	}
	case 3:
	case 4: {
		float x = q->focus_value;
		if (q->mode == 4)
			x += unit_to_space(fu, flo, fhi, q->focus_space_min, q->focus_space_max);
		const int32_t u = space_to_unit(x, q->focus_space_min, q->focus_space_max, flo, fhi);
		begin_focus(p, clamp_focus(p, static_cast<int64_t>(u) * p->focus_step),
			    speed_index(q->focus_speed, q->focus_speed_min, q->focus_speed_max));
		return 0;
	}
	case 5: {
		if (q->focus_value == 0.0f) {
			stop_focus_part(p);
			return 0;
		}
		const int32_t s = speed_index(std::fabs(q->focus_value), q->focus_space_min, q->focus_space_max);
		begin_focus(p, q->focus_value < 0 ? far_focus_target(p) : p->focus_min, s);
		return 0;
	}
	case 6:
		stop_focus_part(p);
		stop_zoom_part(p);
		return 0;
	case 7:
		if (!st)
			return -999;
		st->zoom_position = unit_to_space(zu, zlo, zhi, q->zoom_space_min, q->zoom_space_max);
		st->focus_position = unit_to_space(fu, flo, fhi, q->focus_space_min, q->focus_space_max);
		st->zoom_moving = p->zoom_job.active && p->zoom_job.kind >= 2 && p->zoom_job.kind <= 4;
		// An autofocus does not count as moving here, only a focus move.
		st->focus_moving = p->focus_job.active && p->focus_job.kind == 6;
		return 0;
	default:
		return -11;
	}
}

void tick(ms41909_data *d)
{
	ms41909_lens_param *p = &d->lens;
	// Any waiting tick is removed before the next is queued, so there is one chain of ticks
	// however often one was requested.
	jobq_remove_job(d->queue, JOB_TICK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
	jobq_add_delay_job(d->queue, d->tick_ms, 1, JOB_TICK, 0, 0, 0);
	p->last_tick_us = plat_mono_us();
	if (p->report_state == 2) {
		p->report_state = 0;
		// The callback runs on the queue thread and must still see the finished command's id, so
		// the id is cleared after it. Clearing it releases then_wait.
		if (d->completed)
			d->completed(d->current_id.load(), d);
		d->current_id.store(0);
	}
	ms41909_motion_step(d);
	// Ticks come about every millisecond, but the motors get a new batch only once 20 ms have
	// passed: 20000 us gives 19999 and passes, 19999 gives 19998 and waits.
	const auto since = static_cast<uint64_t>(plat_mono_us() - p->last_update_us) - 1;
	if (since >= 19999)
		ms41909_motor_update(p);
}

int32_t run_job(ms41909_data *d, int32_t type, int64_t param1, int64_t param2)
{
	ms41909_lens_param *p = &d->lens;
	switch (type) {
	case JOB_START:
		jobq_remove_job(d->queue, JOB_TICK, JOBQ_MATCH_ANY, JOBQ_MATCH_ANY);
		jobq_add_job(d->queue, 1, JOB_TICK, 0, 0, 0, 0);
		if (param1) {
			start_zoom_job(p, 3, 0, 0);
			// Homing at start-up belongs to no command, so its end is not reported.
			p->report_state = 0;
		}
		return 0;
	case JOB_TICK:
		tick(d);
		return 0;
	case JOB_ZOOM:
	case JOB_FOCUS: {
		auto *r = reinterpret_cast<const move_request *>(param1);
		if (!r)
			return -999;
		take_command(d, r->id);
		return type == JOB_ZOOM ? zoom_job(d, *r) : focus_job(d, *r);
	}
	case JOB_TIMEOUT:
		// Turns the allowed time in microseconds into a point in time; only the tracked zoom looks
		// at it.
		p->deadline_us = plat_mono_us() + param1;
		return 0;
	case JOB_STOP:
		return stop_job(d, param1, static_cast<uint64_t>(param2));
	case JOB_POSITION: {
		auto *pos = reinterpret_cast<zflens_position *>(param1);
		if (!pos)
			return -999;
		d->zoom_value = pos->zoom = div_step(p->zoom_pos, p->zoom_step);
		d->focus_value = pos->focus = div_step(p->focus_pos, p->focus_step);
		pos->magnification = ms41909_zoom_to_magnification(p, pos->zoom);
		return 0;
	}
	case JOB_AF:
		take_command(d, static_cast<uint64_t>(param2));
		// The autofocus sets the focus targets alone, so a zoom job must not go on beside it. Its
		// first step holds both motors until they are at rest.
		p->zoom_job = {};
		p->focus_job = {1, 7, 0, 0, 3};
		p->af_after_move = 0;
		p->report_state = 1;
		return 0;
	case JOB_INIT:
		take_command(d, static_cast<uint64_t>(param2));
		start_zoom_job(p, 3, 0, 0);
		p->report_state = 1;
		p->init_variant = static_cast<int32_t>(param1);
		return 0;
	case JOB_CALIBRATE:
		take_command(d, static_cast<uint64_t>(param2));
		start_zoom_job(p, 4, 0, 0);
		p->report_state = 1;
		return 0;
	case JOB_CAL_VALUES: {
		auto *pos = reinterpret_cast<zflens_position *>(param1);
		if (!pos)
			return -999;
		pos->zoom = p->cal_zoom;
		pos->magnification = -1;
		pos->focus = p->cal_focus;
		return 0;
	}
	case JOB_ZOOM_MIN: {
		// 1 makes the present zoom position the lower limit, 2 sets it to 0, and other values only
		// read it. The limit is in motor steps.
		if (param1 == 1)
			p->zoom_min = p->zoom_pos;
		else if (param1 == 2)
			p->zoom_min = 0;
		if (auto *out = reinterpret_cast<int32_t *>(param2))
			*out = p->zoom_min;
		return 0;
	}
	case JOB_ONVIF: {
		auto *q = reinterpret_cast<zflens_onvif_request *>(param1);
		if (q)
			take_command(d, q->cmd_id);
		return onvif_job(d, q, reinterpret_cast<zflens_onvif_status *>(param2));
	}
	default:
		return -999;
	}
}

int32_t job_handler(int32_t type, int64_t param1, int64_t param2, void *user)
{
	auto *d = static_cast<ms41909_data *>(user);
	if (!d)
		return -999;
	const int32_t r = run_job(d, type, param1, param2);
	const ms41909_lens_param &p = d->lens;
	// Published after each job, so the status slots can answer from other threads without touching
	// the job fields.
	d->lens.af_running.store(p.focus_job.active && p.focus_job.kind == 7 ? 1 : 0);
	d->lens.zoom_moving.store(p.zoom_job.active && p.zoom_job.kind >= 2 && p.zoom_job.kind <= 4 ? 1 : 0);
	return r;
}

/* ================================ slots ================================ */

int32_t post(ms41909_data *d, int32_t type, int64_t p1, int64_t p2)
{
	// Callers pass addresses of their own memory in p1 and p2 and use the return value as the
	// command's result, so the job must have run before this call returns.
	return jobq_add_job(d->queue, 2, type, p1, p2, 1, 0);
}

/* The wait after a command: bounded (the chip's own thread may never end
 * the command); -1 when the bound ran out. */
int32_t then_wait(ms41909_data *d, int32_t r, uint64_t id, int32_t wait)
{
	if (r != 0 || !wait)
		return r;
	const int64_t end = plat_mono_us() + int64_t(g_wait_bound_ms.load()) * 1000;
	// Ends when the id is cleared or replaced, so 0 is returned for a command that finished and
	// also for one that a newer command took over. A command refused by the handler does not wait.
	while (d->current_id.load() == id) {
		if (plat_mono_us() >= end)
			return -1;
		plat_sleep_us(1000);
	}
	return 0;
}

ms41909_data *obj(void *o)
{
	return static_cast<ms41909_data *>(o);
}

int32_t slot_get_pos(void *o, uint64_t, zflens_position *pos)
{
	if (!o)
		return -1;
	return post(obj(o), JOB_POSITION, reinterpret_cast<int64_t>(pos), reinterpret_cast<int64_t>(pos));
}

int32_t slot_stop_zoom(void *o, uint64_t id, int32_t wait)
{
	if (!o)
		return -1;
	return then_wait(obj(o), post(obj(o), JOB_STOP, 1, static_cast<int64_t>(id)), id, wait);
}

int32_t slot_stop_focus(void *o, uint64_t id, int32_t wait)
{
	if (!o)
		return -1;
	return then_wait(obj(o), post(obj(o), JOB_STOP, 2, static_cast<int64_t>(id)), id, wait);
}

int32_t slot_timeout(void *o, int64_t us)
{
	if (!o)
		return -1;
	return post(obj(o), JOB_TIMEOUT, us, 0);
}

int32_t move(void *o, int32_t type, uint64_t id, int32_t mode, int32_t value, int32_t speed, int32_t by_mag,
	     int32_t wait)
{
	if (!o)
		return -1;
	// Lives on this stack while the handler reads it through its address; it must not be used by
	// the queue after post has returned.
	move_request r{id, mode, value, by_mag, speed, wait};
	return then_wait(obj(o), post(obj(o), type, reinterpret_cast<int64_t>(&r), reinterpret_cast<int64_t>(&r)), id,
			 wait);
}

int32_t slot_zoom_continue(void *o, uint64_t id, int32_t dir, int32_t speed, int32_t wait)
{
	return move(o, JOB_ZOOM, id, 0, dir, speed, 0, wait);
}
int32_t slot_zoom_absolute(void *o, uint64_t id, int32_t pos, int32_t speed, int32_t by_mag, int32_t wait)
{
	return move(o, JOB_ZOOM, id, 1, pos, speed, by_mag, wait);
}
int32_t slot_zoom_relative(void *o, uint64_t id, int32_t steps, int32_t speed, int32_t by_mag, int32_t wait)
{
	return move(o, JOB_ZOOM, id, 2, steps, speed, by_mag, wait);
}
int32_t slot_focus_continue(void *o, uint64_t id, int32_t dir, int32_t speed, int32_t wait)
{
	return move(o, JOB_FOCUS, id, 0, dir, speed, 0, wait);
}
int32_t slot_focus_absolute(void *o, uint64_t id, int32_t pos, int32_t speed, int32_t flag, int32_t wait)
{
	return move(o, JOB_FOCUS, id, 1, pos, speed, flag, wait);
}
int32_t slot_focus_relative(void *o, uint64_t id, int32_t steps, int32_t speed, int32_t flag, int32_t wait)
{
	return move(o, JOB_FOCUS, id, 2, steps, speed, flag, wait);
}

int32_t slot_af(void *o, uint64_t id, int32_t wait)
{
	if (!o)
		return -1;
	return then_wait(obj(o), post(obj(o), JOB_AF, 0, static_cast<int64_t>(id)), id, wait);
}

int32_t slot_init(void *o, uint64_t id, int32_t variant, int32_t wait)
{
	if (!o)
		return -1;
	return then_wait(obj(o), post(obj(o), JOB_INIT, variant, static_cast<int64_t>(id)), id, wait);
}

int32_t slot_calibrate(void *o, uint64_t id, int32_t wait)
{
	if (!o)
		return -1;
	return then_wait(obj(o), post(obj(o), JOB_CALIBRATE, 0, static_cast<int64_t>(id)), id, wait);
}

int32_t slot_zoom_min_set(void *o, uint64_t, int32_t *out)
{
	if (!o)
		return -1;
	return post(obj(o), JOB_ZOOM_MIN, 1, reinterpret_cast<int64_t>(out));
}

int32_t slot_zoom_min_clear(void *o, uint64_t, int32_t *out)
{
	if (!o)
		return -1;
	return post(obj(o), JOB_ZOOM_MIN, 2, reinterpret_cast<int64_t>(out));
}

int32_t slot_af_running(void *o, uint64_t, int32_t *out)
{
	if (!o || !out)
		return -1;
	*out = obj(o)->lens.af_running.load();
	return 0;
}

int32_t slot_zoom_moving(void *o, uint64_t, int32_t *out)
{
	if (!o || !out)
		return -1;
	*out = obj(o)->lens.zoom_moving.load();
	return 0;
}

uint32_t word_at(const void *record, int32_t word)
{
	uint32_t v = 0;
	// Copied bytewise because the record need not be aligned for 32-bit reads.
	std::memcpy(&v, static_cast<const uint8_t *>(record) + 4 * word, 4);
	return v;
}

void slot_update_aaa(void *o, const void *record, uint64_t)
{
	if (!o || !record)
		return;
	ms41909_lens_param *p = &obj(o)->lens;
	p->focus_value.store(word_at(record, 1));
	p->second_value.store(word_at(record, 2));
	// Set after the values, so a tick that sees the flag also sees the figures that belong to it.
	p->new_stats.store(1);
	ms41909_piris_update(p, static_cast<int32_t>(word_at(record, 16)));
}

int32_t slot_onvif(void *o, uint64_t id, zflens_onvif_request *q, zflens_onvif_status *st)
{
	if (!o || !q)
		return -1;
	// The id travels inside the request, because both job parameters are taken by the two
	// pointers.
	q->cmd_id = id;
	return post(obj(o), JOB_ONVIF, reinterpret_cast<int64_t>(q), reinterpret_cast<int64_t>(st));
}

int32_t slot_piris_mode(void *o, int32_t *mode)
{
	if (!o)
		return -1;
	if (mode)
		ms41909_piris_set_mode(&obj(o)->lens, *mode);
	return 0;
}

int32_t slot_piris_range(void *o, int32_t *min, int32_t *max)
{
	if (!o)
		return -1;
	if (min && max)
		ms41909_piris_set_range(&obj(o)->lens, *min, *max);
	return 0;
}

int32_t slot_piris_position(void *o, int32_t *out)
{
	if (!o)
		return -1;
	ms41909_piris_get_position(&obj(o)->lens, out);
	return 0;
}

} // namespace

void ms41909_fill_ops(zflens_protocol_ops *ops)
{
	ops->get_zoom_focus_pos = slot_get_pos;
	ops->stop_zoom = slot_stop_zoom;
	ops->set_continue_timeout = slot_timeout;
	ops->set_zoom_continue = slot_zoom_continue;
	ops->set_zoom_absolute = slot_zoom_absolute;
	ops->set_zoom_relative = slot_zoom_relative;
	ops->stop_focus = slot_stop_focus;
	ops->set_focus_continue = slot_focus_continue;
	ops->set_focus_absolute = slot_focus_absolute;
	ops->set_focus_relative = slot_focus_relative;
	ops->focus_one_push_af = slot_af;
	ops->execute_initialize_lens = slot_init;
	ops->execute_calibration = slot_calibrate;
	ops->set_zoom_step_min = slot_zoom_min_set;
	ops->clear_zoom_step_min = slot_zoom_min_clear;
	ops->get_af_running_status = slot_af_running;
	ops->get_zoom_moving_status = slot_zoom_moving;
	ops->update_aaa_info = slot_update_aaa;
	ops->execute_onvif_request = slot_onvif;
	ops->set_piris_mode = slot_piris_mode;
	ops->set_piris_range = slot_piris_range;
	ops->get_piris_position = slot_piris_position;
}

void ms41909_set_register_port(const ms41909_register_port *port)
{
	g_port.store(port ? port : &spi_port);
}

void ms41909_set_wait_bound_ms(int32_t ms)
{
	g_wait_bound_ms.store(ms > 0 ? ms : 13000);
}

/* ================================ life ================================ */

int32_t ms41909_reset()
{
	// The pulse on pin 213 has to come before the registers are written; the last 10 ms give the
	// chip time before the first access.
	set_pin(213, 0, 0);
	plat_sleep_us(1000);
	set_pin(213, 1, 0);
	plat_sleep_us(10000);
	set_pin(213, 0, 0);
	plat_sleep_us(10000);
	return 0;
}

int32_t ms41909_check(spi_handle *spi)
{
	// Writes the starting values, then reads 0x20 back. Only 0x5C01 counts as a present chip; a
	// read that failed six times gives 0 and is refused here.
	reg_write(spi, 0x20, start_word);
	reg_write(spi, 0x21, 0x0000);
	reg_write(spi, 0x26, 0x0000);
	reg_write(spi, 0x22, 0x0001);
	reg_write(spi, 0x23, 0xC8C8);
	reg_write(spi, 0x26, 0x0000);
	reg_write(spi, 0x27, 0x0001);
	reg_write(spi, 0x28, 0xC8C8);
	const uint16_t v = reg_read(spi, 0x20);
	std::printf("reg_20=%d   read_reg_20=%d,%p\n", start_word, v, static_cast<void *>(spi));
	if (v == start_word)
		return 0;
	std::fprintf(stderr, "Con't Read ms41909!\n: %s\n", std::strerror(errno));
	return -1;
}

int32_t ms41909_open(ms41909_lens_param *p, spi_handle *spi)
{
	ms41909_reset();
	p->spi = spi;
	p->spi_mode = 3;
	p->spi_bits = 8;
	p->spi_clock = 500000;
	return ms41909_check(spi);
}

ms41909_data *ms41909_create(spi_handle *spi, int32_t lens_id, ms41909_completed_cb completed,
			     ms41909_report_cb report, int32_t default_zoom_min, int32_t zoom_max, int32_t zoom_min,
			     int32_t cal_zoom, int32_t cal_wide_focus, int32_t cal_focus, int32_t zoom_pos,
			     int32_t focus_pos, int32_t daynight, int32_t needs_init)
{
	if (!spi || lens_id <= 0)
		return nullptr;
	ms41909_data *d = nullptr;
	// A shortage of memory is waited out in steps of 10 ms, so this loop does not end until the
	// allocation succeeds.
	while (!(d = new (std::nothrow) ms41909_data{}))
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	d->lens_id = lens_id;
	d->tick_ms = 1;
	d->spi = spi;
	d->completed = completed;
	d->lens.spi = spi;
	// Must come before ms41909_open, because it rebuilds the lens structure. It may also open the
	// P-iris device, which the failure path below has to close.
	ms41909_set_lens_param(&d->lens, lens_id, report, default_zoom_min, zoom_max, zoom_min, cal_zoom,
			       cal_wide_focus, cal_focus, zoom_pos, focus_pos, daynight);
	// Up to six resets and checks, 50 ms apart. The object is built even if the chip does not
	// answer.
	for (int32_t i = 0; i < 6; ++i) {
		if (ms41909_open(&d->lens, spi) == 0)
			break;
		plat_sleep_us(50000);
	}
	d->queue = jobq_create_with_name(5, job_handler, d, "ms41909");
	if (!d->queue) {
		ms41909_piris_close(&d->lens);
		delete d;
		return nullptr;
	}
	// Started before the first job is queued, because the queue thread reads d->ircut_watch
	// without a lock.
	start_ircut_watch(d);
	jobq_add_job(d->queue, 0, JOB_START, needs_init, 0, 0, 0);
	return d;
}

void ms41909_free(ms41909_data *d)
{
	if (!d)
		return;
	stop_ircut_watch(d);
	ms41909_piris_close(&d->lens);
	// The queue goes before d is deleted, since its handler works on d.
	jobq_destroy(d->queue);
	delete d;
}
