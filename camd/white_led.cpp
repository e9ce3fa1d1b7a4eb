/*
 * Drives one white LED output of the digital-I/O engine and remembers the last value handed to it.
 * Every function works on the single record g_led under its lock, which stays held through the
 * engine calls, so two callers cannot interleave. Setting and reading the LED are refused until
 * white_led_init has opened the record. A set probes first, and the image handlers simply pass on
 * to set and get.
 */
#include "camd/white_led.h"

#include <cstdio>
#include <mutex>

#include "common_functions/common_log.h"
#include "component/events/eventm_digital_io.h"

namespace {

struct white_led_record {
	std::mutex lock;
	bool open = false;
	int32_t probed = 0;
	int32_t index = -1;
	int32_t exists = 0;
	int32_t hw_type = -1;
	int32_t value = -1;
};

white_led_record g_led;

/* Under the record's lock: picks index 0 when that output exists, else 1,
 * and asks its hardware type until the engine answers one. */
int32_t probe(white_led_record &r)
{
	const int32_t index = emdio_is_io_exist(EMDIO_WHITE_LED, 0) ? 0 : emdio_is_io_exist(EMDIO_WHITE_LED, 1) ? 1 : -1;
	if (index < 0) {
		r.exists = 0;
	} else if (!r.probed) {
		r.exists = 1;
		r.hw_type = emdio_get_hw_type(EMDIO_OUTPUT, EMDIO_WHITE_LED, index);
		// A type of 0 or less counts as no answer yet: probed stays 0 and index stays -1, so a set
		// is refused and the next call asks again.
		if (r.hw_type > 0) {
			r.probed = 1;
			r.index = index;
		}
	}
	CAMD_LOG(CLOG_DEBUG, "WHILE LED: get hw type => %d\n", r.exists ? r.hw_type : -1);
	return r.exists ? r.hw_type : -1;
}

} // namespace

int32_t white_led_init()
{
	std::lock_guard guard(g_led.lock);
	if (g_led.open)
		return 0;
	printf("========= white_led_init() start =======\n");
	g_led.open = true;
	g_led.probed = g_led.exists = 0;
	// Closing only clears the open flag, so the reset here keeps a reopened record from reporting
	// an old value.
	g_led.index = g_led.hw_type = g_led.value = -1;
	probe(g_led);
	printf("========= white_led_init() end =======\n");
	fflush(stdout);
	return 0;
}

void white_led_close()
{
	std::lock_guard guard(g_led.lock);
	g_led.open = false;
}

int32_t white_led_get_hw_type()
{
	std::lock_guard guard(g_led.lock);
	return probe(g_led);
}

int32_t white_led_set_status(int32_t value)
{
	std::lock_guard guard(g_led.lock);
	if (!g_led.open)
		return -1;
	probe(g_led);
	if (!g_led.exists || g_led.index < 0)
		return -1;
	emdio_output_operation op{};
	// With value 40, a PWM output gets "set value" 40, while any other type is switched on; value
	// 0 switches the latter off.
	op.io_op_type = g_led.hw_type == IO_TYPE_PWM ? IO_ACTION_SET_VALUE : value != 0 ? IO_ACTION_ACTIVE : IO_ACTION_INACTIVE;
	op.value = value;
	op.flash_on = op.flash_off = 100;
	const int32_t result = emdio_set_io_output_operation_info(EMDIO_WHITE_LED, g_led.index, op, 1);
	g_led.value = value;
	CAMD_LOG(CLOG_INFO, "WHILE LED: set WHITE LED #%d, HW type:%d, action_type:%d, value:%d, result:%d\n",
		 g_led.index, g_led.hw_type, op.io_op_type, value, result);
	return result;
}

int32_t white_led_get_status(int32_t *value)
{
	std::lock_guard guard(g_led.lock);
	if (!g_led.open || !value || !g_led.exists)
		return -1;
	*value = g_led.value;
	return 0;
}

int32_t white_led_img_get(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	*nParam1 = 1;
	return white_led_get_status(nParam2);
}

int32_t white_led_img_set(int32_t, uint32_t, uint32_t *, int32_t *nParam2) { return white_led_set_status(*nParam2); }
