/*
 * platform_board.cpp - the board back end: a client of boardd for the
 * served devices, the system calls for everything else.
 *
 * Sections: served paths; ioctl codecs; connections and the exchange of one
 * request; the table of open devices; the back-end functions; the clock;
 * the image middleware.
 *
 * Each open device is a record holding its boardd token and a small pool of
 * connections to boardd bound to it. The first connection's descriptor is
 * the one handed to the caller. A call borrows an idle connection, or makes
 * and attaches a new one when all are busy (a thread blocked in a read must
 * not hold up an ioctl of another thread on the same descriptor).
 */
#include "platform/platform.h"
#include "platform/plat_proto.h"
#include "platform/ambad.h"
#include "platform/board_bus.h"
#include "platform/board_video.h"
#include "platform/iav.h"
#include "platform/mw.h"

#include "board/common/journal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sched.h>
#include <unistd.h>
#include <unordered_map>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <vector>

namespace {

/* ---- served paths ---- */

struct served_path {
	std::string_view path;
	bool prefix; /* a family: /dev/i2c-0, /dev/i2c-1, ... */
};

const served_path served_paths[] = {
	{"/dev/iav", false},
	{"/dev/ambad", false},
	{"/dev/amb_lens", false},
	{"/dev/amba_ir", false},
	{"/dev/spidev", true},
	{"/dev/i2c-", true},
	{"/proc/ambarella/vin0_idsp", false},
	{"/dev/board-test", false}, /* boardd's test device */
};

bool is_served(std::string_view path)
{
	for (const served_path &s : served_paths)
		if (s.prefix ? path.size() > s.path.size() && path.starts_with(s.path) : path == s.path)
			return true;
	return false;
}

/* ---- ioctl codecs ----
 * Requests are packed by their _IOC encoding. A request whose argument holds
 * pointers needs a row here: encode appends the bytes boardd needs, decode
 * writes the reply's bytes back through the argument. */
struct ioctl_codec {
	bool (*match)(unsigned long request);
	int (*encode)(unsigned long request, unsigned long arg, std::vector<uint8_t> &out);
	int (*decode)(unsigned long request, unsigned long arg, std::span<const uint8_t> in);
	size_t reply_max; /* largest reply payload */
};

/* i2c-dev I2C_RDWR (board_bus.h). */
bool i2c_rdwr_match(unsigned long request)
{
	return request == I2C_RDWR;
}

int i2c_rdwr_encode(unsigned long, unsigned long arg, std::vector<uint8_t> &out)
{
	auto *rw = reinterpret_cast<const i2c_rdwr_ioctl_data *>(arg);
	if (!rw || !rw->msgs || rw->nmsgs == 0 || rw->nmsgs > BOARD_I2C_MAX_MSGS) {
		errno = EINVAL;
		return -1;
	}
	auto put = [&out](const void *p, size_t n) {
		out.insert(out.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
	};
	uint32_t count = rw->nmsgs;
	put(&count, sizeof(count));
	size_t rx = 0;
	for (uint32_t i = 0; i < count; i++) {
		const i2c_msg &m = rw->msgs[i];
		if (m.len > BOARD_BUS_MAX_BYTES || (m.len && !m.buf)) {
			errno = EINVAL;
			return -1;
		}
		board_i2c_wire_msg w{m.addr, m.flags, m.len, 0};
		put(&w, sizeof(w));
		if (m.flags & I2C_M_RD)
			rx += m.len;
	}
	for (uint32_t i = 0; i < count; i++)
		if (!(rw->msgs[i].flags & I2C_M_RD))
			put(rw->msgs[i].buf, rw->msgs[i].len);
	if (out.size() > PLAT_MAX_PAYLOAD || rx > PLAT_MAX_PAYLOAD) {
		errno = EINVAL;
		return -1;
	}
	return 0;
}

int i2c_rdwr_decode(unsigned long, unsigned long arg, std::span<const uint8_t> in)
{
	auto *rw = reinterpret_cast<const i2c_rdwr_ioctl_data *>(arg);
	size_t at = 0;
	for (uint32_t i = 0; i < rw->nmsgs; i++) {
		const i2c_msg &m = rw->msgs[i];
		if (!(m.flags & I2C_M_RD))
			continue;
		if (m.len > in.size() - at) {
			errno = EIO;
			return -1;
		}
		memcpy(m.buf, in.data() + at, m.len);
		at += m.len;
	}
	return 0;
}

/* spidev SPI_IOC_MESSAGE(n) (board_bus.h). */
bool spi_message_match(unsigned long request)
{
	return _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE &&
	       _IOC_SIZE(request) % sizeof(spi_ioc_transfer) == 0;
}

int spi_message_encode(unsigned long request, unsigned long arg, std::vector<uint8_t> &out)
{
	auto *x = reinterpret_cast<const spi_ioc_transfer *>(arg);
	uint32_t count = static_cast<uint32_t>(_IOC_SIZE(request) / sizeof(spi_ioc_transfer));
	if (!x || count == 0 || count > BOARD_SPI_MAX_XFERS) {
		errno = EINVAL;
		return -1;
	}
	auto put = [&out](const void *p, size_t n) {
		out.insert(out.end(), static_cast<const uint8_t *>(p), static_cast<const uint8_t *>(p) + n);
	};
	put(&count, sizeof(count));
	size_t rx = 0;
	for (uint32_t i = 0; i < count; i++) {
		if (x[i].len > BOARD_BUS_MAX_BYTES) {
			errno = EMSGSIZE;
			return -1;
		}
		board_spi_wire_xfer w{};
		w.len = x[i].len;
		w.speed_hz = x[i].speed_hz;
		w.delay_usecs = x[i].delay_usecs;
		w.bits_per_word = x[i].bits_per_word;
		w.cs_change = x[i].cs_change;
		w.has_tx = x[i].tx_buf != 0;
		w.has_rx = x[i].rx_buf != 0;
		put(&w, sizeof(w));
		if (w.has_rx)
			rx += w.len;
	}
	for (uint32_t i = 0; i < count; i++)
		if (x[i].tx_buf)
			put(reinterpret_cast<const void *>(static_cast<uintptr_t>(x[i].tx_buf)), x[i].len);
	if (out.size() > PLAT_MAX_PAYLOAD || rx > PLAT_MAX_PAYLOAD) {
		errno = EMSGSIZE;
		return -1;
	}
	return 0;
}

int spi_message_decode(unsigned long request, unsigned long arg, std::span<const uint8_t> in)
{
	auto *x = reinterpret_cast<const spi_ioc_transfer *>(arg);
	size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
	size_t at = 0;
	for (size_t i = 0; i < count; i++) {
		if (!x[i].rx_buf)
			continue;
		if (x[i].len > in.size() - at) {
			errno = EIO;
			return -1;
		}
		memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(x[i].rx_buf)), in.data() + at, x[i].len);
		at += x[i].len;
	}
	return 0;
}

