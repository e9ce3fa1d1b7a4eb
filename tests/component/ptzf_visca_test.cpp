/* The zoom module driver against a scripted module on a socket pair: the
 * driver writes to one end, a module thread answers on the other, and a
 * receive thread feeds the driver's parser byte by byte as the centre does. */
#include "component/ptzfc/ptzf_protocol_visca.h"
#include "component/image/hal_dptz.h"
#include "tests/lib/running_test_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

/* The digital-PTZ record of the DSP zoom cases, handed out as the service
 * core's record through the table the core attaches at start-up. */
static hal_dptz_prop *g_dsp_prop = nullptr;
// Read anew on each call, so a test switches digital PTZ on or off by assigning g_dsp_prop,
// without attaching the owner table again. While the pointer is null there is no record to hand
// out, which is how the "no digital PTZ" case is made.
static hal_dptz_prop *dsp_service_handle() { return g_dsp_prop; }
static const hal_dptz_owner_ops kDspOwner = {.service_handle = dsp_service_handle};

namespace {

using bytes = std::vector<uint8_t>;

/* The serial line in memory, both directions under one lock, its waits on
 * the platform clock: under a running_test_clock made before the Module
 * (two engine threads: the module's and the receive thread) the driver's
 * reply and resend deadlines pass in test time, and a reply the module
 * owes always comes before them, however loaded the machine. */
struct fake_port {
	// Guards both queues and closed. The two sides share one condition variable, so a put for one
	// side also wakes the other, whose predicate then sends it back to waiting.
	std::mutex mu;
	std::condition_variable cv;
	std::deque<uint8_t> to_module, to_host;
	bool closed = false;

	// The whole span goes in under one hold of the lock, so bytes of two callers never mix within
	// a frame. q must be one of this port's own queues, since mu guards only those.
	void put(std::deque<uint8_t> &q, const uint8_t *d, size_t n)
	{
		std::lock_guard g(mu);
		q.insert(q.end(), d, d + n);
		plat_notify_all(cv);
	}
	/* The next byte for one side; false once the line is closed. */
	bool next(std::deque<uint8_t> &q, uint8_t *c)
	{
		std::unique_lock lk(mu);
		// INT64_MAX means no deadline of its own: only a byte or close() ends this wait. Reply
		// timeouts are left to the driver's waits.
		plat_wait_until(cv, lk, INT64_MAX, [&] { return closed || !q.empty(); });
		// Tests the queue and not closed, so bytes queued before close() are still handed out and
		// only then does the reader get false.
		if (q.empty())
			return false;
		*c = q.front();
		q.pop_front();
		return true;
	}
	void close()
	{
		// closed changes under mu, otherwise a reader that had just tested the predicate could
		// miss the notify and sleep on, and the join in ~Module would hang.
		std::lock_guard g(mu);
		closed = true;
		plat_notify_all(cv);
	}
};

// The driver's way out. h is really the fake_port whose address was given to visca_create, so a
// driver created on anything else must not send. The bytes are copied into the queue before the
// return, so the caller may reuse its buffer.
int32_t port_write(uart_handle *h, const void *data, int32_t len)
{
	auto *p = reinterpret_cast<fake_port *>(h);
	p->put(p->to_module, static_cast<const uint8_t *>(data), static_cast<size_t>(len));
	return 0;
}

struct completion {
	uint64_t cmd;
	uint32_t type, value;
};

std::mutex g_done_mu;
std::vector<completion> g_done;

// Takes its lock because the driver may report from whichever thread is running it. The parser
// test expects visca_create to refuse a null callback, so drivers need this one even where a test
// looks only at results.
void on_completed(uint64_t cmd, int32_t, uint32_t type, uint32_t value, void *)
{
	std::lock_guard g(g_done_mu);
	g_done.push_back({cmd, type, value});
}

/* Answers each frame the driver sends with the replies the script gives. */
class Module {
public:
	using script = std::function<std::vector<bytes>(const bytes &frame, int32_t index)>;

	// The driver is created before the threads start, because receive() passes data_ to the parser
	// without a lock. The driver keeps the address of port_, so the port has to live as long as
	// the driver does.
	explicit Module(int32_t index = 6)
	{
		data_ = visca_create(index, reinterpret_cast<uart_handle *>(&port_), port_write, on_completed);
		module_ = std::thread([this] { serve(); });
		rx_ = std::thread([this] { receive(); });
		std::lock_guard g(g_done_mu);
		g_done.clear();
	}
	// Order matters: closing the port lets both loops run out, the joins make sure nobody is still
	// inside the parser, and only then is the driver destroyed. A test must have ended its own
	// calls on data() by then.
	~Module()
	{
		port_.close();
		module_.join();
		rx_.join();
		visca_destroy(data_);
	}
	// Takes effect between two frames, as serve() calls the script under the same lock. Until a
	// script is set, frames are recorded and left unanswered.
	void set_script(script s)
	{
		std::lock_guard g(mu_);
		script_ = std::move(s);
	}
	// Returns a copy, since serve() may append while the test is comparing.
	std::vector<bytes> frames()
	{
		std::lock_guard g(mu_);
		return frames_;
	}
	/* Sends bytes unasked, as a module would report something. */
	void inject(const bytes &b) { port_.put(port_.to_host, b.data(), b.size()); }
	visca_data *data() { return data_; }

private:
	// Cuts the driver's byte stream into frames at the terminator 0xFF, which is kept as the
	// frame's last byte. Bytes of an unfinished frame are dropped when the line closes.
	void serve()
	{
		bytes cur;
		uint8_t c;
		while (port_.next(port_.to_module, &c)) {
			cur.push_back(c);
			if (c != 0xFF)
				continue;
			std::vector<bytes> out;
			{
				// The script runs with mu_ held, so it must not call frames() or set_script() on
				// the same Module: the lock is not recursive.
				std::lock_guard g(mu_);
				// Recorded before any reply goes out. Once a send has returned on a reply,
				// frames() is sure to hold the frame that caused it, so tests can compare without
				// waiting. The index given to the script is the size less one: 0 for the first
				// frame, resends counted too.
				frames_.push_back(cur);
				if (script_)
					out = script_(cur, static_cast<int32_t>(frames_.size()) - 1);
			}
			// Sent after mu_ is released, one put for each reply, in the script's order.
			for (const bytes &b : out)
				port_.put(port_.to_host, b.data(), b.size());
			cur.clear();
		}
	}
	// Hands the parser the whole frame so far after each byte: 90 41 FF is shown to it with
	// lengths 1, 2 and 3. A result of 0 means more is needed and keeps the bytes; 1 (taken) or -1
	// (refused) starts a new frame.
	void receive()
	{
		uint8_t frame[512], scratch[312], c;
		int32_t fill = 0;
		while (port_.next(port_.to_host, &c)) {
			// Keeps the store below inside the 512 bytes even if the parser went on asking for
			// more; what was gathered is then dropped.
			if (fill >= static_cast<int32_t>(sizeof frame))
				fill = 0;
			frame[fill++] = c;
			int32_t r = visca_check_received_data(data_, frame, fill, scratch);
			if (r != 0)
				fill = 0;
		}
	}

