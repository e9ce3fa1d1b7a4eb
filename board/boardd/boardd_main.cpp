/*
 * boardd_main.cpp - boardd, the simulated chip: serves the chip's devices
 * to the board's programs over a UNIX socket, one thread per connection.
 *
 *   boardd [--socket PATH]      default $BOARDD_SOCKET, else /run/board/boardd.sock
 *          [--pwm-tree DIR]     journal the PWM outputs' brightness files there
 *          [--gpio-tree DIR]    the sysfs GPIO tree (pins, export) kept there
 *
 * The socket appears only once boardd is ready to serve (board init waits
 * for it). SIGTERM or SIGINT stops it: the socket goes away, every client is
 * cut off and every waiting request ends; the exit status is then 0.
 */
#include "board/boardd/boardd.h"

#include "board/common/journal.h"

#include <pthread.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <set>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

/* Open client connections, so that a stop can cut them off. */
struct server {
	std::mutex lock;
	std::condition_variable gone;
	std::set<int> conns;
};

server srv;

bool send_reply(int fd, board_reply &rep)
{
	iovec iov[2] = {{&rep.hdr, sizeof(rep.hdr)}, {rep.payload.data(), rep.payload.size()}};
	msghdr m{};
	m.msg_iov = iov;
	m.msg_iovlen = rep.payload.empty() ? 1 : 2;
	alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
	if (rep.fd >= 0) {
		m.msg_control = cbuf;
		m.msg_controllen = sizeof(cbuf);
		cmsghdr *c = CMSG_FIRSTHDR(&m);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(c), &rep.fd, sizeof(int));
	}
	ssize_t n;
	do
		n = sendmsg(fd, &m, MSG_NOSIGNAL);
	while (n < 0 && errno == EINTR);
	if (rep.fd >= 0)
		close(rep.fd);
	rep.fd = -1;
	return n == static_cast<ssize_t>(sizeof(rep.hdr) + rep.payload.size());
}

void serve(int fd)
{
	pthread_setname_np(pthread_self(), "bd_client");
	board_conn conn;
	conn.fd = fd;
	std::vector<uint8_t> buf(sizeof(plat_req) + PLAT_MAX_PAYLOAD);
	board_reply rep;
	for (;;) {
		iovec iov{buf.data(), buf.size()};
		msghdr m{};
		m.msg_iov = &iov;
		m.msg_iovlen = 1;
		/* No control buffer: descriptors a client sends are closed by the kernel. */
		ssize_t n = recvmsg(fd, &m, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		if (m.msg_flags & MSG_TRUNC) {
			rep = board_reply{};
			rep.hdr.magic = PLAT_REPLY_MAGIC;
			rep.hdr.op = reinterpret_cast<const plat_req *>(buf.data())->op;
			rep.hdr.result = -1;
			rep.hdr.error = EMSGSIZE;
		} else {
			boardd_handle(conn, {buf.data(), static_cast<size_t>(n)}, rep);
		}
		if (!send_reply(fd, rep))
			break;
	}
	boardd_disconnect(conn);
	std::lock_guard<std::mutex> l(srv.lock);
	srv.conns.erase(fd);
	close(fd);
	srv.gone.notify_all();
}

/* True when a boardd already answers on path. */
bool already_served(const sockaddr_un &sa)
{
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	bool live = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) == 0;
	if (fd >= 0)
		close(fd);
	return live;
}

/* The listening socket at path, or -1. It is bound under a temporary name
 * and renamed into place, so the path exists only once connects succeed. */
