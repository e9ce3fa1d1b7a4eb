/*
 * ptzf_protocol_visca.h - the VISCA zoom module driver.
 *
 * One visca_data per module: a small pool of requirement records pairs each
 * frame sent with the module's replies; the interface's receive thread hands
 * every frame to visca_check_received_data, which settles the record and
 * wakes the sender.
 */
#ifndef COMPONENT_PTZFC_PTZF_PROTOCOL_VISCA_H
#define COMPONENT_PTZFC_PTZF_PROTOCOL_VISCA_H

#include "component/ptzfc/ptzf_center.h"

struct visca_data;

/* The reply record the parser copies to the receive thread's scratch area. */
struct visca_reply {
	uint64_t cmd;
	int64_t byte[4]; /* reply bytes 2..5, 0 where the reply is shorter */
	uint8_t raw[256];
	int32_t length;
	int32_t result;
};

extern int64_t visca_fw_version_number;
extern float ptzfc_digital_zoom_ratio;

visca_data *visca_create(int32_t module_index, uart_handle *uart, ptzfc_write_fn write,
			 ptzfc_moving_completed_fn completed);
void visca_free(visca_data *data);
/* 1 when the module reports the feature, else 0. */
int32_t visca_is_auto_ircut_supported(visca_data *data);
int32_t visca_is_ir_correction_supported(visca_data *data);
int32_t visca_is_dzoom_supported(visca_data *data);
int32_t visca_is_privacy_mask_supported(visca_data *data);
/* Fills the operations the module offers (the optional groups by the flags
 * the centre works out from the model). */
void visca_fill_ops(visca_data *data, ptzfc_protocol_ops *ops, int32_t protocol_type, int32_t second_irled_groups);

/* 1 frame consumed, 0 incomplete, -1 not a reply for this module. The
 * scratch area receives a visca_reply. */
int32_t visca_check_received_data(void *obj, const uint8_t *data, int32_t len, void *scratch);
int32_t visca_wait_cmd_complete(void *obj, uint64_t cmd, int32_t timeout_ms, int32_t *result);
int32_t visca_get_fw_version(void *obj, uint64_t cmd, char *text, int32_t size);
/* Sends a frame built by the caller and waits for its outcome (0, 1, -1,
 * -2, -3); the settling reply lands in *reply when given. */
int32_t visca_send_frame(visca_data *data, const uint8_t *frame, int32_t len, uint64_t cmd, int32_t timeout_ms,
			 int32_t expected_len, int32_t wait, visca_reply *reply);

#endif
