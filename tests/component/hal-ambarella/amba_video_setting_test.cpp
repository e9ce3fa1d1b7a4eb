/*
 * Exercises the stream-setting reader and the setting store built on it. The first tests feed
 * configuration text to the reader from memory and check the resulting linked list of combinations
 * and the stream limits. The later ones open the store through the stream centre with a scripted
 * apply function, so each test decides which attempts fail and then inspects what was applied, in
 * what order, and what the store reports afterwards. Those tests share global recorders, which the
 * fixture must clear before each opening.
 */
#include "component/hal-ambarella/amba_video_setting.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "component/media/av_stream_center.h"
#include "tests/lib/test_paths.h"

namespace {

/* ---- the file reader, over in-memory files ---- */

struct loaded {
	// Owned here and freed by the destructor. It is handed back to the reader on each load, so a
	// second text acts on the combinations the first one left, as with two configuration files
	// read in turn.
	avail_config *head = nullptr;
	stream_limit limits[4];
	int32_t gain = 0, shutter = 0;
	loaded()
	{
		// The limits start permissive and different from what the tests expect, so a 0 in an
		// allowed flag or a real maximum can only have come from a limit line.
		for (auto &l : limits)
			l = {1, 1, 1, -1, -1};
	}
	void load(const std::string &text)
	{
		// The stream reads the string's own buffer without a copy, so the text must outlive the
		// fclose below. Mode "r" never writes to it, which makes the const_cast harmless.
		FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
		head = avsetting_load_resolution_stream(head, limits, f, &gain, &shutter);
		std::fclose(f);
	}
	// The pointers refer to the live list. A later load can remove combinations, so the tests call
	// this again after each load instead of reusing the old vector.
	std::vector<const avail_config *> list() const
	{
		std::vector<const avail_config *> out;
		for (const avail_config *c = head; c; c = c->next)
			out.push_back(c);
		return out;
	}
	~loaded() { avcenter_free_resolution_table(head); }
};

TEST(StreamSettingFile, LinesLimitsAndDefaults)
{
	loaded l;
	// Stream numbers in the text count from 1 and buffer ids from 0, so "1/1920x1080" ends up as
	// vbuffer_id 0. In "limit:1/5/6000/60" the 5 is a bit set, 1 + 4, which allows H.264 and H.265
	// but not MJPEG. "limit:5" names a stream beyond the four entries of the array.
	l.load("# comment\n"
	       "limit:1/5/6000/60\n"
	       "limit:5/7/1/1\n"
	       "max_gain: 42\n"
	       "min_shutter:0\n"
	       "1/0/0/1920x1080/30/4, 1/1920x1080/30/-/0/4096/1/30, 2/tv576i/25, 3/640x360/30/-/1/95\n"
	       "1/0/1/1920x1080/30/4, 1/1920x1080/30\n"      /* HDR 1: dropped */
	       "3/0/0/1920x1080/30/4, 1/1920x1080/30\n"      /* mode 3: dropped */
	       "1/-1/0/1920x1080/30/4, 1/1920x1080/30\n"     /* no encode mode: dropped */
	       "1/5/0/1920x1080/30/4, -1/1920x1080/30\n"     /* buffer below 0: dropped */
	       "1/6/0/1920x1080/30/4\n"                      /* no stream: dropped */
	       "1/2/2/1920x1080/30/-1, 1/1920x1080/30/-/2/50/-1/0\n"
	       "[shutter_range_info]\n"
	       "1/7/0/1920x1080/30/4, 1/1920x1080/30\n");
	auto list = l.list();
	// Eight combination lines go in and two remain, those with encode modes 0 and 2. The last line
	// is well formed but follows the shutter section header, where the reading of combinations
	// ends.
	ASSERT_EQ(list.size(), 2u);
	const avail_config &a = *list[0];
	EXPECT_EQ(a.encode_mode, 0);
	EXPECT_EQ(a.rotate_encode_mode, 4);
	EXPECT_EQ(a.vin_fps, 30);
	EXPECT_EQ(a.streams[0].vbuffer_id, 0);
	EXPECT_EQ(a.streams[0].bitrate, 4096);
	EXPECT_EQ(a.streams[0].bcontrol, 0) << "a bcontrol field other than 0 is VBR";
	EXPECT_EQ(a.streams[0].gop, 30);
	EXPECT_EQ(a.streams[1].tvout, 1);
	EXPECT_EQ(a.streams[1].width, 0);
	EXPECT_EQ(a.streams[2].encode_type, 1);
	EXPECT_EQ(a.streams[2].quality, 95);
	// The line names three streams. The fourth is marked off with size -1, which differs from the
	// width 0 of a TV-out stream.
	EXPECT_EQ(a.streams[3].off, 1);
	EXPECT_EQ(a.streams[3].width, -1);
	// The HDR field 2 is stored as enhance_type 1. In the stream part, the control field -1 gives
	// bcontrol 1, where the field 1 of the first line gave 0.
	const avail_config &h = *list[1];
	EXPECT_EQ(h.enhance_type, 1);
	EXPECT_EQ(h.streams[0].encode_type, 2);
	EXPECT_EQ(h.streams[0].bitrate, 3072) << "50 is not above 100: the default stays";
	EXPECT_EQ(h.streams[0].bcontrol, 1);
	EXPECT_EQ(l.limits[0].h264_allowed, 1);
	EXPECT_EQ(l.limits[0].mjpeg_allowed, 0);
	EXPECT_EQ(l.limits[0].h265_allowed, 1);
	EXPECT_EQ(l.limits[0].max_h264_bitrate, 6000);
	EXPECT_EQ(l.limits[0].max_h264_gop, 60);
	EXPECT_EQ(l.gain, 42);
	EXPECT_EQ(l.shutter, 0);
}

TEST(StreamSettingFile, MergeDefaultsAndRestrictions)
{
	loaded l;
	// The first field selects the kind of line: 1 adds a combination, 2 marks a default and 0
	// restricts. Order matters: the third line gives combination #1 a rate of 25 and a bitrate of
	// 2048, and the last line, merging into the same combination, replaces them with 30 and 3072.
	l.load("1/0/0/1920x1080/30/4, 1/1920x1080/30, 2/640x360/30\n"
	       "1/1/0/1920x1080/30/-1, 1/1920x1080/30, 2/640x360/15\n"
	       "2/0/0/1920x1080/30/9, 1/1920x1080/25/-/0/2048, 2/640x360/20\n" /* merges into #1 */
	       "2/1/0/1920x1080/30/-1, 1/1920x1080/30, 2/640x360/15\n"         /* merges into #2 */
	       "2/4/0/-1x-1/-1/-1, 1/1920x1080/30, 2/640x360/15\n"              /* appended: the last default */
	       "0/0/0/1920x1080/0/4, 1/1920x1080/30, 2/640x360/30\n");         /* merges into #1, removes nothing */
	auto list = l.list();
	ASSERT_EQ(list.size(), 3u);
	EXPECT_EQ(list[0]->is_default, 0);
	EXPECT_EQ(list[0]->streams[0].bitrate, 3072) << "the restriction line's rates replaced 2048";
	EXPECT_EQ(list[0]->default_fps[0], 30);
	EXPECT_EQ(list[1]->is_default, 0) << "a later default line of the same HDR flag wins";
	EXPECT_EQ(list[2]->is_default, 1);
	EXPECT_EQ(list[2]->default_fps[0], 0) << "appended defaults carry no default rates";
	EXPECT_EQ(list[2]->vin_fps, -1);

	/* A row restriction removes what it names; a later file's restriction
	 * also acts on the combinations of the earlier file. */
	l.load("0/-1/0/1920x1080/30/-1, , 2/640x360/15\n");
	list = l.list();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[0]->encode_mode, 0);
	EXPECT_EQ(list[1]->encode_mode, 4) << "its input size is unknown: the header does not fit";
	/* A header restriction removes every combination sharing its encode mode. */
	l.load("1/7/0/1280x720/60/-1, 1/1280x720/60\n0/7/0/-1x-1/0/-1\n");
	// The combination with encode mode 7 is added and removed within the same text, so the count
	// is still 2.
	list = l.list();
	ASSERT_EQ(list.size(), 2u);
	EXPECT_EQ(list[1]->encode_mode, 4);
}

