/*
 * sdcard_play.h - replaying the card's recordings as a stream: a session
 * opens the recording for a requested time, and its thread feeds the
 * frames into the A/V stream centre under the session's own stream name,
 * paced by their time stamps, going on with the following recordings.
 */
#ifndef CAMD_SDCARD_PLAY_H
#define CAMD_SDCARD_PLAY_H

#include <cstdint>
#include <string_view>

struct playback_info;
struct parameter_set_buffer;
struct rtsp_connection_info;

/* ---- sessions ---- */

playback_info *playback_create();
/* Opens the file, a recording below the root (never reached through a link
 * on the card); continued 1 goes on with the following recordings. 0 / -1. */
int32_t playback_open(playback_info *session, const char *path, int32_t continued);
/* A session on the recording holding the time (14 digits or
 * YYYYMMDD_hhmmss, local time), else the first one after it, played from
 * that recording's first frame; none when there is none or the text is no
 * such time. */
playback_info *playback_create_open(const char *time_text, int32_t continued);
int32_t playback_get_width(playback_info *session);
int32_t playback_get_height(playback_info *session);
/* 0 H.264, 2 H.265, -1 other. */
int32_t playback_encodec_video(playback_info *session);
/* 1 AAC, 0 G.711, -1 none. */
int32_t playback_encodec_audio(playback_info *session);
/* The parameter sets of the open file's first key frame. 0 / -1. */
int32_t playback_sps_pps_vps(playback_info *session, parameter_set_buffer *sps, parameter_set_buffer *pps,
			     parameter_set_buffer *vps);
/* The name the frames are inserted under. */
const char *playback_stream_name(playback_info *session);
/* Starts the feeding thread (once). 0 / -1. */
int32_t playback_thread_start(playback_info *session);
/* Asks the thread to end; with wait, joins it. */
void playback_thread_exit(playback_info *session, int32_t wait);
/* Ends the thread, closes the file and frees the session. */
void playback_destroy(playback_info *session);

/* ---- the RTSP server's replay operations ---- */

int32_t do_playback_get_width(rtsp_connection_info *rtsp, const char *url);
int32_t do_playback_get_height(rtsp_connection_info *rtsp, const char *url);
int32_t do_playback_encodec_video(rtsp_connection_info *rtsp, const char *url);
int32_t do_playback_sps_pps_vps(rtsp_connection_info *rtsp, const char *url, parameter_set_buffer *sps,
				parameter_set_buffer *pps, parameter_set_buffer *vps, int32_t encode_type);
/* 1 play (with the request's range and headers), 2 pause. 0 / -1. */
int32_t do_playback_replay_config(rtsp_connection_info *rtsp, int32_t type);

/* ---- pure helpers ---- */

/* A recording time: exactly 14 digits or YYYYMMDD_hhmmss naming a moment
 * that exists (common_parse_compact_time); local seconds. 0 / -1. */
int32_t playback_parse_time(std::string_view text, int64_t *seconds);
/* A PLAY Range clock time as the request parser keeps it
 * ("YYYYMMDDThhmmss", "Z" after it for UTC, else local): seconds. 0 / -1. */
int32_t playback_range_time(std::string_view text, int64_t *seconds);
/* The recording below root (the tree's top, holding "video") that holds t,
 * else the first that starts after it: its path. Only regular files and
 * folders of the tree count, no links. 0 / -1. */
int32_t playback_find_file(const char *root, int64_t t, char *path, int32_t size);
/* The recording that follows path's file. 0 / -1. */
int32_t playback_find_next(const char *root, const char *path, char *next, int32_t size);

/* Where the recordings are read from (default "/www/sdfile"). */
void playback_test_set_root(const char *root);

#endif
