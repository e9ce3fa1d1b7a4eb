/*
 * Sets the light sensor up over I2C and turns its 16-bit count into lux. cg5251_init runs one
 * set-up attempt per call and records the outcome in the shared state, including the integration
 * choice that cg5251_get_lux later scales by. The bus handle outlives a failed attempt and is
 * reused by the next, until cg5251_free closes it.
 */
#include "component/devices/lightsensor_cg5251.h"

#include <unistd.h>

#include <cstdio>

#include "common_functions/i2c.h"

namespace {

constexpr uint8_t k_address = 0x0E << 1;
constexpr int32_t k_integration[3] = {37, 74, 148};
constexpr int32_t k_max_attempts = 50;

struct {
	i2c_handle *handle = nullptr;
	int32_t initialised = 0;
	int32_t errors = 0;
	int32_t tig_sel = 2;
} g;

int32_t attempt(int32_t bus, int32_t tig_sel)
{
	if (!g.handle) {
		g.handle = i2c_open(bus);
		if (!g.handle)
			return -1;
		printf("cg5251_alloc: success ...\n");
	}
	uint8_t v = 0;
	if (i2c_read_reg8(g.handle, k_address, 0x03, &v) != 0) {
		printf("Can't read CG5251 0x03 register value, value:0x%02X\n", v);
		return -2;
	}
	/* Pulse the reset bits before setting the sensor up. */
	if (i2c_write_reg8(g.handle, k_address, 0x03, static_cast<uint8_t>((v & 0xFC) | 0x02)) != 0)
		return -2;
	usleep(100000);
	// Uses the byte read before the pulse, so the upper six bits keep their value: 0x07 is written
	// as 0x06, then as 0x04.
	if (i2c_write_reg8(g.handle, k_address, 0x03, static_cast<uint8_t>(v & 0xFC)) != 0)
		return -2;
	usleep(100000);
	if (i2c_read_reg8(g.handle, k_address, 0x04, &v) != 0)
		return -2;
	// Ends the set-up before the integration and gain writes but still counts as success;
	// cg5251_get_lux then returns -1 for this choice.
	if (tig_sel > 2) {
		printf("Unsupport TIG_SEL of CG5251, TIG_SEL:%d\n", tig_sel);
		return 0;
	}
	if (i2c_write_reg8(g.handle, k_address, 0x04, static_cast<uint8_t>(k_integration[tig_sel])) != 0)
		return -2;
	const struct {
		uint8_t reg;
		uint8_t low_bits;
		const char *name;
	} gains[] = {{0x05, 0x02, "AGAIN"}, {0x08, 0x01, "EGAIN"}};
	for (const auto &gain : gains) {
		if (i2c_read_reg8(g.handle, k_address, gain.reg, &v) != 0)
			return -2;
		// Only the two low bits change: 0x07 becomes 0x06 for AGAIN and 0x05 for EGAIN.
		const uint8_t set = static_cast<uint8_t>((v & 0xFC) | gain.low_bits);
		if (i2c_write_reg8(g.handle, k_address, gain.reg, set) != 0)
			return -2;
		printf("CG5251 %s=0x%02x, force set to 0x%02X\n", gain.name, v, set);
	}
	return 0;
}

} // namespace

int32_t cg5251_init(int32_t bus, int32_t tig_sel)
{
	if (bus > 4)
		return -1;
	if (g.initialised)
		return 0;
	printf("CG5251 initializing, channel:%d, error count:%d\n", bus, g.errors);
	// Refused calls do not raise the count; only cg5251_free brings it back below the limit.
	if (g.errors >= k_max_attempts)
		return -1;
	const int32_t r = attempt(bus, tig_sel);
	if (r != 0) {
		printf("CG5251 initialized %s, ret=%d\n", "fail", r);
		g.initialised = 0;
		g.errors++;
		return -1;
	}
	printf("CG5251 initialized %s, ret=%d\n", "success", 0);
	g.initialised = 1;
	g.errors = 0;
	g.tig_sel = tig_sel;
	return 0;
}

int32_t cg5251_get_lux()
{
	if (!g.initialised || !g.handle || g.tig_sel < 0 || g.tig_sel > 2)
		return -1;
	uint8_t low = 0, high = 0;
	if (i2c_read_reg8(g.handle, k_address, 0x21, &low) != 0)
		return -1;
	if (i2c_read_reg8(g.handle, k_address, 0x22, &high) != 0)
		high = 0;
	const double count = low + 256.0 * high;
	// Shorter integration scales the count up: 272 gives 5440 at choice 2 (factor 20) and 21760 at
	// choice 0 (factor 80).
	return static_cast<int32_t>(count * 148 * 20 / k_integration[g.tig_sel]);
}

int32_t cg5251_free()
{
	i2c_close(g.handle);
	g.handle = nullptr;
	g.initialised = 0;
	g.errors = 0;
	return 0;
}