/* ---- the store, opened through the stream centre ---- */

std::vector<int32_t> g_apply_results; /* consumed front to back; 0 when empty */
std::vector<video_setting> g_applied;
std::vector<std::string> g_events;
// Counts the calls that report the end of an update. An update skipped because nothing changed
// counts too, a refused one does not.
int32_t g_finished = 0;

// Takes the place of the real apply step. It copies the setting before returning, so failed
// attempts are recorded as well, and a negative scripted result makes the store fall back to its
// next candidate.
int32_t scripted_apply(video_setting *s, const avail_config *configs, void *)
{
	g_applied.push_back(*s);
	g_events.push_back("apply");
	EXPECT_NE(configs, nullptr);
	int32_t r = 0;
	if (!g_apply_results.empty()) {
		r = g_apply_results.front();
		g_apply_results.erase(g_apply_results.begin());
	}
	return r;
}
void finished() { g_finished++; }
int32_t no_idr(int32_t, int32_t, void *) { return 0; }
// Writes the registered name and the phase as one event, such as "a0" before the change and "a1"
// after it, so a single vector shows the order of callbacks and apply calls.
void follower(const video_setting *, const video_setting *, int32_t phase, void *name)
{
	g_events.push_back(std::string(static_cast<const char *>(name)) + std::to_string(phase));
}

