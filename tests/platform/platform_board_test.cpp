// The board variant of the device-access layer against a real boardd (the
// built binary) listening on a socket of the test's own, with boardd's test
// device /dev/board-test.
#include "platform/board_test_device.h"
#include "platform/plat_proto.h"
#include "platform/platform.h"
#include "tests/lib/test_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The count includes "." and ".." and the descriptor opendir itself holds, so it is no exact
// number of open files. The surplus is the same at each call, so two counts can be compared.
int open_fd_count()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	while (readdir(d))
		n++;
	closedir(d);
	return n;
}

// A file that does not exist reads as an empty string, so a search in a journal not yet written
// finds nothing instead of failing.
std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

/* Polls cond every 10 ms for up to 5 min: a bound on a hang only, since a
 * loaded two-core machine once took over 30 s to start boardd. */
template <class F> bool eventually(F cond)
{
	auto end = std::chrono::steady_clock::now() + 300s;
	while (std::chrono::steady_clock::now() < end) {
		if (cond())
			return true;
		std::this_thread::sleep_for(10ms);
	}
	// One last look, for a condition that became true during the final sleep.
	return cond();
}

// Each test gets a directory of its own, with socket, journal and clock file in it, and a boardd
// process of its own. pid is -1 whenever there is no boardd for TearDown to stop.
class Board : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/platform_board_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		sock = dir + "/boardd.sock";
		journal = dir + "/journal";
		// The environment is set before the fork, so this process and the boardd it starts see the
		// same paths.
		setenv(PLAT_BOARDD_SOCKET_ENV, sock.c_str(), 1);
		setenv("BOARD_JOURNAL", journal.c_str(), 1);
		setenv("BOARD_CLOCK", (dir + "/clock").c_str(), 1);
		pid = start_boardd();
		ASSERT_GT(pid, 0);
		// The socket file appearing is the sign that boardd is up; a dev_open before that would
		// fail with ENOENT.
		ASSERT_TRUE(eventually([&] { return access(sock.c_str(), F_OK) == 0; }));
	}

	void TearDown() override
	{
		// Disarms a fault that a test left armed when a failed ASSERT ended it early.
		plat_test_fail_nth(0, 0);
		// Skipped when the test stopped boardd itself. Otherwise each test also checks that boardd
		// exits with 0 on SIGTERM.
		if (pid > 0) {
			EXPECT_EQ(stop_boardd(SIGTERM), 0);
		}
		std::string cmd = "rm -rf " + dir;
		EXPECT_EQ(system(cmd.c_str()), 0);
	}

	// Does not touch the member pid, so a test can start a second boardd beside the fixture's own.
	pid_t start_boardd()
	{
		pid_t p = fork();
		if (p == 0) {
			execl(test_boardd_bin, "boardd", "--socket", sock.c_str(), (char *)nullptr);
			// Reached only if the exec failed. _exit leaves without running the exit handlers the
			// child copied from the test program.
			_exit(127);
		}
		return p;
	}

	/* Signals boardd and returns its exit status (-1 when it did not exit). */
	int stop_boardd(int sig)
	{
		kill(pid, sig);
		int status = 0;
		bool done = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
		// The process is reaped or given up by now; -1 keeps TearDown from signalling that number
		// again.
		pid = -1;
		if (!done)
			return -1;
		// Death by a signal is told apart from an exit the way a shell does it: SIGKILL, 9, gives
		// 137.
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}

	// A failed request is recorded as a test failure and gives all zeros, so a caller that polls
	// through this needs a descriptor that works.
	board_test_info info(int fd)
	{
		board_test_info i{};
		EXPECT_EQ(dev_ioctl(fd, BOARD_TEST_IOC_INFO, &i), 0);
		return i;
	}

	bool journal_has(const std::string &text)
	{
		return read_file(journal).find(text) != std::string::npos;
	}

	std::string dir, sock, journal;
	pid_t pid = -1;
};

