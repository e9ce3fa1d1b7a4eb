/*
 * job_queue.cpp - one handler thread serving prioritised and delayed jobs.
 *
 * Sections: records and lists; posting; the handler thread; the public calls.
 */
#include "common_functions/job_queue.h"
#include "platform/platform.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#define JOBQ_PRINT(level, fmt, ...)                                                      \
	std::printf("../common_functions/job_queue-%s[%d]," level "," fmt "\n", __func__, \
		    __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr int JOBQ_PRIORITIES = 5;
constexpr int64_t OVERDUE_AFTER_US = 1000000;

struct job_record {
	int32_t type;
	int64_t param1;
	int64_t param2;
	int32_t result;  /* the handler's value, JOBQ_CANCELLED when cancelled */
	int32_t waiter;  /* a poster waits for this record: never reuse it meanwhile */
	int32_t pending; /* from posting until handled or cancelled */
	int64_t overdue; /* monotonic us from which the job counts as overdue */
	job_record *next;
};

struct delayed_job {
	int32_t priority;
	int32_t unique;
	int32_t type;
	int64_t param1;
	int64_t param2;
	int64_t due; /* monotonic us */
	delayed_job *next;
};

} // namespace

struct job_queue {
	std::mutex mutex;
	std::condition_variable cond; /* every wait and wake-up, through the platform clock */
	int32_t stop = 0;
	int32_t max_jobs = 0;
	int32_t job_count = 0; /* queued plus the one being handled */
	delayed_job *delayed = nullptr; /* by due time, then posting order */
	delayed_job *delayed_free = nullptr;
	job_record *head[JOBQ_PRIORITIES] = {};
	job_record *tail[JOBQ_PRIORITIES] = {};
	job_record *current = nullptr;
	job_record *free_list = nullptr;
	jobq_handler handler = nullptr;
	void *user = nullptr;
	char name[JOBQ_NAME_MAX + 1] = {};
	bool free_on_exit = false; /* destroyed from its own handler */
	int32_t waiters = 0;	   /* posters waiting for their job's result */
	std::thread thread;
};

