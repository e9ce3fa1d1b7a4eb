// Common utilities: files and copies (with kernel-copy faults injected),
// string editing, UTF-8, /proc/meminfo parsing, URL coding over every byte,
// hexadecimal, time texts and child status texts.
#include "common_functions/common_function.h"

#include <cstdint>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace fs = std::filesystem;

/* ---- fault seam: the kernel copy as common_copy_file sees it ---- */

namespace {
// How the replaced copy_file_range behaves: pass through, move one chunk and then report the end
// of the source or EIO, or refuse at once with EXDEV. A test sets the fault just before a copy and
// puts none back after it.
enum class cfr_fault { none, source_shrinks, io_error, cross_device };
std::atomic<cfr_fault> g_cfr_fault{cfr_fault::none};
// Counts calls since the last reset. The two part-way faults treat call 0 differently, so a test
// must set this to 0 before each copy; it also proves that the kernel copy was tried at all.
std::atomic<int> g_cfr_calls{0};
} // namespace

// Overrides the C library's wrapper for this test program: passes through to
// the system call, or fails the way the chosen fault says.
extern "C" ssize_t copy_file_range(int in, off64_t *in_off, int out, off64_t *out_off, size_t length,
				   unsigned int flags)
{
	// Takes the number before the increment, so the first call of a copy is 0.
	int call = g_cfr_calls++;
	switch (g_cfr_fault.load()) {
	case cfr_fault::none:
		break;
	case cfr_fault::source_shrinks: // first chunk moves, then the source "ends"
		// A return of 0 means end of file, so the copier sees the source end after 4096 bytes
		// although it is longer.
		if (call > 0)
			return 0;
		// Caps the first chunk. Without it one call could move the whole source, and the fault on
		// the second call might never be met.
		length = std::min<size_t>(length, 4096);
		break;
	case cfr_fault::io_error:
		if (call > 0) {
			errno = EIO;
			return -1;
		}
		// The same cap, so that the error strikes when part of the target is already written.
		length = std::min<size_t>(length, 4096);
		break;
	case cfr_fault::cross_device:
		// Fails before any byte has moved, so a fallback through read and write has to deliver the
		// file from its start.
		errno = EXDEV;
		return -1;
	}
	// Goes to the kernel by number, because calling copy_file_range by name would land in this
	// function again and recurse without end.
	return syscall(SYS_copy_file_range, in, in_off, out, out_off, length, flags);
}

namespace {

// A file that cannot be opened reads as an empty text, so tests that care whether it exists ask
// fs::exists as well.
std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

// The same seed gives the same bytes on each run. The bytes may include zeros, so code that treats
// the data as text would cut it short.
std::string random_bytes(size_t n, unsigned seed)
{
	std::mt19937 gen(seed);
	std::string s(n, '\0');
	for (char &c : s)
		c = static_cast<char>(gen());
	return s;
}

// The mask can only be read by setting it, so it is set to 0 and put straight back. The result is
// the mode a newly created file really gets: 0750 under a mask of 077 becomes 0700.
fs::perms masked(mode_t mode)
{
	mode_t mask = umask(0);
	umask(mask);
	return fs::perms(mode & ~mask);
}

template <typename F> std::string captured(F f)
{
	testing::internal::CaptureStdout();
	f();
	// Pushes out what stdio still holds, so the whole output of f is in the captured text.
	std::fflush(stdout);
	return testing::internal::GetCapturedStdout();
}

// Gives each test a fresh folder of its own and removes it afterwards, so tests may reuse short
// file names without meeting each other's files.
class TempDir : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/common_function_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
	}
	void TearDown() override
	{
		// An ASSERT can leave a test while a fault is still set; without this reset the copies of
		// later tests would fail too.
		g_cfr_fault = cfr_fault::none;
		fs::remove_all(dir);
	}
	std::string path(const std::string &name) const { return (dir / name).string(); }
	fs::path dir;
};

/* ---- files and directories ---- */

TEST_F(TempDir, ExistenceAndSize)
{
	write_file(path("f"), "12345");
	fs::create_directory(path("d"));
	fs::create_symlink(path("d"), path("link_to_dir"));
	fs::create_symlink(path("f"), path("link_to_file"));
	fs::create_symlink(path("nothing"), path("dangling"));
	struct row {
		const char *name;
		int file, dir;
		int64_t size;
	} rows[] = {
		{"f", 1, 0, 5},           {"d", 0, 1, -2 /* any */}, {"link_to_dir", 1, 0, -2},
		{"link_to_file", 1, 0, 5}, {"dangling", 1, 0, -1},    {"missing", 0, 0, -1},
	};
	// The existence checks judge the name itself and do not follow links: a link to a directory
	// counts as a file, and a dangling link exists. The size does follow them, giving 5 through
	// link_to_file and -1 for the dangling one.
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(common_is_file_exist(path(r.name).c_str()), r.file);
		EXPECT_EQ(common_is_dir_exist(path(r.name).c_str()), r.dir);
		if (r.size != -2) {
			EXPECT_EQ(common_get_file_size(path(r.name).c_str()), r.size);
		}
	}
	EXPECT_EQ(common_is_file_exist(nullptr), 0);
	EXPECT_EQ(common_is_dir_exist(nullptr), 0);
	EXPECT_EQ(common_get_file_size(nullptr), -1);
}

TEST_F(TempDir, CreateAndSaveBinary)
{
	// Creating over an existing file succeeds and empties it, so the size drops from 3 to 0.
	write_file(path("c"), "old");
	EXPECT_EQ(common_create_file(path("c").c_str()), 0);
	EXPECT_EQ(common_get_file_size(path("c").c_str()), 0);
	EXPECT_EQ(common_create_file(path("no/such/dir").c_str()), -1);
	EXPECT_EQ(common_create_file(nullptr), -1);

	std::string blob = random_bytes(300000, 1);
	int ret = 1;
	std::string out = captured([&] {
		ret = common_save_binary_to_file(path("b").c_str(), blob.data(), static_cast<int32_t>(blob.size()));
	});
	EXPECT_EQ(ret, 0);
	// The printed line is compared letter by letter, its odd spelling and the blank before the
	// line break included, so changing the message breaks this test.
	EXPECT_EQ(out, "common_save_binary_to_file l_write_offest 300000 end \n");
	EXPECT_EQ(read_file(path("b")), blob);

	EXPECT_EQ(common_save_binary_to_file(nullptr, "x", 1), -1);
	EXPECT_EQ(common_save_binary_to_file(path("z").c_str(), nullptr, 1), -1);
	EXPECT_EQ(common_save_binary_to_file(path("z").c_str(), "x", 0), -1);
	EXPECT_EQ(common_save_binary_to_file(path("no/dir").c_str(), "x", 1), -1);
	// The calls with null data and with length 0 must be refused before the file is opened, or an
	// empty file would remain.
	EXPECT_FALSE(fs::exists(path("z")));
}

