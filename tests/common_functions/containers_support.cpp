/*
 * containers_support.cpp - fault-injection wrappers and thread-name helpers.
 */
#include "containers_support.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <thread>

extern "C" {
// Linking with --wrap=malloc sends plain malloc calls to __wrap_malloc and binds __real_malloc to
// the allocator's own function. The wrappers must therefore call the __real_ names, as a plain
// malloc call could come straight back to them.
void *__real_malloc(size_t bytes);
void *__real_calloc(size_t count, size_t bytes);
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
			  void *arg);
}

namespace {

struct arming {
	int skip = 0;
	int count = 0;
};

// Being per thread, these need no locking, and a newly started thread begins disarmed whatever its
// creator has armed.
thread_local arming alloc_arm;
thread_local arming start_arm;
thread_local int failed = 0;

// Uses up skip before count, and touches neither once count is zero. Armed with {2, 1}, the first
// two calls pass, the third fails and later ones pass again.
bool should_fail(arming &a)
{
	if (a.count <= 0)
		return false;
	if (a.skip > 0) {
		a.skip--;
		return false;
	}
	a.count--;
	failed++;
	return true;
}

} // namespace

extern "C" void *__wrap_malloc(size_t bytes)
{
	if (should_fail(alloc_arm)) {
		errno = ENOMEM;
		return nullptr;
	}
	return __real_malloc(bytes);
}

extern "C" void *__wrap_calloc(size_t count, size_t bytes)
{
	if (should_fail(alloc_arm)) {
		errno = ENOMEM;
		return nullptr;
	}
	return __real_calloc(count, bytes);
}

// Reports failure through the return value, as pthread_create does, and leaves errno alone.
extern "C" int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr,
				     void *(*start)(void *), void *arg)
{
	if (should_fail(start_arm))
		return EAGAIN;
	return __real_pthread_create(thread, attr, start, arg);
}

namespace fault {

void fail_allocations(int skip, int count)
{
	// malloc and calloc draw on this one budget. Arming either kind also restarts the failure
	// count they share.
	alloc_arm = {skip, count};
	failed = 0;
}

void fail_thread_starts(int skip, int count)
{
	start_arm = {skip, count};
	failed = 0;
}

int failures()
{
	return failed;
}

void reset()
{
	// failed keeps its value, so failures() can still be read after disarming.
	alloc_arm = {};
	start_arm = {};
}

} // namespace fault

std::vector<std::string> thread_names()
{
	std::vector<std::string> names;
	std::error_code ec;
	for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
		std::ifstream comm(task.path() / "comm");
		std::string name;
		// A thread that ends between the listing and this read has no name left to give and is
		// skipped.
		if (std::getline(comm, name))
			names.push_back(name);
	}
	return names;
}

int count_threads_named(const std::string &name)
{
	int n = 0;
	for (const auto &t : thread_names())
		n += t == name;
	return n;
}

size_t baseline_threads()
{
	// ThreadSanitizer starts a helper thread along with the first thread.
	static const size_t count = [] {
		std::thread([] {}).join();
		return thread_names().size();
	}();
	return count;
}

bool only_baseline_threads_left()
{
	return thread_names().size() == baseline_threads();
}

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
	auto until = std::chrono::steady_clock::now() + limit;
	// The condition is tested before the clock, so it is tried at least once even with a zero
	// limit.
	while (!done()) {
		if (std::chrono::steady_clock::now() > until)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
