/*
 * amba_ir.cpp - /dev/amba_ir, the IR remote receiver (platform/amba_ir.h).
 * A code injected by board/ctl ir reaches every open of the device but the
 * injecting one, each keeping its own queue, so codes sent while nobody
 * listens are lost as on the device. Every injection is journaled
 * ("amba_ir code <text>", CR and LF shown as \r and \n).
 */
#include "board/boardd/boardd.h"
#include "board/common/journal.h"
#include "platform/amba_ir.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <string>

namespace {

/* Codes not read yet, per open; beyond this the oldest is dropped. */
constexpr size_t queue_max = 64;

struct ir_open {
	std::deque<std::string> codes;
};

/* Guarded by the chip lock. */
std::set<board_file *> opens;

ir_open &queue_of(board_file *f) { return *static_cast<ir_open *>(f->priv); }

int ir_device_open(board_call &c, const char *, int)
{
	c.file->priv = new ir_open;
	opens.insert(c.file);
	return 0;
}

void ir_device_release(board_file *f)
{
	opens.erase(f);
	delete static_cast<ir_open *>(f->priv);
	f->priv = nullptr;
}

std::string printable(const std::string &text)
{
	std::string out;
	for (unsigned char ch : text) {
		if (ch == '\r')
			out += "\\r";
		else if (ch == '\n')
			out += "\\n";
		else if (ch < 0x20 || ch > 0x7E)
			out += '.';
		else
			out += static_cast<char>(ch);
	}
	return out;
}

long ir_device_ioctl(board_call &c, uint64_t request, uint64_t, std::vector<uint8_t> &arg)
{
	if (request != AMBA_IR_IOC_INJECT)
		return -ENOTTY;
	if (arg.size() != sizeof(amba_ir_inject))
		return -EINVAL;
	amba_ir_inject in;
	memcpy(&in, arg.data(), sizeof in);
	if (in.length == 0 || in.length > AMBA_IR_LINE_MAX)
		return -EINVAL;
	const std::string text(in.text, in.length);
	int listeners = 0;
	for (board_file *f : opens) {
		if (f == c.file)
			continue;
		ir_open &q = queue_of(f);
		if (q.codes.size() == queue_max)
			q.codes.pop_front();
		q.codes.push_back(text);
		listeners++;
	}
	board_journal("boardd", "amba_ir code %s to %d", printable(text).c_str(), listeners);
	board_notify();
	return 0;
}

long ir_device_read(board_call &c, std::span<uint8_t> buf)
{
	ir_open &q = queue_of(c.file);
	if (q.codes.empty()) {
		if (c.file->flags & O_NONBLOCK)
			return -EAGAIN;
		const int r = board_wait(c, -1, [&q] { return !q.codes.empty(); });
		if (r < 0)
			return r;
	}
	const std::string line = std::move(q.codes.front());
	q.codes.pop_front();
	const size_t n = std::min(buf.size(), line.size());
	std::copy_n(line.begin(), n, buf.begin());
	return static_cast<long>(n);
}

short ir_device_poll(board_file *f, short)
{
	return queue_of(f).codes.empty() ? 0 : POLLIN | POLLRDNORM;
}

} // namespace

extern const board_device board_amba_ir_device;
const board_device board_amba_ir_device = {
	.name = "amba_ir",
	.open = ir_device_open,
	.release = ir_device_release,
	.ioctl = ir_device_ioctl,
	.read = ir_device_read,
	.write = nullptr,
	.poll = ir_device_poll,
	.mmap = nullptr,
};
