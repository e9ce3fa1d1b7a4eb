/*
 * record_storage.h - the recorder's storage upkeep: the mount check of a
 * target, the SD card's udev scripts, the share's mount, the web links,
 * the free-space removal of old recordings, the format, the retries of a
 * missing storage and the hot-plug watch. The writer asks it for room
 * before a file and hands it a storage that failed; while a file is being
 * written its space is checked by a job of its own (JOB_SPACE_CHECK), never
 * from the frame loop. Runs on the target's worker unless said otherwise.
 */
#ifndef CAMD_RECORD_STORAGE_H
#define CAMD_RECORD_STORAGE_H

#include "camd/record_target.h"

#include <cstdint>
#include <string>

namespace recorder {

/* The storage's root folder of a target (where it is mounted below). */
const std::string &storage_root(int32_t type);
/* The mount check: reads the mount table, sets the mounting status (0 none,
 * 1 read-write, 2 read-only/unknown, 3 SD node present but not mounted)
 * and reports the storage triggers. Any thread. The new status. */
int32_t storage_check_mount(record_info *info);
/* Job 10: the mount check, then the space check on a healthy storage. */
void storage_check_job(record_info *info);
/* Storage figures in KB (the test seam or statfs): 1, or 0. */
int32_t storage_figures(const char *mp, uint64_t *free_kb, uint64_t *used_kb, uint64_t *total_kb);
/* statfs of a mounted directory in KB: 1, or 0 (GetStorageInfo). */
int32_t storage_statfs(const char *mp, uint64_t *free_kb, uint64_t *used_kb, uint64_t *total_kb);
/* Makes room below <mount point>/video (see record_check_free_space_and_
 * remove_files); refreshes the web link first. 0 / -1. */
int32_t storage_make_room(record_info *info);
/* Removes the empty folders below <mp>/video. */
void storage_remove_empty_video_dirs(const char *mp);
/* A file could not be created (value 3) or written (2): unmounts the
 * storage, checks it again, retries it in 15 s and reports the value on
 * the recording trigger. */
void storage_give_up(record_info *info, int32_t value);
/* Job 11: mounts the share with its settings. 0 when mounted read-write. */
int32_t storage_connect_share(record_info *info);
/* Reads the share's settings (samba.*) again. */
void storage_reload_share_settings();
/* The regular check's storage part: mounts a card that came, or connects
 * the share again, once the target's retry time is due. */
void storage_retry_due(record_info *info);
/* A file was opened or extended: its space is checked 30 s from now and
 * every 30 s after while it is written (replaces a pending check). */
void storage_watch_space(record_info *info);
/* JOB_SPACE_CHECK. false when the check left the storage unwritable while
 * a file was open: the writer has to end that file. */
bool storage_space_job(record_info *info);
/* Runs the SD card's udev script (mount.sh / umount.sh) for every node. */
int32_t storage_sd_scripts(const char *script);
/* Closes the recording index, then runs the unmount script. */
void storage_sd_umount();
/* Force-unmounts the share's directory. */
void storage_share_umount();
/* Formats every SD partition (a device without partitions whole); the
 * number of failed formats. */
int32_t storage_format_nodes();
/* The hot-plug thread's body: mount checks on every change of the storage
 * roots, the device folder and the mount table, until ctx->stop. */
void storage_hotplug_thread(record_context *ctx);

/* Test seams (see recording.h). */
void storage_test_set_paths(const record_test_paths *paths);
void storage_test_set_figures(record_storage_info_fn fn);
void storage_test_set_command_runner(record_command_fn fn);
void storage_test_set_share_mount(record_share_mount_fn fn);
void storage_test_set_share(const char *server, const char *account, const char *password, const char *directory);

} // namespace recorder

#endif