int listen_at(const std::string &path)
{
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	std::string tmp = path + ".new";
	if (tmp.size() >= sizeof(sa.sun_path)) {
		fprintf(stderr, "boardd: socket path too long: %s\n", path.c_str());
		return -1;
	}
	memcpy(sa.sun_path, path.c_str(), path.size() + 1);
	if (already_served(sa)) {
		fprintf(stderr, "boardd: another boardd serves %s\n", path.c_str());
		return -1;
	}
	std::string dir = path.substr(0, path.rfind('/'));
	if (!dir.empty())
		mkdir(dir.c_str(), 0755);

	memcpy(sa.sun_path, tmp.c_str(), tmp.size() + 1);
	unlink(tmp.c_str());
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0 ||
	    chmod(tmp.c_str(), 0660) < 0 || listen(fd, 64) < 0 || rename(tmp.c_str(), path.c_str()) < 0) {
		fprintf(stderr, "boardd: cannot listen at %s: %s\n", path.c_str(), strerror(errno));
		if (fd >= 0)
			close(fd);
		unlink(tmp.c_str());
		return -1;
	}
	return fd;
}

/* Cuts every client off and waits (a while) until their threads are done. */
bool stop_clients()
{
	boardd_stop();
	std::unique_lock<std::mutex> l(srv.lock);
	for (int fd : srv.conns)
		shutdown(fd, SHUT_RDWR);
	return srv.gone.wait_for(l, std::chrono::seconds(5), [] { return srv.conns.empty(); });
}

} // namespace

int main(int argc, char **argv)
{
	const char *env = getenv(PLAT_BOARDD_SOCKET_ENV);
	std::string path = env && *env ? env : PLAT_BOARDD_SOCKET;
	const char *pwm_tree = nullptr;
	const char *gpio_tree = nullptr;
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
			path = argv[++i];
		} else if (strcmp(argv[i], "--pwm-tree") == 0 && i + 1 < argc) {
			pwm_tree = argv[++i];
		} else if (strcmp(argv[i], "--gpio-tree") == 0 && i + 1 < argc) {
			gpio_tree = argv[++i];
		} else {
			fprintf(stderr, "usage: boardd [--socket PATH] [--pwm-tree DIR] [--gpio-tree DIR]\n");
			return 2;
		}
	}

	/* Signals are taken by the main loop only; threads inherit the mask. */
	sigset_t sigs;
	sigemptyset(&sigs);
	sigaddset(&sigs, SIGTERM);
	sigaddset(&sigs, SIGINT);
	pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
	signal(SIGPIPE, SIG_IGN);
	int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
	/* Laid out before the socket appears: whoever waits for boardd finds it. */
	if (gpio_tree && boardd_sysfs_gpio(gpio_tree) != 0)
		board_journal("boardd", "cannot keep the GPIO tree %s", gpio_tree);
	int lfd = listen_at(path);
	if (sfd < 0 || lfd < 0)
		return 1;
	if (pwm_tree && boardd_watch_pwm(pwm_tree) != 0)
		board_journal("boardd", "no PWM outputs to watch in %s", pwm_tree);
	board_journal("boardd", "ready on %s", path.c_str());

	for (;;) {
		pollfd p[2] = {{lfd, POLLIN, 0}, {sfd, POLLIN, 0}};
		if (poll(p, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			board_journal("boardd", "poll failed: %s", strerror(errno));
			break;
		}
		if (p[1].revents)
			break;
		if (!(p[0].revents & POLLIN))
			continue;
		int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
		if (c < 0) {
			/* Out of descriptors: give clients time to go rather than spin. */
			if (errno == EMFILE || errno == ENFILE)
				usleep(100000);
			continue;
		}
		std::lock_guard<std::mutex> l(srv.lock);
		srv.conns.insert(c);
		try {
			std::thread(serve, c).detach();
		} catch (const std::system_error &e) {
			board_journal("boardd", "no thread for a client: %s", e.what());
			srv.conns.erase(c);
			close(c);
		}
	}

	board_journal("boardd", "stopping");
	unlink(path.c_str());
	close(lfd);
	bool clean = stop_clients();
	board_journal("boardd", clean ? "stopped" : "stopped with clients still busy");
	/* Threads still busy must not meet the teardown of static state. */
	_exit(clean ? 0 : 1);
}
