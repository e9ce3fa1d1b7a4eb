/*
 * confd - the board's configuration daemon: the persistent settings store that
 * camd reaches through the "nvram_service" channel.
 *
 *   confd [-n N] [--reclaim-seconds S] [--stuck-seconds S] [--verbose]
 *
 * Start: one instance per board (lock on /run/board/confd.pid), the store
 * loaded from /etc/ipcam, then the channel; once the semaphores and the shared
 * memory with N are there, /run/board/confd.ready is created (board init
 * waits for it). SIGTERM or SIGINT stop it: the channel objects are removed;
 * sets that were not committed are lost, as after a crash.
 */
#include "board/common/journal.h"
#include "board/confd/confd_request.h"
#include "board/confd/confd_store.h"
#include "board/confd/ipcs_server.h"
#include "common_functions/ipc_share_mem.h"
#include "nvramd/nvram_client.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <getopt.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *k_run_dir = "/run/board";
constexpr const char *k_pid_file = "/run/board/confd.pid";
constexpr const char *k_ready_file = "/run/board/confd.ready";
constexpr int k_default_slots = 4;

int32_t handle(ipc_slot *slot, void *user)
{
	return confd_handle_request(static_cast<confd_store *>(user), slot);
}

void usage()
{
	std::fprintf(stderr,
		     "usage: confd [-n SLOTS] [--reclaim-seconds S] [--stuck-seconds S] [--verbose]\n"
		     "  -n SLOTS             request slots and service threads (1..%d, default %d)\n"
		     "  --reclaim-seconds S  free a completed slot nobody collected after S s (default 70)\n"
		     "  --stuck-seconds S    reboot when the channel mutex stays taken S s (default 30)\n"
		     "  --verbose            print every completed request\n",
		     IPC_MAX_SLOTS, k_default_slots);
	std::exit(2);
}

bool parse_int(const char *text, int lo, int hi, int *out)
{
	char *end;
	errno = 0;
	long v = std::strtol(text, &end, 10);
	if (errno || end == text || *end || v < lo || v > hi)
		return false;
	*out = static_cast<int>(v);
	return true;
}

/* Holds the instance lock for the life of the process. */
bool lock_instance()
{
	mkdir(k_run_dir, 0755);
	int fd = open(k_pid_file, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
		return false;
	char pid[32];
	int n = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
	if (ftruncate(fd, 0) != 0 || write(fd, pid, static_cast<size_t>(n)) != n)
		return false;
	return true; /* fd stays open: the lock lives as long as we do */
}

} // namespace

int main(int argc, char **argv)
{
	int slots = k_default_slots;
	ipcs_tuning tuning;
	static const option longs[] = {
		{"reclaim-seconds", required_argument, nullptr, 'r'},
		{"stuck-seconds", required_argument, nullptr, 's'},
		{"verbose", no_argument, nullptr, 'v'},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	for (int c; (c = getopt_long(argc, argv, "n:vh", longs, nullptr)) != -1;) {
		switch (c) {
		case 'n':
			if (!parse_int(optarg, 1, IPC_MAX_SLOTS, &slots))
				usage();
			break;
		case 'r':
			if (!parse_int(optarg, 1, 86400, &tuning.reclaim_seconds))
				usage();
			break;
		case 's':
			if (!parse_int(optarg, 1, 86400, &tuning.stuck_seconds))
				usage();
			break;
		case 'v':
			tuning.verbose = true;
			break;
		default:
			usage();
		}
	}
	if (optind != argc)
		usage();

	setvbuf(stdout, nullptr, _IOLBF, 0);
	/* Signals are taken by sigwait below; every thread inherits the mask. */
	sigset_t stop_set;
	sigemptyset(&stop_set);
	sigaddset(&stop_set, SIGTERM);
	sigaddset(&stop_set, SIGINT);
	sigaddset(&stop_set, SIGHUP);
	pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
	signal(SIGPIPE, SIG_IGN);
	signal(SIGCHLD, SIG_IGN);

	if (!lock_instance()) {
		std::fprintf(stderr, "confd: another confd runs (lock %s)\n", k_pid_file);
		return 1;
	}
	unlink(k_ready_file);

	confd_store store;
	int keys = store.load(confd_paths{});
	if (keys == 0)
		board_journal("confd", "no defaults found in %s: every key is unknown", confd_paths{}.defaults_dir.c_str());

	ipc_server *server = ipcs_open(NVRAM_SERVICE_NAME, slots, 0660, handle, &store, tuning);
	if (!server) {
		board_journal("confd", "cannot create the channel %s", NVRAM_SERVICE_NAME);
		return 1;
	}
	int fd = open(k_ready_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd >= 0)
		close(fd);
	board_journal("confd", "ready: %d keys, %d slots", keys, slots);
	std::printf("confd: ready, %d keys, %d slots\n", keys, slots);

	int sig = 0;
	sigwait(&stop_set, &sig);
	unlink(k_ready_file);
	ipcs_close(server);
	board_journal("confd", "stopped by signal %d", sig);
	unlink(k_pid_file);
	return 0;
}
