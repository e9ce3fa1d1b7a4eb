/*
 * sysfs_gpio.cpp - the board's /sys/class/gpio. The files are plain files
 * of the board's /sys/class tmpfs, laid out for every pin of the chip so
 * that a pin's folder exists the moment its number is written to export
 * (on the device the kernel makes it during that write). boardd follows
 * the writes with inotify and journals them: "sysgpio export N",
 * "sysgpio N direction|edge|active_low TEXT" and "sysgpio N value V". A
 * value file is usually kept open and rewritten in place, so its writes
 * are seen as modifications, not closes. A line shows the file as boardd
 * reads it after the write: two exports in quick succession may both show
 * the second number (the pin's own files tell them apart).
 */
#include "board/boardd/boardd.h"

#include "board/common/journal.h"
#include "platform/ambad.h"

#include <pthread.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

bool put(const std::string &path, const char *text)
{
	FILE *f = fopen(path.c_str(), "we");
	if (!f)
		return false;
	const bool ok = fputs(text, f) >= 0;
	return fclose(f) == 0 && ok;
}

/* The file's first line, without its line end. */
std::string first_line(const std::string &path)
{
	char text[64] = {};
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return {};
	const ssize_t n = read(fd, text, sizeof text - 1);
	close(fd);
	if (n <= 0)
		return {};
	text[n] = 0;
	text[strcspn(text, "\r\n")] = 0;
	return text;
}

struct watched {
	std::string dir;
	int pin; /* -1: the tree itself */
};

void follow(int fd, std::map<int, watched> dirs)
{
	pthread_setname_np(pthread_self(), "bd_gpio");
	alignas(inotify_event) char buf[8192];
	for (;;) {
		const ssize_t n = read(fd, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		for (char *p = buf; p < buf + n;) {
			auto *ev = reinterpret_cast<inotify_event *>(p);
			p += sizeof(inotify_event) + ev->len;
			auto it = dirs.find(ev->wd);
			if (it == dirs.end() || ev->len == 0)
				continue;
			const std::string name = ev->name;
			const std::string path = it->second.dir + "/" + name;
			const int pin = it->second.pin;
			if (pin < 0) {
				if ((ev->mask & IN_CLOSE_WRITE) && (name == "export" || name == "unexport"))
					board_journal("boardd", "sysgpio %s %s", name.c_str(), first_line(path).c_str());
			} else if (name == "value" && (ev->mask & IN_MODIFY)) {
				board_journal("boardd", "sysgpio %d value %s", pin, first_line(path).substr(0, 1).c_str());
			} else if ((ev->mask & IN_CLOSE_WRITE) &&
				   (name == "direction" || name == "edge" || name == "active_low")) {
				board_journal("boardd", "sysgpio %d %s %s", pin, name.c_str(), first_line(path).c_str());
			}
		}
	}
}

} // namespace

int boardd_sysfs_gpio(const char *tree)
{
	const std::string root = tree;
	if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
		return -1;
	if (!put(root + "/export", "") || !put(root + "/unexport", ""))
		return -1;
	const int fd = inotify_init1(IN_CLOEXEC);
	if (fd < 0)
		return -1;
	std::map<int, watched> dirs;
	int wd = inotify_add_watch(fd, root.c_str(), IN_CLOSE_WRITE);
	if (wd < 0) {
		close(fd);
		return -1;
	}
	dirs[wd] = {root, -1};
	for (int pin = 0; pin < AMBAD_GPIO_COUNT; pin++) {
		const std::string dir = root + "/gpio" + std::to_string(pin);
		if ((mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) || !put(dir + "/direction", "in\n") ||
		    !put(dir + "/active_low", "0\n") || !put(dir + "/edge", "none\n") || !put(dir + "/value", "0\n"))
			continue;
		wd = inotify_add_watch(fd, dir.c_str(), IN_CLOSE_WRITE | IN_MODIFY);
		if (wd >= 0)
			dirs[wd] = {dir, pin};
	}
	try {
		std::thread(follow, fd, std::move(dirs)).detach();
	} catch (const std::system_error &) {
		close(fd);
		return -1;
	}
	return 0;
}
