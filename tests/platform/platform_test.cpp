// The device variant of the device-access layer (plain system calls), the
// fault seam every call goes through, and the clock with its test clock.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int open_fd_count()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	while (readdir(d))
		n++;
	closedir(d);
	return n;
}

class DeviceVariant : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/platform_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		file = dir + "/data";
	}
	void TearDown() override
	{
		plat_test_fail_nth(0, 0);
		unlink(file.c_str());
		rmdir(dir.c_str());
	}
	std::string dir, file;
};

TEST_F(DeviceVariant, RegularFileThroughEveryCall)
{
	int fd = dev_open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	const char text[] = "0123456789abcdef";
	ASSERT_EQ(dev_write(fd, text, 16), 16);
	ASSERT_EQ(dev_close(fd), 0);

	fd = dev_open(file.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	char buf[32] = {};
	EXPECT_EQ(dev_read(fd, buf, sizeof(buf)), 16);
	EXPECT_STREQ(buf, text);

	pollfd p{fd, POLLIN, 0};
	EXPECT_EQ(dev_poll(&p, 1, 1000), 1);
	EXPECT_TRUE(p.revents & POLLIN);

	void *m = dev_mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	ASSERT_NE(m, MAP_FAILED);
	EXPECT_EQ(memcmp(m, text, 16), 0);
	static_cast<char *>(m)[0] = 'X';
	EXPECT_EQ(dev_munmap(m, 16), 0);
	EXPECT_EQ(pread(fd, buf, 1, 0), 1);
	EXPECT_EQ(buf[0], 'X');
	EXPECT_EQ(dev_close(fd), 0);
}

TEST_F(DeviceVariant, IoctlPassesPointerAndNumber)
{
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	ASSERT_EQ(write(p[1], "abc", 3), 3);
	int avail = -1;
	EXPECT_EQ(dev_ioctl(p[0], FIONREAD, &avail), 0);
	EXPECT_EQ(avail, 3);
	int on = 1;
	EXPECT_EQ(dev_ioctl(p[0], FIONBIO, &on), 0);
	EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
	close(p[0]);
	close(p[1]);
}

TEST_F(DeviceVariant, FailuresCarryErrno)
{
	errno = 0;
	EXPECT_EQ(dev_open((dir + "/missing").c_str(), O_RDONLY), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(dev_close(-1), -1);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(dev_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, -1, 0), MAP_FAILED);
	EXPECT_EQ(errno, EBADF);
	EXPECT_EQ(dev_ioctl(-1, FIONREAD, nullptr), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST_F(DeviceVariant, FaultFailsOnlyTheNthCall)
{
	int fd = dev_open(file.c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	plat_test_fail_nth(2, EIO);
	EXPECT_EQ(dev_write(fd, "a", 1), 1);
	EXPECT_FALSE(plat_test_fault_fired());
	errno = 0;
	EXPECT_EQ(dev_write(fd, "b", 1), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_TRUE(plat_test_fault_fired());
	EXPECT_EQ(dev_write(fd, "c", 1), 1);
	EXPECT_EQ(dev_close(fd), 0);

	/* The failed call did nothing. */
	char buf[8] = {};
	fd = open(file.c_str(), O_RDONLY);
	EXPECT_EQ(read(fd, buf, sizeof(buf)), 2);
	EXPECT_STREQ(buf, "ac");
	close(fd);
}

/* A start-up path of the kind the daemon has: a clean -1 on any failure,
 * nothing left open or mapped. */
int sample_startup(const char *path)
{
	int fd = dev_open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return -1;
	void *m = MAP_FAILED;
	if (dev_write(fd, "12345678", 8) != 8 ||
	    (m = dev_mmap(nullptr, 8, PROT_READ, MAP_SHARED, fd, 0)) == MAP_FAILED) {
		dev_close(fd);
		return -1;
	}
	bool ok = memcmp(m, "12345678", 8) == 0;
	if (dev_munmap(m, 8) < 0)
		ok = false;
	if (dev_close(fd) < 0)
		return -1;
	return ok ? 0 : -1;
}

TEST_F(DeviceVariant, EveryFailurePointOfAStartPath)
{
	int before = open_fd_count();
	unsigned n = 1;
	for (;; n++) {
		plat_test_fail_nth(n, ENOMEM);
		int r = sample_startup(file.c_str());
		if (!plat_test_fault_fired()) {
			EXPECT_EQ(r, 0);
			break;
		}
		EXPECT_EQ(r, -1) << "fault at call " << n;
		EXPECT_EQ(open_fd_count(), before) << "fault at call " << n;
		ASSERT_LT(n, 100u);
	}
	EXPECT_EQ(n, 6u); /* five calls, and a run without a fault */
}

/* A table that records what reaches it, to see the wrappers pass arguments
 * and to check the clock call without touching this machine's clock. */
struct recorded {
	unsigned long request, arg;
	timespec ts;
} rec;

int rec_ioctl(int, unsigned long request, unsigned long arg)
{
	rec.request = request;
	rec.arg = arg;
	return 7;
}

int rec_set_time(const timespec *ts)
{
	rec.ts = *ts;
	return 0;
}

TEST(FaultSeam, ReplacedTableGetsTheCalls)
{
	plat_ops table = plat_device_ops;
	table.ioctl = rec_ioctl;
	table.set_time_of_day = rec_set_time;
	const plat_ops *old = plat_test_set_ops(&table);
	EXPECT_EQ(old, &plat_device_ops);

	int x;
	EXPECT_EQ(dev_ioctl(3, 0x1234, &x), 7);
	EXPECT_EQ(rec.request, 0x1234u);
	EXPECT_EQ(rec.arg, reinterpret_cast<unsigned long>(&x));
	EXPECT_EQ(dev_ioctl(3, 0x703, 0x50UL), 7);
	EXPECT_EQ(rec.arg, 0x50u);
	EXPECT_EQ(plat_set_time_of_day(timespec{1700000000, 5}), 0);
	EXPECT_EQ(rec.ts.tv_sec, 1700000000);
	EXPECT_EQ(rec.ts.tv_nsec, 5);

	plat_test_fail_nth(1, EPERM);
	EXPECT_EQ(plat_set_time_of_day(timespec{1, 0}), -1);
	EXPECT_EQ(errno, EPERM);
	EXPECT_EQ(rec.ts.tv_sec, 1700000000);

	EXPECT_EQ(plat_test_set_ops(nullptr), &table);
}

/* ---- clock ---- */

TEST(Clock, RealClockReadsAndWaits)
{
	EXPECT_NEAR(static_cast<double>(plat_wall_time()), static_cast<double>(time(nullptr)), 1.0);
	std::mutex m;
	std::condition_variable cv;
	std::unique_lock lk(m);
	const int64_t start = plat_mono_us();
	EXPECT_FALSE(plat_wait_until(cv, lk, start - 1)) << "a deadline already passed";
	EXPECT_FALSE(plat_wait_until(cv, lk, start + 20000, [] { return false; }));
	EXPECT_GE(plat_mono_us() - start, 20000);
	EXPECT_TRUE(lk.owns_lock());
	plat_sleep_us(10000);
	EXPECT_GE(plat_mono_us() - start, 30000);
}

/* A socket pair for the poll seam: [0] is polled, [1] writes to it. */
struct socket_pair {
	int fd[2] = {-1, -1};
	socket_pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
	~socket_pair()
	{
		close(fd[0]);
		close(fd[1]);
	}
};

/* On the real clock the poll seam is poll(2) up to the deadline. */
TEST(Clock, RealClockPollWaitsUntilTheDeadline)
{
	socket_pair s;
	pollfd p{s.fd[0], POLLIN, 0};
	const int64_t start = plat_mono_us();
	EXPECT_EQ(plat_poll_until(&p, 1, start - 1), 0) << "a deadline already passed";
	EXPECT_EQ(plat_poll_until(&p, 1, start + 20000), 0);
	EXPECT_GE(plat_mono_us() - start, 20000);
	ASSERT_EQ(write(s.fd[1], "x", 1), 1);
	EXPECT_EQ(plat_poll_until(&p, 1, INT64_MAX), 1);
	EXPECT_TRUE(p.revents & POLLIN);
}

class TestClock : public ::testing::Test {
protected:
	static constexpr int64_t t0 = 5000000000LL;	 /* monotonic start */
	static constexpr int64_t wall0 = 1700000000000000LL; /* 2023-11-14 */
	void SetUp() override { plat_test_clock_install(t0, wall0); }
	void TearDown() override { plat_test_clock_remove(); }
};

/* A 60 s sleep ends at the advance that reaches it, not before, and the
 * time of day moves with the monotonic time. */
TEST_F(TestClock, SleepEndsWhenTheClockReachesIt)
{
	EXPECT_EQ(plat_mono_us(), t0);
	EXPECT_EQ(plat_wall_time(), wall0 / 1000000);
	std::atomic<bool> woke{false};
	std::thread sleeper([&] {
		plat_sleep_us(60000000);
		woke = true;
	});
	ASSERT_TRUE(plat_test_clock_await_waiters(1, 10000));
	EXPECT_EQ(plat_test_clock_next_deadline_us(), t0 + 60000000);
	plat_test_clock_advance_us(59999999);
	EXPECT_EQ(plat_test_clock_waiters(), 1);
	EXPECT_FALSE(woke);
	plat_test_clock_advance_us(1);
	sleeper.join();
	EXPECT_TRUE(woke);
	EXPECT_EQ(plat_test_clock_waiters(), 0);
	EXPECT_EQ(plat_test_clock_next_deadline_us(), INT64_MAX);
	EXPECT_EQ(plat_wall_us(), wall0 + 60000000);
	plat_test_clock_set_wall_us(wall0);
	EXPECT_EQ(plat_wall_us(), wall0);
	EXPECT_EQ(plat_mono_us(), t0 + 60000000);
}

/* A waiter on a condition variable: a notify with its condition met ends
 * the wait as true at the same time; the deadline ends it as false. */
TEST_F(TestClock, WaitEndsByNotifyOrByDeadline)
{
	std::mutex m;
	std::condition_variable cv;
	bool ready = false;
	std::atomic<int> result{-1};
	auto wait = [&] {
		std::unique_lock lk(m);
		result = plat_wait_until(cv, lk, plat_mono_us() + 3000000, [&] { return ready; });
	};
	std::thread a(wait);
	ASSERT_TRUE(plat_test_clock_await_waiters(1, 10000));
	plat_test_clock_advance_us(2000000);
	{
		std::lock_guard l(m);
		ready = true;
	}
	cv.notify_all();
	a.join();
	EXPECT_EQ(result, 1);
	EXPECT_EQ(plat_mono_us(), t0 + 2000000);

	ready = false;
	std::thread b(wait);
	ASSERT_TRUE(plat_test_clock_await_waiters(1, 10000));
	plat_test_clock_advance_us(3000000);
	b.join();
	EXPECT_EQ(result, 0);
}

/* An advance may fall between a waiter's look at the time and its wait;
 * it must still wake it (a lost wake-up would leave the waiter blocked
 * and the round below unanswered). */
TEST_F(TestClock, NoAdvanceIsLost)
{
	std::mutex m;
	std::condition_variable cv;
	constexpr int rounds = 2000;
	std::atomic<int> done{0};
	std::thread waiter([&] {
		std::unique_lock lk(m);
		for (int i = 0; i < rounds; i++) {
			const int64_t deadline = plat_mono_us() + 1000;
			while (plat_wait_until(cv, lk, deadline)) {
			}
			done = i + 1;
		}
	});
	for (int i = 0; i < rounds; i++) {
		plat_test_clock_advance_us(1000);
		/* Wait for the round to end, advancing again should the waiter
		 * have read the time before this advance. */
		const int64_t give_up = time(nullptr) + 30;
		while (done.load() <= i && time(nullptr) < give_up) {
			if (plat_test_clock_await_waiters(1, 1) && done.load() <= i)
				plat_test_clock_advance_us(1000);
		}
		ASSERT_GT(done.load(), i) << "round " << i;
	}
	waiter.join();
}

/* A step goes to the earliest deadline only when enough threads wait and
 * none was notified since: a notified thread handles its news at the time
 * of the notify, however late it runs. */
TEST_F(TestClock, StepWaitsForNotifiedThreads)
{
	std::thread sleeper([] { plat_sleep_us(3000000); });
	ASSERT_TRUE(plat_test_clock_await_waiters(1, 10000));
	EXPECT_EQ(plat_test_clock_step(2), 0) << "one thread waits, two asked for";
	EXPECT_EQ(plat_mono_us(), t0);
	EXPECT_EQ(plat_test_clock_step(1), 1);
	EXPECT_EQ(plat_mono_us(), t0 + 3000000);
	sleeper.join();

	std::mutex m;
	std::condition_variable cv;
	int news = 0, handled = 0;
	std::vector<int64_t> handled_at;
	std::thread worker([&] {
		std::unique_lock lk(m);
		while (handled < 100) {
			plat_wait_until(cv, lk, plat_mono_us() + 10000000, [&] { return news > handled; });
			for (; handled < news; handled++)
				handled_at.push_back(plat_mono_us());
		}
	});
	std::vector<int64_t> sent_at;
	for (int i = 0; i < 100; i++) {
		ASSERT_TRUE(plat_test_clock_await_waiters(1, 10000));
		{
			std::lock_guard l(m);
			news++;
			sent_at.push_back(plat_mono_us());
		}
		plat_notify_all(cv);
		/* A driver's step right after the notify must not move the time
		 * past the worker's news. */
		plat_test_clock_step(1);
	}
	worker.join();
	ASSERT_EQ(handled_at.size(), sent_at.size());
	for (size_t i = 0; i < sent_at.size(); i++)
		EXPECT_EQ(handled_at[i], sent_at[i]) << "news " << i;
}

/* On the test clock a poll waits as a blocked thread until an advance
 * reaches its deadline, whatever the real time; a descriptor that becomes
 * ready ends it at once, and one ready from the start does not count as
 * waiting at all. */
TEST_F(TestClock, PollEndsAtTheDeadlineOrWhenReady)
{
	socket_pair s;
	std::atomic<int> result{-2};
	auto poll_for = [&](int64_t us) {
		return std::thread([&, us] {
			pollfd p{s.fd[0], POLLIN, 0};
			result = plat_poll_until(&p, 1, plat_mono_us() + us);
		});
	};
	std::thread a = poll_for(3000000);
	ASSERT_TRUE(plat_test_clock_await_waiters(1, 10000));
	EXPECT_EQ(plat_test_clock_next_deadline_us(), t0 + 3000000);
	plat_test_clock_advance_us(2999999);
	ASSERT_TRUE(plat_test_clock_await_waiters(1, 10000));
	EXPECT_EQ(result, -2) << "ended before its deadline";
	plat_test_clock_advance_us(1);
	a.join();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(plat_test_clock_waiters(), 0);

	std::thread b = poll_for(3600000000LL);
	ASSERT_TRUE(plat_test_clock_await_waiters(1, 10000));
	ASSERT_EQ(write(s.fd[1], "x", 1), 1);
	b.join();
	EXPECT_EQ(result, 1);
	EXPECT_EQ(plat_mono_us(), t0 + 3000000);

	/* Ready at once: returns without registering as a waiter. */
	pollfd p{s.fd[0], POLLIN, 0};
	EXPECT_EQ(plat_poll_until(&p, 1, INT64_MAX), 1);
	EXPECT_EQ(plat_test_clock_waiters(), 0);

	/* A driver's step moves the clock to a poll's deadline. */
	char byte;
	ASSERT_EQ(read(s.fd[0], &byte, 1), 1);
	std::thread c = poll_for(5000000);
	ASSERT_TRUE(plat_test_clock_await_waiters(1, 10000));
	EXPECT_EQ(plat_test_clock_step(1), 1);
	c.join();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(plat_mono_us(), t0 + 8000000);
}

/* Removing the test clock wakes every sleeper, waiter and poller. */
TEST_F(TestClock, RemovalWakesEveryone)
{
	std::mutex m;
	std::condition_variable cv;
	std::thread sleeper([] { plat_sleep_us(3600000000LL); });
	std::thread waiter([&] {
		std::unique_lock lk(m);
		plat_wait_until(cv, lk, plat_mono_us() + 3600000000LL);
	});
	socket_pair s;
	std::thread poller([&] {
		pollfd p{s.fd[0], POLLIN, 0};
		plat_poll_until(&p, 1, plat_mono_us() + 3600000000LL);
	});
	ASSERT_TRUE(plat_test_clock_await_waiters(3, 10000));
	plat_test_clock_remove();
	sleeper.join();
	waiter.join();
	poller.join();
	EXPECT_EQ(plat_test_clock_waiters(), 0);
}

} // namespace
