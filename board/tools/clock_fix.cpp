/*
 * clock_fix.cpp - preloaded ahead of libfaketime on the board.
 *
 * libfaketime (0.9.10) answers an absolute clock_nanosleep on CLOCK_MONOTONIC
 * with EINVAL when told not to fake the monotonic clock, which the board
 * needs (a time set on the board must not make timers jump). Python's
 * time.sleep and other programs sleep that way. Sleeps on any clock but the
 * wall clock go straight to the kernel; wall-clock sleeps go to libfaketime,
 * which knows the board's offset.
 *
 * It also moves the absolute deadline of every timerfd by the board's
 * offset, whatever the timer's clock: after a time set forward a monotonic
 * timer's deadline lies in the past and it fires at every poll (the audio
 * device's 20 ms tick then kept a core busy), after one set back it fires
 * that much late. Timers on any clock but the wall clock are set and read
 * by the kernel alone.
 */
#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace {

bool wall_clock(clockid_t clock)
{
	return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_ALARM || clock == CLOCK_TAI;
}

/* Which descriptors are timers on a clock the board does not move (set at
 * their creation; a descriptor past the table goes to libfaketime as
 * before). */
constexpr int k_fds = 4096;
std::atomic<bool> g_kernel_timer[k_fds];

bool kernel_timer(int fd)
{
	return fd >= 0 && fd < k_fds && g_kernel_timer[fd].load(std::memory_order_relaxed);
}

/* The next definition of a symbol, looked up once. No function-local
 * static: its guard would need libstdc++, and this library is loaded into
 * every process of the board, where each extra library costs every start. */
template <typename Fn> Fn next_symbol(std::atomic<Fn> &slot, const char *name)
{
	Fn fn = slot.load(std::memory_order_acquire);
	if (fn == nullptr) {
		fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
		slot.store(fn, std::memory_order_release);
	}
	return fn;
}

using nanosleep_fn = int (*)(clockid_t, int, const struct timespec *, struct timespec *);
using create_fn = int (*)(clockid_t, int);
using settime_fn = int (*)(int, int, const struct itimerspec *, struct itimerspec *);
using gettime_fn = int (*)(int, struct itimerspec *);
std::atomic<nanosleep_fn> g_next_nanosleep;
std::atomic<create_fn> g_next_create;
std::atomic<settime_fn> g_next_settime;
std::atomic<gettime_fn> g_next_gettime;

} // namespace

extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
			       struct timespec *remain)
{
	if (!wall_clock(clock))
		return syscall(SYS_clock_nanosleep, clock, flags, request, remain) == 0 ? 0 : errno;

	const nanosleep_fn next = next_symbol(g_next_nanosleep, "clock_nanosleep");
	return next != nullptr ? next(clock, flags, request, remain) : ENOSYS;
}

extern "C" int timerfd_create(clockid_t clock, int flags)
{
	const create_fn next = next_symbol(g_next_create, "timerfd_create");
	const int fd = next != nullptr ? next(clock, flags) : static_cast<int>(syscall(SYS_timerfd_create, clock, flags));
	if (fd >= 0 && fd < k_fds)
		g_kernel_timer[fd].store(!wall_clock(clock), std::memory_order_relaxed);
	return fd;
}

extern "C" int timerfd_settime(int fd, int flags, const struct itimerspec *value, struct itimerspec *old)
{
	if (kernel_timer(fd))
		return static_cast<int>(syscall(SYS_timerfd_settime, fd, flags, value, old));
	const settime_fn next = next_symbol(g_next_settime, "timerfd_settime");
	return next != nullptr ? next(fd, flags, value, old) : static_cast<int>(syscall(SYS_timerfd_settime, fd, flags, value, old));
}

extern "C" int timerfd_gettime(int fd, struct itimerspec *value)
{
	if (kernel_timer(fd))
		return static_cast<int>(syscall(SYS_timerfd_gettime, fd, value));
	const gettime_fn next = next_symbol(g_next_gettime, "timerfd_gettime");
	return next != nullptr ? next(fd, value) : static_cast<int>(syscall(SYS_timerfd_gettime, fd, value));
}
