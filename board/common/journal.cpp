/*
 * Builds one stamped line in memory and appends it to the journal. The file is opened and closed
 * on each call, so callers share no descriptor and need no set-up.
 */
#include "board/common/journal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int board_journal(const char *source, const char *format, ...)
{
	const char *path = getenv("BOARD_JOURNAL");
	if (path == nullptr || *path == '\0')
		path = BOARD_JOURNAL_PATH;

	struct timespec ts;
	clock_gettime(CLOCK_REALTIME, &ts);
	struct tm tm;
	localtime_r(&ts.tv_sec, &tm);
	char stamp[64];
	size_t n = strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tm);
	// Nanoseconds are cut, not rounded, to six digits: 123456789 gives .123456.
	snprintf(stamp + n, sizeof(stamp) - n, ".%06ld", ts.tv_nsec / 1000);

	char text[4096];
	va_list ap;
	va_start(ap, format);
	// Text past 4095 bytes is cut; vsnprintf still ends it with a zero.
	vsnprintf(text, sizeof(text), format, ap);
	va_end(ap);

	std::string line = std::string(stamp) + ' ' + (source ? source : "-") + ' ' + text;
	/* One event is one line, whatever the text holds. */
	for (char &c : line)
		if (c == '\n' || c == '\r')
			c = ' ';
	line += '\n';

	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return -1;
	ssize_t w = write(fd, line.data(), line.size());
	close(fd);
	return w == (ssize_t)line.size() ? 0 : -1;
}
