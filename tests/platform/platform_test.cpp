// The device variant of the device-access layer (plain system calls) and the
// fault seam every call goes through.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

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

} // namespace
