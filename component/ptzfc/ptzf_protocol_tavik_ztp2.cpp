#include "component/ptzfc/ptzf_protocol_tavik_ztp2.h"

struct tavikztp2_data {
	uart_handle *uart;
	ptzfc_write_fn write;
	ptzfc_remote_cmd_fn callback;
	int32_t camera_address;
};

tavikztp2_data *tavikztp2_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_remote_cmd_fn callback,
			       int32_t camera_address, int32_t)
{
	return new tavikztp2_data{uart, write, callback, camera_address};
}

void tavikztp2_free(tavikztp2_data *data) { delete data; }

void tavikztp2_fill_ops(tavikztp2_data *, ptzfc_protocol_ops *) {}
