/*
 * thread_pool.cpp - worker threads fed through two rings of task cells.
 *
 * A cell is always in exactly one place: the free ring, the pending ring, or
 * the hands of a writer or a worker. Each ring has its own mutex and no path
 * holds both.
 */
#include "common_functions/thread_pool.h"
#include "platform/platform.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#define TPOOL_PRINT(fmt, ...) \
	std::fprintf(stderr, "line %d - " fmt "\n", __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

struct tpool_cell {
	tpool_routine routine;
	void *arg;
};

// A ring of pointers into the pool's cells; a null slot is empty. The count tells a full ring from
// an empty one, as read equals write in both cases.
struct tpool_ring {
	int32_t read;
	int32_t write;
	int32_t count;
	int32_t size;
	tpool_cell *slots[TPOOL_MAX_CELLS];
};

} // namespace

struct thread_pool {
	tpool_ring pending;
	tpool_ring free_cells;
	// Storage for every task. The rings only pass pointers to these cells around, so cells live
	// exactly as long as the pool.
	tpool_cell cells[TPOOL_MAX_CELLS];
	pthread_t *threads = nullptr;
	uint16_t started = 0;
	uint16_t stop = 0; /* under pending_lock */
	std::mutex free_lock;
	std::mutex pending_lock;
	/* Both waited on through the platform clock: a test clock then knows
	 * idle workers for idle, and notified ones for running. */
	std::condition_variable cell_freed; /* blocking writers */
	std::condition_variable work;       /* idle workers and the shutdown */
	char name[TPOOL_NAME_MAX + 1] = {};
};

namespace {

void ring_init(tpool_ring *ring, int32_t size)
{
	std::memset(ring, 0, sizeof(*ring));
	// A negative size becomes 0: ring_put then reports a full ring and ring_take returns null.
	ring->size = std::clamp(size, 0, TPOOL_MAX_CELLS);
}

int ring_put(tpool_ring *ring, tpool_cell *cell)
{
	if (ring->count >= ring->size) {
		TPOOL_PRINT("The queue is full(%d), unable to add data to it.", ring->size);
		return -1;
	}
	if (ring->slots[ring->write]) {
		TPOOL_PRINT("A problem was detected in the queue (expected NULL, but found a different value).");
		return -1;
	}
	ring->slots[ring->write] = cell;
	ring->write = ring->write + 1 == ring->size ? 0 : ring->write + 1;
	ring->count++;
	return 0;
}

tpool_cell *ring_take(tpool_ring *ring)
{
	if (ring->size == 0)
		return nullptr;
	tpool_cell *cell = ring->slots[ring->read];
	if (!cell)
		return nullptr;
	ring->slots[ring->read] = nullptr;
	ring->read = ring->read + 1 == ring->size ? 0 : ring->read + 1;
	// An emptied ring starts again at slot 0. With size 3, two puts and two takes leave both
	// indexes at 2, and this sets them back to 0.
	if (--ring->count == 0)
		ring->read = ring->write = 0;
	return cell;
}

void print_errno(const char *call, int err)
{
	std::fprintf(stderr, "%s: %s\n", call, std::strerror(err));
}

void free_pool(thread_pool *pool)
{
	// The pool was built by placement new in malloc memory, so the destructor is called by hand
	// before the free. The thread array may still be null here, which free accepts.
	std::free(pool->threads);
	pool->~thread_pool();
	std::free(pool);
}

// Serves both as a thread routine and as a plain call from tpool_destroy. Stop is set first, then
// the pending ring is left to drain; the worker that finds it empty wakes this wait.
void *tpool_shutdown(void *arg)
{
	auto *pool = static_cast<thread_pool *>(arg);
	pthread_setname_np(pthread_self(), "tpool_sworker");
	{
		std::unique_lock lock(pool->pending_lock);
		pool->stop = 1;
		while (pool->pending.count != 0)
			plat_wait_until(pool->work, lock, INT64_MAX);
		plat_notify_all(pool->work);
	}
	// An empty pending ring does not mean idle workers: the last tasks may still run and then
	// return their cells under free_lock. Joining comes before freeing for that reason. Only the
	// first `started` entries hold real threads.
	for (uint16_t i = 0; i < pool->started; i++)
		if (int rc = pthread_join(pool->threads[i], nullptr))
			print_errno("pthread_join", rc);
	free_pool(pool);
	return nullptr;
}

/* Runs the shutdown on a detached thread; false when it cannot start. */
bool start_shutdown_thread(thread_pool *pool)
{
	pthread_t thread;
	if (int rc = pthread_create(&thread, nullptr, tpool_shutdown, pool)) {
		print_errno("pthread_create", rc);
		TPOOL_PRINT("Warning! will not be able to free memory allocation. This will cause a memory leak.");
		std::lock_guard lock(pool->pending_lock);
		pool->stop = 1;
		plat_notify_all(pool->work);
		return false;
	}
	// Nobody joins this thread. It frees the pool by itself, so after a successful start the
	// caller must not touch the pool again.
	pthread_detach(thread);
	return true;
}

void worker_gives_up(thread_pool *pool)
{
	std::lock_guard lock(pool->pending_lock);
	if (!pool->stop) {
		TPOOL_PRINT("Warning an error has occurred when trying to obtain a worker task.");
		TPOOL_PRINT("The worker thread has exited.");
	}
}

void *tpool_worker(void *arg)
{
	auto *pool = static_cast<thread_pool *>(arg);
	pthread_setname_np(pthread_self(), "tpool_worker");
	if (pool->name[0])
		pthread_setname_np(pthread_self(), pool->name);

	for (;;) {
		tpool_cell *cell;
		{
			std::unique_lock lock(pool->pending_lock);
			// Stop is looked at only when nothing is pending, so queued tasks run before a worker
			// leaves. The loop also covers wake-ups where another worker took the task first.
			while (pool->pending.count == 0) {
				if (pool->stop) {
					plat_notify_all(pool->work);
					return nullptr;
				}
				plat_wait_until(pool->work, lock, INT64_MAX);
			}
			cell = ring_take(&pool->pending);
			if (!cell) {
				TPOOL_PRINT("Failed to obtain a task from the jobs queue.");
				// worker_gives_up takes pending_lock itself, and a std::mutex cannot be locked
				// twice by one thread.
				lock.unlock();
				worker_gives_up(pool);
				return nullptr;
			}
		}
		// No lock is held while the task runs. Its cell returns only afterwards, so a running task
		// still counts: with 4 cells, 2 running and 2 queued, a fifth non-blocking add gets -2.
		cell->routine(cell->arg);
		cell->routine = nullptr;
		cell->arg = nullptr;

		std::unique_lock lock(pool->free_lock);
		if (ring_put(&pool->free_cells, cell) != 0) {
			TPOOL_PRINT("Failed to enqueue a task to free tasks queue.");
			lock.unlock();
			worker_gives_up(pool);
			return nullptr;
		}
		// Writers wait only while the count is 0, so the step from 0 to 1 is the one that needs a
		// wake-up. All are woken because more cells may follow without a further notify.
		if (pool->free_cells.count == 1)
			plat_notify_all(pool->cell_freed);
	}
}

} // namespace

