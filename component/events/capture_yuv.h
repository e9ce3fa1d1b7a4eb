/*
 * capture_yuv.h - pictures out of the chip: the YUV canvas a stream is
 * encoded from, or its motion-estimation (ME) luma, copied by the chip's
 * GDMA engine into an anonymous partition and rearranged into planar form
 * (luma, then U, then V; YV16 order V then U for a 4:2:2 canvas).
 *
 * Users: data source 4 of the image-process centre (the canvas of stream
 * 3, handed to the focus measure), the motion analysis (ME luma of stream
 * 3) and the YUV CGI. Captures are serialised by one lock; the pixels each
 * one hands out are copied to the caller's buffer under that lock, so a
 * later capture never changes them.
 *
 * Messages go to standard output (printf / perror), as the driver's tools
 * print them.
 */
#ifndef COMPONENT_CAPTURE_YUV_H
#define COMPONENT_CAPTURE_YUV_H

#include <cstddef>
#include <cstdint>

struct video_setting;

/* The largest picture (luma and chroma) a capture takes. */
#define CAPTURE_YUV_MAX_BYTES 24576000u
/* The stream whose canvas data source 4 captures. */
#define CAPTURE_YUV_SOURCE_STREAM 3

/* One capture. Pointers refer to the caller's destination buffer. */
struct capture_yuv_frame {
	int32_t layout; /* 0: planar luma, U, V */
	uint32_t width;
	uint32_t height;
	int32_t length; /* luma_size + chroma_size (ME frames: luma_size) */
	uint8_t *data;
	uint32_t luma_size;
	uint8_t *luma;
	uint32_t chroma_size; /* half the luma for 4:2:0, the luma for 4:2:2 */
	uint8_t *chroma;      /* none for ME frames */
};

/* ---- open / close ---- */

/* Keeps the /dev/iav descriptor (0: none, every capture fails), registers
 * data source 4 with the centre and enables it (the focus measure that
 * reads it is registered by its own module). No request is sent. 0. */
int32_t capture_yuv_init(int32_t iav_fd);
/* Stops data source 4, frees the GDMA partition; later captures fail. 0. */
int32_t capture_yuv_close();

/* Setting-changing callback: phase 0 (before a change) stops handing
 * frames to data source 4, any other phase resumes it. */
void capture_yuv_setting_changing_callback(const video_setting *old_setting, const video_setting *new_setting,
					   int32_t phase, void *user_data);

/* ---- captures (any thread) ---- */

/* The YUV canvas of a stream: length bytes into dest (capacity dest_size)
 * and the record, when given. 0, or -1 leaving dest unchanged. */
int32_t capture_yuv_get_frame(int32_t stream_id, int32_t layout, capture_yuv_frame *record, uint8_t *dest,
			      size_t dest_size);
/* The ME luma of a stream's canvas: luma_size bytes into dest. 0 / -1. */
int32_t capture_yuv_get_me_frame(int32_t stream_id, int32_t layout, capture_yuv_frame *record, uint8_t *dest,
				 size_t dest_size);
/* The size of a stream's ME picture, without copying pixels. 0 / -1. */
int32_t capture_yuv_get_me_size(int32_t stream_id, int32_t *width, int32_t *height);

/* ---- data source 4 ---- */

/* Size of the record the source hands out. */
int32_t capture_yuv_data_size(int32_t data_id);
/* Captures stream 3's canvas; hands out the record (with width 0 while
 * paused or after a failed capture). Returns the record size. */
int32_t capture_yuv_get_data(int32_t data_id, uint8_t *buf, int32_t capacity, int64_t *timestamp,
			     int32_t *pause_us);

/* Held while a reader (the focus measure) reads the pixels of a record of
 * data source 4: the source's next capture waits for it. */
struct capture_yuv_source_lock {
	capture_yuv_source_lock();
	~capture_yuv_source_lock();
	capture_yuv_source_lock(const capture_yuv_source_lock &) = delete;
	capture_yuv_source_lock &operator=(const capture_yuv_source_lock &) = delete;
};

/* ---- test hooks ---- */

/* The planar chroma of a picture: src holds rows of width bytes of U V
 * pairs (height / 2 rows for 4:2:0, height for 4:2:2); dst gets the U then
 * the V plane (4:2:2: V then U). */
void capture_yuv_split_chroma(const uint8_t *src, uint32_t width, uint32_t height, int32_t chroma_format,
			      uint8_t *dst);

#endif
