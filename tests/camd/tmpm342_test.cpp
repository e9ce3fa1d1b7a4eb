/* The lens microcontroller back end: frames handed to the waiting request
 * (table), resends, the 50 ms gap, and whole transactions against a fake lens on
 * an in-memory line in test time (acknowledge, retries, error reply, status,
 * raw). */
#include "camd/tmpm342.h"

#include "camd/zf_lens.h"
#include "component/events/ae_monitor.h"

#include "common_functions/common_function.h"
#include "common_functions/uart_functions.h"
#include "platform/platform.h"
#include "tests/camd/start_failure_points.h"
#include "tests/lib/running_test_clock.h"
#include "tests/lib/test_serial_line.h"

#include <fcntl.h>
#include <malloc.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

/* ---- the line without the lens: its port is a pipe ---- */

/* A line whose frames go into a pipe; a transaction runs on its own thread
 * and the test feeds the answer once it has read the frame from the pipe. */
struct line_fixture {
	int pipe_fds[2] = {-1, -1};
	uart_handle port{};
	tmpm342_line *line = nullptr;
	std::thread waiter;
	std::atomic<int32_t> outcome{99};
	tmpm342_request req{};
	line_fixture()
	{
		EXPECT_EQ(pipe(pipe_fds), 0);
		fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
		port.fd = pipe_fds[1];
		line = tmpm342_line_create(&port);
	}
	~line_fixture()
	{
		if (waiter.joinable())
			waiter.join();
		tmpm342_line_destroy(line);
		close(pipe_fds[0]);
		close(pipe_fds[1]);
	}
	/* Starts a transaction and returns once its frame is on the line. */
	void start(int32_t kind, int64_t limit_us = 0)
	{
		req = tmpm342_request{};
		const bytes f{0x81, 0x09, 0x04, 0x47, 0xFF};
		std::copy(f.begin(), f.end(), req.frame);
		req.frame_length = int32_t(f.size());
		waiter = std::thread([this, kind, limit_us] { outcome = tmpm342_line_transact(line, kind, &req, limit_us); });
		uint8_t got[sizeof req.frame];
		pollfd p{pipe_fds[0], POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 120000), 1);
		ASSERT_EQ(read(pipe_fds[0], got, f.size()), ssize_t(f.size()));
		EXPECT_EQ(bytes(got, got + f.size()), f);
	}
	int32_t feed(const bytes &b, int64_t at_us = 1000) { return tmpm342_line_feed(line, b.data(), int32_t(b.size()), at_us); }
	/* The transaction's outcome once it has ended. */
	int32_t end()
	{
		waiter.join();
		return outcome;
	}
	bytes reply() const { return bytes(req.reply, req.reply + req.reply_length); }
};