	fake_port port_;
	visca_data *data_ = nullptr;
	// Guards script_ and frames_. It is separate from the port's lock, so a script may take its
	// time without stopping traffic on the line.
	std::mutex mu_;
	script script_;
	std::vector<bytes> frames_;
	std::thread module_, rx_;
};

// In the second byte the high nibble is the kind and the low nibble the socket: 0x41 is an
// acknowledge and 0x51 a completion, both on socket 1. The error replies below, 0x6y, follow the
// same pattern.
const bytes kAck1 = {0x90, 0x41, 0xFF}, kDone1 = {0x90, 0x51, 0xFF};
// The second byte 0x09 marks an inquiry, where commands carry 0x01; settle_all tells the two apart
// by it.
const bytes kZoomInq = {0x81, 0x09, 0x04, 0x47, 0xFF};

// The parser's verdicts: 0 for a frame still open, -1 for one refused, 1 for one well formed. A
// well-formed reply that nobody waits for is still 1, so a late acknowledge does not count as
// noise.
TEST(ViscaParser, RefusesWhatIsNotAReplyForThisModule)
{
	// Serves only as a non-null handle address. This test never sends, so port_write never treats
	// it as a fake_port.
	int unused = 0;
	visca_data *d = visca_create(6, reinterpret_cast<uart_handle *>(&unused), port_write, on_completed);
	ASSERT_NE(d, nullptr);
	uint8_t scratch[312];
	// Both start with a valid 0x90 and hold no 0xFF, so length alone decides: 100 bytes may still
	// become a frame, 200 may not.
	bytes open100(100, 0x01), open200(200, 0x01);
	open100[0] = open200[0] = 0x90;
	struct {
		const char *name;
		bytes in;
		int32_t want;
	} cases[] = {
		{"100 bytes without terminator", open100, 0},
		{"200 bytes without terminator", open200, -1},
		{"first byte without bit 7", {0x10, 0x41, 0xFF}, -1},
		{"first byte with a low nibble", {0x91, 0x41, 0xFF}, -1},
		{"two bytes", {0x90, 0xFF}, -1},
		{"acknowledge of four bytes", {0x90, 0x41, 0x00, 0xFF}, -1},
		{"error of five bytes", {0x90, 0x61, 0x41, 0x00, 0xFF}, -1},
		{"acknowledge on socket 0", {0x90, 0x40, 0xFF}, -1},
		{"error on socket 0", {0x90, 0x60, 0x02, 0xFF}, -1},
		{"socket above the records", {0x90, 0x43, 0xFF}, -1},
		{"unknown kind", {0x90, 0x71, 0xFF}, -1},
		{"acknowledge with nothing pending", kAck1, 1},
		{"completion with nothing pending", {0x90, 0x50, 0x01, 0xFF}, 1},
	};
	// One driver serves the whole table. No command was sent on it, so nothing is pending in any
	// case and no refused input may disturb the next one.
	for (const auto &c : cases)
		EXPECT_EQ(visca_check_received_data(d, c.in.data(), static_cast<int32_t>(c.in.size()), scratch), c.want)
			<< c.name;
	EXPECT_EQ(visca_check_received_data(nullptr, kAck1.data(), 3, scratch), -1);
	EXPECT_EQ(visca_check_received_data(d, kAck1.data(), 0, scratch), -1);
	visca_destroy(d);
	// Index 10 and a missing callback are both refused with null, so there is nothing to destroy
	// afterwards.
	EXPECT_EQ(visca_create(10, reinterpret_cast<uart_handle *>(&unused), port_write, on_completed), nullptr);
	EXPECT_EQ(visca_create(6, reinterpret_cast<uart_handle *>(&unused), port_write, nullptr), nullptr);
}

/* One frame against each way the module may answer: result and how many
 * times the frame went out. */
TEST(ViscaSender, OutcomeAndResendsByReply)
{
	// Results of a send: 0 completed, 1 acknowledged but not waited for, -2 cancelled, -3 failed.
	// A cancel or an error after the acknowledge ends the command at once with one sending; an
	// error before it, or a completion of the wrong length, leads to resending.
	const bytes cmd = {0x81, 0x01, 0x04, 0x57, 0x18, 0x01, 0xFF};
	struct {
		const char *name;
		std::vector<bytes> replies;
		int32_t expected_len, wait, want, sends;
	} cases[] = {
		{"ack then completion", {kAck1, kDone1}, 0, 1, 0, 1},
		{"ack only, not waiting", {kAck1}, 0, 0, 1, 1},
		{"completion without ack", {{0x90, 0x50, 0x02, 0xFF}}, 0, 1, 0, 1},
		{"cancelled after ack", {{0x90, 0x42, 0xFF}, {0x90, 0x62, 0x04, 0xFF}}, 0, 1, -2, 1},
		{"not executable after ack", {kAck1, {0x90, 0x61, 0x41, 0xFF}}, 0, 1, -3, 1},
		{"not executable before ack, every time", {{0x90, 0x61, 0x41, 0xFF}}, 0, 1, -3, 5},
		{"completion of the wrong length", {{0x90, 0x50, 0x02, 0xFF}}, 7, 1, -3, 5},
	};
	// Made outside the loop so that it outlives each Module, whose two threads are the ones it
	// counts.
	running_test_clock clock(2);
	for (const auto &c : cases) {
		Module m;
		// Gives the same replies to each sending, so a failure that is retried meets the same
		// answer until the driver gives up: the first sending and four resends make the 5 in the
		// table.
		m.set_script([&](const bytes &, int32_t) { return c.replies; });
		visca_reply rep{};
		EXPECT_EQ(visca_send_frame(m.data(), cmd.data(), static_cast<int32_t>(cmd.size()), 7, 2000,
					   c.expected_len, c.wait, &rep),
			  c.want)
			<< c.name;
		EXPECT_EQ(static_cast<int32_t>(m.frames().size()), c.sends) << c.name;
		// The reply's bytes start after the address and kind bytes: of 90 62 04 FF, byte[0] is 04,
		// the code for a cancelled command.
		if (c.want == -2) {
			EXPECT_EQ(rep.byte[0], 0x04);
		}
	}
}

TEST(ViscaSender, NoReplyIsResentAfterEachSecondThenFails)
{
	/* The seconds of waiting pass in test time; the clock moves only once
	 * the module has read each sending. */
	running_test_clock clock(2);
	// Has no script yet, so it reads and records each sending but answers none of them.
	Module m;
	const bytes cmd = {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF};
	// Fails only after five sendings, the first and four resends. The null reply shows that a
	// caller may do without the answer's bytes.
	EXPECT_EQ(visca_send_frame(m.data(), cmd.data(), 6, 1, 1000, 0, 1, nullptr), -3);
	EXPECT_EQ(m.frames().size(), 5u);
	/* The pool is whole again: the next command completes. */
	m.set_script([](const bytes &, int32_t) { return std::vector<bytes>{kAck1, kDone1}; });
	EXPECT_EQ(visca_send_frame(m.data(), cmd.data(), 6, 2, 1000, 0, 1, nullptr), 0);
}

TEST(ViscaSender, SocketTakenByANewerCommand)
{
	Module m;
	/* Both commands acknowledged on socket 1; only the second completes. */
	m.set_script([](const bytes &, int32_t i) {
		// Index 0 is command a, which gets only its acknowledge; b gets an acknowledge on the same
		// socket 1 and then the completion. That completion must count for b, the socket's latest
		// owner.
		return i == 0 ? std::vector<bytes>{kAck1} : std::vector<bytes>{kAck1, kDone1};
	});
	const bytes a = {0x81, 0x01, 0x04, 0x38, 0x02, 0xFF}, b = {0x81, 0x01, 0x04, 0x38, 0x03, 0xFF};
	EXPECT_EQ(visca_send_frame(m.data(), a.data(), 6, 11, 0, 0, 0, nullptr), 1);
	EXPECT_EQ(visca_send_frame(m.data(), b.data(), 6, 12, 0, 0, 1, nullptr), 0);
	int32_t result = 0;
	// Command 11 lost socket 1 to 12 and no completion can reach it any more, so the wait ends
	// with -1 and result stays at 1, acknowledged.
	EXPECT_EQ(visca_wait_cmd_complete(m.data(), 11, 20, &result), -1);
	EXPECT_EQ(result, 1);
	EXPECT_EQ(visca_wait_cmd_complete(m.data(), 12, 20, &result), 0);
	EXPECT_EQ(result, 0);
	// No command 99 was ever sent. A number without a record counts as finished, so the wait gives
	// 0.
	EXPECT_EQ(visca_wait_cmd_complete(m.data(), 99, 20, &result), 0);
	EXPECT_EQ(result, 0);
	/* A caller that wants only the end passes no result and still waits. */
	EXPECT_EQ(visca_wait_cmd_complete(m.data(), 11, 20, nullptr), -1);
	EXPECT_EQ(visca_wait_cmd_complete(m.data(), 12, 20, nullptr), 0);
}

TEST(ViscaSender, FirmwareVersionReadOnceAndCached)
{
	Module m;
	m.set_script([](const bytes &f, int32_t) {
		// Only the version inquiry is answered. The two bytes 3 and 35 (decimal) become the text
		// "3.35" and the number 3350000, which is (3 * 100 + 35) * 10000.
		if (f == bytes{0x81, 0x09, 0x00, 0x02, 0xFF})
			return std::vector<bytes>{{0x90, 0x50, 0x00, 0x20, 0x04, 0x67, 3, 35, 0x02, 0xFF}};
		return std::vector<bytes>{};
	});
	char text[32] = {};
	EXPECT_EQ(visca_get_fw_version(m.data(), 1, text, sizeof text), 0);
	EXPECT_STREQ(text, "3.35");
	EXPECT_EQ(visca_fw_version_number, 3350000);
	// Room for two characters and the terminator: the cached text is cut to "3." and the call
	// still succeeds.
	char again[3] = {};
	EXPECT_EQ(visca_get_fw_version(m.data(), 2, again, sizeof again), 0);
	EXPECT_STREQ(again, "3.");
	// Two successful calls but one frame: the second was answered from the cache, without the
	// line.
	EXPECT_EQ(m.frames().size(), 1u);
	EXPECT_EQ(visca_get_fw_version(nullptr, 1, text, sizeof text), -3);
}

/* Callers on several threads with a module that answers each inquiry at
 * once: every call gets its own reply and none waits forever. */
TEST(ViscaSender, ConcurrentCallersGetTheirOwnReplies)
{
	Module m;
	m.set_script([](const bytes &f, int32_t i) {
		// Masked to a nibble so that the value can never be 0xFF, which would end the reply early.
		uint8_t v = static_cast<uint8_t>(i & 0x0F);
		if (f == kZoomInq)
			return std::vector<bytes>{{0x90, 0x50, 0, 0, 0, v, 0xFF}};
		return std::vector<bytes>{kAck1, kDone1};
	});
	std::atomic<int32_t> ok{0};
	std::vector<std::thread> ts;
	for (int32_t t = 0; t < 4; t++)
		ts.emplace_back([&, t] {
			const bytes stop = {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF};
			for (int32_t k = 0; k < 20; k++) {
				visca_reply rep{};
				// Odd threads send the inquiry and expect 7 bytes, even ones a command whose
				// completion has 3. A reply handed to the wrong caller shows up as a foreign
				// command number or the wrong length, and is then not counted.
				int32_t r = (t & 1) ? visca_send_frame(m.data(), kZoomInq.data(), 5, 100 + t, 1000, 7, 1, &rep)
						    : visca_send_frame(m.data(), stop.data(), 6, 100 + t, 1000, 0, 1, &rep);
				if (r == 0 && rep.cmd == static_cast<uint64_t>(100 + t) && rep.length == ((t & 1) ? 7 : 3))
					ok++;
			}
		});
	for (auto &t : ts)
		t.join();
	// Four threads with 20 calls each, so a single failed or mixed-up call is enough to miss 80.
	EXPECT_EQ(ok.load(), 80);
}

/* ---- module settings ---- */

/* Answers commands with acknowledge and completion, zoom inquiries with a
 * fixed position. */
std::vector<bytes> settle_all(const bytes &f, int32_t pos)
{
	// The position travels as four nibbles, highest first, one in each byte: 1000 is 0x03E8 and
	// goes out as 00 03 0E 08. No data byte can then look like the terminator.
	if (f == kZoomInq)
		return {{0x90, 0x50, static_cast<uint8_t>((pos >> 12) & 15), static_cast<uint8_t>((pos >> 8) & 15),
			 static_cast<uint8_t>((pos >> 4) & 15), static_cast<uint8_t>(pos & 15), 0xFF}};
	// Other inquiries get the single data byte 02, which the status calls further down are
	// expected to read as on (1).
	if (f.size() > 1 && f[1] == 0x09)
		return {{0x90, 0x50, 0x02, 0xFF}};
	return {kAck1, kDone1};
}

std::mutex g_cmd_mu;
std::vector<std::string> g_cmd_lines;
// Collects the driver's shell commands in place of running them, so the test can compare the lines
// and no program is started. The 0 reads as success.
int record_command(const char *line)
{
	std::lock_guard g(g_cmd_mu);
	g_cmd_lines.emplace_back(line);
	return 0;
}

// Lives as long as the program and is not cleared by use_store(): a value set in one test is still
// there in the next unless it is erased.
std::map<std::string, std::string> g_store_values;
void use_store()
{
	// Only get and set are filled. Both work on the global map and capture nothing, so they stay
	// valid after this function returns.
	ptzfc_store s;
	s.get = [](const char *k) -> std::optional<std::string> {
		auto it = g_store_values.find(k);
		return it == g_store_values.end() ? std::nullopt : std::optional<std::string>(it->second);
	};
	s.set = [](const char *k, const char *v) {
		g_store_values[k] = v;
		return 0;
	};
	ptzfc_set_store(std::move(s));
}

/* Each setting as the module gets it: the frame (none when refused) and the
 * result, per module index. */
TEST(ViscaSettings, FramesAndRefusals)
{
	using op_fn = std::function<int32_t(visca_data *, ptzfc_protocol_ops &)>;
	struct setting_case {
		const char *name;
		int32_t index;
		op_fn op;
		bytes frame; /* empty: nothing sent */
		int32_t want;
	};
	/* Sent without waiting: acknowledged (1), or completed already (0). */
	constexpr int32_t kSent = 100;
	// Values split into nibbles: 80 % is 0x50, sent as 05 00, and 1000 is 0x3E8, sent as 03 0E 08.
	// Mask bits go six to a byte from the last byte on: mask 7 is bit 1 of the byte before the
	// last, 02. Four bytes hold masks 0 to 23, so 24 is refused.
	const setting_case cases[] = {
		{"iris 1500 clamped to 1000", 6, [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_iris_to(d, 1, 1500, 1); },
		 {0x81, 0x01, 0x04, 0x4B, 0x00, 0x03, 0x0E, 0x08, 0xFF}, 0},
		{"iris opening", 6, [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_iris_continue(d, 1, 1, 1); },
		 {0x81, 0x01, 0x04, 0x0C, 0x03, 0xFF}, 0},
		{"AE off", 6, [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_ae_mode(d, 1, 0, 1); },
		 {0x81, 0x01, 0x04, 0x0B, 0x05, 0xFF}, 0},
		{"IR-cut on", 6, [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_ircut_filter_status(d, 1, 1, 1); },
		 {0x81, 0x01, 0x04, 0x01, 0x03, 0xFF}, 0},
		{"automatic IR-cut on", 6, [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_auto_ircut_mode(d, 1, 1, 1); },
		 {0x81, 0x01, 0x04, 0x51, 0x02, 0xFF}, 0},
		{"far IR LEDs 80 %", 6, [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_irled_pwm_narrow(d, 1, 80, 1); },
		 {0x81, 0x01, 0x04, 0x11, 0x05, 0x05, 0x00, 0xFF}, 0},
		{"near IR LEDs 48 %", 6, [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_irled_pwm_wide(d, 1, 48, 1); },
		 {0x81, 0x01, 0x04, 0x11, 0x06, 0x03, 0x00, 0xFF}, 0},
		{"IR correction on", 6, [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_ir_correction_mode(d, 1, 1, 1); },
		 {0x81, 0x01, 0x04, 0x11, 0x01, 0xFF}, 0},
		{"mask 7 alone", 6, [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_privacy_mask_enable(d, 1, 7, 1, 1); },
		 {0x81, 0x01, 0x04, 0x77, 0x00, 0x00, 0x02, 0x00, 0xFF}, 0},
		{"mask 24 does not exist", 6, [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_privacy_mask_enable(d, 1, 24, 1, 1); },
		 {}, -3},
		{"pan 180, tilt 45 on index 4", 4,
		 [](visca_data *d, ptzfc_protocol_ops &o) { return o.update_pan_tilt_pos_for_privacy_mask(d, 1, 18000, 4500, 1); },
		 {0x81, 0x01, 0x04, 0x79, 0x08, 0x00, 0x00, 0x0D, 0x0B, 0x0C, 0xFF}, 0},
		{"pan beyond a turn", 4,
		 [](visca_data *d, ptzfc_protocol_ops &o) { return o.update_pan_tilt_pos_for_privacy_mask(d, 1, 36001, 0, 1); },
		 {}, -3},
		{"mask 3 position", 4,
		 [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_privacy_mask_pos_info(d, 1, 3, 18000, 4500, 0x1234, 1); },
		 {0x81, 0x01, 0x04, 0x7B, 0x03, 0x08, 0x00, 0x00, 0x0D, 0x0B, 0x0C, 0x01, 0x02, 0x03, 0x04, 0xFF}, 0},
		{"mask 200 x full height", 6,
		 [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_privacy_mask_width_height(d, 1, 2, 1, 200, 269, 1); },
		 {0x81, 0x01, 0x04, 0x76, 0x02, 0x01, 0x0C, 0x08, 0x00, 0x0E, 0xFF}, 0},
		{"mask too wide", 6,
		 [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_privacy_mask_width_height(d, 1, 2, 0, 481, 10, 1); },
		 {}, -3},
		{"mask colour", 6,
		 [](visca_data *d, ptzfc_protocol_ops &o) { return o.set_privacy_mask_color(d, 1, 7, 8, 2, 1); },
		 {0x81, 0x01, 0x04, 0x78, 0x00, 0x00, 0x02, 0x00, 0x02, 0x08, 0xFF}, 0},
		{"edit mode cancelled", 6, [](visca_data *d, ptzfc_protocol_ops &o) { return o.cancel_privacy_mask_edit_mode(d, 1, 1); },
		 {0x81, 0x01, 0x04, 0x7D, 0x00, 0xFF}, 0},
		{"exposure type on a module without it", 0, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_auto_exprosure_mode(d, 1, 1, 1); },
		 {}, -3},
		{"exposure type 1", 6, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_auto_exprosure_mode(d, 1, 1, 1); },
		 {0x81, 0x01, 0x04, 0x39, 0x0A, 0xFF}, 0},
		{"iris F-number code 2 on index 7", 7, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_iris_fno(d, 1, 2, 1); },
		 {0x81, 0x01, 0x04, 0x4B, 0x00, 0x00, 0x00, 0x05, 0xFF}, 0},
		{"register divisor 4", 6, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_register_divisor(d, 1, 4); },
		 {0x81, 0x01, 0x04, 0x24, 0x52, 0x0C, 0x00, 0xFF}, kSent},
		{"gain limit on index 7", 7, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_gain_limit(d, 1, 0x1A, 1); },
		 {0x81, 0x01, 0x04, 0x4C, 0x00, 0x00, 0x01, 0x0A, 0xFF}, 0},
		{"gain limit as a byte", 6, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_gain_limit(d, 1, 0x1A, 1); },
		 {0x81, 0x01, 0x04, 0x2C, 0x1A, 0xFF}, 0},
		{"gain limit that would be the terminator", 6, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_gain_limit(d, 1, 0xFF, 1); },
		 {}, -3},
		{"defog on index 7", 7, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_defog_status(d, 1, 1, 1); },
		 {0x81, 0x01, 0x04, 0x37, 0x02, 0x00, 0xFF}, 0},
		{"defog elsewhere", 6, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_defog_status(d, 1, 1, 1); },
		 {0x81, 0x01, 0x04, 0x37, 0x01, 0x00, 0xFF}, 0},
		{"stabiliser on index 7", 7, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_stabilizer_status(d, 1, 0, 1); },
		 {0x81, 0x01, 0x04, 0x40, 0x0E, 0x03, 0xFF}, 0},
		{"brightness 10 on index 7", 7, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_bright_to(d, 1, 10, 1); },
		 {0x81, 0x01, 0x04, 0x4D, 0x00, 0x00, 0x08, 0x0A, 0xFF}, 0},
		{"white balance on a mask-only module", 8, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_white_balance_mode(d, 1, 1, 1); },
		 {}, -3},
		{"focus score", 6, [](visca_data *d, ptzfc_protocol_ops &) { return visca_set_auto_focus_score(d, 1, 0, 1); },
		 {0x81, 0x01, 0x04, 0xA7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x00, 0xFF}, 0},
		{"power reset", 6, [](visca_data *d, ptzfc_protocol_ops &) { return visca_reset_power(d, 1, 1); },
		 {0x81, 0x01, 0x04, 0x00, 0x03, 0xFF}, 0},
	};
	use_store();
	visca_set_system_function(record_command);
	running_test_clock clock(2);
	for (const setting_case &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh module for each case, so frames() holds just this setting's traffic and no state
		// of the driver carries over.
		Module m(c.index);
		m.set_script([](const bytes &f, int32_t) { return settle_all(f, 0); });
		ptzfc_protocol_ops ops{};
		visca_fill_ops(m.data(), &ops, 13, 0);
		const int32_t r = c.op(m.data(), ops);
		if (c.want == kSent)
			EXPECT_TRUE(r == 0 || r == 1) << r;
		else
			EXPECT_EQ(r, c.want);
		// A refusal must come before anything is written, so an empty expected frame means that no
		// byte at all went out.
		auto sent = m.frames();
		if (c.frame.empty()) {
			EXPECT_TRUE(sent.empty());
		} else {
			/* Once: on the test clock no load delays the answer. */
			ASSERT_EQ(sent.size(), 1u);
			for (const bytes &f : sent)
				EXPECT_EQ(f, c.frame);
		}
	}
	// Taken out before the list is compared, so commands of later tests do not end up in it.
	visca_set_system_function(nullptr);
	// The key counts masks from one: mask 7 is stored as 08.
	EXPECT_EQ(g_store_values["MaskEnable_08"], "1");
	/* The DSP preview of the edited mask, centred, four pixels a unit. */
	std::vector<std::string> want = {
		"/usr/local/bin/test_privacymask --disable",
		"/usr/local/bin/test_privacymask -x560 -y0 -w800 -h1080",
		"/usr/local/bin/test_privacymask --disable",
		"/usr/local/bin/test_privacymask -x0 -y520 -w1924 -h40",
		"/usr/local/bin/test_privacymask -x0 -y0 -Y76 -U84 -V255 -w1 -h1",
	};
	// Worked out: 200 units are 800 pixels, centred at (1920 - 800) / 2 = 560, and the height 269
	// takes the full 1080. The refused width 481 is previewed too: 1924 pixels is wider than the
	// picture, so x stays at 0, and 40 lines are centred at 520.
	EXPECT_EQ(g_cmd_lines, want);
}

