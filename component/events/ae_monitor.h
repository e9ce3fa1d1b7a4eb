/*
 * ae_monitor.h - the AE monitor (analysis 6 on the AAA statistics, data
 * source 5): per statistics record it sums the AE tiles, follows the sign
 * of the exposure error, nudges a stuck auto exposure with a faster AE
 * speed, runs the iris position loop (0..1000, larger lets in less light),
 * hands its figures to the lens driver's hook and feeds the tamper
 * detector. It also carries the tamper detector's command records.
 *
 * The exposure readings and the AE-speed setter come through an ops table
 * that the statistics source fills from the chip's middleware; tests give
 * their own.
 */
#ifndef COMPONENT_AE_MONITOR_H
#define COMPONENT_AE_MONITOR_H

#include <cstdint>

/* The block the lens hook receives. */
struct ae_monitor_info {
	int32_t sum_p, sum_q, sum_y;
	int32_t local_contrast, horizontal_diff, gradient; /* focus measure */
	int32_t centre_sum, window_sum;
	int32_t region[6]; /* focus measure, A..F */
	int32_t trend_flag, trend_step;
	int32_t iris_position, iris_reference;
	int32_t frame_time, min_shutter, max_shutter, max_gain_db, shutter, gain_db;
};
static_assert(sizeof(ae_monitor_info) == 24 * 4);

/* The lens driver's hook: flag, then the block (valid during the call). */
typedef void (*ae_monitor_hook)(int32_t flag, const ae_monitor_info *info);

/* What the exposure middleware reports for one record. Shutter and frame
 * times in 1/512,000,000 s. */
struct ae_exposure {
	uint16_t luma[2];     /* [1]: the high luma of the stuck check */
	int32_t min_shutter, max_shutter, max_gain_db, frame_time;
	int32_t shutter;
	int32_t gain_db;
	uint16_t cfa_luma, ae_target;
};

struct ae_monitor_ops {
	/* Fills *e; what it leaves is 0. */
	void (*read_exposure)(ae_exposure *e);
	/* Sets the AE speed of channel mask 1. */
	void (*set_ae_speed)(uint8_t speed);
};

/* Tile summary of one record. */
struct ae_tile_summary {
	int64_t sum_y, sum_p, sum_q;
	int64_t bright, dark; /* each at least 1 */
	int64_t centre, window;
};

/* ---- life (statistics source) ---- */

/* Creates the monitor and registers and enables analysis 6 on data source
 * 5; 0 (also when it exists). */
int32_t ae_monitor_init(int32_t iav_fd, const ae_monitor_ops *ops);
void ae_monitor_close();

/* ---- lens drivers ---- */

/* Iris position and reference to value; -1 without a monitor. */
int32_t ae_monitor_set_iris_limit(int32_t value);
/* Installs (or with none removes) the hook; -1 without a monitor. */
int32_t focus_measure_set_callback(ae_monitor_hook hook);

/* ---- analysis 6 (its job thread) ---- */

int32_t ae_monitor_analysis(int32_t command, int32_t data_id, const uint8_t *data, int64_t param1, int64_t param2,
			    const int64_t *timestamp, void *user);

/* ---- focus measure (analysis 7 on data source 4) ---- */

/* Registers and enables analysis 7 on data source 4 (after the source
 * exists); 0, -1 when the centre refuses it. */
int32_t focus_measure_init();
int32_t focus_measure_analysis(int32_t command, int32_t data_id, const uint8_t *data, int64_t param1, int64_t param2,
			       const int64_t *timestamp, void *user);

/* The figures of one luma picture (w x h, row pitch w). */
struct focus_result {
	int32_t local_contrast, horizontal_diff, gradient;
	int32_t region[6];
};
void focus_measure_compute(const uint8_t *luma, int32_t w, int32_t h, focus_result *out);

/* ---- pieces, for tests and the fuzz target ---- */

/* Sums the AE tiles of a record of length bytes; only tiles lying wholly
 * inside it are read (a grid claiming more is cut to whole rows that fit). */
void ae_monitor_tile_summary(const uint8_t *record, int32_t length, ae_tile_summary *out);

/* Trend history and the AE-speed state, one per process. */
void ae_monitor_reset_state();
/* Takes one exposure error; sets *flag and *step when the sign held for
 * five records and *flag was 0. */
void ae_monitor_trend(int32_t error, int32_t *flag, int32_t *step);
/* The stuck-exposure check at monotonic time now_us. */
void ae_monitor_speed_check(int64_t now_us, const ae_exposure &e, void (*set_speed)(uint8_t));
/* The current AE speed. */
uint8_t ae_monitor_speed();

/* The iris loop's inputs and one step; the new position, 0..1000. */
struct ae_iris_input {
	int32_t position, reference, flag, step;
	int32_t min_shutter, max_shutter, frame_time, shutter, gain_db, max_gain_db;
};
int32_t ae_monitor_iris_step(const ae_iris_input &in);

#endif
