/*
 * ms41909.h - the stepper-motor lens back end on an MS41909 motor driver
 * (lens IDs 1..9 of camd/zf_lens.h).
 *
 * One job-queue thread does all motion work: a 1 ms tick advances the
 * current job (zoom with focus tracking, stop, focus move, initialisation,
 * calibration, one-push AF); every 20 ms the step registers are written and
 * the chip's VD input pulsed. Positions are counted open loop in motor
 * steps. The statistics hook (analysis thread) only stores the focus value
 * and drives the P-iris.
 *
 * Signs kept from the chip's wiring: zoom +1 is toward wide; focus +1 toward
 * the focus minimum (near).
 */
#ifndef CAMD_MS41909_H
#define CAMD_MS41909_H

#include "camd/zf_lens.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

struct job_queue;
struct ms41909_ircut_watch;

using ms41909_completed_cb = void (*)(uint64_t id, void *object);
using ms41909_report_cb = int32_t (*)(int32_t kind, const void *data);

struct ms41909_speed_pair {
	int32_t steps;  /* motor steps per 20 ms period */
	int32_t period; /* step-period register value */
};

struct ms41909_motor_job {
	int32_t active, kind, sub, target, speed;
};

/* The lens record: parameters of the lens type and all motion state. Motion
 * fields belong to the queue thread; the statistics and P-iris fields are
 * written by the analysis thread. */
struct ms41909_lens_param {
	spi_handle *spi;
	ms41909_report_cb report;
	int32_t spi_mode, spi_bits, spi_clock;
	int32_t focus_reg_word, zoom_reg_word;
	int64_t last_tick_us, last_update_us;
	int32_t zoom_motor_steps, focus_motor_steps;
	int32_t zoom_pos, focus_pos;
	int32_t zoom_target, focus_target;
	int32_t zoom_speed, focus_speed;
	int32_t ir_focus_offset;
	int32_t daynight;
	int32_t channel_swap;
	int32_t zoom_dir_flag;
	int32_t zoom_step;
	int32_t zoom_init_travel;
	int32_t zoom_max, zoom_min;
	int32_t zoom_home;
	int32_t focus_dir_flag;
	int32_t focus_step;
	int32_t focus_init_travel;
	int32_t focus_max, focus_min;
	int32_t focus_home;
	int32_t far_curve, near_curve, ref_curve;
	const int32_t *curve; /* rows of (far_curve + 1) entries; null: none */
	int32_t curve_rows;
	int32_t af_near_margin, af_far_margin, af_coarse, af_fine;
	int32_t track_offset_up, track_offset_down, stop_backlash;
	int32_t cal_z1, cal_z0, cal_z2;
	int32_t cal_c[8];
	int32_t cal_zoom, cal_wide_focus, cal_focus;
	int32_t rep_zoom, rep_focus, rep_daynight;
	int64_t report_timer_us;
	ms41909_speed_pair zoom_speeds[4], focus_speeds[4];
	/* written by the statistics hook */
	std::atomic<int32_t> new_stats;
	std::atomic<int64_t> focus_value, second_value;
	int32_t mag_last;
	const int32_t (*mag)[2]; /* (magnification in hundredths, zoom unit) */
	ms41909_motor_job zoom_job, focus_job;
	/* stop job */
	int32_t stop_pos, ret_sub;
	/* moves */
	int64_t deadline_us;
	int32_t settle;
	float track_ratio;
	int32_t af_after_move;
	int32_t track_phase, track_dir, track_rises, track_falls;
	int64_t track_best, track_prev;
	int32_t track_best_pos, track_prev_pos;
	/* one-push AF */
	int32_t af_far, af_near, af_flags;
	int32_t af_sweeps[2], af_end[2];
	int32_t af_rises, af_falls;
	int64_t af_best, af_prev, af_peak_val[2];
	int32_t af_best_pos, af_prev_pos, af_peak_pos[2];
	int32_t af_peak, af_ret_sub;
	int32_t af_ring[4], af_ring_at;
	int64_t cal_best;
	int32_t cal_best_pos;
	int32_t report_state;
	int32_t init_variant;
	/* what the status slots read on other threads, published per job */
	std::atomic<int32_t> af_running, zoom_moving;
	/* P-iris (mode, range and position change on the caller's thread) */
	int32_t piris_fd;
	std::atomic<int32_t> piris_mode, piris_min, piris_max, piris_pos;
	int32_t piris_min_step, piris_max_step;
};

