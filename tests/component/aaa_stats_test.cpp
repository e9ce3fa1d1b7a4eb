/*
 * aaa_stats_test.cpp - the statistics source's 3A configuration against a
 * driver double: the sensor, HDR and colour-filter mappings as a table of
 * driver replies, every field carried from the replies, the refused
 * channel counts and failing requests; and the board parser taking the
 * colour-filter layout from the configuration it is given.
 */
#include "component/events/aaa_stats.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/board_video.h"
#include "platform/iav_capture.h"
#include "platform/platform.h"

namespace {

constexpr int FD = 91;

/* What the driver answers; fail_* makes that request fail (EIO) for the
 * channel or source id given (-1: never). */
struct driver {
	iav_system_resource res{};
	iav_vin_videoinfo video[2]{};
	iav_chan_raw raw[2]{};
	iav_vin_aaa_info aaa[2]{};
	bool fail_resource = false;
	int fail_video = -1, fail_raw = -1, fail_aaa = -1;
	std::vector<std::string> asked; /* "video 1", "raw 0", "aaa 1" */

	void reset()
	{
		*this = driver{};
		res.chan_num = 1;
		for (int i = 0; i < 2; i++) {
			video[i].width = 1920;
			video[i].height = 1080;
			raw[i] = {static_cast<uint32_t>(i), 1920, 1080};
			aaa[i].sensor_id = 0x2001;
			aaa[i].agc_step = 0x00600000;
		}
	}
} g_drv;

int drv_ioctl(int fd, unsigned long request, unsigned long arg)
{
	if (fd != FD) {
		errno = EBADF;
		return -1;
	}
	void *p = reinterpret_cast<void *>(arg);
	auto fail = [](int err) {
		errno = err;
		return -1;
	};
	switch (request) {
	case IAV_IOC_GET_SYSTEM_RESOURCE: {
		auto *r = static_cast<iav_system_resource *>(p);
		if (g_drv.fail_resource || r->encode_mode != 0xFF)
			return fail(EIO);
		*r = g_drv.res;
		r->encode_mode = 0xFF;
		return 0;
	}
	case IAV_IOC_VIN_GET_VIDEOINFO: {
		auto *v = static_cast<iav_vin_videoinfo *>(p);
		g_drv.asked.push_back("video " + std::to_string(v->vsrc_id));
		if (v->vsrc_id < 0 || v->vsrc_id > 1 || v->mode != 0 || v->vsrc_id == g_drv.fail_video)
			return fail(EIO);
		*v = g_drv.video[v->vsrc_id];
		return 0;
	}
	case IAV_IOC_GET_VIDEO_PROC: {
		auto *vp = static_cast<iav_video_proc *>(p);
		const iav_chan_raw in = iav_chan_raw_get(*vp);
		g_drv.asked.push_back("raw " + std::to_string(in.chan_id));
		if (vp->item != IAV_VIDEO_PROC_CHAN_RAW || in.chan_id > 1 ||
		    static_cast<int>(in.chan_id) == g_drv.fail_raw)
			return fail(EIO);
		iav_chan_raw_put(*vp, g_drv.raw[in.chan_id]);
		return 0;
	}
	case IAV_IOC_VIN_GET_AAAINFO: {
		auto *a = static_cast<iav_vin_aaa_info *>(p);
		g_drv.asked.push_back("aaa " + std::to_string(a->vsrc_id));
		if (a->vsrc_id < 0 || a->vsrc_id > 1 || a->vsrc_id == g_drv.fail_aaa)
			return fail(EIO);
		*a = g_drv.aaa[a->vsrc_id];
		return 0;
	}
	default:
		return fail(ENOTTY);
	}
}

class AaaConfig : public testing::Test {
protected:
	void SetUp() override
	{
		g_drv.reset();
		table = plat_device_ops;
		table.ioctl = drv_ioctl;
		plat_test_set_ops(&table);
		std::memset(config, 0xEE, sizeof(config));
		std::memset(info, 0xEE, sizeof(info));
	}
	void TearDown() override { plat_test_set_ops(nullptr); }

