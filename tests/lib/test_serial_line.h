/*
 * test_serial_line.h - a serial line kept in memory behind the platform's
 * dev_* calls, for an engine that talks to a device through a UART path.
 * Opening the path gives a descriptor whose reads, writes and polls reach
 * the line; every wait on it (a poll's time-out, a read's VMIN/VTIME) runs
 * on the platform clock, as do the device side's take() and give(). Under
 * the test clock (running_test_clock.h) the engine's reply waits therefore
 * pass in test time, while the order of the bytes stays that of a real
 * line. Other descriptors go on to the table that was in force.
 *
 * Several lines may stand at once, each on its own path (the platform's
 * table is process-wide: the lines share one); construct them before the
 * engine opens their paths and let them go, last made first, after the
 * engine closed them.
 */
#ifndef TESTS_LIB_TEST_SERIAL_LINE_H
#define TESTS_LIB_TEST_SERIAL_LINE_H

#include "platform/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

/* The kernel's termios, as the UART layer passes it (not the C library's). */
#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class test_serial_line {
public:
	using bytes = std::vector<uint8_t>;

	explicit test_serial_line(std::string path) : path_(std::move(path))
	{
		std::lock_guard lk(registry_mu_);
		if (lines_.empty())
			base_ = plat_test_set_ops(&ops_);
		lines_.push_back(this);
	}
	~test_serial_line()
	{
		{
			std::lock_guard lk(registry_mu_);
			lines_.erase(std::find(lines_.begin(), lines_.end(), this));
			if (lines_.empty())
				plat_test_set_ops(base_);
		}
		for (const auto &[fd, t] : fds_)
			::close(fd);
	}
	test_serial_line(const test_serial_line &) = delete;
	test_serial_line &operator=(const test_serial_line &) = delete;

	const std::string &path() const { return path_; }

	/* The device side: up to n bytes the engine wrote, waiting at most
	 * wait_ms (of the platform clock) for each piece. */
	bytes take(size_t n, int wait_ms = 10000)
	{
		bytes b;
		std::unique_lock lk(mu_);
		while (b.size() < n) {
			if (!plat_wait_until(cv_, lk, plat_mono_us() + int64_t(wait_ms) * 1000, [&] { return !to_device_side_.empty(); }))
				break;
			while (b.size() < n && !to_device_side_.empty()) {
				b.push_back(to_device_side_.front());
				to_device_side_.pop_front();
			}
		}
		return b;
	}
	/* The device side sends bytes to the engine. */
	void give(const bytes &b)
	{
		std::lock_guard lk(mu_);
		to_engine_.insert(to_engine_.end(), b.begin(), b.end());
		plat_notify_all(cv_);
	}
	/* The device side, for a model on its own thread: all the engine
	 * wrote, once there is something, or nothing at deadline_us (of the
	 * platform clock) or after hang_up(). */
	bytes take_any(int64_t deadline_us)
	{
		std::unique_lock lk(mu_);
		plat_wait_until(cv_, lk, deadline_us, [&] { return hung_up_ || !to_device_side_.empty(); });
		bytes b(to_device_side_.begin(), to_device_side_.end());
		to_device_side_.clear();
		return b;
	}
	/* Ends take_any's waits, now and from now on. */
	void hang_up()
	{
		std::lock_guard lk(mu_);
		hung_up_ = true;
		plat_notify_all(cv_);
	}
	bool hung_up()
	{
		std::lock_guard lk(mu_);
		return hung_up_;
	}
	/* Drops what either side has not read yet (tcflush on both ends). */
	void flush()
	{
		std::lock_guard lk(mu_);
		to_engine_.clear();
		to_device_side_.clear();
	}