struct ms41909_data {
	int32_t lens_id;
	int32_t tick_ms;
	spi_handle *spi;
	job_queue *queue;
	std::atomic<uint64_t> current_id;
	int32_t zoom_value, focus_value;
	ms41909_completed_cb completed;
	ms41909_lens_param lens;
	/* The IR-cut state is read off the queue thread (see ms41909.cpp). */
	std::shared_ptr<ms41909_ircut_watch> ircut_watch;
	std::thread ircut_thread;
};

/* ---- life ---- */

ms41909_data *ms41909_create(spi_handle *spi, int32_t lens_id, ms41909_completed_cb completed,
			     ms41909_report_cb report, int32_t default_zoom_min, int32_t zoom_max, int32_t zoom_min,
			     int32_t cal_zoom, int32_t cal_wide_focus, int32_t cal_focus, int32_t zoom_pos,
			     int32_t focus_pos, int32_t daynight, int32_t needs_init);
void ms41909_free(ms41909_data *d);
int32_t ms41909_reset();
int32_t ms41909_check(spi_handle *spi);
int32_t ms41909_open(ms41909_lens_param *p, spi_handle *spi);
void ms41909_vd_pulse();
/* Fills the slots this back end offers (1..22). */
void ms41909_fill_ops(zflens_protocol_ops *ops);

/* ---- lens types and tracking ---- */

/* Fills p for the lens ID (opens the P-iris for 6..8); -1 for an ID without
 * a parameter set (the record then stays zero apart from the settings). */
int32_t ms41909_set_lens_param(ms41909_lens_param *p, int32_t lens_id, ms41909_report_cb report,
			       int32_t default_zoom_min, int32_t zoom_max, int32_t zoom_min, int32_t cal_zoom,
			       int32_t cal_wide_focus, int32_t cal_focus, int32_t zoom_pos, int32_t focus_pos,
			       int32_t daynight);
int32_t ms41909_tracking_focus(const ms41909_lens_param *p, int32_t zoom, int32_t curve);
float ms41909_tracking_ratio(const ms41909_lens_param *p, int32_t zoom, int32_t focus);
int32_t ms41909_tracking_position(const ms41909_lens_param *p, int32_t zoom, float ratio);
int32_t ms41909_zoom_to_magnification(const ms41909_lens_param *p, int32_t unit);
int32_t ms41909_magnification_to_zoom(const ms41909_lens_param *p, int32_t mag);
/* 1 while lens type 9 is loaded. */
int32_t ms41909_test_lens();

/* ---- P-iris ---- */

int32_t ms41909_piris_open(ms41909_lens_param *p, int32_t min_step, int32_t max_step);
void ms41909_piris_close(ms41909_lens_param *p);
/* Maps the iris position (0..1000) to a step; sets it when it changed. */
void ms41909_piris_update(ms41909_lens_param *p, int32_t iris);
int32_t ms41909_piris_set_mode(ms41909_lens_param *p, int32_t mode);
int32_t ms41909_piris_set_range(ms41909_lens_param *p, int32_t min, int32_t max);
int32_t ms41909_piris_get_position(const ms41909_lens_param *p, int32_t *out);

/* ---- the motion machinery (queue thread; exposed for tests) ---- */

/* One tick's motion work (no register access). */
void ms41909_motion_step(ms41909_data *d);
/* The same on a lens record with the IR-cut reading given: 0 or 1, any
 * other value (no filter, a failed read) keeps the stored day/night state.
 * Idle, a change moves the focus by the IR focus offset onto the step grid
 * without reporting a command; while a job runs it is only stored. */
void ms41909_lens_motion_step(ms41909_lens_param *p, int32_t ircut);
/* Writes the step registers toward the targets, pulses VD and counts the
 * steps. */
void ms41909_motor_update(ms41909_lens_param *p);

/* Register access goes here; tests put a recorder in (nullptr restores the
 * SPI path). write: (reg, value); read: (reg, value out) -> 0 / -1. */
struct ms41909_register_port {
	int32_t (*write)(spi_handle *spi, uint8_t reg, uint16_t value);
	int32_t (*read)(spi_handle *spi, uint8_t reg, uint16_t *value);
};
void ms41909_set_register_port(const ms41909_register_port *port);
/* Bound of the slots' wait for their command (ms). */
void ms41909_set_wait_bound_ms(int32_t ms);

#endif
