/*
 * ipcs_server.cpp - server half of the configuration channel.
 *
 * Sections: creation; service threads; watchdog (hand-back, reclaim, count
 * repair, stuck mutex); close.
 *
 * Per-slot bookkeeping of the server (busy flag, completion time) lives here,
 * not in the shared memory, and is read and written only under the channel
 * mutex, like the slots themselves.
 */
#include "board/confd/ipcs_server.h"

#include "board/common/journal.h"
#include "common_functions/ipc_share_mem.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs the server end of a job channel: a shared-memory area of n slots plus four semaphores for
// mutex, posted jobs, free slots and completions. Each posted unit wakes one of n service threads,
// which claims a posted slot under the mutex, runs the handler with the mutex released, then
// retakes it to store the result. The watchdog takes the same mutex about once a second to recover
// slots nobody will collect, and starts a reboot when it cannot get it in time. ipcs_close joins
// these threads before it releases the memory and semaphores they use.
extern char **environ;

struct ipc_server {
	char name[128];
	int fd = -1;
	size_t length = 0;
	void *map = MAP_FAILED;
	int32_t n = 0;
	ipc_slot *slots = nullptr;
	std::atomic<bool> stop{false};
	ipcs_job_handler handler = nullptr;
	void *user = nullptr;
	ipcs_tuning tuning;
	int sem_mutex = -1;
	int sem_posted = -1;
	int sem_free = -1;
	int sem_completion = -1;
	std::vector<std::thread> services;
	std::thread watchdog;
	// Stays true for the whole handler run, even if the slot's shared status or abandoned mark
	// changes meanwhile, and so keeps the watchdog's recovery off that slot.
	std::unique_ptr<std::atomic<bool>[]> busy;
	// Times from monotonic_ms(), meaningful only while the slot's status is IPC_JOB_COMPLETED.
	std::unique_ptr<std::atomic<int64_t>[]> completed_at;
	// Serves only the watchdog's sleep between rounds; it guards no slot data.
	std::mutex wait_lock;
	std::condition_variable wake;
	bool rebooting = false;
};

