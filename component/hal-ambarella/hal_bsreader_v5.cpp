/*
 * hal_bsreader_v5.cpp - the bitstream reader.
 *
 * Sections: state; driver side; fetch and continuity checks; recovery;
 * the "bs_dispatcher" thread; open / close; test hooks.
 */
#include "component/hal-ambarella/hal_bsreader_v5.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "common_functions/common_function.h"
#include "component/media/av_stream_center.h"
#include "component/image/hal_osd.h"
#include "platform/iav.h"
#include "platform/platform.h"

// Takes encoded frames from the video driver and hands them to one callback on a thread of its
// own. hal_bsreader_init stores the configuration, hal_bsreader_open maps the driver's bitstream
// partition and starts the thread, which loops over fetch_one_frame until hal_bsreader_close sets
// stop and joins it. Frame pointers lead straight into the mapping; nothing is copied. A bad frame
// start arms an error counter that climbs with each fetch until the encoder is restarted. The
// open_close mutex serialises init, open, close and the test reset, while the fetch side takes no
// lock.
#define BSREADER_SOURCE "../component/hal-ambarella/hal_bsreader_v5"

namespace {

/* ================================ state ================================ */

struct stream_state {
	int32_t last_frame_num;
	int32_t frame_count;
	int64_t last_h265_counted;
	// 1 until the stream is first seen encoding, and again once its end marker has been read.
	int32_t ended;
};

struct reader_state {
	hal_bsreader_config config{-1, 0};
	bool configured = false;
	int32_t iav_fd = -1; /* taken over at the first open */
	const uint8_t *partition = nullptr;
	// Length of the doubled mapping; half of it is the size of the partition itself.
	size_t partition_map_length = 0;
	bool opened = false;
	std::atomic<bool> stop{false};
	pthread_t thread{};
	std::mutex open_close;
	// Atomic because open stores it while a dispatcher may be running; the dispatcher loads it
	// afresh for each frame.
	std::atomic<hal_bsreader_frame_callback> frame_callback{nullptr};
	stream_state streams[BSREADER_MAX_STREAMS]{};
	bool first_fetch = true;
	// Bit i stands for stream i, for streams 0 to 3 only. Frames set the bits and an end marker
	// clears them; recovery takes from here which streams to restart.
	int32_t active_mask = 0;
	// -1 while no error is pending, otherwise the number of fetches since a bad frame, starting at
	// 1. A good frame does not reset it; recovery does.
	int32_t error_counter = -1;
};

reader_state g_reader;
std::atomic<int32_t> g_force_recovery{0};
std::atomic<bsreader_system_function> g_system{nullptr};
std::atomic<int32_t> g_rt_priority{90};

int run_shell(const char *command)
{
	bsreader_system_function f = g_system.load();
	return f ? f(command) : system(command);
}

/* ================================ driver side ================================ */

int32_t init_iav_internal()
{
	printf("%s[%d] ...initializing init_iav\n", BSREADER_SOURCE, __LINE__);
	// Closing the reader keeps the descriptor and the mapping, so opening it again needs a new
	// hal_bsreader_init, which releases both.
	if (g_reader.iav_fd >= 0) {
		printf("iav already initialized ");
		return -1;
	}
	int32_t fd = g_reader.config.iav_fd;
	if (fd < 0) {
		printf("iav handler invalid %d for bsreader\n", fd);
		return -1;
	}
	int32_t state = -1;
	if (dev_ioctl(fd, IAV_IOC_GET_STATE, &state) < 0) {
		perror("IAVIOC_G_IAVSTATE");
		return -1;
	}
	// Relies on the order of the state constants: idle and preview are not above
	// IAV_STATE_PREVIEW, and any state beyond it is refused.
	if (state > IAV_STATE_PREVIEW) {
		printf("iav state must be in either idle or preview before open bsreader, state:%d\n", state);
		return -1;
	}
	iav_memblock block{};
	block.id = IAV_MEMBLOCK_BITSTREAM;
	if (dev_ioctl(fd, IAV_IOC_QUERY_MEMBLOCK, &block) < 0) {
		perror("IAV_IOC_QUERY_MEMBLOCK");
		return -1;
	}
	/* Twice the length: a frame running over the end of the partition reads
	 * on contiguously in the mirrored second half. */
	size_t length = static_cast<size_t>(block.length) * 2;
	void *map = dev_mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(block.offset));
	if (map == MAP_FAILED) {
		fprintf(stderr, "mmap (%d) failed: %s\n", errno, strerror(errno));
		return -1;
	}
	/* Only a finished set-up counts: after a failure the next open tries
	 * again from the start. */
	g_reader.iav_fd = fd;
	g_reader.partition = static_cast<const uint8_t *>(map);
	g_reader.partition_map_length = length;
	printf("%s[%d] ...initialized init_iav\n", BSREADER_SOURCE, __LINE__);
	return 0;
}

