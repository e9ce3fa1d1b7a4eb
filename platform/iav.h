/*
 * iav.h - requests of /dev/iav, the chip's video driver: driver and stream
 * states, the bitstream partition and its frame descriptors, stream
 * configuration items (force-IDR), the privacy-mask partition and grid, and
 * the video-input (sensor) queries. Reached through platform/platform.h
 * (dev_open / dev_ioctl / dev_mmap); on the board boardd serves them.
 *
 * Contract (what the daemon relies on; the board's model must keep it):
 *
 * States. The driver is idle (0), preview (1) or encoding (2)
 * (IAV_IOC_GET_STATE). Each of the IAV_MAX_STREAMS streams is idle (0),
 * starting (1), encoding (2) or stopping (3) (IAV_IOC_QUERY_INFO, item
 * IAV_INFO_STREAM). Stream formats, buffers, rate control and the switch
 * to idle mode are set by the vendor tool command lines (test_encode ...),
 * not by requests here; IAV_IOC_START_ENCODE / IAV_IOC_STOP_ENCODE take a
 * mask of stream bits (bit n = stream n) as their plain number argument.
 * IAV_IOC_STOP_ENCODE returns once those streams are idle (their stream-end
 * descriptors emitted); a started stream reports encoding within a few
 * frame times. What the daemon relies on from the tools:
 * - "test_encode --nopreview --idle" stops every stream and leaves the
 *   driver idle (status 0);
 * - "test_encode --idle" (without --nopreview), the reader's recovery
 *   step, is refused while a stream encodes (non-zero status, nothing
 *   changes), so the recovery then stops and restarts the encoding streams;
 * - "test_encode --stop-multi 0~3" stops streams A..D; "test_encode -A -e
 *   -B -e ..." starts the named streams with the formats set before.
 *
 * Bitstream partition. IAV_IOC_QUERY_MEMBLOCK with IAV_MEMBLOCK_BITSTREAM
 * gives its offset and length L. The reader maps 2 × L bytes read-only
 * (MAP_SHARED) at that offset. Every frame's bytes are contiguous in that
 * mapping: data_offset < L and data_offset + size <= 2 × L (the driver
 * mirrors the partition behind itself, so a frame that runs over the end
 * of the partition reads on without a wrap). A frame stays readable until
 * the writer comes round again; the partition holds at least one second of
 * every running stream at its configured bit rate.
 *
 * Frame descriptors. IAV_IOC_QUERY_DESC with item IAV_DESC_FRAME and
 * stream_id -1 (any stream) or a stream number blocks until the next
 * descriptor is ready and returns it. Each open file has its own read
 * position: its first query returns the first descriptor announced after
 * the query began, then every later one in order (several readers, e.g.
 * camd and a frame-dump tool, each see every descriptor). A reader that
 * falls more than IAV_DESC_RING descriptors behind skips to the oldest
 * still kept (the frame numbers then show the gap). The wait ends with -1
 * and errno EAGAIN after timeout_ms (0: 1000 ms) without a descriptor,
 * and at once when no stream is encoding and none is pending.
 * - frame_num counts from 1 per stream and restarts at 1 each time the
 *   stream starts encoding; several descriptors of one H.265 picture may
 *   share a number.
 * - pic_type: the low three bits are the picture type (IAV_PIC_*); bit 3
 *   (IAV_PIC_STREAM_END) marks the stream-end descriptor that the driver
 *   emits once when a stream stops encoding (size 0, no data).
 * - An H.264 frame starts with the 6-byte access unit delimiter
 *   00 00 00 01 09 xx; an H.265 frame with a start code; an MJPEG frame
 *   with FF D8. Parameter sets precede every IDR frame.
 * - pts is in 90 kHz ticks of the encoder clock, monotonic per stream.
 *
 * Privacy mask. IAV_IOC_QUERY_MEMBLOCK with IAV_MEMBLOCK_PRIVACY_MASK gives
 * the mask bitmap; it is mapped read-write and shared, L bytes; channel n
 * owns the n-th part of it when the memory is split between channels. The
 * grid of a channel (IAV_IOC_QUERY_INFO, item IAV_INFO_MASK_GRID, chan_id
 * in): cells of unit × unit pixels, grid_width × grid_height cells, pitch
 * bytes per grid row; bit c of a row is bit (c % 8), least significant
 * first, of byte row × pitch + c / 8. The grid lies on the channel's input
 * picture scaled to the main buffer's output size (the main buffer's own
 * picture when its window is the whole input), centred and no larger than
 * it; it does not turn with the channel (see iav_capture.h) nor with the
 * streams. The bitmap takes effect when the privacy-mask item
 * (IAV_VIDEO_PROC_PRIVACY_MASK) is configured with enable 1 and applied
 * (IAV_IOC_CFG_VIDEO_PROC, then IAV_IOC_APPLY_VIDEO_PROC with the item's
 * bit); masked cells are filled with the item's Y/U/V colour.
 *
 * Lens de-warping. IAV_IOC_QUERY_WARP tells whether a channel's lens
 * de-warping is on (encode mode 5 with the main buffer's lens warp); its
 * tables live in the warp partition (IAV_IOC_QUERY_MEMBLOCK with
 * IAV_MEMBLOCK_WARP, mapped read-write and shared).
 *
 * Video input. IAV_IOC_VIN_GET_DEVINFO names the sensor; a probe of
 * IAV_IOC_VIN_GET_VIDEOINFO with a mode, HDR mode and bit depth the sensor
 * does not have fails with EINVAL. Frame intervals are in units of
 * 1/512000000 s (IAV_FPS_UNIT / interval = frames per second).
 *
 * All requests fail with -1 and errno (EINVAL for a bad item, id or
 * argument; EPERM for a request the current state forbids).
 */