// A write that fails part-way (file size limit) gives -1 and leaves no
// short file behind. Run in a child so the limit stays there.
TEST_F(TempDir, SaveBinaryFailedWriteIsReported)
{
	std::string target = path("limited");
	std::string blob = random_bytes(100000, 2);
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		// Going over the file size limit normally kills the process with SIGXFSZ. With the signal
		// ignored, the write returns an error that the function can report.
		signal(SIGXFSZ, SIG_IGN);
		// 10000 of the 100000 bytes fit, so the failure comes after part of the file is on disk.
		struct rlimit lim = {10000, 10000};
		setrlimit(RLIMIT_FSIZE, &lim);
		int r = common_save_binary_to_file(target.c_str(), blob.data(), static_cast<int32_t>(blob.size()));
		// A failed expectation in the child would not reach the parent, so the result travels as
		// the exit code. _exit also keeps the child from running the test program's own exit
		// handlers.
		_exit(r == -1 ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// The child's result covers the return value; the parent checks here that the short file is
	// gone.
	EXPECT_FALSE(fs::exists(target));
}

TEST_F(TempDir, MkdirRecursive)
{
	std::string deep = path("a/b/c/d");
	EXPECT_EQ(common_mkdir_recursive(deep.c_str(), 0750), 0);
	EXPECT_TRUE(fs::is_directory(deep));
	EXPECT_EQ(fs::status(path("a/b")).permissions() & fs::perms::all, masked(0750)); // parents too
	EXPECT_EQ(common_mkdir_recursive(deep.c_str(), 0755), -1); // exists already
	EXPECT_EQ(common_mkdir_recursive(path("a/b/c/e/").c_str(), 0755), 0); // trailing slash
	EXPECT_EQ(common_mkdir_recursive(nullptr, 0755), -1);

	write_file(path("file"), "");
	// A plain file stands where a folder is needed, so the path cannot be made.
	EXPECT_EQ(common_mkdir_recursive(path("file/sub/x").c_str(), 0755), -1);

	// Up to 511 characters the path is created; from 512 on it is refused
	// rather than cut to another path.
	auto of_length = [&](const std::string &segment, size_t length) {
		// Builds a path of exactly the given length: folders are added while room for at least one
		// more character stays, then 1 to 4 letters x fill the rest. Many short names avoid the
		// file system's limit on a single name.
		std::string p = path("");
		while (p.size() + segment.size() + 1 < length)
			p += segment + "/";
		return p + std::string(length - p.size(), 'x');
	};
	// The two paths use different folder names, so a "ttt" found afterwards could come only from
	// the refused one.
	std::string p511 = of_length("sss", 511), p512 = of_length("ttt", 512);
	ASSERT_EQ(p511.size(), 511u);
	ASSERT_EQ(p512.size(), 512u);
	// The refusal must come before the first folder is made, not after the part that would still
	// fit.
	EXPECT_EQ(common_mkdir_recursive(p512.c_str(), 0755), -1);
	EXPECT_FALSE(fs::exists(path("ttt")));
	EXPECT_EQ(common_mkdir_recursive(p511.c_str(), 0755), 0);
	EXPECT_TRUE(fs::is_directory(p511));
}

TEST_F(TempDir, CopyFile)
{
	struct row {
		const char *name;
		std::string bytes;
	} rows[] = {
		{"empty", ""},
		{"small", "hello\n"},
		{"large", random_bytes(5 * 1024 * 1024 + 17, 3)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string src = path(std::string("src_") + r.name), dst = path(std::string("dst_") + r.name);
		write_file(src, r.bytes);
		// A mode other than the usual one for new files, so the check below shows that the copy
		// takes over the permissions of the source.
		fs::permissions(src, fs::perms(0750));
		EXPECT_EQ(common_copy_file(src.c_str(), dst.c_str()), 0);
		EXPECT_EQ(read_file(dst), r.bytes);
		EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, masked(0750));
	}
}

TEST_F(TempDir, ReadRegularFile)
{
	write_file(path("f"), "12345678");
	fs::create_symlink(path("f"), path("link"));
	fs::create_directory(path("dir"));
	std::string text;
	// The limit is inclusive: 8 bytes pass with a maximum of 8, and the first refused row asks for
	// the same file with 7.
	EXPECT_EQ(common_read_regular_file(path("f").c_str(), 8, 1, &text), 0);
	EXPECT_EQ(text, "12345678");
	struct row {
		const char *name;
		size_t max;
		int single_link;
	} refused[] = {{"f", 7, 0}, {"link", 100, 0}, {"dir", 100, 0}, {"missing", 100, 0}};
	// Apart from the size case, these are refused by kind: the link although its target would fit,
	// the directory, and the missing name.
	for (const row &r : refused) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(common_read_regular_file(path(r.name).c_str(), r.max, r.single_link, &text), -1);
	}
	/* A second name for the file passes only without single_link. */
	fs::create_hard_link(path("f"), path("hard"));
	EXPECT_EQ(common_read_regular_file(path("hard").c_str(), 8, 0, &text), 0);
	EXPECT_EQ(common_read_regular_file(path("hard").c_str(), 8, 1, &text), -1);
}

TEST_F(TempDir, CopyFileRefusals)
{
	write_file(path("src"), "source");
	write_file(path("dst"), "keep me");
	// An existing target is refused, not overwritten, and its content must survive.
	EXPECT_EQ(common_copy_file(path("src").c_str(), path("dst").c_str()), -1);
	EXPECT_EQ(read_file(path("dst")), "keep me"); // untouched
	EXPECT_EQ(common_copy_file(path("missing").c_str(), path("new").c_str()), -1);
	EXPECT_FALSE(fs::exists(path("new")));
	EXPECT_EQ(common_copy_file(path("src").c_str(), path("no/dir/new").c_str()), -1);
	EXPECT_EQ(common_copy_file(nullptr, path("new").c_str()), -1);
	EXPECT_EQ(common_copy_file(path("src").c_str(), nullptr), -1);
}

