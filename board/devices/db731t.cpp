/*
 * db731t.cpp - board_db731t, the I/O MCU board on a serial port: the master
 * side of a pseudo-terminal whose slave board init binds at /dev/ttyS<n>.
 *
 *   board_db731t DIR PORT
 *   board_db731t ctl SOCKET COMMAND...
 *
 * The board: 16 inputs (counter and frequency modes on inputs 0..2), 8
 * outputs (PWM mode), two PWM channels, an IR sender that stays busy for
 * 300 ms after each send, firmware 1.2.3. Requests are F1-framed, replies
 * F2-framed (N, command, data, checksum of bytes 1..N). Every frame both
 * ways is journaled as hex bytes ("db731t rx F1 05 00 0B 00 00 10");
 * bytes that are no frame are journaled as dropped.
 *
 * DIR/ttyS<PORT> names the slave once the port is ready; DIR/db731t.sock is
 * the control socket (one command per connection):
 *   input N 0|1       board input N (0..15) low or high
 *   counter N V       the counter of input N
 *   frequency N V     the frequency of input N
 *   fault KIND        slow (replies 2.5 s late), checksum (replies with a bad
 *                     checksum), split (second half of each reply 60 ms
 *                     later), garbage (noise before each reply), report (an
 *                     unsolicited 0x000F report before each reply), clear
 *   show              the board's state as key=value lines
 */
#include "board/common/fd_io.h"
#include "board/common/journal.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

struct board_state {
	std::mutex lock;
	int master = -1;
	uint16_t inputs = 0;
	std::array<uint32_t, 16> counters{};
	std::array<uint32_t, 16> frequencies{};
	uint8_t input_modes = 0;
	uint8_t outputs = 0;
	uint8_t output_modes = 0;
	std::array<uint8_t, 2> pwm_duty{};
	std::chrono::steady_clock::time_point ir_busy_until{};
	std::string fault = "none";
} g;

std::string hex(const uint8_t *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n; i++) {
		snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
		s += b;
	}
	return s;
}

uint8_t sum_of(const uint8_t *p, size_t n)
{
	unsigned s = 0;
	for (size_t i = 0; i < n; i++)
		s += p[i];
	return static_cast<uint8_t>(s);
}

bytes reply_frame(int cmd, const bytes &data)
{
	bytes f(4 + data.size());
	f[0] = 0xF2;
	f[1] = static_cast<uint8_t>(3 + data.size());
	f[2] = static_cast<uint8_t>(cmd >> 8);
	f[3] = static_cast<uint8_t>(cmd);
	std::copy(data.begin(), data.end(), f.begin() + 4);
	f.push_back(sum_of(f.data() + 1, f.size() - 1));
	return f;
}

void put(const bytes &f)
{
	board_journal("db731t", "tx %s", hex(f.data(), f.size()).c_str());
	board_write_all(g.master, f.data(), f.size());
}

/* Sends a reply as the armed fault shapes it. Caller holds no lock. */
void send_reply(bytes f, const std::string &fault)
{
	if (fault == "slow")
		std::this_thread::sleep_for(2500ms);
	if (fault == "checksum")
		f.back() ^= 0x5A;
	if (fault == "garbage") {
		const bytes noise{0x00, 0x13, 0xF1, 0x7E};
		board_journal("db731t", "tx noise %s", hex(noise.data(), noise.size()).c_str());
		board_write_all(g.master, noise.data(), noise.size());
	}
	if (fault == "report")
		put(reply_frame(0x000F, {0x01, 0x00}));
	if (fault == "split") {
		const size_t half = f.size() / 2;
		board_journal("db731t", "tx %s (first half)", hex(f.data(), half).c_str());
		board_write_all(g.master, f.data(), half);
		std::this_thread::sleep_for(60ms);
		board_journal("db731t", "tx %s (second half)", hex(f.data() + half, f.size() - half).c_str());
		board_write_all(g.master, f.data() + half, f.size() - half);
		return;
	}
	put(f);
}