namespace {

/* ---- records and lists ---- */

void *alloc_retry(size_t bytes)
{
	for (;;) {
		if (void *p = std::malloc(bytes))
			return p;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

int32_t clamp_priority(int32_t priority)
{
	return std::clamp(priority, 0, JOBQ_PRIORITIES - 1);
}

bool lists_empty(const job_queue *q)
{
	for (auto *h : q->head)
		if (h)
			return false;
	return true;
}

/* A job of this type is queued, or running and not yet done. */
bool type_busy(const job_queue *q, int32_t type)
{
	if (q->current && q->current->pending && q->current->type == type)
		return true;
	for (auto *h : q->head)
		for (const job_record *r = h; r; r = r->next)
			if (r->type == type)
				return true;
	return false;
}

job_record *take_record(job_queue *q)
{
	for (job_record **link = &q->free_list; *link; link = &(*link)->next) {
		job_record *r = *link;
		if (!r->waiter) {
			*link = r->next;
			return r;
		}
	}
	return static_cast<job_record *>(alloc_retry(sizeof(job_record)));
}

void give_back(job_queue *q, job_record *r)
{
	r->next = q->free_list;
	q->free_list = r;
}

job_record *enqueue(job_queue *q, int32_t priority, int32_t type, int64_t param1, int64_t param2,
		    int32_t wait)
{
	job_record *r = take_record(q);
	r->pending = 1;
	r->type = type;
	r->param1 = param1;
	r->param2 = param2;
	r->result = 0;
	r->waiter = wait;
	r->overdue = plat_mono_us() + OVERDUE_AFTER_US;
	r->next = nullptr;
	if (q->tail[priority])
		q->tail[priority]->next = r;
	else
		q->head[priority] = r;
	q->tail[priority] = r;
	q->job_count++;
	return r;
}

bool is_full(const job_queue *q)
{
	return q->max_jobs > 0 && q->job_count >= q->max_jobs;
}

/* ---- posting ---- */

int32_t post_now(job_queue *q, int32_t priority, int32_t type, int64_t param1, int64_t param2,
		 int32_t wait, int32_t unique)
{
	if (wait && std::this_thread::get_id() == q->thread.get_id())
		return q->handler(type, param1, param2, q->user);

	std::unique_lock lock(q->mutex);
	/* A stopping queue runs nothing more: its handler thread is gone or
	 * leaving, and a waiting poster would wait for good. */
	if (q->stop)
		return -1;
	if (unique && type_busy(q, type))
		return -1;
	/* A full queue is waited on in one-second steps for five seconds. */
	const int64_t give_up = plat_mono_us() + 5 * 1000000LL;
	while (is_full(q)) {
		int64_t now = plat_mono_us();
		if (now >= give_up)
			return -1;
		plat_wait_until(q->cond, lock, std::min(now + 1000000, give_up));
	}

	job_record *r = enqueue(q, clamp_priority(priority), type, param1, param2, wait);
	plat_notify_all(q->cond);
	int32_t result = 0;
	if (wait) {
		/* A stop before the job ran ends the wait with a failure; the
		 * queue is not freed while a waiter still looks at it. */
		q->waiters++;
		while (r->pending && !q->stop)
			plat_wait_until(q->cond, lock, plat_mono_us() + 1000000);
		result = r->pending ? -1 : r->result;
		r->waiter = 0;
		q->waiters--;
		plat_notify_all(q->cond);
		return result;
	}
	r->waiter = 0;
	return result;
}

/* ---- the handler thread ---- */

/* The first delayed job has become due: queue it, with the duplicate check.
 * When the queue is full it stays due instead: only this thread makes room,
 * so waiting here would stall the queue and then drop the job (and with it
 * every job that re-posts itself). It goes in once a job has finished. */
void queue_due_job(job_queue *q)
{
	delayed_job *d = q->delayed;
	if (!(d->unique && type_busy(q, d->type))) {
		if (is_full(q))
			return;
		enqueue(q, d->priority, d->type, d->param1, d->param2, 0);
	}
	q->delayed = d->next;
	d->next = q->delayed_free;
	q->delayed_free = d;
}

/* The overdue list of lowest priority, else the first non-empty list; -1. */
int select_list(const job_queue *q, int64_t now)
{
	int overdue = -1, first = -1;
	for (int i = 0; i < JOBQ_PRIORITIES; i++) {
		if (!q->head[i])
			continue;
		if (first < 0)
			first = i;
		if (now >= q->head[i]->overdue)
			overdue = i;
	}
	return overdue >= 0 ? overdue : first;
}

void free_records(job_queue *q)
{
	for (int i = 0; i < JOBQ_PRIORITIES; i++)
		while (job_record *r = q->head[i]) {
			q->head[i] = r->next;
			std::free(r);
		}
	while (job_record *r = q->free_list) {
		q->free_list = r->next;
		std::free(r);
	}
	std::free(q->current); /* taken off its list just as the stop came */
	for (delayed_job **list : {&q->delayed, &q->delayed_free})
		while (delayed_job *d = *list) {
			*list = d->next;
			std::free(d);
		}
}

void free_queue(job_queue *q)
{
	free_records(q);
	q->~job_queue();
	std::free(q);
}

/* Before the queue is freed: the posters still waiting have seen the stop
 * and left. */
void wait_for_waiters(job_queue *q, std::unique_lock<std::mutex> &lock)
{
	plat_notify_all(q->cond);
	while (q->waiters > 0)
		plat_wait_until(q->cond, lock, plat_mono_us() + 1000000);
}

void jobq_thread(job_queue *q)
{
	pthread_setname_np(pthread_self(), "jobq_job");
	JOBQ_PRINT("INFO", "Create thread, pid:%4lu", static_cast<unsigned long>(gettid()));
	if (q->name[0])
		pthread_setname_np(pthread_self(), q->name);

	std::unique_lock lock(q->mutex);
	while (!q->stop) {
		auto next_due = [q](int64_t deadline) {
			return q->delayed ? std::min(deadline, q->delayed->due) : deadline;
		};
		int64_t deadline = next_due(plat_mono_us() + 1000000);
		while (lists_empty(q) && !q->stop && plat_mono_us() < deadline) {
			plat_wait_until(q->cond, lock, deadline);
			deadline = next_due(deadline);
		}

		if (q->delayed && plat_mono_us() >= q->delayed->due)
			queue_due_job(q);

		int list = select_list(q, plat_mono_us());
		if (list < 0)
			continue;
		job_record *r = q->head[list];
		q->head[list] = r->next;
		if (!q->head[list])
			q->tail[list] = nullptr;
		q->current = r;
		if (q->stop)
			break;

		lock.unlock();
		int32_t result = q->handler(r->type, r->param1, r->param2, q->user);
		lock.lock();

		r->result = result;
		r->pending = 0;
		q->job_count--;
		q->current = nullptr;
		give_back(q, r);
		plat_notify_all(q->cond);
	}
	bool self_free = q->free_on_exit;
	if (self_free)
		wait_for_waiters(q, lock);
	lock.unlock();
	if (self_free)
		free_queue(q);
}

} // namespace

job_queue *jobq_create_with_name(int32_t max_jobs, jobq_handler handler, void *user,
				 const char *name)
{
	if (!handler)
		return nullptr;
	auto *q = new (alloc_retry(sizeof(job_queue))) job_queue;
	q->max_jobs = max_jobs;
	q->handler = handler;
	q->user = user;
	if (name)
		std::snprintf(q->name, sizeof q->name, "%s", name);
	try {
		q->thread = std::thread(jobq_thread, q);
	} catch (const std::system_error &) {
		/* A queue without its handler would leave every waiter hanging. */
		q->~job_queue();
		std::free(q);
		return nullptr;
	}
	return q;
}

job_queue *jobq_create(int32_t max_jobs, jobq_handler handler, void *user)
{
	return jobq_create_with_name(max_jobs, handler, user, nullptr);
}

void jobq_destroy(job_queue *q)
{
	if (!q)
		return;
	bool from_handler = std::this_thread::get_id() == q->thread.get_id();
	{
		std::lock_guard lock(q->mutex);
		q->stop = 1;
		q->free_on_exit = from_handler;
		plat_notify_all(q->cond);
	}
	if (from_handler) {
		/* A thread cannot join itself: it frees the queue on its way out. */
		q->thread.detach();
		return;
	}
	q->thread.join();
	{
		std::unique_lock lock(q->mutex);
		wait_for_waiters(q, lock);
	}
	free_queue(q);
}

int32_t jobq_add_job(job_queue *q, int32_t priority, int32_t type, int64_t param1, int64_t param2,
		     int32_t wait, int32_t unique)
{
	if (!q)
		return -1;
	return post_now(q, priority, type, param1, param2, wait, unique);
}

int32_t jobq_add_delay_job(job_queue *q, int64_t delay_ms, int32_t priority, int32_t type,
			   int64_t param1, int64_t param2, int32_t unique)
{
	if (!q)
		return -1;
	if (delay_ms <= 0)
		return post_now(q, priority, type, param1, param2, 0, unique);

	const int64_t due = plat_mono_us() + delay_ms * 1000;
	std::lock_guard lock(q->mutex);
	delayed_job *d = q->delayed_free;
	if (d)
		q->delayed_free = d->next;
	else
		d = static_cast<delayed_job *>(alloc_retry(sizeof(delayed_job)));
	*d = {clamp_priority(priority), unique, type, param1, param2, due, nullptr};

	delayed_job **link = &q->delayed;
	while (*link && (*link)->due <= due)
		link = &(*link)->next;
	d->next = *link;
	*link = d;
	plat_notify_all(q->cond);
	return 0;
}

int32_t jobq_remove_job(job_queue *q, int32_t type, int64_t param1, int64_t param2)
{
	if (!q)
		return -1;
	auto matches = [&](int32_t t, int64_t p1, int64_t p2) {
		return (type == JOBQ_MATCH_ANY || t == type) &&
		       (param1 == JOBQ_MATCH_ANY || p1 == param1) &&
		       (param2 == JOBQ_MATCH_ANY || p2 == param2);
	};

	std::lock_guard lock(q->mutex);
	for (delayed_job **link = &q->delayed; *link;) {
		delayed_job *d = *link;
		if (matches(d->type, d->param1, d->param2)) {
			*link = d->next;
			d->next = q->delayed_free;
			q->delayed_free = d;
		} else {
			link = &d->next;
		}
	}
	bool cancelled = false;
	for (int i = 0; i < JOBQ_PRIORITIES; i++) {
		job_record *kept_tail = nullptr;
		for (job_record **link = &q->head[i]; *link;) {
			job_record *r = *link;
			if (matches(r->type, r->param1, r->param2)) {
				*link = r->next;
				r->result = JOBQ_CANCELLED;
				r->pending = 0;
				q->job_count--;
				give_back(q, r);
				cancelled = true;
			} else {
				kept_tail = r;
				link = &r->next;
			}
		}
		q->tail[i] = kept_tail;
	}
	if (cancelled)
		plat_notify_all(q->cond);
	return 0;
}

pthread_t jobq_get_thread_id(job_queue *q)
{
	if (!q)
		return static_cast<pthread_t>(-1);
	return q->thread.native_handle();
}

int32_t jobq_is_idle(job_queue *q)
{
	if (!q)
		return 1;
	std::lock_guard lock(q->mutex);
	if (!lists_empty(q))
		return 0;
	return q->delayed && plat_mono_us() >= q->delayed->due ? 0 : 1;
}
