/*
 * boardd.cpp - the request core of the simulated chip: the chip lock and its
 * open files, request decoding and dispatch to the device models.
 *
 * Sections: chip state; waiting; registry lookup; decoding; operations;
 * dispatch and disconnect.
 */
#include "board/boardd/boardd.h"

#include "board/common/journal.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <unistd.h>
#include <unordered_map>

namespace {

/* ---- chip state ---- */

struct chip {
	std::mutex lock;
	// Signalled by board_notify; every board_wait sleeps on it and tests its own condition again
	// after waking.
	std::condition_variable changed;
	bool stopping = false;
	uint64_t next_token = 0;
	// Owns the open files. Connections keep plain pointers to them, which stay valid when the map
	// grows because each file is allocated separately.
	std::unordered_map<uint64_t, std::unique_ptr<board_file>> files;
};

chip g;

// Call with the chip lock held. Zero means not seeded yet; the |1 keeps the seed nonzero, and the
// shift leaves 1,048,576 tokens between neighbouring seeds. A random 4 becomes 5 << 20 =
// 5,242,880.
uint64_t new_token()
{
	/* Random start: a token of an earlier boardd never names a new file. */
	if (g.next_token == 0)
		g.next_token = (std::random_device{}() | 1ull) << 20;
	return g.next_token++;
}

board_file *find_token(uint64_t token)
{
	auto it = g.files.find(token);
	return it == g.files.end() ? nullptr : it->second.get();
}

/* ---- waiting ---- */

bool client_hung_up(int fd)
{
	if (fd < 0)
		return false;
	// POLLRDHUP reports a peer that closed its sending side; the zero timeout makes this a look,
	// not a wait.
	pollfd p{fd, POLLRDHUP, 0};
	return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

} // namespace

// Called with c.lock held. The lock is released while sleeping so that other requests can change
// the state, hence anything read before the call may be stale after it. Returns 0, -EIO or
// -ETIMEDOUT; a negative timeout_ms waits without a deadline.
int board_wait(board_call &c, int timeout_ms, const std::function<bool()> &ready)
{
	using clock = std::chrono::steady_clock;
	/* Wakes now and then to notice a client that went away meanwhile. */
	constexpr auto tick = std::chrono::milliseconds(200);
	auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
	for (;;) {
		// Tested first, so a zero timeout still gets one look and a condition that is met wins
		// over a deadline that has passed.
		if (ready())
			return 0;
		/* The device is going away under the caller, as when a driver
		 * is unloaded: EIO, which callers do not retry as they would EINTR. */
		if (g.stopping || client_hung_up(c.conn_fd))
			return -EIO;
		auto now = clock::now();
		if (timeout_ms >= 0 && now >= deadline)
			return -ETIMEDOUT;
		// A 500 ms timeout sleeps at most 200, 200 and then 100 ms; an early or spurious wake-up
		// just goes round the loop again.
		auto step = timeout_ms < 0 ? tick : std::min<clock::duration>(tick, deadline - now);
		g.changed.wait_for(c.lock, step);
	}
}

void board_notify()
{
	g.changed.notify_all();
}

std::mutex &board_chip_lock()
{
	return g.lock;
}

bool board_stopping()
{
	return g.stopping;
}

void boardd_stop()
{
	{
		std::lock_guard<std::mutex> l(g.lock);
		g.stopping = true;
	}
	board_notify();
}

/* ---- decoding ---- */

int boardd_decode(std::span<const uint8_t> msg, plat_req *req, std::span<const uint8_t> *payload,
		  const char **why)
{
	// Sets the reason for the journal and returns the negative errno; on success *why is left
	// untouched.
	auto fail = [why](int err, const char *text) {
		*why = text;
		return -err;
	};
	if (msg.size() < sizeof(plat_req))
		return fail(EPROTO, "short header");
	// Copied, since the message bytes need not be aligned for plat_req. The payload, in contrast,
	// is a view into msg and lives only as long as it does.
	memcpy(req, msg.data(), sizeof(plat_req));
	*payload = msg.subspan(sizeof(plat_req));
	if (req->magic != PLAT_REQ_MAGIC)
		return fail(EPROTO, "bad magic");
	if (req->len != payload->size() || req->len > PLAT_MAX_PAYLOAD)
		return fail(EPROTO, "length mismatch");
	if (req->flags != 0)
		return fail(EPROTO, "unknown flags");

	switch (req->op) {
	case PLAT_OP_OPEN:
		// The path comes without a terminator. An embedded NUL is refused because it would cut the
		// path short wherever it is used as a C string.
		if (payload->empty() || payload->size() >= PATH_MAX || (*payload)[0] != '/' ||
		    memchr(payload->data(), 0, payload->size()))
			return fail(EINVAL, "bad path");
		return 0;
	case PLAT_OP_ATTACH:
		return payload->empty() ? 0 : fail(EPROTO, "attach with payload");
	case PLAT_OP_IOCTL:
		/* The kernel takes request codes as 32-bit numbers. */
		if (req->request > UINT32_MAX)
			return fail(EINVAL, "bad request code");
		// The size encoded in the request is an upper limit: for 8 bytes, a payload of 4 passes
		// and is padded by op_ioctl, while 12 is refused.
		if (_IOC_SIZE(req->request) && payload->size() > _IOC_SIZE(req->request))
			return fail(EINVAL, "ioctl data longer than its request");
		return 0;
	case PLAT_OP_READ:
		if (!payload->empty() || req->value > PLAT_MAX_PAYLOAD)
			return fail(EINVAL, "bad read count");
		return 0;
	case PLAT_OP_WRITE:
		return 0;
	case PLAT_OP_POLL:
		if (payload->size() % sizeof(plat_poll_entry) ||
		    payload->size() / sizeof(plat_poll_entry) > PLAT_MAX_POLL)
			return fail(EINVAL, "bad poll list");
		return 0;
	case PLAT_OP_MMAP:
		if (!payload->empty() || req->length == 0 || req->length > SIZE_MAX / 2)
			return fail(EINVAL, "bad mmap length");
		return 0;
	default:
		return fail(EPROTO, "unknown operation");
	}
}

namespace {

/* ---- operations ---- */

long op_open(board_conn &c, std::unique_lock<std::mutex> &lk, const plat_req &req,
	     std::span<const uint8_t> payload, board_reply &out)
{
	if (c.file)
		return -EINVAL;
	std::string path(reinterpret_cast<const char *>(payload.data()), payload.size());
	const board_device *dev = board_device_find(path);
	if (!dev) {
		board_journal("boardd", "open %s: no such device", path.c_str());
		return -ENODEV;
	}
	// Held locally until the model accepts the open. If the model fails, the file is freed here
	// without a call to release, so a model's open has to undo its own work before returning an
	// error.
	auto f = std::make_unique<board_file>(board_file{dev, path, req.arg_int, new_token(), 1, nullptr});
	board_call call{f.get(), lk, c.fd};
	if (dev->open) {
		int r = dev->open(call, path.c_str(), req.arg_int);
		if (r < 0) {
			board_journal("boardd", "open %s: %s", path.c_str(), strerror(-r));
			return r;
		}
	}
	board_journal("boardd", "open %s", path.c_str());
	// Pointer and token are taken before ownership moves into g.files.
	c.file = f.get();
	out.hdr.value = f->token;
	g.files.emplace(f->token, std::move(f));
	return 0;
}

long op_attach(board_conn &c, const plat_req &req)
{
	if (c.file)
		return -EINVAL;
	board_file *f = find_token(req.value);
	if (!f)
		return -EBADF;
	// The file is now shared between connections; boardd_disconnect releases it when the last
	// holder goes.
	f->holders++;
	c.file = f;
	return 0;
}

long op_ioctl(board_call &call, const plat_req &req, std::span<const uint8_t> payload, board_reply &out)
{
	const board_device *dev = call.file->dev;
	if (!dev->ioctl)
		return -ENOTTY;
	std::vector<uint8_t> arg(payload.begin(), payload.end());
	// Pads with zeros, so the model sees an argument of at least the size the request encodes.
	if (arg.size() < _IOC_SIZE(req.request))
		arg.resize(_IOC_SIZE(req.request));
	long r = dev->ioctl(call, req.request, req.value, arg);
	// Only a pure _IOC_WRITE request returns no data; codes without a direction send the argument
	// back too.
	if (r >= 0 && _IOC_DIR(req.request) != _IOC_WRITE)
		out.payload = std::move(arg);
	return r;
}

long op_read(board_call &call, const plat_req &req, board_reply &out)
{
	if (!call.file->dev->read)
		return -EINVAL;
	// Answered here, so an empty read neither waits in the model nor consumes anything.
	if (req.value == 0)
		return 0;
	out.payload.resize(req.value);
	long r = call.file->dev->read(call, out.payload);
	// Trims the reply to what was read: 17 bytes of 100 asked give a payload and a result of 17.
	out.payload.resize(r > 0 ? std::min<size_t>(r, req.value) : 0);
	return r < 0 ? r : static_cast<long>(out.payload.size());
}

long op_write(board_call &call, std::span<const uint8_t> payload)
{
	if (!call.file->dev->write)
		return -EINVAL;
	long r = call.file->dev->write(call, payload);
	return r < 0 ? r : std::min<long>(r, payload.size());
}

short poll_one(const plat_poll_entry &e)
{
	board_file *f = find_token(e.token);
	if (!f)
		return POLLNVAL;
	// A device without a poll handler counts as ready for reading and writing.
	short ready = f->dev->poll ? f->dev->poll(f, e.events) : (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM);
	// Error bits are reported even when the caller did not ask for them, as poll(2) does.
	return ready & (e.events | POLLERR | POLLHUP | POLLNVAL);
}

long op_poll(board_call &call, const plat_req &req, std::span<const uint8_t> payload, board_reply &out)
{
	std::vector<plat_poll_entry> entries(payload.size() / sizeof(plat_poll_entry));
	if (!entries.empty())
		memcpy(entries.data(), payload.data(), entries.size() * sizeof(plat_poll_entry));
	std::vector<int16_t> revents(entries.size());
	long count = 0;
	// Runs again at each wake-up and looks the tokens up anew, so a file closed during the wait
	// turns into POLLNVAL instead of a dangling pointer.
	auto any_ready = [&] {
		count = 0;
		for (size_t i = 0; i < entries.size(); i++)
			count += (revents[i] = poll_one(entries[i])) != 0;
		return count > 0;
	};
	int r = board_wait(call, req.arg_int, any_ready);
	// A timeout is a normal result: count 0 and a zeroed revents for each entry.
	if (r < 0 && r != -ETIMEDOUT)
		return r;
	out.payload.assign(reinterpret_cast<const uint8_t *>(revents.data()),
			   reinterpret_cast<const uint8_t *>(revents.data() + revents.size()));
	return count;
}

long op_mmap(board_call &call, const plat_req &req, board_reply &out)
{
	if (!call.file->dev->mmap)
		return -ENODEV;
	board_map map{-1, 0};
	int r = call.file->dev->mmap(call, req.value, req.length, req.arg_int, &map);
	if (r < 0)
		return r;
	/* A copy of our own, so the model may drop its memory meanwhile. */
	out.fd = fcntl(map.fd, F_DUPFD_CLOEXEC, 0);
	if (out.fd < 0)
		return -errno;
	out.hdr.flags = PLAT_REPLY_FD;
	out.hdr.value = map.offset;
	return 0;
}

} // namespace

/* ---- dispatch and disconnect ---- */

void boardd_handle(board_conn &c, std::span<const uint8_t> msg, board_reply &out)
{
	out.hdr = plat_reply{};
	out.hdr.magic = PLAT_REPLY_MAGIC;
	out.payload.clear();
	out.fd = -1;

	plat_req req{};
	std::span<const uint8_t> payload;
	const char *why = nullptr;
	// Decoding touches no chip state, so it runs before the lock is taken.
	long r = boardd_decode(msg, &req, &payload, &why);
	out.hdr.op = req.op;
	if (r < 0) {
		// Journaled once per connection, so a client repeating bad requests cannot flood the
		// journal.
		if (!c.warned)
			board_journal("boardd", "bad request (%s)%s", why,
				      c.file ? (" on " + c.file->path).c_str() : "");
		c.warned = true;
	} else {
		// Held for the whole operation, so models run one at a time except while one sleeps in
		// board_wait.
		std::unique_lock<std::mutex> lk(g.lock);
		board_call call{c.file, lk, c.fd};
		// Open and attach give the connection its file, and poll names its files by token.
		bool needs_file = req.op != PLAT_OP_OPEN && req.op != PLAT_OP_ATTACH && req.op != PLAT_OP_POLL;
		if (needs_file && !c.file)
			r = -EBADF;
		else if (req.op == PLAT_OP_OPEN)
			r = op_open(c, lk, req, payload, out);
		else if (req.op == PLAT_OP_ATTACH)
			r = op_attach(c, req);
		else if (req.op == PLAT_OP_IOCTL)
			r = op_ioctl(call, req, payload, out);
		else if (req.op == PLAT_OP_READ)
			r = op_read(call, req, out);
		else if (req.op == PLAT_OP_WRITE)
			r = op_write(call, payload);
		else if (req.op == PLAT_OP_POLL)
			r = op_poll(call, req, payload, out);
		else
			r = op_mmap(call, req, out);
	}
	// Operations return negative errno values; the reply carries -1 and the positive code, and
	// drops any payload or descriptor already set.
	if (r < 0) {
		out.hdr.result = -1;
		out.hdr.error = static_cast<int32_t>(-r);
		out.hdr.flags = 0;
		out.payload.clear();
		if (out.fd >= 0)
			close(out.fd);
		out.fd = -1;
	} else {
		out.hdr.result = r;
	}
	out.hdr.len = static_cast<uint32_t>(out.payload.size());
}

void boardd_disconnect(board_conn &c)
{
	if (!c.file)
		return;
	std::unique_lock<std::mutex> lk(g.lock);
	board_file *f = c.file;
	// Cleared so that a second call for the same connection does nothing.
	c.file = nullptr;
	if (--f->holders > 0)
		return;
	// The model must let go of the file before the erase below frees it.
	if (f->dev->release)
		f->dev->release(f);
	board_journal("boardd", "close %s", f->path.c_str());
	g.files.erase(f->token);
	// Unlocked first, so the woken waiters can take the lock at once.
	lk.unlock();
	/* Pollers of this file now see POLLNVAL. */
	board_notify();
}
