/*
 * beneath.cpp - opening files below an untrusted directory (see beneath.h).
 */
#include "common_functions/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::atomic<int> g_force_walk{0};
/* Set once the kernel answered that it has no openat2. */
std::atomic<int> g_no_openat2{0};

/* Closes the descriptor it holds unless released; keeps errno. */
struct fd_holder {
	int fd = -1;
	fd_holder() = default;
	explicit fd_holder(int f) : fd(f) {}
	fd_holder(const fd_holder &) = delete;
	fd_holder &operator=(const fd_holder &) = delete;
	~fd_holder() { reset(-1); }
	void reset(int f)
	{
		if (fd >= 0) {
			int saved = errno;
			close(fd);
			errno = saved;
		}
		fd = f;
	}
	int release()
	{
		int f = fd;
		fd = -1;
		return f;
	}
};

int open_with_kernel(int dir_fd, const char *relative, int flags, mode_t mode)
{
#ifdef SYS_openat2
	open_how how{};
	how.flags = static_cast<uint64_t>(flags);
	how.mode = (flags & O_CREAT) ? mode : 0;
	how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
	return static_cast<int>(syscall(SYS_openat2, dir_fd, relative, &how, sizeof how));
#else
	(void)dir_fd, (void)relative, (void)flags, (void)mode;
	errno = ENOSYS;
	return -1;
#endif
}

/* One name at a time: every directory on the way opened with O_NOFOLLOW,
 * so a link anywhere fails the walk (ENOTDIR on the way, ELOOP at the end). */
int open_by_walk(int dir_fd, const char *relative, int flags, mode_t mode)
{
	std::string_view rest(relative);
	fd_holder current;
	for (;;) {
		const size_t slash = rest.find('/');
		const std::string name(rest.substr(0, slash));
		const int at = current.fd >= 0 ? current.fd : dir_fd;
		if (slash == std::string_view::npos)
			return openat(at, name.c_str(), flags, mode);
		int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (next < 0)
			return -1;
		current.reset(next);
		rest.remove_prefix(slash + 1);
	}
}

/* Opens one name of dir_fd as a directory, made first when missing. */
int open_child_dir(int dir_fd, const std::string &name, mode_t mode)
{
	if (mkdirat(dir_fd, name.c_str(), mode) != 0 && errno != EEXIST)
		return -1;
	return openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

} // namespace

int beneath_relative_is_valid(const char *relative)
{
	if (!relative || !relative[0] || strlen(relative) >= PATH_MAX)
		return 0;
	std::string_view rest(relative);
	for (;;) {
		const size_t slash = rest.find('/');
		const std::string_view name = rest.substr(0, slash);
		if (name.empty() || name == "." || name == "..")
			return 0;
		if (slash == std::string_view::npos)
			return 1;
		rest.remove_prefix(slash + 1);
	}
}

int beneath_open(int dir_fd, const char *relative, int flags, mode_t mode)
{
	if (!beneath_relative_is_valid(relative)) {
		errno = EINVAL;
		return -1;
	}
	flags |= O_NOFOLLOW | O_CLOEXEC;
	if (!g_force_walk.load() && !g_no_openat2.load()) {
		int fd = open_with_kernel(dir_fd, relative, flags, mode);
		if (fd >= 0 || errno != ENOSYS)
			return fd;
		g_no_openat2.store(1);
	}
	return open_by_walk(dir_fd, relative, flags, mode);
}

int beneath_open_dir(int dir_fd, const char *relative, int create, mode_t mode)
{
	if (!create)
		return beneath_open(dir_fd, relative, O_RDONLY | O_DIRECTORY, 0);
	if (!beneath_relative_is_valid(relative)) {
		errno = EINVAL;
		return -1;
	}
	std::string_view rest(relative);
	fd_holder current;
	for (;;) {
		const size_t slash = rest.find('/');
		int next = open_child_dir(current.fd >= 0 ? current.fd : dir_fd, std::string(rest.substr(0, slash)),
					  mode);
		if (next < 0)
			return -1;
		current.reset(next);
		if (slash == std::string_view::npos)
			return current.release();
		rest.remove_prefix(slash + 1);
	}
}

int beneath_open_regular(int dir_fd, const char *relative, int flags, mode_t mode)
{
	struct stat st{};
	/* A look without opening first: opening a FIFO or a device node may
	 * block or act on a device. */
	fd_holder probe(beneath_open(dir_fd, relative, O_PATH, 0));
	if (probe.fd >= 0) {
		if (fstat(probe.fd, &st) != 0)
			return -1;
		if (!S_ISREG(st.st_mode)) {
			errno = S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : EPERM;
			return -1;
		}
	} else if (errno != ENOENT || !(flags & O_CREAT)) {
		return -1;
	}
	probe.reset(-1);
	fd_holder fd(beneath_open(dir_fd, relative, flags | O_NONBLOCK | O_NOCTTY, mode));
	if (fd.fd < 0)
		return -1;
	/* Again on what was opened: the name may have changed meanwhile. */
	if (fstat(fd.fd, &st) != 0)
		return -1;
	if (!S_ISREG(st.st_mode)) {
		errno = EPERM;
		return -1;
	}
	if (!(flags & O_NONBLOCK)) {
		int now = fcntl(fd.fd, F_GETFL);
		if (now < 0 || fcntl(fd.fd, F_SETFL, now & ~O_NONBLOCK) != 0)
			return -1;
	}
	return fd.release();
}

int beneath_open_regular_at(const char *root, const char *relative, int flags, mode_t mode)
{
	if (!root) {
		errno = EINVAL;
		return -1;
	}
	fd_holder dir(open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (dir.fd < 0)
		return -1;
	return beneath_open_regular(dir.fd, relative, flags, mode);
}

void beneath_test_force_walk(int force)
{
	g_force_walk.store(force ? 1 : 0);
}
