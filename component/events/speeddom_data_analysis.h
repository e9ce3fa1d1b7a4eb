/*
 * speeddom_data_analysis.h - the speed-dome tracker: while the PTZ centre
 * runs auto tracking on stream 0, each luma frame of the motion analysis
 * is compared at half size with a reference; the moving pixels are
 * labelled into blobs, one blob is kept as the target, and the head is
 * asked to bring the target to the picture centre. A head idle for its
 * self-return time goes back to its home preset.
 *
 * One tracker per process; every call comes from the motion analysis's
 * job thread. The half-size picture must fit 1024 x 768 (luma up to
 * 2048 x 1536); larger or tiny frames are refused.
 */
#ifndef COMPONENT_SPEEDDOM_DATA_ANALYSIS_H
#define COMPONENT_SPEEDDOM_DATA_ANALYSIS_H

#include <atomic>
#include <cstdint>
#include <span>

struct nvram_client;

/* 1 while stream 0 is in auto-tracking mode (read by the OSD). */
extern std::atomic<int32_t> speeddom_auto_tracking;

/* Creates the tracker: 0, or -1 when it exists or without client. */
int32_t Speeddom_Data_Analysis_Init(nvram_client *client);
/* Runs one frame (width x height bytes, rows of width): 0, or -1 without
 * tracker or data, or for a frame whose half size is outside 8 x 8 ..
 * 1024 x 768. value is stored and not used. */
int32_t Speeddom_Data_Analysis_Process(const uint8_t *luma, int32_t width, int32_t height, int32_t value);
/* Releases the tracker. */
void Speeddom_Data_Analysis_Stop();

/* ---- the PTZ centre as the tracker uses it (all on stream 0) ---- */

struct ptzfc_moving_status;

/* The PTZ centre sits above the analyses: it hands the tracker this table
 * when it starts, so the tracker never calls into the centre by name.
 * Each slot has the centre's own signature. Until a table is attached (and
 * for a slot left nullptr) the tracker sees no centre: no pan/tilt, no
 * tracking mode, -1 from every query and request. */
struct speeddom_ptz_ops {
	/* 1 with a pan/tilt module, else 0. */
	int32_t (*has_pan_tilt)();
	/* 0 with *on 1 while the stream is in auto-tracking mode; -1. */
	int32_t (*is_auto_tracking_mode)(int32_t stream, int32_t *on);
	/* 0 with the record's four ask words set to the low words of stream
	 * 0's pan and tilt and of the zoom and focus move numbers (non-zero:
	 * that axis moves); -1. */
	int32_t (*get_moving_info)(ptzfc_moving_status *record);
	/* The home preset's index, or -1. */
	int32_t (*get_home_position)();
	/* 0 with the self-return wait in seconds (negative: off); -1. */
	int32_t (*get_self_return_wait_time)(int32_t *seconds);
	/* Starts (status 1) or stops (0) an automode: the job's result. */
	int32_t (*set_automode_type)(int32_t stream, int32_t automode, int32_t status);
	/* Sends the stream to a stored preset: the job's result. */
	int32_t (*goto_preset_by_index)(int32_t stream, int32_t preset, int32_t return_to_manual);
	/* Asks, without waiting, for the point (percent of the picture) to be
	 * turned to the picture centre: 0 posted, -1 dropped. */
	int32_t (*center_on_point)(int32_t stream, int32_t x_percent, int32_t y_percent, int32_t speed);
	/* Rewrites the PTZ status text of the OSD: the refresh's result. */
	int32_t (*update_ptzf_osd)();
};

/* Attaches the centre's table (nullptr detaches). Any thread. */
void speeddom_attach_ptz(const speeddom_ptz_ops *ops);

/* ---- building blocks (exposed for tests and the fuzz target) ---- */

/* Planes of the half-size picture: row length of the label planes. */
#define SPEEDDOM_LABEL_STRIDE 1024
#define SPEEDDOM_MAX_W2 1024
#define SPEEDDOM_MAX_H2 768
/* Entries of the labelling's equivalence table; later labels are dropped. */
#define SPEEDDOM_MAX_LABELS 2000

struct speeddom_blob {
	int32_t id;
	int32_t pixels;
	int32_t cx, cy;
	int32_t prev_cx, prev_cy;
	int32_t hits;
	int32_t sum_x, sum_y;
	int32_t min_x, max_x, min_y, max_y;
};

/* {x0, y0, x1, y1}. */
struct speeddom_area {
	int32_t x0, y0, x1, y1;
};

/* Marks the pixels that differ by more than threshold (and their marks of
 * the given type) in out (w2 x h2, cleared by the caller): whether any
 * did, and the changed area. */
bool speeddom_frame_diff(std::span<const uint8_t> reference, std::span<const uint8_t> current, std::span<uint8_t> out,
			 int32_t w2, int32_t h2, int32_t threshold, int32_t marking, speeddom_area *changed);
/* Labels the set pixels of image (w2 x h2) inside area into labels (rows
 * of SPEEDDOM_LABEL_STRIDE, h2 rows): the next free label number. */
int32_t speeddom_label_blobs(std::span<const uint8_t> image, int32_t w2, int32_t h2, std::span<uint32_t> labels,
			     const speeddom_area &area);
/* Fills the grown box of every label of at least 10 pixels into out. */
void speeddom_grow_blobs(std::span<uint8_t> out, int32_t w2, int32_t h2, std::span<const uint32_t> labels,
			 int32_t label_count, int32_t margin, const speeddom_area &in, speeddom_area *grown);
/* The blobs of at least min_size pixels, numbered from 1 in blobs (which
 * holds SPEEDDOM_MAX_LABELS + 1 entries): slots used plus one, or 0. */
int32_t speeddom_collect_blobs(std::span<const uint32_t> labels, int32_t w2, int32_t h2, int32_t label_count,
			       std::span<speeddom_blob> blobs, const speeddom_area &area, int32_t min_size);
/* The window a blob must lie in to follow the target after `lost` frames. */
speeddom_area speeddom_search_window(const speeddom_blob &target, const speeddom_blob &blob, int32_t lost);
/* Candidate 1..count (0: none) and the move speed 0..101. */
int32_t speeddom_select_target(std::span<const speeddom_blob> candidates, int32_t count, int32_t w2, int32_t h2,
			       int32_t *speed);

/* ---- test hooks ---- */

/* Reads settings through read in place of the client (none: the client). */
void speeddom_test_set_setting_reader(int32_t (*read)(const char *key));
/* The monotonic clock in µs and the sleep of the return logic (none: real). */
void speeddom_test_set_clock(int64_t (*now_us)(), void (*sleep_us)(int64_t));

#endif
