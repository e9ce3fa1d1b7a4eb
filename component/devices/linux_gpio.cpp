#include "component/devices/linux_gpio.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common_functions/common_log.h"
#include "platform/platform.h"

namespace {

enum { DIR_OUTPUT = 0, DIR_INPUT = 1 };

struct gpio_pin {
	int32_t pin = 0;
	int32_t direction = DIR_OUTPUT;
	std::atomic<int32_t> value{0}; /* callers and the monitor, shared lock */
	int32_t configured = 0;
	int fd = -1;
	std::mutex io; /* the value file's offset: seek and transfer as one */
};

struct gpio_monitor {
	std::thread thread;
	std::atomic<int32_t> stop{0};
	int pipe_rd = -1;
	int pipe_wr = -1;
	std::atomic<int32_t> wake{0};
	/* Guards pins, inputs and outputs. The monitor holds it shared while it
	 * waits, so a caller adding a pin wakes it through the pipe first. */
	std::shared_mutex lock;
	std::map<int32_t, std::unique_ptr<gpio_pin>> pins;
	lgpio_change_callback callback = nullptr;
	std::vector<gpio_pin *> inputs;
	std::vector<gpio_pin *> outputs;
};

std::mutex g_life; /* lgpio_init / lgpio_close against each other */
std::atomic<gpio_monitor *> g_monitor{nullptr};
std::mutex g_dir_lock;
std::string g_class_dir = "/sys/class/gpio";

std::string class_dir()
{
	std::lock_guard lk(g_dir_lock);
	return g_class_dir;
}

/* Writes the whole text (as the shell's > does: plain-file stand-ins of the
 * tree hold just the text); false on a failed or short write. */
bool write_text(const std::string &path, const char *text)
{
	const int fd = dev_open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
	if (fd < 0)
		return false;
	const size_t len = strlen(text);
	const bool ok = dev_write(fd, text, len) == static_cast<ssize_t>(len);
	dev_close(fd);
	return ok;
}

bool edge_is_both(const std::string &path)
{
	const int fd = dev_open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	char text[16] = {};
	const ssize_t n = dev_read(fd, text, sizeof text - 1);
	dev_close(fd);
	return n >= 4 && strncmp(text, "both", 4) == 0 && (n == 4 || text[4] == '\n');
}

/* The first character of the value file; above '0' counts as 1. -1 when
 * nothing could be read. */
int32_t read_level(gpio_pin *p)
{
	char c = 0;
	std::lock_guard lk(p->io);
	if (lseek(p->fd, 0, SEEK_SET) != 0 || dev_read(p->fd, &c, 1) != 1)
		return -1;
	return c > '0' ? 1 : 0;
}

int32_t write_level(gpio_pin *p, int32_t level)
{
	const char c = level ? '1' : '0';
	std::lock_guard lk(p->io);
	return lseek(p->fd, 0, SEEK_SET) == 0 && dev_write(p->fd, &c, 1) == 1 ? 0 : -1;
}

/* Exports and sets up a pin; nullptr when its value file cannot be opened. */
std::unique_ptr<gpio_pin> export_pin(int32_t pin, int32_t direction)
{
	const std::string root = class_dir();
	const std::string dir = root + "/gpio" + std::to_string(pin);
	bool ok = write_text(root + "/export", std::to_string(pin).c_str());
	ok = write_text(dir + "/direction", direction == DIR_INPUT ? "in" : "out") && ok;
	ok = write_text(dir + "/active_low", "0") && ok;
	if (direction == DIR_INPUT)
		ok = write_text(dir + "/edge", "both") && edge_is_both(dir + "/edge") && ok;
	const int fd = dev_open((dir + "/value").c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	std::unique_ptr<gpio_pin> p;
	while (!(p = std::unique_ptr<gpio_pin>(new (std::nothrow) gpio_pin)))
		usleep(1000);
	p->pin = pin;
	p->direction = direction;
	p->fd = fd;
	p->configured = ok ? 1 : 0;
	p->value = std::max(0, read_level(p.get()));
	return p;
}

/* The pin's record, adding it with `direction` when it is new; the shared
 * lock is held on return (also when the result is nullptr). */
gpio_pin *find_or_add(gpio_monitor *m, int32_t pin, int32_t direction, std::shared_lock<std::shared_mutex> &shared)
{
	shared = std::shared_lock(m->lock);
	auto it = m->pins.find(pin);
	if (it != m->pins.end())
		return it->second.get();
	shared.unlock();
	m->wake = 1;
	const char byte = 1;
	if (write(m->pipe_wr, &byte, 1) < 0) {
		/* The pipe is full of earlier wake-ups: the monitor wakes anyway. */
	}
	{
		std::unique_lock exclusive(m->lock);
		if (!m->pins.count(pin)) {
			std::unique_ptr<gpio_pin> p = export_pin(pin, direction);
			if (p) {
				(direction == DIR_INPUT ? m->inputs : m->outputs).push_back(p.get());
				m->pins.emplace(pin, std::move(p));
			}
		}
	}
	shared = std::shared_lock(m->lock);
	it = m->pins.find(pin);
	return it == m->pins.end() ? nullptr : it->second.get();
}

void monitor_thread(gpio_monitor *m)
{
	pthread_setname_np(pthread_self(), "gpio_monitor");
	std::vector<pollfd> fds;
	std::vector<gpio_pin *> watched;
	while (!m->stop) {
		std::shared_lock shared(m->lock, std::try_to_lock);
		if (!shared.owns_lock()) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			continue;
		}
		/* poll rather than select: descriptors above FD_SETSIZE stay usable. */
		fds.assign(1, pollfd{.fd = m->pipe_rd, .events = POLLIN, .revents = 0});
		watched.clear();
		for (gpio_pin *p : m->inputs)
			if (p->configured) {
				fds.push_back(pollfd{.fd = p->fd, .events = POLLPRI, .revents = 0});
				watched.push_back(p);
			}
		const int n = dev_poll(fds.data(), fds.size(), 1000);
		if (m->stop)
			break;
		if (m->wake) {
			char drain[128];
			if (read(m->pipe_rd, drain, sizeof drain) < 0) {
				/* Nothing pending (another wake-up took it). */
			}
			m->wake = 0;
			shared.unlock();
			std::this_thread::sleep_for(std::chrono::milliseconds(100));
			continue;
		}
		if (n > 0)
			for (size_t i = 0; i < watched.size(); i++) {
				if (!(fds[i + 1].revents & (POLLPRI | POLLERR)))
					continue;
				gpio_pin *p = watched[i];
				const int32_t level = read_level(p);
				if (level < 0 || level == p->value)
					continue;
				p->value = level;
				CAMD_LOG(CLOG_INFO, "GPIO: GPIO #%d changed, value:%d\n", p->pin, level);
				if (m->callback)
					m->callback(p->pin, level);
			}
		shared.unlock();
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

} // namespace

int32_t lgpio_init(lgpio_change_callback callback)
{
	std::lock_guard life(g_life);
	if (g_monitor)
		return 0;
	gpio_monitor *m;
	while (!(m = new (std::nothrow) gpio_monitor))
		usleep(1000);
	int fds[2];
	if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
		CAMD_LOG(CLOG_ERROR, "GPIO: can't create monitor pipe\n");
		delete m;
		return -1;
	}
	m->pipe_rd = fds[0];
	m->pipe_wr = fds[1];
	m->callback = callback;
	for (;;) {
		try {
			m->thread = std::thread(monitor_thread, m);
			break;
		} catch (const std::system_error &) {
			usleep(1000);
		}
	}
	g_monitor = m;
	return 0;
}

void lgpio_close()
{
	std::lock_guard life(g_life);
	gpio_monitor *m = g_monitor.exchange(nullptr);
	if (!m)
		return;
	m->stop = 1;
	const char byte = 1;
	if (write(m->pipe_wr, &byte, 1) < 0) {
		/* A full pipe wakes the monitor as well. */
	}
	m->thread.join();
	for (auto &[pin, p] : m->pins)
		dev_close(p->fd);
	close(m->pipe_rd);
	close(m->pipe_wr);
	delete m;
}

int32_t lgpio_get_input_value(int32_t pin)
{
	gpio_monitor *m = g_monitor;
	if (!m)
		return -1;
	std::shared_lock<std::shared_mutex> shared;
	gpio_pin *p = find_or_add(m, pin, DIR_INPUT, shared);
	if (!p || p->direction != DIR_INPUT)
		return -1;
	if (p->configured)
		return p->value;
	return read_level(p);
}

int32_t lgpio_set_output_value(int32_t pin, int32_t level)
{
	gpio_monitor *m = g_monitor;
	if (!m)
		return -1;
	std::shared_lock<std::shared_mutex> shared;
	gpio_pin *p = find_or_add(m, pin, DIR_OUTPUT, shared);
	if (!p || p->direction != DIR_OUTPUT)
		return -1;
	p->value = level ? 1 : 0;
	return write_level(p, level);
}

void lgpio_set_class_dir(const char *dir)
{
	std::lock_guard lk(g_dir_lock);
	g_class_dir = dir ? dir : "/sys/class/gpio";
}