#ifndef PLATFORM_IAV_H
#define PLATFORM_IAV_H

#include <cstdint>
#include <cstring>
#include <sys/ioctl.h>

#define IAV_DEVICE "/dev/iav"

/* Encoder streams of the chip (ids 0 .. IAV_MAX_STREAMS - 1). */
#define IAV_MAX_STREAMS 13
/* Descriptors the driver keeps for a slow reader. */
#define IAV_DESC_RING 256
/* Frame intervals are counted in this many ticks per second. */
#define IAV_FPS_UNIT 512000000u

/* ---- driver and stream states ---- */

enum iav_state : int32_t {
	IAV_STATE_IDLE = 0,
	IAV_STATE_PREVIEW = 1,
	IAV_STATE_ENCODING = 2,
};

enum iav_stream_state : int32_t {
	IAV_STREAM_STATE_IDLE = 0,
	IAV_STREAM_STATE_STARTING = 1,
	IAV_STREAM_STATE_ENCODING = 2,
	IAV_STREAM_STATE_STOPPING = 3,
};

/* Stream (codec) types in descriptors and stream information. */
enum iav_stream_type : int32_t {
	IAV_STREAM_TYPE_NONE = 0,
	IAV_STREAM_TYPE_H264 = 1,
	IAV_STREAM_TYPE_MJPEG = 2,
	IAV_STREAM_TYPE_H265 = 3,
};

/* Driver state: the driver writes an int32 iav_state. */
#define IAV_IOC_GET_STATE _IOR('T', 0x01, int32_t)

/* Starts / stops encoding of the streams whose bits are set in the plain
 * number argument. Start fails with EPERM for a stream without a format. */
#define IAV_IOC_START_ENCODE _IO('T', 0x02)
#define IAV_IOC_STOP_ENCODE _IO('T', 0x03)

/* ---- memory blocks ---- */

enum iav_memblock_id : int32_t {
	IAV_MEMBLOCK_BITSTREAM = 1,
	IAV_MEMBLOCK_OVERLAY = 4,
	IAV_MEMBLOCK_WARP = 6,
	IAV_MEMBLOCK_PRIVACY_MASK = 9,
};

/* In: id. Out: where dev_mmap finds the block and its length. */
struct iav_memblock {
	int32_t id;
	uint32_t reserved;
	uint64_t offset;
	uint64_t length;
};
static_assert(sizeof(iav_memblock) == 24);
#define IAV_IOC_QUERY_MEMBLOCK _IOWR('T', 0x04, struct iav_memblock)

/* ---- information queries ---- */

enum iav_info_item : uint32_t {
	IAV_INFO_STREAM = 3,    /* iav_stream_info */
	IAV_INFO_MASK_GRID = 4, /* iav_mask_grid_info */
};

/* In: stream_id. Out: the rest. A stream without a format has type NONE
 * and sizes 0. */
struct iav_stream_info {
	int32_t stream_id;
	int32_t state;       /* iav_stream_state */
	int32_t stream_type; /* iav_stream_type */
	int32_t width;
	int32_t height;
	uint32_t frame_interval; /* IAV_FPS_UNIT ticks per frame; 0 unknown */
};
static_assert(sizeof(iav_stream_info) == 24);

/* In: chan_id. Out: the channel's privacy-mask grid (see the contract
 * above); EINVAL for a channel the driver does not have. */
struct iav_mask_grid_info {
	int32_t unit;        /* cell edge in pixels */
	int32_t grid_width;  /* cells per row */
	int32_t grid_height; /* rows */
	int32_t pitch;       /* bytes per grid row in the bitmap */
	int32_t chan_id;
};
static_assert(sizeof(iav_mask_grid_info) == 20);