/* The reply to one well-formed request; empty for an unknown command. */
bytes answer(int cmd, const bytes &d)
{
	std::lock_guard l(g.lock);
	auto at = [&](size_t i) -> uint8_t { return i < d.size() ? d[i] : 0; };
	const uint8_t in = at(1) & 0x0F;
	switch (cmd) {
	case 0x0000:
		return reply_frame(cmd, {1, 2, 3});
	case 0x000B:
		return reply_frame(cmd, {static_cast<uint8_t>(g.inputs >> 8), static_cast<uint8_t>(g.inputs)});
	case 0x000A:
		return reply_frame(cmd, {g.outputs});
	case 0x800A:
		g.outputs = at(1);
		board_journal("db731t", "outputs %02X", g.outputs);
		return reply_frame(cmd, {0, g.outputs});
	case 0x000C:
		return reply_frame(cmd, {0, g.output_modes});
	case 0x800C:
		if (at(0) == 1) {
			g.pwm_duty[at(1) & 1] = at(6);
			board_journal("db731t", "pwm %d duty %d", at(1) & 1, at(6));
			return reply_frame(cmd, bytes(d.begin(), d.end()));
		}
		g.output_modes = at(1);
		return reply_frame(cmd, {0, g.output_modes});
	case 0x000D:
		if (at(0) == 2)
			return reply_frame(cmd, {2, in, static_cast<uint8_t>(g.counters[in] >> 8),
						 static_cast<uint8_t>(g.counters[in])});
		if (at(0) == 1) {
			const uint32_t f = g.frequencies[in];
			return reply_frame(cmd, {1, in, static_cast<uint8_t>(f >> 24), static_cast<uint8_t>(f >> 16),
						 static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f)});
		}
		return reply_frame(cmd, {0, g.input_modes});
	case 0x800D:
		if (at(0) == 3)
			g.counters[in] = 0;
		else
			g.input_modes = at(1);
		return reply_frame(cmd, {at(0), at(1)});
	case 0x000E:
		return reply_frame(cmd, {0, std::chrono::steady_clock::now() < g.ir_busy_until ? uint8_t(1) : uint8_t(0)});
	case 0x800E:
		g.ir_busy_until = std::chrono::steady_clock::now() + 300ms;
		board_journal("db731t", "ir send %02X%02X%02X%02X", at(2), at(3), at(4), at(5));
		return reply_frame(cmd, bytes(d.begin(), d.end()));
	case 0x800F:
		return reply_frame(cmd, {0, 0});
	default:
		return {};
	}
}

/* Cuts request frames out of the byte stream, dropping what is none. */
void serve_port()
{
	bytes buf;
	uint8_t chunk[256];
	for (;;) {
		ssize_t n = board_read_master(g.master, chunk, sizeof chunk);
		if (n <= 0)
			exit(1);
		buf.insert(buf.end(), chunk, chunk + n);
		for (;;) {
			size_t skip = 0;
			while (skip < buf.size() && buf[skip] != 0xF1)
				skip++;
			if (skip) {
				board_journal("db731t", "rx dropped %s", hex(buf.data(), skip).c_str());
				buf.erase(buf.begin(), buf.begin() + static_cast<long>(skip));
			}
			if (buf.size() < 2)
				break;
			const size_t len = size_t(buf[1]) + 2;
			if (buf[1] < 3) {
				board_journal("db731t", "rx dropped %s", hex(buf.data(), 2).c_str());
				buf.erase(buf.begin(), buf.begin() + 2);
				continue;
			}
			if (buf.size() < len)
				break;
			bytes f(buf.begin(), buf.begin() + static_cast<long>(len));
			buf.erase(buf.begin(), buf.begin() + static_cast<long>(len));
			if (sum_of(f.data() + 1, len - 2) != f.back()) {
				board_journal("db731t", "rx %s (bad checksum)", hex(f.data(), f.size()).c_str());
				continue;
			}
			board_journal("db731t", "rx %s", hex(f.data(), f.size()).c_str());
			bytes r = answer((f[2] << 8) | f[3], bytes(f.begin() + 4, f.end() - 1));
			std::string fault;
			{
				std::lock_guard l(g.lock);
				fault = g.fault;
			}
			if (!r.empty())
				send_reply(std::move(r), fault);
		}
	}
}

