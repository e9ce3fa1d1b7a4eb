/*
 * pwm_watch.cpp - journals the brightness written to the board's PWM
 * outputs. They are plain files in the backlight tree (written by camd and
 * board/ctl with ordinary writes), so boardd learns of each write through
 * inotify and journals "pwm <n> brightness <level>" once the writer has
 * closed the file.
 */
#include "board/boardd/boardd.h"

#include "board/common/journal.h"

#include <pthread.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

/* PWM outputs looked for (pwm-backlight.0 .. 15). */
constexpr int max_outputs = 16;

void journal_level(const std::string &dir, int id)
{
	FILE *f = fopen((dir + "/brightness").c_str(), "re");
	if (!f)
		return;
	long level = -1;
	if (fscanf(f, "%ld", &level) == 1)
		board_journal("boardd", "pwm %d brightness %ld", id, level);
	fclose(f);
}

void watch(int fd, std::map<int, std::pair<std::string, int>> dirs)
{
	pthread_setname_np(pthread_self(), "bd_pwm");
	alignas(inotify_event) char buf[4096];
	for (;;) {
		ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		for (char *p = buf; p < buf + n;) {
			auto *ev = reinterpret_cast<inotify_event *>(p);
			auto it = dirs.find(ev->wd);
			if (it != dirs.end() && ev->len > 0 && strcmp(ev->name, "brightness") == 0)
				journal_level(it->second.first, it->second.second);
			p += sizeof(inotify_event) + ev->len;
		}
	}
}

} // namespace

int boardd_watch_pwm(const char *tree)
{
	int fd = inotify_init1(IN_CLOEXEC);
	if (fd < 0)
		return -1;
	std::map<int, std::pair<std::string, int>> dirs;
	for (int id = 0; id < max_outputs; id++) {
		std::string dir = std::string(tree) + "/pwm-backlight." + std::to_string(id);
		int wd = inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE);
		if (wd >= 0)
			dirs[wd] = {dir, id};
	}
	if (dirs.empty()) {
		close(fd);
		return -1;
	}
	try {
		std::thread(watch, fd, std::move(dirs)).detach();
	} catch (const std::system_error &) {
		close(fd);
		return -1;
	}
	return 0;
}
