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

#endif
