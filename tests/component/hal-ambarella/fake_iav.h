/*
 * fake_iav.h - a /dev/iav test double behind the platform's ops table: the
 * driver state, stream states, a bitstream partition with a descriptor
 * queue, the privacy-mask partition and grid, video-input modes; it records
 * the requests that change something. For the PTZ masks also the system
 * resource with its channel record, the encode mode, the main buffer's
 * window, the lens de-warping query and the warp partition.
 */
#ifndef TESTS_COMPONENT_HAL_AMBARELLA_FAKE_IAV_H
#define TESTS_COMPONENT_HAL_AMBARELLA_FAKE_IAV_H

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/iav.h"
#include "platform/iav_dptz.h"
#include "platform/platform.h"

/* Simulates the driver in memory so that code using the platform's ops table can run against state
   a test sets up. After install(), calls on the fake descriptor go through static functions to the
   installed object, while other descriptors reach plat_device_ops. A test queues frames with
   add_frame(); a reader maps the partition, takes descriptors through ioctl() and finds the bytes
   at their offsets. One mutex covers the queue and the request log, because the reader may run on
   its own thread. Call uninstall() before the object is destroyed, since the static functions keep
   a plain pointer to it. */
struct fake_iav {
	static constexpr int FD = 4242;
	static constexpr size_t BS_LENGTH = 1 << 20;
	/* The three offsets must differ: mmap() tells the partitions apart by offset alone. */
	static constexpr uint64_t BS_OFFSET = 0x100000;
	static constexpr uint64_t PM_OFFSET = 0x900000;
	static constexpr size_t PM_LENGTH = 4096;
	static constexpr uint64_t WARP_OFFSET = 0xA00000;
	static constexpr size_t WARP_LENGTH = 4096;

	std::mutex m;
	std::condition_variable cv;
	int32_t state = IAV_STATE_IDLE;
	int32_t stream_state[IAV_MAX_STREAMS] = {};
	int32_t stream_type[IAV_MAX_STREAMS] = {};
	int32_t stream_size[IAV_MAX_STREAMS][2] = {}; /* width, height */
	/* Twice the reported block length, so mmap() accepts a mapping of up to two lengths;
	   add_frame() wraps within the first. */
	std::vector<uint8_t> partition = std::vector<uint8_t>(BS_LENGTH * 2);
	std::vector<uint8_t> pm = std::vector<uint8_t>(PM_LENGTH);
	size_t write_pos = 0;
	std::deque<iav_frame_desc> descs;
	std::vector<std::string> requests; /* "start 0x3", "stop 0x1", "idr 0 4098", "pm-cfg 1", ... */
	iav_mask_grid_info grid{16, 120, 67, 16, 0};
	std::vector<uint8_t> warp = std::vector<uint8_t>(WARP_LENGTH);
	bool has_warp = true;      /* the warp partition is allocated */
	int32_t channels = 1;
	uint8_t channel_flags = 0; /* IAV_CHAN_* of channel 0 */
	uint32_t encode_mode = 0;
	int32_t dewarp = 0;
	iav_dptz_window main_window{0, 0, 0, 1920, 1080, 1920, 1080};
	iav_video_proc pm_item{};
	/* Runs after a read of the mask item, with the driver's lock free. */
	std::function<void()> after_pm_get;
	std::vector<iav_vin_videoinfo> modes;
	/* Mask grid queries neither fail nor use up this count. */
	int fail_query_info = 0; /* that many stream queries fail (EIO) */
	int desc_wait_ms = 20;

	/* Descriptors not yet taken by the reader (read under the lock: the
	 * reader's thread pops them). */
	size_t pending()
	{
		std::lock_guard g(m);
		return descs.size();
	}

	/* Appends one frame (or a stream end with bytes empty). */
	void add_frame(int32_t stream, int32_t type, uint64_t num, const std::vector<uint8_t> &bytes,
		       bool end = false)
	{
		std::lock_guard g(m);
		iav_frame_desc d{};
		d.stream_id = stream;
		d.stream_type = type;
		d.frame_num = num;
		/* An end descriptor keeps offset and size at zero, and bytes is ignored. */
		if (end) {
			d.pic_type = IAV_PIC_STREAM_END;
		} else {
			/* A frame is never split: with write_pos at 1048570, 12 bytes would end at 1048582,
			   past 1048576, so the frame goes to 0. Wrapping overwrites old bytes even if their
			   descriptors are still queued. */
			if (write_pos + bytes.size() > BS_LENGTH)
				write_pos = 0;
			memcpy(partition.data() + write_pos, bytes.data(), bytes.size());
			d.data_offset = write_pos;
			d.size = static_cast<uint32_t>(bytes.size());
			d.pic_type = IAV_PIC_P;
			write_pos += bytes.size();
		}
		descs.push_back(d);
		cv.notify_all();
	}

