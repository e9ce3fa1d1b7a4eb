/*
 * platform_device.cpp - the device back end: every call is the system call.
 * The board back end uses it too, for the paths it does not serve.
 */
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int device_open(const char *path, int flags, mode_t mode)
{
	return open(path, flags, mode);
}

int device_close(int fd)
{
	return close(fd);
}

int device_ioctl(int fd, unsigned long request, unsigned long arg)
{
	return ioctl(fd, request, arg);
}

ssize_t device_read(int fd, void *buf, size_t count)
{
	return read(fd, buf, count);
}

ssize_t device_write(int fd, const void *buf, size_t count)
{
	return write(fd, buf, count);
}

int device_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
	return poll(fds, nfds, timeout);
}

void *device_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
	return mmap(addr, length, prot, flags, fd, offset);
}

int device_munmap(void *addr, size_t length)
{
	return munmap(addr, length);
}

int device_set_time_of_day(const struct timespec *ts)
{
	return clock_settime(CLOCK_REALTIME, ts);
}

} // namespace

const struct plat_ops plat_device_ops = {
	.open = device_open,
	.close = device_close,
	.ioctl = device_ioctl,
	.read = device_read,
	.write = device_write,
	.poll = device_poll,
	.mmap = device_mmap,
	.munmap = device_munmap,
	.set_time_of_day = device_set_time_of_day,
};

#ifndef CAMD_PLATFORM_BOARD
#include <sys/mount.h>

int plat_mount_share(const char *source, const char *target, const char *options)
{
	return mount(source, target, "cifs", 0, options);
}

/* The image middleware is the vendor's library on the device; without it
 * (a build of the device variant on this host) every call fails. */
#include "platform/mw.h"

int mw_set_bin_extern_name(const char *)
{
	return -1;
}

int mw_start_aaa(int)
{
	return -1;
}

int mw_stop_aaa(void)
{
	return -1;
}
#endif