// Opens the store afresh for each test from the board's test files. Opening it applies nothing, so
// a test that needs a current setting has to make a first update itself.
class VideoSettingStore : public testing::Test {
protected:
	void SetUp() override
	{
		g_apply_results.clear();
		g_applied.clear();
		g_events.clear();
		g_finished = 0;
		avcenter_set_setting_dir(test_stream_setting_dir);
		avcenter_sensor_info info = {4, "simsensor"};
		ASSERT_EQ(avcenter_init(0, 100, &info, 1, 4, scripted_apply, finished, no_idr, nullptr), 0);
	}
	void TearDown() override { avcenter_close(); }

	video_setting default_setting()
	{
		video_setting s = {};
		EXPECT_EQ(avsetting_get_default_setting(&s), 0);
		return s;
	}
};

TEST_F(VideoSettingStore, CombinationsFromTheBoardFiles)
{
	std::vector<const avail_config *> list;
	for (const avail_config *c = avsetting_get_config_list(); c; c = c->next)
		list.push_back(c);
	ASSERT_EQ(list.size(), 3u) << "the model file removed the 320x184 combination";
	EXPECT_EQ(list[0]->encode_mode, 0);
	EXPECT_EQ(list[0]->is_default, 1);
	EXPECT_EQ(list[1]->encode_mode, 3);
	EXPECT_EQ(list[2]->enhance_type, 1);
	EXPECT_EQ(list[2]->is_default, 1) << "first HDR combination made default";
	EXPECT_EQ(avsetting_get_max_gain(), 36);
	EXPECT_EQ(avsetting_get_min_shutter(), 8000);
	EXPECT_EQ(avsetting_get_stream_limits(0), nullptr) << "nothing applied yet";

	testing::internal::CaptureStdout();
	avcenter_print_resolution_table();
	std::string table = testing::internal::GetCapturedStdout();
	EXPECT_NE(table.find("  #0 VIN sensor, name:simsensor, Max stream:4"), std::string::npos);
	EXPECT_NE(table.find("   1,0,0,1920x1080/ 30, 4,1"), std::string::npos) << table;
	EXPECT_NE(table.find("Total 3 stream combination data"), std::string::npos);
}

