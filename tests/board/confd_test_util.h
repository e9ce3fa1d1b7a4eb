/*
 * confd_test_util.h - helpers shared by the tests that run inside a board
 * with the configuration channel: taking the channel over from the board's
 * confd, running a confd of their own, child processes, polling.
 */
#ifndef TESTS_BOARD_CONFD_TEST_UTIL_H
#define TESTS_BOARD_CONFD_TEST_UTIL_H

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common_functions/ipc_share_mem.h"
#include "tests/lib/test_paths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace confd_test {

inline constexpr const char *k_pid_file = "/run/board/confd.pid";
inline constexpr const char *k_ready_file = "/run/board/confd.ready";

/* Polls cond every 20 ms until it holds or the time is up. */
inline bool wait_until(const std::function<bool()> &cond, double seconds)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return true;
}

inline bool exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

inline pid_t read_pid(const char *path)
{
	std::ifstream in(path);
	long pid = 0;
	in >> pid;
	return static_cast<pid_t>(pid);
}

/* Stops the confd that board init started (or any confd holding the pid
 * file), so the test owns the fixed channel keys. */
inline void stop_running_confd()
{
	pid_t pid = read_pid(k_pid_file);
	if (pid <= 0 || kill(pid, 0) != 0)
		return;
	kill(pid, SIGTERM);
	/* Our own child needs reaping; init reaps the one it started. */
	waitpid(pid, nullptr, WNOHANG);
	wait_until([pid] {
		waitpid(pid, nullptr, WNOHANG);
		return kill(pid, 0) != 0;
	}, 20);
}

/* Spawns argv (argv[0] a path) with stdout and stderr appended to log. */
inline pid_t spawn(const std::vector<std::string> &args, const char *log = nullptr)
{
	std::vector<char *> argv;
	for (const auto &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	if (log) {
		posix_spawn_file_actions_addopen(&fa, 1, log, O_WRONLY | O_CREAT | O_APPEND, 0644);
		posix_spawn_file_actions_adddup2(&fa, 1, 2);
	}
	pid_t pid = -1;
	if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
		pid = -1;
	posix_spawn_file_actions_destroy(&fa);
	return pid;
}

/* Exit status of a child, or -1 when it did not end normally (signal). */
inline int wait_child(pid_t pid)
{
	int st = 0;
	while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

/* Starts our own confd with extra options and waits for its ready file. */
inline pid_t start_confd(const std::vector<std::string> &options = {})
{
	unlink(k_ready_file);
	std::vector<std::string> args{test_confd_bin};
	args.insert(args.end(), options.begin(), options.end());
	pid_t pid = spawn(args, "/var/log/board/confd-test.log");
	if (pid > 0 && !wait_until([] { return exists(k_ready_file); }, 30))
		return -1;
	return pid;
}

/* SIGTERM (clean stop) or SIGKILL (crash), then reap. */
inline void stop_confd(pid_t pid, int sig = SIGTERM)
{
	if (pid <= 0)
		return;
	kill(pid, SIGCONT);
	kill(pid, sig);
	wait_child(pid);
}

/* A semaphore's value by key, -1 when there is none. */
inline int sem_value(int key)
{
	int id = semget(key, 1, 0);
	return id < 0 ? -1 : semctl(id, 0, GETVAL);
}

/* The server's threads take the mutex for moments (the watchdog once a
 * second): a free mutex is one that is free again soon. */
inline bool mutex_comes_free()
{
	return wait_until([] { return sem_value(IPC_SEM_KEY_MUTEX) == 1; }, 10);
}

inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace confd_test

#endif