TEST_F(Board, RequestsInAndOut)
{
	int fd = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	ASSERT_GE(fd, 0) << strerror(errno);
	EXPECT_TRUE(journal_has("boardd open /dev/board-test"));

	// The struct travels both ways: boardd adds one to seq, 41 to 42, and returns the text
	// unchanged.
	board_test_echo e{};
	e.seq = 41;
	strcpy(e.text, "the same text back");
	EXPECT_EQ(dev_ioctl(fd, BOARD_TEST_IOC_ECHO, &e), 0);
	EXPECT_EQ(e.seq, 42u);
	EXPECT_STREQ(e.text, "the same text back");

	// Here the argument is the number itself, not a pointer. 21 comes back doubled as the return
	// value, while twice 2^40 is far beyond an int and is refused.
	EXPECT_EQ(dev_ioctl(fd, BOARD_TEST_IOC_DOUBLE, 21UL), 42);
	errno = 0;
	EXPECT_EQ(dev_ioctl(fd, BOARD_TEST_IOC_DOUBLE, 1UL << 40), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(dev_ioctl(fd, _IOR('B', 99, int), &e), -1);
	EXPECT_EQ(errno, ENOTTY);

	// The device keeps bytes, not messages: five written bytes can be read as three and then two,
	// the second read coming back short of the 13 it has room for.
	EXPECT_EQ(dev_write(fd, "hello", 5), 5);
	EXPECT_EQ(info(fd).pipe_bytes, 5u);
	char buf[16] = {};
	EXPECT_EQ(dev_read(fd, buf, 3), 3);
	EXPECT_EQ(dev_read(fd, buf + 3, sizeof(buf) - 3), 2);
	EXPECT_STREQ(buf, "hello");
	// A read of zero bytes returns at once, even though the device is now empty and the descriptor
	// is a blocking one.
	EXPECT_EQ(dev_read(fd, buf, 0), 0);
	EXPECT_EQ(dev_close(fd), 0);
}

TEST_F(Board, NonBlockingReadOfNothing)
{
	int fd = dev_open(BOARD_TEST_DEVICE, O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	char c;
	EXPECT_EQ(dev_read(fd, &c, 1), -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(dev_close(fd), 0);
}

/* A thread blocked in a read must not hold up the other threads using the
 * same descriptor: the write that wakes it comes through that descriptor. */
TEST_F(Board, BlockedReaderDoesNotBlockTheDescriptor)
{
	int fd = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	ASSERT_GE(fd, 0);
	// std::launch::async forces a real thread; a deferred call would run only inside get(), and no
	// reader would ever be waiting.
	auto reader = std::async(std::launch::async, [fd] {
		char buf[8] = {};
		ssize_t n = dev_read(fd, buf, sizeof(buf));
		// A failed read returns -1, which as a string length would be huge, so it becomes an empty
		// string.
		return std::string(buf, n > 0 ? n : 0);
	});
	/* While the read waits in boardd, requests on fd still get answers. */
	ASSERT_TRUE(eventually([&] { return info(fd).readers == 1; }));
	EXPECT_EQ(dev_write(fd, "wake", 4), 4);
	ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(reader.get(), "wake");
	EXPECT_EQ(dev_close(fd), 0);
}

TEST_F(Board, PollServedAndMixedDescriptors)
{
	int a = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	int b = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);

	pollfd p{a, POLLIN, 0};
	EXPECT_EQ(dev_poll(&p, 1, 50), 0);
	EXPECT_EQ(p.revents, 0);

	/* A poll waiting in boardd wakes at the write through another open. */
	auto waiter = std::async(std::launch::async, [a] {
		pollfd q{a, POLLIN, 0};
		int n = dev_poll(&q, 1, 30000);
		return n == 1 ? q.revents : -1;
	});
	// Both opens share the device's data, so a byte written through b makes a readable. It does
	// not matter whether the write comes before or after the poll starts, since the byte stays
	// until it is read.
	EXPECT_EQ(dev_write(b, "x", 1), 1);
	ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
	EXPECT_TRUE(waiter.get() & POLLIN);
	char c;
	// Takes the byte out again, so that a is not ready when the mixed poll below begins.
	EXPECT_EQ(dev_read(a, &c, 1), 1);

	/* Mixed with a pipe: each side reports what is ready on it. */
	int pp[2];
	ASSERT_EQ(pipe(pp), 0);
	// The middle entry has descriptor -1, which poll skips: it never adds to the count of ready
	// entries.
	pollfd m[3] = {{a, POLLIN, 0}, {-1, POLLIN, 0}, {pp[0], POLLIN, 0}};
	EXPECT_EQ(dev_poll(m, 3, 50), 0);
	ASSERT_EQ(write(pp[1], "p", 1), 1);
	EXPECT_EQ(dev_poll(m, 3, 30000), 1);
	EXPECT_EQ(m[0].revents, 0);
	EXPECT_EQ(m[2].revents, POLLIN);
	// Empties the pipe, so the next poll tests the opposite case, with only the device ready.
	ASSERT_EQ(read(pp[0], &c, 1), 1);
	EXPECT_EQ(dev_write(b, "y", 1), 1);
	EXPECT_EQ(dev_poll(m, 3, 30000), 1);
	EXPECT_TRUE(m[0].revents & POLLIN);
	EXPECT_EQ(m[2].revents, 0);

	close(pp[0]);
	close(pp[1]);
	EXPECT_EQ(dev_close(a), 0);
	EXPECT_EQ(dev_close(b), 0);
}

TEST_F(Board, MmapIsMemorySharedWithBoardd)
{
	int a = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	int b = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	// volatile because another process changes this memory: each access must really reach it.
	auto *ma = static_cast<volatile uint32_t *>(
		dev_mmap(nullptr, BOARD_TEST_MEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, a, 0));
	ASSERT_NE(ma, MAP_FAILED) << strerror(errno);
	// The second open maps one page from byte 4096 on, so mb[i] is the same word as ma[1024 + i].
	auto *mb = static_cast<volatile uint32_t *>(dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, b, 4096));
	ASSERT_NE(mb, MAP_FAILED) << strerror(errno);

	/* Our store seen by boardd, and boardd's store seen by us. */
	ma[100] = 0xdeadbeef;
	// Offsets in requests are in bytes: ma[100] lies at 100 * 4 = 400.
	board_test_word w{400, 0};
	EXPECT_EQ(dev_ioctl(a, BOARD_TEST_IOC_PEEK, &w), 0);
	EXPECT_EQ(w.value, 0xdeadbeefu);
	// Byte 4096 + 8 is word 1026 of the first mapping and word 2 of the second.
	w = {4096 + 8, 0x12345678};
	EXPECT_EQ(dev_ioctl(b, BOARD_TEST_IOC_POKE, &w), 0);
	EXPECT_EQ(ma[1024 + 2], 0x12345678u);
	EXPECT_EQ(mb[2], 0x12345678u);

	/* The mapping outlives the descriptor, as a kernel mapping does. */
	EXPECT_EQ(dev_close(a), 0);
	ma[1024 + 3] = 77;
	EXPECT_EQ(mb[3], 77u);

	errno = 0;
	// The offset is the size of the device's memory, so the page asked for starts just past its
	// end.
	EXPECT_EQ(dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, b, BOARD_TEST_MEM_SIZE), MAP_FAILED);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(dev_munmap(const_cast<uint32_t *>(ma), BOARD_TEST_MEM_SIZE), 0);
	EXPECT_EQ(dev_munmap(const_cast<uint32_t *>(mb), 4096), 0);
	EXPECT_EQ(dev_close(b), 0);
}