	int ioctl(unsigned long request, unsigned long arg)
	{
		/* A unique_lock, because the descriptor wait and the mask hook both have to release it
		   midway. */
		std::unique_lock g(m);
		/* For start and stop, arg is a bit mask of streams, not an address, so p must not be
		   dereferenced there. */
		void *p = reinterpret_cast<void *>(arg);
		switch (request) {
		case IAV_IOC_GET_STATE:
			*static_cast<int32_t *>(p) = state;
			return 0;
		case IAV_IOC_QUERY_MEMBLOCK: {
			auto *b = static_cast<iav_memblock *>(p);
			if (b->id == IAV_MEMBLOCK_BITSTREAM) {
				b->offset = BS_OFFSET;
				b->length = BS_LENGTH;
			} else if (b->id == IAV_MEMBLOCK_PRIVACY_MASK) {
				b->offset = PM_OFFSET;
				b->length = PM_LENGTH;
			} else if (b->id == IAV_MEMBLOCK_WARP) {
				b->offset = WARP_OFFSET;
				/* Without a warp partition the query still succeeds; the zero length is the only
				   sign. */
				b->length = has_warp ? WARP_LENGTH : 0;
			} else {
				errno = EINVAL;
				return -1;
			}
			return 0;
		}
		case IAV_IOC_QUERY_INFO: {
			auto *q = static_cast<iav_query_info *>(p);
			if (q->item == IAV_INFO_MASK_GRID) {
				q->mask_grid = grid;
				return 0;
			}
			if (fail_query_info > 0) {
				fail_query_info--;
				errno = EIO;
				return -1;
			}
			int32_t id = q->stream.stream_id;
			if (id < 0 || id >= IAV_MAX_STREAMS) {
				errno = EINVAL;
				return -1;
			}
			q->stream.state = stream_state[id];
			q->stream.stream_type = stream_type[id];
			q->stream.width = stream_size[id][0];
			q->stream.height = stream_size[id][1];
			return 0;
		}
		case IAV_IOC_QUERY_DESC: {
			auto *q = static_cast<iav_query_desc *>(p);
			/* Waiting releases the lock so that add_frame() can queue a frame meanwhile. A
			   descriptor already queued is returned at once; an empty queue gives EAGAIN after
			   desc_wait_ms. */
			if (!cv.wait_for(g, std::chrono::milliseconds(desc_wait_ms), [&] { return !descs.empty(); })) {
				errno = EAGAIN;
				return -1;
			}
			q->frame = descs.front();
			descs.pop_front();
			return 0;
		}
		case IAV_IOC_START_ENCODE:
		case IAV_IOC_STOP_ENCODE: {
			bool start = request == IAV_IOC_START_ENCODE;
			char text[32];
			snprintf(text, sizeof(text), "%s 0x%lx", start ? "start" : "stop", arg);
			requests.push_back(text);
			/* Bit i stands for stream i: a stop with 0x2 sets only stream 1 to idle. The
			   driver-wide state stays as the test set it. */
			for (int i = 0; i < IAV_MAX_STREAMS; ++i)
				if (arg & (1ul << i))
					stream_state[i] = start ? IAV_STREAM_STATE_ENCODING : IAV_STREAM_STATE_IDLE;
			return 0;
		}
		case IAV_IOC_SET_STREAM_CONFIG: {
			auto *c = static_cast<iav_stream_cfg *>(p);
			/* Logged as "idr" whatever the item is; the item number in the text tells them apart. */
			requests.push_back("idr " + std::to_string(c->stream_id) + " " + std::to_string(c->item));
			return 0;
		}
		case IAV_IOC_GET_VIDEO_PROC: {
			auto *vp = static_cast<iav_video_proc *>(p);
			if (vp->item == IAV_VIDEO_PROC_DPTZ) {
				/* buf_id is input here: only buffer 0 has a window, which then fills the caller's
				   struct. */
				if (iav_dptz_get(*vp).buf_id != 0) {
					errno = EINVAL;
					return -1;
				}
				iav_dptz_put(*vp, main_window);
				return 0;
			}
			/* Only the data is copied, so the caller's other fields stay as passed. */
			memcpy(vp->data, pm_item.data, sizeof(pm_item.data));
			/* The hook is copied under the lock, then run without it, so it may call methods that
			   lock the mutex again. The caller's data is already filled, so changes the hook makes
			   to pm_item show only in the next read. */
			if (std::function<void()> hook = after_pm_get) {
				g.unlock();
				hook();
			}
			return 0;
		}
		case IAV_IOC_GET_SYSTEM_RESOURCE: {
			auto *r = static_cast<iav_system_resource *>(p);
			r->chan_num = channels;
			r->vsrc_id = 0;
			/* Only entry 0 is filled, even when channels is larger. */
			r->chan[0] = {0, channel_flags, {}, 0, 0, 0};
			return 0;
		}
		case IAV_IOC_QUERY_ENC_MODE_CAP:
			static_cast<iav_enc_mode_cap *>(p)->encode_mode = encode_mode;
			return 0;
		case IAV_IOC_QUERY_WARP: {
			auto *w = static_cast<iav_warp_state *>(p);
			if (w->chan_id < 0 || w->chan_id >= channels) {
				errno = EINVAL;
				return -1;
			}
			w->dewarp = dewarp;
			return 0;
		}
		case IAV_IOC_CFG_VIDEO_PROC:
			/* Stored whole, so a later mask read returns this data; the apply request is only
			   logged. */
			pm_item = *static_cast<iav_video_proc *>(p);
			requests.push_back("pm-cfg " + std::to_string(pm_item.data[IAV_PM_DATA_ENABLE]));
			return 0;
		case IAV_IOC_APPLY_VIDEO_PROC:
			requests.push_back("pm-apply");
			return 0;
		case IAV_IOC_VIN_GET_DEVINFO: {
			auto *d = static_cast<iav_vin_devinfo *>(p);
			d->dev_id = 7;
			d->dev_type = IAV_VIN_SENSOR;
			snprintf(d->name, sizeof(d->name), "simsensor");
			return 0;
		}
		case IAV_IOC_VIN_GET_VIDEOINFO: {
			auto *v = static_cast<iav_vin_videoinfo *>(p);
			/* The caller's mode, hdr_mode and bits form the key, and a match overwrites the whole
			   struct. With modes empty, every query gives EINVAL. */
			for (const iav_vin_videoinfo &mode : modes)
				if (mode.mode == v->mode && mode.hdr_mode == v->hdr_mode && mode.bits == v->bits) {
					*v = mode;
					return 0;
				}
			errno = EINVAL;
			return -1;
		}
		case IAV_IOC_VIN_GET_FPS:
			static_cast<iav_vin_fps *>(p)->frame_interval = 17066667;
			return 0;
		default:
			errno = ENOTTY;
			return -1;
		}
	}

