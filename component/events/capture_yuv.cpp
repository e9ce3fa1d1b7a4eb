/*
 * capture_yuv.cpp - canvas and ME captures through the chip's driver.
 *
 * Sections: the capture context; driver checks; the GDMA partition; saving
 * into the output buffer; one capture; entry points; data source 4.
 *
 * Every capture holds the capture lock from its first request until the
 * caller's pixels are copied, so captures from the data-source threads and
 * the CGI workers never interleave.
 */
#include "component/events/capture_yuv.h"

#include "component/events/ae_monitor.h"

#include "component/events/image_process_center.h"
#include "platform/iav_capture.h"
#include "platform/platform.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

/* ---- the capture context ---- */

/* Both static: no allocation per frame. */
uint8_t g_output[CAPTURE_YUV_MAX_BYTES];
// Written only by capture_yuv_get_data, and guarded by g_source_copy_mutex rather than the capture
// lock.
uint8_t g_source_copy[CAPTURE_YUV_MAX_BYTES];

// The atomics are also touched without the lock, by init, close, the early tests and the setting
// callback. The plain members belong to whoever holds lock.
struct capture_context {
	std::atomic<int32_t> iav_fd{0};
	std::mutex lock;
	std::atomic<uint8_t *> output{nullptr};
	bool mapped = false;
	void *dsp = nullptr;
	uint64_t dsp_length = 0;
	// 0 stands for no partition. part and part_length describe its mapping, and are set only once
	// the mmap has succeeded.
	int32_t part_id = 0;
	uint32_t part_length = 0;
	uint8_t *part = nullptr;
	int32_t canvas_num = 1;
	int32_t layout = 0;
	int32_t canvas_id = 0;
	int32_t me = 0;
	capture_yuv_frame current{};
	// Starts at 0, so data source 4 hands out empty records until the setting callback first
	// arrives with a phase other than 0.
	std::atomic<int32_t> active{0};
	std::atomic<bool> state_failure_logged{false};
};

capture_context g_cap;

// Rounds up to a multiple of 16: 1080 becomes 1088, and 1088 stays as it is.
uint64_t align16(uint64_t v)
{
	return (v + 15) & ~uint64_t{15};
}

/* ---- driver checks ---- */

/* State, resources and the DSP mapping; lock held. */
int32_t check_driver(int fd)
{
	int32_t state = 0;
	if (dev_ioctl(fd, IAV_IOC_GET_IAV_STATE, &state) < 0) {
		/* Logged once: a driver that stopped answering would flood the log. */
		if (!g_cap.state_failure_logged.exchange(true))
			perror("IAV_IOC_GET_IAV_STATE");
		return -1;
	}
	// The pause happens with the capture lock held, so other captures are held up for the same 250
	// ms.
	if (state != 1 && state != 2 && state != 4) {
		usleep(250 * 1000);
		return -1;
	}
	iav_system_resource res{};
	res.encode_mode = 0xFF;
	if (dev_ioctl(fd, IAV_IOC_GET_SYSTEM_RESOURCE, &res) < 0) {
		perror("IAV_IOC_GET_SYSTEM_RESOURCE\n");
		return -1;
	}
	g_cap.canvas_num = std::clamp(res.canvas_num, 0, IAV_MAX_CANVASES);
	if (res.chan_num <= 0) {
		printf("The channel_id[%d] cannot excess channel_num[%d]\n", 0, 0);
		return -1;
	}
	iav_pyramid_cfg pyramid{};
	if (dev_ioctl(fd, IAV_IOC_GET_PYRAMID_CFG, &pyramid) < 0) {
		perror("IAV_IOC_GET_PYRAMID_CFG\n");
		return -1;
	}
	// The mapping is made once, while the state, resource and pyramid requests above are repeated
	// for each capture because the driver's state can change in between.
	if (g_cap.mapped)
		return 0;
	iav_memblock block{};
	block.id = IAV_MEMBLOCK_DSP;
	if (dev_ioctl(fd, IAV_IOC_QUERY_MEMBLOCK, &block) < 0) {
		perror("IAV_IOC_QUERY_MEMBLOCK");
		return -1;
	}
	void *dsp = dev_mmap(nullptr, block.length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(block.offset));
	if (dsp == MAP_FAILED) {
		perror("mmap IAV_PART_DSP failed\n");
		return -1;
	}
	g_cap.dsp = dsp;
	g_cap.dsp_length = block.length;
	block = iav_memblock{};
	block.id = IAV_MEMBLOCK_PYRAMID_POOL;
	if (dev_ioctl(fd, IAV_IOC_QUERY_MEMBLOCK, &block) < 0) {
		perror("IAV_IOC_QUERY_MEMBLOCK");
		return -1;
	}
	if (block.length != 0) {
		printf("user buffer size(0x%llx) > 0, GDMA will be used\n", static_cast<unsigned long long>(block.length));
		void *pool = dev_mmap(nullptr, block.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
				      static_cast<off_t>(block.offset));
		if (pool == MAP_FAILED) {
			perror("mmap IAV_PART_PYRAMID_POOL failed\n");
			return -1;
		}
	}
	g_cap.mapped = true;
	return 0;
}