/* In: item (and the item's input fields). Out: the item's record. */
struct iav_query_info {
	uint32_t item; /* iav_info_item */
	uint32_t reserved;
	union {
		struct iav_stream_info stream;
		struct iav_mask_grid_info mask_grid;
		uint8_t raw[56];
	};
};
static_assert(sizeof(iav_query_info) == 64);
#define IAV_IOC_QUERY_INFO _IOWR('T', 0x05, struct iav_query_info)

/* ---- frame descriptors ---- */

enum iav_desc_item : uint32_t {
	IAV_DESC_FRAME = 1, /* iav_frame_desc */
};

/* Picture types (low three bits of pic_type). */
enum iav_pic_type : uint32_t {
	IAV_PIC_IDR = 1,
	IAV_PIC_I = 2,
	IAV_PIC_P = 3,
	IAV_PIC_B = 4,
	IAV_PIC_JPEG = 5,
};
#define IAV_PIC_TYPE_MASK 0x7u
#define IAV_PIC_STREAM_END 0x8u

/* One encoded frame. In: stream_id (-1 any stream). Out: everything. */
struct iav_frame_desc {
	int32_t stream_id;
	int32_t stream_type;  /* iav_stream_type */
	uint32_t pic_type;    /* iav_pic_type | IAV_PIC_STREAM_END */
	uint32_t size;        /* bytes; 0 for a stream end */
	uint64_t frame_num;   /* from 1 per stream */
	uint64_t pts;         /* 90 kHz */
	uint64_t data_offset; /* from the start of the bitstream partition */
};
static_assert(sizeof(iav_frame_desc) == 40);

struct iav_query_desc {
	uint32_t item;       /* iav_desc_item */
	uint32_t timeout_ms; /* longest wait; 0: 1000 ms */
	union {
		struct iav_frame_desc frame;
		uint8_t raw[56];
	};
};
static_assert(sizeof(iav_query_desc) == 64);
#define IAV_IOC_QUERY_DESC _IOWR('T', 0x06, struct iav_query_desc)

/* ---- stream configuration items ---- */

enum iav_stream_cfg_item : uint32_t {
	IAV_STMCFG_H264_FORCE_IDR = 0x1002, /* no argument */
	IAV_STMCFG_H265_FORCE_IDR = 0x3002, /* no argument */
};

/* Applies one item to an encoding stream; a force-IDR item makes the
 * stream's next frame an IDR frame (EINVAL when the codec differs, EPERM
 * when the stream is not encoding). */
struct iav_stream_cfg {
	int32_t stream_id;
	uint32_t item; /* iav_stream_cfg_item */
	uint8_t arg[24];
};
static_assert(sizeof(iav_stream_cfg) == 32);
#define IAV_IOC_SET_STREAM_CONFIG _IOW('T', 0x07, struct iav_stream_cfg)

/* ---- video-processing items ---- */

enum iav_video_proc_item : uint32_t {
	IAV_VIDEO_PROC_PRIVACY_MASK = 1,
};

/* Bytes of the privacy-mask item's data. */
#define IAV_PM_DATA_BUF_ID 0 /* bitmap in use; 0 the mask partition */
#define IAV_PM_DATA_ENABLE 1 /* 1 masks the cells set in the bitmap */
#define IAV_PM_DATA_Y 2      /* colour of masked cells */
#define IAV_PM_DATA_U 3
#define IAV_PM_DATA_V 4

/* In: item. GET fills data with the item's pending configuration; CFG
 * replaces it; neither reaches the picture before an APPLY. */
struct iav_video_proc {
	uint32_t item; /* iav_video_proc_item */
	uint32_t reserved;
	uint8_t data[56];
};
static_assert(sizeof(iav_video_proc) == 64);
/* An item's record in the data bytes, as GET gives it and CFG takes it. */
template <typename T> T iav_video_proc_record(const iav_video_proc &vp)
{
	static_assert(sizeof(T) <= sizeof(vp.data));
	T r;
	std::memcpy(&r, vp.data, sizeof(r));
	return r;
}

template <typename T> void iav_video_proc_put(iav_video_proc &vp, uint32_t item, const T &r)
{
	static_assert(sizeof(T) <= sizeof(vp.data));
	vp.item = item;
	std::memcpy(vp.data, &r, sizeof(r));
}

#define IAV_IOC_GET_VIDEO_PROC _IOWR('T', 0x08, struct iav_video_proc)
#define IAV_IOC_CFG_VIDEO_PROC _IOW('T', 0x09, struct iav_video_proc)
/* Applies the pending configuration of the items whose bits (1u << item)
 * are set in the plain number argument. */
#define IAV_IOC_APPLY_VIDEO_PROC _IO('T', 0x0A)

/* ---- video input ---- */

enum iav_vin_dev_type : int32_t {
	IAV_VIN_SENSOR = 0,
	IAV_VIN_DECODER = 1,
};

