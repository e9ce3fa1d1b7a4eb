/*
 * amba_tampering.h - the tamper detector. It watches how the AE tiles'
 * light is split between bright and dark tiles; a lasting shift of that
 * split (a covered, sprayed, dazzled or turned camera) sets trigger 21,
 * index 0. After an alarm it rests for the dwell time, then learns the
 * scene again.
 *
 * The detector's state changes only on the AE monitor's job thread
 * (analysis 6): the settings functions post command records there and
 * wait for them; the AE monitor calls tamper_detector_update per record.
 */
#ifndef COMPONENT_HAL_AMBARELLA_AMBA_TAMPERING_H
#define COMPONENT_HAL_AMBARELLA_AMBA_TAMPERING_H

#include <cstdint>

#include "component/events/aaa_stats.h"

struct video_setting;

#define TAMPER_TRIGGER_TYPE 21

/* Keys of a command record (command 4 of analysis 6, parameter 1 = 1,
 * parameter 2 = the record). */
enum tamper_command_key : int32_t {
	TAMPER_KEY_ENABLE = 0,
	TAMPER_KEY_RUN = 1,
	TAMPER_KEY_CHANGE_TIME = 2, /* seconds */
	TAMPER_KEY_DWELL_TIME = 3,  /* seconds */
	TAMPER_KEY_SENSITIVITY = 4, /* 0..100 */
	TAMPER_KEY_RESET = 5,
	TAMPER_KEY_CLOSE = 6,
};

struct tamper_command {
	int32_t key;
	int32_t value;
};

/* ---- settings (service core, CGI, setting-changing callers) ----
 * Each reports trigger 21 off and returns the last command's result (-1
 * without a detector or without the AE monitor to carry the command). */

/* Creates the detector (disabled, not running), registers trigger 21 and
 * reports it off; 0. */
int32_t amba_tampering_init();
/* Reads "alarm.tampering", "alarm.tampering_dec_time",
 * "alarm.tampering_dwell_time" and "alarm.tampering_sensitivity" and hands
 * them on; a non-zero "alarm.tampering" also starts detection. */
int32_t amba_tampering_load_setting();
int32_t amba_tampering_start();
int32_t amba_tampering_stop();
int32_t amba_tampering_close();
/* Setting-changing callback: stop in phase 0, reload and run after. */
void amba_Tampering_img_callback(const video_setting *old_setting, const video_setting *new_setting,
				 int32_t phase, void *user_data);

/* ---- the AE monitor's side (analysis 6's job thread) ---- */

/* Runs one command record; its result. */
int32_t tamper_detector_command(const tamper_command *cmd);
/* One statistics record's bright and dark sums: -1 when not active, else
 * the state now (1 tampering). */
int32_t tamper_detector_update(int64_t bright, int64_t dark);
/* The same at a given monotonic time in microseconds (tests). */
int32_t tamper_detector_update_at(int64_t bright, int64_t dark, int64_t now_us);
/* The reported state, -1 without a detector (tests). */
int32_t tamper_detector_state();

/* ---- the table the statistics path and the AE monitor reach the chip by ---- */

/* The applied HDR mode and this detector. */
extern const aaa_stats_chip_ops amba_aaa_stats_ops;

#endif
