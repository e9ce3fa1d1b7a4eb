/* The lens microcontroller back end: frame dispatch over the three slots
 * (table), the 50 ms gap, and whole transactions against a fake lens on a
 * pseudo-terminal (acknowledge, retries, error reply, status, raw). */
#include "camd/tmpm342.h"

#include "common_functions/common_function.h"
#include "common_functions/uart_functions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

/* ---- dispatch without a port: a channel with a sink port ---- */

struct channel_fixture {
	int sink = open("/dev/null", O_WRONLY);
	uart_handle port{};
	tmpm342_channel ch{};
	channel_fixture()
	{
		port.fd = sink;
		ch.uart = &port;
	}
	~channel_fixture() { close(sink); }
	void put(int slot, int32_t state, tmpm342_request_handler h = tmpm342_command_handler)
	{
		ch.slots[slot] = tmpm342_request{};
		ch.slots[slot].command_id = 7;
		ch.slots[slot].state = state;
		ch.slots[slot].handler = h;
		ch.slots[slot].last_sent_us = common_get_monotonic_us();
	}
	int32_t feed(const bytes &b) { return tmpm342_parse_bytes(&ch, b.data(), int32_t(b.size())); }
};

TEST(Tmpm342Dispatch, FramesReachTheWaitingSlot)
{
	struct row {
		const char *what;
		int32_t slot0_state;
		bool raw;
		bytes frame;
		int32_t want_slot;   /* slot holding the request afterwards */
		int32_t want_state;
		int32_t want_result;
	};
	const row rows[] = {
		{"ack socket 1", TMPM342_REQ_CMD_SENT, false, {0x90, 0x41, 0xFF}, 1, TMPM342_REQ_WAIT_DONE, TMPM342_REQ_ACKED},
		{"ack socket 2 from 0x88", TMPM342_REQ_CMD_SENT, false, {0x88, 0x42, 0xFF}, 2, TMPM342_REQ_WAIT_DONE, TMPM342_REQ_ACKED},
		{"stray completion", TMPM342_REQ_CMD_SENT, false, {0x90, 0x51, 0xFF}, 0, TMPM342_REQ_CMD_SENT, 0},
		{"error reply", TMPM342_REQ_CMD_SENT, false, {0x90, 0x61, 0x02, 0xFF}, 0, TMPM342_REQ_FINISHED, TMPM342_REQ_ERROR},
		{"odd three bytes", TMPM342_REQ_CMD_SENT, false, {0x90, 0x43, 0xFF}, 0, TMPM342_REQ_FINISHED, TMPM342_REQ_ERROR},
		{"inquiry answered", TMPM342_REQ_INQ_SENT, false, {0x90, 0x50, 0x04, 0x07, 0xFF}, 0, TMPM342_REQ_FINISHED, TMPM342_REQ_INQ_ANSWERED},
		{"inquiry sees an ack", TMPM342_REQ_INQ_SENT, false, {0x90, 0x41, 0xFF}, 0, TMPM342_REQ_INQ_SENT, 0},
		{"raw takes anything", TMPM342_REQ_RAW_SENT, true, {0x90, 0x77, 0xFF}, 0, TMPM342_REQ_FINISHED, TMPM342_REQ_ERROR},
		{"junk before the start", TMPM342_REQ_CMD_SENT, false, {0x01, 0x41, 0xFF, 0x90, 0x41, 0xFF}, 1, TMPM342_REQ_WAIT_DONE, TMPM342_REQ_ACKED},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		channel_fixture f;
		f.put(0, r.slot0_state, r.raw ? tmpm342_raw_handler : tmpm342_command_handler);
		EXPECT_EQ(f.feed(r.frame), 1);
		const tmpm342_request &s = f.ch.slots[r.want_slot];
		EXPECT_EQ(s.command_id, 7u);
		EXPECT_EQ(s.state, r.want_state);
		EXPECT_EQ(s.result, r.want_result);
		if (r.want_slot != 0) {
			EXPECT_EQ(f.ch.slots[0].state, TMPM342_REQ_EMPTY);
		}
	}
}

TEST(Tmpm342Dispatch, CompletionOnlyForAWaitingSocket)
{
	channel_fixture f;
	f.put(2, TMPM342_REQ_WAIT_DONE);
	f.feed({0x90, 0x51, 0xFF}); /* socket 1: nobody there */
	EXPECT_EQ(f.ch.slots[2].state, TMPM342_REQ_WAIT_DONE);
	f.feed({0x90, 0x52, 0xFF});
	EXPECT_EQ(f.ch.slots[2].state, TMPM342_REQ_FINISHED);
}

