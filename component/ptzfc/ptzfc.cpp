/*
 * Answers PTZ requests as a device without a control centre does: initialisation, moves, stops and
 * outputs return -1, the input word reads 0, no preset is found, and starting the service has no
 * effect.
 */
#include "component/ptzfc/ptzfc.h"

#include "component/not_built.h"

int32_t ptzfc_init()
{
	NOT_BUILT_ONCE("PTZFC");
	return -1;
}

void ptzfc_start_service() {}
void ptzfc_execute_tavik_nvram_action() {}

int32_t ptzfc_get_extio_input_status() { return 0; }
int32_t ptzfc_set_extio_digital_output(int32_t) { return -1; }
const ptzfc_preset *ptzfc_get_preset_info(int32_t) { return nullptr; }
int32_t ptzfc_get_pan_tilt_minimum(int32_t *, int32_t *) { return -1; }

int32_t ptzfc_pan_tilt_zoom_focus_moving(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
					 int32_t, int32_t, int32_t)
{
	return -1;
}

int32_t ptzfc_stop_ptzf_moving(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return -1; }
int32_t ptzfc_goto_preset_by_index(int32_t, int32_t, int32_t) { return -1; }
