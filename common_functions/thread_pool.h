/*
 * thread_pool.h - worker threads shared by short background tasks (a function
 * plus one pointer), for work that may block and must stay off the loops.
 *
 * All task slots are allocated up front, capped at 1000: adding a task never
 * allocates, and the slot count is also the most tasks that can be waiting
 * or running together. Workers start as "tpool_worker" and rename themselves
 * after the pool (14 characters kept) so `ps` shows whose they are.
 * Errors go to stderr in the form "line N - text".
 */
#ifndef COMMON_FUNCTIONS_THREAD_POOL_H
#define COMMON_FUNCTIONS_THREAD_POOL_H

#include <cstdint>

struct thread_pool;

/* Most task cells of one pool. */
#define TPOOL_MAX_CELLS 1000
/* Longest pool name kept (thread names hold 15 characters). */
#define TPOOL_NAME_MAX 14

/* A task; its routine's result, if any, is not used. */
typedef void (*tpool_routine)(void *arg);

/* ---- create / destroy ---- */

/* A pool of `workers` running threads (at least 1) and `cells` task cells
 * (1000 or more are cut to 1000 with a message; 0 or less: every non-blocking
 * add is refused). None when memory is short or a worker cannot start (the
 * threads already started are then stopped on a thread of their own). */
thread_pool *tpool_create(int32_t workers, int32_t cells, const char *name);

/* The same with as many cells as workers and no name. */
thread_pool *tpool_create(int32_t workers);

/* Stops the pool: every queued task still runs, then the workers end and the
 * pool is freed. The stopping thread names itself "tpool_sworker". Blocking:
 * runs in the caller and returns 0 once every worker has been joined. Else a
 * new thread does it and 0 comes back at once, or 1 when that thread cannot
 * start (the workers then end once the queue is empty; the pool leaks).
 * Writers must have stopped adding; -1 for none. */
int32_t tpool_destroy(thread_pool *pool, int32_t blocking);

/* ---- tasks ---- */

/* Queues routine(arg). Blocking: waits for a free cell; else -2 when none is
 * free. 0 queued; -1 for no pool or routine, or a fault. Any thread. */
int32_t tpool_add_task(thread_pool *pool, tpool_routine routine, void *arg, int32_t blocking);

#endif
