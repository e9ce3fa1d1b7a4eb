#include "component/events/aaa_stats.h"

#include "common_functions/common_log.h"
#include "component/events/ae_monitor.h"
#include "common_functions/attached_table.h"
#include "component/events/image_process_center.h"
#include "platform/iav_capture.h"
#include "platform/mw.h"
#include "platform/platform.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

namespace {

constexpr int32_t boost_table[15][4] = {
	{90, 100, 120, 160}, {90, 100, 120, 160}, {90, 100, 120, 160}, {80, 90, 100, 160}, {60, 70, 90, 150},
	{50, 60, 80, 140},   {30, 40, 70, 120},   {20, 40, 60, 100},   {20, 40, 60, 80},   {20, 40, 60, 80},
	{20, 40, 60, 80},    {10, 30, 50, 60},    {10, 20, 40, 50},    {10, 20, 30, 40},   {10, 20, 30, 40},
};

void put_u32(uint8_t *at, uint32_t v)
{
	std::memcpy(at, &v, sizeof(v));
}

/* ---- the 3A configuration's mappings ---- */

/* Sensors whose ids alone make them four-colour sensors. */
constexpr uint32_t four_colour_sensor_ids[] = {12, 4114};
/* Sensors that combine their HDR exposures themselves (option 1, mode 15);
 * the first is matched with bit 3 of the id cleared. */
constexpr uint32_t combined_hdr_sensor_id_masked = 0x1016;
constexpr uint32_t combined_hdr_sensor_id = 0x100F;

/* Sensor kind by the last colour-filter code of each range. */
struct pattern_range_row {
	uint32_t last_code;
	int32_t kind;
};
constexpr pattern_range_row pattern_ranges[] = {{3, 0}, {11, 1}, {15, 3}, {19, 2}};
constexpr uint32_t four_colour_pattern_code = 254;

/* HDR kind by (option, mode). */
struct hdr_row {
	int32_t option, mode;
	uint32_t kind;
	bool combined_sensor_only; /* other sensors take 0 */
};
constexpr hdr_row hdr_rows[] = {
	{0, 0, 0, false}, {0, 1, 4, false}, {0, 2, 7, false}, {0, 15, 1, false},
	{1, 1, 3, false}, {1, 2, 8, false}, {1, 15, 1, true},  {2, 1, 5, false},
};

/* The parser's layout numbers (platform/mw.h) by colour-filter code. */
constexpr int32_t bayer_of_code[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 0, 3, 2, 0, 1, 2, 3};

int32_t sensor_kind(const iav_vin_aaa_info &info, uint8_t format)
{
	for (uint32_t id : four_colour_sensor_ids)
		if (info.sensor_id == id)
			return 4;
	if (format == IAV_VIN_FORMAT_YUV_A || format == IAV_VIN_FORMAT_YUV_B || format == IAV_VIN_FORMAT_YUV_C) {
		printf("yuv_sensor input!3A won't run");
		return 5;
	}
	for (const pattern_range_row &r : pattern_ranges)
		if (info.bayer_pattern <= r.last_code)
			return r.kind;
	if (info.bayer_pattern == four_colour_pattern_code)
		return 4;
	printf("not supported img_vin_type");
	return -1;
}

/* -1 for a combination without a set-up. */
int32_t hdr_kind(const iav_vin_aaa_info &info, uint32_t *kind)
{
	for (const hdr_row &r : hdr_rows) {
		if (r.option != info.hdr_option || r.mode != info.hdr_mode)
			continue;
		const bool combined = (info.sensor_id & ~8u) == combined_hdr_sensor_id_masked ||
				      info.sensor_id == combined_hdr_sensor_id;
		if (r.combined_sensor_only && !combined) {
			printf("error: Not support.");
			*kind = 0;
		} else {
			*kind = r.kind;
		}
		return 0;
	}
	printf("error: invalid vin ( HDR ) sensor info.");
	return -1;
}

int32_t bayer_field(uint32_t code)
{
	if (code < std::size(bayer_of_code))
		return bayer_of_code[code];
	printf("not supported pattern =%d\n", static_cast<int>(code));
	return -1;
}

uint16_t round_up_16(uint32_t v)
{
	return static_cast<uint16_t>((v + 15) & ~15u);
}

/* One channel's configuration from the system resource's parts and the
 * driver's replies about its input; -1 with the request's name printed. */
int32_t fill_channel(int32_t iav_fd, const iav_system_resource &res, int32_t chan, aaa_config_info *c,
		     iav_vin_aaa_info *info)
{
	const iav_chan_resource &ch = res.chan[chan];
	c->stats_mode = res.stats_mode & 7u;
	c->chan_mode = (ch.stats_flags >> 1) & 7u;
	c->vsrc_id = static_cast<uint8_t>(ch.vsrc_id);
	c->chan_flag = static_cast<uint8_t>(ch.stats_flags & 1u);
	c->stats_word = res.stats_word;
	c->chan_param = ch.stats_param;

	iav_vin_videoinfo vi{};
	vi.vsrc_id = c->vsrc_id;
	vi.mode = 0; /* the mode in use */
	if (dev_ioctl(iav_fd, IAV_IOC_VIN_GET_VIDEOINFO, &vi) < 0) {
		perror("IAV_IOC_VIN_GET_VIDEOINFO");
		return -1;
	}
	c->vin_width = static_cast<uint16_t>(vi.width);
	c->vin_height = static_cast<uint16_t>(vi.height);
	c->vin_aux = vi.aux_type;

	iav_video_proc vp{};
	iav_chan_raw_put(vp, iav_chan_raw{static_cast<uint32_t>(chan), 0, 0});
	if (dev_ioctl(iav_fd, IAV_IOC_GET_VIDEO_PROC, &vp) < 0) {
		perror("IAV_IOC_GET_VIDEO_PROC");
		return -1;
	}
	const iav_chan_raw raw = iav_chan_raw_get(vp);
	c->raw_width = round_up_16(raw.width);
	c->raw_height = round_up_16(raw.height);

	*info = iav_vin_aaa_info{};
	info->vsrc_id = c->vsrc_id;
	if (dev_ioctl(iav_fd, IAV_IOC_VIN_GET_AAAINFO, info) < 0) {
		perror("IAV_IOC_VIN_GET_AAAINFO error\n");
		return -1;
	}
	c->sensor_kind = sensor_kind(*info, vi.format);
	if (hdr_kind(*info, &c->hdr_kind) < 0)
		return -1;
	c->bayer = bayer_field(info->bayer_pattern);
	return 0;
}

} // namespace

