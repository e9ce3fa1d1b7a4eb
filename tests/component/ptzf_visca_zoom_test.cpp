/* Zoom and focus of the zoom module driver against the board's zoom module
 * model (board_zoom) on a real pseudo-terminal: frames the driver writes are
 * recorded, the model's answers go through the driver's parser on a receive
 * thread, and the model's control socket injects faults. */
#include "component/ptzfc/ptzf_protocol_visca.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

struct port {
	int fd = -1;
	std::mutex mu;
	std::vector<bytes> sent;
};

port *g_port;

int32_t port_write(uart_handle *, const void *data, int32_t len)
{
	std::lock_guard g(g_port->mu);
	const auto *b = static_cast<const uint8_t *>(data);
	g_port->sent.emplace_back(b, b + len);
	return write(g_port->fd, data, static_cast<size_t>(len)) == len ? 0 : -1;
}

struct done_call {
	uint64_t cmd;
	uint32_t type;
	int32_t value;
};
std::mutex g_done_mu;
std::vector<done_call> g_done;

void on_completed(uint64_t cmd, int32_t, uint32_t type, uint32_t value, void *)
{
	std::lock_guard g(g_done_mu);
	g_done.push_back({cmd, type, static_cast<int32_t>(value)});
}

struct zf_position {
	int32_t zoom, magnification, focus;
};

class ZoomModel : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/visca_zoom_XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		std::string journal = "BOARD_JOURNAL=" + dir_ + "/journal";
		std::vector<char *> env;
		for (char **e = environ; *e; e++)
			env.push_back(*e);
		env.push_back(journal.data());
		env.push_back(nullptr);
		std::string exe = BOARD_ZOOM_PATH, port_no = "2";
		char *argv[] = {exe.data(), dir_.data(), port_no.data(), nullptr};
		ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, env.data()), 0);
		std::string slave;
		for (auto end = std::chrono::steady_clock::now() + 10s; slave.empty();) {
			std::ifstream f(dir_ + "/ttyS2");
			std::getline(f, slave);
			ASSERT_LT(std::chrono::steady_clock::now(), end) << "the zoom model did not start";
			if (slave.empty())
				std::this_thread::sleep_for(5ms);
		}
		port_.fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
		ASSERT_GE(port_.fd, 0);
		termios t{};
		tcgetattr(port_.fd, &t);
		cfmakeraw(&t);
		tcsetattr(port_.fd, TCSANOW, &t);
		g_port = &port_;
		{
			std::lock_guard g(g_done_mu);
			g_done.clear();
		}
		static int handle;
		d_ = visca_create(6, reinterpret_cast<uart_handle *>(&handle), port_write, on_completed);
		ASSERT_NE(d_, nullptr);
		visca_fill_ops(d_, &ops_, 13, 0);
		rx_ = std::thread([this] { receive(); });
	}
	void TearDown() override
	{
		stop_ = true;
		if (rx_.joinable())
			rx_.join();
		visca_free(d_);
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			waitpid(pid_, nullptr, 0);
		}
		if (port_.fd >= 0)
			close(port_.fd);
		if (getenv("KEEP_ZOOM_DIR"))
			return;
		std::string rm = "rm -rf " + dir_;
		(void)system(rm.c_str());
	}
	void receive()
	{
		uint8_t frame[512], scratch[312], buf[64];
		int32_t fill = 0;
		while (!stop_) {
			pollfd p{port_.fd, POLLIN, 0};
			if (poll(&p, 1, 20) <= 0)
				continue;
			ssize_t n = read(port_.fd, buf, sizeof buf);
			for (ssize_t i = 0; i < n; i++) {
				if (fill >= static_cast<int32_t>(sizeof frame))
					fill = 0;
				frame[fill++] = buf[i];
				if (visca_check_received_data(d_, frame, fill, scratch) != 0)
					fill = 0;
			}
		}
	}
	void ctl(const std::string &args)
	{
		std::string c = std::string(BOARD_ZOOM_PATH) + " ctl " + dir_ + "/ttyS2.sock " + args + " >/dev/null";
		ASSERT_EQ(system(c.c_str()), 0) << args;
	}
	/* Waits until the model stands still; a move the driver gave up
	 * without a stop is completed by the module when it stops, and that
	 * late completion must not land on the next frame of the test. */
	void wait_model_still()
	{
		std::string c = std::string(BOARD_ZOOM_PATH) + " ctl " + dir_ + "/ttyS2.sock state";
		for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
			FILE *f = popen(c.c_str(), "r");
			char line[128] = "";
			if (f) {
				(void)fgets(line, sizeof line, f);
				pclose(f);
			}
			if (strstr(line, "moving 0")) {
				zf_position p{};
				ops_.get_zoom_focus_position(d_, 0, &p); /* takes up the late completion */
				return;
			}
			std::this_thread::sleep_for(5ms);
		}
		ADD_FAILURE() << "the model kept moving";
	}
	std::vector<bytes> sent()
	{
		std::lock_guard g(port_.mu);
		return port_.sent;
	}
	void clear_sent()
	{
		std::lock_guard g(port_.mu);
		port_.sent.clear();
	}
	size_t count_sent(const bytes &f)
	{
		size_t n = 0;
		for (const bytes &b : sent())
			n += b == f;
		return n;
	}
	std::vector<done_call> done()
	{
		std::lock_guard g(g_done_mu);
		return g_done;
	}
	bool ended(uint64_t cmd, uint32_t type, int32_t value)
	{
		for (const done_call &c : done())
			if (c.cmd == cmd && c.type == type && c.value == value)
				return true;
		return false;
	}
	zf_position position()
	{
		zf_position p{};
		EXPECT_EQ(ops_.get_zoom_focus_position(d_, 0, &p), 0);
		return p;
	}
	/* Reads until the move with this id has ended (the trackers need the
	 * readings), as the centre's regular check does. */
	bool read_until_ended(uint64_t cmd, uint32_t type, int32_t value)
	{
		for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
			if (ended(cmd, type, value))
				return true;
			position();
			std::this_thread::sleep_for(1ms);
		}
		return false;
	}

	std::string dir_;
	pid_t pid_ = -1;
	port port_;
	visca_data *d_ = nullptr;
	ptzfc_protocol_ops ops_{};
	std::thread rx_;
	std::atomic<bool> stop_{false};
};

