/*
 * ptzf_protocol_visca.h - the VISCA zoom module driver.
 *
 * Its protocol is not built yet: the module object exists (it holds its
 * port, module index and callback) and offers no operation.
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_VISCA_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_VISCA_H

#include "component/ptzfc/ptzf_center.h"

struct visca_data;

visca_data *visca_create(int32_t module_index, uart_handle *uart, ptzfc_write_fn write,
			 ptzfc_moving_completed_fn completed);
void visca_free(visca_data *data);
/* 1 when the module reports the feature, else 0. */
int32_t visca_is_auto_ircut_supported(visca_data *data);
int32_t visca_is_ir_correction_supported(visca_data *data);
/* Fills the operations the module offers (the optional groups by the flags
 * the centre works out from the model). */
void visca_fill_ops(visca_data *data, ptzfc_protocol_ops *ops, int32_t protocol_type, int32_t second_irled_groups);

#endif