	/* get_config_info's result, with what it printed in *text. */
	int32_t read_config(std::string *text)
	{
		testing::internal::CaptureStdout();
		const int32_t r = get_config_info(FD, &channels, config, info);
		fflush(stdout);
		*text = testing::internal::GetCapturedStdout();
		return r;
	}

	plat_ops table{};
	int32_t channels = 99;
	aaa_config_info config[AAA_STATS_MAX_CHANNELS];
	iav_vin_aaa_info info[AAA_STATS_MAX_CHANNELS];
};

/* Sensor kind, HDR kind and colour-filter field by the input's replies. */
TEST_F(AaaConfig, SensorHdrAndPatternMappings)
{
	struct row {
		uint32_t sensor_id;
		uint8_t format;
		uint32_t pattern;
		int32_t hdr_mode, hdr_option;
		int32_t sensor_kind;
		int32_t hdr_kind; /* -1: the whole read fails */
		int32_t bayer;
		const char *says; /* printed text, "" for none */
	};
	constexpr uint8_t RAW = IAV_VIN_FORMAT_RAW;
	const row rows[] = {
		/* Pattern ranges and the colour-filter list. */
		{0x2001, RAW, 0, 0, 0, 0, 0, 0, ""},
		{0x2001, RAW, 3, 0, 0, 0, 0, 3, ""},
		{0x2001, RAW, 4, 0, 0, 1, 0, 0, ""},
		{0x2001, RAW, 8, 0, 0, 1, 0, 1, ""},
		{0x2001, RAW, 9, 0, 0, 1, 0, 0, ""},
		{0x2001, RAW, 10, 0, 0, 1, 0, 3, ""},
		{0x2001, RAW, 11, 0, 0, 1, 0, 2, ""},
		{0x2001, RAW, 12, 0, 0, 3, 0, 0, ""},
		{0x2001, RAW, 14, 0, 0, 3, 0, 2, ""},
		{0x2001, RAW, 15, 0, 0, 3, 0, 3, ""},
		{0x2001, RAW, 16, 0, 0, 2, 0, -1, "not supported pattern =16\n"},
		{0x2001, RAW, 19, 0, 0, 2, 0, -1, "not supported pattern =19\n"},
		{0x2001, RAW, 254, 0, 0, 4, 0, -1, "not supported pattern =254\n"},
		{0x2001, RAW, 20, 0, 0, -1, 0, -1, "not supported img_vin_typenot supported pattern =20\n"},
		/* The four-colour ids win over YUV input and the pattern; YUV
		 * input over the pattern. */
		{12, RAW, 20, 0, 0, 4, 0, -1, "not supported pattern =20\n"},
		{4114, IAV_VIN_FORMAT_YUV_A, 1, 0, 0, 4, 0, 1, ""},
		{0x2001, IAV_VIN_FORMAT_YUV_A, 1, 0, 0, 5, 0, 1, "yuv_sensor input!3A won't run"},
		{0x2001, IAV_VIN_FORMAT_YUV_B, 1, 0, 0, 5, 0, 1, "yuv_sensor input!3A won't run"},
		{0x2001, IAV_VIN_FORMAT_YUV_C, 1, 0, 0, 5, 0, 1, "yuv_sensor input!3A won't run"},
		{0x2001, 3, 1, 0, 0, 0, 0, 1, ""},
		/* HDR set-ups by option and mode. */
		{0x2001, RAW, 2, 1, 0, 0, 4, 2, ""},
		{0x2001, RAW, 2, 2, 0, 0, 7, 2, ""},
		{0x2001, RAW, 2, 15, 0, 0, 1, 2, ""},
		{0x2001, RAW, 2, 1, 1, 0, 3, 2, ""},
		{0x2001, RAW, 2, 2, 1, 0, 8, 2, ""},
		{0x2001, RAW, 2, 1, 2, 0, 5, 2, ""},
		/* Option 1, mode 15: only the sensors that combine exposures. */
		{0x1016, RAW, 2, 15, 1, 0, 1, 2, ""},
		{0x101E, RAW, 2, 15, 1, 0, 1, 2, ""},
		{0x100F, RAW, 2, 15, 1, 0, 1, 2, ""},
		{0x1017, RAW, 2, 15, 1, 0, 0, 2, "error: Not support."},
		{0x2001, RAW, 2, 15, 1, 0, 0, 2, "error: Not support."},
		/* No such set-up. */
		{0x2001, RAW, 2, 3, 0, 0, -1, 0, "error: invalid vin ( HDR ) sensor info."},
		{0x2001, RAW, 2, 0, 1, 0, -1, 0, "error: invalid vin ( HDR ) sensor info."},
		{0x2001, RAW, 2, 2, 2, 0, -1, 0, "error: invalid vin ( HDR ) sensor info."},
		{0x2001, RAW, 2, 1, 3, 0, -1, 0, "error: invalid vin ( HDR ) sensor info."},
	};
	for (const row &r : rows) {
		SCOPED_TRACE("sensor " + std::to_string(r.sensor_id) + " format " + std::to_string(r.format) +
			     " pattern " + std::to_string(r.pattern) + " hdr " + std::to_string(r.hdr_mode) + "/" +
			     std::to_string(r.hdr_option));
		SetUp();
		g_drv.video[0].format = r.format;
		g_drv.aaa[0].sensor_id = r.sensor_id;
		g_drv.aaa[0].bayer_pattern = r.pattern;
		g_drv.aaa[0].hdr_mode = r.hdr_mode;
		g_drv.aaa[0].hdr_option = r.hdr_option;
		std::string text;
		const int32_t got = read_config(&text);
		EXPECT_EQ(text, "vin_channel_num =1\n" + std::string(r.says));
		EXPECT_EQ(config[0].sensor_kind, r.sensor_kind);
		if (r.hdr_kind < 0) {
			EXPECT_EQ(got, -1);
			continue;
		}
		EXPECT_EQ(got, 0);
		EXPECT_EQ(config[0].hdr_kind, static_cast<uint32_t>(r.hdr_kind));
		EXPECT_EQ(config[0].bayer, r.bayer);
	}
}

/* Two channels: each field comes from its own reply, the requests go to
 * each channel's source id and channel index. */
TEST_F(AaaConfig, EveryFieldFromTheDriversReplies)
{
	g_drv.res.chan_num = 2;
	g_drv.res.stats_mode = 0xFD;          /* bits 0-2: 5 */
	g_drv.res.stats_word = 0xABCD1234;
	g_drv.res.chan[0] = {1, 0, {}, 0xF1, 146, 0}; /* flag 1, mode 0 */
	g_drv.res.chan[1] = {0, 0, {}, 0x0E, 7, 0};   /* flag 0, mode 7 */
	g_drv.video[1] = {1, 0, 0, 0, 2592, 1944, 0, IAV_VIN_FORMAT_RAW, 9, {}};
	g_drv.video[0] = {0, 0, 0, 0, 1280, 720, 0, IAV_VIN_FORMAT_RAW, 3, {}};
	g_drv.raw[0] = {0, 2590, 1937};
	g_drv.raw[1] = {1, 1280, 720};
	g_drv.aaa[1] = {1, 0x2002, 5, 0x00400000, 1, 0, {}};
	g_drv.aaa[0] = {0, 0x2003, 14, 0x00800000, 0, 0, {}};
	std::string text;
	ASSERT_EQ(read_config(&text), 0) << text;
	EXPECT_EQ(channels, 2);
	EXPECT_EQ(g_drv.asked, (std::vector<std::string>{"video 1", "raw 0", "aaa 1", "video 0", "raw 1", "aaa 0"}));

	/* Every field, in the record's order; the raw sizes rounded up to 16. */
	auto fields = [](const aaa_config_info &c) {
		return std::vector<int64_t>{c.stats_mode, c.hdr_kind,  c.chan_mode,  c.vsrc_id,    c.chan_flag,
					    c.vin_width,  c.vin_height, c.raw_width, c.raw_height, c.stats_word,
					    c.vin_aux,    c.bayer,      c.chan_param, c.sensor_kind};
	};
	const std::vector<int64_t> expected[2] = {
		{5, 4, 0, 1, 1, 2592, 1944, 2592, 1952, 0xABCD1234, 9, 1, 146, 1},
		{5, 0, 7, 0, 0, 1280, 720, 1280, 720, 0xABCD1234, 3, 2, 7, 3},
	};
	const uint32_t sensors[2] = {0x2002, 0x2003}, steps[2] = {0x00400000, 0x00800000};
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(fields(config[i]), expected[i]) << "channel " << i;
		EXPECT_EQ(info[i].sensor_id, sensors[i]);
		EXPECT_EQ(info[i].agc_step, steps[i]);
	}
}