TEST(ViscaSettings, OptionalSlotsFollowTheModule)
{
	struct {
		int32_t index, protocol, second;
		bool ircut, masks, cancel, second_pair;
	} cases[] = {
		{0, 4, 0, false, false, false, false},
		{6, 13, 1, true, true, true, true},
		{7, 11, 0, true, true, false, false},
		{8, 12, 0, false, true, true, false},
	};
	// A null slot tells the caller that the module lacks the function, so the table checks
	// presence only and sends nothing. The second LED pair is there only for index 6 with the last
	// argument set.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.index);
		Module m(c.index);
		ptzfc_protocol_ops ops{};
		visca_fill_ops(m.data(), &ops, c.protocol, c.second);
		EXPECT_EQ(ops.set_auto_ircut_mode != nullptr, c.ircut);
		EXPECT_EQ(ops.set_ir_correction_mode != nullptr, c.ircut);
		EXPECT_EQ(ops.set_privacy_mask_enable != nullptr, c.masks);
		EXPECT_EQ(ops.cancel_privacy_mask_edit_mode != nullptr, c.cancel);
		EXPECT_EQ(ops.set_irled_pwm_narrow_2 != nullptr, c.second_pair);
		EXPECT_NE(ops.set_iris_to, nullptr);
		EXPECT_NE(ops.get_ircut_filter_status, nullptr);
	}
}