const bytes kZoomStop = {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF};

TEST_F(ZoomModel, StartUpQueriesAndFocusSettings)
{
	char text[32] = {};
	ctl("version 3.35");
	EXPECT_EQ(ops_.get_fw_version(d_, 1, text, sizeof text), 0);
	EXPECT_STREQ(text, "3.35");
	EXPECT_EQ(visca_fw_version_number, 3350000);
	EXPECT_EQ(ops_.set_af_value(d_, 2, 1, 1), 0);
	EXPECT_EQ(ops_.set_domecover(d_, 3, 1, 1), 0);
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0x57, 0x18, 0x01, 0xFF}), 1u);
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0xF0, 0x02, 0x01, 0xFF}), 1u);
	int32_t mode = -1;
	EXPECT_EQ(ops_.set_focus_working_mode(d_, 4, 0, 1), 0);
	EXPECT_EQ(ops_.get_focus_working_mode(d_, 5, &mode), 0);
	EXPECT_EQ(mode, 0);
	/* Out of range settings: refused without a frame (AF mode 0 would carry
	 * the terminator). */
	clear_sent();
	EXPECT_EQ(ops_.set_auto_focus_mode(d_, 6, 0, 1), -3);
	EXPECT_EQ(ops_.set_auto_focus_mode(d_, 6, 4, 1), -3);
	EXPECT_EQ(ops_.set_focus_sensitivity(d_, 6, 4, 1), -3);
	EXPECT_EQ(ops_.set_auto_focus_search(d_, 6, 2, 1), -3);
	EXPECT_EQ(ops_.set_domecover(d_, 6, 2, 1), -3);
	EXPECT_TRUE(sent().empty());
	EXPECT_EQ(ops_.set_auto_focus_mode(d_, 7, 3, 1), 0);
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0x57, 0x02, 0xFF}), 1u);
}

TEST_F(ZoomModel, ZoomMovesEndByTrackerOrReplacement)
{
	EXPECT_EQ(ops_.set_zoom_continue(d_, 10, 0, 0, 3, 0), 1);
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0x07, 0x22, 0xFF}), 1u);
	EXPECT_FALSE(ended(10, 3, 0));
	/* Same direction again: the old move ends with 0, no stop is sent. */
	EXPECT_EQ(ops_.set_zoom_continue(d_, 11, 0, 0, 3, 0), 1);
	EXPECT_TRUE(ended(10, 3, 0));
	EXPECT_EQ(count_sent(kZoomStop), 0u);
	/* The other direction: stop first, and the old move has ended before
	 * the new frame goes. */
	/* 1, or 0 when the module got back to wide before the acknowledge
	 * was seen. */
	EXPECT_GE(ops_.set_zoom_continue(d_, 12, 0, 1, 8, 0), 0);
	auto s = sent();
	ASSERT_GE(s.size(), 2u);
	EXPECT_EQ(count_sent(kZoomStop), 1u);
	EXPECT_EQ(s.back(), (bytes{0x81, 0x01, 0x04, 0x07, 0x37, 0xFF}));
	EXPECT_TRUE(ended(11, 3, 0));
	/* Moving to the wide end: the first repeated reading ends it. */
	EXPECT_TRUE(read_until_ended(12, 3, 0));
	EXPECT_EQ(position().zoom, 0);
	int32_t result = 1;
	EXPECT_EQ(ops_.wait_cmd_complete(d_, 12, 100, &result), 0);
	EXPECT_EQ(result, 0);
}