TEST(Tmpm342Dispatch, FramesReachTheWaitingRequest)
{
	struct row {
		const char *what;
		int32_t kind;
		bytes frame;
		int32_t want;
		bytes want_reply;
	};
	const row rows[] = {
		{"ack socket 1", TMPM342_COMMAND, {0x90, 0x41, 0xFF}, TMPM342_ANSWERED, {0x90, 0x41, 0xFF}},
		{"ack socket 2 from 0x88", TMPM342_COMMAND, {0x88, 0x42, 0xFF}, TMPM342_ANSWERED, {0x88, 0x42, 0xFF}},
		/* not taken: the command waits on until its deadline */
		{"stray completion", TMPM342_COMMAND, {0x90, 0x51, 0xFF}, TMPM342_NO_ANSWER, {}},
		{"error reply", TMPM342_COMMAND, {0x90, 0x61, 0x02, 0xFF}, TMPM342_REFUSED, {0x90, 0x61, 0x02, 0xFF}},
		{"odd three bytes", TMPM342_COMMAND, {0x90, 0x43, 0xFF}, TMPM342_REFUSED, {0x90, 0x43, 0xFF}},
		{"inquiry answered", TMPM342_INQUIRY, {0x90, 0x50, 0x04, 0x07, 0xFF}, TMPM342_ANSWERED,
		 {0x90, 0x50, 0x04, 0x07, 0xFF}},
		{"inquiry sees an ack", TMPM342_INQUIRY, {0x90, 0x41, 0xFF}, TMPM342_NO_ANSWER, {}},
		{"inquiry sees an error reply", TMPM342_INQUIRY, {0x90, 0x61, 0x02, 0xFF}, TMPM342_NO_ANSWER, {}},
		{"raw takes anything", TMPM342_RAW, {0x90, 0x77, 0xFF}, TMPM342_ANSWERED, {0x90, 0x77, 0xFF}},
		{"junk before the start", TMPM342_COMMAND, {0x01, 0x41, 0xFF, 0x90, 0x41, 0xFF}, TMPM342_ANSWERED,
		 {0x90, 0x41, 0xFF}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		/* In test time: the frames not taken wait out the resends.
		 * Time stands while the test's thread acts. */
		running_test_clock clock(running_test_clock::live_threads);
		line_fixture f;
		f.start(r.kind, 30000000);
		EXPECT_EQ(f.feed(r.frame), 1);
		clock.set_test_thread_takes_part(false);
		EXPECT_EQ(f.end(), r.want);
		EXPECT_EQ(f.reply(), r.want_reply);
	}
}

/* Lost frames go out again each 200 ms, three times; then the request
 * fails. A raw exchange goes out once. In test time: a late wake-up on a
 * loaded machine would otherwise leave no time for the last resend. */
TEST(Tmpm342Dispatch, SilenceMeansThreeResendsThenFailure)
{
	for (int32_t kind : {TMPM342_COMMAND, TMPM342_INQUIRY, TMPM342_RAW}) {
		SCOPED_TRACE(kind);
		/* Only the transaction's thread waits on the clock. */
		running_test_clock clock(0);
		line_fixture f;
		const int64_t t0 = plat_mono_us();
		f.start(kind, 300000);
		EXPECT_EQ(f.end(), TMPM342_NO_ANSWER);
		EXPECT_EQ(plat_mono_us() - t0, kind == TMPM342_RAW ? 300000 : 800000);
		uint8_t rest[256];
		const ssize_t n = read(f.pipe_fds[0], rest, sizeof rest);
		EXPECT_EQ(n, kind == TMPM342_RAW ? -1 : 3 * 5) << "frames sent again";
	}
}

TEST(Tmpm342Dispatch, CompletionOnlyForTheRawExchange)
{
	/* A completion of an earlier command answers neither a command nor an
	 * inquiry: the acknowledgement after it still does. */
	for (int32_t kind : {TMPM342_COMMAND, TMPM342_INQUIRY}) {
		SCOPED_TRACE(kind);
		line_fixture f;
		f.start(kind);
		f.feed({0x90, 0x51, 0xFF, 0x90, 0x52, 0xFF});
		f.feed(kind == TMPM342_COMMAND ? bytes{0x90, 0x42, 0xFF} : bytes{0x90, 0x50, 0x01, 0xFF});
		EXPECT_EQ(f.end(), TMPM342_ANSWERED);
		EXPECT_EQ(f.reply().at(1), kind == TMPM342_COMMAND ? 0x42 : 0x50);
	}
	line_fixture f;
	f.start(TMPM342_RAW, 30000000);
	f.feed({0x90, 0x52, 0xFF});
	EXPECT_EQ(f.end(), TMPM342_ANSWERED);
	EXPECT_EQ(f.reply(), (bytes{0x90, 0x52, 0xFF}));
}

TEST(Tmpm342Dispatch, LongFrameEndsAtSixtyFourBytes)
{
	bytes b{0x90};
	for (int i = 0; i < 80; i++)
		b.push_back(uint8_t(i));
	{
		line_fixture f;
		f.start(TMPM342_RAW, 30000000);
		EXPECT_EQ(f.feed(b), 1);
		EXPECT_EQ(f.end(), TMPM342_ANSWERED);
		EXPECT_EQ(f.reply(), bytes(b.begin(), b.begin() + TMPM342_FRAME_MAX));
	}
	/* The rest waits for a new start byte. */
	line_fixture f;
	EXPECT_EQ(f.feed(b), 1);
	f.start(TMPM342_RAW, 30000000);
	EXPECT_EQ(f.feed({0x01, 0x02, 0x90, 0x11, 0xFF}), 1);
	EXPECT_EQ(f.end(), TMPM342_ANSWERED);
	EXPECT_EQ(f.reply().size(), 3u);
}

TEST(Tmpm342Dispatch, GapClosesAPartialFrame)
{
	for (bool raw : {true, false}) {
		SCOPED_TRACE(raw ? "raw" : "inquiry");
		/* The inquiry waits out its resends in test time. */
		running_test_clock clock(running_test_clock::live_threads);
		line_fixture f;
		f.start(raw ? TMPM342_RAW : TMPM342_INQUIRY, 30000000);
		EXPECT_EQ(f.feed({0x90, 0x50, 0x01}, 1000), 0);
		/* Within the gap nothing happens. */
		EXPECT_EQ(tmpm342_line_tick(f.line, 1000 + 50000), 0);
		EXPECT_EQ(tmpm342_line_tick(f.line, 1000 + 50001), 1);
		/* Once closed, it is closed. */
		EXPECT_EQ(tmpm342_line_tick(f.line, 1000 + 90000), 0);
		/* A raw exchange completes; an inquiry keeps waiting (and ends
		 * unanswered). */
		clock.set_test_thread_takes_part(false);
		EXPECT_EQ(f.end(), raw ? TMPM342_ANSWERED : TMPM342_NO_ANSWER);
		EXPECT_EQ(f.reply(), raw ? (bytes{0x90, 0x50, 0x01}) : bytes{});
	}
}

/* ---- the update frame ---- */

TEST(Tmpm342Update, FrameLayout)
{
	int32_t w[24] = {};
	uint8_t f[TMPM342_FRAME_MAX];
	/* All words zero: only the counter byte counts into the checksum. */
	tmpm342_build_update_frame(0x85, w, f);
	EXPECT_EQ(bytes(f, f + 5), (bytes{0x81, 0x01, 0x04, 0xA8, 0x05}));
	for (int i = 5; i < 62; i++)
		EXPECT_EQ(f[i], 0) << i;
	EXPECT_EQ(f[62], 0x05);
	EXPECT_EQ(f[63], 0xFF);

	/* A word in seven-bit groups, the iris in two, every byte seven bits. */
	w[3] = int32_t(0xF1234567u);
	w[13] = 1;
	w[16] = 1000;
	tmpm342_build_update_frame(1, w, f);
	EXPECT_EQ(bytes(f + 5, f + 10), (bytes{0x0F, 0x09, 0x0D, 0x0A, 0x67}));
	EXPECT_EQ(bytes(f + 55, f + 60), (bytes{0, 0, 0, 0, 1}));
	EXPECT_EQ(f[60], 1000 >> 7);
	EXPECT_EQ(f[61], 1000 & 0x7F);
	unsigned sum = 0;
	for (int i = 4; i < 62; i++) {
		sum += f[i];
		EXPECT_LT(f[i], 0x80) << i;
	}
	EXPECT_EQ(f[62], sum & 0x7F);
}

/* ---- a fake lens on an in-memory line, on the test clock ---- */

/* The lens and the driver's threads run on the test clock (counted as they
 * live): the start's pauses, the polls and the self-return's waits pass in
 * test time. Waits of the test's own are on that clock too. */
class fake_lens {
public:
	fake_lens() { thread_ = std::thread([this] { run(); }); }
	~fake_lens()
	{
		line_.hang_up();
		thread_.join();
	}
	const std::string &slave() const { return line_.path(); }
	/* Commands: 0 acknowledge, 1 silent, 2 error reply. */
	std::atomic<int> mode{0};
	std::atomic<int> zoom{0x0BC6};
	std::atomic<int> focus{-2};
	std::atomic<int> exec_bits{0}; /* byte 14 of the status */
	std::atomic<int> af_auto{0};   /* bit 0 of byte 13 */

	/* Every frame the camera sent, in order. */
	std::vector<bytes> frames()
	{
		std::lock_guard lk(lock_);
		return frames_;
	}
	/* Commands (81 01 ...) from index `from` on, update frames left out. */
	std::vector<bytes> commands(size_t from = 0) { return commands_of(frames(), from); }
	static std::vector<bytes> commands_of(const std::vector<bytes> &all, size_t from)
	{
		std::vector<bytes> out;
		for (size_t i = from; i < all.size(); i++)
			if (all[i].size() > 3 && all[i][1] == 0x01 && all[i][3] != 0xA8)
				out.push_back(all[i]);
		return out;
	}
	size_t count()
	{
		std::lock_guard lk(lock_);
		return frames_.size();
	}
	/* Waits until pred holds over the frames (generous limit). */
	template <typename Pred> bool wait_for(Pred pred)
	{
		std::unique_lock lk(lock_);
		return plat_wait_until(cv_, lk, plat_mono_us() + 120000000, [&] { return pred(frames_); });
	}

private:
	static void put16(bytes &b, int v)
	{
		for (int shift = 12; shift >= 0; shift -= 4)
			b.push_back(uint8_t((v >> shift) & 0x0F));
	}
	void answer(const bytes &f)
	{
		{
			std::lock_guard lk(lock_);
			frames_.push_back(f);
		}
		plat_notify_all(cv_);
		bytes out;
		if (f.size() == 5 && f[1] == 0x09 && f[2] == 0x00 && f[3] == 0x02) {
			out = {0x90, 0x50, 0x00, 0x20, 0x04, 0x67, 0x04, 0x07, 0x02, 0xFF};
		} else if (f.size() >= 2 && f[1] == 0x09) {
			out = {0x90, 0x50};
			put16(out, zoom);
			out.insert(out.end(), {0, 0});
			put16(out, focus);
			out.insert(out.end(), {0, uint8_t(af_auto.load()), uint8_t(exec_bits.load()), 0xFF});
		} else if (f.size() >= 2 && f[0] == 0x55) {
			out = {0x90, 0x77, 0x01, 0xFF};
		} else if (f.size() > 3 && f[3] == 0xA8) {
			/* update frames get no answer */
		} else if (mode == 0) {
			out = {0x90, 0x41, 0xFF, 0x90, 0x51, 0xFF};
		} else if (mode == 2) {
			out = {0x90, 0x61, 0x02, 0xFF};
		}
		if (!out.empty())
			line_.give(out);
	}
	void run()
	{
		bytes frame;
		while (!line_.hung_up()) {
			for (uint8_t b : line_.take_any(INT64_MAX)) {
				frame.push_back(b);
				if (b == 0xFF) {
					answer(frame);
					frame.clear();
				}
			}
		}
	}
	running_test_clock clock_{running_test_clock::live_threads};
	test_serial_line line_{testing::TempDir() + "tmpm342_lens." + std::to_string(getpid())};
	std::thread thread_;

public:
	/* The test's thread waits for the driver's threads to end (a stop):
	 * time moves without it meanwhile. */
	void stopping(bool yes) { clock_.set_test_thread_takes_part(!yes); }

private:
	std::mutex lock_;
	std::condition_variable cv_;
	std::vector<bytes> frames_;
};

std::mutex g_done_lock;
std::condition_variable g_done_cv;
std::vector<uint64_t> g_done;
std::vector<std::pair<int32_t, std::vector<int32_t>>> g_reports;
std::string g_version;

void on_done(uint64_t id)
{
	std::lock_guard<std::mutex> lk(g_done_lock);
	g_done.push_back(id);
	plat_notify_all(g_done_cv);
}

void on_report(int32_t kind, const void *data)
{
	std::lock_guard<std::mutex> lk(g_done_lock);
	if (kind == 5)
		g_version = static_cast<const char *>(data);
	if (kind == 3) {
		auto *v = static_cast<const int32_t *>(data);
		g_reports.push_back({kind, {v[0], v[1], v[2]}});
	}
	plat_notify_all(g_done_cv);
}

template <typename Pred> bool wait_callbacks(Pred pred)
{
	std::unique_lock<std::mutex> lk(g_done_lock);
	return plat_wait_until(g_done_cv, lk, plat_mono_us() + 120000000, pred);
}

bool wait_done(uint64_t id)
{
	return wait_callbacks([id] { return std::find(g_done.begin(), g_done.end(), id) != g_done.end(); });
}

bool is_status_inquiry(const bytes &f)
{
	return f == bytes{0x81, 0x09, 0x7E, 0x7E, 0x00, 0xFF};
}

/* The driver on a fake lens of its own, or on one that outlives it (a
 * series of starts on the same line). */
struct lens_fixture {
	std::unique_ptr<fake_lens> own_lens;
	fake_lens &lens;
	uart_handle *port = uart_open(lens.slave().c_str(), 115200, UART_PARITY_NONE, 8, 0, 1000);
	tmpm342_data *d = nullptr;
	zflens_protocol_ops ops{};
	explicit lens_fixture(tmpm342_settings settings = {}, int zoom = 0x0BC6, int focus = -2)
		: lens_fixture(std::make_unique<fake_lens>(), nullptr, settings, zoom, focus)
	{
	}
	explicit lens_fixture(fake_lens &shared) : lens_fixture(nullptr, &shared, {}, 0x0BC6, -2) {}
	~lens_fixture()
	{
		lens.stopping(true);
		tmpm342_destroy(d);
		uart_close(port);
		lens.stopping(false);
		tmpm342_set_start_pause_ms(0);
	}
	tmpm342_status status()
	{
		tmpm342_status st{};
		tmpm342_get_status(d, &st);
		return st;
	}
	/* Waits until the start-up is over: polls run and the move back to the
	 * stored position has been planned and carried out. */
	bool settle()
	{
		for (int i = 0; i < 2400; i++) {
			tmpm342_status st = status();
			if (st.polls >= 3 && st.plan_kind == TMPM342_PLAN_NONE && st.zoom_moving == 0 &&
			    st.focus_moving == 0)
				return true;
			plat_sleep_us(50000);
		}
		return false;
	}
	template <typename Pred> bool wait_status(Pred pred)
	{
		for (int i = 0; i < 2400; i++) {
			if (pred(status()))
				return true;
			plat_sleep_us(50000);
		}
		return false;
	}

private:
	lens_fixture(std::unique_ptr<fake_lens> own, fake_lens *shared, tmpm342_settings settings, int zoom, int focus)
		: own_lens(std::move(own)), lens(shared ? *shared : *own_lens)
	{
		lens.zoom = zoom;
		lens.focus = focus;
		tmpm342_set_start_pause_ms(20);
		d = tmpm342_create(port, -1, 11, &settings, on_done, on_report);
		tmpm342_fill_ops(&ops);
		tmpm342_start_receiving(d);
	}
};

TEST(Tmpm342Lens, StartSendsVersionInquiryThenSettingsThenPolls)
{
	tmpm342_settings s{};
	s.focus_mode = 1; /* manual: the move back is zoom, then focus */
	s.near_limit = 6;
	s.af_sensitivity = 2;
	s.lens_option_b = 1;
	s.ircut_state = 1;
	s.near_ir_level = 5;
	s.iris_index = 1;
	s.zoom_position = 100;
	s.focus_position = 200;
	{
		std::lock_guard lk(g_done_lock);
		g_version.clear();
	}
	lens_fixture f(s, 100, 200); /* the lens stands where it was */
	ASSERT_NE(f.d, nullptr);
	ASSERT_TRUE(f.settle());
	EXPECT_TRUE(wait_callbacks([] { return g_version == "4.7"; }));
	const std::vector<bytes> all = f.lens.frames();
	ASSERT_FALSE(all.empty());
	EXPECT_EQ(all[0], (bytes{0x81, 0x09, 0x00, 0x02, 0xFF}));
	const std::vector<bytes> want = {
		{0x81, 0x01, 0x04, 0x38, 0x03, 0xFF},
		{0x81, 0x01, 0x04, 0x28, 0x00, 0x00, 0x00, 0x06, 0xFF},
		{0x81, 0x01, 0x04, 0x58, 0x03, 0xFF},
		{0x81, 0x01, 0x04, 0x57, 0x00, 0xFF},
		{0x81, 0x01, 0x04, 0x57, 0x17, 0x00, 0xFF},
		{0x81, 0x01, 0x04, 0x57, 0x18, 0x01, 0xFF},
		{0x81, 0x01, 0x04, 0x11, 0x00, 0xFF},
		{0x81, 0x01, 0x04, 0x01, 0x03, 0xFF},
		{0x81, 0x01, 0x04, 0x11, 0x04, 0xFF},
		{0x81, 0x01, 0x04, 0x11, 0x05, 0x00, 0x0A, 0xFF},
		{0x81, 0x01, 0x04, 0x11, 0x07, 0x00, 0x0A, 0xFF},
		{0x81, 0x01, 0x04, 0x11, 0x06, 0x00, 0x00, 0xFF},
		{0x81, 0x01, 0x04, 0x11, 0x08, 0x00, 0x00, 0xFF},
		{0x81, 0x01, 0x04, 0x0B, 0x04, 0xFF},
		{0x81, 0x01, 0x04, 0x4B, 0x00, 0x01, 0x0F, 0x04, 0xFF},
		/* the first polls: stop both, zoom back, stop, focus back */
		{0x81, 0x01, 0x04, 0x07, 0x00, 0xFF},
		{0x81, 0x01, 0x04, 0x08, 0x00, 0xFF},
		{0x81, 0x01, 0x04, 0x47, 0x00, 0x00, 0x06, 0x04, 0xFF},
		{0x81, 0x01, 0x04, 0x07, 0x00, 0xFF},
		{0x81, 0x01, 0x04, 0x48, 0x00, 0x00, 0x0C, 0x08, 0xFF},
	};
	std::vector<bytes> got = f.lens.commands();
	got.resize(std::min(got.size(), want.size()));
	EXPECT_EQ(got, want);
	/* The settings all went out before the first status poll. */
	size_t first_poll = 0;
	while (first_poll < all.size() && !is_status_inquiry(all[first_poll]))
		first_poll++;
	EXPECT_EQ(first_poll, 1 + 15u);
}

TEST(Tmpm342Lens, CommandFrames)
{
	lens_fixture f;
	ASSERT_NE(f.d, nullptr);
	ASSERT_TRUE(f.settle());
	void *o = f.d;
	auto &ops = f.ops;
	auto value = [&](auto slot, int32_t v) {
		return [=, &ops] {
			int32_t x = v;
			return (ops.*slot)(o, 50, &x, &x);
		};
	};
	auto onvif = [&](int32_t mode, float v) {
		return [=, &ops] {
			zflens_onvif_request r{};
			r.mode = mode;
			r.zoom_value = v;
			r.zoom_space_min = 0;
			r.zoom_space_max = 1;
			zflens_onvif_status st{};
			return ops.execute_onvif_request(o, 50, &r, &st);
		};
	};
	struct row {
		const char *what;
		std::function<int32_t()> call;
		std::vector<bytes> want;
	};
	const row rows[] = {
		{"zoom wide, speed index 3", [&] { return ops.set_zoom_continue(o, 50, 1, 3, 0); },
		 {{0x81, 0x01, 0x04, 0x07, 0x37, 0xFF}}},
		{"zoom tele, speed index 1", [&] { return ops.set_zoom_continue(o, 50, -1, 1, 0); },
		 {{0x81, 0x01, 0x04, 0x07, 0x22, 0xFF}}},
		{"focus step far", [&] { return ops.set_focus_relative(o, 50, 1, 3, 0, 0); },
		 {{0x81, 0x01, 0x04, 0x08, 0x53, 0xFF}}},
		{"focus step near", [&] { return ops.set_focus_relative(o, 50, -1, 3, 0, 0); },
		 {{0x81, 0x01, 0x04, 0x08, 0x43, 0xFF}}},
		{"focus continuous, speed limited", [&] { return ops.set_focus_continue(o, 50, 1, 9, 0); },
		 {{0x81, 0x01, 0x04, 0x08, 0x27, 0xFF}}},
		{"focus continuous near", [&] { return ops.set_focus_continue(o, 50, -1, 2, 0); },
		 {{0x81, 0x01, 0x04, 0x08, 0x32, 0xFF}}},
		{"near duty raised to 10", value(&zflens_protocol_ops::set_irled_pwm_near, 5),
		 {{0x81, 0x01, 0x04, 0x11, 0x05, 0x00, 0x0A, 0xFF}, {0x81, 0x01, 0x04, 0x11, 0x07, 0x00, 0x0A, 0xFF}}},
		{"near duty 255 gives 100", value(&zflens_protocol_ops::set_irled_pwm_near, 255),
		 {{0x81, 0x01, 0x04, 0x11, 0x05, 0x06, 0x04, 0xFF}, {0x81, 0x01, 0x04, 0x11, 0x07, 0x06, 0x04, 0xFF}}},
		{"far duty off", value(&zflens_protocol_ops::set_irled_pwm_far, -3),
		 {{0x81, 0x01, 0x04, 0x11, 0x06, 0x00, 0x00, 0xFF}, {0x81, 0x01, 0x04, 0x11, 0x08, 0x00, 0x00, 0xFF}}},
		{"iris level 1", value(&zflens_protocol_ops::set_iris_level, 1),
		 {{0x81, 0x01, 0x04, 0x0B, 0x04, 0xFF}, {0x81, 0x01, 0x04, 0x4B, 0x00, 0x01, 0x0F, 0x04, 0xFF}}},
		{"iris level beyond the table: last entry", value(&zflens_protocol_ops::set_iris_level, 20),
		 {{0x81, 0x01, 0x04, 0x0B, 0x05, 0xFF}, {0x81, 0x01, 0x04, 0x4B, 0x00, 0x00, 0x00, 0x00, 0xFF}}},
		{"ir-cut 1", value(&zflens_protocol_ops::set_ircut, 1), {{0x81, 0x01, 0x04, 0x01, 0x03, 0xFF}}},
		{"ir-cut 0", value(&zflens_protocol_ops::set_ircut, 0), {{0x81, 0x01, 0x04, 0x01, 0x02, 0xFF}}},
		{"focus mode manual", value(&zflens_protocol_ops::set_focus_mode, 1),
		 {{0x81, 0x01, 0x04, 0x38, 0x03, 0xFF}}},
		{"focus mode automatic", value(&zflens_protocol_ops::set_focus_mode, 0),
		 {{0x81, 0x01, 0x04, 0x38, 0x02, 0xFF}}},
		{"af mode", value(&zflens_protocol_ops::set_af_mode, 0x15), {{0x81, 0x01, 0x04, 0x57, 0x05, 0xFF}}},
		{"af sensitivity", value(&zflens_protocol_ops::set_af_sensitivity, 2),
		 {{0x81, 0x01, 0x04, 0x58, 0x03, 0xFF}}},
		{"ir led mode", value(&zflens_protocol_ops::set_irled_mode, 3), {{0x81, 0x01, 0x04, 0x11, 0x03, 0xFF}}},
		{"one-push af", [&] { return ops.focus_one_push_af(o, 50, 0); }, {{0x81, 0x01, 0x04, 0x18, 0x01, 0xFF}}},
		{"initialise", [&] { return ops.execute_initialize_lens(o, 50, 0, 0); },
		 {{0x81, 0x01, 0x04, 0x19, 0x01, 0xFF}}},
		{"calibrate", [&] { return ops.execute_calibration(o, 50, 0); }, {{0x81, 0x01, 0x04, 0x19, 0x05, 0xFF}}},
		{"zoom stop while still: nothing", [&] { return ops.stop_zoom(o, 50, 0); }, {}},
		{"focus stop while still: nothing", [&] { return ops.stop_focus(o, 50, 0); }, {}},
		{"onvif continuous 0.5 of 0..1", onvif(2, 0.5f), {{0x81, 0x01, 0x04, 0x07, 0x23, 0xFF}}},
		{"onvif continuous -1 of 0..1", onvif(2, -1.0f), {{0x81, 0x01, 0x04, 0x07, 0x37, 0xFF}}},
		{"onvif continuous 0", onvif(2, 0.0f), {{0x81, 0x01, 0x04, 0x07, 0x00, 0xFF}}},
		{"onvif continuous out of any range", onvif(2, 1e30f), {{0x81, 0x01, 0x04, 0x07, 0x27, 0xFF}}},
		{"onvif stop while still: focus stop", onvif(6, 0.0f), {{0x81, 0x01, 0x04, 0x08, 0x00, 0xFF}}},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		const size_t from = f.lens.count();
		EXPECT_EQ(r.call(), 0);
		EXPECT_EQ(f.lens.commands(from), r.want);
	}
}

TEST(Tmpm342Lens, SettingOutcomes)
{
	struct row {
		const char *what;
		int mode;
		int32_t want;
		size_t want_frames, most_frames;
	};
	/* Silence: sent four times in all; an answer ends it after one send,
	 * or two when a loaded machine reads the answer after the resend time
	 * (the resend is then the right thing to have done). */
	const row rows[] = {{"acknowledged", 0, 0, 1, 2}, {"silent", 1, -1, 4, 4}, {"error reply", 2, -1, 1, 2}};
	lens_fixture f;
	ASSERT_NE(f.port, nullptr);
	ASSERT_NE(f.d, nullptr);
	ASSERT_TRUE(f.settle());
	uint64_t id = 20;
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		f.lens.mode = r.mode;
		const size_t from = f.lens.count();
		int32_t v = 1;
		EXPECT_EQ(f.ops.set_focus_mode(f.d, ++id, &v, &v), r.want);
		/* Unanswered frames are read by the fake lens at its own pace: a
		 * loaded machine may return here before it has seen the last. */
		f.lens.wait_for([&](const std::vector<bytes> &all) {
			return fake_lens::commands_of(all, from).size() >= r.want_frames;
		});
		const size_t sent = f.lens.commands(from).size();
		EXPECT_GE(sent, r.want_frames);
		EXPECT_LE(sent, r.most_frames);
		/* The front end's id comes back either way. */
		EXPECT_TRUE(wait_done(id));
	}
	/* After all that the next command still goes through. */
	f.lens.mode = 0;
	int32_t v = 0;
	EXPECT_EQ(f.ops.set_ircut(f.d, ++id, &v, &v), 0);
}