/* The stream's source canvas id; -1 after a failure. Lock held. */
int32_t source_canvas(int fd, int32_t stream_id)
{
	iav_stream_cfg cfg{};
	cfg.stream_id = stream_id;
	cfg.item = IAV_STMCFG_SOURCE_CANVAS;
	if (dev_ioctl(fd, IAV_IOC_GET_STREAM_CONFIG, &cfg) < 0) {
		perror("IAV_IOC_GET_STREAM_CONFIG");
		return -1;
	}
	int32_t canvas = 0;
	memcpy(&canvas, cfg.arg, sizeof(canvas));
	// The id becomes a shift count in capture_frame and capture_yuv_get_me_size, so a value out of
	// range must not get past this point.
	if (canvas < 0 || canvas >= IAV_MAX_CANVASES) {
		printf("Invalid canvas buffer id %d.\n", canvas);
		return -1;
	}
	return canvas;
}

/* Descriptor of canvas index with the current ME flag: 0, 1 after an
 * interrupted query, -1. */
int32_t query_canvas(int fd, int32_t index, iav_canvas_desc *d, const char *what)
{
	// q.raw carries data both ways: the canvas index and ME flag go in, and the driver's full
	// descriptor comes back over them. memcpy avoids reading the raw bytes through a pointer of
	// another type.
	iav_query_desc q{};
	q.item = IAV_DESC_CANVAS;
	iav_canvas_desc in{};
	in.canvas_id = index;
	in.me = g_cap.me;
	memcpy(q.raw, &in, sizeof(in));
	if (dev_ioctl(fd, IAV_IOC_QUERY_DESC, &q) < 0) {
		if (errno == EINTR)
			return 1;
		perror(what);
		return -1;
	}
	memcpy(d, q.raw, sizeof(*d));
	return 0;
}

/* ---- the GDMA partition ---- */

void free_partition(int fd)
{
	if (!g_cap.part_id)
		return;
	// The mapping goes before the partition itself. Clearing part_length afterwards makes the next
	// ensure_partition allocate anew instead of using a pointer that is gone.
	if (g_cap.part && g_cap.part_length > 0)
		dev_munmap(g_cap.part, g_cap.part_length);
	g_cap.part = nullptr;
	g_cap.part_length = 0;
	iav_free_mem_part f{};
	f.id = g_cap.part_id;
	if (dev_ioctl(fd, IAV_IOC_FREE_MEM_PART, &f) < 0)
		perror("IAV_IOC_FREE_MEM_PART");
	else
		g_cap.part_id = 0;
}