/* Channel counts outside 1..2 are refused before any channel is read; a
 * failing request ends the read at its channel, the ones before it stay
 * filled. */
TEST_F(AaaConfig, RefusedCountsAndFailingRequests)
{
	for (int32_t count : {0, 3, 4, -1}) {
		SCOPED_TRACE("channels " + std::to_string(count));
		SetUp();
		g_drv.res.chan_num = count;
		std::string text;
		EXPECT_EQ(read_config(&text), -1);
		EXPECT_EQ(text, "vin_channel_num =" + std::to_string(count) + "\nvin_channel_num range is [1,2]!\n");
		EXPECT_EQ(channels, 99) << "a refused count is not stored";
		EXPECT_TRUE(g_drv.asked.empty());
	}

	struct failure {
		const char *name;
		void (*arm)();
		size_t asked; /* requests made, the failing one included */
	};
	const failure failures[] = {
		{"resource", [] { g_drv.fail_resource = true; }, 0},
		{"video info of channel 1", [] { g_drv.fail_video = 1; }, 4},
		{"raw size of channel 1", [] { g_drv.fail_raw = 1; }, 5},
		{"3A facts of channel 1", [] { g_drv.fail_aaa = 1; }, 6},
	};
	for (const failure &f : failures) {
		SCOPED_TRACE(f.name);
		SetUp();
		g_drv.res.chan_num = 2;
		g_drv.res.chan[1].vsrc_id = 1;
		g_drv.aaa[0].bayer_pattern = 5;
		f.arm();
		std::string text;
		EXPECT_EQ(read_config(&text), -1);
		EXPECT_EQ(g_drv.asked.size(), f.asked);
		if (f.asked == 0) {
			EXPECT_EQ(channels, 99);
			continue;
		}
		EXPECT_EQ(channels, 2);
		EXPECT_EQ(config[0].vin_width, 1920);
		EXPECT_EQ(config[0].bayer, 1) << "channel 0 complete";
		EXPECT_NE(config[1].bayer, 0) << "channel 1 not finished";
	}
}

