/* Opening below an untrusted directory: no link followed, no way out, only
 * regular files where asked; the same with openat2 and with the walk. */
#include "common_functions/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Reads from the current position to the end. An error ends the loop as well, so it shows up as a
// shorter text in the comparison.
std::string read_fd(int fd)
{
	std::string text;
	char buffer[256];
	ssize_t n;
	while ((n = read(fd, buffer, sizeof buffer)) > 0)
		text.append(buffer, static_cast<size_t>(n));
	return text;
}

// Opens by plain path and follows links, independently of the functions under test, to see what is
// really on disk.
std::string read_file(const fs::path &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

/* base/card: the untrusted tree; base/outside: what its links aim at. */
class BeneathTest : public ::testing::TestWithParam<bool> {
protected:
	void SetUp() override
	{
		// The test parameter picks the way: true forces the walk, false leaves openat2 in use.
		// Every test below therefore has to hold for both.
		beneath_test_force_walk(GetParam() ? 1 : 0);
		char tmpl[] = "/tmp/beneath_test_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		base_ = tmpl;
		card_ = base_ / "card";
		outside_ = base_ / "outside";
		fs::create_directories(card_ / "video/20240101/00");
		fs::create_directories(outside_ / "00");
		std::ofstream(card_ / "video/20240101/00/20240101000000.mp4") << "recording";
		std::ofstream(outside_ / "secret") << "secret";
		std::ofstream(outside_ / "00/20240102000000.mp4") << "outside recording";
		// The links differ in what following them would do: file_link reaches a file outside,
		// inner_link stays in the tree, 20240102 and linked_video are folders leading out, and
		// dangling would let a create make outside/missing.
		fs::create_symlink(outside_ / "secret", card_ / "video/file_link");
		fs::create_symlink("20240101/00/20240101000000.mp4", card_ / "video/inner_link");
		fs::create_symlink(outside_, card_ / "video/20240102");
		fs::create_symlink(outside_ / "missing", card_ / "video/dangling");
		fs::create_symlink(outside_, card_ / "linked_video");
		// Opening a FIFO for reading normally waits for a writer, so a careless open would hang
		// the test.
		ASSERT_EQ(mkfifo((card_ / "fifo").c_str(), 0600), 0);
		dir_ = open(card_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		ASSERT_GE(dir_, 0);
		// With an empty mask the permissions found on disk are those passed in. A mask of 077, for
		// instance, would turn 0750 into 0700 and fail the checks.
		mask_ = umask(0);
	}
	void TearDown() override
	{
		umask(mask_);
		beneath_test_force_walk(0);
		// Googletest runs TearDown even when an ASSERT ended SetUp early, and then the directory
		// may never have been opened.
		if (dir_ >= 0)
			close(dir_);
		fs::remove_all(base_);
	}
	fs::path base_, card_, outside_;
	int dir_ = -1;
	mode_t mask_ = 022;
};

TEST_P(BeneathTest, OnlyRegularFilesReachedWithoutALink)
{
	struct row {
		const char *relative;
		// A positive number is the exact errno wanted; -1 accepts any errno but zero.
		int error; /* 0: opens */
	};
	const row rows[] = {
		{"video/20240101/00/20240101000000.mp4", 0},
		{"video/file_link", -1},                      /* a file link out */
		{"video/inner_link", -1},                     /* a link that stays inside */
		{"video/20240102/00/20240102000000.mp4", -1}, /* a folder link on the way */
		{"linked_video/secret", -1},
		{"video/dangling", -1},
		{"../outside/secret", EINVAL},
		{"video/../../outside/secret", EINVAL},
		{"/etc/passwd", EINVAL},
		{"video/./20240101/00/20240101000000.mp4", EINVAL},
		{"video//20240101", EINVAL},
		{"", EINVAL},
		{"fifo", EPERM},           /* refused before it could block */
		{"video/20240101", EISDIR},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.relative);
		// Cleared first, so a nonzero errno below comes from this call and not from an earlier
		// row.
		errno = 0;
		int fd = beneath_open_regular(dir_, r.relative, O_RDONLY, 0);
		if (r.error == 0) {
			ASSERT_GE(fd, 0) << strerror(errno);
			EXPECT_EQ(read_fd(fd), "recording");
			// The call passed only O_RDONLY, yet the descriptor must be closed on exec and must
			// read in blocking mode.
			EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
			EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
			close(fd);
			continue;
		}
		EXPECT_EQ(fd, -1);
		if (r.error > 0)
			EXPECT_EQ(errno, r.error) << strerror(errno);
		else
			EXPECT_NE(errno, 0);
	}
	// The same rules when the directory is given by path instead of by descriptor, including a
	// directory that does not exist.
	int fd = beneath_open_regular_at(card_.c_str(), "video/20240101/00/20240101000000.mp4", O_RDONLY, 0);
	ASSERT_GE(fd, 0);
	close(fd);
	EXPECT_EQ(beneath_open_regular_at(card_.c_str(), "video/file_link", O_RDONLY, 0), -1);
	EXPECT_EQ(beneath_open_regular_at((card_ / "missing").c_str(), "video", O_RDONLY, 0), -1);
}

TEST_P(BeneathTest, WritingMakesFoldersAndFilesInsideOnly)
{
	// The 1 asks for missing folders to be made, and here both 20240103 and 07 are missing. The
	// calls with 0 further down only open.
	int day = beneath_open_dir(dir_, "video/20240103/07", 1, 0750);
	ASSERT_GE(day, 0) << strerror(errno);
	int file = beneath_open_regular(day, "20240103070000.mp4", O_WRONLY | O_CREAT | O_TRUNC, 0640);
	ASSERT_GE(file, 0) << strerror(errno);
	EXPECT_EQ(write(file, "new", 3), 3);
	close(file);
	close(day);
	// The folder in the middle must get the requested mode too, not just the last one.
	for (const char *p : {"video/20240103", "video/20240103/07"})
		EXPECT_EQ(fs::status(card_ / p).permissions(), fs::perms(0750)) << p;
	EXPECT_EQ(fs::status(card_ / "video/20240103/07/20240103070000.mp4").permissions(), fs::perms(0640));
	EXPECT_EQ(read_file(card_ / "video/20240103/07/20240103070000.mp4"), "new");

	/* A folder link anywhere on the way, a file link and a dangling link
	 * are refused; nothing is made or changed where they point. */
	EXPECT_EQ(beneath_open_dir(dir_, "video/20240102/00", 1, 0750), -1);
	// outside/00 exists but outside/08 does not: following the link would open a folder in the
	// call before and create one in this call.
	EXPECT_EQ(beneath_open_dir(dir_, "video/20240102/08", 1, 0750), -1);
	EXPECT_EQ(beneath_open_dir(dir_, "linked_video/20240104/00", 1, 0750), -1);
	EXPECT_EQ(beneath_open_dir(dir_, "video/file_link", 1, 0750), -1);
	// Nothing is to be created here, and the link is the last part of the path; it is refused all
	// the same.
	EXPECT_EQ(beneath_open_dir(dir_, "video/20240102", 0, 0), -1);
	const int video = beneath_open_dir(dir_, "video", 0, 0);
	ASSERT_GE(video, 0);
	// O_TRUNC through a link would empty its target and O_CREAT through the dangling one would
	// make a new file, which is what the checks after the loop look for.
	for (const char *name : {"file_link", "dangling", "inner_link"})
		EXPECT_EQ(beneath_open_regular(video, name, O_WRONLY | O_CREAT | O_TRUNC, 0640), -1) << name;
	close(video);
	EXPECT_EQ(read_file(outside_ / "secret"), "secret");
	EXPECT_FALSE(fs::exists(outside_ / "missing"));
	EXPECT_FALSE(fs::exists(outside_ / "08"));
	EXPECT_FALSE(fs::exists(outside_ / "20240104"));
	EXPECT_EQ(read_file(outside_ / "00/20240102000000.mp4"), "outside recording");
	EXPECT_EQ(read_file(card_ / "video/20240101/00/20240101000000.mp4"), "recording");
}

// Runs each test twice and names the runs after the way used, so a failure tells which one broke.
INSTANTIATE_TEST_SUITE_P(KernelAndWalk, BeneathTest, ::testing::Values(false, true),
			 [](const ::testing::TestParamInfo<bool> &info) {
				 return std::string(info.param ? "Walk" : "Openat2");
			 });

} // namespace
