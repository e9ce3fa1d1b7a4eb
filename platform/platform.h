/*
 * platform.h - device access: the only layer that knows whether the program
 * runs on the device or on the simulated board (chosen when building, by the
 * CMake cache variable CAMD_PLATFORM; the library is `platform`).
 *
 * device: every call is the plain system call.
 * board:  the chip's device nodes and the buses without a kernel driver here
 *         are served by boardd over the UNIX socket /run/board/boardd.sock:
 *             /dev/iav  /dev/ambad  /dev/amb_lens  /dev/amba_ir
 *             /dev/spidev*  /dev/i2c-*  /proc/ambarella/vin0_idsp
 *         (and /dev/board-test, boardd's test device). Every other path
 *         (serial ports, files, sysfs) goes to the system call: the board
 *         provides real ones. A descriptor of a served device is a real
 *         descriptor (a socket to boardd), so it never collides with others;
 *         use it only with the dev_* calls. dev_mmap of a device maps memory
 *         boardd shares (a memfd), so both sides see every store.
 *
 * All calls behave like the system calls they stand for: same arguments,
 * same results, -1 (dev_mmap: MAP_FAILED) with errno on failure. Any thread.
 * On the board, a served device fails with ENOENT when boardd is not
 * running and EIO when boardd goes away under an open descriptor; a read or
 * write of more than 64 KiB comes back short.
 *
 * Adding a device (or a request) served by boardd:
 *  1. Request codes and argument structs go in a header here in platform/
 *     (e.g. platform/iav.h), named after what they do, each struct with a
 *     static_assert on its size. Encode codes with the kernel's _IOR/_IOW/
 *     _IOWR/_IO macros: the board client sends _IOC_SIZE bytes in for
 *     _IOC_WRITE and copies _IOC_SIZE bytes back for _IOC_READ; an _IO
 *     request passes its argument as a number. A request whose argument
 *     holds pointers (i2c-dev I2C_RDWR, spidev SPI_IOC_MESSAGE) gets a row in
 *     the codec table of platform_board.cpp that packs and unpacks it.
 *  2. The model is one file in board/boardd/ defining a `const board_device`
 *     table (board/boardd/boardd.h) with the operations it supports.
 *  3. One row in the registry in board/boardd/registry.cpp names its path.
 *  4. If the path is not yet in the list above, add it to the served-path
 *     table of platform_board.cpp.
 */
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <sys/types.h>

/* ---- open / close ---- */

/* open(2): a descriptor, or -1 with errno (ENODEV: boardd has no model for
 * the device). mode is used only with O_CREAT on real files. */
int dev_open(const char *path, int flags, mode_t mode = 0);

/* close(2). On the board it returns after boardd has released the device
 * (unless another thread is still inside a call on it). */
int dev_close(int fd);

/* ---- transfers ---- */

/* ioctl(2): the request's result, or -1 with errno. The third argument is
 * read as one unsigned long, as ioctl(2) does: a pointer to the request's
 * struct, or a number for requests that take one. */
int dev_ioctl(int fd, unsigned long request, ...);

/* read(2) / write(2). */
ssize_t dev_read(int fd, void *buf, size_t count);
ssize_t dev_write(int fd, const void *buf, size_t count);

/* poll(2). Served devices and other descriptors may be mixed; a mixed set is
 * polled in slices of 10 ms. */
int dev_poll(struct pollfd *fds, nfds_t nfds, int timeout);

/* ---- shared memory ---- */

/* mmap(2) / munmap(2): the mapping, or MAP_FAILED with errno. */
void *dev_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int dev_munmap(void *addr, size_t length);

/* ---- clock ---- */

/* Sets the time of day. device: clock_settime(CLOCK_REALTIME). board: writes
 * the offset from the real clock in whole seconds ("+3600", "-120") to
 * /run/board/clock ($BOARD_CLOCK overrides), which libfaketime reads in
 * every process of the board. Returns 0, or -1 with errno. */
int plat_set_time_of_day(struct timespec ts);

/* The clock every timed engine reads and waits on, so that a test can put
 * a clock of its own in its place (plat_test_clock_install). Real: the
 * monotonic clock and the time of day (on the board libfaketime moves the
 * latter, and plat_set_time_of_day sets it). Any thread. */

/* Monotonic time in microseconds (CLOCK_MONOTONIC). */
int64_t plat_mono_us(void);

/* Time of day in microseconds since the epoch (CLOCK_REALTIME), and in
 * whole seconds as time(2) gives it. */
int64_t plat_wall_us(void);
time_t plat_wall_time(void);

/* Sleeps us microseconds of monotonic time (nothing for us <= 0). */
void plat_sleep_us(int64_t us);

/* Waits on cv, lk locked, until cv is notified or plat_mono_us() reaches
 * deadline_us, as std::condition_variable::wait_until does (it may also
 * wake early for nothing; with the test clock it may let go of lk and take
 * it again). Returns false once the deadline has passed, else true. */
bool plat_wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, int64_t deadline_us);

/* The same until pred() holds: pred()'s last value (false: timed out). */
template <class Pred>
bool plat_wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, int64_t deadline_us, Pred pred)
{
	while (!pred())
		if (!plat_wait_until(cv, lk, deadline_us))
			return pred();
	return true;
}