/* The board's parser reads each tile's cells by the layout the
 * configuration names: on a sensor of each layout, only the matching
 * configuration gives the tile's own red, green and blue. */
TEST(AaaParser, ColourCellsFollowTheConfiguredLayout)
{
	const char *const layouts[4] = {"RGGB", "BGGR", "GRBG", "GBRG"};
	constexpr uint32_t red = 1000, green = 600, blue = 200, count = 48;
	for (int sensor = 0; sensor < 4; sensor++) {
		auto raw = std::make_unique<board_aaa_stats>();
		raw->awb_columns = BOARD_AAA_COLUMNS;
		raw->awb_rows = BOARD_AAA_ROWS;
		for (int k = 0; k < BOARD_AAA_TILES; k++) {
			bool first_green = true;
			for (int i = 0; i < 4; i++) {
				const char c = layouts[sensor][i];
				raw->awb[k][i] = c == 'R' ? red : c == 'B' ? blue : first_green ? green / 3 : green - green / 3;
				first_green = first_green && c != 'G';
			}
			raw->awb_count[k] = count;
		}
		for (int configured = -1; configured < 5; configured++) {
			SCOPED_TRACE(std::string("sensor ") + layouts[sensor] + ", configured " + std::to_string(configured));
			aaa_config_info config{};
			config.bayer = configured;
			std::vector<uint8_t> record(AAA_STATS_RECORD_SIZE);
			const int r = parse_aaa_data(raw.get(), sizeof(*raw), &config, record.data(), record.size());
			if (configured < 0 || configured > 3) {
				EXPECT_EQ(r, -1);
				continue;
			}
			ASSERT_EQ(r, 0);
			EXPECT_EQ(record[AAA_STATS_AWB_COLUMNS_AT], BOARD_AAA_COLUMNS);
			EXPECT_EQ(record[AAA_STATS_AWB_ROWS_AT], BOARD_AAA_ROWS);
			uint32_t tile[4];
			std::memcpy(tile, record.data() + AAA_STATS_AWB_TILES_AT + 16 * 7, sizeof(tile));
			EXPECT_EQ(tile[3], count);
			EXPECT_EQ(tile[0] + tile[1] + tile[2], red + green + blue);
			const bool right = tile[0] == red && tile[1] == green && tile[2] == blue;
			EXPECT_EQ(right, configured == sensor);
		}
	}
	aaa_config_info config{};
	std::vector<uint8_t> record(AAA_STATS_RECORD_SIZE);
	board_aaa_stats raw{};
	EXPECT_EQ(parse_aaa_data(&raw, sizeof(raw), nullptr, record.data(), record.size()), -1);
	EXPECT_EQ(parse_aaa_data(&raw, sizeof(raw), &config, record.data(), record.size()), 0);
}

