/*
 * recording_test.cpp - the recorder without a board: frame intake, the
 * pre-record window, the mount check on odd mount tables, the free-space
 * removal on a tree in a temporary folder (storage figures from a fake),
 * the format's choice of nodes, the share's mount options and the status
 * text; where a recording file ends (real files, a still test clock);
 * browsing the card (lists, download, delete) over a socket pair.
 * No configuration daemon: settings read as missing.
 */
#include "camd/recording.h"
#include "camd/sdcard_dir.h"
#include "camd/sdcard_play.h"

#include "common_functions/common_function.h"
#include "component/media/av_stream_center.h"
#include "component/events/event_manager.h"
#include "component/hal-ambarella/amba_video_setting.h"
#include "component/mp4_ffmpeg/mp4_ffmpeg.h"
#include "component/media/tcp_server.h"
#include "platform/share_options.h"
#include "tests/lib/running_test_clock.h"
#include "tests/lib/test_paths.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

/* ---- the fixture: a recorder on temporary paths ---- */

struct fake_storage {
	uint64_t total_kb = 1000000;
	uint64_t reserved_kb = 0;
	uint64_t base_kb = 0;     /* used by other files */
	uint64_t per_file_kb = 0; /* each recording under video/ */
	bool fail = false;
};
fake_storage g_storage;
std::mutex g_commands_lock;
std::vector<std::string> g_commands;
std::string g_failing_command;
/* When set, the card's unmount script empties this mount table, as the
 * real script's unmount would. */
fs::path g_unmount_empties;

int32_t fake_storage_info(const char *mp, uint64_t *free_kb, uint64_t *used_kb, uint64_t *total_kb)
{
	if (g_storage.fail)
		return 0;
	uint64_t files = 0;
	std::error_code ec;
	fs::path video = fs::path(mp) / "video";
	if (fs::is_directory(video, ec))
		for (auto it = fs::recursive_directory_iterator(video, ec); it != fs::recursive_directory_iterator();
		     it.increment(ec))
			if (it->is_regular_file(ec) && !it->is_symlink(ec) &&
			    it->path().filename().string().size() == 18)
				++files;
	*used_kb = g_storage.base_kb + files * g_storage.per_file_kb;
	*total_kb = g_storage.total_kb;
	*free_kb = *total_kb - *used_kb - g_storage.reserved_kb;
	return 1;
}

int32_t fake_command(const char *command)
{
	std::lock_guard guard(g_commands_lock);
	g_commands.emplace_back(command);
	if (!g_unmount_empties.empty() && strstr(command, "/umount.sh "))
		std::ofstream(g_unmount_empties, std::ios::trunc).flush();
	return !g_failing_command.empty() && g_failing_command == command ? 1 : 0;
}

struct share_call {
	std::string source, target, options;
};
std::vector<share_call> g_share_calls;
int g_share_result = -1;

int fake_share_mount(const char *source, const char *target, const char *options)
{
	g_share_calls.push_back({source, target, options});
	return g_share_result;
}

class RecorderTest : public testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/recorder_test.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		for (const char *d : {"dev", "www", "media", "samba", "scripts"})
			fs::create_directories(dir_ / d);
		mounts_ = dir_ / "mounts";
		write_mounts("");
		/* The mount point's name holds the SD pattern, as on the device. */
		sd_mp_ = dir_ / "media" / "mmcblk1p1";
		fs::create_directories(sd_mp_);
		for (const char *d : {"dev", "www", "media", "samba", "scripts"})
			names_.push_back((dir_ / d).string());
		names_.push_back((dir_ / "samba" / "tavik").string());
		paths_ = {mounts_.c_str(), names_[0].c_str(), names_[1].c_str(), names_[2].c_str(),
			  names_[3].c_str(), names_[4].c_str(), names_[5].c_str()};
		record_test_set_paths(&paths_);
		record_test_set_storage_info(fake_storage_info);
		record_test_set_command_runner(fake_command);
		record_test_set_share_mount(fake_share_mount);
		g_storage = {};
		g_commands.clear();
		g_failing_command.clear();
		g_unmount_empties.clear();
		g_share_calls.clear();
		g_share_result = -1;
		emtrigger_init(nullptr);
		ASSERT_EQ(record_init(), 0);
	}

	void TearDown() override
	{
		record_close();
		record_test_set_paths(nullptr);
		record_test_set_storage_info(nullptr);
		record_test_set_command_runner(nullptr);
		record_test_set_share_mount(nullptr);
		emtrigger_close();
		std::error_code ec;
		fs::remove_all(dir_, ec);
	}

	void write_mounts(const std::string &text)
	{
		std::string tmp = mounts_.string() + ".tmp";
		std::ofstream(tmp) << text;
		fs::rename(tmp, mounts_);
	}

	void mount_sd(const char *options = "rw,noatime")
	{
		write_mounts("/dev/mmcblk1p1 " + sd_mp_.string() + " ext4 " + options + " 0 0\n");
	}

	void touch(const fs::path &p)
	{
		fs::create_directories(p.parent_path());
		std::ofstream(p) << "x";
	}

	/* Recordings left below the card's video folder, by name. */
	std::vector<std::string> recordings_left()
	{
		std::vector<std::string> names;
		std::error_code ec;
		for (auto it = fs::recursive_directory_iterator(sd_mp_ / "video", ec);
		     it != fs::recursive_directory_iterator(); it.increment(ec))
			if (it->is_regular_file(ec) && !it->is_symlink(ec))
				names.push_back(it->path().filename().string());
		std::sort(names.begin(), names.end());
		return names;
	}

	fs::path dir_, mounts_, sd_mp_;
	std::vector<std::string> names_;
	record_test_paths paths_{};
};

fs::path recording_path(const fs::path &mp, const std::string &stamp, const char *ext = ".mp4")
{
	return mp / "video" / stamp.substr(0, 8) / stamp.substr(8, 2) / (stamp + ext);
}

/* ---- frame intake ---- */

const uint8_t k_frame[4] = {0, 1, 2, 3};

void push(int32_t sensor, int32_t stream, int32_t type, int64_t time_us, int32_t length = 4)
{
	uint8_t data[4] = {static_cast<uint8_t>(stream), 1, 2, 3};
	record_insert_frame_to_queue(sensor, stream, type, type == 7 ? 0 : 2, time_us, data, length);
}

