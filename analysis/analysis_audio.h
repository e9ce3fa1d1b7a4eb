/*
 * analysis_audio.h - the audio-level alarm: the audio centre's PCM blocks
 * (data source 6) are measured about ten times a second on analysis 8 of
 * the image-process centre, and trigger 20 (audio detection), index 0, is
 * reported on while the scaled level is above "alarm.audio.trigger_level".
 * It goes off about a second after the last loud block.
 *
 * Push runs on the capture thread, the level is read from CGI threads;
 * everything else runs on the source's thread (pacing) and the analysis's
 * job thread (settings, measuring).
 */
#ifndef ANALYSIS_ANALYSIS_AUDIO_H
#define ANALYSIS_ANALYSIS_AUDIO_H

#include <cstdint>

struct nvram_client;

#define AUDIO_TRIGGER_TYPE 20
/* The largest block the source delivers, in bytes. */
#define AUDIO_BLOCK_MAX 16384

/* Creates the service (source 6, analysis 8, trigger 20 reported off) and
 * reads the settings; 0 (also when it exists already). */
int32_t analysis_audio_init(nvram_client *client);
/* Stops and frees the service; nothing without one. */
void analysis_audio_close();
/* Re-reads the settings after they changed; off reports the trigger off. */
void analysis_audio_update();

/* One block of 16-bit PCM (length bytes) with two values (the audio centre
 * passes 4 and 0): a copy is queued (the 10 newest kept) while the service
 * exists. Any thread. */
void analysis_audio_push_data(const uint8_t *pcm, int32_t length, int32_t value1, int32_t value2);
/* The last scaled level (negative as 0), -99 without the service. */
int32_t analysis_audio_get_level();
/* 20 x log10 of the mean absolute sample over length / 2 samples, as an
 * integer; 0 when the mean is 0. */
int32_t analysis_audio_level_db(const int16_t *samples, int32_t length);

/* Measures one block as analysis 8 does; the scaled value. Test hook. */
double analysis_audio_scaled_level(const uint8_t *pcm, int32_t length, int32_t sensitivity);

#endif