TEST_F(ZoomModel, ZoomPositionsAndRelativeBound)
{
	/* Absolute by magnification: 10x is table position 2543. */
	EXPECT_EQ(ops_.set_zoom_absolute(d_, 20, 0, 1000, 8, 1, 1), 0);
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0x47, 0x00, 0x09, 0x0E, 0x0F, 0xFF}), 1u);
	zf_position p = position();
	EXPECT_EQ(p.zoom, 2543);
	EXPECT_EQ(p.magnification, 1000);
	/* Relative in positions is bounded by the last row's position. */
	clear_sent();
	EXPECT_NE(ops_.set_zoom_relative(d_, 21, 0, 100000, 8, 0, 0), -3);
	EXPECT_EQ(sent().back(), (bytes{0x81, 0x01, 0x04, 0x47, 0x01, 0x01, 0x09, 0x04, 0xFF}));
	EXPECT_EQ(ops_.set_zoom_relative(d_, 22, 0, -100000, 8, 0, 0) >= 0, true);
	EXPECT_EQ(sent().back(), (bytes{0x81, 0x01, 0x04, 0x47, 0x00, 0x00, 0x00, 0x00, 0xFF}));
}

TEST_F(ZoomModel, FocusMovesOnePushAndReplacement)
{
	EXPECT_EQ(ops_.set_focus_absolute(d_, 30, 0, 9800, 8, 1), 0);
	EXPECT_EQ(position().focus, 9800);
	/* +500 from 9800 targets the top, 9999. */
	EXPECT_EQ(ops_.set_focus_relative(d_, 31, 0, 500, 8, 1), 0);
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0x48, 0x02, 0x07, 0x00, 0x0F, 0xFF}), 1u);
	EXPECT_EQ(position().focus, 9999);
	/* A zoom to 0 while focusing ends the focus move with -2, no stop. */
	clear_sent();
	EXPECT_EQ(ops_.set_focus_continue(d_, 32, 0, -1, 1, 0), 1);
	EXPECT_EQ(ops_.set_zoom_absolute(d_, 33, 0, 0, 8, 0, 0) >= 0, true);
	EXPECT_TRUE(ended(32, 4, -2));
	EXPECT_EQ(count_sent({0x81, 0x01, 0x04, 0x08, 0x00, 0xFF}), 0u);
	wait_model_still();
	/* One-push drives focus to the model's peak and ends there. */
	EXPECT_EQ(ops_.set_focus_one_push(d_, 34, 0), 1);
	EXPECT_TRUE(read_until_ended(34, 4, 0));
	EXPECT_EQ(position().focus, 6180);
}

TEST_F(ZoomModel, ModuleFaults)
{
	const bytes af = {0x81, 0x01, 0x04, 0x57, 0x18, 0x01, 0xFF};
	ctl("error 41 5");
	EXPECT_EQ(ops_.set_af_value(d_, 40, 1, 1), -3);
	EXPECT_EQ(count_sent(af), 5u);
	clear_sent();
	ctl("error 04 1");
	EXPECT_EQ(ops_.set_af_value(d_, 41, 1, 1), -2);
	EXPECT_EQ(count_sent(af), 1u);
	clear_sent();
	ctl("noack 1");
	EXPECT_EQ(ops_.set_af_value(d_, 42, 1, 1), 0);
	EXPECT_EQ(count_sent(af), 2u);
	clear_sent();
	ctl("badlen 1");
	zf_position p{};
	EXPECT_EQ(ops_.get_zoom_focus_position(d_, 0, &p), 0);
	/* The first zoom inquiry is resent; the focus reading asks once more. */
	EXPECT_EQ(count_sent({0x81, 0x09, 0x04, 0x47, 0xFF}), 3u);
	/* The module still answers the next command at once. */
	EXPECT_EQ(ops_.set_af_value(d_, 43, 1, 1), 0);
}

} // namespace