TEST_F(RecorderTest, FramesReachOnlyTheTargetsThatRecordThem)
{
	const int64_t later = common_get_monotonic_us() + 1000000000LL;
	/* Before the service runs nothing is queued. */
	push(0, 0, 7, later);
	EXPECT_EQ(record_get_queue_count(0), 0);
	EXPECT_EQ(record_get_queue_count(1), 0);

	ASSERT_EQ(record_set_service_status(1, 1), 0);
	ASSERT_EQ(record_test_set_stream(0, 1), 0);
	ASSERT_EQ(record_test_set_stream(1, 2), 0);
	struct intake_case {
		const char *name;
		int32_t sensor, stream, type, length;
		int32_t sd, share;
	} cases[] = {
		{"audio reaches both", 0, 0, 7, 4, 1, 1},
		{"stream 1 video to the SD target", 0, 1, 1, 4, 1, 0},
		{"stream 2 H.265 to the share", 0, 2, 2, 4, 0, 1},
		{"a stream nobody records", 0, 3, 1, 4, 0, 0},
		{"sensor 1", 1, 1, 1, 4, 0, 0},
		{"stream 4", 0, 4, 1, 4, 0, 0},
		{"type 0", 0, 1, 0, 4, 0, 0},
		{"type 9", 0, 1, 9, 4, 0, 0},
		{"type 8 is taken", 0, 1, 8, 4, 1, 0},
		{"no bytes", 0, 1, 1, 0, 0, 0},
	};
	for (const intake_case &c : cases) {
		SCOPED_TRACE(c.name);
		int32_t sd = record_get_queue_count(0), share = record_get_queue_count(1);
		push(c.sensor, c.stream, c.type, later, c.length);
		EXPECT_EQ(record_get_queue_count(0) - sd, c.sd);
		EXPECT_EQ(record_get_queue_count(1) - share, c.share);
	}
	/* A stream switch empties the queue. */
	ASSERT_EQ(record_test_set_stream(0, 3), 0);
	EXPECT_EQ(record_get_queue_count(0), 0);
	ASSERT_EQ(record_set_service_status(0, 1), 0);
	push(0, 0, 7, later);
	EXPECT_EQ(record_get_queue_count(1), 2) << "frames after the service stopped";
}

TEST_F(RecorderTest, DisabledTargetKeepsItsPreRecordWindow)
{
	ASSERT_EQ(record_set_service_status(1, 1), 0);
	ASSERT_EQ(record_get_enable(0), 0);
	const int64_t now = common_get_monotonic_us();
	/* Without settings the pre-record is 0 s: the window is half a second. */
	for (int64_t age : {30000000LL, 20000000LL, 2000000LL})
		push(0, 0, 1, now - age);
	for (int32_t i = 0; i < 3; ++i)
		push(0, 0, 1, now + 1000000000LL);
	ASSERT_EQ(record_test_erase_old_data(0), 0);
	std::vector<record_test_frame> frames;
	ASSERT_EQ(record_test_drain(0, &frames), 0);
	ASSERT_EQ(frames.size(), 3u);
	for (const record_test_frame &f : frames)
		EXPECT_GT(f.time_us, now);
}

TEST_F(RecorderTest, ProducersAndStreamSwitchesTogether)
{
	ASSERT_EQ(record_set_service_status(1, 1), 0);
	std::atomic<bool> stop{false};
	std::vector<std::thread> producers;
	const int64_t later = common_get_monotonic_us() + 1000000000LL;
	for (int32_t p = 0; p < 8; ++p)
		producers.emplace_back([&, p] {
			int32_t n = 0;
			while (!stop.load()) {
				push(0, p % 4, p == 7 ? 7 : 1, later);
				if (++n % 64 == 0)
					std::this_thread::yield();
			}
		});
	for (int32_t i = 0; i < 200; ++i) {
		ASSERT_EQ(record_test_set_stream(0, i % 4), 0);
		ASSERT_LE(record_get_queue_count(0), 1760 + 8);
	}
	ASSERT_EQ(record_test_set_stream(0, 2), 0);
	while (record_get_queue_count(0) < 100)
		std::this_thread::yield();
	stop = true;
	for (std::thread &t : producers)
		t.join();
	std::vector<record_test_frame> frames;
	ASSERT_EQ(record_test_drain(0, &frames), 0);
	EXPECT_FALSE(frames.empty());
	for (const record_test_frame &f : frames)
		EXPECT_TRUE(f.type == 7 || f.first_byte == 2) << "type " << f.type << " stream " << f.first_byte;
}

TEST_F(RecorderTest, PlainSettersAndBadTargets)
{
	struct limit_case {
		int32_t value, expected;
	} limits[] = {{100, 80}, {1, 80}, {2, 2}, {99, 99}, {50, 50}};
	for (const limit_case &c : limits)
		EXPECT_EQ(record_set_disk_limit(0, c.value), c.expected) << c.value;
	EXPECT_EQ(record_get_disk_limit(1), 90);
	for (int32_t bad : {-1, 2})
		EXPECT_EQ(record_set_recording_enable(bad, 1), -1);
	char buffer[8];
	EXPECT_EQ(record_get_mount_point(0, buffer, 0), -1);
}

/* ---- mount check ---- */

