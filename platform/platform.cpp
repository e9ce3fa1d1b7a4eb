/*
 * platform.cpp - the public device-access calls: thin wrappers over the one
 * table of back-end functions (the fault seam), which tests may replace or
 * make fail.
 */
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <list>
#include <vector>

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

/* ---- clock ---- */

namespace {

int64_t clock_us(clockid_t id)
{
	struct timespec ts;
	clock_gettime(id, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

/* A thread blocked on the test clock: a sleeper (cv null, woken through
 * its own condition variable `own`), a poller (both null, looking at the
 * time between slices) or a waiter on the caller's cv and mutex. An
 * advance that wakes a waiter takes its mutex before notifying (so the
 * wake-up cannot fall between the waiter's look at the time and its wait)
 * without holding `mu`; `busy` keeps the entry, and so the pointers, alive
 * meanwhile. */
struct clock_waiter {
	std::condition_variable *cv;
	std::mutex *m;
	std::condition_variable *own;
	int64_t deadline;
	int busy;
	bool woken;   /* notified through plat_notify_all: running again */
};

struct test_clock {
	std::atomic<bool> on{false};
	std::atomic<int64_t> mono{0};
	std::atomic<int64_t> wall_offset{0}; /* wall = mono + offset */
	std::mutex mu;			     /* guards the list; taken after a waiter's mutex */
	/* A driver waiting for waiters, and an entry's busy dropping to 0.
	 * Sleepers wait on their own: one wake-up for each that is due, not
	 * one for every sleeper at every step and every new wait. */
	std::condition_variable tick;
	std::list<clock_waiter *> waiters;
};

/* Never destroyed: a thread that lives as long as the process (a module's
 * sweeper) may still be leaving a wait on the test clock while exit runs
 * the destructors. */
test_clock &g_clock = *new test_clock;

/* Wakes the entries due (all of them when `all`). */
void wake_due(bool all)
{
	std::vector<clock_waiter *> due;
	{
		std::lock_guard l(g_clock.mu);
		for (clock_waiter *w : g_clock.waiters)
			if (all || w->deadline <= g_clock.mono.load()) {
				if (w->cv) {
					w->busy++;
					due.push_back(w);
				} else if (w->own) {
					w->own->notify_one();
				}
			}
	}
	for (clock_waiter *w : due) {
		std::lock_guard m(*w->m);
		w->cv->notify_all();
	}
	std::lock_guard l(g_clock.mu);
	for (clock_waiter *w : due)
		w->busy--;
	if (!due.empty())
		g_clock.tick.notify_all();
}

} // namespace

int64_t plat_mono_us(void)
{
	if (g_clock.on.load(std::memory_order_acquire))
		return g_clock.mono.load();
	return clock_us(CLOCK_MONOTONIC);
}

int64_t plat_wall_us(void)
{
	if (g_clock.on.load(std::memory_order_acquire))
		return g_clock.mono.load() + g_clock.wall_offset.load();
	return clock_us(CLOCK_REALTIME);
}

time_t plat_wall_time(void)
{
	const int64_t us = plat_wall_us();
	return static_cast<time_t>(us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000));
}

void plat_sleep_us(int64_t us)
{
	if (us <= 0)
		return;
	if (!g_clock.on.load(std::memory_order_acquire)) {
		struct timespec left = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
		while (nanosleep(&left, &left) < 0 && errno == EINTR) {
		}
		return;
	}
	std::condition_variable own;
	std::unique_lock l(g_clock.mu);
	clock_waiter w{nullptr, nullptr, &own, g_clock.mono.load() + us, 0, false};
	g_clock.waiters.push_back(&w);
	g_clock.tick.notify_all();
	own.wait(l, [&] { return g_clock.mono.load() >= w.deadline || !g_clock.on.load(); });
	g_clock.waiters.remove(&w);
}

bool plat_wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, int64_t deadline_us)
{
	if (!g_clock.on.load(std::memory_order_acquire)) {
		/* Far deadlines are cut to a day: the standard wait converts to
		 * nanoseconds, which INT64_MAX microseconds would overflow. */
		const int64_t now = clock_us(CLOCK_MONOTONIC);
		if (deadline_us <= now)
			return false;
		const int64_t until = deadline_us - now > 86400000000LL ? now + 86400000000LL : deadline_us;
		cv.wait_until(lk, std::chrono::steady_clock::time_point(std::chrono::microseconds(until)));
		return clock_us(CLOCK_MONOTONIC) < deadline_us;
	}
	clock_waiter w{&cv, lk.mutex(), nullptr, deadline_us, 0, false};
	{
		std::lock_guard l(g_clock.mu);
		if (g_clock.mono.load() >= deadline_us)
			return false;
		g_clock.waiters.push_back(&w);
		g_clock.tick.notify_all();
	}
	cv.wait(lk);
	/* Leave the list without lk: an advance may be waiting for it. */
	lk.unlock();
	{
		std::unique_lock l(g_clock.mu);
		g_clock.tick.wait(l, [&] { return w.busy == 0; });
		g_clock.waiters.remove(&w);
	}
	lk.lock();
	return plat_mono_us() < deadline_us;
}

