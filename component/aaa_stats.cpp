/*
 * Supplies AAA statistics as a data source and sets the contrast-enhancement boost from the sensor
 * gain. aaa_stats_init publishes the source, registers its callbacks, starts the AE monitor with
 * the exposure functions here and then hooks the boost analysis to the same data; aaa_stats_close
 * switches these off again, consumers first. A fetch goes through the raw and parsed buffers and
 * is handed on only when its sequence number has changed. The boost analysis uses each record
 * merely as a tick, since its values come from the gain.
 */
#include "component/aaa_stats.h"

#include "common_functions/common_log.h"
#include "component/ae_monitor.h"
#include "common_functions/attached_table.h"
#include "component/image_process_center.h"
#include "platform/mw.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

// One row per 6 dB of gain, one column per boost value; no column rises with the gain.
// ce_boost_values starts its lookup at row 2.
constexpr int32_t boost_table[15][4] = {
	{90, 100, 120, 160}, {90, 100, 120, 160}, {90, 100, 120, 160}, {80, 90, 100, 160}, {60, 70, 90, 150},
	{50, 60, 80, 140},   {30, 40, 70, 120},   {20, 40, 60, 100},   {20, 40, 60, 80},   {20, 40, 60, 80},
	{20, 40, 60, 80},    {10, 30, 50, 60},    {10, 20, 40, 50},    {10, 20, 30, 40},   {10, 20, 30, 40},
};

void put_u32(uint8_t *at, uint32_t v)
{
	std::memcpy(at, &v, sizeof(v));
}

} // namespace

namespace {

/* ---- the source (its thread only, after init) ---- */

struct aaa_stats_source {
	int32_t iav_fd = -1;
	uint8_t raw[IMG_AAA_RAW_SIZE] = {};
	uint8_t parsed[AAA_STATS_RECORD_SIZE] = {};
	// Starts at 0, so a first picture numbered 0 counts as already delivered.
	uint32_t last_seq = 0;
};

std::atomic<aaa_stats_source *> g_source{nullptr};

int32_t stats_size(int32_t)
{
	return g_source.load() ? AAA_STATS_RECORD_SIZE : -1;
}

int32_t stats_get_data(int32_t, uint8_t *buf, int32_t capacity, int64_t *, int32_t *pause_us)
{
	aaa_stats_source *s = g_source.load();
	if (!s)
		return 0;
	// The negated size tells the caller how much room is needed. Nothing has been fetched yet, so
	// last_seq stays and the picture can still be delivered.
	if (!buf || capacity < AAA_STATS_RECORD_SIZE)
		return -AAA_STATS_RECORD_SIZE;
	/* A failed fetch or parse delivers nothing rather than the last
	 * record again; so does a fetch before the next picture. */
	if (img_get_lastest_aaa_stats(s->iav_fd, s->raw, sizeof(s->raw)) < 0 ||
	    parse_aaa_data(s->raw, sizeof(s->raw), s->parsed, sizeof(s->parsed)) < 0) {
		*pause_us = 100000;
		// A failure asks for a pause of 100 ms, an unchanged picture further down for only 10 ms.
		return 0;
	}
	uint32_t seq;
	std::memcpy(&seq, s->raw, sizeof(seq));
	if (seq == s->last_seq) {
		*pause_us = 10000;
		return 0;
	}
	// Updated only after a good parse, so a picture whose parse failed can be tried again.
	s->last_seq = seq;
	std::memcpy(buf, s->parsed, AAA_STATS_RECORD_SIZE);
	return AAA_STATS_RECORD_SIZE;
}

/* ---- exposure through the middleware ---- */

int32_t g_iav_fd = -1;

void read_exposure(ae_exposure *e)
{
	mw_get_ae_luma_value(e->luma);
	int32_t param[8] = {};
	mw_get_ae_param(param);
	e->min_shutter = param[1];
	e->max_shutter = param[2];
	e->max_gain_db = param[3];
	e->frame_time = param[6];
	mw_get_shutter_time(g_iav_fd, &e->shutter);
	uint32_t gain = 0;
	mw_get_sensor_gain(g_iav_fd, &gain);
	// The top byte is the whole dB part and the lower 24 bits a fraction that is dropped:
	// 0x12800000, or 18.5, gives 18.
	e->gain_db = static_cast<int8_t>(gain >> 24);
	e->cfa_luma = img_get_ae_cfa_luma();
	e->ae_target = img_get_ae_target();
}

void set_ae_speed(uint8_t speed)
{
	const uint8_t speeds[2] = {speed, 0};
	img_set_ae_speed(speeds, 1);
}

/* ---- contrast-enhancement boost (analysis 10's thread) ---- */

int32_t g_boost_frames = 0;

int32_t ce_boost_analysis(int32_t command, int32_t, const uint8_t *data, int64_t, int64_t, const int64_t *, void *)
{
	if (command != IMGP_CMD_NEW_DATA || !data)
		return -999;
	// Ten records are skipped and the eleventh is acted on. The count restarts before the checks
	// below, so a failed attempt also waits for ten more records.
	if (g_boost_frames <= 9) {
		g_boost_frames++;
		return -999;
	}
	g_boost_frames = 0;
	if (aaa_stats_chip_hdr_mode(0) != 1)
		return -999;
	uint32_t step = 0, index = 0;
	int32_t hdr = 0;
	if (img_get_hdr_sensor_agc_group(g_iav_fd, &step, &index, &hdr) < 0) {
		printf("Get agc_info failed!");
		return -999;
	}
	int32_t values[4];
	ce_boost_values(ce_boost_gain_db(step, index), values);
	img_set_ce_boost_cntl(values, 1);
	return 0;
}

} // namespace