namespace {

constexpr const char *k_path = "board/confd/ipcs_server.cpp";

#define IPCS_LOG(level, ...) ipc_print((level), k_path, __func__, __LINE__, __VA_ARGS__)

// Setting the wall clock does not move this time, so reclaim delays stay right. Example: 12 s and
// 345678901 ns give 12345.
int64_t monotonic_ms()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

/* A semaphore created or taken over, set to value, mode 0660. */
int make_semaphore(int key, int value)
{
	int id = semaphore_get(key, 0);
	if (id < 0)
		return -1;
	semid_ds ds{};
	union {
		int val;
		semid_ds *buf;
	} arg;
	arg.buf = &ds;
	// IPC_STAT fills ds first, so IPC_SET writes the owner and group back unchanged and alters
	// only the mode.
	if (semctl(id, 0, IPC_STAT, arg) == 0 && (ds.sem_perm.mode & 0777) != 0660) {
		ds.sem_perm.mode = 0660;
		semctl(id, 0, IPC_SET, arg);
	}
	// Setting the value discards any count left in a semaphore that existed before.
	return semaphore_set_value(id, value) == 0 ? id : -1;
}

/* Slots whose client gave up before any service thread took them: nobody
 * will finish them, so they are free again. Mutex held. */
int hand_back_unstarted(ipc_server *s)
{
	int count = 0;
	for (int i = 0; i < s->n; i++) {
		ipc_slot &slot = s->slots[i];
		// The busy test matters: an abandoned slot whose handler still runs is freed by its
		// service thread, and freeing it here too would add two units for one slot.
		if (slot.abandoned == IPC_JOB_ABANDONED && slot.status == IPC_JOB_FREE && !s->busy[i]) {
			slot.abandoned = 0;
			semaphore_v_val(s->sem_free, 1);
			count++;
		}
	}
	return count;
}

void raise_priority(std::thread &t, int index)
{
	int lo = sched_get_priority_min(SCHED_FIFO);
	int hi = sched_get_priority_max(SCHED_FIFO);
	sched_param sp{};
	// On Linux SCHED_FIFO spans 1 to 99, which gives (1 + 99) / 2 = 50. If the change is refused,
	// the thread goes on with the policy it had.
	sp.sched_priority = (lo + hi) / 2;
	IPCS_LOG(3, "IPCS: ipcs_open, thd[%d] get SCHED_OTHER pri=(%d, %d), pthread_setschedparam pri=%d",
		 index, lo, hi, sp.sched_priority);
	if (pthread_setschedparam(t.native_handle(), SCHED_FIFO, &sp) != 0)
		IPCS_LOG(2, "IPCS: ipcs_open, thd[%d] pthread_setschedparam failed! errno=%d", index, errno);
}

/* ---- service threads ---- */

void service_main(ipc_server *s)
{
	pthread_setname_np(pthread_self(), "ipcs_service");
	if (s->tuning.verbose)
		IPCS_LOG(4, "Create thread, pid:%4lu", static_cast<unsigned long>(pthread_self()));
	while (!s->stop.load()) {
		if (semaphore_p_val(s->sem_posted, 1) != 0) {
			// The pause keeps a failing semaphore call from turning this loop into a busy spin.
			sleep_ms(1);
			continue;
		}
		if (s->stop.load())
			break;
		if (semaphore_try_p(s->sem_mutex) != 0 && semaphore_p(s->sem_mutex) != 0) {
			sleep_ms(1);
			continue;
		}
		int idx = -1;
		// A unit says only that some slot was posted, not which one. With slots 2 and 5 posted,
		// the first thread through takes 2 and the next takes 5.
		for (int i = 0; i < s->n && idx < 0; i++)
			if (s->slots[i].status == IPC_JOB_POSTED)
				idx = i;
		if (idx < 0) {
			/* A posted unit without a posted slot: its client gave up
			 * before we got here. */
			hand_back_unstarted(s);
			semaphore_v(s->sem_mutex);
			continue;
		}
		ipc_slot *slot = &s->slots[idx];
		slot->status = IPC_JOB_RUNNING;
		s->busy[idx] = true;
		// Copied under the mutex for the log line at the end, when the slot may already hold
		// another client's job.
		int32_t code = slot->code;
		semaphore_v(s->sem_mutex);

		int64_t t0 = monotonic_ms();
		int32_t result = s->handler ? s->handler(slot, s->user) : IPC_ERR_NO_SLOT;

		// Retried without limit: giving up here would leave busy set, and the slot would never be
		// completed or freed.
		while (semaphore_try_p(s->sem_mutex) != 0 && semaphore_p(s->sem_mutex) != 0)
			sleep_ms(1);
		slot->result = result;
		s->busy[idx] = false;
		if (slot->abandoned == IPC_JOB_ABANDONED) {
			/* The client left; the slot is free from now on. */
			slot->abandoned = 0;
			slot->status = IPC_JOB_FREE;
			semaphore_v_val(s->sem_free, 1);
		} else {
			// The status is read again because it may have changed while the handler ran without
			// the mutex; a slot already marked free is left so.
			if (slot->status != IPC_JOB_FREE) {
				slot->status = IPC_JOB_COMPLETED;
				s->completed_at[idx] = monotonic_ms();
			}
			// Set rather than added to, so the count does not pile up over many completions.
			semaphore_set_value(s->sem_completion, s->n);
		}
		semaphore_v(s->sem_mutex);
		if (s->tuning.verbose)
			IPCS_LOG(4, "IPCS: Job complete, thread ID: %lu, JOB ID:%d, result:%d, use time:%lld ms",
				 static_cast<unsigned long>(pthread_self()), code, result,
				 static_cast<long long>(monotonic_ms() - t0));
	}
}

/* ---- watchdog ---- */

void reboot_stuck(ipc_server *s)
{
	// Only the watchdog thread uses this flag, so it needs no lock. Once it is set, later timeouts
	// do nothing, even if the command could not be started.
	if (s->rebooting)
		return;
	s->rebooting = true;
	IPCS_LOG(1, "IPCS: the channel mutex was not free for %d s, rebooting", s->tuning.stuck_seconds);
	board_journal("confd", "channel mutex held for %d s: reboot", s->tuning.stuck_seconds);
	char a0[] = "/bin/busybox", a1[] = "reboot", a2[] = "-f";
	char *argv[] = {a0, a1, a2, nullptr};
	pid_t pid;
	if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0)
		IPCS_LOG(2, "IPCS: cannot run %s", argv[0]);
}