TEST(ViscaSettings, CodeTables)
{
	// Three drivers side by side, each on its own port, as the tables depend on the module index:
	// iris code 17 exists on index 7 but is refused on 6, and index 0 has no shutter codes.
	Module m6(6), m7(7), m0(0);
	EXPECT_EQ(visca_shutter_code_from_speed(m6.data(), 100), 8);
	// A speed between two entries takes the next code: 100 is code 8, so 110 becomes 9. Beyond the
	// table the answer is -1 and not the nearest end.
	EXPECT_EQ(visca_shutter_code_from_speed(m6.data(), 110), 9);
	EXPECT_EQ(visca_shutter_code_from_speed(m6.data(), 20000), -1);
	EXPECT_EQ(visca_shutter_speed_from_code(m6.data(), 21), 10000);
	EXPECT_EQ(visca_iris_code_from_fno(m6.data(), 300), 9);
	EXPECT_EQ(visca_iris_code_from_fno(m7.data(), 120), 17);
	EXPECT_EQ(visca_iris_fno_from_code(m7.data(), 4), 1400);
	EXPECT_EQ(visca_iris_fno_from_code(m6.data(), 17), -1);
	EXPECT_EQ(visca_shutter_code_from_speed(m0.data(), 100), -1);
	EXPECT_EQ(visca_iris_code_from_fno(nullptr, 100), -1);
}

