#include "board/common/fd_io.h"

#include <unistd.h>

#include <cerrno>

bool board_write_all(int fd, const void *data, size_t n)
{
	const auto *p = static_cast<const unsigned char *>(data);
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
			usleep(10000);
			continue;
		}
		if (got < 0 && errno == EINTR)
			continue;
		return got;
	}
}
