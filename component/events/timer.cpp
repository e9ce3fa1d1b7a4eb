/*
 * Runs a fixed set of count-downs on one thread, which wakes for the nearest time it has noted, or
 * after a second at most, and reports each expiry as a trigger. Setting a timer changes it under
 * the module's mutex and notifies the thread, which holds that mutex through a whole pass and
 * gives it up only while waiting. The global pointer is published once the module is complete and
 * withdrawn before the thread is stopped.
 */
#include "component/events/timer.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "common_functions/common_function.h"
#include "common_functions/common_log.h"
#include "component/events/event_manager.h"
#include "platform/platform.h"

namespace {

struct event_timer {
	/* Atomics: the remaining-time query reads them without the mutex. */
	std::atomic<int64_t> duration{0};
	std::atomic<int64_t> deadline{0};
	int64_t pulse_end = 0;
};

struct timer_module {
	bool stop = false;
	std::mutex mu;
	std::condition_variable cv;
	std::thread thread;
	int32_t count = 0;
	std::unique_ptr<event_timer[]> timers;
};

std::atomic<timer_module *> g_timers{nullptr};
std::mutex g_timers_life;

// Runs with mu held, so nothing that TriggerH calls on this thread may lock mu again: the mutex is
// not recursive.
void report(int32_t index, int32_t status, int32_t force)
{
	TriggerH(TIMER_TRIGGER_TYPE, index, TRIGGER_KIND_ONOFF, status, 0, 0, nullptr, 0, 0, force);
}

void timer_monitor(timer_module *m)
{
	pthread_setname_np(pthread_self(), "timer_monitor");
	CAMD_LOG(CLOG_INFO, "Create thread, pid:%4lu\n", static_cast<unsigned long>(gettid()));
	std::unique_lock lk(m->mu);
	while (!m->stop) {
		const int64_t now = common_get_monotonic_us();
		int64_t wake = 0;
		auto earlier = [&](int64_t t) { wake = wake == 0 ? t : std::min(wake, t); };
		for (int32_t i = 0; i < m->count; i++) {
			event_timer &t = m->timers[i];
			if (t.pulse_end && now >= t.pulse_end) {
				report(i, 0, 0);
				t.pulse_end = 0;
				continue;
			}
			if (t.duration < 0 && t.deadline < 0) {
				t.duration = 0;
				t.deadline = 0;
				continue;
			}
			if (t.deadline > 0 && now >= t.deadline) {
				report(i, 1, 0);
				t.duration = 0;
				t.deadline = 0;
				// Microseconds, and a lower bound: this pass does not add it to wake, so the 0
				// follows on a later pass.
				t.pulse_end = now + 1500;
				continue;
			}
			const bool running = t.deadline > 0;
			if (running)
				earlier(t.deadline);
			// A pending pulse suppresses the forced 0, which would otherwise end the 1 early.
			if (t.pulse_end)
				earlier(t.pulse_end);
			else if (running)
				report(i, 0, 1);
		}
		// The clock is read again because the reports took time. A deadline 300 ms ahead is waited
		// for exactly, one 5 s ahead gives a one-second wait, and one already past starts the next
		// pass at once.
		const int64_t before = common_get_monotonic_us();
		const int64_t ahead = wake ? wake - before : 0;
		if (wake && ahead >= 1 && ahead <= 1000000)
			plat_wait_until(m->cv, lk, wake);
		else if (wake && ahead < 1)
			continue;
		else
			plat_wait_until(m->cv, lk, before + 1000000);
	}
}

} // namespace

int32_t timer_init(int32_t count)
{
	std::lock_guard life(g_timers_life);
	if (g_timers)
		return 0;
	if (count <= 0)
		return -1;
	timer_module *m;
	while (!(m = new (std::nothrow) timer_module))
		usleep(1000);
	while (!(m->timers.reset(new (std::nothrow) event_timer[count]), m->timers))
		usleep(1000);
	m->count = count;
	try {
		m->thread = std::thread(timer_monitor, m);
	} catch (...) {
		delete m;
		return -1;
	}
	g_timers = m;
	return 0;
}

void timer_close()
{
	std::lock_guard life(g_timers_life);
	timer_module *m = g_timers.exchange(nullptr);
	if (!m)
		return;
	{
		// stop is set under mu so that the monitor cannot miss it between its test and its wait;
		// the lock must be gone before the join, as the monitor needs it to leave the wait.
		std::lock_guard lk(m->mu);
		m->stop = true;
		plat_notify_all(m->cv);
	}
	m->thread.join();
	delete m;
}

int32_t timer_set_countdown(int32_t index, int64_t milliseconds)
{
	timer_module *m = g_timers;
	if (!m || index < 0 || index >= m->count)
		return -1;
	std::lock_guard lk(m->mu);
	event_timer &t = m->timers[index];
	if (milliseconds > 0) {
		t.duration = milliseconds;
		t.deadline = common_get_monotonic_us() + milliseconds * 1000;
	} else {
		t.duration = 0;
		t.deadline = 0;
		t.pulse_end = 0;
		report(index, 0, 0);
	}
	plat_notify_all(m->cv);
	return 0;
}

int32_t timer_get_status_list(timer_status *list, int32_t length)
{
	timer_module *m = g_timers;
	if (!m || !list || length <= 0)
		return -1;
	std::lock_guard lk(m->mu);
	for (int32_t i = 0; i < std::min(length, m->count); i++)
		list[i] = {m->timers[i].duration, m->timers[i].deadline};
	return 0;
}

int64_t timer_get_remaining_ms(int32_t index)
{
	timer_module *m = g_timers;
	if (!m || index < 0 || index >= m->count)
		return -1;
	const int64_t deadline = m->timers[index].deadline;
	if (deadline <= 0)
		return 0;
	const int64_t left = deadline - common_get_monotonic_us();
	return left > 0 ? left / 1000 : 0;
}
