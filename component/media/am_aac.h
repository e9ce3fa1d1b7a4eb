/*
 * am_aac.h - AAC-LC encoder: 16-bit PCM in, raw AAC frames out.
 *
 * A thin layer over FFmpeg's native "aac" encoder. Capture hands us PCM in
 * arbitrary chunk sizes while the encoder wants fixed blocks, so leftovers
 * are parked in a ring sized for ten blocks. SDP needs the two-byte
 * AudioSpecificConfig; we obtain it once by passing the very first encoded
 * frame through FFmpeg's ADTS muxer, while callers always receive raw frames
 * and every block goes through the encoder exactly once. Each encoder
 * belongs to one thread at a time; aac_get_config is safe from anywhere.
 */
#ifndef COMPONENT_AM_AAC_H
#define COMPONENT_AM_AAC_H

#include <cstdint>

/* The encoder record (private to am_aac.cpp). */
struct aac_encoder;

/* Bytes of work buffer a block taken from the ring is encoded from. */
#define AAC_WORK_BUFFER_SIZE 6144

/* ---- create / free ---- */

/* An encoder for sample_rate Hz and 1 or 2 channels (bit_rate is only
 * printed: the encoder chooses its own). None for other channel counts or
 * when the encoder cannot be set up (logged). */
aac_encoder *aac_init(int32_t sample_rate, int32_t bit_rate, int32_t channels);

/* Frees the ring, closes the encoder and frees the record; none is ignored. */
void aac_free(aac_encoder *encoder);

/* ---- encoding ---- */

/* Feeds length bytes of PCM and writes at most one AAC frame to out: the
 * frame's byte count, 0 when none came out (encoder delay, PCM kept for a
 * later call, or a frame larger than limit: logged); -1 when the encoder,
 * pcm or out is none or length or limit is 0 or less. PCM that does not fit
 * into the ring is dropped (logged). */
int32_t aac_encode_from_pcm(aac_encoder *encoder, const uint8_t *pcm, int32_t length, uint8_t *out,
			    int32_t limit);

/* ---- queries ---- */

/* Bytes of PCM one encoder block takes (input samples x 2); 0 for none. */
int32_t aac_get_chunk_size(aac_encoder *encoder);

/* 1 with *config the AudioSpecificConfig (first byte high); -1 while it has
 * not been learned; 0 for none. */
int32_t aac_get_config(aac_encoder *encoder, uint32_t *config);

/* 1 with *samples the input samples per block (all channels); -1 before the
 * configuration is known; 0 for none. */
int32_t aac_get_input_samples(aac_encoder *encoder, uint64_t *samples);

/* 1 once the configuration is known, else 0 (0 for none). */
int32_t aac_is_config_known(aac_encoder *encoder);

/* The AudioSpecificConfig of the stream an ADTS header (at least its first
 * four bytes) describes. */
uint32_t aac_calculate_config(const uint8_t *adts_header);

#endif
