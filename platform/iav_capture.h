/*
 * iav_capture.h - requests of /dev/iav for reading pictures out of the
 * chip: the canvases (the source pictures the streams are encoded from)
 * and their motion-estimation (ME) luma. The DMA engine moves their planes
 * out of the DSP's memory into a partition of the caller's, where the CPU
 * can read them. Beside platform/iav.h; on the board boardd serves them.
 *
 * Contract (what capture_yuv relies on; the board's model must keep it):
 *
 * Canvases. Each encoder stream is drawn from a canvas of its own; the
 * stream configuration item IAV_STMCFG_SOURCE_CANVAS names it (0 ..
 * IAV_MAX_CANVASES - 1). IAV_IOC_GET_SYSTEM_RESOURCE gives the canvas count
 * and the channel count (0: no video input configured; the board's sensor
 * is configured from power-on).
 *
 * Canvas descriptors. IAV_IOC_QUERY_DESC with item IAV_DESC_CANVAS, a
 * canvas id and the ME flag describes the newest picture of that canvas:
 * its size, pitch, chroma format and the offsets of its luma and chroma
 * planes in the DSP partition (memory block IAV_MEMBLOCK_DSP). The ME
 * picture is the canvas at half width and half height. Each open file
 * gets each picture once: a query waits for a picture newer than the one
 * it last got (up to timeout_ms, 0: 1000 ms; then -1 with EAGAIN), except
 * while the canvas is not being drawn, when the newest one is returned at
 * once. The planes stay unchanged until the canvas's next picture.
 *
 * Anonymous partitions. IAV_IOC_ALLOC_ANON_MEM_PART gives an id; its
 * IAV_IOC_QUERY_MEMBLOCK gives where dev_mmap finds it; IAV_IOC_FREE_MEM_PART
 * frees it (an unmapped partition only; mappings made before stay valid).
 *
 * GDMA copies. IAV_IOC_GDMA_COPY copies height rows of width bytes from
 * one memory block (offset, pitch) to another; both ranges must lie inside
 * their blocks (EINVAL otherwise). Done when the request returns.
 */
#ifndef PLATFORM_IAV_CAPTURE_H
#define PLATFORM_IAV_CAPTURE_H

#include "platform/iav.h"

#include <cstdint>
#include <sys/ioctl.h>

#define IAV_MAX_CANVASES 12

/* Driver state query under its capture name. */
#define IAV_IOC_GET_IAV_STATE IAV_IOC_GET_STATE

/* Memory blocks of the capture. Anonymous partitions get ids from
 * IAV_MEMBLOCK_ANON_FIRST on. */
enum iav_capture_memblock_id : int32_t {
	IAV_MEMBLOCK_DSP = 0,
	IAV_MEMBLOCK_PYRAMID_POOL = 24,
	IAV_MEMBLOCK_ANON_FIRST = 40,
	IAV_MEMBLOCK_ANON_LAST = 63,
};

/* Source buffers: 0 the main buffer (scales a window of the video input),
 * 1.. the sub-buffers (scale a window of the main buffer's picture). */
#define IAV_SRC_BUFFER_COUNT 5

/* Channels of the capture (video-input paths), 0 .. IAV_MAX_CHANNELS - 1;
 * the first chan_num records of the system resource are filled. */
#define IAV_MAX_CHANNELS 4

/* How a channel turns its input into the main buffer's picture (bits of
 * iav_chan_resource.flags). Only encode mode 3 turns in the channel: there
 * the main buffer shows the turned picture (its output size is reported
 * turned) while the privacy-mask grid stays on the input. In the other
 * modes the streams turn their buffer's picture and the channel reports
 * no turn. */
#define IAV_CHAN_ROTATE (1u << 3) /* 90 degrees clockwise */
#define IAV_CHAN_HFLIP (1u << 4)  /* left-right */
#define IAV_CHAN_VFLIP (1u << 5)  /* top-bottom */

/* One capture channel: its video input, how it turns the picture, and the
 * settings of its 3A statistics, which the driver reports and the 3A
 * library is given as they are (camd does not interpret them). */
struct iav_chan_resource {
	uint8_t vsrc_id; /* the video input the channel takes */
	uint8_t flags;   /* IAV_CHAN_* */
	uint8_t reserved[2];
	uint32_t stats_flags; /* bit 0 and bits 1-3 are defined */
	uint32_t stats_param;
	uint32_t reserved2;
};
static_assert(sizeof(iav_chan_resource) == 16);