/* The stream's state (IAV_STREAM_STATE_*), or -1 when the query fails. */
int32_t query_stream_state(int32_t stream)
{
	iav_query_info info{};
	info.item = IAV_INFO_STREAM;
	info.stream.stream_id = stream;
	if (dev_ioctl(g_reader.iav_fd, IAV_IOC_QUERY_INFO, &info) < 0)
		return -1;
	return info.stream.state;
}

/* ================================ recovery ================================ */

void recover_encoder()
{
	run_shell("/usr/local/bin/test_encode --idle");
	usleep(200 * 1000);
	printf("Stop encoding for stream 0x%x \n", g_reader.active_mask);

	/* b, c: stop the active streams that still encode. */
	bool query_failed = false;
	// Collects the active streams that the driver reports as encoding. With active_mask 0x5 and
	// both streams encoding, 0x5 is stopped, and the second pass starts 0x5 again once neither
	// encodes.
	int32_t encoding = 0;
	for (int32_t i = 0; i < 4; ++i) {
		if (!(g_reader.active_mask & (1 << i)))
			continue;
		int32_t state = query_stream_state(i);
		if (state < 0) {
			perror("IAV_IOC_QUERY_INFO");
			query_failed = true;
			break;
		}
		if (state == IAV_STREAM_STATE_ENCODING)
			encoding |= 1 << i;
	}
	// If a query failed, the picture is incomplete: nothing is stopped and active_mask keeps its
	// old value for the start step.
	if (!query_failed) {
		g_reader.active_mask = encoding;
		if (encoding && dev_ioctl(g_reader.iav_fd, IAV_IOC_STOP_ENCODE, static_cast<unsigned long>(encoding)) < 0)
			perror("IAV_IOC_STOP_ENCODE");
		usleep(200 * 1000);
	}

	/* d: start those of them that do not encode now. */
	int32_t to_start = g_reader.active_mask;
	query_failed = false;
	for (int32_t i = 0; i < 4; ++i) {
		if (!(to_start & (1 << i)))
			continue;
		int32_t state = query_stream_state(i);
		if (state < 0) {
			perror("IAV_IOC_QUERY_INFO");
			query_failed = true;
			break;
		}
		// Streams already encoding are taken out, so the start request names only those at rest.
		if (state == IAV_STREAM_STATE_ENCODING)
			to_start &= ~(1 << i);
	}
	if (!query_failed) {
		if (to_start == 0)
			printf("already in encoding, nothing to do ");
		else if (dev_ioctl(g_reader.iav_fd, IAV_IOC_START_ENCODE, static_cast<unsigned long>(to_start)) < 0)
			perror("IAV_IOC_START_ENCODE");
		else
			printf("Start encoding for stream 0x%x successfully\n", to_start);
	}

	// Everything not set here stays zero, so only window 1 of stream 0 is marked valid.
	hal_osd_win_param param{};
	param.stream = 0;
	param.windows[1].id = 1;
	param.windows[1].valid = 1;
	param.windows[1].apply_all = 1;
	hal_osd_set_param(&param);

	// Both must be cleared: a force request left standing would put the counter back at its limit,
	// and the next fetch would run the whole recovery again.
	g_force_recovery = 0;
	g_reader.error_counter = -1;
	run_shell("echo ==== Restart message ==== >> /www/monitor.html");
}