// A transfer that fails or stops short is a failed copy: -1, and the partial
// target is gone. Where the kernel cannot copy across file systems, the copy
// still succeeds through read and write.
TEST_F(TempDir, CopyFileTransferFaults)
{
	// Far longer than the 4096 bytes let through by the part-way faults, so the copier has to come
	// back for more and meets them.
	std::string bytes = random_bytes(100000, 4);
	write_file(path("src"), bytes);
	struct row {
		const char *name;
		cfr_fault fault;
		int result;
	} rows[] = {
		{"source shrinks", cfr_fault::source_shrinks, -1},
		{"io error", cfr_fault::io_error, -1},
		{"cross device", cfr_fault::cross_device, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::string dst = path(std::string("dst_") + r.name);
		g_cfr_fault = r.fault;
		// Must be reset for every row, or the first call would already count as a later one and
		// fail with nothing written.
		g_cfr_calls = 0;
		EXPECT_EQ(common_copy_file(path("src").c_str(), dst.c_str()), r.result);
		g_cfr_fault = cfr_fault::none;
		EXPECT_GT(g_cfr_calls.load(), 0); // the kernel copy was tried
		if (r.result == 0)
			EXPECT_EQ(read_file(dst), bytes);
		else
			EXPECT_FALSE(fs::exists(dst));
	}
	// A real failure: the file size limit stops the kernel copy half-way.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		signal(SIGXFSZ, SIG_IGN);
		// No fault is set here, so the kernel itself copies and stops at 50000 of the 100000
		// bytes. The limit applies to the child alone.
		struct rlimit lim = {50000, 50000};
		setrlimit(RLIMIT_FSIZE, &lim);
		int r = common_copy_file(path("src").c_str(), path("dst_limited").c_str());
		_exit(r == -1 ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	// Checks in the parent that the half-written target was removed.
	EXPECT_FALSE(fs::exists(path("dst_limited")));
}

/* ---- clocks ---- */

TEST(CommonFunction, MonotonicClocks)
{
	int64_t us0 = common_get_monotonic_us();
	// The seconds are read between two microsecond readings, so they must lie between both once
	// those are divided by 1000000. That holds only if the two functions count from the same
	// start.
	int64_t s = common_get_monotonic_sec();
	usleep(2000);
	int64_t us1 = common_get_monotonic_us();
	EXPECT_GE(us1 - us0, 2000);
	EXPECT_LE(us0 / 1000000, s);
	EXPECT_GE(us1 / 1000000, s);
}

/* ---- strings ---- */

TEST(CommonFunction, BlankEditing)
{
	struct row {
		const char *in, *removed, *right, *left;
	} rows[] = {
		{"1, 2, 3", "1,2,3", "1, 2, 3", "1, 2, 3"},
		{"   ", "", " ", ""},
		{"a\t", "a", "a", "a\t"},
		{" \t x y \t", "xy", " \t x y", "x y \t"},
		{"", "", "", ""},
		{"\tz", "z", "\tz", "z"},
	};
	// Only common_remove_blanks touches inner blanks. Trimming on the right stops at the first
	// character even if that is blank: three blanks leave one, while trimming on the left leaves
	// none.
	for (const row &r : rows) {
		SCOPED_TRACE(r.in);
		// Exact-size heap copies, so a read past the terminator shows under ASan.
		auto run = [&](void (*f)(char *)) {
			// The functions edit in place, so each gets a fresh copy including the terminator.
			std::vector<char> buf(r.in, r.in + std::strlen(r.in) + 1);
			f(buf.data());
			return std::string(buf.data());
		};
		EXPECT_EQ(run(common_remove_blanks), r.removed);
		EXPECT_EQ(run(common_trim_right), r.right);
		EXPECT_EQ(run(common_trim_left), r.left);
	}
	common_remove_blanks(nullptr);
	common_trim_right(nullptr);
	common_trim_left(nullptr);
}

TEST(CommonFunction, ReplaceInBuffer)
{
	// The search restarts from the beginning after each replacement, so inserted text can match
	// again: "aaa" with "aa" to "a" becomes "aa" and then "a". Replacing "-" by "--" therefore
	// adds one dash at a time until the buffer is full: 1 + 59 dashes + 3 makes 63 bytes plus the
	// terminator.
	struct row {
		const char *text;
		int size;
		const char *pattern, *replacement;
		int result;
		std::string after;
	} rows[] = {
		{"a-b-c", 64, "-", "+", 0, "a+b+c"},
		{"a-b-c", 64, "-", "", 0, "abc"},
		{"a-b-c", 64, "-", "--", -1, "a" + std::string(59, '-') + "b-c"}, // grows to 63 bytes
		{"$X and $X", 64, "$X", "value", 0, "value and value"},
		{"$X and $X", 16, "$X", "value", 0, "value and value"}, // 15 bytes + terminator
		{"$X and $X", 15, "$X", "value", -1, "value and $X"},   // the first one stays
		{"aaa", 64, "aa", "a", 0, "a"},                         // searched again from the start
		{"abc", 64, "", "x", 0, "abc"},
		{"abc", 64, "b", "b", 0, "abc"}, // equal: nothing to do, and no endless loop
		{"abc", 64, "abc", "", 0, ""},
		{"abc", 0, "b", "x", -1, "abc"},
		{"none here", 64, "zz", "y", 0, "none here"},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.text << " / " << r.pattern << " -> " << r.replacement);
		// At least 16 bytes, so the text also fits in the rows whose stated size is 0 or 15. The
		// function is still told the stated size.
		std::vector<char> buf(std::max(r.size, 16), '\0');
		std::strcpy(buf.data(), r.text);
		EXPECT_EQ(common_str_replace_in_buffer(buf.data(), r.size, r.pattern, r.replacement), r.result);
		// After a failure the buffer holds the replacements that did fit; they are not undone.
		EXPECT_EQ(std::string(buf.data()), r.after);
	}
	char buf[32] = "x";
	EXPECT_EQ(common_str_replace_in_buffer(nullptr, 32, "x", "y"), -1);
	EXPECT_EQ(common_str_replace_in_buffer(buf, 32, nullptr, "y"), -1);
	EXPECT_EQ(common_str_replace_in_buffer(buf, 32, "x", nullptr), -1);

	char num[64] = "fps=$F bitrate=$B ratio=$R";
	// Without a format the number is written plainly, 30 here and 1.500000 for the double; "%05d"
	// pads 512 to 00512.
	EXPECT_EQ(common_str_replace_int(num, sizeof(num), "$F", nullptr, 30), 0);
	EXPECT_EQ(common_str_replace_int(num, sizeof(num), "$B", "%05d", 512), 0);
	EXPECT_EQ(common_str_replace_double(num, sizeof(num), "$R", nullptr, 1.5), 0);
	EXPECT_STREQ(num, "fps=30 bitrate=00512 ratio=1.500000");
	char d[64] = "v=$V";
	// The double nearest to 2.345 lies slightly above it, so two decimals give 2.35.
	EXPECT_EQ(common_str_replace_double(d, sizeof(d), "$V", "%.2f", 2.345), 0);
	EXPECT_STREQ(d, "v=2.35");
}

TEST(CommonFunction, ReplaceAll)
{
	// Unlike the in-buffer form, this goes through the text once from left to right: in "aaa" the
	// first two letters become "b" and the last one is left over, which gives "ba".
	struct row {
		const char *text, *pattern, *replacement, *result;
	} rows[] = {
		{"a-b-c", "-", "--", "a--b--c"}, // inserted text is not searched again
		{"aaaa", "aa", "b", "bb"},
		{"aaa", "aa", "b", "ba"},
		{"", "x", "y", ""},
		{"abc", "abc", "", ""},
		{"<br><br>", "<br>", "\r\n", "\r\n\r\n"},
	};
	for (const row &r : rows) {
		char *out = common_str_replace_all(r.text, r.pattern, r.replacement);
		ASSERT_NE(out, nullptr);
		EXPECT_STREQ(out, r.result);
		// The result is a new block that the caller has to release with free.
		std::free(out);
	}
	// An empty pattern gives null here, while the in-buffer form accepts it and changes nothing.
	EXPECT_EQ(common_str_replace_all("abc", "", "x"), nullptr);
	EXPECT_EQ(common_str_replace_all(nullptr, "a", "x"), nullptr);
}

TEST(CommonFunction, MemmemAndRange)
{
	// Zero bytes inside the data: a string search would stop at index 2 and never see the rest.
	// The length 8 leaves out the final terminator.
	const char buf[] = "ab\0cd\0ef";
	EXPECT_EQ(common_memmem(buf, 8, "\0ef", 3), buf + 5);
	EXPECT_EQ(common_memmem(buf, 8, "ab", 2), buf);
	EXPECT_EQ(common_memmem(buf, 8, "ef", 2), buf + 6);
	EXPECT_EQ(common_memmem(buf, 7, "ef", 2), nullptr);  // runs past the length
	EXPECT_EQ(common_memmem(buf, 2, "abc", 3), nullptr); // needle longer
	EXPECT_EQ(common_memmem(buf, 0, "a", 1), nullptr);
	EXPECT_EQ(common_memmem(buf, 8, "a", 0), nullptr);

	// Both ends belong to the range, and 1 means outside.
	EXPECT_EQ(common_is_out_of_range(5, 1, 10), 0);
	EXPECT_EQ(common_is_out_of_range(1, 1, 10), 0);
	EXPECT_EQ(common_is_out_of_range(10, 1, 10), 0);
	EXPECT_EQ(common_is_out_of_range(0, 1, 10), 1);
	EXPECT_EQ(common_is_out_of_range(11, 1, 10), 1);
}

/* A request value becomes a number only when it is one, whole and in range:
 * a value that wraps (4294967297 read as 1) must never pass. */
TEST(CommonFunction, ParseIntTakesOnlyWholeNumbersInRange)
{
	constexpr int64_t i32min = INT32_MIN, i32max = INT32_MAX, i64max = INT64_MAX, i64min = INT64_MIN;
	struct row {
		const char *text;
		int64_t minimum, maximum;
		int32_t result;
		int64_t value;
	};
	const row rows[] = {
		{"1", 1, 3, 0, 1},
		{"3", 1, 3, 0, 3},
		{"0", 1, 3, -1, 0},
		{"4", 1, 3, -1, 0},
		{"007", 0, 10, 0, 7},
		{"", 0, 10, -1, 0},
		{" 1", 0, 10, -1, 0},
		{"1 ", 0, 10, -1, 0},
		{"+1", 0, 10, -1, 0},
		{"-1", 0, 10, -1, 0},
		{"-1", -5, 10, 0, -1},
		{"-", -5, 10, -1, 0},
		{"--1", -5, 10, -1, 0},
		{"-6", -5, 10, -1, 0},
		{"1a", 0, 10, -1, 0},
		{"0x1", 0, 10, -1, 0},
		{"1.0", 0, 10, -1, 0},
		{"2147483647", i32min, i32max, 0, i32max},
		{"2147483648", i32min, i32max, -1, 0},
		{"-2147483648", i32min, i32max, 0, i32min},
		{"-2147483649", i32min, i32max, -1, 0},
		{"4294967297", 1, 3, -1, 0},
		{"4294967297", 0, i32max, -1, 0},
		{"4294967297", 0, i64max, 0, 4294967297LL},
		{"9223372036854775807", 0, i64max, 0, i64max},
		{"9223372036854775808", 0, i64max, -1, 0},
		{"-9223372036854775808", i64min, i64max, 0, i64min},
		{"-9223372036854775809", i64min, i64max, -1, 0},
		{"18446744073709551617", 0, i64max, -1, 0},
		{"18446744073709551617", i64min, i64max, -1, 0},
		{"99999999999999999999999999", 0, 10, -1, 0},
		{"5", 10, 0, -1, 0},
	};
	// The rows with 4294967297 are 2 to the 32nd plus 1, and 18446744073709551617 is 2 to the 64th
	// plus 1: cut to 32 or 64 bits, each would read as 1. Blanks and a leading plus, which strtol
	// would accept, are refused; leading zeros are not. A minimum above the maximum refuses every
	// number.
	for (const row &r : rows) {
		int64_t value = -42;
		EXPECT_EQ(common_parse_int(r.text, r.minimum, r.maximum, &value), r.result) << '"' << r.text << '"';
		// On refusal the output must keep its old value, so -42 has to be still there.
		EXPECT_EQ(value, r.result == 0 ? r.value : -42) << '"' << r.text << '"';
	}
	int64_t value = 0;
	EXPECT_EQ(common_parse_int(nullptr, 0, 10, &value), -1);
	EXPECT_EQ(common_parse_int("1", 0, 10, nullptr), -1);
}

/* Compact times name a moment that exists, or are refused: the shape, then
 * each field against its calendar (month lengths, leap years). */
TEST(CommonFunction, CompactTimeTakesOnlyRealMoments)
{
	struct row {
		const char *text;
		int32_t result;
	};
	// Fourteen digits, or fifteen characters with an underscore between date and time. The years
	// from 1970 to 9999 pass.
	const row typical[] = {
		{"20240301100502", 0},
		{"20240301_100502", 0},
		{"19700101000000", 0},
		{"99991231235959", 0},
	};
	// Each field is just past its limit in the refused rows: month 0 and 13, day 0, hour 24,
	// minute 60, second 60. There is no allowance for leap seconds.
	const row calendar[] = {
		{"99999999999999", -1}, // the playback probe: month 99
		{"20240229120000", 0},	// leap year
		{"20230229120000", -1},
		{"19000229120000", -1}, // century, not a leap year
		{"20000229120000", 0},	// 400th year is
		{"20240230120000", -1},
		{"20240431120000", -1},
		{"20241231120000", 0},
		{"20241301000000", -1},
		{"20240001000000", -1},
		{"20240100000000", -1},
		{"20240101240000", -1},
		{"20240101236000", -1},
		{"20240101235960", -1},
		{"19691231235959", -1},
	};
	const row shape[] = {
		{"", -1},
		{"2024030110050", -1},
		{"202403011005021", -1},
		{"20240301-100502", -1},
		{"2024030110050x", -1},
		{"+0240301100502", -1},
		{"20240301 100502", -1},
		{"2024030_1100502", -1},
	};
	// The spans let three tables of different lengths pass through the same loop.
	for (std::span<const row> table : {std::span<const row>(typical), std::span<const row>(calendar), std::span<const row>(shape)}) {
		for (const row &r : table) {
			struct tm fields {};
			// A value the parser must overwrite: success sets the daylight saving field to 0.
			fields.tm_isdst = 7;
			EXPECT_EQ(common_parse_compact_time(r.text, strlen(r.text), &fields), r.result) << r.text;
			// The output may be null, and the same verdict is expected, so the function also
			// serves as a pure check.
			EXPECT_EQ(common_parse_compact_time(r.text, strlen(r.text), nullptr), r.result) << r.text;
			if (r.result == 0) {
				EXPECT_EQ(fields.tm_isdst, 0) << r.text;
			}
		}
	}
	struct tm f {};
	ASSERT_EQ(common_parse_compact_time("20240301_100502", 15, &f), 0);
	// struct tm counts years from 1900 and months from 0, so 2024 is 124 and March is 2.
	EXPECT_EQ(std::vector<int>({f.tm_year, f.tm_mon, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec}),
		  std::vector<int>({124, 2, 1, 10, 5, 2}));
	/* Only the length given is read: a longer buffer is judged by its prefix. */
	EXPECT_EQ(common_parse_compact_time("20240301100502999", 14, &f), 0);
	EXPECT_EQ(common_parse_compact_time(nullptr, 14, &f), -1);
}

/* Control characters: C0, DEL and UTF-8 C1 are found unless the field
 * allows them; letters of any script are not controls. */
TEST(CommonFunction, ControlCharacters)
{
	struct row {
		const char *text;
		const char *allowed;
		int32_t result;
	} rows[] = {
		{"Front door 1", nullptr, 0},
		{"", nullptr, 0},
		{"Caf\xc3\xa9 \xe2\x80\x93 \xe6\x9d\xb1", nullptr, 0},
		{"\xc2\xa0no-break", nullptr, 0}, // U+00A0 is no control
		{"a\tb", nullptr, 1},
		{"a\r\nb", nullptr, 1},
		{"\x1b[2J", nullptr, 1},
		{"a\x7f", nullptr, 1},
		{"a\x01", nullptr, 1},
		{"a\xc2\x80", nullptr, 1},
		{"a\xc2\x9f", nullptr, 1},
		{"a\tb", "\t", 0},
		{"a\tb\n", "\t", 1},
		{"a\r\nb", "\r\n", 0},
		{"a\x7f", "\t", 1},
	};
	// The two-byte forms c2 80 to c2 9f are the C1 controls, and c2 a0 is the first character
	// after them. Bytes from 80 to 9f also occur inside ordinary characters, such as e2 80 93, so
	// testing single bytes would report false hits. The allowed text is a set of characters: "\t"
	// does not excuse the line feed in the row after it.
	for (const row &r : rows)
		EXPECT_EQ(common_has_control_char(r.text, r.allowed), r.result) << r.text;
	// A missing text counts as having no control character.
	EXPECT_EQ(common_has_control_char(nullptr, nullptr), 0);
}

/* ---- UTF-8 ---- */

TEST(CommonFunction, Utf8ToUnicode)
{
	struct row {
		const char *name;
		std::string text;
		int count;
		std::vector<int32_t> points;
	} rows[] = {
		{"ascii", "abc", 10, {'a', 'b', 'c'}},
		{"four bytes then A", "\xF0\x9F\x98\x80" "A", 10, {0x1F600, 0x41}},
		{"count limits", "abcdef", 2, {'a', 'b'}},
		{"two and three bytes", "\xC3\xA9\xE4\xB8\xAD", 10, {0xE9, 0x4E2D}},
		{"five and six bytes", "\xF8\x88\x80\x80\x80\xFC\x84\x80\x80\x80\x80", 10, {0x200000, 0x4000000}},
		{"cut short", "a\xE4\xB8", 10, {'a'}},
		{"stray continuation", "\x80\xBF", 10, {0x00, 0x3F}},
		{"fe and ff bytes", "\xFE\xFF", 10, {0x7E, 0x7F}},
		{"continuations as they come", "\xC3" "A", 10, {0xC1}}, // 0x03 << 6 | 0x01
		{"empty", "", 10, {}},
		{"zero count", "abc", 0, {}},
	};
	// The decoder does not validate. A stray continuation byte yields its low six bits, so 0x80
	// becomes 0 and 0xBF becomes 0x3F, and old five- and six-byte forms are decoded. A character
	// cut off by the end of the text is dropped.
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		std::vector<char> text(r.text.begin(), r.text.end());
		text.push_back('\0');
		// One slot more than the function may fill, all preset to -7, so a write past the count
		// shows up. The extra slot also makes out[n] valid when the count is 0.
		std::vector<int32_t> out(std::max(r.count, 1) + 1, -7);
		int32_t n = common_utf8_to_unicode(text.data(), out.data(), r.count);
		ASSERT_EQ(n, static_cast<int32_t>(r.points.size()));
		EXPECT_EQ(std::vector<int32_t>(out.begin(), out.begin() + n), r.points);
		EXPECT_EQ(out[n], -7); // nothing written beyond
	}
	int32_t out[4];
	EXPECT_EQ(common_utf8_to_unicode(nullptr, out, 4), 0);
	EXPECT_EQ(common_utf8_to_unicode("a", nullptr, 4), 0);

	// The array ends at its first 0, so the 9 behind it does not count, and starting at the 0
	// gives length 0.
	const int32_t zs[] = {0x41, 0x1F600, 7, 0, 9};
	EXPECT_EQ(common_unicode_strlen(zs), 3);
	EXPECT_EQ(common_unicode_strlen(zs + 3), 0);
	EXPECT_EQ(common_unicode_strlen(nullptr), 0);
}