/* In: encode_mode (0xFF: the mode in use). Out: the rest: the canvases and
 * channels of the capture, the video input the mode uses, the largest
 * size of each source buffer, the statistics settings of the mode (passed
 * to the 3A library like the channels' ones) and each channel's record. */
struct iav_system_resource {
	uint32_t encode_mode;
	int32_t canvas_num;
	int32_t chan_num;
	int32_t vsrc_id;
	struct {
		uint32_t width, height;
	} buffer_max[IAV_SRC_BUFFER_COUNT];
	uint32_t stats_mode; /* bits 0-2 are defined */
	uint32_t stats_word;
	struct iav_chan_resource chan[IAV_MAX_CHANNELS];
};
static_assert(sizeof(iav_system_resource) == 128);
#define IAV_IOC_GET_SYSTEM_RESOURCE _IOWR('T', 0x40, struct iav_system_resource)

/* In: encode_mode (0xFF). Out: encode_mode, the mode in use (the
 * test_encode --enc-mode it was set up with, 0 by default). */
struct iav_enc_mode_cap {
	uint32_t encode_mode;
	uint32_t reserved[3];
};
static_assert(sizeof(iav_enc_mode_cap) == 16);
#define IAV_IOC_QUERY_ENC_MODE_CAP _IOWR('T', 0x0F, struct iav_enc_mode_cap)

/* In: chan_id. Out: the pyramid layers in use (none on this chip model). */
struct iav_pyramid_cfg {
	int32_t chan_id;
	uint32_t layers_map;
	uint32_t reserved[2];
};
static_assert(sizeof(iav_pyramid_cfg) == 16);
#define IAV_IOC_GET_PYRAMID_CFG _IOWR('T', 0x41, struct iav_pyramid_cfg)

/* IAV_IOC_GET_STREAM_CONFIG on an iav_stream_cfg (platform/iav.h): in
 * stream_id and item, out the item's value in arg. */
enum iav_capture_stream_item : uint32_t {
	IAV_STMCFG_SOURCE_CANVAS = 0x0010, /* arg: int32 canvas id */
};
#define IAV_IOC_GET_STREAM_CONFIG _IOWR('T', 0x42, struct iav_stream_cfg)

/* Canvas descriptor: item IAV_DESC_CANVAS of IAV_IOC_QUERY_DESC, in the
 * request's raw bytes. In: canvas_id, me. Out: the rest. */
#define IAV_DESC_CANVAS 6u
enum iav_chroma_format : int32_t {
	IAV_YUV_422_INTERLEAVED = 0,
	IAV_YUV_420_INTERLEAVED = 1,
};
struct iav_canvas_desc {
	int32_t canvas_id;
	int32_t me;            /* 1: the ME luma picture */
	uint32_t width;
	uint32_t height;
	uint32_t pitch;        /* bytes per row of both planes */
	int32_t chroma_format; /* iav_chroma_format; rows of UV pairs */
	uint64_t y_offset;     /* in the DSP partition */
	uint64_t uv_offset;
	uint64_t frame_num;    /* counts the canvas's pictures from 1 */
};
static_assert(sizeof(iav_canvas_desc) == 48);

/* In: length, flags (bit 0: cached). Out: id. */
struct iav_alloc_mem_part {
	int32_t id;
	uint32_t length;
	uint8_t flags;
	uint8_t reserved[7];
};
static_assert(sizeof(iav_alloc_mem_part) == 16);
#define IAV_IOC_ALLOC_ANON_MEM_PART _IOWR('T', 0x43, struct iav_alloc_mem_part)

struct iav_free_mem_part {
	int32_t id;
	int32_t reserved;
};
static_assert(sizeof(iav_free_mem_part) == 8);
#define IAV_IOC_FREE_MEM_PART _IOW('T', 0x44, struct iav_free_mem_part)

struct iav_gdma_copy {
	uint64_t src_offset; /* within the source block */
	uint64_t dst_offset;
	uint32_t src_pitch;
	uint32_t dst_pitch;
	uint32_t width;
	uint32_t height;
	int32_t src_block; /* memory block ids */
	int32_t dst_block;
};
static_assert(sizeof(iav_gdma_copy) == 40);
#define IAV_IOC_GDMA_COPY _IOW('T', 0x45, struct iav_gdma_copy)

#endif