/* /dev/ambad's pin read: read-only by its code, yet it carries the pin. */
bool ambad_get_match(unsigned long request)
{
	return request == AMBAD_IOC_GPIO_GET;
}

int ambad_get_encode(unsigned long, unsigned long arg, std::vector<uint8_t> &out)
{
	auto *p = reinterpret_cast<const uint8_t *>(arg);
	out.assign(p, p + sizeof(ambad_gpio));
	return 0;
}

int ambad_get_decode(unsigned long, unsigned long arg, std::span<const uint8_t> in)
{
	if (in.size() != sizeof(ambad_gpio)) {
		errno = EIO;
		return -1;
	}
	memcpy(reinterpret_cast<void *>(arg), in.data(), in.size());
	return 0;
}

/* The lens P-iris position: the argument is the position itself. */
constexpr unsigned long piris_set_pos = 0x40047000;

bool piris_match(unsigned long request)
{
	return request == piris_set_pos;
}

int piris_encode(unsigned long, unsigned long arg, std::vector<uint8_t> &out)
{
	const auto v = static_cast<int32_t>(arg);
	const auto *b = reinterpret_cast<const uint8_t *>(&v);
	out.assign(b, b + sizeof(v));
	return 0;
}

int piris_decode(unsigned long, unsigned long, std::span<const uint8_t>)
{
	return 0;
}

const std::array<ioctl_codec, 4> ioctl_codecs{{
	{i2c_rdwr_match, i2c_rdwr_encode, i2c_rdwr_decode, PLAT_MAX_PAYLOAD},
	{spi_message_match, spi_message_encode, spi_message_decode, PLAT_MAX_PAYLOAD},
	{ambad_get_match, ambad_get_encode, ambad_get_decode, sizeof(ambad_gpio)},
	{piris_match, piris_encode, piris_decode, 0},
}};

const ioctl_codec *find_codec(unsigned long request)
{
	for (const ioctl_codec &c : ioctl_codecs)
		if (c.match(request))
			return &c;
	return nullptr;
}

/* ---- connections ---- */

std::string socket_path()
{
	const char *env = getenv(PLAT_BOARDD_SOCKET_ENV);
	return env && *env ? env : PLAT_BOARDD_SOCKET;
}

/* A new connection to boardd, or -1 with errno (ENOENT: boardd is not
 * listening). */
int connect_boardd(bool cloexec)
{
	std::string path = socket_path();
	sockaddr_un sa{};
	sa.sun_family = AF_UNIX;
	if (path.size() >= sizeof(sa.sun_path)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	memcpy(sa.sun_path, path.c_str(), path.size() + 1);
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | (cloexec ? SOCK_CLOEXEC : 0), 0);
	if (fd < 0)
		return -1;
	if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) < 0) {
		int err = errno;
		close(fd);
		errno = (err == ECONNREFUSED || err == ENOENT || err == ENOTDIR) ? ENOENT : err;
		return -1;
	}
	return fd;
}

plat_req make_req(plat_op op)
{
	plat_req r{};
	r.magic = PLAT_REQ_MAGIC;
	r.op = op;
	return r;
}

/* Sends one request and reads its reply; the reply payload is scattered into
 * `in` (rep.len tells how much arrived). A descriptor sent with the reply is
 * stored in *fd_out when asked for, else closed. Returns 0, or -1 with errno
 * EIO when the connection failed (the connection is then unusable). */
int exchange(int conn, plat_req req, std::span<const uint8_t> out, plat_reply &rep,
	     std::span<uint8_t> in, int *fd_out = nullptr)
{
	req.len = static_cast<uint32_t>(out.size());
	iovec siov[2] = {{&req, sizeof(req)}, {const_cast<uint8_t *>(out.data()), out.size()}};
	msghdr smsg{};
	smsg.msg_iov = siov;
	smsg.msg_iovlen = out.empty() ? 1 : 2;
	ssize_t n;
	do
		n = sendmsg(conn, &smsg, MSG_NOSIGNAL);
	while (n < 0 && errno == EINTR);
	if (n != static_cast<ssize_t>(sizeof(req) + out.size())) {
		errno = EIO;
		return -1;
	}

	iovec riov[2] = {{&rep, sizeof(rep)}, {in.data(), in.size()}};
	alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))];
	msghdr rmsg{};
	rmsg.msg_iov = riov;
	rmsg.msg_iovlen = in.empty() ? 1 : 2;
	rmsg.msg_control = cbuf;
	rmsg.msg_controllen = sizeof(cbuf);
	do
		n = recvmsg(conn, &rmsg, MSG_CMSG_CLOEXEC);
	while (n < 0 && errno == EINTR);

	int fd = -1;
	for (cmsghdr *c = CMSG_FIRSTHDR(&rmsg); c; c = CMSG_NXTHDR(&rmsg, c))
		if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
		    c->cmsg_len == CMSG_LEN(sizeof(int)))
			memcpy(&fd, CMSG_DATA(c), sizeof(int));
	bool ok = n >= static_cast<ssize_t>(sizeof(rep)) && !(rmsg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
		  rep.magic == PLAT_REPLY_MAGIC && rep.op == req.op &&
		  rep.len == static_cast<size_t>(n) - sizeof(rep);
	if (ok && fd_out && fd >= 0) {
		*fd_out = fd;
		fd = -1;
	}
	if (fd >= 0)
		close(fd);
	if (!ok) {
		errno = EIO;
		return -1;
	}
	return 0;
}

