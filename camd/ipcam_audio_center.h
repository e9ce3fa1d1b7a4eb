/*
 * ipcam_audio_center.h - the audio centre: microphone to the streams and the
 * recorder, two-way audio to the speaker.
 *
 * At start it reads channel 0's audio settings, sets the codec up through
 * shell commands, opens the ALSA capture and playback devices and runs two
 * tasks on its pool "acenter" (2 workers):
 *   capture:  PCM blocks -> G.711 µ-law to the A/V stream centre (media type
 *             6), with AAC configured also AAC (type 7); AAC always to the
 *             recorder; every PCM block to the audio-level analysis;
 *   playback: blocks queued by the two-way audio CGIs -> speaker (a queue of
 *             10, the oldest dropped; playing starts with two in hand).
 * One centre per process. The accessors may be called from any thread; they
 * answer 0/-1 while no centre runs.
 */
#ifndef CAMD_IPCAM_AUDIO_CENTER_H
#define CAMD_IPCAM_AUDIO_CENTER_H

#include <cstdint>

struct nvram_client;

/* States of the centre. */
enum { IPACENTER_STATE_CLOSED = 0, IPACENTER_STATE_RUNNING = 1, IPACENTER_STATE_STOPPING = 2, IPACENTER_STATE_IDLE = 4 };
/* Queued playback blocks; a further one drops the oldest. */
#define IPACENTER_PLAYBACK_QUEUE_SIZE 10

/* ---- start / stop ---- */

/* Brings audio up from client's settings. Always 0: a model without audio
 * (MODEL_TYPE <= 0) simply gets no centre, and a sound device that fails to
 * open is skipped so the other direction still works. */
int32_t ipacenter_init(nvram_client *client);

/* -1 without client; 0 when a centre runs already; else ipacenter_init. */
int32_t ipacenter_start(nvram_client *client);

/* Tears audio down completely. Both tasks are ended even if a device is
 * wedged, then everything the centre owns is released. Harmless when no
 * centre exists. */
void ipacenter_close(void);

/* Applies audio settings the caller has already saved, touching only what
 * changed: nothing when no setting did, the mixer levels for a volume or
 * gain, the centre (devices and tasks) for anything else. Servers and
 * recording keep running throughout. 0 done; -1 if audio is not running. */
int32_t ipacenter_update_audio_setting_and_nvram(void);

/* ---- two-way audio ---- */

/* Queues a copy of one received block (length bytes of 16-bit PCM) for
 * playback; with 10 blocks waiting the oldest is dropped. Nothing without a
 * centre. Any thread. */
void ipacenter_insert_playback_data(const uint8_t *data, int32_t length);

/* ---- queries (channel 0 only) ---- */

/* Current codec, 0 for G.711 and 1 for AAC; -1 if audio is off or channel < 0. */
int32_t ipacenter_get_audio_type(int32_t channel);
/* Hz; -1 without a centre or for a negative channel. */
int32_t ipacenter_get_samplerate(int32_t channel);
/* The AAC encoder's input block in bytes; 0 without centre or encoder, or
 * for a negative channel. */
int32_t ipacenter_get_aac_chunk_size(int32_t channel);
/* 1 and *config the AudioSpecificConfig (SDP "config="); -1 while the
 * encoder has not learned it; 0 without centre or encoder. */
int32_t ipacenter_get_aac_config(int32_t channel, uint32_t *config);
/* Period size in bytes - capture side if selector is 1, playback side for
 * any other value; 0 when that device is not open. */
int32_t ipacenter_get_chunk_bytes(int32_t selector);
/* 1 when any audio feature key is above 0; 0 otherwise or without a centre. */
int32_t ipacenter_has_audio_feature(void);
/* The type; -1 without a centre. */
int32_t ipacenter_get_record_audio_type(int32_t channel);
/* Hz; 0 without a centre. */
int32_t ipacenter_get_record_samplerate(int32_t channel);
/* audio0.enable; 0 without a centre. */
int32_t ipacenter_get_audio_enable(int32_t channel);

/* ---- test hooks ---- */

/* Where the recorder's AAC frames and the analysis's PCM blocks go (default:
 * record_insert_frame_to_queue and analysis_audio_push_data); none restores
 * the default. Set while no centre runs. */
typedef void (*ipacenter_record_sink)(int32_t sensor, int32_t stream, int32_t media_type, int32_t sub_type,
				      int64_t timestamp_us, const uint8_t *data, int32_t length);
typedef void (*ipacenter_analysis_sink)(const uint8_t *pcm, int32_t length, int32_t value1, int32_t value2);
void ipacenter_set_test_sinks(ipacenter_record_sink record, ipacenter_analysis_sink analysis);
/* Sets the state of a running centre (4 idles both tasks, 1 resumes). */
void ipacenter_test_set_state(int32_t state);
/* Blocks waiting in the playback queue; -1 without a centre. */
int32_t ipacenter_test_playback_count(void);

#endif