int32_t get_config_info(int32_t iav_fd, int32_t *channels, aaa_config_info *config, iav_vin_aaa_info *info)
{
	iav_system_resource res{};
	res.encode_mode = 0xFF; /* the mode in use */
	if (dev_ioctl(iav_fd, IAV_IOC_GET_SYSTEM_RESOURCE, &res) < 0) {
		perror("IAV_IOC_GET_SYSTEM_RESOURCE_GENERIC\n");
		return -1;
	}
	const int32_t n = res.chan_num;
	printf("vin_channel_num =%d\n", n);
	if (n < 1 || n > AAA_STATS_MAX_CHANNELS) {
		printf("vin_channel_num range is [1,%d]!\n", AAA_STATS_MAX_CHANNELS);
		return -1;
	}
	*channels = n;
	for (int32_t i = 0; i < n; i++)
		if (fill_channel(iav_fd, res, i, &config[i], &info[i]) < 0)
			return -1;
	return 0;
}

namespace {
/* The pause after a fetch that found the statistics unchanged. */
constexpr int32_t unchanged_pause_us = 10000;
/* The longest rest after new statistics: a source that slows down is
 * still asked at least this often. */
constexpr int64_t longest_rest_us = 1000000;
} // namespace

int32_t aaa_stats_pause_after_new(aaa_stats_pacing *p, uint32_t seq, int64_t now_us)
{
	if (p->last_seq == 0 || seq <= p->last_seq) {
		*p = aaa_stats_pacing{};
	} else {
		p->gaps_us[1] = p->gaps_us[0];
		p->gaps_us[0] = (now_us - p->last_new_us) / (seq - p->last_seq);
	}
	p->last_seq = seq;
	p->last_new_us = now_us;
	if (p->gaps_us[0] <= 0 || p->gaps_us[1] <= 0)
		return 0;
	const int64_t rest = std::min(p->gaps_us[0], p->gaps_us[1]) - unchanged_pause_us;
	return static_cast<int32_t>(std::clamp<int64_t>(rest, 0, longest_rest_us));
}