TEST_F(RecorderTest, MountCheckReadsTheTableAsItStands)
{
	const std::string mp = sd_mp_.string();
	struct mount_case {
		const char *name;
		std::string table;
		bool node;
		int32_t status;
	} cases[] = {
		{"read-write", "/dev/mmcblk1p1 " + mp + " ext4 rw,noatime 0 0\n", true, 1},
		{"read-only", "/dev/mmcblk1p1 " + mp + " ext4 ro,noatime 0 0\n", true, 2},
		{"unknown mode", "/dev/mmcblk1p1 " + mp + " ext4 sync,noatime 0 0\n", true, 2},
		{"option that merely holds rw", "/dev/mmcblk1p1 " + mp + " ext4 errors=rwx 0 0\n", true, 2},
		{"node, no entry", "", true, 3},
		{"nothing", "", false, 0},
		{"escaped blank in the directory", "/dev/mmcblk1p1 /x/mmcblk\\0401 ext4 rw 0 0\n", false, 0},
		{"escaped line break", "/dev/mmcblk1p1 /x/mmcblk\\0121 ext4 rw 0 0\n", false, 0},
		{"escaped entry skipped, next one used",
		 "/dev/sda1 /x/mmcblk\\040evil ext4 rw 0 0\n/dev/mmcblk1p1 " + mp + " ext4 rw 0 0\n", false, 1},
		{"too long to keep", "/dev/mmcblk1p1 /" + std::string(140, 'a') + "mmcblk ext4 rw 0 0\n", false, 0},
	};
	for (const mount_case &c : cases) {
		SCOPED_TRACE(c.name);
		fs::remove(dir_ / "dev" / "mmcblk1");
		if (c.node)
			touch(dir_ / "dev" / "mmcblk1");
		write_mounts(c.table);
		EXPECT_EQ(record_check_storage_mount_status(0), c.status);
		EXPECT_EQ(emtrigger_get_status(11, 0), c.status);
		int32_t error = -1;
		EXPECT_EQ(record_get_mount_status(0, &error, 0), c.status);
	}
	char buffer[128];
	ASSERT_EQ(record_get_mount_point(0, buffer, sizeof buffer), 0);
	EXPECT_EQ(std::string(buffer), mp);

	write_mounts("//192.0.2.1/tavik " + (dir_ / "samba" / "tavik").string() + " cifs rw 0 0\n");
	EXPECT_EQ(record_check_storage_mount_status(1), 1);
	EXPECT_EQ(emtrigger_get_status(13, 0), 1);
	write_mounts("");
	EXPECT_EQ(record_check_storage_mount_status(1), 0);
	EXPECT_EQ(emtrigger_get_status(13, 0), 0);
}

/* ---- free space ---- */

TEST_F(RecorderTest, FreeSpaceRemovesTheOldestRecordingsThenOneMore)
{
	mount_sd();
	/* Two days of recordings, 10 of 100,000 KB; other files beside them. */
	std::vector<std::string> stamps;
	for (int32_t i = 0; i < 5; ++i) {
		stamps.push_back("2024010" + std::to_string(1) + "1" + std::to_string(i) + "0000");
		stamps.push_back("2024010" + std::to_string(2) + "0" + std::to_string(i) + "3000");
	}
	std::sort(stamps.begin(), stamps.end());
	for (const std::string &s : stamps)
		touch(recording_path(sd_mp_, s));
	const fs::path video = sd_mp_ / "video";
	touch(video / "notes.txt");
	touch(video / "20240101" / "12" / "20240101120000_x.mp4");
	touch(video / "20240101" / "12" / "2024010112000.mp4");   /* 13 digits */
	touch(video / "20240101" / "12" / "202401011200000.mp4"); /* 15 digits */
	touch(video / "20000101" / "00" / "20000101000000.mp4" / "keep.txt"); /* a folder */
	touch(sd_mp_ / "20000101000001.mp4");                                     /* outside video/ */
	fs::create_symlink(sd_mp_ / "20000101000001.mp4", video / "20000101000002.mp4");

	/* Usage 79 % with more than 110,999 KB free: nothing goes. */
	g_storage.per_file_kb = 79000;
	EXPECT_EQ(record_check_free_space_and_remove_files(0), 0);
	EXPECT_EQ(recordings_left().size(), 10u + 5u) << "recordings and the five other files";

	/* 100,000 KB each: 100 % used. Enough room once usage < 80 % with
	 * 111,000 KB free, i.e. after 3 deletions (700,000 used); one more. */
	g_storage.per_file_kb = 100000;
	EXPECT_EQ(record_check_free_space_and_remove_files(0), 0);
	for (size_t i = 0; i < 4; ++i)
		EXPECT_FALSE(fs::exists(recording_path(sd_mp_, stamps[i]))) << stamps[i];
	for (size_t i = 4; i < stamps.size(); ++i)
		EXPECT_TRUE(fs::exists(recording_path(sd_mp_, stamps[i]))) << stamps[i];
	for (const fs::path &kept :
	     {video / "notes.txt", video / "20240101" / "12" / "20240101120000_x.mp4",
	      video / "20240101" / "12" / "2024010112000.mp4", video / "20240101" / "12" / "202401011200000.mp4",
	      sd_mp_ / "20000101000001.mp4"})
		EXPECT_TRUE(fs::exists(kept)) << kept;
	EXPECT_TRUE(fs::is_symlink(video / "20000101000002.mp4"));
	EXPECT_TRUE(fs::is_directory(video / "20000101" / "00" / "20000101000000.mp4"));
	/* The emptied hour folders of the first day went, the day with notes
	 * stayed. */
	EXPECT_FALSE(fs::exists(video / "20240101" / "10"));
	EXPECT_TRUE(fs::exists(video / "20240101" / "12"));
	/* The web link points at the card. */
	EXPECT_EQ(fs::read_symlink(dir_ / "www" / "sdfile"), sd_mp_);
}

