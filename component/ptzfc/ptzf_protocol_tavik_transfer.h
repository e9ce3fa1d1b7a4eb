/*
 * ptzf_protocol_tavik_transfer.h - the link to the I/O extension board on
 * the remote-control port: version, input and output frames, the board's
 * external baud rate, the head's I/O query, and the input debounce.
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_TRANSFER_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_TRANSFER_H

#include "component/ptzfc/ptzf_center.h"

struct taviktransfer_data;

/* The receiver, or none. */
taviktransfer_data *tavikTRANSFER_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_remote_cmd_fn callback,
			       int32_t camera_address, int32_t output);
void tavikTRANSFER_free(taviktransfer_data *data);
/* Fills the operations the receiver offers (framer, reset, address, the
 * version, input, output, query and baud senders). */
void tavikTRANSFER_fill_ops(taviktransfer_data *data, ptzfc_protocol_ops *ops);

#endif