/* A frame start that cannot be H.264 / H.265 (a start code 00 00 00 01, or
 * at least a leading 0): arms the error counter. */
bool h26x_start_bad(const uint8_t *d)
{
	// Both tests have to fail for a start to be bad. 00 00 01 65 passes on its first byte, while
	// FF D8 FF E0 fails both. Reads four bytes, which the size check in fetch_one_frame
	// guarantees.
	return d[0] != 0 && d[3] != 1;
}

void arm_error_counter()
{
	// Only an idle counter is armed; further bad frames must not set a running count back to 1.
	if (g_reader.error_counter < 0)
		g_reader.error_counter = 1;
}

} // namespace

/* ================================ fetch ================================ */

int32_t fetch_one_frame(bsreader_frame *frame)
{
	// Results: 0 for a frame or an end marker, -1 for a failure with errno set (EAGAIN when no
	// frame is waiting), -2 when no stream has anything to deliver, -3 while an error is being
	// counted.
	int32_t result = 0;
	if (g_reader.first_fetch) {
		// Streams start as ended, so one that never encodes does not hold back the -2 result.
		for (stream_state &s : g_reader.streams)
			s = stream_state{0, 0, 0, 1};
		g_reader.first_fetch = false;
	}

	int32_t ended_sum = 0;
	for (int32_t id = 0; id < BSREADER_MAX_STREAMS; ++id) {
		iav_query_info info{};
		info.item = IAV_INFO_STREAM;
		info.stream.stream_id = id;
		if (dev_ioctl(g_reader.iav_fd, IAV_IOC_QUERY_INFO, &info) < 0) {
			printf("fetch_one_frame, stream_info->id=%d IAV_IOC_QUERY_INFO error=%m\n", id);
			result = -1;
			break;
		}
		// A stream that stopped encoding still has ended at 0 until its end marker is read, so
		// frames left in the queue are fetched before -2 can be returned.
		if (info.stream.state == IAV_STREAM_STATE_ENCODING)
			g_reader.streams[id].ended = 0;
		else
			ended_sum += g_reader.streams[id].ended;
	}

	if (result == 0 && ended_sum == BSREADER_MAX_STREAMS)
		result = -2;

	if (result == 0) {
		iav_query_desc query{};
		query.item = IAV_DESC_FRAME;
		// No particular stream is asked for; the descriptor that comes back names the one the
		// frame belongs to.
		query.frame.stream_id = -1;
		if (dev_ioctl(g_reader.iav_fd, IAV_IOC_QUERY_DESC, &query) < 0) {
			// perror may change errno, and the dispatcher tells an empty queue from a real failure
			// by it.
			int saved = errno;
			if (saved != EAGAIN)
				perror("fetch_one_frame, IAV_IOC_QUERY_DESC");
			errno = saved;
			result = -1;
		} else {
			const iav_frame_desc &d = query.frame;
			int32_t id = d.stream_id;
			if (id < 0 || id >= BSREADER_MAX_STREAMS) {
				/* Not a stream of ours: nothing to deliver. */
				errno = EINVAL;
				result = -1;
			} else {
				stream_state &s = g_reader.streams[id];
				frame->stream_id = id;
				frame->stream_end = (d.pic_type & IAV_PIC_STREAM_END) ? 1 : 0;
				frame->stream_type = d.stream_type;
				frame->data = nullptr;
				frame->size = 0;
				// Only four bits are kept, matching the loops over streams 0 to 3 in
				// recover_encoder.
				if (id < 4)
					g_reader.active_mask |= 1 << id;
				if (frame->stream_end) {
					printf("fetch_one_frame, %d stream_end!\n", id);
					g_reader.active_mask = 0;
					// Frame numbers are expected to run from 1 after a restart, so the continuity
					// check must compare the next one with 0.
					s.last_frame_num = 0;
					s.ended = 1;
				} else if (d.data_offset >= g_reader.partition_map_length / 2 ||
					   d.data_offset + d.size > g_reader.partition_map_length || d.size < 5) {
					/* Never read outside the mapping (a broken descriptor). */
					printf("[%X] descriptor out of the partition, offset %llu size %u\n", id,
					       static_cast<unsigned long long>(d.data_offset), d.size);
					errno = EINVAL;
					result = -1;
				} else {
					// The frame starts in the first half of the mapping and ends within the
					// second. With a 4 MB partition, 3000 bytes starting 1000 bytes before its end
					// are read in one piece. The minimum of 5 bytes covers the first bytes that
					// the checks and messages below read.
					const uint8_t *data = g_reader.partition + d.data_offset;
					frame->data = data;
					frame->size = static_cast<int32_t>(d.size);
					int32_t num = static_cast<int32_t>(d.frame_num);
					switch (d.stream_type) {
					case BSREADER_TYPE_H265:
						// A gap is only logged: after frame 41, number 43 prints the message,
						// becomes the new reference and is still delivered.
						if (num - s.last_frame_num != 1)
							printf(" H.265 [%llu] - [%d] BSB overflow!\n",
							       static_cast<unsigned long long>(d.frame_num), s.last_frame_num);
						s.last_frame_num = num;
						if (h26x_start_bad(data)) {
							printf("[%X] !H265 num=%d:%d, %2X %2X %2X %2X %2X\n", id, s.frame_count, num,
							       data[0], data[1], data[2], data[3], data[4]);
							arm_error_counter();
						}
						// H.265 frames are counted by frame number, so further descriptors
						// carrying the number counted last do not add to frame_count.
						if (static_cast<int64_t>(d.frame_num) != s.last_h265_counted) {
							s.last_h265_counted = static_cast<int64_t>(d.frame_num);
							s.frame_count++;
						}
						break;
					case BSREADER_TYPE_MJPEG:
						if (num - s.last_frame_num != 1)
							printf(" MJPEG [%llu] - [%d]  BSB overflow!\n",
							       static_cast<unsigned long long>(d.frame_num), s.last_frame_num);
						s.last_frame_num = num;
						// A JPEG image starts with the marker bytes FF D8; only the first one is
						// tested.
						if (data[0] != 0xFF) {
							printf("[%X] !JPEG num=%d:%d, %2X %2X %2X %2X\n", id, s.frame_count, num, data[0],
							       data[1], data[2], data[3]);
							arm_error_counter();
						}
						s.frame_count++;
						break;
					case BSREADER_TYPE_H264:
						if (num - s.last_frame_num != 1)
							printf(" H.264(%d) [%llu] - [%d] BSB overflow!\n", id,
							       static_cast<unsigned long long>(d.frame_num), s.last_frame_num);
						s.last_frame_num = num;
						if (h26x_start_bad(data)) {
							printf("[%X] !H264 num=%d:%d, %2X %2X %2X %2X %2X\n", id, s.frame_count, num,
							       data[0], data[1], data[2], data[3], data[4]);
							arm_error_counter();
						}
						s.frame_count++;
						break;
					default:
						s.frame_count++;
						break;
					}
				}
			}
		}
	}

	/* Recovery check. */
	if (g_force_recovery.load() == BSREADER_FORCE_RECOVERY)
		g_reader.error_counter = BSREADER_FORCE_RECOVERY;
	// This check runs whatever the fetch gave, so an armed counter also advances on fetches that
	// found no frame.
	if (g_reader.error_counter < 1)
		return result;
	printf("[%d] DATA ERROR!!! Attempt to recover %d...........\n", __LINE__, g_reader.error_counter);
	// With a limit of N above 1, the fetch that arms the counter and the following ones return -3,
	// N - 1 times in all, and the next one recovers. A frame fetched along with a -3 is not
	// delivered.
	if (g_reader.error_counter < BSREADER_FORCE_RECOVERY) {
		g_reader.error_counter++;
		return -3;
	}
	recover_encoder();
	// Recovery does not change the result: a frame fetched in this same call still goes to the
	// callback.
	return result;
}

