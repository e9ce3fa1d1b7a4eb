/*
 * uart_test.cpp - serial ports on the board: /dev/ttyS0..3 are loopback
 * models that echo at once, /dev/ttyS4 echoes one byte every 100 ms.
 * Settings are read back with stty, as a person on the device would.
 */
#include "common_functions/uart_functions.h"
#include "tests/common_functions/bus_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <termios.h>

namespace {

using clk = std::chrono::steady_clock;


/* Runs f with standard output captured; returns what it printed. */
template <typename F> std::string captured(F f)
{
	testing::internal::CaptureStdout();
	f();
	return testing::internal::GetCapturedStdout();
}

bool has_word(const std::string &text, const std::string &word)
{
	for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
		bool start = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n' || text[at - 1] == ';';
		size_t end = at + word.size();
		bool stop = end == text.size() || text[end] == ' ' || text[end] == '\n' || text[end] == ';';
		if (start && stop)
			return true;
	}
	return false;
}

constexpr std::array<int, 18> rates = {300,    600,    1200,   2400,   4800,    9600,
				       19200,  38400,  57600,  115200, 230400,  460800,
				       500000, 576000, 921600, 1000000, 1152000, 1500000};

TEST(uart, every_speed_with_every_parity_and_stop_setting_shows_in_stty)
{
	/* The kernel's pty forces cs8 and -parenb on every port it serves, so the
	 * parity code shows as inpck (checking on) and parodd. */
	struct parity_case {
		int code;
		const char *inpck;
		const char *parodd;
	};
	const parity_case parities[] = {
		{UART_PARITY_NONE, "-inpck", "-parodd"},
		{UART_PARITY_ODD, "inpck", "parodd"},
		{UART_PARITY_EVEN, "inpck", "-parodd"},
		{UART_PARITY_SPACE, "inpck", "-parodd"},
	};
	for (int rate : rates)
		for (const parity_case &p : parities)
			for (int stop : {0, 1}) {
				SCOPED_TRACE(testing::Message() << rate << " baud, parity " << p.code << ", stop " << stop);
				uart_handle *h = uart_open("/dev/ttyS1", rate, p.code, 8, stop, 0);
				ASSERT_NE(h, nullptr);
				std::string s = run("stty -a -F /dev/ttyS1");
				EXPECT_NE(s.find("speed " + std::to_string(rate) + " baud"), std::string::npos) << s;
				EXPECT_TRUE(has_word(s, p.inpck)) << s;
				EXPECT_TRUE(has_word(s, p.parodd)) << s;
				EXPECT_TRUE(has_word(s, stop ? "cstopb" : "-cstopb")) << s;
				for (const char *w : {"ignbrk", "cread", "clocal", "-icanon", "-echo", "-isig", "-opost"})
					EXPECT_TRUE(has_word(s, w)) << w << "\n" << s;
				uart_close(h);
			}
}

TEST(uart, read_timeout_sets_vmin_and_vtime)
{
	const struct {
		int ms;
		const char *min, *time;
	} cases[] = {{0, "min = 1", "time = 1"}, {50, "min = 0", "time = 1"}, {100, "min = 0", "time = 1"},
		     {1050, "min = 0", "time = 10"}, {25500, "min = 0", "time = 255"}};
	for (const auto &c : cases) {
		uart_handle *h = uart_open("/dev/ttyS1", 9600, 0, 8, 0, c.ms);
		ASSERT_NE(h, nullptr);
		std::string s = run("stty -a -F /dev/ttyS1");
		EXPECT_NE(s.find(c.min), std::string::npos) << c.ms << "\n" << s;
		EXPECT_NE(s.find(c.time), std::string::npos) << c.ms << "\n" << s;
		uart_close(h);
	}
}

TEST(uart, refused_settings_print_their_messages_and_give_null)
{
	const char *pre = "../common_functions/uart_functions.c-";
	uart_handle *h = nullptr;
	std::string out = captured([&] { h = uart_open("/dev/ttyS1", 250000, 0, 8, 0, 0); });
	EXPECT_EQ(h, nullptr);
	EXPECT_NE(out.find(",ERROR,Unsupport buad rate, buad rate:250000\n"), std::string::npos) << out;
	EXPECT_NE(out.find(",ERROR,Unsupport buad rate, dev file:/dev/ttyS1, buad rate:250000\n"),
		  std::string::npos) << out;
	EXPECT_EQ(out.rfind(pre, 0), 0u) << out;

	const struct {
		int parity, bits, stop;
		const char *text;
	} bad[] = {
		{0, 9, 0, ",ERROR,Unsupport byte number, dev:/dev/ttyS1, bytes number:9\n"},
		{0, 4, 0, ",ERROR,Unsupport byte number, dev:/dev/ttyS1, bytes number:4\n"},
		{4, 8, 0, ",ERROR,Unsupport parity check, dev:/dev/ttyS1, parity:4\n"},
		{0, 8, 2, ",ERROR,Unsupport stop bit, dev:/dev/ttyS1, stop bit:2\n"},
	};
	for (const auto &b : bad) {
		out = captured([&] { h = uart_open("/dev/ttyS1", 9600, b.parity, b.bits, b.stop, 0); });
		EXPECT_EQ(h, nullptr);
		EXPECT_NE(out.find(b.text), std::string::npos) << out;
	}
	out = captured([&] { h = uart_open("/dev/ttyS9", 9600, 0, 8, 0, 0); });
	EXPECT_EQ(h, nullptr);
	EXPECT_NE(out.find(",ERROR,Can't open serial port, dev:/dev/ttyS9\n"), std::string::npos) << out;
	out = captured([&] {
		EXPECT_EQ(uart_open(nullptr, 9600, 0, 8, 0, 0), nullptr);
		EXPECT_EQ(uart_open("", 9600, 0, 8, 0, 0), nullptr);
	});
	EXPECT_EQ(out, "");

	/* Fewer data bits pass the module's check (the kernel's pty then shows
	 * cs8 for 5 and refuses 6 and 7 itself, so only 5 can be opened here). */
	h = uart_open("/dev/ttyS1", 9600, 0, 5, 0, 0);
	EXPECT_NE(h, nullptr);
	uart_close(h);
}

