/*
 * Brings the light sensor up through three control writes and reads its count over I2C. The shared
 * state keeps the bus handle across failed set-ups, so a retry reuses it and only cm3232_free
 * gives it up. Reads need that handle, so cm3232_init comes first.
 */
#include "component/devices/cm3232e.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common_functions/i2c.h"

namespace {

constexpr uint8_t k_address = 0x10 << 1;
constexpr uint8_t k_integration[6] = {0, 4, 8, 12, 16, 20};

struct {
	i2c_handle *handle = nullptr;
	int32_t initialised = 0;
	int32_t errors = 0;
} g;

bool set_control(uint8_t value)
{
	printf("[cm3232_set_control] Set control value, value=0x%04X\n", value);
	return i2c_write_reg8(g.handle, k_address, 0x00, value) == 0;
}

int32_t read_count()
{
	const uint8_t cmd = 0x50;
	uint8_t b[2];
	if (i2c_write_read(g.handle, k_address, &cmd, 1, b, 2) != 0)
		return -1;
	// Low byte first: 0x34, 0x12 gives 4660. Counts are never negative, which leaves -1 free for a
	// failed transfer.
	return b[0] + 256 * b[1];
}

} // namespace

int32_t cm3232_init(int32_t bus, int32_t type)
{
	if (g.initialised)
		return 0;
	printf("CM3232E initializing, channel:%d, error count:%d\n", bus, g.errors);
	if (!g.handle) {
		g.handle = i2c_open(bus);
		if (!g.handle) {
			printf("CM3232 initialized fail, ret=%d\n", -1);
			g.errors++;
			return -1;
		}
		printf("CM3232_alloc: success ...\n");
	}
	bool ok = set_control(0x01);
	if (!ok)
		printf("CM3232 initialize - can't shutdown device\n");
	if (ok && !(ok = set_control(0x41)))
		printf("CM3232 initialize - can't reset ALS\n");
	if (ok && !(ok = type >= 0 && type <= 5 && set_control(k_integration[type])))
		printf("CM3232 set ALS - can't turn on device\n");
	if (!ok) {
		printf("CM3232 initialized fail, ret=%d\n", -1);
		g.errors++;
		return -1;
	}
	usleep(250000);
	g.initialised = 1;
	g.errors = 0;
	return 0;
}

int32_t cm3232_read_als()
{
	if (!g.handle)
		return -1;
	int32_t first = -1;
	for (int i = 0; i < 10; i++) {
		if (i)
			usleep(10000);
		const int32_t v = read_count();
		// A failed read ends the loop with the unpaired reading, or -1 if none is pending.
		if (v < 0)
			return first;
		if (first < 0) {
			first = v;
			continue;
		}
		if (std::abs(v - first) <= 9)
			return v;
		// Both readings of a disagreeing pair are dropped: 100, 120, 121, 125 compares 100 with
		// 120, then 121 with 125, and returns 125.
		first = -1;
	}
	return -1;
}

void cm3232_free()
{
	i2c_close(g.handle);
	g.handle = nullptr;
	g.initialised = 0;
	g.errors = 0;
}
