/*
 * ipcs_server.h - server half of the configuration channel (the layout and
 * the client half are in common_functions/ipc_share_mem.h).
 *
 * The server creates the shared-memory object and the four semaphores, runs
 * N service threads that take posted slots and run the job handler on them,
 * and a watchdog thread that once a second, under the mutex:
 *   - hands back slots whose client gave up before a service thread took
 *     them (a slot abandoned while in progress is handed back by its service
 *     thread when the handler returns, never earlier);
 *   - reclaims slots left completed and uncollected for longer than the
 *     reclaim period (default 70 s): their client died or hung;
 *   - repairs the free-slot count when a client died between taking a unit
 *     and naming its slot (with the client half's protocol, units equal
 *     usable slots whenever the mutex is free);
 *   - reboots the device through "/bin/busybox reboot -f" when the mutex
 *     cannot be taken for the stuck period (default 30 s).
 */
#ifndef BOARD_CONFD_IPCS_SERVER_H
#define BOARD_CONFD_IPCS_SERVER_H

#include <cstdint>

#include <sys/types.h>

struct ipc_slot;
struct ipc_server;

/* Runs one request; its return value is stored as the slot's result. Called
 * on a service thread, without the channel mutex; the slot's areas belong to
 * the handler until it returns. */
typedef int32_t (*ipcs_job_handler)(ipc_slot *slot, void *user);

struct ipcs_tuning {
	int32_t reclaim_seconds = 70;
	int32_t stuck_seconds = 30;
	bool verbose = false; /* print the INFO line of every completed job */
};

/* Creates (or, after a crash of the previous daemon, takes over and
 * re-initialises) the object "name" of 4 + n x 22,044 bytes with mode & 0660,
 * creates the semaphores (mode 0660) with the values 1, 0, n, 0, writes n and
 * the free slots, and starts the threads. The channel is ready when this
 * returns. nullptr after printing why. n: 1..IPC_MAX_SLOTS. */
ipc_server *ipcs_open(const char *name, int32_t n, mode_t mode, ipcs_job_handler handler,
		      void *user, const ipcs_tuning &tuning);

/* Stops and joins the threads, unmaps and unlinks the object, removes the
 * semaphores, frees the record. Accepts nullptr. */
void ipcs_close(ipc_server *server);

#endif