TEST_F(RecorderTest, FreeSpaceEdges)
{
	mount_sd();
	/* Of 1,000,000 KB: per-file size, space held back, recordings, how many
	 * of them go. */
	struct edge_case {
		const char *name;
		uint64_t reserved_kb, per_file_kb;
		int32_t files;
		size_t removed;
	} cases[] = {
		{"40 % used, 110,999 KB free: removal starts, one more after enough", 489001, 100000, 4, 2},
		{"usage exactly at the limit", 0, 200000, 4, 2},
		{"101,000 KB free, exactly 111,000 after one deletion: enough", 849000, 10000, 5, 2},
		{"101,000 KB free, 110,999 after one deletion: not yet", 849005, 9999, 5, 3},
	};
	for (const edge_case &c : cases) {
		SCOPED_TRACE(c.name);
		fs::remove_all(sd_mp_ / "video");
		for (int32_t i = 0; i < c.files; ++i)
			touch(recording_path(sd_mp_, "2024030" + std::to_string(i + 1) + "100000"));
		g_storage.reserved_kb = c.reserved_kb;
		g_storage.per_file_kb = c.per_file_kb;
		EXPECT_EQ(record_check_free_space_and_remove_files(0), 0);
		std::vector<std::string> left = recordings_left();
		ASSERT_EQ(left.size(), c.files - c.removed);
		/* The oldest went. */
		EXPECT_EQ(left.front(), "2024030" + std::to_string(c.removed + 1) + "100000.mp4");
	}

	/* The file being written is never removed, even as the oldest. */
	fs::remove_all(sd_mp_ / "video");
	for (int32_t i = 0; i < 4; ++i)
		touch(recording_path(sd_mp_, "2024050" + std::to_string(i + 1) + "100000"));
	record_test_set_current_file(0, recording_path(sd_mp_, "20240501100000").c_str(), "20240501100000.mp4");
	g_storage.reserved_kb = 0;
	g_storage.per_file_kb = 250000;
	EXPECT_EQ(record_check_free_space_and_remove_files(0), 0);
	EXPECT_TRUE(fs::exists(recording_path(sd_mp_, "20240501100000")));
	EXPECT_EQ(recordings_left(), (std::vector<std::string>{"20240501100000.mp4", "20240504100000.mp4"}));
	record_test_set_current_file(0, "", "");

	/* .avi and upper-case endings count as recordings. */
	fs::remove_all(sd_mp_ / "video");
	touch(recording_path(sd_mp_, "20240601100000", ".AVI"));
	touch(recording_path(sd_mp_, "20240602100000", ".Mp4"));
	touch(recording_path(sd_mp_, "20240603100000", ".mp4"));
	g_storage.per_file_kb = 300000;
	EXPECT_EQ(record_check_free_space_and_remove_files(0), 0);
	EXPECT_EQ(recordings_left(), (std::vector<std::string>{"20240603100000.mp4"}));

	/* Nothing left to remove: no room. */
	fs::remove_all(sd_mp_ / "video");
	g_storage.base_kb = 950000;
	EXPECT_EQ(record_check_free_space_and_remove_files(0), -1);
}

TEST_F(RecorderTest, UnreadableStorageIsUnmounted)
{
	touch(dir_ / "scripts" / "umount.sh");
	touch(dir_ / "dev" / "mmcblk1");
	mount_sd();
	g_storage.fail = true;
	EXPECT_EQ(record_check_free_space_and_remove_files(0), -1);
	std::lock_guard guard(g_commands_lock);
	ASSERT_FALSE(g_commands.empty());
	EXPECT_EQ(g_commands[0], (dir_ / "scripts" / "umount.sh").string() + " " + (dir_ / "dev" / "mmcblk1").string());
}

/* ---- the writer asks the storage ---- */

/* Before a file opens the writer has the storage make room; a card whose
 * figures cannot be read then is given up (its unmount script runs) and
 * the file does not start. */
TEST_F(RecorderTest, UnreadableCardAtAFileStartIsGivenUp)
{
	touch(dir_ / "scripts" / "umount.sh");
	touch(dir_ / "dev" / "mmcblk1");
	mount_sd();
	g_unmount_empties = mounts_;
	ASSERT_EQ(record_check_storage_mount_status(0), 1);
	ASSERT_EQ(record_set_recording_enable(0, 1), 0);
	g_storage.fail = true;
	EXPECT_EQ(record_trigger_recording(0, 10), -1);
	EXPECT_EQ(record_is_recording(0), 0);
	int32_t error = -1;
	EXPECT_EQ(record_get_mount_status(0, &error, 0), 3) << "the node is there, the card no longer mounted";
	EXPECT_EQ(emtrigger_get_status(11, 0), 3);
	{
		std::lock_guard guard(g_commands_lock);
		EXPECT_EQ(g_commands, (std::vector<std::string>{(dir_ / "scripts" / "umount.sh").string() + " " +
								(dir_ / "dev" / "mmcblk1").string()}));
	}
	EXPECT_TRUE(recordings_left().empty());
}

/* ---- format ---- */

TEST_F(RecorderTest, FormatTakesThePartitionsNotTheirDevice)
{
	for (const char *node : {"mmcblk1", "mmcblk1p1", "mmcblk1p2", "mmcblk2", "mmcblk0", "mmcblk0p1"})
		touch(dir_ / "dev" / node);
	const std::string dev = (dir_ / "dev").string();
	EXPECT_EQ(record_format_sd_card(), 0);
	auto formats = [] {
		std::lock_guard guard(g_commands_lock);
		std::vector<std::string> out;
		for (const std::string &c : g_commands)
			if (c.rfind("mkfs.vfat", 0) == 0)
				out.push_back(c);
		return out;
	};
	EXPECT_EQ(formats(), (std::vector<std::string>{"mkfs.vfat -v " + dev + "/mmcblk1p1",
						       "mkfs.vfat -v " + dev + "/mmcblk1p2",
						       "mkfs.vfat -v " + dev + "/mmcblk2"}));
	/* A failing partition: -1, and no second try on the whole device. */
	g_commands.clear();
	g_failing_command = "mkfs.vfat -v " + dev + "/mmcblk1p1";
	EXPECT_EQ(record_format_sd_card(), -1);
	EXPECT_EQ(formats(), (std::vector<std::string>{"mkfs.vfat -v " + dev + "/mmcblk1p1",
						       "mkfs.vfat -v " + dev + "/mmcblk1p2",
						       "mkfs.vfat -v " + dev + "/mmcblk2"}));
}

/* ---- the share ---- */

TEST(ShareOptions, WhatGoesInComesOut)
{
	static const std::string commas(127, ',');
	struct option_case {
		const char *account, *password;
		bool usable;
	} cases[] = {
		{"cam", "p,ss;w0rd", true},
		{"cam", ",", true},
		{"cam", ",,", true},
		{"cam", "a,,,b,", true},
		{"cam", "", true},
		{"cam", "pa ss\"'=x", true},
		{"a=b", "x=y,domain=evil", true},
		{"cam", commas.c_str(), true},
		{"c,am", "x", false},
		{"cam", "line\r\nbreak", false},
		{"cam\n", "x", false},
		{"cam", "tab\tx", false},
	};
	for (const option_case &c : cases) {
		SCOPED_TRACE(std::string(c.account) + " / " + c.password);
		for (const char *extra : {static_cast<const char *>(nullptr), "nounix,noserverino"}) {
			std::string text;
			ASSERT_EQ(plat_make_share_options(c.account, c.password, extra, &text), c.usable ? 0 : -1);
			if (!c.usable)
				continue;
			plat_share_options parsed;
			ASSERT_EQ(plat_parse_share_options(text, &parsed), 0) << text;
			EXPECT_EQ(parsed.username, c.account);
			EXPECT_EQ(parsed.password, c.password);
			const std::vector<std::string> others =
				extra ? std::vector<std::string>{"nounix", "noserverino"} : std::vector<std::string>{};
			EXPECT_EQ(parsed.others, others);
		}
	}
}