TEST(uart, set_baud_rate_changes_the_open_port)
{
	uart_handle *h = uart_open("/dev/ttyS2", 9600, 0, 8, 0, 0);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(uart_set_baud_rate(h, 921600), 0);
	EXPECT_EQ(h->baud_rate, 921600);
	EXPECT_NE(run("stty -F /dev/ttyS2").find("speed 921600 baud"), std::string::npos);
	std::string out = captured([&] { EXPECT_EQ(uart_set_baud_rate(h, 12345), -1); });
	EXPECT_NE(out.find("Unsupport buad rate, dev file:/dev/ttyS2, buad rate:12345"), std::string::npos);
	EXPECT_EQ(h->baud_rate, 921600);
	EXPECT_EQ(uart_set_baud_rate(nullptr, 9600), -1);
	EXPECT_EQ(uart_set_pacing_interval(h, 5000), 0);
	EXPECT_EQ(h->pacing_interval, 5000);
	EXPECT_EQ(uart_set_pacing_interval(nullptr, 1), -1);
	uart_close(h);
	uart_close(nullptr);
}

TEST(uart, write_then_read_back_through_the_loopback)
{
	uart_handle *h = uart_open("/dev/ttyS0", 115200, 0, 8, 0, 0);
	ASSERT_NE(h, nullptr);
	const char msg[] = "\x81\x01\x04\x07\x02\xff";
	ASSERT_EQ(uart_write_data(h, msg, 6), 0);
	std::string got;
	char buf[16];
	while (got.size() < 6) {
		int n = uart_read_data(h, buf, sizeof(buf), 5);
		ASSERT_GT(n, 0);
		got.append(buf, static_cast<size_t>(n));
	}
	EXPECT_EQ(got, std::string(msg, 6));
	EXPECT_EQ(uart_read_data(nullptr, buf, 1, 1), -1);
	EXPECT_EQ(uart_write_data(nullptr, msg, 1), -1);
	uart_close(h);
}

TEST(uart, write_waits_for_the_earliest_next_write)
{
	uart_handle *h = uart_open("/dev/ttyS0", 9600, 0, 8, 0, 0);
	ASSERT_NE(h, nullptr);
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	h->earliest_next_write = ts.tv_sec * 1000000LL + ts.tv_nsec / 1000 + 300000;
	auto t0 = clk::now();
	EXPECT_EQ(uart_write_data(h, "x", 1), 0);
	EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(290));
	uart_close(h);
}

TEST(uart, reads_honour_their_timeouts_with_a_paced_peer)
{
	/* ttyS4 echoes one byte every 100 ms. VTIME 5 (500 ms) outlasts the gap,
	 * so each read with timeout 0 returns as soon as a byte comes. */
	uart_handle *h = uart_open("/dev/ttyS4", 9600, 0, 8, 0, 500);
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(uart_write_data(h, "abcd", 4), 0);
	std::string got;
	char buf[8];
	auto t0 = clk::now();
	while (got.size() < 4) {
		int n = uart_read_data(h, buf, sizeof(buf), 0);
		ASSERT_GT(n, 0) << "after " << got;
		got.append(buf, static_cast<size_t>(n));
	}
	EXPECT_EQ(got, "abcd");
	/* Paced: four bytes take at least 4 x 100 ms. */
	EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(380));

	/* Silence: VTIME ends a timeout-0 read with 0 bytes after 0.5 s. */
	t0 = clk::now();
	EXPECT_EQ(uart_read_data(h, buf, sizeof(buf), 0), 0);
	auto waited = clk::now() - t0;
	EXPECT_GE(waited, std::chrono::milliseconds(450));
	EXPECT_LT(waited, std::chrono::seconds(10));

	/* A positive timeout: -1 after that many whole seconds of silence. */
	t0 = clk::now();
	EXPECT_EQ(uart_read_data(h, buf, sizeof(buf), 2), -1);
	waited = clk::now() - t0;
	EXPECT_GE(waited, std::chrono::milliseconds(1950));
	EXPECT_LT(waited, std::chrono::seconds(20));

	/* ... and the data when it comes within them. */
	ASSERT_EQ(uart_write_data(h, "z", 1), 0);
	t0 = clk::now();
	EXPECT_EQ(uart_read_data(h, buf, sizeof(buf), 2), 1);
	EXPECT_EQ(buf[0], 'z');
	EXPECT_LT(clk::now() - t0, std::chrono::milliseconds(1900));
	uart_close(h);
}

} // namespace