TEST(Tmpm342Dispatch, LongFrameEndsAtSixtyFourBytes)
{
	channel_fixture f;
	f.put(0, TMPM342_REQ_RAW_SENT, tmpm342_raw_handler);
	bytes b{0x90};
	for (int i = 0; i < 80; i++)
		b.push_back(uint8_t(i));
	EXPECT_EQ(f.feed(b), 1);
	EXPECT_EQ(f.ch.slots[0].reply_length, TMPM342_FRAME_MAX);
	EXPECT_EQ(f.ch.slots[0].end_code, TMPM342_END_FULL);
	/* The rest waits for a new start byte. */
	f.put(0, TMPM342_REQ_RAW_SENT, tmpm342_raw_handler);
	EXPECT_EQ(f.feed({0x01, 0x02, 0x90, 0x11, 0xFF}), 1);
	EXPECT_EQ(f.ch.slots[0].reply_length, 3);
}

TEST(Tmpm342Dispatch, GapClosesAPartialFrame)
{
	for (bool raw : {true, false}) {
		SCOPED_TRACE(raw ? "raw" : "inquiry");
		channel_fixture f;
		f.put(0, raw ? TMPM342_REQ_RAW_SENT : TMPM342_REQ_INQ_SENT,
		      raw ? tmpm342_raw_handler : tmpm342_command_handler);
		EXPECT_EQ(f.feed({0x90, 0x50, 0x01}), 0);
		/* Within the gap nothing happens. */
		tmpm342_channel_tick(&f.ch, f.ch.last_byte_us + 10000);
		EXPECT_EQ(f.ch.parser_state, TMPM342_PARSE_RECEIVING);
		tmpm342_channel_tick(&f.ch, f.ch.last_byte_us + 50001);
		EXPECT_EQ(f.ch.parser_state, TMPM342_PARSE_HANDLED);
		EXPECT_EQ(f.ch.slots[0].end_code, TMPM342_END_GAP);
		EXPECT_EQ(f.ch.slots[0].reply_length, 3);
		/* A raw exchange completes; an inquiry keeps waiting. */
		EXPECT_EQ(f.ch.slots[0].state, raw ? TMPM342_REQ_FINISHED : TMPM342_REQ_INQ_SENT);
	}
}

/* ---- transactions against a fake lens on a pty ---- */

class fake_lens {
public:
	fake_lens()
	{
		master_ = posix_openpt(O_RDWR | O_NOCTTY);
		grantpt(master_);
		unlockpt(master_);
		slave_ = ptsname(master_);
		thread_ = std::thread([this] { run(); });
	}
	~fake_lens()
	{
		stop_ = true;
		thread_.join();
		close(master_);
	}
	const std::string &slave() const { return slave_; }
	/* 0 acknowledge, 1 silent, 2 error reply. */
	std::atomic<int> mode{0};
	std::atomic<int> frames{0};
	bytes status_reply{0x90, 0x50, 0x00, 0x0B, 0x0C, 0x06, 0, 0, 0x0F, 0x0F, 0x0F, 0x0E, 0, 0x00, 0x05, 0xFF};

private:
	void answer(const bytes &f)
	{
		frames++;
		bytes out;
		if (f.size() >= 2 && f[1] == 0x09)
			out = status_reply;
		else if (f.size() >= 2 && f[0] == 0x55)
			out = {0x90, 0x77, 0x01, 0xFF};
		else if (mode == 0)
			out = {0x90, 0x41, 0xFF, 0x90, 0x51, 0xFF};
		else if (mode == 2)
			out = {0x90, 0x61, 0x02, 0xFF};
		if (!out.empty())
			(void)!write(master_, out.data(), out.size());
	}
	void run()
	{
		bytes frame;
		while (!stop_) {
			pollfd p{master_, POLLIN, 0};
			if (poll(&p, 1, 50) <= 0)
				continue;
			uint8_t buf[128];
			ssize_t n = read(master_, buf, sizeof buf);
			for (ssize_t i = 0; i < n; i++) {
				frame.push_back(buf[i]);
				if (buf[i] == 0xFF) {
					answer(frame);
					frame.clear();
				}
			}
		}
	}
	int master_ = -1;
	std::string slave_;
	std::thread thread_;
	std::atomic<bool> stop_{false};
};