TEST(CommonFunction, Utf8TruncateLength)
{
	// The budget includes room for the terminator, and a character is taken whole or not at all.
	// For "a" plus a two-byte letter, 1 + 2 + 1 makes 4: a budget of 4 keeps 3 bytes and a budget
	// of 3 keeps just the "a".
	struct row {
		const char *text;
		int budget, length;
	} rows[] = {
		{"abc", 3, 2},
		{"abc", 4, 3},
		{"abc", 100, 3},
		{"abc", 1, 0},
		{"abc", 0, 0},
		{"abc", -5, 0},
		{"a\xC3\xA9", 3, 1}, // the two-byte character would end at the budget
		{"a\xC3\xA9", 4, 3},
		{"\xE4\xB8\xAD\xE6\x96\x87", 6, 3},
		{"\xE4\xB8\xAD\xE6\x96\x87", 7, 6},
		{"\xF0\x9F\x98\x80" "A", 5, 4},
		{"a\xE4\xB8", 10, 3}, // cut short: counts the bytes it has, not 4
		{"a\xF0", 10, 2},
		{"", 5, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.text << " budget " << r.budget);
		// A copy of exactly the text and its terminator, so reading on after a cut-off character
		// would show under ASan.
		std::vector<char> text(r.text, r.text + std::strlen(r.text) + 1);
		EXPECT_EQ(common_utf8_truncate_length(text.data(), r.budget), r.length);
	}
	EXPECT_EQ(common_utf8_truncate_length(nullptr, 10), 0);
}

