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
