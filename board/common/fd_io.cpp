/*
 * Descriptor loops that retry interrupted calls themselves, and a pty set-up that hands back both
 * ends and the slave's path.
 */
#include "board/common/fd_io.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

bool board_write_all(int fd, const void *data, size_t n)
{
	const auto *p = static_cast<const unsigned char *>(data);
	// With n of 0 nothing is written and the result is true.
	while (n) {
		ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

ssize_t board_read_master(int fd, void *buf, size_t n)
{
	for (;;) {
		ssize_t got = read(fd, buf, n);
		if (got < 0 && errno == EIO) {
			// The 10 ms pause keeps the wait for a first opener from spinning; the number of tries
			// has no limit, so the call may block for good.
			usleep(10000);
			continue;
		}
		if (got < 0 && errno == EINTR)
			continue;
		return got;
	}
}

int board_open_model_pty(const char *who, int *master, int *slave, std::string *slave_name)
{
	*slave = -1;
	*master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (*master < 0 || grantpt(*master) < 0 || unlockpt(*master) < 0) {
		fprintf(stderr, "%s: pty: ", who);
		perror(nullptr);
		return -1;
	}
	const char *name = ptsname(*master);
	*slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
	termios t{};
	if (*slave < 0 || tcgetattr(*slave, &t) < 0) {
		fprintf(stderr, "%s: slave: ", who);
		perror(nullptr);
		return -1;
	}
	cfmakeraw(&t);
	tcsetattr(*slave, TCSANOW, &t);
	*slave_name = name;
	return 0;
}
