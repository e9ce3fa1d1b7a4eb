/*
 * eventm_digital_io.h - the digital-I/O engine (not built yet: the entry
 * points the service core uses).
 */
#ifndef COMPONENT_EVENTM_DIGITAL_IO_H
#define COMPONENT_EVENTM_DIGITAL_IO_H

#include <cstdint>

/* I/O types of outputs. */
enum { EMDIO_DO = 200, EMDIO_POWER_LED = 206, EMDIO_STATUS_LED = 207, EMDIO_IR_SENDER = 208 };

struct emdio_output_operation {
	int32_t io_op_type; /* 0 inactive, 1 active, 2 flash, 3 set value */
	int32_t value;
	int32_t value1;
	int32_t value2;
	int32_t duration;
	int32_t reserved[8];
};

int32_t emdio_get_working_mode(int32_t direction, int32_t trigger_type, int32_t index);
int32_t emdio_set_io_enable(int32_t direction, int32_t trigger_type, int32_t index, int32_t enable);
int32_t emdio_set_io_input_operation_info(int32_t trigger_type, int32_t index, int32_t value, int32_t wait);
int32_t emdio_set_io_output_operation_info(int32_t io_type, int32_t index, const emdio_output_operation *op,
					   int32_t wait);

/* Pause / resume input polling and output actions (around video-setting
 * changes). */
void emdio_pause();
void emdio_run();

#endif