/* In: vsrc_id (0). Out: the device. */
struct iav_vin_devinfo {
	int32_t vsrc_id;
	int32_t dev_id;
	int32_t dev_type; /* iav_vin_dev_type */
	int32_t reserved;
	char name[64];    /* NUL-terminated */
};
static_assert(sizeof(iav_vin_devinfo) == 80);
#define IAV_IOC_VIN_GET_DEVINFO _IOWR('T', 0x0B, struct iav_vin_devinfo)

/* HDR modes of the video input (iav_vin_videoinfo.hdr_mode). */
enum iav_vin_hdr_mode : int32_t {
	IAV_VIN_HDR_LINEAR = 0,
	IAV_VIN_HDR_2X = 1,
	IAV_VIN_HDR_3X = 2,
	IAV_VIN_HDR_4X = 3,
};

/* What the input delivers (iav_vin_videoinfo.format): Bayer raw data, or
 * an already converted YUV picture of one of three layouts (no 3A then). */
enum iav_vin_format : uint8_t {
	IAV_VIN_FORMAT_RAW = 0,
	IAV_VIN_FORMAT_YUV_A = 1,
	IAV_VIN_FORMAT_YUV_B = 2,
	IAV_VIN_FORMAT_YUV_C = 6,
};

/* In: vsrc_id, mode (0: the mode in use, else a mode number), hdr_mode and
 * bits (0 with mode 0). Out: the mode's picture. EINVAL when the sensor has
 * no such mode / HDR mode / bit depth. */
struct iav_vin_videoinfo {
	int32_t vsrc_id;
	int32_t mode;
	int32_t hdr_mode; /* iav_vin_hdr_mode */
	int32_t bits;
	int32_t width;
	int32_t height;
	uint32_t frame_interval; /* IAV_FPS_UNIT ticks; 0 variable */
	uint8_t format;   /* iav_vin_format */
	uint8_t aux_type; /* passed to the 3A library as it is */
	uint8_t reserved[2];
};
static_assert(sizeof(iav_vin_videoinfo) == 32);
#define IAV_IOC_VIN_GET_VIDEOINFO _IOWR('T', 0x0C, struct iav_vin_videoinfo)

/* In: vsrc_id. Out: the frame interval of the mode in use. */
struct iav_vin_fps {
	int32_t vsrc_id;
	uint32_t frame_interval;
};
static_assert(sizeof(iav_vin_fps) == 8);
#define IAV_IOC_VIN_GET_FPS _IOWR('T', 0x0D, struct iav_vin_fps)

/* ---- lens de-warping ---- */

/* In: chan_id. Out: dewarp 1 while the channel's lens de-warping is on.
 * EINVAL for a channel the driver does not have. */
struct iav_warp_state {
	int32_t chan_id;
	int32_t dewarp;
};
static_assert(sizeof(iav_warp_state) == 8);
#define IAV_IOC_QUERY_WARP _IOWR('T', 0x0E, struct iav_warp_state)

/* ---- overlays ----
 *
 * IAV_IOC_QUERY_MEMBLOCK with IAV_MEMBLOCK_OVERLAY gives the overlay
 * partition, mapped read-write and shared. Colour tables of 256 entries
 * {V, U, Y, alpha} (1024 bytes) and 8-bit area bitmaps live in it wherever
 * the caller puts them. IAV_IOC_SET_OVERLAY_INSERT tells the encoder which
 * areas to blend into one stream (0..3): every pixel of an enabled area
 * indexes the area's colour table, whose alpha mixes the entry's colour
 * over the picture (255 opaque, 0 invisible). The record is refused
 * (EINVAL) when an enabled area does not lie inside the partition.
 * IAV_IOC_SYNC_CACHE_MEM_PART flushes a range of a partition (a no-op on
 * the board, checked like the chip checks it). */
struct iav_overlay_area {
	uint32_t enable;
	int32_t x, y; /* in the stream's picture, pixels */
	int32_t width, pitch, height;
	uint32_t total_size;  /* pitch x height */
	uint32_t clut_offset; /* from the partition start */
	uint32_t data_offset;
};
static_assert(sizeof(iav_overlay_area) == 36);

#define IAV_OVERLAY_AREAS 4
struct iav_overlay_insert {
	int32_t stream_id;
	uint32_t enable; /* 0: nothing of this stream is blended */
	struct iav_overlay_area area[IAV_OVERLAY_AREAS];
};
static_assert(sizeof(iav_overlay_insert) == 152);
#define IAV_IOC_SET_OVERLAY_INSERT _IOW('T', 0x20, struct iav_overlay_insert)

struct iav_mem_part_sync {
	int32_t part_id;
	uint32_t reserved;
	uint64_t offset;
	uint64_t length;
};
static_assert(sizeof(iav_mem_part_sync) == 24);
#define IAV_IOC_SYNC_CACHE_MEM_PART _IOW('T', 0x21, struct iav_mem_part_sync)

#endif
