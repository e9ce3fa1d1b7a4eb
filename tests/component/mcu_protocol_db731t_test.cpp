// The I/O board protocol over a pseudo-terminal: a fake board on the master
// side answers the requests camd writes through its UART handle, and a
// receive thread offers every byte to the parser as camd's receive thread
// does. Checks the bytes on the wire, the decoded replies, time-outs, the
// two request slots and the parser's handling of broken streams.
#include "component/events/mcu_protocol_db731t.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common_functions/uart_functions.h"
#include "platform/platform.h"
#include "tests/lib/running_test_clock.h"
#include "tests/lib/test_serial_line.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes frame(uint8_t start, int cmd, bytes data)
{
	bytes f{start, static_cast<uint8_t>(3 + data.size()), static_cast<uint8_t>(cmd >> 8),
		static_cast<uint8_t>(cmd)};
	f.insert(f.end(), data.begin(), data.end());
	unsigned sum = 0;
	for (size_t i = 1; i < f.size(); ++i)
		sum += f[i];
	f.push_back(static_cast<uint8_t>(sum));
	return f;
}

bytes reply(int cmd, bytes data) { return frame(0xF2, cmd, std::move(data)); }

/* Board side of the line, kept in memory on the platform clock: collects
 * request frames, answers through `answer` (which may write to camd's side
 * itself and return nothing). */
class fake_board {
	std::mutex mu_;

public:
	fake_board() : line_(testing::TempDir() + "db731t." + std::to_string(getpid()))
	{
		thread_ = std::thread([this] { run(); });
	}
	~fake_board()
	{
		line_.hang_up();
		thread_.join();
	}
	const std::string &slave() const { return line_.path(); }
	void write_raw(const bytes &b) { line_.give(b); }
	/* Replaced by the test while the board thread runs: kept under a lock. */
	struct guarded_answer {
		std::mutex &mu;
		std::function<void(const bytes &)> f;
		template <class F> guarded_answer &operator=(F &&g)
		{
			std::lock_guard lk(mu);
			f = std::forward<F>(g);
			return *this;
		}
	} answer{mu_, {}};
	std::vector<bytes> requests()
	{
		std::lock_guard lk(mu_);
		return requests_;
	}
	bool wait_requests(size_t n)
	{
		std::unique_lock lk(mu_);
		return plat_wait_until(cv_, lk, plat_mono_us() + 10000000, [&] { return requests_.size() >= n; });
	}

private:
	void run()
	{
		bytes buf;
		while (!line_.hung_up()) {
			const bytes b = line_.take_any(INT64_MAX);
			buf.insert(buf.end(), b.begin(), b.end());
			while (buf.size() >= 2 && buf.size() >= size_t(buf[1]) + 2) {
				bytes req(buf.begin(), buf.begin() + buf[1] + 2);
				buf.erase(buf.begin(), buf.begin() + buf[1] + 2);
				std::function<void(const bytes &)> call;
				{
					std::lock_guard lk(mu_);
					requests_.push_back(req);
					call = answer.f;
					plat_notify_all(cv_);
				}
				if (call)
					call(req);
			}
		}
	}
	test_serial_line line_;
	std::condition_variable cv_;
	std::vector<bytes> requests_;
	std::thread thread_;
};

int32_t uart_send(void *h, const uint8_t *d, int32_t n)
{
	return uart_write_data(static_cast<uart_handle *>(h), d, n);
}

std::atomic<int> g_reports{0};
void count_report(int32_t kind, const db731t_report *r, int32_t)
{
	if (kind == 1 && r->length > 0)
		++g_reports;
}

/* camd's side: the UART, the instance and a receive thread. All of it,
 * the board and the test's thread run on the test clock: the reply
 * deadlines, the resync gap and the pauses pass in test time, and a reply
 * the board owes always comes before a deadline, however loaded the
 * machine. */