thread_pool *tpool_create(int32_t workers, int32_t cells, const char *name)
{
	if (cells >= TPOOL_MAX_CELLS) {
		TPOOL_PRINT("l_max_of_cells error, the max value is %d\n", TPOOL_MAX_CELLS);
		cells = TPOOL_MAX_CELLS;
	}
	// The upper bound keeps the uint16_t counter `started` from wrapping.
	if (workers <= 0 || workers > UINT16_MAX)
		return nullptr;

	void *mem = std::malloc(sizeof(thread_pool));
	if (!mem) {
		print_errno("malloc", errno);
		return nullptr;
	}
	// The default initializers leave the rings and cells unset; ring_init and the loop below fill
	// them before any thread starts.
	auto *pool = new (mem) thread_pool;
	if (name)
		std::snprintf(pool->name, sizeof pool->name, "%s", name);

	// Both rings get the same size, so the pending ring has room for every cell that a writer can
	// take from the free ring.
	ring_init(&pool->pending, cells);
	ring_init(&pool->free_cells, cells);
	for (int32_t i = 0; i < pool->free_cells.size; i++) {
		pool->cells[i] = {};
		if (ring_put(&pool->free_cells, &pool->cells[i]) != 0) {
			TPOOL_PRINT("Failed to a task to the free tasks queue during initialization. (%d)", cells);
			free_pool(pool);
			return nullptr;
		}
	}

	pool->threads = static_cast<pthread_t *>(std::malloc(sizeof(pthread_t) * workers));
	if (!pool->threads) {
		print_errno("malloc", errno);
		free_pool(pool);
		return nullptr;
	}
	for (int32_t i = 0; i < workers; i++) {
		if (int rc = pthread_create(&pool->threads[i], nullptr, tpool_worker, pool)) {
			print_errno("pthread_create", rc);
			// The workers already running hold the pool pointer, so it cannot be freed here; the
			// shutdown thread joins them first.
			start_shutdown_thread(pool);
			return nullptr;
		}
		pool->started++;
	}
	return pool;
}

thread_pool *tpool_create(int32_t workers)
{
	return tpool_create(workers, workers, nullptr);
}

int32_t tpool_add_task(thread_pool *pool, tpool_routine routine, void *arg, int32_t blocking)
{
	if (!pool) {
		TPOOL_PRINT("The threadpool received as argument is NULL.");
		return -1;
	}
	if (!routine)
		return -1;

	tpool_cell *cell;
	{
		std::unique_lock lock(pool->free_lock);
		if (blocking) {
			plat_wait_until(pool->cell_freed, lock, INT64_MAX, [pool] { return pool->free_cells.count > 0; });
		} else if (pool->free_cells.count == 0) {
			return -2;
		}
		cell = ring_take(&pool->free_cells);
		if (!cell) {
			TPOOL_PRINT("Failed to obtain an empty task from the free tasks queue.");
			return -1;
		}
	}
	// The cell is now in neither ring and belongs to this caller alone, so it is filled without a
	// lock. Putting it in the ring under pending_lock makes the contents visible to the worker.
	cell->routine = routine;
	cell->arg = arg;

	std::lock_guard lock(pool->pending_lock);
	if (ring_put(&pool->pending, cell) != 0) {
		TPOOL_PRINT("Failed to add a new task to the tasks queue.");
		return -1;
	}
	// Idle workers sleep only on an empty ring, so the first task wakes them all; those that find
	// nothing left wait again.
	if (pool->pending.count == 1)
		plat_notify_all(pool->work);
	return 0;
}

int32_t tpool_destroy(thread_pool *pool, int32_t blocking)
{
	if (!pool)
		return -1;
	// Not to be asked for from one of the pool's own tasks: the shutdown joins every worker, and a
	// thread cannot join itself.
	if (blocking) {
		tpool_shutdown(pool);
		return 0;
	}
	return start_shutdown_thread(pool) ? 0 : 1;
}