	void *mmap(size_t length, off_t offset)
	{
		/* Returns the vector's own storage, so test and mapped code see the same bytes. Resizing
		   the vector would leave the mapping dangling. */
		if (static_cast<uint64_t>(offset) == BS_OFFSET && length <= partition.size())
			return partition.data();
		if (static_cast<uint64_t>(offset) == PM_OFFSET && length <= pm.size())
			return pm.data();
		if (static_cast<uint64_t>(offset) == WARP_OFFSET && length <= warp.size())
			return warp.data();
		errno = EINVAL;
		return MAP_FAILED;
	}

	std::vector<std::string> take_requests()
	{
		std::lock_guard g(m);
		/* Empties the log, so each call returns only what was recorded since the last one. */
		return std::exchange(requests, {});
	}

	/* ---- installation behind the ops table ---- */

	static fake_iav *&current()
	{
		/* The ops are plain function pointers without an object argument, so they find the
		   instance here. */
		static fake_iav *instance = nullptr;
		return instance;
	}
	static int op_ioctl(int fd, unsigned long request, unsigned long arg)
	{
		if (fd != FD || !current())
			return plat_device_ops.ioctl(fd, request, arg);
		return current()->ioctl(request, arg);
	}
	static void *op_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
	{
		if (fd != FD || !current())
			return plat_device_ops.mmap(addr, length, prot, flags, fd, offset);
		return current()->mmap(length, offset);
	}
	static int op_munmap(void *addr, size_t length)
	{
		/* The vectors own this memory, so it must not reach the real munmap. Only a partition's
		   start address is recognised. */
		if (current() && (addr == current()->partition.data() || addr == current()->pm.data() ||
				  addr == current()->warp.data()))
			return 0;
		return plat_device_ops.munmap(addr, length);
	}
	static int op_close(int fd)
	{
		return fd == FD ? 0 : plat_device_ops.close(fd);
	}

	void install()
	{
		/* Static, so the table outlives this call. Entries not replaced below keep the device's
		   functions. */
		static plat_ops ops = plat_device_ops;
		ops.ioctl = op_ioctl;
		ops.mmap = op_mmap;
		ops.munmap = op_munmap;
		ops.close = op_close;
		/* Set before the table is switched, so the first redirected call already finds the object;
		   uninstall() reverses the order. */
		current() = this;
		plat_test_set_ops(&ops);
	}
	void uninstall()
	{
		plat_test_set_ops(nullptr);
		current() = nullptr;
	}
};

#endif