TEST_F(RecorderTest, ShareMountTakesTheSettingsAsGiven)
{
	struct share_case {
		const char *server, *account, *password, *directory;
		int32_t calls;
	} cases[] = {
		{"192.0.2.1", "cam", "p,ss;w0rd", "/tavik", 2},
		{"192.0.2.1", "c,am", "x", "/tavik", 0},
		{"192.0.2.1/x", "cam", "x", "/tavik", 0},
		{"192.0.2.1", "cam", "x", "tavik", 0},
		{"192.0.2.1", "cam", "x", "/tav\nik", 0},
		{"", "cam", "x", "/tavik", 0},
	};
	for (const share_case &c : cases) {
		SCOPED_TRACE(std::string(c.server) + " " + c.account + " " + c.directory);
		g_share_calls.clear();
		record_test_set_share(c.server, c.account, c.password, c.directory);
		EXPECT_EQ(record_connect_to_samba_server(), -1);
		ASSERT_EQ(static_cast<int32_t>(g_share_calls.size()), c.calls);
		if (c.calls == 2) {
			EXPECT_EQ(g_share_calls[0].source, "//192.0.2.1/tavik");
			EXPECT_EQ(g_share_calls[0].options, "username=cam,password=p,,ss;w0rd,nounix,noserverino");
			EXPECT_EQ(g_share_calls[1].options, "username=cam,password=p,,ss;w0rd");
		}
	}
	/* A mount that works: mounted read-write. */
	g_share_result = 0;
	record_test_set_share("192.0.2.1", "cam", "x", "/tavik");
	write_mounts("//192.0.2.1/tavik " + (dir_ / "samba" / "tavik").string() + " cifs rw 0 0\n");
	EXPECT_EQ(record_connect_to_samba_server(), 0);
}

/* ---- status ---- */

TEST_F(RecorderTest, StatusText)
{
	mount_sd();
	g_storage.total_kb = 1000000;
	g_storage.reserved_kb = 0;
	g_storage.base_kb = 600000;
	char text[256];
	EXPECT_EQ(sd_get_status_string(text, sizeof text), 1);
	EXPECT_STREQ(text, "status=0\r\nstate=1\r\ntotal=976\r\nfree=390\r\n");
	mount_sd("ro");
	EXPECT_EQ(sd_get_status_string(text, sizeof text), 1);
	EXPECT_STREQ(text, "status=0\r\nstate=2\r\ntotal=976\r\nfree=390\r\n");
	write_mounts("");
	EXPECT_EQ(sd_get_status_string(text, sizeof text), 0);
	EXPECT_STREQ(text, "status=0\r\nstate=0\r\ntotal=0\r\nfree=0\r\n");
	EXPECT_EQ(sd_get_status_string(nullptr, 10), 0);
	int32_t target = 0;
	EXPECT_EQ(record_get_osd_status(&target), 0) << "the osd setting is off";
}

/* ---- where a file ends ---- */

/* The frame loop on a real file of the card's target, the stream's
 * parameter sets from the stream centre. The test clock stands still, so
 * that no timed job of the recorder runs by itself: the test runs the
 * frame loop after every frame it queues, as the worker does when frames
 * come in real time. */
std::atomic<int32_t> g_idr_requests{0};

constexpr int64_t kClockMono = 1000000000000LL;
/* Second 20 of a minute. */
constexpr int64_t kClockWall = 1700000000000000LL;
constexpr int64_t kFrameUs = 40000;

/* An H.264 frame carrying its index in bytes without zeros; a key frame
 * with its parameter sets before the slice. */
std::vector<uint8_t> h264_frame(int32_t index, bool key)
{
	std::vector<uint8_t> f;
	if (key)
		f = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0xAB, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};
	const uint8_t slice[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41),
				 static_cast<uint8_t>(0x80 | (index >> 7)), static_cast<uint8_t>(0x80 | (index & 0x7f)),
				 0xAA};
	f.insert(f.end(), std::begin(slice), std::end(slice));
	return f;
}

/* The video frames of a closed recording in order, by index: key frames
 * as "nK", runs of others as "a-b" ("0K 1-24 25K 26-51"). */
std::string frames_in(const std::string &path)
{
	ffmpeg_render *r = ffmpeg_render_open_file(path.c_str());
	if (!r)
		return "no recording";
	std::string out;
	int32_t run_from = -1, last = -1;
	auto end_run = [&] {
		if (run_from >= 0)
			out += " " + std::to_string(run_from) + (last > run_from ? "-" + std::to_string(last) : "");
		run_from = -1;
	};
	uint8_t buffer[256];
	int32_t is_video = 0, n;
	int64_t t = 0;
	while ((n = ffmpeg_render_read_frame(r, &is_video, &t, buffer, sizeof buffer)) != -1) {
		/* The slice is the last NAL unit: its header and two index bytes. */
		if (!is_video || n < 4)
			continue;
		const uint8_t *slice = buffer + n - 4;
		const int32_t index = (slice[1] & 0x7f) << 7 | (slice[2] & 0x7f);
		if ((slice[0] & 0x1f) == 5) {
			end_run();
			out += " " + std::to_string(index) + "K";
		} else if (run_from < 0 || index != last + 1) {
			end_run();
			run_from = index;
		}
		last = index;
	}
	end_run();
	ffmpeg_render_close(r);
	return out.empty() ? out : out.substr(1);
}

