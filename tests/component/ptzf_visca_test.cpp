/* The zoom module driver against a scripted module on a socket pair: the
 * driver writes to one end, a module thread answers on the other, and a
 * receive thread feeds the driver's parser byte by byte as the centre does. */
#include "component/ptzfc/ptzf_protocol_visca.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

struct fake_port {
	int fd;
};

int32_t port_write(uart_handle *h, const void *data, int32_t len)
{
	auto *p = reinterpret_cast<fake_port *>(h);
	return write(p->fd, data, static_cast<size_t>(len)) == len ? 0 : -1;
}

struct completion {
	uint64_t cmd;
	uint32_t type, value;
};

std::mutex g_done_mu;
std::vector<completion> g_done;

void on_completed(uint64_t cmd, int32_t, uint32_t type, uint32_t value, void *)
{
	std::lock_guard g(g_done_mu);
	g_done.push_back({cmd, type, value});
}

/* Answers each frame the driver sends with the replies the script gives. */
class Module {
public:
	using script = std::function<std::vector<bytes>(const bytes &frame, int32_t index)>;

	explicit Module(int32_t index = 6)
	{
		int sv[2];
		EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
		host_.fd = sv[0];
		dev_ = sv[1];
		data_ = visca_create(index, reinterpret_cast<uart_handle *>(&host_), port_write, on_completed);
		module_ = std::thread([this] { serve(); });
		rx_ = std::thread([this] { receive(); });
		std::lock_guard g(g_done_mu);
		g_done.clear();
	}
	~Module()
	{
		shutdown(dev_, SHUT_RDWR);
		shutdown(host_.fd, SHUT_RDWR);
		module_.join();
		rx_.join();
		visca_free(data_);
		close(dev_);
		close(host_.fd);
	}
	void set_script(script s)
	{
		std::lock_guard g(mu_);
		script_ = std::move(s);
	}
	std::vector<bytes> frames()
	{
		std::lock_guard g(mu_);
		return frames_;
	}
	/* Sends bytes unasked, as a module would report something. */
	void inject(const bytes &b) { ASSERT_EQ(write(dev_, b.data(), b.size()), static_cast<ssize_t>(b.size())); }
	visca_data *data() { return data_; }

private:
	void serve()
	{
		bytes cur;
		uint8_t c;
		while (read(dev_, &c, 1) == 1) {
			cur.push_back(c);
			if (c != 0xFF)
				continue;
			std::vector<bytes> out;
			{
				std::lock_guard g(mu_);
				frames_.push_back(cur);
				if (script_)
					out = script_(cur, static_cast<int32_t>(frames_.size()) - 1);
			}
			for (const bytes &b : out)
				if (write(dev_, b.data(), b.size()) < 0)
					return;
			cur.clear();
		}
	}
	void receive()
	{
		uint8_t frame[512], scratch[312], c;
		int32_t fill = 0;
		while (read(host_.fd, &c, 1) == 1) {
			if (fill >= static_cast<int32_t>(sizeof frame))
				fill = 0;
			frame[fill++] = c;
			int32_t r = visca_check_received_data(data_, frame, fill, scratch);
			if (r != 0)
				fill = 0;
		}
	}

	fake_port host_{};
	int dev_ = -1;
	visca_data *data_ = nullptr;
	std::mutex mu_;
	script script_;
	std::vector<bytes> frames_;
	std::thread module_, rx_;
};

const bytes kAck1 = {0x90, 0x41, 0xFF}, kDone1 = {0x90, 0x51, 0xFF};
const bytes kZoomInq = {0x81, 0x09, 0x04, 0x47, 0xFF};

TEST(ViscaParser, RefusesWhatIsNotAReplyForThisModule)
{
	int unused = 0;
	visca_data *d = visca_create(6, reinterpret_cast<uart_handle *>(&unused), port_write, on_completed);
	ASSERT_NE(d, nullptr);
	uint8_t scratch[312];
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
	for (const auto &c : cases)
		EXPECT_EQ(visca_check_received_data(d, c.in.data(), static_cast<int32_t>(c.in.size()), scratch), c.want)
			<< c.name;
	EXPECT_EQ(visca_check_received_data(nullptr, kAck1.data(), 3, scratch), -1);
	EXPECT_EQ(visca_check_received_data(d, kAck1.data(), 0, scratch), -1);
	visca_free(d);
	EXPECT_EQ(visca_create(10, reinterpret_cast<uart_handle *>(&unused), port_write, on_completed), nullptr);
	EXPECT_EQ(visca_create(6, reinterpret_cast<uart_handle *>(&unused), port_write, nullptr), nullptr);
}