class Db731t : public ::testing::Test {
protected:
	void SetUp() override
	{
		uart_ = uart_open(board_.slave().c_str(), 38400, UART_PARITY_NONE, 8, 0, 100);
		ASSERT_NE(uart_, nullptr);
		inst_ = db731t_create(uart_, uart_send, count_report, 1);
		ASSERT_NE(inst_, nullptr);
		rx_ = std::thread([this] {
			bytes buf;
			while (!stop_) {
				pollfd p{.fd = uart_->fd, .events = POLLIN, .revents = 0};
				if (dev_poll(&p, 1, -1) <= 0)
					continue;
				uint8_t b[16];
				ssize_t n = dev_read(uart_->fd, b, sizeof b);
				for (ssize_t i = 0; i < n; ++i) {
					buf.push_back(b[i]);
					int32_t r = db731t_receive_data(inst_, buf.data(), int32_t(buf.size()));
					if (r != 0)
						buf.clear();
					++fed_;
				}
			}
		});
	}
	void TearDown() override
	{
		stop_ = true;
		board_.write_raw({0x00}); /* ends the receive thread's poll */
		if (rx_.joinable())
			rx_.join();
		db731t_free(inst_);
		uart_close(uart_);
	}
	/* Answers every request of `cmd` with `data`. */
	void answer_with(int cmd, bytes data)
	{
		board_.answer = [this, cmd, data](const bytes &req) {
			if (((req[2] << 8) | req[3]) == cmd)
				board_.write_raw(reply(cmd, data));
		};
	}
	running_test_clock clock_{running_test_clock::live_threads};
	fake_board board_;
	uart_handle *uart_ = nullptr;
	db731t_instance *inst_ = nullptr;
	std::atomic<bool> stop_{false};
	std::atomic<size_t> fed_{0}; /* bytes the parser has been offered */
	std::thread rx_;
};

TEST_F(Db731t, FirmwareIsAskedOnceAndKept)
{
	board_.answer = [this](const bytes &) { board_.write_raw({0xF2, 0x06, 0, 0, 1, 2, 3, 0x0C}); };
	char text[32] = {};
	ASSERT_EQ(db731t_get_fw_version(inst_, 1, text, sizeof text), 0);
	EXPECT_STREQ(text, "1.2.3");
	EXPECT_EQ(board_.requests().at(0), (bytes{0xF1, 0x05, 0, 0, 0, 0, 0x05}));
	char again[4] = {};
	ASSERT_EQ(db731t_get_fw_version(inst_, 2, again, sizeof again), 0);
	EXPECT_STREQ(again, "1.2"); /* size-limited copy of the kept text */
	EXPECT_EQ(board_.requests().size(), 1u);
}

TEST_F(Db731t, WritesPutTheirBytesOnTheWire)
{
	struct wire_case {
		const char *name;
		std::function<int32_t(db731t_instance *)> call;
		bytes request;
		bytes reply;
	};
	const uint8_t outs[8] = {1, 0, 1, 0, 0, 0, 0, 0};
	const wire_case cases[] = {
		{"pwm 1 duty 50", [](auto *i) { return db731t_set_pwm_duty(i, 0, 1, 50); },
		 {0xF1, 0x0C, 0x80, 0x0C, 0x01, 0x01, 0, 0, 0x7D, 0, 0x32, 0, 0, 0x49},
		 reply(0x800C, {1, 1, 0, 0, 0x7D, 0, 0x32, 0, 0})},
		{"outputs 1 and 3", [&](auto *i) { return db731t_set_digital_output_status(i, 0, outs, 8); },
		 {0xF1, 0x05, 0x80, 0x0A, 0x00, 0x05, 0x94}, reply(0x800A, {0, 5})},
		{"clear counter 2", [](auto *i) { return db731t_clear_digital_input_counter(i, 0, 2); },
		 frame(0xF1, 0x800D, {3, 2}), reply(0x800D, {3, 2})},
		{"rs485", [](auto *i) { return db731t_set_rs485_setting(i, 0, 9600, 8, 2, 2, 7); },
		 frame(0xF1, 0x800F, {1, 2, 1, 0, 2, 1, 7}), reply(0x800F, {0, 0})},
	};
	size_t seen = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		board_.answer = [this, r = c.reply](const bytes &) { board_.write_raw(r); };
		EXPECT_EQ(c.call(inst_), 0);
		ASSERT_EQ(board_.requests().size(), ++seen);
		EXPECT_EQ(board_.requests().back(), c.request);
	}
}

