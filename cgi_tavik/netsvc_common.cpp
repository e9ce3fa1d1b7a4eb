/*
 * netsvc_common.cpp - request view, program runner and store helpers shared
 * by the network-service controllers.
 */
#include "cgi_tavik/netsvc_common.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cgi_tavik/cgi_service.h"
#include "common_functions/common_log.h"
#include "nvramd/nvram_client.h"

// Gives the service controllers their common tools: access to request parameters, running outside
// programs, reading and writing the configuration store, and checking text. All program starts go
// through one spawn helper; what differs is who reaps the child: the caller by waiting, a detached
// thread, or a later call to netsvc_end_child. Store helpers fetch the client on each call and
// report failure when there is none. Writing a value and committing are separate steps, so a
// controller can set several keys and commit once.
extern char **environ;

const char *netsvc_param(const netsvc_request *request, const char *key)
{
	if (!request || !request->get_param || !key)
		return nullptr;
	return request->get_param(request, key);
}

void netsvc_echo(char *out, int32_t size, const char *key, const char *value)
{
	if (!out || size <= 0)
		return;
	// Appends after what out already holds, so it must be terminated text before the first call. A
	// line that does not fit is cut: with size 16 and 5 characters used, 10 more fit before the
	// terminator.
	size_t used = strnlen(out, static_cast<size_t>(size));
	if (used >= static_cast<size_t>(size) - 1)
		return;
	snprintf(out + used, static_cast<size_t>(size) - used, "%s=%s\r\n", key, value ? value : "");
}

/* ---- outside programs ---- */

namespace {

// Folds both ways of ending into one number: the exit code, or 128 plus the signal, so a child
// ended by SIGKILL (9) gives 137. An interrupted wait is repeated.
int32_t wait_status(pid_t pid)
{
	int status = 0;
	while (waitpid(pid, &status, 0) < 0) {
		if (errno != EINTR)
			return -1;
	}
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return -1;
}

/* Spawns argv with the environment plus extra_env; a daemon (own_session)
 * gets a session of its own and /dev/null as its output. */
pid_t spawn(const char *const argv[], const char *const extra_env[], bool own_session)
{
	if (!argv || !argv[0])
		return -1;
	// Holds borrowed pointers only; the strings must stay valid until posix_spawn has returned.
	std::vector<char *> env;
	for (char **e = environ; e && *e; e++)
		env.push_back(*e);
	for (const char *const *e = extra_env; e && *e; e++)
		env.push_back(const_cast<char *>(*e));
	env.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawnattr_t attr;
	posix_spawn_file_actions_init(&actions);
	posix_spawnattr_init(&attr);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	if (own_session) {
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
		// Must follow the open of descriptor 1, since it copies that one to standard error.
		posix_spawn_file_actions_adddup2(&actions, 1, 2);
	}
	// Blocked and ignored signals survive an exec. Clearing both lets the SIGTERM of
	// netsvc_end_child reach a program even when the calling thread blocks it.
	short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
	sigset_t none, all;
	sigemptyset(&none);
	sigfillset(&all);
	posix_spawnattr_setsigmask(&attr, &none);
	posix_spawnattr_setsigdefault(&attr, &all);
	if (own_session)
		flags |= POSIX_SPAWN_SETSID;
	posix_spawnattr_setflags(&attr, flags);
	pid_t pid = -1;
	int err = posix_spawn(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), env.data());
	posix_spawnattr_destroy(&attr);
	posix_spawn_file_actions_destroy(&actions);
	// posix_spawn returns the error number itself, so errno is not consulted.
	if (err != 0) {
		CAMD_LOG(CLOG_ERROR, "netsvc: cannot start %s: %s\n", argv[0], strerror(err));
		return -1;
	}
	return pid;
}

} // namespace

// Blocks until the program ends; -1 means it could not be started or waited for.
int32_t netsvc_run(const char *const argv[], const char *const extra_env[])
{
	pid_t pid = spawn(argv, extra_env, false);
	return pid < 0 ? -1 : wait_status(pid);
}

int32_t netsvc_start(const char *const argv[])
{
	/* posix_spawn returns once the program runs, so a stop that follows at
	 * once finds it by name. A detached waiter reaps it when it ends. */
	pid_t pid = spawn(argv, nullptr, true);
	if (pid < 0)
		return -1;
	try {
		std::thread([pid] { wait_status(pid); }).detach();
	} catch (...) {
		/* Without a waiter it stays a zombie until we exit. */
	}
	return 0;
}

// The caller owns the pid and has to reap it through netsvc_end_child. A program from netsvc_start
// has its own waiter and must not be ended that way.
pid_t netsvc_start_child(const char *const argv[]) { return spawn(argv, nullptr, true); }

