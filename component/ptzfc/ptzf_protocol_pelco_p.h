/*
 * ptzf_protocol_pelco_p.h - the Pelco-P keyboard receiver on the
 * remote-control port (a row of the one receiver, ptzf_keyboard.h).
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_PELCO_P_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_PELCO_P_H

#include "component/ptzfc/ptzf_keyboard.h"

struct tavikpelcop_data;

/* The receiver, or none. */
tavikpelcop_data *tavikPELCOP_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_remote_cmd_fn callback,
			       int32_t camera_address, int32_t output);
void tavikPELCOP_free(tavikpelcop_data *data);
/* Fills the operations the receiver offers (framer, reset, address, senders). */
void tavikPELCOP_fill_ops(tavikpelcop_data *data, ptzfc_protocol_ops *ops);

#endif