/* The call's result: rep.result, with errno set when it is -1. */
int64_t reply_result(const plat_reply &rep)
{
	if (rep.result < 0) {
		errno = rep.error > 0 ? rep.error : EIO;
		return -1;
	}
	return rep.result;
}

/* ---- open devices ---- */

struct board_file {
	int primary = -1;    /* the caller's descriptor, a connection too */
	uint64_t token = 0;  /* boardd's name of the open file */
	std::mutex lock;     /* guards the fields below */
	std::vector<int> idle;
	bool closed = false; /* dev_close ran; busy connections close when returned */
	/* /dev/iav: boardd's status page (board_video.h), mapped on first use;
	 * nullptr when it could not be, and the requests then go to boardd. */
	bool video = false;
	std::once_flag status_once;
	const board_video_status *status = nullptr;

	board_file() = default;
	board_file(const board_file &) = delete;
	board_file &operator=(const board_file &) = delete;
	~board_file()
	{
		if (status)
			munmap(const_cast<board_video_status *>(status), BOARD_VIDEO_STATUS_LENGTH);
	}
};

/* Extra idle connections kept per device beyond the primary one. */
constexpr size_t max_idle_extra = 4;

std::mutex g_files_lock;
std::unordered_map<int, std::shared_ptr<board_file>> g_files;

std::shared_ptr<board_file> find_file(int fd)
{
	std::lock_guard<std::mutex> g(g_files_lock);
	auto it = g_files.find(fd);
	return it == g_files.end() ? nullptr : it->second;
}

/* Borrows a connection bound to f, or -1 with errno. */
int acquire(board_file &f)
{
	{
		std::lock_guard<std::mutex> g(f.lock);
		if (f.closed) {
			errno = EBADF;
			return -1;
		}
		if (!f.idle.empty()) {
			int c = f.idle.back();
			f.idle.pop_back();
			return c;
		}
	}
	int c = connect_boardd(true);
	if (c < 0) {
		errno = EIO;
		return -1;
	}
	plat_req req = make_req(PLAT_OP_ATTACH);
	req.value = f.token;
	plat_reply rep;
	if (exchange(c, req, {}, rep, {}) < 0 || reply_result(rep) < 0) {
		close(c);
		errno = EIO;
		return -1;
	}
	return c;
}

/* Gives a borrowed connection back; `broken` after a failed exchange. */
void release(board_file &f, int c, bool broken)
{
	std::unique_lock<std::mutex> g(f.lock);
	/* The primary keeps its number until dev_close, so it never goes away here. */
	if (c == f.primary && !f.closed) {
		f.idle.push_back(c);
		return;
	}
	if (f.closed || broken || f.idle.size() > max_idle_extra) {
		g.unlock();
		close(c);
		return;
	}
	f.idle.push_back(c);
}

/* One request on a borrowed connection of f. */
int file_exchange(board_file &f, const plat_req &req, std::span<const uint8_t> out, plat_reply &rep,
		  std::span<uint8_t> in, int *fd_out = nullptr)
{
	int c = acquire(f);
	if (c < 0)
		return -1;
	int r = exchange(c, req, out, rep, in, fd_out);
	int err = errno;
	release(f, c, r < 0);
	errno = err;
	return r;
}

/* ---- back-end functions ---- */

int board_open(const char *path, int flags, mode_t mode)
{
	if (path == nullptr || !is_served(path))
		return plat_device_ops.open(path, flags, mode);

	int c = connect_boardd(flags & O_CLOEXEC);
	if (c < 0)
		return -1;
	plat_req req = make_req(PLAT_OP_OPEN);
	req.arg_int = flags;
	plat_reply rep;
	if (exchange(c, req, {reinterpret_cast<const uint8_t *>(path), strlen(path)}, rep, {}) < 0 ||
	    reply_result(rep) < 0) {
		int err = errno;
		close(c);
		errno = err;
		return -1;
	}
	auto f = std::make_shared<board_file>();
	f->primary = c;
	f->token = rep.value;
	f->video = std::string_view(path) == IAV_DEVICE;
	f->idle.push_back(c);
	std::lock_guard<std::mutex> g(g_files_lock);
	g_files[c] = std::move(f);
	return c;
}

int board_close(int fd)
{
	std::shared_ptr<board_file> f;
	{
		std::lock_guard<std::mutex> g(g_files_lock);
		auto it = g_files.find(fd);
		if (it == g_files.end())
			return plat_device_ops.close(fd);
		f = std::move(it->second);
		g_files.erase(it);
	}
	std::vector<int> conns;
	{
		std::lock_guard<std::mutex> g(f->lock);
		f->closed = true;
		conns.swap(f->idle);
	}
	/* boardd drops a connection's hold on the file when it reads the end of
	 * the stream, then closes; waiting for that makes close synchronous. */
	for (int c : conns)
		shutdown(c, SHUT_WR);
	for (int c : conns) {
		char b;
		ssize_t n;
		do
			n = recv(c, &b, 1, 0);
		while (n > 0 || (n < 0 && errno == EINTR));
		close(c);
	}
	return 0;
}

/* ---- requests answered from boardd's status page ----
 * camd's frame reader asks each stream's state before every frame and its
 * 3A loop polls the statistics every few milliseconds; boardd keeps what
 * those requests return on the page, so they cost no round trip. */

