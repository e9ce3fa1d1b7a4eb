/*
 * alsa_functions.h - sound in and out through ALSA PCM, plus G.711 a-law and
 * u-law conversion.
 *
 * The audio paths only ever need a few set-ups, so opening takes just a
 * sample rate and a codec and derives every hw/sw parameter from those.
 * Transfers are always whole periods (a "chunk"), so callers deal in
 * fixed-size frames; xruns are recovered inside the read/write call
 * so callers just retry. Output is printed directly to stdout with a
 * "common_functions/alsa_functions-<function>[<line>],INFO,..." prefix,
 * except the xrun recovery notices, which are bare lines.
 */
#ifndef COMMON_FUNCTIONS_ALSA_FUNCTIONS_H
#define COMMON_FUNCTIONS_ALSA_FUNCTIONS_H

#include <alsa/asoundlib.h>
#include <cstdint>

/* Directions. */
enum { ALSA_TYPE_CAPTURE = 0, ALSA_TYPE_PLAYBACK = 1 };

/* Sample formats (ALSA's format numbers). */
enum {
	ALSA_FORMAT_U8 = 1,
	ALSA_FORMAT_S16_LE = 2,
	ALSA_FORMAT_S24_LE = 6,
	ALSA_FORMAT_S32_LE = 10,
	ALSA_FORMAT_MU_LAW = 20,
	ALSA_FORMAT_A_LAW = 21,
};

/* Longest buffer time a device gets, in microseconds. */
#define ALSA_MAX_BUFFER_TIME 500000u

/* One open PCM device (alsa_open allocates it, alsa_close frees it). */
struct alsa_device {
	snd_pcm_t *handle;
	int32_t type;           /* ALSA_TYPE_CAPTURE or ALSA_TYPE_PLAYBACK */
	int32_t format;         /* ALSA format number */
	int32_t channels;
	int32_t rate;           /* Hz */
	uint64_t bits_per_sample; /* the format's physical width */
	uint64_t bits_per_frame;  /* bits_per_sample x channels */
	uint64_t chunk_size;      /* period in frames: every transfer moves one */
	int32_t last_error;       /* the read/write error last printed (0: none) */
};

/* ---- open / close ---- */

/* Opens `name` for capture (type 0) or playback (type 1) in blocking mode
 * with interleaved access, the format, channels and the exact rate; buffer
 * time the device's largest up to 500 ms, period time 128 ms at 8000 Hz,
 * 50 ms for capture at 44100 Hz, else a quarter of the buffer. With aac_flag
 * (capture) the period is one AAC block of aac_chunk_bytes bytes. The device,
 * or none after a message naming the failing call (nothing stays open). */
alsa_device *alsa_open(int32_t type, const char *name, int32_t format, int32_t channels,
		       int32_t rate, int32_t aac_flag, int32_t aac_chunk_bytes);

/* Drains (pending playback is played), closes and frees the device. None is
 * ignored. Call after the task using the device has ended. */
void alsa_close(alsa_device *device);

/* ---- transfers (one task per device) ---- */

/* Reads one period into buffer: its byte count (half of it on a two-channel
 * device, whose second channel alone is kept); -1 without device; -2 when
 * size is smaller than one period; 0 when no period could be had: an error
 * persisted or the device delivered nothing for about 3 s (the caller comes
 * back later, so a broken device never holds its task). µ-law, A-law and
 * unknown formats give 0. */
int32_t pcm_read(alsa_device *device, uint8_t *buffer, int32_t size);

/* Writes one period from block (length bytes; a two-channel device takes
 * each sample on both channels, so block must have room for twice length;
 * work is unused and may be none). Underruns are recovered; another error
 * drops the rest of the period. 0; -1 without device or block. */
int32_t pcm_write(alsa_device *device, const uint8_t *block, int32_t length, uint8_t *work);

/* Recovers handle after an overrun (capture set), underrun or drain: prepares
 * the stream again. 0, or the failing call's negative error. */
int32_t alsa_xrun_recover(snd_pcm_t *handle, int32_t capture);

/* One period in bytes (chunk x bits per frame / 8); 0 for none. */
int32_t alsa_get_chunk_bytes(const alsa_device *device);

/* ---- G.711 ---- */

/* Encodes length bytes of 16-bit little-endian PCM to µ-law, one byte per
 * sample, in order: the bytes written (length / 2). */
int32_t g711_ulaw_encode_buffer(const uint8_t *pcm, int32_t length, uint8_t *out);

/* Decodes count µ-law bytes to 16-bit little-endian samples: the bytes
 * written (2 x count). */
int32_t g711_ulaw_decode_buffer(const uint8_t *ulaw, int32_t count, uint8_t *out);

/* One sample: the classic encoders (µ-law: magnitude clipped to 32635, bias
 * 132; A-law: segments of the recommendation, even bits inverted). */
uint8_t g711_linear_to_ulaw(int16_t sample);
uint8_t g711_linear_to_alaw(int16_t sample);

#endif
