/* analysis.h - start-up of the analysis services (motion here, the audio
 * level with its own module) and the smart-IR entry points, whose analysis
 * is never created in this system: they answer -1. */
#ifndef ANALYSIS_ANALYSIS_H
#define ANALYSIS_ANALYSIS_H

#include <cstdint>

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

/* The audio-level analysis's input: one block of 16-bit PCM (length bytes)
 * with two values (the audio centre passes 4 and 0); copied when the
 * analysis runs, ignored otherwise. Any thread. */
void analysis_audio_push_data(const uint8_t *pcm, int32_t length, int32_t value1, int32_t value2);

#endif
