/* analysis.h - motion, audio-alarm and smart-IR analyses (not built yet). */
#ifndef ANALYSIS_ANALYSIS_H
#define ANALYSIS_ANALYSIS_H

#include <cstdint>

struct nvram_client;

/* 1, or 0 without a client. */
int32_t analysis_init(nvram_client *client, int32_t tuning);
void analysis_close();
void analysis_motion_service_start();
void analysis_motion_service_stop();
void analysis_motion_update();
void analysis_smart_ir_service_stop();

struct video_setting;
/* Setting-changing callback of the motion analysis (pause in phase 0,
 * resume in phase 1). */
void analysis_motion_img_callback(const video_setting *old_setting, const video_setting *new_setting,
				  int32_t phase, void *user_data);
/* The audio-level analysis's input: one block of 16-bit PCM (length bytes)
 * with two values (the audio centre passes 4 and 0); copied when the
 * analysis runs, ignored otherwise. Any thread. */
void analysis_audio_push_data(const uint8_t *pcm, int32_t length, int32_t value1, int32_t value2);

#endif
