#include "component/ptzfc/ptzf_protocol_pelco_d.h"

struct tavikpelcod_data {
	uart_handle *uart;
	ptzfc_write_fn write;
	ptzfc_remote_cmd_fn callback;
	int32_t camera_address;
};

tavikpelcod_data *tavikPELCOD_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_remote_cmd_fn callback,
			       int32_t camera_address, int32_t)
{
	return new tavikpelcod_data{uart, write, callback, camera_address};
}

void tavikPELCOD_free(tavikpelcod_data *data) { delete data; }

void tavikPELCOD_fill_ops(tavikpelcod_data *, ptzfc_protocol_ops *) {}
