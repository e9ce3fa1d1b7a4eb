/*
 * ptzf_protocol_tavik_ztp2.h - the ZTP2 keyboard receiver on the remote-control port.
 *
 * Its frame parser is not built yet: the receiver exists (it holds its port
 * and address) and offers no operation.
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_ZTP2_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_ZTP2_H

#include "component/ptzfc/ptzf_center.h"

struct tavikztp2_data;

/* The receiver, or none. */
tavikztp2_data *tavikztp2_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_remote_cmd_fn callback,
			       int32_t camera_address, int32_t arg);
void tavikztp2_free(tavikztp2_data *data);
/* Fills the operations the receiver offers. */
void tavikztp2_fill_ops(tavikztp2_data *data, ptzfc_protocol_ops *ops);

#endif
