/*
 * platform.cpp - the public device-access calls: thin wrappers over the one
 * table of back-end functions (the fault seam), which tests may replace or
 * make fail.
 */
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

#ifdef CAMD_PLATFORM_BOARD
constexpr const plat_ops *builtin_ops = &plat_board_ops;
#else
constexpr const plat_ops *builtin_ops = &plat_device_ops;
#endif

std::atomic<const plat_ops *> g_ops{builtin_ops};

/* Armed fault: calls left before the failing one (0: disarmed). */
std::atomic<unsigned> g_fail_countdown{0};
std::atomic<int> g_fail_errno{0};
std::atomic<int> g_fault_fired{0};

bool fault_fires()
{
	unsigned n = g_fail_countdown.load(std::memory_order_relaxed);
	while (n > 0) {
		if (g_fail_countdown.compare_exchange_weak(n, n - 1)) {
			if (n != 1)
				return false;
			g_fault_fired.store(1);
			errno = g_fail_errno.load();
			return true;
		}
	}
	return false;
}

const plat_ops *ops()
{
	return g_ops.load(std::memory_order_acquire);
}

} // namespace

int dev_open(const char *path, int flags, mode_t mode)
{
	if (fault_fires())
		return -1;
	return ops()->open(path, flags, mode);
}

int dev_close(int fd)
{
	/* close(2) releases the descriptor even when it reports an error. */
	if (fault_fires()) {
		int err = errno;
		ops()->close(fd);
		errno = err;
		return -1;
	}
	return ops()->close(fd);
}

int dev_ioctl(int fd, unsigned long request, ...)
{
	/* Like ioctl(2): the optional third argument is taken as one word. */
	va_list ap;
	va_start(ap, request);
	unsigned long arg = va_arg(ap, unsigned long);
	va_end(ap);
	if (fault_fires())
		return -1;
	return ops()->ioctl(fd, request, arg);
}

ssize_t dev_read(int fd, void *buf, size_t count)
{
	if (fault_fires())
		return -1;
	return ops()->read(fd, buf, count);
}

ssize_t dev_write(int fd, const void *buf, size_t count)
{
	if (fault_fires())
		return -1;
	return ops()->write(fd, buf, count);
}

int dev_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
	if (fault_fires())
		return -1;
	return ops()->poll(fds, nfds, timeout);
}

void *dev_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
	if (fault_fires())
		return MAP_FAILED;
	return ops()->mmap(addr, length, prot, flags, fd, offset);
}

int dev_munmap(void *addr, size_t length)
{
	if (fault_fires())
		return -1;
	return ops()->munmap(addr, length);
}

int plat_set_time_of_day(struct timespec ts)
{
	if (fault_fires())
		return -1;
	return ops()->set_time_of_day(&ts);
}

void plat_settle(int ms)
{
#ifdef CAMD_PLATFORM_BOARD
	/* The board's settle time, read at each pause: a test may change it
	 * between two starts of camd. */
	if (FILE *f = fopen("/run/board/settle", "re")) {
		int cap;
		if (fscanf(f, "%d", &cap) == 1 && cap >= 0)
			ms = std::min(ms, cap);
		fclose(f);
	}
#endif
	if (ms <= 0)
		return;
	struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&left, &left) < 0 && errno == EINTR) {
	}
}

const struct plat_ops *plat_test_set_ops(const struct plat_ops *table)
{
	return g_ops.exchange(table ? table : builtin_ops);
}

void plat_test_fail_nth(unsigned nth, int err)
{
	g_fault_fired.store(0);
	g_fail_errno.store(err);
	g_fail_countdown.store(nth);
}

int plat_test_fault_fired(void)
{
	return g_fault_fired.load();
}