class FileEndTest : public RecorderTest {
protected:
	void SetUp() override
	{
		RecorderTest::SetUp();
		common_test_set_drop_caches(0);
		/* The frames' slices are not H.264 a decoder would take. */
		av_log_level_ = av_log_get_level();
		av_log_set_level(AV_LOG_QUIET);
		avcenter_set_setting_dir(test_stream_setting_dir);
		avcenter_sensor_info sensor = {4, "simsensor"};
		ASSERT_EQ(avcenter_init(
				  0, 100, &sensor, 1, 4, [](video_setting *, const avail_config *, void *) { return 0; },
				  nullptr,
				  [](int32_t, int32_t, void *) {
					  g_idr_requests++;
					  return 0;
				  },
				  nullptr),
			  0);
		video_setting setting = {};
		ASSERT_EQ(avsetting_get_default_setting(&setting), 0);
		ASSERT_EQ(avsetting_update_video_setting(&setting), 0);
		/* Stream 0 (H.264, 25 fps) learns its parameter sets from a key frame. */
		const std::vector<uint8_t> key = h264_frame(0, true);
		avcenter_insert_frame(0, 0, nullptr, AV_MEDIA_H264, AV_SUB_KEY, 0, AV_KIND_DISTRIBUTE, key.data(),
				      static_cast<int32_t>(key.size()), nullptr);
		parameter_set_buffer sps, pps;
		ASSERT_EQ(avcenter_get_parameter_sets(0, 0, &sps, &pps, nullptr), 0);
		mount_sd();
		ASSERT_EQ(record_set_service_status(1, 1), 0);
		ASSERT_EQ(record_set_recording_enable(RECORD_TARGET_SD, 1), 0);
		g_idr_requests = 0;
	}

	void TearDown() override
	{
		RecorderTest::TearDown();
		avcenter_close();
		common_test_set_drop_caches(1);
		av_log_set_level(av_log_level_);
	}

	std::string current_file()
	{
		char path[512] = "";
		record_get_current_file(RECORD_TARGET_SD, 1, path, sizeof path);
		return path;
	}

	/* Queues frames 0..count-1 (key frames as listed), 40 ms apart from
	 * first_us, running the frame loop after each. */
	void feed(int64_t first_us, int32_t count, const std::vector<int32_t> &keys)
	{
		for (int32_t i = 0; i < count; ++i) {
			const bool key = std::find(keys.begin(), keys.end(), i) != keys.end();
			const std::vector<uint8_t> f = h264_frame(i, key);
			record_insert_frame_to_queue(0, 0, AV_MEDIA_H264, key ? AV_SUB_KEY : AV_SUB_NON_KEY,
						     first_us + i * kFrameUs, f.data(), static_cast<int32_t>(f.size()));
			record_test_update_file(RECORD_TARGET_SD);
		}
	}

	/* The frames left queued for the next file, by index (taken). */
	std::vector<int32_t> queued_indexes(int64_t first_us)
	{
		std::vector<record_test_frame> frames;
		record_test_drain(RECORD_TARGET_SD, &frames);
		std::vector<int32_t> out;
		for (const record_test_frame &f : frames)
			out.push_back(static_cast<int32_t>((f.time_us - first_us) / kFrameUs));
		return out;
	}

	held_test_clock clock_{kClockMono, kClockWall};
	int av_log_level_ = 0;
};

/* Where a file closes around its planned end ("end"), frames arriving one
 * by one: a continuous file at the first key frame after the end, however
 * late (it stays queued to open the next file), or at the first frame two
 * seconds past it; an event file, as ever, at the first frame at or past
 * its end. A file with video asks for one key frame at the end; a file
 * whose first key frame comes after its end holds nothing and is removed. */
TEST_F(FileEndTest, WhereAFileCloses)
{
	/* A minute file is planned to end 0.2 s into the next minute. */
	const int64_t minute_end = kClockMono - kClockWall % 60000000 + 60200000;
	const int64_t event_end = kClockMono + 10000000;
	struct end_case {
		const char *name;
		bool continuous;
		int32_t frames;
		std::vector<int32_t> keys;
		const char *written;
		std::vector<int32_t> queued;
		int32_t idr_requests;
	} cases[] = {
		/* Frame 49 is at the end, 52 the key frame asked for. */
		{"continuous, key frame 120 ms after the end", true, 55, {0, 25, 52}, "0K 1-24 25K 26-51", {52, 53, 54}, 1},
		/* Frame 99 is 2 s after the end. */
		{"continuous, no key frame", true, 101, {0, 25}, "0K 1-24 25K 26-98", {99, 100}, 1},
		/* A loaded encoder answers 1.24 s late. */
		{"continuous, key frame 1.24 s after the end", true, 83, {0, 25, 80}, "0K 1-24 25K 26-79", {80, 81, 82}, 1},
		/* A first file opened just before the minute (the stream only
		 * starting) sees its first key frame 1.2 s after its end. */
		{"continuous, first key frame after the end", true, 82, {79}, "no recording", {79, 80, 81}, 0},
		{"event", false, 52, {0, 25}, "0K 1-24 25K 26-49", {50, 51}, 1},
	};
	for (const end_case &c : cases) {
		SCOPED_TRACE(c.name);
		record_test_set_continuous(RECORD_TARGET_SD, c.continuous ? 1 : 0);
		int64_t end;
		if (c.continuous) {
			ASSERT_EQ(record_test_regular_check(RECORD_TARGET_SD), 0);
			end = minute_end;
		} else {
			ASSERT_EQ(record_trigger_recording(RECORD_TARGET_SD, 10), 0);
			end = event_end;
		}
		const std::string path = current_file();
		ASSERT_FALSE(path.empty());
		g_idr_requests = 0;
		const int64_t first = end - 49 * kFrameUs;
		feed(first, c.frames, c.keys);
		EXPECT_EQ(record_is_recording(RECORD_TARGET_SD), 0);
		EXPECT_EQ(g_idr_requests.load(), c.idr_requests);
		EXPECT_EQ(frames_in(path), c.written);
		EXPECT_EQ(queued_indexes(first), c.queued);
	}
}

/* Two minute files meet at the key frame asked for at the first one's end:
 * the next file begins with it, and no frame is lost or written twice. */