TEST(Tmpm342Lens, StatusRawAndOnvifStatus)
{
	lens_fixture f;
	ASSERT_NE(f.d, nullptr);
	f.lens.exec_bits = 0x05; /* AF running, zoom executing */
	ASSERT_TRUE(f.wait_status([](const tmpm342_status &st) { return st.polls >= 1; }));
	tmpm342_status st = f.status();
	EXPECT_EQ(st.zoom, 0x0BC6);
	EXPECT_EQ(st.focus, -2); /* 0xFFFE as a signed word */
	EXPECT_EQ(st.focus_mode, 1);
	EXPECT_EQ(st.af_running, 1);
	EXPECT_EQ(st.focus_executing, 0);
	EXPECT_EQ(st.zoom_executing, 1);
	int32_t running = 0, moving = 0;
	EXPECT_EQ(f.ops.get_af_running_status(f.d, 1, &running), 0);
	EXPECT_EQ(f.ops.get_zoom_moving_status(f.d, 1, &moving), 0);
	EXPECT_EQ(running, 1);
	EXPECT_EQ(moving, 1);
	zflens_position pos{};
	EXPECT_EQ(f.ops.get_zoom_focus_pos(f.d, 1, &pos), 0);
	EXPECT_EQ(pos.zoom, 0x0BC6);
	EXPECT_EQ(pos.focus, -2);

	const uint8_t raw[] = {0x55, 0x01, 0xFF};
	uint8_t reply[TMPM342_FRAME_MAX] = {};
	ASSERT_EQ(f.ops.send_raw_command(f.d, 2, raw, sizeof raw, reply, 30000000), 4);
	EXPECT_EQ(reply[1], 0x77);
	/* Nothing answers a raw exchange the lens ignores: it ends at the limit. */
	f.lens.mode = 1;
	const uint8_t quiet[] = {0x81, 0x01, 0x04, 0x00, 0xFF};
	EXPECT_EQ(f.ops.send_raw_command(f.d, 3, quiet, sizeof quiet, reply, 300000), 0);
	f.lens.mode = 0;

	/* ONVIF status: the zoom at the lens's maximum is the space maximum;
	 * half way is half the space. */
	struct row {
		int zoom;
		float want;
	} rows[] = {{3014, 5.0f}, {4000, 5.0f}, {0, 1.0f}, {1507, 3.0f}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.zoom);
		f.lens.zoom = r.zoom;
		const int32_t after = f.status().polls + 1;
		ASSERT_TRUE(f.wait_status([after](const tmpm342_status &s) { return s.polls > after; }));
		zflens_onvif_request req{};
		req.mode = 7;
		req.zoom_space_min = 1.0f;
		req.zoom_space_max = 5.0f;
		zflens_onvif_status out{};
		EXPECT_EQ(f.ops.execute_onvif_request(f.d, 77, &req, &out), 0);
		EXPECT_EQ(req.cmd_id, 77u);
		EXPECT_FLOAT_EQ(out.zoom_position, r.want);
	}
}