/* One frame against each way the module may answer: result and how many
 * times the frame went out. */
TEST(ViscaSender, OutcomeAndResendsByReply)
{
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
	for (const auto &c : cases) {
		Module m;
		m.set_script([&](const bytes &, int32_t) { return c.replies; });
		visca_reply rep{};
		EXPECT_EQ(visca_send_frame(m.data(), cmd.data(), static_cast<int32_t>(cmd.size()), 7, 2000,
					   c.expected_len, c.wait, &rep),
			  c.want)
			<< c.name;
		EXPECT_EQ(static_cast<int32_t>(m.frames().size()), c.sends) << c.name;
		if (c.want == -2) {
			EXPECT_EQ(rep.byte[0], 0x04);
		}
	}
}

TEST(ViscaSender, NoReplyIsResentAfterEachSecondThenFails)
{
	Module m;
	const bytes cmd = {0x81, 0x01, 0x04, 0x07, 0x00, 0xFF};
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
		return i == 0 ? std::vector<bytes>{kAck1} : std::vector<bytes>{kAck1, kDone1};
	});
	const bytes a = {0x81, 0x01, 0x04, 0x38, 0x02, 0xFF}, b = {0x81, 0x01, 0x04, 0x38, 0x03, 0xFF};
	EXPECT_EQ(visca_send_frame(m.data(), a.data(), 6, 11, 0, 0, 0, nullptr), 1);
	EXPECT_EQ(visca_send_frame(m.data(), b.data(), 6, 12, 0, 0, 1, nullptr), 0);
	int32_t result = 0;
	EXPECT_EQ(visca_wait_cmd_complete(m.data(), 11, 20, &result), -1);
	EXPECT_EQ(result, 1);
	EXPECT_EQ(visca_wait_cmd_complete(m.data(), 12, 20, &result), 0);
	EXPECT_EQ(result, 0);
	EXPECT_EQ(visca_wait_cmd_complete(m.data(), 99, 20, &result), 0);
	EXPECT_EQ(result, 0);
}

TEST(ViscaSender, FirmwareVersionReadOnceAndCached)
{
	Module m;
	m.set_script([](const bytes &f, int32_t) {
		if (f == bytes{0x81, 0x09, 0x00, 0x02, 0xFF})
			return std::vector<bytes>{{0x90, 0x50, 0x00, 0x20, 0x04, 0x67, 3, 35, 0x02, 0xFF}};
		return std::vector<bytes>{};
	});
	char text[32] = {};
	EXPECT_EQ(visca_get_fw_version(m.data(), 1, text, sizeof text), 0);
	EXPECT_STREQ(text, "3.35");
	EXPECT_EQ(visca_fw_version_number, 3350000);
	char again[3] = {};
	EXPECT_EQ(visca_get_fw_version(m.data(), 2, again, sizeof again), 0);
	EXPECT_STREQ(again, "3.");
	EXPECT_EQ(m.frames().size(), 1u);
	EXPECT_EQ(visca_get_fw_version(nullptr, 1, text, sizeof text), -3);
}

/* Callers on several threads with a module that answers each inquiry at
 * once: every call gets its own reply and none waits forever. */
TEST(ViscaSender, ConcurrentCallersGetTheirOwnReplies)
{
	Module m;
	m.set_script([](const bytes &f, int32_t i) {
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
				int32_t r = (t & 1) ? visca_send_frame(m.data(), kZoomInq.data(), 5, 100 + t, 1000, 7, 1, &rep)
						    : visca_send_frame(m.data(), stop.data(), 6, 100 + t, 1000, 0, 1, &rep);
				if (r == 0 && rep.cmd == static_cast<uint64_t>(100 + t) && rep.length == ((t & 1) ? 7 : 3))
					ok++;
			}
		});
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(ok.load(), 80);
}

} // namespace
