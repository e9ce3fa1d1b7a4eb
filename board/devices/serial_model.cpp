/*
 * Runs a serial device model on the master side of a pseudo-terminal, with a Unix socket beside it
 * for control. A model fills in its name and callbacks, opens the port, then enters the run loop.
 * That loop hands received bytes to on_rx, while a detached thread takes one command line per
 * connection and offers words it does not know to on_control. Both threads may send, so writes to
 * the master go through write_lock. The client end of the control socket is here too.
 */
#include "board/devices/serial_model.h"

#include "board/common/fd_io.h"
#include "board/common/journal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// Fails when the path and its terminating NUL do not fit in sun_path; a cut path would name
// another socket.
bool socket_address(const std::string &path, sockaddr_un *a)
{
	*a = {};
	a->sun_family = AF_UNIX;
	if (path.size() >= sizeof(a->sun_path))
		return false;
	memcpy(a->sun_path, path.c_str(), path.size() + 1);
	return true;
}

// Splits at spaces only; runs of spaces give no empty words, so callers may rely on w[0] being
// non-empty.
std::vector<std::string> split(const std::string &text)
{
	std::vector<std::string> w;
	size_t at = 0;
	while (at < text.size()) {
		size_t end = text.find(' ', at);
		if (end == std::string::npos)
			end = text.size();
		if (end > at)
			w.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	return w;
}

// Parses every argument before the first byte goes out, so a bad word sends nothing. "--gap" may
// stand anywhere and the last one holds for the whole command.
std::string send_command(serial_model &m, const std::vector<std::string> &w)
{
	std::vector<std::vector<uint8_t>> chunks;
	long gap_ms = 0;
	for (size_t i = 1; i < w.size(); i++) {
		// A "--gap" with no value after it falls through to the hex parser and is reported as not
		// hex.
		if (w[i] == "--gap" && i + 1 < w.size()) {
			char *end = nullptr;
			gap_ms = strtol(w[++i].c_str(), &end, 10);
			if (*end || gap_ms < 0 || gap_ms > 60000)
				return "error: bad gap " + w[i] + "\n";
			continue;
		}
		std::vector<uint8_t> b;
		if (!serial_model_parse_hex(w[i], &b))
			return "error: not hex: " + w[i] + "\n";
		chunks.push_back(std::move(b));
	}
	if (chunks.empty())
		return "error: nothing to send\n";
	for (size_t i = 0; i < chunks.size(); i++) {
		// The pause falls between chunks only: three chunks with a gap of 50 take two pauses, 100
		// ms.
		if (i && gap_ms)
			usleep(static_cast<useconds_t>(gap_ms) * 1000);
		if (!serial_model_send(m, chunks[i].data(), chunks[i].size()))
			return "error: the port is gone\n";
	}
	return "ok\n";
}

// The built-in commands are matched first, so a model cannot redefine "send". "line" and "quit"
// match only when alone; with further words they reach on_control.
std::string control(serial_model &m, const std::string &text)
{
	std::vector<std::string> w = split(text);
	if (w.empty() || (w.size() == 1 && w[0] == "line"))
		return serial_model_line(m) + "\n";
	if (w[0] == "send")
		return send_command(m, w);
	if (w.size() == 1 && w[0] == "quit") {
		/* A device that goes away: the port's user sees a hang-up. */
		board_journal(m.name.c_str(), "quits");
		// _exit ends the process without running static destructors, which the reading thread
		// could still be using.
		_exit(0);
	}
	if (m.on_control)
		if (auto reply = m.on_control(w))
			return *reply;
	return "error: unknown command " + w[0] + "\n";
}

// Serves one client at a time, so a "send" with long gaps holds up the next connection. A command
// ends at the newline, at end of input or once 256 KiB have come in; text after the newline is
// dropped.
void serve_control(serial_model *m)
{
	for (;;) {
		int c = accept4(m->control, nullptr, nullptr, SOCK_CLOEXEC);
		if (c < 0) {
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;
		}
		std::string text;
		char b[4096];
		ssize_t n;
		while (text.find('\n') == std::string::npos && text.size() < 256 * 1024 && (n = read(c, b, sizeof b)) > 0)
			text.append(b, static_cast<size_t>(n));
		std::string reply = control(*m, text.substr(0, text.find('\n')));
		board_write_all(c, reply.data(), reply.size());
		close(c);
	}
}

// speed_t values are codes that need not equal the rate, hence the table; a speed not listed gives
// 0.
int baud_of(speed_t s)
{
	static const std::pair<speed_t, int> rates[] = {
		{B300, 300},	   {B600, 600},	    {B1200, 1200},     {B2400, 2400},	  {B4800, 4800},
		{B9600, 9600},	   {B19200, 19200}, {B38400, 38400},   {B57600, 57600},	  {B115200, 115200},
		{B230400, 230400}, {B460800, 460800}, {B921600, 921600}, {B1500000, 1500000},
	};
	for (auto &[code, rate] : rates)
		if (code == s)
			return rate;
	return 0;
}

} // namespace