/* ================================ "bs_dispatcher" ================================ */

namespace {

void *dispatcher_main(void *)
{
	pthread_setname_np(pthread_self(), "bs_dispatcher");
	printf("%s,[%d]-Create thread, pid:%4lu\n", BSREADER_SOURCE, __LINE__, static_cast<unsigned long>(gettid()));
	fflush(stdout);
	/* Each stream keeps its own 200 ms pace: with one shared pace, a
	 * stream whose frames always come just after another MJPEG stream's
	 * (both paced off the same sensor) would never get a snapshot. */
	int64_t last_newest[BSREADER_MAX_STREAMS];
	bool started = false;
	while (!g_reader.stop.load()) {
		bsreader_frame frame{};
		int32_t r = fetch_one_frame(&frame);
		if (r < 0) {
			// EAGAIN only means that no frame is waiting, so it is not reported.
			if (r == -1 && errno != EAGAIN)
				perror("fetch one frame failed");
			// Every negative result waits 10 ms, which keeps the loop from spinning while the
			// encoder is idle. It also bounds how soon a stop request is noticed here.
			usleep(10 * 1000);
			continue;
		}
		int64_t now = common_get_monotonic_us();
		if (!started) {
			// The pace starts at the first frame fetched, so no snapshot is due in the first 200
			// ms after it.
			std::fill(std::begin(last_newest), std::end(last_newest), now);
			started = true;
		}
		// An end marker goes on to the callback as size 0 with a null pointer.
		int32_t size = frame.stream_end ? 0 : frame.size;
		const uint8_t *data = frame.data;
		/* Nothing after the reader sees the chip's H.264 delimiter. */
		if (frame.stream_type == BSREADER_TYPE_H264 && size != 0) {
			// Without its delimiter such a frame would be empty, and size 0 already means end of
			// stream, so it is dropped.
			if (size <= AV_H264_DELIMITER_SIZE)
				continue;
			data += AV_H264_DELIMITER_SIZE;
			size -= AV_H264_DELIMITER_SIZE;
		}
		hal_bsreader_frame_callback callback = g_reader.frame_callback.load();
		if (!callback)
			continue;
		int64_t &paced = last_newest[frame.stream_id];
		// The times are in microseconds. For MJPEG frames at 0, 66, 132, 198 and 264 ms, the one
		// at 264 ms is the first more than 200 ms after the start; it is delivered twice, first
		// with last argument 1 and then as a normal frame with 0.
		if (frame.stream_type == BSREADER_TYPE_MJPEG && size != 0 && now - paced > 200000) {
			callback(0, frame.stream_id, data, size, now, 1);
			paced = now;
		}
		// The callback runs on this thread and delays the next fetch. It must not call init, open
		// or close: close holds open_close while it waits for this thread to end. The pointer
		// leads into the mapping, which a later init removes.
		callback(0, frame.stream_id, data, size, now, 0);
	}
	return nullptr;
}

} // namespace

