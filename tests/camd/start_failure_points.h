/*
 * start_failure_points.h - helpers of the failure-point loops over the
 * daemon's start-ups: what a start may leave behind in the process, and the
 * distinct device calls a clean start makes.
 */
#ifndef TESTS_CAMD_START_FAILURE_POINTS_H
#define TESTS_CAMD_START_FAILURE_POINTS_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace start_failure_points {

inline size_t entries(const char *dir)
{
	size_t n = 0;
	if (DIR *d = opendir(dir)) {
		while (readdir(d))
			++n;
		closedir(d);
	}
	return n;
}

inline size_t lines(const char *path)
{
	std::ifstream f(path);
	std::string line;
	size_t n = 0;
	while (std::getline(f, line))
		++n;
	return n;
}

/* Descriptors, threads and mappings of this process. */
struct footprint {
	size_t fds, threads, maps;
	static footprint now()
	{
		return {entries("/proc/self/fd"), entries("/proc/self/task"), lines("/proc/self/maps")};
	}
};

inline std::ostream &operator<<(std::ostream &o, const footprint &f)
{
	return o << f.fds << " descriptors, " << f.threads << " threads, " << f.maps << " mappings";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define START_FAILURE_MAPS_COUNTED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define START_FAILURE_MAPS_COUNTED 0
#endif
#endif
#ifndef START_FAILURE_MAPS_COUNTED
#define START_FAILURE_MAPS_COUNTED 1
#endif

/* Waits until the process is back to `before` (helper threads of a stopped
 * module may still be on their way out). Fewer is no leak: `before` may
 * hold a descriptor or thread of the sanitizer's own that has gone since,
 * and a leak still shows as the count grows over the callers' rounds.
 * Mappings may be fewer too: a module may keep a mapping from one start to
 * the next, which a failed start releases.
 * Under a sanitizer they are not counted: its allocator maps regions of its
 * own as the heap grows (its leak check covers what a start leaves). */
inline testing::AssertionResult back_to(const footprint &before)
{
	using namespace std::chrono;
	auto ok = [&](const footprint &f) {
		return f.fds <= before.fds && f.threads <= before.threads &&
		       (!START_FAILURE_MAPS_COUNTED || f.maps <= before.maps);
	};
	const auto end = steady_clock::now() + seconds(20);
	footprint f = footprint::now();
	while (!ok(f) && steady_clock::now() < end) {
		std::this_thread::sleep_for(milliseconds(20));
		f = footprint::now();
	}
	if (ok(f))
		return testing::AssertionSuccess();
	return testing::AssertionFailure() << "left " << f << ", had " << before;
}

struct call_log {
	std::mutex lock;
	std::vector<std::pair<int, unsigned long>> calls;
	bool recording = false;
	const plat_ops *base = nullptr;
};

inline call_log &log()
{
	static call_log l;
	return l;
}

inline void note(int op, unsigned long request)
{
	std::lock_guard g(log().lock);
	if (log().recording)
		log().calls.emplace_back(op, request);
}

/* Passes every call on to the table that was in force, noting its kind. */
inline const plat_ops recorder = {
	.open = [](const char *p, int f, mode_t m) { note(0, 0); return log().base->open(p, f, m); },
	.close = [](int fd) { note(1, 0); return log().base->close(fd); },
	.ioctl = [](int fd, unsigned long r, unsigned long a) { note(2, r); return log().base->ioctl(fd, r, a); },
	.read = [](int fd, void *b, size_t n) { note(3, 0); return log().base->read(fd, b, n); },
	.write = [](int fd, const void *b, size_t n) { note(4, 0); return log().base->write(fd, b, n); },
	.poll = [](pollfd *f, nfds_t n, int t) { note(5, 0); return log().base->poll(f, n, t); },
	.mmap = [](void *a, size_t l, int p, int f, int fd, off_t o) { note(6, 0); return log().base->mmap(a, l, p, f, fd, o); },
	.munmap = [](void *a, size_t l) { note(7, 0); return log().base->munmap(a, l); },
	.set_time_of_day = [](const timespec *t) { note(8, 0); return log().base->set_time_of_day(t); },
};

/* Records the device calls made through the fault seam while `start` runs,
 * then runs `stop` and puts the table back. Returns the call numbers
 * (counted from 1, as plat_test_fail_nth counts) at which a kind of call -
 * an operation, and for ioctl its request - appears for the first time. A
 * start that polls the driver in a loop makes thousands of calls of a few
 * kinds: failing each kind once covers every way the start can meet a
 * failing driver, in a bounded time. */
template <class Start, class Stop>
std::vector<unsigned> first_calls_of_each_kind(Start start, Stop stop)
{
	{
		std::lock_guard g(log().lock);
		log().calls.clear();
		log().recording = true;
	}
	log().base = plat_test_set_ops(&recorder);
	start();
	std::vector<std::pair<int, unsigned long>> seen;
	{
		std::lock_guard g(log().lock);
		log().recording = false;
		seen = log().calls;
	}
	stop();
	plat_test_set_ops(log().base);
	std::set<std::pair<int, unsigned long>> kinds;
	std::vector<unsigned> points;
	for (size_t i = 0; i < seen.size(); ++i)
		if (kinds.insert(seen[i]).second)
			points.push_back(static_cast<unsigned>(i + 1));
	return points;
}

} // namespace start_failure_points

#endif
