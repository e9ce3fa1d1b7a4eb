/*
 * hal_bsreader_v5.h - the bitstream reader: takes every encoded frame out of
 * the video driver's bitstream partition and hands it, in place, to one frame
 * callback (the video centre's).
 *
 * One real-time thread "bs_dispatcher" (SCHED_RR 90) fetches descriptor after
 * descriptor (IAV_IOC_QUERY_DESC blocks until a frame is ready), checks each
 * frame for gaps in the per-stream frame numbers and for a valid start, and
 * restarts the encoder streams itself when frames come out corrupt: the
 * corrupt frame and the next three are dropped, the fifth fetch runs the
 * recovery ("test_encode --idle", stop and start of the active streams, OSD
 * windows again, a line in /www/monitor.html) and delivers its frame.
 *
 * Messages go to standard output (printf / perror), not to the log writer.
 */
#ifndef COMPONENT_HAL_AMBARELLA_HAL_BSREADER_V5_H
#define COMPONENT_HAL_AMBARELLA_HAL_BSREADER_V5_H

#include <cstdint>

/* Encoder streams the reader follows (the driver's stream ids). */
#define BSREADER_MAX_STREAMS 13
/* Value of the forced-recovery request that starts a recovery at once. */
#define BSREADER_FORCE_RECOVERY 5

/* Stream types of a fetched frame. */
enum { BSREADER_TYPE_H264 = 1, BSREADER_TYPE_MJPEG = 2, BSREADER_TYPE_H265 = 3 };

/* What hal_bsreader_init stores. */
struct hal_bsreader_config {
	int32_t iav_fd;       /* an open /dev/iav (platform dev_open) */
	int32_t stream_count; /* 1 .. 13 */
};

/* One fetched frame; data points into the mapped partition. */
struct bsreader_frame {
	int32_t stream_id;
	int32_t stream_end; /* 1: a stream-end record, no data */
	const uint8_t *data;
	int32_t size;
	int32_t stream_type; /* BSREADER_TYPE_* */
};

/* (sensor 0, stream id, data, size, monotonic microseconds at fetch,
 * keep-as-newest 0/1). H.264 data comes without the chip's access unit
 * delimiter (AV_H264_DELIMITER_SIZE bytes). The data is valid only during
 * the call; runs on "bs_dispatcher" and must not block for long. */
typedef void (*hal_bsreader_frame_callback)(int32_t sensor, int32_t stream, const uint8_t *data,
					    int32_t size, int64_t timestamp_us, int32_t keep_as_newest);
/* (sensor, stream, error count, flag): accepted, never called by this reader. */
typedef void (*hal_bsreader_error_callback)(int32_t sensor, int32_t stream, int32_t count,
					    int32_t flag);

/* ---- open / close ---- */

/* Stores the configuration: 0, or -1 when it is missing, its stream count is
 * outside 1..13, or the reader is open. The driver side a closed reader
 * kept is released first (-1 when its partition cannot be unmapped), so a
 * video path stopped and started again can open the reader anew. */
int32_t hal_bsreader_init(const hal_bsreader_config *config);

/* Takes over the configured descriptor (driver idle or preview), maps the
 * bitstream partition and starts "bs_dispatcher": 0; -1 when already open
 * or the thread cannot start; -3 when the driver side fails (also for every
 * open after the first: the descriptor stays taken over). When the system
 * refuses the real-time priority (no CAP_SYS_NICE) the thread runs at the
 * normal priority and a line says so. */
int32_t hal_bsreader_open(hal_bsreader_frame_callback frame_callback,
			  hal_bsreader_error_callback error_callback);

/* Stops and joins the thread (it ends after its current fetch, at most one
 * descriptor wait): 0, or -1 when not open. The partition stays mapped. */
int32_t hal_bsreader_close(void);

/* ---- the fetch (the thread's step; exposed for tests) ---- */

/* 0 with a frame or a stream-end record; -1 driver error; -2 no stream is
 * encoding; -3 the fetched frame is dropped while a corruption is counted
 * down. Only one thread may call it. */
int32_t fetch_one_frame(bsreader_frame *frame);

/* ---- others ---- */

/* Sets the forced-recovery request (BSREADER_FORCE_RECOVERY: recover at the
 * next fetch). Any thread. */
void hal_bsreader_set_force_recovery(int32_t value);

/* Data size of one preview-YUV capture descriptor: 56. */
int32_t hal_bsreader_yuv_data_size(void);

/* ---- test hooks ---- */

/* Runs a shell command for the reader (default: system()). */
typedef int (*bsreader_system_function)(const char *command);
void hal_bsreader_test_set_system(bsreader_system_function function);
/* Real-time priority asked for (default 90; 0: none, for unit tests on a
 * shared host). */
void hal_bsreader_test_set_rt_priority(int32_t priority);
/* Forgets the taken-over descriptor and the mapping (unmaps it) so that a
 * test can open again; only while closed. */
void hal_bsreader_test_reset(void);

#endif
