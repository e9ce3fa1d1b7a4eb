/*
 * ptzf_protocol_tavik_pt.h - the pan/tilt head driver.
 *
 * Its protocol is not built yet: the head object exists (it holds its port,
 * limits and callbacks) and offers no operation.
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_PT_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_TAVIK_PT_H

#include "component/ptzfc/ptzf_center.h"

struct tavikpt_data;

tavikpt_data *tavikpt_create(uart_handle *uart, ptzfc_write_fn write, ptzfc_moving_completed_fn completed,
			     int32_t pan_max, int32_t pan_min, int32_t tilt_max, int32_t tilt_min, int32_t head_type,
			     ptzfc_pt_report_fn report);
void tavikpt_free(tavikpt_data *data);
/* Fills the operations the head offers; the mount-mode pair only with two_mount. */
void tavikpt_fill_ops(tavikpt_data *data, ptzfc_protocol_ops *ops, int32_t two_mount);

#endif