/* ---- memory statistics ---- */

TEST_F(TempDir, ProcessMemScan)
{
	// Three lines are there to mislead: SwapCached ends in another field's name and must not
	// replace it, Weird is over 300 characters long, and the second Cached has no number and must
	// leave 300000 in place.
	write_file(path("meminfo"), "MemTotal:        2000000 kB\n"
				    "MemFree:          500000 kB\n"
				    "MemAvailable:    1500000 kB\n"
				    "Buffers:           10000 kB\n"
				    "Cached:           300000 kB\n"
				    "SwapCached:            7 kB\n"
				    "SwapTotal:         40000 kB\n"
				    "SwapFree:          30000 kB\n"
				    "Weird: " + std::string(300, 'x') + "\n"
				    "Cached: garbage\n");
	process_mem_info info;
	info.shared = 1234; // absent from the file: kept
	ASSERT_EQ(process_mem_scan_file(path("meminfo").c_str(), &info), 0);
	EXPECT_EQ(info.total, 2000000u);
	EXPECT_EQ(info.free, 500000u);
	// Used is total minus free, 2000000 - 500000, so buffers and cache count as used. MemAvailable
	// has the same number here but is not where it comes from.
	EXPECT_EQ(info.used, 1500000u);
	EXPECT_EQ(info.shared, 1234u);
	EXPECT_EQ(info.buffers, 10000u);
	EXPECT_EQ(info.cached, 300000u);
	EXPECT_EQ(info.swap_total, 40000u);
	EXPECT_EQ(info.swap_free, 30000u);
	// Derived in the same way: 40000 - 30000.
	EXPECT_EQ(info.swap_used, 10000u);

	std::string out = captured([&] { EXPECT_EQ(process_mem_scan_file(path("none").c_str(), &info), -1); });
	EXPECT_EQ(out, "ProcessMem_Scan, fopen " + path("none") + " failed!\n");
	EXPECT_EQ(ProcessMem_Scan(nullptr), -1);

	// The machine's real figures differ from run to run, so just the relations between them are
	// checked.
	process_mem_info real{};
	ASSERT_EQ(ProcessMem_Scan(&real), 0);
	EXPECT_GT(real.total, 0u);
	EXPECT_LE(real.free, real.total);
	EXPECT_EQ(real.used, real.total - real.free);
}

/* ---- URL coding ---- */

