/*
 * analysis_motion.h - the motion analysis service: feeds the ME luma of
 * stream 3's canvas (data source 3) to the block motion detector on
 * analysis 2 of the image-process centre and reports trigger 16 (motion),
 * index 0. Movement turns the trigger on at once; it stays on until a
 * frame arrives with no movement seen for 1.5 s, and it reads off while
 * the service is paused.
 *
 * Start, stop, update and the image callback only post commands, so they
 * never wait for the detector; every command and frame runs on the
 * analysis's job thread.
 */
#ifndef ANALYSIS_ANALYSIS_MOTION_H
#define ANALYSIS_ANALYSIS_MOTION_H

#include <cstddef>
#include <cstdint>

struct nvram_client;
struct video_setting;

/* Commands of analysis 2. */
enum analysis_motion_command : int32_t {
	MOTION_CMD_INIT = 1,
	MOTION_CMD_UPDATE = 4,
	MOTION_CMD_RESUME = 7,
	MOTION_CMD_PAUSE = 8,
};

/* The trigger it reports. */
#define MOTION_TRIGGER_TYPE 16
/* How long after a start the service resumes, in ms. */
#define MOTION_RESUME_DELAY_MS 3000

/* ---- create / close ---- */

/* Creates the service (source 3, analysis 2, trigger 16 reported off) and
 * initialises it: 1, or 0 when FEATURE_SYS_MOTION reads 0 or the service
 * exists. */
int32_t analysis_motion_init(nvram_client *client);
/* Stops and frees the service. */
void analysis_motion_close();

/* ---- control (any thread) ---- */

/* Resumes the service MOTION_RESUME_DELAY_MS later. */
void analysis_motion_service_start();
/* Pauses the service at once; also cancels a resume still pending. */
void analysis_motion_service_stop();
/* Re-reads the motion settings. */
void analysis_motion_update();
/* Setting-changing callback: pause in phase 0, resume after any other. */
void analysis_motion_img_callback(const video_setting *old_setting, const video_setting *new_setting,
				  int32_t phase, void *user_data);

/* ---- block lists ---- */

/* motion_block_convert with the orientation read from the configuration
 * store (-1 without a client). */
int32_t md_block_convert_to_reverse_mode_for_novatek(nvram_client *client, int32_t to_view, char *text,
						     size_t size);

/* ---- test hooks ---- */

/* 1 while the service is resumed (reports motion), else 0. */
int32_t analysis_motion_is_running();

#endif