void *map_served(board_file &f, void *addr, size_t length, int prot, int flags, off_t offset);

const board_video_status *status_page(board_file &f)
{
	if (!f.video)
		return nullptr;
	std::call_once(f.status_once, [&f] {
		int err = errno;
		void *p = map_served(f, nullptr, BOARD_VIDEO_STATUS_LENGTH, PROT_READ, MAP_SHARED,
				     static_cast<off_t>(BOARD_VIDEO_STATUS_OFFSET));
		if (p != MAP_FAILED)
			f.status = static_cast<const board_video_status *>(p);
		errno = err;
	});
	return f.status;
}

/* Stream id's row of the page; false when the page was never written or
 * boardd keeps rewriting it (the caller then asks boardd). */
bool read_stream(const board_video_status &page, int id, iav_stream_info *out)
{
	const board_video_status::stream &s = page.streams[id];
	for (int tries = 0; tries < 100; tries++) {
		const uint32_t seq = page.seq.load(std::memory_order_acquire);
		if (seq == 0)
			return false;
		if (seq & 1) {
			sched_yield();
			continue;
		}
		iav_stream_info i{};
		i.stream_id = id;
		/* Acquire loads keep the second read of seq after the fields
		 * without a fence (which ThreadSanitizer cannot follow). */
		i.state = s.state.load(std::memory_order_acquire);
		i.stream_type = s.stream_type.load(std::memory_order_acquire);
		i.width = s.width.load(std::memory_order_acquire);
		i.height = s.height.load(std::memory_order_acquire);
		i.frame_interval = s.frame_interval.load(std::memory_order_acquire);
		if (page.seq.load(std::memory_order_relaxed) == seq) {
			*out = i;
			return true;
		}
	}
	return false;
}

/* The newest statistics fetched from boardd (any /dev/iav descriptor: one
 * chip), handed out again until the page tells of newer ones. */
std::mutex g_aaa_lock;
std::unique_ptr<board_aaa_stats> g_aaa;

/* Answers IAV_IOC_QUERY_INFO of a stream or BOARD_VIDEO_IOC_AAA_STATS from
 * the page: true when done, false when boardd has to answer. */
bool answer_from_page(const board_video_status &page, unsigned long request, unsigned long arg)
{
	if (request == IAV_IOC_QUERY_INFO) {
		auto *q = reinterpret_cast<iav_query_info *>(arg);
		if (q->item != IAV_INFO_STREAM || q->stream.stream_id < 0 || q->stream.stream_id >= IAV_MAX_STREAMS)
			return false;
		return read_stream(page, q->stream.stream_id, &q->stream);
	}
	if (request != BOARD_VIDEO_IOC_AAA_STATS)
		return false;
	std::lock_guard g(g_aaa_lock);
	if (!g_aaa || g_aaa->seq == 0 || g_aaa->seq != page.aaa_seq.load(std::memory_order_acquire))
		return false;
	memcpy(reinterpret_cast<void *>(arg), g_aaa.get(), sizeof(board_aaa_stats));
	return true;
}

/* Keeps statistics boardd just gave for answer_from_page. */
void keep_aaa_stats(unsigned long arg)
{
	std::lock_guard g(g_aaa_lock);
	if (!g_aaa)
		g_aaa = std::make_unique<board_aaa_stats>();
	memcpy(g_aaa.get(), reinterpret_cast<const void *>(arg), sizeof(board_aaa_stats));
}

int board_ioctl(int fd, unsigned long request, unsigned long arg)
{
	auto f = find_file(fd);
	if (!f)
		return plat_device_ops.ioctl(fd, request, arg);
	const board_video_status *page = status_page(*f);
	if (page && answer_from_page(*page, request, arg))
		return 0;

	plat_req req = make_req(PLAT_OP_IOCTL);
	req.request = request;
	req.value = arg;
	std::vector<uint8_t> out;
	std::vector<uint8_t> in;
	const ioctl_codec *codec = find_codec(request);
	if (codec) {
		if (codec->encode(request, arg, out) < 0)
			return -1;
		/* Sizeless on the wire: the packed form may have any length and the
		 * reply always comes back (see board_bus.h). */
		req.request = _IOC(_IOC_NONE, _IOC_TYPE(request), _IOC_NR(request), 0);
		in.resize(codec->reply_max);
	} else {
		size_t size = _IOC_SIZE(request);
		if ((_IOC_DIR(request) & _IOC_WRITE) && size)
			out.assign(reinterpret_cast<const uint8_t *>(arg),
				   reinterpret_cast<const uint8_t *>(arg) + size);
		if ((_IOC_DIR(request) & _IOC_READ) && size)
			in.resize(size);
	}
	plat_reply rep;
	if (file_exchange(*f, req, out, rep, in) < 0)
		return -1;
	int64_t r = reply_result(rep);
	if (r < 0)
		return -1;
	std::span<const uint8_t> got(in.data(), rep.len);
	if (codec) {
		if (codec->decode(request, arg, got) < 0)
			return -1;
	} else if (!got.empty()) {
		memcpy(reinterpret_cast<void *>(arg), got.data(), got.size());
	}
	if (page && request == BOARD_VIDEO_IOC_AAA_STATS && got.size() == sizeof(board_aaa_stats))
		keep_aaa_stats(arg);
	return static_cast<int>(r);
}

ssize_t board_read(int fd, void *buf, size_t count)
{
	auto f = find_file(fd);
	if (!f)
		return plat_device_ops.read(fd, buf, count);
	plat_req req = make_req(PLAT_OP_READ);
	req.value = std::min<size_t>(count, PLAT_MAX_PAYLOAD);
	plat_reply rep;
	if (file_exchange(*f, req, {}, rep, {static_cast<uint8_t *>(buf), req.value}) < 0)
		return -1;
	return reply_result(rep) < 0 ? -1 : static_cast<ssize_t>(rep.len);
}