std::string serial_model_hex(const uint8_t *p, size_t n)
{
	std::string s;
	char b[4];
	for (size_t i = 0; i < n && i < 64; i++) {
		snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
		s += b;
	}
	if (n > 64)
		s += " ...";
	return s;
}

// Spaces are removed before pairing, so "e 110" reads as e1 10 too. Bytes are appended to out, and
// those before a bad pair stay there on failure.
bool serial_model_parse_hex(const std::string &text, std::vector<uint8_t> *out)
{
	std::string digits;
	for (char ch : text)
		if (ch != ' ')
			digits += ch;
	if (digits.empty() || digits.size() % 2)
		return false;
	for (size_t i = 0; i < digits.size(); i += 2) {
		char pair[3] = {digits[i], digits[i + 1], 0};
		char *end = nullptr;
		// strtoul alone would accept a sign, as in "+1", so both characters are checked first.
		if (!isxdigit(static_cast<unsigned char>(pair[0])) || !isxdigit(static_cast<unsigned char>(pair[1])))
			return false;
		out->push_back(static_cast<uint8_t>(strtoul(pair, &end, 16)));
	}
	return true;
}

// The ready file comes last and by rename: whoever sees it finds the whole slave path and a
// control socket already listening. Set m.name before the call, since the journal line uses it.
int serial_model_open(serial_model &m, const std::string &dir, int port)
{
	m.port = port;
	std::string slave_path;
	if (board_open_model_pty("serial model", &m.master, &m.slave, &slave_path) < 0)
		return -1;
	const char *slave_name = slave_path.c_str();

	std::string base = dir + "/ttyS" + std::to_string(port);
	sockaddr_un a;
	m.control = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	// A socket file left by an earlier run would make bind fail with "address in use".
	unlink((base + ".sock").c_str());
	if (!socket_address(base + ".sock", &a) || m.control < 0 ||
	    bind(m.control, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(m.control, 8) < 0) {
		perror("serial model: control socket");
		return -1;
	}
	std::string tmp = base + ".tmp";
	FILE *f = fopen(tmp.c_str(), "w");
	if (!f || fprintf(f, "%s\n", slave_name) < 0 || fclose(f) != 0 || rename(tmp.c_str(), base.c_str()) < 0) {
		perror("serial model: ready file");
		return -1;
	}
	board_journal(m.name.c_str(), "model on ttyS%d (%s)", port, slave_name);
	return 0;
}

// The lock covers the journal line as well, so chunks from two threads neither mix on the line nor
// appear in the journal in another order.
bool serial_model_send(serial_model &m, const uint8_t *data, size_t n)
{
	std::lock_guard l(m.write_lock);
	if (!board_write_all(m.master, data, n))
		return false;
	board_journal(m.name.c_str(), "tx %s", serial_model_hex(data, n).c_str());
	return true;
}

// Reads the settings through the slave held open here, which shares them with the port's user.
std::string serial_model_line(serial_model &m)
{
	termios t{};
	if (tcgetattr(m.slave, &t) < 0)
		return "error: no line settings";
	int bits = 5;
	switch (t.c_cflag & CSIZE) {
	case CS6: bits = 6; break;
	case CS7: bits = 7; break;
	case CS8: bits = 8; break;
	default: break;
	}
	char parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
	return "ttyS" + std::to_string(m.port) + " " + std::to_string(baud_of(cfgetospeed(&t))) + " " +
	       std::to_string(bits) + parity + ((t.c_cflag & CSTOPB) ? "2" : "1");
}

int serial_model_run(serial_model &m)
{
	// The thread is detached and keeps a pointer to m, so m must live until the process ends.
	std::thread(serve_control, &m).detach();
	uint8_t buf[4096];
	for (;;) {
		ssize_t n = board_read_master(m.master, buf, sizeof buf);
		if (n <= 0)
			return 1;
		const size_t len = static_cast<size_t>(n);
		board_journal(m.name.c_str(), "rx %s", serial_model_hex(buf, len).c_str());
		if (m.on_rx)
			m.on_rx(buf, len);
	}
}

int serial_model_ctl(const char *socket_path, int argc, char **argv)
{
	std::string text;
	for (int i = 0; i < argc; i++)
		text += std::string(i ? " " : "") + argv[i];
	text += "\n";
	sockaddr_un a;
	int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (s < 0 || !socket_address(socket_path, &a) || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
		fprintf(stderr, "no serial device model at %s\n", socket_path);
		return 1;
	}
	board_write_all(s, text.data(), text.size());
	// Ends the input for the model while leaving the reply direction open; the reply is complete
	// when the model closes the connection.
	shutdown(s, SHUT_WR);
	std::string reply;
	char b[512];
	ssize_t n;
	while ((n = read(s, b, sizeof b)) > 0)
		reply.append(b, static_cast<size_t>(n));
	close(s);
	bool error = reply.rfind("error", 0) == 0;
	fputs(reply.c_str(), error ? stderr : stdout);
	return error ? 1 : 0;
}
