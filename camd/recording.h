/*
 * recording.h - the recorder: two recording targets (0 the SD card, 1 the
 * network share), each with a frame queue that keeps the pre-record window
 * and a job queue whose one worker thread does all of the target's work;
 * the storage below them (mount checks, the SD card's udev scripts, the
 * share mount, hot-plug watch, free space, format) and their status.
 *
 * Every call taking a target returns -1 for a target other than 0 or 1 or
 * while no recorder exists. A call that changes a target is carried out by
 * that target's worker thread: the caller waits for it (a call made on the
 * worker itself is carried out in place). Unknown job numbers: -9999.
 */
#ifndef CAMD_RECORDING_H
#define CAMD_RECORDING_H

#include <cstdint>
#include <string>
#include <vector>
#include <sys/types.h>

/* Target indexes. */
#define RECORD_TARGET_SD 0
#define RECORD_TARGET_SAMBA 1
/* Result of a job number the handler does not serve. */
#define RECORD_JOB_NOT_SERVED (-9999)
/* Where the share is mounted. */
#define RECORD_SAMBA_MOUNT_DIR "/mnt/samba/tavik"

/* ---- open / close ---- */

/* Creates the recorder once (nothing when it exists): both targets, their
 * queues, the "record_inotify" hot-plug thread, triggers 10..13. 0. */
int32_t record_init();
/* Stops the hot-plug thread and both workers and frees everything. */
void record_close();

/* ---- service and settings ---- */

/* Service on (1) or off (0) for both targets: job 1 on the SD target's
 * queue; with wait the job's result, else 0 once posted. -999 when neither
 * target exists. */
int32_t record_set_service_status(int32_t status, int32_t wait);
/* Job 0: recording of the target on or off (stored in sd.record /
 * samba.record). The job's result. */
int32_t record_set_recording_enable(int32_t target, int32_t enable);
/* Job 2: reads the sd.* or samba.* keys again. The job's result. */
int32_t record_reload_setting_from_nvram(int32_t target);

/* ---- frame intake (any producer thread; never blocks on the targets) ---- */

/* Queues one encoded frame for every target that records it: video only on
 * the target recording that stream, audio (type 7) on both. Frame types
 * 1..8, key flag 1 key, 2 other video, 0 audio; time in monotonic us. */
void record_insert_frame_to_queue(int32_t sensor, int32_t stream, int32_t media_type, int32_t sub_type,
				  int64_t timestamp_us, const uint8_t *data, int32_t length);

/* ---- plain queries and setters ---- */

int32_t record_get_stream_id(int32_t target);
int32_t record_get_sensor_id(int32_t target);
int32_t record_get_enable(int32_t target);
int32_t record_get_disk_limit(int32_t target);
/* The new limit, or the old one for a value outside 2..99. */
int32_t record_set_disk_limit(int32_t target, int32_t percent);
/* 1 while a file is open, else 0. */
int32_t record_is_recording(int32_t target);
/* Job 4: the mount point into buffer (emptied first). 0, or -1 (also for
 * an empty buffer or length <= 0). */
int32_t record_get_mount_point(int32_t target, char *buffer, int32_t length);
/* The current file's full path (full_path 1) or name; empty when none. */
int32_t record_get_current_file(int32_t target, int32_t full_path, char *buffer, int32_t size);
/* Frames held in the target's queue; -1 as usual. */
int32_t record_get_queue_count(int32_t target);

/* ---- event recording ---- */

/* Records `seconds` seconds from now with the target's pre-record before
 * them. 1 when ignored (a request less than 4 s before, a file already
 * open, or a target that records continuously), else job 6's result: 0 a
 * file was opened, -1 / -2 not (retries may follow 300 ms apart). */
int32_t record_trigger_recording(int32_t target, int32_t seconds);

/* ---- recording state reports ---- */

/* The recorder reports every file it starts (started 1) and closes (0) to
 * the services above camd (the ONVIF recording events), which attach their
 * handlers here at start-up; time = the caller's second, kind 2 continuous
 * or 1 event. Without a table the reports go nowhere. */
struct record_state_ops {
	int32_t (*recording_state)(int32_t started, const char *file_name, int64_t seconds, int32_t kind);
	int32_t (*track_state)(int32_t started, const char *file_name, int64_t seconds, int32_t kind);
};
/* Attaches the table (nullptr detaches). */
void record_attach_state_events(const record_state_ops *ops);

/* ---- storage ---- */

/* The mount check of one target: reads the mount table, sets the target's
 * mounting status (0 none, 1 read-write, 2 read-only/unknown, 3 SD node
 * present but not mounted) and reports triggers 11/10 or 13/12. Any thread.
 * The new status, -1 as usual. */