/* A partition of at least need bytes; grown, never shrunk. */
int32_t ensure_partition(int fd, uint64_t need)
{
	if (need <= g_cap.part_length)
		return 0;
	// The old partition is given up before the new one is requested, so the two never have to fit
	// side by side. Its contents need not survive, as the caller copies the picture in afterwards.
	free_partition(fd);
	iav_alloc_mem_part a{};
	a.length = static_cast<uint32_t>(need);
	a.flags = 1;
	if (dev_ioctl(fd, IAV_IOC_ALLOC_ANON_MEM_PART, &a) < 0) {
		perror("IAV_IOC_ALLOC_ANON_MEM_PART");
		return -1;
	}
	// Stored before the steps that can still fail. If the query or the mmap fails, part_length
	// stays 0, so the next call reaches free_partition, which then releases this id without
	// unmapping anything.
	g_cap.part_id = a.id;
	iav_memblock block{};
	block.id = a.id;
	if (dev_ioctl(fd, IAV_IOC_QUERY_MEMBLOCK, &block) < 0) {
		perror("IAV_IOC_QUERY_MEMBLOCK");
		return -1;
	}
	if (block.length != 0) {
		void *p = dev_mmap(nullptr, block.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
				   static_cast<off_t>(block.offset));
		if (p == MAP_FAILED) {
			perror("mmap gdma dst buffer failed\n");
			return -1;
		}
		g_cap.part = static_cast<uint8_t *>(p);
		g_cap.part_length = static_cast<uint32_t>(block.length);
	}
	return 0;
}

// Copies rows from the DSP block to byte offset dst of the partition and drops the row padding on
// the way: with a pitch of 2048 and a width of 1920, rows that start 2048 bytes apart land 1920
// apart. save_output relies on this packing when it copies the luma in one piece.
void gdma(int fd, uint64_t src, uint32_t src_pitch, uint64_t dst, uint32_t width, uint32_t rows)
{
	iav_gdma_copy g{};
	g.src_offset = src;
	g.dst_offset = dst;
	g.src_pitch = src_pitch;
	g.dst_pitch = width;
	g.width = width;
	g.height = rows;
	g.src_block = IAV_MEMBLOCK_DSP;
	g.dst_block = g_cap.part_id;
	if (dev_ioctl(fd, IAV_IOC_GDMA_COPY, &g) < 0)
		perror("IAV_IOC_GDMA_COPY");
}

/* ---- saving into the output buffer ---- */

int32_t save_output(uint32_t w, uint32_t h, int32_t chroma_format)
{
	// For 1280x720 the luma is 921600 bytes and the chroma 460800 in 4:2:0, or 921600 in 4:2:2.
	// capture_canvas has already bounded the sum, so neither the 32-bit arithmetic nor the output
	// buffer overflows.
	const uint32_t luma = w * h;
	uint32_t chroma;
	if (chroma_format == IAV_YUV_420_INTERLEAVED) {
		chroma = luma / 2;
	} else if (chroma_format == IAV_YUV_422_INTERLEAVED) {
		chroma = luma;
	} else {
		// capture_canvas sizes any format other than 4:2:2 as 4:2:0, so an unknown one gets this
		// far and is refused here, before the record or the output buffer changes.
		puts("Error: Unrecognized yuv data format from DSP!");
		return -1;
	}
	if (g_cap.part_length == 0)
		return 0;
	uint8_t *out = g_cap.output.load();
	capture_yuv_frame &cur = g_cap.current;
	// Only the sizes are set here. capture_canvas adds the layout and capture_frame the pointers.
	cur.width = w;
	cur.height = h;
	cur.luma_size = luma;
	cur.chroma_size = chroma;
	cur.length = static_cast<int32_t>(luma + chroma);
	// The partition holds the packed luma from offset 0 and the interleaved chroma straight after
	// it, as the two GDMA copies placed them. The output gets the same luma followed by two
	// separate chroma planes.
	memcpy(out, g_cap.part, luma);
	capture_yuv_split_chroma(g_cap.part + luma, w, h, chroma_format, out + luma);
	return 0;
}

/* ---- one capture ---- */