// The form encoding of every byte, as Python's urllib.parse.quote_plus(b,
// safe="") gives it (letters, digits and "-._~" kept, blank as "+").
const char *const URL_FORM[256] = {
	"%00", "%01", "%02", "%03", "%04", "%05", "%06", "%07",
	"%08", "%09", "%0A", "%0B", "%0C", "%0D", "%0E", "%0F",
	"%10", "%11", "%12", "%13", "%14", "%15", "%16", "%17",
	"%18", "%19", "%1A", "%1B", "%1C", "%1D", "%1E", "%1F",
	"+", "%21", "%22", "%23", "%24", "%25", "%26", "%27",
	"%28", "%29", "%2A", "%2B", "%2C", "-", ".", "%2F",
	"0", "1", "2", "3", "4", "5", "6", "7",
	"8", "9", "%3A", "%3B", "%3C", "%3D", "%3E", "%3F",
	"%40", "A", "B", "C", "D", "E", "F", "G",
	"H", "I", "J", "K", "L", "M", "N", "O",
	"P", "Q", "R", "S", "T", "U", "V", "W",
	"X", "Y", "Z", "%5B", "%5C", "%5D", "%5E", "_",
	"%60", "a", "b", "c", "d", "e", "f", "g",
	"h", "i", "j", "k", "l", "m", "n", "o",
	"p", "q", "r", "s", "t", "u", "v", "w",
	"x", "y", "z", "%7B", "%7C", "%7D", "~", "%7F",
	"%80", "%81", "%82", "%83", "%84", "%85", "%86", "%87",
	"%88", "%89", "%8A", "%8B", "%8C", "%8D", "%8E", "%8F",
	"%90", "%91", "%92", "%93", "%94", "%95", "%96", "%97",
	"%98", "%99", "%9A", "%9B", "%9C", "%9D", "%9E", "%9F",
	"%A0", "%A1", "%A2", "%A3", "%A4", "%A5", "%A6", "%A7",
	"%A8", "%A9", "%AA", "%AB", "%AC", "%AD", "%AE", "%AF",
	"%B0", "%B1", "%B2", "%B3", "%B4", "%B5", "%B6", "%B7",
	"%B8", "%B9", "%BA", "%BB", "%BC", "%BD", "%BE", "%BF",
	"%C0", "%C1", "%C2", "%C3", "%C4", "%C5", "%C6", "%C7",
	"%C8", "%C9", "%CA", "%CB", "%CC", "%CD", "%CE", "%CF",
	"%D0", "%D1", "%D2", "%D3", "%D4", "%D5", "%D6", "%D7",
	"%D8", "%D9", "%DA", "%DB", "%DC", "%DD", "%DE", "%DF",
	"%E0", "%E1", "%E2", "%E3", "%E4", "%E5", "%E6", "%E7",
	"%E8", "%E9", "%EA", "%EB", "%EC", "%ED", "%EE", "%EF",
	"%F0", "%F1", "%F2", "%F3", "%F4", "%F5", "%F6", "%F7",
	"%F8", "%F9", "%FA", "%FB", "%FC", "%FD", "%FE", "%FF",
};

// "%E9" as "%e9"; unescaped characters stay as they are.
std::string lower_hex(std::string s)
{
	// The test on the first character matters: without it a plain "A" would turn into "a", which
	// is a different text and not another spelling of the same byte.
	if (s[0] == '%')
		for (char &c : s)
			if (c >= 'A' && c <= 'F')
				c = static_cast<char>(c - 'A' + 'a');
	return s;
}

TEST(CommonFunction, UrlCodingOfEveryByte)
{
	std::string all_text, all_form;
	// Starts at 1 because a zero byte would end the C string; the decoder's side of that case
	// follows after the loop.
	for (int b = 1; b < 256; b++) {
		SCOPED_TRACE(b);
		const char text[2] = {static_cast<char>(b), '\0'};
		const std::string form = URL_FORM[b];
		all_text += text;
		all_form += form;

		// Exactly enough room succeeds; one byte less fails.
		char out[8] = {};
		// The size counts the coded text without a terminator: "%21" passes with 3 and fails with
		// 2. The array is larger and filled with zeros, so the result can be read as a string.
		EXPECT_EQ(common_url_encode(text, out, static_cast<int32_t>(form.size())), 0);
		EXPECT_EQ(std::string(out), form);
		char tight[8] = {};
		EXPECT_EQ(common_url_encode(text, tight, static_cast<int32_t>(form.size()) - 1), -1);

		// Decoding gives the byte back, from upper- and lower-case hex.
		for (const std::string &coded : {form, lower_hex(form)}) {
			// Decoding works in place, so each spelling gets its own writable copy.
			std::vector<char> buf(coded.begin(), coded.end());
			buf.push_back('\0');
			EXPECT_EQ(common_url_decode(buf.data()), 0);
			EXPECT_EQ(std::string(buf.data()), text);
		}
	}
	// All 255 bytes in one go, so errors that depend on neighbouring characters show as well.
	std::vector<char> out(all_form.size() + 1, '\0');
	EXPECT_EQ(common_url_encode(all_text.c_str(), out.data(), static_cast<int32_t>(all_form.size())), 0);
	EXPECT_EQ(std::string(out.data()), all_form);
	std::vector<char> back(all_form.begin(), all_form.end());
	back.push_back('\0');
	common_url_decode(back.data());
	EXPECT_EQ(std::string(back.data()), all_text);

	// "%00" ends the text where it stood.
	char nul[] = "ab%00cd";
	common_url_decode(nul);
	EXPECT_EQ(std::string(nul, 2), "ab");
	EXPECT_EQ(nul[2], '\0');
}

TEST(CommonFunction, UrlEdgeCases)
{
	// Decoding as Python's urllib.parse.unquote_plus decodes (malformed
	// escapes stay as they are).
	struct row {
		const char *in, *out;
	} rows[] = {
		{"a+b%41", "a bA"}, {"%", "%"},         {"%4", "%4"},        {"%zz", "%zz"},
		{"%4g%41", "%4gA"}, {"100%", "100%"},   {"%%41", "%A"},      {"%2B+%2b", "+ +"},
		{"a%2", "a%2"},     {"%%", "%%"},       {"+%20+", "   "},    {"%41%4", "A%4"},
		{"", ""},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.in);
		std::vector<char> buf(r.in, r.in + std::strlen(r.in) + 1); // exact size for ASan
		// Malformed escapes are no error: the result is 0 for every row. A kept "%" does not hide
		// what follows, so "%%41" becomes "%A" and "%4g%41" becomes "%4gA".
		EXPECT_EQ(common_url_decode(buf.data()), 0);
		EXPECT_STREQ(buf.data(), r.out);
	}
	EXPECT_EQ(common_url_decode(nullptr), 0);

	char out[16] = {};
	EXPECT_EQ(common_url_encode("a b~", out, 15), 0);
	EXPECT_STREQ(out, "a+b~");
	char two[16] = {};
	EXPECT_EQ(common_url_encode("ab/", two, 4), -1); // "%2F" needs 3, only 2 left
	// What was written before the refusal stays in the buffer, so a caller must look at the result
	// before using it.
	EXPECT_EQ(std::string(two), "ab");
	char one[16] = {};
	// An empty text needs no room and therefore passes even with size 0.
	EXPECT_EQ(common_url_encode("", one, 0), 0);
	EXPECT_EQ(common_url_encode("a", one, 0), -1);
	EXPECT_EQ(common_url_encode(nullptr, one, 4), -1);
	EXPECT_EQ(common_url_encode("a", nullptr, 4), -1);
}