TEST(Tmpm342Lens, ZoomFlagHoldsSixPollsAfterTheBitFalls)
{
	lens_fixture f;
	ASSERT_NE(f.d, nullptr);
	ASSERT_TRUE(f.settle());
	f.lens.exec_bits = 0x01;
	ASSERT_TRUE(f.wait_status([](const tmpm342_status &s) { return s.zoom_executing == 1; }));
	f.lens.exec_bits = 0;
	/* Every snapshot is taken between polls: the flag is up as long as
	 * fewer than seven polls have passed since the last one with the bit.
	 * (One poll answered just before the bit was cleared may go unseen
	 * here, so the seventh is not judged.) */
	int32_t last_bit_poll = -1, longest_hold = 0;
	bool saw_drop = false;
	for (int i = 0; i < 6000 && !saw_drop; i++) {
		const tmpm342_status s = f.status();
		if (s.zoom_executing) {
			last_bit_poll = s.polls;
		} else if (last_bit_poll >= 0) {
			const int32_t since = s.polls - last_bit_poll;
			if (since < 7) {
				EXPECT_EQ(s.zoom_moving, 1) << "polls since the bit: " << since;
				longest_hold = std::max(longest_hold, s.zoom_moving ? since : 0);
			} else if (since >= 8) {
				EXPECT_EQ(s.zoom_moving, 0) << "polls since the bit: " << since;
			}
			saw_drop = s.zoom_moving == 0;
		}
		plat_sleep_us(20000);
	}
	EXPECT_TRUE(saw_drop);
	EXPECT_GE(longest_hold, 3);
}