/* ================================ open / close ================================ */

int32_t hal_bsreader_init(const hal_bsreader_config *config)
{
	if (!config || config->stream_count < 1 || config->stream_count > BSREADER_MAX_STREAMS)
		return -1;
	std::lock_guard guard(g_reader.open_close);
	if (g_reader.opened) {
		printf("bsreader not closed, cannot reinit\n");
		return -1;
	}
	/* A new configuration starts afresh: the driver side an earlier open
	 * kept belongs to the old descriptor, which its owner may have closed. */
	if (g_reader.partition) {
		// If unmapping fails, the old mapping and configuration stay as they were and the caller
		// gets -1.
		if (dev_munmap(const_cast<uint8_t *>(g_reader.partition), g_reader.partition_map_length) < 0) {
			perror("munmap bitstream partition");
			return -1;
		}
		g_reader.partition = nullptr;
		g_reader.partition_map_length = 0;
	}
	g_reader.iav_fd = -1;
	g_reader.config = *config;
	g_reader.configured = true;
	return 0;
}

int32_t hal_bsreader_open(hal_bsreader_frame_callback frame_callback, hal_bsreader_error_callback)
{
	std::lock_guard guard(g_reader.open_close);
	// Stored before the opened check, so a call on an open reader returns -1 but still switches
	// the running dispatcher to the new callback.
	g_reader.frame_callback = frame_callback;
	printf("%s-%s[%d] ...hal_bsreader_open\n", BSREADER_SOURCE, __func__, __LINE__);
	if (g_reader.opened) {
		printf("already opened\n");
		return -1;
	}
	if (init_iav_internal() < 0)
		return -3;

	// The previous close left stop set; the new thread would end at once if this were not cleared
	// before it starts.
	g_reader.stop = false;
	if (pthread_create(&g_reader.thread, nullptr, dispatcher_main, nullptr) != 0) {
		perror("main thread create failed");
		printf("create working thread error \n");
		return -1;
	}
	// A priority of 0 or less leaves the thread with default scheduling.
	int32_t want = g_rt_priority.load();
	if (want > 0) {
		sched_param param{};
		param.sched_priority = want;
		int err = pthread_setschedparam(g_reader.thread, SCHED_RR, &param);
		if (err == EPERM) {
			/* Without CAP_SYS_NICE the frames still flow, only with less
			 * headroom against other load. */
			printf("bs_dispatcher: real-time priority refused (no CAP_SYS_NICE), running at normal priority\n");
		} else {
			if (err != 0) {
				errno = err;
				perror("pthread_setschedparam");
			}
			// The priority is read back instead of relying on the return code alone. On a mismatch
			// the thread is stopped and joined before returning, so a failed open leaves no
			// dispatcher behind.
			int policy = 0;
			sched_param got{};
			pthread_getschedparam(g_reader.thread, &policy, &got);
			if (got.sched_priority != want) {
				printf("set realtime schedule error \n");
				printf("create working thread error \n");
				g_reader.stop = true;
				pthread_join(g_reader.thread, nullptr);
				printf("%s-%s[%d] ...hal_bsreader_open\n", BSREADER_SOURCE, __func__, __LINE__);
				return -1;
			}
		}
	}
	g_reader.opened = true;
	fflush(stdout);
	return 0;
}