TEST_F(Board, UnmodelledDevicesAreENODEV)
{
	/* Every path the client serves has a model now: the open goes on the
	 * wire by hand. */
	const std::string path = "/proc/ambarella/vin9_none";
	// A SOCK_SEQPACKET socket keeps message boundaries, so one send is one request and one recv is
	// one reply.
	int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	ASSERT_GE(s, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
	ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
	// A request is the fixed header followed by the path. len counts the path alone, and no
	// terminating NUL is sent.
	std::string msg(sizeof(plat_req), '\0');
	plat_req r{};
	r.magic = PLAT_REQ_MAGIC;
	r.op = PLAT_OP_OPEN;
	r.arg_int = O_RDWR;
	r.len = static_cast<uint32_t>(path.size());
	std::memcpy(msg.data(), &r, sizeof(r));
	msg += path;
	ASSERT_EQ(send(s, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
	char buf[256];
	ASSERT_GE(recv(s, buf, sizeof(buf), 0), static_cast<ssize_t>(sizeof(plat_reply)));
	close(s);
	plat_reply rep{};
	// Only the header is of interest; it is copied out because buf has no alignment fit for the
	// struct.
	std::memcpy(&rep, buf, sizeof(rep));
	EXPECT_EQ(rep.result, -1);
	EXPECT_EQ(rep.error, ENODEV);
	EXPECT_TRUE(journal_has("open " + path + ": no such device"));
}

TEST_F(Board, OtherPathsAreTheSystemsOwn)
{
	std::string file = dir + "/plain";
	int fd = dev_open(file.c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(dev_write(fd, "disk", 4), 4);
	EXPECT_EQ(dev_close(fd), 0);
	EXPECT_EQ(read_file(file), "disk");
	// The path missing from the journal shows that the open never reached boardd.
	EXPECT_FALSE(journal_has(file));
}

TEST_F(Board, CloseReleasesTheDeviceBeforeReturning)
{
	int a = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	int b = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	// opens counts opens of the device, not connections: it stays at 2 below while a blocked read
	// runs beside the info requests.
	EXPECT_EQ(info(a).opens, 2u);
	/* Extra connections made by concurrent calls are released too. */
	auto r = std::async(std::launch::async, [a] {
		char c;
		return dev_read(a, &c, 1);
	});
	ASSERT_TRUE(eventually([&] { return info(a).readers == 1; }));
	EXPECT_EQ(info(a).opens, 2u);
	EXPECT_EQ(dev_write(b, "z", 1), 1);
	// The reader must be done with a before a is closed.
	EXPECT_EQ(r.get(), 1);
	EXPECT_EQ(dev_close(a), 0);
	// Asked once and without polling: the release has to be complete when dev_close returns.
	EXPECT_EQ(info(b).opens, 1u);
	EXPECT_TRUE(journal_has("boardd close /dev/board-test"));
	EXPECT_EQ(dev_close(b), 0);
}

TEST_F(Board, BoarddNotRunningOrGone)
{
	int fd = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	ASSERT_GE(fd, 0);
	// SIGKILL gives boardd no chance to tidy up or tell its clients, so the open descriptor is
	// left with nobody behind it.
	ASSERT_EQ(stop_boardd(SIGKILL), 128 + SIGKILL);

	errno = 0;
	board_test_echo e{};
	EXPECT_EQ(dev_ioctl(fd, BOARD_TEST_IOC_ECHO, &e), -1);
	EXPECT_EQ(errno, EIO);
	// Closing still succeeds, although there is no boardd left to answer.
	EXPECT_EQ(dev_close(fd), 0);

	unlink(sock.c_str());
	errno = 0;
	EXPECT_EQ(dev_open(BOARD_TEST_DEVICE, O_RDWR), -1);
	EXPECT_EQ(errno, ENOENT);
	/* A stale socket file with nobody behind it. */
	setenv(PLAT_BOARDD_SOCKET_ENV, (dir + "/stale.sock").c_str(), 1);
	// bind creates the socket file and close leaves it there. With no listener behind it, the open
	// reports the same ENOENT as for a missing file.
	int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, (dir + "/stale.sock").c_str());
	ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
	close(s);
	EXPECT_EQ(dev_open(BOARD_TEST_DEVICE, O_RDWR), -1);
	EXPECT_EQ(errno, ENOENT);
}

TEST_F(Board, StopsCleanlyWithAClientWaiting)
{
	int fd = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	ASSERT_GE(fd, 0);
	auto reader = std::async(std::launch::async, [fd] {
		char c;
		ssize_t n = dev_read(fd, &c, 1);
		// errno belongs to the thread, so its value has to be handed out of the reader as the
		// result.
		return n < 0 ? errno : 0;
	});
	ASSERT_TRUE(eventually([&] { return info(fd).readers == 1; }));
	EXPECT_EQ(stop_boardd(SIGTERM), 0);
	ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
	EXPECT_EQ(reader.get(), EIO);
	EXPECT_EQ(access(sock.c_str(), F_OK), -1);
	EXPECT_TRUE(journal_has("boardd stopped"));
	EXPECT_EQ(dev_close(fd), 0);
}

TEST_F(Board, SecondBoarddRefusesALiveSocket)
{
	// Kept in a local, so that pid still names the first boardd, which must go on serving the
	// socket after the second exits with 1.
	pid_t second = start_boardd();
	int status = 0;
	ASSERT_TRUE(eventually([&] { return waitpid(second, &status, WNOHANG) == second; }));
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
	int fd = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(dev_close(fd), 0);
}

/* A start-up path of the kind the daemon has, over boardd. */
int sample_startup()
{
	// Without a fault this makes five calls through the seam: open, ioctl, mmap, munmap, close.
	// Each failure after the open still leads to dev_close, so no descriptor stays behind.
	int fd = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	if (fd < 0)
		return -1;
	board_test_echo e{};
	void *m = MAP_FAILED;
	if (dev_ioctl(fd, BOARD_TEST_IOC_ECHO, &e) < 0 ||
	    (m = dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0)) == MAP_FAILED) {
		dev_close(fd);
		return -1;
	}
	// seq was sent as 0, and the echo adds one.
	int r = e.seq == 1 ? 0 : -1;
	if (dev_munmap(m, 4096) < 0)
		r = -1;
	if (dev_close(fd) < 0)
		r = -1;
	return r;
}

TEST_F(Board, EveryFailurePointOfAStartPath)
{
	// This open stays for the whole test, as the way to ask boardd how many opens remain. It is
	// made before the first count, so it is part of both counts compared.
	int probe = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	ASSERT_GE(probe, 0);
	int before = open_fd_count();
	unsigned n = 1;
	for (;; n++) {
		// Round n fails the nth call of the start path; the loop ends at the first n that no call
		// reaches.
		plat_test_fail_nth(n, EIO);
		int r = sample_startup();
		bool fired = plat_test_fault_fired();
		// Without this the last round would leave the sixth call armed, and the close of probe
		// would be that call.
		plat_test_fail_nth(0, 0);
		if (!fired) {
			EXPECT_EQ(r, 0);
			break;
		}
		EXPECT_EQ(r, -1) << "fault at call " << n;
		EXPECT_EQ(open_fd_count(), before) << "fault at call " << n;
		EXPECT_EQ(info(probe).opens, 1u) << "fault at call " << n;
		ASSERT_LT(n, 100u);
	}
	// Rounds 1 to 5 each hit one of the five calls; round 6 runs through without a fault.
	EXPECT_EQ(n, 6u);
	EXPECT_EQ(dev_close(probe), 0);
}

TEST_F(Board, HostileRequestsGetErrorsAndTheServerGoesOn)
{
	struct bad {
		const char *name;
		std::string bytes;
		int error;
	};
	// len is given apart from the payload, so a request can state a length that its bytes do not
	// have.
	auto req = [](uint16_t op, uint32_t len, uint64_t value, const std::string &payload) {
		plat_req r{};
		r.magic = PLAT_REQ_MAGIC;
		r.op = op;
		r.len = len;
		r.value = value;
		return std::string(reinterpret_cast<const char *>(&r), sizeof(r)) + payload;
	};
	// The path with a NUL is built with an explicit length of 5; otherwise it would end at the NUL
	// and test a length mismatch instead. The two reads show an order: with no device open, a size
	// of 1 gives EBADF, but 2^40 is refused for its size first.
	const bad cases[] = {
		{"short header", "BRDQ", EPROTO},
		{"bad magic", std::string(sizeof(plat_req), 'x'), EPROTO},
		{"length mismatch", req(PLAT_OP_OPEN, 99, 0, "/dev/board-test"), EPROTO},
		{"unknown op", req(77, 0, 0, ""), EPROTO},
		{"relative path", req(PLAT_OP_OPEN, 3, 0, "dev"), EINVAL},
		{"NUL in path", req(PLAT_OP_OPEN, 5, 0, std::string("/a\0bc", 5)), EINVAL},
		{"read without open", req(PLAT_OP_READ, 0, 1, ""), EBADF},
		{"huge read", req(PLAT_OP_READ, 0, 1ull << 40, ""), EINVAL},
		{"unknown token", req(PLAT_OP_ATTACH, 0, 12345, ""), EBADF},
		{"oversized", std::string(sizeof(plat_req) + PLAT_MAX_PAYLOAD + 1, 'x'), EMSGSIZE},
	};
	int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	strcpy(sa.sun_path, sock.c_str());
	ASSERT_EQ(connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
	// A packet must fit the send buffer whole, so the buffer is enlarged for the oversized case.
	int sndbuf = 1 << 20;
	setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
	// All cases use one connection, so each answer also shows that the bad request before it did
	// not end the connection.
	for (const bad &c : cases) {
		ASSERT_EQ(send(s, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()))
			<< c.name;
		plat_reply rep{};
		ASSERT_EQ(recv(s, &rep, sizeof(rep), 0), static_cast<ssize_t>(sizeof(rep))) << c.name;
		EXPECT_EQ(rep.magic, PLAT_REPLY_MAGIC) << c.name;
		EXPECT_EQ(rep.result, -1) << c.name;
		EXPECT_EQ(rep.error, c.error) << c.name;
	}
	close(s);
	EXPECT_TRUE(journal_has("bad request"));
	int fd = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(dev_close(fd), 0);
}

// Setting the time writes the distance from the real clock, in whole seconds with a sign, to the
// fixture's clock file. Each call replaces the last offset: -120 after +3600 is -120, not 3480.
TEST_F(Board, ClockOffsetFile)
{
	const std::string clock = dir + "/clock";
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	ASSERT_EQ(plat_set_time_of_day(timespec{now.tv_sec + 3600, now.tv_nsec}), 0);
	EXPECT_EQ(read_file(clock), "+3600\n");
	ASSERT_EQ(plat_set_time_of_day(timespec{now.tv_sec - 120, now.tv_nsec}), 0);
	EXPECT_EQ(read_file(clock), "-120\n");
	EXPECT_TRUE(journal_has("platform clock set -120"));
	errno = 0;
	// Nanoseconds must stay below 1000000000; a refused time leaves the file as it was.
	EXPECT_EQ(plat_set_time_of_day(timespec{now.tv_sec, 1000000000}), -1);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_EQ(read_file(clock), "-120\n");

	/* libfaketime, as the board runs its programs, reads it as meant. */
	ASSERT_EQ(plat_set_time_of_day(timespec{now.tv_sec + 86400, now.tv_nsec}), 0);
	std::string cmd = "env FAKETIME_TIMESTAMP_FILE=" + clock +
			  " FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1"
			  " LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1 date +%s";
	FILE *p = popen(cmd.c_str(), "r");
	ASSERT_NE(p, nullptr);
	long long faked = 0;
	EXPECT_EQ(fscanf(p, "%lld", &faked), 1);
	pclose(p);
	clock_gettime(CLOCK_REALTIME, &now);
	// The real time is read again after the command, and 60 s are allowed for the time it took to
	// run.
	EXPECT_NEAR(static_cast<double>(faked - now.tv_sec), 86400.0, 60.0);
}

} // namespace