TEST_F(FileEndTest, MinuteFilesMeetAtTheKeyFrame)
{
	const int64_t first = kClockMono - kClockWall % 60000000 + 60200000 - 49 * kFrameUs;
	record_test_set_continuous(RECORD_TARGET_SD, 1);
	ASSERT_EQ(record_test_regular_check(RECORD_TARGET_SD), 0);
	const std::string old_file = current_file();
	ASSERT_FALSE(old_file.empty());
	feed(first, 55, {0, 25, 52});
	/* The next file opens at the regular check after the close. */
	plat_test_clock_advance_us(first + 52 * kFrameUs - kClockMono);
	ASSERT_EQ(record_test_regular_check(RECORD_TARGET_SD), 0);
	const std::string next_file = current_file();
	ASSERT_FALSE(next_file.empty());
	EXPECT_NE(next_file, old_file);
	ASSERT_EQ(record_test_update_file(RECORD_TARGET_SD), 0);
	ASSERT_EQ(record_set_recording_enable(RECORD_TARGET_SD, 0), 0);
	EXPECT_EQ(frames_in(old_file), "0K 1-24 25K 26-51");
	EXPECT_EQ(frames_in(next_file), "52K 53-54");
}

} // namespace

/* ---- browsing the card ---- */

/* A connection whose answer is read back from the other end. */
struct captured_reply {
	int fds[2] = {-1, -1};
	connection_data conn;
	captured_reply()
	{
		if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0)
			conn.socket = fds[0];
	}
	~captured_reply()
	{
		for (int fd : fds)
			if (fd >= 0)
				close(fd);
	}
	std::string text()
	{
		close(fds[0]);
		fds[0] = -1;
		conn.socket = 0;
		std::string out;
		char buf[4096];
		ssize_t n;
		while ((n = read(fds[1], buf, sizeof buf)) > 0)
			out.append(buf, static_cast<size_t>(n));
		return out;
	}
	std::string body()
	{
		std::string all = text();
		size_t end = all.find("\r\n\r\n");
		return end == std::string::npos ? "<no header>" : all.substr(end + 4);
	}
};

class SdBrowseTest : public RecorderTest {
protected:
	void SetUp() override
	{
		RecorderTest::SetUp();
		link_ = dir_ / "www" / "sdfile";
		fs::create_directories(link_.parent_path());
		sdcard_test_set_link(link_.c_str());
		mount_sd();
		ASSERT_EQ(record_check_storage_mount_status(RECORD_TARGET_SD), 1);
		for (const char *n : {"20240301100000", "20240301100100", "20240301110000", "20240302100000",
				      "20240302110500"})
			touch(recording_path(sd_mp_, n));
	}
	void TearDown() override
	{
		sdcard_test_set_link(nullptr);
		RecorderTest::TearDown();
	}
	fs::path link_;
};

TEST_F(SdBrowseTest, ListsOfDaysHoursAndFiles)
{
	{
		captured_reply r;
		EXPECT_EQ(SDGetDirList(&r.conn, 0, "x"), 0);
		std::string all = r.text();
		EXPECT_NE(all.find("text/plain; charset=UTF-8"), std::string::npos);
		EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "2024030110,2024030111:2024030210,2024030211");
	}
	EXPECT_EQ(fs::read_symlink(link_), sd_mp_);
	record_test_set_current_file(RECORD_TARGET_SD, recording_path(sd_mp_, "20240301100100").c_str(),
				     "20240301100100.mp4");
	const struct {
		const char *name;
		int32_t result;
		const char *body;
	} cases[] = {
		{"2024030110", 0, "20240301100000.mp4,20240301100100.mp4_ing"},
		{"20240301", 0, "20240301100000.mp4,20240301100100.mp4_ing,20240301110000.mp4"},
		{"2024030112", -1, ""},
		{"202403011", -1, ""},
		{"2024030a10", -1, ""},
	};
	for (const auto &c : cases) {
		captured_reply r;
		EXPECT_EQ(SDGetFileList(&r.conn, 0, c.name), c.result) << c.name;
		EXPECT_EQ(r.body(), c.body) << c.name;
	}
	char text[64];
	ASSERT_EQ(SDGetDirStartEnd(0, text, sizeof text), 0);
	EXPECT_STREQ(text, "2024/03/01 10:00:00");
	ASSERT_EQ(SDGetDirStartEnd(1, text, sizeof text), 0);
	EXPECT_STREQ(text, "2024/03/02 11:05:00");
	fs::remove_all(sd_mp_ / "video");
	fs::create_directories(sd_mp_ / "video");
	EXPECT_EQ(SDGetDirStartEnd(1, text, sizeof text), -1);
	captured_reply r;
	EXPECT_EQ(SDGetDirList(&r.conn, 0, nullptr), 0);
	EXPECT_EQ(r.body(), "");
}

TEST_F(SdBrowseTest, DownloadHeaderOnlyForOtherClients)
{
	std::ofstream(recording_path(sd_mp_, "20240302110500")) << "MP4BYTES";
	const struct {
		const char *name;
		const char *agent;
		int32_t result;
		const char *start; /* what the answer starts with */
		const char *end;
	} cases[] = {
		{"20240302110500", "Mozilla/5.0", 0, "HTTP/1.", "\r\n\r\nMP4BYTES"},
		{"20240302110500", nullptr, 0, "HTTP/1.", "\r\n\r\nMP4BYTES"},
		{"20240302110500", "Nx Witness/5", 0, "MP4BYTES", "MP4BYTES"},
		{"20240302110500", "x Movri y", 0, "MP4BYTES", "MP4BYTES"},
		{"2024030211050", nullptr, -1, "HTTP/1.", "\r\n\r\nstatus=fail\r\n"},
		{"2024030211050x", nullptr, -1, "HTTP/1.", "\r\n\r\nstatus=fail\r\n"},
	};
	for (const auto &c : cases) {
		captured_reply r;
		EXPECT_EQ(SDDownloadFile(&r.conn, 0, c.name, c.agent), c.result) << c.name;
		std::string all = r.text();
		EXPECT_EQ(all.rfind(c.start, 0), 0u) << c.name << ": " << all;
		EXPECT_TRUE(all.size() >= strlen(c.end) && all.substr(all.size() - strlen(c.end)) == c.end)
			<< c.name << ": " << all;
		if (c.result != 0) {
			EXPECT_NE(all.find(" 400 "), std::string::npos) << all;
		} else if (c.start[0] == 'H') {
			EXPECT_NE(all.find(" 200 "), std::string::npos) << all;
			EXPECT_NE(all.find("text/plain; charset=UTF-8"), std::string::npos) << all;
		}
	}
}