int32_t hal_bsreader_close(void)
{
	std::lock_guard guard(g_reader.open_close);
	if (!g_reader.opened) {
		printf("has not opened, cannot close\n");
		return -1;
	}
	// The thread sees the flag at the top of its loop, so a frame already in hand is finished
	// before the join returns.
	g_reader.stop = true;
	if (pthread_join(g_reader.thread, nullptr) != 0) {
		perror("pthread_cancel bsreader main");
		perror("pthread_cancel bsreader main");
	}
	g_reader.opened = false;
	return 0;
}

/* ================================ others ================================ */

void hal_bsreader_set_force_recovery(int32_t value)
{
	// Takes effect at the next fetch, and only when value equals BSREADER_FORCE_RECOVERY; other
	// values have no effect.
	g_force_recovery = value;
}

int32_t hal_bsreader_yuv_data_size(void)
{
	return 56;
}

void hal_bsreader_test_set_system(bsreader_system_function function)
{
	// A null function brings back the real system().
	g_system = function;
}

void hal_bsreader_test_set_rt_priority(int32_t priority)
{
	// Read when the reader is opened, so a running dispatcher keeps its priority.
	g_rt_priority = priority;
}

void hal_bsreader_test_reset(void)
{
	std::lock_guard guard(g_reader.open_close);
	// A running dispatcher uses these fields without a lock, so an open reader is left untouched.
	if (g_reader.opened)
		return;
	if (g_reader.partition)
		dev_munmap(const_cast<uint8_t *>(g_reader.partition), g_reader.partition_map_length);
	g_reader.partition = nullptr;
	g_reader.partition_map_length = 0;
	g_reader.iav_fd = -1;
	// The per-stream records are not cleared here; the next fetch does it because of this flag.
	g_reader.first_fetch = true;
	g_reader.active_mask = 0;
	g_reader.error_counter = -1;
	g_reader.frame_callback = nullptr;
	g_force_recovery = 0;
}
