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
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

/* The errno boardd answers an open of path with (0 when it opens). */
int raw_open_error(const std::string &path)
{
	int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	sockaddr_un a{};
	a.sun_family = AF_UNIX;
	std::strncpy(a.sun_path, PLAT_BOARDD_SOCKET, sizeof(a.sun_path) - 1);
	if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) < 0) {
		if (s >= 0)
			close(s);
		return -1;
	}
	std::string msg(sizeof(plat_req), '\0');
	plat_req r{};
	r.magic = PLAT_REQ_MAGIC;
	r.op = PLAT_OP_OPEN;
	r.arg_int = O_RDWR;
	r.len = static_cast<uint32_t>(path.size());
	std::memcpy(msg.data(), &r, sizeof(r));
	msg += path;
	plat_reply rep{};
	char buf[256];
	int err = -1;
	if (send(s, msg.data(), msg.size(), 0) == static_cast<ssize_t>(msg.size()) &&
	    recv(s, buf, sizeof(buf), 0) >= static_cast<ssize_t>(sizeof(rep))) {
		std::memcpy(&rep, buf, sizeof(rep));
		err = rep.result < 0 ? rep.error : 0;
	}
	close(s);
	return err;
}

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

	/* A device path without a model (every path the client serves has one
	 * now, so the request goes on the wire by hand). */
	EXPECT_EQ(raw_open_error("/proc/ambarella/vin9_none"), ENODEV);

	/* The video input's frame clock: nothing to read while no video runs. */
	fd = dev_open("/proc/ambarella/vin0_idsp", O_RDONLY);
	ASSERT_GE(fd, 0);
	pollfd p{fd, POLLIN, 0};
	EXPECT_EQ(dev_poll(&p, 1, 0), 0);
	EXPECT_EQ(dev_close(fd), 0);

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