ssize_t board_write(int fd, const void *buf, size_t count)
{
	auto f = find_file(fd);
	if (!f)
		return plat_device_ops.write(fd, buf, count);
	plat_req req = make_req(PLAT_OP_WRITE);
	plat_reply rep;
	std::span<const uint8_t> out(static_cast<const uint8_t *>(buf), std::min<size_t>(count, PLAT_MAX_PAYLOAD));
	if (file_exchange(*f, req, out, rep, {}) < 0)
		return -1;
	return reply_result(rep);
}

/* Polls the served devices among fds (board[i] set) with one request. */
int poll_served(struct pollfd *fds, nfds_t nfds, const std::vector<std::shared_ptr<board_file>> &board,
		int timeout)
{
	std::vector<plat_poll_entry> entries;
	std::vector<nfds_t> index;
	board_file *via = nullptr;
	for (nfds_t i = 0; i < nfds; i++) {
		if (!board[i])
			continue;
		plat_poll_entry e{};
		e.token = board[i]->token;
		e.events = fds[i].events;
		entries.push_back(e);
		index.push_back(i);
		via = via ? via : board[i].get();
	}
	plat_req req = make_req(PLAT_OP_POLL);
	req.arg_int = timeout;
	std::vector<int16_t> revents(entries.size());
	plat_reply rep;
	if (file_exchange(*via, req,
			  {reinterpret_cast<const uint8_t *>(entries.data()), entries.size() * sizeof(plat_poll_entry)},
			  rep, {reinterpret_cast<uint8_t *>(revents.data()), revents.size() * sizeof(int16_t)}) < 0)
		return -1;
	int64_t r = reply_result(rep);
	if (r < 0)
		return -1;
	for (size_t k = 0; k < index.size(); k++)
		fds[index[k]].revents = k * sizeof(int16_t) < rep.len ? revents[k] : 0;
	return static_cast<int>(r);
}

int board_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
	std::vector<std::shared_ptr<board_file>> board(nfds);
	size_t served = 0, other = 0;
	for (nfds_t i = 0; i < nfds; i++) {
		fds[i].revents = 0;
		if (fds[i].fd < 0)
			continue;
		board[i] = find_file(fds[i].fd);
		(board[i] ? served : other)++;
	}
	if (served == 0)
		return plat_device_ops.poll(fds, nfds, timeout);
	if (served > PLAT_MAX_POLL) {
		errno = EINVAL;
		return -1;
	}
	if (other == 0)
		return poll_served(fds, nfds, board, timeout);

	/* A mixed set: the other descriptors at once, then the served ones for a
	 * slice, until something is ready or the time is up. */
	using clock = std::chrono::steady_clock;
	auto deadline = clock::now() + std::chrono::milliseconds(timeout);
	std::vector<pollfd> sys;
	for (nfds_t i = 0; i < nfds; i++)
		if (!board[i])
			sys.push_back(fds[i]);
	for (;;) {
		int n1 = plat_device_ops.poll(sys.data(), sys.size(), 0);
		if (n1 < 0)
			return -1;
		int slice = 10;
		if (n1 > 0)
			slice = 0;
		else if (timeout >= 0)
			slice = static_cast<int>(std::clamp<int64_t>(
				std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count(), 0,
				10));
		int n2 = poll_served(fds, nfds, board, slice);
		if (n2 < 0)
			return -1;
		if (n1 + n2 > 0 || (timeout >= 0 && clock::now() >= deadline)) {
			for (nfds_t i = 0, k = 0; i < nfds; i++)
				if (!board[i])
					fds[i].revents = sys[k++].revents;
			return n1 + n2;
		}
	}
}

/* Maps part of a served device's memory. */
void *map_served(board_file &f, void *addr, size_t length, int prot, int flags, off_t offset)
{
	plat_req req = make_req(PLAT_OP_MMAP);
	req.arg_int = prot;
	req.value = static_cast<uint64_t>(offset);
	req.length = length;
	plat_reply rep;
	int memfd = -1;
	if (file_exchange(f, req, {}, rep, {}, &memfd) < 0)
		return MAP_FAILED;
	if (reply_result(rep) < 0) {
		if (memfd >= 0)
			close(memfd);
		return MAP_FAILED;
	}
	if (memfd < 0) {
		errno = EIO;
		return MAP_FAILED;
	}
	/* The mapping keeps the memory; the descriptor is not needed after. */
	void *p = mmap(addr, length, prot, flags, memfd, static_cast<off_t>(rep.value));
	int err = errno;
	close(memfd);
	errno = err;
	return p;
}

void *board_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
	auto f = find_file(fd);
	if (!f)
		return plat_device_ops.mmap(addr, length, prot, flags, fd, offset);
	return map_served(*f, addr, length, prot, flags, offset);
}

int board_munmap(void *addr, size_t length)
{
	return plat_device_ops.munmap(addr, length);
}

/* ---- the clock ---- */

int board_set_time_of_day(const struct timespec *ts)
{
	if (ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L) {
		errno = EINVAL;
		return -1;
	}
	/* The real clock: the system call itself, not libc's clock_gettime,
	 * which libfaketime replaces in this very process. */
	struct timespec now;
	if (syscall(SYS_clock_gettime, CLOCK_REALTIME, &now) < 0)
		return -1;
	double diff = static_cast<double>(ts->tv_sec - now.tv_sec) + (ts->tv_nsec - now.tv_nsec) / 1e9;
	long long offset = std::llround(diff);

	const char *env = getenv("BOARD_CLOCK");
	std::string path = env && *env ? env : "/run/board/clock";
	/* Written aside and renamed, so no reader ever sees half an offset. */
	std::string tmp = path + ".tmp" + std::to_string(syscall(SYS_gettid));
	char text[32];
	int len = snprintf(text, sizeof(text), "%+lld\n", offset);
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return -1;
	ssize_t w = write(fd, text, len);
	int err = w < 0 ? errno : EIO;
	close(fd);
	if (w != len || rename(tmp.c_str(), path.c_str()) < 0) {
		if (w == len)
			err = errno;
		unlink(tmp.c_str());
		errno = err;
		return -1;
	}
	board_journal("platform", "clock set %+lld", offset);
	return 0;
}

} // namespace

