/*
 * recording_board_test.cpp - the recorder's storage on a board, before camd
 * starts (run by recording_board_test.sh): the simulated SD card on its
 * loop device, the udev script stand-ins and mkfs.vfat. Mount states, the
 * free-space removal on a real file system, the web link and the format.
 */
#include "camd/recording.h"

#include "component/events/event_manager.h"
#include "tests/lib/test_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string k_ctl = std::string(test_source_dir) + "/board/ctl";
const fs::path k_card = "/media/mmcblk1p1";

int sh(const std::string &command)
{
	return system(command.c_str());
}

std::string journal()
{
	std::ifstream in("/var/log/board/journal");
	return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecordingBoard : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		emtrigger_init(nullptr);
		ASSERT_EQ(record_init(), 0);
	}
	static void TearDownTestSuite()
	{
		record_close();
		emtrigger_close();
	}
	void TearDown() override { sh(k_ctl + " sd remove >/dev/null 2>&1"); }
};

TEST_F(RecordingBoard, MountStatesOfTheCard)
{
	ASSERT_EQ(sh(k_ctl + " sd insert 64"), 0);
	EXPECT_EQ(record_check_storage_mount_status(0), 1);
	EXPECT_EQ(emtrigger_get_status(11, 0), 1);
	char mp[128];
	ASSERT_EQ(record_get_mount_point(0, mp, sizeof mp), 0);
	EXPECT_STREQ(mp, "/media/mmcblk1p1");
	ASSERT_EQ(sh(k_ctl + " sd readonly"), 0);
	EXPECT_EQ(record_check_storage_mount_status(0), 2);
	/* The card's nodes without a mount: present, not mounted. */
	ASSERT_EQ(sh("/etc/udev/scripts/umount.sh /dev/mmcblk1p1"), 0);
	EXPECT_EQ(record_check_storage_mount_status(0), 3);
	EXPECT_EQ(emtrigger_get_status(11, 0), 3);
	/* The mount goes through the udev script. */
	EXPECT_EQ(do_sd_mount(), 0);
	int32_t error = -1;
	EXPECT_EQ(record_get_mount_status(0, &error, 0), 1);
	EXPECT_EQ(error, 0);
	ASSERT_EQ(sh(k_ctl + " sd remove"), 0);
	EXPECT_EQ(record_check_storage_mount_status(0), 0);
	EXPECT_EQ(emtrigger_get_status(11, 0), 0);
}

/* Free KB and usage percent of the card, as the recorder reads them. */
void figures(uint64_t *free_kb, uint64_t *used_kb, uint64_t *total_kb)
{
	ASSERT_EQ(GetStorageInfo(k_card.c_str(), free_kb, used_kb, total_kb), 1);
}

TEST_F(RecordingBoard, FullCardLosesItsOldestRecordings)
{
	ASSERT_EQ(sh(k_ctl + " sd insert 256"), 0);
	ASSERT_EQ(record_check_storage_mount_status(0), 1);
	/* Two days of recordings of 4 MiB, two an hour; two other files. */
	std::vector<fs::path> recordings;
	for (int day = 1; day <= 2; ++day)
		for (int hour = 0; hour < 12; ++hour)
			for (int minute : {0, 30}) {
				char stamp[48];
				snprintf(stamp, sizeof stamp, "202401%02d%02d%02d00", day, hour, minute);
				fs::path p = k_card / "video" / std::string(stamp).substr(0, 8) /
					     std::string(stamp).substr(8, 2) / (std::string(stamp) + ".mp4");
				recordings.push_back(p);
			}
	for (const fs::path &p : recordings) {
		fs::create_directories(p.parent_path());
		ASSERT_EQ(sh("head -c 4194304 /dev/urandom >" + p.string()), 0);
	}
	const fs::path notes = k_card / "video" / "notes.txt";
	const fs::path odd = k_card / "video" / "20240101" / "00" / "20240101120000_x.mp4";
	std::ofstream(notes) << "notes";
	std::ofstream(odd) << "not a recording";
	ASSERT_EQ(sh(k_ctl + " sd fill 85"), 0);
	sync();
	uint64_t free_kb, used_kb, total_kb;
	figures(&free_kb, &used_kb, &total_kb);
	ASSERT_GE(used_kb * 100 / total_kb, 80u);

	/* What the removal must do, from the blocks each file and each emptied
	 * folder gives back: the oldest go until usage < 80 % with 111,000 KB
	 * free, then one more. */
	size_t expected = 0;
	{
		uint64_t f = free_kb, u = used_kb;
		std::vector<fs::path> left = recordings;
		bool enough = false;
		while (expected < recordings.size() && !enough) {
			struct stat st;
			ASSERT_EQ(stat(recordings[expected].c_str(), &st), 0);
			uint64_t kb = static_cast<uint64_t>(st.st_blocks) * 512 / 1024;
			f += kb;
			u -= kb;
			enough = u * 100 / total_kb < 80 && f >= 111000;
			++expected;
		}
		ASSERT_TRUE(enough) << "the card is too full for this test";
		++expected;
	}

	int32_t error = -1;
	EXPECT_EQ(record_get_mount_status(0, &error, 1), 1) << "job 10 runs the free-space check";
	for (size_t i = 0; i < recordings.size(); ++i) {
		EXPECT_EQ(fs::exists(recordings[i]), i >= expected) << recordings[i];
	}
	EXPECT_TRUE(fs::exists(notes));
	EXPECT_TRUE(fs::exists(odd));
	EXPECT_TRUE(fs::exists(k_card / "fill.bin"));
	figures(&free_kb, &used_kb, &total_kb);
	EXPECT_LT(used_kb * 100 / total_kb, 80u);
	EXPECT_GE(free_kb, 111000u);
	/* Emptied hour folders went; the hour with the odd file stayed. */
	for (size_t i = 2; i <= expected; i += 2) {
		const fs::path hour = recordings[i - 1].parent_path();
		if (hour == recordings[i - 2].parent_path() && hour != odd.parent_path()) {
			EXPECT_FALSE(fs::exists(hour)) << hour;
		}
	}
	EXPECT_TRUE(fs::exists(odd.parent_path()));
	/* The web link leads to the card. */
	EXPECT_EQ(fs::read_symlink("/www/sdfile"), k_card);
}

TEST_F(RecordingBoard, FormatTakesThePartitionOnly)
{
	ASSERT_EQ(sh(k_ctl + " sd insert 64"), 0);
	std::ofstream(k_card / "old.txt") << "old";
	const size_t before = journal().size();
	EXPECT_EQ(record_format_sd_card(), 0);
	std::string lines = journal().substr(before);
	EXPECT_NE(lines.find("mkfs.vfat -v /dev/mmcblk1p1"), std::string::npos) << lines;
	EXPECT_EQ(lines.find("mkfs.vfat -v /dev/mmcblk1\n"), std::string::npos) << lines;
	EXPECT_EQ(record_check_storage_mount_status(0), 1) << "mounted again";
	EXPECT_FALSE(fs::exists(k_card / "old.txt"));
	EXPECT_EQ(record_get_enable(0), 0);

	/* A failing mkfs: -1, and the card is still mounted again. */
	ASSERT_EQ(sh(k_ctl + " sd fault mkfs"), 0);
	EXPECT_EQ(record_format_sd_card(), -1);
	EXPECT_EQ(record_check_storage_mount_status(0), 1);
}

} // namespace
