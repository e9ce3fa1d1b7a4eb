/*
 * image_process_center.h - the image-process centre: joins the producers of
 * pictures, statistics and audio blocks (data sources) to the analyses that
 * read them, and the rectangle transform for mirrored, flipped or rotated
 * pictures, which the privacy masks use.
 *
 * A data source is polled by a thread of its own ("imgp_get_data") that
 * fetches into recycled buffers and keeps only the newest few; every fetch
 * posts a new-data job (command 0) to each analysis registered on the
 * source. An analysis runs on a job queue of its own ("imgp_analysis"), so
 * its callbacks never run concurrently with themselves, and a slow analysis
 * drops new-data jobs (one may be pending) instead of holding up the
 * producer. The ids below are program-wide constants.
 *
 * Before imgp_init and after imgp_close all calls fail with -1 (the two
 * running queries say 0).
 */
#ifndef COMPONENT_IMAGE_PROCESS_CENTER_H
#define COMPONENT_IMAGE_PROCESS_CENTER_H

#include <cstdint>

/* ---- fixed ids ---- */

enum imgp_data_id : int32_t {
	IMGP_DATA_MOTION_LUMA = 3, /* luma for motion detection, stream 3 */
	IMGP_DATA_PREVIEW_YUV = 4, /* canvas of stream 3 */
	IMGP_DATA_AAA_STATS = 5,
	IMGP_DATA_AUDIO = 6,
	IMGP_DATA_SMART_IR = 8, /* reserved, never registered */
};

enum imgp_analysis_id : int32_t {
	IMGP_ANALYSIS_MOTION = 2,
	IMGP_ANALYSIS_AWB = 3,
	IMGP_ANALYSIS_SMART_IR = 5, /* reserved, never registered */
	IMGP_ANALYSIS_AE_MONITOR = 6,
	IMGP_ANALYSIS_FOCUS = 7,
	IMGP_ANALYSIS_AUDIO_LEVEL = 8,
	IMGP_ANALYSIS_CE_BOOST = 10,
};

/* States of sources and analyses. Callers only request (1, 3); the worker
 * (the source's thread, the analysis's job thread) confirms (2, 4). */
enum imgp_state : int32_t {
	IMGP_STATE_REMOVED = 0,
	IMGP_STATE_STOP_REQ = 1,
	IMGP_STATE_STOPPED = 2,
	IMGP_STATE_START_REQ = 3,
	IMGP_STATE_RUNNING = 4,
};

/* Commands of an analysis's queue: 0 new data; 1..8 passed to the analysis
 * with two parameters (their meaning is the analysis's); 9 and above only
 * let the job thread take a state request. */
#define IMGP_CMD_NEW_DATA 0
#define IMGP_CMD_LAST_PASSED 8
#define IMGP_CMD_WAKE 10

/* ---- callbacks ---- */

/* Fetches into buf (capacity bytes). Returns the byte count (> 0), 0 when
 * there is no data now, or the negated size it requires if buf cannot hold
 * it. May set *timestamp and change *pause_us for this one fetch; may
 * block. Runs on the source's thread. */
typedef int32_t (*imgp_get_data_cb)(int32_t data_id, uint8_t *buf, int32_t capacity, int64_t *timestamp,
				     int32_t *pause_us);
/* The bytes the next fetch needs (<= 0: not known now). */
typedef int32_t (*imgp_data_size_cb)(int32_t data_id);
/* An analysis. Command 0: data, param1 = its length, timestamp = a copy of
 * the buffer's time stamp. Commands 1..8: data and timestamp are null, the
 * two parameters are the poster's. 0 lets the event callback run next. */
typedef int32_t (*imgp_analysis_cb)(int32_t command, int32_t data_id, const uint8_t *data, int64_t param1,
				     int64_t param2, const int64_t *timestamp, void *user);
/* Runs after the analysis callback answered 0; its result is the job's. */
typedef int32_t (*imgp_event_cb)(int32_t command, void *user);

/* ---- create / close ---- */

/* Creates the centre once; further calls do nothing. */
void imgp_init();
/* Stops and frees every source (joining its thread), then every analysis
 * (destroying its queue), then the centre. Not from a source's thread or
 * an analysis's callback. */
void imgp_close();

/* ---- registration ---- */

/* A source in state 2; with `thread` its thread starts at once and idles
 * until the source is enabled. 0 also when the id exists (kept as it was);
 * -1 without get_data or with fixed_size <= 0. */
int32_t imgp_register_data(int32_t data_id, int32_t max_queued, int32_t thread, int32_t interval_ms,
			   imgp_get_data_cb get_data, imgp_data_size_cb get_size, int32_t fixed_size);
/* An analysis in state 2 on data_id, with a job queue of 3. -1 without
 * either callback, for an unknown data_id or an analysis id that exists. */
int32_t imgp_register_analysis(int32_t analysis_id, int32_t data_id, int32_t period_ms, imgp_analysis_cb analysis,
			       imgp_event_cb event, void *user);

/* ---- state ---- */

/* Requests start (1) or stop (0) and waits up to 5 s for the worker to take
 * it; 0 also when the wait ran out. data_id -1: every source in turn. -1
 * for an unknown id. Serialised with each other and with registration. */
int32_t imgp_enable_data(int32_t data_id, int32_t enable);
/* The same for an analysis; a single one drops its pending new-data jobs
 * and is woken so that it takes the request at once. */
int32_t imgp_enable_analysis(int32_t analysis_id, int32_t enable);
/* 1 while running (state 4), else 0. */
int32_t imgp_is_data_running(int32_t data_id);
int32_t imgp_is_analysis_running(int32_t analysis_id);

/* ---- commands and data ---- */

/* Posts a command (priority 2). With `wait`: the command's result (run
 * inline when called from the analysis's own thread); else 0 once queued.
 * -1 for an unknown id or a full queue. */
int32_t imgp_post_analysis_command(int32_t analysis_id, int32_t command, int64_t param1, int64_t param2,
				   int32_t wait);
/* The same, due after delay_ms (0: now), never waited for. */
int32_t imgp_post_analysis_command_delay(int32_t analysis_id, int32_t command, int64_t delay_ms, int64_t param1,
					 int64_t param2);
/* Copies the oldest kept buffer of the source into buf; its length, or -1
 * when none is kept or buf is too small. */
int32_t imgp_queue_get_data(int32_t data_id, int32_t unused, uint8_t *buf, int32_t size, int64_t *timestamp);
/* Feeds a source from outside, as its thread would. */
int32_t imgp_push_data(int32_t data_id, const uint8_t *data, int32_t length, int64_t timestamp);
/* Ends the source's current pause. */
int32_t imgp_wake_data(int32_t data_id);
/* Changes the pause after each fetch. */
int32_t imgp_set_data_interval(int32_t data_id, int32_t interval_ms);

/* ---- rectangles ---- */

/* A rectangle in pixels. */
struct imgp_rect {
	int32_t x;
	int32_t y;
	int32_t width;
	int32_t height;
};

/* Transforms rect, given in the picture as shown (frame_width ×
 * frame_height), in place for orientation codes 2..7: 2 mirrors and flips,
 * 4 mirrors, 6 flips; 3, 5 and 7 do the same and then swap x with y and
 * width with height (the rotated picture back to the sensor's); 0, 1 and
 * other codes leave it. */
void rect_convert_by_mirror_flip(int32_t frame_width, int32_t frame_height, imgp_rect *rect,
				 int32_t orientation);

#endif