std::string control(const std::string &text)
{
	std::istringstream in(text);
	std::string cmd;
	in >> cmd;
	std::lock_guard l(g.lock);
	if (cmd == "input" || cmd == "counter" || cmd == "frequency") {
		long n = -1, v = -1;
		in >> n >> v;
		if (!in || n < 0 || n > 15 || v < 0 || (cmd == "input" && v > 1))
			return "error: " + cmd + " N VALUE\n";
		if (cmd == "input")
			g.inputs = static_cast<uint16_t>(v ? g.inputs | (1u << n) : g.inputs & ~(1u << n));
		else if (cmd == "counter")
			g.counters[size_t(n)] = static_cast<uint32_t>(v);
		else
			g.frequencies[size_t(n)] = static_cast<uint32_t>(v);
		board_journal("db731t", "%s %ld set %ld", cmd.c_str(), n, v);
		return "ok\n";
	}
	if (cmd == "fault") {
		std::string k;
		in >> k;
		if (k != "slow" && k != "checksum" && k != "split" && k != "garbage" && k != "report" && k != "clear")
			return "error: fault slow|checksum|split|garbage|report|clear\n";
		g.fault = k == "clear" ? "none" : k;
		board_journal("db731t", "fault %s", g.fault.c_str());
		return "ok\n";
	}
	if (cmd == "show") {
		char b[256];
		snprintf(b, sizeof b,
			 "inputs=%04X\noutputs=%02X\ninput_modes=%02X\noutput_modes=%02X\npwm0=%d\npwm1=%d\n"
			 "counter0=%u\nfault=%s\nfirmware=1.2.3\n",
			 g.inputs, g.outputs, g.input_modes, g.output_modes, g.pwm_duty[0], g.pwm_duty[1],
			 g.counters[0], g.fault.c_str());
		return b;
	}
	return "error: unknown command (input, counter, frequency, fault, show)\n";
}

void serve_control(int sock)
{
	for (;;) {
		int c = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
		if (c < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;
		}
		std::string text;
		char b[512];
		ssize_t n;
		while (text.find('\n') == std::string::npos && text.size() < 4096 && (n = read(c, b, sizeof b)) > 0)
			text.append(b, static_cast<size_t>(n));
		std::string reply = control(text.substr(0, text.find('\n')));
		board_write_all(c, reply.data(), reply.size());
		close(c);
	}
}

bool socket_address(const std::string &path, sockaddr_un *a)
{
	*a = sockaddr_un{};
	a->sun_family = AF_UNIX;
	if (path.size() >= sizeof a->sun_path)
		return false;
	memcpy(a->sun_path, path.c_str(), path.size() + 1);
	return true;
}

int ctl_main(int argc, char **argv)
{
	if (argc < 4)
		return 2;
	std::string text;
	for (int i = 3; i < argc; i++)
		text += std::string(i > 3 ? " " : "") + argv[i];
	text += "\n";
	sockaddr_un a;
	int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (!socket_address(argv[2], &a) || s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
		fprintf(stderr, "board_db731t: no I/O board model at %s\n", argv[2]);
		return 1;
	}
	board_write_all(s, text.data(), text.size());
	shutdown(s, SHUT_WR);
	std::string reply;
	char b[512];
	ssize_t n;
	while ((n = read(s, b, sizeof b)) > 0)
		reply.append(b, static_cast<size_t>(n));
	close(s);
	const bool error = reply.rfind("error", 0) == 0;
	fputs(reply.c_str(), error ? stderr : stdout);
	return error ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc >= 2 && strcmp(argv[1], "ctl") == 0)
		return ctl_main(argc, argv);
	if (argc != 3) {
		fprintf(stderr, "usage: board_db731t DIR PORT\n       board_db731t ctl SOCKET COMMAND...\n");
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	const std::string dir = argv[1];
	const int port = atoi(argv[2]);
	int slave;
	std::string slave_path;
	if (board_open_model_pty("board_db731t", &g.master, &slave, &slave_path) < 0)
		return 1;
	const char *slave_name = slave_path.c_str();

	sockaddr_un a;
	const std::string sock_path = dir + "/db731t.sock";
	unlink(sock_path.c_str());
	int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (!socket_address(sock_path, &a) || sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
	    listen(sock, 8) < 0) {
		perror("board_db731t: control socket");
		return 1;
	}
	const std::string ready = dir + "/ttyS" + std::to_string(port);
	const std::string tmp = ready + ".tmp";
	FILE *f = fopen(tmp.c_str(), "w");
	if (!f || fprintf(f, "%s\n", slave_name) < 0 || fclose(f) != 0 || rename(tmp.c_str(), ready.c_str()) < 0) {
		perror("board_db731t: ready file");
		return 1;
	}
	board_journal("db731t", "ttyS%d I/O board on %s, firmware 1.2.3", port, slave_name);
	std::thread ctl(serve_control, sock);
	ctl.detach();
	serve_port();
	return 0;
}