int32_t record_check_storage_mount_status(int32_t target);
/* Runs the udev mount script for every SD node present, then job 10. 0. */
int32_t do_sd_mount();
/* Closes the recording index, then runs the udev unmount script for every
 * SD node present. 0. */
int32_t do_sd_umount();
/* Force-unmounts the share's mount directory. 0. */
int32_t do_samba_umount();
/* Job 11: mounts the share with the stored share settings. 0 when it is
 * then mounted read-write, else -1. */
int32_t record_connect_to_samba_server();
/* Storage figures of a mounted directory in KB: 1, or 0 when unreadable. */
int32_t GetStorageInfo(const char *mount_point, uint64_t *free_kb, uint64_t *used_kb, uint64_t *total_kb);
/* Removes the oldest recordings below <mount point>/video until the usage
 * is below the target's limit with at least 111,000 KB free, then one more.
 * Run on the target's worker (job 10). 0: there is room, or the storage is
 * not writable anyway; -1: still short of room, or no storage figures. */
int32_t record_check_free_space_and_remove_files(int32_t target);
/* Removes the empty directories below the target's video directory. 0 / -1. */
int32_t record_remove_empty_video_dirs_by_index(int32_t target);
/* Formats the SD card (its partitions, the whole device only when it has
 * none) with mkfs.vfat and mounts it again. 0, or -1 when a format failed. */
int32_t record_format_sd_card();
/* Ends SD recording (waiting a little for its file) and unmounts the card. */
int32_t record_release_sd_card();

/* ---- status ---- */

/* Mounting status after an optional check (job 10); error flag into error. */
int32_t record_get_mount_status(int32_t target, int32_t *error, int32_t check_first);
/* OSD code of the target *target points at: 0 none, 1 recording, 2 ready,
 * 3 no storage, 4 error or read-only. */
int32_t record_get_osd_status(void *target);
/* "status=..\r\nstate=..\r\ntotal=..\r\nfree=..\r\n" for the SD card / the
 * share; 1 when the storage figures are usable, else 0. */
int32_t sd_get_status_string(char *buffer, int32_t size);
int32_t samba_get_status_string(char *buffer, int32_t size);

/* ---- test hooks ---- */

struct record_test_paths {
	const char *mounts;    /* the mount table (default /proc/mounts) */
	const char *dev_dir;   /* where the mmcblk nodes are (default /dev) */
	const char *www_dir;   /* where the web links go (default /www) */
	const char *sd_root;   /* the targets' roots (default /media, /mnt/samba) */
	const char *samba_root;
	const char *scripts;   /* the udev scripts' folder */
	const char *samba_dir; /* where the share is mounted */
};
/* Replaces the paths (nullptr fields: the defaults); before record_init. */
void record_test_set_paths(const record_test_paths *paths);
/* Replaces statfs for the storage figures (nullptr: statfs). */
typedef int32_t (*record_storage_info_fn)(const char *mount_point, uint64_t *free_kb, uint64_t *used_kb,
					  uint64_t *total_kb);
void record_test_set_storage_info(record_storage_info_fn fn);
/* Replaces the command runner of the scripts and mkfs.vfat (my_system). */
typedef int32_t (*record_command_fn)(const char *command);
void record_test_set_command_runner(record_command_fn fn);
/* Replaces the share mount (plat_mount_share). */
typedef int (*record_share_mount_fn)(const char *source, const char *target, const char *options);
void record_test_set_share_mount(record_share_mount_fn fn);
/* Sets the target's current file name, as an open file would. */
void record_test_set_current_file(int32_t target, const char *path, const char *name);
/* Runs the target's erase job once, now. */
int32_t record_test_erase_old_data(int32_t target);
/* Switches the target's stream (job 8). */
int32_t record_test_set_stream(int32_t target, int32_t stream);
/* Makes the target record continuously (1) or on events (0), as its
 * continuous setting would. */
void record_test_set_continuous(int32_t target, int32_t on);
/* Runs the target's regular check (job 5, not posted again) once, now. */
int32_t record_test_regular_check(int32_t target);
/* Runs the target's frame loop (job 9) once, now. */
int32_t record_test_update_file(int32_t target);
/* Takes every queued frame of the target: type and first data byte each. */
struct record_test_frame {
	int32_t type;
	int32_t first_byte;
	int64_t time_us;
};
int32_t record_test_drain(int32_t target, std::vector<record_test_frame> *frames);
/* Sets the share settings directly (nullptr keeps a value). */
void record_test_set_share(const char *server, const char *account, const char *password,
			   const char *directory);

#endif