/* Captures the canvas of the mask into the output buffer. Lock held. */
int32_t capture_canvas(int fd, uint32_t mask)
{
	for (int32_t i = 0; i < g_cap.canvas_num; i++) {
		if (!(mask & (1u << i)))
			continue;
		iav_canvas_desc d{};
		int32_t r = query_canvas(fd, i, &d, "capture_yuv, IAV_IOC_QUERY_DESC");
		if (r < 0)
			return -1;
		if (r > 0)
			continue;
		/* A picture the driver cannot locate is a failed capture: the
		 * caller keeps what it had instead of taking stale bytes as new. */
		if (d.y_offset == 0 || d.uv_offset == 0) {
			printf("YUV buffer [%d] address is NULL! Skip to next!\n", i);
			return -1;
		}
		const uint64_t luma = static_cast<uint64_t>(d.width) * d.height;
		const uint64_t total = luma + (d.chroma_format == IAV_YUV_422_INTERLEAVED ? luma : luma / 2);
		// Odd sizes are refused because the chroma planes are halves of the picture, and a pitch
		// below the width would make rows overlap. The byte limit is the size of the static
		// buffers, so it must be checked before anything is copied.
		if (d.width == 0 || d.height == 0 || (d.width | d.height) & 1 || d.pitch < d.width ||
		    total > CAPTURE_YUV_MAX_BYTES) {
			printf("Canvas [%d] of %ux%u (pitch %u) refused.\n", i, d.width, d.height, d.pitch);
			return -1;
		}
		// Room for the luma and as much chroma again, which covers 4:2:2 as well. For 1920x1080
		// with a pitch of 1920 this is 1088 * 1920 * 2 = 4177920 bytes, while a packed 4:2:0
		// picture takes 3110400.
		const uint64_t need = align16(d.height) * d.pitch * 2;
		if (ensure_partition(fd, need) < 0)
			return -1;
		const uint32_t chroma_rows = d.chroma_format == IAV_YUV_422_INTERLEAVED ? d.height : d.height / 2;
		gdma(fd, d.y_offset, d.pitch, 0, d.width, d.height);
		// Chroma rows are as many bytes wide as luma rows, since each U V pair serves two pixels.
		// The target offset is the packed luma size, without pitch or alignment, and save_output
		// looks for the chroma exactly there.
		gdma(fd, d.uv_offset, d.pitch, luma, d.width, chroma_rows);
		if (save_output(d.width, d.height, d.chroma_format) < 0) {
			printf("Failed to save YUV data of buf [%d].\n", i);
			return -1;
		}
		g_cap.current.layout = g_cap.layout;
	}
	return 0;
}

/* Common opening of every capture; the canvas id, or -1. Lock held. */
int32_t open_capture(int32_t stream_id, int32_t me)
{
	// Must be set before any canvas query, because query_canvas takes the ME flag from the context
	// and not from an argument.
	g_cap.me = me;
	const int fd = g_cap.iav_fd.load();
	if (fd == 0)
		return -1;
	if (check_driver(fd) < 0)
		return -1;
	int32_t canvas = source_canvas(fd, stream_id);
	if (canvas >= 0)
		g_cap.canvas_id = canvas;
	return canvas;
}

/* A frame capture into the output buffer; the current record then holds
 * it. Lock held. */
int32_t capture_frame(int32_t stream_id, int32_t layout, int32_t me)
{
	if (open_capture(stream_id, me) < 0)
		return -1;
	g_cap.layout = layout;
	if (capture_canvas(g_cap.iav_fd.load(), 1u << g_cap.canvas_id) < 0)
		return -1;
	capture_yuv_frame &cur = g_cap.current;
	uint8_t *out = g_cap.output.load();
	// These point into the shared output buffer and hold only until the lock is released, so the
	// entry points redirect them to the caller's buffer in the record they return.
	cur.data = out;
	cur.luma = out;
	cur.chroma = out + cur.luma_size;
	return cur.length > 0 ? 0 : -1;
}

} // namespace

