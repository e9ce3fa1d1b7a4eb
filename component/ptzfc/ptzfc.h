/* ptzfc.h - the PTZ control centre (not built yet: without a centre every
 * request below fails and the extension board reads no inputs). */
#ifndef COMPONENT_PTZFC_PTZFC_H
#define COMPONENT_PTZFC_PTZFC_H

#include <cstdint>

/* A stored preset of stream 0 (-9999 when not set). */
struct ptzfc_preset {
	int32_t pan;
	int32_t tilt;
};

/* 0, or -1 when the model has no PTZ modules. */
int32_t ptzfc_init();
void ptzfc_start_service();
void ptzfc_execute_tavik_nvram_action();

/* ---- what the digital-I/O engine asks of the centre ---- */

/* The extension board's input bits (bit n = input n); 0 without a centre. */
int32_t ptzfc_get_extio_input_status();
/* Sets the extension board's outputs (bit 0 output 1, bit 1 output 2);
 * -1 without a centre. */
int32_t ptzfc_set_extio_digital_output(int32_t word);
/* Preset `index` of stream 0; none without a centre or for 256 and above. */
const ptzfc_preset *ptzfc_get_preset_info(int32_t index);
/* The lowest valid pan and tilt positions: 0, -1 without a centre. */
int32_t ptzfc_get_pan_tilt_minimum(int32_t *pan_min, int32_t *tilt_min);
/* Continuous move, stop, go to preset: the queue's result, -1 without a
 * centre. */
int32_t ptzfc_pan_tilt_zoom_focus_moving(int32_t stream, int32_t pan_dir, int32_t tilt_dir, int32_t zoom_dir,
					 int32_t focus_dir, int32_t pan_speed, int32_t tilt_speed, int32_t zoom_speed,
					 int32_t focus_speed, int32_t arg1, int32_t arg2);
int32_t ptzfc_stop_ptzf_moving(int32_t stream, int32_t pan, int32_t tilt, int32_t zoom, int32_t focus,
			       int32_t flag);
int32_t ptzfc_goto_preset_by_index(int32_t stream, int32_t preset, int32_t return_to_manual);

#endif
