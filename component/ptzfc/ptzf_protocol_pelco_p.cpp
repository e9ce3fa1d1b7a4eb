#include "component/ptzfc/ptzf_protocol_pelco_p.h"

struct tavikpelcop_data {
	uart_handle *uart;
	ptzfc_write_fn write;
	ptzfc_remote_cmd_fn callback;
	int32_t camera_address;
};

tavikpelcop_data *tavikPELCOP_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_remote_cmd_fn callback,
			       int32_t camera_address, int32_t)
{
	return new tavikpelcop_data{uart, write, callback, camera_address};
}

void tavikPELCOP_free(tavikpelcop_data *data) { delete data; }

void tavikPELCOP_fill_ops(tavikpelcop_data *, ptzfc_protocol_ops *) {}
