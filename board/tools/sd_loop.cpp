/*
 * sd_loop.cpp - board_sd_loop IMAGE NUMBER_FILE: the simulated SD card's
 * loop device. Attaches IMAGE to a free loop device that clears itself once
 * nobody uses it, writes the device's minor number to NUMBER_FILE and keeps
 * the device open until SIGTERM or SIGINT. So the card stays attached while
 * it is unmounted, and is released when it is removed (board/ctl sd remove
 * stops this process) or when the board stops (init stops every process
 * and the board's mounts go with its namespace).
 */
#include <linux/loop.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int)
{
	g_stop = 1;
}

int fail(const char *what)
{
	fprintf(stderr, "board_sd_loop: %s: %s\n", what, strerror(errno));
	return 1;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: board_sd_loop IMAGE NUMBER_FILE\n");
		return 2;
	}
	/* Stop signals wait until the device is attached and announced. */
	sigset_t stops, old;
	sigemptyset(&stops);
	for (int s : {SIGTERM, SIGINT, SIGHUP}) {
		sigaddset(&stops, s);
		signal(s, on_signal);
	}
	sigprocmask(SIG_BLOCK, &stops, &old);
	int image = open(argv[1], O_RDWR | O_CLOEXEC);
	if (image < 0)
		return fail(argv[1]);
	/* The board's /dev holds no loop nodes: short-lived private ones (the
	 * other tmpfs of the board do not allow device nodes). */
	const std::string control = "/dev/.board-loop-control";
	unlink(control.c_str());
	if (mknod(control.c_str(), S_IFCHR | 0600, makedev(10, 237)) != 0)
		return fail("mknod loop-control");
	int ctl = open(control.c_str(), O_RDWR | O_CLOEXEC);
	unlink(control.c_str());
	if (ctl < 0)
		return fail("loop-control");
	int dev = -1, number = -1;
	for (int attempt = 0; attempt < 20 && dev < 0; ++attempt) {
		number = ioctl(ctl, LOOP_CTL_GET_FREE);
		if (number < 0)
			return fail("LOOP_CTL_GET_FREE");
		std::string node = "/dev/.board-loop" + std::to_string(number);
		unlink(node.c_str());
		if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, number)) != 0)
			return fail("mknod loop");
		int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
		unlink(node.c_str());
		if (fd < 0)
			return fail("open loop");
		struct loop_config config;
		memset(&config, 0, sizeof config);
		config.fd = static_cast<unsigned>(image);
		config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
		snprintf(reinterpret_cast<char *>(config.info.lo_file_name), LO_NAME_SIZE, "%s", "board-sd-card");
		if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
			dev = fd;
			break;
		}
		/* Taken by someone else between the two calls: try the next one. */
		close(fd);
		if (errno != EBUSY)
			return fail("LOOP_CONFIGURE");
	}
	close(ctl);
	close(image);
	if (dev < 0)
		return fail("no free loop device");
	std::string tmp = std::string(argv[2]) + ".tmp";
	FILE *f = fopen(tmp.c_str(), "w");
	if (!f || fprintf(f, "%d\n", number) < 0 || fclose(f) != 0 || rename(tmp.c_str(), argv[2]) != 0)
		return fail(argv[2]);
	sigset_t none;
	sigemptyset(&none);
	while (!g_stop)
		sigsuspend(&none);
	close(dev);
	return 0;
}