TEST(Tmpm342Lens, AbsoluteZoomStopsFirstThenDrives)
{
	lens_fixture f;
	ASSERT_NE(f.d, nullptr);
	ASSERT_TRUE(f.settle());
	const size_t from = f.lens.count();
	ASSERT_EQ(f.ops.set_zoom_absolute(f.d, 60, 0x0123, 0, 0, 0), 0);
	ASSERT_TRUE(f.lens.wait_for([](const std::vector<bytes> &all) {
		return !all.empty() && all.back().size() == 9 && all.back()[3] == 0x47;
	}));
	/* poll, stop both, poll, zoom direct (from the poll before the first
	 * command on) */
	std::vector<bytes> got(f.lens.frames());
	got.erase(got.begin(), got.begin() + long(from));
	while (got.size() > 1 && !(is_status_inquiry(got[0]) && !is_status_inquiry(got[1])))
		got.erase(got.begin());
	const std::vector<bytes> want = {
		{0x81, 0x09, 0x7E, 0x7E, 0x00, 0xFF},
		{0x81, 0x01, 0x04, 0x07, 0x00, 0xFF},
		{0x81, 0x01, 0x04, 0x08, 0x00, 0xFF},
		{0x81, 0x09, 0x7E, 0x7E, 0x00, 0xFF},
		{0x81, 0x01, 0x04, 0x47, 0x00, 0x01, 0x02, 0x03, 0xFF},
	};
	EXPECT_EQ(got, want);
}