TEST_F(SdBrowseTest, DeleteOnlyWhatIsNamed)
{
	const std::vector<std::string> all = recordings_left();
	/* Bad lists delete nothing, also where the first names are good. */
	for (const char *list : {"20240301100000,,20240301100100", "2024030110000", "202403011000000",
				 "20240301100000,2024030110010", "20240301100000,202403011001000", ",20240301100000",
				 "20240301100000,,", "a,,b,"}) {
		EXPECT_EQ(SDDelFile(list), -1) << list;
		EXPECT_EQ(recordings_left(), all) << list;
	}
	/* The file being written stays; the other one goes with its hour. */
	record_test_set_current_file(RECORD_TARGET_SD, recording_path(sd_mp_, "20240301100100").c_str(),
				     "20240301100100.mp4");
	EXPECT_EQ(SDDelFile("20240301100100,20240301110000,"), -1);
	EXPECT_TRUE(fs::exists(recording_path(sd_mp_, "20240301100100")));
	EXPECT_FALSE(fs::exists(sd_mp_ / "video" / "20240301" / "11"));
	EXPECT_EQ(SDDelFile("20240302100000,20240302110500"), 0);
	EXPECT_EQ(recordings_left(), (std::vector<std::string>{"20240301100000.mp4", "20240301100100.mp4"}));
	EXPECT_FALSE(fs::exists(sd_mp_ / "video" / "20240302"));
}

/* A card's links lead nowhere: a recording name linking to a file off the
 * card, a day folder linking to a folder off it; neither is listed,
 * downloaded or removed through. */
TEST_F(SdBrowseTest, LinksOnTheCardLeadNowhere)
{
	const fs::path outside = dir_ / "outside";
	fs::create_directories(outside / "10");
	std::ofstream(outside / "secret") << "SECRET";
	std::ofstream(outside / "10" / "20240303100000.mp4") << "OUTSIDE";
	fs::create_symlink(outside / "secret", recording_path(sd_mp_, "20240301100200"));
	fs::create_symlink(outside, sd_mp_ / "video" / "20240303");
	for (const char *name : {"20240301100200", "20240303100000"}) {
		captured_reply r;
		EXPECT_EQ(SDDownloadFile(&r.conn, 0, name, nullptr), -1) << name;
		std::string all = r.text();
		EXPECT_NE(all.find(" 404 "), std::string::npos) << all;
		EXPECT_EQ(all.find("SECRET"), std::string::npos) << all;
		EXPECT_EQ(all.find("OUTSIDE"), std::string::npos) << all;
	}
	{
		captured_reply r;
		EXPECT_EQ(SDGetFileList(&r.conn, 0, "20240303"), -1);
		EXPECT_EQ(r.body(), "");
	}
	{
		captured_reply r;
		EXPECT_EQ(SDGetDirList(&r.conn, 0, nullptr), 0);
		EXPECT_EQ(r.body().find("2024030310"), std::string::npos) << r.body();
	}
	EXPECT_EQ(SDDelFile("20240303100000,20240301100200"), 0);
	EXPECT_TRUE(fs::exists(outside / "10" / "20240303100000.mp4"));
	EXPECT_TRUE(fs::exists(outside / "secret"));
	EXPECT_FALSE(fs::is_symlink(recording_path(sd_mp_, "20240301100200")));
}

TEST(SdNameList, Splitting)
{
	std::vector<std::string> names;
	EXPECT_EQ(sdcard_parse_name_list("20240301100000,20240301100100,", &names), 0);
	EXPECT_EQ(names, (std::vector<std::string>{"20240301100000", "20240301100100"}));
	std::string big;
	for (int i = 0; i < 10000; ++i)
		big += "20240301100000,";
	EXPECT_EQ(sdcard_parse_name_list(big, &names), 0);
	EXPECT_EQ(names.size(), 10000u);
	for (const char *bad : {"", ",", "a,,b,", "20240301100000,,20240301100000", "2024030110000 "})
		EXPECT_EQ(sdcard_parse_name_list(bad, &names), -1) << bad;
	EXPECT_TRUE(names.empty());
}

/* Playback picks recordings among the card's own files only: a recording
 * name linking off the card and a day folder linking off it are skipped. */
TEST_F(SdBrowseTest, PlaybackSkipsLinks)
{
	const fs::path outside = dir_ / "outside";
	fs::create_directories(outside / "10");
	std::ofstream(outside / "10" / "20240302100000.mp4") << "OUTSIDE";
	touch(recording_path(sd_mp_, "20240304100000"));
	fs::create_symlink(outside / "10" / "20240302100000.mp4", recording_path(sd_mp_, "20240302112000"));
	fs::create_symlink(outside, sd_mp_ / "video" / "20240303");
	int64_t t = 0;
	ASSERT_EQ(playback_parse_time("20240302115959", &t), 0);
	char path[512];
	ASSERT_EQ(playback_find_file(sd_mp_.c_str(), t, path, sizeof path), 0);
	EXPECT_EQ(fs::path(path).filename(), "20240304100000.mp4");
	ASSERT_EQ(playback_find_next(sd_mp_.c_str(), recording_path(sd_mp_, "20240302110500").c_str(), path,
				     sizeof path),
		  0);
	EXPECT_EQ(fs::path(path).filename(), "20240304100000.mp4");
}

TEST(PlaybackTime, Forms)
{
	int64_t a = 0, b = 0;
	ASSERT_EQ(playback_parse_time("20240301100502", &a), 0);
	ASSERT_EQ(playback_parse_time("20240301_100502", &b), 0);
	EXPECT_EQ(a, b);
	int64_t c = 0;
	ASSERT_EQ(playback_parse_time("20240301100503", &c), 0);
	EXPECT_EQ(c, a + 1);
	for (const char *bad : {"", "2024030110050", "202403011005021", "20240301-100502", "2024030110050x",
				"20241301100502", "20240300100502", "20240301240000", "20240301106000", "19600101000000",
				"20240301 100502", "+0240301100502"})
		EXPECT_EQ(playback_parse_time(bad, &a), -1) << bad;
}
