// boardd as the board runs it: started by board init before the board's
// programs, serving the default socket, journaling to the board journal.
// Runs inside a booted board (ctest: board.boardd).
#include "board/common/journal.h"
#include "platform/board_test_device.h"
#include "platform/plat_proto.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string read_file(const char *path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

TEST(BoarddOnBoard, ServesTheChipDevicesAtTheirPaths)
{
	ASSERT_EQ(access(PLAT_BOARDD_SOCKET, F_OK), 0);

	int fd = dev_open(BOARD_TEST_DEVICE, O_RDWR);
	ASSERT_GE(fd, 0) << strerror(errno);
	board_test_echo e{};
	e.seq = 1;
	EXPECT_EQ(dev_ioctl(fd, BOARD_TEST_IOC_ECHO, &e), 0);
	EXPECT_EQ(e.seq, 2u);
	auto *m = static_cast<volatile uint32_t *>(dev_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
	ASSERT_NE(m, MAP_FAILED);
	m[1] = 0xfeedu;
	board_test_word w{4, 0};
	EXPECT_EQ(dev_ioctl(fd, BOARD_TEST_IOC_PEEK, &w), 0);
	EXPECT_EQ(w.value, 0xfeedu);
	EXPECT_EQ(dev_munmap(const_cast<uint32_t *>(m), 4096), 0);
	EXPECT_EQ(dev_close(fd), 0);

	/* A device path without a model. */
	EXPECT_EQ(dev_open("/proc/ambarella/vin0_idsp", O_RDWR), -1);
	EXPECT_EQ(errno, ENODEV);

	/* The P-iris takes its position as the argument itself. */
	fd = dev_open("/dev/amb_lens", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(dev_ioctl(fd, 0x40047000ul, 24ul), 0);
	EXPECT_EQ(dev_close(fd), 0);

	std::string journal = read_file(BOARD_JOURNAL_PATH);
	EXPECT_NE(journal.find("boardd ready on " PLAT_BOARDD_SOCKET), std::string::npos);
	EXPECT_NE(journal.find("boardd open " BOARD_TEST_DEVICE), std::string::npos);
	EXPECT_NE(journal.find("boardd close " BOARD_TEST_DEVICE), std::string::npos);
	EXPECT_NE(journal.find("boardd lens piris 24"), std::string::npos);
}

TEST(BoarddOnBoard, TimeOfDayGoesToTheClockFile)
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	ASSERT_EQ(plat_set_time_of_day(timespec{now.tv_sec + 3600, now.tv_nsec}), 0);
	EXPECT_EQ(read_file("/run/board/clock"), "+3600\n");
	ASSERT_EQ(plat_set_time_of_day(timespec{now.tv_sec, now.tv_nsec}), 0);
	EXPECT_EQ(read_file("/run/board/clock"), "+0\n");
}

} // namespace