std::mutex g_done_lock;
std::condition_variable g_done_cv;
std::vector<uint64_t> g_done;

void on_done(uint64_t id)
{
	std::lock_guard<std::mutex> lk(g_done_lock);
	g_done.push_back(id);
	g_done_cv.notify_all();
}

bool wait_done(uint64_t id)
{
	std::unique_lock<std::mutex> lk(g_done_lock);
	return g_done_cv.wait_for(lk, std::chrono::seconds(60), [id] {
		for (uint64_t d : g_done)
			if (d == id)
				return true;
		return false;
	});
}

struct lens_fixture {
	fake_lens lens;
	uart_handle *port = uart_open(lens.slave().c_str(), 115200, UART_PARITY_NONE, 8, 0, 1000);
	tmpm342_settings settings{};
	tmpm342_data *d = nullptr;
	lens_fixture()
	{
		d = tmpm342_create(port, -1, 11, &settings, on_done, nullptr);
		tmpm342_start_receiving(d);
	}
	~lens_fixture()
	{
		tmpm342_destroy(d);
		uart_close(port);
	}
	int32_t send(uint64_t id)
	{
		tmpm342_request req{};
		const uint8_t f[] = {0x81, 0x01, 0x04, 0x07, 0x37, 0xFF};
		std::memcpy(req.frame, f, sizeof f);
		req.frame_length = sizeof f;
		return tmpm342_send_command(d, id, &req);
	}
};

TEST(Tmpm342Lens, CommandOutcomes)
{
	struct row {
		const char *what;
		int mode;
		int32_t want;
		int want_frames;
	};
	/* Silence: sent four times in all; an error ends it after one send. */
	const row rows[] = {{"acknowledged", 0, 0, 1}, {"silent", 1, -1, 4}, {"error reply", 2, -1, 1}};
	lens_fixture f;
	ASSERT_NE(f.port, nullptr);
	ASSERT_NE(f.d, nullptr);
	uint64_t id = 20;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		f.lens.mode = r.mode;
		const int before = f.lens.frames;
		EXPECT_EQ(f.send(++id), r.want);
		EXPECT_EQ(f.lens.frames - before, r.want_frames);
		EXPECT_TRUE(wait_done(id));
	}
	/* After all that the next command still goes through. */
	f.lens.mode = 0;
	EXPECT_EQ(f.send(++id), 0);
}

TEST(Tmpm342Lens, StatusAndRawExchange)
{
	lens_fixture f;
	ASSERT_NE(f.d, nullptr);
	ASSERT_EQ(tmpm342_inquire_status(f.d, 1), 0);
	tmpm342_status st{};
	ASSERT_EQ(tmpm342_get_status(f.d, &st), 0);
	EXPECT_EQ(st.zoom, 0x0BC6);
	EXPECT_EQ(st.focus, -2); /* 0xFFFE as a signed word */
	EXPECT_EQ(st.focus_mode, 1);
	EXPECT_EQ(st.af_running, 1);
	EXPECT_EQ(st.focus_executing, 0);
	EXPECT_EQ(st.zoom_executing, 1);

	const uint8_t raw[] = {0x55, 0x01, 0xFF};
	uint8_t reply[TMPM342_FRAME_MAX] = {};
	ASSERT_EQ(tmpm342_exchange_raw(f.d, 2, raw, sizeof raw, reply, 30000000), 4);
	EXPECT_EQ(reply[1], 0x77);
	/* Nothing answers a raw exchange the lens ignores: it ends at the limit. */
	f.lens.mode = 1;
	const uint8_t quiet[] = {0x81, 0x01, 0x04, 0x00, 0xFF};
	EXPECT_EQ(tmpm342_exchange_raw(f.d, 3, quiet, sizeof quiet, reply, 300000), 0);
}

TEST(Tmpm342Lens, NoPortNoQueues)
{
	tmpm342_settings s{};
	EXPECT_EQ(tmpm342_create(nullptr, -1, 0, &s, nullptr, nullptr), nullptr);
	tmpm342_data *d = tmpm342_create(nullptr, -1, 10, &s, nullptr, nullptr);
	ASSERT_NE(d, nullptr);
	tmpm342_request req{};
	EXPECT_EQ(tmpm342_send_command(d, 5, &req), -1);
	EXPECT_EQ(tmpm342_inquire_status(d, 5), -1);
	tmpm342_destroy(d);
	EXPECT_EQ(tmpm342_start_receiving(nullptr), -1);
}

} // namespace