/* Start settings: both axes stopped, then digital zoom, its mode and the
 * near limit (index 8: no digital zoom, a fixed near limit and AE on). */
TEST(ViscaSettings, ModuleStartSettings)
{
	use_store();
	// 4096 is 0x1000, so index 6 sends the nibbles 01 00 00 00. Index 8 must send its own 0C 00 00
	// 00 whatever is stored here.
	g_store_values["NEARLIMIT"] = "4096";
	const bytes zoom_stop = {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF}, focus_stop = {0x81, 0x01, 0x04, 0x08, 0x00, 0xFF},
		    combine = {0x81, 0x01, 0x04, 0x36, 0x00, 0xFF};
	struct {
		int32_t index;
		std::vector<bytes> frames;
	} cases[] = {
		{6,
		 {zoom_stop, focus_stop, {0x81, 0x01, 0x04, 0x06, 0x02, 0xFF}, combine,
		  {0x81, 0x01, 0x04, 0x28, 0x01, 0x00, 0x00, 0x00, 0xFF}}},
		{8,
		 {zoom_stop, focus_stop, combine, {0x81, 0x01, 0x04, 0x28, 0x0C, 0x00, 0x00, 0x00, 0xFF},
		  {0x81, 0x01, 0x04, 0x0B, 0x04, 0xFF}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.index);
		Module m(c.index);
		m.set_script([](const bytes &f, int32_t) { return settle_all(f, 0); });
		EXPECT_EQ(visca_initialize_module_settings(m.data(), 5), 0);
		// Compares the whole list, so the order counts as well as the content: both axes are
		// stopped before any setting goes out.
		EXPECT_EQ(m.frames(), c.frames);
	}
}

/* A continuous zoom with the module's digital zoom not wanted reads the
 * magnification first; below the optical end a digital zoom still on is
 * switched off, at the end the optical move goes alone. */
TEST(ViscaSettings, ContinuousZoomAndModuleDigitalZoom)
{
	// In the last command byte the high nibble is the direction, 2 for tele and 3 for wide, and
	// the low nibble the speed, where 7 is the fastest.
	const bytes dzoom_off = {0x81, 0x01, 0x04, 0x06, 0x03, 0xFF}, tele = {0x81, 0x01, 0x04, 0x07, 0x27, 0xFF};
	struct {
		const char *name;
		int32_t position, dzoom_on;
		std::vector<bytes> frames;
	} cases[] = {
		{"below the end, digital zoom on", 1000, 1, {kZoomInq, dzoom_off, tele}},
		{"below the end, digital zoom off", 1000, 0, {kZoomInq, tele}},
		{"at the optical end", 3014, 0, {kZoomInq, tele}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Module m(6);
		const int32_t pos = c.position;
		m.set_script([pos](const bytes &f, int32_t) { return settle_all(f, pos); });
		if (c.dzoom_on) {
			// Switches digital zoom on through the driver, so that the driver knows of it. The
			// frames this costs are counted into before and left out of the comparison.
			EXPECT_EQ(visca_set_dzoom_enable_private(m.data(), 1, 1, 0, 1), 0);
			m.set_script([pos](const bytes &f, int32_t) { return settle_all(f, pos); });
		}
		ptzfc_protocol_ops ops{};
		visca_fill_ops(m.data(), &ops, 13, 0);
		const size_t before = m.frames().size();
		const int32_t r = ops.set_zoom_continue(m.data(), 2, 0, 0, 8, 0);
		// The move is not waited for, so both results are right: 1 if only the acknowledge has
		// come in, 0 if the completion was quicker.
		EXPECT_TRUE(r == 0 || r == 1) << r;
		auto all = m.frames();
		EXPECT_EQ(std::vector<bytes>(all.begin() + static_cast<long>(before), all.end()), c.frames);
	}
}

/* ---- digital zoom in the DSP past the optical end ---- */

/* Stream 0's window in a stand-in digital-PTZ back end: each zoom step takes
 * a tenth of the picture off or gives it back, never beyond the picture. */
struct dsp_window {
	// Guards the window, steps and homes, as the driver calls the back end while the test sets up
	// and reads them.
	std::mutex lock;
	int32_t w = 1920, h = 1080;
	std::vector<int32_t> steps;
	int32_t homes = 0;
} g_dsp;

const hal_dptz_backend kDspBackend = {
	.pan_tilt_move_rel = [](int32_t, int32_t, int32_t) { return 0; },
	.zoom_move_rel = [](int32_t, int32_t z) {
		std::lock_guard l(g_dsp.lock);
		g_dsp.steps.push_back(z);
		// A positive step widens the window (zoom out), a negative one narrows it, and 0 is
		// recorded but changes nothing. From 1920 a step in gives 1728, and a step out from there
		// gives 1920 again; the clamp stops it at the full picture and at a tenth of it.
		g_dsp.w = std::clamp(g_dsp.w + (z > 0 ? 192 : z < 0 ? -192 : 0), 192, 1920);
		g_dsp.h = std::clamp(g_dsp.h + (z > 0 ? 108 : z < 0 ? -108 : 0), 108, 1080);
		return 0;
	},
	.get_ptz_area = [](int32_t, int32_t *x, int32_t *y, int32_t *w, int32_t *h) {
		// The window stays centred: at 1728x972 it starts at x 96, y 54.
		std::lock_guard l(g_dsp.lock);
		*x = (1920 - g_dsp.w) / 2;
		*y = (1080 - g_dsp.h) / 2;
		*w = g_dsp.w;
		*h = g_dsp.h;
		return 0;
	},
	.move_abs = [](int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; },
	.rest_default = [](int32_t) {
		// Counted apart from steps, because a step out that reaches the full picture and a return
		// home leave the same window size.
		std::lock_guard l(g_dsp.lock);
		++g_dsp.homes;
		g_dsp.w = 1920;
		g_dsp.h = 1080;
		return 0;
	},
	.ptz_get_main_buffer_conf = [](int32_t *vw, int32_t *vh, int32_t *ow, int32_t *oh) {
		*vw = *ow = 1920;
		*vh = *oh = 1080;
		return 0;
	},
	.ptz_get_buffer_conf = [](dptz_buffer_conf *, int32_t) { return 0; },
};

const hal_dptz_config kDspConfig = {
	.load_data = [](hal_dptz_prop *p) {
		// Sets the record to known values with no stored settings read; the two save calls report
		// success and keep nothing.
		p->mode = 0;
		p->service_disable = 0;
		return 0;
	},
	.save_preset_data = [](hal_dptz_prop *, int32_t, int32_t) { return 0; },
	.save_dptz_mode = [](hal_dptz_prop *) { return 0; },
};

/* A continuous zoom with "DIGITALZOOM" 1 at the optical end steps the DSP's
 * window and sends no move; back at the full picture the window goes home
 * and the optical move goes, the factor back at 1.0. */
TEST(ViscaSettings, DspZoomPastTheOpticalEnd)
{
	const bytes tele = {0x81, 0x01, 0x04, 0x07, 0x27, 0xFF}, wide = {0x81, 0x01, 0x04, 0x07, 0x37, 0xFF};
	// The expected factor is the full picture's diagonal over the window's: 1728x972 gives 1920 /
	// 1728, about 1.11, and 1152x648 about 1.67.
	const double full = std::hypot(1920.0, 1080.0);
	struct {
		const char *name;
		const char *digital_zoom;
		bool dsp;
		// width is the window before the step, while ratio is what follows it: 960 with direction
		// 1 grows to 1152 and gives 1.67. Direction 0 counts as tele: past the end it passes a
		// step of 0 and sends no move, below the end it would go out as tele.
		int32_t position, width, direction;
		std::vector<bytes> frames;
		std::vector<int32_t> steps;
		int32_t homes;
		double ratio;
	} cases[] = {
		{"in past the end", "1", true, 3014, 1920, -1, {kZoomInq}, {-1}, 0, full / std::hypot(1728.0, 972.0)},
		{"further in", "1", true, 3014, 1152, 0, {kZoomInq}, {0}, 0, full / std::hypot(1152.0, 648.0)},
		{"out, still past the end", "1", true, 3014, 960, 1, {kZoomInq}, {1}, 0, full / std::hypot(1152.0, 648.0)},
		{"out to the full picture", "1", true, 3014, 1728, 1, {kZoomInq, wide}, {1}, 1, 1.0},
		{"out at the full picture", "1", true, 3014, 1920, 1, {kZoomInq, wide}, {1}, 1, 1.0},
		{"below the optical end", "1", true, 1000, 1920, -1, {kZoomInq, tele}, {}, 0, 1.0},
		{"digital zoom not set", "0", true, 3014, 1920, -1, {kZoomInq, tele}, {}, 0, 1.0},
		{"no digital PTZ", "1", false, 3014, 1920, -1, {kZoomInq, tele}, {}, 0, 1.0},
	};
	use_store();
	// Back end, configuration and owner are in place before the init, so the record is made on
	// them and not on real video.
	hal_dptz_test_set_backend(&kDspBackend);
	hal_dptz_set_config(&kDspConfig);
	hal_dptz_attach_owner(&kDspOwner);
	hal_dptz_prop *prop = hal_dptz_init();
	ASSERT_NE(prop, nullptr);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		g_store_values["DIGITALZOOM"] = c.digital_zoom;
		{
			std::lock_guard l(g_dsp.lock);
			g_dsp.w = c.width;
			// Keeps the window at 16:9. The widths in the table are multiples of 16, so the
			// division is exact: 1152 gives 648.
			g_dsp.h = c.width * 9 / 16;
			g_dsp.steps.clear();
			g_dsp.homes = 0;
		}
		g_dsp_prop = c.dsp ? prop : nullptr;
		// The factor is global and would carry over from the case before. Cases that never touch
		// the window expect to find this 1.0 again.
		ptzfc_digital_zoom_ratio = 1.0f;
		Module m(6);
		const int32_t pos = c.position;
		m.set_script([pos](const bytes &f, int32_t) { return settle_all(f, pos); });
		ptzfc_protocol_ops ops{};
		visca_fill_ops(m.data(), &ops, 13, 0);
		const size_t before = m.frames().size();
		const int32_t r = ops.set_zoom_continue(m.data(), 2, 0, c.direction, 8, 0);
		EXPECT_TRUE(r == 0 || r == 1) << r;
		auto all = m.frames();
		EXPECT_EQ(std::vector<bytes>(all.begin() + static_cast<long>(before), all.end()), c.frames);
		// Held to the end of the pass and released before the Module's destructor runs, as it was
		// declared later; the joins there do not wait on this lock.
		std::lock_guard l(g_dsp.lock);
		EXPECT_EQ(g_dsp.steps, c.steps);
		EXPECT_EQ(g_dsp.homes, c.homes);
		EXPECT_NEAR(ptzfc_digital_zoom_ratio.load(), c.ratio, 1e-4);
	}
	// The owner must stop handing out the record before it is closed. The key is erased because
	// the store's map outlives this test.
	g_dsp_prop = nullptr;
	g_store_values.erase("DIGITALZOOM");
	hal_dptz_close(prop);
	hal_dptz_test_set_backend(nullptr);
	hal_dptz_set_config(nullptr);
}

TEST(ViscaSettings, CallerBuiltFrameAndInquiries)
{
	Module m(6);
	m.set_script([](const bytes &f, int32_t) { return settle_all(f, 0x0ABC); });
	uint8_t reply[4] = {};
	visca_cmd_request req{5, kZoomInq.data(), 1, sizeof reply, reply};
	// The result is the number of bytes copied. The module's answer has 7, the buffer takes 4, so
	// the caller gets the first four, 90 50 00 0A, and the rest is dropped.
	EXPECT_EQ(visca_send_visca_cmd(m.data(), 1, &req), 4);
	EXPECT_EQ((bytes(reply, reply + 4)), (bytes{0x90, 0x50, 0x00, 0x0A}));
	req.reply = nullptr;
	EXPECT_EQ(visca_send_visca_cmd(m.data(), 1, &req), -1);
	// Starts at a value that is no status, so a first call that succeeds without writing out would
	// be noticed.
	int32_t out = -5;
	ptzfc_protocol_ops ops{};
	visca_fill_ops(m.data(), &ops, 13, 0);
	EXPECT_EQ(ops.get_ircut_filter_status(m.data(), 2, &out), 0);
	EXPECT_EQ(out, 1);
	EXPECT_EQ(visca_get_digital_flip_status(m.data(), 3, &out), 0);
	EXPECT_EQ(out, 1);
	ptzfc_position pos;
	// Filled beforehand to show that the position read changes only the zoom fields and leaves the
	// command number, pan and focus as the caller set them.
	pos.cmd_no = 9, pos.pan = 1200, pos.focus = 77;
	EXPECT_EQ(visca_get_zoom_pos(m.data(), &pos), 0);
	EXPECT_EQ(pos.zoom, 0x0ABC);
	// In hundredths: 1300 + 100 * 15 / 50 = 1330.
	EXPECT_EQ(pos.zoom_magnification, 1330); /* 2748 lies 15/50 of the way from 13x to 14x */
	EXPECT_EQ(pos.focus, 77);
	EXPECT_EQ(pos.cmd_no, 9u);
	EXPECT_EQ(pos.pan, 1200);
}

} // namespace
