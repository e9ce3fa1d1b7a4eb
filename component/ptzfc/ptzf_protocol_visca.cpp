#include "component/ptzfc/ptzf_protocol_visca.h"

struct visca_data {
	int32_t module_index;
	uart_handle *uart;
	ptzfc_write_fn write;
	ptzfc_moving_completed_fn completed;
};

visca_data *visca_create(int32_t module_index, uart_handle *uart, ptzfc_write_fn write,
			 ptzfc_moving_completed_fn completed)
{
	if (module_index < 0 || module_index > 9)
		return nullptr;
	return new visca_data{module_index, uart, write, completed};
}

void visca_free(visca_data *data) { delete data; }

int32_t visca_is_auto_ircut_supported(visca_data *) { return 0; }
int32_t visca_is_ir_correction_supported(visca_data *) { return 0; }

void visca_fill_ops(visca_data *, ptzfc_protocol_ops *, int32_t, int32_t) {}