/* ---- hexadecimal ---- */

TEST(CommonFunction, Hex)
{
	const std::string digits = "0123456789abcdefABCDEF";
	const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
	for (size_t i = 0; i < digits.size(); i++)
		EXPECT_EQ(common_hex_char_value(digits[i]), values[i]);
	// These are the neighbours of the digit ranges, such as "/" before "0" and "g" after "f". They
	// give 0 just like a real "0", so the value cannot show that a character was invalid. The
	// length 9 is stated because the text contains a zero byte.
	for (char c : std::string("gG/:@`\0 -", 9))
		EXPECT_EQ(common_hex_char_value(c), 0);

	uint8_t bytes[20];
	// Forty digits make twenty bytes, two digits each with the high one first, and upper and lower
	// case may be mixed.
	common_hex40_to_bytes("A9993E364706816ABA3E25717850c26c9cd0d89d", bytes);
	const uint8_t expect[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
				    0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
	EXPECT_EQ(std::memcmp(bytes, expect, 20), 0);
	// A short text is read as if padded with "0", never beyond its end.
	const char shortx[] = "ff1";
	// Just the three digits and the terminator on the heap, so reading on toward forty shows under
	// ASan. "ff" gives 0xFF, then "1" with a padded "0" gives 0x10, and the rest are zeros.
	std::vector<char> heap(shortx, shortx + sizeof(shortx));
	common_hex40_to_bytes(heap.data(), bytes);
	EXPECT_EQ(bytes[0], 0xFF);
	EXPECT_EQ(bytes[1], 0x10);
	EXPECT_EQ(bytes[19], 0);

	const uint8_t nine[9] = {0, 1, 0xa, 0xff, 0x10, 5, 6, 7, 8};
	// Eight values to a line, without leading zeros, and one more line break at the end. Exactly
	// eight therefore end in two line breaks, and none at all still print one.
	EXPECT_EQ(captured([&] { common_print_hex(nine, 9); }),
		  "0x0 0x1 0xa 0xff 0x10 0x5 0x6 0x7 \n0x8 \n");
	EXPECT_EQ(captured([&] { common_print_hex(nine, 8); }), "0x0 0x1 0xa 0xff 0x10 0x5 0x6 0x7 \n\n");
	EXPECT_EQ(captured([&] { common_print_hex(nine, 0); }), "\n");
}

/* ---- random ---- */

TEST(CommonFunction, RandomRange)
{
	// Same second, same number: retry when a second boundary fell between.
	for (int attempt = 0; attempt < 5; attempt++) {
		time_t t0 = std::time(nullptr);
		int a = common_random_range(1, 5);
		int b = common_random_range(1, 5);
		time_t t1 = std::time(nullptr);
		EXPECT_GE(a, 1);
		EXPECT_LE(a, 5);
		// Equal numbers can be demanded only if the clock showed the same second before and after
		// both calls.
		if (t0 == t1) {
			EXPECT_EQ(a, b);
			break;
		}
	}
	EXPECT_EQ(common_random_range(7, 7), 7);
	EXPECT_EQ(common_random_range(5, 4), 5); // empty range: no division by zero
	// This range holds 2 to the 32nd values, one more than 32 bits can count. Any int is a valid
	// result, so it is enough that the call returns.
	int wide = common_random_range(INT32_MIN, INT32_MAX);
	(void)wide;
}

/* ---- time ---- */

class TimeZone : public ::testing::Test {
protected:
	void SetUp() override
	{
		const char *tz = std::getenv("TZ");
		// An unset TZ and an empty one mean different things, the system's default zone and UTC,
		// so being unset is remembered separately from the text.
		had_tz = tz != nullptr;
		if (tz)
			old_tz = tz;
	}
	void TearDown() override
	{
		if (had_tz)
			setenv("TZ", old_tz.c_str(), 1);
		else
			unsetenv("TZ");
		// The C library keeps the zone it has read; tzset makes it read the restored variable, so
		// later tests run in the original zone.
		tzset();
	}
	// Sets the zone for the current test. The variable belongs to the whole process, which is why
	// the fixture restores it.
	static void use(const char *tz)
	{
		setenv("TZ", tz, 1);
		tzset();
	}
	bool had_tz = false;
	std::string old_tz;
};

TEST_F(TimeZone, ParseTimeString)
{
	struct row {
		const char *tz, *text;
		int result;
		int64_t seconds;
	} rows[] = {
		{"UTC0", "2024-05-01T10:20:30", 1, 1714558830},
		{"UTC0", "2024-05-01T10:20:30Z", 1, 1714558830}, // taken by the first format
		{"UTC0", "2024-05-01T10:20:30+02:00", 1, 1714558830}, // rest ignored
		{"UTC0", "20240501102030", 1, 1714558830},
		{"UTC0", "20240501_102030", 1, 1714558830},
		{"UTC0", "20240501T102030", 1, 1714558830},
		{"UTC0", "19991231235959", 1, 946684799},
		{"EST5", "2024-05-01T10:20:30", 1, 1714558830 + 5 * 3600},
		// Daylight saving is off: summer noon counts as standard time.
		{"CET-1CEST,M3.5.0,M10.5.0/3", "2024-07-01T12:00:00", 1, 1719835200 - 3600},
		{"CET-1CEST,M3.5.0,M10.5.0/3", "20240115_000000", 1, 1705276800 - 3600},
		{"UTC0", "2024-05-01", 0, 0},
		{"UTC0", "2024/05/01 10:20:30", 0, 0},
		{"UTC0", "hello", 0, 0},
		{"UTC0", "", 0, 0},
	};
	// The text is read as local time of the given zone, so EST5 adds five hours to the UTC figure.
	// A "Z" or "+02:00" at the end changes nothing. For the July row, noon in CET without daylight
	// saving is 11:00 UTC, hence minus 3600 and not 7200.
	for (const row &r : rows) {
		SCOPED_TRACE(testing::Message() << r.tz << " " << r.text);
		use(r.tz);
		int64_t seconds = -12345;
		std::vector<char> text(r.text, r.text + std::strlen(r.text) + 1);
		// Here 1 means success and 0 failure, unlike common_parse_compact_time, which gives 0 and
		// -1. On failure the output keeps its old value.
		EXPECT_EQ(common_parse_time_string(text.data(), &seconds), r.result);
		EXPECT_EQ(seconds, r.result ? r.seconds : -12345);
	}
	int64_t s;
	EXPECT_EQ(common_parse_time_string(nullptr, &s), 0);
	EXPECT_EQ(common_parse_time_string("20240501102030", nullptr), 0);
}

TEST_F(TimeZone, GetTimeString)
{
	// A zone without daylight saving, so local time is five hours behind UTC on whatever day the
	// test runs.
	use("EST5");
	for (int attempt = 0; attempt < 5; attempt++) {
		time_t t0 = std::time(nullptr);
		char *utc = common_get_time_string("%Y-%m-%d %H:%M:%S", 1);
		char *local = common_get_time_string("%Y-%m-%d %H:%M:%S", 0);
		time_t t1 = std::time(nullptr);
		ASSERT_NE(utc, nullptr);
		ASSERT_NE(local, nullptr);
		// The texts can be compared only if no second passed while they were made; otherwise the
		// loop tries again.
		if (t0 == t1) {
			char expect_utc[64], expect_local[64];
			struct tm g, l;
			gmtime_r(&t0, &g);
			// Shifts the moment by five hours and formats it as UTC, which gives the expected
			// local text without using the zone code under test.
			time_t shifted = t0 - 5 * 3600;
			gmtime_r(&shifted, &l);
			std::strftime(expect_utc, sizeof(expect_utc), "%Y-%m-%d %H:%M:%S", &g);
			std::strftime(expect_local, sizeof(expect_local), "%Y-%m-%d %H:%M:%S", &l);
			EXPECT_STREQ(utc, expect_utc);
			EXPECT_STREQ(local, expect_local);
			// Ends the loop through its condition instead of a break, so both strings below are
			// still freed.
			attempt = 5;
		}
		std::free(utc);
		std::free(local);
	}
	char *deflt = common_get_time_string(nullptr, 1);
	ASSERT_NE(deflt, nullptr);
	EXPECT_GT(std::strlen(deflt), 10u); // "%c"
	std::free(deflt);

	EXPECT_EQ(common_get_time_string("", 1), nullptr);
	// The longest result is 127 characters, which with the terminator makes 128 bytes. One
	// character more gives null, not a shortened text.
	std::string too_long(127, 'x');
	char *fits = common_get_time_string(too_long.c_str(), 0);
	ASSERT_NE(fits, nullptr);
	EXPECT_EQ(std::string(fits), too_long);
	std::free(fits);
	EXPECT_EQ(common_get_time_string((too_long + "x").c_str(), 0), nullptr);
}

/* ---- system ---- */

TEST_F(TempDir, DropCaches)
{
	struct row {
		int mode;
		const char *written;
	} rows[] = {{1, "1"}, {2, "2"}, {3, "3"}, {7, "3"}, {0, "3"}, {-1, "3"}};
	// Modes outside 1 to 3 are written as 3. A plain file takes the written digit, so the test
	// drops no real caches. Each call must replace the old content, or the second row would read
	// "12".
	for (const row &r : rows) {
		common_drop_caches_file(path("drop_caches").c_str(), r.mode);
		EXPECT_EQ(read_file(path("drop_caches")), r.written) << r.mode;
	}
	common_drop_caches_file(path("no/such/file").c_str(), 1); // nothing happens
	EXPECT_FALSE(fs::exists(path("no")));
}

TEST(CommonFunction, ChildExitStatus)
{
	// Runs the body in a child and returns the raw wait status. WUNTRACED makes waitpid return for
	// a stopped child as well, and cont then wakes that child and collects the status for having
	// continued.
	auto status_of = [](auto child_body, int options, bool cont) {
		pid_t pid = fork();
		if (pid == 0) {
			child_body();
			// A body that returns must not carry on into the rest of the test program, so the
			// child ends here.
			_exit(0);
		}
		int status = 0;
		waitpid(pid, &status, options);
		if (cont) {
			kill(pid, SIGCONT);
			waitpid(pid, &status, WCONTINUED);
		}
		// A stopped or continued child is still alive. It is killed and reaped here into a
		// separate variable, so the status to be returned stays as it was.
		if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
			kill(pid, SIGKILL);
			int ignored;
			waitpid(pid, &ignored, 0);
		}
		return status;
	};
	int exited = status_of([] { _exit(3); }, 0, false);
	int killed = status_of([] { raise(SIGKILL); }, 0, false);
	// The pause keeps the child alive once it is woken, so it cannot end before its continued
	// status is collected.
	int stopped = status_of([] { raise(SIGSTOP); pause(); }, WUNTRACED, false);
	int continued = status_of([] { raise(SIGSTOP); pause(); }, WUNTRACED, true);

	auto text = [](int st) { return captured([&] { common_print_child_exit_status(st); }); };
	EXPECT_EQ(text(exited), "common: Child exited with code 3\n");
	// The signal's name comes from strsignal, because its wording belongs to the C library.
	EXPECT_EQ(text(killed), std::string("common: Child terminated on an uncaught signal 9 (") +
					strsignal(SIGKILL) + ")\n\n");
	EXPECT_EQ(text(stopped), std::string("common: Child stopped by signal 19 (") + strsignal(SIGSTOP) + ")\n");
	EXPECT_EQ(text(continued), "common: Child continued");
	// 0xff fits none of the forms exited, signalled, stopped or continued, so it reaches the last
	// message, which prints the status in hexadecimal.
	EXPECT_EQ(text(0xff), "common: Child terminated abnormally!!! (stat_val=ff)\n");
}

} // namespace

