/*
 * Drives two LEDs through the digital-I/O engine and reports the value last requested, not a
 * hardware reading. The status calls check the LED number and g_open, then lock that LED's record
 * and probe it before use. Each LED has its own lock, so a slow hand-over on one does not block
 * the other's record. The image handlers take the same path with LED 0 fixed.
 */
#include "camd/irled.h"

#include <atomic>
#include <mutex>

#include "common_functions/common_log.h"
#include "component/events/eventm_digital_io.h"

namespace {

struct irled_record {
	std::mutex lock;
	int32_t probed = 0;
	int32_t exists = 0;
	int32_t hw_type = -1;
	int32_t value = -1;
};

/* Static storage so that a caller racing a close finds "absent" instead of
 * freed memory; `g_open` says whether the records are in use. */
irled_record g_leds[2];
std::atomic<bool> g_open{false};

bool dimmable(int32_t hw_type) { return hw_type == IO_TYPE_PWM || hw_type == IO_TYPE_M342_LED; }

/* Under the record's lock. */
void probe(irled_record &r, int32_t led)
{
	if (r.probed)
		return;
	r.exists = emdio_is_io_exist(EMDIO_IR_LED, led);
	r.hw_type = emdio_get_hw_type(EMDIO_OUTPUT, EMDIO_IR_LED, led);
	// A type of 0 or below leaves probed at 0, so the next call asks again; the exists value just
	// read still counts for this call.
	if (r.hw_type > 0)
		r.probed = 1;
}

bool led_ok(int32_t led) { return led >= 0 && led <= 1; }

} // namespace

int32_t irled_init()
{
	for (int32_t led = 0; led < 2; led++) {
		std::lock_guard guard(g_leds[led].lock);
		if (g_open.load())
			continue;
		g_leds[led].probed = g_leds[led].exists = 0;
		g_leds[led].hw_type = g_leds[led].value = -1;
		probe(g_leds[led], led);
	}
	// Set only after the loop: set inside it, LED 1 would be skipped as already open and never
	// reset.
	g_open = true;
	return 0;
}

void irled_close()
{
	for (irled_record &r : g_leds) {
		std::lock_guard guard(r.lock);
		// Cleared under the record's lock, so a setter still queued for that lock sees it in its
		// second check.
		g_open = false;
	}
}

int32_t irled_get_hw_type(int32_t led)
{
	if (!led_ok(led) || !g_open.load())
		return -1;
	irled_record &r = g_leds[led];
	std::lock_guard guard(r.lock);
	probe(r, led);
	return r.exists ? r.hw_type : -1;
}

int32_t irled_get_status(int32_t led, int32_t *value)
{
	if (!led_ok(led) || !value || !g_open.load())
		return -1;
	irled_record &r = g_leds[led];
	std::lock_guard guard(r.lock);
	probe(r, led);
	if (!r.exists)
		return -1;
	*value = r.value;
	return 0;
}

int32_t irled_set_status(int32_t led, int32_t value)
{
	if (!led_ok(led) || !g_open.load())
		return -1;
	irled_record &r = g_leds[led];
	std::lock_guard guard(r.lock);
	probe(r, led);
	// The first test ran without the lock, and a close may have finished while this call waited
	// for it.
	if (!g_open.load() || !r.exists)
		return -1;
	emdio_output_operation op{};
	// A value of 40 reaches a dimmable LED as set value 40, a switched one as active.
	op.io_op_type = dimmable(r.hw_type) ? IO_ACTION_SET_VALUE : value != 0 ? IO_ACTION_ACTIVE : IO_ACTION_INACTIVE;
	op.value = value;
	op.flash_on = op.flash_off = 100;
	const int32_t result = emdio_set_io_output_operation_info(EMDIO_IR_LED, led, op, 1);
	r.value = value;
	CAMD_LOG(CLOG_DEBUG, "IRLED: set IRLED #%d, HW type:%d, action_type:%d, value:%d, result:%d\n", led, r.hw_type,
		 op.io_op_type, value, result);
	return result;
}

int32_t irled_set_status_by_time(int32_t led, int32_t io_op_type, int32_t value, int32_t duration)
{
	if (!led_ok(led) || !g_open.load())
		return -1;
	irled_record &r = g_leds[led];
	std::lock_guard guard(r.lock);
	probe(r, led);
	if (!g_open.load() || !r.exists)
		return -1;
	emdio_output_operation op{};
	// Switching off by an inactive action with value 0 thus becomes set value 0 on a dimmable LED.
	if (dimmable(r.hw_type))
		op.io_op_type = io_op_type == IO_ACTION_FLASH ? IO_ACTION_FLASH : IO_ACTION_SET_VALUE;
	else
		op.io_op_type = io_op_type;
	op.value = value;
	op.flash_on = op.flash_off = 500;
	op.duration = duration;
	const int32_t result = emdio_set_io_output_operation_info(EMDIO_IR_LED, led, op, 0);
	r.value = value;
	CAMD_LOG(CLOG_DEBUG, "IRLED: event set IRLED #%d, HW type:%d, action_type:%d, value:%d, result:%d\n", led,
		 r.hw_type, op.io_op_type, value, result);
	return result;
}

int32_t irled_img_get(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	*nParam1 = 1;
	// A local takes the result, so a failed read leaves the caller's *nParam2 untouched.
	int32_t value = -1;
	if (irled_get_status(0, &value) != 0)
		return -1;
	*nParam2 = value;
	return 0;
}

int32_t irled_img_set(int32_t, uint32_t, uint32_t *, int32_t *nParam2)
{
	if (!g_open.load())
		return -1;
	return irled_set_status(0, *nParam2);
}