/* Mutex held. */
void housekeeping(ipc_server *s)
{
	int64_t now = monotonic_ms();
	int usable = 0;
	int handed = hand_back_unstarted(s);
	for (int i = 0; i < s->n; i++) {
		ipc_slot &slot = s->slots[i];
		// With reclaim_seconds at 5, a slot completed at 10000 ms is kept at 14999 and freed by
		// the first round from 15000 on.
		if (slot.status == IPC_JOB_COMPLETED && !s->busy[i] &&
		    now - s->completed_at[i] >= static_cast<int64_t>(s->tuning.reclaim_seconds) * 1000) {
			/* Completed and never collected: its client is gone. */
			slot.status = IPC_JOB_FREE;
			slot.spare = 0;
			semaphore_v_val(s->sem_free, 1);
			board_journal("confd", "slot %d reclaimed: completed %lld ms ago and never collected", i,
				      static_cast<long long>(now - s->completed_at[i]));
		}
		// Tested after the reclaim above, so a slot freed in this pass is counted as usable.
		if (slot.status == IPC_JOB_FREE && slot.abandoned == 0)
			usable++;
	}
	if (handed)
		board_journal("confd", "%d abandoned slot(s) handed back", handed);
	int units = semctl(s->sem_free, 0, GETVAL);
	// A negative count means GETVAL failed; nothing is repaired then.
	if (units >= 0 && units != usable) {
		/* A client died between taking its unit and naming its slot. */
		semaphore_set_value(s->sem_free, usable);
		board_journal("confd", "free-slot count repaired from %d to %d", units, usable);
	}
}

void watchdog_main(ipc_server *s)
{
	pthread_setname_np(pthread_self(), "ipcs_chk");
	if (s->tuning.verbose)
		IPCS_LOG(4, "Create chk thread, pid:%4lu", static_cast<unsigned long>(pthread_self()));
	while (!s->stop.load()) {
		// 0 means the mutex was obtained and 1 that the time ran out; other results are just tried
		// again in the next round.
		int r = semaphore_timed_p(s->sem_mutex, s->tuning.stuck_seconds * 1000);
		if (r == 0) {
			housekeeping(s);
			semaphore_v(s->sem_mutex);
		} else if (r == 1 && !s->stop.load()) {
			reboot_stuck(s);
		}
		std::unique_lock g(s->wait_lock);
		s->wake.wait_for(g, std::chrono::seconds(1), [s] { return s->stop.load(); });
	}
}

} // namespace

/* ---- creation ---- */

