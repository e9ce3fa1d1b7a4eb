/*
 * Passes the filter setting to the digital-I/O output and answers reads from the remembered state,
 * not from the hardware. Both handlers work only between ircut_init and ircut_close and share one
 * mutex, so a read waits while a set is being handed over.
 */
#include "camd/ircut.h"

#include <mutex>

#include "common_functions/common_log.h"
#include "component/events/eventm_digital_io.h"

namespace {

struct ircut_record {
	std::mutex lock;
	bool open = false;
	int32_t state = -1;
};

ircut_record g_ircut;

} // namespace

int32_t ircut_init()
{
	std::lock_guard guard(g_ircut.lock);
	// A repeated init must keep the state, or the getter would report -1 for a filter already set.
	if (!g_ircut.open) {
		g_ircut.open = true;
		g_ircut.state = -1;
	}
	return 0;
}

void ircut_close()
{
	std::lock_guard guard(g_ircut.lock);
	g_ircut.open = false;
}

int32_t ircut_set_ircut_status(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	std::lock_guard guard(g_ircut.lock);
	if (!g_ircut.open)
		return -1;
	*nParam1 = 1;
	emdio_output_operation op{};
	// For an input of 5 the action is active and op.value stays 5, but the remembered state
	// becomes 1.
	op.io_op_type = *nParam2 != 0 ? IO_ACTION_ACTIVE : IO_ACTION_INACTIVE;
	op.value = *nParam2;
	op.flash_on = op.flash_off = 100;
	const int32_t result = emdio_set_io_output_operation_info(EMDIO_IR_CUT, 0, op, 1);
	/* Only a state the filter took is remembered (and so cached by the
	 * registry); a failed hand-over is retried by the next forced set. */
	if (result == 0)
		g_ircut.state = *nParam2 != 0;
	CAMD_LOG(CLOG_DEBUG, "IR-Cut: set IR-Cut status, action_type:%d, value:%d, result:%d\n", op.io_op_type, *nParam2,
		 result);
	return result;
}

int32_t ircut_img_get(int32_t, uint32_t, uint32_t *nParam1, int32_t *nParam2)
{
	std::lock_guard guard(g_ircut.lock);
	if (!g_ircut.open)
		return -1;
	*nParam1 = 1;
	*nParam2 = g_ircut.state;
	return 0;
}
