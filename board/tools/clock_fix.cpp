/*
 * clock_fix.cpp - preloaded ahead of libfaketime on the board.
 *
 * libfaketime (0.9.10) answers an absolute clock_nanosleep on CLOCK_MONOTONIC
 * with EINVAL when told not to fake the monotonic clock, which the board
 * needs (a time set on the board must not make timers jump). Python's
 * time.sleep and other programs sleep that way. Sleeps on any clock but the
 * wall clock go straight to the kernel; wall-clock sleeps go to libfaketime,
 * which knows the board's offset.
 */
#include <cerrno>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

extern "C" int clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
			       struct timespec *remain)
{
	if (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_ALARM && clock != CLOCK_TAI)
		return syscall(SYS_clock_nanosleep, clock, flags, request, remain) == 0 ? 0 : errno;

	using next_fn = int (*)(clockid_t, int, const struct timespec *, struct timespec *);
	static const next_fn next = reinterpret_cast<next_fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
	return next != nullptr ? next(clock, flags, request, remain) : ENOSYS;
}
