/*
 * ptzf_protocol_pelco_d.h - the Pelco-D keyboard receiver on the
 * remote-control port (its object is the shared remote_receiver).
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_PELCO_D_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_PELCO_D_H

#include "component/ptzfc/ptzf_center.h"

struct tavikpelcod_data;

/* The receiver, or none. */
tavikpelcod_data *tavikPELCOD_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_remote_cmd_fn callback,
			       int32_t camera_address, int32_t output);
void tavikPELCOD_free(tavikpelcod_data *data);
/* Fills the operations the receiver offers (framer, reset, address, senders). */
void tavikPELCOD_fill_ops(tavikpelcod_data *data, ptzfc_protocol_ops *ops);

#endif