const struct plat_ops plat_board_ops = {
	.open = board_open,
	.close = board_close,
	.ioctl = board_ioctl,
	.read = board_read,
	.write = board_write,
	.poll = board_poll,
	.mmap = board_mmap,
	.munmap = board_munmap,
	.set_time_of_day = board_set_time_of_day,
};

/* ---- the image middleware (platform/mw.h) ----
 * Its state lives in boardd's video driver, so camd, the tools and board/ctl
 * see one image pipeline: each call is one command there
 * (platform/board_video.h), which boardd journals. */

namespace {

/* Runs "mw WORDS..." on the video driver opened as fd. 0, or -1. With
 * reply, the text boardd answered. */
int mw_command(int fd, std::initializer_list<std::string_view> words, std::string *reply = nullptr)
{
	auto cmd = std::make_unique<board_video_command>();
	size_t len = 0;
	for (std::string_view w : words) {
		if (w.size() + 1 > sizeof(cmd->text) - len)
			return -1;
		memcpy(cmd->text + len, w.data(), w.size());
		len += w.size();
		cmd->text[len++] = '\0';
	}
	cmd->len = static_cast<uint32_t>(len);
	if (dev_ioctl(fd, BOARD_VIDEO_IOC_COMMAND, cmd.get()) < 0)
		return -1;
	if (reply)
		reply->assign(cmd->reply, strnlen(cmd->reply, sizeof(cmd->reply)));
	return cmd->status == 0 ? 0 : -1;
}

/* The same on the library's own descriptor. The analysis threads ask many
 * times a second; opening the driver for each call made boardd accept a
 * connection and start a thread every time, which kept an idle board busy.
 * The descriptor's connections are pooled, so threads may share it; a board
 * that went away is opened again once. */
int mw_command_own(std::initializer_list<std::string_view> words, std::string *reply = nullptr)
{
	static std::mutex lock;
	static int own = -1;
	for (int attempt = 0; attempt < 2; attempt++) {
		int fd;
		{
			std::lock_guard<std::mutex> g(lock);
			if (own < 0)
				own = dev_open(IAV_DEVICE, O_RDWR | O_CLOEXEC);
			fd = own;
		}
		if (fd < 0)
			return -1;
		errno = 0;
		int r = mw_command(fd, words, reply);
		if (r == 0 || (errno != EIO && errno != EBADF))
			return r;
		std::lock_guard<std::mutex> g(lock);
		if (own == fd) {
			dev_close(fd);
			own = -1;
		}
	}
	return -1;
}

} // namespace

int mw_set_bin_extern_name(const char *name)
{
	if (!name || !*name || strlen(name) > 31)
		return -1;
	return mw_command_own({"mw", "set_bin_extern_name", name});
}

int mw_start_aaa(int iav_fd)
{
	return mw_command(iav_fd, {"mw", "start_aaa"});
}

int mw_stop_aaa(void)
{
	return mw_command_own({"mw", "stop_aaa"});
}

/* ---- the network share ----
 * The LAN's share server is a real smbd; the credentials are checked with
 * smbclient (the password goes in a private auth file, never on a command
 * line) and the share's directory, which the board can see, is bound on
 * the mount directory. */

#include "platform/share_options.h"

#include <fstream>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char **environ;

