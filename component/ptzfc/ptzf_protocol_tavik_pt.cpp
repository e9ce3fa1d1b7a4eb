#include "component/ptzfc/ptzf_protocol_tavik_pt.h"

struct tavikpt_data {
	uart_handle *uart;
	ptzfc_write_fn write;
	ptzfc_moving_completed_fn completed;
	int32_t pan_max, pan_min, tilt_max, tilt_min;
	int32_t head_type;
	ptzfc_pt_report_fn report;
};

tavikpt_data *tavikpt_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_moving_completed_fn completed,
			     int32_t pan_max, int32_t pan_min, int32_t tilt_max, int32_t tilt_min, int32_t head_type,
			     ptzfc_pt_report_fn report)
{
	return new tavikpt_data{uart, write, completed, pan_max, pan_min, tilt_max, tilt_min, head_type, report};
}

void tavikpt_free(tavikpt_data *data) { delete data; }

void tavikpt_fill_ops(tavikpt_data *, ptzfc_protocol_ops *, int32_t) {}