TEST(Tmpm342Lens, SelfReturnAfterTheZoomStops)
{
	tmpm342_settings s{};
	s.self_return_enable = 1;
	s.self_return_time = 1;
	s.self_return_zoom = 0x0222;
	s.self_return_focus = 0x0333;
	s.zoom_position = 0x0BC6; /* where the fake lens stands: no move back */
	s.focus_position = -2;
	lens_fixture f(s);
	ASSERT_NE(f.d, nullptr);
	/* The lens is sent back once the zoom has been still for the time... */
	ASSERT_TRUE(f.lens.wait_for([](const std::vector<bytes> &all) {
		return std::find(all.begin(), all.end(), bytes{0x81, 0x01, 0x04, 0x47, 0x00, 0x02, 0x02, 0x02, 0xFF}) !=
		       all.end();
	}));
	ASSERT_TRUE(f.wait_status([](const tmpm342_status &st) { return st.idle_state == 2; }));
	/* ...zoom first; focus once the zoom stands at the target. */
	f.lens.zoom = 0x0222;
	ASSERT_TRUE(f.lens.wait_for([](const std::vector<bytes> &all) {
		return std::find(all.begin(), all.end(), bytes{0x81, 0x01, 0x04, 0x48, 0x00, 0x03, 0x03, 0x03, 0xFF}) !=
		       all.end();
	}));
	f.lens.focus = 0x0333;
	/* Then it disarms: no further return. */
	ASSERT_TRUE(f.wait_status([](const tmpm342_status &st) {
		return st.idle_state == 0 && st.plan_kind == TMPM342_PLAN_NONE;
	}));
	const size_t from = f.lens.count();
	const int32_t polls = f.status().polls;
	ASSERT_TRUE(f.wait_status([polls](const tmpm342_status &st) { return st.polls > polls + 15; }));
	EXPECT_TRUE(f.lens.commands(from).empty());
}

