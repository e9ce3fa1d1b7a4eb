/*
 * containers_support.h - helpers for the tests of the containers, threads,
 * pools and job queue.
 *
 * Fault injection: the test programs are linked with
 * -Wl,--wrap=malloc,--wrap=calloc,--wrap=pthread_create, so every call that
 * the library's objects make goes through the wrappers here, which fail the
 * calls the calling thread has armed and pass every other call on.
 */
#ifndef TESTS_COMMON_FUNCTIONS_CONTAINERS_SUPPORT_H
#define TESTS_COMMON_FUNCTIONS_CONTAINERS_SUPPORT_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace fault {

/* On the calling thread: let `skip` allocations (malloc and calloc) pass,
 * then fail the next `count`. */
void fail_allocations(int skip, int count);
/* The same for pthread_create. */
void fail_thread_starts(int skip, int count);
/* Calls failed on this thread since the last arming. */
int failures();
/* Disarms everything on this thread. */
void reset();

/* Disarms when it goes out of scope. */
struct scope {
	~scope() { reset(); }
};

} // namespace fault

/* The names (comm) of every thread of this process. */
std::vector<std::string> thread_names();
/* How many threads of this process carry `name`. New threads start with
 * their creator's name until they name themselves. */
int count_threads_named(const std::string &name);
/* The threads this process runs besides the ones a test starts (the test's
 * own, a sanitizer's helper). Call it before starting any. */
size_t baseline_threads();
/* True when only the baseline threads are left. */
bool only_baseline_threads_left();

/* Polls `done` every 5 ms until it holds or `limit` has passed. */
bool eventually(const std::function<bool()> &done,
		std::chrono::milliseconds limit = std::chrono::seconds(20));

/* Seconds since `start` on the monotonic clock. */
double seconds_since(std::chrono::steady_clock::time_point start);

#endif