TEST_F(VideoSettingStore, DefaultSettingUsesDefaultRatesOrRowMaximum)
{
	video_setting s = default_setting();
	const video_sensor_setting &z = s.sensors[0];
	EXPECT_EQ(z.stream_count, 4);
	EXPECT_EQ(z.streams[0].width, 1920);
	// The default rate of 25 is used here, although the input runs at 30.
	EXPECT_EQ(z.streams[0].fps, 25);
	EXPECT_EQ(z.streams[0].gop, 50);
	EXPECT_EQ(z.streams[1].encode_type, AVSETTING_ENC_H265);
	EXPECT_EQ(z.streams[3].fps, 5);
	ASSERT_EQ(avsetting_update_video_setting(&s), 0);
	EXPECT_EQ(avsetting_get_vin_fps(), 30);
	EXPECT_EQ(avsetting_get_fps(0, 2), 10);
	EXPECT_EQ(avsetting_get_encode_type(0, 2), AVSETTING_ENC_MJPEG);
	// Stream 4 is one past the last index and yields -1.
	EXPECT_EQ(avsetting_get_width(0, 4), -1);
	ASSERT_NE(avsetting_get_stream_limits(0), nullptr);
	EXPECT_EQ(avsetting_get_stream_limits(0)[3].h264_allowed, 0);

	/* The HDR default was made default at start-up and has no default rates:
	 * its rows' maxima stand in, never 0. */
	video_setting hdr = s;
	hdr.sensors[0].video_enhance = 1;
	hdr.sensors[0].streams[3].width = 0; /* the HDR combination has three streams */
	hdr.sensors[0].streams[3].height = 0;
	ASSERT_EQ(avsetting_update_video_setting(&hdr), 0);
	video_setting d = {};
	// The default follows the HDR mode of the applied setting, so the HDR update above has to
	// succeed before this call can return the HDR combination's values.
	ASSERT_EQ(avsetting_get_default_setting(&d), 0);
	EXPECT_EQ(d.sensors[0].streams[0].fps, 30);
	EXPECT_EQ(d.sensors[0].streams[2].fps, 15);
	EXPECT_EQ(d.sensors[0].streams[3].width, -1);
	EXPECT_EQ(d.sensors[0].streams[3].fps, 0);
}

TEST_F(VideoSettingStore, Hdr2IsRefusedWithoutApplying)
{
	video_setting s = default_setting();
	s.sensors[0].video_enhance = 2;
	testing::internal::CaptureStdout();
	EXPECT_EQ(avsetting_update_video_setting(&s), -1);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_NE(out.find("FindAvailConfig: Can't find any available config"), std::string::npos);
	EXPECT_TRUE(g_applied.empty());
	// A refusal happens before the apply step, so neither the apply function nor the finish
	// callback runs.
	EXPECT_EQ(g_finished, 0);
	EXPECT_EQ(avsetting_get_hdr_mode(0), 2) << "nothing applied yet: the requested mode is kept";

	/* A stream the sensor cannot give is refused the same way. */
	s = default_setting();
	s.sensors[0].streams[0].fps = 31;
	testing::internal::CaptureStdout();
	EXPECT_EQ(avsetting_update_video_setting(&s), -1);
	testing::internal::GetCapturedStdout();
}

TEST_F(VideoSettingStore, CallbacksRunInPhaseOrderAndSameSettingIsSkipped)
{
	// The first flag subscribes to setting changes, the second to day/night switches. So "a" sees
	// only changes, "n" only switches and "b" both.
	ASSERT_EQ(avsetting_register_changing_callback(follower, const_cast<char *>("a"), 1, 0), 0);
	ASSERT_EQ(avsetting_register_changing_callback(follower, const_cast<char *>("b"), 1, 1), 0);
	ASSERT_EQ(avsetting_register_changing_callback(follower, const_cast<char *>("n"), 0, 1), 0);
	video_setting s = default_setting();
	ASSERT_EQ(avsetting_update_video_setting(&s), 0);
	EXPECT_EQ(g_events, (std::vector<std::string>{"a0", "b0", "apply", "a1", "b1"}));
	EXPECT_EQ(g_finished, 1);
	g_events.clear();
	ASSERT_EQ(avsetting_update_video_setting(&s), 0);
	EXPECT_TRUE(g_events.empty()) << "same setting: no callback, no apply";
	EXPECT_EQ(g_finished, 2);

	/* Day/night: forced, the day/night callbacks run around the trigger. */
	avsetting_execute_daynight_calllback(1, 1, 1);
	EXPECT_EQ(g_events, (std::vector<std::string>{"b0", "n0", "b1", "n1"}));
}