TEST_F(Db731t, QueriesDecodeTheirReplies)
{
	answer_with(0x000B, {0x01, 0x80});
	uint8_t in[16] = {};
	ASSERT_EQ(db731t_get_digital_input_status(inst_, 0, in, 16), 0);
	for (int i = 0; i < 16; ++i)
		EXPECT_EQ(in[i], i == 7 || i == 8) << "input " << i;
	EXPECT_EQ(board_.requests().back(), (bytes{0xF1, 0x05, 0x00, 0x0B, 0x00, 0x00, 0x10}));

	/* The three queries sharing 0x000D are told apart by reply length. */
	board_.answer = [this](const bytes &req) {
		if (req[4] == 2)
			board_.write_raw(reply(0x000D, {2, 1, 0x12, 0x34}));
		else if (req[4] == 1)
			board_.write_raw(reply(0x000D, {1, 1, 0x00, 0x01, 0x00, 0x02}));
		else
			board_.write_raw(reply(0x000D, {0, 0x21}));
	};
	int32_t v = 0;
	ASSERT_EQ(db731t_get_digital_input_counter(inst_, 0, 1, &v), 0);
	EXPECT_EQ(v, 0x1234);
	ASSERT_EQ(db731t_get_digital_input_frequency(inst_, 0, 1, &v), 0);
	EXPECT_EQ(v, 0x10002);
	ASSERT_EQ(db731t_get_digital_input_mode(inst_, 0, 1, &v), 0);
	EXPECT_EQ(v, 2);
	/* Mode write: refreshed cache (0x21), input 0 set to 2 -> 0x22. */
	board_.answer = [this](const bytes &req) {
		board_.write_raw(req[2] & 0x80 ? reply(0x800D, {0, req[5]}) : reply(0x000D, {0, 0x21}));
	};
	ASSERT_EQ(db731t_set_digital_input_mode(inst_, 0, 0, 2), 0);
	EXPECT_EQ(board_.requests().back(), frame(0xF1, 0x800D, {0, 0x22}));
}

TEST_F(Db731t, InvalidArgumentsSendNothing)
{
	int32_t v;
	const std::pair<const char *, std::function<int32_t()>> cases[] = {
		{"duty 101", [&] { return db731t_set_pwm_duty(inst_, 0, 0, 101); }},
		{"pwm 2", [&] { return db731t_set_pwm_duty(inst_, 0, 2, 10); }},
		{"counter 3", [&] { return db731t_get_digital_input_counter(inst_, 0, 3, &v); }},
		{"di mode 3", [&] { return db731t_set_digital_input_mode(inst_, 0, 0, 3); }},
		{"ir protocol 1", [&] { return db731t_send_ir_data(inst_, 0, 0, 1, 5, 0); }},
		{"baud 1200", [&] { return db731t_set_rs485_setting(inst_, 0, 1200, 8, 0, 1, 0); }},
		{"no buffer", [&] { return db731t_get_digital_input_status(inst_, 0, nullptr, 4); }},
	};
	for (const auto &[name, call] : cases)
		EXPECT_EQ(call(), -3) << name;
	EXPECT_TRUE(board_.requests().empty());
}

TEST_F(Db731t, BadChecksumTimesOutAfterTheDeadline)
{
	board_.answer = [this](const bytes &) { board_.write_raw({0xF2, 0x05, 0, 0x0B, 0, 0, 0x11}); };
	uint8_t in[16];
	const int64_t t0 = plat_mono_us();
	EXPECT_EQ(db731t_get_digital_input_status(inst_, 0, in, 16), -1);
	const int64_t took = plat_mono_us() - t0;
	EXPECT_GE(took, 1800000);
	EXPECT_LT(took, 5000000);
}

TEST_F(Db731t, SplitFrameIsDroppedAndGarbageSkipped)
{
	/* The second half comes 60 ms after the parser took the first (not after
	 * it was written: a late receive thread would read both halves at once),
	 * so the caller gets no reply. */
	board_.answer = [this](const bytes &) {
		bytes r = reply(0x000B, {0, 1});
		const size_t before = fed_;
		board_.write_raw(bytes(r.begin(), r.begin() + 3));
		for (int i = 0; fed_ < before + 3 && i < 10000; ++i)
			plat_sleep_us(1000);
		plat_sleep_us(60000);
		board_.write_raw(bytes(r.begin() + 3, r.end()));
	};
	uint8_t in[16];
	EXPECT_EQ(db731t_get_digital_input_status(inst_, 0, in, 16), -1);

	/* Noise, a frame with N below 3 and a stray start byte before the reply. */
	board_.answer = [this](const bytes &) {
		bytes noise = {0x00, 0xF1, 0x55, 0xF2, 0x02, 0x00, 0xF2, 0x00, 0xFF};
		bytes r = reply(0x000B, {0, 1});
		noise.insert(noise.end(), r.begin(), r.end());
		board_.write_raw(noise);
	};
	ASSERT_EQ(db731t_get_digital_input_status(inst_, 0, in, 16), 0);
	EXPECT_EQ(in[0], 1);
}

