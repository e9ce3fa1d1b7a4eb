/*
 * i2c.cpp - shared i2c-dev buses.
 */
#include "common_functions/i2c.h"

#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

namespace {

/* The list of open buses and its lock (the list lock is always taken
 * before a handle's). */
std::atomic<int64_t> g_list_lock{0};
// Head of a doubly linked list with one handle per open bus, linked through next and prev and
// changed only under g_list_lock.
i2c_handle *g_list;

/* Exchange-and-release spin lock, without sleeping. */
void spin_lock(std::atomic<int64_t> &w)
{
	// The old value 1 means another thread holds the lock, so the exchange repeats until it
	// returns 0. Waiters burn CPU for as long as the holder keeps it, even across an ioctl.
	while (w.exchange(1, std::memory_order_acquire) != 0)
		;
}

void spin_unlock(std::atomic<int64_t> &w)
{
	w.store(0, std::memory_order_release);
}

/* One combined request, retried once at once when it fails. */
int32_t transfer(i2c_handle *h, i2c_msg *msgs, uint32_t count)
{
	// On bus 2 each message asks for its own stop condition, so a write followed by a read is not
	// joined by a repeated start there.
	if (h->bus == 2)
		for (uint32_t i = 0; i < count; i++)
			msgs[i].flags |= I2C_M_STOP;
	i2c_rdwr_ioctl_data rw{msgs, count};
	spin_lock(h->lock);
	int r = dev_ioctl(h->fd, I2C_RDWR, &rw);
	// The retry resends the whole request from its first message, still under the lock so no other
	// transfer on this handle comes between.
	if (r < 0)
		r = dev_ioctl(h->fd, I2C_RDWR, &rw);
	spin_unlock(h->lock);
	return r < 0 ? -1 : 0;
}

i2c_msg write_msg(uint8_t address, const uint8_t *data, int32_t length)
{
	// Callers pass the address in its 8-bit form with the direction bit lowest; the kernel wants 7
	// bits, so 0x78 becomes 0x3c. Direction comes from the flags instead.
	return {static_cast<uint16_t>(address >> 1), 0, static_cast<uint16_t>(length), const_cast<uint8_t *>(data)};
}

i2c_msg read_msg(uint8_t address, uint8_t *data, int32_t length)
{
	return {static_cast<uint16_t>(address >> 1), I2C_M_RD, static_cast<uint16_t>(length), data};
}

} // namespace

i2c_handle *i2c_open(int32_t bus)
{
	// Held from the search to the insertion, so two threads opening the same bus cannot each
	// create a handle.
	spin_lock(g_list_lock);
	for (i2c_handle *h = g_list; h; h = h->next)
		if (h->bus == bus) {
			spin_lock(h->lock);
			h->refs++;
			spin_unlock(h->lock);
			spin_unlock(g_list_lock);
			return h;
		}
	char dev[64];
	snprintf(dev, sizeof(dev), "/dev/i2c-%d", bus);
	int fd = dev_open(dev, O_RDWR | O_CLOEXEC);
	if (fd < 0) {
		spin_unlock(g_list_lock);
		std::printf("../common_functions/i2c.c-%s[%d], I2C: can't open I2c device, device name:%s\n", __func__,
			    __LINE__, dev);
		return nullptr;
	}
	/* Every user of the bus needs it: wait for memory. */
	void *p;
	while (!(p = std::malloc(sizeof(i2c_handle))))
		usleep(10000);
	i2c_handle *h = new (p) i2c_handle{{0}, bus, fd, 1, nullptr, nullptr};
	i2c_handle **tail = &g_list;
	while (*tail) {
		// Trails one node behind tail, ending on the last handle, or staying null when the list
		// was empty.
		h->prev = *tail;
		tail = &(*tail)->next;
	}
	*tail = h;
	spin_unlock(g_list_lock);
	return h;
}

void i2c_close(i2c_handle *handle)
{
	if (!handle)
		return;
	spin_lock(g_list_lock);
	spin_lock(handle->lock);
	// The list lock is still held here, so i2c_open cannot find and share a handle whose count has
	// just reached zero.
	bool last = --handle->refs <= 0;
	spin_unlock(handle->lock);
	if (last) {
		dev_close(handle->fd);
		if (handle->prev)
			handle->prev->next = handle->next;
		else
			g_list = handle->next;
		if (handle->next)
			handle->next->prev = handle->prev;
		// Counterpart of the placement new over malloc storage in i2c_open.
		handle->~i2c_handle();
		std::free(handle);
	}
	spin_unlock(g_list_lock);
}

int32_t i2c_write(i2c_handle *handle, uint8_t address, const uint8_t *data, int32_t length)
{
	// The kernel's message length has 16 bits; 0x10000 would be cut to 0.
	if (!handle || !data || length < 1 || length > 0xffff)
		return -1;
	i2c_msg m[1] = {write_msg(address, data, length)};
	return transfer(handle, m, 1);
}

int32_t i2c_write_read(i2c_handle *handle, uint8_t address, const uint8_t *wdata, int32_t wlength,
		       uint8_t *rdata, int32_t rlength)
{
	if (!handle || !wdata || !rdata || wlength < 1 || rlength < 1 || wlength > 0xffff || rlength > 0xffff)
		return -1;
	i2c_msg m[2] = {write_msg(address, wdata, wlength), read_msg(address, rdata, rlength)};
	return transfer(handle, m, 2);
}

int32_t i2c_write_reg8(i2c_handle *handle, uint8_t address, uint8_t reg, uint8_t value)
{
	uint8_t b[2] = {reg, value};
	return i2c_write(handle, address, b, 2);
}

int32_t i2c_read_reg8(i2c_handle *handle, uint8_t address, uint8_t reg, uint8_t *value)
{
	return i2c_write_read(handle, address, &reg, 1, value, 1);
}

int32_t i2c_write_reg16(i2c_handle *handle, uint8_t address, uint16_t reg, uint16_t value)
{
	// High byte first: reg 0x1234 with value 0xabcd goes out as 12 34 ab cd.
	uint8_t b[4] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), static_cast<uint8_t>(value >> 8),
			static_cast<uint8_t>(value)};
	return i2c_write(handle, address, b, 4);
}

int32_t i2c_read_reg16_int32(i2c_handle *handle, uint8_t address, uint16_t reg, int32_t *value)
{
	if (!value)
		return -1;
	uint8_t w[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)};
	uint8_t r[2] = {};
	// On failure *value keeps its earlier content.
	if (i2c_write_read(handle, address, w, 2, r, 2) < 0)
		return -1;
	*value = r[0];
	return 0;
}

int32_t i2c_read_reg8_int32(i2c_handle *handle, uint8_t address, uint8_t reg, int32_t *value)
{
	if (!value)
		return -1;
	uint8_t r[2] = {};
	if (i2c_write_read(handle, address, &reg, 1, r, 2) < 0)
		return -1;
	*value = r[0];
	return 0;
}
