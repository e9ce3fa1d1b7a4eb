#include "component/ptzfc/ptzf_protocol_tavik_transfer.h"

struct taviktransfer_data {
	uart_handle *uart;
	ptzfc_write_fn write;
	ptzfc_remote_cmd_fn callback;
	int32_t camera_address;
};

taviktransfer_data *tavikTRANSFER_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_remote_cmd_fn callback,
			       int32_t camera_address, int32_t)
{
	return new taviktransfer_data{uart, write, callback, camera_address};
}

void tavikTRANSFER_free(taviktransfer_data *data) { delete data; }

void tavikTRANSFER_fill_ops(taviktransfer_data *, ptzfc_protocol_ops *) {}