TEST_F(VideoSettingStore, ApplyFailureRollsBackToPreviousThenDefault)
{
	video_setting first = default_setting();
	ASSERT_EQ(avsetting_update_video_setting(&first), 0);
	video_setting wanted = first;
	wanted.sensors[0].streams[0].bitrate = 2000;

	/* Apply fails, the previous setting is applied again; the change
	 * itself failed, and the caller is told so. */
	g_applied.clear();
	// The first result fails the wanted setting, the second lets the previous one in. The update
	// still returns -1, because success means that the requested setting is running.
	g_apply_results = {-1, 0};
	video_setting s = wanted;
	ASSERT_EQ(avsetting_update_video_setting(&s), -1);
	ASSERT_EQ(g_applied.size(), 2u);
	EXPECT_EQ(g_applied[0].sensors[0].streams[0].bitrate, 2000);
	EXPECT_EQ(std::memcmp(&g_applied[1], &first, sizeof(first)), 0);
	EXPECT_EQ(std::memcmp(&s, &first, sizeof(first)), 0) << "the caller's record holds what was applied";

	/* Both fail: the default goes in. */
	video_setting custom = first;
	// The previous setting must differ from the default, otherwise the second and third attempts
	// could not be told apart: 1500 marks the previous one, 4096 the default.
	custom.sensors[0].streams[0].bitrate = 1500;
	ASSERT_EQ(avsetting_update_video_setting(&custom), 0);
	g_applied.clear();
	// A result of 1 counts as success just like 0, so the third attempt ends the fallback and the
	// default becomes the current setting.
	g_apply_results = {-1, -1, 1};
	s = wanted;
	ASSERT_EQ(avsetting_update_video_setting(&s), -1);
	ASSERT_EQ(g_applied.size(), 3u);
	EXPECT_EQ(g_applied[1].sensors[0].streams[0].bitrate, 1500);
	EXPECT_EQ(g_applied[2].sensors[0].streams[0].bitrate, 4096) << "the default combination's rate";
	video_setting now = {};
	avsetting_get_video_setting(&now);
	EXPECT_EQ(std::memcmp(&now, &g_applied[2], sizeof(now)), 0);

	/* All three fail: -1, the old setting stays, no input rate any more. */
	g_apply_results = {-1, -1, -1};
	s = wanted;
	EXPECT_EQ(avsetting_update_video_setting(&s), -1);
	avsetting_get_video_setting(&now);
	EXPECT_EQ(now.sensors[0].streams[0].bitrate, 4096);
	// With no setting accepted, the stored record still holds the default's 4096, but the input
	// rate reads 0. The updating flag must be cleared on this path too.
	EXPECT_EQ(avsetting_get_vin_fps(), 0);
	EXPECT_EQ(avsetting_is_updating(), 0);
}

TEST_F(VideoSettingStore, AvailableResolutionsOfAStream)
{
	video_setting s = default_setting();
	s.sensors[0].streams[1].tvout = 1;
	avsetting_resolution out[8];
	/* Stream 1 is TV-out in no combination: nothing admits the setting. */
	EXPECT_EQ(avsetting_get_avail_resolutions(0, 0, &s, out, 8), 0);
	EXPECT_EQ(s.sensors[0].streams[1].width, 0) << "TV-out normalised";
	// The call above changed the record it was given, so the next query starts from a fresh
	// default.
	s = default_setting();
	s.sensors[0].stream_count = 1;
	int32_t n = avsetting_get_avail_resolutions(0, 1, &s, out, 8);
	ASSERT_EQ(n, 0) << "stream 1 is not below the stream count";
	s.sensors[0].stream_count = 2;
	n = avsetting_get_avail_resolutions(0, 1, &s, out, 8);
	ASSERT_EQ(n, 2);
	EXPECT_EQ(out[0].width, 1280);
	EXPECT_EQ(out[0].max_fps, 30);
	EXPECT_EQ(out[1].width, 640);
	// Room for no entries is an error, -1, as distinct from 0 for a query that finds nothing.
	EXPECT_EQ(avsetting_get_avail_resolutions(0, 1, &s, out, 0), -1);
	EXPECT_EQ(avsetting_get_max_vin_fps(0, 0, &s), 60);
}

} // namespace