/* ================================ entry points ================================ */

int32_t capture_yuv_init(int32_t iav_fd)
{
	// Descriptor and buffer are in place before the source is enabled, so a capture requested
	// right away finds both.
	g_cap.iav_fd.store(iav_fd);
	g_cap.output.store(g_output);
	if (imgp_register_data(IMGP_DATA_PREVIEW_YUV, 1, 1, 1, capture_yuv_get_data, capture_yuv_data_size,
			       capture_yuv_data_size(IMGP_DATA_PREVIEW_YUV)) == 0)
		imgp_enable_data(IMGP_DATA_PREVIEW_YUV, 1);
	focus_measure_init();
	return 0;
}

int32_t capture_yuv_close()
{
	imgp_enable_data(IMGP_DATA_PREVIEW_YUV, 0);
	g_cap.output.store(nullptr);
	// Waits for a running capture to finish, so the partition is not unmapped while pixels are
	// being copied out of it.
	std::lock_guard lk(g_cap.lock);
	free_partition(g_cap.iav_fd.load());
	return 0;
}

void capture_yuv_setting_changing_callback(const video_setting *, const video_setting *, int32_t phase, void *)
{
	// Affects data source 4 alone; direct calls to the capture functions do not look at this flag.
	g_cap.active.store(phase == 0 ? 0 : 1);
	/* No focus measure may be reading an old frame when this returns. */
	imgp_post_analysis_command(IMGP_ANALYSIS_FOCUS, 2, 0, 0, 1);
}

int32_t capture_yuv_get_frame(int32_t stream_id, int32_t layout, capture_yuv_frame *record, uint8_t *dest,
			      size_t dest_size)
{
	if (!g_cap.output.load())
		return -1;
	std::lock_guard lk(g_cap.lock);
	if (capture_frame(stream_id, layout, 0) < 0)
		return -1;
	const capture_yuv_frame &cur = g_cap.current;
	// Without a record no pixels are handed out, even when dest is given; 0 then only says that
	// the capture worked.
	if (!record)
		return 0;
	if (!dest || dest_size < static_cast<size_t>(cur.length))
		return -1;
	memcpy(dest, cur.data, static_cast<size_t>(cur.length));
	*record = cur;
	// The copied record still points into the shared output buffer, which the next capture
	// overwrites, so its pointers are moved to the caller's copy.
	record->data = dest;
	record->luma = dest;
	record->chroma = dest + cur.luma_size;
	return 0;
}

int32_t capture_yuv_get_me_frame(int32_t stream_id, int32_t layout, capture_yuv_frame *record, uint8_t *dest,
				 size_t dest_size)
{
	if (!g_cap.output.load())
		return -1;
	std::lock_guard lk(g_cap.lock);
	if (capture_frame(stream_id, layout, 1) < 0)
		return -1;
	const capture_yuv_frame &cur = g_cap.current;
	if (!record)
		return 0;
	// The capture itself fetches chroma too, but only the luma is handed out, so dest needs no
	// room for more than luma_size.
	if (!dest || dest_size < cur.luma_size)
		return -1;
	memcpy(dest, cur.luma, cur.luma_size);
	*record = cur;
	record->length = static_cast<int32_t>(cur.luma_size);
	record->data = dest;
	record->luma = dest;
	record->chroma = nullptr;
	return 0;
}

int32_t capture_yuv_get_me_size(int32_t stream_id, int32_t *width, int32_t *height)
{
	if (!g_cap.output.load())
		return -1;
	std::lock_guard lk(g_cap.lock);
	if (open_capture(stream_id, 1) < 0)
		return -1;
	const int fd = g_cap.iav_fd.load();
	for (int32_t i = 0; i < g_cap.canvas_num; i++) {
		if (!((1u << g_cap.canvas_id) & (1u << i)))
			continue;
		iav_canvas_desc d{};
		int32_t r = query_canvas(fd, i, &d, "IAV_IOC_QUERY_DESC");
		if (r < 0)
			break;
		if (r > 0)
			continue;
		if (d.y_offset == 0 || d.uv_offset == 0) {
			printf("YUV buffer [%d] address is NULL! Skip to next!\n", i);
			continue;
		}
		// Either pointer may be null when the caller wants just one of the two figures.
		if (width)
			*width = static_cast<uint16_t>(d.width);
		if (height)
			*height = static_cast<int32_t>(d.height);
	}
	return 0;
}

