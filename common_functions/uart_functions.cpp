/*
 * uart_functions.cpp - termios serial ports, reached through the platform's
 * device calls (so a test can fail any of them). The kernel's own termios
 * structure and requests are used: the C library's tcgetattr/tcsetattr
 * would make the system calls themselves.
 */
#include "common_functions/uart_functions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include "platform/platform.h"

#define UART_ERROR(fmt, ...)                                                                    \
	std::printf("../common_functions/uart_functions.c-%s[%d],ERROR," fmt "\n", __func__, __LINE__ \
		    __VA_OPT__(, ) __VA_ARGS__)

namespace {

struct speed_row {
	int32_t rate;
	speed_t speed;
};

constexpr speed_row speeds[] = {
	{300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},
	{4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
	{57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
	{500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000},
	{1152000, B1152000}, {1500000, B1500000},
};

/* The termios speed of rate, or B0 (with the message) when unsupported. */
speed_t baud_to_speed(int32_t rate)
{
	// Only exact matches count; nothing is rounded to a near rate. No row maps to B0, which leaves
	// it free to mean "not found".
	for (const speed_row &r : speeds)
		if (r.rate == rate)
			return r.speed;
	UART_ERROR("Unsupport buad rate, buad rate:%d", rate);
	return B0;
}

// Whole microseconds, the unit of earliest_next_write: 2 s and 500000 ns give 2000500.
int64_t now_us()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

/* The caller cannot go on without its handle: wait for memory. */
uart_handle *alloc_handle()
{
	for (;;) {
		// Zeroed memory gives pacing_interval and earliest_next_write their starting value of 0.
		void *p = std::calloc(1, sizeof(uart_handle));
		if (p)
			return static_cast<uart_handle *>(p);
		usleep(10000);
	}
}

/* Applies every setting to t; false (with the message) on a refused one. */
/* Both directions at `speed` (an input speed of zero follows the output). */
void set_speed(termios &t, speed_t speed)
{
	// The old codes must be cleared before the new one is ORed in, or the bits of two rates would
	// mix. The input speed uses the same mask, shifted up by IBSHIFT.
	t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
	t.c_cflag |= speed;
}

bool get_attr(int fd, termios &t) { return dev_ioctl(fd, TCGETS, &t) == 0; }
bool set_attr(int fd, const termios &t) { return dev_ioctl(fd, TCSETS, &t) == 0; }

// Edits only the structure in memory; `device` serves the messages. Control flags not named here
// keep what the port had, while the input, output and local flags are replaced whole. After a
// false result t may be half changed and must not be applied.
bool configure(termios &t, const char *device, speed_t speed, int32_t parity, int32_t data_bits,
	       int32_t stop_bits, int32_t read_timeout_ms)
{
	set_speed(t, speed);
	t.c_cflag &= ~CSIZE;
	switch (data_bits) {
	case 5: t.c_cflag |= CS5; break;
	case 6: t.c_cflag |= CS6; break;
	case 7: t.c_cflag |= CS7; break;
	case 8: t.c_cflag |= CS8; break;
	default:
		UART_ERROR("Unsupport byte number, dev:%s, bytes number:%d", device, data_bits);
		return false;
	}
	// No line editing, echo, signal characters or output translation, so bytes pass unchanged.
	// VMIN and VTIME below take effect only with line editing off.
	t.c_lflag = 0;
	t.c_oflag = 0;
	switch (parity) {
	case UART_PARITY_NONE:
		t.c_cflag &= ~PARENB;
		break;
	case UART_PARITY_ODD:
		t.c_cflag |= PARENB | PARODD;
		break;
	case UART_PARITY_EVEN:
		t.c_cflag |= PARENB;
		t.c_cflag &= ~PARODD;
		break;
	case UART_PARITY_SPACE:
		t.c_cflag &= ~(PARENB | CSTOPB);
		break;
	default:
		UART_ERROR("Unsupport parity check, dev:%s, parity:%d", device, parity);
		return false;
	}
	t.c_iflag = parity == UART_PARITY_NONE ? IGNBRK : IGNBRK | INPCK;
	// CLOCAL ignores the modem status lines, so a port wired without them still works; CREAD turns
	// the receiver on.
	t.c_cflag |= CREAD | CLOCAL;
	t.c_cc[VMIN] = read_timeout_ms == 0 ? 1 : 0;
	// VTIME counts tenths of a second in one byte: 50 ms gives 1, 250 ms gives 2, and 25600 ms
	// would give 256, which wraps to 0.
	t.c_cc[VTIME] = static_cast<cc_t>(read_timeout_ms <= 100 ? 1 : read_timeout_ms / 100);
	switch (stop_bits) {
	case 0: t.c_cflag &= ~CSTOPB; break;
	case 1: t.c_cflag |= CSTOPB; break;
	default:
		UART_ERROR("Unsupport stop bit, dev:%s, stop bit:%d", device, stop_bits);
		return false;
	}
	return true;
}

} // namespace

uart_handle *uart_open(const char *device, int32_t baud_rate, int32_t parity, int32_t data_bits,
		       int32_t stop_bits, int32_t read_timeout_ms)
{
	if (device == nullptr || *device == '\0')
		return nullptr;
	// O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_CLOEXEC
	// keeps the descriptor out of programs started by exec.
	int fd = dev_open(device, O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
	if (fd < 0) {
		UART_ERROR("Can't open serial port, dev:%s", device);
		return nullptr;
	}
	speed_t speed = baud_to_speed(baud_rate);
	if (speed == B0) {
		UART_ERROR("Unsupport buad rate, dev file:%s, buad rate:%d", device, baud_rate);
		dev_close(fd);
		return nullptr;
	}
	termios t{};
	// The chain stops at the first failure, so a refused setting never reaches the port.
	if (!get_attr(fd, t) || !configure(t, device, speed, parity, data_bits, stop_bits, read_timeout_ms) ||
	    !set_attr(fd, t)) {
		dev_close(fd);
		return nullptr;
	}
	// Drops bytes that were received or queued under the earlier settings, so the first read does
	// not return them.
	dev_ioctl(fd, TCFLSH, TCIOFLUSH);

	// Allocated last, so that the failure paths above have only the descriptor to give back.
	uart_handle *h = alloc_handle();
	snprintf(h->device, sizeof(h->device), "%s", device);
	h->baud_rate = baud_rate;
	h->parity = parity;
	h->data_bits = data_bits;
	h->stop_bits = stop_bits;
	h->fd = fd;
	return h;
}

void uart_close(uart_handle *handle)
{
	if (handle == nullptr)
		return;
	dev_close(handle->fd);
	std::free(handle);
}

int32_t uart_read_data(uart_handle *handle, void *buffer, int32_t size, int32_t timeout_s)
{
	if (handle == nullptr || buffer == nullptr || size < 0)
		return -1;
	if (timeout_s != 0) {
		/* A negative time-out waits without end. */
		pollfd p{handle->fd, POLLIN, 0};
		// Seconds become milliseconds in an int, so 2147483 is the largest time-out that fits.
		int r = dev_poll(&p, 1, timeout_s > 0 ? timeout_s * 1000 : -1);
		if (r == 0)
			return -1;
		if (r < 0) {
			if (errno != EINTR)
				UART_ERROR("Select fail, dev:%s", handle->device);
			return -1;
		}
	}
	// Returns what has arrived, possibly fewer than size bytes, so a longer message may take
	// several calls.
	return static_cast<int32_t>(dev_read(handle->fd, buffer, static_cast<size_t>(size)));
}

int32_t uart_write_data(uart_handle *handle, const void *data, int32_t length)
{
	if (handle == nullptr || data == nullptr || length < 0)
		return -1;
	if (handle->earliest_next_write > 0) {
		// Both moments are on the monotonic clock: 5000 with the clock at 3000 sleeps for 2000 us.
		int64_t wait = handle->earliest_next_write - now_us();
		if (wait > 0)
			usleep(static_cast<useconds_t>(wait));
	}
	ssize_t n = dev_write(handle->fd, data, static_cast<size_t>(length));
	// A short write counts as a failure although its first bytes have gone out; sending the whole
	// buffer again would repeat them.
	if (n != length) {
		UART_ERROR("write data to UAERT error, dev:%s, ret:%d, data size:%d", handle->device,
			   static_cast<int>(n), length);
		return -1;
	}
	return 0;
}

int32_t uart_set_pacing_interval(uart_handle *handle, int64_t value)
{
	if (handle == nullptr)
		return -1;
	handle->pacing_interval = value;
	return 0;
}

int32_t uart_set_baud_rate(uart_handle *handle, int32_t baud_rate)
{
	if (handle == nullptr)
		return -1;
	speed_t speed = baud_to_speed(baud_rate);
	if (speed == B0) {
		UART_ERROR("Unsupport buad rate, dev file:%s, buad rate:%d", handle->device, baud_rate);
		return -1;
	}
	// Starting from the port's present settings keeps parity, data bits and timing as they were.
	termios t{};
	if (!get_attr(handle->fd, t))
		return -1;
	set_speed(t, speed);
	// TCSETS does not wait for queued output, so bytes not yet sent may leave at the new speed.
	// The handle takes the new rate only once this has succeeded.
	if (!set_attr(handle->fd, t))
		return -1;
	handle->baud_rate = baud_rate;
	return 0;
}