namespace {
attached_table<aaa_stats_chip_ops> g_chip;
} // namespace

void aaa_stats_attach_chip(const aaa_stats_chip_ops *ops) { g_chip.attach(ops); }

int32_t aaa_stats_chip_hdr_mode(int32_t sensor) { return g_chip.call(&aaa_stats_chip_ops::hdr_mode, -1, sensor); }

int32_t aaa_stats_chip_tamper_update(int64_t bright, int64_t dark)
{
	return g_chip.call(&aaa_stats_chip_ops::tamper_update, -1, bright, dark);
}

int32_t aaa_stats_chip_tamper_command(const tamper_command *cmd)
{
	return g_chip.call(&aaa_stats_chip_ops::tamper_command, -1, cmd);
}

void aaa_stats_init(int32_t iav_fd)
{
	// A repeated call does nothing until aaa_stats_close. The test and the later store are
	// separate steps, so init calls must not overlap.
	if (g_source.load())
		return;
	aaa_stats_source *s;
	while (!(s = new (std::nothrow) aaa_stats_source()))
		usleep(10 * 1000);
	s->iav_fd = iav_fd;
	g_iav_fd = iav_fd;
	printf("lsize=%d \n", AAA_STATS_RECORD_SIZE);
	// Published before registration, because stats_size answers -1 and stats_get_data delivers
	// nothing while the pointer is null.
	g_source.store(s);
	imgp_register_data(IMGP_DATA_AAA_STATS, 1, 1, 1, stats_get_data, stats_size, AAA_STATS_RECORD_SIZE);
	const ae_monitor_ops ops{.read_exposure = read_exposure, .set_ae_speed = set_ae_speed};
	ae_monitor_init(iav_fd, &ops);
	imgp_enable_data(IMGP_DATA_AAA_STATS, 1);
	g_boost_frames = 0;
	imgp_register_analysis(IMGP_ANALYSIS_CE_BOOST, IMGP_DATA_AAA_STATS, 0, ce_boost_analysis,
			       [](int32_t, void *) { return 0; }, nullptr);
	imgp_enable_analysis(IMGP_ANALYSIS_CE_BOOST, 1);
}

void aaa_stats_close()
{
	aaa_stats_source *s = g_source.load();
	if (!s)
		return;
	// The analysis and the monitor stop before the data they depend on. A fetch keeps using the
	// pointer it loaded, so none may still be running when the source is deleted.
	imgp_enable_analysis(IMGP_ANALYSIS_CE_BOOST, 0);
	ae_monitor_close();
	imgp_enable_data(IMGP_DATA_AAA_STATS, 0);
	g_source.store(nullptr);
	delete s;
}

int32_t aaa_stats_copy_tiles(const uint8_t *record, int32_t length, uint8_t *out, int32_t size)
{
	if (!record || length != AAA_STATS_RECORD_SIZE)
		return -1;
	const uint32_t cols = record[AAA_STATS_AWB_COLUMNS_AT], rows = record[AAA_STATS_AWB_ROWS_AT];
	const int32_t n = static_cast<int32_t>(cols * rows * AAA_STATS_AWB_TILE_SIZE);
	/* The counts are bytes of the record: a grid they claim may lie past it. */
	if (AAA_STATS_AWB_TILES_AT + n > length)
		return -1;
	// The negated full size, at most -32, cannot be mistaken for the -1 of a bad record.
	if (!out || size < 32)
		return -(n + 32);
	std::memset(out, 0, 32);
	put_u32(out, cols);
	put_u32(out + 16, rows);
	// An empty grid is reported as 0 by 0, even if one count was not zero: 5 columns and 0 rows
	// become 0 and 0.
	if (n == 0) {
		put_u32(out, 0);
		put_u32(out + 16, 0);
		return 32;
	}
	if (size < n + 32)
		return -(n + 32);
	std::memcpy(out + 32, record + AAA_STATS_AWB_TILES_AT, static_cast<size_t>(n));
	return n + 32;
}

// The product is in units of 1/2^24 dB: step 1572864 times index 64 is 6 * 2^24, so 6 dB. It must
// stay below 2^32, or it wraps.
uint32_t ce_boost_gain_db(uint32_t agc_step, uint32_t gain_index)
{
	return (agc_step * gain_index) >> 24;
}

// Blends two neighbouring rows by the remainder of gain_db / 6. For 20 dB, d is 3 and r is 2, so
// rows 5 and 6 give (2 * 30 + 4 * 50) / 6 = 43 for the first value. The limit of 14 keeps high
// gains on the last row.
void ce_boost_values(uint32_t gain_db, int32_t out[4])
{
	const uint32_t d = gain_db / 6, r = gain_db % 6;
	const uint32_t lo = std::min<uint32_t>(d + 2, 14), hi = std::min<uint32_t>(d + 3, 14);
	for (int i = 0; i < 4; ++i)
		out[i] = r == 0 ? boost_table[lo][i]
				: static_cast<int32_t>((r * boost_table[hi][i] + (6 - r) * boost_table[lo][i]) / 6);
}
