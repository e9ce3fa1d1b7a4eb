/*
 * aaa_stats.h - the AAA-statistics record the analyses read, its tile
 * copy for the white balance, and the contrast-enhancement boost table.
 *
 * The record is 81,920 bytes: byte 48/49 the AWB tile columns and rows,
 * 52/53 the AE tile columns and rows, the AWB tiles (16 bytes each) from
 * byte 128 and the AE tiles (three u16 each) from byte 17,280. Readers
 * never go past the record, whatever grid counts it claims.
 *
 * The source reads each video-input channel's 3A configuration from the
 * driver once at its start (get_config_info) and has the chip's parser
 * turn every fetch into a record by channel 0's configuration.
 */
#ifndef COMPONENT_AAA_STATS_H
#define COMPONENT_AAA_STATS_H

#include <cstdint>

#include "platform/iav_aaa.h"
#include "platform/mw.h"

#define AAA_STATS_RECORD_SIZE 81920
#define AAA_STATS_AWB_COLUMNS_AT 48
#define AAA_STATS_AWB_ROWS_AT 49
#define AAA_STATS_AE_COLUMNS_AT 52
#define AAA_STATS_AE_ROWS_AT 53
#define AAA_STATS_AWB_TILES_AT 128
#define AAA_STATS_AWB_TILE_SIZE 16
#define AAA_STATS_AE_TILES_AT 17280
#define AAA_STATS_AE_TILE_SIZE 6

/* Channels the 3A configuration covers. */
#define AAA_STATS_MAX_CHANNELS 2

/* Starts the source (data source 5), the AE monitor and the contrast
 * boost on the video driver iav_fd; nothing when the source runs. */
void aaa_stats_init(int32_t iav_fd);
/* Stops the boost, the AE monitor and the source. */
void aaa_stats_close();

/* Reads the 3A configuration of every channel of the mode in use into
 * config and the video input's 3A facts into info (AAA_STATS_MAX_CHANNELS
 * entries each) and the channel count into *channels. -1 when a request
 * fails, the channel count is outside 1..AAA_STATS_MAX_CHANNELS or a
 * channel's HDR mode and option make no known set-up; the channels
 * before the failing one stay filled. */
int32_t get_config_info(int32_t iav_fd, int32_t *channels, aaa_config_info *config, iav_vin_aaa_info *info);

/* Creates the contrast boost once (analysis 10 on the statistics, reading
 * the AGC step of info, which must outlive it) and enables it. 0. */
int32_t ce_boost_init(int32_t iav_fd, const iav_vin_aaa_info *info);
/* Disables the boost and drops its state. */
void ce_boost_close();

/* ---- the chip's side (attached by the chip's back ends) ---- */

struct tamper_command;

/* What the statistics path and the AE monitor need of the chip: the
 * applied HDR mode (avsetting_get_hdr_mode) and the tamper detector the AE
 * monitor feeds and carries commands to (tamper_detector_update and
 * tamper_detector_command). Without a table each call answers -1: no HDR
 * mode, no active detector, no command run. */
struct aaa_stats_chip_ops {
	int32_t (*hdr_mode)(int32_t sensor);
	int32_t (*tamper_update)(int64_t bright, int64_t dark);
	int32_t (*tamper_command)(const tamper_command *cmd);
};

/* Attaches the chip's table (nullptr detaches). Any thread. */
void aaa_stats_attach_chip(const aaa_stats_chip_ops *ops);
int32_t aaa_stats_chip_hdr_mode(int32_t sensor);
int32_t aaa_stats_chip_tamper_update(int64_t bright, int64_t dark);
int32_t aaa_stats_chip_tamper_command(const tamper_command *cmd);

/* Copies the AWB tiles of a record (length must be the record size) to
 * out: the column count as u32 at byte 0, the row count at byte 16, the
 * tiles from byte 32. Bytes written, or minus the size needed when out is
 * missing or small; -1 for a record of another length or one whose grid
 * does not fit in it. */
int32_t aaa_stats_copy_tiles(const uint8_t *record, int32_t length, uint8_t *out, int32_t size);

/* ---- pacing of the fetches ----
 * Statistics come once per picture. After new ones the source rests for
 * nearly the time a record took lately, instead of asking every 10 ms in
 * vain: the shorter of the last two gaps per record (records the rest let
 * pass shorten the gap at once), less one 10 ms step, so each record is
 * still met while the pace holds. */
struct aaa_stats_pacing {
	uint32_t last_seq = 0;   /* sequence number of the newest record; 0 none */
	int64_t last_new_us = 0; /* when it was fetched */
	int64_t gaps_us[2] = {}; /* the last two gaps per record; 0 unknown */
};
/* Notes record `seq` (the statistics' picture count) fetched at now_us and
 * answers the pause before the next fetch in microseconds; 0 while fewer
 * than two gaps are known (the source's own pause then applies). A count
 * that did not grow (a restarted driver) starts the pacing over. */
int32_t aaa_stats_pause_after_new(aaa_stats_pacing *pacing, uint32_t seq, int64_t now_us);

/* The four boost values at a sensor gain of gain_db (rows of 6 dB, values
 * in between interpolated, 72 dB and above the last row). */
void ce_boost_values(uint32_t gain_db, int32_t out[4]);
/* Gain in dB from the AGC step (dB per index, 24 fractional bits) and a
 * gain index: the 32-bit product shifted down by 24. */
uint32_t ce_boost_gain_db(uint32_t agc_step, uint32_t gain_index);

#endif