namespace {

bool forbidden(const char *text)
{
	sockaddr_storage ss{};
	auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
	auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
	if (inet_pton(AF_INET, text, &v4->sin_addr) == 1)
		v4->sin_family = AF_INET;
	else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1)
		v6->sin6_family = AF_INET6;
	else
		ADD_FAILURE() << text;
	return common_is_forbidden_peer(reinterpret_cast<const sockaddr *>(&ss)) == 1;
}

} // namespace

/* The camera's own requests may go to outside peers only: never to itself,
 * loopback, a broadcast or a group. */
TEST(ForbiddenPeer, OwnLoopbackBroadcastAndMulticastAreRefused)
{
	struct row {
		const char *address;
		bool refused;
	} rows[] = {
		{"127.0.0.1", true},	  {"127.200.0.9", true},     {"0.0.0.0", true},	     {"0.1.2.3", true},
		{"255.255.255.255", true}, {"224.0.0.1", true},	     {"239.255.255.250", true}, {"::1", true},
		{"::", true},		  {"ff02::1", true},	     {"::ffff:127.0.0.1", true}, {"::ffff:224.0.0.251", true},
		{"192.0.2.1", false},	  {"198.51.100.20", false},  {"8.8.8.8", false},	     {"2001:db8::1", false},
		{"::ffff:192.0.2.1", false},
	};
	for (const row &r : rows)
		EXPECT_EQ(forbidden(r.address), r.refused) << r.address;
	// A missing address counts as forbidden, so a caller without one does not go ahead.
	EXPECT_EQ(common_is_forbidden_peer(nullptr), 1);

	/* Every address of this host's interfaces, and the directed broadcast
	 * of each IPv4 subnet wider than two addresses. */
	ifaddrs *list = nullptr;
	ASSERT_EQ(getifaddrs(&list), 0);
	for (ifaddrs *i = list; i; i = i->ifa_next) {
		// Interfaces can be listed without an address or with one of another family, such as the
		// link layer on Linux.
		if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
			continue;
		EXPECT_EQ(common_is_forbidden_peer(i->ifa_addr), 1) << i->ifa_name;
		if (i->ifa_addr->sa_family == AF_INET && i->ifa_netmask) {
			// Converted to host byte order, so the mask can be compared and combined as an
			// ordinary number.
			uint32_t own = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
			uint32_t mask = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr);
			// Masks of 31 and 32 bits leave one or two addresses and no broadcast address to
			// compute.
			if (mask >= 0xFFFFFFFEu)
				continue;
			sockaddr_in b{};
			b.sin_family = AF_INET;
			b.sin_addr.s_addr = htonl((own & mask) | ~mask);
			EXPECT_EQ(common_is_forbidden_peer(reinterpret_cast<sockaddr *>(&b)), 1) << i->ifa_name;
		}
	}
	freeifaddrs(list);
}
