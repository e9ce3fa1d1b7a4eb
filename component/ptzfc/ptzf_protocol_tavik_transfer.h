/*
 * ptzf_protocol_tavik_transfer.h - the I/O extension board transfer receiver on the remote-control port.
 *
 * Its frame parser is not built yet: the receiver exists (it holds its port
 * and address) and offers no operation.
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_TRANSFER_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_TRANSFER_H

#include "component/ptzfc/ptzf_center.h"

struct taviktransfer_data;

/* The receiver, or none. */
taviktransfer_data *tavikTRANSFER_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_remote_cmd_fn callback,
			       int32_t camera_address, int32_t arg);
void tavikTRANSFER_free(taviktransfer_data *data);
/* Fills the operations the receiver offers. */
void tavikTRANSFER_fill_ops(taviktransfer_data *data, ptzfc_protocol_ops *ops);

#endif
