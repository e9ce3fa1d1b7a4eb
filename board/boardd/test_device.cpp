/*
 * test_device.cpp - /dev/board-test, a device served only for tests of the
 * device-access path (requests in platform/board_test_device.h).
 */
#include "board/boardd/boardd.h"
#include "platform/board_test_device.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

/* Guarded by the chip lock. */
struct test_state {
	unsigned opens = 0;
	// Reads now asleep in test_read, reported by the INFO request.
	unsigned readers = 0;
	// Bytes written but not yet read; test_write keeps it within BOARD_TEST_PIPE_SIZE.
	std::deque<uint8_t> pipe;
	int memfd = -1;          /* made on first open, kept for boardd's life */
	uint8_t *mem = nullptr;  /* boardd's own mapping of it */
};

test_state st;

int make_memory()
{
	if (st.memfd >= 0)
		return 0;
	int fd = memfd_create("board-test", MFD_CLOEXEC);
	if (fd < 0)
		return -errno;
	void *p = MAP_FAILED;
	if (ftruncate(fd, BOARD_TEST_MEM_SIZE) == 0)
		p = mmap(nullptr, BOARD_TEST_MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED) {
		// Saved first, because close may overwrite errno.
		int err = errno;
		close(fd);
		return -err;
	}
	// Stored only once both sizing and mapping have worked, so after a failure memfd is still -1
	// and the next open tries again.
	st.memfd = fd;
	st.mem = static_cast<uint8_t *>(p);
	return 0;
}

int test_open(board_call &, const char *, int)
{
	// Comes before the count, so a failed open leaves opens unchanged.
	int r = make_memory();
	if (r < 0)
		return r;
	st.opens++;
	return 0;
}

void test_release(board_file *)
{
	st.opens--;
}

/* The word at a valid offset of the memory area, or nullptr. */
uint32_t *word_at(uint32_t offset)
{
	// The limit is lowered by one word instead of adding 4 to offset, which keeps a huge offset
	// from wrapping past the check.
	if (offset % 4 || offset > BOARD_TEST_MEM_SIZE - 4)
		return nullptr;
	return reinterpret_cast<uint32_t *>(st.mem + offset);
}

long test_ioctl(board_call &, uint64_t request, uint64_t value, std::vector<uint8_t> &arg)
{
	switch (request) {
	case BOARD_TEST_IOC_ECHO: {
		board_test_echo e;
		memcpy(&e, arg.data(), sizeof(e));
		e.seq++;
		memcpy(arg.data(), &e, sizeof(e));
		return 0;
	}
	case BOARD_TEST_IOC_DOUBLE:
		// The doubled value must fit a positive int: 1073741823 gives 2147483646, while 1073741824
		// is refused.
		return value <= INT_MAX / 2 ? static_cast<long>(value * 2) : -EINVAL;
	case BOARD_TEST_IOC_PEEK:
	case BOARD_TEST_IOC_POKE: {
		board_test_word w;
		memcpy(&w, arg.data(), sizeof(w));
		uint32_t *p = word_at(w.offset);
		if (!p)
			return -EINVAL;
		// Atomic because a process that mapped the memory through test_mmap may touch the same
		// word. A poke then goes on to the load and returns what it reads back.
		if (request == BOARD_TEST_IOC_POKE)
			__atomic_store_n(p, w.value, __ATOMIC_SEQ_CST);
		w.value = __atomic_load_n(p, __ATOMIC_SEQ_CST);
		memcpy(arg.data(), &w, sizeof(w));
		return 0;
	}
	case BOARD_TEST_IOC_INFO: {
		board_test_info i{st.opens, static_cast<uint32_t>(st.pipe.size()), st.readers, 0};
		memcpy(arg.data(), &i, sizeof(i));
		return 0;
	}
	default:
		return -ENOTTY;
	}
}

long test_read(board_call &c, std::span<uint8_t> buf)
{
	if (st.pipe.empty()) {
		if (c.file->flags & O_NONBLOCK)
			return -EAGAIN;
		st.readers++;
		int r = board_wait(c, -1, [] { return !st.pipe.empty(); });
		// Taken back before the result is checked, so a failed wait does not leave the count too
		// high.
		st.readers--;
		if (r < 0)
			return r;
	}
	// A short read is normal: with 3 bytes queued and room for 10, it returns 3 without waiting
	// for more.
	size_t n = std::min(buf.size(), st.pipe.size());
	std::copy_n(st.pipe.begin(), n, buf.begin());
	st.pipe.erase(st.pipe.begin(), st.pipe.begin() + n);
	// Space was freed, which a writer waiting in test_write needs to hear about.
	board_notify();
	return static_cast<long>(n);
}

long test_write(board_call &c, std::span<const uint8_t> buf)
{
	auto room = [] { return BOARD_TEST_PIPE_SIZE - st.pipe.size(); };
	if (room() == 0) {
		if (c.file->flags & O_NONBLOCK)
			return -EAGAIN;
		int r = board_wait(c, -1, [&] { return room() > 0; });
		if (r < 0)
			return r;
	}
	// Takes only what fits, so a caller offering 10 bytes with 3 free gets 3 back and must send
	// the rest again.
	size_t n = std::min(buf.size(), room());
	st.pipe.insert(st.pipe.end(), buf.begin(), buf.begin() + n);
	board_notify();
	return static_cast<long>(n);
}

short test_poll(board_file *, short)
{
	short ready = 0;
	if (!st.pipe.empty())
		ready |= POLLIN | POLLRDNORM;
	if (st.pipe.size() < BOARD_TEST_PIPE_SIZE)
		ready |= POLLOUT | POLLWRNORM;
	return ready;
}

int test_mmap(board_call &, uint64_t offset, uint64_t length, int, board_map *out)
{
	// The offset is tested against the size first, so the subtraction cannot go below zero.
	if (offset % 4096 || offset >= BOARD_TEST_MEM_SIZE || length > BOARD_TEST_MEM_SIZE - offset)
		return -EINVAL;
	*out = board_map{st.memfd, offset};
	return 0;
}

} // namespace

// A const object at namespace scope is otherwise local to its source; this declaration lets the
// device table refer to it.
extern const board_device board_test_device;
const board_device board_test_device = {
	.name = "board-test",
	.open = test_open,
	.release = test_release,
	.ioctl = test_ioctl,
	.read = test_read,
	.write = test_write,
	.poll = test_poll,
	.mmap = test_mmap,
};