namespace {

constexpr const char *k_share_server = "192.0.2.1";
constexpr const char *k_share_list = "/run/board/samba/shares";

/* The directory the server exports as share name ("" when none). */
std::string share_directory(const std::string &name)
{
	std::ifstream in(k_share_list);
	std::string share, dir;
	while (in >> share >> dir)
		if (share == name)
			return dir;
	return "";
}

/* smbclient's exit status for a listing of //server/share with the auth
 * file; -1 when it cannot be run. */
int smbclient_check(const std::string &unc, const std::string &auth)
{
	const char *argv[] = {"smbclient", unc.c_str(), "-A", auth.c_str(), "-c", "ls", nullptr};
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	pid_t pid;
	int rc = posix_spawnp(&pid, "smbclient", &actions, nullptr, const_cast<char **>(argv), environ);
	posix_spawn_file_actions_destroy(&actions);
	if (rc != 0)
		return -1;
	int status = 0;
	while (waitpid(pid, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int share_fail(const char *source, const char *why, int err)
{
	board_journal("platform", "share mount %s refused: %s", source, why);
	errno = err;
	return -1;
}

} // namespace

/* ---- 3A statistics and exposure ---- */

namespace {

std::mutex g_exposure_mutex;
board_aaa_stats g_exposure{};

void put_u16(uint8_t *at, uint16_t v)
{
	memcpy(at, &v, sizeof(v));
}

} // namespace

int plat_mount_share(const char *source, const char *target, const char *options)
{
	if (!source || !target || !options) {
		errno = EINVAL;
		return -1;
	}
	plat_share_options opts;
	if (plat_parse_share_options(options, &opts) != 0 || !opts.has_username || !opts.has_password)
		return share_fail(source, "options", EINVAL);
	/* The auth file is read line by line, with blanks around values cut. */
	auto bad = [](const std::string &v) {
		return v.find_first_of("\r\n") != std::string::npos ||
		       (!v.empty() && (v.front() == ' ' || v.back() == ' ' || v.front() == '\t' || v.back() == '\t'));
	};
	if (bad(opts.username) || bad(opts.password))
		return share_fail(source, "credentials the share server cannot take", EINVAL);
	std::string_view src(source);
	if (src.substr(0, 2) != "//")
		return share_fail(source, "source", EINVAL);
	src.remove_prefix(2);
	size_t slash = src.find('/');
	std::string server(src.substr(0, slash));
	std::string path = slash == std::string_view::npos ? "" : std::string(src.substr(slash + 1));
	std::string name = path.substr(0, path.find('/'));
	std::string below = name.size() < path.size() ? path.substr(name.size()) : "";
	board_journal("platform", "share mount //%s/%s%s on %s as %s", server.c_str(), name.c_str(), below.c_str(),
		      target, opts.username.c_str());
	if (server != k_share_server)
		return share_fail(source, "not the LAN's share server", EHOSTUNREACH);
	std::string dir = name.empty() ? "" : share_directory(name);
	if (dir.empty() || below.find("/..") != std::string::npos)
		return share_fail(source, "no such share", ENOENT);

	char auth[] = "/tmp/share-auth-XXXXXX";
	int fd = mkstemp(auth);
	if (fd < 0)
		return share_fail(source, "no auth file", EIO);
	std::string text = "username = " + opts.username + "\npassword = " + opts.password + "\n";
	bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
	close(fd);
	int st = written ? smbclient_check("//" + server + "/" + name, auth) : -1;
	unlink(auth);
	if (st != 0) {
		board_journal("platform", "share mount //%s/%s: smbclient status %d", server.c_str(), name.c_str(), st);
		errno = EACCES;
		return -1;
	}
	std::string from = dir + below;
	if (mount(from.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
		int err = errno;
		board_journal("platform", "share mount //%s/%s: bind %s failed: %s", server.c_str(), name.c_str(),
			      from.c_str(), strerror(err));
		errno = err;
		return -1;
	}
	board_journal("platform", "share mount //%s/%s%s mounted on %s", server.c_str(), name.c_str(), below.c_str(),
		      target);
	return 0;
}

int img_get_lastest_aaa_stats(int iav_fd, void *raw, size_t raw_size)
{
	if (!raw || raw_size < sizeof(board_aaa_stats))
		return -1;
	auto st = std::make_unique<board_aaa_stats>();
	if (dev_ioctl(iav_fd, BOARD_VIDEO_IOC_AAA_STATS, st.get()) < 0 || st->seq == 0)
		return -1;
	memcpy(raw, st.get(), sizeof(*st));
	std::lock_guard lk(g_exposure_mutex);
	g_exposure = *st;
	return 0;
}

int parse_aaa_data(const void *raw, size_t raw_size, const aaa_config_info *config, uint8_t *parsed,
		   size_t parsed_size)
{
	constexpr size_t awb_at = 128, ae_at = 17280;
	/* The cells of each colour-filter layout the configuration names. */
	static constexpr const char *layouts[4] = {"RGGB", "BGGR", "GRBG", "GBRG"};
	if (!raw || raw_size < sizeof(board_aaa_stats) || !config || config->bayer < 0 || config->bayer > 3 ||
	    !parsed || parsed_size < ae_at + sizeof(board_aaa_stats::ae))
		return -1;
	board_aaa_stats st;
	memcpy(&st, raw, sizeof(st));
	memset(parsed, 0, ae_at + sizeof(st.ae));
	parsed[48] = st.awb_columns;
	parsed[49] = st.awb_rows;
	parsed[52] = st.ae_columns;
	parsed[53] = st.ae_rows;
	const char *cells = layouts[config->bayer];
	for (int k = 0; k < BOARD_AAA_TILES; k++) {
		uint32_t rgbn[4] = {0, 0, 0, st.awb_count[k]};
		for (int i = 0; i < 4; i++)
			rgbn[cells[i] == 'R' ? 0 : cells[i] == 'G' ? 1 : 2] += st.awb[k][i];
		memcpy(parsed + awb_at + 16 * k, rgbn, sizeof(rgbn));
	}
	for (int k = 0; k < BOARD_AAA_TILES; k++)
		for (int v = 0; v < 3; v++)
			put_u16(parsed + ae_at + 6 * k + 2 * v, st.ae[k][v]);
	return 0;
}

int mw_get_ae_luma_value(uint16_t luma[2])
{
	std::lock_guard lk(g_exposure_mutex);
	luma[0] = g_exposure.ae_luma[0];
	luma[1] = g_exposure.ae_luma[1];
	return 0;
}


int mw_get_shutter_time(int, int32_t *shutter)
{
	std::lock_guard lk(g_exposure_mutex);
	*shutter = g_exposure.shutter;
	return 0;
}

int mw_get_sensor_gain(int, uint32_t *gain)
{
	std::lock_guard lk(g_exposure_mutex);
	*gain = static_cast<uint32_t>(g_exposure.gain_db & 0xff) << 24;
	return 0;
}

uint16_t img_get_ae_cfa_luma(void)
{
	std::lock_guard lk(g_exposure_mutex);
	return g_exposure.cfa_luma;
}

uint16_t img_get_ae_target(void)
{
	std::lock_guard lk(g_exposure_mutex);
	return g_exposure.ae_target;
}

int img_get_hdr_sensor_agc_group(int, uint32_t *agc_step, uint32_t *gain_index, int32_t *hdr_mode)
{
	std::lock_guard lk(g_exposure_mutex);
	*agc_step = g_exposure.agc_step;
	*gain_index = g_exposure.agc_step ? (static_cast<uint32_t>(g_exposure.gain_db) << 24) / g_exposure.agc_step : 0;
	*hdr_mode = g_exposure.hdr_mode;
	return 0;
}

int img_set_ae_speed(const uint8_t *speed, uint32_t)
{
	if (!speed)
		return -1;
	return mw_command_own({"mw", "set_ae_speed", std::to_string(*speed)});
}

int img_set_ce_boost_cntl(const int32_t values[4], uint32_t)
{
	if (!values)
		return -1;
	return mw_command_own({"mw", "set_ce_boost", std::to_string(values[0]), std::to_string(values[1]),
			       std::to_string(values[2]), std::to_string(values[3])});
}

int mw_enable_awb(int enable)
{
	return mw_command_own({"mw", "enable_awb", std::to_string(enable)});
}

int mw_set_awb_method(int method)
{
	return mw_command_own({"mw", "set_awb_method", std::to_string(method)});
}

int mw_set_white_balance_mode(int mode)
{
	return mw_command_own({"mw", "set_white_balance_mode", std::to_string(mode)});
}

int mw_set_awb_custom_gain(const mw_wb_gain *gain)
{
	if (!gain)
		return -1;
	return mw_command_own({"mw", "set_awb_custom_gain", std::to_string(gain->r_gain), std::to_string(gain->g_gain),
			       std::to_string(gain->b_gain)});
}

namespace {

/* "mw get_wb_gain WHICH": boardd answers "R G B". */
int wb_gain_query(const char *which, mw_wb_gain *gain)
{
	if (!gain)
		return -1;
	std::string text;
	if (mw_command_own({"mw", "get_wb_gain", which}, &text) != 0)
		return -1;
	unsigned r = 0, g = 0, b = 0;
	if (sscanf(text.c_str(), "%u %u %u", &r, &g, &b) != 3)
		return -1;
	*gain = mw_wb_gain{};
	gain->r_gain = r;
	gain->g_gain = g;
	gain->b_gain = b;
	return 0;
}

} // namespace

int mw_get_awb_manual_gain(mw_wb_gain *gain)
{
	return wb_gain_query("manual", gain);
}

int ik_get_exp0_frontend_wb_gain(mw_wb_gain *gain)
{
	return wb_gain_query("frontend", gain);
}

/* ---- image parameters: "mw set NAME V..." and "mw get NAME" ---- */

namespace {

/* Reads `count` numbers of parameter `name` from boardd. */
int mw_value_get(const char *name, int64_t *values, size_t count)
{
	std::string text;
	if (mw_command_own({"mw", "get", name}, &text) != 0)
		return -1;
	const char *p = text.c_str();
	for (size_t i = 0; i < count; i++) {
		char *end = nullptr;
		errno = 0;
		const long long v = strtoll(p, &end, 10);
		if (end == p || errno != 0)
			return -1;
		values[i] = v;
		p = end;
	}
	return 0;
}

int mw_value_get1(const char *name, int *value)
{
	int64_t v = 0;
	if (!value || mw_value_get(name, &v, 1) != 0)
		return -1;
	*value = static_cast<int>(v);
	return 0;
}

int mw_value_set1(const char *name, int64_t value)
{
	return mw_command_own({"mw", "set", name, std::to_string(value)});
}

} // namespace

int mw_get_ae_param(int32_t param[8])
{
	int64_t v[8] = {};
	if (!param || mw_value_get("ae_param", v, 8) != 0)
		return -1;
	for (int i = 0; i < 8; i++)
		param[i] = static_cast<int32_t>(v[i]);
	return 0;
}

int mw_set_ae_param(const int32_t param[8])
{
	if (!param)
		return -1;
	std::string w[8];
	for (int i = 0; i < 8; i++)
		w[i] = std::to_string(param[i]);
	return mw_command_own({"mw", "set", "ae_param", w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]});
}

int ik_get_before_ce_wb_gain(int, mw_wb_gain *gain)
{
	return wb_gain_query("beforece", gain);
}

int mw_get_awb_method(int *method) { return mw_value_get1("awb_method", method); }
int mw_get_white_balance_mode(int *mode) { return mw_value_get1("white_balance_mode", mode); }
int mw_get_brightness(int *value) { return mw_value_get1("brightness", value); }
int mw_set_brightness(int value) { return mw_value_set1("brightness", value); }
int mw_get_contrast(int *value) { return mw_value_get1("contrast", value); }
int mw_set_contrast(int value) { return mw_value_set1("contrast", value); }
int mw_get_saturation(int *value) { return mw_value_get1("saturation", value); }
int mw_set_saturation(int value) { return mw_value_set1("saturation", value); }
int mw_get_sharpness(int *value) { return mw_value_get1("sharpness", value); }
int mw_set_sharpness(int value) { return mw_value_set1("sharpness", value); }
int mw_get_auto_local_exposure_mode(int *mode) { return mw_value_get1("auto_local_exposure_mode", mode); }
int mw_set_auto_local_exposure_mode(int mode) { return mw_value_set1("auto_local_exposure_mode", mode); }
int mw_get_mctf_strength(int *strength) { return mw_value_get1("mctf_strength", strength); }
int mw_set_mctf_strength(int strength) { return mw_value_set1("mctf_strength", strength); }
int mw_set_auto_color_contrast(int enable) { return mw_value_set1("auto_color_contrast", enable); }
int mw_set_auto_color_contrast_strength(int strength)
{
	return mw_value_set1("auto_color_contrast_strength", strength);
}
int mw_enable_day_night_mode(int enable) { return mw_value_set1("day_night_mode", enable); }
int mw_enable_ae(int enable) { return mw_value_set1("enable_ae", enable); }
int mw_enable_dc_iris_control(int enable) { return mw_value_set1("dc_iris_control", enable); }

int img_set_color_hue(const int32_t *hue, uint32_t channel_mask)
{
	return hue && (channel_mask & 1) ? mw_value_set1("color_hue", hue[0]) : -1;
}

int img_set_ae_auto_knee(const uint8_t *knee, uint32_t channel_mask)
{
	return knee && (channel_mask & 1) ? mw_value_set1("ae_auto_knee", knee[0]) : -1;
}

int mw_get_exposure_level(int32_t level[4])
{
	int v = 0;
	if (!level || mw_value_get1("exposure_level", &v) != 0)
		return -1;
	level[0] = v;
	return 0;
}

int mw_set_exposure_level(const int32_t level[4])
{
	return level ? mw_value_set1("exposure_level", level[0]) : -1;
}