ipc_server *ipcs_open(const char *name, int32_t n, mode_t mode, ipcs_job_handler handler, void *user,
		      const ipcs_tuning &tuning)
{
	// 126 characters plus the leading slash and the terminator make 128 bytes, which fits
	// shm_name; the name alone takes 127 of the 128 in the struct.
	if (!name || !*name || std::strlen(name) > 126 || n < 1 || n > IPC_MAX_SLOTS)
		return nullptr;
	auto s = std::make_unique<ipc_server>();
	std::snprintf(s->name, sizeof s->name, "%s", name);
	s->n = n;
	s->handler = handler;
	s->user = user;
	s->tuning = tuning;
	if (s->tuning.reclaim_seconds < 1)
		s->tuning.reclaim_seconds = 1;
	if (s->tuning.stuck_seconds < 1)
		s->tuning.stuck_seconds = 1;
	s->busy.reset(new std::atomic<bool>[n]);
	s->completed_at.reset(new std::atomic<int64_t>[n]);
	for (int i = 0; i < n; i++) {
		s->busy[i] = false;
		s->completed_at[i] = 0;
	}

	/* Never world-accessible, whatever the caller asks. */
	mode &= 0660;
	char shm_name[130];
	std::snprintf(shm_name, sizeof shm_name, "/%s", name);
	s->fd = shm_open(shm_name, O_RDWR | O_CREAT, mode);
	if (s->fd < 0) {
		IPCS_LOG(1, "IPCS: can't create SHM file or file exist already, file:%s", name);
		return nullptr;
	}
	// shm_open applies the umask and ignores the mode of an object that already exists, so the
	// mode is set explicitly.
	fchmod(s->fd, mode);
	s->length = ipc_object_size(n);
	if (ftruncate(s->fd, static_cast<off_t>(s->length)) != 0 ||
	    (s->map = mmap(nullptr, s->length, PROT_READ | PROT_WRITE, MAP_SHARED, s->fd, 0)) == MAP_FAILED) {
		IPCS_LOG(1, "IPCS: can't create MMAP buffer, file:%s", name);
		close(s->fd);
		shm_unlink(shm_name);
		return nullptr;
	}
	// An object left from an earlier run keeps its contents through ftruncate; clearing it also
	// zeroes the slot count at its start until that is written below.
	std::memset(s->map, 0, s->length);
	s->slots = reinterpret_cast<ipc_slot *>(static_cast<char *>(s->map) + IPC_HEADER_SIZE);

	// Starting counts: mutex available, nothing posted, all n slots free, no completion signalled.
	s->sem_mutex = make_semaphore(IPC_SEM_KEY_MUTEX, 1);
	s->sem_posted = make_semaphore(IPC_SEM_KEY_POSTED, 0);
	s->sem_free = make_semaphore(IPC_SEM_KEY_FREE, n);
	s->sem_completion = make_semaphore(IPC_SEM_KEY_COMPLETION, 0);
	if (s->sem_mutex < 0 || s->sem_posted < 0 || s->sem_free < 0 || s->sem_completion < 0) {
		IPCS_LOG(1, "IPCS: can't create the semaphores of %s", name);
		munmap(s->map, s->length);
		close(s->fd);
		shm_unlink(shm_name);
		return nullptr;
	}
	for (int i = 0; i < n; i++) {
		s->slots[i].status = IPC_JOB_FREE;
		s->slots[i].code = 0;
		s->slots[i].result = IPC_RESULT_PENDING;
		s->slots[i].abandoned = 0;
	}
	/* N last: a client that can read it finds everything set up. */
	std::memcpy(s->map, &n, sizeof n);

	for (int i = 0; i < n; i++) {
		s->services.emplace_back(service_main, s.get());
		raise_priority(s->services.back(), i);
	}
	s->watchdog = std::thread(watchdog_main, s.get());
	IPCS_LOG(4, "IPCS: Created IP communication object, max service thread:%d, file:%s", n, name);
	// The threads hold this same pointer. Ownership passes to the caller, who gives it back
	// through ipcs_close.
	return s.release();
}

/* ---- close ---- */

void ipcs_close(ipc_server *server)
{
	if (!server)
		return;
	ipc_server *s = server;
	// Set before the wake-ups below, so a woken thread finds it true and leaves its loop.
	s->stop = true;
	/* One posted unit per service thread, so each wakes and sees the flag. */
	semaphore_v_val(s->sem_posted, s->n);
	semaphore_v_val(s->sem_free, 1);
	semaphore_set_value(s->sem_completion, s->n);
	{
		std::lock_guard g(s->wait_lock);
		s->wake.notify_all();
	}
	// A handler still running is waited for, so closing can take as long as the longest job.
	for (auto &t : s->services)
		t.join();
	if (s->watchdog.joinable())
		s->watchdog.join();
	munmap(s->map, s->length);
	close(s->fd);
	char shm_name[130];
	std::snprintf(shm_name, sizeof shm_name, "/%s", s->name);
	shm_unlink(shm_name);
	// Removed only after the joins, since a service thread finishing a job still needs the mutex
	// and the counts.
	semaphore_remove(s->sem_mutex);
	semaphore_remove(s->sem_posted);
	semaphore_remove(s->sem_free);
	semaphore_remove(s->sem_completion);
	delete s;
}