/* cv.notify_all(), telling the test clock that the threads waiting on cv
 * run again (until they wait anew they are not idle, and a test clock
 * driven by its idle threads must not move meanwhile). Notify the
 * condition variables waited on through plat_wait_until this way. */
void plat_notify_all(std::condition_variable &cv);

/* poll(2) on the process's own descriptors (sockets, eventfds; not the
 * fault seam: served devices go through dev_poll) until one is ready or
 * plat_mono_us() reaches deadline_us (INT64_MAX: no deadline; a deadline
 * already passed polls once without waiting). Returns as poll does: 0
 * once the deadline has passed. Real clock: one poll(2) whose timeout is
 * the time left in whole milliseconds, rounded up. Test clock: poll(2) in
 * real slices of 2 ms until a descriptor is ready or the test clock
 * reaches the deadline; meanwhile the caller counts as a thread blocked
 * on the clock (not while a descriptor was ready at once), so an advance
 * past its deadline ends the wait and the engine looks at the new time.
 * Removing the test clock ends the wait with 0. */
int plat_poll_until(struct pollfd *fds, nfds_t nfds, int64_t deadline_us);

/* ---- hardware settling ---- */

/* Waits ms milliseconds for hardware to come up after a power, reset or
 * boot command (the pauses of camd's start-up). device: sleeps ms. board:
 * sleeps at most the board's settle time, the milliseconds in
 * /run/board/settle (board/run --settle), since the board's device models
 * answer as soon as they run; without that file, the whole ms. */
void plat_settle(int ms);

/* ---- network share ---- */

/* Mounts the cifs share source ("//server/share[/dir]") on target with
 * the option text (platform/share_options.h). device: mount(2). board: the
 * credentials are checked with smbclient against the share server of the
 * LAN (192.0.2.1, shares listed in /run/board/samba/shares), whose
 * directory is then bind-mounted on target (the kernel here has no cifs);
 * every attempt is journaled without the password. 0, or -1 with errno
 * (EINVAL unusable options, EHOSTUNREACH another server, ENOENT no such
 * share, EACCES refused credentials). */
int plat_mount_share(const char *source, const char *target, const char *options);

/* ---- test hooks ---- */

/* The table every call above goes through (the fault seam). */
struct plat_ops {
	int (*open)(const char *path, int flags, mode_t mode);
	int (*close)(int fd);
	int (*ioctl)(int fd, unsigned long request, unsigned long arg);
	ssize_t (*read)(int fd, void *buf, size_t count);
	ssize_t (*write)(int fd, const void *buf, size_t count);
	int (*poll)(struct pollfd *fds, nfds_t nfds, int timeout);
	void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
	int (*munmap)(void *addr, size_t length);
	int (*set_time_of_day)(const struct timespec *ts);
};

/* The built-in back ends: plain system calls, and the boardd client (only in
 * the board build). */
extern const struct plat_ops plat_device_ops;
extern const struct plat_ops plat_board_ops;

/* Installs ops (nullptr: the built-in one) and returns the table in force.
 * Not for use while other threads are inside a call. */
const struct plat_ops *plat_test_set_ops(const struct plat_ops *ops);

/* Arms the fault: the nth call (counted from 1, over every dev_* call and
 * plat_set_time_of_day, in any thread) from now fails with errno err and
 * does nothing else, except that a failing dev_close still closes, as
 * close(2) does. nth 0 disarms. */
void plat_test_fail_nth(unsigned nth, int err);

/* 1 once the armed fault has fired, else 0 (the loop over every failure
 * point stops when a run completes without it firing). */
int plat_test_fault_fired(void);

/* The test clock: installed, plat_mono_us and plat_wall_us stand still at
 * mono_us and wall_us (choose mono_us > 0: engines take 0 for "never")
 * until the test advances them; each advance wakes the sleepers and
 * waiters whose deadline it passes, and returns once they have been woken
 * (not once they have run). Removing it (back to the real clock) wakes
 * every one of them. Install and remove while no engine runs. */
void plat_test_clock_install(int64_t mono_us, int64_t wall_us);
void plat_test_clock_remove(void);
void plat_test_clock_advance_us(int64_t us);
/* Sets the test clock's time of day (the monotonic time stays). */
void plat_test_clock_set_wall_us(int64_t wall_us);

/* The threads blocked now in plat_sleep_us or plat_wait_until on the test
 * clock (not counting those notified since), and the earliest of their
 * deadlines (INT64_MAX: none). */
int plat_test_clock_waiters(void);
int64_t plat_test_clock_next_deadline_us(void);

/* Waits, in real time up to limit_ms, until at least n threads are
 * blocked on the test clock and not notified since (the engines have
 * reached their next wait). 1 when they are, 0 after the limit. */
int plat_test_clock_await_waiters(int n, int limit_ms);

/* Moves the test clock to the earliest deadline, waking who waits for it,
 * if at least n threads are blocked on it and not notified since (checked
 * and moved at once, so no notify falls between). 1 when it moved. */
int plat_test_clock_step(int n);

#endif