/* No event registry runs here: every input reads as "no entry". Such an
 * input must not count as active, or the lens would be held at the
 * trigger position from the start. */
TEST(Tmpm342Lens, ZoomTriggerIgnoresInputsWithoutEntries)
{
	tmpm342_settings s{};
	s.trigger_enable = 1;
	s.digital_inputs = 2;
	s.trigger_zoom = 0x0111;
	s.trigger_focus = 0x0222;
	s.zoom_position = 0x0BC6;
	s.focus_position = -2;
	lens_fixture f(s);
	ASSERT_NE(f.d, nullptr);
	ASSERT_TRUE(f.settle());
	const int32_t polls = f.status().polls;
	ASSERT_TRUE(f.wait_status([polls](const tmpm342_status &st) { return st.polls > polls + 10; }));
	const std::vector<bytes> sent = f.lens.commands();
	EXPECT_EQ(std::find(sent.begin(), sent.end(), bytes{0x81, 0x01, 0x04, 0x47, 0x00, 0x01, 0x01, 0x01, 0xFF}),
		  sent.end());
	EXPECT_EQ(f.status().plan_kind, TMPM342_PLAN_NONE);
}

TEST(Tmpm342Lens, PositionsReportedOnceStill)
{
	{
		std::lock_guard lk(g_done_lock);
		g_reports.clear();
	}
	tmpm342_settings s{};
	s.zoom_position = 0x0BC6;
	s.focus_position = -2;
	lens_fixture f(s);
	ASSERT_NE(f.d, nullptr);
	ASSERT_TRUE(f.settle());
	f.lens.zoom = 0x0100;
	EXPECT_TRUE(wait_callbacks([] {
		return !g_reports.empty() && g_reports.back().second == std::vector<int32_t>{0x0100, -2, 0};
	}));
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
	zflens_protocol_ops ops{};
	tmpm342_fill_ops(&ops);
	/* Settings cannot be acknowledged; positions read 0; no update frame
	 * goes anywhere (it would need another device's port). */
	int32_t v = 1;
	EXPECT_EQ(ops.set_ircut(d, 5, &v, &v), -1);
	zflens_position pos{};
	pos.zoom = pos.focus = 9;
	EXPECT_EQ(ops.get_zoom_focus_pos(d, 5, &pos), 0);
	EXPECT_EQ(pos.zoom, 0);
	EXPECT_EQ(pos.focus, 0);
	ae_monitor_info info{};
	ops.update_aaa_info(d, &info, 5);
	tmpm342_destroy(d);
	EXPECT_EQ(tmpm342_start_receiving(nullptr), -1);
	EXPECT_EQ(ops.stop_zoom(nullptr, 5, 0), -1);
}

} // namespace