/* ================================ chroma ================================ */

void capture_yuv_split_chroma(const uint8_t *src, uint32_t w, uint32_t h, int32_t chroma_format, uint8_t *dst)
{
	const uint32_t luma = w * h;
	// Half the width, rounded up: 1280 gives 640. With a width of 0 the unsigned subtraction wraps
	// round to a huge value, which is why the function returns below before using it.
	const uint32_t row = (w - 1) / 2 + 1;
	uint8_t *first = dst, *second;
	uint32_t rows;
	if (chroma_format == IAV_YUV_420_INTERLEAVED) {
		rows = h / 2;
		// The second plane starts right behind the first. At 1280x720 the first holds 640 * 360 =
		// 230400 bytes, a quarter of the luma; in the 4:2:2 branch it has 720 rows and takes half.
		second = dst + luma / 4;
	} else {
		puts("Change output format back to YV16 for preview!");
		rows = h;
		second = dst + luma / 2;
	}
	if (w < 1)
		return;
	/* Pairs are U then V; 4:2:2 is written in YV16 order (V first). */
	const int first_byte = chroma_format == IAV_YUV_420_INTERLEAVED ? 0 : 1;
	// Source rows are w bytes apart, with no pitch. In 4:2:0 the first plane takes bytes 0, 2, 4
	// and the second 1, 3, 5; in 4:2:2 first_byte is 1 and the two swap.
	for (uint32_t r = 0; r < rows; r++) {
		const uint8_t *s = src + static_cast<size_t>(r) * w;
		uint8_t *a = first + static_cast<size_t>(r) * row, *b = second + static_cast<size_t>(r) * row;
		for (uint32_t x = 0; x < row; x++) {
			a[x] = s[2 * x + first_byte];
			b[x] = s[2 * x + 1 - first_byte];
		}
	}
}

/* ================================ data source 4 ================================ */

namespace {
// Taken before the capture lock: capture_yuv_get_data holds it while capture_yuv_get_frame takes
// the other. Taking them in the opposite order could deadlock, and since it is not recursive, a
// reader holding it must not request a source capture itself.
std::mutex g_source_copy_mutex;
} // namespace

capture_yuv_source_lock::capture_yuv_source_lock()
{
	g_source_copy_mutex.lock();
}

capture_yuv_source_lock::~capture_yuv_source_lock()
{
	g_source_copy_mutex.unlock();
}

// The size of the record alone; the pixels stay in g_source_copy and are reached through the
// record's pointers.
int32_t capture_yuv_data_size(int32_t)
{
	return static_cast<int32_t>(sizeof(capture_yuv_frame));
}

int32_t capture_yuv_get_data(int32_t, uint8_t *buf, int32_t capacity, int64_t *, int32_t *)
{
	const int32_t size = static_cast<int32_t>(sizeof(capture_yuv_frame));
	// The negative size reports failure and at the same time how many bytes the buffer must have.
	if (!buf || capacity < size)
		return -size;
	capture_yuv_frame rec{};
	std::lock_guard lk(g_source_copy_mutex);
	const bool ok = capture_yuv_get_frame(CAPTURE_YUV_SOURCE_STREAM, 0, &rec, g_source_copy,
					      sizeof(g_source_copy)) == 0;
	// The flag is read after the capture, so a pause that began while the capture ran also blanks
	// the record. A paused source still captures, but readers see width 0 and null pointers.
	if (!ok || g_cap.active.load() != 1)
		rec = capture_yuv_frame{};
	memcpy(buf, &rec, sizeof(rec));
	return size;
}
