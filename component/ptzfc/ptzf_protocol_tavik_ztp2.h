/*
 * ptzf_protocol_tavik_ztp2.h - the ZTP2 keyboard receiver on the
 * remote-control port (its object is the shared remote_receiver): the
 * framer, the frame analysis, the alarm poll and the keyboard replies.
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_ZTP2_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_ZTP2_H

#include "component/ptzfc/ptzf_center.h"

struct tavikztp2_data;

/* The receiver, or none. */
tavikztp2_data *tavikztp2_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_remote_cmd_fn callback,
			       int32_t camera_address, int32_t output);
void tavikztp2_free(tavikztp2_data *data);
/* Fills the operations the receiver offers (framer, reset, address, senders). */
void tavikztp2_fill_ops(tavikztp2_data *data, ptzfc_protocol_ops *ops);
/* One whole 7-byte frame: 0 handled or ignored, -1 for a wrong address,
 * checksum or protocol selector (or no callback). */
int32_t tavikztp2_analysis_received_data(tavikztp2_data *data, const uint8_t *frame);

#endif
