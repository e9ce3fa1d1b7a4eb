// The board's clock fix under libfaketime with a board time set far from the
// real one: timers on the monotonic clock keep their deadlines (neither due
// at once nor an hour late), wall-clock timers still follow the board's
// time. Each case runs this program again with the board's preloads.
#include "tests/lib/test_shell.h"

#include <gtest/gtest.h>

#include <glob.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string g_self;

double now(clockid_t clock)
{
	timespec t{};
	clock_gettime(clock, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/* Arms a timer of that clock at its own now + 1 s (absolute) and prints
 * the seconds until it fired (-1 when not within 60 s) and the time left
 * that timerfd_gettime reported right after arming. */
int child(const char *which)
{
	const clockid_t clock = std::strcmp(which, "monotonic") == 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
	const int fd = timerfd_create(clock, TFD_CLOEXEC);
	if (fd < 0)
		return 2;
	timespec at{};
	clock_gettime(clock, &at);
	at.tv_sec += 1;
	const itimerspec its{{0, 0}, at};
	if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, nullptr) != 0)
		return 3;
	itimerspec left{};
	timerfd_gettime(fd, &left);
	const double t0 = now(CLOCK_MONOTONIC);
	pollfd p{fd, POLLIN, 0};
	const int r = poll(&p, 1, 60000);
	std::printf("%.3f %.3f\n", r == 1 ? now(CLOCK_MONOTONIC) - t0 : -1.0,
		    static_cast<double>(left.it_value.tv_sec) + static_cast<double>(left.it_value.tv_nsec) / 1e9);
	return 0;
}

std::string faketime_library()
{
	glob_t g{};
	std::string path;
	if (glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
		path = g.gl_pathv[0];
	globfree(&g);
	return path;
}

} // namespace

TEST(ClockFix, TimerDeadlinesUnderABoardTimeSetForwardOrBack)
{
	const std::string faketime = faketime_library();
	ASSERT_FALSE(faketime.empty()) << "libfaketime is missing: run scripts/install-deps";
	struct Case {
		const char *offset;
		const char *clock;
	} cases[] = {
		{"+3600s", "monotonic"},
		{"-3600s", "monotonic"},
		{"+3600s", "wall"},
		{"-3600s", "wall"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.clock) + " clock, board time " + c.offset);
		// The board's environment (board/tools/lib.sh); sanitizers must not
		// insist on coming first among the preloads.
		const std::string out = test_shell_stdout(
			"env LD_PRELOAD=" + std::string(CLOCK_FIX_LIB) + ":" + faketime + " FAKETIME=" + c.offset +
			" FAKETIME_DONT_FAKE_MONOTONIC=1 ASAN_OPTIONS=verify_asan_link_order=0 " + g_self + " --child " +
			c.clock);
		double fired = -2, left = -2;
		ASSERT_EQ(std::sscanf(out.c_str(), "%lf %lf", &fired, &left), 2) << out;
		ASSERT_GE(fired, 0.0) << "not fired within a minute: late by the board's offset";
		EXPECT_GE(fired, 0.9) << "due at once";
		if (std::strcmp(c.clock, "monotonic") == 0) {
			EXPECT_GT(left, 0.5);
			EXPECT_LE(left, 1.0);
		}
	}
}

int main(int argc, char **argv)
{
	if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
		return child(argv[2]);
	char self[4096];
	const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
	g_self = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0];
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
