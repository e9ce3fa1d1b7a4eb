/*
 * job_queue.h - a private worker thread per component, so the component's
 * state is only ever touched by that thread and needs no locks of its own.
 *
 * Work items are small (a type code plus two 64-bit arguments) and the
 * owner's handler runs them strictly one after another. Callers can post
 * for immediate handling, optionally blocking for the handler's return
 * value, or schedule an item some milliseconds ahead. Five priority levels
 * exist, 0 most urgent; to keep low levels from starving, an item that has
 * sat for a second or longer jumps ahead of newer, more urgent ones.
 * Timing is on the monotonic clock, so clock changes do not disturb it.
 */
#ifndef COMMON_FUNCTIONS_JOB_QUEUE_H
#define COMMON_FUNCTIONS_JOB_QUEUE_H

#include <pthread.h>

#include <cstdint>

struct job_queue;

/* Handler: (type, param1, param2, user pointer given at creation). */
typedef int32_t (*jobq_handler)(int32_t type, int64_t param1, int64_t param2, void *user);

/* Result given to a waiting poster whose job was cancelled. */
#define JOBQ_CANCELLED (-999)
/* In jobq_remove_job, matches any value of its field. */
#define JOBQ_MATCH_ANY 2147483647
/* Longest handler-thread name kept. */
#define JOBQ_NAME_MAX 14

/* ---- create / destroy ---- */

/* A queue whose handler thread ("jobq_job") is running; at most `max_jobs`
 * jobs queued or running at once (0 or less: no limit). None without handler. */
job_queue *jobq_create(int32_t max_jobs, jobq_handler handler, void *user);

/* The same; the handler thread then takes `name` (at most 14 characters). */
job_queue *jobq_create_with_name(int32_t max_jobs, jobq_handler handler, void *user,
				 const char *name);

/* Stops the handler thread (a running job finishes first, queued jobs do not
 * run), waits for it and frees everything. The owner stops posting and lets
 * every waiting poster return first. Not from the handler itself. */
void jobq_destroy(job_queue *q);

/* ---- posting (any thread, the handler included) ---- */

/* Queues an item for immediate handling; `priority` outside 0..4 is pulled
 * into range. `unique` rejects the item if one of its type is already
 * pending or being handled. When the queue is at its limit the call retries
 * once a second and gives up after about five seconds.
 * With `wait` the caller blocks and gets the handler's return value (or
 * JOBQ_CANCELLED); the handler thread posting to itself with `wait` would
 * deadlock, so it is served inline instead.
 * Without `wait`: 0 once queued. -1: null queue, rejected duplicate, or no
 * room within the retry time. */
int32_t jobq_add_job(job_queue *q, int32_t priority, int32_t type, int64_t param1, int64_t param2,
		     int32_t wait, int32_t unique);

/* Posts a job that becomes due after `delay_ms` (0 or less: jobq_add_job
 * without wait). The duplicate check applies when it becomes due; a due job
 * that finds the queue full stays due and is queued as soon as there is room,
 * so jobs that re-post themselves are never lost to a busy queue. 0, or -1
 * for no queue. */
int32_t jobq_add_delay_job(job_queue *q, int64_t delay_ms, int32_t priority, int32_t type,
			   int64_t param1, int64_t param2, int32_t unique);

/* Cancels every queued and delayed job matching type, param1 and param2
 * (JOBQ_MATCH_ANY matches anything); waiting posters get JOBQ_CANCELLED. The
 * running job is not touched. 0, or -1 for no queue. */
int32_t jobq_remove_job(job_queue *q, int32_t type, int64_t param1, int64_t param2);

/* ---- queries ---- */

/* The handler thread's handle; (pthread_t)-1 for no queue. */
pthread_t jobq_get_thread_id(job_queue *q);

/* 1 when no job is queued and no delayed job is due (a running job does not
 * count), else 0; 1 for no queue. */
int32_t jobq_is_idle(job_queue *q);

#endif