void plat_notify_all(std::condition_variable &cv)
{
	if (g_clock.on.load(std::memory_order_acquire)) {
		std::lock_guard l(g_clock.mu);
		for (clock_waiter *w : g_clock.waiters)
			if (w->cv == &cv)
				w->woken = true;
	}
	cv.notify_all();
}

int plat_poll_until(struct pollfd *fds, nfds_t nfds, int64_t deadline_us)
{
	if (!g_clock.on.load(std::memory_order_acquire)) {
		if (deadline_us == INT64_MAX)
			return poll(fds, nfds, -1);
		const int64_t left = deadline_us - clock_us(CLOCK_MONOTONIC);
		const int64_t ms = left <= 0 ? 0 : std::min<int64_t>((left + 999) / 1000, INT_MAX);
		return poll(fds, nfds, static_cast<int>(ms));
	}
	/* A descriptor ready at once, or a deadline passed: no wait. */
	int rc = poll(fds, nfds, 0);
	if (rc != 0 || g_clock.mono.load() >= deadline_us)
		return rc;
	clock_waiter w{nullptr, nullptr, nullptr, deadline_us, 0, false};
	{
		std::lock_guard l(g_clock.mu);
		g_clock.waiters.push_back(&w);
		g_clock.tick.notify_all();
	}
	/* The kernel cannot see the test clock: look at it between slices. */
	while ((rc = poll(fds, nfds, 2)) == 0 && g_clock.on.load(std::memory_order_acquire) &&
	       g_clock.mono.load() < deadline_us) {
	}
	std::lock_guard l(g_clock.mu);
	g_clock.waiters.remove(&w);
	return rc;
}

void plat_test_clock_install(int64_t mono_us, int64_t wall_us)
{
	g_clock.mono.store(mono_us);
	g_clock.wall_offset.store(wall_us - mono_us);
	g_clock.on.store(true, std::memory_order_release);
}

void plat_test_clock_remove(void)
{
	g_clock.on.store(false, std::memory_order_release);
	wake_due(true);
}

void plat_test_clock_advance_us(int64_t us)
{
	{
		std::lock_guard l(g_clock.mu);
		g_clock.mono.fetch_add(us);
	}
	wake_due(false);
}

void plat_test_clock_set_wall_us(int64_t wall_us)
{
	g_clock.wall_offset.store(wall_us - g_clock.mono.load());
}

namespace {

/* Entries still waiting for a time to come (those already passed are on
 * their way out). Called with mu held. */
int blocked_waiters()
{
	int n = 0;
	for (const clock_waiter *w : g_clock.waiters)
		n += !w->woken && w->deadline > g_clock.mono.load();
	return n;
}

/* The earliest deadline still to come. Called with mu held. */
int64_t next_deadline()
{
	int64_t next = INT64_MAX;
	for (const clock_waiter *w : g_clock.waiters)
		if (!w->woken && w->deadline > g_clock.mono.load())
			next = std::min(next, w->deadline);
	return next;
}

} // namespace

int plat_test_clock_waiters(void)
{
	std::lock_guard l(g_clock.mu);
	return blocked_waiters();
}

int64_t plat_test_clock_next_deadline_us(void)
{
	std::lock_guard l(g_clock.mu);
	return next_deadline();
}

int plat_test_clock_step(int n)
{
	{
		std::lock_guard l(g_clock.mu);
		const int64_t next = next_deadline();
		if (blocked_waiters() < n || next == INT64_MAX)
			return 0;
		g_clock.mono.store(next);
	}
	wake_due(false);
	return 1;
}

int plat_test_clock_await_waiters(int n, int limit_ms)
{
	std::unique_lock l(g_clock.mu);
	return g_clock.tick.wait_for(l, std::chrono::milliseconds(limit_ms), [&] { return blocked_waiters() >= n; });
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