TEST_F(Db731t, ThirdCommandWaitsForAFreeSlot)
{
	/* Hold the first two requests unanswered. */
	std::vector<bytes> held;
	std::mutex mu;
	board_.answer = [&](const bytes &req) {
		std::lock_guard lk(mu);
		held.push_back(req);
	};
	std::atomic<int> done{0};
	std::vector<std::thread> callers;
	for (int i = 0; i < 3; ++i)
		callers.emplace_back([&, i] {
			int32_t v;
			if (db731t_get_digital_input_counter(inst_, i, i, &v) == 0 && v == 7 + i)
				++done;
		});
	ASSERT_TRUE(board_.wait_requests(2));
	/* Only two are on the wire until one of them is answered. */
	plat_sleep_us(300000);
	EXPECT_EQ(board_.requests().size(), 2u);
	board_.answer = [&](const bytes &req) { board_.write_raw(reply(0x000D, {2, req[5], 0, uint8_t(7 + req[5])})); };
	{
		/* Both held replies in one write: the third request goes out once
		 * the first is answered, and its answer must not overtake the
		 * second's (replies are matched in order). */
		std::lock_guard lk(mu);
		bytes both;
		for (const auto &r : held) {
			const bytes one = reply(0x000D, {2, r[5], 0, uint8_t(7 + r[5])});
			both.insert(both.end(), one.begin(), one.end());
		}
		board_.write_raw(both);
	}
	clock_.set_test_thread_takes_part(false);
	for (auto &t : callers)
		t.join();
	clock_.set_test_thread_takes_part(true);
	EXPECT_EQ(done.load(), 3);
	EXPECT_EQ(board_.requests().size(), 3u);
}

TEST_F(Db731t, IrSendPollsTheSenderUntilIdle)
{
	std::atomic<int> busy_left{2};
	board_.answer = [&](const bytes &req) {
		if (req[2] == 0x00)
			board_.write_raw(reply(0x000E, {0, uint8_t(busy_left-- > 0 ? 1 : 0)}));
		else
			board_.write_raw(reply(0x800E, bytes(req.begin() + 4, req.end() - 1)));
	};
	ASSERT_EQ(db731t_send_ir_data(inst_, 0, 0, 0, 0x00FF10EF, 300), 0);
	auto reqs = board_.requests();
	ASSERT_EQ(reqs.size(), 4u);
	EXPECT_EQ(reqs[0], frame(0xF1, 0x000E, {0, 2}));
	EXPECT_EQ(reqs[3], frame(0xF1, 0x800E, {3, 1, 0x00, 0xFF, 0x10, 0xEF, 0xFF}));
}

/* The parser alone: answers for streams that need no reply matching. */
TEST(Db731tParser, RefusesAndTakesFrames)
{
	static int h;
	db731t_instance *in = db731t_create(&h, [](void *, const uint8_t *, int32_t) { return 0; },
					    count_report, 1);
	ASSERT_NE(in, nullptr);
	EXPECT_EQ(db731t_create(&h, nullptr, count_report, 1), nullptr);
	EXPECT_EQ(db731t_create(&h, uart_send, count_report, 2), nullptr);
	struct parse_case {
		const char *name;
		bytes data;
		int32_t want;
	};
	const parse_case cases[] = {
		{"wrong start", {0xF1, 0x05}, -1},
		{"one byte", {0xF2}, 0},
		{"N 0", {0xF2, 0x00}, -1},
		{"N 2", {0xF2, 0x02, 0x00, 0x00}, -1},
		{"incomplete", {0xF2, 0x05, 0x00, 0x0B, 0x00, 0x00}, 0},
		{"bad checksum", {0xF2, 0x05, 0x00, 0x0B, 0x00, 0x00, 0x00}, -1},
		{"nobody waits", reply(0x000B, {1, 2}), 1},
		{"report N 4", reply(0x000F, {9}), 1},
		{"report N 5", reply(0x000F, {9, 8}), 1},
	};
	g_reports = 0;
	for (const auto &c : cases)
		EXPECT_EQ(db731t_receive_data(in, c.data.data(), int32_t(c.data.size())), c.want) << c.name;
	EXPECT_EQ(g_reports.load(), 1); /* only the report with data */
	EXPECT_EQ(db731t_receive_data(in, nullptr, 3), -1);
	db731t_free(in);
}

} // namespace