/* The source's fetches, run against statistics that come at the pace of
 * a list of phases: the source asks again after 10 ms while they are
 * unchanged and after the pacing's rest once they are new. Every record is
 * fetched before the next replaces it, with a few fetches per record
 * instead of one every 10 ms; a source that suddenly runs twice as fast
 * loses one record at most. Wake-ups come late by up to `late` (a loaded
 * machine). */
TEST(AaaPacing, EveryRecordFetchedWithFewFetches)
{
	struct phase {
		int64_t until_us, gap_us;
	};
	struct pacing_case {
		const char *name;
		std::vector<phase> phases; /* the last one runs to the end */
		int64_t late_us;
		int max_lost, max_fetches_per_record; /* 0: not counted */
	};
	constexpr int64_t end = 60000000;
	const pacing_case cases[] = {
		{"30 fps", {{end, 33333}}, 0, 0, 3},
		{"60 fps", {{end, 16667}}, 0, 0, 3},
		{"light video, 3 fps", {{end, 333333}}, 0, 0, 3},
		{"30 fps, late wake-ups", {{end, 33333}}, 6000, 0, 4},
		{"15 fps, then 30", {{30000000, 66667}, {end, 33333}}, 0, 1, 4},
		{"30 fps, then 3", {{30000000, 33333}, {end, 333333}}, 0, 0, 4},
		{"30 fps with a 2 s stall", {{30000000, 33333}, {32000000, 2000000}, {end, 33333}}, 0, 0, 4},
	};
	for (const pacing_case &c : cases) {
		SCOPED_TRACE(c.name);
		/* The newest record's number at t (the first comes at 0). */
		auto seq_at = [&](int64_t t) {
			int64_t seq = 1, from = 0;
			for (const phase &p : c.phases) {
				const int64_t until = &p == &c.phases.back() ? end : p.until_us;
				if (t < until)
					return seq + (t - from) / p.gap_us;
				seq += (until - from) / p.gap_us;
				from = until;
			}
			return seq;
		};
		aaa_stats_pacing pacing;
		int64_t now = 1234, seen = 0, fetches = 0, records = 0, lost = 0;
		while (now < end) {
			fetches++;
			int64_t pause = 1000;
			const int64_t seq = seq_at(now);
			if (seq == seen) {
				pause = 10000;
			} else {
				if (seen > 0)
					lost += seq - seen - 1;
				seen = seq;
				records++;
				if (int32_t rest = aaa_stats_pause_after_new(&pacing, static_cast<uint32_t>(seq), now); rest > 0)
					pause = rest;
			}
			now += pause + (c.late_us ? (fetches * 7919) % c.late_us : 0);
		}
		EXPECT_LE(lost, c.max_lost);
		if (c.max_fetches_per_record > 0) {
			EXPECT_LE(fetches, c.max_fetches_per_record * records) << records << " records";
		}
	}
}
} // namespace
