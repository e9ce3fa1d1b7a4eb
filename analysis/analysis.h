/* analysis.h - start-up of the analysis services (motion here, the audio
 * level with its own module) and the smart-IR entry points, whose analysis
 * is never created in this system: they answer -1. */
#ifndef ANALYSIS_ANALYSIS_H
#define ANALYSIS_ANALYSIS_H

#include <cstdint>

#include "analysis/analysis_audio.h"
#include "analysis/analysis_motion.h"

struct nvram_client;

/* Starts the analyses, the motion analysis unless skip_motion (tuning
 * mode); a second call leaves running ones as they are. 1, or 0 without a
 * client. */
int32_t analysis_init(nvram_client *client, int32_t skip_motion);
void analysis_close();
/* 1: audio-alarm settings changed; 2: image settings (smart IR); others
 * do nothing. */
void analysis_update_setting(int32_t kind);

/* Smart IR: post to its analysis, which does not exist here (-1). */
int32_t analysis_smart_ir_service_stop();
int32_t analysis_smart_ir_update();

#endif
