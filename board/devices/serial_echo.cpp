/*
 * serial_echo.cpp - board_serial_echo, the generic serial device model: a
 * loopback on the master side of pseudo-terminals whose slaves board init
 * binds at /dev/ttyS<n>. Every byte received is sent back, each one PACE
 * milliseconds after the previous (0: at once), so tests can drive a peer
 * that writes at a known pace. Every chunk received and sent is journaled
 * ("ttyS<n> rx|tx <hex bytes>"). One thread per port.
 *
 *   board_serial_echo DIR N[:PACE] ...
 *
 * DIR/ttyS<n> receives the slave's path once port n is ready (written aside
 * and renamed, so its presence means it is complete).
 */
#include "board/common/fd_io.h"
#include "board/common/journal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

std::string hex(const unsigned char *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n && i < 64; i++) {
		snprintf(b, sizeof(b), i ? " %02x" : "%02x", p[i]);
		s += b;
	}
	if (n > 64)
		s += " ...";
	return s;
}

int usage()
{
	fprintf(stderr, "usage: board_serial_echo DIR N[:PACE_MS] ...\n");
	return 2;
}


/* Opens port's pty and announces its slave in dir; the master, or -1. */
int open_port(const std::string &dir, int port, long pace_ms)
{
	int master;
	int slave;
	std::string slave_path;
	if (board_open_model_pty("board_serial_echo", &master, &slave, &slave_path) < 0)
		return -1;
	const char *slave_name = slave_path.c_str();

	std::string ready = dir + "/ttyS" + std::to_string(port);
	std::string tmp = ready + ".tmp";
	FILE *f = fopen(tmp.c_str(), "w");
	if (!f || fprintf(f, "%s\n", slave_name) < 0 || fclose(f) != 0 || rename(tmp.c_str(), ready.c_str()) < 0) {
		perror("board_serial_echo: ready file");
		return -1;
	}
	board_journal("serial", "ttyS%d echo model on %s, pace %ld ms", port, slave_name, pace_ms);
	return master;
}

void serve(int master, int port, long pace_ms)
{
	unsigned char buf[4096];
	for (;;) {
		ssize_t n = board_read_master(master, buf, sizeof(buf));
		if (n <= 0)
			exit(1);
		size_t len = static_cast<size_t>(n);
		board_journal("serial", "ttyS%d rx %s", port, hex(buf, len).c_str());
		if (pace_ms == 0) {
			if (!board_write_all(master, buf, len))
				exit(1);
		} else {
			for (size_t i = 0; i < len; i++) {
				usleep(static_cast<useconds_t>(pace_ms * 1000));
				if (!board_write_all(master, buf + i, 1))
					exit(1);
			}
		}
		board_journal("serial", "ttyS%d tx %s", port, hex(buf, len).c_str());
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3)
		return usage();
	signal(SIGPIPE, SIG_IGN);
	std::string dir = argv[1];
	std::vector<std::thread> threads;
	for (int i = 2; i < argc; i++) {
		char *end = nullptr;
		long port = strtol(argv[i], &end, 10);
		long pace_ms = 0;
		if (*end == ':')
			pace_ms = strtol(end + 1, &end, 10);
		if (*end || end == argv[i] || port < 0 || port > 99 || pace_ms < 0 || pace_ms > 60000)
			return usage();
		int master = open_port(dir, static_cast<int>(port), pace_ms);
		if (master < 0)
			return 1;
		threads.emplace_back(serve, master, static_cast<int>(port), pace_ms);
	}
	for (std::thread &t : threads)
		t.join();
	return 0;
}