int32_t netsvc_end_child(pid_t pid, int32_t grace_ms)
{
	siginfo_t info{};
	// WNOWAIT only looks: a child that has already ended stays reapable for the waitpid below.
	if (pid <= 0 || waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
		return -1; /* not a child of ours */
	/* The pid stays ours until we reap it, so no signal here can reach
	 * another process. A pid descriptor wakes us the moment it ends. */
	int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
	kill(pid, SIGTERM);
	if (fd >= 0) {
		pollfd p{fd, POLLIN, 0};
		while (poll(&p, 1, grace_ms) < 0 && errno == EINTR) {
		}
		close(fd);
	}
	// With a pid descriptor the waiting is already done and one pass decides. Without one it polls
	// every 20 ms: a grace of 50 sleeps three times and gives up at 60.
	for (int32_t waited = 0;; waited += 20) {
		pid_t r = waitpid(pid, nullptr, WNOHANG);
		if (r == pid)
			return 0;
		if (r < 0 && errno != EINTR)
			return -1; /* not our child */
		if (fd >= 0 || waited >= grace_ms)
			break;
		usleep(20 * 1000);
	}
	// SIGKILL cannot be caught or ignored, so the blocking wait that follows also collects the
	// child.
	kill(pid, SIGKILL);
	return wait_status(pid) < 0 ? -1 : 0;
}

// The shell interprets the whole text, so it must be constant and never contain request data.
int32_t netsvc_shell(const char *fixed_command)
{
	const char *const argv[] = {"/bin/sh", "-c", fixed_command, nullptr};
	return netsvc_run(argv);
}

/* ---- configuration store ---- */

nvram_client *netsvc_nvram() { return cgi_service_nvram(); }

std::string netsvc_get(const char *key, int32_t max_length)
{
	nvram_client *c = netsvc_nvram();
	if (!c || !key || max_length < 0)
		return {};
	// One byte more than max_length, for the terminator. A failed read returns an empty string,
	// just like an empty value.
	std::vector<char> buf(static_cast<size_t>(max_length) + 1);
	if (nvramc_get_data_by_key(c, key, buf.data(), max_length + 1, nullptr, nullptr) != 0)
		return {};
	return buf.data();
}

int32_t netsvc_get_int(const char *key)
{
	nvram_client *c = netsvc_nvram();
	return c ? nvramc_get_int_by_key(c, key) : -1;
}

int32_t netsvc_set_if_changed(const char *key, const char *value)
{
	nvram_client *c = netsvc_nvram();
	if (!c || !key || !value)
		return -1;
	char old[NVRAM_VALUE_MAX + 1];
	// A failed read counts as changed and leads to a write. Results are 0 for unchanged, 1 for
	// written and -1 for failure; committing is left to the caller.
	if (nvramc_get_data_by_key(c, key, old, sizeof old, nullptr, nullptr) == 0 && strcmp(old, value) == 0)
		return 0;
	int32_t len = static_cast<int32_t>(strlen(value)) + 1;
	return nvramc_set_data_by_key(c, key, value, len, nullptr) == 0 ? 1 : -1;
}

int32_t netsvc_commit()
{
	nvram_client *c = netsvc_nvram();
	return c ? nvramc_commit(c) : -1;
}

void netsvc_log_settings_change(const netsvc_request *request, const char *text)
{
	cgi_service_add_system_log(1, request ? request->client_ip : "", request ? request->user : "", text, "");
}

/* ---- checks ---- */

int32_t netsvc_is_bool_text(const char *text)
{
	return text && (strcmp(text, "0") == 0 || strcmp(text, "1") == 0);
}

int32_t netsvc_is_number_in(const char *text, int64_t minimum, int64_t maximum)
{
	// Ten digits at most keep the sum far inside 64 bits. Signs and blanks are refused, leading
	// zeros pass: "0080" is 80.
	if (!text || !*text || strlen(text) > 10)
		return 0;
	int64_t v = 0;
	for (const char *p = text; *p; p++) {
		if (!isdigit(static_cast<unsigned char>(*p)))
			return 0;
		v = v * 10 + (*p - '0');
	}
	return v >= minimum && v <= maximum;
}

int32_t netsvc_is_config_token(const char *text)
{
	if (!text || !*text)
		return 0;
	for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
		// Keeps the text a single word on one line; bytes from 0x80 up are accepted.
		if (*p < 0x20 || *p == 0x7f || *p == ' ' || *p == '#')
			return 0;
	}
	return 1;
}

int32_t netsvc_is_ipv4(const char *text)
{
	if (!text)
		return 0;
	int parts = 0;
	const char *p = text;
	while (true) {
		int digits = 0, value = 0;
		// Reads up to four digits so that "1234" is seen as too long, while value stays small.
		while (isdigit(static_cast<unsigned char>(*p)) && digits < 4) {
			value = value * 10 + (*p - '0');
			p++;
			digits++;
		}
		if (digits == 0 || digits > 3 || value > 255)
			return 0;
		parts++;
		// The fourth part must end the text, so "1.2.3.4.5" and a trailing blank are refused.
		if (parts == 4)
			return *p == 0;
		if (*p != '.')
			return 0;
		p++;
	}
}