/* The lens start (its port opened, the driver made, the receiving started,
 * the version inquiry, the settings and the first polls) with the first
 * device call of each kind failing once: a port that cannot be opened
 * leaves a driver without port, every other fault is got over (a request
 * is sent again, a read tried again) and the polls run; the stop leaves
 * nothing behind. */
TEST(Tmpm342Lens, EveryFailurePointOfTheStartLeavesThePollsRunning)
{
	using start_failure_points::back_to;
	using start_failure_points::footprint;
	/* One heap for every thread: later starts' threads would otherwise
	 * map arenas of their own that outlive them. */
	mallopt(M_ARENA_MAX, 1);
	/* The lens and its line stay: each start opens the line anew, and the
	 * faults count the device calls on it. */
	fake_lens lens;
	std::unique_ptr<lens_fixture> f;
	const std::vector<unsigned> points = start_failure_points::first_calls_of_each_kind(
		[&] {
			f = std::make_unique<lens_fixture>(lens);
			ASSERT_TRUE(f->settle());
		},
		[&] { f.reset(); });
	ASSERT_GE(points.size(), 5u); /* open, settings, flush, write, wait, read */
	const footprint before = footprint::now();
	int without_port = 0;
	for (unsigned n : points) {
		SCOPED_TRACE("fault at device call " + std::to_string(n));
		plat_test_fail_nth(n, EIO);
		f = std::make_unique<lens_fixture>(lens);
		ASSERT_NE(f->d, nullptr);
		if (f->port) {
			EXPECT_TRUE(f->settle());
		} else {
			without_port++;
			EXPECT_EQ(f->status().polls, 0);
		}
		EXPECT_TRUE(plat_test_fault_fired());
		plat_test_fail_nth(0, 0);
		f.reset();
		EXPECT_TRUE(back_to(before)) << "after the stop";
	}
	EXPECT_EQ(without_port, 3); /* opening, reading and applying the settings */
}
