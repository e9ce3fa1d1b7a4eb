/*
 * running_test_clock.h - the platform's test clock driven for an engine
 * under test: whenever the engine's threads and the test's own are all
 * blocked on the clock, it moves to the earliest deadline. Timed code then
 * runs in milliseconds yet sees exactly the times it asked for, however
 * slow or loaded the machine.
 *
 * The test's thread takes part: time moves only while it too waits on the
 * clock (plat_sleep_us, an engine call that waits, or plat_wait_until on a
 * condition variable notified with plat_notify_all), never while it acts.
 * A test wait on the clock that is never satisfied ends at its deadline in
 * test time, at once.
 */
#ifndef TESTS_LIB_RUNNING_TEST_CLOCK_H
#define TESTS_LIB_RUNNING_TEST_CLOCK_H

#include "platform/platform.h"

#include <sched.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

class running_test_clock {
public:
	/* Installs the test clock (at mono_us, wall_us) for an engine of
	 * `engine_threads` threads; start it before the engine and let it go
	 * after the engine has stopped. */
	explicit running_test_clock(int engine_threads, int64_t mono_us = 1000000000000LL,
				    int64_t wall_us = 1700000000000000LL)
		: threads_(engine_threads + 1)
	{
		start(mono_us, wall_us);
	}
	/* For an engine whose threads come and go (started and stopped by the
	 * calls under test): its threads are those the process starts from
	 * now on, counted as they live. */
	struct live_threads_t {};
	static constexpr live_threads_t live_threads{};
	explicit running_test_clock(live_threads_t, int64_t mono_us = 1000000000000LL,
				    int64_t wall_us = 1700000000000000LL)
		: threads_(0), live_(true), base_tasks_(settled_tasks())
	{
		start(mono_us, wall_us);
	}
	~running_test_clock()
	{
		stop_ = true;
		driver_.join();
		plat_test_clock_remove();
		sched_setaffinity(0, sizeof cpus_, &cpus_);
	}
	/* Another thread of the engine's (or of the test's) starts or ends. */
	void set_engine_threads(int n) { threads_ = n + 1; }
	/* Live counting: whether the test's thread takes part. It does not
	 * while it joins the engine's threads (a stop), which may need time
	 * to move meanwhile. */
	void set_test_thread_takes_part(bool yes) { test_takes_part_ = yes; }

	running_test_clock(const running_test_clock &) = delete;
	running_test_clock &operator=(const running_test_clock &) = delete;

private:
	static int tasks()
	{
		std::error_code ec;
		int n = 0;
		for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
			n++;
		return n;
	}
	/* The threads there are once a thread has been started: a sanitizer
	 * starts its own background thread with the process's first one, and
	 * that thread never waits on the clock, so it belongs to the base. */
	static int settled_tasks()
	{
		std::thread([] {}).join();
		return tasks();
	}
	/* The threads that must all wait on the clock before it moves. */
	int counted() const
	{
		if (!live_)
			return threads_.load();
		/* Less the driver; the test's thread is among the base. */
		return tasks() - base_tasks_ - 1 + (test_takes_part_.load() ? 1 : 0);
	}
	void start(int64_t mono_us, int64_t wall_us)
	{
		/* The test's thread, the driver and the engine's threads it
		 * starts from now on share the core it is on: time moves only
		 * once they all wait, so they take turns anyway, and handing
		 * the turn to another core costs several times the work done
		 * in it. */
		sched_getaffinity(0, sizeof cpus_, &cpus_);
		cpu_set_t one;
		CPU_ZERO(&one);
		if (const int cpu = sched_getcpu(); cpu >= 0) {
			CPU_SET(cpu, &one);
			sched_setaffinity(0, sizeof one, &one);
		}
		plat_test_clock_install(mono_us, wall_us);
		driver_ = std::thread([this] {
			while (!stop_.load()) {
				const int n = counted();
				/* The limit only lets the loop see stop_. */
				if (n > 0 && plat_test_clock_await_waiters(n, 20) && n == counted())
					plat_test_clock_step(n);
			}
		});
	}

	cpu_set_t cpus_; /* the test's thread's cores before */
	std::atomic<int> threads_;
	const bool live_ = false;
	const int base_tasks_ = 0;
	std::atomic<bool> test_takes_part_{true};
	std::atomic<bool> stop_{false};
	std::thread driver_;
};

/* The test clock held for the scope of a test: still, unless the test
 * moves it by hand (plat_test_clock_advance_us). */
class held_test_clock {
public:
	explicit held_test_clock(int64_t mono_us = 1000000000000LL, int64_t wall_us = 1700000000000000LL)
	{
		plat_test_clock_install(mono_us, wall_us);
	}
	~held_test_clock() { plat_test_clock_remove(); }
	held_test_clock(const held_test_clock &) = delete;
	held_test_clock &operator=(const held_test_clock &) = delete;
};

#endif