namespace {

/* ---- the source (its thread only, after init) ---- */

struct aaa_stats_source {
	int32_t iav_fd = -1;
	uint8_t raw[IMG_AAA_RAW_SIZE] = {};
	uint8_t parsed[AAA_STATS_RECORD_SIZE] = {};
	uint32_t last_seq = 0;
	aaa_stats_pacing pacing;
};

std::atomic<aaa_stats_source *> g_source{nullptr};

/* Written by aaa_stats_init before the source's thread and the boost run,
 * read by them after. */
aaa_config_info g_config[AAA_STATS_MAX_CHANNELS];
iav_vin_aaa_info g_vin_aaa[AAA_STATS_MAX_CHANNELS];
int32_t g_channels = 0;

int32_t stats_size(int32_t)
{
	return g_source.load() ? AAA_STATS_RECORD_SIZE : -1;
}

int32_t stats_get_data(int32_t, uint8_t *buf, int32_t capacity, int64_t *, int32_t *pause_us)
{
	aaa_stats_source *s = g_source.load();
	if (!s)
		return 0;
	if (!buf || capacity < AAA_STATS_RECORD_SIZE)
		return -AAA_STATS_RECORD_SIZE;
	/* A failed fetch or parse delivers nothing rather than the last
	 * record again; so does a fetch before the next picture. */
	if (img_get_lastest_aaa_stats(s->iav_fd, s->raw, sizeof(s->raw)) < 0) {
		*pause_us = 100000;
		return 0;
	}
	/* Unchanged statistics are not parsed again. */
	uint32_t seq;
	std::memcpy(&seq, s->raw, sizeof(seq));
	if (seq == s->last_seq) {
		*pause_us = unchanged_pause_us;
		return 0;
	}
	if (parse_aaa_data(s->raw, sizeof(s->raw), &g_config[0], s->parsed, sizeof(s->parsed)) < 0) {
		*pause_us = 100000;
		return 0;
	}
	s->last_seq = seq;
	if (int32_t rest = aaa_stats_pause_after_new(&s->pacing, seq, plat_mono_us()); rest > 0)
		*pause_us = rest;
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

/* Set by ce_boost_init before the analysis runs; the counter is the
 * analysis thread's only. */
struct ce_boost_state {
	bool created = false;
	int32_t iav_fd = -1;
	int32_t frames = 0;
};
ce_boost_state g_boost;

int32_t ce_boost_analysis(int32_t command, int32_t, const uint8_t *data, int64_t, int64_t, const int64_t *,
			  void *user)
{
	if (command != IMGP_CMD_NEW_DATA || !data || !user)
		return -999;
	iav_vin_aaa_info info;
	std::memcpy(&info, user, sizeof(info));
	if (g_boost.frames <= 9) {
		g_boost.frames++;
		return -999;
	}
	g_boost.frames = 0;
	if (aaa_stats_chip_hdr_mode(0) != 1)
		return -999;
	uint32_t step = 0, index = 0;
	int32_t hdr = 0;
	if (img_get_hdr_sensor_agc_group(g_boost.iav_fd, &step, &index, &hdr) < 0) {
		printf("Get agc_info failed!");
		return -999;
	}
	/* The step comes from the input's facts, the index from the group. */
	int32_t values[4];
	ce_boost_values(ce_boost_gain_db(info.agc_step, index), values);
	img_set_ce_boost_cntl(values, 1);
	return 0;
}

} // namespace

int32_t ce_boost_init(int32_t iav_fd, const iav_vin_aaa_info *info)
{
	if (g_boost.created)
		return 0;
	g_boost.iav_fd = iav_fd;
	g_boost.frames = 0;
	g_boost.created = true;
	imgp_register_analysis(IMGP_ANALYSIS_CE_BOOST, IMGP_DATA_AAA_STATS, 0, ce_boost_analysis,
			       [](int32_t, void *) { return 0; }, const_cast<iav_vin_aaa_info *>(info));
	imgp_enable_analysis(IMGP_ANALYSIS_CE_BOOST, 1);
	return 0;
}

void ce_boost_close()
{
	if (!g_boost.created)
		return;
	imgp_enable_analysis(IMGP_ANALYSIS_CE_BOOST, 0);
	g_boost = ce_boost_state{};
}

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
	if (g_source.load())
		return;
	aaa_stats_source *s;
	while (!(s = new (std::nothrow) aaa_stats_source()))
		usleep(10 * 1000);
	s->iav_fd = iav_fd;
	g_iav_fd = iav_fd;
	/* A failed read leaves zeros for the channels it did not reach; the
	 * source starts all the same. */
	std::memset(g_config, 0, sizeof(g_config));
	std::memset(g_vin_aaa, 0, sizeof(g_vin_aaa));
	get_config_info(iav_fd, &g_channels, g_config, g_vin_aaa);
	printf("lsize=%d \n", AAA_STATS_RECORD_SIZE);
	g_source.store(s);
	imgp_register_data(IMGP_DATA_AAA_STATS, 1, 1, 1, stats_get_data, stats_size, AAA_STATS_RECORD_SIZE);
	const ae_monitor_ops ops{.read_exposure = read_exposure, .set_ae_speed = set_ae_speed};
	ae_monitor_init(iav_fd, &ops);
	imgp_enable_data(IMGP_DATA_AAA_STATS, 1);
	ce_boost_init(iav_fd, &g_vin_aaa[0]);
}

void aaa_stats_close()
{
	aaa_stats_source *s = g_source.load();
	if (!s)
		return;
	ce_boost_close();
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
	if (!out || size < 32)
		return -(n + 32);
	std::memset(out, 0, 32);
	put_u32(out, cols);
	put_u32(out + 16, rows);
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

uint32_t ce_boost_gain_db(uint32_t agc_step, uint32_t gain_index)
{
	return (agc_step * gain_index) >> 24;
}

void ce_boost_values(uint32_t gain_db, int32_t out[4])
{
	const uint32_t d = gain_db / 6, r = gain_db % 6;
	const uint32_t lo = std::min<uint32_t>(d + 2, 14), hi = std::min<uint32_t>(d + 3, 14);
	for (int i = 0; i < 4; ++i)
		out[i] = r == 0 ? boost_table[lo][i]
				: static_cast<int32_t>((r * boost_table[hi][i] + (6 - r) * boost_table[lo][i]) / 6);
}
