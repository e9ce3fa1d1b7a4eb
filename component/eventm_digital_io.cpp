/*
 * Answers the digital-I/O entry points with fixed results: the query and the setters return -1,
 * pause and run return nothing, and all but the query raise the NOT_BUILT_ONCE notice.
 */
#include "component/eventm_digital_io.h"

#include "component/not_built.h"

int32_t emdio_get_working_mode(int32_t, int32_t, int32_t) { return -1; }

int32_t emdio_set_io_enable(int32_t, int32_t, int32_t, int32_t)
{
	NOT_BUILT_ONCE("Digital IO");
	return -1;
}

int32_t emdio_set_io_input_operation_info(int32_t, int32_t, int32_t, int32_t)
{
	NOT_BUILT_ONCE("Digital IO");
	return -1;
}

int32_t emdio_set_io_output_operation_info(int32_t, int32_t, const emdio_output_operation *, int32_t)
{
	NOT_BUILT_ONCE("Digital IO");
	return -1;
}

void emdio_pause() { NOT_BUILT_ONCE("Digital IO"); }
void emdio_run() { NOT_BUILT_ONCE("Digital IO"); }