private:
	/* The line a descriptor belongs to, or null. */
	static test_serial_line *owner(int fd)
	{
		std::lock_guard rk(registry_mu_);
		for (test_serial_line *l : lines_) {
			std::lock_guard lk(l->mu_);
			if (l->fds_.count(fd))
				return l;
		}
		return nullptr;
	}
	static test_serial_line *named(const char *path)
	{
		std::lock_guard rk(registry_mu_);
		for (test_serial_line *l : lines_)
			if (l->path_ == path)
				return l;
		return nullptr;
	}

	static int open_(const char *path, int flags, mode_t mode)
	{
		test_serial_line *l = named(path);
		if (!l)
			return base_->open(path, flags, mode);
		/* A real descriptor, so that its number is unique and close works. */
		const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
		if (fd >= 0) {
			std::lock_guard lk(l->mu_);
			l->fds_[fd] = termios{};
		}
		return fd;
	}
	static int close_(int fd)
	{
		if (test_serial_line *l = owner(fd)) {
			std::lock_guard lk(l->mu_);
			l->fds_.erase(fd);
		}
		return base_->close(fd);
	}
	static int ioctl_(int fd, unsigned long request, unsigned long arg)
	{
		test_serial_line *const lp = owner(fd);
		if (!lp)
			return base_->ioctl(fd, request, arg);
		test_serial_line &l = *lp;
		std::lock_guard lk(l.mu_);
		termios *t = reinterpret_cast<termios *>(arg);
		if (request == TCGETS)
			*t = l.fds_[fd];
		else if (request == TCSETS || request == TCSETSW || request == TCSETSF)
			l.fds_[fd] = *t;
		else if (request == TCFLSH && (arg == TCIFLUSH || arg == TCIOFLUSH))
			l.to_engine_.clear();
		return 0;
	}
	/* As a tty in raw mode: VMIN 0 waits VTIME tenths of a second for
	 * a first byte, VMIN 1 or more waits without end. */
	static ssize_t read_(int fd, void *buf, size_t count)
	{
		test_serial_line *const lp = owner(fd);
		if (!lp)
			return base_->read(fd, buf, count);
		test_serial_line &l = *lp;
		std::unique_lock lk(l.mu_);
		const termios t = l.fds_[fd];
		const int64_t deadline =
			t.c_cc[VMIN] > 0 ? INT64_MAX : plat_mono_us() + int64_t(t.c_cc[VTIME]) * 100000;
		plat_wait_until(l.cv_, lk, deadline, [&] { return !l.to_engine_.empty(); });
		const size_t n = std::min(count, l.to_engine_.size());
		std::copy_n(l.to_engine_.begin(), n, static_cast<uint8_t *>(buf));
		l.to_engine_.erase(l.to_engine_.begin(), l.to_engine_.begin() + static_cast<std::ptrdiff_t>(n));
		return static_cast<ssize_t>(n);
	}
	static ssize_t write_(int fd, const void *buf, size_t count)
	{
		test_serial_line *const lp = owner(fd);
		if (!lp)
			return base_->write(fd, buf, count);
		test_serial_line &l = *lp;
		std::lock_guard lk(l.mu_);
		const uint8_t *p = static_cast<const uint8_t *>(buf);
		l.to_device_side_.insert(l.to_device_side_.end(), p, p + count);
		plat_notify_all(l.cv_);
		return static_cast<ssize_t>(count);
	}
	/* Only the line's descriptor, or only others: a test polls one. */
	static int poll_(struct pollfd *fds, nfds_t nfds, int timeout)
	{
		test_serial_line *const lp = nfds == 1 ? owner(fds[0].fd) : nullptr;
		if (!lp)
			return base_->poll(fds, nfds, timeout);
		test_serial_line &l = *lp;
		std::unique_lock lk(l.mu_);
		const int64_t deadline = timeout < 0 ? INT64_MAX : plat_mono_us() + int64_t(timeout) * 1000;
		const bool in = plat_wait_until(l.cv_, lk, deadline, [&] { return !l.to_engine_.empty(); });
		fds[0].revents = static_cast<short>(in ? POLLIN & fds[0].events : 0);
		return fds[0].revents ? 1 : 0;
	}
	static void *mmap_(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
	{
		return base_->mmap(addr, length, prot, flags, fd, offset);
	}
	static int munmap_(void *addr, size_t length) { return base_->munmap(addr, length); }
	static int set_time_of_day_(const struct timespec *ts) { return base_->set_time_of_day(ts); }

	static inline std::mutex registry_mu_;
	static inline std::vector<test_serial_line *> lines_;
	static inline const plat_ops *base_ = nullptr;
	static inline const plat_ops ops_ = {
		.open = open_,
		.close = close_,
		.ioctl = ioctl_,
		.read = read_,
		.write = write_,
		.poll = poll_,
		.mmap = mmap_,
		.munmap = munmap_,
		.set_time_of_day = set_time_of_day_,
	};

	std::string path_;
	std::mutex mu_;
	std::condition_variable cv_;
	std::map<int, termios> fds_;
	std::deque<uint8_t> to_engine_, to_device_side_;
	bool hung_up_ = false;
};

#endif
